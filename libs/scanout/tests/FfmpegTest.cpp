#include <qn/scanout/Ffmpeg.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <qn/web/Log.h>

namespace qn::scanout {
namespace {

std::size_t countEntries(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : recentLogEntries(500))
        if (e.message.rfind(prefix, 0) == 0) ++n;
    return n;
}

TEST(FfmpegSetup, InitialisesOnceEvenWhenCalledFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(initFfmpeg);
    for (auto& t : threads) t.join();
    initFfmpeg();
    EXPECT_EQ(countEntries("FFmpeg 5"), 1u) << "one 'FFmpeg <version> loaded' line";
}

TEST(FfmpegSetup, ForwardsOnlyErrorsAndWorseIntoTheLog) {
    initFfmpeg();
    setLogLevel(LogLevel::debug);
    const auto before = recentLogEntries(500).size();
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    av_log(nullptr, AV_LOG_INFO, "some info\n");
    av_log(nullptr, AV_LOG_ERROR, "\n");
    EXPECT_EQ(recentLogEntries(500).size(), before);

    av_log(nullptr, AV_LOG_ERROR, "broken stream\r\n");
    av_log(nullptr, AV_LOG_FATAL, "gave up\n");
    const auto entries = recentLogEntries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "FFmpeg: broken stream");
    EXPECT_EQ(entries[0].level, LogLevel::debug);
    EXPECT_EQ(entries[1].message, "FFmpeg: gave up");
    EXPECT_EQ(entries[1].level, LogLevel::warn);
    setLogLevel(LogLevel::info);
}

TEST(FfmpegSetup, ErrorTextComesFromFfmpeg) {
    EXPECT_EQ(ffmpegErrorText(AVERROR(ENOENT)), "No such file or directory");
    EXPECT_EQ(ffmpegErrorText(AVERROR_EOF), "End of file");
}

