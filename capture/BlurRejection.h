#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesk {

// The frames chosen for removal as blurry, and the clip's median sharpness.
struct BlurRejection {
    std::vector<std::string> kept;      // in input order
    std::vector<std::string> rejected;  // in input order
    double medianScore = 0.0;           // median of the valid scores; 0 when no frame could be scored
};

// Scores every frame (up to 8 worker threads) and chooses those scoring below medianScore x threshold, the
// least sharp first, at most floor(frames x maxShare) of them. Never deletes, writes or logs; unreadable
// frames are kept. `progress(done, total)` is called from the workers, never two at a time. A set cancel
// flag stops the scoring; the choice is then made over the frames scored so far.
BlurRejection rejectBlurryFrames(const std::vector<std::string>& frames, double threshold, double maxShare,
                                 const std::function<void(int done, int total)>& progress,
                                 const std::atomic<bool>* cancel);

// Variance of the 4-neighbour Laplacian over a grey copy at most 512 pixels wide; no value when the file
// cannot be decoded.
std::optional<double> sharpnessScore(const std::string& path);

}  // namespace tesk
