// The VST3 component: translates processor and controller calls into PluginBase hooks.
#include "framework/vst3/Vst3Plugin.h"

#include "framework/BlockSplitter.h"
#include "framework/PluginIdentity.h"
#include "framework/Silence.h"
#include "framework/vst3/Vst3Common.h"
#include "framework/vst3/Vst3View.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace nx::vst3 {

namespace {

// Largest block the adapter prepares for; longer host blocks are processed in pieces of this size.
constexpr int32 kMaxPreparedFrames = 65536;

// Any arrangement other than mono counts as two channels; setBusArrangements admits only mono and
// stereo.
int ChannelCount(SpeakerArrangement arr) {
    return arr == SpeakerArr::kMono ? 1 : 2;
}

// Width goes in the high 32 bits and height in the low 32, so 800 by 600 gives 0x0000032000000258.
// ResizeView rejects sizes below 1, so a packed size is never 0, which leaves 0 free to mean that
// no resize is pending.
uint64_t PackSize(int width, int height) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
}

// One block's parameter changes, every point of every queue, in time order (SplitBlockAtChanges' source).
// Offsets are clamped into the block and never go back in time within a queue. Audio thread.
class QueueChanges {
public:
    using Cursor = Vst3Plugin::QueueCursor;

    // cursors is caller-provided storage with room for capacity queues, so building this object
    // does not allocate on the audio thread. mLastSample is nFrames - 1, or 0 for an empty block.
    QueueChanges(Vst3Plugin& plugin, Cursor* cursors, int capacity, IParameterChanges* changes, int nFrames)
        : mPlugin(plugin), mCursors(cursors), mLastSample(nFrames > 0 ? nFrames - 1 : 0) {
        // A null change list counts as zero queues.
        const int32 queues = changes ? changes->getParameterCount() : 0;
        for (int32 i = 0; i < queues; ++i) {
            IParamValueQueue* queue = changes->getParameterData(i);
            if (!queue) continue;
            const int32 points = queue->getPointCount();
            // A queue with no points has nothing to apply and is skipped.
            if (points <= 0) continue;
            if (mCount == capacity) {
                // No room to follow this queue through the block: its last value applies from the start.
                int32 offset = 0;
                ParamValue value = 0.0;
                if (queue->getPoint(points - 1, offset, value) == kResultOk)
                    mPlugin.SetParamFromHost(queue->getParameterId(), value);
                continue;
            }
            Cursor& c = mCursors[mCount];
            c.queue = queue;
            c.id = queue->getParameterId();
            c.count = points;
            c.next = 0;
            // If the first point cannot be read, mCount stays the same and the next queue reuses
            // this cursor slot.
            if (Load(c, 0)) ++mCount;
        }
    }

    // Returns the earliest offset still pending across all cursors, for example 10 when one waits
    // at 10 and another at 40. When nothing is left, it returns mLastSample + 1, which is one past
    // the block.
    int NextOffset() const {
        int next = mLastSample + 1;
        for (int i = 0; i < mCount; ++i)
            if (mCursors[i].next < mCursors[i].count && mCursors[i].nextOffset < next)
                next = mCursors[i].nextOffset;
        return next;
    }

    // Only the last of a queue's points up to limit is handed to the plug-in: the earlier ones would hold
    // for no sample.
    void ApplyThrough(int limit) {
        // Consumes every point of every queue whose offset is at or before limit, so a later call
        // starts from where this one stopped.
        for (int i = 0; i < mCount; ++i) {
            Cursor& c = mCursors[i];
            bool have = false;
            double value = 0.0;
            while (c.next < c.count && c.nextOffset <= limit) {
                value = c.nextValue;
                have = true;
                const int at = c.nextOffset;
                ++c.next;
                // The next point is read with the offset just passed as its floor, so offsets
                // within a queue never decrease: points at 30 and then 20 are both treated as 30.
                Load(c, at);
            }
            if (have) mPlugin.SetParamFromHost(c.id, value);
        }
    }

private:
    // Reads point c.next; false (and the queue ends) when the host cannot deliver it.
    bool Load(Cursor& c, int notBefore) {
        if (c.next >= c.count) return false;
        int32 offset = 0;
        ParamValue value = 0.0;
        if (c.queue->getPoint(c.next, offset, value) != kResultOk) {
            c.next = c.count;
            return false;
        }
        // A negative offset moves up to notBefore, and an offset past the block moves down to the
        // last sample: with 64 frames, 100 becomes 63.
        c.nextOffset = std::clamp<int>(offset, notBefore, mLastSample);
        c.nextValue = value;
        return true;
    }

