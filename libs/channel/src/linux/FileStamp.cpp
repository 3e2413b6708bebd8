#include "qn/channel/LayoutPaths.h"

#include <sys/stat.h>

namespace qn::channel {

namespace {
// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr std::int64_t kSecondsTo1970 = 11644473600;
} // namespace

std::optional<FileStamp> fileStamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.writeTime = (static_cast<std::int64_t>(st.st_mtim.tv_sec) + kSecondsTo1970) * 10'000'000 +
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 100;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    return stamp;
}

} // namespace qn::channel
