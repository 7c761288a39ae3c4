// The file dialog beside the frames: one at a time, each answer handed out
// once, and leaving the program never waits long for a dialog still open.
#include "ui/file_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support/scripted_file_dialog.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Opens dialogs through free functions that share one installed dialog, and polls for the answer
// as the frame loop does. A test installs a dialog, starts it with kText and collects the result
// under the same purpose string. The dialog runs on its own thread, so the tests wait for it to
// show, finish or hide instead of counting on timing. Installing an empty dialog is the way out:
// it closes what is open and drops its answer.
const FileDialogRequest kText{"titles", false, {"Text", {"txt"}}};

class FileDialogTest : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so the scripted dialog still exists while
    // it is being uninstalled.
    void TearDown() override { set_file_open_dialog({}); }

    // The answer of the open dialog, once it has one.
    std::optional<FileDialogChoice> answer() {
        // Two levels of optional: an empty result means no answer came within ten seconds, an
        // answer without a path means the dialog was cancelled. Taking an answer also removes it,
        // so the polling lambda has to keep it.
        std::optional<FileDialogChoice> got;
        test::wait_until([&] { return (got = take_file_dialog_choice(kText.purpose)).has_value(); },
                         10s);
        return got;
    }

    test::ScriptedFileDialog dialog;
};

TEST_F(FileDialogTest, OneDialogAtATimeEachAnswerOnce) {
    EXPECT_FALSE(start_file_open_dialog(kText)) << "nothing installed";
    EXPECT_FALSE(take_file_dialog_choice(kText.purpose));

    set_file_open_dialog(dialog.dialog());
    dialog.answer("C:\\Radio\\títulos.txt", /*hold=*/true);
    ASSERT_TRUE(start_file_open_dialog(kText));
    ASSERT_TRUE(dialog.wait_until_showing());
    EXPECT_TRUE(file_open_dialog_is_open());
    EXPECT_FALSE(start_file_open_dialog(kText));
    EXPECT_FALSE(take_file_dialog_choice(kText.purpose)) << "no answer while it is open";

    dialog.release();
    const auto chosen = answer();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, "C:\\Radio\\títulos.txt");
    EXPECT_FALSE(file_open_dialog_is_open());
    EXPECT_FALSE(take_file_dialog_choice(kText.purpose)) << "handed out once";

    // The same thread shows the next one.
    dialog.answer(std::nullopt);
    ASSERT_TRUE(start_file_open_dialog(kText));
    const auto cancelled = answer();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->path);
    EXPECT_EQ(dialog.shown().size(), 2u);
}

TEST_F(FileDialogTest, LeavingClosesTheOpenDialog) {
    set_file_open_dialog(dialog.dialog());
    dialog.answer("/tmp/a.txt", /*hold=*/true);
    ASSERT_TRUE(start_file_open_dialog(kText));
    ASSERT_TRUE(dialog.wait_until_showing());

    set_file_open_dialog({});
    EXPECT_TRUE(dialog.closed());
    // A wait of 0 ms gives the thread no extra time, so this holds just if it had finished before
    // set_file_open_dialog() returned.
    EXPECT_TRUE(dialog.wait_until_hidden(0ms)) << "its thread was waited for";
    EXPECT_FALSE(file_open_dialog_is_open());
    EXPECT_FALSE(take_file_dialog_choice(kText.purpose));
}

TEST_F(FileDialogTest, ADialogThatWillNotCloseIsLeftBehind) {
    set_file_open_dialog(dialog.dialog());
    dialog.answer("/tmp/a.txt", /*hold=*/true);
    dialog.ignore_close();
    ASSERT_TRUE(start_file_open_dialog(kText));
    ASSERT_TRUE(dialog.wait_until_showing());

    set_file_open_dialog({});  // returns although the dialog stays open
    EXPECT_TRUE(dialog.closed());
    EXPECT_FALSE(dialog.wait_until_hidden(0ms));
    // The thread still uses the fixture's dialog object, so it has to be released and seen to end
    // before the fixture goes away.
    dialog.release();  // the thread left behind then ends on its own
    EXPECT_TRUE(dialog.wait_until_hidden());
}

TEST_F(FileDialogTest, AFailingDialogCountsAsCancelled) {
    int runs = 0;
    FileOpenDialog failing;
    failing.run = [&runs](const FileDialogRequest&) -> std::optional<std::string> {
        // Thrown on the dialog's thread, where an exception that escaped would end the program.
        // The second run succeeds, which shows that the thread goes on after a failure.
        if (++runs == 1) throw std::runtime_error("no display");
        return "/tmp/b.txt";
    };
    set_file_open_dialog(failing);
    ASSERT_TRUE(start_file_open_dialog(kText));
    const auto failed = answer();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->path);

    ASSERT_TRUE(start_file_open_dialog(kText));
    const auto chosen = answer();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, "/tmp/b.txt");
}

}  // namespace
}  // namespace kestrova
