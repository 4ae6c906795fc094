/*
 * Collects feedback requests and writes them into outgoing RTCP compounds. The request methods
 * store their data under m_lock and then set a mark for their kind. BuildRtcp takes a pool buffer,
 * runs Stage1 to Stage3 under the write lock and passes the result to the callback; each stage
 * takes marks and calls the matching writers. A writer that runs out of room returns -2, which
 * ends the build but still sends what was written, and pending flags let unsent entries go into a
 * later compound. NACKs do not wait for a build: SendNack fills and sends a compound of its own.
 */
#include "rtcp/rtcp_sender.h"

#include <cstring>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "zorvic.h"

namespace tarn {

namespace {

constexpr uint32_t kMax = kRtcpMaxCompound;
// An XR chunk area beyond this could never share a compound with the
// packets in front of it; such items are dropped instead of waiting.
constexpr uint32_t kMaxXrChunkArea = 1400;

// lengthWords follows the RTCP rule of 32-bit words minus one. Writers that learn their size only
// later pass 0 and patch bytes 2 and 3 at the end.
void Header(uint8_t* p, uint8_t first, uint8_t type, uint16_t lengthWords)
{
    p[0] = first;
    p[1] = type;
    AssignUWord16ToBuffer(p + 2, lengthWords);
}

// Packs a 14-bit key above a 2-bit mode: key 5 with mode 1 becomes 21. Higher bits of the key are
// cut off.
uint16_t KeyField(uint16_t key, uint32_t mode)
{
    return static_cast<uint16_t>(((key & 0x3FFF) << 2) | (mode & 0x03));
}

// Mode 3 means the item has no number, 1 a 32-bit number and 0 a 16-bit one. It decides both the
// item's length and its layout.
uint32_t OrsrMode(const OrsrInfo& info)
{
    if (!info.first.IsValid()) {
        return 3;
    }
    return info.first.IsBigSeqNumMode() ? 1 : 0;
}

// An item is 6 bytes of SSRC and key field plus its numbers, rounded up to 4 bytes. In mode 1 that
// is 10 rounded to 12, or 14 rounded to 16 with a second number. In mode 0 it is 8, or 10 rounded
// to 12.
uint32_t OrsrItemLen(const OrsrInfo& info, bool withSecond)
{
    uint32_t mode = OrsrMode(info);
    if (mode == 3) {
        return 8;
    }
    if (mode == 1) {
        return withSecond ? 16 : 12;
    }
    return withSecond ? 12 : 8;
}

// Must write exactly the length OrsrItemLen returns for the same arguments, since callers reserve
// and advance by that. Clearing the area first keeps old buffer bytes out of the padding.
void WriteOrsrItem(uint8_t* p, const OrsrInfo& info, bool withSecond)
{
    uint32_t mode = OrsrMode(info);
    std::memset(p, 0, OrsrItemLen(info, withSecond));
    AssignUWord32ToBuffer(p, info.ssrc);
    AssignUWord16ToBuffer(p + 4, KeyField(info.key, mode));
    if (mode == 3) {
        return;
    }
    // An item without a valid second number still carries the field, filled with zero, when the
    // packet's layout has one. hasSecond must be up to date before this call; WriteOrsr sets it.
    bool second = withSecond && info.hasSecond && info.second.IsValid();
    if (mode == 1) {
        AssignUWord32ToBuffer(p + 6, static_cast<uint32_t>(info.first.SeqNum()));
        if (withSecond) {
            AssignUWord32ToBuffer(p + 10, second ? static_cast<uint32_t>(info.second.SeqNum()) : 0);
        }
    } else {
        AssignUWord16ToBuffer(p + 6, info.first.LowSeqNum());
        if (withSecond) {
            AssignUWord16ToBuffer(p + 8, second ? info.second.LowSeqNum() : 0);
        }
    }
}

}  // namespace

// m_now is a steady clock used for intervals between requests, while m_ntp supplies the wall-clock
// time that goes into an SR.
RtcpSender::RtcpSender(ConnectionProcessCallback* callback, BufferPool<RtpPacket>* pool)
    : m_callback(callback), m_pool(pool), m_now(&SteadyMS), m_ntp(&CurrentNTP)
{
    for (auto& m : m_marks) {
        m.store(false);
    }
    TARN_LOG(kTraceInfo, "enter");
}

RtcpSender::~RtcpSender() = default;

// ---------------------------------------------------------------- bookkeeping

void RtcpSender::SetConnectSsrc(uint32_t local, uint32_t remote)
{
    m_ownSsrc.store(local);
    m_remoteSsrc.store(remote);
}

// Creates the stream entry if it does not exist. Requests such as SendFirRequest return -1 until
// then. From this point on the stream also gets a report block in every SR that has room for it,
// even before SendRrBlockInfo has supplied figures.
void RtcpSender::SetRemoteSsrc(uint32_t streamId, uint32_t ssrc)
{
    WriteLockScoped guard(m_lock);
    RemoteStream& s = m_remote[streamId];
    s.ssrc = ssrc;
    s.report.ssrc = ssrc;
    s.xr.sourceSsrc = ssrc;
}

void RtcpSender::SetLocalSsrc(uint32_t streamId, uint32_t ssrc)
{
    WriteLockScoped guard(m_lock);
    m_local[streamId].ssrc = ssrc;
}

// Dropping the entries also drops their pending requests. A mark may stay set, which is harmless
// to the writers because they go by the pending flag of each remaining entry.
void RtcpSender::RemoveStream(uint32_t streamId)
{
    WriteLockScoped guard(m_lock);
    m_remote.erase(streamId);
    m_local.erase(streamId);
}

void RtcpSender::SetRtcpCName(const std::string& name)
{
    WriteLockScoped guard(m_lock);
    m_cname = name;
}

// ---------------------------------------------------------------- requests

void RtcpSender::SendSr()
{
    Mark(kSr);
}

int32_t RtcpSender::SendRrBlockInfo(uint32_t streamId, const RtcpPacketReportBlockItem& block)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_remote.find(streamId);
        if (it == m_remote.end()) {
            TARN_LOG(kTraceError, "Input streamID %u, ssrcSend %u.", streamId, block.ssrc);
            return -1;
        }
        // Replaces the whole block, including the SSRC stored by SetRemoteSsrc, so the caller's
        // block must carry the right one.
        it->second.report = block;
    }
    // Set before the kRr mark, so that a build which takes the mark also sees that blocks are
    // wanted.
    m_rrHasBlocks.store(true);
    Mark(kRr);
    return 0;
}

int32_t RtcpSender::SendFirRequest(uint32_t streamId)
{
    uint64_t now = m_now();
    {
        WriteLockScoped guard(m_lock);
        auto it = m_remote.find(streamId);
        if (it == m_remote.end()) {
            TARN_LOG(kTraceWarn, "Find streamID %u err", streamId);
            return -1;
        }
        RemoteStream& s = it->second;
        // Requests for one stream are accepted at most every 101 ms; an earlier one returns 0
        // without effect. After a request at 1000 ms, one at 1100 is ignored and one at 1101 is
        // accepted. hasFirRequest lets the first request through whatever the clock reads.
        if (s.hasFirRequest && now - s.lastFirRequest < 101) {
            return 0;
        }
        s.firPending = 1;
        s.lastFirRequest = now;
        s.hasFirRequest = true;
    }
    Mark(kFir);
    return 0;
}

