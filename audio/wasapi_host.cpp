// WASAPI audio layer (shared mode).
//
// Mapping. One host ("WASAPI"). Every active endpoint is a device: capture
// endpoints support input, render endpoints support output, and capturing
// from a render endpoint opens it with AUDCLNT_STREAMFLAGS_LOOPBACK (what it
// plays). A device's name is the endpoint's friendly name. The default
// capture device is the console default capture endpoint. The default format
// is the endpoint's mix format; float or 16-bit as it says (the shared-mode
// engine's mix format is nearly always 32-bit float).
//
// Design. Calls from the control thread create and initialise the client; a
// stream's own thread (started by start()) waits on the client's event, with
// a 10 ms time-out, and drains every available packet (one device period,
// ~10 ms) into the data callback. The time-out keeps loopback running where
// the engine does not signal the event for loopback streams (older Windows,
// or a render endpoint that plays nothing). The thread neither locks nor
// allocates: silent packets are delivered from a zero buffer reserved at
// build time.
//
// Quirks handled here:
// - COM is initialised (multithreaded) on each thread that uses it and never
//   uninitialised on the control thread, which lives as long as the program.
// - A failing call on the capture path (the device was unplugged or disabled:
//   AUDCLNT_E_DEVICE_INVALIDATED) reaches the error callback once, and the
//   stream then stops delivering.
// - Device watching registers an endpoint notification client (wasapi_watch.h);
//   its calls come on a thread of the enumerator's. Ending a watch first
//   empties the client's function, then unregisters it: the enumerator waits
//   for a call in progress there, and the client's mutex covers any that
//   slips past, so nothing calls the old function once the watch has ended.
// - Wine 8 accepts the loopback flag in Initialize but fails GetService with
//   AUDCLNT_E_WRONG_ENDPOINT_TYPE: building the stream then fails with that
//   text (wasapi_open.h holds that sequence and its tests).
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "audio/audio_host.h"
#include "audio/wasapi_open.h"
#include "audio/wasapi_watch.h"
#include "base/thread_body.h"
#include "platform/windows_util.h"

namespace kestrova {

const std::string_view kAudioLayerName = "WASAPI";

namespace {

using windows::ComPtr;

// PKEY_Device_FriendlyName, spelled out to avoid defining every key of the header.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

constexpr REFERENCE_TIME kBufferDuration = 1000000;  // 100 ms, in 100 ns units
constexpr DWORD kWaitMs = 10;

std::string text_of(HRESULT hr) {
    return wasapi::hresult_text(static_cast<uint32_t>(hr),
                                windows::error_text(static_cast<DWORD>(hr)));
}

void ensure_com() {
    thread_local const bool initialised = [] {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;  // already in an apartment: usable
    }();
    (void)initialised;
}

wasapi::WaveFormat wave_format_of(const WAVEFORMATEX& format) {
    wasapi::WaveFormat wave;
    wave.tag = format.wFormatTag;
    wave.channels = format.nChannels;
    wave.sample_rate = format.nSamplesPerSec;
    wave.bits_per_sample = format.wBitsPerSample;
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        wave.sub_tag = static_cast<uint16_t>(extensible.SubFormat.Data1 & 0xFFFF);
    }
    return wave;
}

WAVEFORMATEXTENSIBLE native_format(const wasapi::WaveFormat& wave) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = wave.channels;
    format.Format.nSamplesPerSec = wave.sample_rate;
    format.Format.wBitsPerSample = wave.bits_per_sample;
    format.Format.nBlockAlign = static_cast<WORD>(wave.channels * wave.bits_per_sample / 8);
    format.Format.nAvgBytesPerSec = wave.sample_rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = wave.bits_per_sample;
    format.dwChannelMask = 0;  // the engine's default order for the count
    // The KSDATAFORMAT_SUBTYPE GUIDs differ only in their first field.
    format.SubFormat = {
        wave.sub_tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    return format;
}

// The mix format as the engine gave it, freed on destruction.
struct MixFormat {
    WAVEFORMATEX* format = nullptr;
    MixFormat() = default;
    MixFormat(const MixFormat&) = delete;
    MixFormat& operator=(const MixFormat&) = delete;
    ~MixFormat() { CoTaskMemFree(format); }
};

class ComCalls final : public wasapi::CaptureClientCalls {
  public:
    ComCalls(IAudioClient* client, HANDLE event, const WAVEFORMATEX* mix)
        : client_(client), event_(event), mix_(mix) {}

