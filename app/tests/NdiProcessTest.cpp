// LumoraNative's NDI output as a real process: without a runtime it says so
// in the device list and on the output; with the test runtime another
// process receives its picture and sound while the output counts it.
#include "AppTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>

extern char** environ;

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(QN_BINARY_DIR) / "app" / "LumoraNative";
const fs::path probe = fs::path(QN_BINARY_DIR) / "libs" / "scanout" / "tests" / "ndi-probe";
const fs::path runtimeDir = fs::path(QN_BINARY_DIR) / "ndi-runtime";

// The environment of this process without the named variables, plus `extra`.
std::vector<std::string> environmentWith(const std::vector<std::string>& drop, const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(drop.begin(), drop.end(), name) == drop.end()) environment.push_back(entry);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> environment, const fs::path& output) {
    std::vector<std::string> all = args;
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends the process, at last by force; every wait is bounded.
void finish(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct Program {
    TempFolder folder;
    std::uint16_t port = freePort();
    pid_t pid = -1;

    explicit Program(const std::vector<std::string>& extraEnvironment) {
        const fs::path data = folder.path() / "data", run = folder.path() / "run";
        fs::create_directories(run);
        fs::create_directories(folder.path() / "ndi");
        Json config = Json::object();
        config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
        config["channel"]["lumora"]["port"] = freePort();
        const fs::path configFile = folder.path() / "config.json";
        writeText(configFile, config.dump(2));
        std::vector<std::string> extra = {"XDG_DATA_HOME=" + data.string(), "XDG_RUNTIME_DIR=" + run.string(),
                                          "QT_QPA_PLATFORM=offscreen",
                                          "QN_NDI_TEST_FOLDER=" + (folder.path() / "ndi").string()};
        extra.insert(extra.end(), extraEnvironment.begin(), extraEnvironment.end());
        pid = spawn({program.string(), "--config=" + configFile.string(), "--port=" + std::to_string(port),
                     "--bind=127.0.0.1", "--hidden", "--instance=ndi" + std::to_string(::getpid())},
                    environmentWith({"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                     "NDI_RUNTIME_DIR_V6", "LD_LIBRARY_PATH", "QN_NDI_TEST_FOLDER"},
                                    extra),
                    folder.path() / "program.out");
    }
    ~Program() { finish(pid); }

    Json get(const std::string& path) const {
        return curl("GET", "http://127.0.0.1:" + std::to_string(port) + path).json();
    }
    // The first output's status in the channel's status, once there.
    Json output() const {
        const Json outputs = get("/api/status").get("channel").get("status").get("outputs");
        return outputs.isArray() && !outputs.items().empty() ? outputs.items().front() : Json();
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

const std::string kNotFound = "NDI runtime not found. Install it from ";

TEST(NdiProcess, WithoutRuntimeTheDevicesAndTheOutputSaySo) {
    Program app({});
    ASSERT_TRUE(within(60000, [&] { return app.get("/api/devices").isObject(); })) << app.log();
    const Json ndi = app.get("/api/devices").get("ndi");
    EXPECT_FALSE(ndi.getBool("available", true));
    EXPECT_EQ(ndi.getString("error", "").rfind(kNotFound, 0), 0u) << ndi.dump();
    EXPECT_TRUE(within(60000, [&] { return app.output().getString("message", "").rfind(kNotFound, 0) == 0; }))
        << app.output().dump();
    EXPECT_EQ(app.output().getString("state", ""), "error");
}

TEST(NdiProcess, AnotherProcessReceivesTheChannelThroughTheTestRuntime) {
    Program app({"NDI_RUNTIME_DIR_V6=" + runtimeDir.string()});
    ASSERT_TRUE(within(60000, [&] { return app.output().getString("state", "") == "running"; }))
        << app.log();
    EXPECT_TRUE(app.get("/api/devices").get("ndi").getBool("available", false));
    EXPECT_FALSE(app.get("/api/status").get("app").getString("ndi", "").empty());
    EXPECT_EQ(app.output().getInt("connections", -1), 0);

    const fs::path probeOut = app.folder.path() / "probe.out";
    auto received = std::async(std::launch::async, [&] {
        const pid_t pid = spawn({probe.string(), "--source=Lumora Native", "--seconds=4"},
                                environmentWith({"NDI_RUNTIME_DIR_V6", "QN_NDI_TEST_FOLDER"},
                                                {"NDI_RUNTIME_DIR_V6=" + runtimeDir.string(),
                                                 "QN_NDI_TEST_FOLDER=" + (app.folder.path() / "ndi").string()}),
                                probeOut);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
    const bool connected = within(8000, [&] { return app.output().getInt("connections", 0) == 1; });
    ASSERT_EQ(received.get(), 0);
    EXPECT_TRUE(connected);
    const std::string out = readText(probeOut);
    const std::size_t line = out.rfind("{\"state\"");
    ASSERT_NE(line, std::string::npos) << out;
    const Json json = Json::parse(out.substr(line)).value_or(Json());
    EXPECT_EQ(json.getString("state", ""), "receiving") << out;
    EXPECT_EQ(json.getString("description", ""), "1920x1080 50p, alpha");
    EXPECT_GT(json.getInt("framesIn", 0), 0);
    EXPECT_GT(json.getInt("audioSamples", 0), 0);
    EXPECT_EQ(json.getInt("width", 0), 1920);
    EXPECT_EQ(json.getInt("height", 0), 1080);
}

} // namespace
} // namespace lumoranative::test
