// CLAP module loading and one hosted instance. Main-thread calls run on the thread that created the
// ClapHost; process() marks its calling thread as the audio thread (thread-check extension).
#include "host/ClapHost.h"

#include "framework/clap/ClapRenderExt.h"

#include "clap/ext/latency.h"
#include "clap/ext/thread-check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <map>

namespace nx::host {

// ---- Module --------------------------------------------------------------------------------------------

namespace {
// Function-local static, so it is built on first use; it serialises every ClapModule::open so that
// two threads opening one path get a single module.
std::mutex& moduleMutex() {
    static std::mutex m;
    return m;
}
// Maps a path string to its module without owning it, so the library unloads once the last
// ClapHost drops its shared_ptr. Expired or failed entries stay in the map and are overwritten on
// the next successful open of that path.
std::map<std::string, std::weak_ptr<ClapModule>>& liveModules() {
    static std::map<std::string, std::weak_ptr<ClapModule>> m;
    return m;
}
} // namespace

std::shared_ptr<ClapModule> ClapModule::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(moduleMutex());
    // operator[] inserts an empty weak_ptr for an unseen path, and lock() then yields null. Paths
    // are compared as strings, so two spellings of one file load two modules.
    if (auto live = liveModules()[path].lock()) return live;
    // Every early return below drops m, and ~ClapModule undoes only the steps that succeeded
    // (dlclose, and deinit only while mEntry is set).
    std::shared_ptr<ClapModule> m(new ClapModule());
    m->mPath = path;
    // RTLD_NOW resolves all symbols here, so a missing dependency fails at load rather than
    // mid-call; RTLD_LOCAL keeps this library's symbols from clashing with another loaded
    // module's.
    m->mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->mHandle) {
        if (error) {
            // dlerror can return null when no error is pending, hence the fallback text.
            const char* e = dlerror();
            *error = std::string("cannot load ") + path + ": " + (e ? e : "unknown error");
        }
        return nullptr;
    }
    m->mEntry = static_cast<const clap_plugin_entry_t*>(dlsym(m->mHandle, "clap_entry"));
    if (!m->mEntry) {
        if (error) *error = path + " has no clap_entry";
        return nullptr;
    }
    // Short-circuit: init is never called on an entry whose CLAP version is incompatible.
    if (!clap_version_is_compatible(m->mEntry->clap_version) || !m->mEntry->init(path.c_str())) {
        m->mEntry = nullptr; // never deinit what did not init
        if (error) *error = path + ": clap_entry init failed";
        return nullptr;
    }
    // A module whose entry initialised but has no factory keeps mEntry set, so the destructor
    // still runs deinit before dlclose.
    m->mFactory = static_cast<const clap_plugin_factory_t*>(m->mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!m->mFactory) {
        if (error) *error = path + " has no plug-in factory";
        return nullptr;
    }
    // Registered only after every step succeeded, so a later open of this path never returns a
    // half-initialised module.
    liveModules()[path] = m;
    return m;
}

// deinit must run before dlclose because the entry's code lives inside the library being unloaded.
ClapModule::~ClapModule() {
    if (mEntry) mEntry->deinit();
    if (mHandle) dlclose(mHandle);
}

// ---- Host callbacks ------------------------------------------------------------------------------------

