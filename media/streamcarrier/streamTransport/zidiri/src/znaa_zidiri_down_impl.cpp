// The receiving object over the engine.
#include "znaa_zidiri_down_impl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "zidiri/AdaptZidIRI.h"
#include "zidiri/ZNA_ZidIRI_NetControl.h"
#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

// Steps between two packets of one source beyond which a packet is not
// believed without a second one in line with it (RFC 3550's limits).
constexpr int32_t kMaxDropout = 3000;
// How far back a late packet may lie behind the newest one.
constexpr int32_t kMaxMisorder = 100;

// Signed distance from b to a on the 16-bit sequence circle, -32768..32767.
int32_t SeqStep(uint16_t a, uint16_t b)
{
    // The cast wraps the difference first: 2 after 65534 gives 4, and 65534 after 2 gives 65532,
    // which becomes -4.
    const int32_t d = static_cast<uint16_t>(a - b);
    return d >= 32768 ? d - 65536 : d;
}

// Signed distance from b to a on the 32-bit timestamp circle, -2^31..2^31-1.
int64_t TsStep(uint32_t a, uint32_t b)
{
    // Held in 64 bits so that 2^32 can be subtracted. Exactly half the circle comes out as -2^31,
    // a value Judge refuses.
    const int64_t d = static_cast<uint32_t>(a - b);
    return d >= (INT64_C(1) << 31) ? d - (INT64_C(1) << 32) : d;
}

}  // namespace

// Returns null when memory runs out. The object does nothing useful until Init and then Start have
// succeeded.
ZnaaZidIRIDown* ZnaaZidIRIDown::Create()
{
    return new (std::nothrow) ZnaaZidIRIDownImpl();
}

ZnaaZidIRIDownImpl::ZnaaZidIRIDownImpl()
{
    memset(&m_recvStats, 0, sizeof(m_recvStats));
}

ZnaaZidIRIDownImpl::~ZnaaZidIRIDownImpl()
{
    UnInit();
}

// Takes down whatever exists, so it serves both a half-finished Init and UnInit; both call it with
// the api, schedule and control locks held. Each pointer is cleared, which makes a second call
// harmless.
void ZnaaZidIRIDownImpl::Release()
{
    // State 0 comes first, so that code testing m_state turns away before the objects go.
    m_state = 0;
    if (m_engine != nullptr) {
        ZNA_AdaptZidIRI_Delete(m_engine);
        m_engine = nullptr;
    }
    if (m_session != nullptr) {
        ZNA_RtpRtcp_DeleteSession(m_session);
        m_session = nullptr;
    }
    ZNA_PACKETPOOL_STRU* pool = m_pool.exchange(nullptr);
    if (pool != nullptr) {
        ZNA_PacketPool_Destroy(pool);
    }
    m_dump.RtpDumpStop();
}

// Builds session, engine and packet pool and moves from state 0 (empty) to 1 (ready); Start moves
// on to 2 (running). Where several locks are taken, the order is api, schedule, control, then
// stats; another order could deadlock.
int ZnaaZidIRIDownImpl::Init(unsigned ssrc)
{
    std::lock_guard<std::recursive_mutex> api(m_apiLock);
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    if (m_state != 0) {
        return ZNAA_BAD_STATE;
    }
    // If the session fails, the engine is not attempted; Release copes with either pointer being
    // null.
    if (ZNA_RtpRtcp_CreateSession(&m_session, ssrc) != 0 || ZNA_AdaptZidIRI_Create(&m_engine) != 0) {
        ZIDIRI_LOG(1, "ZnaaZidIRIDownImpl Init: session or engine not created");
        Release();
        return ZNAA_FAIL;
    }
    ZNA_RtpRtcp_SetEngine(m_session, m_engine);
    memset(&m_recvStats, 0, sizeof(m_recvStats));
    // The session and this object work on the same statistics block, which ScheduleRtp and Drain
    // update.
    ZNA_RtpRtcp_SetNetStat(m_session, &m_recvStats);
    ZNA_PACKETPOOL_STRU* pool = nullptr;
    if (ZNA_PacketPool_Init(&pool, ZNAA_RECV_POOL_PACKETS) != 0) {
        ZIDIRI_LOG(1, "ZnaaZidIRIDownImpl Init: packet pool not created");
        Release();
        return ZNAA_FAIL;
    }
    m_pool = pool;
    m_state = 1;
    char name[32];
    // At most 13 characters, 10 digits and the terminator, so 24 of the 32 bytes.
    snprintf(name, sizeof(name), "audio_decode_%u", ssrc);
    m_dump.RtpDumpStart(name);
    m_ssrc = ssrc;
    return ZNAA_OK;
}

