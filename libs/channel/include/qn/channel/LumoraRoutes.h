#pragma once

#include <qn/channel/LumoraHost.h>
#include <qn/web/HttpServer.h>

namespace qn::channel {

// The layout runtime's HTTP operations of every channel (layout listing,
// layout files, reload, inspect, preview picture, packets, log, media
// cache). Call before the server listens.
void registerLumoraRoutes(web::HttpServer& server, LumoraHost host);

} // namespace qn::channel
