// The receive side of the stream base: it acts for direction 2 only, so the
// stream carrier's single class and the receive stream share one copy.
#include <cstdlib>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "fec/fec_receiver.h"
#include "frame/frame_build.h"
#include "jitterbuffer/jitter_buffer.h"
#include "jitterbuffer/vsync_helper.h"
#include "packet/packet_buffer.h"
#include "rtp/rtp_receiver.h"
#include "statistics/detect_loss.h"
#include "statistics/net_analysis.h"
#include "stream/tarn_stream.h"
#include "zorvic.h"

namespace tarn {

namespace {

// Least spacing between two passes over the packet buffer in ReceiveProcessEvent. The repeat of a
// pending key-frame request sits in the same branch, so this also sets how often that request goes
// out again.
constexpr uint64_t kPacketBufferWorkMs = 100;
// Added to the round trip before the last received number counts as the tail, so ordinary jitter
// after a packet does not raise the tail flag.
constexpr uint64_t kTailSlackMs = 100;
constexpr uint32_t kClearStep = 50;


}  // namespace

// Sets up what depends on the stream's kind. The packet buffer must exist by now for types 0 and
// 2; the jitter buffer may be absent. A refused SetDataChannel is logged and setup goes on, with
// the network analysis still switched to data-channel mode.
void TarnStreamImpl::InitReceiveKind()
{
    m_netAnalysis.reset(new NetAnalysis(m_packetId, m_streamType));
    if (m_streamType == 0 || m_streamType == 2) {
        m_packetBuffer->EnableFirstPktDet(true);
        m_netAnalysis->EnableFirstPktDet(true);
    }
    if (m_jitterBuffer != nullptr && !m_mainStream) {
        const int32_t r = m_jitterBuffer->SetDataChannel(true);
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "JB SetDataChannel error, ret %d", r);
        }
        m_netAnalysis->SetDataChannel(true);
    }
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "create recv stream %u, connection %u, sendssrc:%u, recvSsrc:%u, priority %u, type %d, ack %d",
                m_streamId, m_packetId.connectionId, m_sendSsrc, m_recvSsrc, m_priority,
                static_cast<int32_t>(m_streamType), static_cast<int32_t>(m_ackType));
}

// ---- packets in ----

int32_t TarnStreamImpl::InputRtpParseHeader(const uint8_t* data, uint32_t length, RTPHeader& header,
                                            QueltoStreamAction& action)
{
    if (m_direction != kStreamDirRecv || m_rtpReceiver == nullptr) {
        return -1;
    }
    const int32_t r = m_rtpReceiver->ParseRtpHeader(data, length, header);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "ParseHeader failed seq %llu, ts %u, ret %d", U(header.seqNum.SeqNum()),
                    header.timestamp, r);
        return r;
    }
    // The mark makes ParseRtpPacket skip its own parse when the same header is later passed to
    // InputRtpPacket, so a caller may look at the header first without paying for it twice.
    header.parsed = 1;
    const std::shared_ptr<StreamNotifyCallback> events = m_eventEnabled.packetInfo != 0 ? Events() : nullptr;
    if (events != nullptr) {
        // The record borrows the trailer pointer from the header instead of copying the padding
        // bytes, so it is meaningful while the caller's packet data lives. The callback answers
        // through action, which stays as the caller set it when packet events are off.
        QueltoStreamPacketInfo info;
        (void)memset_s(&info, sizeof(info), 0, sizeof(info));
        info.timestamp = header.timestamp;
        info.seqNum = header.seqNum.SeqNum();
        info.paddingData = const_cast<uint8_t*>(header.trailer);
        info.paddingLen = static_cast<uint8_t>(header.trailerLength);
        info.ssrc = header.ssrc;
        info.marker = header.marker;
        info.payloadType = header.payloadType;
        events->NotifyPacketInfo(m_packetId.streamId, info, action);
    }
    return 0;
}

// Takes one packet off the network. The header is parsed into a pooled packet, the loss analysis
// sees it, and the overload below stores and routes it. ParseRtpPacket leaves one reference with
// this method, and passing true as the last argument hands that reference over to be dropped
// there.
int32_t TarnStreamImpl::InputRtpPacket(const uint8_t* data, uint32_t length, RTPHeader& header)
{
    if (m_direction != kStreamDirRecv || m_rtpReceiver == nullptr) {
        return -1;
    }
    if (!m_initialised) {
        return 0;  // nothing is taken before the connection gave the stream its bandwidth
    }
#if defined(TARN_BUILD_CARRIER)
    if (m_streamType == 1 && !m_ecConfigured) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "discard audio input packet");
        return 0;
    }
#endif
    {
        // The turn reads the same statistics in its periodic work.
        CriticalSectionScoped guard(m_processLock);
        m_netAnalysis->RecvPacket(header.arrivalTime);
    }
    BufferWrapper<RtpPacket>* packet = nullptr;
    const int32_t r = ParseRtpPacket(data, length, header, packet);
    if (r != 0) {
        return r;
    }
    HandleForLtrfPack(header.ltrFlag != 0, header, header.arrivalTime);
    RtpPacket& p = *packet->GetElement();
    bool retransmitted = false;
    // With FEC type 4, the loss analysis counts the RED packets and passes over the others; with
    // other types each parsed packet is counted. IncomingPacket also decides whether the packet
    // was a resend, so a packet passed over here keeps retransmitted as false.
    if (!(m_fecType == 4 && !IsRedPacket(p))) {
        CriticalSectionScoped guard(m_processLock);
        m_netAnalysis->IncomingPacket(static_cast<uint32_t>(header.arrivalTime), header, retransmitted);
    }
    m_started.store(true);
    if (p.keyFrame != 0) {
        // Ends the repeated requests that NeedKeyFrame started. Until a key-frame packet gets
        // here, ReceiveProcessEvent keeps asking.
        m_keyFramePending.store(false);
    }
    p.retransFlag = retransmitted ? 1 : 0;
    p.recovered = 0;
    return InputRtpPacket(packet, true);
}

