/*
 * Collects packets into frames keyed by timestamp, decides when a frame is whole and its
 * references are met, and passes frames on in timestamp order. InputPacket feeds the packet store
 * and the frame map; ProcessEvent, or GetFrame under the pull policy, then moves a build position
 * and an output position forward over that map. An output controller picks the moment of output
 * and calls back into OnOutputFrame or OnAudioOutputFrame. The controller's kind is fixed once it
 * exists, so SetParams comes first. Where these locks nest, the order is map, then frame, then
 * state.
 */
#include "jitterbuffer/jitter_buffer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/tarn_log.h"
#include "base/tarn_mem.h"
#include "base/tarn_time.h"
#include "zorvic.h"

namespace tarn {

namespace {
// Stops at zero, because GetOkNum and GetBuildNum cast these counters to unsigned: one decrement
// too many, say for a frame output after ResetJbVariables cleared the counts, would otherwise read
// as about four billion.
void Dec(int32_t& v)
{
    if (v > 0) {
        --v;
    }
}
}  // namespace

JitterBuffer::JitterBuffer(const TarnPacketId& id, QueltoStreamType type)
    : m_id(id), m_type(type), m_packetBuffer(std::make_shared<PacketBuffer>())
{
    // The store keeps nothing until it has been sized.
    m_packetBuffer->EnableBigSeqNum(false);
    // The timed push hands this buffer to the controller for PCM; TryOutputFrame(nowMs) returns at
    // once on a stream that has none.
    if (IsAudio()) {
        m_audioBuffer.reset(new uint8_t[kAudioBufferSize]());
    }
}

JitterBuffer::~JitterBuffer()
{
    WriteLockScoped wl(m_mapLock);
    TARN_LOG_ID(kTraceInfo, m_id, "enter, frameSize %d", static_cast<int>(m_frames.size()));
    // MediaFrame's destructor frees the trailer copy but not the payload, so the payload has to go
    // here; under the pull policy CleanFrameInfo leaves it alone.
    for (auto& kv : m_frames) {
        CleanFrameInfo(*kv.second);
    }
    m_frames.clear();
    TARN_LOG_ID(kTraceInfo, m_id, "leave");
}

uint64_t JitterBuffer::NowUs() const
{
    return m_nowUs ? m_nowUs() : SteadyUS();
}

// The buffer's clock counts microseconds and the controller's counts milliseconds, hence the
// division: 2500000 becomes 2500. The lambda holds its own copy of the function, so a controller
// keeps the old clock until this method passes the new one on. An empty function is handed over as
// empty.
void JitterBuffer::SetNowFunction(std::function<uint64_t()> nowUs)
{
    m_nowUs = std::move(nowUs);
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        std::function<uint64_t()> f = m_nowUs;
        c->SetNowFunction(f ? std::function<uint64_t()>([f]() { return f() / 1000; }) : std::function<uint64_t()>());
    }
}

// Copies both ends under the frame's lock, since UpdateFrameList may widen the range at the same
// time. The lock is taken here, so callers ask for the range before they lock a frame themselves.
std::pair<SeqType, SeqType> JitterBuffer::Range(MediaFrame& f)
{
    CriticalSectionScoped g(f.lock);
    return {f.firstSeq, f.lastSeq};
}

// ---------------------------------------------------------------- set-up

void JitterBuffer::RegisterFrameBuild(std::shared_ptr<FrameBuild> build)
{
    m_frameBuild = std::move(build);
}

// Returns a counted reference, so the caller can use the controller after m_ctrlLock is released
// and it stays alive meanwhile.
std::shared_ptr<OutputController> JitterBuffer::Controller()
{
    CriticalSectionScoped g(m_ctrlLock);
    return m_controller;
}

std::shared_ptr<OutputController> JitterBuffer::GetOutputController()
{
    return Controller();
}

// Does nothing once a controller exists, so SetParams, NotifyFrameEvent and TryOutputFrame can
// each call it. Settings made earlier (delay mode, vsync helper, clock) wait in members until now
// and are applied here, before the controller becomes visible to others.
void JitterBuffer::MayCreateOutputController()
{
    // The controller is made and set up outside the controller lock: its
    // set-up takes the controller's own locks, and the pull path takes those
    // first and this one after them.
    OutputPolicy policy;
    {
        CriticalSectionScoped g(m_ctrlLock);
        if (m_controller) {
            return;
        }
        policy = m_ctrlPolicy;
    }
#if defined(TARN_BUILD_CARRIER)
    std::unique_ptr<OutputController> c = OutputController::Create(policy, m_id);
#else
    std::unique_ptr<OutputController> c = OutputController::Create(policy);
#endif
    if (!c) {
        return;
    }
    std::shared_ptr<OutputController> ctrl(std::move(c));
    ctrl->RegisterOutputCallback(this);
    ctrl->RegisterBuildCallback(this);
    ctrl->SetUserId(m_id);
    ctrl->SetDelayMode(m_delayMode);
    if (IsRtd()) {
        // RTD streams start with all parameters at zero, which includes a minimum and maximum
        // depth of 0.
        QueltoJitterBufferParams zero;
        std::memset(&zero, 0, sizeof(zero));
        ctrl->SetParams(zero);
    }
    ctrl->SetVsyncHelper(m_vsync);
    if (m_nowUs) {
        std::function<uint64_t()> f = m_nowUs;
        ctrl->SetNowFunction([f]() { return f() / 1000; });
    }
    CriticalSectionScoped g(m_ctrlLock);
    if (m_controller || m_ctrlPolicy != policy) {
        return;  // another caller installed one first, or the policy moved on
    }
    {
        // The event lock nests inside the controller lock here. The controller joins the handlers
        // before it is published in m_controller, so it receives the frame events queued from then
        // on.
        CriticalSectionScoped eg(m_eventLock);
        m_handlers.push_back(ctrl);
    }
    m_controller = ctrl;
    TARN_LOG_ID(kTraceInfo, m_id, "Create outputController, policy %d", static_cast<int>(policy));
}

// Returns -1 and changes nothing when the depths are reversed or when the new policy needs another
// kind of controller than the one in place. Push and pull map to the same kind, so a switch
// between them passes, while kJbPolicyPacket asks for the straight kind.
int32_t JitterBuffer::SetParams(const QueltoJitterBufferParams& params)
{
    if (params.minDepth > params.maxDepth) {
        TARN_LOG_ID(kTraceError, m_id, "The min(%u) can't be greater than max(%u)", params.minDepth, params.maxDepth);
        return -1;
    }
    OutputPolicy policy;
    if (params.policy == kJbPolicyPacket) {
        policy = kOutputStraight;
    } else {
        policy = IsAudio() ? kOutputAudioPcm : kOutputRenderTime;
    }
    {
        // Policy and controller are compared and stored under one lock, so
        // MayCreateOutputController cannot install a controller of the old kind between the check
        // and the change.
        CriticalSectionScoped g(m_ctrlLock);
        if (m_controller && m_ctrlPolicy != policy) {
            TARN_LOG_ID(kTraceError, m_id, "The outputController is setted and cann't change, policy old %d, new %d.",
                        static_cast<int>(m_ctrlPolicy), static_cast<int>(policy));
            return -1;
        }
        m_paramPolicy = params.policy;
        m_ctrlPolicy = policy;
        if (IsAudio()) {
            m_outputFrameInterval = params.outputFrameInterval;
        }
    }
    TARN_LOG_ID(kTraceInfo, m_id, "policy %d, minDepth %u, maxDepth %u, m_outputFrameIntervalTime %u",
                static_cast<int>(params.policy), params.minDepth, params.maxDepth, m_outputFrameInterval.load());
    // Called after the lock above is released, because it takes m_ctrlLock itself.
    MayCreateOutputController();
    std::shared_ptr<OutputController> c = Controller();
    return c ? c->SetParams(params) : 0;
}

// Without a controller only the policy and the output interval are filled in, and the depths stay
// as the caller passed them. The controller fills a copy, so that for streams other than audio
// nothing but the two depths is taken from it.
int32_t JitterBuffer::GetParams(QueltoJitterBufferParams& params)
{
    params.policy = m_paramPolicy;
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        QueltoJitterBufferParams got = params;
        c->GetParams(got);
        params.minDepth = got.minDepth;
        params.maxDepth = got.maxDepth;
        if (IsAudio()) {
            // The pull converts the caller's byte count by these.
            params.sampleFreq = got.sampleFreq;
            params.channelCount = got.channelCount;
            params.packTime = got.packTime;
            params.enableJBPlc = got.enableJBPlc;
            params.decFunc = got.decFunc;
            params.minCompressThrsold = got.minCompressThrsold;
            params.initDelay = got.initDelay;
            params.tsmMode = got.tsmMode;
        }
    }
    params.outputFrameInterval = m_outputFrameInterval;
    TARN_LOG_ID(kTraceInfo, m_id, "GetJitterBufferParams: policy %d, minDepth %u, maxDepth %u",
                static_cast<int>(params.policy), params.minDepth, params.maxDepth);
    return 0;
}

// The setting takes part in the choice of controller, so once one exists only a repeat of the same
// value succeeds; a different one returns -1. For streams other than audio a data channel selects
// straight output.
int32_t JitterBuffer::SetDataChannel(bool dataChannel)
{
    CriticalSectionScoped g(m_ctrlLock);
    if (m_controller) {
        if (dataChannel != m_dataChannel) {
            TARN_LOG_ID(kTraceError, m_id, "The outputController is setted and cann't change.");
            return -1;
        }
        return 0;
    }
    TARN_LOG_ID(kTraceInfo, m_id, "dataChannel: %d", dataChannel ? 1 : 0);
    m_dataChannel = dataChannel;
    if (dataChannel && !IsAudio()) {
        m_ctrlPolicy = kOutputStraight;
    }
    return 0;
}

// The mode is kept even without a controller; MayCreateOutputController applies it later.
void JitterBuffer::SetDelayMode(DelayMode mode)
{
    if (mode == m_delayMode) {
        return;
    }
    TARN_LOG_ID(kTraceInfo, m_id, "Change the delayMode from %d to %d", static_cast<int>(m_delayMode),
                static_cast<int>(mode));
    m_delayMode = mode;
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        c->SetDelayMode(mode);
    }
}

void JitterBuffer::EnableForceStruc(bool enable)
{
    TARN_LOG_ID(kTraceInfo, m_id, "enableForceStruc: %d", enable ? 1 : 0);
    m_forceStruc = enable;
}

// The store is told on each call, even when the flag does not change. In the carrier build
// m_bigSeq also decides how OutputFramePackets numbers what it sends.
void JitterBuffer::EnableBigSeqNum(bool big)
{
    m_packetBuffer->EnableBigSeqNum(big);
    if (m_bigSeq != big) {
        TARN_LOG_ID(kTraceInfo, m_id, "change enableBigSeqNum %d to %d", m_bigSeq ? 1 : 0, big ? 1 : 0);
        m_bigSeq = big;
    }
}

// Reports the reference of the newest LTR frame that was built OK and output. IsInterFrameComplete
// finds it while checking that frame, and UpdateAfterOutputFrame publishes it.
uint32_t JitterBuffer::GetMarkLtrf()
{
    CriticalSectionScoped g(m_stateLock);
    return m_ltrMark;
}

void JitterBuffer::SetMinJitterBuf(uint32_t ms)
{
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        c->SetMinJitterBuf(ms);
    }
}

// Before there is a controller the helper waits in m_vsync and is passed on at creation;
// afterwards it goes straight to the controller and that call's result is returned.
int32_t JitterBuffer::SetVsyncHelper(const std::shared_ptr<VsyncHelper>& helper)
{
    CriticalSectionScoped g(m_ctrlLock);
    if (m_controller) {
        TARN_LOG_ID(kTraceInfo, m_id, "set vsyncHelper");
        return m_controller->SetVsyncHelper(helper);
    }
    m_vsync = helper;
    return 0;
}

#if defined(TARN_BUILD_CARRIER)
void JitterBuffer::SetStreamSyncParams(const QueltoStreamSyncParam& params)
{
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        c->SetStreamSyncParams(params);
    }
}
#endif

size_t JitterBuffer::GetFrameCount()
{
    ReadLockScoped rl(m_mapLock);
    return m_frames.size();
}

