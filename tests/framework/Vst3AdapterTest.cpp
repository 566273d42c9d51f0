// The VST3 adapter, driven through the built fixture module's GetPluginFactory as a host drives it.
#include "AllocCounter.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

using GetFactoryProc = IPluginFactory* (*)();

// The function-local static makes dlopen run once, on the first call; every later call and every
// test gets the same handle, and nothing closes it. RTLD_NOW resolves every symbol at load time,
// so an unresolved symbol shows up here as a null handle that SetUp reports through dlerror.
void* Module() {
    static void* handle = dlopen(NX_FIXTURE_VST3, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

IPluginFactory* Factory() {
    // The entry point is looked up on every call. Each non-null factory returned is a reference
    // the caller releases: this test releases its second copy, and TearDown releases the fixture's
    // copy.
    auto get = reinterpret_cast<GetFactoryProc>(dlsym(Module(), "GetPluginFactory"));
    return get ? get() : nullptr;
}

// Narrows each UTF-16 unit to one char by truncation, so only ASCII text compares correctly; s
// must be zero-terminated.
std::string Utf8(const char16* s) {
    std::string out;
    for (; *s; ++s) out += static_cast<char>(*s);
    return out;
}

// Widens each byte to one char16 and copies at most 127 of them, so the terminator always fits at
// index 127 of the 128-unit String128. For example, "12.5 dB" fills out[0..6] and puts 0 at
// out[7].
void ToUtf16(const char* s, String128 out) {
    size_t i = 0;
    for (; s[i] && i < 127; ++i) out[i] = static_cast<char16>(s[i]);
    out[i] = 0;
}

// Host objects live on the stack; reference counts are not used to free them.
#define NXTEST_FUNKNOWN(Iface)                                                                               \
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {                                 \
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Iface::iid)) {   \
            *obj = static_cast<Iface*>(this);                                                                \
            return kResultOk;                                                                                \
        }                                                                                                    \
        *obj = nullptr;                                                                                      \
        return kNoInterface;                                                                                 \
    }                                                                                                        \
    uint32 PLUGIN_API addRef() override {                                                                    \
        return 2;                                                                                            \
    }                                                                                                        \
    uint32 PLUGIN_API release() override {                                                                   \
        return 1;                                                                                            \
    }

// A memory stream that moves at most `piece` bytes per call and counts reads.
class Stream : public IBStream {
public:
    // addRef and release return fixed counts and never delete, so a stream on the test's stack
    // stays valid whatever the adapter does with references.
    NXTEST_FUNKNOWN(IBStream)
    std::vector<uint8_t> bytes;
    // This is the read cursor only: write always appends at the end, and tests rewind by setting
    // pos back to 0 before reading what was written.
    size_t pos = 0;
    // This caps the bytes moved per read or write call. The default is far above any size used
    // here. Setting it to 5 or 1 makes the adapter loop over short transfers: with piece 1,
    // reading the 36-byte chunk takes 36 calls that each return one byte.
    size_t piece = 1u << 30;
    int reads = 0;
    // n is the smallest of the request, piece and the bytes left. At the end n is 0 and the result
    // is still kResultOk, so a caller can tell the stream is exhausted only from *numBytesRead.
    tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override {
        ++reads;
        const size_t n = std::min({static_cast<size_t>(numBytes), piece, bytes.size() - pos});
        if (n) std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        if (numBytesRead) *numBytesRead = static_cast<int32>(n);
        return kResultOk;
    }
    // Appends at most piece bytes and reports the short count. With piece 5, writing an 8-byte
    // double stores 5 bytes, and the caller must write the other 3 in a second call.
    tresult PLUGIN_API write(void* buffer, int32 numBytes, int32* numBytesWritten) override {
        const size_t n = std::min(static_cast<size_t>(numBytes), piece);
        bytes.insert(bytes.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + n);
        if (numBytesWritten) *numBytesWritten = static_cast<int32>(n);
        return kResultOk;
    }
    // The stream cannot seek, so the adapter has to read and write sequentially; tell reports the
    // cursor.
    tresult PLUGIN_API seek(int64, int32, int64*) override { return kNotImplemented; }
    tresult PLUGIN_API tell(int64* p) override {
        if (p) *p = static_cast<int64>(pos);
        return kResultOk;
    }
};

// A read-only point queue served from points in stored order; nothing here sorts the offsets or
// clamps them, so the adapter sees them exactly as a test gives them.
class Queue : public IParamValueQueue {
public:
    NXTEST_FUNKNOWN(IParamValueQueue)
    ParamID id = 0;
    std::vector<std::pair<int32, ParamValue>> points;
    ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return static_cast<int32>(points.size()); }
    tresult PLUGIN_API getPoint(int32 i, int32& offset, ParamValue& value) override {
        // An index outside the stored points is refused with kInvalidArgument, and the
        // out-parameters are left untouched.
        if (i < 0 || i >= getPointCount()) return kInvalidArgument;
        offset = points[i].first;
        value = points[i].second;
        return kResultOk;
    }
    tresult PLUGIN_API addPoint(int32, ParamValue, int32&) override { return kNotImplemented; }
};

// Holds each queue by value in a vector. A pointer from getParameterData stays valid only until
// the next Add or AddAt, so tests finish building a Changes before passing it to process.
class Changes : public IParameterChanges {
public:
    NXTEST_FUNKNOWN(IParameterChanges)
    std::vector<Queue> queues;
    // Gives point i the sample offset i. Two values therefore sit at offsets 0 and 1, which is how
    // the first process test puts two points at the start of one block.
    void Add(ParamID id, std::vector<ParamValue> values) {
        Queue q;
        q.id = id;
        for (size_t i = 0; i < values.size(); ++i) q.points.push_back({static_cast<int32>(i), values[i]});
        queues.push_back(q);
    }
    // Points at explicit offsets, in the order given.
    void AddAt(ParamID id, std::vector<std::pair<int32, ParamValue>> points) {
        Queue q;
        q.id = id;
        q.points = std::move(points);
        queues.push_back(q);
    }
    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues.size()); }
    IParamValueQueue* PLUGIN_API getParameterData(int32 i) override { return &queues[i]; }
    // No output queue is ever handed out, so the processor cannot report parameter changes back
    // through this object.
    IParamValueQueue* PLUGIN_API addParameterData(const ParamID&, int32&) override { return nullptr; }
};

