/*
 * Turns one input into a folder of numbered JPEG frames, then optionally thins out blurry ones.
 * extract empties the output folder, hands the input to the importer or to one of the two video
 * paths according to its kind, and then, for video-derived sets of at least nine frames, scores
 * sharpness, deletes the rejected files and narrows the result to the kept ones. The image import
 * runs on worker threads: each index writes its own output slot, while the counter, warnings and
 * progress reports are serialised by one mutex. The cancel flag is read throughout and ends with
 * an IngestError "Cancelled".
 */
#include "capture/FrameExtractor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "capture/BlurRejection.h"
#include "capture/LogStore.h"
#include "core/Image.h"
#include "core/WorkerPool.h"

namespace tesk {

namespace fs = std::filesystem;

void FrameExtractor::logInfo(const std::string& text) const {
    logTo(log, LogStore::kInfo, validUtf8(text));
}

void FrameExtractor::logWarning(const std::string& text) const {
    logTo(log, LogStore::kWarning, validUtf8(text));
}

ExtractionResult FrameExtractor::extract(const std::string& input, InputKind kind,
                                         const IngestSettings& settings, const std::string& outDir,
                                         const ExtractionProgress& progress, int budget) {
    {
        std::error_code ignored;
        // Removal errors are ignored because a missing folder is the normal first-run case; a
        // folder that truly cannot be made is caught by the create that follows.
        fs::remove_all(fs::path(outDir), ignored);
        std::error_code ec;
        fs::create_directories(fs::path(outDir), ec);
        if (ec) throw IngestError("Could not create " + outDir + ": " + ec.message());
    }
    if (budget < 1) budget = settings.targetFrameCount;

    ExtractionResult result;
    switch (kind) {
        case InputKind::Images:
            result = importImages(input, outDir, settings, progress);
            break;
        case InputKind::DualFisheye:
            result = extractFisheye(input, outDir, settings, progress, budget);
            break;
        // Every kind other than Images and DualFisheye takes the video path; the flag tells it
        // whether the input is a 360° video.
        default:
            result = extractVideo(input, outDir, settings, progress, kind == InputKind::Video360, budget);
            break;
    }
    // The importer stops writing once cancelled but still returns what it has, so cancellation is
    // reported before the empty check could give a misleading message.
    if (cancelled()) throw IngestError("Cancelled");
    if (result.frames.empty()) throw IngestError("Frame extraction produced no images.");
    if (!settings.blurRejection || kind == InputKind::Images || result.frames.size() < 9) return result;

    progress("Scoring frame sharpness", std::nullopt);
    const BlurRejection choice = rejectBlurryFrames(
        result.frames, settings.blurThreshold, 0.4,
        [&](int done, int total) {
            progress("Scoring sharpness " + std::to_string(done) + "/" + std::to_string(total),
                     static_cast<double>(done) / total);
        },
        cancel);
    if (cancelled()) throw IngestError("Cancelled");
    // Nothing was below the threshold: the frames and summary are returned untouched.
    if (choice.rejected.empty()) {
        logInfo("No frames fell below the blur threshold");
        return result;
    }
    for (const std::string& frame : choice.rejected) {
        std::error_code ec;
        // A frame file that cannot be deleted is still dropped from the result, so it no longer
        // counts as a frame.
        fs::remove(fs::path(frame), ec);
    }
    const std::string r = std::to_string(choice.rejected.size());
    logInfo("Rejected " + r + " blurry frames (median score " + formatFixed(choice.medianScore, 1) + ")");
    result.frames = choice.kept;
    result.rejected = choice.rejected;
    result.summary += " (" + r + " blurry rejected)";
    return result;
}

ExtractionResult FrameExtractor::importImages(const std::string& input, const std::string& outDir,
                                              const IngestSettings& settings,
                                              const ExtractionProgress& progress) {
    const std::vector<std::string> files = listMediaFiles(input, false);
    if (files.empty())
        throw IngestError("No images found in " + input + ". Supported: jpg, jpeg, png, bmp, tga" +
                          ", tif, webp, heic" + ".");
    const int q = std::clamp(settings.jpegQuality, 2, 31);
    // Maps the 2–31 scale (lower is better) to a JPEG percentage: q=2 gives 97, q=5 gives 88, and
    // q=31 gives 10, raised to the floor of 40.
    const int quality = std::clamp(103 - 3 * q, 40, 97);

    const size_t total = files.size();
    // One slot per input file keeps the results in input order whatever order the threads finish
    // in; a slot left empty marks a skipped file.
    std::vector<std::string> outputs(total);
    size_t done = 0;  // (mutex)
    std::mutex mutex;

    gs::parallelForEachIndex(total, [&](size_t i) {
        if (cancelled()) return false;
        // Numbers follow the input index from 1, so a skipped file leaves a gap in the numbering
        // rather than shifting later frames.
        const std::string target = (fs::path(outDir) / frameFileName(static_cast<int>(i + 1), "")).string();
        bool readable = false;
        if (auto picture = gs::loadImage(files[i], true)) {
            readable = true;
            const int larger = std::max(picture->width, picture->height);
            if (settings.maxDimension > 0 && larger > settings.maxDimension) {
                // Example: a 4000x3000 picture with maxDimension 2000 gives s=0.5 and becomes
                // 2000x1500; the max(1, …) keeps a very thin picture at least one pixel wide.
                const double s = static_cast<double>(settings.maxDimension) / larger;
                const int w = std::max(1, static_cast<int>(std::lround(picture->width * s)));
                const int h = std::max(1, static_cast<int>(std::lround(picture->height * s)));
                *picture = gs::resizeImage(*picture, w, h);
            }
            if (gs::writeJpeg(target, *picture, quality)) outputs[i] = target;
        }
        // Counted under the lock, so the reports arrive in order and the last one says total/total.
        std::lock_guard<std::mutex> lock(mutex);
        const size_t d = ++done;
        if (outputs[i].empty()) {
            // The source may be fine while the copy failed (disk full): the user must know which.
            const std::string name = fs::path(files[i]).filename().string();
            logWarning(readable ? "Skipped image whose copy could not be written to " + outDir + ": " + name
                                : "Skipped unreadable image: " + name);
        }
        progress("Importing images " + std::to_string(d) + "/" + std::to_string(total),
                 static_cast<double>(d) / static_cast<double>(total));
        return true;
    });

    ExtractionResult result;
    // Compacts the slots in input order, leaving out the skipped files.
    for (const std::string& output : outputs)
        if (!output.empty()) result.frames.push_back(output);
    const std::string n = std::to_string(result.frames.size());
    logInfo("Imported " + n + " images");
    result.summary = n + " images";
    return result;
}

}  // namespace tesk
