/*
 * Extracts JPEG frames from a dual-fisheye video, one lens at a time, into `outDir`. For each lens
 * it builds a filter chain (sampling rate, an optional crop of one side-by-side half, an optional
 * scale) and decodes it in process through openVideoDecoder and decodeAll, writing each sampled
 * frame with writeJpegFrame. If that throws and an ffmpeg executable was found, the lens's partial
 * files are removed, the same chain is run by the external ffmpeg, and the lens's files are then
 * gathered from the folder by their suffix. A frame that could not be written is never retried; it
 * ends the run. The frames of all lenses are sorted together and returned with starting fisheye
 * intrinsics sized to the lens side.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "capture/FrameExtractor.h"
#include "capture/FrameExtractorDecoder.h"
#include "capture/FrameExtractorVideo.h"
#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"

namespace tesk {

namespace fs = std::filesystem;

// `budget` is the total number of frames wanted across all lenses; it is split evenly between
// them.
ExtractionResult FrameExtractor::extractFisheye(const std::string& input, const std::string& outDir,
                                                const IngestSettings& settings,
                                                const ExtractionProgress& progress, int budget) {
    // An empty `ffmpeg.exe` means there is no external fallback, so an in-process failure is
    // rethrown as it is.
    const ToolLocation ffmpeg = findFfmpeg(ffmpegPath);
    const VideoInfo info = probeVideo(input);
    logInfo("Dual-fisheye video: " + describeVideo(info));

    // The two lenses come as square tracks of their own, or side by side in one track twice as wide as high;
    // the halves of such a track are cut apart so that each is a lens exactly like a square track.
    const bool sideBySide = !info.hasLensPair && info.height > 0 && info.width == 2 * info.height;
    // One lens is the default, which is the case of a single square track.
    int lenses = 1;
    if (info.hasLensPair) {
        // One lens per video track, counting at least one even when the probe reports none.
        lenses = std::max(1, info.videoTracks);
    } else if (sideBySide) {
        lenses = 2;
        logInfo("The two lenses lie side by side in one track; splitting it into two square halves");
    } else if (info.width == info.height) {
        logWarning(
            "This clip has no pair of square lens tracks; treating its one track as a single fisheye lens.");
    } else {
        // Any other shape would be squashed into a square with the seam in the middle of the lens.
        throw IngestError(
            "A dual-fisheye video needs two square lens tracks or one track twice as wide as "
            "high (the lenses side by side); this one is " +
            std::to_string(info.width) + "x" + std::to_string(info.height) + ".");
    }
    // At most four lenses are used. For example, a budget of 300 over 2 lenses gives 150 per lens,
    // and 5 tracks would give 4 lenses of 75 each.
    lenses = std::min(lenses, 4);
    const int perLensBudget = std::max(1, budget / lenses);
    // The rate is chosen so that one lens, not the whole clip, yields about `perLensBudget`
    // frames.
    const double fps = samplingFps(info, perLensBudget);
    // A side-by-side half is as wide as the track is high. Otherwise the probed lens size is used,
    // or the shorter side when the probe has none.
    const int lensSide = sideBySide          ? info.height
                         : info.lensSize > 0 ? info.lensSize
                                             : std::min(info.width, info.height);
    int side = 0, sideAgain = 0;
    // Both inputs are equal, so both outputs come out equal. The lens stays square, is shrunk to
    // `maxDimension` if it is larger, and is rounded down to an even side; for example, 2880 with
    // a maximum of 2000 gives 2000.
    fitToMaxDimension(lensSide, lensSide, settings.maxDimension, side, sideAgain);
    const double expectedValue = info.duration * fps;
    // Estimated frames per lens, used for progress and the log. For example, 60 s at 2.5 fps gives
    // 150. Estimates below 1, non-finite ones and those too large for an int all become 1.
    const int perLens =
        std::max(1, expectedValue >= 1.0 && expectedValue < 2e9 ? static_cast<int>(expectedValue) : 1);
    const std::string sideText = std::to_string(side) + "x" + std::to_string(side);
    logInfo("Sampling " + formatFixed(fps, 3) + " fps -> ~" + std::to_string(perLens * lenses) + " frames (" +
            std::to_string(perLens) + " per lens x " + std::to_string(lenses) + ") at " + sideText);

    ExtractionResult result;
    // Each lens is a separate decoding pass from the start of the file.
    for (int l = 0; l < lenses; ++l) {
        if (cancelled()) throw IngestError("Cancelled");
        const std::string lensName = "lens" + std::to_string(l);
        // The crop arguments are width:height:x:y, and lens l starts at x = l*lensSide. For
        // example, a 5760x2880 track gives lens 1 "crop=2880:2880:2880:0,". The trailing comma
        // lets the next filter be appended directly.
        const std::string cropChain = sideBySide ? "crop=" + std::to_string(lensSide) + ":" +
                                                       std::to_string(lensSide) + ":" +
                                                       std::to_string(l * lensSide) + ":0,"
                                                 : std::string();
        // A scale step is added only when the fitted side differs from the lens side.
        const std::string lensChain =
            cropChain + (side == lensSide ? std::string()
                                          : "scale=" + std::to_string(side) + ":" + std::to_string(side) +
                                                ":flags=lanczos,");
        std::vector<std::string> lensFrames;
        std::optional<IngestError> writeFailure;
        int counter = 0;
        // The fraction counts this lens's share plus all earlier lenses. For example, lens 1 of 2
        // at frame 75 of 150 gives (0.5 + 1) / 2 = 0.75. It is capped at 1 because the real count
        // can exceed the estimate.
        const auto reportLensProgress = [&](int n) {
            const double fraction = std::min(1.0, (static_cast<double>(n) / perLens + l) / lenses);
            progress("Extracting lens " + std::to_string(l + 1) + "/" + std::to_string(lenses) + ", frame " +
                         std::to_string(n) + "/" + std::to_string(perLens),
                     fraction);
        };

        try {
            // There is one input and one sink, "out0". The final yuvj420p step gives the MJPEG
            // encoder full-range 4:2:0 frames.
            const std::string description =
                "[in]fps=" + formatFixed(fps, 6) + "," + lensChain + "format=yuvj420p[out0]";
            // With separate lens tracks, l selects the l-th video track. Otherwise -1 lets the
            // decoder take the best video track, which is then split by the crop.
            VideoDecoder decoder = openVideoDecoder(input, description, 1, info.hasLensPair ? l : -1);
            JpegEncoder encoder = openJpegEncoder(side, side, settings.jpegQuality);
            const auto writeLensFrame = [&](int /*sink*/, AVFrame* frame) {
                if (cancelled()) return false;
                // A frame the encoder drops (false with an empty `writeError`) still uses up its
                // number and still reports progress.
                const int n = ++counter;
                const std::string name = frameFileName(n, lensName);
                const std::string target = (fs::path(outDir) / name).string();
                std::string writeError;
                if (writeJpegFrame(encoder, frame, target, writeError)) {
                    lensFrames.push_back(target);
                } else if (!writeError.empty()) {
                    // The next frames would fail alike (disk full, quota): the run ends here.
                    writeFailure = frameWriteError(outDir, name, writeError);
                    // Returning false stops decodeAll; `writeFailure` is rethrown either in the
                    // catch below or after the try.
                    return false;
                }
                reportLensProgress(n);
                return true;
            };
            decodeAll(decoder, writeLensFrame);
        } catch (const IngestError& error) {
            // A write failure takes precedence over the fallback, since ffmpeg would hit the same
            // full disk.
            if (writeFailure) throw *writeFailure;
            if (ffmpeg.exe.empty()) throw;
            // Removes this lens's files already written and clears the list, so the ffmpeg output
            // does not mix with them.
            discardInProcessFrames(error, lensFrames);

            std::string filter = "fps=" + formatFixed(fps, 6);
            // Uses the same chain without its trailing comma. The external run has no yuvj420p
            // conversion step.
            if (!lensChain.empty()) filter += "," + lensChain.substr(0, lensChain.size() - 1);
            // "0:v:l" picks the l-th video stream of input 0. The file pattern matches
            // frameFileName's "f%05d_lensN.jpg", and the quality is clamped to 2..31.
            const std::vector<std::string> args = {
                "-hide_banner",
                "-nostdin",
                "-y",
                "-i",
                ffmpegInputPath(input),
                "-map",
                info.hasLensPair ? "0:v:" + std::to_string(l) : std::string("0:v:0"),
                "-vf",
                filter,
                "-q:v",
                std::to_string(std::clamp(settings.jpegQuality, 2, 31)),
                ffmpegOutputPattern(outDir, "f%05d_" + lensName + ".jpg")};
            // ffmpeg's "frame=" count drives the same progress report as the in-process path.
            const ProcessResult run = runFfmpeg(ffmpeg, args, reportLensProgress);
            if (run.exitCode != 0)
                throw IngestError("ffmpeg failed on lens " + std::to_string(l) + " (exit " +
                                  std::to_string(run.exitCode) + ")");
            // Only files ending in "_lensN.jpg" belong to this lens. If the folder cannot be
            // opened, the lens contributes no frames.
            const std::string suffix = "_" + lensName + ".jpg";
            std::error_code ec;
            fs::directory_iterator it(fs::path(outDir), ec);
            if (!ec) {
                for (const fs::directory_entry& entry : it) {  // an error while advancing throws
                    const std::string name = entry.path().filename().string();
                    if (name.size() > suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                        lensFrames.push_back(entry.path().string());
                }
            }
        }
        // Covers the case where the callback stopped decoding without decodeAll throwing.
        if (writeFailure) throw *writeFailure;
        logInfo("Lens " + std::to_string(l) + ": " + std::to_string(lensFrames.size()) + " frames");
        result.frames.insert(result.frames.end(), lensFrames.begin(), lensFrames.end());
    }

    // Zero-padded names sort by time first and then by lens: f00001_lens0, f00001_lens1,
    // f00002_lens0.
    std::sort(result.frames.begin(), result.frames.end());
    // The focal length is derived from the fitted side and the assumed field of view, so it
    // matches the files actually written.
    const Intrinsics start = fisheyeIntrinsics(side, settings.fisheyeFieldOfView);
    result.startIntrinsics = start;
    result.lensSize = side;
    logInfo("Fisheye lens assumed " + formatFixed(settings.fisheyeFieldOfView, 0) +
            "\xC2\xB0 \xE2\x80\x94 starting focal " + formatFixed(start.fx, 0) + " px (COLMAP refines it)");
    result.summary = std::to_string(result.frames.size()) + " frames from " + std::to_string(lenses) +
                     " lenses @ " + sideText;
    return result;
}

}  // namespace tesk