// Records each call with the thread it arrived on.
class Handler : public IComponentHandler {
public:
    // The handler is registered in SetUp. Its calls may arrive from the editor's own thread, so
    // every access to calls goes through mutex.
    NXTEST_FUNKNOWN(IComponentHandler)
    struct Call {
        // This is the call's text form, for example "begin 0" or "restart 1".
        std::string what;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    // Takes the lock and stores the calling thread's id with the text, so tests can check which
    // thread delivered each call.
    void Record(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({std::move(what), std::this_thread::get_id()});
    }
    // Returns a copy made under the lock, so a test can poll while another thread is still
    // appending.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    tresult PLUGIN_API beginEdit(ParamID id) override {
        Record("begin " + std::to_string(id));
        return kResultOk;
    }
    tresult PLUGIN_API performEdit(ParamID id, ParamValue v) override {
        // std::to_string prints a double with six decimals, so the tests build their expected
        // strings with std::to_string as well; 0.25, for example, becomes "0.250000".
        Record("perform " + std::to_string(id) + " " + std::to_string(v));
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(ParamID id) override {
        Record("end " + std::to_string(id));
        return kResultOk;
    }
    tresult PLUGIN_API restartComponent(int32 flags) override {
        Record("restart " + std::to_string(flags));
        return kResultOk;
    }
};

// A plug frame, with or without a run loop; the run loop's timer runs only when the test says so.
class Frame : public IPlugFrame, public Linux::IRunLoop {
public:
    // With withRunLoop false, queryInterface never hands out IRunLoop, so the editor cannot find a
    // run loop through this frame.
    explicit Frame(bool withRunLoop) : mWithRunLoop(withRunLoop) {}
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(iid, IPlugFrame::iid)) {
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        // The run-loop interface is offered only when the frame was built with one; otherwise the
        // query falls through to kNoInterface.
        if (mWithRunLoop && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
            *obj = static_cast<Linux::IRunLoop*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 2; }
    uint32 PLUGIN_API release() override { return 1; }

    // Records the requested size and the calling thread under the lock, then applies the size with
    // view->onSize after the lock is released, and accepts the request with kResultTrue.
    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* r) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            resizes.push_back(std::to_string(r->getWidth()) + "x" + std::to_string(r->getHeight()));
            resizeThreads.push_back(std::this_thread::get_id());
        }
        view->onSize(r);
        return kResultTrue;
    }
    // The locked read lets a test poll for a resize that arrives from the editor's thread.
    size_t ResizeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return resizes.size();
    }
    // Timers are the only run-loop service this frame supports; file-descriptor handlers are
    // refused.
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler*, Linux::FileDescriptor) override {
        return kNotImplemented;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler*) override { return kResultOk; }
    // Keeps only the most recent handler and interval; registering again replaces the earlier
    // timer.
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval ms) override {
        timer = h;
        intervalMs = ms;
        return kResultOk;
    }
    // The stored handler is cleared only if it matches h, while every call is counted in
    // unregisters.
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* h) override {
        if (h == timer) timer = nullptr;
        ++unregisters;
        return kResultOk;
    }
    // Fires the registered timer synchronously on the calling thread, so anything the adapter
    // delivers from onTimer reaches the handler and frame on the test's thread. With no timer
    // registered, it does nothing.
    void RunTimer() {
        if (timer) timer->onTimer();
    }

    // The mutex guards resizes and resizeThreads. timer, intervalMs and unregisters are written
    // without it.
    std::mutex mutex;
    Linux::ITimerHandler* timer = nullptr;
    Linux::TimerInterval intervalMs = 0;
    int unregisters = 0;
    std::vector<std::string> resizes;
    std::vector<std::thread::id> resizeThreads;

private:
    bool mWithRunLoop;
};

constexpr ParamID kGain = 0, kRoot = 2, kProbe = 3, kBypass = 4;
// These are plain values of the Probe parameter, which has stepCount 4, choosing what the fixture
// writes to its output. kProbeGain applies the gain. The others write a number instead: the
// processed piece's length, the host tempo, a channel code (22 for stereo to stereo, 11 for mono
// to mono, 12 for mono to stereo) or a setup-call count.
enum { kProbeGain = 0, kProbePieceLength, kProbeTempo, kProbeChannels, kProbeSetupCalls };

