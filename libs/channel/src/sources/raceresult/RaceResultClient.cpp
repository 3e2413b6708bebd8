/*
 * Sends the HTTP requests for one RACE RESULT event and turns each answer into text or JSON, or
 * into a short error. Requests pass through `call`, which checks the settings, builds the URL and
 * adds the access data: a token from `login` online, the "pw" parameter on a local server.
 * `callJson` adds the parsing on top. Token, token type and login time live in the client, so one
 * client reused for many requests logs in only when the token is missing, too old or refused.
 */
#include "RaceResultClient.h"

#include <qn/channel/DataSourceText.h>
#include <qn/web/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>

#ifndef QN_RACERESULT_ONLINE_URL
#define QN_RACERESULT_ONLINE_URL "https://raceresult.invalid"
#endif
#ifndef QN_RACERESULT_LOCAL_PW
#define QN_RACERESULT_LOCAL_PW '0'
#endif

namespace qn::channel {

using qn::web::Json;

namespace {

constexpr int requestTimeoutSeconds = 30;
// Age at which `call` replaces a token before using it, measured on the steady clock so that
// changes of the system time don't matter.
constexpr auto tokenLifetime = std::chrono::seconds(6000);

std::atomic<char> localPassword{QN_RACERESULT_LOCAL_PW};

std::string decoded(std::string_view body) {
    return decodeSourceText(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// The ID becomes part of the URL path, where a '/' or '?' would lead to another address. The
// ranges are plain ASCII, whatever the locale.
bool isEventIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A token goes into a request header: a control character in it could add
// header lines to every later request.
bool headerSafe(const std::string& text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A missing member and one that isn't a string both give an empty text.
std::string memberString(const Json& value, std::string_view key) {
    const std::string* text = value.get(key).stringPtr();
    return text ? *text : std::string();
}

} // namespace

std::string raceResultOnlineBaseUrl() { return QN_RACERESULT_ONLINE_URL; }
char raceResultLocalPassword() {
    // The runtime setting: QN_RACERESULT_PW, one digit, over the build's default.
    static const bool fromEnvironment = [] {
        // Read once, at the first call; the static's initialization is thread-safe. Only a single
        // digit counts: "12" or an empty value leaves the password as it is. A digit set
        // afterwards replaces this one.
        const char* digit = std::getenv("QN_RACERESULT_PW");
        if (digit && digit[0] >= '0' && digit[0] <= '9' && digit[1] == '\0') localPassword = digit[0];
        return true;
    }();
    (void)fromEnvironment;
    return localPassword.load();
}
void setRaceResultLocalPassword(char digit) {
    if (digit >= '0' && digit <= '9') localPassword = digit;
}

RaceResultClient::RaceResultClient(DataSourceConfig::RaceResult s, HttpWait w, std::string online)
    : settings(std::move(s)), wait(std::move(w)), onlineBase(std::move(online)) {}

// An empty result means the settings can be used. `call` asks this before each request, so the URL
// is built only from an ID that passed.
std::string RaceResultClient::checkSettings() const {
    const std::string& id = settings.eventId;
    if (id.empty() || std::any_of(id.begin(), id.end(), [](char c) { return !isEventIdChar(c); }))
        return "no event (its number / ID)";
    if (settings.online && settings.apiKey.empty()) return "RACE RESULT online needs an API key (Account -> API keys)";
    if (!settings.online && settings.host.empty()) return "no RACE RESULT server (host)";
    return {};
}

std::string RaceResultClient::baseUrl() const {
    return settings.online ? onlineBase : fmt::format("http://{}:{}", settings.host, settings.port);
}

std::string RaceResultClient::describe() const {
    return settings.online ? fmt::format("event {} online", settings.eventId)
                           : fmt::format("event {} on {}:{}", settings.eventId, settings.host, settings.port);
}

// Changes the stored token only after the whole answer has passed its checks; on failure `*error`
// is set and the members stay as they were.
bool RaceResultClient::login(std::string* error) {
    HttpCall request;
    request.method = "POST";
    request.url = baseUrl() + "/api/token/get";
    request.contentType = "application/x-www-form-urlencoded";
    request.body = "apikey=" + urlEncode(settings.apiKey);
    request.timeoutSeconds = requestTimeoutSeconds;
    const HttpAnswer answer = httpCall(request, wait);
    if (!answer.ok) {
        *error = "Login at RACE RESULT: " + answer.error;
        return false;
    }
    if (answer.status < 200 || answer.status > 299) {
        *error = fmt::format("Login at RACE RESULT: {} {}", answer.status, answerErrorText(answer.body));
        return false;
    }
    // An answer that isn't JSON becomes an empty value here and ends in the "no token" error
    // below.
    const Json parsed = Json::parse(decoded(answer.body)).value_or(Json());
    std::string newToken = memberString(parsed, "access_token");
    std::string newType = memberString(parsed, "token_type");
    if (newToken.empty() || !headerSafe(newToken) || !headerSafe(newType)) {
        *error = "Login at RACE RESULT: no token in the answer";
        return false;
    }
    token = std::move(newToken);
    tokenType = newType.empty() ? "Bearer" : std::move(newType);
    loggedInAt = std::chrono::steady_clock::now();
    qn::logInfo("RACE RESULT: logged in for {}", describe());
    return true;
}

// Returns the decoded body of a 2xx answer; otherwise nothing, with the reason in `*error`.
std::optional<std::string> RaceResultClient::call(const std::string& path, std::string* error,
                                                  const std::string& method, const std::string& body,
                                                  const std::string& contentType) {
    if (std::string reason = checkSettings(); !reason.empty()) {
        *error = std::move(reason);
        return std::nullopt;
    }
    // Two rounds at most. A 401 or 403 in round 0 clears the token, which makes round 1 log in
    // afresh; the same status in round 1 is reported as an error. Local servers get one round.
    for (int attempt = 0;; ++attempt) {
        if (settings.online &&
            (token.empty() || std::chrono::steady_clock::now() - loggedInAt >= tokenLifetime) && !login(error))
            return std::nullopt;
        HttpCall request;
        request.method = method;
        request.body = body;
        request.contentType = contentType;
        request.timeoutSeconds = requestTimeoutSeconds;
        // With event 123 and path "ranks/get" the address ends in "/_123/api/ranks/get". The path
        // goes in as it is, so callers encode its parameter values themselves.
        request.url = fmt::format("{}/_{}/api/{}", baseUrl(), settings.eventId, path);
        // A path that already has parameters gets "&pw=", one without gets "?pw=".
        if (!settings.online)
            request.url += fmt::format("{}pw={}", path.find('?') == std::string::npos ? '?' : '&',
                                       raceResultLocalPassword());
        else
            request.headers.emplace_back("Authorization", tokenType + " " + token);
        const HttpAnswer answer = httpCall(request, wait);
        if (!answer.ok) {
            *error = fmt::format("{}: {}", describe(), answer.error);
            return std::nullopt;
        }
        if (settings.online && attempt == 0 && (answer.status == 401 || answer.status == 403)) {
            token.clear();
            continue;
        }
        if (answer.status < 200 || answer.status > 299) {
            *error = fmt::format("{}: {}", answer.status, answerErrorText(answer.body));
            return std::nullopt;
        }
        return decoded(answer.body);
    }
}

std::optional<Json> RaceResultClient::callJson(const std::string& path, std::string* error, const std::string& method,
                                               const std::string& body, const std::string& contentType) {
    const auto text = call(path, error, method, body, contentType);
    if (!text) return std::nullopt;
    std::string parseError;
    auto value = Json::parse(*text, &parseError);
    // Quotes at most the first 200 bytes, enough to recognize an HTML page, for example.
    if (!value) {
        *error = fmt::format("the answer is not JSON ({}): {}", parseError, text->substr(0, 200));
        return std::nullopt;
    }
    return value;
}

// Takes the first non-empty string among the four members, so {"Error": "", "message": "locked"}
// gives "locked". Any other body is quoted from its first non-blank character, at most 300 bytes.
std::string answerErrorText(std::string_view body) {
    const std::string text = decoded(body);
    if (const auto parsed = Json::parse(text); parsed && parsed->isObject()) {
        for (const char* key : {"Error", "error", "Message", "message"}) {
            const std::string value = memberString(*parsed, key);
            if (!value.empty()) return value;
        }
    }
    const std::size_t start = text.find_first_not_of(" \r\n\t");
    if (start == std::string::npos) return "(no text)";
    return text.substr(start, 300);
}

} // namespace qn::channel
