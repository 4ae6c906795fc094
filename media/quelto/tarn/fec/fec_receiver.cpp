/*
 * Recovers lost packets on the receive side in two ways. For block FEC, InputPacket turns the
 * header of a FEC packet into a tracked group, and a later ProcessEvent drops stale groups and
 * then tries to decode the others from the shared packet store. RED packets need no groups: they
 * are split on input and their contents handed over at once. Both paths deliver through the event
 * callback and release their packet references afterwards. The packet pool, packet store and
 * callback have to be registered before packets can be recovered.
 */
#include "fec/fec_receiver.h"

#include <cstring>

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

std::unique_ptr<FecReceiver> FecReceiver::Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
{
    if (fecType == kFecTypeVexmar1 || fecType == kFecTypeVexmar2) {
        std::unique_ptr<FecReceiver> r(new BlockFecReceiver(fecType, poolOwnerId, packetId));
        // A constructor cannot report failure, so a decoder that could not be created shows up as
        // a null m_decoder and is turned into a null result here.
        if (!r->HasDecoder()) {
            r.reset();
            TARN_LOG_ID(kTraceError, packetId, "create fecRecv failed, fecType:%d", static_cast<int32_t>(fecType));
        }
        return r;
    }
    if (fecType == kFecTypeRed) {
        // RED is parsed without a codec, so there is no decoder whose creation could fail.
        return std::unique_ptr<FecReceiver>(new RedFecReceiver(poolOwnerId, packetId));
    }
    TARN_LOG_ID(kTraceError, packetId, "create fecRecv failed, fecType:%d", static_cast<int32_t>(fecType));
    return nullptr;
}

FecReceiver::FecReceiver(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
    : m_packetId(packetId), m_fecType(fecType), m_poolOwnerId(poolOwnerId)
{
}

uint64_t FecReceiver::Now() const
{
    return m_now != nullptr ? m_now() : SteadyMS();
}

void FecReceiver::RegisterPacketPool(BufferPool<RtpPacket>* pool)
{
    m_pool = pool;
    // The decoder takes the buffers for rebuilt packets from this pool, so it needs the pointer as
    // well; ParseRED uses the receiver's own copy.
    if (m_decoder) {
        m_decoder->RegisterPacketPool(pool);
    }
}

void FecReceiver::UpdateBuildInfo(const SeqType& seq, uint32_t ts)
{
    TARN_LOG_ID(kTraceDebug, m_packetId, "buildSn:%llu, builsTs:%u", static_cast<unsigned long long>(seq.SeqNum()),
                ts);
    // CleanGroups removes nothing until a valid number has been stored here.
    m_buildSn = seq;
    m_buildTs = ts;
}

void FecReceiver::ProcessEvent(uint64_t now)
{
#if defined(TARN_BUILD_CARRIER)
    (void)now;
    // Cleaning runs before decoding so that groups already behind the clear point are not decoded
    // for nothing.
    FecDecPreProcess();
#else
    FecDecPreProcess(now);
#endif
    FecDecProcess();
}

uint32_t FecReceiver::GetMaxGroupDataCnt() const
{
    // A RED receiver has no m_decoder to ask, so its fixed limits are given here; they match those
    // of FecEncRed.
    if (m_fecType == kFecTypeRed) {
        return 1;
    }
    return m_decoder ? m_decoder->GetMaxGroupDataCnt() : 0;
}

uint32_t FecReceiver::GetMaxGroupCnt() const
{
    if (m_fecType == kFecTypeRed) {
        return 11;
    }
    return m_decoder ? m_decoder->GetMaxGroupCnt() : 0;
}

FecRecvResult FecReceiver::InputPacket(BufferWrapper<RtpPacket>& packet, QueltoStreamFrameStatus& status)
{
    RtpPacket* p = packet.GetElement();
    // Packets without fecFlag pass untouched and are not counted in a group; DecodeGroup finds the
    // data packets in the store instead.
    if (!m_decoder || p->fecFlag == 0) {
        return kFecRecvPass;
    }
    FecInfo info;
    int32_t rc = m_decoder->UpdateFecInfo(*p, info);
    if (rc != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "UpdateFec error, ts %u, sn %llu, ret %d", p->timestamp,
                    static_cast<unsigned long long>(p->seqNum.SeqNum()), rc);
        return kFecRecvError;
    }
    UpdateFecGroupInfo(info, *p, status);
    // A FEC packet is passed on rather than consumed, because DecodeGroup later reads it back from
    // the packet store along with the data packets.
    return kFecRecvPass;
}

