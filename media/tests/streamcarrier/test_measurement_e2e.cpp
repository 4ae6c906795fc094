// Two measurement modules back to back through a relay simulator over
// loopback UDP, and every prefix of valid measurement datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "measurement_test_support.h"

using namespace mtest;

namespace {

// A non-blocking UDP socket on loopback. Binding to port 0 lets the system choose a free port, and
// getsockname reads it back into m_addr, where SendTo of the other sockets finds it.
class UdpSocket {
public:
    UdpSocket()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(m_addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &len);
    }
    ~UdpSocket() { close(m_fd); }
    void SendTo(const UdpSocket& to, const uint8_t* d, size_t n) const
    {
        sendto(m_fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to.m_addr), sizeof(to.m_addr));
    }
    // Returns false when nothing is waiting, which ends the read loop in Pump. The buffer is first
    // set to 2048 bytes, beyond which recv would cut a datagram off, and then to the received
    // length.
    bool Read(Bytes& out) const
    {
        out.resize(2048);
        ssize_t n = recv(m_fd, out.data(), out.size(), 0);
        if (n < 0) {
            return false;
        }
        out.resize(static_cast<size_t>(n));
        return true;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
};

// Timing of the simulated path, in virtual milliseconds, and the relay's clock
// offset (its clock minus the clients') in 100 us units.
constexpr int64_t kSyncHopMs = 5;
// A headed packet or report from A takes 20 ms to the relay, 3 ms inside it and 15 ms to B: 38 ms,
// or 380 units of 100 us.
constexpr int64_t kUpMs = 20;
constexpr int64_t kRelayProcessMs = 3;
constexpr int64_t kDownMs = 15;
constexpr uint32_t kRelayOffset = 12345;
constexpr uint16_t kRelayProcess[4] = {30, 0, 0, 1};

// Sender A and receiver B, each on its own socket, and the relay between them.
// Every datagram sent is counted per destination, so the pump waits until each
// has been read and nothing depends on how fast the loopback delivers.
class BackToBack {
public:
    // Both modules send to the relay, so their datagrams are counted in the relay's slot,
    // whichever socket they leave from.
    BackToBack()
    {
        MeasurementConfigs cfg = OnConfig(0, 30, 1, 1, 3);
        a = MakeModule(cfg, sock[kA], &inflight[kR]);
        b = MakeModule(cfg, sock[kB], &inflight[kR]);
        b->AddRemoteStream(TRANSPORT_STREAM_AUDIO, kSsrc);
        a->AddLocalStream(TRANSPORT_STREAM_AUDIO, kSsrc, kUid);
    }
    // The modules go first: their send callbacks use the sockets and counters, which are declared
    // after a and b and would otherwise be destroyed before them.
    ~BackToBack()
    {
        a.reset();
        b.reset();
    }

