// One packet-mode component with SRTP against ffmpeg's own SRTP, both ways:
// PCM that ffmpeg protects reaches the host's sink as ffmpeg wrote it, and
// L16 that the host sends comes out of ffmpeg unchanged. The key handed to
// ffmpeg is the component's own key record, so its order and direction count.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "component_support.h"
#include "packet_fixture.h"
#include "pcap_util.h"
#include "sc_test_support.h"

namespace ffpeer {

std::string Base64(const uint8_t* data, size_t len)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < len) v |= data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < len ? table[(v >> 6) & 63] : '=';
        out += i + 2 < len ? table[v & 63] : '=';
    }
    return out;
}

pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit code, or -1 when the process had to be killed after the wait.
int WaitExit(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool PortFree(uint16_t port)
{
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(probe);
    return ok;
}

// An even port with the next one free as well, for ffmpeg's RTP and RTCP.
uint16_t FreePortPair()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint16_t p = sctest::FreeUdpPort();
        if (p % 2 == 0 && p < 65535 && PortFree(static_cast<uint16_t>(p + 1))) {
            return p;
        }
    }
    return 0;
}

bool WaitPortTaken(uint16_t port)
{
    for (int i = 0; i < 200; ++i) {
        if (!PortFree(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class ComponentFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(system("command -v ffmpeg >/dev/null 2>&1"), 0) << "ffmpeg is not installed (scripts/install-deps)";
    }
    sctest::LogCapture m_log;
    tarntest::TmpDir m_dir;
};

// ffmpeg protects PCM under payload type 100 and writes the same PCM to a
// file; the host's deliveries, concatenated, are that file.
TEST_F(ComponentFfmpegTest, FfmpegSrtpSenderReachesTheHost)
{
    const uint32_t ssrc = 0x10000010;
    sctest::Carrier car;
    ASSERT_EQ(car.StartPacket(), 0);
    const uint16_t port = sctest::Access::LocalPort(car.c);
    ASSERT_NE(port, 0);
    auto conn = car.iface->CreatePacketTransport();
    streamCarrier::TransportStreamUpParam up;
    streamCarrier::TransportStreamDownParam down;
    up.ssrc = down.ssrc = ssrc;
    auto stream = conn->CreateAudioStream(up, down, false);
    ASSERT_NE(stream, nullptr);
    sctest::PayloadSink sink;
    stream->RegisterAudioDataCallBack(&sink);

    const uint16_t rtcpPort = sctest::FreeUdpPort();
    const std::string rawPath = m_dir.Path() + "/sent.raw";
    const std::string url = "srtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + std::to_string(rtcpPort);
    pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=2:sample_rate=8000", "-ac", "1", "-c:a", "pcm_s16be", "-f", "rtp",
                       "-payload_type", "100", "-ssrc", std::to_string(ssrc), "-srtp_out_suite",
                       "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", Base64(car.common.remoteCrypto.key, 30), url,
                       "-ac", "1", "-c:a", "pcm_s16be", "-f", "s16be", "-y", rawPath});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, 20), 0);
    const std::string raw = Slurp(rawPath);
    ASSERT_EQ(raw.size(), 2u * 8000 * 2);
    std::string got;
    for (int i = 0; i < 200 && got.size() < raw.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got.clear();
        for (const auto& p : sink.Payloads()) got.append(p.begin(), p.end());
    }
    EXPECT_GT(sink.Count(), 10u);
    EXPECT_TRUE(got == raw) << got.size() << " of " << raw.size() << " bytes";
    stream->RegisterAudioDataCallBack(nullptr);
}

// The host sends L16 through the component; ffmpeg, given the component's
// sending key in an SDP crypto line, writes the payloads out unchanged.
TEST_F(ComponentFfmpegTest, HostPayloadsComeOutOfFfmpegsSrtpReceiver)
{
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    sctest::Carrier car(port);
    car.create.heartbeat = 0;  // ffmpeg's demuxer takes one payload type only
    const std::string sdpPath = m_dir.Path() + "/in.sdp";
    const std::string outPath = m_dir.Path() + "/got.raw";
    {
        std::ofstream sdp(sdpPath);
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=carrier\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            << "m=audio " << port << " RTP/SAVP 100\r\na=rtpmap:100 L16/8000/1\r\n"
            << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << Base64(car.common.localCrypto.key, 30) << "\r\n";
    }
    // ffmpeg ends once it has the 50 payloads sent below; its time-out only
    // bounds the wait for the first of them and for one that never comes (the
    // host may take seconds to start on a loaded machine).
    pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp,srtp,crypto",
                       "-analyzeduration", "100000", "-listen_timeout", "10", "-i", sdpPath, "-c", "copy",
                       "-frames:a", "50", "-f", "s16be", "-y", outPath});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitPortTaken(port)) << "ffmpeg did not open port " << port;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ASSERT_EQ(car.StartPacket(), 0);
    auto conn = car.iface->CreatePacketTransport();
    const uint32_t ssrc = 0x10000011;
    streamCarrier::TransportStreamUpParam up;
    streamCarrier::TransportStreamDownParam down;
    up.ssrc = down.ssrc = ssrc;
    auto stream = conn->CreateAudioStream(up, down, true);
    ASSERT_NE(stream, nullptr);
    std::string sent;
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> pcm(320);
        for (int s = 0; s < 160; ++s) {
            const int16_t v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (i * 160 + s) / 8000.0));
            pcm[2 * s] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
            pcm[2 * s + 1] = static_cast<uint8_t>(v);
        }
        uint32_t len = 320;
        ASSERT_EQ(stream->SendAudioData(pcm.data(), len), 1);
        sent.append(pcm.begin(), pcm.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(WaitExit(pid, 30), 0);
    const std::string got = Slurp(outPath);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

}  // namespace ffpeer