struct ClapHostCallbacks {
    // Counters are atomics, so these callbacks may come from any thread; parameter clear requests
    // are ignored.
    static void rescan(const clap_host_t* h, clap_param_rescan_flags) { ClapHost::self(h)->mRescans++; }
    static void clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    // Only sets a flag; pumpMainThread performs the flush on the main thread.
    static void requestFlush(const clap_host_t* h) { ClapHost::self(h)->mFlushRequested = true; }
    static void markDirty(const clap_host_t* h) { ClapHost::self(h)->mMarkDirty++; }
    static void resizeHintsChanged(const clap_host_t*) {}
    // Every request is recorded for takeResizeRequests, but only the latest size is kept as
    // pending, so two requests before one pump apply only the second. The request is always
    // accepted.
    static bool requestResize(const clap_host_t* h, uint32_t w, uint32_t hh) {
        auto* s = ClapHost::self(h);
        s->recordResizeRequest(int(w), int(hh));
        std::lock_guard<std::mutex> lock(s->mResizeMutex);
        s->mResizePending = true;
        s->mResizeW = int(w);
        s->mResizeH = int(hh);
        return true;
    }
    // The host never shows, hides or reacts to closing on the plug-in's request.
    static bool requestShow(const clap_host_t*) { return false; }
    static bool requestHide(const clap_host_t*) { return false; }
    static void closed(const clap_host_t*, bool) {}
    // Refused off the main thread because mTimers is a plain vector that pumpMainThread walks. Ids
    // start at 1 and only grow. The first due time uses the raw period, later ones at least 1 ms:
    // period 0 fires on the next pump, then every 1 ms.
    static bool registerTimer(const clap_host_t* h, uint32_t periodMs, clap_id* id) {
        auto* s = ClapHost::self(h);
        if (!id || std::this_thread::get_id() != s->mMainThread) return false;
        const clap_id newId = s->mNextTimerId++;
        s->mTimers.push_back({newId, std::max<uint32_t>(periodMs, 1),
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs)});
        *id = newId;
        return true;
    }
    // Removes the timer with that id; false for an id never registered or already removed.
    static bool unregisterTimer(const clap_host_t* h, clap_id id) {
        auto* s = ClapHost::self(h);
        auto it =
            std::find_if(s->mTimers.begin(), s->mTimers.end(), [&](const auto& t) { return t.id == id; });
        if (it == s->mTimers.end()) return false;
        s->mTimers.erase(it);
        return true;
    }
    // Both checks compare against stored ids; before the first process() the audio id is
    // default-constructed and matches no running thread.
    static bool isMainThread(const clap_host_t* h) {
        return std::this_thread::get_id() == ClapHost::self(h)->mMainThread;
    }
    static bool isAudioThread(const clap_host_t* h) {
        return std::this_thread::get_id() == ClapHost::self(h)->mAudioThread.load();
    }
    // Latency changes are ignored and audio-port rescans are reported as unsupported.
    static void latencyChanged(const clap_host_t*) {}
    static bool portsRescanSupported(const clap_host_t*, uint32_t) { return false; }
    static void portsRescan(const clap_host_t*, uint32_t) {}
};

// Aggregate initialisers, so the callback order must follow the field order of each CLAP host
// struct.
const clap_host_params_t ClapHost::kHostParams = {ClapHostCallbacks::rescan, ClapHostCallbacks::clear,
                                                  ClapHostCallbacks::requestFlush};
const clap_host_state_t ClapHost::kHostState = {ClapHostCallbacks::markDirty};
const clap_host_gui_t ClapHost::kHostGui = {ClapHostCallbacks::resizeHintsChanged,
                                            ClapHostCallbacks::requestResize, ClapHostCallbacks::requestShow,
                                            ClapHostCallbacks::requestHide, ClapHostCallbacks::closed};
const clap_host_timer_support_t ClapHost::kHostTimer = {ClapHostCallbacks::registerTimer,
                                                        ClapHostCallbacks::unregisterTimer};
namespace {
// These tables have internal linkage; unlike the four above, they are not static members declared
// in the header.
const clap_host_thread_check_t kHostThreadCheck = {ClapHostCallbacks::isMainThread,
                                                   ClapHostCallbacks::isAudioThread};
const clap_host_latency_t kHostLatency = {ClapHostCallbacks::latencyChanged};
const clap_host_audio_ports_t kHostPorts = {ClapHostCallbacks::portsRescanSupported,
                                            ClapHostCallbacks::portsRescan};
} // namespace

// Returns pointers to tables with static storage, so they stay valid for the plug-in's whole life;
// an unknown or null id gives null, meaning not supported.
const void* ClapHost::hostGetExtension(const clap_host_t*, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kHostParams;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &kHostState;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &kHostGui;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &kHostTimer;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &kHostThreadCheck;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &kHostLatency;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kHostPorts;
    return nullptr;
}
// Only sets the flag; a restart request triggers nothing in this host.
void ClapHost::hostRequestRestart(const clap_host_t* h) {
    self(h)->mRestartRequested = true;
}
// Ignored: blocks are processed only when the caller calls process().
void ClapHost::hostRequestProcess(const clap_host_t*) {}
void ClapHost::hostRequestCallback(const clap_host_t* h) {
    self(h)->mCallbackRequested = true;
}

// ---- Instance ------------------------------------------------------------------------------------------

