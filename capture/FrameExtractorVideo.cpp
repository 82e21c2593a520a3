/*
 * Extracts JPEG frames from a flat video, or rectilinear views from a 360° equirectangular one.
 * One filter chain is made per output (a scale for flat video, a v360 reprojection per sphere
 * view), and the chains share a single fps sampler that is split into one sink per view. Decoding
 * runs in process and writes each sink's frames with its own numbering. If that throws and ffmpeg
 * exists, the partial files are removed and an equivalent -filter_complex graph is run by the
 * external ffmpeg, after which the folder's .jpg files are collected. The helpers here build those
 * graphs and arguments and parse ffmpeg's progress lines.
 */
#include "capture/FrameExtractorVideo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "capture/FrameExtractor.h"
#include "capture/FrameExtractorDecoder.h"
#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"

namespace tesk {

namespace fs = std::filesystem;

// Spaces at least 3 views evenly in yaw, wrapped into (-180, 180]. For example, n = 4 gives 0, 90,
// 180, -90, named v00..v03. With poles, "vup" and "vdn" are added at pitch ±90.
std::vector<SphereView> makeSphereViews(const IngestSettings& settings) {
    const int n = std::max(settings.viewsPerFrame, 3);
    std::vector<SphereView> views;
    for (int i = 0; i < n; ++i) {
        double yaw = i * (360.0 / n);
        if (yaw > 180.0) yaw -= 360.0;
        char name[16];
        std::snprintf(name, sizeof(name), "v%02d", i);
        views.push_back({yaw, settings.pitchOffset, name});
    }
    if (settings.includePoles) {
        views.push_back({0.0, 90.0, "vup"});
        views.push_back({0.0, -90.0, "vdn"});
    }
    return views;
}

// Picks a rate that yields about `budget` frames over the clip, with a floor of 0.05 fps and never
// above the video's own rate. For example, 120 s and a budget of 300 give 2.5 fps. An unknown,
// zero or NaN duration gives 2 fps.
double samplingFps(const VideoInfo& info, int budget) {
    if (!(info.duration > 0)) return 2.0;
    const double wanted = std::max(budget / info.duration, 0.05);
    return wanted < info.fps ? wanted : info.fps;
}

// Renders a flat view from equirectangular input. The horizontal and vertical fields are equal, so
// square sizes give square pixels.
std::string sphereViewFilter(const SphereView& view, double fieldOfView, int width, int height) {
    const std::string f = formatFixed(fieldOfView, 4);
    return "v360=input=e:output=flat:yaw=" + formatFixed(view.yaw, 4) +
           ":pitch=" + formatFixed(view.pitch, 4) + ":roll=0:h_fov=" + f + ":v_fov=" + f +
           ":w=" + std::to_string(width) + ":h=" + std::to_string(height) + ":interp=lanczos";
}

std::string flatViewFilter(const VideoInfo& info, int width, int height) {
    // Returns an empty chain when no resize is needed, and the description builders then leave it
    // out.
    if (width == info.width && height == info.height) return "";
    return "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=lanczos";
}

// With one chain the result is, for example,
// "[in]fps=2.500000,scale=1600:900:flags=lanczos,format=yuvj420p[out0]". With N chains, split=N
// feeds [t0]..[tN-1], and each branch ends in its own yuvj420p conversion and sink "outI",
// matching the sink names openVideoDecoder expects.
std::string inProcessFilterDescription(double fps, const std::vector<std::string>& chains) {
    std::string d = "[in]fps=" + formatFixed(fps, 6);
    if (chains.size() == 1) {
        if (!chains[0].empty()) d += "," + chains[0];
        return d + ",format=yuvj420p[out0]";
    }
    d += ",split=" + std::to_string(chains.size());
    for (size_t i = 0; i < chains.size(); ++i) d += "[t" + std::to_string(i) + "]";
    for (size_t i = 0; i < chains.size(); ++i)
        d += ";[t" + std::to_string(i) + "]" + chains[i] + ",format=yuvj420p[out" + std::to_string(i) + "]";
    return d;
}

// Has the same shape for the external ffmpeg: the input is [0:v], the outputs [o0].. are mapped by
// videoFallbackArguments, and there is no format step.
std::string fallbackFilterGraph(double fps, const std::vector<std::string>& chains) {
    std::string g = "[0:v]fps=" + formatFixed(fps, 6);
    if (chains.size() == 1) {
        if (!chains[0].empty()) g += "," + chains[0];
        return g + "[o0]";
    }
    g += ",split=" + std::to_string(chains.size());
    for (size_t i = 0; i < chains.size(); ++i) g += "[t" + std::to_string(i) + "]";
    for (size_t i = 0; i < chains.size(); ++i)
        g += ";[t" + std::to_string(i) + "]" + chains[i] + "[o" + std::to_string(i) + "]";
    return g;
}

// An absolute path keeps a prefix such as "name:" from being read as a protocol. If making it
// absolute fails, the path is passed as given.
std::string ffmpegInputPath(const std::string& input) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(input), ec);
    return ec ? input : absolute.string();
}

