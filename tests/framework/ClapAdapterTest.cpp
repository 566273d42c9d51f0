// The CLAP adapter, driven through the built fixture module's clap_entry as a host drives it.
#include "AllocCounter.h"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/process.h"
#include "clap/stream.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const clap_plugin_entry_t* Entry() {
    // The function-local static runs dlopen only on the first call; if it fails the handle stays
    // null and every later call returns nullptr.
    static void* handle = dlopen(NX_FIXTURE_CLAP, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    return static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
}

// A host with the params and gui extensions that records what the plug-in asks of it.
struct TestHost {
    // Captureless lambdas below convert to CLAP's C function pointers and find this object again
    // through host_data, so a TestHost must stay at its address while a plug-in holds &host.
    clap_host_t host{};
    clap_host_params_t params{};
    clap_host_gui_t gui{};
    // Atomic because the plug-in may call these from its own threads, such as the editor thread
    // used in the GUI test.
    std::atomic<int> flushRequests{0};
    std::atomic<int> rescans{0};
    std::atomic<int> callbacks{0};
    // Width in the high 32 bits, height in the low ones: 640 by 480 is stored as (640 << 32) |
    // 480.
    std::atomic<uint64_t> lastResize{0};

    TestHost() {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "test host";
        host.vendor = "";
        host.url = "";
        host.version = "1";
        // Only the params and gui host extensions are offered; any other id yields nullptr, so the
        // plug-in sees no others.
        host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = static_cast<TestHost*>(h->host_data);
            if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self->params;
            if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->gui;
            return nullptr;
        };
        host.request_restart = [](const clap_host_t*) {};
        host.request_process = [](const clap_host_t*) {};
        host.request_callback = [](const clap_host_t* h) {
            ++static_cast<TestHost*>(h->host_data)->callbacks;
        };
        params.rescan = [](const clap_host_t* h, clap_param_rescan_flags) {
            ++static_cast<TestHost*>(h->host_data)->rescans;
        };
        params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params.request_flush = [](const clap_host_t* h) {
            ++static_cast<TestHost*>(h->host_data)->flushRequests;
        };
        gui.resize_hints_changed = [](const clap_host_t*) {};
        gui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hh) {
            static_cast<TestHost*>(h->host_data)->lastResize = (uint64_t(w) << 32) | hh;
            return true;
        };
        gui.request_show = [](const clap_host_t*) { return true; };
        gui.request_hide = [](const clap_host_t*) { return true; };
        gui.closed = [](const clap_host_t*, bool) {};
    }
};

// Input events from a list of parameter values; output events recorded.
struct Events {
    // The input list returns pointers into this vector, so Value must not be called while the
    // plug-in still holds them, since push_back may move the storage.
    std::vector<clap_event_param_value_t> in;
    std::vector<std::vector<uint8_t>> out;
    clap_input_events_t inList{};
    clap_output_events_t outList{};

    Events() {
        inList.ctx = this;
        inList.size = [](const clap_input_events_t* l) {
            return uint32_t(static_cast<Events*>(l->ctx)->in.size());
        };
        inList.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            return &static_cast<Events*>(l->ctx)->in[i].header;
        };
        outList.ctx = this;
        // Each pushed event is copied by its header size into out, so recorded events outlive the
        // plug-in's own memory; the push never reports a full queue.
        outList.try_push = [](const clap_output_events_t* l, const clap_event_header_t* e) {
            auto* bytes = reinterpret_cast<const uint8_t*>(e);
            static_cast<Events*>(l->ctx)->out.emplace_back(bytes, bytes + e->size);
            return true;
        };
    }
    void Value(clap_id id, double value, uint32_t time = 0) {
        clap_event_param_value_t e{};
        e.header.size = sizeof(e);
        e.header.time = time;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.param_id = id;
        // -1 in these fields is CLAP's wildcard: the value applies to every note, port, channel
        // and key.
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        in.push_back(e);
    }
    // Any recorded event that is not a value is read as a gesture; a type other than GESTURE_BEGIN
    // prints as "end".
    std::string Describe(size_t i) const {
        auto* h = reinterpret_cast<const clap_event_header_t*>(out[i].data());
        if (h->type == CLAP_EVENT_PARAM_VALUE) {
            auto* v = reinterpret_cast<const clap_event_param_value_t*>(h);
            return "value " + std::to_string(v->param_id) + " " + std::to_string(v->value);
        }
        auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(h);
        return std::string(h->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin " : "end ") +
               std::to_string(g->param_id);
    }
};

