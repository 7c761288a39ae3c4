#include <thread>

#include "app/kestrova_app.h"
#include "audio/device_discovery.h"

namespace kestrova {

AppEnvironment default_environment() {
    AppEnvironment env;
    env.load_settings = [] { return kestrova::load_settings(); };
    env.save_settings = [](const AppConfig& config) { kestrova::save_settings(config); };
    env.start_audio_control = [](AudioControlEnds ends) {
        // Never joined: it ends when the application releases hardware_tx.
        void (*loop)(AudioControlState) = audio_control_loop;  // the real-host overload
        std::thread(loop, std::move(ends)).detach();
    };
    return env;
}

}  // namespace kestrova
