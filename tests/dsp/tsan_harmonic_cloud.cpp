// Thread tests of the harmonic cloud, meant for ThreadSanitizer: the sequence-locked buffer under a
// writer and concurrent readers (no copy is ever torn), and the cloud with its worker, an audio thread and
// an editor thread reading the pitch, including re-preparation and destruction while the worker runs. The
// unpaced and racing runs publish frames while the worker still reads an earlier one, which exercises the
// hand-over of the frame slots.
#include "dsp/HarmonicCloud.h"
#include "dsp/SeqLockBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace nx {
namespace {

TEST(SeqLockBuffer, ReadersNeverKeepATornCopy) {
    // The writer fills the whole buffer with one value per write; a consistent copy holds one value
    // throughout, and successive copies of one reader never go back in time.
    constexpr size_t kSize = 2048;
    constexpr int kWrites = 2000;
    SeqLockBuffer buffer;
    buffer.assign(kSize, 0.0f);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0}, kept{0};

    std::thread writer([&] {
        for (int w = 1; w <= kWrites; ++w) {
            buffer.beginWrite();
            for (size_t i = 0; i < kSize; ++i) buffer.store(i, static_cast<float>(w));
            buffer.endWrite();
            if (w % 64 == 0) buffer.clear(); // a clear is a write of zeros like any other
            if (w % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50)); // room for readers
        }
        done.store(true);
    });
    auto reader = [&] {
        std::vector<float> copy(kSize);
        float newest = 0.0f;
        for (bool last = false; !last;) {
            last = done.load(); // one more read once the writer has finished
            if (!buffer.tryCopy(copy.data())) continue;
            kept.fetch_add(1);
            for (float v : copy)
                if (v != copy[0]) {
                    torn.fetch_add(1);
                    break;
                }
            if (copy[0] != 0.0f) {
                if (copy[0] < newest) backwards.fetch_add(1);
                newest = copy[0];
            }
        }
    };
    std::thread r1(reader), r2(reader);
    writer.join();
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(kept.load(), 0);
    EXPECT_EQ(buffer.sequence() % 2, 0u);
}

TEST(HarmonicCloudThreads, AudioWorkerAndEditorRunTogether) {
    HarmonicCloud cloud;
    cloud.prepare(44100);
    std::atomic<bool> stop{false};
    std::atomic<int> editorReads{0};
    std::atomic<bool> editorSawNonFinite{false};

    std::thread editor([&] {
        while (!stop.load()) {
            if (!std::isfinite(cloud.currentF0Hz())) editorSawNonFinite.store(true);
            editorReads.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // Audio: a 220 Hz tone in blocks of 256, paced so that the worker keeps up, until the pitch is found.
    std::vector<float> in(256), out(256);
    double phase = 0.0;
    auto block = [&](double rate, double hz) {
        for (float& v : in) {
            v = 0.5f * static_cast<float>(std::sin(phase));
            phase = std::fmod(phase + 2.0 * std::numbers::pi * hz / rate, 2.0 * std::numbers::pi);
        }
        cloud.process(in.data(), out.data(), 256);
    };
    bool found = false;
    for (int b = 0; b < 20000 && !found; ++b) {
        block(44100, 220);
        found = std::fabs(cloud.currentF0Hz() - 220.0f) < 2.0f;
        if (b % 2) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(found);

    // Re-preparation while the worker may be mid-copy or mid-analysis, then more audio at the new rate.
    for (int round = 0; round < 5; ++round) {
        cloud.prepare(round % 2 ? 44100 : 48000);
        for (int b = 0; b < 40; ++b) block(48000, 330);
    }
    stop.store(true);
    editor.join();
    EXPECT_FALSE(editorSawNonFinite.load());
    EXPECT_GT(editorReads.load(), 0);
}

TEST(HarmonicCloudThreads, WorkerAndAudioThreadRacingForFramesGiveTheOfflineOutput) {
    // The audio thread runs with irregular pauses, so that some frames are analysed by the worker, some
    // taken back by the audio thread before the worker starts them, and some computed by both; whoever
    // analyses, the output is the offline render's, bit for bit.
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 128;
    std::vector<float> x(static_cast<size_t>(kRate) / kBlock * kBlock);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double hz = t < 0.5 ? 220.0 : 330.0;
        x[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * hz * t) +
                                  0.1 * std::sin(2.0 * std::numbers::pi * 3.0 * hz * t));
    }
    uint32_t audioAnalyses = 0;
    auto render = [&](bool offline) {
        HarmonicCloud cloud;
        cloud.setOfflineMode(offline);
        cloud.prepare(kRate);
        std::vector<float> out(x.size());
        for (size_t o = 0; o < x.size(); o += kBlock) {
            cloud.process(x.data() + o, out.data() + o, kBlock);
            const size_t b = o / kBlock;
            if (!offline && b % 7 < 3) std::this_thread::sleep_for(std::chrono::microseconds(300 * (b % 5)));
        }
        if (!offline) audioAnalyses = cloud.audioThreadAnalyses();
        return out;
    };
    const std::vector<float> offline = render(true);
    const std::vector<float> racing = render(false);
    // Both sides analysed: the worker delivered some frames, the audio thread took others.
    const uint32_t hops = static_cast<uint32_t>(x.size() / HarmonicCloud::kHopSize);
    EXPECT_GT(audioAnalyses, 0u);
    EXPECT_LT(audioAnalyses, hops);
    std::printf("audio thread analysed %u of %u frames\n", audioAnalyses, hops);
    size_t firstDifference = x.size();
    for (size_t i = 0; i < x.size() && firstDifference == x.size(); ++i)
        if (std::memcmp(&offline[i], &racing[i], sizeof(float)) != 0) firstDifference = i;
    EXPECT_EQ(firstDifference, x.size()) << "outputs differ from sample " << firstDifference;
}

TEST(HarmonicCloudThreads, UnpacedAudioWithResetsAndNewRatesGivesTheOfflineOutput) {
    // The audio thread never waits: every publish may find the worker asleep, waking or busy, and a reset
    // or a new rate in the middle restarts the analysis on both sides. Whoever analysed, the output is the
    // offline render's with the same events at the same places.
    constexpr int kBlock = 256;
    std::vector<float> x(static_cast<size_t>(96000) / kBlock * kBlock);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (t < 1.0 ? 247.0 : 165.0) * t) +
                                  0.1 * std::sin(2.0 * std::numbers::pi * 741.0 * t));
    }
    auto render = [&](bool offline) {
        HarmonicCloud cloud;
        cloud.setOfflineMode(offline);
        cloud.prepare(48000.0);
        std::vector<float> out(x.size());
        for (size_t o = 0; o < x.size(); o += kBlock) {
            if (o == x.size() / kBlock / 3 * kBlock) cloud.reset();
            if (o == 2 * x.size() / kBlock / 3 * kBlock) cloud.prepare(44100.0);
            cloud.process(x.data() + o, out.data() + o, kBlock);
        }
        return out;
    };
    const std::vector<float> offline = render(true);
    double energy = 0.0;
    for (float v : offline) energy += double(v) * v;
    EXPECT_GT(energy, 1.0); // the clouds sound
    for (int run = 0; run < 3; ++run) {
        const std::vector<float> unpaced = render(false);
        EXPECT_EQ(std::memcmp(offline.data(), unpaced.data(), x.size() * sizeof(float)), 0) << "run " << run;
    }
}

