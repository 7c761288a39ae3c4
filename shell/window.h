// The window shell: one GLFW window with an OpenGL 3 context, Dear ImGui's
// GLFW and OpenGL 3 back-ends, and the frame loop. Program only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/images.h"

namespace kestrova {

struct KestrovaApp;

struct WindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = false;
    DecodedImage icon;  // no pixels: the window gets no icon of its own
};

// Called once the window, context and back-ends exist, before the first
// frame, to build the application.
using CreateApp = std::function<std::unique_ptr<KestrovaApp>()>;

// Opens the window and runs frames until it is closed. The error text when
// the window or its context cannot be made.
// The settings' icon is dropped once the window has it.
std::optional<std::string> run_window(WindowSettings settings, const CreateApp& create_app);

// Uploads an RGBA image as an OpenGL texture and registers it for find_image.
// Needs the shell's context to be current.
bool upload_image(const std::string& source_name, const DecodedImage& image);

}  // namespace kestrova
