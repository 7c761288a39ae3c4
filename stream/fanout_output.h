// One encoder feeding several outputs (servers, a recording), each on its
// own: the encoder's chunks are cut into clean units (clean_points.h) and
// each unit goes to every output's queue (output_queue.h) without waiting on
// any of them. Each output runs on its own thread, taking from its queue; one
// that fails, stalls or falls behind loses only its own connection or
// backlog, and tries again on its own.
//
// A new connection or file starts at a clean point: for Ogg, the header pages
// of the current chained stream first, then whole pages; for the frame
// formats, a frame boundary.
//
// Threads: send, stream_begins and still_open on the encoder's thread (the
// streaming worker's); each sink's begin, write, end, wants_new_start,
// preferred_piece and retry_wait on that sink's own thread, started by the
// constructor; interrupt and the destructor from any other thread. Every
// thread started here has ended when stop() (or the destructor) returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "config/config.h"
#include "stream/clean_points.h"
#include "stream/encoder_run.h"
#include "stream/output_queue.h"

namespace kestrova {

// One output of the fan-out: a server connection or a recording.
class FanoutSink {
  public:
    virtual ~FanoutSink() = default;
    // Opens a new connection or file. False when it could not: the fan-out
    // tries again after retry_wait().
    virtual bool begin() = 0;
    // Writes one unit, or the header pages before one; false when the
    // output failed: the fan-out calls end(), waits retry_wait() and begins
    // again at the next clean point.
    virtual bool write(std::span<const char> bytes) = 0;
    // Closes what begin opened; nothing when nothing is open.
    virtual void end() = 0;
    // Asked before each clean unit while open: true to end here and begin
    // anew with this unit, losing nothing (a recording at the turn of the
    // hour).
    virtual bool wants_new_start() { return false; }
    // How long to wait after a failed begin or write.
    virtual std::chrono::milliseconds retry_wait() const = 0;
    // The smallest write the open output takes well, in bytes (see
    // EncodedOutput::preferred_piece); smaller units are gathered into one
    // write, none held longer than the fan-out's gather limit. 0: each unit
    // as it comes.
    virtual std::size_t preferred_piece() { return 0; }
    // Called from another thread when the fan-out stops: a begin or write
    // that may wait for long must return soon after it. The default is for
    // sinks whose waits end by themselves (a connection that fails a stalled
    // server, or one that gives up after the stop flag's grace).
    virtual void interrupt() {}
};

// What an output may hold before it falls behind and drops its backlog: about
// 16 s at 128 kbit/s.
inline constexpr std::size_t kOutputQueueBytes = 256 * 1024;

class FanoutOutput : public EncodedOutput {
  public:
    // Starts one thread per sink. Once `stop_flag` is set, no sink begins a
    // new connection or file; what is open goes on taking units until stop().
    FanoutOutput(AudioCodec codec, StopFlag stop_flag,
                 std::vector<std::shared_ptr<FanoutSink>> sinks,
                 std::size_t queue_bytes = kOutputQueueBytes,
                 std::chrono::milliseconds gather_limit = kGatherLimit);
    ~FanoutOutput() override;
    FanoutOutput(const FanoutOutput&) = delete;
    FanoutOutput& operator=(const FanoutOutput&) = delete;

    // A new encoder child: what is left of the last one's output is dropped
    // (Ogg headers come with the new stream's own BOS page).
    void stream_begins(std::string_view title) override;
    // Hands every clean unit in `data` to every sink's queue; never waits on
    // a sink. False only once the fan-out has stopped.
    bool send(std::span<const char> data) override;
    bool still_open() override;

    // Ends every sink's thread: each writes what its queue still holds, then
    // ends its connection or file; sinks are interrupted so none can hold
    // this up. Idempotent.
    void stop();

    // Times sink `index` (in the constructor's order) fell behind and
    // dropped its backlog.
    std::uint64_t drops(std::size_t index) const;

  private:
    struct Lane {
        std::shared_ptr<FanoutSink> sink;
        std::unique_ptr<OutputQueue> queue;
        std::thread thread;
    };

    void run_lane(Lane& lane);
    // Waits up to `limit`, or less once the queue is closed or the stop flag
    // set.
    void pause(const Lane& lane, std::chrono::milliseconds limit) const;

    StopFlag stop_flag_;
    std::chrono::milliseconds gather_limit_;
    CleanPointSplitter splitter_;
    std::vector<Lane> lanes_;
    std::atomic<bool> stopped_{false};
};

// A server output. The login (connecting, the source request, the server's
// answer) is the callback's: it gets the attempt number (1 for the first
// attempt after a start or a lost connection) and gives an open connection,
// or null when the server could not be reached or refused.
class ServerSink : public FanoutSink {
  public:
    static constexpr std::chrono::milliseconds kRetryWait{5000};

    using Login = std::function<std::unique_ptr<EncodedOutput>(int attempt)>;
    explicit ServerSink(Login login, std::chrono::milliseconds retry_wait = kRetryWait)
        : login_(std::move(login)), retry_wait_(retry_wait) {}

    bool begin() override;
    bool write(std::span<const char> bytes) override;
    void end() override;
    std::chrono::milliseconds retry_wait() const override { return retry_wait_; }
    std::size_t preferred_piece() override {
        return connection_ ? connection_->preferred_piece() : 0;
    }

    // Whether the last connection is open and has taken data; read from any
    // thread.
    bool connected() const { return connected_.load(); }

  private:
    Login login_;
    std::chrono::milliseconds retry_wait_;
    std::unique_ptr<EncodedOutput> connection_;
    int attempts_ = 0;  // since the last connection that took data
    std::atomic<bool> connected_{false};
};

}  // namespace kestrova
