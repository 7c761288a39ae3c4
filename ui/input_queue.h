// Key, character and mouse-button events held between window-system
// callbacks and frames.
//
// This Dear ImGui reads key state once per frame, so a key pressed and
// released between two frames (a fast tap, or a scripted "ctrl+a") would never
// be seen, and keys typed right after a click could land in the frame where
// the button still counts as held (a text field then turns the selection into
// a drag). The window shell queues these events in arrival order and hands
// ImGui, each frame, the longest prefix in which no key or button changes more
// than once; the rest waits for the next frame. Interface thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>

namespace kestrova {

struct InputEvent {
    enum class Kind { Key, Char, MouseButton } kind = Kind::Key;
    int key = 0;  // Key: the window system's key code; MouseButton: the button
    int scancode = 0;
    int action = 0;  // press, release or repeat (window-system values)
    int mods = 0;
    unsigned int codepoint = 0;  // Char
};

class InputQueue {
  public:
    // `press` and `release` are the window system's action values; repeats
    // are passed on without counting as a change.
    InputQueue(int press, int release) : press_(press), release_(release) {}

    void push(const InputEvent& e) { events_.push_back(e); }

    // Calls deliver(event) for this frame's share of the queue, in order.
    template <class Deliver>
    void deliver_frame(Deliver&& deliver) {
        std::unordered_set<int> changed;
        while (!events_.empty()) {
            const InputEvent& e = events_.front();
            if (e.kind != InputEvent::Kind::Char && (e.action == press_ || e.action == release_)) {
                // Buttons get ids of their own, below every key code.
                const int id = e.kind == InputEvent::Kind::Key ? e.key : -1 - e.key;
                if (!changed.insert(id).second) break;  // its second change: next frame
            }
            deliver(e);
            events_.pop_front();
        }
    }

    std::size_t pending() const { return events_.size(); }

  private:
    int press_;
    int release_;
    std::deque<InputEvent> events_;
};

}  // namespace kestrova
