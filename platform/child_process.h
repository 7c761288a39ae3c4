// A child program with its three standard streams on pipes: the only place
// that knows how the platform starts, kills and reaps a process.
//
// The child's input and diagnostics are handed over as pipe ends so that other
// threads can own them (one writes the input, one reads the diagnostics); the
// output stays with the object and is read with a time limit that a
// WakeEvent can cut short. Destroying the object kills and reaps the child.
//
// Thread safety: start() may be called from any thread. An object is owned by
// one thread; the pipe ends it hands out are owned by whoever takes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/pipe.h"

namespace kestrova {

struct StartError {
    std::string text;  // the platform's text for the failure
};

class ChildProcess {
  public:
    // Starts `program` with `args` as its arguments, each passed as one
    // argument without a shell. A program without a folder is searched on
    // the executable search path. Working folder and environment are
    // inherited; the child gets no window and no handle of ours but its three
    // pipe ends.
    static std::variant<ChildProcess, StartError> start(const std::string& program,
                                                        const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kill()

    // The write end of the child's standard input (closing it is end of input).
    PipeWriter take_input() { return std::move(input_); }
    // The read end of the child's standard error.
    PipeReader take_errors() { return std::move(errors_); }

    // Reads the child's standard output, see PipeReader::read_within.
    ReadResult read_output(std::span<char> buffer, std::chrono::milliseconds limit,
                           const WakeEvent* wake = nullptr) {
        return output_.read_within(buffer, limit, wake);
    }
    // The read end of the child's standard output, for code that reads any pipe.
    PipeReader& output() { return output_; }

    // Forced termination (errors ignored: it may have exited already), then
    // waits for it to end, so nothing is left behind. Leaves the pipe ends
    // alone. Idempotent.
    void kill();
    bool running() const { return native_ != -1; }

  private:
    ChildProcess() = default;

    std::intptr_t native_ = -1;  // process id or handle; -1 once reaped
    PipeWriter input_;
    PipeReader output_;
    PipeReader errors_;
};

}  // namespace kestrova
