#include <memory>
#include <thread>

#include "app/kestrova_app.h"
#include "audio/device_discovery.h"
#include "config/secret_store.h"
#include "config/settings_writer.h"

namespace kestrova {

AppEnvironment default_environment() {
    AppEnvironment env;
    // Loaded here on the interface thread, then saved only by the writer's
    // thread, which waits for the last settings when the state releases it.
    auto file = std::make_shared<SettingsFile>(get_config_path(), make_user_secret_store());
    auto writer = std::make_shared<SettingsWriter>([file](const AppConfig& c) { file->save(c); });
    env.load_settings = [file] { return file->load(); };
    env.save_settings = [writer](const AppConfig& config) { writer->submit(config); };
    env.start_audio_control = [](AudioControlEnds ends) {
        // Never joined: it ends when the application releases hardware_tx.
        void (*loop)(AudioControlState) = audio_control_loop;  // the real-host overload
        std::thread(loop, std::move(ends)).detach();
    };
    return env;
}

}  // namespace kestrova
