// End-to-end runs of loss recovery over the link simulator in real time: a
// sending thread writes frames through the RTP writer and the FEC or RED
// encoder, the simulator's delivery thread feeds the receive side (RTP
// reader, packet store, FEC receiver) and a processing thread runs the
// receiver's events, as a connection's threads do.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/tarn_time.h"
#include "fec/fec_enc_red.h"
#include "fec/fec_receiver.h"
#include "fec_wire.h"
#include "linksim.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "statistics/net_analysis.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::Datagram;

namespace {

using Wrapper = BufferWrapper<RtpPacket>;

// Video packets carry this source id and audio packets carry it plus one.
constexpr uint32_t kSsrc = 0x5eed0002;

// Delay and jitter are in microseconds, so packets take about 15 ms with 3 ms of jitter. Loss is a
// fraction here (0.10 for 10 %), while SendFrame takes it in percent.
linksim::DirectionParams Lossy(double loss)
{
    linksim::DirectionParams p;
    p.delay_us = 15000;
    p.jitter_us = 3000;
    p.loss = loss;
    return p;
}

// The network path's send-time stamp in the first element (bytes 18..27).
void Stamp(Datagram& d, uint32_t n)
{
    // The fixed RTP header is 12 bytes and the extension header 4 more, so elements can start at
    // byte 16. A packet without the extension bit, or too short to hold byte 27, is left alone.
    // With n = 1, byte 18 becomes 13 + 18 = 31; larger sums wrap at 256.
    if (d.size() >= 28 && (d[0] & 0x10) != 0) {
        for (uint32_t i = 18; i < 28; ++i) {
            d[i] = static_cast<uint8_t>(n * 13 + i);
        }
    }
}

// A group's packets have consecutive numbers: k data packets from first on, then m FEC packets,
// all modulo 65536. RunVideo relies on this to work out which numbers belong to the group.
struct GroupRecord {
    uint16_t first;
    uint32_t k, m;
};

// The numbers are kept in the order the frame was cut, so joining the payloads in that order gives
// the frame's bytes again.
struct FrameRecord {
    Datagram bytes;
    std::vector<uint16_t> seqs;
};

// Send side of one video stream: frames divided as the encoder plans them,
// data and FEC packets onto the link.
class VideoSender : public PacketDeliverCallback {
public:
    VideoSender(uint32_t fecType, bool bwe, linksim::Link& link) : m_sender(1), m_link(link), m_bwe(bwe)
    {
        TarnRtpParams params;
        params.pt = 96;
        params.enableBwe = bwe ? 1 : 0;
        // About 536 packets bring the number round to zero.
        params.initSeq = 65000;  // the run wraps the 16-bit numbers
        m_sender.SetRtpParams(params);
        m_sender.SetLocalSsrc(kSsrc);
        m_enc = FecEncBase::Create(fecType, 0, TarnPacketId());
        m_enc->SetFecType(fecType, 0);
        // The encoder asks this object for FEC buffers through AllocateFecPacket and hands them
        // back filled through DeliverFecPacket. Both callback and pool must be set before the
        // first frame is planned.
        m_enc->RegisterDeliverCallback(this);
        m_enc->RegisterPacketPool(&m_pool);
    }

