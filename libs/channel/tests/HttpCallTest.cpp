// The data sources' HTTP call against Python and openssl peers on loopback.
#include <gtest/gtest.h>

#include <qn/channel/HttpCall.h>

#include <atomic>
#include <thread>

#include "DataSourceTestSupport.h"
#include "HttpPeerSupport.h"

namespace qn::channel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sleeps as long as httpCall asks and returns true to go on; returning false is how a caller stops
// a transfer.
const HttpWait justWait = [](std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
};

HttpAnswer get(const std::string& url, int timeoutSeconds = 10) {
    HttpCall call;
    call.url = url;
    call.timeoutSeconds = timeoutSeconds;
    return httpCall(call, justWait);
}

// A body that is not JSON gives an empty Json, so the field checks that follow fail instead of
// reading a missing value.
Json echoOf(const HttpAnswer& answer) { return Json::parse(answer.body).value_or(Json()); }

// How many hanging requests the peer has seen go away, asked with a request of its own; -1 when
// the answer holds no number.
int hung(PeerProcess& peer) { return static_cast<int>(echoOf(get(peer.url("/hung"))).getInt("hung", -1)); }

TEST(HttpCallText, Tables) {
    // The host is what follows :// up to the first slash, question mark or hash, in lower case,
    // with port and user part kept. Without :// or with nothing after it the result is empty.
    const std::pair<const char*, const char*> hosts[] = {
        {"http://Example.COM:8080/a?b#c", "example.com:8080"},
        {"https://user:Pw@Host/x", "user:pw@host"},
        {"http://host?q=/", "host"},
        {"http://host#/frag", "host"},
        {"HTTP://HOST", "host"},
        {"example.com/path", ""},
        {"a:", ""},
        {"://", ""},
    };
    for (const auto& [url, host] : hosts) EXPECT_EQ(urlHost(url), host) << url;

    EXPECT_EQ(urlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(urlEncode("a b/c?d&e=f"), "a%20b%2Fc%3Fd%26e%3Df");
    // As a C string the literal ends at its zero byte, so only C3 A9 is encoded. The next line
    // passes a length of 2 to get a zero byte through.
    EXPECT_EQ(urlEncode("\xC3\xA9\x00"), "%C3%A9");
    EXPECT_EQ(urlEncode(std::string("\0\xFF", 2)), "%00%FF");

    // The certificate text covers -200 to -220 and carries the code; -199 and -221, just outside,
    // get the general text. Codes -7 and -118 share one wording.
    const std::pair<int, const char*> errors[] = {
        {-3, "the request was aborted"},
        {-7, "no answer (timeout)"},
        {-101, "the connection was reset"},
        {-102, "the connection was refused"},
        {-105, "the host name is unknown"},
        {-106, "no network"},
        {-109, "the address is unreachable"},
        {-118, "no answer (timeout)"},
        {-312, "Chromium does not allow requests to this port"},
        {-200, "the server's certificate is not valid (-200)"},
        {-220, "the server's certificate is not valid (-220)"},
        {-199, "network error -199"},
        {-221, "network error -221"},
        {-110, "network error -110"},
    };
    for (const auto& [code, text] : errors) EXPECT_EQ(networkErrorText(code), text) << code;
}

class HttpCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("qn-httpcall-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // Made once for the whole suite, as it takes three runs of openssl.
        ASSERT_TRUE(makeTestCertificates(dir));
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    // no_proxy keeps loopback requests away from a proxy named in the environment. SSL_CERT_FILE
    // is cleared so that the test authority stays unknown until a test names it.
    void SetUp() override {
        ::unsetenv("SSL_CERT_FILE");
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
    // The environment belongs to the process, so a value left here would reach the tests that
    // follow.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    // Certificate first, then key: startHttpPeer hands them to the peer's command line in this
    // order.
    static std::vector<std::string> tlsFiles() { return {(dir / "server.pem").string(), (dir / "server.key").string()}; }

    static fs::path dir;
};
fs::path HttpCallTest::dir;

TEST_F(HttpCallTest, AnswersWhateverTheirStatus) {
    PeerProcess peer = startHttpPeer();
    const auto missing = get(peer.url("/status/404"));
    // ok says that an answer came, not that its status is a success; a failed call has status 0
    // and an error text instead.
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "status 404");
    EXPECT_TRUE(missing.error.empty());

    HttpCall refused;
    // freeTcpPort closes its socket before it returns, so nothing listens on this port and the
    // connection is refused.
    refused.url = "http://127.0.0.1:" + std::to_string(freeTcpPort()) + "/";
    const auto none = httpCall(refused, justWait);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.error, "the connection was refused");
    EXPECT_FALSE(none.clientCertificateRequested);
}

