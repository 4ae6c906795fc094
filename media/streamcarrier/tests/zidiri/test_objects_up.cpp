// The sending object and the engine's codec hooks, driven the way the stream
// adapter drives them, with recording callbacks and a virtual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "zidiri_test_util.h"
#include "znaa_zidiri_up_impl.h"

using namespace zidiritest;

namespace {

// Capturing is switched on for this whole program, into a temporary folder,
// before any capture writer reads the setting.
struct CaptureFolder {
    // Empty when the folder could not be made. Capturing then stays off, nothing is removed at the
    // end, and the capture test fails on its first check.
    std::string dir;
    CaptureFolder()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/zidiri_objects_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir = tmpl;
            setenv(RTPDUMP_SWITCH_ENV, "1", 1);
            RtpDump::RtpDumpSetPath(dir);
        }
    }
    ~CaptureFolder()
    {
        // With an error code remove_all reports failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ec);
        }
    }
};
// Constructed before main and destroyed after it, so the folder outlives all tests.
CaptureFolder g_capture;

// One packet without its 8-byte record header.
struct Captured {
    Bytes bytes;
    bool isRtcp;
};

// The records of one capture file: text line, 16-byte header, then length, RTP length, offset, packet.
std::vector<Captured> ReadCapture(const std::string& name)
{
    std::ifstream in(g_capture.dir + "/rtpdump_" + name + ".rtp", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A missing file
    // gives an empty buffer and so an empty result.
    const Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Captured> out;
    size_t at = 0;
    while (at < f.size() && f[at] != '\n') {
        ++at;
    }
    // Skips the newline and the binary header. If no newline was found, this lands past the end
    // and the loop below does not run.
    at += 1 + 16;
    while (at + 8 <= f.size()) {
        // Big-endian, and it includes the 8 bytes of record header: a 30-byte packet is stored
        // with 38, and its bytes run from at + 8 to at + 38.
        const size_t len = (f[at] << 8) | f[at + 1];
        const size_t plen = (f[at + 2] << 8) | f[at + 3];
        // Stops at a record cut off by the end of the file. Refusing lengths under 8 also makes
        // sure that each round moves forward.
        if (len < 8 || at + len > f.size()) {
            break;
        }
        // A recorded RTP length of zero marks the packet as RTCP.
        out.push_back({Bytes(f.begin() + at + 8, f.begin() + at + len), plen == 0});
        at += len;
    }
    return out;
}

// The encoder as the engine sees it: an Opus record, changes accepted or refused as told.
struct OpusCodec : ZidIRICodecEventCallback {
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    std::vector<_ZNA_ZIDIRI_CODEC_PARAMS_STRU> sets;
    // A non-zero value is returned as the refusal, and codec and sets stay untouched. getResult
    // does the same for reads and leaves the caller's record alone.
    int32_t setResult = 0;
    int32_t getResult = 0;

    explicit OpusCodec(uint32_t rate = 16000)
    {
        memset(&codec, 0, sizeof(codec));
        strcpy(codec.name, "opus");
        codec.payloadType = 112;
        codec.sampleRate = rate;
        codec.channels = 1;
        // Rate and packet size match the parameter sets below: 16000 / 50 = 320 samples with 30000
        // bit/s, 48000 / 50 = 960 samples with 64000 bit/s. Both packets last 20 ms.
        codec.bitRate = rate == 16000 ? 30000 : 64000;
        codec.packetSize = rate / 50;
    }
    int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* c) override
    {
        if (setResult != 0) {
            return setResult;
        }
        sets.push_back(*c);
        codec = *c;
        return 0;
    }
    int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* c) override
    {
        if (getResult == 0) {
            *c = codec;
        }
        return getResult;
    }
};

// Copies each packet during the callback, so tests can read the bytes after the object has moved
// on.
struct Recorder : SendDataCallback {
    struct Out {
        Bytes bytes;
        uint32_t isRtcp;
    };
    std::vector<Out> up;
    int notified = 0;
    int OnDownStreamProcessedData(PacketData) override { return 0; }
    int OnUpStreamProcessedData(PacketData d) override
    {
        up.push_back({Bytes(d.data, d.data + d.len), d.isRtcp});
        return 0;
    }
    int NotifySendFrame() override { return ++notified, 0; }
    // Returns copies in sending order, which stay valid after up is cleared or the recorder is
    // gone.
    std::vector<Bytes> Rtp() const
    {
        std::vector<Bytes> r;
        for (const Out& o : up) {
            if (o.isRtcp == 0) {
                r.push_back(o.bytes);
            }
        }
        return r;
    }
};

