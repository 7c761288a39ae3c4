// The settings file on disk: its location, the protected password, and saves
// that never lose the old file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/secret_store.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// text, so a check that something is absent from the result also holds for a missing file and
// needs a second check beside it.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller goes on. An existing file is truncated first.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits, so an owner-only regular file compares as plain 0600 and a
// folder as 0700. If stat fails, the zeroed struct gives 0 beside the failed expectation.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Names in `folder`, to see that no temporary file is left behind.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Values that differ from the defaults (Opus, 0.0 dB, no device), so a load that fell back to
// defaults would not compare equal. The password mixes ASCII and non-ASCII; tests look for its
// ASCII part, "hunter2", to see whether it leaked into a file.
AppConfig sample_config() {
    AppConfig c;
    c.selected_codec = AudioCodec::Aac;
    c.server.password = "hunter2 ñ";
    c.selected_audio_device = "Speakers [Loopback]";
    c.limiter_drive_db = 3.5f;
    return c;
}

// A private folder, and the user folders pointed into it; both undone after.
class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrova-config-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // root_ can only be taken from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : kVariables) {
            // The value is copied at once because a later setenv may invalidate the pointer. An
            // unset variable is kept as nullopt, apart from an empty one, since the path rules are
            // tested with both.
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        old_cwd_ = fs::current_path();
    }

    void TearDown() override {
        // Leave root_ before it is deleted, as a test may have made it the working folder.
        fs::current_path(old_cwd_);
        for (const auto& [name, value] : saved_) {
            // A variable that was unset before must be unset again; setting it to "" would be a
            // different state.
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the teardown.
        fs::remove_all(root_, ec);
    }

    // nullopt removes the variable, while "" sets it to an empty value.
    void set_env(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    // Only these variables are saved and put back. A test that changes another one must add it
    // here, or the change leaks into the tests after it.
    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"};
    fs::path root_;
    fs::path old_cwd_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// An absolute XDG_CONFIG_HOME wins; if it is unset, empty or relative, an absolute HOME gives
// ".config" below it; with neither, the result is the bare file name. For example, "relative/dir"
// with a usable HOME ends in HOME's ".config", but with "also/relative" as HOME it ends as
// "settings.json".
TEST_F(SettingsFileTest, ConfigPathFollowsTheUserFolders) {
    const std::string xdg = (root_ / "xdg").string();
    const std::string home = (root_ / "home").string();
    struct Case {
        std::optional<std::string> xdg_config_home;
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {xdg, home, fs::path(xdg) / "KestrovaEncoder/settings.json"},
        {std::nullopt, home, fs::path(home) / ".config/KestrovaEncoder/settings.json"},
        {"", home, fs::path(home) / ".config/KestrovaEncoder/settings.json"},
        {"relative/dir", home, fs::path(home) / ".config/KestrovaEncoder/settings.json"},
        {xdg, std::nullopt, fs::path(xdg) / "KestrovaEncoder/settings.json"},
        {std::nullopt, std::nullopt, "settings.json"},
        {"relative/dir", "also/relative", "settings.json"},
    };
    // Relative values would resolve against the working folder, so a folder wrongly made from one
    // lands in root_, where the checks after the loop can see it.
    fs::current_path(root_);
    for (const Case& c : cases) {
        set_env("XDG_CONFIG_HOME", c.xdg_config_home);
        set_env("HOME", c.home);
        fs::path path = get_config_path();
        EXPECT_EQ(path, c.expected);
        // Nothing in this loop makes folders except get_config_path itself, so the parent's
        // existence shows that asking for the path also creates its folder.
        if (path.is_absolute()) {
            EXPECT_TRUE(fs::is_directory(path.parent_path())) << path;
        }
    }
    // The bare name creates nothing in the working folder.
    EXPECT_FALSE(fs::exists(root_ / "KestrovaEncoder"));
    // This would exist if "relative/dir" had been used as it stands.
    EXPECT_FALSE(fs::exists(root_ / "relative"));
}

TEST_F(SettingsFileTest, FolderThatCannotBeCreatedIsIgnoredAndTheSaveFailsQuietly) {
    // A regular file in the way stops folder creation even for root, who would pass a permission
    // check.
    write_text(root_ / "blocker", "a file where the folder should be");
    set_env("XDG_CONFIG_HOME", (root_ / "blocker").string());
    set_env("XDG_DATA_HOME", (root_ / "data").string());
    fs::path path = get_config_path();
    // The path is still returned although its folder could not be made; the failure shows up only
    // when something is saved there.
    EXPECT_EQ(path, root_ / "blocker/KestrovaEncoder/settings.json");
    save_settings(sample_config());  // must not throw
    // save_settings reports nothing to the caller, so the failed save is seen by loading
    // afterwards.
    EXPECT_FALSE(load_settings());
    EXPECT_EQ(read_text(root_ / "blocker"), "a file where the folder should be");
}

// Runs the two functions that take no path or store, so both come from the environment: the
// settings go below XDG_CONFIG_HOME and the key below XDG_DATA_HOME.
TEST_F(SettingsFileTest, SaveAndLoadThroughTheUserFoldersProtectThePassword) {
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("XDG_DATA_HOME", (root_ / "data").string());
    const fs::path key = root_ / "data/KestrovaEncoder/secret.key";
    EXPECT_FALSE(load_settings());
    EXPECT_FALSE(fs::exists(key)) << "the key is made by the first save, not by loading";

    AppConfig config = sample_config();
    save_settings(config);
    const fs::path file = root_ / "config/KestrovaEncoder/settings.json";
    std::string text = read_text(file);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');

    // The key: 32 bytes, owner-only, in an owner-only folder.
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(key.parent_path()), 0700u);
    // The key is the sole entry, so writing it left no temporary file in its folder.
    EXPECT_EQ(entries(key.parent_path()), std::vector<std::string>{"secret.key"});

    std::optional<AppConfig> loaded = load_settings();
    ASSERT_TRUE(loaded);
    // Compares the whole config, so the password has come back in plain form through the key on
    // disk.
    EXPECT_EQ(*loaded, config);

    // Saved again with the same key, the stored password changes (fresh
    // nonce) but still reads back.
    save_settings(config);
    EXPECT_NE(read_text(file), text);
    EXPECT_EQ(load_settings(), config);
}

TEST_F(SettingsFileTest, StoredPasswordIsPaddedBase64OfNonceCiphertextAndTag) {
    auto store = make_key_file_secret_store(root_ / "k/secret.key");
    for (const std::string& plain :
         {std::string(), std::string("a"), std::string("quillfox907"), std::string(100, 'x')}) {
        std::optional<std::string> stored = store->protect(plain);
        ASSERT_TRUE(stored);
        // A 24-byte nonce and a 16-byte tag surround a ciphertext as long as the password. Base64
        // turns each started group of three bytes into four characters: "a" gives 41 bytes, (41 +
        // 2) / 3 = 14 groups, 56 characters. The empty password gives 40 bytes and also 56
        // characters, so it too has a non-empty stored form.
        std::size_t bytes = 24 + 16 + plain.size();
        EXPECT_EQ(stored->size(), (bytes + 2) / 3 * 4) << plain;
        EXPECT_EQ(stored->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(store->unprotect(*stored), plain);
    }
}

TEST_F(SettingsFileTest, StoredPasswordsThatDoNotUnprotect) {
    auto store = make_key_file_secret_store(root_ / "mine/secret.key");
    auto other = make_key_file_secret_store(root_ / "theirs/secret.key");
    std::string theirs = other->protect("their password").value();
    std::string mine = store->protect("x").value();
    std::string tampered = mine;
    // Swaps one letter for another of the Base64 alphabet, so the length and the decoding stay
    // valid and only authentication can fail. Choosing 'B' when the letter is already 'A' makes
    // sure that it really changes.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string stored;
        bool protected_text;  // else a password kept in plain text
    };
    // The split is by form. Text that is not padded Base64 of at least 40 bytes cannot have come
    // from the store and counts as a plain password; text of the right form that does not open
    // counts as unreadable. The short case has eight characters with one pad, thus five bytes. "x"
    // is stored as 41 bytes, which end in a pad, so dropping the last character breaks the
    // padding.
    const Case cases[] = {
        {"plain text", "quillfox907", false},
        {"Base64 but shorter than nonce and tag", "c2hvcnQ=", false},
        {"broken padding", mine.substr(0, mine.size() - 1), false},
        {"another key", theirs, true},
        {"fails authentication", tampered, true},
    };
    const fs::path file = root_ / "settings.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(store->unprotect(c.stored));
        AppConfig config = sample_config();
        config.server.password = c.stored;
        // format_settings writes the password field as given, without a store, which puts the raw
        // stored text into the file.
        write_text(file, format_settings(config));
        // One object does the load and the saves below, because the unreadable text is absent from
        // the loaded config and has to be remembered between them.
        SettingsFile settings(file, *store);
        LoadedSettings loaded = settings.load();
        ASSERT_TRUE(loaded.config);
        EXPECT_EQ(loaded.password_unreadable, c.protected_text);
        // Garbage is never used as the password: the field starts empty.
        EXPECT_EQ(loaded.config->server.password, c.protected_text ? "" : c.stored);
        if (!c.protected_text) continue;

        // Other changes keep the stored text as it is, until a password is typed.
        loaded.config->encoder.bitrate = 64;
        // The password in this config is empty, yet the save must not write it over the stored
        // text: the key may turn up again later.
        ASSERT_TRUE(settings.save(*loaded.config));
        // parse_settings does not unprotect, so it shows the text as stored; load_settings_from,
        // used below, gives the password itself.
        EXPECT_EQ(parse_settings(read_text(file))->server.password, c.stored);
        EXPECT_EQ(parse_settings(read_text(file))->encoder.bitrate, 64u);
        loaded.config->server.password = "typed again";
        ASSERT_TRUE(settings.save(*loaded.config));
        EXPECT_EQ(load_settings_from(file, *store)->server.password, "typed again");
    }
}

