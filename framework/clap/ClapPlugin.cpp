// The CLAP plug-in object and its extensions.
#include "framework/clap/ClapPlugin.h"

#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/state.h"
#include "framework/BlockSplitter.h"
#include "framework/PluginIdentity.h"
#include "framework/Silence.h"
#include "framework/clap/ClapRenderExt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace nx::clap {

namespace {

// Largest block the adapter prepares for; longer host blocks are processed in pieces of this size.
constexpr uint32_t kMaxPreparedFrames = 65536;

// Copies at most capacity - 1 bytes and always writes the terminating zero, so long text is cut
// short rather than overrunning. For example, "Output" into a 4-byte field becomes "Out". A null
// destination or a zero capacity writes nothing.
void CopyText(const std::string& text, char* dst, size_t capacity) {
    if (!dst || capacity == 0) return;
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = 0;
}

// Runs fn and turns any exception into the fallback value. This keeps C++ exceptions from leaving
// the C entry points the host calls.
template <typename R, typename Fn>
R Guarded(R fallback, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return fallback;
    }
}

// CLAP counts and sizes are uint32_t. Anything above INT_MAX saturates instead of wrapping
// negative, so 3000000000 becomes 2147483647.
int ClampToInt(uint32_t v) {
    return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// A parameter-value event the plug-in can apply, or null for any other event.
const clap_event_param_value_t* AsParamValue(const clap_event_header_t* header) {
    // The header's declared size must cover the whole parameter-value struct before it is
    // reinterpreted. This way a shorter event is never read past its end.
    if (!header || header->space_id != CLAP_CORE_EVENT_SPACE_ID || header->type != CLAP_EVENT_PARAM_VALUE ||
        header->size < sizeof(clap_event_param_value_t))
        return nullptr;
    const auto* event = reinterpret_cast<const clap_event_param_value_t*>(header);
    // Ids above INT_MAX would turn negative as int parameter indices. NaN and infinite values are
    // dropped so that they never reach Param::Set.
    if (event->param_id > static_cast<clap_id>(INT_MAX) || !std::isfinite(event->value)) return nullptr;
    return event;
}

} // namespace

// One block's parameter-value events in list order (SplitBlockAtChanges' source). Times are clamped into
// the block and never go back: an event listed out of order applies no earlier than the one before it.
// Audio thread.
class ClapPlugin::EventChanges {
public:
    // The event list is kept only when it offers both size and get; otherwise the count is 0 and
    // the block has no changes. mLastSample is nFrames - 1, or 0 for an empty block, so every
    // event of a 0-frame block lands at time 0.
    EventChanges(ClapPlugin& plugin, const clap_input_events_t* in, int nFrames)
        : mPlugin(plugin), mIn(in && in->size && in->get ? in : nullptr), mCount(mIn ? mIn->size(mIn) : 0),
          mLastSample(nFrames > 0 ? nFrames - 1 : 0) {}

    // Returns the clamped time of the next pending parameter event. With none left it returns one
    // past the last sample, e.g. 256 for a 256-frame block, which marks the rest of the block as
    // unbroken.
    int NextOffset() {
        const clap_event_param_value_t* event = Peek();
        return event ? Time(event) : mLastSample + 1;
    }

    // Applies pending events in list order while their clamped time is at most limit. It stops at
    // the first later one and leaves it pending for a later call.
    void ApplyThrough(int limit) {
        while (const clap_event_param_value_t* event = Peek()) {
            const int time = Time(event);
            if (time > limit) return;
            // Raising the floor to this event's time is what keeps a later-listed event from
            // landing earlier.
            mNotBefore = time;
            ++mIndex;
            mPlugin.ApplyEvent(*event);
        }
    }

private:
    // The next parameter-value event; other events are passed over.
    const clap_event_param_value_t* Peek() {
        // mIndex moves past non-parameter events for good. It stays on the event found until
        // ApplyThrough consumes it, so repeated Peek calls return the same event.
        for (; mIndex < mCount; ++mIndex)
            if (const clap_event_param_value_t* event = AsParamValue(mIn->get(mIn, mIndex))) return event;
        return nullptr;
    }
    // First saturates the unsigned time at INT_MAX, then clamps it into [mNotBefore, mLastSample].
    // In a 256-frame block, events listed at 100 then 40 both apply at 100, and an event at 500
    // applies at 255.
    int Time(const clap_event_param_value_t* event) const {
        const int time =
            static_cast<int>(std::min<uint32_t>(event->header.time, static_cast<uint32_t>(INT_MAX)));
        return std::clamp(time, mNotBefore, mLastSample);
    }