    uint32_t initialize(uint32_t flags, const wasapi::WaveFormat& wave) override {
        // The mix format itself when it is what is asked (its channel mask
        // included); otherwise the engine converts.
        WAVEFORMATEXTENSIBLE built = native_format(wave);
        const WAVEFORMATEX* format = &built.Format;
        const bool is_mix = mix_ != nullptr &&
                            wasapi::stream_format_of(wave_format_of(*mix_)).sample_type ==
                                wasapi::stream_format_of(wave).sample_type &&
                            mix_->nChannels == wave.channels &&
                            mix_->nSamplesPerSec == wave.sample_rate;
        if (is_mix) {
            format = mix_;
        } else {
            flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
        }
        HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0,
                                         format, nullptr);
        if (SUCCEEDED(hr)) hr = client_->SetEventHandle(event_);
        return static_cast<uint32_t>(hr);
    }
    uint32_t get_capture_client() override {
        return static_cast<uint32_t>(
            client_->GetService(__uuidof(IAudioCaptureClient), capture.put_void()));
    }
    std::string system_text(uint32_t hr) override {
        return windows::error_text(static_cast<DWORD>(hr));
    }

    ComPtr<IAudioCaptureClient> capture;

  private:
    IAudioClient* client_;
    HANDLE event_;
    const WAVEFORMATEX* mix_;
};

class WasapiStream final : public CaptureStream {
  public:
    WasapiStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture,
                 windows::Handle ready, SampleType type, uint32_t channels, uint32_t buffer_frames,
                 DataCallback on_data, ErrorCallback on_error)
        : client_(std::move(client)),
          capture_(std::move(capture)),
          ready_(std::move(ready)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          type_(type),
          channels_(channels),
          zeros_(static_cast<size_t>(buffer_frames) * channels * (type == SampleType::i16 ? 2 : 4)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~WasapiStream() override {
        if (stop_) SetEvent(stop_.get());
        if (thread_.joinable()) thread_.join();
        if (started_) client_->Stop();
    }

    AudioStatus start() override {
        if (!stop_) return AudioStatus::failure(windows::error_text(GetLastError()));
        HRESULT hr = client_->Start();
        if (FAILED(hr)) return AudioStatus::failure(text_of(hr));
        started_ = true;
        try {
            thread_ = std::thread(&WasapiStream::run, this);
        } catch (const std::exception& e) {
            return AudioStatus::failure(e.what());
        }
        return AudioStatus(std::monostate{});
    }

  private:
    void run() {
        run_thread_body("wasapi-capture", [this] { capture_until_stopped(); });
    }

    void capture_until_stopped() {
        ensure_com();
        HANDLE waits[2] = {stop_.get(), ready_.get()};
        for (;;) {
            DWORD which = WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
            if (which == WAIT_OBJECT_0) return;
            if (which == WAIT_FAILED) {
                report(HRESULT_FROM_WIN32(GetLastError()));
                return;
            }
            HRESULT hr = drain();
            if (FAILED(hr)) {
                report(hr);
                return;
            }
        }
    }

    // Every packet that is ready, in order.
    HRESULT drain() {
        for (;;) {
            UINT32 packet = 0;
            HRESULT hr = capture_->GetNextPacketSize(&packet);
            if (FAILED(hr) || packet == 0) return hr;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) return hr;
            if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
            const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
            deliver(silent ? nullptr : data, frames);
            hr = capture_->ReleaseBuffer(frames);
            if (FAILED(hr)) return hr;
        }
    }

    // `data` null: that many frames of silence, from the zero buffer.
    void deliver(const BYTE* data, UINT32 frames) {
        const size_t sample_bytes = type_ == SampleType::i16 ? 2 : 4;
        size_t samples = static_cast<size_t>(frames) * channels_;
        if (data == nullptr) {
            data = zeros_.data();
            samples = std::min(samples, zeros_.size() / sample_bytes);
        }
        try {
            if (type_ == SampleType::i16) {
                on_data_(InputBlock(
                    std::span<const int16_t>(reinterpret_cast<const int16_t*>(data), samples)));
            } else {
                on_data_(InputBlock(
                    std::span<const float>(reinterpret_cast<const float*>(data), samples)));
            }
        } catch (...) {
            // A block that could not be processed (out of memory) is lost.
        }
    }

    void report(HRESULT hr) {
        try {
            on_error_(StreamError{text_of(hr)});
        } catch (...) {
            // The layer's thread must not see an exception.
        }
    }

    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    windows::Handle ready_;
    windows::Handle stop_;
    SampleType type_;
    uint32_t channels_;
    std::vector<BYTE> zeros_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::thread thread_;
    bool started_ = false;
};

