// station.json: its JSON form, and reading and replacing it.
//
// The reader is strict about what is there (types, ranges, duplicate keys,
// trailing text) and lenient about what is not: a key this build does not
// know is ignored and a missing key takes its default, so files written by
// newer or older builds still load.
#include "config/station.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/secret_store.h"
#include "platform/files.h"

namespace kestrova {
namespace {

using Json = nlohmann::json;

// Far beyond any station file; stops a misplaced huge file from being read.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
using OrderedJson = nlohmann::ordered_json;

// Thrown by the readers below and by the duplicate-key check, and caught in parse_station(), which
// replaces its text with a reason of its own. One throw anywhere gives up the whole document, not
// just the field.
struct Rejected : std::runtime_error {
    Rejected() : std::runtime_error("rejected") {}
};

// Each field's reader throws Rejected on a wrong type or range.
void read(const Json& v, std::string& out) {
    if (!v.is_string()) throw Rejected();
    out = v.get<std::string>();
}
void read(const Json& v, bool& out) {
    if (!v.is_boolean()) throw Rejected();
    out = v.get<bool>();
}
template <class Int>
void read_int(const Json& v, Int& out, int64_t lo, int64_t hi) {
    // A number written with a fraction or an exponent, such as 8000.0 or 8e3, is parsed as
    // floating point and is turned away here, even when its value is whole.
    if (!v.is_number_integer()) throw Rejected();
    // The parser stores an integer without a minus sign as unsigned and a negative one as signed,
    // so each kind is read through its own type. Values above the int64_t maximum fit only the
    // unsigned one.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) throw Rejected();
        if (static_cast<int64_t>(u) < lo) throw Rejected();
        out = static_cast<Int>(u);
        return;
    }
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) throw Rejected();
    out = static_cast<Int>(i);
}
void read(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) throw Rejected();
    std::vector<std::string> items;
    for (const Json& item : v) {
        if (!item.is_string()) throw Rejected();
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
}

// Used in both directions, by protocol_name() and by the reader below it. These names are the file
// format: a file holding a name that is no longer listed is rejected as a whole, and a protocol
// without a row is written under the first name.
constexpr std::pair<ServerProtocol, const char*> kProtocolNames[] = {
    {ServerProtocol::icecast_source, "icecast_source"},
    {ServerProtocol::icecast_put, "icecast_put"},
    {ServerProtocol::shoutcast_v1, "shoutcast_v1"},
};

const char* protocol_name(ServerProtocol protocol) {
    for (const auto& [value, name] : kProtocolNames) {
        if (value == protocol) return name;
    }
    return kProtocolNames[0].second;
}

// The match is exact, including case: "Icecast_put" throws rather than falling back to a default.
void read(const Json& v, ServerProtocol& out) {
    if (!v.is_string()) throw Rejected();
    for (const auto& [value, name] : kProtocolNames) {
        if (v.get<std::string>() == name) {
            out = value;
            return;
        }
    }
    throw Rejected();
}

// Declared ahead of take(), whose call to read() sees only the overloads declared before it;
// argument-dependent lookup does not reach into the unnamed namespace. A reader that is defined
// further down and used through take() needs a line here too.
void read(const Json& v, ServerLink& out);
void read(const Json& v, std::vector<ExtraServer>& out);
void read(const Json& v, RecordingConfig& out);

// A missing key leaves `out` as it was, so the default is whatever the freshly constructed record
// holds. A key that is present with null is not missing: it goes to read() and is rejected.
template <class Field>
void take(const Json& object, const char* key, Field& out) {
    auto it = object.find(key);
    if (it != object.end()) read(*it, out);
}
template <class Int>
void take_int(const Json& object, const char* key, Int& out, int64_t lo, int64_t hi) {
    auto it = object.find(key);
    if (it != object.end()) read_int(*it, out, lo, hi);
}

