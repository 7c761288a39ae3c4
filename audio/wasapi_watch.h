// The WASAPI layer's device watch: the endpoint notification client that the
// device enumerator calls when an endpoint comes, goes, changes state or
// becomes a default. Windows only; wasapi_host.cpp registers it.
//
// Threads: the enumerator calls the notification methods on a system thread
// of its own, possibly while the control thread ends the watch. end() may be
// called from any thread (never from `on_change` itself); once it returns,
// `on_change` is not running and is never called again, and it has been
// destroyed. The object lives as long as its last COM reference.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on
#include <mmdeviceapi.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace kestrova::wasapi {

class EndpointWatch final : public IMMNotificationClient {
  public:
    // `on_change` must not wait: it runs on the enumerator's thread.
    explicit EndpointWatch(std::function<void()> on_change);

    // No call of `on_change` from now on.
    void end();

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMMNotificationClient: every endpoint event but a property's change.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR device, DWORD state) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR device) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR device) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR device) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR device,
                                                     const PROPERTYKEY key) override;

  private:
    ~EndpointWatch() = default;  // through Release() only
    void changed();

    std::atomic<ULONG> references_{1};
    // Held while `on_change_` runs, so end() waits for a call in progress.
    std::mutex mutex_;
    std::function<void()> on_change_;
};

}  // namespace kestrova::wasapi
