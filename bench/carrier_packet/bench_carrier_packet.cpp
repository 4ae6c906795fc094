// 1200-byte audio payloads from one packet connection to another over UDP on
// 127.0.0.1 with SRTP, against the same socket pair carrying the same packets
// protected and unprotected with libsrtp directly. One packet per iteration,
// sent and received on the benchmark's thread, so that its CPU time is all
// the work of a packet.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IStreamCarrier.h"
#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "packet/RtcPacketConnection.h"
#include "packet/RtcPacketStream.h"
#include "take_option.h"

namespace {

void Quiet(TransportLogLevel&, const std::string&) {}

// A row that could not measure makes the program fail.
bool g_failed = false;

// SkipWithError alone would still let the program exit with 0, so the flag carries the failure to
// main.
void Fail(benchmark::State& state, const char* why)
{
    g_failed = true;
    state.SkipWithError(why);
}

constexpr uint32_t kPayload = 1200;
// The top four bits are 1, which GetMediaType maps to audio, and the value lies inside the audio
// send range set in BM_Connection.
constexpr uint32_t kAudioSsrc = 0x10000001;

// A one-way loopback path: tx sends to the address rx is bound to. The destructor closes whichever
// sockets were opened, so a half-failed Open() leaks nothing.
struct SocketPair {
    int tx = -1;
    int rx = -1;
    sockaddr_in to{};
    bool Open()
    {
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(to);
        // The port in `to` is still 0 at bind, so the kernel picks a free one; getsockname then
        // writes it back into `to`, which becomes the destination for sends.
        return tx >= 0 && rx >= 0 && bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
               getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len) == 0;
    }
    ~SocketPair()
    {
        if (tx >= 0) close(tx);
        if (rx >= 0) close(rx);
    }
};

// Fills the 30 bytes that SRTP's AES-128 profile takes, 16 of key and 14 of salt. Seed 1 gives 2,
// 9, 16 and so on, and seed 2 gives 3, 10, 17, so the two directions get different keys.
void Key(uint8_t* key, uint8_t seed)
{
    for (uint32_t i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(seed + 7 * i + 1);
}

// The component's part on either end: raw sends leave through one socket.
class BenchInner : public IStreamCarrierInner {
public:
    // Keeps a reference, so the socket pair must outlive this object; the benchmark declares it
    // first.
    explicit BenchInner(SocketPair& s) : m_s(s) {}
    bool SendProtectedData(const uint8_t*, uint32_t, const QueltoPacketInfo*) override { return false; }
    bool SendRawData(const TransportSockType&, const uint8_t* data, uint32_t length) override
    {
        // A datagram counts as sent only if its full length was accepted.
        return sendto(m_s.tx, data, length, 0, reinterpret_cast<const sockaddr*>(&m_s.to), sizeof(m_s.to)) ==
               static_cast<ssize_t>(length);
    }
    void AddMeasurementLocalStream(const TransportStreamType&, const uint32_t&, const int64_t&) override {}
    void DeleteMeasurementLocalStream(const uint32_t&) override {}
    void AddMeasurementRemoteStream(const TransportStreamType&, const uint32_t&) override {}
    void DeleteMeasurementRemoteStream(const uint32_t&) override {}
    void ParseMeasurementSmpInfo(uint32_t) override {}
    void ParseMeasurementSmpInfo(uint32_t, const uint8_t*, uint32_t) override {}
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>&, const std::vector<ETPMeanDelay>&) override {}
    void WaitRecvThread() override {}
    void PrintNetQosInfo(uint32_t) override {}
    void GetSocketDownStatistics(TransportSocketDownStatistics&) override {}
    void GetSocketUpStatistics(TransportSocketUpStatistics&) override {}
    void TriggerStatistics() override {}
    TransportStreamType GetMediaType(const uint32_t& ssrc) override
    {
        // Classifies by the top four bits: 0x10000001 >> 28 is 1, hence audio.
        return (ssrc >> 28) == 1 ? TRANSPORT_STREAM_AUDIO : TRANSPORT_STREAM_OTHER;
    }

private:
    SocketPair& m_s;
};

