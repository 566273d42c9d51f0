// The harmonic cloud's worker: it sleeps without a timer while no frame comes, is woken by the audio
// thread's publish and analyses each frame before the next hop needs it, however fast the frames come; and
// whoever analyses a frame, the output is the offline render's bit for bit.
#include "dsp/HarmonicCloud.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace nx {
namespace {

constexpr double kRate = 48000.0;
constexpr int kHop = HarmonicCloud::kHopSize;

// A melody of plucked harmonic notes, one every 0.25 s.
std::vector<float> melody(size_t n) {
    constexpr double kHz[] = {220.0, 330.0, 262.0, 196.0, 440.0, 147.0};
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        const int note = int(t / 0.25);
        const double local = t - 0.25 * note, f = kHz[note % 6];
        x[i] = float(0.4 * std::exp(-4.0 * local) *
                     (std::sin(2.0 * std::numbers::pi * f * local) +
                      0.4 * std::sin(4.0 * std::numbers::pi * f * local)));
    }
    return x;
}

// Waits up to two seconds for the worker to have delivered `count` analyses.
bool workerDelivers(const HarmonicCloud& c, uint32_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (c.workerAnalyses() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<float> offlineRender(const std::vector<float>& x, int block) {
    HarmonicCloud c;
    c.setOfflineMode(true);
    c.prepare(kRate);
    std::vector<float> out(x.size());
    for (size_t o = 0; o < x.size(); o += size_t(block)) c.process(x.data() + o, out.data() + o, block);
    return out;
}

TEST(HarmonicWorker, IdleWorkerSleepsUntilAFrameIsPublishedAndThenAnalysesIt) {
    HarmonicCloud c;
    c.prepare(kRate);
    const std::vector<float> x = melody(size_t(4 * kHop));
    std::vector<float> out(x.size());
    c.process(x.data(), out.data(), kHop); // the first frame
    ASSERT_TRUE(workerDelivers(c, 1));

    // Nothing published: the worker has no timer, so it does not wake at all (a 2 ms poll would have
    // woken about 50 times).
    const uint32_t wakes = c.workerWakeUps();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.workerWakeUps(), wakes);

    // One more frame: the publish alone wakes the worker, and it analyses the frame.
    c.process(x.data() + kHop, out.data() + kHop, kHop);
    EXPECT_TRUE(workerDelivers(c, 2));
    EXPECT_LE(c.workerWakeUps(), wakes + 2);
}

TEST(HarmonicWorker, FramesPublishedFasterThanRealTimeAreAllAnalysedByTheWorker) {
    // One hop per block, the next block as soon as the worker has delivered: frames come far faster than
    // real time (a hop is 10.7 ms of audio), and the worker analyses every one of them in time, so the
    // audio thread never has to; the output is the offline render's.
    const std::vector<float> x = melody(size_t(kRate) / kHop * kHop);
    HarmonicCloud c;
    c.prepare(kRate);
    std::vector<float> out(x.size());
    uint32_t frames = 0;
    for (size_t o = 0; o < x.size(); o += kHop) {
        c.process(x.data() + o, out.data() + o, kHop);
        ASSERT_TRUE(workerDelivers(c, ++frames)) << "frame " << frames << " was never analysed";
    }
    EXPECT_EQ(c.audioThreadAnalyses(), 0u);
    EXPECT_EQ(c.workerAnalyses(), frames);
    // Woken once per frame at most (plus once when it started): it never polls.
    EXPECT_LE(c.workerWakeUps(), frames + 1);
    const std::vector<float> offline = offlineRender(x, kHop);
    EXPECT_EQ(std::memcmp(out.data(), offline.data(), out.size() * sizeof(float)), 0);
}

TEST(HarmonicWorker, FramesOfZerosAreNotAnalysedAndFadeAsAnalysed) {
    // A tone, then exact silence: once a whole frame is zeros its analysis is known (no pitch: the
    // amplitudes halve, the fundamental stays), so neither the worker nor the audio thread runs one, and
    // the output is still the offline render's, which analyses every frame.
    const size_t toneHops = 40, silentHops = 40;
    std::vector<float> x = melody(toneHops * kHop);
    x.resize((toneHops + silentHops) * kHop, 0.0f);
    HarmonicCloud c;
    c.prepare(kRate);
    std::vector<float> out(x.size());
    uint32_t frames = 0;
    for (size_t o = 0; o < toneHops * kHop; o += kHop) {
        c.process(x.data() + o, out.data() + o, kHop);
        ASSERT_TRUE(workerDelivers(c, ++frames));
    }
    // The three frames that still reach back into the tone are analysed; from the fourth on, none.
    for (size_t o = toneHops * kHop; o < x.size(); o += kHop) {
        c.process(x.data() + o, out.data() + o, kHop);
        if (o < (toneHops + 3) * kHop) {
            ASSERT_TRUE(workerDelivers(c, ++frames));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // room for any analysis that should not come
    EXPECT_EQ(c.workerAnalyses(), frames);
    EXPECT_EQ(c.audioThreadAnalyses(), 0u);
    const std::vector<float> offline = offlineRender(x, kHop);
    EXPECT_EQ(std::memcmp(out.data(), offline.data(), out.size() * sizeof(float)), 0);
    double tail = 0.0;
    for (size_t i = x.size() - kHop; i < x.size(); ++i) tail = std::max(tail, double(std::fabs(out[i])));
    EXPECT_LT(tail, 1e-6); // faded
}

TEST(HarmonicWorker, AsFastAsPossibleGivesTheOfflineOutputAtEveryBlockSize) {
    // No waiting at all: the worker delivers some frames, the audio thread takes the others, and the
    // output does not depend on which.
    const std::vector<float> x = melody(size_t(1.5 * kRate) / 512 * 512);
    for (const int block : {64, 512}) {
        const std::vector<float> offline = offlineRender(x, block);
        HarmonicCloud c;
        c.prepare(kRate);
        std::vector<float> out(x.size());
        for (size_t o = 0; o < x.size(); o += size_t(block)) c.process(x.data() + o, out.data() + o, block);
        // Every latched frame (all but the last published) was analysed by one side or both.
        EXPECT_GE(c.audioThreadAnalyses() + c.workerAnalyses(), x.size() / kHop - 1);
        EXPECT_EQ(std::memcmp(out.data(), offline.data(), out.size() * sizeof(float)), 0)
            << "blocks of " << block;
    }
}

// Threads of this process, from /proc.
int processThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(HarmonicWorker, CloudsShareTheProcesssAnalysisThreadsAndEachGetsEveryFrame) {
    // Sixteen clouds, each hearing its own melody, hop by hop in step as a host runs sixteen instances:
    // a handful of shared threads (not one per cloud) analyse every frame of every cloud in time, half the
    // clouds leave in the middle without disturbing the others, and the threads end with the last cloud.
    constexpr int kClouds = 16;
    const int before = processThreads();
    const size_t hops = size_t(kRate) / kHop;
    std::vector<std::vector<float>> inputs, outputs;
    std::vector<std::unique_ptr<HarmonicCloud>> clouds;
    for (int c = 0; c < kClouds; ++c) {
        std::vector<float> x = melody((hops + size_t(c)) * kHop);
        x.erase(x.begin(), x.begin() + c * kHop); // each cloud its own place in the melody
        inputs.push_back(std::move(x));
        outputs.emplace_back(hops * kHop);
        clouds.push_back(std::make_unique<HarmonicCloud>());
        clouds.back()->prepare(kRate);
    }
    const int during = processThreads();
    EXPECT_GE(during, before + 1);
    EXPECT_LE(during, before + 4) << "one analysis thread per cloud";
    for (size_t h = 0; h < hops; ++h) {
        if (h == hops / 2) // half of them leave
            for (int c = 1; c < kClouds; c += 2) clouds[size_t(c)].reset();
        for (int c = 0; c < kClouds; ++c)
            if (clouds[size_t(c)])
                clouds[size_t(c)]->process(inputs[size_t(c)].data() + h * kHop,
                                           outputs[size_t(c)].data() + h * kHop, kHop);
        for (const auto& cloud : clouds) {
            if (cloud) {
                ASSERT_TRUE(workerDelivers(*cloud, uint32_t(h + 1))) << "hop " << h;
            }
        }
    }
    for (int c = 0; c < kClouds; c += 2) {
        EXPECT_EQ(clouds[size_t(c)]->audioThreadAnalyses(), 0u) << "cloud " << c;
        const std::vector<float> offline = offlineRender(inputs[size_t(c)], kHop);
        EXPECT_EQ(std::memcmp(outputs[size_t(c)].data(), offline.data(), offline.size() * sizeof(float)), 0)
            << "cloud " << c;
    }
    clouds.clear();
    EXPECT_EQ(processThreads(), before);
}

} // namespace
} // namespace nx
