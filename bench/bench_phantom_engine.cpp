// Cost of the whole engine per block, as one RECV instance runs it: the benchmark's signal (a 220 Hz
// harmonic tone under a 4 Hz envelope plus noise) on the own input and a 330 Hz one from a peer, the pad
// in the middle, analysis in step with the audio, denormals flushed as the plug-in's audio callback flushes
// them. Items are samples: items per second over the rate is the realtime factor of the engine alone.
#include "dsp/PhantomEngine.h"
#include "plugin/ScopedFlushDenormals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

std::vector<float> toneWithNoise(size_t n, double rate, double hz, uint32_t seed) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double env = std::exp(-std::fmod(t, 0.25) * 12.0);
        double tone = 0.0;
        for (int h = 1; h <= 6; ++h) tone += std::sin(2 * std::numbers::pi * hz * h * t) / h;
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        x[i] = float(0.25 * env * tone + 0.02 * (double(seed) / 2147483648.0 - 1.0));
    }
    return x;
}

void BM_PhantomEngineBlock(benchmark::State& state) {
    const double rate = double(state.range(0));
    const int block = int(state.range(1));
    const size_t len = size_t(4 * rate) / size_t(block) * size_t(block);
    const std::vector<float> in = toneWithNoise(len, rate, 220.0, 7);
    const std::vector<float> peer = toneWithNoise(len, rate, 330.0, 1000);
    const nx::ScopedFlushDenormals flushDenormals;
    nx::PhantomEngine engine;
    engine.prepare(rate, block);
    engine.setBpm(120.0f);
    engine.setOfflineMode(true);
    std::vector<float> outL(static_cast<size_t>(block)), outR(static_cast<size_t>(block));
    size_t pos = 0;
    for (auto _ : state) {
        engine.processBlock(in.data() + pos, in.data() + pos, peer.data() + pos, outL.data(), outR.data(),
                            block);
        pos += size_t(block);
        if (pos >= len) pos = 0;
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_PhantomEngineBlock)
    ->Args({48000, 64})
    ->Args({48000, 512})
    ->Args({96000, 512})
    ->ArgNames({"rate", "block"});

} // namespace

// The same engine once its input and its peer have been exactly silent for 20 s: what resting costs.
void BM_PhantomEngineSilent(benchmark::State& state) {
    const double rate = 48000.0;
    const int block = int(state.range(0));
    const size_t len = size_t(rate) / size_t(block) * size_t(block);
    const std::vector<float> in = toneWithNoise(len, rate, 220.0, 7);
    const std::vector<float> peer = toneWithNoise(len, rate, 330.0, 1000);
    const std::vector<float> zeros(static_cast<size_t>(block), 0.0f);
    const nx::ScopedFlushDenormals flushDenormals;
    nx::PhantomEngine engine;
    engine.prepare(rate, block);
    engine.setBpm(120.0f);
    engine.setOfflineMode(true);
    std::vector<float> outL(static_cast<size_t>(block)), outR(static_cast<size_t>(block));
    for (size_t pos = 0; pos < len; pos += size_t(block))
        engine.processBlock(in.data() + pos, in.data() + pos, peer.data() + pos, outL.data(), outR.data(),
                            block);
    for (size_t pos = 0; pos < size_t(20 * rate); pos += size_t(block))
        engine.processBlock(zeros.data(), zeros.data(), zeros.data(), outL.data(), outR.data(), block);
    if (!engine.idle()) state.SkipWithError("the engine did not come to rest");
    for (auto _ : state) {
        engine.processBlock(zeros.data(), zeros.data(), zeros.data(), outL.data(), outR.data(), block);
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_PhantomEngineSilent)->Arg(64)->Arg(512)->ArgName("block");
