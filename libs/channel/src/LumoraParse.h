#pragma once

#include <string>

#include <qn/channel/LumoraConfig.h>
#include <qn/web/Json.h>

namespace qn::channel::detail {

// Merges the "lumora" object over `lumora`; false with `error` on the first bad member.
bool parseLumoraConfig(const web::Json& body, LumoraConfig& lumora, std::string& error);

} // namespace qn::channel::detail
