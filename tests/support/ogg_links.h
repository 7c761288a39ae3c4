// Ogg data as a listener or a file holds it, split into its chained streams
// and their packets, for tests that look inside an Ogg Opus stream.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

// One chained stream: its pages as received, and the packets they carry.
struct Link {
    uint32_t serial = 0;
    std::string pages;
    std::vector<std::string> packets;
};

// Splits Ogg data into its chained streams, in order of their first page.
inline std::vector<Link> split_links(const std::string& data) {
    std::vector<Link> links;
    std::map<uint32_t, size_t> index;
    std::map<uint32_t, std::string> partial;
    size_t at = data.find("OggS");
    while (at != std::string::npos && at + 27 <= data.size()) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(data[at + i]); };
        uint32_t serial = byte(14) | byte(15) << 8 | byte(16) << 16 | uint32_t(byte(17)) << 24;
        size_t segments = byte(26);
        if (at + 27 + segments > data.size()) break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += byte(27 + i);
        size_t length = 27 + segments + body;
        if (at + length > data.size()) break;
        if (!index.count(serial)) {
            index[serial] = links.size();
            links.push_back({serial, {}, {}});
        }
        Link& link = links[index[serial]];
        link.pages.append(data, at, length);
        size_t p = at + 27 + segments;
        for (size_t i = 0; i < segments; ++i) {
            size_t lace = byte(27 + i);
            partial[serial].append(data, p, lace);
            p += lace;
            if (lace < 255)
                link.packets.push_back(std::move(partial[serial])), partial[serial].clear();
        }
        at += length;
    }
    return links;
}

// The "title" comment of an OpusTags packet, if any.
inline std::optional<std::string> title_of(const Link& link) {
    for (const std::string& packet : link.packets) {
        if (packet.rfind("OpusTags", 0) != 0) continue;
        auto u32 = [&](size_t i) {
            return static_cast<uint32_t>(static_cast<uint8_t>(packet[i]) |
                                         static_cast<uint8_t>(packet[i + 1]) << 8 |
                                         static_cast<uint8_t>(packet[i + 2]) << 16 |
                                         static_cast<uint8_t>(packet[i + 3]) << 24);
        };
        size_t p = 8;
        p += 4 + u32(p);  // vendor
        uint32_t count = u32(p);
        p += 4;
        for (uint32_t i = 0; i < count && p + 4 <= packet.size(); ++i) {
            uint32_t len = u32(p);
            std::string comment = packet.substr(p + 4, len);
            p += 4 + len;
            std::string key = comment.substr(0, comment.find('='));
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == "title") return comment.substr(comment.find('=') + 1);
        }
    }
    return std::nullopt;
}

// Whether the chained stream begins as a player needs it to: a BOS page
// holding the identification header, then the comment header.
inline bool begins_with_headers(const Link& link) {
    return link.pages.size() > 27 && (static_cast<uint8_t>(link.pages[5]) & 0x02) != 0 &&
           link.packets.size() >= 2 && link.packets[0].rfind("OpusHead", 0) == 0 &&
           link.packets[1].rfind("OpusTags", 0) == 0;
}

}  // namespace kestrova::test