BlockFecReceiver::BlockFecReceiver(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
    : FecReceiver(fecType, poolOwnerId, packetId)
{
    m_decoder = FecDecBase::Create(fecType, poolOwnerId, packetId);
    TARN_LOG_ID(kTraceInfo, packetId, "create fecType %d stream %u, connection %u", static_cast<int32_t>(fecType),
                packetId.streamId, packetId.connectionId);
}

BlockFecReceiver::~BlockFecReceiver()
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "enter");
    CriticalSectionScoped guard(m_lock);
    m_groups.clear();
}

void BlockFecReceiver::Reinit()
{
    CriticalSectionScoped guard(m_lock);
    TARN_LOG_ID(kTraceInfo, m_packetId, "Reinit: size %d", static_cast<int32_t>(m_groups.size()));
    m_groups.clear();
}

std::vector<BlockFecGroupInfo> BlockFecReceiver::GetGroups()
{
    CriticalSectionScoped guard(m_lock);
    std::vector<BlockFecGroupInfo> out;
    for (auto& g : m_groups) {
        out.push_back(*g);
    }
    return out;
}

void BlockFecReceiver::UpdateFecGroupInfo(FecInfo& info, const RtpPacket& packet, QueltoStreamFrameStatus& status)
{
    CriticalSectionScoped guard(m_lock);
    const SeqType& seq = packet.seqNum;
    // Without this check a late FEC packet would bring back a group that CleanGroups has already
    // dropped.
    if (m_clear2SeqNum.IsValid() && seq <= m_clear2SeqNum) {
        TARN_LOG_ID(kTraceDebug, m_packetId, "Too old packet sn %llu, lastDecSn %llu",
                    static_cast<unsigned long long>(seq.SeqNum()),
                    static_cast<unsigned long long>(m_clear2SeqNum.SeqNum()));
        return;
    }
    // The list is sorted by last, so the search starts at the newest group. Once a group ends
    // before seq, the ones in front of it end earlier still and the search can stop.
    for (auto it = m_groups.rbegin(); it != m_groups.rend(); ++it) {
        BlockFecGroupInfo& g = **it;
        if (g.last < seq) {
            break;
        }
        if (g.first <= seq && seq <= g.last) {
            TARN_LOG_ID(kTraceDebug, m_packetId, "Find group curSeq %llu, firstSN %llu, lastSN %llu",
                        static_cast<unsigned long long>(seq.SeqNum()),
                        static_cast<unsigned long long>(g.first.SeqNum()),
                        static_cast<unsigned long long>(g.last.SeqNum()));
            // Counts FEC packet arrivals, repeats included, and serves only for the status
            // reported to the caller; DecodeGroup decides from what the store really holds.
            g.recvCnt += 1;
            if (g.recvCnt >= g.k) {
                status = kStreamFrameFecWork;
            }
            return;
        }
    }
    // Shared ownership lets FecDecProcess go on using a group from its snapshot after Reinit or
    // CleanGroups has removed it from the list.
    auto g = std::make_shared<BlockFecGroupInfo>();
    g->first = info.first;
    g->last = info.last;
    g->k = info.k;
    g->m = info.m;
    g->recvCnt = 1;
    auto pos = m_groups.end();
    // Walks back from the end to keep the list ascending by last. With groups ending at 111 and
    // 135, a new one ending at 123 goes between them.
    while (pos != m_groups.begin()) {
        auto prev = std::prev(pos);
        if ((*prev)->last < g->last) {
            break;
        }
        pos = prev;
    }
    m_groups.insert(pos, g);
    // A group with a single data packet is ready with its first FEC packet, since any one packet
    // of it is enough.
    if (g->recvCnt >= g->k) {
        status = kStreamFrameFecWork;
    }
    TARN_LOG_ID(kTraceDebug, m_packetId, "Add new group firstSN %llu, lastSN %llu",
                static_cast<unsigned long long>(g->first.SeqNum()), static_cast<unsigned long long>(g->last.SeqNum()));
}

