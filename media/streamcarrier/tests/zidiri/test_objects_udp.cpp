// The sending and receiving objects in real time over loopback UDP through a
// loss-free relay, with speech coded live by libopus at the rate the engine
// asks for: adaptation on a clean link for 30 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "osbase/ZNA_Socket_linux.h"
#include "udp_relay.h"
#include "zidiri_audio_path.h"
#include "znaa_zidiri_down_impl.h"
#include "znaa_zidiri_up_impl.h"

using zidiripath::kFrame;
using zidiripath::kRate;

namespace {

// Runs a sender and a receiver in real time from one loop, each on its own loopback socket, with a
// relay between them that adds delay and jitter. Each pass encodes a frame if one is due, lets the
// sender send, drains both sockets into the objects, gives the receiver its turn and then waits
// briefly in poll. Rate changes asked for by the engine land in CodecHook, which the loop reads
// before it encodes the next frame. After 30 s the record must be unchanged and nearly all frames
// released.
int BoundUdp(uint16_t& port)
{
    // Non-blocking, because Drain reads until recvfrom finds nothing; on a blocking socket it
    // would hang there and stop the whole loop.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return -1;
    }
    socklen_t l = sizeof a;
    // The zeroed sin_port made bind pick a free port, so the number has to be read back. On
    // failure above, port keeps its old value.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Stands in for the encoder's settings. It accepts every change, and the change takes effect when
// the main loop next encodes.
struct CodecHook : ZidIRICodecEventCallback {
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    std::vector<std::pair<int64_t, uint32_t>> sets;  // (ms into the run, bit rate)
    // Taken at construction, so the times in sets count from slightly before the main loop starts.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    CodecHook()
    {
        memset(&codec, 0, sizeof(codec));
        strcpy(codec.name, "opus");
        codec.payloadType = 112;
        codec.sampleRate = kRate;
        codec.channels = 1;
        codec.bitRate = 30000;
        codec.packetSize = kFrame;
    }
    int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* c) override
    {
        codec = *c;
        sets.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count(),
                        c->bitRate});
        return 0;
    }
    int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* c) override
    {
        *c = codec;
        return 0;
    }
};

