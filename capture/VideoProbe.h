#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tesk {

// What a video file's metadata says, read before anything is decoded.
struct VideoInfo {
    int32_t width = 0;  // as displayed: exchanged with the height for a quarter-turn display rotation
    int32_t height = 0;
    double duration = 0;  // seconds; 0 when neither stream nor container states one
    double fps = 0;       // 30 when FFmpeg cannot tell one
    std::string codec;    // FFmpeg's short codec name, "unknown" when there is none
    bool hasSphericalMetadata = false;
    bool is360 = false;
    std::optional<std::string> projection;  // "equirectangular", "half-equirectangular" or "cubemap"
    int32_t videoTracks = 1;                // video streams that are not cover art; at least 1
    bool hasLensPair = false;               // two or more square video tracks (dual-fisheye)
    int32_t lensSize = 0;                   // side of the largest square video track; 0 when none
};

// Reads the metadata of a video. Throws IngestError.
VideoInfo probeVideo(const std::string& path);

// The same probe; never throws, an empty result for anything that cannot be read as a video.
std::optional<VideoInfo> tryProbeVideo(const std::string& path);
// The same, and when the libraries cannot read the file, the streams as the ffmpeg program (the configured
// `ffmpegPath`, else the one found) describes them: sizes, tracks, rotation and the spherical tag, enough to
// tell the kind of capture (duration and rate stay unknown). Never throws.
std::optional<VideoInfo> tryProbeVideo(const std::string& path, const std::string& ffmpegPath);

// "%dx%d, %.2f fps, %dm%02ds, %s", e.g. "3840x1920, 29.97 fps, 1m35s, hevc".
std::string describeVideo(const VideoInfo& info);

}  // namespace tesk
