// VST3 module loading and one hosted component (see Vst3Host.h).
#include "host/Vst3Host.h"

#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>

using namespace Steinberg;

namespace nx::host {

// ---- Module --------------------------------------------------------------------------------------------

std::string vst3BinaryPath(const std::string& path) {
    namespace fs = std::filesystem;
    // A failed directory check (missing path, no permission) sets ec instead of throwing, and the
    // path is then returned unchanged.
    std::error_code ec;
    fs::path p(path);
    if (fs::is_directory(p, ec)) {
        fs::path bundle = p;
        // A trailing slash leaves no filename: "/p/X.vst3/" becomes "/p/X.vst3", whose stem "X"
        // gives "/p/X.vst3/Contents/x86_64-linux/X.so".
        if (!bundle.has_filename()) bundle = bundle.parent_path();
        return (bundle / "Contents" / "x86_64-linux" / bundle.stem()).string() + ".so";
    }
    return path;
}

namespace {
// Function-local statics are built on first use, so opening a module never depends on static
// initialization order across files.
std::mutex& moduleMutex() {
    static std::mutex m;
    return m;
}
// Registry keyed by the resolved binary path. It holds weak pointers, so it never keeps a module
// loaded, and an expired entry simply fails to lock.
std::map<std::string, std::weak_ptr<Vst3Module>>& liveModules() {
    static std::map<std::string, std::weak_ptr<Vst3Module>> m;
    return m;
}
using EntryFn = bool (*)(void*);
using ExitFn = bool (*)();
using FactoryFn = IPluginFactory* (*)();
} // namespace

std::shared_ptr<Vst3Module> Vst3Module::open(const std::string& path, std::string* error) {
    const std::string bin = vst3BinaryPath(path);
    std::lock_guard<std::mutex> lock(moduleMutex());
    // operator[] inserts an empty weak_ptr for a new path. lock() then returns null, and loading
    // continues. A live module is shared even if it was opened under a different bundle spelling
    // that resolves to the same binary.
    if (auto live = liveModules()[bin].lock()) return live;
    std::shared_ptr<Vst3Module> m(new Vst3Module());
    m->mPath = path;
    // RTLD_NOW makes unresolved symbols fail here rather than mid-processing. RTLD_LOCAL keeps one
    // plugin's symbols from binding to another's.
    m->mHandle = dlopen(bin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->mHandle) {
        if (error) {
            const char* e = dlerror();
            *error = std::string("cannot load ") + bin + ": " + (e ? e : "unknown error");
        }
        // Returning drops m. Its destructor sees a null handle and does nothing.
        return nullptr;
    }
    auto entry = reinterpret_cast<EntryFn>(dlsym(m->mHandle, "ModuleEntry"));
    auto getFactory = reinterpret_cast<FactoryFn>(dlsym(m->mHandle, "GetPluginFactory"));
    if (!entry || !getFactory) {
        if (error) *error = bin + " is not a VST3 module (ModuleEntry or GetPluginFactory missing)";
        // m is destroyed here with mEntered still false, so the destructor only calls dlclose, not
        // ModuleExit.
        return nullptr;
    }
    if (!entry(m->mHandle)) {
        if (error) *error = bin + ": ModuleEntry failed";
        return nullptr;
    }
    // Set before GetPluginFactory is called, so a null factory below still gets its ModuleExit
    // when m is destroyed.
    m->mEntered = true;
    m->mFactory = getFactory();
    if (!m->mFactory) {
        if (error) *error = bin + ": GetPluginFactory returned null";
        return nullptr;
    }
    // Registered only after every step succeeded, so failed loads never become shareable.
    liveModules()[bin] = m;
    return m;
}

// Unlike factory(), this reference is not held by the module; the caller must release it.
IPluginFactory* Vst3Module::getPluginFactoryAgain() const {
    auto getFactory = reinterpret_cast<FactoryFn>(dlsym(mHandle, "GetPluginFactory"));
    return getFactory ? getFactory() : nullptr;
}

// The order matters: the factory reference and ModuleExit both run plugin code, so they must come
// before dlclose unmaps it.
Vst3Module::~Vst3Module() {
    if (mFactory) mFactory->release();
    if (mEntered)
        if (auto exitFn = reinterpret_cast<ExitFn>(dlsym(mHandle, "ModuleExit"))) exitFn();
    if (mHandle) dlclose(mHandle);
}

// ---- Instance ------------------------------------------------------------------------------------------

Vst3Host::Vst3Host(std::shared_ptr<Vst3Module> module)
    : mModule(std::move(module)), mHandler([this](const HostEdit& e) {
          // Every begin/perform/end edit from the plugin's editor is recorded. Only Perform values
          // are forwarded, at offset 0, so the processor follows what the editor changed.
          recordEdit(e);
          if (e.kind == HostEdit::Kind::Perform) queueForProcessor(e.paramId, e.value);
      }),
      mFrame([this](IPlugView* view, ViewRect* r) -> tresult {
          recordResizeRequest(r->getWidth(), r->getHeight());
          // Refusing still records the request, so tests can see what size the plugin asked for
          // while the editor keeps its current size.
          if (!mAcceptResize) return kResultFalse;
          return view->onSize(r);
      }) {}

std::unique_ptr<Vst3Host> Vst3Host::create(std::shared_ptr<Vst3Module> module, const TUID* classId,
                                           std::string* error) {
    if (!module) return nullptr;
    std::unique_ptr<Vst3Host> h(new Vst3Host(std::move(module)));
    if (!h->init(classId, error)) return nullptr;
    return h;
}

bool Vst3Host::init(const TUID* classId, std::string* error) {
    IPluginFactory* f = mModule->factory();
    auto fail = [&](const std::string& why) {
        if (error) *error = mModule->path() + ": " + why;
        return false;
    };
    TUID cid{};
    bool found = false;
    if (classId) {
        // A caller-given id is used as is; whether the factory knows it shows up only at
        // createInstance.
        std::memcpy(cid, *classId, sizeof(TUID));
        found = true;
    } else {
        // Stops at the first class whose category matches kVstAudioEffectClass; later audio
        // classes in the factory are ignored.
        for (int32 i = 0; i < f->countClasses() && !found; ++i) {
            PClassInfo ci{};
            if (f->getClassInfo(i, &ci) == kResultOk && !std::strcmp(ci.category, kVstAudioEffectClass)) {
                std::memcpy(cid, ci.cid, sizeof(TUID));
                found = true;
            }
        }
    }
    if (!found) return fail("no audio module class in the factory");
    if (f->createInstance(cid, Vst::IComponent::iid, reinterpret_cast<void**>(&mComponent)) != kResultOk ||
        !mComponent)
        return fail("createInstance of the component failed");
    // The component is initialized before any further interface is queried, as the format expects.
    if (mComponent->initialize(&mHostApp) != kResultOk) return fail("component initialize failed");
    if (mComponent->queryInterface(Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&mProcessor)) !=
        kResultOk)
        return fail("the component is no IAudioProcessor");
    if (mComponent->queryInterface(Vst::IEditController::iid, reinterpret_cast<void**>(&mController)) !=
        kResultOk) {
        // The failed query may have written to mController, so it is reset before trying the
        // separate-controller route.
        mController = nullptr;
        TUID ccid{};
        if (mComponent->getControllerClassId(ccid) != kResultOk ||
            f->createInstance(ccid, Vst::IEditController::iid, reinterpret_cast<void**>(&mController)) !=
                kResultOk ||
            !mController)
            return fail("no edit controller");
        // Recorded so the destructor terminates only a controller this code initialized; a
        // single-object plugin is terminated once, through the component.
        mSeparateController = true;
        if (mController->initialize(&mHostApp) != kResultOk) return fail("controller initialize failed");
    }
    // Installed before parameters are read, so any edits the controller reports from here on reach
    // mHandler.
    mController->setComponentHandler(&mHandler);