// Turns raw bytes into a pooled packet. On success packet holds one reference that the caller must
// give up; on failure it is null and nothing is owed. The number mode and the ssrc are checked
// before a buffer is taken, since both can change the state the packet is about to enter.
int32_t TarnStreamImpl::ParseRtpPacket(const uint8_t* data, uint32_t length, RTPHeader& header,
                                       BufferWrapper<RtpPacket>*& packet)
{
    if (header.parsed == 0) {
        const int32_t r = m_rtpReceiver->ParseRtpHeader(data, length, header);
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "Parse failed seq %llu, ts %u, ret %d", U(header.seqNum.SeqNum()),
                        header.timestamp, r);
            return r;
        }
        header.parsed = 1;
    }
    const bool big = header.seqNum.IsBigSeqNumMode();
    if (big != m_recvBigSeq) {
        // Both buffers must switch number width before this packet is inserted, or its number
        // would be compared with the held ones under the wrong wrap rule.
        m_recvBigSeq = big;
        m_packetBuffer->EnableBigSeqNum(big);
        if (m_jitterBuffer != nullptr) {
            m_jitterBuffer->EnableBigSeqNum(big);
        }
    }
    // The first packet is exempt from the ssrc comparison, so a stream that starts with another
    // ssrc than the configured one does not restart itself at once.
    if (m_recvFirstPacket) {
        m_recvFirstPacket = false;
    } else if (header.ssrc != m_recvSsrc) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "Reinit because of ssrc changed, ts %u, seq %llu", header.timestamp,
                    U(header.seqNum.SeqNum()));
        OnReinitJb();
    }
    if (packet == nullptr) {
        packet = m_pool != nullptr ? m_pool->AcquireBuffer(m_streamId) : nullptr;
        if (packet == nullptr) {
            TARN_LOG_ID(kTraceWarn, m_packetId, "Reinit because of error buffer ts %u sn %llu", header.timestamp,
                        U(header.seqNum.SeqNum()));
            // Without a buffer the packet is lost and its frame cannot be completed. The stream
            // therefore drops its receive state and asks for a key frame, which gives decoding a
            // new starting point.
            OnReinitJb();
            NeedKeyFrame();
            return -1;
        }
        packet->IncReference();
        *packet->GetElement() = RtpPacket();
    }
    RtpPacket& p = *packet->GetElement();
    const int32_t r = m_rtpReceiver->InputPacket(header, p, true);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "Parse failed seq %llu, ts %u, ret %d", U(header.seqNum.SeqNum()),
                    header.timestamp, r);
        // Gives back the reference taken above and clears the caller's pointer, so the caller
        // cannot use or release the packet a second time.
        packet->DecReference();
        packet = nullptr;
        return r;
    }
    p.time = header.arrivalTime;
    p.recvTimeUs = header.recvTimeUs;
    MarkReceivedPacket(p);
    return 0;
}

// Fills in what the jitter buffer needs to know about a packet's origin and its place in the
// frame. Network packets and packets rebuilt by FEC both pass through here, so the two look alike
// further down.
void TarnStreamImpl::MarkReceivedPacket(RtpPacket& p)
{
    p.mediaKind = GetFrameType();
    p.streamId = static_cast<int32_t>(m_streamId);
    p.streamSlot = static_cast<int32_t>(m_streamId);
    // The jitter buffer starts a frame at its first coded unit. The
    // end-to-end encrypted divider does not look into the codec: its first
    // unit is the frame's first packet.
    if (m_enableE2EE) {
        p.firstMb = p.fecFlag == 0 ? p.firstOfFrame : 0;
    } else if (m_frameBuild != nullptr && p.payload != nullptr && p.payloadLen != 0 && p.fecFlag == 0) {
        // Two bytes are enough for ParsePacket to tell whether a coded unit starts here. A
        // one-byte payload gets a zero as its second byte rather than a read past its end.
        uint8_t head[2] = {p.payload[0], p.payloadLen > 1 ? p.payload[1] : uint8_t(0)};
        PacketParseInfo info;
        if (m_frameBuild->ParsePacket(head, 2, info) == 0 && info.firstUnit != 0) {
            p.firstMb = 1;
        }
    }
}

