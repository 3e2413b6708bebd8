// A "lumora" channel on the real engine whose stub runtime page asks for a
// clip through its console, places it, and closes it once told it ended.

#include <gtest/gtest.h>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/web/HttpServer.h>

#include "ChannelTestSupport.h"
#include "MediaCacheSupport.h"
#include "qn/channel/MediaCache.h"

using namespace qn;
using namespace qn::channel;
using qn::test::freePort;
using qn::test::runUiUntil;
using qn::web::Json;

namespace {

const char* runtimePage = R"(<!doctype html><html><body style="margin:0;background:transparent">
<script>
const send = (kind, value) => console.log('__lumora__:' + kind + ':' + JSON.stringify(value));
window.__lumora = {
  receive() {},
  mediaEnded(key) { send('media', {op: 'close', key}); }
};
console.log('__lumora__:ready');
send('media', {op: 'reset'});
send('media', {op: 'open', key: 'L/v', file: 'red.mpg', width: 320, height: 180, loop: false});
send('media', {op: 'open', key: 'L/out', file: '../outside.mpg'});
send('media', {op: 'control', key: 'L/v', action: 'play'});
send('layers', [{page: true}, {key: 'L/v', quad: [100, 50, 420, 50, 420, 230, 100, 230], width: 320, height: 180}]);
</script></body></html>)";

TEST(MediaLayersEngine, AClipOfTheLayoutFolderIsDrawnAndEnds) {
    const std::filesystem::path folder = test::engineTestFolder("qn-media-layers-e2e", QN_HELPER);
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path layouts = folder / "layouts";
    ASSERT_TRUE(cachetest::makeClip({"-f", "lavfi", "-i", "color=c=red:s=320x180:r=25:d=2", "-c:v", "mpeg2video",
                                     "-q:v", "2"},
                                    layouts / "red.mpg"));
    std::filesystem::copy_file(layouts / "red.mpg", folder / "outside.mpg");
    MediaCache::instance().setRoot(folder / "cache");

    web::HttpServer control;
    control.setFallback(
        [](const web::HttpRequest& request) { return qn::test::runtimePageAnswer(request, runtimePage); });
    std::string error;
    ASSERT_TRUE(control.listen("127.0.0.1", freePort(), &error)) << error;
    ChannelConfig config = qn::test::loopbackPageChannel("e2e", "lumora", 640, 360);
    config.lumora.folder = layouts.string();
    const auto since = cachetest::logNow();
    auto channel = std::make_unique<Channel>(config, capture::createGpuContext(), false, control.port());
    channel->layoutsFolder = [layouts](const ChannelConfig&) { return layouts; };
    ASSERT_TRUE(channel->start());

    // Drawn where it was placed, over the clear page.
    test::DecodedJpeg shot;
    EXPECT_TRUE(runUiUntil(
        [&] {
            shot = test::decodeJpeg(channel->snapshot(640, false));
            if (shot.width != 640) return false;
            const auto inside = shot.pixel(260, 140);
            return inside[0] > 200 && inside[1] < 60 && inside[2] < 60;
        },
        30000))
        << channel->status().get("lumora").get("media").dump();
    if (shot.width == 640) {
        const auto outside = shot.pixel(50, 300);
        EXPECT_LT(outside[0], 60);
    }
    const Json media = channel->status().get("lumora").get("media");
    ASSERT_GE(media.get("layers").size(), 1u) << media.dump();
    EXPECT_EQ(media.get("layers").at(0).get("key").asString(""), "L/v");
    EXPECT_EQ(cachetest::countLog("[e2e] media layer L/out: ../outside.mpg is not a file in the layout folder", since), 1);

    // Played once, it ends; the page closes it and it waits for reuse.
    EXPECT_TRUE(runUiUntil(
        [&] { return channel->status().get("lumora").get("media").get("waiting").size() == 1; }, 30000))
        << channel->status().get("lumora").get("media").dump();

    channel->stop();
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
    control.stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

} // namespace
