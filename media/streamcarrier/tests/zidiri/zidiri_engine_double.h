#ifndef ZIDIRI_ENGINE_DOUBLE_H
#define ZIDIRI_ENGINE_DOUBLE_H

#include <cstdint>
#include <vector>

#include "rtp/ZNA_RTP.h"

namespace zidiritest {

struct EngineDouble {
    // what the double answers
    std::vector<uint8_t> reportToSend;  // empty: no APP report due
    uint32_t compoundFlag = 1;
    bool takeApp = false;
    uint32_t putResult = 0;
    // what it saw
    int getCalls = 0;
    int putCalls = 0;
    void* lastHandle = nullptr;
    uint32_t lastSsrc = 0;
    std::vector<uint8_t> offered;

    void Reset() { *this = EngineDouble(); }
};
extern EngineDouble g_engine;

}  // namespace zidiritest

#endif