// Common path for network packets and rebuilt ones. It updates the per-second numbers, routes the
// packet through RTPToDownModule under the process lock, then records the tail and runs the
// periodic work that the resulting status calls for. When release is true, the caller's reference
// is dropped before returning, even after a failed insert, so the caller must not touch the packet
// afterwards.
int32_t TarnStreamImpl::InputRtpPacket(BufferWrapper<RtpPacket>* packet, bool release)
{
    if (packet == nullptr) {
        return -1;
    }
    RtpPacket& p = *packet->GetElement();
#if defined(TARN_BUILD_CARRIER)
    {
        const uint64_t now = SteadyMS();
        p.time = p.time != 0 ? p.time : now;
        if (m_recoverCountStart == 0) {
            m_recoverCountStart = now;
        }
        ++m_inputCount;
        m_recoveredCount += p.recovered != 0 ? 1 : 0;
        // The share is in whole percent over a window of at least one second, and rebuilt packets
        // count in the total too. With 200 packets taken in, 10 of them rebuilt, the rate is 10 *
        // 100 / 200 = 5. The division cannot meet a zero, because this packet was counted just
        // above.
        if (now - m_recoverCountStart > 999) {
            m_recoverRate = m_recoveredCount * 100 / m_inputCount;
            m_recoverCountStart = now;
            m_inputCount = 0;
            m_recoveredCount = 0;
        }
        // After such a long gap the held numbers and frames say nothing useful about the new
        // packet. The restart comes before the insert, so this packet becomes the first of the
        // fresh state instead of being wiped with the old one.
        if (m_lastInputTime != 0 && now > m_lastInputTime + 30000) {
            TARN_LOG_ID(kTraceInfo, m_packetId, "Reinit stream, because no packet received more than 30 seconds");
            OnReinitJb();
        }
        m_lastInputTime = now;
    }
#endif
    // Only first arrivals widen the span of numbers seen in this second. A resent or rebuilt
    // packet carries an older number and would stretch the span, making the rate look higher than
    // it is.
    if (p.retransFlag == 0 && p.recovered == 0) {
        CriticalSectionScoped guard(m_processLock);
        if (!m_secMinSeq.IsValid() || p.seqNum < m_secMinSeq) {
            m_secMinSeq = p.seqNum;
        }
        if (!m_secMaxSeq.IsValid() || m_secMaxSeq < p.seqNum) {
            m_secMaxSeq = p.seqNum;
        }
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "input ssrc 0x%x, sn %llu, ts %u, len %u, marker %u, retrans %u, recover %u",
                p.ssrc, U(p.seqNum.SeqNum()), p.timestamp, p.length, p.marker, p.retransFlag, p.recovered);
    BufferWrapper<RtpPacket>* out = nullptr;
    bool outOwned = false;
    QueltoStreamFrameStatus status = kStreamFrameNone;
    int32_t result = 0;
    {
        // The turn searches and clears the same packet buffer.
        CriticalSectionScoped guard(m_processLock);
        result = RTPToDownModule(packet, out, outOwned, status);
    }
    if (result != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "inputPkt failed: ts %u, sn %llu, ret %d, isRecover:%d", p.timestamp,
                    U(p.seqNum.SeqNum()), result, static_cast<int32_t>(p.recovered));
    }
    // RED packets are kept out of the tail record, so the tail follows the numbers of the
    // remaining packets.
    if (!IsRedPacket(p)) {
        ProcessLastRecvSn(p.seqNum, p.time);
    }
    // A packet can complete a FEC group or a frame, and waiting for the next turn would add delay.
    // Mask 6 runs the FEC receiver (4) and the jitter buffer (2); mask 2 runs the jitter buffer
    // alone.
    if (status == kStreamFrameFecWork) {
        ProcessEvent(6, p.time);
    } else if (status == kStreamFrameComplete) {
        ProcessEvent(2, p.time);
    }
    // A packet joined from parts comes with a reference of its own. When out is just the input
    // packet, outOwned is false and there is nothing extra to give up.
    if (outOwned && out != nullptr) {
        out->DecReference();
    }
    if (release) {
        packet->DecReference();
    }
    return result;
}

// Routes one packet in a fixed order: packet buffer, loss detection, FEC receiver, joining of
// parts, jitter buffer. The caller holds the process lock. out is the packet that reached the last
// stage and may be the input itself, a joined packet, or null while parts are outstanding;
// outOwned tells whether the caller must release it.
int32_t TarnStreamImpl::RTPToDownModule(BufferWrapper<RtpPacket>* packet, BufferWrapper<RtpPacket>*& out,
                                        bool& outOwned, QueltoStreamFrameStatus& status)
{
    RtpPacket& p = *packet->GetElement();
    const bool red = IsRedPacket(p);
    if (red) {
        p.redFlag = 1;  // what the redundancy receiver unpacks
    }
    const int32_t r = red ? 0 : static_cast<int32_t>(m_packetBuffer->InputPacket(p.seqNum, packet));
    if (m_fecType == 4 && !red && m_detectLoss != nullptr) {
        m_detectLoss->InputPacket(p.seqNum, static_cast<uint32_t>(p.time));
    }
    // Rebuilt packets bypass the FEC receiver, which would otherwise be fed its own output. So
    // does a packet the packet buffer did not accept, since a repeat would add nothing to its
    // group.
    if (p.recovered == 0 && r == 0 && m_fecReceiver != nullptr) {
        const FecRecvResult f = m_fecReceiver->InputPacket(*packet, status);
        // Anything but a pass ends the route here. A consumed packet, such as one that served the
        // FEC receiver alone, counts as success; other results go back to the caller as error
        // codes.
        if (f != kFecRecvPass) {
            return f == kFecRecvConsumed ? 0 : static_cast<int32_t>(f);
        }
    }
    if (m_partition != nullptr) {
        BufferWrapper<RtpPacket>* in = packet;
        const bool joined = m_partition->JointPacket(in, out);
        outOwned = joined;
        // JointPacket hands the same packet back when it joined nothing. For one of several parts
        // that means the rest has not arrived, so the part must not go to the jitter buffer as if
        // it were whole.
        if (!joined && out == packet && p.multiPart != 0 && p.partCount > 1) {
            out = nullptr;  // a part waits for the rest of its packet
        }
        if (out == nullptr) {
            return 0;
        }
    } else {
        out = packet;
    }
    UpdateWorkSn4JB(*out->GetElement());
    // A repeat the packet buffer already holds stops here, and so does a packet without a work
    // number. Other insert results still reach the jitter buffer, which judges the packet for
    // itself.
    if (r != kInsertAlreadyHeld && out->GetElement()->workSeqNum.IsValid() && m_jitterBuffer != nullptr) {
        return m_jitterBuffer->InputPacket(*out, status);
    }
    return 0;
}

