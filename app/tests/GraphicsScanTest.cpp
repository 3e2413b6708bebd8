// Scans of graphics folders far larger or deeper than any real one: the walk
// is bounded and says so once, and while one lookup walks, the others answer
// at once from the last complete scan. Which folder the walk has opened is
// seen through inotify, so no test waits on a clock for it.

#include "TestSupport.h"

#include "lumoranative/GraphicsLibrary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

std::string manifest(const std::string& id) {
    return R"({"$schema":"https://ograf.ebu.io/v1/specification/json-schemas/graphics/schema.json","id":")" + id +
           R"(","name":"N","main":"g.mjs"})";
}

std::vector<std::string> ids(const std::vector<GraphicsLibrary::Graphic>& graphics) {
    std::vector<std::string> out;
    for (const auto& g : graphics) out.push_back(g.id);
    return out;
}

int countLines(const LogMark& mark, const std::string& part) {
    int n = 0;
    for (const auto& e : mark.since()) n += e.message.find(part) != std::string::npos;
    return n;
}

// `count` empty files in folders of 500 below `folder`.
void makeFiles(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path dir = folder / ("f" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("a" + std::to_string(i)));
    }
}

// Tells when a folder was opened, by whomever.
class OpenWatch {
public:
    OpenWatch() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    int watch(const fs::path& folder) { return inotify_add_watch(fd_, folder.c_str(), IN_OPEN); }
    // Waits up to 30 s for an opening of the folder of `wd`.
    bool waitOpened(int wd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (opened(wd)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    // Whether the folder of `wd` was opened since the last look at it.
    bool opened(int wd) {
        drain();
        return seen_.erase(wd) > 0;
    }
    void forget() {
        drain();
        seen_.clear();
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                seen_.insert(event->wd);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    int fd_;
    std::set<int> seen_;
};

class LargeGraphicsFolder : public ::testing::Test {
protected:
    // 80,000 files two levels down, and a chain of six folders whose last one
    // a walk level by level opens after every other.
    static void SetUpTestSuite() {
        folder = new TempFolder("qn-graphics-large");
        const fs::path root = folder->path() / "graphics";
        writeText(root / "old.ograf.json", manifest("old"));
        makeFiles(root / "bulk", 80000);
        fs::create_directories(last());
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static fs::path root() { return folder->path() / "graphics"; }
    static fs::path last() { return root() / "z1" / "z2" / "z3" / "z4" / "z5" / "last"; }
    static inline TempFolder* folder = nullptr;
};

TEST_F(LargeGraphicsFolder, LookupsAndFileOpensAnswerFromTheLastScanWhileAnotherLookupWalks) {
    GraphicsLibrary library;
    OpenWatch watch;
    const int top = watch.watch(root());
    const int end = watch.watch(last());
    ASSERT_GE(top, 0);
    ASSERT_GE(end, 0);

    // The first walk of a folder: a lookup that comes meanwhile waits for it
    // rather than answer with nothing.
    library.setFolder(root());
    auto first = std::async(std::launch::async, [&] { return ids(library.list()); });
    ASSERT_TRUE(watch.waitOpened(top));
    EXPECT_EQ(ids(library.list()), std::vector<std::string>{"old"});
    EXPECT_EQ(first.get(), std::vector<std::string>{"old"});

    // A graphic added; the next lookup after the pause walks again.
    writeText(root() / "new.ograf.json", manifest("new"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    watch.forget();
    auto walker = std::async(std::launch::async, [&] { return ids(library.list()); });
    ASSERT_TRUE(watch.waitOpened(top));
    const auto old = library.find("old");
    const auto added = library.find("new");
    const auto file = library.openFile("old.ograf.json");
    const bool walkEnded = watch.opened(end);
    EXPECT_FALSE(walkEnded) << "the lookups waited for the walk";
    EXPECT_TRUE(old);
    EXPECT_FALSE(added) << "not before the walk that finds it is complete";
    EXPECT_TRUE(file);
    EXPECT_EQ(walker.get(), (std::vector<std::string>{"new", "old"}));
    EXPECT_TRUE(library.find("new"));
}

TEST_F(LargeGraphicsFolder, AFolderChangedDuringAWalkIsListedByTheLookupThatWalked) {
    GraphicsLibrary library;
    OpenWatch watch;
    const int top = watch.watch(root());
    ASSERT_GE(top, 0);
    const fs::path other = folder->path() / "other";
    writeText(other / "one.ograf.json", manifest("one"));

    library.setFolder(root());
    auto walker = std::async(std::launch::async, [&] { return ids(library.list()); });
    ASSERT_TRUE(watch.waitOpened(top));
    library.setFolder(other); // does not wait for the walk
    EXPECT_EQ(walker.get(), std::vector<std::string>{"one"});
    EXPECT_EQ(ids(library.list()), std::vector<std::string>{"one"});
}

TEST(GraphicsScanBounds, DepthAndEntriesBoundTheWalkWithOneLogLineEach) {
    TempFolder top("qn-graphics-bounds");
    const fs::path deep = top.path() / "deep";
    fs::path at = deep;
    for (int level = 1; level <= 17; ++level) {
        at /= "d" + std::to_string(level);
        writeText(at / ("level" + std::to_string(level) + ".ograf.json"), manifest("level" + std::to_string(level)));
    }
    writeText(deep / "top.ograf.json", manifest("top"));

    // Many entries: the graphics nearest the top are found first.
    const fs::path wide = top.path() / "wide";
    writeText(wide / "top.ograf.json", manifest("top"));
    makeFiles(wide / "bulk", 5000);
    writeText(wide / "bulk2" / "x" / "y" / "below.ograf.json", manifest("below")); // a level below the bulk

    LogMark mark;
    GraphicsLibrary deepLibrary;
    deepLibrary.setFolder(deep);
    GraphicsLibrary wideLibrary(GraphicsLibrary::ScanLimits{16, 2000});
    wideLibrary.setFolder(wide);
    const auto check = [&] {
        const auto found = ids(deepLibrary.list());
        ASSERT_EQ(found.size(), 17u); // levels 1 to 16 and the top
        EXPECT_EQ(found.back(), "top");
        EXPECT_FALSE(deepLibrary.find("level17"));
        EXPECT_TRUE(deepLibrary.find("level16"));
        EXPECT_EQ(ids(wideLibrary.list()), std::vector<std::string>{"top"});
    };
    check();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a second walk of each
    check();
    EXPECT_EQ(countLines(mark, "OGraf: the graphics folder " + deep.string() +
                                   " has folders more than 16 levels deep; their graphics are not listed"),
              1);
    EXPECT_EQ(countLines(mark, "OGraf: the graphics folder " + wide.string() +
                                   " holds more than 2000 files and folders; only the graphics found before them are "
                                   "listed"),
              1);
    EXPECT_EQ(countLines(mark, "levels deep"), 1);
    EXPECT_EQ(countLines(mark, "files and folders"), 1);
}

} // namespace
} // namespace lumoranative::test