    ClapPlugin& mPlugin;
    const clap_input_events_t* mIn;
    // Read once at construction; the list is not expected to grow during the block.
    uint32_t mCount;
    uint32_t mIndex = 0;
    int mLastSample;
    // Time of the last applied event; it starts at the block's first sample.
    int mNotBefore = 0;
};

// Every callback in the clap_plugin_t is a static trampoline. plugin_data = this is how From finds
// the instance again. The plug-in starts at two inputs and two outputs, the layout PortsGet
// reports. The host link lets the plug-in's editor reach BeginEdit, PerformEdit, EndEdit,
// ResizeView and ParamValuesChanged.
ClapPlugin::ClapPlugin(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor, PluginBase* plug)
    : mHost(host), mPlug(plug) {
    mClap.desc = descriptor;
    mClap.plugin_data = this;
    mClap.init = &ClapPlugin::Init;
    mClap.destroy = &ClapPlugin::Destroy;
    mClap.activate = &ClapPlugin::Activate;
    mClap.deactivate = &ClapPlugin::Deactivate;
    mClap.start_processing = &ClapPlugin::StartProcessing;
    mClap.stop_processing = &ClapPlugin::StopProcessing;
    mClap.reset = &ClapPlugin::Reset;
    mClap.process = &ClapPlugin::Process;
    mClap.get_extension = &ClapPlugin::GetExtension;
    mClap.on_main_thread = &ClapPlugin::OnMainThread;
    mPlug->SetChannelsConnected(2, 2);
    mPlug->SetHostLink(this);
}

ClapPlugin::~ClapPlugin() {
    // The plug-in closes its editor (joining the editor's thread) while the host link is still valid.
    CloseEditor();
    // Released explicitly in the body, so the plug-in is destroyed before any of the adapter's own
    // members.
    mPlug.reset();
}

// A null plugin gives null, and every entry point checks for that before doing anything.
ClapPlugin* ClapPlugin::From(const clap_plugin_t* plugin) {
    return plugin ? static_cast<ClapPlugin*>(plugin->plugin_data) : nullptr;
}

// ---- clap_plugin_t -------------------------------------------------------------------------------------

bool ClapPlugin::Init(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    if (!self) return false;
    return Guarded(false, [&] {
        // Both host extensions are optional. Either pointer may stay null, and every later use
        // checks it. Init succeeds without them.
        if (self->mHost && self->mHost->get_extension) {
            self->mHostParams = static_cast<const clap_host_params_t*>(
                self->mHost->get_extension(self->mHost, CLAP_EXT_PARAMS));
            self->mHostGui =
                static_cast<const clap_host_gui_t*>(self->mHost->get_extension(self->mHost, CLAP_EXT_GUI));
        }
        return true;
    });
}

void ClapPlugin::Destroy(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    // Deleting the adapter also deletes the plug-in; an exception is swallowed because the host's
    // C caller cannot receive it.
    try {
        delete self;
    } catch (...) {
    }
}

bool ClapPlugin::Activate(const clap_plugin_t* plugin, double sampleRate, uint32_t /*minFrames*/,
                          uint32_t maxFrames) {
    ClapPlugin* self = From(plugin);
    // !(sampleRate > 0.0) also rejects NaN, since every comparison with NaN is false.
    if (!self || !(sampleRate > 0.0) || !std::isfinite(sampleRate) || maxFrames < 1) return false;
    return Guarded(false, [&] {
        // The host's maximum is capped, e.g. 100000 frames becomes 65536. Every prepared buffer is
        // sized for that cap.
        const int maxBlock = static_cast<int>(std::min(maxFrames, kMaxPreparedFrames));
        self->mPlug->SetSampleRate(sampleRate);
        self->mPlug->SetBlockSize(maxBlock);
        self->mBridge.Prepare(maxBlock);
        // Main thread: the one place where the plug-in prepares (allocates, attaches) for processing.
        self->mPlug->OnReset();
        return true;
    });
}