    Vst::IUnitInfo* unitInfo = nullptr;
    if (mController->queryInterface(Vst::IUnitInfo::iid, reinterpret_cast<void**>(&unitInfo)) == kResultOk &&
        unitInfo) {
        for (int32 i = 0; i < unitInfo->getUnitCount(); ++i) {
            Vst::UnitInfo ui{};
            if (unitInfo->getUnitInfo(i, ui) != kResultOk) continue;
            // Names are converted from the format's 128-unit strings. Units whose info cannot be
            // read are skipped, not stored as placeholders.
            mUnits.push_back({ui.id, ui.parentUnitId, vst3::toUtf8(ui.name, 128)});
        }
        unitInfo->release();
    }
    auto unitName = [&](Vst::UnitID id) -> std::string {
        // Parameters in the root unit get an empty group; an id not found in mUnits, e.g. 7, gives
        // "?unit 7".
        if (id == Vst::kRootUnitId) return {};
        for (const Unit& u : mUnits)
            if (u.id == id) return u.name;
        return "?unit " + std::to_string(id);
    };

    const int32 n = mController->getParameterCount();
    for (int32 i = 0; i < n; ++i) {
        Vst::ParameterInfo vi{};
        // Unreadable parameters are skipped, so a params() index can differ from the controller's
        // own parameter index.
        if (mController->getParameterInfo(i, vi) != kResultOk) continue;
        ParamInfo p;
        p.id = vi.id;
        p.name = vst3::toUtf8(vi.title, 128);
        p.units = vst3::toUtf8(vi.units, 128);
        // The plain range comes from converting the normalized ends 0 and 1. For a stepped 0..10
        // parameter these give minValue 0 and maxValue 10.
        p.minValue = mController->normalizedParamToPlain(vi.id, 0.0);
        p.maxValue = mController->normalizedParamToPlain(vi.id, 1.0);
        p.defaultValue = mController->normalizedParamToPlain(vi.id, vi.defaultNormalizedValue);
        p.stepCount = vi.stepCount;
        p.stepped = vi.stepCount > 0;
        p.automatable = (vi.flags & Vst::ParameterInfo::kCanAutomate) != 0;
        p.readOnly = (vi.flags & Vst::ParameterInfo::kIsReadOnly) != 0;
        p.isBypass = (vi.flags & Vst::ParameterInfo::kIsBypass) != 0;
        p.group = unitName(vi.unitId);
        mParams.push_back(p);
    }
    return true;
}