// Waits for running calls by taking all three locks, then frees everything. It also returns OK on
// an object that was never initialised, which lets the destructor call it unconditionally. The log
// lines show which lock a stuck shutdown is waiting for.
int ZnaaZidIRIDownImpl::UnInit()
{
    std::lock_guard<std::recursive_mutex> api(m_apiLock);
    ZIDIRI_LOG(2, "---> UnInit lock 1");
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    ZIDIRI_LOG(2, "---> UnInit lock 2");
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    ZIDIRI_LOG(2, "---> UnInit lock 3");
    if (m_state == 2) {
        Stop();
    }
    Release();
    return ZNAA_OK;
}

// Runs only from state 1 and clears what the last run left in the engine, the session statistics
// and the counters. Packets still queued in the pool are not removed.
int ZnaaZidIRIDownImpl::Start()
{
    std::lock_guard<std::recursive_mutex> api(m_apiLock);
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    if (m_state != 1) {
        return ZNAA_BAD_STATE;
    }
    ZNA_AdaptZidIRI_Reinit(m_engine);
    ZNA_RtpRtcp_ResetRecvStatistics(m_session);
    ZNA_Netstat_ResetRecvStatistics(&m_recvStats);
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    {
        std::lock_guard<std::recursive_mutex> st(m_statsLock);
        // Without this the first gap would include the time spent stopped.
        m_lastArrival = now;
        m_maxGap = 0;
        // The far end may have restarted its numbers too: judge from its first packet.
        m_judgeFresh = true;
        m_probe = false;
    }
    m_rttSeen = false;
    m_parseErrors = 0;
    m_srtpErrors = 0;
    m_refused = 0;
    // Puts the first statistics log a full interval after the start.
    m_lastStatsLog = now;
    // Set last, so that nobody who sees state 2 meets values that are still being reset.
    m_state = 2;
    return ZNAA_OK;
}

// Only changes the state; engine, session and pool stay, so Start can run again without Init.
int ZnaaZidIRIDownImpl::Stop()
{
    if (m_state == 2) {
        m_state = 1;
    }
    return ZNAA_OK;
}

int ZnaaZidIRIDownImpl::SetLogParams(char* path, int level, bool enable)
{
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    // A false enable leaves the log settings as they are.
    if (!enable) {
        return ZNAA_OK;
    }
    ZidIRI_Log_SetLogStatus(1);
    if (path == nullptr) {
        return ZNAA_BAD_ARG;
    }
    ZidIRI_Log_SetPath(path);
    ZidIRI_Log_SetLevel(static_cast<uint32_t>(level));
    uint32_t real = 0;
    // Read back because the log module rounds the level: 2 is reported as 3.
    ZidIRI_Log_GetLevel(&real);
    ZIDIRI_LOG(2, "reallogLevel %u", real);
    return ZNAA_OK;
}

// Only the pointer is kept, so the callback object must outlive its use here. After a null,
// InputFrame fails and Drain discards its packets.
int ZnaaZidIRIDownImpl::RegisterRecvDataCallback(DownStreamRecvDataCallback* cb)
{
    m_recvCb = cb;
    ZIDIRI_LOG(2, "RegisterDataOutputCallback");
    return ZNAA_OK;
}

int ZnaaZidIRIDownImpl::RegisterSendDataCallback(SendDataCallback* cb)
{
    m_sendCb = cb;
    ZIDIRI_LOG(2, "down stream RegisterSendDataCallback");
    return ZNAA_OK;
}

