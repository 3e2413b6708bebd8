// decklink-list: the driver's API version and the card list as JSON, one line.

#include <qn/scanout/DeckLinkDevices.h>

#include <cstdio>

int main() {
    std::string error = "?";
    const auto devices = qn::scanout::listDeckLinkDevices(&error);
    qn::web::Json out = qn::web::Json::object();
    out["version"] = qn::scanout::deckLinkApiVersion();
    out["error"] = error;
    qn::web::Json list = qn::web::Json::array();
    for (const auto& device : devices) list.pushBack(qn::scanout::deckLinkDeviceJson(device));
    out["devices"] = std::move(list);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