// Picks the number the jitter buffer orders by: the end-to-end number when the packet has one,
// else the RTP number. Parts of a split packet use up several RTP numbers but share one end-to-end
// number, so a mix of the two in one buffer would show gaps that are not losses.
void TarnStreamImpl::UpdateWorkSn4JB(RtpPacket& p)
{
    const bool fec = p.fecFlag != 0;
    // Once media runs on end-to-end numbers, a FEC packet must not be given an RTP number from the
    // other space.
    if (fec && m_e2eSwitchDone) {
        return;
    }
    if (p.e2eSeqNum.IsValid()) {
        p.workSeqNum = p.e2eSeqNum;
        // The first media packet with an end-to-end number restarts the jitter buffer once. What
        // it held was ordered by RTP numbers, which cannot be compared with the new ones.
        if (!fec && !m_e2eSwitchDone) {
            m_e2eSwitchDone = true;
            if (m_jitterBuffer != nullptr) {
                m_jitterBuffer->Reinit();  // its numbering restarts in the E2E space
            }
        }
    } else {
        p.workSeqNum = p.seqNum;
    }
}

// Feeds packets rebuilt by FEC back into the receive path. Their bytes are a full RTP packet, so
// the header is parsed again. One bad packet is skipped and the rest still go in. The references
// in the list stay with the list, which is why release is false below.
void TarnStreamImpl::OnRecoverdPackets(FecPacketList& packets)
{
    for (BufferWrapper<RtpPacket>* w : packets) {
        if (w == nullptr) {
            continue;
        }
        RtpPacket& p = *w->GetElement();
        // An empty result or one longer than 1500 bytes cannot be a usable rebuilt packet and is
        // passed over before the parser reads it.
        if (p.length == 0 || p.length > 1500) {
            continue;
        }
        RTPHeader header;
        int32_t r = m_rtpReceiver->ParseRtpHeader(p.data, p.length, header);
        if (r == 0) {
            r = m_rtpReceiver->InputPacket(header, p, false);
        }
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "Parse failed ts %u, sn %llu, ret %d", p.timestamp,
                        U(p.seqNum.SeqNum()), r);
            continue;
        }
        MarkReceivedPacket(p);
        // A rebuilt packet has no arrival of its own, so the moment of recovery stands in for it.
        // The recovered mark must be set before the packet goes back in, as it keeps the packet
        // out of the FEC receiver and the rate span.
        p.time = SteadyMS();
        p.recvTimeUs = SteadyUS();
        p.recovered = 1;
        r = InputRtpPacket(w, false);
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "Pkt failed ts %u, sn %llu, ret %d", p.timestamp,
                        U(p.seqNum.SeqNum()), r);
        }
    }
}

void TarnStreamImpl::ProcessLastRecvSn(const SeqType& seq, uint64_t arrivalMs)
{
    WriteLockScoped guard(m_tailLock);
    // A repeated last packet (the sender's tail probe) makes the tail due at once.
    m_tailLastRecvTime = (m_tailLastSeq.IsValid() && seq == m_tailLastSeq) ? 0 : arrivalMs;
    // The number moves forward only. A late packet still refreshes the arrival time above, because
    // it shows the stream is active, but it does not pull the tail back.
    if (!m_tailLastSeq.IsValid() || m_tailLastSeq < seq) {
        m_tailLastSeq = seq;
    }
    m_tailSeen = 1;
}

// ---- periodic work ----

void TarnStreamImpl::ProcessEvent(uint32_t mask, uint64_t nowMs)
{
    if (m_direction == kStreamDirRecv) {
        ReceiveProcessEvent(mask, nowMs);
        return;
    }
    SendProcessEvent(mask, nowMs);
}

