#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "../src/linux/BeneathWalk.h"
#include "LayoutTestSupport.h"
#include "qn/channel/BeneathOpen.h"

namespace {

using namespace qn::channel;
using namespace layouttest;
using qn::web::test::RawClient;

// Every case runs with the kernel's beneath-resolution and with the
// element-by-element walk of kernels without it.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    Beneath() {
        allowKernelBeneath(GetParam());
        folder = temp.path() / "layouts";
        outside = temp.path() / "outside";
        writeFile(folder / "in.txt", "in");
        writeFile(folder / "sub" / "deep.txt", "deep");
        writeFile(folder / "sub" / "secret.txt", "inside");
        writeFile(outside / "secret.txt", "SECRET");
        writeFile(outside / "victim.txt", "victim");
    }
    ~Beneath() override { allowKernelBeneath(true); }

    static std::string readAll(const FileDescriptor& fd) {
        std::string text(256, '\0');
        const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }

    TempFolder temp;
    fs::path folder;
    fs::path outside;
};

TEST_P(Beneath, LinksAreFollowedOnlyWhileTheyStayInside) {
    fs::create_symlink(folder / "in.txt", folder / "alias");
    fs::create_symlink("sub/deep.txt", folder / "rel");
    fs::create_symlink("../in.txt", folder / "sub" / "up");
    fs::create_directory_symlink("sub", folder / "linkdir");
    fs::create_directory_symlink(outside, folder / "escape");
    fs::create_symlink("../outside/secret.txt", folder / "relescape");
    fs::create_symlink("../layouts/in.txt", folder / "outandback");
    fs::create_symlink("/", folder / "root");
    fs::create_symlink("loop", folder / "loop");
    fs::create_symlink("missing.txt", folder / "dangling");

    struct Case {
        const char* path;
        const char* content; // null: refused with `error`
        int error;
    };
    const BeneathFolder beneath(folder);
    ASSERT_TRUE(beneath.isOpen());
    for (const Case& c : {Case{"in.txt", "in", 0}, Case{"alias", "in", 0}, Case{"rel", "deep", 0},
                          Case{"sub/up", "in", 0}, Case{"linkdir/up", "in", 0}, Case{"linkdir/deep.txt", "deep", 0},
                          Case{"sub/../in.txt", "in", 0}, Case{"escape/secret.txt", nullptr, EXDEV},
                          Case{"relescape", nullptr, EXDEV}, Case{"outandback", nullptr, EXDEV},
                          Case{"root/etc/passwd", nullptr, EXDEV}, Case{"../outside/secret.txt", nullptr, EXDEV},
                          Case{"loop", nullptr, ELOOP}, Case{"dangling", nullptr, ENOENT}}) {
        errno = 0;
        const FileDescriptor fd = beneath.open(c.path, O_RDONLY);
        if (c.content) {
            ASSERT_TRUE(fd) << c.path << ": " << std::strerror(errno);
            EXPECT_EQ(readAll(fd), c.content) << c.path;
            EXPECT_TRUE(beneath.keepsInside(c.path)) << c.path;
        } else {
            EXPECT_FALSE(fd) << c.path;
            EXPECT_EQ(errno, c.error) << c.path << ": " << std::strerror(errno);
            EXPECT_EQ(beneath.keepsInside(c.path), c.error == ENOENT) << c.path;
        }
    }
    // Parts not made yet count as written; a final link is not followed
    // with O_NOFOLLOW.
    EXPECT_TRUE(beneath.keepsInside("new/deeper/x.html"));
    EXPECT_FALSE(beneath.open("alias", O_RDONLY | O_NOFOLLOW));
    EXPECT_FALSE(beneath.openRegular("sub"));
    EXPECT_EQ(beneath.openRegular("alias")->size, 2u);

    // Through a linked folder, absolute links into it still count as inside.
    fs::create_directory_symlink(folder, temp.path() / "linked");
    const BeneathFolder linked(temp.path() / "linked");
    EXPECT_EQ(readAll(linked.open("alias", O_RDONLY)), "in");
    EXPECT_EQ(linked.findCaseBlind("LINKDIR/Deep.TXT"), fs::path("linkdir/deep.txt"));
    EXPECT_FALSE(linked.findCaseBlind("Escape/secret.txt"));
}

TEST_P(Beneath, ParentsAreMadeInsideOnly) {
    fs::create_directory_symlink(outside, folder / "escape");
    const BeneathFolder beneath(folder);
    EXPECT_TRUE(beneath.openParent("a/b/c.txt", true));
    EXPECT_TRUE(fs::is_directory(folder / "a" / "b"));
    EXPECT_FALSE(beneath.openParent("x/y.txt", false));
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(beneath.openParent("escape/new/z.txt", true));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_TRUE(beneath.openParent("top.txt", false));
}

std::string request(std::unique_ptr<RawClient>& client, std::uint16_t port, const std::string& method,
                    const std::string& target, const std::string& body, int* status) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!client || !client->connected()) client = std::make_unique<RawClient>(port);
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (client->send(head + body))
            if (auto answer = client->readAnswer(10000)) {
                *status = answer->status;
                if (answer->header("connection") == "close") client.reset();
                return answer->body;
            }
        client.reset();
    }
    *status = 0;
    return {};
}

// A link swapped between a target inside and one outside while files are
// read, written and deleted through it: nothing outside is ever read,
// written or removed.
TEST_P(Beneath, ALinkSwappedDuringRequestsNeverLeadsOut) {
    Registry registry(temp.path() / "default");
    registry.add(channelConfig("main", "lumora", folder));
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    writeFile(folder / "sub" / "victim.txt", "victim");
    fs::create_directory_symlink("sub", folder / "dswap");
    fs::create_symlink("in.txt", folder / "fswap");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned n = 0; !stop; ++n) {
            const bool in = n % 2 == 0;
            const fs::path dirTarget = in ? fs::path("sub") : outside;
            const fs::path fileTarget = in ? fs::path("in.txt") : outside / "secret.txt";
            for (const auto& [name, target] : {std::pair{"dswap", dirTarget}, std::pair{"fswap", fileTarget}}) {
                const fs::path fresh = folder / (std::string(name) + ".new");
                ::unlink(fresh.c_str());
                if (::symlink(target.c_str(), fresh.c_str()) == 0) ::rename(fresh.c_str(), (folder / name).c_str());
            }
        }
    });

    const std::string files = "/api/channels/main/lumora/files?path=";
    std::unique_ptr<RawClient> client;
    int insideAnswers = 0;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
        for (const char* target : {"/lumora/main/layouts/fswap", "/lumora/main/layouts/dswap/secret.txt"}) {
            const std::string body = request(client, server.port(), "GET", target, "", &status);
            EXPECT_EQ(body.find("SECRET"), std::string::npos) << target;
            if (status == 200) ++insideAnswers;
        }
        request(client, server.port(), "PUT", files + "dswap/new.txt", "OVERWRITTEN", &status);
        request(client, server.port(), "PUT", files + "fswap", "OVERWRITTEN", &status);
        request(client, server.port(), "DELETE", files + "dswap/victim.txt", "", &status);
        if (status == 204) writeFile(folder / "sub" / "victim.txt", "victim");
        request(client, server.port(), "DELETE", files + "fswap", "", &status);
        if (HasFailure()) break;
    }
    stop = true;
    swapper.join();

    EXPECT_GT(insideAnswers, 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secret.txt", "victim.txt"}));
    EXPECT_EQ(readFile(outside / "secret.txt"), "SECRET");
    EXPECT_EQ(readFile(outside / "victim.txt"), "victim");
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Beneath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "openat2" : "walk"; });

} // namespace
