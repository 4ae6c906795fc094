// Received RTCP on a connection: compounds made by a second RTCP builder
// playing the peer, dispatched to streams that record what reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "packetbuffer/buffer_pool.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_sender.h"
#include "rtcp_fixture.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace rtcp_test {

// Feeds RTCP bytes to the connection's RecvRtcp and watches three places: the handlers of its
// streams, the answers pending in its own builder, and the log. The bytes come from a second
// builder set up as the other end, or are written by hand where the builder would not produce
// them. A factory hook makes the connection create recording streams, which turn each handler call
// into a short text such as nack:5 in one shared list. Comparing that list therefore checks order
// as well as content. The hook has to be set before streams are added and is removed after the
// connection is gone.
constexpr uint32_t kSendLocal = 0x5555;   // our send stream
constexpr uint32_t kSendRemote = 0x6666;  // the peer's receive stream of it; also the peer's SR sender
constexpr uint32_t kRecvLocal = 0x7777;   // our receive stream
constexpr uint32_t kRecvRemote = 0x8888;  // the peer's send stream

// The connection takes its clock as a plain function pointer, so the time has to be global. It
// stands still unless a test moves it, which makes time differences exact.
std::atomic<uint64_t> g_now{500000};
uint64_t TestNow() { return g_now.load(); }

std::mutex g_mu;
std::vector<std::string> g_events;
void Event(const std::string& e)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back(e);
}
// Every SR the peer sends carries a report block; most tests leave those out.
std::vector<std::string> Events(bool withReports = false)
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    for (const auto& e : g_events) {
        // rfind with position 0 can match only at the start of the text, so this is a prefix test
        // and does not search the whole string.
        if (withReports || e.rfind("report:", 0) != 0) {
            out.push_back(e);
        }
    }
    return out;
}
void ClearEvents()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_events.clear();
}

#if defined(TARN_BUILD_CARRIER)
using SendBase = tarn::TarnStreamImpl;
using RecvBase = tarn::TarnStreamImpl;
#else
using SendBase = tarn::TarnSendStreamImpl;
using RecvBase = tarn::TarnRecvStreamImpl;
#endif

// An empty name still gives the colon, so Num("", 49) is ":49" and can be appended to an event
// that already holds a first number.
std::string Num(const char* what, uint64_t v) { return std::string(what) + ":" + std::to_string(v); }

// The overrides record and do not call the base, so a received NACK resends nothing here. Each
// keeps just one or two fields that identify the item, and the constructors are inherited so that
// the factory can pass its arguments straight through.
class RecordingSendStream : public SendBase {
public:
    using SendBase::SendBase;
    bool ProcessRtcpRpsi(tarn::TarnLtrfFeedback& f) override
    {
        Event(Num("rpsi", f.frameTimestamp));
        return true;
    }
    void ProcessRtcpXrLossRle(tarn::RtcpPacketXRLossRLEItem& item) override { Event(Num("xr", item.beginSeq)); }
    void ProcessRtcpNack(const std::vector<tarn::SeqType>& list) override
    {
        // One call makes one event however long its list is, with the numbers in the order
        // received: 65535, 0 and 2 give nack:65535:0:2.
        std::string e = "nack";
        for (const auto& s : list) {
            e += ":" + std::to_string(s.SeqNum());
        }
        Event(e);
    }
    void ProcessRtcpSrRr(tarn::RTCPRptBlockRecv& b) override { Event(Num("report", b.extHighestSeq)); }
    void ProcessRtcpIdrRequest(tarn::RtcpPacketPSFBFIRItem& item) override { Event(Num("fir", item.ssrc)); }
    // Only slot 3 is recorded, the one slot the test fills; its {5, 100} shows up as audio:5.
    void ProcessRtcpAudioNetInfo(tarn::AudioNetInfo& info) override { Event(Num("audio", info.items[3].count)); }
    bool ProcessRtcpOrsr(const tarn::SeqType& work, const tarn::SeqType& rtp, tarn::SeqType& clear) override
    {
        // A missing second number is written as a dash, which keeps orsr:9:- apart from a full
        // pair such as orsr:50:49.
        Event(Num("orsr", work.SeqNum()) + (rtp.IsValid() ? Num("", rtp.SeqNum()) : std::string(":-")));
        // This is an output for the caller: for a first number of 9 it receives 8.
        clear = work - 1;
        return true;
    }
    void ProcessRtcpMaxsn(uint32_t v) override { Event(Num("maxsn", v)); }
};

