// The window loop's cover watch on a private Xvfb display (no window
// manager, no compositor): a window that another window covers completely
// is seen as covered, and as seen again once that window goes.
#include "shell/window_cover.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/private_display.h"
#include "support/wait_until.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(WindowCover, AWindowCoveredByAnotherIsSeenAsCoveredUntilItGoes) {
    test::PrivateDisplay display(290);
    ASSERT_TRUE(display.ready());
    setenv("DISPLAY", display.name().c_str(), 1);
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(320, 240, "covered", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    {
        WindowCover cover(window);
        auto covered_becomes = [&](bool expected) {
            return test::wait_until(
                [&] {
                    glfwPollEvents();
                    return cover.fully_covered() == expected;
                },
                10s, 20ms);
        };
        EXPECT_TRUE(covered_becomes(false));

        // A window as large as the screen, on top of every other.
        Display* other = XOpenDisplay(display.name().c_str());
        ASSERT_NE(other, nullptr);
        const ::Window root = DefaultRootWindow(other);
        const ::Window sheet = XCreateSimpleWindow(other, root, 0, 0, 1024, 768, 0, 0, 0);
        XMapRaised(other, sheet);
        XFlush(other);
        EXPECT_TRUE(covered_becomes(true));

        XUnmapWindow(other, sheet);
        XFlush(other);
        EXPECT_TRUE(covered_becomes(false));
        XCloseDisplay(other);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace
}  // namespace kestrova
