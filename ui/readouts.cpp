/*
 * Formats durations and byte counts as short text, with elapsed times passing through the same
 * formatter as the on-air clock.
 */
#include "ui/readouts.h"

#include <chrono>
#include <cstdio>

namespace kestrova {

std::string format_on_air_time(uint64_t seconds) {
    char buf[48];
    // 3661 seconds gives "01:01:01" and 90000 gives "25:00:00".
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>((seconds % 3600) / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return buf;
}

std::string elapsed_time_text(MonotonicClock::time_point since, MonotonicClock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - since);
    // A negative count is replaced before the cast, which would otherwise turn it into a huge
    // unsigned number.
    return format_on_air_time(elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0);
}

std::string byte_count_text(uint64_t bytes) {
    char text[32];
    // Units are decimal. Kilobytes are cut, not rounded: 999999 gives "999 kB" and 1000000 gives
    // "1.0 MB".
    if (bytes >= 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000) {
        std::snprintf(text, sizeof text, "%llu kB", static_cast<unsigned long long>(bytes / 1000));
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

}  // namespace kestrova
