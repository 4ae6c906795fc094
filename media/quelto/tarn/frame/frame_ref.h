// Tracks which frames since the last key frame arrived complete, so that a
// frame whose reference never did is not decoded.
#ifndef TARN_FRAME_FRAME_REF_H
#define TARN_FRAME_FRAME_REF_H

#include <cstdint>
#include <cstddef>
#include <deque>
#include <unordered_map>

namespace tarn {

struct RefFrameInfo {
    uint32_t timestamp = 0;
    uint32_t refFrameId = 0;
    uint8_t frameComplete = 0;
    uint8_t keyFrame = 0;
    uint32_t tempId = 0;
    uint32_t frameId = 0;
    // Every frame this one references, when the sender named them (0: only
    // refFrameId). A list whose last entry repeats its first stands for "more
    // than the wire holds": the frame then needs every frame since the key frame.
    // A frame that is not a key frame and names only itself stands alone (an
    // intra picture that is not a key frame).
    uint8_t refCount = 0;
    uint32_t refs[16] = {};
};

class FrameRefBase {
public:
    typedef uint64_t (*NowMsFunc)();
    static constexpr uint32_t kKeepFrames = 1000;
    static constexpr uint64_t kCleanIntervalMs = 1000;

    FrameRefBase();
    virtual ~FrameRefBase();

    bool RefedFrameComplete(const RefFrameInfo& info, uint32_t& refTimestamp);
    void ClearInvalidFrameInfo();
    void Reset();

    // The clock of the once-per-second cleanup (steady milliseconds).
    void SetNowFunction(NowMsFunc now) { m_now = now; }
    size_t RefTableSize() const { return m_refTable.size(); }
    size_t MissingTableSize() const { return m_missingTable.size(); }

private:
    struct RefEntry {
        uint32_t timestamp;
        uint32_t refFrameId;
    };
    void Record(const RefFrameInfo& info);
    bool AllRefsHeld(const RefFrameInfo& info, uint32_t& missing) const;
    bool ChainSinceKeyHeld(uint32_t frameId, uint32_t& missing) const;
    bool Held(uint32_t frameId) const { return m_refTable.find(frameId) != m_refTable.end(); }
    // Moves the running "whole since the key frame" state on by an accepted frame.
    void MarkHeld(uint32_t frameId);

    std::unordered_map<uint32_t, RefEntry> m_refTable;
    std::unordered_map<uint32_t, uint32_t> m_missingTable;
    uint64_t m_lastCleanTime = 0;
    uint32_t m_keyFrameId = 0;
    bool m_haveKey = false;
    // Whole since the key frame, as running state: every frame from the key
    // frame up to m_wholeThrough was accepted. Frames accepted ahead of a gap
    // wait in a ring (slot m_aheadHead is m_wholeThrough + 1) so the state
    // moves past them once the gap fills; frames farther ahead than the ring
    // are found in the table then.
    static constexpr uint32_t kAhead = 256;
    struct Ahead {
        uint32_t id;
        bool held;
    };
    uint32_t m_wholeThrough = 0;
    uint32_t m_aheadHead = 0;
    Ahead m_ahead[kAhead] = {};
    std::deque<uint32_t> m_idList;
    NowMsFunc m_now;
};

}  // namespace tarn

#endif
