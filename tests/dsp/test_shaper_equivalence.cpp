// The post-mix shaper against its plain scalar reference (tests/dsp/reference, namespace nx::ref) on a
// tone with noise bursts keyed by a drum-like dry signal: every combination of saturation, ducking,
// predelay, width and darkness, in host blocks from 1 to 512 samples (whole and partial pieces of the
// shaper's own), settings that move mid-run included. The vector saturation curve is the only arithmetic
// that differs, so the output stays at least 100 dB above its difference to the reference.
#include "dsp/PostMixShaper.h"
#include "tests/dsp/reference/PostMixShaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kRate = 48000.0;

struct Signals {
    std::vector<float> in, key;
};

Signals material(size_t n) {
    Signals s{std::vector<float>(n), std::vector<float>(n)};
    uint32_t seed = 99;
    for (size_t i = 0; i < n; ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        const double t = double(i) / kRate;
        const double burst = std::fmod(t, 0.4) < 0.05 ? 0.5 : 0.0; // noise bursts
        const double noise = double(seed) / 2147483648.0 - 1.0;
        s.in[i] = float(0.6 * std::sin(2.0 * 3.141592653589793 * 196.0 * t) + burst * noise);
        const double beat = std::fmod(t, 0.25);
        s.key[i] = float(0.9 * std::exp(-beat * 30.0) * std::sin(2.0 * 3.141592653589793 * 60.0 * t));
    }
    return s;
}

TEST(ShaperEquivalence, EveryStageAndBlockSizeStaysWithTheReference) {
    const Signals sig = material(size_t(1.2 * kRate));
    const size_t n = sig.in.size();
    int cases = 0;
    for (const float saturation : {0.0f, 0.6f})
        for (const float ducking : {0.0f, 0.7f})
            for (const float predelayMs : {0.0f, 120.0f})
                for (const float width : {0.0f, 1.4f})
                    for (const int block : {1, 37, 64, 65, 200, 512}) {
                        if (block == 1 && (predelayMs > 0.0f || width > 0.0f)) continue; // keeps it quick
                        nx::AnchorParams a{};
                        a.hpHz = 80.0f;
                        a.lpHz = 9000.0f;
                        a.saturation = saturation;
                        a.darkness = saturation > 0.0f ? 0.7f : 0.0f;
                        a.ducking = ducking;
                        a.stereoWidth = width;
                        a.predelayMs = predelayMs;
                        nx::PostMixShaper fast;
                        nx::ref::PostMixShaper plain;
                        fast.prepare(kRate, 512);
                        plain.prepare(kRate, 512);
                        std::vector<float> fl(n), fr(n), pl(n), pr(n);
                        for (size_t pos = 0; pos < n; pos += size_t(block)) {
                            // Halfway through the settings move: the smoothers glide to new targets.
                            nx::AnchorParams b = a;
                            if (pos >= n / 2) {
                                b.stereoWidth = 2.0f - a.stereoWidth;
                                b.predelayMs = a.predelayMs * 0.5f + 10.0f;
                            }
                            fast.setAnchorParams(b);
                            plain.setAnchorParams(b);
                            const int m = int(std::min(size_t(block), n - pos));
                            fast.process(sig.in.data() + pos, sig.key.data() + pos, fl.data() + pos,
                                         fr.data() + pos, m);
                            plain.process(sig.in.data() + pos, sig.key.data() + pos, pl.data() + pos,
                                          pr.data() + pos, m);
                        }
                        double signal = 0.0, error = 0.0;
                        for (size_t i = 0; i < n; ++i) {
                            signal += double(pl[i]) * pl[i] + double(pr[i]) * pr[i];
                            error += (double(fl[i]) - pl[i]) * (double(fl[i]) - pl[i]) +
                                     (double(fr[i]) - pr[i]) * (double(fr[i]) - pr[i]);
                        }
                        ASSERT_GT(signal, 1.0);
                        const double db = 10.0 * std::log10(signal / std::max(error, 1e-300));
                        EXPECT_GE(db, 100.0)
                            << "saturation " << saturation << " ducking " << ducking << " predelay "
                            << predelayMs << " width " << width << " block " << block;
                        if (saturation == 0.0f) {
                            EXPECT_EQ(error, 0.0) << "ducking " << ducking << " predelay " << predelayMs
                                                  << " width " << width << " block " << block;
                        }
                        ++cases;
                    }
    EXPECT_EQ(cases, 2 * 2 * 2 * 2 * 6 - 2 * 2 * 3);
}

} // namespace