// Ids of the fixture's Gain, Root Note and probe parameters; id 1 is the stepped Mode parameter.
constexpr clap_id kGain = 0, kRoot = 2, kProbe = 3;
// The values the probe parameter takes; the tests below use each one to choose what the fixture
// writes into its output.
enum { kProbeGain = 0, kProbePieceLength, kProbeTempo, kProbeChannels, kProbeSetupCalls };

class ClapAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        entry = Entry();
        ASSERT_NE(entry, nullptr) << dlerror();
        // Each test initialises the entry once here; TearDown's deinit balances it.
        ASSERT_TRUE(entry->init(NX_FIXTURE_CLAP));
        factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        // The instance is destroyed before deinit, while the module is still initialised.
        if (plugin) plugin->destroy(plugin);
        if (entry) entry->deinit();
    }
    const clap_plugin_t* Create() {
        // plugin is stored before init so TearDown destroys it even when init fails; a failed init
        // makes Create return nullptr.
        plugin = factory->create_plugin(factory, &host.host, "org.nxtest.fixture");
        if (plugin && !plugin->init(plugin)) return nullptr;
        return plugin;
    }
    template <typename T>
    const T* Ext(const char* id) {
        return static_cast<const T*>(plugin->get_extension(plugin, id));
    }
    void SetParams(std::initializer_list<std::pair<clap_id, double>> values) {
        Events ev;
        for (auto [id, v] : values) ev.Value(id, v);
        // Values are set through params flush outside process; any events the plug-in sends back
        // are dropped with ev.
        Ext<clap_plugin_params_t>(CLAP_EXT_PARAMS)->flush(plugin, &ev.inList, &ev.outList);
    }
    // One process call over stereo float or double buffers.
    template <typename T>
    void Run(std::vector<T>& l, std::vector<T>& r, std::vector<T>& ol, std::vector<T>& orr,
             const clap_event_transport_t* transport = nullptr, Events* events = nullptr) {
        T* ins[2] = {l.data(), r.data()};
        T* outs[2] = {ol.data(), orr.data()};
        clap_audio_buffer_t in{}, out{};
        in.channel_count = out.channel_count = 2;
        // 8-byte samples go through data64, others through data32; the other pointer stays null.
        if constexpr (sizeof(T) == 8) {
            in.data64 = ins;
            out.data64 = outs;
        } else {
            in.data32 = ins;
            out.data32 = outs;
        }
        // With no events given, an empty list is passed, since the plug-in reads in_events and
        // out_events on every call.
        Events none;
        Events& ev = events ? *events : none;
        clap_process_t p{};
        // -1 tells the plug-in the steady time is unknown.
        p.steady_time = -1;
        // The frame count comes from l, so the other three vectors must be at least as long.
        p.frames_count = static_cast<uint32_t>(l.size());
        p.transport = transport;
        p.audio_inputs = &in;
        p.audio_outputs = &out;
        p.audio_inputs_count = 1;
        p.audio_outputs_count = 1;
        p.in_events = &ev.inList;
        p.out_events = &ev.outList;
        ASSERT_EQ(plugin->process(plugin, &p), CLAP_PROCESS_CONTINUE);
    }

    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    const clap_plugin_t* plugin = nullptr;
    TestHost host;
};

