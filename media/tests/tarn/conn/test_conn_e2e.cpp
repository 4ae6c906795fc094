// End-to-end runs of two media connections through the real QUIC glue and kit
// over the link simulator, judged from outside: the RTP and RTCP read back out
// of the unprotected UDP payloads and decoded by tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "access_units.h"
#include "e2e_pair.h"
#include "pcap_util.h"
#include "plain_datagrams.h"
#include "rtcp/rtcp_receiver.h"
#include "tarn_test_util.h"

namespace {

#if !defined(TARN_BUILD_CARRIER)
bool IsRtcp(const std::vector<uint8_t>& d)
{
    const uint32_t kind = d[1] & 0x7Fu;
    return kind >= 72 && kind <= 95;
}

// text2pcap's input: each packet as offset-prefixed hex lines from offset 0.
void WriteHexDump(const std::string& path, const std::vector<std::vector<uint8_t>>& packets)
{
    std::ofstream out(path);
    char buf[24];
    for (const auto& p : packets) {
        for (size_t i = 0; i < p.size(); i += 16) {
            std::snprintf(buf, sizeof(buf), "%06zx", i);
            out << buf;
            for (size_t j = i; j < p.size() && j < i + 16; ++j) {
                std::snprintf(buf, sizeof(buf), " %02x", p[j]);
                out << buf;
            }
            out << '\n';
        }
    }
}

// One capture's worth for tshark: packets written with text2pcap to one UDP port.
struct Capture {
    std::string name;
    const std::vector<std::vector<uint8_t>>* packets;
    int port;
    std::string proto;
};

// Writes each capture with text2pcap, joins them in order and decodes the
// whole with one tshark run (its start is the slow part); one row of the
// given fields per packet, in the captures' order.
std::vector<std::vector<std::string>> Decode(const tarntest::TmpDir& dir, const std::vector<Capture>& captures,
                                             const std::string& fields)
{
    std::string pcaps;
    std::string dissect;
    for (const Capture& c : captures) {
        const std::string txt = dir.Path() + "/" + c.name + ".txt";
        const std::string pcap = dir.Path() + "/" + c.name + ".pcap";
        WriteHexDump(txt, *c.packets);
        const std::string ports = std::to_string(c.port) + "," + std::to_string(c.port);
        if (system(("text2pcap -q -u " + ports + " '" + txt + "' '" + pcap + "' >/dev/null 2>&1").c_str()) != 0) {
            return {};
        }
        pcaps += " '" + pcap + "'";
        dissect += " -d udp.port==" + std::to_string(c.port) + "," + c.proto;
    }
    const std::string all = dir.Path() + "/all.pcap";
    if (system(("mergecap -a -w '" + all + "'" + pcaps + " >/dev/null 2>&1").c_str()) != 0) {
        return {};
    }
    const std::string cmd = "HOME='" + dir.Path() + "' tshark -n -r '" + all + "'" + dissect +
                            " -T fields -E separator=/t -E occurrence=a -E aggregator=, " + fields + " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : tarntest::Split(tarntest::RunCommand(cmd), '\n')) {
        rows.push_back(tarntest::Split(line + "\t", '\t'));
    }
    return rows;
}

// Rows [from, from + n) with the fields at `at`, in that order.
std::vector<std::vector<std::string>> Pick(const std::vector<std::vector<std::string>>& rows, size_t from, size_t n,
                                           const std::vector<size_t>& at)
{
    std::vector<std::vector<std::string>> out;
    for (size_t i = from; i < from + n && i < rows.size(); ++i) {
        std::vector<std::string> r;
        for (size_t k : at) {
            r.push_back(k < rows[i].size() ? rows[i][k] : std::string());
        }
        out.push_back(std::move(r));
    }
    return out;
}

