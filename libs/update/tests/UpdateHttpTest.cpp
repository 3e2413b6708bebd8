/*
 * Runs the download functions against a small local host that can answer with a status, a redirect
 * or a stream of a given size. The fixture gives each test its own folder, host and file names;
 * the tests then check the returned text or file, the error text and that no partial file stays
 * behind. The last test starts a second host with a certificate made on the spot, for the rules
 * about https.
 */
#include "qn/update/UpdateHttp.h"

#include "UpdateTestSupport.h"

#include <qn/test/TempFolder.h>

#include <gtest/gtest.h>

using namespace qn::update;
using namespace qn::update::test;

namespace {

// The order of the members matters: folder comes first because the others build their paths from
// it, and it is destroyed last, after the host that works inside it.
struct UpdateHttp : ::testing::Test {
    qn::test::TempFolder folder{"qn-update-http"};
    UpdateHost host{folder.path() / "host"};
    fs::path target = folder.path() / "Setup_1.2.exe";
    fs::path partial = folder.path() / "Setup_1.2.exe.part";
};

} // namespace

TEST_F(UpdateHttp, GetsATextWithTheUserAgent) {
    host.put("feed.xml", "<Products/>");
    std::string error;
    EXPECT_EQ(httpGet(host.url("/feed.xml?123"), &error).value_or("none"), "<Products/>");
    // The host's log shows the path with its query and then the user agent, so one search covers
    // both.
    EXPECT_NE(host.requests().find("/feed.xml?123 Varnel Pacewell"), std::string::npos);
}