TEST(HarmonicCloudThreads, DestructionStopsTheWorkerWhateverItIsDoing) {
    // Destroyed right after preparation (the worker may still be starting), during analysis, and after
    // a moment of idling; each destruction joins the worker.
    for (int i = 0; i < 20; ++i) {
        auto cloud = std::make_unique<HarmonicCloud>();
        cloud->prepare(48000);
        std::vector<float> in(2048), out(2048);
        for (size_t j = 0; j < in.size(); ++j) in[j] = std::sin(0.05f * static_cast<float>(j));
        if (i % 3 != 0) cloud->process(in.data(), out.data(), 2048);
        if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_TRUE(cloud->workerRunning());
        cloud.reset();
    }
}

TEST(HarmonicCloudThreads, AudioThreadsOfManyCloudsShareTheAnalysisThreads) {
    // Four audio threads, each with clouds of its own that come and go (a cloud made, run unpaced for a
    // while, destroyed, the next made), all on the process's shared analysis threads: every cloud's output
    // is the offline render's, whoever analysed its frames.
    constexpr double kRate = 44100.0;
    constexpr int kBlock = 256;
    std::vector<float> x(static_cast<size_t>(kRate / 2) / kBlock * kBlock);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 196.0 * t) +
                                  0.1 * std::sin(2.0 * std::numbers::pi * 392.0 * t));
    }
    std::vector<float> offline(x.size());
    {
        HarmonicCloud cloud;
        cloud.setOfflineMode(true);
        cloud.prepare(kRate);
        for (size_t o = 0; o < x.size(); o += kBlock) cloud.process(x.data() + o, offline.data() + o, kBlock);
    }
    std::atomic<int> different{0}, workerFrames{0};
    auto audio = [&](int seed) {
        for (int round = 0; round < 3; ++round) {
            HarmonicCloud cloud;
            cloud.prepare(kRate);
            std::vector<float> out(x.size());
            for (size_t o = 0; o < x.size(); o += kBlock) {
                cloud.process(x.data() + o, out.data() + o, kBlock);
                if ((o / kBlock + size_t(seed)) % 5 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            workerFrames.fetch_add(int(cloud.workerAnalyses()));
            if (std::memcmp(out.data(), offline.data(), x.size() * sizeof(float)) != 0)
                different.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(audio, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(different.load(), 0);
    EXPECT_GT(workerFrames.load(), 0);
}

} // namespace
} // namespace nx
