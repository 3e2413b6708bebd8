// LumoraNative as real processes: exit codes, first starts, a second start
// that hands over to the first, instances side by side.
#include "AppTestSupport.h"

#include "lumoranative/JsonFiles.h"

#include "UpdateTestSupport.h"

#include <qn/test/Wait.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(QN_BINARY_DIR) / "app" / "LumoraNative";
const fs::path sampleSource = fs::path(QN_SOURCE_DIR) / "sample" / "NativeSample_1920x1080";

// One run of the program with its output in a file.
class Process {
public:
    Process(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& outputFile)
        : output_(outputFile) {
        std::vector<std::string> all{exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XDG_DATA_HOME" || name == "XDG_RUNTIME_DIR")
                continue;
            environment.push_back(entry);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait(5000);
        }
    }
    // The exit code, or -1 when it did not end in time (or by a signal).
    int wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void signal(int number) const { ::kill(pid_, number); }
    std::string output() const { return readText(output_); }
    // Waits until the output holds the text.
    bool waitFor(const std::string& text, int timeoutMs) const {
        for (int waited = 0; waited <= timeoutMs; waited += 50) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// A private home for the runs of one test: data and runtime folders.
class Home {
public:
    Home() {
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }
    fs::path data() const { return folder.path() / "data"; }
    fs::path runtime() const { return folder.path() / "run"; }
    fs::path base() const { return data() / "Varnel" / "LumoraNative"; }
    std::vector<std::string> env() const {
        return {"XDG_DATA_HOME=" + data().string(), "XDG_RUNTIME_DIR=" + runtime().string(), "QT_QPA_PLATFORM=offscreen"};
    }
    // Settings that keep the channel's client-program server on loopback
    // (a first start has none: it runs with the defaults).
    void writeSettings(const fs::path& dataFolder) const {
        Json config = Json::object();
        config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
        config["channel"]["lumora"]["port"] = freePort();
        writeText(dataFolder / "config.json", config.dump(2));
    }
    std::unique_ptr<Process> run(const std::vector<std::string>& args, const std::string& name,
                                 const fs::path& exe = program) const {
        return std::make_unique<Process>(exe, args, env(), folder.path() / (name + ".out"));
    }
    TempFolder folder;
};

std::vector<std::string> serverArgs(std::uint16_t port, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--port=" + std::to_string(port), "--bind=127.0.0.1", "--hidden"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(StartupProcess, ExitCodesOfHelpAndBadOptions) {
    Home home;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 1, "Usage: LumoraNative [options] [<file>.LumoraNativeConfig]\n"},
        {{"-h"}, 1, "Varnel Lumora Native 26.11.4\n"},
        {{"/?"}, 1, "  --verbose          debug logging (includes page console output)\n"},
        {{"--port=0"}, 1, "invalid --port\n"},
        {{"--port", "9000"}, 1, "invalid --port\n"},
        {{"--instance=a.b"}, 1, "invalid --instance (letters, digits, - and _ only)\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto p = home.run(cases[i].args, "case" + std::to_string(i));
        EXPECT_EQ(p->wait(10000), cases[i].code) << cases[i].args[0];
        EXPECT_NE(p->output().find(cases[i].text), std::string::npos) << p->output();
    }
    // Nothing was made before the end.
    EXPECT_FALSE(fs::exists(home.base() / "logs"));
    EXPECT_FALSE(fs::exists(home.base() / "config.json"));
}

TEST(StartupProcess, BrokenEngineEndsWithExitCode2) {
    Home home;
    const fs::path bin = home.folder.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(program, bin / "LumoraNative");
    writeText(bin / "LumoraNativeHelper", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "LumoraNativeHelper", fs::perms::owner_all);
    auto p = home.run(serverArgs(freePort()), "broken", bin / "LumoraNative");
    EXPECT_EQ(p->wait(30000), 2);
    const std::string log = readText(home.base() / "logs" / "lumoranative.log");
    EXPECT_NE(log.find("[error] CefInitialize failed (is another instance running?)"), std::string::npos) << log;
    EXPECT_NE(log.find("ended with exit code 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Control UI:"), std::string::npos);
}

TEST(StartupProcess, WithoutTheHelperTheProgramStartsTheEngineItself) {
    Home home;
    home.writeSettings(home.base());
    const fs::path bin = home.folder.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(program, bin / "LumoraNative");
    auto p = home.run(serverArgs(freePort()), "nohelper", bin / "LumoraNative");
    ASSERT_TRUE(p->waitFor("Control UI:", 30000)) << p->output();
    EXPECT_NE(p->output().find("Browser engine: Chromium"), std::string::npos);
    EXPECT_NE(p->output().find("through " + (bin / "LumoraNative").string() + " (software rendering)"),
              std::string::npos)
        << p->output();
    // The channel's page runs in an engine started through this program.
    EXPECT_TRUE(p->waitFor("[main] browser created", 30000)) << p->output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0);
}

