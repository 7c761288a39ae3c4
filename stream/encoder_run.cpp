#include "stream/encoder_run.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/text_fill.h"
#include "base/thread_body.h"
#include "base/title.h"
#include "platform/child_process.h"
#include "stream/piece_gatherer.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;
// How often a run with nothing to read looks at the stop flag, the output and
// the titles. Output wakes it at once.
constexpr auto kSlice = std::chrono::milliseconds(200);
// The encoder writes a packet at a time; resting this long after a short read
// lets the next read take several, for a few milliseconds of delay.
constexpr auto kPace = std::chrono::milliseconds(20);
// The old child of a title change needs only to encode what it holds and
// write its last pages; one that takes longer is stopped so the new stream
// can go on.
constexpr auto kFlushLimit = std::chrono::seconds(3);

bool stopped(const StopFlag& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

// How long an encoder that ended by itself is given to finish its
// diagnostics: it is gone by then, so its last lines are on their way.
constexpr auto kLastWordsWait = std::chrono::seconds(1);

// What a child's log thread shares with the run: the last line the child
// wrote to its diagnostics (the log thread keeps it, the run reads it once
// the child has ended), and the word that the child is gone, which ends the
// log thread even while its pipe never reports its end.
class ChildLog {
  public:
    void keep(std::string_view line) {
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        std::lock_guard<std::mutex> lock(mutex_);
        last_.assign(line);
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        ended_.notify_all();
    }
    // Waits until the diagnostics end, at most `limit`.
    std::string last(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, limit, [this] { return finished_; });
        return last_;
    }
    // Set once the child has been reaped (see ffmpeg_log_reader).
    WakeEvent child_gone;

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::string last_;
    bool finished_ = false;
};

// A started child whose diagnostics go to the log. Ending it (replacing or
// destroying it too) kills and reaps the child, then tells its log thread.
class Child {
  public:
    Child(ChildProcess process, std::shared_ptr<ChildLog> log)
        : process(std::move(process)), log(std::move(log)) {}
    Child(Child&& other) noexcept = default;
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            end();
            process = std::move(other.process);
            log = std::move(other.log);
        }
        return *this;
    }
    ~Child() { end(); }

    void end() {
        process.kill();
        if (log) log->child_gone.set();
    }

    ChildProcess process;
    std::shared_ptr<ChildLog> log;
};

// A started child whose diagnostics already go to the log.
std::optional<Child> start_child(const EncoderRun& run, const std::string& title) {
    auto started = ChildProcess::start(run.program, ffmpeg_args_with_title(run.params, title));
    if (!std::holds_alternative<ChildProcess>(started)) return std::nullopt;
    Child child(std::move(std::get<ChildProcess>(started)), std::make_shared<ChildLog>());
    try {
        // Never joined: it ends at the end of the child's diagnostics, or
        // once the child is gone.
        std::thread([errors = child.process.take_errors(), log = child.log]() mutable {
            run_thread_body("encoder-log", [&] {
                ffmpeg_log_reader(
                    std::move(errors),
                    [&](std::string_view text) {
                        log_line(text);
                        log->keep(ffmpeg_line_of(text));
                    },
                    &log->child_gone);
                log->finish();
            });
        }).detach();
    } catch (...) {
        return std::nullopt;  // the child is killed and reaped with its object
    }
    return child;
}

void say_no_encoder_for(const std::string& title) {
    log_line(
        fill_text("[Metadata] No se pudo iniciar el codificador para: {}\n", title_for_log(title)));
}

bool newest_title(Receiver<std::string>& titles, std::string& out) {
    bool got = false;
    std::string title;
    while (titles.try_receive(title) == ReceiveStatus::ok) {
        out = std::move(title);
        got = true;
    }
    return got;
}

}  // namespace

bool ConnectionOutput::window_stalled() {
    std::optional<PeerWindow> window = socket_.peer_window();
    return window && stall_watch_.stalled(*window, Clock::now());
}

bool ConnectionOutput::send(std::span<const char> data) {
    auto last_progress = Clock::now();
    for (;;) {
        SendResult sent = socket_.send(data, kSlice);
        if (sent.sent > 0) last_progress = Clock::now();
        data = data.subspan(sent.sent);
        if (window_stalled()) break;
        if (sent.status == SocketSendStatus::ok) return true;
        if (sent.status != SocketSendStatus::stalled) break;
        const auto waited = Clock::now() - last_progress;
        if (waited > kStallLimit || (stopped(stop_flag_) && waited > stop_grace_)) break;
    }
    log_line("[Stream] Socket desconectado\n");
    return false;
}

bool ConnectionOutput::still_open() {
    std::array<char, 512> sink;
    for (;;) {
        Socket::Received got = socket_.receive(sink);
        if (got.closed || (got.bytes == 0 && window_stalled())) {
            log_line("[Stream] Socket desconectado\n");
            return false;
        }
        if (got.bytes == 0) return true;
    }
}

