// LumoraNative as a real process on a desktop of the test's own (Xvfb with
// openbox): its dialogs and boxes open and close, cancelled or chosen, and
// the program stays on air afterwards.
#include "AppTestSupport.h"

#include "PrivateDisplay.h"

#include <qn/test/Wait.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(QN_BINARY_DIR) / "app" / "LumoraNative";

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The first window whose title is exactly `title`, waited for (bounded).
std::string waitForWindow(const std::string& title, int timeoutMs) {
    std::string id;
    qn::test::waitUntil(
        [&] {
            id = shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
            return !id.empty();
        },
        timeoutMs, 100);
    return id;
}

bool windowGone(const std::string& id, int timeoutMs) {
    return qn::test::waitUntil([&] { return shell("xdotool getwindowname " + id + " 2>/dev/null").empty(); },
                               timeoutMs, 100);
}

// Keys typed into a window as its user would: on the keyboard, once the
// window manager has given it the focus.
void typeInto(const std::string& window, const std::string& text, const std::string& key) {
    shell("xdotool windowactivate --sync " + window + " 2>/dev/null");
    if (!text.empty()) {
        // The field may hold a proposal: replaced, not added to.
        shell("xdotool key ctrl+a");
        shell("xdotool type --delay 5 '" + text + "'");
    }
    shell("xdotool key " + key);
}

class DesktopRun {
public:
    DesktopRun() {
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        Json config = Json::object();
        config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
        config["channel"]["lumora"]["port"] = freePort();
        config["checkForUpdates"] = false;
        writeText(base() / "config.json", config.dump(2));
    }
    ~DesktopRun() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    fs::path base() const { return folder.path() / "data" / "Varnel" / "LumoraNative"; }
    fs::path runtime() const { return folder.path() / "run"; }
    std::string output(std::size_t index) const { return readText(outPath(index)); }

    pid_t start(std::vector<std::string> args) {
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "XDG_DATA_HOME" && name != "XDG_RUNTIME_DIR" && name != "QT_QPA_PLATFORM")
                environment.push_back(entry);
        }
        environment.push_back("XDG_DATA_HOME=" + (folder.path() / "data").string());
        environment.push_back("XDG_RUNTIME_DIR=" + runtime().string());
        environment.push_back("QT_QPA_PLATFORM=xcb");
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = outPath(pids_.size()).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        pids_.push_back(pid);
        return pid;
    }
    // The exit code, or -1 when it did not end in time.
    int wait(pid_t pid, int timeoutMs) {
        int code = -1;
        qn::test::waitUntil(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                std::erase(pids_, pid);
                return true;
            },
            timeoutMs, 20);
        return code;
    }

    TempFolder folder;

private:
    fs::path outPath(std::size_t index) const { return folder.path() / (std::to_string(index) + ".out"); }
    std::vector<pid_t> pids_;
};

class DesktopDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "no X display";
        if (shell("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
        display.startHelper({"openbox"});
        port = freePort();
        pid = run.start({"--port=" + std::to_string(port), "--bind=127.0.0.1", "--hidden"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(qn::test::waitUntil([&] { return run.output(0).find("Control UI:") != std::string::npos; }, 60000,
                                        50))
            << run.output(0);
        ASSERT_TRUE(onAir()) << run.output(0);
    }
    void TearDown() override {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        EXPECT_EQ(run.wait(pid, 30000), 0) << run.output(0);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The program answers and its channel still runs.
    bool onAir() {
        return qn::test::waitUntil(
            [&] {
                const auto status = curl("GET", url("/api/status"));
                return status.status == 200 && status.json()["channel"]["status"].get("running").asBool(false);
            },
            20000, 200);
    }

    qn::test::PrivateDisplay display;
    DesktopRun run;
    std::uint16_t port = 0;
    pid_t pid = -1;
};

// Each dialog of the control API, cancelled and chosen.
TEST_F(DesktopDialogsTest, ClosingADialogEitherWayLeavesTheProgramOnAir) {
    const fs::path layouts = run.folder.path() / "Layouts";
    fs::create_directories(layouts);
    const fs::path opened = run.folder.path() / "Opened.LumoraNativeConfig";
    struct Case {
        std::string route;
        std::string body;
        std::string title;
        std::string typed; // empty with Escape: cancelled
        std::string key;
        std::function<void(const CurlAnswer&)> check;
    };
    const auto cancelled = [](const CurlAnswer& a) {
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(a.json().get("cancelled").asBool(false)) << a.body;
    };
    const auto named = [](const std::string& name) {
        return [name](const CurlAnswer& a) {
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(a.json()["configuration"].getString("name", ""), name) << a.body;
        };
    };
    const std::string folderBody = Json{{"title", "Pick the layouts"}, {"folder", layouts.string()}}.dump();
    const std::vector<Case> cases = {
        {"/api/ui/pick-folder", folderBody, "Pick the layouts", "", "Escape", cancelled},
        {"/api/ui/pick-folder", folderBody, "Pick the layouts", layouts.string(), "Return",
         [&](const CurlAnswer& a) {
             EXPECT_EQ(a.status, 200) << a.body;
             EXPECT_EQ(fs::path(a.json().getString("folder", "")), layouts) << a.body;
         }},
        {"/api/config/new", "{}", "New configuration", "", "Escape", cancelled},
        {"/api/config/new", "{}", "New configuration", (run.folder.path() / "Made").string(), "Return", named("Made")},
        {"/api/config/save-as", "{}", "Save the configuration as", "", "Escape", cancelled},
        {"/api/config/save-as", "{}", "Save the configuration as", opened.string(), "Return", named("Opened")},
        {"/api/config/open", "{}", "Open a configuration", "", "Escape", cancelled},
        {"/api/config/open", "{}", "Open a configuration", (run.folder.path() / "Made.LumoraNativeConfig").string(),
         "Return", named("Made")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.key);
        auto answer = std::async(std::launch::async, [&] { return curl("POST", url(c.route), &c.body); });
        const std::string window = waitForWindow(c.title, 20000);
        ASSERT_FALSE(window.empty()) << "no dialog \"" << c.title << "\"\n" << run.output(0);
        // Keys typed before the dialog has its focus are lost: typed again.
        for (int tries = 0; tries < 5; ++tries) {
            typeInto(window, c.typed, c.key);
            if (answer.wait_for(std::chrono::seconds(3)) == std::future_status::ready) break;
        }
        c.check(answer.get());
        EXPECT_TRUE(windowGone(window, 5000));
        ASSERT_TRUE(onAir()) << run.output(0);
    }
    EXPECT_EQ(run.output(0).find("Control server stopped"), std::string::npos) << run.output(0);
}

// A second start hands over a file that cannot be opened: the first shows
// its error box; closing it by either key keeps the first on air.
TEST_F(DesktopDialogsTest, TheBoxAfterAFailedHandOverClosesWithoutEndingTheProgram) {
    const fs::path missing = run.folder.path() / "Gone.LumoraNativeConfig";
    for (const std::string key : {"Return", "Escape"}) {
        SCOPED_TRACE(key);
        const pid_t second = run.start({missing.string()});
        EXPECT_EQ(run.wait(second, 30000), 0);
        const std::string box = waitForWindow("Varnel Lumora Native", 20000);
        ASSERT_FALSE(box.empty()) << run.output(0);
        for (int tries = 0; tries < 5 && !windowGone(box, 0); ++tries) {
            typeInto(box, "", key);
            windowGone(box, 3000);
        }
        EXPECT_TRUE(windowGone(box, 0));
        ASSERT_TRUE(onAir()) << run.output(0);
    }
    EXPECT_EQ(run.output(0).find("Control server stopped"), std::string::npos) << run.output(0);
}

} // namespace
} // namespace lumoranative::test
