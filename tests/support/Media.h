#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Image.h"

// Test media made with the real ffmpeg program, tiny and quick to make.
namespace tesk::test {

// Runs the ffmpeg program found on PATH with the arguments (no shell, "-hide_banner -loglevel error -y"
// put in front); true when it exits with 0. `output` receives what it printed.
bool runFfmpeg(const std::vector<std::string>& args, std::string* output = nullptr);

// Like runFfmpeg, but throws with ffmpeg's output when it fails.
void ffmpegOrThrow(const std::vector<std::string>& args);

// A testsrc2 clip (H.264 in the container of the file's extension). `filter` is appended to the source.
std::filesystem::path makeTestVideo(const std::filesystem::path& file, int width, int height, double seconds,
                                    int fps, const std::string& filter = "");

// A lavfi source expression (e.g. "color=red:s=64x64") recorded as a clip.
std::filesystem::path makeLavfiVideo(const std::filesystem::path& file, const std::string& source,
                                     double seconds, int fps);

// A copy of `source` whose first video stream carries display-rotation metadata (remuxed, not re-encoded).
std::filesystem::path makeRotatedCopy(const std::filesystem::path& source, const std::filesystem::path& file,
                                      int degrees);

// One clip holding one square video track per colour (a dual-fisheye recording).
std::filesystem::path makeLensTracksVideo(const std::filesystem::path& file,
                                          const std::vector<std::string>& colours, int side, double seconds,
                                          int fps);

// A still picture (PNG) looped into a clip with nearly lossless coding.
std::filesystem::path makeStillVideo(const std::filesystem::path& picture, const std::filesystem::path& file,
                                     double seconds, int fps);

// An audio-only file; an audio file with cover art; a video with cover art (all made by ffmpeg).
std::filesystem::path makeAudioOnly(const std::filesystem::path& file);
std::filesystem::path makeAudioWithCoverArt(const std::filesystem::path& file);
std::filesystem::path makeVideoWithCoverArt(const std::filesystem::path& file);

// Bytes that no demuxer reads as media.
std::filesystem::path writeBrokenMedia(const std::filesystem::path& file);

// A shell script standing in for the ffmpeg program: it records its arguments (one per line) in
// `argsFile`, writes `frames` copies of `picture` to every output pattern (the argument after "-q:v"'s
// value), prints "frame=  <frames>" and a few lines, sleeps `sleepSeconds` and exits with `exitCode`.
std::filesystem::path writeFakeFfmpeg(const std::filesystem::path& file,
                                      const std::filesystem::path& argsFile,
                                      const std::filesystem::path& picture, int frames, int exitCode,
                                      double sleepSeconds = 0);

// A shell script standing in for the ffmpeg program asked to describe a file ("ffmpeg -i"): it prints an
// input header, the given stream lines, and exits with 1 for want of an output, as the program does.
std::filesystem::path writeDescribingFfmpeg(const std::filesystem::path& file,
                                            const std::string& streamLines);

// Reads a recorded argument list (one per line).
std::vector<std::string> readArgsFile(const std::filesystem::path& file);

// A decoded picture; throws when the file cannot be read.
gs::RgbImage loadPicture(const std::filesystem::path& file);

// Mean absolute difference of two pictures of the same size (over all channels); huge for different sizes.
double meanAbsDifference(const gs::RgbImage& a, const gs::RgbImage& b);

}  // namespace tesk::test