TEST_F(ClapAdapter, FactoryAndDescriptorIdentifyThePlugIn) {
    // The entry hands out only the plug-in factory; any other id yields nullptr.
    EXPECT_EQ(entry->get_factory("clap.something-else"), nullptr);
    EXPECT_EQ(factory->get_plugin_count(factory), 1u);
    const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
    EXPECT_STREQ(d->id, "org.nxtest.fixture");
    EXPECT_STREQ(d->name, "NxFixture");
    EXPECT_STREQ(d->vendor, "NxTest");
    EXPECT_STREQ(d->version, "2.3.4");
    EXPECT_STREQ(d->description, "Adapter test fixture");
    EXPECT_STREQ(d->url, "");
    ASSERT_NE(d->features, nullptr);
    EXPECT_STREQ(d->features[0], "audio-effect");
    EXPECT_EQ(d->features[1], nullptr);
    EXPECT_EQ(factory->create_plugin(factory, &host.host, "org.nxtest.other"), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, &host.host, nullptr), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, nullptr, "org.nxtest.fixture"), nullptr);
    // A copy of the host that claims CLAP 0.9.0; the factory must refuse it.
    clap_host_t old = host.host;
    old.clap_version = {0, 9, 0};
    EXPECT_EQ(factory->create_plugin(factory, &old, "org.nxtest.fixture"), nullptr) << "pre-1.0 host";
}

TEST_F(ClapAdapter, ASecondInitDeinitPairLeavesLiveInstancesValid) {
    ASSERT_NE(Create(), nullptr);
    const clap_plugin_descriptor_t* d = plugin->desc;
    ASSERT_NE(d, nullptr);
    // A second init while one is outstanding; after its deinit the module must still count one
    // init, so the descriptor and instance stay valid.
    ASSERT_TRUE(entry->init("/another/user"));
    entry->deinit();
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 0), d) << "the same descriptor is still alive";
    EXPECT_STREQ(plugin->desc->id, "org.nxtest.fixture");
    // Still initialised: new instances can be made.
    const clap_plugin_t* second = factory->create_plugin(factory, &host.host, "org.nxtest.fixture");
    ASSERT_NE(second, nullptr);
    second->destroy(second);
}

TEST_F(ClapAdapter, FinalDeinitFreesTheDescriptorAndExtraDeinitsAreHarmless) {
    // The init count goes 1 (SetUp), 2, then back to 1 and 0; the second deinit is the one that
    // frees the descriptor.
    ASSERT_TRUE(entry->init(NX_FIXTURE_CLAP));
    entry->deinit();
    entry->deinit(); // balances SetUp's init
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 0), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, &host.host, "org.nxtest.fixture"), nullptr);
    entry->deinit();                           // unbalanced: ignored
    ASSERT_TRUE(entry->init(NX_FIXTURE_CLAP)); // TearDown's deinit balances this one
    EXPECT_NE(factory->get_plugin_descriptor(factory, 0), nullptr);
}

TEST_F(ClapAdapter, ParamsShowTheirRangesAndConvertText) {
    ASSERT_NE(Create(), nullptr);
    auto* params = Ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    // Four parameters exist, but only the first three are checked here; the probe is seen in the
    // module path test.
    ASSERT_EQ(params->count(plugin), 4u);
    struct Case {
        const char* name;
        double min, max, def;
        bool stepped;
    };
    const Case cases[] = {
        {"Gain", -24, 24, 0, false}, {"Mode", 0, 1, 0, true}, {"Root Note", -1, 127, -1, true}};
    for (uint32_t i = 0; i < 3; ++i) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(plugin, i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, cases[i].name);
        EXPECT_EQ(info.min_value, cases[i].min);
        EXPECT_EQ(info.max_value, cases[i].max);
        EXPECT_EQ(info.default_value, cases[i].def);
        EXPECT_EQ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, cases[i].stepped) << cases[i].name;
        EXPECT_NE(info.flags & CLAP_PARAM_IS_AUTOMATABLE, 0u);
    }
    clap_param_info_t info{};
    // Index 4 is one past the last parameter.
    EXPECT_FALSE(params->get_info(plugin, 4, &info));

    char text[64];
    // -6.04 is printed with one decimal, so it becomes "-6.0 dB".
    ASSERT_TRUE(params->value_to_text(plugin, kGain, -6.04, text, sizeof(text)));
    EXPECT_STREQ(text, "-6.0 dB");
    // A 3-byte buffer holds "60" and its terminator; longer text would be cut to fit.
    ASSERT_TRUE(params->value_to_text(plugin, kRoot, 60, text, 3));
    EXPECT_STREQ(text, "60") << "cut to the buffer";
    EXPECT_FALSE(params->value_to_text(plugin, 99, 0, text, sizeof(text)));
    double v = 0;
    ASSERT_TRUE(params->text_to_value(plugin, kGain, "-6.5 dB", &v));
    EXPECT_EQ(v, -6.5);
    EXPECT_FALSE(params->text_to_value(plugin, kGain, "loud", &v));
    // 1u << 31 is no parameter id, so the conversion fails.
    EXPECT_FALSE(params->text_to_value(plugin, 1u << 31, "1", &v));

    // Values arriving through flush are constrained; NaN is ignored.
    SetParams({{kRoot, -3.0}, {kGain, 30.0}, {1, 0.6}, {kGain, std::nan("")}});
    ASSERT_TRUE(params->get_value(plugin, kRoot, &v));
    EXPECT_EQ(v, -1.0);
    ASSERT_TRUE(params->get_value(plugin, kGain, &v));
    EXPECT_EQ(v, 24.0);
    ASSERT_TRUE(params->get_value(plugin, 1, &v));
    EXPECT_EQ(v, 1.0);
    EXPECT_FALSE(params->get_value(plugin, 42, &v));
}

