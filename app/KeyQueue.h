#pragma once
// Key presses and releases as the window reports them, handed to the interface one frame at a time. The
// interface sees only which keys are down as a frame begins, so a tap shorter than a frame (common when a
// frame takes 50-200 ms on a software Vulkan device) would otherwise never reach it.
#include <cstddef>
#include <deque>

namespace tesk {

class KeyQueue {
  public:
    // Records a press (`down`) or a release of `key`, in the order the window reported them.
    void push(int key, bool down);
    // Brings `down` (one flag per key, `count` of them) up to date for the frame about to begin. Events are
    // taken in order until one would change a key a second time in this frame: it and every later event
    // wait for the next frame. So a key pressed and released between two frames is down for one frame and
    // up on the next, and the order of presses across keys is kept. Keys outside 0..count-1 are dropped.
    void applyTo(bool* down, std::size_t count);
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
