#include "audio/wasapi_watch.h"

#include <utility>

namespace kestrova::wasapi {

EndpointWatch::EndpointWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

void EndpointWatch::end() {
    std::function<void()> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = std::move(on_change_);
        on_change_ = nullptr;
    }
    // `ended` is destroyed here, outside the lock: whatever it holds may take
    // its own locks on the way out.
}

void EndpointWatch::changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_change_) return;
    try {
        on_change_();
    } catch (...) {
        // The enumerator's thread must not see an exception.
    }
}

HRESULT EndpointWatch::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
        AddRef();
        *out = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG EndpointWatch::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG EndpointWatch::Release() {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT EndpointWatch::OnDeviceStateChanged(LPCWSTR, DWORD) {
    changed();
    return S_OK;
}

HRESULT EndpointWatch::OnDeviceAdded(LPCWSTR) {
    changed();
    return S_OK;
}

HRESULT EndpointWatch::OnDeviceRemoved(LPCWSTR) {
    changed();
    return S_OK;
}

HRESULT EndpointWatch::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) {
    changed();
    return S_OK;
}

// Names and volumes change often and change no list.
HRESULT EndpointWatch::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
    return S_OK;
}

}  // namespace kestrova::wasapi