TEST_F(SettingsFileTest, PlainPasswordLoadsAndIsWrittenProtectedNextTime) {
    auto store = make_key_file_secret_store(root_ / "data/secret.key");
    const fs::path file = root_ / "settings.json";
    AppConfig config = sample_config();
    write_text(file, format_settings(config));  // password in plain text
    std::optional<AppConfig> loaded = load_settings_from(file, *store);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->server.password, "hunter2 ñ");

    ASSERT_TRUE(save_settings_to(file, *loaded, *store));
    std::string text = read_text(file);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(load_settings_from(file, *store), config);

    // The same file copied to an account without the key reveals nothing.
    auto foreign = make_key_file_secret_store(root_ / "elsewhere/secret.key");
    // This store's key file does not exist, and the stored text has the protected form, so the
    // password is reported unreadable instead of being taken as plain text.
    LoadedSettings copied = SettingsFile(file, *foreign).load();
    ASSERT_TRUE(copied.config);
    EXPECT_TRUE(copied.password_unreadable);
    EXPECT_EQ(copied.config->server.password, "");
    EXPECT_FALSE(fs::exists(root_ / "elsewhere")) << "loading never creates a key";
}

TEST_F(SettingsFileTest, WithoutAUsableKeyEverythingButThePasswordIsSaved) {
    // An empty key path leaves the store nowhere to keep a key, so it cannot protect anything.
    auto no_key = make_key_file_secret_store(fs::path{});
    const fs::path file = root_ / "settings.json";
    // The save still succeeds: losing the password is accepted, losing the other settings is not.
    ASSERT_TRUE(save_settings_to(file, sample_config(), *no_key));
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << "never in the clear";
    AppConfig expected = sample_config();
    expected.server.password = "";
    EXPECT_EQ(load_settings_from(file, *no_key), expected);
}

