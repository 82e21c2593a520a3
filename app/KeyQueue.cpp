#include "app/KeyQueue.h"

#include <vector>

namespace tesk {

void KeyQueue::push(int key, bool down) {
    events_.push_back({key, down});
}

void KeyQueue::applyTo(bool* down, std::size_t count) {
    std::vector<int> changed;
    while (!events_.empty()) {
        const Event event = events_.front();
        if (event.key < 0 || std::size_t(event.key) >= count) {
            events_.pop_front();
            continue;
        }
        if (down[event.key] != event.down) {
            for (int key : changed)
                if (key == event.key) return;
            changed.push_back(event.key);
            down[event.key] = event.down;
        }
        events_.pop_front();
    }
}

}  // namespace tesk
