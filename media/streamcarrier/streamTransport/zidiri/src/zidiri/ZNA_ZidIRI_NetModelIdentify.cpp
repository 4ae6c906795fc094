/*
 * Sorts the incoming RTP packets of one stream into windows of fifty sequence numbers and turns
 * each window into counts and per-mille rates of loss runs and received runs.
 * ZNA_ZidIRI_NMI_RecvPut drives this: it feeds the delay analysis, closes a finished window and
 * lists the packet in order. ZNA_ZidIRI_NMI_GetNetInfo then collects one window or the mean of
 * twenty. On the sending path, ZNA_ZidIRI_NMI_SendPut shares the state: it carries a waiting delay
 * result to the peer and measures the send rate per window. A new SSRC restarts everything but
 * clock and frequency.
 */
#include "zidiri/ZNA_ZidIRI_NetModelIdentify.h"

#include <cstring>

#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

const uint32_t kWindow = ZIDIRI_NMI_WINDOW;

// run must be at least 1, since run - 1 is the index. Runs of 1 to 9 have a slot each; longer ones
// share slot 9, where the count no longer tells the packets, so ulLongLoss adds them up. A run of
// 12 adds 1 to the slot and 12 to the sum.
void CountLossRun(ZNA_ZIDIRI_NMI_STRU* n, uint32_t run)
{
    if (run < 10) {
        n->stWindow.astPair[run - 1].ulCount++;
    } else {
        n->stWindow.astPair[9].ulCount++;
        n->ulLongLoss += run;
    }
}

// The same classes for received runs, ten slots higher: a run of 1 goes to slot 10, a run of 9 to
// slot 18.
void CountRecvRun(ZNA_ZIDIRI_NMI_STRU* n, uint32_t run)
{
    if (run < 10) {
        n->stWindow.astPair[10 + run - 1].ulCount++;
    } else {
        n->stWindow.astPair[19].ulCount++;
        n->ulLongRecv += run;
    }
}

// Nodes are taken from astNode in order and never given back singly; resetting pNextFree frees
// them all at once.
void EmptyList(ZNA_ZIDIRI_NMI_STRU* n)
{
    n->pNewest = nullptr;
    n->pOldest = nullptr;
    n->ulNodeCount = 0;
    n->pNextFree = &n->astNode[0];
}

// Walks from newest to oldest and counts the gap at the window's end, the runs and gaps between
// packets, then the gap at its start. With 102 and 103 missing from 100 to 149, it finds 46
// received, 2 lost and 2 received: rates 920, 40 and 40, which add up to 1000.
void CloseWindow(ZNA_ZIDIRI_NMI_STRU* n)
{
    const uint16_t w = n->usRecvWinStart;
    memset(&n->stWindow, 0, sizeof(n->stWindow));
    n->ulLongLoss = 0;
    n->ulLongRecv = 0;
    if (n->pNewest != nullptr) {
        const int32_t endGap = ZNA_ZidIRI_Base_SeqNumberDif(static_cast<uint16_t>(w + kWindow - 1), n->pNewest->usSeq);
        if (endGap >= 1) {
            CountLossRun(n, static_cast<uint32_t>(endGap));
        }
        uint32_t run = 1;
        for (ZNA_ZIDIRI_NMI_NODE_STRU* e = n->pNewest; e->pOlder != nullptr; e = e->pOlder) {
            const int32_t u = ZNA_ZidIRI_Base_SeqNumberDif(e->usSeq, e->pOlder->usSeq);
            if (u == 1) {
                run++;
                continue;
            }
            CountRecvRun(n, run);
            if (u > 1) {
                CountLossRun(n, static_cast<uint32_t>(u - 1));
            }
            run = 1;
        }
        CountRecvRun(n, run);
        const int32_t startGap = ZNA_ZidIRI_Base_SeqNumberDif(n->pOldest->usSeq, w);
        if (startGap > 0) {
            CountLossRun(n, static_cast<uint32_t>(startGap));
        }
    }
    for (uint32_t i = 0; i < ZIDIRI_NMI_PAIRS; ++i) {
        ZNA_ZIDIRI_NMI_PAIR_STRU& p = n->stWindow.astPair[i];
        if (i == 9) {
            p.ulRate = n->ulLongLoss * 1000 / kWindow;
        } else if (i == 19) {
            p.ulRate = n->ulLongRecv * 1000 / kWindow;
        } else {
            // Turns the slot back into its run length: slot 1 and slot 11 both mean runs of 2.
            const uint32_t len = i < 9 ? i + 1 : i - 9;
            p.ulRate = p.ulCount * len * 1000 / kWindow;
        }
    }
    n->ucWindowReady = 1;
    for (uint32_t i = 0; i < ZIDIRI_NMI_PAIRS; ++i) {
        n->stWindow20.astPair[i].ulCount += n->stWindow.astPair[i].ulCount;
        n->stWindow20.astPair[i].ulRate += n->stWindow.astPair[i].ulRate;
    }
    // Counts stay sums over the twenty windows; only the rates become means, rounded down. The
    // table goes back to zero at the third handout in ZNA_ZidIRI_NMI_GetNetInfo.
    if (++n->ulWindowsAccumulated >= 20) {
        for (ZNA_ZIDIRI_NMI_PAIR_STRU& p : n->stWindow20.astPair) {
            p.ulRate /= 20;
        }
        n->ucWindow20Ready = 1;
        n->ucWindow20Handouts = 0;
        n->ulWindowsAccumulated = 0;
    }
    EmptyList(n);
}

