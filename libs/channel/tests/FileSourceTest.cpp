/*
 * Checks how raw bytes become UTF-8 text, and how a watched file turns into published values,
 * errors and a status. The text tests call the decoding functions directly. The file tests apply a
 * configuration with one source, F, and poll what it publishes. The count in that value paces
 * them: a test changes the file, waits until count reaches the next number, then reads the other
 * fields. Each change has to be awaited before the next write, or two changes could show up as one
 * value.
 */
#include <gtest/gtest.h>

#include <qn/channel/DataSourceText.h>

#include <sys/stat.h>
#include <unistd.h>

#include "DataSourceTestSupport.h"

namespace qn::channel::test {
namespace {

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(SourceText, Decoding) {
    EXPECT_EQ(decodeSourceText(bytesOf({0xEF, 0xBB, 0xBF, 'a'})), "a");
    // E9 at the end starts no complete UTF-8 sequence, so the input is read as single bytes: E9
    // becomes U+00E9, written C3 A9.
    EXPECT_EQ(decodeSourceText(bytesOf({0x48, 0xE9})), "H\xC3\xA9");
    EXPECT_EQ(decodeSourceText(bytesOf({0x80, 0x81})), "\xE2\x82\xAC\xC2\x81"); // euro sign; 81 stays
    // UTF-16: a pair, a lone surrogate as its own value, an odd last byte dropped.
    EXPECT_EQ(decodeSourceText(bytesOf({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 'x', 0, 'y'})),
              "\xF0\x9F\x98\x80\xED\xA0\x80x");
    // FE FF marks big-endian, so the zero byte comes first in each unit.
    EXPECT_EQ(decodeSourceText(bytesOf({0xFE, 0xFF, 0, 'a', 0, 'b'})), "ab");
    // Naming UTF8 does not force it: a lone E9 is invalid there and gets the single-byte reading
    // instead of U+FFFD.
    EXPECT_EQ(decodePortText(bytesOf({0xE9}), "UTF8"), "\xC3\xA9");
    // A byte above 7F gives a question mark, and decoding goes on with the next byte.
    EXPECT_EQ(decodePortText(bytesOf({0xE9, 'a'}), "ASCII"), "?a");
    EXPECT_EQ(decodePortText(bytesOf({0x80}), "Latin1"), "\xC2\x80");
    EXPECT_EQ(decodePortText(bytesOf({0x80}), "Windows-1252"), "\xE2\x82\xAC");
    // The check is structural: a lead byte and its number of continuation bytes. E2 needs two of
    // them and has one below, and F8 is no lead byte.
    EXPECT_TRUE(isValidUtf8(bytesOf({0xC0, 0x80})));       // overlong passes
    EXPECT_TRUE(isValidUtf8(bytesOf({0xED, 0xA0, 0x80}))); // surrogate passes
    EXPECT_FALSE(isValidUtf8(bytesOf({0xE2, 0x82})));
    EXPECT_FALSE(isValidUtf8(bytesOf({0xF8, 0x80, 0x80, 0x80, 0x80})));
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(wellFormedUtf8("a\xC3\xA9\xF0\x9F\x98\x80"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // ED allows only 80 to 9F after it, so A0 breaks the sequence and each of the three bytes gets
    // its own U+FFFD. E2 82 further down is the valid start of a character and gets a single one.
    EXPECT_EQ(wellFormedUtf8("\xED\xA0\x80x"), fffd + fffd + fffd + "x"); // a surrogate
    EXPECT_EQ(wellFormedUtf8("\xC0\xAF"), fffd + fffd);                     // overlong
    EXPECT_EQ(wellFormedUtf8("\xE2\x82"), fffd);                            // cut off
    EXPECT_EQ(wellFormedUtf8("\xF4\x90\x80\x80"), fffd + fffd + fffd + fffd); // above U+10FFFF
}

TEST(SourceText, ContentChecks) {
    struct Case {
        const char* text;
        const char* format;
        const char* reason;
    };
    // An empty reason means accepted. In the cut-off case b is closed but a is still open at the
    // end, so the message names a.
    const Case cases[] = {
        {" \t\r\n", "xml", "it is empty"},
        {"", "json", "it is empty"},
        {"{\"a\":1}", "json", ""},
        {"<a><b></b>", "xml", "the XML ends before </a> (cut off?)"},
        {"<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a><a>x</a>", "xml", ""},
        {"<a/>", "xml", ""},
        {"<?xml version=\"1.0\"?>", "xml", "no XML element in it"},
        {"<!-- open", "xml", "no XML element in it"},
        {"text", "xml", "no XML element in it"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSourceContent(c.text, c.format), c.reason) << c.text;
    // Only the prefix is compared: rfind from position 0 can match nowhere but at the start.
    EXPECT_EQ(parseSourceContent("{", "json").rfind("invalid JSON (", 0), 0u);
}

class FileSourceTest : public ::testing::Test {
protected:
    // Replaces the whole configuration, so a second call moves F to another file.
    void watch(const std::filesystem::path& file, const std::string& format = "xml") {
        Json settings{{"name", "F"}, {"filename", file.string()}, {"format", format}};
        sources.apply({sourceConfig(settings.dump())});
    }
    // 0 until F has published, so a wait can begin before the first value.
    std::int64_t count() const { return sources.value("F").getInt("count", 0); }
    // Waits for at least n. That no further value came has to be shown by a pause and an exact
    // comparison of count.
    bool countReaches(std::int64_t n, int timeoutMs = 5000) {
        return waitFor([&] { return count() >= n; }, timeoutMs);
    }
    Json value() const { return sources.value("F"); }

    // Declared before sources and so destroyed after it: the directory outlives the sources that
    // watch files in it.
    TempDir dir;
    DataSources sources;
};

TEST_F(FileSourceTest, Utf16JsonIsPublishedAsUtf8) {
    std::string utf16 = "\xFF\xFE";
    // Each char becomes one little-endian unit, its byte and then a zero. This holds for E9 too,
    // as U+00E9 has E9 as its low byte.
    for (const char c : std::string("{\"a\":\"\xE9\"}")) utf16 += std::string{c, '\0'};
    const auto file = dir.write("a.json", utf16);
    watch(file, "json");
    ASSERT_TRUE(countReaches(1));
    EXPECT_TRUE(value().getBool("ok", false));
    EXPECT_EQ(value().getString("text", ""), "{\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(value().getString("format", ""), "json");
    EXPECT_EQ(value().getString("type", ""), "file");
    // The status leaves the content out.
    const auto status = sources.status().at(0);
    EXPECT_EQ(status.getString("state", ""), "ok");
    EXPECT_TRUE(status.get("result").isObject());
    EXPECT_FALSE(status.get("result").has("text"));
}

TEST_F(FileSourceTest, ChangesErrorsAndComingBack) {
    const auto file = dir.write("s.xml", "<a>1</a>");
    watch(file);
    ASSERT_TRUE(countReaches(1));
    // Unchanged: read once.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(count(), 1);
    dir.write("s.xml", "<a>22</a>");
    ASSERT_TRUE(countReaches(2));
    EXPECT_EQ(value().getString("text", ""), "<a>22</a>");

    // Content that does not parse is published as well: count rises and ok turns false, but text
    // keeps the last good content.
    dir.write("s.xml", "<a><b></b>");
    ASSERT_TRUE(countReaches(3));
    EXPECT_FALSE(value().getBool("ok", true));
    EXPECT_EQ(value().getString("error", ""), "Error parsing file content: the XML ends before </a> (cut off?)");
    EXPECT_EQ(value().getString("text", ""), "<a>22</a>");

    std::filesystem::remove(file);
    ASSERT_TRUE(countReaches(4));
    EXPECT_EQ(value().getString("error", ""), fmt::format("Error reading file {}: the file does not exist", file.string()));
    EXPECT_EQ(value().getString("text", ""), "<a>22</a>");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(count(), 4); // not repeated
    EXPECT_EQ(sources.status().at(0).getString("state", ""), "error");

    // The file is picked up again without a new apply.
    dir.write("s.xml", "<a>3</a>");
    ASSERT_TRUE(countReaches(5));
    EXPECT_TRUE(value().getBool("ok", false));
    EXPECT_EQ(value().getString("text", ""), "<a>3</a>");
    dir.write("s.xml", "");
    ASSERT_TRUE(countReaches(6));
    EXPECT_EQ(value().getString("error", ""), "Error parsing file content: File is empty.");
}

TEST_F(FileSourceTest, TouchReadsAgain) {
    const auto file = dir.write("t.json", "{}");
    watch(file, "json");
    ASSERT_TRUE(countReaches(1));
    // The content stays the same; the later time alone has to cause the second read. Five seconds
    // are more than any coarse time stamp would hide.
    const auto later = std::filesystem::last_write_time(file) + std::chrono::seconds(5);
    std::filesystem::last_write_time(file, later);
    ASSERT_TRUE(countReaches(2));
    EXPECT_TRUE(value().getBool("ok", false));
}

TEST_F(FileSourceTest, NoRegularFileIsNotReadable) {
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe without a writer can block, and /dev/zero never ends, so these paths must be
    // turned down before a plain read.
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero"), dir.path()}) {
        watch(path);
        ASSERT_TRUE(countReaches(1)) << path;
        EXPECT_EQ(value().getString("error", ""), fmt::format("Error reading file {}: not readable", path.string()));
        // Nothing blocks the source's thread: the next apply stops it at once.
        const auto start = std::chrono::steady_clock::now();
        sources.apply({});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
    }
}

TEST_F(FileSourceTest, LargerThan64MB) {
    const auto file = dir.write("big.json", "");
    // 64 << 20 is 67,108,864 bytes; one more puts the file just over the limit.
    std::filesystem::resize_file(file, (std::uintmax_t{64} << 20) + 1);
    watch(file, "json");
    ASSERT_TRUE(countReaches(1));
    EXPECT_EQ(value().getString("error", ""), fmt::format("Error reading file {}: it is larger than 64 MB", file.string()));
}

TEST_F(FileSourceTest, UnreadableAfterEightFailedOpens) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
    const auto file = dir.write("locked.json", "{}");
    std::filesystem::permissions(file, std::filesystem::perms::none);
    watch(file, "json");
    // This wait is meant to run out. The next one then has its full five seconds for the eighth
    // attempt.
    EXPECT_FALSE(countReaches(1, 1200)); // silent for the first seven
    ASSERT_TRUE(countReaches(1));
    EXPECT_EQ(value().getString("error", ""), fmt::format("Error reading file {}: not readable", file.string()));
}

TEST_F(FileSourceTest, NoFileChosenWaits) {
    // A name of blanks counts as no file. Nothing is published, so the value stays null and only
    // the status tells why.
    sources.apply({sourceConfig(R"({"name":"F","filename":"  "})")});
    ASSERT_TRUE(waitFor([&] { return sources.status().at(0).getString("message", "") == "No file chosen"; }));
    EXPECT_EQ(sources.status().at(0).getString("state", ""), "waiting");
    EXPECT_TRUE(value().isNull());
}

} // namespace
} // namespace qn::channel::test
