#pragma once

#include <qn/channel/LumoraConfig.h>
#include <qn/channel/LumoraServer.h>

namespace qn::channel {

// Background, then start, then foreground layouts, each as a client's load-and-show packet.
void injectStartLayouts(LumoraServer& server, const LumoraConfig& lumora);

} // namespace qn::channel