TEST_F(ClapAdapter, PortsAndLatency) {
    ASSERT_NE(Create(), nullptr);
    auto* ports = Ext<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
    ASSERT_NE(ports, nullptr);
    for (bool isInput : {true, false}) {
        EXPECT_EQ(ports->count(plugin, isInput), 1u);
        clap_audio_port_info_t info{};
        ASSERT_TRUE(ports->get(plugin, 0, isInput, &info));
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_NE(info.flags & CLAP_AUDIO_PORT_IS_MAIN, 0u);
        EXPECT_STREQ(info.port_type, CLAP_PORT_STEREO);
        EXPECT_FALSE(ports->get(plugin, 1, isInput, &info));
    }
    auto* latency = Ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->get(plugin), 0u);
    EXPECT_EQ(plugin->get_extension(plugin, "clap.unknown"), nullptr);
}

TEST_F(ClapAdapter, ProcessAppliesEventsTempoAndSplitsLongBlocks) {
    ASSERT_NE(Create(), nullptr);
    // A sample rate of 0 makes activate fail, so the next call is the first activation.
    ASSERT_FALSE(plugin->activate(plugin, 0.0, 1, 64)) << "no sample rate";
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 64));
    ASSERT_TRUE(plugin->start_processing(plugin));

    // 200 frames at a maximum of 64: pieces of 64, 64, 64, 8. The probe event in the same block applies.
    std::vector<float> l(200, 0.5f), r(200, 0.5f), ol(200), orr(200);
    Events ev;
    ev.Value(kProbe, kProbePieceLength);
    Run(l, r, ol, orr, nullptr, &ev);
    // The first three pieces of 64 cover frames 0 to 191 and the last piece of 8 covers frames 192
    // to 199; in this mode the fixture writes each piece's length into it.
    EXPECT_EQ(ol[0], 64.f);
    EXPECT_EQ(ol[191], 64.f);
    EXPECT_EQ(ol[192], 8.f);
    EXPECT_EQ(orr[199], 8.f);

    // Tempo only when the transport says it has one.
    SetParams({{kProbe, kProbeTempo}});
    std::vector<double> dl(16, 0.0), dr(16, 0.0), dol(16), dor(16);
    clap_event_transport_t transport{};
    transport.header.size = sizeof(transport);
    transport.header.type = CLAP_EVENT_TRANSPORT;
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO;
    transport.tempo = 133.0;
    Run(dl, dr, dol, dor, &transport);
    // The tempo mode writes the host tempo; without CLAP_TRANSPORT_HAS_TEMPO, or with no transport
    // at all, it writes 0.
    EXPECT_EQ(dol[5], 133.0);
    transport.flags = 0;
    Run(dl, dr, dol, dor, &transport);
    EXPECT_EQ(dol[5], 0.0);
    Run(dl, dr, dol, dor, nullptr);
    EXPECT_EQ(dol[5], 0.0);

    // Gain through both sample sizes.
    SetParams({{kProbe, kProbeGain}, {kGain, -6.0}});
    // -6 dB is 10 to the power of -0.3, about 0.501.
    const double g = std::pow(10.0, -6.0 / 20.0);
    std::fill(dl.begin(), dl.end(), 0.8);
    Run(dl, dr, dol, dor);
    EXPECT_DOUBLE_EQ(dol[3], 0.8 * g);
    std::fill(l.begin(), l.end(), 0.8f);
    Run(l, r, ol, orr);
    EXPECT_FLOAT_EQ(ol[150], static_cast<float>(0.8f * g));

    // Set-up calls: activate prepared once; start_processing and reset are light restarts.
    plugin->reset(plugin);
    SetParams({{kProbe, kProbeSetupCalls}});
    Run(dl, dr, dol, dor);
    // Read as one preparation times 1000 plus two light restarts, start_processing and reset.
    EXPECT_EQ(dol[0], 1 * 1000 + 2);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
}