// Builds a frame that only points at data, so the caller keeps the buffer alive through
// InputFrame. The timestamp follows from the index: frame 3 at 320 samples gets 960.
EncodedFrame Frame(const uint8_t* data, uint32_t len, uint32_t index, uint32_t samples = 320)
{
    EncodedFrame f;
    memset(&f, 0, sizeof(f));
    f.payloadType = 112;
    f.newSequence = 1;
    f.timestampOffset = index * samples;
    f.data = data;
    f.length = len;
    return f;
}

// Packet sizes are in samples at the codec's rate: 640 and 320 are 40 and 20 ms at 16 kHz, 2880
// and 960 in the next set are 60 and 20 ms at 48 kHz. The seventh value is the redundancy depth.
const ZidIRIParam kParams16k = {1, 30000, 10000, 120000, 640, 320, 2, 10, 950, 50};
const ZidIRIParam kParams48k = {1, 64000, 32000, 280000, 2880, 960, 3, 10, 950, 40};

// A started sending object with its callbacks.
struct Sender {
    VirtualClock clock;
    LogCapture log;
    OpusCodec codec;
    Recorder out;
    // Declared last, so it is destroyed first, while the codec and the recorder it was given still
    // exist.
    std::unique_ptr<ZnaaZidIRIUp> up{ZnaaZidIRIUp::Create()};

    // Init comes first because the other setup calls answer -4 before it. With start false the
    // object stays initialised but not running, which the parameter and loss tests need.
    explicit Sender(uint32_t ssrc = 0x1234, bool start = true)
    {
        EXPECT_EQ(0, up->Init(ssrc, &codec));
        EXPECT_EQ(0, up->RegisterSendDataCallback(&out));
        EXPECT_EQ(0, up->EnableRTCP(true));
        EXPECT_EQ(0, up->EnableRtpExtension(true));
        EXPECT_EQ(0, up->SetZidIRIParams(kParams16k));
        EXPECT_EQ(0, up->SetRedundancyPT(127));
        EXPECT_EQ(0, up->SetRedundancyPTMode(ZNA_ZIDIRI_RED_MODE_ALWAYS));
        if (start) {
            EXPECT_EQ(0, up->Start());
        }
    }
    // Relies on Create building a ZnaaZidIRIUpImpl, as static_cast checks nothing at run time.
    ZnaaZidIRIUpImpl* impl() { return static_cast<ZnaaZidIRIUpImpl*>(up.get()); }
};

}  // namespace

TEST(ZidiriCodecHooks, ResultsAndLogLines)
{
    LogCapture log;
    OpusCodec codec;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c = codec.codec;
    c.bitRate = 24000;
    c.lossHint = 7;
    // A missing hook gives -3, while a hook that fails gives -1 whatever code it returned; the
    // hook's own 5 or 9 appears only in the log.
    EXPECT_EQ(-3, ZidIRISetSendCodec(nullptr, &c));
    EXPECT_EQ(-3, ZidIRIGetSendCodec(nullptr, &c));
    EXPECT_EQ(0, ZidIRISetSendCodec(&codec, &c));
    // The line starts with name, sample rate, bit rate, packet size, payload type and loss hint,
    // so the 24000 and 7 set above must show up in it.
    EXPECT_TRUE(log.Contains(" ZidIRISetSendCodec opus 16000 24000 320 112 7 1 0"));
    ASSERT_EQ(1u, codec.sets.size());
    EXPECT_EQ(24000u, codec.codec.bitRate);

    codec.setResult = 5;
    EXPECT_EQ(-1, ZidIRISetSendCodec(&codec, &c));
    EXPECT_TRUE(log.Contains("ZidIRISetSendCodec failed 5"));
    codec.getResult = 9;
    EXPECT_EQ(-1, ZidIRIGetSendCodec(&codec, &c));
    EXPECT_TRUE(log.Contains("ZidIRIGetSendCodec GetCurrentCodec failed 9"));
    codec.getResult = 0;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU read;
    memset(&read, 0, sizeof(read));
    EXPECT_EQ(0, ZidIRIGetSendCodec(&codec, &read));
    EXPECT_STREQ("opus", read.name);
    // Still the rate from the accepted change; the refused one left the record alone.
    EXPECT_EQ(24000u, read.bitRate);
}