#if defined(TARN_BUILD_CARRIER)
void BlockFecReceiver::FecDecPreProcess()
{
    CleanGroups(Now());
}
#else
void BlockFecReceiver::FecDecPreProcess(uint64_t now)
{
    CleanGroups(now);
}
#endif

void BlockFecReceiver::CleanGroups(uint64_t now)
{
    if (!m_buildSn.IsValid()) {
        return;
    }
    CriticalSectionScoped guard(m_lock);
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        BlockFecGroupInfo& g = **it;
        // The whole group lies at or before the clear point, so nothing in it is wanted any more,
        // decoded or not.
        if (m_clear2SeqNum.IsValid() && g.last <= m_clear2SeqNum) {
            TARN_LOG_ID(kTraceDebug, m_packetId, "Clean Group: firstSN %llu, lastSN %llu, clear2SeqNum %llu",
                        static_cast<unsigned long long>(g.first.SeqNum()),
                        static_cast<unsigned long long>(g.last.SeqNum()),
                        static_cast<unsigned long long>(m_clear2SeqNum.SeqNum()));
            it = m_groups.erase(it);
        } else if (g.decoded && SystemTimeDif(now, g.decodedTime) >= 201) {
            TARN_LOG_ID(kTraceDebug, m_packetId, "Clean Dec Group: firstSN %llu, lastSN %llu",
                        static_cast<unsigned long long>(g.first.SeqNum()),
                        static_cast<unsigned long long>(g.last.SeqNum()));
            // A decoded group stays listed until 201 ms have passed, so that late FEC packets find
            // it instead of opening a fresh group that would be decoded again.
            it = m_groups.erase(it);
        } else {
            ++it;
        }
    }
}

void BlockFecReceiver::FecDecProcess()
{
    // The lock is held just for copying the list. Decoding is slow and ends in callbacks, and
    // neither should run under m_lock.
    std::vector<std::shared_ptr<BlockFecGroupInfo>> snapshot;
    {
        CriticalSectionScoped guard(m_lock);
        snapshot.assign(m_groups.begin(), m_groups.end());
    }
    for (auto& g : snapshot) {
        if (!g->decoded) {
            DecodeGroup(*g);
        }
    }
}

void BlockFecReceiver::DecodeGroup(BlockFecGroupInfo& group)
{
    if (!m_packetBuffer || !m_decoder) {
        return;
    }
    std::vector<BufferWrapper<RtpPacket>*> fetched;
    // The fetched packets come with references that the loop at the end of this method gives back,
    // whatever the outcome, so there must be no early return after this call.
    int32_t rc = m_packetBuffer->GetPackets(fetched, group.first.SeqNum(), group.last.SeqNum(), false);
    if (rc != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "Get packets error, firstSN %llu, lastSN %llu, ret %d",
                    static_cast<unsigned long long>(group.first.SeqNum()),
                    static_cast<unsigned long long>(group.last.SeqNum()), rc);
    }
    // Number of packets in the complete group, data and FEC together: first 100 and last 110 give
    // 11.
    uint32_t span = static_cast<uint32_t>(group.last - group.first) + 1;
    // With fewer than k packets the group stays undecoded, and the next ProcessEvent tries again
    // with whatever has arrived by then.
    if (rc == 0 && fetched.size() >= group.k) {
        if (fetched.size() < span) {
            TARN_LOG_ID(kTraceInfo, m_packetId, "Begin to recover firstSN %llu, lastSN %llu",
                        static_cast<unsigned long long>(group.first.SeqNum()),
                        static_cast<unsigned long long>(group.last.SeqNum()));
            FecPacketList received(fetched.begin(), fetched.end());
            FecPacketList recovered;
            FecInfo info;
            info.isFec = true;
            info.k = group.k;
            info.m = group.m;
            info.first = group.first;
            info.last = group.last;
            int32_t drc = m_decoder->Process(received, recovered, info);
            if (drc != 0) {
                // A failed decode asks for a key frame. Unless the group is marked broken it stays
                // undecoded and is tried again, which can lead to another request.
                if (m_eventCallback != nullptr) {
                    m_eventCallback->NeedKeyFrame();
                }
                TARN_LOG_ID(kTraceError, m_packetId, "Fec error, firstSN %llu, lastSN %llu, ret %d",
                            static_cast<unsigned long long>(group.first.SeqNum()),
                            static_cast<unsigned long long>(group.last.SeqNum()), drc);
                if (info.broken) {
                    // Its packets contradict each other and cannot change:
                    // retrying would only ask for key frames again.
                    group.decoded = true;
                    group.decodedTime = Now();
                }
            } else {
                if (m_eventCallback != nullptr) {
                    m_eventCallback->OnRecoverdPackets(recovered);
                }
                group.decoded = true;
                group.decodedTime = Now();
            }
            // Also needed after a failure, because Process may have put buffers into the list
            // before it gave up.
            for (BufferWrapper<RtpPacket>* w : recovered) {
                w->DecReference();
            }
        } else {
            // Nothing is missing, so the group is finished without running the decoder.
            group.decoded = true;
            group.decodedTime = Now();
        }
    }
    for (BufferWrapper<RtpPacket>* w : fetched) {
        w->DecReference();
    }
}

