// The engine against its plain scalar reference (tests/dsp/reference, namespace nx::ref) on real signals:
// every layer before the post-mix shaper within 1e-6 of full scale of the reference's, and the final
// output at least 80 dB above its difference to the reference, at every pad corner and with the advanced
// overrides. Both run their pitch analysis in step with the audio, so they latch the same analyses.
#include "dsp/HarmonicAnalyser.h"
#include "dsp/HarmonicCloud.h"
#include "dsp/PhantomEngine.h"
#include "dsp/PostMixShaper.h"
#include "dsp/RhythmicEcho.h"
#include "dsp/SpectralWashV8.h"
#include "dsp/XYMorph.h"
#include "tests/dsp/reference/HarmonicAnalyser.h"
#include "tests/dsp/reference/HarmonicCloud.h"
#include "tests/dsp/reference/PhantomEngine.h"
#include "tests/dsp/reference/PostMixShaper.h"
#include "tests/dsp/reference/RhythmicEcho.h"
#include "tests/dsp/reference/SpectralWashV8.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Every material is generated at this rate; the analysis test prepares its analysers at 44.1 and
// 96 kHz too but still feeds them these 48 kHz samples.
constexpr double kRate = 48000.0;
// Every process call below passes exactly this many samples, so any buffer they walk must be a
// whole number of blocks or the last call reads and writes past its end.
constexpr int kBlock = 256;
constexpr double kPi = std::numbers::pi;

// One test input: the own stereo pair and the peer track, all three of the same length, which the
// loops below take from `l`.
struct Material {
    std::string name;
    std::vector<float> l, r, peer;
};

// Xorshift with shifts 13, 17 and 5; a zero state stays zero forever, so every seed used here is
// nonzero.
uint32_t xorshift(uint32_t& s) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
}
// Maps the 32-bit state onto [-1, 1): 0 gives -1, 2^31 gives 0, and the largest state gives just
// under 1.
float noiseSample(uint32_t& s) {
    return float(double(xorshift(s)) / 2147483648.0 - 1.0);
}

// The benchmark's signal: a 220 Hz harmonic tone under a 4 Hz envelope plus noise; the peer is the same
// kind of signal at 330 Hz.
Material benchSignal(size_t n) {
    // Two generators, so the peer's noise is not the own input's noise shifted by one draw.
    Material m{"bench signal", std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    uint32_t a = 7, b = 1000;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        // The envelope restarts every 250 ms (4 Hz); at t = 0.1 s it is exp(-1.2), about 0.30.
        const double env = std::exp(-std::fmod(t, 0.25) * 12.0);
        double tone = 0.0, peerTone = 0.0;
        for (int h = 1; h <= 6; ++h) {
            // Harmonic h at amplitude 1/h; six of them sum to at most about 2.45, so 0.25 times
            // that stays near 0.61 before the noise.
            tone += std::sin(2 * kPi * 220.0 * h * t) / h;
            peerTone += std::sin(2 * kPi * 330.0 * h * t) / h;
        }
        // Left and right are identical here, so monoOf returns exactly `l` for this material.
        m.l[i] = m.r[i] = float(0.25 * env * tone + 0.02 * noiseSample(a));
        m.peer[i] = float(0.25 * env * peerTone + 0.02 * noiseSample(b));
    }
    return m;
}

// A melody of plucked notes on the own input and a drum pattern (kick and noisy snare) on the peer.
Material melodyWithDrums(size_t n) {
    constexpr double kNotesHz[] = {196.0, 246.94, 293.66, 392.0, 329.63, 261.63};
    Material m{"melody with drum peer", std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    uint32_t s = 99;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        // A new note every 375 ms, cycling through the six pitches; at t = 1.0 s the note index is
        // 2, so f = 293.66 Hz with local = 0.25 s.
        const int note = int(t / 0.375);
        const double local = t - 0.375 * note;
        const double f = kNotesHz[note % 6];
        // The 4π and 6π terms are the second and third partials of f, each restarting in phase
        // with the note.
        const double v = 0.35 * std::exp(-2.5 * local) *
                         (std::sin(2 * kPi * f * local) + 0.5 * std::sin(4 * kPi * f * local) +
                          0.25 * std::sin(6 * kPi * f * local));
        m.l[i] = float(v);
        // The right channel is 0.8 of the left, so the two channels differ and their mono mix is
        // 0.9 v.
        m.r[i] = float(0.8 * v);
        const double beat = std::fmod(t, 0.5);
        // Half-second beats alternate, kick in even halves and snare in odd ones: t = 0.7 s is a
        // snare 0.2 s into its beat.
        const bool snare = int(t / 0.5) % 2 == 1;
        // The generator advances only in snare halves, because noiseSample is called only on that
        // branch.
        const double drum = snare ? 0.3 * std::exp(-30.0 * beat) * noiseSample(s)
                                  : 0.6 * std::exp(-12.0 * beat) * std::sin(2 * kPi * 55.0 * beat);
        m.peer[i] = float(drum);
    }
    return m;
}

