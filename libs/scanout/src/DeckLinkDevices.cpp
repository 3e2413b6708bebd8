#include <qn/scanout/DeckLinkDevices.h>

#include <fmt/format.h>

namespace qn::scanout {
namespace dl = decklink;

namespace {

template <class Rev>
ComPtr<dl::IDeckLinkOutput<Rev>> outputOf(dl::IDeckLink* card) {
    return queryInterface<dl::IDeckLinkOutput<Rev>>(card, Rev::output);
}

// Which formats the revision's output can play out in 8-bit YUV.
template <class Rev>
bool describeOutput(dl::IDeckLink* card, DeckLinkDevice& device) {
    auto output = outputOf<Rev>(card);
    if (!output) return false;
    device.canOutput = true;
    device.api = Rev::name;
    for (const auto& row : deckLinkModeTable()) {
        std::uint32_t actual = 0;
        bool supported = false;
        if (dl::succeeded(output->DoesSupportVideoMode(dl::bmdVideoConnectionUnspecified, row.displayMode,
                                                       dl::bmdFormat8BitYUV, dl::bmdNoVideoOutputConversion, 0,
                                                       &actual, &supported)) &&
            supported)
            device.formats.emplace_back(row.name);
    }
    return true;
}

template <class T>
ComPtr<T> eitherRevision(dl::IDeckLink* card, const dl::Guid& newer, const dl::Guid& older) {
    auto found = queryInterface<T>(card, newer);
    if (!found) found = queryInterface<T>(card, older);
    return found;
}

} // namespace

const std::vector<DeckLinkModeRow>& deckLinkModeTable() {
    static const std::vector<DeckLinkModeRow> table{
        {"720p50", dl::fourCC("hp50")},    {"720p5994", dl::fourCC("hp59")},  {"720p60", dl::fourCC("hp60")},
        {"1080i50", dl::fourCC("Hi50")},   {"1080i5994", dl::fourCC("Hi59")}, {"1080i60", dl::fourCC("Hi60")},
        {"1080p2398", dl::fourCC("23ps")}, {"1080p24", dl::fourCC("24ps")},   {"1080p25", dl::fourCC("Hp25")},
        {"1080p2997", dl::fourCC("Hp29")}, {"1080p30", dl::fourCC("Hp30")},   {"1080p50", dl::fourCC("Hp50")},
        {"1080p5994", dl::fourCC("Hp59")}, {"1080p60", dl::fourCC("Hp60")},   {"2160p2398", dl::fourCC("4k23")},
        {"2160p24", dl::fourCC("4k24")},   {"2160p25", dl::fourCC("4k25")},   {"2160p2997", dl::fourCC("4k29")},
        {"2160p30", dl::fourCC("4k30")},   {"2160p50", dl::fourCC("4k50")},   {"2160p5994", dl::fourCC("4k59")},
        {"2160p60", dl::fourCC("4k60")},
    };
    return table;
}

std::optional<std::uint32_t> deckLinkDisplayMode(std::string_view modeName) {
    for (const auto& row : deckLinkModeTable())
        if (row.name == modeName) return row.displayMode;
    return std::nullopt;
}

web::Json deckLinkDeviceJson(const DeckLinkDevice& device) {
    web::Json formats = web::Json::array();
    for (const auto& format : device.formats) formats.pushBack(format);
    web::Json json = web::Json::object();
    json["index"] = device.index;
    json["persistentId"] = device.persistentId;
    json["name"] = device.name;
    json["model"] = device.model;
    json["canOutput"] = device.canOutput;
    json["internalKeying"] = device.internalKeying;
    json["externalKeying"] = device.externalKeying;
    json["formats"] = std::move(formats);
    json["api"] = device.api;
    json["status"] = device.status;
    json["playbackBusy"] = device.playbackBusy;
    return json;
}

std::string deckLinkApiVersion() {
    ComScope apartment;
    ComPtr<dl::IDeckLinkAPIInformation> information;
    if (!dl::succeeded(createDeckLinkInstance(dl::CLSID_CDeckLinkAPIInformation, dl::IID_IDeckLinkAPIInformation,
                                              information.putVoid())) ||
        !information) {
        information.release();
        return {};
    }
    std::int64_t value = 0;
    if (!dl::succeeded(information->GetInt(dl::BMDDeckLinkAPIVersion, &value))) return {};
    return fmt::format("{}.{}.{}", (value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255);
}

DeckLinkAttributes readDeckLinkAttributes(dl::IDeckLink* card) {
    DeckLinkAttributes attributes;
    auto profile = eitherRevision<dl::IDeckLinkProfileAttributes>(card, dl::IID_IDeckLinkProfileAttributes,
                                                                   dl::IID_IDeckLinkProfileAttributes_v10);
    if (!profile) return attributes;
    std::int64_t value = 0;
    bool flag = false;
    if (dl::succeeded(profile->GetInt(dl::BMDDeckLinkPersistentID, &value))) attributes.persistentId = value;
    if (dl::succeeded(profile->GetInt(dl::BMDDeckLinkVideoIOSupport, &value))) attributes.videoIOSupport = value;
    if (dl::succeeded(profile->GetFlag(dl::BMDDeckLinkSupportsInternalKeying, &flag))) attributes.internalKeying = flag;
    if (dl::succeeded(profile->GetFlag(dl::BMDDeckLinkSupportsExternalKeying, &flag))) attributes.externalKeying = flag;
    if (dl::succeeded(profile->GetFlag(dl::BMDDeckLinkSupportsInputFormatDetection, &flag)))
        attributes.formatDetection = flag;
    attributes.valid = true;
    return attributes;
}

DeckLinkDevice describeDeckLinkDevice(dl::IDeckLink* card, std::int32_t index) {
    DeckLinkDevice device;
    device.index = index;
    dl::Text text = nullptr;
    if (dl::succeeded(card->GetDisplayName(&text))) device.name = takeDriverText(text);
    else takeDriverText(text);
    text = nullptr;
    if (dl::succeeded(card->GetModelName(&text))) device.model = takeDriverText(text);
    else takeDriverText(text);

    const DeckLinkAttributes attributes = readDeckLinkAttributes(card);
    device.persistentId = attributes.persistentId;
    device.internalKeying = attributes.internalKeying;
    device.externalKeying = attributes.externalKeying;

    if (auto status = eitherRevision<dl::IDeckLinkStatus>(card, dl::IID_IDeckLinkStatus, dl::IID_IDeckLinkStatus_v10)) {
        std::int64_t busy = 0;
        device.playbackBusy = dl::succeeded(status->GetInt(dl::BMDDeckLinkBusy, &busy)) && (busy & 2) != 0;
    }

    if (describeOutput<dl::Rev16>(card, device) || describeOutput<dl::Rev15>(card, device) ||
        describeOutput<dl::Rev14>(card, device))
        return device;
    if (!attributes.valid)
        device.status = "not supported by this Desktop Video version (11.5 or newer required)";
    else if (attributes.videoIOSupport & 2)
        device.status = "no output interface (unsupported Desktop Video version?)";
    else
        device.status = "input only (set this connector to output in Blackmagic Desktop Video Setup)";
    return device;
}

std::vector<DeckLinkDevice> listDeckLinkDevices(std::string* error) {
    ComScope apartment;
    std::vector<DeckLinkDevice> devices;
    ComPtr<dl::IDeckLinkIterator> iterator;
    if (!dl::succeeded(createDeckLinkInstance(dl::CLSID_CDeckLinkIterator, dl::IID_IDeckLinkIterator,
                                              iterator.putVoid())) ||
        !iterator) {
        iterator.release();
        if (error) *error = kDeckLinkNotInstalled;
        return devices;
    }
    ComPtr<dl::IDeckLink> card;
    for (std::int32_t i = 0; iterator->Next(card.put()) == dl::S_OK && card; ++i) {
        devices.push_back(describeDeckLinkDevice(card.get(), i));
        card.reset();
    }
    card.release();
    if (error) error->clear();
    return devices;
}

dl::IDeckLink* openDeckLinkDevice(std::int64_t persistentId, std::int32_t index, std::string& error) {
    ComPtr<dl::IDeckLinkIterator> iterator;
    if (!dl::succeeded(createDeckLinkInstance(dl::CLSID_CDeckLinkIterator, dl::IID_IDeckLinkIterator,
                                              iterator.putVoid())) ||
        !iterator) {
        iterator.release();
        error = kDeckLinkNotInstalled;
        return nullptr;
    }
    ComPtr<dl::IDeckLink> candidate;
    ComPtr<dl::IDeckLink> card;
    for (std::int32_t i = 0; iterator->Next(card.put()) == dl::S_OK && card; ++i) {
        if (persistentId != 0 && readDeckLinkAttributes(card.get()).persistentId == persistentId)
            return card.release();
        if (i == index) {
            card->AddRef();
            candidate.reset(card.get());
        }
        card.reset();
    }
    card.release();
    if (candidate) return candidate.release();
    error = "DeckLink device not found";
    return nullptr;
}

std::int32_t setSdiLevel(dl::IDeckLink* card, bool levelA) {
    for (const auto* iid : {&dl::IID_IDeckLinkConfiguration, &dl::IID_IDeckLinkConfiguration_v10}) {
        auto configuration = queryInterface<dl::IDeckLinkConfiguration>(card, *iid);
        if (!configuration) continue;
        bool current = false;
        if (dl::succeeded(configuration->GetFlag(dl::BMDDeckLinkConfigSMPTELevelAOutput, &current)) &&
            current == levelA)
            return 0;
        if (dl::succeeded(configuration->SetFlag(dl::BMDDeckLinkConfigSMPTELevelAOutput, levelA)) &&
            dl::succeeded(configuration->WriteConfigurationToPreferences()))
            return 1;
    }
    return 2;
}

} // namespace qn::scanout
