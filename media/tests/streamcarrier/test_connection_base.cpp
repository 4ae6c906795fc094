// The connection base: heartbeat bytes, the version reader, SRTP against an
// independent libsrtp2 peer and the refusal of unusable keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/RtcConnectionBase.h"
#include "common/rtp/RtpParser.h"
#include "packet_fixture.h"
#include "sc_test_support.h"
#include "srtp_peer.h"

namespace {

using sctest::Bytes;
using sctest::RecvOne;

// Reads four bytes as a big-endian number, so header fields compare the same on any host: 0A 0B 0C
// 0D gives 0x0A0B0C0D.
uint32_t U32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// One side whose peer is a plain socket of the test.
class ConnectionBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SRTP has to be initialised before a test builds a session; TearDown holds the matching
        // shutdown.
        ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
        m_fd = sctest::BindLoopbackUdp(m_port);
        ASSERT_GE(m_fd, 0);
        // m_port starts at 0, so the socket is bound first and the side is pointed at it only
        // afterwards.
        m_side.SetPeer(m_port);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the side stops while its peer socket and the SRTP library still
        // exist.
        m_side.Stop();
        close(m_fd);
        RTCSrtpLibWarp::SrtpShutdown();
    }
    void SendToSide(const Bytes& b)
    {
        const sockaddr_in to = sctest::LoopbackAddr(m_side.Port());
        // A fatal assertion in a helper leaves only the helper; the calling test goes on and fails
        // later on the missing packet.
        ASSERT_EQ(sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(b.size()));
    }
    sctest::LogCapture m_log;
    // Declared before m_side, so it is built earlier and destroyed later. No test here advances
    // it, which makes timestamps in packets predictable.
    sctest::FakeClock m_clock;
    sctest::PacketSide m_side{7};
    // gtest runs TearDown even after a fatal failure in SetUp; close(-1) then merely returns an
    // error.
    int m_fd = -1;
    uint16_t m_port = 0;
};

TEST_F(ConnectionBaseTest, HeartbeatBytesShortAndLong)
{
    RtcConnectionBase& base = m_side.Connection();
    // The RTP timestamp has 32 bits, so only the low half of the millisecond clock can appear in
    // the packet.
    const uint32_t nowLow = static_cast<uint32_t>(m_clock.SystemMs());
    struct Row {
        bool version;
        int length;
        uint8_t first;
        // Offset of the length byte in front of the 30-byte client id. Without a version it
        // follows the 12-byte header: 12 + 1 + 30 = 43. With one, 4 bytes of extension header and
        // 12 of elements come between: 28 + 1 + 30 = 59.
        unsigned markerAt;
    } rows[] = {{false, 43, 0x80, 12}, {true, 59, 0x90, 28}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        // Two different bytes show a swapped order. The builder must leave the caller's number as
        // it is, which is checked after the call.
        unsigned short seq = 0xBEEF;
        char out[1500] = {};
        int outLen = 0;
        ASSERT_EQ(base.GetHeartBeartRTPPacket(0x0A0B0C0D, seq, out, sizeof(out), outLen, row.version), row.length);
        EXPECT_EQ(outLen, row.length);
        EXPECT_EQ(seq, 0xBEEF);
        const auto* p = reinterpret_cast<const uint8_t*>(out);
        EXPECT_EQ(p[0], row.first);
        EXPECT_EQ(p[1], 0x60);
        EXPECT_EQ(p[2], 0xBE);
        EXPECT_EQ(p[3], 0xEF);
        EXPECT_EQ(U32(p + 4), nowLow);
        EXPECT_EQ(U32(p + 8), 0x0A0B0C0Du);
        EXPECT_EQ(p[row.markerAt], 30);
        EXPECT_EQ(std::string(out + row.markerAt + 1, 30), std::string(g_clientID));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ParlivoClientID), 30), std::string(g_clientID));
        if (row.version) {
            // Profile 0x0100, then a length of 3 words, which is 12 bytes: element id 1, size 9,
            // the nine version characters and one zero byte of padding.
            const uint8_t block[16] = {0x01, 0x00, 0x00, 0x03, 1, 9, '3', '.', '0', '.', '1', '.', '3', '0', '0', 0};
            EXPECT_EQ(Bytes(p + 12, p + 28), Bytes(block, block + 16));
        }
        // One byte short of the packet.
        int shortLen = 0;
        // The builder must refuse a buffer of 42 or 58 bytes with -1 instead of writing a cut
        // packet.
        EXPECT_EQ(base.GetHeartBeartRTPPacket(1, seq, out, row.length - 1, shortLen, row.version), -1);
    }
    for (char c : std::string(g_clientID)) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F);
    }
}

