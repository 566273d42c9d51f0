// Offline rendering through the built deliverable (see Renderer.h).
#include "tools/render/Renderer.h"

#include "host/PluginHost.h"
#include "host/Vst3Host.h"
#include "presets/NembrixPresetMgr.h"
#include "tools/ParamKeys.h"
#include "tools/render/AudioFile.h"
#include "tools/render/RenderRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace nx::tools {

namespace {

// The temporary file a render writes before it replaces the output: hidden, beside the output (one
// file system, so the final rename is atomic), named after the render's process.
std::string temporaryBeside(const std::string& output) {
    // "out/mix.wav" gives "out/.mix.wav.partial-4242" and "mix.wav" gives ".mix.wav.partial-4242".
    // The pid keeps two renders to one output from sharing a temporary file.
    const size_t slash = output.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
    return dir + "." + base + ".partial-" + std::to_string(getpid());
}

// An empty path never exists. Any stat failure, including a lack of permission, counts as absent.
bool exists(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Compares device and inode, so a hard link or another spelling of the same path counts as the
// same file. It is false when either stat fails.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

struct PresetValues {
    std::vector<double> values;
    uint32_t mask = 0;
};

// Finds a factory or user preset by its exact name (case-insensitive as a fallback).
bool findPreset(const std::string& name, PresetValues& out, std::string& error) {
    NembrixPresetMgr mgr;
    mgr.LoadFactoryPresets();
    mgr.factoryCount = int32_t(mgr.presets.size()); // the built-in entries survive the user scan
    mgr.ScanUserPresets(kParamKeys);
    // Held while the presets are searched and copied out.
    std::lock_guard<std::recursive_mutex> lock(mgr.mutex);
    const Preset* hit = nullptr;
    // An exact match is preferred, so "Warm" beats "warm". Otherwise the first name matching
    // case-insensitively is taken.
    for (const Preset& p : mgr.presets)
        if (p.name == name) {
            hit = &p;
            break;
        }
    if (!hit)
        for (const Preset& p : mgr.presets)
            if (strcasecmp(p.name.c_str(), name.c_str()) == 0) {
                hit = &p;
                break;
            }
    if (!hit) {
        std::string names;
        // At most 12 names are listed, followed by ", ..." when there are more.
        for (size_t i = 0; i < mgr.presets.size() && i < 12; ++i)
            names += (i ? ", " : "") + mgr.presets[i].name;
        if (mgr.presets.size() > 12) names += ", ...";
        error = "unknown preset '" + name + "' (available: " + names + ")";
        return false;
    }
    out.values = hit->values;
    out.mask = hit->advOverrideMask;
    return true;
}

// Little-endian whatever the host: 0x01020304 is written as the bytes 04 03 02 01 from o onward.
void putU32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + size_t(i)] = uint8_t(v >> (8 * i));
}
// memcpy copies the double's bit pattern into u, which is then stored little-endian like putU32.
void putF64(std::vector<uint8_t>& b, size_t o, double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b[o + size_t(i)] = uint8_t(u >> (8 * i));
}

// A preset carries the override mask besides the parameter values; only the state chunk reaches both,
// so the preset is applied as the instance's own state with the preset's values and mask written in.
bool applyPreset(host::PluginHost& h, const PresetValues& p, std::string& error) {
    // The state is rejected unless it has at least 269 bytes and starts with the four expected
    // bytes. Value i is written at 85 + 8i, so value 0 fills bytes 85 to 92 and value 1 fills
    // bytes 93 to 100.
    std::vector<uint8_t> chunk;
    constexpr size_t kMaskAt = 80, kParamsAt = 85, kChunkBytes = 269;
    if (!h.saveState(chunk) || chunk.size() < kChunkBytes || chunk[0] != 0x50 || chunk[1] != 0x4B ||
        chunk[2] != 0x58 || chunk[3] != 0x4E) {
        error = "the plug-in's state has an unknown layout; cannot apply a preset";
        return false;
    }
    // Only the low nine bits of the preset's mask are written.
    putU32(chunk, kMaskAt, p.mask & 0x1FFu);
    // A preset with fewer values leaves the rest of the saved state as it was.
    const size_t n = std::min<size_t>(p.values.size(), kNumParams);
    for (size_t i = 0; i < n; ++i) putF64(chunk, kParamsAt + 8 * i, p.values[i]);
    if (!h.loadState(chunk)) {
        error = "the plug-in refused the preset";
        return false;
    }
    return true;
}

