// Nembrix: construction, preparation, the audio callback, renaming and destruction.
// Construction and destruction run on host threads; ProcessBlock on the audio thread.
#include "plugin/Nembrix.h"

#include "plugin/ScopedFlushDenormals.h"
#include "presets/NembrixPresetMgr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace nx {
namespace {

// Process-wide: one number per constructed instance, never reused.
std::atomic<int32_t> sInstanceCounter{0};

constexpr double kDefaultSampleRate = 44100.0;
// Registry upkeep: every 2 s, earlier when a peer's slot turns stale meanwhile (never more often than
// every 250 ms).
constexpr int64_t kUpkeepPeriodMs = 2000;
constexpr int64_t kUpkeepMinMs = 250;
// Host values beyond these are not audio set-ups; they would only make the buffers absurdly large.
constexpr double kMaxSampleRate = 768000.0;
constexpr int kMaxBlockSize = 1 << 20;

PluginConfig MakeConfig() {
    PluginConfig c;
    c.nParams = kNumParams;
    c.nPresets = 4;
    c.channelIO = "2-2";
    c.pluginName = "Nembrix";
    c.productName = "Nembrix";
    c.mfrName = "VornAudio";
    c.vendorVersion = 0x00010000; // 1.0.0
    c.uniqueId = FourCC("Vonx");
    c.mfrId = FourCC("Vorn");
    c.latency = 0;
    c.plugDoesMidiIn = false;
    c.plugDoesMidiOut = false;
    c.plugDoesMPE = false;
    c.plugDoesChunks = true;
    c.plugIsInstrument = false;
    c.plugHasUI = true;
    c.editorWidth = 960;
    c.editorHeight = 622;
    c.minWidth = 320;
    c.minHeight = 207;
    c.maxWidth = 2880;
    c.maxHeight = 1866;
    c.hostResize = true;
    c.bundleId = "";
    c.appGroupId = "";
    return c;
}

double usableSampleRate(double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate)) return kDefaultSampleRate;
    return std::min(rate, kMaxSampleRate);
}

// Copies one channel unless either side is missing or both are the same buffer.
template <typename T>
void copyChannel(const T* in, T* out, int n) {
    if (in == nullptr || out == nullptr || in == out || n <= 0) return;
    std::memcpy(out, in, sizeof(T) * static_cast<size_t>(n));
}

// The engine's float samples into a host channel (none: nothing).
template <typename T>
void fromFloat(const float* in, T* out, int n) {
    if (out == nullptr || n <= 0) return;
    if constexpr (std::is_same_v<T, float>)
        std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
    else
        for (int k = 0; k < n; ++k) out[k] = static_cast<T>(in[k]);
}

// A host channel into the engine's float samples.
template <typename T>
void toFloat(const T* in, float* out, int n) {
    if (n <= 0) return;
    if constexpr (std::is_same_v<T, float>)
        std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
    else
        for (int k = 0; k < n; ++k) out[k] = static_cast<float>(in[k]);
}

} // namespace

Nembrix::Nembrix() : PluginBase(MakeConfig()) {
    // Parameters in id order, then the host presets (every other parameter at its default).
    const ParamSpec* table = ParamTable();
    for (int i = 0; i < kNumParams; ++i) {
        const ParamSpec& p = table[i];
        Param* param = AddParam();
        if (p.isInt) {
            param->InitInt(p.name, static_cast<int>(p.defaultValue), static_cast<int>(p.minValue),
                           static_cast<int>(p.maxValue), p.label);
        } else {
            param->InitDouble(p.name, p.defaultValue, p.minValue, p.maxValue, p.step, p.label);
        }
    }
    MakePresetFromNamedParams("Whisper", {{kParamXYx, 0.0}, {kParamXYy, 0.0}});
    MakePresetFromNamedParams("Poltergeist", {{kParamXYx, 1.0}, {kParamXYy, 0.0}});
    MakePresetFromNamedParams("Abyss", {{kParamXYx, 0.0}, {kParamXYy, 1.0}});
    MakePresetFromNamedParams("Monolith", {{kParamXYx, 1.0}, {kParamXYy, 1.0}});

    const int32_t number = sInstanceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    std::snprintf(instanceName, sizeof instanceName, "Nembrix #%d", static_cast<int>(number));
    std::memcpy(defaultName, instanceName, sizeof defaultName);

    shm.open();
    if (shm.isConnected()) copyNameToSlot(true);

    // Preset store: the factory presets, then the user's presets read with the parameter keys.
    presetMgr = std::make_unique<NembrixPresetMgr>("Nembrix", "nxpreset", kNumParams);
    presetMgr->LoadFactoryPresets();
    presetMgr->factoryCount = static_cast<int32_t>(presetMgr->presets.size());
    presetMgr->ScanUserPresets(ParamNames());
    presetMgr->currentIndex = 0;
    presetMgr->modified.store(false);

    for (std::vector<float>* buffer : {&inL, &inR, &outL, &outR, &peerSum, &sendMono})
        buffer->assign(kDefaultBlockSize, 0.0f);
    maxBlock = kDefaultBlockSize;

    engine.prepare(kDefaultSampleRate, kDefaultBlockSize);

    upkeep.start([this] { return registryUpkeepTick(); }, kUpkeepPeriodMs);
}

