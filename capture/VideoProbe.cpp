/*
 * Reads a video's metadata into VideoInfo through FFmpeg's libraries. When those cannot open the
 * file, it parses the stream lines that the ffmpeg program prints instead. Both paths count video
 * tracks and square tracks, take the displayed size of the chosen track, note a spherical
 * projection, and finish in classifyCapture, which decides whether the footage is 360 and supplies
 * a default frame rate. probeVideo throws IngestError; both tryProbeVideo overloads turn any
 * failure into an empty optional, and describeVideo formats the result as a single line.
 */
#include "capture/VideoProbe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "capture/FrameExtractorDecoder.h"
#include "capture/IngestError.h"
#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/spherical.h>
}

namespace tesk {

namespace {

// The kind of capture from the tracks, the spherical tag and the shape of the picture.
void classifyCapture(VideoInfo& info) {
    // The picture counts as equirectangular when its aspect ratio is within 0.02 of 2:1 and it is
    // at least 2048 wide. For example, 3840x1920 passes, while 1920x960 fails on width. The max
    // with 1 avoids dividing by zero.
    const bool equirectShape =
        std::fabs(static_cast<double>(info.width) / std::max(info.height, 1) - 2.0) < 0.02 &&
        info.width >= 2048;
    // A lens pair overrides both the tag and the shape, so dual-fisheye footage is never marked
    // 360.
    info.is360 = !info.hasLensPair && (info.hasSphericalMetadata || equirectShape);
    // The shape only fills in a projection when the metadata gave none.
    if (!info.projection && equirectShape) info.projection = "equirectangular";
    // `!(fps > 0)` also catches NaN. The ffmpeg fallback never sets fps, so its results always end
    // up at 30.
    if (!(info.fps > 0)) info.fps = 30.0;
}

const uint8_t* sphericalSideData(const AVStream* stream, size_t& size) {
    // Newer libavcodec keeps the tag in the codec parameters' coded side data, and older builds
    // ask the stream. In both cases the returned bytes belong to the stream, and a missing tag
    // gives nullptr with size 0.
    size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* sd = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, AV_PKT_DATA_SPHERICAL);
    if (!sd) return nullptr;
    size = sd->size;
    return sd->data;
#else
    return av_stream_get_side_data(stream, AV_PKT_DATA_SPHERICAL, &size);
#endif
}

}  // namespace

VideoInfo probeVideo(const std::string& path) {
    const std::string unreadable = "Could not read video metadata from " + path + ".";
    FormatContextPtr format;
    // The same message covers a failed open and failed stream analysis.
    if (openLocalInput(path, format) < 0) throw IngestError(unreadable);
    AVFormatContext* fc = format.get();
    if (avformat_find_stream_info(fc, nullptr) < 0) throw IngestError(unreadable);

    // Cover art is not footage: an audio file with an embedded picture has no video track.
    const int index = bestVideoTrack(fc);
    if (index < 0) throw IngestError(path + " has no video track.");
    const AVStream* stream = fc->streams[index];

    VideoInfo info;
    int tracks = 0, squareTracks = 0;
    // Every video track is counted, not only the chosen one, because square tracks anywhere in the
    // file reveal a dual-lens recording. lensSize keeps the largest square side.
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVStream* s = fc->streams[i];
        if (!isVideoTrack(s)) continue;
        ++tracks;
        const int w = s->codecpar->width;
        if (w > 0 && w == s->codecpar->height) {
            ++squareTracks;
            info.lensSize = std::max(info.lensSize, w);
        }
    }
    // The max with 1 keeps the documented minimum of one track.
    info.videoTracks = std::max(tracks, 1);
    info.hasLensPair = squareTracks >= 2;

    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;
    if (auto angle = displayRotation(stream)) {
        // fmod keeps the sign and fabs folds it, so -90 and 270 both give 90 and swap the sides,
        // while 180 gives 0 and keeps them. A NaN angle counts as no rotation.
        const double a = std::isnan(*angle) ? 0.0 : std::fabs(std::fmod(*angle, 180.0));
        if (a > 45.0 && a < 135.0) std::swap(info.width, info.height);
    }
    // This check runs after the swap, so either side being missing or non-positive rejects the
    // file.
    if (info.width <= 0 || info.height <= 0) throw IngestError(unreadable);

    const char* name = avcodec_get_name(stream->codecpar->codec_id);
    info.codec = name && *name ? name : "unknown";

    // The stream duration is in time_base units; for example, time_base 1/90000 with duration
    // 900000 gives 10 s. The container duration, in microseconds, is used only when the stream
    // gives no positive value.
    if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den > 0)
        info.duration = static_cast<double>(stream->time_base.num) / stream->time_base.den *
                        static_cast<double>(stream->duration);
    if (info.duration <= 0 && fc->duration != AV_NOPTS_VALUE)
        info.duration = static_cast<double>(fc->duration) / 1000000.0;

    const AVRational rate = av_guess_frame_rate(fc, const_cast<AVStream*>(stream), nullptr);
    // A zero denominator leaves fps at 0, which classifyCapture then replaces with 30.
    info.fps = rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0;

    size_t size = 0;
    if (const uint8_t* data = sphericalSideData(stream, size); data && size >= 36) {
        const auto* mapping = reinterpret_cast<const AVSphericalMapping*>(data);
        switch (static_cast<int>(mapping->projection)) {
            case 0:
                info.projection = "equirectangular";
                break;
            case 2:
                info.projection = "half-equirectangular";
                break;
            case 1:
                info.projection = "cubemap";
                break;
            default:
                break;
        }
        // The projection was unset before this switch, so the flag is true only when the tag named
        // one of the three recognised projections.
        info.hasSphericalMetadata = info.projection.has_value();
    }
    classifyCapture(info);
    return info;
}

