// Cuts the encoder's output into units at which a listener or a file can
// start: whole Ogg pages (Opus), whole MPEG audio frames (MP3), ADTS frames
// (AAC) and AC-3 / E-AC-3 sync frames. The encoder's chunks come in any
// split; bytes that belong to no unit (anything before the first sync word,
// an ID3 tag before MP3 frames, garbage after a corruption) are skipped, and
// the splitter finds the next unit on its own.
//
// A frame format is trusted only once two frames in a row agree (same
// version, layer, rate, channels), so a sync word inside garbage is not taken
// for a frame; once in step, each frame whose header agrees is passed on as
// soon as it is whole. An Ogg page is trusted on its checksum.
//
// Ogg streams begin with header pages (the BOS page, then for Opus the
// OpusTags page or pages) without which no player can start; the splitter
// keeps them as the current header, and a new chained stream (a new BOS page)
// replaces them. The frame formats have no header.
//
// Memory: between calls the splitter holds less than one largest unit
// (65307 bytes for an Ogg page), however the input is split or corrupted.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "config/config.h"

namespace kestrova {

enum class UnitKind {
    Header,  // a header page of an Ogg stream (also kept in header())
    Audio,   // any other page or frame
};

struct SplitUnit {
    std::span<const char> bytes;
    UnitKind kind = UnitKind::Audio;
    // Whether a listener that missed what came before can start here: false
    // for an Ogg page that begins with the rest of a packet from the page
    // before, and for an E-AC-3 dependent frame.
    bool clean = true;
};

using UnitHandler = std::function<void(const SplitUnit&)>;

// The largest unit of any format (an Ogg page with 255 full segments).
inline constexpr std::size_t kMaxUnitBytes = 27 + 255 + 255 * 255;

class CleanPointSplitter {
  public:
    explicit CleanPointSplitter(AudioCodec codec);

    // Takes the next bytes of the encoder's output and passes each unit that
    // is now whole to `on_unit`, in order.
    void feed(std::span<const char> data, const UnitHandler& on_unit);

    // A new encoder child follows: whatever is left of the last one (an
    // unfinished page or frame) can never be completed, so it is skipped.
    // The current header stays until the new stream's BOS page replaces it.
    void restart();

    // The header pages of the current Ogg stream, as far as they have come
    // (null before the first BOS page, and always for the frame formats).
    // A new object each time the header changes, so a unit can keep the one
    // it belongs to.
    std::shared_ptr<const std::string> header() const { return header_; }
    // Whether the current Ogg stream's header pages are all there.
    bool header_complete() const { return header_packets_left_ == 0; }

    // Bytes held for a unit not yet whole.
    std::size_t held_bytes() const { return pending_.size() - start_; }

    // Bytes that belonged to no unit so far.
    std::uint64_t skipped_bytes() const { return skipped_; }

  private:
    enum class Found { Unit, NeedMore, NotHere };

    // Looks for a unit at the start of pending_: its length when one is
    // there, NeedMore when the bytes so far could still be one, NotHere when
    // they cannot.
    Found ogg_page_at(std::size_t& length);
    Found frame_at(std::size_t& length, bool& clean);
    void take_ogg_page(std::size_t length, const UnitHandler& on_unit);
    void skip(std::size_t n);
    void process(const UnitHandler& on_unit);

    AudioCodec codec_;
    std::string pending_;
    std::size_t start_ = 0;  // where the unread part of pending_ begins
    std::uint64_t skipped_ = 0;
    std::uint64_t id3_left_ = 0;  // bytes of an ID3 tag still to skip

    // Frame formats: the fields every frame of the stream shares, once two
    // frames in a row have agreed on them.
    bool in_step_ = false;
    std::uint32_t signature_ = 0;

    std::shared_ptr<const std::string> header_;
    int header_packets_left_ = 0;
};

// The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, no reflection),
// computed with the checksum field read as zero.
std::uint32_t ogg_page_crc(std::span<const char> page);

}  // namespace kestrova
