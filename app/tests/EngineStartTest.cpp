#include "TestSupport.h"

#include "lumoranative/BrowserEngine.h"
#include "lumoranative/Startup.h"

#include <algorithm>
#include <cstdlib>

namespace lumoranative::test {
namespace {

using cefhost::ScanoutApp;

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A DRM class folder as the kernel shows it: cardN/device/uevent.
void addCard(const std::filesystem::path& root, const std::string& card, const std::string& driver) {
    writeText(root / card / "device" / "uevent", "DRIVER=" + driver + "\nPCI_ID=1234:5678\n");
}

TEST(GpuChoice, AdapterScan) {
    TempFolder f;
    const auto root = f.path() / "drm";
    std::filesystem::create_directories(root);
    EXPECT_EQ(cefhost::findSoftwareOnlyAdapter(root), "no graphics adapter");
    EXPECT_EQ(cefhost::findSoftwareOnlyAdapter(f.path() / "missing"), "no graphics adapter");

    addCard(root, "card0", "simpledrm");
    writeText(root / "card0-Virtual-1" / "status", "connected"); // a connector, not a card
    writeText(root / "card2" / "device" / "uevent", "PCI_ID=1:2\n"); // no driver: not counted
    EXPECT_EQ(cefhost::findSoftwareOnlyAdapter(root), "simpledrm");

    addCard(root, "card1", "amdgpu");
    EXPECT_EQ(cefhost::findSoftwareOnlyAdapter(root), std::nullopt);
}

TEST(GpuChoice, SwitchesForSoftwareAndGpu) {
    const ScanoutApp software(false);
    const auto s = software.onBeforeCommandLineProcessing("", {}).extraSwitches;
    EXPECT_TRUE(s.empty());
    const auto softwareOptions = software.onBeforeCommandLineProcessing("", {});
    const auto switches = qn::browser::engineSwitches(softwareOptions, false);
    EXPECT_TRUE(has(switches, "--disable-gpu"));
    EXPECT_TRUE(has(switches, "--disable-gpu-compositing"));
    EXPECT_TRUE(has(switches, "--force-prefers-reduced-motion"));
    EXPECT_TRUE(has(switches, "--disable-site-isolation-trials"));

    const auto gpuSwitches = qn::browser::engineSwitches(ScanoutApp(true).onBeforeCommandLineProcessing("", {}), false);
    EXPECT_TRUE(has(gpuSwitches, "--ignore-gpu-blocklist"));
    EXPECT_TRUE(has(gpuSwitches, "--enable-gpu-rasterization"));
    EXPECT_FALSE(has(gpuSwitches, "--disable-gpu"));
    EXPECT_FALSE(has(gpuSwitches, "--force-prefers-reduced-motion"));
}

TEST(GpuChoice, ProgramSwitchesReachTheEngineAndOwnOptionsDoNot) {
    const std::vector<std::string> args = {"--port=9000", "--hidden", "--site-per-process",
                                           "--force-prefers-no-reduced-motion", "--console", "show.LumoraNativeConfig",
                                           "--instance=b", "--type=engine", "--gpu"};
    const auto options = ScanoutApp(false).onBeforeCommandLineProcessing("", args);
    EXPECT_EQ(options.extraSwitches,
              (std::vector<std::string>{"--site-per-process", "--force-prefers-no-reduced-motion"}));
    const auto switches = qn::browser::engineSwitches(options, false);
    EXPECT_FALSE(has(switches, "--force-prefers-reduced-motion"));
    EXPECT_FALSE(has(switches, "--disable-site-isolation-trials"));
    EXPECT_TRUE(has(switches, "--disable-features=CompositeClipPathAnimation"));
    // The engine refuses begin-frame control beside the switch itself.
    EXPECT_FALSE(has(switches, "--site-per-process"));

    // A sub-process keeps the engine's own command line.
    const auto sub = ScanoutApp(false).onBeforeCommandLineProcessing("renderer", args);
    EXPECT_TRUE(sub.extraSwitches.empty());
}

TEST(GpuChoice, SubProcessEntryIgnoresTheProgramsOwnStart) {
    EXPECT_EQ(cefhost::executeSubProcess({}), -1);
    EXPECT_EQ(cefhost::executeSubProcess({"--hidden", "--type=renderer"}), -1);
}

TEST(Startup, ControlUiUrl) {
    struct Case {
        std::string bind;
        std::uint16_t port;
        std::string url;
    };
    for (const auto& c : std::vector<Case>{{"", 8091, "http://localhost:8091/"},
                                           {"0.0.0.0", 8092, "http://localhost:8092/"},
                                           {"*", 1, "http://localhost:1/"},
                                           {"127.0.0.1", 9000, "http://127.0.0.1:9000/"},
                                           {"studio.local", 80, "http://studio.local:80/"}}) {
        AppConfig config;
        config.bindAddress = c.bind;
        config.port = c.port;
        EXPECT_EQ(controlUiUrl(config), c.url);
    }
}

TEST(Startup, DisplayReachable) {
    EXPECT_FALSE(displayReachable(nullptr));
    EXPECT_FALSE(displayReachable(""));
    int n = 6900;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    EXPECT_FALSE(displayReachable((":" + std::to_string(n)).c_str()));
    EXPECT_FALSE(displayReachable("not a display"));
    // The test services' Xvfb, when this run has one.
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        EXPECT_TRUE(displayReachable(display));
    }
}

TEST(Startup, RunningInstanceUrlReadsWithoutWriting) {
    TempFolder f;
    CommandLineOptions options;
    options.configPath = f.path() / "config.json";
    EXPECT_EQ(runningInstanceUrl(options), "http://localhost:8091/");
    EXPECT_FALSE(std::filesystem::exists(options.configPath));
    writeText(options.configPath, R"({"port": 9123, "bindAddress": "127.0.0.1"})");
    EXPECT_EQ(runningInstanceUrl(options), "http://127.0.0.1:9123/");
    options.port = 9200;
    EXPECT_EQ(runningInstanceUrl(options), "http://127.0.0.1:9200/");
}

} // namespace
} // namespace lumoranative::test
