// What a host reads about a deliverable before any instance exists: names, ids, categories and the
// format-specific identity strings. Each deliverable links exactly one definition of GetPluginIdentity().
#pragma once

#include <cstdint>

namespace nx {

// A named group of consecutive parameters (ids firstParam..lastParam); parameters in no group belong to
// the root. Hosts list the groups as VST3 units and CLAP modules.
struct ParamGroup {
    const char* name = nullptr;
    int firstParam = 0;
    int lastParam = -1;
};

struct PluginIdentity {
    const char* name = "";
    const char* vendor = "";
    const char* url = "";
    const char* email = "";
    const char* version = ""; // "major.minor.patch"
    uint32_t mfrId = 0;       // four-character codes, as FourCC() builds them
    uint32_t uniqueId = 0;
    // Parameter groups, ending with an entry whose name is null (null: no groups).
    const ParamGroup* paramGroups = nullptr;
    // VST3 (the SDK version reported is the one of the interface headers the module is built with)
    const char* vst3SubCategories = "";
    // CLAP
    uint32_t clapVersion[3] = {1, 0, 0};
    const char* clapId = "";
    const char* clapDescription = "";
    const char* const* clapFeatures = nullptr; // null-terminated
};

const PluginIdentity& GetPluginIdentity();

// Index of the group parameter paramIdx belongs to, or -1 for the root.
inline int ParamGroupIndex(const PluginIdentity& id, int paramIdx) {
    if (!id.paramGroups) return -1;
    for (int g = 0; id.paramGroups[g].name; ++g)
        if (paramIdx >= id.paramGroups[g].firstParam && paramIdx <= id.paramGroups[g].lastParam) return g;
    return -1;
}

inline int ParamGroupCount(const PluginIdentity& id) {
    int n = 0;
    while (id.paramGroups && id.paramGroups[n].name) ++n;
    return n;
}

} // namespace nx