// Nothing prepared by Activate is released here.
void ClapPlugin::Deactivate(const clap_plugin_t* /*plugin*/) {}

bool ClapPlugin::StartProcessing(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    if (!self) return false;
    // Audio thread: the light restart only (no allocation, no lock).
    return Guarded(false, [&] {
        self->mPlug->OnProcessingRestart();
        // Set only after the restart succeeded. The release store pairs with the acquire load in
        // QueueEdit.
        self->mProcessing.store(true, std::memory_order_release);
        return true;
    });
}

void ClapPlugin::StopProcessing(const clap_plugin_t* plugin) {
    // From here on, QueueEdit asks the host for a flush instead of waiting for the next process
    // call.
    if (ClapPlugin* self = From(plugin)) self->mProcessing.store(false, std::memory_order_release);
}

void ClapPlugin::Reset(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    if (!self) return;
    try {
        // The same light restart as StartProcessing, but mProcessing is left as it is.
        self->mPlug->OnProcessingRestart();
    } catch (...) {
    }
}

clap_process_status ClapPlugin::Process(const clap_plugin_t* plugin, const clap_process_t* process) {
    ClapPlugin* self = From(plugin);
    if (!self || !process) return CLAP_PROCESS_ERROR;
    try {
        PluginBase& plug = *self->mPlug;
        // Zero stands for "no tempo" when the transport is missing, lacks the tempo flag, or
        // reports a non-finite or non-positive value. This way the plug-in never keeps an earlier
        // block's tempo.
        double tempo = 0.0;
        if (process->transport && (process->transport->flags & CLAP_TRANSPORT_HAS_TEMPO) &&
            std::isfinite(process->transport->tempo) && process->transport->tempo > 0.0) {
            tempo = process->transport->tempo;
        }
        plug.SetTempo(tempo);

        const int nFrames = ClampToInt(process->frames_count);
        // Only the first port in each direction is used, matching the single port PortsCount
        // reports.
        const clap_audio_buffer_t* in =
            (process->audio_inputs_count > 0 && process->audio_inputs) ? &process->audio_inputs[0] : nullptr;
        clap_audio_buffer_t* out = (process->audio_outputs_count > 0 && process->audio_outputs)
                                       ? &process->audio_outputs[0]
                                       : nullptr;
        // Counts are capped at two channels, the most the declared stereo ports carry.
        const int nIn = in ? static_cast<int>(std::min<uint32_t>(in->channel_count, 2)) : 0;
        const int nOut = out ? static_cast<int>(std::min<uint32_t>(out->channel_count, 2)) : 0;
        // The layout changes only on non-empty blocks and only when a present side differs. A
        // missing side keeps its previous count, so a mono input with stereo output becomes (1,
        // 2).
        if (nFrames > 0 &&
            ((nIn > 0 && nIn != plug.NInChansConnected()) || (nOut > 0 && nOut != plug.NOutChansConnected())))
            plug.SetChannelsConnected(nIn > 0 ? nIn : plug.NInChansConnected(),
                                      nOut > 0 ? nOut : plug.NOutChansConnected());

        // The block runs in pieces cut where parameter values change (a block without changes is one
        // piece); a 0-frame block only applies its events.
        EventChanges changes(*self, process->in_events, nFrames);
        // Each piece covers frames [start, start + n). 64-bit output is preferred. In that case
        // the input is read only from its 64-bit buffers, and an input that offers only 32-bit
        // data counts as zero channels.
        SplitBlockAtChanges(changes, nFrames, [&](int start, int n) {
            if (out && out->data64) {
                self->mBridge.Process(plug, in ? in->data64 : nullptr, in && in->data64 ? nIn : 0,
                                      out->data64, nOut, n, false, start);
            } else if (out && out->data32) {
                self->mBridge.Process(plug, in ? in->data32 : nullptr, in && in->data32 ? nIn : 0,
                                      out->data32, nOut, n, false, start);
            } else {
                // With no output buffers the plug-in still runs with zero outputs, so its
                // processing and parameter handling advance through the block.
                float* const* none = nullptr;
                self->mBridge.Process(plug, in ? in->data32 : none, in && in->data32 ? nIn : 0, none, 0, n,
                                      false, start);
            }
        });
        // The mask is computed after all pieces, over the whole block. A 0-frame block reports no
        // constant channels.
        if (out) {
            // A channel is reported constant only when every sample is exactly 0.
            uint64_t silent = 0;
            if (nFrames > 0) {
                if (out->data64)
                    silent = SilentChannelMask(out->data64, nOut, nFrames);
                else if (out->data32)
                    silent = SilentChannelMask(out->data32, nOut, nFrames);
            }
            // Written even when zero, so any bits the host left in the buffer are cleared.
            out->constant_mask = silent;
        }
        // Edits queued by the editor go out at time 0 of this block's output events.
        self->SendQueuedEdits(process->out_events);
        // The output depends on other instances' audio as well as on this input: never ask to sleep.
        return CLAP_PROCESS_CONTINUE;
    } catch (...) {
        return CLAP_PROCESS_ERROR;
    }
}

