// The streaming worker: one thread per transmission that logs in to the
// server as a source, runs the encoder for each accepted connection, and
// reconnects after a short wait when a connection fails, until the stop flag
// is set.
//
// With extra servers or a recording enabled in the station settings, one
// encoder runs from start to stop instead and feeds every output through a
// fan-out (fanout_output.h): the main server, which reports on the status
// channel as above, each extra server and the recording, which report on
// `output_reports`. Each output fails, waits and comes back on its own.
//
// Thread: run_stream_worker is a thread body; it shares only the stop flag
// and the two channels with the interface.
#pragma once

#include <optional>
#include <string>

#include "base/channel.h"
#include "base/messages.h"
#include "config/config.h"
#include "config/station.h"
#include "stream/encoder.h"
#include "stream/source_login.h"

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
    // How to log in as a source (see source_login.h).
    SourceProtocol protocol = SourceProtocol::icecast_source;
    // Where the outputs besides the main server report (see OutputReport);
    // none: nobody listens.
    std::optional<Sender<OutputReports>> output_reports{};
    // The connection to the server, and the title requests, over TLS.
    TlsSettings tls{};
};

void run_stream_worker(StreamJob job);

// Starts run_stream_worker on a detached thread; false if no thread could be
// started (the job is then dropped).
bool start_stream_worker(StreamJob job);

}  // namespace kestrova
