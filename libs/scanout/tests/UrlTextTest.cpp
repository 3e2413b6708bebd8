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

TEST(UrlText, MasksStreamSecretsInFreeText) {
    struct Case {
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"srt://host:9000?mode=caller&passphrase=topsecret1&latency=200",
         "srt://host:9000?mode=caller&passphrase=***&latency=200"},
        {"rist://host:1968?PASSWORD=abc#frag", "rist://host:1968?PASSWORD=***#frag"},
        {"srt://host?passphrase=", "srt://host?passphrase=***"},
        {"srt://host?mypassphrase=keep", "srt://host?mypassphrase=keep"},
        {"[tcp @ 0x1] Connection to rtsp://admin:secret@cam:554/x failed: refused",
         "[tcp @ 0x1] Connection to rtsp://admin:***@cam:554/x failed: refused"},
        {"a rtsp://u:p@a/ and 'srt://v:q@b?passphrase=zz' end", "a rtsp://u:***@a/ and 'srt://v:***@b?passphrase=***' end"},
        {"plain text: no url", "plain text: no url"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskStreamSecrets(c.text), c.logged) << c.text;
}

} // namespace
} // namespace qn::scanout
