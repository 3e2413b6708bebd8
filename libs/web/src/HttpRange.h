#pragma once

#include <string_view>

#include "qn/web/HttpMessage.h"

namespace qn::web::detail {

// Advertises byte ranges on a 200 answer and cuts out the one range that
// `rangeHeader` asks for; anything it cannot serve gives the whole body.
HttpResponse applyByteRange(std::string_view rangeHeader, HttpResponse response);

} // namespace qn::web::detail
