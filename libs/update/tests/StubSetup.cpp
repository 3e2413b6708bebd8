// A stand-in setup: writes what it was started with to $QN_STUB_RECORD.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Ends with 2 if the variable is not set and otherwise with 0, even when the record could not be
// written.
int main(int argc, char** argv) {
    const char* record = std::getenv("QN_STUB_RECORD");
    if (!record) return 2;
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    text += "own session " + std::string(::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
    // readlink adds no terminating zero; the zeroed array and the byte held back supply it.
    char stdinTarget[256] = {};
    if (::readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1) > 0) text += std::string("stdin ") + stdinTarget + "\n";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Listing the folder opens a descriptor itself, which must not count as an inherited one.
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) text += "descriptor " + std::to_string(fd) + "\n";
        }
        ::closedir(dir);
    }
    // Renamed once complete, so a test waiting for the record does not read half of it.
    const std::string temp = std::string(record) + ".tmp";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(temp.c_str(), record);
    }
    return 0;
}