    // One pass per virtual millisecond: the clock moves, media is sent, the relay's due datagrams
    // go out, and Pump waits until all of them have been read. Deliver has to run before Pump, or
    // a datagram due now would be handled a millisecond late.
    void Run(int64_t ms)
    {
        for (int64_t t = 0; t < ms; ++t) {
            timers.Advance(1);
            if (++m_sinceFrame >= 20) {  // 50 frames a second of two packets
                m_sinceFrame = 0;
                // 20 ms at a 90 kHz RTP clock. Packets leave when m_sinceFrame is 0 or 10, so the
                // two packets after a step share one timestamp.
                m_timestamp += 1800;
            }
            if (m_sinceFrame % 10 == 0) {
                SendMedia();
            }
            Deliver();
            Pump();
        }
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<Measurement> a;
    std::shared_ptr<Measurement> b;
    static constexpr uint32_t kSsrc = 0x1111;
    static constexpr long long kUid = 0x2222;

private:
    enum { kA, kB, kR };
    struct Held {
        int64_t dueMs;
        int to;
        Bytes data;
    };

    std::shared_ptr<Measurement> MakeModule(const MeasurementConfigs& cfg, UdpSocket& from, int* counter)
    {
        auto m = std::make_shared<Measurement>(ExtLogInfo{});
        MeasurementInitParam p;
        p.reportStreamTag = "e2e";
        p.localNodeId = &from == &sock[kA] ? "0a0a0a0a-0000-0000-0000-000000000001" : "0b0b0b0b-0000-0000-0000-000000000002";
        p.eventSink = sink;
        // Holds the socket by reference, so the socket must outlive the module. The count goes up
        // with each send, which is what makes Pump wait for the datagram.
        m->Init(TRANSPORT_RELAY_MODE_PACKET, p, [this, &from, counter](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
            from.SendTo(sock[kR], d, n);
            ++*counter;
            return true;
        });
        m->SetConfig(cfg);
        return m;
    }

    void SendMedia()
    {
        Bytes rtp = Rtp(kSsrc, m_timestamp, m_seq++);
        SmpHeader h{};
        unsigned len = static_cast<unsigned>(rtp.size());
        // Zero means that h was filled in and must travel in front of the packet; any other result
        // sends the media as it is.
        if (a->MeasurementSendPkt(rtp.data(), len, h) == 0) {
            Bytes d = WithHeader(h, rtp);
            sock[kA].SendTo(sock[kR], d.data(), d.size());
        } else {
            sock[kA].SendTo(sock[kR], rtp.data(), rtp.size());
        }
        ++inflight[kR];
    }

    static uint32_t Units(int64_t ms) { return static_cast<uint32_t>(ms * 10); }
    // The relay's clock afterMs from now. Loopback takes no virtual time, so AtRelay stamps
    // datagrams in advance with the times they would have on the simulated path.
    uint32_t RelayNow(int64_t afterMs = 0) const { return measurement::Now100Us() + Units(afterMs) + kRelayOffset; }
    int64_t NowMs() { return timers.clock.SystemMs(); }

    void AtRelay(Bytes d)
    {
        if (d.size() >= 24 && d[0] == 0xFF && d[1] == 0xEF) {
            // Answered with the relay's clock at its arrival, received back one hop later.
            Bytes ack(32, 0);
            ack[0] = 0xFF;
            ack[1] = 0xFE;
            ack[2] = 8;
            // Bytes 4 to 19 return unchanged; the last four hold the requester's send time t0.
            // With t1 = t2 = t0 + 50 + 12345 and t3 = t0 + 100, the two hops cancel out and A's
            // offset comes out as -12345.
            std::copy(d.begin() + 4, d.begin() + 20, ack.begin() + 4);
            measurement::PutBe32(&ack[20], RelayNow(kSyncHopMs));
            measurement::PutBe32(&ack[24], RelayNow(kSyncHopMs));
            ack[28] = d[20];
            ack[29] = d[21];
            m_held.push_back({NowMs() + 2 * kSyncHopMs, kA, ack});
        } else if (d.size() > 28 && d[0] == 0xFF && d[1] == 0xAB) {
            int64_t depart = kUpMs + kRelayProcessMs;
            // Replaces the header's second time stamp with the departure time on the relay's
            // clock, from which B can measure the last hop; the first, at byte 16, stays as A
            // wrote it.
            measurement::PutBe32(&d[20], RelayNow(depart));
            m_held.push_back({NowMs() + depart + kDownMs, kB, d});
        } else if (d.size() >= 128 && d[0] == 0xFF && d[1] == 0xAC) {
            // The 128 bytes are the 24-byte report header and A's 104-byte chunk; the relay's own
            // chunk is added behind them.
            RelayChunk r;
            r.nodeId[0] = 0xEE;
            // The relay's own exchange with B: sent now, answered 5 ms later, back after 10.
            r.times = {RelayNow(), measurement::Now100Us() + Units(kSyncHopMs), measurement::Now100Us() + Units(kSyncHopMs),
                       RelayNow(2 * kSyncHopMs)};
            // Its hop delay as it measures it: arrival on its clock minus the client's send time.
            r.meanDelay = Units(kUpMs) + kRelayOffset;
            r.jitter = 4;
            r.seg[0] = 0x10;
            for (int i = 0; i < 4; ++i) {
                r.seg[i + 1] = kRelayProcess[i];
            }
            AppendRelayChunk(d, r);
            m_held.push_back({NowMs() + kUpMs + kRelayProcessMs + kDownMs, kB, d});
        }
        // Plain media is not forwarded: B has no media stream to give it to.
    }

    void Deliver()
    {
        int64_t now = NowMs();
        // The whole queue is scanned because it is not sorted by due time: a sync answer waits 10
        // ms, a report 38 ms.
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (it->dueMs <= now) {
                sock[kR].SendTo(sock[it->to], it->data.data(), it->data.size());
                ++inflight[it->to];
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Pump()
    {
        // A module may send while it takes a datagram, which raises the relay's count, so the sum
        // is checked anew after each round. The 2000 ms limit of the poll is real time, not
        // virtual.
        while (inflight[kA] + inflight[kB] + inflight[kR] > 0) {
            pollfd fds[3];
            for (int i = 0; i < 3; ++i) {
                fds[i] = {sock[i].Fd(), POLLIN, 0};
            }
            ASSERT_GT(poll(fds, 3, 2000), 0) << "a datagram was lost on loopback";
            Bytes d;
            for (int i = 0; i < 3; ++i) {
                while (sock[i].Read(d)) {
                    --inflight[i];
                    unsigned hl = 0;
                    unsigned len = static_cast<unsigned>(d.size());
                    if (i == kR) {
                        AtRelay(d);
                    } else {
                        (i == kA ? a : b)->MeasurementRecvPkt(d.data(), len, hl);
                    }
                }
            }
        }
    }

    VirtualTimers timers;
    UdpSocket sock[3];
    int inflight[3] = {};
    std::deque<Held> m_held;
    int m_sinceFrame = 0;
    uint32_t m_timestamp = 0;
    uint16_t m_seq = 0;
};

TEST(MeasurementEndToEnd, DelayMatchesTheSimulatedPath)
{
    sctest::LogCapture logs;  // keeps the run's lines off standard output
    BackToBack path;
    path.Run(40000);
    auto events = path.sink->Events();
    ASSERT_GE(events.size(), 35u);
    constexpr int32_t transit = static_cast<int32_t>((kUpMs + kRelayProcessMs + kDownMs) * 10);
    int trusted = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const EventEntrunkData& e = events[i];
        EXPECT_EQ(e.ssrc, BackToBack::kSsrc);
        // Key and id are written in decimal: 0x1111 is 4369 and 0x2222 is 8738.
        EXPECT_STREQ(e.streamKey, "4369-e2e");
        EXPECT_STREQ(e.streamId, "8738");
        if (i > 0 && i < 3) {
            // Group 0 is never taken for a duplicate, so its three copies all report.
            EXPECT_EQ(e.reportTime, events[0].reportTime);
        } else if (i >= 3) {
            // Then one report per period: the repeated copies are processed once.
            EXPECT_GT(e.reportTime, events[i - 1].reportTime);
            // Report times count 100 us units, so this is one second, give or take 2 ms.
            EXPECT_NEAR(static_cast<double>(e.reportTime - events[i - 1].reportTime), 10000.0, 20.0);
        }
        ASSERT_EQ(e.entries.size(), 3u);
        EXPECT_EQ(e.entries[0].nodeType, 0);
        EXPECT_EQ(e.entries[1].nodeType, 1);
        EXPECT_EQ(e.entries[2].nodeType, 2);
        EXPECT_STREQ(e.entries[0].nodeId, "0a0a0a0a-0000-0000-0000-000000000001");
        EXPECT_STREQ(e.entries[1].nodeId, "ee000000-0000-0000-0000-000000000000");
        EXPECT_STREQ(e.entries[2].nodeId, "0b0b0b0b-0000-0000-0000-000000000002");
        EXPECT_EQ(e.entries[1].use_qln, 1);
        EXPECT_EQ(e.entries[1].processTime[0], kRelayProcess[0]);
        // Delays between nodes depend on the clock offsets, so reports from before both are
        // trusted are not held to the path's numbers.
        if (e.entries[0].clockOffsetTrusted && e.entries[1].clockOffsetTrusted) {
            ++trusted;
            EXPECT_NEAR(e.e2eDelay, transit, 10) << "report " << i;
            EXPECT_NEAR(e.entries[0].clockOffset, -static_cast<int32_t>(kRelayOffset), 2);
            // An offset is the local clock minus the remote one. A measures against the relay and
            // the relay against B, hence the opposite sign to the line above.
            EXPECT_NEAR(e.entries[1].clockOffset, static_cast<int32_t>(kRelayOffset), 2);
            // The relay reports 200 + 12345 = 12545 on its own clock; taking the offset off leaves
            // 200.
            EXPECT_NEAR(e.entries[1].delay, kUpMs * 10, 2);  // the relay's hop on the clients' clock
            EXPECT_NEAR(e.entries[2].delay, kDownMs * 10, 2);  // the last hop
        }
    }
    // Without this, the delay checks above could be skipped in every report and the test would
    // still pass.
    EXPECT_GE(trusted, 5);
    EXPECT_GT(path.a->GetSendEtpCount(), 100u);  // three copies per report
    EXPECT_GT(path.b->GetRecvEtpCount(), 100u);
}

// A buffer of exactly the prefix's length, so any read beyond it is caught.
std::unique_ptr<uint8_t[]> Prefix(const Bytes& full, size_t n)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[n == 0 ? 1 : n]);
    std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n), p.get());
    return p;
}

