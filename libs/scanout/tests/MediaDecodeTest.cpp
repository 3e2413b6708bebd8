// Pictures of media files made by the ffmpeg CLI: every picture in order, and
// one picture at a time.

#include <qn/scanout/MediaDecode.h>

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "TestTools.h"

namespace qn::scanout {
namespace {

using test::runCommand;
using test::TempFolder;

// A grey clip whose luma tells the time: Y = 16 + 3.5 x seconds, every frame a key frame.
std::string timedClip(const TempFolder& folder, const std::string& name, int seconds) {
    const std::string path = (folder.path() / name).string();
    const auto r = runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=black:s=160x90:r=10:d=" + std::to_string(seconds), "-vf",
                               "format=yuv420p,geq=lum='16+3.5*T':cb=128:cr=128", "-c:v", "mpeg2video", "-g", "1",
                               "-q:v", "1", path});
    EXPECT_EQ(r.exitCode, 0);
    return path;
}

// The clip time a picture of timedClip shows, from its centre pixel.
double shownTime(const MediaPicture& picture) {
    const std::size_t centre = (static_cast<std::size_t>(picture.height / 2) * picture.width + picture.width / 2) * 4;
    const double grey = picture.pixels[centre + 1];
    return grey * 219.0 / 255.0 / 3.5;
}

// A 25 fps clip whose luma tells each picture's number N: the left half
// Y = 16 + 8 x (N mod 25), the right half Y = 16 + 16 x (N div 25).
std::string numberedClip(const TempFolder& folder, const std::string& name, int seconds,
                         const std::vector<std::string>& codec) {
    const std::string path = (folder.path() / name).string();
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "color=c=black:s=160x90:r=25:d=" + std::to_string(seconds), "-vf",
                                  "format=yuv420p,geq=lum='if(lt(X,W/2),16+8*mod(N,25),16+16*floor(N/25))':"
                                  "cb=128:cr=128"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    EXPECT_EQ(runCommand(args).exitCode, 0);
    return path;
}

int shownNumber(const MediaPicture& picture) {
    const auto lumaAt = [&](int x) {
        const std::size_t at = (static_cast<std::size_t>(picture.height / 2) * picture.width + x) * 4;
        return picture.pixels[at + 1] * 219.0 / 255.0;
    };
    return static_cast<int>(std::lround(lumaAt(picture.width * 3 / 4) / 16.0)) * 25 +
           static_cast<int>(std::lround(lumaAt(picture.width / 4) / 8.0));
}

class MediaDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempFolder();
        sixty = timedClip(*folder, "sixty.mkv", 60);
        ten = timedClip(*folder, "ten.mkv", 10);
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static inline TempFolder* folder = nullptr;
    static inline std::string sixty;
    static inline std::string ten;
};

TEST_F(MediaDecode, PictureAtTimes) {
    struct Case {
        const std::string* clip;
        double at;
        double shows;
    };
    const Case cases[] = {
        {&sixty, 0.0, 0.0},
        {&sixty, 12.0, 12.0},
        {&sixty, -1.0, 3.0},   // 10 % of 60 s, at most 3 s
        {&ten, -5.0, 1.0},     // 10 % of 10 s
        {&ten, 1e9, 9.9},      // past the end: just before it
        {&sixty, 59.95, 59.9}, // within the last 0.1 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", *c.clip, c.at));
        std::string error;
        const auto picture = decodePictureAt(*c.clip, c.at, 0, &error);
        ASSERT_TRUE(picture) << error;
        EXPECT_EQ(picture->width, 160);
        EXPECT_EQ(picture->height, 90);
        EXPECT_NEAR(shownTime(*picture), c.shows, 0.45);
        EXPECT_NEAR(picture->duration, c.clip == &sixty ? 60.0 : 10.0, 0.2);
        EXPECT_FALSE(picture->hasTransparency);
    }
}