// Runs the receive work selected by mask: 1 for the network analysis, 2 for the jitter buffer and
// packet buffer, 4 for the FEC receiver. The tail check and the rate figures below run whatever
// the mask is and limit themselves by time.
void TarnStreamImpl::ReceiveProcessEvent(uint32_t mask, uint64_t nowMs)
{
    // The turn and the receive path (a frame just completed) both run this.
    CriticalSectionScoped guard(m_processLock);
    if ((mask & 0x1u) != 0 && m_netAnalysis != nullptr) {
        m_netAnalysis->ProcessEvent(nowMs);
    }
    if ((mask & 0x4u) != 0 && m_fecReceiver != nullptr) {
        m_fecReceiver->ProcessEvent(nowMs);
    }
    if ((mask & 0x2u) != 0 && m_jitterBuffer != nullptr) {
        m_jitterBuffer->ProcessEvent(nowMs);
        if (nowMs - m_lastPbWork > kPacketBufferWorkMs) {
            if (m_keyFramePending.load()) {
                SendFir();
            }
            ProcessPB();
            m_lastPbWork = nowMs;
        }
        if (m_partition != nullptr) {
            m_partition->ProcessEvent();
        }
        if (m_streamType == 1) {
            UpdateAudioMinJitBuf(nowMs);
        }
    }
    if (m_streamType == 0 || m_streamType == 2) {
        // Until a report gives a smoothed round trip, 30 ms is assumed. With that value and a last
        // packet at 1000, the tail becomes due once the clock passes 1000 + 30 + 100 = 1130.
        // Clearing m_tailSeen keeps the flag from being raised again until another packet arrives.
        const uint32_t rtt = m_report.valid ? m_reportSmoothedRtt : 30;
        WriteLockScoped guard(m_tailLock);
        if (m_tailLastSeq.IsValid() && m_tailSeen != 0 && m_tailLastRecvTime + rtt + kTailSlackMs < nowMs) {
            m_tailFlag = 1;
            m_tailSeen = 0;
        }
    }
    if (nowMs - m_lastPrintTime >= 500) {
        m_lastPrintTime = nowMs;
        if (m_clearPoint.IsValid()) {
            TARN_LOG_ID(kTraceDebug, m_packetId, "#cleanSn:%llu", U(m_clearPoint.SeqNum()));
        }
    }
    if (nowMs - m_lastRateTime >= 1000) {
        m_lastRateTime = nowMs;
        // The rate is the span of numbers in the past second, so lost packets count as well: first
        // arrivals from 1000 to 1099 give 99. A second without such packets leaves the previous
        // rate in place. Both ends are then reset for the next second.
        if (m_secMinSeq.IsValid() && m_secMaxSeq.IsValid()) {
            m_recvPktSnRate.store(m_secMaxSeq - m_secMinSeq);
            NoteRecvPacketRate(m_secMaxSeq - m_secMinSeq);
        }
        m_secMinSeq = SeqType();
        m_secMaxSeq = SeqType();
    }
}

// Keeps the rates of the last kLossRuleRateSeconds seconds in a ring and publishes their peak, so
// one quiet second does not lower it at once. Unused slots hold -1, which any real rate replaces.
void TarnStreamImpl::NoteRecvPacketRate(int32_t rate)
{
    m_recentPktSnRates[m_recentPktSnRateNext] = rate;
    m_recentPktSnRateNext = (m_recentPktSnRateNext + 1) % kLossRuleRateSeconds;
    int32_t peak = -1;
    for (int32_t r : m_recentPktSnRates) {
        peak = r > peak ? r : peak;
    }
    m_lossRulePktSnRate.store(peak);
}

// Decides how far the packet buffer may be cleared. The end of the gapless run gives a first
// candidate, and packet age may then move it on past gaps that were not filled. Type 2 streams
// skip the search and just let the buffer do its own work.
void TarnStreamImpl::ProcessPB()
{
    if (m_streamType == 2) {
        m_packetBuffer->ProcessEvent();
        return;
    }
    const std::pair<SeqType, SeqType> range = m_packetBuffer->GetSnRange();
    if (!range.first.IsValid() || !range.second.IsValid()) {
        return;
    }
    SeqType candidate = SearchClearSnBySn(range.first);
    const SeqType start = candidate.IsValid() ? candidate : range.first;
    const SeqType byTime = SearchClearSnByTime(start, range.second);
    if (byTime.IsValid()) {
        candidate = byTime;
    }
    // The clear point is passed on only when it advances, and the loss detector gets the same one
    // so that it stops tracking numbers the packet buffer has given up.
    if (candidate.IsValid() && (!m_clearPoint.IsValid() || m_clearPoint < candidate)) {
        m_clearPoint = candidate;
        m_packetBuffer->SetClear2SeqNum(candidate);
        TARN_LOG_ID(kTraceDebug, m_packetId, "SetClear2SeqNum:%llu", U(candidate.SeqNum()));
        if (m_detectLoss != nullptr) {
            m_detectLoss->SetClear2SeqNum(candidate);
        }
    }
    m_packetBuffer->ProcessEvent();
}

// Clears behind the gapless run but keeps back one largest FEC group, whose packets may still be
// needed for a rebuild. With first 100, run end 160 and group size 20, x is 140 and the result
// 139. With run end 110, x is 90, below first, so the result is 99 and nothing held is cleared.
// Without FEC the result is the run end less one.
SeqType TarnStreamImpl::SearchClearSnBySn(const SeqType& first)
{
    const SeqType runEnd = m_packetBuffer->GetContinousSn();
    if (!runEnd.IsValid() || runEnd < first) {
        return SeqType();
    }
    if (m_fecReceiver == nullptr) {
        return runEnd - 1;
    }
    const SeqType x = runEnd - static_cast<int64_t>(m_fecReceiver->GetMaxGroupCnt());
    if (x < first) {
        return first - 1;
    }
    if (!(runEnd < x)) {
        return x - 1;
    }
    return runEnd;
}

