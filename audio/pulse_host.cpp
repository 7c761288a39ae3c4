// PulseAudio audio layer.
//
// Mapping. One host ("PulseAudio") per server connection. Capture devices are
// the server's sources that are not monitors; output devices are its sinks,
// and capturing from a sink records its monitor source (loopback). A device's
// name is its description, verbatim: the internal name (alsa_input.pci-...)
// is never shown. The default capture device is the server's default source
// when that is a capture device; a monitor as default means there is none.
// The default format is the device's sample spec; the sample type is s16 when
// the device is s16le and 32-bit float otherwise, and the server converts.
//
// Design. A pa_threaded_mainloop runs the connection on its own thread, which
// is also the capture thread: PulseAudio calls the stream's read callback
// there, with the mainloop lock held. Calls from the control thread take that
// lock, start an operation and wait on the lock's condition until the
// operation finishes or the context fails; every callback signals it.
//
// Quirks handled here:
// - A record stream's default buffer is about 2 s. We ask for ~10 ms
//   fragments with PA_STREAM_ADJUST_LATENCY, so the source runs at that
//   latency and each read callback carries about 10 ms.
// - Read callbacks can come before the caller started the stream. Streams are
//   connected corked and uncorked by start(); data before that is dropped.
// - pa_stream_peek can return a hole (no data, a length): it is dropped, not
//   delivered. It returns no data and length 0 when the buffer is empty.
// - By default the server moves a stream whose source goes away to another
//   source. We connect with PA_STREAM_DONT_MOVE so an unplugged device fails
//   the stream instead (PA_STREAM_FAILED), which reaches the error callback
//   once, as does a lost server connection. Suspending the source (idle,
//   another program) pauses the data and is not an error.
// - Stopping: clearing the callbacks and disconnecting under the mainloop
//   lock guarantees no callback runs afterwards, since callbacks only run
//   with that lock held.
// - The connection (mainloop and context) is shared by the host and its
//   streams, so a stream may outlive the host that built it. When the server
//   goes away the host opens a new connection at its next call, so a
//   restarted server is picked up by the next device change.
// - Waits on the server are bounded by libpulse's own reply timeout (30 s),
//   and a missing server fails the connection at once.
#include "audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

const std::string_view kAudioLayerName = "PulseAudio";

