// A scripted stand-in for a streaming server, for answers a real one never
// gives: it accepts connections on 127.0.0.1, records each request's header
// block, then plays a script of answer pieces (with pauses) and either closes
// or stays silent until the test ends. Builds on Linux and on Windows
// (Winsock, where sockets are handles closed with closesocket).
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

class FakeServer {
  public:
    FakeServer(std::vector<AnswerPiece> script, bool hold_open)
        : script_(std::move(script)), hold_open_(hold_open) {
#ifdef _WIN32
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);  // counted: balanced in the destructor
#endif
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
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

  private:
    bool wait_readable(SocketHandle fd, int ms) {
        PollEntry p{};
        p.fd = fd;
        p.events = POLLIN;
        return poll_sockets(&p, 1, ms) > 0;
    }
    void serve() {
        std::vector<SocketHandle> open;
        while (!done_) {
            if (!wait_readable(listener_, 20)) continue;
            SocketHandle fd = ::accept(listener_, nullptr, nullptr);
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
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            for (const AnswerPiece& piece : script_) {
                std::this_thread::sleep_for(piece.pause_before);
                ::send(fd, piece.bytes.data(), static_cast<int>(piece.bytes.size()), kSendFlags);
            }
            if (hold_open_) {
                open.push_back(fd);
            } else {
                close_socket(fd);
            }
        }
        for (SocketHandle fd : open) close_socket(fd);
    }

    std::vector<AnswerPiece> script_;
    bool hold_open_;
    SocketHandle listener_ = static_cast<SocketHandle>(-1);
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kestrova::test
