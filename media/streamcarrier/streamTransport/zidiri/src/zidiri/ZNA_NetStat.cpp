/*
 * Keeps receive, send and loss-burst statistics for one RTP stream. Each received packet is
 * compared with the one before it to find its sequence gap, its jitter and the loss so far, and
 * packets handed on are classed in a separate gap table. Losses are also fed, as 20 ms frames, to
 * a burst tracker that keeps recent bursts in a ring of slots. GetStatistics turns the counters
 * into interval figures by comparing them with snapshots from the last closed interval, so closing
 * one affects what the next reports. A changed SSRC restarts the counters.
 */
#include "zidiri/ZNA_NetStat.h"

#include <cmath>
#include <cstring>

#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

uint32_t Read32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t Read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void FeedFrames(ZNA_NETSTAT_BURST_STRU* burst, int32_t status, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        ZNA_Netstat_GetRxPacketStatus(burst, status);
    }
}

// Sums the bursts that touch the last 250 frames.
void WindowSums(ZNA_NETSTAT_BURST_STRU* b)
{
    uint32_t n = b->ulFrames;
    // Frame numbers start at 1. After 1000 frames the window begins at 1000 - 249 = 751, and until
    // 251 frames have passed it begins at 1.
    uint32_t low = n >= ZNA_NETSTAT_BURST_WINDOW + 1 ? n - (ZNA_NETSTAT_BURST_WINDOW - 1) : 1;
    uint32_t lost = 0;
    uint32_t span = 0;
    uint16_t count = 0;
    for (const ZNA_NETSTAT_BURST_SLOT_STRU& s : b->astSlot) {
        // Takes bursts that start inside the window or reach into it from before; the latter count
        // with their whole length. An unused slot, with start and end 0, matches neither test.
        if ((low <= s.ulStart && s.ulStart < s.ulEnd) || (s.ulStart < low && low <= s.ulEnd)) {
            lost += s.ulLost;
            span += s.ulEnd - s.ulStart + 1;
            ++count;
        }
    }
    b->ulBurstLost = lost;
    b->ulBurstSpan = span;
    b->usBurstCount = count;
}

// Lost frames per burst frame in 256ths: 3 lost in a span of 12 gives 64. A burst with every frame
// lost would give 256, which does not fit in a byte, so it is held at 255.
uint8_t Density(const ZNA_NETSTAT_BURST_STRU& b)
{
    if (b.ulBurstSpan == 0) {
        return 0;
    }
    if (b.ulBurstLost >= b.ulBurstSpan) {
        return 255;
    }
    return static_cast<uint8_t>(static_cast<uint64_t>(b.ulBurstLost) * 256 / b.ulBurstSpan);
}

}  // namespace

// Signed distance from b to a across the 16-bit wrap: 2 against 65535 gives -65533, corrected to
// 3.
int32_t ZNA_Netstat_SeqNumberDif(uint16_t a, uint16_t b)
{
    int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    if (d > 32768) {
        d -= 65536;
    } else if (d < -32768) {
        d += 65536;
    }
    return d;
}

int32_t ZNA_Netstat_TimestampDif(uint32_t a, uint32_t b)
{
    // The unsigned subtraction wraps, so a timestamp of 5 after 0xFFFFFFFB still comes out as 10.
    return static_cast<int32_t>(a - b);
}