TEST(StartupProcess, FailedStartQuitsInOrderWithExitCode0) {
    Home home;
    home.writeSettings(home.base());
    const auto port = freePort();
    BusyPort busy(port);
    ASSERT_TRUE(busy.ok());
    auto p = home.run(serverArgs(port), "failed");
    EXPECT_EQ(p->wait(30000), 0);
    const std::string out = p->output();
    EXPECT_NE(out.find("[error] Startup failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Varnel Lumora Native could not start:\nControl server on port " + std::to_string(port)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Details are in the log files in " + (home.base() / "logs").string()), std::string::npos);
    EXPECT_EQ(out.find("Control UI:"), std::string::npos);
    EXPECT_NE(out.find("[info] Bye"), std::string::npos);
}

// A display that cannot be opened is no display: Qt would end the process.
TEST(StartupProcess, UnreachableDisplayIsRunWithout) {
    Home home;
    home.writeSettings(home.base());
    const auto port = freePort();
    BusyPort busy(port); // a start that fails at once still shows its box
    ASSERT_TRUE(busy.ok());
    int n = 6900;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    const std::string display = ":" + std::to_string(n);
    auto env = home.env();
    env.push_back("DISPLAY=" + display);
    Process p(program, serverArgs(port), env, home.folder.path() / "nodisplay.out");
    EXPECT_EQ(p.wait(30000), 0) << p.output();
    const std::string out = p.output();
    EXPECT_NE(out.find("[warn] The display " + display + " cannot be opened"), std::string::npos) << out;
    EXPECT_NE(out.find("Varnel Lumora Native could not start:"), std::string::npos) << out;
    EXPECT_NE(out.find("[info] Bye"), std::string::npos) << out;
}

TEST(StartupProcess, FirstStartWithoutSampleRunsWithDefaults) {
    Home home;
    const auto port = freePort();
    auto first = home.run(serverArgs(port), "first");
    ASSERT_TRUE(first->waitFor("Control UI: http://127.0.0.1:" + std::to_string(port) + "/", 30000)) << first->output();
    EXPECT_EQ(first->output().find("sample"), std::string::npos);
    EXPECT_NE(first->output().find("[warn] No graphics card, only "), std::string::npos);
    const auto status = curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json()["configuration"].getString("name", ""), "Default");
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(20000), 0);
}