class RecordingRecvStream : public RecvBase {
public:
    using RecvBase::RecvBase;
    bool ProcessRtcpRpsiAck(uint32_t id) override
    {
        Event(Num("rpsiack", id));
        return true;
    }
    void ProcessRtcpOrsn(const tarn::SeqType& s) override { Event(Num("orsn", s.SeqNum())); }
};

// Stands in the place of the normal stream creation while the hook is set. The direction picks the
// class, everything else is passed on unchanged, and any direction other than send or receive
// gives null. The new object belongs to the caller.
tarn::TarnStreamImpl* MakeRecording(uint32_t id, const tarn::TarnPacketId& pid,
                                    tarn::BufferPool<tarn::RtpPacket>* pool, const QueltoStreamAttrParams& attr,
                                    QueltoAckType ack)
{
    if (attr.direction == tarn::kStreamDirSend) {
        return new RecordingSendStream(id, pid, pool, attr, ack);
    }
    if (attr.direction == tarn::kStreamDirRecv) {
        return new RecordingRecvStream(id, pid, pool, attr, ack);
    }
    return nullptr;
}

// Sets both 16-bit halves, for numbers beyond one 16-bit cycle. 0x00070005 becomes high 7 and low
// 5, which the events show as 7 * 65536 + 5 = 458757.
tarn::SeqType Big(uint32_t v)
{
    tarn::SeqType s;
    s.SetHighSeqNum(static_cast<uint16_t>(v >> 16));
    s.SetLowSeqNum(static_cast<uint16_t>(v & 0xFFFF));
    return s;
}

// The peer's RTCP builder: it receives our send stream (its remote stream 1)
// and sends the stream we receive (its local stream 7).
struct Peer {
    // The sender is given the addresses of the pool and the recorder, so both must be declared
    // before it: members are built in this order and destroyed in reverse, and the sender goes
    // first.
    tarn::BufferPool<tarn::RtpPacket> pool;
    tarntest::Recorder rec;
    tarn::RtcpSender sender{&rec, &pool};
    Peer()
    {
        sender.SetClocks(&tarntest::FakeSteadyNow, &tarntest::FakeNtp);
        sender.SetConnectSsrc(kSendRemote, kSendLocal);
        // Local and remote are swapped against the connection under test: our send SSRC is a
        // remote one for this builder, and our receive stream's remote SSRC is its local one.
        sender.SetRemoteSsrc(1, kSendLocal);
        sender.SetLocalSsrc(7, kRecvRemote);
    }
    // One compound, led by an SR.
    std::vector<uint8_t> Build()
    {
        sender.SendSr();
        // The builder runs on a fake clock shared by all peers, so it is moved on by 200 for each
        // compound and is not set back between tests.
        tarntest::FakeSteady() += 200;
        EXPECT_EQ(0, sender.BuildRtcp(10, 1000));
        return rec.rtcp.back();
    }
    // A NACK does not wait for BuildRtcp. SendNack emits its compound at once, and the recorder
    // keeps it in a list of its own, so the newest entry there is the one just made.
    std::vector<uint8_t> Nack(const std::list<tarn::SeqType>& seqs)
    {
        tarn::QueltoStreamInfo si;
        si.recvSsrc = kSendLocal;
#if defined(TARN_BUILD_CARRIER)
        EXPECT_GT(sender.SendNack(1, kSendLocal, si.packetId, seqs), 0);
#else
        EXPECT_GT(sender.SendNack(1, si, seqs), 0);
#endif
        return rec.nack.back();
    }
};

