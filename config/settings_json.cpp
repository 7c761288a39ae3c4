// The settings file's JSON form.
//
// Reading goes through a SAX handler rather than a document: it sees every key
// as it comes, so duplicates are caught at any depth, and it sees the raw text
// of every number, so 32-bit floats are read straight from their digits
// (reading through a double first could round twice). Writing is done by hand
// because the exact form of the file (order, indent, float digits, UTF-8 as
// is) is ours to keep.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/text.h"

namespace kestrova {
namespace {

// ---------------------------------------------------------------- names

constexpr std::array<std::string_view, 5> kCodecNames = {"Mp3", "Aac", "Ac3", "Ac3Plus", "Opus"};
// Entry i names the enumerator whose value is i, here and in the codec table; both directions of
// the conversion rely on that. A new enumerator needs its name at the same position, and changing
// a name makes files that hold the old one be rejected.
constexpr std::array<std::string_view, 2> kServerTypeNames = {"Icecast", "Shoutcast"};

// Indexes by the enumerator's value, the inverse of enum_from_name: AudioCodec::Ac3Plus is 3, and
// entry 3 is "Ac3Plus".
std::string_view codec_name(AudioCodec codec) {
    return kCodecNames.at(static_cast<std::size_t>(codec));
}

std::string_view server_type_name(ServerType type) {
    return kServerTypeNames.at(static_cast<std::size_t>(type));
}

// Exact match only: letter case matters.
template <typename Enum, std::size_t N>
std::optional<Enum> enum_from_name(const std::array<std::string_view, N>& names,
                                   std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        // The position becomes the value: "Shoutcast" matches at i = 1, which is
        // ServerType::Shoutcast.
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- reading

enum class Field {
    // A value with this field is read and dropped, which is how unknown keys are tolerated.
    None,
    SelectedCodec,
    Server,
    Encoder,
    SelectedAudioDevice,
    MetadataFilePath,
    LimiterEnabled,
    LimiterDriveDb,
    LimiterThresholdDb,
    LimiterAttackMs,
    LimiterReleaseMs,
    ServerType,
    Ip,
    Port,
    Mountpoint,
    Username,
    Password,
    Bitrate,
    Channels,
    SampleRate,
    Mp3Quality,
    AacCoder,
    AacCutoff,
    OpusVbr,
};

// One key an object may hold. A required key that is missing rejects the file; an optional one
// leaves the default in place.
struct KeyDef {
    std::string_view name;
    Field field;
    bool required;
};

// A key's position here is its bit in Frame::seen, so a table can hold at most 32 keys. The names
// must match those format_settings writes.
constexpr std::array<KeyDef, 10> kAppKeys = {{
    {"selected_codec", Field::SelectedCodec, true},
    {"server", Field::Server, true},
    {"encoder", Field::Encoder, true},
    {"selected_audio_device", Field::SelectedAudioDevice, true},
    {"metadata_file_path", Field::MetadataFilePath, false},
    {"limiter_enabled", Field::LimiterEnabled, true},
    {"limiter_drive_db", Field::LimiterDriveDb, true},
    {"limiter_threshold_db", Field::LimiterThresholdDb, true},
    {"limiter_attack_ms", Field::LimiterAttackMs, true},
    {"limiter_release_ms", Field::LimiterReleaseMs, true},
}};
// With every key required, no default of ServerConfig survives into an accepted file.
constexpr std::array<KeyDef, 6> kServerKeys = {{
    {"server_type", Field::ServerType, true},
    {"ip", Field::Ip, true},
    {"port", Field::Port, true},
    {"mountpoint", Field::Mountpoint, true},
    {"username", Field::Username, true},
    {"password", Field::Password, true},
}};
// Files without the last four keys still load, with the defaults of EncoderSettings for them.
constexpr std::array<KeyDef, 7> kEncoderKeys = {{
    {"bitrate", Field::Bitrate, true},
    {"channels", Field::Channels, true},
    {"sample_rate", Field::SampleRate, true},
    {"mp3_quality", Field::Mp3Quality, false},
    {"aac_coder", Field::AacCoder, false},
    {"aac_cutoff", Field::AacCutoff, false},
    {"opus_vbr", Field::OpusVbr, false},
}};

// Which key table applies to an open object. Ignored has an empty table: it covers arrays and
// whatever lies under unknown keys, which is still walked for syntax and duplicate keys but not
// stored.
enum class Record { App, Server, Encoder, Ignored };

// A 32-bit float from the digits of a JSON number. Values a float cannot hold
// (overflow to infinity, underflow to zero) are out of the field's range.
std::optional<float> float_from_text(std::string text) {
    // The JSON lexer writes the decimal point of the current C locale into the
    // number's text; from_chars wants '.'.
    for (char& c : text) {
        if ((c < '0' || c > '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
    }
    float value = 0.0f;
    // "1e39" fits a double but not a float, and "1e-60" would become zero; from_chars reports both
    // as out of range, so they are rejected rather than stored changed.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check insists that the whole text was consumed, so a number followed by leftovers is
    // not half accepted.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// SAX handler that fills an AppConfig. Every callback returns false to reject
// the whole file, saying why in `why`.
class SettingsReader {
  public:
    // Starts from the defaults, so optional keys keep theirs when missing.
    AppConfig config;
    // Empty until a callback fails; parse_settings passes it on to its caller.
    std::string why;

    // The object check comes first in the value callbacks because take_field reads the top of the
    // stack, which is empty for a bare top-level scalar.
    bool null() {
        if (!in_object()) return not_an_object();
        switch (take_field()) {
            case Field::None:
                return true;
            case Field::MetadataFilePath:
                // null and a missing key both mean no path; an empty string is different and stays
                // a set, empty path.
                config.metadata_file_path.reset();
                return true;
            default:
                return bad_value();
        }
    }

    bool boolean(bool value) {
        if (!in_object()) return not_an_object();
        switch (take_field()) {
            case Field::None:
                return true;
            case Field::LimiterEnabled:
                config.limiter_enabled = value;
                return true;
            case Field::OpusVbr:
                config.encoder.opus_vbr = value;
                return true;
            default:
                return bad_value();
        }
    }

    // The parser calls this for integers written with a minus sign. "-0" arrives as 0 and so takes
    // the unsigned route below, where it is accepted even for an unsigned field.
    bool number_integer(std::int64_t value) {
        if (!in_object()) return not_an_object();
        // take_field clears the pending field, so it is called once on either path, never twice
        // for one value.
        if (value >= 0) return unsigned_value(take_field(), static_cast<std::uint64_t>(value));
        Field field = take_field();
        if (field == Field::None) return true;
        float* target = float_field(field);
        if (target == nullptr) return bad_value();  // negative for an unsigned field
        *target = static_cast<float>(value);
        return true;
    }

    // Also serves the float fields: "limiter_attack_ms": 100 is accepted as 100.0.
    bool number_unsigned(std::uint64_t value) {
        if (!in_object()) return not_an_object();
        return unsigned_value(take_field(), value);
    }

    // The parsed double is ignored in favour of the digits. Integers too large for 64 bits also
    // arrive here, so such a value for "channels" is rejected because that is no float field.
    bool number_float(double, const std::string& text) {
        if (!in_object()) return not_an_object();
        Field field = take_field();
        if (field == Field::None) return true;
        float* target = float_field(field);
        if (target == nullptr) return bad_value();  // e.g. 128.0 for an integer field
        std::optional<float> value = float_from_text(text);
        if (!value) return bad_value();
        *target = *value;
        return true;
    }

    // Enumerations and the optional path need their own handling; the other texts go through
    // string_field. The parser hands over its own buffer, which may be moved from.
    bool string(std::string& value) {
        if (!in_object()) return not_an_object();
        Field field = take_field();
        switch (field) {
            case Field::None:
                return true;
            case Field::SelectedCodec: {
                auto codec = enum_from_name<AudioCodec>(kCodecNames, value);
                if (!codec) return bad_value();
                config.selected_codec = *codec;
                return true;
            }
            case Field::ServerType: {
                auto type = enum_from_name<ServerType>(kServerTypeNames, value);
                if (!type) return bad_value();
                config.server.server_type = *type;
                return true;
            }
            case Field::MetadataFilePath:
                config.metadata_file_path = std::move(value);
                return true;
            default:
                break;
        }
        // A null pointer here means the field is known but is not a text, such as "bitrate":
        // "128".
        std::string* target = string_field(field);
        if (target == nullptr) return bad_value();
        *target = std::move(value);
        return true;
    }

    // Required by the SAX interface; JSON text has no binary values.
    bool binary(nlohmann::json::binary_t&) { return bad_value(); }

    bool start_object(std::size_t) {
        // An empty stack means this is the top-level object. Any deeper one must belong to a key
        // that expects an object, or to ignored content.
        if (stack_.empty()) {
            // The stack is empty again once the top object has closed, so started_ is what tells a
            // first object from a second.
            if (started_) return not_an_object();
            started_ = true;
            push(Record::App);
            return true;
        }
        switch (take_field()) {
            case Field::None:
                // Reached for an object under an unknown key or inside an array; its keys need a
                // frame of their own to be checked for duplicates.
                push(Record::Ignored);
                return true;
            case Field::Server:
                push(Record::Server);
                return true;
            case Field::Encoder:
                push(Record::Encoder);
                return true;
            default:
                return bad_value();
        }
    }

    // Prepares the frame for the value that follows: the matching field goes into `pending`, where
    // the value callback collects it with take_field.
    bool key(std::string& name) {
        Frame& frame = stack_.back();
        frame.last_key = name;
        // last_key is already set, so the reason names the repeated key. Unknown keys are checked
        // too, since the set holds every name of the object.
        if (!frame.keys.insert(name).second) return fail("duplicate key " + key_path());
        // Stays None when no table entry matches, so the value is skipped.
        frame.pending = Field::None;
        auto defs = key_defs(frame.record);
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].name == name) {
                frame.pending = defs[i].field;
                // Marks the key as present whatever its value; a bad value rejects the file by
                // itself.
                frame.seen |= 1u << i;
            }
        }
        return true;
    }

    // Required keys can only be checked once the object ends, because they may come in any order.
    bool end_object() {
        auto defs = key_defs(stack_.back().record);
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].required && (stack_.back().seen & (1u << i)) == 0) {
                // Puts the absent name at the end of the path: a server object without its
                // password gives "server.password", as the enclosing frame still holds "server".
                stack_.back().last_key = std::string(defs[i].name);
                return fail("missing key " + key_path());
            }
        }
        stack_.pop_back();
        return true;
    }

