// nembrix-render as a user runs it: real processes, real files, the built deliverables. Error rules,
// the phantom layer the demo adds, reproducibility across runs and formats, and isolation from a live
// session on the default registry segment.
#include "tests/formats/Subprocess.h"

#include "presets/NembrixPresetMgr.h"
#include "tools/ParamKeys.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace nx::test {
namespace {

namespace fs = std::filesystem;

// Audio read back from a file: the file's sample rate and one vector per channel.
struct Stereo {
    double rate = 0;
    std::vector<float> l, r;
};

// Reads all frames interleaved, then splits them. Sample c of frame k sits at k*channels+c; for
// example, the right sample of stereo frame 3 is inter[7]. A mono file copies channel 0 into both
// l and r, and extra channels are ignored.
bool readStereo(const std::string& path, Stereo& s) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    std::vector<float> inter(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, inter.data(), info.frames);
    sf_close(f);
    s.rate = info.samplerate;
    s.l.resize(size_t(info.frames));
    s.r.resize(size_t(info.frames));
    for (size_t k = 0; k < size_t(info.frames); ++k) {
        s.l[k] = inter[k * size_t(info.channels)];
        s.r[k] = inter[k * size_t(info.channels) + (info.channels > 1 ? 1 : 0)];
    }
    return true;
}

// Writes mono as both channels of a 32-bit float WAV, so each frame is two equal samples.
bool writeStereo(const std::string& path, int rate, const std::vector<float>& mono) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> inter(mono.size() * 2);
    for (size_t k = 0; k < mono.size(); ++k) inter[2 * k] = inter[2 * k + 1] = mono[k];
    sf_writef_float(f, inter.data(), sf_count_t(mono.size()));
    sf_close(f);
    return true;
}

// Sum of squares over [from, min(to, size)). The defaults cover the whole vector, and from at or
// beyond the size gives 0; the tail check relies on this by starting at the dry length.
double energy(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    double e = 0;
    for (size_t k = from; k < std::min(to, v.size()); ++k) e += double(v[k]) * v[k];
    return e;
}

// Segments a render with this pid left in /dev/shm.
std::vector<std::string> leftoverSegments(pid_t pid) {
    std::vector<std::string> out;
    // The trailing '_' keeps pid 12 from matching names left by pid 123. A directory that can't be
    // read yields an empty list instead of throwing.
    const std::string prefix = "nembrix_render_" + std::to_string(pid) + "_";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    return out;
}

// Temporary files ".<name>.partial-<pid>" a render left in dir.
std::vector<std::string> partialFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // Matches the marker anywhere in the name, whatever output name the render used.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(".partial-") != std::string::npos)
            out.push_back(e.path().filename().string());
    return out;
}

// Whole file as raw bytes for exact comparison; a missing file gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Quotes s for /bin/sh.
std::string shellQuoted(const std::string& s) {
    // Wraps s in single quotes and turns each embedded quote into '\'' (close, escaped quote,
    // reopen); for example, it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class RenderFixture : public ::testing::Test {
protected:
    // Runs once for the suite: creates a private folder and has the demo executable write
    // melody.wav and drums.wav into it. XDG_CONFIG_HOME is set before any child starts, so every
    // render inherits it.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/nx_render_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        // User presets live here for this test process and its renders.
        setenv("XDG_CONFIG_HOME", (sDir + "/config").c_str(), 1);
        const ProcessResult r = runProcess({NX_DEMO_EXE, sDir});
        ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
        melody = sDir + "/melody.wav";
        drums = sDir + "/drums.wav";
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // Removes the folder together with everything the renders wrote.
        fs::remove_all(sDir, ec);
    }
    static std::string path(const std::string& name) { return sDir + "/" + name; }

    // Runs nembrix-render; expects success and no leftover segment.
    static Stereo renderOk(std::vector<std::string> args, const std::string& out) {
        // The executable goes first and the output option last, after the caller's arguments.
        args.insert(args.begin(), NX_RENDER_EXE);
        args.push_back("--no-progress");
        args.push_back("-o");
        args.push_back(out);
        Subprocess p(args);
        // The pid is read before wait() because the leftover check looks for names carrying that
        // pid after the process is gone.
        const pid_t pid = p.pid();
        const ProcessResult r = p.wait();
        EXPECT_TRUE(r.exited && r.exitCode == 0)
            << "exit " << r.exitCode << " signal " << r.signal << ": " << r.err;
        EXPECT_TRUE(leftoverSegments(pid).empty()) << "the render left its registry segment behind";
        Stereo s;
        EXPECT_TRUE(readStereo(out, s)) << out;
        return s;
    }

    static inline std::string sDir, melody, drums;
};

