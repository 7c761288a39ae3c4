// A scripted stand-in for a streaming server, for answers a real one never
// gives: it accepts connections on 127.0.0.1, records each request's header
// block, then plays a script of answer pieces (with pauses) and either closes
// or stays silent until the test ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::test {

struct AnswerPiece {
    std::chrono::milliseconds pause_before{0};
    std::string bytes;
};

class FakeServer {
  public:
    FakeServer(std::vector<AnswerPiece> script, bool hold_open)
        : script_(std::move(script)), hold_open_(hold_open) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        ::close(listener_);
    }

    std::string port_text() const { return std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void serve() {
        std::vector<int> open;
        while (!done_) {
            if (!wait_readable(listener_, 20)) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[1024];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (request.find("\r\n\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline && wait_readable(fd, 50)) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            for (const AnswerPiece& piece : script_) {
                std::this_thread::sleep_for(piece.pause_before);
                ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
            }
            if (hold_open_) {
                open.push_back(fd);
            } else {
                ::close(fd);
            }
        }
        for (int fd : open) ::close(fd);
    }

    std::vector<AnswerPiece> script_;
    bool hold_open_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kestrova::test
