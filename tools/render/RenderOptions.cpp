// Command-line parsing of nembrix-render.
#include "tools/render/RenderOptions.h"

#include "tools/ParamKeys.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nx::tools {

namespace {
// A whole-string finite number.
bool parseNumber(const std::string& s, double& out) {
    // Needed because strtod on "" stops at the start, which equals the end of an empty string, and
    // would pass as 0.
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // "1.5x" leaves end short, "1e999" sets ERANGE, and "inf" and "nan" parse but fail isfinite.
    // Leading spaces are skipped by strtod, so " 2" is accepted.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}
} // namespace

const char* renderUsage() {
    return "usage: nembrix-render [options] INPUT -o OUTPUT\n"
           "Renders INPUT through Nembrix in RECV mode; every --peer file is played by another instance\n"
           "in SEND mode in the same run, block by block, so the phantom layer is built from the peers.\n"
           "  -o, --output FILE     output file (.wav, .flac, .aif/.aiff), replaced only by a finished "
           "render\n"
           "  --peer FILE           a peer track (repeatable, at most 15)\n"
           "  --set KEY=VALUE       a parameter by its preset key, e.g. XYx=0.8 (repeatable)\n"
           "  --preset NAME         a factory or user preset by name (applied before --set)\n"
           "  --bpm BPM             host tempo (default 120)\n"
           "  --block N             block size in samples, 1..65536 (default 512)\n"
           "  --tail SECONDS        extra time after the input for the layer to ring out (default 2)\n"
           "  --format clap|vst3    which deliverable to load (default clap)\n"
           "  --plugin PATH         the module to load (default: this build's, ~/.clap or ~/.vst3, then\n"
           "                        the system's lib/clap or lib/vst3)\n"
           "  --no-progress         no progress bar\n"
           "  -h, --help            this text\n"
           "Parameter keys: XYx XYy HarmonicLevel RhythmicLevel WashLevel ReturnLevel DryWet HP LP Mode\n"
           "  LinkSlot Wow Bypass Character Saturation Darkness Ducking StereoWidth PredelayMs WashLp "
           "Freeze\n"
           "  FreezeTonality RootNote\n";
}

// Arguments are read left to right, and the first problem returns nullopt with error set. Missing
// input is reported before too many peers, and that before a missing output.
std::optional<RenderOptions> parseRenderOptions(int argc, const char* const* argv, std::string& error) {
    RenderOptions o;
    bool haveOutput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and advances i, so a value starting with '-' is
        // accepted as given. At the end of argv it fails with "needs a value".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            // Returns at once: the arguments after it are not read, and the input and output
            // checks are skipped.
            o.help = true;
            return o;
        } else if (a == "-o" || a == "--output") {
            if (!value(o.output)) return std::nullopt;
            haveOutput = true;
        } else if (a == "--peer") {
            if (!value(v)) return std::nullopt;
            o.peers.push_back(v);
        } else if (a == "--set") {
            if (!value(v)) return std::nullopt;
            // Splits at the first '=', so "XYx=1=2" has the value "1=2", which then fails as not a
            // number.
            const size_t eq = v.find('=');
            if (eq == std::string::npos) {
                error = "--set expects KEY=VALUE, got '" + v + "'";
                return std::nullopt;
            }
            const std::string key = v.substr(0, eq), num = v.substr(eq + 1);
            const int id = paramIdFromKey(key.c_str());
            if (id < 0) {
                error = "unknown parameter key '" + key + "' (see --help for the keys)";
                return std::nullopt;
            }
            double d = 0;
            if (!parseNumber(num, d)) {
                error = "value of " + key + " is not a number: '" + num + "'";
                return std::nullopt;
            }
            // Every --set is kept in order, and a repeated key is stored twice. Renderer applies
            // them one after another, so the last one wins.
            o.sets.emplace_back(id, d);
        } else if (a == "--preset") {
            if (!value(o.preset)) return std::nullopt;
            if (o.preset.empty()) {
                error = "--preset needs a name";
                return std::nullopt;
            }
        } else if (a == "--bpm") {
            if (!value(v)) return std::nullopt;
            if (!parseNumber(v, o.bpm) || o.bpm < 1.0 || o.bpm > 999.0) {
                error = "--bpm expects a tempo between 1 and 999, got '" + v + "'";
                return std::nullopt;
            }
        } else if (a == "--block") {
            if (!value(v)) return std::nullopt;
            double d = 0;
            // The value must be a whole number: "512.0" and "1e3" pass as 512 and 1000, while
            // "2.5" is refused.
            if (!parseNumber(v, d) || d != std::floor(d) || d < 1 || d > 65536) {
                error = "--block expects a whole number of samples from 1 to 65536, got '" + v + "'";
                return std::nullopt;
            }
            o.block = int(d);
        } else if (a == "--tail") {
            if (!value(v)) return std::nullopt;
            // Both ends are allowed: 0 means no tail and 600 is ten minutes.
            if (!parseNumber(v, o.tailSeconds) || o.tailSeconds < 0 || o.tailSeconds > 600) {
                error = "--tail expects seconds from 0 to 600, got '" + v + "'";
                return std::nullopt;
            }
        } else if (a == "--format") {
            if (!value(o.format)) return std::nullopt;
            // Once --format is given, the name of --plugin no longer chooses the format.
            o.formatGiven = true;
            if (o.format != "clap" && o.format != "vst3") {
                error = "--format expects clap or vst3, got '" + o.format + "'";
                return std::nullopt;
            }
        } else if (a == "--plugin") {
            if (!value(o.plugin)) return std::nullopt;
        } else if (a == "--no-progress") {
            o.progress = false;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option '" + a + "' (see --help)";
            return std::nullopt;
        } else {
            // Only one positional argument is allowed, and peer tracks must come through --peer.
            if (!o.input.empty()) {
                error = "more than one input file: '" + o.input + "' and '" + a + "' (peers take --peer)";
                return std::nullopt;
            }
            o.input = a;
        }
    }
    if (o.input.empty()) {
        error = "no input file (see --help)";
        return std::nullopt;
    }
    // Only without --format. Trailing slashes are trimmed, keeping at least one character.
    // "x/Nembrix.vst3/" and "Nembrix.vst3/Contents/x86_64-linux/Nembrix.so" give vst3, while
    // "Nembrix.clap" gives clap.
    if (!o.formatGiven && !o.plugin.empty()) {
        std::string p = o.plugin;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        o.format = (p.size() >= 5 && p.compare(p.size() - 5, 5, ".vst3") == 0) ||
                           p.find(".vst3/") != std::string::npos
                       ? "vst3"
                       : "clap";
    }
    // Checked after every argument is read, so the count covers all --peer options: 16 are
    // refused.
    if (o.peers.size() > size_t(kMaxRenderPeers)) {
        error = "too many --peer files: " + std::to_string(o.peers.size()) + " given, at most " +
                std::to_string(kMaxRenderPeers) +
                " (the registry holds 16 instances, one is the render's own)";
        return std::nullopt;
    }
    // haveOutput catches a missing -o, and the empty check catches -o "". Both give the same
    // message.
    if (!haveOutput || o.output.empty()) {
        error = "no output file: give -o FILE";
        return std::nullopt;
    }
    return o;
}

} // namespace nx::tools