TEST(MeasurementTruncation, EveryPrefixStaysInside)
{
    VirtualTimers timers;
    sctest::LogCapture logs;
    // SMP-headed datagram.
    MeasurementSendManage sender(0x42, 0x99, TRANSPORT_STREAM_AUDIO, "", OnConfig(), nullptr, nullptr, {});
    SmpHeader h{};
    ASSERT_EQ(sender.Sampling(0, h), 0u);
    Bytes smp = WithHeader(h, Rtp(0x99, 0));
    for (auto mode : {TRANSPORT_RELAY_MODE_FRAME, TRANSPORT_RELAY_MODE_PACKET}) {
        Measurement m(ExtLogInfo{});
        m.Init(mode, {}, nullptr);
        m.SetConfig(OnConfig());
        m.AddRemoteStream(TRANSPORT_STREAM_AUDIO, 0x99);
        for (size_t n = 0; n <= smp.size(); ++n) {
            auto p = Prefix(smp, n);
            unsigned hl = 0;
            unsigned len = static_cast<unsigned>(n);
            m.MeasurementRecvPkt(p.get(), len, hl);
            // The same bytes go through each of these entries, so a length check in one cannot
            // hide that another lacks it.
            m.ParseMeasurementSmpInfo(0x99);
            m.ParseMeasurementSmpInfo(0x99, p.get(), len);
            m.GetRecvBlock(0x99)->RecvSmpPkt(p.get(), len);
        }
        // Shows that the whole packet was counted, so the loop did get past the length checks.
        EXPECT_GT(m.GetRecvBlock(0x99)->GroupSizesForTest()[0], 0u);
    }

    // ETP report with two relay chunks: only the whole packet gives a report.
    JoinerReport j;
    j.times = {1000, 1350, 1350, 1100};
    Bytes etp = JoinerEtp(j);
    RelayChunk r;
    r.times = {5000, 5250, 5250, 5100};
    AppendRelayChunk(etp, r);
    AppendRelayChunk(etp, r);
    for (size_t n = 0; n <= etp.size(); ++n) {
        // A new sink and manager for each prefix, so an event can only come from this length and
        // no duplicate check carries over.
        auto sink = std::make_shared<RecordingSink>();
        MeasurementInitParam param;
        param.eventSink = sink;
        EtpRecvManage recv(TRANSPORT_STREAM_AUDIO, param, OnConfig(), [](uint8_t) { return MeasurementSendCost{1500, 100}; },
                           ExtLogInfo{});
        auto p = Prefix(etp, n);
        recv.ParseEtpData(p.get(), static_cast<unsigned>(n));
        // Even a prefix that ends exactly between the two relay chunks must give no event.
        EXPECT_EQ(sink->Events().size(), n == etp.size() ? 1u : 0u) << "prefix " << n;
    }
    // The same prefixes through the module's routing.
    {
        Measurement m(ExtLogInfo{});
        m.Init(TRANSPORT_RELAY_MODE_PACKET, {}, nullptr);
        m.SetConfig(OnConfig());
        m.AddRemoteStream(TRANSPORT_STREAM_AUDIO, j.ssrc);
        for (size_t n = 0; n <= etp.size(); ++n) {
            auto p = Prefix(etp, n);
            unsigned hl = 0;
            unsigned len = static_cast<unsigned>(n);
            m.MeasurementRecvPkt(p.get(), len, hl);
        }
    }

    // Time-sync answer and request.
    MeasurementTimeSync ts(nullptr, {});
    // RecvData ignores answers while stopped, so without this the full 32 bytes would leave no
    // sample either.
    ts.Start();
    Bytes ack(32, 0);
    ack[0] = 0xFF;
    ack[1] = 0xFE;
    ack[2] = 8;
    measurement::PutBe32(&ack[16], measurement::Now100Us());
    int answers = 0;
    MeasurementTimeSync answerer([&](const unsigned char*, uint32_t n, const QueltoPacketInfo*) {
        EXPECT_EQ(n, 32u);
        ++answers;
        return true;
    }, {});
    answerer.Start();
    Bytes req(24, 0);
    req[0] = 0xFF;
    req[1] = 0xEF;
    req[2] = 6;
    for (size_t n = 0; n <= ack.size(); ++n) {
        auto p = Prefix(ack, n);
        ts.RecvData(p.get(), static_cast<unsigned>(n));
        EXPECT_EQ(ts.SampleCountForTest(), n == 32 ? 1u : 0u) << "prefix " << n;
    }
    for (size_t n = 0; n <= req.size(); ++n) {
        auto p = Prefix(req, n);
        answerer.RecvData(p.get(), static_cast<unsigned>(n));
    }
    // Only the last prefix, 24 bytes, is a whole request.
    EXPECT_EQ(answers, 1);
}

}  // namespace