void ClapPlugin::OnMainThread(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    if (!self) return;
    try {
        // Taken first and unconditionally, so the overflow flag is always cleared. A lost edit
        // still leads the host to re-read every value.
        const bool lost = self->mEdits.TakeOverflow();
        // exchange clears the flag as it reads it, so any number of ParamValuesChanged calls
        // before this callback lead to one rescan.
        if ((self->mValuesChanged.exchange(false, std::memory_order_acq_rel) || lost) && self->mHostParams &&
            self->mHostParams->rescan) {
            self->mHostParams->rescan(self->mHost, CLAP_PARAM_RESCAN_VALUES);
        }
    } catch (...) {
    }
}

const void* ClapPlugin::GetExtension(const clap_plugin_t* plugin, const char* id) {
    // The tables are built once and shared by every instance. Each function in them finds its
    // instance through From.
    static const clap_plugin_audio_ports_t kAudioPorts = {&ClapPlugin::PortsCount, &ClapPlugin::PortsGet};
    static const clap_plugin_params_t kParams = {
        &ClapPlugin::ParamsCount,       &ClapPlugin::ParamsGetInfo,     &ClapPlugin::ParamsGetValue,
        &ClapPlugin::ParamsValueToText, &ClapPlugin::ParamsTextToValue, &ClapPlugin::ParamsFlush};
    static const clap_plugin_state_t kState = {&ClapPlugin::StateSave, &ClapPlugin::StateLoad};
    static const clap_plugin_latency_t kLatency = {&ClapPlugin::LatencyGet};
    static const nx_clap_plugin_render_t kRender = {&ClapPlugin::RenderHasHardRealtimeRequirement,
                                                    &ClapPlugin::RenderSet};
    static const clap_plugin_gui_t kGui = {&ClapPlugin::GuiIsApiSupported,
                                           &ClapPlugin::GuiGetPreferredApi,
                                           &ClapPlugin::GuiCreate,
                                           &ClapPlugin::GuiDestroy,
                                           &ClapPlugin::GuiSetScale,
                                           &ClapPlugin::GuiGetSize,
                                           &ClapPlugin::GuiCanResize,
                                           &ClapPlugin::GuiGetResizeHints,
                                           &ClapPlugin::GuiAdjustSize,
                                           &ClapPlugin::GuiSetSize,
                                           &ClapPlugin::GuiSetParent,
                                           &ClapPlugin::GuiSetTransient,
                                           &ClapPlugin::GuiSuggestTitle,
                                           &ClapPlugin::GuiShow,
                                           &ClapPlugin::GuiHide};

    ClapPlugin* self = From(plugin);
    if (!self || !id) return nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &kAudioPorts;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kState;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kLatency;
    if (std::strcmp(id, NX_CLAP_EXT_RENDER) == 0) return &kRender;
    // The GUI extension is offered only when the plug-in's configuration says it has an editor.
    if (std::strcmp(id, CLAP_EXT_GUI) == 0 && self->mPlug->GetConfig().plugHasUI) return &kGui;
    return nullptr;
}

// ---- audio-ports ---------------------------------------------------------------------------------------

uint32_t ClapPlugin::PortsCount(const clap_plugin_t* /*plugin*/, bool /*isInput*/) {
    // One stereo port in each direction.
    return 1;
}

