// Two transport components in frame mode in one process, as two hosts drive
// them: a service (scene 2, fixed port) and a client that reaches it through
// a linksim::UdpRelay on 127.0.0.1. Side 0 sends libx264 frames, side 1
// libx265 frames (analysis on both); Opus audio and ordered commands go both
// ways; SRTP heartbeats from the components' own timers.
//
//    sctest::CarrierSession s(options);
//    ASSERT_TRUE(s.Start());
//    s.Run(seconds);                       // paced media from both sides
//    s.WaitDelivered(seconds);
//    s.Side(1).video->Received() ...       // what the host got
#ifndef SC_COMPONENT_SESSION_H
#define SC_COMPONENT_SESSION_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IFrameConnection.h"
#include "StreamCarrierAudioStream.h"
#include "StreamCarrierCmdStream.h"
#include "StreamCarrierVideoStream.h"
#include "audio_test_support.h"
#include "component_support.h"
#include "fa_test_support.h"
#include "udp_relay.h"
#include "video_test_support.h"

namespace sctest {

// A command of a side: its side and number in the first bytes.
inline Bytes SessionCommand(uint32_t side, uint32_t i)
{
    Bytes c(16 + (i * 37) % 700);
    for (size_t k = 0; k < c.size(); ++k) {
        c[k] = static_cast<uint8_t>(i * 13 + k + side * 101);
    }
    c[0] = static_cast<uint8_t>(side);
    c[1] = static_cast<uint8_t>(i >> 16);
    c[2] = static_cast<uint8_t>(i >> 8);
    c[3] = static_cast<uint8_t>(i);
    return c;
}

class SessionCmdHost : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lk(mu);
        got.emplace_back(data, data + length);
    }
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
    std::vector<Bytes> Got()
    {
        std::lock_guard<std::mutex> lk(mu);
        return got;
    }
    std::mutex mu;
    std::vector<Bytes> got;
};

// ffmpeg's per-frame digests of an elementary stream, comments left out.
inline std::string FrameMd5(const fatest::Bytes& stream, bool h265)
{
    const std::string path = fatest::WriteTemp(stream);
    int st = 0;
    std::string out = fatest::RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", h265 ? "hevc" : "h264", "-i",
                                       path, "-f", "framemd5", "-"},
                                      &st);
    unlink(path.c_str());
    EXPECT_EQ(st, 0) << out;
    std::string lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            end = out.size();
        }
        if (out[pos] != '#') {
            lines += out.substr(pos, end - pos) + "\n";
        }
        pos = end + 1;
    }
    return lines;
}

// Indexes of `got` in `sent`, each at or after the previous one; -1 where an
// item matches no sent one from there on.
inline std::vector<long> MatchInOrder(const std::vector<Bytes>& got, const std::vector<Bytes>& sent)
{
    std::vector<long> at;
    size_t next = 0;
    for (const Bytes& g : got) {
        long found = -1;
        for (size_t k = next; k < sent.size(); ++k) {
            if (sent[k] == g) {
                found = static_cast<long>(k);
                next = k + 1;
                break;
            }
        }
        at.push_back(found);
    }
    return at;
}

class CarrierSession {
public:
    struct Options {
        linksim::DirectionParams link;  // both directions
        uint64_t seed = 97;
        int frames = 150;  // per side, at 30 per second
        bool hevc = true;  // side 1 sends video too
        bool expectSends = true;  // off where the host races a re-initialisation
        int waitSeconds = 15;     // for what is still on its way after the last send
        uint8_t enableQln = 0;     // 1: both sockets through the overlay SDK
        uint32_t clientScene = 1;  // 2: a cloud-game client, its first heartbeats carry the version
        // Every datagram the client sends, on the relay's thread.
        std::function<void(const uint8_t*, size_t)> onClientDatagram;
    };