// Streams that move one byte per call, or fail, as hosts' streams may.
struct ByteStreams {
    std::vector<uint8_t> bytes;
    // Read position for in; saving never moves it, so a stream can be written and then read back
    // from 0.
    size_t readPos = 0;
    // The most bytes moved per call in either direction; the default of 1 gives one-byte streams.
    size_t chunk = 1;
    int reads = 0;
    bool fail = false;
    // A write takes at most chunk bytes and returns how many it took; with fail set it returns -1
    // and takes nothing.
    clap_ostream_t out{this, [](const clap_ostream_t* s, const void* buf, uint64_t size) -> int64_t {
                           auto* self = static_cast<ByteStreams*>(s->ctx);
                           if (self->fail) return -1;
                           const size_t n = std::min<uint64_t>(size, self->chunk);
                           self->bytes.insert(self->bytes.end(), static_cast<const uint8_t*>(buf),
                                              static_cast<const uint8_t*>(buf) + n);
                           return static_cast<int64_t>(n);
                       }};
    clap_istream_t in{
        this, [](const clap_istream_t* s, void* buf, uint64_t size) -> int64_t {
            auto* self = static_cast<ByteStreams*>(s->ctx);
            ++self->reads;
            if (self->fail) return -1;
            // A read returns at most chunk bytes and 0 once all bytes are read, which a reader
            // sees as the end of the stream; with fail set it returns -1 and reads counts every
            // call.
            const size_t n = std::min<uint64_t>({size, self->chunk, self->bytes.size() - self->readPos});
            if (n) std::memcpy(buf, self->bytes.data() + self->readPos, n);
            self->readPos += n;
            return static_cast<int64_t>(n);
        }};
};