uint32_t U32(const std::vector<uint8_t>& d, size_t at)
{
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

TEST(TARN_SUITE(ConnE2e), WireDecodesAsRtpAndRtcpByAnOutsideDecoder)
{
    ASSERT_EQ(system("(command -v tshark && command -v text2pcap && command -v mergecap) >/dev/null 2>&1"), 0)
        << "tshark, text2pcap and mergecap are needed";
    tarntest::TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());
    linksim::DirectionParams path;
    path.delay_us = 10000;
    constexpr uint32_t kFrames = 105;  // 3.5 s: three sender reports
    {
        e2e::Pair pair(path, path);
        ASSERT_TRUE(pair.Start());
        for (uint32_t f = 0; f < kFrames; ++f) {
            const uint64_t due = pair.startUs + f * 1000000ull / 30;
            const uint64_t now = e2e::NowUs();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(due - now));
            }
            ASSERT_EQ(0, pair.SendFrame(f, f % 60 == 0 ? 24000 : 2500 + (f * 977) % 3500));
        }
        ASSERT_TRUE(pair.WaitDelivered(kFrames, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pair.Stop();
        EXPECT_EQ(kFrames, pair.framesExact);
        EXPECT_EQ(kFrames, pair.messagesExact);

        // The datagrams each side sent, read out of its UDP payloads.
        std::vector<std::vector<uint8_t>> rtp;
        std::vector<std::vector<uint8_t>> rtcp[2];
        // Per RTCP datagram of side 0: RTP packets and octets it had sent before it.
        std::vector<std::pair<uint64_t, uint64_t>> before;
        uint64_t rtpPackets = 0;
        uint64_t rtpOctets = 0;
        for (int side = 0; side < 2; ++side) {
            for (const auto& udp : pair.wire[side]) {
                std::vector<std::vector<uint8_t>> dgs;
                ASSERT_TRUE(plain_quic::ExtractDatagrams(udp.data(), udp.size(), 4, dgs)) << "side " << side;
                for (auto& d : dgs) {
                    ASSERT_GE(d.size(), 8u);
                    if (IsRtcp(d)) {
                        if (side == 0) {
                            before.emplace_back(rtpPackets, rtpOctets);
                        }
                        rtcp[side].push_back(std::move(d));
                    } else {
                        ASSERT_EQ(0, side) << "the receiving side sends no RTP";
                        ++rtpPackets;
                        rtpOctets += d.size();
                        rtp.push_back(std::move(d));
                    }
                }
            }
        }
        ASSERT_GT(rtp.size(), kFrames);

        // RTP: version 2, continuous sequence numbers per SSRC, one marker per
        // frame or message, our extension elements.
        // One tshark run: RTP on 5004, the sender's RTCP on 5005, the receiver's on 5006.
        const auto decoded = Decode(dir,
                                    {{"rtp", &rtp, 5004, "rtp"},
                                     {"rtcp_a", &rtcp[0], 5005, "rtcp"},
                                     {"rtcp_b", &rtcp[1], 5006, "rtcp"}},
                                    "-e rtp.version -e rtp.ssrc -e rtp.seq -e rtp.marker -e rtp.p_type "
                                    "-e rtp.ext.profile -e rtp.ext.rfc5285.id -e rtcp.pt -e rtcp.senderssrc "
                                    "-e rtcp.sender.packetcount -e rtcp.sender.octetcount -e rtcp.ssrc.identifier "
                                    "-e rtcp.sdes.text -e _ws.malformed -e _ws.expert");
        ASSERT_EQ(rtp.size() + rtcp[0].size() + rtcp[1].size(), decoded.size());
        const auto rows = Pick(decoded, 0, rtp.size(), {0, 1, 2, 3, 4, 5, 6, 13, 14});
        const std::vector<size_t> rtcpAt = {7, 8, 9, 10, 11, 12, 13, 14};
        ASSERT_EQ(rtp.size(), rows.size());
        std::map<std::string, uint32_t> lastSeq;
        std::map<std::string, uint32_t> markers;
        std::map<std::string, std::set<std::string>> elements;
        std::map<std::string, size_t> firstAt;  // "ssrc/seq" -> packet
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& f = rows[i];
            ASSERT_GE(f.size(), 9u);
            EXPECT_EQ("2", f[0]) << i;
            EXPECT_TRUE(f[7].empty() && f[8].empty()) << "packet " << i << " flagged: " << f[7] << f[8];
            const uint32_t seq = static_cast<uint32_t>(std::stoul(f[2]));
            auto it = lastSeq.find(f[1]);
            const auto first = firstAt.find(f[1] + "/" + f[2]);
            if (first != firstAt.end()) {
                // A resend (the tail probe after the media stops): the same
                // packet again but for the bandwidth stamp in bytes 18..27,
                // which each sending gets anew.
                std::vector<uint8_t> a = rtp[first->second];
                std::vector<uint8_t> b = rtp[i];
                ASSERT_EQ(a.size(), b.size());
                std::fill(a.begin() + 18, a.begin() + 28, 0);
                std::fill(b.begin() + 18, b.begin() + 28, 0);
                EXPECT_EQ(a, b) << "ssrc " << f[1] << " seq " << seq << " reused";
                continue;
            }
            if (it != lastSeq.end()) {
                EXPECT_EQ((it->second + 1) & 0xFFFFu, seq) << "ssrc " << f[1] << " at packet " << i;
            }
            lastSeq[f[1]] = seq;
            firstAt[f[1] + "/" + f[2]] = i;
            markers[f[1]] += f[3] == "1" ? 1 : 0;
            EXPECT_EQ("0xbede", f[5]) << i;
            elements[f[1]].insert(f[6]);
        }
        ASSERT_EQ(2u, lastSeq.size());
        EXPECT_EQ(kFrames, markers["0x00001000"]);
        EXPECT_EQ(kFrames, markers["0x00003000"]);
        // Video: big sequence, video info, end-to-end number, references.
        for (const std::string& ids : elements["0x00001000"]) {
            EXPECT_EQ("1,9,6,4", ids);
        }
        for (const std::string& ids : elements["0x00003000"]) {
            EXPECT_EQ("1,9,6,11", ids);  // no references
        }

        // RTCP of the sender: SRs whose counts agree with the RTP it had sent.
        const auto sent = Pick(decoded, rtp.size(), rtcp[0].size(), rtcpAt);
        ASSERT_EQ(rtcp[0].size(), sent.size());
        std::vector<size_t> srAt;
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_GE(sent[i].size(), 8u);
            EXPECT_TRUE(sent[i][6].empty()) << "compound " << i << " malformed";
            if (sent[i][0].rfind("200", 0) == 0) {
                srAt.push_back(i);
            }
        }
        for (size_t k = 0; k < srAt.size(); ++k) {
            const size_t i = srAt[k];
            const uint64_t packets = std::stoull(sent[i][2]);
            const uint64_t octets = std::stoull(sent[i][3]);
            // Counted when the report was built: RTP queued then may follow the
            // report out, but is out before the next report.
            const auto upto = k + 1 < srAt.size() ? before[srAt[k + 1]] : std::make_pair(rtpPackets, rtpOctets);
            EXPECT_GE(packets, before[i].first) << "SR " << k;
            EXPECT_LE(packets, upto.first) << "SR " << k;
            EXPECT_GE(octets, before[i].second) << "SR " << k;
            EXPECT_LE(octets, upto.second) << "SR " << k;
            EXPECT_EQ(0x1000u, U32(rtcp[0][i], 4)) << "SR " << k;
            EXPECT_EQ(0u, sent[i][0].find("200,202")) << "SR then SDES: " << sent[i][0];
            EXPECT_FALSE(sent[i][5].empty()) << "SDES without a name";
        }
        const size_t srs = srAt.size();
        EXPECT_GE(srs, 2u);

        // RTCP of the receiver: receiver reports about the sender's SSRC.
        const auto recv = Pick(decoded, rtp.size() + rtcp[0].size(), rtcp[1].size(), rtcpAt);
        ASSERT_EQ(rtcp[1].size(), recv.size());
        uint32_t rrs = 0;
        for (size_t i = 0; i < recv.size(); ++i) {
            const auto& f = recv[i];
            ASSERT_GE(f.size(), 8u);
            EXPECT_TRUE(f[6].empty()) << "compound " << i << " malformed";
            EXPECT_EQ(std::string::npos, f[0].find("200")) << "a receive-only side sends no SR";
            if (f[0].rfind("201", 0) == 0) {
                ++rrs;
                EXPECT_EQ(0u, f[0].find("201,202")) << "RR then SDES: " << f[0];
                EXPECT_FALSE(f[5].empty()) << "SDES without a name";
                EXPECT_NE(std::string::npos, f[4].find("0x00001000")) << f[4];
            }
        }
        EXPECT_GE(rrs, 2u);
    }
}

