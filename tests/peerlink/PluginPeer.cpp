// A stand-in host process running one Nembrix instance on a given registry segment, driven line by line
// over stdin by the registry tests. Usage:
//   nx_plugin_peer SEGMENT
// Commands, one reply line each:
//   make <mode>                          -> ok <connected 0|1> <slot>   (44100 Hz, 512-sample blocks)
//   tone <blocks> <n> <ampL> <ampR>      -> ok <samples so far>         (toneSample stream, continuous)
//   play <ampL> <ampR>                   -> ok    an audio thread processes 512-sample blocks in real time
//   stop                                 -> ok    the audio thread stops (the host stops calling process)
//   bypass <0|1>                         -> ok
//   name <text>                          -> ok    SetInstanceName
//   state                                -> ok <connected 0|1> <slot> <instanceId> <name>
#include "plugin/Nembrix.h"
#include "plugin/NembrixParams.h"
#include "tests/peerlink/PeerPattern.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<nx::Nembrix> plug;
long t = 0; // samples processed so far (the tone's phase)

void processTone(int blocks, int n, double ampL, double ampR) {
    std::vector<double> l(size_t(n > 0 ? n : 0)), r(l.size()), outL(l.size()), outR(l.size());
    double* ins[2] = {l.data(), r.data()};
    double* outs[2] = {outL.data(), outR.data()};
    for (int b = 0; b < blocks; ++b) {
        for (int k = 0; k < n; ++k, ++t) {
            l[size_t(k)] = nx::test::toneSample(ampL, t);
            r[size_t(k)] = nx::test::toneSample(ampR, t);
        }
        plug->ProcessBlock(ins, outs, n);
    }
}

// A real-time audio thread: one 512-sample block per 11.6 ms.
class Player {
public:
    void start(double ampL, double ampR) {
        stop();
        mRun = true;
        mThread = std::thread([this, ampL, ampR] {
            auto next = std::chrono::steady_clock::now();
            while (mRun) {
                processTone(1, 512, ampL, ampR);
                next += std::chrono::microseconds(11610);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        mRun = false;
        if (mThread.joinable()) mThread.join();
    }
    ~Player() { stop(); }

private:
    std::atomic<bool> mRun{false};
    std::thread mThread;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nx_plugin_peer SEGMENT\n");
        return 2;
    }
    setenv("NEMBRIX_REGISTRY", argv[1], 1);
    Player player;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::string reply = "err unknown command";
        if (verb == "make") {
            int mode = 0;
            in >> mode;
            player.stop();
            plug = std::make_unique<nx::Nembrix>();
            plug->SetSampleRate(44100.0);
            plug->SetBlockSize(512);
            plug->SetChannelsConnected(2, 2);
            plug->OnReset();
            plug->GetParam(nx::kParamMode)->Set(mode);
            plug->OnParamChange(nx::kParamMode);
            reply = "ok " + std::to_string(plug->shm.isConnected() ? 1 : 0) + " " +
                    std::to_string(plug->shm.slotIndex());
        } else if (verb == "tone" && plug) {
            int blocks = 0, n = 0;
            double ampL = 0, ampR = 0;
            in >> blocks >> n >> ampL >> ampR;
            processTone(blocks, n, ampL, ampR);
            reply = "ok " + std::to_string(t);
        } else if (verb == "play" && plug) {
            double ampL = 0, ampR = 0;
            in >> ampL >> ampR;
            player.start(ampL, ampR);
            reply = "ok";
        } else if (verb == "stop") {
            player.stop();
            reply = "ok";
        } else if (verb == "bypass" && plug) {
            int on = 0;
            in >> on;
            plug->GetParam(nx::kParamBypass)->Set(on);
            plug->OnParamChange(nx::kParamBypass);
            reply = "ok";
        } else if (verb == "name" && plug) {
            std::string text;
            std::getline(in >> std::ws, text);
            plug->SetInstanceName(text.c_str());
            reply = "ok";
        } else if (verb == "state" && plug) {
            char name[nx::Nembrix::kNameBytes];
            plug->getInstanceName(name, sizeof name);
            char buf[160];
            std::snprintf(buf, sizeof buf, "ok %d %d %" PRIu64 " %s", plug->shm.isConnected() ? 1 : 0,
                          plug->shm.slotIndex(), plug->shm.instanceId(), name);
            reply = buf;
        }
        std::fputs((reply + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    player.stop();
    plug.reset();
    return 0;
}
