// Test helper: a stand-in DAW process holding Nembrix instances of the built deliverables, on the registry
// segment named by its only argument, driven line by line over stdin. Usage:
//   nx_peers_host SEGMENT
// Commands, one reply line each ("ok ..." or "err ..."):
//   load clap|vst3     -> ok <index>     loads and activates one more instance (48 kHz, 512-sample blocks)
//   play <index> <amp> -> ok             processes a 1 kHz sine of that amplitude on both channels, paced in
//                                        real time, on an audio thread of its own, until "stop"
//   stop <index>       -> ok             stops processing (the instance stays)
//   name <index> <text> -> ok            renames it as a restored project does: the instance name in its
//                                        state (offset 8, 64 bytes), then a new set-up (stopped first)
//   pid                -> ok <pid>
#include "host/PluginHost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef NX_CLAP_PATH
#error "NX_CLAP_PATH and NX_VST3_PATH must name the built deliverables"
#endif

namespace {

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

struct Instance {
    std::unique_ptr<nx::host::PluginHost> host;
    std::thread audio;
    std::atomic<bool> run{false};
    long t = 0;

    void stop() {
        run.store(false);
        if (audio.joinable()) audio.join();
    }
    void play(double amp) {
        stop();
        run.store(true);
        audio = std::thread([this, amp] {
            std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
            const auto start = std::chrono::steady_clock::now();
            for (long b = 0; run.load(); ++b) {
                for (int k = 0; k < kBlock; ++k, ++t)
                    l[size_t(k)] = r[size_t(k)] =
                        float(amp * std::sin(2.0 * 3.14159265358979323846 * 1000.0 * double(t) / kRate));
                const float* in[2] = {l.data(), r.data()};
                float* out[2] = {ol.data(), orr.data()};
                host->process(in, out, kBlock);
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(int64_t((b + 1) * kBlock * 1e6 / kRate)));
            }
        });
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nx_peers_host SEGMENT\n");
        return 2;
    }
    setenv("NEMBRIX_REGISTRY", argv[1], 1);
    std::vector<std::unique_ptr<Instance>> instances;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::string reply = "err unknown command";
        int index = -1;
        if (verb == "load") {
            std::string format;
            in >> format;
            std::string err;
            auto h = nx::host::openPlugin(format == "vst3" ? NX_VST3_PATH : NX_CLAP_PATH, &err);
            nx::host::ProcessSetup setup;
            setup.sampleRate = kRate;
            setup.maxBlock = kBlock;
            if (!h) {
                reply = "err " + err;
            } else if (!h->activate(setup)) {
                reply = "err cannot activate";
            } else {
                instances.push_back(std::make_unique<Instance>());
                instances.back()->host = std::move(h);
                reply = "ok " + std::to_string(instances.size() - 1);
            }
        } else if ((verb == "play" || verb == "stop") && (in >> index) && index >= 0 &&
                   size_t(index) < instances.size()) {
            double amp = 0.0;
            if (verb == "play" && (in >> amp))
                instances[size_t(index)]->play(amp);
            else
                instances[size_t(index)]->stop();
            reply = "ok";
        } else if (verb == "name" && (in >> index) && index >= 0 && size_t(index) < instances.size()) {
            std::string text;
            std::getline(in >> std::ws, text);
            Instance& inst = *instances[size_t(index)];
            inst.stop();
            std::vector<uint8_t> state;
            constexpr size_t kNameAt = 8, kNameBytes = 64;
            nx::host::ProcessSetup setup;
            setup.sampleRate = kRate;
            setup.maxBlock = kBlock;
            if (!inst.host->saveState(state) || state.size() < kNameAt + kNameBytes) {
                reply = "err no state";
            } else {
                std::fill(state.begin() + kNameAt, state.begin() + kNameAt + kNameBytes, uint8_t(0));
                std::copy_n(text.begin(), std::min(text.size(), kNameBytes - 1), state.begin() + kNameAt);
                inst.host->deactivate();
                reply =
                    inst.host->loadState(state) && inst.host->activate(setup) ? "ok" : "err state refused";
            }
        } else if (verb == "pid") {
            reply = "ok " + std::to_string(getpid());
        }
        std::fputs((reply + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    for (auto& i : instances) i->stop();
    return 0;
}