    Vst3Plugin& mPlugin;
    Cursor* mCursors;
    int mCount = 0;
    int mLastSample;
};

} // namespace

// Starts as stereo in and stereo out, matching the 2-by-2 channel count given to the plug-in just
// below.
Vst3Plugin::Vst3Plugin(PluginBase* plug)
    : mPlug(plug), mInArr(SpeakerArr::kStereo), mOutArr(SpeakerArr::kStereo) {
    mPlug->SetChannelsConnected(2, 2);
    // The editor's calls to the host come back through this object's BeginEdit, PerformEdit,
    // EndEdit, ResizeView and ParamValuesChanged.
    mPlug->SetHostLink(this);
}

Vst3Plugin::~Vst3Plugin() {
    // The plug-in closes its editor (and joins the editor's thread) before it goes; the host link stays
    // valid until then.
    mPlug.reset();
    // exchange takes the handler out exactly once; if terminate already released it, this finds
    // null.
    if (IComponentHandler* handler = mHandler.exchange(nullptr)) handler->release();
    if (mHostContext) mHostContext->release();
}

// ---- FUnknown ------------------------------------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::queryInterface(const TUID iid, void** obj) {
    // A null output pointer is refused before anything is written.
    if (!obj) return kInvalidArgument;
    void* found = nullptr;
    // One object serves as both component and controller. FUnknown and IPluginBase get the same
    // IComponent pointer as IComponent itself, so identity checks see one address, and the double
    // cast chooses one inheritance path.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid) ||
        FUnknownPrivate::iidEqual(iid, IComponent::iid)) {
        found = static_cast<IComponent*>(static_cast<ComponentStateCalls*>(this));
    } else if (FUnknownPrivate::iidEqual(iid, IAudioProcessor::iid)) {
        found = static_cast<IAudioProcessor*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, IEditController::iid)) {
        found = static_cast<IEditController*>(static_cast<ControllerStateCalls*>(this));
    } else if (FUnknownPrivate::iidEqual(iid, IProcessContextRequirements::iid)) {
        found = static_cast<IProcessContextRequirements*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, IUnitInfo::iid)) {
        found = static_cast<IUnitInfo*>(this);
    }
    *obj = found;
    if (!found) return kNoInterface;
    // Each successful query adds one reference, which belongs to the caller.
    addRef();
    return kResultOk;
}

uint32 PLUGIN_API Vst3Plugin::addRef() {
    return static_cast<uint32>(++mRefCount);
}

// The remaining count is taken before delete, and nothing of the object is used after it is gone.
uint32 PLUGIN_API Vst3Plugin::release() {
    const int32_t left = --mRefCount;
    if (left == 0) {
        try {
            delete this;
        } catch (...) {
        }
        return 0;
    }
    return static_cast<uint32>(left);
}

// ---- IPluginBase ---------------------------------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::initialize(FUnknown* context) {
    // A host may initialise the component and then the same object as controller: keep the first context.
    if (context && !mHostContext) {
        // The reference taken here is released by terminate or, if terminate is never called, by
        // the destructor.
        mHostContext = context;
        mHostContext->addRef();
    }
    return kResultOk;
}

// Sets the pointers to null after releasing them, so the destructor does not release them a second
// time.
tresult PLUGIN_API Vst3Plugin::terminate() {
    if (IComponentHandler* handler = mHandler.exchange(nullptr)) handler->release();
    if (mHostContext) {
        mHostContext->release();
        mHostContext = nullptr;
    }
    return kResultOk;
}

// ---- IComponent ----------------------------------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::getControllerClassId(TUID /*classId*/) {
    // There is no separate controller class; IEditController is answered by this same object.
    return kResultFalse;
}

// Any I/O mode is accepted and ignored.
tresult PLUGIN_API Vst3Plugin::setIoMode(IoMode /*mode*/) {
    return kResultOk;
}

// One audio bus in each direction and no event buses.
int32 PLUGIN_API Vst3Plugin::getBusCount(MediaType type, BusDirection /*dir*/) {
    return type == kAudio ? 1 : 0;
}

