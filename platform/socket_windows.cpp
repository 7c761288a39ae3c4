// Sockets on Windows (Winsock 2).
//
// - WSAStartup runs once, on first use, and is never undone: the program uses
//   sockets until it exits.
// - Each socket is tied to one auto-reset event with WSAEventSelect (which
//   also makes it non-blocking) for FD_CONNECT, FD_READ, FD_WRITE and
//   FD_CLOSE. Every operation first tries the call and waits on the event
//   (beside a WakeEvent) only after WSAEWOULDBLOCK; FD_READ and FD_WRITE are
//   re-armed by exactly those failed calls, so no readiness is missed.
//   WSAEnumNetworkEvents then clears the recorded events before the retry.
// - Sockets are not inherited by children (WSA_FLAG_NO_HANDLE_INHERIT).
// - There is no SIGPIPE: a send to a peer that went away fails.
// - The peer's receive window comes from SIO_TCP_INFO (Windows 10 1703 and
//   later); Wine does not answer it, and the window then goes unread.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/socket.h"
#include "platform/windows_util.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kEvents = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

NetError wsa_error(int code) {
    return NetError{windows::error_text(static_cast<DWORD>(code))};
}

DWORD millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// SIO_TCP_INFO version 0, as the system defines it; mingw-w64 declares it
// only when building for Windows 10 1703 and later, and the call simply
// fails on systems without it.
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
    ULONG State;  // TCPSTATE
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

enum class Woke { event, timeout, wake, failed };

// Waits for the socket's event or `wake`, then clears the recorded network
// events into `seen`.
Woke wait_event(SOCKET s, HANDLE event, DWORD timeout, const WakeEvent* wake,
                WSANETWORKEVENTS* seen = nullptr) {
    HANDLE waits[2] = {event, wake != nullptr ? reinterpret_cast<HANDLE>(wake->native()) : nullptr};
    DWORD which = WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, timeout);
    if (which == WAIT_TIMEOUT) return Woke::timeout;
    if (which == WAIT_OBJECT_0 + 1) return Woke::wake;
    if (which != WAIT_OBJECT_0) return Woke::failed;
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(s, event, &events) != 0) return Woke::failed;
    if (seen != nullptr) *seen = events;
    return Woke::event;
}

// A new non-inherited socket tied to a new event; false with the error in `error`.
bool open_socket(int family, std::intptr_t& native, std::intptr_t& event, int& error) {
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return false;
    }
    WSAEVENT e = WSACreateEvent();
    if (e == WSA_INVALID_EVENT || WSAEventSelect(s, e, kEvents) != 0) {
        error = WSAGetLastError();
        if (e != WSA_INVALID_EVENT) WSACloseEvent(e);
        closesocket(s);
        return false;
    }
    native = static_cast<std::intptr_t>(s);
    event = reinterpret_cast<std::intptr_t>(e);
    return true;
}

// A new event tied to `s` for the events every socket waits on; 0 when the
// system refuses one.
std::intptr_t select_socket_events(SOCKET s) {
    WSAEVENT e = WSACreateEvent();
    if (e == WSA_INVALID_EVENT || WSAEventSelect(s, e, kEvents) != 0) {
        if (e != WSA_INVALID_EVENT) WSACloseEvent(e);
        return 0;
    }
    return reinterpret_cast<std::intptr_t>(e);
}

}  // namespace

std::variant<std::vector<SocketAddress>, NetError> resolve_tcp(const std::string& host,
                                                               const std::string& port) {
    if (!winsock_ready()) return NetError{"Winsock"};
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    int rc =
        GetAddrInfoW(windows::widen(host).c_str(), windows::widen(port).c_str(), &hints, &list);
    if (rc != 0) return wsa_error(rc);
    std::vector<SocketAddress> addresses;
    for (ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
        const auto* raw = reinterpret_cast<const std::byte*>(a->ai_addr);
        addresses.push_back({a->ai_family, {raw, raw + a->ai_addrlen}});
    }
    FreeAddrInfoW(list);
    return addresses;
}

