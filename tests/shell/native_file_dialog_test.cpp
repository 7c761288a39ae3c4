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

#include "support/private_display.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file to open (false) and a folder to choose (true): the same dialog
// thread, the toolkit's two choosers.
class NativeFileDialogTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ready());
        // GTK reads these once, on the dialog thread, when it first starts.
        setenv("DISPLAY", display_.name().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override { set_file_open_dialog({}); }

    // Whether this process shows a window on the display.
    bool dialog_shown() {
        std::string out;
        display_.xdotool({"search", "--onlyvisible", "--pid", std::to_string(getpid())}, &out);
        return !out.empty();
    }

    test::PrivateDisplay display_{240};
};

TEST_P(NativeFileDialogTest, OpensBesideTheCallerAndLeavingClosesIt) {
    set_file_open_dialog(native_file_open_dialog());
    const FileDialogRequest request{"picked", GetParam(), {"Text", {"txt"}}};
    ASSERT_TRUE(start_file_open_dialog(request));
    ASSERT_TRUE(test::wait_until([&] { return dialog_shown(); }, 20s, 100ms));
    EXPECT_TRUE(file_open_dialog_is_open());
    EXPECT_FALSE(take_file_dialog_choice(request.purpose));

    // Had the close not reached the GTK thread, that thread would have been
    // left behind with its dialog still on the display.
    set_file_open_dialog({});
    EXPECT_TRUE(test::wait_until([&] { return !dialog_shown(); }, 10s, 100ms));
    EXPECT_FALSE(file_open_dialog_is_open());
}

INSTANTIATE_TEST_SUITE_P(Choosers, NativeFileDialogTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Folder" : "File"; });

}  // namespace
}  // namespace kestrova