// 40 ms bursts of loud noise every 300 ms on both inputs.
Material noiseBursts(size_t n) {
    Material m{"noise bursts", std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    uint32_t s = 4242;
    for (size_t i = 0; i < n; ++i) {
        // On for the first 40 ms of every 300 ms.
        const bool on = std::fmod(double(i) / kRate, 0.3) < 0.04;
        // Three draws per sounding sample, in the order left, right, peer, from one generator;
        // silent samples draw none, so each burst continues the same noise sequence.
        m.l[i] = on ? 0.7f * noiseSample(s) : 0.0f;
        m.r[i] = on ? 0.7f * noiseSample(s) : 0.0f;
        m.peer[i] = on ? 0.4f * noiseSample(s) : 0.0f;
    }
    return m;
}

// One second of exact silence, then the melody and drums.
Material silenceToSound(size_t n) {
    // Clamped to n so that n - quiet cannot wrap around when less than a second is asked for.
    const size_t quiet = std::min(n, size_t(kRate));
    // The melody starts from its own t = 0 after the silence, its first note plucked at the
    // one-second mark.
    const Material sound = melodyWithDrums(n - quiet);
    // These vectors start value-initialised, so the first second is exact zeros.
    Material m{"silence to sound", std::vector<float>(quiet), std::vector<float>(quiet),
               std::vector<float>(quiet)};
    m.l.insert(m.l.end(), sound.l.begin(), sound.l.end());
    m.r.insert(m.r.end(), sound.r.begin(), sound.r.end());
    m.peer.insert(m.peer.end(), sound.peer.begin(), sound.peer.end());
    return m;
}

std::vector<Material> materials(size_t n) {
    // Each test walks all four materials, each built to the same length n.
    return {benchSignal(n), melodyWithDrums(n), noiseBursts(n), silenceToSound(n)};
}

// A pad position in x and y plus a mask whose bit i replaces anchor field i with kOverrides[i].
struct Setting {
    const char* name;
    float x, y;
    unsigned overrideMask;
};
// The four corners, the centre, and the centre with every override at a telling value.
constexpr Setting kSettings[] = {
    {"Whisper", 0.0f, 0.0f, 0u},  {"Poltergeist", 1.0f, 0.0f, 0u}, {"Abyss", 0.0f, 1.0f, 0u},
    {"Monolith", 1.0f, 1.0f, 0u}, {"centre", 0.5f, 0.5f, 0u},      {"centre, overrides", 0.5f, 0.5f, 0x1FFu},
};
// character, saturation, darkness, ducking, stereoWidth, predelayMs, washLpHz, freeze, freezeTonality
constexpr float kOverrides[9] = {0.9f, 0.8f, 0.6f, 0.7f, 1.8f, 120.0f, 3000.0f, 1.0f, 2.0f};

// Starts from XYMorph::compute at the pad position and then overwrites the masked fields; mask 0x5
// sets bits 0 and 2, giving character 0.9 and darkness 0.6, and 0x1FF replaces all nine.
nx::AnchorParams anchorsFor(const Setting& s) {
    nx::AnchorParams a = nx::XYMorph::compute(s.x, s.y, 2.6f);
    // This order must match kOverrides and the argument order of setAdvancedOverrides below, or a
    // mask bit would override the wrong field.
    float* fields[9] = {&a.character,  &a.saturation, &a.darkness, &a.ducking,       &a.stereoWidth,
                        &a.predelayMs, &a.washLpHz,   &a.freeze,   &a.freezeTonality};
    for (int i = 0; i < 9; ++i)
        if (s.overrideMask & (1u << i)) *fields[i] = kOverrides[i];
    return a;
}

// Largest |a - b|.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // Walks the length of `a`, so `b` must be at least as long.
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, double(std::fabs(a[i] - b[i])));
    return d;
}

