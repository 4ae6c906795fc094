// The engine's RTP and RTCP as an outside decoder reads them: two sessions
// talk over a simulated path on the virtual clock, one end is captured, and
// tshark decodes the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>
#include <sstream>

#include "pcap_util.h"
#include "rtp_test_util.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

namespace {

const uint32_t kA = 0x0A0A0001;
const uint32_t kB = 0x0B0B0002;
// Start of the virtual clock in ms. Capture records leave it out: a packet handled at kBase + t is
// written with time t.
const uint32_t kBase = 2000000;

// A packet on the simulated path. In the two-way test, at is the absolute clock value of arrival;
// Receive ignores it and goes by its now argument.
struct InFlight {
    uint32_t at;
    bool toA;
    bool rtcp;
    Bytes bytes;
};

// One end of the call. The session is given the address of stats, so a Side has to stay where it
// was built; a copy would leave its session tied to the old object's counters.
struct Side {
    Session s;
    ZNA_NETSTAT_STRU stats;
    explicit Side(uint32_t ssrc) : s(ssrc)
    {
        memset(&stats, 0, sizeof(stats));
        ZNA_RtpRtcp_SetNetStat(s.s, &stats);
    }
};

// Hands one packet to a session as if it had just arrived. The arrival time is stamped before
// anything reads the packet. RTP goes through the statistics object first and then the session;
// RTCP goes to the session alone and leaves the packet counters untouched.
void Receive(Side& side, const InFlight& f, uint32_t now)
{
    Packet pk(f.bytes);
    pk->ulTime = now;
    if (f.rtcp) {
        EXPECT_EQ(0u, ZNA_RtpRtcp_ParseRtcpPacket(side.s.s, pk.get(), &pk->unParse.stRtcp));
    } else {
        ZNA_NetStat_Update_Statistics(&side.stats, pk.get());
        EXPECT_EQ(0u, ZNA_RtpRtcp_ParseRtpPacket(side.s.s, pk.get(), &pk->unParse.stRtp));
    }
}

// Splits tshark output into lines and drops the empty ones, so the newline at the end of the
// output does not count as a frame.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& l : tarntest::Split(text, '\n')) {
        if (!l.empty()) {
            out.push_back(l);
        }
    }
    return out;
}

class RtpPcapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a machine without tshark
        // gets this message and not a string of parse errors.
        ASSERT_EQ(0, system("command -v tshark >/dev/null 2>&1")) << "tshark is not installed";
        // Pins the counter behind the RTCP interval, so reports leave at the same virtual times in
        // each run.
        s_rtcpRandom = 2000000000;
    }
    VirtualClock clock{kBase};
    LogCapture log;
    tarntest::TmpDir dir;
};

}  // namespace

