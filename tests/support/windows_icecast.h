// The real Icecast that the Windows tests under Wine share. A Windows program
// cannot start a Linux one, so CTest starts the server on the Linux host
// before those tests (tests/stream/windows_icecast.sh) and leaves in a folder
// what they need: its ports on 127.0.0.1 (a plain one and a TLS one), its
// admin password, the self-signed certificate it serves for "localhost" and
// its log folder; and, for the TLS refusals, the ports of a second server
// serving a chain and of one speaking TLS 1.1 only, and the chain's root.
// The tests read that folder, and Icecast's access log, through Wine's Z:
// drive (the Linux root). Tests running alongside share the server: each
// uses mounts of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/text.h"
#include "support/http_exchange.h"

namespace kestrova::test {

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SharedIcecast {
    uint16_t port = 0;
    uint16_t tls_port = 0;
    uint16_t chain_tls_port = 0;      // a second server's, serving an intermediate-signed chain
    uint16_t tls11_port = 0;          // a server speaking TLS 1.1 only, with `certificate`
    std::string certificate;          // the certificate's PEM file, a Windows path
    std::string root_certificate;     // the root the chain ends in, a Windows path
    std::string admin_authorization;  // Base64 of "admin:<password>"
    std::filesystem::path log_dir;

    std::string port_text() const { return std::to_string(port); }
    std::string tls_port_text() const { return std::to_string(tls_port); }
    // The server's status page, as JSON (empty when it did not answer).
    std::string status() const {
        return http_exchange(port, "GET /status-json.xsl HTTP/1.0\r\n\r\n");
    }
    std::string access_log() const { return read_whole_file(log_dir / "access.log"); }
};

// What the set-up left in `folder` (a Windows path); throws when it is not
// there, as when the test runs without CTest's set-up before it.
inline SharedIcecast shared_icecast(const std::filesystem::path& folder) {
    auto field = [&](const char* name) {
        std::string value = read_whole_file(folder / name);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        if (value.empty()) {
            throw std::runtime_error("no " + std::string(name) + " in " + folder.string() +
                                     ": the server is started by CTest's set-up test");
        }
        return value;
    };
    SharedIcecast server;
    server.port = static_cast<uint16_t>(std::stoi(field("port")));
    server.tls_port = static_cast<uint16_t>(std::stoi(field("tls_port")));
    server.chain_tls_port = static_cast<uint16_t>(std::stoi(field("chain_tls_port")));
    server.tls11_port = static_cast<uint16_t>(std::stoi(field("tls11_port")));
    server.certificate = (folder / "certificate.pem").string();
    server.root_certificate = (folder / "root.pem").string();
    server.admin_authorization = base64_encode("admin:" + field("admin_password"));
    server.log_dir = "Z:" + field("log_dir");
    return server;
}

}  // namespace kestrova::test
