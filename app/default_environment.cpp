#include <memory>
#include <thread>

#include "app/kestrova_app.h"
#include "audio/device_discovery.h"
#include "config/secret_store.h"
#include "config/settings_writer.h"

namespace kestrova {

AppEnvironment default_environment(std::optional<std::filesystem::path> config_dir) {
    AppEnvironment env;
    std::filesystem::path settings_path = get_config_path();
    if (config_dir) {
        std::error_code ignored;  // a folder that cannot be made fails the load and saves
        std::filesystem::create_directories(*config_dir, ignored);
        settings_path = *config_dir / "settings.json";
    }
    // Loaded here on the interface thread, then saved only by the writer's
    // thread, which waits for the last settings when the state releases it.
    auto file = std::make_shared<SettingsFile>(settings_path, make_user_secret_store());
    auto writer = std::make_shared<SettingsWriter>([file](const AppConfig& c) { file->save(c); });
    env.load_settings = [file] { return file->load(); };
    env.save_settings = [writer](const AppConfig& config) { writer->submit(config); };
    // The station settings beside them, saved the same way by a writer of their own.
    const std::filesystem::path station_path = station_path_beside(settings_path);
    auto station_file = std::make_shared<StationFile>(
        station_path, std::shared_ptr<SecretStore>(make_user_secret_store()));
    auto station_writer = std::make_shared<RecordWriter<StationConfig>>(
        [station_file](const StationConfig& s) { station_file->save(s); });
    env.load_station = [station_file] {
        LoadedStation loaded(station_file->load());
        loaded.rejected = station_file->rejected();
        return loaded;
    };
    env.save_station = [station_writer](const StationConfig& s) { station_writer->submit(s); };
    env.start_audio_control = [](AudioControlEnds ends) {
        // Never joined: it ends when the application releases hardware_tx.
        std::thread(audio_control_loop, std::move(ends)).detach();
    };
    return env;
}

}  // namespace kestrova
