/*
 * Calls the request and response types and the head reader directly, so a failure here points to
 * parsing or formatting and not to sockets. The first half checks how a path, a query, a JSON body
 * and the headers are read from a request filled by hand, and what the response factories put into
 * their result. The second half feeds raw text to the head reader, whose output has the same shape
 * as those requests: a decoded path, an undecoded query and lower-case header names. Most tests
 * are tables of input and expected output, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "HttpHead.h"
#include "qn/web/HttpMessage.h"

namespace qn::web {
namespace {

TEST(HttpMessage, SplitPathDropsEmptyPieces) {
    using V = std::vector<std::string>;
    // Empty pieces vanish, so "/", "" and "//" are the same path to whoever compares pieces.
    EXPECT_EQ(splitPath("/"), V{});
    EXPECT_EQ(splitPath(""), V{});
    EXPECT_EQ(splitPath("//"), V{});
    EXPECT_EQ(splitPath("/api//channels/"), (V{"api", "channels"}));
    EXPECT_EQ(splitPath("a/b"), (V{"a", "b"}));
}

TEST(HttpMessage, PercentDecode) {
    struct Case {
        std::string_view in;
        // Whether '+' becomes a blank. Query text is decoded that way, while a path keeps its '+'.
        bool plus;
        std::string out;
    };
    // A bad escape is copied as it stands and reading goes on at the next character: in "%%41" the
    // first '%' has no two hex digits after it and stays, then "%41" becomes 'A'. The "%00z"
    // result needs its explicit length, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"a%20b", false, "a b"},      {"a+b", false, "a+b"},          {"a+b", true, "a b"},
        {"%4G", true, "%4G"},         {"%41", true, "A"},             {"%", true, "%"},
        {"x%", true, "x%"},           {"%4", true, "%4"},             {"%6a%6A", false, "jj"},
        {"%00z", false, std::string("\0z", 2)}, {"%%41", false, "%A"}, {"%zz%41", false, "%zzA"},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(HttpMessage, QueryParam) {
    struct Case {
        std::string query, name, value;
    };
    // The first match wins, so name=zz is ignored. Names are decoded before they are compared, and
    // a piece is cut at its first '=', which leaves "1=2" as a value. A missing name and a name
    // without value both give "", so callers cannot tell them apart.
    const Case cases[] = {
        {"x=1&name=a+b%21&name=zz", "name", "a b!"},
        {"flag&x=2", "flag", ""},
        {"flag&x=2", "x", "2"},
        {"n%61me=5", "name", "5"},
        {"v=%4G", "v", "%4G"},
        {"v=%41", "v", "A"},
        {"v=%", "v", "%"},
        {"a=1", "b", ""},
        {"", "a", ""},
        {"a=1=2", "a", "1=2"},
        {"&&a=3", "a", "3"},
        {"a+b=1", "a b", "1"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.query = c.query;
        EXPECT_EQ(request.queryParam(c.name), c.value) << c.query << " / " << c.name;
    }
}

TEST(HttpMessage, JsonBodyBlankIsEmptyObject) {
    // Blank, tab and carriage return count as blank here. A newline does not: "\r\n" goes to the
    // parser in the next test and fails there.
    for (const std::string body : {"", "   ", " \t\r"}) {
        HttpRequest request;
        request.body = body;
        auto value = request.jsonBody();
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(value->isObject());
        EXPECT_EQ(value->size(), 0u);
    }
}

TEST(HttpMessage, JsonBodyErrorsComeFromTheParser) {
    for (const std::string body : {"\r\n", "{"}) {
        HttpRequest request;
        request.body = body;
        std::string error, expected;
        EXPECT_FALSE(request.jsonBody(&error).has_value());
        // The same text is parsed directly for comparison, so the test does not depend on the
        // parser's wording.
        EXPECT_FALSE(Json::parse(body, &expected).has_value());
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(error.empty());
    }
    HttpRequest request;
    request.body = R"( {"a":1} )";
    EXPECT_EQ(request.jsonBody()->getInt("a", 0), 1);
    EXPECT_FALSE(request.jsonBody(nullptr) == std::nullopt);
}

TEST(HttpMessage, HeaderAndParamLookups) {
    HttpRequest request;
    // The map is keyed by lower-case names. header() lowers the name it is asked for, so code that
    // fills the map by hand must store lower case. Parameter names are compared exactly.
    request.headers["content-type"] = "text/plain";
    request.params["id"] = "main";
    EXPECT_EQ(request.header("Content-Type"), "text/plain");
    EXPECT_EQ(request.header("content-type"), "text/plain");
    EXPECT_EQ(request.header("x"), "");
    EXPECT_EQ(request.param("id"), "main");
    EXPECT_EQ(request.param("ID"), "");
}

TEST(HttpMessage, Factories) {
    const HttpResponse fresh;
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.contentType, "application/json; charset=utf-8");
    const HttpResponse json = HttpResponse::json(Json{{"a", Json(1)}}, 202);
    EXPECT_EQ(json.status, 202);
    EXPECT_EQ(json.body, R"({"a":1})");
    const HttpResponse error = HttpResponse::error(404, "not found");
    EXPECT_EQ(error.body, R"({"error":"not found"})");
    EXPECT_EQ(error.contentType, fresh.contentType);
    // The message goes through JSON escaping. The expected text is a raw string, so its \n is a
    // backslash and an 'n', not a line break.
    EXPECT_EQ(HttpResponse::error(400, "a \"quoted\"\n").body, R"({"error":"a \"quoted\"\n"})");
    const HttpResponse none = HttpResponse::noContent();
    EXPECT_EQ(none.status, 204);
    // An empty content type is what makes the server leave out the Content-Type line.
    EXPECT_TRUE(none.contentType.empty());
    EXPECT_TRUE(none.body.empty());
}

TEST(HttpMessage, StatusText) {
    // Codes without a text of their own, such as 202 and 403, get the plain word "Status".
    const std::pair<int, std::string_view> cases[] = {
        {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"}, {400, "Bad Request"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"}, {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {503, "Service Unavailable"}, {550, "Graphic Error"}, {202, "Status"}, {403, "Status"}, {299, "Status"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(httpStatusText(status), text) << status;
}

// The head reader alone; the connection behaviour around it is tested on
// real sockets in HttpServerTest.
TEST(HttpHead, RequestLine) {
    // The path comes out decoded but the query stays raw. Decoding it here would turn an encoded
    // '&' or '=' into a separator before queryParam() cuts the text.
    auto head = detail::parseRequestHead("GET /a%20b/c+d?x=%41&y HTTP/1.1\r\nHost: h");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "GET");
    EXPECT_EQ(head->path, "/a b/c+d");
    EXPECT_EQ(head->query, "x=%41&y");
    EXPECT_EQ(head->version, "HTTP/1.1");
    EXPECT_EQ(head->headers.at("host"), "h");

    // The line is cut at its first and its last blank, so a blank inside the target stays in the
    // path.
    auto spaced = detail::parseRequestHead("GET /a b HTTP/1.0");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->path, "/a b");
    EXPECT_EQ(spaced->version, "HTTP/1.0");

    for (std::string_view bad : {"", "GET", "GET /x", "GET/x", "\r\nHost: h", "GET\t/x\tHTTP/1.1"})
        EXPECT_FALSE(detail::parseRequestHead(bad)) << bad;
}

TEST(HttpHead, HeaderLines) {
    // Names and values lose blanks and tabs on both sides, a line without a colon is skipped, and
    // a repeated name keeps its last value. The cut is at the first colon, which leaves "b:c"
    // whole.
    auto head = detail::parseRequestHead(
        "POST / HTTP/1.1\r\nContent-Length :  5 \r\nno colon here\r\n\tX-Thing:\t v \t\r\nx-thing: later\r\nA:b:c");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->contentLength, 5u);
    EXPECT_EQ(head->headers.at("content-length"), "5");
    EXPECT_EQ(head->headers.at("x-thing"), "later");
    EXPECT_EQ(head->headers.at("a"), "b:c");
    EXPECT_EQ(head->headers.count("no colon here"), 0u);
}

TEST(HttpHead, ContentLength) {
    // Leading digits are read up to the first other character, and a sign is not a digit. The
    // largest 64-bit value still fits; one more gives 0 instead of wrapping or stopping at the
    // maximum.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"12", 12}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"-5", 0}, {"+5", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(detail::parseContentLength(text), value) << text;
}

TEST(HttpHead, KeepAlive) {
    struct Case {
        std::string_view version, connection;
        bool keep;
    };
    // The connection value is compared as a whole, ignoring case, and not as a list: "close, x" is
    // not "close", so HTTP/1.1 stays open. For versions other than exactly "HTTP/1.1" the rule
    // turns round, and only "keep-alive" keeps the connection.
    const Case cases[] = {
        {"HTTP/1.1", "", true},           {"HTTP/1.1", "close", false},  {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "keep-alive, Upgrade", true}, {"HTTP/1.1", "close, x", true},
        {"HTTP/1.0", "", false},          {"HTTP/1.0", "Keep-Alive", true}, {"HTTP/1.0", "keep-alive, x", false},
        {"http/1.1", "", false},          {"HTTP/2", "keep-alive", true},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::keepsAlive(c.version, c.connection), c.keep) << c.version << " " << c.connection;
}

TEST(HttpHead, FindHeadEnd) {
    // The result is the offset of the first "\r\n\r\n", here 14, the length of the request line.
    // What follows the head starts four bytes later.
    EXPECT_EQ(detail::findHeadEnd("\r\n\r"), std::string_view::npos);
    EXPECT_EQ(detail::findHeadEnd("\r\n\r\n"), 0u);
    EXPECT_EQ(detail::findHeadEnd("GET / HTTP/1.1\r\n\r\nrest"), 14u);
}

} // namespace
} // namespace qn::web