// Gives null for an unknown timestamp. The shared pointer keeps the frame alive even if a cleaning
// step erases it from the map afterwards.
std::shared_ptr<MediaFrame> JitterBuffer::FindFrame(uint32_t ts)
{
    ReadLockScoped rl(m_mapLock);
    auto it = m_frames.find(ts);
    return it == m_frames.end() ? nullptr : it->second;
}

uint32_t JitterBuffer::GetOkNum()
{
    CriticalSectionScoped g(m_stateLock);
    return static_cast<uint32_t>(m_okNum);
}

uint32_t JitterBuffer::GetBuildNum()
{
    CriticalSectionScoped g(m_stateLock);
    return static_cast<uint32_t>(m_buildNum);
}

// ---------------------------------------------------------------- input

int32_t JitterBuffer::InputPacket(BufferWrapper<RtpPacket>& packet, QueltoStreamFrameStatus& status)
{
    // Each packet goes to the store first and is judged after that against the output position: at
    // lastOutTs 9000 a packet with timestamp 9000 or 8000 is late and reaches no frame. Each path
    // returns 0, late packets included, so the caller learns of a finished frame through status
    // and not through the result.
    RtpPacket& p = *packet.element;
    SeqType seq = WorkSeq(p);
    int32_t r = m_packetBuffer->InputPacket(seq, &packet);
    bool tooOld = (r == kInsertTooOld);
    {
        CriticalSectionScoped g(m_stateLock);
        if (!tooOld && m_lastOutSeq.IsValid() && SystemU32Dif(p.timestamp, m_lastOutTs) <= 0) {
            tooOld = true;
        }
        if (tooOld) {
            TARN_LOG_ID(kTraceDebug, m_id, "Too old packet ts %u, sn %llu, lastOut %u, %llu", p.timestamp,
                        U(seq.SeqNum()), m_lastOutTs, U(m_lastOutSeq.SeqNum()));
        }
    }
    if (tooOld) {
        // Under the packet policy a late packet is still sent on. One the store already holds is
        // left out, so a repeat is not sent twice.
        if (r != kInsertAlreadyHeld && m_paramPolicy == kJbPolicyPacket) {
            OutputPacket(p);
        }
        return 0;
    }
    // Without a frame builder the packet stays in the store and no frame is started;
    // InsertNewFrame relies on this check when it calls m_frameBuild.
    if (!m_frameBuild) {
        return 0;
    }
    // An audio stream needs its controller, made by SetParams, before frames are collected. Other
    // streams may start without one: their first complete frame creates it through
    // NotifyFrameEvent.
    if (!IsAudio() || Controller()) {
        UpdateFrameList(packet, r, status);
        if (r != kInsertAlreadyHeld && m_paramPolicy == kJbPolicyPacket) {
            OutputPacket(p);
        }
        TARN_LOG_ID(kTraceDebug, m_id, "insert to jb ssrc 0x%x, sn %llu, ts %u, type %d, firstPkt %d, firstMb %d, mark %d",
                    p.ssrc, U(seq.SeqNum()), p.timestamp, static_cast<int>(p.mediaKind), p.firstOfFrame, p.firstMb,
                    p.marker);
        return 0;
    }
    TARN_LOG_ID(kTraceWarn, m_id, "audio outputController has not create!");
    return 0;
}

// Runs when a frame is created, and once more when a frame begun by an FEC packet gets its first
// media packet, so it must cope with fields that are already filled.
void JitterBuffer::FillDescription(MediaFrame& f, const RtpPacket& p)
{
    f.timestamp = p.timestamp;
    f.refTimestamp = p.refFrameId;
    f.payloadType = p.payloadType;
    f.tempId = p.tempId;
    f.layerId = p.layerId;
    f.frameId = p.frameId;
    f.refCount = 0;
    // References past the 16 that MediaFrame can hold are dropped.
    for (uint32_t i = 0; i < p.refs.Size() && i < kMediaFrameMaxRefs; ++i) {
        f.refs[f.refCount++] = p.refs[i];
    }
    f.metadata = p.metadata;
    // On the second run the trailer copied from the FEC packet has to go first, or it would leak.
    delete[] f.padding;
    f.padding = nullptr;
    f.paddingLen = 0;
    // The trailer is copied only if it lies wholly inside the packet's own buffer. The limit of
    // 255 matches the 8-bit trailerLen that FillFrameInfo writes later: 256 would turn into 0
    // there.
    if (p.trailer != nullptr && p.trailerLen >= 1 && p.trailerLen <= 255 &&
        p.trailer >= p.data && p.trailer + p.trailerLen <= p.data + kRtpPacketCapacity) {
        f.padding = new uint8_t[p.trailerLen];
        std::memcpy(f.padding, p.trailer, p.trailerLen);
        f.paddingLen = p.trailerLen;
    }
    f.rtmDroppable = p.rtmFlag;
    f.rtmType = p.rtmType;
    f.rtmSeq = p.rtmValue1;
    f.rtmHasDep = p.rtmHasValue2;
    f.rtmDepSeq = p.rtmValue2;
    f.ltrFlag = p.ltrf[2];
    // 0 marks a description taken from an FEC packet; UpdateFrameList replaces it when a media
    // packet arrives.
    f.mediaFlag = p.fecFlag ? 0 : 1;
    f.mediaKind = p.mediaKind;
    if (p.mediaKind == kMediaKindAudio) {
        f.voiceFlag = p.vad == 1 ? 1 : 0;
        f.level = p.audioLevel;
    }
    f.length = 0;
    f.capacity = 0;
}

// The frame is prepared before the map's write lock is taken, which keeps that lock short. The
// caller's search ended with its read lock, so another thread may have added the same timestamp
// since; emplace then fails and the frame already there is returned.
std::shared_ptr<MediaFrame> JitterBuffer::InsertNewFrame(const RtpPacket& p, const SeqType& seq)
{
    auto f = std::make_shared<MediaFrame>();
    FillDescription(*f, p);
    f->frameType = m_frameBuild->GetFrameType(p);
    f->firstSeq = seq;
    f->lastSeq = seq;
    f->arrivalTime = p.time;
    f->intraStatus = kFrameUnchecked;
    f->interStatus = kFrameUnchecked;
    bool inserted = false;
    {
        WriteLockScoped wl(m_mapLock);
        auto res = m_frames.emplace(p.timestamp, f);
        if (!res.second) {
            f = res.first->second;
        } else {
            inserted = true;
        }
    }
    // Statistics and m_packetNum count only a frame that really entered the map, so the loser of
    // such a race is not counted twice.
    if (inserted) {
        uint32_t lastOut = 0;
        uint32_t lastBuild = 0;
        {
            CriticalSectionScoped g(m_stateLock);
            UpdateFrameStatistics(f->tempId);
            ++m_packetNum;
            lastOut = m_lastOutTs;
            lastBuild = m_lastBuildTs;
        }
        TARN_LOG_ID(kTraceDebug, m_id, "new frame ts %u, type %d, tempId %u, layerId %u, refTs %u frameId %u, lastOut %u lastBuild %u",
                    f->timestamp, static_cast<int>(f->frameType), f->tempId, f->layerId, f->refTimestamp, f->frameId,
                    lastOut, lastBuild);
    }
    return f;
}

// Needs the frame's lock. The first marker fixes the end of the frame, and numbers beyond it leave
// recvSet: with 10, 11, 12 and 13 received, a marker on 12 removes 13. A later marker packet does
// not move the end; it just refreshes the receive time from which the output delay is measured.
void JitterBuffer::UpdateFrameMarkSn(MediaFrame& f, const RtpPacket& p, const SeqType& seq)
{
    if (p.marker == 0) {
        return;
    }
    if (!f.markerSeq.IsValid()) {
        f.markerSeq = seq;
        for (auto it = f.recvSet.begin(); it != f.recvSet.end();) {
            if (seq < *it) {
                it = f.recvSet.erase(it);
            } else {
                ++it;
            }
        }
    }
    f.markerRecvTimeUs = p.recvTimeUs;
}

// Finds or creates the packet's frame, merges the packet into it and tests whether that completes
// the frame. The merge and the test share one hold of the frame's lock, so of several packets
// arriving together at most one sees the change to complete.
void JitterBuffer::UpdateFrameList(BufferWrapper<RtpPacket>& packet, int32_t stored, QueltoStreamFrameStatus& status)
{
    const RtpPacket& p = *packet.element;
    SeqType seq = WorkSeq(p);
    std::shared_ptr<MediaFrame> f;
    {
        ReadLockScoped rl(m_mapLock);
        auto it = m_frames.find(p.timestamp);
        if (it != m_frames.end()) {
            f = it->second;
        }
    }
    if (!f) {
        f = InsertNewFrame(p, seq);
    }
    bool complete = false;
    {
        CriticalSectionScoped g(f->lock);
        if (p.fecFlag == 0 && f->mediaFlag == 0) {
            FillDescription(*f, p);
        }
        if (seq < f->firstSeq) {
            f->firstSeq = seq;
        }
        if (f->lastSeq < seq) {
            f->lastSeq = seq;
        }
        // A type of 0 counts as not yet known, so the following packets are asked too until one
        // gives a type; the reference below is filled in the same way.
        if (f->frameType == 0) {
            f->frameType = m_frameBuild->GetFrameType(p);
        }
        if (f->refTimestamp == 0) {
            f->refTimestamp = p.refFrameId;
        }
        UpdateFrameMarkSn(*f, p, seq);
        // A packet the store could not keep stays missing: no frame may be
        // complete with a packet it cannot be built from.
        if (stored != kInsertNotStored && (!f->markerSeq.IsValid() || !(f->markerSeq < seq))) {
            f->recvSet.insert(seq);
        }
        // Packets may come out of order or repeat the flag, so the lowest number wins.
        if (p.firstOfFrame) {
            if (!f->firstPktSeq.IsValid() || seq < f->firstPktSeq) {
                f->firstPktSeq = seq;
            }
        }
        if (p.firstMb) {
            f->firstMbSeq = seq;
        }
        complete = CheckIntraFrameComplete(*f, p.time, status);
    }
    // Runs after the frame's lock is released, because it may create the controller and takes the
    // controller and event locks.
    if (complete) {
        AfterComplete(f);
    }
}

// Needs the frame's lock. Returns true only on the change to complete, so AfterComplete runs once
// per frame; a frame that is already complete gives false and leaves status alone. A set holds
// each number once, so duplicates do not spoil the count: first packet 100 and marker 103 need 4
// numbers, both ends included.
bool JitterBuffer::CheckIntraFrameComplete(MediaFrame& f, uint64_t timeMs, QueltoStreamFrameStatus& status)
{
    if (f.intraStatus == kFrameComplete) {
        return false;
    }
    if (!f.firstPktSeq.IsValid() || !f.firstMbSeq.IsValid()) {
        f.intraStatus = kFrameNoFirst;
        return false;
    }
    if (!f.markerSeq.IsValid()) {
        f.intraStatus = kFrameNoMarker;
        return false;
    }
    int32_t span = f.markerSeq - f.firstPktSeq;
    // A marker numbered before the first packet gives no usable range.
    if (span < 0) {
        f.intraStatus = kFrameMissingPackets;
        return false;
    }
    // Only numbers of the frame's own range count: a stray number below the
    // first packet must not stand in for a missing one.
    size_t have = static_cast<size_t>(
        std::distance(f.recvSet.lower_bound(f.firstPktSeq), f.recvSet.upper_bound(f.markerSeq)));
    if (have != static_cast<size_t>(span) + 1) {
        f.intraStatus = kFrameMissingPackets;
        return false;
    }
    f.intraStatus = kFrameComplete;
    f.completeTime = timeMs;
    status = kStreamFrameComplete;
    return true;
}

// Tells the handlers, and for audio also gives the controller m_packetNum, which counts frames.
// Callers hold neither the map lock nor a frame lock here, since the controller may be created on
// the way.
void JitterBuffer::AfterComplete(const std::shared_ptr<MediaFrame>& f)
{
    NotifyFrameEvent(kJbEventFrameComplete, f);
    if (IsAudio()) {
        std::shared_ptr<OutputController> c = Controller();
        if (c) {
            int32_t n;
            {
                CriticalSectionScoped g(m_stateLock);
                n = m_packetNum;
            }
            c->SetPacketNum(n);
        }
    }
}

