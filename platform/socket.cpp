// The parts of the socket layer that only use its own interface, shared by
// both platforms.
#include "platform/socket.h"

namespace kestrova {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed before its members are overwritten, or its
        // descriptor would be lost.
        close();
        native_ = std::exchange(other.native_, kInvalid);
        event_ = std::exchange(other.event_, 0);
        tls_ = std::move(other.tls_);
    }
    return *this;
}

std::variant<Socket, NetError> Socket::connect_any(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit) {
    auto resolved = resolve_tcp(host, port);
    if (auto* error = std::get_if<NetError>(&resolved)) return *error;
    // This is the answer when the resolver succeeds with an empty list; otherwise each failed
    // attempt replaces it.
    NetError last{"no address"};
    for (const SocketAddress& address : std::get<std::vector<SocketAddress>>(resolved)) {
        auto connected = connect(address, limit);
        if (std::holds_alternative<Socket>(connected)) return connected;
        last = std::get<NetError>(connected);
    }
    return last;
}

using Clock = std::chrono::steady_clock;

std::string Socket::read_answer(std::size_t max_bytes, std::chrono::milliseconds limit,
                                bool (*done)(std::string_view)) {
    Answer answer;
    read_answer_into(answer, max_bytes, limit, done);
    // A member of a local is not moved by a plain return, hence the explicit move.
    return std::move(answer.text);
}

void Socket::read_answer_into(Answer& answer, std::size_t max_bytes,
                              std::chrono::milliseconds limit, bool (*done)(std::string_view)) {
    std::string buffer(max_bytes, '\0');
    // One deadline covers all rounds, so a peer that sends a byte at a time cannot extend the
    // limit.
    auto deadline = Clock::now() + limit;
    while (!answer.closed && answer.text.size() < max_bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (wait_readable(left) != WaitStatus::ready) break;
        // Asks only for the room left: with max_bytes 100 and 90 already read, at most 10 more are
        // taken.
        Received got = receive(std::span(buffer.data(), max_bytes - answer.text.size()));
        if (got.closed) {
            answer.closed = true;
            break;
        }
        answer.text.append(buffer.data(), got.bytes);
        // A round may bring no bytes without the peer having closed; `done` then sees the same
        // text again and the wait resumes.
        if (done != nullptr && done(answer.text)) break;
    }
}

}  // namespace kestrova