int32_t RtcpSender::SendMarkLtrfTs(uint32_t streamId, uint32_t timestamp)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_remote.find(streamId);
        if (it == m_remote.end()) {
            TARN_LOG(kTraceError, "wrong stream ID %u.", streamId);
            return -1;
        }
        // A new value replaces one still waiting for its acknowledgement. With rpsiAwaiting back
        // at 0, an acknowledgement that arrives before the new value has been sent is ignored by
        // OnReceivedRpsiAck.
        it->second.rpsiValue = timestamp;
        it->second.rpsiPending = 1;
        it->second.rpsiAwaiting = 0;
    }
    Mark(kRpsi);
    return 0;
}

void RtcpSender::OnReceivedRpsiAck(uint32_t streamId)
{
    WriteLockScoped guard(m_lock);
    auto it = m_remote.find(streamId);
    if (it == m_remote.end() || !it->second.rpsiAwaiting) {
        return;
    }
    it->second.rpsiAwaiting = 0;
    // Repeating is one switch for all streams, so it goes off only when no other stream still
    // waits for an acknowledgement.
    bool any = false;
    for (const auto& kv : m_remote) {
        any = any || kv.second.rpsiAwaiting;
    }
    m_rpsiRepeating = any;
}

int32_t RtcpSender::SendRPSIAck(uint32_t localStreamId, uint32_t pictureId)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_local.find(localStreamId);
        if (it == m_local.end()) {
            TARN_LOG(kTraceError, "wrong stream ID %u.", localStreamId);
            return -1;
        }
        // One slot per stream: a second acknowledgement before the next build replaces the first.
        it->second.pictureId = pictureId;
        it->second.ackPending = 1;
    }
    Mark(kRpsiAck);
    return 0;
}

// Counts the bytes for an inclusive range at 15 packets per two-byte chunk. A remainder of 1 to 6
// needs one more byte and 7 to 14 need two. The range 10 to 30 has 21 packets and takes 3 bytes;
// 10 to 31 takes 4. The 16-bit cast handles wrap-around: 65530 to 4 counts as 11 packets.
uint32_t RtcpSender::XrChunkBytes(uint16_t begin, uint16_t end)
{
    uint32_t n = static_cast<uint16_t>(end - begin) + 1u;
    uint32_t r = n % 15;
    return 2 * (n / 15) + (r == 0 ? 0 : (r <= 6 ? 1 : 2));
}

int32_t RtcpSender::SendXRLossRLE(uint32_t streamId, const RtcpPacketXRLossRLEItem& item)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_remote.find(streamId);
        if (it == m_remote.end()) {
            TARN_LOG(kTraceError, "wrong stream ID %u.", streamId);
            return -1;
        }
        RtcpPacketXRLossRLEItem& xr = it->second.xr;
        xr.beginSeq = item.beginSeq;
        xr.endSeq = item.endSeq;
        uint32_t count = XrChunkBytes(item.beginSeq, item.endSeq);
        // Keeps the copy within the chunk array when the range is longer than it can describe.
        // Clearing the array next ensures that a shorter report leaves no bits from an earlier
        // one.
        if (count > sizeof(xr.chunks)) {
            count = sizeof(xr.chunks);
        }
        xr.numChunkBytes = static_cast<uint16_t>(count);
        std::memset(xr.chunks, 0, sizeof(xr.chunks));
        if (memcpy_s(xr.chunks, sizeof(xr.chunks), item.chunks, count) != 0) {
            TARN_LOG(kTraceError, "memcpy_s fails.");
        }
        it->second.xrPending = 1;
    }
    Mark(kXr);
    return 0;
}

void RtcpSender::SendAudioNetInfo(const std::map<uint32_t, AudioNetInfo>& table)
{
    {
        WriteLockScoped guard(m_lock);
        // The new table replaces the old one, including entries that a full compound had left
        // unsent.
        m_audioNetInfo = table;
    }
    Mark(kAudioNetInfo);
}

void RtcpSender::SendOrsr(uint64_t nowMs, uint32_t streamId, uint32_t ssrc, const std::pair<SeqType, SeqType>& seqs,
                          uint32_t intervalMs)
{
    bool mark = false;
    {
        WriteLockScoped guard(m_lock);
        auto it = m_orsr.find(streamId);
        // A missing first number, or the same one as stored, asks for a repeat; a different number
        // starts a new request.
        bool resend = !seqs.first.IsValid() ||
                      (it != m_orsr.end() && it->second.first.IsValid() && it->second.first == seqs.first);
        if (resend) {
            if (it == m_orsr.end()) {
                TARN_LOG(kTraceError, "streamID :%u, is not in mapOrsr, size:%u", streamId,
                         static_cast<uint32_t>(m_orsr.size()));
                return;
            }
            OrsrInfo& e = it->second;
            // Repeats stop once Use4ResendOrsr has seen the acknowledgement, and are otherwise
            // spaced by intervalMs. With an interval of 50 and a last send at 1000, a call at 1040
            // does nothing and one at 1050 sends again.
            if (!e.acked && nowMs - e.lastSendTime >= intervalMs) {
                e.pending = 1;
                e.lastSendTime = nowMs;
                mark = true;
            }
        } else {
            OrsrInfo e;
            e.ssrc = ssrc;
            // The key carries on from the previous entry, so WriteOrsr gives the new request the
            // key that follows and does not start over.
            e.key = (it != m_orsr.end()) ? it->second.key : 0;
            e.first = seqs.first;
            e.second = seqs.second;
            e.pending = 1;
            e.acked = 0;
            e.lastSendTime = nowMs;
            e.hasSecond = 0;
            m_orsr[streamId] = e;
            mark = true;
        }
    }
    if (mark) {
        Mark(kOrsr);
    }
}

void RtcpSender::Use4ResendOrsr(uint32_t streamId, uint16_t key)
{
    WriteLockScoped guard(m_lock);
    auto it = m_orsr.find(streamId);
    if (it == m_orsr.end()) {
        TARN_LOG(kTraceError, "there is no streamID:%u, maybe delete?", streamId);
        return;
    }
    // WriteOrsr changes the key at every send, so an acknowledgement of an earlier send no longer
    // matches and does not stop the repeats.
    if (it->second.key == key) {
        it->second.acked = 1;
    }
}

