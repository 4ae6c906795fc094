// Packet connections on real loopback sockets: payloads both ways under SRTP,
// heartbeats and their round trips, the receive path's refusals, stream
// deletion against a running delivery, replay and loss across wraps.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "common/rtp/RtpParser.h"
#include "packet_fixture.h"
#include "sc_test_support.h"
#include "srtp_peer.h"

namespace {

using sctest::Bytes;
using sctest::RecvOne;

streamCarrier::TransportStreamUpParam Up(uint32_t ssrc)
{
    streamCarrier::TransportStreamUpParam p;
    p.ssrc = ssrc;
    p.streamUid = 1000 + ssrc;
    return p;
}

streamCarrier::TransportStreamDownParam Down(uint32_t ssrc)
{
    streamCarrier::TransportStreamDownParam p;
    p.ssrc = ssrc;
    return p;
}

// The seed sets the first byte, so payloads built with different seeds differ and a wrong order
// shows up in a comparison.
Bytes Payload(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

class PacketConnectionTest : public ::testing::Test {
protected:
    // Pairs with the shutdown in TearDown. Objects local to a test body are destroyed before
    // TearDown, so their SRTP sessions end while the library is still up.
    void SetUp() override { ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0); }
    void TearDown() override { RTCSrtpLibWarp::SrtpShutdown(); }
    sctest::LogCapture m_log;
};

TEST_F(PacketConnectionTest, AudioVideoAndCommandBothWaysWithSrtp)
{
    sctest::PacketPair pair;
    ASSERT_EQ(pair.Start(true), 0);
    struct Kind {
        uint32_t ssrc;
        TransportStreamType type;
    } kinds[] = {{0x10000001, TRANSPORT_STREAM_AUDIO}, {0x20000001, TRANSPORT_STREAM_VIDEO},
                 {0x30000001, TRANSPORT_STREAM_CMD}};
    sctest::PacketSide* sides[2] = {&pair.a, &pair.b};
    for (int dir = 0; dir < 2; ++dir) {
        sctest::PacketSide& from = *sides[dir];
        sctest::PacketSide& to = *sides[1 - dir];
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::to_string(dir) + " " + std::to_string(k.ssrc));
            // Adding the direction gives each way its own SSRC: 0x10000001 from a to b and
            // 0x10000002 back.
            const uint32_t ssrc = k.ssrc + static_cast<uint32_t>(dir);
            // The streams hold this sink's address, so both are deleted at the end of the pass,
            // before it goes out of scope.
            sctest::PayloadSink sink;
            std::vector<Bytes> sent;
            if (k.type == TRANSPORT_STREAM_CMD) {
                // The receiving stream is created first; a packet that finds no stream for its
                // SSRC is dropped.
                auto rx = to.Connection().CreateCmdStream(Up(ssrc), Down(ssrc), false);
                rx->RegisterCmdDataCallBack(&sink);
                auto tx = from.Connection().CreateCmdStream(Up(ssrc), Down(ssrc), true);
                for (int i = 0; i < 3; ++i) {
                    sent.push_back(Payload(50 + i, static_cast<uint8_t>(i)));
                    EXPECT_EQ(tx->SendCmdData(i == 0, 0x1122334455667788ULL, sent.back().data(), 50 + i), 1);
                }
            } else if (k.type == TRANSPORT_STREAM_AUDIO) {
                auto rx = to.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), false);
                rx->RegisterAudioDataCallBack(&sink);
                auto tx = from.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), true);
                for (int i = 0; i < 3; ++i) {
                    sent.push_back(Payload(1200, static_cast<uint8_t>(i)));
                    uint32_t len = 1200;
                    EXPECT_EQ(tx->SendAudioData(sent.back().data(), len), 1);
                }
            } else {
                auto rx = to.Connection().CreateVideoStream(Up(ssrc), Down(ssrc), false);
                rx->RegisterVideoDataCallBack(&sink);
                auto tx = from.Connection().CreateVideoStream(Up(ssrc), Down(ssrc), true);
                for (int i = 0; i < 3; ++i) {
                    // 1470 is the largest payload that fits: 12 header bytes, 8 more before the
                    // payload and the 10-byte tag make 1500.
                    sent.push_back(Payload(1470, static_cast<uint8_t>(i)));
                    uint32_t len = 1470;
                    EXPECT_EQ(tx->SendVideoData(sent.back().data(), len), 1);
                }
            }
            ASSERT_TRUE(sink.WaitCount(3));
            EXPECT_EQ(sink.Payloads(), sent);
            if (k.type != TRANSPORT_STREAM_CMD) {
                // Protected, one byte more would not fit a 1500-byte datagram.
                auto tx = from.Connection().CreateStream(ssrc, true, k.type, 1);
                // 1471 + 30 = 1501, so the send is refused with -1.
                Bytes big = Payload(1471, 9);
                uint32_t len = 1471;
                EXPECT_EQ(tx->SendAudioData(big.data(), len), -1);
            }
            to.Connection().DeleteStream(ssrc);
            from.Connection().DeleteStream(ssrc);
        }
    }
    // Every datagram on the wire carries the 10-byte tag.
    for (const auto& s : pair.a.Sent()) {
        EXPECT_EQ(s.first, TRANSPORT_SOCK_PACKET_RTP);
    }
    EXPECT_EQ(pair.a.Sent()[0].second.size(), 12u + 8u + 1200u + 10u);
    // Measurement streams follow the media streams; commands have none.
    const std::vector<std::string> events = pair.b.MeasurementEvents();
    // Seen from b, what a sends is remote and what b sends is local: 268435457 is 0x10000001, and
    // 268435458 is 0x10000002. Opening the same SSRC again for the oversized send adds no second
    // event.
    const std::vector<std::string> expect = {
        "add remote 268435457", "delete remote 268435457", "add remote 536870913", "delete remote 536870913",
        "add local 268435458",  "delete local 268435458",  "add local 536870914",  "delete local 536870914"};
    EXPECT_EQ(events, expect);
}

