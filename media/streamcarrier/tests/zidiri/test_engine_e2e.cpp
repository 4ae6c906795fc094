// Two engines back to back on the virtual clock: the sending session and
// engine, a scripted lossy path, the receiving engine and session; then the
// receiver's reports back to the sender's net control.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine_test_util.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

namespace {

// Sends numbered 20 ms frames through a sending session and engine, drops some on the way, and
// checks what the receiving side releases and reports. Link holds both ends and the virtual clock.
// A test calls SendOne, advances the clock, calls Deliver for a frame that survives and then
// Drain, which files the released packets by sequence number. ReportBack closes the loop by
// feeding the receiver's RTCP to the sending session, from where it reaches net control and the
// codec hooks.
const uint32_t kSender = 0x51515151;
const uint32_t kReceiver = 0x52525252;
const size_t kPayload = 40;

// The pattern ties each byte to its packet: neighbouring packets differ by 7 at every position, so
// a copy restored under the wrong number shows. It repeats after 256 packets, far beyond the
// two-packet reach of the redundancy.
uint8_t PayloadByte(size_t index, size_t i)
{
    return static_cast<uint8_t>(index * 7 + i);
}

// Members are built in this order and destroyed in reverse, so the clock exists before the
// sessions and engines and outlives them.
struct Link {
    VirtualClock clock{2000000};
    Session sendSession{kSender};
    Session recvSession{kReceiver};
    EngineHandle sender;
    EngineHandle receiver;
    CodecHooks hooks{16000, 20000, 320};
    uint16_t baseSeq = 0;
    uint32_t baseTs = 0;
    size_t sent = 0;
    std::map<uint16_t, Bytes> outputs;   // by sequence number
    std::vector<uint16_t> order;

    Link()
    {
        ZNA_RtpRtcp_EnableExtension(sendSession.s, 1);
        ZNA_RtpRtcp_SetEngine(sendSession.s, sender.h);
        ZNA_RtpRtcp_SetEngine(recvSession.s, receiver.h);
        ZNA_AdaptZidIRI_RegisterCallback(sender.h, &CodecHooks::Set, &CodecHooks::Get, &hooks);
        ZidIRIParam p = {1, 30000, 10000, 120000, 640, 320, 2, 3, 950, 50};
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_SetParams(sender.h, &p));
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_SetDownParams(receiver.h, 1));
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_SetPacketDelay(receiver.h, 20));
    }

    // One 20 ms frame through the sending session and engine; returns the wire bytes.
    Bytes SendOne()
    {
        Packet pk;
        uint8_t payload[kPayload];
        for (size_t i = 0; i < kPayload; ++i) {
            payload[i] = PayloadByte(sent, i);
        }
        ZNA_RTP_INFO_STRU& info = pk->unParse.stRtp;
        info.pucPayload = payload;
        info.ulPayloadLen = kPayload;
        info.ulNewSeq = 1;
        info.ulTsOffset = static_cast<uint32_t>(sent * 320);
        info.ucPayloadType = 111;
        info.stExtInfo.ucExt16 = static_cast<uint8_t>(sent & 0x7F);
        EXPECT_EQ(0u, ZNA_RtpRtcp_PackRtpPacket(sendSession.s, pk->aucData, pk.get(), nullptr, 0, 0));
        // The starting sequence number and timestamp are known once the session has packed its
        // first packet. The tests then expect packet k at baseSeq + k, cut to 16 bits, and baseTs
        // + 320 k.
        if (sent == 0) {
            baseSeq = static_cast<uint16_t>((pk->aucData[2] << 8) | pk->aucData[3]);
            baseTs = TsOf(pk.bytes());
        }
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_Pack(sender.h, pk.get()));
        sent++;
        return pk.bytes();
    }

    // The session gets the wire packet and not the engine's output, so frames restored by
    // redundancy still count as lost in its statistics.
    void Deliver(const Bytes& wire)
    {
        auto p = PacketOf(wire, clock.Get());
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_Parse(receiver.h, p.get()));
        recvSession.ParseRtp(wire);
    }

    void Drain()
    {
        for (;;) {
            std::unique_ptr<_ZNA_RTPPACKET_STRU> p(new _ZNA_RTPPACKET_STRU());
            const uint32_t rc = ZNA_AdaptZidIRI_GetPacket(receiver.h, p.get());
            // This code ends the loop as nothing more to release for now. Any other nonzero code
            // fails the assertion, which leaves this function but not the calling test.
            if (rc == 0x5507u) {
                return;
            }
            ASSERT_EQ(0u, rc);
            const Bytes b = BytesOf(*p);
            const uint16_t seq = SeqOf(b);
            EXPECT_EQ(0u, outputs.count(seq)) << "twice: " << seq;
            outputs[seq] = b;
            order.push_back(seq);
        }
    }

    // The receiver's RTCP step; what it built goes back to the sending session.
    // Result: the name of the engine report it carried, or 0.
    char ReportBack()
    {
        Packet out;
        const uint32_t rc = ZNA_RtpRtcp_RTCPCtrl(recvSession.s, out.get());
        if (rc != 8 && rc != 0) {
            return 0;
        }
        const Bytes b = out.bytes();
        EXPECT_EQ(0u, sendSession.ParseRtcp(b));
        // Steps through the compound by each part's length field: a length of 6 moves on (6 + 1) x
        // 4 = 28 bytes. The bound of 12 covers header, SSRC and name, so the name's first byte at
        // offset 8 can be read.
        for (size_t at = 0; at + 12 <= b.size(); at += 4u * (((b[at + 2] << 8) | b[at + 3]) + 1u)) {
            if (b[at + 1] == 204) {
                return static_cast<char>(b[at + 8]);
            }
        }
        return 0;
    }
};

}  // namespace

