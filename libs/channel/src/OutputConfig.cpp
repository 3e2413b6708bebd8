#include <qn/channel/OutputConfig.h>

#include "JsonRead.h"

namespace qn::channel {

using web::Json;
using namespace detail;

namespace {

bool isRecordCodec(const std::string& codec) {
    return codec == "prores" || codec == "prores-noalpha" || codec == "cineform" || codec == "utvideo" ||
           codec == "h264" || codec == "mpeg2";
}

bool readNdi(const Json& body, scanout::NdiOutputOptions& ndi, std::string& error) {
    readText(body, "name", ndi.name);
    readText(body, "groups", ndi.groups);
    readBool(body, "alpha", ndi.alpha);
    if (ndi.name.empty()) {
        error = "NDI source name must not be empty";
        return false;
    }
    return true;
}

void readDeckLink(const Json& body, scanout::DeckLinkOutputOptions& card) {
    readInt(body, "device", card.device);
    readInt(body, "persistentId", card.persistentId);
    const std::string keying = body.getString("keying", "");
    if (keying == "internal")
        card.keying = KeyingMode::Internal;
    else if (keying == "external")
        card.keying = KeyingMode::External;
    else if (keying == "none")
        card.keying = KeyingMode::None;
    // The card's own limits apply when the output starts.
    readInt(body, "keyLevel", card.keyLevel);
    readInt(body, "preroll", card.preroll);
    readBool(body, "audio", card.audio);
    card.sdiLevelA = body.getString("sdiLevel", card.sdiLevelA ? "A" : "B") != "B";
}

void readAudio(const Json& body, scanout::AudioDeviceOutputOptions& audio) {
    readText(body, "device", audio.device);
    readClamped(body, "volume", audio.volume, 0.0, 1.0);
}

void readWindow(const Json& body, WindowOutputOptions& window) {
    readClamped(body, "x", window.x, -32000, 32000);
    readClamped(body, "y", window.y, -32000, 32000);
    readClamped(body, "width", window.width, 0, 16384);
    readClamped(body, "height", window.height, 0, 16384);
    readBool(body, "topmost", window.topmost);
    readBool(body, "hideCursor", window.hideCursor);
    readBool(body, "movable", window.movable);
    readText(body, "background", window.background);
}

bool readRecord(const Json& body, scanout::RecordOutputOptions& record, std::string& error) {
    readText(body, "name", record.name);
    record.folder = trimSpaces(body.getString("folder", record.folder));
    readText(body, "codec", record.codec);
    readClamped(body, "segmentMinutes", record.segmentMinutes, 0, 1440);
    readBool(body, "audio", record.audio);
    if (!isRecordCodec(record.codec)) {
        error = "record codec must be 'prores', 'prores-noalpha', 'cineform', 'utvideo', 'h264' or 'mpeg2'";
        return false;
    }
    return true;
}

} // namespace

std::optional<OutputConfig> parseOutputConfig(const Json& body, const OutputConfig& base, std::string& error) {
    if (!body.isObject()) {
        error = "output must be an object";
        return std::nullopt;
    }
    OutputConfig out = base;
    readText(body, "id", out.id);
    readText(body, "type", out.type);
    readBool(body, "enabled", out.enabled);
    readText(body, "picture", out.picture);
    if (out.picture != "program" && out.picture != "preview") {
        error = "output picture must be 'program' or 'preview'";
        return std::nullopt;
    }
    if (out.supportsInterlace()) {
        readBool(body, "interlaced", out.interlaced);
        readClamped(body, "flickerFilter", out.flickerFilter, 0.0, 0.33);
    }
    if (out.type == "ndi") {
        if (!readNdi(body, out.ndi, error)) return std::nullopt;
    } else if (out.type == "decklink") {
        readDeckLink(body, out.decklink);
    } else if (out.type == "audio") {
        readAudio(body, out.audio);
    } else if (out.type == "window") {
        readWindow(body, out.window);
    } else if (out.type == "record") {
        if (!readRecord(body, out.record, error)) return std::nullopt;
    } else {
        error = "unknown output type '" + out.type + "' (expected ndi, decklink, audio, window or record)";
        return std::nullopt;
    }
    return out;
}

Json outputConfigToJson(const OutputConfig& output) {
    Json json{{"id", output.id}, {"type", output.type}, {"enabled", output.enabled}};
    if (output.type != "audio") json["picture"] = output.picture;
    if (output.supportsInterlace()) {
        json["interlaced"] = output.interlaced;
        json["flickerFilter"] = output.flickerFilter;
    }
    if (output.type == "ndi") {
        json["name"] = output.ndi.name;
        json["groups"] = output.ndi.groups;
        json["alpha"] = output.ndi.alpha;
    } else if (output.type == "decklink") {
        const auto& card = output.decklink;
        json["device"] = card.device;
        json["persistentId"] = card.persistentId;
        json["keying"] = keyingName(card.keying);
        json["keyLevel"] = card.keyLevel;
        json["preroll"] = card.preroll;
        json["audio"] = card.audio;
        json["sdiLevel"] = card.sdiLevelA ? "A" : "B";
    } else if (output.type == "audio") {
        json["device"] = output.audio.device;
        json["volume"] = output.audio.volume;
    } else if (output.type == "window") {
        const auto& window = output.window;
        json["x"] = window.x;
        json["y"] = window.y;
        json["width"] = window.width;
        json["height"] = window.height;
        json["topmost"] = window.topmost;
        json["hideCursor"] = window.hideCursor;
        json["movable"] = window.movable;
        json["background"] = window.background;
    } else if (output.type == "record") {
        const auto& record = output.record;
        json["name"] = record.name;
        json["folder"] = record.folder;
        json["codec"] = record.codec;
        json["segmentMinutes"] = record.segmentMinutes;
        json["audio"] = record.audio;
    }
    return json;
}

std::string keyingName(KeyingMode mode) {
    switch (mode) {
    case KeyingMode::Internal: return "internal";
    case KeyingMode::External: return "external";
    default: return "none";
    }
}

std::string trimSpaces(std::string text) {
    constexpr const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    text = text.substr(first, last - first + 1);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    return text;
}

} // namespace qn::channel
