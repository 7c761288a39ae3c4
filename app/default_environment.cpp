#include "app/kestrova_app.h"

namespace kestrova {

AppEnvironment default_environment() {
    AppEnvironment env;
    env.load_settings = [] { return kestrova::load_settings(); };
    env.save_settings = [](const AppConfig& config) { kestrova::save_settings(config); };
    env.start_audio_control = [](AudioControlEnds ends) {
        // The audio control thread is not part of this build yet: holding no
        // end leaves the interface at "Detectando hardware de audio...".
        (void)ends;
    };
    return env;
}

}  // namespace kestrova