// Plain average of the two channels in float.
std::vector<float> monoOf(const Material& m) {
    std::vector<float> mono(m.l.size());
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = (m.l[i] + m.r[i]) * 0.5f;
    return mono;
}

// 3 × 48000 = 144000 samples, cut to 562 blocks of 256 = 143872, so the component loops, which
// always pass kBlock, end exactly at the buffer's end.
constexpr size_t kComponentSamples = size_t(3 * kRate) / kBlock * kBlock; // whole blocks

// The pitch and harmonic analysis must match bit for bit: a fundamental one rounding apart moves every
// oscillator's phase further apart the longer a note lasts.
TEST(EngineEquivalence, HarmonicAnalysisIsBitExact) {
    // voicedFrames is reset per rate and summed over all four materials at that rate.
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        int voicedFrames = 0; // the tone and the melody must be heard as pitched, or nothing is compared
        // Not rounded to whole blocks: frames step by 512 and stop once a full kFrameSize frame no
        // longer fits.
        for (const Material& m : materials(size_t(3 * 48000))) {
            SCOPED_TRACE(m.name + " at " + std::to_string(int(rate)) + " Hz");
            nx::HarmonicAnalyser fast;
            nx::ref::HarmonicAnalyser ref;
            fast.prepare(rate);
            ref.prepare(rate);
            for (size_t at = 0; at + nx::HarmonicAnalyser::kFrameSize <= m.l.size(); at += 512) {
                const auto a = fast.analyse(m.l.data() + at);
                const auto b = ref.analyse(m.l.data() + at);
                // Compared as bit patterns, so even 0.0 against -0.0 counts as a mismatch.
                ASSERT_EQ(std::bit_cast<uint32_t>(a.f0Hz), std::bit_cast<uint32_t>(b.f0Hz))
                    << "frame at " << at;
                ASSERT_EQ(a.voiced, b.voiced) << "frame at " << at;
                for (size_t k = 0; k < a.amps.size(); ++k)
                    ASSERT_EQ(std::bit_cast<uint32_t>(a.amps[k]), std::bit_cast<uint32_t>(b.amps[k]))
                        << "frame at " << at << ", harmonic " << k + 1;
                voicedFrames += int(a.voiced);
            }
        }
        // Fewer than 21 voiced frames would mean the analysers agreed mostly on unvoiced frames.
        EXPECT_GT(voicedFrames, 20) << "at " << rate << " Hz";
    }
}

TEST(EngineEquivalence, HarmonicCloudMatchesTheReference) {
    // Fresh instances for every character value, so no state carries from one run into the next.
    for (const Material& m : materials(kComponentSamples)) {
        const std::vector<float> mono = monoOf(m);
        for (float character : {0.0f, 0.5f, 1.0f}) {
            nx::HarmonicCloud fast;
            nx::ref::HarmonicCloud ref;
            // Offline mode is set before prepare, the same order on both sides.
            fast.setOfflineMode(true);
            ref.setOfflineMode(true);
            fast.prepare(kRate);
            ref.prepare(kRate);
            fast.setCharacter(character);
            ref.setCharacter(character);
            std::vector<float> a(mono.size()), b(mono.size());
            for (size_t o = 0; o < mono.size(); o += kBlock) {
                fast.process(mono.data() + o, a.data() + o, kBlock);
                ref.process(mono.data() + o, b.data() + o, kBlock);
            }
            EXPECT_LE(maxDifference(a, b), 1e-6) << m.name << ", character " << character;
        }
    }
}