// The numbering must outlive the stream. Starting again at 0 under the same SSRC and key would
// repeat SRTP packet indexes, which a receiver refuses as replays.
TEST_F(PacketConnectionTest, RecreatedStreamKeepsSequenceAndRegistersAgain)
{
    sctest::PacketPair pair;
    ASSERT_EQ(pair.Start(true), 0);
    const uint32_t ssrc = 0x10000009;
    auto tx = pair.a.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), true);
    Bytes p = Payload(20, 1);
    for (int i = 0; i < 5; ++i) {
        uint32_t len = 20;
        tx->SendAudioData(p.data(), len);
    }
    pair.a.Connection().DeleteStream(ssrc);
    // Gives up the test's own reference too, so the stream created next does not share its life
    // with the deleted one.
    tx.reset();
    auto again = pair.a.Connection().CreateStream(ssrc, true, TRANSPORT_STREAM_AUDIO, 1);
    EXPECT_EQ(again->NextSeqNum(), 5);  // after the last number sent under the SSRC
    const std::vector<std::string> expect = {"add local 268435465", "delete local 268435465", "add local 268435465"};
    EXPECT_EQ(pair.a.MeasurementEvents(), expect);
    pair.a.Connection().DeleteStream(ssrc);
}

// One side whose datagrams the test sends itself.
class ReceivePathTest : public PacketConnectionTest {};

