// The event is a manual-reset kernel event: once set it stays signalled, and
// every wait that includes it (WaitForMultipleObjects) returns.
#include <windows.h>

#include "platform/wake_event.h"

namespace kestrova {

WakeEvent::WakeEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    native_ = event == nullptr ? -1 : reinterpret_cast<std::intptr_t>(event);
}

WakeEvent::~WakeEvent() {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void WakeEvent::set() {
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    if (native_ != -1) SetEvent(reinterpret_cast<HANDLE>(native_));
}

}  // namespace kestrova