Vst3Host::~Vst3Host() {
    // Teardown runs in reverse of setup: editor first, then processing and activation, then the
    // handler is detached before the controller and component go away.
    closeEditor();
    deactivate();
    if (mController) {
        mController->setComponentHandler(nullptr);
        if (mSeparateController) mController->terminate();
        mController->release();
    }
    if (mProcessor) mProcessor->release();
    if (mComponent) {
        mComponent->terminate();
        mComponent->release();
    }
}

double Vst3Host::paramValue(int index) {
    // NaN rather than a number, so an out-of-range index cannot be mistaken for a real parameter
    // value.
    if (index < 0 || index >= int(mParams.size())) return std::nan("");
    const auto id = mParams[size_t(index)].id;
    // Reads the controller's current normalized value and converts it back to the plain scale that
    // setParam and automate take.
    return mController->normalizedParamToPlain(id, mController->getParamNormalized(id));
}

bool Vst3Host::queueForProcessor(Vst::ParamID id, double normalized, int offset) {
    // Several callers push into mPending (setParam, automate, the handler's Perform edits), so
    // pushes are serialized here while runProcess alone pops. The ring's push result is returned.
    std::lock_guard<std::mutex> lock(mPendingProducer);
    return mPending.push({id, normalized, offset});
}

bool Vst3Host::automate(int index, double plainValue, int sampleOffset) {
    if (index < 0 || index >= int(mParams.size()) || !std::isfinite(plainValue) || sampleOffset < 0)
        return false;
    const auto id = mParams[size_t(index)].id;
    // Out-of-range plain values are clamped after normalizing: on a 0..10 parameter, 15 becomes
    // 1.0. The controller is not told; only the processor receives the point.
    const double norm = std::clamp(mController->plainParamToNormalized(id, plainValue), 0.0, 1.0);
    return queueForProcessor(id, norm, sampleOffset);
}

bool Vst3Host::setParam(int index, double plainValue) {
    if (index < 0 || index >= int(mParams.size()) || !std::isfinite(plainValue)) return false;
    const auto id = mParams[size_t(index)].id;
    const double norm = std::clamp(mController->plainParamToNormalized(id, plainValue), 0.0, 1.0);
    // The controller is updated first so paramValue and the editor reflect the change. The queued
    // copy then reaches the processor at offset 0. The return value reports only the controller's
    // answer, not the queue push.
    if (mController->setParamNormalized(id, norm) != kResultOk) return false;
    queueForProcessor(id, norm);
    return true;
}