// Looks for packets that are too old to matter, measured against the arrival time of the last
// element instead of the clock, so a pause in the stream does not age what is held. The window is
// 3 s for the main stream and 6 s otherwise. An invalid result means time gives no reason to
// clear.
SeqType TarnStreamImpl::SearchClearSnByTime(const SeqType& start, const SeqType& end)
{
    if (!(start < end)) {
        return SeqType();
    }
    const uint64_t window = m_mainStream ? 3000 : 6000;
    BufferWrapper<RtpPacket>* last = m_packetBuffer->GetlastElement();
    if (last == nullptr) {
        return SeqType();
    }
    const uint64_t reference = last->GetElement()->time;
    // GetlastElement and GetPacket both hand out a reference, so each packet looked at must be
    // released or it would stay out of the pool.
    last->DecReference();
    SeqType result;
    SeqType from = start;
    bool recent = false;
    // Packet by packet in steps of 50 numbers, so a step across the
    // sequence wrap reads only what it names.
    while (!recent && from < end) {
        SeqType to = from + kClearStep;
        if (end < to) {
            to = end;
        }
        for (SeqType seq = from; seq <= to; ++seq) {
            BufferWrapper<RtpPacket>* w = nullptr;
            m_packetBuffer->GetPacket(w, seq);
            if (w == nullptr) {
                continue;
            }
            const RtpPacket& p = *w->GetElement();
            if (p.time + window < reference) {
                // The result stops one number short of the newest old packet found. Once a recent
                // packet is seen the result is frozen, so an old packet behind it cannot cause the
                // recent one to be cleared.
                if (!recent && from < p.seqNum) {
                    result = p.seqNum - 1;
                }
            } else {
                recent = true;
            }
            w->DecReference();
        }
        // The next step starts on the number this one ended with. When that number is end, the
        // loop condition fails and the search stops.
        from = to;
    }
    return result;
}

// Maps a loss rate to a minimum buffer depth through the first row whose bound lies above the
// rate. A rate of 0 gives 20, 1 or 2 gives 40, 10 gives 60, and 50 or more falls through to 120.
// Rows must stay in rising order, as the first match wins.
uint32_t TarnStreamImpl::AudioMinDepthForLoss(int32_t rate)
{
    static const struct {
        int32_t below;
        uint32_t depth;
    } table[] = {{1, 20}, {3, 40}, {10, 50}, {20, 60}, {30, 70}, {40, 80}, {50, 90}};
    for (const auto& row : table) {
        if (rate < row.below) {
            return row.depth;
        }
    }
    return 120;
}

// Adjusts the audio buffer floor to loss without letting it jump about. Unchanged rates are left
// alone. While both stored rates are non-zero and loss was seen within the last 4 s, a new value
// is taken only when it differs enough to force it.
void TarnStreamImpl::UpdateAudioMinJitBuf(uint64_t nowMs)
{
    if (m_netAnalysis == nullptr || m_jitterBuffer == nullptr) {
        return;
    }
    const int32_t lt = static_cast<int32_t>(m_netAnalysis->GetLongTermLostRate());
    const int32_t st = static_cast<int32_t>(m_netAnalysis->GetLostRate());
    bool apply = true;
    const bool same = lt == m_prevLongLoss && st == m_lastLostRate;
    const bool recent = m_prevLongLoss != 0 && m_lastLostRate != 0 && nowMs - m_lastLossChange <= 4000;
    bool forced = false;
    if (same || recent) {
        // A long-term move of more than 5 forces the change, as from 2 to 8. A short-term rate
        // forces it from 21 up, if it also moved by at least 11.
        forced = std::abs(lt - m_prevLongLoss) > 5 || (st >= 21 && std::abs(st - m_lastLostRate) >= 11);
        apply = forced;
    }
    if (apply) {
        // The short-term rate counts only when it is above 20 and not below the long-term one.
        // Long-term 8 with short-term 25 uses 25 and gives depth 70; with short-term 15 it uses 8
        // and gives 50.
        const int32_t rate = (st > 20 && st >= lt) ? st : lt;
        m_audioMinDepth = AudioMinDepthForLoss(rate);
        m_jitterBuffer->SetMinJitterBuf(m_audioMinDepth);
        m_prevLongLoss = lt;
        m_lastLostRate = st;
        TARN_LOG_ID(kTraceDebug, m_packetId,
                    "isForceChange:%d, m_lastLostRate:%d, lostRateChangeThreshold:%d, lostRateChangeThreshold2:%d",
                    forced ? 1 : 0, m_lastLostRate, 5, 10);
    }
    if (lt != 0 || st != 0) {
        m_lastLossChange = nowMs;
    }
}

// ---- jitter-buffer events ----

void TarnStreamImpl::OnBuildFrame(SeqType rtpSeq, SeqType workSeq, uint32_t ts)
{
    {
        CriticalSectionScoped guard(m_framePosLock);
        m_lastBuiltRtp = rtpSeq;
        m_lastBuiltWork = workSeq;
    }
    // The position lock is already released here, so the FEC receiver and the partition are not
    // called while it is held. The FEC receiver works with RTP numbers and the partition with work
    // numbers, hence the different arguments.
    if (m_fecReceiver != nullptr) {
        m_fecReceiver->UpdateBuildInfo(rtpSeq, ts);
    }
    if (m_partition != nullptr) {
        m_partition->UpdateOutThreshold(workSeq, ts);
    }
}

void TarnStreamImpl::OnOutputFrame(SeqType rtpSeq, SeqType workSeq)
{
    CriticalSectionScoped guard(m_framePosLock);
    m_lastOutRtp = rtpSeq;
    m_lastOutWork = workSeq;
}