bool ClapPlugin::PortsGet(const clap_plugin_t* /*plugin*/, uint32_t index, bool isInput,
                          clap_audio_port_info_t* info) {
    if (index != 0 || !info) return false;
    // Zeroed first so that fields not set below read as zero.
    std::memset(info, 0, sizeof(*info));
    info->id = 0;
    CopyText(isInput ? "Input" : "Output", info->name, sizeof(info->name));
    info->flags = CLAP_AUDIO_PORT_IS_MAIN | CLAP_AUDIO_PORT_SUPPORTS_64BITS;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // No in-place pairing: the host gives the output its own buffers.
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

// ---- params --------------------------------------------------------------------------------------------

uint32_t ClapPlugin::ParamsCount(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    return self ? static_cast<uint32_t>(self->mPlug->NParams()) : 0;
}

bool ClapPlugin::ParamsGetInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    ClapPlugin* self = From(plugin);
    if (!self || !info || index >= static_cast<uint32_t>(self->mPlug->NParams())) return false;
    const Param* param = self->mPlug->GetParam(static_cast<int>(index));
    std::memset(info, 0, sizeof(*info));
    // The CLAP parameter id is the plug-in's parameter index.
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (param->IsStepped()) info->flags |= CLAP_PARAM_IS_STEPPED;
    info->cookie = nullptr;
    CopyText(param->GetName(), info->name, sizeof(info->name));
    // The parameter's group as a module path ("" for the root).
    const PluginIdentity& identity = GetPluginIdentity();
    const int group = ParamGroupIndex(identity, static_cast<int>(index));
    // With a group {"Filter", 4, 7}, index 5 gets module "Filter" and index 9 gets "", the root.
    CopyText(group >= 0 ? identity.paramGroups[group].name : "", info->module, sizeof(info->module));
    info->min_value = param->GetMin();
    info->max_value = param->GetMax();
    info->default_value = param->GetDefault();
    return true;
}

bool ClapPlugin::ParamsGetValue(const clap_plugin_t* plugin, clap_id id, double* value) {
    ClapPlugin* self = From(plugin);
    const Param* param = self ? self->mPlug->GetParam(static_cast<int>(id)) : nullptr;
    if (!param || !value || id > static_cast<clap_id>(INT_MAX)) return false;
    *value = param->Value();
    return true;
}

bool ClapPlugin::ParamsValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* display,
                                   uint32_t size) {
    ClapPlugin* self = From(plugin);
    const Param* param =
        self && id <= static_cast<clap_id>(INT_MAX) ? self->mPlug->GetParam(static_cast<int>(id)) : nullptr;
    if (!param || !display || size == 0) return false;
    return Guarded(false, [&] {
        std::string text = param->DisplayText(value);
        // The label is appended after a space when it is not empty, e.g. "-6.0" and "dB" give
        // "-6.0 dB", then cut to the host's buffer size.
        if (param->GetLabel()[0]) text += std::string(" ") + param->GetLabel();
        CopyText(text, display, size);
        return true;
    });
}

bool ClapPlugin::ParamsTextToValue(const clap_plugin_t* plugin, clap_id id, const char* display,
                                   double* value) {
    ClapPlugin* self = From(plugin);
    const Param* param =
        self && id <= static_cast<clap_id>(INT_MAX) ? self->mPlug->GetParam(static_cast<int>(id)) : nullptr;
    if (!param || !display || !value) return false;
    double parsed = 0.0;
    // The output is written only after a successful parse; on failure *value is left untouched.
    if (!param->FromDisplayText(display, parsed)) return false;
    *value = parsed;
    return true;
}

void ClapPlugin::ParamsFlush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                             const clap_output_events_t* out) {
    ClapPlugin* self = From(plugin);
    if (!self) return;
    try {
        // Events are applied straight away. A flush has no audio block, so their times are
        // ignored.
        self->ApplyEvents(in);
        self->SendQueuedEdits(out);
    } catch (...) {
    }
}

// Applies every parameter-value event in list order; later events for the same parameter overwrite
// earlier ones.
void ClapPlugin::ApplyEvents(const clap_input_events_t* in) {
    if (!in || !in->size || !in->get) return;
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i)
        if (const clap_event_param_value_t* event = AsParamValue(in->get(in, i))) ApplyEvent(*event);
}

