// The media-file input on clips made by the ffmpeg CLI.

#include <qn/scanout/FileInput.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <qn/web/Log.h>

#include "Senders.h"
#include "TestTools.h"

namespace qn::scanout {
namespace {

using namespace std::chrono_literals;
using test::runCommand;
using test::TempFolder;
using test::waitFor;

// Luma tells the clip time: Y = 16 + 20 x seconds (10 s at most).
void makeTimedClip(const std::string& path, int seconds, bool withSound = false) {
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  fmt::format("color=c=black:s=160x90:r=10:d={}", seconds)};
    if (withSound) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=d={}", seconds)});
    args.insert(args.end(), {"-vf", "format=yuv420p,geq=lum='16+20*T':cb=128:cr=128", "-c:v", "mpeg2video", "-g",
                             "1", "-q:v", "1"});
    if (withSound) args.insert(args.end(), {"-c:a", "mp2"});
    args.push_back(path);
    ASSERT_EQ(runCommand(args).exitCode, 0);
}

// The same luma in the upper half over noise in the lower, as an MPEG-2
// program stream with groups of 20 pictures (2 s): its key pictures span many
// packs, and FFmpeg's time search lands after the one before a time.
void makeLongGopProgramStream(const std::string& path, int seconds) {
    ASSERT_EQ(runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          fmt::format("color=c=black:s=160x90:r=10:d={}", seconds), "-vf",
                          "format=yuv420p,geq=lum='if(lt(Y,H/2),16+20*T,255*random(1))':cb=128:cr=128", "-c:v",
                          "mpeg2video", "-q:v", "1", "-g", "20", "-bf", "2", "-f", "vob", path})
                  .exitCode,
              0);
}

struct Seen {
    double time; // from the luma
    std::int64_t sequence;
    std::chrono::steady_clock::time_point at;
};

// Pictures and sound that reached the callbacks.
struct Collector {
    std::mutex mutex;
    std::vector<Seen> pictures;
    std::int64_t samples = 0;
    std::function<void(std::size_t)> onPicture; // called with the count, outside the lock

    InputVideoCallback video() {
        return [this](const InputVideoFrame& f) {
            std::size_t count;
            {
                std::lock_guard lock(mutex);
                const double y = f.format == PixelFormat::UYVY ? f.data[1] : 0;
                pictures.push_back({(y - 16) / 20.0, f.sequence, std::chrono::steady_clock::now()});
                count = pictures.size();
            }
            if (onPicture) onPicture(count);
        };
    }
    InputAudioCallback audio() {
        return [this](const InputAudio& a) {
            std::lock_guard lock(mutex);
            samples += a.samplesPerChannel;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return pictures.size();
    }
    Seen last() {
        std::lock_guard lock(mutex);
        return pictures.back();
    }
    std::vector<Seen> all() {
        std::lock_guard lock(mutex);
        return pictures;
    }
};

class FileInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempFolder();
        clip = (folder->path() / "timed.mkv").string();
        makeTimedClip(clip, 10);
        shortClip = (folder->path() / "short.mkv").string();
        makeTimedClip(shortClip, 1, true);
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static FileInput::Options options(const std::string& path, bool play, bool loop = false) {
        FileInput::Options o;
        o.path = path;
        o.play = play;
        o.loop = loop;
        o.hardwareDecode = false;
        return o;
    }
    static inline TempFolder* folder = nullptr;
    static inline std::string clip;
    static inline std::string shortClip;
};

TEST_F(FileInputTest, StillPictureShowsOnceAndNeverLoops) {
    const std::string png = (folder->path() / "still.png").string();
    ASSERT_EQ(runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "color=c=red:s=64x32", "-frames:v", "1", png})
                  .exitCode,
              0);
    Collector got;
    FileInput input(options(png, false, true));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return got.count() == 1; }, 10s));
    EXPECT_EQ(input.status().state, InputReceiving);
    EXPECT_EQ(input.status().description, "64x32 25p PNG");
    input.play();
    ASSERT_TRUE(waitFor([&] { return input.playState().still; }, 10s));
    const auto state = input.playState();
    EXPECT_FALSE(state.playing);
    EXPECT_FALSE(state.ended);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(got.count(), 1u);
    EXPECT_EQ(input.status().framesIn, 1);
}

TEST_F(FileInputTest, SoundOnlyFilePlaysItsSoundAndEnds) {
    const std::string wav = (folder->path() / "tone.wav").string();
    ASSERT_EQ(runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "sine=d=1:r=44100", wav})
                  .exitCode,
              0);
    Collector got;
    FileInput input(options(wav, true));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return input.playState().ended; }, 10s));
    EXPECT_EQ(got.count(), 0u);
    EXPECT_FALSE(input.playState().playing);
    EXPECT_FALSE(input.playState().still);
    EXPECT_NEAR(input.playState().position, 1.0, 0.05);
    std::lock_guard lock(got.mutex);
    EXPECT_NEAR(static_cast<double>(got.samples), 48000.0, 1200.0);
}

