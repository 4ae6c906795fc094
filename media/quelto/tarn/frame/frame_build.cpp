/*
 * Joins the packets of one frame into a contiguous buffer and tells whether the frames it refers
 * to have been accepted. BuildFrame measures the packets with CalcFrameLen, allocates or checks
 * the output buffer, then passes each packet to DoBuild, which appends at frame.length. Reference
 * questions take another path: CheckFrameRefed and IsInterFrameComplete fill a RefFrameInfo and
 * ask m_frameRef. That tracker keeps accepted frames between calls, so a frame's references have
 * to be asked about before the frame itself.
 */
#include "frame/frame_build.h"

#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

namespace {
// A partial build carries on past packets of these types and ends with the first packet of another
// type.
bool IsKeyLikeNal(uint32_t t)
{
    return t == 1 || t == 2 || t == 3;
}
const uint8_t kStartCode[4] = {0, 0, 0, 1};
}  // namespace

// ParsePacket gives type 9 to payload types 6 and 18, so such packets add no bytes to a frame. FEC
// packets are left out by their flag, whatever their type.
bool NeedFilterPacket(const RtpPacket& packet)
{
    return packet.streamNalType == 4 || packet.streamNalType == 9 || packet.fecFlag != 0;
}

// Returns null when encryption is off and the codec is not 3, so callers have to test the result.
std::shared_ptr<FrameBuild> FrameBuild::Create(bool enableE2EE, uint32_t codecType)
{
    if (enableE2EE || codecType == 3) {
        return std::make_shared<FrameBuildE2EE>();
    }
    TARN_LOG(kTraceError, "frame build create failed: enableE2EE:%d, codec:%d", enableE2EE ? 1 : 0,
             static_cast<int>(codecType));
    return nullptr;
}

FrameBuild::FrameBuild() : m_frameRef(new FrameRefBase())
{
    TARN_LOG(kTraceInfo, "enter");
    // clear() keeps the capacity, so frames with up to 64 recorded starts need no reallocation.
    m_nalStarts.reserve(64);
}

FrameBuild::~FrameBuild()
{
    TARN_LOG(kTraceInfo, "enter");
}

// The measuring and the copying pass share this test. If they differed, the buffer could be
// smaller than the data meant for it.
bool FrameBuild::Skipped(const RtpPacket& packet)
{
    return packet.payloadLen > kRtpPacketCapacity || NeedFilterPacket(packet);
}

uint32_t FrameBuild::CalcFrameLen(const std::vector<RtpBuffer*>& packets, bool wholeFrame)
{
    uint32_t n = 0;
    for (RtpBuffer* w : packets) {
        if (w == nullptr || w->element == nullptr) {
            continue;
        }
        const RtpPacket& p = *w->element;
        if (Skipped(p)) {
            continue;
        }
        // The extra 4 bytes are room for a start code, so the sum is an upper bound for builders
        // that write none: payloads of 1000 and 500 measure 1508, while Build4FuA writes 1500.
        n += p.payloadLen + 4;
        if (!wholeFrame && !IsKeyLikeNal(p.streamNalType)) {
            break;
        }
    }
    return n;
}

// Hook for subclasses, called for whole frames after length is set to 0 and before the first
// packet. CalcFrameLen counts no extra room for bytes written here.
void FrameBuild::DoBeforeBuild(TarnFrameInfo&) {}

// Appends a start code and the payload. Room for both is checked before anything is written, so a
// refused packet leaves the frame as it was.
int32_t FrameBuild::Build4Default(const RtpPacket& packet, TarnFrameInfo& frame)
{
    if (frame.capacity < frame.length + packet.payloadLen + 4) {
        TARN_LOG(kTraceError, "No enough buf.");
        return -1;
    }
    // Records where the start code begins, not the payload: with length 100 and a 50-byte payload
    // the entry is 100 and length ends at 154.
    m_nalStarts.push_back(frame.length);
    if (memcpy_s(frame.data + frame.length, frame.capacity - frame.length, kStartCode, 4) != 0) {
        TARN_LOG(kTraceError, "memcpy_s fails");
        return -1;
    }
    frame.length += 4;
    if (packet.payloadLen != 0) {
        if (memcpy_s(frame.data + frame.length, frame.capacity - frame.length, packet.payload, packet.payloadLen) !=
            0) {
            TARN_LOG(kTraceError, "memcpy_s fails");
            return -1;
        }
        frame.length += packet.payloadLen;
    }
    return 0;
}