void Socket::close() {
    tls_.reset();
    if (native_ != kInvalid) closesocket(static_cast<SOCKET>(native_));
    if (event_ != 0) WSACloseEvent(reinterpret_cast<WSAEVENT>(event_));
    native_ = kInvalid;
    event_ = 0;
}

void Socket::limit_send_buffer(int bytes) {
    if (native_ == kInvalid) return;
    setsockopt(static_cast<SOCKET>(native_), SOL_SOCKET, SO_SNDBUF,
               reinterpret_cast<const char*>(&bytes), static_cast<int>(sizeof bytes));
}

std::variant<Socket, NetError> Socket::connect(const SocketAddress& address,
                                               std::chrono::milliseconds limit) {
    if (!winsock_ready()) return NetError{"Winsock"};
    Socket socket;
    int error = 0;
    if (!open_socket(address.family, socket.native_, socket.event_, error)) return wsa_error(error);
    auto s = static_cast<SOCKET>(socket.native_);
    if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                  static_cast<int>(address.bytes.size())) == 0) {
        return socket;
    }
    error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return wsa_error(error);
    auto deadline = Clock::now() + limit;
    for (;;) {
        WSANETWORKEVENTS seen{};
        switch (wait_event(s, reinterpret_cast<HANDLE>(socket.event_), millis_left(deadline),
                           nullptr, &seen)) {
            case Woke::event:
                break;
            case Woke::timeout:
            case Woke::wake:
                return wsa_error(WSAETIMEDOUT);
            case Woke::failed:
                return wsa_error(WSAGetLastError());
        }
        if (seen.lNetworkEvents & FD_CONNECT) {
            if (seen.iErrorCode[FD_CONNECT_BIT] != 0)
                return wsa_error(seen.iErrorCode[FD_CONNECT_BIT]);
            return socket;
        }
    }
}

SendResult Socket::send_plain(std::span<const char> data, std::chrono::milliseconds stall_limit,
                              const WakeEvent* wake) {
    if (!is_open()) return {SocketSendStatus::failed, 0};
    auto s = static_cast<SOCKET>(native_);
    SendResult result{SocketSendStatus::ok, 0};
    auto last_progress = Clock::now();
    while (result.sent < data.size()) {
        if (wake != nullptr && wake->is_set()) return {SocketSendStatus::woken, result.sent};
        std::size_t left = data.size() - result.sent;
        int chunk = static_cast<int>(left > 0x10000000 ? 0x10000000 : left);
        int n = ::send(s, data.data() + result.sent, chunk, 0);
        if (n > 0) {
            result.sent += static_cast<std::size_t>(n);
            last_progress = Clock::now();
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
            return {SocketSendStatus::failed, result.sent};
        }
        switch (wait_event(s, reinterpret_cast<HANDLE>(event_),
                           millis_left(last_progress + stall_limit), wake)) {
            case Woke::event:
                break;
            case Woke::timeout:
                return {SocketSendStatus::stalled, result.sent};
            case Woke::wake:
                return {SocketSendStatus::woken, result.sent};
            case Woke::failed:
                return {SocketSendStatus::failed, result.sent};
        }
    }
    return result;
}

WaitStatus Socket::wait_readable_plain(std::chrono::milliseconds limit, const WakeEvent* wake) {
    if (!is_open()) return WaitStatus::failed;
    auto s = static_cast<SOCKET>(native_);
    const bool forever = limit.count() < 0;
    auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : limit);
    for (;;) {
        if (wake != nullptr && wake->is_set()) return WaitStatus::woken;
        // A peek says whether data or the close is already there, and re-arms FD_READ if not.
        char byte;
        int n = ::recv(s, &byte, 1, MSG_PEEK);
        if (n >= 0) return WaitStatus::ready;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return WaitStatus::ready;  // receive reports it
        switch (wait_event(s, reinterpret_cast<HANDLE>(event_),
                           forever ? INFINITE : millis_left(deadline), wake)) {
            case Woke::event:
                break;
            case Woke::timeout:
                return WaitStatus::timeout;
            case Woke::wake:
                return WaitStatus::woken;
            case Woke::failed:
                return WaitStatus::failed;
        }
    }
}

