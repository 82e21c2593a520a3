#pragma once
// When the desktop application draws its next frame. While something moves by itself (a job, a scene
// loading, a key held down) it draws one frame after another. Otherwise every event or change is followed by
// frames until two in a row come out the same: windows sized by their content and cards measured on the
// frame before take a few frames to reach their size, and the first of them must not stay on screen. Then
// the loop waits for the next event.
#include <cstdint>

struct ImDrawData;

namespace tesk {

// A digest of everything a frame draws: its display size, vertices, indices, clip rectangles and textures.
uint64_t drawDataSignature(const ImDrawData& drawData);

// True while Dear ImGui is still placing a window of the frame just built: one that appeared (a window sized
// by its content is hidden on its first frame) or is still being fitted to its content.
bool windowsBeingPlaced();

// Seconds until the text cursor of the field being edited blinks; negative when no field is being edited.
double secondsUntilCursorBlinks();

class FramePacer {
  public:
    // A layout that never comes to rest (two states taking turns) stops being redrawn after this many frames.
    static constexpr int kMostSettlingFrames = 60;

    // After each frame: the signature of what it drew; whether another frame must follow whatever it drew
    // (something moved by itself or input arrived); and whether Dear ImGui was still placing a window, which
    // counts as a change, so that it too ends after kMostSettlingFrames.
    void frameDrawn(uint64_t signature, bool another, bool placing);
    // Whether the loop may wait for an event before the next frame.
    bool settled() const { return settled_; }

  private:
    uint64_t last_ = 0;
    bool haveLast_ = false;
    bool settled_ = false;
    int settling_ = 0;
};

}  // namespace tesk
