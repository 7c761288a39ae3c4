// The reports of a transmission's outputs besides the main server, as a test
// waits on them, and the small checks the several-output tests share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/messages.h"
#include "support/wait_until.h"

namespace kestrova::test {

using namespace std::chrono_literals;

// Keeps every report list received, for waiting on one that matches.
class ReportLog {
  public:
    explicit ReportLog(Receiver<OutputReports> rx) : rx_(std::move(rx)) {}
    bool wait_for(const std::function<bool(const OutputReports&)>& wanted,
                  std::chrono::milliseconds limit = 20s) {
        return test::wait_until(
            [&] {
                OutputReports reports;
                while (rx_.try_receive(reports) == ReceiveStatus::ok) {
                    if (wanted(reports)) return true;
                    last_ = std::move(reports);
                }
                return false;
            },
            limit, 20ms);
    }
    std::string describe_last() const {
        std::string text;
        for (const OutputReport& r : last_) {
            text += r.name + ": " + std::to_string(static_cast<int>(r.state)) + " " + r.reason +
                    " #" + std::to_string(r.attempt) + "\n";
        }
        return text;
    }

  private:
    Receiver<OutputReports> rx_;
    OutputReports last_;
};

inline bool report_is(const OutputReports& reports, std::size_t index, OutputReport::State state,
                      const std::string& reason = {}) {
    return reports.size() > index && reports[index].state == state &&
           (reason.empty() || reports[index].reason == reason);
}

inline std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        total += entry.file_size();
    }
    return total;
}

// Whether `grow` goes up by at least `by` within `limit`.
inline bool grows(const std::function<std::uintmax_t()>& grow, std::uintmax_t by,
                  std::chrono::milliseconds limit = 5s) {
    const std::uintmax_t start = grow();
    return test::wait_until([&] { return grow() >= start + by; }, limit, 50ms);
}

}  // namespace kestrova::test
