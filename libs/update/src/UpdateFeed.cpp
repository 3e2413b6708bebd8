/*
 * Turns the feed text into at most one offer and derives the file name and signature address an
 * install needs from it. parseUpdateFeed walks the text by plain searching, not with an XML
 * parser; each product tag goes through readAttributes, which also decodes entities, and the
 * product that passes the id, type and version tests becomes the UpdateOffer. setupFileName and
 * signatureUrl later work on that offer's URL. Nothing here keeps state between calls or touches
 * network or disk.
 */
#include "qn/update/Updater.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qn::update {

namespace {

// The C locale's white space and word characters, as the feed's
// expressions read them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Changes A to Z alone and passes other bytes through, so comparisons do not depend on the process
// locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes must be compared first: std::equal gets no end for b and would read past it if b were
// shorter.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Builds a new string and never rescans what it has inserted. `from` must not be empty, or pos
// would stop advancing.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    // A hit moves pos to at least from.size(), so 0 means there was none and the text can stay as
    // it is.
    if (pos == 0) return;
    out.append(text, pos);
    text = std::move(out);
}

struct FeedProduct {
    std::string productId, version, type, url, changelogUrl;
};

// Every name="value" of one product's attribute text, as the expression
// (\w+)\s*=\s*"([^"]*)" finds them: linear, a later duplicate wins.
FeedProduct readAttributes(std::string_view text) {
    FeedProduct p;
    std::size_t i = 0;
    std::size_t quoteCache = 0; // next '"' at or after a position, found once
    bool noQuoteLeft = false;
    // Once a search has found no further quote, later calls answer at once instead of scanning to
    // the end again.
    const auto nextQuote = [&](std::size_t from) -> std::size_t {
        if (noQuoteLeft) return std::string_view::npos;
        if (quoteCache >= from && quoteCache < text.size() && text[quoteCache] == '"') return quoteCache;
        const std::size_t q = text.find('"', from);
        if (q == std::string_view::npos) noQuoteLeft = true;
        else quoteCache = q;
        return q;
    };
    while (i < text.size()) {
        if (!isWord(text[i])) {
            ++i;
            continue;
        }
        const std::size_t nameStart = i;
        while (i < text.size() && isWord(text[i])) ++i;
        const std::size_t nameEnd = i;
        std::size_t j = i;
        while (j < text.size() && isSpace(text[j])) ++j;
        // i already stands behind the name, so giving up here goes on with the text after it and
        // the loop still advances.
        if (j >= text.size() || text[j] != '=') continue;
        ++j;
        while (j < text.size() && isSpace(text[j])) ++j;
        if (j >= text.size() || text[j] != '"') continue;
        const std::size_t close = nextQuote(j + 1);
        if (close == std::string_view::npos) continue;
        const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
        std::string value = decodeFeedEntities(std::string(text.substr(j + 1, close - j - 1)));
        if (name == "ProductId") p.productId = std::move(value);
        else if (name == "Version") p.version = std::move(value);
        else if (name == "Type") p.type = std::move(value);
        else if (name == "Url") p.url = std::move(value);
        else if (name == "ChangelogUrl") p.changelogUrl = std::move(value);
        i = close + 1;
    }
    return p;
}

} // namespace

const char* phaseName(UpdatePhase phase) {
    // In the order of UpdatePhase's enumerators, because the value is used as the index; a new
    // phase needs its word at the same place.
    static constexpr std::array<const char*, 8> names{"idle",        "checking",  "upToDate", "available",
                                                      "downloading", "verifying", "starting", "failed"};
    const auto index = static_cast<std::size_t>(phase);
    return index < names.size() ? names[index] : "idle";
}

std::string decodeFeedEntities(std::string text) {
    replaceAll(text, "&quot;", "\"");
    replaceAll(text, "&apos;", "'");
    replaceAll(text, "&lt;", "<");
    replaceAll(text, "&gt;", ">");
    // Being last keeps escaped entities from being decoded twice: "&amp;lt;" ends as "&lt;", while
    // an earlier turn would let it become "<".
    replaceAll(text, "&amp;", "&");
    return text;
}