std::string Vst3Host::paramText(int index, double plainValue) {
    if (index < 0 || index >= int(mParams.size())) return {};
    const auto id = mParams[size_t(index)].id;
    Vst::String128 s{};
    // Formats a hypothetical value without changing the parameter; an empty string means the
    // plugin could not format it.
    if (mController->getParamStringByValue(id, mController->plainParamToNormalized(id, plainValue), s) !=
        kResultOk)
        return {};
    return vst3::toUtf8(s, 128);
}

int Vst3Host::bypassParamIndex() const {
    // The first flagged parameter wins if several carry kIsBypass.
    for (size_t i = 0; i < mParams.size(); ++i)
        if (mParams[i].isBypass) return int(i);
    return -1;
}

bool Vst3Host::setHostBypass(bool on) {
    const int i = bypassParamIndex();
    // Writes the parameter's plain ends: with a 0..1 bypass, on sends 1 and off sends 0.
    return i >= 0 && setParam(i, on ? mParams[size_t(i)].maxValue : mParams[size_t(i)].minValue);
}

tresult Vst3Host::setProcessing(bool on) {
    const tresult r = mProcessor->setProcessing(on);
    // Stored whatever the plugin answers, so deactivate still sends setProcessing(false) to a
    // plugin that returned kNotImplemented.
    mProcessing = on;
    return r;
}

bool Vst3Host::activate(const ProcessSetup& setup) {
    // Re-activating first tears down the previous setup, so the bus layout and sample size can
    // change between calls.
    if (mActive) deactivate();
    if (setup.sampleRate <= 0 || setup.maxBlock < 1 || setup.channels < 1 || setup.channels > 2) return false;
    mSetup = setup;
    // Input and output get the same arrangement: one mono or stereo bus each.
    Vst::SpeakerArrangement arr = setup.channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
    if (mProcessor->setBusArrangements(&arr, 1, &arr, 1) != kResultOk) return false;
    mComponent->activateBus(Vst::kAudio, Vst::kInput, 0, true);
    mComponent->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
    const int32 sampleSize = setup.doublePrecision ? Vst::kSample64 : Vst::kSample32;
    if (mProcessor->canProcessSampleSize(sampleSize) != kResultOk) return false;
    Vst::ProcessSetup ps{};
    ps.processMode = setup.offline ? Vst::kOffline : Vst::kRealtime;
    ps.symbolicSampleSize = sampleSize;
    ps.maxSamplesPerBlock = setup.maxBlock;
    ps.sampleRate = setup.sampleRate;
    if (mProcessor->setupProcessing(ps) != kResultOk) return false;
    if (mComponent->setActive(true) != kResultOk) return false;
    mActive = true;
    // Its result is ignored, so activation counts as successful once setActive succeeds.
    setProcessing(true); // kNotImplemented is a valid answer
    // Project time restarts at zero on each activation.
    mProjectSamples = 0;
    return true;
}

void Vst3Host::deactivate() {
    if (!mActive) return;
    // Processing is stopped before the component is deactivated, the reverse of activate's order.
    if (mProcessing) setProcessing(false);
    mComponent->setActive(false);
    mActive = false;
}

