// Forward FFT of a real, power-of-two-length sequence in double precision, done as one complex FFT of
// half the length. Used by the pitch tracker for its autocorrelation. prepare() allocates; transform()
// allocates nothing and may run on any single thread (one object per thread).
#pragma once

#include <vector>

namespace nx {

class RealFft {
public:
    // size: a power of two, at least 4. Sizes the tables; allocates.
    void prepare(int size);
    int size() const noexcept { return n_; }

    // in: size() real samples. re, im: size()/2 + 1 bins each,
    // re[k] + i im[k] = sum_j in[j] * exp(-2 pi i j k / size).
    void transform(const double* in, double* re, double* im) noexcept;
    // The real parts re[0..lastBin] alone (lastBin clamped to size()/2), each the same double transform()
    // gives; what lies beyond is not computed.
    void transformRealPart(const double* in, double* re, int lastBin) noexcept;
    // In place: data[0..size()) becomes the power spectrum re[k]^2 + im[k]^2 of what it held (the same
    // doubles as from transform()) for k = 0..size()/2, mirrored as data[size()-k] = data[k] above. On the
    // way, prefix[j + 1] = prefix[j] + data[j]^2 for j < energyCount (at most size(), prefix[0] = 0) is
    // computed from the samples it held, in that order; returns prefix[energyCount].
    double powerSpectrumWithEnergy(double* data, int energyCount, double* prefix) noexcept;

private:
    // The packed half-length FFT of in into workRe_, workIm_. When prefix is given, the running sums of
    // squares of in[0..energyCount) are computed alongside (a serial chain of additions that the
    // butterflies hide); returns the total.
    double complexFft(const double* in, int energyCount = 0, double* prefix = nullptr) noexcept;

    int n_ = 0;
    // Work arrays of the half-length complex FFT, real and imaginary parts apart so that the butterfly
    // loops run over contiguous memory.
    std::vector<double> workRe_, workIm_;
    // Twiddles of each stage, contiguous per stage: the stage of span L uses entries L/2 - 1 .. L - 2,
    // exp(-2 pi i k / L) for k = 0 .. L/2 - 1.
    std::vector<double> stageRe_, stageIm_;
    // exp(-2 pi i k / size), k = 0 .. size/2 - 1, for separating the two packed real spectra.
    std::vector<double> splitRe_, splitIm_;
    std::vector<int> bitReverse_; // permutation of size/2 points
};

} // namespace nx