class Vst3Adapter : public ::testing::Test {
protected:
    // Creates the factory's only class through its IComponent and initializes it with no host
    // context. The processor and controller are then queried from that same object, and the
    // handler is attached before any test body runs. If an ASSERT fails, SetUp stops early,
    // leaving later pointers null for TearDown to skip.
    void SetUp() override {
        ASSERT_NE(Module(), nullptr) << dlerror();
        factory = Factory();
        ASSERT_NE(factory, nullptr);
        PClassInfo info;
        ASSERT_EQ(factory->getClassInfo(0, &info), kResultOk);
        ASSERT_EQ(factory->createInstance(info.cid, IComponent::iid, reinterpret_cast<void**>(&component)),
                  kResultOk);
        ASSERT_NE(component, nullptr);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        ASSERT_EQ(component->queryInterface(IAudioProcessor::iid, reinterpret_cast<void**>(&processor)),
                  kResultOk);
        ASSERT_EQ(component->queryInterface(IEditController::iid, reinterpret_cast<void**>(&controller)),
                  kResultOk);
        controller->setComponentHandler(&handler);
    }
    // Releases each reference taken in SetUp. terminate comes before the component's last release,
    // and the factory's release balances the reference from Factory().
    void TearDown() override {
        if (processor) processor->release();
        if (controller) controller->release();
        if (component) {
            component->terminate();
            component->release();
        }
        if (factory) factory->release();
    }
    // The calls follow the order a host uses: setupProcessing, then setActive, then setProcessing.
    // The sample rate is fixed at 48000 and the mode at realtime.
    void Prepare(int32 sampleSize, int32 maxBlock) {
        ProcessSetup setup{kRealtime, sampleSize, maxBlock, 48000.0};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
        ASSERT_EQ(component->setActive(true), kResultOk);
        ASSERT_EQ(processor->setProcessing(true), kResultOk);
    }
    // Wraps the caller's vectors in one input bus and one output bus. numSamples comes from
    // l.size(), so all four vectors must be at least that long. nIn and nOut set the reported
    // channel counts, while the pointer arrays always hold two channels.
    template <typename T>
    void Run(std::vector<T>& l, std::vector<T>& r, std::vector<T>& ol, std::vector<T>& orr,
             Changes* changes = nullptr, ProcessContext* context = nullptr, int32 nIn = 2, int32 nOut = 2) {
        T* ins[2] = {l.data(), r.data()};
        T* outs[2] = {ol.data(), orr.data()};
        AudioBusBuffers in{}, out{};
        in.numChannels = nIn;
        out.numChannels = nOut;
        ProcessData data{};
        // The element size picks the 64-bit or 32-bit buffers and the matching symbolic sample
        // size, so double vectors always send kSample64.
        if constexpr (sizeof(T) == 8) {
            in.channelBuffers64 = ins;
            out.channelBuffers64 = outs;
            data.symbolicSampleSize = kSample64;
        } else {
            in.channelBuffers32 = ins;
            out.channelBuffers32 = outs;
            data.symbolicSampleSize = kSample32;
        }
        data.processMode = kRealtime;
        data.numSamples = static_cast<int32>(l.size());
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &in;
        data.outputs = &out;
        data.inputParameterChanges = changes;
        data.processContext = context;
        ASSERT_EQ(processor->process(data), kResultOk);
    }
    // Sends one point at offset 0 in a zero-sample process call, so the value reaches the
    // processor without producing audio. Because the vectors are double, this call carries
    // kSample64 whatever sample size Prepare set.
    void SetParam(ParamID id, double normalized) {
        Changes c;
        c.Add(id, {normalized});
        std::vector<double> none;
        Run(none, none, none, none, &c);
    }
    // Uses the controller's own mapping, so tests can state values in plain units such as dB or
    // probe indices.
    double Normalized(ParamID id, double plain) { return controller->plainParamToNormalized(id, plain); }

    IPluginFactory* factory = nullptr;
    IComponent* component = nullptr;
    IAudioProcessor* processor = nullptr;
    IEditController* controller = nullptr;
    // The handler is a fixture member, so it outlives the controller's last use of it; TearDown
    // releases the controller before the member is destroyed.
    Handler handler;
};