class RtcpDispatchTest : public conntest::ConnTest {
protected:
    void SetUp() override
    {
        // Set before any AddStream, because a stream created earlier would be an ordinary one and
        // record nothing.
        tarn::TarnStreamImpl::SetStreamFactoryForTest(&MakeRecording);
        conntest::ConnTest::SetUp();
        g_now.store(500000);
        Conn()->SetNowFunction(&TestNow);
        send = AddStream(1, 0, tarn::kStreamDirSend, kSendLocal, kSendRemote);
        recv = AddStream(2, 0, tarn::kStreamDirRecv, kRecvLocal, kRecvRemote);
        ASSERT_NE(nullptr, send);
        ASSERT_NE(nullptr, recv);
        // Setup itself may log or record, so both are emptied last and the tests count only their
        // own traffic.
        ClearEvents();
        Sink::Clear();
    }
    void TearDown() override
    {
        // The connection and its streams go first, while the hook is still in place; then the
        // factory is reset so that other fixtures get normal streams.
        conntest::ConnTest::TearDown();
        tarn::TarnStreamImpl::SetStreamFactoryForTest(nullptr);
    }
    // Taking the vector by value gives RecvRtcp writable bytes of its own, so a test can pass a
    // temporary or reuse the compound it built.
    int32_t Recv(std::vector<uint8_t> d) { return Conn()->RecvRtcp(d.data(), static_cast<uint32_t>(d.size())); }
    // Asks the connection's builder, not the peer's: it shows what our side is about to send.
    bool Pending(tarn::RtcpSender::Kind k) { return Conn()->GetRtcpSender()->IsPending(k); }

    tarn::TarnStreamImpl* send = nullptr;
    tarn::TarnStreamImpl* recv = nullptr;
    Peer peer;
};

// Each RTCP packet carries its own length, so compounds laid end to end are parsed as a single
// longer one.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(RtcpDispatchTest, ElevenKindsInOneCompoundGoInTheirOrder)
{
    tarn::RtcpPacketReportBlockItem rb;
    rb.ssrc = kSendLocal;
    rb.extHighestSeqNum = 1234;
    peer.sender.SendRrBlockInfo(1, rb);
    peer.sender.SendSr();
    peer.sender.SendFirRequest(1);
    peer.sender.SendMarkLtrfTs(1, 0x0102);
    std::map<uint32_t, tarn::AudioNetInfo> table;
    tarn::AudioNetInfo ani;
    ani.items[3] = {5, 100};
    table[kSendLocal] = ani;
    peer.sender.SendAudioNetInfo(table);
    tarn::RtcpPacketXRLossRLEItem xr;
    xr.beginSeq = 10;
    xr.endSeq = 25;
    peer.sender.SendXRLossRLE(1, xr);
    peer.sender.SendMaxSn(1, kSendLocal, 4321);
    peer.sender.SendOrsr(100, 1, kSendLocal, {tarn::SeqType(9), tarn::SeqType(8)}, 10);
    tarn::OrsrInfo orsn;
    // The ORSN answers our receive stream, so it carries that stream's local SSRC, unlike the
    // requests above, which are aimed at the send stream.
    orsn.ssrc = kRecvLocal;
    orsn.key = 12;
    orsn.first = tarn::SeqType(44);
    peer.sender.SendOrsn(7, orsn);
    const std::vector<uint8_t> requests = peer.Build();
    peer.sender.OnReceivedRpsiAck(1);  // a repeating RPSI would hold the acknowledgement back
    peer.sender.SendRPSIAck(7, 99);
    const std::vector<uint8_t> ack = peer.Build();
    // The numbers run across the 16-bit wrap and must arrive in this order, not sorted.
    const std::vector<uint8_t> nack = peer.Nack({tarn::SeqType(65535), tarn::SeqType(0), tarn::SeqType(2)});
    // Numbers with a high half of 7 reach the stream as a separate, later event than the plain
    // NACK above, so the two lists must not be merged.
    const std::vector<uint8_t> appNack = peer.Nack({Big(0x00070005), Big(0x00070100)});

    ASSERT_EQ(0, Recv(Join({requests, ack, nack, appNack})));
    // The order is that of the dispatch, not of the bytes: both NACK compounds come last in the
    // buffer but are fourth and eighth here. 258 is 0x0102 and 21845 is 0x5555, the send stream's
    // SSRC. Two SRs were joined, yet the stream gets one report.
    const std::vector<std::string> expect = {
        "rpsi:258", "rpsiack:99", "xr:10", "nack:65535:0:2", "report:1234", "fir:21845",
        "audio:5",  "nack:458757:459008", "orsr:9:-", "orsn:44", "maxsn:4321"};
    EXPECT_EQ(expect, Events(true));
    // Answers queued on our builder: the RPSI acknowledgement and the ORSN.
    EXPECT_TRUE(Pending(tarn::RtcpSender::kRpsiAck));
    EXPECT_TRUE(Pending(tarn::RtcpSender::kOrsn));
    EXPECT_TRUE(Conn()->GetImmediateProcess());

    // Collections emptied where the dispatch takes them, ORSN kept as handled;
    // a compound with the same kinds but no items reaches no stream again.
    {
        tarn::RtcpPacketInfo* info = Conn()->GetRtcpInfo();
        // The braces matter: the read lock has to be released before the next Recv, which writes
        // to this same record.
        tarn::ReadLockScoped g(info->Lock());
        EXPECT_TRUE(info->OrsrItems().empty());
        EXPECT_TRUE(info->MaxSnItems().empty());
        EXPECT_TRUE(info->AudioNetInfos().empty());
        // Asserted and not just expected, because the next line dereferences begin().
        ASSERT_EQ(1u, info->OrsnItems().size());
        EXPECT_EQ(1, info->OrsnItems().begin()->second.handled);
        EXPECT_TRUE(info->LocalStreams().at(send->GetStreamID()).nackList.empty());
    }
    ClearEvents();
    ASSERT_EQ(0, Recv(peer.Build()));
    EXPECT_TRUE(Events().empty());
}

