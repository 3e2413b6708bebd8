// SDI output on a DeckLink card. The output lives in libs/scanout; this is
// what the channel needs to configure and make one.

#include <qn/channel/OutputFamily.h>

#include <qn/scanout/DeckLinkOutput.h>

#include "../../JsonRead.h"
#include "../OutputFromSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, OutputConfig& out, std::string& /*error*/) {
    auto& card = out.decklink;
    readInt(body, "device", card.device);
    readInt(body, "persistentId", card.persistentId);
    const std::string keying = body.getString("keying", "");
    if (keying == "internal")
        card.keying = KeyingMode::Internal;
    else if (keying == "external")
        card.keying = KeyingMode::External;
    else if (keying == "none")
        card.keying = KeyingMode::None;
    // The card's own limits apply when the output starts.
    readInt(body, "keyLevel", card.keyLevel);
    readInt(body, "preroll", card.preroll);
    readBool(body, "audio", card.audio);
    card.sdiLevelA = body.getString("sdiLevel", card.sdiLevelA ? "A" : "B") != "B";
    return true;
}

void write(const OutputConfig& output, web::Json& json) {
    const auto& card = output.decklink;
    json["device"] = card.device;
    json["persistentId"] = card.persistentId;
    json["keying"] = keyingName(card.keying);
    json["keyLevel"] = card.keyLevel;
    json["preroll"] = card.preroll;
    json["audio"] = card.audio;
    json["sdiLevel"] = card.sdiLevelA ? "A" : "B";
}

} // namespace

const OutputFamily& deckLinkOutputFamily() {
    static const OutputFamily family{
        .type = "decklink",
        .interlace = true,
        .read = read,
        .write = write,
        .liveKeys = kFlickerFilterLive,
        .make = makeOutputFrom<scanout::DeckLinkOutput, &OutputConfig::decklink>,
    };
    return family;
}

} // namespace qn::channel