TEST_F(Vst3Adapter, FactoryDescribesOneClassWithItsExactIdentity) {
    // The second Factory() call adds a reference that must come back equal to the first and is
    // then released.
    IPluginFactory* again = Factory();
    EXPECT_EQ(again, factory) << "the same factory object on every call";
    again->release();
    PFactoryInfo fi;
    ASSERT_EQ(factory->getFactoryInfo(&fi), kResultOk);
    EXPECT_STREQ(fi.vendor, "NxTest");
    EXPECT_STREQ(fi.url, "");
    EXPECT_STREQ(fi.email, "");
    EXPECT_EQ(fi.flags, 16);
    EXPECT_EQ(factory->countClasses(), 1);

    IPluginFactory3* f3 = nullptr;
    ASSERT_EQ(factory->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&f3)), kResultOk);
    PClassInfo2 ci;
    ASSERT_EQ(f3->getClassInfo2(0, &ci), kResultOk);
    const uint8_t expectedId[16] = {0xF2, 0xAE, 0xE7, 0x0D, 0x00, 0xDE, 0x4F, 0x4E,
                                    'N',  'x',  'T',  's',  'F',  'i',  'x',  't'};
    EXPECT_EQ(std::memcmp(ci.cid, expectedId, 16), 0);
    EXPECT_EQ(ci.cardinality, 0x7FFFFFFF);
    EXPECT_STREQ(ci.category, "Audio Module Class");
    EXPECT_STREQ(ci.name, "NxFixture");
    EXPECT_EQ(ci.classFlags, 2u);
    EXPECT_STREQ(ci.subCategories, "Fx");
    EXPECT_STREQ(ci.vendor, "");
    EXPECT_STREQ(ci.version, "2.3.4");
    EXPECT_STREQ(ci.sdkVersion, "VST 3.7.2");
    PClassInfoW cw;
    ASSERT_EQ(f3->getClassInfoUnicode(0, &cw), kResultOk);
    EXPECT_EQ(Utf8(cw.name), "NxFixture");
    EXPECT_EQ(Utf8(cw.version), "2.3.4");
    // Index 1 is past the single class and must be refused.
    EXPECT_NE(f3->getClassInfo2(1, &ci), kResultOk);
    f3->release();

    // obj starts non-null so the test proves that a failed createInstance clears it.
    TUID wrong = {1, 2, 3};
    void* obj = &wrong;
    EXPECT_NE(factory->createInstance(wrong, IComponent::iid, &obj), kResultOk);
    EXPECT_EQ(obj, nullptr);

    // The module's entry and exit are found by name and called directly with the module handle;
    // both must report success.
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(Module(), "ModuleEntry"));
    auto exit = reinterpret_cast<bool (*)()>(dlsym(Module(), "ModuleExit"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(exit, nullptr);
    EXPECT_TRUE(entry(Module()));
    EXPECT_TRUE(exit());
}

TEST_F(Vst3Adapter, ParametersAndTheHostBypassAsAHostSeesThem) {
    ASSERT_EQ(controller->getParameterCount(), 5);
    struct Case {
        const char* title;
        const char* units;
        int32 stepCount;
        double defaultNormalized;
        int32 flags;
    };
    const Case cases[] = {
        {"Gain", "dB", 0, 0.5, ParameterInfo::kCanAutomate},
        {"Mode", "", 1, 0.0, ParameterInfo::kCanAutomate},
        {"Root Note", "", 128, 0.0, ParameterInfo::kCanAutomate},
        {"Probe", "", 4, 0.0, ParameterInfo::kCanAutomate},
        {"Host Bypass", "", 1, 0.0, ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass},
    };
    // This relies on parameter ids equal to their indices, the same rule the kGain to kBypass
    // constants follow.
    for (int32 i = 0; i < 5; ++i) {
        ParameterInfo info{};
        ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
        EXPECT_EQ(info.id, static_cast<ParamID>(i));
        EXPECT_EQ(Utf8(info.title), cases[i].title);
        EXPECT_EQ(Utf8(info.units), cases[i].units);
        EXPECT_EQ(info.stepCount, cases[i].stepCount) << cases[i].title;
        EXPECT_DOUBLE_EQ(info.defaultNormalizedValue, cases[i].defaultNormalized) << cases[i].title;
        EXPECT_EQ(info.flags, cases[i].flags) << cases[i].title;
    }
    ParameterInfo info{};
    EXPECT_NE(controller->getParameterInfo(5, info), kResultOk);

    String128 text;
    // The text is rounded to one decimal, so -6.04 dB reads "-6.0".
    ASSERT_EQ(controller->getParamStringByValue(kGain, Normalized(kGain, -6.04), text), kResultOk);
    EXPECT_EQ(Utf8(text), "-6.0");
    // normalizedParamToPlain(kRoot, 1.0) is 127, so the half-way value falls between 63 and 64 and
    // is shown as 63.
    ASSERT_EQ(controller->getParamStringByValue(kRoot, 0.5, text), kResultOk);
    EXPECT_EQ(Utf8(text), "63");
    ASSERT_EQ(controller->getParamStringByValue(kBypass, 1.0, text), kResultOk);
    EXPECT_EQ(Utf8(text), "On");
    // Parsing accepts a number followed by the unit text, so "12.5 dB" maps back to exactly 12.5
    // dB.
    ToUtf16("12.5 dB", text);
    ParamValue v = -1;
    ASSERT_EQ(controller->getParamValueByString(kGain, text, v), kResultOk);
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kGain, v), 12.5);
    ToUtf16("abc", text);
    EXPECT_NE(controller->getParamValueByString(kGain, text, v), kResultOk);
    EXPECT_EQ(controller->normalizedParamToPlain(kRoot, 1.0), 127.0);

    // Plain 64 must survive the trip to normalized and back exactly. NaN and unknown ids must then
    // be refused.
    EXPECT_EQ(controller->setParamNormalized(kRoot, Normalized(kRoot, 64)), kResultOk);
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kRoot, controller->getParamNormalized(kRoot)), 64.0);
    EXPECT_NE(controller->setParamNormalized(kRoot, std::nan("")), kResultOk);
    EXPECT_NE(controller->setParamNormalized(99, 0.5), kResultOk);
}

TEST_F(Vst3Adapter, ProcessAppliesLastChangesTempoAndSplitsLongBlocks) {
    Prepare(kSample32, 64);
    std::vector<float> l(200, 0.5f), r(200, 0.5f), ol(200), orr(200);
    Changes changes;
    // Both points sit at offsets 0 and 1, and only the later one, PieceLength, decides the output.
    // With a maximum block of 64, the 200 samples run as pieces of 64, 64, 64 and 8, so samples 0
    // to 191 read 64 and 192 to 199 read 8.
    changes.Add(kProbe, {Normalized(kProbe, kProbeTempo), Normalized(kProbe, kProbePieceLength)});
    Run(l, r, ol, orr, &changes);
    EXPECT_EQ(ol[0], 64.f) << "the last point of the queue applies to the block";
    EXPECT_EQ(ol[191], 64.f);
    EXPECT_EQ(ol[192], 8.f);
    EXPECT_EQ(orr[199], 8.f);

    SetParam(kProbe, Normalized(kProbe, kProbeTempo));
    ProcessContext context{};
    context.state = ProcessContext::kTempoValid;
    context.tempo = 97.5;
    // The tempo is passed through only while kTempoValid is set. With state 0, the probe reads 0.
    Run(l, r, ol, orr, nullptr, &context);
    EXPECT_EQ(ol[10], 97.5f);
    context.state = 0;
    Run(l, r, ol, orr, nullptr, &context);
    EXPECT_EQ(ol[10], 0.f);

    SetParam(kProbe, Normalized(kProbe, kProbeSetupCalls));
    Run(l, r, ol, orr);
    EXPECT_EQ(ol[0], 1 * 1000 + 1) << "one OnReset from setActive, one restart from setProcessing";
}

