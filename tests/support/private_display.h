// A private Xvfb display for a test, on the first free display number from
// `first` on; the server is stopped with the object. Tests that may run at
// the same time start from numbers far apart: two that looked for a free
// number at the same moment would both take it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/wait_until.h"

namespace kestrova::test {

class PrivateDisplay {
  public:
    explicit PrivateDisplay(int first) {
        namespace fs = std::filesystem;
        for (int n = first; n < first + 40 && name_.empty(); ++n) {
            if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
                !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                name_ = ":" + std::to_string(n);
            }
        }
        if (name_.empty()) return;
        xvfb_ = std::make_unique<TestProcess>(
            std::vector<std::string>{"Xvfb", name_, "-screen", "0", "1024x768x24", "-nolisten",
                                     "tcp"},
            LaunchOptions{});
        using namespace std::chrono_literals;
        ready_ = wait_until([&] { return xdotool({"getdisplaygeometry"}, nullptr) == 0; }, 10s);
    }

    // ":N", or empty when no display number was free.
    const std::string& name() const { return name_; }
    // Whether the server answers.
    bool ready() const { return ready_; }

    // Runs xdotool on the display; its exit status, its output in `out`.
    int xdotool(std::vector<std::string> args, std::string* out) const {
        namespace fs = std::filesystem;
        args.insert(args.begin(), "xdotool");
        LaunchOptions options;
        options.env = std::vector<std::string>{"DISPLAY=" + name_};
        options.output =
            (fs::temp_directory_path() / ("kestrova-xdotool-" + std::to_string(getpid()))).string();
        const int status = run_to_end(args, options, out);
        fs::remove(options.output);
        return status;
    }

  private:
    std::string name_;
    std::unique_ptr<TestProcess> xvfb_;
    bool ready_ = false;
};

}  // namespace kestrova::test
