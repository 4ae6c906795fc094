// Frame jitter buffer of one receiving stream: groups packets into frames,
// decides completeness, builds frames and hands them out by the output
// policy of its controller.
#ifndef TARN_JITTERBUFFER_JITTER_BUFFER_H
#define TARN_JITTERBUFFER_JITTER_BUFFER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "frame/frame_build.h"
#include "jitterbuffer/jb_defines.h"
#include "jitterbuffer/output_controller.h"
#include "jitterbuffer/vsync_helper.h"
#include "packet/packet_buffer.h"
#include "quelto_api.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

// Wrap-around order of RTP timestamps.
struct TsLess {
    // The order holds only while all keys lie within half the 32-bit range of each other. With
    // keys further apart it stops being transitive, and a std::map using it could misplace or fail
    // to find entries. Across the wrap, 0xFFFFFFF0 sorts before 16, as their signed distance is
    // -32.
    bool operator()(uint32_t a, uint32_t b) const { return SystemU32Dif(a, b) < 0; }
};

// Implements the two interfaces an OutputController calls back through, one to announce a released
// frame and one to build it. Such a call arrives inside a call into the controller, on the same
// thread, so a lock held at that moment may be met again in the callback. Packets and frame
// records are kept apart: m_packetBuffer stores the packets, m_frames the state of each frame.
class JitterBuffer : public OutputFrameCallback, public BuildFrameCallback {
public:
    using FrameMap = std::map<uint32_t, std::shared_ptr<MediaFrame>, TsLess>;
    static constexpr uint32_t kAudioBufferSize = 11520;
    static constexpr uint32_t kMaxFramesHeld = 180;

    JitterBuffer(const TarnPacketId& id, QueltoStreamType type);
    ~JitterBuffer() override;
    // A copy would share the packet buffer and the controller with the original while guarding
    // them with locks of its own.
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // OutputFrameCallback
    void OnOutputFrame(uint32_t ts) override;
    int32_t OnAudioOutputFrame(TarnFrameInfo& info) override;
    // BuildFrameCallback
    int32_t DoBuildFrame(const MediaFrame& frame, TarnFrameInfo& info) override;
    virtual bool TryBuildFrame();
    virtual int32_t IsInterFrameComplete(MediaFrame& frame);
    virtual bool BuildFrame(bool force, uint32_t ts);
    // Builds, in place, frames that completed after a later frame was built
    // while their output turn is still ahead.
    void BuildLateFrames();

    void RegisterFrameBuild(std::shared_ptr<FrameBuild> build);
    // The callback is borrowed, not owned. It has to outlive its registration, because nothing
    // here extends its life.
    void RegisterDataOutputCallback(StreamOutputCallback* callback) { m_output = callback; }
    void RegisterJbEventCallback(JbEventProcessCallback* callback) { m_eventCallback = callback; }
    int32_t SetParams(const QueltoJitterBufferParams& params);
    int32_t GetParams(QueltoJitterBufferParams& params);
    int32_t SetDataChannel(bool dataChannel);
    void SetDelayMode(DelayMode mode);
    void EnableForceStruc(bool enable);
    void EnableBigSeqNum(bool big);
    int32_t InputPacket(BufferWrapper<RtpPacket>& packet, QueltoStreamFrameStatus& status);
    uint32_t GetMarkLtrf();
    void SetMinJitterBuf(uint32_t ms);
    int32_t SetVsyncHelper(const std::shared_ptr<VsyncHelper>& helper);
#if defined(TARN_BUILD_CARRIER)
    void SetStreamSyncParams(const QueltoStreamSyncParam& params);
    // Frames output OK leave as renumbered packets instead of frames.
    void EnablePacketOutput(bool on) { m_packetOutput = on; }
    // Test hook: the next number of the packet output.
    void SetPacketOutputSeq(uint32_t next) { m_outPacketSeq = next; }
#endif

    void ProcessEvent(uint64_t nowMs);
    int32_t GetFrame(TarnFrameInfo& info);
    void Reinit();
    void GetStreamRecvStatistics(StreamRecvPktStatistic& pkt, StreamRecvFrameStatistic& frame,
                                 QueltoAudioRecvStats& audio);

    // Test and measurement hooks.
    void SetNowFunction(std::function<uint64_t()> nowUs);
    size_t GetFrameCount();
    // Returned as a shared pointer, so the caller's controller stays alive even if the member is
    // replaced afterwards.
    std::shared_ptr<OutputController> GetOutputController();
    // Gives a plain reference into an object held by m_packetBuffer. It needs that pointer to be
    // set, and it does not keep the buffer alive for the caller.
    PacketBuffer& GetPacketBuffer() { return *m_packetBuffer; }
    std::shared_ptr<MediaFrame> FindFrame(uint32_t ts);
    uint32_t GetOkNum();
    uint32_t GetBuildNum();

private:
    // Both members share ownership, so a candidate stays usable after the map lock is released,
    // even if another thread erases the frames from m_frames meanwhile. What can change in between
    // is the state of the frames, not their lifetime.
    struct Candidate {
        std::shared_ptr<MediaFrame> frame;
        std::shared_ptr<MediaFrame> next;
    };