TEST_F(ReceivePathTest, RefusalsAndDeliveriesTable)
{
    const uint32_t ssrc = 0x10000000;
    // Fills a datagram with 0x5A and writes header fields where they fit. With 11 bytes only three
    // of the four SSRC bytes are written, which suits a packet that is to be refused for its
    // length.
    auto rtp = [ssrc](size_t len, uint8_t first = 0x80) {
        Bytes b(len, 0x5A);
        if (len >= 12) {
            b[0] = first;
            b[1] = 100;
            b[2] = 0;
            b[3] = 7;
        }
        // Writes the SSRC in network order: byte 8 gets the top eight bits (shift 24), byte 11 the
        // lowest (shift 0).
        for (size_t i = 8; i < 12 && i < len; ++i) b[i] = static_cast<uint8_t>(ssrc >> (8 * (11 - i)));
        return b;
    };
    // 0xA0 sets the padding bit, and the last byte gives the padding length including itself. Of
    // the 22 bytes, 12 are header and 4 padding, so 6 must be delivered.
    Bytes padded = rtp(12 + 6 + 4, 0xA0);
    padded.back() = 4;
    // 0x90 sets the extension bit. The extension takes a 4-byte head and one 4-byte word, followed
    // by 3 payload bytes, 23 in total. The receiver does not decode this profile, so the datagram
    // comes out complete, header included.
    Bytes foreign = rtp(12 + 4 + 4 + 3, 0x90);
    foreign[12] = 0xBE;
    foreign[13] = 0xDE;
    foreign[14] = 0;
    foreign[15] = 1;
    Bytes padPayload(padded.begin() + 12, padded.end() - 4);
    // LIVE has a stream, NONE never had one, DELETED had one removed before the packet came, and
    // NO_SESSION has a stream but no session to unprotect with.
    enum Setup { LIVE, NONE, DELETED, NO_SESSION };
    struct Row {
        const char* name;
        Setup setup;
        Bytes datagram;
        int dropReason;  // -1: delivered
        Bytes delivered;
    } rows[] = {
        {"unknown ssrc", NONE, rtp(40), RTC_DROP_UNKNOWN_SSRC, {}},
        {"deleted ssrc", DELETED, rtp(40), RTC_DROP_UNKNOWN_SSRC, {}},
        {"11 bytes", LIVE, rtp(11), RTC_DROP_BAD_LENGTH, {}},
        {"12 bytes", LIVE, rtp(12), -1, {}},
        {"1500 bytes", LIVE, rtp(1500), -1, Bytes(1488, 0x5A)},
        {"1501 bytes", LIVE, rtp(1501), RTC_DROP_BAD_LENGTH, {}},
        {"no receive session", NO_SESSION, rtp(40), RTC_DROP_NO_SESSION, {}},
        {"padding removed", LIVE, padded, -1, padPayload},
        {"foreign profile delivered whole", LIVE, foreign, -1, foreign},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t port = 0;
        // Every row gets its own socket and side, so the counters start at zero and can be
        // compared with exactly 1.
        int fd = sctest::BindLoopbackUdp(port);
        sctest::PacketSide side(3);
        side.SetPeer(port);
        // SRTP is off for the other rows, which lets the hand-made plain datagrams through to the
        // checks under test.
        const bool srtp = row.setup == NO_SESSION;
        ASSERT_EQ(side.Start(srtp, sctest::Crypto(1), sctest::Crypto(2)), 0);
        if (row.setup == NO_SESSION) {
            // Replaces the remote key material given to Start. With it the side ends up without a
            // receive session, which the drop reason confirms.
            side.Connection().SetRemoteCryptoEnypty(sctest::Crypto(2, 29));
        }
        sctest::PayloadSink sink;
        std::shared_ptr<IPacketAudioStream> stream;
        if (row.setup != NONE) {
            stream = side.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), false);
            stream->RegisterAudioDataCallBack(&sink);
        }
        if (row.setup == DELETED) {
            side.Connection().DeleteStream(ssrc);
        }
        const sockaddr_in to = sctest::LoopbackAddr(side.Port());
        ASSERT_EQ(sendto(fd, row.datagram.data(), row.datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(row.datagram.size()));
        // Refused datagrams count as received too, so this wait serves every row and no pause is
        // needed before checking an empty sink.
        ASSERT_TRUE(side.WaitReceived(1));
        if (row.dropReason < 0) {
            // The 12-byte row has an empty payload and must still be delivered once.
            ASSERT_EQ(sink.Count(), 1u);
            EXPECT_EQ(sink.Payloads()[0], row.delivered);
        } else {
            EXPECT_EQ(sink.Count(), 0u);
            EXPECT_EQ(side.Connection().DroppedPackets(static_cast<RtcPacketDropReason>(row.dropReason)), 1u);
        }
        // Delivered and undecoded go together for the foreign profile: the sink gets the packet
        // and the counter records it.
        EXPECT_EQ(side.Connection().UndecodedPackets(), row.datagram == foreign ? 1u : 0u);
        if (row.setup == DELETED) {
            // A late packet, handed in directly: refused.
            Bytes late = row.datagram;
            uint32_t s = ssrc;
            uint32_t len = static_cast<uint32_t>(late.size());
            EXPECT_EQ(side.Connection().OnReceiveDataOut(s, late.data(), len, 0), -1);
        }
        // The other two setups have no stream left to delete.
        if (row.setup != NONE && row.setup != DELETED) {
            side.Connection().DeleteStream(ssrc);
        }
        stream.reset();
        // The sink is destroyed before the side, as it was declared later, so the side has to stop
        // here.
        side.Stop();
        close(fd);
    }
}