// The channel count reflects the current arrangement, so it reads 1 after a mono arrangement has
// been accepted.
tresult PLUGIN_API Vst3Plugin::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) {
    if (type != kAudio || index != 0) return kInvalidArgument;
    bus.mediaType = kAudio;
    bus.direction = dir;
    bus.channelCount = ChannelCount(dir == kInput ? mInArr : mOutArr);
    CopyUtf8ToUtf16(dir == kInput ? "Input" : "Output", bus.name, sizeof(bus.name) / sizeof(bus.name[0]));
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::getRoutingInfo(RoutingInfo& /*inInfo*/, RoutingInfo& /*outInfo*/) {
    return kNotImplemented;
}

tresult PLUGIN_API Vst3Plugin::activateBus(MediaType type, BusDirection /*dir*/, int32 index,
                                           TBool /*state*/) {
    // Only audio bus 0 can be switched, and its requested state is not used.
    return (type == kAudio && index == 0) ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API Vst3Plugin::setActive(TBool state) {
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        // Deactivating does nothing here.
        if (state) {
            // Main thread: the only place where the adapter and the plug-in allocate for processing.
            mBridge.Prepare(mPlug->GetBlockSize());
            // Called after Prepare, so the plug-in resets with buffers sized for the block size
            // that setupProcessing set.
            mPlug->OnReset();
        }
        return kResultOk;
    });
}

tresult Vst3Plugin::setComponentStateFromHost(IBStream* state) {
    if (!state) return kInvalidArgument;
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        ByteChunk chunk;
        uint8_t piece[128];
        for (;;) {
            int32 got = 0;
            // Reads in 128-byte pieces into the growing chunk until the stream ends or fails.
            const tresult result = state->read(piece, static_cast<int32>(sizeof(piece)), &got);
            if (got > 0) {
                // Guards against a host reporting more bytes than were asked for.
                got = std::min<int32>(got, static_cast<int32>(sizeof(piece)));
                // Refused before it is read to the end: no valid state is this long.
                if (chunk.Size() + static_cast<int64>(got) > kMaxStateBytes) return kResultFalse;
                chunk.PutBytes(piece, got);
            }
            // An error, or a read that returns no bytes, marks the end of the stream.
            if (result != kResultOk || got <= 0) break;
        }
        // An empty stream carries no state and is refused.
        if (chunk.Size() == 0) return kResultFalse;

        // pos is the offset just after the plug-in's data, or negative when the plug-in could not
        // read its state.
        const int pos = mPlug->UnserializeState(chunk, 0);
        // The host-bypass flag saved right after the chunk (0 or 1) is restored; a stream without it
        // (an older save, a cut one, anything else there) leaves the host bypass off.
        int32 flag = 0;
        // Get is expected to return a negative value when no int32 remains after pos, which leaves
        // the bypass off.
        const bool bypassed = pos >= 0 && chunk.Get(&flag, pos) >= 0 && flag == 1;
        // The controller is this object: its parameters, the host bypass among them, now hold the
        // restored values. The flag is set before the plug-in's restore hook tells the host about the
        // values, and again after it, since the hook may reset the framework's copy.
        SetHostBypass(bypassed);
        mPlug->OnRestoreState();
        SetHostBypass(bypassed);
        // A truncated state keeps what was read before the cut, and says it failed.
        return pos < 0 ? kResultFalse : kResultOk;
    });
}

// Writes the plug-in's state followed by a 32-bit bypass flag, the same layout
// setComponentStateFromHost reads back.
tresult Vst3Plugin::getComponentState(IBStream* state) {
    if (!state) return kInvalidArgument;
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        ByteChunk chunk;
        if (!mPlug->SerializeState(chunk)) return kResultFalse;
        const int32 bypass = mHostBypass.load(std::memory_order_relaxed) ? 1 : 0;
        chunk.Put(&bypass);
        int32 offset = 0;
        while (offset < chunk.Size()) {
            int32 written = 0;
            const tresult result = state->write(chunk.GetData() + offset, chunk.Size() - offset, &written);
            // A write that fails or moves no bytes ends the loop with kResultFalse instead of
            // spinning forever.
            if (result != kResultOk || written <= 0) return kResultFalse;
            // A host reporting more than was offered cannot push the offset past the end of the
            // chunk.
            offset += std::min(written, chunk.Size() - offset);
        }
        return kResultOk;
    });
}

