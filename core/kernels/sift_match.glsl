// Shared by the SIFT matching kernels: merging best/second-best similarity candidates.
#ifndef SIFT_MATCH_GLSL
#define SIFT_MATCH_GLSL

// Folds one candidate (its best and second-best similarity, and the index of its best) into a running
// best/second/index triple. A strictly greater best wins, so among equal bests the earlier one stays.
void siftMergeEntry(float entryBest, float entrySecond, int entryIndex, inout float best, inout float second,
                    inout int index) {
    if (entryBest > best) {
        second = max(best, entrySecond);
        best = entryBest;
        index = entryIndex;
    } else {
        second = max(second, entryBest);
    }
}

#endif
