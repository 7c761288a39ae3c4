// station.json: defaults for what is missing, rejection of what is wrong, and
// a token that never reaches the disk in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/secret_store.h"
#include "config/station.h"
#include "support/temp_folder.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

StationConfig sample_station() {
    StationConfig s;
    s.name = "Radio Ñandú";
    s.description = "Música \"en vivo\"";
    s.genre = "Folk";
    s.url = "https://radio.example/";
    s.is_public = true;
    s.titles_in_ogg_stream = false;
    s.opus_one_second_pages = true;
    s.display_fps = 15;
    s.dead_air_threshold_db = -42;
    s.dead_air_seconds = 30;
    s.dead_air_recovery_seconds = 0;
    s.dead_air_raise_command = {"/usr/bin/notify", "dead air", "--urgent"};
    s.auto_start = true;
    s.control_enabled = true;
    s.control_port = 9000;
    s.control_token = "0123abcd";
    s.main_link = {ServerProtocol::icecast_put, true, "/etc/ssl/radio.pem"};
    ExtraServer backup;
    backup.host = "backup.example";
    backup.port = 8443;
    backup.mount = "/respaldo";
    backup.password = "clave-de-respaldo";
    backup.link.tls = true;
    ExtraServer legacy;
    legacy.enabled = false;
    legacy.host = "127.0.0.1";
    legacy.username = "";
    legacy.password = "legado";
    legacy.link.protocol = ServerProtocol::shoutcast_v1;
    s.extra_servers = {backup, legacy};
    s.recording = {true, "/var/lib/radio/grabaciones"};
    return s;
}

TEST(StationFormat, WritesEveryFieldAndReadsItBack) {
    const StationConfig s = sample_station();
    const std::string text = format_station(s);
    EXPECT_NE(text.find("\n  \"name\": \"Radio Ñandú\",\n"), std::string::npos) << text;
    EXPECT_EQ(parse_station(text), s);
    EXPECT_EQ(parse_station(format_station(StationConfig{})), StationConfig{});
}

TEST(StationFormat, MissingKeysTakeDefaultsAndUnknownKeysAreIgnored) {
    auto s = parse_station(R"({"genre": "Jazz", "from_a_newer_build": [1, {"x": 2}]})");
    ASSERT_TRUE(s);
    StationConfig expected;
    expected.genre = "Jazz";
    EXPECT_EQ(*s, expected);
    EXPECT_EQ(expected.dead_air_threshold_db, -50);
    EXPECT_EQ(expected.dead_air_seconds, 15u);
    EXPECT_TRUE(expected.titles_in_ogg_stream);
    EXPECT_FALSE(expected.opus_one_second_pages);
    EXPECT_EQ(expected.display_fps, 0u);
    EXPECT_FALSE(expected.control_enabled);
}

TEST(StationFormat, RejectsWholeFileOnAnyWrongValue) {
    const char* rejected[] = {
        R"({"name": "a", "name": "b"})",               // duplicate key
        R"({"public": "yes"})",                        // wrong type
        R"({"opus_one_second_pages": 1})",             //
        R"({"display_fps": 61})",                      //
        R"({"control_port": 0})",                      // out of range
        R"({"control_port": 65536})",                  //
        R"({"dead_air_threshold_db": 1})",             //
        R"({"dead_air_threshold_db": -91})",           //
        R"({"dead_air_seconds": 0})",                  //
        R"({"dead_air_seconds": 2.5})",                // not an integer
        R"({"dead_air_raise_command": ["a", 1]})",     // list of texts only
        R"({"dead_air_raise_command": "rm -rf /"})",   // a list, never a shell line
        R"({"main_server": {"protocol": "http"}})",    // no such protocol
        R"({"main_server": {"tls": 1}})",              //
        R"({"extra_servers": {}})",                    // a list of servers
        R"({"extra_servers": [{"port": 0}]})",         //
        R"({"extra_servers": [{}, {}, {}, {}, {}]})",  // at most four
        R"({"recording": {"folder": 7}})",             //
        R"({"name": "a"} x)",                          // trailing text
        R"(["name"])",                                 // not an object
        "{\"name\": \"\xC3\x28\"}",                    // invalid UTF-8
        "",                                            //
    };
    for (const char* text : rejected) EXPECT_FALSE(parse_station(text)) << text;
}

