// The blocking HTTP(S) client against a Python server on loopback, with a
// certificate authority made for this test and trusted by it alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "HttpTestSupport.h"
#include "qn/web/HttpClient.h"

namespace qn::web {
namespace {

namespace fs = std::filesystem;
using test::Clock;

// The Python peer: killed when the test ends, and it also ends by itself
// when its standard input closes.
class PeerServer {
public:
    explicit PeerServer(const std::vector<std::string>& tlsFiles = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {"/usr/bin/python3", QN_SOURCE_DIR "/libs/web/tests/http_test_peer_server.py"};
        args.insert(args.end(), tlsFiles.begin(), tlsFiles.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && Clock::now() < deadline && ::poll(&p, 1, 200) >= 0) {
            char c[64];
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~PeerServer() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& host, const std::string& path) const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
};

Json echoOf(const std::optional<HttpResult>& result) {
    return result ? Json::parse(result->body).value_or(Json()) : Json();
}

std::string encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool isCodedError(const std::string& error, int code) {
    return std::regex_match(error, std::regex(".+ \\(" + std::to_string(code) + "\\)"));
}

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("qn-https-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string d = dir.string();
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Qn Test CA"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"},
            {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
        };
        for (const auto& step : steps) ASSERT_EQ(test::runProgram(step).exitCode, 0) << step[1];
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    void SetUp() override {
        ::unsetenv("SSL_CERT_FILE");
        ::setenv("no_proxy", "127.0.0.1,localhost", 1); // the peers are on loopback
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    static void trustTestCa() { ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1); }
    static std::vector<std::string> tlsFiles() { return {(dir / "server.pem").string(), (dir / "server.key").string()}; }

    static fs::path dir;
};
fs::path HttpClient::dir;

TEST_F(HttpClient, UrlChecks) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://example.com/file", "not an http(s) URL: ftp://example.com/file"},
        {"file:///etc/passwd", "invalid URL file:///etc/passwd"},
        {"not a url", "invalid URL not a url"},
        {"", "invalid URL "},
        {"http://", "invalid URL http://"},
        {"http://" + std::string(256, 'h') + ".com/", "invalid URL http://" + std::string(256, 'h') + ".com/"},
        {"http://h.com/" + std::string(2048, 'p'), "invalid URL http://h.com/" + std::string(2048, 'p')},
    };
    for (const auto& [url, message] : cases) {
        std::string error;
        EXPECT_FALSE(httpRequest("GET", url, "", {}, 1, &error)) << url;
        EXPECT_EQ(error, message);
    }
}

TEST_F(HttpClient, RequestLinesAndUserAgent) {
    PeerServer peer;
    ASSERT_GT(peer.port(), 0);
    const std::string url = peer.url("http", "127.0.0.1", "/echo");

    std::string error;
    auto plain = echoOf(httpRequest("", url, "", {}, 5, &error));
    EXPECT_EQ(plain.getString("method", ""), "GET") << error;
    const Json& headers = plain.get("headers");
    EXPECT_EQ(headers.getString("user-agent", ""), httpUserAgent());
    EXPECT_FALSE(httpUserAgent().empty());
    for (const char* absent : {"accept", "content-type", "expect", "content-length"})
        EXPECT_FALSE(headers.has(absent)) << absent;

    setHttpUserAgent("QnTest/2.0 (agent)");
    auto posted = echoOf(httpPost(url, R"({"x":1})", {"Content-Type: application/json", "X-Api-Version: 7"}, 5));
    EXPECT_EQ(posted.getString("method", ""), "POST");
    EXPECT_EQ(posted.getString("body", ""), R"({"x":1})");
    EXPECT_EQ(posted.get("headers").getString("user-agent", ""), "QnTest/2.0 (agent)");
    EXPECT_EQ(posted.get("headers").getString("content-type", ""), "application/json");
    EXPECT_EQ(posted.get("headers").getString("x-api-version", ""), "7");
    EXPECT_FALSE(posted.get("headers").has("expect"));

    auto empty = echoOf(httpPost(url, "", {}, 5));
    EXPECT_EQ(empty.getString("method", ""), "POST");
    EXPECT_EQ(empty.getString("body", "?"), "");

    for (const std::string method : {"PUT", "PATCH", "DELETE"})
        EXPECT_EQ(echoOf(httpRequest(method, url, "b", {}, 5)).getString("method", ""), method);
}

TEST_F(HttpClient, EveryStatusIsAResult) {
    PeerServer peer;
    std::string error;
    auto result = httpRequest("GET", peer.url("http", "127.0.0.1", "/status/404"), "", {}, 5, &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, R"({"code": 404})");
    EXPECT_EQ(httpRequest("GET", peer.url("http", "127.0.0.1", "/status/503"), "", {}, 5)->status, 503);
}

TEST_F(HttpClient, AnswerSizeCap) {
    PeerServer peer;
    std::string error;
    auto exact = httpRequest("GET", peer.url("http", "127.0.0.1", "/size/16777216"), "", {}, 10, &error);
    ASSERT_TRUE(exact) << error;
    EXPECT_EQ(exact->body.size(), 16'777'216u);
    EXPECT_FALSE(httpRequest("GET", peer.url("http", "127.0.0.1", "/size/16777217"), "", {}, 10, &error));
    EXPECT_EQ(error, "the answer is too large");
}

