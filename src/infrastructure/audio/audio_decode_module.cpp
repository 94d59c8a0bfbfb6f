// The audio decoder module: files of any container libav knows, decoded from memory and
// mixed down to mono, handed on one block at a time. Built as libqvx_audio_decode.so; its
// one entry is audio_decode_entry.hpp.
#include "infrastructure/audio/audio_decode_entry.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace qvx::infrastructure::audio {

namespace {

// The same size goes to av_malloc and to avio_alloc_context, so the two must change together or
// libav would write past the buffer.
constexpr int kDecodeIoBufferSize = 64 * 1024;

// The input as a file that libav can read and seek. It only views the caller's bytes, so they must
// stay valid for the whole decoding. `position` stays between 0 and bytes.size(), the end
// included; read_memory_packet relies on that when it subtracts.
struct MemoryReader {
    std::string_view bytes;
    std::size_t position = 0;
};

// Copies at most `size` bytes and moves the position on. Asked for 65536 bytes twice with 100000
// left, it gives 65536 and then 34464. The end has to be reported as AVERROR_EOF, since a read
// callback of libav must not return 0 for it.
int read_memory_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const std::size_t left = r->bytes.size() - r->position;
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buf, r->bytes.data() + r->position, n);
    r->position += n;
    return static_cast<int>(n);
}

// With AVSEEK_SIZE libav asks only for the total size, so the position must not move. AVSEEK_FORCE
// is a flag added to `whence` and is masked off before the switch. A target outside the bytes is
// refused and leaves the position as it was: in 100 bytes, SEEK_END with -10 gives 90, while +1
// gives -1. The end itself is allowed, and the next read there reports the end of the file.
std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(r->bytes.size());
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<std::int64_t>(r->position); break;
        case SEEK_END: base = static_cast<std::int64_t>(r->bytes.size()); break;
        default: return -1;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(r->bytes.size())) return -1;
    r->position = static_cast<std::size_t>(target);
    return target;
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// The free functions of libav take the address of a pointer so that they can null it. Here and in
// the deleters below that is the deleter's own copy, as unique_ptr has already let go of its
// pointer.
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
// Freeing the context does not free its buffer, so the buffer goes first. It is taken from
// io->buffer because libav may have replaced the one it was given.
struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// One decoded frame as interleaved floats in the frame's own channel count.
Result<void> frame_to_float(AVFrame* frame, std::vector<float>& interleaved, int& channels) {
    // A frame that reports no channels counts as one channel, here and in the layout given to the
    // converter below.
    channels = std::max(1, frame->ch_layout.nb_channels);
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const std::size_t total = static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels);
    interleaved.resize(total);
    // Only packed float can be copied as it is. Planar float goes through the converter too,
    // because each of its channels lies in a plane of its own.
    if (format == AV_SAMPLE_FMT_FLT) {
        std::memcpy(interleaved.data(), frame->data[0], total * sizeof(float));
        return {};
    }
    SwrContext* raw = nullptr;
    AVChannelLayout layout;
    if (frame->ch_layout.nb_channels > 0) av_channel_layout_copy(&layout, &frame->ch_layout);
    else av_channel_layout_default(&layout, 1);
    // Layout and rate are the same on both sides, so only the sample format and the interleaving
    // change and no resampling takes place here.
    const int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &layout, format,
                                       frame->sample_rate, 0, nullptr);
    std::unique_ptr<SwrContext, SwrDeleter> swr(raw);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || swr_init(swr.get()) < 0) return fail("audio decode failed: sample conversion unavailable");
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(interleaved.data())};
    // extended_data rather than data, since data has only eight pointers and a planar frame may
    // have more channels than that.
    const int converted = swr_convert(swr.get(), out, frame->nb_samples,
                                      const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) return fail("audio decode failed: " + av_error_text(converted));
    interleaved.resize(static_cast<std::size_t>(converted) * static_cast<std::size_t>(channels));
    return {};
}

// Frames of interleaved float samples summed per frame and divided by the channel count,
// scaled by 32768, clamped and truncated toward zero.
void mix_to_mono_i16(const float* interleaved, std::size_t sample_count, int channels, std::vector<std::int16_t>& out) {
    // `sample_count` counts single floats, not frames. Stereo 0.5 and 0.25 average to 0.375 and
    // become 12288; a full-scale 1.0 would be 32768 and is clamped to 32767. The result is
    // appended to `out`, so the caller clears it between blocks.
    const std::size_t ch = static_cast<std::size_t>(std::max(1, channels));
    for (std::size_t frame = 0; frame < sample_count; frame += ch) {
        double sum = 0;
        for (std::size_t c = 0; c < ch && frame + c < sample_count; ++c) sum += interleaved[frame + c];
        const double scaled = std::clamp(sum / static_cast<double>(ch) * 32768.0, -32768.0, 32767.0);
        out.push_back(static_cast<std::int16_t>(scaled));  // truncation toward zero
    }
}

