// Log lines on standard error. Each line goes out in one write so lines
// from different threads never interleave.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace kestrova {

inline void log_line(std::string_view line) {
    write_standard_error(line);  // nowhere to log: given up silently
}

}  // namespace kestrova
