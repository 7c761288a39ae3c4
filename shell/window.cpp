// GLFW quirks worth knowing here: a non-resizable window also loses its
// maximise control on the usual window managers; vsync (swap interval 1) is
// ignored by some servers (Xvfb, minimised windows on others), so the loop
// paces itself to 60 frames per second as well instead of spinning. A frame
// that draws what the window already shows is not painted again (see
// ui/repaint_check.h); the window's refresh event (exposed, restored) makes
// the next one paint whatever it holds.
//
// On X11 each GLFW query of the window (its size, the framebuffer's, focus,
// the pointer, whether it is minimised) is a round trip to the server. The
// ImGui back-end's frame start makes four of them in every frame, which on an
// idle console cost more than the frame itself; the frame's window state is
// therefore kept from the window's events instead (see FrameInput).
#include "shell/window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <thread>
#include <vector>

#include "app/kestrova_app.h"
#include "shell/window_cover.h"
#include "ui/central_area.h"
#include "ui/input_queue.h"
#include "ui/repaint_check.h"
#include "ui/theme.h"

namespace kestrova {
namespace {

std::string glfw_error_text() {
    const char* description = nullptr;
    const int code = glfwGetError(&description);
    if (code == GLFW_NO_ERROR) return "window system error";
    return description ? std::string(description) : "GLFW error " + std::to_string(code);
}

std::vector<GLuint> g_textures;  // textures made by upload_image, freed at shutdown

// Keys and characters wait here until the frame that hands them to ImGui.
InputQueue g_input(GLFW_PRESS, GLFW_RELEASE);

// What the window shows, and whether the next frame must paint it again.
RepaintCheck g_repaint;

void queue_key(GLFWwindow*, int key, int scancode, int action, int mods) {
    g_input.push({InputEvent::Kind::Key, key, scancode, action, mods, 0});
}

void queue_mouse_button(GLFWwindow*, int button, int action, int mods) {
    g_input.push({InputEvent::Kind::MouseButton, button, 0, action, mods, 0});
}

void queue_char(GLFWwindow*, unsigned int c) {
    g_input.push({InputEvent::Kind::Char, 0, 0, 0, 0, c});
}

// What ImGui reads of the window at the start of a frame, as the window's
// events last reported it. It stands in for the back-end's frame start, with
// the same rules: a button pressed since the last frame counts as held in
// this one, the pointer counts while it is over the window or the window has
// the focus, and the cursor shape follows ImGui's request.
struct FrameInput {
    ImVec2 size;
    ImVec2 framebuffer;
    ImVec2 pointer{-FLT_MAX, -FLT_MAX};
    bool hovered = false;
    bool focused = false;
    bool just_pressed[ImGuiMouseButton_COUNT] = {};
    double time = 0.0;
    ImGuiMouseCursor cursor_shown = ImGuiMouseCursor_COUNT;  // none set yet
    GLFWcursor* cursors[ImGuiMouseCursor_COUNT] = {};

    void begin(GLFWwindow* window) {
        int w = 0, h = 0;
        glfwGetWindowSize(window, &w, &h);
        size = ImVec2(static_cast<float>(w), static_cast<float>(h));
        glfwGetFramebufferSize(window, &w, &h);
        framebuffer = ImVec2(static_cast<float>(w), static_cast<float>(h));
        focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        hovered = glfwGetWindowAttrib(window, GLFW_HOVERED) != 0;
        double x = 0.0, y = 0.0;
        glfwGetCursorPos(window, &x, &y);
        pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
        // ImGui's shapes GLFW has no standard cursor for show the arrow.
        cursors[ImGuiMouseCursor_Arrow] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
        cursors[ImGuiMouseCursor_TextInput] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
        cursors[ImGuiMouseCursor_ResizeNS] = glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
        cursors[ImGuiMouseCursor_ResizeEW] = glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
        cursors[ImGuiMouseCursor_Hand] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    }

    void end() {
        for (GLFWcursor*& cursor : cursors) {
            if (cursor) glfwDestroyCursor(cursor);
            cursor = nullptr;
        }
    }

    void new_frame(GLFWwindow* window) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = size;
        if (size.x > 0.0f && size.y > 0.0f) {
            io.DisplayFramebufferScale = ImVec2(framebuffer.x / size.x, framebuffer.y / size.y);
        }
        const double now = glfwGetTime();
        io.DeltaTime = time > 0.0 ? static_cast<float>(now - time) : 1.0f / 60.0f;
        time = now;
        // GLFW keeps the buttons' state from the events: no query to the server.
        for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) {
            io.MouseDown[i] = just_pressed[i] || glfwGetMouseButton(window, i) == GLFW_PRESS;
            just_pressed[i] = false;
        }
        io.MousePos = hovered || focused ? pointer : ImVec2(-FLT_MAX, -FLT_MAX);

        const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
        if (wanted != cursor_shown) {
            cursor_shown = wanted;
            if (wanted == ImGuiMouseCursor_None || io.MouseDrawCursor) {
                glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
            } else {
                GLFWcursor* cursor =
                    cursors[wanted] ? cursors[wanted] : cursors[ImGuiMouseCursor_Arrow];
                glfwSetCursor(window, cursor);
                glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
            }
        }
    }
};
FrameInput g_frame_input;