void ZNA_NetStat_Update_Statistics(ZNA_NETSTAT_STRU* st, const _ZNA_RTPPACKET_STRU* packet)
{
    // 12 bytes is the fixed RTP header, and the reads below go up to its last byte.
    if (st == nullptr || packet == nullptr || packet->ulPacketLen < 12) {
        return;
    }
    const uint8_t* h = packet->aucData;
    const uint16_t s = Read16(h + 2);
    const uint32_t t = Read32(h + 4);
    const uint32_t ssrc = Read32(h + 8);
    const uint32_t r = packet->ulTime;

    // 1. a new stream restarts the receive counters
    if (st->ucRecvStarted == 0 || ssrc != st->ulRecvSSRC) {
        // Only the counters tied to the sequence run restart. The gap table, the longest runs and
        // the jitter continue across streams.
        st->ulRecvPkts = 0;
        st->ulRecvBytes = 0;
        st->ulLostPkts = 0;
        st->ulFractionLost = 0;
        st->ulCumFractionLost = 0;
        st->ulMaxFractionLost = 0;
        st->ulSnapRecv = 0;
        st->ulSnapLost = 0;
        st->ulSnapExpected = 0;
        st->ulRollingCount = 0;
        st->usOrginSn = s;
        st->usLastSn = s;
        st->usBiggestSN = s;
        st->ulRecvSSRC = ssrc;
        st->ulLastTs = t;
        st->ulLastArrival = r;
        // Makes the next packet handed on its own predecessor, so the change of stream is not
        // counted as a gap there.
        st->ucFirstOutput = 1;
        st->ucRecvStarted = 1;
    }

    // 2. gap class
    const uint16_t last = st->usLastSn;
    int32_t d = static_cast<int32_t>(s) - static_cast<int32_t>(last);
    bool late = false;
    int32_t gap = d;
    if (d < -32768) {
        // The sequence wrapped forward: 3 after 65530 is a gap of 9. A large positive difference
        // is the reverse, an old packet from before the wrap, and counts as late.
        gap = static_cast<int32_t>(s) + 65536 - last;
    } else if (d > 32768 || d < 0) {
        late = true;
    }
    if (late) {
        st->aulRecvGap[10]++;
    } else if (gap >= 2) {
        // The packets missing between the two: 8 after 5 is a gap of 3 and a run of 2.
        uint32_t run = static_cast<uint32_t>(gap - 1);
        if (run > st->ulPeriodMaxLostRun) {
            st->ulPeriodMaxLostRun = run;
        }
        if (run > st->ulMaxLostRun) {
            st->ulMaxLostRun = run;
        }
        // Gaps 2 to 11 use entries 0 to 9. Larger ones share entry 10 with late packets, and
        // ulBigGapMarker shows that at least one big gap is among them.
        if (gap < 12) {
            st->aulRecvGap[gap - 2]++;
        } else {
            st->aulRecvGap[10]++;
            if (st->ulBigGapMarker < 11) {
                st->ulBigGapMarker = 11;
            }
        }
    }

    // 3. far out of order: classified only
    if (d > 30000) {
        return;
    }

    // 4. interarrival jitter in ms
    const uint32_t freq = st->ulFrequency > 8000 ? st->ulFrequency : 8000;
    const int32_t arrival = static_cast<int32_t>(r - st->ulLastArrival);
    // The timestamp step as media time: 160 units at 8000 are 20 ms. A packet arriving 35 ms after
    // the last one then deviates by 15 ms.
    const double transit = static_cast<double>(ZNA_Netstat_TimestampDif(t, st->ulLastTs)) * 1000.0 / freq;
    const double x = std::fabs(arrival - transit);
    // A deviation of 10 s or more is left out, so a restarted clock or timestamp does not spoil
    // the running average. Others move it by a sixteenth: from 0, a deviation of 16 gives 1.
    if (x < 10000.0) {
        st->fJitter = static_cast<float>((st->fJitter * 15.0 + x) / 16.0);
        if (x > st->fCurMaxJitter) {
            st->fCurMaxJitter = static_cast<float>(x);
        }
    }
    if (x > 2000.0) {
        ZIDIRI_LOG(1, "TIP: big jitter %u ,CurTime %u,LastTime %u,LastTS %u,CurTs %u,curSeq %u,lastseq %u",
                   static_cast<uint32_t>(x), r, st->ulLastArrival, st->ulLastTs, t, s, last);
    }
    st->ulLastArrival = r;
    st->ulLastTs = t;

    // 5. sequence state
    const uint16_t delta = static_cast<uint16_t>(s - last);
    // The first packet of a stream also has delta 0, because it was just stored as its own
    // predecessor; the count check lets it through.
    if (delta == 0 && st->ulRecvPkts > 0) {
        return;  // duplicate
    }
    // A late packet has a delta close to 65536 and so does not pull usLastSn back. A small step to
    // a lower number is a wrap: 2 after 65534 has delta 4 and begins a new cycle.
    if (delta < 3000) {
        st->usLastSn = s;
        if (s < last && s + 10 < last) {
            st->ulRollingCount++;
            st->usBiggestSN = s;
        }
    }

    // 6. counting
    const uint32_t before = st->ulRecvPkts;
    st->ulRecvPkts++;
    st->ulRecvBytes += packet->ulPacketLen;
    // A packet older than the first one seen moves the origin back, so it is counted as expected
    // too. After a wrap a low number no longer means an older packet.
    if (st->ulRollingCount == 0 && s < st->usOrginSn) {
        st->usOrginSn = s;
    }
    if (s > st->usBiggestSN && s - st->usBiggestSN < 3000) {
        st->usBiggestSN = s;
    }
    // Expected minus received, with the + 1 of both sides cancelled. Origin 100, highest 109 and 7
    // packets before this one give 109 - 107 = 2: ten expected, eight received. A negative result
    // keeps the earlier figure.
    int64_t lost = static_cast<int64_t>(st->ulRollingCount) * 65536 + st->usBiggestSN -
                   (static_cast<int64_t>(before) + st->usOrginSn);
    if (lost < 0) {
        ZIDIRI_LOG(2,
                   "ZNA_ZIDIRI_NMI_Update_Statistics : iLostPkts = %d, usSN:%u, biggestSN = %u,rollingCount = %u, "
                   "orginSn = %u, recvPkts = %u",
                   static_cast<int32_t>(lost), s, st->usBiggestSN, st->ulRollingCount, st->usOrginSn, st->ulRecvPkts);
    } else {
        st->ulLostPkts = static_cast<uint32_t>(lost);
    }

    // 7. loss bursts in 20 ms frames
    if (transit >= 20.0 && transit <= 240.0 && delta != 0) {
        const uint32_t tms = static_cast<uint32_t>(transit);
        // Frames per packet: a delta of 3 over 120 ms gives 2, so two missing packets are fed as 4
        // lost frames, followed by 2 good ones for the packet that came.
        const uint32_t k = tms / (static_cast<uint32_t>(delta) * 20u);
        if (delta > 1) {
            FeedFrames(&st->stNetBurst, 1, (delta - 1u) * k);
            st->stNetBurst.ulGoodRun = 0;
        }
        if (static_cast<uint32_t>(delta) * 20u <= tms) {
            FeedFrames(&st->stNetBurst, 0, k > 1 ? k : 1);
        }
    }
}

