// The local wall-clock time, as the operator reads it.
//
// Thread safety: safe from any thread.
#pragma once

namespace kestrova {

struct LocalTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const LocalTime&) const = default;
};

LocalTime local_time_now();

}  // namespace kestrova