    // No field takes an array, so one is accepted only under an unknown key or inside another
    // array.
    bool start_array(std::size_t) {
        if (stack_.empty()) return not_an_object();
        if (take_field() != Field::None) return bad_value();
        // The array flag makes take_field answer None for each element, since elements have no
        // key.
        push(Record::Ignored, true);
        return true;
    }

    bool end_array() {
        stack_.pop_back();
        return true;
    }

    // A template because the parser reports different exception types, such as a syntax error or a
    // number like 1e999 that overflows a double. Returning false ends the parse without a throw.
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        return fail(error.what());
    }

    // True only when one object was opened and everything opened was closed again.
    bool complete() const { return started_ && stack_.empty(); }

  private:
    // State of one open object or array; the stack runs from the top-level object to the
    // innermost.
    struct Frame {
        Record record = Record::Ignored;
        bool array = false;
        Field pending = Field::None;  // field the next value belongs to
        std::string last_key;         // for the reason of a rejection
        std::uint32_t seen = 0;       // bit i: key i of the record's table
        // Needed beside `seen`, which has no bits for unknown keys.
        std::set<std::string, std::less<>> keys;
    };

    // The span refers to the constant tables, so it stays valid after the frame is popped.
    static std::span<const KeyDef> key_defs(Record record) {
        switch (record) {
            case Record::App:
                return kAppKeys;
            case Record::Server:
                return kServerKeys;
            case Record::Encoder:
                return kEncoderKeys;
            case Record::Ignored:
                break;
        }
        return {};
    }

    // Growing the vector may move the frames, so a Frame reference taken before this call must not
    // be used after it.
    void push(Record record, bool array = false) {
        Frame& frame = stack_.emplace_back();
        frame.record = record;
        frame.array = array;
    }

    // A scalar outside any object means the top is not an object.
    bool in_object() const { return !stack_.empty(); }

    bool fail(std::string reason) {
        // The first reason wins, as it is the closest to the cause.
        if (why.empty()) why = std::move(reason);
        return false;
    }
    bool not_an_object() { return fail("not one JSON object"); }
    bool bad_value() { return fail("wrong type or value for " + key_path()); }

    // The current key with the keys of the objects around it: "encoder.bitrate".
    std::string key_path() const {
        std::string path;
        for (const Frame& frame : stack_) {
            // Array frames have no key and add nothing: a duplicate "a" in {"x": [{"a": 1, "a":
            // 2}]} is reported as "x.a".
            if (frame.last_key.empty()) continue;
            if (!path.empty()) path += '.';
            path += frame.last_key;
        }
        return '"' + path + '"';
    }

    // The field the current value belongs to; None inside arrays and for keys
    // that no record defines.
    Field take_field() {
        Frame& frame = stack_.back();
        if (frame.array) return Field::None;
        // Clearing it ties one value to one key; the next key sets it again.
        return std::exchange(frame.pending, Field::None);
    }

    // Stores a non-negative integer in whichever kind of field it belongs to, checking the range
    // where the field is narrower than the value.
    bool unsigned_value(Field field, std::uint64_t value) {
        if (field == Field::None) return true;
        if (field == Field::Channels) {
            // The one 64-bit field, so every value fits and no range check is needed.
            config.encoder.channels = value;
            return true;
        }
        if (std::uint32_t* target = u32_field(field)) {
            // 4294967295 is the largest value accepted; 4294967296 would wrap to 0 in the cast
            // below.
            if (value > std::numeric_limits<std::uint32_t>::max()) return bad_value();
            *target = static_cast<std::uint32_t>(value);
            return true;
        }
        if (float* target = float_field(field)) {
            *target = static_cast<float>(value);
            return true;
        }
        return bad_value();
    }

    // This lookup and the two after it return null for a field of another type, which the callers
    // turn into a rejection. A new setting needs an entry in the one for its type, or its value is
    // refused.
    float* float_field(Field field) {
        switch (field) {
            case Field::LimiterDriveDb:
                return &config.limiter_drive_db;
            case Field::LimiterThresholdDb:
                return &config.limiter_threshold_db;
            case Field::LimiterAttackMs:
                return &config.limiter_attack_ms;
            case Field::LimiterReleaseMs:
                return &config.limiter_release_ms;
            default:
                return nullptr;
        }
    }

    std::uint32_t* u32_field(Field field) {
        switch (field) {
            case Field::Bitrate:
                return &config.encoder.bitrate;
            case Field::SampleRate:
                return &config.encoder.sample_rate;
            case Field::Mp3Quality:
                return &config.encoder.mp3_quality;
            case Field::AacCutoff:
                return &config.encoder.aac_cutoff;
            default:
                return nullptr;
        }
    }

    std::string* string_field(Field field) {
        switch (field) {
            case Field::SelectedAudioDevice:
                return &config.selected_audio_device;
            case Field::Ip:
                return &config.server.ip;
            case Field::Port:
                return &config.server.port;
            case Field::Mountpoint:
                return &config.server.mountpoint;
            case Field::Username:
                return &config.server.username;
            case Field::Password:
                return &config.server.password;
            case Field::AacCoder:
                return &config.encoder.aac_coder;
            default:
                return nullptr;
        }
    }

    std::vector<Frame> stack_;
    bool started_ = false;
};

