// What a real Icecast server lists about its mounts (status-json.xsl), for
// tests that check what reached the server.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/icecast_server.h"

namespace kestrova::test {

// The entry Icecast lists for `mount`, or null.
inline nlohmann::json listed_source(const IcecastServer& server, const std::string& mount) {
    auto json = nlohmann::json::parse(http_body(server.get("/status-json.xsl")), nullptr, false);
    if (json.is_discarded() || !json["icestats"].contains("source")) return nullptr;
    nlohmann::json sources = json["icestats"]["source"];
    if (!sources.is_array()) sources = nlohmann::json::array({sources});
    for (const auto& s : sources) {
        if (s.value("listenurl", "").ends_with(mount)) return s;
    }
    return nullptr;
}

// The title Icecast lists for `mount`, if any.
inline std::optional<std::string> listed_title(const IcecastServer& server,
                                               const std::string& mount) {
    nlohmann::json source = listed_source(server, mount);
    if (!source.is_object() || !source.contains("title")) return std::nullopt;
    return source["title"].get<std::string>();
}

}  // namespace kestrova::test
