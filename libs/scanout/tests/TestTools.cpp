#include "TestTools.h"

#include <array>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

namespace qn::scanout::test {

CommandResult runCommand(const std::vector<std::string>& arguments) {
    CommandResult result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 2);
        ::dup2(null, 0);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        result.out.append(buffer.data(), std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<web::Json> probe(const std::filesystem::path& file) {
    const auto r = runCommand({"ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format",
                               "-count_packets", file.string()});
    if (r.exitCode != 0) return std::nullopt;
    return web::Json::parse(r.out);
}

std::vector<FrameColour> frameColours(const std::filesystem::path& file) {
    const auto r = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "frame=color_range,color_space,color_primaries,color_transfer", "-of", "json",
                               file.string()});
    std::vector<FrameColour> colours;
    if (r.exitCode != 0) return colours;
    const auto info = web::Json::parse(r.out);
    if (!info) return colours;
    for (const auto& f : info->get("frames").items())
        colours.push_back({f.getString("color_range", "unknown"), f.getString("color_space", "unknown"),
                           f.getString("color_primaries", "unknown"), f.getString("color_transfer", "unknown")});
    return colours;
}

std::vector<long long> packetPts(const std::filesystem::path& file, const std::string& kind) {
    const auto r = runCommand({"ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                               "packet=pts", "-of", "csv=p=0", file.string()});
    std::vector<long long> pts;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        if (!line.empty() && line != "N/A") pts.push_back(std::stoll(line));
        start = end + 1;
    }
    return pts;
}

std::string decodeRaw(const std::filesystem::path& file, const std::string& kind, const std::string& format,
                      const std::vector<std::string>& extra) {
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:" + kind + ":0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (kind == "v") {
        args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", format, "-"});
    } else {
        args.insert(args.end(), {"-f", format, "-"});
    }
    return runCommand(args).out;
}

} // namespace qn::scanout::test
