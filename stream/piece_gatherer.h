// Small writes gathered into pieces of the size an output takes well (see
// EncodedOutput::preferred_piece), none held longer than a time limit, in
// the order they came.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace kestrova {

class PieceGatherer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PieceGatherer(std::chrono::milliseconds limit) : limit_(limit) {}

    // Hands `data` to `write` now when nothing is held and it makes a piece
    // on its own; otherwise keeps it, and writes what is held once that
    // makes a piece of `piece` bytes or has waited the limit. `write` takes
    // a std::span<const char> and returns false when the output failed;
    // false then.
    template <typename Write>
    bool add(std::span<const char> data, std::size_t piece, Write&& write) {
        if (held_.empty() && data.size() >= piece) return write(data);
        if (held_.empty()) held_since_ = Clock::now();
        held_.append(data.data(), data.size());
        if (held_.size() < piece && Clock::now() - held_since_ < limit_) return true;
        return flush(write);
    }

    // Writes what is held, if anything.
    template <typename Write>
    bool flush(Write&& write) {
        if (held_.empty()) return true;
        const bool written = write(std::span<const char>(held_));
        held_.clear();
        return written;
    }

    bool empty() const { return held_.empty(); }

    // How long what is held may still wait (0 once due); `idle` when
    // nothing is held.
    std::chrono::milliseconds time_left(std::chrono::milliseconds idle) const {
        if (held_.empty()) return idle;
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(held_since_ + limit_ -
                                                                              Clock::now()));
    }

  private:
    std::chrono::milliseconds limit_;
    std::string held_;
    Clock::time_point held_since_{};
};

}  // namespace kestrova
