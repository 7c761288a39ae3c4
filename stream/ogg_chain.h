// Now-playing titles inside an Ogg stream. Icecast refuses title updates on
// Ogg mounts, so on those the title travels in the stream itself: at each new
// title a new encoder child starts with the title as its metadata, the feeder
// moves to it at a block boundary, the old child gets end of input and writes
// the last pages of its stream, and its output is followed on the same socket
// by the new child's, which begins a new chained Ogg stream whose comment
// header carries the title. No audio is lost or doubled and the connection
// stays up; players read the title from the new stream's header.
//
// Thread: stream_ogg_chain runs on the streaming worker's thread, in place of
// the plain encoder run; it starts one feeder thread and one log thread per
// child.
#pragma once

#include <string>
#include <vector>

#include "base/channel.h"
#include "base/messages.h"
#include "platform/socket.h"
#include "stream/encoder.h"

namespace kestrova {

// The chain's state across the connections of one transmission.
struct OggTitles {
    Receiver<std::string> titles;  // from the metadata watcher
    std::string current;           // the title of the stream being sent
};

// The encoder's arguments with the title as stream metadata (unchanged when
// the title is empty).
std::vector<std::string> ffmpeg_args_with_title(const EncoderParams& params,
                                                const std::string& title);

enum class ChainEnd { EncoderEnded, SocketFailed, NotStarted };

// Runs the encoder chain for one accepted connection until its output ends,
// the socket fails, or (after a stop) the grace time runs out. NotStarted
// when not even the first child could be started.
ChainEnd stream_ogg_chain(const std::string& program, const EncoderParams& params,
                          Receiver<AudioBlock>& audio_rx, const StopFlag& stop_flag, Socket& socket,
                          OggTitles& titles);

}  // namespace kestrova