// Splits a payload of units, each led by a 16-bit length, and puts a start code before each one.
// With m_aggStart 0 and 9 bytes holding units of 3 and 2, the lengths are read at 0 and 5, and an
// empty frame with enough room grows to 13 bytes with starts 0 and 7.
int32_t FrameBuild::Build4StapA(const RtpPacket& packet, TarnFrameInfo& frame)
{
    uint32_t pos = m_aggStart;
    while (pos + 2 <= packet.payloadLen && pos <= 1497) {
        uint32_t unitLen = BufferToUWord16(packet.payload + pos);
        pos += 2;
        // The length comes from the packet itself, so it is checked against the payload before the
        // unit is read. Units copied earlier stay in the frame.
        if (pos + unitLen > kRtpPacketCapacity || pos + unitLen > packet.payloadLen) {
            TARN_LOG(kTraceError, "Error pktLen.");
            return -1;
        }
        if (frame.capacity >= frame.length + 4) {
            m_nalStarts.push_back(frame.length);
            if (memcpy_s(frame.data + frame.length, frame.capacity - frame.length, kStartCode, 4) != 0) {
                TARN_LOG(kTraceError, "memcpy_s fails");
            }
            frame.length += 4;
        }
        if (unitLen != 0 && frame.capacity >= frame.length + unitLen) {
            if (memcpy_s(frame.data + frame.length, frame.capacity - frame.length, packet.payload + pos, unitLen) !=
                0) {
                TARN_LOG(kTraceError, "memcpy_s fails");
            } else {
                frame.length += unitLen;
            }
        }
        pos += unitLen;
    }
    return 0;
}

// Returns 0 on success, -1 when there is nothing to measure, -2 when the buffer is missing or too
// small, and -3 when no bytes were appended.
int32_t FrameBuild::BuildFrame(const std::vector<RtpBuffer*>& packets, TarnFrameInfo& frameInfo, bool wholeFrame)
{
    m_nalStarts.clear();
    uint32_t n = CalcFrameLen(packets, wholeFrame);
    // A single packet with an empty payload measures exactly 4, so this means there is no content.
    if (n <= 4) {
        TARN_LOG(kTraceError, "Error size %d", static_cast<int>(n));
        return -1;
    }
    // A null data pointer asks for allocation, and the new array stays in frameInfo after return,
    // even with -3. Otherwise capacity must hold the real size of the caller's buffer.
    if (frameInfo.data == nullptr) {
        frameInfo.data = new (std::nothrow) uint8_t[n];
        if (frameInfo.data == nullptr) {
            TARN_LOG(kTraceError, "No enough buffer.");
            return -2;
        }
        frameInfo.capacity = n;
    } else if (frameInfo.capacity < n) {
        TARN_LOG(kTraceError, "No enough buffer.");
        return -2;
    }
    frameInfo.length = 0;
    if (wholeFrame) {
        DoBeforeBuild(frameInfo);
    }
    for (RtpBuffer* w : packets) {
        if (w == nullptr || w->element == nullptr) {
            continue;
        }
        const RtpPacket& p = *w->element;
        if (Skipped(p)) {
            continue;
        }
        DoBuild(p, frameInfo);
        // Same stopping rule as in CalcFrameLen, needed because the buffer was sized for just
        // these packets.
        if (!wholeFrame && !IsKeyLikeNal(p.streamNalType)) {
            break;
        }
    }
    // Two empty packets measure 8 and pass the first size check, but Build4FuA appends nothing for
    // them, so they end here.
    if (frameInfo.length == 0) {
        TARN_LOG(kTraceError, "No build");
        return -3;
    }
    if (wholeFrame) {
        m_firstFrame = 0;
    }
    return 0;
}

int32_t FrameBuild::BuildFrame(const std::list<RtpBuffer*>& packets, TarnFrameInfo& frameInfo, bool wholeFrame)
{
    std::vector<RtpBuffer*> v(packets.begin(), packets.end());
    return BuildFrame(v, frameInfo, wholeFrame);
}

// Puts the builder back to waiting for a first frame. The tracker forgets its accepted frames and
// then needs a key frame before it accepts others.
void FrameBuild::Reset()
{
    m_firstFrame = 1;
    if (m_frameRef) {
        m_frameRef->Reset();
    }
}

namespace {
// Caps the list at the 16 entries of info.refs and stores the capped count, so 20 references
// become 16.
void CopyRefs(RefFrameInfo& info, const uint32_t* refs, uint32_t count)
{
    const uint32_t n = count < 16 ? count : 16;
    for (uint32_t i = 0; i < n; ++i) {
        info.refs[i] = refs[i];
    }
    info.refCount = static_cast<uint8_t>(n);
}
}  // namespace

// Success also records the frame in the tracker, so this is more than a query. With refs null,
// refCount stays 0 and just tsAndRef.second is checked. On an incomplete result out is left
// unchanged.
int32_t FrameBuild::CheckFrameRefed(const std::pair<uint32_t, uint32_t>& tsAndRef, bool isKey, uint32_t& out,
                                    int32_t completeType, uint32_t frameId, const uint32_t* refs,
                                    uint32_t refCount)
{
    if (!m_frameRef) {
        return kFrameNoTracker;
    }
    RefFrameInfo info;
    info.timestamp = tsAndRef.first;
    info.refFrameId = tsAndRef.second;
    info.frameComplete = (completeType == 0) ? 1 : 0;
    info.keyFrame = isKey ? 1 : 0;
    info.tempId = 0;
    info.frameId = frameId;
    if (refs != nullptr) {
        CopyRefs(info, refs, refCount);
    }
    return m_frameRef->RefedFrameComplete(info, out) ? kFrameRefComplete : kFrameRefIncomplete;
}