// Every parameter event applies at its time: the block is cut where values change, never into a piece
// shorter than 16 frames (a closer change applies at the earlier time).
TEST_F(ClapAdapter, ParameterEventsApplyAtTheirTimes) {
    ASSERT_NE(Create(), nullptr);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 1024));
    ASSERT_TRUE(plugin->start_processing(plugin));
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, double>> gainEvents; // time, gain in dB
        std::vector<std::pair<int, double>> expected;        // from this frame on, this gain in dB
    };
    const Case cases[] = {
        {"no event", {}, {{0, 0.0}}},
        {"events at 0 and inside", {{0, -6.0}, {500, 6.0}}, {{0, -6.0}, {500, 6.0}}},
        {"an event in the first 16 frames applies from 0", {{10, 9.0}}, {{0, 9.0}}},
        {"events 5 apart apply at the earlier one", {{300, -12.0}, {305, 3.0}}, {{0, 0.0}, {300, 3.0}}},
        {"an event in the last 16 frames applies 16 before the end",
         {{1020, -3.0}},
         {{0, 0.0}, {1008, -3.0}}},
        {"an event listed out of order applies no earlier than the one before",
         {{600, -6.0}, {200, 6.0}},
         {{0, 0.0}, {600, 6.0}}},
        {"a time past the block applies inside it", {{5000, 2.0}}, {{0, 0.0}, {1008, 2.0}}},
    };
    std::vector<double> l(1024, 1.0), r(1024, 0.5), ol(1024), orr(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from 0 dB with the probe in gain mode, so output is input times the
        // gain in force at each frame.
        SetParams({{kProbe, kProbeGain}, {kGain, 0.0}});
        Events ev;
        for (auto [time, db] : c.gainEvents) ev.Value(kGain, db, time);
        Run(l, r, ol, orr, nullptr, &ev);
        for (size_t seg = 0; seg < c.expected.size(); ++seg) {
            const int from = c.expected[seg].first;
            // A segment ends where the next expected one starts, the last one at frame 1024.
            const int to = seg + 1 < c.expected.size() ? c.expected[seg + 1].first : 1024;
            const double gain = std::pow(10.0, c.expected[seg].second / 20.0);
            for (int k = from; k < to; ++k) {
                // Compared exactly: the fixture is expected to scale by the same pow value
                // computed here.
                ASSERT_EQ(ol[k], 1.0 * gain) << "frame " << k;
                ASSERT_EQ(orr[k], 0.5 * gain) << "frame " << k;
            }
        }
    }
    // A block without events reaches the plug-in as one piece of the whole block; other events in the
    // list (here a note) neither cut it nor stop the parameter events around them.
    SetParams({{kProbe, kProbePieceLength}});
    Run(l, r, ol, orr);
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(ol[k], 1024.0) << k;
    Events ev;
    ev.Value(kGain, 1.0, 100);
    // A copy of the gain event turned into a PARAM_MOD at frame 300; it must not cut the block
    // there.
    clap_event_param_value_t& foreign = ev.in.emplace_back(ev.in.back());
    foreign.header.type = CLAP_EVENT_PARAM_MOD;
    foreign.header.time = 300;
    ev.Value(kProbe, kProbeGain, 700);
    Run(l, r, ol, orr, nullptr, &ev);
    // The gain event at 100 gives pieces of 100 frames (0 to 99) and 600 frames (100 to 699); at
    // 700 the probe switches to gain mode and frames show the input 1.0 times 1 dB of gain.
    for (int k = 0; k < 700; ++k) ASSERT_EQ(ol[k], k < 100 ? 100.0 : 600.0) << k;
    for (int k = 700; k < 1024; ++k) ASSERT_EQ(ol[k], std::pow(10.0, 1.0 / 20.0)) << k;
}

// The output port reports a constant (silent) channel exactly where every frame written is zero.
TEST_F(ClapAdapter, ConstantMaskMarksExactlySilentChannels) {
    ASSERT_NE(Create(), nullptr);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    ASSERT_TRUE(plugin->start_processing(plugin));
    SetParams({{kProbe, kProbeGain}});
    std::vector<float> zero(256, 0.f), sig(256, 0.25f), ol(256), orr(256);
    // Left and right inputs are switched per case through these pointers; with gain at its default
    // 0 dB, a zero input gives a zero output.
    float* ins[2] = {zero.data(), sig.data()};
    float* outs[2] = {ol.data(), orr.data()};
    clap_audio_buffer_t in{}, out{};
    in.channel_count = out.channel_count = 2;
    in.data32 = ins;
    out.data32 = outs;
    Events none;
    clap_process_t p{};
    // With the rest of p zeroed, steady_time is 0 and there is no transport.
    p.frames_count = 256;
    p.audio_inputs = &in;
    p.audio_outputs = &out;
    p.audio_inputs_count = p.audio_outputs_count = 1;
    p.in_events = &none.inList;
    p.out_events = &none.outList;
    struct Case {
        float* left;
        float* right;
        uint64_t mask;
    };
    // Bit 0 of the mask is the left channel and bit 1 the right: a silent left with a live right
    // gives 1, both silent give 3.
    for (const Case& c : {Case{zero.data(), sig.data(), 1}, Case{zero.data(), zero.data(), 3},
                          Case{sig.data(), zero.data(), 2}, Case{sig.data(), sig.data(), 0}}) {
        ins[0] = c.left;
        ins[1] = c.right;
        // The mask is set to all ones before each call, so a plug-in that leaves it unchanged
        // fails every case but the both-silent one.
        out.constant_mask = ~uint64_t(0);
        ASSERT_EQ(plugin->process(plugin, &p), CLAP_PROCESS_CONTINUE);
        EXPECT_EQ(out.constant_mask, c.mask);
    }
}

