#include "lumoranative/AmcpCommands.h"

#include <qn/web/Log.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace lumoranative {

using qn::web::Json;

PageResult callPage(ChannelHandle& channel, const std::string& question, const Json& arguments) {
    PageResult result;
    const auto reply = channel.askPage(question, arguments, pageQuestionTimeoutMs);
    if (!reply) {
        result.message = "The channel's page is not ready or did not answer in time";
        return result;
    }
    if (!reply->get("ok").asBool(false)) {
        result.message = reply->get("error").asString("The page could not answer");
        return result;
    }
    result.value = reply->get("value");
    result.status = static_cast<int>(result.value.get("status").asInt(200));
    result.message = result.value.get("message").asString("");
    return result;
}

PageResult askGraphicsAction(const GraphicsActionContext& context, const std::string& action, const Json& params) {
    Json arguments{{"layer", context.layer}, {"slot", context.slot}, {"action", action}, {"params", params}};
    return callPage(*context.channel, "graphics.action", arguments);
}

Json renderCharacteristicsJson(const ChannelConfig& config) {
    const auto mode = config.videoMode();
    Json resolution{{"width", mode.width}, {"height", mode.height}};
    const double frameRate = static_cast<double>(mode.rate.num) / static_cast<double>(mode.rate.den);
    return Json{{"resolution", resolution}, {"frameRate", frameRate}, {"accessToPublicInternet", true}};
}

} // namespace lumoranative

// ---------------------------------------------------------------- AMCP commands