class WasapiDevice final : public AudioDevice {
  public:
    WasapiDevice(ComPtr<IMMDevice> device, bool render)
        : device_(std::move(device)), render_(render) {}

    bool supports_input() const override { return !render_; }
    bool supports_output() const override { return render_; }

    AudioResult<std::string> name() const override {
        ensure_com();
        ComPtr<IPropertyStore> store;
        HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
        if (FAILED(hr)) return AudioResult<std::string>::failure(text_of(hr));
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = store->GetValue(kFriendlyName, &value);
        if (FAILED(hr) || value.vt != VT_LPWSTR || value.pwszVal == nullptr) {
            PropVariantClear(&value);
            return AudioResult<std::string>::failure(text_of(FAILED(hr) ? hr : E_UNEXPECTED));
        }
        std::string name = windows::narrow(value.pwszVal);
        PropVariantClear(&value);
        return name;
    }

    // A render endpoint is captured in its own mix format, so both directions
    // report it there; a capture endpoint has no render format.
    AudioResult<StreamFormat> default_input_format() const override { return mix_format(); }
    AudioResult<StreamFormat> default_output_format() const override {
        if (!render_) {
            return AudioResult<StreamFormat>::failure(
                wasapi::hresult_text(static_cast<uint32_t>(AUDCLNT_E_WRONG_ENDPOINT_TYPE)));
        }
        return mix_format();
    }

    AudioResult<std::unique_ptr<CaptureStream>> build_input_stream(
        const StreamFormat& format, DataCallback on_data, ErrorCallback on_error) override {
        using Result = AudioResult<std::unique_ptr<CaptureStream>>;
        ensure_com();
        ComPtr<IAudioClient> client;
        HRESULT hr = activate(client);
        if (FAILED(hr)) return Result::failure(text_of(hr));
        windows::Handle ready(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!ready) return Result::failure(windows::error_text(GetLastError()));

        MixFormat mix;
        if (FAILED(client->GetMixFormat(&mix.format))) mix.format = nullptr;
        ComCalls calls(client.get(), ready.get(), mix.format);
        AudioStatus opened = wasapi::open_capture_client(calls, format, render_);
        if (!opened) return Result::failure(opened.error());
        UINT32 buffer_frames = 0;
        hr = client->GetBufferSize(&buffer_frames);
        if (FAILED(hr)) return Result::failure(text_of(hr));
        try {
            return Result(std::unique_ptr<CaptureStream>(std::make_unique<WasapiStream>(
                std::move(client), std::move(calls.capture), std::move(ready), format.sample_type,
                format.channels, buffer_frames, std::move(on_data), std::move(on_error))));
        } catch (const std::exception& e) {
            return Result::failure(e.what());
        }
    }

