/*
 * Opens a local video file with FFmpeg, confined to that one file, decodes one video track, passes
 * each picture through a filter graph and writes selected frames as JPEG files. openVideoDecoder
 * builds a VideoDecoder: a format context whose extra file opens are refused, a decoder, and a
 * graph that runs from a buffer source through upright-turning filters into the caller's
 * description and on to one or more buffer sinks. decodeAll reads packets, receiveFrames pushes
 * decoded pictures into the source, and emptySinks passes each filtered frame to the callback with
 * its sink index; at the end of input the decoder is drained and the graph flushed. A JPEG encoder
 * is opened for one size and format, and writeJpegFrame encodes and saves one frame per call.
 */
#include "capture/FrameExtractorDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "capture/IngestError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tesk {

namespace {

// Counts the files one input context opens: only the first (the file itself) is allowed.
struct LocalInputGuard {
    // Stored in the format context's opaque pointer by openLocalInput and deleted by
    // FormatContextDeleter or by openLocalInput when opening fails.
    int opens = 0;
};

int openOnlyTheFile(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                    AVDictionary** options) {
    auto* guard = static_cast<LocalInputGuard*>(s->opaque);
    // The first call (opens 0, then 1) opens the input itself; every later call is refused with
    // EPERM, as is a context without a guard, so a demuxer cannot open a second file or URL.
    if (!guard || guard->opens++ > 0) return AVERROR(EPERM);
    AVDictionary* local = nullptr;
    // When FFmpeg passes no options, a local dictionary carries the whitelist and is freed
    // afterwards; passed options get the whitelist added, limiting the open to the file protocol.
    AVDictionary** opts = options ? options : &local;
    av_dict_set(opts, "protocol_whitelist", "file", 0);
    const int ret = avio_open2(pb, url, flags, &s->interrupt_callback, opts);
    av_dict_free(&local);
    return ret;
}

void quietFfmpegLog() {
    static std::once_flag once;
    // The log level is process-wide, so it is set once, whichever thread first opens an input.
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

const uint8_t* streamSideData(const AVStream* stream, AVPacketSideDataType type, size_t& size) {
    size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* sd = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                         stream->codecpar->nb_coded_side_data, type);
    if (!sd) return nullptr;
    size = sd->size;
    return sd->data;
#else
    return av_stream_get_side_data(stream, type, &size);
#endif
}

const int32_t* displayMatrix(const AVStream* stream) {
    size_t size = 0;
    const uint8_t* data = streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
    // A display matrix is 3x3 int32 values (36 bytes); shorter side data is treated as having no
    // matrix.
    if (!data || size < 9 * sizeof(int32_t)) return nullptr;
    return reinterpret_cast<const int32_t*>(data);
}

// Throws unless `ret` is a success; the message is `what` followed by FFmpeg's text.
void check(int ret, const std::string& what) {
    // Example: check(ret, "Could not open the decoder: ") gives that prefix followed by FFmpeg's
    // error text.
    if (ret < 0) throw IngestError(what + ffmpegErrorText(ret));
}

struct InOutDeleter {
    // avfilter_inout_free releases the whole chain through `next`, so owning the head frees every
    // entry after it.
    void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

AVFilterInOut* makeInOut(const std::string& name, AVFilterContext* filter) {
    AVFilterInOut* io = avfilter_inout_alloc();
    if (!io) return nullptr;
    // The name is copied with FFmpeg's allocator, so avfilter_inout_free can release it with the
    // entry.
    io->name = av_strdup(name.c_str());
    io->filter_ctx = filter;
    io->pad_idx = 0;
    io->next = nullptr;
    return io;
}

}  // namespace

// Every demuxer except those that read other files or the network on the input's behalf (playlists,
// concatenation lists, session descriptions, subtitle pairs, scripts).
const std::string& localFormatWhitelist() {
    // Built once, on first use, and reused; the result is a comma-separated list of demuxer names.
    static const std::string list = [] {
        static const char* const kDenied[] = {
            "concat", "hls",    "dash",   "imf",   "webm_dash_manifest", "sdp",        "rtsp", "rtp",
            "sap",    "vobsub", "image2", "lavfi", "avisynth",           "vapoursynth"};
        std::string names;
        void* state = nullptr;
        while (const AVInputFormat* format = av_demuxer_iterate(&state)) {
            bool denied = false;
            // Names are compared exactly, so a demuxer is left out only when its name equals one
            // of the denied names.
            for (const char* d : kDenied) denied = denied || std::strcmp(format->name, d) == 0;
            if (denied) continue;
            if (!names.empty()) names += ',';
            names += format->name;
        }
        return names;
    }();
    return list;
}

void FormatContextDeleter::operator()(AVFormatContext* context) const {
    if (!context) return;
    // The guard is taken out before closing, because closing frees the context that holds the
    // pointer.
    auto* guard = static_cast<LocalInputGuard*>(context->opaque);
    avformat_close_input(&context);
    delete guard;
}
void CodecContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void FilterGraphDeleter::operator()(AVFilterGraph* graph) const {
    avfilter_graph_free(&graph);
}
void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

std::string ffmpegErrorText(int code) {
    // Zero-initialised, so the returned text always ends within the buffer.
    char buffer[64] = {0};
    av_strerror(code, buffer, sizeof(buffer));
    return buffer;
}

int openLocalInput(const std::string& path, FormatContextPtr& out) {
    quietFfmpegLog();
    out.reset();
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    // An empty path or one that cannot be made absolute is reported as a missing file, not passed
    // to FFmpeg.
    if (ec || path.empty()) return AVERROR(ENOENT);
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return AVERROR(ENOMEM);
    auto* guard = new LocalInputGuard();
    context->opaque = guard;
    // Installed before the open, so every file the demuxer opens, the input included, goes through
    // openOnlyTheFile.
    context->io_open = openOnlyTheFile;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The format whitelist limits probing to the permitted demuxers, so a file cannot pick a
    // denied one by its content.
    av_dict_set(&options, "format_whitelist", localFormatWhitelist().c_str(), 0);
    const int ret = avformat_open_input(&context, absolute.string().c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        // On failure avformat_open_input frees the context but knows nothing of the opaque guard,
        // so the guard is freed here.
        delete guard;  // FFmpeg freed the context
        return ret;
    }
    out.reset(context);
    return 0;
}

std::optional<double> displayRotation(const AVStream* stream) {
    const int32_t* matrix = displayMatrix(stream);
    if (!matrix) return std::nullopt;
    // The angle is in degrees and may be NaN when the matrix holds no plain rotation.
    return av_display_rotation_get(matrix);
}

std::vector<std::pair<std::string, std::string>> uprightFilters(const AVStream* stream) {
    // The same turns as the ffmpeg program's automatic rotation, so both paths give the same pictures.
    const int32_t* m = displayMatrix(stream);
    if (!m) return {};
    double theta = av_display_rotation_get(m);
    if (std::isnan(theta)) return {};
    theta = -std::round(theta);
    // Wraps the negated angle into roughly (-0.9, 359.1]: a stored 90 becomes -90, and
    // floor(-0.2475) = -1 gives 270; a stored -90 becomes 90 and stays.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // The sign of m[3] chooses the transpose that also mirrors, for matrices that carry a flip
    // besides the turn.
    if (std::fabs(theta - 90) < 1.0) return {{"transpose", m[3] > 0 ? "cclock_flip" : "clock"}};
    if (std::fabs(theta - 270) < 1.0) return {{"transpose", m[3] < 0 ? "clock_flip" : "cclock"}};
    // A half turn is built from flips of the negative axes; both axes negative give hflip plus
    // vflip, the same as rotating by 180.
    if (std::fabs(theta - 180) < 1.0) {
        std::vector<std::pair<std::string, std::string>> flips;
        if (m[0] < 0) flips.push_back({"hflip", ""});
        if (m[4] < 0) flips.push_back({"vflip", ""});
        return flips;
    }
    // Any other angle, odd ones included, leaves the picture as stored.
    return {};
}

bool isVideoTrack(const AVStream* stream) {
    // An attached picture such as cover art is a still image, not footage.
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

int bestVideoTrack(AVFormatContext* format) {
    // FFmpeg's best choice can be cover art, which is checked before it is accepted.
    const int best = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0 && isVideoTrack(format->streams[best])) return best;
    // Cover art is a picture, not footage: take a real video track or report none.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (isVideoTrack(format->streams[i])) return static_cast<int>(i);
    return -1;
}

VideoDecoder openVideoDecoder(const std::string& path, const std::string& filterDescription, int sinkCount,
                              int trackIndex) {
    VideoDecoder d;
    int ret = openLocalInput(path, d.format);
    if (ret < 0) throw IngestError("Could not open " + path + ": " + ffmpegErrorText(ret));
    if (avformat_find_stream_info(d.format.get(), nullptr) < 0) throw IngestError("Could not read " + path);

    const AVCodec* codec = nullptr;
    AVFormatContext* fc = d.format.get();
    // A negative index means FFmpeg's best track; otherwise the index counts only real video
    // tracks, so with streams [audio, video, cover art, video] index 1 picks stream 3.
    if (trackIndex < 0) {
        ret = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (ret >= 0 && !isVideoTrack(fc->streams[ret])) {
            ret = bestVideoTrack(fc);
            // The decoder is looked up again because the one found above belongs to the rejected
            // cover-art stream.
            codec = ret >= 0 ? avcodec_find_decoder(fc->streams[ret]->codecpar->codec_id) : nullptr;
        }
        d.streamIndex = ret;
    } else {
        int number = 0;
        for (unsigned i = 0; i < fc->nb_streams; ++i) {
            if (!isVideoTrack(fc->streams[i])) continue;
            if (number++ == trackIndex) {
                d.streamIndex = static_cast<int32_t>(i);
                codec = avcodec_find_decoder(fc->streams[i]->codecpar->codec_id);
                break;
            }
        }
    }
    // A track whose codec has no decoder in this FFmpeg build is reported the same as no track at
    // all.
    if (d.streamIndex < 0 || !codec) throw IngestError(path + " has no decodable video track.");
    AVStream* stream = fc->streams[d.streamIndex];

    d.decoder.reset(avcodec_alloc_context3(codec));
    if (!d.decoder) throw IngestError("Could not open the decoder: " + ffmpegErrorText(AVERROR(ENOMEM)));
    AVCodecContext* dc = d.decoder.get();
    check(avcodec_parameters_to_context(dc, stream->codecpar), "Could not open the decoder: ");
    // Gives the decoder the stream's time base, so the frame timestamps used below are in stream
    // units.
    dc->pkt_timebase = stream->time_base;
    // Zero lets FFmpeg pick the number of decoding threads itself.
    dc->thread_count = 0;
    check(avcodec_open2(dc, codec, nullptr), "Could not open the decoder: ");

    d.graph.reset(avfilter_graph_alloc());
    if (!d.graph)
        throw IngestError("Could not create the filter source: " + ffmpegErrorText(AVERROR(ENOMEM)));
    char args[512];
    // An unknown aspect ratio (numerator 0) is given to the buffer source as square pixels.
    const AVRational sar = dc->sample_aspect_ratio.num == 0 ? AVRational{1, 1} : dc->sample_aspect_ratio;
    // Example: "video_size=1920x1080:pix_fmt=0:time_base=1/30000:pixel_aspect=1/1", with the pixel
    // format as its numeric value.
    std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                  dc->width, dc->height, static_cast<int>(dc->pix_fmt), stream->time_base.num,
                  stream->time_base.den, sar.num, sar.den);
    check(avfilter_graph_create_filter(&d.source, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                       d.graph.get()),
          "Could not create the filter source: ");