// Adds up the payload bytes the receiver hands over, which the benchmark later compares with what
// was sent.
class Counter : public MediaPacketDataCallBack {
public:
    int32_t OnMediaPacketData(uint8_t*, uint32_t len) override
    {
        bytes += len;
        return 0;
    }
    uint64_t bytes = 0;
};

// Drives two complete connections by hand on one thread: send through the first, read the datagram
// from the socket, pass it to the second, whose callback counts the payload. The cost of both ends
// therefore falls inside one iteration.
void BM_Connection(benchmark::State& state)
{
    SocketPair s;
    if (!s.Open()) {
        Fail(state, "sockets");
        return;
    }
    BenchInner inner(s);
    TransportCrypto a;
    TransportCrypto b;
    Key(a.key, 1);
    Key(b.key, 2);
    a.keyLength = b.keyLength = 30;
    StreamCarrierInitCommonParam common;
    common.ssrcRanges.audioSendSsrcBegin = 0x10000000;
    common.ssrcRanges.audioSendSsrcEnd = 0x100000FF;
    auto sender = std::make_shared<RtcPacketConnection>(inner, ExtLogInfo{});
    auto receiver = std::make_shared<RtcPacketConnection>(inner, ExtLogInfo{});
    // The keys are crossed: what one side uses as local, the other holds as remote. Traffic here
    // runs from sender to receiver, so it is protected with a.
    sender->SetLocalCryptoEnypty(a);
    sender->SetRemoteCryptoEnypty(b);
    receiver->SetLocalCryptoEnypty(b);
    receiver->SetRemoteCryptoEnypty(a);
    if (sender->InitAndStart(common) != 0 || receiver->InitAndStart(common) != 0) {
        Fail(state, "start");
        return;
    }
    streamCarrier::TransportStreamUpParam up;
    up.ssrc = kAudioSsrc;
    streamCarrier::TransportStreamDownParam down;
    down.ssrc = kAudioSsrc;
    // The two ends differ in the last argument: true for the one that sends, false for the one
    // that receives.
    auto tx = sender->CreateAudioStream(up, down, true);
    auto rx = receiver->CreateAudioStream(up, down, false);
    Counter counter;
    rx->RegisterAudioDataCallBack(&counter);
    std::vector<uint8_t> payload(kPayload, 0x5A);
    // Aligned to four bytes because libsrtp works on the RTP header in 32-bit words.
    alignas(4) uint8_t buf[2048];
    for (auto _ : state) {
        // Set again for each send, since the variable itself is passed and not a constant.
        uint32_t len = kPayload;
        // This call reports success as 1, unlike the start and receive calls, which use 0.
        if (tx->SendAudioData(payload.data(), len) != 1) {
            Fail(state, "send");
            break;
        }
        // Blocks until the datagram arrives. A send is followed by its own receive, so at most one
        // packet is in flight and the socket buffer cannot fill up.
        const ssize_t n = recvfrom(s.rx, buf, sizeof(buf), 0, nullptr, nullptr);
        uint32_t got = static_cast<uint32_t>(n);
        // The SSRC is in bytes 8 to 11 of the RTP header, most significant first: 16, 0, 0, 1 make
        // 0x10000001.
        uint32_t ssrc = (static_cast<uint32_t>(buf[8]) << 24) | (buf[9] << 16) | (buf[10] << 8) | buf[11];
        if (n <= 0 || receiver->OnReceiveDataOut(ssrc, buf, got,
                                                 static_cast<uint64_t>(StreamCarrierCommon::GetCurTime())) != 0) {
            Fail(state, "receive");
            break;
        }
    }
    // Catches packets that were accepted but whose payload was not delivered, or came out at
    // another length.
    if (counter.bytes != state.iterations() * kPayload) {
        Fail(state, "payloads lost");
    }
    state.SetItemsProcessed(state.iterations());
    sender->DeleteStream(kAudioSsrc);
    receiver->DeleteStream(kAudioSsrc);
}

