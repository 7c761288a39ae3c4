// The desktop's file dialog (GTK) on a private Xvfb display: it opens on the
// dialog thread while the caller goes on, and leaving closes it.
#include "shell/native_file_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NativeFileDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int n = 240; n < 340 && display_.empty(); ++n) {
            if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
                !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                display_ = ":" + std::to_string(n);
            }
        }
        ASSERT_FALSE(display_.empty());
        xvfb_ = std::make_unique<test::TestProcess>(
            std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten",
                                     "tcp"},
            test::LaunchOptions{});
        ASSERT_TRUE(
            test::wait_until([&] { return xdotool({"getdisplaygeometry"}, nullptr) == 0; }, 10s));
        // GTK reads these once, on the dialog thread, when it first starts.
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override { set_file_open_dialog({}); }

    int xdotool(std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), "xdotool");
        test::LaunchOptions options;
        options.env = std::vector<std::string>{"DISPLAY=" + display_};
        options.output =
            (fs::temp_directory_path() / ("kestrova-dialog-xdotool-" + std::to_string(getpid())))
                .string();
        const int status = test::run_to_end(args, options, out);
        fs::remove(options.output);
        return status;
    }
    // Whether this process shows a window on the display.
    bool dialog_shown() {
        std::string out;
        xdotool({"search", "--onlyvisible", "--pid", std::to_string(getpid())}, &out);
        return !out.empty();
    }

    std::string display_;
    std::unique_ptr<test::TestProcess> xvfb_;
};

TEST_F(NativeFileDialogTest, OpensBesideTheCallerAndLeavingClosesIt) {
    set_file_open_dialog(native_file_open_dialog());
    ASSERT_TRUE(start_file_open_dialog(FileFilter{"Text", {"txt"}}));
    ASSERT_TRUE(test::wait_until([&] { return dialog_shown(); }, 20s, 100ms));
    EXPECT_TRUE(file_open_dialog_is_open());
    EXPECT_FALSE(take_file_dialog_choice());

    // Had the close not reached the GTK thread, that thread would have been
    // left behind with its dialog still on the display.
    set_file_open_dialog({});
    EXPECT_TRUE(test::wait_until([&] { return !dialog_shown(); }, 10s, 100ms));
    EXPECT_FALSE(file_open_dialog_is_open());
}

}  // namespace
}  // namespace kestrova