TEST_F(Vst3Adapter, BothSampleSizesAndMonoArrangements) {
    SpeakerArrangement mono = SpeakerArr::kMono, stereo = SpeakerArr::kStereo, surround = SpeakerArr::k51;
    struct Case {
        SpeakerArrangement in, out;
        double probe;
    };
    // The probe column is the channel code for each input and output arrangement.
    const Case cases[] = {{stereo, stereo, 22}, {mono, mono, 11}, {mono, stereo, 12}};
    Prepare(kSample64, 128);
    for (const auto& c : cases) {
        SpeakerArrangement in = c.in, out = c.out;
        ASSERT_EQ(processor->setBusArrangements(&in, 1, &out, 1), kResultTrue);
        SpeakerArrangement got = 0;
        processor->getBusArrangement(kOutput, 0, got);
        EXPECT_EQ(got, c.out);
        BusInfo bus{};
        ASSERT_EQ(component->getBusInfo(kAudio, kInput, 0, bus), kResultOk);
        // Each mono input reports one channel; stereo reports two.
        EXPECT_EQ(bus.channelCount, c.in == mono ? 1 : 2);
        SetParam(kProbe, Normalized(kProbe, kProbeChannels));
        std::vector<double> l(32, 0.0), r(32, 0.0), ol(32), orr(32);
        Run(l, r, ol, orr);
        EXPECT_EQ(ol[0], c.probe);
    }
    // A 5.1 input is refused with kResultFalse, not an error code.
    EXPECT_EQ(processor->setBusArrangements(&surround, 1, &stereo, 1), kResultFalse);
    EXPECT_EQ(processor->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(processor->canProcessSampleSize(kSample64), kResultTrue);
    EXPECT_EQ(processor->getLatencySamples(), 0u);

    SetParam(kProbe, Normalized(kProbe, kProbeGain));
    SetParam(kGain, Normalized(kGain, 6.0));
    std::vector<double> l(300, 0.25), r(300, -0.25), ol(300), orr(300);
    Run(l, r, ol, orr);
    // The gain is 6 dB, a factor of 10^(6/20) ≈ 1.995, so 0.25 becomes about 0.4988. The float run
    // checks the same factor with FLOAT_EQ.
    EXPECT_DOUBLE_EQ(ol[299], 0.25 * std::pow(10.0, 6.0 / 20.0));
    std::vector<float> fl(300, 0.25f), fr(300, -0.25f), fol(300), forr(300);
    Run(fl, fr, fol, forr);
    EXPECT_FLOAT_EQ(forr[150], static_cast<float>(-0.25 * std::pow(10.0, 6.0 / 20.0)));
}

TEST_F(Vst3Adapter, HostBypassCopiesInputBitForBitWithoutRunningThePlugIn) {
    Prepare(kSample64, 64);
    // SetParam sends each value through a zero-sample block before the audio call.
    SetParam(kProbe, Normalized(kProbe, kProbePieceLength)); // would write 64s if it ran
    SetParam(kBypass, 1.0);
    EXPECT_EQ(controller->getParamNormalized(kBypass), 1.0);
    // The outputs start at 9.0, so a sample the bypass did not write would fail the bitwise
    // compare. The inputs are irregular values rather than constants.
    std::vector<double> l(100), r(100), ol(100, 9.0), orr(100, 9.0);
    for (int i = 0; i < 100; ++i) l[i] = std::sin(i * 0.1) * 1e-3, r[i] = std::cos(i * 0.37);
    Run(l, r, ol, orr);
    EXPECT_EQ(std::memcmp(ol.data(), l.data(), 100 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(orr.data(), r.data(), 100 * sizeof(double)), 0);
    SetParam(kBypass, 0.0);
    Run(l, r, ol, orr);
    // With the bypass off, the probe reports the first piece: 100 samples with a maximum of 64
    // give 64.
    EXPECT_EQ(ol[0], 64.0);
}

// Every point of every queue applies at its sample: the block is cut where values change, never into a
// piece shorter than 16 samples (a closer change applies at the earlier offset).
TEST_F(Vst3Adapter, AutomationPointsApplyAtTheirSamples) {
    Prepare(kSample64, 1024);
    struct Case {
        const char* what;
        std::vector<std::pair<int32, double>> gainPoints; // offset, gain in dB
        std::vector<std::pair<int, double>> expected;     // from this sample on, this gain in dB
    };
    // Worked cases. Points at 300 and 305 merge into one cut at 300 carrying the later value, 3.0.
    // A point at 1020 moves to 1008, which is 1024 minus 16. Offsets 600 then 200 become one cut
    // at 600 whose final value is 6.0. Offset 5000 is pulled back to 1008.
    const Case cases[] = {
        {"no point", {}, {{0, 0.0}}},
        {"points at 0 and inside", {{0, -6.0}, {500, 6.0}}, {{0, -6.0}, {500, 6.0}}},
        {"a point in the first 16 samples applies from 0", {{10, 9.0}}, {{0, 9.0}}},
        {"points 5 apart apply at the earlier one", {{300, -12.0}, {305, 3.0}}, {{0, 0.0}, {300, 3.0}}},
        {"three pieces",
         {{100, -3.0}, {116, -9.0}, {900, 12.0}},
         {{0, 0.0}, {100, -3.0}, {116, -9.0}, {900, 12.0}}},
        {"a point in the last 16 samples applies 16 before the end",
         {{1020, -3.0}},
         {{0, 0.0}, {1008, -3.0}}},
        {"an offset going back applies no earlier than the one before",
         {{600, -6.0}, {200, 6.0}},
         {{0, 0.0}, {600, 6.0}}},
        {"an offset past the block applies inside it", {{5000, 2.0}}, {{0, 0.0}, {1008, 2.0}}},
    };
    // The inputs are 1.0 and 0.5, so every output sample reads the gain factor directly, or half
    // of it.
    std::vector<double> l(1024, 1.0), r(1024, 0.5), ol(1024), orr(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from gain mode at 0 dB, so samples before the first cut expect a factor
        // of 1.
        SetParam(kProbe, Normalized(kProbe, kProbeGain));
        SetParam(kGain, Normalized(kGain, 0.0));
        Changes changes;
        std::vector<std::pair<int32, ParamValue>> points;
        for (auto [offset, db] : c.gainPoints) points.push_back({offset, Normalized(kGain, db)});
        // The "no point" case sends no queue at all, not an empty one.
        if (!points.empty()) changes.AddAt(kGain, points);
        Run(l, r, ol, orr, &changes);
        for (size_t seg = 0; seg < c.expected.size(); ++seg) {
            const int from = c.expected[seg].first;
            // Each segment runs until the next expected start; the last one runs to the block end,
            // 1024.
            const int to = seg + 1 < c.expected.size() ? c.expected[seg + 1].first : 1024;
            const double gain = std::pow(10.0, c.expected[seg].second / 20.0);
            for (int k = from; k < to; ++k) {
                // Exact equality is used, so a sample processed in the wrong piece fails even when
                // its gain differs only slightly.
                ASSERT_EQ(ol[k], 1.0 * gain) << "sample " << k;
                ASSERT_EQ(orr[k], 0.5 * gain) << "sample " << k;
            }
        }
    }

    // A block without changes reaches the plug-in as one piece of the whole block, and sounds exactly as
    // the plug-in's own processing of that block.
    SetParam(kGain, Normalized(kGain, -4.5));
    std::vector<double> in(1024);
    for (int k = 0; k < 1024; ++k) in[k] = std::sin(k * 0.013) * 0.7;
    std::vector<double> in2 = in;
    // Both channels carry the same signal. Every sample must equal its input times the -4.5 dB
    // factor, about 0.596.
    Run(in, in2, ol, orr);
    const double gain = std::pow(10.0, -4.5 / 20.0);
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(ol[k], in[k] * gain) << k;
    // With no changes, a block of 1024, the maximum, goes through as one piece, so the probe
    // writes 1024 everywhere.
    SetParam(kProbe, Normalized(kProbe, kProbePieceLength));
    Run(l, r, ol, orr);
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(ol[k], 1024.0) << k;
    // Points of another parameter cut the block too, and the host bypass switches at its sample.
    Changes changes;
    // Bypass points cut the block into pieces of 300, 400 and 324. The two outer pieces run the
    // probe and write their lengths. The middle piece is bypassed, so it copies the 1.0 input.
    changes.AddAt(kBypass, {{300, 1.0}, {700, 0.0}});
    Run(l, r, ol, orr, &changes);
    for (int k = 0; k < 1024; ++k) {
        const double want = k < 300 ? 300.0 : (k < 700 ? 1.0 : 324.0);
        ASSERT_EQ(ol[k], want) << k;
    }
    // The last bypass point, 0.0, is what the controller shows afterwards.
    EXPECT_EQ(controller->getParamNormalized(kBypass), 0.0);
}

// The output bus reports silence exactly where every sample written is zero, and clears it otherwise.
TEST_F(Vst3Adapter, SilenceFlagsFollowTheOutput) {
    // Each of the three process calls reuses the same data. Because in.channelBuffers32 points at
    // ins, swapping an entry in ins changes the next call's input.
    Prepare(kSample32, 256);
    SetParam(kProbe, Normalized(kProbe, kProbeGain));
    std::vector<float> zero(256, 0.f), sig(256, 0.25f), ol(256), orr(256);
    float* ins[2] = {zero.data(), sig.data()};
    float* outs[2] = {ol.data(), orr.data()};
    AudioBusBuffers in{}, out{};
    in.numChannels = out.numChannels = 2;
    in.channelBuffers32 = ins;
    out.channelBuffers32 = outs;
    ProcessData data{};
    data.symbolicSampleSize = kSample32;
    data.numSamples = 256;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;
    // Every flag starts set, so the checks prove that the adapter clears the bits of channels that
    // are not silent.
    out.silenceFlags = ~uint64(0);
    ASSERT_EQ(processor->process(data), kResultOk);
    // The left input is all zeros and is processed with gain into zeros, so only bit 0, value 1,
    // is set. The right input, 0.25, leaves bit 1 clear.
    EXPECT_EQ(out.silenceFlags, 1u);
    ins[1] = zero.data();
    ASSERT_EQ(processor->process(data), kResultOk);
    EXPECT_EQ(out.silenceFlags, 3u);
    ins[0] = sig.data();
    ASSERT_EQ(processor->process(data), kResultOk);
    EXPECT_EQ(out.silenceFlags, 2u);
}

TEST_F(Vst3Adapter, UnitsListTheIdentitysParameterGroups) {
    IUnitInfo* units = nullptr;
    ASSERT_EQ(controller->queryInterface(IUnitInfo::iid, reinterpret_cast<void**>(&units)), kResultOk);
    // There are exactly two units, the root and "Diagnostics"; index 2 must be refused.
    ASSERT_EQ(units->getUnitCount(), 2);
    UnitInfo root{}, group{};
    ASSERT_EQ(units->getUnitInfo(0, root), kResultOk);
    ASSERT_EQ(units->getUnitInfo(1, group), kResultOk);
    EXPECT_NE(units->getUnitInfo(2, group), kResultOk);
    EXPECT_EQ(root.id, kRootUnitId);
    EXPECT_EQ(root.parentUnitId, kNoParentUnitId);
    EXPECT_EQ(Utf8(group.name), "Diagnostics");
    EXPECT_EQ(group.parentUnitId, kRootUnitId);
    EXPECT_EQ(group.programListId, kNoProgramListId);
    EXPECT_EQ(units->getProgramListCount(), 0);
    for (int32 i = 0; i < controller->getParameterCount(); ++i) {
        ParameterInfo info{};
        ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
        // Probe is the only parameter in the diagnostics unit; all the others belong to the root.
        EXPECT_EQ(info.unitId, info.id == kProbe ? group.id : kRootUnitId) << i;
    }
    EXPECT_EQ(units->selectUnit(group.id), kResultOk);
    EXPECT_EQ(units->getSelectedUnit(), group.id);
    EXPECT_NE(units->selectUnit(42), kResultOk);
    units->release();
}

// The values are set through the controller and read back through the component's getState, so
// both interfaces act on one shared state.
TEST_F(Vst3Adapter, StateIsTheChunkAndTheBypassFlagAndRestoresSafely) {
    controller->setParamNormalized(kGain, Normalized(kGain, -7.5));
    controller->setParamNormalized(kRoot, Normalized(kRoot, 64));
    controller->setParamNormalized(kBypass, 1.0);
    Stream saved;
    saved.piece = 5; // a host stream that takes five bytes per write
    ASSERT_EQ(component->getState(&saved), kResultOk);
    // The chunk is 36 bytes: four 8-byte doubles followed by a 4-byte flag at offset 32. The first
    // double is the gain in plain dB.
    ASSERT_EQ(saved.bytes.size(), 4u * 8u + 4u);
    int32 flag = 0;
    std::memcpy(&flag, saved.bytes.data() + 32, 4);
    EXPECT_EQ(flag, 1);
    double gain = 0;
    std::memcpy(&gain, saved.bytes.data(), 8);
    EXPECT_EQ(gain, -7.5);

    controller->setParamNormalized(kGain, 0.5);
    controller->setParamNormalized(kRoot, 0.0);
    saved.pos = 0;
    // Restoring with one byte per read makes setState assemble the whole 36-byte chunk from short
    // reads.
    saved.piece = 1;
    ASSERT_EQ(component->setState(&saved), kResultOk);
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kGain, controller->getParamNormalized(kGain)), -7.5);
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kRoot, controller->getParamNormalized(kRoot)), 64.0);
    EXPECT_EQ(controller->getParamNormalized(kBypass), 1.0) << "the saved host bypass is restored";

    // What a host does next: the same stream to the controller, then the controller's own state.
    Stream other;
    // These four doubles make a 32-byte chunk with no flag, given first to setComponentState and
    // then to setState.
    const double values[4] = {3.0, 1.0, 5.0, 0.0};
    other.bytes.assign(reinterpret_cast<const uint8_t*>(values),
                       reinterpret_cast<const uint8_t*>(values) + 32);
    EXPECT_EQ(controller->setComponentState(&other), kResultOk);
    EXPECT_EQ(controller->setState(&other), kResultOk);
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kGain, controller->getParamNormalized(kGain)), -7.5)
        << "no second application";
    Stream controllerState;
    EXPECT_EQ(controller->getState(&controllerState), kResultOk);
    // The controller writes no state of its own.
    EXPECT_TRUE(controllerState.bytes.empty());

    // Truncated: what was read stays applied, and the result says it failed.
    Stream cut;
    // The 12-byte stream holds a full first double, replaced by 3.0, and half of the second. The
    // first value is applied even though setState returns kResultFalse.
    cut.bytes.assign(saved.bytes.begin(), saved.bytes.begin() + 12);
    std::memcpy(cut.bytes.data(), &values[0], 8);
    EXPECT_EQ(component->setState(&cut), kResultFalse);
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kGain, controller->getParamNormalized(kGain)), 3.0);

    Stream empty;
    EXPECT_EQ(component->setState(&empty), kResultFalse);
    EXPECT_NE(component->setState(nullptr), kResultOk);

    Stream huge;
    // The stream is 4 MiB of zeros. A gain still at 3.0 afterwards shows that none of it was
    // applied.
    huge.bytes.assign(4u << 20, 0);
    EXPECT_EQ(component->setState(&huge), kResultFalse);
    EXPECT_LT(huge.pos, 100u * 1024u) << "refused without reading it all";
    EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(kGain, controller->getParamNormalized(kGain)), 3.0);
}

