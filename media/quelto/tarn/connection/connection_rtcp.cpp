// Received RTCP: each compound is parsed once into the connection's record,
// then every kind goes to the streams it concerns, in a fixed order. Also
// the key-frame and bandwidth requests that streams or the QUIC side raise.
//
// The record's lock is never held while the connection lock is taken, and
// no stream is called while the record's lock is held: stream deletion
// holds the connection lock and then takes the record's.
#include <memory>
#include <utility>
#include <vector>

#include "base/tarn_log.h"
#include "connection/tarn_connection.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_receiver.h"
#include "rtcp/rtcp_sender.h"
#include "statistics/io_statistics.h"
#include "zorvic.h"

namespace tarn {

namespace {

// Matches the 1100 ms receiver-report interval tested in TrySendRtcpPacket. Taking it off
// m_lastRrTime leaves "now - last > 1100" true as soon as one more millisecond has passed.
constexpr uint64_t kRrRefreshMs = 1100;
// Spacing of the "Invalid Orsr" line, so a peer that keeps sending such items costs one log line a
// minute.
constexpr uint64_t kInvalidOrsrLogMs = 60000;
// APP packets of another subtype are ignored by DispatchAppNack.
constexpr uint8_t kAppNackSubtype = 23;
// In this scene an ORSR must carry a second sequence number; items without one are skipped in
// DispatchOrsr.
constexpr QueltoScenes kSceneWithSecondSeq = 2;

// Splits a 32-bit wire value into the low 16 bits and, for big sequence numbers, the high part.
// With big set, 0x00030005 gives low 5 and high 3; without it the upper half is ignored and the
// result is just 5.
SeqType WireSeq(uint32_t value, bool big)
{
    SeqType s(static_cast<uint16_t>(value & 0xFFFFu));
    if (big) {
        s.SetHighSeqNum(static_cast<uint16_t>(value >> 16));
    }
    return s;
}

}  // namespace

// Anything up to 12 bytes is refused before parsing. The record is cleared ahead of each parse,
// and nothing is dispatched when the parser fails, so a broken compound reaches no stream.
int32_t TarnConnectionImpl::RecvRtcp(uint8_t* data, uint32_t length)
{
    if (data == nullptr || length <= 12) {
        return -1;
    }
    m_rtcpInfo->Clear();
    if (m_rtcpReceiver->InputPacket(data, length, *m_rtcpInfo) != 0) {
        return -1;
    }
    ProcessRtcpInfo();
    return 0;
}

// The flags are read once and tested bit by bit, so one compound may run several of the handlers
// below. They run one after another, each taking and releasing its own locks, so no lock is held
// from one kind to the next.
void TarnConnectionImpl::ProcessRtcpInfo()
{
    const uint32_t flags = m_rtcpInfo->Flags();
    if ((flags & kRtcpFlagRpsi) != 0) {
        DispatchPending(PendingKind::kRpsi);
    }
    if ((flags & kRtcpFlagRpsiAck) != 0) {
        DispatchPending(PendingKind::kRpsiAck);
    }
    if ((flags & kRtcpFlagXrLossRle) != 0) {
        DispatchPending(PendingKind::kXr);
    }
    if ((flags & kRtcpFlagNack) != 0) {
        DispatchNack();
    }
    // SR and RR share one call: a compound that holds both hands its report blocks to the streams
    // once.
    if ((flags & (kRtcpFlagSr | kRtcpFlagRr)) != 0) {
        DispatchReports(flags);
    }
    if ((flags & kRtcpFlagFir) != 0) {
        DispatchFir();
    }
    if ((flags & kRtcpFlagAudioNetInfo) != 0) {
        DispatchAudioNetInfo();
    }
    if ((flags & kRtcpFlagApp) != 0) {
        DispatchAppNack();
    }
    if ((flags & kRtcpFlagOrsr) != 0) {
        DispatchOrsr();
    }
    if ((flags & kRtcpFlagOrsn) != 0) {
        DispatchOrsn();
    }
    if ((flags & kRtcpFlagMaxSn) != 0) {
        DispatchMaxSn();
    }
}

// RPSI, RPSI-ACK and XR items wait in the record with a pending mark; the
// walk goes in stream-id order and stops at an empty slot, so the items
// behind it stay pending for the next compound.
void TarnConnectionImpl::DispatchPending(PendingKind kind)
{
    // The work is done in two passes. The slot ids are collected under the read lock, then each
    // entry is looked up again under the write lock, because a stream deletion between the passes
    // may have removed it.
    std::vector<uint32_t> slots;
    {
        ReadLockScoped g(m_rtcpInfo->Lock());
        if (kind == PendingKind::kRpsiAck) {
            for (const auto& kv : m_rtcpInfo->RemoteStreams()) {
                if (kv.second.rpsiAckMark != 0) {
                    slots.push_back(kv.first);
                }
            }
        } else {
            for (const auto& kv : m_rtcpInfo->LocalStreams()) {
                if ((kind == PendingKind::kRpsi ? kv.second.rpsiMark : kv.second.xrMark) != 0) {
                    slots.push_back(kv.first);
                }
            }
        }
    }
    for (uint32_t slot : slots) {
        uint32_t value = 0;
        std::unique_ptr<RtcpPacketXRLossRLEItem> xr;
        {
            // The mark is cleared in the same locked step that copies the value, before the stream
            // sees it, so one pending item is delivered at most once even if a new one is parsed
            // meanwhile.
            WriteLockScoped g(m_rtcpInfo->Lock());
            if (kind == PendingKind::kRpsiAck) {
                auto it = m_rtcpInfo->RemoteStreams().find(slot);
                if (it == m_rtcpInfo->RemoteStreams().end()) {
                    continue;
                }
                it->second.rpsiAckMark = 0;
                value = it->second.rpsiAckValue;
            } else {
                auto it = m_rtcpInfo->LocalStreams().find(slot);
                if (it == m_rtcpInfo->LocalStreams().end()) {
                    continue;
                }
                if (kind == PendingKind::kRpsi) {
                    it->second.rpsiMark = 0;
                    value = it->second.rpsiValue;
                } else {
                    it->second.xrMark = 0;
                    // The XR item is copied out so the stream can work on it after the record's
                    // lock is gone.
                    xr.reset(new (std::nothrow) RtcpPacketXRLossRLEItem(it->second.xr));
                    if (xr == nullptr) {
                        continue;
                    }
                }
            }
        }
        // Taken per item and only after the record's lock was released at the end of the block
        // above; the other order could deadlock with a stream deletion.
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        TarnStreamImpl* s = slot < kMaxStreamSlots ? m_slots[slot] : nullptr;
        if (s == nullptr) {
            TARN_LOG_ID(kTraceError, m_packetId, "Invalid streamId %u.", slot);
            return;
        }
        switch (kind) {
            case PendingKind::kRpsi: {
                TarnLtrfFeedback feedback;
                feedback.frameTimestamp = value;
                // The acknowledgement goes back only when the stream accepts the feedback;
                // otherwise the sender of the RPSI hears nothing.
                if (s->ProcessRtcpRpsi(feedback)) {
                    (void)m_rtcpSender->SendRPSIAck(slot, value);
                }
                break;
            }
            case PendingKind::kRpsiAck:
                (void)s->ProcessRtcpRpsiAck(value);
                // The builder is told whatever the stream made of the acknowledgement, as its
                // result is not looked at.
                m_rtcpSender->OnReceivedRpsiAck(slot);
                break;
            case PendingKind::kXr:
                s->ProcessRtcpXrLossRle(*xr);
                break;
        }
    }
}

// Holds the shared connection lock throughout and takes the record's lock inside it, just long
// enough to move the lists out. The streams are then called with the record unlocked, while the
// connection lock keeps them from being deleted.
void TarnConnectionImpl::DispatchNack()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    std::vector<std::pair<uint32_t, std::vector<SeqType>>> lists;
    {
        WriteLockScoped g(m_rtcpInfo->Lock());
        for (auto& kv : m_rtcpInfo->LocalStreams()) {
            std::list<uint16_t>& nacks = kv.second.nackList;
            if (nacks.empty()) {
                continue;
            }
            std::vector<SeqType> list;
            list.reserve(nacks.size());
            for (uint16_t n : nacks) {
                list.emplace_back(n);
            }
            // Emptied even for a slot without a stream, so a later stream there
            // never answers numbers that were not asked of it.
            nacks.clear();
            lists.emplace_back(kv.first, std::move(list));
        }
    }
    for (auto& entry : lists) {
        TarnStreamImpl* s = entry.first < kMaxStreamSlots ? m_slots[entry.first] : nullptr;
        if (s == nullptr) {
            continue;
        }
        s->ProcessRtcpNack(entry.second);
        // Asks RecevPacket to run a send turn right after this packet in scene 1, so the answers
        // to a NACK need not wait for the next timed turn.
        m_immediateProcess.store(true);
    }
}