TEST(StationFile, TokenIsStoredProtectedAndFileReplacedWhole) {
    const fs::path dir = test::make_temp_folder("kestrova-station-");
    auto secrets = make_key_file_secret_store(dir / "secret.key");
    const fs::path file = station_path_beside(dir / "settings.json");
    EXPECT_EQ(file, dir / "station.json");

    EXPECT_FALSE(load_station_from(file, *secrets));  // no file yet
    const StationConfig s = sample_station();
    ASSERT_TRUE(save_station_to(file, s, *secrets));
    std::stringstream on_disk;
    on_disk << std::ifstream(file).rdbuf();
    EXPECT_EQ(on_disk.str().find(s.control_token), std::string::npos);
    for (const ExtraServer& server : s.extra_servers) {
        EXPECT_EQ(on_disk.str().find(server.password), std::string::npos);
    }
    EXPECT_EQ(load_station_from(file, *secrets), s);
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);
#endif

    // A token written by hand loads as written.
    std::ofstream(file) << R"({"control_token": "typed-by-hand"})";
    EXPECT_EQ(load_station_from(file, *secrets)->control_token, "typed-by-hand");

    // No store: everything but the token is saved, and the token never in the clear.
    auto no_store = make_key_file_secret_store({});
    StationConfig renamed = s;
    renamed.name = "Radio sin llave";
    EXPECT_TRUE(save_station_to(file, renamed, *no_store));
    std::optional<StationConfig> without_token = load_station_from(file, *secrets);
    ASSERT_TRUE(without_token);
    EXPECT_EQ(without_token->name, "Radio sin llave");
    EXPECT_EQ(without_token->control_token, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

    const std::string a = make_control_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, make_control_token());
    fs::remove_all(dir);
}

// A station file in a folder of its own, with a key file for its secrets.
class StationFileTest : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& p) {
        std::stringstream text;
        text << std::ifstream(p).rdbuf();
        return text.str();
    }

    const fs::path dir = test::make_temp_folder("kestrova-station-");
    const std::shared_ptr<SecretStore> secrets{make_key_file_secret_store(dir / "secret.key")};
    const fs::path file = dir / "station.json";
};

// A file that cannot be used is kept aside as soon as it is read, not only
// at a save that may never come; read again at every start it is kept once,
// and other text that cannot be used is kept beside it.
TEST_F(StationFileTest, RejectedFileIsKeptAsideAtOnceAndOnce) {
    const std::string broken = R"({"name": "Radio",})";
    std::ofstream(file) << broken;
    for (int start = 0; start < 3; ++start) {
        StationFile station(file, secrets);
        EXPECT_FALSE(station.load());
        EXPECT_TRUE(station.rejected());
    }
    EXPECT_EQ(read(dir / "station.json.rejected"), broken);
    EXPECT_FALSE(fs::exists(dir / "station.json.rejected-2"));
    EXPECT_EQ(read(file), broken) << "the file itself stays until a save replaces it";

    const std::string other = R"({"name": 3})";
    std::ofstream(file) << other;
    EXPECT_FALSE(StationFile(file, secrets).load());
    EXPECT_EQ(read(dir / "station.json.rejected-2"), other);

    ASSERT_TRUE(save_station_to(file, sample_station(), *secrets));
    StationFile good(file, secrets);
    EXPECT_TRUE(good.load());
    EXPECT_FALSE(good.rejected());
}

TEST_F(StationFileTest, RejectedFileIsKeptAndUnreadableTokenIsNotUsed) {

    // A file that cannot be used is set aside before the first save replaces it.
    const std::string broken = R"({"name": "Radio", "control_port": 0})";
    std::ofstream(file) << broken;
    StationFile rejected(file, secrets);
    EXPECT_FALSE(rejected.load());
    ASSERT_TRUE(rejected.save(sample_station()));
    EXPECT_EQ(read(dir / "station.json.rejected"), broken);
    EXPECT_EQ(load_station_from(file, *secrets), sample_station());

    // A token protected with another key is not taken as the token, and its
    // stored form stays on disk until a token is set.
    auto other = make_key_file_secret_store(dir / "other.key");
    StationConfig s = sample_station();
    ASSERT_TRUE(save_station_to(file, s, *other));
    StationFile foreign(file, secrets);
    std::optional<StationConfig> loaded = foreign.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->control_token, "");
    loaded->name = "Otra";
    ASSERT_TRUE(foreign.save(*loaded));
    EXPECT_EQ(load_station_from(file, *other)->control_token, s.control_token);
    EXPECT_EQ(loaded->extra_servers[0].password, "");
    loaded->control_token = "new-token";
    // A server that now points elsewhere does not take the old server's password.
    loaded->extra_servers[1].host = "otro.example";
    ASSERT_TRUE(foreign.save(*loaded));
    std::optional<StationConfig> mixed = load_station_from(file, *other);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->extra_servers[0].password, s.extra_servers[0].password);
    EXPECT_EQ(mixed->extra_servers[1].password, "");
    EXPECT_EQ(load_station_from(file, *secrets)->control_token, "new-token");
}

}  // namespace
}  // namespace kestrova
