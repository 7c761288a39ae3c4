/*
 * Turns arbitrary chunks of encoded audio into whole pages or frames by buffering them and
 * scanning for sync words. feed appends a slice to pending_ and runs process, which moves start_
 * past skipped bytes and finished units; feed then erases that prefix. ogg_page_at and frame_at
 * judge the bytes at start_ without moving it, and process acts on the answer: wait, skip a byte
 * or hand the unit on. Spans given to the handler point into pending_, so they are valid only
 * during the call.
 */
#include "stream/clean_points.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kestrova {

namespace {

constexpr std::size_t kOggHeaderBytes = 27;
constexpr std::uint8_t kOggContinued = 0x01;
constexpr std::uint8_t kOggBos = 0x02;
// Header pages beyond this (a comment header carrying a large picture) are
// passed on as audio pages, so a header that never ends cannot grow without
// limit.
constexpr std::size_t kMaxHeaderBytes = 4 * kMaxUnitBytes;

// Input is taken in slices of this size, so what is held never exceeds one
// unit and one slice, however large a chunk the caller passes.
constexpr std::size_t kSlice = 4096;

// Each entry is the remainder of one byte shifted through the polynomial, most significant bit
// first, so the checksum can advance a byte at a time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

std::uint32_t read_le32(const std::uint8_t* p) {
    // The top byte is widened before the shift because as an int it could reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// What a frame header says: its length, the fields every frame of one stream
// shares, and whether a listener can start at it.
struct FrameHeader {
    std::size_t length = 0;
    std::uint32_t signature = 0;
    bool clean = true;
};

// The fewest bytes the matching header parser reads; frame_at must have that many before calling
// it.
std::size_t frame_header_bytes(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::Mp3:
            return 4;
        case AudioCodec::Aac:
            return 7;
        default:
            return 6;
    }
}

// Needs 4 readable bytes. The length is computed from bitrate and sample rate, since an MPEG audio
// header does not store it.
bool mpeg_audio_header(const std::uint8_t* p, FrameHeader& out) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3 || (p[3] & 3) == 2) {
        return false;  // reserved values, or a free-format frame whose length is not given
    }
    static constexpr std::uint16_t kBitrates[5][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 I
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 II
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 III
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 I
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 II, III
    };
    static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const std::uint32_t bitrate = kBitrates[table][bitrate_index - 1] * 1000u;
    // MPEG-2 halves the base rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    const std::uint32_t rate = kRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const std::uint32_t padding = (p[2] >> 1) & 1;
    if (layer == 3) {
        out.length = (12 * bitrate / rate + padding) * 4;
    } else {
        const std::uint32_t factor = (layer == 1 && !mpeg1) ? 72 : 144;
        // For MPEG-1 layer III at 128 kbit/s and 44100 Hz, 144 * 128000 / 44100 rounds down to 417
        // bytes, or 418 with padding.
        out.length = factor * bitrate / rate + padding;
    }
    const bool mono = (p[3] >> 6) == 3;
    // Bitrate and padding are left out because they may change from frame to frame; the CRC bit is
    // masked off too. Of the channel mode only mono or not counts, so a switch between stereo and
    // joint stereo keeps the stream in step.
    out.signature = (static_cast<std::uint32_t>(p[1] & 0xFE) << 8) | (rate_index << 1) | mono;
    return true;
}

bool adts_header(const std::uint8_t* p, FrameHeader& out) {
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;  // sync, layer 0
    const int rate_index = (p[2] >> 2) & 0xF;
    if (rate_index >= 13) return false;
    const bool has_crc = (p[1] & 1) == 0;
    // A 13-bit length spread over three bytes, header included: low bits 0 in p[3], 46 in p[4] and
    // 3 in the top of p[5] give 46 * 8 + 3 = 371.
    out.length = ((p[3] & 3u) << 11) | (static_cast<std::size_t>(p[4]) << 3) | (p[5] >> 5);
    // A length shorter than its own header is false sync; a zero length would also keep process
    // from advancing.
    if (out.length < (has_crc ? 9u : 7u)) return false;
    const std::uint32_t channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
    out.signature = (static_cast<std::uint32_t>(p[1] & 0xFE) << 16) |
                    (static_cast<std::uint32_t>(p[2] & 0xFC) << 8) | channels;
    return true;
}