void ZNA_NetStat_UpdateSendStatistics(ZNA_NETSTAT_STRU* st, const _ZNA_RTPPACKET_STRU* packet)
{
    if (st == nullptr || packet == nullptr || packet->ulPacketLen < 12) {
        return;
    }
    const uint32_t ssrc = Read32(packet->aucData + 8);
    if (ssrc != st->ulSendSSRC) {
        if (st->ulSendSSRC != 0) {
            ZIDIRI_LOG(2, "send SSRC change , clear send statistics");
        }
        st->ulSentPkts = 0;
        st->ulSentOctets = 0;
        st->ulSendSSRC = ssrc;
    }
    st->ulSentPkts++;
    // Everything after the fixed header counts, including any CSRC list or extension.
    st->ulSentOctets += packet->ulPacketLen - 12;
}

void ZNA_Netstat_ZidIRIUpdateLossPacketInfo(ZNA_NETSTAT_STRU* st, uint16_t seq)
{
    if (st == nullptr) {
        return;
    }
    uint16_t prev = st->usLastOutputSn;
    if (st->ucFirstOutput != 0) {
        prev = seq;
        st->ucFirstOutput = 0;
    }
    int32_t d = static_cast<int32_t>(seq) - static_cast<int32_t>(prev);
    bool late = false;
    if (d < -32768) {
        d += 65536;
    } else if (d > 32768 || d < 0) {
        late = true;
    }
    // Unlike usLastSn, this follows late packets too: after 10, 8, 11 the last one is measured
    // from 8 and enters as a gap of 3.
    st->usLastOutputSn = seq;
    if (late) {
        st->aulOutGap[10]++;
    } else if (d >= 2 && d <= 10) {
        st->aulOutGap[d - 2]++;
    } else if (d > 10) {
        st->aulOutGap[9]++;
    }
}