void install_callbacks(GLFWwindow* window) {
    glfwSetMouseButtonCallback(window, queue_mouse_button);
    glfwSetScrollCallback(window, ImGui_ImplGlfw_ScrollCallback);
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        g_frame_input.focused = focused != 0;
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        g_frame_input.hovered = entered != 0;
        // Gone without a button held: no further motion comes while it is
        // away, so the last position would keep a control hovered.
        bool held = false;
        for (int i = 0; i < ImGuiMouseButton_COUNT; ++i)
            held |= glfwGetMouseButton(w, i) == GLFW_PRESS;
        if (!entered && !held) g_frame_input.pointer = ImVec2(-FLT_MAX, -FLT_MAX);
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double x, double y) {
        g_frame_input.pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
    });
    glfwSetWindowSizeCallback(window, [](GLFWwindow*, int w, int h) {
        g_frame_input.size = ImVec2(static_cast<float>(w), static_cast<float>(h));
    });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int w, int h) {
        g_frame_input.framebuffer = ImVec2(static_cast<float>(w), static_cast<float>(h));
    });
    glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
    glfwSetKeyCallback(window, queue_key);
    glfwSetCharCallback(window, queue_char);
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { g_repaint.forget(); });
}

void deliver_input(GLFWwindow* window) {
    g_input.deliver_frame([window](const InputEvent& e) {
        if (e.kind == InputEvent::Kind::Char) {
            ImGui_ImplGlfw_CharCallback(window, e.codepoint);
        } else if (e.kind == InputEvent::Kind::MouseButton) {
            if (e.action == GLFW_PRESS && e.key >= 0 && e.key < ImGuiMouseButton_COUNT) {
                g_frame_input.just_pressed[e.key] = true;
            }
        } else {
            ImGui_ImplGlfw_KeyCallback(window, e.key, e.scancode, e.action, e.mods);
        }
    });
}

// Sleeps to the next 1/60 s deadline; a loop that fell behind starts afresh.
class FramePacer {
  public:
    // `fps` 0 is the continuous redraw: 60 frames a second at the most.
    void wait(uint32_t fps) {
        using clock = std::chrono::steady_clock;
        const std::chrono::nanoseconds interval{1'000'000'000 / (fps == 0 ? 60 : fps)};
        const auto now = clock::now();
        next_ += interval;
        if (next_ < now - interval) next_ = now;
        std::this_thread::sleep_until(next_);
    }

  private:
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

}  // namespace

bool upload_image(const std::string& source_name, const DecodedImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.rgba.empty()) return false;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    g_textures.push_back(texture);
    register_image(source_name, LoadedImage{reinterpret_cast<void*>(static_cast<intptr_t>(texture)),
                                            image.width, image.height});
    return true;
}

std::optional<std::string> run_window(WindowSettings settings, const CreateApp& create_app) {
    if (!glfwInit()) return glfw_error_text();

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, settings.resizable ? GLFW_TRUE : GLFW_FALSE);
    // Matches StartupWMClass of the installed .desktop entry.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "kestrova-encoder");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "kestrova-encoder");
    GLFWwindow* window =
        glfwCreateWindow(settings.width, settings.height, settings.title.c_str(), nullptr, nullptr);
    if (!window) {
        std::string error = glfw_error_text();
        glfwTerminate();
        return error;
    }
    if (!settings.icon.rgba.empty()) {
        GLFWimage icon{settings.icon.width, settings.icon.height,
                       const_cast<unsigned char*>(settings.icon.rgba.data())};
        glfwSetWindowIcon(window, 1, &icon);
        settings.icon = DecodedImage{};  // the window system has its own copy now
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the shell stores nothing on disk
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    g_frame_input.begin(window);
    install_callbacks(window);
    ImGui_ImplOpenGL3_Init("#version 130");
    set_premultiplied_blend_callback(
        [](const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); });

    std::unique_ptr<KestrovaApp> app = create_app();
    // The font atlas goes to the renderer once, here; ImGui's copies of its
    // pixels (one and four bytes a texel) are not needed after that.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    io.Fonts->ClearTexData();

    FramePacer pacer;
    WindowCover cover(window);
    while (!glfwWindowShouldClose(window)) {
        glfwPollEvents();
        deliver_input(window);
        ImGui_ImplOpenGL3_NewFrame();
        g_frame_input.new_frame(window);
        ImGui::NewFrame();
        app->update();
        ImGui::Render();
        // A minimised, hidden or fully covered window still runs every
        // update, but nothing is painted (asked only of a frame to paint:
        // minimised and hidden are a round trip each).
        const bool paint = g_repaint.needs_paint(*ImGui::GetDrawData());
        if (paint && (glfwGetWindowAttrib(window, GLFW_ICONIFIED) ||
                      !glfwGetWindowAttrib(window, GLFW_VISIBLE) || cover.fully_covered())) {
            g_repaint.forget();
        } else if (paint) {
            glViewport(0, 0, static_cast<GLsizei>(g_frame_input.framebuffer.x),
                       static_cast<GLsizei>(g_frame_input.framebuffer.y));
            const ImVec4 backdrop = straight_vec4(kWindowBackdrop);
            glClearColor(backdrop.x, backdrop.y, backdrop.z, backdrop.w);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
        }
        pacer.wait(app->station.display_fps);
    }

    app.reset();
    clear_images();
    if (!g_textures.empty()) {
        glDeleteTextures(static_cast<GLsizei>(g_textures.size()), g_textures.data());
        g_textures.clear();
    }
    ImGui_ImplOpenGL3_Shutdown();
    g_frame_input.end();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return std::nullopt;
}

}  // namespace kestrova
