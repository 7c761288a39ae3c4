#include <thread>

#include "app/kestrova_app.h"
#include "audio/device_discovery.h"

namespace kestrova {

AppEnvironment default_environment() {
    AppEnvironment env;
    env.load_settings = [] { return kestrova::load_settings(); };
    env.save_settings = [](const AppConfig& config) { kestrova::save_settings(config); };
    env.start_audio_control = [](AudioControlEnds ends) {
        AudioControlState state{std::move(ends.levels_tx),   std::move(ends.audio_tx),
                                std::move(ends.init_tx),     std::move(ends.limiter_rx),
                                std::move(ends.hardware_rx), std::move(ends.saved_device)};
        // Never joined: it ends when the application releases hardware_tx.
        void (*loop)(AudioControlState) = audio_control_loop;  // the real-host overload
        std::thread(loop, std::move(state)).detach();
    };
    return env;
}

}  // namespace kestrova
