#include "lumoranative/DesktopShell.h"
#include "lumoranative/TextConversion.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lumoranative {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

TEST(TextConversion, RoundTripsAndStopsAtZero) {
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xAC";
    const auto wide = wideFromUtf8(text);
    EXPECT_EQ(wide, u"Gr\u00FC\u00DFe \u20AC \U0001F3AC");
    EXPECT_EQ(utf8FromWide(wide.c_str()), text);
    EXPECT_EQ(wideFromUtf8(std::string("ab\0cd", 5)), u"ab");
    const char16_t embedded[] = u"ab\0cd";
    EXPECT_EQ(utf8FromWide(embedded), "ab");
    EXPECT_EQ(utf8FromWide(nullptr), "");
    EXPECT_EQ(wideFromUtf8(""), u"");
}

TEST(TextConversion, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(wideFromUtf8("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(wideFromUtf8("a\xC3"), u"a\uFFFD");                 // cut short
    EXPECT_EQ(wideFromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");         // overlong
    EXPECT_EQ(wideFromUtf8("\xED\xA0\x80" "x"), u"\uFFFD\uFFFD\uFFFDx"); // encoded surrogate
    EXPECT_EQ(wideFromUtf8("\xE2\x82" "x"), u"\uFFFDx");           // one for the cut-short sequence
    EXPECT_EQ(wideFromUtf8("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD"); // above U+10FFFF
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(utf8FromWide(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Shell, CommandLineArgumentsAreThisProcesssWithoutTheProgram) {
    const auto args = commandLineArguments();
    // ctest starts every case with its filter.
    ASSERT_FALSE(args.empty());
    bool sawFilter = false;
    for (const auto& a : args) sawFilter |= a.rfind("--gtest_filter=", 0) == 0;
    EXPECT_TRUE(sawFilter);
    EXPECT_NE(args.front().find("--gtest"), std::string::npos);
}

TEST(Shell, ExecutableAndHelperPaths) {
    const auto exe = executablePath();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "lumoranative_shell_tests");
    EXPECT_EQ(helperProgramPath(), exe.parent_path() / "LumoraNativeHelper");
}

TEST(Shell, LocalAppDataFollowsXdgAndIsCreated) {
    TempFolder tmp;
    const auto data = tmp.path() / "xdg" / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(knownFolderPath(KnownFolder::localAppData), data);
    EXPECT_TRUE(fs::is_directory(data));
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    ::setenv("HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(knownFolderPath(KnownFolder::localAppData), tmp.path() / ".local" / "share");
    ::unsetenv("XDG_DATA_HOME");
}

// xdg-open, with no desktop, hands the target to $BROWSER: a script that
// records its arguments one per line.
class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = tmp.path() / "record.sh";
        record = tmp.path() / "record.txt";
        test::writeText(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("BROWSER", script.c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                              "DBUS_SESSION_BUS_ADDRESS", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(v);
    }
    std::string waitForRecord() {
        for (int i = 0; i < 200; ++i) {
            auto text = test::readText(record);
            if (!text.empty() && text.back() == '\n') return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return test::readText(record);
    }

    TempFolder tmp;
    fs::path script, record;
};

TEST_F(ShellOpenTest, AddressReachesTheOpenerAsOneArgument) {
    const std::string url = "http://127.0.0.1:8091/?a=1&b=$(touch pwned);c d";
    openInShell(url);
    EXPECT_EQ(waitForRecord(), url + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

TEST_F(ShellOpenTest, RevealOpensAFolderOrTheFolderOfAFile) {
    const auto folder = tmp.path() / "shows";
    fs::create_directories(folder);
    revealInExplorer(folder);
    EXPECT_EQ(waitForRecord(), folder.string() + "\n");
    fs::remove(record);
    const auto file = folder / "show.LumoraNativeConfig";
    test::writeText(file, "{}");
    revealInExplorer(file); // no file manager on the bus here: its folder opens
    EXPECT_EQ(waitForRecord(), folder.string() + "\n");
    fs::remove(record);
    revealInExplorer(folder / "missing.LumoraNativeConfig");
    EXPECT_EQ(waitForRecord(), folder.string() + "\n");
}

// Signals run in a child process: handlers are process-wide.
int runChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(ShellSignals, InterruptCallsTheQuitCallback) {
    for (int sig : {SIGINT, SIGQUIT}) {
        const int code = runChild([sig] {
            std::atomic<bool> quit{false};
            setQuitHandler([&] { quit = true; });
            ::raise(sig);
            for (int i = 0; i < 200 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return quit ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << sig;
    }
}

TEST(ShellSignals, TerminateWaitsForTheShutdown) {
    // The quit callback finishes the shutdown after a while; the process then
    // ends on its own with its own code.
    const int code = runChild([] {
        std::atomic<bool> done{false};
        setQuitHandler([&] {
            std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                signalShutdownComplete();
                done = true;
            }).detach();
        });
        ::raise(SIGTERM);
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done ? 7 : 1;
    });
    EXPECT_EQ(code, 7);
}

TEST(ShellSignals, TerminateWithoutShutdownEndsAfterTheWait) {
    const auto start = std::chrono::steady_clock::now();
    const int code = runChild([] {
        setQuitHandler([] {});
        ::raise(SIGHUP);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 0;
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 128 + SIGHUP);
    EXPECT_GE(elapsed, std::chrono::milliseconds(shutdownWaitMs - 100));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST(ShellSignals, OtherSignalsAreNotOurs) {
    EXPECT_FALSE(consoleCtrlHandler(SIGUSR1));
    EXPECT_TRUE(consoleCtrlHandler(SIGINT)); // no callback yet: handled all the same
}

TEST(ShellConsole, ClosedStandardStreamsAreReopened) {
    const int code = runChild([] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        setUpConsole(false);
        // A file opened now must not land on a standard stream's number.
        const int fd = ::open("/dev/null", O_RDONLY);
        return (fd > STDERR_FILENO && ::fcntl(STDOUT_FILENO, F_GETFD) != -1 && ::fcntl(STDIN_FILENO, F_GETFD) != -1) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace lumoranative

namespace lumoranative {
namespace {

TEST(ShellDialogs, WithoutAUserInterfaceNothingBlocks) {
    test::LogMark mark;
    showErrorBox("no display for this box");
    EXPECT_TRUE(mark.has(qn::LogLevel::error, "no display for this box"));
    EXPECT_FALSE(dialogsAvailable());
    EXPECT_FALSE(chooseFile("t", "", ".json", "", false));
    EXPECT_FALSE(chooseFolder("t", ""));
}

} // namespace
} // namespace lumoranative
