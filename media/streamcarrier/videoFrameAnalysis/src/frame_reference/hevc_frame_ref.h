#pragma once
#include "frame_ref_base_impl.h"

class HevcFrameRef : public FrameRefBase {
public:
    ~HevcFrameRef() override;
    uint8_t AnalysisLayerId(const uint8_t* data, uint32_t len) override;
    int32_t AnalysisPoc(const RefFrameInfo& info, int& poc, int& refPoc) override;
    int32_t Init();

protected:
    FrameRefusal RefusalOf(int32_t parserCode) const override;
    // The reference picture set names every picture a frame uses, so a broken
    // chain refuses exactly the frames that stand on it; a stream the parser
    // cannot read is refused up to its next random-access point.
    bool RefusalHoldsUntilKey(FrameRefusal cause) const override { return cause != FRAME_REFUSAL_BROKEN_CHAIN; }

private:
    bool CreateDecoder();
    void* m_decoder = nullptr;
    bool m_created = false;
};
