// The station information headers of the source login: name, description,
// genre, website, directory listing and the stream's audio parameters, for
// the server's status page and the directories it reports to.
#pragma once

#include <string>
#include <string_view>

#include "config/station.h"
#include "stream/encoder.h"

namespace kestrova {

// A header value with line breaks and other control characters removed; UTF-8
// text stays as it is. Nothing the operator types can end the header early.
std::string header_value(std::string_view text);

// The text in ISO-8859-1: typographic dashes, quotes and the ellipsis become
// their plain forms ("-", "'", "\"", "..."); every other character beyond
// it, and each byte that is not UTF-8, becomes "?".
std::string latin1_from_utf8(std::string_view text);

// The header lines ("ice-name: ...\r\n" and so on) to add to the login; a
// text header is left out when its value is empty after cleaning. Texts go
// as UTF-8 to Ogg (Opus) mounts and in Latin-1 to the others, which is how
// Icecast reads them.
std::string station_headers(const StationConfig& station, const EncoderParams& params);

// The same information as a Shoutcast v1 login's header lines
// ("icy-name:...\r\n"): name, genre, website, directory listing and bitrate,
// in the same encoding as station_headers (the protocol has no description).
std::string shoutcast_station_headers(const StationConfig& station, const EncoderParams& params);

}  // namespace kestrova