ClapHost::ClapHost(std::shared_ptr<ClapModule> module) : mModule(std::move(module)) {
    // The constructing thread becomes the main thread for thread-check answers and timer
    // registration.
    mMainThread = std::this_thread::get_id();
    mHost.clap_version = CLAP_VERSION;
    // self() recovers the instance from host_data in every callback, so this object must stay at
    // one address while the plug-in lives; create() keeps it on the heap.
    mHost.host_data = this;
    mHost.name = "nx-host";
    mHost.vendor = "Nembrix tests";
    mHost.url = "";
    mHost.version = "1.0";
    mHost.get_extension = hostGetExtension;
    mHost.request_restart = hostRequestRestart;
    mHost.request_process = hostRequestProcess;
    mHost.request_callback = hostRequestCallback;
    // The reserved capacity caps events per block: runProcess stops popping at capacity and leaves
    // the rest in mPending for the next block.
    mBlockEvents.reserve(1024);
}

// If init fails, the unique_ptr destroys h; its destructor returns at once because mPlugin is
// null.
std::unique_ptr<ClapHost> ClapHost::create(std::shared_ptr<ClapModule> module, const std::string& pluginId,
                                           std::string* error) {
    if (!module) return nullptr;
    std::unique_ptr<ClapHost> h(new ClapHost(std::move(module)));
    if (!h->init(pluginId, error)) return nullptr;
    return h;
}

bool ClapHost::init(const std::string& pluginId, std::string* error) {
    const clap_plugin_factory_t* f = mModule->factory();
    std::string id = pluginId;
    // An empty id selects descriptor 0 of the factory.
    if (id.empty()) {
        const clap_plugin_descriptor_t* d =
            f->get_plugin_count(f) > 0 ? f->get_plugin_descriptor(f, 0) : nullptr;
        if (!d || !d->id) {
            if (error) *error = mModule->path() + ": the factory lists no plug-in";
            return false;
        }
        id = d->id;
    }
    mPlugin = f->create_plugin(f, &mHost, id.c_str());
    if (!mPlugin) {
        if (error) *error = mModule->path() + ": cannot create plug-in '" + id + "'";
        return false;
    }
    // A plug-in whose init failed is destroyed at once and mPlugin cleared, so the destructor
    // never calls deactivate or destroy on it.
    if (!mPlugin->init(mPlugin)) {
        mPlugin->destroy(mPlugin);
        mPlugin = nullptr;
        if (error) *error = mModule->path() + ": plug-in init failed";
        return false;
    }
    // Each extension may be null; every later use checks its pointer before calling.
    mParamsExt = static_cast<const clap_plugin_params_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_PARAMS));
    mStateExt = static_cast<const clap_plugin_state_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_STATE));
    mGuiExt = static_cast<const clap_plugin_gui_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_GUI));
    mTimerExt = static_cast<const clap_plugin_timer_support_t*>(
        mPlugin->get_extension(mPlugin, CLAP_EXT_TIMER_SUPPORT));
    mPortsExt =
        static_cast<const clap_plugin_audio_ports_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_AUDIO_PORTS));

    // Only the first input port's 64-bit flag decides whether double buffers are handed over
    // directly.
    if (mPortsExt && mPortsExt->count(mPlugin, true) > 0) {
        clap_audio_port_info_t pi{};
        if (mPortsExt->get(mPlugin, 0, true, &pi))
            mSupports64 = (pi.flags & CLAP_AUDIO_PORT_SUPPORTS_64BITS) != 0;
    }

    if (mParamsExt) {
        const uint32_t n = mParamsExt->count(mPlugin);
        for (uint32_t i = 0; i < n; ++i) {
            clap_param_info_t ci{};
            // A skipped parameter is left out of both mInfos and mParams, so an index means the
            // same entry in each.
            if (!mParamsExt->get_info(mPlugin, i, &ci)) continue;
            // Forces termination of the fixed-size name before it is copied into a std::string.
            ci.name[CLAP_NAME_SIZE - 1] = 0;
            mInfos.push_back(ci);
            ParamInfo p;
            p.id = ci.id;
            p.name = ci.name;
            p.minValue = ci.min_value;
            p.maxValue = ci.max_value;
            p.defaultValue = ci.default_value;
            p.stepped = (ci.flags & CLAP_PARAM_IS_STEPPED) != 0;
            // Example: a stepped parameter from 0 to 4 gets stepCount 4; lround absorbs float
            // error such as 3.9999.
            p.stepCount = p.stepped ? int(std::lround(ci.max_value - ci.min_value)) : 0;
            p.automatable = (ci.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0;
            p.readOnly = (ci.flags & CLAP_PARAM_IS_READONLY) != 0;
            p.isBypass = (ci.flags & CLAP_PARAM_IS_BYPASS) != 0;
            ci.module[CLAP_PATH_SIZE - 1] = 0;
            p.group = ci.module;
            mParams.push_back(p);
        }
    }
    return true;
}