// Copies the packet into a pool slot and queues it; parsing is left to PacketSchedule, so this
// path needs only the api lock. The caller's buffer is free again on return.
int ZnaaZidIRIDownImpl::InputFrame(const PacketData& packet)
{
    std::lock_guard<std::recursive_mutex> api(m_apiLock);
    if (m_state != 2) {
        ZIDIRI_LOG(1, "InputFrame status error!");
        return ZNAA_BAD_STATE;
    }
    DownStreamRecvDataCallback* cb = m_recvCb;
    if (cb == nullptr) {
        ZIDIRI_LOG(1, "dataCallback is null! ssrc %u", m_ssrc);
        return ZNAA_FAIL;
    }
    ZNA_PACKETPOOL_STRU* pool = m_pool;
    _ZNA_RTPPACKET_STRU* pk = nullptr;
    if (pool == nullptr || ZNA_PacketPool_GetEmptyPack(pool, &pk) != 0 || pk == nullptr) {
        ZIDIRI_LOG(1, "ssrc %u NetSend Packetpool is full!", m_ssrc);
        return ZNAA_FAIL;
    }
    if (packet.data == nullptr || packet.len > ZNA_RTP_PACKET_MAX) {
        // The slot is already taken at this point, so it must be handed back or the pool would
        // shrink with each bad packet.
        ZNA_PacketPool_RecyclePack(pk);
        return ZNAA_COPY_FAIL;
    }
    memcpy(pk->aucData, packet.data, packet.len);
    pk->ulPacketLen = packet.len;
    pk->ulTime = ZidIRI_OS_TimeGetTime();
    // Only the value 1 marks RTCP. Such a packet raises no signal and waits for the next
    // scheduling call.
    if (packet.isRtcp == 1) {
        pk->ulIsRtcp = 1;
    } else {
        pk->ulIsRtcp = 0;
        pk->unParse.stRtp.ulRecvTime = pk->ulTime;
        cb->NetworkPacketRecvSignal();
    }
    ZNA_PacketPool_PutPack(pool, pk);
    return ZNAA_OK;
}

// Number of packets the pool reports as waiting, or 0 without a pool.
int ZnaaZidIRIDownImpl::Queued()
{
    ZNA_PACKETPOOL_STRU* pool = m_pool;
    int32_t n = 0;
    if (pool != nullptr) {
        ZNA_PacketPool_GetNum(pool, &n);
    }
    return n;
}

int ZnaaZidIRIDownImpl::PacketProcess()
{
    // The lock is taken inside PacketSchedule for one batch at a time, so other calls can get in
    // between rounds, and Stop ends the loop through m_state.
    while (m_state == 2 && Queued() > 0) {
        PacketSchedule();
    }
    return ZNAA_OK;
}

// Parses one control packet, recycles it and passes the one-way delay to the engine. The caller
// holds the schedule lock.
void ZnaaZidIRIDownImpl::ScheduleRtcp(_ZNA_RTPPACKET_STRU* pk)
{
    m_dump.RtpDumpDumpPacket(pk->aucData, static_cast<unsigned short>(pk->ulPacketLen), true, 0);
    const uint32_t rc = ZNA_RtpRtcp_ParseRtcpPacket(m_session, pk, &pk->unParse.stRtcp);
    if (rc != 0) {
        ZIDIRI_LOG(1, ". InputFrame, RTCP parse Packet failed, err = 0x%x", rc);
    }
    // The parse result lies inside the packet, so it must not be touched after this.
    ZNA_PacketPool_RecyclePack(pk);
    uint32_t rtt = 0;
    ZNA_RtpRtcp_GetRtt(m_session, &rtt);
    // Nothing is sent to the engine until a round trip above 1 has been seen once; from then on
    // each RTCP packet updates it, even with a smaller value.
    if (rtt > 1) {
        m_rttSeen = true;
    }
    if (m_rttSeen) {
        // Half the round trip stands for one direction: 80 gives 40.
        const uint32_t err = ZNA_AdaptZidIRI_SetNetDelay(m_engine, static_cast<int32_t>(rtt / 2));
        if (err != 0) {
            ZIDIRI_LOG(1, ". ZNA_RecvPktDistribute, Call ZNA_AdaptZidIRI_SetNetDelay error, err = 0x%x", err);
        }
    }
}