// Needs the frame's lock. Supplies the end of a frame whose marker has not been seen: if its last
// number is 57 and the next frame starts at 58, nothing can lie between and 57 becomes the marker.
// If the next one starts at 60, the numbers 58 and 59 are open and the marker stays unknown. The
// completeness test runs in both cases.
bool JitterBuffer::InferMarker(MediaFrame& f, const SeqType& nextFirst, bool haveNext)
{
    if (!f.markerSeq.IsValid() && haveNext && nextFirst.IsValid() && SeqType::IsSeqContinue(f.lastSeq, nextFirst)) {
        f.markerSeq = f.lastSeq;
        for (auto it = f.recvSet.begin(); it != f.recvSet.end();) {
            if (f.markerSeq < *it) {
                it = f.recvSet.erase(it);
            } else {
                ++it;
            }
        }
    }
    QueltoStreamFrameStatus dummy = kStreamFrameNone;
    return CheckIntraFrameComplete(f, NowMs(), dummy);
}

// Reads the next frame's range before it locks this one, so two frame locks are not held together.
// A frame with a marker is left out, as UpdateFrameList has already tested it with each packet.
void JitterBuffer::InferMarkerLocked(const std::shared_ptr<MediaFrame>& f, const std::shared_ptr<MediaFrame>& next)
{
    SeqType nextFirst;
    if (next) {
        nextFirst = Range(*next).first;
    }
    bool complete;
    {
        CriticalSectionScoped g(f->lock);
        if (f->markerSeq.IsValid()) {
            return;
        }
        complete = InferMarker(*f, nextFirst, next != nullptr);
    }
    if (complete) {
        AfterComplete(f);
    }
}

// Called with the frame's lock held, and the RTD branch takes m_stateLock inside it; code that
// holds m_stateLock must therefore not lock a frame. Audio has no references to check and passes
// at once.
int32_t JitterBuffer::IsInterFrameComplete(MediaFrame& f)
{
    if (IsAudio()) {
        return kFrameComplete;
    }
    if (IsRtd()) {
        uint16_t lastOut;
        {
            CriticalSectionScoped g(m_stateLock);
            lastOut = m_lastOutRtmSeq;
        }
        // A message without a dependency must follow the last output one directly. The cast makes
        // 65535 + 1 equal 0, so the sequence can wrap.
        if (!f.rtmHasDep) {
            return static_cast<uint16_t>(lastOut + 1) == f.rtmSeq ? kFrameComplete : kFrameRefMissing;
        }
        // With a dependency it is enough that the named message, or a later one, has gone out; a
        // message that names itself depends on nothing.
        if (f.rtmDepSeq == f.rtmSeq || SystemU16Dif(f.rtmDepSeq, lastOut) <= 0) {
            return kFrameComplete;
        }
        return kFrameRefMissing;
    }
    if (!m_frameBuild) {
        return kFrameUnchecked;
    }
    uint32_t ltr = 0;
    int32_t r = m_frameBuild->CheckFrameRefed({f.timestamp, f.refTimestamp}, f.frameType == 1, ltr, f.intraStatus,
                                              f.frameId, f.refs, f.refCount);
    // The reference found is kept with the frame, and GetMarkLtrf reports it only after the frame
    // has been output.
    if (f.ltrFlag && ltr != 0) {
        f.ltrRef = ltr;
    }
    return r;
}

// ---------------------------------------------------------------- build

JitterBuffer::Candidate JitterBuffer::GetBuildFrame()
{
    // Finds the next frame to build and its successor, which InferMarkerLocked uses to work out a
    // missing end. A frame qualifies if its timestamp is past the last build and its first packet
    // is past the last build that succeeded. Both pointers are null when nothing waits.
    bool buildValid;
    uint32_t lastBuildTs;
    SeqType okSeq;
    {
        CriticalSectionScoped g(m_stateLock);
        buildValid = m_lastBuildSeq.IsValid();
        lastBuildTs = m_lastBuildTs;
        okSeq = m_lastBuildOkSeq;
    }
    Candidate c;
    {
        ReadLockScoped rl(m_mapLock);
        auto it = buildValid ? m_frames.upper_bound(lastBuildTs) : m_frames.begin();
        while (it != m_frames.end() && buildValid && okSeq.IsValid() && !(okSeq < Range(*it->second).first)) {
            ++it;
        }
        if (it == m_frames.end()) {
            return c;
        }
        c.frame = it->second;
        ++it;
        if (it != m_frames.end()) {
            c.next = it->second;
        }
    }
    // A failed DoBuildFrame may leave a buffer on a frame that stays unbuilt; it is dropped here
    // so the next try starts empty.
    if (c.frame->payload != nullptr && c.frame->built.load() == 0) {
        TARN_LOG_ID(kTraceWarn, m_id, "Ops! Not expected, ts %u.", c.frame->timestamp);
        delete[] c.frame->payload;
        c.frame->payload = nullptr;
        c.frame->capacity = 0;
        c.frame->length = 0;
    }
    return c;
}

// Handles one frame per call. Without force the next frame is built only when complete. With
// force, frames other than the one at ts are marked built but not OK, which moves the build
// position past them, and the frame at ts must still pass the full check. The result is true only
// for a frame that was built OK, so a skip returns false although it made progress.
bool JitterBuffer::BuildFrame(bool force, uint32_t ts)
{
    Candidate c = GetBuildFrame();
    if (!c.frame) {
        CriticalSectionScoped g(m_stateLock);
        ++m_nullBuild;
        return false;
    }
    const std::shared_ptr<MediaFrame>& f = c.frame;
    {
        CriticalSectionScoped g(m_stateLock);
        m_lastExaminedBuildTs = f->timestamp;
    }
    bool skip = false;
    if (force && f->timestamp == ts) {
        if (f->frameType == 1) {
            f->forcedByKey = 1;
        }
    } else {
        f->forcedByKey = 0;
        skip = force;
    }
    if (!skip) {
        InferMarkerLocked(f, c.next);
        int32_t intra;
        int32_t inter;
        {
            CriticalSectionScoped g(f->lock);
            // A missing reference may be met later, so the check is repeated on each try until it
            // succeeds; after that the answer is kept.
            if (f->interStatus != kFrameComplete) {
                f->interStatus = IsInterFrameComplete(*f);
            }
            intra = f->intraStatus;
            inter = f->interStatus;
        }
        {
            CriticalSectionScoped g(m_stateLock);
            m_lastBuildStatus = intra != kFrameComplete ? intra : inter;
        }
        if (intra != kFrameComplete || inter != kFrameComplete) {
            return false;
        }
        // Only the push policy for streams other than audio assembles the payload now. In the
        // other cases the frame is just marked as built; audio, for one, is assembled when the
        // controller asks for it in OnAudioOutputFrame.
        if (m_paramPolicy == kJbPolicyPush && !IsAudio()) {
            TarnFrameInfo info;
            info.data = f->payload;
            info.capacity = f->capacity;
            info.length = f->length;
            int32_t r = DoBuildFrame(*f, info);
            // Written back even on failure, so that the frame keeps hold of a buffer the builder
            // may have allocated.
            f->payload = info.data;
            f->capacity = info.capacity;
            f->length = info.length;
            if (r != 0) {
                return false;
            }
        }
    }
    UpdateFrameInfoAfterBuild(!skip, f);
    return !skip;
}

// Records the result and moves the build position, for skipped frames too. Only a success moves
// m_lastBuildOkSeq, from which GetBuildFrame picks its next frame and TryOutputFrame sees that
// there is something to put out.
void JitterBuffer::UpdateFrameInfoAfterBuild(bool ok, const std::shared_ptr<MediaFrame>& f)
{
    TARN_LOG_ID(kTraceDebug, m_id, "Build frame %u, ok %d", f->timestamp, ok ? 1 : 0);
    // Read before m_stateLock is taken, to keep the order of frame lock before state lock.
    SeqType last = Range(*f).second;
    {
        CriticalSectionScoped g(m_stateLock);
        f->built = 1;
        f->builtOk = ok ? 1 : 0;
        f->buildTime = NowMs();
        ++m_buildNum;
        if (ok) {
            ++m_okNum;
            m_lastBuildOkSeq = last;
        } else {
            ++m_notOkCnt;
        }
    }
    UpdateBuildFrameInfo(last, f->timestamp);
}

// On success the caller owns one reference on each wrapper in out and has to call DecReference on
// it. On failure the references are already released and out is empty. A frame whose first packet
// or marker is unknown fails without asking the store.
int32_t JitterBuffer::GetFramePackets(const MediaFrame& f, std::vector<BufferWrapper<RtpPacket>*>& out)
{
    SeqType first;
    SeqType marker;
    {
        CriticalSectionScoped g(const_cast<MediaFrame&>(f).lock);
        first = f.firstPktSeq;
        marker = f.markerSeq;
    }
    int32_t r = -1;
    if (first.IsValid() && marker.IsValid() && !(marker < first)) {
        r = m_packetBuffer->GetPackets(out, first.SeqNum(), marker.SeqNum(), true);
    }
    if (r != 0 || out.empty()) {
        TARN_LOG_ID(kTraceDebug, m_id, "Get ts %u packets error, start %llu, end %llu, ret %d", f.timestamp,
                    U(first.SeqNum()), U(marker.SeqNum()), r);
        for (auto* w : out) {
            w->DecReference();
        }
        out.clear();
        return -1;
    }
    return 0;
}

// Assembles the payload into info, which may bring its own buffer, and then adds the frame's
// description. The references on the packets are dropped whether the builder succeeded or not. The
// controller can reach this too, through the build callback registered at its creation.
int32_t JitterBuffer::DoBuildFrame(const MediaFrame& f, TarnFrameInfo& info)
{
    if (!m_frameBuild) {
        return -1;
    }
    std::vector<BufferWrapper<RtpPacket>*> packets;
    if (GetFramePackets(f, packets) != 0) {
        return -1;
    }
    int32_t r = m_frameBuild->BuildFrame(packets, info, true);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_id, "Build failed ts %u, ret %d", f.timestamp, r);
    }
    for (auto* w : packets) {
        w->DecReference();
    }
    FillFrameInfo(f, info);
    return r;
}

// Fills the fields that belong to the frame's kind and leaves data, capacity and length alone. The
// trailer is lent, not copied: it points into the frame and is good only until the frame is
// cleaned or destroyed.
void JitterBuffer::FillFrameInfo(const MediaFrame& f, TarnFrameInfo& info)
{
    info.mediaKind = f.mediaKind;
    switch (f.mediaKind) {
        case kMediaKindVideo:
            info.timestamp = f.timestamp;
            info.payloadType = f.payloadType;
            info.video.frameType = static_cast<int32_t>(f.frameType);
            info.video.refFrameId = f.refTimestamp;
            info.metadata = f.metadata;
            info.trailer = f.padding;
            info.trailerLen = static_cast<uint8_t>(f.paddingLen);
            info.video.layerId = f.layerId;
            info.video.tempId = f.tempId;
            info.video.frameId = f.frameId;
            info.video.refList.Clear();
            for (uint32_t i = 0; i < f.refCount && i < kMediaFrameMaxRefs; ++i) {
                if (!info.video.refList.Push(f.refs[i])) {
                    break;
                }
            }
            // Counts what the list really took, in case it filled up before all references were
            // in.
            info.video.refCount = static_cast<uint8_t>(info.video.refList.Size());
            info.video.ltrFlag = f.ltrFlag;
            break;
        case kMediaKindAudio:
            info.metadata = f.metadata;
            info.trailer = f.padding;
            info.trailerLen = static_cast<uint8_t>(f.paddingLen);
            info.timestamp = f.timestamp;
            info.payloadType = f.payloadType;
            info.audio.voiceActivity = static_cast<int32_t>(f.voiceFlag);
            info.audio.audioLevel = f.level;
            info.audio.layerId = f.layerId;
            info.audio.audioFrameType = 0;
            break;
        case kMediaKindRtd:
            info.timestamp = f.timestamp;
            info.rtd.rtmFlag = f.rtmDroppable;
            info.rtd.rtmType = f.rtmType;
            info.payloadType = f.payloadType;
            break;
        default:
            break;
    }
}