namespace {

constexpr const char* kClientName = "Kestrova Encoder";
constexpr const char* kStreamName = "Captura";
constexpr pa_usec_t kFragmentUsec = 10000;

std::string error_text(int code) {
    const char* text = pa_strerror(code);
    return text ? text : "Unknown error";
}

class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Returns a ready connection or null with the reason in `error`.
    static std::shared_ptr<Connection> open(std::string& error) {
        auto conn = std::make_shared<Connection>();
        conn->loop_ = pa_threaded_mainloop_new();
        if (!conn->loop_) {
            error = error_text(PA_ERR_INTERNAL);
            return nullptr;
        }
        // libpulse runs the capture callback on this loop's own thread.
        pa_threaded_mainloop_set_name(conn->loop_, "capture");
        conn->context_ = pa_context_new(pa_threaded_mainloop_get_api(conn->loop_), kClientName);
        if (!conn->context_) {
            error = error_text(PA_ERR_INTERNAL);
            return nullptr;
        }
        pa_context_set_state_callback(conn->context_, &Connection::on_state, conn->loop_);
        if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            error = error_text(pa_context_errno(conn->context_));
            return nullptr;
        }
        if (pa_threaded_mainloop_start(conn->loop_) < 0) {
            error = error_text(PA_ERR_INTERNAL);
            return nullptr;
        }
        Lock lock(*conn);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(conn->context_);
            if (state == PA_CONTEXT_READY) return conn;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error = error_text(pa_context_errno(conn->context_));
                return nullptr;
            }
            conn->wait();
        }
    }

    class Lock {
      public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // The following require the lock.
    bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    std::string last_error() const { return error_text(pa_context_errno(context_)); }
    void wait() { pa_threaded_mainloop_wait(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    // Waits for the operation to finish (or be cancelled by a failing context).
    bool finish(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ready()) wait();
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    pa_context* context() const { return context_; }

  private:
    static void on_state(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// One source or sink as enumerated.
struct DeviceInfo {
    bool is_sink = false;
    bool is_monitor = false;
    std::string pa_name;         // internal name, used to connect
    std::string monitor_source;  // sinks: the source that records what it plays
    std::optional<std::string> description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct Enumeration {
    Connection* conn = nullptr;
    std::vector<DeviceInfo> devices;
    bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* e = static_cast<Enumeration*>(user);
    if (eol < 0) e->failed = true;
    if (eol == 0 && info) {
        DeviceInfo d;
        d.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        d.pa_name = info->name ? info->name : "";
        if (info->description) d.description = info->description;
        d.spec = info->sample_spec;
        d.map = info->channel_map;
        e->devices.push_back(std::move(d));
    }
    e->conn->signal();
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* e = static_cast<Enumeration*>(user);
    if (eol < 0) e->failed = true;
    if (eol == 0 && info) {
        DeviceInfo d;
        d.is_sink = true;
        d.pa_name = info->name ? info->name : "";
        d.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
        if (info->description) d.description = info->description;
        d.spec = info->sample_spec;
        d.map = info->channel_map;
        e->devices.push_back(std::move(d));
    }
    e->conn->signal();
}

struct ServerInfoQuery {
    Connection* conn = nullptr;
    std::optional<std::string> default_source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* q = static_cast<ServerInfoQuery*>(user);
    if (info && info->default_source_name) q->default_source = info->default_source_name;
    q->conn->signal();
}

StreamFormat format_of(const DeviceInfo& d) {
    StreamFormat f;
    f.channels = d.spec.channels;
    f.sample_rate = d.spec.rate;
    f.sample_type = d.spec.format == PA_SAMPLE_S16LE ? SampleType::i16 : SampleType::f32;
    return f;
}

class PulseStream final : public CaptureStream {
  public:
    PulseStream(std::shared_ptr<Connection> conn, SampleType type, DataCallback on_data,
                ErrorCallback on_error)
        : conn_(std::move(conn)),
          type_(type),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PulseStream() override {
        if (!stream_) return;
        Connection::Lock lock(*conn_);
        detach();
    }

    // Creates and connects the record stream (corked). Lock held by the caller.
    AudioStatus connect(const std::string& source, const pa_sample_spec& spec,
                        const pa_channel_map* map) {
        stream_ = pa_stream_new(conn_->context(), kStreamName, &spec, map);
        if (!stream_) return AudioStatus::failure(conn_->last_error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            std::string error = conn_->last_error();
            detach();
            return AudioStatus::failure(std::move(error));
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state) || !conn_->ready()) {
                std::string error = conn_->last_error();
                detach();
                return AudioStatus::failure(std::move(error));
            }
            conn_->wait();
        }
        connected_ = true;
        return std::monostate{};
    }

    AudioStatus start() override {
        Connection::Lock lock(*conn_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return AudioStatus::failure(conn_->ready() ? error_text(PA_ERR_BADSTATE)
                                                       : conn_->last_error());
        }
        started_ = true;
        Ack ack{conn_.get()};
        if (!conn_->finish(pa_stream_cork(stream_, 0, &PulseStream::on_ack, &ack)) || !ack.ok) {
            started_ = false;
            return AudioStatus::failure(conn_->last_error());
        }
        return std::monostate{};
    }

    std::optional<PulseStreamTiming> timing() {
        Connection::Lock lock(*conn_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
        PulseStreamTiming t;
        if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_)) {
            t.fragment_bytes = attr->fragsize;
        }
        Ack ack{conn_.get()};
        if (!conn_->finish(pa_stream_update_timing_info(stream_, &PulseStream::on_ack, &ack))) {
            return std::nullopt;
        }
        if (const pa_timing_info* info = pa_stream_get_timing_info(stream_)) {
            t.source_latency_us = info->source_usec;
        }
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) == 0 && !negative) {
            t.latency_us = latency;
        }
        return t;
    }

  private:
    struct Ack {
        Connection* conn;
        bool ok = false;
    };

    static void on_ack(pa_stream*, int success, void* user) {
        auto* ack = static_cast<Ack*>(user);
        ack->ok = success != 0;
        ack->conn->signal();
    }

    // Lock held. After this no callback of the stream runs.
    void detach() {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->connected_ &&
            !self->error_reported_) {
            self->error_reported_ = true;
            StreamError error{error_text(pa_context_errno(self->conn_->context()))};
            try {
                self->on_error_(error);
            } catch (...) {
                // The layer's thread must not see an exception.
            }
        }
        self->conn_->signal();
    }

    static void on_read(pa_stream* s, size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            if (data && self->started_ && !self->error_reported_) self->deliver(data, bytes);
            pa_stream_drop(s);
        }
    }

    // PulseAudio's memory blocks are aligned for any sample type.
    void deliver(const void* data, size_t bytes) {
        try {
            if (type_ == SampleType::i16) {
                on_data_(InputBlock(std::span<const int16_t>(static_cast<const int16_t*>(data),
                                                             bytes / sizeof(int16_t))));
            } else {
                on_data_(InputBlock(std::span<const float>(static_cast<const float*>(data),
                                                           bytes / sizeof(float))));
            }
        } catch (...) {
            // A block that could not be processed (out of memory) is lost.
        }
    }

    std::shared_ptr<Connection> conn_;
    SampleType type_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    // Touched only with the mainloop lock held.
    bool connected_ = false;
    bool started_ = false;
    bool error_reported_ = false;
};