TEST(EngineEndToEnd, RedundancyRecoversExactlyWhatTheNextTwoCarry)
{
    Link link;
    const size_t n = 400;
    std::mt19937 rng(3);
    std::vector<bool> lost(n, false);
    for (size_t i = 0; i < n; ++i) {
        // The generator's sequence is fixed by the C++ standard and the plain modulo adds nothing
        // library-specific, so the loss pattern is the same on every platform.
        lost[i] = rng() % 100 < 15;
        if (i % 97 == 40) {  // a burst of three
            lost[i] = lost[i + 1 < n ? i + 1 : i] = true;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const Bytes wire = link.SendOne();
        link.clock.Advance(20);
        if (!lost[i]) {
            link.Deliver(wire);
        }
        // Draining goes on for lost frames too, since the receiver may release held packets just
        // because time has passed.
        link.Drain();
    }
    // Another 400 ms without input lets the receiver let go of what it still holds.
    for (int i = 0; i < 20; ++i) {
        link.clock.Advance(20);
        link.Drain();
    }
    // Numbers may wrap past 65535 during the run, so the order is checked with the library's
    // comparison and not with a plain one.
    for (size_t i = 1; i < link.order.size(); ++i) {
        EXPECT_EQ(1, ZNA_ZidIRI_Base_SeqNumberCMP(link.order[i], link.order[i - 1])) << i;
    }
    size_t recovered = 0;
    for (size_t k = 0; k + 2 < n; ++k) {
        const uint16_t seq = static_cast<uint16_t>(link.baseSeq + k);
        // Carriers before packet 10 are not counted on. For a lost packet 8, packet 9 is too early
        // and packet 10 alone can bring it back. The loop stops two short of the end because the
        // last packets lack a full pair of carriers.
        const bool carried = (k + 1 >= 10 && !lost[k + 1]) || (k + 2 >= 10 && !lost[k + 2]);
        const bool want = !lost[k] || carried;
        ASSERT_EQ(want, link.outputs.count(seq) == 1) << "packet " << k << (lost[k] ? " (lost)" : "");
        if (!want) {
            continue;
        }
        recovered += lost[k] ? 1 : 0;
        const Bytes& b = link.outputs[seq];
        ASSERT_GE(b.size(), kPayload);
        EXPECT_EQ(link.baseTs + static_cast<uint32_t>(k * 320), TsOf(b)) << k;
        // The payload is compared from the packet's end, which makes the check independent of the
        // header extension's length.
        for (size_t i = 0; i < kPayload; ++i) {
            ASSERT_EQ(PayloadByte(k, i), b[b.size() - kPayload + i]) << "packet " << k;
        }
        // The per-packet value of element 16 comes back with every copy.
        ZNA_RTP_INFO_STRU info;
        memset(&info, 0, sizeof(info));
        // 0x90 means version 2, no padding and an extension present. The extension's word count
        // then sits in bytes 14 and 15, right after the 12-byte fixed header, and its elements
        // start at 16.
        ASSERT_EQ(0x90, b[0] & 0xF0);
        const uint32_t words = static_cast<uint32_t>((b[14] << 8) | b[15]);
        ASSERT_EQ(0u, ZNA_Rtp_ExtensionHeaderParse(b.data() + 16, 4 * words, &info));
        EXPECT_EQ(k & 0x7F, info.stExtInfo.ucExt16) << k;
    }
    EXPECT_GT(recovered, 20u);
    EXPECT_TRUE(link.hooks.sets.empty());  // no report has come back yet
}

TEST(EngineEndToEnd, ReportsReachNetControlAndChangeTheCodec)
{
    Link link;
    size_t reports = 0;
    size_t longReports = 0;
    for (size_t i = 0; i < 2000; ++i) {
        const Bytes wire = link.SendOne();
        link.clock.Advance(20);
        // Bursts of three in every window: the redundancy need grows past depth 2.
        if (i % 50 < 20 || i % 50 > 22) {
            link.Deliver(wire);
        }
        link.Drain();
        // One report is asked for per 50 packets, 40 in the whole run, and each is counted by the
        // single name ReportBack returns.
        if (i % 50 == 5) {
            const char name = link.ReportBack();
            reports += name == 'S' ? 1 : 0;
            longReports += name == 'L' ? 1 : 0;
        }
    }
    ZNA_ZIDIRI_NETCTRL_STRU& nc = link.sender.ctx()->stNetCtrl;
    EXPECT_GE(reports, 30u);
    EXPECT_EQ(3u, longReports);  // the 20-window picture, three times
    EXPECT_EQ(reports, nc.ulReportCount);
    EXPECT_EQ(26, link.sender.ctx()->ucPeerVersion);
    EXPECT_EQ(60, nc.iCurLoss);  // 3 of 50
    ASSERT_FALSE(link.hooks.sets.empty());
    const _ZNA_ZIDIRI_CODEC_PARAMS_STRU& last = link.hooks.sets.back();
    EXPECT_EQ(0, memcmp(&last, &nc.stCodec, sizeof(last)));
    EXPECT_TRUE(last.bitRate != 20000 || last.packetSize != 320);
    ZNA_ZIDIRI_RED_STATE_STRU state;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_GetRedState(link.sender.h, &state));
    // The five rates form a ring and ulIndex is the slot to be written next, so adding 4 modulo 5
    // steps back to the newest one; index 0 leads to slot 4.
    EXPECT_EQ(60, state.aucLossRate[(state.ulIndex + 4) % 5]);
}