// ffmpeg expands % sequences in an output pattern, so each % of the folder is doubled to stay
// literal and only the file name's %05d counts. For example, "/data/50%" gives
// "/data/50%%/f%05d.jpg".
std::string ffmpegOutputPattern(const std::string& outDir, const std::string& fileName) {
    std::string folder = ffmpegInputPath(outDir);
    std::string escaped;
    for (char c : folder) {
        escaped.push_back(c);
        if (c == '%') escaped.push_back('%');
    }
    return (fs::path(escaped) / fileName).string();
}

// Adds one output per view: "-map [oI]", the clamped quality and a pattern. An empty view name
// (flat video) gives "f%05d.jpg".
std::vector<std::string> videoFallbackArguments(const std::string& input, const std::string& outDir,
                                                const std::string& graph,
                                                const std::vector<std::string>& viewNames, int jpegQuality) {
    std::vector<std::string> args = {"-hide_banner",         "-nostdin",        "-y", "-i",
                                     ffmpegInputPath(input), "-filter_complex", graph};
    const std::string q = std::to_string(std::clamp(jpegQuality, 2, 31));
    for (size_t i = 0; i < viewNames.size(); ++i) {
        const std::string pattern = viewNames[i].empty() ? "f%05d.jpg" : "f%05d_" + viewNames[i] + ".jpg";
        args.insert(args.end(), {"-map", "[o" + std::to_string(i) + "]", "-q:v", q,
                                 ffmpegOutputPattern(outDir, pattern)});
    }
    return args;
}

// Reads the number after "frame=" in ffmpeg's progress line; atoi skips the padding, so "frame=
// 120 fps=30" gives 120. Lines without the marker give -1.
int ffmpegFrameNumber(const std::string& line) {
    if (line.size() <= 5) return -1;
    const size_t at = line.find("frame=");
    if (at == std::string::npos) return -1;
    return std::atoi(line.c_str() + at + 6);
}

// Removal errors are ignored. Clearing the list keeps the fallback's results from being mixed with
// the removed files.
void FrameExtractor::discardInProcessFrames(const IngestError& error,
                                            std::vector<std::string>& frames) const {
    logWarning(std::string("In-process decoding failed (") + error.what() + "); retrying with ffmpeg.");
    for (const std::string& frame : frames) {
        std::error_code ec;
        fs::remove(fs::path(frame), ec);
    }
    frames.clear();
}

// ffmpeg's runtime folders are put in front of PATH, the extractor's cancel flag is shared, and
// every output line is checked for a frame count. Cancellation and a failed start throw; a nonzero
// exit is returned for the caller to judge.
ProcessResult FrameExtractor::runFfmpeg(const ToolLocation& ffmpeg, const std::vector<std::string>& args,
                                        const std::function<void(int frame)>& onFrame) const {
    logInfo("$ " + displayCommandLine("ffmpeg", args));
    ProcessOptions options;
    options.pathPrepend = ffmpeg.runtimeDirs;
    options.cancel = cancel;
    ProcessResult run = runProcess(
        ffmpeg.exe, args,
        [&](const std::string& line) {
            const int frame = ffmpegFrameNumber(line);
            if (frame >= 0) onFrame(frame);
        },
        options);
    if (run.cancelled) throw IngestError("Cancelled");
    if (!run.started) throw IngestError("Could not run ffmpeg: " + run.error);
    return run;
}

