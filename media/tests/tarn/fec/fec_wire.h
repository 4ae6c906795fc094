// Block FEC as the wire carries it: data packets from the RTP writer, FEC
// packets from the encoder under the writer's FEC header, all handed out as
// datagrams in sequence order. With the BWE element on, the network path's
// send-time stamp is written after encoding, as the send path does.
#ifndef TARN_TESTS_FEC_WIRE_H
#define TARN_TESTS_FEC_WIRE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "FLT.h"
#include "fec/fec_vexmar.h"
#include "rtp/rtp_sender.h"

namespace tarntest {

using Datagram = std::vector<uint8_t>;

inline int32_t InitFltCodec(uint32_t fecType)
{
    int32_t version = fecType == tarn::kFecTypeVexmar1 ? 1 : 2;
#if defined(TARN_BUILD_CARRIER)
    int32_t a = 0, b = 0, c = 0;
    return FLTInit(version, &a, &b, &c);
#else
    return FLTInit(version);
#endif
}

// The encoder with its FEC count chosen by the caller.
class FixedFecEncoder : public tarn::FecEncVexmar {
public:
    explicit FixedFecEncoder(uint32_t fecType)
        : tarn::FecEncVexmar((InitFltCodec(fecType), fecType), 0, tarn::TarnPacketId())
    {
    }
    void SetFecNum(uint32_t m) { m_fecNum = m; }
};

class FecWire : public tarn::PacketDeliverCallback {
public:
    // initHigh: the high 16 bits of big sequence numbers; -1 for 16-bit ones.
    FecWire(uint32_t fecType, bool bwe, uint16_t initSeq, int32_t initHigh = -1)
        : m_enc(fecType), m_sender(1), m_bwe(bwe)
    {
        tarn::TarnRtpParams params;
        params.pt = 96;
        params.enableBwe = bwe ? 1 : 0;
        params.initSeq = initSeq;
        if (initHigh >= 0) {
            params.enableBigSeq = 1;
            params.initHighSeq = static_cast<uint16_t>(initHigh);
        }
        m_sender.SetRtpParams(params);
        m_sender.SetLocalSsrc(0x5eed0001);
        m_enc.RegisterDeliverCallback(this);
        m_enc.RegisterPacketPool(&m_pool);
    }

    // One group: each payload becomes a data packet (the last one with the
    // marker), then m FEC packets. out receives k + m datagrams; 0 on success.
    int32_t SendGroup(const std::vector<Datagram>& payloads, uint32_t ts, uint32_t m, std::vector<Datagram>& out)
    {
        std::vector<tarn::BufferWrapper<tarn::RtpPacket>*> data;
        tarn::FecPacketList group;
        int32_t rc = 0;
        for (size_t i = 0; i < payloads.size() && rc == 0; ++i) {
            tarn::BufferWrapper<tarn::RtpPacket>* w = Acquire();
            tarn::RawPacket raw;
            raw.payloadType = 96;
            raw.timestamp = ts;
            raw.marker = i + 1 == payloads.size() ? 1 : 0;
            raw.AddPiece(payloads[i].data(), static_cast<uint32_t>(payloads[i].size()));
            tarn::ExtE2EInfo e2e;
            rc = m_sender.BuildPacket(raw, *w->GetElement(), e2e);
            data.push_back(w);
            group.push_back(w);
        }
        std::vector<Datagram> wire;
        for (tarn::BufferWrapper<tarn::RtpPacket>* w : data) {
            wire.emplace_back(w->GetElement()->data, w->GetElement()->data + w->GetElement()->length);
        }
        m_fec.clear();
        if (rc == 0 && m > 0) {
            m_enc.SetFecNum(m);
            rc = m_enc.InputFrame(group, tarn::GroupInfo(3, false));
        }
        for (tarn::BufferWrapper<tarn::RtpPacket>* w : data) {
            w->DecReference();
        }
        for (Datagram& d : m_fec) {
            wire.push_back(std::move(d));
        }
        for (Datagram& d : wire) {
            Stamp(d);
            out.push_back(std::move(d));
        }
        return rc;
    }

    int32_t DeliverRawPacket(tarn::RawPacket&) override { return 0; }
    tarn::BufferWrapper<tarn::RtpPacket>* AllocateFecPacket(bool, uint32_t& headerLength) override
    {
        tarn::RawPacket raw = FecRaw();
        uint8_t flags = 0;
        uint32_t extLen = 0;
        m_sender.CalcExtHeaderLen(raw, flags, extLen, false);
        headerLength = tarn::kRtpHeaderLen + extLen;
        return Acquire();
    }
    int32_t DeliverFecPacket(tarn::BufferWrapper<tarn::RtpPacket>& w, bool) override
    {
        tarn::RtpPacket* p = w.GetElement();
        m_sender.BuildFecPacket(*p, false);
        m_fec.emplace_back(p->data, p->data + p->length);
        return 0;
    }

    tarn::BufferPool<tarn::RtpPacket>& Pool() { return m_pool; }

private:
    static tarn::RawPacket FecRaw()
    {
        tarn::RawPacket raw;
        raw.payloadType = tarn::kFecPayloadType;
        raw.fecFlag = 1;
        raw.rtmHasValue2 = 1;
        return raw;
    }
    tarn::BufferWrapper<tarn::RtpPacket>* Acquire()
    {
        tarn::BufferWrapper<tarn::RtpPacket>* w = m_pool.AcquireBuffer(0);
        *w->GetElement() = tarn::RtpPacket();
        w->IncReference();
        return w;
    }
    // The send time and transport number the network path writes into the
    // first element (bytes 18 to 27) once the packet leaves.
    void Stamp(Datagram& d)
    {
        if (!m_bwe || d.size() < 28 || (d[0] & 0x10) == 0) {
            return;
        }
        ++m_stamp;
        for (uint32_t i = 18; i < 28; ++i) {
            d[i] = static_cast<uint8_t>(m_stamp * 31 + i);
        }
    }

    tarn::BufferPool<tarn::RtpPacket> m_pool;
    FixedFecEncoder m_enc;
    tarn::RtpSender m_sender;
    bool m_bwe;
    uint32_t m_stamp = 0;
    std::vector<Datagram> m_fec;
};

// Datagrams as a fuzz input: one byte of options, then each datagram with
// its 16-bit big-endian length.
inline std::vector<uint8_t> FuzzRecords(uint8_t options, const std::vector<Datagram>& datagrams)
{
    std::vector<uint8_t> out{options};
    for (const Datagram& d : datagrams) {
        out.push_back(static_cast<uint8_t>(d.size() >> 8));
        out.push_back(static_cast<uint8_t>(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

}  // namespace tarntest

#endif