bool Vst3Host::runProcess(Vst::ProcessData& data) {
    mInChanges.clear();
    mOutChanges.clear();
    // The block's points in offset order (stable: of two points at one offset the later one wins), each
    // parameter's points in one queue, as the format requires.
    size_t count = 0;
    Pending p;
    // Takes at most 1024 points per block; any further points stay in the ring for the next block.
    // Insertion sort on a fixed array avoids allocating here.
    while (count < mBlockPoints.size() && mPending.pop(p)) {
        size_t at = count++;
        // The strict > keeps equal offsets in arrival order: pushes at offsets 5, 0, 5 become 0,
        // first 5, second 5. The later point at 5 is added last and wins.
        while (at > 0 && mBlockPoints[at - 1].offset > p.offset) {
            mBlockPoints[at] = mBlockPoints[at - 1];
            --at;
        }
        mBlockPoints[at] = p;
    }
    for (size_t i = 0; i < count; ++i) {
        int32 qi = 0, pi = 0;
        // Point order within each parameter's queue follows the sorted block order, giving the
        // ascending offsets the format requires.
        if (auto* q = mInChanges.addParameterData(mBlockPoints[i].id, qi))
            q->addPoint(mBlockPoints[i].offset, mBlockPoints[i].normalized, pi);
    }
    const double bpm = mTempo.load(std::memory_order_relaxed);
    mContext = {};
    // The transport is always reported as playing in 4/4; tempo is reported only when one has been
    // set.
    mContext.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kProjectTimeMusicValid |
                     Vst::ProcessContext::kTimeSigValid;
    mContext.sampleRate = mSetup.sampleRate;
    mContext.projectTimeSamples = mProjectSamples;
    mContext.timeSigNumerator = 4;
    mContext.timeSigDenominator = 4;
    if (bpm > 0) {
        mContext.state |= Vst::ProcessContext::kTempoValid;
        mContext.tempo = bpm;
        // Position in quarter notes: 48000 samples at 48000 Hz and 120 bpm give 1 s × 2 = 2.0.
        mContext.projectTimeMusic = double(mProjectSamples) / mSetup.sampleRate * bpm / 60.0;
    }
    data.processMode = mSetup.offline ? Vst::kOffline : Vst::kRealtime;
    data.inputParameterChanges = &mInChanges;
    data.outputParameterChanges = &mOutChanges;
    data.processContext = &mContext;
    // Output silence flags are seeded before the call and captured after it, so tests can see
    // whether the plugin changed them.
    if (data.numOutputs > 0 && data.outputs) data.outputs[0].silenceFlags = silencePreset();
    const tresult r = mProcessor->process(data);
    if (data.numOutputs > 0 && data.outputs) recordSilence(data.outputs[0].silenceFlags);
    // Advanced even when process fails, so the next block's project time still follows the samples
    // handed in.
    mProjectSamples += data.numSamples;
    return r == kResultOk;
}

namespace {
template <typename From, typename To>
void convert(const From* const* in, To* const* out, int ch, int n) {
    for (int c = 0; c < ch; ++c)
        for (int k = 0; k < n; ++k) out[c][k] = To(in[c][k]);
}
} // namespace

bool Vst3Host::process(const float* const* in, float* const* out, int n) {
    if (!mActive || n < 0) return false;
    const int ch = mSetup.channels;
    if (mSetup.doublePrecision) {
        // One allocation per call, split into four n-sized buffers: with n = 256, the inputs start
        // at 0 and 256 and the outputs at 512 and 768.
        std::vector<double> scratch(size_t(4 * n));
        double* di[2] = {scratch.data(), scratch.data() + n};
        double* dout[2] = {scratch.data() + 2 * n, scratch.data() + 3 * n};
        convert(in, di, ch, n);
        // Recursion ends in the double overload, which with doublePrecision set goes straight to
        // runProcess.
        if (!process(di, dout, n)) return false;
        convert(dout, out, ch, n);
        return true;
    }
    Vst::AudioBusBuffers ib{}, ob{};
    ib.numChannels = ch;
    // ProcessData holds non-const channel pointers; the caller's buffers are passed through
    // without copying.
    ib.channelBuffers32 = const_cast<float**>(in);
    ob.numChannels = ch;
    ob.channelBuffers32 = const_cast<float**>(out);
    Vst::ProcessData data{};
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = n;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &ib;
    data.outputs = &ob;
    return runProcess(data);
}

bool Vst3Host::process(const double* const* in, double* const* out, int n) {
    if (!mActive || n < 0) return false;
    const int ch = mSetup.channels;
    if (!mSetup.doublePrecision) {
        // Mirror of the float path: a single-precision setup receives float copies of the double
        // buffers.
        std::vector<float> scratch(size_t(4 * n));
        float* fi[2] = {scratch.data(), scratch.data() + n};
        float* fo[2] = {scratch.data() + 2 * n, scratch.data() + 3 * n};
        convert(in, fi, ch, n);
        if (!process(fi, fo, n)) return false;
        convert(fo, out, ch, n);
        return true;
    }
    Vst::AudioBusBuffers ib{}, ob{};
    ib.numChannels = ch;
    ib.channelBuffers64 = const_cast<double**>(in);
    ob.numChannels = ch;
    ob.channelBuffers64 = const_cast<double**>(out);
    Vst::ProcessData data{};
    data.symbolicSampleSize = Vst::kSample64;
    data.numSamples = n;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &ib;
    data.outputs = &ob;
    return runProcess(data);
}

