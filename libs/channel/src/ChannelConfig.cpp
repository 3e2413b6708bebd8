#include <qn/channel/ChannelConfig.h>

#include <array>
#include <string_view>

#include <qn/channel/InputFamily.h>
#include <qn/scanout/NdiInput.h>

#include "JsonRead.h"
#include "LumoraParse.h"

namespace qn::channel {

using web::Json;
using namespace detail;

namespace {

// The sources that show a page; every other source is a registered input family.
constexpr std::array<std::string_view, 3> pageSources{"web", "lumora", "graphics"};

bool isSourceName(const std::string& source) {
    for (const auto name : pageSources)
        if (source == name) return true;
    return findInputFamily(source) != nullptr;
}

// "'web', 'lumora', ... or 'stream'"
std::string sourceList() {
    std::vector<std::string_view> names(pageSources.begin(), pageSources.end());
    for (const InputFamily* family : inputFamilies()) names.push_back(family->source);
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
        list += "'" + std::string(names[i]) + "'";
    }
    return list;
}

// The old "lumora": {"enabled": ...} switch still picks the source.
void applyLegacyLumoraSwitch(const Json& body, std::string& source) {
    const Json& lumora = body.get("lumora");
    if (!lumora.isObject() || !lumora.has("enabled")) return;
    if (lumora.getBool("enabled", false)) {
        if (source == "web") source = "lumora";
    } else if (source == "lumora" && !body.has("source")) {
        source = "web";
    }
}

// Every source's settings object, in table order; then what the chosen source needs.
bool readSources(const Json& body, ChannelConfig& c, std::string& error) {
    for (const InputFamily* family : inputFamilies()) {
        const Json& object = body.get(family->key);
        if (!object.isObject() || !family->read) continue;
        if (!family->read(object, c, c.source == family->source, error)) return false;
    }
    const InputFamily* chosen = findInputFamily(c.source);
    return !chosen || !chosen->check || chosen->check(c, error);
}

bool checkFormat(const ChannelConfig& c, std::string& error) {
    if (c.format != "custom") {
        if (!scanout::findVideoMode(c.format)) {
            error = "unknown format '" + c.format + "'";
            return false;
        }
        return true;
    }
    if (c.width < 16 || c.width > 8192 || c.height < 16 || c.height > 8192 || c.width % 4 != 0) {
        error = "custom size must be 16..8192 with a width divisible by 4";
        return false;
    }
    if (c.rate.num <= 0 || c.rate.den <= 0 || static_cast<double>(c.rate.num) / c.rate.den > 240.0) {
        error = "invalid custom frame rate";
        return false;
    }
    // Below one frame per second every clock wait would last seconds to minutes,
    // with the channel's lifecycle lock held.
    if (c.rate.num < c.rate.den) {
        error = "custom frame rate must be at least 1 frame per second";
        return false;
    }
    return true;
}

bool readOutputs(const Json& body, const ChannelConfig& base, ChannelConfig& c, std::string& error) {
    if (!body.has("outputs")) return true;
    const Json& list = body.get("outputs");
    if (!list.isArray()) {
        error = "outputs must be an array";
        return false;
    }
    std::vector<OutputConfig> outputs;
    outputs.reserve(list.size());
    for (const auto& element : list.items()) {
        OutputConfig start = defaultOutputConfig();
        const std::string id = element.getString("id", "");
        if (!id.empty()) {
            for (const auto& old : base.outputs)
                if (old.id == id) start = old;
        }
        if (start.id.empty()) {
            start.type = element.getString("type", "ndi");
            start.ndi.name = c.name;
        }
        auto parsed = parseOutputConfig(element, start, error);
        if (!parsed) return false;
        outputs.push_back(std::move(*parsed));
    }
    c.outputs = std::move(outputs);
    return true;
}

// An interlaced channel format runs progressive; its interlace moves to the outputs.
void foldInterlacedFormat(const Json& body, ChannelConfig& c) {
    const auto mode = scanout::findVideoMode(c.format);
    if (!mode || !mode->interlaced) return;
    if (const auto progressive = scanout::progressiveCounterpart(*mode)) c.format = progressive->name;
    float flicker = 0.125f;
    readClamped(body, "flickerFilter", flicker, 0.0, 0.33);
    for (auto& output : c.outputs) {
        if (!output.supportsInterlace()) continue;
        output.interlaced = true;
        output.flickerFilter = flicker;
    }
}

bool idTaken(const std::vector<OutputConfig>& outputs, const std::string& id) {
    for (const auto& output : outputs)
        if (output.id == id) return true;
    return false;
}

void assignOutputIds(std::vector<OutputConfig>& outputs) {
    int counter = 1;
    for (auto& output : outputs) {
        if (!output.id.empty()) continue;
        std::string candidate;
        do {
            candidate = "o" + std::to_string(counter++);
        } while (idTaken(outputs, candidate));
        output.id = std::move(candidate);
    }
}

} // namespace

std::optional<ChannelConfig> parseChannelConfig(const Json& body, const ChannelConfig& base, std::string& error) {
    if (!body.isObject()) {
        error = "channel must be an object";
        return std::nullopt;
    }
    ChannelConfig c = base;
    readText(body, "id", c.id);
    readText(body, "name", c.name);
    readText(body, "source", c.source);
    applyLegacyLumoraSwitch(body, c.source);
    if (!isSourceName(c.source)) {
        error = "source must be " + sourceList();
        return std::nullopt;
    }
    readText(body, "url", c.url);
    if (!readSources(body, c, error)) return std::nullopt;

    readText(body, "format", c.format);
    readInt(body, "width", c.width);
    readInt(body, "height", c.height);
    readInt(body, "rateNum", c.rate.num);
    readInt(body, "rateDen", c.rate.den);
    readBool(body, "transparent", c.transparent);
    readBool(body, "autoStart", c.autoStart);
    readBool(body, "externalBeginFrame", c.externalBeginFrame);
    readBool(body, "audio", c.audio);
    readText(body, "css", c.css);

    if (const Json& lumora = body.get("lumora"); lumora.isObject()) {
        if (!parseLumoraConfig(lumora, c.lumora, error)) return std::nullopt;
    }
    if (!checkFormat(c, error)) return std::nullopt;
    if (!readOutputs(body, base, c, error)) return std::nullopt;
    foldInterlacedFormat(body, c);
    assignOutputIds(c.outputs);
    return c;
}

std::string normalizeAddressList(const std::string& text) {
    return scanout::normalizeAddressList(text);
}

StretchMode parseStretchMode(const std::string& text, StretchMode current) {
    if (text == "fit") return StretchMode::Fit;
    if (text == "stretch") return StretchMode::Stretch;
    if (text == "none") return StretchMode::None;
    return current;
}

std::string stretchModeName(StretchMode mode) {
    switch (mode) {
    case StretchMode::Stretch: return "stretch";
    case StretchMode::None: return "none";
    default: return "fit";
    }
}

} // namespace qn::channel
