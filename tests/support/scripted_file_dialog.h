// A scripted file-open dialog to install with set_file_open_dialog: it
// answers what the test set, records the requests it was shown for, and, when
// told to hold, stays open until the test releases it or the program closes
// it. A dialog run on the thread that made the stand-in (the test's, which
// runs the frames) is a fault: it would stop the frames while it is open, so
// it is reported and answers at once instead of hanging the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/file_dialog.h"

namespace kestrova::test {

class ScriptedFileDialog {
  public:
    // The answer of the next dialogs (nothing: cancelled). With `hold`, each
    // waits for release() or a close before answering.
    void answer(std::optional<std::string> path, bool hold = false) {
        std::lock_guard lock(state_->mutex);
        state_->answer = std::move(path);
        state_->hold = hold;
    }

    // Lets a held dialog answer.
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->hold = false;
        state_->changed.notify_all();
    }

    // Until a dialog is being shown; false when none is within `limit`.
    bool wait_until_showing(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->showing; });
    }

    // Until no dialog is being shown; false when one still is after `limit`.
    bool wait_until_hidden(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return !state_->showing; });
    }

    // The requests the dialogs were shown for, in order.
    std::vector<FileDialogRequest> shown() const {
        std::lock_guard lock(state_->mutex);
        return state_->shown;
    }
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // A dialog that ignores close and stays open until released.
    void ignore_close() {
        std::lock_guard lock(state_->mutex);
        state_->ignores_close = true;
    }

    // The functions to install. They share the stand-in's state, so a dialog
    // left running may outlive the stand-in object.
    FileOpenDialog dialog() const {
        FileOpenDialog d;
        d.run = [state = state_](const FileDialogRequest& request) -> std::optional<std::string> {
            std::unique_lock lock(state->mutex);
            state->shown.push_back(request);
            if (std::this_thread::get_id() == state->test_thread) {
                ADD_FAILURE() << "the dialog ran on the thread that runs the frames";
                return state->answer;
            }
            if (state->closed) return std::nullopt;
            state->showing = true;
            state->changed.notify_all();
            state->changed.wait(
                lock, [&] { return !state->hold || (state->closed && !state->ignores_close); });
            state->showing = false;
            state->changed.notify_all();
            if (state->closed && !state->ignores_close) return std::nullopt;
            return state->answer;
        };
        d.close = [state = state_] {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            state->changed.notify_all();
        };
        return d;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::thread::id test_thread = std::this_thread::get_id();
        std::optional<std::string> answer;
        bool hold = false;
        bool showing = false;
        bool closed = false;
        bool ignores_close = false;
        std::vector<FileDialogRequest> shown;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrova::test