// Sends what an object hands out, RTP and RTCP on one socket (as RTCP
// multiplexing does), once the far address is known.
struct Wire : SendDataCallback, DownStreamRecvDataCallback {
    // Borrowed: the test opens the sockets and closes them after both objects are shut down.
    int fd = -1;
    sockaddr_in to{};
    bool toKnown = false;
    size_t appReports = 0;
    size_t released = 0;
    void Out(const PacketData& d)
    {
        // The receiver has no far address until its first datagram arrives, so anything it hands
        // out before then is dropped here.
        if (toKnown) {
            sendto(fd, d.data, d.len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    int OnUpStreamProcessedData(PacketData d) override
    {
        Out(d);
        return 0;
    }
    int OnDownStreamProcessedData(PacketData d) override
    {
        Out(d);
        return 0;
    }
    int NotifySendFrame() override { return 0; }
    int NetworkPacketRecvSignal() override { return 0; }
    int OnDownStreamRecvData(const _ZNA_PACKET*) override
    {
        ++released;
        return 0;
    }
};

// Every datagram waiting on fd; from is set to the last sender.
template <typename Fn>
void Drain(int fd, Fn fn, sockaddr_in* from = nullptr)
{
    // Reused for each datagram, so the bytes passed to fn are valid only until fn returns.
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
        // An empty queue and an error both end the drain, and so does a datagram of length zero.
        if (n <= 0) {
            return;
        }
        // Written before fn runs, so a callback that reads the same variable sees the sender of
        // the datagram it is handling.
        if (from != nullptr) {
            *from = src;
        }
        fn(buf, static_cast<uint32_t>(n));
    }
}

// Eight bytes are an RTCP header plus one SSRC. RTP with payload type 112 or 127 has 112, 127, 240
// or 255 in its second byte, so it cannot match.
bool IsRtcp(const uint8_t* d, uint32_t n) { return n >= 8 && d[1] >= 200 && d[1] <= 204; }

// Walks the parts of a compound RTCP packet looking for an APP packet (204). The length field
// counts 32-bit words minus one: a value of 6 means 4 * (6 + 1) = 28 bytes to the next part. Each
// step is at least 4 bytes, so the walk ends even on a zero length.
bool HasApp(const uint8_t* d, size_t len)
{
    for (size_t at = 0; at + 4 <= len;) {
        if (d[at + 1] == 204) {
            return true;
        }
        at += 4 * (static_cast<size_t>((d[at + 2] << 8) | d[at + 3]) + 1);
    }
    return false;
}

// The engine's random source, fixed so that the stream starts 29 sequence
// numbers after a multiple of 50 (as a random start often does).
uint32_t FixedRandom() { return 9029; }

TEST(ZidiriUdpLink, CleanLinkKeepsThirtyKbitPerSecondForThirtySeconds)
{
    // 9029 is 180 * 50 + 29. It is installed before the objects are created, so that numbers they
    // draw from then on come from it.
    ZidIRI_OS_SetRandom(&FixedRandom);
    // One second more than the loop runs, so the speech does not run out before the clock does.
    const std::vector<int16_t> pcm = zidiripath::MakeSpeech(31 * kRate);
    ASSERT_FALSE(pcm.empty());
    uint16_t sPort = 0, rPort = 0;
    int sFd = BoundUdp(sPort), rFd = BoundUdp(rPort);
    ASSERT_TRUE(sFd >= 0 && rFd >= 0);
    linksim::DirectionParams clean;
    clean.delay_us = 30000;
    clean.jitter_us = 5000;
    // Packets keep their order despite the jitter, so the receiver has no gap to mistake for loss.
    clean.jitter_keeps_order = true;
    linksim::UdpRelay relay(clean, clean, 3);
    const int flow = relay.AddFlow(rPort);
    ASSERT_GE(flow, 0);
    ASSERT_TRUE(relay.Start());

    CodecHook codec;
    Wire upWire, downWire;
    upWire.fd = sFd;
    upWire.to = Loopback(relay.port(flow));
    upWire.toKnown = true;
    downWire.fd = rFd;  // answers go back to where the relay delivers from

    std::unique_ptr<ZnaaZidIRIUpImpl> up(static_cast<ZnaaZidIRIUpImpl*>(ZnaaZidIRIUp::Create()));
    up->Init(0x6A6A0101, &codec);
    up->RegisterSendDataCallback(&upWire);
    up->EnableRTCP(true);
    up->EnableRtpExtension(true);
    up->Start();
    ZidIRIParam p;
    // Reads the current set first, so that the fields not assigned below keep their values.
    up->GetZidIRIParams(p);
    p.autoEnable = 1;
    p.maxBitRate = 30000;
    p.minBitRate = 10000;
    p.bandwidth = 120000;
    p.maxPacketSamples = 640;
    p.minPacketSamples = 320;
    p.redDepth = 0;
    p.maxRedDepth = 10;
    up->SetZidIRIParams(p);
    up->SetRedundancyPT(127);
    up->SetRedundancyPTMode(static_cast<_ZNA_ZIDIRI_RED_MODE>(1));
    std::unique_ptr<ZnaaZidIRIDownImpl> down(static_cast<ZnaaZidIRIDownImpl*>(ZnaaZidIRIDown::Create()));
    down->Init(0x6A6A0102);
    down->RegisterSendDataCallback(&downWire);
    down->EnableRTCP(true);
    down->Start();
    down->RegisterRecvDataCallback(&downWire);
    down->SetDecFrequency(kRate);
    down->SetZidIRIParams(ZidIRIDownParam{1});

    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_NE(enc, nullptr);
    int maxDepth = 0;
    size_t pos = 0, frames = 0;
    uint32_t ts = 0;
    const auto start = std::chrono::steady_clock::now();
    auto nextFrame = start;
    auto nextStats = start;
    const auto end = start + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextFrame) {
            // Only two frame lengths are encoded; a packetSize other than 640 falls back to
            // kFrame.
            const uint32_t samples = codec.codec.packetSize == 640 ? 640 : kFrame;
            if (pos + samples > pcm.size()) {
                break;
            }
            opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(codec.codec.bitRate)));
            unsigned char buf[1500];
            const int len = opus_encode(enc, pcm.data() + pos, static_cast<int>(samples), buf, sizeof buf);
            ASSERT_GT(len, 0);
            EncodedFrame f;
            memset(&f, 0, sizeof(f));
            f.payloadType = 112;
            f.newSequence = 1;
            f.timestampOffset = ts;
            f.data = buf;
            f.length = static_cast<uint32_t>(len);
            up->InputFrame(f);
            pos += samples;
            ts += samples;
            ++frames;
            // The next deadline counts from the previous one, not from now, so a late pass does
            // not slow the average frame rate.
            nextFrame += std::chrono::microseconds(samples * 1000000ull / kRate);
        }
        up->SendFrame();
        sockaddr_in from{};
        Drain(
            rFd,
            [&](const uint8_t* d, uint32_t n) {
                downWire.to = from;
                downWire.toKnown = true;
                down->InputFrame(PacketData{d, n, IsRtcp(d, n) ? 1 : 0});
            },
            &from);
        Drain(sFd, [&](const uint8_t* d, uint32_t n) {
            // RTP has no business on this socket; the sending object would answer it with -1.
            if (IsRtcp(d, n)) {
                upWire.appReports += HasApp(d, n) ? 1 : 0;
                up->InputFrame(PacketData{d, n, 1});
            }
        });
        // Each pass makes just one of these calls: PacketProcess while input is queued,
        // PacketSchedule once none is.
        if (down->Queued() > 0) {
            down->PacketProcess();
        } else {
            down->PacketSchedule();
        }
        down->SendFrame();
        if (now >= nextStats) {
            _ZNA_ZIDIRI_STATISTICS_STRU st;
            memset(&st, 0, sizeof(st));
            up->GetNetStatistics(&st);
            // Sampled once a second, so this is the highest sampled depth.
            maxDepth = std::max<int>(maxDepth, st.sRedDph);
            nextStats += std::chrono::seconds(1);
        }
        pollfd fds[2] = {{rFd, POLLIN, 0}, {sFd, POLLIN, 0}};
        // Wakes on input, or after 2 ms so that the next 20 ms frame is not held up. The result is
        // not needed, as the drains find out what arrived.
        poll(fds, 2, 2);
    }
    opus_encoder_destroy(enc);
    up->RegisterSendDataCallback(nullptr);
    up->Stop();
    up->UnInit();
    down->RegisterSendDataCallback(nullptr);
    down->Stop();
    down->UnInit();
    relay.Stop();
    ZidIRI_OS_SetRandom(nullptr);
    const linksim::DirectionStats toReceiver = relay.Stats(0);
    close(sFd);
    close(rFd);

    // Expected: 30 kbit/s in 20 ms packets for the whole run, no redundancy
    // added: no loss, nothing to protect against.
    EXPECT_GE(frames, 1400u);
    // At 1500 frames this asks for 1350, which leaves room for packets still in the relay or the
    // receiver at the end.
    EXPECT_GE(downWire.released, frames * 9 / 10);
    EXPECT_EQ(0u, toReceiver.lost);
    EXPECT_GT(upWire.appReports, 20u);
    for (const auto& s : codec.sets) {
        ADD_FAILURE() << "codec set at " << s.first << " ms to " << s.second << " bit/s";
    }
    EXPECT_EQ(30000u, codec.codec.bitRate);
    EXPECT_EQ(kFrame, codec.codec.packetSize);
    // A depth setting of 0 reaches the engine as 1, as the sending object's parameter test shows,
    // so 1 still counts as nothing added.
    EXPECT_LE(maxDepth, 1);
}

}  // namespace