// The engine refuses begin-frame control beside --site-per-process: the
// switch is left out with one warning, and the channel's pages still render.
TEST(StartupProcess, SitePerProcessIsLeftOutAndThePagesStillRender) {
    Home home;
    home.writeSettings(home.base());
    const auto port = freePort();
    auto p = home.run(serverArgs(port, {"--site-per-process"}), "isolation");
    ASSERT_TRUE(p->waitFor("Control UI:", 30000)) << p->output();
    const std::string status = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    EXPECT_TRUE(qn::test::waitUntil([&] { return curl("GET", status).json()["app"].getInt("browsers", 0) >= 3; }, 30000,
                                    200))
        << p->output();
    const auto frames = [&] { return curl("GET", status).json()["channel"]["status"]["stats"].getDouble("browserFps", 0); };
    EXPECT_TRUE(qn::test::waitUntil([&] { return frames() > 0; }, 30000, 500)) << p->output();
    const std::string out = p->output();
    const std::string warning = "[warn] --site-per-process is not used";
    EXPECT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "said once";
    EXPECT_EQ(out.find("CreateBrowser failed"), std::string::npos) << out;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0);
}

TEST(StartupProcess, SecondInstanceHandsOverToTheFirst) {
    Home home;
    home.writeSettings(home.base());
    const auto port = freePort();
    auto first = home.run(serverArgs(port), "first");
    ASSERT_TRUE(first->waitFor("Control UI: http://127.0.0.1:" + std::to_string(port) + "/", 30000)) << first->output();

    // Without a file: the address of the running one, exit 0.
    auto second = home.run(serverArgs(port), "second");
    EXPECT_EQ(second->wait(20000), 0);
    EXPECT_EQ(second->output(), "Varnel Lumora Native is already running: http://127.0.0.1:" + std::to_string(port) + "/\n");

    // Without "--hidden": the first one is asked for its window.
    auto shown = home.run({}, "shown");
    EXPECT_EQ(shown->wait(20000), 0);
    EXPECT_TRUE(first->waitFor("Another start asked for the window", 10000)) << first->output();

    // With a file: the first one opens it.
    const fs::path show = home.folder.path() / "Show.LumoraNativeConfig";
    writeText(show, R"({"type": "lumoraNativeConfig", "channel": {"name": "Handed over"}})");
    auto third = home.run({show.string()}, "third");
    EXPECT_EQ(third->wait(20000), 0);
    EXPECT_TRUE(first->waitFor("Configuration opened: " + show.string(), 10000)) << first->output();
    const auto after = curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status");
    EXPECT_EQ(after.json()["configuration"].getString("file", ""), show.string());
    // The running channel took the document's settings live.
    const auto channel = curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/channels/main");
    EXPECT_EQ(channel.json()["config"].getString("name", ""), "Handed over");

    // A file that the first cannot open: it says so, the second still ends with 0.
    auto fourth = home.run({(home.folder.path() / "missing.LumoraNativeConfig").string()}, "fourth");
    EXPECT_EQ(fourth->wait(20000), 0);
    EXPECT_TRUE(first->waitFor("The configuration \"missing.LumoraNativeConfig\" could not be opened: the file is not "
                               "there (any more)",
                               10000))
        << first->output();

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(20000), 0);
    EXPECT_NE(first->output().find("[info] Bye"), std::string::npos);
}

TEST(StartupProcess, FirstStartTakesTheSampleProject) {
    Home home;
    const fs::path layouts = home.base() / "TesselLayouts";
    fs::create_directories(layouts);
    fs::copy(sampleSource, layouts / "NativeSample_1920x1080", fs::copy_options::recursive);
    const fs::path sample = layouts / "NativeSample_1920x1080" / "NativeSample_1920x1080.LumoraNativeConfig";
    {
        // The copy's client-program server stays on loopback.
        std::string error;
        Json document = readJsonFile(sample, &error).value_or(Json());
        ASSERT_TRUE(document.isObject()) << error;
        document["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
        document["channel"]["lumora"]["port"] = freePort();
        writeText(sample, document.dump(2));
    }
    const auto port = freePort();
    auto p = home.run(serverArgs(port, {"--no-gpu"}), "sample");
    ASSERT_TRUE(p->waitFor("Control UI:", 30000)) << p->output();
    EXPECT_NE(p->output().find("[info] First start: took the sample project's configuration " + sample.string()),
              std::string::npos)
        << p->output();
    EXPECT_EQ(p->output().find("No graphics card"), std::string::npos); // --no-gpu: no scan
    // The channel runs the sample's start layout.
    EXPECT_TRUE(p->waitFor("[main] Lumora: Layout LowerThird loaded", 30000)) << p->output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0);

    // What the program saved: the sample's channel, its folder made absolute.
    std::string error;
    const auto document = readJsonFile(home.base() / "Configurations" / "Default.LumoraNativeConfig", &error);
    ASSERT_TRUE(document) << error;
    const Json& lumora = document->get("channel").get("lumora");
    EXPECT_EQ(lumora.getString("folder", ""), sample.parent_path().string());
    EXPECT_EQ(lumora.get("startLayouts").dump(-1), R"(["LowerThird.html"])");

    // Not the first start any more: the sample is not taken again.
    auto again = home.run(serverArgs(port), "again");
    ASSERT_TRUE(again->waitFor("Control UI:", 30000)) << again->output();
    EXPECT_EQ(again->output().find("First start"), std::string::npos);
    again->signal(SIGINT);
    EXPECT_EQ(again->wait(20000), 0);
}

