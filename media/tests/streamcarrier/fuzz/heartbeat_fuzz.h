// The heartbeat fuzz target's body, shared with its seed writer and with the
// unit test that replays what it found. An input is a flag byte (bit 0: the
// connection protects its heartbeats with SRTP) and one received heartbeat
// answer, which goes to the packet connection as the transport component
// hands it over, and to the reader of its version block.
#ifndef SC_HEARTBEAT_FUZZ_H
#define SC_HEARTBEAT_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carrier_quiet_log.h"
#include "packet_fixture.h"

namespace scfuzz {

// The component side of a connection: sends are kept, nothing else happens.
class RecordingInner : public IStreamCarrierInner {
public:
    bool SendProtectedData(const uint8_t*, uint32_t, const QueltoPacketInfo*) override { return false; }
    bool SendRawData(const TransportSockType&, const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lk(mutex);
        sent.emplace_back(data, data + length);
        return true;
    }
    void AddMeasurementLocalStream(const TransportStreamType&, const uint32_t&, const int64_t&) override {}
    void DeleteMeasurementLocalStream(const uint32_t&) override {}
    void AddMeasurementRemoteStream(const TransportStreamType&, const uint32_t&) override {}
    void DeleteMeasurementRemoteStream(const uint32_t&) override {}
    void ParseMeasurementSmpInfo(uint32_t) override {}
    void ParseMeasurementSmpInfo(uint32_t, const uint8_t*, uint32_t) override {}
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>&, const std::vector<ETPMeanDelay>&) override {}
    void WaitRecvThread() override {}
    void PrintNetQosInfo(uint32_t) override {}
    void GetSocketDownStatistics(TransportSocketDownStatistics&) override {}
    void GetSocketUpStatistics(TransportSocketUpStatistics&) override {}
    void TriggerStatistics() override {}

    std::mutex mutex;
    std::vector<std::vector<uint8_t>> sent;
};

// A started packet connection; `side` 0 sends with key seed 1 and receives
// with 2, side 1 the other way round, so the two read each other's packets.
struct HeartbeatSide {
    HeartbeatSide(bool srtp, int side)
    {
        ExtLogInfo info;
        info.instanceId = 70 + side;
        connection = std::make_shared<RtcPacketConnection>(inner, info);
        connection->SetLocalCryptoEnypty(sctest::Crypto(side == 0 ? 1 : 2));
        connection->SetRemoteCryptoEnypty(sctest::Crypto(side == 0 ? 2 : 1));
        connection->SetEnableSrtp(srtp);
        StreamCarrierInitCommonParam common;
        common.ssrcRanges = sctest::PacketRanges();
        connection->InitAndStart(common);
    }
    ~HeartbeatSide() { connection->UnInit(); }

    RecordingInner inner;
    std::shared_ptr<RtcPacketConnection> connection;
};


inline void FuzzHeartbeat(const uint8_t* data, size_t size)
{
    QuietCarrierLog();
    if (size < 1) {
        return;
    }
    // One connection per mode for the whole run, as a session keeps its own.
    static HeartbeatSide clear(false, 1);
    static HeartbeatSide protectedSide(true, 1);
    HeartbeatSide& side = (data[0] & 1) != 0 ? protectedSide : clear;
    // Exactly the packet's bytes: a read past them is seen.
    std::vector<uint8_t> packet(data + 1, data + size);
    const unsigned ssrc = sctest::PacketRanges().audioSendSsrcBegin;
    const unsigned length = static_cast<unsigned>(packet.size());
    side.connection->OnRecvHeartBeatPacket(ssrc, packet.empty() ? nullptr : packet.data(), length);
    std::string version;
    (void)RtcConnectionBase::ParseTramsportVersion(packet.data(), length, version);
}

}  // namespace scfuzz

#endif