// Returns an SRTP context for one direction, or null if libsrtp refuses the policy. The caller
// owns it and releases it with srtp_dealloc.
srtp_t Session(const uint8_t* key, bool outbound)
{
    srtp_policy_t policy;
    // Zeroing matters beyond tidiness: srtp_create follows the policy's next pointer, and null
    // ends the list.
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    // A wildcard policy, so no SSRC has to be named. It covers one direction, which is why the
    // benchmark creates two sessions.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<uint8_t*>(key);
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    return srtp_create(&session, &policy) == srtp_err_status_ok ? session : nullptr;
}

void BM_BareSrtp(benchmark::State& state)
{
    SocketPair s;
    if (!s.Open()) {
        Fail(state, "sockets");
        return;
    }
    uint8_t key[30];
    Key(key, 1);
    // Both sessions use the same key because they are the two ends of a single direction.
    srtp_t out = Session(key, true);
    srtp_t in = Session(key, false);
    if (out == nullptr || in == nullptr) {
        Fail(state, "session");
        return;
    }
    // The connection's packet: header, the 8-byte group element, the payload.
    alignas(4) uint8_t packet[2048] = {0x90, 100, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 0x10, 0, 0, 1, 30, 2, 0, 1};
    // The payload starts at byte 20: 12 of fixed header, 4 of extension header and 4 of extension
    // data.
    std::memset(packet + 20, 0x5A, kPayload);
    alignas(4) uint8_t buf[2048];
    uint16_t seq = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The sequence number must advance, or the receiving session would reject the packet as a
        // replay. It is stored high byte first, so 300 becomes 1 and 44. After 65535 it wraps, and
        // libsrtp tracks the rollover.
        ++seq;
        packet[2] = static_cast<uint8_t>(seq >> 8);
        packet[3] = static_cast<uint8_t>(seq);
        int len = 20 + kPayload;
        // srtp_protect encrypts in place, so each round starts from a fresh copy of the plain
        // packet.
        std::memcpy(buf, packet, static_cast<size_t>(len));
        // Protecting appends a 10-byte tag and updates len from 1,220 to 1,230; the comparison
        // with sendto's result uses the new length. buf has room for the growth.
        if (srtp_protect(out, buf, &len) != srtp_err_status_ok ||
            sendto(s.tx, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&s.to),
                   sizeof(s.to)) != len) {
            Fail(state, "send");
            break;
        }
        const ssize_t n = recvfrom(s.rx, buf, sizeof(buf), 0, nullptr, nullptr);
        int got = static_cast<int>(n);
        if (n <= 0 || srtp_unprotect(in, buf, &got) != srtp_err_status_ok) {
            Fail(state, "receive");
            break;
        }
        // Unprotecting takes the tag off again, so got is 1,220 and the header's 20 bytes leave
        // 1,200 of payload.
        bytes += static_cast<uint64_t>(got - 20);
        benchmark::DoNotOptimize(buf);
    }
    if (bytes != state.iterations() * kPayload) {
        Fail(state, "payloads lost");
    }
    state.SetItemsProcessed(state.iterations());
    srtp_dealloc(out);
    srtp_dealloc(in);
}

BENCHMARK(BM_Connection)->Name("Packet/Connection");
BENCHMARK(BM_BareSrtp)->Name("Packet/BareSrtp");

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        // Handled before the benchmark library sees the arguments, so this text is printed and
        // nothing is started.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: carrier_packet_bench [--log] [benchmark flags]\n"
                "  Packet/Connection: 1200-byte audio payloads between two packet connections over\n"
                "  loopback UDP with SRTP; Packet/BareSrtp: the same packets through libsrtp alone.\n"
                "  Goal: Connection at least 0.7 of BareSrtp's items_per_second.\n"
                "  --log: let the library's log lines through.\n");
            return 0;
        }
    }
    // Taken out ahead of the library's own parsing, which would otherwise report the option as
    // unrecognised and end the program with 2.
    const bool log = benchopt::TakeFlag(argc, argv, "--log");
    if (!log) {
        SetTransportLogCallback(&Quiet);
    }
    // libsrtp has to be initialised before a session is created, and the bare row calls
    // srtp_create directly. The matching shutdown comes after the last benchmark.
    if (RTCSrtpLibWarp::SrtpInit() != 0) {
        std::fprintf(stderr, "cannot start the SRTP library\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RTCSrtpLibWarp::SrtpShutdown();
    return g_failed ? 1 : 0;
}
