// One end of a measured overlay session: an audio stream sent through an
// overlay-flag media socket with the measurement module marking its packets
// and sending its reports, and the other end's stream measured on receipt.
// Used by qln_peer and by the test process at the near end.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StreamCarrierMeasurement.h"
#include "common/measurement/RtcMeasurement/Measurement.h"
#include "mediaSocket/MediaSocket.h"
#include "utils/RtcTimerMgr.h"

namespace qlnpeer {

// Hands every end-to-end report to a function (on the receiving thread).
class ReportSink : public IMeasurementEventSink {
public:
    explicit ReportSink(std::function<void(const EventEntrunkData&)> f) : f_(std::move(f)) {}
    virtual ~ReportSink() = default;
    void OnEntrunkData(EventEntrunkData& data) override { f_(data); }

private:
    std::function<void(const EventEntrunkData&)> f_;
};

// The report as one text line: what the two ends compare.
inline std::string ReportLine(const EventEntrunkData& r) {
    std::string line = "report ssrc=" + std::to_string(r.ssrc) + " key=" + r.streamKey +
                       " e2e=" + std::to_string(r.e2eDelay) + " entries=" + std::to_string(r.entryCount);
    for (const EntrunkData& e : r.entries)
        line += " node=" + std::to_string(e.nodeType) + ":" + e.nodeId + ":" + std::to_string(e.delay) + ":" +
                std::to_string(e.clockOffset);
    return line;
}

class MeasuredEnd {
public:
    // Node ids in their text form (32 hexadecimal digits with hyphens).
    MeasuredEnd(MediaSocket& sock, uint32_t localSsrc, uint32_t remoteSsrc, const std::string& nodeId,
                const std::string& tag, std::function<void(const EventEntrunkData&)> onReport)
        : sock_(sock), ssrc_(localSsrc) {
        RtcTimerMgr::GetInst()->Init();
        module_ = std::make_shared<Measurement>(ExtLogInfo{});
        MeasurementInitParam p;
        p.reportStreamTag = tag;
        p.localNodeId = nodeId;
        p.eventSink = std::make_shared<ReportSink>(std::move(onReport));
        module_->Init(TRANSPORT_RELAY_MODE_PACKET, p,
                      [this](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
                          return Send(d, static_cast<int32_t>(n));
                      });
        MeasurementConfigs c;
        c.enable = "on";
        c.samplingMethod = 1;  // single packets
        c.samplingType = 1;    // at fixed positions
        c.samplingRate = 100;
        c.etpPeriod = 1;
        c.etpRepeatCount = 1;
        c.enableQln = 1;  // marks the packets as running over the overlay
        module_->SetConfig(c);
        module_->AddRemoteStream(TRANSPORT_STREAM_AUDIO, remoteSsrc);
        module_->AddLocalStream(TRANSPORT_STREAM_AUDIO, localSsrc, static_cast<long long>(localSsrc) << 8);
    }
    ~MeasuredEnd() {
        module_.reset();  // its timers end before the socket goes
        RtcTimerMgr::GetInst()->UnInit();
    }
    MeasuredEnd(const MeasuredEnd&) = delete;
    MeasuredEnd& operator=(const MeasuredEnd&) = delete;

    // Where media, reports and time-sync answers go.
    void SetPeer(const sockaddr_storage& to) {
        std::lock_guard<std::mutex> lk(mu_);
        peer_ = to;
        hasPeer_ = true;
    }
    bool HasPeer() {
        std::lock_guard<std::mutex> lk(mu_);
        return hasPeer_;
    }

    // One 20-ms audio packet of the local stream, with an SMP header when sampled.
    bool SendMedia() {
        std::vector<uint8_t> rtp(12 + 160, 0x33);
        rtp[0] = 0x80;
        rtp[1] = 111;
        rtp[2] = static_cast<uint8_t>(seq_ >> 8);
        rtp[3] = static_cast<uint8_t>(seq_);
        for (int i = 0; i < 4; ++i) {
            rtp[4 + i] = static_cast<uint8_t>(timestamp_ >> (24 - 8 * i));
            rtp[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
        }
        ++seq_;
        timestamp_ += 960;
        SmpHeader h{};
        unsigned len = static_cast<unsigned>(rtp.size());
        if (module_->MeasurementSendPkt(rtp.data(), len, h) == 0) {
            rtp.insert(rtp.begin(), reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
        }
        return Send(rtp.data(), static_cast<int32_t>(rtp.size()));
    }

    // A received payload: measurement packets go to the module, which also
    // answers the other end's time-sync requests.
    void Received(const uint8_t* d, int32_t len) {
        unsigned hl = 0;
        unsigned n = static_cast<unsigned>(len);
        module_->MeasurementRecvPkt(d, n, hl);
    }

    uint64_t ReportsSent() const { return module_->GetSendEtpCount(); }

private:
    bool Send(const uint8_t* d, int32_t n) {
        // The module's timer thread and the media sender share the socket.
        std::lock_guard<std::mutex> lk(mu_);
        return hasPeer_ && sock_.SendRtp(d, n, peer_) == n;
    }

    MediaSocket& sock_;
    uint32_t ssrc_;
    uint16_t seq_ = 0;
    uint32_t timestamp_ = 0;
    std::shared_ptr<Measurement> module_;
    std::mutex mu_;
    sockaddr_storage peer_{};
    bool hasPeer_ = false;
};

}  // namespace qlnpeer
