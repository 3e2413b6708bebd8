#include "TestSupport.h"

#include "lumoranative/SingleInstance.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace lumoranative::test {
namespace {

// Points $XDG_RUNTIME_DIR at a private folder of the test.
class RuntimeFolder {
public:
    RuntimeFolder() {
        ::chmod(folder.path().c_str(), 0700);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved = old;
        hadOld = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    }
    ~RuntimeFolder() {
        if (hadOld)
            ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    TempFolder folder;
    std::string saved;
    bool hadOld = false;
};

void putU32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Sends raw bytes to the listener; the answer byte, or -1 when it closed.
int rawAsk(const std::string& name, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = instanceSocketPath(name).string();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -2;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    unsigned char answer = 0;
    const auto got = ::recv(fd, &answer, 1, 0);
    ::close(fd);
    return got == 1 ? answer : -1;
}

std::string copyData(std::uint32_t tag, const std::string& path, std::uint32_t length) {
    std::string m;
    putU32(m, copyDataMessage);
    putU32(m, tag);
    putU32(m, length);
    return m + path;
}

TEST(SingleInstance, NamesAndFolders) {
    EXPECT_EQ(instanceNameFor(""), "Varnel.LumoraNative");
    EXPECT_EQ(instanceNameFor("b"), "Varnel.LumoraNative.b");
    EXPECT_EQ(dataFolderFor("/d/Varnel/LumoraNative", ""), std::filesystem::path("/d/Varnel/LumoraNative"));
    EXPECT_EQ(dataFolderFor("/d/Varnel/LumoraNative", "b"), std::filesystem::path("/d/Varnel/LumoraNative/instances/b"));
}

TEST(SingleInstance, RuntimeFolderOpenToOthersIsNotUsed) {
    RuntimeFolder runtime;
    EXPECT_EQ(instanceRuntimeFolder(), runtime.folder.path());
    ::chmod(runtime.folder.path().c_str(), 0755);
    const auto fallback = instanceRuntimeFolder();
    EXPECT_NE(fallback, runtime.folder.path());
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// Another open of the lock file stands for another process.
bool lockFree(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(SingleInstance, LockIsHeldUntilReleased) {
    RuntimeFolder runtime;
    ASSERT_TRUE(acquireSingleInstance("T.lock"));
    EXPECT_EQ(currentInstanceName(), "T.lock");
    const auto file = runtime.folder.path() / "T.lock.lock";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(lockFree(file));
    releaseSingleInstance();
    releaseSingleInstance(); // once only; later calls do nothing
    EXPECT_TRUE(lockFree(file));
}

TEST(SingleInstance, HandOverAndActivation) {
    RuntimeFolder runtime;
    std::mutex m;
    std::vector<std::string> files;
    std::atomic<int> activations{0};
    InstanceListener::Handlers h;
    h.activate = [&] { ++activations; };
    h.openFile = [&](std::string p) {
        std::lock_guard lock(m);
        files.push_back(std::move(p));
    };
    std::string error;
    auto listener = InstanceListener::start("T.one", h, &error);
    ASSERT_TRUE(listener) << error;
    struct stat st {};
    ASSERT_EQ(::stat(instanceSocketPath("T.one").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(handOverFile("T.one", "/shows/Ä show.LumoraNativeConfig"));
    EXPECT_TRUE(activateRunningInstance("T.one"));
    EXPECT_EQ(activations.load(), 1);
    {
        std::lock_guard lock(m);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0], "/shows/Ä show.LumoraNativeConfig");
    }

    // Odd lengths are fine for UTF-8; a zero length, another tag, a length
    // beyond the limit or a message kind of nobody's are refused.
    struct Case {
        std::string bytes;
        int answer;
    };
    const std::vector<Case> cases = {
        {copyData(handOverTag, "/a/b.x", 6), 1},
        {copyData(handOverTag, "/ab", 3), 1},
        {copyData(handOverTag, "", 0), 0},
        {copyData(0x4C554E44, "/a/b.x", 6), 0},
        {copyData(handOverTag, "", 1u << 30), 0},
        {std::string("\0\0\0\x07", 4), 0},
        {copyData(handOverTag, "/a", 20), -1}, // shorter than announced: no answer
    };
    for (const auto& c : cases) EXPECT_EQ(rawAsk("T.one", c.bytes), c.answer) << c.bytes.size();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(files.size(), 3u);
    }
}

TEST(SingleInstance, WithoutOpenHandlerFilesAreRefused) {
    RuntimeFolder runtime;
    std::string error;
    auto listener = InstanceListener::start("T.two", {}, &error);
    ASSERT_TRUE(listener) << error;
    EXPECT_FALSE(handOverFile("T.two", "/a.LumoraNativeConfig"));
    EXPECT_TRUE(activateRunningInstance("T.two"));
}

TEST(SingleInstance, NobodyListeningGivesUpAfterFortyLooks) {
    RuntimeFolder runtime;
    EXPECT_FALSE(activateRunningInstance("T.none"));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(handOverFile("T.none", "/a.LumoraNativeConfig"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_GE(ms.count(), 40 * 250 - 100);
}

TEST(SingleInstance, ListenerReplacesAStaleSocketAndRemovesOnlyItsOwn) {
    RuntimeFolder runtime;
    const auto path = instanceSocketPath("T.three");
    writeText(path, "stale");
    std::string error;
    auto first = InstanceListener::start("T.three", {}, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_TRUE(activateRunningInstance("T.three"));
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace lumoranative::test
