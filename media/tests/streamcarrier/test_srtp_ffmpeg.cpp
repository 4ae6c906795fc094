// SRTP interop with ffmpeg, whose SRTP is its own code: an Opus stream that
// ffmpeg protects passes our receive session and decodes; packets that we
// protect decode in ffmpeg to a WAV of the expected length. Both directions
// hand ffmpeg the matching 30 key bytes, which checks the key/salt order,
// the half used per direction and the tag length.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "packet_fixture.h"
#include "pcap_util.h"
#include "sc_test_support.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns every 3 bytes into 4 characters. The 30 key bytes used here give 40 characters with no
// padding.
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
        // Padding stands in for missing input bytes: a lone 0x4D becomes "TQ==".
        out += i + 1 < len ? table[(v >> 6) & 63] : '=';
        out += i + 2 < len ? table[v & 63] : '=';
    }
    return out;
}

// Binds to loopback with port 0, so the system picks a free port, and reads the number back. On
// failure it closes the socket, returns -1 and leaves *port alone; otherwise the caller closes the
// descriptor.
int BoundUdp(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns the child's pid, or -1 when fork fails. The program is looked up in PATH, and the caller
// has to reap it, here through WaitExit.
pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Keeps ffmpeg from reading the terminal and from mixing its messages into the test
        // output.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which the child holds in its own copy of
        // memory until execvp replaces it.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 then fails the tests' check for exit code 0.
        _exit(127);
    }
    return pid;
}

// The exit code, or -1 when the process had to be killed after the wait.
int WaitExit(pid_t pid, int seconds)
{
    // Twenty polls of 50 ms make a second, so a wait of 20 allows 400 of them.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Death by a signal is reported as 128 plus its number, 139 for signal 11, so it can't
            // pass for a clean exit.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    // Reaps the killed child; blocking is fine here because SIGKILL can't be ignored.
    waitpid(pid, nullptr, 0);
    return -1;
}

// Different outbound (0..29) and inbound (30..59) halves, so that a swapped
// order fails.
RtcSrtpParams Keys(uint8_t seed)
{
    RtcSrtpParams p;
    for (uint32_t i = 0; i < 30; ++i) {
        // With seed 5 the outbound half starts 5, 16 and the inbound half 16, 23. The encrypt
        // modes stay at the struct's defaults, which have to agree with the suite named to ffmpeg.
        p.key[i] = static_cast<uint8_t>(seed + i * 11);
        p.key[30 + i] = static_cast<uint8_t>(seed * 3 + i * 7 + 1);
    }
    return p;
}

// Checks for ffmpeg first, then holds one init caller for the test. A missing ffmpeg fails the
// test instead of skipping it.
class SrtpFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(system("command -v ffmpeg >/dev/null 2>&1"), 0) << "ffmpeg is not installed";
        ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
    }
    // Runs even when SetUp stopped before SrtpInit; a shutdown without a start does nothing.
    void TearDown() override { RTCSrtpLibWarp::SrtpShutdown(); }
    sctest::LogCapture m_log;  // keeps the library's lines off the output
    tarntest::TmpDir m_dir;
};