TEST_F(FileInputTest, SeeksWhilePausedAndPastTheEnd) {
    Collector got;
    FileInput input(options(clip, false));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return got.count() == 1; }, 10s));
    EXPECT_NEAR(got.last().time, 0.0, 0.03);
    input.seek(4.0);
    ASSERT_TRUE(waitFor([&] { return got.count() == 2; }, 10s));
    EXPECT_NEAR(got.last().time, 4.0, 0.03);
    EXPECT_NEAR(input.playState().position, 4.0, 0.001);
    input.seek(100.0); // clamped to 50 ms before the end, which the last picture covers
    ASSERT_TRUE(waitFor([&] { return got.count() == 3; }, 10s));
    EXPECT_NEAR(got.last().time, 9.9, 0.06);
    EXPECT_NEAR(input.playState().position, 9.9, 0.001);
    EXPECT_FALSE(input.playState().ended);
    EXPECT_EQ(got.last().sequence, 2);
}

// A seek shows the picture asked for, also at the start and near the end.
TEST_F(FileInputTest, SeeksShowTheAskedPictureInALongGopProgramStream) {
    const std::string program = (folder->path() / "gop20.mpg").string();
    makeLongGopProgramStream(program, 10);
    Collector got;
    FileInput input(options(program, false));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return got.count() == 1; }, 10s));
    EXPECT_NEAR(got.last().time, 0.0, 0.03);
    for (const double at : {4.0, 0.0, 1.3, 7.1, 9.5, 2.0}) {
        SCOPED_TRACE(at);
        const std::size_t before = got.count();
        if (at == 0.0) input.restart(false);
        else input.seek(at);
        ASSERT_TRUE(waitFor([&] { return got.count() == before + 1; }, 10s));
        EXPECT_NEAR(got.last().time, at, 0.03);
    }
}

// Two pictures due at once: only the later one is handed on. A decoder that
// falls more than a second behind restarts the clock at the late picture
// instead of skipping pictures.
TEST_F(FileInputTest, LateHandsOnTheNewestOrReanchors) {
    Collector got;
    got.onPicture = [](std::size_t n) {
        if (n == 5) std::this_thread::sleep_for(450ms);  // about four pictures come due meanwhile
        if (n == 10) std::this_thread::sleep_for(1500ms); // more than a second behind
    };
    FileInput input(options(clip, true));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return got.count() >= 14; }, 20s));
    const auto seen = got.all();
    // After the short stall the next picture is the newest due one: a jump.
    EXPECT_GE(seen[5].time - seen[4].time, 0.3);
    EXPECT_EQ(seen[5].sequence, 5); // skipped pictures are not counted
    // After the long stall the pictures go on one by one.
    EXPECT_LE(seen[10].time - seen[9].time, 0.2);
    EXPECT_LE(seen[11].time - seen[10].time, 0.2);
}

TEST_F(FileInputTest, PlayAfterTheEndStartsAgainAtZero) {
    Collector got;
    FileInput input(options(shortClip, true));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return input.playState().ended; }, 10s));
    EXPECT_FALSE(input.playState().playing);
    EXPECT_GT(got.all().back().time, 0.8);
    const std::size_t before = got.count();
    input.play();
    ASSERT_TRUE(waitFor([&] { return got.count() > before; }, 10s));
    EXPECT_NEAR(got.all()[before].time, 0.0, 0.06);
    EXPECT_TRUE(input.playState().playing || input.playState().ended);
}

TEST_F(FileInputTest, LoopsAtTheEnd) {
    Collector got;
    FileInput input(options(shortClip, true, true));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto seen = got.all();
            return seen.size() > 12 && seen.back().time < 0.5;
        },
        10s));
    EXPECT_FALSE(input.playState().ended);
    EXPECT_TRUE(input.playState().playing);
}

TEST_F(FileInputTest, FileCreatedLaterStartsByItself) {
    const std::string later = (folder->path() / "later.mkv").string();
    Collector got;
    FileInput input(options(later, false));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return input.status().state == InputWaiting; }, 5s));
    EXPECT_EQ(input.status().message, "cannot open the file: No such file or directory");
    std::filesystem::copy_file(shortClip, later);
    ASSERT_TRUE(waitFor([&] { return got.count() == 1; }, 10s));
    EXPECT_EQ(input.status().state, InputReceiving);
    EXPECT_EQ(input.status().description, "160x90 10p MPEG-2, MP2 1 ch");
}

// stop() from a callback would join the decoding thread from itself: refused,
// the clip plays on.
TEST_F(FileInputTest, StopFromACallbackIsRefused) {
    FileInput input(options(clip, true));
    std::atomic<int> pictures{0};
    ASSERT_TRUE(input.start(
        [&](const InputVideoFrame&) {
            if (pictures.fetch_add(1) == 0) input.stop();
        },
        nullptr));
    ASSERT_TRUE(waitFor([&] { return pictures.load() >= 3; }, 10s));
    EXPECT_EQ(input.status().state, InputReceiving);
    int refused = 0;
    for (const auto& e : recentLogEntries(4000))
        if (e.message == "File input 'timed.mkv': stop called from its own thread; ignored") ++refused;
    EXPECT_EQ(refused, 1);
    input.stop();
    EXPECT_EQ(input.status().state, InputStopped);
}

TEST_F(FileInputTest, NoFileChosen) {
    FileInput input(options("", true));
    EXPECT_FALSE(input.start(nullptr, nullptr));
    EXPECT_EQ(input.status().state, InputError);
    EXPECT_EQ(input.status().message, "no file chosen");
}

} // namespace
} // namespace qn::scanout