TEST(StartupProcess, RunningInstanceThatDoesNotAnswer) {
    Home home;
    // The lock held here stands for a first instance still starting.
    const fs::path lock = home.runtime() / "Varnel.LumoraNative.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const fs::path show = home.folder.path() / "Show.LumoraNativeConfig";
    writeText(show, "{}");
    auto p = home.run({show.string()}, "unanswered");
    EXPECT_EQ(p->wait(30000), 0);
    EXPECT_NE(p->output().find("The configuration \"Show.LumoraNativeConfig\" could not be opened: the running Lumora "
                               "Native did not answer. Drop the file on its window or use \"Open configuration...\" "
                               "in the menu of the configuration name."),
              std::string::npos)
        << p->output();
    auto hidden = home.run({"--hidden", "--port=9123"}, "hidden");
    EXPECT_EQ(hidden->wait(10000), 0);
    EXPECT_EQ(hidden->output(), "Varnel Lumora Native is already running: http://localhost:9123/\n");
    ::close(fd);
    EXPECT_FALSE(fs::exists(home.base() / "logs")); // a second instance opens no log
}

TEST(StartupProcess, MissingPositionalFileIsReportedAndTheStartGoesOn) {
    Home home;
    home.writeSettings(home.base());
    const fs::path missing = home.folder.path() / "Gone.LumoraNativeConfig";
    auto p = home.run(serverArgs(freePort(), {missing.string()}), "missing");
    ASSERT_TRUE(p->waitFor("Control UI:", 30000)) << p->output();
    EXPECT_NE(p->output().find("The configuration \"Gone.LumoraNativeConfig\" could not be opened: the file is not "
                               "there (any more)"),
              std::string::npos)
        << p->output();
    EXPECT_EQ(p->output().find("First start"), std::string::npos); // a named file replaces the sample
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0);
}

