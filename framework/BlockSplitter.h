// Splits one host block at the sample offsets where parameter values change, so that automation lands at
// its sample. Audio thread: no allocation, no lock; the format adapters supply the changes in time order.
#pragma once

namespace nx {

// Shortest piece a block is cut into. A change closer than this to the start of the current piece (or to
// the end of the block) takes effect at the earlier offset instead of cutting off a shorter piece.
constexpr int kMinPieceFrames = 16;

// Source: the adapter's view of one block's changes, already clamped into 0..nFrames-1 and never
// decreasing in time:
//   int NextOffset()         offset of the earliest change not yet applied; nFrames (or more) when none
//   void ApplyThrough(int o) applies, in order, every change not yet applied whose offset is <= o
// process(start, n) runs one piece of n > 0 frames from sample start with the values applied so far.
// A block without changes (or with changes in its first kMinPieceFrames samples only) runs as one piece;
// a 0-frame block applies every change and runs no piece. Returns the number of pieces run.
template <typename Source, typename Process>
int SplitBlockAtChanges(Source& changes, int nFrames, Process&& process) {
    if (nFrames < 0) nFrames = 0;
    const int lastCut = nFrames - kMinPieceFrames;
    int start = 0;
    int pieces = 0;
    for (;;) {
        if (start + kMinPieceFrames > lastCut) {
            // No cut fits between here and the end: everything left applies from this piece's start.
            changes.ApplyThrough(nFrames);
            if (nFrames > start) {
                process(start, nFrames - start);
                ++pieces;
            }
            return pieces;
        }
        changes.ApplyThrough(start + kMinPieceFrames - 1);
        const int next = changes.NextOffset();
        if (next >= nFrames) {
            process(start, nFrames - start);
            return pieces + 1;
        }
        const int cut = next < lastCut ? next : lastCut;
        process(start, cut - start);
        ++pieces;
        start = cut;
    }
}

} // namespace nx