// The count starts after Prepare and a first block, so first-use allocations are left out of it.
// Inside the count are a processing restart and 50 pairs of blocks at both sample sizes, with
// automation on three parameters and a tempo.
TEST_F(Vst3Adapter, ProcessingRestartAndBlocksAllocateNothing) {
    Prepare(kSample32, 128);
    std::vector<float> l(300, 0.1f), r(300, 0.2f), ol(300), orr(300);
    std::vector<double> dl(64, 0.1), dr(64, 0.2), dol(64), dor(64);
    Run(l, r, ol, orr);
    Changes changes;
    changes.AddAt(kGain, {{0, 0.3}, {40, 0.5}, {45, 0.6}, {200, 0.2}, {290, 0.4}});
    changes.AddAt(kBypass, {{64, 1.0}, {150, 0.0}});
    changes.AddAt(kProbe, {{100, Normalized(kProbe, kProbeGain)}});
    ProcessContext context{};
    context.state = ProcessContext::kTempoValid;
    context.tempo = 120;
    nxtest::StartCountingAllocations();
    ASSERT_EQ(processor->setProcessing(false), kResultOk);
    ASSERT_EQ(processor->setProcessing(true), kResultOk);
    for (int i = 0; i < 50; ++i) {
        Run(l, r, ol, orr, &changes, &context);
        Run(dl, dr, dol, dor);
    }
    EXPECT_EQ(nxtest::StopCountingAllocations(), 0u);
    // The count does see the module's allocations: saving state builds a chunk on the heap.
    Stream sink;
    nxtest::StartCountingAllocations();
    component->getState(&sink);
    // A count above zero here shows that the counter does see the module's allocations, which
    // gives the earlier zero its meaning.
    EXPECT_GT(nxtest::StopCountingAllocations(), 0u);
}

