#include "FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qn/channel/BeneathOpen.h"

namespace qn::channel {

namespace {

constexpr std::int64_t kSecondsTo1970 = 11644473600;

FileStamp stampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.writeTime = (static_cast<std::int64_t>(st.st_mtim.tv_sec) + kSecondsTo1970) * 10'000'000 +
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 100;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    return stamp;
}

class Walker {
public:
    Walker(const BeneathFolder& folder, const std::function<void(const std::string&, const FileStamp*)>& visit)
        : folder_(folder), visit_(visit) {}

    // False once the walk must end.
    bool walk(int dirFd, const std::string& prefix) {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return false;
        }
        bool goOn = true;
        while (goOn) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                goOn = errno == 0;
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            unsigned char type = entry->d_type;
            struct stat st {};
            bool haveStat = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                haveStat = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
            }
            const std::string relative = prefix + name;
            if (type == DT_DIR) {
                const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    goOn = errno == EACCES || errno == EPERM;
                    continue;
                }
                goOn = walk(sub, relative + "/");
            } else if (type == DT_REG) {
                const bool readable = haveStat || ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                const FileStamp stamp = readable ? stampOf(st) : FileStamp{};
                visit_(relative, readable ? &stamp : nullptr);
            } else if (type == DT_LNK) {
                // Followed only while it stays inside the folder.
                const FileDescriptor target = folder_.open(relative, O_PATH);
                if (!target || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                const FileStamp stamp = stampOf(st);
                visit_(relative, &stamp);
            }
        }
        ::closedir(dir);
        return goOn;
    }

private:
    const BeneathFolder& folder_;
    const std::function<void(const std::string&, const FileStamp*)>& visit_;
};

} // namespace

void walkFolder(const std::filesystem::path& folder,
                const std::function<void(const std::string& relative, const FileStamp* stamp)>& visit) {
    const BeneathFolder beneath(folder);
    FileDescriptor root = beneath.open({}, O_RDONLY | O_DIRECTORY);
    if (!root) return;
    Walker(beneath, visit).walk(root.release(), "");
}

} // namespace qn::channel