void TarnConnectionImpl::DispatchReports(uint32_t flags)
{
    // An SR that bears the connection's own SSRC as its sender does not move the timer.
    if ((flags & kRtcpFlagSr) != 0 && m_rtcpInfo->PeerSsrc() != m_localSsrc) {
        // The next turn refreshes the report blocks at once.
        m_lastRrTime.fetch_sub(kRrRefreshMs);
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (const auto& e : m_sendByLocal) {
        TarnStreamImpl* s = e.second;
        RTCPRptBlockRecv block;
        {
            // Locked anew for each stream and released before ProcessRtcpSrRr. The write lock is
            // needed because hasReport is reset here, which keeps a stream from being fed the same
            // report twice.
            WriteLockScoped g(m_rtcpInfo->Lock());
            auto it = m_rtcpInfo->LocalStreams().find(s->GetStreamID());
            if (it == m_rtcpInfo->LocalStreams().end() || it->second.hasReport == 0) {
                continue;
            }
            RtcpPacketInfo::LocalStream& ls = it->second;
            ls.hasReport = 0;
            block.valid = true;
            block.rtt = ls.rtt;
            block.extHighestSeq = ls.report.extHighestSeqNum;
            block.jitter = ls.report.jitter;
            block.fractionLost = ls.report.fractionLost;
            block.cumulativeLost = ls.report.cumulativeLost;
        }
        s->ProcessRtcpSrRr(block);
    }
}

void TarnConnectionImpl::DispatchFir()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        RtcpPacketPSFBFIRItem item;
        {
            WriteLockScoped g(m_rtcpInfo->Lock());
            auto it = m_rtcpInfo->LocalStreams().find(s->GetStreamID());
            // The pending mark, not the FIR flag alone, decides which streams are asked: a
            // compound with a FIR for one stream leaves the others untouched.
            if (it == m_rtcpInfo->LocalStreams().end() || it->second.firPending == 0) {
                continue;
            }
            // Cleared before the stream is called; requests that pile up behind one mark lead to
            // one call.
            it->second.firPending = 0;
            item.ssrc = it->second.ssrc;
            item.seqNum = it->second.firSeq;
        }
        s->ProcessRtcpIdrRequest(item);
    }
}

