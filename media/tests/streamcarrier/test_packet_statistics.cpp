// Packet statistics and the packets the streams build: loss counting across
// wraps, interval analysis, loss percent, the measure-delay group id and the
// command uid element.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtp/RtpParser.h"
#include "packet/RtcPacketStatistics.h"
#include "packet_fixture.h"
#include "sc_test_support.h"

namespace {

using sctest::Bytes;

// Drives one connection, m_side, against a loopback UDP socket and reads back through Sent() what
// its streams built. The order in SetUp matters: SRTP is initialised before Start, and the port
// reported by the bind is the one SetPeer gets. TearDown stops the side before its peer socket
// closes and before SRTP shuts down.
class PacketStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
        m_fd = sctest::BindLoopbackUdp(m_port);
        m_side.SetPeer(m_port);
        ASSERT_EQ(m_side.Start(false, sctest::Crypto(1), sctest::Crypto(2)), 0);
    }
    void TearDown() override
    {
        m_side.Stop();
        close(m_fd);
        RTCSrtpLibWarp::SrtpShutdown();
    }
    // The extension elements of a packet as id -> bytes.
    static std::vector<std::pair<int, Bytes>> Elements(const Bytes& p)
    {
        std::vector<std::pair<int, Bytes>> out;
        if ((p[0] & 0x10) == 0) return out;
        // Bytes 14 and 15 count the extension in 32-bit words without its own 4-byte header, so
        // elements start at 12 + 4 = 16. This holds for a header with no CSRC entries. Zero bytes
        // between elements are padding and have no length byte.
        const size_t words = (p[14] << 8) | p[15];
        size_t pos = 16;
        const size_t end = 16 + 4 * words;
        while (pos + 2 <= end) {
            if (p[pos] == 0) {
                ++pos;
                continue;
            }
            const size_t len = p[pos + 1];
            out.emplace_back(p[pos], Bytes(p.begin() + pos + 2, p.begin() + pos + 2 + len));
            pos += 2 + len;
        }
        return out;
    }
    sctest::LogCapture m_log;
    sctest::FakeClock m_clock;
    sctest::PacketSide m_side{4};
    int m_fd = -1;
    uint16_t m_port = 0;
};

TEST_F(PacketStatisticsTest, AudioLossIsExpectedMinusReceived)
{
    // Expected is highest minus first plus one, across the 16-bit wrap: 65534 to 1 spans 4
    // numbers, 2 arrived, 2 are lost. A duplicate makes received (2) exceed expected (1), which
    // must give 0 and not a huge unsigned value.
    struct Row {
        std::vector<uint16_t> seqs;
        uint32_t lost;
    } rows[] = {{{10, 14}, 3}, {{65534, 1}, 2}, {{65535, 0}, 0}, {{5, 7, 6}, 0}, {{0, 2}, 1}, {{1, 1}, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.seqs));
        RtcPacketAudioStatistics st(m_side.ConnectionPtr(), {});
        for (uint16_t s : row.seqs) st.RecvPacketAnalyze(s, 100);
        AudioDownPacketStatistics rec;
        st.GetDownPacketStatistics(rec);
        EXPECT_EQ(rec.totalLostPackets, row.lost);
        EXPECT_EQ(rec.lostPackets, row.lost);
        EXPECT_EQ(rec.totalRecvPackets, row.seqs.size());
    }
    // The period restarts at each read; the totals go on.
    RtcPacketAudioStatistics st(m_side.ConnectionPtr(), {});
    st.RecvPacketAnalyze(100, 10);
    st.RecvPacketAnalyze(103, 10);
    AudioDownPacketStatistics rec;
    st.GetDownPacketStatistics(rec);
    EXPECT_EQ(rec.lossPercent, 50u);  // 2 lost of 4
    // The new period counts on from 103, the highest number of the period before, so 104 is one
    // expected and one received.
    st.RecvPacketAnalyze(104, 10);
    st.GetDownPacketStatistics(rec);
    EXPECT_EQ(rec.lostPackets, 0u);
    EXPECT_EQ(rec.totalLostPackets, 2u);
    EXPECT_EQ(rec.recvPackets, 1u);
}

TEST_F(PacketStatisticsTest, ArrivalIntervals)
{
    uint32_t avg = 0, max = 0, late = 0;
    // No arrivals give a fixed 2000 ms and one late interval; a single arrival is measured up to
    // now, 5000 - 4850 = 150.
    RtcPacketAudioStatistics::AnalyzeIntervals({}, 5000, avg, max, late);
    EXPECT_EQ(std::vector<uint32_t>({avg, max, late}), std::vector<uint32_t>({2000, 2000, 1}));
    RtcPacketAudioStatistics::AnalyzeIntervals({4850}, 5000, avg, max, late);
    EXPECT_EQ(std::vector<uint32_t>({avg, max, late}), std::vector<uint32_t>({150, 150, 1}));
    // The times are sorted first: 1000, 1020, 1240, 1260 give gaps of 20, 220 and 20, so the
    // average is 260 / 3 = 86, rounded down. Unsorted, the maximum would be 240. The current time
    // plays no part here.
    RtcPacketAudioStatistics::AnalyzeIntervals({1020, 1000, 1240, 1260}, 5000, avg, max, late);
    EXPECT_EQ(std::vector<uint32_t>({avg, max, late}), std::vector<uint32_t>({86, 220, 1}));

    // The period keeps only the newest 2000 arrival times: 3000 arrivals 1 ms
    // apart after a 500-ms gap report the kept ones only.
    RtcPacketAudioStatistics st(m_side.ConnectionPtr(), {});
    st.RecvPacketAnalyze(1, 10);
    m_clock.AdvanceMs(500);
    for (uint16_t i = 0; i < 3000; ++i) {
        st.RecvPacketAnalyze(static_cast<uint16_t>(2 + i), 10);
        m_clock.AdvanceMs(1);
    }
    AudioDownPacketStatistics rec;
    st.GetDownPacketStatistics(rec);
    EXPECT_EQ(rec.maxRecvInterval, 1u);
    EXPECT_EQ(rec.lateRecvCount, 0u);
    EXPECT_EQ(rec.totalRecvPackets, 3001u);
}