// Finds the parameter by its id, not its index, and skips any parameter flagged as bypass. An id
// held only by a bypass parameter, or not held at all, gives false.
bool setById(host::PluginHost& h, int id, double value) {
    const auto& ps = h.params();
    for (size_t i = 0; i < ps.size(); ++i)
        if (ps[i].id == uint32_t(id) && !ps[i].isBypass) return h.setParam(int(i), value);
    return false;
}

// error is set only when openPlugin returns nothing, using the reason it reports.
std::unique_ptr<host::PluginHost> openInstance(const std::string& path, host::Format f, std::string& error) {
    std::string why;
    auto h = host::openPlugin(path, f, &why);
    if (!h) error = "cannot load the plug-in: " + why;
    return h;
}

} // namespace

// With --plugin, only that path is tried, and it is reported as searched. When it does not exist,
// the result is empty.
std::string findPlugin(const RenderOptions& o, std::string& searched) {
    const bool vst3 = o.format == "vst3";
    if (!o.plugin.empty()) {
        searched = o.plugin;
        if (!exists(o.plugin)) return {};
        // A relative path means the file in the current folder (dlopen would search the library path
        // for a bare name).
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(o.plugin, ec);
        return ec ? o.plugin : full.string();
    }
    std::vector<std::string> candidates;
#ifdef NX_BUILD_OUT_DIR
    // Candidates in order: the build folder, HOME, this program's prefix, then /usr/local and
    // /usr. The first that exists wins.
    candidates.push_back(std::string(NX_BUILD_OUT_DIR) + (vst3 ? "/Nembrix.vst3" : "/Nembrix.clap"));
#endif
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(std::string(home) + (vst3 ? "/.vst3/Nembrix.vst3" : "/.clap/Nembrix.clap"));
    // System installs: beside this program's own prefix (PREFIX/bin -> PREFIX/lib/clap), then the
    // folders every Linux host scans.
    const char* systemPart = vst3 ? "/lib/vst3/Nembrix.vst3" : "/lib/clap/Nembrix.clap";
    std::error_code exeError;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exeError);
    if (!exeError && exe.has_parent_path())
        candidates.push_back(exe.parent_path().parent_path().string() + systemPart);
    for (const char* prefix : {"/usr/local", "/usr"}) candidates.push_back(std::string(prefix) + systemPart);
    searched.clear();
    for (const auto& c : candidates) {
        searched += (searched.empty() ? "" : ", ") + c;
        // For vst3 the binary inside the bundle must exist, but the bundle path is returned.
        // searched lists every candidate up to the hit.
        if (exists(vst3 ? host::vst3BinaryPath(c) : c)) return c;
    }
    return {};
}