std::size_t ConnectionOutput::preferred_piece() {
    if (window_unit_ == 0) {
        if (std::optional<PeerWindow> window = socket_.peer_window()) window_unit_ = window->unit;
    }
    return 2 * window_unit_;
}

bool EncoderExits::cannot_run(const EncoderRunResult& run) {
    if (run.ran >= kSettled) {
        early_in_a_row_ = 0;
        return false;
    }
    if (run.end != EncoderRunEnd::EncoderEnded) return false;
    return ++early_in_a_row_ >= kGiveUpAfter;
}

EncoderRunResult run_encoder(const EncoderRun& run, EncodedOutput& output) {
    // Titles that came while no connection was up: the newest opens the stream.
    std::string opening;
    if (run.titles) {
        newest_title(run.titles->titles, run.titles->current);
        opening = run.titles->current;
    }
    const auto started_at = Clock::now();
    std::optional<Child> first = start_child(run, opening);
    if (!first && !opening.empty()) {
        // A title the encoder cannot start with (a command line too long for
        // the system) must not keep the station off the air: go on without it.
        say_no_encoder_for(opening);
        run.titles->current.clear();
        opening.clear();
        first = start_child(run, opening);
    }
    if (!first) return {EncoderRunEnd::NotStarted, {}, {}};
    Child current = std::move(*first);
    std::optional<Child> next;  // started, fed from the next block, output not yet sent
    std::string next_title;
    Clock::time_point handed_at{};

    Receiver<AudioBlock> audio = run.audio_rx;
    auto handover = make_channel<PipeWriter>(1);
    StopFlag connection_over = make_stop_flag();
    std::thread feeder;
    try {
        feeder = std::thread(pcm_feeder, audio, run.stop_flag, current.process.take_input(),
                             connection_over, handover.second);
    } catch (...) {
        current.end();
        throw;
    }

    output.stream_begins(opening);
    EncoderRunResult result;
    std::array<char, 8192> chunk;
    std::optional<Clock::time_point> stop_seen;
    // Read and not yet sent, while it makes a piece of the output's size.
    PieceGatherer gathered(run.gather_limit);
    auto send = [&](std::span<const char> data) { return output.send(data); };
    auto send_gathered = [&] { return gathered.flush(send); };
    for (;;) {
        std::string title;
        if (run.titles && !next && !stopped(run.stop_flag) &&
            newest_title(run.titles->titles, title) && title != run.titles->current) {
            if (auto started = start_child(run, title)) {
                PipeWriter input = started->process.take_input();
                if (handover.first.try_send(input) == SendStatus::ok) {
                    next = std::move(*started);
                    next_title = title;
                    handed_at = Clock::now();
                    // A reconnection before the splice opens with this title.
                    run.titles->current = title;
                }
                // Otherwise the child is killed and reaped with its object.
            } else {
                say_no_encoder_for(title);
            }
        }

        ReadResult got = current.process.read_output(chunk, kSlice);
        // A stop lets the encoder finish its stream within the grace, even
        // while it still has output to forward.
        if (stopped(run.stop_flag)) {
            if (!stop_seen) {
                stop_seen = Clock::now();
                // A feeder waiting for audio that does not come ends
                // now, so the child sees the end of its input.
                audio.wake_receivers();
            }
            if (Clock::now() - *stop_seen > run.stop_grace) break;
        }
        if (got.status == ReadStatus::timeout || got.status == ReadStatus::woken) {
            // Nothing more to gather for now; and an output that went away
            // would go unnoticed until the next send, which may never come.
            if (!send_gathered() || !output.still_open()) {
                result.end = EncoderRunEnd::OutputFailed;
                break;
            }
            if (next && Clock::now() - handed_at > kFlushLimit) current.end();
            continue;
        }
        if (got.status != ReadStatus::data) {
            // The stream's last bytes go before anything that follows.
            if (!send_gathered()) {
                result.end = EncoderRunEnd::OutputFailed;
                break;
            }
            if (!next) break;
            // The old stream has written its last page: the new one follows.
            current = std::move(*next);
            next.reset();
            log_line(fill_text("[Metadata] Título en el stream (nuevo stream Ogg): {}\n",
                               title_for_log(next_title)));
            output.stream_begins(next_title);
            continue;
        }
        if (!gathered.add(std::span<const char>(chunk.data(), got.bytes), output.preferred_piece(),
                          send)) {
            result.end = EncoderRunEnd::OutputFailed;
            break;
        }
        if (got.bytes < chunk.size()) std::this_thread::sleep_for(kPace);
    }

    connection_over->store(true, std::memory_order_seq_cst);
    audio.wake_receivers();
    current.end();
    if (next) next->end();
    feeder.join();
    result.ran = Clock::now() - started_at;
    if (result.end == EncoderRunEnd::EncoderEnded && !stopped(run.stop_flag)) {
        result.last_diagnostic = current.log->last(kLastWordsWait);
    }
    return result;
}

}  // namespace kestrova
