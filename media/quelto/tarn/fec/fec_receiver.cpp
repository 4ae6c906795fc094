#include "fec/fec_receiver.h"

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

std::unique_ptr<FecReceiver> FecReceiver::Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
{
    if (fecType == kFecTypeVexmar1 || fecType == kFecTypeVexmar2) {
        std::unique_ptr<FecReceiver> r(new BlockFecReceiver(fecType, poolOwnerId, packetId));
        if (!r->HasDecoder()) {
            r.reset();
            TARN_LOG_ID(kTraceError, packetId, "create fecRecv failed, fecType:%d", static_cast<int32_t>(fecType));
        }
        return r;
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
    if (m_decoder) {
        m_decoder->RegisterPacketPool(pool);
    }
}

void FecReceiver::UpdateBuildInfo(const SeqType& seq, uint32_t ts)
{
    TARN_LOG_ID(kTraceDebug, m_packetId, "buildSn:%llu, builsTs:%u", static_cast<unsigned long long>(seq.SeqNum()),
                ts);
    m_buildSn = seq;
    m_buildTs = ts;
}

void FecReceiver::ProcessEvent(uint64_t now)
{
#if defined(TARN_BUILD_CARRIER)
    (void)now;
    FecDecPreProcess();
#else
    FecDecPreProcess(now);
#endif
    FecDecProcess();
}

uint32_t FecReceiver::GetMaxGroupDataCnt() const
{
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
    if (m_clear2SeqNum.IsValid() && seq <= m_clear2SeqNum) {
        TARN_LOG_ID(kTraceDebug, m_packetId, "Too old packet sn %llu, lastDecSn %llu",
                    static_cast<unsigned long long>(seq.SeqNum()),
                    static_cast<unsigned long long>(m_clear2SeqNum.SeqNum()));
        return;
    }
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
            g.recvCnt += 1;
            if (g.recvCnt >= g.k) {
                status = kStreamFrameFecWork;
            }
            return;
        }
    }
    auto g = std::make_shared<BlockFecGroupInfo>();
    g->first = info.first;
    g->last = info.last;
    g->k = info.k;
    g->m = info.m;
    g->recvCnt = 1;
    auto pos = m_groups.end();
    while (pos != m_groups.begin()) {
        auto prev = std::prev(pos);
        if ((*prev)->last < g->last) {
            break;
        }
        pos = prev;
    }
    m_groups.insert(pos, g);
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
            it = m_groups.erase(it);
        } else {
            ++it;
        }
    }
}

void BlockFecReceiver::FecDecProcess()
{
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
    int32_t rc = m_packetBuffer->GetPackets(fetched, group.first.SeqNum(), group.last.SeqNum(), false);
    if (rc != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "Get packets error, firstSN %llu, lastSN %llu, ret %d",
                    static_cast<unsigned long long>(group.first.SeqNum()),
                    static_cast<unsigned long long>(group.last.SeqNum()), rc);
    }
    uint32_t span = static_cast<uint32_t>(group.last - group.first) + 1;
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
            for (BufferWrapper<RtpPacket>* w : recovered) {
                w->DecReference();
            }
        } else {
            group.decoded = true;
            group.decodedTime = Now();
        }
    }
    for (BufferWrapper<RtpPacket>* w : fetched) {
        w->DecReference();
    }
}

}  // namespace tarn