// A file edited by hand with one bad key is rejected whole (all defaults
// apply), but it is set aside before the first save writes over it.
TEST_F(SettingsFileTest, RejectedFileIsKeptBesideTheNewOne) {
    auto store = make_key_file_secret_store(root_ / "data/secret.key");
    const fs::path file = root_ / "settings.json";
    std::string hand_edited = format_settings(sample_config());
    const std::string key = R"("bitrate")";
    // The misspelt key counts as unknown and is ignored, so what gets the file rejected is the
    // missing "encoder.bitrate", as the log line below says.
    hand_edited.replace(hand_edited.find(key), key.size(), R"("bitrte")");
    write_text(file, hand_edited);
    // Takes the first backup name, so the new backup has to move on to "-2" instead of overwriting
    // this one.
    write_text(root_ / "settings.json.rejected", "from an earlier time");

    SettingsFile settings(file, *store);
    const LoadedSettings loaded = settings.load();
    EXPECT_FALSE(loaded.config);
    EXPECT_TRUE(loaded.rejected);
    EXPECT_EQ(read_text(file), hand_edited) << "loading leaves the file alone";

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(settings.save(AppConfig{}));
    ASSERT_TRUE(settings.save(AppConfig{}));  // kept once, not again
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Comparing the whole log proves that two saves gave one message.
    EXPECT_EQ(log, "[Settings] " + file.string() +
                       R"( was rejected (missing key "encoder.bitrate"); kept as )" +
                       file.string() + ".rejected-2\n");
    EXPECT_EQ(read_text(root_ / "settings.json.rejected-2"), hand_edited);
    EXPECT_EQ(read_text(root_ / "settings.json.rejected"), "from an earlier time");
    EXPECT_EQ(load_settings_from(file, *store), AppConfig{});
    // "data" holds the key made while saving. The list also shows that neither save left a
    // temporary file.
    EXPECT_EQ(entries(root_),
              (std::vector<std::string>{"data", "settings.json", "settings.json.rejected",
                                        "settings.json.rejected-2"}));

    // A file that loaded is not set aside.
    SettingsFile good(file, *store);
    ASSERT_TRUE(good.load().config);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(good.save(sample_config()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The same four entries as before: no further backup appeared.
    EXPECT_EQ(entries(root_).size(), 4u);
}

TEST_F(SettingsFileTest, MalformedKeyFileIsReplaced) {
    const fs::path key = root_ / "data/secret.key";
    fs::create_directories(key.parent_path());
    // Five bytes instead of the 32 of a real key.
    write_text(key, "short");
    auto store = make_key_file_secret_store(key);
    std::optional<std::string> stored = store->protect("pw");
    ASSERT_TRUE(stored);
    EXPECT_EQ(store->unprotect(*stored), "pw");
    EXPECT_EQ(fs::file_size(key), 32u);
    // The bad file was made with the default permissions, so its replacement must also have
    // narrowed them.
    EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(SettingsFileTest, FailedSavesLeaveTheOldFileAndNoTemporaryFile) {
    auto store = make_key_file_secret_store(root_ / "data/secret.key");
    const fs::path folder = root_ / "cfg";
    const fs::path file = folder / "settings.json";
    fs::create_directories(folder);
    // Besides the old file, this makes the key, so the limited save below fails on the settings
    // text and not on a missing key.
    ASSERT_TRUE(save_settings_to(file, AppConfig{}, *store));
    const std::string old_text = read_text(file);

    // The file system refuses writes past a size limit (root ignores
    // permissions, not resource limits), as a full disk would.
    {
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Passing the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // lets the write fail with an error that the save can report.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        // Far less than a settings text needs, so the write breaks off partway. Only the soft
        // limit is lowered, so it can be raised again without privileges.
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is checked only after the limit is lifted, since the test's own output may go
        // to a file as well.
        bool saved = save_settings_to(file, sample_config(), *store);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(saved);
    }
    EXPECT_EQ(read_text(file), old_text);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"settings.json"});

    // The target is a folder: the rename fails and the folder is untouched.
    const fs::path taken = folder / "taken";
    fs::create_directories(taken / "inside");
    EXPECT_FALSE(save_settings_to(taken, sample_config(), *store));
    EXPECT_TRUE(fs::is_directory(taken / "inside"));

    // The parent is a regular file: no temporary file can be made.
    EXPECT_FALSE(save_settings_to(file / "settings.json", sample_config(), *store));
    EXPECT_EQ(read_text(file), old_text);
    // Covers the three failed saves together: none left a temporary file in the folder.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"settings.json", "taken"}));

    EXPECT_EQ(load_settings_from(file, *store), AppConfig{});
}

// Renaming a new file onto the link's own path would replace the link with a regular file and
// leave the real one stale. The save has to follow the link first and replace its target.
TEST_F(SettingsFileTest, SaveReplacesTheFileBehindASymbolicLink) {
    auto store = make_key_file_secret_store(root_ / "data/secret.key");
    fs::create_directories(root_ / "dotfiles");
    const fs::path real = root_ / "dotfiles/settings.json";
    const fs::path link = root_ / "settings.json";
    write_text(real, "old");
    fs::create_symlink(real, link);
    ASSERT_TRUE(save_settings_to(link, sample_config(), *store));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(load_settings_from(real, *store), sample_config());
}

TEST_F(SettingsFileTest, UnusableFilesDoNotLoad) {
    auto store = make_key_file_secret_store(root_ / "data/secret.key");
    fs::create_directories(root_ / "folder");
    // Well-formed JSON, but without most of the required keys.
    write_text(root_ / "broken.json", "{\"selected_codec\": \"Mp3\"}");
    // Opening a pipe for reading normally blocks until a writer comes, and none does here. A load
    // that opened it like a regular file would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((root_ / "pipe.json").c_str(), 0600), 0);
    for (const fs::path& path :
         {root_ / "missing.json", root_ / "folder", root_ / "broken.json", root_ / "pipe.json"}) {
        EXPECT_FALSE(load_settings_from(path, *store)) << path;
    }
}

}  // namespace
}  // namespace kestrova