TEST_F(SrtpFfmpegTest, FfmpegProtectedOpusPassesOurReceiveSession)
{
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
    // Both sockets are bound before ffmpeg starts, so its first packets wait in the socket buffers
    // instead of being lost.
    int rtpFd = BoundUdp(&rtpPort);
    int rtcpFd = BoundUdp(&rtcpPort);
    ASSERT_GE(rtpFd, 0);
    ASSERT_GE(rtcpFd, 0);
    const RtcSrtpParams params = Keys(5);
    MediaSrtp srtp;
    ASSERT_EQ(srtp.CreateRecvSrtp(params), 0);

    const std::string url = "srtp://127.0.0.1:" + std::to_string(rtpPort) + "?rtcpport=" + std::to_string(rtcpPort);
    // ffmpeg plays the remote sender, so it gets the inbound half, bytes 30 to 59, which our
    // receive session unprotects with. Payload type 111 is checked again on arrival.
    pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "sine=frequency=1000:duration=1",
                       "-c:a", "libopus", "-b:a", "32k", "-ac", "1", "-payload_type", "111", "-f", "rtp",
                       "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", Base64(params.key + 30, 30), url});
    ASSERT_GT(pid, 0);

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    int rtpPackets = 0, rtcpPackets = 0, samples = 0, failures = 0;
    // Room for 120 ms at 48 kHz, the longest an Opus packet can hold, so a decode can't fail for
    // lack of space.
    std::vector<int16_t> pcm(5760);
    pollfd fds[2] = {{rtpFd, POLLIN, 0}, {rtcpFd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first packet may take 5 s while ffmpeg starts. After that, 1.5 s of silence is the
    // normal end of the loop, and the deadline only bounds a stream that doesn't stop.
    while (std::chrono::steady_clock::now() < deadline && poll(fds, 2, rtpPackets > 0 ? 1500 : 5000) > 0) {
        for (int k = 0; k < 2; ++k) {
            if ((fds[k].revents & POLLIN) == 0) continue;
            alignas(4) uint8_t buf[2048];
            // Reads less than the buffer holds, to leave the wrapper the spare room it asks for
            // behind the packet.
            ssize_t n = recv(fds[k].fd, buf, sizeof(buf) - RTC_SRTP_BUFFER_ROOM, 0);
            if (n <= 0) continue;
            int32_t len = static_cast<int32_t>(n);
            if (srtp.Unprotect(k == 0 ? MEDIA_PACK_RTP : MEDIA_PACK_RTCP, buf, &len) != 0) {
                // Counted instead of asserted, so that the loop drains the stream and the decoder,
                // process and sockets are still cleaned up.
                ++failures;
                continue;
            }
            if (k == 1) {
                EXPECT_EQ(buf[1], 200);  // a sender report
                ++rtcpPackets;
                continue;
            }
            ++rtpPackets;
            // Unprotecting has to take off exactly the 10-byte tag of the chosen suite.
            EXPECT_EQ(len, static_cast<int32_t>(n) - 10);
            // The top bit is the marker, which ffmpeg may set on some packets, so it is masked
            // off.
            EXPECT_EQ(buf[1] & 0x7F, 111);
            // The Opus data starts right behind the 12-byte header, which assumes a header without
            // CSRCs or extension.
            const int got = opus_decode(dec, buf + 12, len - 12, pcm.data(), 5760, 0);
            EXPECT_GT(got, 0);
            samples += got > 0 ? got : 0;
        }
    }
    opus_decoder_destroy(dec);
    EXPECT_EQ(WaitExit(pid, 20), 0);
    close(rtpFd);
    close(rtcpFd);
    EXPECT_EQ(failures, 0);
    // 1 s of 20-ms frames, and a frame more for the encoder's delay.
    EXPECT_GE(rtpPackets, 50);
    EXPECT_LE(rtpPackets, 52);
    // Each 20 ms frame gives 960 samples at 48 kHz, so 51 packets have to give 48960.
    EXPECT_EQ(samples, rtpPackets * 960);
    EXPECT_GE(rtcpPackets, 1);
}

TEST_F(SrtpFfmpegTest, OurProtectedOpusDecodesInFfmpeg)
{
    // Ports for ffmpeg to listen on (RTP and the next one for RTCP): taken
    // from the system, then freed.
    uint16_t port = 0;
    // Up to 20 tries. The first socket stays bound while the second is tried, so both ports are
    // known to be free at the same time.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        uint16_t p = 0;
        int probe = BoundUdp(&p);
        ASSERT_GE(probe, 0);
        int next = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p + 1));
        // RTP takes the even port and RTCP the odd one above it. The check against 65535 comes
        // before the bind because p + 1 would wrap to 0.
        if (p % 2 == 0 && p < 65535 && bind(next, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            port = p;
        }
        close(next);
        close(probe);
    }
    ASSERT_NE(port, 0);

    const RtcSrtpParams params = Keys(9);
    const std::string sdpPath = m_dir.Path() + "/in.sdp";
    const std::string wavPath = m_dir.Path() + "/out.wav";
    {
        // The inner block closes the stream, so the SDP is completely written before ffmpeg opens
        // it.
        std::ofstream sdp(sdpPath);
        // RTP/SAVP announces SRTP, and the crypto line carries the outbound half, since ffmpeg is
        // the receiver here. Opus is always announced with 2 channels in SDP, even when the stream
        // is mono.
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=carrier\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            << "m=audio " << port << " RTP/SAVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
            << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << Base64(params.key, 30) << "\r\n";
    }
    // The whitelist is needed because the SDP file makes ffmpeg open further protocols. The
    // timeout of 1 lets it finish by itself once packets stop.
    pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp,srtp,crypto",
                       "-analyzeduration", "100000", "-listen_timeout", "1", "-i",
                       sdpPath, "-ac", "1", "-y", wavPath});
    ASSERT_GT(pid, 0);
    // Wait until ffmpeg holds its port (our own bind then fails).
    bool listening = false;
    // Waits at most 10 s: 200 tries, 50 ms apart.
    for (int i = 0; i < 200 && !listening; ++i) {
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        listening = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
        close(probe);
        if (!listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(listening) << "ffmpeg did not open port " << port;
    // The taken port shows only that ffmpeg has opened its socket; the pause gives it time to
    // finish the rest of its set-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    MediaSrtp srtp;
    ASSERT_EQ(srtp.CreateSendSrtp(params), 0);
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<int16_t> frame(960);
    for (int i = 0; i < 50; ++i) {
        for (int s = 0; s < 960; ++s) {
            // The phase runs on from frame to frame through i * 960 + s, so the tone has no jumps
            // at frame borders.
            frame[s] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (i * 960 + s) / 48000.0));
        }
        // Version 2 with no CSRCs, and payload type 111 to match the SDP. The header is filled in
        // by hand and the Opus data goes in behind it at byte 12.
        alignas(4) uint8_t buf[1500 + RTC_SRTP_BUFFER_ROOM] = {0x80, 111};
        buf[2] = static_cast<uint8_t>((100 + i) >> 8);
        buf[3] = static_cast<uint8_t>(100 + i);
        // Advances by 960 per frame, the samples of 20 ms on the 48 kHz clock, while the sequence
        // advances by 1 from 100.
        const uint32_t ts = htonl(static_cast<uint32_t>(960 * i));
        std::memcpy(buf + 4, &ts, 4);
        const uint32_t ssrc = htonl(0x0BADCAFE);
        std::memcpy(buf + 8, &ssrc, 4);
        // The limit of 1400 keeps header, data and tag within 1500 bytes: 12 + 1400 + 10 is 1422.
        const int n = opus_encode(enc, frame.data(), 960, buf + 12, 1400);
        ASSERT_GT(n, 0);
        int32_t len = 12 + n;
        ASSERT_EQ(srtp.Protect(MEDIA_PACK_RTP, buf, &len), 0);
        ASSERT_EQ(len, 12 + n + 10);
        ASSERT_EQ(sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), len);
        // Sends faster than real time, 50 packets in about a quarter of a second, but spaced so as
        // not to flood the receiver's socket buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    opus_encoder_destroy(enc);
    close(fd);
    // ffmpeg ends its input one second after the last packet.
    EXPECT_EQ(WaitExit(pid, 20), 0);

    // 50 frames of 20 ms: about one second of 16-bit mono at 48 kHz.
    std::ifstream wav(wavPath, std::ios::binary);
    ASSERT_TRUE(wav.good());
    std::string bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    // Searched for rather than read at a fixed offset, because other chunks may stand before it.
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    uint32_t dataLen = 0;
    // The chunk length follows the 4-character name in little-endian order, so this copy reads it
    // correctly on a little-endian machine. One second is 96000 bytes.
    std::memcpy(&dataLen, bytes.data() + data + 4, 4);
    const double seconds = dataLen / (48000.0 * 2);
    EXPECT_NEAR(seconds, 1.0, 0.05) << dataLen;
}

