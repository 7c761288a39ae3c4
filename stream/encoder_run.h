// One encoder run: the encoder children of one connection, from the first
// child's start until its output ends, the output fails, or a stop's grace
// time runs out. What the children write goes, unchanged, to an
// EncodedOutput (today the one server connection).
//
// A run that receives titles (an Ogg mount with titles in the stream: Icecast
// refuses title updates on those) starts a new child at each new title, with
// the title as its metadata. The feeder moves to the new child at a block
// boundary, the old child gets end of input and writes the last pages of its
// stream, and its output is followed by the new child's, which begins a new
// chained Ogg stream whose comment header carries the title. No audio is lost
// or doubled and the connection stays up; players read the title from the new
// stream's header. A run without titles is the case where no title ever comes.
//
// Threads: run_encoder runs on the streaming worker's thread and calls the
// output there; it starts one feeder thread per run and one log thread per
// child.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/messages.h"
#include "platform/socket.h"
#include "stream/encoder.h"
#include "stream/stall_watch.h"

namespace kestrova {

// After a stop, how long a child may take to flush what it holds, and an
// output to take the last bytes, before the run ends anyway.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// Where an encoder run's bytes go.
class EncodedOutput {
  public:
    virtual ~EncodedOutput() = default;
    // A new encoded stream begins with the next bytes: a complete stream of
    // its own (its own headers), whose metadata carries `title` (empty: none).
    virtual void stream_begins(std::string_view title) = 0;
    // Takes a chunk of the stream; false when the output has failed.
    virtual bool send(std::span<const char> data) = 0;
    // Asked while the encoder has nothing to give: false once the output has
    // gone. Must not block.
    virtual bool still_open() = 0;
    // The smallest piece the output takes well, in bytes: the run gathers
    // the encoder's output into pieces of at least this size, holding none
    // longer than kGatherLimit. 0: every chunk as it comes.
    virtual std::size_t preferred_piece() { return 0; }
};

// The longest the run holds encoded bytes back to make a piece of the
// output's preferred size.
inline constexpr std::chrono::milliseconds kGatherLimit{250};

// A server that takes nothing for this long has stopped reading: below
// Icecast's own 10 s source timeout, so the reconnection starts before the
// server drops the source.
inline constexpr std::chrono::milliseconds kStallLimit{8000};

// A source connection to the server: the streams follow each other on it.
class ConnectionOutput final : public EncodedOutput {
  public:
    ConnectionOutput(Socket& socket, StopFlag stop_flag,
                     std::chrono::milliseconds stop_grace = kStopGrace)
        : socket_(socket), stop_flag_(std::move(stop_flag)), stop_grace_(stop_grace) {}

    void stream_begins(std::string_view) override {}
    // Sends the whole chunk; fails when the connection fails, when the server
    // has stopped reading (it takes nothing for kStallLimit, or its window
    // says so: see StallWatch), or when the stop flag is set and it has taken
    // nothing for the stop grace.
    bool send(std::span<const char> data) override;
    // A server that accepted a source has nothing to say: something to
    // receive means it closed the connection (or the connection failed).
    // Reads and drops whatever it sent. False too once its window shows that
    // it stopped reading.
    bool still_open() override;
    // Two units of the server's window: a server that stops reading then
    // shows it in its window (see StallWatch). 0 while the system does not
    // say.
    std::size_t preferred_piece() override;

  private:
    // Whether the server's window, read now, shows that it stopped reading.
    bool window_stalled();

    Socket& socket_;
    StopFlag stop_flag_;
    std::chrono::milliseconds stop_grace_;
    StallWatch stall_watch_{kStallLimit};
    std::size_t window_unit_ = 0;  // 0 until known
};

// The titles of a run, kept across the connections of one transmission.
struct StreamTitles {
    Receiver<std::string> titles;  // from the metadata watcher
    std::string current;           // the title of the stream being sent
};

struct EncoderRun {
    std::string program;
    EncoderParams params;
    Receiver<AudioBlock> audio_rx;  // the feeder takes a copy
    StopFlag stop_flag;
    StreamTitles* titles = nullptr;  // none: the run never receives a title
    std::chrono::milliseconds stop_grace = kStopGrace;
    std::chrono::milliseconds gather_limit = kGatherLimit;
};

enum class EncoderRunEnd { EncoderEnded, OutputFailed, NotStarted };

struct EncoderRunResult {
    EncoderRunEnd end = EncoderRunEnd::EncoderEnded;
    std::chrono::steady_clock::duration ran{};  // from the first child's start
    // When the encoder ended by itself (no stop): the last line its child
    // wrote to its diagnostics, usually why it ended; empty when none.
    std::string last_diagnostic;
};

// Runs the encoder for one connection. EncoderEnded when the child's output
// ended (by itself, or after a stop, or when the stop grace ran out),
// OutputFailed when the output failed, NotStarted when not even the first
// child could be started. Once the stop flag is set (noticed within a read
// slice while idle) a feeder waiting for audio is woken, so the child sees
// the end of its input; a stop can never hang here.
EncoderRunResult run_encoder(const EncoderRun& run, EncodedOutput& output);

// Tells an encoder that cannot run (a bad option, a missing codec, a program
// too old) from one that died after working: the first ends by itself within
// moments of every start, and retrying it only logs in again and again.
class EncoderExits {
  public:
    // A run that lasts this long counts as working.
    static constexpr std::chrono::seconds kSettled{5};
    // Early exits in a row that mean the encoder cannot run.
    static constexpr int kGiveUpAfter = 3;

    // Takes one run's end (not one ended by a stop); true when the encoder
    // has now ended early by itself kGiveUpAfter times in a row. A run that
    // worked for kSettled starts the count again; an output that failed
    // early leaves it as it is.
    bool cannot_run(const EncoderRunResult& run);

  private:
    int early_in_a_row_ = 0;
};

}  // namespace kestrova
