/*
 * Ranks video frames by sharpness and picks the blurriest for removal. Each frame is scored in
 * parallel as the variance of a Laplacian over a downscaled grey copy. The median of the valid
 * scores sets a cut-off, and frames under it are rejected, least sharp first, up to a cap set by a
 * share of all frames. Frames that could not be scored carry -1 and are always kept. A shared
 * counter under a mutex drives the progress reports.
 */
#include "capture/BlurRejection.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/Image.h"
#include "core/WorkerPool.h"

namespace tesk {

std::optional<double> sharpnessScore(const std::string& path) {
    const auto picture = gs::loadImage(path, false);
    if (!picture) return std::nullopt;
    int32_t w = 0, h = 0;
    const std::vector<float> g = gs::luminanceImage(*picture, 512, w, h);
    // With fewer than 3 rows or columns there is no interior pixel; the score is 0, which counts
    // as valid and is the lowest possible.
    if (w < 3 || h < 3) return 0.0;
    double sum = 0.0, sumSq = 0.0;
    for (int32_t y = 1; y <= h - 2; ++y) {
        const float* row = g.data() + static_cast<size_t>(y) * w;
        const float* up = row - w;
        const float* down = row + w;
        for (int32_t x = 1; x <= w - 2; ++x) {
            // The Laplacian is 4 times the centre minus its four neighbours, taken on interior
            // pixels only, so n below is (w - 2) x (h - 2).
            const double l = 4.0 * row[x] - static_cast<double>(row[x - 1]) -
                             static_cast<double>(row[x + 1]) - static_cast<double>(up[x]) -
                             static_cast<double>(down[x]);
            sum += l;
            sumSq += l * l;
        }
    }
    const double n = static_cast<double>(w - 2) * static_cast<double>(h - 2);
    const double mean = sum / n;
    // The variance is E[l^2] - mean^2; a flat image gives 0, and sharp edges raise it.
    return sumSq / n - mean * mean;
}

BlurRejection rejectBlurryFrames(const std::vector<std::string>& frames, double threshold, double maxShare,
                                 const std::function<void(int done, int total)>& progress,
                                 const std::atomic<bool>* cancel) {
    const size_t n = frames.size();
    // -1 marks a frame not scored, whether undecodable or skipped after cancelling; such frames
    // take no part in the median and are never rejected.
    std::vector<double> scores(n, -1.0);
    int done = 0;  // (progressMutex)
    std::mutex progressMutex;
    gs::parallelForEachIndex(n, [&](size_t i) {
        if (cancel && cancel->load()) return false;
        scores[i] = sharpnessScore(frames[i]).value_or(-1.0);
        // Counted under the lock, so the reports arrive in order and the last one says n of n.
        std::lock_guard<std::mutex> lock(progressMutex);
        const int d = ++done;
        if (progress) progress(d, static_cast<int>(n));
        return true;
    });

    BlurRejection result;
    std::vector<double> valid;
    for (double s : scores)
        if (s >= 0.0) valid.push_back(s);
    if (valid.empty()) {
        result.kept = frames;
        return result;
    }
    const size_t mid = valid.size() / 2;
    // For an even count this picks the upper middle value: with 4 valid scores, mid = 2 is the
    // larger of the two middle scores.
    std::nth_element(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(mid), valid.end());
    result.medianScore = valid[mid];

    // For example, a median of 200 and a threshold of 0.5 reject only frames scoring below 100.
    const double limit = result.medianScore * threshold;
    std::vector<size_t> candidates;
    for (size_t i = 0; i < n; ++i)
        if (scores[i] >= 0.0 && scores[i] < limit) candidates.push_back(i);
    std::sort(candidates.begin(), candidates.end(),
              [&](size_t a, size_t b) { return scores[a] < scores[b]; });
    const double capValue = static_cast<double>(n) * maxShare;
    // The cap counts every frame, scored or not: 25 frames with maxShare 0.1 give floor(2.5) = 2,
    // and a share of 0 or less rejects nothing.
    const size_t cap = capValue > 0 ? static_cast<size_t>(capValue) : 0;
    // The candidates are sorted ascending, so truncating keeps the least sharp.
    if (candidates.size() > cap) candidates.resize(cap);

    std::vector<bool> chosen(n, false);
    for (size_t i : candidates) chosen[i] = true;
    for (size_t i = 0; i < n; ++i) (chosen[i] ? result.rejected : result.kept).push_back(frames[i]);
    return result;
}

}  // namespace tesk
