// Ready copies of used layouts on the real engine and the real runtime page,
// their layouts served by the layout routes, a client program on TCP: a copy
// taken shows the data of the moment it is taken, and a copy waiting is never
// heard on the channel's sound (page audio through a PulseAudio null sink).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/channel/DataSources.h>
#include <qn/web/Json.h>

#include "EngineTestSupport.h"
#include "LayoutTestSupport.h"
#include "LumoraTestSupport.h"

using namespace qn;
using namespace qn::channel;
using qn::test::runUiUntil;
using qn::web::Json;

namespace {

namespace fs = std::filesystem;

Json packet(const std::string& type, Json members) {
    Json p{{"$type", "Tessel.Packets." + type + ", Tessel.Packets"}};
    for (const auto& [key, value] : members.members()) p[key] = value;
    return p;
}

const char* scoredLayout = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="score" data-bind="Globals.Score">no score</div>
<div id="feed" data-bind="Sources.Feed.Value.v">no feed</div>
</body></html>)";

// 1 kHz at half of full scale from Web Audio as the layout loads, and a
// 1 kHz file from an autoplaying audio element.
const char* toneLayout = R"(<!doctype html><html><body>
<audio autoplay loop src="tone.wav"></audio>
<script>
const c = new AudioContext({ sampleRate: 48000 });
const o = c.createOscillator();
const g = c.createGain();
g.gain.value = 0.5;
o.frequency.value = 1000;
o.connect(g);
g.connect(c.destination);
o.start();
</script></body></html>)";

// A second of 1 kHz, 16-bit mono at 48 kHz, at a quarter of full scale.
std::string toneWav() {
    const std::uint32_t n = 48000;
    std::string b;
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF); };
    const auto u16 = [&](std::uint32_t v) { for (int i = 0; i < 2; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF); };
    b += "RIFF";
    u32(36 + n * 2);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    b += "data";
    u32(n * 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(8192 * std::sin(2 * M_PI * 1000.0 * i / 48000)));
        u16(static_cast<std::uint16_t>(v));
    }
    return b;
}

bool pulseAudioRunning() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return dir && fs::exists(fs::path(dir) / "pulse" / "native", ec);
}

class LumoraReadyCopy : public ::testing::Test {
protected:
    void SetUp() override {
        folder = test::engineTestFolder("qn-lumora-ready", QN_HELPER);
        ASSERT_FALSE(folder.empty());
        layouttest::writeFile(folder / "layouts" / "Scored.html", scoredLayout);
        layouttest::writeFile(folder / "layouts" / "Tone.html", toneLayout);
        layouttest::writeFile(folder / "layouts" / "tone.wav", toneWav());
        config.id = "ready";
        config.name = "Ready copies";
        config.source = "lumora";
        config.format = "custom";
        config.width = 320;
        config.height = 180;
        config.lumora.bindAddress = "127.0.0.1";
        config.lumora.port = test::freePort();
        config.lumora.preview = false;
        config.lumora.folder = (folder / "layouts").string();
    }
    void TearDown() override {
        client.reset();
        sources->stopAll();
        if (channel) channel->stop();
        EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
        routes.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    void startChannel() {
        LumoraHost host;
        host.channel = [this](const std::string& id) -> std::shared_ptr<LumoraChannel> {
            return id == config.id && channel ? lumoraChannelOf(channel) : nullptr;
        };
        host.layoutsFolder = [](const ChannelConfig& c) { return fs::path(c.lumora.folder); };
        routes = std::make_unique<layouttest::RouteServer>(host);
        ASSERT_TRUE(routes->listening());
        channel = std::make_shared<Channel>(config, capture::createGpuContext(), false, routes->port());
        channel->dataSources = sources;
        ASSERT_TRUE(channel->start());
        ASSERT_TRUE(runUiUntil([&] { return channel->pageReady(); }, 30000));
        client = std::make_unique<lumoratest::TcpClient>(config.lumora.port);
        ASSERT_TRUE(client->connected());
    }

    void send(const Json& p) { ASSERT_TRUE(client->send(p.dump() + "\r\n")); }

    // The state packets so far, as "name state previous".
    std::vector<std::string> states() {
        for (const auto& line : client->lines(1000, 20)) {
            auto p = Json::parse(line);
            if (!p || p->getString("$type", "").find("LayoutStateChangedPacket") == std::string::npos) continue;
            stateLines.push_back(p->getString("LayoutName", "") + " " + p->getString("State", "") + " " +
                                 p->getString("PreviousState", ""));
        }
        return stateLines;
    }
    bool stateCame(const std::string& line, int timeoutMs = 30000) {
        const std::size_t from = stateLines.size();
        return runUiUntil([&] {
            const auto all = states();
            return std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), line) != all.end();
        }, timeoutMs);
    }

    bool logged(const std::string& line) {
        for (const auto& e : channel->serverLog()->entries(5000, 0))
            if (e.message == line) return true;
        return false;
    }
    bool copyReady(const std::string& file) {
        const Json status = channel->status();
        for (const auto& f : status.get("lumora").get("masks").get("ready").items())
            if (f.asString("") == file) return true;
        return false;
    }
    std::size_t layoutCount() { return channel->status().get("lumora").get("layouts").items().size(); }
    // The loudest sample of the channel's sound in its last second of statistics, dB.
    double peakDb() { return channel->status().get("audio").get("peakDb").at(0).asDouble(-100.0); }

    // The page's answer to "inspect", asked off the UI thread that delivers it.
    Json inspect(const std::string& layout) {
        auto answer = std::async(std::launch::async, [&] { return channel->inspect(layout); });
        runUiUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
        const auto text = answer.get();
        const auto parsed = text ? Json::parse(*text) : std::nullopt;
        return parsed ? parsed->get("value") : Json();
    }
    // The texts of the named elements of a layout, by name.
    std::map<std::string, std::string> texts(const std::string& layout) {
        std::map<std::string, std::string> out;
        const Json value = inspect(layout);
        for (const auto& l : value.get("layouts").items())
            for (const auto& e : l.get("elements").items()) out[e.getString("name", "")] = e.getString("text", "");
        return out;
    }

    void writeFeed(const std::string& v) {
        const fs::path part = folder / "feed.json.part";
        std::ofstream(part) << Json{{"v", v}}.dump();
        fs::rename(part, folder / "feed.json");
    }

    fs::path folder;
    ChannelConfig config;
    std::shared_ptr<DataSources> sources = std::make_shared<DataSources>();
    std::unique_ptr<layouttest::RouteServer> routes;
    std::shared_ptr<Channel> channel;
    std::unique_ptr<lumoratest::TcpClient> client;
    std::vector<std::string> stateLines;
};

} // namespace