// Measures, judges and feeds one media packet to the engine, then recycles it whatever the
// outcome. A dropped packet counts as received but reaches neither the loss statistics nor the
// engine.
void ZnaaZidIRIDownImpl::ScheduleRtp(_ZNA_RTPPACKET_STRU* pk)
{
    Verdict verdict;
    {
        // Start resets the tracker fields used by Judge under this same lock.
        std::lock_guard<std::recursive_mutex> st(m_statsLock);
        const uint32_t gap = pk->ulTime - m_lastArrival;
        if (gap > m_maxGap) {
            m_maxGap = gap;
        }
        m_lastArrival = pk->ulTime;
        m_recvCount++;
        int32_t seqStep = 0;
        int64_t tsStep = 0;
        verdict = Judge(pk, &seqStep, &tsStep);
        if (verdict != Verdict::Drop) {
            ZNA_NetStat_Update_Statistics(&m_recvStats, pk);
        }
        if (verdict == Verdict::Step) {
            UpdateZidIRIDelay(seqStep, tsStep);
        }
    }
    if (verdict != Verdict::Drop) {
        const uint32_t rc = ZNA_AdaptZidIRI_Parse(m_engine, pk);
        if (rc != 0) {
            ZIDIRI_LOG(1, "Error In ZNA_RecvPktDistribute, ZNA_AdaptZidIRI_Parse error 0x%x", rc);
        }
    }
    ZNA_PacketPool_RecyclePack(pk);
}

// Decides whether a packet belongs to the current stream. Step means it moved forward and fills
// seqStep and tsStep; Keep means use it without measuring; Drop refuses it. The outputs are
// written for Step alone.
ZnaaZidIRIDownImpl::Verdict ZnaaZidIRIDownImpl::Judge(const _ZNA_RTPPACKET_STRU* pk, int32_t* seqStep,
                                                      int64_t* tsStep)
{
    const uint8_t* d = pk->aucData;
    // A fixed RTP header has 12 bytes and carries version 2 in its top two bits, so a first byte
    // of 0x80 passes. This check must precede the reads below.
    if (pk->ulPacketLen < 12 || (d[0] >> 6) != 2) {
        m_refused++;
        return Verdict::Drop;
    }
    const uint16_t seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
    const uint32_t ts = ZidGet32(d + 4);
    const uint32_t ssrc = ZidGet32(d + 8);
    // With no reference to compare against, the first packet after Start or from a new source is
    // taken on trust and becomes the reference.
    if (!m_trackerInit || ssrc != m_lastSsrc || m_judgeFresh) {
        if (m_trackerInit && ssrc != m_lastSsrc) {
            // Packet lengths of the old source say nothing about the new one; at 0, the next
            // positive measurement applies at once.
            m_delayValue = 0;
            m_smallerCount = 0;
        }
        m_trackerInit = true;
        m_judgeFresh = false;
        m_probe = false;
        m_lastSsrc = ssrc;
        m_lastTs = ts;
        m_lastSeq = seq;
        return Verdict::Keep;
    }
    const int32_t s = SeqStep(seq, m_lastSeq);
    const int64_t t = TsStep(ts, m_lastTs);
    // A timestamp exactly half the circle away has no direction: never sane.
    bool sane;
    if (s == 0) {
        sane = t == 0;  // a copy of the last packet
    } else if (s > 0) {
        // Equal timestamps are allowed with a higher number. From 65534 to 3 is a step of 5, while
        // a step of 3000 is already refused.
        sane = s < kMaxDropout && t >= 0;
    } else {
        // A step of -100 still passes and -101 does not; an older number must not carry a newer
        // timestamp.
        sane = s >= -kMaxMisorder && t <= 0 && t > INT32_MIN;
    }
    if (sane) {
        // The reference stays at the newest packet, so the next step is still measured from there.
        if (s <= 0) {
            return Verdict::Keep;  // late or repeated: nothing to measure
        }
        *seqStep = s;
        *tsStep = t;
        m_probe = false;
        m_lastTs = ts;
        m_lastSeq = seq;
        return Verdict::Step;
    }
    // Two refused-looking packets in a row that follow each other prove a real jump. After 100,
    // packet 9000 is dropped and remembered; 9001 then passes and becomes the reference. The
    // answer is Keep, since the jump gives no packet duration.
    if (m_probe && SeqStep(seq, m_probeSeq) == 1 && TsStep(ts, m_probeTs) >= 0) {
        m_probe = false;
        m_lastTs = ts;
        m_lastSeq = seq;
        return Verdict::Keep;
    }
    // The latest outlier replaces an earlier one, so only its direct successor can confirm a jump.
    m_probe = true;
    m_probeSeq = seq;
    m_probeTs = ts;
    m_refused++;
    return Verdict::Drop;
}

