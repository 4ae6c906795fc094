// Base of the send-side FEC schemes: collects a stream's outgoing packets
// into groups, plans each frame's groups and decides how much redundancy a
// group gets from the measured loss, the round-trip time and the delay
// budget. The owner serialises every call on one encoder.
#ifndef TARN_FEC_FEC_ENC_BASE_H
#define TARN_FEC_FEC_ENC_BASE_H

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "base/tarn_types.h"
#include "frame/frame_divide.h"
#include "frame/tarn_frame_info.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "rtcp/rtcp_defines.h"

namespace tarn {

// The values are separate bits, but IsBlockFec compares for equality, so a combined value such as
// 3 does not count as block FEC.
enum QueltoFecType : uint32_t {
    kFecTypeNone = 0,
    kFecTypeVexmar1 = 1,
    kFecTypeVexmar2 = 2,
    kFecTypeRed = 4,
};

enum PacketSource : uint32_t {
    kPacketSourceSelf = 0,
    kPacketSourceForward = 1,
};

// Loss is a percentage, so five percent is 5.0f and not 0.05f.
struct NetworkStatus {
    float loss = 0.0f;  // percent
    uint32_t rtt = 0;   // ms
    uint64_t time = 0;  // ms of the steady clock
};

struct FrameFecInfo {
    uint16_t groupDataNum = 0;
    uint16_t groupFecNum = 0;
    uint32_t nalDivLen = 0;
    uint32_t fixedFecHeadLen = 0;
    bool headRoomTaken = false;
};

using GroupInfo = std::pair<uint32_t, bool>;
using FecPacketList = std::list<BufferWrapper<RtpPacket>*>;

// The table these dimensions describe holds 320 * 40 int16_t entries, 25600 bytes, and is static
// so that encoders share one copy.
constexpr uint32_t kFecChkRows = 320;
constexpr uint32_t kFecChkCols = 40;

class FecEncBase {
public:
    static std::unique_ptr<FecEncBase> Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);

    static std::unique_ptr<FecEncBase> CreateRed(uint32_t poolOwnerId, const TarnPacketId& packetId);
    static const int16_t m_vexmarChkTab[kFecChkRows][kFecChkCols];

    FecEncBase(uint32_t poolOwnerId, const TarnPacketId& packetId);
    virtual ~FecEncBase();
    // Copying would duplicate the raw packet pointers in m_groupMaterial without taking references
    // for them, and two encoders would then release the same packets.
    FecEncBase(const FecEncBase&) = delete;
    FecEncBase& operator=(const FecEncBase&) = delete;

    virtual uint32_t GetMaxGroupDataCnt() const = 0;
    virtual uint32_t GetMaxGroupCnt() const = 0;
    virtual void InputPacket(BufferWrapper<RtpPacket>& packet, bool last);
    // The empty defaults from here on let the owner call these setters whichever scheme it holds;
    // FecEncRed overrides those it needs, such as this one, UpdataNetInfo and SetBandWidth.
    virtual void SetInitSeq(uint32_t seq) { (void)seq; }
    virtual void UpdataNetInfo(const AudioNetInfo& info) { (void)info; }
    virtual void SetFrameRate(uint32_t fps) { (void)fps; }
    // The default leaves encoderKbps as it was, so the caller must initialise it before the call;
    // FecEncRed writes it on each call.
    virtual void SetBandWidth(uint32_t kbps, uint32_t& encoderKbps)
    {
        (void)kbps;
        (void)encoderKbps;
    }
#if defined(TARN_BUILD_CARRIER)
    // Name and meaning depend on the build: FecEncRed reports the needed depth here but adds two
    // levels in GetRedrate. Callers have to switch on the same macro.
    virtual uint32_t GetNeedRedrate() const { return m_redRate; }
    virtual uint32_t GetFrameLimit() const { return 0; }
#else
    virtual uint32_t GetRedrate() const { return m_redRate; }
#endif
    virtual void SetHeaderLen(uint32_t len);
    virtual void SetMinBitrate(uint32_t kbps) { (void)kbps; }
    virtual uint16_t GetMaxFixedFecHeadLen(uint16_t extLen) const = 0;
    virtual void SetMaxRtpLength(uint32_t len) { (void)len; }
    virtual int32_t InputFrame(const FecPacketList& group, const GroupInfo& info) = 0;

