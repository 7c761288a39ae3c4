// Starting and stopping a child program with its three standard streams on
// pipes. The only place in the stream module that knows about posix_spawn.
//
// Linux notes: every pipe end we keep is O_CLOEXEC, so a child started by
// another thread never inherits it (an inherited write end would keep a pipe
// from ever reaching end of file). The child gets default SIGPIPE handling
// even though this process ignores it. Stopping is SIGKILL followed by
// waitpid, so no zombie is left behind.
//
// Thread safety: spawn_child may be called from any thread. A ChildProcess is
// owned by one thread; its descriptors may be handed to other threads, which
// then own (and close) them.
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

namespace kestrova {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct ChildProcess {
    pid_t pid = -1;
    UniqueFd stdin_fd;   // we write
    UniqueFd stdout_fd;  // we read
    UniqueFd stderr_fd;  // we read
};

struct SpawnError {
    std::string text;  // strerror text of the failure
};

// Starts `program` (searched on PATH when it has no slash) with `args` as
// argv[1..], each passed as one argument, without a shell. Working folder
// and environment are inherited.
std::variant<ChildProcess, SpawnError> spawn_child(const std::string& program,
                                                   const std::vector<std::string>& args);

// SIGKILL (errors ignored, e.g. when it already exited), then reaps it.
// Leaves the pipe ends alone.
void kill_and_reap(ChildProcess& child);

// Ignores SIGPIPE for the whole process, once, so that writing to a dead
// child or peer fails with EPIPE instead of killing the program.
void ignore_sigpipe();

}  // namespace kestrova