// Without the count of what waits unsent, a window of zero is what says
// that the peer keeps our data out.
std::optional<PeerWindow> Socket::peer_window() const {
    if (!is_open()) return std::nullopt;
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD length = 0;
    if (WSAIoctl(static_cast<SOCKET>(native_), kSioTcpInfo, &version, sizeof version, &info,
                 sizeof info, &length, nullptr, nullptr) != 0 ||
        length < sizeof info || info.BytesOut < info.BytesInFlight) {
        return std::nullopt;
    }
    PeerWindow window;
    window.acked = info.BytesOut - info.BytesInFlight;
    window.edge = window.acked + info.SndWnd;
    window.shut = info.SndWnd == 0;
    return window;
}

Socket::Received Socket::receive_plain(std::span<char> buffer) {
    if (!is_open()) return {0, true};
    int size = static_cast<int>(buffer.size() > 0x10000000 ? 0x10000000 : buffer.size());
    int n = ::recv(static_cast<SOCKET>(native_), buffer.data(), size, 0);
    if (n > 0) return {static_cast<std::size_t>(n), false};
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return {0, false};
    return {0, true};
}

std::variant<Socket, NetError> Socket::listen_loopback(std::uint16_t port) {
    if (!winsock_ready()) return NetError{"Winsock"};
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return wsa_error(WSAGetLastError());
    Socket socket(static_cast<std::intptr_t>(s));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 8) != 0) {
        return wsa_error(WSAGetLastError());
    }
    WSAEVENT e = WSACreateEvent();
    if (e == WSA_INVALID_EVENT || WSAEventSelect(s, e, FD_ACCEPT) != 0) {
        int error = WSAGetLastError();
        if (e != WSA_INVALID_EVENT) WSACloseEvent(e);
        return wsa_error(error);
    }
    socket.event_ = reinterpret_cast<std::intptr_t>(e);
    return socket;
}

std::uint16_t Socket::local_port() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (!is_open() || getsockname(static_cast<SOCKET>(native_),
                                  reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

std::optional<Socket> Socket::accept(std::chrono::milliseconds limit, const WakeEvent* wake) {
    if (!is_open()) return std::nullopt;
    SOCKET s = static_cast<SOCKET>(native_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        SOCKET accepted = ::accept(s, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
            // The accepted socket inherits the listener's event selection: tie
            // it to an event of its own, for the events every socket waits on.
            Socket other(static_cast<std::intptr_t>(accepted));
            other.event_ = select_socket_events(accepted);
            if (other.event_ == 0) return std::nullopt;
            return other;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
        if (wait_event(s, reinterpret_cast<HANDLE>(event_), millis_left(deadline), wake) !=
            Woke::event) {
            return std::nullopt;
        }
    }
}

std::optional<std::pair<Socket, Socket>> make_socket_pair() {
    // No socketpair on Windows: a one-off listener on the loopback address.
    if (!winsock_ready()) return std::nullopt;
    SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(listener);
        return std::nullopt;
    }
    const auto* raw = reinterpret_cast<const std::byte*>(&address);
    auto connected = Socket::connect({AF_INET, {raw, raw + length}}, std::chrono::seconds(5));
    SOCKET accepted = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (!std::holds_alternative<Socket>(connected) || accepted == INVALID_SOCKET) {
        if (accepted != INVALID_SOCKET) closesocket(accepted);
        return std::nullopt;
    }
    Socket other(static_cast<std::intptr_t>(accepted));
    other.event_ = select_socket_events(accepted);
    if (other.event_ == 0) return std::nullopt;
    return std::pair<Socket, Socket>{std::move(std::get<Socket>(connected)), std::move(other)};
}

}  // namespace kestrova
