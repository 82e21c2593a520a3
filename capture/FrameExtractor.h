#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/IngestError.h"
#include "capture/Project.h"
#include "capture/StageSettings.h"

namespace tesk {

class LogStore;
struct ProcessResult;
struct ToolLocation;

// A status text and a fraction from 0 to 1 (no fraction when there is no measure). Called from worker
// threads and from the process runner's reader thread too, never by two threads at once.
using ExtractionProgress = std::function<void(const std::string& text, std::optional<double> fraction)>;

// What the frame extractor returns to the frames stage.
struct ExtractionResult {
    std::vector<std::string> frames;    // frame files written and kept (output folder joined with the name)
    std::vector<std::string> rejected;  // frames blur rejection removed (files deleted)
    std::optional<Intrinsics> exactIntrinsics;  // "PINHOLE" values of re-projected 360° views
    std::optional<Intrinsics> startIntrinsics;  // "OPENCV_FISHEYE" starting values of fisheye lenses
    int32_t lensSize = 0;                       // side of the square fisheye frames; 0 otherwise
    std::string summary;                        // one line for the stage record
};

// Turns one input of a project into a folder of numbered JPEG frames. Constructed member-wise:
// FrameExtractor{&log, settings.ffmpegPath, &cancelFlag}; it only reads the cancel flag.
class FrameExtractor {
  public:
    LogStore* log = nullptr;                    // may be null: nothing is logged
    std::string ffmpegPath;                     // configured ffmpeg (file or folder); may be empty
    const std::atomic<bool>* cancel = nullptr;  // may be null: never cancelled

    // Empties and fills `outDir` from `input` (a video file or an image folder). `budget` < 1 means
    // settings.targetFrameCount. Blocks; uses worker threads of its own. `progress` must hold a callable.
    // Throws IngestError ("Cancelled" when the cancel flag was set).
    ExtractionResult extract(const std::string& input, InputKind kind, const IngestSettings& settings,
                             const std::string& outDir, const ExtractionProgress& progress, int budget);

    void logInfo(const std::string& text) const;
    void logWarning(const std::string& text) const;

  private:
    bool cancelled() const { return cancel && cancel->load(); }

    ExtractionResult importImages(const std::string& input, const std::string& outDir,
                                  const IngestSettings& settings, const ExtractionProgress& progress);
    ExtractionResult extractVideo(const std::string& input, const std::string& outDir,
                                  const IngestSettings& settings, const ExtractionProgress& progress,
                                  bool is360, int budget);
    ExtractionResult extractFisheye(const std::string& input, const std::string& outDir,
                                    const IngestSettings& settings, const ExtractionProgress& progress,
                                    int budget);

    // After the in-process decoder failed with `error`: logs the retry and deletes the frames it wrote.
    void discardInProcessFrames(const IngestError& error, std::vector<std::string>& frames) const;
    // Runs the ffmpeg program (the command logged first), passing the frame number of each progress line to
    // `onFrame`. Throws "Cancelled" and "Could not run ffmpeg: ..."; the caller judges the exit code.
    ProcessResult runFfmpeg(const ToolLocation& ffmpeg, const std::vector<std::string>& args,
                            const std::function<void(int frame)>& onFrame) const;
};

// --- Media files and naming -------------------------------------------------------------------------------

// The image files (or, with `videos`, the video files) under a folder, recursively, sorted byte-wise. Hidden
// entries and sub-folders holding a project.json are skipped; a missing folder gives an empty list.
std::vector<std::string> listMediaFiles(const std::string& dir, bool videos);
bool isImageFile(const std::string& path);
bool isVideoFile(const std::string& path);
// ".jpg", ".jpeg", ".png", ".bmp", ".tga", ".tif", ".tiff", ".webp", ".heic", ".heif".
const std::vector<std::string>& imageExtensions();
// The path's extension (".MP4" -> ".mp4"), ASCII letters lower-cased.
std::string lowerExtension(const std::string& path);

// The output frame size of a video: scaled to fit `maxDimension` (0: no limit), both sides made even.
void fitToMaxDimension(int width, int height, int maxDimension, int& outWidth, int& outHeight);
// "%.*f".
std::string formatFixed(double value, int decimals);
// "f%05d.jpg", or "f%05d_<suffix>.jpg".
std::string frameFileName(int index, const std::string& suffix);
// COLMAP's parameter text "fx,fy,cx,cy" (6 decimals), plus ",0,0,0,0" for "OPENCV_FISHEYE".
std::string cameraParamsText(const Intrinsics& intrinsics);
// Starting intrinsics of a square equidistant fisheye frame whose lens covers `fieldOfView` degrees.
Intrinsics fisheyeIntrinsics(int size, double fieldOfView);

}  // namespace tesk