TEST(StartupProcess, InstancesRunSideBySide) {
    Home home;
    home.writeSettings(home.base());
    home.writeSettings(home.base() / "instances" / "b");
    const auto port = freePort();
    auto normal = home.run(serverArgs(port, {"--gpu"}), "normal");
    ASSERT_TRUE(normal->waitFor("Control UI:", 30000)) << normal->output();
    EXPECT_EQ(normal->output().find("No graphics card"), std::string::npos); // --gpu: no scan
    EXPECT_NE(normal->output().find("(GPU rendering)"), std::string::npos);
    const auto portB = freePort();
    auto b = home.run(serverArgs(portB, {"--instance=b"}), "b");
    ASSERT_TRUE(b->waitFor("Control UI: http://127.0.0.1:" + std::to_string(portB) + "/", 30000)) << b->output();
    std::string error;
    EXPECT_EQ(readJsonFile(home.base() / "instances" / "b" / "config.json", &error).value_or(Json()).getInt("port", 0),
              portB);
    EXPECT_EQ(readJsonFile(home.base() / "config.json", &error).value_or(Json()).getInt("port", 0), port);
    EXPECT_TRUE(fs::is_directory(home.base() / "cache")); // one media cache for all
    EXPECT_TRUE(fs::exists(home.base() / "instances" / "b" / "logs" / "lumoranative.log"));

    // A plain second start deals with the normal instance only.
    auto plain = home.run({"--hidden"}, "plain");
    EXPECT_EQ(plain->wait(20000), 0);
    // The first run's command-line choices reached its settings file.
    EXPECT_EQ(plain->output(), "Varnel Lumora Native is already running: http://127.0.0.1:" + std::to_string(port) + "/\n");
    auto secondB = home.run({"--hidden", "--instance=b", "--bind=127.0.0.1"}, "secondB");
    EXPECT_EQ(secondB->wait(20000), 0);
    EXPECT_EQ(secondB->output(), "Varnel Lumora Native is already running: http://127.0.0.1:" + std::to_string(portB) + "/\n");

    b->signal(SIGTERM);
    normal->signal(SIGTERM);
    EXPECT_EQ(b->wait(20000), 0);
    EXPECT_EQ(normal->wait(20000), 0);
}

