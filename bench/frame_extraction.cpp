// Extracting JPEG frames from a 1080p, 30-second test video: in-process decoding against the ffmpeg
// program given the same filter graph and quality, in one run. Prints "name: value unit" lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "capture/FrameExtractor.h"
#include "capture/FrameExtractorVideo.h"
#include "capture/ProcessRunner.h"
#include "capture/VideoProbe.h"

namespace fs = std::filesystem;
using namespace tesk;

namespace {

size_t countFiles(const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

}  // namespace

int main() {
    // The process id in the directory name keeps two runs at the same time from writing into each
    // other's files.
    const fs::path work = fs::temp_directory_path() / ("tesk-bench-frames-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string video = (work / "clip1080p.mp4").string();
    // The source clip is a synthetic testsrc2 pattern at 1920 x 1080 and 30 fps for 30 s, so 900
    // frames. The ultrafast preset keeps the time spent making it short.
    const ProcessResult made =
        runProcess("ffmpeg",
                   {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=30:duration=30", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", video},
                   {});
    // A false started means ffmpeg could not be launched at all. Either failure removes the work
    // directory before returning.
    if (!made.started || made.exitCode != 0) {
        std::fprintf(stderr, "could not make the test video with ffmpeg\n");
        fs::remove_all(work);
        return 1;
    }
    const VideoInfo info = probeVideo(video);
    // This is the number of source frames decoded, not the number of JPEGs written; for example 30
    // s x 30 fps = 900. Both fps figures below divide this same count by their time.
    const double sourceFrames = info.duration * info.fps;

    IngestSettings settings;
    // Blur rejection is off for the in-process run, and the target frame count is the one budget
    // handed to both runs.
    settings.blurRejection = false;
    const int budget = settings.targetFrameCount;

    const fs::path ours = work / "inprocess";
    FrameExtractor extractor{nullptr, "", nullptr};
    // Only the extract call is inside the timed window; the progress callback ignores its
    // arguments.
    auto start = std::chrono::steady_clock::now();
    const ExtractionResult result = extractor.extract(
        video, InputKind::Video, settings, ours.string(), [](const std::string&, std::optional<double>) {},
        budget);
    const double inProcessSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const fs::path theirs = work / "program";
    fs::create_directories(theirs);
    int width = 0, height = 0;
    // fitToMaxDimension writes the output size into width and height, which start at zero.
    fitToMaxDimension(info.width, info.height, settings.maxDimension, width, height);
    const std::vector<std::string> args = videoFallbackArguments(
        video, theirs.string(),
        fallbackFilterGraph(samplingFps(info, budget), {flatViewFilter(info, width, height)}), {""},
        settings.jpegQuality);
    // The argument list is built before the clock starts, so only the ffmpeg run itself is timed.
    start = std::chrono::steady_clock::now();
    const ProcessResult run = runProcess("ffmpeg", args, {});
    const double programSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!run.started || run.exitCode != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        fs::remove_all(work);
        return 1;
    }

    std::printf("inprocess_extract: %.1f fps\n", sourceFrames / inProcessSeconds);
    std::printf("ffmpeg_program_extract: %.1f fps\n", sourceFrames / programSeconds);
    std::printf("inprocess_frames_written: %zu frames\n", result.frames.size());
    // The program's output is counted as the regular files in its own directory, since only ffmpeg
    // writes there.
    std::printf("ffmpeg_program_frames_written: %zu frames\n", countFiles(theirs));
    std::printf("inprocess_time: %.3f s\n", inProcessSeconds);
    std::printf("ffmpeg_program_time: %.3f s\n", programSeconds);
    // A speedup above 1 means the in-process path was faster; for example 6 s / 3 s gives 2.00 x.
    std::printf("inprocess_speedup: %.2f x\n", programSeconds / inProcessSeconds);
    fs::remove_all(work);
    return 0;
}