TEST_F(UpdateHttp, FailuresHaveTheirTexts) {
    struct Case {
        std::string url, error;
    };
    // The first two fail before a request is sent. The last passes those checks and is refused
    // only when its redirect leads to ftp.
    const Case cases[] = {
        {"ftp://127.0.0.1/x", "not an http(s) URL: ftp://127.0.0.1/x"},
        {"http://[bad", "invalid URL http://[bad"},
        {host.url("/status/404"), "the server answered 404"},
        {host.url("/status/500"), "the server answered 500"},
        {host.url("/redirect?to=ftp://127.0.0.1/x"), "not an http(s) URL: ftp://127.0.0.1/x"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(httpGet(c.url, &error)) << c.url;
        EXPECT_EQ(error, c.error) << c.url;
    }
    // Nothing listens: libcurl's text with its code.
    std::string error;
    EXPECT_FALSE(httpGet("http://127.0.0.1:1/x", &error));
    // 7 is libcurl's code for a failed connection. The words before it may differ between libcurl
    // versions, so only the number is checked.
    EXPECT_NE(error.find(" (7)"), std::string::npos) << error;
}

TEST_F(UpdateHttp, FollowsRedirects) {
    host.put("a.txt", "moved here");
    EXPECT_EQ(httpGet(host.url("/redirect?to=" + host.url("/a.txt"))).value_or("none"), "moved here");
}

// downloadFile opens the partial file before it asks the server, so even an early refusal has
// something to remove.
TEST_F(UpdateHttp, A404DownloadLeavesNoPartialFile) {
    writeFile(target, "old setup");
    std::string error;
    EXPECT_FALSE(downloadFile(host.url("/status/404"), target, {}, &error));
    EXPECT_EQ(error, "the server answered 404");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(readFile(target), "old setup");
}

TEST_F(UpdateHttp, DownloadsWithProgressAndReplacesTheTarget) {
    writeFile(target, "old setup");
    // The last call to progress must report the full size both as received and as total.
    std::uint64_t last = 0, announced = 1;
    std::string error;
    ASSERT_TRUE(downloadFile(
        host.url("/stream?bytes=3000000"), target,
        [&](std::uint64_t received, std::uint64_t total) {
            last = received;
            announced = total;
            return true;
        },
        &error))
        << error;
    EXPECT_EQ(fs::file_size(target), 3'000'000u);
    EXPECT_EQ(last, 3'000'000u);
    EXPECT_EQ(announced, 3'000'000u);
    EXPECT_FALSE(fs::exists(partial));
}

// With length=0 the host sends no Content-Length, and the callback cannot know the size in
// advance.
TEST_F(UpdateHttp, WithoutContentLengthTheTotalIsZero) {
    bool allZero = true;
    int calls = 0;
    ASSERT_TRUE(downloadFile(host.url("/stream?bytes=500000&length=0"), target, [&](std::uint64_t, std::uint64_t total) {
        ++calls;
        allZero = allZero && total == 0;
        return true;
    }));
    // Without a single call allZero would still be true and prove nothing.
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(allZero);
    EXPECT_EQ(fs::file_size(target), 500'000u);
}

// Progress refuses the first chunk. That chunk was already written, so the partial file has to be
// removed, and no target may appear.
TEST_F(UpdateHttp, ACancelledDownloadIsGone) {
    std::string error;
    EXPECT_FALSE(downloadFile(host.url("/stream?bytes=3000000"), target,
                              [](std::uint64_t, std::uint64_t) { return false; }, &error));
    EXPECT_EQ(error, "cancelled");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(UpdateHttp, AChunkThatCannotBeWrittenIsAWriteFailure) {
    // /dev/full can be opened, but writing to it fails as on a full disk. The link sits where the
    // partial file goes, so fopen follows it.
    fs::create_symlink("/dev/full", partial);
    std::string error;
    EXPECT_FALSE(downloadFile(host.url("/stream?bytes=3000000"), target, {}, &error));
    EXPECT_EQ(error, "cannot write " + partial.string());
    // symlink_status looks at the link itself: the link has to be gone, not the device behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    EXPECT_FALSE(fs::exists(target));
    // A folder that cannot hold the partial file.
    EXPECT_FALSE(downloadFile(host.url("/stream?bytes=10"), folder.path() / "missing" / "x.exe", {}, &error));
    EXPECT_EQ(error, "cannot write " + (folder.path() / "missing" / "x.exe.part").string());
}

// The sink only counts, so two bodies of this size need neither disk nor memory.
TEST_F(UpdateHttp, TheSizeCapIs512MiB) {
    // The limit itself must pass and one byte more must fail.
    for (const std::uint64_t size : {kMaxUpdateDownloadBytes, kMaxUpdateDownloadBytes + 1}) {
        std::uint64_t seen = 0;
        std::string error;
        const bool ok = streamGet(
            host.url("/stream?bytes=" + std::to_string(size)),
            [&](const char*, std::size_t n, std::uint64_t) {
                seen += n;
                return true;
            },
            &error);
        if (size == kMaxUpdateDownloadBytes) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(seen, size);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "the download is too large");
            // The chunk that would cross the limit is refused before it reaches the sink.
            EXPECT_LE(seen, kMaxUpdateDownloadBytes);
        }
    }
}

TEST_F(UpdateHttp, AnHttpsAnswerIsVerifiedAndNeverRedirectedToHttp) {
    const TestSigning ca;
    const Key serverKey = newKey();
    CertOptions serverOptions = named("127.0.0.1");
    // The client connects by address, so the certificate has to name that address as an IP entry;
    // a common name is not enough for it.
    serverOptions.subjectAltName = "IP:127.0.0.1";
    serverOptions.codeSigning = false;
    const Cert serverCert = makeCert(serverOptions, serverKey.get(), ca.ca.get(), ca.caKey.get());
    writeFile(folder.path() / "server.pem", certPem(serverCert.get()));
    writeFile(folder.path() / "server.key", keyPem(serverKey.get()));
    writeFile(folder.path() / "ca.pem", ca.caPem());
    const UpdateHost secure(folder.path() / "secure", folder.path() / "server.pem", folder.path() / "server.key");
    secure.put("feed.xml", "secure feed");
    host.put("plain.txt", "plain");

    // Unknown CA: refused.
    std::string error;
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(httpGet(secure.url("/feed.xml"), &error));
    // The text comes from the TLS library and can vary, so it need only not be empty.
    EXPECT_FALSE(error.empty());

    ::setenv("SSL_CERT_FILE", (folder.path() / "ca.pem").c_str(), 1);
    // value_or(error) puts the reason into the test's output if the request fails.
    EXPECT_EQ(httpGet(secure.url("/feed.xml"), &error).value_or(error), "secure feed");
    // Both hosts are reachable and the target exists, so only the scheme rule can refuse this
    // redirect.
    EXPECT_FALSE(httpGet(secure.url("/redirect?to=" + host.url("/plain.txt")), &error));
    EXPECT_EQ(error, "redirected from https to http: " + host.url("/plain.txt"));
    // http to https is fine.
    EXPECT_EQ(httpGet(host.url("/redirect?to=" + secure.url("/feed.xml")), &error).value_or(error), "secure feed");
    ::unsetenv("SSL_CERT_FILE");
}
