#include "stream/metadata.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "platform/files.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "stream/log.h"
#include "stream/receive_wait.h"
#include "stream/text_fill.h"

namespace kestrova {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kAnswerLimit = std::chrono::seconds(3);
constexpr auto kStopSlice = std::chrono::milliseconds(100);

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::optional<std::string> read_text_file(const std::string& path) {
    std::optional<std::string> text =
        read_regular_file(path, std::numeric_limits<std::size_t>::max());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// Text between <tag> and </tag>, if present.
std::optional<std::string> element_text(std::string_view body, std::string_view tag) {
    std::string open = fill_text("<{}>", tag);
    std::string close = fill_text("</{}>", tag);
    size_t a = body.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    size_t b = body.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(a, b - a));
}

std::string strip_tags(std::string_view html) {
    std::string out;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out += c;
        }
    }
    return trim_unicode_whitespace(out);
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

// Icecast answers 200 with an <iceresponse> whose message says whether the
// update was taken ("Metadata update successful") or not ("Mountpoint will
// not accept URL updates" on Ogg mounts); errors come as 4xx pages.
MetadataResult judge_answer(std::string_view answer) {
    if (answer.empty()) return {false, "Sin respuesta del servidor"};
    size_t eol = answer.find('\n');
    std::string_view status_line = answer.substr(0, eol);
    if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
    size_t header_end = answer.find("\r\n\r\n");
    std::string_view body =
        header_end == std::string_view::npos ? std::string_view() : answer.substr(header_end + 4);
    std::optional<std::string> message = element_text(body, "message");

    // "HTTP/1.x 200 ..." : the code is the second word of the status line.
    size_t space = status_line.find(' ');
    std::string_view code =
        space == std::string_view::npos ? std::string_view() : status_line.substr(space + 1, 3);
    if (code == "200") {
        if (!message || contains_ignoring_case(*message, "success")) return {true, {}};
        return {false, *message};
    }
    if (message) return {false, *message};
    std::string text = strip_tags(element_text(body, "body").value_or(std::string(body)));
    if (!text.empty()) return {false, text};
    return {false, std::string(status_line)};
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string trim_unicode_whitespace(std::string_view text) {
    // Assumes valid UTF-8 (the watcher checks before trimming).
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = std::max<size_t>(utf8_sequence_length(text, begin), 1);
        if (!is_white_space(utf8_code_point(text, begin, len))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(utf8_code_point(text, start, end - start))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

MetadataResult send_icecast_metadata(const std::string& ip, const std::string& port,
                                     const std::string& mount, const std::string& authorization,
                                     const std::string& text) {
    auto connected = Socket::connect_any(ip, port, kConnectLimit);
    if (auto* error = std::get_if<NetError>(&connected)) return {false, error->text};
    Socket socket = std::move(std::get<Socket>(connected));
    // Without the charset Icecast takes the title for Latin-1 and mangles accents.
    std::string request = fill_text(
        "GET /admin/metadata?mount={}&mode=updinfo&song={}&charset=UTF-8 HTTP/1.0\r\n"
        "Authorization: Basic {}\r\nConnection: close\r\n\r\n",
        mount, percent_encode(text), authorization);
    if (socket.send(request, kAnswerLimit).status != SocketSendStatus::ok) {
        return {false, "No se pudo enviar la petición"};
    }
    std::string answer = socket.read_answer(8192, kAnswerLimit);
    return judge_answer(answer);
}

void run_metadata_watcher(MetadataWatch watch) {
    set_current_thread_name("metadata");
    try {
        std::string last_sent;    // the last title the server took
        std::string last_failed;  // the last title refused, logged once
        for (;;) {
            if (watch.stop_flag->load(std::memory_order_acquire)) return;
            std::optional<std::string> content = read_text_file(watch.path);
            if (content) {
                std::string title = trim_unicode_whitespace(*content);
                if (!title.empty() && title != last_sent) {
                    MetadataResult result = send_icecast_metadata(watch.ip, watch.port, watch.mount,
                                                                  watch.authorization, title);
                    if (result.accepted) {
                        last_sent = title;
                        last_failed.clear();
                        log_line(fill_text("[Metadata] Actualizado: {}\n", title));
                    } else if (title != last_failed) {
                        last_failed = title;
                        log_line(fill_text("[Metadata] No actualizado: {} ({})\n", title,
                                           result.reason));
                    }
                }
            }
            if (sleep_unless_stopped(*watch.stop_flag, watch.interval, kStopSlice)) return;
        }
    } catch (...) {
        // A thread body must not let an exception escape; the watcher just ends.
    }
}

}  // namespace kestrova