// The position moves before the packet is looked up, so it holds even when the store no longer has
// that packet. The callback is then left out, since the RTP number and timestamp it reports come
// from the packet. An invalid seq, as ResetJbVariables passes, clears the position.
void JitterBuffer::UpdateBuildFrameInfo(const SeqType& seq, uint32_t ts)
{
    {
        CriticalSectionScoped g(m_stateLock);
        m_lastBuildSeq = seq;
        m_lastBuildTs = ts;
    }
    BufferWrapper<RtpPacket>* w = nullptr;
    if (seq.IsValid()) {
        m_packetBuffer->GetPacket(w, seq);
    }
    if (w == nullptr) {
        TARN_LOG_ID(kTraceWarn, m_id, "no pkt in PB sn:%llu", U(seq.SeqNum()));
        return;
    }
    if (m_eventCallback != nullptr) {
        m_eventCallback->OnBuildFrame(w->element->seqNum, seq, w->element->timestamp);
    }
    w->DecReference();
}

// Output counterpart of UpdateBuildFrameInfo, with the same treatment of a packet that is gone. An
// invalid seq together with timestamp 0 makes both versions of GetOutputFrame start again at the
// beginning of the map.
void JitterBuffer::UpdateOutFrameInfo(const SeqType& seq, uint32_t ts)
{
    {
        CriticalSectionScoped g(m_stateLock);
        m_lastOutSeq = seq;
        m_lastOutTs = ts;
    }
    TARN_LOG_ID(kTraceDebug, m_id, "outTs %u, seq %llu", ts, U(seq.SeqNum()));
    BufferWrapper<RtpPacket>* w = nullptr;
    if (seq.IsValid()) {
        m_packetBuffer->GetPacket(w, seq);
    }
    if (w == nullptr) {
        TARN_LOG_ID(kTraceWarn, m_id, "no pkt in PB sn:%llu", U(seq.SeqNum()));
        return;
    }
    if (m_eventCallback != nullptr) {
        m_eventCallback->OnOutputFrame(w->element->seqNum, seq);
    }
    w->DecReference();
}

void JitterBuffer::NotifyFrameEvent(JbEventType type, const std::shared_ptr<MediaFrame>& f)
{
    // Comes first so that a controller created right now is already among the handlers and gets
    // this event.
    MayCreateOutputController();
    CriticalSectionScoped g(m_eventLock);
    for (const auto& h : m_handlers) {
        m_events.emplace_back(h, type, f);
    }
}

// Swaps the queue out and calls the handlers without m_eventLock, so a handler may cause new
// events; those wait for the next call.
void JitterBuffer::ProcessJbEvent()
{
    std::vector<FrameEvent> events;
    {
        CriticalSectionScoped g(m_eventLock);
        events.swap(m_events);
    }
    for (auto& e : events) {
        e.OnEvent();
    }
}

// Gives a quick first figure and then a smoothed one. The first frame to arrive in a later
// millisecond sets the quick one: 2 frames after 33 ms would be 60, because the opening frame
// counts too, and the cap makes it 30. After that a window closes at 101 ms or more, and the rate
// is taken over the last 10 windows: 40 frames in 1200 ms give 33.
void JitterBuffer::UpdateFrameStatistics(uint8_t tempId)
{
    // Under the state lock.
    uint64_t now = NowMs();
    ++m_recvCnt;
    if (tempId < 3) {
        ++m_recvCntTid[tempId];
    }
    if (!m_rateStarted) {
        m_rateStarted = true;
        m_rateWindowStart = now;
        m_rateWindowFrames = 0;
    }
    ++m_rateWindowFrames;
    uint64_t elapsed = now - m_rateWindowStart;
    if (!m_rateKnown) {
        // Frames within the same millisecond give no duration to divide by.
        if (elapsed != 0) {
            uint32_t rate = static_cast<uint32_t>(m_rateWindowFrames * 1000ull / elapsed);
            m_frameRate = rate < 30 ? rate : 30;
            m_rateKnown = true;
        }
        return;
    }
    if (elapsed < 101) {
        return;
    }
    m_rateRing.emplace_back(m_rateWindowFrames, static_cast<uint32_t>(elapsed));
    if (m_rateRing.size() > 10) {
        m_rateRing.pop_front();
    }
    m_rateWindowFrames = 0;
    m_rateWindowStart = now;
    uint32_t frames = 0;
    uint32_t dur = 0;
    for (const auto& w : m_rateRing) {
        frames += w.first;
        dur += w.second;
    }
    if (dur == 0) {
        TARN_LOG_ID(kTraceError, m_id, "Division by zero condition!");
        return;
    }
    m_frameRate = frames * 1000u / dur;
}

// ---------------------------------------------------------------- forced builds

// A frame lost whole (all its packets) is unknown to the map, so the frame
// after it may be built first when it does not reference it. Its
// retransmission then completes a frame behind the build position; it is
// still in time while the output has not passed it, so it is built where it
// stands (the build position stays) and goes out in its turn. This runs
// before the packet buffer is cleared past it in the same turn.
void JitterBuffer::BuildLateFrames()
{
    // Audio is assembled on request in OnAudioOutputFrame, and the GetOutputFrame without
    // arguments has its own way with audio frames that lie behind the build position.
    if (IsAudio() || IsRtd() || m_paramPolicy != kJbPolicyPush) {
        return;
    }
    bool buildValid;
    bool outValid;
    uint32_t lastBuildTs;
    uint32_t lastOutTs;
    SeqType lastBuildSeq;
    {
        CriticalSectionScoped g(m_stateLock);
        buildValid = m_lastBuildSeq.IsValid();
        lastBuildTs = m_lastBuildTs;
        lastBuildSeq = m_lastBuildSeq;
        outValid = m_lastOutSeq.IsValid();
        lastOutTs = m_lastOutTs;
    }
    if (!buildValid) {
        return;
    }
    // Collected first and built after the map lock is gone, so new frames can still enter the map
    // while payloads are assembled.
    std::vector<std::shared_ptr<MediaFrame>> late;
    {
        ReadLockScoped rl(m_mapLock);
        auto it = outValid ? m_frames.upper_bound(lastOutTs) : m_frames.begin();
        // With the last output at 1000 and the last build at 4000, a frame at 2500 is looked at;
        // one past 4000 belongs to BuildFrame.
        for (; it != m_frames.end() && SystemU32Dif(it->first, lastBuildTs) < 0; ++it) {
            MediaFrame& f = *it->second;
            if (f.built.load() == 0 && Range(f).second < lastBuildSeq) {
                late.push_back(it->second);
            }
        }
    }
    for (const std::shared_ptr<MediaFrame>& f : late) {
        uint32_t refId;
        bool key;
        int32_t inter;
        {
            CriticalSectionScoped g(f->lock);
            if (f->intraStatus != kFrameComplete) {
                continue;
            }
            if (f->interStatus != kFrameComplete) {
                f->interStatus = IsInterFrameComplete(*f);
            }
            refId = f->refTimestamp;
            key = f->frameType == 1;
            inter = f->interStatus;
        }
        if (inter != kFrameComplete && !key) {
            // A key frame built after it restarts the reference record; its
            // reference still holds when that frame is here and built OK.
            bool refOk = false;
            // The frame's own lock is released by now, as the map lock has to come before frame
            // locks.
            ReadLockScoped rl(m_mapLock);
            for (const auto& kv : m_frames) {
                if (kv.second != f && kv.second->frameId == refId && SystemU32Dif(kv.first, f->timestamp) < 0) {
                    refOk = kv.second->built.load() != 0 && kv.second->builtOk.load() != 0;
                }
            }
            if (!refOk) {
                continue;
            }
        }
        TarnFrameInfo info;
        info.data = f->payload;
        info.capacity = f->capacity;
        info.length = f->length;
        const int32_t r = DoBuildFrame(*f, info);
        f->payload = info.data;
        f->capacity = info.capacity;
        f->length = info.length;
        if (r != 0) {
            continue;
        }
        TARN_LOG_ID(kTraceInfo, m_id, "Build late frame %u, last build %u", f->timestamp, lastBuildTs);
        // Counts like a normal build, but m_lastBuildSeq and m_lastBuildTs are left alone, or the
        // position would jump back to frames already handled.
        CriticalSectionScoped g(m_stateLock);
        f->built = 1;
        f->builtOk = 1;
        f->buildTime = NowMs();
        ++m_buildNum;
        ++m_okNum;
    }
}

// Tries the mildest step first: late frames, then the next frame in order, and only if that yields
// nothing a jump that gives up the frames in between. The structure rule runs just when
// EnableForceStruc switched it on. RTD messages are not jumped over here; CleanInvalidOperaFrame
// decides which of them may go.
bool JitterBuffer::TryBuildFrame()
{
    BuildLateFrames();
    if (BuildFrame(false, 0)) {
        return true;
    }
    if (IsRtd()) {
        return false;
    }
    if (FrameForceOut4KeyOrUseLtrf()) {
        return true;
    }
    if (m_forceStruc) {
        return FrameForceOut4Structure();
    }
    return false;
}

// Repeats BuildFrame until the build position stands on target. With frames 2000, 3000 and 4000
// waiting and target 4000, two calls skip, the third builds, and the next pass finds the position
// reached. countKey raises the counter of key-frame and LTR jumps.
bool JitterBuffer::ForceBuildTo(uint32_t target, bool countKey)
{
    while (true) {
        bool valid;
        uint32_t before;
        {
            CriticalSectionScoped g(m_stateLock);
            valid = m_lastBuildSeq.IsValid();
            before = m_lastBuildTs;
            if (valid && before == target) {
                if (countKey) {
                    ++m_forceKeyCnt;
                }
                return true;
            }
        }
        BuildFrame(true, target);
        // A target that fails to build does not move the position, and leaving here prevents an
        // endless loop. The result of BuildFrame cannot serve as the test, because a skip returns
        // false as well.
        bool progressed;
        {
            CriticalSectionScoped g(m_stateLock);
            progressed = m_lastBuildSeq.IsValid() != valid || m_lastBuildTs != before;
        }
        if (!progressed) {
            TARN_LOG_ID(kTraceError, m_id, "No build, ts %u.", target);
            return false;
        }
    }
}

// Looks for the newest frame from which building can resume: a complete key frame, or a complete
// LTR frame whose reference is met. The search runs backwards from the newest timestamp, so an
// older candidate is not taken when a newer one would do, and it ends at the build position.
bool JitterBuffer::FrameForceOut4KeyOrUseLtrf()
{
    bool buildValid;
    uint32_t lastBuildTs;
    {
        CriticalSectionScoped g(m_stateLock);
        buildValid = m_lastBuildSeq.IsValid();
        lastBuildTs = m_lastBuildTs;
    }
    bool found = false;
    uint32_t target = 0;
    uint64_t targetComplete = 0;
    std::vector<std::shared_ptr<MediaFrame>> completed;
    {
        ReadLockScoped rl(m_mapLock);
        // The frame after f in time, left from the previous turn of the loop; its start may show
        // where f ends.
        std::shared_ptr<MediaFrame> newer;
        for (auto rit = m_frames.rbegin(); rit != m_frames.rend(); ++rit) {
            const std::shared_ptr<MediaFrame>& f = rit->second;
            if (buildValid && SystemU32Dif(f->timestamp, lastBuildTs) <= 0) {
                break;
            }
            bool key = f->frameType == 1;
            if (key || f->ltrFlag) {
                SeqType nextFirst;
                // Range locks the newer frame, so it is read before f is locked.
                if (newer) {
                    nextFirst = Range(*newer).first;
                }
                CriticalSectionScoped g(f->lock);
                if (!f->markerSeq.IsValid() && newer) {
                    if (InferMarker(*f, nextFirst, true)) {
                        completed.push_back(f);
                    }
                }
                // Asked again on each pass, even if an earlier answer was positive, as the
                // builder's reference record may have changed since.
                if (f->ltrFlag && f->intraStatus == kFrameComplete) {
                    f->interStatus = IsInterFrameComplete(*f);
                }
                // A key frame needs only its own packets; an LTR frame also needs the frame it
                // refers to.
                if (f->intraStatus == kFrameComplete && (key || (f->ltrFlag && f->interStatus == kFrameComplete))) {
                    target = f->timestamp;
                    targetComplete = f->completeTime;
                    found = true;
                    break;
                }
            }
            newer = f;
        }
    }
    for (const auto& f : completed) {
        AfterComplete(f);
    }
    if (!found) {
        return false;
    }
    // Frames before the target are skipped only once their repair had the
    // time the structure rule gives a frame (max(1.5 jitter, 100 ms) since the
    // target completed); a retransmission in flight still completes them.
    if (buildValid && targetComplete != 0) {
        // The wait is 120 ms at a jitter of 80, and the floor of 100 ms applies at a jitter of 40.
        // Before the first build there is no wait, so output can start on the first complete key
        // frame.
        std::shared_ptr<OutputController> c = Controller();
        const double jitter = c ? static_cast<double>(c->GetEstimateJitter()) : 0.0;
        const double wait = std::max(1.5 * jitter, 100.0);
        if (static_cast<double>(NowMs()) <= static_cast<double>(targetComplete) + wait) {
            return false;
        }
    }
    TARN_LOG_ID(kTraceInfo, m_id, "Force to build on key frame or use ltr %u, last %u", target, lastBuildTs);
    return ForceBuildTo(target, true);
}

