#include <qn/capture/V4l2Io.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace qn::capture {

namespace {

namespace fs = std::filesystem;

// video2 before video10.
bool nodeOrder(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

class SystemV4l2Io final : public V4l2Io {
public:
    std::vector<std::string> videoNodes() override {
        std::vector<std::string> nodes;
        std::error_code ec;
        for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("video", 0) == 0 && name.size() > 5 &&
                std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                nodes.push_back(it->path().string());
        }
        std::sort(nodes.begin(), nodes.end(), nodeOrder);
        return nodes;
    }
    std::string deviceLink(const std::string& node) override {
        std::error_code ec;
        const fs::path target = fs::canonical(node, ec);
        if (ec) return {};
        std::vector<std::string> links;
        for (fs::directory_iterator it("/dev/v4l/by-id", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            if (fs::canonical(it->path(), ec2) == target && !ec2) links.push_back(it->path().string());
        }
        std::sort(links.begin(), links.end());
        return links.empty() ? std::string() : links.front();
    }
    std::string deviceName(const std::string& node) override {
        std::ifstream in("/sys/class/video4linux/" + fs::path(node).filename().string() + "/name");
        std::string name;
        std::getline(in, name);
        return name;
    }
    int open(const std::string& node, int flags) override { return ::open(node.c_str(), flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        int r;
        do r = ::ioctl(fd, request, argument);
        while (r < 0 && errno == EINTR);
        return r;
    }
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
};

} // namespace

std::shared_ptr<V4l2Io> systemV4l2Io() {
    static const auto io = std::make_shared<SystemV4l2Io>();
    return io;
}

} // namespace qn::capture