// The picture a time asks for, also in a clip's last pictures, which a
// threaded decoder still holds when the file has been read to its end, and
// in a long-GOP program stream, whose time search lands after the key
// picture before the time.
TEST_F(MediaDecode, PictureAtTimesOfLongGroupClips) {
    const std::string h264 =
        numberedClip(*folder, "gop250.mp4", 10, {"-c:v", "libx264", "-qp", "4", "-pix_fmt", "yuv420p"});
    const std::string program = numberedClip(*folder, "gop50.mpg", 10,
                                             {"-c:v", "mpeg2video", "-q:v", "1", "-g", "50", "-bf", "2", "-f", "vob"});
    struct Case {
        const std::string* clip;
        double at;
        int shows; // picture number, 25 a second
    };
    const Case cases[] = {
        {&h264, 1e9, 248}, // the end: just before it, 9.9 s
        {&h264, 9.5, 238},
        {&h264, 9.8, 245},
        {&program, 0.5, 13},
        {&program, 2.04, 51},
        {&program, 5.0, 125},
        {&program, 9.5, 238},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", *c.clip, c.at));
        std::string error;
        const auto picture = decodePictureAt(*c.clip, c.at, 0, &error);
        ASSERT_TRUE(picture) << error;
        EXPECT_EQ(shownNumber(*picture), c.shows);
    }
}

TEST_F(MediaDecode, PictureFilesScaledToAWidth) {
    const std::string png = (folder->path() / "big.png").string();
    ASSERT_EQ(runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "color=c=0x3366CC@0.5:s=1920x1080,format=rgba", "-frames:v", "1", png})
                  .exitCode,
              0);
    std::string error;
    const auto small = decodePictureAt(png, 0, 480, &error);
    ASSERT_TRUE(small) << error;
    EXPECT_EQ(small->width, 480);
    EXPECT_EQ(small->height, 270);
    EXPECT_EQ(small->sourceWidth, 1920);
    EXPECT_EQ(small->sourceHeight, 1080);
    EXPECT_EQ(small->pixels.size(), 480u * 270 * 4);
    EXPECT_TRUE(small->hasTransparency);
    // Straight BGRA: the colour stays, alpha about half.
    EXPECT_NEAR(small->pixels[0], 0xCC, 2);
    EXPECT_NEAR(small->pixels[1], 0x66, 2);
    EXPECT_NEAR(small->pixels[2], 0x33, 2);
    EXPECT_NEAR(small->pixels[3], 128, 2);
    // Never enlarged.
    const auto own = decodePictureAt(png, 0, 3840, &error);
    ASSERT_TRUE(own) << error;
    EXPECT_EQ(own->width, 1920);
}

TEST_F(MediaDecode, ErrorsNameTheCause) {
    std::string error;
    EXPECT_FALSE(decodePictureAt((folder->path() / "missing.mp4").string(), 0, 0, &error));
    EXPECT_EQ(error, "cannot open the file: No such file or directory");
    const std::string text = (folder->path() / "notes.txt").string();
    std::FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("plain words, no pictures here\n", f);
    std::fclose(f);
    EXPECT_FALSE(decodePictureAt(text, 0, 0, &error));
    EXPECT_FALSE(error.empty());
    const std::string sound = (folder->path() / "tone.wav").string();
    ASSERT_EQ(runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "sine=d=1", sound})
                  .exitCode,
              0);
    EXPECT_FALSE(decodePictureAt(sound, 0, 0, &error));
    EXPECT_EQ(error, "the file has no picture");
    EXPECT_FALSE(decodePictures(sound, [](const MediaPicture&) { return true; }, nullptr, &error));
    EXPECT_EQ(error, "the file has no picture");
}

TEST_F(MediaDecode, EveryPictureInOrderUntilTold) {
    double fps = -1;
    int count = 0;
    double lastTime = -1;
    std::string error;
    ASSERT_TRUE(decodePictures(
        ten,
        [&](const MediaPicture& p) {
            EXPECT_EQ(p.width, 160);
            EXPECT_GE(shownTime(p), lastTime - 0.3);
            lastTime = shownTime(p);
            ++count;
            return true;
        },
        &fps, &error))
        << error;
    EXPECT_EQ(count, 100);
    EXPECT_DOUBLE_EQ(fps, 10.0);
    count = 0;
    EXPECT_TRUE(decodePictures(ten, [&](const MediaPicture&) { return ++count < 5; }, nullptr, &error));
    EXPECT_EQ(count, 5);
}

} // namespace
} // namespace qn::scanout
