/*
 * Tests how a channel configuration is read from JSON over a base, and how it is written back.
 * parseOk and parseError wrap the parser for the two outcomes, and richConfig supplies a base far
 * from the defaults, so that a lost or reset member shows up in a comparison. Many tests run a
 * table of bodies and print the body on failure. They go from refused and accepted values through
 * the merging of outputs and ids to the written form, and end with video modes and small name
 * functions. Each test builds its own configurations, so their order does not matter.
 */
#include <qn/channel/ChannelConfig.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qn::channel {
namespace {

using web::Json;

// Unreadable text marks the test as failed but still yields a value, so the test runs on instead
// of reading an empty optional.
Json json(const std::string& text) {
    std::string error;
    auto value = Json::parse(text, &error);
    EXPECT_TRUE(value) << text << ": " << error;
    return value.value_or(Json());
}

// A refused body fails the test with the parser's reason and yields the defaults, so follow-up
// failures in the caller may only be a result of that.
ChannelConfig parseOk(const std::string& body, const ChannelConfig& base = ChannelConfig{}) {
    std::string error;
    auto parsed = parseChannelConfig(json(body), base, error);
    EXPECT_TRUE(parsed) << body << ": " << error;
    return parsed.value_or(ChannelConfig{});
}

// Returns the parser's text for the caller to compare. The copy taken beforehand shows whether a
// refused body left traces in the base.
std::string parseError(const std::string& body, const ChannelConfig& base = ChannelConfig{}) {
    std::string error;
    const ChannelConfig before = base;
    auto parsed = parseChannelConfig(json(body), base, error);
    EXPECT_FALSE(parsed) << body;
    EXPECT_EQ(base, before);
    return error;
}

// Everything but id and type stays at its default. InterlacedFormatFoldsIntoOutputs relies on
// that, as it expects a flicker filter of 0.125 on outputs the parser does not touch.
OutputConfig output(const char* id, const char* type) {
    OutputConfig out;
    out.id = id;
    out.type = type;
    return out;
}

// A configuration with every member away from its default.
ChannelConfig richConfig() {
    // The new installation already has the output o1, so the finished list is o1, o2, o7, rec, o3:
    // with a gap, out of number order and with one id that has no number.
    ChannelConfig c = newChannelConfig();
    c.url = "https://example.test/page?a=1";
    c.window = {"Title", "app.exe", false, StretchMode::Stretch, AlphaMode::Opaque, 0};
    c.display = {"HDMI-1", StretchMode::None, false, 0};
    c.ndiInput.source = "HOST (Cam)";
    c.ndiInput.lowBandwidth = true;
    c.ndiInput.extraIps = "10.0.0.1,10.0.0.2";
    c.sdiInput.device = 2;
    // Larger than 32 bits can hold, so a narrowing while reading or writing would change it.
    c.sdiInput.persistentId = 1234567890123;
    c.sdiInput.format = "1080p25";
    c.webcam = {"/dev/video0", "Cam", 1280, 720, 29.97, "mic"};
    c.stream.url = "rtsp://user:pw@cam/stream";
    c.stream.transport = "udp";
    c.stream.hardwareDecode = false;
    c.inputFit = StretchMode::None;
    c.transparent = false;
    c.autoStart = false;
    c.externalBeginFrame = false;
    c.audio = false;
    c.css = "body { background: red; }";
    auto& l = c.lumora;
    // The blanks belong to the value: the parser keeps them, and the round trips below compare
    // them.
    l.bindAddress = " 127.0.0.1 ";
    l.port = 7000;
    l.folder = "/srv/layouts";
    l.autoReload = false;
    l.preview = false;
    l.snapshotWidth = 640;
    l.startLayouts = {"a.html", "b.xaml"};
    l.backgroundLayouts = {"bg.html"};
    l.foregroundLayouts = {"fg.html"};
    l.transitionMode = "multiple";
    l.transition = {"arrow", 1.5, 64, {1.5, 2, 300, 200}, true};
    l.logPackets = true;
    l.maskMemoryMB = 100;
    l.maskClipMB = 10;
    l.preload = false;
    l.frameAlarm = 0;
    c.outputs.push_back(output("o2", "decklink"));
    c.outputs.back().interlaced = true;
    c.outputs.push_back(output("o7", "window"));
    c.outputs.push_back(output("rec", "record"));
    c.outputs.push_back(output("o3", "audio"));
    return c;
}

// Several bodies contain two faults, and the expected text names the one that is checked first. A
// port of 0 beside the format "nope" must report the port, for example. Moving a check in the
// parser can therefore break rows whose own rule has not changed.
TEST(ChannelConfig, ParseErrorsInCheckOrder) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The custom sizes each break one rule: 1922 is not divisible by 4, while 12 and 8196 are but
    // lie outside 16 to 8192. 4294969216 is 2^32 + 1920 and would pass as 1920 if cut to 32 bits.
    // The rate -25/-1 is refused although its quotient is 25, and 999/1000 falls just short of one
    // frame per second.
    const Case cases[] = {
        {R"([1])", "channel must be an object"},
        {R"({"source": "Lumora"})",
         "source must be 'web', 'lumora', 'graphics', 'window', 'display', 'ndi', 'sdi', 'webcam' or 'stream'"},
        {R"({"source": "ndi", "sdiInput": {"format": "1080P50"}})", "unknown SDI input format '1080P50'"},
        {R"({"sdiInput": {"format": "custom"}, "stream": {"transport": "http"}})", "unknown SDI input format 'custom'"},
        {R"({"stream": {"transport": "TCP"}, "source": "ndi"})", "stream transport must be 'tcp', 'udp' or 'auto'"},
        {R"({"source": "ndi", "format": "nope"})", "choose the NDI source to receive"},
        {R"({"source": "webcam"})", "choose the camera"},
        {R"({"source": "stream"})", "enter the stream URL, e.g. rtsp://camera/stream"},
        {R"({"source": "stream", "stream": {"url": "rtsp:/cam"}})", "enter the stream URL, e.g. rtsp://camera/stream"},
        {R"({"lumora": {"port": 0}, "format": "nope"})", "Lumora port must be 1..65535"},
        {R"({"lumora": {"port": 65536}})", "Lumora port must be 1..65535"},
        {R"({"lumora": {"port": -1}})", "Lumora port must be 1..65535"},
        {R"({"lumora": {"transitionMode": "Single"}})",
         "Lumora transition mode must be 'client', 'single' or 'multiple'"},
        {R"({"lumora": {"transition": {"type": "wipe"}}, "format": "nope"})", "unknown Lumora transition 'wipe'"},
        {R"({"format": "1080P50", "outputs": 5})", "unknown format '1080P50'"},
        {R"({"format": "custom", "width": 1922})", "custom size must be 16..8192 with a width divisible by 4"},
        {R"({"format": "custom", "width": 8196})", "custom size must be 16..8192 with a width divisible by 4"},
        {R"({"format": "custom", "width": 12})", "custom size must be 16..8192 with a width divisible by 4"},
        {R"({"format": "custom", "height": 15})", "custom size must be 16..8192 with a width divisible by 4"},
        {R"({"format": "custom", "height": 8193})", "custom size must be 16..8192 with a width divisible by 4"},
        {R"({"format": "custom", "width": 4294969216})", "custom size must be 16..8192 with a width divisible by 4"},
        {R"({"format": "custom", "rateNum": 241, "rateDen": 1})", "invalid custom frame rate"},
        {R"({"format": "custom", "rateNum": 0, "rateDen": 1})", "invalid custom frame rate"},
        {R"({"format": "custom", "rateNum": 25, "rateDen": 0})", "invalid custom frame rate"},
        {R"({"format": "custom", "rateNum": -25, "rateDen": -1})", "invalid custom frame rate"},
        {R"({"format": "custom", "rateNum": 1, "rateDen": 100})", "custom frame rate must be at least 1 frame per second"},
        {R"({"format": "custom", "rateNum": 999, "rateDen": 1000})", "custom frame rate must be at least 1 frame per second"},
        {R"({"outputs": {}})", "outputs must be an array"},
        {R"({"outputs": [{"type": "ndi"}, 3]})", "output must be an object"},
        {R"({"outputs": [{"type": "tape"}]})", "unknown output type 'tape' (expected ndi, decklink, audio, window or record)"},
        {R"({"name": "", "outputs": [{"type": "ndi"}]})", "NDI source name must not be empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.body), c.error) << c.body;
    // A failing parse leaves a full base as it was (checked inside parseError).
    const ChannelConfig base = richConfig();
    // The name is valid and stands beside a broken output, so this shows that a body is taken as a
    // whole or not at all.
    EXPECT_EQ(parseError(R"({"name": "x", "outputs": [{"id": "o2", "picture": "clean"}]})", base),
              "output picture must be 'program' or 'preview'");
    // The base has a usable stream URL, yet the body's "cam" takes its place before the check and
    // is refused.
    EXPECT_EQ(parseError(R"({"source": "stream", "stream": {"url": "cam"}})", base),
              "enter the stream URL, e.g. rtsp://camera/stream");
}

// Collects input that is not refused but taken as it is, limited to a range, or ignored in favour
// of a default. A value that moves from here to an error would make configurations unreadable that
// are accepted now.
TEST(ChannelConfig, AcceptedEdges) {
    struct Case {
        const char* body;
        // Each row brings its own expectations, as the rows look at different members.
        std::function<void(const ChannelConfig&)> check;
    };
    // A name that is a number is ignored, and the default "Channel" stays. Numbers written as text
    // are read, as with the port "6611". For a stream URL the presence of "://" is enough.
    const Case cases[] = {
        {R"({"name": 5})", [](const ChannelConfig& c) { EXPECT_EQ(c.name, "Channel"); }},
        {R"({"source": "stream", "stream": {"url": "://"}})", [](const ChannelConfig& c) { EXPECT_EQ(c.stream.url, "://"); }},
        {R"({"source": "webcam", "webcam": {"name": "Cam", "width": -3, "height": 0, "fps": -1}})",
         [](const ChannelConfig& c) {
             // Negative camera values are raised to 0 instead of being reported.
             EXPECT_EQ(c.webcam.width, 0);
             EXPECT_EQ(c.webcam.height, 0);
             EXPECT_EQ(c.webcam.fps, 0.0);
         }},
        {R"({"format": "custom", "width": 1920, "height": 1080, "rateNum": 50, "rateDen": 1})",
         [](const ChannelConfig& c) { EXPECT_EQ(c.videoMode().label, "1920x1080 @ 50"); }},
        {R"({"format": "custom", "rateNum": 240, "rateDen": 1})", [](const ChannelConfig& c) { EXPECT_EQ(c.rate.num, 240); }},
        {R"({"format": "custom", "rateNum": 1, "rateDen": 1, "width": 16, "height": 16})",
         [](const ChannelConfig& c) { EXPECT_EQ(c.rate, (scanout::FrameRate{1, 1})); }},
        {R"({"format": "custom", "rateNum": "30000", "rateDen": "1001"})",
         [](const ChannelConfig& c) { EXPECT_EQ(c.rate, (scanout::FrameRate{30000, 1001})); }},
        {R"({"lumora": {"port": 65535}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.port, 65535); }},
        {R"({"lumora": {"port": "6611"}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.port, 6611); }},
        {R"({"lumora": {"bindAddress": "*"}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.bindAddress, "0.0.0.0"); }},
        {R"({"lumora": {"bindAddress": ""}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.bindAddress, "0.0.0.0"); }},
        {R"({"lumora": {"bindAddress": " 10.0.0.1 "}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.bindAddress, " 10.0.0.1 "); }},
        {R"({"lumora": {"folder": "  '/srv/my layouts'  "}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.folder, "/srv/my layouts"); }},
        {R"({"lumora": {"snapshotWidth": 100, "maskMemoryMB": -5, "maskClipMB": 5000000, "frameAlarm": 200000}})",
         [](const ChannelConfig& c) {
             // Each value moves to the nearer end of its range: 100 up to 160, -5 up to 0, 5000000
             // down to 1048576 and 200000 down to 100000.
             EXPECT_EQ(c.lumora.snapshotWidth, 160);
             EXPECT_EQ(c.lumora.maskMemoryMB, 0);
             EXPECT_EQ(c.lumora.maskClipMB, 1048576);
             EXPECT_EQ(c.lumora.frameAlarm, 100000);
         }},
        {R"({"lumora": {"snapshotWidth": 5000}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.snapshotWidth, 3840); }},
        {R"({"lumora": {"startLayouts": ["  intro.html ", "", 7, "'outro.html'"]}})",
         [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.startLayouts, (std::vector<std::string>{"intro.html", "outro.html"})); }},
        {R"({"lumora": {"transition": {"type": "fadeInOutGrow", "duration": 12, "distance": -3, "area": {"x": -5, "width": -1, "height": 50}}}})",
         [](const ChannelConfig& c) {
             const auto& t = c.lumora.transition;
             EXPECT_EQ(t.type, "fadeInOutGrow");
             // The duration is cut from 12 to 10 and the distance raised from -3 to 0. In the area
             // only the size is limited: x stays at -5, while the width of -1 becomes 0.
             EXPECT_EQ(t.duration, 10.0);
             EXPECT_EQ(t.distance, 0);
             EXPECT_EQ(t.area.x, -5.0);
             EXPECT_EQ(t.area.width, 0.0);
             EXPECT_EQ(t.area.height, 50.0);
         }},
        {R"({"lumora": {"transition": {"distance": 9000}}})", [](const ChannelConfig& c) { EXPECT_EQ(c.lumora.transition.distance, 8192); }},
        {R"({"display": {"monitor": ""}})", [](const ChannelConfig& c) { EXPECT_EQ(c.display.monitor, "primary"); }},
        {R"({"window": {"fit": "STRETCH", "alpha": "keep"}, "display": {"fit": "none"}})",
         [](const ChannelConfig& c) {
             // Names are compared with their case, so "STRETCH" is unknown and gives Fit, while
             // "none" below is recognised.
             EXPECT_EQ(c.window.fit, StretchMode::Fit);
             EXPECT_EQ(c.window.alpha, AlphaMode::Keep);
             EXPECT_EQ(c.display.fit, StretchMode::None);
         }},
        {R"({"ndiInput": {"extraIps": " 10.0.0.1;10.0.0.2 ,10.0.0.3\r\n", "fit": "stretch"}})",
         [](const ChannelConfig& c) {
             EXPECT_EQ(c.ndiInput.extraIps, "10.0.0.1,10.0.0.2,10.0.0.3");
             EXPECT_EQ(c.inputFit, StretchMode::Fit); // fit only of the active source
         }},
        {R"({"source": "sdi", "sdiInput": {"format": "auto", "fit": "none"}, "ndiInput": {"fit": "stretch"}})",
         [](const ChannelConfig& c) { EXPECT_EQ(c.inputFit, StretchMode::None); }},
        {R"({"source": "stream", "stream": {"url": "srt://h:1", "fit": "stretch", "transport": "auto"}})",
         [](const ChannelConfig& c) { EXPECT_EQ(c.inputFit, StretchMode::Stretch); }},
    };
    for (const auto& c : cases) {
        // The expectations sit in lambdas, so without this trace a failure would not tell which
        // body it belongs to.
        SCOPED_TRACE(c.body);
        c.check(parseOk(c.body));
    }
}

// Merging works member by member, also inside nested objects: the body names one member of lumora,
// and the others keep the base's values. The unknown member lumora2 is ignored without an error.
TEST(ChannelConfig, BaseMembersOutsideTheBodyStay) {
    ChannelConfig base = richConfig();
    base.lumora.maskClipMB = 77;
    base.sdiInput.fallbackFormat = "1080p25";
    base.stream.maxWidth = 1280;
    const auto c = parseOk(R"({"lumora": {"maskMemoryMB": 512}, "lumora2": 1})", base);
    EXPECT_EQ(c.lumora.maskMemoryMB, 512);
    // The expected value is the base with one member changed, so the comparison notices a change
    // to any other member it covers.
    ChannelConfig expected = base;
    expected.lumora.maskMemoryMB = 512;
    EXPECT_EQ(c, expected);
    // A single text instead of a list keeps the list.
    EXPECT_EQ(parseOk(R"({"lumora": {"startLayouts": "x.html"}})", base).lumora.startLayouts, base.lumora.startLayouts);
}

// The older "enabled" member decides the source only when the body has no "source": true selects
// lumora and false selects web. If "source" is given it wins, even against the opposite switch.
// Without either, the base's source stays.
TEST(ChannelConfig, LegacyLumoraSwitch) {
    ChannelConfig web;
    ChannelConfig lumora;
    lumora.source = "lumora";
    EXPECT_EQ(parseOk(R"({"lumora": {"enabled": true}})", web).source, "lumora");
    EXPECT_EQ(parseOk(R"({"lumora": {"enabled": true}})", lumora).source, "lumora");
    EXPECT_EQ(parseOk(R"({"lumora": {"enabled": false}})", lumora).source, "web");
    EXPECT_EQ(parseOk(R"({"source": "lumora", "lumora": {"enabled": false}})", lumora).source, "lumora");
    // A text is not read as true here, so "yes" acts like false and switches to web.
    EXPECT_EQ(parseOk(R"({"lumora": {"enabled": "yes"}})", lumora).source, "web");
    EXPECT_EQ(parseOk(R"({"source": "graphics", "lumora": {"enabled": true}})", web).source, "graphics");
    EXPECT_EQ(parseOk(R"({"lumora": {"port": 7000}})", lumora).source, "lumora");
}

// An interlaced format is not stored as such. 1080i50 becomes 1080p50, and the outputs that can
// send interlaced, decklink and ndi, get the flag and the flicker filter. The filter is kept
// between 0 and 0.33, so 0.5 becomes 0.33 and -1 becomes 0; without a value it is 0.125.
TEST(ChannelConfig, InterlacedFormatFoldsIntoOutputs) {
    ChannelConfig base;
    // One output of each type, so the loop below meets capable and incapable ones in every case.
    base.outputs = {output("o1", "decklink"), output("o2", "ndi"), output("o3", "window"), output("o4", "audio"),
                    output("o5", "record")};
    struct Case {
        const char* body;
        const char* format;
        float flicker;
    };
    const Case cases[] = {
        {R"({"format": "1080i50"})", "1080p50", 0.125f},
        {R"({"format": "1080i5994", "flickerFilter": 0.5})", "1080p5994", 0.33f},
        {R"({"format": "1080i60", "flickerFilter": -1})", "1080p60", 0.0f},
        {R"({"format": "1080i50", "flickerFilter": 0.2})", "1080p50", 0.2f},
    };
    for (const auto& c : cases) {
        const auto parsed = parseOk(c.body, base);
        EXPECT_EQ(parsed.format, c.format) << c.body;
        for (const auto& out : parsed.outputs) {
            const bool capable = out.type == "decklink" || out.type == "ndi";
            EXPECT_EQ(out.interlaced, capable) << c.body << " " << out.type;
            // Outputs that cannot send interlaced keep their own 0.125, even when the body names
            // another filter value.
            EXPECT_EQ(out.flickerFilter, capable ? c.flicker : 0.125f) << c.body << " " << out.type;
        }
        // An assertion that ends the test, because the next line reads through the result.
        ASSERT_TRUE(parsed.interlacedOutputMode());
        // Index 4 is the letter after 1080, so 1080p5994 turns into the expected 1080i5994.
        EXPECT_EQ(parsed.interlacedOutputMode()->name, std::string(c.format).replace(4, 1, "i"));
    }
    // A progressive format leaves the outputs alone.
    const auto progressive = parseOk(R"({"format": "1080p50", "flickerFilter": 0.3})", base);
    EXPECT_FALSE(progressive.outputs[0].interlaced);
}

// An outputs list in the body replaces the base's list; the base only lends its settings to
// elements with the same id. Every step parses over the same unchanged base, so no step depends on
// the one before.
TEST(ChannelConfig, OutputListMerge) {
    ChannelConfig base;
    base.name = "Studio";
    base.outputs = {output("o1", "decklink"), output("o2", "ndi")};
    base.outputs[0].decklink.device = 3;
    base.outputs[0].decklink.keying = KeyingMode::External;
    base.outputs[1].ndi.name = "Old";

    // Kept by id, with all its settings; the unnamed one is dropped.
    auto c = parseOk(R"({"outputs": [{"id": "o1", "enabled": false}]})", base);
    // Ends the test when the size is wrong, since the element is read by index afterwards.
    ASSERT_EQ(c.outputs.size(), 1u);
    OutputConfig expected = base.outputs[0];
    expected.enabled = false;
    EXPECT_EQ(c.outputs[0], expected);

    // New outputs replace the old ones and take the freed ids; new NDI names come from the channel.
    c = parseOk(R"({"name": "Renamed", "outputs": [{"type": "ndi"}, {"type": "record"}]})", base);
    ASSERT_EQ(c.outputs.size(), 2u);
    EXPECT_EQ(c.outputs[0].id, "o1");
    EXPECT_EQ(c.outputs[0].ndi.name, "Renamed");
    EXPECT_EQ(c.outputs[1].id, "o2");
    EXPECT_EQ(c.outputs[1].type, "record");
    // The channel's name is filled in for a new output whatever its type, here for a recording.
    EXPECT_EQ(c.outputs[1].ndi.name, "Renamed");

    // A new output beside a kept o1 gets o2; an unknown id is kept as given.
    c = parseOk(R"({"outputs": [{"type": "window"}, {"id": "o1"}, {"id": "x9", "type": "audio"}]})", base);
    ASSERT_EQ(c.outputs.size(), 3u);
    // The window stands before o1 in the list and still gets o2: ids given in the body are set
    // aside before new ones are handed out.
    EXPECT_EQ(c.outputs[0].id, "o2");
    EXPECT_EQ(c.outputs[0].type, "window");
    EXPECT_EQ(c.outputs[1].decklink.device, 3);
    EXPECT_EQ(c.outputs[2].id, "x9");
    EXPECT_EQ(c.outputs[2].type, "audio");
    EXPECT_EQ(c.outputs[2].ndi.name, "Studio");

    // The type of a kept output comes from the base unless the element changes it.
    c = parseOk(R"({"outputs": [{"id": "o2"}, {"id": "o1", "type": "ndi"}]})", base);
    EXPECT_EQ(c.outputs[0].ndi.name, "Old");
    EXPECT_EQ(c.outputs[1].type, "ndi");
    EXPECT_EQ(c.outputs[1].ndi.name, "Stagewell"); // the kept record's NDI settings
    EXPECT_EQ(c.outputs[1].decklink.device, 3);

    // Several base outputs with the id: the last one wins.
    ChannelConfig twice = base;
    twice.outputs[1].id = "o1";
    c = parseOk(R"({"outputs": [{"id": "o1"}]})", twice);
    EXPECT_EQ(c.outputs[0].type, "ndi");

    // An empty list removes all outputs, while a body without the member, as in the next line,
    // keeps them.
    EXPECT_TRUE(parseOk(R"({"outputs": []})", base).outputs.empty());
    EXPECT_EQ(parseOk(R"({})", base).outputs, base.outputs);
}

// The elements without an id take the lowest free numbers from front to back. o1 and o3 are
// claimed by the second and fourth element, so the first gets o2, the third o4 and the fifth o5.
TEST(ChannelConfig, IdsFillGapsInListOrder) {
    ChannelConfig base;
    auto c = parseOk(R"({"outputs": [{}, {"id": "o1"}, {}, {"id": "o3"}, {}]})", base);
    std::vector<std::string> ids;
    for (const auto& o : c.outputs) ids.push_back(o.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"o2", "o1", "o4", "o3", "o5"}));

    ChannelConfig unnamed;
    // Outputs that come from the base without an id of their own are numbered too, although the
    // body does not mention outputs.
    unnamed.outputs = {OutputConfig{}, OutputConfig{}};
    c = parseOk("{}", unnamed);
    EXPECT_EQ(c.outputs[0].id, "o1");
    EXPECT_EQ(c.outputs[1].id, "o2");
}

TEST(ChannelConfig, EmptyBodyGivesTheBaseBack) {
    EXPECT_EQ(parseOk("{}", ChannelConfig{}), ChannelConfig{});
    const ChannelConfig rich = richConfig();
    const ChannelConfig once = parseOk("{}", rich);
    // Parsing over the parser's own result must change nothing more.
    EXPECT_EQ(parseOk("{}", once), once);
    // Holds because every output of the rich configuration already has an id and no value lies
    // outside its range.
    EXPECT_EQ(once, rich);
}

// Reading a written configuration over itself must give the same configuration, and writing that
// again the same text. The first comparison covers the members, the second also their order and
// number format.
TEST(ChannelConfig, WriteParseWriteIsIdentity) {
    std::vector<ChannelConfig> configs{ChannelConfig{}, newChannelConfig(), richConfig()};
    ChannelConfig custom = richConfig();
    custom.format = "custom";
    custom.width = 1280;
    custom.height = 720;
    // A rate without a finite decimal form, which only survives when numerator and denominator are
    // stored separately.
    custom.rate = {30000, 1001};
    // Makes the stream the active input, so its fit is read back; the rich base already has a URL
    // that passes the check for this source.
    custom.source = "stream";
    configs.push_back(custom);
    for (const auto& config : configs) {
        const Json written = channelConfigToJson(config);
        const std::string text = written.dump();
        const auto over = parseOk(text, config);
        EXPECT_EQ(over, config) << text;
        EXPECT_EQ(channelConfigToJson(over).dump(), text);
        // Over defaults too, where the shared input fit is read from the active input only.
        if (config.source == "stream" || config.inputFit == StretchMode::Fit) {
            // Here nothing can be borrowed from the original. The condition admits the stream
            // case, whose fit is read, and configurations whose fit is the default anyway.
            EXPECT_EQ(channelConfigToJson(parseOk(text)).dump(), text);
        }
    }
    // With a capture source the shared input fit is not read back.
    const ChannelConfig rich = richConfig();
    // The rich configuration has None, but its source is lumora, so the fit written with the
    // inputs is not read and the default Fit remains.
    EXPECT_EQ(parseOk(channelConfigToJson(rich).dump()).inputFit, StretchMode::Fit);
}

// Fixes the order of the members and the exact text of some of them, so adding, renaming or moving
// a member in the writer needs a change here.
TEST(ChannelConfig, WriterKeys) {
    const Json standard = channelConfigToJson(richConfig());
    std::vector<std::string> keys;
    for (const auto& m : standard.members()) keys.push_back(m.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "source", "url", "window", "display", "ndiInput",
                                              "sdiInput", "webcam", "stream", "format", "transparent", "autoStart",
                                              "externalBeginFrame", "audio", "css", "lumora", "outputs"}));
    EXPECT_EQ(standard.get("window").dump(),
              R"({"title":"Title","process":"app.exe","clientOnly":false,"fit":"stretch","alpha":"opaque"})");
    // The fit is the shared inputFit, which the writer puts into the input's own object.
    EXPECT_EQ(standard.get("sdiInput").dump(), R"({"device":2,"persistentId":1234567890123,"format":"1080p25","fit":"none"})");
    // 29.97 must stay a floating-point number and not be rounded to a whole one.
    EXPECT_EQ(standard.get("webcam").get("fps").kind(), Json::Kind::Double);
    // Whole values are written without a fraction, 2.0 as 2, while 1.5 keeps its own.
    EXPECT_EQ(standard.get("lumora").get("transition").dump(),
              R"({"type":"arrow","duration":1.5,"distance":64,"area":{"x":1.5,"y":2,"width":300,"height":200},"layoutAnimations":true})");
    // richConfig does not set these two, and the writer leaves them out instead of writing an
    // empty or zero value.
    EXPECT_FALSE(standard.get("ndiInput").has("receiverName"));
    EXPECT_FALSE(standard.get("stream").has("maxWidth"));
    // The stored form keeps the password; only log lines mask it.
    EXPECT_EQ(standard.get("stream").getString("url", ""), "rtsp://user:pw@cam/stream");

    ChannelConfig custom;
    custom.format = "custom";
    custom.rate = {24000, 1001};
    const Json written = channelConfigToJson(custom);
    const auto& members = written.members();
    // Needed before the index arithmetic: with fewer than five members size() - 5 would wrap
    // around to a huge number.
    ASSERT_GE(members.size(), 5u);
    // A custom format adds four members after outputs, starting with width, which puts outputs
    // fifth from the end.
    EXPECT_EQ(members[members.size() - 5].first, "outputs");
    EXPECT_EQ(members[members.size() - 4].first, "width");
    EXPECT_EQ(written.getInt("rateNum", 0), 24000);
    EXPECT_EQ(written.getInt("rateDen", 0), 1001);

    ChannelConfig alpha;
    // A number outside the enumeration must still give a name that can be read, and falls back to
    // "auto".
    alpha.window.alpha = static_cast<AlphaMode>(9);
    EXPECT_EQ(channelConfigToJson(alpha).get("window").getString("alpha", ""), "auto");
}

// A named format is looked up in the table of video modes, while "custom" is built from the
// configuration's own size and rate.
TEST(ChannelConfig, VideoModes) {
    EXPECT_EQ(ChannelConfig{}.videoMode(), *scanout::findVideoMode("1080p50"));
    ChannelConfig custom;
    custom.format = "custom";
    custom.width = 1280;
    custom.height = 720;
    custom.rate = {30000, 1001};
    EXPECT_EQ(custom.videoMode(), scanout::customVideoMode(1280, 720, {30000, 1001}));
    EXPECT_FALSE(custom.interlacedOutputMode());
}

// An interlaced mode needs an output that is enabled, flagged as interlaced and of type decklink
// or ndi, and a format with an interlaced counterpart. The table breaks these conditions in turn.
TEST(ChannelConfig, InterlacedOutputMode) {
    struct Case {
        const char* format;
        std::vector<OutputConfig> outputs;
        const char* mode; // nullptr: none
    };
    auto out = [](const char* type, bool enabled, bool interlaced) {
        OutputConfig o;
        o.type = type;
        o.enabled = enabled;
        o.interlaced = interlaced;
        return o;
    };
    // In the first row the disabled decklink output is passed over and the ndi output decides.
    // 720p50 and 1080p25 give none even with a suitable output, and window, record and audio do
    // not count despite their flag.
    const Case cases[] = {
        {"1080p5994", {out("decklink", false, true), out("ndi", true, true)}, "1080i5994"},
        {"720p50", {out("decklink", false, true), out("ndi", true, true)}, nullptr},
        {"1080p50", {out("ndi", true, false), out("decklink", true, true)}, "1080i50"},
        {"1080p50", {out("window", true, true), out("record", true, true), out("audio", true, true)}, nullptr},
        {"1080p50", {out("decklink", false, true), out("ndi", false, true)}, nullptr},
        {"1080p25", {out("ndi", true, true)}, nullptr},
        {"1080p50", {}, nullptr},
    };
    for (const auto& c : cases) {
        ChannelConfig config;
        config.format = c.format;
        config.outputs = c.outputs;
        const auto mode = config.interlacedOutputMode();
        if (c.mode) {
            // Ends the test when there is no mode, as the name is read through it next.
            ASSERT_TRUE(mode) << c.format;
            EXPECT_EQ(mode->name, c.mode);
        } else {
            EXPECT_FALSE(mode) << c.format;
        }
    }
}

// Fixes what a fresh installation starts with, which differs from a default ChannelConfig, for
// instance in name and source. richConfig builds on these values, so a change here also reaches
// the tests that use it.
TEST(ChannelConfig, NewInstallation) {
    const ChannelConfig c = newChannelConfig();
    EXPECT_EQ(c.id, "main");
    EXPECT_EQ(c.name, "Lumora");
    EXPECT_EQ(c.source, "lumora");
    EXPECT_EQ(c.format, "1080p50");
    ASSERT_EQ(c.outputs.size(), 1u);
    const auto& o = c.outputs[0];
    EXPECT_EQ(o.id, "o1");
    EXPECT_EQ(o.type, "ndi");
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.ndi.name, "Lumora Native");
    EXPECT_TRUE(o.ndi.alpha);
    EXPECT_EQ(o.picture, "program");
}

// Commas, semicolons, blanks, tabs and line ends all separate, and a run of them counts once.
// Separators at either end disappear: "  a\\r\\nb\\tc  " gives "a,b,c", and ", ;" gives an empty
// text. The parts are not checked to be addresses, so "host" passes unchanged.
TEST(ChannelConfig, NormalizeAddressList) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"10.0.0.1;10.0.0.2", "10.0.0.1,10.0.0.2"},
        {"10.0.0.1 ,10.0.0.2", "10.0.0.1,10.0.0.2"},
        {"  a\r\nb\tc  ", "a,b,c"},
        {" 10.0.0.1;10.0.0.2 ,10.0.0.3\r\n", "10.0.0.1,10.0.0.2,10.0.0.3"},
        {", ;", ""},
        {"", ""},
        {"host", "host"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeAddressList(c.in), c.out) << c.in;
}

TEST(ChannelConfig, StretchModeNames) {
    EXPECT_EQ(parseStretchMode("stretch", StretchMode::Fit), StretchMode::Stretch);
    // Case counts, so "Fit" is unknown and the fallback is returned. The fallback is None here
    // because Fit would not show the difference.
    EXPECT_EQ(parseStretchMode("Fit", StretchMode::None), StretchMode::None);
    // A value outside the enumeration is named "fit".
    EXPECT_EQ(stretchModeName(static_cast<StretchMode>(9)), "fit");
    EXPECT_EQ(stretchModeName(StretchMode::None), "none");
}

} // namespace
} // namespace qn::channel