TEST_F(RtcpDispatchTest, RefusedCompoundsAndTheParserBoundary)
{
    // Version 2 with no report blocks, type 201, and length 1, which means two 32-bit words; the
    // RR itself covers the first 8 bytes and the rest is zero.
    uint8_t rr[13] = {0x80, 201, 0, 1};
    EXPECT_EQ(-1, Conn()->RecvRtcp(nullptr, 40));
    // The same buffer is refused at 12 bytes and accepted at 13, which pins the minimum. The flags
    // staying 0 show that the refused calls left the record alone.
    EXPECT_EQ(-1, Conn()->RecvRtcp(rr, 12));
    EXPECT_EQ(0u, Conn()->GetRtcpInfo()->Flags());
    // 13 bytes reach the parser: an RR and a trailing byte it skips.
    EXPECT_EQ(0, Conn()->RecvRtcp(rr, 13));
    EXPECT_EQ(static_cast<uint32_t>(tarn::kRtcpFlagRr), Conn()->GetRtcpInfo()->Flags());
    // A compound the parser refuses (version 1) changes nothing.
    Conn()->GetRtcpInfo()->Clear();
    // The top two bits of 0x40 give version 1. Length 3 means 16 bytes and matches the buffer, so
    // the version is the only reason for the refusal.
    uint8_t bad[16] = {0x40, 201, 0, 3};
    EXPECT_EQ(-1, Conn()->RecvRtcp(bad, sizeof(bad)));
    EXPECT_EQ(1u, Sink::Count("receive invalid rtcp packet"));
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(Conn()->GetImmediateProcess());
}

TEST_F(RtcpDispatchTest, PeerSrMovesTheRrTimerBackAndRrDoesNot)
{
    const uint64_t rr = Conn()->GetLastRrTime();
    ASSERT_EQ(0, Recv(peer.Nack({tarn::SeqType(3)})));  // RR + SDES + NACK
    EXPECT_EQ(rr, Conn()->GetLastRrTime());
    ASSERT_EQ(0, Recv(peer.Build()));
    // An SR from the peer makes the last RR look 1100 older, so the next one falls due sooner. The
    // NACK compound, led by an RR, left the time as it was.
    EXPECT_EQ(rr - 1100, Conn()->GetLastRrTime());
}