TEST(EngineEquivalence, SpectralWashMatchesTheReference) {
    for (const Material& m : materials(kComponentSamples)) {
        std::vector<float> in = monoOf(m);
        // The peer is added on top of the mono mix, so the wash hears both sources at once.
        for (size_t i = 0; i < in.size(); ++i) in[i] += m.peer[i];
        for (const Setting& s : kSettings) {
            const nx::AnchorParams a = anchorsFor(s);
            for (float wow : {0.0f, 0.8f}) {
                nx::SpectralWashV8 fast;
                nx::ref::SpectralWashV8 ref;
                fast.prepare(kRate);
                ref.prepare(kRate);
                std::vector<float> x(in.size()), y(in.size());
                for (size_t o = 0; o < in.size(); o += kBlock) {
                    // The root glides as it does behind a following pitch.
                    const float root = 130.0f + 90.0f * float(o) / float(in.size());
                    fast.setRootHz(root);
                    ref.setRootHz(root);
                    // All setters are repeated every block in the same order for both washes, so
                    // any smoothing they start is started identically.
                    fast.setCharacter(a.character);
                    ref.setCharacter(a.character);
                    fast.setWashLpHz(a.washLpHz);
                    ref.setWashLpHz(a.washLpHz);
                    fast.setWow(wow);
                    ref.setWow(wow);
                    fast.setBpm(120.0f);
                    ref.setBpm(120.0f);
                    fast.process(in.data() + o, x.data() + o, kBlock);
                    ref.process(in.data() + o, y.data() + o, kBlock);
                }
                EXPECT_LE(maxDifference(x, y), 1e-6) << m.name << ", " << s.name << ", wow " << wow;
            }
        }
    }
}

TEST(EngineEquivalence, RhythmicEchoMatchesTheReference) {
    for (const Material& m : materials(kComponentSamples)) {
        const std::vector<float> mono = monoOf(m);
        for (const Setting& s : kSettings) {
            const nx::AnchorParams a = anchorsFor(s);
            // Without peers the echo gets a null source and draws its grains from the own input
            // alone.
            for (bool withPeers : {true, false}) {
                nx::RhythmicEcho fast;
                nx::ref::RhythmicEcho ref;
                fast.prepare(kRate);
                ref.prepare(kRate);
                std::vector<float> x(mono.size()), y(mono.size());
                const float* source = withPeers ? m.peer.data() : nullptr;
                for (size_t o = 0; o < mono.size(); o += kBlock) {
                    // A generic lambda, so one list of calls configures both types with the same
                    // values in the same order.
                    auto configure = [&](auto& e) {
                        e.setCharacter(a.character);
                        e.setGrainLpHz(a.grainLpHz);
                        e.setGrainEchoes(a.grainEchoes);
                        e.setGrainEchoDecay(a.grainEchoDecay);
                        e.setBpm(120.0f);
                        e.setFreeze(a.freeze);
                        e.setFreezeTonality(a.freezeTonality);
                        e.setFreezePeaks(a.freezePeaks);
                    };
                    configure(fast);
                    configure(ref);
                    // The source pointer is advanced only when there is one; null is passed
                    // through as null.
                    fast.process(mono.data() + o, source ? source + o : nullptr, x.data() + o, kBlock);
                    ref.process(mono.data() + o, source ? source + o : nullptr, y.data() + o, kBlock);
                }
                EXPECT_LE(maxDifference(x, y), 1e-6)
                    << m.name << ", " << s.name << (withPeers ? "" : ", no peers");
            }
        }
    }
}

// The shaper on its own: its float high-pass makes rounding differences of its input grow, so it is held
// to its reference on identical input.
TEST(EngineEquivalence, PostMixShaperMatchesTheReference) {
    for (const Material& m : materials(kComponentSamples)) {
        const std::vector<float> mono = monoOf(m);
        for (const Setting& s : kSettings) {
            nx::AnchorParams a = anchorsFor(s);
            // Reinterprets the anchor struct as the reference's type, which must have the same
            // size, so both shapers get bit-identical parameters.
            nx::ref::AnchorParams ra = std::bit_cast<nx::ref::AnchorParams>(a);
            nx::PostMixShaper fast;
            nx::ref::PostMixShaper ref;
            fast.prepare(kRate, kBlock);
            ref.prepare(kRate, kBlock);
            std::vector<float> xl(mono.size()), xr(mono.size()), yl(mono.size()), yr(mono.size());
            for (size_t o = 0; o < mono.size(); o += kBlock) {
                fast.setAnchorParams(a);
                ref.setAnchorParams(ra);
                // The peer is passed first and the mono mix second, the same way round for both
                // shapers.
                fast.process(m.peer.data() + o, mono.data() + o, xl.data() + o, xr.data() + o, kBlock);
                ref.process(m.peer.data() + o, mono.data() + o, yl.data() + o, yr.data() + o, kBlock);
            }
            EXPECT_LE(maxDifference(xl, yl), 1e-6) << m.name << ", " << s.name;
            EXPECT_LE(maxDifference(xr, yr), 1e-6) << m.name << ", " << s.name;
        }
    }
}