TEST_F(RenderFixture, BadInputGivesOneLineErrorAndNonZeroExit) {
    {
        // Each stream is a temporary closed at the end of its statement, so both files are
        // complete before any render reads them.
        std::ofstream(path("not-audio.wav")) << "this is text, not audio\n";
        std::ofstream(path("not-a-module.clap")) << "not a shared object\n";
        // One second at 48000 Hz; the "sample rates differ" case expects that rate named in the
        // error.
        std::vector<float> tone(48000, 0.1f);
        ASSERT_TRUE(writeStereo(path("rate48k.wav"), 48000, tone));
    }
    const std::string out = path("error-out.wav");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* mentions;
    };
    // The "sixteen peers" case passes sixteen --peer options, one over the limit its message
    // names.
    const std::vector<Case> cases = {
        {"missing input", {path("nope.wav"), "-o", out}, "nope.wav"},
        {"unreadable input", {path("not-audio.wav"), "-o", out}, "not-audio.wav"},
        {"directory as input", {sDir, "-o", out}, "directory"},
        {"missing peer", {melody, "--peer", path("nope-peer.wav"), "-o", out}, "nope-peer.wav"},
        {"unknown key", {melody, "--set", "Wobble=1", "-o", out}, "Wobble"},
        {"value not a number", {melody, "--set", "XYx=abc", "-o", out}, "abc"},
        {"NaN value", {melody, "--set", "XYx=nan", "-o", out}, "nan"},
        {"no value", {melody, "--set", "XYx=", "-o", out}, "XYx"},
        {"module that cannot be loaded",
         {melody, "--plugin", path("not-a-module.clap"), "-o", out},
         "not-a-module"},
        {"missing module", {melody, "--plugin", path("none.vst3"), "-o", out}, "none.vst3"},
        {"unknown preset", {melody, "--preset", "No Such Preset", "-o", out}, "No Such Preset"},
        {"sample rates differ", {melody, "--peer", path("rate48k.wav"), "-o", out}, "48000"},
        {"no output", {melody}, "output"},
        {"unknown option", {melody, "--frobnicate", "-o", out}, "--frobnicate"},
        {"bad block size", {melody, "--block", "0", "-o", out}, "--block"},
        {"bad tempo", {melody, "--bpm", "-5", "-o", out}, "--bpm"},
        {"bad format", {melody, "--format", "au", "-o", out}, "au"},
        {"unsupported output type", {melody, "-o", path("out.mp3")}, "out.mp3"},
        {"output is the input", {melody, "-o", melody}, "input"},
        {"output folder missing", {melody, "-o", path("no/such/folder/out.wav")}, "no/such/folder"},
        {"sixteen peers",
         {melody,   "--peer", melody,   "--peer", melody,   "--peer", melody,   "--peer", melody,
          "--peer", melody,   "--peer", melody,   "--peer", melody,   "--peer", melody,   "--peer",
          melody,   "--peer", melody,   "--peer", melody,   "--peer", melody,   "--peer", melody,
          "--peer", melody,   "--peer", melody,   "--peer", melody,   "-o",     out},
         "at most 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {NX_RENDER_EXE, "--no-progress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each case starts from the executable, the no-progress flag, and then the case's own
        // arguments.
        Subprocess p(args);
        const pid_t pid = p.pid();
        const ProcessResult r = p.wait();
        // A death by signal stops the loop, since the remaining checks assume a normal exit.
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.err.rfind("nembrix-render: error: ", 0), 0u) << r.err;
        // Exactly one newline in stderr, so the message is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        // Every case shares out, so a case that leaves the file behind is caught here.
        EXPECT_FALSE(fs::exists(out)) << "no output file after an error";
        EXPECT_TRUE(partialFiles(sDir).empty());
        EXPECT_TRUE(leftoverSegments(pid).empty());
    }
    // The input survived the attempt to overwrite it.
    Stereo m;
    // The "output is the input" case must not have truncated the melody: it still holds more than
    // 44100 frames.
    ASSERT_TRUE(readStereo(melody, m));
    EXPECT_GT(m.l.size(), 44100u);
}

