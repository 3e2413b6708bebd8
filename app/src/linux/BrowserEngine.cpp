// The engine is chromium-headless-shell, started per page through
// LumoraNativeHelper (or through this program when the helper is missing).
#include "lumoranative/BrowserEngine.h"

#include "lumoranative/DesktopShell.h"

#include <qn/web/Log.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace lumoranative::cefhost {

namespace fs = std::filesystem;

namespace {

constexpr const char* engineName = "chromium-headless-shell";
constexpr const char* debianEngine = "/usr/lib/chromium/chromium-headless-shell";
constexpr int probeTimeoutMs = 10000;

// The program's own options; everything else that begins with "--" is for
// the engine.
bool ownOption(const std::string& arg) {
    static const std::array<const char*, 11> names = {"--config", "--web-root", "--port",     "--bind",
                                                      "--no-gpu", "--gpu",      "--hidden",   "--instance",
                                                      "--console", "--verbose", "--help"};
    const std::string name = arg.substr(0, arg.find('='));
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Runs the program and returns its first line of output; none when it did
// not start, did not end in time or ended with another code than 0.
std::optional<std::string> runForAnswer(const fs::path& program, const std::vector<std::string>& args,
                                        std::string* error) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        *error = program.string() + ": " + std::strerror(rc);
        return std::nullopt;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(probeTimeoutMs);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[512];
        const auto got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        *error = program.string() + " did not answer within " + std::to_string(probeTimeoutMs) + " ms";
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = program.string() + (WIFEXITED(status) ? " ended with exit code " + std::to_string(WEXITSTATUS(status))
                                                       : std::string(" was ended by a signal"));
        return std::nullopt;
    }
    const auto end = text.find_first_of("\r\n");
    text = text.substr(0, end);
    if (text.empty()) {
        *error = program.string() + " gave no version";
        return std::nullopt;
    }
    return text;
}

} // namespace

int executeSubProcess(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), subProcessSwitch) == args.end()) return -1;
    std::vector<std::string> candidates{(executablePath().parent_path() / engineName).string(), debianEngine};
    for (const auto& engine : candidates) {
        if (::access(engine.c_str(), X_OK) != 0) continue;
        std::vector<std::string> passed{engine};
        for (const auto& a : args)
            if (a != subProcessSwitch) passed.push_back(a);
        std::vector<char*> argv;
        for (auto& a : passed) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(engine.c_str(), argv.data());
        std::fprintf(stderr, "LumoraNative: cannot start %s: %s\n", engine.c_str(), std::strerror(errno));
        return 127;
    }
    std::fprintf(stderr, "LumoraNative: %s not found (next to this program or %s)\n", engineName, debianEngine);
    return 127;
}

std::optional<std::string> findSoftwareOnlyAdapter(const fs::path& drmClassFolder) {
    // Display-only and virtual drivers: a picture, but nothing to render with.
    static const std::array<const char*, 8> softwareDrivers = {"vgem",      "vkms",   "simpledrm", "simplefb",
                                                               "bochs-drm", "bochs",  "cirrus",    "cirrus-qemu"};
    static const std::regex cardName("card[0-9]+");
    std::error_code ec;
    std::vector<fs::path> cards;
    for (fs::directory_iterator it(drmClassFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (std::regex_match(it->path().filename().string(), cardName)) cards.push_back(it->path());
    }
    std::sort(cards.begin(), cards.end());
    bool anyHardware = false;
    std::optional<std::string> software;
    for (const auto& card : cards) {
        std::string driver;
        std::ifstream uevent(card / "device" / "uevent");
        for (std::string line; std::getline(uevent, line);)
            if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
        if (driver.empty()) {
            const auto link = fs::read_symlink(card / "device" / "driver", ec);
            if (!ec) driver = link.filename().string();
        }
        if (driver.empty()) continue; // nothing to tell what it is: not counted
        const bool isSoftware = std::find(softwareDrivers.begin(), softwareDrivers.end(), driver) != softwareDrivers.end();
        if (!isSoftware) {
            anyHardware = true;
        } else if (!software) {
            software = driver;
        }
    }
    if (anyHardware) return std::nullopt;
    if (software) return *software;
    return std::string("no graphics adapter");
}

qn::browser::EngineOptions ScanoutApp::onBeforeCommandLineProcessing(const std::string& processType,
                                                                     const std::vector<std::string>& programArgs) const {
    qn::browser::EngineOptions options;
    if (!processType.empty()) return options; // sub-processes keep the engine's own
    options.gpu = gpu_;
    options.extraSwitches = engineSwitchesOf(programArgs);
    return options;
}

std::vector<std::string> engineSwitchesOf(const std::vector<std::string>& programArgs) {
    std::vector<std::string> switches;
    for (const auto& arg : programArgs)
        if (arg.rfind("--", 0) == 0 && arg.size() > 2 && !ownOption(arg) && arg != subProcessSwitch)
            switches.push_back(arg);
    return switches;
}

bool initializeEngine(const EngineSettings& settings, const ScanoutApp& app, const std::vector<std::string>& programArgs,
                      std::string* error) {
    std::error_code ec;
    fs::create_directories(settings.dataFolder / "cef" / "default", ec);
    fs::create_directories(settings.dataFolder / "logs", ec);

    qn::browser::EngineOptions options = app.onBeforeCommandLineProcessing("", programArgs);
    options.dataFolder = settings.dataFolder;
    std::vector<std::string> probe;
    if (!settings.subprocessPath.empty()) {
        options.helper = settings.subprocessPath;
    } else {
        // No helper: the engine is started through this program.
        options.helper = executablePath();
        options.extraSwitches.insert(options.extraSwitches.begin(), subProcessSwitch);
        probe.push_back(subProcessSwitch);
    }
    probe.push_back("--version");

    std::string why;
    const auto version = runForAnswer(options.helper, probe, &why);
    if (!version) {
        if (error) *error = why;
        return false;
    }
    qn::logInfo("Browser engine: {} through {} ({} rendering)", *version, options.helper.string(),
                options.gpu ? "GPU" : "software");
    if (std::find(programArgs.begin(), programArgs.end(), "--site-per-process") != programArgs.end())
        qn::logWarn("--site-per-process is not used: this engine cannot pace its off-screen pages beside it "
                    "(\"Frame control is not compatible with --site-per-process\"); site isolation stays as the "
                    "engine has it by default, no isolation is turned off");
    qn::browser::setEngineOptions(std::move(options));
    return true;
}

} // namespace lumoranative::cefhost
