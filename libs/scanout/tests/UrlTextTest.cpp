#include <qn/scanout/UrlText.h>

#include <gtest/gtest.h>

namespace qn::scanout {
namespace {

TEST(UrlText, MasksOnlyThePassword) {
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"rtsp://admin:secret@camera/stream", "rtsp://admin:***@camera/stream"},
        {"rtsp://admin:secret@10.0.0.5:554/live?x=1", "rtsp://admin:***@10.0.0.5:554/live?x=1"},
        {"srt://u:p@ss@host:9000", "srt://u:***@host:9000"},
        {"rtmp://:secret@host/app", "rtmp://:***@host/app"},
        {"rtsp://admin:p?ss#1@camera/stream", "rtsp://admin:***@camera/stream"},
        {"rtsp://admin@camera/stream", "rtsp://admin@camera/stream"},
        {"rtsp://camera:554/stream", "rtsp://camera:554/stream"},
        {"rtsp://camera/user:x@path", "rtsp://camera/user:x@path"},
        {"http://host/?q=a:b@c", "http://host/?q=a:b@c"},
        {"not a url", "not a url"},
        {"://", "://"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskUrlPassword(c.url), c.logged) << c.url;
}

} // namespace
} // namespace qn::scanout