// Walks the states as State() numbers them: 0 created, 1 initialised, 2 started. A call that does
// not fit the state returns -4, and a stopped object can be started again without a new Init.
TEST(ZidiriSendObject, StateMachine)
{
    VirtualClock clock;
    OpusCodec codec;
    std::unique_ptr<ZnaaZidIRIUp> up(ZnaaZidIRIUp::Create());
    auto* impl = static_cast<ZnaaZidIRIUpImpl*>(up.get());
    ZidIRIParam p = kParams16k;
    // Nothing but Init works in the created state.
    EXPECT_EQ(-4, up->Start());
    EXPECT_EQ(-4, up->Stop());
    EXPECT_EQ(-4, up->UnInit());
    EXPECT_EQ(-4, up->SetZidIRIParams(p));
    EXPECT_EQ(-4, up->EnableRTCP(true));
    EXPECT_EQ(-4, up->EnableRtpExtension(true));
    EXPECT_EQ(-4, up->SendFrame());
    _ZNA_ZIDIRI_STATISTICS_STRU st;
    EXPECT_EQ(-4, up->GetNetStatistics(&st));

    EXPECT_EQ(0, up->Init(0xFFFFFFFFu, &codec));
    EXPECT_EQ(-4, up->Init(1, &codec));
    EXPECT_EQ(-4, up->Stop());
    RtcpReceiverReport rep;
    EXPECT_EQ(-4, up->GetRemoteRtcpReports(&rep));
    EXPECT_EQ(0, up->Start());
    EXPECT_EQ(2, impl->State());
    EXPECT_EQ(-4, up->Start());
    EXPECT_EQ(0, up->GetRemoteRtcpReports(&rep));
    EXPECT_EQ(0, up->Stop());
    EXPECT_EQ(-4, up->Stop());
    EXPECT_EQ(0, up->Start());
    EXPECT_EQ(0, up->UnInit());  // stops first
    EXPECT_EQ(0, impl->State());
    EXPECT_EQ(-4, up->UnInit());

    // Start needs a codec it can read.
    EXPECT_EQ(0, up->Init(7, nullptr));
    // Init takes a null hook without complaint; the lack shows only here. The result is -1 and not
    // -4, because the state was right and reading the codec failed.
    EXPECT_EQ(-1, up->Start());
    EXPECT_EQ(0, up->UnInit());
    codec.getResult = 3;
    EXPECT_EQ(0, up->Init(7, &codec));
    EXPECT_EQ(-1, up->Start());
    // A failed Start leaves the object initialised, not started.
    EXPECT_EQ(1, impl->State());
}

TEST(ZidiriSendObject, InputLossIsCountedAndLoggedSparsely)
{
    // Before Start, and started without a send callback: the same loss count.
    for (const bool started : {false, true}) {
        // A new object in each round, so that the count starts from 1 again.
        Sender s(0x1234, started);
        if (started) {
            s.up->RegisterSendDataCallback(nullptr);
        }
        s.log.Clear();
        const uint8_t payload[40] = {};
        for (uint32_t i = 0; i < 400; ++i) {
            EXPECT_EQ(-4, s.up->InputFrame(Frame(payload, sizeof(payload), i)));
        }
        std::vector<std::string> lines;
        for (const LogLine& l : s.log.Lines()) {
            // rfind with position 0 matches only at the start of the line.
            if (l.text.rfind("lossCount ", 0) == 0) {
                lines.push_back(l.text);
            }
        }
        std::vector<std::string> want;
        // The first ten losses are logged one by one, then each multiple of 200, so 400 refused
        // frames give twelve lines. Comparing the whole list also catches a line too many.
        for (int i = 1; i <= 10; ++i) {
            want.push_back("lossCount " + std::to_string(i));
        }
        want.push_back("lossCount 200");
        want.push_back("lossCount 400");
        EXPECT_EQ(want, lines) << "started " << started;
    }
}