// ---- IAudioProcessor -----------------------------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                  SpeakerArrangement* outputs, int32 numOuts) {
    // Exactly one input bus and one output bus, each mono or stereo; mixed layouts such as mono in
    // and stereo out are accepted. On refusal, the previous arrangement stays.
    if (numIns != 1 || numOuts != 1 || !inputs || !outputs) return kResultFalse;
    auto supported = [](SpeakerArrangement arr) {
        return arr == SpeakerArr::kStereo || arr == SpeakerArr::kMono;
    };
    if (!supported(inputs[0]) || !supported(outputs[0])) return kResultFalse;
    mInArr = inputs[0];
    mOutArr = outputs[0];
    // The plug-in learns the new channel counts at once, and process then reads the counts from
    // the buffers the host hands over.
    mPlug->SetChannelsConnected(ChannelCount(mInArr), ChannelCount(mOutArr));
    return kResultTrue;
}

tresult PLUGIN_API Vst3Plugin::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
    // Only bus 0 exists; any direction other than input reports the output arrangement.
    if (index != 0) return kInvalidArgument;
    arr = dir == kInput ? mInArr : mOutArr;
    return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::canProcessSampleSize(int32 symbolicSampleSize) {
    // Both sample sizes are supported, and process picks the path for each block from
    // data.symbolicSampleSize.
    return (symbolicSampleSize == kSample32 || symbolicSampleSize == kSample64) ? kResultTrue : kResultFalse;
}

uint32 PLUGIN_API Vst3Plugin::getLatencySamples() {
    // A negative configured latency is reported as 0.
    return static_cast<uint32>(std::max(0, mPlug->GetConfig().latency));
}

tresult PLUGIN_API Vst3Plugin::setupProcessing(ProcessSetup& setup) {
    // Written as !(x > 0) so that NaN fails as well, alongside zero, negative and infinite rates.
    if (!(setup.sampleRate > 0.0) || !std::isfinite(setup.sampleRate)) return kInvalidArgument;
    if (setup.symbolicSampleSize != kSample32 && setup.symbolicSampleSize != kSample64)
        return kInvalidArgument;
    mSampleSize = setup.symbolicSampleSize;
    // Offline rendering is flagged when the host's process mode is kOffline.
    mPlug->SetRenderingOffline(setup.processMode == kOffline);
    mPlug->SetSampleRate(setup.sampleRate);
    // A maximum below 1 is passed on as given: the plug-in then prepares for its own default.
    mPlug->SetBlockSize(std::min(setup.maxSamplesPerBlock, kMaxPreparedFrames));
    return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::setProcessing(TBool state) {
    // May run on the audio thread: only the light restart, which neither allocates nor locks.
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        if (state) mPlug->OnProcessingRestart();
        return kResultOk;
    });
}

tresult PLUGIN_API Vst3Plugin::process(ProcessData& data) {
    try {
        // A missing or invalid tempo is passed to the plug-in as 0.
        double tempo = 0.0;
        if (data.processContext && (data.processContext->state & ProcessContext::kTempoValid) &&
            std::isfinite(data.processContext->tempo) && data.processContext->tempo > 0.0) {
            tempo = data.processContext->tempo;
        }
        mPlug->SetTempo(tempo);

        // A negative sample count is treated as an empty block.
        const int nFrames = std::max<int32>(0, data.numSamples);
        // Only the first bus in each direction is used, and a missing bus gives a null pointer
        // with 0 channels.
        AudioBusBuffers* in = (data.numInputs > 0 && data.inputs) ? &data.inputs[0] : nullptr;
        AudioBusBuffers* out = (data.numOutputs > 0 && data.outputs) ? &data.outputs[0] : nullptr;
        const int nIn = in ? std::max(0, in->numChannels) : 0;
        const int nOut = out ? std::max(0, out->numChannels) : 0;
        const bool is64 = data.symbolicSampleSize == kSample64;

        // The block runs in pieces cut where parameter values change (a block without changes is one
        // piece); a 0-sample block only applies its changes.
        QueueChanges changes(*this, mCursors.data(), kMaxQueues, data.inputParameterChanges, nFrames);
        SplitBlockAtChanges(changes, nFrames, [&](int start, int n) {
            // Read again for each piece, so a bypass change that arrives with a parameter point
            // can apply from the piece where the block was cut.
            const bool bypassed = mHostBypass.load(std::memory_order_relaxed);
            if (is64) {
                mBridge.Process(*mPlug, in ? in->channelBuffers64 : nullptr, nIn,
                                out ? out->channelBuffers64 : nullptr, nOut, n, bypassed, start);
            } else {
                mBridge.Process(*mPlug, in ? in->channelBuffers32 : nullptr, nIn,
                                out ? out->channelBuffers32 : nullptr, nOut, n, bypassed, start);
            }
        });

        if (out) {
            // Flagged silent only where every sample written is exactly 0; the plug-in writes at most
            // two channels.
            const int written = std::min(nOut, AudioBridge::kMaxChannels);
            // A 0-sample block flags no channel as silent.
            uint64 silent = 0;
            if (nFrames > 0)
                silent = is64 ? SilentChannelMask(out->channelBuffers64, written, nFrames)
                              : SilentChannelMask(out->channelBuffers32, written, nFrames);
            out->silenceFlags = silent;
        }
        return kResultOk;
    } catch (...) {
        return kInternalError;
    }
}