    // Plans the frame first, then cuts, packetises, sends and feeds each piece to the encoder. The
    // network status goes in ahead of the plan so that the plan can take the loss, given in
    // percent, into account.
    void SendFrame(const Datagram& frame, uint32_t ts, float loss, uint32_t divideLength)
    {
        NetworkStatus status;
        status.loss = loss;
        status.rtt = 40;
        status.time = SteadyMS();
        m_enc->UpdateNetworkStatus(status);
        TarnFrameInfo info;
        info.data = const_cast<uint8_t*>(frame.data());
        info.length = static_cast<uint32_t>(frame.size());
        info.timestamp = ts;
        m_enc->SetMaxDivideLength(divideLength);
        FrameFecInfo plan;
        // An empty packet of the same payload type is used to measure the extension header,
        // because the FEC header allowance has to be in the plan before CalcFecInfo chooses the
        // piece length.
        RawPacket probe;
        probe.payloadType = 96;
        uint8_t flags = 0;
        uint32_t extLen = 0;
        m_sender.CalcExtHeaderLen(probe, flags, extLen, false);
        plan.fixedFecHeadLen = m_enc->GetMaxFixedFecHeadLen(static_cast<uint16_t>(extLen));
        ASSERT_EQ(m_enc->CalcFecInfo(info, plan), 0);
        // A zero piece length would keep the loop below from advancing. A failed assertion leaves
        // just this method, so RunVideo has to check for it.
        ASSERT_GT(plan.nalDivLen, 0u);
        FrameRecord rec;
        rec.bytes = frame;
        for (uint32_t off = 0; off < frame.size(); off += plan.nalDivLen) {
            // The last piece takes what is left: 2500 bytes at a piece length of 1000 give 1000,
            // 1000 and 500, and the third piece gets the marker because 2000 + 500 reaches the
            // end.
            uint32_t len = std::min<uint32_t>(plan.nalDivLen, static_cast<uint32_t>(frame.size()) - off);
            bool last = off + len >= frame.size();
            Wrapper* w = m_pool.AcquireBuffer(0);
            *w->GetElement() = RtpPacket();
            // This reference keeps the wrapper in use until the packet has been sent and given to
            // the encoder.
            w->IncReference();
            RawPacket raw;
            raw.payloadType = 96;
            raw.timestamp = ts;
            raw.marker = last ? 1 : 0;
            raw.AddPiece(frame.data() + off, len);
            ExtE2EInfo e2e;
            ASSERT_EQ(m_sender.BuildPacket(raw, *w->GetElement(), e2e), 0);
            RtpPacket* p = w->GetElement();
            rec.seqs.push_back(p->seqNum.LowSeqNum());
            // The data packet goes out before the encoder sees it, because the input of the last
            // piece may produce FEC packets whose numbers must follow the data. Send gets a copy,
            // so the path's stamp does not reach the bytes the encoder covers.
            Send(Datagram(p->data, p->data + p->length), p->seqNum.LowSeqNum());
            m_enc->InputPacket(*w, last);
            w->DecReference();
        }
        frames.push_back(std::move(rec));
    }

    int32_t DeliverRawPacket(RawPacket&) override { return 0; }
    // Gives the encoder an empty packet and the room to leave for the RTP header. The payload type
    // and FEC flag are set on the probe so that the extension is sized for an FEC packet and not
    // for a media packet.
    Wrapper* AllocateFecPacket(bool, uint32_t& headerLength) override
    {
        RawPacket raw;
        raw.payloadType = kFecPayloadType;
        raw.fecFlag = 1;
        uint8_t flags = 0;
        uint32_t extLen = 0;
        m_sender.CalcExtHeaderLen(raw, flags, extLen, false);
        headerLength = kRtpHeaderLen + extLen;
        Wrapper* w = m_pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        // The reference goes to the encoder along with the wrapper; DeliverFecPacket does not drop
        // it.
        w->IncReference();
        return w;
    }
    int32_t DeliverFecPacket(Wrapper& w, bool) override
    {
        RtpPacket* p = w.GetElement();
        // The group's values are copied out before BuildFecPacket works on the same packet.
        uint16_t k = p->fecK, m = p->fecM, index = p->fecIndex;
        m_sender.BuildFecPacket(*p, false);
        // The first FEC packet takes the number right after the group's k data packets, so going
        // back k gives the group's start. The cast handles the wrap: number 3 with k = 10 gives
        // 65529.
        if (index == 0) {
            groups.push_back({static_cast<uint16_t>(p->seqNum.LowSeqNum() - k), k, m});
        }
        Send(Datagram(p->data, p->data + p->length), p->seqNum.LowSeqNum());
        return 0;
    }

    // Keyed by the 16-bit number, so a run must send fewer than 65536 packets or later ones would
    // replace earlier ones.
    std::map<uint16_t, Datagram> sent;  // as written, before the path's stamp
    std::vector<GroupRecord> groups;
    std::vector<FrameRecord> frames;

private:
    void Send(Datagram d, uint16_t seq)
    {
        // The copy is stored before stamping, since rebuilt packets are compared with the
        // unstamped bytes.
        sent[seq] = d;
        if (m_bwe) {
            Stamp(d, seq);
        }
        m_link.Send(0, d.data(), d.size());
    }