TEST_F(RenderFixture, InterruptedRenderLeavesNoSegmentAndNoHalfFile) {
    const std::string out = path("interrupted.wav");
    // Ten minutes of tail: far longer than the moment the signal arrives.
    Subprocess p({NX_RENDER_EXE, "--no-progress", melody, "--peer", drums, "--tail", "600", "-o", out});
    const pid_t pid = p.pid();
    bool running = false;
    // Polls up to 200 times, 20 ms apart (about 4 s), until both the registry segment and the
    // temporary output exist, which shows the render is mid-way.
    for (int i = 0; i < 200 && !running; ++i) {
        usleep(20000);
        running = !leftoverSegments(pid).empty() && !partialFiles(sDir).empty();
    }
    ASSERT_TRUE(running) << "the render never got going";
    EXPECT_FALSE(fs::exists(out)) << "the output appears only once it is complete";
    kill(pid, SIGTERM);
    const ProcessResult r = p.wait();
    // Either death by the signal or a non-zero exit is accepted.
    EXPECT_FALSE(r.exited && r.exitCode == 0) << "an interrupted render does not report success";
    EXPECT_TRUE(leftoverSegments(pid).empty()) << "the interrupted render left its registry segment behind";
    EXPECT_FALSE(fs::exists(out)) << "a half-written output stays behind";
    EXPECT_TRUE(partialFiles(sDir).empty()) << "a half-written temporary file stays behind";
}

