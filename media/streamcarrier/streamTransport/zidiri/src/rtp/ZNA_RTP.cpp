/*
 * Builds and reads RTP and RTCP packets for a media session and keeps the per-SSRC figures behind
 * its reports. Outgoing RTP advances the local record (pstLocal); incoming RTP finds or creates a
 * source in a hash table and updates its sequence, loss and jitter state. A caller polls
 * ZNA_RtpRtcp_RTCPCtrl, which decides when a report is due, builds it from that state and ages out
 * silent sources. Received RTCP feeds delay, loss and text items back into the same sources, where
 * the getters read them. Timed reports start once the stream's SSRC has been learned from received
 * traffic.
 */
#include "rtp/ZNA_RTP.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"

// Counter behind NextFactor. It climbs from 2000000000 to 2147483647 and then starts again at
// 2000000000, so the factor made from it stays in a narrow band.
int32_t s_rtcpRandom = 2000000000;
// Process-wide switch, not per session: while it is nonzero, packets built with the extension on
// also carry element 15.
uint8_t g_isStreamSync = 0;
// One callback for the whole process. A later registration replaces it for every session.
ZNA_RtpSeiRecvCallback g_pSeiRecvCallback = nullptr;

namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970). Its low 16 bits are 0x7E80, which is
// where the 0x7E800000 in UpdateNetDelay comes from; the two must change together.
const uint32_t kNtpUnixOffset = 2208988800u;
const uint32_t kRtcpSR = 200;
const uint32_t kRtcpRR = 201;
const uint32_t kRtcpSDES = 202;
const uint32_t kRtcpBYE = 203;
const uint32_t kRtcpAPP = 204;
const uint32_t kRtcpEnd = 207;

inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t Get32(const uint8_t* p)
{
    // The casts matter: p[0] would otherwise be promoted to a signed int, and a top byte of 0x80
    // or more would be shifted into the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Put64(uint8_t* p, uint64_t v)
{
    // memcpy rather than a pointer cast, since the value sits at whatever offset the extension
    // elements before it leave, with no alignment.
    memcpy(p, &v, 8);
    ZidIRI_ByteStreamSwap(p, 8);
}

uint64_t Get64(const uint8_t* p)
{
    uint8_t b[8];
    memcpy(b, p, 8);
    ZidIRI_ByteStreamSwap(b, 8);
    uint64_t v;
    memcpy(&v, b, 8);
    return v;
}

// Insert, lookup and unlink all go through this one mapping; an entry filed under another bucket
// would not be found again.
uint32_t Bucket(uint32_t ssrc)
{
    return ssrc % ZNA_RTP_HASH_SIZE;
}

// Guards the SDES texts, the pending APP data and the figures the getters copy out. PackSDESPacket
// and PackAPPPacket take it themselves, so their callers here do not hold it.
void Lock(ZNA_RTP_SESSION_STRU* s)
{
    ZidIRI_OS_CriticalSection_Lock(s->pLock);
}

#define SESSION_UNLOCK(s) ZIDIRI_UNLOCK((s)->pLock)

// The randomised interval factor; advances the process-wide counter, which
// the sessions of a sending and a receiving object share across threads.
double NextFactor()
{
    int32_t cur = __atomic_load_n(&s_rtcpRandom, __ATOMIC_RELAXED);
    int32_t next;
    do {
        // A failed exchange reloads cur with the value another thread stored, so next has to be
        // worked out again inside the loop.
        next = cur == 2147483647 ? 2000000000 : cur + 1;
    } while (!__atomic_compare_exchange_n(&s_rtcpRandom, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    // The result runs from about 1.4313 (counter at 2000000000) to 1.5 (counter at 2147483647).
    return static_cast<double>(next) / 2147483647.0 + 0.5;
}

// Gives the base interval in ms: 1000 until the first report has gone out, 1500 afterwards. The
// timeouts in ZNA_RtpRtcp_RTCPUpdate are multiples of it, so changing it also changes how long a
// silent source is kept.
uint32_t DeterministicInterval(ZNA_RTP_SESSION_STRU* s)
{
    uint32_t d = s->pstLocal->ucHasSentReport != 0 ? 1500 : 1000;
    s->pstLocal->ulDetInterval = d;
    return d;
}

// Starts the loss count afresh at seq. Jitter, delay figures, texts and the sender flag survive,
// because InitializeSource leaves them alone.
void RestartSource(ZNA_RTP_SOURCE_STRU* src, uint16_t seq, uint32_t ts)
{
    InitializeSource(src, seq, ts);
    src->ulBadSeq = ZNA_RTP_BAD_SEQ_NONE;
}

// One network delay figure: last, minimum, maximum and running average.
void EnterDelay(ZNA_RTP_SOURCE_STRU* src, uint32_t ms)
{
    src->ulRptNetDelay = ms;
    src->ulDelayLast = ms;
    // The count test is needed because a fresh record holds a minimum of 0, which no later sample
    // could undercut.
    if (src->ulDelayCount == 0 || ms < src->ulDelayMin) {
        src->ulDelayMin = ms;
    }
    if (ms > src->ulDelayMax) {
        src->ulDelayMax = ms;
    }
    // Weighted by the number of samples so far and widened to 64 bits so the product cannot wrap.
    // An average of 40 over 3 samples plus a new 80 gives (120 + 80) / 4 = 50; fractions are
    // dropped.
    src->ulDelayAvg = static_cast<uint32_t>(
        (static_cast<uint64_t>(src->ulDelayAvg) * src->ulDelayCount + ms) / (src->ulDelayCount + 1u));
    src->ulDelayCount++;
    src->ucDelayMeasured = 1;
}

// Network delay from a report block's LSR and DLSR, against now.
void UpdateNetDelay(ZNA_RTP_SOURCE_STRU* src, uint32_t lsr, uint32_t dlsr, uint32_t now)
{
    // A peer that has not yet received a sender report has no delay to state and sends zero, so
    // there is nothing to measure.
    if (dlsr == 0) {
        return;
    }
    // The middle 32 bits of the NTP time for now: seconds in the upper half, 1/65536 s in the
    // lower. It has to match the clock PackRtcpPacket writes into a sender report, since lsr is
    // that value echoed back. The seconds part wraps modulo 2^32 by design.
    const uint32_t n = (now % 1000u) * 4294967u / 65536u + (now / 1000u) * 65536u + 0x7E800000u;
    if (lsr >= n) {
        ZIDIRI_LOG(1, "Delay Exception : Recv time less than Send time ");
        return;
    }
    // Round trip is now minus the peer's holding time minus our send time. The sum is taken in 64
    // bits so it cannot wrap, and a result below zero becomes 0. With n - lsr = 98304 (1.5 s) and
    // dlsr = 65536 (1 s), rtt is 32768, which the next step turns into 500 ms.
    const uint32_t rtt = static_cast<uint64_t>(dlsr) + lsr >= n ? 0 : n - dlsr - lsr;
    const uint32_t ms = static_cast<uint32_t>(static_cast<double>(rtt % 65536u) / 65536.0 * 1000.0 +
                                              static_cast<double>(rtt / 65536u) * 1000.0);
    EnterDelay(src, ms);
    if (ms > 200) {
        ZIDIRI_LOG(2, "NetDelay = %d ", static_cast<int32_t>(ms));
    }
}

// Random per-session CNAME (RFC 7022): 96 random bits in base64.
void GenerateCNAME(char* out, uint32_t size)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t raw[12];
    for (int i = 0; i < 3; ++i) {
        uint32_t r = ZidIRI_OS_GetRandom();
        memcpy(raw + 4 * i, &r, 4);
    }
    char text[17];
    for (int i = 0; i < 4; ++i) {
        // Three bytes make four characters of six bits each: 0x4D 0x61 0x6E becomes "TWFu". Twelve
        // bytes divide evenly, so the 16 characters need no '=' padding.
        uint32_t v = (static_cast<uint32_t>(raw[3 * i]) << 16) | (raw[3 * i + 1] << 8) | raw[3 * i + 2];
        text[4 * i] = kAlphabet[(v >> 18) & 63];
        text[4 * i + 1] = kAlphabet[(v >> 12) & 63];
        text[4 * i + 2] = kAlphabet[(v >> 6) & 63];
        text[4 * i + 3] = kAlphabet[v & 63];
    }
    text[16] = '\0';
    if (ZidIRI_strcy(out, size, text) != 0) {
        ZIDIRI_LOG(1, "GenerateCNAME sprintf_s failed.");
    }
}

// Cuts src to ZNA_RTP_SDES_TEXT - 1 characters and terminates it, so dest must have room for
// ZNA_RTP_SDES_TEXT bytes. src need not be terminated within that length.
void CopyText(char* dest, const char* src)
{
    size_t n = strnlen(src, ZNA_RTP_SDES_TEXT - 1);
    memcpy(dest, src, n);
    dest[n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------- sources

void InitializeSource(ZNA_RTP_SOURCE_STRU* src, uint16_t seq, uint32_t ts)
{
    // Makes seq both the first and the highest number seen and clears the counters. The caller
    // counts the packet itself afterwards, so after one packet the expected count (max - base + 1)
    // and the received count are both 1.
    src->usBaseSeq = seq;
    src->usMaxSeq = seq;
    src->ulBaseTs = ts;
    src->ulTsOrigin = ts;
    src->ulBadSeq = ZNA_RTP_BAD_SEQ_NONE;
    src->ulCycles = 0;
    src->ulPackets = 0;
    src->ulBytes = 0;
    src->ulPacketsPrior = 0;
    src->ulBytesPrior = 0;
    src->ulExpectedPrior = 0;
}

// Walks one bucket and takes no lock. Returns null both for a null session and for an SSRC that
// has no entry.
ZNA_RTP_SOURCE_STRU* LookupSource(ZNA_RTP_SESSION_STRU* s, uint32_t ssrc)
{
    if (s == nullptr) {
        return nullptr;
    }
    for (ZNA_RTP_SOURCE_STRU* p = s->apstTable[Bucket(ssrc)]; p != nullptr; p = p->pNext) {
        if (p->ulSSRC == ssrc) {
            return p;
        }
    }
    return nullptr;
}

// Finds the source or adds it, and in both cases marks it as heard at now, which postpones its
// timeout in ZNA_RtpRtcp_RTCPUpdate. Looking up first keeps one entry per SSRC. Returns null for a
// null session or when memory runs out. The local SSRC gets a table entry too, separate from
// pstLocal.
ZNA_RTP_SOURCE_STRU* CreateSource(ZNA_RTP_SESSION_STRU* s, uint32_t ssrc, uint32_t now)
{
    if (s == nullptr) {
        return nullptr;
    }
    ZNA_RTP_SOURCE_STRU* src = LookupSource(s, ssrc);
    if (src == nullptr) {
        src = static_cast<ZNA_RTP_SOURCE_STRU*>(calloc(1, sizeof(ZNA_RTP_SOURCE_STRU)));
        if (src == nullptr) {
            return nullptr;
        }
        src->ulSSRC = ssrc;
        src->ucFirstSend = 1;
        src->ucFirstRecv = 1;
        src->ulBadSeq = ZNA_RTP_BAD_SEQ_NONE;
        // A reference to the bucket slot, so assigning head below changes the table itself. New
        // entries go in front, and a null pPrev is what marks the first entry for DeleteSource.
        ZNA_RTP_SOURCE_STRU*& head = s->apstTable[Bucket(ssrc)];
        src->pNext = head;
        if (head != nullptr) {
            head->pPrev = src;
        }
        head = src;
        s->lMembers++;
    }
    src->ulLastHeard = now;
    return src;
}

// Unlinks and frees one source and keeps lMembers, lSenders and lLeaving in step with the table.
// Pointers to the entry are dead afterwards, so a caller walking a bucket must fetch pNext first.
// It also touches pstLocal, which therefore has to outlive the table entries.
void DeleteSource(ZNA_RTP_SESSION_STRU* s, uint32_t ssrc, uint32_t now)
{
    ZNA_RTP_SOURCE_STRU* src = LookupSource(s, ssrc);
    if (src == nullptr) {
        ZIDIRI_LOG(1, "DeleteSource call LookupSource ulSSRC %u,then return NULL", ssrc);
        return;
    }
    if (src->pPrev != nullptr) {
        src->pPrev->pNext = src->pNext;
    } else {
        s->apstTable[Bucket(ssrc)] = src->pNext;
    }
    if (src->pNext != nullptr) {
        src->pNext->pPrev = src->pPrev;
    }
    if (src->ucSender != 0 && s->lSenders > 0) {
        s->lSenders--;
    }
    if (src->ucLeaving != 0 && s->lLeaving > 0) {
        s->lLeaving--;
    }
    free(src);
    s->lMembers--;
    if (s->lMembers < s->lPrevMembers) {
        // Fewer members: the next report is one interval away.
        s->pstLocal->ulTp = now;
        s->pstLocal->ulTn = now;
        s->lPrevMembers = s->lMembers;
    }
}

// ---------------------------------------------------------------- session

uint32_t ZNA_RtpRtcp_CreateSession(ZNA_RTP_SESSION_STRU** out, uint32_t localSSRC)
{
    // Creates a session with a random CNAME, starting sequence number and timestamp. *out is
    // cleared first, so it is null after a failed allocation. The caller owns the session and ends
    // it with ZNA_RtpRtcp_DeleteSession.
    if (out == nullptr) {
        return ZNA_RTP_NULL;
    }
    *out = nullptr;
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    auto* s = static_cast<ZNA_RTP_SESSION_STRU*>(calloc(1, sizeof(ZNA_RTP_SESSION_STRU)));
    if (s == nullptr) {
        return ZNA_RTP_NOMEM;
    }
    const uint32_t r1 = ZidIRI_OS_GetRandom();
    const uint32_t r2 = ZidIRI_OS_GetRandom();
    const uint32_t r3 = ZidIRI_OS_GetRandom();
    s->pstLocal = static_cast<ZNA_RTP_SOURCE_STRU*>(calloc(1, sizeof(ZNA_RTP_SOURCE_STRU)));
    ZNA_RTP_SOURCE_STRU* table = s->pstLocal != nullptr ? CreateSource(s, localSSRC, now) : nullptr;
    // The allocations are chained, so a failure in an earlier one leaves pLock null and the single
    // check below covers them all.
    s->pLock = table != nullptr ? ZidIRI_OS_CriticalSection_Create() : nullptr;
    if (s->pLock == nullptr) {
        if (table != nullptr) {
            free(table);
        }
        free(s->pstLocal);
        free(s);
        return ZNA_RTP_NOMEM;
    }
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    GenerateCNAME(local->aszSdes[0], ZNA_RTP_SDES_TEXT);
    memcpy(table->aszSdes[0], local->aszSdes[0], ZNA_RTP_SDES_TEXT);
    local->ulSSRC = localSSRC;
    // Starts between 0 and 16383, which leaves more than 49000 packets before the number first
    // wraps.
    local->usBaseSeq = static_cast<uint16_t>(r1 & 0x3FFF);
    local->usMaxSeq = local->usBaseSeq;
    // The low 16 bits of r2 become the upper half of the timestamp and the low 16 bits of r3 the
    // lower half; the multiplication drops the rest of r2.
    local->ulBaseTs = static_cast<uint32_t>(r2 * 65536u + (r3 & 0xFFFFu));
    local->ulTsOrigin = local->ulBaseTs;
    local->ulBadSeq = ZNA_RTP_BAD_SEQ_NONE;
    local->ucFirstSend = 1;
    local->ucFirstRecv = 1;
    local->ulLastHeard = now;
    local->ulTp = now;
    // The next report time starts from now too: left at zero, it would read
    // as half the clock's range away whenever the clock is past 2^31 ms.
    local->ulTn = now;
    s->ulLastUpdate = now;
    s->ucActive = 1;
    s->ulRecvFreq = 8000;
    s->ulSendFreq = 8000;
    s->ucRtcpOn = 1;
    // Statistics go to the session's own record until ZNA_RtpRtcp_SetNetStat names another.
    s->pstNetStat = &s->stNetStat;
    ZNA_NetStat_SetFrequency(s->pstNetStat, 8000);
    *out = s;
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_DeleteSession(ZNA_RTP_SESSION_STRU* s)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    // This sets the leaving state but builds no packet. To have a BYE go out, call
    // ZNA_RtpRtcp_RtpSendBye earlier and let ZNA_RtpRtcp_PackRtcpPacket run before the session is
    // deleted.
    ZNA_RtpRtcp_RtpSendBye(s);
    s->ucActive = 0;
    const uint32_t localSSRC = s->pstLocal->ulSSRC;
    for (ZNA_RTP_SOURCE_STRU*& head : s->apstTable) {
        ZNA_RTP_SOURCE_STRU* p = head;
        while (p != nullptr) {
            // Fetched before DeleteSource frees p.
            ZNA_RTP_SOURCE_STRU* next = p->pNext;
            if (p->ulSSRC != localSSRC) {
                DeleteSource(s, p->ulSSRC, 0);
            }
            p = next;
        }
    }
    // ZNA_RtcpSetChannelInfo can change the SSRC in pstLocal while the table entry keeps the old
    // one. That entry then went in the loop above, and this lookup may find nothing.
    if (LookupSource(s, localSSRC) != nullptr) {
        DeleteSource(s, localSSRC, 0);
    }
    free(s->pstLocal);
    ZidIRI_OS_CriticalSection_Destroy(s->pLock);
    free(s);
    return ZNA_RTP_OK;
}

// Marks the local source as leaving, once, and takes it out of the member count. It does so when
// RTP or a report has been sent; otherwise there is nobody to say goodbye to and the state stays
// as it is. ZNA_RtpRtcp_PackRtcpPacket then writes a BYE in place of SDES.
uint32_t ZNA_RtpRtcp_RtpSendBye(ZNA_RTP_SESSION_STRU* s)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    if ((local->ucHasSentRtp != 0 || local->ucHasSentReport != 0) && local->ucLeaving == 0) {
        local->ucLeaving = 1;
        s->lMembers--;
    }
    return ZNA_RTP_OK;
}

// The session stores the pointer without owning it; deleting the session does not free the engine.
// With an engine set, APP packets are offered to it first, both when sending and when receiving.
void ZNA_RtpRtcp_SetEngine(ZNA_RTP_SESSION_STRU* s, void* engine)
{
    if (s != nullptr) {
        s->pEngine = engine;
    }
}

void ZNA_RtpRtcp_SetNetStat(ZNA_RTP_SESSION_STRU* s, ZNA_NETSTAT_STRU* stats)
{
    if (s != nullptr) {
        // Null goes back to the built-in record. A record passed in is not freed by the session
        // and must stay valid while it is in use.
        s->pstNetStat = stats != nullptr ? stats : &s->stNetStat;
        // The new record has to learn the receive clock rate, which an earlier
        // ZNA_RtpRtcp_SetFrequency gave to the old one.
        ZNA_NetStat_SetFrequency(s->pstNetStat, s->ulRecvFreq);
    }
}

uint32_t ZNA_RtpRtcp_EnableRTCP(ZNA_RTP_SESSION_STRU* s, uint8_t on)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    // Switching this off stops ZNA_RtpRtcp_RTCPCtrl from building packets; received RTCP is still
    // parsed.
    s->ucRtcpOn = on != 0 ? 1 : 0;
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_GetRTCPStatus(ZNA_RTP_SESSION_STRU* s, uint8_t* on)
{
    if (s == nullptr || on == nullptr) {
        return ZNA_RTP_NULL;
    }
    *on = s->ucRtcpOn;
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_EnableExtension(ZNA_RTP_SESSION_STRU* s, uint8_t on)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    // When on, ZNA_RtpRtcp_PackRtpPacket writes its own element area and replaces the extension
    // fields of the packet record. A caller's own extension is used when this is off.
    s->ucExtOn = on != 0 ? 1 : 0;
    ZIDIRI_LOG(2, "bEnable = %u", s->ucExtOn);
    return ZNA_RTP_OK;
}

// Queues one APP packet for the next RTCP send. There is a single slot: while it is taken, the
// call returns ZNA_RTP_NOTHING and changes nothing. The data is copied, so the caller may reuse
// its buffer, and it is cut to ZNA_RTP_APP_DATA_MAX bytes. A length with a null pointer queues the
// name alone.
uint32_t ZNA_RtpRtcp_SendAPPData(ZNA_RTP_SESSION_STRU* s, const ZNA_RTCP_APP_DATA_STRU* app)
{
    if (s == nullptr || app == nullptr) {
        return ZNA_RTP_NULL;
    }
    if (s->ucAppPending != 0) {
        return ZNA_RTP_NOTHING;
    }
    Lock(s);
    uint32_t n = app->ulLength > ZNA_RTP_APP_DATA_MAX ? ZNA_RTP_APP_DATA_MAX : app->ulLength;
    // The subtype travels in the five count bits of the RTCP header.
    s->ucAppSubtype = app->ucSubtype & 0x1F;
    memcpy(s->aucAppName, app->aucName, 4);
    if (n > 0 && app->pucData != nullptr) {
        memcpy(s->aucAppData, app->pucData, n);
    } else {
        n = 0;
    }
    s->pucAppData = s->aucAppData;
    s->ulAppLen = n;
    s->ucAppPending = 1;
    SESSION_UNLOCK(s);
    return ZNA_RTP_OK;
}

// A null callback switches delivery off. The data handed to the callback points into the received
// packet, so it has to be copied if it is needed after the callback returns.
uint32_t ZNA_RtpRtcp_RegAPPDataCallBack(ZNA_RTP_SESSION_STRU* s, ZNA_RtcpAppCallback callback, void* user)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    s->pfnAppCallback = callback;
    s->pAppUser = user;
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_SetFrequency(ZNA_RTP_SESSION_STRU* s, uint32_t hz)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    // This rate turns timestamp steps into ms for the jitter of received packets and turns jitter
    // back into timestamp units for our report blocks.
    s->ulRecvFreq = hz;
    ZNA_NetStat_SetFrequency(s->pstNetStat, hz);
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_SetSendFrequency(ZNA_RTP_SESSION_STRU* s, uint32_t hz)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    // Used in ParseSR to express the peer's reported jitter in ms; the statistics record is not
    // told.
    s->ulSendFreq = hz;
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_GetRemoteRTCPSRInfo(ZNA_RTP_SESSION_STRU* s, ZNA_RTCP_SR_STRU* out)
{
    if (s == nullptr || out == nullptr) {
        return ZNA_RTP_NULL;
    }
    *out = s->stLastSR;
    return ZNA_RTP_OK;
}

// ---------------------------------------------------------------- RTP

uint32_t ZNA_RtpRtcp_PackRtpPacket(ZNA_RTP_SESSION_STRU* s, uint8_t* out, _ZNA_RTPPACKET_STRU* packet,
                                   const ZNA_RTP_FRAME_DESC_STRU* desc, uint16_t valueA, uint16_t valueB)
{
    // Builds a complete RTP packet in out and records in packet where its pieces ended up. The
    // extension is assembled in a scratch buffer, the payload is moved into place, and the headers
    // are written last, because payload and extension data may already lie inside out. out needs
    // room for ZNA_RTP_PACKET_MAX bytes. A packet that does not fit is refused with ZNA_RTP_NULL.
    if (s == nullptr || out == nullptr || packet == nullptr) {
        return ZNA_RTP_NULL;
    }
    ZNA_RTP_INFO_STRU& info = packet->unParse.stRtp;
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    const uint32_t cc = s->ulCsrcCount > ZNA_RTP_MAX_CSRC ? ZNA_RTP_MAX_CSRC : s->ulCsrcCount;
    const uint32_t seiLen = info.pucSei != nullptr ? (info.ulSeiLen > ZNA_RTP_SEI_MAX ? ZNA_RTP_SEI_MAX : info.ulSeiLen) : 0;

    // Element area first, into a scratch buffer: the payload may sit in out.
    uint8_t ext[4 + 3 + 10 + 8 + 4 + 3 + 10 + 2 * 2 + ZNA_RTP_SEI_MAX + 3];
    // placeholder
    uint32_t extLen = 0;
    uint16_t seq;
    uint32_t ts;
    if (local->ucFirstSend != 0) {
        seq = local->usBaseSeq;
        ts = local->ulBaseTs;
        local->ucFirstSend = 0;
        ZIDIRI_LOG(2, "First RTP Packet Prepare to Send sn %u timeStamp %u", seq, ts);
    } else {
        // ulNewSeq zero repeats the previous number, which lets several packets share one. The
        // cast wraps 65535 to 0.
        seq = static_cast<uint16_t>(local->usMaxSeq + (info.ulNewSeq != 0 ? 1 : 0));
        // An offset of 30 is a marker meaning "same as last time". Offsets count from ulTsOrigin,
        // not from the previous packet: with origin 1000, offset 960 gives 1960, and a following
        // 30 gives 1960 again.
        const uint32_t offset = info.ulTsOffset == 30 ? local->ulLastTsOffset : info.ulTsOffset;
        ts = local->ulTsOrigin + offset;
    }
    if (info.ulTsOffset != 30) {
        local->ulLastTsOffset = info.ulTsOffset;
    }

    if (s->ucExtOn != 0) {
        ZNA_ZIDIRI_EXT_INFO& x = info.stExtInfo;
        uint8_t* e = ext + 4;
        *e++ = 16;
        *e++ = 1;
        *e++ = x.ucExt16;
        *e++ = 17;
        *e++ = 8;
        Put64(e, x.ullExt17);
        e += 8;
        // The element's length byte is twice the type and must match what follows: type 1 has the
        // two packed bytes, type 2 adds valueB (4 bytes), and type 3 adds valueA and valueB (6
        // bytes).
        if (desc != nullptr && desc->ucType >= 1 && desc->ucType <= 3) {
            *e++ = 18;
            *e++ = static_cast<uint8_t>(desc->ucType * 2);
            *e++ = static_cast<uint8_t>(desc->ucType * 16 + (desc->ucValue1 & 0x0F));
            *e++ = static_cast<uint8_t>((desc->ucValue2 & 0x0F) * 16 + (desc->ucValue3 & 0x0F));
            if (desc->ucType == 3) {
                Put16(e, valueA);
                e += 2;
            }
            if (desc->ucType >= 2) {
                Put16(e, valueB);
                e += 2;
            }
            x.usExt18A = valueA;
            x.usExt18B = valueB;
        }
        *e++ = 19;
        *e++ = 2;
        Put16(e, seq);
        e += 2;
        x.usExt19 = seq;
        if (x.ucExt20 == 1 || x.ucExt20 == 2) {
            *e++ = 20;
            *e++ = 1;
            *e++ = x.ucExt20;
        }
        if (g_isStreamSync != 0) {
            *e++ = 15;
            *e++ = 8;
            Put64(e, x.ullExt15);
            e += 8;
        }
        x.usSeiLen1 = 0;
        x.pucSei1 = nullptr;
        x.usSeiLen2 = 0;
        x.pucSei2 = nullptr;
        // Offsets into the scratch buffer, turned into pointers into out once the area is
        // complete. Zero can mean "none", since the first four bytes hold the extension header.
        uint32_t sei1Off = 0;
        uint32_t sei2Off = 0;
        if (seiLen > 0) {
            // An element's length is one byte, so a longer SEI is split in two: 300 bytes become
            // 255 and 45. The remainder must fit one byte as well, so ZNA_RTP_SEI_MAX may not
            // exceed 510.
            const uint32_t first = seiLen > 255 ? 255 : seiLen;
            *e++ = 1;
            *e++ = static_cast<uint8_t>(first);
            sei1Off = static_cast<uint32_t>(e - ext);
            memcpy(e, info.pucSei, first);
            e += first;
            x.usSeiLen1 = static_cast<uint16_t>(first);
            if (seiLen > first) {
                *e++ = 1;
                *e++ = static_cast<uint8_t>(seiLen - first);
                sei2Off = static_cast<uint32_t>(e - ext);
                memcpy(e, info.pucSei + first, seiLen - first);
                e += seiLen - first;
                x.usSeiLen2 = static_cast<uint16_t>(seiLen - first);
            }
        }
        uint32_t area = static_cast<uint32_t>(e - (ext + 4));
        // RTP counts the extension in 32-bit words. The parser skips these zero bytes one at a
        // time as id 0. With just elements 16, 17 and 19 the area is 3 + 10 + 4 = 17 bytes, padded
        // to 20, so the length field is 5 and extLen is 24.
        while (area % 4 != 0) {
            *e++ = 0;
            ++area;
        }
        Put16(ext, 0x1000);
        Put16(ext + 2, static_cast<uint16_t>(area / 4));
        extLen = 4 + area;
        info.ucExtension = 1;
        info.usExtProfile = 0x1000;
        info.usExtLen = static_cast<uint16_t>(area / 4);
        const uint32_t base = 12 + 4 * cc;
        x.pucSei1 = sei1Off != 0 ? out + base + sei1Off : nullptr;
        x.pucSei2 = sei2Off != 0 ? out + base + sei2Off : nullptr;
    }

    if (s->ucExtOn == 0 && info.ucExtension != 0) {
        // An extension the caller built itself, in the packet record.
        const uint32_t area = 4u * info.usExtLen;
        // The caller's area passes through the same scratch buffer, which sets its size limit.
        // Copying it there first also covers a pucExtData that points into out, as it does after
        // an earlier call.
        if (info.pucExtData == nullptr || 4 + area > sizeof(ext)) {
            ZIDIRI_LOG(1, "extension of %u words without data", info.usExtLen);
            return ZNA_RTP_NULL;
        }
        Put16(ext, info.usExtProfile);
        Put16(ext + 2, info.usExtLen);
        memcpy(ext + 4, info.pucExtData, area);
        extLen = 4 + area;
    }
    const uint32_t header = 12 + 4 * cc + (info.ucExtension != 0 ? extLen : 0);
    if (header + info.ulPayloadLen > ZNA_RTP_PACKET_MAX || (info.ulPayloadLen > 0 && info.pucPayload == nullptr)) {
        ZIDIRI_LOG(1, "payload %u does not fit after header %u", info.ulPayloadLen, header);
        return ZNA_RTP_NULL;
    }
    info.ucVersion = 2;
    info.ucCsrcCount = static_cast<uint8_t>(cc);
    info.usSeq = seq;
    info.ulTimestamp = ts;
    info.ulSSRC = local->ulSSRC;
    info.ulSendTime = now;

    // Payload first: it may overlap the header area when packing in place.
    if (info.ulPayloadLen > 0) {
        memmove(out + header, info.pucPayload, info.ulPayloadLen);
        info.pucPayload = out + header;
    }
    // 0x80 is version 2. A packet with an extension but no padding or CSRCs starts with 0x90. The
    // padding bit is set on request, but no pad bytes are added here, so the payload must already
    // end with them.
    out[0] = static_cast<uint8_t>(0x80 | (info.ucPadding == 1 ? 0x20 : 0) | (info.ucExtension == 1 ? 0x10 : 0) | cc);
    out[1] = static_cast<uint8_t>((info.ucMarker == 1 ? 0x80 : 0) | (info.ucPayloadType & 0x7F));
    Put16(out + 2, seq);
    Put32(out + 4, ts);
    Put32(out + 8, local->ulSSRC);
    for (uint32_t i = 0; i < cc; ++i) {
        Put32(out + 12 + 4 * i, s->pulCsrcList != nullptr ? s->pulCsrcList[i] : 0);
    }
    if (info.ucExtension != 0) {
        memcpy(out + 12 + 4 * cc, ext, extLen);
        info.pucExtData = out + 12 + 4 * cc + 4;
    }
    packet->ulPacketLen = header + info.ulPayloadLen;

    // Once the first packet is out, a refused packet uses up no sequence number, because usMaxSeq
    // moves on here, after the checks.
    local->usMaxSeq = seq;
    s->ulLastSentTs = ts;
    local->ulPackets++;
    // Counts payload bytes without headers.
    local->ulBytes += info.ulPayloadLen;
    local->ulLastRtpSendTime = now;
    local->ucHasSentRtp = 1;
    // Makes the next regular report a sender report. ZNA_RtpRtcp_RTCPCtrl clears it after each one
    // it builds.
    local->ucSender = 1;
    return ZNA_RTP_OK;
}

// Walks the id, length, value elements written by ZNA_RtpRtcp_PackRtpPacket. The bytes 19 2 0x12
// 0x34 0 0 0 0 set usExt19 to 0x1234 and skip four pad bytes. Unknown ids are passed over by their
// length, and known ones with too short a value are ignored. An element that overruns the area
// refuses the packet, though fields read before it stay set.
uint32_t ZNA_Rtp_ExtensionHeaderParse(const uint8_t* area, uint32_t length, ZNA_RTP_INFO_STRU* info)
{
    memset(&info->stExtInfo, 0, sizeof(info->stExtInfo));
    uint8_t sei[ZNA_RTP_SEI_MAX];
    uint32_t seiLen = 0;
    uint32_t pos = 0;
    ZNA_ZIDIRI_EXT_INFO& x = info->stExtInfo;
    while (pos < length) {
        const uint8_t id = area[pos];
        if (id == 0) {
            ++pos;
            continue;
        }
        // The first test has to come before area[pos + 1] is read, since the id may be the last
        // byte of the area.
        if (pos + 2 > length || pos + 2 + area[pos + 1] > length) {
            ZIDIRI_LOG(1, "extension element %u runs past the extension (%u of %u)", id, pos, length);
            return ZNA_RTP_REFUSED;
        }
        const uint8_t len = area[pos + 1];
        const uint8_t* v = area + pos + 2;
        switch (id) {
            case 16:
                if (len >= 1) {
                    x.ucExt16 = v[0] & 0x7F;
                }
                break;
            case 17:
                if (len >= 8) {
                    x.ullExt17 = Get64(v);
                }
                break;
            case 15:
                if (len >= 8) {
                    x.ullExt15 = Get64(v);
                }
                break;
            case 19:
                if (len >= 2) {
                    x.usExt19 = Get16(v);
                }
                break;
            case 20:
                if (len >= 1) {
                    x.ucExt20 = v[0];
                }
                break;
            case 1:
                // SEI pieces are joined in order of arrival. One that would fill the buffer is
                // dropped, and the pieces already gathered are kept.
                if (seiLen + len >= ZNA_RTP_SEI_MAX) {
                    ZIDIRI_LOG(1, "RTP parse sei fail seivalidLen %u ucExtLen %u", seiLen, len);
                } else {
                    memcpy(sei + seiLen, v, len);
                    if (x.pucSei1 == nullptr) {
                        // Points into the received packet, so it is valid as long as that packet
                        // buffer is.
                        x.pucSei1 = v;
                        x.usSeiLen1 = len;
                    } else if (x.pucSei2 == nullptr) {
                        x.pucSei2 = v;
                        x.usSeiLen2 = len;
                    }
                    seiLen += len;
                }
                break;
            default:
                break;
        }
        pos += 2u + len;
    }
    if (info->pucSei != nullptr) {
        // ulSeiLen is the size of the caller's buffer on entry and the number of bytes copied on
        // return, so it has to be set again before the next parse. A longer SEI is cut to fit.
        const uint32_t n = seiLen < info->ulSeiLen ? seiLen : info->ulSeiLen;
        if (n > 0) {
            memcpy(info->pucSei, sei, n);
        }
        info->ulSeiLen = n;
    } else {
        info->ulSeiLen = 0;
    }
    return ZNA_RTP_OK;
}

namespace {

// Source update for one accepted RTP packet.
void UpdateSourceOnRtp(ZNA_RTP_SESSION_STRU* s, const ZNA_RTP_INFO_STRU& info, uint32_t now)
{
    ZNA_RTP_SOURCE_STRU* src = CreateSource(s, info.ulSSRC, now);
    if (src == nullptr) {
        ZIDIRI_LOG(1, "ParseRtpPacket call CreateSource,then return NULL");
        return;
    }
    const uint16_t seq = info.usSeq;
    const uint32_t ts = info.ulTimestamp;
    if (src->ucFirstRecv != 0) {
        src->ucFirstRecv = 0;
        InitializeSource(src, seq, ts);
        src->ulJitterTs = ts;
        src->ulJitterArrival = now;
        src->ulFirstTime = now;
        src->ulWindowStart = now;
        src->fWindowMaxJitter = 0;
        ZIDIRI_LOG(2, "ssrc %u First RTP Packet Arrived sn %u timestamp %u", info.ulSSRC, seq, ts);
    }
    // The distance ahead of the highest number, modulo 65536. Up to 2999 is progress or a repeat;
    // 65437 and above is a late packet, at most 99 behind, which is counted without moving the
    // maximum; what lies between is a jump.
    const uint16_t delta = static_cast<uint16_t>(seq - src->usMaxSeq);
    if (delta <= 2999) {
        if (seq < src->usMaxSeq && seq + 10 < src->usMaxSeq) {
            // A small step forward that lands on a lower number means the 16-bit counter wrapped.
            // From 65534 to 3 the distance is 5, ulCycles grows by 65536 and the extended number
            // becomes 65539.
            src->ulCycles += 65536;
            ZIDIRI_LOG(2, "rtp seq cycles, ssrc %u lDelta %u new seq %u seq %u ulRTPCycles %u", info.ulSSRC, delta,
                       seq, src->usMaxSeq, src->ulCycles);
        }
        src->usMaxSeq = seq;
        src->ulTsOrigin = ts;
    } else if (delta <= 65436) {
        // The first packet after a jump just notes the number that should follow. With the maximum
        // at 100, packet 40000 stores 40001 and is left out of the counts; if 40001 comes next,
        // the source restarts there.
        if (seq != src->ulBadSeq) {
            src->ulBadSeq = static_cast<uint16_t>(seq + 1);
            return;  // a jump: counted once the next packet confirms it
        }
        RestartSource(src, seq, ts);
    }
    // Contributing sources are entered in the table too, and being named keeps them from timing
    // out.
    for (uint32_t i = 0; i < info.ucCsrcCount; ++i) {
        CreateSource(s, info.aulCSRC[i], now);
    }
    // Flag and counter change together; lSenders is how BuildReportBlocks knows whether there is
    // anything to report.
    if (src->ucSender == 0) {
        src->ucSender = 1;
        s->lSenders++;
    }
    const int32_t arrival = static_cast<int32_t>(now - src->ulJitterArrival);
    if (arrival >= 0) {
        // A rate below 1000 Hz, zero included, skips the jitter sums and so avoids dividing by
        // zero.
        if (s->ulRecvFreq >= 1000) {
            const double transit =
                static_cast<double>(static_cast<int32_t>(ts - src->ulJitterTs)) / (s->ulRecvFreq / 1000.0);
            const double x = std::fabs(arrival - transit);
            // The smoothing of RFC 3550, but kept in ms rather than timestamp units. At 8000 Hz a
            // step of 160 is 20 ms; if the packet came 36 ms after the previous one, x is 16 and a
            // jitter of 0 rises to 1.
            src->fJitter = static_cast<float>((src->fJitter * 15.0 + x) / 16.0);
            // The peak covers a window of five seconds; the packet that opens a new window
            // supplies its first value.
            if (now - src->ulWindowStart > 4999) {
                src->fWindowMaxJitter = static_cast<float>(x);
                src->ulWindowStart = now;
            } else if (x > src->fWindowMaxJitter) {
                src->fWindowMaxJitter = static_cast<float>(x);
            }
        }
        // Two records of the longest gap: this one restarts when a report block is built, while
        // ulMaxGapTotal keeps the longest since the source was created.
        if (static_cast<uint32_t>(arrival) > src->ulMaxGapInterval) {
            src->ulMaxGapInterval = static_cast<uint32_t>(arrival);
        }
        if (static_cast<uint32_t>(arrival) > src->ulMaxGapTotal) {
            src->ulMaxGapTotal = static_cast<uint32_t>(arrival);
        }
    }
    src->ulJitterTs = ts;
    src->ulJitterArrival = now;
    src->ulPackets++;
    src->ulBytes += info.ulPayloadLen;
}

}  // namespace

// Checks a received packet, splits it into info and then updates the session. The session changes
// only after the checks have passed, while info may be partly filled when a packet is refused. The
// payload and extension pointers in info lead into packet, which must outlive them.
uint32_t ZNA_RtpRtcp_ParseRtpPacket(ZNA_RTP_SESSION_STRU* s, const _ZNA_RTPPACKET_STRU* packet,
                                    ZNA_RTP_INFO_STRU* info)
{
    if (s == nullptr || packet == nullptr || info == nullptr) {
        return ZNA_RTP_NULL;
    }
    const uint32_t len = packet->ulPacketLen;
    const uint8_t* p = packet->aucData;
    if (len < 12 || len > ZNA_RTP_PACKET_MAX) {
        ZIDIRI_LOG(1, "len = %u over max", len);
        return ZNA_RTP_REFUSED;
    }
    const uint8_t version = p[0] >> 6;
    if (version != 2) {
        ZIDIRI_LOG(1, "version = %u not match", version);
        return ZNA_RTP_REFUSED;
    }
    const uint8_t padFlag = (p[0] >> 5) & 1;
    // With the padding bit set, the last byte of the packet says how many bytes to drop from the
    // end, itself included.
    const uint32_t padding = padFlag != 0 ? p[len - 1] : 0;
    const uint8_t cc = p[0] & 0x0F;
    uint32_t header = 12 + 4u * cc;
    if (header > len) {
        ZIDIRI_LOG(1, "len check fail (%u > %u + %u)", header, padding, len);
        return ZNA_RTP_REFUSED;
    }
    info->ucVersion = version;
    info->ucPadding = padFlag;
    info->ucExtension = (p[0] & 0x10) != 0 ? 1 : 0;
    info->ucCsrcCount = cc;
    info->ucMarker = p[1] >> 7;
    info->ucPayloadType = p[1] & 0x7F;
    info->usSeq = Get16(p + 2);
    info->ulTimestamp = Get32(p + 4);
    info->ulSSRC = Get32(p + 8);
    for (uint32_t i = 0; i < cc; ++i) {
        info->aulCSRC[i] = Get32(p + 12 + 4 * i);
    }
    info->usExtProfile = 0;
    info->usExtLen = 0;
    info->pucExtData = nullptr;
    if (info->ucExtension != 0) {
        if (header + 4 > len) {
            ZIDIRI_LOG(1, "len check fail (%u > %u + %u)", header + 4, padding, len);
            return ZNA_RTP_REFUSED;
        }
        info->usExtProfile = Get16(p + header);
        info->usExtLen = Get16(p + header + 2);
        const uint32_t area = 4u * info->usExtLen;
        if (header + 4 + area > len) {
            ZIDIRI_LOG(1, "len check fail (%u > %u + %u)", header + 4 + area, padding, len);
            return ZNA_RTP_REFUSED;
        }
        info->pucExtData = const_cast<uint8_t*>(p + header + 4);
        // Just this profile has its elements walked. For other packets stExtInfo and ulSeiLen keep
        // what the caller left in them.
        if (info->usExtProfile == 0x1000 &&
            ZNA_Rtp_ExtensionHeaderParse(info->pucExtData, area, info) != ZNA_RTP_OK) {
            return ZNA_RTP_REFUSED;
        }
        header += 4 + area;
    }
    // At least one payload byte must remain. A packet of 172 bytes with a 12-byte header and no
    // padding yields 160.
    if (padding + header >= len) {
        ZIDIRI_LOG(1, "len check fail (%u > %u + %u)", len, padding, header);
        return ZNA_RTP_REFUSED;
    }
    info->pucPayload = const_cast<uint8_t*>(p + header);
    info->ulPayloadLen = len - padding - header;

    const uint32_t now = ZidIRI_OS_TimeGetTime();
    // The latest accepted packet decides which SSRC counts as the stream; reports and getters
    // follow it.
    s->ulStreamSSRC = info->ulSSRC;
    s->ucStreamKnown = 1;
    s->usLastRecvSeq = info->usSeq;
    s->ulLastRecvTs = info->ulTimestamp;
    s->ulRecvPackets++;
    s->ulRecvBytes += info->ulPayloadLen;
    UpdateSourceOnRtp(s, *info, now);
    return ZNA_RTP_OK;
}

// ---------------------------------------------------------------- report blocks

uint32_t BuildReportBlocks(ZNA_RTP_SESSION_STRU* s, ZNA_RTCP_REPORT_BLOCK_STRU* blocks, uint32_t now)
{
    // Fills blocks for the stream source if it has sent since the last report. The table has one
    // entry per SSRC, so at most one block is written. Calling it uses up the interval: the prior
    // counters move on and the sender flag is cleared, so a second call straight after finds
    // nothing new.
    if (s == nullptr || blocks == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    for (ZNA_RTP_SOURCE_STRU* head : s->apstTable) {
        for (ZNA_RTP_SOURCE_STRU* src = head; src != nullptr; src = src->pNext) {
            if (s->lSenders <= 0) {
                return count;
            }
            const bool isStream = s->ucStreamKnown != 0 && src->ulSSRC == s->ulStreamSSRC;
            if (src->ucSender == 0) {
                if (isStream || s->ucStreamKnown == 0) {
                    ZNA_NetStat_GetStatistics(s->pstNetStat, nullptr, 1);
                }
                continue;
            }
            if (!isStream || count >= ZNA_RTCP_MAX_REPORTS) {
                continue;
            }
            src->ulMaxGapInterval = 0;
            // First to highest number, inclusive, across wraps: base 65530, maximum 5 and one
            // cycle give 65536 + 5 - 65530 + 1 = 12.
            const uint32_t expected = src->ulCycles + src->usMaxSeq - src->usBaseSeq + 1u;
            // More packets than numbers means repeats were counted. The loss figures would go
            // negative, so the count starts again from the current maximum and no block is
            // written.
            if (expected < src->ulPackets) {
                ZIDIRI_LOG(1, "received repeat packets ssrc %u orgSeq %u rtpCyle %u retpSeq %u ulRTPPackets %u",
                           src->ulSSRC, src->usBaseSeq, src->ulCycles, src->usMaxSeq, src->ulPackets);
                RestartSource(src, src->usMaxSeq, src->ulTsOrigin);
                break;  // the rest of this bucket waits for the next report
            }
            const uint32_t lostTotal = expected - src->ulPackets;
            uint32_t pct = expected == 0 ? 0 : static_cast<uint32_t>(lostTotal * 100ull / expected);
            src->ucCumLossPct = static_cast<uint8_t>(pct > 100 ? 100 : pct);
            const uint32_t expInt = expected - src->ulExpectedPrior;
            const uint32_t recvInt = src->ulPackets - src->ulPacketsPrior;
            // Signed, because late or repeated packets can make the interval's received count
            // exceed the expected one; that counts as no loss.
            const int64_t lostInt = static_cast<int64_t>(expInt) - recvInt;
            // Loss in 256ths. Of 100 expected and 90 received, 10 are lost: 2560 / 100 = 25, and
            // the percentage below comes to 9 because both steps round down. These figures serve
            // ZNA_RtpRtcpGetStats; the block itself takes its loss from the network statistics.
            const uint32_t fraction =
                lostInt > 0 && expInt > 0 ? static_cast<uint32_t>(lostInt * 256 / expInt) : 0;
            src->ucIntervalFraction = static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
            pct = fraction * 100 / 256;
            src->ucIntervalLossPct = static_cast<uint8_t>(pct > 100 ? 100 : pct);
            if (src->ucIntervalLossPct > src->ucMaxIntervalLossPct) {
                src->ucMaxIntervalLossPct = src->ucIntervalLossPct;
            }
            src->ulExpectedPrior = expected;
            src->ulPacketsPrior = src->ulPackets;
            src->ulBytesPrior = src->ulBytes;

            uint32_t lsr = 0;
            uint32_t dlsr = 0;
            // Both stay 0 until a sender report has arrived. The NTP seconds are tested as well,
            // since a receive time of 0 is a possible clock value.
            if (src->ulLastSrRecvTime != 0 || src->ulSrNtpSec != 0) {
                lsr = (src->ulSrNtpSec << 16) | (src->ulSrNtpFrac >> 16);
                // The delay in 1/65536 s, with the product in 64 bits so a long delay does not
                // wrap: 500 ms becomes 32768.
                dlsr = static_cast<uint32_t>(static_cast<uint64_t>(now - src->ulLastSrRecvTime) * 65536u / 1000u);
            }
            ZNA_NETSTAT_RESULT_STRU r;
            ZNA_NetStat_GetStatistics(s->pstNetStat, &r, 1);
            ZNA_RTCP_REPORT_BLOCK_STRU& b = blocks[count++];
            b.ulSSRC = src->ulSSRC;
            b.ulFractionLost = r.ulFractionLost > 255 ? 255 : r.ulFractionLost;
            b.ulCumulativeLost = r.ulLostPkts & 0xFFFFFF;
            b.ulExtHighestSeq = src->ulCycles + src->usMaxSeq;
            // Whole ms back to timestamp units: 20 ms at 8000 Hz is 160.
            b.ulJitter = static_cast<uint32_t>(r.fJitter) * s->ulRecvFreq / 1000u;
            b.ulLSR = lsr;
            b.ulDLSR = dlsr;
            // Kept in the local record so that ZNA_RtcpGetParticipantReports can show what was
            // last reported.
            local->ulRptLSR = lsr;
            local->ulRptDLSR = dlsr;
            local->ulRptExtHighestSeq = b.ulExtHighestSeq;
            local->ulRptFraction = b.ulFractionLost;
            local->ulRptCumLost = b.ulCumulativeLost;
            local->ulRptJitter = b.ulJitter;
            // The source has to send again before it is reported again.
            src->ucSender = 0;
            s->lSenders--;
        }
    }
    return count;
}

// ---------------------------------------------------------------- RTCP pack

void ZNA_RtpRtcp_PackRtcpHeader(const ZNA_RTCP_HEADER_FIELDS_STRU* f, uint32_t* word)
{
    // Composes the first RTCP word in host order; the caller still has to store it big-endian.
    // Count, type and length are masked so an oversized value cannot spill into its neighbours.
    if (f == nullptr || word == nullptr) {
        return;
    }
    uint32_t w = 0;
    if (f->ulVersion == 2) {
        w |= 0x80000000u;
    }
    if (f->ulPadding == 1) {
        w |= 0x20000000u;
    }
    w |= (f->ulCount & 0x1Fu) << 24;
    w |= (f->ulPacketType & 0xFFu) << 16;
    w |= f->ulLength & 0xFFFFu;
    *word = w;
}

namespace {

void WriteHeader(uint8_t* out, uint32_t count, uint32_t pt, uint32_t totalBytes)
{
    // RTCP states length in 32-bit words minus one, so totalBytes must be a nonzero multiple of 4.
    // A sender report with one block is 52 bytes and gets 12.
    ZNA_RTCP_HEADER_FIELDS_STRU f = {2, 0, count, pt, totalBytes / 4 - 1};
    uint32_t w = 0;
    ZNA_RtpRtcp_PackRtcpHeader(&f, &w);
    Put32(out, w);
}

void PutBlock(uint8_t* p, const ZNA_RTCP_REPORT_BLOCK_STRU& b)
{
    Put32(p, b.ulSSRC);
    Put32(p + 4, (b.ulFractionLost << 24) | (b.ulCumulativeLost & 0xFFFFFF));
    Put32(p + 8, b.ulExtHighestSeq);
    Put32(p + 12, b.ulJitter);
    Put32(p + 16, b.ulLSR);
    Put32(p + 20, b.ulDLSR);
}

// Items end with at least one zero byte, up to the next 4-byte boundary.
uint32_t EndChunk(uint8_t* out, uint32_t used, uint32_t size)
{
    // Between 1 and 4 bytes, so an aligned chunk still gets its terminator: 12 used bytes become
    // 16, and so do 13. A result of 0 means it did not fit.
    uint32_t pad = 4 - (used % 4);
    if (used + pad > size) {
        return 0;
    }
    memset(out + used, 0, pad);
    return used + pad;
}

}  // namespace

// Writes type, length and text, and returns the bytes used. Null or empty text still makes a valid
// 2-byte item, so 0 is reserved for failure. "abc" takes 5 bytes with a length byte of 3; longer
// text is cut at 255, the most that byte can hold.
uint32_t BuildSDESItem(uint8_t type, const char* text, uint8_t* out, uint32_t size)
{
    const size_t n = text != nullptr ? strnlen(text, 255) : 0;
    if (out == nullptr || 2 + n > size) {
        return 0;
    }
    out[0] = type;
    out[1] = static_cast<uint8_t>(n);
    if (n > 0) {
        memcpy(out + 2, text, n);
    }
    return static_cast<uint32_t>(2 + n);
}

uint32_t BuildSDESChunck(ZNA_RTP_SOURCE_STRU* source, uint32_t ssrc, uint8_t* out, uint32_t size)
{
    if (source == nullptr || out == nullptr || size < 8) {
        return 0;
    }
    Put32(out, ssrc);
    uint32_t used = 4;
    // Sends the types in order, empty ones included, with each text stored at index type - 1. PRIV
    // is not sent. One item that does not fit fails the whole chunk.
    for (uint8_t type = ZNA_SDES_CNAME; type <= ZNA_SDES_NOTE; ++type) {
        uint32_t n = BuildSDESItem(type, source->aszSdes[type - 1], out + used, size - used);
        if (n == 0) {
            return 0;
        }
        used += n;
    }
    return EndChunk(out, used, size);
}

// The short form with just the CNAME, used in front of an APP packet.
uint32_t BuildSDESCnameChunk(ZNA_RTP_SOURCE_STRU* source, uint32_t ssrc, uint8_t* out, uint32_t size)
{
    if (source == nullptr || out == nullptr || size < 8) {
        return 0;
    }
    Put32(out, ssrc);
    uint32_t n = BuildSDESItem(ZNA_SDES_CNAME, source->aszSdes[0], out + 4, size - 4);
    if (n == 0) {
        return 0;
    }
    return EndChunk(out, 4 + n, size);
}

uint32_t PackSDESPacket(ZNA_RTP_SESSION_STRU* s, uint8_t* out, uint32_t size)
{
    if (s == nullptr || out == nullptr || size < 4) {
        return 0;
    }
    // ZNA_RtcpSetChannelInfo rewrites these texts under the same lock, so the chunk cannot mix old
    // and new ones.
    Lock(s);
    uint32_t chunk = BuildSDESChunck(s->pstLocal, s->pstLocal->ulSSRC, out + 4, size - 4);
    SESSION_UNLOCK(s);
    if (chunk == 0) {
        return 0;
    }
    WriteHeader(out, 1, kRtcpSDES, 4 + chunk);
    return 4 + chunk;
}

// Writes the queued APP data, or returns 0 if it does not fit. ucAppPending is left to the caller
// to clear.
uint32_t PackAPPPacket(ZNA_RTP_SESSION_STRU* s, uint8_t* out, uint32_t size)
{
    if (s == nullptr || out == nullptr) {
        return 0;
    }
    Lock(s);
    const uint32_t data = s->ulAppLen;
    // Rounded up to whole words: 5 data bytes become 8, making a packet of 20. The true length is
    // not sent, so the receiver sees the added zeros as data.
    const uint32_t padded = (data + 3) & ~3u;
    uint32_t total = 12 + padded;
    if (total > size) {
        total = 0;
    } else {
        WriteHeader(out, s->ucAppSubtype, kRtcpAPP, total);
        Put32(out + 4, s->pstLocal->ulSSRC);
        memcpy(out + 8, s->aucAppName, 4);
        if (data > 0) {
            memcpy(out + 12, s->aucAppData, data);
        }
        memset(out + 12 + data, 0, padded - data);
    }
    SESSION_UNLOCK(s);
    return total;
}

uint32_t PackBYEPacket(ZNA_RTP_SESSION_STRU* s, uint8_t* out, uint32_t size)
{
    if (s == nullptr || out == nullptr || size < 8) {
        return 0;
    }
    WriteHeader(out, 1, kRtcpBYE, 8);
    Put32(out + 4, s->pstLocal->ulSSRC);
    return 8;
}

// Builds a compound packet: a sender report if RTP was sent since the last one, otherwise a
// receiver report, followed by SDES and queued APP data, or by a BYE when leaving. Returns
// ZNA_RTP_NOTHING when there is nothing to report and no BYE to carry.
uint32_t ZNA_RtpRtcp_PackRtcpPacket(ZNA_RTP_SESSION_STRU* s, _ZNA_RTPPACKET_STRU* packet, uint32_t now)
{
    if (s == nullptr || packet == nullptr) {
        return ZNA_RTP_NULL;
    }
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    uint8_t* out = packet->aucData;
    const uint32_t size = ZNA_RTP_PACKET_MAX;
    ZNA_RTCP_REPORT_BLOCK_STRU blocks[ZNA_RTCP_MAX_REPORTS];
    uint32_t used = 0;
    if (local->ucLeaving == 0 && local->ucSender != 0) {
        const uint32_t rc = BuildReportBlocks(s, blocks, now);
        ZNA_NETSTAT_RESULT_STRU r;
        ZNA_NetStat_GetStatistics(s->pstNetStat, &r, 0);
        const uint32_t total = 28 + 24 * rc;
        WriteHeader(out, rc, kRtcpSR, total);
        // Matches the arithmetic in UpdateNetDelay, which compares the echoed value with the same
        // clock. 4294967 is 2^32 / 1000 rounded down, so 999 ms still fits in 32 bits.
        local->ulSrNtpSec = now / 1000u + kNtpUnixOffset;
        local->ulSrNtpFrac = (now % 1000u) * 4294967u;
        // The timestamp of the last packet sent, not one projected to now.
        local->ulSrRtpTs = s->ulLastSentTs;
        local->ulSrPktCount = r.ulSentPkts;
        local->ulSrOctetCount = r.ulSentOctets;
        Put32(out + 4, local->ulSSRC);
        Put32(out + 8, local->ulSrNtpSec);
        Put32(out + 12, local->ulSrNtpFrac);
        Put32(out + 16, local->ulSrRtpTs);
        Put32(out + 20, local->ulSrPktCount);
        Put32(out + 24, local->ulSrOctetCount);
        for (uint32_t i = 0; i < rc; ++i) {
            PutBlock(out + 28 + 24 * i, blocks[i]);
        }
        used = total;
    } else {
        const uint32_t rc = BuildReportBlocks(s, blocks, now);
        const bool known = s->ucStreamKnown != 0;
        // A leaving source still says goodbye: an empty RR carries the BYE.
        if ((rc == 0 || !known) && local->ucLeaving == 0) {
            return ZNA_RTP_NOTHING;
        }
        const uint32_t reported = known ? rc : 0;
        const uint32_t total = 8 + 24 * reported;
        WriteHeader(out, reported, kRtcpRR, total);
        Put32(out + 4, known ? s->ulStreamSSRC : local->ulSSRC);
        for (uint32_t i = 0; i < reported; ++i) {
            PutBlock(out + 8 + 24 * i, blocks[i]);
        }
        used = total;
    }
    if (local->ucLeaving != 0) {
        used += PackBYEPacket(s, out + used, size - used);
    } else {
        const uint32_t sdes = PackSDESPacket(s, out + used, size - used);
        if (sdes == 0) {
            ZIDIRI_LOG(1, "PackSDESPacket Error");
        }
        used += sdes;
        if (s->ucAppPending != 0) {
            const uint32_t app = PackAPPPacket(s, out + used, size - used);
            if (app > 0) {
                // Cleared once the data is in the packet; if there was no room it stays queued.
                s->ucAppPending = 0;
                used += app;
            }
        }
    }
    packet->ulPacketLen = used;
    return ZNA_RTP_OK;
}

// Puts an empty receiver report and a CNAME in front of an APP packet, since RFC 3550 wants a
// compound to begin with a report and to carry a CNAME. With a generated 16-character CNAME the
// chunk is 4 + 2 + 16 + 2 = 24 bytes, so the APP part starts at offset 36.
uint32_t ZNA_RtpRtcp_PackCompoundAppPacket(ZNA_RTP_SESSION_STRU* s, _ZNA_RTPPACKET_STRU* out,
                                           const _ZNA_RTPPACKET_STRU* app)
{
    if (s == nullptr || out == nullptr || app == nullptr || app->ulPacketLen > ZNA_RTP_PACKET_MAX) {
        return ZNA_RTP_NULL;
    }
    // out and app may be the same record, as in ZNA_RtpRtcp_RTCPCtrl, so the APP bytes are saved
    // before the front is written.
    uint8_t saved[ZNA_RTP_PACKET_MAX];
    const uint32_t appLen = app->ulPacketLen;
    memcpy(saved, app->aucData, appLen);
    uint8_t* p = out->aucData;
    WriteHeader(p, 0, kRtcpRR, 8);
    Put32(p + 4, s->ulStreamSSRC);
    Lock(s);
    const uint32_t chunk = BuildSDESCnameChunk(s->pstLocal, s->ulStreamSSRC, p + 12, ZNA_RTP_PACKET_MAX - 12);
    SESSION_UNLOCK(s);
    if (chunk == 0 || 12 + chunk + appLen > ZNA_RTP_PACKET_MAX) {
        return ZNA_RTP_NOTHING;
    }
    // Written after the chunk because its length field depends on the chunk's size.
    WriteHeader(p + 8, 1, kRtcpSDES, 4 + chunk);
    memcpy(p + 12 + chunk, saved, appLen);
    out->ulPacketLen = 12 + chunk + appLen;
    return ZNA_RTP_OK;
}

// ---------------------------------------------------------------- RTCP parse

namespace {

// One RTCP packet inside a compound, as CheckPart found it. The parsers read through p without
// further bounds checks, so a part must have passed CheckPart first.
struct RtcpPart {
    const uint8_t* p;
    uint32_t size;  // bytes the walk consumes
    uint32_t version;
    // The low five bits of the first byte: the number of blocks, chunks or SSRCs, but the subtype
    // in an APP packet. At most 31.
    uint32_t count;
    uint32_t pt;
    uint32_t lengthField;
};

// Checks one part against the bytes that remain; 0 ends the walk cleanly
// (PT 207), 1 accepts the part, -1 refuses the packet.
int CheckPart(const uint8_t* p, uint32_t remain, RtcpPart* part)
{
    if (remain < 4) {
        return -1;
    }
    part->p = p;
    part->version = p[0] >> 6;
    part->count = p[0] & 0x1F;
    part->pt = p[1];
    part->lengthField = Get16(p + 2);
    const uint32_t claimed = (part->lengthField + 1u) * 4u;
    if (part->pt == kRtcpEnd) {
        return 0;
    }
    if (claimed > remain) {
        return -1;
    }
    switch (part->pt) {
        case kRtcpSR:
            // For both report types the size follows from the block count; for the other types it
            // follows from the length field.
            part->size = 28 + 24 * part->count;
            break;
        case kRtcpRR:
            part->size = 8 + 24 * part->count;
            break;
        case kRtcpSDES:
        case kRtcpBYE:
        case kRtcpAPP:
            part->size = claimed;
            break;
        default:
            ZIDIRI_LOG(1, "Error In ParseRTCPPacket, no this packet type TempData:%d", static_cast<int>(part->pt));
            return -1;
    }
    if (part->version != 2 || part->size > remain) {
        return -1;
    }
    if (part->pt == kRtcpBYE && 4 + 4 * part->count > part->size) {
        return -1;
    }
    // Also guarantees a length field of at least 2, which ParseAPPPacket subtracts.
    if (part->pt == kRtcpAPP && part->size < 12) {
        return -1;
    }
    if (part->pt == kRtcpSDES) {
        // every chunk and item within the part
        uint32_t pos = 4;
        for (uint32_t c = 0; c < part->count; ++c) {
            if (pos + 4 > part->size) {
                return -1;
            }
            pos += 4;
            for (;;) {
                if (pos >= part->size) {
                    return -1;
                }
                const uint8_t type = p[pos];
                if (type == ZNA_SDES_END) {
                    // Moves past the terminator to the next 4-byte boundary: from 12, 13 or 15
                    // alike to 16.
                    pos = (pos + 4) & ~3u;
                    break;
                }
                // ParseSDES uses type - 1 as an index into the stored texts, so a type above PRIV
                // must not get through.
                if (type > ZNA_SDES_PRIV || pos + 2 > part->size || pos + 2 + p[pos + 1] > part->size) {
                    return -1;
                }
                pos += 2u + p[pos + 1];
            }
        }
    }
    return 1;
}

void ReadBlock(const uint8_t* b, ZNA_RTCP_REPORT_BLOCK_STRU* out)
{
    out->ulSSRC = Get32(b);
    out->ulFractionLost = b[4];
    out->ulCumulativeLost = Get32(b + 4) & 0xFFFFFF;
    out->ulExtHighestSeq = Get32(b + 8);
    out->ulJitter = Get32(b + 12);
    out->ulLSR = Get32(b + 16);
    out->ulDLSR = Get32(b + 20);
}

// Reads a sender report and credits it to the stream source, whatever SSRC the report names.
// Before the stream is known, sr is filled but the session is left alone, and *stop ends the
// compound there without an error.
uint32_t ParseSR(ZNA_RTP_SESSION_STRU* s, const RtcpPart& part, ZNA_RTCP_SR_STRU* sr, uint32_t now, bool* stop)
{
    const uint8_t* p = part.p;
    memset(sr, 0, sizeof(*sr));
    sr->ucVersion = static_cast<uint8_t>(part.version);
    sr->ucPadding = (p[0] >> 5) & 1;
    sr->ucReportCount = static_cast<uint8_t>(part.count);
    sr->ucPacketType = static_cast<uint8_t>(part.pt);
    sr->usLength = static_cast<uint16_t>(part.lengthField);
    sr->ulSSRC = Get32(p + 4);
    sr->ulNtpSec = Get32(p + 8);
    sr->ulNtpFrac = Get32(p + 12);
    sr->ulRtpTimestamp = Get32(p + 16);
    sr->ulPacketCount = Get32(p + 20);
    sr->ulOctetCount = Get32(p + 24);
    if (s->ucStreamKnown == 0) {
        *stop = true;
        return ZNA_RTP_OK;
    }
    ZNA_RTP_SOURCE_STRU* src = CreateSource(s, s->ulStreamSSRC, now);
    if (src == nullptr) {
        ZIDIRI_LOG(1, "ParseSRPacket call CreateSource,then return NULL");
        return ZNA_RTP_NOTHING;
    }
    src->ulSrNtpSec = sr->ulNtpSec;
    src->ulSrNtpFrac = sr->ulNtpFrac;
    src->ulSrRtpTs = sr->ulRtpTimestamp;
    src->ulSrPktCount = sr->ulPacketCount;
    src->ulSrOctetCount = sr->ulOctetCount;
    src->ulLastSrRecvTime = now;
    if (src->ucSender == 0) {
        src->ucSender = 1;
        s->lSenders++;
    }
    uint32_t matched = 0;
    for (uint32_t i = 0; i < part.count; ++i) {
        ZNA_RTCP_REPORT_BLOCK_STRU b;
        ReadBlock(p + 28 + 24 * i, &b);
        // Blocks about other senders are skipped, so astReports holds just those about us while
        // ucReportCount keeps the number on the wire.
        if (b.ulSSRC != s->pstLocal->ulSSRC) {
            continue;
        }
        sr->astReports[matched++] = b;
        src->ulRptFraction = b.ulFractionLost;
        if (b.ulFractionLost > src->ulRptMaxFraction) {
            src->ulRptMaxFraction = b.ulFractionLost;
        }
        src->ulRptCumLost = b.ulCumulativeLost;
        src->ulRptExtHighestSeq = b.ulExtHighestSeq;
        if (s->ulSendFreq >= 8000) {
            // From timestamp units to ms: 160 at 8000 Hz is 20.
            src->ulRptJitter = b.ulJitter / (s->ulSendFreq / 1000u);
        }
        src->ulRptLSR = b.ulLSR;
        src->ulRptDLSR = b.ulDLSR;
        UpdateNetDelay(src, b.ulLSR, b.ulDLSR, now);
    }
    // ParseRR looks at this to decide whether to store its own figures. It stays until the next
    // sender report.
    s->ulSrMatched = matched;
    s->stLastSR = *sr;
    return ZNA_RTP_OK;
}

uint32_t ParseRR(ZNA_RTP_SESSION_STRU* s, const RtcpPart& part, ZNA_RTCP_RR_STRU* rr, uint32_t now)
{
    const uint8_t* p = part.p;
    memset(rr, 0, sizeof(*rr));
    rr->ucVersion = static_cast<uint8_t>(part.version);
    rr->ucPadding = (p[0] >> 5) & 1;
    rr->ucReportCount = static_cast<uint8_t>(part.count);
    rr->ucPacketType = static_cast<uint8_t>(part.pt);
    rr->usLength = static_cast<uint16_t>(part.lengthField);
    rr->ulSSRC = Get32(p + 4);
    ZNA_RTP_SOURCE_STRU* src = CreateSource(s, rr->ulSSRC, now);
    if (src == nullptr) {
        ZIDIRI_LOG(1, "ParseRRPacket call CreateSource,then return NULL");
        return ZNA_RTP_NOTHING;
    }
    if (s->ucStreamKnown == 0) {
        // With no RTP received yet, the sender of the report becomes the stream, which is enough
        // for ZNA_RtpRtcp_RTCPCtrl to start sending.
        s->ulStreamSSRC = rr->ulSSRC;
        s->ucStreamKnown = 1;
    }
    uint32_t matched = 0;
    for (uint32_t i = 0; i < part.count; ++i) {
        ZNA_RTCP_REPORT_BLOCK_STRU b;
        ReadBlock(p + 8 + 24 * i, &b);
        if (b.ulSSRC != s->pstLocal->ulSSRC) {
            continue;
        }
        rr->astReports[matched++] = b;
        if (s->ulSrMatched != 0) {
            continue;  // the SR's blocks are the fresher figures
        }
        src->ulRptFraction = b.ulFractionLost;
        if (b.ulFractionLost > src->ulRptMaxFraction) {
            src->ulRptMaxFraction = b.ulFractionLost;
        }
        src->ulRptCumLost = b.ulCumulativeLost;
        UpdateNetDelay(src, b.ulLSR, b.ulDLSR, now);
    }
    return ZNA_RTP_OK;
}

// Stores the texts of the chunks under the stream source. Without a known stream it just steps
// over the items. The offsets were checked by CheckPart.
uint32_t ParseSDES(ZNA_RTP_SESSION_STRU* s, const RtcpPart& part, ZNA_RTCP_SDES_STRU* sd, uint32_t now)
{
    const uint8_t* p = part.p;
    sd->ucVersion = static_cast<uint8_t>(part.version);
    sd->ucPadding = (p[0] >> 5) & 1;
    sd->ucChunkCount = static_cast<uint8_t>(part.count);
    sd->ucPacketType = static_cast<uint8_t>(part.pt);
    sd->usLength = static_cast<uint16_t>(part.lengthField);
    ZNA_RTP_SOURCE_STRU* src = nullptr;
    if (s->ucStreamKnown != 0) {
        src = CreateSource(s, s->ulStreamSSRC, now);
        if (src == nullptr) {
            ZIDIRI_LOG(1, "ParseSDESPacket call CreateSource,then return NULL");
            return ZNA_RTP_NOTHING;
        }
    }
    uint32_t pos = 4;
    for (uint32_t c = 0; c < part.count; ++c) {
        sd->ulSSRC = Get32(p + pos);
        pos += 4;
        // One hold of the session lock for the texts of a chunk.
        if (src != nullptr) {
            Lock(s);
        }
        while (p[pos] != ZNA_SDES_END) {
            const uint8_t type = p[pos];
            const uint8_t len = p[pos + 1];
            const uint8_t* text = p + pos + 2;
            pos += 2u + len;
            if (src == nullptr) {
                continue;
            }
            char* dest = src->aszSdes[type - 1];
            // The length can be 255 and a terminator follows, so ZNA_RTP_SDES_TEXT must be at
            // least 256.
            memcpy(dest, text, len);
            dest[len] = '\0';
            if (type == ZNA_SDES_PRIV && len >= 1) {
                const uint8_t prefixLen = text[0];
                // A PRIV item holds a prefix length, the prefix and a value. A prefix beginning
                // with "RTT" carries a delay in decimal ms: length 6 with 3, "RTT", "45" leaves n
                // = 6 - 1 - 3 = 2 digits and gives 45.
                if (prefixLen >= 3 && 1u + prefixLen <= len && memcmp(text + 1, "RTT", 3) == 0) {
                    char value[256];
                    const uint32_t n = len - 1u - prefixLen;
                    memcpy(value, text + 1 + prefixLen, n);
                    value[n] = '\0';
                    const uint32_t ms = static_cast<uint32_t>(strtoul(value, nullptr, 10));
                    EnterDelay(src, ms);
                    // Recorded for the local source as well; ZNA_RtcpGetParticipantReports reads
                    // it there as ulNetDelay.
                    EnterDelay(s->pstLocal, ms);
                    if (ms > 200) {
                        ZIDIRI_LOG(2, "NetDelay = %d ", static_cast<int32_t>(ms));
                    }
                }
            }
        }
        if (src != nullptr) {
            SESSION_UNLOCK(s);
        }
        pos = (pos + 4) & ~3u;
    }
    return ZNA_RTP_OK;
}

uint32_t ParseBYE(ZNA_RTP_SESSION_STRU* s, const RtcpPart& part, ZNA_RTCP_BYE_STRU* bye, uint32_t now)
{
    const uint8_t* p = part.p;
    bye->ucVersion = static_cast<uint8_t>(part.version);
    bye->ucPadding = (p[0] >> 5) & 1;
    bye->ucSourceCount = static_cast<uint8_t>(part.count);
    bye->ucPacketType = static_cast<uint8_t>(part.pt);
    bye->usLength = static_cast<uint16_t>(part.lengthField);
    for (uint32_t i = 0; i < part.count; ++i) {
        const uint32_t ssrc = Get32(p + 4 + 4 * i);
        bye->aulSSRC[i] = ssrc;
        // Being named here counts as being heard, so the two seconds ZNA_RtpRtcp_RTCPUpdate waits
        // before deleting a leaving source start with the BYE.
        ZNA_RTP_SOURCE_STRU* src = CreateSource(s, ssrc, now);
        if (src == nullptr) {
            return ZNA_RTP_NOTHING;
        }
        if (src->ucLeaving == 0) {
            src->ucLeaving = 1;
            s->lLeaving++;
        }
    }
    return ZNA_RTP_OK;
}

// Offers the packet to the engine first. If the engine claims it, neither the source table nor the
// callback is touched; an engine error is logged and handling goes on.
uint32_t ParseAPPPacket(ZNA_RTP_SESSION_STRU* s, const RtcpPart& part, ZNA_RTCP_APP_STRU* app, uint32_t now)
{
    const uint8_t* p = part.p;
    app->ucVersion = static_cast<uint8_t>(part.version);
    app->ucPadding = (p[0] >> 5) & 1;
    app->ucSubtype = static_cast<uint8_t>(part.count);
    app->ucPacketType = static_cast<uint8_t>(part.pt);
    app->usLength = static_cast<uint16_t>(part.lengthField);
    app->ulSSRC = Get32(p + 4);
    memcpy(app->aucName, p + 8, 4);
    app->pucData = part.lengthField >= 3 ? p + 12 : nullptr;
    // Words after the SSRC and name: a length field of 4 leaves 2 words, or 8 bytes, padding
    // included.
    app->ulDataWords = part.lengthField - 2u;
    if (s->pEngine != nullptr) {
        uint32_t isApp = 0;
        const uint32_t rc = ZNA_AdaptZidIRI_PutRtcpForIdentify(s->pEngine, p, part.size, &isApp);
        if (rc != 0) {
            ZIDIRI_LOG(1, "Error In ParseAPPPacket, ZNA_AdaptZidIRI_PutRtcpForIdentify error 0x%x", rc);
        }
        if (isApp != 0) {
            return ZNA_RTP_OK;
        }
    }
    if (CreateSource(s, app->ulSSRC, now) == nullptr) {
        ZIDIRI_LOG(1, "ParseAPPPacket call CreateSource,then return NULL");
        return ZNA_RTP_NOTHING;
    }
    if (s->pfnAppCallback != nullptr) {
        ZNA_RTCP_APP_DATA_STRU data;
        data.ucSubtype = app->ucSubtype;
        memcpy(data.aucName, app->aucName, 4);
        data.pucData = app->pucData;
        data.ulLength = app->ulDataWords * 4u;
        s->pfnAppCallback(&data, s->pAppUser);
    }
    return ZNA_RTP_OK;
}

}  // namespace

// Parses a compound RTCP packet in two passes, checking first and applying second. parse is not
// cleared as a whole: the record of a type that is absent keeps its old contents. If memory runs
// out in the second pass, the parts before it have already taken effect.
uint32_t ZNA_RtpRtcp_ParseRtcpPacket(ZNA_RTP_SESSION_STRU* s, const _ZNA_RTPPACKET_STRU* packet,
                                     ZNA_RTCP_PARSE_STRU* parse)
{
    if (s == nullptr || packet == nullptr || parse == nullptr) {
        return ZNA_RTP_NULL;
    }
    const uint32_t len = packet->ulPacketLen;
    if (len > ZNA_RTP_PACKET_MAX) {
        return ZNA_RTP_NOTHING;
    }
    const uint8_t* data = packet->aucData;
    if (len < 4) {
        ZIDIRI_LOG(1, "Error In ParseRTCPPacket,TempData:%d,iRet:%d", 0, -1);
        return ZNA_RTP_NOTHING;
    }
    // Check the whole compound first: a refused packet changes nothing.
    uint32_t pos = 0;
    uint32_t parts = 0;
    while (pos < len) {
        RtcpPart part;
        const int rc = CheckPart(data + pos, len - pos, &part);
        if (rc < 0) {
            ZIDIRI_LOG(1, "Error In ParseRTCPPacket,TempData:%d,iRet:%d", static_cast<int>(pos), rc);
            return ZNA_RTP_NOTHING;
        }
        if (rc == 0) {
            break;
        }
        pos += part.size;
        ++parts;
    }
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    pos = 0;
    for (uint32_t i = 0; i < parts; ++i) {
        RtcpPart part;
        // Gives the same answer as in the first pass, since neither the bytes nor the positions
        // have changed; it just fills part again.
        CheckPart(data + pos, len - pos, &part);
        bool stop = false;
        uint32_t rc = ZNA_RTP_OK;
        switch (part.pt) {
            case kRtcpSR:
                rc = ParseSR(s, part, &parse->stSR, now, &stop);
                break;
            case kRtcpRR:
                rc = ParseRR(s, part, &parse->stRR, now);
                break;
            case kRtcpSDES:
                rc = ParseSDES(s, part, &parse->stSDES, now);
                break;
            case kRtcpBYE:
                rc = ParseBYE(s, part, &parse->stBYE, now);
                break;
            default:
                rc = ParseAPPPacket(s, part, &parse->stAPP, now);
                break;
        }
        if (rc != ZNA_RTP_OK) {
            ZIDIRI_LOG(1, "Error In ParseRTCPPacket,TempData:%d,iRet:%d", static_cast<int>(part.pt),
                       static_cast<int>(rc));
            return ZNA_RTP_NOTHING;
        }
        if (stop) {
            break;
        }
        pos += part.size;
    }
    return ZNA_RTP_OK;
}

// ---------------------------------------------------------------- RTCP timing

uint32_t ZNA_RtpRtcp_EstimateRTCPInterval(ZNA_RTP_SESSION_STRU* s)
{
    if (s == nullptr) {
        return 0;
    }
    const uint32_t d = DeterministicInterval(s);
    const double f = NextFactor();
    // The divisor is e - 1.5, the correction RFC 3550 uses for the early-send bias of timer
    // reconsideration. The result lies between 1174 and 1231 ms before the first report and
    // between 1762 and 1846 ms after it.
    return static_cast<uint32_t>(d * f / 1.21828);
}

// To be polled regularly. Tries queued APP data first, then the engine's APP data, then a timed
// report. ZNA_RTP_APP_BUILT and ZNA_RTP_OK mean packet is ready to send, for an APP packet and a
// regular report respectively. The APP paths return before the timers and the aging of sources are
// looked at.
uint32_t ZNA_RtpRtcp_RTCPCtrl(ZNA_RTP_SESSION_STRU* s, _ZNA_RTPPACKET_STRU* packet)
{
    if (s == nullptr || packet == nullptr || s->pstLocal == nullptr) {
        return ZNA_RTP_NULL;
    }
    if (s->ucRtcpOn == 0 || s->ucStreamKnown == 0) {
        return ZNA_RTP_NOTHING;
    }
    s->ulReportCount++;
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    if (s->ucAppPending != 0) {
        packet->ulIsRtcp = 1;
        const uint32_t n = PackAPPPacket(s, packet->aucData, ZNA_RTP_PACKET_MAX);
        // Cleared before the outcome is known, so data that cannot be packed is dropped rather
        // than tried again on the next poll.
        s->ucAppPending = 0;
        packet->ulPacketLen = n;
        const uint32_t rc = n == 0 ? ZNA_RTP_NOTHING : ZNA_RtpRtcp_PackCompoundAppPacket(s, packet, packet);
        if (rc != ZNA_RTP_OK) {
            ZIDIRI_LOG(1, "RTCP ctrl: ZNA_RtpRtcp_PackCompoundAppPacket error : 0x%x !", rc);
            return ZNA_RTP_NOTHING;
        }
        return ZNA_RTP_APP_BUILT;
    }
    if (s->pEngine != nullptr) {
        uint32_t flag = 0;
        if (ZNA_AdaptZidIRI_GetRTCPofAPP(s->pEngine, packet, s->ulStreamSSRC, &flag) == 0) {
            if (flag != 0) {
                const uint32_t rc = ZNA_RtpRtcp_PackCompoundAppPacket(s, packet, packet);
                if (rc != ZNA_RTP_OK) {
                    ZIDIRI_LOG(1, "RTCP ctrl: ZNA_RtpRtcp_PackCompoundAppPacket error : 0x%x !", rc);
                }
            }
            if (s->ucFirstAppSent == 0) {
                s->ucFirstAppSent = 1;
                ZIDIRI_LOG(2, "send first zidiri app rtcp ssrc %u", s->ulStreamSSRC);
            }
            return ZNA_RTP_APP_BUILT;
        }
    }
    uint32_t result = ZNA_RTP_NOTHING;
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    // The signed difference keeps the comparison right when the 32-bit ms clock wraps, as long as
    // the two times are less than 2^31 ms apart.
    if (static_cast<int32_t>(now - local->ulTn) > 0) {
        packet->ulIsRtcp = 1;
        uint32_t interval = ZNA_RtpRtcp_EstimateRTCPInterval(s);
        // The interval is drawn again when the timer expires. For a session created at 10000, a
        // poll at 10020 draws about 1174 and moves ulTn to 11174; a poll at 11200 then finds the
        // time passed and sends.
        if (static_cast<int32_t>(now - (local->ulTp + interval)) > 0) {
            if (ZNA_RtpRtcp_PackRtcpPacket(s, packet, now) != ZNA_RTP_OK) {
                // The timers are left as they are, so the next poll tries again.
                return ZNA_RTP_NOTHING;
            }
            interval = ZNA_RtpRtcp_EstimateRTCPInterval(s);
            local->ucHasSentReport = 1;
            local->ulTp = now;
            local->ulTn = now + interval;
            // pstLocal is not in the table, so its flag is cleared apart from the loop. All flags
            // and lSenders go to zero together, and new RTP has to set them again.
            local->ucSender = 0;
            for (ZNA_RTP_SOURCE_STRU* head : s->apstTable) {
                for (ZNA_RTP_SOURCE_STRU* src = head; src != nullptr; src = src->pNext) {
                    src->ucSender = 0;
                }
            }
            s->lSenders = 0;
            result = ZNA_RTP_OK;
        } else {
            local->ulTn = local->ulTp + interval;
        }
        s->lPrevMembers = s->lMembers;
    }
    ZNA_RtpRtcp_RTCPUpdate(s, now);
    return result;
}

// Ages the sources, at most about once a second however often it is called. After the first report
// d is 1500, so a source loses its sender flag after 3 s of silence and its entry after 7.5 s; one
// that said BYE goes after 2 s.
uint32_t ZNA_RtpRtcp_RTCPUpdate(ZNA_RTP_SESSION_STRU* s, uint32_t now)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    if (static_cast<int32_t>(now - s->ulLastUpdate) <= 1000) {
        return ZNA_RTP_OK;
    }
    s->ulLastUpdate = now;
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    const uint32_t d = DeterministicInterval(s);
    const double f = NextFactor();
    const uint32_t randomised = static_cast<uint32_t>(d * f / 1.21828);
    if (local->ucHasSentRtp != 0 && now - local->ulLastRtpSendTime >= 2 * randomised) {
        local->ucHasSentRtp = 0;
    }
    for (ZNA_RTP_SOURCE_STRU*& head : s->apstTable) {
        ZNA_RTP_SOURCE_STRU* src = head;
        while (src != nullptr) {
            ZNA_RTP_SOURCE_STRU* next = src->pNext;
            // The session's own entry receives no packets and would otherwise time out.
            if (src->ulSSRC != local->ulSSRC) {
                const uint32_t silent = now - src->ulLastHeard;
                if (src->ucLeaving != 0 && silent > 2000) {
                    DeleteSource(s, src->ulSSRC, now);
                } else if (silent > 5 * d) {
                    DeleteSource(s, src->ulSSRC, now);
                } else if (silent > 2 * d && src->ucSender != 0) {
                    src->ucSender = 0;
                    s->lSenders--;
                }
            }
            src = next;
        }
    }
    return ZNA_RTP_OK;
}

// ---------------------------------------------------------------- channel info

namespace {

void CopyInfoToSource(ZNA_RTP_SOURCE_STRU* src, const ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    for (uint32_t i = 0; i < 7; ++i) {
        // The flag bits must be consecutive from ZNA_RTCP_INFO_CNAME upwards, in the same order as
        // the texts.
        if ((info->ulFlags & (ZNA_RTCP_INFO_CNAME << i)) != 0) {
            CopyText(src->aszSdes[i], info->aszText[i]);
        }
    }
}

void CopySourceToInfo(const ZNA_RTP_SOURCE_STRU* src, ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    for (uint32_t i = 0; i < 7; ++i) {
        if ((info->ulFlags & (ZNA_RTCP_INFO_CNAME << i)) != 0) {
            CopyText(info->aszText[i], src->aszSdes[i]);
        }
    }
}

// Can be null even with a known stream, because the entry may have timed out or been reset while
// ulStreamSSRC stays set. Takes no lock.
ZNA_RTP_SOURCE_STRU* StreamSource(ZNA_RTP_SESSION_STRU* s)
{
    return s->ucStreamKnown != 0 ? LookupSource(s, s->ulStreamSSRC) : nullptr;
}

}  // namespace

// ulFlags is input: it names the fields wanted, and the others in info are left untouched.
uint32_t ZNA_RtcpGetChannelInfo(ZNA_RTP_SESSION_STRU* s, ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    if (s == nullptr) {
        ZIDIRI_LOG(1, "handle is null");
        return ZNA_RTP_NOTHING;
    }
    if (info == nullptr) {
        return ZNA_RTP_NULL;
    }
    Lock(s);
    CopySourceToInfo(s->pstLocal, info);
    if ((info->ulFlags & ZNA_RTCP_INFO_SSRC) != 0) {
        info->ulSSRC = s->pstLocal->ulSSRC;
    }
    if ((info->ulFlags & ZNA_RTCP_INFO_TIMESTAMP) != 0) {
        info->ulTimestamp = s->ulLastSentTs;
    }
    SESSION_UNLOCK(s);
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtcpSetChannelInfo(ZNA_RTP_SESSION_STRU* s, const ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    if (s == nullptr || s->pstLocal == nullptr || info == nullptr) {
        return ZNA_RTP_NOTHING;
    }
    // A copy, because the CNAME flag may have to be dropped and the caller's record is const.
    ZNA_RTCP_CHANNEL_INFO_STRU use = *info;
    ZNA_RTP_SOURCE_STRU* stream = StreamSource(s);
    if ((use.ulFlags & ZNA_RTCP_INFO_CNAME) != 0 && stream != nullptr &&
        strncmp(stream->aszSdes[0], use.aszText[0], ZNA_RTP_SDES_TEXT - 1) == 0) {
        // Two participants must not share a CNAME. Just this field is skipped; the rest is still
        // applied and the call succeeds.
        use.ulFlags &= ~ZNA_RTCP_INFO_CNAME;
        ZIDIRI_LOG(1, "Cannot Set same cname with remote peer!");
    }
    Lock(s);
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    if ((use.ulFlags & ZNA_RTCP_INFO_SSRC) != 0 && use.ulSSRC != local->ulSSRC) {
        // The table entry keeps the old SSRC. As it no longer matches the local one,
        // ZNA_RtpRtcp_RTCPUpdate lets it time out.
        local->ulSSRC = use.ulSSRC;
        local->ulPackets = 0;
        local->ulBytes = 0;
    }
    CopyInfoToSource(local, &use);
    SESSION_UNLOCK(s);
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtcpGetChannelSourceInfo(const ZNA_RTP_SOURCE_STRU* source, ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    if (source == nullptr || info == nullptr) {
        ZIDIRI_LOG(1, "pSource is null");
        return ZNA_RTP_NULL;
    }
    CopySourceToInfo(source, info);
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtcpSetChannelSourceInfo(ZNA_RTP_SOURCE_STRU* source, const ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    if (source == nullptr || info == nullptr) {
        ZIDIRI_LOG(1, "pSource is null");
        return ZNA_RTP_NULL;
    }
    CopyInfoToSource(source, info);
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtcpGetParticipantInfo(ZNA_RTP_SESSION_STRU* s, ZNA_RTCP_CHANNEL_INFO_STRU* info)
{
    if (s == nullptr || info == nullptr) {
        return ZNA_RTP_NULL;
    }
    Lock(s);
    ZNA_RTP_SOURCE_STRU* src = StreamSource(s);
    uint32_t rc = ZNA_RTP_NOTHING;
    if (src != nullptr) {
        // The texts are withheld until a delay has been measured; SSRC and timestamp are given
        // regardless, and the result is ZNA_RTP_OK either way.
        if (src->ucDelayMeasured != 0) {
            CopySourceToInfo(src, info);
        }
        if ((info->ulFlags & ZNA_RTCP_INFO_SSRC) != 0) {
            info->ulSSRC = src->ulSSRC;
        }
        if ((info->ulFlags & ZNA_RTCP_INFO_TIMESTAMP) != 0) {
            info->ulTimestamp = src->ulJitterTs;
        }
        rc = ZNA_RTP_OK;
    }
    SESSION_UNLOCK(s);
    return rc;
}

// Fills whichever of the three records are not null. Success does not mean they were filled: the
// local one needs a report sent, the remote ones a sender report received. The caller should
// therefore clear them beforehand.
uint32_t ZNA_RtcpGetParticipantReports(ZNA_RTP_SESSION_STRU* s, ZNA_RTCP_LOCAL_REPORT_STRU* localOut,
                                       ZNA_RTCP_REMOTE_SR_STRU* remoteSR, ZNA_RTCP_REMOTE_REPORT_STRU* remote)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    Lock(s);
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    ZNA_RTP_SOURCE_STRU* src = StreamSource(s);
    if (localOut != nullptr && local->ucHasSentReport != 0) {
        localOut->ulSinceMs = now - local->ulTp;
        localOut->ucFractionLost = static_cast<uint8_t>(local->ulRptFraction);
        localOut->ulCumulativeLost = local->ulRptCumLost;
        localOut->ulExtHighestSeq = local->ulRptExtHighestSeq;
        localOut->ulJitter = local->ulRptJitter;
        localOut->ulLSR = local->ulRptLSR;
        localOut->ulDLSR = local->ulRptDLSR;
        localOut->ulNetDelay = local->ulRptNetDelay;
    }
    if (src != nullptr && src->ulLastSrRecvTime != 0) {
        if (remoteSR != nullptr) {
            remoteSR->ulSinceMs = now - src->ulLastSrRecvTime;
            remoteSR->ulNtpSec = src->ulSrNtpSec;
            remoteSR->ulNtpFrac = src->ulSrNtpFrac;
            remoteSR->ulRtpTimestamp = src->ulSrRtpTs;
            remoteSR->ulPacketCount = src->ulSrPktCount;
            remoteSR->ulOctetCount = src->ulSrOctetCount;
        }
        if (remote != nullptr) {
            remote->ulSinceMs = now - src->ulLastSrRecvTime;
            remote->ulFractionLost = src->ulRptFraction > src->ulRptMaxFraction ? src->ulRptFraction
                                                                                 : src->ulRptMaxFraction;
            remote->ulCumulativeLost = src->ulRptCumLost;
            remote->ulExtHighestSeq = src->ulRptExtHighestSeq;
            remote->ulJitter = src->ulRptJitter;
            remote->ulLSR = src->ulRptLSR;
            remote->ulDLSR = src->ulRptDLSR;
            remote->ulNetDelay = src->ulRptNetDelay;
        }
    }
    SESSION_UNLOCK(s);
    return ZNA_RTP_OK;
}

// Gives 0 both when there is no stream source and when no delay has been measured yet.
uint32_t ZNA_RtpRtcp_GetRtt(ZNA_RTP_SESSION_STRU* s, uint32_t* ms)
{
    if (s == nullptr || ms == nullptr) {
        return ZNA_RTP_NULL;
    }
    Lock(s);
    ZNA_RTP_SOURCE_STRU* src = StreamSource(s);
    *ms = src != nullptr ? src->ulDelayLast : 0;
    SESSION_UNLOCK(s);
    return ZNA_RTP_OK;
}

// Returns the contents of the last sender report we built, with ulSinceMs counted from ulTp.
uint32_t ZNA_RtcpGetChannelReports(ZNA_RTP_SESSION_STRU* s, ZNA_RTCP_REMOTE_SR_STRU* out)
{
    if (s == nullptr || out == nullptr) {
        return ZNA_RTP_NULL;
    }
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    if (local->ucHasSentReport == 0) {
        return ZNA_RTP_NOTHING;
    }
    out->ulSinceMs = ZidIRI_OS_TimeGetTime() - local->ulTp;
    out->ulNtpSec = local->ulSrNtpSec;
    out->ulNtpFrac = local->ulSrNtpFrac;
    out->ulRtpTimestamp = local->ulSrRtpTs;
    out->ulPacketCount = local->ulSrPktCount;
    out->ulOctetCount = local->ulSrOctetCount;
    return ZNA_RTP_OK;
}

// Takes a snapshot for display, but reading changes state: the longest loss run of the period is
// reset here, and so is the peak reported loss once five seconds have passed. Two independent
// callers would take these values from each other.
uint32_t ZNA_RtpRtcpGetStats(ZNA_RTP_SESSION_STRU* s, _ZNA_ZIDIRI_STATISTICS_STRU* out)
{
    if (s == nullptr || out == nullptr) {
        return ZNA_RTP_NULL;
    }
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    Lock(s);
    ZNA_NETSTAT_RESULT_STRU r;
    ZNA_NetStat_GetStatistics(s->pstNetStat, &r, 0);
    out->ulPktSnt = r.ulSentPkts;
    // Adds a fixed 54 bytes per sent packet to the octets: 100 packets with 16000 octets give
    // 21400. Received packets get 42 each.
    out->ulByteSnt = r.ulSentPkts * 54u + r.ulSentOctets;
    out->ulPktRecv = r.ulRecvPkts;
    out->ulByteRecv = r.ulRecvBytes + 42u * r.ulRecvPkts;
    out->ucNetLos = static_cast<uint8_t>(r.ulFractionLost * 100u / 256u);
    out->ucNetLosMea = static_cast<uint8_t>(r.ulCumFractionLost * 100u / 256u);
    out->ulNetPktLos = r.ulLostPkts;
    memcpy(out->aulPktLos, r.aulRecvGap, sizeof(out->aulPktLos));
    memcpy(out->aulRtpLos, r.aulOutGap, sizeof(out->aulRtpLos));
    out->ul5sMaxCtnuLos = s->pstNetStat->ulPeriodMaxLostRun;
    s->pstNetStat->ulPeriodMaxLostRun = 0;
    out->ulMaxCtnuLos = s->pstNetStat->ulMaxLostRun;
    ZNA_RTP_SOURCE_STRU* src = StreamSource(s);
    if (src != nullptr) {
        out->ulActTime = src->ucFirstRecv == 0 ? now - src->ulFirstTime : 0;
        out->ucRtpLos = src->ucIntervalLossPct;
        out->ucRtpLosMea = src->ucCumLossPct;
        out->usRxMaxPktInrMs = static_cast<uint16_t>(src->ulMaxGapInterval > 0xFFFF ? 0xFFFF : src->ulMaxGapInterval);
        out->usRxTtlMaxPktInrMs = static_cast<uint16_t>(src->ulMaxGapTotal > 0xFFFF ? 0xFFFF : src->ulMaxGapTotal);
        out->ulRtt = src->ulDelayLast;
        out->ulRttMea = src->ulDelayAvg;
        out->ulRttMax = src->ulDelayMax;
        out->ulRttMin = src->ulDelayMin;
        out->ulJitr = static_cast<uint32_t>(src->fJitter);
        out->ulJitrMax = static_cast<uint32_t>(src->fWindowMaxJitter);
        // The interval loss in 256ths, not a number of packets.
        out->ulRtpPktLos = src->ucIntervalFraction;
        const uint32_t reported = src->ulRptFraction > src->ulRptMaxFraction ? src->ulRptFraction
                                                                             : src->ulRptMaxFraction;
        // The 77 rounds up when the fraction is close to the next percent: 23 gives 2377 / 256 =
        // 9, where plain division would give 8.
        out->ucSntLosFormRtcp = static_cast<uint8_t>((reported * 100u + 77u) / 256u);
        if (now - src->ulMaxFractionClearTime >= 5000) {
            src->ulRptMaxFraction = 0;
            src->ulMaxFractionClearTime = now;
        }
    }
    SESSION_UNLOCK(s);
    return ZNA_RTP_OK;
}

// Drops the stream's entry. The next RTP packet creates a new one whose first-packet path starts
// the counts afresh; delay figures and received texts are lost too. The session's own entry is
// spared.
uint32_t ZNA_RtpRtcp_ResetRecvStatistics(ZNA_RTP_SESSION_STRU* s)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    if (s->ucStreamKnown != 0 && LookupSource(s, s->ulStreamSSRC) != nullptr &&
        s->ulStreamSSRC != s->pstLocal->ulSSRC) {
        DeleteSource(s, s->ulStreamSSRC, ZidIRI_OS_TimeGetTime());
    }
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpRtcp_SetFirstSequence(ZNA_RTP_SESSION_STRU* s, uint16_t seq)
{
    if (s == nullptr || s->pstLocal == nullptr) {
        return ZNA_RTP_NULL;
    }
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    // As a start after sending leaves it: the next number is one past the maximum.
    local->usMaxSeq = static_cast<uint16_t>(seq - 1);
    // Both fields are set because the first packet takes usBaseSeq while later ones take usMaxSeq
    // + 1. For seq 0 the maximum becomes 65535.
    local->usBaseSeq = seq;
    return ZNA_RTP_OK;
}

// Starts the send figures anew while numbering carries on: with the last number at 500 the next
// packet is 501. It combines with ZNA_RtpRtcp_SetFirstSequence in either order, since that leaves
// the maximum one below the wanted number.
uint32_t ZNA_RtpRtcp_ResetSendStatistics(ZNA_RTP_SESSION_STRU* s, uint32_t timestampStep)
{
    if (s == nullptr) {
        return ZNA_RTP_NULL;
    }
    ZNA_RTP_SOURCE_STRU* local = s->pstLocal;
    local->usBaseSeq = static_cast<uint16_t>(local->usMaxSeq + 1);
    // Before anything has been sent ulLastSentTs is still 0, and using it would throw away the
    // random starting timestamp.
    if (local->ucHasSentRtp != 0 || local->ulPackets != 0) {
        local->ulTsOrigin = s->ulLastSentTs + timestampStep;
    }
    local->ulBaseTs = local->ulTsOrigin;
    // Sends the next packet down the first-packet path, which uses the base values set above.
    local->ucFirstSend = 1;
    local->ucHasSentRtp = 0;
    local->ucHasSentReport = 0;
    local->ucSender = 0;
    local->ulPackets = 0;
    local->ulBytes = 0;
    local->ulSrNtpSec = 0;
    local->ulSrNtpFrac = 0;
    local->ulSrRtpTs = 0;
    local->ulSrPktCount = 0;
    local->ulSrOctetCount = 0;
    local->ulRptExtHighestSeq = 0;
    local->ulRptFraction = 0;
    local->ulRptMaxFraction = 0;
    local->ulRptCumLost = 0;
    local->ulRptJitter = 0;
    local->ulRptLSR = 0;
    local->ulRptDLSR = 0;
    return ZNA_RTP_OK;
}

// ---------------------------------------------------------------- SEI and stream sync

uint32_t ZNA_RtpRegSeiCallBack(void* ignored, ZNA_RtpSeiRecvCallback callback)
{
    (void)ignored;
    // A null pointer is ignored rather than clearing the registration; ZNA_RtpUnRegSeiRecvProc
    // does that.
    if (callback != nullptr) {
        g_pSeiRecvCallback = callback;
    }
    return ZNA_RTP_OK;
}

uint32_t ZNA_RtpUnRegSeiRecvProc()
{
    g_pSeiRecvCallback = nullptr;
    return ZNA_RTP_OK;
}

// Outgoing SEI comes in through the packet record passed to ZNA_RtpRtcp_PackRtpPacket, not through
// a callback, so there is nothing to undo.
uint32_t ZNA_RtpUnRegSeiSendProc()
{
    return ZNA_RTP_OK;
}

// Hands SEI bytes to the registered callback and returns its result. No data or no callback counts
// as success with 0, so the return value does not show whether anyone received them.
int32_t ZNA_Rtp_ExtensionSeiRecv(const uint8_t* data, uint32_t length, uint32_t ssrc, uint32_t timestamp)
{
    if (length == 0 || g_pSeiRecvCallback == nullptr) {
        return 0;
    }
    const int32_t rc = g_pSeiRecvCallback(data, length, ssrc, timestamp);
    if (rc != 0) {
        ZIDIRI_LOG(1, "g_pSeiRecvCallback fail");
    }
    return rc;
}

void ZNA_RtpSetStreamSync(uint8_t on)
{
    g_isStreamSync = on;
}

uint8_t ZNA_RtpIsStreamSync()
{
    return g_isStreamSync;
}
