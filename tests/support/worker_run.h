// A streaming worker on a test-owned thread, with the test holding the
// status receiver (as a StatusRecorder) and the audio sender.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/messages.h"
#include "stream/stream_worker.h"
#include "support/stream_helpers.h"
#include "support/test_thread.h"

namespace kestrova::test {

struct WorkerRun {
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    StopFlag stop = make_stop_flag();
    std::optional<StatusRecorder> statuses;
    std::optional<TestThread> thread;  // last: stopped and joined first

    // An MP3 source job for mount "/live" at ip:port with the test password,
    // reporting to a fresh `statuses`.
    StreamJob job(const std::string& ip, const std::string& port) {
        auto status = make_channel<ConnectionStatus>(10);
        statuses.emplace(std::move(status.second));
        StreamJob j{.status_tx = std::move(status.first),
                    .audio_rx = audio.second,
                    .ip = ip,
                    .port = port,
                    .username = "source",
                    .password = "quillfox907",
                    .mountpoint = "/live",
                    .server_type = ServerType::Icecast,
                    .metadata_file_path = std::nullopt,
                    .stop_flag = stop,
                    .encoder_params = EncoderParams{},
                    .ffmpeg_program = {}};
        j.encoder_params.codec = AudioCodec::Mp3;
        return j;
    }
    void start(StreamJob j) {
        thread.emplace([j = std::move(j)]() mutable { run_stream_worker(std::move(j)); },
                       [stop = stop] { stop->store(true); });
    }
    // Sets the stop flag and reports whether the worker ended within `limit`.
    bool stop_and_wait(std::chrono::milliseconds limit) {
        stop->store(true);
        bool ended = statuses->wait_for_end(limit);
        thread.reset();
        return ended;
    }
};

}  // namespace kestrova::test