TEST_F(HttpClient, UnreachableAndSilentHosts) {
    // A port that was just free: nobody listens on it.
    HttpServer probe;
    const auto port = probe.findFreePort("127.0.0.1", 41000, 200, {});
    ASSERT_TRUE(port);
    std::string error;
    EXPECT_FALSE(httpRequest("GET", "http://127.0.0.1:" + std::to_string(*port) + "/", "", {}, 2, &error));
    EXPECT_TRUE(isCodedError(error, 7)) << error;

    PeerServer peer;
    const auto started = Clock::now();
    EXPECT_FALSE(httpRequest("GET", peer.url("http", "127.0.0.1", "/slow/6"), "", {}, 1, &error));
    const auto took = Clock::now() - started;
    EXPECT_TRUE(isCodedError(error, 28)) << error;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST_F(HttpClient, NonPositiveTimeoutMeansTwentySeconds) {
    PeerServer peer;
    for (int timeout : {0, -5}) {
        std::string error;
        auto result = httpRequest("GET", peer.url("http", "127.0.0.1", "/slow/1.5"), "", {}, timeout, &error);
        EXPECT_TRUE(result) << timeout << ": " << error;
    }
}

TEST_F(HttpClient, HttpsWithTheTestAuthority) {
    PeerServer peer(tlsFiles());
    ASSERT_GT(peer.port(), 0);
    std::string error;
    // Not trusted by the system.
    EXPECT_FALSE(httpRequest("GET", peer.url("https", "localhost", "/echo"), "", {}, 5, &error));
    EXPECT_TRUE(isCodedError(error, 60)) << error;

    trustTestCa();
    auto result = httpRequest("GET", peer.url("https", "localhost", "/echo"), "", {}, 5, &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->status, 200);
    auto byAddress = httpPost(peer.url("https", "127.0.0.1", "/echo"), "hi", {}, 5, &error);
    ASSERT_TRUE(byAddress) << error;
    EXPECT_EQ(echoOf(byAddress).getString("body", ""), "hi");
}

TEST_F(HttpClient, RedirectsKeepSecretsAtHome) {
    PeerServer peer;
    const std::vector<std::string> lines = {"Content-Type: text/plain", "X-Api-Key: secret-1",
                                            "Authorization: Bearer secret-2", "Anthropic-Version: 1"};
    auto redirect = [&](const std::string& host, const std::string& to, int code = 302) {
        return peer.url("http", host, "/redirect?code=" + std::to_string(code) + "&to=" + encoded(to));
    };

    // Same origin: every header follows.
    auto home = echoOf(httpRequest("GET", redirect("127.0.0.1", "/echo"), "", lines, 5));
    EXPECT_EQ(home.get("headers").getString("x-api-key", ""), "secret-1");
    EXPECT_EQ(home.get("headers").getString("authorization", ""), "Bearer secret-2");

    // Another host: only the content headers follow.
    const std::string away = peer.url("http", "localhost", "/echo");
    auto there = echoOf(httpRequest("POST", redirect("127.0.0.1", away, 307), "body", lines, 5));
    EXPECT_EQ(there.getString("method", ""), "POST");
    EXPECT_EQ(there.getString("body", ""), "body");
    EXPECT_EQ(there.get("headers").getString("content-type", ""), "text/plain");
    for (const char* secret : {"x-api-key", "authorization", "anthropic-version"})
        EXPECT_FALSE(there.get("headers").has(secret)) << secret;

    // And back home again: still without them.
    auto back = echoOf(httpRequest("GET", redirect("127.0.0.1", redirect("localhost", peer.url("http", "127.0.0.1", "/echo"))),
                                   "", lines, 5));
    EXPECT_EQ(back.getString("method", ""), "GET");
    EXPECT_FALSE(back.get("headers").has("x-api-key"));
    EXPECT_EQ(back.get("headers").getString("content-type", ""), "text/plain");

    // 303 turns a POST into a GET without a body.
    auto seeOther = echoOf(httpPost(redirect("127.0.0.1", "/echo", 303), "data", {}, 5));
    EXPECT_EQ(seeOther.getString("method", ""), "GET");
    EXPECT_EQ(seeOther.getString("body", "?"), "");

    // Two hops are followed.
    std::string error;
    auto twice = httpRequest("GET", peer.url("http", "127.0.0.1", "/redirect?to=/redirect%3Fto%3D/echo"), "", {}, 5, &error);
    ASSERT_TRUE(twice) << error;
    EXPECT_EQ(echoOf(twice).getString("path", ""), "/echo");
}

TEST_F(HttpClient, RedirectLimitsAndNoDowngrade) {
    PeerServer plain;
    PeerServer secure(tlsFiles());
    trustTestCa();
    std::string error;
    // https to http is not followed: the redirect itself is the answer.
    const std::string down = plain.url("http", "127.0.0.1", "/echo");
    auto result = httpRequest("GET", secure.url("https", "localhost", "/redirect?to=" + down), "", {"X-Api-Key: k"}, 5,
                              &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->status, 302);
    EXPECT_EQ(result->body, "{}");

    // A redirect to another scheme is not followed either.
    auto ftp = httpRequest("GET", plain.url("http", "127.0.0.1", "/redirect?to=ftp://127.0.0.1/x"), "", {}, 5, &error);
    ASSERT_TRUE(ftp) << error;
    EXPECT_EQ(ftp->status, 302);

    // A redirect that points at itself ends after ten hops.
    EXPECT_FALSE(httpRequest("GET", plain.url("http", "127.0.0.1", "/loop"), "", {}, 5, &error));
    EXPECT_TRUE(isCodedError(error, 47)) << error;
}

} // namespace
} // namespace qn::web