TEST_F(RtpPcapTest, ReportsDecodeAndTheRoundTripMatches)
{
    const uint32_t delayAB = 30;
    const uint32_t delayBA = 50;
    // B starts 100 ms after A, so each of its reports leaves after A's latest
    // SR has reached it (tshark matches a report only against the last SR seen).
    Side a(kA);
    std::unique_ptr<Side> bp;
    std::vector<InFlight> flight;
    std::vector<tarntest::PcapRecord> capture;  // captured at A
    std::vector<uint32_t> delaysAtA;
    uint32_t seqA = 0;
    uint32_t seqB = 0;
    // One pass per millisecond. Arrivals are handled before anything is sent, so a report built in
    // this pass already reflects what came in during it.
    for (uint32_t t = 0; t <= 10000; ++t) {
        const uint32_t now = kBase + t;
        clock.Set(now);
        if (t == 100) {
            bp.reset(new Side(kB));
        }
        // Nothing is sent or polled until B exists, so A's first packet also leaves at t = 100.
        if (!bp) {
            continue;
        }
        Side& b = *bp;
        for (size_t i = 0; i < flight.size();) {
            // Equality is enough: the clock moves in steps of 1 ms and the delays are above zero,
            // so no arrival time is skipped.
            if (flight[i].at != now) {
                ++i;
                continue;
            }
            // Copied before the erase, which would invalidate a reference. The index stays put
            // because the next element moves into this slot.
            InFlight f = flight[i];
            flight.erase(flight.begin() + static_cast<long>(i));
            Receive(f.toA ? a : b, f, now);
            if (f.toA) {
                // B's packets are recorded on arrival, A's own on sending, which is what a capture
                // at A's end would show. tshark's round trip depends on this viewpoint.
                capture.push_back({f.bytes, t, static_cast<uint16_t>(f.rtcp ? 40003 : 40002),
                                   static_cast<uint16_t>(f.rtcp ? 40001 : 40000)});
                ZNA_RTP_SOURCE_STRU* src = LookupSource(a.s.s, kB);
                if (f.rtcp && src != nullptr && src->ucDelayMeasured != 0) {
                    delaysAtA.push_back(src->ulDelayLast);
                }
            }
        }
        // A packet every 20 ms, with the timestamp offset growing by 160 each time.
        if (t % 20 == 0) {
            if (t < 6000) {  // A goes quiet for the last seconds: its reports become RRs
                Bytes rtp = a.s.Pack(160u * seqA++, 160);
                Packet sent(rtp);
                ZNA_NetStat_UpdateSendStatistics(&a.stats, sent.get());
                capture.push_back({rtp, t, 40000, 40002});
                flight.push_back({now + delayAB, false, false, rtp});
            }
            Bytes rtp = b.s.Pack(160u * seqB++, 160);
            Packet sent(rtp);
            ZNA_NetStat_UpdateSendStatistics(&b.stats, sent.get());
            flight.push_back({now + delayBA, true, false, rtp});
        }
        // Only queues the data; the APP packet goes out with a later RTCPCtrl call and supplies
        // type 204 below.
        if (t == 3000) {
            ZNA_RTCP_APP_DATA_STRU app = {5, {'Z', 'D', 'R', 'I'}, 8, reinterpret_cast<const uint8_t*>("12345678")};
            ASSERT_EQ(0u, ZNA_RtpRtcp_SendAPPData(a.s.s, &app));
        }
        // Supplies type 203. A's RTCP is captured only from RTCPCtrl, so the BYE has to come out
        // of that call to be seen.
        if (t == 7500) {
            ZNA_RtpRtcp_RtpSendBye(a.s.s);
        }
        // Polls both ends every 10 ms, at times when no media is sent. Results 0 and 8 both mean
        // that a packet was built; 8 is the one that carries application data.
        if (t % 10 == 5) {
            for (Side* side : {&a, &b}) {
                Packet out;
                uint32_t rc = ZNA_RtpRtcp_RTCPCtrl(side->s.s, out.get());
                if (rc == 0 || rc == 8) {
                    const bool fromA = side == &a;
                    if (fromA) {
                        capture.push_back({out.bytes(), t, 40001, 40003});
                    }
                    flight.push_back({now + (fromA ? delayAB : delayBA), !fromA, true, out.bytes()});
                }
            }
        }
    }
    ASSERT_GE(delaysAtA.size(), 3u);
    for (uint32_t d : delaysAtA) {
        // 30 ms out plus 50 ms back. The time B holds the report before answering must not show up
        // here.
        EXPECT_NEAR(80.0, d, 1.0);
    }

    const std::string pcap = dir.Path() + "/a.pcap";
    if (getenv("ZIDIRI_KEEP_PCAP") != nullptr) {
        tarntest::WritePcapRecords(getenv("ZIDIRI_KEEP_PCAP"), capture);
    }
    tarntest::WritePcapRecords(pcap, capture);
    // HOME points at the temporary directory so that a user's own tshark settings cannot change
    // the decoding. The ports have no fixed protocol, hence the -d rules; one port per protocol
    // covers both directions, as a rule matches source or destination.
    const std::string base = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                             "' -d udp.port==40003,rtcp -d udp.port==40002,rtp ";
    // Every compound: known packet types only, nothing malformed.
    std::set<int> types;
    int frames = 0;
    // tshark prints one line per frame with the types of the compound joined by commas, such as
    // 200,202.
    for (const std::string& line : Lines(tarntest::RunCommand(base + "-Y rtcp -T fields -e rtcp.pt 2>/dev/null"))) {
        ++frames;
        for (const std::string& pt : tarntest::Split(line, ',')) {
            types.insert(std::stoi(pt));
        }
    }
    int sentRtcp = 0;
    for (const auto& r : capture) {
        sentRtcp += r.srcPort == 40001 || r.srcPort == 40003 ? 1 : 0;
    }
    // A captured RTCP packet that tshark could not decode would make this count fall short.
    EXPECT_EQ(sentRtcp, frames);
    // SR, RR, SDES, BYE and APP. The sets must be equal, so a missing type fails as well as an
    // unexpected one.
    EXPECT_EQ((std::set<int>{200, 201, 202, 203, 204}), types);
    EXPECT_TRUE(Lines(tarntest::RunCommand(base + "-Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null"))
                    .empty());

    // tshark's round trip from LSR and DLSR against the session's.
    std::vector<double> trips;
    // tshark computes the round trip only with this preference switched on.
    for (const std::string& line : Lines(tarntest::RunCommand(
             base + "-o rtcp.show_roundtrip_calculation:TRUE -Y rtcp.roundtrip-delay -T fields "
                    "-e rtcp.roundtrip-delay 2>/dev/null"))) {
        for (const std::string& v : tarntest::Split(line, ',')) {
            trips.push_back(std::stod(v));
        }
    }
    ASSERT_GE(trips.size(), 3u);
    for (double ms : trips) {
        EXPECT_NEAR(80.0, ms, 1.0);
    }
}