// Pulls packets out of the engine until it has none left, parses them and delivers them. Runs
// under the schedule lock, which also protects the shared m_drainPacket buffer.
void ZnaaZidIRIDownImpl::Drain()
{
    _ZNA_RTPPACKET_STRU* pk = &m_drainPacket;
    for (;;) {
        // The buffer is reused, so fields of the previous packet must not show through.
        memset(pk, 0, sizeof(*pk));
        const uint32_t rc = ZNA_AdaptZidIRI_GetPacket(m_engine, pk);
        if (rc == ZNA_ADAPT_ZIDIRI_NOPACKET) {
            return;
        }
        if (rc != 0) {
            ZIDIRI_LOG(1, "Error In ZNA_ChannelUpProcess, ZNA_AdaptZidIRI_GetPacket error 0x%x", rc);
            return;
        }
        if (pk->ulIsRtcp != 0) {
            continue;
        }
        m_dump.RtpDumpDumpPacket(pk->aucData, static_cast<unsigned short>(pk->ulPacketLen), false, 0);
        const uint32_t prc = ZNA_RtpRtcp_ParseRtpPacket(m_session, pk, &pk->unParse.stRtp);
        if (prc != 0) {
            ZIDIRI_LOG(1, "packet parse err: %d !", static_cast<int>(prc));
            m_parseErrors++;
            // Ends this round; what the engine still holds waits for the next PacketSchedule.
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> st(m_statsLock);
            // Counts sequence numbers as they leave the engine, whereas ScheduleRtp counted them
            // on arrival.
            ZNA_Netstat_ZidIRIUpdateLossPacketInfo(&m_recvStats, pk->unParse.stRtp.usSeq);
        }
        DownStreamRecvDataCallback* cb = m_recvCb;
        if (cb != nullptr) {
            // The packet is valid only during this call, as the next round clears it. The schedule
            // lock is held, so the callback must not wait for a thread that needs it.
            cb->OnDownStreamRecvData(pk);
        }
    }
}

// Moves at most ZNAA_SCHEDULE_BATCH packets from the pool into the engine, then delivers what the
// engine releases.
int ZnaaZidIRIDownImpl::PacketSchedule()
{
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    ZNA_PACKETPOOL_STRU* pool = m_pool;
    if (pool == nullptr || m_state != 2) {
        return ZNAA_BAD_STATE;
    }
    for (int i = 0; i < ZNAA_SCHEDULE_BATCH; ++i) {
        _ZNA_RTPPACKET_STRU* pk = nullptr;
        if (ZNA_PacketPool_GetPack(pool, &pk) != 0 || pk == nullptr) {
            break;
        }
        if (pk->ulIsRtcp == 1) {
            ScheduleRtcp(pk);
        } else {
            ScheduleRtp(pk);
        }
    }
    // Runs even when the pool was empty, so packets the engine held back earlier can still come
    // out.
    Drain();
    return ZNAA_OK;
}

