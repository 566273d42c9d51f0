// The output of the built deliverables depends on their input alone: the same melody run in real-time
// mode as fast as possible (as a host's bounce does without saying so), paced like a live session, and in
// offline mode gives the same samples bit for bit.
#include "tests/formats/FormatTestSupport.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace nx::test {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kParamDryWet = 6;

// Four seconds of a plucked melody with a click on every beat: pitch for the harmonic analysis and
// transients for the echo.
std::vector<float> melody() {
    constexpr double kNotesHz[] = {220.0, 261.63, 329.63, 293.66, 246.94, 392.0, 349.23, 196.0};
    std::vector<float> x(size_t(4 * kRate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / kRate;
        const int note = int(t / 0.5);
        const double local = t - 0.5 * note;
        const double f = kNotesHz[note % 8];
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * std::numbers::pi * f * h * local) / h;
        v *= 0.3 * std::exp(-3.0 * local);
        if (local < 0.002) v += 0.4 * (1.0 - local / 0.002);
        x[i] = float(v);
    }
    return x;
}

enum class Pace { AsFastAsPossible, RealTime, Offline };

std::vector<float> render(Format f, const std::vector<float>& in, Pace pace) {
    auto h = openInstance(f);
    if (!h) return {};
    const int dryWet = indexOfParam(*h, kParamDryWet);
    EXPECT_GE(dryWet, 0);
    EXPECT_TRUE(h->setParam(dryWet, 0.7));
    h->setTempo(120.0);
    host::ProcessSetup s;
    s.sampleRate = kRate;
    s.maxBlock = kBlock;
    s.offline = pace == Pace::Offline;
    EXPECT_TRUE(h->activate(s));
    std::vector<float> out(2 * in.size());
    std::vector<float> oL(kBlock), oR(kBlock);
    const auto start = std::chrono::steady_clock::now();
    for (size_t o = 0; o + kBlock <= in.size(); o += kBlock) {
        const float* ip[2] = {in.data() + o, in.data() + o};
        float* op[2] = {oL.data(), oR.data()};
        EXPECT_TRUE(h->process(ip, op, kBlock));
        std::copy(oL.begin(), oL.end(), out.begin() + std::ptrdiff_t(o));
        std::copy(oR.begin(), oR.end(), out.begin() + std::ptrdiff_t(in.size() + o));
        if (pace == Pace::RealTime)
            std::this_thread::sleep_until(start + std::chrono::duration<double>(double(o + kBlock) / kRate));
    }
    return out;
}

// Index of the first sample where a and b differ in any bit, or -1; maxDiff gets the largest difference.
long firstDifference(const std::vector<float>& a, const std::vector<float>& b, double& maxDiff) {
    long first = -1;
    maxDiff = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            if (first < 0) first = long(i);
            maxDiff = std::max(maxDiff, double(std::fabs(a[i] - b[i])));
        }
    return first;
}

class RealtimeDeterminism : public ::testing::TestWithParam<Format> {};

TEST_P(RealtimeDeterminism, FastPacedAndOfflineRendersAreBitIdentical) {
    const std::vector<float> in = melody();
    const std::vector<float> fast = render(GetParam(), in, Pace::AsFastAsPossible);
    const std::vector<float> paced = render(GetParam(), in, Pace::RealTime);
    const std::vector<float> offline = render(GetParam(), in, Pace::Offline);
    ASSERT_EQ(fast.size(), 2 * in.size());
    ASSERT_EQ(paced.size(), fast.size());
    ASSERT_EQ(offline.size(), fast.size());

    // The layer is really there: the output is not just the dry input.
    double layer = 0.0;
    for (size_t i = 0; i < in.size(); ++i) layer += std::fabs(double(fast[i]) - in[i]);
    EXPECT_GT(layer / double(in.size()), 1e-3);

    double maxDiff = 0.0;
    long at = firstDifference(fast, paced, maxDiff);
    EXPECT_EQ(at, -1) << "fast vs paced: first difference at sample " << at << ", largest " << maxDiff;
    at = firstDifference(fast, offline, maxDiff);
    EXPECT_EQ(at, -1) << "fast vs offline: first difference at sample " << at << ", largest " << maxDiff;
}

INSTANTIATE_TEST_SUITE_P(Formats, RealtimeDeterminism, ::testing::Values(Format::Clap, Format::Vst3),
                         formatParamName);

} // namespace
} // namespace nx::test