TEST_F(PacketStatisticsTest, VideoLossPercentRoundsUp)
{
    EXPECT_EQ(RtcPacketVideoStatistics::LossPercent(0), 0u);
    EXPECT_EQ(RtcPacketVideoStatistics::LossPercent(1), 1u);
    // The fraction is out of 255: 128 * 100 / 255 is 50.2 and rounds up to 51, where a divisor of
    // 256 would give exactly 50.
    EXPECT_EQ(RtcPacketVideoStatistics::LossPercent(128), 51u);
    EXPECT_EQ(RtcPacketVideoStatistics::LossPercent(255), 100u);
}

TEST_F(PacketStatisticsTest, GroupIdStepsAfterMoreThan2000Ms)
{
    const uint32_t ssrc = 0x10000003;
    streamCarrier::TransportStreamUpParam up;
    up.ssrc = ssrc;
    auto stream = m_side.Connection().CreateStream(ssrc, true, TRANSPORT_STREAM_AUDIO, 1);
    Bytes p(30, 1);
    // The sends fall at 0, 2000, 2001 and 4002 ms. Age counts from the group's first packet: 2000
    // is not yet over the limit, 2001 opens group 2 although the last send was 1 ms ago, and 4002
    // - 2001 = 2001 opens group 3.
    std::vector<int> advance = {0, 2000, 1, 2001};
    for (int ms : advance) {
        m_clock.AdvanceMs(ms);
        uint32_t len = 30;
        ASSERT_EQ(stream->SendAudioData(p.data(), len), 1);
    }
    const auto sent = m_side.Sent();
    ASSERT_EQ(sent.size(), 4u);
    std::vector<int> ids;
    for (const auto& s : sent) {
        const auto el = Elements(s.second);
        ASSERT_EQ(el.size(), 1u);
        EXPECT_EQ(el[0].first, 30);
        ids.push_back((el[0].second[0] << 8) | el[0].second[1]);
    }
    EXPECT_EQ(ids, std::vector<int>({1, 1, 2, 3}));
    AudioUpPacketStatistics rec;
    stream->GetAudioUpPacketStatistics(rec);
    EXPECT_EQ(rec.measureGroupId, 3u);
    EXPECT_EQ(rec.ssrc, ssrc);
    EXPECT_EQ(rec.totalSendPackets, 4u);
    EXPECT_EQ(rec.maxSendInterval, 2001u);
    // Of the send gaps 2000, 1 and 2001 ms, the two long ones are late.
    EXPECT_EQ(rec.lateSendCount, 2u);
    m_side.Connection().DeleteStream(ssrc);
}

TEST_F(PacketStatisticsTest, CommandUidElementAndRefusedSends)
{
    const uint32_t ssrc = 0x30000004;
    auto stream = m_side.Connection().CreateStream(ssrc, true, TRANSPORT_STREAM_CMD, 1);
    Bytes p(10, 2);
    ASSERT_EQ(stream->SendCmdData(false, 0xAABBCCDD55667788ULL, p.data(), 10), 1);
    ASSERT_EQ(stream->SendCmdData(true, 0xAABBCCDD55667788ULL, p.data(), 10), 1);
    auto sent = m_side.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second[1], 99);
    const auto el = Elements(sent[0].second);
    ASSERT_EQ(el.size(), 1u);
    EXPECT_EQ(el[0].first, 21);
    // The low 32 bits of the uid in network byte order, then four zero bytes; the upper half,
    // AABBCCDD, does not appear.
    EXPECT_EQ(el[0].second, Bytes({0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0}));
    EXPECT_TRUE(Elements(sent[1].second).empty());  // no group id on commands
    EXPECT_EQ(m_log.Count("broadcast, userUid is 0"), 1u);

    // Too large for one packet, or on a deleted stream: -1, nothing sent.
    auto audio = m_side.Connection().CreateStream(0x10000004, true, TRANSPORT_STREAM_AUDIO, 1);
    Bytes big(1481, 3);
    uint32_t len = 1481;
    const uint16_t before = audio->NextSeqNum();
    EXPECT_EQ(audio->SendAudioData(big.data(), len), -1);
    // A refused send must not use up a sequence number, or the receiver would count the hole as a
    // lost packet.
    EXPECT_EQ(audio->NextSeqNum(), before);
    m_side.Connection().DeleteStream(ssrc);
    EXPECT_EQ(stream->SendCmdData(false, 1, p.data(), 10), -1);
    m_side.Connection().DeleteStream(0x10000004);
    len = 10;
    EXPECT_EQ(audio->SendAudioData(p.data(), len), -1);
    EXPECT_EQ(m_side.Sent().size(), 2u);
}

}  // namespace