// Feeds one receiver a stream with losses, jitter and a sequence wrap, then compares its loss and
// jitter figures with those tshark derives from the same packets and arrival times.
TEST_F(RtpPcapTest, ReceiveStatisticsAgreeWithTsharksStreamAnalysis)
{
    Side b(kB);
    ZNA_RtpRtcp_SetFrequency(b.s.s, 8000);  // PT 0: tshark knows its 8 kHz clock
    // The fixed seed repeats the same losses and delays from run to run.
    std::mt19937 rng(7022);
    std::uniform_int_distribution<int> jitter(0, 15);
    std::uniform_int_distribution<int> dice(0, 99);
    struct Arrival {
        uint32_t at;
        Bytes bytes;
    };
    std::vector<Arrival> arrivals;
    // Starts close to the top so that the stream wraps: packet 236 has sequence number 0.
    const uint16_t first = 65300;
    const int count = 600;
    for (int i = 0; i < count; ++i) {
        // Drops about 5 percent, but never the first or last packet. A loss at either end would
        // leave no gap in the numbering, and neither side could count it.
        if (i != 0 && i != count - 1 && dice(rng) < 5) {
            continue;
        }
        Bytes rtp = Rtp(static_cast<uint16_t>(first + i), 1000u + 160u * i, kA, 160, 0);
        // At most 15 ms of jitter on a 20 ms spacing, so packets cannot overtake each other.
        // Widening the range beyond the spacing would bring in reordering, which the sort below
        // then puts into arrival order.
        arrivals.push_back({100000u + 20u * i + static_cast<uint32_t>(jitter(rng)), rtp});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
    std::vector<tarntest::PcapRecord> capture;
    double sumJ = 0;
    double maxJ = 0;
    for (const Arrival& ar : arrivals) {
        clock.Set(kBase + ar.at);
        Receive(b, {ar.at, false, false, ar.bytes}, kBase + ar.at);
        // fJitter is a running estimate and the session reports just its current value, so mean
        // and maximum are gathered after each packet.
        const double j = LookupSource(b.s.s, kA)->fJitter;
        sumJ += j;
        maxJ = std::max(maxJ, j);
        capture.push_back({ar.bytes, ar.at, 40000, 40002});
    }
    const std::string pcap = dir.Path() + "/rx.pcap";
    tarntest::WritePcapRecords(pcap, capture);
    std::string text = tarntest::RunCommand("HOME='" + dir.Path() + "' tshark -r '" + pcap +
                                            "' -d udp.port==40002,rtp -q -z rtp,streams 2>/dev/null");
    // Stays at -1 if no row for the stream is found, so the check after the loop catches that as
    // well as a run without losses.
    int lost = -1;
    double meanJitter = -1;
    double maxJitter = -1;
    for (const std::string& line : tarntest::Split(text, '\n')) {
        if (line.find("0x0a0a0001") == std::string::npos && line.find("0x0A0A0001") == std::string::npos) {
            continue;
        }
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string t;
        while (in >> t) {
            w.push_back(t);
        }
        // start end src port dst port ssrc payload pkts lost (pct) minD meanD maxD minJ meanJ maxJ
        ASSERT_GE(w.size(), 17u) << line;
        lost = std::stoi(w[9]);
        meanJitter = std::stod(w[15]);
        maxJitter = std::stod(w[16]);
    }
    ASSERT_GT(lost, 0) << text;
    _ZNA_ZIDIRI_STATISTICS_STRU st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0u, ZNA_RtpRtcpGetStats(b.s.s, &st));
    EXPECT_EQ(static_cast<uint32_t>(lost), st.ulNetPktLos);
    EXPECT_EQ(arrivals.size(), st.ulPktRecv);
    const double finalJ = LookupSource(b.s.s, kA)->fJitter;
    // The statistics record holds whole milliseconds, cut off and not rounded: 4.9 becomes 4.
    EXPECT_EQ(static_cast<uint32_t>(finalJ), st.ulJitr);
    EXPECT_NEAR(meanJitter, sumJ / arrivals.size(), 0.05);
    EXPECT_NEAR(maxJitter, maxJ, 0.05);
    std::printf("tshark: lost %d, jitter mean %.3f max %.3f ms; session: lost %u, jitter mean %.3f max %.3f now %u\n",
                lost, meanJitter, maxJitter, st.ulNetPktLos, sumJ / arrivals.size(), maxJ, st.ulJitr);
}
