// Types shared by the send queue and the connection: the scheduling mode and
// one frame of a reliable stream.
#ifndef TARN_PACING_PACING_TYPES_H
#define TARN_PACING_PACING_TYPES_H

#include <cstdint>

#if __has_include("quelto_api.h")
#include "quelto_api.h"  // takes over the interface types below
#endif

namespace tarn {

#ifndef TARN_QUELTO_SEND_SCHEDULING_DEFINED
#define TARN_QUELTO_SEND_SCHEDULING_DEFINED
// How the send queue picks the next datagram: 0 round robin, 1 strict priority.
using QueltoSendScheduling = int32_t;
#else
using ::QueltoSendScheduling;
#endif

constexpr QueltoSendScheduling kSchedulingRoundRobin = 0;
constexpr QueltoSendScheduling kSchedulingStrictPriority = 1;

// One message of a reliable stream, written to its QUIC stream piece by piece.
// It owns its bytes (allocated with new[]). It also serves as the element of
// the connection's frame pool, whose fresh elements carry 2 in frameFlag.
struct StreamFrame {
    uint8_t* data = nullptr;
    uint32_t totalLength = 0;
    uint32_t sendPos = 0;  // bytes already accepted by the QUIC stream
    int32_t streamSlot = 0;
    uint32_t frameFlag = 2;

    StreamFrame() = default;
    ~StreamFrame() { delete[] data; }
    StreamFrame(const StreamFrame&) = delete;
    StreamFrame& operator=(const StreamFrame&) = delete;
};

}  // namespace tarn

#endif