  private:
    HRESULT activate(ComPtr<IAudioClient>& client) const {
        return device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
    }

    AudioResult<StreamFormat> mix_format() const {
        ensure_com();
        ComPtr<IAudioClient> client;
        HRESULT hr = activate(client);
        if (FAILED(hr)) return AudioResult<StreamFormat>::failure(text_of(hr));
        WAVEFORMATEX* mix = nullptr;
        hr = client->GetMixFormat(&mix);
        if (FAILED(hr) || mix == nullptr) {
            return AudioResult<StreamFormat>::failure(text_of(FAILED(hr) ? hr : E_UNEXPECTED));
        }
        StreamFormat format = wasapi::stream_format_of(wave_format_of(*mix));
        CoTaskMemFree(mix);
        return format;
    }

    ComPtr<IMMDevice> device_;
    bool render_;
};

class WasapiHost final : public AudioHost {
  public:
    ~WasapiHost() override { watch_devices({}); }

    std::string name() const override { return std::string(kAudioLayerName); }

    AudioResult<AudioDeviceList> devices() override {
        ensure_com();
        ComPtr<IMMDeviceEnumerator> enumerator;
        HRESULT hr = make_enumerator(enumerator);
        if (FAILED(hr)) return AudioResult<AudioDeviceList>::failure(text_of(hr));
        ComPtr<IMMDeviceCollection> collection;
        hr = enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, collection.put());
        if (FAILED(hr)) return AudioResult<AudioDeviceList>::failure(text_of(hr));
        UINT count = 0;
        hr = collection->GetCount(&count);
        if (FAILED(hr)) return AudioResult<AudioDeviceList>::failure(text_of(hr));
        AudioDeviceList list;
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            if (FAILED(collection->Item(i, device.put()))) continue;
            ComPtr<IMMEndpoint> endpoint;
            EDataFlow flow = eCapture;
            if (FAILED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void())) ||
                FAILED(endpoint->GetDataFlow(&flow))) {
                continue;
            }
            list.push_back(std::make_shared<WasapiDevice>(std::move(device), flow == eRender));
        }
        return list;
    }

    std::shared_ptr<AudioDevice> default_input_device() override {
        ensure_com();
        ComPtr<IMMDeviceEnumerator> enumerator;
        if (FAILED(make_enumerator(enumerator))) return nullptr;
        ComPtr<IMMDevice> device;
        if (FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()))) {
            return nullptr;
        }
        return std::make_shared<WasapiDevice>(std::move(device), false);
    }

    void watch_devices(std::function<void()> on_change) override {
        ensure_com();
        if (watch_) {
            watch_->end();
            watch_enumerator_->UnregisterEndpointNotificationCallback(watch_.get());
            watch_.reset();
            watch_enumerator_.reset();
        }
        if (!on_change) return;
        ComPtr<IMMDeviceEnumerator> enumerator;
        if (FAILED(make_enumerator(enumerator))) return;  // then nothing can tell
        ComPtr<wasapi::EndpointWatch> watch;
        *watch.put() = new wasapi::EndpointWatch(std::move(on_change));
        if (FAILED(enumerator->RegisterEndpointNotificationCallback(watch.get()))) {
            watch->end();
            return;
        }
        watch_ = std::move(watch);
        watch_enumerator_ = std::move(enumerator);
    }

  private:
    static HRESULT make_enumerator(ComPtr<IMMDeviceEnumerator>& enumerator) {
        return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), enumerator.put_void());
    }

    // The watch and the enumerator it is registered with.
    ComPtr<wasapi::EndpointWatch> watch_;
    ComPtr<IMMDeviceEnumerator> watch_enumerator_;
};

}  // namespace

std::unique_ptr<AudioHost> make_default_audio_host() {
    return std::make_unique<WasapiHost>();
}

}  // namespace kestrova