// Derives the packet duration from one forward step and adjusts the engine's delay. A longer
// duration applies at once; a shorter one needs 51 sightings, so a brief change does not make the
// delay swing.
void ZnaaZidIRIDownImpl::UpdateZidIRIDelay(int32_t seqStep, int64_t tsStep)
{
    const uint32_t freq = m_decFreq;
    // Clock rates that are not a multiple of 8000, such as 44100, are not measured.
    if (m_state != 2 || seqStep <= 0 || freq == 0 || freq % 8000 != 0) {
        return;
    }
    const int64_t duration = tsStep / seqStep;
    if (duration <= 0) {
        return;
    }
    // With 1920 ticks over 2 packets at 48000 Hz, duration is 960 and ms is 20.
    const uint32_t ms = static_cast<uint32_t>(duration * 1000 / freq);
    m_durationMs = ms;
    bool apply = false;
    if (ms > m_delayValue) {
        apply = true;
    } else if (ms < m_delayValue) {
        // Equal durations do not reset the count, so the 51 need not be consecutive; applying a
        // new value does.
        apply = ++m_smallerCount > 50;
    }
    if (apply) {
        ZNA_AdaptZidIRI_SetPacketDelay(m_engine, ms);
        m_smallerCount = 0;
        m_delayValue = ms;
    }
}

// Lets the session build a control packet and hands it to the send callback. An empty pool slot
// serves as scratch space and is never queued.
int ZnaaZidIRIDownImpl::SendFrame()
{
    // The engine and the session are not safe across threads: the schedule lock guards them.
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    ZNA_PACKETPOOL_STRU* pool = m_pool;
    if (m_state != 2 || pool == nullptr) {
        ZIDIRI_LOG(1, "InputFrame status error!");
        return ZNAA_BAD_STATE;
    }
    _ZNA_RTPPACKET_STRU* pk = nullptr;
    if (ZNA_PacketPool_GetEmptyPack(pool, &pk) != 0 || pk == nullptr) {
        ZIDIRI_LOG(1, "m_rtpRecvPktPool is full!");
        return ZNAA_OK;
    }
    const uint32_t rc = ZNA_RtpRtcp_RTCPCtrl(m_session, pk);
    // Result 8 is sent just like 0; with other codes nothing goes out.
    if (rc == 0 || rc == 8) {
        SendDataCallback* cb = m_sendCb;
        if (cb != nullptr) {
            cb->OnDownStreamProcessedData(PacketData{pk->aucData, pk->ulPacketLen, 1});
        }
    }
    // The callback was given a pointer into this slot, so it must be done with the data before
    // returning.
    ZNA_PacketPool_RecyclePack(pk);
    return ZNAA_OK;
}

int ZnaaZidIRIDownImpl::SetDecFrequency(int hz)
{
    // The engine and the session are not safe across threads: the schedule lock guards them.
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    ZNA_RtpRtcp_SetFrequency(m_session, static_cast<uint32_t>(hz));
    ZNA_AdaptZidIRI_SetDecFrequency(m_engine, static_cast<uint32_t>(hz));
    // Kept as well for UpdateZidIRIDelay, which must convert ticks with the same rate as the
    // session and the engine.
    m_decFreq = static_cast<uint32_t>(hz);
    return ZNAA_OK;
}

