// The interface's state object for tests, with no settings file and no
// audio thread.
#pragma once

#include <optional>
#include <vector>

#include "app/kestrova_app.h"

namespace kestrova::test {

// An application state built the way the program builds it, with no
// settings file and no audio thread: the test keeps the audio side's channel
// ends and every settings record the state asked to save.
struct TestApp {
    std::optional<AudioControlEnds> audio_side;
    std::vector<AppConfig> saved;
    KestrovaApp app;

    TestApp() : app(environment()) {}

    AppEnvironment environment() {
        AppEnvironment env;
        env.load_settings = [] { return std::optional<AppConfig>(); };
        env.save_settings = [this](const AppConfig& config) { saved.push_back(config); };
        env.start_audio_control = [this](AudioControlEnds ends) { audio_side = std::move(ends); };
        return env;
    }
    Receiver<HardwareCommand>& hardware_rx() { return audio_side->hardware_rx; }
    Receiver<NativeLimiter>& limiter_rx() { return audio_side->limiter_rx; }
};

}  // namespace kestrova::test
