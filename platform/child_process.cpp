/*
 * Moves hand over the process and its pipe ends, leaving -1 behind so that only one object kills
 * and reaps the child.
 */
#include "platform/child_process.h"

namespace kestrova {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(std::exchange(other.native_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Must come before native_ is overwritten, or the old child would never be reaped.
        kill();
        native_ = std::exchange(other.native_, -1);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        errors_ = std::move(other.errors_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill();
}

}  // namespace kestrova
