/*
 * Entry points of the engine: they check arguments and state, then hand the work to the
 * redundancy, network model and net control parts held in one context. Outgoing RTP is parsed,
 * packed with redundancy and recorded; incoming RTP goes into the redundancy part and is fetched
 * from there by a separate call. The feedback loop runs over RTCP APP packets: one side reports
 * its network statistics, the other feeds them to net control, and the next packet sent takes its
 * redundancy depth from there. ZNA_ZidIRI_Init has to succeed first, and adaptation stays off
 * until it is enabled.
 */
#include "zidiri/ZNA_ZidIRI_Base.h"

#include <endian.h>

#include <cstring>

#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"

// The unsigned subtraction wraps, so the result is right across a clock rollover: a = 5 and b =
// 0xFFFFFFFB give 10. The two times must lie less than 2^31 apart.
int32_t ZNA_ZidIRI_Base_SystemTimeDif(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

// Folds the difference of two 16-bit numbers into -32767..32768, the shorter way round the wrap: a
// = 2 and b = 65534 give -65532, which becomes 4. Numbers exactly half the range apart give +32768
// in both directions.
int32_t ZNA_ZidIRI_Base_SeqNumberDif(int32_t a, int32_t b)
{
    int32_t d = a - b;
    if (d > 32768) {
        d -= 65536;
    } else if (d < -32767) {
        d += 65536;
    }
    return d;
}

// Returns 1 when a is newer than b, also across the wrap: 2 against 65534 gives -65532 and so 1.
// Equal numbers give 0. At a distance of exactly 32768 only the numerically larger one counts as
// newer, so two numbers are never both newer than each other.
int32_t ZNA_ZidIRI_Base_SeqNumberCMP(int32_t a, int32_t b)
{
    const int32_t d = a - b;
    return ((d >= 1 && d <= 32768) || d < -32768) ? 1 : 0;
}

// Fills info from the packet the caller has set in pucPacket and ulPacketLen. Failure is a plain
// 1, which callers turn into ZIDIRI_ERR_RTP, and may leave info partly filled. pucPayload and
// pucExtData point into the packet itself, so they are valid only as long as that buffer is.
uint32_t ZNA_ZidIRI_ParseRtpForRED(ZNA_ZIDIRI_RTP_INFO_STRU* info)
{
    if (info == nullptr || info->pucPacket == nullptr) {
        return 1;
    }
    const uint32_t len = info->ulPacketLen;
    // The fixed RTP header takes 12 bytes; this test must stay ahead of the reads below.
    if (len < 12 || len > ZIDIRI_PACKET_MAX) {
        ZIDIRI_LOG(1, " packet len %u ", len);
        return 1;
    }
    uint8_t* p = info->pucPacket;
    const uint32_t first = ZidGet32(p);
    if ((p[0] >> 6) != 2) {
        ZIDIRI_LOG(1, " uiTempData %x ", first);
        return 1;
    }
    info->ucVersion = 2;
    info->ucPadding = (p[0] >> 5) & 1;
    info->ucExtension = (p[0] >> 4) & 1;
    info->ucCsrcCount = p[0] & 0x0F;
    info->ucMarker = p[1] >> 7;
    info->ucPayloadType = p[1] & 0x7F;
    info->usSeq = ZidGet16(p + 2);
    info->ulTimestamp = ZidGet32(p + 4);
    info->ulSSRC = ZidGet32(p + 8);
    // Each CSRC adds 4 bytes, so the count's maximum of 15 gives a 72-byte header. The length is
    // checked before the loop reads the entries.
    uint32_t hl = 12u + 4u * info->ucCsrcCount;
    if (hl > len) {
        return 1;
    }
    for (uint32_t i = 0; i < info->ucCsrcCount; ++i) {
        info->aulCSRC[i] = ZidGet32(p + 12 + 4 * i);
    }
    info->usExtProfile = 0;
    info->usExtLen = 0;
    info->pucExtData = nullptr;
    if (info->ucExtension != 0) {
        // The 4 bytes holding profile and length must be present before they are read; the
        // extension body is checked once its length is known.
        if (hl + 4 > len) {
            return 1;
        }
        info->usExtProfile = ZidGet16(p + hl);
        info->usExtLen = ZidGet16(p + hl + 2);
        info->pucExtData = p + hl + 4;
        // The length field counts 32-bit words without its own 4-byte header: a value of 2
        // advances hl by 12, and 0 is valid and advances it by 4.
        hl += 4u + 4u * info->usExtLen;
        if (hl > len) {
            return 1;
        }
    }
    info->pucPayload = p + hl;
    // Headers may fill the packet exactly. The payload length is then 0 and pucPayload points just
    // past the last byte.
    info->ulPayloadLen = len - hl;
    return 0;
}

uint32_t ZNA_ZidIRI_NMI_Recv_PutPacket(ZNA_ZIDIRI_CTX_STRU* ctx, const uint8_t* packet, uint32_t length,
                                       uint32_t arrival)
{
    return ctx == nullptr ? ZIDIRI_ERR_NULL : ZNA_ZidIRI_NMI_RecvPut(&ctx->stNmi, packet, length, arrival);
}

// The network model is given the start of the whole packet, not the payload, together with the
// caller's in/out length.
uint32_t ZNA_ZidIRI_NMI_Send_PutPacket(ZNA_ZIDIRI_CTX_STRU* ctx, uint16_t seq, ZNA_ZIDIRI_RTP_INFO_STRU* info,
                                       uint32_t* length, uint32_t* rate, uint16_t* rateSeq)
{
    if (ctx == nullptr || info == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    return ZNA_ZidIRI_NMI_SendPut(&ctx->stNmi, seq, info->pucPacket, length, rate, rateSeq);
}

// Returns the fixed block size, not sizeof the context; the static_assert in the header keeps the
// context within it.
uint32_t ZNA_ZidIRI_GetMemorySize()
{
    return ZIDIRI_CTX_MEMORY;
}

// Clears the context and sets up the three parts in turn, stopping at the first that fails. The
// clock is mandatory because it is called later without another check.
uint32_t ZNA_ZidIRI_Init(ZNA_ZIDIRI_CTX_STRU* ctx, const ZNA_ZIDIRI_INIT_STRU* init)
{
    if (ctx == nullptr || init == nullptr || init->pfnClock == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    memset(ctx, 0, sizeof(*ctx));
    ctx->ulReportConstant = ZIDIRI_REPORT_CONSTANT;
    ctx->pfnClock = init->pfnClock;
    uint32_t rc = ZNA_ZidIRI_NMI_Init(&ctx->stNmi, init->pfnClock);
    if (rc == ZIDIRI_OK) {
        rc = ZNA_RED_Init(&ctx->stRed, init->pfnClock);
    }
    if (rc == ZIDIRI_OK) {
        rc = ZNA_ZidIRI_NetCtrl_Init(&ctx->stNetCtrl);
    }
    if (rc != ZIDIRI_OK) {
        return rc;
    }
    // Set last, so after a failed start the other entry points keep answering ZIDIRI_ERR_NOTINIT.
    // ulAdaptive and ulAppSwitch are still 0 here from the memset.
    ctx->ucInit = 1;
    return ZIDIRI_OK;
}

// Needs no ucInit, so it also accepts a context whose Init stopped midway. The context block
// itself is not freed here.
uint32_t ZNA_ZidIRI_Delete(ZNA_ZIDIRI_CTX_STRU* ctx)
{
    if (ctx == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    return ZNA_ZidIRI_NetCtrl_Delete(&ctx->stNetCtrl);
}

// Returns from the calling function, so it fits only functions that return an engine code. Null is
// tested first because the second test reads through ctx. The do/while makes the macro behave as a
// single statement.
#define ZIDIRI_CHECK(ctx)                \
    do {                                 \
        if ((ctx) == nullptr) {          \
            return ZIDIRI_ERR_NULL;      \
        }                                \
        if ((ctx)->ucInit == 0) {        \
            return ZIDIRI_ERR_NOTINIT;   \
        }                                \
    } while (0)

uint32_t ZNA_ZidIRI_RegisterCallback(ZNA_ZIDIRI_CTX_STRU* ctx, ZNA_ZIDIRI_CODEC_HOOK setCodec,
                                     ZNA_ZIDIRI_CODEC_HOOK getCodec, void* user)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_ZidIRI_NetCtrl_RegisterCallback(&ctx->stNetCtrl, setCodec, getCodec, user);
}

// With autoEnable 0 the caller's redDepth of 0 to 3 is applied at once. With 1 it is not
// range-checked here, and the depth comes from net control at each packet sent.
uint32_t ZNA_ZidIRI_SetParams(ZNA_ZIDIRI_CTX_STRU* ctx, const ZidIRIParam* params)
{
    if (params == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    ZIDIRI_CHECK(ctx);
    if (params->autoEnable < 0 || params->autoEnable > 1) {
        return ZIDIRI_ERR_RANGE;
    }
    if (params->autoEnable == 0) {
        if (params->redDepth < 0 || params->redDepth > 3) {
            return ZIDIRI_ERR_RANGE;
        }
        ZNA_RED_SetREDParams(&ctx->stRed, params->redDepth);
    }
    uint32_t rc = ZNA_ZidIRI_NetCtrl_SetParams(&ctx->stNetCtrl, params);
    if (rc != ZIDIRI_OK) {
        return rc;
    }
    ctx->ulAdaptive = static_cast<uint32_t>(params->autoEnable);
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    // Read back only after net control has taken the new parameters, so the network model gets the
    // sample rate that belongs to them.
    rc = ZNA_ZidIRI_NetCtrl_GetCodecInfo(&ctx->stNetCtrl, &codec);
    if (rc != ZIDIRI_OK) {
        return rc;
    }
    ZNA_ZidIRI_NMI_SetFrequency(&ctx->stNmi, codec.sampleRate);
    ctx->ulAppSwitch = static_cast<uint32_t>(params->autoEnable);
    return ZIDIRI_OK;
}

// Switches adaptation and APP reports together without touching codec or depth. After switching
// off, packets go on with the depth that was set last.
uint32_t ZNA_ZidIRI_SetDownParams(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t autoEnable)
{
    ZIDIRI_CHECK(ctx);
    if (autoEnable > 1) {
        return ZIDIRI_ERR_RANGE;
    }
    ctx->ulAdaptive = autoEnable;
    ctx->ulAppSwitch = autoEnable;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_GetParams(ZNA_ZIDIRI_CTX_STRU* ctx, ZidIRIParam* out)
{
    if (out == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    ZIDIRI_CHECK(ctx);
    ZNA_ZidIRI_NetCtrl_GetParams(&ctx->stNetCtrl, out);
    // The depth in use lives in the redundancy part, so it replaces whatever net control put into
    // this field. In adaptive mode it can differ from the depth the caller once set.
    out->redDepth = ctx->stRed.iRedDepth;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_SetREDPt(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t pt)
{
    ZIDIRI_CHECK(ctx);
    // An RTP payload type has 7 bits, 0 to 127; the eighth bit of that header byte is the marker.
    if ((pt & 0x80) != 0) {
        return ZIDIRI_ERR_RANGE;
    }
    return ZNA_RED_SetREDPt(&ctx->stRed, pt);
}

uint32_t ZNA_ZidIRI_SetREDMode(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t mode)
{
    ZIDIRI_CHECK(ctx);
    if (mode < 0 || mode > 1) {
        return ZIDIRI_ERR_RANGE;
    }
    return ZNA_RED_SetREDMode(&ctx->stRed, mode);
}

uint32_t ZNA_ZidIRI_GetRedPt(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* pt)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_RED_GetREDPt(&ctx->stRed, pt);
}

uint32_t ZNA_ZidIRI_GetRedParams(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t* maxDepth, int32_t* depth)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_RED_GetREDParams(&ctx->stRed, maxDepth, depth);
}

// Reads the receiving side's depth from stDA, whereas ZNA_ZidIRI_GetRedParams asks the redundancy
// part as a whole.
uint32_t ZNA_ZidIRI_GetRecvRedParams(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t* depth)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_RED_GetRecvREDParams(&ctx->stRed.stDA, depth);
}

uint32_t ZNA_ZidIRI_SetNetDelay(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t delay)
{
    ZIDIRI_CHECK(ctx);
    if (delay < 0) {
        return ZIDIRI_ERR_RANGE;
    }
    // The peer version is 0 until the first report from the other side has been accepted.
    return ZNA_ZidIRICrl_SetNetDelay(&ctx->stNetCtrl, delay, ctx->ucPeerVersion);
}

uint32_t ZNA_ZidIRI_InitDAPool(ZNA_ZIDIRI_CTX_STRU* ctx)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_RED_InitDAPool(&ctx->stRed);
}

uint32_t ZNA_ZidIRI_SetPackekDelay(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t ms)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_ZidIRI_RED_SetPacketDelay(&ctx->stRed, ms);
}

uint32_t ZNA_ZidIRI_GetRecvBufStats(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t* maxLen, uint32_t* curLen)
{
    if (maxLen == nullptr || curLen == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    ZIDIRI_CHECK(ctx);
    *maxLen = static_cast<uint32_t>(ctx->stRed.stDA.iPktQueMaxNum);
    *curLen = static_cast<uint32_t>(ctx->stRed.stDA.iPktQueNum);
    // Reading restarts the maximum, so two independent readers would take the peak from each
    // other. The current count is left alone.
    ctx->stRed.stDA.iPktQueMaxNum = 0;
    return ZIDIRI_OK;
}

// Sets the same frequency as ZNA_ZidIRI_SetParams does from the codec, so the later call wins.
uint32_t ZNA_ZidIRI_SetDecFrequency(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t hz)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_ZidIRI_NMI_SetFrequency(&ctx->stNmi, hz);
}

uint32_t ZNA_ZidIRI_GetRedState(ZNA_ZIDIRI_CTX_STRU* ctx, ZNA_ZIDIRI_RED_STATE_STRU* out)
{
    ZIDIRI_CHECK(ctx);
    return ZNA_ZidIRI_NetCtrl_GetRedState(&ctx->stNetCtrl, out);
}

uint32_t ZNA_ZidIRI_GetCtrlInfo(ZNA_ZIDIRI_CTX_STRU* ctx)
{
    (void)ctx;
    return ZIDIRI_OK;
}

// Packs redundancy into the caller's buffer in place and updates length. The packet must already
// be a complete RTP packet, since it is parsed before packing.
uint32_t ZNA_ZidIRI_Send_PackRTP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length,
                                 const ZNA_ZIDIRI_EXT_INFO* extInfo)
{
    if (ctx == nullptr || packet == nullptr || length == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (*length < 1 || *length > ZIDIRI_PACKET_MAX) {
        return ZIDIRI_ERR_RANGE;
    }
    if (ctx->ucInit == 0) {
        return ZIDIRI_ERR_NOTINIT;
    }
    // The depth is fetched again for every packet, so a decision made from a peer report takes
    // effect with the next packet sent.
    if (ctx->ulAdaptive != 0) {
        int32_t depth = 0;
        ZNA_ZidIRI_NetCtrl_GetRedInfo(&ctx->stNetCtrl, &depth, nullptr);
        ZNA_RED_SetREDParams(&ctx->stRed, depth);
    }
    ZNA_ZIDIRI_RTP_INFO_STRU info;
    memset(&info, 0, sizeof(info));
    info.pucPacket = packet;
    info.ulPacketLen = *length;
    // Without extension info the field stays zero from the memset.
    if (extInfo != nullptr) {
        info.stExtInfo = *extInfo;
    }
    if (ZNA_ZidIRI_ParseRtpForRED(&info) != 0) {
        return ZIDIRI_ERR_RTP;
    }
    ctx->ulLastSentTs = info.ulTimestamp;
    const uint32_t rc = ZNA_ZidIRI_RED_RedundancyPack(ctx, &ctx->stRed, &info, length);
    if (rc != ZIDIRI_OK) {
        return rc;
    }
    // Stored only after packing succeeded. ZNA_ZidIRI_Recv_PutRTCP later passes it to net control
    // next to the sequence number the peer reports.
    ctx->usLastSentSeq = info.usSeq;
    if (ctx->ulAdaptive != 0) {
        uint32_t rate = 0;
        uint16_t appSeq = 0;
        // Runs after packing, so length includes the added redundancy. The result is ignored: the
        // packet is ready to send even if the model rejects it.
        ZNA_ZidIRI_NMI_Send_PutPacket(ctx, info.usSeq, &info, length, &rate, &appSeq);
        // rate keeps its initial 0 unless the model delivers a value, and net control is told only
        // when there is one.
        if (rate != 0) {
            ZNA_ZidIRI_NetCtrl_SetSendInfo(&ctx->stNetCtrl, rate, appSeq);
        }
    }
    return ZIDIRI_OK;
}

namespace {

// Report words are little-endian on any host, unlike the packet headers, which use ZidPut32. Going
// through memcpy avoids any alignment demand on p.
void PutLe32(uint8_t* p, uint32_t v)
{
    const uint32_t le = htole32(v);
    memcpy(p, &le, 4);
}

uint32_t GetLe32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
}

// Packs a loss entry with 00 in the top two bits. The old layout has a 4-bit class and a 12-bit
// count, the newer one 3 and 13 bits; the value has 14 in both. Class 1, count 5, value 100 gives
// 0x04014064 in the old layout and 0x08014064 in the newer. Bits beyond a field's width are cut
// off.
uint32_t LossWord(uint32_t cls, uint32_t count, uint32_t value, bool oldLayout)
{
    if (oldLayout) {
        return ((cls & 0xF) << 26) | ((count & 0xFFF) << 14) | (value & 0x3FFF);
    }
    return ((cls & 0x7) << 27) | ((count & 0x1FFF) << 14) | (value & 0x3FFF);
}

// Tag 01 marks the second table. Its fields are the same for old and new peers, so the receiver
// decodes it without looking at the version.
uint32_t SecondWord(uint32_t entry, uint32_t count, uint32_t value)
{
    return (1u << 30) | ((entry & 0x7) << 27) | ((count & 0x1FFF) << 14) | (value & 0x3FFF);
}

}  // namespace

uint32_t ZNA_ZidIRI_Send_GetRTCP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length, uint32_t ssrc,
                                 uint32_t* flag)
{
    if (ctx == nullptr || packet == nullptr || length == nullptr || flag == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (ctx->ucInit == 0) {
        return ZIDIRI_ERR_NOTINIT;
    }
    // With reports switched off the length is zeroed as well, so the caller has nothing to send.
    if (ctx->ulAppSwitch == 0) {
        *length = 0;
        return ZIDIRI_ERR_NOAPP;
    }
    return ZNA_ZidIRI_GetRTCPofAPPForSend(ctx, packet, length, ssrc, flag);
}

// Builds the report from the network model's statistics. It does not check its pointers or ucInit;
// ZNA_ZidIRI_Send_GetRTCP does that first. flag comes out 1 for a peer below version 28 and 0 from
// 28 on.
uint32_t ZNA_ZidIRI_GetRTCPofAPPForSend(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length, uint32_t ssrc,
                                        uint32_t* flag)
{
    ZNA_ZIDIRI_NMI_STATS_STRU stats;
    uint16_t appSeq = 0;
    // Starts outside the two valid kinds, so if the model leaves it unset no report is built.
    int32_t kind = -1;
    ZNA_ZidIRI_NMI_GetNetInfo(&ctx->stNmi, &stats, &appSeq, &kind);
    if (kind != 0 && kind != 1) {
        *length = 0;
        return ZIDIRI_ERR_NOAPP;
    }
    const uint8_t peer = ctx->ucPeerVersion;
    ZNA_ZIDIRI_APP_REPORT_STRU report;
    memset(&report, 0, sizeof(report));
    // The other three name bytes stay zero from the memset, and the receiver compares all four.
    report.aucName[0] = kind == 1 ? 'L' : 'S';
    // The subtype tells the receiver how to decode the words. A peer not heard from yet counts as
    // 0 and gets 26, matching the old layout chosen below for versions up to 26.
    report.ucSubtype = peer >= 27 ? peer : 26;
    *flag = peer < 28 ? 1 : 0;
    // One array carries both tables: entries 0 to 9 are loss classes, 10 to 19 the second table.
    const ZNA_ZIDIRI_NMI_PAIR_STRU* loss = &stats.astPair[0];
    const ZNA_ZIDIRI_NMI_PAIR_STRU* second = &stats.astPair[10];
    uint32_t n = 0;
    // Appends one word and advances n. At most 20 table words and the closing one are added, 84
    // bytes, well within aucData.
    auto add = [&](uint32_t w) {
        PutLe32(report.aucData + 4 * n, w);
        n++;
    };
    if (peer <= 26) {
        for (uint32_t i = 0; i < 10; ++i) {
            if (loss[i].ulCount != 0) {
                add(LossWord(i, loss[i].ulCount, loss[i].ulRate, true));
            }
            if (second[i].ulCount != 0) {
                add(SecondWord(i, second[i].ulCount, second[i].ulRate));
            }
        }
    } else {
        for (uint32_t i = 0; i < 3; ++i) {
            uint32_t lc = loss[i].ulCount;
            uint32_t lv = loss[i].ulRate;
            uint32_t sc = second[i].ulCount;
            uint32_t sv = second[i].ulRate;
            // Newer peers get three classes, so classes 3 to 9 are added into class 2: counts of
            // 4, 1 and 2 in classes 2, 3 and 5 go out as one entry with count 7.
            if (i == 2) {
                for (uint32_t k = 3; k < 10; ++k) {
                    lc += loss[k].ulCount;
                    lv += loss[k].ulRate;
                    sc += second[k].ulCount;
                    sv += second[k].ulRate;
                }
            }
            // Empty entries are left out; the receiver starts from a zeroed record and so sees
            // them as 0.
            if (lc != 0) {
                add(LossWord(i, lc, lv, false));
            }
            if (sc != 0) {
                add(SecondWord(i, sc, sv));
            }
        }
    }
    // The closing word is always added, so a report never goes out without data, which the parser
    // would reject. With constant 20 and sequence 300 it is 0x85004B00.
    add((2u << 30) | ((ctx->ulReportConstant & 0xFF) << 22) | (static_cast<uint32_t>(appSeq) << 6));
    report.ulLength = 4 * n;
    return ZNA_ZidIRI_Base_PackAPP(packet, length, &report, ssrc);
}

uint32_t ZNA_ZidIRI_Recv_PutRTP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t length, uint32_t arrival)
{
    if (ctx == nullptr || packet == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (length < 1 || length > ZIDIRI_PACKET_MAX) {
        return ZIDIRI_ERR_RANGE;
    }
    if (ctx->ucInit == 0) {
        return ZIDIRI_ERR_NOTINIT;
    }
    ZNA_ZIDIRI_RTP_INFO_STRU info;
    memset(&info, 0, sizeof(info));
    info.pucPacket = packet;
    info.ulPacketLen = length;
    info.ulRecvTime = arrival;
    if (ZNA_ZidIRI_ParseRtpForRED(&info) != 0) {
        return ZIDIRI_ERR_RTP;
    }
    // Redundancy parsing comes first, and a packet it rejects never reaches the network model.
    uint32_t rc = ZNA_ZidIRI_RED_RFC2198Parse(&ctx->stRed, &info, length, arrival);
    if (rc != ZIDIRI_OK) {
        return rc;
    }
    if (ctx->ulAdaptive != 0) {
        rc = ZNA_ZidIRI_NMI_Recv_PutPacket(ctx, packet, length, arrival);
        // Only the 4-byte delay extension (no element words) carries a block
        // time in its profile field; the engine's element extension has 0x1000 there.
        if (ctx->ucPeerVersion >= 26 && ctx->ucPeerVersion <= 29 && info.ucExtension != 0 &&
            info.usExtProfile != 0 && info.usExtLen == 0) {
            ZNA_ZidIRI_NetCtrl_BlockProc(&ctx->stNetCtrl, info.usExtProfile, arrival);
            // Takes the engine's own clock, not the arrival time passed in.
            ctx->ulBlockProcTime = ctx->pfnClock();
        }
    }
    return rc;
}

// Fetches from the redundancy part what ZNA_ZidIRI_Recv_PutRTP stored there; the two calls meet
// only in stRed.
uint32_t ZNA_ZidIRI_Recv_GetRTP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length, uint32_t* got)
{
    if (packet == nullptr || length == nullptr || got == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    ZIDIRI_CHECK(ctx);
    return ZNA_ZidIRI_RED_GetPkt(&ctx->stRed, packet, length, got);
}

// Accepts any RTCP packet: one that is not an engine report returns ZIDIRI_OK with isApp 0. A
// valid report updates the peer version, and a short one also drives net control.
uint32_t ZNA_ZidIRI_Recv_PutRTCP(ZNA_ZIDIRI_CTX_STRU* ctx, const uint8_t* packet, uint32_t length, uint32_t* isApp)
{
    if (ctx == nullptr || packet == nullptr || isApp == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *isApp = 0;
    if (length < 1 || length > ZIDIRI_PACKET_MAX) {
        return ZIDIRI_ERR_RANGE;
    }
    if (ctx->ucInit == 0) {
        return ZIDIRI_ERR_NOTINIT;
    }
    uint8_t local[ZIDIRI_PACKET_MAX];
    memcpy(local, packet, length);
    ZNA_ZIDIRI_APP_REPORT_STRU report;
    // Zeroed because the names are compared even when parsing failed and filled nothing in.
    memset(&report, 0, sizeof(report));
    const uint32_t parsed = ZNA_ZidIRI_BASE_ParseAPP(local, static_cast<int32_t>(length), &report);
    static const uint8_t kShort[4] = {'S', 0, 0, 0};
    static const uint8_t kLong[4] = {'L', 0, 0, 0};
    const bool isShort = memcmp(report.aucName, kShort, 4) == 0;
    const bool isLong = memcmp(report.aucName, kLong, 4) == 0;
    if (parsed != 0 || report.ucSubtype < 26 || report.ucSubtype > 31 || (!isShort && !isLong)) {
        return ZIDIRI_OK;
    }
    *isApp = 1;
    const uint8_t peer = report.ucSubtype;
    // The version is learned from every accepted report, long ones included, and selects the
    // format of our next report.
    ctx->ucPeerVersion = peer;
    ZNA_ZidIRI_NMI_SetRemoteZidIRI(&ctx->stNmi, peer);
    ZNA_ZidIRI_NetCtrl_SetRemoteZidIRI(&ctx->stNetCtrl, peer);
    ZNA_ZIDIRI_NET_REPORT_STRU rec;
    memset(&rec, 0, sizeof(rec));
    uint16_t appSeq = 0;
    for (uint32_t i = 0; i + 4 <= report.ulLength; i += 4) {
        const uint32_t w = GetLe32(report.aucData + i);
        switch (ZIDIRI_APP_KIND(w)) {
            case 0: {
                // For tag 00 the top bits are zero, so the shift alone isolates the class. The old
                // 4-bit class can reach 15; the modulo keeps the index within 0 to 9, so 12 lands
                // on 2.
                ZNA_ZIDIRI_CV_PAIR_STRU& p = rec.astLoss[(w >> (peer > 26 ? 27 : 26)) % 10];
                p.ulCount = (w >> 14) & (peer <= 26 ? 0xFFFu : 0x1FFFu);
                p.ulValue = w & 0x3FFF;
                break;
            }
            case 1: {
                ZNA_ZIDIRI_CV_PAIR_STRU& p = rec.astSecond[(w >> 27) & 7];
                p.ulCount = (w >> 14) & 0x1FFF;
                p.ulValue = w & 0x3FFF;
                break;
            }
            case 2:
                // The cast drops the report constant and the tag above the 16 sequence bits.
                appSeq = static_cast<uint16_t>(w >> 6);
                break;
            default:
                break;
        }
    }
    // Sums the loss table only; the second table does not count towards the rate.
    int32_t lossRate = 0;
    for (const ZNA_ZIDIRI_CV_PAIR_STRU& p : rec.astLoss) {
        lossRate += static_cast<int32_t>(p.ulValue);
    }
    // Long reports end here: their values do not reach net control.
    if (isLong) {
        return ZIDIRI_OK;
    }
    ZNA_ZIDIRI_NETCTRL_STRU* nc = &ctx->stNetCtrl;
    ZNA_ZidIRI_NetCtrl_PutNetModelInfo(nc, &rec, lossRate);
    const uint32_t rc = ZNA_ZidIRI_NetCtrl_Apply(nc, peer, appSeq, ctx->usLastSentSeq);
    // Runs after Apply so that it reads iTargetRed as Apply left it. It runs even if Apply fails,
    // and the caller still gets Apply's result.
    ZNA_ZidIRI_NetCtrl_UpdateRedState(nc, &rec, lossRate, nc->iTargetRed);
    return rc;
}

// Writes a 12-byte header and then the data, which must be whole 32-bit words.
uint32_t ZNA_ZidIRI_Base_PackAPP(uint8_t* out, uint32_t* outLen, const ZNA_ZIDIRI_APP_REPORT_STRU* report,
                                 uint32_t ssrc)
{
    if (out == nullptr || outLen == nullptr || report == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (report->ulLength > ZIDIRI_APP_DATA_MAX || report->ulLength + 12 > ZIDIRI_PACKET_MAX ||
        report->ulLength % 4 != 0) {
        return ZIDIRI_ERR_APP;
    }
    // The RTCP length field counts 32-bit words minus one. With the 3 header words that is data
    // words + 2: 84 data bytes give 23, for 96 bytes in total.
    ZidPut32(out, (2u << 30) | ((report->ucSubtype & 0x1Fu) << 24) | (static_cast<uint32_t>(ZIDIRI_APP_PT) << 16) |
                      (report->ulLength / 4 + 2));
    ZidPut32(out + 4, ssrc);
    memcpy(out + 8, report->aucName, 4);
    memcpy(out + 12, report->aucData, report->ulLength);
    *outLen = 12 + report->ulLength;
    return ZIDIRI_OK;
}

// Writes to report only after every check has passed. A length of 0 or less returns ZIDIRI_OK with
// report untouched, so that result alone does not prove it was filled.
uint32_t ZNA_ZidIRI_BASE_ParseAPP(const uint8_t* packet, int32_t length, ZNA_ZIDIRI_APP_REPORT_STRU* report)
{
    if (packet == nullptr || report == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (length <= 0) {
        return ZIDIRI_OK;
    }
    if (length < 12) {
        return ZIDIRI_ERR_APP;
    }
    const uint32_t w = ZidGet32(packet);
    const uint32_t lengthField = w & 0xFFFF;
    // A field of 2 means a bare header; at least one data word is required. Bytes after the stated
    // length are accepted and ignored.
    if (((w >> 16) & 0xFF) != ZIDIRI_APP_PT || (w >> 30) != 2 || lengthField <= 2) {
        return ZIDIRI_ERR_APP;
    }
    // The length field must lie within the bytes received.
    if ((lengthField + 1) * 4 > static_cast<uint32_t>(length)) {
        return ZIDIRI_ERR_APP;
    }
    // Reverses the packing: a field of 23 gives 21 words, 84 bytes. The limit below protects
    // aucData.
    const uint32_t payload = (lengthField - 2) * 4;
    if (payload > ZIDIRI_APP_DATA_MAX) {
        return ZIDIRI_ERR_APP;
    }
    report->ucSubtype = static_cast<uint8_t>((w >> 24) & 0x1F);
    memcpy(report->aucName, packet + 8, 4);
    memcpy(report->aucData, packet + 12, payload);
    report->ulLength = payload;
    return ZIDIRI_OK;
}