void RtcpSender::SendOrsn(uint32_t streamId, const OrsrInfo& info)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_orsn.find(streamId);
        // Drops information older than what is stored. Multiplying by 4 spreads the 14-bit key
        // over 16 bits, so the 16-bit comparison wraps where the key does: 16383 becomes 65532 and
        // 1 becomes 4, which counts as 8 ahead. An equal key is accepted and replaces the entry.
        if (it != m_orsn.end() &&
            SystemU16Dif(static_cast<uint16_t>(info.key * 4), static_cast<uint16_t>(it->second.key * 4)) < 0) {
            return;
        }
        OrsrInfo e = info;
        e.pending = 1;
        m_orsn[streamId] = e;
    }
    Mark(kOrsn);
}

void RtcpSender::SendMaxSn(uint32_t streamId, uint32_t ssrc, uint32_t seqNum)
{
    // Zero withdraws the queued report for all streams, as they share one mark. The stored numbers
    // stay and go out with the next non-zero call.
    if (seqNum == 0) {
        m_marks[kMaxSn].store(false);
        return;
    }
    {
        WriteLockScoped guard(m_lock);
        MaxsnInfo& e = m_maxSn[streamId];
        e.ssrc = ssrc;
        e.seqNum = seqNum;
    }
    Mark(kMaxSn);
}

void RtcpSender::SendTmmbr(uint32_t bitrate)
{
    m_tmmbrBitrate = bitrate;
    m_tmmbrPerStream = false;
    Mark(kTmmbr);
}

int32_t RtcpSender::SendTmmbr(uint32_t streamId, uint32_t bitrate)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_remote.find(streamId);
        if (it == m_remote.end()) {
            TARN_LOG(kTraceWarn, "Find streamID %u err", streamId);
            return -1;
        }
        it->second.tmmbrPending = 1;
        it->second.tmmbrBitrate = bitrate;
    }
    m_tmmbrPerStream = true;
    Mark(kTmmbr);
    return 0;
}

void RtcpSender::SendTmmbn(uint32_t bitrate)
{
    m_tmmbnBitrate = bitrate;
    m_tmmbnSsrc = m_ownSsrc.load();
    m_tmmbnPerStream = false;
    Mark(kTmmbn);
}

int32_t RtcpSender::SendTmmbn(uint32_t localStreamId, uint32_t bitrate)
{
    {
        WriteLockScoped guard(m_lock);
        auto it = m_local.find(localStreamId);
        if (it == m_local.end()) {
            TARN_LOG(kTraceWarn, "Find streamID %u err", localStreamId);
            return -1;
        }
        it->second.tmmbnPending = 1;
        m_tmmbnSsrc = it->second.ssrc;
    }
    m_tmmbnBitrate = bitrate;
    m_tmmbnPerStream = true;
    Mark(kTmmbn);
    return 0;
}

void RtcpSender::SendBweParamForRl(const NetRecvStateForRl& state)
{
    {
        WriteLockScoped guard(m_lock);
        // There is a single APP slot, so a second call before the next build overwrites the first.
        // The name is four characters without a terminator.
        m_appSubtype = 21;
        std::memcpy(m_appName, "OVRL", 4);
        std::memset(m_appData, 0, sizeof(m_appData));
        std::memcpy(m_appData, state.data, sizeof(state.data));
        m_appLen = sizeof(state.data);
    }
    Mark(kApp);
}

// ---------------------------------------------------------------- queries

uint32_t RtcpSender::GetNackSendCnt(uint32_t streamId)
{
    // Counts NACK compounds sent for the stream, not the sequence numbers in them.
    ReadLockScoped guard(m_lock);
    auto it = m_nackCount.find(streamId);
    return it == m_nackCount.end() ? 0 : it->second;
}

// Maps the compact NTP time that a peer echoes back to the millisecond time at which that SR was
// written. RtcpReceiver::CalcRTT relies on 0 meaning "not known".
uint32_t RtcpSender::GetLastSrSendTime(uint32_t compactNtp)
{
    ReadLockScoped guard(m_lock);
    // A report block carries 0 when the peer has not yet received an SR, and an empty first slot
    // means none has been written here. Without this check, 0 would match an unused history slot.
    if (compactNtp == 0 || m_srHistory[0].first == 0) {
        return 0;
    }
    for (uint32_t i = 0; i < kSrHistory; ++i) {
        if (m_srHistory[i].first == compactNtp) {
            return m_srHistory[i].second;
        }
    }
    return 0;
}

uint32_t RtcpSender::GetFirRequestNum()
{
    ReadLockScoped guard(m_lock);
    uint32_t n = 0;
    for (const auto& kv : m_remote) {
        n += kv.second.firPending ? 1 : 0;
    }
    return n;
}

