/*
 * Holds key events between frames and replays them onto a key-state array. push only appends to
 * the deque, and each applyTo call walks it once, writing the events it can apply now and leaving
 * the rest in order for the next frame. The ImGuiIO overload then rebuilds the four modifier flags
 * from the left and right key of each pair.
 */
#include "app/KeyQueue.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <vector>

namespace tesk {

namespace {

bool isModifier(int key) {
    // Relies on GLFW's key codes placing all eight modifier keys in one range, from left shift to
    // right super.
    return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER;
}

bool contains(const std::vector<int>& keys, int key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

void KeyQueue::push(int key, bool down) {
    events_.push_back({key, down});
}

void KeyQueue::applyTo(bool* down, std::size_t count) {
    std::vector<int> changed;  // keys changed in this frame
    std::vector<int> waiting;  // keys with an event left for the next frame
    bool pressed = false;      // a key other than a modifier went down in this frame
    for (auto it = events_.begin(); it != events_.end();) {
        const Event event = *it;
        // An event that matches the key's current state is dropped only if no earlier event of
        // that key is still waiting; otherwise it stays so that key's events keep their order.
        if (event.key < 0 || std::size_t(event.key) >= count ||
            (down[event.key] == event.down && !contains(waiting, event.key))) {
            it = events_.erase(it);
            continue;
        }
        const bool modifier = isModifier(event.key);
        bool wait = contains(changed, event.key) || contains(waiting, event.key) || (modifier && pressed);
        if (!waiting.empty() && (event.down || modifier)) wait = true;
        if (wait) {
            waiting.push_back(event.key);
            ++it;
            continue;
        }
        down[event.key] = event.down;
        changed.push_back(event.key);
        if (event.down && !modifier) pressed = true;
        it = events_.erase(it);
    }
}

void KeyQueue::applyTo(ImGuiIO& io) {
    applyTo(io.KeysDown, IM_ARRAYSIZE(io.KeysDown));
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

}  // namespace tesk
