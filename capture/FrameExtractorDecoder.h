#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/IngestError.h"

// The in-process FFmpeg machinery of the frame extractor: open a video with a filter graph, decode and filter
// every frame, and encode JPEG files. Every FFmpeg object is held by an owner that frees it, so every error
// path leaves nothing open.
extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
}

namespace tesk {

struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const;
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const;
};
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* graph) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

// The open decoding pipeline of one video. Members are released in reverse order of declaration: packet,
// filtered frame, decoded frame, sinks, graph, decoder context, format context.
struct VideoDecoder {
    FormatContextPtr format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder;
    std::unique_ptr<AVFilterGraph, FilterGraphDeleter> graph;
    AVFilterContext* source = nullptr;    // "buffer" named "in", owned by the graph
    std::vector<AVFilterContext*> sinks;  // "buffersink" per output ("out0", "out1", ...), owned by the graph
    std::unique_ptr<AVFrame, FrameDeleter> decoded;
    std::unique_ptr<AVFrame, FrameDeleter> filtered;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    int32_t streamIndex = -1;
    // Time stamps (stream time base) of the last frame pushed into the graph and of its end, so the end of
    // input carries the true end time and the sampling keeps the last frame; INT64_MIN while unknown.
    int64_t lastPts = INT64_MIN;
    int64_t endPts = INT64_MIN;
};

// An open MJPEG encoder and its reusable packet (released packet first).
struct JpegEncoder {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    int64_t nextPts = 0;  // time stamp of the next frame: the encoder refuses ones that do not increase
};

// Receives (sink index, filtered frame); false stops the whole decoding.
using FrameCallback = std::function<bool(int sink, AVFrame* frame)>;

// FFmpeg's text for an error code.
std::string ffmpegErrorText(int code);

// Opens a local media file for reading and nothing else: no network or pseudo protocols, and no second file
// (playlists, concatenation lists and external references are refused). The path is made absolute so that
// no prefix of it can be read as a protocol name. Returns 0 or an FFmpeg error code.
int openLocalInput(const std::string& path, FormatContextPtr& out);
// The demuxers allowed for such a file: all but those that read other files or the network on the input's
// behalf (playlists, concatenation lists, session descriptions, subtitle pairs, scripts), comma-separated.
const std::string& localFormatWhitelist();

// The quarter-turn the stream's display matrix asks for, as the filters that make the picture upright
// (each a filter name and its arguments); empty when the picture is stored upright.
std::vector<std::pair<std::string, std::string>> uprightFilters(const AVStream* stream);

// The display-rotation angle of the stream in degrees (av_display_rotation_get), when it has a display
// matrix.
std::optional<double> displayRotation(const AVStream* stream);

// True for a video stream that is not an attached picture (cover art).
bool isVideoTrack(const AVStream* stream);

// The stream the probe and the decoder use: FFmpeg's best video stream, or, when that is an attached picture,
// the first real video track; -1 when the file has none.
int bestVideoTrack(AVFormatContext* format);

// Opens `path`, its video stream (trackIndex < 0: the best; otherwise the video track of that number, cover
// art not counted), its decoder and a filter graph from `filterDescription` with the input "in" and the
// outputs "out0" ... Pictures stored with a display rotation are turned upright before "in". Throws
// IngestError.
VideoDecoder openVideoDecoder(const std::string& path, const std::string& filterDescription, int sinkCount,
                              int trackIndex);

// Reads, decodes and filters the whole input, calling `callback` for every frame leaving a sink; returns
// early when the callback says stop.
void decodeAll(VideoDecoder& decoder, const FrameCallback& callback);

// The end-of-input steps of decodeAll; false means the callback asked to stop.
bool drainDecoder(VideoDecoder& decoder, const FrameCallback& callback);
bool flushFilterGraph(VideoDecoder& decoder, const FrameCallback& callback, bool pushEnd);

// MJPEG encoder for frames of the given size; quality on FFmpeg's 2 (best) ... 31 scale. Throws IngestError.
JpegEncoder openJpegEncoder(int width, int height, int quality);

// Encodes one filtered frame into one JPEG file; true when the file was written. A frame the encoder cannot
// take is dropped with `writeError` left empty; a file that could not be written whole (disk full, size
// limit, closed with an error) is removed and `writeError` says why.
bool writeJpegFrame(JpegEncoder& encoder, AVFrame* frame, const std::string& path, std::string& writeError);

// The error that ends a frames run whose frame file could not be written.
IngestError frameWriteError(const std::string& outDir, const std::string& frame, const std::string& cause);

}  // namespace tesk
