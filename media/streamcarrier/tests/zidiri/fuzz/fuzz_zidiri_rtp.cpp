// libFuzzer target: the engine's RTP and RTCP parsers on one live session,
// which keeps its sources between inputs; every few inputs the session also
// builds its reports from what it has taken in.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_ZidIRI_String.h"

namespace {
// The engine's time for the whole run. It moves only by the steps below, so replaying the same
// inputs in the same order gives the same times.
uint32_t g_now = 1000000;
uint32_t Clock()
{
    return g_now;
}

struct Live {
    ZNA_RTP_SESSION_STRU* session = nullptr;
    ZNA_NETSTAT_STRU stats;
    _ZNA_RTPPACKET_STRU* packet = new _ZNA_RTPPACKET_STRU();
    _ZNA_RTPPACKET_STRU* out = new _ZNA_RTPPACKET_STRU();
    uint8_t sei[ZNA_RTP_SEI_MAX];
    Live()
    {
        ZidIRI_OS_SetClock(&Clock);
        ZNA_RtpRtcp_CreateSession(&session, 0x11111111);
        memset(&stats, 0, sizeof(stats));
        ZNA_RtpRtcp_SetNetStat(session, &stats);
        ZNA_RtpRtcp_EnableExtension(session, 1);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Live* live = new Live();
    static uint32_t calls = 0;
    if (size > ZNA_RTP_PACKET_MAX) {
        return 0;
    }
    g_now += 7;
    _ZNA_RTPPACKET_STRU* p = live->packet;
    // Wiping the whole packet clears the last input's bytes and parse results, so a short input is
    // followed by zeros.
    memset(p, 0, sizeof(*p));
    if (size > 0) {
        memcpy(p->aucData, data, size);
    }
    p->ulPacketLen = static_cast<uint32_t>(size);
    p->ulTime = g_now;
    ZNA_RTP_INFO_STRU& info = p->unParse.stRtp;
    info.pucSei = live->sei;
    info.ulSeiLen = sizeof(live->sei);
    if (ZNA_RtpRtcp_ParseRtpPacket(live->session, p, &info) == 0) {
        ZNA_NetStat_Update_Statistics(&live->stats, p);
    }
    // The same bytes now go to the RTCP parser, whatever the RTP parser returned; what that pass
    // left in the parse area must not carry over.
    memset(&p->unParse, 0, sizeof(p->unParse));
    (void)ZNA_RtpRtcp_ParseRtcpPacket(live->session, p, &p->unParse.stRtcp);
    // Reports are built on inputs 16, 32, 48 and so on, after a jump of 1500 on top of the usual
    // 7.
    if (++calls % 16 == 0) {
        g_now += 1500;
        (void)ZNA_RtpRtcp_RTCPCtrl(live->session, live->out);
        _ZNA_ZIDIRI_STATISTICS_STRU st;
        (void)ZNA_RtpRtcpGetStats(live->session, &st);
    }
    return 0;
}