    // Stored rotation is undone before the caller's graph, so every size the caller computes from the
    // displayed picture holds and rotated phone videos are not squashed.
    AVFilterContext* head = d.source;
    int turn = 0;
    // Chains source → upright0 → upright1 …; head ends at the last turning filter, or at the
    // source when none is needed.
    for (const auto& [name, filterArgs] : uprightFilters(stream)) {
        AVFilterContext* f = nullptr;
        const std::string instance = "upright" + std::to_string(turn++);
        check(avfilter_graph_create_filter(&f, avfilter_get_by_name(name.c_str()), instance.c_str(),
                                           filterArgs.empty() ? nullptr : filterArgs.c_str(), nullptr,
                                           d.graph.get()),
              "Could not create the filter source: ");
        check(avfilter_link(head, 0, f, 0), "Could not create the filter source: ");
        head = f;
    }

    for (int i = 0; i < sinkCount; ++i) {
        AVFilterContext* sink = nullptr;
        // Sinks are named out0, out1, …, and the caller's description reaches them by these
        // labels, and reaches the upright picture as [in].
        const std::string name = "out" + std::to_string(i);
        if (avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), name.c_str(), nullptr,
                                         nullptr, d.graph.get()) < 0)
            throw IngestError("Could not create a filter sink.");
        d.sinks.push_back(sink);
    }

    InOutPtr outputs(makeInOut("in", head));
    InOutPtr inputs;
    AVFilterInOut* tail = nullptr;
    bool allocated = static_cast<bool>(outputs);
    // The sink entries are linked in sink order; until released, `inputs` owns the chain, so an
    // allocation failure frees what was built.
    for (int i = 0; i < sinkCount && allocated; ++i) {
        AVFilterInOut* io = makeInOut("out" + std::to_string(i), d.sinks[i]);
        if (!io) {
            allocated = false;
            break;
        }
        if (!tail) {
            inputs.reset(io);
        } else {
            tail->next = io;
        }
        tail = io;
    }
    if (!allocated) throw IngestError("Invalid filter graph: " + ffmpegErrorText(AVERROR(ENOMEM)));
    // Ownership passes to the parser, which leaves in the lists whatever it did not connect; both
    // lists are freed afterwards either way.
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    ret = avfilter_graph_parse_ptr(d.graph.get(), filterDescription.c_str(), &in, &out, nullptr);
    avfilter_inout_free(&in);
    avfilter_inout_free(&out);
    check(ret, "Invalid filter graph: ");
    // Configuring fails on any pad the description left unconnected, such as a sink it never used.
    check(avfilter_graph_config(d.graph.get(), nullptr), "Could not configure the filter graph: ");

    d.decoded.reset(av_frame_alloc());
    d.filtered.reset(av_frame_alloc());
    d.packet.reset(av_packet_alloc());
    // Frame and packet allocation failures are thrown as std::bad_alloc, not as IngestError.
    if (!d.decoded || !d.filtered || !d.packet) throw std::bad_alloc();
    return d;
}

