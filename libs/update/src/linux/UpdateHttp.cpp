/*
 * Fetches http and https URLs with libcurl and hands the body on in chunks. streamGet does all the
 * network work; httpGet and downloadFile only supply a sink that appends to a string or writes to
 * a file. streamGet follows redirects in its own loop, with a new Transfer for each hop that its
 * write callback fills and the loop reads afterwards. A download is written beside its target and
 * renamed over it only when complete, so a failure leaves the old target in place.
 */
#include "qn/update/UpdateHttp.h"

#include <qn/web/linux/CurlEasy.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace qn::update {

namespace {

// Used in milliseconds for connecting and, divided by 1000, as the 20 seconds a transfer may
// stall.
constexpr long kTimeoutMs = 20'000;
constexpr long kReadBytes = 65'536;
constexpr int kMaxRedirects = 10;

std::string lowerScheme(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string curlText(CURLcode code) { return fmt::format("{} ({})", curl_easy_strerror(code), static_cast<int>(code)); }

// Belongs to a single hop. A new one for each request keeps the status and byte count of a
// redirect out of the final answer.
struct Transfer {
    CURL* curl = nullptr;
    const ChunkSink* sink = nullptr;
    bool checked = false;   // status and total read for this hop
    bool redirect = false;  // this hop's body is not the answer
    long status = 0;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::string failure; // set when the write callback stops the transfer
};

// libcurl passes 1 as the second argument, so the third is the number of bytes. The headers are
// complete by the first call, which is why status and length can be read there.
size_t onBody(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.checked) {
        t.checked = true;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
        t.redirect = t.status >= 300 && t.status < 400;
        curl_off_t length = -1;
        // libcurl reports -1 for an unknown length; the sink then gets a total of 0.
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        t.total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
        // Refused before the sink sees a byte, so an error page does not end up in a file. Other
        // 2xx answers fail as well.
        if (!t.redirect && t.status != 200) {
            t.failure = fmt::format("the server answered {}", t.status);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // The body of a redirect is taken and dropped: stopping here would turn the hop into a write
    // error.
    if (t.redirect) return size;
    t.received += size;
    // Counted before the sink is called, so the chunk that crosses the limit is not passed on. A
    // body of exactly the limit is accepted.
    if (t.received > kMaxUpdateDownloadBytes) {
        t.failure = "the download is too large";
        return CURL_WRITEFUNC_ERROR;
    }
    if (!(*t.sink)(data, size, t.total)) {
        t.failure = "cancelled";
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

} // namespace

// The sink may already have received chunks when this returns false, so callers must discard what
// they gathered.
bool streamGet(const std::string& url, const ChunkSink& sink, std::string* error) {
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    {
        // Checks the syntax only. The flag lets other schemes through, so an ftp URL gets the
        // clearer message below.
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return fail("invalid URL " + url);
    }
    const std::string scheme = lowerScheme(url);
    if (scheme != "http" && scheme != "https") return fail("not an http(s) URL: " + url);

    qn::web::CurlHandle curl = qn::web::newCurlHandle();
    if (!curl) return fail(curlText(CURLE_FAILED_INIT));

    std::string current = url;
    bool secureSeen = scheme == "https";
    for (int hop = 0;; ++hop) {
        CURL* h = curl.get();
        // Clears the options of the last hop but keeps the handle's open connections for reuse.
        curl_easy_reset(h);
        Transfer t;
        t.curl = h;
        t.sink = &sink;
        // Redirects are followed here, one hop at a time: once a hop was
        // https, a later one may not leave it.
        qn::web::setCurlDefaults(h, current.c_str(), kUpdateUserAgent);
        // Name lookup and connecting together, then no byte for 20 s either way.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kTimeoutMs / 1000);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBytes);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        const CURLcode code = curl_easy_perform(h);
        // Comes before the libcurl code, because a stopped callback also yields a general write
        // error that would hide the real reason.
        if (!t.failure.empty()) return fail(t.failure);
        if (code != CURLE_OK) return fail(curlText(code));
        if (!t.checked) {
            // An answer without body bytes.
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
            t.redirect = t.status >= 300 && t.status < 400;
        }
        if (!t.redirect) {
            if (t.status != 200) return fail(fmt::format("the server answered {}", t.status));
            return true;
        }
        char* location = nullptr;
        // libcurl has already made a relative Location absolute here. The text belongs to the
        // handle and is copied into next before the handle is used again. A 304 has no such URL
        // and fails with its status.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!location || !*location) return fail(fmt::format("the server answered {}", t.status));
        // hop counts from 0, so at most ten requests are made: the tenth, with hop 9, fails if it
        // is answered by another redirect.
        if (hop + 1 >= kMaxRedirects) return fail(curlText(CURLE_TOO_MANY_REDIRECTS));
        const std::string next = location;
        const std::string nextScheme = lowerScheme(next);
        if (nextScheme != "https" && nextScheme != "http") return fail("not an http(s) URL: " + next);
        if (nextScheme == "http" && secureSeen) return fail("redirected from https to http: " + next);
        secureSeen = secureSeen || nextScheme == "https";
        current = next;
    }
}

// An empty body is a success and gives an empty string; nullopt stands for failure alone.
std::optional<std::string> httpGet(const std::string& url, std::string* error) {
    std::string body;
    const bool ok = streamGet(
        url,
        [&](const char* data, std::size_t size, std::uint64_t) {
            body.append(data, size);
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return body;
}

bool downloadFile(const std::string& url, const std::filesystem::path& target, const DownloadProgress& progress,
                  std::string* error) {
    std::filesystem::path partial = target;
    // Appends to the whole name, "a.exe" to "a.exe.part". Being in the same folder, the file can
    // be renamed without a copy.
    partial += ".part";
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(partial.c_str(), "wb"), std::fclose);
    if (!file) {
        if (error) *error = "cannot write " + partial.string();
        return false;
    }
    std::uint64_t received = 0;
    bool writeFailed = false;
    std::string getError;
    bool ok = streamGet(
        url,
        [&](const char* data, std::size_t size, std::uint64_t total) {
            if (std::fwrite(data, 1, size, file.get()) != size) {
                writeFailed = true;
                return false;
            }
            received += size;
            // Returning false from progress stops the transfer, and onBody reports it as
            // "cancelled".
            return progress ? progress(received, total) : true;
        },
        &getError);
    // fclose writes out what is still buffered, so a full disk may show only now. release() keeps
    // the unique_ptr from closing the file a second time.
    if (std::fclose(file.release()) != 0) writeFailed = true;
    std::error_code ec;
    if (ok && !writeFailed) {
        std::filesystem::rename(partial, target, ec);
        if (!ec) return true;
        // An empty text marks a failed rename, and the message below then names the target instead
        // of the partial file.
        getError.clear();
    }
    std::filesystem::remove(partial, ec);
    // A chunk that could not be written is a write failure, not a cancel.
    if (writeFailed || getError.empty()) getError = "cannot write " + (writeFailed ? partial : target).string();
    if (error) *error = getError;
    return false;
}

} // namespace qn::update
