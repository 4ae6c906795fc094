#pragma once
#include <vector>
#include "frame_ref_base_impl.h"

class AvcFrameRef : public FrameRefBase {
public:
    ~AvcFrameRef() override;
    uint8_t AnalysisLayerId(const uint8_t* data, uint32_t len) override;
    int32_t AnalysisPoc(const RefFrameInfo& info, int& poc, int& refPoc) override;
    void UpdatePocDiff(int poc, int refPoc) override;
    int32_t Init();

protected:
    FrameRefusal RefusalOf(int32_t parserCode) const override;
    // Without a reference picture set, a later picture's list cannot tell a
    // picture that was never sent from one that was: nothing is trusted after
    // a refusal until the next IDR.
    bool RefusalHoldsUntilKey(FrameRefusal) const override { return true; }

private:
    bool CreateDecoder();
    void* m_decoder = nullptr;
    int32_t m_prevPoc = -1;
    int32_t m_prevFrameNum = -1;
    bool m_created = false;
    // Start codes of the frame being parsed; kept between frames.
    std::vector<uint32_t> m_nalStarts;
};
