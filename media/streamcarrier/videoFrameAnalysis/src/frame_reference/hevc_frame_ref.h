#pragma once
#include "frame_ref_base_impl.h"

class HevcFrameRef : public FrameRefBase {
public:
    ~HevcFrameRef() override;
    uint8_t AnalysisLayerId(const uint8_t* data, uint32_t len) override;
    int32_t AnalysisPoc(const RefFrameInfo& info, int& poc, int& refPoc) override;
    int32_t Init();

private:
    bool CreateDecoder();
    void* m_decoder = nullptr;
    bool m_created = false;
};
