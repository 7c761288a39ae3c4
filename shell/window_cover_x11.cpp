// The X server tells each client that asks how much of a window is visible
// (VisibilityNotify). GLFW reads its own connection's events and drops those,
// so the watch asks on a connection of its own: each client has its own event
// mask on a window, and GLFW's stays as it is.
#include "shell/window_cover.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace kestrova {

struct WindowCover::Native {
    Display* display = nullptr;
    int state = VisibilityUnobscured;
};

WindowCover::WindowCover(GLFWwindow* window) : native_(std::make_unique<Native>()) {
    Display* glfw_display = glfwGetX11Display();
    const ::Window x_window = window ? glfwGetX11Window(window) : 0;
    if (!glfw_display || !x_window) return;  // not on X11: never covered
    native_->display = XOpenDisplay(DisplayString(glfw_display));
    if (!native_->display) return;
    XSelectInput(native_->display, x_window, VisibilityChangeMask);
    XFlush(native_->display);
}

WindowCover::~WindowCover() {
    if (native_->display) XCloseDisplay(native_->display);
}

bool WindowCover::fully_covered() {
    Display* display = native_->display;
    if (!display) return false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == VisibilityNotify) native_->state = event.xvisibility.state;
    }
    return native_->state == VisibilityFullyObscured;
}

}  // namespace kestrova