void ZNA_NetStat_GetStatistics(ZNA_NETSTAT_STRU* st, ZNA_NETSTAT_RESULT_STRU* out, uint32_t closeInterval)
{
    if (st == nullptr) {
        return;
    }
    // Only a closing call recalculates the fractions and moves the snapshots; with 0 the figures
    // of the last closed interval are returned again.
    if (closeInterval != 0) {
        const uint32_t expected = st->ulRollingCount * 65536u + st->usBiggestSN - st->usOrginSn + 1u;
        const uint32_t recvInterval = st->ulRecvPkts - st->ulSnapRecv;
        const uint32_t expectedInterval = expected - st->ulSnapExpected;
        if (recvInterval == 0) {
            // Silence after a stream was heard is reported as total loss.
            st->ulFractionLost = st->ulRecvPkts > 0 || st->ucReadOnce != 0 ? 256 : 0;
        } else if (expectedInterval > recvInterval) {
            // In 256ths: 50 expected and 45 received give 5 * 256 / 50 = 25. When late arrivals
            // bring in at least as many as expected, the fraction is 0.
            st->ulFractionLost = static_cast<uint32_t>(
                static_cast<uint64_t>(expectedInterval - recvInterval) * 256 / expectedInterval);
        } else {
            st->ulFractionLost = 0;
        }
        if (st->ulFractionLost > st->ulMaxFractionLost) {
            st->ulMaxFractionLost = st->ulFractionLost;
        }
        const uint64_t all = static_cast<uint64_t>(st->ulLostPkts) + st->ulRecvPkts;
        st->ulCumFractionLost = all == 0 ? 0 : static_cast<uint32_t>(st->ulLostPkts * 256ull / all);
        // The snapshots move only after the differences above were taken from them; earlier, each
        // interval would come out empty.
        st->ulSnapRecv = st->ulRecvPkts;
        st->ulSnapLost = st->ulLostPkts;
        st->ulSnapExpected = expected;
        st->fLastMaxJitter = st->fCurMaxJitter;
        st->fCurMaxJitter = 0;
        st->ucReadOnce = 1;
    }
    if (out != nullptr) {
        out->ulRecvPkts = st->ulRecvPkts;
        out->ulRecvBytes = st->ulRecvBytes;
        out->ulLostPkts = st->ulLostPkts;
        out->ulFractionLost = st->ulFractionLost;
        out->ulCumFractionLost = st->ulCumFractionLost;
        out->ulMaxFractionLost = st->ulMaxFractionLost;
        out->ulSentPkts = st->ulSentPkts;
        out->ulSentOctets = st->ulSentOctets;
        out->fJitter = st->fJitter;
        out->fLastMaxJitter = st->fLastMaxJitter;
        memcpy(out->aulRecvGap, st->aulRecvGap, sizeof(out->aulRecvGap));
        memcpy(out->aulOutGap, st->aulOutGap, sizeof(out->aulOutGap));
        out->ulBigGapMarker = st->ulBigGapMarker;
    }
    const uint32_t* g = st->aulOutGap;
    ZIDIRI_LOG(4, "szZidIRIPacketLoss %6d %6d %6d %6d %6d %6d %6d %6d %6d %6d %6d", g[0], g[1], g[2], g[3], g[4],
               g[5], g[6], g[7], g[8], g[9], g[10]);
}

