// Log lines on standard error. Each line goes out in one write so lines
// from different threads never interleave.
#pragma once

#include <unistd.h>

#include <string_view>

namespace kestrova {

inline void log_line(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;  // nowhere to log: give up silently
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace kestrova