uint32 PLUGIN_API Vst3Plugin::getTailSamples() {
    // The output depends on audio from other instances as well as on this input: never assume that
    // silence in means silence out.
    return kInfiniteTail;
}

// Asks the host for tempo and transport state; process reads only the tempo.
uint32 PLUGIN_API Vst3Plugin::getProcessContextRequirements() {
    return IProcessContextRequirements::kNeedTempo | IProcessContextRequirements::kNeedTransportState;
}

// Shared by automation in process and by setParamNormalized. Non-finite values are dropped, the
// bypass turns on at 0.5 and above (0.49 is off), and ids with no parameter are ignored.
void Vst3Plugin::SetParamFromHost(ParamID id, double normalized) {
    if (!std::isfinite(normalized)) return;
    if (id == BypassParamId()) {
        SetHostBypass(normalized >= 0.5);
        return;
    }
    Param* param = mPlug->GetParam(static_cast<int>(id));
    if (!param) return;
    param->SetNormalized(normalized);
    // Called after SetNormalized, so the plug-in's hook already sees the new value.
    mPlug->OnParamChange(static_cast<int>(id));
}

void Vst3Plugin::SetHostBypass(bool on) {
    // Keeps the adapter's flag, read by process, getParamNormalized and getComponentState, in step
    // with the plug-in's own copy.
    mHostBypass.store(on, std::memory_order_relaxed);
    mPlug->SetHostBypassed(on);
}

// ---- IUnitInfo -----------------------------------------------------------------------------------------

int32 PLUGIN_API Vst3Plugin::getUnitCount() {
    // The root unit plus one unit for each parameter group in the identity record.
    return 1 + ParamGroupCount(GetPluginIdentity());
}

// Unit 0 is the root, and unit g + 1 is group g, the same mapping getParameterInfo uses for
// unitId.
tresult PLUGIN_API Vst3Plugin::getUnitInfo(int32 unitIndex, UnitInfo& info) {
    if (unitIndex < 0 || unitIndex >= getUnitCount()) return kInvalidArgument;
    std::memset(&info, 0, sizeof(info));
    constexpr size_t kLen = sizeof(info.name) / sizeof(info.name[0]);
    info.programListId = kNoProgramListId;
    if (unitIndex == 0) {
        info.id = kRootUnitId;
        info.parentUnitId = kNoParentUnitId;
        CopyUtf8ToUtf16("Root", info.name, kLen);
    } else {
        info.id = unitIndex;
        info.parentUnitId = kRootUnitId;
        CopyUtf8ToUtf16(GetPluginIdentity().paramGroups[unitIndex - 1].name, info.name, kLen);
    }
    return kResultOk;
}

int32 PLUGIN_API Vst3Plugin::getProgramListCount() {
    // There are no program lists, so the program calls below all refuse.
    return 0;
}

tresult PLUGIN_API Vst3Plugin::getProgramListInfo(int32 /*listIndex*/, ProgramListInfo& /*info*/) {
    return kInvalidArgument;
}