// Drops the receive state after an ssrc change, a long silence or an empty pool. It is done under
// the process lock so the turn cannot work on half-cleared buffers. The rates go to -1, meaning
// not measured, which GetRecvPacketRate reports as 0.
void TarnStreamImpl::OnReinitJb()
{
    if (m_direction != kStreamDirRecv) {
        return;
    }
    CriticalSectionScoped guard(m_processLock);
    m_secMinSeq = SeqType();
    m_secMaxSeq = SeqType();
    m_recvPktSnRate.store(-1);
    for (int32_t& r : m_recentPktSnRates) {
        r = -1;
    }
    m_lossRulePktSnRate.store(-1);
    if (m_packetBuffer != nullptr) {
        m_packetBuffer->Reinit();
    }
    if (m_fecReceiver != nullptr) {
        m_fecReceiver->Reinit();
    }
    if (m_partition != nullptr) {
        m_partition->Clear();
    }
    TailPacketStateReInit();
    if (m_jitterBuffer != nullptr) {
        m_jitterBuffer->Reinit();
    }
}

void TarnStreamImpl::TailPacketStateReInit()
{
    // The position is copied out under its own lock first, so the position lock and the tail lock
    // are not held together. Audio takes the last built frame, other types the last one given out.
    SeqType last;
    {
        CriticalSectionScoped guard(m_framePosLock);
        last = m_streamType == 1 ? m_lastBuiltWork : m_lastOutWork;
    }
    WriteLockScoped guard(m_tailLock);
    m_tailLastRecvTime = 0;
    m_tailLastSeq = last;
    m_tailFlag = 0;
    m_tailSeen = 0;
}

// Sends a request at once and leaves the pending mark set. The mark makes the periodic work repeat
// the request, so a lost request or a lost key frame does not leave the stream waiting.
void TarnStreamImpl::NeedKeyFrame()
{
    if (m_direction != kStreamDirRecv) {
        return;
    }
    m_keyFramePending.store(true);
    SendFir();
}

void TarnStreamImpl::SendFir()
{
    if (m_direction != kStreamDirRecv) {
        return;
    }
    ++m_firCount;
    if (m_connection != nullptr) {
        m_connection->OnRtcpFirRequest(m_streamId);
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceDebug, m_packetId, "SendFir, RequestCnt:%u", m_firCount);
#endif
}

// ---- caller-facing receive operations ----

int32_t TarnStreamImpl::GetFrame(TarnFrameInfo& frame)
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    if (m_streamType != 0 && m_streamType != 1) {
        TARN_LOG_ID(kTraceError, m_packetId, "not support for getFrame");
        return -1;
    }
    if (m_jitterBuffer == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "m_jitterBuffer == nullptr");
        return -1;
    }
    return m_jitterBuffer->GetFrame(frame);
}

int32_t TarnStreamImpl::SetJitterBufferParams(QueltoJitterBufferParams& params)
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    if (m_jitterBuffer == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "JitterBuffer is null");
        return -1;
    }
    return m_jitterBuffer->SetParams(params);
}

int32_t TarnStreamImpl::GetJitterBufferParams(QueltoJitterBufferParams& params)
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    if (m_jitterBuffer == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "JitterBuffer is null");
        return -1;
    }
    return m_jitterBuffer->GetParams(params);
}

int32_t TarnStreamImpl::EnableDisplayVsync(QueltoDisplayVsyncInfo& info)
{
    if (m_streamType != 0 || m_direction != kStreamDirRecv) {
        TARN_LOG_ID(kTraceError, m_packetId, "enable vsync failed, streamType:%u, direct:%u",
                    static_cast<uint32_t>(m_streamType), m_direction);
        return -1;
    }
    // Both values describe the display rhythm, so zero is refused when switching on. They are not
    // looked at when switching off.
    if (info.enableVsync != 0 && (info.framesPerPeriod == 0 || info.vsyncPeriod == 0)) {
        TARN_LOG_ID(kTraceError, m_packetId, "not support for frames/peroid:%u, peroid:%u", info.framesPerPeriod,
                    info.vsyncPeriod);
        return -1;
    }
    if (m_jitterBuffer == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "no jb");
        return -1;
    }
    TARN_LOG_ID(kTraceInfo, m_packetId, "enableVsync:%u, framesPerP:%u, vsyncPeroid:%u", info.enableVsync,
                info.framesPerPeriod, info.vsyncPeriod);
    CriticalSectionScoped guard(m_vsyncLock);
    if (info.enableVsync != 0) {
        // An existing helper is updated in place, which keeps the object the jitter buffer already
        // shares. A new one is handed over after it is created, and switching off takes it from
        // both sides.
        if (m_vsync != nullptr) {
            m_vsync->UpdateVsyncInfo(info.framesPerPeriod, info.vsyncPeriod);
            return 0;
        }
        m_vsync = std::make_shared<VsyncHelper>(m_packetId, info.framesPerPeriod, info.vsyncPeriod);
        return m_jitterBuffer->SetVsyncHelper(m_vsync);
    }
    m_vsync.reset();
    return m_jitterBuffer->SetVsyncHelper(nullptr);
}

int32_t TarnStreamImpl::SetDisplayLatency(uint32_t ms)
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    CriticalSectionScoped guard(m_vsyncLock);
    if (m_vsync == nullptr) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "no vsyncHelper when set Latency");
        return -1;
    }
    m_vsync->UpdateModifyLatency(ms);
    return 0;
}