bool Vst3Host::saveState(std::vector<uint8_t>& out, int maxBytesPerCall) {
    vst3::MemoryStream s({}, maxBytesPerCall);
    const tresult r = mComponent->getState(&s);
    // The stream's bytes are copied out even when getState fails, so out may hold partial data.
    out = s.bytes();
    return r == kResultOk;
}

bool Vst3Host::loadState(const std::vector<uint8_t>& in, int maxBytesPerCall) {
    // As JUCE-based hosts do: the component, then the controller's view of the component state (or the
    // other way round, see setStateOrder), then the controller's own (empty) state.
    vst3::MemoryStream s(in, maxBytesPerCall);
    if (mStateOrder == StateOrder::ControllerFirst) {
        mController->setComponentState(&s);
        // Rewinds so the component's setState reads the stream from the start again after the
        // controller consumed it.
        s.seek(0, IBStream::kIBSeekSet, nullptr);
    }
    // Only this result decides success; the controller's setComponentState and setState answers
    // are not checked.
    mLastSetState = mComponent->setState(&s);
    if (mStateOrder == StateOrder::ComponentFirst) {
        s.seek(0, IBStream::kIBSeekSet, nullptr);
        mController->setComponentState(&s);
    }
    vst3::MemoryStream empty;
    // The controller always receives an empty stream for its own state.
    mController->setState(&empty);
    return mLastSetState == kResultOk;
}

// ---- Editor --------------------------------------------------------------------------------------------

bool Vst3Host::hasEditor() {
    if (mView) return true;
    // Hosts create and release a view just to ask; no window may open here.
    IPlugView* v = mController->createView(Vst::ViewType::kEditor);
    if (!v) return false;
    // A view that exists only to answer this question is released at once, without being attached.
    v->release();
    return true;
}

bool Vst3Host::openEditor(unsigned long parentWindow, double scale, EditorSize* size) {
    if (mView) return false;
    mView = mController->createView(Vst::ViewType::kEditor);
    if (!mView) return false;
    // Only X11 embedding is offered; a view that cannot use it is dropped, leaving no view open.
    if (mView->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue) {
        mView->release();
        mView = nullptr;
        return false;
    }
    // The frame is set before attached, so resize requests made while attaching reach mFrame's
    // handler.
    mView->setFrame(&mFrame);
    IPlugViewContentScaleSupport* scaleSupport = nullptr;
    if (mView->queryInterface(IPlugViewContentScaleSupport::iid, reinterpret_cast<void**>(&scaleSupport)) ==
            kResultOk &&
        scaleSupport) {
        // The scale is applied before attaching so the first layout already uses it; views without
        // the interface just use their own scale.
        scaleSupport->setContentScaleFactor(float(scale));
        scaleSupport->release();
    }
    if (mView->attached(reinterpret_cast<void*>(parentWindow), kPlatformTypeX11EmbedWindowID) != kResultOk) {
        // The frame is detached before release, leaving the host in the same state as before
        // openEditor.
        mView->setFrame(nullptr);
        mView->release();
        mView = nullptr;
        return false;
    }
    ViewRect r{};
    // The result is not checked; r stays 0 by 0 if the view cannot report a size.
    mView->getSize(&r);
    if (size) *size = {r.getWidth(), r.getHeight()};
    return true;
}

bool Vst3Host::resizeEditor(int width, int height, EditorSize* size) {
    if (!mView) return false;
    ViewRect r(0, 0, width, height);
    // The plugin may adjust r to a size it supports. That adjusted size is what onSize receives
    // and what size reports, even if onSize then fails.
    if (mView->canResize() == kResultTrue) mView->checkSizeConstraint(&r);
    const bool ok = mView->onSize(&r) == kResultOk;
    if (size) *size = {r.getWidth(), r.getHeight()};
    return ok;
}

void Vst3Host::closeEditor() {
    if (!mView) return;
    // removed() precedes frame removal and release, so the view can still reach its frame while
    // detaching.
    mView->removed();
    mView->setFrame(nullptr);
    mView->release();
    mView = nullptr;
}

int Vst3Host::pumpMainThread() {
    return mFrame.pump();
}

} // namespace nx::host