// DeleteStream may return only after a running delivery has left the callback. Otherwise its
// caller could free the sink while the receive path still uses it.
TEST_F(ReceivePathTest, DeleteWaitsForDeliveryBlockedInCallback)
{
    sctest::PacketPair pair;
    ASSERT_EQ(pair.Start(true), 0);
    const uint32_t ssrc = 0x20000003;
    auto rx = pair.b.Connection().CreateVideoStream(Up(ssrc), Down(ssrc), false);
    auto tx = pair.a.Connection().CreateVideoStream(Up(ssrc), Down(ssrc), true);
    sctest::PayloadSink sink;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    sink.onData = [&](uint8_t*, uint32_t) {
        // Only the first delivery blocks. The exchange also keeps set_value from running twice,
        // which would throw.
        if (!inside.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    };
    rx->RegisterVideoDataCallBack(&sink);
    Bytes p = Payload(100, 2);
    uint32_t len = 100;
    ASSERT_EQ(tx->SendVideoData(p.data(), len), 1);
    // Makes sure the delivery is inside the callback before the deletion starts; without it the
    // deletion might find nothing to wait for.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Runs on its own thread, because the call blocks until the test releases the callback.
    auto deleting = std::async(std::launch::async, [&] { pair.b.Connection().DeleteStream(ssrc); });
    EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(deleting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Later packets find no stream.
    len = 100;
    tx->SendVideoData(p.data(), len);
    // The second packet counts as received although it is dropped, so the sink can be checked
    // right away for staying at 1.
    ASSERT_TRUE(pair.b.WaitReceived(2));
    EXPECT_EQ(sink.Count(), 1u);
    EXPECT_EQ(pair.b.Connection().DroppedPackets(RTC_DROP_UNKNOWN_SSRC), 1u);
    pair.a.Connection().DeleteStream(ssrc);
}

TEST_F(ReceivePathTest, ReplayedPacketDeliveredOnce)
{
    sctest::PacketPair pair;
    ASSERT_EQ(pair.Start(true), 0);
    const uint32_t ssrc = 0x10000004;
    auto rx = pair.b.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), false);
    auto tx = pair.a.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), true);
    sctest::PayloadSink sink;
    rx->RegisterAudioDataCallBack(&sink);
    // The rule turns one outgoing datagram into the list that is really sent, here 11 equal
    // copies. The first is delivered and the other 10 are dropped as replays.
    pair.a.SetSendRule([](const Bytes& b) { return std::vector<Bytes>(11, b); });
    Bytes p = Payload(160, 3);
    uint32_t len = 160;
    ASSERT_EQ(tx->SendAudioData(p.data(), len), 1);
    ASSERT_TRUE(pair.b.WaitReceived(11));
    EXPECT_EQ(sink.Payloads(), std::vector<Bytes>{p});
    // Counted, logged once (a second) per reason.
    EXPECT_EQ(pair.b.Connection().DroppedPackets(RTC_DROP_REPLAY), 10u);
    EXPECT_EQ(m_log.Count("refused as replay, ssrc 268435460"), 1u);
    pair.a.Connection().DeleteStream(ssrc);
    pair.b.Connection().DeleteStream(ssrc);
}