void ClapPlugin::ApplyEvent(const clap_event_param_value_t& event) {
    const int idx = static_cast<int>(event.param_id);
    Param* param = mPlug->GetParam(idx);
    if (!param) return;
    // The value is stored before the plug-in is told, so OnParamChange reads the new value.
    param->Set(event.value);
    mPlug->OnParamChange(idx);
}

void ClapPlugin::SendQueuedEdits(const clap_output_events_t* out) {
    if (!out || !out->try_push) return;
    HostEdit edit;
    // Drains the whole queue; edits for parameters that do not exist are dropped.
    while (mEdits.Pop(edit)) {
        const Param* param = mPlug->GetParam(edit.paramIdx);
        if (!param) continue;
        if (edit.kind == HostEdit::Kind::Perform) {
            clap_event_param_value_t event{};
            event.header.size = sizeof(event);
            event.header.time = 0;
            event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            event.header.type = CLAP_EVENT_PARAM_VALUE;
            event.header.flags = 0;
            event.param_id = static_cast<clap_id>(edit.paramIdx);
            event.cookie = nullptr;
            // -1 in note_id, port_index, channel and key is CLAP's wildcard: the change is global,
            // not per note.
            event.note_id = -1;
            event.port_index = -1;
            event.channel = -1;
            event.key = -1;
            // The editor queues normalized values, while CLAP events carry the parameter's own
            // range, hence the conversion.
            event.value = param->FromNormalized(edit.normalized);
            out->try_push(out, &event.header);
        } else {
            // Begin and End become gesture events and carry no value.
            clap_event_param_gesture_t event{};
            event.header.size = sizeof(event);
            event.header.time = 0;
            event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            event.header.type = edit.kind == HostEdit::Kind::Begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN
                                                                   : CLAP_EVENT_PARAM_GESTURE_END;
            event.header.flags = 0;
            event.param_id = static_cast<clap_id>(edit.paramIdx);
            out->try_push(out, &event.header);
        }
    }
}

// ---- state ---------------------------------------------------------------------------------------------

bool ClapPlugin::StateSave(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    ClapPlugin* self = From(plugin);
    if (!self || !stream || !stream->write) return false;
    return Guarded(false, [&] {
        ByteChunk chunk;
        if (!self->mPlug->SerializeState(chunk)) return false;
        // For example, a 10000-byte state written to a stream that takes 4096 bytes per call takes
        // three writes: 4096, 4096 and 1808.
        const int64_t size = chunk.Size();
        int64_t offset = 0;
        // A stream may take fewer bytes than offered; a stream that takes none has failed.
        while (offset < size) {
            const int64_t written =
                stream->write(stream, chunk.GetData() + offset, static_cast<uint64_t>(size - offset));
            if (written <= 0) return false;
            // The min keeps a stream that reports more bytes than offered from pushing offset past
            // the end.
            offset += std::min(written, size - offset);
        }
        return true;
    });
}

bool ClapPlugin::StateLoad(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    ClapPlugin* self = From(plugin);
    if (!self || !stream || !stream->read) return false;
    return Guarded(false, [&] {
        ByteChunk chunk;
        uint8_t piece[4096];
        for (;;) {
            // Reads in 4096-byte pieces until the stream reports 0, its end. A negative count is
            // an error.
            const int64_t got = stream->read(stream, piece, sizeof(piece));
            if (got < 0) return false;
            if (got == 0) break;
            // A stream that claims more than it was asked for is held to the piece size.
            const int64_t n = std::min<int64_t>(got, static_cast<int64_t>(sizeof(piece)));
            // Refused before it is read to the end: no valid state is this long.
            if (chunk.Size() + n > kMaxStateBytes) return false;
            chunk.PutBytes(piece, static_cast<int>(n));
        }
        // An empty stream is refused rather than passed on as a state.
        if (chunk.Size() == 0) return false;
        // The chunk is read from offset 0, and a negative result means failure. OnRestoreState
        // runs only after the state was taken in.
        if (self->mPlug->UnserializeState(chunk, 0) < 0) return false;
        self->mPlug->OnRestoreState();
        return true;
    });
}

