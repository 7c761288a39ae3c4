/*
 * Gives the current local time, shifting tm's years since 1900 and zero-based months to calendar
 * numbers.
 */
#include <time.h>

#include "platform/local_time.h"

namespace kestrova {

LocalTime local_time_now() {
    const time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);  // the thread-safe form
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace kestrova