    struct SideState {
        std::unique_ptr<Carrier> car;
        std::shared_ptr<IFrameConnection> frame;
        std::shared_ptr<DownRecorder> video = std::make_shared<DownRecorder>();
        std::shared_ptr<UpRecorder> videoUpHost = std::make_shared<UpRecorder>();
        std::shared_ptr<DownHost> audio = std::make_shared<DownHost>();
        std::shared_ptr<UpHost> audioUpHost = std::make_shared<UpHost>();
        std::shared_ptr<SessionCmdHost> cmds = std::make_shared<SessionCmdHost>();
        std::shared_ptr<streamCarrier::IStreamCarrierVideoUpStream> videoUp;
        std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> audioUp;
        std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> audioDown;
        std::shared_ptr<streamCarrier::IStreamCarrierCmdUpStream> cmdUp;
        std::vector<fatest::Bytes> frames;  // what this side sends
        fatest::Bytes stream;               // the same, as ffmpeg wrote it
        bool h265 = false;
        size_t sentVideo = 0;
        uint32_t sentCmds = 0;
        size_t sentAudio = 0;
    };

    CarrierSession() : CarrierSession(Options()) {}
    explicit CarrierSession(Options o) : m_o(std::move(o)) {}
    ~CarrierSession() { Stop(); }

    static uint32_t Ssrc(uint32_t base, uint32_t side) { return base + 0x10 + side * 0x10; }

    bool Start()
    {
        m_audio = OpusTone(m_o.frames * 33 / 20 + 1);
        // One IDR per clip and a plain P chain: the receiver skips ahead to a
        // complete key frame and may give up late non-reference pictures, so
        // only such clips can be asked for every frame through a lossy link.
        m_side[0].stream = fatest::Encode("libx264", "keyint=300:weightp=0:bframes=0", m_o.frames, {"-profile:v", "main"});
        m_side[0].frames = fatest::SplitFrames(m_side[0].stream, true);
        if (m_o.hevc) {
            m_side[1].stream = fatest::Encode("libx265", "keyint=300:min-keyint=300:open-gop=0:bframes=0", m_o.frames);
            m_side[1].frames = fatest::SplitFrames(m_side[1].stream, false);
            m_side[1].h265 = true;
        }
        if (m_side[0].frames.size() != static_cast<size_t>(m_o.frames) ||
            (m_o.hevc && m_side[1].frames.size() != static_cast<size_t>(m_o.frames))) {
            ADD_FAILURE() << "ffmpeg's clips split into the wrong number of frames";
            return false;
        }
        m_side[1].car.reset(new Carrier());
        const uint16_t servicePort = m_side[1].car->port;
        m_relay.reset(new linksim::UdpRelay(m_o.link, m_o.link, m_o.seed));
        const int flow = m_relay->AddFlow(servicePort);
        if (m_o.onClientDatagram) {
            auto tap = m_o.onClientDatagram;
            m_relay->on_offered = [tap](int, int toward, const uint8_t* d, size_t n) {
                if (toward == 1) {
                    tap(d, n);
                }
            };
        }
        if (flow < 0 || !m_relay->Start()) {
            ADD_FAILURE() << "the relay did not start";
            return false;
        }
        m_side[0].car.reset(new Carrier(m_relay->port(flow)));
        m_side[1].car->common.remoteAddress = Loopback(m_relay->peer_side_port(flow));
        return StartSide(1) && StartSide(0) && Streams(0) && Streams(1);
    }