int ZnaaZidIRIDownImpl::SetZidIRIParams(const ZidIRIDownParam& params)
{
    // The engine and the session are not safe across threads: the schedule lock guards them.
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    return ZNA_AdaptZidIRI_SetDownParams(m_engine, params.autoEnable) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

int ZnaaZidIRIDownImpl::EnableRTCP(bool on)
{
    // The engine and the session are not safe across threads: the schedule lock guards them.
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    return ZNA_RtpRtcp_EnableRTCP(m_session, on ? 1 : 0) == 0 ? ZNAA_OK : ZNAA_FAIL;
}

int ZnaaZidIRIDownImpl::GetRtt()
{
    // The engine and the session are not safe across threads: the schedule lock guards them.
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    // So 0 can also mean that the object is not running.
    if (m_state != 2) {
        return 0;
    }
    uint32_t rtt = 0;
    ZNA_RtpRtcp_GetRtt(m_session, &rtt);
    return static_cast<int>(rtt);
}

// Each call records one more failure and returns the new total, so it must not be used just to
// read the counter.
int ZnaaZidIRIDownImpl::SrtpUnpackErrCnt()
{
    return static_cast<int>(++m_srtpErrors);
}

// Fills out from the session, the engine and the local counters. Reading is not neutral: it
// restarts the maximum gap and may trigger the periodic log.
int ZnaaZidIRIDownImpl::GetNetStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out)
{
    // The engine and the session are not safe across threads: the schedule lock guards them.
    std::lock_guard<std::recursive_mutex> sched(m_scheduleLock);
    std::lock_guard<std::recursive_mutex> ctrl(m_controlLock);
    if (m_state == 0) {
        return ZNAA_BAD_STATE;
    }
    if (out == nullptr) {
        return ZNAA_BAD_ARG;
    }
    ZNA_RtpRtcpGetStats(m_session, out);
    // With no packets received there is nothing measured, so the plain loss value fills both
    // fields.
    if (out->ulPktRecv == 0) {
        out->ucNetLosMea = out->ucNetLos;
        out->ucRtpLosMea = out->ucNetLos;
    }
    {
        std::lock_guard<std::recursive_mutex> st(m_statsLock);
        out->uiRecPktCnt = m_recvCount;
        out->uiRecPktMaxInterval = m_maxGap;
        // Each call thus reports the longest gap since the previous call.
        m_maxGap = 0;
        uint32_t maxLen = 0;
        uint32_t curLen = 0;
        ZNA_AdaptZidIRI_GetRecvStats(m_engine, &maxLen, &curLen);
        // The engine counts packets, so the delay is count times duration: 5 packets of 20 ms make
        // 100 ms.
        out->uiZidIriMaxDelay = maxLen * m_durationMs;
        out->uiZidIriCurDelay = curLen * m_durationMs;
        out->ulPktParErrCnt = m_parseErrors;
        out->ulSrtpUnprotectErr = m_srtpErrors;
        ZNA_Netstat_GetBurstResult(&m_recvStats, out);
    }
    int32_t depth = 0;
    ZNA_AdaptZidIRI_GetRecvRedParams(m_engine, &depth);
    out->sRecvRedDph = static_cast<int16_t>(depth);
    ZNA_ZIDIRI_RED_STATE_STRU red;
    memset(&red, 0, sizeof(red));
    if (ZNA_AdaptZidIRI_GetRedState(m_engine, &red) == 0) {
        for (uint32_t i = 0; i < ZNA_ZIDIRI_REPORT_HISTORY; ++i) {
            // Unrolls the ring from ulIndex: with five entries and an index of 3, the slots are
            // read as 3, 4, 0, 1, 2.
            const uint32_t at = (red.ulIndex + i) % ZNA_ZIDIRI_REPORT_HISTORY;
            out->aucRedSntLos[i] = static_cast<uint8_t>(red.aucLossRate[at] / 10);
            out->aucRedDph[i] = red.aucDepth[at];
            memcpy(out->aucLossClass[i], red.aucClass[at], sizeof(out->aucLossClass[i]));
        }
    }
    const uint32_t now = ZidIRI_OS_TimeGetTime();
    // Logging depends on this function being called, and happens at most once per interval. The
    // unsigned difference survives a timer wrap.
    if (now - m_lastStatsLog >= ZNAA_STATS_LOG_MS) {
        m_lastStatsLog = now;
        LogStatistics(*out);
    }
    return ZNAA_OK;
}