    // The encoder stores a raw pointer and takes no ownership here, so cb must stay valid while
    // packets are being input. With a null callback FecEncRed still builds its packets but hands
    // them to nobody.
    void RegisterDeliverCallback(PacketDeliverCallback* cb) { m_deliver = cb; }
    // Must be set before the first packet: without a pool FecEncRed::AllocateRedPacket returns -4
    // and nothing is delivered.
    void RegisterPacketPool(BufferPool<RtpPacket>* pool) { m_pool = pool; }
    void SetPacketSource(uint32_t src);
    void SetCodecType(uint32_t t) { m_codecType = t; }
    void SetTargetDelay(uint64_t ms) { m_targetDelay = ms; }
    void SetUpDelay(uint64_t ms) { m_upDelay = ms; }
    // Changes the recorded type and not the scheme, which is fixed by the concrete class. It also
    // overwrites the kFecTypeRed that the FecEncRed constructor stores.
    void SetFecType(uint32_t type, uint32_t arqEnabled)
    {
        m_fecType = type;
        m_arqEnabled = arqEnabled;
    }
    uint32_t GetArqEnabled() const { return m_arqEnabled; }
    // A one-way switch: 2 sets the flag, and a later call with another type does not clear it.
    void SetStreamType(uint32_t t)
    {
        if (t == 2) {
            m_streamType2 = true;
        }
    }
    void EnableE2ESn(bool b);
#if defined(TARN_BUILD_CARRIER)
    // Virtual in this build because FecEncRed derives its payload limit from the divide length
    // here; in the other build it takes that limit from SetMaxRtpLength.
    virtual void SetMaxDivideLength(uint32_t len);
#else
    void SetMaxDivideLength(uint32_t len) { m_maxDivideLength = len; }
#endif
    // The rate is a percentage. FecEncRed divides it by 100 to get a number of copies, so 250 asks
    // for at least two.
    int32_t SetMinRedRate(uint32_t r);
    uint32_t GetMinRedrate() const { return m_minRedRate; }
    void SetFecInfo(uint32_t rate, bool resetSmoothing, bool ignored);
    void UpdateNetworkStatus(const NetworkStatus& s);
    int32_t CalcFecInfo(const TarnFrameInfo& frame, FrameFecInfo& info);
    uint8_t CalcMinPktNum(const TarnFrameInfo& frame, bool halve) const;
    int32_t UpdateFecInfo(uint32_t dataNum);
    uint64_t GetLastProcTime() const { return m_lastProcTime; }
    void InputNullPacket();

    uint32_t CalcVexmarRedRate(uint32_t k, float loss);
    uint32_t CalcPktNum(uint32_t len, float loss, uint32_t divLen, uint32_t headerLen) const;
    void SmoothRedRate(uint32_t rtt, uint64_t now);

    // Read-only views for the stream and for tests.
    uint32_t GetFecNum() const { return m_fecNum; }
    uint32_t GetPktNum() const { return m_pktNum; }
    uint32_t GetFramePktLeft() const { return m_framePktLeft; }
    uint32_t GetTableRate() const { return m_tableRate; }
    float GetAdjustLoss() const { return m_adjustLoss; }
    uint32_t GetMaxDivideLength() const { return m_maxDivideLength; }
    uint8_t GetGroupCnt() const { return m_groupCnt; }
    size_t GetGroupMaterialSize() const { return m_groupMaterial.size(); }
    const std::vector<uint16_t>& GetGroupSizeHistory() const { return m_groupSizeHistory; }
    uint32_t GetFecType() const { return m_fecType; }
    bool IsBlockFec() const { return m_fecType == kFecTypeVexmar1 || m_fecType == kFecTypeVexmar2; }

    // The steady clock in ms; tests replace it.
    void SetNowFunction(uint64_t (*now)()) { m_now = now; }
    // Held loss of codec type 3, shared by every encoder of the process.
    static float HeldLoss(float current, uint64_t now);
    static void ResetHeldLoss();

protected:
    // Largest value SetMinRedRate accepts.
    virtual uint32_t MinRedRateLimit() const { return 700; }
    uint64_t Now() const;
    void ClearGroupMaterial();
    void EncodeOpenGroup();
    // Whether a stream-type-2 group of k packets gets all the FEC its rate asks for.
    bool OpenGroupFecFits(uint32_t k);

    PacketDeliverCallback* m_deliver = nullptr;
    BufferPool<RtpPacket>* m_pool = nullptr;
    uint32_t m_poolOwnerId = 0;
    TarnPacketId m_packetId;
    uint32_t m_fecNum = 0;
    uint32_t m_pktNum = 0;
    uint32_t m_framePktLeft = 0;
    uint32_t m_groupPktCnt = 0;
    uint32_t m_codecType = 2;
    // Holds raw pointers, so whoever removes an entry must also release the reference taken for
    // it. FecEncRed uses the list as a sliding history across frames and not as a group to be
    // emptied.
    FecPacketList m_groupMaterial;
    float m_lossSamples[10] = {};
    bool m_enableE2ESn = false;
    uint16_t m_maxGroupDataCnt = 128;
    uint32_t m_maxDivideLength = 1368;
    uint32_t m_minBitrate = 200;
    uint32_t m_minRedRate = 0;
    // In percent of the media; FecEncRed stores 100 for each redundant copy, so three copies read
    // as 300.
    uint32_t m_redRate = 0;
    uint32_t m_tableRate = 0;
    // Includes the fixed 12-byte RTP header: FecEncRed::SetHeaderLen would split 52 into 12 and 40
    // bytes of extra header.
    uint32_t m_headerLen = 52;
    uint32_t m_holdRate = 0;
    uint64_t m_holdTime = 0;
    bool m_streamType2 = false;
    NetworkStatus m_lastStatus;
    uint32_t m_fecType = 0;
    uint32_t m_arqEnabled = 0;
    uint16_t m_lossSampleCnt = 0;
    uint8_t m_groupCnt = 1;
    uint32_t m_packetSource = 0;
    float m_adjustLoss = 0.0f;
    uint32_t m_rtt = 0;
    std::vector<uint16_t> m_groupSizeHistory;
    uint16_t m_groupSizeCounter = 0;
    uint64_t m_lastProcTime = 0;
    uint64_t m_targetDelay = 200;
    uint64_t m_upDelay = 5;
    // Second peak record, feeding the logged calRedRate only.
    uint32_t m_calHoldRate = 0;
    uint64_t m_calHoldTime = 0;
    // Null until SetNowFunction is called, so read the time through Now() and do not call this
    // pointer directly.
    uint64_t (*m_now)() = nullptr;
};

}  // namespace tarn

#endif
