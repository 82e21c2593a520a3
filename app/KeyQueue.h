#pragma once
// Key presses and releases as the window reports them, handed to the interface one frame at a time. The
// interface sees only which keys are down as a frame begins, so a tap shorter than a frame (common when a
// frame takes 50-200 ms on a software Vulkan device) would otherwise never reach it.
#include <cstddef>
#include <deque>

struct ImGuiIO;

namespace tesk {

class KeyQueue {
  public:
    // Records a press (`down`) or a release of `key` (a GLFW key code), in the order they came.
    void push(int key, bool down);
    // Brings `down` (one flag per key, `count` of them) up to date for the frame about to begin. Events are
    // taken in order, and an event waits for the next frame (with every later one) when it would change a
    // key a second time in this frame, or change a modifier (Shift, Ctrl, Alt, Super) after another key
    // was pressed in this frame. So a key pressed and released between two frames is down for one frame
    // and up on the next; a shortcut's key sees the modifiers as they were when it went down, whatever the
    // order of the releases; and the order of presses across keys is kept. A release of any other key goes
    // ahead of a waiting event of another key: no press depends on it, and a key left down after it was
    // released would be taken as held. Keys outside 0..count-1 are dropped.
    void applyTo(bool* down, std::size_t count);
    // The same for a frame about to begin: the keys down and the modifier flags derived from them.
    void applyTo(ImGuiIO& io);
    // True while events wait for a frame.
    bool pending() const { return !events_.empty(); }

  private:
    struct Event {
        int key;
        bool down;
    };
    std::deque<Event> events_;
};

}  // namespace tesk
