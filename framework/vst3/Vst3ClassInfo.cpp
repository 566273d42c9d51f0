// The factory and class descriptions of a VST3 module (see Vst3ClassInfo.h).
#include "framework/vst3/Vst3ClassInfo.h"

#include "framework/PluginIdentity.h"
#include "framework/vst3/Vst3Common.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/vsttypes.h"

#include <cstring>

using namespace Steinberg;

namespace nx::vst3 {

// The shift 24 - 8 * b sends the top byte of each word to the lowest index. For example, an mfrId
// of 0x12345678 fills cid[8..11] with 12 34 56 78.
void MakeClassId(TUID cid) {
    const PluginIdentity& id = GetPluginIdentity();
    const uint32_t words[4] = {0xF2AEE70Du, 0x00DE4F4Eu, id.mfrId, id.uniqueId};
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) cid[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFF);
    }
}

void FillFactoryInfo(PFactoryInfo& info) {
    // Zeroing first leaves every string that is not copied empty and every flag clear, so kUnicode
    // is the only flag set.
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    const PluginIdentity& id = GetPluginIdentity();
    CopyString(id.vendor, info.vendor, sizeof(info.vendor));
    CopyString(id.url, info.url, sizeof(info.url));
    CopyString(id.email, info.email, sizeof(info.email));
    info.flags = PFactoryInfo::kUnicode;
}

// The older class record: only id, cardinality, category and name, with no flags, subcategories or
// versions.
void FillClassInfo(PClassInfo& info) {
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    MakeClassId(info.cid);
    info.cardinality = PClassInfo::kManyInstances;
    CopyString(kVstAudioEffectClass, info.category, sizeof(info.category));
    CopyString(GetPluginIdentity().name, info.name, sizeof(info.name));
}

void FillClassInfo2(PClassInfo2& info) {
    // Zeroed so that the fields this function does not fill read as empty or zero.
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    const PluginIdentity& id = GetPluginIdentity();
    MakeClassId(info.cid);
    info.cardinality = PClassInfo::kManyInstances;
    CopyString(kVstAudioEffectClass, info.category, sizeof(info.category));
    CopyString(id.name, info.name, sizeof(info.name));
    // classFlags and the subcategories exist only in the version-2 and Unicode records.
    info.classFlags = Vst::kSimpleModeSupported;
    CopyString(id.vst3SubCategories, info.subCategories, sizeof(info.subCategories));
    info.vendor[0] = 0; // the factory's vendor applies
    CopyString(id.version, info.version, sizeof(info.version));
    // The version of the interfaces this module is compiled against.
    CopyString(kVstVersionString, info.sdkVersion, sizeof(info.sdkVersion));
}

// Same content as FillClassInfo2, but name, version and sdkVersion are UTF-16 here. Their sizes
// are therefore passed as element counts rather than byte counts, while subCategories stays 8-bit.
void FillClassInfoW(PClassInfoW& info) {
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    const PluginIdentity& id = GetPluginIdentity();
    MakeClassId(info.cid);
    info.cardinality = PClassInfo::kManyInstances;
    CopyString(kVstAudioEffectClass, info.category, sizeof(info.category));
    CopyUtf8ToUtf16(id.name, info.name, sizeof(info.name) / sizeof(info.name[0]));
    info.classFlags = Vst::kSimpleModeSupported;
    CopyString(id.vst3SubCategories, info.subCategories, sizeof(info.subCategories));
    info.vendor[0] = 0;
    CopyUtf8ToUtf16(id.version, info.version, sizeof(info.version) / sizeof(info.version[0]));
    CopyUtf8ToUtf16(kVstVersionString, info.sdkVersion, sizeof(info.sdkVersion) / sizeof(info.sdkVersion[0]));
}

} // namespace nx::vst3
