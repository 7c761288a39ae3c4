#include "stream/stream_worker.h"

#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "stream/log.h"
#include "stream/metadata.h"
#include "stream/receive_wait.h"
#include "stream/text_fill.h"

namespace kestrova {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// The login request is a few hundred bytes; a server that takes none of them
// for this long is as good as gone.
constexpr auto kSendLimit = std::chrono::seconds(5);
constexpr auto kReconnectWait = std::chrono::seconds(5);
constexpr auto kStopSlice = std::chrono::milliseconds(100);
constexpr size_t kAnswerBytes = 512;

enum class AttemptEnd { retry, end };

struct Session {
    StreamJob& job;
    std::string address;
    std::string authorization;
    std::string mount;
    const char* content_type;

    bool stop_requested() const { return job.stop_flag->load(std::memory_order_acquire); }
    void status(ConnectionStatus value) {
        job.status_tx.send(value);  // fails only when the interface let go: ignored
    }
    void error(std::string text) { status(Error{std::move(text)}); }
};

// The status line is what decides; stop reading once it is complete rather
// than trusting it to arrive in a single read.
bool status_line_complete(std::string_view text) {
    return text.find('\n') != std::string_view::npos;
}

std::string first_line(std::string_view text) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

AttemptEnd stream_through_encoder(Session& s, Socket& socket) {
    const EncoderParams& params = s.job.encoder_params;
    std::string program = s.job.ffmpeg_program.empty() ? find_ffmpeg() : s.job.ffmpeg_program;
    std::vector<std::string> args = build_ffmpeg_args(params);
    log_line(encoder_log_line(params));
    auto spawned = ChildProcess::start(program, args);
    if (std::holds_alternative<StartError>(spawned)) {
        s.error(fill_text("No se encontró {}", codec_display_name(params.codec)));
        return AttemptEnd::end;
    }
    ChildProcess child = std::move(std::get<ChildProcess>(spawned));
    StopFlag connection_over = make_stop_flag();
    std::thread feeder;
    try {
        feeder = std::thread(pcm_feeder, s.job.audio_rx, s.job.stop_flag, child.take_input(),
                             connection_over);
        std::thread(ffmpeg_log_reader, child.take_errors(), LogSink{}).detach();
    } catch (...) {
        connection_over->store(true);
        child.kill();
        if (feeder.joinable()) feeder.join();
        throw;
    }

    PumpResult result = pump_encoded_output(child.output(), socket, s.job.stop_flag);

    connection_over->store(true, std::memory_order_release);
    child.kill();
    feeder.join();
    child.output().close();
    socket.close();

    if (result == PumpResult::EncoderEnded) return AttemptEnd::end;
    return s.stop_requested() ? AttemptEnd::end : AttemptEnd::retry;
}

AttemptEnd attempt_connection(Session& s, uint32_t attempt) {
    s.status(Connecting{});
    log_line(fill_text("[Stream] Conectando a {} (intento #{})\n", s.address, attempt));

    auto resolved = resolve_tcp(s.job.ip, s.job.port);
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

    auto connected = Socket::connect(addresses.front(), kConnectLimit);
    if (auto* failure = std::get_if<NetError>(&connected)) {
        log_line(fill_text("[Stream] Error de conexión: {}\n", failure->text));
        s.error(fill_text("No se pudo conectar: {}", failure->text));
        return AttemptEnd::retry;
    }
    Socket socket = std::move(std::get<Socket>(connected));

    std::string request =
        fill_text("SOURCE {} HTTP/1.0\r\nAuthorization: Basic {}\r\nContent-Type: {}\r\n\r\n",
                  s.mount, s.authorization, s.content_type);
    if (socket.send(request, kSendLimit).status != SocketSendStatus::ok) {
        log_line("[Stream] Error enviando headers\n");
        return AttemptEnd::retry;
    }

    std::string answer = socket.read_answer(kAnswerBytes, kAnswerLimit, status_line_complete);
    if (answer.empty()) {
        s.error("Sin respuesta del servidor");
        log_line("[Stream] Sin respuesta del servidor\n");
        return AttemptEnd::retry;
    }
    std::string text = decode_utf8_lossy(answer);
    log_line(fill_text("[Stream] Respuesta servidor: {}\n", first_line(text)));
    if (text.find("200") == std::string::npos) {
        std::string message = rejection_text(text);
        s.error(message);
        log_line(fill_text("[Stream] Error: {}\n", message));
        return AttemptEnd::retry;
    }
    s.status(Connected{MonotonicClock::now()});
    log_line("[Stream] Conectado exitosamente (200 OK)\n");
    return stream_through_encoder(s, socket);
}

void discard_queued_audio(Receiver<AudioBlock>& rx) {
    AudioBlock block;
    while (rx.try_receive(block) == ReceiveStatus::ok) {
    }
}

void run_worker_steps(StreamJob& job) {
    Session s{job, fill_text("{}:{}", job.ip, job.port),
              base64_encode(source_credentials(job.server_type, job.username, job.password)),
              normalize_mount(job.mountpoint), codec_content_type(job.encoder_params.codec)};

    if (job.metadata_file_path && job.server_type == ServerType::Icecast) {
        MetadataWatch watch{*job.metadata_file_path, job.ip,       job.port, s.mount,
                            s.authorization,         job.stop_flag};
        std::thread(run_metadata_watcher, std::move(watch)).detach();
    }

    uint32_t attempt = 1;
    if (s.stop_requested()) return;
    for (;;) {
        if (attempt >= 2) {
            s.error(fill_text("Reconectando en 5s... (intento #{})", attempt));
            if (sleep_unless_stopped(*job.stop_flag, kReconnectWait, kStopSlice)) return;
            discard_queued_audio(job.audio_rx);
        }
        if (attempt_connection(s, attempt) == AttemptEnd::end) return;
        ++attempt;
        if (s.stop_requested()) return;
    }
}

}  // namespace

std::string normalize_mount(std::string_view mountpoint) {
    if (!mountpoint.empty() && mountpoint.front() == '/') return std::string(mountpoint);
    return fill_text("/{}", mountpoint);
}

std::string source_credentials(ServerType type, std::string_view username,
                               std::string_view password) {
    if (type == ServerType::Shoutcast) return fill_text("admin:{}", password);
    return fill_text("{}:{}", username, password);
}

std::string rejection_text(std::string_view answer) {
    if (answer.find("401") != std::string_view::npos) {
        return "Credenciales incorrectas (401 Unauthorized)";
    }
    if (answer.find("403") != std::string_view::npos) return "Acceso denegado (403 Forbidden)";
    if (answer.find("404") != std::string_view::npos) return "Mountpoint no encontrado (404)";
    return "Servidor rechazó la conexión";
}

void run_stream_worker(StreamJob job) {
    set_current_thread_name("stream-worker");
    try {
        run_worker_steps(job);
    } catch (...) {
        // Only resource exhaustion (a thread that cannot start) gets here;
        // the transmission ends like any other.
    }
    job.status_tx.send(ConnectionStatus{Disconnected{}});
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
