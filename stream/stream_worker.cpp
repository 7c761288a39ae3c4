#include "stream/stream_worker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/receive_wait.h"
#include "base/text_fill.h"
#include "base/thread_body.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "stream/encoder_run.h"
#include "stream/fanout_output.h"
#include "stream/metadata.h"
#include "stream/recording.h"
#include "stream/station_headers.h"

namespace kestrova {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kReconnectWait = std::chrono::seconds(5);
constexpr auto kStopSlice = std::chrono::milliseconds(100);
constexpr int kSendBufferBytes = 32 * 1024;  // the kernel doubles it

enum class AttemptEnd { retry, end };

// Where a server connects and how it logs in.
struct ServerTarget {
    std::string ip;
    std::string port;     // the one the login connects to
    std::string address;  // for the log
    SourceLogin login;
    TlsSettings tls;
};

struct Session {
    StreamJob& job;
    ServerTarget server;                   // the main one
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

// Runs one encoder into `output` until it ends, the output fails or a stop.
EncoderRunResult run_one_encoder(Session& s, EncodedOutput& output) {
    const EncoderParams& params = s.job.encoder_params;
    EncoderRun run{s.job.ffmpeg_program.empty() ? find_ffmpeg() : s.job.ffmpeg_program, params,
                   s.job.audio_rx, s.job.stop_flag, s.titles ? &*s.titles : nullptr};
    log_line(encoder_log_line(params));
    return run_encoder(run, output);
}

// Whether the transmission ends after an encoder's run: on a stop, or when
// the encoder is missing or keeps failing as it starts (the operator is
// told), since starting it again would only repeat the failure.
bool transmission_ends_after(Session& s, const EncoderRunResult& result) {
    if (result.end == EncoderRunEnd::NotStarted) {
        s.error(fill_text("No se encontró {}", codec_display_name(s.job.encoder_params.codec)));
        return true;
    }
    if (s.stop_requested()) return true;
    if (!s.encoder_exits.cannot_run(result)) return false;
    log_line(fill_text("[Stream] El codificador terminó al arrancar {} veces seguidas\n",
                       EncoderExits::kGiveUpAfter));
    s.error(result.last_diagnostic.empty()
                ? std::string("El codificador falla al arrancar")
                : fill_text("El codificador falla al arrancar: {}", result.last_diagnostic));
    return true;
}

AttemptEnd stream_through_encoder(Session& s, Socket& socket) {
    ConnectionOutput connection(socket, s.job.stop_flag);
    EncoderRunResult result = run_one_encoder(s, connection);
    socket.close();
    if (transmission_ends_after(s, result)) return AttemptEnd::end;
    if (result.end == EncoderRunEnd::EncoderEnded) encoder_died(s);
    return AttemptEnd::retry;
}

// What the operator sees while a server waits for its next attempt.
std::string reconnect_text(std::chrono::milliseconds wait, uint32_t attempt) {
    return fill_text("Reconectando en {}s... (intento #{})",
                     std::chrono::duration_cast<std::chrono::seconds>(wait).count(), attempt);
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

// An accepted source connection, and how the server answered.
struct OpenSource {
    Socket socket;
    std::string accepted_as;  // for the log
};

// Resolves, connects and logs in; every failure goes to `error` with the text
// the operator sees.
std::optional<OpenSource> open_source(const ServerTarget& server,
                                      const std::function<void(std::string)>& error) {
    const auto& [ip, port, address, login, tls] = server;
    auto resolved = resolve_tcp(ip, port);
    if (auto* failure = std::get_if<NetError>(&resolved)) {
        log_line(fill_text("[Stream] Error DNS: {}\n", failure->text));
        error(fill_text("DNS Error: {}", failure->text));
        return std::nullopt;
    }
    auto& addresses = std::get<std::vector<SocketAddress>>(resolved);
    if (addresses.empty()) {
        error("Dirección inválida");
        return std::nullopt;
    }

    auto connected = connect_first(addresses, kConnectLimit);
    if (auto* failure = std::get_if<NetError>(&connected)) {
        log_line(fill_text("[Stream] Error de conexión: {}\n", failure->text));
        error(fill_text("No se pudo conectar: {}", failure->text));
        return std::nullopt;
    }
    Socket socket = std::move(std::get<Socket>(connected));
    socket.limit_send_buffer(kSendBufferBytes);
    if (std::string refusal = secure_connection(socket, ip, tls); !refusal.empty()) {
        log_line(fill_text("[Stream] Error TLS: {}\n", refusal));
        error(std::move(refusal));
        return std::nullopt;
    }

    LoginResult result = log_in(socket, login);
    if (result.hung_up && !tls.on && port_speaks_tls(ip, port)) {
        result.error = "El servidor espera TLS en ese puerto";
        result.log = "[Stream] El servidor respondió con TLS\n";
    }
    if (!result.accepted) {
        if (!result.error.empty()) error(result.error);
        log_line(result.log);
        return std::nullopt;
    }
    return OpenSource{std::move(socket), std::move(result.accepted_as)};
}

AttemptEnd attempt_connection(Session& s, uint32_t attempt) {
    s.status(Connecting{});
    log_line(fill_text("[Stream] Conectando a {} (intento #{})\n", s.server.address, attempt));
    std::optional<OpenSource> source =
        open_source(s.server, [&](std::string text) { s.error(std::move(text)); });
    if (!source) return AttemptEnd::retry;
    s.status(Connected{MonotonicClock::now()});
    log_line(fill_text("[Stream] Conectado exitosamente ({})\n", source->accepted_as));
    return stream_through_encoder(s, source->socket);
}

void discard_queued_audio(Receiver<AudioBlock>& rx) {
    AudioBlock block;
    while (rx.try_receive(block) == ReceiveStatus::ok) {
    }
}

// Sets the flag when it goes, however the worker's steps end.
struct SetOnExit {
    StopFlag flag;
    ~SetOnExit() { flag->store(true, std::memory_order_release); }
};

// ---- One encoder feeding several servers and a recording ----

constexpr auto kReportTick = std::chrono::seconds(1);

bool multi_output(const StreamJob& job) {
    if (!job.station) return false;
    for (const ExtraServer& server : job.station->extra_servers) {
        if (server.enabled) return true;
    }
    return job.station->recording.enabled && !job.station->recording.folder.empty();
}

// The reports of the outputs besides the main server, kept together and sent
// whole whenever one changes (and on each tick while bytes move).
class OutputBoard {
  public:
    explicit OutputBoard(std::optional<Sender<OutputReports>> tx) : tx_(std::move(tx)) {}

    std::size_t add(OutputReport report) {
        std::lock_guard lock(mutex_);
        last_sent_.emplace_back();
        reports_.push_back(std::move(report));
        return reports_.size() - 1;
    }
    void change(std::size_t index, const std::function<void(OutputReport&)>& edit) {
        std::lock_guard lock(mutex_);
        edit(reports_.at(index));
        if (reports_[index].state != last_sent_.at(index).state ||
            reports_[index].reason != last_sent_[index].reason ||
            reports_[index].attempt != last_sent_[index].attempt) {
            publish();
        }
    }
    void add_bytes(std::size_t index, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        reports_.at(index).bytes_sent += bytes;
    }
    void tick() {
        std::lock_guard lock(mutex_);
        if (reports_ != last_sent_) publish();
    }
    void start() {
        std::lock_guard lock(mutex_);
        publish();
    }

  private:
    void publish() {
        last_sent_ = reports_;
        if (tx_) (void)tx_->send_replacing_oldest(OutputReports(reports_));
    }

    std::optional<Sender<OutputReports>> tx_;
    std::mutex mutex_;
    OutputReports reports_;
    OutputReports last_sent_;
};

// A source connection owned by its output: the socket closes with it.
class SourceConnection final : public EncodedOutput {
  public:
    SourceConnection(Socket socket, StopFlag stop_flag)
        : socket_(std::move(socket)), output_(socket_, std::move(stop_flag)) {}
    ~SourceConnection() override { socket_.close(); }
    SourceConnection(const SourceConnection&) = delete;
    SourceConnection& operator=(const SourceConnection&) = delete;

    void stream_begins(std::string_view title) override { output_.stream_begins(title); }
    bool send(std::span<const char> data) override { return output_.send(data); }
    bool still_open() override { return output_.still_open(); }
    std::size_t preferred_piece() override { return output_.preferred_piece(); }

  private:
    Socket socket_;
    ConnectionOutput output_;
};

inline constexpr std::size_t kNoReport = static_cast<std::size_t>(-1);

// A server output of the fan-out. The main server's statuses go to the job's
// status channel as in a transmission to one server; every other server's to
// its report. Each counts its own attempts over the whole transmission.
class ReportedServerSink final : public ServerSink {
  public:
    ReportedServerSink(ServerTarget target, StopFlag stop_flag, OutputBoard& board,
                       std::size_t report, std::optional<Sender<ConnectionStatus>> status_tx)
        : ServerSink([this](int) { return connect(); }),
          target_(std::move(target)),
          stop_flag_(std::move(stop_flag)),
          board_(board),
          report_(report),
          status_tx_(std::move(status_tx)) {}

    bool begin() override {
        if (ServerSink::begin()) return true;
        retry_pending();
        return false;
    }
    bool write(std::span<const char> bytes) override {
        if (!ServerSink::write(bytes)) {
            retry_pending();
            return false;
        }
        if (report_ != kNoReport) board_.add_bytes(report_, bytes.size());
        return true;
    }

  private:
    std::unique_ptr<EncodedOutput> connect() {
        ++attempt_;
        if (status_tx_) status_tx_->send(ConnectionStatus{Connecting{}});
        if (report_ != kNoReport) {
            board_.change(report_, [&](OutputReport& r) {
                r.state = OutputReport::State::connecting;
                r.reason.clear();
                r.attempt = attempt_;
            });
        }
        log_line(fill_text("[Stream] Conectando a {} (intento #{})\n", target_.address, attempt_));
        std::optional<OpenSource> source =
            open_source(target_, [&](std::string text) { failed(std::move(text)); });
        if (!source) return nullptr;
        const auto since = MonotonicClock::now();
        if (status_tx_) status_tx_->send(ConnectionStatus{Connected{since}});
        if (report_ != kNoReport) {
            board_.change(report_, [&](OutputReport& r) {
                r.state = OutputReport::State::on_air;
                r.reason.clear();
                r.since = since;
            });
        }
        log_line(fill_text("[Stream] Conectado exitosamente ({})\n", source->accepted_as));
        return std::make_unique<SourceConnection>(std::move(source->socket), stop_flag_);
    }

    // `attempt`: the attempt the report shows (0: the current one).
    void failed(std::string text, std::uint32_t attempt = 0) {
        if (status_tx_) status_tx_->send(ConnectionStatus{Error{text}});
        if (report_ != kNoReport) {
            board_.change(report_, [&](OutputReport& r) {
                r.state = OutputReport::State::failed;
                r.reason = std::move(text);
                if (attempt != 0) r.attempt = attempt;
            });
        }
    }

    // The fan-out waits before the next attempt; the operator sees it.
    void retry_pending() {
        if (stop_flag_->load(std::memory_order_acquire)) return;
        failed(reconnect_text(retry_wait(), attempt_ + 1), attempt_ + 1);
    }

    ServerTarget target_;
    StopFlag stop_flag_;
    OutputBoard& board_;
    std::size_t report_;
    std::optional<Sender<ConnectionStatus>> status_tx_;
    std::uint32_t attempt_ = 0;
};

// The recording output, reporting what it writes.
class ReportedRecordingSink final : public RecordingSink {
  public:
    ReportedRecordingSink(std::filesystem::path folder, AudioCodec codec, OutputBoard& board,
                          std::size_t report)
        : RecordingSink(std::move(folder), codec), board_(board), report_(report) {}

    bool begin() override {
        const bool began = RecordingSink::begin();
        show();
        return began;
    }
    bool write(std::span<const char> bytes) override {
        if (!RecordingSink::write(bytes)) {
            show();
            return false;
        }
        board_.add_bytes(report_, bytes.size());
        return true;
    }
    void end() override {
        RecordingSink::end();
        show();
    }

  private:
    void show() {
        const RecordingStatus now = status();
        board_.change(report_, [&](OutputReport& r) {
            const auto state = now.state == RecordingState::Recording ? OutputReport::State::on_air
                               : now.state == RecordingState::Idle ? OutputReport::State::connecting
                                                                   : OutputReport::State::failed;
            if (state == OutputReport::State::on_air && r.state != state) {
                r.since = MonotonicClock::now();
            }
            r.state = state;
            r.reason = recording_status_text(now);
        });
    }

    OutputBoard& board_;
    std::size_t report_;
};

SourceLogin login_for(const StreamJob& job, SourceProtocol protocol, const std::string& host,
                      const std::string& port, const std::string& mount,
                      const std::string& credentials, const std::string& password) {
    const bool shoutcast_v1 = protocol == SourceProtocol::shoutcast_v1;
    std::string headers;
    if (job.station) {
        headers = shoutcast_v1 ? shoutcast_station_headers(*job.station, job.encoder_params)
                               : station_headers(*job.station, job.encoder_params);
    }
    return SourceLogin{
        .protocol = protocol,
        .host = host,
        .port = port,
        .mount = normalize_mount(mount),
        .authorization = base64_encode(credentials),
        .password = shoutcast_v1 ? password : std::string(),
        .content_type = codec_content_type(job.encoder_params.codec),
        .station_headers = std::move(headers),
    };
}

SourceLogin source_login_of(const StreamJob& job) {
    return login_for(job, job.protocol, job.ip, job.port, job.mountpoint,
                     source_credentials(job.server_type, job.username, job.password), job.password);
}

SourceLogin extra_login(const StreamJob& job, const ExtraServer& server) {
    return login_for(
        job, server.link.protocol, server.host, std::to_string(server.port), server.mount,
        source_credentials(ServerType::Icecast, server.username, server.password), server.password);
}

TlsSettings extra_tls(const ExtraServer& server) {
    return TlsSettings{server.link.tls, server.link.tls_certificate_file};
}

// Why an extra server cannot be fed at all; empty when it can.
std::string extra_refusal(const ExtraServer& server, const SourceLogin& login) {
    if (!source_port(server.link.protocol, login.port)) return "Puerto inválido para Shoutcast v1";
    return sends_mount(server.link.protocol) ? mount_refusal(login.mount) : std::string();
}

// Runs the encoder from start to stop through one fan-out, restarting it when
// it dies, until the stop flag is set or the encoder cannot run.
void stream_to_outputs(Session& s, std::vector<std::shared_ptr<FanoutSink>> sinks,
                       OutputBoard& board) {
    FanoutOutput fanout(s.job.encoder_params.codec, s.job.stop_flag, std::move(sinks));
    auto ticker_done = make_stop_flag();
    std::thread ticker([&board, ticker_done] {
        while (!sleep_unless_stopped(*ticker_done, kReportTick, kStopSlice)) board.tick();
    });
    for (;;) {
        // A new encoder starts with fresh audio.
        discard_queued_audio(s.job.audio_rx);
        if (transmission_ends_after(s, run_one_encoder(s, fanout))) break;
        // The outputs stay open: only the encoder starts again.
        log_line("[Stream] El codificador se detuvo inesperadamente\n");
    }
    fanout.stop();
    ticker_done->store(true, std::memory_order_release);
    ticker.join();
    board.tick();
}

OutputReport named_report(std::string name, bool is_server) {
    OutputReport report;
    report.name = std::move(name);
    report.is_server = is_server;
    return report;
}

void run_outputs(Session& s) {
    StreamJob& job = s.job;
    const StationConfig& station = *job.station;
    OutputBoard board(job.output_reports);
    std::vector<std::shared_ptr<FanoutSink>> sinks;
    sinks.push_back(std::make_shared<ReportedServerSink>(s.server, job.stop_flag, board, kNoReport,
                                                         job.status_tx));
    for (std::size_t i = 0; i < station.extra_servers.size(); ++i) {
        const ExtraServer& server = station.extra_servers[i];
        if (!server.enabled) continue;
        SourceLogin login = extra_login(job, server);
        const std::size_t report = board.add(named_report(fill_text("Servidor {}", i + 2), true));
        const std::string refusal = extra_refusal(server, login);
        if (!refusal.empty()) {
            board.change(report, [&](OutputReport& r) {
                r.state = OutputReport::State::failed;
                r.reason = refusal;
            });
            continue;
        }
        const std::string port = *source_port(server.link.protocol, login.port);
        ServerTarget target{server.host, port, fill_text("{}:{}", server.host, port),
                            std::move(login), extra_tls(server)};
        sinks.push_back(std::make_shared<ReportedServerSink>(std::move(target), job.stop_flag,
                                                             board, report, std::nullopt));
    }
    if (station.recording.enabled && !station.recording.folder.empty()) {
        const std::size_t report = board.add(named_report("Grabación", false));
        sinks.push_back(std::make_shared<ReportedRecordingSink>(
            path_from_utf8(station.recording.folder), job.encoder_params.codec, board, report));
    }
    board.start();
    stream_to_outputs(s, std::move(sinks), board);
}

// A title watcher for each extra server that can be fed, taking its titles
// from the main watcher (the one that reads the title file); the main
// watcher's copies go into `copies`.
std::vector<MetadataWatch> extra_title_watches(const StreamJob& job, const StopFlag& worker_ended,
                                               std::vector<Sender<std::string>>& copies) {
    std::vector<MetadataWatch> watches;
    for (const ExtraServer& server : job.station->extra_servers) {
        if (!server.enabled) continue;
        SourceLogin login = extra_login(job, server);
        if (!extra_refusal(server, login).empty()) continue;
        auto titles = make_channel<std::string>(10);
        copies.push_back(std::move(titles.first));
        MetadataWatch watch{"",          server.host,         login.port,
                            login.mount, login.authorization, job.stop_flag};
        if (server.link.protocol == SourceProtocol::shoutcast_v1) {
            watch.shoutcast_password = server.password;
        }
        watch.worker_ended = worker_ended;
        watch.tls = extra_tls(server);
        watch.titles = std::move(titles.second);
        watches.push_back(std::move(watch));
    }
    return watches;
}

void run_worker_steps(StreamJob& job) {
    // The threads this worker starts besides the encoder's end with it, also
    // when the transmission ends by itself (nobody sets the stop flag then).
    SetOnExit worker_ended{make_stop_flag()};
    const bool shoutcast_v1 = job.protocol == SourceProtocol::shoutcast_v1;
    const std::optional<std::string> port = source_port(job.protocol, job.port);
    Session s{job,
              {job.ip, port.value_or(std::string()),
               fill_text("{}:{}", job.ip, port.value_or(job.port)), source_login_of(job), job.tls}};

    std::string refusal = !port ? std::string("Puerto inválido para Shoutcast v1")
                          : sends_mount(job.protocol) ? mount_refusal(s.server.login.mount)
                                                      : std::string();
    if (!refusal.empty()) {
        s.error(refusal);
        log_line(fill_text("[Stream] Error: {}\n", refusal));
        return;
    }

    const bool several = multi_output(job);
    if (job.metadata_file_path || job.titles) {
        const bool main_titles = job.server_type == ServerType::Icecast || shoutcast_v1;
        const bool in_stream = job.station && job.station->titles_in_ogg_stream &&
                               job.encoder_params.codec == AudioCodec::Opus;
        // Titles in the stream reach every output; otherwise each server
        // takes them on its own.
        std::vector<Sender<std::string>> copies;
        std::vector<MetadataWatch> extra_watches;
        if (several && !in_stream) {
            extra_watches = extra_title_watches(job, worker_ended.flag, copies);
        }
        if (main_titles || (several && (in_stream || !extra_watches.empty()))) {
            MetadataWatch watch{job.metadata_file_path.value_or(std::string()),
                                job.ip,
                                job.port,
                                s.server.login.mount,
                                s.server.login.authorization,
                                job.stop_flag};
            if (shoutcast_v1) watch.shoutcast_password = job.password;
            watch.worker_ended = worker_ended.flag;
            watch.tls = job.tls;
            watch.titles = job.titles;
            watch.sent_titles = job.sent_titles;
            watch.updates_own_server = main_titles;
            watch.title_copies = std::move(copies);
            if (in_stream) {
                auto stream_titles = make_channel<std::string>(10);
                // The first stream opens with the file's title, whichever of
                // the watcher and the first encoder starts first.
                if (job.metadata_file_path) {
                    std::string first = title_in_file(*job.metadata_file_path);
                    if (!first.empty()) (void)stream_titles.first.try_send(std::move(first));
                }
                watch.stream_titles = std::move(stream_titles.first);
                s.titles = StreamTitles{std::move(stream_titles.second), {}};
            }
            std::thread(run_metadata_watcher, std::move(watch)).detach();
            for (MetadataWatch& extra : extra_watches) {
                std::thread(run_metadata_watcher, std::move(extra)).detach();
            }
        }
    }

    if (s.stop_requested()) return;
    if (several) {
        run_outputs(s);
        return;
    }
    uint32_t attempt = 1;
    for (;;) {
        if (attempt >= 2) {
            s.error(reconnect_text(kReconnectWait, attempt));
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
