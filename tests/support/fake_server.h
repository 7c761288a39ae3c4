// A scripted stand-in for a streaming server, for answers a real one never
// gives: it accepts connections on 127.0.0.1, records each request's header
// block, then plays a script of answer pieces (with pauses) and then, as
// asked, closes, keeps the connection open without reading (a stalled
// server), or reads and records everything that follows until the test
// closes the connections or tells it to stop reading. Builds on Linux and on Windows (Winsock,
// where sockets are handles closed with closesocket).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::test {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline void close_socket(SocketHandle s) {
    ::closesocket(s);
}
inline int poll_sockets(WSAPOLLFD* p, ULONG n, int ms) {
    return ::WSAPoll(p, n, ms);
}
using PollEntry = WSAPOLLFD;
constexpr int kSendFlags = 0;
#else
using SocketHandle = int;
inline void close_socket(SocketHandle s) {
    ::close(s);
}
inline int poll_sockets(pollfd* p, nfds_t n, int ms) {
    return ::poll(p, n, ms);
}
using PollEntry = pollfd;
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

struct AnswerPiece {
    std::chrono::milliseconds pause_before{0};
    std::string bytes;
};

// After its answer the server closes, keeps the connection without reading
// (a small receive buffer), or reads until told to stop: with a receive
// buffer of megabytes (`read`) or with the one the system gives and grows
// (`read_own_buffer`, as a real server's).
enum class AfterAnswer { close, hold_unread, read, read_own_buffer };

class FakeServer {
  public:
    FakeServer(std::vector<AnswerPiece> script, bool hold_open)
        : FakeServer(std::move(script), hold_open ? AfterAnswer::hold_unread : AfterAnswer::close) {
    }
    FakeServer(std::vector<AnswerPiece> script, AfterAnswer after)
        : script_(std::move(script)), after_(after) {
#ifdef _WIN32
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);  // counted: balanced in the destructor
#endif
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (after_ == AfterAnswer::hold_unread) {
            // A small receive buffer (inherited by accepted sockets), so a
            // stalled server fills up quickly.
            int small = 4096;
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                         sizeof small);
        } else if (after_ == AfterAnswer::read) {
            // A large one, as a busy real server's grows to: one that stops
            // reading then takes megabytes before its window closes.
            int large = 4 << 20;
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&large),
                         sizeof large);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        done_ = true;
        thread_.join();
        close_socket(listener_);
#ifdef _WIN32
        ::WSACleanup();
#endif
    }

    std::string port_text() const {
        return std::to_string(port_);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // What followed the header block on each connection (when it reads).
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool reads() const {
        return after_ == AfterAnswer::read || after_ == AfterAnswer::read_own_buffer;
    }
    // Closes every connection still open, as a server dropping its sources.
    void close_connections() {
        close_requested_ = true;
    }
    // Leaves every connection open but reads no more, as a server that hangs.
    void stop_reading() {
        reading_ = false;
    }

  private:
    bool wait_readable(SocketHandle fd, int ms) {
        PollEntry p{};
        p.fd = fd;
        p.events = POLLIN;
        return poll_sockets(&p, 1, ms) > 0;
    }
    void serve() {
        struct Open {
            SocketHandle fd;
            size_t index;  // into received_
        };
        std::vector<Open> open;
        auto close_all = [&] {
            for (const Open& o : open) close_socket(o.fd);
            open.clear();
        };
        while (!done_) {
            if (close_requested_.exchange(false)) close_all();
            std::vector<PollEntry> fds(1);
            fds[0].fd = listener_;
            fds[0].events = POLLIN;
            for (const Open& o : open) {
                if (!reads() || !reading_) continue;
                PollEntry entry{};
                entry.fd = o.fd;
                entry.events = POLLIN;
                fds.push_back(entry);
            }
            if (poll_sockets(fds.data(), static_cast<unsigned>(fds.size()), 20) <= 0) continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[65536];
                int n = static_cast<int>(::recv(fds[i].fd, buffer, sizeof buffer, 0));
                if (n <= 0) continue;  // a closed peer: kept until the end like the rest
                std::lock_guard lock(mutex_);
                received_[open[i - 1].index].append(buffer, static_cast<size_t>(n));
            }
            if ((fds[0].revents & POLLIN) == 0) continue;
#ifdef _WIN32
            SocketHandle fd = ::accept(listener_, nullptr, nullptr);
#else
            // Close-on-exec, so a child that a test starts meanwhile does not
            // keep the connection open.
            SocketHandle fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
            if (fd == static_cast<SocketHandle>(-1)) continue;
            std::string request;
            char buffer[1024];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (request.find("\r\n\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline && wait_readable(fd, 50)) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            size_t header_end = request.find("\r\n\r\n");
            std::string rest;
            if (header_end != std::string::npos) {
                rest = request.substr(header_end + 4);
                request.resize(header_end + 4);
            }
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                received_.push_back(rest);
                index = received_.size() - 1;
            }
            for (const AnswerPiece& piece : script_) {
                std::this_thread::sleep_for(piece.pause_before);
                ::send(fd, piece.bytes.data(), static_cast<int>(piece.bytes.size()), kSendFlags);
            }
            if (after_ == AfterAnswer::close) {
                close_socket(fd);
            } else {
                open.push_back({fd, index});
            }
        }
        close_all();
    }

    std::vector<AnswerPiece> script_;
    AfterAnswer after_;
    SocketHandle listener_ = static_cast<SocketHandle>(-1);
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> reading_{true};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// The requests that were logins: not a TLS handshake, nor a connection that
// sent nothing in time (one that only tries whether the server speaks TLS).
inline std::size_t login_requests(FakeServer& server) {
    std::size_t logins = 0;
    for (const std::string& request : server.requests()) {
        if (!request.empty() && request[0] != '\x16') ++logins;
    }
    return logins;
}

}  // namespace kestrova::test
