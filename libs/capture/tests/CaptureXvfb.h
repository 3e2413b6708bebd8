#pragma once

// An X server of the capture tests' own (they change its monitors) and test
// windows made by a helper program in another process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qn::capture::testing {

// A child process with its standard input and output on pipes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& display, bool quiet = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        std::vector<char*> envp, args;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argCopy = argv;
        for (auto& a : argCopy) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { finish(); }

    // One line of output, or empty when none came within the time.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char ch = 0;
            if (read(output_, &ch, 1) != 1) return {};
            if (ch == '\n') return line;
            line += ch;
        }
    }
    void writeLine(const std::string& text) {
        const std::string line = text + "\n";
        if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("child input");
    }
    // Closes its input and waits up to 5 s for it to end, then kills it.
    int finish() {
        if (pid_ <= 0) return status_;
        if (input_ >= 0) close(input_);
        input_ = -1;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) break;
            if (i == 499) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
            }
            usleep(10000);
        }
        if (output_ >= 0) close(output_);
        output_ = -1;
        pid_ = -1;
        return status_;
    }
    void terminate() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int status_ = -1;
};

// Runs a program to its end (bounded), answering its exit code.
inline int runProgram(const std::vector<std::string>& argv, const std::string& display) {
    ChildProcess child(argv, display);
    int status = child.finish();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Xvfb on a free display number it picks itself; kept across client
// disconnects so monitors set by xrandr stay.
class XvfbServer {
public:
    explicit XvfbServer(const std::string& size = "1920x1080x24")
        : process_({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", size}, "", true) {
        const std::string number = process_.readLine(std::chrono::seconds(20));
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number;
    }
    ~XvfbServer() {
        process_.terminate();
        process_.finish();
    }
    const std::string& display() const { return display_; }

private:
    ChildProcess process_;
    std::string display_;
};

#ifdef QN_CAPTURE_TEST_WINDOW
inline std::string testWindowProgram() {
    return QN_CAPTURE_TEST_WINDOW;
}
#else
inline std::string testWindowProgram() {
    return {};
}
#endif

// A window of the helper program; gone when this is destroyed.
class TestWindow {
public:
    TestWindow(const std::string& display, std::vector<std::string> args, std::string program = testWindowProgram())
        : process_(withProgram(std::move(program), std::move(args)), display) {
        const std::string line = process_.readLine();
        if (line.empty()) throw std::runtime_error("test window did not start");
        id_ = static_cast<std::uint32_t>(std::stoul(line));
    }
    std::uint32_t id() const { return id_; }
    pid_t pid() const { return process_.pid(); }
    // A command to the helper; true once it has been carried out.
    bool command(const std::string& text) {
        process_.writeLine(text);
        return process_.readLine() == "ok";
    }
    void close() { process_.finish(); }

private:
    static std::vector<std::string> withProgram(std::string program, std::vector<std::string> args) {
        args.insert(args.begin(), std::move(program));
        return args;
    }
    ChildProcess process_;
    std::uint32_t id_ = 0;
};

} // namespace qn::capture::testing
