#pragma once

// The graphics questions to the channel's page, shared by the AMCP commands
// and the OGraf routes.

#include "lumoranative/AmcpServer.h"
#include "lumoranative/ChannelHandle.h"
#include "lumoranative/GraphicsLibrary.h"

#include <qn/web/Json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// What the AMCP commands reach: shared with the connections, which may
// outlive the server's stop while a page question runs.
class AmcpContext {
public:
    explicit AmcpContext(std::shared_ptr<GraphicsLibrary> library) : library_(std::move(library)) {}
    void setChannel(std::shared_ptr<ChannelHandle> channel) {
        std::lock_guard lock(mutex_);
        channel_ = std::move(channel);
    }
    std::shared_ptr<ChannelHandle> channel() const {
        std::lock_guard lock(mutex_);
        return channel_;
    }
    GraphicsLibrary& library() const { return *library_; }

private:
    std::shared_ptr<GraphicsLibrary> library_;
    mutable std::mutex mutex_;
    std::shared_ptr<ChannelHandle> channel_;
};

// One command line. A line "REQ <id> <command>" is that command, and its
// answer starts with "RES <id> " before the status line.
AmcpServer::Answer handleAmcpCommand(const AmcpContext& context, const std::vector<std::string>& words,
                                     const std::string& line);
AmcpServer::Answer amcpAnswer(std::string text);
AmcpServer::Answer amcpAnswerFromPage(const std::string& command, const std::string& line, const PageResult& result);
// JSON, CasparCG template XML (componentData elements) or else a JSON string.
qn::web::Json templateDataToJson(std::string_view text);
// "1080i5000", "720p5994": the mode as CasparCG names it.
std::string amcpModeName(const ChannelConfig& config);

} // namespace lumoranative
