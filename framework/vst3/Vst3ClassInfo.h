// The VST3 factory's description of the module and its one class, built from the deliverable's identity
// record. Used by the factory that hosts load and by the build step that writes moduleinfo.json, so that
// the file and the loaded module always say the same. Any thread; no state.
#pragma once

#include "pluginterfaces/base/ipluginbase.h"

namespace nx::vst3 {

// The class id: two fixed words, then the manufacturer id and the unique id, each most significant byte
// first, so the bytes are the same on every platform.
void MakeClassId(Steinberg::TUID cid);
void FillFactoryInfo(Steinberg::PFactoryInfo& info);
void FillClassInfo(Steinberg::PClassInfo& info);
void FillClassInfo2(Steinberg::PClassInfo2& info);
void FillClassInfoW(Steinberg::PClassInfoW& info);

} // namespace nx::vst3
