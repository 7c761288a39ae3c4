/*
 * Writes the encoded stream to files named by local time and keeps a status that other threads can
 * read. begin opens a file and notes its start time, write appends to it, and wants_new_start
 * compares the clock with that start time. Errors in begin and write go through fail, which closes
 * the file and records the reason. The mutex covers only the status; the file and start time have
 * no lock and belong to the calling thread of the sink.
 */
#include "stream/recording.h"

#include <cstdio>

namespace kestrova {

namespace {

// Clashes beyond this many files of one second mean something else is wrong.
constexpr int kMaxClash = 999;

// Errors without a state of their own, including running out of free names, show as WriteError.
RecordingState state_of(FileError error) {
    switch (error) {
        case FileError::disk_full:
            return RecordingState::DiskFull;
        case FileError::folder_missing:
            return RecordingState::FolderMissing;
        case FileError::no_permission:
            return RecordingState::NoPermission;
        default:
            return RecordingState::WriteError;
    }
}

// The date is compared too, so 14:00 on the next day counts as a different hour.
bool same_hour(const LocalTime& a, const LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour;
}

}  // namespace

std::string recording_status_text(const RecordingStatus& status) {
    switch (status.state) {
        case RecordingState::Idle:
            return {};
        case RecordingState::Recording:
            return "Grabando: " + status.file;
        case RecordingState::DiskFull:
            return "Grabación: disco lleno";
        case RecordingState::FolderMissing:
            return "Grabación: carpeta no encontrada";
        case RecordingState::NoPermission:
            return "Grabación: sin permiso en la carpeta";
        case RecordingState::WriteError:
            return "Grabación: error al escribir";
    }
    return {};
}

const char* recording_extension(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::Mp3:
            return "mp3";
        case AudioCodec::Aac:
            return "aac";
        case AudioCodec::Ac3:
            return "ac3";
        case AudioCodec::Ac3Plus:
            return "eac3";
        case AudioCodec::Opus:
            return "opus";
    }
    return "bin";
}

// A start at 14:00:05 on 18 December 2026 with Opus and clash 2 gives
// "2026-12-18_14-00-05-2.opus".
std::string recording_file_name(const LocalTime& at, AudioCodec codec, int clash) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", at.year, at.month, at.day,
                  at.hour, at.minute, at.second);
    std::string name = stamp;
    if (clash > 0) name += "-" + std::to_string(clash);
    return name + "." + recording_extension(codec);
}

RecordingSink::RecordingSink(std::filesystem::path folder, AudioCodec codec, Clock clock,
                             std::chrono::milliseconds retry_wait)
    : folder_(std::move(folder)),
      codec_(codec),
      clock_(std::move(clock)),
      retry_wait_(retry_wait) {}

bool RecordingSink::begin() {
    // Read once, so every name tried carries the same second and the hour check uses the time in
    // the file name.
    began_ = clock_();
    for (int clash = 0; clash <= kMaxClash; ++clash) {
        const std::string name = recording_file_name(began_, codec_, clash);
        const FileError error = file_.create(folder_ / name);
        // Only a name clash moves on to the next suffix; any other error would meet the next name
        // as well. Clash 0 is the plain name, so up to 1000 names are tried.
        if (error == FileError::exists) continue;
        if (error != FileError::none) return fail(error);
        set_status(RecordingState::Recording, name);
        return true;
    }
    return fail(FileError::other);
}

bool RecordingSink::write(std::span<const char> bytes) {
    // A removed folder takes the open file with it on Linux, and writes would
    // go on into a file nobody can reach.
    if (!file_.still_linked()) return fail(FileError::folder_missing);
    const FileError error = file_.write(bytes);
    return error == FileError::none || fail(error);
}

void RecordingSink::end() {
    file_.close();
    std::lock_guard lock(status_mutex_);
    // Only a running recording goes back to idle. A failure state stays, so its reason remains
    // visible until a later begin changes it.
    if (status_.state == RecordingState::Recording) status_ = {};
}

bool RecordingSink::wants_new_start() {
    return !same_hour(clock_(), began_);
}

RecordingStatus RecordingSink::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void RecordingSink::set_status(RecordingState state, std::string file) {
    std::lock_guard lock(status_mutex_);
    status_ = {state, std::move(file)};
}

// Returns false so that callers can close, record the reason and report failure in one return
// statement. The file name is left empty in the status.
bool RecordingSink::fail(FileError error) {
    file_.close();
    set_status(state_of(error));
    return false;
}

}  // namespace kestrova