// The order is input files, output clash, preset lookup and module search, then registry, peers,
// the receiving instance, the writing, and the rename.
bool render(const RenderOptions& o, std::string& error, const ProgressFn& progress) {
    // Files first: every input error is reported before anything loads.
    AudioReader input;
    if (!input.open(o.input, error)) return false;
    std::vector<std::unique_ptr<AudioReader>> peerFiles;
    for (const auto& p : o.peers) {
        peerFiles.push_back(std::make_unique<AudioReader>());
        if (!peerFiles.back()->open(p, error)) return false;
        // Rates must be exactly equal, because nothing is resampled and every instance runs with
        // one setup.
        if (peerFiles.back()->sampleRate() != input.sampleRate()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g Hz, ", peerFiles.back()->sampleRate());
            error = "sample rates differ: '" + p + "' is " + buf;
            std::snprintf(buf, sizeof buf, "%g Hz", input.sampleRate());
            error += "'" + o.input + "' is " + buf + "; resample the files to one rate first";
            return false;
        }
    }
    // Only an existing output can clash. sameFile also catches a hard link or another spelling of
    // an input.
    if (exists(o.output) &&
        (sameFile(o.output, o.input) ||
         std::any_of(o.peers.begin(), o.peers.end(), [&](auto& p) { return sameFile(o.output, p); }))) {
        error = "the output '" + o.output + "' is one of the input files";
        return false;
    }
    PresetValues preset;
    if (!o.preset.empty() && !findPreset(o.preset, preset, error)) return false;

    std::string searched;
    const std::string pluginPath = findPlugin(o, searched);
    if (pluginPath.empty()) {
        error =
            "no Nembrix." + o.format + " found (looked at " + searched + "); build it or give --plugin PATH";
        return false;
    }
    const host::Format format = o.format == "vst3" ? host::Format::Vst3 : host::Format::Clap;

    // From here on the modules are loaded: the private segment must be named before.
    RenderRegistry registry;
    // One setup for every instance: the input's rate, the block size as the largest block, and
    // offline processing.
    host::ProcessSetup setup;
    setup.sampleRate = input.sampleRate();
    setup.maxBlock = o.block;
    setup.offline = true;

    std::vector<std::unique_ptr<host::PluginHost>> peers;
    for (size_t i = 0; i < peerFiles.size(); ++i) {
        auto h = openInstance(pluginPath, format, error);
        if (!h) return false;
        // Each peer gets Mode 1.0 and the tempo before activate.
        if (!setById(*h, kParamMode, 1.0)) {
            error = "cannot put a peer instance into SEND mode";
            return false;
        }
        h->setTempo(o.bpm);
        if (!h->activate(setup)) {
            error =
                "the plug-in refused to start processing at " + std::to_string(int(setup.sampleRate)) + " Hz";
            return false;
        }
        peers.push_back(std::move(h));
    }
    // Opened after all peers. The preset is applied before the --set values, so those override it.
    auto main = openInstance(pluginPath, format, error);
    if (!main) return false;
    if (!o.preset.empty() && !applyPreset(*main, preset, error)) return false;
    for (const auto& [id, value] : o.sets)
        if (!setById(*main, id, value)) {
            // id came from paramIdFromKey during parsing, so it indexes kParamKeys.
            error = std::string("the plug-in refused ") + kParamKeys[id] + "=" + std::to_string(value);
            return false;
        }
    main->setTempo(o.bpm);
    if (!main->activate(setup)) {
        error = "the plug-in refused to start processing at " + std::to_string(int(setup.sampleRate)) + " Hz";
        return false;
    }

    // The render goes into a temporary file that replaces the output only once complete: a failed or
    // interrupted render leaves an existing file at the output path as it was.
    const std::string partial = temporaryBeside(o.output);
    AudioWriter out;
    // Registered before open, so a signal that arrives while the file is being created also
    // removes it.
    RenderRegistry::removeOnInterrupt(partial);
    if (!out.open(partial, input.sampleRate(), error, o.output)) {
        ::unlink(partial.c_str());
        RenderRegistry::removeOnInterrupt({});
        return false;
    }
    // Used for every later error: it closes, unlinks and forgets the partial file, then returns
    // false for `return fail(...)`.
    auto fail = [&](const std::string& why) {
        error = why;
        std::string ignored;
        out.close(ignored);
        ::unlink(partial.c_str());
        RenderRegistry::removeOnInterrupt({});
        return false;
    };

    // At 44100 Hz, 100000 input frames plus a 2 s tail give 188200 frames. With a block of 512
    // that is 368 blocks, the last of 296 frames.
    const int64_t total = input.frames() + int64_t(std::llround(o.tailSeconds * input.sampleRate()));
    const size_t n = size_t(o.block);
    // Allocated once, since frames never exceeds the block. Every peer shares pol/por, and their
    // output is discarded.
    std::vector<float> inL(n), inR(n), outL(n), outR(n), pl(n), pr(n), pol(n), por(n);
    for (int64_t pos = 0; pos < total; pos += o.block) {
        const int frames = int(std::min<int64_t>(o.block, total - pos));
        // Peers first: the receiving instance hears their blocks of the same moment.
        for (size_t i = 0; i < peers.size(); ++i) {
            // A peer file shorter than the run feeds silence from then on, as the input does
            // during the tail.
            peerFiles[i]->read(pl.data(), pr.data(), frames);
            const float* pin[2] = {pl.data(), pr.data()};
            float* pout[2] = {pol.data(), por.data()};
            if (!peers[i]->process(pin, pout, frames))
                return fail("the plug-in failed to process a block of peer '" + o.peers[i] + "'");
        }
        input.read(inL.data(), inR.data(), frames);
        const float* in[2] = {inL.data(), inR.data()};
        float* outp[2] = {outL.data(), outR.data()};
        if (!main->process(in, outp, frames)) return fail("the plug-in failed to process a block");
        std::string werr;
        if (!out.write(outL.data(), outR.data(), frames, werr)) return fail(werr);
        // The max only keeps the divisor at least 1.
        if (progress) progress(double(pos + frames) / double(std::max<int64_t>(total, 1)));
    }
    std::string cerr;
    // The file must be complete before the rename. fail's second close then returns true because
    // mFile is already null.
    if (!out.close(cerr)) return fail(cerr);
    // If the rename fails, the partial file is removed and an existing output stays as it was.
    if (std::rename(partial.c_str(), o.output.c_str()) != 0)
        return fail("cannot replace '" + o.output + "': " + std::strerror(errno));
    RenderRegistry::removeOnInterrupt({});
    // Main and peers are released here. registry was declared before them, so its destructor
    // removes the segment only after every instance is gone.
    main.reset();
    peers.clear();
    return true;
}

} // namespace nx::tools
