// Frames, events and callback interfaces of the frame jitter buffer.
#ifndef TARN_JITTERBUFFER_JB_DEFINES_H
#define TARN_JITTERBUFFER_JB_DEFINES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "frame/tarn_frame_info.h"
#include "packet/packet_partition.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

namespace tarn {

// Stream types as the buffer sees them.
enum JbStreamType : int32_t {
    kJbStreamVideo = 0,
    kJbStreamAudio = 1,
    kJbStreamRtd = 2,
    kJbStreamFlow = 3,
};

enum JbEventType : int32_t {
    kJbEventFrameComplete = 3,
    kJbEventFrameOutput = 5,
};

// Completeness of a frame: intra (own packets) and inter (references).
enum FrameCompleteType : int32_t {
    kFrameComplete = 0,
    kFrameUnchecked = 1,
    kFrameNoMarker = 2,
    kFrameMissingPackets = 3,
    kFrameNoFirst = 4,
    kFrameRefMissing = 7,
};

enum OutputPolicy : int32_t {
    kOutputRenderTime = 0,
    kOutputStraight = 1,
    kOutputAudioPcm = 2,
};

enum DelayMode : int32_t {
    kDelayLow = 0,
    kDelaySmooth = 1,
};

// Parameter policies of QueltoJitterBufferParams.
enum JbParamPolicy : uint32_t {
    kJbPolicyPush = 0,
    kJbPolicyPull = 3,
    kJbPolicyPacket = 4,
};

constexpr uint32_t kMediaFrameMaxRefs = 16;

struct MediaFrame {
    // The trailer copy is the frame's own under every play policy (the pull
    // policy leaves the payload to its reader, not the trailer).
    ~MediaFrame() { delete[] padding; }

    uint32_t mediaKind = 0;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint32_t timestamp = 0;
    uint32_t refTimestamp = 0;
    uint8_t* payload = nullptr;
    uint8_t payloadType = 0;
    uint32_t frameId = 0;
    uint8_t* padding = nullptr;
    uint32_t paddingLen = 0;
    uint32_t metadata = 0;
    uint8_t layerId = 0;
    uint8_t mediaFlag = 0;
    uint32_t ltrRef = 0;
    uint32_t frameType = 0;
    uint8_t tempId = 0;
    uint8_t ltrFlag = 0;
    uint32_t refCount = 0;
    uint32_t refs[kMediaFrameMaxRefs] = {};
    uint8_t rtmDroppable = 0;
    uint8_t rtmType = 0;
    uint16_t rtmSeq = 0;
    uint16_t rtmDepSeq = 0;
    uint8_t rtmHasDep = 0;
    uint32_t voiceFlag = 0;
    uint8_t level = 0;
    SeqType firstSeq;
    SeqType lastSeq;
    // Build and output state: one writer at a time (the buffer's build and
    // output steps), read by the controller and the other path.
    std::atomic<uint8_t> builtOk{0};
    std::atomic<uint8_t> built{0};
    std::atomic<uint8_t> output{0};
    SeqType firstPktSeq;
    SeqType firstMbSeq;
    SeqType markerSeq;
    std::set<SeqType> recvSet;
    // Guards the completeness fields and the sequence range.
    CriticalSection lock;
    int32_t intraStatus = kFrameUnchecked;
    int32_t interStatus = kFrameUnchecked;
    uint64_t arrivalTime = 0;
    uint64_t markerRecvTimeUs = 0;
    uint64_t completeTime = 0;
    std::atomic<uint64_t> buildTime{0};
    std::atomic<uint64_t> outputTime{0};
    std::atomic<uint8_t> forcedByKey{0};
};

class FrameEventHandler {
public:
    virtual ~FrameEventHandler() = default;
    virtual void OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame) = 0;
};

// One queued frame event for one handler.
class FrameEvent {
public:
    FrameEvent(std::shared_ptr<FrameEventHandler> handler, JbEventType type, std::shared_ptr<MediaFrame> frame)
        : m_handler(std::move(handler)), m_type(type), m_frame(std::move(frame))
    {
    }
    void OnEvent()
    {
        if (m_handler) {
            m_handler->OnEvent(m_type, m_frame);
        }
    }

private:
    std::shared_ptr<FrameEventHandler> m_handler;
    JbEventType m_type;
    std::shared_ptr<MediaFrame> m_frame;
};

// The buffer as its output controller sees it.
class OutputFrameCallback {
public:
    virtual void OnOutputFrame(uint32_t ts) = 0;
    virtual int32_t OnAudioOutputFrame(TarnFrameInfo& info) = 0;
    virtual ~OutputFrameCallback() = default;
};

class BuildFrameCallback {
public:
    virtual ~BuildFrameCallback() = default;
    virtual int32_t DoBuildFrame(const MediaFrame& frame, TarnFrameInfo& info) = 0;
};

#ifndef TARN_JB_EVENT_CALLBACK_DEFINED
#define TARN_JB_EVENT_CALLBACK_DEFINED
// Notices of the jitter buffer to its stream.
class JbEventProcessCallback {
public:
    virtual void NeedKeyFrame() = 0;
    virtual ~JbEventProcessCallback() = default;
    virtual void OnBuildFrame(SeqType rtpSeq, SeqType workSeq, uint32_t ts) = 0;
    virtual void OnOutputFrame(SeqType rtpSeq, SeqType workSeq) = 0;
    virtual void OnReinitJb() = 0;
};
#endif

#ifndef TARN_STREAM_OUTPUT_CALLBACK_DEFINED
#define TARN_STREAM_OUTPUT_CALLBACK_DEFINED
// Data output of a receive stream towards the caller.
class StreamOutputCallback {
public:
    virtual int32_t SendFrame(TarnPacketId& id, TarnFrameInfo& info) = 0;
    virtual int32_t SendPacket(TarnPacketId& id, TarnPacketInfo& info) = 0;
    virtual ~StreamOutputCallback() = default;
};
#endif

}  // namespace tarn

#endif