namespace {

// Empties every sink through the callback; false when the callback asked to stop.
bool emptySinks(VideoDecoder& d, const FrameCallback& callback) {
    for (size_t i = 0; i < d.sinks.size(); ++i) {
        // Each sink is emptied fully before the next; the frame is unreferenced right after the
        // callback, so the callback must take its own reference to keep it.
        while (av_buffersink_get_frame(d.sinks[i], d.filtered.get()) >= 0) {
            const bool more = callback(static_cast<int>(i), d.filtered.get());
            av_frame_unref(d.filtered.get());
            // Stopping here leaves any frames still in this and later sinks unread.
            if (!more) return false;
        }
    }
    return true;
}

// Receives every frame the decoder has ready, pushes it through the graph and hands the results on.
// Returns false when the callback asked to stop; a failed push ends the receiving with true.
bool receiveFrames(VideoDecoder& d, const FrameCallback& callback) {
    while (avcodec_receive_frame(d.decoder.get(), d.decoded.get()) >= 0) {
        AVFrame* frame = d.decoded.get();
        // Uses FFmpeg's best estimate of the timestamp, which also fills in missing or disordered
        // ones.
        frame->pts = frame->best_effort_timestamp;
        if (frame->pts != AV_NOPTS_VALUE) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
            int64_t duration = frame->duration;
#else
            int64_t duration = frame->pkt_duration;
#endif
            // A missing duration is taken from the gap to the previous frame: lastPts 1000 and pts
            // 1033 give 33, so endPts becomes 1066.
            if (duration <= 0 && d.lastPts != INT64_MIN && frame->pts > d.lastPts)
                duration = frame->pts - d.lastPts;
            d.lastPts = frame->pts;
            d.endPts = std::max(d.endPts, frame->pts + std::max<int64_t>(duration, 0));
        }
        const int pushed =
            av_buffersrc_add_frame_flags(d.source, d.decoded.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
        av_frame_unref(d.decoded.get());
        // A push failure ends this round without stopping decoding; frames still in the decoder
        // are received on the next call.
        if (pushed < 0) return true;
        if (!emptySinks(d, callback)) return false;
    }
    return true;
}

}  // namespace

