#pragma once

#include "lumoranative/ChannelHandle.h"
#include "lumoranative/GraphicsLibrary.h"

#include <qn/web/HttpMessage.h>
#include <qn/web/Json.h>

#include <optional>
#include <string>

namespace lumoranative {

// RFC 7807 problem answer.
qn::web::HttpResponse problemResponse(int status, const std::string& title, const std::string& detail,
                                      const std::string& instance);
// The layer of a render target {"layer": 0..9999}, or none.
std::optional<int> parseRenderTargetLayer(const qn::web::Json& target);
// The channel as an OGraf renderer, with its instances by layer.
qn::web::Json describeRenderer(ChannelHandle& channel, GraphicsLibrary& library);
qn::web::Json graphicSummaryJson(const GraphicsLibrary::Graphic& graphic);
// Milliseconds since 1970 as "2025-03-01T12:00:00Z".
std::string isoTime(std::int64_t ms);

} // namespace lumoranative
