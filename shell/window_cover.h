// Whether the window can be seen at all, beyond what GLFW tells (minimised,
// hidden): on X11 a window that other windows cover completely, as the X
// server reports it (under a compositing manager it never does: every
// window counts as seen there); on Windows a window on another virtual
// desktop. The loop paints nothing while the window is covered.
//
// Thread safety: the window loop's thread only, between glfwInit and the
// window's destruction.
#pragma once

#include <memory>

struct GLFWwindow;

namespace kestrova {

class WindowCover {
  public:
    explicit WindowCover(GLFWwindow* window);
    ~WindowCover();
    WindowCover(const WindowCover&) = delete;
    WindowCover& operator=(const WindowCover&) = delete;

    // Takes what the window system said since the last call; true while the
    // window is fully covered. Never blocks.
    bool fully_covered();

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace kestrova