tresult PLUGIN_API Vst3Plugin::getProgramName(ProgramListID /*listId*/, int32 /*programIndex*/,
                                              String128 /*name*/) {
    return kInvalidArgument;
}

tresult PLUGIN_API Vst3Plugin::getProgramInfo(ProgramListID /*listId*/, int32 /*programIndex*/,
                                              Vst::CString /*attributeId*/, String128 /*attributeValue*/) {
    return kInvalidArgument;
}

tresult PLUGIN_API Vst3Plugin::hasProgramPitchNames(ProgramListID /*listId*/, int32 /*programIndex*/) {
    return kResultFalse;
}

tresult PLUGIN_API Vst3Plugin::getProgramPitchName(ProgramListID /*listId*/, int32 /*programIndex*/,
                                                   int16 /*midiPitch*/, String128 /*name*/) {
    return kResultFalse;
}

UnitID PLUGIN_API Vst3Plugin::getSelectedUnit() {
    return mSelectedUnit.load(std::memory_order_relaxed);
}

// Only stores the selection, and accepts nothing outside the unit range.
tresult PLUGIN_API Vst3Plugin::selectUnit(UnitID unitId) {
    if (unitId < 0 || unitId >= getUnitCount()) return kInvalidArgument;
    mSelectedUnit.store(unitId, std::memory_order_relaxed);
    return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::getUnitByBus(MediaType /*type*/, BusDirection /*dir*/, int32 /*busIndex*/,
                                            int32 /*channel*/, UnitID& /*unitId*/) {
    return kResultFalse;
}

tresult PLUGIN_API Vst3Plugin::setUnitProgramData(int32 /*listOrUnitId*/, int32 /*programIndex*/,
                                                  IBStream* /*data*/) {
    return kNotImplemented;
}

// ---- IEditController -----------------------------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::setComponentState(IBStream* /*state*/) {
    // The component state was applied by the component's setState on this same object.
    return kResultOk;
}

// The controller keeps no state of its own: every parameter, the bypass included, travels in the
// component state.
tresult Vst3Plugin::setControllerState(IBStream* /*state*/) {
    return kResultOk;
}

tresult Vst3Plugin::getControllerState(IBStream* /*state*/) {
    return kResultOk;
}

int32 PLUGIN_API Vst3Plugin::getParameterCount() {
    // The plug-in's parameters plus the host bypass, with each parameter's id equal to its index.
    return mPlug->NParams() + 1;
}

tresult PLUGIN_API Vst3Plugin::getParameterInfo(int32 paramIndex, ParameterInfo& info) {
    // The upper bound is inclusive because the count is NParams + 1.
    if (paramIndex < 0 || paramIndex > mPlug->NParams()) return kInvalidArgument;
    std::memset(&info, 0, sizeof(info));
    info.id = static_cast<ParamID>(paramIndex);
    // Group g of the identity is unit g + 1; the host bypass and ungrouped parameters sit in the root.
    info.unitId = kRootUnitId;
    if (static_cast<ParamID>(paramIndex) != BypassParamId()) {
        const int group = ParamGroupIndex(GetPluginIdentity(), paramIndex);
        if (group >= 0) info.unitId = group + 1;
    }
    constexpr size_t kLen = sizeof(info.title) / sizeof(info.title[0]);
    if (static_cast<ParamID>(paramIndex) == BypassParamId()) {
        CopyUtf8ToUtf16("Host Bypass", info.title, kLen);
        CopyUtf8ToUtf16("Bypass", info.shortTitle, kLen);
        // One step means two states, off and on.
        info.stepCount = 1;
        info.defaultNormalizedValue = 0.0;
        info.flags = ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass;
        return kResultOk;
    }
    const Param* param = mPlug->GetParam(paramIndex);
    CopyUtf8ToUtf16(param->GetName(), info.title, kLen);
    CopyUtf8ToUtf16(param->GetName(), info.shortTitle, kLen);
    CopyUtf8ToUtf16(param->GetLabel(), info.units, kLen);
    info.stepCount = param->GetStepCount();
    info.defaultNormalizedValue = param->GetDefaultNormalized();
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                                     String128 string) {
    if (!string) return kInvalidArgument;
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        // String128 holds 128 UTF-16 characters, terminator included.
        constexpr size_t kLen = 128;
        if (id == BypassParamId()) {
            CopyUtf8ToUtf16(valueNormalized >= 0.5 ? "On" : "Off", string, kLen);
            return kResultOk;
        }
        const Param* param = mPlug->GetParam(static_cast<int>(id));
        if (!param) return kInvalidArgument;
        // The normalized value is turned into a plain value first, and the text is made from that
        // plain value.
        CopyUtf8ToUtf16(param->DisplayText(param->FromNormalized(valueNormalized)).c_str(), string, kLen);
        return kResultOk;
    });
}

