// Child processes on Linux, with posix_spawnp.
//
// Every pipe end we keep is O_CLOEXEC, so a child started by another thread
// never inherits it; dup2 onto 0/1/2 clears the flag on the child's copies
// only. The child gets default SIGPIPE handling and an empty signal mask even
// though this process ignores SIGPIPE. Stopping is SIGKILL followed by
// waitpid, so no zombie is left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_process.h"
#include "platform/posix_io.h"

extern char** environ;

namespace kestrova {

namespace {

// RAII holders for the spawn attribute objects.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

}  // namespace

std::variant<ChildProcess, StartError> ChildProcess::start(const std::string& program,
                                                           const std::vector<std::string>& args) {
    ignore_sigpipe();
    int fds[3][2];
    int made = 0;
    for (; made < 3; ++made) {
        if (::pipe2(fds[made], O_CLOEXEC) != 0) break;
    }
    if (made < 3) {
        int error = errno;
        for (int i = 0; i < made; ++i) {
            ::close(fds[i][0]);
            ::close(fds[i][1]);
        }
        return StartError{std::strerror(error)};
    }
    // Ownership first, so every early return closes all six ends.
    PipeReader child_in(fds[0][0]), out(fds[1][0]), err(fds[2][0]);
    PipeWriter in(fds[0][1]), child_out(fds[1][1]), child_err(fds[2][1]);

    FileActions actions;
    posix_spawn_file_actions_adddup2(&actions.value, fds[0][0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, fds[1][1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, fds[2][1], STDERR_FILENO);

    SpawnAttr attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    posix_spawnattr_setsigmask(&attr.value, &no_mask);
    posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc != 0) return StartError{std::strerror(rc)};

    ChildProcess child;
    child.native_ = pid;
    child.input_ = std::move(in);
    child.output_ = std::move(out);
    child.errors_ = std::move(err);
    return child;  // the child's ends close here, in this process only
}

void ChildProcess::kill() {
    if (native_ <= 0) return;
    auto pid = static_cast<pid_t>(native_);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    native_ = -1;
}

}  // namespace kestrova
