#pragma once
#include <string>
#include <vector>

#include "capture/StageSettings.h"
#include "capture/VideoProbe.h"

// The pieces that video extraction builds before it decodes: view directions, sampling rate, filter
// descriptions and the ffmpeg program's argument lists. Shared by flat, 360° and dual-fisheye extraction.
namespace tesk {

// One view direction of a 360° sphere; the name is empty for the single view of a flat video.
struct SphereView {
    double yaw = 0.0;    // degrees
    double pitch = 0.0;  // degrees
    std::string name;
};

// max(viewsPerFrame, 3) views around the horizon ("v00", ...), then "vup" and "vdn" with includePoles.
std::vector<SphereView> makeSphereViews(const IngestSettings& settings);

// Frames per second that give about `budget` frames over the video; 2 when the duration is unknown.
double samplingFps(const VideoInfo& info, int budget);

// The re-projection chain of one 360° view at W x H.
std::string sphereViewFilter(const SphereView& view, double fieldOfView, int width, int height);

// The chain of a flat video: empty when no scaling is needed.
std::string flatViewFilter(const VideoInfo& info, int width, int height);

// "[in]fps=...[,chain],format=yuvj420p[out0]" for one view; a split into every view otherwise.
std::string inProcessFilterDescription(double fps, const std::vector<std::string>& chains);

// The ffmpeg program's -filter_complex graph with outputs "[o0]", "[o1]", ...
std::string fallbackFilterGraph(double fps, const std::vector<std::string>& chains);

// An output folder joined with a file-name pattern for the ffmpeg program: the folder is made absolute and
// any '%' in it is doubled, so only the pattern's own "%05d" is read as a number.
std::string ffmpegOutputPattern(const std::string& outDir, const std::string& fileName);

// The input as the ffmpeg program gets it: absolute, so that no prefix of it can be read as a protocol.
std::string ffmpegInputPath(const std::string& input);

// The ffmpeg program's arguments for flat and 360° video: one output per view name ("" for a flat video).
std::vector<std::string> videoFallbackArguments(const std::string& input, const std::string& outDir,
                                                const std::string& graph,
                                                const std::vector<std::string>& viewNames, int jpegQuality);

// The number after the first "frame=" of an ffmpeg progress line, or -1 when the line has none.
int ffmpegFrameNumber(const std::string& line);

}  // namespace tesk
