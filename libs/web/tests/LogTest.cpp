#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "qn/web/Log.h"

namespace fs = std::filesystem;

namespace {

struct ChildOutput {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` in a child process whose console streams go to files, with a
// fixed time zone, so the logger's process-wide state starts fresh.
template <typename Body>
ChildOutput inChild(const fs::path& dir, Body body) {
    const fs::path outPath = dir / "out.txt", errPath = dir / "err.txt";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(outPath.c_str(), "w", stdout);
        std::freopen(errPath.c_str(), "w", stderr);
        setenv("TZ", "EST5", 1); // fixed offset, no daylight saving
        tzset();
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    ChildOutput result;
    waitpid(pid, &result.status, 0);
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    return result;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fmt::format("qn-log-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

} // namespace

TEST_F(LogTest, TimeFormInLocalTime) {
    auto r = inChild(dir, [] {
        using namespace std::chrono;
        // 2026-03-14 14:26:53.589 UTC, plus 0.9 ms that is truncated away.
        const auto t = qn::LogTime(qn::LogTicks(17734984135890000LL + 9000));
        std::printf("%s\n", qn::formatLogTime(t).c_str());
        const auto whole = qn::LogTime(qn::LogTicks(17734984130000000LL));
        std::printf("%s\n", qn::formatLogTime(whole).c_str());
    });
    EXPECT_EQ(r.out, "2026-03-14 09:26:53.589\n2026-03-14 09:26:53.000\n");
}

TEST_F(LogTest, LinesLevelsAndStreams) {
    auto r = inChild(dir, [] {
        qn::logDebug("hidden {}", "debug");
        qn::logInfo("info {} {{x}}", 1);
        qn::logWarn("careful {}", "now");
        qn::logError("bad");
        qn::setLogLevel(qn::LogLevel::debug);
        qn::logDebug("shown {} {}", "a", "b");
        qn::log(qn::LogLevel::info, "two\nlines");
    });
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\w+)\] (.*)$)");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> outLines, errLines;
    std::stringstream outs(r.out), errs(r.err);
    for (std::string l; std::getline(outs, l);) outLines.push_back(l);
    for (std::string l; std::getline(errs, l);) errLines.push_back(l);
    ASSERT_EQ(outLines.size(), 4u) << r.out;
    EXPECT_TRUE(std::regex_match(outLines[0], line));
    EXPECT_NE(outLines[0].find(" [info] info 1 {x}"), std::string::npos);
    EXPECT_NE(outLines[1].find(" [debug] shown a b"), std::string::npos);
    EXPECT_NE(outLines[2].find(" [info] two"), std::string::npos);
    EXPECT_EQ(outLines[3], "lines");
    ASSERT_EQ(errLines.size(), 2u) << r.err;
    EXPECT_NE(errLines[0].find(" [warn] careful now"), std::string::npos);
    EXPECT_NE(errLines[1].find(" [error] bad"), std::string::npos);
}

TEST_F(LogTest, FileAppendAndFallback) {
    const fs::path logPath = dir / "logs" / "lumoranative.log";
    const fs::path blocked = dir / "blocked.log";
    fs::create_directories(blocked); // a folder where the file should be
    auto r = inChild(dir, [&] {
        qn::openLogFile(logPath);
        qn::logInfo("first");
        qn::openLogFile(logPath); // reopening appends
        qn::logInfo("second");
        qn::openLogFile(blocked);
        qn::logInfo("third");
        std::printf("pid=%d\n", getpid());
    });
    const std::string file = readAll(logPath);
    EXPECT_NE(file.find("[info] first\n"), std::string::npos);
    EXPECT_NE(file.find("[info] second\n"), std::string::npos);
    EXPECT_EQ(file.find("third"), std::string::npos);
    const auto pidAt = r.out.find("pid=");
    ASSERT_NE(pidAt, std::string::npos);
    const std::string pid = r.out.substr(pidAt + 4, r.out.find('\n', pidAt) - pidAt - 4);
    const fs::path fallback = dir / ("blocked-" + pid + ".log");
    EXPECT_NE(readAll(fallback).find("[info] third\n"), std::string::npos);
    EXPECT_EQ(r.err, fmt::format("Log file {} is not writable, logging to {}\n", blocked.string(), fallback.string()));
}

TEST_F(LogTest, FallbackFailsToConsoleOnly) {
    const fs::path missing = dir / "file-not-folder";
    { std::ofstream(missing) << "x"; }
    const fs::path impossible = missing / "sub" / "x.log"; // parent is a file
    auto r = inChild(dir, [&] {
        qn::openLogFile(impossible);
        qn::logInfo("still here");
    });
    EXPECT_NE(r.err.find("logging to (console only)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("still here"), std::string::npos);
}

// A console that is a pipe whose reader has gone (`program | head -3`):
// the writes fail, logging and the program go on.
TEST_F(LogTest, AClosedConsolePipeStopsNeitherLoggingNorTheProgram) {
    const fs::path logPath = dir / "after.log";
    auto r = inChild(dir, [&] {
        qn::openLogFile(logPath);
        int ends[2];
        if (pipe(ends) != 0) _exit(3);
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        for (int i = 0; i < 3; ++i) {
            qn::logInfo("info {}", i);
            qn::logWarn("warn {}", std::to_string(i));
        }
        const auto kept = qn::recentLogEntries(10);
        if (kept.size() != 6) _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    const std::string file = readAll(logPath);
    EXPECT_NE(file.find("[info] info 2\n"), std::string::npos) << file;
    EXPECT_NE(file.find("[warn] warn 2\n"), std::string::npos) << file;
}

TEST_F(LogTest, RingKeepsLast500) {
    auto r = inChild(dir, [] {
        qn::setLogLevel(qn::LogLevel::warn);
        for (int i = 0; i < 501; ++i) qn::logWarn("n{}", std::to_string(i));
        qn::logInfo("below threshold");
        const auto all = qn::recentLogEntries(1000);
        const auto none = qn::recentLogEntries(0);
        const auto two = qn::recentLogEntries(2);
        std::printf("%zu %s %s %zu %s %s\n", all.size(), all.front().message.c_str(), all.back().message.c_str(),
                    none.size(), two[0].message.c_str(), std::string(qn::logLevelName(two[1].level)).c_str());
    });
    EXPECT_EQ(r.out, "500 n1 n500 0 n499 warn\n");
}

TEST(LogLevelName, Names) {
    EXPECT_EQ(qn::logLevelName(qn::LogLevel::debug), "debug");
    EXPECT_EQ(qn::logLevelName(qn::LogLevel::error), "error");
    EXPECT_EQ(qn::logLevelName(static_cast<qn::LogLevel>(9)), "info");
}
