// The pictures of output-clocked pages, on both ways out of the engine: the
// screencast matched to begin frames, and a screenshot per begin frame.
#include "TestSupport.h"

#include "qn/browser/Engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qn::browser::test {
namespace {

using Clock = std::chrono::steady_clock;
using Pictures = EngineOptions::Pictures;

constexpr const char* fallbackLine = "the engine's screencast gave no picture for a second";

std::int64_t steadyNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void usePictures(Pictures pictures, bool leaveScreencastOff = false) {
    EngineOptions options = engineOptions();
    options.pictures = pictures;
    options.leaveScreencastOff = leaveScreencastOff;
    setEngineOptions(options);
}

// Ticks like a channel: a begin frame every 20 ms of the real clock, its
// frame time the tick's, until `done` or the time is up.
bool tickUntil(BrowserSource& source, const std::function<bool()>& done, int timeoutMs,
               std::atomic<std::int64_t>* lastSentNs = nullptr) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(timeoutMs);
    auto next = start;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        if (Clock::now() >= next) {
            if (lastSentNs) {
                *lastSentNs = steadyNs(next);
            }
            source.sendBeginFrame(next);
            next += std::chrono::milliseconds(20);
        }
        runFor(2);
    }
    return true;
}

// Keeps, for every picture painted, the value the page drew into it and the
// frame time the source says it belongs to.
class FrameTimeTarget : public MemoryTarget {
public:
    struct Record {
        std::int64_t frameNs;    // the source's word
        std::int64_t lastSentNs; // the newest begin frame sent by then
        std::int64_t value;      // what the page painted: its frame time in ms
        std::int64_t paintedNs;  // when it reached the target
    };
    bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) override {
        MemoryTarget::writePixels(bgra, width, height, stride);
        std::lock_guard lock(mutex_);
        if (source_ != nullptr && recording_) {
            const std::uint8_t* p = bgra + 10 * stride + 10 * 4;
            const std::int64_t value = (std::int64_t(p[2]) << 16) | (std::int64_t(p[1]) << 8) | p[0];
            records_.push_back({source_->paintStats().paintedFrameTimeNs, lastSentNs.load(), value, steadyNs(Clock::now())});
        }
        return true;
    }
    void record(BrowserSource* source) {
        std::lock_guard lock(mutex_);
        source_ = source;
        recording_ = true;
        records_.clear();
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::atomic<std::int64_t> lastSentNs{0};

private:
    mutable std::mutex mutex_;
    BrowserSource* source_ = nullptr;
    bool recording_ = false;
    std::vector<Record> records_;
};

// The page paints the time of each animation frame, in whole milliseconds,
// as the colour of an opaque square.
const char* frameTimePage =
    "<html><body style='margin:0;background:transparent'><div id=d style='width:64px;height:64px'></div><script>"
    "var d=document.getElementById('d');"
    "function f(t){var v=Math.round(t)&0xffffff;"
    "d.style.background='rgb('+(v>>16)+','+((v>>8)&255)+','+(v&255)+')';requestAnimationFrame(f);}"
    "requestAnimationFrame(f);console.log('__lumora__:'+performance.timeOrigin);</script></body></html>";

class PicturePathTest : public EngineTest, public ::testing::WithParamInterface<Pictures> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        usePictures(GetParam());
    }
    void expectEachPictureIsItsBeginFrames(int width, int height);
};

std::string pathName(const ::testing::TestParamInfo<Pictures>& p) {
    return p.param == Pictures::screencast ? "Screencast" : "Screenshots";
}

