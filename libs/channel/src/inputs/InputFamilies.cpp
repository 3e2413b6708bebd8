#include <qn/channel/InputFamily.h>

namespace qn::channel {

// Each descriptor is defined in its source's folder.
const InputFamily& windowCaptureFamily();
const InputFamily& displayCaptureFamily();
const InputFamily& ndiInputFamily();
const InputFamily& sdiInputFamily();
const InputFamily& webcamInputFamily();
const InputFamily& streamInputFamily();

const std::vector<const InputFamily*>& inputFamilies() {
    static const std::vector<const InputFamily*> table{
        &windowCaptureFamily(), &displayCaptureFamily(), &ndiInputFamily(),
        &sdiInputFamily(),      &webcamInputFamily(),    &streamInputFamily(),
    };
    return table;
}

const InputFamily* findInputFamily(std::string_view source) {
    for (const InputFamily* family : inputFamilies())
        if (family->source == source) return family;
    return nullptr;
}

} // namespace qn::channel