void ZnaaZidIRIDownImpl::LogStatistics(const _ZNA_ZIDIRI_STATISTICS_STRU& s)
{
    const uint32_t* p = s.aulPktLos;
    const uint32_t* r = s.aulRtpLos;
    // The casts make the wide counters match %d; narrower fields are promoted to int by
    // themselves.
    ZIDIRI_LOG(2,
               "ZNA_GetChannelStat ActTime(%2d),NetLos(%2d),RtpLos(%2d),RxMaxPktInrMs(%3d),NetPktLos(%3d),RtpPktLos(%3d),"
               "PktSnt(%3d),ByteSnt(%3d),SntLosFormRtcp(%3d),Rtt(%3d),Jitr(%3d)",
               static_cast<int>(s.ulActTime), s.ucNetLos, s.ucRtpLos, s.usRxMaxPktInrMs, static_cast<int>(s.ulNetPktLos),
               static_cast<int>(s.ulRtpPktLos), static_cast<int>(s.ulPktSnt), static_cast<int>(s.ulByteSnt),
               s.ucSntLosFormRtcp, static_cast<int>(s.ulRtt), static_cast<int>(s.ulJitr));
    ZIDIRI_LOG(2,
               "PktLos %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d |BstPktLos(%3d),BstLosCnt(%3d),BstLosRate(%3d),"
               "NetBstPktLos(%3d), NetBstLosCnt(%3d),NetBstLosRate(%3d)",
               static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2]), static_cast<int>(p[3]),
               static_cast<int>(p[4]), static_cast<int>(p[5]), static_cast<int>(p[6]), static_cast<int>(p[7]),
               static_cast<int>(p[8]), static_cast<int>(p[9]), static_cast<int>(p[10]), static_cast<int>(s.ulBstPktLos),
               static_cast<int>(s.ulBstLosCnt), s.ucBstLosRate, static_cast<int>(s.ulNetBstPktLos),
               static_cast<int>(s.ulNetBstLosCnt), s.ucNetBstLosRate);
    ZIDIRI_LOG(2,
               "RtpLos %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d,RedSntLos %2d %2d %2d %2d %2d,RedDph %2d %2d %2d %2d "
               "%2d|PktRecv(%3d),ByteRecv(%3d)",
               static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]), static_cast<int>(r[3]),
               static_cast<int>(r[4]), static_cast<int>(r[5]), static_cast<int>(r[6]), static_cast<int>(r[7]),
               static_cast<int>(r[8]), static_cast<int>(r[9]), static_cast<int>(r[10]), s.aucRedSntLos[0],
               s.aucRedSntLos[1], s.aucRedSntLos[2], s.aucRedSntLos[3], s.aucRedSntLos[4], s.aucRedDph[0],
               s.aucRedDph[1], s.aucRedDph[2], s.aucRedDph[3], s.aucRedDph[4], static_cast<int>(s.ulPktRecv),
               static_cast<int>(s.ulByteRecv));
    // ZIDIRI_LOG checks only that a sink exists, so lines of level 4 reach it too and the sink has
    // to filter them.
    ZIDIRI_LOG(4, "NetLosMea(%3d),RtpLosMea(%3d),rttMea(%3d),JitrMax(%3d),5sMaxCtnuLos(%3d),MaxCtnuLos(%3d)",
               s.ucNetLosMea, s.ucRtpLosMea, static_cast<int>(s.ulRttMea), static_cast<int>(s.ulJitrMax),
               static_cast<int>(s.ul5sMaxCtnuLos), static_cast<int>(s.ulMaxCtnuLos));
    ZIDIRI_LOG(4, "RxTtlMaxPktInrMs(%2d),RttMax(%2d),RttMin(%2d),PktParErrCnt(%2d)", s.usRxTtlMaxPktInrMs,
               static_cast<int>(s.ulRttMax), static_cast<int>(s.ulRttMin), static_cast<int>(s.ulPktParErrCnt));
    ZIDIRI_LOG(4, "uiZidIriMaxDelay(%u),uiZidIriCurDelay(%u),RedDph(%2d),uiRecPktCnt(%u), uiRecPktMaxInterval(%u)",
               s.uiZidIriMaxDelay, s.uiZidIriCurDelay, s.sRecvRedDph, s.uiRecPktCnt, s.uiRecPktMaxInterval);
}