// Takes the frame's ids from its first usable packet, then asks the tracker as CheckFrameRefed
// does. Type 4 is answered before the tracker is touched, so such a frame is not recorded.
int32_t FrameBuild::IsInterFrameComplete(const std::vector<RtpBuffer*>& packets, int32_t completeType)
{
    if (packets.empty() || !m_frameRef) {
        return kFrameNoTracker;
    }
    if (completeType == 4) {
        return kFrameCompleteType4;
    }
    const RtpPacket* first = nullptr;
    for (RtpBuffer* w : packets) {
        if (w != nullptr && w->element != nullptr && !NeedFilterPacket(*w->element)) {
            first = w->element;
            break;
        }
    }
    if (first == nullptr) {
        TARN_LOG(kTraceError, "No valid packet");
        return kFrameNoValidPacket;
    }
    RefFrameInfo info;
    info.timestamp = first->timestamp;
    info.refFrameId = first->refFrameId;
    info.tempId = first->tempId;
    info.frameId = first->frameId;
    info.keyFrame = VideoStreamInfo::IsKeyFrame(first->streamNalType) ? 1 : 0;
    info.frameComplete = (completeType == 0) ? 1 : 0;
    uint32_t ids[16];
    const uint32_t n = first->refs.Size() < 16 ? first->refs.Size() : 16;
    for (uint32_t i = 0; i < n; ++i) {
        ids[i] = first->refs[i];
    }
    CopyRefs(info, ids, n);
    uint32_t refTs = 0;
    return m_frameRef->RefedFrameComplete(info, refTs) ? kFrameRefComplete : kFrameRefIncomplete;
}

FrameBuildE2EE::FrameBuildE2EE()
{
    TARN_LOG(kTraceInfo, "enter");
}

FrameBuildE2EE::~FrameBuildE2EE()
{
    TARN_LOG(kTraceInfo, "enter");
}

// Reads the type from the low six bits of the first byte and may rewrite that byte. An unknown
// type returns -1 with data and info unchanged.
int32_t FrameBuildE2EE::ParsePacket(uint8_t* data, uint32_t length, PacketParseInfo& info)
{
    if (data == nullptr || length == 0) {
        TARN_LOG(kTraceError, "Error length");
        return -1;
    }
    uint32_t type = data[0] & 0x3F;
    switch (type) {
        case 6:
        case 18:
            info.streamNalType = 9;
            break;
        case 16:
            info.streamNalType = kStreamNalKey;
            break;
        case 17:
            info.streamNalType = kStreamNalInter;
            break;
        case 19:
            info.streamNalType = kStreamNalAudioData;
            break;
        default:
            TARN_LOG(kTraceError, "Error Type %d", static_cast<int>(type));
            return -1;
    }
    info.keyFrame = VideoStreamInfo::IsKeyFrame(info.streamNalType) ? 1 : 0;
    bool firstMb = IsFirstMb(data, length);
    info.firstUnit = firstMb ? 1 : 0;
    info.firstUnit2 = info.firstUnit;
    // Type 18 becomes 6 in place while the top two bits stay: 0x92 turns into 0x86, so the
    // first-unit bit survives.
    if (type == 18) {
        data[0] = static_cast<uint8_t>((data[0] & 0xC0) | 6);
    }
    return 0;
}

// The order decides: an FEC packet gives 0 even if its key flag is set, and a key packet gives 1
// even if tempId is 2.
uint32_t FrameBuildE2EE::GetFrameType(const RtpPacket& packet)
{
    if (packet.fecFlag) {
        return 0;
    }
    if (packet.keyFrame) {
        return 1;
    }
    if (packet.tempId == 2) {
        return 2;
    }
    return 3;
}

bool FrameBuildE2EE::IsFirstMb(const uint8_t* data, uint32_t length)
{
    return data != nullptr && length != 0 && (data[0] & 0x80) != 0;
}

int32_t FrameBuildE2EE::DoBuild(const RtpPacket& packet, TarnFrameInfo& frame)
{
    return Build4FuA(packet, frame);
}

// Appends the payload unchanged, with no start code and no entry in m_nalStarts. An empty payload
// counts as success.
int32_t FrameBuildE2EE::Build4FuA(const RtpPacket& packet, TarnFrameInfo& frame)
{
    if (frame.capacity < frame.length + packet.payloadLen) {
        TARN_LOG(kTraceError, "No enough buf");
        return -1;
    }
    if (packet.payloadLen == 0) {
        return 0;
    }
    if (memcpy_s(frame.data + frame.length, frame.capacity - frame.length, packet.payload, packet.payloadLen) != 0) {
        TARN_LOG(kTraceError, "memcpy_s fails");
        return -1;
    }
    frame.length += packet.payloadLen;
    return 0;
}

}  // namespace tarn