    // Declared ahead of the encoder, so it is destroyed after it; the encoder was given a pointer
    // to this pool.
    BufferPool<RtpPacket> m_pool;
    RtpSender m_sender;
    std::unique_ptr<FecEncBase> m_enc;
    linksim::Link& m_link;
    bool m_bwe;
};

// Receive side of one video stream.
class VideoReceiver : public FecEventProcessCallback {
public:
    VideoReceiver(uint32_t fecType, bool bwe) : m_store(std::make_shared<PacketBuffer>())
    {
        TarnRtpParams params;
        params.enableBwe = bwe ? 1 : 0;
        m_rtp.SetRtpParams(params);
        // The store is shared with the FEC receiver and works on 16-bit numbers, which is why
        // OnDatagram brings each packet's number into that mode before storing it.
        m_store->EnableBigSeqNum(false);
        m_recv = FecReceiver::Create(fecType, 0, TarnPacketId());
        m_recv->RegisterPacketBuffer(m_store);
        m_recv->RegisterPacketPool(&m_pool);
        m_recv->RegisterEventCallback(this);
    }

    // The link's delivery thread.
    void OnDatagram(const uint8_t* data, size_t len)
    {
        Wrapper* w = m_pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        w->IncReference();
        RtpPacket* p = w->GetElement();
        // A datagram that does not parse is dropped: its wrapper is released and neither the store
        // nor the FEC receiver sees it.
        if (m_rtp.InputPacket(data, static_cast<uint32_t>(len), *p) == 0) {
            // FEC packets carry the big-sequence element; a stream numbering
            // in 16 bits keeps every packet in that one mode.
            p->seqNum.SetHighToNomal();
            {
                // The lock covers just the map write. OnRecoverdPackets takes the same mutex,
                // which is not recursive, so holding it across InputPacket would deadlock if
                // packets were reported from inside that call.
                std::lock_guard<std::mutex> g(m_mutex);
                received[p->seqNum.LowSeqNum()] = Datagram(data, data + len);
            }
            // The exchange returns false once, so the first packet to arrive, not necessarily the
            // first one sent, sets the starting number and timestamp.
            if (!m_buildSet.exchange(true)) {
                m_recv->UpdateBuildInfo(p->seqNum, p->timestamp);
            }
            // The packet is stored before the FEC receiver is told of it, because that receiver
            // uses this same store.
            m_store->InputPacket(p->seqNum, w);
            QueltoStreamFrameStatus status = kStreamFrameNone;
            m_recv->InputPacket(*w, status);
        }
        w->DecReference();
    }

    // The processing thread.
    void Process() { m_recv->ProcessEvent(SteadyMS()); }

    // Counted rather than acted on; RunVideo expects the count to be zero at the end.
    void NeedKeyFrame() override { ++keyFrames; }
    void OnRecoverdPackets(FecPacketList& packets) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (Wrapper* w : packets) {
            RtpPacket* p = w->GetElement();
            EXPECT_EQ(p->recovered, 1);
            EXPECT_EQ(p->bweFlag, 0);  // no send time of its own
            // The list may hold rebuilt FEC packets too. Keeping media packets alone makes the
            // recovered count a count of media.
            if (p->fecFlag == 0) {
                recovered[p->seqNum.LowSeqNum()] = Datagram(p->data, p->data + p->length);
            }
        }
    }

    // Guards the two maps below, which are filled from receive-side callbacks and read by RunVideo
    // at the end.
    std::mutex m_mutex;
    std::map<uint16_t, Datagram> received;
    std::map<uint16_t, Datagram> recovered;
    std::atomic<int> keyFrames{0};

private:
    // Declared before the store and the FEC receiver so that it outlives them; members are
    // destroyed in reverse order.
    BufferPool<RtpPacket> m_pool;
    RtpReceiver m_rtp;
    std::shared_ptr<PacketBuffer> m_store;
    std::unique_ptr<FecReceiver> m_recv;
    std::atomic<bool> m_buildSet{false};
};