// A client program shows a layout of its own folder on the running program's
// channel, and the channel's picture has it on air.
TEST(StartupProcess, ClientProgramShowsALayoutOnAir) {
    Home home;
    const fs::path layouts = home.folder.path() / "layouts";
    writeText(layouts / "Box.html", R"(<!doctype html><html><head><script src="/lumora/layout.js"></script></head>
<body style="margin:0;background:transparent">
<div style="position:absolute;left:0;top:0;width:640px;height:360px;background:#ff0000"></div></body></html>)");
    const auto lumoraPort = freePort();
    Json config = Json::object();
    config["channel"]["format"] = "720p50";
    config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
    config["channel"]["lumora"]["port"] = lumoraPort;
    config["channel"]["lumora"]["folder"] = layouts.string();
    config["channel"]["lumora"]["preview"] = false;
    writeText(home.base() / "config.json", config.dump(2));
    const auto port = freePort();
    auto p = home.run(serverArgs(port, {"--no-gpu"}), "client");
    ASSERT_TRUE(p->waitFor("Runtime ready", 30000)) << p->output();

    const std::string client = "/usr/bin/python3 " QN_SOURCE_DIR "/app/tests/show_layout_client.py " +
                               std::to_string(lumoraPort) + " Box.html Box";
    FILE* run = popen(client.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char states[512] = {};
    const bool read = std::fgets(states, sizeof states, run) != nullptr;
    EXPECT_EQ(pclose(run), 0) << p->output();
    ASSERT_TRUE(read);
    EXPECT_NE(std::string(states).find("Shown"), std::string::npos) << states;

    // The program picture: red in the box's quarter, the checkerboard elsewhere.
    const fs::path shot = home.folder.path() / "shot.jpg";
    bool red = false;
    for (int attempt = 0; attempt < 40 && !red; ++attempt) {
        const std::string fetch = "curl -s -o '" + shot.string() + "' 'http://127.0.0.1:" + std::to_string(port) +
                                  "/api/channels/main/preview.jpg?width=128'";
        if (std::system(fetch.c_str()) == 0) {
            const std::string decode = "ffmpeg -v error -i '" + shot.string() + "' -f rawvideo -pix_fmt rgb24 -";
            if (FILE* pixels = popen(decode.c_str(), "r")) {
                std::vector<unsigned char> rgb(128 * 72 * 3);
                const std::size_t n = std::fread(rgb.data(), 1, rgb.size(), pixels);
                pclose(pixels);
                if (n == rgb.size()) {
                    const unsigned char* inside = &rgb[(10 * 128 + 10) * 3];   // in the box
                    const unsigned char* outside = &rgb[(60 * 128 + 110) * 3]; // beside it
                    red = inside[0] > 200 && inside[1] < 60 && inside[2] < 60 && outside[0] < 160;
                }
            }
        }
        if (!red) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(red) << p->output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0);
}


TEST(StartupProcess, AnUpdateStartsOnlyWhenSignedAndThenTheProgramQuits) {
    Home home;
    const qn::update::test::UpdateHost host(home.folder.path() / "update-host");
    const qn::update::test::TestSigning signing;
    writeText(home.folder.path() / "signer.pem", signing.caPem());
    const std::string setup = readText(QN_STUB_SETUP);
    std::string tampered = setup;
    tampered[tampered.size() / 2] ^= 1;
    host.put("LumoraNativeSetup.exe", tampered);
    host.put("LumoraNativeSetup.exe.p7s", signing.sign(setup));
    host.put("log.txt", "Everything is new.");
    host.put("feed.xml", "<Products><Product ProductId=\"LumoraNative\" Version=\"27.0.1\" Url=\"" +
                             host.url("/LumoraNativeSetup.exe") + "\" ChangelogUrl=\"" + host.url("/log.txt") +
                             "\" /></Products>");

    Json config = Json::object();
    config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
    config["channel"]["lumora"]["port"] = freePort();
    config["checkForUpdates"] = false;
    config["update"]["feedUrl"] = host.url("/feed.xml");
    config["update"]["signerCertificate"] = (home.folder.path() / "signer.pem").string();
    config["update"]["signerName"] = "Varnel";
    writeText(home.base() / "config.json", config.dump(2));

    const fs::path record = home.folder.path() / "setup-record.txt";
    const auto port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto p = std::make_unique<Process>(
        program, serverArgs(port),
        [&] {
            auto env = home.env();
            env.push_back("QN_STUB_RECORD=" + record.string());
            env.push_back("XDG_CACHE_HOME=" + (home.folder.path() / "cache").string());
            return env;
        }(),
        home.folder.path() / "update.out");
    ASSERT_TRUE(p->waitFor("Control UI: ", 30000)) << p->output();
    const auto update = [&] { return curl("GET", base + "/api/status").json()["update"]; };
    const auto waitPhase = [&](const std::string& phase) {
        for (int i = 0; i < 300; ++i) {
            if (update().getString("phase", "") == phase) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    EXPECT_EQ(curl("POST", base + "/api/update/check").status, 202);
    ASSERT_TRUE(waitPhase("available")) << update().dump();
    EXPECT_EQ(update()["offer"].getString("version", ""), "27.0.1");
    const auto log = curl("GET", base + "/api/update/changelog");
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.body, "Everything is new.");

    EXPECT_EQ(curl("POST", base + "/api/update/install").status, 202);
    ASSERT_TRUE(waitPhase("failed")) << update().dump();
    EXPECT_EQ(update().getString("error", ""),
              "the downloaded setup is not correctly signed (content verify error), it was not started");
    const fs::path downloads = home.folder.path() / "cache" / "Varnel-LumoraNative-Update";
    EXPECT_FALSE(fs::exists(downloads / "LumoraNativeSetup_27.0.1.exe"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record));

    host.put("LumoraNativeSetup.exe", setup);
    EXPECT_EQ(curl("POST", base + "/api/update/install").status, 202);
    EXPECT_EQ(p->wait(30000), 0) << p->output();
    ASSERT_TRUE(qn::test::waitUntil([&] { return fs::exists(record); }, 10000));
    EXPECT_EQ(readText(record).substr(0, 80), "arg /SILENT\narg /SUPPRESSMSGBOXES\narg /NORESTART\narg /CLOSEAPPLICATIONS\narg /UPD");
    EXPECT_NE(p->output().find("Update: setup 27.0.1 started, quitting"), std::string::npos) << p->output();
    BusyPort again(port);
    EXPECT_TRUE(again.ok()); // the port is free for the new version
}

} // namespace
} // namespace lumoranative::test