TEST_F(ReceivePathTest, LossAcrossSequenceWraps)
{
    sctest::PacketPair pair;
    ASSERT_EQ(pair.Start(true), 0);
    const uint32_t ssrc = 0x10000008;
    auto rx = pair.b.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), false);
    // Starting at 65000, the 70000 packets run up to 134999, so the 16-bit number wraps twice,
    // after 536 packets and again 65536 later.
    pair.a.Connection().SetReqNum(ssrc, 65000, false);
    auto tx = pair.a.Connection().CreateAudioStream(Up(ssrc), Down(ssrc), true);
    sctest::PayloadSink sink;
    rx->RegisterAudioDataCallBack(&sink);
    // Drops 1 in 53 and swaps every 97th packet with the one after it.
    uint64_t index = 0;
    uint64_t dropped = 0;
    uint64_t swapped = 0;
    Bytes held;
    // Returning an empty list sends nothing. A packet due to be held is sent after its successor;
    // if that successor is one of the dropped, the held one goes out alone and is not counted as
    // swapped. The test reads dropped and held without a lock, so it relies on the rule running on
    // the sending thread.
    pair.a.SetSendRule([&](const Bytes& b) {
        const uint64_t i = index++;
        std::vector<Bytes> out;
        if (i % 53 == 52) {
            ++dropped;
            if (!held.empty()) out.push_back(held);
        } else if (!held.empty()) {
            out = {b, held};
            ++swapped;
        } else if (i % 97 == 96) {
            held = b;
            return out;
        } else {
            out = {b};
        }
        held.clear();
        return out;
    });
    const int total = 70000;
    Bytes p = Payload(40, 4);
    for (int i = 0; i < total; ++i) {
        uint32_t len = 40;
        tx->SendAudioData(p.data(), len);
        if (i % 500 == 499) {
            // Waits every 500 packets, so the receiver keeps up and no unplanned loss spoils the
            // count. After the first 500, nine were dropped and none is held, so 491 must have
            // arrived.
            ASSERT_TRUE(pair.b.WaitReceived(static_cast<uint64_t>(i + 1) - dropped - (held.empty() ? 0 : 1)));
        }
    }
    // The last index, 69999, is not one that is held, so nothing is left behind and only the
    // dropped packets are missing.
    ASSERT_TRUE(pair.b.WaitReceived(total - dropped));
    EXPECT_GT(swapped, 600u);
    EXPECT_EQ(sink.Count(), total - dropped);
    AudioDownPacketStatistics st;
    rx->GetAudioDownPacketStatistics(st);
    EXPECT_EQ(st.totalRecvPackets, total - dropped);
    // Swapped packets must not count as lost: the loss equals the planned drops exactly, across
    // both wraps.
    EXPECT_EQ(st.totalLostPackets, dropped);
    pair.a.Connection().DeleteStream(ssrc);
    pair.b.Connection().DeleteStream(ssrc);
}

