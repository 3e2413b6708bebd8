// File sources reaching a layout channel's page in the real off-screen
// browser: the page gets the values through the bridge, follows the file's
// changes, and one odd value does not hold back the others of its pass.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/channel/DataSources.h>
#include <qn/web/HttpServer.h>
#include <qn/web/Json.h>

#include "EngineTestSupport.h"

using namespace qn;
using qn::test::freePort;
using qn::test::runUiUntil;
using namespace qn::channel;
using qn::web::Json;

namespace {

// Logs, for every source it is handed, its name and the JSON of its text.
const char* sourcesPage = R"(<!doctype html><html><body>
<script>
window.__lumora = {
  sources(values, full) {
    for (const [name, v] of Object.entries(values))
      console.log('__lumora__:log:info:' + name + '=' + JSON.stringify(v ? v.text : null));
  }
};
console.log('__lumora__:ready');
</script></body></html>)";

class DataSourcesEngine : public ::testing::Test {
protected:
    void SetUp() override {
        folder = test::engineTestFolder("qn-sources-engine", QN_HELPER);
        ASSERT_FALSE(folder.empty());
        control.setFallback(
            [](const web::HttpRequest& request) { return qn::test::runtimePageAnswer(request, sourcesPage); });
        std::string error;
        ASSERT_TRUE(control.listen("127.0.0.1", freePort(), &error)) << error;
    }
    void startChannel() {
        ChannelConfig config = qn::test::loopbackPageChannel("src", "lumora", 320, 180);
        config.name = "Sources";
        channel = std::make_unique<Channel>(config, capture::createGpuContext(), false, control.port());
        channel->dataSources = sources;
        ASSERT_TRUE(channel->start());
        ASSERT_TRUE(runUiUntil([&] { return channel->pageReady(); }, 60000));
    }
    void TearDown() override {
        sources->stopAll();
        if (channel) channel->stop();
        EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
        control.stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto file = folder / name;
        const auto part = folder / (name + ".part");
        std::ofstream(part, std::ios::binary) << bytes;
        std::filesystem::rename(part, file);
        return file;
    }
    bool pageLogged(const std::string& line, int timeoutMs = 20000) {
        return runUiUntil([&] {
            for (const auto& e : channel->serverLog()->entries(2000, 0))
                if (e.message == line) return true;
            return false;
        }, timeoutMs);
    }
    DataSourceConfig fileSource(const std::string& name, const std::filesystem::path& file) {
        DataSourceConfig c;
        c.name = name;
        c.filename = file.string();
        c.format = "json";
        return c;
    }

    std::filesystem::path folder;
    web::HttpServer control;
    std::shared_ptr<DataSources> sources = std::make_shared<DataSources>();
    std::unique_ptr<Channel> channel;
};

} // namespace

TEST_F(DataSourcesEngine, FileValuesReachThePageAndFollowTheFile) {
    ASSERT_NO_FATAL_FAILURE(startChannel());
    const auto file = write("score.json", R"({"home":1})");
    sources->apply({fileSource("Score", file)});
    EXPECT_TRUE(pageLogged(R"(Score="{\"home\":1}")"));
    write("score.json", R"({"home":2})");
    EXPECT_TRUE(pageLogged(R"(Score="{\"home\":2}")"));
    sources->apply({});
    EXPECT_TRUE(pageLogged("Score=null"));
}

TEST_F(DataSourcesEngine, OddTextDoesNotHoldBackTheOthers) {
    // Lone surrogates and an overlong form pass the UTF-8 check as they are.
    const auto odd = write("odd.json", "[\"a\xED\xA0\x80\",\"\xC0\xAF\"]");
    const auto plain = write("plain.json", R"({"ok":true})");
    sources->apply({fileSource("Odd", odd), fileSource("Plain", plain)});
    ASSERT_TRUE(runUiUntil([&] { return sources->values().size() == 2; }, 10000));
    // The ready page gets both in one script.
    ASSERT_NO_FATAL_FAILURE(startChannel());
    EXPECT_TRUE(pageLogged(R"(Plain="{\"ok\":true}")"));
    EXPECT_TRUE(pageLogged("Odd=\"[\\\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\\",\\\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"]\""));
}
