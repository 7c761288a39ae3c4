// The station settings: what the operator adds beyond the encoder and server
// settings (station information, titles in Ogg streams, the dead-air alarm,
// automation). They live in their own file, station.json, beside
// settings.json, so settings.json keeps its exact form and an older build
// still reads it.
//
// Thread safety: only the interface thread loads and saves; the record is a
// plain value copied freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

class SecretStore;

// How a server output logs in and sends the stream.
enum class ServerProtocol {
    icecast_source,  // HTTP/1.0 SOURCE
    icecast_put,     // HTTP/1.1 PUT with 100-continue
    shoutcast_v1,    // the password line on the port after the server's
};

// How the connection to one server is made, beyond its address and login.
struct ServerLink {
    ServerProtocol protocol = ServerProtocol::icecast_source;
    bool tls = false;
    // A certificate file to trust for this server (a self-signed one);
    // empty: the system's trust store.
    std::string tls_certificate_file;

    bool operator==(const ServerLink&) const = default;
};

// A server fed besides the main one.
struct ExtraServer {
    bool enabled = true;
    std::string host;
    uint16_t port = 8000;
    std::string mount = "/live";
    std::string username = "source";
    std::string password;  // kept protected on disk, as the control token
    ServerLink link;

    bool operator==(const ExtraServer&) const = default;
};

// The encoded stream written to files, a new file every hour.
struct RecordingConfig {
    bool enabled = false;
    std::string folder;

    bool operator==(const RecordingConfig&) const = default;
};

inline constexpr std::size_t kExtraServersMax = 4;

struct StationConfig {
    // Station information, sent with the source login (empty: not sent).
    std::string name;
    std::string description;
    std::string genre;
    std::string url;
    bool is_public = false;

    // On Ogg mounts each new title starts a new chained stream whose comment
    // header carries it; off for players that dislike chained streams.
    bool titles_in_ogg_stream = true;
    // Opus in one-second Ogg pages (the encoder's own default) instead of
    // short ones: about a second more delay, for players that want them.
    bool opus_one_second_pages = false;

    // The window's redraw: 0 for every display refresh, else at most this
    // many frames a second (for machines that draw without a GPU).
    uint32_t display_fps = 0;

    // Dead air: the output stays below the threshold for the duration.
    bool dead_air_enabled = true;
    int32_t dead_air_threshold_db = -50;
    uint32_t dead_air_seconds = 15;
    uint32_t dead_air_recovery_seconds = 5;
    // Program and arguments run on raise and on clear; empty: nothing runs.
    std::vector<std::string> dead_air_raise_command;
    std::vector<std::string> dead_air_clear_command;

    // Automation.
    bool auto_start = false;
    bool control_enabled = false;
    uint16_t control_port = 8730;
    std::string control_token;  // required by the control point's POST verbs

    // Outputs: how the main server (the settings' one) is reached, the
    // servers fed besides it (at most kExtraServersMax), and the recording.
    ServerLink main_link;
    std::vector<ExtraServer> extra_servers;
    RecordingConfig recording;

    bool operator==(const StationConfig&) const = default;
};

// Allowed ranges; a file with a value outside them is rejected.
inline constexpr int32_t kDeadAirThresholdMinDb = -90;
inline constexpr int32_t kDeadAirThresholdMaxDb = 0;
inline constexpr uint32_t kDeadAirSecondsMax = 3600;
inline constexpr uint32_t kDisplayFpsMax = 60;

// The file's text: one JSON object, two-space indent, keys in declared order.
// The token and the passwords are written as given (callers protect them
// first).
std::string format_station(const StationConfig& station);

// Missing keys take their defaults and unknown keys are ignored; a key given
// twice, a value of the wrong type or out of range, invalid UTF-8 or anything
// after the object rejects the whole file (with the reason in `why`, when
// given). Never throws.
std::optional<StationConfig> parse_station(std::string_view text, std::string* why = nullptr);

// station.json beside the given settings.json.
std::filesystem::path station_path_beside(const std::filesystem::path& settings_path);

// What loading a station file gave.
struct LoadedStation {
    std::optional<StationConfig> station;  // nothing when there is no usable file
    // The file was there but could not be used: `station` is empty.
    bool rejected = false;

    LoadedStation() = default;
    LoadedStation(std::optional<StationConfig> loaded) : station(std::move(loaded)) {}
    LoadedStation(StationConfig loaded) : station(std::move(loaded)) {}
};

// Reading and replacing one station file. The token and the servers'
// passwords (the secrets) are kept protected by `secrets`; a stored secret
// typed by hand in the clear loads as written, one that looks protected but
// does not unprotect (another key, a copied folder) loads empty and its
// stored form is written back until the field is set (for a server: while
// it keeps its host, port and mount). Saving replaces the file atomically
// and never writes a secret in the clear: one that cannot be protected is
// left out, and everything else is saved. A file that was rejected on loading
// is kept beside it as "station.json.rejected" at once (or, when that cannot
// be written then, before the first save replaces it).
//
// Thread safety: load, then save from any one thread the loader handed it to.
class StationFile {
  public:
    StationFile(std::filesystem::path path, std::shared_ptr<SecretStore> secrets);

    // Nothing when the file is missing, unreadable or rejected.
    std::optional<StationConfig> load();
    // Whether the last load found a file it could not use.
    bool rejected() const { return rejected_; }
    // Whether the file was replaced.
    bool save(const StationConfig& station);

  private:
    std::filesystem::path path_;
    std::shared_ptr<SecretStore> secrets_;
    bool rejected_ = false;
    std::optional<std::string> rejected_text_;  // to keep before the next save
    std::string rejected_why_;
    // Stored forms that did not unprotect, by the field they belong to.
    std::map<std::string, std::string> kept_secrets_;
};

// One load or one save, as a fresh StationFile does them.
std::optional<StationConfig> load_station_from(const std::filesystem::path& path,
                                               SecretStore& secrets);
bool save_station_to(const std::filesystem::path& path, const StationConfig& station,
                     SecretStore& secrets);

// A new random token: 32 lower-case hexadecimal digits.
std::string make_control_token();

}  // namespace kestrova