// Normal analysis: ten spacing samples; packets that kept arriving later than
// their timestamps say give a block time.
void DelayAnalyse(ZNA_ZIDIRI_NMI_STRU* n, uint32_t ts, uint32_t arrival)
{
    if (n->ucHaveLast == 0) {
        n->ucHaveLast = 1;
        n->ulLastTs = ts;
        n->ulLastArrival = arrival;
        n->ucDelayCount = 0;
        return;
    }
    // Packets with the same timestamp have no spacing to compare, and the arrival of the first
    // stays the reference.
    if (ts == n->ulLastTs) {
        return;
    }
    const int32_t g = static_cast<int32_t>(arrival - n->ulLastArrival);
    // The signed cast keeps the difference right across a timestamp wrap and negative for an older
    // packet; 64 bits keep the product from overflowing. 320 ticks at 16000 Hz give 20 ms.
    const int32_t h = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(ts - n->ulLastTs)) * 1000 /
                                           static_cast<int64_t>(n->ulFrequency));
    n->ulLastTs = ts;
    n->ulLastArrival = arrival;
    // With ten samples held, the next spacing only triggers the verdict below and isn't stored
    // itself.
    if (n->ucDelayCount < ZIDIRI_NMI_DELAY_SAMPLES) {
        n->asDelay[n->ucDelayCount++] = static_cast<int16_t>(g - h);
        return;
    }
    uint32_t a = 0;
    uint32_t b = 0;
    int32_t sum = 0;
    for (int16_t s : n->asDelay) {
        if (s == 0 || s == -1) {
            a++;
        } else if (s > 0) {
            b++;
        }
        sum += s;
    }
    n->ucDelayCount = 0;
    // A sample below -1 is in neither count, so a single early packet makes a + b fall short and
    // voids the series. Otherwise at least eight of the ten must be late.
    if (a <= 2 && a + b == ZIDIRI_NMI_DELAY_SAMPLES) {
        n->sDelayResult = static_cast<int16_t>(sum < 24 ? 24 : (sum > 32767 ? 32767 : sum));
        n->ucDelayReady = 1;
        ZIDIRI_LOG(2, ". ZNA_ZidIRI_NMI_DelayAnalyse, total time %d NoBlockCount %d ,iBlockCount %d ",
                   n->sDelayResult, a, b);
    } else {
        n->sDelayResult = 0;
        n->ucDelayReady = 0;
    }
}