TEST_F(ConnectionBaseTest, VersionReaderTable)
{
    RtcConnectionBase& base = m_side.Connection();
    auto heartbeat = [&](bool version) {
        unsigned short seq = 1;
        char out[100] = {};
        int len = 0;
        base.GetHeartBeartRTPPacket(5, seq, out, sizeof(out), len, version);
        return Bytes(out, out + len);
    };
    // An extension with the given elements after a 12-byte header.
    auto withElements = [](const Bytes& elements, uint16_t words) {
        // First byte 0x90 is version 2 with the extension bit set. The word count comes from the
        // caller and is not derived from the elements, so a row can declare more than the packet
        // holds.
        Bytes p = {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0x00,
                   static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
        p.insert(p.end(), elements.begin(), elements.end());
        return p;
    };
    Bytes big = {1, 128};
    big.resize(2 + 128, 'v');
    // Both elements carry id 1, and the reader is expected to join their values: "abc" and "de"
    // give "abcde".
    Bytes two = {1, 3, 'a', 'b', 'c', 1, 2, 'd', 'e', 0};
    struct Row {
        const char* name;
        Bytes packet;
        bool found;
        std::string version;
    } rows[] = {
        {"43-byte heartbeat", heartbeat(false), false, ""},
        {"59-byte heartbeat", heartbeat(true), true, "3.0.1.300"},
        {"length past the end", withElements({1, 9, '3', '.', '0', '.', '1', '.', '3', '0'}, 200), false, ""},
        {"128-byte element", withElements(big, 33), false, ""},
        {"two elements", withElements(two, 3), true, "abcde"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string version;
        // An exact-size copy, so that a read past the end shows under the sanitizer.
        std::vector<unsigned char> exact(row.packet.begin(), row.packet.end());
        EXPECT_EQ(RtcConnectionBase::ParseTramsportVersion(exact.data(), static_cast<unsigned>(exact.size()), version),
                  row.found);
        // Checked for refused packets too: the string must then still be empty, with no partial
        // version left in it.
        EXPECT_EQ(version, row.version);
    }
}

TEST_F(ConnectionBaseTest, SrtpBothWaysAgainstLibsrtp)
{
    // Different keys for the two directions, so a session built with the wrong one fails to
    // authenticate.
    const TransportCrypto local = sctest::Crypto(11);
    const TransportCrypto remote = sctest::Crypto(22);
    ASSERT_EQ(m_side.Start(true, local, remote), 0);
    // The peer mirrors the side: it unprotects with the side's local key and protects with the
    // side's remote key.
    sctest::SrtpPeer fromSide(local.key, false);
    sctest::SrtpPeer toSide(remote.key, true);
    ASSERT_TRUE(fromSide.Ok());
    ASSERT_TRUE(toSide.Ok());

    // Our heartbeat, unprotected by the peer, is the packet the builder makes.
    ASSERT_EQ(m_side.Connection().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, true), 0);
    Bytes hb = RecvOne(m_fd, 2000);
    // SRTP keeps the packet length and appends a 10-byte authentication tag to the 59-byte
    // heartbeat.
    ASSERT_EQ(hb.size(), 59u + 10u);
    ASSERT_EQ(fromSide.Unprotect(hb), 0);
    unsigned short seq = 0;
    char expect[100] = {};
    int expectLen = 0;
    // Rebuilding gives identical bytes only because the fake clock stands still and the first
    // heartbeat on this SSRC has sequence number 0.
    m_side.Connection().GetHeartBeartRTPPacket(0x10000000, seq, expect, sizeof(expect), expectLen, true);
    EXPECT_EQ(hb, Bytes(expect, expect + expectLen));

    // Packet-mode RTP of an audio stream.
    streamCarrier::TransportStreamUpParam up;
    up.ssrc = 0x10000005;
    streamCarrier::TransportStreamDownParam down;
    down.ssrc = 0x10000006;
    auto sender = m_side.Connection().CreateAudioStream(up, down, true);
    auto receiver = m_side.Connection().CreateAudioStream(up, down, false);
    sctest::PayloadSink sink;
    receiver->RegisterAudioDataCallBack(&sink);
    Bytes payload(160);
    // The pattern wraps at a byte (index 86 gives 258, stored as 2), so shifted or cut audio does
    // not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 3);
    uint32_t len = static_cast<uint32_t>(payload.size());
    EXPECT_EQ(sender->SendAudioData(payload.data(), len), 1);
    Bytes rtp = RecvOne(m_fd, 2000);
    ASSERT_EQ(fromSide.Unprotect(rtp), 0);
    RtpParser parser(rtp.data(), static_cast<uint32_t>(rtp.size()));
    RTPHeader header;
    uint8_t* out = nullptr;
    uint32_t outLen = 0;
    ASSERT_EQ(parser.AudioPacketDecode(header, &out, &outLen), 0);
    EXPECT_EQ(header.ssrc, 0x10000005u);
    EXPECT_EQ(header.payloadType, 100);
    EXPECT_EQ(Bytes(out, out + outLen), payload);

    // The peer's packet reaches the host; the same packet tampered does not.
    Bytes theirs = {0x80, 100, 0x12, 0x34, 0, 0, 0, 9, 0x10, 0x00, 0x00, 0x06, 'p', 'e', 'e', 'r'};
    Bytes tampered = theirs;
    // The sequence number must differ, as libsrtp2 refuses to protect the same packet index twice.
    // Sending 0x1234 after 0x1235 is still fine, being one behind and inside the replay window.
    tampered[3] = 0x35;
    ASSERT_EQ(toSide.Protect(tampered), 0);
    // Flips a bit of the encrypted payload, which starts at byte 12, after the tag was computed;
    // the tag no longer matches.
    tampered[13] ^= 0x01;
    SendToSide(tampered);
    ASSERT_EQ(toSide.Protect(theirs), 0);
    SendToSide(theirs);
    ASSERT_TRUE(sink.WaitCount(1));
    // The count includes the dropped packet, so waiting for 2 ensures that the tampered one was
    // handled before the drop counter and the log are read.
    ASSERT_TRUE(m_side.WaitReceived(2));
    EXPECT_EQ(sink.Payloads(), std::vector<Bytes>{Bytes({'p', 'e', 'e', 'r'})});
    EXPECT_EQ(m_side.Connection().DroppedPackets(RTC_DROP_UNPROTECT), 1u);
    // 268435462 is 0x10000006, the SSRC of the peer's packets, in decimal.
    EXPECT_EQ(m_log.Count("unprotect audio rtp faild! ret -1,ssrc 268435462"), 1u);

    // A heartbeat answer protected by the peer gives a round trip; a tampered one none.
    const uint32_t sentAt = static_cast<uint32_t>(m_clock.SystemMs() - 12);
    Bytes answer = {0x80, 0xE0, 0, 1};
    // Appends the time most significant byte first, with shifts of 24, 16, 8 and 0.
    for (int i = 3; i >= 0; --i) answer.push_back(static_cast<uint8_t>(sentAt >> (8 * i)));
    answer.insert(answer.end(), {0x10, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 3; i >= 0; --i) answer.push_back(static_cast<uint8_t>(sentAt >> (8 * i)));
    Bytes badAnswer = answer;
    badAnswer[3] = 2;
    ASSERT_EQ(toSide.Protect(badAnswer), 0);
    // Byte 17 lies in the second copy of the time, at bytes 16 to 19, which is encrypted payload.
    badAnswer[17] ^= 0x40;
    SendToSide(badAnswer);
    ASSERT_EQ(toSide.Protect(answer), 0);
    SendToSide(answer);
    // Running total: two audio packets from above plus the two answers.
    ASSERT_TRUE(m_side.WaitReceived(4));
    EXPECT_EQ(m_side.Connection().GetCycleRtts(false, true), "12");
    EXPECT_EQ(m_side.Connection().GetRtt(0x10000001), 12);

    // The receiver was given the address of the local sink, so the streams leave the connection
    // while the sink still exists.
    m_side.Connection().DeleteStream(0x10000005);
    m_side.Connection().DeleteStream(0x10000006);
}

// With SRTP on, a key that is not 30 usable bytes builds no session, the
// start fails and nothing leaves, in clear or otherwise.
TEST_F(ConnectionBaseTest, UnusableKeysSendNothing)
{
    TransportCrypto zero = sctest::Crypto(0);
    std::memset(zero.key, 0, sizeof(zero.key));
    struct Row {
        const char* name;
        TransportCrypto local;
        TransportCrypto remote;
    } rows[] = {
        {"local length 0", sctest::Crypto(1, 0), sctest::Crypto(2)},
        {"local length 29", sctest::Crypto(1, 29), sctest::Crypto(2)},
        {"local length 31", sctest::Crypto(1, 31), sctest::Crypto(2)},
        {"local all zero", zero, sctest::Crypto(2)},
        {"remote all zero", sctest::Crypto(1), zero},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that the refusal counted below belongs to this row's key.
        m_log.Clear();
        sctest::PacketSide side(8);
        side.SetPeer(m_port);
        EXPECT_EQ(side.Start(true, row.local, row.remote), -1);
        EXPECT_EQ(side.Connection().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), -1);
        EXPECT_EQ(side.Connection().SendEmptyPacket(TRANSPORT_STREAM_VIDEO, true), -1);
        streamCarrier::TransportStreamUpParam up;
        up.ssrc = 0x10000005;
        streamCarrier::TransportStreamDownParam down;
        down.ssrc = 0x10000005;
        // A usable remote key means that the local one is at fault: true for the first four rows,
        // false for the last. The flag then also picks the direction of the stream and of the
        // session looked up.
        const bool localBad = row.remote.keyLength == 30 && row.remote.key[0] != 0;
        // The direction the bad key belongs to gets no session.
        auto stream = side.Connection().CreateAudioStream(up, down, localBad);
        EXPECT_EQ(side.Connection().GetMediaSrtp(MEDIA_PACK_RTP, localBad, 0x10000005), nullptr);
        Bytes payload(100, 1);
        uint32_t len = 100;
        if (localBad) {
            // Sending is tried only if the stream was created in the sending direction, which is
            // when the local key is the bad one.
            EXPECT_LE(stream->SendAudioData(payload.data(), len), 0);
        }
        EXPECT_TRUE(side.Sent().empty());
        // Silence can only be shown by waiting, here 100 ms. The socket is shared by all rows, so
        // a stray packet would also show up in a later one.
        EXPECT_TRUE(RecvOne(m_fd, 100).empty());
        EXPECT_GE(m_log.Count("key refused, length "), 1u);
        side.Connection().DeleteStream(0x10000005);
        stream.reset();
        side.Stop();
    }
    // With SRTP off the start goes on and heartbeats leave in clear, but no
    // session is built from the zero default either.
    {
        sctest::PacketSide side(10);
        side.SetPeer(m_port);
        EXPECT_EQ(side.Start(false, TransportCrypto{}, TransportCrypto{}), 0);
        EXPECT_EQ(side.Connection().SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
        // 43 bytes is the plain heartbeat without version; a protected one would be 10 bytes
        // longer.
        EXPECT_EQ(RecvOne(m_fd, 2000).size(), 43u);
        auto stream = side.Connection().CreateStream(0x10000005, true, TRANSPORT_STREAM_AUDIO, 1);
        EXPECT_EQ(side.Connection().GetMediaSrtp(MEDIA_PACK_RTP, true, 0x10000005), nullptr);
        side.Connection().DeleteStream(0x10000005);
        side.Stop();
    }
    // The setters keep their rules: type 0 authenticates only, 31 bytes clear the key.
    sctest::PacketSide side(9);
    TransportCrypto auth = sctest::Crypto(3);
    auth.type = 0;
    EXPECT_EQ(side.Connection().SetLocalCrypto(auth), 2u);
    auth.type = 5;
    EXPECT_EQ(side.Connection().SetLocalCrypto(auth), 1u);
    side.Connection().SetRemoteCrypto(auth);
    EXPECT_EQ(side.Connection().RtpEncryptMode(), 1u);
    m_log.Clear();
    // The return value is the mode and not a success flag: a 31-byte key still gives 1, and the
    // refusal shows only in the log.
    EXPECT_EQ(side.Connection().SetLocalCrypto(sctest::Crypto(3, 31)), 1u);
    EXPECT_EQ(m_log.Count("memcpy_s error:"), 1u);
}

}  // namespace