uint32_t ClapPlugin::LatencyGet(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    // A negative configured latency is reported as 0.
    return self ? static_cast<uint32_t>(std::max(0, self->mPlug->GetConfig().latency)) : 0;
}

// ---- render --------------------------------------------------------------------------------------------

bool ClapPlugin::RenderHasHardRealtimeRequirement(const clap_plugin_t* /*plugin*/) {
    // The host may render faster or slower than real time.
    return false;
}

bool ClapPlugin::RenderSet(const clap_plugin_t* plugin, int32_t mode) {
    ClapPlugin* self = From(plugin);
    // Only the two known modes are accepted; any other value returns false and changes nothing.
    if (!self || (mode != NX_CLAP_RENDER_REALTIME && mode != NX_CLAP_RENDER_OFFLINE)) return false;
    self->mPlug->SetRenderingOffline(mode == NX_CLAP_RENDER_OFFLINE);
    return true;
}

// ---- gui -----------------------------------------------------------------------------------------------

bool ClapPlugin::GuiIsApiSupported(const clap_plugin_t* /*plugin*/, const char* api, bool isFloating) {
    // Only an embedded X11 window is supported; floating windows are not.
    return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0 && !isFloating;
}

bool ClapPlugin::GuiGetPreferredApi(const clap_plugin_t* /*plugin*/, const char** api, bool* isFloating) {
    if (!api || !isFloating) return false;
    *api = CLAP_WINDOW_API_X11;
    *isFloating = false;
    return true;
}

bool ClapPlugin::GuiCreate(const clap_plugin_t* plugin, const char* api, bool isFloating) {
    ClapPlugin* self = From(plugin);
    // Only a flag is set here; the window opens in GuiSetParent. A second create without a destroy
    // is refused.
    if (!self || !GuiIsApiSupported(plugin, api, isFloating) || self->mGuiCreated) return false;
    self->mGuiCreated = true;
    return true;
}

void ClapPlugin::GuiDestroy(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    if (!self) return;
    try {
        self->CloseEditor();
    } catch (...) {
    }
    // Cleared even when closing the editor threw.
    self->mGuiCreated = false;
}

void ClapPlugin::CloseEditor() {
    if (!mWindowOpen) return;
    // Cleared before the plug-in is told, so a repeated call does nothing.
    mWindowOpen = false;
    mPlug->CloseWindow();
}

bool ClapPlugin::GuiSetScale(const clap_plugin_t* /*plugin*/, double /*scale*/) {
    // The editor reads the display's scale itself (the X server's resources): the call is ignored.
    return false;
}

bool ClapPlugin::GuiGetSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
    ClapPlugin* self = From(plugin);
    if (!self || !width || !height) return false;
    int w = 0, h = 0;
    // When the editor reports no size, the configured default is used; if that is not positive
    // either, the call fails.
    self->mPlug->GetEditorSize(w, h);
    if (w <= 0 || h <= 0) {
        w = self->mPlug->GetConfig().editorWidth;
        h = self->mPlug->GetConfig().editorHeight;
    }
    if (w <= 0 || h <= 0) return false;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

bool ClapPlugin::GuiCanResize(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    return self && self->mPlug->GetConfig().hostResize;
}

bool ClapPlugin::GuiGetResizeHints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints) {
    ClapPlugin* self = From(plugin);
    if (!self || !hints) return false;
    const bool resizable = self->mPlug->GetConfig().hostResize;
    hints->can_resize_horizontally = resizable;
    hints->can_resize_vertically = resizable;
    // Hosts that keep the editor's shape while the user drags show it without bands; any other shape is
    // letterboxed.
    int ratioW = 0;
    int ratioH = 0;
    // For example, a 4:3 editor reports 4 and 3 and preserve_aspect_ratio; without a usable ratio
    // both are 0.
    const bool keepShape = self->mPlug->EditorAspectRatio(ratioW, ratioH) && ratioW > 0 && ratioH > 0;
    hints->preserve_aspect_ratio = keepShape;
    hints->aspect_ratio_width = keepShape ? static_cast<uint32_t>(ratioW) : 0;
    hints->aspect_ratio_height = keepShape ? static_cast<uint32_t>(ratioH) : 0;
    return true;
}

