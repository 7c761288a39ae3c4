// A private PulseAudio daemon for tests.
//
// Starts `pulseaudio` with its runtime, state and home folders in a fresh
// temporary folder, loads no default script (-n), and serves only a unix
// socket in that folder with anonymous access. Devices are added with
// load_module (e.g. module-null-sink). The daemon is stopped by its pid and
// its folder removed when the object goes; it is also killed if the test
// process dies first (parent-death signal). Works when run as root.
//
//     kestrova::test::PulseDaemon daemon;
//     ASSERT_TRUE(daemon.ok()) << daemon.error();
//     daemon.load_module("module-null-sink",
//                        "sink_name=spk sink_properties=device.description=Speakers");
//     daemon.use_in_this_process();  // libpulse in this process now talks to it
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/wait_until.h"

namespace kestrova::test {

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

        daemon_ =
            TestProcess({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                         "--exit-idle-time=-1", "--disable-shm=yes", "--realtime=no",
                         "--high-priority=no", "--log-target=stderr", "--log-level=error", "-L",
                         "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
                        options(dir_ + "/daemon.log"));
        if (!daemon_.started()) {
            error_ = "could not start pulseaudio";
            return;
        }
        bool up = false;
        wait_until(
            [&] {
                up = socket_accepts();
                return up || !daemon_.running();
            },
            std::chrono::seconds(15), std::chrono::milliseconds(20));
        if (!up) {
            error_ = (daemon_.running() ? "pulseaudio did not come up: " : "pulseaudio exited: ") +
                     log();
        }
    }

    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    ~PulseDaemon() {
        children_.clear();
        daemon_.stop();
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

    bool ok() const { return daemon_.started() && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& server() const { return server_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return daemon_.pid(); }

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
        return run_to_end(argv, options(dir_ + "/run.out"), out);
    }

    // Starts a client program in the background; it is stopped at destruction
    // unless stop() was called on it first.
    pid_t start(const std::vector<std::string>& argv) {
        children_.emplace_back(argv, options(dir_ + "/background.log"));
        return children_.back().pid();
    }

    void stop(pid_t child) {
        for (auto it = children_.begin(); it != children_.end(); ++it) {
            if (it->pid() == child) {
                children_.erase(it);  // stops it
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

    // A private environment (this process's, less anything that would point a
    // client at another server or session) with output into `output`.
    LaunchOptions options(const std::string& output) const {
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
        LaunchOptions options;
        options.env = std::move(env);
        options.output = output;
        return options;
    }

    std::string dir_;
    std::string socket_;
    std::string server_;
    std::string error_;
    TestProcess daemon_;
    std::vector<TestProcess> children_;
    bool env_set_ = false;
    std::optional<std::string> old_server_;
};

}  // namespace kestrova::test