bool drainDecoder(VideoDecoder& decoder, const FrameCallback& callback) {
    // An empty packet puts the decoder into draining mode, so the receive loop gets every frame it
    // still holds.
    avcodec_send_packet(decoder.decoder.get(), nullptr);
    return receiveFrames(decoder, callback);
}

bool flushFilterGraph(VideoDecoder& decoder, const FrameCallback& callback, bool pushEnd) {
    if (pushEnd) {
        // The end is marked at the end time of the last frame, not at its start: the fps filter would
        // otherwise drop the last sample. A failed end marker only means there is nothing left to flush.
        const int ended = decoder.endPts != INT64_MIN
                              ? av_buffersrc_close(decoder.source, decoder.endPts, 0)
                              : av_buffersrc_add_frame_flags(decoder.source, nullptr, 0);
        (void)ended;
    }
    return emptySinks(decoder, callback);
}

void decodeAll(VideoDecoder& d, const FrameCallback& callback) {
    AVPacket* packet = d.packet.get();
    for (;;) {
        // End of file and read errors are treated alike: what is buffered is drained and flushed,
        // unless the callback stops first.
        if (av_read_frame(d.format.get(), packet) < 0) {
            if (drainDecoder(d, callback)) flushFilterGraph(d, callback, true);
            return;
        }
        // Packets of other streams are dropped unread.
        if (packet->stream_index != d.streamIndex) {
            av_packet_unref(packet);
            continue;
        }
        const int sent = avcodec_send_packet(d.decoder.get(), packet);
        // A packet the decoder rejects for another reason, such as damaged data, is skipped
        // without ending decoding.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) {
            av_packet_unref(packet);
            continue;
        }
        // A stop from the callback returns at once, with no drain or flush.
        if (!receiveFrames(d, callback)) {
            av_packet_unref(packet);
            return;
        }
        av_packet_unref(packet);
    }
}

