// LumoraNative's tray item and notifications, with the program as a real
// process on a private session bus whose tray host and notification service
// are the tests' own (tray-session.sh, tray_host.py). The display is the test
// run's Xvfb.
#include "AppTestSupport.h"

#include "lumoranative/Tray.h"

#include <qn/test/Wait.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(QN_BINARY_DIR) / "app" / "LumoraNative";

// An unset variable reads as an empty string, since std::string must not be built from a null
// pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Every JSON line the tray host recorded.
std::vector<Json> recorded() {
    // Reads the record anew on every call, so a polling test sees lines added meanwhile. A line
    // that does not parse is skipped, and a file that cannot be opened gives no events.
    std::vector<Json> events;
    std::istringstream in(readText(env("QN_TRAY_RECORD")));
    for (std::string line; std::getline(in, line);)
        if (auto json = Json::parse(line)) events.push_back(*json);
    return events;
}

// The service names in recorded order, repeats included. Tests note the size beforehand, wait for
// it to grow and then take back() as the newest item.
std::vector<std::string> items() {
    std::vector<std::string> services;
    for (const auto& e : recorded())
        if (e.getString("event", "") == "item") services.push_back(e.getString("service", ""));
    return services;
}

bool notified(const std::string& summary, const std::string& body) {
    for (const auto& e : recorded())
        if (e.getString("event", "") == "notify" && e.getString("summary", "") == summary &&
            e.getString("body", "") == body)
            return true;
    return false;
}

// Returns the command's standard output without its trailing newlines, so callers can compare with
// plain text. The exit status is not reported, and a failed popen gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// For commands run for their effect. The tests name their TrayRun `run`, which hides the function
// run() there, while this name stays reachable.
void run_command(const std::string& command) { (void)run(command); }

std::string menuOf(const std::string& service) { return run("/usr/bin/python3 " + env("QN_TRAY_MENU") + " " + service); }
// The label goes through a shell, so the single quotes keep one with spaces together as one
// argument; a label must not hold a single quote itself.
std::string click(const std::string& service, const std::string& label) {
    return run("/usr/bin/python3 " + env("QN_TRAY_MENU") + " " + service + " '" + label + "'");
}

// A run of the program with a private home, a fake xdg-open that records
// what the program opens, and the bus and display of the session.
class TrayRun {
public:
    TrayRun() {
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        fs::create_directories(bin());
        // The script appends its first argument as a line to opened.txt, so several calls would
        // show up as several lines.
        writeText(bin() / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (folder.path() / "opened.txt").string() + "\"\n");
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
        Json config = Json::object();
        config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
        // The tests start the program with another port in --port and expect that one in the
        // opened address, so the command line has to win over this setting.
        config["channel"]["lumora"]["port"] = freePort();
        config["checkForUpdates"] = false;
        writeText(base() / "config.json", config.dump(2));
    }
    ~TrayRun() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    fs::path runtime() const { return folder.path() / "run"; }
    fs::path bin() const { return folder.path() / "bin"; }
    // Lies below the XDG_DATA_HOME that start() sets, so the program finds the config.json the
    // constructor wrote there.
    fs::path base() const { return folder.path() / "data" / "Varnel" / "LumoraNative"; }
    // Empty until something was opened, because readText() gives an empty string for a missing
    // file; tests poll on that.
    std::string opened() const { return readText(folder.path() / "opened.txt"); }
    std::string output(int index) const { return readText(folder.path() / (std::to_string(index) + ".out")); }

    pid_t start(std::vector<std::string> args) {
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of `all`, so that vector must be complete first: a
        // later insertion could move the strings and leave the pointers dangling. The spawn call
        // needs the null entry as the end of the list.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Copies the inherited environment without the four names set below. Appending alone would
        // leave two entries of one name, and a lookup usually returns the first, the inherited
        // one.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "XDG_DATA_HOME" && name != "XDG_RUNTIME_DIR" && name != "PATH" && name != "QT_QPA_PLATFORM")
                environment.push_back(entry);
        }
        environment.push_back("XDG_DATA_HOME=" + (folder.path() / "data").string());
        environment.push_back("XDG_RUNTIME_DIR=" + runtime().string());
        // The fake xdg-open is found first because its folder leads; the rest of the path stays
        // for other programs.
        environment.push_back("PATH=" + bin().string() + ":" + env("PATH"));
        environment.push_back("QT_QPA_PLATFORM=xcb");
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The number is the count of runs still in `pids`: 0.out for the first, 1.out for a second
        // started while the first is listed. wait() takes ended runs out, so a start after that
        // can get a used number, and O_TRUNC then empties the older output.
        const std::string out = (folder.path() / (std::to_string(pids.size()) + ".out")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order they were added, so standard error joins the output file
        // only because descriptor 1 was opened before this.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
        return pid;
    }
    // The exit code, or -1 when it did not end in time.
    int wait(pid_t pid, int timeoutMs) {
        int code = -1;
        qn::test::waitUntil(
            [&] {
                int status = 0;
                // WNOHANG makes waitpid return 0 while the process runs, so the poll goes on until
                // the process has ended and been reaped.
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                // A process ended by a signal has no exit code and gives -1, the same as a
                // timeout.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                // Once reaped, the number can belong to another process, so it must leave the list
                // the destructor kills from.
                std::erase(pids, pid);
                return true;
            },
            timeoutMs, 20);
        return code;
    }

    TempFolder folder;
    std::vector<pid_t> pids;
};

