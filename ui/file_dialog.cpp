#include "ui/file_dialog.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/thread_body.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

// How long leaving waits for the dialog's thread after closing the dialog.
// The desktop closes it in a few milliseconds; a dialog that does not close
// is left behind rather than holding up the program's exit.
constexpr std::chrono::milliseconds kEndWait = 1000ms;
constexpr std::chrono::milliseconds kCloseRetry = 50ms;

// One installed dialog and the thread that shows it, started with the first
// dialog and kept for the next ones: a toolkit that must be used from a single
// thread (GTK) stays on it. The thread waits for a request, runs the dialog,
// sends the answer back, and ends once the request sender is gone.
class DialogThread {
  public:
    explicit DialogThread(FileOpenDialog dialog) : dialog_(std::move(dialog)) {}
    DialogThread(const DialogThread&) = delete;
    DialogThread& operator=(const DialogThread&) = delete;
    ~DialogThread() { end(); }

    bool start(const FileDialogRequest& request) {
        if (open_ || !dialog_.run) return false;
        if (!thread_.joinable()) launch();
        FileDialogRequest sent = request;
        if (!requests_ || requests_->try_send(sent) != SendStatus::ok) return false;
        open_ = true;
        purpose_ = request.purpose;
        return true;
    }

    bool is_open() const { return open_; }

    std::optional<FileDialogChoice> take(std::string_view purpose) {
        if (!open_ || purpose != purpose_) return std::nullopt;
        FileDialogChoice choice;
        switch (answers_->try_receive(choice)) {
            case ReceiveStatus::ok:
                open_ = false;
                return choice;
            case ReceiveStatus::empty:
                return std::nullopt;
            case ReceiveStatus::disconnected:
                // The thread is ending without an answer (an error escaped the
                // dialog and was logged): as good as a cancel, and the next
                // dialog gets a new thread.
                open_ = false;
                thread_.join();
                return FileDialogChoice{};
        }
        return std::nullopt;
    }

  private:
    void launch() {
        auto [request_tx, request_rx] = make_channel<FileDialogRequest>(1);
        auto [answer_tx, answer_rx] = make_channel<FileDialogChoice>(1);
        requests_ = std::move(request_tx);
        answers_ = std::move(answer_rx);
        std::promise<void> ended;
        ended_ = ended.get_future();
        // Everything the thread uses is its own (copies, channel ends, shared
        // flag), so it may outlive this object when it has to be left behind.
        thread_ = std::thread([run = dialog_.run, leaving = leaving_, rx = std::move(request_rx),
                               tx = std::move(answer_tx), ended = std::move(ended)]() mutable {
            run_thread_body("file-dialog", [&] {
                while (std::optional<FileDialogRequest> request = rx.receive()) {
                    // A request still queued when the program leaves is not shown.
                    if (leaving->load()) break;
                    FileDialogChoice choice{run(*request)};
                    if (tx.try_send(choice) != SendStatus::ok) break;
                }
                ended.set_value();
            });
            // When the body failed, the promise is dropped unfulfilled with
            // the lambda, which makes the future ready all the same.
        });
    }

    void end() {
        if (!thread_.joinable()) return;
        leaving_->store(true);
        requests_.reset();  // the thread's wait for the next request ends
        // The close is repeated because it may come just before the thread
        // shows a dialog it had already taken the request for.
        const auto deadline = std::chrono::steady_clock::now() + kEndWait;
        bool ended = false;
        do {
            if (dialog_.close) dialog_.close();
            ended = ended_.wait_for(kCloseRetry) == std::future_status::ready;
        } while (!ended && std::chrono::steady_clock::now() < deadline);
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    FileOpenDialog dialog_;
    std::shared_ptr<std::atomic<bool>> leaving_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<Sender<FileDialogRequest>> requests_;
    std::optional<Receiver<FileDialogChoice>> answers_;
    std::future<void> ended_;
    std::thread thread_;
    bool open_ = false;    // a request went out and its answer was not taken yet
    std::string purpose_;  // the open request's
};

std::unique_ptr<DialogThread>& installed() {
    static std::unique_ptr<DialogThread> dialog;
    return dialog;
}

}  // namespace

void set_file_open_dialog(FileOpenDialog dialog) {
    installed().reset();  // closes and ends the previous one first
    if (dialog.run) installed() = std::make_unique<DialogThread>(std::move(dialog));
}

bool start_file_open_dialog(const FileDialogRequest& request) {
    return installed() && installed()->start(request);
}

bool file_open_dialog_is_open() {
    return installed() && installed()->is_open();
}

std::optional<FileDialogChoice> take_file_dialog_choice(std::string_view purpose) {
    if (!installed()) return std::nullopt;
    return installed()->take(purpose);
}

}  // namespace kestrova