// AC-3 and E-AC-3 share the sync word; the bitstream id tells them apart.
bool dolby_header(const std::uint8_t* p, FrameHeader& out) {
    if (p[0] != 0x0B || p[1] != 0x77) return false;
    const int bsid = p[5] >> 3;
    const int fscod = p[4] >> 6;
    if (bsid <= 10) {
        const int frmsizecod = p[4] & 0x3F;
        // Two size codes share each of the 19 bitrates, so 37 is the last that indexes the table.
        if (fscod == 3 || frmsizecod >= 38) return false;
        static constexpr std::uint16_t kBitrates[19] = {
            32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
        static constexpr std::uint32_t kRates[3] = {48000, 44100, 32000};
        // 1536 samples per frame, in 16-bit words; 44.1 kHz pads odd codes.
        const std::uint32_t words = kBitrates[frmsizecod / 2] * 96000u / kRates[fscod] +
                                    (fscod == 1 ? (frmsizecod & 1) : 0);
        // Size code 20 means 192 kbit/s: 384 words or 768 bytes at 48 kHz. At 44.1 kHz it gives
        // 417 words, and code 21 gives 418.
        out.length = words * 2;
        out.signature = (static_cast<std::uint32_t>(bsid) << 8) | fscod;
        out.clean = true;
        return true;
    }
    if (bsid > 16) return false;
    const int stream_type = p[2] >> 6;
    if (stream_type == 3) return false;
    if (fscod == 3 && ((p[4] >> 4) & 3) == 3) return false;
    // The field holds the number of 16-bit words minus one, so 767 means 1536 bytes.
    out.length = ((((p[2] & 7u) << 8) | p[3]) + 1) * 2;
    if (out.length < 6) return false;
    // With fscod 3 the rate is in the next two bits; adding 4 keeps those values apart from the
    // ordinary 0 to 2.
    const std::uint32_t rate_bits = fscod == 3 ? 4u | ((p[4] >> 4) & 3u) : fscod;
    // The high bit keeps E-AC-3 signatures distinct from AC-3 ones. The stream type is left out,
    // so dependent frames match the independent ones around them.
    out.signature = 0x10000u | (static_cast<std::uint32_t>(bsid) << 8) | rate_bits;
    // A dependent substream completes the frame before it.
    out.clean = stream_type != 1;
    return true;
}

bool frame_header(AudioCodec codec, const std::uint8_t* p, FrameHeader& out) {
    switch (codec) {
        case AudioCodec::Mp3:
            return mpeg_audio_header(p, out);
        case AudioCodec::Aac:
            return adts_header(p, out);
        default:
            return dolby_header(p, out);
    }
}

// The length of an ID3v2 tag at p (10 bytes there), or 0 when there is none.
std::size_t id3_tag_length(const std::uint8_t* p) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
    std::size_t size = 0;
    for (int i = 6; i < 10; ++i) {
        // Each size byte carries 7 bits, and a set top bit means this is no tag. Final bytes 2 and
        // 1 give 2 * 128 + 1 = 257, hence a tag of 267 bytes without a footer.
        if (p[i] & 0x80) return 0;
        size = (size << 7) | p[i];
    }
    const bool footer = (p[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

// Packets that end in an Ogg page: lacing values below 255.
int packets_ending(const std::uint8_t* page) {
    const int segments = page[26];
    int ends = 0;
    // A value of 255 says the packet goes on: 255, 255, 90 is one packet of 600 bytes, while a
    // page of nothing but 255s ends none.
    for (int i = 0; i < segments; ++i) ends += page[kOggHeaderBytes + i] < 255;
    return ends;
}

}  // namespace

std::uint32_t ogg_page_crc(std::span<const char> page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::uint8_t b = (i >= 22 && i < 26) ? 0 : static_cast<std::uint8_t>(page[i]);
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

CleanPointSplitter::CleanPointSplitter(AudioCodec codec) : codec_(codec) {
    // Room for an unfinished unit plus a slice, so appending does not have to reallocate.
    pending_.reserve(kMaxUnitBytes + kSlice);
}

void CleanPointSplitter::feed(std::span<const char> data, const UnitHandler& on_unit) {
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kSlice);
        pending_.append(data.data(), n);
        data = data.subspan(n);
        process(on_unit);
        // Erasing once per slice, not once per unit, avoids moving the remaining bytes for every
        // small frame.
        pending_.erase(0, start_);
        start_ = 0;
    }
}

void CleanPointSplitter::restart() {
    // The abandoned bytes are counted as skipped before the buffer is cleared.
    skip(pending_.size() - start_);
    pending_.clear();
    start_ = 0;
    id3_left_ = 0;
    in_step_ = false;
}

void CleanPointSplitter::skip(std::size_t n) {
    start_ += n;
    skipped_ += n;
}

CleanPointSplitter::Found CleanPointSplitter::ogg_page_at(std::size_t& length) {
    const std::size_t avail = pending_.size() - start_;
    const auto* p = reinterpret_cast<const std::uint8_t*>(pending_.data() + start_);
    if (avail < kOggHeaderBytes) return Found::NeedMore;
    if (p[4] != 0) return Found::NotHere;  // stream structure version
    const std::size_t segments = p[26];
    // The segment table must be complete before its lengths can be summed.
    if (avail < kOggHeaderBytes + segments) return Found::NeedMore;
    length = kOggHeaderBytes + segments;
    for (std::size_t i = 0; i < segments; ++i) length += p[kOggHeaderBytes + i];
    if (avail < length) return Found::NeedMore;
    const std::span<const char> page(pending_.data() + start_, length);
    // A false "OggS" inside other data fails here, and the search resumes one byte later, so a
    // real page within the span it claimed is still found.
    return ogg_page_crc(page) == read_le32(p + 22) ? Found::Unit : Found::NotHere;
}

CleanPointSplitter::Found CleanPointSplitter::frame_at(std::size_t& length, bool& clean) {
    const std::size_t header_bytes = frame_header_bytes(codec_);
    const std::size_t avail = pending_.size() - start_;
    const auto* p = reinterpret_cast<const std::uint8_t*>(pending_.data() + start_);
    if (avail < header_bytes) return Found::NeedMore;
    FrameHeader frame;
    if (!frame_header(codec_, p, frame)) return Found::NotHere;
    // Once in step, a frame needn't wait for its successor, which would delay every frame by one.
    if (in_step_) {
        if (frame.signature != signature_) return Found::NotHere;
        if (avail < frame.length) return Found::NeedMore;
    } else {
        // Out of step, a frame counts only when the next one agrees with it.
        if (avail < frame.length + header_bytes) return Found::NeedMore;
        FrameHeader next;
        if (!frame_header(codec_, p + frame.length, next) || next.signature != frame.signature) {
            return Found::NotHere;
        }
        // Only the first of the two agreeing frames is returned now; the second is still in
        // pending_ and is matched against this signature on the next pass.
        in_step_ = true;
        signature_ = frame.signature;
    }
    length = frame.length;
    clean = frame.clean;
    return Found::Unit;
}

void CleanPointSplitter::take_ogg_page(std::size_t length, const UnitHandler& on_unit) {
    const std::span<const char> page(pending_.data() + start_, length);
    const auto* p = reinterpret_cast<const std::uint8_t*>(page.data());
    const std::string_view body(page.data() + kOggHeaderBytes + p[26],
                                length - kOggHeaderBytes - p[26]);
    SplitUnit unit{page, UnitKind::Audio, (p[5] & kOggContinued) == 0};
    if (p[5] & kOggBos) {
        // Opus has two header packets (identification, comments); Vorbis has
        // three; for anything else the BOS page stands for the header.
        int packets = 1;
        if (body.starts_with("OpusHead")) packets = 2;
        if (body.starts_with("\x01vorbis")) packets = 3;
        header_ = std::make_shared<const std::string>(page.data(), page.size());
        // An Opus BOS page normally ends one packet, leaving 2 - 1 = 1. A comment packet spread
        // over pages keeps the count at 1 until the page in which it ends.
        header_packets_left_ = std::max(0, packets - packets_ending(p));
        unit.kind = UnitKind::Header;
    } else if (header_packets_left_ > 0 && header_->size() + length <= kMaxHeaderBytes) {
        // Extends a copy, because holders of the earlier header pointer must not see their text
        // change.
        auto longer = std::make_shared<std::string>(*header_);
        longer->append(page.data(), page.size());
        header_ = std::move(longer);
        header_packets_left_ = std::max(0, header_packets_left_ - packets_ending(p));
        unit.kind = UnitKind::Header;
    } else {
        // Also reached when the header would pass the size limit; clearing the count makes
        // header_complete true and ends the collecting.
        header_packets_left_ = 0;
    }
    // The header is updated first, so a handler that calls header() already sees this page in it.
    on_unit(unit);
    start_ += length;
}

// Consumes what it can from start_ on and returns when more input is needed. Every pass that goes
// round again has skipped bytes, taken a unit or begun a tag, so the loop ends.
void CleanPointSplitter::process(const UnitHandler& on_unit) {
    const bool ogg = codec_ == AudioCodec::Opus;
    for (;;) {
        // A tag can be far larger than the buffer, so it is counted down across calls instead of
        // being held whole.
        if (id3_left_ > 0) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(id3_left_, pending_.size() - start_));
            skip(n);
            id3_left_ -= n;
            if (id3_left_ > 0) return;
        }
        const std::string_view rest(pending_.data() + start_, pending_.size() - start_);
        if (rest.empty()) return;

        // Skip to the next possible sync word, keeping a tail that may be the
        // start of one.
        std::size_t at;
        if (ogg) {
            at = rest.find("OggS");
            // Up to three bytes may be the beginning of "OggS" and stay; on the next pass
            // ogg_page_at finds them too few and asks for more.
            if (at == std::string_view::npos) at = rest.size() > 3 ? rest.size() - 3 : 0;
        } else {
            if (!in_step_ && rest.size() >= 10) {
                const std::size_t tag =
                    id3_tag_length(reinterpret_cast<const std::uint8_t*>(rest.data()));
                if (tag > 0) {
                    id3_left_ = tag;
                    continue;
                }
            } else if (!in_step_ && std::string_view("ID3").starts_with(rest.substr(0, 3))) {
                return;  // perhaps an ID3 tag: wait for its header
            }
            // Only the first sync byte is sought, so no tail is kept; the header parsers check the
            // rest.
            at =
                rest.find(codec_ == AudioCodec::Mp3 || codec_ == AudioCodec::Aac ? '\xFF' : '\x0B');
            if (at == std::string_view::npos) at = rest.size();
            // Bytes between frames mean the stream was broken, so two agreeing frames are required
            // again.
            if (at > 0) in_step_ = false;
        }
        if (at > 0) {
            skip(at);
            continue;
        }

        std::size_t length = 0;
        bool clean = true;
        const Found found = ogg ? ogg_page_at(length) : frame_at(length, clean);
        if (found == Found::NeedMore) return;
        if (found == Found::NotHere) {
            in_step_ = false;
            // One byte is enough to get past the false sync without jumping over a real one close
            // behind it.
            skip(1);
            continue;
        }
        if (ogg) {
            take_ogg_page(length, on_unit);
        } else {
            on_unit(SplitUnit{std::span<const char>(pending_.data() + start_, length),
                              UnitKind::Audio, clean});
            start_ += length;
        }
    }
}

}  // namespace kestrova