TEST_F(ClapAdapter, ParametersCarryTheirGroupAsModulePath) {
    ASSERT_NE(Create(), nullptr);
    auto* params = Ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    for (uint32_t i = 0; i < params->count(plugin); ++i) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(plugin, i, &info));
        // Only the probe parameter sits in the "Diagnostics" module; every other parameter has an
        // empty path.
        EXPECT_STREQ(info.module, info.id == kProbe ? "Diagnostics" : "") << info.name;
    }
}

TEST_F(ClapAdapter, ProcessingRestartsAndBlocksAllocateNothing) {
    ASSERT_NE(Create(), nullptr);
    ASSERT_TRUE(plugin->activate(plugin, 44100, 1, 128));
    std::vector<float> l(300, 0.1f), r(300, 0.2f), ol(300), orr(300);
    std::vector<double> dl(128, 0.1), dr(128, 0.2), dol(128), dor(128);
    ASSERT_TRUE(plugin->start_processing(plugin));
    // One block before counting begins, so any allocation on the first block is kept out of the
    // count.
    Run(l, r, ol, orr); // first block outside the count
    Events ev;
    ev.Value(kGain, -3.0);
    ev.Value(kProbe, kProbeGain, 20);
    // The events at 40 and 45 are 5 frames apart, within 16, so they exercise the merging of close
    // changes; all six times fall inside the 300-frame float blocks.
    ev.Value(kGain, -6.0, 40);
    ev.Value(kGain, 2.0, 45);
    ev.Value(kGain, -1.0, 250);
    ev.Value(kRoot, 60, 290);
    nxtest::StartCountingAllocations();
    // start_processing and reset are inside the count too, so these light restarts must not
    // allocate.
    ASSERT_TRUE(plugin->start_processing(plugin));
    plugin->reset(plugin);
    for (int i = 0; i < 50; ++i) {
        Run(l, r, ol, orr, nullptr, &ev);
        // Double blocks of 128 frames with no events, alternating with the 300-frame float blocks
        // that the 128-frame maximum splits.
        Run(dl, dr, dol, dor);
    }
    plugin->stop_processing(plugin);
    EXPECT_EQ(nxtest::StopCountingAllocations(), 0u);
    plugin->deactivate(plugin);

    // The count does see the module's allocations: saving state builds a chunk on the heap.
    ByteStreams sink;
    nxtest::StartCountingAllocations();
    // Proves the counter sees allocations made inside the loaded module, so the zero above is not
    // simply blind to it.
    Ext<clap_plugin_state_t>(CLAP_EXT_STATE)->save(plugin, &sink.out);
    EXPECT_GT(nxtest::StopCountingAllocations(), 0u);
}

TEST_F(ClapAdapter, StateSurvivesOneByteStreamsAndRejectsBadStreams) {
    ASSERT_NE(Create(), nullptr);
    auto* state = Ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    auto* params = Ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(state, nullptr);
    SetParams({{kGain, -7.5}, {kRoot, 64}});

    ByteStreams saved;
    ASSERT_TRUE(state->save(plugin, &saved.out));
    // 4 parameters of 8 bytes each give 32 bytes.
    ASSERT_EQ(saved.bytes.size(), 4u * 8u) << "the fixture's chunk: its four parameters";

    SetParams({{kGain, 0.0}, {kRoot, -1}});
    // Reading starts from the first saved byte.
    saved.readPos = 0;
    ASSERT_TRUE(state->load(plugin, &saved.in));
    double v = 0;
    params->get_value(plugin, kGain, &v);
    EXPECT_EQ(v, -7.5);
    params->get_value(plugin, kRoot, &v);
    EXPECT_EQ(v, 64.0);
    // A load that changes values only asks for a main-thread callback; the rescan comes in
    // on_main_thread.
    EXPECT_GT(host.callbacks.load(), 0) << "values changed: the host is asked for a main-thread callback";
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.rescans.load(), 1) << "the host re-reads the values";
    plugin->on_main_thread(plugin);
    // The second on_main_thread call finds nothing pending, so there is no second rescan.
    EXPECT_EQ(host.rescans.load(), 1) << "once";

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool fail;
    };
    // 20 bytes end partway through the third 8-byte value.
    std::vector<uint8_t> cut(saved.bytes.begin(), saved.bytes.begin() + 20);
    const Case cases[] = {
        {"empty", {}, false},
        {"truncated", cut, false},
        {"read error", saved.bytes, true},
    };
    for (const auto& c : cases) {
        ByteStreams s;
        s.bytes = c.bytes;
        s.fail = c.fail;
        // Reads of 7 bytes never line up with the 8-byte values.
        s.chunk = 7;
        EXPECT_FALSE(state->load(plugin, &s.in)) << c.what;
    }

    // A stream longer than any state is refused before it is read to the end.
    ByteStreams huge;
    // 10 MiB of zeros in 4096-byte reads; the load must give up after reading less than 100 KiB.
    huge.bytes.assign(10u << 20, 0);
    huge.chunk = 4096;
    EXPECT_FALSE(state->load(plugin, &huge.in));
    EXPECT_LT(huge.readPos, 100u * 1024u);
    params->get_value(plugin, kGain, &v);
    EXPECT_EQ(v, -7.5) << "nothing applied";

    ByteStreams failing;
    failing.fail = true;
    // The save fails when the stream's write returns -1.
    EXPECT_FALSE(state->save(plugin, &failing.out));
}

