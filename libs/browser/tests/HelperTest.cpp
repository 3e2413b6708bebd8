#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Finished {
    int exitCode = -1;
    std::string output;
};

Finished runProgram(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(99);
    }
    close(out[1]);
    Finished run;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qn-helper-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        helper = folder / "LumoraNativeHelper";
        fs::copy_file(QN_HELPER, helper);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
    fs::path helper;
};

TEST_F(HelperTest, HandsItsArgumentsUnchangedToTheEngineNextToItAndEndsWithItsCode) {
    // A stand-in engine that records what it got and ends with 7.
    const fs::path engine = folder / "chromium-headless-shell";
    {
        std::ofstream script(engine);
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\nexit 7\n";
    }
    fs::permissions(engine, fs::perms::owner_all);
    const std::vector<std::string> args = {"--type=renderer", "two words", "quote\"s and 'single'", "", "--x=$HOME;ls"};
    Finished run = runProgram(helper.string(), args);
    EXPECT_EQ(run.exitCode, 7) << run.output;
    std::ifstream in(folder / "args.txt");
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) {
        got.push_back(line);
    }
    EXPECT_EQ(got, args);
}

TEST_F(HelperTest, FallsBackToTheDebianEngine) {
    std::vector<std::string> args;
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
    }
    args.push_back("--version");
    Finished run = runProgram(helper.string(), args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Chromium"), std::string::npos) << run.output;
}

TEST_F(HelperTest, StartedByHandItReturnsAtOnceAndStartsNothing) {
    // A stand-in engine that would leave a mark if it were started.
    const fs::path engine = folder / "chromium-headless-shell";
    {
        std::ofstream script(engine);
        script << "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nexit 0\n";
    }
    fs::permissions(engine, fs::perms::owner_all);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--headless"}, {"http://example.invalid/"}, {"--remote-debugging-port=9222"}}) {
        const auto start = std::chrono::steady_clock::now();
        Finished run = runProgram(helper.string(), args);
        EXPECT_EQ(run.exitCode, 255) << run.output;
        EXPECT_EQ(run.output, "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(fs::exists(folder / "started")) << (args.empty() ? "(no arguments)" : args[0]);
    }
    // The program's own command lines still reach the engine.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--remote-debugging-pipe", "--headless"},
                                                 {"--type=renderer"}, {"--version"}}) {
        EXPECT_EQ(runProgram(helper.string(), args).exitCode, 0) << args[0];
        EXPECT_TRUE(fs::exists(folder / "started")) << args[0];
        fs::remove(folder / "started");
    }
}

} // namespace
