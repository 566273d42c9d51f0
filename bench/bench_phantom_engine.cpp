// Cost of the whole engine per block, as one RECV instance runs it: the benchmark's signal (a 220 Hz
// harmonic tone under a 4 Hz envelope plus noise) on the own input and a 330 Hz one from a peer, the pad
// in the middle, analysis in step with the audio, denormals flushed as the plug-in's audio callback flushes
// them. Items are samples: items per second over the rate is the realtime factor of the engine alone.
#include "bench/BenchSignal.h"
#include "dsp/PhantomEngine.h"
#include "plugin/ScopedFlushDenormals.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// An engine prepared as the plug-in prepares it, with seconds of the benchmark's signal to feed it.
struct EngineRun {
    double rate;
    int block;
    size_t len;
    std::vector<float> in, peer, outL, outR;
    nx::PhantomEngine engine;

    EngineRun(double r, int b, double seconds)
        : rate(r), block(b), len(size_t(seconds * r) / size_t(b) * size_t(b)),
          in(nx::bench::toneWithNoise(len, r, 220.0, 7)), peer(nx::bench::toneWithNoise(len, r, 330.0, 1000)),
          outL(static_cast<size_t>(b)), outR(static_cast<size_t>(b)) {
        engine.prepare(rate, block);
        engine.setBpm(120.0f);
        engine.setOfflineMode(true);
    }
    void process(const float* own, const float* peers) {
        engine.processBlock(own, own, peers, outL.data(), outR.data(), block);
        benchmark::DoNotOptimize(outL.data());
    }
};

void BM_PhantomEngineBlock(benchmark::State& state) {
    const nx::ScopedFlushDenormals flushDenormals;
    EngineRun run(double(state.range(0)), int(state.range(1)), 4.0);
    size_t pos = 0;
    for (auto _ : state) {
        run.process(run.in.data() + pos, run.peer.data() + pos);
        pos += size_t(run.block);
        if (pos >= run.len) pos = 0;
    }
    state.SetItemsProcessed(state.iterations() * run.block);
}
BENCHMARK(BM_PhantomEngineBlock)
    ->Args({48000, 64})
    ->Args({48000, 512})
    ->Args({96000, 512})
    ->ArgNames({"rate", "block"});

// The same engine once its input and its peer have been exactly silent for 20 s: what resting costs.
void BM_PhantomEngineSilent(benchmark::State& state) {
    const nx::ScopedFlushDenormals flushDenormals;
    EngineRun run(48000.0, int(state.range(0)), 1.0);
    const std::vector<float> zeros(static_cast<size_t>(run.block), 0.0f);
    for (size_t pos = 0; pos < run.len; pos += size_t(run.block))
        run.process(run.in.data() + pos, run.peer.data() + pos);
    for (size_t pos = 0; pos < size_t(20 * run.rate); pos += size_t(run.block))
        run.process(zeros.data(), zeros.data());
    if (!run.engine.idle()) state.SkipWithError("the engine did not come to rest");
    for (auto _ : state) run.process(zeros.data(), zeros.data());
    state.SetItemsProcessed(state.iterations() * run.block);
}
BENCHMARK(BM_PhantomEngineSilent)->Arg(64)->Arg(512)->ArgName("block");

} // namespace