tresult PLUGIN_API Vst3Plugin::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) {
    if (!string) return kInvalidArgument;
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        const std::string text = Utf16ToUtf8(string, 128);
        if (id == BypassParamId()) {
            // Only these six spellings are understood; any other text gives kResultFalse and
            // leaves valueNormalized unchanged.
            if (text == "On" || text == "on" || text == "1")
                valueNormalized = 1.0;
            else if (text == "Off" || text == "off" || text == "0")
                valueNormalized = 0.0;
            else
                return kResultFalse;
            return kResultOk;
        }
        const Param* param = mPlug->GetParam(static_cast<int>(id));
        if (!param) return kInvalidArgument;
        double value = 0.0;
        // Text the parameter cannot parse gives kResultFalse.
        if (!param->FromDisplayText(text.c_str(), value)) return kResultFalse;
        valueNormalized = param->ToNormalized(value);
        return kResultOk;
    });
}

ParamValue PLUGIN_API Vst3Plugin::normalizedParamToPlain(ParamID id, ParamValue valueNormalized) {
    // The bypass is 0 or 1 in both directions, cut at 0.5; an unknown id gives 0.0.
    if (id == BypassParamId()) return valueNormalized >= 0.5 ? 1.0 : 0.0;
    const Param* param = mPlug->GetParam(static_cast<int>(id));
    return param ? param->FromNormalized(valueNormalized) : 0.0;
}

ParamValue PLUGIN_API Vst3Plugin::plainParamToNormalized(ParamID id, ParamValue plainValue) {
    if (id == BypassParamId()) return plainValue >= 0.5 ? 1.0 : 0.0;
    const Param* param = mPlug->GetParam(static_cast<int>(id));
    return param ? param->ToNormalized(plainValue) : 0.0;
}

ParamValue PLUGIN_API Vst3Plugin::getParamNormalized(ParamID id) {
    // Reports the adapter's own bypass flag, which SetHostBypass sets and the state load restores.
    if (id == BypassParamId()) return mHostBypass.load(std::memory_order_relaxed) ? 1.0 : 0.0;
    const Param* param = mPlug->GetParam(static_cast<int>(id));
    return param ? param->GetNormalized() : 0.0;
}

tresult PLUGIN_API Vst3Plugin::setParamNormalized(ParamID id, ParamValue value) {
    // Unknown ids and non-finite values are refused before anything changes.
    if (id != BypassParamId() && !mPlug->GetParam(static_cast<int>(id))) return kInvalidArgument;
    if (!std::isfinite(value)) return kInvalidArgument;
    return Guarded<tresult>(kInternalError, [&]() -> tresult {
        // Goes through the same path as automation, so OnParamChange runs for edits the host sets
        // here as well.
        SetParamFromHost(id, value);
        return kResultOk;
    });
}

tresult PLUGIN_API Vst3Plugin::setComponentHandler(IComponentHandler* handler) {
    // Passing the handler already held is a no-op, so its reference count is not touched.
    if (handler == mHandler.load()) return kResultOk;
    // The new handler gains its reference before the old one loses its own; exchange gives readers
    // in CallHostEdit either the old handler or the new one.
    if (handler) handler->addRef();
    if (IComponentHandler* old = mHandler.exchange(handler)) old->release();
    return kResultOk;
}

IPlugView* PLUGIN_API Vst3Plugin::createView(FIDString name) {
    // Only the editor view type is offered, and only when the plug-in's config says it has a UI.
    if (!name || std::strcmp(name, ViewType::kEditor) != 0 || !mPlug->GetConfig().plugHasUI) return nullptr;
    return Guarded<IPlugView*>(nullptr, [&]() -> IPlugView* { return new Vst3View(this); });
}

// ---- Host calls from the editor --------------------------------------------------------------------------

