/*
 * Checks the feed parser and its helpers on texts built in memory, with no server or files. The
 * helpers product and feed wrap attributes into a small XML list, which parseUpdateFeed searches
 * for the newest version above the installed one. The other tests pin the parts around that
 * choice: entity decoding, version comparison, and the names and URLs derived from an offer.
 */
#include "qn/update/Updater.h"

#include <gtest/gtest.h>

using namespace qn::update;

namespace {

// The attributes go in unescaped, so a case can hold entities or odd spacing exactly as a feed
// would.
std::string product(const std::string& attributes) { return "<Product " + attributes + " />\n"; }
std::string feed(const std::string& products) { return "<?xml version=\"1.0\"?>\n<Products>\n" + products + "</Products>"; }

} // namespace

// The installed version is part of each case, because an offer must be strictly newer than it:
// with 1.2.0 installed, a feed that lists 1.2 offers nothing.
TEST(UpdateFeed, PicksTheNewestFittingVersion) {
    struct Case {
        const char* name;
        std::string text;
        const char* installed;
        const char* version; // "" : no offer
        const char* url;
    };
    const Case cases[] = {
        {"product id in any case",
         feed(product(R"(ProductId="LumoraNative" Version="26.12.0" Url="https://h/a.exe")") +
              product(R"(ProductId="lumoranative" Version="27.0.1" Url="https://h/b.exe")")),
         "26.11.4", "27.0.1", "https://h/b.exe"},
        {"beta is never offered",
         feed(product(R"(ProductId="LumoraNative" Version="30.0" Type="beta" Url="https://h/beta.exe")") +
              product(R"(ProductId="LumoraNative" Version="27.0" Type="Standard" Url="https://h/std.exe")")),
         "26.11.4", "27.0", "https://h/std.exe"},
        {"the first of equal versions",
         feed(product(R"(ProductId="LumoraNative" Version="27.0" Url="https://h/first.exe")") +
              product(R"(ProductId="LumoraNative" Version="27.0" Url="https://h/second.exe")")),
         "26.11.4", "27.0", "https://h/first.exe"},
        {"1.2.0 is newer than 1.2",
         feed(product(R"(ProductId="LumoraNative" Version="1.2.0" Url="https://h/x.exe")")), "1.2", "1.2.0",
         "https://h/x.exe"},
        {"1.2 is not newer than 1.2.0",
         feed(product(R"(ProductId="LumoraNative" Version="1.2" Url="https://h/x.exe")")), "1.2.0", "", ""},
        {"other products, a missing Url or Version",
         feed(product(R"(ProductId="Other" Version="99" Url="https://h/o.exe")") +
              product(R"(ProductId="LumoraNative" Version="99")") + product(R"(ProductId="LumoraNative" Url="u")")),
         "1.0", "", ""},
        {"white space around = and a later duplicate wins",
         feed("<Product\tProductId = \"LumoraNative\" Version=\"2.0\" Version=\"3.0\"\nUrl=\"https://h/a?x=1&amp;y=2\">"),
         "1.0", "3.0", "https://h/a?x=1&y=2"},
        {"<Products> alone is no product, <ProductX no product",
         feed("<ProductX ProductId=\"LumoraNative\" Version=\"9\" Url=\"u\">"), "1.0", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a text, so the check below shows that a parsed feed clears it. Finding no
        // offer is not an error either.
        std::string error = "stale";
        const auto offer = parseUpdateFeed(c.text, "LumoraNative", c.installed, &error);
        EXPECT_EQ(error, "");
        if (std::string(c.version).empty()) {
            EXPECT_FALSE(offer.has_value());
        } else {
            ASSERT_TRUE(offer.has_value());
            EXPECT_EQ(offer->version, c.version);
            EXPECT_EQ(offer->url, c.url);
        }
    }
}

// A product outside a <Products> list is refused as a whole, although its version 9 would be newer
// than 1.0.
TEST(UpdateFeed, RefusesAFeedThatIsNoProductList) {
    std::string error;
    EXPECT_FALSE(parseUpdateFeed("<Product ProductId=\"LumoraNative\" Version=\"9\" Url=\"u\">", "LumoraNative",
                                 "1.0", &error));
    EXPECT_EQ(error, "the update feed is not a product list");
}

TEST(UpdateFeed, DecodesEntitiesOnePassEach) {
    // The & that comes out of &amp; is not read again together with the "lt;" behind it; a second
    // pass would give "a<b".
    EXPECT_EQ(decodeFeedEntities("a&amp;lt;b"), "a&lt;b");
    // Only the five named entities are decoded; the numeric &#65; stays as text.
    EXPECT_EQ(decodeFeedEntities("&quot;&apos;&lt;&gt;&amp;&#65;"), "\"'<>&&#65;");
    const auto offer = parseUpdateFeed(
        feed(product(R"(ProductId="LumoraNative" Version="2" Url="u" ChangelogUrl="https://h/log?a=1&amp;b=&quot;2&quot;")")),
        "LumoraNative", "1");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->changelogUrl, "https://h/log?a=1&b=\"2\"");
}

TEST(UpdateFeed, VersionNumbersAndComparison) {
    EXPECT_EQ(versionNumbers("26.12.0"), (std::vector<std::int64_t>{26, 12, 0}));
    // An empty part counts as 0 and keeps its place.
    EXPECT_EQ(versionNumbers("1..2"), (std::vector<std::int64_t>{1, 0, 2}));
    // Reading stops at the first part that is not purely digits, so "3-beta" is dropped whole and
    // 2, 1 remain.
    EXPECT_EQ(versionNumbers("2.1.3-beta"), (std::vector<std::int64_t>{2, 1}));
    EXPECT_TRUE(versionNumbers("v1.2").empty());
    // The first part does not fit into 64 bits. Only the count is checked: such a part must still
    // take its place and not end the list.
    EXPECT_EQ(versionNumbers("99999999999999999999999.1").size(), 2u);
    struct Case {
        const char *a, *b;
        int result;
    };
    // When one list is the start of the other, the longer is newer, so 1.2 comes before 1.2.0. "x"
    // has no numbers and therefore comes before "0".
    const Case cases[] = {{"1.2", "1.2.0", -1}, {"1.2.0", "1.2", 1}, {"26.11.4", "26.11.4", 0},
                          {"x", "0", -1},       {"27.0", "26.12.9", 1}, {"", "", 0}};
    for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(UpdateFeed, SetupFileNames) {
    struct Case {
        const char *url, *version, *name;
    };
    // The name comes from the URL's last part without query and fragment, and only if that ends in
    // .exe in any case; otherwise it is "Setup". Spaces and slashes are dropped, so "2.0
    // beta/../x" becomes "2.0beta..x" and cannot lead into another folder.
    const Case cases[] = {
        {"https://h/dl/LumoraNativeSetup.exe?token=1#x", "26.12.0", "LumoraNativeSetup_26.12.0.exe"},
        {"https://h/dl/lumora setup.EXE", "1.0", "lumorasetup_1.0.exe"},
        {"https://h/dl/", "2.0 beta/../x", "Setup_2.0beta..x.exe"},
        {"https://h/dl/setup.msi", "3", "Setup_3.exe"},
    };
    for (const Case& c : cases) EXPECT_EQ(setupFileName({c.version, c.url, ""}), c.name) << c.url;
    // The suffix belongs to the path, so it goes in front of the query and fragment.
    EXPECT_EQ(signatureUrl("https://h/a.exe?x=1#f"), "https://h/a.exe.p7s?x=1#f");
    EXPECT_EQ(signatureUrl("https://h/a.exe"), "https://h/a.exe.p7s");
}

// A parser that searched the rest of the text again for each unclosed quote or tag would take very
// long here. No time is asserted, so slowness shows only in the test's duration.
TEST(UpdateFeed, LargeAndCraftedFeedsParseWithoutHarm) {
    // 64 MB: many products, then an attribute text that never closes its
    // quote, then a product tag that never closes.
    std::string text = "<Products>";
    const std::string one = product(R"(ProductId="LumoraNative" Version="1.0.1" Url="https://h/x.exe")");
    while (text.size() < 32'000'000) text += one;
    // The quote in front of the 9 closes the long value of a, so that 9 is not a version. The tag
    // has no ProductId either.
    text += "<Product a=\"" + std::string(16'000'000, 'x') + " Version=\"9\" b=";
    text += std::string(8'000'000, '=') + ">";
    text += "<Product " + std::string(8'000'000, 'y');
    std::string error;
    const auto offer = parseUpdateFeed(text, "LumoraNative", "1.0", &error);
    // The complete products ahead of the broken end must still count.
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.0.1");
}