TEST(FfmpegSetup, CodecDisplayNames) {
    const std::pair<AVCodecID, const char*> cases[] = {
        {AV_CODEC_ID_MPEG2VIDEO, "MPEG-2"}, {AV_CODEC_ID_MJPEG, "MJPEG"},
        {AV_CODEC_ID_H264, "H.264"},        {AV_CODEC_ID_DNXHD, "DNxHD"},
        {AV_CODEC_ID_PRORES, "ProRes"},     {AV_CODEC_ID_HEVC, "H.265"},
        {AV_CODEC_ID_PCM_MULAW, "G.711 \xC2\xB5-law"}, {AV_CODEC_ID_PCM_ALAW, "G.711 A-law"},
        {AV_CODEC_ID_MP2, "MP2"},           {AV_CODEC_ID_MP3, "MP3"},
        {AV_CODEC_ID_AAC, "AAC"},           {AV_CODEC_ID_AAC_LATM, "AAC"},
        {AV_CODEC_ID_AC3, "AC-3"},          {AV_CODEC_ID_OPUS, "Opus"},
        {AV_CODEC_ID_VP9, "VP9"},           {AV_CODEC_ID_HAP, "HAP"},
        {AV_CODEC_ID_NONE, "UNKNOWN"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(codecDisplayName(id), text) << text;
}

TEST(FfmpegSetup, Bt709Rule) {
    struct Case {
        int height;
        AVColorSpace space;
        bool bt709;
    };
    const Case cases[] = {
        {720, AVCOL_SPC_UNSPECIFIED, true},  {576, AVCOL_SPC_UNSPECIFIED, false},
        {576, AVCOL_SPC_BT709, true},        {1080, AVCOL_SPC_BT470BG, false},
        {1080, AVCOL_SPC_SMPTE170M, false},  {719, AVCOL_SPC_BT2020_NCL, false},
        {2160, AVCOL_SPC_BT2020_NCL, true},
    };
    for (const auto& c : cases) {
        AVFrame* frame = av_frame_alloc();
        frame->width = c.height * 16 / 9;
        frame->height = c.height;
        frame->colorspace = c.space;
        EXPECT_EQ(frameUsesBt709(*frame), c.bt709) << c.height << " " << int(c.space);
        av_frame_free(&frame);
    }
}

TEST(FfmpegSetup, FitVideoSize) {
    struct Case {
        int sw, sh, mw, mh;
        bool keep;
        int w, h;
    };
    const Case cases[] = {
        {3840, 2160, 1920, 1080, false, 1920, 1080}, {1000, 1000, 333, 500, false, 332, 333},
        {1920, 1080, 1000, 1000, false, 1000, 563},  {640, 480, 1920, 1080, false, 640, 480},
        {1920, 1080, 0, 1000, false, 1920, 1080},    {1920, 1080, 1000, 0, false, 1920, 1080},
        {3840, 2160, 1920, 1080, true, 3840, 2160},  {4000, 10, 2, 2, false, 2, 2},
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        fitVideoSize(c.sw, c.sh, c.mw, c.mh, c.keep, w, h);
        EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh << " into " << c.mw << "x" << c.mh;
        EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh << " into " << c.mw << "x" << c.mh;
    }
}

TEST(FfmpegSetup, ScalerThreadsFollowTheProcessorCount) {
    EXPECT_EQ(scalerThreadCount(2), 1);
    EXPECT_EQ(scalerThreadCount(3), 1);
    EXPECT_EQ(scalerThreadCount(4), 1);
    EXPECT_EQ(scalerThreadCount(12), 3);
    EXPECT_EQ(scalerThreadCount(19), 4);
    EXPECT_EQ(scalerThreadCount(64), 4);
    SwsContext* context = newSwsContext();
    ASSERT_NE(context, nullptr);
    sws_freeContext(context);
}

// No VAAPI device on the test machines: attach must leave the decoder on the
// software path, and a codec without a hardware configuration never attaches.
TEST(FfmpegSetup, HardwareDecodingFallsBackToSoftware) {
    initFfmpeg();
    const AVCodec* png = avcodec_find_decoder(AV_CODEC_ID_PNG);
    ASSERT_NE(png, nullptr);
    AVCodecContext* decoder = avcodec_alloc_context3(png);
    HardwareDecoding hw;
    EXPECT_FALSE(hw.attach(decoder, png));
    EXPECT_EQ(hw.hwFormat, AV_PIX_FMT_NONE);
    EXPECT_EQ(decoder->hw_device_ctx, nullptr);
    avcodec_free_context(&decoder);

    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(h264, nullptr);
    decoder = avcodec_alloc_context3(h264);
    HardwareDecoding hw264;
    const bool attached = hw264.attach(decoder, h264);
    if (attached) {
        EXPECT_NE(hw264.device, nullptr);
        EXPECT_EQ(hw264.hwFormat, AV_PIX_FMT_VAAPI);
        EXPECT_NE(decoder->hw_device_ctx, nullptr);
    } else {
        EXPECT_EQ(hw264.hwFormat, AV_PIX_FMT_NONE);
        EXPECT_EQ(decoder->hw_device_ctx, nullptr);
    }
    EXPECT_EQ(avcodec_open2(decoder, h264, nullptr), 0);
    avcodec_free_context(&decoder);
}

TEST(FfmpegSetup, FormatChoiceTakesTheHardwareFormatElseTheFirstSoftwareOne) {
    AVCodecContext* decoder = avcodec_alloc_context3(nullptr);
    HardwareDecoding hw;
    decoder->opaque = &hw;
    const AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12,
                                     AV_PIX_FMT_NONE};
    const AVPixelFormat onlyHardware[] = {AV_PIX_FMT_CUDA, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE};
    const AVPixelFormat empty[] = {AV_PIX_FMT_NONE};
    EXPECT_EQ(HardwareDecoding::chooseFormat(decoder, offered), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(HardwareDecoding::chooseFormat(decoder, empty), AV_PIX_FMT_NONE);
    hw.hwFormat = AV_PIX_FMT_VAAPI;
    EXPECT_EQ(HardwareDecoding::chooseFormat(decoder, offered), AV_PIX_FMT_VAAPI);
    hw.hwFormat = AV_PIX_FMT_QSV;
    EXPECT_EQ(HardwareDecoding::chooseFormat(decoder, onlyHardware), AV_PIX_FMT_NONE);
    avcodec_free_context(&decoder);
}

} // namespace
} // namespace qn::scanout
