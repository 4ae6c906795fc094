/*
 * Declares a frame analyser that owns its reference tracker and a byte buffer, and gives read
 * access to the tracker and a length.
 */
#pragma once
#include <memory>
#include <vector>

#include "FrameAnalysis.h"
#include "frame_reference/frame_ref_base_impl.h"

class TarnFrameAnalysisImpl : public FrameAnalysis {
public:
    explicit TarnFrameAnalysisImpl(FrameAnalysisCodecType codec);
    ~TarnFrameAnalysisImpl() override;
    int32_t Analysis(FrameAnalysisInfo& info, FrameAnalysisResult& result) override;

    uint64_t SendLen() const { return m_sendLen; }
    FrameRefBase* Tracker() const { return m_frameRef.get(); }
    // Every picture the last successfully analysed frame references.
    const int32_t* RefPocs(uint32_t& count) const
    {
        // Zeroed first so that a caller who gets null, because no tracker is held, also sees an
        // empty list.
        count = 0;
        return m_frameRef ? m_frameRef->RefPocs(count) : nullptr;
    }

private:
    FrameAnalysisCodecType m_codecType = FRAME_ANALYSIS_CODEC_UNSET;
    std::unique_ptr<FrameRefBase> m_frameRef;
    uint64_t m_sendLen = 0;
    std::vector<uint8_t> m_copy;  // the analysed bytes of the current frame
};