bool ClapPlugin::GuiAdjustSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
    ClapPlugin* self = From(plugin);
    if (!self || !width || !height) return false;
    return Guarded(false, [&] {
        // The host's proposal is saturated into int, then ConstrainEditorResize may change it.
        // Negative results go back to the host as 0.
        int w = ClampToInt(*width);
        int h = ClampToInt(*height);
        self->mPlug->ConstrainEditorResize(w, h);
        *width = static_cast<uint32_t>(std::max(0, w));
        *height = static_cast<uint32_t>(std::max(0, h));
        return true;
    });
}

bool ClapPlugin::GuiSetSize(const clap_plugin_t* plugin, uint32_t width, uint32_t height) {
    ClapPlugin* self = From(plugin);
    // A zero width or height is refused. Otherwise the size is stored before the editor's parent
    // window is told about it.
    if (!self || width == 0 || height == 0) return false;
    return Guarded(false, [&] {
        const int w = ClampToInt(width);
        const int h = ClampToInt(height);
        self->mPlug->SetEditorSize(w, h);
        self->mPlug->OnParentWindowResize(w, h);
        return true;
    });
}

bool ClapPlugin::GuiSetParent(const clap_plugin_t* plugin, const clap_window_t* window) {
    ClapPlugin* self = From(plugin);
    // Requires a prior GuiCreate. An api string, when present, must be X11.
    if (!self || !self->mGuiCreated || !window || !window->x11) return false;
    if (window->api && std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0) return false;
    return Guarded(false, [&] {
        // A new parent replaces the old one: the editor reopens inside it.
        self->CloseEditor();
        // The X11 window id is passed to the plug-in as a pointer-sized handle.
        self->mPlug->OpenWindow(reinterpret_cast<void*>(static_cast<uintptr_t>(window->x11)));
        self->mWindowOpen = true;
        return true;
    });
}

bool ClapPlugin::GuiSetTransient(const clap_plugin_t* /*plugin*/, const clap_window_t* /*window*/) {
    return false; // embedded only
}

// Titles are ignored: the editor is only ever embedded.
void ClapPlugin::GuiSuggestTitle(const clap_plugin_t* /*plugin*/, const char* /*title*/) {}

// The host shows and hides its own container; the editor inside follows it (and redraws on exposure).
bool ClapPlugin::GuiShow(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    // Succeeds exactly when a GUI has been created.
    return self && self->mGuiCreated;
}

bool ClapPlugin::GuiHide(const clap_plugin_t* plugin) {
    ClapPlugin* self = From(plugin);
    return self && self->mGuiCreated;
}

// ---- Host calls from the editor --------------------------------------------------------------------------

void ClapPlugin::QueueEdit(const HostEdit& edit) {
    // The edit waits in the queue until SendQueuedEdits pops it, in a process call or a flush.
    mEdits.Push(edit);
    // While processing, the next process call sends it; otherwise the host is asked for a flush.
    if (!mProcessing.load(std::memory_order_acquire) && mHostParams && mHostParams->request_flush)
        mHostParams->request_flush(mHost);
}

void ClapPlugin::BeginEdit(int paramIdx) {
    // Begin and End carry no value; their 0.0 is not used.
    QueueEdit({HostEdit::Kind::Begin, paramIdx, 0.0});
}

void ClapPlugin::PerformEdit(int paramIdx, double normalized) {
    // normalized is the editor's normalized value; SendQueuedEdits converts it to the parameter's
    // range.
    QueueEdit({HostEdit::Kind::Perform, paramIdx, normalized});
}

void ClapPlugin::EndEdit(int paramIdx) {
    QueueEdit({HostEdit::Kind::End, paramIdx, 0.0});
}

bool ClapPlugin::ResizeView(int width, int height) {
    // Sizes under one pixel and hosts without the GUI extension or its request_resize are refused.
    if (width < 1 || height < 1 || !mHostGui || !mHostGui->request_resize) return false;
    // request_resize may be called from any thread.
    return mHostGui->request_resize(mHost, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

void ClapPlugin::ParamValuesChanged() {
    // The flag is raised before the callback is requested, so OnMainThread is sure to see it and
    // ask the host for one value rescan.
    mValuesChanged.store(true, std::memory_order_release);
    if (mHost && mHost->request_callback) mHost->request_callback(mHost);
}

} // namespace nx::clap