    uint64_t NowUs() const;
    // Derived from NowUs so that times in both units come from one clock. The division truncates:
    // 1999 us gives 1 ms.
    uint64_t NowMs() const { return NowUs() / 1000; }
    bool IsAudio() const { return m_type == kJbStreamAudio; }
    bool IsRtd() const { return m_type == kJbStreamRtd; }
    // Position of a packet for ordering: the work number when it is valid, otherwise the received
    // number. Positions should be taken through this helper, since comparing a work number of one
    // packet with the raw number of another mixes two numberings.
    static SeqType WorkSeq(const RtpPacket& p) { return p.workSeqNum.IsValid() ? p.workSeqNum : p.seqNum; }
    static std::pair<SeqType, SeqType> Range(MediaFrame& f);

    void MayCreateOutputController();
    std::shared_ptr<OutputController> Controller();

    void UpdateFrameList(BufferWrapper<RtpPacket>& packet, int32_t stored, QueltoStreamFrameStatus& status);
    std::shared_ptr<MediaFrame> InsertNewFrame(const RtpPacket& p, const SeqType& seq);
    static void FillDescription(MediaFrame& f, const RtpPacket& p);
    static void UpdateFrameMarkSn(MediaFrame& f, const RtpPacket& p, const SeqType& seq);
    // True when the frame became intra complete now (the event is then due).
    bool CheckIntraFrameComplete(MediaFrame& f, uint64_t timeMs, QueltoStreamFrameStatus& status);
    // Marker inference from the next frame, then the completeness check; the
    // frame's lock must be held.
    bool InferMarker(MediaFrame& f, const SeqType& nextFirst, bool haveNext);
    void InferMarkerLocked(const std::shared_ptr<MediaFrame>& f, const std::shared_ptr<MediaFrame>& next);
    void AfterComplete(const std::shared_ptr<MediaFrame>& f);
    Candidate GetBuildFrame();
    void UpdateFrameInfoAfterBuild(bool ok, const std::shared_ptr<MediaFrame>& f);
    int32_t GetFramePackets(const MediaFrame& f, std::vector<BufferWrapper<RtpPacket>*>& out);
    void FillFrameInfo(const MediaFrame& f, TarnFrameInfo& info);
    void UpdateBuildFrameInfo(const SeqType& seq, uint32_t ts);
    void UpdateOutFrameInfo(const SeqType& seq, uint32_t ts);
    void NotifyFrameEvent(JbEventType type, const std::shared_ptr<MediaFrame>& f);
    void ProcessJbEvent();
    void UpdateFrameStatistics(uint8_t tempId);

    bool FrameForceOut4KeyOrUseLtrf();
    bool CanFrameForceOut(MediaFrame& f, uint64_t nowMs);
    bool CanForceStructure(uint32_t& target);
    bool FrameForceOut4Structure();
    bool ForceBuildTo(uint32_t target, bool countKey);
    bool TryOutputFrame();
    bool TryOutputFrame(uint64_t nowMs);
    // The straight and render-time controllers look only at the front element of the list given to
    // CheckOutputFrame. In a list meant for them the frame whose turn it is must therefore come
    // first.
    std::vector<std::shared_ptr<MediaFrame>> GetOutputFrame(uint32_t count);
    std::shared_ptr<MediaFrame> GetOutputFrame();
    std::shared_ptr<MediaFrame> FrameContinuousOutput();
    void OutputFrame(const std::shared_ptr<MediaFrame>& f);
    void UpdateAfterOutputFrame(const std::shared_ptr<MediaFrame>& f);
    void OutputPacket(const RtpPacket& p);
#if defined(TARN_BUILD_CARRIER)
    void OutputFramePackets(const std::shared_ptr<MediaFrame>& f);
#endif
    void ApplyHeldAudioFrame(TarnFrameInfo& info);
    void CleanFrameInfo(MediaFrame& f);
    // The vector shares ownership of its frames, so they live at least until the caller clears it,
    // whether or not the map still lists them.
    void RemoveFrames(std::vector<std::shared_ptr<MediaFrame>>& removed, const char* what);
    void CleanInvalidFrame();
    void CleanInvalidOperaFrame();
    bool CheckWhetherReinit(uint64_t nowMs);
    void ResetJbVariables();
    void UpdateStaticInfo(uint64_t nowMs);
    void RecordStatistics(uint64_t nowMs);

    TarnPacketId m_id;
    QueltoStreamType m_type;
    StreamOutputCallback* m_output = nullptr;
    JbEventProcessCallback* m_eventCallback = nullptr;
    std::shared_ptr<PacketBuffer> m_packetBuffer;
    std::shared_ptr<FrameBuild> m_frameBuild;
    // Meant for short use around the controller pointer. Controller() returns a shared pointer by
    // value, so its caller can go on using the controller without this lock.
    CriticalSection m_ctrlLock;
    std::shared_ptr<OutputController> m_controller;
    std::shared_ptr<VsyncHelper> m_vsync;
    std::unique_ptr<uint8_t[]> m_audioBuffer;
    // Works in microseconds, as NowMs divides by 1000. A function that returned milliseconds would
    // make NowMs run a thousand times too slow.
    std::function<uint64_t()> m_nowUs;