TEST_F(RtcpDispatchTest, EmptySlotEndsTheRpsiWalkAndLaterItemsStayPending)
{
    // Slots 5 and 6 are known to the record but hold no stream.
    Conn()->GetRtcpInfo()->SetLocalStreamSSRC(5, 0xA5);
    Conn()->GetRtcpInfo()->SetLocalStreamSSRC(6, 0xA6);
    // Their items are already pending when a compound with an RPSI arrives.
    ASSERT_TRUE(Conn()->GetRtcpInfo()->SetRpsi(0xA5, 12));
    ASSERT_TRUE(Conn()->GetRtcpInfo()->SetRpsi(0xA6, 13));
    peer.sender.SendMarkLtrfTs(1, 11);
    ASSERT_EQ(0, Recv(peer.Build()));
    // The compound's own item is delivered first, then the walk meets slot 5, finds no stream and
    // stops.
    EXPECT_EQ(std::vector<std::string>{"rpsi:11"}, Events());
    EXPECT_EQ(1u, Sink::Count("Invalid streamId 5."));
    tarn::RtcpPacketInfo* info = Conn()->GetRtcpInfo();
    tarn::ReadLockScoped g(info->Lock());
    // The mark is taken off before the stream is looked up, so slot 5 loses its item although
    // nothing received it. Slot 6 was never reached and keeps its mark for a later compound.
    EXPECT_EQ(0, info->LocalStreams().at(5).rpsiMark);
    EXPECT_EQ(1, info->LocalStreams().at(6).rpsiMark);
}

// An APP packet after a bare RR, with one NACK group {high 0, one word:
// low 5 and a 15-bit mask with only the first bit}.
std::vector<uint8_t> AppPacket(uint8_t subtype, uint32_t ssrc)
{
    // The RR takes 8 bytes. The APP length of 4 means 20 more: header, SSRC, name and an 8-byte
    // group holding high half 0, word count 1, low number 5 and mask 0x4000. The stream sees this
    // as nack:5 alone.
    std::vector<uint8_t> d = {0x80, 201, 0, 1, 0, 0, 0x66, 0x66,
                              static_cast<uint8_t>(0x80 | subtype), 204, 0, 4,
                              static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc), 'O', 'V', 'G', 'G',
                              0, 0, 0, 1, 0, 5, 0x40, 0};
    return d;
}

TEST_F(RtcpDispatchTest, AppNackBySubtypeAndSsrc)
{
    // Subtype 22 is passed over in silence even with a known SSRC. Subtype 23 is read as a NACK,
    // and an SSRC without a stream then costs one log line; 0x9999 is the 39321 in that text.
    const struct {
        uint8_t subtype;
        uint32_t ssrc;
        bool nack;
        size_t noStreamLines;
    } cases[] = {{22, kSendLocal, false, 0}, {23, kSendLocal, true, 0}, {23, 0x9999, false, 1}};
    for (const auto& c : cases) {
        ClearEvents();
        Sink::Clear();
        ASSERT_EQ(0, Recv(AppPacket(c.subtype, c.ssrc))) << int(c.subtype);
        EXPECT_EQ(c.nack ? std::vector<std::string>{"nack:5"} : std::vector<std::string>{}, Events())
            << int(c.subtype) << " " << c.ssrc;
        EXPECT_EQ(c.noStreamLines, Sink::Count("No stream is associated with ssrc[39321]."));
    }
}

TEST_F(RtcpDispatchTest, NackSetsImmediateProcessingWithoutAStore)
{
    QueltoErrorCorrectionParams off{0, 0};
    ASSERT_EQ(0, send->SetErrorCorrectionParams(off));
    ASSERT_EQ(nullptr, send->GetNackStore());
    // Checked before the NACK arrives, so that the true below can only come from it.
    EXPECT_FALSE(Conn()->GetImmediateProcess());
    ASSERT_EQ(0, Recv(peer.Nack({tarn::SeqType(7)})));
    EXPECT_TRUE(Conn()->GetImmediateProcess());
}