// Peer version 29: seven packets in a row that came later than 1.05 times their spacing.
void DelayAnalyse29(ZNA_ZIDIRI_NMI_STRU* n, uint32_t ts, uint32_t arrival)
{
    if (n->ucHaveLast29 == 0) {
        n->ucHaveLast29 = 1;
        n->ulLastTs29 = ts;
        n->ulLastArrival29 = arrival;
        return;
    }
    const int32_t g = static_cast<int32_t>(arrival - n->ulLastArrival29);
    const int32_t h = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(ts - n->ulLastTs29)) * 1000 /
                                           static_cast<int64_t>(n->ulFrequency));
    n->ulLastTs29 = ts;
    n->ulLastArrival29 = arrival;
    // An older timestamp breaks the row, which has to start again from nothing.
    if (h < 0) {
        n->ucDelay29Count = 0;
        n->lMinExcess29 = 0;
        return;
    }
    // For a spacing of 20 ms the limit is 21: a gap of 22 counts as late, one of 21 ends the row.
    const int32_t e = static_cast<int32_t>(static_cast<double>(h) * 1.05);
    if (e >= g) {
        n->ucDelay29Count = 0;
        n->lMinExcess29 = 0;
        return;
    }
    const int32_t excess = g - e;
    n->lMinExcess29 = n->ucDelay29Count == 0 ? excess : (excess < n->lMinExcess29 ? excess : n->lMinExcess29);
    n->asDelay29[n->ucDelay29Count++] = static_cast<int16_t>(g > 32767 ? 32767 : g);
    if (n->ucDelay29Count < ZIDIRI_NMI_DELAY29_SAMPLES) {
        return;
    }
    // Caps outliers by the smallest excess in the row. With 20 ms spacing and gaps of six times 25
    // and once 200, the smallest excess is 4, the cap 21 + 5 * 4 = 41 and the total 191. Whole
    // gaps are summed here, not the excess.
    const int32_t cut = e + 5 * n->lMinExcess29;
    int32_t total = 0;
    for (int16_t& s : n->asDelay29) {
        if (s > cut) {
            s = static_cast<int16_t>(cut);
        }
        ZIDIRI_LOG(2, ". ZNA_ZidIRI_NMI_DelayAnalyse,time %d", s);
        total += s;
    }
    n->sDelayResult = static_cast<int16_t>(total > 32767 ? 32767 : total);
    n->ucDelayReady = 1;
    ZIDIRI_LOG(2, ". ZNA_ZidIRI_NMI_DelayAnalyse,total time %d mindeltatime %d", n->sDelayResult, n->lMinExcess29);
    n->ucDelay29Count = 0;
    n->lMinExcess29 = 0;
}

}  // namespace

