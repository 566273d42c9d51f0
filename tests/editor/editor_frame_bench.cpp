// Benchmark (not a test): what an open editor costs on this machine, and how fast it closes.
//
//   editor_frame_bench cost [--seconds S] [--size WxH] [--audio] [--busy]
//       Runs the plug-in for S seconds with its editor closed, then S seconds with it open in an X11
//       container of W x H (default 960 x 622), and prints the process's CPU time in both runs as a share
//       of one core; the difference is the editor's cost. --audio plays a signal through the plug-in in
//       real time on an audio thread of its own (meters, glows and orbs move); --busy opens the advanced
//       panel and the studio line. Also prints frames drawn per second and the mean time per frame tick
//       (events, drawing, buffer swap), and the share of Mesa's software rasteriser threads.
//   editor_frame_bench close [--format direct|clap|vst3] [--plugin PATH] [--audio] [--runs N]
//       Opens and closes the editor N times (default 20), each time after a random 0.3..0.7 s, and prints
//       the mean and longest time the close call took. direct: the plug-in class in this process; clap and
//       vst3: the deliverables of this build (or PATH) through host/, as a DAW calls them.
//
// Needs DISPLAY; LIBGL_ALWAYS_SOFTWARE=1 for Mesa's llvmpipe (as on machines without a GPU).
#include "host/PluginHost.h"
#include "host/X11ParentWindow.h"
#include "plugin/Nembrix.h"
#include "tests/editor/UITestAccess.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 512;
constexpr double kRate = 44100.0;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads whose name starts with `prefix` (Mesa names its rasteriser
// threads "llvmpipe-N").
double threadCpuSeconds(const char* prefix) {
    double total = 0.0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0.0;
    const long ticks = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (line.compare(open + 1, std::strlen(prefix), prefix) != 0) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
    closedir(dir);
    return total;
}

// One second of input, computed once: a held tone under a plucked note every quarter second, so that the
// meters keep moving the way music moves them.
std::vector<float> makeSignal() {
    std::vector<float> s(static_cast<size_t>(kRate));
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double sincePluck = std::fmod(t, 0.25);
        s[i] = static_cast<float>(0.15 * std::sin(2.0 * M_PI * 220.0 * t) +
                                  0.5 * std::exp(-sincePluck * 12.0) * std::sin(2.0 * M_PI * 330.0 * t));
    }
    return s;
}

