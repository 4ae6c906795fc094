// Writes the fuzz seed corpus from the engine's own packers: RTP with the full
// extension and SEI, a sender report compound, a receiver report, the
// compound APP packet and a BYE.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rtp/ZNA_RTP.h"
#include "zidiri/AdaptZidIRI.h"

namespace {
void Write(const std::string& dir, const std::string& name, const _ZNA_RTPPACKET_STRU* p)
{
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    // The directory must already exist, since fopen does not create it; a seed that cannot be
    // opened is skipped without changing the exit code.
    if (f != nullptr) {
        fwrite(p->aucData, 1, p->ulPacketLen, f);
        fclose(f);
    }
}

// Registered below as both the set and the get callback. A set is answered with success but its
// values are overwritten, so the codec stays the same whatever is asked for.
int32_t SeedCodec(void*, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
{
    memset(c, 0, sizeof(*c));
    strcpy(c->name, "opus");
    c->sampleRate = 16000;
    c->bitRate = 30000;
    c->packetSize = 320;
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 1;
    }
    const std::string dir = argv[1];
    ZNA_RTP_SESSION_STRU* a = nullptr;
    ZNA_RTP_SESSION_STRU* b = nullptr;
    ZNA_RtpRtcp_CreateSession(&a, 0x11111111);
    ZNA_RtpRtcp_CreateSession(&b, 0x22222222);
    ZNA_RtpRtcp_EnableExtension(a, 1);
    ZNA_RtpSetStreamSync(1);
    auto* p = new _ZNA_RTPPACKET_STRU();
    uint8_t payload[80];
    memset(payload, 0x42, sizeof(payload));
    uint8_t sei[300];
    memset(sei, 0x17, sizeof(sei));
    // Packet 0 is the base form, packet 1 adds the frame descriptor and packet 2 the 300-byte SEI;
    // the timestamp offsets are 0, 160 and 320.
    for (int i = 0; i < 3; ++i) {
        memset(p, 0, sizeof(*p));
        ZNA_RTP_INFO_STRU& info = p->unParse.stRtp;
        info.pucPayload = payload;
        info.ulPayloadLen = sizeof(payload);
        info.ulNewSeq = 1;
        info.ulTsOffset = 160u * i;
        info.stExtInfo.ucExt16 = 5;
        info.stExtInfo.ucExt20 = 1;
        info.pucSei = i == 2 ? sei : nullptr;
        info.ulSeiLen = i == 2 ? sizeof(sei) : 0;
        ZNA_RTP_FRAME_DESC_STRU desc = {3, 1, 2, 3};
        ZNA_RtpRtcp_PackRtpPacket(a, p->aucData, p, i == 1 ? &desc : nullptr, 7, 9);
        Write(dir, "rtp" + std::to_string(i), p);
        // b parses its own copy of each packet, so that the reports it packs below have a received
        // stream behind them.
        _ZNA_RTPPACKET_STRU copy = *p;
        ZNA_RtpRtcp_ParseRtpPacket(b, &copy, &copy.unParse.stRtp);
    }
    memset(p, 0, sizeof(*p));
    ZNA_RtpRtcp_PackRtcpPacket(a, p, 5000);
    Write(dir, "sr_sdes", p);
    memset(p, 0, sizeof(*p));
    ZNA_RtpRtcp_PackRtcpPacket(b, p, 5100);
    Write(dir, "rr_sdes", p);
    ZNA_RTCP_APP_DATA_STRU app = {3, {'T', 'E', 'S', 'T'}, 12, payload};
    // The APP data is handed to b before the report is packed, so the next compound can carry it.
    ZNA_RtpRtcp_SendAPPData(b, &app);
    memset(p, 0, sizeof(*p));
    ZNA_RtpRtcp_PackRtcpPacket(b, p, 5200);
    Write(dir, "rr_sdes_app", p);
    memset(p, 0, sizeof(*p));
    // The APP packet is built first and its length stored, because the compound step takes p as
    // both input and output.
    p->ulPacketLen = PackAPPPacket(b, p->aucData, ZNA_RTP_PACKET_MAX);
    ZNA_RtpRtcp_PackCompoundAppPacket(b, p, p);
    Write(dir, "compound_app", p);
    ZNA_RtpRtcp_RtpSendBye(a);
    memset(p, 0, sizeof(*p));
    ZNA_RtpRtcp_PackRtcpPacket(a, p, 5300);
    Write(dir, "bye", p);
    // The engine's own output: a RED packet with two copies and a short APP report.
    void* red = nullptr;
    void* rx = nullptr;
    ZNA_AdaptZidIRI_Create(&red);
    ZNA_AdaptZidIRI_Create(&rx);
    ZNA_AdaptZidIRI_SetDownParams(rx, 1);
    ZNA_AdaptZidIRI_RegisterCallback(red, &SeedCodec, &SeedCodec, nullptr);
    ZidIRIParam fixed = {0, 30000, 7000, 150000, 640, 320, 2, 6, 950, 50};
    ZNA_AdaptZidIRI_SetParams(red, &fixed);
    for (int i = 0; i < 120; ++i) {
        memset(p, 0, sizeof(*p));
        ZNA_RTP_INFO_STRU& info = p->unParse.stRtp;
        info.pucPayload = payload;
        info.ulPayloadLen = 30;
        info.ulNewSeq = 1;
        info.ulTsOffset = 320u * i;
        info.stExtInfo.ucExt16 = static_cast<uint8_t>(i);
        ZNA_RtpRtcp_PackRtpPacket(a, p->aucData, p, nullptr, 0, 0);
        // Pack works on p in place, so the seed below and rx both get the packet as the engine
        // left it, not the plain RTP.
        ZNA_AdaptZidIRI_Pack(red, p);
        // By i == 11 eleven earlier frames have gone through red, so there are older payloads to
        // copy into this packet.
        if (i == 11) {
            Write(dir, "red_depth2", p);
        }
        p->ulTime = 0;
        ZNA_AdaptZidIRI_Parse(rx, p);
    }
    uint32_t flag = 0;
    memset(p, 0, sizeof(*p));
    // Asked after rx has been given 120 packets; a nonzero return leaves no seed.
    if (ZNA_AdaptZidIRI_GetRTCPofAPP(rx, p, 0x22222222, &flag) == 0) {
        Write(dir, "app_short", p);
    }
    ZNA_AdaptZidIRI_Delete(red);
    ZNA_AdaptZidIRI_Delete(rx);
    delete p;
    ZNA_RtpRtcp_DeleteSession(a);
    ZNA_RtpRtcp_DeleteSession(b);
    return 0;
}
