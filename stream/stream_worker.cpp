#include "stream/stream_worker.h"

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/receive_wait.h"
#include "base/text_fill.h"
#include "base/thread_body.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "stream/encoder_run.h"
#include "stream/metadata.h"
#include "stream/station_headers.h"

namespace kestrova {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kReconnectWait = std::chrono::seconds(5);
constexpr auto kStopSlice = std::chrono::milliseconds(100);
constexpr int kSendBufferBytes = 32 * 1024;  // the kernel doubles it

enum class AttemptEnd { retry, end };

struct Session {
    StreamJob& job;
    std::string port;  // the one the login connects to
    std::string address;
    SourceLogin login;
    std::optional<StreamTitles> titles{};  // titles go into the Ogg stream
    EncoderExits encoder_exits{};

    bool stop_requested() const { return job.stop_flag->load(std::memory_order_acquire); }
    void status(ConnectionStatus value) {
        job.status_tx.send(value);  // fails only when the interface let go: ignored
    }
    void error(std::string text) { status(Error{std::move(text)}); }
};

// Nobody asked the encoder to finish: it died. The station is off air just as
// after a dropped connection, so it goes the same way.
void encoder_died(Session& s) {
    log_line("[Stream] El codificador se detuvo inesperadamente\n");
    s.error("El codificador se detuvo inesperadamente");
}

AttemptEnd stream_through_encoder(Session& s, Socket& socket) {
    const EncoderParams& params = s.job.encoder_params;
    EncoderRun run{s.job.ffmpeg_program.empty() ? find_ffmpeg() : s.job.ffmpeg_program, params,
                   s.job.audio_rx, s.job.stop_flag, s.titles ? &*s.titles : nullptr};
    log_line(encoder_log_line(params));
    ConnectionOutput connection(socket, s.job.stop_flag);
    EncoderRunResult result = run_encoder(run, connection);
    socket.close();
    if (result.end == EncoderRunEnd::NotStarted) {
        s.error(fill_text("No se encontró {}", codec_display_name(params.codec)));
        return AttemptEnd::end;
    }
    if (s.stop_requested()) return AttemptEnd::end;
    if (s.encoder_exits.cannot_run(result)) {
        // Logging in again would only start the same failure again.
        log_line(fill_text("[Stream] El codificador terminó al arrancar {} veces seguidas\n",
                           EncoderExits::kGiveUpAfter));
        s.error(result.last_diagnostic.empty()
                    ? std::string("El codificador falla al arrancar")
                    : fill_text("El codificador falla al arrancar: {}", result.last_diagnostic));
        return AttemptEnd::end;
    }
    if (result.end == EncoderRunEnd::EncoderEnded) encoder_died(s);
    return AttemptEnd::retry;
}

// Tries the addresses in order until one connects, all within one overall
// limit: a name can resolve to ::1 first while the server listens on
// 127.0.0.1 only. The error is the last address's.
std::variant<Socket, NetError> connect_first(const std::vector<SocketAddress>& addresses,
                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    NetError last{"Connection timed out"};
    for (const SocketAddress& address : addresses) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto connected = Socket::connect(address, left);
        if (std::holds_alternative<Socket>(connected)) return connected;
        last = std::get<NetError>(connected);
    }
    return last;
}

AttemptEnd attempt_connection(Session& s, uint32_t attempt) {
    s.status(Connecting{});
    log_line(fill_text("[Stream] Conectando a {} (intento #{})\n", s.address, attempt));

    auto resolved = resolve_tcp(s.job.ip, s.port);
    if (auto* failure = std::get_if<NetError>(&resolved)) {
        log_line(fill_text("[Stream] Error DNS: {}\n", failure->text));
        s.error(fill_text("DNS Error: {}", failure->text));
        return AttemptEnd::retry;
    }
    auto& addresses = std::get<std::vector<SocketAddress>>(resolved);
    if (addresses.empty()) {
        s.error("Dirección inválida");
        return AttemptEnd::retry;
    }

    auto connected = connect_first(addresses, kConnectLimit);
    if (auto* failure = std::get_if<NetError>(&connected)) {
        log_line(fill_text("[Stream] Error de conexión: {}\n", failure->text));
        s.error(fill_text("No se pudo conectar: {}", failure->text));
        return AttemptEnd::retry;
    }
    Socket socket = std::move(std::get<Socket>(connected));
    socket.limit_send_buffer(kSendBufferBytes);
    if (std::string refusal = secure_connection(socket, s.job.ip, s.job.tls); !refusal.empty()) {
        log_line(fill_text("[Stream] Error TLS: {}\n", refusal));
        s.error(std::move(refusal));
        return AttemptEnd::retry;
    }

    LoginResult login = log_in(socket, s.login);
    if (login.hung_up && !s.job.tls.on && port_speaks_tls(s.job.ip, s.port)) {
        login.error = "El servidor espera TLS en ese puerto";
        login.log = "[Stream] El servidor respondió con TLS\n";
    }
    if (!login.accepted) {
        if (!login.error.empty()) s.error(login.error);
        log_line(login.log);
        return AttemptEnd::retry;
    }
    s.status(Connected{MonotonicClock::now()});
    log_line(fill_text("[Stream] Conectado exitosamente ({})\n", login.accepted_as));
    return stream_through_encoder(s, socket);
}

