// Writes a settings file off the interface thread.
//
// A save takes an fsync, about 12 ms on a quiet disk and far more on a slow
// one; a knob drag asks for one in every frame. submit() only leaves the
// record for the writer thread, replacing any it has not taken yet, so the
// interface never waits on the disk, the file always ends up with the latest
// record and, with one writer taking them in order, an older record is
// never written after a newer one. Destroying the writer waits until the
// pending record is written.
//
// Thread safety: submit from one thread at a time (the interface thread);
// `write` runs on the writer's own thread only.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/thread_body.h"
#include "config/config.h"

namespace kestrova {

template <class Record>
class RecordWriter {
  public:
    explicit RecordWriter(std::function<void(const Record&)> write) {
        // One slot: a newer record replaces one the writer has not taken yet.
        auto [tx, rx] = make_channel<Record>(1);
        pending_.emplace(std::move(tx));
        thread_ = std::thread([rx = std::move(rx), write = std::move(write)]() mutable {
            run_thread_body("settings-writer", [&] {
                // Ends once the sender is gone and nothing is left to write.
                while (std::optional<Record> record = rx.receive()) {
                    try {
                        write(*record);
                    } catch (...) {
                        // A failed save is silent; the next change tries again.
                    }
                }
            });
        });
    }
    // Writes what is pending, then ends the thread.
    ~RecordWriter() {
        pending_.reset();
        if (thread_.joinable()) thread_.join();
    }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Never waits on the disk.
    void submit(const Record& record) { (void)pending_->send_replacing_oldest(Record(record)); }

  private:
    std::optional<Sender<Record>> pending_;
    std::thread thread_;
};

using SettingsWriter = RecordWriter<AppConfig>;

}  // namespace kestrova
