#include "stream/metadata.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/log.h"
#include "base/receive_wait.h"
#include "base/text_fill.h"
#include "base/thread_body.h"
#include "base/title.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "stream/station_headers.h"

namespace kestrova {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kAnswerLimit = std::chrono::seconds(3);
constexpr auto kStopSlice = std::chrono::milliseconds(100);

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Far beyond any title file: a bigger file (a playlist picked by mistake) is
// not read at all.
constexpr std::size_t kTitleFileMaxBytes = 64 * 1024;

// The title file's text, when it is UTF-8. A file in another encoding is
// skipped (said once in the log through `said_not_utf8`).
std::optional<std::string> read_title_file(const std::string& path, bool& said_not_utf8) {
    std::optional<std::string> text = read_regular_file(path_from_utf8(path), kTitleFileMaxBytes);
    if (!text || is_valid_utf8(*text)) return text;
    if (!said_not_utf8) {
        said_not_utf8 = true;
        log_line(fill_text("[Metadata] {} no está en UTF-8: no se envía su título\n", path));
    }
    return std::nullopt;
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

MetadataResult judge_metadata_answer(std::string_view answer) {
    return judge_answer(answer);
}

std::string percent_encode(std::string_view text) {
    return percent_encode_only(text, [](unsigned char c) { return !is_unreserved(c); });
}

std::string percent_encode_only(std::string_view text, bool (*encoded)(unsigned char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!encoded(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

namespace {

// Sends one title request and judges the server's whole answer.
MetadataResult send_title_request(const std::string& ip, const std::string& port,
                                  const std::string& request, const TlsSettings& tls) {
    auto connected = Socket::connect_any(ip, port, kConnectLimit);
    if (auto* error = std::get_if<NetError>(&connected)) return {false, error->text};
    Socket socket = std::move(std::get<Socket>(connected));
    if (std::string refusal = secure_connection(socket, ip, tls); !refusal.empty()) {
        return {false, refusal};
    }
    if (socket.send(request, kAnswerLimit).status != SocketSendStatus::ok) {
        return {false, "No se pudo enviar la petición"};
    }
    std::string answer = socket.read_answer(8192, kAnswerLimit);
    return judge_answer(answer);
}

void hide(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

}  // namespace

MetadataResult send_icecast_metadata(const std::string& ip, const std::string& port,
                                     const std::string& mount, const std::string& authorization,
                                     const std::string& text, const TlsSettings& tls) {
    // Without the charset Icecast takes the title for Latin-1 and mangles accents.
    return send_title_request(
        ip, port,
        fill_text("GET /admin/metadata?mount={}&mode=updinfo&song={}&charset=UTF-8 HTTP/1.0\r\n"
                  "Authorization: Basic {}\r\nConnection: close\r\n\r\n",
                  percent_encode(mount), percent_encode(text), authorization),
        tls);
}

MetadataResult send_shoutcast_metadata(const std::string& ip, const std::string& port,
                                       const std::string& password, const std::string& text,
                                       const TlsSettings& tls) {
    MetadataResult result = send_title_request(
        ip, port,
        fill_text("GET /admin.cgi?mode=updinfo&pass={}&song={} HTTP/1.0\r\n"
                  "Connection: close\r\n\r\n",
                  percent_encode(password), percent_encode(latin1_from_utf8(text))),
        tls);
    // The reason goes to the log, and a server may quote the request in it.
    hide(result.reason, password);
    hide(result.reason, percent_encode(password));
    return result;
}

namespace {

bool watch_over(const MetadataWatch& watch) {
    return watch.stop_flag->load(std::memory_order_acquire) ||
           watch.worker_ended->load(std::memory_order_acquire);
}

// Hands the title on: into the stream, or to the admin interface.
MetadataResult send_title(MetadataWatch& watch, const std::string& title) {
    if (!watch.stream_titles && !watch.updates_own_server) return {true, {}};
    if (!watch.stream_titles && watch.shoutcast_password) {
        return send_shoutcast_metadata(watch.ip, watch.port, *watch.shoutcast_password, title,
                                       watch.tls);
    }
    if (!watch.stream_titles) {
        return send_icecast_metadata(watch.ip, watch.port, watch.mount, watch.authorization, title,
                                     watch.tls);
    }
    if (watch.stream_titles->try_send(std::string(title)) == SendStatus::ok) return {true, {}};
    return {false, "el stream no lo tomó"};
}

// Sleeps up to `total`, returning early when the stop flag is set (true) or
// a title arrives from automation (taken into `wanted`).
bool wait_for_next_look(MetadataWatch& watch, std::string& wanted) {
    auto deadline = std::chrono::steady_clock::now() + watch.interval;
    for (;;) {
        if (watch_over(watch)) return true;
        if (watch.titles) {
            bool arrived = false;
            std::string pushed;
            while (watch.titles->try_receive(pushed) == ReceiveStatus::ok) {
                wanted = std::move(pushed);
                arrived = true;
            }
            if (arrived) return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, kStopSlice));
    }
}

}  // namespace

void run_metadata_watcher(MetadataWatch watch) {
    run_thread_body("metadata", [&] {
        std::string wanted;       // the newest title, from the file or automation
        std::string last_file;    // the file's last trimmed text
        std::string last_sent;    // the last title that went out
        std::string last_failed;  // the last title refused, logged once
        std::string last_copied;  // the last title handed to title_copies
        bool said_not_utf8 = false;
        for (;;) {
            if (watch_over(watch)) return;
            std::optional<std::string> content;
            if (!watch.path.empty()) content = read_title_file(watch.path, said_not_utf8);
            if (content) {
                std::string title = clean_title(*content);
                if (!title.empty() && title != last_file) {
                    last_file = title;
                    wanted = title;
                }
            }
            if (!wanted.empty() && wanted != last_copied) {
                last_copied = wanted;
                for (Sender<std::string>& copy : watch.title_copies) {
                    (void)copy.send_replacing_oldest(std::string(wanted));
                }
            }
            if (!wanted.empty() && wanted != last_sent) {
                const std::string title = wanted;
                MetadataResult result = send_title(watch, title);
                if (result.accepted) {
                    last_sent = title;
                    last_failed.clear();
                    // Titles for the stream are logged when their stream begins.
                    if (!watch.stream_titles && watch.updates_own_server) {
                        log_line(fill_text("[Metadata] Actualizado: {}\n", title_for_log(title)));
                    }
                    if (watch.sent_titles) (void)watch.sent_titles->try_send(std::string(title));
                } else if (title != last_failed) {
                    last_failed = title;
                    log_line(fill_text("[Metadata] No actualizado: {} ({})\n", title_for_log(title),
                                       title_for_log(result.reason)));
                }
            }
            if (wait_for_next_look(watch, wanted)) return;
        }
    });
}

std::string title_in_file(const std::string& path) {
    bool quiet = true;  // the watcher says it when a file is not UTF-8
    std::optional<std::string> content = read_title_file(path, quiet);
    return content ? clean_title(*content) : std::string();
}

}  // namespace kestrova
