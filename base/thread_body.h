// The top of a thread's body. An exception that leaves a thread's top
// function ends the whole program, so every thread body runs inside
// run_thread_body: what escapes the body is logged and the thread ends.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text_fill.h"
#include "platform/thread_name.h"

namespace kestrova {

// Only inside a handler: logs the exception being handled as the end of the
// thread `name`. Never throws.
inline void log_thread_failure(std::string_view name) noexcept {
    try {
        std::string what = "excepción desconocida";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_line(fill_text("[Hilo] {} terminó por un error: {}\n", name, what));
    } catch (...) {
        // Not even the log line could be written (out of memory): the thread
        // ends without a word.
    }
}

// Names the calling thread `name` and runs `body`; nothing leaves.
template <class Body>
void run_thread_body(const char* name, Body&& body) noexcept {
    try {
        set_current_thread_name(name);
        std::forward<Body>(body)();
    } catch (...) {
        log_thread_failure(name);
    }
}

}  // namespace kestrova
