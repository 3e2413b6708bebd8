// LumoraNative with and without a DeckLink driver, as a real process: the
// simulated driver on the library path lists its card, and a "decklink"
// output runs the channel on the card's clock.
#include "AppTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(QN_BINARY_DIR) / "app" / "LumoraNative";
const fs::path simDir = fs::path(QN_BINARY_DIR) / "decklink-sim";

struct Program {
    TempFolder folder;
    std::uint16_t port = freePort();
    pid_t pid = -1;

    Program(const Json& channel, const std::vector<std::string>& extraEnvironment) {
        const fs::path data = folder.path() / "data", run = folder.path() / "run";
        fs::create_directories(run);
        Json config = Json::object();
        config["channel"] = channel;
        config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
        config["channel"]["lumora"]["port"] = freePort();
        const fs::path configFile = folder.path() / "config.json";
        writeText(configFile, config.dump(2));
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XDG_DATA_HOME" &&
                name != "XDG_RUNTIME_DIR" && name != "LD_LIBRARY_PATH" && name != "QN_DECKLINK_SIM")
                environment.push_back(entry);
        }
        environment.push_back("XDG_DATA_HOME=" + data.string());
        environment.push_back("XDG_RUNTIME_DIR=" + run.string());
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<std::string> args = {program.string(), "--config=" + configFile.string(),
                                         "--port=" + std::to_string(port), "--bind=127.0.0.1", "--hidden",
                                         "--instance=dl" + std::to_string(::getpid())};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = (folder.path() / "program.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    Json get(const std::string& path) const {
        return curl("GET", "http://127.0.0.1:" + std::to_string(port) + path).json();
    }
    std::string log() const { return readText(folder.path() / "program.out"); }
};

template <typename Condition>
bool within(int timeoutMs, Condition&& condition) {
    for (int waited = 0; waited <= timeoutMs; waited += 100) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

Json deckLinkChannel() {
    Json output = Json::object();
    output["id"] = "o1";
    output["type"] = "decklink";
    output["enabled"] = true;
    output["device"] = 0;
    output["preroll"] = 3;
    Json outputs = Json::array();
    outputs.pushBack(output);
    Json channel = Json::object();
    channel["format"] = "720p50";
    channel["outputs"] = std::move(outputs);
    return channel;
}

TEST(DeckLinkProcess, WithoutDriverItSaysNotInstalled) {
    Program app(deckLinkChannel(), {});
    ASSERT_TRUE(within(60000, [&] { return app.get("/api/devices").isObject(); })) << app.log();
    const Json devices = app.get("/api/devices");
    EXPECT_EQ(devices.get("decklink").dump(-1), "[]");
    EXPECT_EQ(devices.getString("decklinkError", ""), "DeckLink driver (Blackmagic Desktop Video) not installed");
    EXPECT_NE(app.log().find("DeckLink driver: not installed"), std::string::npos);
}

TEST(DeckLinkProcess, TheChannelRunsOnTheSimulatedCardsClock) {
    Program app(deckLinkChannel(), {"LD_LIBRARY_PATH=" + simDir.string()});
    const auto output = [&] {
        const Json outputs = app.get("/api/status").get("channel").get("status").get("outputs");
        return outputs.isArray() && !outputs.items().empty() ? outputs.items().front() : Json();
    };
    ASSERT_TRUE(within(60000, [&] { return output().getString("state", "") == "running"; })) << app.log();
    const Json devices = app.get("/api/devices");
    ASSERT_EQ(devices.get("decklink").items().size(), 1u) << devices.dump();
    EXPECT_EQ(devices.get("decklink").items().front().getString("api", ""), "16.x");
    EXPECT_EQ(devices.getString("decklinkError", "?"), "");
    EXPECT_EQ(app.get("/api/status").get("app").getString("decklink", ""), "16.0.1");
    EXPECT_NE(app.log().find("DeckLink #0: DeckLink Sim (DeckLink 8K Pro (simulated)), output via API 16.x, 22 formats"),
              std::string::npos);
    // The card paces the channel: never faster than its 50 frames a second at
    // 720p50 (as fast on a machine that keeps up), never more than the preroll queued.
    EXPECT_TRUE(within(20000, [&] {
        const Json stats = app.get("/api/status").get("channel").get("status").get("stats");
        return stats.getString("clock", "") == "hardware" && stats.getDouble("outputFps", 0) > 0 &&
               stats.getDouble("outputFps", 0) < 52 && output().getInt("framesOut", 0) > 10;
    })) << app.get("/api/status").get("channel").get("status").get("stats").dump();
    const auto buffered = output().getInt("buffered", -1);
    EXPECT_GE(buffered, 0);
    EXPECT_LE(buffered, 3);
}

} // namespace
} // namespace lumoranative::test