void PicturePathTest::expectEachPictureIsItsBeginFrames(int width, int height) {
    server.add("/time.html", {200, frameTimePage});
    auto target = std::make_shared<FrameTimeTarget>();
    auto settings = settingsWithBridge("frametime");
    settings.width = width;
    settings.height = height;
    auto source = open(settings, server.url("/time.html"), target);
    // The page's own picture: its square on nothing (the engine's first
    // pictures of a page may still be a white one).
    ASSERT_TRUE(tickUntil(*source, [&] {
        return !bridge().empty() && target->pixel(10, 10)[3] == 255 && target->pixel(200, 100)[3] == 0;
    }, 15000));
    target->record(source.get());
    ASSERT_TRUE(tickUntil(*source, [&] { return target->records().size() >= 40; }, 20000, &target->lastSentNs))
        << target->records().size();

    const auto records = target->records();
    // Page time is frame time less a fixed origin: the same for every
    // picture whose frame time the source reports rightly. A picture of the
    // tick before or after would be 20 ms off.
    std::vector<double> origins;
    for (const auto& r : records) {
        origins.push_back(double(r.frameNs) / 1e6 - double(r.value));
    }
    auto sorted = origins;
    std::sort(sorted.begin(), sorted.end());
    const double origin = sorted[sorted.size() / 2];
    // And that origin is the page's own (its wall-clock time origin on the
    // steady clock): a picture of every tick's neighbour would be off by 20.
    const auto wallLessSteady = std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch();
    const double pageOrigin = std::atof(bridge().front().c_str()) -
                              std::chrono::duration<double, std::milli>(wallLessSteady).count();
    EXPECT_NEAR(origin, pageOrigin, 5.0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_NEAR(origins[i], origin, 3.0) << i;
        // Never a tick not yet sent; never an older picture after a newer.
        EXPECT_LE(records[i].frameNs, records[i].lastSentNs) << i;
        if (i > 0) {
            EXPECT_GT(records[i].frameNs, records[i - 1].frameNs) << i;
        }
        // Held until just before a later tick: never painted sooner than one
        // tick after its own, less the time writing it may take.
        EXPECT_GE(records[i].paintedNs - records[i].frameNs, 14'000'000) << i;
    }
    EXPECT_GE(source->paintStats().holdTicks, 1);
    const auto stats = source->paintStats();
    if (GetParam() == Pictures::screencast) {
        EXPECT_GT(stats.fromScreencast, stats.pictures / 2);
        EXPECT_FALSE(logged("[frametime] " + std::string(fallbackLine)));
    } else {
        EXPECT_EQ(stats.fromScreencast, 0);
    }
}

TEST_P(PicturePathTest, EachPictureIsItsBeginFramesAndNoneComesOutOfOrder) { expectEachPictureIsItsBeginFrames(320, 180); }

// Pictures that take about a tick to decode are decoded side by side, and a
// newer one is often ready first: still each is shown in its turn.
TEST_P(PicturePathTest, AtFullSizeEachPictureIsStillItsBeginFrames) { expectEachPictureIsItsBeginFrames(1920, 1080); }

TEST_P(PicturePathTest, TranslucentPixelsArePremultipliedOnce) {
    // Rows of blocks in blue, white and black at falling alpha, then nothing.
    const double alphas[] = {1.0, 0.95, 0.6, 0.5, 0.3, 0.1};
    const int colours[][3] = {{160, 60, 20}, {255, 255, 255}, {0, 0, 0}}; // B, G, R
    std::string page = "<html><body style='margin:0;background:transparent'>";
    for (const auto& c : colours) {
        page += "<div style='display:flex'>";
        for (double a : alphas) {
            page += fmt::format("<div style='width:40px;height:40px;background:rgba({},{},{},{})'></div>", c[2], c[1],
                                c[0], a);
        }
        page += "</div>";
    }
    page += "</body></html>";
    server.add("/alpha.html", {200, page});
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("alpha"), server.url("/alpha.html"), target);
    // The blocks come in one paint: the first one showing means all do (the
    // engine's first pictures of a page may still be a white one).
    ASSERT_TRUE(tickUntil(*source, [&] {
        const auto p = target->pixel(20, 20);
        return p[3] == 255 && p[0] == 160 && target->pixel(250, 20)[3] == 0;
    }, 15000)) << "paints " << target->paints() << ", block (" << int(target->pixel(20, 20)[0]) << ","
               << int(target->pixel(20, 20)[3]) << "), outside alpha " << int(target->pixel(250, 20)[3]) << ", "
               << source->paintStats().answered << " answered, " << source->paintStats().fromScreencast
               << " from the screencast";

    for (std::size_t row = 0; row < std::size(colours); ++row) {
        for (std::size_t i = 0; i < std::size(alphas); ++i) {
            const auto p = target->pixel(int(i) * 40 + 20, int(row) * 40 + 20);
            EXPECT_NEAR(p[3], alphas[i] * 255, 1.0) << row << " " << i;
            // The screencast's faint pixels come from the engine a few codes
            // off (blue at alpha 26 as 20, 10, 0 for 16, 6, 2), past mending
            // here; but never premultiplied twice (tens of codes off) and
            // never above their alpha.
            const double tolerance = GetParam() == Pictures::screenshots || alphas[i] >= 0.5 ? 1.0 : 4.0;
            for (int c = 0; c < 3; ++c) {
                const double exact = std::round(colours[row][c] * p[3] / 255.0);
                EXPECT_NEAR(p[c], exact, tolerance) << "row " << row << " block " << i << " channel " << c;
                EXPECT_LE(p[c], p[3]);
            }
        }
    }
    EXPECT_EQ(target->pixel(250, 20), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(target->pixel(20, 150), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Paths, PicturePathTest, ::testing::Values(Pictures::screencast, Pictures::screenshots),
                         pathName);

const char* animatedPage =
    "<html><body style='margin:0;background:transparent'><div id=d style='width:40px;height:40px;background:red'>"
    "</div><script>var d=document.getElementById('d');"
    "(function f(t){d.style.marginLeft=(Math.round(t/20)%200)+'px';requestAnimationFrame(f)})(0);"
    "console.log('__lumora__:ready');</script></body></html>";

TEST_F(EngineTest, WithoutAScreencastPicturesComeFromScreenshots) {
    usePictures(Pictures::screencast, true);
    server.add("/anim.html", {200, animatedPage});
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("nocast"), server.url("/anim.html"), target);
    ASSERT_TRUE(tickUntil(*source, [&] { return target->paints() >= 5; }, 15000)) << target->paints();
    EXPECT_EQ(loggedCount("[nocast] " + std::string(fallbackLine)), 1);
    // They keep coming, and the change is logged once.
    const int before = target->paints();
    ASSERT_TRUE(tickUntil(*source, [&] { return target->paints() >= before + 10; }, 10000));
    EXPECT_EQ(loggedCount("[nocast] " + std::string(fallbackLine)), 1);
    const auto stats = source->paintStats();
    EXPECT_EQ(stats.fromScreencast, 0);
    EXPECT_GT(stats.premultiplyNs, 0);
}

