// The layout routes' still pictures, asked with curl from clips made by the ffmpeg CLI.

#include <gtest/gtest.h>

#include <qn/scanout/MediaDecode.h>

#include "LayoutTestSupport.h"

namespace {

using namespace qn::channel;
using namespace layouttest;
using qn::web::test::runProgram;

// Grey whose luma tells the time: Y = 16 + 3.5 x seconds.
double shownTime(const qn::scanout::MediaPicture& picture) {
    const std::size_t centre = (static_cast<std::size_t>(picture.height / 2) * picture.width + picture.width / 2) * 4;
    return picture.pixels[centre + 1] * 219.0 / 255.0 / 3.5;
}

class PictureRoute : public ::testing::Test {
protected:
    PictureRoute() : registry(temp.path() / "default") {
        folder = temp.path() / "layouts";
        fs::create_directories(folder / "sub");
        const auto made = runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=black:s=160x90:r=10:d=10", "-vf",
                                      "format=yuv420p,geq=lum='16+3.5*T':cb=128:cr=128", "-c:v", "mpeg2video", "-g",
                                      "1", "-q:v", "1", (folder / "sub" / "clip.mkv").string()},
                                     60000);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        registry.add(channelConfig("main", "lumora", folder));
    }

    struct Answer {
        std::string status; // code and content type
        std::string headers;
        fs::path body;
    };

    Answer get(RouteServer& server, const std::string& query) {
        Answer a;
        a.body = temp.path() / ("body" + std::to_string(++count));
        const fs::path headers = temp.path() / ("head" + std::to_string(count));
        a.status = runProgram({"curl", "-s", "--noproxy", "*", "-o", a.body.string(), "-D", headers.string(), "-w",
                               "%{http_code} %{content_type}",
                               server.url() + "/api/channels/main/lumora/picture?" + query})
                       .output;
        a.headers = readFile(headers);
        return a;
    }

    TempFolder temp;
    Registry registry;
    fs::path folder;
    int count = 0;
};

TEST_F(PictureRoute, StillsAtTimesAndWidths) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    struct Case {
        const char* query;
        int width, height;
        double shows;
    };
    const Case cases[] = {
        {"file=sub/clip.mkv&at=4", 160, 90, 4.0},
        {"file=sub/./clip.mkv&at=end", 160, 90, 9.9},   // just before the end
        {"file=sub/clip.mkv&at=-3", 160, 90, 0.0},      // a negative time is 0, not the decoder's 10 %
        {"file=sub/clip.mkv&at=2.5s&width=80", 80, 45, 2.5},
        {"file=sub/clip.mkv&width=9999", 160, 90, 0.0}, // clamped, never enlarged
        {"file=sub/clip.mkv&width=-1", 160, 90, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = get(server, c.query);
        EXPECT_EQ(a.status, "200 image/png");
        EXPECT_NE(a.headers.find("Cache-Control: no-cache"), std::string::npos) << a.headers;
        std::string error;
        const auto png = qn::scanout::decodePictureAt(a.body.string(), 0, 0, &error);
        ASSERT_TRUE(png) << error;
        EXPECT_EQ(png->width, c.width);
        EXPECT_EQ(png->height, c.height);
        EXPECT_NEAR(shownTime(*png), c.shows, 0.45);
    }
}

TEST_F(PictureRoute, MissingFilesAndPathsOutsideTheFolder) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    Answer a = get(server, "file=sub/none.mp4");
    EXPECT_EQ(a.status.substr(0, 3), "404");
    EXPECT_NE(readFile(a.body).find("cannot open the file: No such file or directory"), std::string::npos)
        << readFile(a.body);
    a = get(server, "file=../clip.mkv");
    EXPECT_EQ(a.status.substr(0, 3), "400");
    EXPECT_NE(readFile(a.body).find("file must be a file inside the layout folder"), std::string::npos);
}

} // namespace
