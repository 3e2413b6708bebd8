#pragma once

#include <qn/web/HttpMessage.h>

#include <cstdint>

namespace lumoranative {

// A caller on this computer: the remote address begins with "127.".
bool isLocalCaller(const qn::web::HttpRequest& request);

// A request that no other web site's page made: no Origin header, or an
// Origin of http(s) on localhost, 127.0.0.1 or [::1] with this server's
// port. A page in a local browser reaches us from "127." too, so the
// address alone does not tell.
bool isOwnOrigin(const qn::web::HttpRequest& request, std::uint16_t serverPort);

} // namespace lumoranative