// ---------------------------------------------------------------- writing

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            // One replacement for each byte that starts no valid sequence, then on by a single
            // byte, so valid text right after a bad byte is kept.
            out += "\xEF\xBF\xBD";  // U+FFFD: keeps the file readable
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));  // non-ASCII text as it is
            i += n;
            continue;
        }
        char c = s[i++];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Shortest digits that read back to the same float, always with a decimal
// point: 0.0, -1.0, 100.0, 0.1, 1.0e-7, 3.4028235e38.
std::string format_float(float value, float fallback) {
    // JSON has no form for NaN or infinity, and writing one would make the whole file unreadable.
    if (!std::isfinite(value)) value = fallback;
    std::array<char, 64> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string digits(buffer.data(), result.ptr);
    // The exponent is split off so that ".0" lands before it: "1e-07" has mantissa "1", which
    // becomes "1.0", and exponent "-07".
    std::size_t e = digits.find('e');
    std::string mantissa = digits.substr(0, e);
    // With no exponent the mantissa is the whole text, so "100" becomes "100.0".
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    if (e == std::string::npos) return mantissa;
    std::string exponent = digits.substr(e + 1);
    bool negative = exponent[0] == '-';
    // Drops a plus sign and leading zeros: "-07" leaves "7", written as "e-7", and "+38" is
    // written as "e38".
    std::size_t first = exponent.find_first_not_of("+-0");
    return mantissa + (negative ? "e-" : "e") +
           (first == std::string::npos ? "0" : exponent.substr(first));
}

