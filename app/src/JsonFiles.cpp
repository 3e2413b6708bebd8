#include "lumoranative/JsonFiles.h"

#include "lumoranative/TextConversion.h"

#include <qn/web/Log.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace lumoranative {

std::optional<qn::web::Json> readJsonFile(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || std::filesystem::is_directory(path, ec)) {
        if (error) *error = "the file can't be read";
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (error) *error = "the file can't be read";
        return std::nullopt;
    }
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::string parseError;
    auto value = qn::web::Json::parse(text, &parseError);
    if (!value && error) *error = parseError;
    return value;
}

namespace {

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::error_code ec;
    const auto parent = path.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    auto temp = path;
    temp += ".tmp";
    // O_NOFOLLOW: a planted link must not redirect the write.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    if ((mode & 077) == 0) ::fchmod(fd, mode); // an existing temp file keeps its old mode otherwise
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        qn::logError("Saving {} failed: {}", pathUtf8(path), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    syncFolder(parent);
    return true;
}

std::optional<std::filesystem::path> keepInvalidFile(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::error_code ec;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        auto kept = path;
        kept += ".invalid-";
        kept += stamp;
        if (attempt > 1) kept += "-" + std::to_string(attempt);
        if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
        std::filesystem::rename(path, kept, ec);
        if (ec) return std::nullopt;
        return kept;
    }
    return std::nullopt;
}

} // namespace lumoranative
