// A channel whose source is a network stream, fed by an ffmpeg sender on 127.0.0.1.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>

#include "ChannelPartsSupport.h"
#include "FakeOutputs.h"
#include "Senders.h"

using namespace qn;
using namespace qn::channel;
using namespace std::chrono_literals;

namespace {

// The shift binds tighter than the mask. For 0xFFE08020 a shift of 16 gives 0xE0, 8 gives 0x80, 0
// gives 0x20 and 24 the alpha 0xFF.
int channelOf(std::uint32_t pixel, int shift) {
    return static_cast<int>(pixel >> shift & 0xFF);
}

TEST(StreamChannel, ShowsTheSendersPicture) {
    const int port = scanout::test::freeUdpPort();
    ChannelConfig config;
    config.id = "streamch";
    config.name = "Stream";
    config.source = "stream";
    config.stream.url = fmt::format("udp://127.0.0.1:{}", port);
    config.stream.hardwareDecode = false;
    // The sender's picture is 4:3 and the channel's 16:9. Stretching fills the whole frame, so the
    // first pixel is picture and not a border.
    config.inputFit = StretchMode::Stretch;
    config.format = "custom";
    config.width = 64;
    config.height = 36;
    OutputConfig out;
    out.id = "o1";
    out.type = "ndi";
    config.outputs = {out};

    // The channel owns the output, so this pointer is good only while the channel keeps it. It is
    // declared before the channel because the factory writes to it.
    test::FakeOutput* fake = nullptr;
    test::ReplaceableParts parts;
    parts.outputFactory = [&](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>&)
        -> std::unique_ptr<scanout::VideoOutput> {
        auto output = std::make_unique<test::FakeOutput>(o.type);
        output->format = {scanout::PixelFormat::BGRA, false, false, 0.0f};
        fake = output.get();
        return output;
    };
    Channel channel(config, capture::createCpuContext(1), false, 8091, parts.parts());
    ASSERT_TRUE(channel.start());
    ASSERT_NE(fake, nullptr);

    // Orange-ish: R 0xE0, G 0x80, B 0x20.
    auto args = scanout::test::colourSource("0xE08020", 320, 240, 25);
    // A pkt_size of 1316 carries seven whole transport stream packets of 188 bytes in each
    // datagram.
    args.insert(args.end(), {"-c:v", "mpeg2video", "-q:v", "2", "-f", "mpegts",
                             fmt::format("udp://127.0.0.1:{}?pkt_size=1316", port)});
    scanout::test::Sender sender(args);

    const bool shown = scanout::test::waitFor(
        [&] {
            // Only the newest frame is looked at, as the channel runs before the sender does and
            // earlier frames may not show its picture yet.
            const auto frames = fake->frames();
            if (frames.empty()) return false;
            const std::uint32_t p = frames.back().firstPixel;
            // Lossy coding and the way through YUV shift colours a little, so red 0xE0 (224)
            // passes from 218 to 230. Alpha has to be exactly 255.
            return std::abs(channelOf(p, 16) - 0xE0) <= 6 && std::abs(channelOf(p, 8) - 0x80) <= 6 &&
                   std::abs(channelOf(p, 0) - 0x20) <= 6 && channelOf(p, 24) == 255;
        },
        20s);
    const auto frames = fake->frames();
    EXPECT_TRUE(shown) << (frames.empty() ? 0u : frames.back().firstPixel) << " "
                       << channel.status().get("input").dump();
    EXPECT_EQ(channel.status().get("input").getString("state", ""), "receiving");
    channel.stop();
}

} // namespace
