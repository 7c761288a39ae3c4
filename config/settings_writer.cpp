#include "config/settings_writer.h"

#include <utility>

#include "platform/thread_name.h"

namespace kestrova {

SettingsWriter::SettingsWriter(std::function<void(const AppConfig&)> write) {
    // One slot: a newer record replaces one the writer has not taken yet.
    auto [tx, rx] = make_channel<AppConfig>(1);
    pending_.emplace(std::move(tx));
    thread_ = std::thread([rx = std::move(rx), write = std::move(write)]() mutable {
        set_current_thread_name("settings-writer");
        // Ends once the sender is gone and nothing is left to write.
        while (std::optional<AppConfig> config = rx.receive()) {
            try {
                write(*config);
            } catch (...) {
                // A failed save is silent; the next change tries again.
            }
        }
    });
}

SettingsWriter::~SettingsWriter() {
    pending_.reset();
    if (thread_.joinable()) thread_.join();
}

void SettingsWriter::submit(const AppConfig& config) {
    (void)pending_->send_replacing_oldest(AppConfig(config));
}

}  // namespace kestrova
