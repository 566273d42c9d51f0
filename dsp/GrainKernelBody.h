// The grain renderer's body, included once per instruction set by dsp/GrainKernels.cpp (no include guard):
// the includer defines NX_GRAIN_TARGET (the function attribute of this variant) and gather8(ring, index)
// before including it inside a namespace of its own. Any thread; no state.

// Adds s's count samples into acc. Eight samples at a time, the last group through a copy of what is left.
// Every field of s is read once, into locals: acc may be anywhere.
NX_GRAIN_TARGET void renderStretch(const Stretch& s, float* acc, int count) noexcept {
    const float* const ring = s.ring;
    const Vec8 distance = splat8(s.distance);
    const Vec8 rate = splat8(s.rate);
    const Vec8 gain = splat8(s.gain);
    const Vec8 decayRate = splat8(s.decayRate);
    const int32_t fadeSamples = s.fadeSamples;
    const Vec8 fade = splat8(static_cast<float>(fadeSamples));
    const Vec8 zero = splat8(0.0f);
    const Mask8 one = splatInt8(1);
    const int32_t ringMask = s.mask;
    const Mask8 mask = splatInt8(ringMask);
    const Mask8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    Mask8 pos = s.pos + lane;
    Mask8 writePos = s.writeAt + lane * s.writeStep;
    const int32_t writeStep = s.writeStep;
    const Mask8 writeAdvance = splatInt8(8 * writeStep);
    for (int i = 0; i < count; i += 8, pos += 8, writePos += writeAdvance) {
        const Vec8 posF = __builtin_convertvector(pos, Vec8);

        // Read point r samples behind the write position; below 1 the newest sample alone (t = 0). From 1
        // on r is positive, so truncation is its floor.
        const Vec8 r = distance - posF * rate;
        Vec8 sample;
        const int32_t newest = (writePos[0] - 1) & ringMask;
        if (r[0] < 1.0f && writeStep == 1 && newest <= ringMask - 7) {
            // r falls as the grain plays: all eight read the newest sample, eight in a row in the ring.
            sample = load8(ring + newest);
        } else {
            const Mask8 near = r < 1.0f;
            const Mask8 whole = __builtin_convertvector(r, Mask8);
            const Mask8 back = (one & near) | (whole & ~near);
            const Vec8 t = select8(near, zero, r - __builtin_convertvector(whole, Vec8));
            const Vec8 newer = gather8(ring, (writePos - back) & mask);
            const Vec8 older = gather8(ring, (writePos - back - 1) & mask);
            sample = (1.0f - t) * newer + t * older;
        }

        // Linear attack, then the exponential decay; the attack's division only where it is needed.
        Vec8 env = exp8(-(__builtin_convertvector(pos - fadeSamples, Vec8) * decayRate));
        if (pos[0] < fadeSamples) env = select8(pos < fadeSamples, posF / fade, env);

        const Vec8 add = sample * env * gain;
        const int left = count - i;
        if (left >= 8) {
            store8(acc + i, load8(acc + i) + add);
        } else {
            storePartial8(acc + i, loadPartial8(acc + i, left) + add, left);
        }
    }
}