// True when the file was read to its end, false when the sink stopped it.
Result<bool> decode_with_libav(std::string_view bytes, const QvxAudioBlockSink& sink) {
    // The log level belongs to the whole process, not to this one decoding.
    av_log_set_level(AV_LOG_QUIET);
    MemoryReader reader{bytes, 0};
    auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(kDecodeIoBufferSize));
    if (!io_buffer) return fail(std::string("unknown audio container: out of memory"));
    std::unique_ptr<AVIOContext, IoDeleter> io(
        avio_alloc_context(io_buffer, kDecodeIoBufferSize, 0, &reader, &read_memory_packet, nullptr, &seek_memory));
    // Until the context exists nothing else owns the buffer, so it is freed by hand here;
    // afterwards IoDeleter does it.
    if (!io) {
        av_free(io_buffer);
        return fail(std::string("unknown audio container: out of memory"));
    }
    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format) return fail(std::string("unknown audio container: out of memory"));
    raw_format->pb = io.get();
    // Marks the I/O context as the caller's, so closing the format leaves it to `io`.
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    int rc = avformat_open_input(&raw_format, nullptr, nullptr, nullptr);
    if (rc < 0) return fail("unknown audio container: " + av_error_text(rc));  // raw_format freed on failure
    // Declared after `io` and `reader`, so it is destroyed before them: closing the format may
    // still use the I/O context.
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return fail("unknown audio container: " + av_error_text(rc));

    int stream_index = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_id != AV_CODEC_ID_NONE) {
            stream_index = static_cast<int>(i);
            break;
        }
    if (stream_index < 0) return fail(std::string("no audio track"));
    AVStream* stream = format->streams[stream_index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    // The loop above goes by codec id alone, so the media type is checked here before a decoder is
    // opened.
    if (!codec || stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        return fail(std::string("no decoder for this codec: ") + avcodec_get_name(stream->codecpar->codec_id));
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        (rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return fail(std::string("no decoder for this codec: ") + codec->name);

    // Taken from the container when it names a rate, else 0 until the first decoded frame brings
    // one. From then on each frame must have the same rate, since the sink is promised a single
    // rate for all blocks.
    std::uint32_t known_rate = stream->codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(stream->codecpar->sample_rate) : 0;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::vector<float> interleaved;
    std::vector<std::int16_t> mono;
    std::size_t handed_on = 0;
    bool stopped = false;
    // Takes out the frames the decoder has ready and hands each on as one mono block. EAGAIN means
    // it needs another packet and EOF that it is flushed; both end the draining without a failure.
    // Invalid data costs only the damaged part, and the loop asks again.
    auto drain = [&]() -> Result<void> {
        while (!stopped) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r == AVERROR_INVALIDDATA) continue;
            if (r < 0) return fail("audio decode failed: " + av_error_text(r));
            const auto rate = static_cast<std::uint32_t>(std::max(0, frame->sample_rate));
            if (known_rate != 0 && rate != known_rate)
                return fail("sample rate changed mid-stream (" + std::to_string(known_rate) + " -> " +
                            std::to_string(rate) + ")");
            if (known_rate == 0) known_rate = rate;
            int channels = 1;
            if (auto converted = frame_to_float(frame.get(), interleaved, channels); !converted) return fail(converted.error());
            // The samples are already copied into `interleaved`, so the frame's buffers can go
            // before the block is handed on.
            av_frame_unref(frame.get());
            // Samples without a rate can become nothing; the end says "no sample rate".
            if (known_rate == 0) continue;
            mono.clear();
            mix_to_mono_i16(interleaved.data(), interleaved.size(), channels, mono);
            if (mono.empty()) continue;
            handed_on += mono.size();
            if (!sink.block(sink.context, mono.data(), mono.size(), known_rate)) stopped = true;
        }
        return {};
    };
    while (!stopped) {
        rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) break;
        if (rc < 0) return fail("audio read failed: " + av_error_text(rc));
        if (packet->stream_index == stream_index) {
            // A damaged packet is passed over and the file goes on; other decoder errors end it.
            // One packet can hold several frames, so the decoder is drained after each one, which
            // also makes room for the next. Blocks already handed on are not taken back when a
            // later packet fails; the sink learns of it through `ended`.
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN))
                return fail("audio decode failed: " + av_error_text(sent));
            if (auto drained = drain(); !drained) return fail(drained.error());
        } else {
            av_packet_unref(packet.get());
        }
    }
    if (stopped) return false;
    // A null packet tells the decoder that no more input follows, so it gives out the frames it
    // still holds back. Without this the end of the audio could be lost.
    avcodec_send_packet(decoder.get(), nullptr);
    if (auto drained = drain(); !drained) return fail(drained.error());
    if (stopped) return false;
    // Checked before the sample count: frames without a rate were dropped above, so both
    // conditions hold then and the rate is the real reason.
    if (known_rate == 0) return fail(std::string("no sample rate"));
    if (handed_on == 0) return fail(std::string("no audio samples"));
    return true;
}

}  // namespace

}  // namespace qvx::infrastructure::audio

extern "C" __attribute__((visibility("default"))) void qvx_decode_audio_blocks_v2(const char* bytes, std::size_t size,
                                                                                 const QvxAudioBlockSink* sink) {
    if (!sink) return;
    std::string failure;
    try {
        auto decoded = qvx::infrastructure::audio::decode_with_libav(std::string_view(bytes, size), *sink);
        // Three outcomes meet here: a stop by the sink returns without calling `ended`, a full
        // read calls it with an empty text, and a failure calls it with the reason.
        if (decoded && !*decoded) return;  // the sink stopped it
        if (!decoded) failure = decoded.error();
    } catch (const std::exception& e) {  // nothing thrown crosses the module's edge
        failure = e.what();
    }
    // The text belongs to the local `failure`, so the sink must copy it if it needs it after the
    // call.
    sink->ended(sink->context, failure.data(), failure.size());
}
