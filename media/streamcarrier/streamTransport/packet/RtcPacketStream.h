// One SSRC of a packet-mode connection: each host payload becomes one RTP
// packet; each payload received under the SSRC goes to the host's callback.
#ifndef RTC_PACKET_STREAM_H
#define RTC_PACKET_STREAM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "IPacketConnection.h"
#include "common/TransportLog.h"
#include "common/rtp/RtpParser.h"
#include "packet/RtcPacketStatistics.h"

class RtcPacketConnection;
class RtcCheckCallbackTimer;

// Audio and video share this payload type, so it does not tell the two apart.
constexpr uint8_t RTC_PACKET_MEDIA_PT = 100;
// SendCmdData marks its packets with this number, which sets them apart from media.
constexpr uint8_t RTC_PACKET_CMD_PT = 99;

// One class serves the video, audio and command interfaces. The typed audio and video sends end in
// SendPacketData, and the typed register methods end in RegisterDataCallBack.
class RtcPacketStream : public IPacketVideoStream,
                        public IPacketAudioStream,
                        public IPacketCmdStream,
                        public TransportExtLog {
public:
    RtcPacketStream(uint32_t& ssrc, std::weak_ptr<RtcPacketConnection> connection, uint16_t firstSeqNum,
                    const ExtLogInfo& info);
    ~RtcPacketStream() override;

    int32_t SendVideoData(uint8_t* data, uint32_t& len) override;
    void RegisterVideoDataCallBack(MediaPacketDataCallBack* callback) override;
    void GetVideoUpPacketStatistics(TransportVideoUpPacketStatistics& statistics) override;
    void GetVideoDownPacketStatistics(TransportVideoDownPacketStatistics& statistics) override;
    int32_t SendAudioData(uint8_t* data, uint32_t& len) override;
    int32_t SendCmdData(bool broadcast, uint64_t userUid, uint8_t* data, uint32_t len) override;
    void RegisterAudioDataCallBack(MediaPacketDataCallBack* callback) override;
    void RegisterCmdDataCallBack(MediaPacketDataCallBack* callback) override;
    void GetAudioUpPacketStatistics(AudioUpPacketStatistics& statistics) override;
    void GetAudioDownPacketStatistics(AudioDownPacketStatistics& statistics) override;

    void RegisterDataCallBack(MediaPacketDataCallBack* callback);
    int32_t OnReceiveDataOut(uint8_t* data, uint32_t& len);
    void SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer);
    void RecvNetAnalyze(uint16_t seq, uint32_t len, uint32_t tsMs, uint32_t recvTimeMs);
    void OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs, uint32_t groupId);
    // After this every send returns -1 and nothing leaves.
    void MarkDeleted() { m_deleted.store(true, std::memory_order_release); }

    uint32_t Ssrc() const { return m_ssrc; }
    // One past the number this stream last took, or the constructor's firstSeqNum before the first
    // send. Another sender of the SSRC may take it first.
    uint16_t NextSeqNum() const { return m_seqNum; }
    uint8_t MeasureGroupId() const { return m_measureGroupId; }

private:
    int32_t SendPacketData(uint8_t* data, uint32_t& len);
    // Numbers the encoded packet with the SSRC's next sequence number.
    void TakeSequence(uint8_t* packet);

    uint32_t m_ssrc;
    uint16_t m_seqNum;
    // A strong reference, so the connection lives at least as long as the stream.
    std::shared_ptr<RtcPacketConnection> m_connection;
    // Not owned; the host must keep it alive until it is replaced or cleared.
    MediaPacketDataCallBack* m_dataCallBack = nullptr;
    // At most one of the two statistics pointers is set, and neither is on a command stream.
    std::shared_ptr<RtcPacketVideoStatistics> m_videoStatistics;
    std::shared_ptr<RtcPacketAudioStatistics> m_audioStatistics;
    // Guards m_dataCallBack and m_checkCallbackTimer, and is held while the callback runs.
    std::mutex m_callbackMutex;
    std::shared_ptr<RtcCheckCallbackTimer> m_checkCallbackTimer;
    uint8_t m_measureGroupId = 0;
    uint64_t m_measureGroupTime = 0;
    // Stored with release and loaded with acquire, so a send that sees true also sees what the
    // deleting thread wrote before it.
    std::atomic<bool> m_deleted{false};
};

#endif