// The SSRC field of the compound's APP packet (0 without one).
uint32_t AppSsrc(const std::vector<uint8_t>& c)
{
    for (size_t pos = 0; pos + 8 <= c.size();) {
        if (c[pos + 1] == 204) {
            return U32(c, pos + 4);
        }
        pos += 4 * ((size_t{c[pos + 2]} << 8 | c[pos + 3]) + 1);
    }
    return 0;
}

// (SSRC, low 16 bits of the RTP sequence number) of every RTP packet in the
// UDP payload; NACKs and the sender's store go by the RTP number, which FEC
// packets take too.
std::vector<std::pair<uint32_t, uint32_t>> RtpNumbers(const std::vector<uint8_t>& udp)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    std::vector<std::vector<uint8_t>> dgs;
    if (!plain_quic::ExtractDatagrams(udp.data(), udp.size(), 4, dgs)) {
        return out;
    }
    for (const auto& d : dgs) {
        if (d.size() >= 12 && !IsRtcp(d)) {
            out.emplace_back(U32(d, 8), (uint32_t{d[2]} << 8) | d[3]);
        }
    }
    return out;
}

// Over a lossy link the receiver's NACKs, read by tshark, name only numbers
// the sender sent and the link dropped, and none the receiver had already
// taken in. Streams with the big sequence (video, real-time data) ask in the
// APP form (subtype 23, 32-bit numbers); a 16-bit stream's would be the
// generic form (PT 205, FMT 1): both are read. Numbers above the highest that
// arrived are allowed: the sender's MaxSn tells the receiver of a lost tail.
TEST(TARN_SUITE(ConnE2e), NacksNameTheNumbersTheLinkDropped)
{
    ASSERT_EQ(system("(command -v tshark && command -v text2pcap && command -v mergecap) >/dev/null 2>&1"), 0)
        << "tshark, text2pcap and mergecap are needed";
    tarntest::TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());
    linksim::DirectionParams path;
    path.delay_us = 30000;
    path.loss = 0.05;
    constexpr uint32_t kFrames = 60;
    e2e::Pair pair(path, path);
    for (QueltoConnHandle* c : pair.conn) {
        ASSERT_NE(nullptr, c);
        QueltoCcParams cc;
        ASSERT_EQ(0, QueltoConnGetParams(c, QUELTO_CONN_CC_PARAMS, &cc));
        cc.ccType = 4;  // a loss-based controller would take the random loss for congestion
        ASSERT_EQ(0, QueltoConnSetParams(c, QUELTO_CONN_CC_PARAMS, &cc));
    }
    ASSERT_TRUE(pair.Start());
    for (uint32_t f = 0; f < kFrames; ++f) {
        const uint64_t due = pair.startUs + f * 1000000ull / 30;
        const uint64_t now = e2e::NowUs();
        if (due > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
        ASSERT_EQ(0, pair.SendFrame(f, f == 0 ? 24000 : 2500 + (f * 977) % 3500));
    }
    EXPECT_TRUE(pair.WaitDelivered(kFrames, 3000));
    pair.Stop();
    EXPECT_EQ(kFrames, pair.framesExact);
    EXPECT_EQ(kFrames, pair.messagesExact);
    ASSERT_GT(pair.Link().Stats(0).lost, 0u);

    // Sendings and arrivals of each (SSRC, number): a number the link dropped
    // went out more often than it arrived.
    std::map<std::pair<uint32_t, uint32_t>, int> sendings;
    for (const auto& udp : pair.wire[0]) {
        for (const auto& n : RtpNumbers(udp)) {
            ++sendings[n];
        }
    }
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> arrivals;
    for (const auto& udp : pair.received[1]) {
        arrivals.push_back(RtpNumbers(udp));
        for (const auto& n : arrivals.back()) {
            --sendings[n];
        }
    }
    // The receiver's RTCP, each with the time it left.
    std::vector<std::vector<uint8_t>> rtcp;
    std::vector<uint64_t> leftUs;
    for (size_t i = 0; i < pair.wire[1].size(); ++i) {
        std::vector<std::vector<uint8_t>> dgs;
        ASSERT_TRUE(plain_quic::ExtractDatagrams(pair.wire[1][i].data(), pair.wire[1][i].size(), 4, dgs));
        for (auto& d : dgs) {
            if (d.size() >= 8 && IsRtcp(d)) {
                rtcp.push_back(std::move(d));
                leftUs.push_back(pair.wireUs[1][i]);
            }
        }
    }
    const auto rows = Decode(dir, {{"rtcp_b", &rtcp, 5006, "rtcp"}},
                             "-e rtcp.pt -e rtcp.rtpfb.fmt -e rtcp.mediassrc -e rtcp.rtpfb.nack_pid "
                             "-e rtcp.rtpfb.nack_blp -e _ws.malformed -e rtcp.app.subtype -e rtcp.app.name "
                             "-e rtcp.app.data");
    ASSERT_EQ(rtcp.size(), rows.size());
    // A compound is built a turn or a paced send before it leaves: what the
    // receiver had taken in 20 ms before it left, it surely held.
    constexpr uint64_t kBuildSlackUs = 20000;
    size_t nacks = 0;
    size_t takenUpTo = 0;
    std::set<std::pair<uint32_t, uint32_t>> held, droppedAsked, lateAsked;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& f = rows[i];
        ASSERT_GE(f.size(), 9u);
        EXPECT_TRUE(f[5].empty()) << "compound " << i << " malformed";
        for (; takenUpTo < arrivals.size() && pair.takenUs[1][takenUpTo] + kBuildSlackUs < leftUs[i]; ++takenUpTo) {
            held.insert(arrivals[takenUpTo].begin(), arrivals[takenUpTo].end());
        }
        std::vector<uint32_t> asked;
        uint32_t ssrc = 0x1000;
        if (!f[3].empty()) {  // generic NACK items
            EXPECT_NE(std::string::npos, f[1].find('1')) << "compound " << i;
            ssrc = static_cast<uint32_t>(std::stoul(tarntest::Split(f[2] + ",", ',')[0], nullptr, 0));
            const auto pids = tarntest::Split(f[3], ',');
            const auto blps = tarntest::Split(f[4], ',');
            ASSERT_EQ(pids.size(), blps.size()) << "compound " << i;
            for (size_t k = 0; k < pids.size(); ++k) {
                const uint32_t pid = static_cast<uint32_t>(std::stoul(pids[k]));
                const uint32_t blp = static_cast<uint32_t>(std::stoul(blps[k], nullptr, 0));
                for (uint32_t b = 0; b <= 16; ++b) {
                    if (b == 0 || (blp & (1u << (b - 1))) != 0) {
                        asked.push_back((pid + b) & 0xFFFFu);
                    }
                }
            }
        }
        if (f[6] == "23" && f[7] == "OVGG") {  // APP NACK: its data as tshark shows it
            std::string hex = f[8];
            hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
            std::vector<uint8_t> data;
            for (size_t k = 0; k + 1 < hex.size(); k += 2) {
                data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
            }
            ASSERT_FALSE(data.empty()) << "compound " << i;
            ssrc = AppSsrc(rtcp[i]);  // the media stream asked
            for (const tarn::SeqType& n :
                 tarn::RtcpReceiver::ParseAppNackData(data.data(), static_cast<uint32_t>(data.size()))) {
                asked.push_back(static_cast<uint32_t>(n.SeqNum()) & 0xFFFFu);
            }
        }
        if (asked.empty()) {
            continue;
        }
        ++nacks;
        for (uint32_t a : asked) {
            const std::pair<uint32_t, uint32_t> key(ssrc, a);
            SCOPED_TRACE(testing::Message() << "ssrc 0x" << std::hex << ssrc << std::dec << " number " << a
                                            << " in compound " << i);
            const auto it = sendings.find(key);
            ASSERT_NE(sendings.end(), it) << "never sent";
            EXPECT_EQ(0u, held.count(key)) << "already taken in";
            (it->second > 0 ? droppedAsked : lateAsked).insert(key);
        }
    }
    EXPECT_GT(nacks, 0u);
    // A number not yet in when its NACK was built but arriving later was late,
    // not lost (a thread of a busy machine held it): the receiver cannot tell
    // the two apart. A NACK that named the wrong numbers would name mostly such.
    std::printf("asked for %zu dropped numbers and %zu late ones\n", droppedAsked.size(), lateAsked.size());
    EXPECT_GT(droppedAsked.size(), 0u);
    EXPECT_LE(lateAsked.size() * 2, droppedAsked.size()) << "NACKs named numbers the link did not drop";
}

