#include "stream/ogg_chain.h"

#include <array>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text_fill.h"
#include "platform/child_process.h"
#include "platform/socket.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(200);
constexpr auto kStopGrace = std::chrono::seconds(2);
// The old child needs only to encode what it holds and write its last pages;
// one that takes longer is stopped so the new stream can go on.
constexpr auto kFlushLimit = std::chrono::seconds(3);

// A started child whose diagnostics already go to the log.
std::optional<ChildProcess> start_child(const std::string& program, const EncoderParams& params,
                                        const std::string& title) {
    auto started = ChildProcess::start(program, ffmpeg_args_with_title(params, title));
    if (!std::holds_alternative<ChildProcess>(started)) return std::nullopt;
    ChildProcess child = std::move(std::get<ChildProcess>(started));
    try {
        std::thread(ffmpeg_log_reader, child.take_errors(), LogSink{}).detach();
    } catch (...) {
        return std::nullopt;  // the child is killed and reaped with its object
    }
    return child;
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

std::vector<std::string> ffmpeg_args_with_title(const EncoderParams& params,
                                                const std::string& title) {
    std::vector<std::string> args = build_ffmpeg_args(params);
    if (title.empty()) return args;
    // An output option: before "-f" "ogg" "pipe:1" at the end of the list.
    args.insert(args.end() - 3, {"-metadata", "title=" + title});
    return args;
}

ChainEnd stream_ogg_chain(const std::string& program, const EncoderParams& params,
                          Receiver<AudioBlock>& audio_rx, const StopFlag& stop_flag, Socket& socket,
                          OggTitles& titles) {
    // Titles that came while no connection was up: the newest opens the stream.
    newest_title(titles.titles, titles.current);
    std::optional<ChildProcess> first = start_child(program, params, titles.current);
    if (!first) return ChainEnd::NotStarted;
    ChildProcess current = std::move(*first);
    std::optional<ChildProcess> next;  // started, fed from the next block, output not yet sent
    std::string next_title;
    Clock::time_point handed_at{};

    auto handover = make_channel<PipeWriter>(1);
    StopFlag connection_over = make_stop_flag();
    std::thread feeder;
    try {
        feeder = std::thread(chained_pcm_feeder, audio_rx, stop_flag, current.take_input(),
                             connection_over, handover.second);
    } catch (...) {
        current.kill();
        throw;
    }
    // The feeder sleeps until a block comes; with no audio coming in it ends
    // only when woken after the connection is over or a stop was seen.
    auto end_feeding = [&] {
        connection_over->store(true, std::memory_order_seq_cst);
        audio_rx.wake_receivers();
    };

    ChainEnd result = ChainEnd::EncoderEnded;
    std::array<char, 8192> chunk;
    std::optional<Clock::time_point> stop_seen;
    for (;;) {
        std::string title;
        if (!next && !stop_flag->load(std::memory_order_acquire) &&
            newest_title(titles.titles, title) && title != titles.current) {
            if (auto started = start_child(program, params, title)) {
                PipeWriter input = started->take_input();
                if (handover.first.try_send(input) == SendStatus::ok) {
                    next = std::move(*started);
                    next_title = title;
                    handed_at = Clock::now();
                    // A reconnection before the splice opens with this title.
                    titles.current = title;
                }
                // Otherwise the child is killed and reaped with its object.
            } else {
                log_line(
                    fill_text("[Metadata] No se pudo iniciar el codificador para: {}\n", title));
            }
        }

        ReadResult got = current.read_output(chunk, kSlice);
        if (got.status == ReadStatus::timeout || got.status == ReadStatus::woken) {
            // Nothing to forward: a server that closed would go unnoticed
            // until the next send, which may never come.
            if (!socket_still_open(socket)) {
                log_line("[Stream] Socket desconectado\n");
                result = ChainEnd::SocketFailed;
                break;
            }
            if (stop_flag->load(std::memory_order_acquire)) {
                if (!stop_seen) {
                    stop_seen = Clock::now();
                    audio_rx.wake_receivers();  // so the child sees the end of its input
                }
                if (Clock::now() - *stop_seen > kStopGrace) break;
            }
            if (next && Clock::now() - handed_at > kFlushLimit) current.kill();
            continue;
        }
        if (got.status != ReadStatus::data) {
            if (!next) break;
            // The old stream has written its last page: the new one follows.
            current.kill();
            current = std::move(*next);
            next.reset();
            log_line(
                fill_text("[Metadata] Título en el stream (nuevo stream Ogg): {}\n", next_title));
            continue;
        }
        if (!send_stream_chunk(socket, std::span<const char>(chunk.data(), got.bytes), stop_flag,
                               kStopGrace)) {
            log_line("[Stream] Socket desconectado\n");
            result = ChainEnd::SocketFailed;
            break;
        }
    }

    end_feeding();
    current.kill();
    if (next) next->kill();
    feeder.join();
    return result;
}

}  // namespace kestrova