// Decides whether a frame has waited long enough to be built ahead of the ones before it, measured
// from the arrival of its latest packet. Called under the map's read lock; the frame, controller
// and state locks are taken inside it one after the other.
bool JitterBuffer::CanFrameForceOut(MediaFrame& f, uint64_t nowMs)
{
    std::pair<SeqType, SeqType> r = Range(f);
    std::vector<BufferWrapper<RtpPacket>*> packets;
    int32_t ret = m_packetBuffer->GetPackets(packets, r.first.SeqNum(), r.second.SeqNum(), false);
    if (ret != 0) {
        TARN_LOG_ID(kTraceError, m_id, "Get packets error, firstSn %llu, lastSn %llu, ret %d", U(r.first.SeqNum()),
                    U(r.second.SeqNum()), ret);
        // The store may have handed out some references before it failed, so whatever is in the
        // list is released.
        for (auto* w : packets) {
            w->DecReference();
        }
        return false;
    }
    uint64_t latest = 0;
    for (auto* w : packets) {
        latest = std::max<uint64_t>(latest, w->element->time);
        w->DecReference();
    }
    if (packets.empty() || latest == 0) {
        return false;
    }
    std::shared_ptr<OutputController> c = Controller();
    double jitter = c ? static_cast<double>(c->GetEstimateJitter()) : 0.0;
    {
        CriticalSectionScoped g(m_stateLock);
        // No frame built OK is waiting and the last output was at least 100 ms ago, so the output
        // is idle and the jitter wait is left out. After a reset m_lastOutTimeMs is 0, which a
        // running clock passes at once.
        if (m_okNum == 0 && nowMs >= m_lastOutTimeMs + 100) {
            ++m_forceIdleCnt;
            return true;
        }
    }
    // The time must lie beyond the latest packet plus the wait: at a jitter of 100 that is 150 ms,
    // so 151 ms passes and 150 does not.
    double wait = std::max(1.5 * jitter, 100.0);
    return static_cast<double>(nowMs) > static_cast<double>(latest) + wait;
}

// Looks past the next frame in order, which is the one holding things up, at up to three frames
// behind it. The first that has waited long enough, is complete and has its references becomes the
// target, and the frames before it are then given up. A key frame ends the search, since
// FrameForceOut4KeyOrUseLtrf deals with those.
bool JitterBuffer::CanForceStructure(uint32_t& target)
{
    bool buildValid;
    uint32_t lastBuildTs;
    SeqType okSeq;
    {
        CriticalSectionScoped g(m_stateLock);
        buildValid = m_lastBuildSeq.IsValid();
        lastBuildTs = m_lastBuildTs;
        okSeq = m_lastBuildOkSeq;
    }
    uint64_t now = NowMs();
    bool found = false;
    std::vector<std::shared_ptr<MediaFrame>> completed;
    {
        ReadLockScoped rl(m_mapLock);
        auto it = buildValid ? m_frames.upper_bound(lastBuildTs) : m_frames.begin();
        while (it != m_frames.end() && okSeq.IsValid() && !(okSeq < Range(*it->second).first)) {
            ++it;
        }
        if (it == m_frames.end()) {
            return false;
        }
        // Steps over the blocked frame: with 1000, 2000, 3000, 4000 and 5000 waiting, 2000 to 4000
        // are examined.
        ++it;
        for (int n = 0; n < 3 && it != m_frames.end() && !found; ++n, ++it) {
            const std::shared_ptr<MediaFrame>& f = it->second;
            if (f->frameType == 1) {
                break;
            }
            // A frame that is not ready still uses up one of the three places.
            if (!CanFrameForceOut(*f, now)) {
                continue;
            }
            auto nx = std::next(it);
            SeqType nextFirst;
            if (nx != m_frames.end()) {
                nextFirst = Range(*nx->second).first;
            }
            CriticalSectionScoped g(f->lock);
            if (!f->markerSeq.IsValid() && nx != m_frames.end()) {
                if (InferMarker(*f, nextFirst, true)) {
                    completed.push_back(f);
                }
            }
            if (f->intraStatus == kFrameComplete) {
                if (f->interStatus != kFrameComplete) {
                    f->interStatus = IsInterFrameComplete(*f);
                }
                if (f->interStatus == kFrameComplete) {
                    target = f->timestamp;
                    found = true;
                }
            }
        }
    }
    for (const auto& f : completed) {
        AfterComplete(f);
    }
    return found;
}

bool JitterBuffer::FrameForceOut4Structure()
{
    uint32_t target = 0;
    if (!CanForceStructure(target)) {
        return false;
    }
    uint32_t last;
    {
        CriticalSectionScoped g(m_stateLock);
        last = m_lastBuildTs;
    }
    TARN_LOG_ID(kTraceInfo, m_id, "Force to build on frame structure %u, last %u", target, last);
    // False keeps this jump out of the count of key-frame jumps.
    return ForceBuildTo(target, false);
}

// ---------------------------------------------------------------- output

bool JitterBuffer::TryOutputFrame()
{
    // A controller is created at the latest when a frame has been built OK. Queued events go out
    // before the check, so the controller knows of the frames completed up to now when it decides;
    // frames it releases come back through OnOutputFrame.
    bool okValid;
    {
        CriticalSectionScoped g(m_stateLock);
        okValid = m_lastBuildOkSeq.IsValid();
    }
    if (okValid) {
        MayCreateOutputController();
    }
    std::shared_ptr<OutputController> c = Controller();
    if (!c) {
        return false;
    }
    ProcessJbEvent();
    std::vector<std::shared_ptr<MediaFrame>> frames = GetOutputFrame(c->GetCheckFrameCnt());
    uint32_t okNum = GetOkNum();
    return c->CheckOutputFrame(frames, okNum);
}

// Offers the controller up to count frames from the output position on. Once something has been
// output, frames at the front that have gone out, were given up, or start no later than the last
// good output are stepped over. Unbuilt frames stay in the list, so the controller also sees what
// is still missing.
std::vector<std::shared_ptr<MediaFrame>> JitterBuffer::GetOutputFrame(uint32_t count)
{
    bool outValid;
    uint32_t lastOutTs;
    SeqType outOkSeq;
    bool buildValid;
    uint32_t lastBuildTs;
    SeqType lastBuildSeq;
    {
        CriticalSectionScoped g(m_stateLock);
        outValid = m_lastOutSeq.IsValid();
        lastOutTs = m_lastOutTs;
        outOkSeq = m_lastOutOkSeq;
        buildValid = m_lastBuildSeq.IsValid();
        lastBuildTs = m_lastBuildTs;
        lastBuildSeq = m_lastBuildSeq;
    }
    std::vector<std::shared_ptr<MediaFrame>> out;
    ReadLockScoped rl(m_mapLock);
    auto it = outValid ? m_frames.upper_bound(lastOutTs) : m_frames.begin();
    while (outValid && it != m_frames.end()) {
        MediaFrame& f = *it->second;
        bool passed = (outOkSeq.IsValid() && !(outOkSeq < Range(f).first)) || f.output.load() != 0 ||
                      (f.built.load() != 0 && f.builtOk.load() == 0);
        if (!passed) {
            break;
        }
        ++it;
    }
    for (; it != m_frames.end() && out.size() < count; ++it) {
        MediaFrame& f = *it->second;
        // The frame lies behind the build position in both time and numbering, and the build step
        // earlier in the turn did not pick it up. It is given up, so that it cannot stand unbuilt
        // in front of later frames for good.
        if (f.built.load() == 0 && buildValid && Range(f).second < lastBuildSeq &&
            SystemU32Dif(f.timestamp, lastBuildTs) < 0) {
            TARN_LOG_ID(kTraceWarn, m_id, "Ops! Not expected, ts %u", f.timestamp);
            f.built = 1;
            f.builtOk = 0;
        }
        out.push_back(it->second);
    }
    return out;
}

// Releases everything up to and including ts. Frames past the build position are first closed as
// not OK, so that building goes on behind ts; frames already output are left out. The list is
// copied before the loop because OutputFrame calls out to the receiver, and the map lock is not
// held for that.
void JitterBuffer::OnOutputFrame(uint32_t ts)
{
    std::vector<std::shared_ptr<MediaFrame>> frames;
    {
        ReadLockScoped rl(m_mapLock);
        for (auto& kv : m_frames) {
            if (SystemU32Dif(kv.first, ts) > 0) {
                break;
            }
            frames.push_back(kv.second);
        }
    }
    for (const auto& f : frames) {
        bool skip;
        {
            CriticalSectionScoped g(m_stateLock);
            skip = !m_lastBuildSeq.IsValid() || SystemU32Dif(f->timestamp, m_lastBuildTs) > 0;
            if (skip) {
                f->built = 1;
                f->builtOk = 0;
                f->buildTime = NowMs();
                ++m_buildNum;
                ++m_notOkCnt;
            }
        }
        if (skip) {
            TARN_LOG_ID(kTraceDebug, m_id, "Build frame %u, ok %d", f->timestamp, 0);
            UpdateBuildFrameInfo(Range(*f).second, f->timestamp);
        }
        bool out;
        {
            CriticalSectionScoped g(m_stateLock);
            out = !m_lastOutSeq.IsValid() || SystemU32Dif(f->timestamp, m_lastOutTs) > 0;
        }
        if (out) {
            OutputFrame(f);
            UpdateAfterOutputFrame(f);
            if (f->builtOk.load() != 0) {
                NotifyFrameEvent(kJbEventFrameOutput, f);
            }
        }
    }
    bool setBoth = false;
    bool setTs = false;
    SeqType seq;
    {
        CriticalSectionScoped g(m_stateLock);
        // ts may name a moment for which no frame is held. The output position then moves to ts
        // all the same, with a sequence number taken from the build or the output position; if
        // that number is valid, packets that arrive later for this time are judged too old.
        if (!m_lastBuildSeq.IsValid() || SystemU32Dif(m_lastBuildTs, ts) < 0) {
            setBoth = true;
            seq = m_lastBuildSeq;
        } else if (!m_lastOutSeq.IsValid() || SystemU32Dif(m_lastOutTs, ts) < 0) {
            setTs = true;
            seq = m_lastOutSeq;
        }
    }
    if (setBoth || setTs) {
        UpdateOutFrameInfo(seq, ts);
    }
}

void JitterBuffer::OutputFrame(const std::shared_ptr<MediaFrame>& f)
{
    // Under pull the caller fetches the frame itself, and under the packet policy InputPacket
    // sends the packets as they come, so only push sends from here. Frames that were given up pass
    // silently.
    if (f->builtOk.load() == 0 || m_output == nullptr || m_paramPolicy != kJbPolicyPush) {
        return;
    }
#if defined(TARN_BUILD_CARRIER)
    if (m_packetOutput) {
        OutputFramePackets(f);
        return;
    }
#endif
    if (f->length == 0 || f->payload == nullptr) {
        TARN_LOG_ID(kTraceError, m_id, "Output frame error len:%d", static_cast<int>(f->length));
        return;
    }
    TarnFrameInfo info;
    info.data = f->payload;
    info.capacity = f->capacity;
    info.length = f->length;
    FillFrameInfo(*f, info);
    m_output->SendFrame(m_id, info);
}