std::vector<std::int64_t> versionNumbers(std::string_view version) {
    std::vector<std::int64_t> numbers;
    std::int64_t run = 0;
    // Below cap, run * 10 + 9 still fits into 64 bits. A longer run of digits becomes the maximum
    // and stays there, since the maximum is not below cap.
    constexpr std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 10 - 9;
    // Goes one step past the end with an assumed '.', which stores the last number: "1.20.3" gives
    // 1, 20, 3 and an empty text gives a single 0.
    for (std::size_t i = 0; i <= version.size(); ++i) {
        const char c = i < version.size() ? version[i] : '.';
        if (isDigit(c)) {
            run = run < cap ? run * 10 + (c - '0') : std::numeric_limits<std::int64_t>::max();
        } else if (c == '.') {
            numbers.push_back(run);
            run = 0;
        } else {
            break;
        }
    }
    return numbers;
}

int compareVersions(std::string_view a, std::string_view b) {
    const auto x = versionNumbers(a);
    const auto y = versionNumbers(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        // A missing part counts as -1, below even 0, so "1.2" is older than "1.2.0", while "1.10"
        // beats "1.9" because 10 > 9.
        const std::int64_t p = i < x.size() ? x[i] : -1;
        const std::int64_t q = i < y.size() ? y[i] : -1;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

std::optional<UpdateOffer> parseUpdateFeed(std::string_view feed, std::string_view productId,
                                           std::string_view installedVersion, std::string* error) {
    // An empty result with an error text means a wrong document; with the text cleared, as at the
    // end, it means no newer version. Updater::runCheck relies on that difference.
    if (feed.find("<Products") == std::string_view::npos) {
        if (error) *error = "the update feed is not a product list";
        return std::nullopt;
    }
    std::optional<UpdateOffer> offer;
    constexpr std::string_view open = "<Product";
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = feed.find(open, pos);
        if (at == std::string_view::npos) break;
        const std::size_t after = at + open.size();
        // White space must follow, which rejects the enclosing "<Products"; the search then
        // resumes one character later.
        if (after >= feed.size() || !isSpace(feed[after])) {
            pos = at + 1;
            continue;
        }
        const std::size_t close = feed.find('>', after + 1);
        // No '>' behind this one: none behind any later one either.
        if (close == std::string_view::npos) break;
        const FeedProduct p = readAttributes(feed.substr(after + 1, close - after - 1));
        pos = close + 1;
        if (!equalsIgnoreCase(p.productId, productId) || p.version.empty() || p.url.empty()) continue;
        if (!p.type.empty() && !equalsIgnoreCase(p.type, "standard")) continue;
        if (compareVersions(p.version, installedVersion) != 1) continue;
        // Only a higher version replaces the offer, so of two equal ones the first in the feed
        // stays. With 1.0 installed and 1.1, 1.2, 1.2 listed, the first 1.2 wins.
        if (offer && compareVersions(p.version, offer->version) != 1) continue;
        offer = UpdateOffer{p.version, p.url, p.changelogUrl};
    }
    if (error) error->clear();
    return offer;
}

std::string setupFileName(const UpdateOffer& offer) {
    std::string_view url = offer.url;
    url = url.substr(0, url.find_first_of("?#"));
    if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
    std::string base;
    for (char c : url)
        if (isWord(c) || c == '-' || c == '.') base += c;
    const auto endsExe = [](const std::string& s) { return s.size() >= 4 && equalsIgnoreCase(s.substr(s.size() - 4), ".exe"); };
    if (!endsExe(base)) base = "Setup.exe";
    std::string version;
    for (char c : offer.version)
        if ((isWord(c) && c != '_') || c == '-' || c == '.') version += c;
    return base.substr(0, base.size() - 4) + "_" + version + ".exe";
}

// The suffix has to go before the query, or it would become part of a parameter: "a.exe?x=1"
// becomes "a.exe.p7s?x=1".
std::string signatureUrl(const std::string& setupUrl) {
    const std::size_t end = setupUrl.find_first_of("?#");
    if (end == std::string::npos) return setupUrl + ".p7s";
    return setupUrl.substr(0, end) + ".p7s" + setupUrl.substr(end);
}

} // namespace qn::update
