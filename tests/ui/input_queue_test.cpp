/*
 * Pushes a burst of events into an InputQueue and writes down what each deliver_frame() hands out,
 * one string per frame, so the expected lists show where the queue cuts. A cut comes before the
 * release of a key or button whose press went out in the same frame, since a frame that got both
 * would not see it held. All that stands behind the cut waits too, which keeps the order.
 */
#include "ui/input_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

// The queue learns the press and release values from its constructor. The repeat value is not
// passed to it.
constexpr int kRelease = 0, kPress = 1, kRepeat = 2;
constexpr int kCtrl = 341, kA = 65, kBackspace = 259;

InputEvent key(int k, int action) {
    return {InputEvent::Kind::Key, k, 0, action, 0, 0};
}
InputEvent button(int b, int action) {
    return {InputEvent::Kind::MouseButton, b, 0, action, 0, 0};
}
InputEvent chr(char c) {
    return {InputEvent::Kind::Char, 0, 0, 0, 0, static_cast<unsigned>(c)};
}

// Each frame's events as text: "+k" press, "-k" release, "*k" repeat, "c" char.
std::vector<std::string> frames(InputQueue& q) {
    std::vector<std::string> out;
    // Ends because each delivered frame takes at least one event off the queue.
    while (q.pending() > 0) {
        std::string f;
        q.deliver_frame([&](const InputEvent& e) {
            if (e.kind == InputEvent::Kind::Char) {
                f += static_cast<char>(e.codepoint);
            } else if (e.kind == InputEvent::Kind::MouseButton) {
                f += (e.action == kPress ? "+m" : "-m") + std::to_string(e.key) + " ";
            } else {
                f += (e.action == kPress     ? "+"
                      : e.action == kRelease ? "-"
                                             : "*") +
                     std::to_string(e.key) + " ";
            }
        });
        out.push_back(f);
    }
    return out;
}

TEST(InputQueue, ATapSpreadsOverFramesAndKeepsOrderWithCharacters) {
    InputQueue q(kPress, kRelease);
    // A scripted ctrl+a, backspace, then typing: all between two frames.
    for (auto e : {key(kCtrl, kPress), key(kA, kPress), key(kA, kRelease), key(kCtrl, kRelease),
                   key(kBackspace, kPress), key(kBackspace, kRelease), chr('x'), chr('y')}) {
        q.push(e);
    }
    // Frame one stops before -65, as A went down in it. Frame two can release both keys and press
    // backspace, but not release it, so "xy" waits for frame three although characters need no
    // release.
    EXPECT_EQ(frames(q), (std::vector<std::string>{"+341 +65 ", "-65 -341 +259 ", "-259 xy"}));
}

TEST(InputQueue, KeysTypedRightAfterAClickWaitForTheButtonToGoUp) {
    InputQueue q(kPress, kRelease);
    for (auto e : {button(0, kPress), button(0, kRelease), key(kCtrl, kPress), key(kA, kPress),
                   button(1, kPress)}) {
        q.push(e);
    }
    EXPECT_EQ(frames(q), (std::vector<std::string>{"+m0 ", "-m0 +341 +65 +m1 "}));
}

TEST(InputQueue, RepeatsAndCharactersNeverHoldTheQueue) {
    InputQueue q(kPress, kRelease);
    for (auto e : {key(kA, kPress), key(kA, kRepeat), key(kA, kRepeat), chr('a'), chr('a')})
        q.push(e);
    // No release is queued, so all five events fit into one frame, even with the same key and
    // character repeated.
    EXPECT_EQ(frames(q), (std::vector<std::string>{"+65 *65 *65 aa"}));
}

}  // namespace
}  // namespace kestrova
