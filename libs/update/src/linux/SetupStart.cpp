/*
 * Makes a downloaded file executable and starts it as a process of its own: new session, default
 * signals, empty standard input and no descriptors of this program beyond output and error. The
 * call returns as soon as the process is started, and a detached thread then waits for its end.
 * Its exit status is dropped, so true says only that it started.
 */
#include "qn/update/Updater.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace qn::update {

bool startSetup(const std::filesystem::path& file, const std::vector<std::string>& arguments, bool* cancelled,
                std::string* error) {
    if (cancelled) *cancelled = false;
    // Gives the system's text and number, so ENOENT reads "No such file or directory (2)".
    const auto fail = [&](int code) {
        if (error) *error = std::string(std::strerror(code)) + " (" + std::to_string(code) + ")";
        return false;
    };
    // Executable for this user alone.
    if (::chmod(file.c_str(), S_IRWXU) != 0) return fail(errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // An inherited lock or listening socket would keep the next start from working.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The mask and default sets given below take effect only with their flags set here. Blocked
    // and ignored signals would otherwise be inherited across the exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    std::vector<std::string> words;
    words.push_back(file.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of words, so words must be complete first: growing it
    // later could move the strings.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence fail(code) below.
    const int code = ::posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) return fail(code);
    // Reaped while this program still runs, so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace qn::update
