// Naming the calling thread, so that `top -H`, a debugger or a profiler can
// tell the program's threads apart.
//
// Thread safety: names only the calling thread; safe from any thread.
#pragma once

#include <string_view>

namespace kestrova {

// Linux keeps at most 15 bytes of a thread name; longer names are cut there.
// Failures are ignored: a name is a convenience, never a reason to stop.
void set_current_thread_name(std::string_view name);

}  // namespace kestrova