// An even port with the next one free as well, for ffmpeg's RTP and RTCP.
uint16_t FreePortPair()
{
    // Gives up after 20 tries and returns 0, which callers must check. Both probe sockets are
    // closed before returning, so the ports are found but not held.
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t p = 0;
        int probe = BoundUdp(&p);
        if (probe < 0) continue;
        int next = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p + 1));
        const bool ok = p % 2 == 0 && p < 65535 && bind(next, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(next);
        close(probe);
        if (ok) return p;
    }
    return 0;
}

// Tries to bind the port itself: a failed bind means somebody holds it. Each probe is closed at
// once so that it doesn't block ffmpeg, and after 200 tries, about 10 s, the answer is false.
bool WaitPortTaken(uint16_t port)
{
    for (int i = 0; i < 200; ++i) {
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool taken = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
        close(probe);
        if (taken) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A missing file gives an empty string, not an error, so callers notice it through the size or
// content they expect.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ffmpeg protects PCM under payload type 100 (96 would be taken for a
// heartbeat) and writes the same PCM to a file; the packet connection's
// deliveries, concatenated, are that file.
TEST_F(SrtpFfmpegTest, FfmpegPcmThroughPacketConnection)
{
    const uint32_t ssrc = 0x10000010;
    sctest::PacketSide side(21);
    uint16_t rtcpPort = 0;
    // Held only to give ffmpeg's RTCP a port of our own to go to; nothing reads from it.
    int rtcpFd = BoundUdp(&rtcpPort);
    ASSERT_GE(rtcpFd, 0);
    const TransportCrypto remote = sctest::Crypto(40);
    ASSERT_EQ(side.Start(true, sctest::Crypto(30), remote), 0);
    streamCarrier::TransportStreamDownParam down;
    // Has to equal the -ssrc given to ffmpeg, since the stream is created for this SSRC.
    down.ssrc = ssrc;
    auto stream = side.Connection().CreateAudioStream({}, down, false);
    sctest::PayloadSink sink;
    // Registered before ffmpeg starts, so that the first payload is already collected.
    stream->RegisterAudioDataCallBack(&sink);

    const std::string rawPath = m_dir.Path() + "/sent.raw";
    const std::string url = "srtp://127.0.0.1:" + std::to_string(side.Port()) + "?rtcpport=" + std::to_string(rtcpPort);
    // One run with two outputs, the protected RTP stream and the raw file, so both come from the
    // same samples. ffmpeg is given the first 30 bytes of the key that the connection holds as its
    // remote one.
    pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=8000",
                       "-ac", "1", "-c:a", "pcm_s16be", "-f", "rtp", "-payload_type", "100", "-ssrc",
                       std::to_string(ssrc), "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params",
                       Base64(remote.key, 30), url, "-ac", "1", "-c:a", "pcm_s16be", "-f", "s16be", "-y", rawPath});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, 20), 0);
    const std::string raw = ReadFile(rawPath);
    // 2 s of 8000 samples at 2 bytes, 32000 in all. Checking this first keeps an empty file from
    // matching an empty delivery.
    ASSERT_EQ(raw.size(), 2u * 8000 * 2);
    std::string got;
    // Packets may still be on their way when ffmpeg has exited, so this allows 2 s more and
    // rebuilds the whole result in each round.
    for (int i = 0; i < 200 && got.size() < raw.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got.clear();
        for (const auto& p : sink.Payloads()) got.append(p.begin(), p.end());
    }
    EXPECT_GT(sink.Count(), 10u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not 32000 bytes of
    // samples.
    EXPECT_TRUE(got == raw) << got.size() << " of " << raw.size() << " bytes";
    EXPECT_EQ(side.Connection().DroppedPackets(RTC_DROP_UNPROTECT), 0u);
    // Removes the stream while the sink it calls into still exists.
    side.Connection().DeleteStream(ssrc);
    side.Stop();
    close(rtcpFd);
}