TEST_F(HttpCallTest, BodiesAndHeadersByMethod) {
    PeerProcess peer = startHttpPeer();
    struct Case {
        const char* method;
        const char* body;
        bool hasBody;
    };
    // POST and DELETE count as having a body even when it is empty, whereas GET drops the one it
    // is given.
    const Case cases[] = {
        {"POST", "", true}, {"POST", "a=1", true}, {"PUT", "x", true}, {"DELETE", "", true}, {"GET", "ignored", false},
    };
    for (const auto& c : cases) {
        HttpCall call;
        call.method = c.method;
        call.url = peer.url("/echo");
        call.body = c.body;
        call.headers = {{"X-One", "1"}, {"Authorization", "Bearer t"}};
        const auto answer = httpCall(call, justWait);
        ASSERT_TRUE(answer.ok) << c.method << answer.error;
        const Json echo = echoOf(answer);
        EXPECT_EQ(echo.getString("method", ""), c.method);
        EXPECT_EQ(echo.get("hasBody").asBool(false), c.hasBody) << c.method;
        EXPECT_EQ(echo.getString("body", ""), c.hasBody ? c.body : "") << c.method;
        // The peer reports header names in lower case, whatever case they were sent in.
        EXPECT_EQ(echo.get("headers").getString("x-one", ""), "1");
        EXPECT_EQ(echo.get("headers").getString("authorization", ""), "Bearer t");
        // None of libcurl's form type when the caller gave none.
        EXPECT_FALSE(echo.get("headers").has("content-type")) << c.method;
    }
    HttpCall typed;
    typed.method = "POST";
    typed.url = peer.url("/echo");
    typed.body = "{}";
    typed.contentType = "application/json";
    EXPECT_EQ(echoOf(httpCall(typed, justWait)).get("headers").getString("content-type", ""), "application/json");

    // An answer to HEAD may announce a length but brings no body, so the call has to end after the
    // headers instead of waiting for bytes until the timeout.
    HttpCall head;
    head.method = "HEAD";
    head.url = peer.url("/echo");
    const auto headAnswer = httpCall(head, justWait);
    EXPECT_TRUE(headAnswer.ok);
    EXPECT_EQ(headAnswer.status, 200);
    EXPECT_TRUE(headAnswer.body.empty());
}

TEST_F(HttpCallTest, SixtyFourMebibytesAndNotOneByteMore) {
    PeerProcess peer = startHttpPeer();
    // 67,108,864 bytes are exactly 64 << 20 and still accepted. The timeout is raised from 10 to
    // 60 seconds to leave room for the size.
    const auto full = get(peer.url("/size/67108864"), 60);
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.body.size(), 67'108'864u);
    const auto over = get(peer.url("/size/67108865"), 60);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "the answer is larger than 64 MB");
    // What had arrived before the limit was passed is not handed out.
    EXPECT_TRUE(over.body.empty());
}

TEST_F(HttpCallTest, TimeOutAndStopCancelTheTransfer) {
    PeerProcess peer = startHttpPeer();
    const auto start = Clock::now();
    const auto late = get(peer.url("/hang"), 2);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "no answer within 2 s");
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(4));
    // The peer has to notice the end as well: the connection is closed, not left open behind a
    // caller that has given up.
    EXPECT_TRUE(waitFor([&] { return hung(peer) == 1; }, 5000));

    // A caller that stops gets its answer at its next look, and the peer
    // sees the request go away.
    std::atomic<bool> stopping{false};
    // Sleeps first and looks at the flag afterwards, so a stop is noticed within one slice of the
    // length httpCall chose.
    const HttpWait wait = [&](std::int64_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return !stopping.load();
    };
    HttpCall call;
    call.url = peer.url("/hang");
    // answer and returnedAt need no lock: the thread writes them before it sets done, and they are
    // read after done was seen and the thread joined.
    std::atomic<bool> done{false};
    Clock::time_point stoppedAt, returnedAt;
    HttpAnswer answer;
    std::thread caller([&] {
        answer = httpCall(call, wait);
        returnedAt = Clock::now();
        done = true;
    });
    // Gives the request time to reach the peer; otherwise the peer would have no second hanging
    // request to count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stoppedAt = Clock::now();
    stopping = true;
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 3000));
    caller.join();
    EXPECT_LT(returnedAt - stoppedAt, std::chrono::milliseconds(500));
    // A stopped call reports the same text as a timeout, with the default of 30 seconds, although
    // it ended in under a second. The error alone does not tell the two apart.
    EXPECT_EQ(answer.error, "no answer within 30 s");
    // Two, because the request that timed out above was the first.
    EXPECT_TRUE(waitFor([&] { return hung(peer) == 2; }, 3000));
}