TEST(ZidiriSendObject, FramesGoOutInOrderAndThePoolBounds)
{
    Sender s;
    uint8_t payload[80];
    for (size_t i = 0; i < sizeof(payload); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    // Fills the pool: fifteen frames fit while nothing is sent, and the sixteenth gets -1. Each
    // accepted frame causes one NotifySendFrame.
    for (uint32_t i = 0; i < 15; ++i) {
        ASSERT_EQ(0, s.up->InputFrame(Frame(payload, sizeof(payload), i)));
    }
    EXPECT_EQ(15, s.out.notified);
    EXPECT_EQ(-1, s.up->InputFrame(Frame(payload, sizeof(payload), 15)));
    EXPECT_TRUE(s.log.Contains("NetSend Packetpool is full!"));
    EXPECT_EQ(0, s.up->SendRtpScheduleTest());
    const std::vector<Bytes> rtp = s.out.Rtp();
    ASSERT_EQ(15u, rtp.size());
    for (size_t i = 1; i < rtp.size(); ++i) {
        // Sequence numbers are 16 bits and wrap: 65530 + 10 has to compare equal to 4. Only
        // distances from the first packet are checked, so the starting values do not matter.
        EXPECT_EQ(static_cast<uint16_t>(SeqOf(rtp[0]) + i), SeqOf(rtp[i]));
        EXPECT_EQ(TsOf(rtp[0]) + 320u * i, TsOf(rtp[i]));
    }
    // The pool is free again; an oversized frame is refused and leaves nothing queued.
    std::vector<uint8_t> big(1990, 0x11);
    // Too large gives -2, distinct from the -1 of a full pool.
    EXPECT_EQ(-2, s.up->InputFrame(Frame(big.data(), static_cast<uint32_t>(big.size()), 16)));
    // Drops the fifteen packets recorded earlier, so that whatever the next call sends stands
    // alone.
    s.out.up.clear();
    EXPECT_EQ(0, s.up->SendRtpScheduleTest());
    EXPECT_TRUE(s.out.Rtp().empty());
}

TEST(ZidiriSendObject, ParameterAndPayloadTypeChecks)
{
    Sender s(0x99, false);
    // 112 is the codec's own payload type, so redundancy may not use it. The refused call leaves
    // the 127 set by Sender in place, as the read below shows.
    EXPECT_EQ(-3, s.up->SetRedundancyPT(112));
    EXPECT_EQ(-3, s.up->SetRedundancyPTMode(static_cast<_ZNA_ZIDIRI_RED_MODE>(2)));
    unsigned char pt = 0;
    EXPECT_EQ(0, s.up->GetRedPt(&pt));
    EXPECT_EQ(127, pt);

    ZidIRIParam p = kParams16k;
    p.redDepth = 0;
    EXPECT_EQ(0, s.up->SetZidIRIParams(p));
    EXPECT_TRUE(s.log.Contains("ZNA_ZIDIRI_PARAMS_STRU(1,30000,10000,120000,640,320,0,10,950,50)"));
    // The engine got depth 1; what GetZidIRIParams reports is the depth in use.
    const ZNA_ZIDIRI_CTX_STRU* ctx = static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(s.impl()->Engine())->pCtx;
    EXPECT_EQ(1, ctx->stNetCtrl.stParam.redDepth);
    EXPECT_EQ(1, ctx->stNetCtrl.iCurRed);
    ZidIRIParam got;
    memset(&got, 0, sizeof(got));
    // The record was zeroed first, so the values checked next must come from this call.
    EXPECT_EQ(0, s.up->GetZidIRIParams(got));
    EXPECT_EQ(ctx->stRed.iRedDepth, got.redDepth);
    EXPECT_EQ(30000, got.maxBitRate);
    EXPECT_TRUE(s.log.Contains("freq 16000"));

    // The adapter's parameter sets, each against its codec rate.
    for (const uint32_t rate : {16000u, 48000u}) {
        VirtualClock clock;
        OpusCodec codec(rate);
        std::unique_ptr<ZnaaZidIRIUp> up(ZnaaZidIRIUp::Create());
        ASSERT_EQ(0, up->Init(5, &codec));
        EXPECT_EQ(0, up->SetZidIRIParams(rate == 16000 ? kParams16k : kParams48k)) << rate;
        // Start succeeds with no send callback registered; what it needs is a readable codec.
        EXPECT_EQ(0, up->Start());
    }

    // A codec that cannot be read fails the parameter set.
    s.codec.getResult = 1;
    EXPECT_EQ(-1, s.up->SetZidIRIParams(kParams16k));
    EXPECT_TRUE(s.log.Contains("get sendCodec fail"));
}

TEST(ZidiriSendObject, RtcpBackGivesTheRoundTrip)
{
    Sender s;
    Session receiver(0xABCD);
    const uint8_t payload[60] = {};
    size_t srs = 0;
    // The sender's RTP and SR reach the receiver; its RR comes back 40 ms later each way.
    // Sender RTCP starts once the peer is known.
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(0, s.up->InputFrame(Frame(payload, sizeof(payload), i)));
        // Cleared before each call, so the loop below handles only the packets of this one.
        s.out.up.clear();
        ASSERT_EQ(0, s.up->SendFrame());
        for (const Recorder::Out& o : s.out.up) {
            if (o.isRtcp == 0) {
                receiver.ParseRtp(o.bytes);
            } else {
                ASSERT_EQ(1u, o.isRtcp);
                // A sender report has 8 bytes of header and SSRC and 20 bytes of sender
                // information, 28 in all; its type is 200.
                ASSERT_GE(o.bytes.size(), 28u);
                EXPECT_EQ(200, o.bytes[1]);
                ++srs;
                EXPECT_EQ(0u, receiver.ParseRtcp(o.bytes));
            }
        }
        // One 320-sample frame at 16 kHz is 20 ms, so the virtual clock keeps pace with the
        // timestamps.
        s.clock.Advance(20);
        // Once every 50 frames, that is once per second of virtual time: at most six reports in
        // the run.
        if (i % 50 == 49) {
            Packet rr;
            const uint32_t rc = ZNA_RtpRtcp_RTCPCtrl(receiver.s, rr.get());
            if (rc == 0 || rc == 8) {
                // Both 40 ms legs are added here, since the sender's packets reach the receiver
                // without delay. Arrival time minus the echoed report time minus the receiver's
                // holding time then comes to 80 ms.
                s.clock.Advance(80);
                const Bytes b = rr.bytes();
                const PacketData d = {b.data(), static_cast<uint32_t>(b.size()), 1};
                EXPECT_EQ(0, s.up->InputFrame(d));
            }
        }
    }
    EXPECT_GE(srs, 2u);
    EXPECT_TRUE(s.impl()->RttSeen());
    RtcpReceiverReport rep;
    EXPECT_EQ(0, s.up->GetRemoteRtcpReports(&rep));

    // RTP handed to the sending object, odd flags and a stopped object.
    const Bytes rtpBytes = Plain(1, 2, 10);
    // The third field selects the path: 0 is refused with -1 and a log line, 2 returns 0, and 1 is
    // taken as RTCP, where 2001 bytes are too many and give -2.
    EXPECT_EQ(-1, s.up->InputFrame(PacketData{rtpBytes.data(), static_cast<uint32_t>(rtpBytes.size()), 0}));
    EXPECT_TRUE(s.log.Contains("ZnaaZidIRIUpImpl receive RTP,something wrong!"));
    EXPECT_EQ(0, s.up->InputFrame(PacketData{rtpBytes.data(), static_cast<uint32_t>(rtpBytes.size()), 2}));
    std::vector<uint8_t> huge(2001, 0x80);
    EXPECT_EQ(-2, s.up->InputFrame(PacketData{huge.data(), static_cast<uint32_t>(huge.size()), 1}));
    // Comes after the other input checks, because a stopped object answers -4.
    EXPECT_EQ(0, s.up->Stop());
    EXPECT_EQ(-4, s.up->InputFrame(PacketData{rtpBytes.data(), static_cast<uint32_t>(rtpBytes.size()), 1}));
    EXPECT_TRUE(s.log.Contains("ZnaaZidIRIUpImpl InputFrame status error, lost up rtcp!"));
}

