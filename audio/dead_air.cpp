#include "audio/dead_air.h"

namespace kestrova {

namespace {
constexpr float kFloorDb = -60.0f;
}  // namespace

DeadAirChange DeadAirDetector::observe(float level_db, TimePoint now) {
    has_reading_ = true;
    last_reading_ = now;
    return judge(level_db, now);
}

DeadAirChange DeadAirDetector::observe_no_reading(TimePoint now) {
    if (has_reading_ && now - last_reading_ <= kReadingGap) return DeadAirChange::none;
    return judge(kFloorDb, now);
}

DeadAirChange DeadAirDetector::judge(float level_db, TimePoint now) {
    const bool quiet = level_db < settings_.threshold_db || level_db <= kFloorDb;
    // While idle we time a run of quiet readings, while active a run of loud
    // ones; a reading of the other kind ends the run.
    const bool counts = active_ ? !quiet : quiet;
    if (!counts) {
        timing_ = false;
        return DeadAirChange::none;
    }
    if (!timing_) {
        timing_ = true;
        run_start_ = now;
    }
    const auto needed = active_ ? settings_.recovery : settings_.duration;
    if (now - run_start_ < needed) return DeadAirChange::none;
    active_ = !active_;
    timing_ = false;
    return active_ ? DeadAirChange::raised : DeadAirChange::cleared;
}

DeadAirChange DeadAirDetector::reset() {
    const bool was = active_;
    active_ = false;
    timing_ = false;
    has_reading_ = false;
    return was ? DeadAirChange::cleared : DeadAirChange::none;
}

}  // namespace kestrova