// The upkeep thread stops first; then the members go in reverse order of declaration: work buffers,
// editor, registry slot, engine (joining its worker), undo history, preset store, then the framework base.
Nembrix::~Nembrix() {
    upkeep.stop();
}

int64_t Nembrix::registryUpkeepTick() {
    // Processing: the host called the audio callback since the last tick. A bypassed instance feeds no
    // slot, so it keeps (and checks) what it has but attaches nowhere.
    const uint64_t blocks = processBlockCount.load(std::memory_order_relaxed);
    const bool processing = blocks != upkeepBlocksSeen;
    upkeepBlocksSeen = blocks;
    if (processing) {
        const bool bypassed = GetParam(kParamBypass)->Int() != 0;
        if (shm.upkeep(!bypassed)) {
            copyNameToSlot(true);
            resolveLink();
        }
    }
    // Only a processing instance reaps, so only it wakes early for a peer about to turn stale. A slot
    // that is stale already (its reap found the lock busy) waits for the regular tick.
    if (!processing) return kUpkeepPeriodMs;
    const int64_t dueMs = shm.msUntilNextStale();
    if (dueMs <= 0) return kUpkeepPeriodMs;
    return std::clamp<int64_t>(dueMs + 50, kUpkeepMinMs, kUpkeepPeriodMs);
}

void Nembrix::prepareDSP(bool reconnect) {
    sampleRate = usableSampleRate(GetSampleRate());
    const int hostBlock = GetBlockSize();
    maxBlock = hostBlock < 1 ? kDefaultBlockSize : std::min(hostBlock, kMaxBlockSize);

    // Offline renders analyse in step with the audio so that a bounce depends on its input alone.
    engine.setOfflineMode(IsRenderingOffline());
    engine.prepare(sampleRate, maxBlock);
    engine.reset();

    if (inL.size() < static_cast<size_t>(maxBlock)) {
        for (std::vector<float>* buffer : {&inL, &inR, &outL, &outR, &peerSum, &sendMono})
            buffer->assign(static_cast<size_t>(maxBlock), 0.0f);
    }

    // A handle that lost its slot or segment meanwhile attaches afresh, as one that never attached.
    if (reconnect && !shm.verifyAttachment()) shm.open();
    if (shm.isConnected()) copyNameToSlot(reconnect);

    pushAllParamsToEngine();
    prepared.store(true, std::memory_order_release);
}

void Nembrix::OnReset() {
    prepareDSP(true);
}

void Nembrix::OnProcessingRestart() {
    engine.reset();
}

void Nembrix::ProcessBlock(double** inputs, double** outputs, int nFrames) {
    processAudio(inputs, outputs, nFrames);
}

bool Nembrix::ProcessBlockFloat(float** inputs, float** outputs, int nFrames) {
    processAudio(inputs, outputs, nFrames);
    return true;
}

