// A real Icecast 2 server for tests: its own configuration and log folder in
// a fresh temporary directory, listening on the loopback addresses on a free
// port (or a given one, to restart on the same port), started and stopped by
// pid.
//
// Icecast refuses to run as root unless it drops privileges, so the config
// has it change owner to nobody; the temporary directory is readable and the
// log folder writable by that user.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/build_paths.h"
#include "support/process.h"
#include "support/wait_until.h"

namespace kestrova::test {

inline sockaddr_in loopback_address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A port on 127.0.0.1 that was free a moment ago. Taken below the kernel's
// ephemeral range, so an outgoing connection of a test running alongside
// cannot grab it before the server binds it.
// With `and_next`, the port after it was free too.
inline int free_tcp_port(bool and_next = false) {
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                               static_cast<unsigned>(std::random_device{}()));
    auto is_free = [](int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback_address(port);
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return free;
    };
    for (;;) {
        int port = 20000 + static_cast<int>(random() % 12000);
        if (is_free(port) && (!and_next || is_free(port + 1))) return port;
    }
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_address(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// A plain HTTP/1.0 GET against 127.0.0.1; the whole answer, headers included
// (empty when nothing answered).
inline std::string http_get(int port, const std::string& target, const std::string& auth = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_address(port);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\n";
        if (!auth.empty()) request += "Authorization: Basic " + auth + "\r\n";
        request += "\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
        }
    }
    ::close(fd);
    return answer;
}

inline std::string http_body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class IcecastServer {
  public:
    static constexpr const char* source_password = "quillfox907";
    static constexpr const char* admin_user = "admin";
    static constexpr const char* admin_password = "copperwren12";

    // Starts at once; throws when the server does not come up. With a
    // `shoutcast_mount`, the server also takes Shoutcast v1 sources on the
    // next port (on 127.0.0.1), streaming them on that mount. With a
    // `tls_pem` (certificate and key in one PEM file), it also serves TLS on
    // tls_port() (on 127.0.0.1 and ::1).
    explicit IcecastServer(int port = 0, std::string shoutcast_mount = {},
                           std::filesystem::path tls_pem = {})
        : shoutcast_mount_(std::move(shoutcast_mount)),
          tls_pem_(std::move(tls_pem)),
          port_(port != 0 ? port : free_tcp_port(!shoutcast_mount_.empty())) {
        char pattern[] = "/tmp/kestrova-icecast-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "log");
        ::chmod(dir_.c_str(), 0755);
        ::chmod((dir_ / "log").c_str(), 0777);
        if (!tls_pem_.empty()) {
            // Where the server, no longer root, can read it.
            std::filesystem::copy_file(tls_pem_, dir_ / "tls.pem");
            ::chmod((dir_ / "tls.pem").c_str(), 0644);
        }
        // A port picked at random may be taken by a parallel test before the
        // server binds it: then try another, unless the caller fixed the port.
        for (int attempt = 0;; ++attempt) {
            write_config();
            try {
                start();
                return;
            } catch (const std::exception&) {
                if (port != 0 || attempt == 4) {
                    std::error_code ec;
                    std::filesystem::remove_all(dir_, ec);
                    throw;
                }
                port_ = free_tcp_port(!shoutcast_mount_.empty());
                tls_port_ = 0;
            }
        }
    }
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;
    ~IcecastServer() {
        kill_server();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string port_text() const { return std::to_string(port_); }
    pid_t pid() const { return process_.pid(); }
    const std::filesystem::path& dir() const { return dir_; }

    // (Re)starts the server on the same port and waits until it accepts.
    void start() {
        if (process_.running()) return;
        LaunchOptions options;
        options.output = (dir_ / "stdout.log").string();
        options.append = true;
        process_ =
            TestProcess({"/usr/bin/icecast2", "-c", (dir_ / "icecast.xml").string()}, options);
        if (!process_.started()) throw std::runtime_error("cannot start icecast2");
        bool up = false;
        wait_until(
            [&] {
                up = http_get(port_, "/status-json.xsl").find("icestats") != std::string::npos;
                return up || !process_.running();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(50));
        // Icecast carries on when one of its ports cannot be bound.
        if (up && !shoutcast_mount_.empty()) {
            up = accepts(port_ + 1);
        }
        if (up && tls_port_ != 0) up = accepts(tls_port_);
        if (!up) {
            process_.kill();
            throw std::runtime_error("icecast2 did not come up on port " + port_text());
        }
    }

    // SIGKILL and reap: the server vanishes without closing anything cleanly.
    void kill_server() { process_.kill(); }

    std::string get(const std::string& target) const { return http_get(port_, target); }

  private:
    // scripts/icecast.xml.in, the configuration scripts/run uses too,
    // filled in for this server.
    void write_config() {
        std::ifstream in(icecast_template_path);
        if (!in) throw std::runtime_error(std::string("cannot read ") + icecast_template_path);
        std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::pair<std::string, std::string> fields[] = {
            {"@PORT@", port_text()},
            {"@ADMIN_PASSWORD@", admin_password},
            {"@LOG_DIR@", (dir_ / "log").string()},
        };
        for (const auto& [name, value] : fields) {
            for (size_t at = config.find(name); at != std::string::npos;
                 at = config.find(name, at + value.size())) {
                config.replace(at, name.size(), value);
            }
        }
        if (!shoutcast_mount_.empty()) {
            const std::string bind = "<bind-address>127.0.0.1</bind-address>";
            config.insert(config.find(bind) + bind.size(),
                          "<shoutcast-mount>" + shoutcast_mount_ + "</shoutcast-mount>");
        }
        if (!tls_pem_.empty()) {
            if (tls_port_ == 0) tls_port_ = free_tcp_port();
            const std::string sockets = "  <fileserve>";
            for (const char* address : {"127.0.0.1", "::1"}) {
                config.insert(config.find(sockets),
                              "  <listen-socket><port>" + std::to_string(tls_port_) +
                                  "</port><bind-address>" + address +
                                  "</bind-address><ssl>1</ssl></listen-socket>\n");
            }
            const std::string paths = "<paths>";
            config.insert(config.find(paths) + paths.size(),
                          "<ssl-certificate>" + (dir_ / "tls.pem").string() + "</ssl-certificate>");
        }
        std::ofstream(dir_ / "icecast.xml") << config;
    }

    std::string shoutcast_mount_;
    std::filesystem::path tls_pem_;
    int port_;
    int tls_port_ = 0;
    std::filesystem::path dir_;
    TestProcess process_;
};

}  // namespace kestrova::test