namespace lumoranative {

namespace {

using Answer = AmcpServer::Answer;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Leading blanks, an optional sign, then digits up to the first other
// character; no digits gives 0. Saturates instead of overflowing.
std::int64_t lenientInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (std::int64_t{1} << 40)) continue; // far beyond any valid layer
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

Answer notImplemented(const std::string& line) { return amcpAnswer("400 ERROR\r\n" + line + " NOT IMPLEMENTED"); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isQuote(char c) { return c == '"' || c == '\''; }

// The template-data pattern, matched by hand at one position: linear in the
// text it passes, with no recursion.
class DataScanner {
public:
    explicit DataScanner(std::string_view text) : t_(text) {}

    // At `at`: "<componentData id='key'> <data id='...' value='...'"; the end
    // of the match, or npos.
    std::size_t match(std::size_t at, std::string& key, std::string& value) const {
        std::size_t i = at;
        if (!word(i, "<componentdata") || !spaces(i, 1) || !word(i, "id")) return npos;
        spaces(i, 0);
        if (!literal(i, '=')) return npos;
        spaces(i, 0);
        if (!quote(i)) return npos;
        const std::size_t keyStart = i;
        while (i < t_.size() && !isQuote(t_[i])) ++i;
        const std::size_t keyEnd = i;
        if (!quote(i)) return npos;
        spaces(i, 0);
        if (!literal(i, '>')) return npos;
        spaces(i, 0);
        if (!word(i, "<data") || !spaces(i, 1) || !word(i, "id")) return npos;
        spaces(i, 0);
        if (!literal(i, '=')) return npos;
        spaces(i, 0);
        if (!quote(i)) return npos;
        while (i < t_.size() && !isQuote(t_[i])) ++i;
        if (!quote(i) || !spaces(i, 1) || !word(i, "value")) return npos;
        spaces(i, 0);
        if (!literal(i, '=')) return npos;
        spaces(i, 0);
        if (i >= t_.size() || !isQuote(t_[i])) return npos;
        const char q = t_[i++];
        const std::size_t valueStart = i;
        while (i < t_.size() && t_[i] != q) ++i;
        if (i >= t_.size()) return npos;
        key.assign(t_.substr(keyStart, keyEnd - keyStart));
        value.assign(t_.substr(valueStart, i - valueStart));
        return i + 1;
    }

    static constexpr std::size_t npos = std::string_view::npos;

private:
    bool word(std::size_t& i, std::string_view w) const {
        if (t_.size() - i < w.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k)
            if (lowerChar(t_[i + k]) != w[k]) return false;
        i += w.size();
        return true;
    }
    bool spaces(std::size_t& i, std::size_t atLeast) const {
        const std::size_t start = i;
        while (i < t_.size() && isSpace(t_[i])) ++i;
        return i - start >= atLeast;
    }
    bool literal(std::size_t& i, char c) const {
        if (i >= t_.size() || t_[i] != c) return false;
        ++i;
        return true;
    }
    bool quote(std::size_t& i) const {
        if (i >= t_.size() || !isQuote(t_[i])) return false;
        ++i;
        return true;
    }
    std::string_view t_;
};

// The six entities, each replaced until none is left, in one pass: only
// "&amp;" makes a new "&", which may start another "&amp;".
std::string xmlUnescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#10;", '\n'}};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        bool replaced = false;
        for (const auto& [entity, c] : entities)
            if (text.substr(i, entity.size()) == entity) {
                out.push_back(c);
                i += entity.size();
                replaced = true;
                break;
            }
        if (replaced) continue;
        if (text.substr(i, 5) == "&amp;") {
            out.push_back('&');
            i += 5;
            while (text.substr(i, 4) == "amp;") i += 4;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::string tlsTime(std::int64_t ms) {
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return fmt::format("{:%Y%m%d%H%M%S}", std::chrono::sys_seconds{std::chrono::seconds(seconds)});
}

Answer templateList(const AmcpContext& context, const std::vector<std::string>& words) {
    const std::string filter = words.size() >= 2 ? lower(words[1]) : std::string();
    std::string text = "200 TLS OK\r\n";
    for (const auto& graphic : context.library().list()) {
        const std::string name = templateName(graphic);
        if (!filter.empty() && lower(name).rfind(filter, 0) != 0) continue;
        text += fmt::format("\"{}\" {} {}\r\n", name, graphic.size, tlsTime(graphic.modified));
    }
    text += "\r\n";
    return {text, false};
}

Answer channelList(const std::shared_ptr<ChannelHandle>& channel) {
    std::string text = "200 INFO OK\r\n";
    if (channel) {
        const auto status = channel->status();
        const bool running = status ? status->getBool("running", false) : channel->isRunning();
        text += fmt::format("1 {} {}\r\n", amcpModeName(channel->config()), running ? "PLAYING" : "STOPPED");
    }
    text += "\r\n";
    return {text, false};
}

Json clearFilters(std::optional<std::int64_t> layer, std::optional<std::int64_t> slot = std::nullopt) {
    Json filters = Json::array();
    if (layer) {
        Json filter{{"layer", *layer}};
        if (slot) filter["slot"] = *slot;
        filters.pushBack(std::move(filter));
    }
    return Json{{"filters", filters}};
}

// "REQ <id> <command>": a controller's request id, echoed as "RES <id> "
// before the answer's status line so that it can match answers to commands.
// The id is one word of visible characters, kept short; any other line that
// starts with REQ is no request and gets the answer of an unknown command.
constexpr std::size_t maxRequestIdBytes = 64;

struct Request {
    std::string id;
    std::string command; // the line after the id
};

std::optional<Request> requestOf(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    constexpr std::string_view tag = "REQ ";
    if (line.substr(start, tag.size()) != tag) return std::nullopt;
    const std::size_t idStart = start + tag.size();
    const std::size_t idEnd = line.find(' ', idStart);
    if (idEnd == std::string_view::npos || idEnd == idStart || idEnd - idStart > maxRequestIdBytes) return std::nullopt;
    for (std::size_t i = idStart; i < idEnd; ++i)
        if (line[i] < '!' || line[i] > '~') return std::nullopt;
    return Request{std::string(line.substr(idStart, idEnd - idStart)), std::string(line.substr(idEnd + 1))};
}

Answer dispatch(const AmcpContext& context, const std::vector<std::string>& words, const std::string& line,
                bool requested);

} // namespace

Answer amcpAnswer(std::string text) { return {std::move(text) + "\r\n", false}; }

Answer amcpAnswerFromPage(const std::string& command, const std::string& line, const PageResult& result) {
    if (result.status == 200) return amcpAnswer("202 " + command + " OK");
    qn::logWarn("AMCP: {}: {}", line, result.message);
    if (result.status == 404) return amcpAnswer("404 " + command + " ERROR");
    return amcpAnswer("502 " + command + " FAILED");
}

Json templateDataToJson(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n'))
        ++start;
    if (start == text.size()) return Json::object();
    const std::string_view rest = text.substr(start);
    if (rest[0] == '{' || rest[0] == '[') {
        if (auto parsed = Json::parse(std::string(rest))) return *parsed;
    } else if (rest[0] == '<') {
        Json result = Json::object();
        bool any = false;
        const DataScanner scanner(text);
        std::string key, value;
        std::size_t at = text.find('<');
        while (at != std::string_view::npos) {
            const std::size_t end = scanner.match(at, key, value);
            if (end == DataScanner::npos) {
                at = text.find('<', at + 1);
                continue;
            }
            result[key] = xmlUnescape(value);
            any = true;
            at = text.find('<', end);
        }
        if (any) return result;
    }
    return Json(std::string(rest));
}

std::string amcpModeName(const ChannelConfig& config) {
    const auto interlaced = config.interlacedOutputMode();
    const auto mode = interlaced ? *interlaced : config.videoMode();
    const std::int64_t factor = mode.interlaced ? 200 : 100;
    const std::int64_t num = static_cast<std::int64_t>(mode.rate.num) * factor;
    const std::int64_t den = mode.rate.den > 0 ? mode.rate.den : 1;
    const std::int64_t rounded = (2 * num + den) / (2 * den);
    return fmt::format("{}{}{:04}", mode.height, mode.interlaced ? "i" : "p", rounded);
}

Answer handleAmcpCommand(const AmcpContext& context, const std::vector<std::string>& words, const std::string& line) {
    if (auto request = requestOf(line)) {
        const auto commandWords = splitAmcpLine(request->command);
        if (!commandWords.empty()) {
            Answer answer;
            try {
                answer = dispatch(context, commandWords, request->command, true);
            } catch (const std::exception& e) {
                // Answered here, so that the failure still carries the id.
                qn::logError("AMCP: '{}' failed: {}", line, e.what());
                answer = amcpAnswer("500 FAILED");
            } catch (...) {
                qn::logError("AMCP: '{}' failed: {}", line, "unknown error");
                answer = amcpAnswer("500 FAILED");
            }
            if (!answer.text.empty()) answer.text.insert(0, "RES " + request->id + " ");
            return answer;
        }
    }
    return dispatch(context, words, line, false);
}

namespace {

Answer dispatch(const AmcpContext& context, const std::vector<std::string>& words, const std::string& line,
                bool requested) {
    if (words.empty()) return notImplemented(line);
    const std::string command = upper(words[0]);
    if (command == "VERSION") return {"201 VERSION OK\r\n2.3.3 Varnel Lumora Native 26.11.4\r\n", false};
    // A client that sends request ids reads status lines only.
    if (command == "PING" && requested) return amcpAnswer("202 PING OK");
    if (command == "PING") return amcpAnswer(words.size() >= 2 ? "PONG " + words[1] : "PONG");
    if (command == "BYE") return {"", true};
    if (command == "TLS") return templateList(context, words);
    const auto channel = context.channel(); // one copy per command
    if (command == "INFO") return words.size() == 1 ? channelList(channel) : notImplemented(line);
    if (command != "CG" && command != "CLEAR") return notImplemented(line);

    if (words.size() < 2) return amcpAnswer("402 " + command + " ERROR");
    const std::string& channelLayer = words[1];
    const std::size_t hyphen = channelLayer.find('-');
    const std::int64_t channelNumber = lenientInt(std::string_view(channelLayer).substr(0, hyphen));
    if (!channel || channelNumber != 1) return amcpAnswer("401 " + command + " ERROR");
    std::optional<std::int64_t> layer;
    if (hyphen != std::string::npos) {
        layer = lenientInt(std::string_view(channelLayer).substr(hyphen + 1));
        if (*layer < 0 || *layer > 9999) return amcpAnswer("403 " + command + " ERROR");
    }

    if (command == "CLEAR") return amcpAnswerFromPage("CLEAR", line, callPage(*channel, "graphics.clear", clearFilters(layer)));

    const std::int64_t cgLayer = layer.value_or(9999);
    if (words.size() < 3) return amcpAnswer("402 CG ERROR");
    const std::string sub = upper(words[2]);
    if (sub == "CLEAR") return amcpAnswerFromPage("CG", line, callPage(*channel, "graphics.clear", clearFilters(cgLayer)));
    if (words.size() < 4) return amcpAnswer("402 CG ERROR");
    static const char* const known[] = {"ADD", "PLAY", "NEXT", "STOP", "UPDATE", "INVOKE", "REMOVE"};
    if (std::find(std::begin(known), std::end(known), sub) == std::end(known)) return notImplemented(line);
    const std::int64_t slot = lenientInt(words[3]);
    const GraphicsActionContext action{channel, cgLayer, slot};
    const auto fromPage = [&](const PageResult& result) { return amcpAnswerFromPage("CG", line, result); };

    if (sub == "ADD") {
        if (words.size() < 6) return amcpAnswer("402 CG ERROR");
        const auto graphic = context.library().findByTemplateName(words[4]);
        if (!graphic) return amcpAnswer("404 CG ERROR");
        Json arguments{{"graphicId", graphic->id},
                       {"moduleUrl", GraphicsLibrary::moduleUrl(*graphic)},
                       {"layer", cgLayer},
                       {"slot", slot},
                       {"data", templateDataToJson(words.size() >= 7 ? words[6] : std::string())},
                       {"renderCharacteristics", renderCharacteristicsJson(channel->config())}};
        const PageResult loaded = callPage(*channel, "graphics.load", arguments);
        if (loaded.status == 200 && words[5] == "1")
            return fromPage(askGraphicsAction(action, "playAction", Json{{"goto", 0}}));
        return fromPage(loaded);
    }
    if (sub == "PLAY") return fromPage(askGraphicsAction(action, "playAction", Json{{"goto", 0}}));
    if (sub == "NEXT") return fromPage(askGraphicsAction(action, "playAction", Json{{"delta", 1}}));
    if (sub == "STOP") return fromPage(askGraphicsAction(action, "stopAction", Json::object()));
    if (sub == "UPDATE") {
        if (words.size() < 5) return amcpAnswer("402 CG ERROR");
        return fromPage(askGraphicsAction(action, "updateAction", Json{{"data", templateDataToJson(words[4])}}));
    }
    if (sub == "INVOKE") {
        if (words.size() < 5) return amcpAnswer("402 CG ERROR");
        const std::string method = words[4].substr(0, words[4].find('('));
        return fromPage(askGraphicsAction(action, "customAction", Json{{"id", method}, {"payload", Json::object()}}));
    }
    // REMOVE
    return fromPage(callPage(*channel, "graphics.clear", clearFilters(cgLayer, slot)));
}

} // namespace

} // namespace lumoranative