void discard_queued_audio(Receiver<AudioBlock>& rx) {
    AudioBlock block;
    while (rx.try_receive(block) == ReceiveStatus::ok) {
    }
}

SourceLogin source_login_of(const StreamJob& job) {
    const bool shoutcast_v1 = job.protocol == SourceProtocol::shoutcast_v1;
    std::string headers;
    if (job.station) {
        headers = shoutcast_v1 ? shoutcast_station_headers(*job.station, job.encoder_params)
                               : station_headers(*job.station, job.encoder_params);
    }
    return SourceLogin{
        .protocol = job.protocol,
        .host = job.ip,
        .port = job.port,
        .mount = normalize_mount(job.mountpoint),
        .authorization =
            base64_encode(source_credentials(job.server_type, job.username, job.password)),
        .password = shoutcast_v1 ? job.password : std::string(),
        .content_type = codec_content_type(job.encoder_params.codec),
        .station_headers = std::move(headers),
    };
}

// Sets the flag when it goes, however the worker's steps end.
struct SetOnExit {
    StopFlag flag;
    ~SetOnExit() { flag->store(true, std::memory_order_release); }
};

void run_worker_steps(StreamJob& job) {
    // The threads this worker starts besides the encoder's end with it, also
    // when the transmission ends by itself (nobody sets the stop flag then).
    SetOnExit worker_ended{make_stop_flag()};
    const bool shoutcast_v1 = job.protocol == SourceProtocol::shoutcast_v1;
    const std::optional<std::string> port = source_port(job.protocol, job.port);
    Session s{job, port.value_or(std::string()),
              fill_text("{}:{}", job.ip, port.value_or(job.port)), source_login_of(job)};

    std::string refusal = !port ? std::string("Puerto inválido para Shoutcast v1")
                          : sends_mount(job.protocol) ? mount_refusal(s.login.mount)
                                                      : std::string();
    if (!refusal.empty()) {
        s.error(refusal);
        log_line(fill_text("[Stream] Error: {}\n", refusal));
        return;
    }

    if ((job.metadata_file_path || job.titles) &&
        (job.server_type == ServerType::Icecast || shoutcast_v1)) {
        MetadataWatch watch{job.metadata_file_path.value_or(std::string()),
                            job.ip,
                            job.port,
                            s.login.mount,
                            s.login.authorization,
                            job.stop_flag};
        if (shoutcast_v1) watch.shoutcast_password = job.password;
        watch.worker_ended = worker_ended.flag;
        watch.tls = job.tls;
        watch.titles = job.titles;
        watch.sent_titles = job.sent_titles;
        if (job.station && job.station->titles_in_ogg_stream &&
            job.encoder_params.codec == AudioCodec::Opus) {
            auto in_stream = make_channel<std::string>(10);
            watch.stream_titles = std::move(in_stream.first);
            s.titles = StreamTitles{std::move(in_stream.second), {}};
        }
        std::thread(run_metadata_watcher, std::move(watch)).detach();
    }

    uint32_t attempt = 1;
    if (s.stop_requested()) return;
    for (;;) {
        if (attempt >= 2) {
            s.error(
                fill_text("Reconectando en {}s... (intento #{})", kReconnectWait.count(), attempt));
            if (sleep_unless_stopped(*job.stop_flag, kReconnectWait, kStopSlice)) return;
        }
        // Every connection starts with fresh audio: what queued up while
        // idle or waiting was captured long before.
        discard_queued_audio(job.audio_rx);
        if (attempt_connection(s, attempt) == AttemptEnd::end) return;
        ++attempt;
        if (s.stop_requested()) return;
    }
}

}  // namespace

void run_stream_worker(StreamJob job) {
    // Whatever ends the steps (an exception only from resource exhaustion, a
    // thread that cannot start), the transmission ends like any other.
    run_thread_body("stream-worker", [&] { run_worker_steps(job); });
    run_thread_body("stream-worker", [&] { job.status_tx.send(ConnectionStatus{Disconnected{}}); });
}

bool start_stream_worker(StreamJob job) {
    try {
        std::thread(run_stream_worker, std::move(job)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kestrova
