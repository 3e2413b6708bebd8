#pragma once

// The graphics questions to the channel's page, shared by the AMCP commands
// and the OGraf routes.

#include "lumoranative/ChannelHandle.h"

#include <qn/web/Json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace lumoranative {

inline constexpr int pageQuestionTimeoutMs = 30000;

// The outcome of one page question; status 200 is success.
struct PageResult {
    int status = 500;
    qn::web::Json value;
    std::string message;
};

PageResult callPage(ChannelHandle& channel, const std::string& question, const qn::web::Json& arguments);

// The channel, layer and slot of one graphics action.
struct GraphicsActionContext {
    std::shared_ptr<ChannelHandle> channel;
    std::int64_t layer = 0;
    std::int64_t slot = 0;
};

PageResult askGraphicsAction(const GraphicsActionContext& context, const std::string& action,
                             const qn::web::Json& params);

// What a graphic is told of the channel it renders on.
qn::web::Json renderCharacteristicsJson(const ChannelConfig& config);

} // namespace lumoranative
