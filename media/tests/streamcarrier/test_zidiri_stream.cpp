// Audio streams carried by the adaptive transmission engine: the real sending
// and receiving objects, their packets protected with real SRTP sessions and
// carried over UDP on 127.0.0.1 by a test connection callback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "packet/ZNA_Packet.h"
#include "pcap_util.h"
#include "sc_test_support.h"
#include "queltoAdapter/QueltoAudioStream.h"
#include "queltoAdapter/QueltoContext.h"
#include "utils/srtp/RtcSrtpLibWarp.h"
#include "zidiri/src/ZidiriConnectionPath.h"
#include "zidiri/src/ZidiriStreamAdapter.h"

using namespace streamCarrier;

namespace {

using Bytes = std::vector<uint8_t>;

// The host's side of a receiving stream: what it reads from the public
// record, by RTP sequence number.
class FrameHost : public IStreamCarrierAudioDownStreamCallback {
public:
    // Refuses a record of the wrong size before casting it, and copies the payload out. A repeated
    // sequence number replaces its entry in the maps but still adds to ssrcs, so Frames() counts
    // deliveries and not distinct frames.
    int32_t OnAudioFrame(uint32_t, uint8_t* data, uint32_t length) override
    {
        if (length != sizeof(TransportZidiriAudioFrame)) {
            badLength.fetch_add(1);
            return -1;
        }
        const auto* f = reinterpret_cast<const TransportZidiriAudioFrame*>(data);
        std::lock_guard<std::mutex> lk(mu);
        ssrcs.push_back(f->ssrc);
        bySeq[f->sequence] = Bytes(f->payload, f->payload + f->payloadLength);
        timestamps[f->sequence] = f->rtpTimestamp;
        return 0;
    }
    int32_t OnAudioDecode(uint32_t, AudioJbDecStru*) override { return 0; }
    void OnFirstAudioPacket(uint32_t, uint32_t) override { first.fetch_add(1); }
    void OnAudioPacket() override { packets.fetch_add(1); }
    size_t Frames()
    {
        std::lock_guard<std::mutex> lk(mu);
        return ssrcs.size();
    }
    // Guards the list and the two maps, which stream threads fill while the test polls Frames();
    // the counters are atomic and need no lock.
    std::mutex mu;
    std::vector<uint32_t> ssrcs;
    std::map<uint16_t, Bytes> bySeq;
    std::map<uint16_t, uint32_t> timestamps;
    std::atomic<int> badLength{0};
    std::atomic<int> first{0};
    std::atomic<int> packets{0};
};

class BitrateHost : public IStreamCarrierAudioUpStreamCallback {
public:
    void NotifyBitrate(uint32_t, uint32_t bitrate) override
    {
        notices.fetch_add(1);
        last.store(bitrate);
    }
    std::atomic<int> notices{0};
    std::atomic<uint32_t> last{0};
};

// One end: its socket, SRTP sessions, stream tables and the threads that
// drive them, as the frame connection will.
class Side : public IStreamCarrierConnectionCallback {
public:
    Side(uint8_t sendKey, uint8_t recvKey)
    {
        // The first 30 bytes of the key serve sending and the next 30 receiving. Two ends
        // therefore need swapped arguments: with (0x10, 0x40) and (0x40, 0x10), the sending half
        // of each equals the receiving half of the other.
        RtcSrtpParams p;
        for (int i = 0; i < 30; ++i) {
            p.key[i] = static_cast<uint8_t>(sendKey + i);
            p.key[30 + i] = static_cast<uint8_t>(recvKey + i);
        }
        okSrtp = srtp.CreateSendSrtp(p) == 0 && srtp.CreateRecvSrtp(p) == 0;
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address has port 0, so bind picks a free port and getsockname reads it back for the
        // other end to use.
        socklen_t len = sizeof(a);
        (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        (void)getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // A 20 ms receive timeout lets the receiving thread look at the stop flag again; without
        // it recv could block for ever and the join in Stop would hang.
        timeval tv{0, 20000};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    // The threads are joined before the descriptor is closed, so none of them can use it
    // afterwards. Calling Stop again after the test has done so is harmless, as the thread list is
    // then empty.
    ~Side() override
    {
        Stop();
        close(fd);
    }
    // Needs the port of the other end, so both ends are constructed before either is started. The
    // peer address is filled in before the threads exist, because Send reads it without a lock.
    void Start(uint16_t peerPort)
    {
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(peerPort);
        stop.store(false);
        threads.emplace_back([this] {
            uint8_t buf[2048];
            while (!stop.load()) {
                const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    (void)RecvZidiriPacket(this, sendMap, recvMap, buf, static_cast<uint32_t>(n));
                }
            }
        });
        // Drives the streams of both directions about every 2 ms, beside the receiving thread;
        // both threads work on the same two maps.
        threads.emplace_back([this] {
            while (!stop.load()) {
                ProcessZidiriStream(sendMap, recvMap);
                ProcessZidiriDownStreams(recvMap);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void Stop()
    {
        stop.store(true);
        for (auto& t : threads) {
            t.join();
        }
        threads.clear();
    }

    int OnDownStreamProcessedData(PacketData d) override { return Send(d); }
    int OnUpStreamProcessedData(PacketData d) override { return Send(d); }
    int NotifySendFrame() override { return 0; }
    int OnPacketOut(unsigned, QueltoPacketInfo*) override { return 0; }
    int OnQuicUnPackOut(QueltoStreamPacketInfo*) override { return 0; }
    int OnBandwidthCallback(unsigned, QueltoBitrateInfo*) override { return 0; }
    int AddMeasurementLocalStream(const TransportStreamType&, unsigned, long long) override { return 0; }
    int DeleteMeasurementLocalStream(unsigned) override { return 0; }
    int AddMeasurementRemoteStream(const TransportStreamType&, unsigned) override { return 0; }
    int DeleteMeasurementRemoteStream(unsigned) override { return 0; }
    int TriggerStatistics() override { return 0; }
    // The length is both input and output: unprotecting removes the SRTP trailer, and the shorter
    // length is handed back only on success. On failure the caller gets the error code and its
    // length unchanged.
    int OnUnProtectSrtpFrame(MEDIA_PACK_TYPE type, unsigned char* data, unsigned& length) override
    {
        int32_t len = static_cast<int32_t>(length);
        const int32_t r = srtp.Unprotect(type, data, &len);
        if (r == 0) {
            length = static_cast<unsigned>(len);
        }
        return r;
    }

    int Send(const PacketData& d)
    {
        uint8_t buf[2048];
        // Protection works in place and makes the packet longer, so 64 bytes are kept free: a
        // packet of 1984 bytes still fits the buffer, one of 1985 is refused.
        if (d.len + 64 > sizeof(buf)) {
            return -1;
        }
        std::memcpy(buf, d.data, d.len);
        {
            std::lock_guard<std::mutex> lk(mu);
            clear.emplace_back(d.data, d.data + d.len);

        }
        int32_t len = static_cast<int32_t>(d.len);
        const MEDIA_PACK_TYPE type = d.isRtcp != 0 ? MEDIA_PACK_RTCP : MEDIA_PACK_RTP;
        if (srtp.Protect(type, buf, &len) != 0) {
            return -1;
        }
        // exchange clears the flag in the same step, so only one packet is spoilt even when
        // several threads send. RTCP does not reach the exchange and leaves the flag set for the
        // next RTP packet.
        if (type == MEDIA_PACK_RTP && tamperNext.exchange(false)) {
            buf[len - 1] ^= 0x5A;  // the authentication tag
        }
        if (lossPct > 0) {
            // The random generator is shared by the sending threads and has no locking of its own.
            // With lossPct 10, the draws 0 to 9 out of 0 to 99 lose the packet, and 0 is returned
            // because a UDP sender does not learn of a loss either.
            std::lock_guard<std::mutex> lk(mu);
            if (std::uniform_int_distribution<int>(0, 99)(rng) < lossPct) {
                return 0;  // lost on the way
            }
        }
        (void)sendto(fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
        return 0;
    }

    MediaSrtp srtp;
    bool okSrtp = false;
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in peer{};
    ThreadSafeStreamMap sendMap;
    ThreadSafeStreamMap recvMap;
    std::atomic<bool> stop{true};
    std::atomic<bool> tamperNext{false};
    int lossPct = 0;
    // The fixed seed gives the same sequence of draws in each run, but which packet meets which
    // draw still depends on thread timing.
    std::mt19937 rng{7};
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<Bytes> clear;  // every packet before protection
};

std::shared_ptr<QueltoAudioStream> MakeZidiri(Side& side, uint32_t ssrc, QueltoStreamDirection dir,
                                              std::shared_ptr<IStreamCarrierAudioDownStreamCallback> host,
                                              RtcCmdProtocol& proto,
                                              std::shared_ptr<IStreamCarrierAudioUpStreamCallback> up = nullptr)
{
    AudioParameters p;
    p.transportMode = 1;
    auto s = std::make_shared<QueltoAudioStream>(nullptr, ssrc, dir, std::move(up), std::move(host), p, ExtLogInfo(),
                                                 proto);
    // The send callback is set before Init, and Init takes the id that CreateStream returned. Only
    // after that is the stream put in the map of its direction, where the driving threads find it.
    // The caller has to call UnInit and delete the id from the context.
    s->SetZidiriSendDataCallback(&side);
    const int32_t id = QueltoContext::Instance().CreateStream(ssrc, s);
    EXPECT_EQ(s->Init(-1, id), 0);
    (dir == QUELTO_STREAM_DIRECTION_UP ? side.sendMap : side.recvMap).Insert(ssrc, s);
    return s;
}

// 16 kHz speech-like tones, 20 ms Opus frames of them, and the decoded
// signal's SNR against the input at the best alignment.
std::vector<int16_t> TestSignal(int frames)
{
    // A sweep, so that no two frames are alike.
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 320);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        // Adding to the phase step by step lets the frequency rise without jumps, from 250 Hz by
        // 0.05 Hz a sample, so to about 2650 Hz after 150 frames. The two tones peak at 7500 at
        // most, well within 16 bits.
        phase += 2 * M_PI * (250 + 0.05 * static_cast<double>(i)) / 16000.0;
        pcm[i] = static_cast<int16_t>(5000 * std::sin(phase) + 2500 * std::sin(3.1 * phase));
    }
    return pcm;
}

std::vector<Bytes> Encode(const std::vector<int16_t>& pcm)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<Bytes> out;
    if (enc == nullptr) {
        return out;
    }
    (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(30000));
    // Only whole frames of 320 samples are encoded; a shorter rest is left out.
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
        uint8_t buf[1000];
        // A negative result is an Opus error and becomes an empty frame, so the list still has one
        // entry for each input frame.
        const int n = opus_encode(enc, pcm.data() + at, 320, buf, sizeof(buf));
        out.emplace_back(buf, buf + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

// Decodes frames in sequence order from the first received one; a gap is concealed.
std::vector<int16_t> Decode(const std::map<uint16_t, Bytes>& bySeq, uint16_t firstSeq, int frames)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    std::vector<int16_t> out;
    int16_t buf[320];
    for (int k = 0; k < frames; ++k) {
        // The cast makes the sequence number wrap as RTP does: after 65535 comes 0.
        auto it = bySeq.find(static_cast<uint16_t>(firstSeq + k));
        // For a missing frame the decoder is called without data and makes up 320 samples, which
        // keeps the later frames at their place in time for the comparison with the input.
        const int n = it != bySeq.end()
                          ? opus_decode(dec, it->second.data(), static_cast<opus_int32>(it->second.size()), buf, 320, 0)
                          : opus_decode(dec, nullptr, 0, buf, 320, 0);
        out.insert(out.end(), buf, buf + std::max(n, 0));
    }
    opus_decoder_destroy(dec);
    return out;
}

double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got)
{
    double best = -100;
    // Tries delays of 0 to 479 samples, just under 30 ms at 16 kHz, since the codec delays its
    // output by an amount the caller does not supply.
    for (size_t lag = 0; lag < 480; ++lag) {
        double sig = 0, noise = 0;
        // Leaves out the first 1600 samples, 100 ms, in which the decoder is still settling.
        for (size_t i = 1600; i + lag < got.size() && i < ref.size(); ++i) {
            const double d = static_cast<double>(got[i + lag]) - ref[i];
            sig += static_cast<double>(ref[i]) * ref[i];
            noise += d * d;
        }
        if (sig > 0) {
            // The floor of 1.0 avoids a division by zero for identical signals. If the two do not
            // overlap, sig stays 0 and the result remains -100.
            best = std::max(best, 10 * std::log10(sig / std::max(noise, 1.0)));
        }
    }
    return best;
}

// Real Opus both ways with 10 % of the datagrams lost on the way and one
// tampered with: the host reads every frame from the public record, decodes
// it, and hears the input; the sender gets a bitrate notice.
TEST(ZidiriStream, OpusBothWaysAtTenPercentLossWithSrtp)
{
    const int32_t enginesBefore = ZidiriStreamAdapter::LiveEngineCount();
    // Has to come before the Side objects, whose constructors create SRTP sessions. The block
    // below ends their lives before SrtpShutdown is called.
    ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
    {
        const int kFrames = 150;
        const std::vector<int16_t> pcm = TestSignal(kFrames);
        const std::vector<Bytes> opus = Encode(pcm);
        ASSERT_EQ(opus.size(), static_cast<size_t>(kFrames));
        Side a(0x10, 0x40);
        Side b(0x40, 0x10);
        ASSERT_TRUE(a.okSrtp && b.okSrtp);
        // Set before Start, because the sending threads read this plain int without a lock.
        a.lossPct = b.lossPct = 10;
        RtcCmdProtocol proto;
        auto hostA = std::make_shared<FrameHost>();
        auto hostB = std::make_shared<FrameHost>();
        auto rateA = std::make_shared<BitrateHost>();
        // 0xA1 runs from A to B and 0xB1 from B to A, so each SSRC has a sending object on one
        // side and a receiving one on the other: four engines in total.
        auto upA = MakeZidiri(a, 0xA1, QUELTO_STREAM_DIRECTION_UP, nullptr, proto, rateA);
        auto downA = MakeZidiri(a, 0xB1, QUELTO_STREAM_DIRECTION_DOWN, hostA, proto);
        auto upB = MakeZidiri(b, 0xB1, QUELTO_STREAM_DIRECTION_UP, nullptr, proto);
        auto downB = MakeZidiri(b, 0xA1, QUELTO_STREAM_DIRECTION_DOWN, hostB, proto);
        EXPECT_EQ(ZidiriStreamAdapter::LiveEngineCount(), enginesBefore + 4);
        a.Start(b.port);
        b.Start(a.port);
        const uint64_t dropsBefore = ZidiriUnprotectDropCount();
        for (int i = 0; i < kFrames; ++i) {
            TransportAudioUpFrameInfo f;
            // A copy is handed to both senders, so that opus stays as encoded for the payload
            // comparison further down.
            Bytes frame = opus[static_cast<size_t>(i)];
            f.data = frame.data();
            f.dataSize = static_cast<uint32_t>(frame.size());
            f.zidiriTimestamp = static_cast<uint32_t>(i) * 320;
            f.zidiriPayloadType = 112;
            f.zidiriNewSequence = 1;
            if (i == 50) {
                a.tamperNext.store(true);
            }
            EXPECT_EQ(upA->SendAudioFrame(f), 0);
            EXPECT_EQ(upB->SendAudioFrame(f), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Until every frame is in (B drops the spoilt one), within a generous bound.
        for (int i = 0; i < 1000 && (hostB->Frames() < 99 || hostA->Frames() < 100); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Both ends are stopped before the results are read, so no stream thread of theirs changes
        // the counters or the records during the checks.
        a.Stop();
        b.Stop();
        EXPECT_EQ(hostA->badLength.load() + hostB->badLength.load(), 0);
        // The one spoilt packet must fail authentication, and no other packet may be dropped for
        // that reason.
        EXPECT_EQ(ZidiriUnprotectDropCount(), dropsBefore + 1);
        EXPECT_EQ(hostB->first.load(), 1);
        EXPECT_GE(rateA->notices.load(), 1);
        EXPECT_GT(rateA->last.load(), 0u);

        // Without loss, what the decoder makes of the frames; the received
        // frames must sound nearly as good.
        std::map<uint16_t, Bytes> all;
        for (int k = 0; k < kFrames; ++k) {
            all[static_cast<uint16_t>(k)] = opus[static_cast<size_t>(k)];
        }
        const double clean = SnrDb(pcm, Decode(all, 0, kFrames));
        for (auto* host : {hostA.get(), hostB.get()}) {
            std::lock_guard<std::mutex> lk(host->mu);
            ASSERT_FALSE(host->bySeq.empty());
            for (uint32_t s : host->ssrcs) {
                ASSERT_EQ(s, host == hostB.get() ? 0xA1u : 0xB1u);
            }
            // Each payload is one sent frame, whole; sequence numbers and
            // timestamps count the frames on (20 ms at 16 kHz apiece).
            std::map<uint16_t, Bytes> byFrame;
            const uint16_t firstSeq = host->bySeq.begin()->first;
            const uint32_t firstTs = host->timestamps.begin()->second;
            int offset = -1;
            for (const auto& e : host->bySeq) {
                const uint16_t n = static_cast<uint16_t>(e.first - firstSeq);
                // Finds the frame number by comparing whole payloads, which works because the
                // sweep makes the frames differ.
                const auto at = std::find(opus.begin(), opus.end(), e.second);
                ASSERT_NE(at, opus.end()) << "sequence " << e.first;
                const int k = static_cast<int>(at - opus.begin());
                // The first received frame fixes the distance between frame number and sequence
                // step. If frame 0 was lost and frame 1 came first, n is 0 and k is 1, and each
                // later frame must also be 1 ahead.
                offset = offset < 0 ? k - n : offset;
                EXPECT_EQ(k - n, offset) << "sequence " << e.first;
                EXPECT_EQ(host->timestamps[e.first] - firstTs, static_cast<uint32_t>(n) * 320);
                // Stored again by frame number, so that Decode, starting at 0, conceals a lost
                // frame where it belongs, even at the very beginning.
                byFrame[static_cast<uint16_t>(k)] = e.second;
            }
            // At least 135 of the 150 frames have to arrive.
            EXPECT_GE(host->bySeq.size(), static_cast<size_t>(kFrames * 9 / 10));
            const double snr = SnrDb(pcm, Decode(byFrame, 0, kFrames));
            EXPECT_GT(snr, clean - 3) << "clean " << clean;
            EXPECT_GT(snr, 10.0);
        }

        // The engine count must be back at its start while these pointers and the maps still hold
        // the stream objects, so UnInit and DeleteStream have to release the engines, not the
        // destructors.
        for (auto& s : {upA, downA, upB, downB}) {
            s->UnInit();
            QueltoContext::Instance().DeleteStream(s->GetStreamId());
        }
        // Both directions release their engine object.
        EXPECT_EQ(ZidiriStreamAdapter::LiveEngineCount(), enginesBefore);
    }
    (void)RTCSrtpLibWarp::SrtpShutdown();
}

std::atomic<uint32_t> g_kbps{0};
// Stores the rate only if both arguments agree; otherwise a value is kept that cannot equal the
// expected one. It is a plain function with a global because the parameter takes a function
// pointer.
void RecordKbps(uint32_t, uint32_t enc, uint32_t stream) { g_kbps.store(enc == stream ? enc : 0xFFFFFFFFu); }

TEST(ZidiriAdapter, CodecReportsAndOneEnginePerAdapter)
{
    const int32_t before = ZidiriStreamAdapter::LiveEngineCount();
    {
        // DeleteStream is not called on this adapter: its destructor has to release the engine, or
        // the count of before + 1 in the next block would be one too high.
        ZidiriStreamAdapter adapter;
        ZidiriStreamParam p;
        p.encBitrateCallback = &RecordKbps;
        p.sampleRate = 48000;
        ASSERT_EQ(adapter.CreateUpStream(0x77, p), 0);
        // The adapter already has its engine, so a second one is refused in either direction, and
        // the count further down has risen by one only.
        EXPECT_EQ(adapter.CreateUpStream(0x78, p), -1);
        EXPECT_EQ(adapter.CreateDownStream(0x79, p), -1);
        _ZNA_ZIDIRI_CODEC_PARAMS_STRU c{};
        ASSERT_EQ(adapter.GetCurrentCodec(&c), 0);
        EXPECT_STREQ(c.name, "opus");
        EXPECT_EQ(c.payloadType, 112u);
        EXPECT_EQ(c.bitRate, 64000u);
        // 960 samples are 20 ms at 48 kHz.
        EXPECT_EQ(c.packetSize, 960u);
        // The callback gets whole kbit/s, rounded down: 30999 is reported as 30.
        c.bitRate = 30999;
        EXPECT_EQ(adapter.SetSendCodec(&c), 0);
        EXPECT_EQ(g_kbps.load(), 30u);
        // Short RTCP is dropped with 0; a receiver report without a receiving object is ignored.
        uint8_t rtcp[8] = {0x80, 201, 0, 1, 0, 0, 0, 1};
        EXPECT_EQ(adapter.RecvDownRtcpFrame(rtcp, 7), 0);
        EXPECT_EQ(adapter.RecvDownFrame(rtcp, 8), -1);  // no receiving object
        EXPECT_EQ(ZidiriStreamAdapter::LiveEngineCount(), before + 1);
    }
    {
        ZidiriStreamAdapter down;
        ZidiriStreamParam p;
        ASSERT_EQ(down.CreateDownStream(0x80, p), 0);
        TransportAudioUpFrameInfo f;
        EXPECT_EQ(down.SendUpFrame(f), -1);  // no sending object
        EXPECT_EQ(ZidiriStreamAdapter::LiveEngineCount(), before + 1);
        EXPECT_EQ(down.DeleteStream(), 0);
        EXPECT_EQ(ZidiriStreamAdapter::LiveEngineCount(), before);
    }
    EXPECT_EQ(ZidiriStreamAdapter::LiveEngineCount(), before);
}

// Which object an RTCP packet reaches: a packet too long for the objects'
// copy is refused by whichever object takes it, so a non-zero result tells
// that it was handed on, 0 that nobody was asked.
TEST(ZidiriAdapter, RtcpReachesTheObjectsThatTakeIt)
{
    std::vector<uint8_t> big(ZNA_RTP_PACKET_MAX + 1, 0);
    big[0] = 0x80;
    ZidiriStreamParam p;
    ZidiriStreamAdapter up;
    ASSERT_EQ(up.CreateUpStream(0x91, p), 0);
    ZidiriStreamAdapter upNoSsrc;
    ASSERT_EQ(upNoSsrc.CreateUpStream(0, p), 0);
    ZidiriStreamAdapter down;
    ASSERT_EQ(down.CreateDownStream(0x92, p), 0);
    struct Case {
        ZidiriStreamAdapter* adapter;
        uint8_t type;
        bool reached;
        const char* what;
    } cases[] = {
        {&up, 201, true, "receiver report: the sending object"},
        {&down, 201, false, "receiver report: never the receiving object"},
        {&up, 200, true, "sender report: the sending object with its SSRC set"},
        {&upNoSsrc, 200, false, "sender report: not a sending object without SSRC"},
        {&upNoSsrc, 201, true, "receiver report: a sending object without SSRC too"},
        {&down, 200, true, "sender report: the receiving object"},
        {&up, 202, false, "other types: nobody"},
        {&down, 203, false, "other types: nobody"},
    };
    for (const Case& c : cases) {
        // The second byte of an RTCP packet is its type, and it is all that changes between the
        // cases, so the result depends on the type and the adapter alone.
        big[1] = c.type;
        EXPECT_EQ(c.adapter->RecvDownRtcpFrame(big.data(), static_cast<uint32_t>(big.size())) != 0, c.reached)
            << c.what;
    }
    // The length rule: 7 bytes are dropped with the line, 8 go to the object.
    sctest::LogCapture log;
    uint8_t rr[8] = {0x80, 201, 0, 1, 0, 0, 0, 0x33};
    EXPECT_EQ(up.RecvDownRtcpFrame(rr, 7), 0);
    EXPECT_EQ(log.Count("RTCP packet len < RTCP_DEFAULT_HEAD_LEN, len=7"), 1u);
    EXPECT_EQ(up.RecvDownRtcpFrame(rr, 8), 0);
    // The count runs from the start of the capture, so 1 here means that the call with 8 bytes
    // added no such line.
    EXPECT_EQ(log.Count("RTCP packet len < RTCP_DEFAULT_HEAD_LEN"), 1u);
    EXPECT_EQ(log.Count("audio rtcp  input frame error"), 0u);
    EXPECT_EQ(up.DeleteStream(), 0);
    EXPECT_EQ(upNoSsrc.DeleteStream(), 0);
    EXPECT_EQ(down.DeleteStream(), 0);
}

// The two objects' packets as they leave, before any protection: their RTCP,
// put into a pcap, is what tshark reads as the sending object's sender reports
// and the receiving object's receiver reports, both on the sender's stream.
class LeavingPackets : public SendDataCallback {
public:
    int OnUpStreamProcessedData(PacketData p) override { return Keep(fromUp, p); }
    int OnDownStreamProcessedData(PacketData p) override { return Keep(fromDown, p); }
    int NotifySendFrame() override { return 0; }
    // Swaps the queue out under the lock and returns it, so the caller passes the packets on
    // without holding mu. Otherwise a packet sent in answer on the same thread would enter Keep
    // and block on that mutex.
    std::vector<std::pair<Bytes, bool>> Take(std::vector<std::pair<Bytes, bool>>& q)
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<std::pair<Bytes, bool>> out;
        out.swap(q);
        return out;
    }
    std::mutex mu;
    std::vector<std::pair<Bytes, bool>> fromUp;
    std::vector<std::pair<Bytes, bool>> fromDown;

private:
    int Keep(std::vector<std::pair<Bytes, bool>>& q, const PacketData& p)
    {
        std::lock_guard<std::mutex> lk(mu);
        q.emplace_back(Bytes(p.data, p.data + p.len), p.isRtcp == 1);
        return 0;
    }
};

TEST(ZidiriAdapter, RtcpAsItLeavesDissectsAsSenderAndReceiverReports)
{
    ASSERT_EQ(system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
    // Declared before the two adapters, which are given its address, so it outlives them.
    LeavingPackets wire;
    ZidiriStreamParam p;
    p.sendDataCallback = &wire;
    ZidiriStreamAdapter up;
    ZidiriStreamAdapter down;
    ASSERT_EQ(up.CreateUpStream(0x5501, p), 0);
    ASSERT_EQ(down.CreateDownStream(0x5502, p), 0);
    std::vector<Bytes> rtcp;
    bool sawRr = false;
    bool sawSr = false;
    Bytes frame(60, 0x5A);
    uint32_t ts = 0;
    // 20 ms frames for up to 6 s, until a sender and a receiver report have left.
    for (int i = 0; i < 300 && !(sawRr && sawSr); ++i) {
        TransportAudioUpFrameInfo f;
        f.data = frame.data();
        f.dataSize = static_cast<uint32_t>(frame.size());
        f.zidiriPayloadType = 112;
        f.zidiriNewSequence = 1;
        f.zidiriTimestamp = ts;
        ts += 320;
        ASSERT_EQ(up.SendUpFrame(f), 0);
        // No threads here: the loop plays both ends in turn. The sending object's packets go to
        // the receiving one, which is then processed, and its RTCP goes back to the sender before
        // the next frame.
        up.ProcessUpFrame();
        for (auto& [bytes, isRtcp] : wire.Take(wire.fromUp)) {
            if (isRtcp) {
                // Only the first packet of a compound RTCP datagram is looked at; 200 is a sender
                // report, 201 in the other direction a receiver report.
                sawSr = sawSr || (bytes.size() >= 8 && bytes[1] == 200);
                rtcp.push_back(bytes);
                (void)down.RecvDownRtcpFrame(bytes.data(), static_cast<uint32_t>(bytes.size()));
            } else {
                (void)down.RecvDownFrame(bytes.data(), static_cast<uint32_t>(bytes.size()));
            }
        }
        down.ProcessDownFrame();
        down.ProcessDownRtcpFrame();
        for (auto& [bytes, isRtcp] : wire.Take(wire.fromDown)) {
            if (isRtcp) {
                sawRr = sawRr || (bytes.size() >= 8 && bytes[1] == 201);
                rtcp.push_back(bytes);
                (void)up.RecvDownRtcpFrame(bytes.data(), static_cast<uint32_t>(bytes.size()));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sawRr);
    ASSERT_TRUE(sawSr) << "the sending object sent no sender report while its RTP flowed";
    tarntest::TmpDir dir;
    const std::string pcap = dir.Path() + "/rtcp.pcap";
    tarntest::WritePcap(pcap, rtcp, 40030);
    // With occurrence=f tshark prints only the first value of a repeated field, so a compound
    // datagram gives one value per column, that of its leading report. The columns are separated
    // by tabs.
    const std::string cmd = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                            "' -d udp.port==40030,rtcp -T fields -E separator=/t -E occurrence=f "
                            "-e rtcp.pt -e rtcp.senderssrc -e rtcp.ssrc.identifier -e _ws.malformed 2>/dev/null";
    size_t rrs = 0;
    size_t srs = 0;
    for (const std::string& line : tarntest::Split(tarntest::RunCommand(cmd), '\n')) {
        // The added tabs make sure that four columns exist even when tshark leaves the last ones
        // empty, so the indexes up to 3 are valid.
        const std::vector<std::string> f = tarntest::Split(line + "\t\t\t\t", '\t');
        EXPECT_EQ(f[3], "") << line;  // nothing malformed
        if (f[0] == "201") {
            ++rrs;
            EXPECT_EQ(f[2], "0x00005501") << line;  // the report block is about the sender's stream
        } else if (f[0] == "200") {
            ++srs;
            EXPECT_EQ(f[1], "0x00005501") << line;  // sent by the sending object about its own stream
        } else if (f[0] != "204") {
            ADD_FAILURE() << "neither a report nor the objects' own APP packet: " << line;
        }
    }
    EXPECT_GE(rrs, 1u);
    EXPECT_GE(srs, 1u);
    EXPECT_EQ(up.DeleteStream(), 0);
    EXPECT_EQ(down.DeleteStream(), 0);
}

// What the adapter writes into the sending object's parameters, read from the
// object's own log line of the record it was given.
TEST(ZidiriAdapter, RedundancyParametersByRateAndVoiceMode)
{
    // Holds the values an engine object has of its own before an adapter writes to it. The table
    // below uses them for fields the adapter is expected to leave alone, so the test does not fix
    // those numbers itself.
    int32_t d[10] = {};
    {
        std::unique_ptr<ZnaaZidIRIUp> plain(ZnaaZidIRIUp::Create());
        ASSERT_TRUE(plain);
        // Declared after plain and therefore destroyed before it; the UnInit at the end of the
        // block is called while this codec source still exists.
        ZidiriStreamAdapter codecSource;  // answers the object's codec questions
        ASSERT_EQ(plain->Init(0x91, &codecSource), 0);
        ZidIRIParam p{};
        ASSERT_EQ(plain->GetZidIRIParams(p), 0);
        // The order has to match that of the values in the log line, since the table refers to
        // them by index.
        const int32_t v[10] = {p.autoEnable, p.maxBitRate, p.minBitRate, p.bandwidth, p.maxPacketSamples,
                               p.minPacketSamples, p.redDepth, p.maxRedDepth, p.lossCoverage, p.lossThreshold};
        std::memcpy(d, v, sizeof(d));
        (void)plain->UnInit();
    }
    auto line = [](const std::vector<int32_t>& v) {
        std::string s = "ZNA_ZIDIRI_PARAMS_STRU(";
        for (size_t i = 0; i < v.size(); ++i) {
            s += (i ? "," : "") + std::to_string(v[i]);
        }
        return s + ")";
    };
    // The rows show the rule: voice mode 1 raises the seventh value from 2 to 3. 16000 and 48000
    // have rates and packet sizes of their own, 48000 also the last two values, while 24000 keeps
    // the object's values except for the first and the seventh.
    struct Case {
        uint32_t rate, voiceMode;
        std::vector<int32_t> want;
    } cases[] = {
        {16000, 0, {1, 30000, 10000, 120000, 640, 320, 2, 10, d[8], d[9]}},
        {16000, 1, {1, 30000, 10000, 120000, 640, 320, 3, 10, d[8], d[9]}},
        {48000, 0, {1, 64000, 32000, 280000, 2880, 960, 2, 10, 950, 40}},
        {48000, 1, {1, 64000, 32000, 280000, 2880, 960, 3, 10, 950, 40}},
        {24000, 1, {1, d[1], d[2], d[3], d[4], d[5], 3, d[7], d[8], d[9]}},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the count of 1 covers only the adapter created in this
        // round.
        sctest::LogCapture log;
        ZidiriStreamAdapter adapter;
        ZidiriStreamParam p;
        p.sampleRate = c.rate;
        p.voiceMode = c.voiceMode;
        ASSERT_EQ(adapter.CreateUpStream(0x90, p), 0);
        EXPECT_EQ(log.Count(line(c.want)), 1u) << c.rate << "/" << c.voiceMode;
    }
}

}  // namespace