TEST_F(Vst3Adapter, ViewSizesFollowTheHostAndThePlugInsConstraints) {
    IPlugView* view = controller->createView(ViewType::kEditor);
    ASSERT_NE(view, nullptr);
    // Only the editor view type is created; any other type gives null.
    EXPECT_EQ(controller->createView("other"), nullptr);
    EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
    EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeHWND), kResultFalse);
    ViewRect rect;
    ASSERT_EQ(view->getSize(&rect), kResultOk);
    EXPECT_EQ(rect.getWidth(), 400);
    EXPECT_EQ(rect.getHeight(), 300);
    EXPECT_EQ(view->canResize(), kResultTrue);
    // The request of 100 by 5000 comes back as 200 by 1500, a width raised to 200 and a height cut
    // to 1500.
    ViewRect asked(0, 0, 100, 5000);
    ASSERT_EQ(view->checkSizeConstraint(&asked), kResultTrue);
    EXPECT_EQ(asked.getWidth(), 200);
    EXPECT_EQ(asked.getHeight(), 1500);
    ViewRect set(0, 0, 800, 600);
    ASSERT_EQ(view->onSize(&set), kResultOk);
    ASSERT_EQ(view->getSize(&rect), kResultOk);
    EXPECT_EQ(rect.getWidth(), 800);
    IPlugViewContentScaleSupport* scale = nullptr;
    ASSERT_EQ(view->queryInterface(IPlugViewContentScaleSupport::iid, reinterpret_cast<void**>(&scale)),
              kResultOk);
    // A negative scale factor is refused with kInvalidArgument.
    EXPECT_EQ(scale->setContentScaleFactor(-1.f), kInvalidArgument);
    scale->release();
    view->release();
    EXPECT_TRUE(handler.Calls().empty()) << "creating a view opens nothing";
}

