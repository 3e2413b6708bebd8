// The command line the engine's browser process really runs with.
#include "TestSupport.h"

#include "qn/browser/Engine.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace qn::browser::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> splitNul(const std::string& raw) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : raw) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// The engine's browser process is the one holding our profile and no "--type=".
std::optional<std::vector<std::string>> browserProcessArgs(const std::string& profileSwitch) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) {
            continue;
        }
        auto args = splitNul(std::string(std::istreambuf_iterator<char>(in), {}));
        if (args.empty() || std::find(args.begin(), args.end(), profileSwitch) == args.end()) {
            continue;
        }
        const bool subProcess = std::any_of(args.begin(), args.end(),
                                            [](const std::string& a) { return a.rfind("--type=", 0) == 0; });
        if (!subProcess) {
            return std::vector<std::string>(args.begin() + 1, args.end());
        }
    }
    return std::nullopt;
}

class EngineCommandLineTest : public EngineTest {};

TEST_F(EngineCommandLineTest, HoldsOnlyTheTableSwitchesAndThePlatformOnes) {
    server.add("/blank", {200, "<html><body></body></html>"});
    BrowserSource::Settings settings;
    settings.id = "cmdline";
    settings.width = 320;
    settings.height = 180;
    auto source = open(settings, server.url("/blank"));
    const std::string profile = "--user-data-dir=" + (dataFolder / "cef" / "cmdline").string();
    std::optional<std::vector<std::string>> args;
    ASSERT_TRUE(runUntil([&] { return (args = browserProcessArgs(profile)).has_value(); }, 5000));

    std::vector<std::string> expected = engineSwitches(engineOptions(), geteuid() == 0);
    for (const char* platform : {"--remote-debugging-pipe", "--enable-begin-frame-control"}) {
        expected.push_back(platform);
    }
    expected.push_back(profile);
    expected.push_back("--window-size=320,180");
    expected.push_back("--mute-audio"); // no audio sink asked for
    EXPECT_EQ(*args, expected);
    for (const char* dropped : {"--disable-background-networking", "--disable-sync", "--disable-quic"}) {
        EXPECT_EQ(std::find(args->begin(), args->end(), dropped), args->end()) << dropped;
    }
}

} // namespace
} // namespace qn::browser::test