// Order: the editor is closed, then processing stopped and deactivated, then the plug-in
// destroyed; mModule is released after this body, so the library stays loaded through destroy.
ClapHost::~ClapHost() {
    if (!mPlugin) return;
    closeEditor();
    deactivate();
    mPlugin->destroy(mPlugin);
    mPlugin = nullptr;
}

const clap_param_info_t* ClapHost::infoAt(int index) const {
    // Bounds check shared by every index-based call; out of range gives null.
    return index >= 0 && index < int(mInfos.size()) ? &mInfos[size_t(index)] : nullptr;
}

double ClapHost::paramValue(int index) {
    const clap_param_info_t* ci = infoAt(index);
    // NaN is returned when the index is bad or the plug-in has no params extension.
    double v = std::nan("");
    if (ci && mParamsExt) mParamsExt->get_value(mPlugin, ci->id, &v);
    return v;
}

std::string ClapHost::paramText(int index, double plainValue) {
    const clap_param_info_t* ci = infoAt(index);
    // Zero-initialised buffer handed to value_to_text with its full size.
    char buf[256] = {};
    if (!ci || !mParamsExt || !mParamsExt->value_to_text(mPlugin, ci->id, plainValue, buf, sizeof buf))
        return {};
    // Forces termination even when the plug-in filled every byte.
    buf[sizeof buf - 1] = 0;
    return buf;
}

namespace {
// Input event list over a contiguous array of parameter events.
struct InEvents {
    // Non-owning view of events; it must outlive only the call it is passed to.
    const clap_event_param_value_t* events;
    uint32_t count;
    static uint32_t size(const clap_input_events_t* l) { return static_cast<const InEvents*>(l->ctx)->count; }
    static const clap_event_header_t* get(const clap_input_events_t* l, uint32_t i) {
        const auto* s = static_cast<const InEvents*>(l->ctx);
        // An out-of-range index yields null rather than reading past the array.
        return i < s->count ? &s->events[i].header : nullptr;
    }
};
// The -1 fields are CLAP wildcards (any note, port, channel, key); time 0 means the block's first
// sample.
clap_event_param_value_t makeParamEvent(uint32_t id, void* cookie, double value, uint32_t time = 0) {
    clap_event_param_value_t ev{};
    ev.header.size = sizeof ev;
    ev.header.time = time;
    ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    ev.header.type = CLAP_EVENT_PARAM_VALUE;
    ev.header.flags = 0;
    ev.param_id = id;
    ev.cookie = cookie;
    ev.note_id = -1;
    ev.port_index = -1;
    ev.channel = -1;
    ev.key = -1;
    ev.value = value;
    return ev;
}
} // namespace

