// One raw HTTP exchange with a server on 127.0.0.1: the request bytes go out
// exactly as given (malformed ones included) and everything the server
// answers until it closes comes back (empty when nothing answered).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "platform/socket.h"

namespace kestrova::test {

inline std::string http_exchange(uint16_t port, const std::string& request) {
    using namespace std::chrono_literals;
    auto connected = Socket::connect_any("127.0.0.1", std::to_string(port), 2s);
    if (!std::holds_alternative<Socket>(connected)) return {};
    Socket socket = std::move(std::get<Socket>(connected));
    socket.send(request, 5s);
    std::string answer;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || socket.wait_readable(left) != WaitStatus::ready) break;
        Socket::Received got = socket.receive(buffer);
        if (got.closed) break;
        answer.append(buffer, got.bytes);
    }
    return answer;
}

// The status code of an answer ("HTTP/1.0 202 ..." gives 202), 0 for none.
inline int http_code(const std::string& answer) {
    return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

}  // namespace kestrova::test
