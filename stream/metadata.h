// Now-playing titles: a watcher thread reads the operator's title file and
// sends each new title to the Icecast admin interface.
//
// Thread: run_metadata_watcher is a thread body, one per transmission; it
// shares only the stop flags with other threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/messages.h"
#include "stream/source_login.h"

namespace kestrova {

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other UTF-8 byte as %XX.
std::string percent_encode(std::string_view text);
// Writes the bytes `encoded` picks as %XX and keeps the others.
std::string percent_encode_only(std::string_view text, bool (*encoded)(unsigned char));

struct MetadataResult {
    bool accepted = false;
    std::string reason;  // the server's words when it did not accept
};

// Reads the server's whole answer to a metadata request: Icecast answers 200
// with an <iceresponse> whose message says whether the update was taken, and
// errors come as 4xx pages whose words become the reason.
MetadataResult judge_metadata_answer(std::string_view answer);

// One GET /admin/metadata request; reads the server's answer, so that a
// refused update is reported as such.
MetadataResult send_icecast_metadata(const std::string& ip, const std::string& port,
                                     const std::string& mount, const std::string& authorization,
                                     const std::string& text, const TlsSettings& tls = {});

// One GET /admin.cgi?mode=updinfo request, the way a Shoutcast v1 server
// takes titles: the source password in the query, the title in Latin-1 (as
// such servers, and Icecast on that path, read it). The server names the
// mount. The password never appears in the result's reason.
MetadataResult send_shoutcast_metadata(const std::string& ip, const std::string& port,
                                       const std::string& password, const std::string& text,
                                       const TlsSettings& tls = {});

struct MetadataWatch {
    std::string path;  // empty: no title file, titles come from `titles` only
    std::string ip;
    std::string port;
    std::string mount;          // begins with "/"
    std::string authorization;  // Base64 of "user:password"
    StopFlag stop_flag;
    std::chrono::milliseconds interval = std::chrono::seconds(2);
    // Titles set by automation, taken as if the file had changed to them.
    std::optional<Receiver<std::string>> titles{};
    // Each title that went out, for the interface to show.
    std::optional<Sender<std::string>> sent_titles{};
    // On an Ogg mount with titles in the stream: titles go to the streaming
    // worker, which starts a new chained stream with each, instead of to the
    // admin interface (which refuses updates on Ogg mounts).
    std::optional<Sender<std::string>> stream_titles{};
    // Set when the transmission's worker ends, stopped or by itself.
    StopFlag worker_ended = make_stop_flag();
    // Set for a Shoutcast v1 source: titles go to admin.cgi with this
    // password instead of to /admin/metadata.
    std::optional<std::string> shoutcast_password{};
    // Title requests go over TLS when the source connection does.
    TlsSettings tls{};
    // Every new title wanted (from the file or automation) is also handed to
    // these, for the watchers of other servers fed by the same transmission.
    std::vector<Sender<std::string>> title_copies{};
    // False: this watcher only reads titles and hands them on (title_copies);
    // its own server takes no title updates.
    bool updates_own_server = true;
};

// Until the stop flag or `worker_ended` is set: every `interval`, reads the file, and sends the
// newest title (the file's trimmed text when it changed, or one from
// `titles`) when it differs from the last title that went out.
void run_metadata_watcher(MetadataWatch watch);

// The title the file holds now, as the watcher would take it; empty when the
// file holds none or cannot be read. Logs nothing.
std::string title_in_file(const std::string& path);

}  // namespace kestrova
