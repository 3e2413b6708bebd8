// The DeckLink driver library, found by file name through the ordinary
// library search and kept for the process.

#include <qn/scanout/DeckLinkDevices.h>

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace qn::scanout {
namespace {

using CreateFunction = decklink::HRESULT (*)(const decklink::Guid&, const decklink::Guid&, void**);
using FreeTextFunction = void (*)(char*);

struct Driver {
    CreateFunction create = nullptr;
    FreeTextFunction freeText = nullptr;
};

const Driver& driver() {
    static std::once_flag once;
    static Driver loaded;
    std::call_once(once, [] {
        void* library = dlopen(kDeckLinkDriverFile, RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        auto create = reinterpret_cast<CreateFunction>(dlsym(library, "qn_decklink_create_instance"));
        auto freeText = reinterpret_cast<FreeTextFunction>(dlsym(library, "qn_decklink_free_text"));
        if (create && freeText) loaded = Driver{create, freeText};
    });
    return loaded;
}

} // namespace

decklink::HRESULT createDeckLinkInstance(const decklink::Guid& classId, const decklink::Guid& iid, void** object) {
    *object = nullptr;
    const Driver& d = driver();
    if (!d.create) return decklink::E_FAIL;
    return d.create(classId, iid, object);
}

std::string takeDriverText(decklink::Text text) {
    if (!text) return {};
    std::string result = text;
    if (driver().freeText) driver().freeText(text);
    return result;
}

} // namespace qn::scanout