uint32_t RtcpSender::GetTmmbrReqNum()
{
    ReadLockScoped guard(m_lock);
    uint32_t n = 0;
    for (const auto& kv : m_remote) {
        n += kv.second.tmmbrPending ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------- encoders

uint32_t RtcpSender::EncodeNackItems(const std::vector<uint16_t>& seqs, uint8_t* out, uint32_t maxItems,
                                     uint32_t& consumed)
{
    // Packs ascending numbers into items of a first number and a bit mask of those after it. The
    // numbers 100, 101 and 103 become pid 100 with mask 0x0005. consumed tells how many input
    // numbers were covered, which is fewer than given when maxItems runs out.
    uint32_t items = 0;
    size_t i = 0;
    while (i < seqs.size() && items < maxItems) {
        uint16_t pid = seqs[i++];
        uint16_t blp = 0;
        uint16_t limit = static_cast<uint16_t>(pid + 16);
        // Offsets 1 to 15 join the current item; pid + 16 starts a new one. A number equal to or
        // before pid also starts a new item, so unsorted input costs space but is not lost. The
        // wrapping difference keeps 65535 and 0 in one item.
        while (i < seqs.size() && SystemU16Dif(limit, seqs[i]) > 0 && SystemU16Dif(seqs[i], pid) > 0) {
            blp = static_cast<uint16_t>(blp | (1u << (static_cast<uint16_t>(seqs[i] - pid) - 1)));
            ++i;
        }
        AssignUWord16ToBuffer(out + 4 * items, pid);
        AssignUWord16ToBuffer(out + 4 * items + 2, blp);
        ++items;
    }
    consumed = static_cast<uint32_t>(i);
    return items;
}

uint32_t RtcpSender::EncodeAppNackData(const std::vector<uint32_t>& seqs, uint8_t* out, uint32_t maxBytes,
                                       uint32_t& consumed)
{
    // Writes groups that share the upper 16 bits of the number, each with a count and four-byte
    // entries, the form RtcpReceiver::ParseAppNackData reads. Twenty numbers from 0x00010010 take
    // 8 bytes: high half 1, count 1, low half 0x0010 and word 0x8014. consumed may be less than
    // the input when maxBytes is reached.
    uint32_t pos = 0;
    size_t i = 0;
    while (i < seqs.size()) {
        // Opens a group only if its header and at least one entry fit, so no group goes out empty.
        if (pos + 4 + 4 > maxBytes) {
            break;
        }
        uint16_t high = static_cast<uint16_t>(seqs[i] >> 16);
        uint32_t groupPos = pos;
        AssignUWord16ToBuffer(out + pos, high);
        pos += 4;
        uint16_t count = 0;
        while (i < seqs.size() && static_cast<uint16_t>(seqs[i] >> 16) == high && count < 0xFFFF) {
            if (pos + 4 > maxBytes) {
                break;
            }
            uint32_t base = seqs[i];
            // Length of the run of directly following numbers.
            size_t j = i + 1;
            // A run ends where the upper half changes, because the entry stores only the lower
            // half, and at 0x7FFF numbers, because the length has 15 bits. The rest goes into the
            // next entry or group.
            while (j < seqs.size() && seqs[j] == seqs[j - 1] + 1 && (seqs[j] >> 16) == high &&
                   j - i < 0x7FFF) {
                ++j;
            }
            uint32_t run = static_cast<uint32_t>(j - i);
            uint16_t word;
            // A mask covers 15 numbers, so only a longer run is worth the run form.
            if (run > 15) {
                word = static_cast<uint16_t>(0x8000 | run);
                i = j;
            } else {
                word = 0x4000;
                ++i;
                // The mask reaches base + 14; base + 15 starts a new entry. Bit 14 is the base
                // itself, so the numbers 16 and 18 give 0x4000 plus 0x1000, which is 0x5000.
                while (i < seqs.size() && (seqs[i] >> 16) == high && seqs[i] > base && seqs[i] < base + 15) {
                    word = static_cast<uint16_t>(word | (1u << (14 - (seqs[i] - base))));
                    ++i;
                }
            }
            AssignUWord16ToBuffer(out + pos, static_cast<uint16_t>(base & 0xFFFF));
            AssignUWord16ToBuffer(out + pos + 2, word);
            pos += 4;
            ++count;
        }
        if (count == 0) {
            pos = groupPos;
            break;
        }
        // The count is known only now, so it goes into the place left free in the group header.
        AssignUWord16ToBuffer(out + groupPos + 2, count);
    }
    consumed = static_cast<uint32_t>(i);
    return pos;
}

// Fills at most 20 words, one for each index and kind with a non-zero count, so the caller's array
// must hold 20. If all counts are zero a default word is written, so the result is never empty.
uint32_t RtcpSender::EncodeAudioNetInfoWords(const AudioNetInfo& info, uint32_t* words)
{
    uint32_t n = 0;
    for (uint32_t idx = 0; idx < 10; ++idx) {
        for (uint32_t kind = 0; kind < 2; ++kind) {
            const AudioNetInfo::Item& it = info.items[idx + 10 * kind];
            if (it.count == 0) {
                continue;
            }
            // Kind sits in bit 30, index in bits 26 to 29, count in bits 14 to 25 and value in
            // bits 0 to 13. Kind 1, index 2, count 3 and value 100 give 0x4800C064.
            words[n++] = (kind << 30) | (idx << 26) | ((it.count & 0xFFF) << 14) | (it.value & 0x3FFF);
        }
    }
    if (n == 0) {
        words[n++] = kAudioNetInfoDefaultWord;
    }
    return n;
}

// ---------------------------------------------------------------- writers

int32_t RtcpSender::WriteReportBlocks(uint8_t* buf, uint32_t& pos, uint32_t first, uint32_t count)
{
    // first and count select streams by their position in the map. The order does not change while
    // m_lock is held, so WriteSr and WriteExtraRrs together cover each stream once. Callers must
    // have checked for 24 bytes per block.
    uint32_t idx = 0;
    for (const auto& kv : m_remote) {
        if (idx++ < first) {
            continue;
        }
        if (count-- == 0) {
            break;
        }
        const RtcpPacketReportBlockItem& b = kv.second.report;
        uint8_t* p = buf + pos;
        AssignUWord32ToBuffer(p, b.ssrc);
        p[4] = b.fractionLost;
        AssignUWord24ToBuffer(p + 5, b.cumulativeLost);
        AssignUWord32ToBuffer(p + 8, b.extHighestSeqNum);
        // The factor 90 turns a jitter in milliseconds into ticks of the 90 kHz clock that WriteSr
        // uses for its RTP timestamp.
        AssignUWord32ToBuffer(p + 12, b.jitter * 90);
        AssignUWord32ToBuffer(p + 16, b.lastSR);
        AssignUWord32ToBuffer(p + 20, b.delayLastSR);
        pos += 24;
    }
    return 0;
}

// The two failure codes differ for BuildRtcp: -2 still lets it send what is already in the buffer,
// while -1 makes it send nothing. On either, the buffer position and the SR history are unchanged.
int32_t RtcpSender::WriteSr(uint8_t* buf, uint32_t& pos)
{
    if (pos + 60 >= kMax) {
        TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
        return -2;
    }
    uint32_t total = static_cast<uint32_t>(m_remote.size());
    uint32_t blocks = total > kMaxReportBlocks ? kMaxReportBlocks : total;
    if (pos + 28 + 24 * blocks >= kMax) {
        TARN_LOG(kTraceError, "Len beyond %u, numOfRBs %d", pos, static_cast<int>(blocks));
        return -1;
    }
    uint32_t start = pos;
    uint32_t sec = 0, frac = 0;
    m_ntp(sec, frac);
    uint8_t* p = buf + pos;
    p[0] = static_cast<uint8_t>(0x80 + blocks);
    p[1] = kRtcpSR;
    AssignUWord32ToBuffer(p + 4, m_ownSsrc.load());
    AssignUWord32ToBuffer(p + 8, sec);
    AssignUWord32ToBuffer(p + 12, frac);
    // Converts the NTP time to a 90 kHz timestamp that wraps at 2^32. Dividing by 429496 turns the
    // fraction into steps of 0.1 ms, each worth 9 ticks: a fraction of 0x80000000 gives 5000
    // steps, or 45000 ticks, for half a second.
    AssignUWord32ToBuffer(p + 16, sec * 90000u + (frac / 429496u) * 9u);
    AssignUWord32ToBuffer(p + 20, m_packetCount);
    AssignUWord32ToBuffer(p + 24, m_octetCount);
    pos += 28;
    WriteReportBlocks(buf, pos, 0, blocks);
    // With one report block the packet is 52 bytes, so the length field becomes 12.
    AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));

    // Moves from the back so that no entry is overwritten before it is copied. The oldest falls
    // out, and a report that echoes it later finds no send time.
    for (uint32_t i = kSrHistory - 1; i > 0; --i) {
        m_srHistory[i] = m_srHistory[i - 1];
    }
    // The key is the same middle part of the NTP time that a peer quotes as its last SR, which is
    // what lets GetLastSrSendTime match it.
    m_srHistory[0].first = (sec << 16) | (frac >> 16);
    m_srHistory[0].second = ConvertNTPTimeToMS(sec, frac);
    return 0;
}