// A change often ends with a frame that reports damage and shows nothing
// new: a page that then stands still keeps its screencast.
TEST_F(EngineTest, APageThatStandsStillKeepsTheScreencast) {
    server.add("/still.html", {200,
                               "<html><body style='margin:0;background:transparent'><div id=d "
                               "style='width:40px;height:40px;background:red'></div><script>"
                               "setTimeout(function(){document.getElementById('d').style.background='blue';"
                               "console.log('__lumora__:changed')},300);console.log('__lumora__:ready');"
                               "</script></body></html>"});
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("still"), server.url("/still.html"), target);
    ASSERT_TRUE(tickUntil(*source, [&] { return bridge().size() >= 2 && target->pixel(20, 20)[0] == 255; }, 15000));
    const auto changedAt = Clock::now();
    tickUntil(*source, [&] { return Clock::now() - changedAt > std::chrono::milliseconds(2500); }, 5000);
    EXPECT_FALSE(logged("[still] " + std::string(fallbackLine)));
    const auto stats = source->paintStats();
    EXPECT_GE(stats.fromScreencast, 1);
    // At most a screenshot per change to show how it ended.
    EXPECT_LE(stats.pictures - stats.fromScreencast, 3);
    // Standing still, the ticks repeat the last picture.
    EXPECT_GT(stats.repeated, 20);
}

TEST_F(EngineTest, ACrashReloadResumesScreencastPictures) {
    server.add("/anim.html", {200, animatedPage});
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("recast"), server.url("/anim.html"), target);
    ASSERT_TRUE(tickUntil(*source, [&] { return source->paintStats().fromScreencast >= 3; }, 15000));
    source->navigate("chrome://crash");
    ASSERT_TRUE(tickUntil(*source, [&] { return source->status().crashes == 1; }, 10000));
    ASSERT_TRUE(tickUntil(*source, [&] { return server.hits("/anim.html") == 2; }, 10000));
    const auto reloaded = source->paintStats().fromScreencast;
    EXPECT_TRUE(tickUntil(*source, [&] { return source->paintStats().fromScreencast >= reloaded + 10; }, 10000))
        << source->paintStats().fromScreencast - reloaded;
    EXPECT_FALSE(logged("[recast] " + std::string(fallbackLine)));
}

} // namespace
} // namespace qn::browser::test

namespace qn::browser::test {
namespace {

// Ticks while a begin frame is open wait for its answer; only the newest
// of them goes out, with its own frame time.
TEST_F(EngineTest, ATickWhileTheLastIsOpenGoesOutWhenItIsAnswered) {
    server.add("/anim.html", {200, animatedPage});
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("waiting"), server.url("/anim.html"), target);
    ASSERT_TRUE(tickUntil(*source, [&] { return source->paintStats().frames >= 3; }, 15000));
    runFor(100);
    const auto before = source->paintStats();
    const auto base = Clock::now() + std::chrono::milliseconds(100);
    // Posted together: the first goes out, the others mostly find it open.
    for (int k = 0; k < 3; ++k) {
        source->sendBeginFrame(base + std::chrono::milliseconds(20 * k));
    }
    // The last always goes out: every tick is sent or replaced by a newer.
    ASSERT_TRUE(runUntil([&] {
        const auto s = source->paintStats();
        return (s.beginFrames + s.skipped) - (before.beginFrames + before.skipped) == 3 && s.answered >= s.beginFrames;
    }, 10000));
    EXPECT_GE(source->paintStats().beginFrames - before.beginFrames, 2);
}

} // namespace
} // namespace qn::browser::test