// Heartbeats of one side to a plain socket, and answers the test protects
// with libsrtp2 as the answering peer would.
class HeartbeatTest : public PacketConnectionTest {
protected:
    void SetUp() override
    {
        PacketConnectionTest::SetUp();
        // Fills m_port, which SetPeer needs next, so the socket has to come first.
        m_fd = sctest::BindLoopbackUdp(m_port);
        m_side.SetPeer(m_port);
    }
    void TearDown() override
    {
        // The side stops before its peer socket closes and before the base class shuts the SRTP
        // library down.
        m_side.Stop();
        close(m_fd);
        PacketConnectionTest::TearDown();
    }
    // Builds 20 bytes: a 12-byte header with the send time as timestamp, four zero bytes, and the
    // send time again at offset 16. The marker bit separates an answer (0xE0) from the peer's own
    // heartbeat (0x60), both of payload type 96.
    void Answer(sctest::SrtpPeer& peer, uint32_t ssrc, uint16_t seq, uint32_t sentAt, bool answer = true)
    {
        // The answer bit, the echoed send time where answers carry it.
        Bytes a = {0x80, static_cast<uint8_t>(answer ? 0xE0 : 0x60), static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(seq)};
        for (int i = 3; i >= 0; --i) a.push_back(static_cast<uint8_t>(sentAt >> (8 * i)));
        for (int i = 3; i >= 0; --i) a.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
        a.insert(a.end(), 4, 0);
        for (int i = 3; i >= 0; --i) a.push_back(static_cast<uint8_t>(sentAt >> (8 * i)));
        // Protect appends the authentication tag, so the size for sendto is taken afterwards.
        ASSERT_EQ(peer.Protect(a), 0);
        const sockaddr_in to = sctest::LoopbackAddr(m_side.Port());
        ASSERT_EQ(sendto(m_fd, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(a.size()));
    }
    sctest::FakeClock m_clock;
    sctest::PacketSide m_side{5};
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Heartbeats and media that share an SSRC and key must never repeat a sequence number. A failed
// send therefore uses up its number instead of giving it back.
TEST_F(HeartbeatTest, SequenceRunsOnPast999UnderOneKeyAndFailedSendSpendsItsNumber)
{
    ASSERT_EQ(m_side.Start(true, sctest::Crypto(1), sctest::Crypto(2)), 0);
    RtcPacketConnection& c = m_side.Connection();
    // The peer's view: one libsrtp session for everything this side protects.
    sctest::SrtpPeer judge(sctest::Crypto(1).key, false);
    ASSERT_TRUE(judge.Ok());
    m_side.failSends = true;
    EXPECT_EQ(c.SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), -1);
    m_side.failSends = false;
    // An audio stream under the heartbeat's SSRC draws from the same numbers.
    const uint32_t hbSsrc = sctest::PacketRanges().audioSendSsrcBegin;
    auto tx = c.CreateAudioStream(Up(hbSsrc), Down(hbSsrc), true);
    Bytes p = Payload(40, 2);
    for (int i = 0; i < 1100; ++i) {
        ASSERT_EQ(c.SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
        if (i % 100 == 0) {
            uint32_t len = 40;
            ASSERT_EQ(tx->SendAudioData(p.data(), len), 1);
        }
    }
    ASSERT_EQ(c.SendEmptyPacket(TRANSPORT_STREAM_VIDEO, true), 0);
    const auto sent = m_side.Sent();
    // 1100 heartbeats, 11 audio packets (at i = 0, 100, up to 1000) and one video heartbeat. The
    // failed send is not in the list.
    ASSERT_EQ(sent.size(), 1100u + 11u + 1u);
    // Can be read from the protected datagram, because SRTP leaves the RTP header unencrypted.
    auto seq = [](const Bytes& b) { return (b[2] << 8) | b[3]; };
    int expected = 1;  // 0 went to the failed send
    size_t refused = 0;
    // Stops before the last datagram, the video heartbeat, which has its own numbering.
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        Bytes b = sent[i].second;
        EXPECT_EQ(seq(b), expected++) << "datagram " << i;
        // Works on a copy, since Unprotect changes the bytes. The single session would refuse a
        // repeated number, so zero refusals confirm the numbering.
        refused += judge.Unprotect(b) != 0 ? 1 : 0;
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(seq(sent.back().second), 0);  // video counts on its own
    EXPECT_EQ(sent.back().second.size(), 59u + 10u);
    EXPECT_EQ(sent[0].first, TRANSPORT_SOCK_HEARTBEAT);
    EXPECT_EQ(m_log.Count("Quick-packet send empty packet"), 1u);
    c.DeleteStream(hbSsrc);
}

TEST_F(HeartbeatTest, RoundTripsFromAnswers)
{
    ASSERT_EQ(m_side.Start(true, sctest::Crypto(1), sctest::Crypto(2)), 0);
    RtcPacketConnection& c = m_side.Connection();
    // Uses the key the side was given for its remote end, so its answers authenticate.
    sctest::SrtpPeer peer(sctest::Crypto(2).key, true);
    ASSERT_TRUE(peer.Ok());
    const uint32_t now = static_cast<uint32_t>(m_clock.SystemMs());
    // The clock stands still, so the round trip is exactly now minus the echoed time: 12 here, 15
    // for the next answer.
    Answer(peer, 0x20000000, 1, now - 12);
    Answer(peer, 0x20000000, 2, now - 15);
    ASSERT_TRUE(m_side.WaitReceived(2));
    EXPECT_EQ(c.GetCycleRtts(true, true), "12,15");
    // A read empties the list, but only for its own second argument: the call with false still
    // gets both values.
    EXPECT_EQ(c.GetCycleRtts(true, true), "");
    EXPECT_EQ(c.GetCycleRtts(true, false), "12,15");
    // The newest value, found although the answers carried 0x20000000, so the lookup does not need
    // the exact SSRC.
    EXPECT_EQ(c.GetRtt(0x20000001), 15);
    EXPECT_EQ(c.GetRtt(0x40000000), 0);
    // Eleven answers keep the newest ten.
    for (uint16_t i = 0; i < 11; ++i) {
        Answer(peer, 0x10000000, static_cast<uint16_t>(10 + i), now - (100 + i));
    }
    ASSERT_TRUE(m_side.WaitReceived(13));
    // The values 100 to 110 make eleven, and the oldest, 100, falls out.
    EXPECT_EQ(c.GetCycleRtts(false, false), "101,102,103,104,105,106,107,108,109,110");
    // Too short, and an answer that does not authenticate: no round trip.
    Bytes shortAnswer = {0x80, 0xE0, 0, 30, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // 19 bytes is one short of a full answer. It is protected properly, so it fails on its length
    // and not on authentication.
    ASSERT_EQ(peer.Protect(shortAnswer), 0);
    const sockaddr_in to = sctest::LoopbackAddr(m_side.Port());
    sendto(m_fd, shortAnswer.data(), shortAnswer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A key the side does not know, so the answer fails authentication and its 5 ms must not
    // appear.
    sctest::SrtpPeer stranger(sctest::Crypto(9).key, true);
    Answer(stranger, 0x10000000, 40, now - 5);
    // The peer's own heartbeat is no answer: its bytes echo nothing.
    Answer(peer, 0x10000000, 41, now - 7, false);
    // The 13 from before and these three; refused packets count here too.
    ASSERT_TRUE(m_side.WaitReceived(16));
    // Read through the other flag, whose list is still unread, and unchanged by the three packets.
    EXPECT_EQ(c.GetCycleRtts(false, true), "101,102,103,104,105,106,107,108,109,110");
    EXPECT_EQ(m_log.Count("Quick-packet Get Heart Beat time stamp error!len:19"), 1u);
    EXPECT_EQ(m_log.Count("Quick-packet unprotect audio rtp faild!"), 1u);
}

}  // namespace