// Without blocks this writes an 8-byte report that only opens a compound. It changes nothing but
// the buffer and pos, and SendNackInternal depends on that when it calls here under a read lock.
int32_t RtcpSender::WriteRr(uint8_t* buf, uint32_t& pos, bool withBlocks)
{
    uint32_t total = withBlocks ? static_cast<uint32_t>(m_remote.size()) : 0;
    uint32_t blocks = total > kMaxReportBlocks ? kMaxReportBlocks : total;
    if (pos + 8 + 24 * blocks >= kMax) {
        TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
        return -2;
    }
    uint32_t start = pos;
    Header(buf + pos, static_cast<uint8_t>(0x80 + blocks), kRtcpRR, 0);
    AssignUWord32ToBuffer(buf + pos + 4, m_ownSsrc.load());
    pos += 8;
    WriteReportBlocks(buf, pos, 0, blocks);
    AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));
    return 0;
}

// Report blocks beyond the 31 the count field can hold go into further RRs.
int32_t RtcpSender::WriteExtraRrs(uint8_t* buf, uint32_t& pos)
{
    uint32_t total = static_cast<uint32_t>(m_remote.size());
    // With 70 streams, the first report holds 31 blocks and this loop adds packets of 31 and 8.
    for (uint32_t first = kMaxReportBlocks; first < total; first += kMaxReportBlocks) {
        uint32_t blocks = total - first > kMaxReportBlocks ? kMaxReportBlocks : total - first;
        if (pos + 8 + 24 * blocks >= kMax) {
            TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
            return -2;
        }
        uint32_t start = pos;
        Header(buf + pos, static_cast<uint8_t>(0x80 + blocks), kRtcpRR, 0);
        AssignUWord32ToBuffer(buf + pos + 4, m_ownSsrc.load());
        pos += 8;
        WriteReportBlocks(buf, pos, first, blocks);
        AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));
    }
    return 0;
}

int32_t RtcpSender::WriteSdes(uint8_t* buf, uint32_t& pos)
{
    uint32_t n = static_cast<uint32_t>(m_cname.size());
    // The length field of the item is a single byte, so a longer name is cut at 255.
    if (n > 255) {
        n = 255;
    }
    // The item list must end with at least one zero byte and fill a whole word, so 1 to 4 zeros
    // follow. A 5-byte name takes 1 zero and 16 bytes in all; a 6-byte name takes 4 zeros and 20
    // bytes.
    uint32_t zeros = 4 - ((10 + n) % 4);
    uint32_t len = 10 + n + zeros;
    if (pos + len >= kMax) {
        TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
        return -2;
    }
    uint8_t* p = buf + pos;
    Header(p, 0x81, kRtcpSDES, static_cast<uint16_t>(len / 4 - 1));
    AssignUWord32ToBuffer(p + 4, m_ownSsrc.load());
    // Item type 1 is CNAME in RFC 3550.
    p[8] = 1;
    p[9] = static_cast<uint8_t>(n);
    if (n != 0 && memcpy_s(p + 10, kMax - pos - 10, m_cname.data(), n) != 0) {
        TARN_LOG(kTraceError, "memcpy_s fails.");
    }
    std::memset(p + 10 + n, 0, zeros);
    pos += len;
    return 0;
}

int32_t RtcpSender::WriteFir(uint8_t* buf, uint32_t& pos)
{
    uint32_t pending = 0;
    for (const auto& kv : m_remote) {
        pending += kv.second.firPending ? 1 : 0;
    }
    if (pending == 0) {
        return 0;
    }
    if (pos + 12 + 8 * pending >= kMax) {
        TARN_LOG(kTraceWarn, "Lenth beyond %u, send ssrc num %d", pos, static_cast<int>(pending));
        return -2;
    }
    uint64_t now = m_now();
    uint32_t start = pos;
    Header(buf + pos, 0x84, kRtcpPSFB, 0);
    AssignUWord32ToBuffer(buf + pos + 4, m_ownSsrc.load());
    // In a FIR the media SSRC of the header is 0, because each entry names its own target.
    AssignUWord32ToBuffer(buf + pos + 8, 0);
    pos += 12;
    bool left = false;
    for (auto& kv : m_remote) {
        RemoteStream& s = kv.second;
        if (!s.firPending) {
            continue;
        }
        // The time since the stream's last new sequence number decides what happens. Below 3 ms
        // the entry waits, from 3 to 16 ms the same number is sent again as a repeat, and from 17
        // ms on the number goes up. A stream without an earlier FIR gets the largest value and so
        // a new number. Repeats leave lastFirTime alone, so they do not extend the window.
        uint32_t e = s.hasFirTime ? static_cast<uint32_t>(now - s.lastFirTime) : 0xFFFFFFFFu;
        if (e < 3) {
            left = true;
            continue;
        }
        if (e >= 17) {
            ++s.firSeq;
            s.lastFirTime = now;
            s.hasFirTime = true;
        }
        AssignUWord32ToBuffer(buf + pos, s.ssrc);
        buf[pos + 4] = s.firSeq;
        buf[pos + 5] = buf[pos + 6] = buf[pos + 7] = 0;
        pos += 8;
        s.firPending = 0;
    }
    if (pos == start + 12) {
        // Takes the header back, since a FIR without entries would ask for nothing.
        pos = start;  // every entry waits
    } else {
        AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));
        m_firSent.fetch_add(1);
    }
    if (left) {
        // Stage1 has already taken the mark, so without this the waiting entries would not be
        // looked at again until another request came.
        Mark(kFir);
    }
    return 0;
}

// Writes streams with a new value as well as those whose value has not been acknowledged, so the
// same method serves first sends and repeats. If room runs out, streams already written stay
// awaiting and are written again on the next attempt.
int32_t RtcpSender::WriteRpsis(uint8_t* buf, uint32_t& pos, uint64_t now)
{
    for (auto& kv : m_remote) {
        RemoteStream& s = kv.second;
        if (!s.rpsiPending && !s.rpsiAwaiting) {
            continue;
        }
        if (pos + 16 >= kMax) {
            TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
            return -2;
        }
        Header(buf + pos, 0x83, kRtcpPSFB, 3);
        AssignUWord32ToBuffer(buf + pos + 4, m_ownSsrc.load());
        AssignUWord32ToBuffer(buf + pos + 8, s.ssrc);
        AssignUWord32ToBuffer(buf + pos + 12, s.rpsiValue);
        pos += 16;
        s.rpsiPending = 0;
        s.rpsiAwaiting = 1;
    }
    m_rpsiRepeating = true;
    // Reached only when all streams fitted. After a failure the old time stays, so a due repeat is
    // tried again at the next build.
    m_lastRpsiTime = now;
    return 0;
}

// An acknowledgement is sent once and not repeated. Each flag is cleared as its packet is written,
// so after -2 the next build carries on with the rest.
int32_t RtcpSender::WriteRpsiAcks(uint8_t* buf, uint32_t& pos)
{
    for (auto& kv : m_local) {
        LocalStream& s = kv.second;
        if (!s.ackPending) {
            continue;
        }
        if (pos + 16 >= kMax) {
            TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
            return -2;
        }
        Header(buf + pos, 0x86, kRtcpPSFB, 3);
        AssignUWord32ToBuffer(buf + pos + 4, m_ownSsrc.load());
        AssignUWord32ToBuffer(buf + pos + 8, s.ssrc);
        AssignUWord32ToBuffer(buf + pos + 12, s.pictureId);
        pos += 16;
        s.ackPending = 0;
    }
    return 0;
}

