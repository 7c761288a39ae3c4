// The streaming worker: one thread per transmission that logs in to the
// server as a source, runs the encoder for each accepted connection, and
// reconnects after a short wait when a connection fails, until the stop flag
// is set.
//
// Thread: run_stream_worker is a thread body; it shares only the stop flag
// and the two channels with the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/messages.h"
#include "config/config.h"
#include "config/station.h"
#include "stream/encoder.h"

namespace kestrova {

struct StreamJob {
    Sender<ConnectionStatus> status_tx;
    Receiver<AudioBlock> audio_rx;
    std::string ip;
    std::string port;  // text, as entered
    std::string username;
    std::string password;
    std::string mountpoint;
    ServerType server_type = ServerType::Icecast;
    std::optional<std::string> metadata_file_path;
    StopFlag stop_flag;
    EncoderParams encoder_params;
    // Program to run as the encoder; empty means find_ffmpeg().
    std::string ffmpeg_program;
    // The station settings; without them the login carries no station
    // information headers.
    std::optional<StationConfig> station{};
    // Titles set by automation, and the titles that went out (see
    // MetadataWatch). With `titles` the watcher runs even without a title file.
    std::optional<Receiver<std::string>> titles{};
    std::optional<Sender<std::string>> sent_titles{};
};

// "/" prepended unless the mount already begins with it ("" gives "/").
std::string normalize_mount(std::string_view mountpoint);

// Icecast: "user:password"; Shoutcast: "admin:password".
std::string source_credentials(ServerType type, std::string_view username,
                               std::string_view password);

// The server's answer to the SOURCE login, judged on the status code of its
// status line ("HTTP/1.0 200 OK", "ICY 401 ..."); a "200" elsewhere (a
// Content-Length of 1200, a port in a header) decides nothing.
struct SourceVerdict {
    bool accepted = false;
    std::string error;  // the status text when refused
};
SourceVerdict judge_source_answer(std::string_view answer);

// Whether the answer read so far holds the whole status line, which is all
// the judgement needs (the answer may arrive in pieces).
bool source_answer_complete(std::string_view text_so_far);

// The mount as the source login's request line carries it: "%", "?" and "#"
// percent-encoded, so the server reads them as part of the mount (as the
// title request, which encodes the whole mount, names it).
std::string mount_in_request_line(std::string_view mount);

// The status text refusing a mount that cannot go into a request line
// (spaces, control characters), or empty when the mount is fine.
std::string mount_refusal(std::string_view mount);

void run_stream_worker(StreamJob job);

// Starts run_stream_worker on a detached thread; false if no thread could be
// started (the job is then dropped).
bool start_stream_worker(StreamJob job);

}  // namespace kestrova
