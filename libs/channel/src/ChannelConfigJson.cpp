#include <qn/channel/ChannelConfig.h>

#include <qn/channel/InputFamily.h>

namespace qn::channel {

using web::Json;

Json channelConfigToJson(const ChannelConfig& c) {
    Json json{
        {"id", c.id},
        {"name", c.name},
        {"source", c.source},
        {"url", c.url},
    };
    // Each source's settings object, in table order.
    for (const InputFamily* family : inputFamilies())
        if (family->write) json[family->key] = family->write(c);
    json["format"] = c.format;
    json["transparent"] = c.transparent;
    json["autoStart"] = c.autoStart;
    json["externalBeginFrame"] = c.externalBeginFrame;
    json["audio"] = c.audio;
    json["css"] = c.css;
    json["lumora"] = lumoraConfigToJson(c.lumora);
    Json outputs = Json::array();
    for (const auto& output : c.outputs) outputs.pushBack(outputConfigToJson(output));
    json["outputs"] = std::move(outputs);
    if (c.format == "custom") {
        json["width"] = c.width;
        json["height"] = c.height;
        json["rateNum"] = c.rate.num;
        json["rateDen"] = c.rate.den;
    }
    return json;
}

scanout::VideoMode ChannelConfig::videoMode() const {
    if (auto mode = scanout::findVideoMode(format)) return *mode;
    return scanout::customVideoMode(width, height, rate);
}

std::optional<scanout::VideoMode> ChannelConfig::interlacedOutputMode() const {
    for (const auto& output : outputs) {
        if (!output.enabled || !output.supportsInterlace()) continue;
        if (output.interlaced) return scanout::interlacedCounterpart(videoMode());
    }
    return std::nullopt;
}

ChannelConfig newChannelConfig() {
    ChannelConfig config;
    config.id = "main";
    config.name = "Lumora";
    config.source = "lumora";
    config.format = "1080p50";
    OutputConfig output = defaultOutputConfig();
    output.id = "o1";
    output.type = "ndi";
    output.ndi.name = "Lumora Native";
    output.ndi.alpha = true;
    config.outputs.push_back(std::move(output));
    return config;
}

} // namespace qn::channel