#if defined(TARN_BUILD_CARRIER)
// Sends the frame's packets one by one as fresh copies, because the sequence number is rewritten
// and the stored packets stay as received. The outgoing numbers come from a counter of their own,
// so frames that were skipped leave no gap in them.
void JitterBuffer::OutputFramePackets(const std::shared_ptr<MediaFrame>& f)
{
    std::vector<BufferWrapper<RtpPacket>*> packets;
    if (GetFramePackets(*f, packets) != 0) {
        return;
    }
    for (auto* w : packets) {
        const RtpPacket& p = *w->element;
        SeqType seq = WorkSeq(p);
        uint8_t* copy = ExtMemInited() ? ExtMalloc(p.length) : nullptr;
        // Bytes 2 and 3 are rewritten below, so a packet shorter than 4 bytes is left out. The
        // outgoing number is taken after this check and is not used up by a packet that fails it.
        if (copy == nullptr || p.length < 4) {
            TARN_LOG_ID(kTraceError, m_id, "ExtMalloc failed, seq %llu, ts %u", U(seq.SeqNum()), p.timestamp);
            if (copy != nullptr) {
                ExtFree(copy);
            }
            continue;
        }
        std::memcpy(copy, p.data, p.length);
        uint32_t next = m_outPacketSeq;
        // Without large numbers the counter wraps from 65535 to 0.
        m_outPacketSeq = m_bigSeq ? next + 1 : static_cast<uint16_t>(next + 1);
        AssignUWord16ToBuffer(copy + 2, static_cast<uint16_t>(next & 0xFFFFu));
        // The RTP header takes the low 16 bits and the position given by the packet takes the high
        // ones: 0x0001FFFF is written as FFFF and 0001. The bounds check keeps the two bytes
        // inside the copy.
        if (m_bigSeq && p.bigSeqPos != 0 && p.bigSeqPos + 2 <= p.length) {
            AssignUWord16ToBuffer(copy + p.bigSeqPos, static_cast<uint16_t>(next >> 16));
        }
        TARN_LOG_ID(kTraceDebug, m_id, "Change seq %llu to %llu, ts %u", U(seq.SeqNum()), U(next), p.timestamp);
        TarnPacketInfo info;
        info.data = copy;
        info.capacity = p.length;
        info.length = p.length;
        info.mediaKind = p.mediaKind;
        info.timestamp = p.timestamp;
        info.payloadType = p.payloadType;
        info.metadata = p.metadata;
        m_output->SendPacket(m_id, info);
    }
    for (auto* w : packets) {
        w->DecReference();
    }
}
#endif

// Closes a frame's output: lowers the counters of waiting frames, moves the output position and
// gathers the statistics. Frames that were given up also pass through, so the position moves past
// them, but delays, gaps and m_lastOutOkSeq take only those built OK.
void JitterBuffer::UpdateAfterOutputFrame(const std::shared_ptr<MediaFrame>& f)
{
    SeqType last = Range(*f).second;
    TARN_LOG_ID(kTraceDebug, m_id, "Output frame %u, seqNum %llu", f->timestamp, U(last.SeqNum()));
    uint64_t markerUs;
    {
        CriticalSectionScoped g(f->lock);
        markerUs = f->markerRecvTimeUs;
    }
    uint64_t nowUs = NowUs();
    uint64_t nowMs = nowUs / 1000;
    bool logGap = false;
    uint64_t gap = 0;
    uint32_t gapCnt = 0;
    uint64_t gapSum = 0;
    bool logRpsi = false;
    {
        CriticalSectionScoped g(m_stateLock);
        if (f->built.load() != 0) {
            Dec(m_buildNum);
        }
        if (f->builtOk.load() != 0) {
            Dec(m_okNum);
        }
        m_lastOutTimeUs = nowUs;
        m_lastOutTimeMs = nowMs;
        f->output = 1;
        f->outputTime = nowMs;
        ++m_outCnt;
        if (f->tempId < 3) {
            ++m_outCntTid[f->tempId];
        }
        // The next RTD order check in IsInterFrameComplete compares against this number.
        m_lastOutRtmSeq = f->rtmSeq;
        m_lastOutSeq = last;
        m_lastOutTs = f->timestamp;
        if (f->builtOk.load() != 0) {
            m_lastOutOkSeq = last;
            // These sums are in milliseconds, from build to output and from arrival to completion.
            // The delay below is in microseconds from the marker packet and counts as 0 when no
            // marker time is known.
            m_cacheSum += nowMs - f->buildTime.load();
            m_completeSum += f->completeTime - f->arrivalTime;
            uint64_t delay = markerUs != 0 && nowUs > markerUs ? nowUs - markerUs : 0;
            m_delaySum += delay;
            m_delayMax = std::max(m_delayMax, delay);
            ++m_sumCount;
            if (m_prevOkOutTime != 0) {
                gap = nowMs - m_prevOkOutTime;
                // The bands add up time, not events: a gap of 750 ms adds 750 to the band for 500
                // to 999. A gap of 200 ms or less goes just into the total span.
                if (gap > 200) {
                    ++m_largeGapCnt;
                    m_largeGapSum += gap;
                    logGap = true;
                    gapCnt = m_largeGapCnt;
                    gapSum = m_largeGapSum;
                    int band = gap <= 499 ? 0 : gap <= 999 ? 1 : gap <= 2999 ? 2 : 3;
                    m_gapBand[band] += gap;
                }
                m_totalOutSpan += gap;
            }
            m_prevOkOutTime = nowMs;
            if (f->ltrFlag) {
                m_ltrMark = f->ltrRef;
                logRpsi = true;
            }
        }
    }
    if (logGap) {
        TARN_LOG_ID(kTraceInfo, m_id, "Output Frame diftime %llu, ts %u, cnt:%u, timeSum:%llu", U(gap), f->timestamp,
                    gapCnt, U(gapSum));
    }
    if (logRpsi) {
        TARN_LOG_ID(kTraceDebug, m_id, "rpsi ts %u", f->timestamp);
    }
    // Takes m_stateLock again and calls the stream, so it stays outside the block above.
    UpdateOutFrameInfo(last, f->timestamp);
}

// Passes a packet on as received and without a copy: data and trailer point into the packet
// itself, so the receiver gets no memory of its own.
void JitterBuffer::OutputPacket(const RtpPacket& p)
{
    if (m_output == nullptr) {
        return;
    }
    TarnPacketInfo info;
    info.data = const_cast<uint8_t*>(p.data);
    info.capacity = p.length;
    info.length = p.length;
    info.mediaKind = p.mediaKind;
    info.metadata = p.metadata;
    info.trailer = p.trailer;
    info.trailerLen = static_cast<uint8_t>(p.trailerLen);
    info.timestamp = p.timestamp;
    info.payloadType = p.payloadType;
    if (p.mediaKind == kMediaKindAudio) {
        info.audio.voiceActivity = p.vad;
        info.audio.audioLevel = p.audioLevel;
        info.audio.layerId = p.layerId;
    } else if (p.mediaKind == kMediaKindVideo) {
        info.video.frameId = p.frameId;
        info.video.refList.AssignFrom(p.refs, p.refs.Size());
        info.video.refCount = static_cast<uint8_t>(info.video.refList.Size());
        info.video.ltrFlag = p.ltrf[2];
        info.video.tempId = p.tempId;
        info.video.layerId = p.layerId;
        // Code 0 becomes 1, the key frame; code 1 becomes 3 and the rest 5, both of them other
        // frames.
        info.video.frameType = p.frameTypeCode == 0 ? 1 : p.frameTypeCode == 1 ? 3 : 5;
    }
    TarnPacketId id = m_id;
    m_output->SendPacket(id, info);
}

// ---------------------------------------------------------------- pull and audio

void JitterBuffer::ApplyHeldAudioFrame(TarnFrameInfo& info)
{
    // Runs after each successful audio fetch. OnAudioOutputFrame leaves the frame it used in
    // m_heldAudio, and a fetch that needed no new frame finds it still there, so its timestamp and
    // level are reported again. A voice flag of 1 releases the held frame, and what info already
    // contains then stands.
    if (info.audio.voiceActivity == 1) {
        m_heldAudio.reset();
    }
    // The default for output without a held frame; FillFrameInfo replaces it with the held frame's
    // own flag.
    info.audio.voiceActivity = 1;
    if (m_heldAudio) {
        FillFrameInfo(*m_heldAudio, info);
    }
}

// Serves one pull. For streams other than audio the build and output steps run here, because
// ProcessEvent leaves them out under the pull policy; for audio they happen inside
// OnAudioOutputFrame when the controller asks for data. The controller then fills info. Failures
// of all kinds give -1.
int32_t JitterBuffer::GetFrame(TarnFrameInfo& info)
{
    uint64_t now = NowMs();
    if (!IsAudio()) {
        CriticalSectionScoped g(m_stateLock);
        // A second pull within the same millisecond is refused for these streams.
        if (m_lastGetFrameTime != 0 && m_lastGetFrameTime == now) {
            return -1;
        }
        m_lastGetFrameTime = now;
    }
    if (!m_frameBuild) {
        return -1;
    }
    // TryOutputFrame delivers the events for the other streams; audio does not pass through it
    // here, so they are delivered directly.
    if (IsAudio()) {
        ProcessJbEvent();
    }
    if (m_paramPolicy != kJbPolicyPull) {
        TARN_LOG_ID(kTraceError, m_id, "Not supported, policy %d", static_cast<int>(m_paramPolicy));
        return -1;
    }
    if (!IsAudio()) {
        TryBuildFrame();
        if (!TryOutputFrame()) {
            return -1;
        }
    }
    std::shared_ptr<OutputController> c = Controller();
    if (!c) {
        TARN_LOG_ID(kTraceError, m_id, "m_outputController is nullptr");
        return -1;
    }
    {
        CriticalSectionScoped g(m_stateLock);
        ++m_requestCnt;
    }
    int32_t r = c->GetOutputFrame(info);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_id, "Build frame error, %d", r);
        return -1;
    }
    TARN_LOG_ID(kTraceDebug, m_id, "Get frame ts %u, okNum %d, buildNum %d, now %llu", info.timestamp,
                static_cast<int>(GetOkNum()), static_cast<int>(GetBuildNum()), U(now));
    if (IsAudio()) {
        ApplyHeldAudioFrame(info);
    }
    return 0;
}

// Sends one block of PCM when the push interval is up. Nothing goes out until a frame has been
// received or the output position has a timestamp.
bool JitterBuffer::TryOutputFrame(uint64_t nowMs)
{
    std::shared_ptr<OutputController> c = Controller();
    if (!c || m_paramPolicy != kJbPolicyPush || !m_audioBuffer) {
        return false;
    }
    {
        CriticalSectionScoped g(m_stateLock);
        if (m_recvCnt == 0 && m_lastOutTs == 0) {
            return false;
        }
        // Lateness is carried over, so the average rate holds although the steps come at uneven
        // times. With an interval of 10 and pushes at 0, 13, 26, 39 and 52 the lateness is 12.
        // That is at least one interval, so a push at 55 is let through early and the lateness
        // falls to 12 + 3 - 10 = 5.
        if (m_lastPushTime != 0 && nowMs < m_lastPushTime + m_outputFrameInterval &&
            m_pushLateness < static_cast<int32_t>(m_outputFrameInterval)) {
            return false;
        }
        if (m_lastPushTime != 0) {
            uint32_t interval = static_cast<uint32_t>(nowMs - m_lastPushTime);
            m_maxPushInterval = std::max(m_maxPushInterval, interval);
            if (interval > m_outputFrameInterval) {
                ++m_largePushCnt;
                TARN_LOG_ID(kTraceDebug, m_id, "abnormal out put frame Interval: %u", interval);
            }
            m_pushLateness += static_cast<int32_t>(interval) - static_cast<int32_t>(m_outputFrameInterval);
        }
        // Set before the fetch, so a fetch that fails still uses up its interval.
        m_lastPushTime = nowMs;
    }
    TarnFrameInfo info;
    info.data = m_audioBuffer.get();
    info.capacity = kAudioBufferSize;
    info.durationMs = m_outputFrameInterval;
    info.audio.audioLevel = 127;
    ProcessJbEvent();
    {
        CriticalSectionScoped g(m_stateLock);
        ++m_requestCnt;
    }
    int32_t r = c->GetOutputFrame(info);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_id, "get out put frame error! error code: %d", r);
        return false;
    }
    ApplyHeldAudioFrame(info);
    if (m_output != nullptr) {
        m_output->SendFrame(m_id, info);
    }
    return true;
}

