// Writes the settings file off the interface thread.
//
// A save takes an fsync, about 12 ms on a quiet disk and far more on a slow
// one; a knob drag asks for one in every frame. submit() only leaves the
// settings for the writer thread, replacing any it has not taken yet, so the
// interface never waits on the disk, the file always ends up with the latest
// settings and, with one writer taking them in order, an older record is
// never written after a newer one. Destroying the writer waits until the
// pending settings are written.
//
// Thread safety: submit from one thread at a time (the interface thread);
// `write` runs on the writer's own thread only.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "app/channel.h"
#include "config/config.h"

namespace kestrova {

class SettingsWriter {
  public:
    explicit SettingsWriter(std::function<void(const AppConfig&)> write);
    // Writes what is pending, then ends the thread.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // Never waits on the disk.
    void submit(const AppConfig& config);

  private:
    std::optional<Sender<AppConfig>> pending_;
    std::thread thread_;
};

}  // namespace kestrova