// Pretty printer for one object per line level: two spaces per level, ": "
// after each key.
class PrettyWriter {
  public:
    // Every open needs its close; the depth of first_ is the current indent level.
    void open() {
        out_ += '{';
        first_.push_back(true);
    }

    // An object without keys comes out as {} on one line.
    void close() {
        bool empty = first_.back();
        // Popped before indenting, so the brace lines up with the key that opened the object, not
        // with its members.
        first_.pop_back();
        if (!empty) {
            out_ += '\n';
            indent();
        }
        out_ += '}';
    }

    void key(std::string_view name) {
        // The comma is written before a key rather than after a value, so the last member has
        // none. One value or one nested object must follow each key.
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        out_ += '\n';
        indent();
        append_json_string(out_, name);
        out_ += ": ";
    }

    // Written without quotes or escaping, so the text must already be valid JSON.
    void value(std::string_view text) { out_ += text; }
    void string(std::string_view text) { append_json_string(out_, text); }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void number(std::uint64_t n) { out_ += std::to_string(n); }
    void real(float f, float fallback) { out_ += format_float(f, fallback); }

    // Empties the writer; call it last, after the outermost close.
    std::string take() { return std::move(out_); }

  private:
    void indent() { out_.append(2 * first_.size(), ' '); }

    std::string out_;
    // One entry for each open object, true until its first key is written.
    std::vector<bool> first_;
};

}  // namespace

