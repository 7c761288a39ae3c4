#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace kestrova {

namespace {

constexpr std::string_view kLoopbackMark = "[Loopback]";
constexpr std::string_view kLoopbackSuffix = " [Loopback]";
constexpr std::string_view kUnknownName = "Desconocido";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string remove_all(std::string_view text, std::string_view part) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(part, pos)) != std::string_view::npos;
         pos = hit + part.size()) {
        out.append(text.substr(pos, hit - pos));
    }
    out.append(text.substr(pos));
    return out;
}

std::shared_ptr<AudioDevice> find_device(AudioHost& host, const LabelTarget& target) {
    auto devices = host.devices();
    if (!devices) return nullptr;
    for (auto& device : devices.value()) {
        if (!device) continue;
        if (target.loopback ? !device->supports_output() : !device->supports_input()) continue;
        auto name = device->name();
        const std::string& found = name ? name.value() : std::string();
        if (found == target.search_name) return device;
    }
    return nullptr;
}

CaptureSetup failed(std::string status) {
    CaptureSetup setup;
    setup.status = std::move(status);
    return setup;
}

float to_db(float sum, size_t frames) {
    const float db = 20.0f * std::log10(std::sqrt(sum / static_cast<float>(frames)));
    return (std::isfinite(db) && db >= -60.0f) ? db : -60.0f;
}

float as_float(float x) {
    return x;
}
float as_float(int16_t x) {
    return static_cast<float>(x) / 32767.0f;
}

// Sums of squares of (x * g) over the metered channels: every sample of a
// mono block, the first two of each whole frame otherwise. Single precision
// throughout, so the readings do not depend on the build.
struct Energy {
    float left = 0.0f;
    float right = 0.0f;
    size_t frames = 0;  // 0: the block holds less than one frame
};

Energy energy(std::span<const float> x, unsigned channels, float g) {
    Energy e;
    if (channels == 0 || x.size() < channels) return e;
    e.frames = x.size() / channels;
    if (channels == 1) {
        for (float v : x) {
            const float s = v * g;
            e.left += s * s;
        }
        e.right = e.left;
        return e;
    }
    for (size_t i = 0; i < e.frames * channels; i += channels) {
        const float l = x[i] * g;
        const float r = x[i + 1] * g;
        e.left += l * l;
        e.right += r * r;
    }
    return e;
}

AudioLevels levels_from(const Energy& in, const Energy& out) {
    AudioLevels levels;
    if (in.frames == 0) return levels;  // every reading stays at -60
    levels.input_left_db = to_db(in.left, in.frames);
    levels.input_right_db = to_db(in.right, in.frames);
    levels.output_left_db = to_db(out.left, out.frames);
    levels.output_right_db = to_db(out.right, out.frames);
    levels.output_avg_db = (levels.output_left_db + levels.output_right_db) * 0.5f;
    return levels;
}

// -0.0 == 0 holds and NaN == 0 does not, as wanted.
bool all_zero(std::span<const float> x) {
    for (float v : x) {
        if (v != 0.0f) return false;
    }
    return true;
}

// The whole per-block path, top to bottom: hand-overs, conversion, limiter,
// metering, two try-sends. Nothing here waits, locks or logs; the only
// allocation is `block`.
template <class Sample>
void process_block(CaptureContext& ctx, std::span<const Sample> input) {
    // 1. Hand-overs: the settings of the last one, the running state kept.
    // `handed` and what it receives (the interface's limiter, which never
    // processes) have empty delay lines, so this allocates nothing.
    NativeLimiter handed;
    while (ctx.limiter_rx.try_receive(handed) == ReceiveStatus::ok) {
        ctx.limiter.adopt_settings(handed);
    }
    ctx.limiter.sample_rate = ctx.sample_rate;

    // 2. Conversion to 32-bit float. The raw side of the metering is read
    // here, before the limiter works in place: a converted sample is zero
    // exactly when the raw one is, and the input levels are the converted
    // samples times the input gain.
    AudioBlock block(input.size());
    for (size_t i = 0; i < input.size(); ++i) block[i] = as_float(input[i]);
    const float g = ctx.limiter.input_gain();
    const Energy in = energy(block, ctx.channels, g);
    const bool silent = all_zero(block);

    // 3. Input gain and limiter, in place.
    ctx.limiter.process(block, ctx.channels);

    // 4. Metering of the processed block.
    AudioLevels levels = levels_from(in, energy(block, ctx.channels, 1.0f));
    levels.silent = silent;

    // 5. Two try-sends; a full or disconnected channel drops the value.
    ctx.levels_tx.try_send(levels);
    ctx.audio_tx.try_send(block);
}

}  // namespace