// Clearing ucInit is enough for the receive side, as the first packet then makes
// ZNA_ZidIRI_NMI_RecvPut clear the remaining fields.
uint32_t ZNA_ZidIRI_NMI_Init(ZNA_ZIDIRI_NMI_STRU* nmi, ZNA_ZIDIRI_CLOCK_FUNC clock)
{
    if (nmi == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nmi->pfnClock = clock;
    nmi->ulFrequency = 16000;
    nmi->ucDelayReady = 0;
    nmi->ucInit = 0;
    return ZIDIRI_OK;
}

// Zero is accepted here, but it would be a divisor in the delay analysis, so
// ZNA_ZidIRI_NMI_RecvPut refuses packets after the first until it is changed.
uint32_t ZNA_ZidIRI_NMI_SetFrequency(ZNA_ZIDIRI_NMI_STRU* nmi, uint32_t hz)
{
    if (nmi == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nmi->ulFrequency = hz;
    return ZIDIRI_OK;
}

// The version lasts until the next new SSRC, whose first packet clears it, so it has to be set
// after that packet.
uint32_t ZNA_ZidIRI_NMI_SetRemoteZidIRI(ZNA_ZIDIRI_NMI_STRU* nmi, uint8_t version)
{
    if (nmi == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nmi->ucPeerVersion = version;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NMI_RecvPut(ZNA_ZIDIRI_NMI_STRU* n, const uint8_t* packet, uint32_t length, uint32_t arrival)
{
    if (n == nullptr || packet == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // The fixed RTP header is 12 bytes, and the fields read below reach to its end.
    if (length < 12) {
        return ZIDIRI_ERR_RTP;
    }
    const uint16_t s = ZidGet16(packet + 2);
    const uint32_t ts = ZidGet32(packet + 4);
    const uint32_t ssrc = ZidGet32(packet + 8);
    if (n->ucInit == 0 || ssrc != n->ulSSRC) {
        const ZNA_ZIDIRI_CLOCK_FUNC clock = n->pfnClock;
        const uint32_t hz = n->ulFrequency;
        memset(n, 0, sizeof(*n));
        n->pfnClock = clock;
        n->ulFrequency = hz;
        EmptyList(n);
        n->ulSSRC = ssrc;
        // The windows are the sender's: from the next multiple of 50, then 50
        // at a time. A first window at s + 50 and later ones at multiples of 50
        // overlapped, and the packets of the overlap counted as a lost run.
        n->usRecvWinStart = static_cast<uint16_t>(static_cast<uint16_t>(s + kWindow) / kWindow * kWindow);
        n->ucInit = 1;
        return ZIDIRI_OK;
    }
    if (n->ulFrequency == 0) {
        return ZIDIRI_ERR_RANGE;
    }
    if (n->ucPeerVersion == 29) {
        DelayAnalyse29(n, ts, arrival);
    } else {
        DelayAnalyse(n, ts, arrival);
    }
    // 65536 is no multiple of 50, so after a wrap 65500 is followed by 14 and this is logged; the
    // start itself is left alone.
    if (n->usRecvWinStart % kWindow != 0) {
        ZIDIRI_LOG(4, ". NMI starsn %d ", n->usRecvWinStart);
    }
    if (ZNA_ZidIRI_Base_SeqNumberDif(s, n->usRecvWinStart) >= static_cast<int32_t>(kWindow)) {
        CloseWindow(n);
        n->usRecvWinStart = static_cast<uint16_t>(n->usRecvWinStart + kWindow);
    }
    // The packet's window is closed and has already counted it as lost.
    if (ZNA_ZidIRI_Base_SeqNumberDif(s, n->usRecvWinStart) < 0) {
        return ZIDIRI_OK;
    }
    // Allows 69 nodes per window. Duplicates use up nodes too, so the limit is above the fifty
    // numbers of a window.
    if (n->ulNodeCount > 68) {
        return ZIDIRI_ERR_WINDOW;
    }
    ZNA_ZIDIRI_NMI_NODE_STRU* node = n->pNextFree++;
    n->ulNodeCount++;
    node->usSeq = s;
    node->pOlder = nullptr;
    node->pNewer = nullptr;
    // Descending order from the newest; most packets arrive in order and stop at the head.
    ZNA_ZIDIRI_NMI_NODE_STRU* e = n->pNewest;
    while (e != nullptr && ZNA_ZidIRI_Base_SeqNumberCMP(e->usSeq, s) == 1) {
        e = e->pOlder;
    }
    if (e != nullptr && e->usSeq == s) {
        return ZIDIRI_OK;  // duplicate: the slot stays used, the list unchanged
    }
    // Older than everything listed, or the list is empty; then pOldest is null and the node
    // becomes both ends.
    if (e == nullptr) {
        node->pNewer = n->pOldest;
        if (n->pOldest != nullptr) {
            n->pOldest->pOlder = node;
        } else {
            n->pNewest = node;
        }
        n->pOldest = node;
        return ZIDIRI_OK;
    }
    node->pOlder = e;
    node->pNewer = e->pNewer;
    if (e->pNewer != nullptr) {
        e->pNewer->pOlder = node;
    } else {
        n->pNewest = node;
    }
    // Must come last, since the lines above still need the old e->pNewer.
    e->pNewer = node;
    return ZIDIRI_OK;
}

// The twenty-window mean goes first and is handed out three times, hiding single windows
// meanwhile. seq is the last number of the latest closed window. With kind -1, out and seq are
// left untouched.
uint32_t ZNA_ZidIRI_NMI_GetNetInfo(ZNA_ZIDIRI_NMI_STRU* n, ZNA_ZIDIRI_NMI_STATS_STRU* out, uint16_t* seq,
                                   int32_t* kind)
{
    if (n == nullptr || out == nullptr || seq == nullptr || kind == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (n->ucWindow20Ready != 0) {
        *out = n->stWindow20;
        *seq = static_cast<uint16_t>(n->usRecvWinStart - 1);
        *kind = 1;
        if (++n->ucWindow20Handouts >= 3) {
            n->ucWindow20Ready = 0;
            n->ucWindowReady = 0;
            n->ucWindow20Handouts = 0;
            memset(&n->stWindow20, 0, sizeof(n->stWindow20));
        }
        return ZIDIRI_OK;
    }
    if (n->ucWindowReady != 0) {
        *out = n->stWindow;
        *seq = static_cast<uint16_t>(n->usRecvWinStart - 1);
        *kind = 0;
        n->ucWindowReady = 0;
        return ZIDIRI_OK;
    }
    *kind = -1;
    return ZIDIRI_OK;
}

// packet must have room for ZIDIRI_PACKET_MAX bytes, as four may be inserted. The rate needs
// sequence numbers that arrive in turn, because only the last number of a window ends it.
uint32_t ZNA_ZidIRI_NMI_SendPut(ZNA_ZIDIRI_NMI_STRU* n, uint16_t s, uint8_t* packet, uint32_t* length,
                                uint32_t* rate, uint16_t* rateSeq)
{
    if (n == nullptr || packet == nullptr || length == nullptr || rate == nullptr || rateSeq == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *rate = 0;
    uint32_t len = *length;
    // A packet that already has an extension keeps it alone: a second
    // extension header would make it unreadable. The result waits for the next one.
    if (n->ucDelayReady != 0 && len >= 12 && (packet[0] & 0x10) == 0 && len + 4 <= ZIDIRI_PACKET_MAX) {
        // Each contributing source adds four bytes to the header: with two of them the extension
        // starts at byte 20.
        const uint32_t hl = 12u + 4u * (packet[0] & 0x0F);
        if (hl <= len) {
            if (ZidIRI_mmmove(packet + hl + 4, ZIDIRI_PACKET_MAX - hl - 4, packet + hl, len - hl) != 0) {
                ZIDIRI_LOG(1, "memmove_s failed");
            } else {
                // The delay travels in the extension's 16-bit profile field. The length after it
                // is zero words, so the extension is just these four bytes.
                ZidPut16(packet + hl, static_cast<uint16_t>(n->sDelayResult));
                packet[hl + 2] = 0;
                packet[hl + 3] = 0;
                packet[0] |= 0x10;
                len += 4;
                *length = len;
                // Cleared only after the insertion, so a failed move leaves the result for a later
                // packet.
                n->ucDelayReady = 0;
            }
        }
    }
    const uint32_t now = n->pfnClock != nullptr ? n->pfnClock() : 0;
    if (n->ucSendStarted == 0) {
        n->ucSendStarted = 1;
        // Same rounding as on the receiving side, so that rateSeq and the peer's seq name the same
        // window.
        n->usSendWinStart = static_cast<uint16_t>((static_cast<uint16_t>(s + kWindow)) / kWindow * kWindow);
        n->ulSendWinTime = now;
        n->ulSendBytes = 0;
        return ZIDIRI_OK;
    }
    const int32_t d = ZNA_ZidIRI_Base_SeqNumberDif(s, n->usSendWinStart);
    if (d < 0 || d >= static_cast<int32_t>(kWindow)) {
        return ZIDIRI_OK;
    }
    n->ulSendBytes += len;
    if (d == static_cast<int32_t>(kWindow) - 1) {
        const float ft = static_cast<float>(now - n->ulSendWinTime) / 1000.0f;
        ZIDIRI_LOG(4, ". ZNA_ZidIRI_NMI_Send_PutPacket,ft %f ", static_cast<double>(ft));
        // Bytes per second, extension included: 5000 bytes in 500 ms give 10000. If the clock
        // hasn't moved, the rate is 0 instead of a division by zero.
        const uint32_t bw = ft > 0.0f ? static_cast<uint32_t>(static_cast<float>(n->ulSendBytes) / ft) : 0;
        ZIDIRI_LOG(4, ". ZNA_ZidIRI_NMI_Send_PutPacket,piPktLen %d iSendBandWidth %d fbw %f ", len, bw,
                   static_cast<double>(ft));
        *rate = bw;
        n->usSendWinStart = static_cast<uint16_t>(n->usSendWinStart + kWindow);
        *rateSeq = static_cast<uint16_t>(n->usSendWinStart - 1);
        n->ulSendBytes = 0;
        n->ulSendWinTime = now;
    }
    return ZIDIRI_OK;
}