int32_t TarnStreamImpl::OnVsync()
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    CriticalSectionScoped guard(m_vsyncLock);
    if (m_vsync == nullptr) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "#vsync onVsync , noVsyncHelper");
        // A display tick without a helper is not treated as an error, unlike setting a latency,
        // which has nothing to act on and fails.
        return 0;
    }
    m_vsync->OnVsync();
    return 0;
}

int32_t TarnStreamImpl::GetDisplayLatency(uint32_t& ms)
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    CriticalSectionScoped guard(m_vsyncLock);
    if (m_vsync == nullptr) {
        return -1;
    }
    return m_vsync->GetLatencyBeforeDisplay(ms);
}

int32_t TarnStreamImpl::GetDisplayVsyncInfo(QueltoDisplayVsyncInfo& info)
{
    if (m_direction != kStreamDirRecv) {
        return -1;
    }
    CriticalSectionScoped guard(m_vsyncLock);
    if (m_vsync == nullptr) {
        // Only the switch is written when vsync is off; the other fields keep what the caller put
        // there.
        info.enableVsync = 0;
        return 0;
    }
    return m_vsync->GetVsyncInfo(info);
}

// Collects the figures from the network analysis first, then from the jitter buffer. Without a
// jitter buffer it still succeeds, but the frame fields stay as the caller passed them.
int32_t TarnStreamImpl::GetReceiveStatistics(QueltoStreamRecvStats& stats)
{
    if (m_direction != kStreamDirRecv || m_netAnalysis == nullptr) {
        return -1;
    }
    TarnReceiveStatistic rs;
    (void)m_netAnalysis->GetRecvStatistics(rs);
    stats.recvBitrate = rs.recvBitrate;
    stats.lostRate = rs.lostRate;
    stats.jitter = rs.jitter;
    stats.lostPktCnt = rs.lostPktCnt;
    stats.maxContLostPktCnt = rs.maxContLostPktCnt;
    stats.netStatValue = rs.packetRate;
    if (rs.recvGapCount != 0) {
        TARN_LOG_ID(kTraceInfo, m_packetId,
                    "m_notRecvPktCut:%u,   m_notRecvPktTime:%llu,   m_maxContLostPktCnt:%llu", rs.recvGapCount,
                    U(rs.recvGapTime), U(rs.maxContLostPktCnt));
        stats.notRecvCnt = rs.recvGapCount;
        stats.notRecvTime = static_cast<uint32_t>(rs.recvGapTime);
    } else {
        stats.notRecvCnt = 0;
        stats.notRecvTime = 0;
    }
    stats.streamCounter = m_nackCount;
    if (m_jitterBuffer == nullptr) {
        return 0;
    }
    StreamRecvPktStatistic pkt;
    StreamRecvFrameStatistic frame;
    m_jitterBuffer->GetStreamRecvStatistics(pkt, frame, stats.kind.audio);
    stats.recvTotalFrameCnt = frame.recvFrameCnt;
    stats.jbDepth = frame.framesHeld;
    stats.jbTotalFrameCnt = frame.outFrameCnt;
    stats.periodFreezeFrameCnt = frame.largeGapCnt;
    stats.periodFreezeTime = frame.largeGapTime;
    if (m_streamType == 0) {
        QueltoVideoRecvStats& v = stats.kind.video;
        (void)memset_s(&v, sizeof(v), 0, sizeof(v));
        v.recvFrameRate = frame.frameRate;
#if defined(TARN_BUILD_CARRIER)
        v.recoverRate = m_recoverRate;
#endif
        v.jbListpacketNum = pkt.okNum;
        v.jbJitter = pkt.estJitter;
        v.refFrameErrorCnt = frame.refFailCnt;
        v.aveJbDelayAfterBuild = frame.aveCacheTime;
        v.frameStat0 = static_cast<double>(frame.aveCompleteTime);
        v.frameStat1 = static_cast<double>(frame.aveDelayUs);
        v.sendKeyRequestCnt = m_firCount;
    }
    return 0;
}

// ---- what the RTCP schedule asks ----

bool TarnStreamImpl::CheckMaxSn()
{
    ReadLockScoped guard(m_tailLock);
    return m_tailFlag != 0;
}

bool TarnStreamImpl::GetTailFlag() { return CheckMaxSn(); }

SeqType TarnStreamImpl::GetMaxReceivedSn()
{
    ReadLockScoped guard(m_tailLock);
    return m_tailLastSeq;
}

void TarnStreamImpl::SetTailAck(bool on)
{
    WriteLockScoped guard(m_tailLock);
    m_tailFlag = on ? 1 : 0;
}

void TarnStreamImpl::GetRtcpStatistics(RtcpPacketReportBlockItem& block)
{
    block.ssrc = m_recvSsrc;
    if (m_netAnalysis != nullptr) {
        m_netAnalysis->GetRtcpStatistics(block.fractionLost, block.cumulativeLost, block.extHighestSeqNum,
                                         block.jitter);
    }
}

// Turns the stored span into a count for callers. The -1 set by OnReinitJb must not be cast to
// unsigned, where it would become a huge rate.
uint32_t TarnStreamImpl::GetRecvPacketRate() const
{
    const int32_t r = m_recvPktSnRate.load();
    return r > 0 ? static_cast<uint32_t>(r) : 0;
}

}  // namespace tarn