TEST(EngineEquivalence, WholeEngineOutputIsEightyDecibelsAboveItsDifference) {
    // Four seconds is 192000 samples, exactly 750 blocks.
    for (const Material& m : materials(size_t(4 * kRate))) {
        for (const Setting& s : kSettings) {
            nx::PhantomEngine fast;
            nx::ref::PhantomEngine ref;
            auto setUp = [&](auto& e) {
                e.setOfflineMode(true);
                e.prepare(kRate, kBlock);
                e.reset();
                e.setXY(s.x, s.y);
                e.setDryWet(0.8f);
                e.setBpm(120.0f);
                e.setWow(0.3f);
                // The nine override values are the same for every setting; only the mask differs,
                // 0 for the first five settings and 0x1FF for the last.
                e.setAdvancedOverrides(s.overrideMask, kOverrides[0], kOverrides[1], kOverrides[2],
                                       kOverrides[3], kOverrides[4], kOverrides[5], kOverrides[6],
                                       kOverrides[7], kOverrides[8]);
            };
            setUp(fast);
            setUp(ref);
            const size_t n = m.l.size();
            std::vector<float> al(n), ar(n), bl(n), br(n);
            for (size_t o = 0; o < n; o += kBlock) {
                fast.processBlock(m.l.data() + o, m.r.data() + o, m.peer.data() + o, al.data() + o,
                                  ar.data() + o, kBlock);
                ref.processBlock(m.l.data() + o, m.r.data() + o, m.peer.data() + o, bl.data() + o,
                                 br.data() + o, kBlock);
            }
            // Energy of the reference's output over both channels against the energy of the
            // difference.
            double signal = 0.0, error = 0.0;
            for (size_t i = 0; i < n; ++i) {
                signal += double(bl[i]) * bl[i] + double(br[i]) * br[i];
                error += double(al[i] - bl[i]) * (al[i] - bl[i]) + double(ar[i] - br[i]) * (ar[i] - br[i]);
            }
            // A silent reference would make the ratio meaningless, so the test stops there.
            ASSERT_GT(signal, 0.0) << m.name << ", " << s.name;
            // A ratio of 1e8 gives 80 dB; zero error is mapped to 999 instead of taking the log of
            // an infinite ratio.
            const double snrDb = error > 0.0 ? 10.0 * std::log10(signal / error) : 999.0;
            EXPECT_GE(snrDb, 80.0) << m.name << ", " << s.name;
        }
    }
}

} // namespace