int32_t RtcpSender::WriteApp(uint8_t* buf, uint32_t& pos)
{
    // Rounds up to whole words, 5 bytes to 8 for example, and the area is zeroed below so the
    // filler is defined. The length field is 2 plus the data words: three header words less the
    // one RTCP leaves out.
    uint32_t dataLen = (m_appLen + 3u) & ~3u;
    if (pos + 12 + dataLen >= kMax) {
        TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
        return -2;
    }
    uint8_t* p = buf + pos;
    Header(p, static_cast<uint8_t>(0x80 + (m_appSubtype & 0x1F)), kRtcpAPP, static_cast<uint16_t>(2 + dataLen / 4));
    AssignUWord32ToBuffer(p + 4, m_ownSsrc.load());
    std::memcpy(p + 8, m_appName, 4);
    std::memset(p + 12, 0, dataLen);
    if (m_appLen != 0 && memcpy_s(p + 12, kMax - pos - 12, m_appData, m_appLen) != 0) {
        TARN_LOG(kTraceError, "memcpy_s fails.");
    }
    pos += 12 + dataLen;
    return 0;
}

int32_t RtcpSender::WriteAudioNetInfo(uint8_t* buf, uint32_t& pos)
{
    while (!m_audioNetInfo.empty()) {
        auto it = m_audioNetInfo.begin();
        // Ten indexes times two kinds is the most that EncodeAudioNetInfoWords can produce.
        uint32_t words[20];
        uint32_t n = EncodeAudioNetInfoWords(it->second, words);
        if (pos > 1247 || pos + 12 + 4 * n >= kMax) {
            TARN_LOG(kTraceWarn, "Lenth beyond %u", pos);
            return -2;
        }
        Header(buf + pos, 0x86, kRtcpRTPFB, static_cast<uint16_t>(2 + n));
        AssignUWord32ToBuffer(buf + pos + 4, m_ownSsrc.load());
        AssignUWord32ToBuffer(buf + pos + 8, it->first);
        for (uint32_t i = 0; i < n; ++i) {
            AssignUWord32ToBuffer(buf + pos + 12 + 4 * i, words[i]);
        }
        pos += 12 + 4 * n;
        // Erased only after it has been written, so a full compound leaves the remaining entries
        // for the next build.
        m_audioNetInfo.erase(it);
    }
    return 0;
}

int32_t RtcpSender::WriteXrs(uint8_t* buf, uint32_t& pos)
{
    for (auto& kv : m_remote) {
        RemoteStream& s = kv.second;
        if (!s.xrPending) {
            continue;
        }
        // Three chunk bytes give an area of 4 and a packet of 24 bytes. The packet's length field
        // is then 5 and the block's own length field 3.
        uint32_t area = (s.xr.numChunkBytes + 3u) & ~3u;
        if (area > kMaxXrChunkArea) {
            TARN_LOG(kTraceWarn, "XR item of stream %u too large, %u chunk bytes, dropped", kv.first,
                     static_cast<uint32_t>(s.xr.numChunkBytes));
            // Clearing the flag matters: an item that can never fit would otherwise return -2 at
            // every build and hold up everything behind it.
            s.xrPending = 0;
            continue;
        }
        uint32_t len = 8 + 12 + area;
        if (pos + len > kMax - 1) {
            TARN_LOG(kTraceWarn, "Now pos %d, packet len %d, beyond.", static_cast<int>(pos), static_cast<int>(len));
            return -2;
        }
        uint8_t* p = buf + pos;
        Header(p, 0x80, kRtcpXR, static_cast<uint16_t>(len / 4 - 1));
        AssignUWord32ToBuffer(p + 4, m_ownSsrc.load());
        // Block type 1 is the Loss RLE report of RFC 3611.
        p[8] = 1;
        p[9] = 0;
        AssignUWord16ToBuffer(p + 10, static_cast<uint16_t>((len - 8) / 4 - 1));
        AssignUWord32ToBuffer(p + 12, s.ssrc);
        AssignUWord16ToBuffer(p + 16, s.xr.beginSeq);
        AssignUWord16ToBuffer(p + 18, s.xr.endSeq);
        std::memset(p + 20, 0, area);
        std::memcpy(p + 20, s.xr.chunks, s.xr.numChunkBytes);
        for (uint32_t c = 0; c < area; c += 2) {
            p[20 + c] |= 0x80;  // every chunk, the filler too, is a bit vector
        }
        pos += len;
        s.xrPending = 0;
    }
    return 0;
}

int32_t RtcpSender::WriteMaxSn(uint8_t* buf, uint32_t& pos)
{
    if (pos + 12 >= kMax) {
        return -2;
    }
    uint32_t start = pos;
    pos += 12;
    int32_t ret = 0;
    // The table is not emptied, so each report lists all streams seen so far with their latest
    // number.
    for (const auto& kv : m_maxSn) {
        if (pos + 8 > kMax) {
            ret = -2;
            break;
        }
        AssignUWord32ToBuffer(buf + pos, kv.second.ssrc);
        AssignUWord32ToBuffer(buf + pos + 4, kv.second.seqNum);
        pos += 8;
    }
    // Written after the loop because the length depends on how many entries fitted. It is written
    // on -2 as well, so the entries already in the buffer form a complete packet; two entries give
    // a length of 6.
    Header(buf + start, 0x96, kRtcpRTPFB, static_cast<uint16_t>(2 + (pos - start - 12) / 4));
    AssignUWord32ToBuffer(buf + start + 4, m_ownSsrc.load());
    AssignUWord32ToBuffer(buf + start + 8, 0);
    return ret;
}

int32_t RtcpSender::WriteOrsr(uint8_t* buf, uint32_t& pos)
{
    if (pos + 12 >= kMax) {
        return -2;
    }
    // One FMT for the whole packet: with any second number every item
    // carries the second field, as the reader expects.
    bool withSecond = false;
    for (const auto& kv : m_orsr) {
        if (kv.second.pending && kv.second.second.IsValid()) {
            withSecond = true;
        }
    }
    uint32_t start = pos;
    pos += 12;
    int32_t ret = 0;
    for (auto& kv : m_orsr) {
        OrsrInfo& e = kv.second;
        if (!e.pending) {
            continue;
        }
        // WriteOrsrItem reads this flag, so it is refreshed before the copy is taken.
        e.hasSecond = e.second.IsValid() ? 1 : 0;
        // Keys run from 1 to 16383 and then start at 1 again; 0 only marks an entry that has not
        // been sent. Every send gets a new key, repeats included, which lets Use4ResendOrsr tell
        // the latest send from earlier ones.
        uint16_t nextKey = static_cast<uint16_t>(e.key >= 16383 ? 1 : e.key + 1);
        // Works on a copy, so that the stored key moves on only if the item is really written.
        OrsrInfo item = e;
        item.key = nextKey;
        uint32_t len = OrsrItemLen(item, withSecond);
        if (pos + len > kMax) {
            ret = -2;  // stays pending for the next compound
            break;
        }
        WriteOrsrItem(buf + pos, item, withSecond);
        pos += len;
        e.key = nextKey;
        e.pending = 0;
    }
    Header(buf + start, withSecond ? 0x97 : 0x94, kRtcpRTPFB, static_cast<uint16_t>(2 + (pos - start - 12) / 4));
    AssignUWord32ToBuffer(buf + start + 4, m_ownSsrc.load());
    AssignUWord32ToBuffer(buf + start + 8, 0);
    if (ret != 0) {
        // Stage3 has taken the mark and leaves it to this method to set it again for the items
        // left over.
        Mark(kOrsr);
    }
    return ret;
}