void TarnConnectionImpl::DispatchAudioNetInfo()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    std::vector<std::pair<uint32_t, AudioNetInfo>> items;
    {
        WriteLockScoped g(m_rtcpInfo->Lock());
        for (const auto& kv : m_rtcpInfo->AudioNetInfos()) {
            items.emplace_back(kv.first, kv.second);
        }
        // The table is emptied with the copy, so entries whose SSRC has no send stream are
        // dropped, not kept for a later one.
        m_rtcpInfo->AudioNetInfos().clear();
    }
    for (auto& item : items) {
        TarnStreamImpl* s = SendStreamByLocal(item.first);
        if (s != nullptr) {
            s->ProcessRtcpAudioNetInfo(item.second);
        }
    }
}

void TarnConnectionImpl::DispatchAppNack()
{
    // The list is parsed under the record's lock and the connection lock is taken after that lock
    // is released, since here the connection lock was not taken first.
    std::vector<SeqType> list;
    uint32_t ssrc = 0;
    {
        ReadLockScoped g(m_rtcpInfo->Lock());
        if (m_rtcpInfo->AppSubtype() != kAppNackSubtype) {
            return;
        }
        ssrc = m_rtcpInfo->AppSsrc();
        list = RtcpReceiver::ParseAppNackData(*m_rtcpInfo);
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    TarnStreamImpl* s = SendStreamByLocal(ssrc);
    if (s == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "No stream is associated with ssrc[%u].", ssrc);
        return;
    }
    s->ProcessRtcpNack(list);
    m_immediateProcess.store(true);
}