std::optional<VideoInfo> tryProbeVideo(const std::string& path) {
    // catch (...) swallows IngestError and anything the libraries or allocation throw alike.
    try {
        return probeVideo(path);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<VideoInfo> tryProbeVideo(const std::string& path, const std::string& ffmpegPath) {
    if (std::optional<VideoInfo> info = tryProbeVideo(path)) return info;
    // The libraries could not read the file; the ffmpeg program may know its container or codec. Its
    // description of the streams ("ffmpeg -i", which then exits for want of an output) is enough to tell
    // the kind of capture.
    const ToolLocation ffmpeg = findFfmpeg(ffmpegPath);
    if (ffmpeg.exe.empty()) return std::nullopt;
    // This matches ", WxH" with one to six digits per side and no leading zero; for example, ",
    // 3840x1920," gives 3840 and 1920. The digit limit keeps stoi within int. Both patterns are
    // static, so they are compiled once.
    static const std::regex sizePattern(R"(, ([1-9][0-9]{0,5})x([1-9][0-9]{0,5})\b)");
    static const std::regex rotationPattern(R"(rotation of (-?[0-9.]+) degrees)");
    VideoInfo info;
    int tracks = 0, squareTracks = 0;
    bool chosen = false;  // the first video track stands for the picture, as the best stream does
    // True only for the lines that follow the chosen track's Stream line, so the tags and rotation
    // of other tracks are ignored.
    bool inChosen = false;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    // An absolute path is used so that the "file:" URL names the same file; if it cannot be made,
    // the path is passed as given.
    const std::string localPath = ec ? path : absolute.string();
    ProcessOptions options;
    options.pathPrepend = ffmpeg.runtimeDirs;
    // The exit status is not checked: ffmpeg fails for lack of an output anyway, and only the
    // printed lines matter.
    runProcess(
        // Only the one local file, as the libraries open it: no other protocol, no demuxer that reads others.
        ffmpeg.exe,
        {"-hide_banner", "-nostdin", "-protocol_whitelist", "file", "-format_whitelist",
         localFormatWhitelist(), "-i", "file:" + localPath},
        [&](const std::string& line) {
            std::smatch match;
            if (line.find("Stream #") != std::string::npos) {
                // Each Stream line ends the previous track's section. Non-video streams, attached
                // pictures and lines without a size are neither counted nor chosen.
                inChosen = false;
                if (line.find(": Video: ") == std::string::npos ||
                    line.find("(attached pic)") != std::string::npos ||
                    !std::regex_search(line, match, sizePattern))
                    return;
                const int w = std::stoi(match[1].str());
                const int h = std::stoi(match[2].str());
                ++tracks;
                if (w == h) {
                    ++squareTracks;
                    info.lensSize = std::max(info.lensSize, w);
                }
                // The first counted video track supplies width and height, and only its following
                // lines can set the projection or the rotation.
                if (!chosen) {
                    chosen = inChosen = true;
                    info.width = w;
                    info.height = h;
                }
            } else if (inChosen && line.find("spherical: equirectangular") != std::string::npos) {
                info.projection = "equirectangular";
                info.hasSphericalMetadata = true;
            } else if (inChosen && std::regex_search(line, match, rotationPattern)) {
                // This folds the angle as probeVideo does, so 90, -90 and 270 swap the sides.
                const double a = std::fabs(std::fmod(std::atof(match[1].str().c_str()), 180.0));
                if (a > 45.0 && a < 135.0) std::swap(info.width, info.height);
            }
        },
        options);
    // If no video stream line was seen, there is nothing to report.
    if (!chosen) return std::nullopt;
    info.videoTracks = tracks;
    info.hasLensPair = squareTracks >= 2;
    info.codec = "unknown";
    classifyCapture(info);
    return info;
}

std::string describeVideo(const VideoInfo& info) {
    // Duration is truncated to whole seconds, and a non-finite value prints as 0m00s. For example,
    // 95.6 s gives "1m35s". snprintf truncates output longer than the buffer.
    const long long total = std::isfinite(info.duration) ? static_cast<long long>(info.duration) : 0;
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "%dx%d, %.2f fps, %dm%02ds, %s", info.width, info.height, info.fps,
                  static_cast<int>(total / 60), static_cast<int>(total % 60), info.codec.c_str());
    return buffer;
}

}  // namespace tesk
