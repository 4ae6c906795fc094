// Cuts a frame into fragments that fit one RTP packet. The only variant
// treats the frame as opaque bytes (as it is when end-to-end encrypted):
// plain chunks with no payload header.
#ifndef TARN_FRAME_FRAME_DIVIDE_H
#define TARN_FRAME_FRAME_DIVIDE_H

#include <cstdint>
#include <memory>

#include "base/tarn_types.h"
#include "frame/tarn_frame_info.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "rtp/rtp_defines.h"

namespace tarn {

class PacketDeliverCallback {
public:
    virtual ~PacketDeliverCallback() = default;
    virtual int32_t DeliverRawPacket(RawPacket& raw) = 0;
    // Loss recovery: a reset pool packet for an FEC packet, with the RTP
    // header length the stream will write into headerLength; none when the
    // stream cannot give one.
    virtual BufferWrapper<RtpPacket>* AllocateFecPacket(bool reset, uint32_t& headerLength)
    {
        (void)reset;
        headerLength = 0;
        return nullptr;
    }
    virtual int32_t DeliverFecPacket(BufferWrapper<RtpPacket>& packet, bool isFec)
    {
        (void)packet;
        (void)isFec;
        return 0;
    }
    virtual int32_t DeliverRedPacket(BufferWrapper<RtpPacket>& packet)
    {
        (void)packet;
        return 0;
    }
    // Retransmission store: a reset pool packet, with one reference for the
    // caller, to rebuild a stored packet in for resending; none when the
    // stream cannot give one.
    virtual BufferWrapper<RtpPacket>* AllocateArqPacket() { return nullptr; }
    // Retransmission store: a packet to send again.
    virtual int32_t DeliverArqPacket(BufferWrapper<RtpPacket>& packet)
    {
        (void)packet;
        return 0;
    }
};

class FrameDivide {
public:
    static std::unique_ptr<FrameDivide> Create(bool enableE2EE, uint32_t codecType, const TarnPacketId& packetId);

    virtual ~FrameDivide() = default;
    virtual int32_t GetNalInfo(const TarnFrameInfo& frameInfo, NalInfo& nalInfo) = 0;
    virtual int32_t SendSingleNal(const TarnFrameInfo& frameInfo, const NalInfo& nal, bool last, bool& first) = 0;
    virtual int32_t SendFuA(const TarnFrameInfo& frameInfo, const NalInfo& nal, bool last, bool& first,
                            uint32_t divLen) = 0;

    void RegisterDeliverCallback(PacketDeliverCallback* callback) { m_callback = callback; }
    int32_t Divide(const TarnFrameInfo& frameInfo, const NalInfo& nalInfo, uint32_t divLen);

    void ConvertFrameInfo2RawPacket(const TarnFrameInfo& frameInfo, RawPacket& raw) const;
    void ConvertVideoFrameInfo2RawPacket(const TarnFrameInfo& frameInfo, RawPacket& raw) const;
    void ConvertAudioFrameInfo2RawPacket(const TarnFrameInfo& frameInfo, RawPacket& raw) const;

    // Room the video-info element needs beyond its 8 bytes for a frame's
    // references, as the send stream subtracts it from the fragment size.
    // Only five references go on the wire, so the count is capped there.
    static uint32_t RefExtraLen(uint32_t refCount);

protected:
    PacketDeliverCallback* m_callback = nullptr;
};

class FrameDivideE2EE : public FrameDivide {
public:
    explicit FrameDivideE2EE(const TarnPacketId& packetId);
    ~FrameDivideE2EE() override;

    int32_t GetNalInfo(const TarnFrameInfo& frameInfo, NalInfo& nalInfo) override;
    int32_t SendSingleNal(const TarnFrameInfo& frameInfo, const NalInfo& nal, bool last, bool& first) override;
    int32_t SendFuA(const TarnFrameInfo& frameInfo, const NalInfo& nal, bool last, bool& first,
                    uint32_t divLen) override;

private:
    void PrepareFragment(const TarnFrameInfo& frameInfo, const NalInfo& nal, RawPacket& raw) const;

    TarnPacketId m_packetId;
};

}  // namespace tarn

#endif