CaptureContext::CaptureContext(Sender<AudioLevels> levels, Sender<AudioBlock> audio,
                               Receiver<NativeLimiter> limiter_in, unsigned channel_count,
                               float rate)
    : levels_tx(std::move(levels)),
      audio_tx(std::move(audio)),
      limiter_rx(std::move(limiter_in)),
      channels(channel_count),
      sample_rate(rate) {
    const float frames = (limiter.lookahead_ms / 1000.0f) * rate;
    const size_t n = frames > 0.0f ? static_cast<size_t>(frames) : 0;
    limiter.delay_line.reserve(std::max<size_t>(n, 1) * std::max(channel_count, 1u));
    limiter.true_peak_state.reserve(std::max<size_t>(n, 1), channel_count);
}

LabelTarget resolve_label(std::string_view label) {
    LabelTarget target;
    if (label.ends_with(kLoopbackMark)) {
        target.loopback = true;
        target.search_name = remove_all(label, kLoopbackSuffix);
        return target;
    }
    const size_t open = label.rfind('[');
    const size_t close = label.rfind(']');
    // A "]" before the last "[" does not close it: the label then names no host.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        target.host_name = std::string(label.substr(open + 1, close - open - 1));
        target.search_name = trim(label.substr(0, open));
    } else {
        target.search_name = std::string(label);
    }
    return target;
}

void on_audio_block(CaptureContext& ctx, std::span<const float> input) {
    process_block<float>(ctx, input);
}

void on_audio_block(CaptureContext& ctx, std::span<const int16_t> input) {
    process_block<int16_t>(ctx, input);
}

void on_stream_error(const StreamError& error) {
    // One write, so the line is not interleaved with other threads' output.
    const std::string line =
        "Error en hilo de " + std::string(kAudioLayerName) + ": " + error.text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

CaptureSetup setup_audio_capture(AudioHost& host, const std::string& label,
                                 Sender<AudioLevels> levels_tx, Receiver<NativeLimiter> limiter_rx,
                                 Sender<AudioBlock> audio_tx, ErrorCallback on_lost,
                                 const NativeLimiter& limiter_settings) {
    const LabelTarget target = resolve_label(label);
    // Every host name selects this host: it is the only one, and also the default.
    std::shared_ptr<AudioDevice> device = find_device(host, target);
    if (!device) device = host.default_input_device();
    if (!device) return failed("Error: No se encontró " + target.search_name + "...");

    auto device_name = device->name();
    const std::string display = device_name ? device_name.value() : std::string(kUnknownName);

    auto format =
        target.loopback ? device->default_output_format() : device->default_input_format();
    if (!format) {
        if (target.loopback) {
            return failed("Error config output (loopback) en " + display + ": " + format.error());
        }
        return failed("Error config hardware en " + display + ": " + format.error());
    }
    const StreamFormat stream_format = format.value();
    if (stream_format.sample_type != SampleType::f32 &&
        stream_format.sample_type != SampleType::i16) {
        return failed("Formato de la tarjeta " + display + " no soportado (f32/i16 req).");
    }

    CaptureSetup setup;
    setup.sample_rate = stream_format.sample_rate;
    setup.channels = stream_format.channels;

    auto ctx = std::make_shared<CaptureContext>(std::move(levels_tx), std::move(audio_tx),
                                                std::move(limiter_rx), stream_format.channels,
                                                static_cast<float>(stream_format.sample_rate));
    ctx->limiter.adopt_settings(limiter_settings);
    setup.context = ctx;
    DataCallback on_data = [ctx](const InputBlock& block) {
        std::visit([&](auto samples) { on_audio_block(*ctx, samples); }, block);
    };
    ErrorCallback on_error = [on_lost = std::move(on_lost)](const StreamError& error) {
        on_stream_error(error);
        if (on_lost) on_lost(error);
    };
    auto built = device->build_input_stream(stream_format, std::move(on_data), std::move(on_error));
    if (!built) {
        setup.status = "No se pudo capturar " + display + ": " + built.error();
        return setup;
    }
    std::unique_ptr<CaptureStream> stream = std::move(built.value());
    if (!stream) {
        setup.status = "No se pudo capturar " + display + ": sin flujo";
        return setup;
    }
    auto started = stream->start();
    if (!started) {
        stream.reset();
        setup.status = "Error activando " + display + ": " + started.error();
        return setup;
    }
    setup.stream = std::move(stream);
    setup.status = "Entrada Activa: " + display;
    return setup;
}

}  // namespace kestrova
