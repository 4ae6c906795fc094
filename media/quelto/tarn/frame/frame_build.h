// Glues the payloads of one frame's packets back into the frame and answers
// the jitter buffer's reference-completeness questions.
#ifndef TARN_FRAME_FRAME_BUILD_H
#define TARN_FRAME_FRAME_BUILD_H

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "frame/frame_ref.h"
#include "frame/tarn_frame_info.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

namespace tarn {

// Result of ParsePacket. firstUnit and firstUnit2 receive the same value there, and spare is not
// written.
struct PacketParseInfo {
    uint32_t streamNalType = 0;
    uint8_t spare = 0;
    uint8_t firstUnit = 0;
    uint8_t firstUnit2 = 0;
    uint8_t keyFrame = 0;
};

// Frame-complete codes.
enum FrameCompleteCode : int32_t {
    // Zero means the references are held, so a plain truth test on the result reads backwards.
    // kFrameRefIncomplete covers both a missing reference and a frame that is itself incomplete.
    kFrameRefComplete = 0,
    kFrameNoTracker = 1,
    kFrameCompleteType4 = 4,
    kFrameNoValidPacket = 5,
    kFrameRefIncomplete = 7,
};

typedef BufferWrapper<RtpPacket> RtpBuffer;

bool NeedFilterPacket(const RtpPacket& packet);

// Keeps the frame loop in BuildFrame and leaves packet parsing and copying to subclasses. The
// tracker and the first-frame flag live across frames, while m_nalStarts belongs to the latest
// build. Nothing here locks, so calls on one object must not overlap.
class FrameBuild {
public:
    static std::shared_ptr<FrameBuild> Create(bool enableE2EE, uint32_t codecType);

    FrameBuild();
    virtual ~FrameBuild();

    virtual int32_t ParsePacket(uint8_t* data, uint32_t length, PacketParseInfo& info) = 0;
    virtual uint32_t GetFrameType(const RtpPacket& packet) = 0;
    virtual uint32_t CalcFrameLen(const std::vector<RtpBuffer*>& packets, bool wholeFrame);
    virtual bool IsFirstMb(const uint8_t* data, uint32_t length) = 0;
    virtual int32_t DoBuild(const RtpPacket& packet, TarnFrameInfo& frame) = 0;
    virtual int32_t Build4FuA(const RtpPacket& packet, TarnFrameInfo& frame) = 0;
    virtual int32_t Build4StapA(const RtpPacket& packet, TarnFrameInfo& frame);
    virtual int32_t Build4Default(const RtpPacket& packet, TarnFrameInfo& frame);
    virtual void DoBeforeBuild(TarnFrameInfo& frame);

    int32_t BuildFrame(const std::vector<RtpBuffer*>& packets, TarnFrameInfo& frameInfo, bool wholeFrame);
    int32_t BuildFrame(const std::list<RtpBuffer*>& packets, TarnFrameInfo& frameInfo, bool wholeFrame);
    // Offsets of the start codes in the last built frame. The reference sees the next BuildFrame
    // clear and refill the list, so copy it to keep it. FrameBuildE2EE adds no entries.
    const std::vector<uint32_t>& GetCurFrameNalsInfo() const { return m_nalStarts; }
    void Reset();

    // refs/refCount: every frame the frame references, as the sender named them.
    int32_t CheckFrameRefed(const std::pair<uint32_t, uint32_t>& tsAndRef, bool isKey, uint32_t& out,
                            int32_t completeType, uint32_t frameId, const uint32_t* refs = nullptr,
                            uint32_t refCount = 0);
    int32_t IsInterFrameComplete(const std::vector<RtpBuffer*>& packets, int32_t completeType);

    // Stays true until a whole frame has been built; partial builds do not change it.
    bool IsFirstFrame() const { return m_firstFrame != 0; }
    // The builder owns the tracker, so the pointer is valid only while the builder lives. Reset
    // keeps the same tracker object.
    FrameRefBase* GetFrameRef() { return m_frameRef.get(); }

protected:
    static bool Skipped(const RtpPacket& packet);

    // Payload offset at which Build4StapA reads its first unit length.
    uint32_t m_aggStart = 0;
    uint8_t m_firstFrame = 1;
    std::unique_ptr<FrameRefBase> m_frameRef;
    std::vector<uint32_t> m_nalStarts;
};

// Treats payloads as opaque bytes: the first byte gives type and first-unit flag, and the build
// appends packets in the order given.
class FrameBuildE2EE : public FrameBuild {
public:
    FrameBuildE2EE();
    ~FrameBuildE2EE() override;

    int32_t ParsePacket(uint8_t* data, uint32_t length, PacketParseInfo& info) override;
    uint32_t GetFrameType(const RtpPacket& packet) override;
    bool IsFirstMb(const uint8_t* data, uint32_t length) override;
    int32_t DoBuild(const RtpPacket& packet, TarnFrameInfo& frame) override;
    int32_t Build4FuA(const RtpPacket& packet, TarnFrameInfo& frame) override;
};

}  // namespace tarn

#endif