// Extra arguments, such as a file to open, come after the fixed ones.
std::vector<std::string> args(std::uint16_t port, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--port=" + std::to_string(port), "--bind=127.0.0.1", "--hidden"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so an ordinary test run without
        // the session passes over these tests.
        if (env("QN_TRAY_RECORD").empty()) GTEST_SKIP() << "runs through tray-session.sh";
        ASSERT_FALSE(env("DISPLAY").empty()) << "needs the test run's display (scripts/services.sh)";
    }
};

} // namespace

TEST(TrayTexts, NotificationsAreCutAtCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string cut;
    };
    const std::string seventy(70, 'x');
    // The count is in characters, not bytes: of the five bytes in the third text, a count of 2
    // keeps the two-byte é and the t, three bytes in all. The four-byte character after "ab" fits
    // a count of 3 and gives six bytes.
    const Case cases[] = {
        {seventy, 63, std::string(63, 'x')},
        {"short", 63, "short"},
        {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},           // é counts as one
        {"ab\xf0\x9f\x8e\xac", 3, "ab\xf0\x9f\x8e\xac"}, // a four-byte character whole
        {"ab\xf0\x9f\x8e", 3, "ab"},                     // a character already cut off is not passed on
    };
    for (const Case& c : cases) EXPECT_EQ(cutCharacters(c.text, c.count), c.cut) << c.text;
}

TEST_F(Tray, TheItemItsMenuAndQuit) {
    TrayRun run;
    const auto port = freePort();
    // The record holds the items of earlier runs of this session too.
    const std::size_t known = items().size();
    const pid_t pid = run.start(args(port));
    ASSERT_TRUE(qn::test::waitUntil([&] { return items().size() > known; }, 30'000)) << run.output(0);
    const std::string service = items().back();
    EXPECT_EQ(menuOf(service),
              R"(["Open Varnel Lumora Native", "Open Control UI in Browser", "Check for updates", "-", "Quit"])");
    // The control UI in the browser, as this build's window.
    EXPECT_EQ(click(service, "Open Control UI in Browser"), "clicked");
    ASSERT_TRUE(qn::test::waitUntil([&] { return !run.opened().empty(); }, 10'000));
    // The newline comes from the script's echo. Comparing the whole file also shows that nothing
    // else was opened.
    EXPECT_EQ(run.opened(), "http://127.0.0.1:" + std::to_string(port) + "/\n");
    EXPECT_EQ(click(service, "Quit"), "clicked");
    EXPECT_EQ(run.wait(pid, 30'000), 0) << run.output(0);
}

TEST_F(Tray, AHandedOverFileIsNotifiedAndARestartedHostGetsTheItemAgain) {
    TrayRun run;
    const auto port = freePort();
    const std::size_t known = items().size();
    const pid_t pid = run.start(args(port));
    // Up before the second start, which must find it running.
    ASSERT_TRUE(qn::test::waitUntil([&] { return items().size() > known; }, 30'000)) << run.output(0);
    // Taken after the first item has appeared, so a larger count later means that an item was
    // registered again.
    const std::size_t before = items().size();

    const fs::path show = run.folder.path() / "Show.LumoraNativeConfig";
    writeText(show, R"({"type": "lumoraNativeConfig", "channel": {"name": "Handed over"}})");
    // Same port and data folder as the running program: this process is expected to hand the file
    // over and end with 0, while the first one shows the notification.
    const pid_t second = run.start(args(port, {show.string()}));
    EXPECT_EQ(run.wait(second, 20'000), 0) << run.output(1) << "\n---\n" << run.output(0);
    EXPECT_TRUE(qn::test::waitUntil(
        [] { return notified("Varnel Lumora Native", "Configuration opened: Show.LumoraNativeConfig"); }, 10'000))
        << readText(env("QN_TRAY_RECORD"));
    // The window is shown for it: the control window's engine starts on its profile.
    EXPECT_TRUE(qn::test::waitUntil(
        [&] { return fs::exists(run.base() / "cef" / "control" / "Default" / "Preferences"); }, 10'000));

    // The panel restarts: the tray host goes and comes back.
    std::string hostPid;
    // The last "ready" event wins, which is the current host when the record holds several.
    for (const auto& e : recorded())
        if (e.getString("event", "") == "ready") hostPid = std::to_string(e.getInt("pid", 0));
    ASSERT_FALSE(hostPid.empty());
    run_command("kill " + hostPid);
    // Gone once its names are free (a killed host stays a zombie of the session script).
    const auto hostOnBus = [] {
        // The qualified name is needed because the local TrayRun `run` hides the function.
        return lumoranative::test::run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                   "org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher")
                   .find("boolean true") != std::string::npos;
    };
    ASSERT_TRUE(qn::test::waitUntil([&] { return !hostOnBus(); }, 10'000));
    // Runs in the background with its output redirected. Otherwise the host would hold the pipe
    // open and run() would keep reading until the host ended.
    run_command("/usr/bin/python3 " + env("QN_TRAY_HOST") + " " + env("QN_TRAY_RECORD") + " >/dev/null 2>&1 &");
    EXPECT_TRUE(qn::test::waitUntil([&] { return items().size() > before; }, 20'000))
        << readText(env("QN_TRAY_RECORD")) << run.output(0);

    ::kill(pid, SIGTERM);
    // Exit code 0 shows that the program handled SIGTERM and shut down itself; death by the signal
    // would give -1.
    EXPECT_EQ(run.wait(pid, 20'000), 0) << run.output(0);
}

} // namespace lumoranative::test