JpegEncoder openJpegEncoder(int width, int height, int quality) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) throw IngestError("This FFmpeg build has no MJPEG encoder.");
    JpegEncoder e;
    e.context.reset(avcodec_alloc_context3(codec));
    if (!e.context) throw IngestError("Could not open the JPEG encoder: " + ffmpegErrorText(AVERROR(ENOMEM)));
    AVCodecContext* c = e.context.get();
    // A quality outside 2–31 is clamped; with QSCALE set, global_quality fixes the quantiser at q
    // times FF_QP2LAMBDA, lower meaning better.
    const int q = std::clamp(quality, 2, 31);
    c->width = width;
    c->height = height;
    // Full-range YUV 4:2:0; writeJpegFrame refuses frames of any other format or size, so the
    // caller's graph must output exactly this.
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->color_range = AVCOL_RANGE_JPEG;
    // The encoder needs a time base to open; the timestamps it sees are only the counter set in
    // writeJpegFrame.
    c->time_base = AVRational{1, 25};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = q * FF_QP2LAMBDA;
    check(avcodec_open2(c, codec, nullptr), "Could not open the JPEG encoder: ");
    e.packet.reset(av_packet_alloc());
    if (!e.packet) throw std::bad_alloc();
    return e;
}

bool writeJpegFrame(JpegEncoder& encoder, AVFrame* frame, const std::string& path, std::string& writeError) {
    writeError.clear();
    AVCodecContext* c = encoder.context.get();
    // A stream that changes its size or format mid-way must not reach the encoder with a mismatching frame.
    if (!frame || frame->width != c->width || frame->height != c->height || frame->format != c->pix_fmt)
        return false;
    // Every frame is a picture of its own: views of one sphere share a time stamp, which the encoder would
    // refuse as not increasing.
    frame->pts = encoder.nextPts++;
    // Repeats the fixed quantiser on each frame.
    frame->quality = c->global_quality;
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(c, frame) < 0) return false;
    AVPacket* packet = encoder.packet.get();
    // One packet is expected straight after each sent frame; none counts as a failed frame.
    if (avcodec_receive_packet(c, packet) < 0) return false;
    // Frames are regenerated from the input on every run, so a plain write is enough here; but a cut file
    // would pass for a frame later, so a write or close that fails removes it.
    errno = 0;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool good = out != nullptr;
    if (good) good = std::fwrite(packet->data, 1, size_t(packet->size), out) == size_t(packet->size);
    int cause = good ? 0 : errno;
    // A close error counts only when the write had succeeded, so the first failure's cause is
    // kept.
    if (out && std::fclose(out) != 0 && good) {
        good = false;
        cause = errno;
    }
    av_packet_unref(packet);
    if (!good) {
        writeError = std::strerror(cause != 0 ? cause : EIO);
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(path), ignored);
    }
    return good;
}

IngestError frameWriteError(const std::string& outDir, const std::string& frame, const std::string& cause) {
    // Example: "Could not write frames to /out (f00012.jpg): No space left on device".
    return IngestError("Could not write frames to " + outDir + " (" + frame + "): " + cause);
}

}  // namespace tesk
