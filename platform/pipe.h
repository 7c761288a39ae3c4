// Pipe ends as owned objects: the parent's side of a child's standard
// streams, or a plain pipe for a stand-in child in the tests.
//
// Thread safety: each end is owned by one thread at a time; it may be moved
// to another thread. Ends are never inherited by children started later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/wake_event.h"

namespace kestrova {

enum class ReadStatus { data, end, timeout, woken };

struct ReadResult {
    ReadStatus status = ReadStatus::end;
    std::size_t bytes = 0;  // with ReadStatus::data, at least 1
};

class PipeReader {
  public:
    PipeReader() = default;
    explicit PipeReader(std::intptr_t native) : native_(native) {}
    PipeReader(PipeReader&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    PipeReader& operator=(PipeReader&& other) noexcept;
    ~PipeReader() { close(); }

    bool is_open() const { return native_ != -1; }
    void close();

    // Waits for data without a time limit. ReadStatus::end at end of file and
    // on any error.
    ReadResult read(std::span<char> buffer);
    // Waits at most `limit`, and no longer than until `wake` (if given) is set.
    ReadResult read_within(std::span<char> buffer, std::chrono::milliseconds limit,
                           const WakeEvent* wake = nullptr);

  private:
    std::intptr_t native_ = -1;
};

class PipeWriter {
  public:
    PipeWriter() = default;
    explicit PipeWriter(std::intptr_t native) : native_(native) {}
    PipeWriter(PipeWriter&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    PipeWriter& operator=(PipeWriter&& other) noexcept;
    ~PipeWriter() { close(); }

    bool is_open() const { return native_ != -1; }
    // The reader sees end of file once every writer is closed.
    void close();

    // Writes everything, waiting as long as the reader is alive; false when
    // it is gone (never a signal) or on any other failure.
    bool write_all(const void* data, std::size_t size);

  private:
    std::intptr_t native_ = -1;
};

struct PipePair {
    PipeReader reader;
    PipeWriter writer;
};

// A new pipe within this process; nothing when the system refuses one.
std::optional<PipePair> make_pipe();

}  // namespace kestrova
