#pragma once

// What the live inputs' families share: the picture fit they carry, and an
// input made from its settings alone.

#include <memory>

#include <qn/channel/ChannelConfig.h>
#include <qn/scanout/VideoInput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Json.h>

namespace qn::channel::detail {

// The fit is the channel's; only the configured source's settings set it.
inline void readInputFit(const web::Json& body, ChannelConfig& config, bool isSource) {
    if (isSource) config.inputFit = parseStretchMode(body.getString("fit", ""), config.inputFit);
}

// The settings object with the fit as its last member.
inline web::Json withInputFit(web::Json settings, const ChannelConfig& config) {
    settings["fit"] = stretchModeName(config.inputFit);
    return settings;
}

template <class Input, auto settings>
std::unique_ptr<scanout::VideoInput> makeInputFrom(const ChannelConfig& config, const scanout::VideoMode&) {
    return std::make_unique<Input>(config.*settings);
}

} // namespace qn::channel::detail