// Answers the controller's request for the next audio frame and writes the payload to the buffer
// that info brings. Returns -1 when there is no usable frame or the policy does not fit, and -2
// when the chosen frame cannot be assembled.
int32_t JitterBuffer::OnAudioOutputFrame(TarnFrameInfo& info)
{
    {
        CriticalSectionScoped g(m_stateLock);
        m_lastAudioReqTime = NowMs();
    }
    if (!m_frameBuild) {
        TARN_LOG_ID(kTraceError, m_id, "m_frameBuild is nullptr");
        return -1;
    }
    if (m_paramPolicy != kJbPolicyPush && m_paramPolicy != kJbPolicyPull) {
        TARN_LOG_ID(kTraceError, m_id, "Not supported, policy %d", static_cast<int>(m_paramPolicy));
        return -1;
    }
    std::shared_ptr<OutputController> c = Controller();
    uint32_t used = c ? c->GetNewlyUsedTs() : 0;
    {
        CriticalSectionScoped g(m_stateLock);
        ++m_audioReqCnt;
        // The controller may have moved past frames on its own. The build position follows it
        // forward, but not back, so older frames are not chosen again.
        if (used != 0 && SystemU32Dif(used, m_lastBuildTs) > 0) {
            m_lastBuildTs = used;
        }
    }
    // Marks at most one more frame as built; audio payloads are not assembled at this point.
    BuildFrame(false, 0);
    std::shared_ptr<MediaFrame> f;
    // Steps over frames that were given up. Each pass that returns a frame has also moved the
    // output position past it, so the loop comes to an end.
    while (true) {
        f = FrameContinuousOutput();
        if (!f || f->builtOk.load() != 0) {
            break;
        }
    }
    if (!f) {
        CriticalSectionScoped g(m_stateLock);
        ++m_errReqNone;
        return -1;
    }
    info.timestamp = f->timestamp;
    info.payloadType = f->payloadType;
    info.audio.voiceActivity = static_cast<int32_t>(f->voiceFlag);
    if (DoBuildFrame(*f, info) != 0) {
        CriticalSectionScoped g(m_stateLock);
        ++m_errBuildFail;
        return -2;
    }
    // Kept for ApplyHeldAudioFrame, and set only after the build succeeded, so that the
    // description matches the audio delivered.
    m_heldAudio = f;
    return 0;
}

// Takes the next frame and counts it as output, after moving the output position up to what the
// controller has used. A frame that is not built yet is not returned; separate counters tell this
// case from having no frame.
std::shared_ptr<MediaFrame> JitterBuffer::FrameContinuousOutput()
{
    std::shared_ptr<OutputController> c = Controller();
    uint32_t used = c ? c->GetNewlyUsedTs() : 0;
    {
        CriticalSectionScoped g(m_stateLock);
        if (used != 0 && SystemU32Dif(used, m_lastOutTs) > 0) {
            m_lastOutTs = used;
        }
    }
    std::shared_ptr<MediaFrame> f = GetOutputFrame();
    if (f && f->built.load() != 0) {
        // Takes m_stateLock itself, so it has to run before the guard below.
        UpdateAfterOutputFrame(f);
        CriticalSectionScoped g(m_stateLock);
        // InsertNewFrame counted the frame in. It leaves the count here, or in RemoveFrames if it
        // is erased without being output.
        Dec(m_packetNum);
        return f;
    }
    CriticalSectionScoped g(m_stateLock);
    if (f) {
        ++m_errUnbuilt;
    } else {
        ++m_errContNone;
    }
    return nullptr;
}

// Picks the single next audio frame. Null means that there is no controller, that no frame is held
// or that the controller holds this one back. An unbuilt frame is returned as it is, and the
// caller recognises it by its built flag.
std::shared_ptr<MediaFrame> JitterBuffer::GetOutputFrame()
{
    std::shared_ptr<OutputController> c = Controller();
    if (!c) {
        return nullptr;
    }
    bool outValid;
    uint32_t lastOutTs;
    bool buildValid;
    uint32_t lastBuildTs;
    SeqType lastBuildSeq;
    {
        CriticalSectionScoped g(m_stateLock);
        outValid = m_lastOutSeq.IsValid();
        lastOutTs = m_lastOutTs;
        buildValid = m_lastBuildSeq.IsValid();
        lastBuildTs = m_lastBuildTs;
        lastBuildSeq = m_lastBuildSeq;
    }
    std::shared_ptr<MediaFrame> found;
    {
        ReadLockScoped rl(m_mapLock);
        // FrameContinuousOutput may set the timestamp from the controller before a sequence number
        // is known, so a timestamp other than 0 is enough to start after it.
        auto it = outValid || lastOutTs != 0 ? m_frames.upper_bound(lastOutTs) : m_frames.begin();
        while (it != m_frames.end() && it->second->output.load() != 0) {
            ++it;
        }
        if (it != m_frames.end()) {
            found = it->second;
        }
    }
    if (!found) {
        {
            CriticalSectionScoped g(m_stateLock);
            ++m_nullSelect;
        }
        c->WrHistyPacketBufState(0);
        return nullptr;
    }
    // The frame lies behind the build position, but unlike in the list version it is marked OK:
    // audio is assembled on request, so its packets can still be tried, and a failure shows up in
    // DoBuildFrame.
    if (found->built.load() == 0 && buildValid && Range(*found).second < lastBuildSeq &&
        SystemU32Dif(found->timestamp, lastBuildTs) < 0) {
        TARN_LOG_ID(kTraceWarn, m_id, "Ops! Not expected, ts %u", found->timestamp);
        CriticalSectionScoped g(m_stateLock);
        found->built = 1;
        found->builtOk = 1;
    }
    if (found->built.load() == 0) {
        CriticalSectionScoped g(m_stateLock);
        ++m_nullUnbuilt;
        return found;
    }
    std::vector<std::shared_ptr<MediaFrame>> one{found};
    if (!c->CheckOutputFrame(one, GetOkNum())) {
        return nullptr;
    }
    return found;
}

// ---------------------------------------------------------------- clean-up and re-initialisation

void JitterBuffer::CleanFrameInfo(MediaFrame& f)
{
    // Callers hold the map's write lock. Below, the pointers are cleared as well as freed, because
    // events or the controller may still share the frame and its destructor deletes the trailer
    // again.
    if (m_paramPolicy == kJbPolicyPull) {
        return;
    }
    delete[] f.payload;
    f.payload = nullptr;
    f.capacity = 0;
    f.length = 0;
    delete[] f.padding;
    f.padding = nullptr;
    f.paddingLen = 0;
}

// Finishes a removal after the frames have left the map. Those that were not output still have to
// be taken off m_packetNum. The list is in map order, so its last entry tells the store how far
// its packets can go.
void JitterBuffer::RemoveFrames(std::vector<std::shared_ptr<MediaFrame>>& removed, const char* what)
{
    if (removed.empty()) {
        return;
    }
    for (const auto& f : removed) {
        TARN_LOG_ID(kTraceDebug, m_id, "%s ts %u", what, f->timestamp);
        if (f->output.load() == 0) {
            CriticalSectionScoped g(m_stateLock);
            Dec(m_packetNum);
        }
    }
    m_packetBuffer->SetClear2SeqNum(Range(*removed.back()).second);
}

// Drops frames older than the last output and keeps that one itself: with the last output at 3000,
// frames 1000 and 2000 go and 3000 stays. Before the first output nothing is removed.
void JitterBuffer::CleanInvalidFrame()
{
    bool outValid;
    uint32_t lastOutTs;
    {
        CriticalSectionScoped g(m_stateLock);
        outValid = m_lastOutSeq.IsValid();
        lastOutTs = m_lastOutTs;
    }
    if (!outValid) {
        return;
    }
    std::vector<std::shared_ptr<MediaFrame>> removed;
    size_t left;
    {
        WriteLockScoped wl(m_mapLock);
        if (m_frames.empty()) {
            return;
        }
        auto it = m_frames.begin();
        while (it != m_frames.end() && SystemU32Dif(it->first, lastOutTs) < 0) {
            CleanFrameInfo(*it->second);
            removed.push_back(it->second);
            it = m_frames.erase(it);
        }
        left = m_frames.size();
    }
    if (removed.empty()) {
        return;
    }
#if defined(TARN_BUILD_CARRIER)
    if (IsAudio()) {
        int32_t packetNum;
        {
            CriticalSectionScoped g(m_stateLock);
            packetNum = m_packetNum;
        }
        TARN_LOG_ID(kTraceDebug, m_id, "#audio-trans JB eraseNum %u packetNum %u eraseTs %u lastTs %u",
                    static_cast<uint32_t>(removed.size()), static_cast<uint32_t>(packetNum),
                    removed.back()->timestamp, lastOutTs);
    }
#endif
    RemoveFrames(removed, "Clean frames");
    TARN_LOG_ID(kTraceDebug, m_id, "After Clean frames size %d", static_cast<int>(left));
}

// Gives up droppable RTD messages that hold up a later one. Going from the front, messages already
// output and incomplete droppable ones are passed over; the first complete message becomes the
// bound and those before it are erased. An incomplete message that may not be dropped ends the
// search with nothing removed, as does reaching the end of the map.
void JitterBuffer::CleanInvalidOperaFrame()
{
    if (!IsRtd()) {
        return;
    }
    std::vector<std::shared_ptr<MediaFrame>> removed;
    {
        WriteLockScoped wl(m_mapLock);
        auto bound = m_frames.end();
        for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
            MediaFrame& f = *it->second;
            if (f.output.load() != 0) {
                continue;
            }
            bool complete;
            {
                // Map, frame and state locks nest here in that order, as IsInterFrameComplete
                // reads the last output number.
                CriticalSectionScoped g(f.lock);
                // A message's order check depends only on what was output,
                // so it is asked here for messages no build step examined.
                if (f.intraStatus == kFrameComplete && f.interStatus != kFrameComplete) {
                    f.interStatus = IsInterFrameComplete(f);
                }
                complete = f.intraStatus == kFrameComplete && f.interStatus == kFrameComplete;
            }
            if (f.rtmDroppable) {
                if (!complete) {
                    continue;
                }
                bound = it;
                break;
            }
            if (complete) {
                bound = it;
                break;
            }
            return;
        }
        if (bound == m_frames.end()) {
            return;
        }
        for (auto it = m_frames.begin(); it != bound;) {
            CleanFrameInfo(*it->second);
            removed.push_back(it->second);
            it = m_frames.erase(it);
        }
    }
    RemoveFrames(removed, "Clean Opera frames");
}

