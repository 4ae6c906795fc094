// Pooled packets and header records for the receive-side tests.
#ifndef TARN_RECV_FIXTURE_H
#define TARN_RECV_FIXTURE_H

#include <cstdint>

#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "rtp/rtp_defines.h"

namespace tarntest {

inline tarn::SeqType Seq16(uint16_t v)
{
    return tarn::SeqType(v);
}

// The low half goes in through the constructor and the high half is set on top: 200001 (0x30D41)
// becomes 0x0D41 with a high half of 3.
inline tarn::SeqType Seq32(uint32_t v)
{
    tarn::SeqType s(static_cast<uint16_t>(v & 0xFFFFu));
    s.SetHighSeqNum(static_cast<uint16_t>(v >> 16));
    return s;
}

// A pooled packet carrying its number, with one reference held by the test.
inline tarn::BufferWrapper<tarn::RtpPacket>* MakePacket(tarn::BufferPool<tarn::RtpPacket>& pool,
                                                         const tarn::SeqType& seq, uint32_t slot = 0)
{
    tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(slot);
    if (w == nullptr) {
        return nullptr;
    }
    // Must be matched by a DecReference in the test, or the pool still counts the buffer as
    // outstanding at the end.
    w->IncReference();
    *w->GetElement() = tarn::RtpPacket();
    // Set after the reset above, which would wipe them.
    w->GetElement()->seqNum = seq;
    w->GetElement()->length = 100;
    return w;
}

inline tarn::RTPHeader Header(const tarn::SeqType& seq, uint32_t sendTime, uint32_t length = 1000)
{
    tarn::RTPHeader h;
    h.seqNum = seq;
    h.transportSeq = seq;
    h.bweSendTime = sendTime;
    h.packetLength = length;
    // 90 ticks per millisecond, so sendTime 1000 gives 90000; the product wraps at 32 bits.
    h.timestamp = sendTime * 90;
    return h;
}

}  // namespace tarntest

#endif
