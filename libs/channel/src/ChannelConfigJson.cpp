#include <qn/channel/ChannelConfig.h>

namespace qn::channel {

using web::Json;

namespace {

std::string alphaModeName(AlphaMode alpha) {
    switch (alpha) {
    case AlphaMode::Keep: return "keep";
    case AlphaMode::Opaque: return "opaque";
    default: return "auto";
    }
}

} // namespace

Json channelConfigToJson(const ChannelConfig& c) {
    const std::string inputFit = stretchModeName(c.inputFit);
    Json json{
        {"id", c.id},
        {"name", c.name},
        {"source", c.source},
        {"url", c.url},
        {"window", Json{{"title", c.window.title},
                        {"process", c.window.process},
                        {"clientOnly", c.window.clientOnly},
                        {"fit", stretchModeName(c.window.fit)},
                        {"alpha", alphaModeName(c.window.alpha)}}},
        {"display",
         Json{{"monitor", c.display.monitor}, {"fit", stretchModeName(c.display.fit)}, {"cursor", c.display.cursor}}},
        {"ndiInput", Json{{"name", c.ndiInput.source},
                          {"lowBandwidth", c.ndiInput.lowBandwidth},
                          {"extraIps", c.ndiInput.extraIps},
                          {"fit", inputFit}}},
        {"sdiInput", Json{{"device", c.sdiInput.device},
                          {"persistentId", c.sdiInput.persistentId},
                          {"format", c.sdiInput.format},
                          {"fit", inputFit}}},
        {"webcam", Json{{"device", c.webcam.device},
                        {"name", c.webcam.name},
                        {"width", c.webcam.width},
                        {"height", c.webcam.height},
                        {"fps", c.webcam.fps},
                        {"audioDevice", c.webcam.audioDevice},
                        {"fit", inputFit}}},
        {"stream", Json{{"url", c.stream.url},
                        {"transport", c.stream.transport},
                        {"hardwareDecode", c.stream.hardwareDecode},
                        {"fit", inputFit}}},
        {"format", c.format},
        {"transparent", c.transparent},
        {"autoStart", c.autoStart},
        {"externalBeginFrame", c.externalBeginFrame},
        {"audio", c.audio},
        {"css", c.css},
        {"lumora", lumoraConfigToJson(c.lumora)},
    };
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