int32_t RtcpSender::WriteOrsn(uint8_t* buf, uint32_t& pos)
{
    if (pos + 12 >= kMax) {
        return -2;
    }
    uint32_t start = pos;
    pos += 12;
    int32_t ret = 0;
    for (auto& kv : m_orsn) {
        OrsrInfo& e = kv.second;
        if (!e.pending) {
            continue;
        }
        // The reply carries one number and the key as stored. Unlike in WriteOrsr the key is not
        // advanced, since it identifies the request being answered.
        uint32_t len = OrsrItemLen(e, false);
        if (pos + len > kMax) {
            ret = -2;
            break;
        }
        WriteOrsrItem(buf + pos, e, false);
        pos += len;
        e.pending = 0;
    }
    Header(buf + start, 0x95, kRtcpRTPFB, static_cast<uint16_t>(2 + (pos - start - 12) / 4));
    AssignUWord32ToBuffer(buf + start + 4, m_ownSsrc.load());
    AssignUWord32ToBuffer(buf + start + 8, 0);
    // A complete reply empties the table. After a partial one the entries stay, and their pending
    // flags separate those sent from those still to go.
    if (ret == 0) {
        m_orsn.clear();
    } else {
        Mark(kOrsn);
    }
    return ret;
}

// ---------------------------------------------------------------- stages

int32_t RtcpSender::Stage1(uint8_t* buf, uint32_t& pos)
{
    if (TakeMark(kSr)) {
        // An SR carries the same report blocks, so a waiting RR would only repeat them and is
        // withdrawn.
        m_marks[kRr].store(false);
        m_rrHasBlocks.store(false);
        int32_t r = WriteSr(buf, pos);
        if (r != 0) {
            Mark(kSr);
            return r;
        }
        if ((r = WriteExtraRrs(buf, pos)) != 0 || (r = WriteSdes(buf, pos)) != 0) {
            return r;
        }
    } else if (TakeMark(kRr)) {
        // Reads and clears the flag in one step; it is put back below if the RR does not fit, so
        // that the retry does not go out without its blocks.
        bool blocks = m_rrHasBlocks.exchange(false);
        int32_t r = WriteRr(buf, pos, blocks);
        if (r != 0) {
            Mark(kRr);
            if (blocks) {
                m_rrHasBlocks.store(true);
            }
            return r;
        }
        if (blocks && (r = WriteExtraRrs(buf, pos)) != 0) {
            return r;
        }
        // After an RR the name is optional and left out when empty, whereas an SR is followed by
        // an SDES in any case.
        if (!m_cname.empty() && (r = WriteSdes(buf, pos)) != 0) {
            return r;
        }
    }
    if (TakeMark(kFir)) {
        int32_t r = WriteFir(buf, pos);
        if (r != 0) {
            Mark(kFir);
            return r;
        }
    }
    return 0;
}

// A compound carries at most one of three things: new RPSI values, a repeat of unacknowledged
// ones, or RPSI acknowledgements. The kRpsiAck mark is not taken when one of the first two runs,
// so acknowledgements wait for a later build.
int32_t RtcpSender::Stage2(uint8_t* buf, uint32_t& pos)
{
    uint64_t now = m_now();
    int32_t r = 0;
    if (TakeMark(kRpsi)) {
        if ((r = WriteRpsis(buf, pos, now)) != 0) {
            Mark(kRpsi);
            return r;
        }
    } else if (m_rpsiRepeating && now - m_lastRpsiTime >= 100) {
        if ((r = WriteRpsis(buf, pos, now)) != 0) {
            return r;
        }
    } else if (TakeMark(kRpsiAck)) {
        if ((r = WriteRpsiAcks(buf, pos)) != 0) {
            Mark(kRpsiAck);
            return r;
        }
    }
    if (TakeMark(kApp)) {
        if ((r = WriteApp(buf, pos)) != 0) {
            Mark(kApp);
            return r;
        }
    }
    if (TakeMark(kAudioNetInfo)) {
        if ((r = WriteAudioNetInfo(buf, pos)) != 0) {
            Mark(kAudioNetInfo);
            return r;
        }
    }
    if (TakeMark(kXr)) {
        if ((r = WriteXrs(buf, pos)) != 0) {
            Mark(kXr);
            return r;
        }
    }
    return 0;
}

// Only the kMaxSn mark is set again here. WriteOrsr and WriteOrsn set theirs themselves when items
// are left over.
int32_t RtcpSender::Stage3(uint8_t* buf, uint32_t& pos)
{
    int32_t r = 0;
    if (TakeMark(kMaxSn)) {
        if ((r = WriteMaxSn(buf, pos)) != 0) {
            Mark(kMaxSn);
            return r;
        }
    }
    if (TakeMark(kOrsr)) {
        if ((r = WriteOrsr(buf, pos)) != 0) {
            return r;
        }
    }
    if (TakeMark(kOrsn)) {
        if ((r = WriteOrsn(buf, pos)) != 0) {
            return r;
        }
    }
    return 0;
}