// Runs on whichever thread calls process or flush and stamps that thread on the edit. Only
// core-space value and gesture events are kept; all others are dropped. Edits go into the
// single-producer ring and are drained on the main thread.
void ClapHost::collectOutputEvent(const clap_event_header_t* ev) {
    if (!ev || ev->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
    HostEdit e;
    e.thread = std::this_thread::get_id();
    switch (ev->type) {
    case CLAP_EVENT_PARAM_VALUE: {
        const auto* pv = reinterpret_cast<const clap_event_param_value_t*>(ev);
        e.kind = HostEdit::Kind::Perform;
        e.paramId = pv->param_id;
        e.value = pv->value;
        break;
    }
    case CLAP_EVENT_PARAM_GESTURE_BEGIN:
    case CLAP_EVENT_PARAM_GESTURE_END: {
        const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(ev);
        e.kind = ev->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? HostEdit::Kind::Begin : HostEdit::Kind::End;
        e.paramId = g->param_id;
        break;
    }
    default:
        return;
    }
    mAudioEdits.push(e);
}

// While active, the value is queued for the next block and false means the ring was full. The
// mutex serialises producers because automate pushes into the same single-producer ring.
bool ClapHost::setParam(int index, double plainValue) {
    const clap_param_info_t* ci = infoAt(index);
    if (!ci || !mParamsExt || !std::isfinite(plainValue)) return false;
    if (mActive) {
        std::lock_guard<std::mutex> lock(mPendingProducer);
        return mPending.push({ci->id, plainValue, ci->cookie});
    }
    // Not active: the main thread may flush directly.
    clap_event_param_value_t ev = makeParamEvent(ci->id, ci->cookie, plainValue);
    // The event list lives on the stack; flush is synchronous, so it is valid for the whole call.
    InEvents in{&ev, 1};
    clap_input_events_t inList{&in, InEvents::size, InEvents::get};
    clap_output_events_t outList{this, [](const clap_output_events_t* l, const clap_event_header_t* e) {
                                     static_cast<ClapHost*>(l->ctx)->collectOutputEvent(e);
                                     return true;
                                 }};
    mParamsExt->flush(mPlugin, &inList, &outList);
    // Output events from this flush reach takeEdits right away instead of waiting for the next
    // pump.
    drainAudioEdits();
    return true;
}

// Always queues, even while inactive, so points wait for the first block after activate; the
// offset is not compared with the block length here.
bool ClapHost::automate(int index, double plainValue, int sampleOffset) {
    const clap_param_info_t* ci = infoAt(index);
    if (!ci || !std::isfinite(plainValue) || sampleOffset < 0) return false;
    std::lock_guard<std::mutex> lock(mPendingProducer);
    return mPending.push({ci->id, plainValue, ci->cookie, uint32_t(sampleOffset)});
}

// Activating an active instance deactivates it first; only mono or stereo, a positive rate and at
// least one frame per block are accepted.
bool ClapHost::activate(const ProcessSetup& setup) {
    if (mActive) deactivate();
    if (setup.sampleRate <= 0 || setup.maxBlock < 1 || setup.channels < 1 || setup.channels > 2) return false;
    mSetup = setup;
    // The render mode is optional and is set before activate, while the plug-in is still inactive.
    if (auto* render =
            static_cast<const nx_clap_plugin_render_t*>(mPlugin->get_extension(mPlugin, NX_CLAP_EXT_RENDER)))
        render->set(mPlugin, setup.offline ? NX_CLAP_RENDER_OFFLINE : NX_CLAP_RENDER_REALTIME);
    if (!mPlugin->activate(mPlugin, setup.sampleRate, 1, uint32_t(setup.maxBlock))) return false;
    // mStarted is cleared so start_processing runs on the first process() call; the transport
    // restarts at sample 0.
    mActive = true;
    mStarted = false;
    mSteadyTime = 0;
    return true;
}

void ClapHost::deactivate() {
    // A no-op when inactive, so the destructor can call it unconditionally.
    if (!mActive) return;
    if (mStarted) {
        // The audio thread is idle now; this thread stands in for it for the one call that belongs there.
        const std::thread::id audio = mAudioThread.exchange(std::this_thread::get_id());
        mPlugin->stop_processing(mPlugin);
        mAudioThread.store(audio);
    }
    mStarted = false;
    mPlugin->deactivate(mPlugin);
    mActive = false;
    // Picks up edits the last blocks emitted so none are left in the ring after processing ends.
    drainAudioEdits();
}

bool ClapHost::runProcess(uint32_t n, clap_audio_buffer_t& inBuf, clap_audio_buffer_t& outBuf) {
    // Re-stored on every block, so isAudioThread follows whichever thread is processing now.
    mAudioThread.store(std::this_thread::get_id());
    if (!mStarted) {
        // On failure mStarted stays false, so the next block tries start_processing again.
        if (!mPlugin->start_processing(mPlugin)) return false;
        mStarted = true;
    }
    // Parameter changes since the last block, sorted by time as the format requires (stable: of two
    // events at one time the later one wins). mBlockEvents keeps its capacity.
    mBlockEvents.clear();
    PendingParam p;
    // Insertion sort as events arrive. Offsets 10, 5, 5': [10]; 5 swaps ahead giving [5,10]; 5'
    // swaps past 10 and stops at 5 because the test is strict, giving [5,5',10] with arrival order
    // kept.
    while (mBlockEvents.size() < mBlockEvents.capacity() && mPending.pop(p)) {
        mBlockEvents.push_back(makeParamEvent(p.id, p.cookie, p.value, p.time));
        for (size_t at = mBlockEvents.size() - 1;
             at > 0 && mBlockEvents[at - 1].header.time > mBlockEvents[at].header.time; --at)
            std::swap(mBlockEvents[at - 1], mBlockEvents[at]);
    }
    // The size fits uint32_t because it never exceeds the reserved capacity.
    InEvents in{mBlockEvents.data(), uint32_t(mBlockEvents.size())};
    clap_input_events_t inList{&in, InEvents::size, InEvents::get};
    clap_output_events_t outList{this, [](const clap_output_events_t* l, const clap_event_header_t* e) {
                                     static_cast<ClapHost*>(l->ctx)->collectOutputEvent(e);
                                     return true;
                                 }};

    clap_event_transport_t tr{};
    const double bpm = mTempo.load(std::memory_order_relaxed);
    // Without a tempo the plug-in gets no transport at all; with one it is always playing, in a
    // fixed 4/4.
    if (bpm > 0) {
        tr.header.size = sizeof tr;
        tr.header.type = CLAP_EVENT_TRANSPORT;
        tr.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        tr.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                   CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                   CLAP_TRANSPORT_IS_PLAYING;
        // Example: steady time 88200 at 44100 Hz is 2 s; at 120 BPM that is 2*120/60 = 4 beats,
        // each scaled by the CLAP fixed-point factor and rounded.
        const double seconds = double(mSteadyTime) / mSetup.sampleRate;
        tr.song_pos_seconds = clap_sectime(std::llround(seconds * double(CLAP_SECTIME_FACTOR)));
        tr.song_pos_beats = clap_beattime(std::llround(seconds * bpm / 60.0 * double(CLAP_BEATTIME_FACTOR)));
        tr.tempo = bpm;
        tr.tsig_num = 4;
        tr.tsig_denom = 4;
    }

    clap_process_t pr{};
    pr.steady_time = mSteadyTime;
    pr.frames_count = n;
    pr.transport = bpm > 0 ? &tr : nullptr;
    pr.audio_inputs = &inBuf;
    pr.audio_outputs = &outBuf;
    // One port on each side, carrying mSetup.channels channels.
    pr.audio_inputs_count = 1;
    pr.audio_outputs_count = 1;
    pr.in_events = &inList;
    pr.out_events = &outList;
    // The preset is written before the call so a plug-in that never writes constant_mask leaves it
    // visible afterwards.
    outBuf.constant_mask = silencePreset();
    const clap_process_status st = mPlugin->process(mPlugin, &pr);
    recordSilence(outBuf.constant_mask);
    // Steady time advances by n even when the plug-in reports an error.
    mSteadyTime += n;
    // Continue, sleep and tail statuses all count as success.
    return st != CLAP_PROCESS_ERROR;
}

// n = 0 is passed through as an empty block.
bool ClapHost::process(const float* const* in, float* const* out, int n) {
    if (!mActive || n < 0) return false;
    clap_audio_buffer_t ib{}, ob{};
    // const_cast only because CLAP's buffer fields are non-const pointers.
    ib.data32 = const_cast<float**>(in);
    ib.channel_count = uint32_t(mSetup.channels);
    ob.data32 = const_cast<float**>(out);
    ob.channel_count = uint32_t(mSetup.channels);
    return runProcess(uint32_t(n), ib, ob);
}

bool ClapHost::process(const double* const* in, double* const* out, int n) {
    if (!mActive || n < 0) return false;
    // mSupports64 comes from the first input port's flags, read in init.
    if (mSupports64) {
        clap_audio_buffer_t ib{}, ob{};
        ib.data64 = const_cast<double**>(in);
        ib.channel_count = uint32_t(mSetup.channels);
        ob.data64 = const_cast<double**>(out);
        ob.channel_count = uint32_t(mSetup.channels);
        return runProcess(uint32_t(n), ib, ob);
    }
    // A 32-bit-only plug-in: convert through scratch buffers (grown only when a block is longer).
    const size_t ch = size_t(mSetup.channels);
    // Scratch holds inputs then outputs, each ch*n floats. For ch=2, n=64: fi at offsets 0 and 64,
    // fo at 128 and 192. With ch=1 the second pointers are set but never used.
    if (mScratch32.size() < 2 * ch * size_t(n)) mScratch32.resize(2 * ch * size_t(n));
    float* fi[2] = {mScratch32.data(), mScratch32.data() + n};
    float* fo[2] = {mScratch32.data() + ch * size_t(n), mScratch32.data() + ch * size_t(n) + n};
    for (size_t c = 0; c < ch; ++c)
        for (int k = 0; k < n; ++k) fi[c][k] = float(in[c][k]);
    // Recurses into the float overload, which marks the audio thread and delivers queued events.
    if (!process(fi, fo, n)) return false;
    for (size_t c = 0; c < ch; ++c)
        for (int k = 0; k < n; ++k) out[c][k] = double(fo[c][k]);
    return true;
}

// ---- State ---------------------------------------------------------------------------------------------

namespace {
// Appends every write to bytes. A nonzero limit caps each call, e.g. limit 3 and a 10-byte write
// returns 3, so the plug-in must loop over short writes.
struct OutStream {
    std::vector<uint8_t>* bytes;
    uint64_t limit;
    static int64_t write(const clap_ostream_t* s, const void* buf, uint64_t size) {
        auto* o = static_cast<OutStream*>(s->ctx);
        // A null buffer with a nonzero size is an error; with size 0 nothing is written and 0
        // returned.
        if (!buf && size) return -1;
        const uint64_t n = o->limit ? std::min(size, o->limit) : size;
        const auto* b = static_cast<const uint8_t*>(buf);
        o->bytes->insert(o->bytes->end(), b, b + n);
        return int64_t(n);
    }
};
struct InStream {
    const std::vector<uint8_t>* bytes;
    uint64_t pos;
    uint64_t limit;
    // Returns 0 at the end of data. Example: 10 bytes, pos 8, size 5, no limit gives 2 and pos 10.
    static int64_t read(const clap_istream_t* s, void* buf, uint64_t size) {
        auto* o = static_cast<InStream*>(s->ctx);
        if (!buf && size) return -1;
        uint64_t n = std::min<uint64_t>(size, o->bytes->size() - o->pos);
        if (o->limit) n = std::min(n, o->limit);
        if (n) std::memcpy(buf, o->bytes->data() + o->pos, n);
        o->pos += n;
        return int64_t(n);
    }
};
} // namespace

// out is cleared first; on a failed save it holds whatever the plug-in wrote before failing. A
// negative limit clamps to 0, meaning unlimited.
bool ClapHost::saveState(std::vector<uint8_t>& out, int maxBytesPerCall) {
    out.clear();
    if (!mStateExt) return false;
    OutStream o{&out, uint64_t(std::max(0, maxBytesPerCall))};
    clap_ostream_t s{&o, OutStream::write};
    return mStateExt->save(mPlugin, &s);
}

bool ClapHost::loadState(const std::vector<uint8_t>& in, int maxBytesPerCall) {
    if (!mStateExt) return false;
    // Reading starts at byte 0; the vector must stay unchanged for the call.
    InStream i{&in, 0, uint64_t(std::max(0, maxBytesPerCall))};
    clap_istream_t s{&i, InStream::read};
    return mStateExt->load(mPlugin, &s);
}

// ---- Editor --------------------------------------------------------------------------------------------

bool ClapHost::hasEditor() {
    // Only an embedded (non-floating) X11 editor counts.
    return mGuiExt && mGuiExt->is_api_supported(mPlugin, CLAP_WINDOW_API_X11, false);
}

bool ClapHost::openEditor(unsigned long parentWindow, double scale, EditorSize* size) {
    // Fails while an editor exists, so a second open never creates a second GUI.
    if (mGuiCreated || !hasEditor()) return false;
    if (!mGuiExt->create(mPlugin, CLAP_WINDOW_API_X11, false)) return false;
    // Set before set_parent so closeEditor can destroy the GUI if parenting fails.
    mGuiCreated = true;
    mGuiExt->set_scale(mPlugin, scale); // may refuse: X11 plug-ins often read the scale themselves
    clap_window_t w{};
    w.api = CLAP_WINDOW_API_X11;
    w.x11 = parentWindow;
    if (!mGuiExt->set_parent(mPlugin, &w)) {
        closeEditor();
        return false;
    }
    uint32_t width = 0, height = 0;
    // The return is ignored; if the plug-in writes nothing, size reports 0x0.
    mGuiExt->get_size(mPlugin, &width, &height);
    if (size) *size = {int(width), int(height)};
    mGuiExt->show(mPlugin);
    return true;
}

bool ClapHost::resizeEditor(int width, int height, EditorSize* size) {
    // adjust_size runs only for resizable editors; size receives the adjusted size even when
    // set_size refuses it.
    if (!mGuiCreated || width < 0 || height < 0) return false;
    uint32_t w = uint32_t(width), h = uint32_t(height);
    if (mGuiExt->can_resize(mPlugin)) mGuiExt->adjust_size(mPlugin, &w, &h);
    const bool ok = mGuiExt->set_size(mPlugin, w, h);
    if (size) *size = {int(w), int(h)};
    return ok;
}

bool ClapHost::showEditor(bool visible) {
    if (!mGuiCreated) return false;
    // Returns the plug-in's own answer to show or hide.
    return visible ? mGuiExt->show(mPlugin) : mGuiExt->hide(mPlugin);
}

void ClapHost::closeEditor() {
    // A no-op without an editor, so the destructor can call it unconditionally; hide comes before
    // destroy.
    if (!mGuiCreated) return;
    mGuiExt->hide(mPlugin);
    mGuiExt->destroy(mPlugin);
    mGuiCreated = false;
}

// ---- Main-thread work ----------------------------------------------------------------------------------

void ClapHost::drainAudioEdits() {
    // Moves edits from the ring into the base class's record, the only consumer of mAudioEdits.
    HostEdit e;
    while (mAudioEdits.pop(e)) recordEdit(e);
}

// Order: on_main_thread, pending flush, due timers, pending resize, then the edits these produced.
int ClapHost::pumpMainThread() {
    int calls = 0;
    // exchange clears the flag before the call, so a request made inside on_main_thread survives
    // for the next pump.
    if (mCallbackRequested.exchange(false)) {
        mPlugin->on_main_thread(mPlugin);
        ++calls;
    }
    if (mFlushRequested.exchange(false)) {
        // An empty flush lets an inactive plug-in apply its queued values and emit output events.
        if (!mActive && mParamsExt) {
            InEvents in{nullptr, 0};
            clap_input_events_t inList{&in, InEvents::size, InEvents::get};
            clap_output_events_t outList{this,
                                         [](const clap_output_events_t* l, const clap_event_header_t* e) {
                                             static_cast<ClapHost*>(l->ctx)->collectOutputEvent(e);
                                             return true;
                                         }};
            mParamsExt->flush(mPlugin, &inList, &outList);
            ++calls;
        } else if (mActive && !mStarted) {
            mFlushRequested = true; // the next process call delivers it
        }
    }
    if (mTimerExt) {
        const auto now = std::chrono::steady_clock::now();
        // Each fire reschedules from now rather than the old due time, so a late pump fires a
        // timer once, not a burst: period 16 ms pumped 50 ms late fires once and is next due 16 ms
        // later.
        const std::vector<Timer> due = mTimers; // a callback may (un)register timers
        for (const Timer& t : due) {
            if (t.due > now) continue;
            // A timer an earlier callback in this pump removed is skipped.
            auto it =
                std::find_if(mTimers.begin(), mTimers.end(), [&](const Timer& x) { return x.id == t.id; });
            if (it == mTimers.end()) continue;
            it->due = now + std::chrono::milliseconds(it->periodMs);
            mTimerExt->on_timer(mPlugin, t.id);
            ++calls;
        }
    }
    bool resize = false;
    int rw = 0, rh = 0;
    {
        // The swap takes and clears the pending flag under the lock in one step, together with the
        // latest size.
        std::lock_guard<std::mutex> lock(mResizeMutex);
        std::swap(resize, mResizePending);
        rw = mResizeW;
        rh = mResizeH;
    }
    // A request that arrives while no editor exists is dropped; set_size's answer is ignored.
    if (resize && mGuiCreated) {
        mGuiExt->set_size(mPlugin, uint32_t(rw), uint32_t(rh));
        ++calls;
    }
    // Draining last also picks up edits made by on_main_thread, the flush and timer callbacks
    // above.
    drainAudioEdits();
    return calls;
}

} // namespace nx::host