// A packet connection sends L16 payloads; ffmpeg, given the key in an SDP
// crypto line, writes them out unchanged.
TEST_F(SrtpFfmpegTest, PacketConnectionL16ToFfmpeg)
{
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    const TransportCrypto local = sctest::Crypto(50);
    const std::string sdpPath = m_dir.Path() + "/in.sdp";
    const std::string outPath = m_dir.Path() + "/got.raw";
    {
        std::ofstream sdp(sdpPath);
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=carrier\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            << "m=audio " << port << " RTP/SAVP 100\r\na=rtpmap:100 L16/8000/1\r\n"
            << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << Base64(local.key, 30) << "\r\n";
    }
    // With -c copy ffmpeg passes the payload through without re-encoding, which is what makes a
    // byte-for-byte comparison possible.
    pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp,srtp,crypto",
                       "-analyzeduration", "100000", "-listen_timeout", "1", "-i", sdpPath, "-c", "copy", "-f",
                       "s16be", "-y", outPath});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitPortTaken(port)) << "ffmpeg did not open port " << port;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    sctest::PacketSide side(22);
    side.SetPeer(port);
    // The local key protects what this side sends, so its first 30 bytes are the ones in the SDP.
    // The remote key plays no part in the comparison.
    ASSERT_EQ(side.Start(true, local, sctest::Crypto(51)), 0);
    const uint32_t ssrc = 0x10000011;
    streamCarrier::TransportStreamUpParam up;
    up.ssrc = ssrc;
    auto stream = side.Connection().CreateAudioStream(up, {}, true);
    std::string sent;
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> pcm(320);
        for (int s = 0; s < 160; ++s) {
            const int16_t v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (i * 160 + s) / 8000.0));
            // L16 is big-endian, so the high byte goes first: -2 is stored as FF FE. Each round
            // fills 160 samples, 320 bytes or 20 ms at 8 kHz.
            pcm[2 * s] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
            pcm[2 * s + 1] = static_cast<uint8_t>(v);
        }
        uint32_t len = 320;
        // Success is 1 here, unlike the SRTP calls, which return 0.
        ASSERT_EQ(stream->SendAudioData(pcm.data(), len), 1);
        sent.append(pcm.begin(), pcm.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The file is read only after ffmpeg has exited, when all its output is written.
    EXPECT_EQ(WaitExit(pid, 20), 0);
    const std::string got = ReadFile(outPath);
    // Both sides should hold 50 payloads of 320 bytes, 16000 in all, so a lost or reordered packet
    // shows up as well as a wrong key.
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    side.Connection().DeleteStream(ssrc);
    side.Stop();
}

}  // namespace