TEST_F(HttpCallTest, HttpsWithTheTestAuthority) {
    PeerProcess peer = startHttpPeer(tlsFiles());
    // The test authority is not known yet, so the certificate is refused and no status is
    // available.
    const auto untrusted = get(peer.url("/status/200", "https"));
    EXPECT_FALSE(untrusted.ok);
    EXPECT_EQ(untrusted.error, "the server's certificate is not valid (-202)");
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    // Same process and same server as before: the variable must take effect on the next call, not
    // just at start-up.
    const auto trusted = get(peer.url("/status/200", "https"));
    EXPECT_TRUE(trusted.ok) << trusted.error;
    EXPECT_EQ(trusted.body, "status 200");
}

TEST_F(HttpCallTest, RedirectsKeepCredentialsWithTheirHost) {
    PeerProcess plain = startHttpPeer();
    HttpCall call;
    call.method = "POST";
    call.body = "b";
    call.contentType = "text/plain";
    call.headers = {{"Authorization", "Bearer secret"}, {"Accept", "application/json"}};

    // Same origin, 307: method, body and every header go along.
    call.url = plain.url("/redirect?code=307&to=/echo");
    // The echo describes the request that reached the redirect's target, so it shows what was
    // carried over.
    Json echo = echoOf(httpCall(call, justWait));
    EXPECT_EQ(echo.getString("method", ""), "POST");
    EXPECT_EQ(echo.getString("body", ""), "b");
    EXPECT_EQ(echo.get("headers").getString("authorization", ""), "Bearer secret");

    // To another origin (another host name): only content headers.
    call.url = plain.url("/redirect?code=307&to=" + urlEncode(plain.url("/echo", "http", "localhost")));
    echo = echoOf(httpCall(call, justWait));
    EXPECT_EQ(echo.getString("method", ""), "POST");
    EXPECT_FALSE(echo.get("headers").has("authorization"));
    EXPECT_EQ(echo.get("headers").getString("accept", ""), "application/json");
    EXPECT_EQ(echo.get("headers").getString("content-type", ""), "text/plain");

    // 303 makes a GET without body.
    call.url = plain.url("/redirect?code=303&to=/echo");
    echo = echoOf(httpCall(call, justWait));
    EXPECT_EQ(echo.getString("method", ""), "GET");
    EXPECT_FALSE(echo.get("hasBody").asBool(false));

    // Never from https to http: the redirect itself is the answer.
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    PeerProcess secure = startHttpPeer(tlsFiles());
    // The authority has to be known here, or the call would fail on the certificate before it saw
    // the redirect. Status 302 with ok set shows that the plain peer was not asked.
    const auto down = get(secure.url("/redirect?code=302&to=" + urlEncode(plain.url("/echo")), "https"));
    EXPECT_TRUE(down.ok) << down.error;
    EXPECT_EQ(down.status, 302);
}

TEST_F(HttpCallTest, AServerThatRequiresAClientCertificateGoesToTheSystemPath) {
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    // With -verify openssl asks for a client certificate but goes on without one; with -Verify it
    // insists. Just the second may move the host to the system path, which listed stands for.
    struct Case {
        const char* verifyOption;
        bool listed;
    };
    for (const Case c : {Case{"-verify", false}, Case{"-Verify", true}}) {
        const int port = freeTcpPort();
        // openssl does not print its port as a first line, so the port is chosen beforehand and
        // readsPort is false. The peer's own url() would then give port 0, hence the address built
        // by hand below.
        PeerProcess server({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                            "-cert", (dir / "server.pem").string(), "-key", (dir / "server.key").string(), "-CAfile",
                            (dir / "ca.pem").string(), c.verifyOption, "1"},
                           false);
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        const std::string line = "127.0.0.1:" + std::to_string(port) +
                                 " asks for a client certificate: its requests go through the system's HTTPS";
        // Nothing announces that the server is listening, so connections are tried until one
        // succeeds.
        ASSERT_TRUE(waitFor([&] { return tcpConnects(port); }, 10000));
        LogLines first;
        const auto answer = get(url, 5);
        EXPECT_EQ(first.has(line), c.listed) << c.verifyOption;
        EXPECT_FALSE(answer.clientCertificateRequested);
        if (c.listed) {
            // The system path answers (it has no certificate either).
            EXPECT_FALSE(answer.ok);
            EXPECT_FALSE(answer.error.empty());
            // The second request to the same host must not log the line again: the switch is
            // remembered and announced once.
            LogLines later;
            get(url, 5);
            EXPECT_FALSE(later.has(line));
        } else {
            EXPECT_TRUE(answer.ok) << answer.error;
            EXPECT_EQ(answer.status, 200);
        }
    }
}

} // namespace
} // namespace qn::channel::test