TEST_F(LumoraReadyCopy, TakenCopyShowsTheGlobalsAndSourceValuesOfNow) {
    writeFeed("old");
    DataSourceConfig feed;
    feed.name = "Feed";
    feed.filename = (folder / "feed.json").string();
    feed.format = "json";
    sources->apply({feed});
    ASSERT_NO_FATAL_FAILURE(startChannel());
    send(packet("SetGlobalPacket", Json{{"Key", "Score"}, {"Value", "1"}}));
    send(packet("LoadAndShowLayoutPacket", Json{{"Filename", "Scored"}, {"LayoutName", "Scored"}}));
    ASSERT_TRUE(stateCame("Scored Shown Loaded")) << ::testing::PrintToString(states());
    ASSERT_TRUE(runUiUntil([&] { return texts("Scored")["feed"] == "old"; }, 10000));
    send(packet("UnloadLayoutPacket", Json{{"LayoutName", "Scored"}}));
    ASSERT_TRUE(stateCame("Scored Unloaded Shown"));
    ASSERT_TRUE(runUiUntil([&] { return copyReady("Scored.html"); }, 15000));

    // While the copy waits: a new global, a new file.
    send(packet("SetGlobalPacket", Json{{"Key", "Score"}, {"Value", "42"}}));
    writeFeed("new");
    ASSERT_TRUE(runUiUntil([&] {
        return inspect("").get("sources").get("Feed").get("Value").getString("v", "") == "new";
    }, 15000));
    send(packet("LoadLayoutPacket", Json{{"Filename", "Scored"}, {"LayoutName", "Scored"}}));
    ASSERT_TRUE(stateCame("Scored Loaded None"));
    EXPECT_TRUE(runUiUntil([&] { return logged("Layout Scored loaded (it was ready)"); }, 5000));
    const auto shown = texts("Scored");
    EXPECT_EQ(shown.count("score") ? shown.at("score") : "?", "42");
    EXPECT_EQ(shown.count("feed") ? shown.at("feed") : "?", "new");
}

TEST_F(LumoraReadyCopy, WaitingCopyIsSilentAndPlaysOnceTaken) {
    if (!pulseAudioRunning()) GTEST_SKIP() << "no PulseAudio server (scripts/services.sh starts one)";
    ASSERT_NO_FATAL_FAILURE(startChannel());
    send(packet("LoadAndShowLayoutPacket", Json{{"Filename", "Tone"}, {"LayoutName", "Tone"}}));
    ASSERT_TRUE(stateCame("Tone Shown Loaded")) << ::testing::PrintToString(states());
    ASSERT_TRUE(runUiUntil([&] { return peakDb() > -12.0; }, 15000)) << "the tone on air: " << peakDb() << " dB";

    send(packet("UnloadLayoutPacket", Json{{"LayoutName", "Tone"}}));
    ASSERT_TRUE(stateCame("Tone Unloaded Shown"));
    const auto unloaded = std::chrono::steady_clock::now();
    // The statistics hold the peak of a second; the sound waits in the FIFO a little.
    ASSERT_TRUE(runUiUntil([&] { return peakDb() <= -60.0; }, 3000)) << peakDb() << " dB after the unload";
    ASSERT_TRUE(runUiUntil([&] { return copyReady("Tone.html"); }, 15000));
    // Listened to from a whole statistics second after the unload to 3 s after the copy is ready.
    runUiUntil([&] { return std::chrono::steady_clock::now() - unloaded > std::chrono::milliseconds(2500); }, 5000);
    double loudest = -100.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    runUiUntil([&] {
        loudest = std::max(loudest, peakDb());
        EXPECT_EQ(layoutCount(), 0u);
        return std::chrono::steady_clock::now() > until;
    }, 5000);
    EXPECT_LE(loudest, -60.0) << "the ready copy is heard";

    // Taken, it plays as a layout loaded now does.
    send(packet("LoadLayoutPacket", Json{{"Filename", "Tone"}, {"LayoutName", "Tone"}}));
    ASSERT_TRUE(stateCame("Tone Loaded None"));
    EXPECT_TRUE(runUiUntil([&] { return logged("Layout Tone loaded (it was ready)"); }, 5000));
    EXPECT_TRUE(runUiUntil([&] { return peakDb() > -12.0; }, 10000)) << peakDb() << " dB once taken";
}