namespace {

// Sound, a long exact silence, then sound again: the engine rests once the layer has died away (exact
// zeros from then on, the components not run), wakes in the very block in which sound returns, and its
// output stays 80 dB above its difference to the reference, which never rests.
TEST(EngineEquivalence, SilentStateIsExactZerosWakesAtOnceAndKeepsTheSound) {
    // 2 s, 16 s and their sum are already whole blocks (375, 3000 and 3375 blocks), so the loop
    // below lands on kWake exactly.
    constexpr size_t kSound = size_t(2 * kRate) / kBlock * kBlock;
    constexpr size_t kSilence = size_t(16 * kRate) / kBlock * kBlock;
    constexpr size_t kWake = kSound + kSilence;
    const Material first = melodyWithDrums(kSound);
    // Three seconds rounded down to whole blocks: 143872 samples.
    const Material again = benchSignal(size_t(3 * kRate) / kBlock * kBlock);
    Material m{"sound, silence, sound", first.l, first.r, first.peer};
    // Resizing with zeros appends the long exact silence after the first sound.
    for (std::vector<float>* v : {&m.l, &m.r, &m.peer}) v->resize(kWake, 0.0f);
    m.l.insert(m.l.end(), again.l.begin(), again.l.end());
    m.r.insert(m.r.end(), again.r.begin(), again.r.end());
    m.peer.insert(m.peer.end(), again.peer.begin(), again.peer.end());

    // Whisper, Monolith and the centre with every override set.
    for (const Setting& s : {kSettings[0], kSettings[3], kSettings[5]}) {
        nx::PhantomEngine fast;
        nx::ref::PhantomEngine ref;
        auto setUp = [&](auto& e) {
            e.setOfflineMode(true);
            e.prepare(kRate, kBlock);
            e.reset();
            e.setXY(s.x, s.y);
            e.setDryWet(1.0f);
            e.setBpm(120.0f);
            e.setWow(0.3f);
            e.setAdvancedOverrides(s.overrideMask, kOverrides[0], kOverrides[1], kOverrides[2], kOverrides[3],
                                   kOverrides[4], kOverrides[5], kOverrides[6], kOverrides[7], kOverrides[8]);
        };
        setUp(fast);
        setUp(ref);
        const size_t n = m.l.size();
        std::vector<float> al(n), ar(n), bl(n), br(n);
        // Zero stands for not yet rested; it holds the start of the first block after which the
        // engine reports idle, and that block itself must already be zeros.
        size_t restedAt = 0;
        for (size_t o = 0; o < n; o += kBlock) {
            fast.processBlock(m.l.data() + o, m.r.data() + o, m.peer.data() + o, al.data() + o, ar.data() + o,
                              kBlock);
            ref.processBlock(m.l.data() + o, m.r.data() + o, m.peer.data() + o, bl.data() + o, br.data() + o,
                             kBlock);
            if (fast.idle() && restedAt == 0) restedAt = o;
            // Checked after processing the block that starts at kWake, the first block in which
            // sound has returned.
            if (o == kWake) {
                EXPECT_FALSE(fast.idle()) << s.name << ": still resting when sound returned";
            }
        }
        // Resting must begin after the first sound has stopped and before sound returns.
        ASSERT_GT(restedAt, kSound) << s.name << ": never rested";
        EXPECT_LT(restedAt, kWake) << s.name << ": never rested";
        // Resting: the layer (here the whole output, the input being silent) is exact zeros.
        for (size_t i = restedAt; i < kWake; ++i)
            ASSERT_TRUE(al[i] == 0.0f && ar[i] == 0.0f) << s.name << " at " << i;
        // The waking block already carries the layer.
        double wakeLayer = 0.0;
        // Sums how far the output departs from the own left input over the waking block; any
        // departure means the layer is already present.
        for (size_t i = kWake; i < kWake + kBlock; ++i) wakeLayer += std::fabs(al[i] - m.l[i]);
        EXPECT_GT(wakeLayer, 0.0) << s.name;

        double signal = 0.0, error = 0.0;
        for (size_t i = 0; i < n; ++i) {
            signal += double(bl[i]) * bl[i] + double(br[i]) * br[i];
            error += double(al[i] - bl[i]) * (al[i] - bl[i]) + double(ar[i] - br[i]) * (ar[i] - br[i]);
        }
        const double snrDb = error > 0.0 ? 10.0 * std::log10(signal / error) : 999.0;
        EXPECT_GE(snrDb, 80.0) << s.name << ": rested from sample " << restedAt;
        // Left channel only, from the wake to the end, so a fault that starts at the wake is not
        // diluted by the earlier, matching sound.
        double tailSignal = 0.0, tailError = 0.0; // after the wake alone
        for (size_t i = kWake; i < n; ++i) {
            tailSignal += double(bl[i]) * bl[i];
            tailError += double(al[i] - bl[i]) * (al[i] - bl[i]);
        }
        EXPECT_GE(tailError > 0.0 ? 10.0 * std::log10(tailSignal / tailError) : 999.0, 80.0) << s.name;
    }
}

} // namespace
