/*
 * Keeps the latest RTCP feedback per stream until other code picks it up. Streams are first
 * registered with an SSRC; feedback that names an SSRC is then matched to a stream id, and refused
 * if there is none. Feedback about what this side sends lands in the local table, answers to its
 * own requests in the remote one. Mark fields record that a value has arrived. One read-write lock
 * covers both tables and the connection-wide fields, so lookup and update happen in one step.
 */
#include "rtcp/rtcp_packet_info.h"

#include <cstring>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "zorvic.h"

namespace tarn {

// CheckSetFIRItem reads the time through m_now, so whatever is stored here decides its clock.
RtcpPacketInfo::RtcpPacketInfo() : m_now(&SteadyMS) {}

// Walks the table, and the caller must already hold m_lock. Ids with the top bit set are passed
// over even if their SSRC matches: 0x7FFFFFFF can be found, 0x80000000 cannot.
uint32_t RtcpPacketInfo::FindLocalLocked(uint32_t ssrc) const
{
    for (const auto& kv : m_local) {
        if (kv.first < 0x80000000u && kv.second.ssrc == ssrc) {
            return kv.first;
        }
    }
    return kNoStream;
}

// Same search and same id limit as FindLocalLocked, on the remote table.
uint32_t RtcpPacketInfo::FindRemoteLocked(uint32_t ssrc) const
{
    for (const auto& kv : m_remote) {
        if (kv.first < 0x80000000u && kv.second.ssrc == ssrc) {
            return kv.first;
        }
    }
    return kNoStream;
}

void RtcpPacketInfo::SetLocalStreamSSRC(uint32_t streamId, uint32_t ssrc)
{
    WriteLockScoped guard(m_lock);
    // Creates the entry if the id is new. For a known id only the SSRC changes; its stored report,
    // FIR state and marks stay.
    m_local[streamId].ssrc = ssrc;
}

void RtcpPacketInfo::RemoveLocalStreamSSRC(uint32_t streamId)
{
    WriteLockScoped guard(m_lock);
    // Drops all feedback held for the stream along with its SSRC; an unknown id has no effect.
    m_local.erase(streamId);
}

void RtcpPacketInfo::SetRemoteStreamSSRC(uint32_t streamId, uint32_t ssrc)
{
    WriteLockScoped guard(m_lock);
    // As with local streams, a changed SSRC leaves the other remote state in place.
    m_remote[streamId].ssrc = ssrc;
}

void RtcpPacketInfo::RemoveRemoteStreamSSRC(uint32_t streamId)
{
    WriteLockScoped guard(m_lock);
    m_remote.erase(streamId);
}

// The lock is gone when this returns, so the id may be stale by the time it is used. That is why
// the update methods here search again under their own write lock.
uint32_t RtcpPacketInfo::FindReportBlockKeyBySsrc(uint32_t ssrc)
{
    ReadLockScoped guard(m_lock);
    return FindLocalLocked(ssrc);
}

uint32_t RtcpPacketInfo::FindRemoteStreamBySsrc(uint32_t ssrc)
{
    ReadLockScoped guard(m_lock);
    return FindRemoteLocked(ssrc);
}

bool RtcpPacketInfo::AddReportInfo(const RTCPReportBlockInformation& info)
{
    WriteLockScoped guard(m_lock);
    // A peer's report block describes a stream sent from here, hence the local table.
    uint32_t id = FindLocalLocked(info.block.ssrc);
    if (id == kNoStream) {
        TARN_LOG(kTraceError, "remote rb ssrc %u err.", info.block.ssrc);
        return false;
    }
    // The id was just found under this same lock, so the index operator cannot create an empty
    // entry.
    LocalStream& s = m_local[id];
    s.hasReport = 1;
    s.report = info.block;
    s.lastRtt = info.lastRtt;
    s.rtt = info.rtt;
    return true;
}

void RtcpPacketInfo::AddExtendedReportInfo(uint8_t a, uint16_t b, uint16_t c, uint8_t d)
{
    WriteLockScoped guard(m_lock);
    m_extValues8a = a;
    m_extValues16a = b;
    m_extValues16b = c;
    m_extValues8b = d;
    // Set after the four values, under the same lock, so a reader holding the lock sees the mark
    // only with a full set.
    m_extMark = 1;
}

void RtcpPacketInfo::AddApplicationData(const uint8_t* data, uint16_t length)
{
    // Oversized data is refused as a whole, and the previously stored data and length remain.
    if (length > sizeof(m_appData)) {
        return;
    }
    WriteLockScoped guard(m_lock);
    // With length 0 the copy is skipped, so data is not read and the stored length simply becomes
    // 0.
    if (length != 0 && memcpy_s(m_appData, sizeof(m_appData), data, length) != 0) {
        TARN_LOG(kTraceError, "memcpy_s fails.");
        return;
    }
    m_appLen = length;
}

void RtcpPacketInfo::AddNACKPacket(uint16_t id)
{
    WriteLockScoped guard(m_lock);
    // Index 255 is the last one filled; further ids are dropped without telling the caller until
    // ResetNACKPacketIdArray runs.
    if (m_nackIdCount <= 255) {
        m_nackIds[m_nackIdCount++] = id;
    }
}

void RtcpPacketInfo::ResetNACKPacketIdArray()
{
    WriteLockScoped guard(m_lock);
    // Only the count is reset; the old ids stay in the array until new ones overwrite them.
    m_nackIdCount = 0;
}

bool RtcpPacketInfo::CheckSetFIRItem(const RtcpPacketPSFBFIRItem& item)
{
    WriteLockScoped guard(m_lock);
    uint32_t id = FindLocalLocked(item.ssrc);
    if (id == kNoStream) {
        TARN_LOG(kTraceError, "remote ssrc %u err.", item.ssrc);
        return false;
    }
    LocalStream& s = m_local[id];
    // Refuses a request while an accepted one is still pending, and also one repeating the last
    // accepted number. hasFir keeps the initial firSeq from counting as a match.
    if (s.firPending || (s.hasFir && s.firSeq == item.seqNum)) {
        TARN_LOG(kTraceError, "repeat ssrc %u err. seq %u", item.ssrc, static_cast<uint32_t>(s.firSeq));
        return false;
    }
    uint64_t now = m_now();
    // Measured from the last accepted request: after one at 1000, a new number at 1017 is refused
    // and at 1018 accepted. Refused requests do not move the window.
    if (s.hasFir && now - s.firTime <= 17) {
        TARN_LOG(kTraceError, "too short, remote ssrc %u err.", item.ssrc);
        return false;
    }
    s.firSeq = item.seqNum;
    s.firTime = now;
    s.hasFir = true;
    s.firPending = 1;
    return true;
}

bool RtcpPacketInfo::CheckSetTmmbrItem(const RtcpPacketRTPFBTMMBRItem& item)
{
    WriteLockScoped guard(m_lock);
    uint32_t id = FindLocalLocked(item.ssrc);
    if (id == kNoStream) {
        TARN_LOG(kTraceError, "remote ssrc %u err.", item.ssrc);
        return false;
    }
    // A newer request replaces the older bitrate, so only the last one is kept.
    m_local[id].tmmbrBitrate = item.bitrate;
    m_local[id].tmmbrMark = 1;
    return true;
}

bool RtcpPacketInfo::CheckSetTmmbnItem(const RtcpPacketRTPFBTMMBNItem& item)
{
    WriteLockScoped guard(m_lock);
    // This notification answers a request about a stream received here, so the SSRC is looked up
    // among the remote streams.
    uint32_t id = FindRemoteLocked(item.ssrc);
    if (id == kNoStream) {
        TARN_LOG(kTraceError, "remote ssrc %u err.", item.ssrc);
        return false;
    }
    m_remote[id].tmmbnBitrate = item.bitrate;
    m_remote[id].tmmbnMark = 1;
    return true;
}

bool RtcpPacketInfo::AppendNack(uint32_t mediaSsrc, uint16_t seq)
{
    WriteLockScoped guard(m_lock);
    uint32_t id = FindLocalLocked(mediaSsrc);
    if (id == kNoStream) {
        return false;
    }
    // Sequence numbers are kept in arrival order, duplicates included.
    m_local[id].nackList.push_back(seq);
    return true;
}

bool RtcpPacketInfo::SetRpsi(uint32_t mediaSsrc, uint32_t value)
{
    WriteLockScoped guard(m_lock);
    uint32_t id = FindLocalLocked(mediaSsrc);
    if (id == kNoStream) {
        return false;
    }
    m_local[id].rpsiValue = value;
    m_local[id].rpsiMark = 1;
    return true;
}

bool RtcpPacketInfo::SetRpsiAck(uint32_t ssrc, uint32_t value)
{
    WriteLockScoped guard(m_lock);
    // An acknowledgement concerns a remote stream, whereas SetRpsi stores its value on a local
    // one.
    uint32_t id = FindRemoteLocked(ssrc);
    if (id == kNoStream) {
        return false;
    }
    m_remote[id].rpsiAckValue = value;
    m_remote[id].rpsiAckMark = 1;
    return true;
}

bool RtcpPacketInfo::SetXr(uint32_t sourceSsrc, const RtcpPacketXRLossRLEItem& item)
{
    WriteLockScoped guard(m_lock);
    uint32_t id = FindLocalLocked(sourceSsrc);
    if (id == kNoStream) {
        return false;
    }
    // Copies the whole item, chunk array included, so the caller's item may be reused afterwards.
    m_local[id].xr = item;
    m_local[id].xrMark = 1;
    return true;
}

void RtcpPacketInfo::SetApp(uint8_t subtype, const char name[4], uint32_t ssrc)
{
    WriteLockScoped guard(m_lock);
    m_appSubtype = subtype;
    // Copies exactly four bytes and adds no terminator, so m_appName must not be treated as a C
    // string.
    std::memcpy(m_appName, name, 4);
    m_appSsrc = ssrc;
}

void RtcpPacketInfo::SetOrsr(const RtcpOrsrItem& item)
{
    WriteLockScoped guard(m_lock);
    // Keyed directly by SSRC with no stream lookup, so items for unregistered streams are stored
    // too; a later item for the same SSRC replaces the earlier one.
    m_orsr[item.ssrc] = item;
}

void RtcpPacketInfo::SetOrsn(const RtcpOrsrItem& item)
{
    WriteLockScoped guard(m_lock);
    m_orsn[item.ssrc] = item;
}

void RtcpPacketInfo::SetMaxSn(const MaxsnInfo& item)
{
    WriteLockScoped guard(m_lock);
    // Also stored without a stream lookup, and the newest item wins even if its seqNum is lower
    // than the stored one.
    m_maxSn[item.ssrc] = item;
}

void RtcpPacketInfo::SetAudioNetInfo(uint32_t ssrc, const AudioNetInfo& info)
{
    WriteLockScoped guard(m_lock);
    m_audioNetInfo.emplace(ssrc, info);
}

}  // namespace tarn