// The percept controller on a link of 4, then 1, then 6 Mbit/s (5 s each),
// with a source that sends what its encoder rate allows.
TEST(TARN_SUITE(ConnE2e), PerceptEstimateFollowsCapacitySteps)
{
    linksim::DirectionParams ab;
    ab.delay_us = 20000;
    ab.rate_bps = 4000000;
    ab.queue_limit_bytes = 40000;  // 80 ms at 4 Mbit/s, 320 ms at 1
    ab.steps = {{5000000, 1000000}, {10000000, 6000000}};
    linksim::DirectionParams ba;
    ba.delay_us = 20000;
    e2e::Pair pair(ab, ba);
    for (QueltoConnHandle* c : pair.conn) {
        ASSERT_NE(nullptr, c);
        QueltoCcParams cc{2000, 10000, 300, 4, 1};
        ASSERT_EQ(0, QueltoConnSetParams(c, QUELTO_CONN_CC_PARAMS, &cc));
    }
    pair.WatchBitrate();
    ASSERT_TRUE(pair.Start());
    struct Sample {
        uint64_t ms;
        uint32_t estimate;
        uint32_t video;  // encoder rates of the two send streams
        uint32_t data;
    };
    std::vector<Sample> samples;
    for (uint32_t f = 0; f < 450; ++f) {
        const uint64_t due = pair.startUs + f * 1000000ull / 30;
        const uint64_t now = e2e::NowUs();
        if (due > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
        // The estimate read on both sides of the streams' rates: the rates
        // were told under one of the two, or under one that stood between.
        QueltoConnStatistic before;
        std::memset(&before, 0, sizeof(before));
        ASSERT_EQ(0, QueltoConnGetStatistics(pair.conn[0], &before));
        QueltoStreamSendStats v;
        std::memset(&v, 0, sizeof(v));
        ASSERT_EQ(0, QueltoStreamGetSendStats(pair.sv, &v));
        QueltoStreamSendStats d;
        std::memset(&d, 0, sizeof(d));
        ASSERT_EQ(0, QueltoStreamGetSendStats(pair.sd, &d));
        QueltoConnStatistic cs;
        std::memset(&cs, 0, sizeof(cs));
        ASSERT_EQ(0, QueltoConnGetStatistics(pair.conn[0], &cs));
        const uint64_t ms = (e2e::NowUs() - pair.startUs) / 1000;
        // At every sample from the first estimate on, the fall just after a
        // step included: no stream is told more than the estimate allows.
        const uint32_t allowed = std::max(before.estimateBW, cs.estimateBW);
        if (allowed != 0) {
            EXPECT_LE(v.availableEncBitrate + d.availableEncBitrate, allowed)
                << "at " << ms << " ms, estimate " << before.estimateBW << " then " << cs.estimateBW;
        }
        samples.push_back({ms, cs.estimateBW, v.availableEncBitrate, d.availableEncBitrate});
        // The encoder follows its rate (kbit/s into bytes per frame).
        const size_t bytes = static_cast<size_t>(v.availableEncBitrate) * 1000 / 8 / 30;
        (void)pair.SendFrame(f, std::min<size_t>(std::max<size_t>(bytes, 800), 60000));
    }
    pair.Stop();

    // The last sample and notice before `ms`, and the lowest estimate in [from, ms).
    auto at = [&](uint64_t ms) {
        Sample s{0, 0, 0, 0};
        for (const Sample& x : samples) {
            if (x.ms < ms) {
                s = x;
            }
        }
        return s;
    };
    auto notice = [&](uint64_t ms) {
        QueltoBitrateInfo n{};
        for (const auto& x : pair.bitrates) {
            if (x.first < ms) {
                n = x.second;
            }
        }
        return n;
    };
    auto lowest = [&](uint64_t from, uint64_t ms) {
        uint32_t low = UINT32_MAX;
        for (const Sample& x : samples) {
            if (x.ms >= from && x.ms < ms) {
                low = std::min(low, x.estimate);
            }
        }
        return low;
    };
    // The middle estimate in [from, ms): a probe's peak before its cut is
    // not where the estimate settled.
    auto settled = [&](uint64_t from, uint64_t ms) {
        std::vector<uint32_t> v;
        for (const Sample& x : samples) {
            if (x.ms >= from && x.ms < ms) {
                v.push_back(x.estimate);
            }
        }
        if (v.empty()) {
            return 0u;
        }
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const Sample four = at(5000);
    const Sample one = at(10000);
    const Sample six = at(15500);
    // 4 Mbit/s: the estimate near the capacity, never above it by much.
    EXPECT_GE(settled(4000, 5000), 2000u);
    EXPECT_LE(settled(4000, 5000), 4400u);
    EXPECT_GE(notice(5000).estimateBW, 2000u);
    EXPECT_LE(notice(5000).estimateBW, 4400u);
    // 1 Mbit/s: down to the capacity within the five seconds, judged where it
    // settled in the last second (one sample can land on a probe's peak).
    EXPECT_LE(settled(9000, 10000), 1100u);
    EXPECT_GE(settled(9000, 10000), 300u);
    EXPECT_LE(notice(10000).estimateBW, 1100u);
    // 6 Mbit/s: rising again. The controller climbs by about a tenth a
    // second while the source sends only its share, so five seconds see a
    // quarter more, not the capacity.
    const uint32_t low = lowest(8000, 11000);
    EXPECT_GE(six.estimate, low + low / 4) << "from " << low;
    EXPECT_GT(notice(15500).estimateBW, notice(10000).estimateBW);
    // Encoder rates follow the shares: the video's share down with the
    // capacity and up again.
    for (const Sample& x : {four, one, six}) {
        EXPECT_GT(x.video, 0u) << "at " << x.ms;
    }
    EXPECT_GT(four.video, 2 * one.video);
    EXPECT_GT(six.video, at(11000).video);
}
#endif

std::atomic<uint32_t> g_keyRequests{0};
void OnKeyRequest(uint32_t) { g_keyRequests.fetch_add(1); }

// `darkFrames` frames of total loss both ways from 4.5 s on, in a session whose
// encoder makes a key frame only when asked: frames resume within 3 s of the
// link's return, every frame of the last two seconds arrives, none arrives
// altered, and the retransmission store lets go of what it held for the
// blackout once its time-out has passed. With `keyAsked` the sender must have
// been asked for a key frame.
void RunBlackout(uint32_t darkFrames, bool keyAsked)
{
    linksim::DirectionParams path;
    path.delay_us = 20000;
    e2e::Pair pair(path, path);
    for (QueltoConnHandle* c : pair.conn) {
        ASSERT_NE(nullptr, c);
        QueltoCcParams cc;
        ASSERT_EQ(0, QueltoConnGetParams(c, QUELTO_CONN_CC_PARAMS, &cc));
        cc.ccType = 4;
        ASSERT_EQ(0, QueltoConnSetParams(c, QUELTO_CONN_CC_PARAMS, &cc));
    }
    ASSERT_TRUE(pair.Start());
    g_keyRequests = 0;
    QueltoStreamEvents events;
    std::memset(&events, 0, sizeof(events));
    events.onKeyFrameRequest = &OnKeyRequest;
    ASSERT_EQ(0, QueltoStreamRegEventsCallback(pair.sv, &events));
    linksim::DirectionParams dark = path;
    dark.loss = 1.0;
    // The store full (4 s) before the blackout, then its 4-s time-out after it.
    const uint32_t kDark = 135;
    const uint32_t kBack = kDark + darkFrames;
    const uint32_t kFrames = kBack + 135;
    uint32_t answered = 0;
    uint64_t heldBefore = 0;
    uint64_t heldAfter = 0;
    uint32_t sentKbps = 0;  // media and FEC, highest of the last 4 s
    for (uint32_t f = 0; f < kFrames; ++f) {
        const uint64_t due = pair.startUs + f * 1000000ull / 30;
        const uint64_t now = e2e::NowUs();
        if (due > now) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
        if (f == kDark || f == kBack) {
            for (int d = 0; d < 2; ++d) {
                pair.Link().SetParams(d, f == kDark ? dark : path);
            }
        }
        QueltoStreamSendStats st;
        std::memset(&st, 0, sizeof(st));
        ASSERT_EQ(0, QueltoStreamGetSendStats(pair.sv, &st));
#if defined(TARN_BUILD_CARRIER)
        if (f == kDark - 1) {
            heldBefore = st.nackDataSize;
        }
        heldAfter = st.nackDataSize;
        if (f + 120 >= kFrames) {
            sentKbps = std::max(sentKbps, st.encBitrate + st.fecBitrate);
        }
#endif
        // The encoder answers a request with its next frame.
        const uint32_t asked = g_keyRequests.load();
        const bool key = f == 0 || asked != answered;
        answered = asked;
        ASSERT_EQ(0, pair.SendFrame(f, e2e::FrameBytes(f, key ? 24000 : 2500 + (f * 977) % 3500), key));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pair.Stop();
    EXPECT_GT(pair.Link().Stats(0).lost, 0u);
    if (keyAsked) {
        EXPECT_GT(answered, 0u) << "no key frame asked for";
    }
    // Frames input after the link came back start arriving within 3 s.
    const uint32_t backTs = (kBack + 1) * 1000 / 30;
    uint64_t firstBackUs = UINT64_MAX;
    std::set<uint32_t> delivered;
    for (const auto& d : pair.deliveries) {
        if (d.first >= backTs) {
            firstBackUs = std::min(firstBackUs, d.second);
        }
        delivered.insert(d.first);
    }
    EXPECT_LE(firstBackUs, kBack * 1000000ull / 30 + 3000000);
    for (uint32_t f = kFrames - 60; f < kFrames; ++f) {
        EXPECT_EQ(1u, delivered.count((f + 1) * 1000 / 30)) << "frame " << f;
    }
    EXPECT_EQ(pair.framesDelivered, pair.framesExact);
#if defined(TARN_BUILD_CARRIER)
    // 4.5 s after the blackout the store holds no more than its 4-s time-out
    // of what was sent since (FEC, raised by the blackout's loss, keeps more
    // groups than before), not the blackout's packets on top.
    EXPECT_GT(heldBefore, 0u);
    EXPECT_LE(heldAfter, uint64_t{sentKbps} * 1000 / 8 * 4 * 5 / 4)
        << "before the blackout " << heldBefore << ", sent " << sentKbps << " kbit/s";
#else
    (void)heldBefore;
    (void)heldAfter;
    (void)sentKbps;
#endif
}

TEST(TARN_SUITE(ConnE2e), BlackoutOfTwoSecondsRecovers)
{
    RunBlackout(60, false);
}

// Five seconds: the store (4 s) no longer holds what the receiver lost, so
// the repair ends in a key frame.
TEST(TARN_SUITE(ConnE2e), BlackoutBeyondTheStoreEndsInAKeyFrame)
{
    RunBlackout(150, true);
}

#if defined(TARN_BUILD_CARRIER)
// A 2-s 720p H.264 clip made by ffmpeg, cut into access units; empty when
// ffmpeg fails.
std::vector<quelto_loop::AccessUnit> MakeClip(const tarntest::TmpDir& dir)
{
    const std::string clip = dir.Path() + "/clip.h264";
    const std::string cmd = "ffmpeg -loglevel error -nostdin -f lavfi -i testsrc2=size=1280x720:rate=30 -t 2 "
                            "-c:v libx264 -g 60 -bsf:v h264_mp4toannexb -f h264 '" +
                            clip + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        return {};
    }
    std::ifstream in(clip, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return quelto_loop::CutAccessUnits(data);
}

uint64_t Window(const uint8_t* p)
{
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return a * 0x9E3779B97F4A7C15ull ^ (b + (a >> 29));
}

// How many of the clip's 16-byte windows at every 64th offset show up
// anywhere in the UDP payloads.
size_t VisibleWindows(const std::vector<quelto_loop::AccessUnit>& units,
                      const std::vector<std::vector<uint8_t>>& udp)
{
    std::unordered_set<uint64_t> needles;
    for (const auto& u : units) {
        for (size_t i = 0; i + 16 <= u.bytes.size(); i += 64) {
            needles.insert(Window(u.bytes.data() + i));
        }
    }
    size_t seen = 0;
    for (const auto& p : udp) {
        for (size_t i = 0; i + 16 <= p.size(); ++i) {
            seen += needles.count(Window(p.data() + i));
        }
    }
    return seen;
}

// The stream carrier's build on the kit's deliverable with packet protection
// from test secrets: the clip arrives exact and none of it is readable on the
// wire; the same run with protection off shows the clip, so the look is sound.
TEST(TARN_SUITE(ConnE2e), ProtectedClipArrivesExactAndUnreadable)
{
    tarntest::TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::vector<quelto_loop::AccessUnit> units = MakeClip(dir);
    ASSERT_GE(units.size(), 60u) << "ffmpeg made no clip";
    const std::string k1 = std::string(32, '\x11') + "first direction";
    const std::string k2 = std::string(32, '\x22') + "second direction";
    for (const uint32_t disable : {0u, 1u}) {
        SCOPED_TRACE(disable != 0 ? "protection off" : "protected");
        QueltoInitParams p[2];
        std::memset(p, 0, sizeof(p));
        for (int i = 0; i < 2; ++i) {
            // Each side's send secret is the other's receive secret.
            const std::string& send = i == 0 ? k1 : k2;
            const std::string& recv = i == 0 ? k2 : k1;
            p[i].cipherSuite = "AES_128_GCM";
            p[i].localKey = reinterpret_cast<const uint8_t*>(send.data());
            p[i].localKeyLen = static_cast<uint32_t>(send.size());
            p[i].remoteKey = reinterpret_cast<const uint8_t*>(recv.data());
            p[i].remoteKeyLen = static_cast<uint32_t>(recv.size());
            p[i].disableProtection = disable;
        }
        linksim::DirectionParams path;
        path.delay_us = 10000;
        e2e::Pair pair(path, path, p);
        ASSERT_TRUE(pair.Start());
        const uint32_t n = static_cast<uint32_t>(units.size());
        for (uint32_t f = 0; f < n; ++f) {
            const uint64_t due = pair.startUs + f * 1000000ull / 30;
            const uint64_t now = e2e::NowUs();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(due - now));
            }
            ASSERT_EQ(0, pair.SendFrame(f, units[f].bytes, units[f].key));
        }
        EXPECT_TRUE(pair.WaitDelivered(n, 3000));
        pair.Stop();
        EXPECT_EQ(n, pair.framesDelivered);
        EXPECT_EQ(n, pair.framesExact);
        EXPECT_EQ(n, pair.messagesExact);
        const size_t visible = VisibleWindows(units, pair.wire[0]);
        if (disable == 0) {
            EXPECT_EQ(0u, visible);
        } else {
            EXPECT_GT(visible, 1000u);
        }
    }
}
#endif

}  // namespace
