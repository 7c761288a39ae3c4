// A private PulseAudio daemon for tests.
//
// Starts `pulseaudio` with its runtime, state and home folders in a fresh
// temporary folder, loads no default script (-n), and serves only a unix
// socket in that folder with anonymous access. Devices are added with
// load_module (e.g. module-null-sink). The daemon is stopped by its pid and
// its folder removed when the object goes; it is also killed if the test
// process dies first (parent-death signal). Works when run as root.
//
//     kestrova::testing::PulseDaemon daemon;
//     ASSERT_TRUE(daemon.ok()) << daemon.error();
//     daemon.load_module("module-null-sink",
//                        "sink_name=spk sink_properties=device.description=Speakers");
//     daemon.use_in_this_process();  // libpulse in this process now talks to it
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrova::testing {

// ThreadSanitizer suppressions for programs that use libpulse: libpulse
// publishes some internal mutexes through its own (uninstrumented) atomics, so
// the first lock of one is reported as a race with its allocation. Return this
// from `extern "C" const char* __tsan_default_suppressions()` in one file of
// the test program.
inline constexpr const char* kPulseTsanSuppressions = "race:pa_mutex_lock\nrace:pa_mutex_unlock\n";

class PulseDaemon {
  public:
    PulseDaemon() {
        char pattern[] = "/tmp/kestrova-pulse-XXXXXX";
        if (!mkdtemp(pattern)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        socket_ = dir_ + "/native";
        server_ = "unix:" + socket_;
        std::filesystem::create_directories(dir_ + "/home");
        std::filesystem::create_directories(dir_ + "/runtime");

        pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                      "--exit-idle-time=-1", "--disable-shm=yes", "--realtime=no",
                      "--high-priority=no", "--log-target=stderr", "--log-level=error", "-L",
                      "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
                     dir_ + "/daemon.log");
        if (pid_ <= 0) {
            error_ = "could not start pulseaudio";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!socket_accepts()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "pulseaudio exited: " + log();
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                error_ = "pulseaudio did not come up: " + log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    ~PulseDaemon() {
        for (pid_t child : children_) stop_process(child);
        if (pid_ > 0) stop_process(pid_);
        if (old_server_) {
            setenv("PULSE_SERVER", old_server_->c_str(), 1);
        } else if (env_set_) {
            unsetenv("PULSE_SERVER");
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool ok() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& server() const { return server_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // Points libpulse in this process (PULSE_SERVER) at the daemon until destruction.
    void use_in_this_process() {
        if (!env_set_) {
            if (const char* old = getenv("PULSE_SERVER")) old_server_ = old;
            env_set_ = true;
        }
        setenv("PULSE_SERVER", server_.c_str(), 1);
    }

    // Runs a client program (pactl, pacat...) against the daemon and waits for
    // it. Returns its exit status (-1 if it could not run); stdout in `out`.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
        const std::string out_path = dir_ + "/run.out";
        pid_t child = spawn(argv, out_path);
        if (child <= 0) return -1;
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (out) *out = read_file(out_path);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts a client program in the background; it is stopped at destruction
    // unless stop() was called on it first.
    pid_t start(const std::vector<std::string>& argv) {
        pid_t child = spawn(argv, dir_ + "/background.log");
        if (child > 0) children_.push_back(child);
        return child;
    }

    void stop(pid_t child) {
        for (auto it = children_.begin(); it != children_.end(); ++it) {
            if (*it == child) {
                children_.erase(it);
                stop_process(child);
                return;
            }
        }
    }

    // Loads a module; returns its index.
    std::optional<int> load_module(const std::string& name, const std::string& args) {
        std::string out;
        if (run({"pactl", "load-module", name, args}, &out) != 0) return std::nullopt;
        try {
            return std::stoi(out);
        } catch (...) {
            return std::nullopt;
        }
    }

    bool unload_module(int index) {
        return run({"pactl", "unload-module", std::to_string(index)}) == 0;
    }

    std::string log() const { return read_file(dir_ + "/daemon.log"); }

  private:
    static std::string read_file(const std::string& path) {
        std::string text;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return text;
    }

    bool socket_accepts() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    // fork + exec with a private environment; the child's stdout and stderr
    // go to `output`, and it dies with this process.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            for (const char* drop : {"PULSE_", "HOME=", "XDG_", "DISPLAY=", "DBUS_SESSION"}) {
                if (entry.rfind(drop, 0) == 0) {
                    entry.clear();
                    break;
                }
            }
            if (!entry.empty()) env.push_back(entry);
        }
        env.push_back("HOME=" + dir_ + "/home");
        env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/runtime");
        env.push_back("XDG_CONFIG_HOME=" + dir_ + "/home/.config");
        env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/runtime");
        env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
        env.push_back("PULSE_SERVER=" + server_);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");

        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) {
            if (out >= 0) ::close(out);
            if (in >= 0) ::close(in);
            return -1;
        }
        const pid_t parent = getpid();
        pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        ::close(out);
        ::close(in);
        return child;
    }

    static void stop_process(pid_t child) {
        kill(child, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string dir_;
    std::string socket_;
    std::string server_;
    std::string error_;
    pid_t pid_ = -1;
    std::vector<pid_t> children_;
    bool env_set_ = false;
    std::optional<std::string> old_server_;
};

}  // namespace kestrova::testing