// Runs fn on its own thread every period until stopped.
class Ticker {
public:
    // The first call comes at once, and the period is the pause between calls, so the real
    // interval is the period plus the time fn takes.
    Ticker(std::chrono::milliseconds period, std::function<void()> fn)
        : m_thread([this, period, fn] {
              while (!m_stop) {
                  fn();
                  std::this_thread::sleep_for(period);
              }
          })
    {
    }
    ~Ticker() { Stop(); }
    // Waits for a running fn and for the rest of its sleep. The joinable check lets the destructor
    // call this again after an explicit stop.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // Must stay declared before the thread: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct VideoRun {
    uint32_t fecType;
    bool bwe;
    uint32_t frames;
    uint32_t keyBytes;     // every 25th frame
    // Must be above 2000, because RunVideo takes a remainder by interBytes - 2000. With 16000 the
    // sizes run from 2000 to 15999.
    uint32_t interBytes;   // at most, the others
    uint32_t divideLength;
};

struct VideoResult {
    uint32_t groups = 0, decodable = 0, undecodable = 0;
    uint32_t framesExact = 0, framesLost = 0;
    uint32_t recovered = 0;
    uint32_t largestGroup = 0;
};

// Runs one stream, then compares what arrived and what was rebuilt with the sender's records. The
// result comes back through a reference because gtest's ASSERT macros need a function that returns
// void.
void RunVideo(const VideoRun& run, double loss, VideoResult& res)
{
    // Loss applies to direction 0, from sender to receiver. The seed depends on the FEC type, so a
    // type draws from the same random sequence in every run.
    linksim::Link link(Lossy(loss), Lossy(0.0), 31 + run.fecType, linksim::Clock::RealTime);
    VideoSender sender(run.fecType, run.bwe, link);
    VideoReceiver receiver(run.fecType, run.bwe);
    link.SetReceiver(1, [&](int, const uint8_t* d, size_t n, uint64_t) { receiver.OnDatagram(d, n); });
    link.Start();
    {
        // The inner block ends with this ticker joined, so the checks after it run with no
        // processing thread left.
        Ticker process(std::chrono::milliseconds(5), [&] { receiver.Process(); });
        std::mt19937 rng(run.fecType * 101);
        for (uint32_t f = 0; f < run.frames; ++f) {
            uint32_t size = f % 25 == 0 ? run.keyBytes : 2000 + rng() % (run.interBytes - 2000);
            Datagram frame(size);
            for (uint8_t& b : frame) {
                b = static_cast<uint8_t>(rng());
            }
            sender.SendFrame(frame, 3000u * f, static_cast<float>(loss * 100.0), run.divideLength);
            // A fatal failure inside SendFrame returns from that method alone. Breaking out,
            // rather than returning, still lets the link drain and stop.
            if (::testing::Test::HasFatalFailure()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // 120 ms is well above the 15 ms delay and its jitter. The ticker then keeps going for 20
        // ms after the link stops, to handle events from the last arrivals.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // drain the link
        link.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last pass, made on this thread now that the ticker has ended.
    receiver.Process();

    std::lock_guard<std::mutex> g(receiver.m_mutex);
    for (const auto& [seq, bytes] : receiver.recovered) {
        auto it = sender.sent.find(seq);
        ASSERT_NE(it, sender.sent.end());
        // Rebuilt packets carry what the encoder covered: the packet as
        // written, with the send-time bytes the path stamps left at zero.
        ASSERT_EQ(bytes, it->second) << "seq " << seq;
        ++res.recovered;
    }
    std::map<uint16_t, bool> groupOk;
    for (const GroupRecord& gr : sender.groups) {
        uint32_t in = 0;
        // Counts data and FEC arrivals alike. The cast keeps the numbers right across the wrap:
        // first 65530 plus 10 is looked up as 4.
        for (uint32_t i = 0; i < gr.k + gr.m; ++i) {
            in += receiver.received.count(static_cast<uint16_t>(gr.first + i)) ? 1 : 0;
        }
        ++res.groups;
        res.largestGroup = std::max(res.largestGroup, gr.k + gr.m);
        // Any k of the k + m packets are expected to suffice. With k = 10 and m = 3, three losses
        // leave 10 and the group must be complete; four leave 9 and no rebuilding is demanded.
        bool decodable = in >= gr.k;
        (decodable ? res.decodable : res.undecodable) += 1;
        for (uint32_t i = 0; i < gr.k; ++i) {
            uint16_t seq = static_cast<uint16_t>(gr.first + i);
            bool have = receiver.received.count(seq) || receiver.recovered.count(seq);
            if (decodable) {
                EXPECT_TRUE(have) << "group " << gr.first << " k " << gr.k << " m " << gr.m << " in " << in
                                  << " lost seq " << seq;
            }
        }
    }
    for (const FrameRecord& fr : sender.frames) {
        Datagram rebuilt;
        bool complete = true;
        for (uint16_t seq : fr.seqs) {
            const Datagram* d = nullptr;
            // Either copy will do: the stamp changes extension bytes only, and those are skipped
            // below.
            if (receiver.recovered.count(seq)) {
                d = &receiver.recovered[seq];
            } else if (receiver.received.count(seq)) {
                d = &receiver.received[seq];
            }
            if (d == nullptr) {
                complete = false;
                break;
            }
            // Bytes 14 and 15 hold the extension's length in 32-bit words, not counting its own
            // 4-byte header. Three words give 12 + 4 + 12 = 28 bytes ahead of the payload; without
            // the extension bit it is 12.
            uint32_t hdr = 12 + (((*d)[0] & 0x10) ? 4 + 4 * ((static_cast<uint32_t>((*d)[14]) << 8) | (*d)[15]) : 0);
            rebuilt.insert(rebuilt.end(), d->begin() + hdr, d->end());
        }
        if (complete) {
            EXPECT_EQ(rebuilt, fr.bytes);
            ++res.framesExact;
        } else {
            ++res.framesLost;
        }
    }
    EXPECT_EQ(receiver.keyFrames.load(), 0);
}

}  // namespace

// Type 1 with the BWE element on and NACK off at 10 % random loss: every
// group the loss left decodable comes back byte-exact; the groups it did not
// stay within what the redundancy table promises (one in a thousand at the
// column used, taken loosely for a short run).
TEST(FecEndToEnd, VideoType1AtTenPercentLoss)
{
    VideoResult res;
    RunVideo({1, true, 150, 60000, 16000, 1200}, 0.10, res);
    EXPECT_GT(res.groups, 100u);
    EXPECT_GT(res.recovered, 50u);
    // The fixed 2 keeps a short run from failing on a couple of unlucky groups: 150 groups allow 2
    // + 1 = 3.
    EXPECT_LE(res.undecodable, 2u + res.groups / 100);
    // Decodable groups must have their data packets, so a lost frame implies an undecodable group.
    // The bound relies on a group not spanning two frames.
    EXPECT_LE(res.framesLost, res.undecodable);
    std::printf("type 1: %u groups, %u undecodable, %u packets rebuilt, %u frames exact, %u lost\n", res.groups,
                res.undecodable, res.recovered, res.framesExact, res.framesLost);
}

// Type 2 (BWE element off) with 200 KB key frames cut small: their groups
// pass 255 packets, so they use the long header and the larger field.
TEST(FecEndToEnd, VideoType2WithLargeKeyFrames)
{
    VideoResult res;
    // 200000 bytes in pieces of at most 700 need at least 286 data packets, and a run of 100
    // frames has four such key frames, at 0, 25, 50 and 75.
    RunVideo({2, false, 100, 200000, 30000, 700}, 0.10, res);
    EXPECT_GT(res.largestGroup, 255u);
    EXPECT_GT(res.groups, 60u);
    EXPECT_GT(res.recovered, 50u);
    EXPECT_LE(res.undecodable, 2u + res.groups / 100);
    EXPECT_LE(res.framesLost, res.undecodable);
    std::printf("type 2: %u groups, %u undecodable, %u packets rebuilt, %u frames exact, %u lost\n", res.groups,
                res.undecodable, res.recovered, res.framesExact, res.framesLost);
}

namespace {

// Send side of one audio stream: Opus packets inside RED packets, the
// depth following the loss reports the receive side returns.
class AudioSender : public PacketDeliverCallback {
public:
    explicit AudioSender(linksim::Link& link) : m_sender(2), m_red(0, TarnPacketId()), m_link(link)
    {
        TarnRtpParams params;
        params.pt = 111;
        params.enableBwe = 0;
        m_sender.SetRtpParams(params);
        // A source id of its own, one above the video stream's.
        m_sender.SetLocalSsrc(kSsrc + 1);
        m_red.RegisterPacketPool(&m_pool);
        m_red.RegisterDeliverCallback(this);
        m_red.SetInitSeq(40000);
        uint32_t encoderKbps = 0;
        // The value in encoderKbps is not passed on to Opus, which stays at the 24000 bit/s set
        // below.
        m_red.SetBandWidth(96, encoderKbps);
        int err = 0;
        m_opus = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(m_opus, OPUS_SET_BITRATE(24000));
    }
    ~AudioSender() override { opus_encoder_destroy(m_opus); }

    // One 20-ms frame; returns its media sequence number.
    uint16_t SendFrame(uint32_t n)
    {
        // A 440 Hz tone whose phase follows n, so consecutive frames join without a jump. 960
        // samples at 48 kHz are 20 ms.
        int16_t pcm[960];
        for (int i = 0; i < 960; ++i) {
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (n * 960 + i) / 48000.0));
        }
        uint8_t coded[1500];
        int32_t len = opus_encode(m_opus, pcm, 960, coded, sizeof(coded));
        EXPECT_GT(len, 0);
        Wrapper* w = m_pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        w->IncReference();
        RawPacket raw;
        raw.payloadType = 111;
        raw.timestamp = 960 * n;
        // A negative length is an Opus error. Using zero then avoids turning it into a huge
        // unsigned length, and the failed expectation above still marks the test.
        raw.AddPiece(coded, static_cast<uint32_t>(len > 0 ? len : 0));
        ExtE2EInfo e2e;
        m_sender.BuildPacket(raw, *w->GetElement(), e2e);
        uint16_t seq = w->GetElement()->seqNum.LowSeqNum();
        {
            // Queued reports are applied here, on the sending thread, so the RED encoder is not
            // touched from the reporting thread. They go in before the packet does, so a changed
            // depth can already apply to it.
            std::lock_guard<std::mutex> g(m_reportMutex);
            for (const AudioNetInfo& r : m_reports) {
                m_red.UpdataNetInfo(r);
                ++reportsApplied;
            }
            m_reports.clear();
        }
        m_red.InputPacket(*w, true);
        w->DecReference();
        // This is the number m_sender gave the media packet, not the number of the RED packet
        // around it; the latter is started separately by SetInitSeq.
        return seq;
    }

    // The receive side's report, as RTCP would carry it.
    void Report(const AudioNetInfo& info)
    {
        std::lock_guard<std::mutex> g(m_reportMutex);
        m_reports.push_back(info);
    }

    int32_t DeliverRawPacket(RawPacket&) override { return 0; }
    int32_t DeliverRedPacket(Wrapper& w) override
    {
        RtpPacket* p = w.GetElement();
        m_link.Send(0, p->data, p->length);
        return 0;
    }

    uint32_t Depth() const { return m_red.GetRedNum(); }
    std::atomic<uint32_t> reportsApplied{0};

private:
    BufferPool<RtpPacket> m_pool;
    RtpSender m_sender;
    FecEncRed m_red;
    linksim::Link& m_link;
    OpusEncoder* m_opus = nullptr;
    std::mutex m_reportMutex;
    std::vector<AudioNetInfo> m_reports;
};

class AudioReceiver : public FecEventProcessCallback {
public:
    AudioReceiver() : m_red(0, TarnPacketId()), m_analysis(TarnPacketId(), NetAnalysis::kAudioStream)
    {
        m_red.RegisterPacketPool(&m_pool);
        m_red.RegisterEventCallback(this);
    }

    void OnDatagram(const uint8_t* data, size_t len, uint64_t nowUs)
    {
        RTPHeader header;
        if (m_rtp.ParseRtpHeader(data, static_cast<uint32_t>(len), header) != 0) {
            return;
        }
        bool retransmitted = false;
        // The analysis sees the header before RED is unpacked, so it measures loss on the network
        // and not what remains after recovery. Time is passed in milliseconds.
        m_analysis.IncomingPacket(static_cast<uint32_t>(nowUs / 1000), header, retransmitted);
        Wrapper* w = m_pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        w->IncReference();
        if (m_rtp.InputPacket(header, *w->GetElement(), true) == 0) {
            w->GetElement()->redFlag = 1;
            QueltoStreamFrameStatus status = kStreamFrameNone;
            // The RED packet itself should be used up here; the media packets inside it come out
            // through OnRecoverdPackets.
            EXPECT_EQ(m_red.InputPacket(*w, status), kFecRecvConsumed);
        }
        w->DecReference();
    }

    bool TakeReport(AudioNetInfo& info) { return m_analysis.GetAudioNetInfo(info) != kAudioNetInfoNone; }

    void NeedKeyFrame() override {}
    void OnRecoverdPackets(FecPacketList& packets) override
    {
        std::lock_guard<std::mutex> g(mutex);
        for (Wrapper* w : packets) {
            // A set, so a media packet that arrives both directly and as a redundant copy counts
            // once.
            media.insert(w->GetElement()->seqNum.LowSeqNum());
        }
    }

    std::mutex mutex;
    std::set<uint16_t> media;

private:
    BufferPool<RtpPacket> m_pool;
    RtpReceiver m_rtp;
    RedFecReceiver m_red;
    NetAnalysis m_analysis;
};

}  // namespace

