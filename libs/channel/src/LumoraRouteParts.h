#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qn/channel/LumoraHost.h"
#include "qn/web/HttpMessage.h"

namespace qn::channel {

// The channel of the request's ":id" with its configuration, or the error
// answer: 404 "channel not found", and with `needLumora` 409 "this is not a
// Lumora channel".
struct ChannelLookup {
    std::shared_ptr<LumoraChannel> channel;
    ChannelConfig config;
    std::optional<web::HttpResponse> error;
};
ChannelLookup lookupChannel(const std::function<std::shared_ptr<LumoraChannel>(const std::string&)>& find,
                            const web::HttpRequest& request, bool needLumora);

web::HttpResponse putLayoutFile(const LumoraHost& host, const web::HttpRequest& request);
web::HttpResponse deleteLayoutFile(const LumoraHost& host, const web::HttpRequest& request);

} // namespace qn::channel