// Plays the signal through `process` in real time on a thread of its own while it lives.
class AudioThread {
public:
    template <class Process>
    explicit AudioThread(Process process) {
        thread = std::thread([this, process] {
            const std::vector<float> signal = makeSignal();
            size_t pos = 0;
            auto next = Clock::now();
            while (!stop.load(std::memory_order_acquire)) {
                process(signal.data() + pos);
                pos = (pos + kBlock) % (signal.size() - kBlock);
                next += std::chrono::microseconds(static_cast<int64_t>(kBlock / kRate * 1e6));
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~AudioThread() {
        stop.store(true, std::memory_order_release);
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Options {
    std::string mode;
    double seconds = 5.0;
    int width = 960, height = 622;
    bool audio = false, busy = false;
    std::string format = "direct";
    std::string pluginPath;
    int runs = 20;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--size" && hasValue) {
            if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2) return false;
        } else if (a == "--audio") {
            o.audio = true;
        } else if (a == "--busy") {
            o.busy = true;
        } else if (a == "--format" && hasValue) {
            o.format = argv[++i];
        } else if (a == "--plugin" && hasValue) {
            o.pluginPath = argv[++i];
        } else if (a == "--runs" && hasValue) {
            o.runs = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return (o.mode == "cost" || o.mode == "close") && o.seconds > 0.0 && o.width > 0 && o.height > 0 &&
           o.runs > 0 && (o.format == "direct" || o.format == "clap" || o.format == "vst3");
}

void processDirect(nx::Nembrix& plug, const float* in) {
    double inL[kBlock], outL[kBlock], outR[kBlock];
    for (int i = 0; i < kBlock; ++i) inL[i] = in[i];
    double* ins[2] = {inL, inL};
    double* outs[2] = {outL, outR};
    plug.ProcessBlock(ins, outs, kBlock);
}

int runCost(const Options& o) {
    nx::host::X11ParentWindow parent(o.width, o.height, "Nembrix editor benchmark");
    if (!parent.ok()) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    nx::Nembrix plug;
    plug.OnReset();
    plug.advancedPanelOpen.store(o.busy);
    plug.SetEditorSize(o.width, o.height);
    std::unique_ptr<AudioThread> audio;
    if (o.audio) audio = std::make_unique<AudioThread>([&plug](const float* in) { processDirect(plug, in); });

    // The editor's own CPU: its UI thread and Mesa's rasteriser threads.
    auto editorCpu = [] { return threadCpuSeconds("nembrix-ui") + threadCpuSeconds("llvmpipe"); };
    double uiShare = 0.0;
    auto measure = [&](double& cpuShare, double& editorShare) {
        const double cpu0 = processCpuSeconds(), editor0 = editorCpu(), ui0 = threadCpuSeconds("nembrix-ui");
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpuShare = 100.0 * (processCpuSeconds() - cpu0) / wall;
        editorShare = 100.0 * (editorCpu() - editor0) / wall;
        uiShare = 100.0 * (threadCpuSeconds("nembrix-ui") - ui0) / wall;
    };

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double closedCpu = 0.0, closedEditor = 0.0;
    measure(closedCpu, closedEditor);

    plug.OpenWindow(reinterpret_cast<void*>(parent.id()));
    if (o.busy)
        nx::NembrixUITestAccess::locked(plug.ui,
                                        [&] { nx::NembrixUITestAccess::studioMode(plug.ui) = true; });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // start-up: font atlas, shaders, first frames
    const uint64_t frames0 = nx::NembrixUI::framesDrawnForTesting();
    const uint64_t ticks0 = nx::NembrixUI::drawTimeTotalNs();
    double openCpu = 0.0, openEditor = 0.0;
    measure(openCpu, openEditor);
    const uint64_t frames = nx::NembrixUI::framesDrawnForTesting() - frames0;
    const uint64_t tickNs = nx::NembrixUI::drawTimeTotalNs() - ticks0;
    plug.CloseWindow();
    audio.reset();

    std::printf("editor %dx%d, %s%s, %.1f s per run\n", o.width, o.height, o.audio ? "audio playing" : "idle",
                o.busy ? ", advanced panel and studio line" : "", o.seconds);
    const double fps = static_cast<double>(frames) / o.seconds;
    std::printf("process CPU, editor closed: %6.1f %% of a core\n", closedCpu);
    std::printf("process CPU, editor open:   %6.1f %% of a core (difference %.1f %%)\n", openCpu,
                openCpu - closedCpu);
    std::printf("editor threads: %.1f %% of a core (UI thread %.1f %%, software GL %.1f %%)\n", openEditor,
                uiShare, openEditor - uiShare);
    std::printf("frames drawn: %.1f per second, %.2f ms wall and %.2f ms CPU each\n", fps,
                frames ? static_cast<double>(tickNs) / static_cast<double>(frames) / 1e6 : 0.0,
                frames ? 10.0 * openEditor / fps : 0.0);
    return 0;
}

int runClose(const Options& o) {
    nx::host::X11ParentWindow parent(o.width, o.height, "Nembrix editor benchmark");
    if (!parent.ok()) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pauseMs(300, 700);
    std::vector<double> ms;

    if (o.format == "direct") {
        nx::Nembrix plug;
        plug.OnReset();
        plug.SetEditorSize(o.width, o.height);
        std::unique_ptr<AudioThread> audio;
        if (o.audio)
            audio = std::make_unique<AudioThread>([&plug](const float* in) { processDirect(plug, in); });
        for (int r = 0; r < o.runs; ++r) {
            plug.OpenWindow(reinterpret_cast<void*>(parent.id()));
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
            const auto t0 = Clock::now();
            plug.CloseWindow();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    } else {
        std::string error;
        const std::string path = !o.pluginPath.empty() ? o.pluginPath
                                 : o.format == "clap"  ? NX_CLAP_PATH
                                                       : NX_VST3_PATH;
        auto plug = nx::host::openPlugin(path, &error);
        if (!plug) {
            std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
            return 1;
        }
        nx::host::ProcessSetup setup;
        setup.maxBlock = kBlock;
        if (!plug->activate(setup)) {
            std::fprintf(stderr, "cannot activate the plug-in\n");
            return 1;
        }
        std::unique_ptr<AudioThread> audio;
        if (o.audio) {
            audio = std::make_unique<AudioThread>([&plug](const float* in) {
                float outL[kBlock], outR[kBlock];
                const float* ins[2] = {in, in};
                float* outs[2] = {outL, outR};
                plug->process(ins, outs, kBlock);
            });
        }
        for (int r = 0; r < o.runs; ++r) {
            nx::host::EditorSize size;
            if (!plug->openEditor(parent.id(), 1.0, &size)) {
                std::fprintf(stderr, "cannot open the editor\n");
                return 1;
            }
            const auto until = Clock::now() + std::chrono::milliseconds(pauseMs(rng));
            while (Clock::now() < until) {
                plug->pumpMainThread();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const auto t0 = Clock::now();
            plug->closeEditor();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        audio.reset();
        plug->deactivate();
    }

    double sum = 0.0, longest = 0.0;
    for (double m : ms) {
        sum += m;
        longest = std::max(longest, m);
    }
    std::printf("close through %s, %s: %d closes, mean %.2f ms, longest %.2f ms\n", o.format.c_str(),
                o.audio ? "audio playing" : "idle", o.runs, sum / static_cast<double>(ms.size()), longest);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: editor_frame_bench cost [--seconds S] [--size WxH] [--audio] [--busy]\n"
                             "       editor_frame_bench close [--format direct|clap|vst3] [--plugin PATH] "
                             "[--audio] [--runs N]\n");
        return 2;
    }
    return o.mode == "cost" ? runCost(o) : runClose(o);
}