// Answers a peer's ORSR: the send stream gives a clear point, which goes back in an ORSN. Items
// are moved out of the record first, so each is answered at most once.
void TarnConnectionImpl::DispatchOrsr()
{
    const bool scene2 = m_scene.load() == kSceneWithSecondSeq;
    const uint64_t now = Now();
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    std::vector<RtcpOrsrItem> items;
    {
        WriteLockScoped g(m_rtcpInfo->Lock());
        for (const auto& kv : m_rtcpInfo->OrsrItems()) {
            items.push_back(kv.second);
        }
        m_rtcpInfo->OrsrItems().clear();
    }
    for (const RtcpOrsrItem& item : items) {
        if (scene2 && item.hasSecond == 0) {
            // The flag makes the first bad item log whatever the clock reads; after that the last
            // log time spaces the lines.
            if (!m_invalidOrsrLogged || now - m_lastInvalidOrsrLog > kInvalidOrsrLogMs) {
                m_invalidOrsrLogged = true;
                m_lastInvalidOrsrLog = now;
                TARN_LOG_ID(kTraceError, m_packetId, "Invalid Orsr  sn = %llu ssrc = %u",
                            static_cast<unsigned long long>(item.first), item.ssrc);
            }
            continue;
        }
        TarnStreamImpl* s = SendStreamByLocal(item.ssrc);
        if (s == nullptr) {
            continue;
        }
        SeqType first;
        SeqType second;
        // An item marked not valid still goes to the stream, with both sequence numbers left as
        // default-constructed.
        if (item.valid != 0) {
            first = WireSeq(item.first, item.bigSeq != 0);
            if (scene2) {
                second = WireSeq(item.second, item.bigSeq != 0);
            }
        }
        SeqType clearPoint;
        if (!s->ProcessRtcpOrsr(first, second, clearPoint)) {
            continue;
        }
        OrsrInfo answer;
        answer.ssrc = s->GetReceiveSsrc();
        // The key is echoed unchanged; the side that asked hands it to Use4ResendOrsr in
        // DispatchOrsn to match the answer with its request.
        answer.key = item.key;
        answer.first = clearPoint;
        m_rtcpSender->SendOrsn(s->GetStreamID(), answer);
    }
}