// A server's link is written among the server's own keys.
void write_link(OrderedJson& j, const ServerLink& link) {
    j["protocol"] = protocol_name(link.protocol);
    j["tls"] = link.tls;
    j["tls_certificate_file"] = link.tls_certificate_file;
}
// Works on whichever object holds the keys: the entry itself for an extra server, the nested
// "main_server" object for the main one.
void take_link(const Json& object, ServerLink& link) {
    take(object, "protocol", link.protocol);
    take(object, "tls", link.tls);
    take(object, "tls_certificate_file", link.tls_certificate_file);
}

void read(const Json& v, ServerLink& out) {
    if (!v.is_object()) throw Rejected();
    take_link(v, out);
}
void read(const Json& v, ExtraServer& out) {
    if (!v.is_object()) throw Rejected();
    take(v, "enabled", out.enabled);
    take(v, "host", out.host);
    // Port 0 is refused, as is anything above 65535, so the value fits a 16-bit port.
    take_int(v, "port", out.port, 1, std::numeric_limits<uint16_t>::max());
    take(v, "mount", out.mount);
    take(v, "username", out.username);
    take(v, "password", out.password);
    take_link(v, out.link);
}
// The count is checked before anything is allocated. Servers are filled in a separate list that
// starts from defaults and replaces `out` only once every entry has been read, so one bad entry
// leaves `out` unchanged.
void read(const Json& v, std::vector<ExtraServer>& out) {
    if (!v.is_array() || v.size() > kExtraServersMax) throw Rejected();
    std::vector<ExtraServer> servers(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) read(v[i], servers[i]);
    out = std::move(servers);
}
void read(const Json& v, RecordingConfig& out) {
    if (!v.is_object()) throw Rejected();
    take(v, "enabled", out.enabled);
    take(v, "folder", out.folder);
}

OrderedJson servers_json(const std::vector<ExtraServer>& servers) {
    // Made an array explicitly so that an empty list is written as [] and not as null, which the
    // reader would reject.
    OrderedJson list = OrderedJson::array();
    for (const ExtraServer& server : servers) {
        OrderedJson j;
        j["enabled"] = server.enabled;
        j["host"] = server.host;
        j["port"] = server.port;
        j["mount"] = server.mount;
        j["username"] = server.username;
        j["password"] = server.password;
        write_link(j, server.link);
        list.push_back(std::move(j));
    }
    return list;
}

// Calls `visit(field, value)` for each secret of the record: the field names
// the secret (for a server, by its host, port and mount).
template <class Station, class Visit>
void for_each_secret(Station& station, Visit visit) {
    visit(std::string("control_token"), station.control_token);
    for (auto& server : station.extra_servers) {
        // Host "a", port 8000 and mount "/live" give "server a:8000/live". Editing any of the
        // three changes the name, so a secret kept under the old name is no longer found for that
        // server.
        visit("server " + server.host + ":" + std::to_string(server.port) + server.mount,
              server.password);
    }
}

// The document, or Rejected when a key appears twice in one object.
Json parse_without_duplicates(std::string_view text) {
    // One set of keys for each object still open, innermost last. "enabled" may therefore appear
    // in every server and in the recording, but not twice in one of them. Without this check the
    // parser would quietly let one of the two values win.
    std::vector<std::set<std::string>> open_objects;
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (open_objects.empty() ||
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw Rejected();
                }
                break;
            default:
                break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), check);
}

}  // namespace