// Returns 0 when a compound was built and -1 when there was no work, no buffer or nothing to send.
// The two counters go into the next SR as they are passed in.
int32_t RtcpSender::BuildRtcp(uint32_t packetCount, uint32_t octetCount)
{
    // TMMBR and TMMBN are never built: their marks alone are no work, and
    // no buffer is taken for them.
    bool any = false;
    for (uint32_t k = 0; k < kKindCount; ++k) {
        if (k != kTmmbr && k != kTmmbn) {
            any = any || m_marks[k].load();
        }
    }
    // Repeats of RPSI do not set a mark, so their timer is checked separately. Without that, an
    // idle sender would stop repeating.
    if (!any && !(m_rpsiRepeating && m_now() - m_lastRpsiTime >= 100)) {
        return -1;
    }
    m_packetCount = packetCount;
    m_octetCount = octetCount;
    BufferWrapper<RtpPacket>* w = m_pool != nullptr ? m_pool->AcquireBuffer(0) : nullptr;
    if (w == nullptr) {
        TARN_LOG(kTraceError, "acquirbuffer failed when build rtcp");
        return -1;
    }
    // This reference keeps the buffer alive during the callback and is released at the end. A
    // callback that keeps the buffer longer needs a reference of its own.
    w->IncReference();
    RtpPacket& pkt = *w->element;
    // Pool buffers are reused, so fields left from an earlier packet are reset first.
    pkt = RtpPacket();
    uint8_t* buf = pkt.data;
    uint32_t pos = 0;
    int32_t r;
    {
        WriteLockScoped guard(m_lock);
        r = Stage1(buf, pos);
        if (r == 0) {
            r = Stage2(buf, pos);
        }
        if (r == 0) {
            r = Stage3(buf, pos);
        }
    }
    int32_t result = -1;
    // A result of -2 means the compound is full but what it holds is complete, so it is sent. pos
    // can also be 0 when a mark was set but its entries are gone or still waiting.
    if (r != -1 && pos != 0) {
        pkt.length = pos;
        if (m_callback != nullptr) {
            m_callback->SendRtcpPacket(w);
        }
        result = 0;
    }
    w->DecReference();
    return result;
}

// ---------------------------------------------------------------- NACK

#if defined(TARN_BUILD_CARRIER)
int32_t RtcpSender::SendNack(uint32_t streamId, uint32_t recvSsrc, const TarnPacketId& packetId,
                             const std::list<SeqType>& seqs)
{
    return SendNackInternal(streamId, recvSsrc, packetId, 0, seqs);
}
#else
int32_t RtcpSender::SendNack(uint32_t streamId, const QueltoStreamInfo& info, const std::list<SeqType>& seqs)
{
    return SendNackInternal(streamId, info.recvSsrc, info.packetId, info.value, seqs);
}
#endif

int32_t RtcpSender::SendNackInternal(uint32_t streamId, uint32_t recvSsrc, const TarnPacketId& packetId,
                                     uint32_t value, const std::list<SeqType>& seqs)
{
#if defined(TARN_BUILD_CARRIER)
    const int32_t dropLevel = kTraceDebug;
#else
    const int32_t dropLevel = kTraceWarn;
#endif
    // Returns how many numbers from the front of the list were sent, so the caller can tell which
    // are left over. Failures are -1 for an empty list, -2 for no buffer and -3 when nothing could
    // be written.
    if (seqs.empty()) {
        return -1;
    }
    BufferWrapper<RtpPacket>* w = m_pool != nullptr ? m_pool->AcquireBuffer(0) : nullptr;
    if (w == nullptr) {
        TARN_LOG(kTraceError, "acquireBuf failed when sendNack");
        return -2;
    }
    w->IncReference();
    RtpPacket& pkt = *w->element;
    pkt = RtpPacket();
    pkt.connectionId = static_cast<int32_t>(packetId.connectionId);
    pkt.streamId = static_cast<int32_t>(packetId.streamId);
    pkt.ssrc = value;
    pkt.nackFlag = 1;
    uint8_t* buf = pkt.data;
    uint32_t pos = 0;
    int32_t consumed = -3;
    {
        // Reading is enough, because WriteRr without blocks and WriteSdes change no members. The
        // lock ends before the callback and before the write lock further down, which could not be
        // taken while this one is held.
        ReadLockScoped guard(m_lock);
        if (WriteRr(buf, pos, false) == 0 && WriteSdes(buf, pos) == 0) {
            // The first number decides the format for the whole list, so one call must not mix
            // 16-bit and larger numbers.
            if (seqs.front().IsBigSeqNumMode()) {
                std::vector<uint32_t> nums;
                nums.reserve(seqs.size());
                for (const SeqType& s : seqs) {
                    nums.push_back(static_cast<uint32_t>(s.SeqNum()));
                }
                uint8_t scratch[kRtcpMaxCompound];
                uint32_t used = 0;
                uint32_t room = kMax - pos - 12;
                // Leaves 12 bytes for the APP header and rounds down to whole words, since the
                // packet length is counted in words.
                uint32_t maxData = room < kMaxAppNackData ? (room & ~3u) : kMaxAppNackData;
                uint32_t dataLen = EncodeAppNackData(nums, scratch, maxData, used);
                if (used < nums.size()) {
                    TARN_LOG(dropLevel, "Drop nack from sn %llu, cur %u, total %u, maxDataLen %u",
                             static_cast<unsigned long long>(nums[used]), used, static_cast<uint32_t>(nums.size()),
                             maxData);
                }
                if (used > 0) {
                    uint8_t* p = buf + pos;
                    Header(p, 0x97, kRtcpAPP, static_cast<uint16_t>(2 + dataLen / 4));
                    // An APP packet has a single SSRC field, which names the stream to resend. The
                    // 16-bit form below has two and puts the own SSRC first.
                    AssignUWord32ToBuffer(p + 4, recvSsrc);
                    std::memcpy(p + 8, "OVGG", 4);
                    if (memcpy_s(p + 12, kMax - pos - 12, scratch, dataLen) != 0) {
                        TARN_LOG(kTraceError, "memcpy_s fails.");
                    }
                    pos += 12 + dataLen;
                    consumed = static_cast<int32_t>(used);
                }
            } else {
                std::vector<uint16_t> nums;
                nums.reserve(seqs.size());
                for (const SeqType& s : seqs) {
                    nums.push_back(s.LowSeqNum());
                }
                uint32_t room = (kMax - pos - 12) / 4;
                uint32_t maxItems = room < kMaxNackItems ? room : kMaxNackItems;
                uint32_t used = 0;
                uint8_t* p = buf + pos;
                uint32_t items = EncodeNackItems(nums, p + 12, maxItems, used);
                if (used < nums.size()) {
                    TARN_LOG(dropLevel, "Drop nack from sn %u, cur %u, total %u", nums[used], used,
                             static_cast<uint32_t>(nums.size()));
                }
                if (items > 0) {
                    p[0] = 0x81;
                    p[1] = kRtcpRTPFB;
                    p[2] = 0;
                    // Only the low byte of the length is written and the high byte is fixed at 0,
                    // so kMaxNackItems must not exceed 253.
                    p[3] = static_cast<uint8_t>(2 + items);
                    AssignUWord32ToBuffer(p + 4, m_ownSsrc.load());
                    AssignUWord32ToBuffer(p + 8, recvSsrc);
                    pos += 12 + 4 * items;
                    consumed = static_cast<int32_t>(used);
                }
            }
        }
    }
    // consumed still holds its initial -3 if the report or the name did not fit, or if no number
    // could be encoded. The buffer is released without being sent.
    if (consumed < 0) {
        TARN_LOG(kTraceError, "Build streamID %u", streamId);
        w->DecReference();
        return -3;
    }
    pkt.length = pos;
    if (m_callback != nullptr) {
        m_callback->SendNackRtcpPacket(w);
    }
    {
        WriteLockScoped guard(m_lock);
        ++m_nackCount[streamId];
    }
    w->DecReference();
    return consumed;
}

}  // namespace tarn