// Asks for a restart in two cases: too many frames are held, or the next frame to build has waited
// for more than 10 seconds. The first is tested on each call, the second at most once a second,
// and the first call only starts that clock. RTD streams are not restarted by this rule.
bool JitterBuffer::CheckWhetherReinit(uint64_t nowMs)
{
    if (IsRtd()) {
        return false;
    }
    size_t size = GetFrameCount();
    uint32_t lastBuild;
    int32_t packetNum;
    {
        CriticalSectionScoped g(m_stateLock);
        lastBuild = m_lastBuildTs;
        packetNum = m_packetNum;
    }
    (void)packetNum;
#if defined(TARN_BUILD_CARRIER)
    // This build leaves audio out of the limit on held frames.
    if (!IsAudio() && size >= kMaxFramesHeld) {
        TARN_LOG_ID(kTraceError, m_id, "Reinit JB because of too many frames, frameSize %u lastBuild %u packetNum %u",
                    static_cast<uint32_t>(size), lastBuild, static_cast<uint32_t>(packetNum));
        return true;
    }
#else
    if (size >= kMaxFramesHeld) {
        TARN_LOG_ID(kTraceError, m_id, "Reinit JB because of too many frames, lastBuild %u", lastBuild);
        return true;
    }
#endif
    {
        CriticalSectionScoped g(m_stateLock);
        if (m_reinitCheckTime == 0) {
            m_reinitCheckTime = nowMs;
            return false;
        }
        if (nowMs < m_reinitCheckTime + 1000) {
            return false;
        }
        m_reinitCheckTime = nowMs;
    }
    Candidate c = GetBuildFrame();
    if (!c.frame) {
        return false;
    }
    MediaFrame& f = *c.frame;
    // 0 if the frame's arrival lies ahead of nowMs, where the unsigned subtraction would wrap to a
    // huge age.
    uint64_t age = nowMs > f.arrivalTime ? nowMs - f.arrivalTime : 0;
#if defined(TARN_BUILD_CARRIER)
    if (f.output.load() == 0 && age >= 1500) {
        int32_t intra;
        int32_t inter;
        {
            CriticalSectionScoped g(f.lock);
            intra = f.intraStatus;
            inter = f.interStatus;
        }
        TARN_LOG_ID(kTraceInfo, m_id,
                    "Build frame timeout %llu ms, intraType:%d, interType:%d, ts:%u, refts:%u, frameId:%u, tpye:%d",
                    U(age), intra, inter, f.timestamp, f.refTimestamp, f.frameId, static_cast<int>(f.frameType));
    }
#endif
    if (f.built.load() == 0 && age > 10000) {
        TARN_LOG_ID(kTraceError, m_id, "Reinit JB because that %u is not complete for too long time %llu.",
                    f.timestamp, U(age));
        return true;
    }
    return false;
}

// Empties the buffer but keeps the controller, the handlers and the settings. Queued events are
// dropped before the controller is reset, as they would otherwise hand it old frames afterwards.
// Frames and the builder's record are cleared under one hold of the map lock, so a frame added
// later does not meet old references.
void JitterBuffer::Reinit()
{
    TARN_LOG_ID(kTraceInfo, m_id, "Reinit Jb");
    m_packetBuffer->Reinit();
    {
        CriticalSectionScoped g(m_eventLock);
        m_events.clear();
    }
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        c->Reset();
    }
    {
        WriteLockScoped wl(m_mapLock);
        for (auto& kv : m_frames) {
            CleanFrameInfo(*kv.second);
        }
        m_frames.clear();
        if (m_frameBuild) {
            m_frameBuild->Reset();
        }
    }
    ResetJbVariables();
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceInfo, m_id, "Reinit Jb success");
#endif
}

// Clears the counters, the frame rate and both positions. The time of the last good output stays,
// so the pause around a restart shows up as a gap in the statistics.
void JitterBuffer::ResetJbVariables()
{
    {
        CriticalSectionScoped g(m_stateLock);
        m_okNum = 0;
        m_buildNum = 0;
        m_packetNum = 0;
        m_rateWindowFrames = 0;
        m_rateWindowStart = 0;
        m_rateStarted = false;
        m_rateKnown = false;
        m_frameRate = 0;
        m_rateRing.clear();
        m_lastOutTimeMs = 0;
        m_lastOutTimeUs = 0;
        m_lastPushTime = 0;
        m_pushLateness = 0;
        m_recvCnt = 0;
        m_outCnt = 0;
        for (int i = 0; i < 3; ++i) {
            m_recvCntTid[i] = 0;
            m_outCntTid[i] = 0;
        }
        m_notOkCnt = 0;
        m_forceKeyCnt = 0;
        m_forceIdleCnt = 0;
        for (auto& b : m_gapBand) {
            b = 0;
        }
        m_lastExaminedBuildTs = 0;
        m_lastBuildStatus = kFrameUnchecked;
        m_lastBuildOkSeq = SeqType();
        m_lastOutOkSeq = SeqType();
    }
    // Both calls take m_stateLock themselves and therefore come after the block. An invalid number
    // leads to no packet, so the stream gets no notice of this.
    UpdateBuildFrameInfo(SeqType(), 0);
    UpdateOutFrameInfo(SeqType(), 0);
}

// ---------------------------------------------------------------- periodic step and statistics

void JitterBuffer::ProcessEvent(uint64_t nowMs)
{
    // One periodic step: restart check, cleaning, build and output, statistics, and last the
    // store's own step, after this turn's builds have read their packets. Without a frame builder
    // there is nothing to do.
    if (!m_frameBuild) {
        return;
    }
    if (CheckWhetherReinit(nowMs)) {
        // With a callback the restart is left to the stream, which is also told that a key frame
        // is needed. In both cases the step ends here.
        if (m_eventCallback != nullptr) {
            m_eventCallback->OnReinitJb();
            m_eventCallback->NeedKeyFrame();
        } else {
            // Nobody to restart the stream: empty the buffer here, or the
            // same rule would fire on every step.
            Reinit();
        }
        return;
    }
    CleanInvalidFrame();
    if (IsRtd()) {
        CleanInvalidOperaFrame();
    }
    // One reading of the policy for the whole step: a caller may set it meanwhile.
    const uint32_t policy = m_paramPolicy.load();
    if (policy == kJbPolicyPush || policy == kJbPolicyPacket) {
        // Audio push runs on its own interval and builds inside the controller's request; the rest
        // builds first and then offers frames for output. Pull takes neither way, as GetFrame does
        // the work.
        if (IsAudio() && policy == kJbPolicyPush) {
            TryOutputFrame(nowMs);
        } else {
            TryBuildFrame();
            TryOutputFrame();
        }
    }
    UpdateStaticInfo(nowMs);
    RecordStatistics(nowMs);
    m_packetBuffer->ProcessEvent();
}

void JitterBuffer::UpdateStaticInfo(uint64_t nowMs)
{
    if (!IsAudio()) {
        return;
    }
    {
        CriticalSectionScoped g(m_stateLock);
        if (m_lastStaticTime != 0 && nowMs < m_lastStaticTime + 1000) {
            return;
        }
        m_lastStaticTime = nowMs;
        TARN_LOG_ID(kTraceInfo, m_id,
                    "AJB StaticInfo: getFrame:%5u, packetNum:%3u, totalRecv:%5u, onOutFrame:%5u, Err:%5u|%5u|%5u|%5u|, "
                    "getNull:%5u|%5u|%5u|",
                    m_requestCnt, static_cast<uint32_t>(m_packetNum), m_recvCnt, m_audioReqCnt, m_errUnbuilt,
                    m_errBuildFail, m_errContNone, m_errReqNone, m_nullBuild, m_nullSelect, m_nullUnbuilt);
        if (m_paramPolicy == kJbPolicyPush) {
            TARN_LOG_ID(kTraceInfo, m_id, "audioDefault: maxOutInterval:%u, largePacketTimeCnt:%u, outPutTimeInc:%d",
                        m_maxPushInterval, m_largePushCnt, m_pushLateness);
            // Restarted after each report, so it covers about one second, while the counters
            // around it run on.
            m_maxPushInterval = 0;
        }
    }
    std::shared_ptr<OutputController> c = Controller();
    if (c) {
        c->UpdateStaticInfo(nowMs);
    }
}

void JitterBuffer::RecordStatistics(uint64_t nowMs)
{
    std::shared_ptr<OutputController> c = Controller();
    long long jitter = c ? static_cast<long long>(c->GetEstimateJitter()) : 0;
    // Fetched before m_stateLock is taken, since GetFrameCount takes the map lock and that one
    // comes first.
    size_t size = GetFrameCount();
    CriticalSectionScoped g(m_stateLock);
    if (m_lastRecordTime != 0 && nowMs < m_lastRecordTime + 1000) {
        return;
    }
    m_lastRecordTime = nowMs;
    // A second without good output keeps the previous averages and avoids a division by zero. The
    // sums restart in either case.
    if (m_sumCount != 0) {
        m_aveCache = m_cacheSum / m_sumCount;
        m_aveComplete = m_completeSum / m_sumCount;
        m_aveDelay = m_delaySum / m_sumCount;
        m_maxDelay = m_delayMax;
    }
    m_cacheSum = 0;
    m_completeSum = 0;
    m_delaySum = 0;
    m_delayMax = 0;
    m_sumCount = 0;
    uint64_t sinceOut = m_prevOkOutTime != 0 && nowMs > m_prevOkOutTime ? nowMs - m_prevOkOutTime : 0;
    uint64_t bandSum = m_gapBand[0] + m_gapBand[1] + m_gapBand[2] + m_gapBand[3];
    TARN_LOG_ID(kTraceInfo, m_id,
                "recvFrm %u|%u|%u|%u, outFrm %u|%u|%u|%u, frmCnt %u, build %u(%d), outDiff %llu, okNum %u, jitter %lld, "
                "frameRate %u, cache %llu, complete %llu, delay ave %llu max %llu,dif %llu|%llu|%llu|%llu|%d",
                m_recvCntTid[0], m_recvCntTid[1], m_recvCntTid[2], m_recvCnt, m_outCntTid[0], m_outCntTid[1],
                m_outCntTid[2], m_outCnt, static_cast<uint32_t>(size), m_lastExaminedBuildTs, m_lastBuildStatus,
                U(sinceOut), static_cast<uint32_t>(m_okNum), jitter, m_frameRate, U(m_aveCache), U(m_aveComplete),
                U(m_aveDelay), U(m_maxDelay), U(m_gapBand[0]), U(m_gapBand[1]), U(m_gapBand[2]), U(m_gapBand[3]),
                static_cast<int>(bandSum));
}

// Reading has a side effect: the time and number of large gaps go back to 0, so each call reports
// those since the call before, and a second reader would take them away from the first.
void JitterBuffer::GetStreamRecvStatistics(StreamRecvPktStatistic& pkt, StreamRecvFrameStatistic& frame,
                                           QueltoAudioRecvStats& audio)
{
    std::shared_ptr<OutputController> c = Controller();
    size_t size = GetFrameCount();
    uint64_t now = NowMs();
    JitterModuleStatic st;
    // Asked for before m_stateLock is held. For other streams st keeps its defaults and is not
    // used.
    if (IsAudio() && c) {
        c->GetStatistics(st);
    }
    CriticalSectionScoped g(m_stateLock);
    pkt.estJitter = c ? static_cast<uint32_t>(c->GetEstimateJitter()) : 0;
    pkt.okNum = static_cast<uint32_t>(m_okNum);
    frame.frameRate = m_frameRate;
    frame.recvFrameCnt = m_recvCnt;
    frame.outFrameCnt = m_outCnt;
    for (int i = 0; i < 3; ++i) {
        frame.recvFrameCntTid[i] = m_recvCntTid[i];
        frame.outFrameCntTid[i] = m_outCntTid[i];
    }
    frame.framesHeld = static_cast<uint32_t>(size);
    frame.notOkBuildCnt = m_notOkCnt;
    frame.largeGapTime = m_largeGapSum;
    frame.largeGapCnt = m_largeGapCnt;
    m_largeGapSum = 0;
    m_largeGapCnt = 0;
    frame.forceKeyBuildCnt = m_forceKeyCnt;
    frame.forceIdleCnt = m_forceIdleCnt;
    frame.refFailCnt = 0;
    // Also 0 before the first good output, so a 0 does not prove that a frame has just gone out.
    frame.timeSinceOutput = m_prevOkOutTime != 0 && now > m_prevOkOutTime ? now - m_prevOkOutTime : 0;
    frame.lastBuildStatus = m_lastBuildStatus;
    frame.aveCacheTime = m_aveCache;
    frame.aveCompleteTime = m_aveComplete;
    frame.aveDelayUs = m_aveDelay;
    frame.maxDelayUs = m_maxDelay;
    if (IsAudio() && c) {
        audio.totalOutputSpan = m_totalOutSpan;
        audio.plcCount = st.plcCnt;
        audio.compressCount = st.compressCnt;
        audio.stretchCount = st.stretchCnt;
        audio.curTotalDelay = st.curTotalDelay;
        audio.estTotalDelay = st.estTotalDelay;
        audio.lowLevelFrameCnt = st.level.lowLevelCnt;
        audio.outputRequestCnt = m_requestCnt;
        // For audio this field carries the controller's current buffer delay in place of the frame
        // count set above.
        pkt.okNum = st.curBufDelay;
    }
}

}  // namespace tarn