void Vst3Plugin::CallHostEdit(const HostEdit& edit) {
    IComponentHandler* handler = mHandler.load(std::memory_order_acquire);
    // With no handler set, the edit is dropped.
    if (!handler) return;
    const auto id = static_cast<ParamID>(edit.paramIdx);
    switch (edit.kind) {
    case HostEdit::Kind::Begin:
        handler->beginEdit(id);
        break;
    case HostEdit::Kind::Perform:
        handler->performEdit(id, edit.normalized);
        break;
    case HostEdit::Kind::End:
        handler->endEdit(id);
        break;
    }
}

void Vst3Plugin::BeginEdit(int paramIdx) {
    const HostEdit edit{HostEdit::Kind::Begin, paramIdx, 0.0};
    // When host calls are deferred, the edit waits in mEdits and leaves through DrainHostCalls in
    // the order it was made; otherwise it goes to the host at once.
    if (mDeferHostCalls.load(std::memory_order_acquire))
        mEdits.Push(edit);
    else
        CallHostEdit(edit);
}

void Vst3Plugin::PerformEdit(int paramIdx, double normalized) {
    const HostEdit edit{HostEdit::Kind::Perform, paramIdx, normalized};
    if (mDeferHostCalls.load(std::memory_order_acquire))
        mEdits.Push(edit);
    else
        CallHostEdit(edit);
}

void Vst3Plugin::EndEdit(int paramIdx) {
    const HostEdit edit{HostEdit::Kind::End, paramIdx, 0.0};
    if (mDeferHostCalls.load(std::memory_order_acquire))
        mEdits.Push(edit);
    else
        CallHostEdit(edit);
}

bool Vst3Plugin::ResizeView(int width, int height) {
    // Sizes below 1 are refused, which also keeps a packed size from ever being 0.
    if (width < 1 || height < 1) return false;
    if (mDeferHostCalls.load(std::memory_order_acquire)) {
        // Only the latest deferred size is kept: two resizes before a drain apply just the second,
        // and true is returned before the host has answered.
        mPendingResize.store(PackSize(width, height), std::memory_order_release);
        return true;
    }
    return ResizeViewNow(width, height);
}

void Vst3Plugin::ParamValuesChanged() {
    if (mDeferHostCalls.load(std::memory_order_acquire))
        mValuesChanged.store(true, std::memory_order_release);
    else
        RestartComponentValues();
}

void Vst3Plugin::RestartComponentValues() {
    // kParamValuesChanged makes the host read every parameter value again.
    if (IComponentHandler* handler = mHandler.load(std::memory_order_acquire))
        handler->restartComponent(kParamValuesChanged);
}

bool Vst3Plugin::ResizeViewNow(int width, int height) {
    Vst3View* view = mView.load(std::memory_order_acquire);
    // With no open view, the resize fails.
    return view && view->ResizeFromPlugin(width, height);
}

// Sends queued edits first, in order, then a single values restart if one is due, then the pending
// resize. The resize slot is emptied even when includeResize is false, so that size is dropped
// rather than kept for later.
void Vst3Plugin::DrainHostCalls(bool includeResize) {
    HostEdit edit;
    while (mEdits.Pop(edit)) CallHostEdit(edit);
    // Edits that found the queue full are not lost: their values are set; the host re-reads them all.
    const bool lost = mEdits.TakeOverflow();
    // The restart also runs when edits were lost to a full queue, since their values are already
    // set.
    if (mValuesChanged.exchange(false, std::memory_order_acq_rel) || lost) RestartComponentValues();
    const uint64_t resize = mPendingResize.exchange(0, std::memory_order_acq_rel);
    if (includeResize && resize != 0) {
        // Unpacks what PackSize packed: the width from the high 32 bits, the height from the low
        // 32.
        ResizeViewNow(static_cast<int>(resize >> 32), static_cast<int>(resize & 0xFFFFFFFFu));
    }
}

void Vst3Plugin::SetView(Vst3View* view, Vst3View* expected) {
    // A null expected stores the view unconditionally. Otherwise the view is replaced only if it
    // is still expected, so a view clearing itself cannot wipe out a newer one.
    if (!expected)
        mView.store(view, std::memory_order_release);
    else
        mView.compare_exchange_strong(expected, view, std::memory_order_acq_rel);
}

} // namespace nx::vst3
