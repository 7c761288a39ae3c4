// Child processes for tests: servers, daemons and command-line tools that a
// test starts and must not leave behind.
//
// The argument vector is run as is (PATH searched, never a shell), with the
// given environment (this process's when none is given), standard input from
// /dev/null and standard output and error into one file. The child gets a
// parent-death signal, so it also goes when the test program dies first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_until.h"

extern char** environ;

namespace kestrova::test {

struct LaunchOptions {
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries
    std::string output = "/dev/null";             // standard output and error
    bool append = false;                          // to `output`, instead of truncating it
};

// One child process, stopped and reaped when the object goes.
class TestProcess {
  public:
    TestProcess() = default;
    TestProcess(const std::vector<std::string>& argv, const LaunchOptions& options = {}) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_copy;
        if (options.env) {
            env_copy = *options.env;
        } else {
            for (char** e = environ; *e; ++e) env_copy.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : env_copy) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.append ? O_APPEND : O_TRUNC);
        const int out = ::open(options.output.c_str(), flags, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0 && in >= 0) {
            const pid_t parent = ::getpid();
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) _exit(127);
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(out, 2);
                ::execvpe(args[0], args.data(), envp.data());
                _exit(127);
            }
        }
        if (out >= 0) ::close(out);
        if (in >= 0) ::close(in);
    }
    TestProcess(TestProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    TestProcess& operator=(TestProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ~TestProcess() { stop(); }

    // The child's id; 0 or less when it could not be started or was reaped.
    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // False once the child has ended (it is then reaped).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for the child to end; its exit status, or -1 when it did not
    // exit normally (or never started).
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // SIGTERM, then SIGKILL when the child has not ended within `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, grace)) {
            kill();
            return;
        }
        pid_ = -1;
    }

    // SIGKILL and reap: the child vanishes without closing anything cleanly.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a command to completion; its exit status (-1 if it could not run or
// did not exit normally), and what it wrote to standard output and error in
// `out` (read back from options.output).
inline int run_to_end(const std::vector<std::string>& argv, LaunchOptions options,
                      std::string* out = nullptr) {
    TestProcess p(argv, options);
    const int status = p.wait();
    if (out) *out = read_file(options.output);
    return status;
}

}  // namespace kestrova::test