TEST(ZidiriSendObject, CapturesWhatItPacksAndReceives)
{
    ASSERT_FALSE(g_capture.dir.empty());
    Bytes rtcpIn;
    std::vector<Bytes> sent;
    {
        Sender s(0x4242);
        const uint8_t payload[30] = {1, 2, 3};
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(0, s.up->InputFrame(Frame(payload, sizeof(payload), i)));
        }
        ASSERT_EQ(0, s.up->SendRtpScheduleTest());
        // Copied out, as the recorder goes away with the sender at the end of this block.
        sent = s.out.Rtp();
        // A receiver report (201) without report blocks, holding only the reporter's SSRC.
        rtcpIn = Rtcp(0, 201, [] {
            Bytes b;
            Add32(b, 0xABCD);
            return b;
        }());
        EXPECT_EQ(0, s.up->InputFrame(PacketData{rtcpIn.data(), static_cast<uint32_t>(rtcpIn.size()), 1}));
        // The object is shut down and then destroyed before the file is read, so the capture is
        // complete by then.
        EXPECT_EQ(0, s.up->UnInit());
    }
    // The file name carries the SSRC in decimal: 0x4242 is 16962.
    const std::vector<Captured> cap = ReadCapture("audio_encode_16962");
    // Five packed RTP packets followed by the one RTCP packet received, in the order the calls
    // were made.
    ASSERT_EQ(6u, cap.size());
    ASSERT_EQ(5u, sent.size());
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(cap[i].isRtcp);
        // RTP is matched by sequence number and timestamp only; the RTCP packet below has to match
        // byte for byte.
        EXPECT_EQ(SeqOf(sent[i]), SeqOf(cap[i].bytes));
        EXPECT_EQ(TsOf(sent[i]), TsOf(cap[i].bytes));
    }
    EXPECT_TRUE(cap[5].isRtcp);
    EXPECT_EQ(rtcpIn, cap[5].bytes);
}