TEST_F(ClapAdapter, GuiRoutesSizesAndSendsEditorEditsThroughFlush) {
    ASSERT_NE(Create(), nullptr);
    auto* gui = Ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
    auto* params = Ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(gui, nullptr);
    EXPECT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    // Floating windows are refused, as is any API other than X11.
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, true)) << "embedded only";
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_WIN32, false));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, true));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));

    uint32_t w = 0, h = 0;
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(h, 300u);
    EXPECT_TRUE(gui->can_resize(plugin));
    clap_gui_resize_hints_t hints{};
    ASSERT_TRUE(gui->get_resize_hints(plugin, &hints));
    EXPECT_TRUE(hints.can_resize_horizontally);
    EXPECT_TRUE(hints.preserve_aspect_ratio);
    EXPECT_EQ(hints.aspect_ratio_width, 4u);
    EXPECT_EQ(hints.aspect_ratio_height, 3u);
    w = 100;
    h = 5000;
    // adjust_size returns true and rewrites both requested sides in place.
    ASSERT_TRUE(gui->adjust_size(plugin, &w, &h));
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 1500u);
    ASSERT_TRUE(gui->set_size(plugin, 800, 600));
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 600u);
    // A width of 0 is refused.
    EXPECT_FALSE(gui->set_size(plugin, 0, 600));

    // The fixture's editor thread makes a gesture with two values and asks for a resize.
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = 0x1234;
    ASSERT_TRUE(gui->set_parent(plugin, &window));
    EXPECT_TRUE(gui->show(plugin));
    // destroy joins the editor thread, so its edits and resize request are all done before the
    // checks below.
    gui->destroy(plugin); // joins the editor thread
    EXPECT_EQ(host.lastResize.load(), (uint64_t(640) << 32) | 480u);
    // The plug-in is not processing, so it asks the host for a flush to deliver the editor's
    // edits.
    EXPECT_GE(host.flushRequests.load(), 1) << "not processing: the host is asked to flush";

    Events ev;
    // A flush with no input hands back the editor's queued edits as output events: a gesture
    // begin, two values and the end.
    params->flush(plugin, &ev.inList, &ev.outList);
    ASSERT_EQ(ev.out.size(), 4u);
    EXPECT_EQ(ev.Describe(0), "begin 0");
    // std::to_string(-12.0) gives the same six-decimal text that Describe builds.
    EXPECT_EQ(ev.Describe(1), "value 0 " + std::to_string(-12.0));
    EXPECT_EQ(ev.Describe(2), "value 0 " + std::to_string(12.0));
    EXPECT_EQ(ev.Describe(3), "end 0");
    Events again;
    // The queue was emptied by the first flush, so nothing is sent twice.
    params->flush(plugin, &again.inList, &again.outList);
    EXPECT_TRUE(again.out.empty()) << "sent once";
}

} // namespace