    // Sends for frames/30 seconds: a video frame every 33 ms from each sender,
    // audio every 20 ms and a command every 50 ms from both sides.
    void Run()
    {
        std::atomic<bool> stop{false};
        std::thread playout([&] {
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                for (auto& s : m_side) {
                    streamCarrier::TransportAudioDownFrameInfo f;
                    (void)s.audioDown->GetAudioFrame(f);
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const int total = m_o.frames * 33;
        for (int ms = 0; ms < total; ms += 10) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
            for (uint32_t side = 0; side < 2; ++side) {
                SideState& s = m_side[side];
                while (s.sentVideo < s.frames.size() && static_cast<int>(s.sentVideo) * 33 <= ms) {
                    SendVideo(s);
                }
                if (ms % 20 == 0 && s.sentAudio < m_audio.size()) {
                    Bytes a = m_audio[s.sentAudio++];
                    streamCarrier::TransportAudioUpFrameInfo f;
                    f.data = a.data();
                    f.dataSize = static_cast<uint32_t>(a.size());
                    const int rc = s.audioUp->SendAudioFrame(f);
                    EXPECT_TRUE(rc == 0 || !m_o.expectSends);
                }
                if (ms % 50 == 0) {
                    Bytes c = SessionCommand(side, s.sentCmds++);
                    streamCarrier::TransportCmdDataInfo d;
                    d.data = c.data();
                    d.length = static_cast<uint32_t>(c.size());
                    d.isOrdered = true;
                    d.noDstUid = true;
                    const int rc = s.cmdUp->SendData(d);
                    EXPECT_TRUE(rc == 0 || !m_o.expectSends);
                }
            }
        }
        WaitDelivered(m_o.waitSeconds);
        stop.store(true);
        playout.join();
    }

    // Until each side got every frame and command the other sent.
    void WaitDelivered(int seconds)
    {
        (void)WaitFor(
            [&] {
                for (uint32_t side = 0; side < 2; ++side) {
                    const SideState& from = m_side[1 - side];
                    SideState& at = m_side[side];
                    if (at.video->Wait(0, 0).size() < from.frames.size() || at.cmds->Got().size() < from.sentCmds) {
                        return false;
                    }
                }
                return true;
            },
            seconds * 1000);
    }

    void Stop()
    {
        for (auto& s : m_side) {
            if (s.car != nullptr) {
                s.car->iface->UnInit();
            }
        }
        if (m_relay != nullptr) {
            m_relay->Stop();
        }
    }

    SideState& Side(int i) { return m_side[i]; }
    Carrier& Car(int i) { return *m_side[i].car; }
    const std::vector<Bytes>& Audio() const { return m_audio; }
    uint16_t ServicePort() const { return m_side[1].car->port; }
    linksim::DirectionStats RelayStats(int from) const { return m_relay->Stats(from); }

private:
    // A command SSRC counts as one only at the start of its range: each
    // side's command ranges begin with its own and with its peer's stream.
    static TransportSsrcRanges SideRanges(uint32_t side)
    {
        TransportSsrcRanges r = Ranges();
        r.cmdSendSsrcBegin = r.cmdSendSsrcEnd = Ssrc(0x30000000, side);
        r.cmdRecvSsrcBegin = r.cmdRecvSsrcEnd = Ssrc(0x30000000, 1 - side);
        return r;
    }

    bool StartSide(uint32_t side)
    {
        Carrier& car = *m_side[side].car;
        car.create.scene = side == 1 ? 2 : m_o.clientScene;
        car.create.enableService = side == 1 ? 1 : 0;
        car.create.enableQln = m_o.enableQln;
        car.common.instanceId = "00112233445566778899aabbccddeeff";
        car.common.relayMode = TRANSPORT_RELAY_MODE_FRAME;
        car.common.heartConfig[0] = 1;
        car.common.localCrypto = Key(side == 0 ? 0x11 : 0x77);
        car.common.remoteCrypto = Key(side == 0 ? 0x77 : 0x11);
        car.common.ssrcRanges = SideRanges(side);
        car.c.RegisterCb(*car.host);
        if (car.iface->InitStreamCarrier(car.create) != 0) {
            return false;
        }
        m_side[side].frame = car.iface->CreateFrameTransport();
        StreamCarrierInitFrameParam f;
        f.sendID = side == 0 ? 0x1111 : 0x2222;
        f.dcid = side == 0 ? 0x2222 : 0x1111;
        f.curBandwidth = 8000;
        f.maxBandwidth = 20000;
        f.minBandwidth = 500;
        f.startDownThread = 1;
        return m_side[side].frame != nullptr && car.iface->InitAndStartFrame(car.socketCb, car.common, f) == 0;
    }

    bool Streams(uint32_t side)
    {
        using namespace streamCarrier;
        SideState& s = m_side[side];
        const uint32_t peer = 1 - side;
        const bool lossy = m_o.link.loss > 0;
        TransportStreamDownParam vd;
        vd.ssrc = Ssrc(0x20000000, peer);
        vd.jbDelay.minDelay = lossy ? 300 : 150;  // room for retransmission rounds
        if (!m_side[peer].frames.empty() && !s.frame->CreateVideoDownStream(vd, s.video, TransportVideoDownParam())) {
            return false;
        }
        if (!s.frames.empty()) {
            TransportStreamUpParam vu;
            vu.ssrc = Ssrc(0x20000000, side);
            vu.streamUid = 70 + side;
            vu.minBitrate = 300;
            vu.maxBitrate = 4000;
            TransportVideoUpParam vp;
            vp.enableFrameAnalysis = 1;
            s.videoUp = s.frame->CreateVideoUpStream(vu, s.videoUpHost, vp);
            if (!s.videoUp) {
                return false;
            }
        }
        // Redundant audio, so that a lost packet is carried by the next one.
        AudioParameters ap;
        ap.redMode = 2;
        ap.initJbDepth = 200;
        TransportStreamDownParam ad;
        ad.ssrc = Ssrc(0x10000000, peer);
        ad.jbDelay.policy = 3;
        s.audioDown = s.frame->CreateAudioDownStream(ad, s.audio, ap);
        TransportStreamUpParam au;
        au.ssrc = Ssrc(0x10000000, side);
        au.minBitrate = 30;
        au.maxBitrate = 256;
        au.audioParam = 100;  // redundancy from the first packet on
        s.audioUp = s.frame->CreateAudioUpStream(au, s.audioUpHost, ap);
        TransportStreamDownParam cd;
        cd.ssrc = Ssrc(0x30000000, peer);
        if (!s.frame->CreateCmdDownStream(cd, s.cmds)) {
            return false;
        }
        TransportStreamUpParam cu;
        cu.ssrc = Ssrc(0x30000000, side);
        TransportCmdUpParam ordered;
        ordered.deliveryMode = 1;
        s.cmdUp = s.frame->CreateCmdUpStream(cu, nullptr, ordered);
        return s.audioDown && s.audioUp && s.cmdUp;
    }

    static bool IsRefresh(const fatest::Bytes& f, bool h265)
    {
        for (const auto& n : fatest::SplitNals(f, !h265)) {
            if (h265 ? (n.type == 19 || n.type == 20) : n.type == 5) {  // IDR only: a CRA keeps its leading pictures
                return true;
            }
        }
        return false;
    }

    void SendVideo(SideState& s)
    {
        const size_t i = s.sentVideo++;
        fatest::Bytes f = s.frames[i];
        streamCarrier::TransportVideoFrameInfo info;
        info.data = f.data();
        info.length = static_cast<uint32_t>(f.size());
        info.timeStamp = static_cast<uint32_t>(i * 33);
        info.frameType = IsRefresh(f, s.h265) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                              : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        info.width = 320;
        info.height = 240;
        info.codecType = s.h265 ? 1 : 0;
        bool drop = false;
        const int rc = s.videoUp->SendVideoFrame(info, drop);
        EXPECT_TRUE(rc == 0 || !m_o.expectSends) << i;
    }

    Options m_o;
    SideState m_side[2];
    std::vector<Bytes> m_audio;
    std::unique_ptr<linksim::UdpRelay> m_relay;
};

}  // namespace sctest

#endif