template <typename T>
void Nembrix::processAudio(T** inputs, T** outputs, int nFrames) {
    const ScopedFlushDenormals flushDenormals;
    const NembrixSHM::ReadScope registryScope(shm); // the upkeep thread may attach afresh meanwhile
    // Counted by the audio callback alone (never two at once): no read-modify-write needed.
    processBlockCount.store(processBlockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!prepared.load(std::memory_order_acquire)) prepareDSP(false);

    int nIn = NInChansConnected();
    int nOut = NOutChansConnected();
    if (nIn <= 0) nIn = 2;
    if (nOut <= 0) nOut = 2;
    const bool mono = std::max(nIn, nOut) == 1;
    // Channel 1 is used only where the framework reports it connected: a mono side has no second pointer.
    const T* in0 = inputs != nullptr ? inputs[0] : nullptr;
    const T* in1 = (inputs != nullptr && !mono && nIn > 1) ? inputs[1] : nullptr;
    T* out0 = outputs != nullptr ? outputs[0] : nullptr;
    T* out1 = (outputs != nullptr && !mono && nOut > 1) ? outputs[1] : nullptr;

    if (GetParam(kParamBypass)->Int() != 0) {
        copyChannel(in0, out0, nFrames);
        copyChannel(in1, out1, nFrames);
        return;
    }

    const int mode = engine.currentMode();
    const bool attached = shm.isConnected(registryScope);
    engine.setBpm(static_cast<float>(GetTempo()));

    const int n = nFrames;
    if (n < 0 || n > maxBlock || static_cast<size_t>(n) > inL.size()) return;

    // The engine's channels. A float host's own channels are used as they are when each output is
    // either its own input (in place) or apart from both inputs: the engine allows exactly that. Other
    // hosts' samples are converted, and every other layout copied, reading all of the input before any
    // output is written.
    const float* srcL = inL.data();
    const float* srcR = inR.data();
    float* dstL = outL.data();
    float* dstR = outR.data();
    bool direct = false;
    if constexpr (std::is_same_v<T, float>) {
        direct = in0 != nullptr && in1 != nullptr && out0 != nullptr && out1 != nullptr && out0 != in1 &&
                 out1 != in0 && out0 != out1;
        if (direct) {
            srcL = in0;
            srcR = in1;
            dstL = out0;
            dstR = out1;
        }
    }
    if (!direct) {
        if (in0 != nullptr) {
            toFloat(in0, inL.data(), n);
        } else {
            std::fill_n(inL.data(), n, 0.0f);
        }
        if (in1 != nullptr) {
            toFloat(in1, inR.data(), n);
        } else {
            std::copy_n(inL.data(), n, inR.data());
        }
    }

    if (mode == 1) {
        if (attached) {
            for (int k = 0; k < n; ++k) {
                const float v = (srcL[k] + srcR[k]) * 0.5f;
                sendMono[k] = std::isfinite(v) ? v : 0.0f;
            }
            shm.publish(sendMono.data(), n);
        }
        if (direct) {
            copyChannel(srcL, dstL, n);
            copyChannel(srcR, dstR, n);
        } else {
            fromFloat(inL.data(), out0, n);
            fromFloat(inR.data(), out1, n);
        }
        return;
    }

    std::fill_n(peerSum.data(), n, 0.0f);
    if (attached) {
        // A peer ring holds kRingSamples samples: a longer host block is exchanged and processed in
        // pieces of at most that length, so no part of it loses its peer signal. An empty block still
        // refreshes the heartbeat.
        const int link = linkSlot.load(std::memory_order_relaxed);
        const uint64_t linked = linkedPeerId.load(std::memory_order_relaxed);
        int done = 0;
        do {
            const int piece = std::min(n - done, kRingSamples);
            shm.gather(peerSum.data() + done, piece, link, linked, mutedPeerIds);
            if (piece >= 1)
                engine.processBlock(srcL + done, srcR + done, peerSum.data() + done, dstL + done, dstR + done,
                                    piece);
            shm.publish(engine.localDryMono(), piece);
            done += piece;
        } while (done < n);
    } else if (n >= 1) {
        engine.processBlock(srcL, srcR, nullptr, dstL, dstR, n);
    }
    if (!direct) {
        fromFloat(outL.data(), out0, n);
        fromFloat(outR.data(), out1, n);
    }
}

void Nembrix::SetInstanceName(const char* name) {
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(nameMutex);
    std::strncpy(instanceName, name, kNameBytes - 1);
    instanceName[kNameBytes - 1] = '\0';
    userNamed = true;
    if (shm.isConnected()) shm.setSlotName(instanceName);
}

void Nembrix::getInstanceName(char* out, int outSize) const {
    if (out == nullptr || outSize <= 0) return;
    std::lock_guard<std::mutex> lock(nameMutex);
    std::snprintf(out, static_cast<size_t>(outSize), "%s", instanceName);
}

void Nembrix::copyNameToSlot(bool mayWait) {
    std::unique_lock<std::mutex> lock(nameMutex, std::defer_lock);
    if (mayWait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return; // the next prepareDSP copies it
    }
    const int slot = shm.slotIndex();
    if (!userNamed && slot >= 0 && std::strncmp(instanceName, defaultName, kNameBytes) == 0) {
        std::snprintf(defaultName, sizeof defaultName, "Nembrix #%d", slot + 1);
        std::memcpy(instanceName, defaultName, sizeof instanceName);
    }
    shm.setSlotName(instanceName);
}

} // namespace nx