class PulseDevice final : public AudioDevice {
  public:
    PulseDevice(std::shared_ptr<Connection> conn, DeviceInfo info)
        : conn_(std::move(conn)), info_(std::move(info)) {}

    bool supports_input() const override { return !info_.is_sink && !info_.is_monitor; }
    bool supports_output() const override { return info_.is_sink; }

    AudioResult<std::string> name() const override {
        if (!info_.description)
            return AudioResult<std::string>::failure(error_text(PA_ERR_NOENTITY));
        return *info_.description;
    }

    // A sink's monitor records in the sink's own sample spec, so both directions
    // report it for a sink; a source has no render format.
    AudioResult<StreamFormat> default_input_format() const override { return format_of(info_); }
    AudioResult<StreamFormat> default_output_format() const override {
        if (!info_.is_sink)
            return AudioResult<StreamFormat>::failure(error_text(PA_ERR_NOTSUPPORTED));
        return format_of(info_);
    }

    AudioResult<std::unique_ptr<CaptureStream>> build_input_stream(
        const StreamFormat& format, DataCallback on_data, ErrorCallback on_error) override {
        using Result = AudioResult<std::unique_ptr<CaptureStream>>;
        if (format.sample_type == SampleType::other)
            return Result::failure(error_text(PA_ERR_NOTSUPPORTED));
        pa_sample_spec spec;
        spec.format = format.sample_type == SampleType::i16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
        spec.rate = format.sample_rate;
        spec.channels = static_cast<uint8_t>(format.channels);
        if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return Result::failure(error_text(PA_ERR_INVALID));
        }
        // The device's own channel map avoids remixing when the counts match.
        const pa_channel_map* map =
            (info_.map.channels == spec.channels && pa_channel_map_valid(&info_.map)) ? &info_.map
                                                                                      : nullptr;
        const std::string& source = info_.is_sink ? info_.monitor_source : info_.pa_name;

        auto stream = std::make_unique<PulseStream>(conn_, format.sample_type, std::move(on_data),
                                                    std::move(on_error));
        Connection::Lock lock(*conn_);
        if (!conn_->ready()) return Result::failure(conn_->last_error());
        AudioStatus connected = stream->connect(source, spec, map);
        if (!connected) return Result::failure(connected.error());
        return Result(std::unique_ptr<CaptureStream>(std::move(stream)));
    }

  private:
    std::shared_ptr<Connection> conn_;
    DeviceInfo info_;
};

class PulseHost final : public AudioHost {
  public:
    std::string name() const override { return std::string(kAudioLayerName); }

    AudioResult<AudioDeviceList> devices() override {
        std::string error;
        auto conn = connection(error);
        if (!conn) return AudioResult<AudioDeviceList>::failure(error);
        Enumeration e{conn.get(), {}, false};
        {
            Connection::Lock lock(*conn);
            const bool sources =
                conn->finish(pa_context_get_source_info_list(conn->context(), &on_source, &e));
            const bool sinks = sources && conn->finish(pa_context_get_sink_info_list(
                                              conn->context(), &on_sink, &e));
            if (!sources || !sinks || e.failed) {
                return AudioResult<AudioDeviceList>::failure(conn->last_error());
            }
        }
        AudioDeviceList list;
        for (auto& info : e.devices)
            list.push_back(std::make_shared<PulseDevice>(conn, std::move(info)));
        return list;
    }

    std::shared_ptr<AudioDevice> default_input_device() override {
        std::string error;
        auto conn = connection(error);
        if (!conn) return nullptr;
        ServerInfoQuery server{conn.get(), std::nullopt};
        Enumeration e{conn.get(), {}, false};
        {
            Connection::Lock lock(*conn);
            if (!conn->finish(
                    pa_context_get_server_info(conn->context(), &on_server_info, &server)) ||
                !server.default_source) {
                return nullptr;
            }
            if (!conn->finish(pa_context_get_source_info_by_name(
                    conn->context(), server.default_source->c_str(), &on_source, &e)) ||
                e.failed || e.devices.empty() || e.devices.front().is_monitor) {
                return nullptr;
            }
        }
        return std::make_shared<PulseDevice>(conn, std::move(e.devices.front()));
    }

  private:
    // The current connection, or a new one when there is none or it failed.
    std::shared_ptr<Connection> connection(std::string& error) {
        if (conn_) {
            Connection::Lock lock(*conn_);
            if (conn_->ready()) return conn_;
        }
        conn_ = Connection::open(error);
        return conn_;
    }

    std::shared_ptr<Connection> conn_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_host() {
    return std::make_unique<PulseHost>();
}

std::unique_ptr<AudioHost> make_default_audio_host() {
    return make_pulse_host();
}

std::optional<PulseStreamTiming> pulse_stream_timing(CaptureStream& stream) {
    auto* pulse = dynamic_cast<PulseStream*>(&stream);
    if (!pulse) return std::nullopt;
    return pulse->timing();
}

}  // namespace kestrova