void ZNA_Netstat_GetRxPacketStatus(ZNA_NETSTAT_BURST_STRU* b, int32_t status)
{
    if (b == nullptr) {
        return;
    }
    // Counting before use makes the first frame number 1, so 0 can stand for an unused slot. A
    // negative status advances the count and changes nothing else.
    const uint32_t n = ++b->ulFrames;
    if (status < 0) {
        return;
    }
    ZNA_NETSTAT_BURST_SLOT_STRU& slot = b->astSlot[b->usSlot];
    if (status > 0) {
        if (b->ucInBurst == 0) {
            b->ulSavedStart = slot.ulStart;
            b->ulSavedLost = 1;
            // ulEnd keeps its old, smaller value until a second loss sets it, so a single lost
            // frame does not pass as a burst.
            slot.ulStart = n;
            slot.ulLost = 1;
            b->ucInBurst = 1;
        } else {
            slot.ulLost++;
            slot.ulEnd = n;
        }
        b->ulGoodRun = 0;
        return;
    }
    b->ulGoodRun++;
    // Acts once, when the run reaches the limit. Losses separated by shorter good runs stay in one
    // burst, whose span includes the good frames between them.
    if (b->ulGoodRun != ZNA_NETSTAT_BURST_GOOD_RUN) {
        return;
    }
    if (b->ucInBurst != 0 && slot.ulStart < slot.ulEnd) {
        WindowSums(b);
        // The ring moves on only after a real burst, so the next one overwrites the oldest slot.
        b->usSlot = static_cast<uint16_t>((b->usSlot + 1) % ZNA_NETSTAT_BURST_SLOTS);
    } else if (b->ucInBurst != 0) {
        // a lone lost frame is no burst
        slot.ulStart = b->ulSavedStart;
        slot.ulLost = b->ulSavedLost;
    }
    b->ucInBurst = 0;
}

void ZNA_Netstat_SetJbRxPacketStatus(ZNA_NETSTAT_STRU* st, int32_t status)
{
    if (st != nullptr) {
        ZNA_Netstat_GetRxPacketStatus(&st->stJbBurst, status);
    }
}

void ZNA_Netstat_GetBurstResult(ZNA_NETSTAT_STRU* st, _ZNA_ZIDIRI_STATISTICS_STRU* out)
{
    if (st == nullptr || out == nullptr) {
        return;
    }
    // The window moves with every frame, so sums kept from the last closed burst may include
    // bursts that have left it since.
    WindowSums(&st->stNetBurst);
    WindowSums(&st->stJbBurst);
    out->ulNetBstPktLos = st->stNetBurst.ulBurstLost;
    out->ulNetBstLosCnt = st->stNetBurst.usBurstCount;
    out->ucNetBstLosRate = Density(st->stNetBurst);
    out->ulBstPktLos = st->stJbBurst.ulBurstLost;
    out->ulBstLosCnt = st->stJbBurst.usBurstCount;
    out->ucBstLosRate = Density(st->stJbBurst);
    ZIDIRI_LOG(4, "stBurst:  LostCount %6d BurstCount %6d BurstDensity %6d", out->ulBstPktLos, out->ulBstLosCnt,
               out->ucBstLosRate);
    ZIDIRI_LOG(4, "stNetBurst %d LostCount %6d BurstCount %6d BurstDensity %6d", st->stNetBurst.usSlot,
               out->ulNetBstPktLos, out->ulNetBstLosCnt, out->ucNetBstLosRate);
}

void ZNA_NetStat_SetFrequency(ZNA_NETSTAT_STRU* st, uint32_t hz)
{
    if (st != nullptr) {
        st->ulFrequency = hz;
    }
}

void ZNA_Netstat_ResetRecvStatistics(ZNA_NETSTAT_STRU* st)
{
    if (st != nullptr) {
        // Changing the stored SSRC makes the next packet look like a new stream, which restarts
        // the counters. Until it arrives, the old figures can still be read.
        st->ulRecvSSRC += 1;
    }
}

void ZNA_Netstat_ResetSendStatistics(ZNA_NETSTAT_STRU* st)
{
    if (st != nullptr) {
        st->ulSendSSRC += 1;
    }
}
