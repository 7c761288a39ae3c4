// How the window writes times and byte counts: the on-air clock's form, the
// outputs' times and how much each output sent. One place, so every window
// shows them alike and none reaches into another window for them.
#pragma once

#include <cstdint>
#include <string>

#include "base/messages.h"

namespace kestrova {

// "{:02}:{:02}:{:02}"; hours are not wrapped at 24 and grow past two digits.
std::string format_on_air_time(uint64_t seconds);

// The time from `since` to `now` in the on-air clock's form; "00:00:00"
// when `since` lies ahead.
std::string elapsed_time_text(MonotonicClock::time_point since, MonotonicClock::time_point now);

// A time that does not run (an output off the air).
inline constexpr const char* kNoTimeText = "--:--:--";

// "1.5 MB", "640 kB", "12 B".
std::string byte_count_text(uint64_t bytes);

}  // namespace kestrova
