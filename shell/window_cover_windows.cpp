// Windows composes every window, so no window is ever reported as covered by
// others; what it does report is a window "cloaked" on another virtual
// desktop (or on its way there), which nobody can see.
#include "shell/window_cover.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#include <dwmapi.h>

namespace kestrova {

struct WindowCover::Native {
    HWND window = nullptr;
};

WindowCover::WindowCover(GLFWwindow* window) : native_(std::make_unique<Native>()) {
    if (window) native_->window = glfwGetWin32Window(window);
}

WindowCover::~WindowCover() = default;

bool WindowCover::fully_covered() {
    if (!native_->window) return false;
    DWORD cloaked = 0;
    return SUCCEEDED(
               DwmGetWindowAttribute(native_->window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) &&
           cloaked != 0;
}

}  // namespace kestrova