// Opus with RED at 20 % random loss: once the depth has settled (after 20
// reports) under 2 % of the media packets stay lost after unpacking.
TEST(FecEndToEnd, OpusWithRedAtTwentyPercentLoss)
{
    linksim::Link link(Lossy(0.20), Lossy(0.0), 77, linksim::Clock::RealTime);
    AudioSender sender(link);
    AudioReceiver receiver;
    link.SetReceiver(1, [&](int, const uint8_t* d, size_t n, uint64_t now) { receiver.OnDatagram(d, n, now); });
    link.Start();
    std::vector<uint16_t> measured;
    {
        // Audio runs ten times faster than real time; reports come every
        // 100 ms, one per 50 packets as the receive side counts them.
        Ticker reports(std::chrono::milliseconds(100), [&] {
            AudioNetInfo info;
            if (receiver.TakeReport(info)) {
                sender.Report(info);
            }
        });
        // Twenty reports take about 2 s, or 1000 packets, and 1500 measured ones follow, so 6000
        // leaves ample room. If reports fail to come, the loop ends anyway and the size assertion
        // below fails.
        for (uint32_t n = 0; n < 6000; ++n) {
            // Read before SendFrame, which may apply reports, so the packet that brings in the
            // twentieth report is not yet measured.
            bool settled = sender.reportsApplied.load() >= 20;
            uint16_t seq = sender.SendFrame(n);
            if (settled) {
                measured.push_back(seq);
            }
            if (measured.size() >= 1500) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
        }
        // Later packets carry copies of the last measured ones.
        for (uint32_t n = 0; n < 15; ++n) {
            // The jump in n keeps these timestamps ahead of those from the main loop. Their
            // numbers are not added to the measured list.
            sender.SendFrame(100000 + n);
        }
        // Until the link has delivered everything sent, within a generous
        // bound; stopping it then waits for the last delivery's handling.
        uint64_t due = 0;
        // Ends as soon as nothing is waiting for delivery, or after about 10 s.
        for (int i = 0; i < 1000 && link.NextDelivery(&due); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        link.Stop();
    }
    ASSERT_GE(measured.size(), 1500u);
    uint32_t lost = 0;
    {
        std::lock_guard<std::mutex> g(receiver.mutex);
        for (uint16_t seq : measured) {
            // At most 6015 packets are sent, so a 16-bit number identifies one packet without
            // ambiguity.
            lost += receiver.media.count(seq) ? 0 : 1;
        }
    }
    double rate = static_cast<double>(lost) / measured.size();
    std::printf("RED: depth %u, %u of %zu media packets lost after unpacking (%.2f %%), network loss %.1f %%\n",
                sender.Depth(), lost, measured.size(), rate * 100.0,
                100.0 * link.Stats(0).lost / std::max<uint64_t>(1, link.Stats(0).sent));
    // Checks that the reports led to redundancy in use, so the low loss rate is not credited to a
    // stream sent without copies.
    EXPECT_GE(sender.Depth(), 1u);
    // The limit is strict: of 1500 measured packets, 29 lost pass and 30 lost, exactly 0.02, do
    // not.
    EXPECT_LT(rate, 0.02);
}
