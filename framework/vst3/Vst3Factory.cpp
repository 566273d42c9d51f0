// The VST3 module's entry points and its plug-in factory: one audio-effect class, created through the
// plug-in's CreatePluginInstance under the process-wide factory lock. Host main thread.
#include "framework/PluginBase.h"
#include "framework/vst3/Vst3ClassInfo.h"
#include "framework/vst3/Vst3Common.h"
#include "framework/vst3/Vst3Plugin.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstcomponent.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

using namespace Steinberg;

namespace nx::vst3 {

namespace {

// One static instance serves every caller, and the same pointer answers all four factory interface
// ids.
class Vst3Factory final : public IPluginFactory3 {
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        // A null output pointer is refused before anything is written.
        if (!obj) return kInvalidArgument;
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid)) {
            *obj = static_cast<IPluginFactory3*>(this);
            addRef();
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // The factory lives as long as the module; references are counted only for the host's bookkeeping.
    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++mRefCount); }
    // Never deletes: the count stops at zero, so an extra release reports 0 and not a wrapped
    // unsigned value.
    uint32 PLUGIN_API release() override {
        const int32_t left = --mRefCount;
        return static_cast<uint32>(left > 0 ? left : 0);
    }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        if (!info) return kInvalidArgument;
        FillFactoryInfo(*info);
        return kResultOk;
    }

    // Only index 0 is valid in the getClassInfo functions below; any other index, or a null info,
    // gives kInvalidArgument.
    int32 PLUGIN_API countClasses() override { return 1; }

    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
        if (index != 0 || !info) return kInvalidArgument;
        FillClassInfo(*info);
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
        if (index != 0 || !info) return kInvalidArgument;
        FillClassInfo2(*info);
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
        if (index != 0 || !info) return kInvalidArgument;
        FillClassInfoW(*info);
        return kResultOk;
    }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        *obj = nullptr;
        if (!cid || !iid) return kInvalidArgument;
        TUID ours;
        MakeClassId(ours);
        // Only the class id MakeClassId produces is created; any other id is rejected.
        if (!FUnknownPrivate::iidEqual(cid, ours)) return kInvalidArgument;
        try {
            PluginBase* plug = nullptr;
            {
                // The lock covers only CreatePluginInstance; the adapter around the plug-in is
                // built outside it.
                std::lock_guard<std::recursive_mutex> lock(FactoryMutex());
                plug = CreatePluginInstance();
            }
            // A plug-in that returns null is reported to the host as kOutOfMemory.
            if (!plug) return kOutOfMemory;
            auto* component = new Vst3Plugin(plug);
            const tresult result = component->queryInterface(iid, obj);
            component->release(); // the reference queryInterface added is the caller's
            return result;
        } catch (...) {
            *obj = nullptr;
            return kInternalError;
        }
    }

    tresult PLUGIN_API setHostContext(FUnknown* /*context*/) override { return kResultOk; }

private:
    std::atomic<int32_t> mRefCount{0};
};

// A function-local static, built on the first call; C++ makes that first construction happen once
// even when threads race.
Vst3Factory& TheFactory() {
    static Vst3Factory sFactory;
    return sFactory;
}

} // namespace

} // namespace nx::vst3

extern "C" {

// Every call adds one reference to the single factory, and the host's release of it never destroys
// the factory.
__attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory() {
    try {
        auto& factory = nx::vst3::TheFactory();
        factory.addRef();
        return &factory;
    } catch (...) {
        return nullptr;
    }
}

// Nothing needs setting up or tearing down when the module loads or unloads; true reports success.
__attribute__((visibility("default"))) bool ModuleEntry(void* /*sharedLibraryHandle*/) {
    return true;
}

__attribute__((visibility("default"))) bool ModuleExit() {
    return true;
}

} // extern "C"
