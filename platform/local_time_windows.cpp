/*
 * Copies the system's local time, whose months already count from 1.
 */
#include <windows.h>

#include "platform/local_time.h"

namespace kestrova {

LocalTime local_time_now() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace kestrova