// Unlike the other kinds, ORSN items stay in the record and carry a handled mark, so a read lock
// is enough to copy them. An item whose SSRC has no receive stream keeps its mark at 0 and is
// looked at again in a later dispatch.
void TarnConnectionImpl::DispatchOrsn()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    std::vector<RtcpOrsrItem> items;
    {
        ReadLockScoped g(m_rtcpInfo->Lock());
        for (const auto& kv : m_rtcpInfo->OrsnItems()) {
            if (kv.second.handled == 0) {
                items.push_back(kv.second);
            }
        }
    }
    for (const RtcpOrsrItem& item : items) {
        auto it = m_recvByLocal.find(item.ssrc);
        if (it == m_recvByLocal.end()) {
            continue;
        }
        TarnStreamImpl* s = it->second;
        SeqType seq;
        if (item.valid != 0) {
            seq = WireSeq(item.first, item.bigSeq != 0);
        }
        // The resend bookkeeping is settled before the stream acts on the answer.
        m_rtcpSender->Use4ResendOrsr(s->GetStreamID(), item.key);
        s->ProcessRtcpOrsn(seq);
        WriteLockScoped g(m_rtcpInfo->Lock());
        auto held = m_rtcpInfo->OrsnItems().find(item.ssrc);
        // A newer item for the SSRC that arrived meanwhile stays to be handled.
        if (held != m_rtcpInfo->OrsnItems().end() && held->second.key == item.key &&
            held->second.first == item.first) {
            held->second.handled = 1;
        }
    }
}

// Items are moved out under the record's lock and then matched to send streams by local SSRC; an
// unknown SSRC is dropped without a log line.
void TarnConnectionImpl::DispatchMaxSn()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    std::vector<MaxsnInfo> items;
    {
        WriteLockScoped g(m_rtcpInfo->Lock());
        for (const auto& kv : m_rtcpInfo->MaxSnItems()) {
            items.push_back(kv.second);
        }
        m_rtcpInfo->MaxSnItems().clear();
    }
    for (const MaxsnInfo& item : items) {
        TarnStreamImpl* s = SendStreamByLocal(item.ssrc);
        if (s != nullptr) {
            s->ProcessRtcpMaxsn(item.seqNum);
        }
    }
}

// ---- requests ----

void TarnConnectionImpl::OnRtcpFirRequest(uint32_t slot)
{
    (void)m_rtcpSender->SendFirRequest(slot);
}

// Chooses who sends TMMBR. Nonzero lets the caller do it through OnRtcpTmmbrRequest; zero refuses
// that call and OnReceivedTMMBRChanged sends by itself.
int32_t TarnConnectionImpl::SetTmmbrMode(uint32_t mode)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "The Caller to send %d", static_cast<int32_t>(mode));
    m_tmmbrMode.store(mode != 0);
    return 0;
}

int32_t TarnConnectionImpl::OnRtcpTmmbrRequest(uint32_t slot, uint32_t bitrate)
{
    if (!m_tmmbrMode.load()) {
        TARN_LOG_ID(kTraceError, m_packetId, "Not permission, bitrate %u", bitrate);
        return -1;
    }
    // The builder refuses a slot it does not know; that is no success.
    return m_rtcpSender->SendTmmbr(slot, bitrate);
}

// Sends the TMMBR itself unless the caller took that over, then reports the bitrate to the owner
// in both modes. The notice needs a registered callback and the bandwidthNotify switch.
void TarnConnectionImpl::OnReceivedTMMBRChanged(uint32_t bitrate)
{
    if (!m_tmmbrMode.load()) {
        m_rtcpSender->SendTmmbr(bitrate);
    }
    ConnectionNotifyCallback* notify = m_notify.load();
    const uint32_t notices = m_eventEnabled.bandwidthNotify;
    if (notify == nullptr || notices == 0) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "Transmit tmmbr %d failed, enable band notify %d",
                    static_cast<int32_t>(bitrate), static_cast<int32_t>(notices));
        return;
    }
    QueltoBitrateInfo info;
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    info.ccTotalBW = m_totalBw.load();
    // The estimate reported here is the bitrate passed in, not m_estimateBw; the other figures are
    // the ones last stored or measured.
    info.estimateBW = bitrate;
    info.usedEncBW = m_usedEncBw.load();
    info.usableEncBW = m_usableEncBw.load();
    info.sendBR = m_ioStats->GetSendBR();
    notify->NotifyBandwidth(m_connectionId, info);
}

}  // namespace tarn
