// Forward FFT of a real, power-of-two-length sequence in double precision, done as one complex FFT of
// half the length. Used by the pitch tracker for its autocorrelation. prepare() allocates; the transforms
// allocate nothing and may run on any single thread (one object per thread). The read-only tables of a
// size are built once and shared by every object of the process prepared for that size.
#pragma once

#include <memory>
#include <vector>

namespace nx {

class RealFft {
public:
    // size: a power of two, at least 4. Sizes the work arrays and takes the shared tables of that size
    // (building them if no object holds them); allocates and may briefly lock, so never on the audio path.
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
    // The same for a sequence whose first size()/2 samples are frame[0..size()/2) (each float taken as the
    // double it is) and whose rest is +0.0: out[0..size()) receives what data would hold, prefix the
    // running energy of the frame (size()/2 + 1 entries). The zeros are neither stored nor read.
    double powerSpectrumOfHalfFrame(const float* frame, double* out, double* prefix) noexcept;

    // The tables one size shares across objects: stage twiddles, split twiddles and the bit-reversal
    // permutation. Immutable once built.
    struct Tables;

private:
    int n_ = 0;
    std::shared_ptr<const Tables> tables_;
    // Raw views of the shared tables, so that the transforms touch no reference count.
    const double* stageRe_ = nullptr;
    const double* stageIm_ = nullptr;
    const double* splitRe_ = nullptr;
    const double* splitIm_ = nullptr;
    const int* bitReverse_ = nullptr;
    // Work arrays of the half-length complex FFT, real and imaginary parts apart so that the butterfly
    // loops run over contiguous memory.
    std::vector<double> workRe_, workIm_;
};

} // namespace nx