RedFecReceiver::RedFecReceiver(uint32_t poolOwnerId, const TarnPacketId& packetId)
    : FecReceiver(kFecTypeRed, poolOwnerId, packetId)
{
    TARN_LOG_ID(kTraceInfo, packetId, "create fecType %d", static_cast<int32_t>(kFecTypeRed));
}

RedFecReceiver::~RedFecReceiver()
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "enter");
}

FecRecvResult RedFecReceiver::InputPacket(BufferWrapper<RtpPacket>& packet, QueltoStreamFrameStatus& status)
{
    (void)status;
    RtpPacket* p = packet.GetElement();
    if (p->redFlag == 0) {
        return kFecRecvPass;
    }
    // With no callback there is nobody to take the contents, so the packet is not parsed. It still
    // counts as consumed, as does one that fails to parse: the RED wrapper itself is of no use
    // further on.
    if (m_eventCallback != nullptr) {
        FecPacketList list;
        if (ParseRED(list, *p) == 0 && !list.empty()) {
            m_eventCallback->OnRecoverdPackets(list);
        }
        for (BufferWrapper<RtpPacket>* w : list) {
            w->DecReference();
        }
    }
    return kFecRecvConsumed;
}

// Works in two passes. The first reads the block headers, which all come before the payloads, and
// checks the sizes; the second copies each payload into its own packet. Buffers are taken only
// after the checks, so a malformed packet costs none.
int32_t RedFecReceiver::ParseRED(FecPacketList& list, const RtpPacket& red)
{
    struct Block {
        uint8_t pt, P, X;
        bool hasSeq;
        uint16_t seq;
        uint32_t ts;
        uint32_t len;
    };
    if (red.length < 12 || red.length > kRtpPacketCapacity) {
        return -1;
    }
    const uint8_t* p = red.data + 12;
    const uint32_t total = red.length - 12;
    uint32_t pos = 0;
    // Bytes not yet claimed by a header or a promised payload. With 200 bytes, a 5-byte header
    // announcing 100 leaves 95, and the final 2-byte header leaves 93 for the last payload.
    uint32_t remaining = total;
    std::vector<Block> blocks;
    for (;;) {
        if (pos + 1 > total) {
            return -1;
        }
        Block b{};
        b.pt = p[pos] & 0x7f;
        // The top bit says that another block follows; the block without it is the last.
        if (p[pos] & 0x80) {
            if (pos + 5 > total) {
                return -1;
            }
            // Below the three flag bits come a sign bit, a 17-bit timestamp offset and an 11-bit
            // length. For example, 0x101E0064 has the sign set, offset 960 and length 100, so the
            // block is 960 ticks older than the RED packet.
            uint32_t w = BufferToUWord32(p + pos + 1);
            b.P = (w >> 31) & 1;
            b.X = (w >> 30) & 1;
            b.hasSeq = ((w >> 29) & 1) != 0;
            uint32_t hdr = b.hasSeq ? 7 : 5;
            if (pos + hdr > total) {
                return -1;
            }
            if (b.hasSeq) {
                b.seq = BufferToUWord16(p + pos + 5);
            }
            b.len = w & 0x7ff;
            uint32_t off = (w >> 11) & 0x1ffff;
            b.ts = ((w >> 28) & 1) ? red.timestamp - off : red.timestamp + off;
            // Checked against remaining, not total, so that several blocks cannot together claim
            // more than the packet holds. The copy loop relies on this.
            if (remaining < hdr + b.len) {
                return -1;
            }
            remaining -= hdr + b.len;
            pos += hdr;
            blocks.push_back(b);
        } else {
            if (pos + 2 > total) {
                return -1;
            }
            uint8_t flags = p[pos + 1];
            b.P = (flags >> 7) & 1;
            b.X = (flags >> 6) & 1;
            b.hasSeq = (flags & 0x20) != 0;
            uint32_t hdr = b.hasSeq ? 4 : 2;
            if (pos + hdr > total || remaining < hdr) {
                return -1;
            }
            // Falls back to the RED packet's own sequence number, so the last block can always
            // serve as the anchor for blocks without one.
            b.seq = b.hasSeq ? BufferToUWord16(p + pos + 2) : red.seqNum.LowSeqNum();
            b.hasSeq = true;
            remaining -= hdr;
            // The last header carries no length; its payload is whatever the others left over.
            b.len = remaining;
            b.ts = red.timestamp;
            pos += hdr;
            blocks.push_back(b);
            break;
        }
    }
    for (const Block& b : blocks) {
        if (b.len + 12 > kRtpPacketCapacity) {
            return -1;
        }
    }
    if (m_pool == nullptr) {
        return -2;
    }
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    const uint16_t lastSeq = blocks.back().seq;
    for (uint32_t i = 0; i < n; ++i) {
        const Block& b = blocks[i];
        BufferWrapper<RtpPacket>* w = m_pool->AcquireBuffer(m_poolOwnerId);
        if (w == nullptr) {
            TARN_LOG_ID(kTraceError, m_packetId, "AcquireBuffer failed");
            // Gives back what was acquired so far, so that an error leaves no half-filled list
            // behind.
            for (BufferWrapper<RtpPacket>* x : list) {
                x->DecReference();
            }
            list.clear();
            return -2;
        }
        *w->GetElement() = RtpPacket();
        w->IncReference();
        RtpPacket* out = w->GetElement();
        // Blocks without a number count back from the last one: with three blocks ending at 500,
        // the first gets 498 and the second 499. The cast to 16 bits lets the count wrap from 0 to
        // 65535.
        uint16_t seq = b.hasSeq ? b.seq : static_cast<uint16_t>(lastSeq - (n - 1 - i));
        // Builds a plain RTP header, version 2 with no CSRC entries, so the result looks like a
        // packet that arrived by itself.
        out->data[0] = static_cast<uint8_t>(0x80 | (b.P << 5) | (b.X << 4));
        out->data[1] = b.pt;
        AssignUWord16ToBuffer(out->data + 2, seq);
        AssignUWord32ToBuffer(out->data + 4, b.ts);
        AssignUWord32ToBuffer(out->data + 8, red.ssrc);
        // After the header pass pos stands at the first payload, and payloads follow in the order
        // of their headers.
        std::memcpy(out->data + 12, p + pos, b.len);
        pos += b.len;
        out->length = b.len + 12;
        out->seqNum = SeqType(seq);
        out->timestamp = b.ts;
        out->ssrc = red.ssrc;
        out->payloadType = b.pt;
        out->payload = out->data + 12;
        out->payloadLen = b.len;
        list.push_back(w);
    }
    return 0;
}

}  // namespace tarn