// A render that fails while writing (here: the file size limit, as a full disk would) leaves an
// existing file at the output path as it was.
TEST_F(RenderFixture, FailedRenderKeepsTheExistingOutput) {
    const std::string out = path("kept.wav");
    const std::string before = "an earlier render the user wants to keep\n";
    // Seeds the output path with known bytes to compare against afterwards.
    std::ofstream(out, std::ios::binary) << before;
    // 2000 blocks of 512 bytes (about 1 MB): the render fails part-way through its 3.5 MB. SIGXFSZ is
    // ignored, so the writes fail instead of the signal ending the render.
    const std::string cmd = "ulimit -f 2000; trap '' XFSZ; exec " + shellQuoted(NX_RENDER_EXE) +
                            " --no-progress " + shellQuoted(melody) + " -o " + shellQuoted(out);
    Subprocess p({"/bin/sh", "-c", cmd});
    const pid_t pid = p.pid();
    const ProcessResult r = p.wait();
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err.rfind("nembrix-render: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("kept.wav"), std::string::npos) << r.err;
    EXPECT_EQ(fileBytes(out), before) << "the existing output was lost";
    EXPECT_TRUE(partialFiles(sDir).empty());
    EXPECT_TRUE(leftoverSegments(pid).empty());
}

TEST_F(RenderFixture, KilledRendersLeftoversAreRemovedByTheNextRender) {
    // Starts a long render and waits up to about 4 s until two names with its pid prefix exist.
    auto start = [&](const std::string& out) {
        auto p = std::make_unique<Subprocess>(
            std::vector<std::string>{NX_RENDER_EXE, "--no-progress", melody, "--tail", "600", "-o", out});
        for (int i = 0; i < 200 && leftoverSegments(p->pid()).size() < 2; ++i) usleep(20000);
        return p;
    };
    // One render killed outright, one still running.
    auto killed = start(path("killed.wav"));
    const pid_t killedPid = killed->pid();
    ASSERT_EQ(leftoverSegments(killedPid).size(), 2u) << "segment and guard file";
    // SIGKILL gives the render no chance to remove its segment, guard file or temporary output.
    kill(killedPid, SIGKILL);
    killed->wait();
    ASSERT_EQ(leftoverSegments(killedPid).size(), 2u) << "a killed render cannot clean up itself";
    auto running = start(path("running.wav"));
    ASSERT_EQ(leftoverSegments(running->pid()).size(), 2u);

    // A normal render must remove the dead pid's leftovers and leave the running render's two
    // names alone.
    renderOk({melody, "--tail", "0"}, path("next.wav"));
    EXPECT_TRUE(leftoverSegments(killedPid).empty()) << "the dead render's segment stays for good";
    EXPECT_EQ(leftoverSegments(running->pid()).size(), 2u) << "a live render's segment was removed";
    kill(running->pid(), SIGTERM);
    running->wait();
    // Removes the temporary files the killed and terminated renders may have left, because later
    // tests expect none in the folder.
    for (const auto& f : partialFiles(sDir)) fs::remove(path(f));
}

// Copies the module into another folder and names it by bare file name from there. The result must
// equal a render that names no module, sample for sample.
TEST_F(RenderFixture, RelativePluginPathMeansTheFileInTheCurrentFolder) {
    const std::string folder = path("modules");
    fs::create_directories(folder);
    fs::copy_file(NX_CLAP_PATH, folder + "/Nembrix.clap", fs::copy_options::overwrite_existing);
    const std::string out = path("relative.wav");
    const std::string cmd = "cd " + shellQuoted(folder) + " && exec " + shellQuoted(NX_RENDER_EXE) +
                            " --no-progress --tail 0 --plugin Nembrix.clap " + shellQuoted(melody) + " -o " +
                            shellQuoted(out);
    const ProcessResult r = runProcess({"/bin/sh", "-c", cmd});
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
    const Stereo viaName = [&] {
        Stereo s;
        EXPECT_TRUE(readStereo(out, s));
        return s;
    }();
    const Stereo viaBuild = renderOk({melody, "--tail", "0"}, path("absolute.wav"));
    ASSERT_FALSE(viaName.l.empty());
    EXPECT_TRUE(viaName.l == viaBuild.l && viaName.r == viaBuild.r);
}

TEST_F(RenderFixture, FifteenPeersAreAllHeard) {
    // Half a second of a tone as the receiving track, fifteen noise peers.
    std::vector<float> tone(22050), noise(22050);
    // Fixed seed for a 13/17/5 xorshift, so the noise is the same on every run. x/2^31 - 1 maps
    // the full 32-bit range into [-1, 1), scaled by 0.3.
    uint32_t x = 7;
    for (size_t k = 0; k < tone.size(); ++k) {
        tone[k] = 0.3f * float(std::sin(2.0 * M_PI * 220.0 * double(k) / 44100.0));
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise[k] = 0.3f * float(double(x) / 2147483648.0 - 1.0);
    }
    ASSERT_TRUE(writeStereo(path("short.wav"), 44100, tone));
    ASSERT_TRUE(writeStereo(path("noise.wav"), 44100, noise));
    std::vector<std::string> args = {path("short.wav"), "--tail", "0"};
    const Stereo alone = renderOk(args, path("alone.wav"));
    // Fourteen peers, then one more makes fifteen, the largest count the "sixteen peers" error
    // case allows.
    for (int i = 0; i < 14; ++i) args.insert(args.end(), {"--peer", path("noise.wav")});
    const Stereo fourteen = renderOk(args, path("fourteen.wav"));
    args.insert(args.end(), {"--peer", path("noise.wav")});
    const Stereo fifteen = renderOk(args, path("fifteen.wav"));
    ASSERT_EQ(fifteen.l.size(), alone.l.size());
    // Each added peer changes what the receiving instance builds: the fifteenth found its slot too.
    EXPECT_FALSE(fourteen.l == alone.l);
    EXPECT_FALSE(fifteen.l == fourteen.l) << "the fifteenth peer was not heard";
}

TEST_F(RenderFixture, DemoAddsAPhantomLayerOnTopOfTheDryTrack) {
    Stereo dry;
    ASSERT_TRUE(readStereo(melody, dry));
    const Stereo wet = renderOk({melody, "--peer", drums}, path("demo.wav"));
    ASSERT_EQ(wet.rate, dry.rate);
    // With no --tail, the output is the input length plus two seconds at the file's rate.
    ASSERT_EQ(wet.l.size(), dry.l.size() + size_t(2 * dry.rate)) << "input plus the 2-second tail";

    std::vector<float> addedL(dry.l.size()), addedR(dry.l.size());
    for (size_t k = 0; k < dry.l.size(); ++k) {
        ASSERT_TRUE(std::isfinite(wet.l[k]) && std::isfinite(wet.r[k]));
        addedL[k] = wet.l[k] - dry.l[k];
        addedR[k] = wet.r[k] - dry.r[k];
    }
    const double dryE = energy(dry.l) + energy(dry.r);
    const double addedE = energy(addedL) + energy(addedR);
    // Added-layer energy relative to the dry energy, in dB; for example, added energy of a
    // hundredth of the dry energy gives -20 dB, inside the (-30, 12) window.
    const double ratioDb = 10.0 * std::log10(addedE / dryE);
    // Stores the measured level in the test report.
    RecordProperty("added_layer_db", std::to_string(ratioDb));
    EXPECT_GT(ratioDb, -30.0) << "the phantom layer is audible";
    EXPECT_LT(ratioDb, 12.0) << "the phantom layer does not swamp the dry track";
    EXPECT_GT(energy(wet.l, dry.l.size()) + energy(wet.r, dry.l.size()), 0.0)
        << "the layer rings into the tail";

    // With dry/wet at 0 nothing is added: the same measurement gives silence.
    const Stereo plain =
        renderOk({melody, "--peer", drums, "--set", "DryWet=0", "--tail", "0"}, path("dry.wav"));
    ASSERT_EQ(plain.l.size(), dry.l.size());
    double residual = 0;
    for (size_t k = 0; k < dry.l.size(); ++k)
        residual += std::abs(double(plain.l[k]) - dry.l[k]) + std::abs(double(plain.r[k]) - dry.r[k]);
    EXPECT_EQ(residual, 0.0);
}

TEST_F(RenderFixture, PresetsByNameThenParametersOnTop) {
    // A user preset in the preset store the render reads (XDG_CONFIG_HOME points into the test folder).
    nx::NembrixPresetMgr store;
    store.LoadFactoryPresets();
    store.factoryCount = int32_t(store.presets.size());
    // Starts from the first factory preset's values so that only DryWet differs.
    std::vector<double> values = store.presets.at(0).values;
    values.at(6) = 0.0; // DryWet
    ASSERT_TRUE(
        store.SaveUserPreset("Render Dry", values.data(), int32_t(values.size()), 0, tools::kParamKeys));

    Stereo dry;
    ASSERT_TRUE(readStereo(melody, dry));
    const Stereo a =
        renderOk({melody, "--peer", drums, "--tail", "0", "--preset", "Render Dry"}, path("p-user.wav"));
    // The user preset sets DryWet to 0, so the render must return the dry track unchanged.
    EXPECT_TRUE(a.l == dry.l && a.r == dry.r) << "the user preset's dry/wet 0 reached the plug-in";

    // The same preset with DryWet=1 set on the command line must add something, showing --set is
    // applied after the preset.
    const Stereo b =
        renderOk({melody, "--peer", drums, "--tail", "0", "--preset", "Render Dry", "--set", "DryWet=1"},
                 path("p-set.wav"));
    ASSERT_EQ(b.l.size(), dry.l.size());
    double added = 0;
    for (size_t k = 0; k < dry.l.size(); ++k) added += std::abs(double(b.l[k]) - dry.l[k]);
    EXPECT_GT(added, 0.0) << "--set applies after the preset";

    // Factory presets are found by name.
    for (const char* name : {"Init", "Whisper", "Monolith"})
        renderOk({melody, "--tail", "0", "--preset", name}, path("p-factory.wav"));
}

TEST_F(RenderFixture, SameInputGivesIdenticalOutputAcrossRunsAndFormats) {
    const std::vector<std::string> args = {melody, "--peer", drums, "--tail", "0.5", "--bpm", "100"};
    // Renders with CLAP, the format used when no --format is given.
    const Stereo clap1 = renderOk(args, path("r-clap1.wav"));
    // A second later: nothing in the file may depend on the time it was written.
    usleep(1100000);
    const Stereo clap2 = renderOk(args, path("r-clap2.wav"));
    EXPECT_EQ(fileBytes(path("r-clap1.wav")), fileBytes(path("r-clap2.wav"))) << "the files' bytes differ";
    auto vstArgs = args;
    vstArgs.insert(vstArgs.end(), {"--format", "vst3"});
    const Stereo vst = renderOk(vstArgs, path("r-vst3.wav"));
    ASSERT_FALSE(clap1.l.empty());
    EXPECT_TRUE(clap1.l == clap2.l && clap1.r == clap2.r) << "two renders of the same input differ";
    // The VST3 render is compared by samples, not by file bytes.
    EXPECT_TRUE(clap1.l == vst.l && clap1.r == vst.r) << "CLAP and VST3 renders differ";
}

// A render never joins the user's live session on the default segment, in either direction.
TEST_F(RenderFixture, NeverJoinsALiveSessionOnTheDefaultSegment) {
    // Three seconds at 44100 Hz each: silence as the render's input and fixed-seed noise at 0.5 as
    // the loud peer.
    std::vector<float> silence(44100 * 3, 0.0f), loud(44100 * 3);
    uint32_t x = 99;
    for (auto& s : loud) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = 0.5f * float(double(x) / 2147483648.0 - 1.0);
    }
    ASSERT_TRUE(writeStereo(path("silence.wav"), 44100, silence));
    ASSERT_TRUE(writeStereo(path("loud.wav"), 44100, loud));

    // The render does not hear a live sender. A live receiver does, which shows there was audio to hear.
    {
        Subprocess sender({NX_LIVE_EXE, NX_CLAP_PATH, "send", "6"}, "NEMBRIX_REGISTRY");
        ASSERT_TRUE(sender.waitForLine("ready"));
        Subprocess listener({NX_LIVE_EXE, NX_CLAP_PATH, "recv", "4"}, "NEMBRIX_REGISTRY");
        ASSERT_TRUE(listener.waitForLine("settled"));
        // The input is silence, so any energy in this render's output could only come from the
        // live session.
        const Stereo r = renderOk({path("silence.wav"), "--tail", "0"}, path("iso-1.wav"));
        EXPECT_EQ(energy(r.l) + energy(r.r), 0.0) << "the render heard the live session";
        const ProcessResult l = listener.wait();
        ASSERT_TRUE(l.exited && l.exitCode == 0) << l.err;
        // Reads the number the listener prints after "energy ".
        const double heard = std::atof(l.out.substr(l.out.find("energy ") + 7).c_str());
        EXPECT_GT(heard, 0.0) << "a live receiver hears the live sender";
        sender.wait();
    }
    // A live receiver does not hear the render's loud peer.
    {
        Subprocess listener({NX_LIVE_EXE, NX_CLAP_PATH, "recv", "4"}, "NEMBRIX_REGISTRY");
        ASSERT_TRUE(listener.waitForLine("settled"));
        // The render sends loud noise as a peer while the live listener runs; the listener must
        // report zero energy.
        renderOk({path("silence.wav"), "--peer", path("loud.wav"), "--tail", "0"}, path("iso-2.wav"));
        const ProcessResult l = listener.wait();
        ASSERT_TRUE(l.exited && l.exitCode == 0) << l.err;
        const double heard = std::atof(l.out.substr(l.out.find("energy ") + 7).c_str());
        EXPECT_EQ(heard, 0.0) << "the live session heard the render's peer";
    }
}

} // namespace
} // namespace nx::test
