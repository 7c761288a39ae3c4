// The recording output of the fan-out: the encoded stream, unchanged, into
// files in a chosen folder, one file per start and per hour.
//
// A file is named after the local time it begins at
// ("2026-12-18_14-00-00.opus"); a new one begins at each start and at the
// first clean unit of each new hour, so the files of a long transmission are
// cut on the hour. An existing file is never replaced: on a name clash the
// name gets "-1", "-2"... before the extension. Each file begins at a clean
// point, for Ogg with the header pages of its stream (the fan-out writes
// them first).
//
// A full disk, a folder that is missing or was removed, or a folder without
// permission ends the file and shows in status(); the fan-out tries a new
// file after retry_wait(). Nothing here throws.
//
// Threads: begin, write, end and wants_new_start on the fan-out's thread for
// this sink; status() from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "config/config.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "stream/fanout_output.h"

namespace kestrova {

enum class RecordingState { Idle, Recording, DiskFull, FolderMissing, NoPermission, WriteError };

struct RecordingStatus {
    RecordingState state = RecordingState::Idle;
    std::string file;  // the name of the file being written, when Recording
    bool operator==(const RecordingStatus&) const = default;
};

// The operator's line for a status ("Grabando: 2026-12-18_14-00-00.opus",
// "Grabación: disco lleno"...); empty while idle.
std::string recording_status_text(const RecordingStatus& status);

// "opus", "mp3", "aac", "ac3", "eac3".
const char* recording_extension(AudioCodec codec);

// The file name for a recording that begins at `at`; `clash` > 0 adds
// "-<clash>" before the extension.
std::string recording_file_name(const LocalTime& at, AudioCodec codec, int clash = 0);

class RecordingSink : public FanoutSink {
  public:
    static constexpr std::chrono::milliseconds kRetryWait{2000};
    using Clock = std::function<LocalTime()>;

    RecordingSink(std::filesystem::path folder, AudioCodec codec, Clock clock = local_time_now,
                  std::chrono::milliseconds retry_wait = kRetryWait);

    bool begin() override;
    bool write(std::span<const char> bytes) override;
    void end() override;
    // True once the clock shows another hour than the file began in.
    bool wants_new_start() override;
    std::chrono::milliseconds retry_wait() const override { return retry_wait_; }

    RecordingStatus status() const;

  private:
    void set_status(RecordingState state, std::string file = {});
    bool fail(FileError error);

    std::filesystem::path folder_;
    AudioCodec codec_;
    Clock clock_;
    std::chrono::milliseconds retry_wait_;
    NewFile file_;
    LocalTime began_{};
    mutable std::mutex status_mutex_;
    RecordingStatus status_;
};

}  // namespace kestrova