TEST_F(RtcpDispatchTest, OrsrSecondNumberBySceneAndItsLogSpacing)
{
    // Outside scene 2 only the first number counts.
    peer.sender.SendOrsr(100, 1, kSendLocal, {tarn::SeqType(30), tarn::SeqType()}, 10);
    ASSERT_EQ(0, Recv(peer.Build()));
    EXPECT_EQ(std::vector<std::string>{"orsr:30:-"}, Events());

    ASSERT_EQ(0, Conn()->SetScene(2));
    // The line counts are running totals. The first refusal is logged at once, those at 10000 and
    // 60000 are silent, and the one at 60001 is logged again: more than 60000 must have passed
    // since the last line.
    const struct {
        uint64_t at;
        size_t lines;
    } steps[] = {{0, 1}, {10000, 1}, {60000, 1}, {60001, 2}};
    const uint64_t start = g_now.load();
    Sink::Clear();
    ClearEvents();
    // Each step uses a new number, 40 to 43, so the logged text tells which refusal was written;
    // 40 is the first.
    uint16_t sn = 40;
    for (const auto& st : steps) {
        g_now.store(start + st.at);
        peer.sender.SendOrsr(100 + st.at, 1, kSendLocal, {tarn::SeqType(sn++), tarn::SeqType()}, 10);
        ASSERT_EQ(0, Recv(peer.Build()));
        EXPECT_EQ(st.lines, Sink::Count("Invalid Orsr  sn = ")) << st.at;
    }
    EXPECT_EQ(1u, Sink::Count("Invalid Orsr  sn = 40 ssrc = 21845"));
    // In scene 2 an item without its second number is dropped before the stream, whether or not
    // its line was logged.
    EXPECT_TRUE(Events().empty());
    // With both numbers the item reaches the stream.
    peer.sender.SendOrsr(200000, 1, kSendLocal, {tarn::SeqType(50), tarn::SeqType(49)}, 10);
    ASSERT_EQ(0, Recv(peer.Build()));
    EXPECT_EQ(std::vector<std::string>{"orsr:50:49"}, Events());
}

TEST_F(RtcpDispatchTest, TmmbrRequestsAndNotices)
{
    // While TMMBR mode is off the caller's own request is refused and nothing is queued for
    // sending.
    EXPECT_EQ(-1, Conn()->OnRtcpTmmbrRequest(recv->GetStreamID(), 300));
    EXPECT_EQ(1u, Sink::Count("Not permission, bitrate 300"));
    EXPECT_FALSE(Pending(tarn::RtcpSender::kTmmbr));

    // Outside TMMBR mode a bandwidth change is sent to the peer; without
    // bandwidth notices it is logged as not told to the caller.
    Conn()->OnReceivedTMMBRChanged(500);
    EXPECT_TRUE(Pending(tarn::RtcpSender::kTmmbr));
    EXPECT_EQ(1u, Sink::Count("Transmit tmmbr 500 failed, enable band notify 0"));

    EXPECT_EQ(0, Conn()->SetTmmbrMode(1));
    EXPECT_EQ(1u, Sink::Count("The Caller to send 1"));
    EXPECT_TRUE(Conn()->GetTmmbrMode());
    // The same call that was refused above succeeds once the mode is on. A TMMBR was already
    // pending from the bandwidth change, so the result is what shows that this request was taken.
    EXPECT_EQ(0, Conn()->OnRtcpTmmbrRequest(recv->GetStreamID(), 300));
    // A slot the builder does not know is no success.
    EXPECT_EQ(-1, Conn()->OnRtcpTmmbrRequest(40, 300));

    Conn()->OnRtcpFirRequest(recv->GetStreamID());
    EXPECT_TRUE(Pending(tarn::RtcpSender::kFir));
}

}  // namespace rtcp_test