// Writes secrets exactly as they stand in `s`; save() passes a copy whose secrets have already
// been through the store. The keys must match those in parse_station(): a name changed on one side
// only raises no error, because the unknown key is ignored and the missing one takes its default.
std::string format_station(const StationConfig& s) {
    OrderedJson j;
    j["name"] = s.name;
    j["description"] = s.description;
    j["genre"] = s.genre;
    j["url"] = s.url;
    j["public"] = s.is_public;
    j["titles_in_ogg_stream"] = s.titles_in_ogg_stream;
    j["opus_one_second_pages"] = s.opus_one_second_pages;
    j["display_fps"] = s.display_fps;
    j["dead_air_enabled"] = s.dead_air_enabled;
    j["dead_air_threshold_db"] = s.dead_air_threshold_db;
    j["dead_air_seconds"] = s.dead_air_seconds;
    j["dead_air_recovery_seconds"] = s.dead_air_recovery_seconds;
    j["dead_air_raise_command"] = s.dead_air_raise_command;
    j["dead_air_clear_command"] = s.dead_air_clear_command;
    j["auto_start"] = s.auto_start;
    j["control_enabled"] = s.control_enabled;
    j["control_port"] = s.control_port;
    j["control_token"] = s.control_token;
    OrderedJson main_server;
    write_link(main_server, s.main_link);
    j["main_server"] = std::move(main_server);
    j["extra_servers"] = servers_json(s.extra_servers);
    j["recording"] = {{"enabled", s.recording.enabled}, {"folder", s.recording.folder}};
    // Invalid UTF-8 in a text becomes U+FFFD, so the file always reads back.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Lets no exception out. The record is built locally, so a caller never sees a half-read one.
// `why` may be null, and it stays untouched when the text is valid JSON but not an object; load()
// then supplies a reason.
std::optional<StationConfig> parse_station(std::string_view text, std::string* why) {
    try {
        Json j = parse_without_duplicates(text);
        if (!j.is_object()) return std::nullopt;
        StationConfig s;
        take(j, "name", s.name);
        take(j, "description", s.description);
        take(j, "genre", s.genre);
        take(j, "url", s.url);
        take(j, "public", s.is_public);
        take(j, "titles_in_ogg_stream", s.titles_in_ogg_stream);
        take(j, "opus_one_second_pages", s.opus_one_second_pages);
        take_int(j, "display_fps", s.display_fps, 0, kDisplayFpsMax);
        take(j, "dead_air_enabled", s.dead_air_enabled);
        take_int(j, "dead_air_threshold_db", s.dead_air_threshold_db, kDeadAirThresholdMinDb,
                 kDeadAirThresholdMaxDb);
        take_int(j, "dead_air_seconds", s.dead_air_seconds, 1, kDeadAirSecondsMax);
        take_int(j, "dead_air_recovery_seconds", s.dead_air_recovery_seconds, 0,
                 kDeadAirSecondsMax);
        take(j, "dead_air_raise_command", s.dead_air_raise_command);
        take(j, "dead_air_clear_command", s.dead_air_clear_command);
        take(j, "auto_start", s.auto_start);
        take(j, "control_enabled", s.control_enabled);
        take_int(j, "control_port", s.control_port, 1, std::numeric_limits<uint16_t>::max());
        take(j, "control_token", s.control_token);
        take(j, "main_server", s.main_link);
        take(j, "extra_servers", s.extra_servers);
        take(j, "recording", s.recording);
        return s;
    } catch (const Json::exception& e) {
        if (why) *why = e.what();
    } catch (const Rejected&) {
        if (why) *why = "a key given twice, or a value of the wrong type or out of range";
    } catch (...) {
    }
    return std::nullopt;
}

// Only the folder is taken from the settings path. A bare file name has an empty parent, which
// gives plain "station.json" in the current directory.
std::filesystem::path station_path_beside(const std::filesystem::path& settings_path) {
    return settings_path.parent_path() / "station.json";
}

// Touches no file. `secrets` must point to a store, since load() and save() use it directly.
StationFile::StationFile(std::filesystem::path path, std::shared_ptr<SecretStore> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {}

std::optional<StationConfig> StationFile::load() {
    // Forget what an earlier load() left, so that save() acts only on the outcome of the latest
    // one.
    rejected_ = false;
    rejected_text_.reset();
    kept_secrets_.clear();
    try {
        std::optional<std::string> text = read_regular_file(path_, kMaxFileBytes);
        if (!text) return std::nullopt;
        std::string why;
        std::optional<StationConfig> station = parse_station(*text, &why);
        if (!station) {
            // Kept aside now, not at the first save: the program may run for
            // days on the defaults without the operator changing anything.
            rejected_ = true;
            if (why.empty()) why = "not a station file";
            // If the copy cannot be made now, the text stays in memory and save() tries again
            // before it replaces the file.
            if (!keep_rejected_file(path_, *text, why)) {
                rejected_text_ = std::move(*text);
                rejected_why_ = std::move(why);
            }
            return std::nullopt;
        }
        for_each_secret(*station, [&](const std::string& field, std::string& secret) {
            if (secret.empty()) return;
            // Three outcomes: a secret the store can open becomes plain text; one that looks
            // protected but cannot be opened is set aside and shown as empty; anything else is
            // used as it is.
            if (auto plain = secrets_->unprotect(secret)) {
                secret = std::move(*plain);
            } else if (looks_protected(secret)) {
                kept_secrets_[field] = std::move(secret);
                secret.clear();
            }  // else typed by hand
        });
        return station;
    } catch (...) {
        return std::nullopt;
    }
}

bool StationFile::save(const StationConfig& station) {
    try {
        // The rejected text has to be kept before replace_file() overwrites its only copy on disk.
        // If that fails again, nothing is written and the text stays for the next save.
        if (rejected_text_) {
            if (!keep_rejected_file(path_, *rejected_text_, rejected_why_)) return false;
            rejected_text_.reset();
        }
        // A copy, so the caller's record keeps its plain secrets while this one gets the protected
        // form.
        StationConfig on_disk = station;
        for_each_secret(on_disk, [&](const std::string& field, std::string& secret) {
            auto kept = kept_secrets_.find(field);
            // Empty may mean that load() could not open the secret. The protected text it set
            // aside is then written back unchanged, so saving some other setting does not lose the
            // password.
            if (secret.empty()) {
                if (kept != kept_secrets_.end()) secret = kept->second;
                return;
            }
            // A newly entered secret supersedes the kept one. Were the old entry left, clearing
            // the field later would bring the old secret back.
            if (kept != kept_secrets_.end()) kept_secrets_.erase(kept);
            // When the store gives nothing back, the field is written empty rather than with the
            // text as entered.
            secret = secrets_->protect(secret).value_or(std::string());
        });
        return replace_file(path_, format_station(on_disk));
    } catch (...) {
        return false;
    }
}

namespace {
// A store used for one call, not owned.
std::shared_ptr<SecretStore> borrowed(SecretStore& secrets) {
    // The deleter does nothing, so the store must outlive the pointer. Both callers below use it
    // in a temporary StationFile that is gone when they return.
    return std::shared_ptr<SecretStore>(&secrets, [](SecretStore*) {});
}
}  // namespace

// What load() remembers for a later save() ends with the temporary: a secret that could not be
// opened comes back empty, and save_station_to() has no kept text to restore. Use one StationFile
// for both when that matters.
std::optional<StationConfig> load_station_from(const std::filesystem::path& path,
                                               SecretStore& secrets) {
    return StationFile(path, borrowed(secrets)).load();
}

bool save_station_to(const std::filesystem::path& path, const StationConfig& station,
                     SecretStore& secrets) {
    return StationFile(path, borrowed(secrets)).save(station);
}

std::string make_control_token() {
    static constexpr char kHex[] = "0123456789abcdef";
    // The system's random source (getrandom on Linux, rand_s on Windows).
    std::random_device random;
    std::string token;
    while (token.size() < 32) {
        // Each 32-bit word yields eight digits, lowest four bits first: 0x1234abcd adds
        // "dcba4321". Four words fill the 32 digits, which makes 128 random bits.
        for (unsigned int word = random(), i = 0; i < 8 && token.size() < 32; ++i, word >>= 4) {
            token += kHex[word & 15];
        }
    }
    return token;
}

}  // namespace kestrova
