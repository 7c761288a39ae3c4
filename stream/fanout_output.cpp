#include "stream/fanout_output.h"

#include <algorithm>
#include <string>

#include "platform/thread_name.h"
#include "stream/piece_gatherer.h"

namespace kestrova {

namespace {

bool stop_set(const StopFlag& flag) {
    return flag && flag->load(std::memory_order_seq_cst);
}

// How often a sink waiting to try again looks at the stop flag.
constexpr std::chrono::milliseconds kStopLook{100};

enum class Written { QueueClosed, Failed };

// Writes units from the queue to an open sink until the queue is closed and
// empty or a write fails. The first unit is a clean one (the queue was
// restarted), and each unit's stream header goes out before it whenever the
// sink has not yet written that header: at the start, after a new start,
// and at each new chained stream. Units smaller than the sink's preferred
// piece are gathered into one write, held no longer than `gather_limit`.
Written write_units(FanoutSink& sink, OutputQueue& queue, std::chrono::milliseconds gather_limit) {
    std::shared_ptr<const std::string> header_written;
    bool fresh = true;
    PieceGatherer gathered(gather_limit);
    auto write = [&](std::span<const char> bytes) { return sink.write(bytes); };
    for (;;) {
        std::optional<EncodedUnit> unit = queue.pop(gathered.time_left(std::chrono::seconds(1)));
        if (!unit) {
            if (!gathered.flush(write)) return Written::Failed;
            if (queue.closed()) return Written::QueueClosed;
            continue;
        }
        if (unit->clean && !fresh && sink.wants_new_start()) {
            if (!gathered.flush(write)) return Written::Failed;
            sink.end();
            if (!sink.begin()) return Written::Failed;
            header_written.reset();
        }
        fresh = false;
        if (unit->header && unit->header != header_written) {
            if (!gathered.flush(write) || !sink.write(*unit->header)) return Written::Failed;
            header_written = unit->header;
        }
        if (!gathered.add(*unit->bytes, sink.preferred_piece(), write)) return Written::Failed;
    }
}

}  // namespace

FanoutOutput::FanoutOutput(AudioCodec codec, StopFlag stop_flag,
                           std::vector<std::shared_ptr<FanoutSink>> sinks, std::size_t queue_bytes,
                           std::chrono::milliseconds gather_limit)
    : stop_flag_(std::move(stop_flag)), gather_limit_(gather_limit), splitter_(codec) {
    lanes_.reserve(sinks.size());
    for (auto& sink : sinks) {
        lanes_.push_back(Lane{std::move(sink), std::make_unique<OutputQueue>(queue_bytes), {}});
    }
    try {
        for (Lane& lane : lanes_) lane.thread = std::thread([this, &lane] { run_lane(lane); });
    } catch (...) {
        stop();
        throw;
    }
}

FanoutOutput::~FanoutOutput() {
    stop();
}

void FanoutOutput::stop() {
    if (stopped_.exchange(true)) return;
    for (Lane& lane : lanes_) lane.queue->close();
    for (Lane& lane : lanes_) lane.sink->interrupt();
    for (Lane& lane : lanes_) {
        if (lane.thread.joinable()) lane.thread.join();
    }
}

void FanoutOutput::stream_begins(std::string_view) {
    splitter_.restart();
}

bool FanoutOutput::send(std::span<const char> data) {
    if (stopped_.load()) return false;
    splitter_.feed(data, [&](const SplitUnit& piece) {
        // Header pages travel inside the header() of the units that follow.
        if (piece.kind == UnitKind::Header) return;
        EncodedUnit unit{
            std::make_shared<const std::string>(piece.bytes.data(), piece.bytes.size()),
            piece.clean, splitter_.header()};
        for (Lane& lane : lanes_) lane.queue->push(unit);
    });
    return true;
}

bool FanoutOutput::still_open() {
    return !stopped_.load();
}

std::uint64_t FanoutOutput::drops(std::size_t index) const {
    return lanes_.at(index).queue->drops();
}

void FanoutOutput::pause(const Lane& lane, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stop_set(stop_flag_)) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || lane.queue->wait_closed(std::min(left, kStopLook))) return;
    }
}

void FanoutOutput::run_lane(Lane& lane) {
    set_current_thread_name("kestrova-output");
    FanoutSink& sink = *lane.sink;
    OutputQueue& queue = *lane.queue;
    while (!queue.closed()) {
        if (stop_set(stop_flag_)) {
            // No new connection or file after a stop: wait for the end.
            while (!queue.wait_closed(std::chrono::seconds(1))) {
            }
            break;
        }
        queue.restart();
        Written written = Written::Failed;
        // A sink that throws has failed like one that returns false; nothing
        // leaves this thread.
        try {
            if (sink.begin()) written = write_units(sink, queue, gather_limit_);
            sink.end();
        } catch (...) {
            written = Written::Failed;
        }
        if (written == Written::Failed) pause(lane, sink.retry_wait());
    }
}

bool ServerSink::begin() {
    connection_ = login_(++attempts_);
    return connection_ != nullptr;
}

bool ServerSink::write(std::span<const char> bytes) {
    if (!connection_ || !connection_->send(bytes)) {
        connected_ = false;
        return false;
    }
    if (!connected_.exchange(true)) attempts_ = 0;
    return true;
}

void ServerSink::end() {
    connection_.reset();
    connected_ = false;
}

}  // namespace kestrova
