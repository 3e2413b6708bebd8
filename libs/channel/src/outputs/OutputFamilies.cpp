/*
 * Registry of output kinds: one table of descriptors, built on first call and searched by exact
 * type string.
 */
#include <qn/channel/OutputFamily.h>

namespace qn::channel {

// Each descriptor is defined in its type's folder.
const OutputFamily& ndiOutputFamily();
const OutputFamily& deckLinkOutputFamily();
const OutputFamily& audioOutputFamily();
const OutputFamily& windowOutputFamily();
const OutputFamily& recordOutputFamily();

const std::vector<const OutputFamily*>& outputFamilies() {
    static const std::vector<const OutputFamily*> table{
        &ndiOutputFamily(), &deckLinkOutputFamily(), &audioOutputFamily(), &windowOutputFamily(), &recordOutputFamily(),
    };
    return table;
}

// Linear search in table order. Returns nullptr for an unknown type, so callers must check; the
// pointer stays valid because the descriptors are function-local statics.
const OutputFamily* findOutputFamily(std::string_view type) {
    for (const OutputFamily* family : outputFamilies())
        if (family->type == type) return family;
    return nullptr;
}

} // namespace qn::channel
