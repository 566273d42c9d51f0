// User high-pass and low-pass on the shaped phantom layer. Audio thread only.
#include "dsp/UserFilters.h"

#include <algorithm>
#include <cmath>

namespace nx {

namespace {

constexpr double kButterworthQ = 0.70710678118654752440;

// Stores v when it moved past the threshold or when it reaches the bypass limit; true when stored.
bool takeCorner(float& stored, float v, bool reachesBypass, bool storedBypassed) noexcept {
    if (std::fabs(stored - v) > UserFilters::kRebuildThresholdHz || (reachesBypass && !storedBypassed)) {
        stored = v;
        return true;
    }
    return false;
}

bool finiteState(const Biquad& b) noexcept {
    return std::isfinite(b.z1) && std::isfinite(b.z2);
}

} // namespace

void UserFilters::prepare(double sampleRate) noexcept {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 44100.0;
    reset();
    dirty_ = true;
}

void UserFilters::reset() noexcept {
    hpL_.clear();
    hpR_.clear();
    lpL_.clear();
    lpR_.clear();
}

void UserFilters::setHpHz(float hz) noexcept {
    if (std::isnan(hz)) return;
    const float v = std::clamp(hz, kHpBypassHz, kLpBypassHz);
    if (takeCorner(hpHz_, v, v <= kHpBypassHz, !hpActive())) dirty_ = true;
}

void UserFilters::setLpHz(float hz) noexcept {
    if (std::isnan(hz)) return;
    const float v = std::clamp(hz, kHpBypassHz, kLpBypassHz);
    if (takeCorner(lpHz_, v, v >= kLpBypassHz, !lpActive())) dirty_ = true;
}

void UserFilters::rebuildIfDirty() noexcept {
    if (!dirty_) return;
    dirty_ = false;
    ++rebuildCount_;
    const double nyq = 0.49 * sampleRate_;
    // A bypassed filter forgets its state, so that it starts clean when it comes back.
    if (hpActive()) {
        designHighPass(hpL_, std::min<double>(hpHz_, nyq), sampleRate_, kButterworthQ);
        designHighPass(hpR_, std::min<double>(hpHz_, nyq), sampleRate_, kButterworthQ);
    } else {
        hpL_.clear();
        hpR_.clear();
    }
    if (lpActive()) {
        designLowPass(lpL_, std::min<double>(lpHz_, nyq), sampleRate_, kButterworthQ);
        designLowPass(lpR_, std::min<double>(lpHz_, nyq), sampleRate_, kButterworthQ);
    } else {
        lpL_.clear();
        lpR_.clear();
    }
}

void UserFilters::process(float* left, float* right, int n) noexcept {
    rebuildIfDirty();
    if (n <= 0) return;
    const bool hp = hpActive(), lp = lpActive();
    if (!hp && !lp) return;

    // Left and right have the same coefficients: they run as two lanes of one vector, each lane computing
    // exactly what Biquad::process does, with the state in locals for the block.
    using Lanes = float __attribute__((vector_size(8)));
    struct Pair {
        Lanes b0, b1, b2, a1, a2, z1, z2;
        Pair(const Biquad& l, const Biquad& r)
            : b0{l.b0, r.b0}, b1{l.b1, r.b1}, b2{l.b2, r.b2}, a1{l.a1, r.a1}, a2{l.a2, r.a2}, z1{l.z1, r.z1},
              z2{l.z2, r.z2} {}
        Lanes process(Lanes x) noexcept {
            const Lanes y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
        void store(Biquad& l, Biquad& r) const noexcept {
            l.z1 = z1[0], l.z2 = z2[0];
            r.z1 = z1[1], r.z2 = z2[1];
        }
    };
    Pair hpPair(hpL_, hpR_), lpPair(lpL_, lpR_);
    for (int i = 0; i < n; ++i) {
        Lanes x = {left[i], right[i]};
        if (hp) x = hpPair.process(x);
        if (lp) x = lpPair.process(x);
        left[i] = x[0];
        right[i] = x[1];
    }
    hpPair.store(hpL_, hpR_);
    lpPair.store(lpL_, lpR_);

    // A non-finite sample would stay in the recursive state for good: drop the block and start clean.
    if (!(finiteState(hpL_) && finiteState(hpR_) && finiteState(lpL_) && finiteState(lpR_))) {
        reset();
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
    }
}

} // namespace nx
