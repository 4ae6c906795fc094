// Writes the seed corpus of the fuzz targets from our own writers.
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "base/tarn_time.h"
#include "rtcp/rtcp_sender.h"
#include "rtp/rtp_sender.h"

using namespace tarn;

namespace {
// Runs the RTCP and RTP senders with fixed values and writes what they produce as seed files. Rec
// stands in for the connection: it copies each RTCP packet the sender hands over, with NACKs going
// into the same list, and main writes that list out once the calls are done. The RTP part builds
// one media packet and one FEC packet directly and needs no callback.
struct Rec : ConnectionProcessCallback {
    std::vector<std::vector<uint8_t>> out;
    void SendRtcpPacket(BufferWrapper<RtpPacket>* w) override
    {
        out.emplace_back(w->element->data, w->element->data + w->element->length);
    }
    void SendNackRtcpPacket(BufferWrapper<RtpPacket>* w) override { SendRtcpPacket(w); }
};
void Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& d)
{
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    // A file that cannot be opened is skipped without an error, so both directories must exist
    // beforehand.
    if (f != nullptr) {
        fwrite(d.data(), 1, d.size(), f);
        fclose(f);
    }
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 1;
    }
    // The RTCP directory comes first, the RTP directory second.
    std::string rtcpDir = argv[1], rtpDir = argv[2];
    BufferPool<RtpPacket> pool;
    Rec rec;
    RtcpSender s(&rec, &pool);
    s.SetConnectSsrc(0x0A0A0A0A, 0x0B0B0B0B);
    s.SetRemoteSsrc(1, 0x11111111);
    s.SetLocalSsrc(3, 0x22222222);
    RtcpPacketReportBlockItem rb;
    rb.ssrc = 0x11111111;
    s.SendRrBlockInfo(1, rb);
    s.SendSr();
    s.SendFirRequest(1);
    s.SendMarkLtrfTs(1, 5);
    s.SendRPSIAck(3, 6);
    NetRecvStateForRl rl;
    s.SendBweParamForRl(rl);
    AudioNetInfo ani;
    ani.items[4] = {3, 40};
    s.SendAudioNetInfo({{0x11111111u, ani}});
    RtcpPacketXRLossRLEItem xr;
    xr.endSeq = 40;
    s.SendXRLossRLE(1, xr);
    s.SendMaxSn(1, 0x11111111, 99);
    SeqType big;
    // A nonzero high part makes this a number that does not fit in 16 bits, so the calls below see
    // both small and extended numbers.
    big.SetHighSeqNum(1);
    big.SetLowSeqNum(2);
    s.SendOrsr(1, 1, 0x11111111, {big, big + 5}, 1);
    OrsrInfo orsn;
    orsn.ssrc = 0x22222222;
    orsn.first = SeqType(8);
    s.SendOrsn(3, orsn);
    s.BuildRtcp(1, 2);
    s.SendRPSIAck(3, 7);
    s.BuildRtcp(1, 2);
    QueltoStreamInfo si;
    si.recvSsrc = 0x22222222;
    // Near and distant losses are mixed: 3 is two after 1, while 40 is 37 further on.
    std::list<SeqType> small = {SeqType(1), SeqType(3), SeqType(40)};
    std::list<SeqType> bigs = {big, big + 1, big + 2, big + 30};
#if defined(TARN_BUILD_CARRIER)
    s.SendNack(3, 0x22222222, si.packetId, small);
    s.SendNack(3, 0x22222222, si.packetId, bigs);
#else
    s.SendNack(3, si, small);
    s.SendNack(3, si, bigs);
#endif
    for (size_t i = 0; i < rec.out.size(); ++i) {
        // The index follows the order of sending, so adding a call above renames the seeds after
        // it.
        Write(rtcpDir, "compound" + std::to_string(i), rec.out[i]);
    }

    RtpSender rtp(0);
    TarnRtpParams params;
    params.pt = 96;
    params.enableRef = 1;
    params.enableBwe = 1;
    params.enableRtm = 1;
    rtp.SetRtpParams(params);
    QueltoRTPExtHeadParams ext{1, 1, 0, 1};
    rtp.SetRtpExtHeadParams(ext);
    const uint8_t payload[20] = {1, 2, 3};
    const uint8_t trailer[3] = {9, 9, 9};
    RawPacket raw;
    raw.payloadType = 96;
    raw.metadata = 0x123;
    raw.refs.Push(4);
    raw.refCount = 1;
    // Only the pointer is stored, so the array must live until BuildPacket has run.
    raw.trailer = trailer;
    raw.trailerLen = 3;
    raw.AddPiece(payload, 20);
    RtpPacket pkt;
    ExtE2EInfo e2e;
    rtp.BuildPacket(raw, pkt, e2e);
    Write(rtpDir, "video", std::vector<uint8_t>(pkt.data, pkt.data + pkt.length));
    RtpPacket fec;
    // The length is the only field set before the call; the FEC packet gets no payload of its own
    // here.
    fec.length = 60;
    rtp.BuildFecPacket(fec, false);
    Write(rtpDir, "fec", std::vector<uint8_t>(fec.data, fec.data + fec.length));
    return 0;
}
