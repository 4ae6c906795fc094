// Inside the library: every picture the last analysed frame references, for
// the video stream to send with the frame (the public result names only one).
#ifndef FRAME_ANALYSIS_REFS_H
#define FRAME_ANALYSIS_REFS_H

#include <cstdint>

#include "FrameAnalysis.h"

// POCs of both reference lists, each once, list 0 first; valid after an
// Analysis that returned 0. Empty for a frame without references.
uint32_t FrameAnalysisRefPocs(const FrameAnalysis& analysis, const int32_t** pocs);

// True when the last failed Analysis met a stream the parsers do not follow
// (H.264 B slices) rather than a broken reference chain.
bool FrameAnalysisUnsupported(const FrameAnalysis& analysis);

// Why the last failed Analysis refused its frame, a FrameRefusal of the
// tracker: 0 none (or an argument error), 1 a broken reference chain, 2 an
// unsupported stream, 3 more references than the parser holds.
uint8_t FrameAnalysisRefusal(const FrameAnalysis& analysis);

#endif