    // Set by the caller's thread, read by the processing, receive and pull paths.
    std::atomic<uint32_t> m_paramPolicy{0};
    OutputPolicy m_ctrlPolicy = kOutputRenderTime;
    bool m_dataChannel = false;
    bool m_forceStruc = true;
    DelayMode m_delayMode = kDelaySmooth;
    std::atomic<uint32_t> m_outputFrameInterval{10};
    bool m_bigSeq = false;

    RWLock m_mapLock;
    // Keyed by RTP timestamp, so there is at most one entry for each timestamp and begin() is the
    // oldest frame in wrap-around order. References taken from the map are good under m_mapLock; a
    // copied shared pointer remains valid beyond it.
    FrameMap m_frames;

    // Output state: positions, counters and statistics that the processing
    // and the pull paths both write. Never held across a call into the
    // stream or the controller.
    CriticalSection m_stateLock;
    // Build and output positions are tracked separately, because frames are built ahead of their
    // output turn. Each position is a timestamp with a sequence number; update the two together
    // under the lock, or a reader may pair values of different frames.
    uint32_t m_lastBuildTs = 0;
    SeqType m_lastBuildSeq;
    SeqType m_lastBuildOkSeq;
    uint32_t m_lastOutTs = 0;
    SeqType m_lastOutSeq;
    SeqType m_lastOutOkSeq;
    uint64_t m_lastOutTimeMs = 0;
    uint64_t m_lastOutTimeUs = 0;
    uint16_t m_lastOutRtmSeq = 0;
    uint32_t m_ltrMark = 0;
    int32_t m_okNum = 0;
    int32_t m_buildNum = 0;
    int32_t m_packetNum = 0;
    uint32_t m_lastExaminedBuildTs = 0;
    int32_t m_lastBuildStatus = kFrameUnchecked;
    uint64_t m_prevOkOutTime = 0;
    uint64_t m_lastPushTime = 0;
    uint32_t m_maxPushInterval = 0;
    uint32_t m_largePushCnt = 0;
    int32_t m_pushLateness = 0;
    uint64_t m_reinitCheckTime = 0;
    uint64_t m_lastGetFrameTime = 0;
    uint64_t m_lastAudioReqTime = 0;
    // frame rate
    uint32_t m_rateWindowFrames = 0;
    uint64_t m_rateWindowStart = 0;
    bool m_rateStarted = false;
    bool m_rateKnown = false;
    uint32_t m_frameRate = 0;
    std::list<std::pair<uint32_t, uint32_t>> m_rateRing;
    // counts
    uint32_t m_recvCnt = 0;
    // Valid indexes are 0 to 2, while the id passed to UpdateFrameStatistics is a uint8_t that can
    // reach 255. An index derived from it has to be bounded first.
    uint32_t m_recvCntTid[3] = {};
    uint32_t m_outCnt = 0;
    uint32_t m_outCntTid[3] = {};
    uint32_t m_notOkCnt = 0;
    uint32_t m_forceKeyCnt = 0;
    uint32_t m_forceIdleCnt = 0;
    uint64_t m_gapBand[4] = {};
    uint64_t m_largeGapSum = 0;
    uint32_t m_largeGapCnt = 0;
    uint64_t m_totalOutSpan = 0;
    // per-second sums and their averages
    uint64_t m_cacheSum = 0;
    uint64_t m_completeSum = 0;
    uint64_t m_delaySum = 0;
    uint64_t m_delayMax = 0;
    // Divisor for the averages below, and zero until something has been summed, so it must be
    // checked before dividing.
    uint32_t m_sumCount = 0;
    uint64_t m_aveCache = 0;
    uint64_t m_aveComplete = 0;
    uint64_t m_aveDelay = 0;
    uint64_t m_maxDelay = 0;
    uint64_t m_lastRecordTime = 0;
    uint64_t m_lastStaticTime = 0;
    // audio counters
    uint32_t m_requestCnt = 0;
    uint32_t m_audioReqCnt = 0;
    uint32_t m_errUnbuilt = 0;
    uint32_t m_errBuildFail = 0;
    uint32_t m_errContNone = 0;
    uint32_t m_errReqNone = 0;
    uint32_t m_nullBuild = 0;
    uint32_t m_nullSelect = 0;
    uint32_t m_nullUnbuilt = 0;
    // Shares ownership, so the frame held here survives its removal from m_frames until this
    // pointer is reset or replaced.
    std::shared_ptr<MediaFrame> m_heldAudio;

    CriticalSection m_eventLock;
    std::vector<std::shared_ptr<FrameEventHandler>> m_handlers;
    std::vector<FrameEvent> m_events;

#if defined(TARN_BUILD_CARRIER)
    bool m_packetOutput = false;
    uint32_t m_outPacketSeq = 0;
#endif
};

}  // namespace tarn

#endif