TEST_F(Vst3Adapter, EditorCallsReachTheHostOnTheRunLoopThreadOnly) {
    Frame frame(true);
    IPlugView* view = controller->createView(ViewType::kEditor);
    ASSERT_NE(view, nullptr);
    view->setFrame(&frame);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(0x1234), kPlatformTypeX11EmbedWindowID), kResultOk);
    // Attaching registers a timer with the frame's run loop, with a positive interval.
    ASSERT_NE(frame.timer, nullptr);
    EXPECT_GT(frame.intervalMs, 0u);

    // Until the run loop fires, the editor's calls wait in the queue.
    for (int i = 0; i < 200 && handler.Calls().size() < 4; ++i) {
        // Up to 200 rounds, about 400 ms, give the editor time to queue its calls. Each RunTimer
        // delivers what has been queued so far.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        frame.RunTimer();
    }
    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].what, "begin 0");
    EXPECT_EQ(calls[1].what, "perform 0 " + std::to_string(0.25));
    EXPECT_EQ(calls[2].what, "perform 0 " + std::to_string(0.75));
    EXPECT_EQ(calls[3].what, "end 0");
    // Every call must arrive on the test thread, because RunTimer runs there.
    for (const auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.what;
    for (int i = 0; i < 100 && frame.resizes.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        frame.RunTimer();
    }
    // Exactly one resize arrives.
    ASSERT_EQ(frame.resizes, std::vector<std::string>{"640x480"});
    EXPECT_EQ(frame.resizeThreads[0], std::this_thread::get_id());

    // A state restored while the editor is open: the host hears of the new values from its run loop.
    Stream state;
    // Restoring a state while the editor is open queues a notice for the host instead of calling
    // it at once.
    ASSERT_EQ(component->getState(&state), kResultOk);
    ASSERT_EQ(component->setState(&state), kResultOk);
    EXPECT_EQ(handler.Calls().size(), 4u) << "nothing reaches the host outside the run loop";
    frame.RunTimer();
    // The restart carries kParamValuesChanged and arrives on the next tick.
    ASSERT_EQ(handler.Calls().size(), 5u);
    EXPECT_EQ(handler.Calls()[4].what, "restart " + std::to_string(kParamValuesChanged));

    // removed unregisters the timer. A second removed fails because the view is no longer
    // attached.
    EXPECT_EQ(view->removed(), kResultOk);
    EXPECT_EQ(frame.timer, nullptr) << "the timer is unregistered";
    EXPECT_EQ(view->removed(), kResultFalse) << "not attached any more";
    view->release();
}

TEST_F(Vst3Adapter, ClosingWithEditsQueuedDeliversThemInOrder) {
    Frame frame(true);
    IPlugView* view = controller->createView(ViewType::kEditor);
    view->setFrame(&frame);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(0x1234), kPlatformTypeX11EmbedWindowID), kResultOk);
    // The run loop never fires; removed() joins the editor and hands over what it queued.
    ASSERT_EQ(view->removed(), kResultOk);
    // removed delivered the four queued calls itself, on the calling thread, though the timer
    // never ran.
    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].what, "begin 0");
    EXPECT_EQ(calls[3].what, "end 0");
    for (const auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
    // frame.resizes is read without the lock here because removed has already joined the editor's
    // thread.
    EXPECT_TRUE(frame.resizes.empty()) << "a resize for a removed view is dropped";
    view->release();
}

TEST_F(Vst3Adapter, WithoutARunLoopEditorCallsGoDirectly) {
    Frame frame(false);
    IPlugView* view = controller->createView(ViewType::kEditor);
    view->setFrame(&frame);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(0x1234), kPlatformTypeX11EmbedWindowID), kResultOk);
    // Without a run loop, the resize arrives from the editor's thread, so the test polls for up to
    // about one second through the locked count.
    for (int i = 0; i < 500 && frame.ResizeCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(view->removed(), kResultOk); // joins the editor thread
    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 4u);
    // The edits went directly to the handler from the editor's thread.
    EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "made on the editor's thread, as a last resort";
    EXPECT_EQ(frame.resizes, std::vector<std::string>{"640x480"});
    view->release();
}

} // namespace
