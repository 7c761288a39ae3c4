/*
 * Starts a child program wired to three pipes and later stops it. spawn_child makes the pipes,
 * describes the child's descriptors and signals in spawn attributes, and returns the pid with the
 * parent's pipe ends; kill_and_reap takes that pid back to -1. Descriptors live in UniqueFd
 * throughout, so an early return closes whatever was already opened.
 */
#include "stream/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace kestrova {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

bool make_pipe(Pipe& pipe, int& error) {
    int fds[2];
    // The flag is set in the same call that creates the pipe, leaving no moment in which another
    // thread's spawn could inherit the descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return true;
}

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

std::variant<ChildProcess, SpawnError> spawn_child(const std::string& program,
                                                   const std::vector<std::string>& args) {
    Pipe in, out, err;
    int error = 0;
    if (!make_pipe(in, error) || !make_pipe(out, error) || !make_pipe(err, error)) {
        return SpawnError{std::strerror(error)};
    }

    FileActions actions;
    // dup2 onto 0/1/2 clears O_CLOEXEC on the copies; the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions.value, in.read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, err.write_end.get(), STDERR_FILENO);

    SpawnAttr attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    // Across exec an ignored signal stays ignored and the signal mask is inherited, so both have
    // to be reset explicitly.
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    posix_spawnattr_setsigmask(&attr.value, &no_mask);
    posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // Two extra places: the program name in front and the closing null pointer. The pointers
    // borrow from program and args, which outlive the spawn call.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), environ);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return SpawnError{std::strerror(rc)};

    ChildProcess child;
    child.pid = pid;
    child.stdin_fd = std::move(in.write_end);
    child.stdout_fd = std::move(out.read_end);
    child.stderr_fd = std::move(err.read_end);
    return child;  // the child's ends close here, in this process only
}

void kill_and_reap(ChildProcess& child) {
    // Makes a second call harmless, and keeps kill from receiving 0 or -1, which would signal a
    // whole process group or every process we may signal.
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGKILL);
    int status = 0;
    // A signal handler can interrupt the wait; giving up then would leave a zombie.
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace kestrova