// Keys and nesting must agree with the key tables: a required key left out here makes the reader
// reject the file, and one the tables lack is ignored when read back.
std::string format_settings(const AppConfig& config) {
    // Supplies the finite replacements for limiter values that are NaN or infinite.
    const AppConfig defaults;
    const ServerConfig& server = config.server;
    const EncoderSettings& encoder = config.encoder;
    PrettyWriter w;
    w.open();
    w.key("selected_codec");
    w.string(codec_name(config.selected_codec));
    w.key("server");
    w.open();
    w.key("server_type");
    w.string(server_type_name(server.server_type));
    w.key("ip");
    w.string(server.ip);
    w.key("port");
    w.string(server.port);
    w.key("mountpoint");
    w.string(server.mountpoint);
    w.key("username");
    w.string(server.username);
    w.key("password");
    w.string(server.password);
    w.close();
    w.key("encoder");
    w.open();
    w.key("bitrate");
    w.number(encoder.bitrate);
    w.key("channels");
    w.number(encoder.channels);
    w.key("sample_rate");
    w.number(encoder.sample_rate);
    w.key("mp3_quality");
    w.number(encoder.mp3_quality);
    w.key("aac_coder");
    w.string(encoder.aac_coder);
    w.key("aac_cutoff");
    w.number(encoder.aac_cutoff);
    w.key("opus_vbr");
    w.boolean(encoder.opus_vbr);
    w.close();
    w.key("selected_audio_device");
    w.string(config.selected_audio_device);
    w.key("metadata_file_path");
    if (config.metadata_file_path) {
        w.string(*config.metadata_file_path);
    } else {
        // The key is written even without a path; the reader takes null as no path.
        w.value("null");
    }
    w.key("limiter_enabled");
    w.boolean(config.limiter_enabled);
    w.key("limiter_drive_db");
    w.real(config.limiter_drive_db, defaults.limiter_drive_db);
    w.key("limiter_threshold_db");
    w.real(config.limiter_threshold_db, defaults.limiter_threshold_db);
    w.key("limiter_attack_ms");
    w.real(config.limiter_attack_ms, defaults.limiter_attack_ms);
    w.key("limiter_release_ms");
    w.real(config.limiter_release_ms, defaults.limiter_release_ms);
    w.close();
    return w.take();
}

// Runs the text through SettingsReader and hands out its record only after a complete parse, so a
// rejected file yields no half-filled settings. `why` is left untouched on success.
std::optional<AppConfig> parse_settings(std::string_view text, std::string* why) {
    auto reject = [&](std::string reason) -> std::optional<AppConfig> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    try {
        // Checked up front, so that bad bytes anywhere in the file give this one plain reason.
        if (!is_valid_utf8(text)) return reject("not valid UTF-8");
        SettingsReader reader;
        // The final true makes the parser insist on the end of the input, so text after the
        // closing brace is an error.
        bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
        // A parse that succeeds is not enough by itself: the reader must also have seen its one
        // object opened and closed.
        if (!ok || !reader.complete()) {
            return reject(reader.why.empty() ? "not one JSON object" : reader.why);
        }
        // The move is explicit because a member of a local object is not moved automatically on
        // return.
        return std::move(reader.config);
    } catch (const std::exception& e) {
        // Covers exceptions thrown while parsing, such as a failed allocation; ordinary rejections
        // come back as false from the callbacks.
        return reject(e.what());
    } catch (...) {
        return reject("unreadable");
    }
}

}  // namespace kestrova