ExtractionResult FrameExtractor::extractVideo(const std::string& input, const std::string& outDir,
                                              const IngestSettings& settings,
                                              const ExtractionProgress& progress, bool is360, int budget) {
    const ToolLocation ffmpeg = findFfmpeg(ffmpegPath);
    const VideoInfo info = probeVideo(input);
    logInfo((is360 ? "360 video: " : "Video: ") + describeVideo(info));
    if (is360 && !info.is360)
        logWarning(
            "Input does not look equirectangular (expected a 2:1 aspect ratio); re-projecting anyway.");

    // Flat video gets one default view with an empty name, which gives unsuffixed file names and a
    // single flatViewFilter chain.
    const std::vector<SphereView> views = is360 ? makeSphereViews(settings) : std::vector<SphereView>{{}};
    const int n = static_cast<int>(views.size());
    // Each 360 view samples the clip at the same instants, so the budget is divided by the view
    // count with a floor of 8. For example, 300 over 8 views gives 37.
    const int samplingBudget = is360 ? std::max(budget / n, 8) : budget;
    const double fps = samplingFps(info, samplingBudget);

    int width = 0, height = 0;
    if (is360) {
        // Views are square and even, at least 256 px: 1001 becomes 1000, and 100 becomes 256.
        width = height = std::max(settings.viewResolution - settings.viewResolution % 2, 256);
    } else {
        fitToMaxDimension(info.width, info.height, settings.maxDimension, width, height);
    }
    const double expectedValue = info.duration * fps;
    const int expected =
        std::max(expectedValue >= 1.0 && expectedValue < 2e9 ? static_cast<int>(expectedValue) : 1, 1);
    logInfo("Sampling " + formatFixed(fps, 3) + " fps -> ~" + std::to_string(expected) +
            (is360 ? " spheres x " + std::to_string(n) + " views" : std::string(" frames")) + " at " +
            std::to_string(width) + "x" + std::to_string(height));

    std::vector<std::string> chains;
    for (const SphereView& view : views)
        chains.push_back(is360 ? sphereViewFilter(view, settings.fieldOfView, width, height)
                               : flatViewFilter(info, width, height));
    const std::string prefix = is360 ? "Re-projecting sphere " : "Extracting frame ";

    ExtractionResult result;
    // Each view numbers its own files from 1, so views of the same instant share a number.
    std::vector<int> counters(views.size(), 0);
    // A frame that cannot be written ends the run: the next ones would fail alike (disk full, quota).
    std::optional<IngestError> writeFailure;
    try {
        VideoDecoder decoder = openVideoDecoder(input, inProcessFilterDescription(fps, chains), n, -1);
        JpegEncoder encoder = openJpegEncoder(width, height, settings.jpegQuality);
        decodeAll(decoder, [&](int sink, AVFrame* frame) {
            if (cancelled()) return false;
            // A frame from an unknown sink is skipped, and decoding goes on.
            if (sink < 0 || sink >= n) return true;
            const int counter = ++counters[sink];
            const std::string name = frameFileName(counter, views[sink].name);
            const std::string target = (fs::path(outDir) / name).string();
            std::string writeError;
            if (writeJpegFrame(encoder, frame, target, writeError)) {
                result.frames.push_back(target);
            } else if (!writeError.empty()) {
                writeFailure = frameWriteError(outDir, name, writeError);
                return false;
            }
            // Only view 0 reports progress, once per sampled instant, so the count matches
            // `expected`.
            if (sink == 0)
                progress(prefix + std::to_string(counter) + "/" + std::to_string(expected),
                         std::min(static_cast<double>(counter) / expected, 1.0));
            return true;
        });
    } catch (const IngestError& error) {
        // A write failure takes precedence over the external retry.
        if (writeFailure) throw *writeFailure;
        if (ffmpeg.exe.empty()) throw;
        discardInProcessFrames(error, result.frames);

        std::vector<std::string> names;
        for (const SphereView& view : views) names.push_back(view.name);
        const std::vector<std::string> args = videoFallbackArguments(
            input, outDir, fallbackFilterGraph(fps, chains), names, settings.jpegQuality);
        const ProcessResult run = runFfmpeg(ffmpeg, args, [&](int frame) {
            progress(prefix + std::to_string(frame) + "/" + std::to_string(expected),
                     std::min(static_cast<double>(frame) / expected, 1.0));
        });
        if (run.exitCode != 0) {
            std::string message = "ffmpeg failed (exit " + std::to_string(run.exitCode) + ")";
            // Appends the last five or fewer output lines to the message.
            const size_t first = run.tail.size() > 5 ? run.tail.size() - 5 : 0;
            for (size_t i = first; i < run.tail.size(); ++i) message += "\n" + run.tail[i];
            throw IngestError(message);
        }
        std::error_code ec;
        // Collects every .jpg directly inside `outDir`; an iteration error ends the scan.
        for (fs::directory_iterator it(fs::path(outDir), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".jpg") result.frames.push_back(it->path().string());
    }

    // Covers a write failure after which decodeAll returned without throwing.
    if (writeFailure) throw *writeFailure;
    std::sort(result.frames.begin(), result.frames.end());
    const std::string count = std::to_string(result.frames.size());
    if (is360) {
        // Pinhole focal length from the rendered field: f = (w/2) / tan(fov/2). For example, width
        // 1024 at 90° gives 512 px. These intrinsics are exact because v360 rendered the views
        // with them.
        const double f = (width * 0.5) / std::tan(settings.fieldOfView * 3.14159265358979 / 360.0);
        result.exactIntrinsics = Intrinsics{f, f, width * 0.5, height * 0.5, "PINHOLE"};
        logInfo("Produced " + count + " rectilinear views (f=" + formatFixed(f, 1) + " px)");
        result.summary = count + " views";
    } else {
        logInfo("Extracted " + count + " frames");
        result.summary = count + " frames @ " + std::to_string(width) + "x" + std::to_string(height);
    }
    return result;
}

}  // namespace tesk
