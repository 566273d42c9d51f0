// Cost of the rhythmic echo per block. A busy pattern (a transient every 80 ms with eight echoes each, so
// the grain pool stays full) with freeze tails off and on (one 512-point FFT per ending grain); and the
// echo as the engine benchmark runs it: the benchmark's signal (a 220 Hz harmonic tone under a 4 Hz
// envelope plus noise, the peer a 330 Hz one), the pad in the middle, 120 BPM, at 48 and 96 kHz in blocks
// of 64 and 512. Items are samples; the input is computed before timing starts.
#include "bench/BenchSignal.h"
#include "dsp/RhythmicEcho.h"
#include "dsp/XYMorph.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

void BM_RhythmicEchoBlock(benchmark::State& state) {
    const int n = 512;
    const double rate = 48000.0;
    nx::RhythmicEcho echo;
    echo.prepare(rate);
    echo.setGrainEchoes(8);
    echo.setGrainEchoDecay(0.9f);
    echo.setBpm(140.0f);
    echo.setFreeze(state.range(0) ? 1.0f : 0.0f);
    echo.setFreezeTonality(1.0f);
    const int len = 4 * 48000;
    std::vector<float> trigger(static_cast<size_t>(len), 0.0f), source(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) {
        if (i % 3840 < 64) trigger[static_cast<size_t>(i)] = 0.8f * (1.0f - (i % 3840) / 64.0f);
        source[static_cast<size_t>(i)] = 0.3f * std::sin(0.061f * static_cast<float>(i));
    }
    std::vector<float> out(n);
    size_t pos = 0;
    for (auto _ : state) {
        echo.process(trigger.data() + pos, source.data() + pos, out.data(), n);
        pos = (pos + n) % (static_cast<size_t>(len) - n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RhythmicEchoBlock)->Arg(0)->Arg(1)->ArgName("freeze");

void BM_RhythmicEchoEngineSignal(benchmark::State& state) {
    const double rate = double(state.range(0));
    const int block = int(state.range(1));
    const size_t len = size_t(4 * rate) / size_t(block) * size_t(block);
    const std::vector<float> trigger = nx::bench::toneWithNoise(len, rate, 220.0, 7);
    const std::vector<float> source = nx::bench::toneWithNoise(len, rate, 330.0, 1000);
    const nx::AnchorParams a = nx::XYMorph::compute(0.5f, 0.5f, 2.6f);
    nx::RhythmicEcho echo;
    echo.prepare(rate);
    echo.setCharacter(a.character);
    echo.setGrainLpHz(a.grainLpHz);
    echo.setGrainEchoes(a.grainEchoes);
    echo.setGrainEchoDecay(a.grainEchoDecay);
    echo.setBpm(120.0f);
    echo.setFreeze(a.freeze);
    echo.setFreezeTonality(a.freezeTonality);
    echo.setFreezePeaks(a.freezePeaks);
    std::vector<float> out(static_cast<size_t>(block));
    size_t pos = 0;
    for (auto _ : state) {
        echo.process(trigger.data() + pos, source.data() + pos, out.data(), block);
        pos += size_t(block);
        if (pos >= len) pos = 0;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_RhythmicEchoEngineSignal)
    ->Args({48000, 64})
    ->Args({48000, 512})
    ->Args({96000, 512})
    ->ArgNames({"rate", "block"});

} // namespace
