// A listener of a mount on 127.0.0.1, for tests against a real server.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "platform/socket.h"

namespace kestrova::test {

using namespace std::chrono_literals;

// A listener reading the mount's raw bytes (after the HTTP head) on its own
// thread, noting the longest wait between two receipts.
class MountListener {
  public:
    // Returns at once, since connecting happens on the thread; if that fails the thread ends and
    // bytes() stays empty.
    MountListener(int port, const std::string& mount) {
        thread_ = std::thread([this, port, mount] {
            auto connected = Socket::connect_any("127.0.0.1", std::to_string(port), 2s);
            if (!std::holds_alternative<Socket>(connected)) return;
            Socket socket = std::move(std::get<Socket>(connected));
            socket.send("GET " + mount + " HTTP/1.0\r\n\r\n", 2s);
            char buffer[8192];
            std::chrono::steady_clock::time_point last{};
            while (!done_.load()) {
                // The short wait lets the loop see done_ again within about 100 ms on a silent
                // stream, so finish() is not held up by it.
                if (socket.wait_readable(100ms) != WaitStatus::ready) continue;
                Socket::Received got = socket.receive(buffer);
                if (got.closed) break;
                const auto now = std::chrono::steady_clock::now();
                // Locked only after the receive, so readers never wait on the network.
                std::lock_guard<std::mutex> lock(mutex_);
                // The first receipt only sets the start: receipts at 0, 200 and 900 ms give 700
                // ms. A silence still going on is not counted until data ends it.
                if (last != std::chrono::steady_clock::time_point{}) {
                    longest_gap_ = std::max(longest_gap_, now - last);
                }
                last = now;
                all_.append(buffer, got.bytes);
            }
        });
    }
    ~MountListener() { finish(); }
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        // all_ also holds the response head, so this is empty until the blank line ending it has
        // arrived.
        size_t body = all_.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : all_.substr(body + 4);
    }
    // Counts the head too, unlike bytes().
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_.size();
    }
    // In seconds.
    double longest_gap() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration<double>(longest_gap_).count();
    }
    // Can be called again, as the destructor does: a joined thread is no longer joinable.
    std::string finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return bytes();
    }

  private:
    std::atomic<bool> done_{false};
    // Guards all_ and longest_gap_.
    std::mutex mutex_;
    std::string all_;
    std::chrono::steady_clock::duration longest_gap_{};
    std::thread thread_;
};

}  // namespace kestrova::test
