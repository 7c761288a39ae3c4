// Dead air: the output level staying below a threshold for a while (a dead
// microphone, a muted mixer, a stopped player), not only digital silence.
//
// The detector is a plain value fed with one level and the time it was seen;
// it holds no clock of its own, so tests drive it with block times. Used by
// the interface thread only.
#pragma once

#include <chrono>

namespace kestrova {

struct DeadAirSettings {
    float threshold_db = -50.0f;
    std::chrono::milliseconds duration{15000};
    std::chrono::milliseconds recovery{5000};

    bool operator==(const DeadAirSettings&) const = default;
};

enum class DeadAirChange { none, raised, cleared };

class DeadAirDetector {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit DeadAirDetector(DeadAirSettings settings = {}) : settings_(settings) {}

    // One level reading in dBFS (floored at -60: the floor always counts as
    // quiet) seen at `now`; times must not go backwards.
    DeadAirChange observe(float level_db, TimePoint now);

    // A moment with no reading (a frame of the interface with no block).
    // Counts as silence only once readings have stopped for longer than
    // kReadingGap: capture blocks may come less often than frames.
    DeadAirChange observe_no_reading(TimePoint now);
    static constexpr std::chrono::milliseconds kReadingGap{250};

    // Back to the quiet-free start; reports `cleared` when the alarm was up.
    DeadAirChange reset();

    bool active() const { return active_; }
    const DeadAirSettings& settings() const { return settings_; }

  private:
    DeadAirChange judge(float level_db, TimePoint now);

    DeadAirSettings settings_;
    bool active_ = false;
    bool timing_ = false;  // a run of quiet (or, while active, loud) readings
    TimePoint run_start_{};
    bool has_reading_ = false;
    TimePoint last_reading_{};
};

}  // namespace kestrova
