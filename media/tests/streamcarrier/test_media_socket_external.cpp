// The TCP framing checked by outside programs: a socat relay between two
// managers, and tshark decoding the sent byte stream as RFC 4571 framing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "mediaSocket/MediaSocketManager.h"
#include "sc_socket_support.h"

extern char** environ;

using namespace sctest;

namespace {

// Copies each packet under the mutex, as the manager may call in from another thread. The test
// reads packets without the lock only after StopRecv and Close.
struct Sink {
    std::mutex m;
    std::vector<std::vector<uint8_t>> packets;
    MediaPacketSink Fn()
    {
        // Holds a bare this, so a Sink has to outlive the manager it is given to; the test
        // declares the sinks first.
        return [this](uint8_t* p, int32_t n) {
            std::lock_guard<std::mutex> lk(m);
            packets.emplace_back(p, p + n);
        };
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(m);
        return packets.size();
    }
    bool WaitFor(size_t n, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Count() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Counts once more, so a packet that came just before the deadline isn't missed. More than
        // n also passes, hence the exact size checks later.
        return Count() >= n;
    }
};

uint16_t FreePort()
{
    // The system picks the port; closing the listener frees it for socat to bind.
    int l = TcpListener();
    uint16_t p = PortOf(l);
    close(l);
    return p;
}

StreamCarrierAddress Loopback()
{
    StreamCarrierAddress a;
    std::snprintf(a.addr[0].host, sizeof(a.addr[0].host), "127.0.0.1");
    // A filler: the connection goes to the port given to SetTCPConnectPort.
    a.addr[0].port = 1;
    a.count = 1;
    return a;
}

void TcpManager(MediaSocketManager& m, uint16_t port)
{
    m.SetConnectType(1);
    m.EnableIPv6(false);
    m.SetTCPConnectPort(port);
    m.SetRemoteAddr(Loopback());
}

std::vector<uint8_t> Rtp(uint16_t seq, size_t len)
{
    // len must be at least 12, the fixed RTP header written here. 0x80 is version 2, and the
    // sequence number is big-endian: 500 gives 0x01 0xF4. The body depends on position and seq, so
    // shifted or mixed-up bytes show.
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x80;
    p[1] = 100;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[11] = 0x34;
    for (size_t i = 12; i < len; ++i) {
        p[i] = static_cast<uint8_t>(i * 13 + seq);
    }
    return p;
}

std::string RunCommand(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    // A failed start looks like a command without output, and the exit status isn't passed on, so
    // callers must judge by the text.
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    return out;
}

}  // namespace

TEST(MediaSocketManagerExternal, SocatRelayCarriesFramesBothWays)
{
    uint16_t p1 = FreePort(), p2 = FreePort();
    std::string a1 = "TCP-LISTEN:" + std::to_string(p1) + ",bind=127.0.0.1";
    std::string a2 = "TCP-LISTEN:" + std::to_string(p2) + ",bind=127.0.0.1";
    const char* argv[] = {"socat", a1.c_str(), a2.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    Sink s1, s2;
    MediaSocketManager m1, m2;
    TcpManager(m1, p1);
    TcpManager(m2, p2);
    // socat listens on the second port only once the first is connected.
    int r = -1;
    for (int i = 0; i < 200 && r != 0; ++i) {
        // socat may not listen yet, so this retries up to 200 times, 20 ms apart, about 4 s. The
        // failed attempt is closed before the next Create.
        r = m1.Create(StreamCarrierItem(), s1.Fn(), nullptr);
        if (r != 0) {
            m1.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_EQ(r, 0);
    r = -1;
    for (int i = 0; i < 200 && r != 0; ++i) {
        r = m2.Create(StreamCarrierItem(), s2.Fn(), nullptr);
        if (r != 0) {
            m2.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_EQ(r, 0);
    m1.StartRecv();
    m2.StartRecv();

    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t i = 0; i < 40; ++i) {
        // Lengths run from a bare header of 12 bytes at i = 0 to 1455 at i = 39; the modulus caps
        // the formula at 1498, the most one frame takes.
        sent.push_back(Rtp(i, 12 + (i * 37) % 1487));
    }
    for (uint16_t i = 0; i < 40; ++i) {
        EXPECT_EQ(m1.SendRtp(sent[i].data(), static_cast<int32_t>(sent[i].size())),
                  static_cast<int>(sent[i].size()));
        // The other direction runs in reverse order, so the two streams differ and a packet sent
        // back to its origin would show. The manager returns the payload size without the prefix.
        EXPECT_EQ(m2.SendRtp(sent[39 - i].data(), static_cast<int32_t>(sent[39 - i].size())),
                  static_cast<int>(sent[39 - i].size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // stay below the queue's 50
    }
    EXPECT_TRUE(s2.WaitFor(40, 5000));
    EXPECT_TRUE(s1.WaitFor(40, 5000));
    m1.StopRecv();
    m2.StopRecv();
    m1.Close();
    m2.Close();
    // The pid stays reserved until waitpid reaps the child, so the signal can't reach another
    // process even if socat has already ended.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(s2.packets.size(), 40u);
    ASSERT_EQ(s1.packets.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(s2.packets[i], sent[i]) << i;
        EXPECT_EQ(s1.packets[i], sent[39 - i]) << i;
    }
}

TEST(MediaSocketManagerExternal, TsharkDecodesTheStreamAsRfc4571)
{
    int listener = TcpListener();
    uint16_t port = PortOf(listener);
    MediaSocketManager m;
    TcpManager(m, port);
    ASSERT_EQ(m.Create(StreamCarrierItem(), nullptr, nullptr), 0);
    int server = AcceptWithin(listener, 2000);
    ASSERT_GE(server, 0);

    std::vector<size_t> lens;
    size_t total = 0;
    for (uint16_t i = 0; i < 30; ++i) {
        lens.push_back(12 + (i * 101) % 1487);
        total += lens.back() + 2;
        auto p = Rtp(static_cast<uint16_t>(500 + i), lens.back());
        m.SendRtp(p.data(), static_cast<int32_t>(p.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Each read becomes one segment of the capture, as it came off the wire.
    auto dir = std::filesystem::temp_directory_path() / ("sc_tshark_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream hex(dir / "stream.txt");
    size_t got = 0;
    uint8_t buf[3000];
    while (got < total && WaitReadable(server, 3000)) {
        ssize_t n = recv(server, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        for (ssize_t off = 0; off < n; off += 16) {
            char line[128];
            // text2pcap reads an offset followed by bytes, and an offset back at 0 begins a new
            // packet. A full row is 7 + 16 * 3 = 55 characters, well inside line.
            int k = std::snprintf(line, sizeof(line), "%06zx ", static_cast<size_t>(off));
            for (ssize_t j = off; j < std::min<ssize_t>(n, off + 16); ++j) {
                k += std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), " %02x", buf[j]);
            }
            hex << line << "\n";
        }
        hex << "\n";
        got += static_cast<size_t>(n);
    }
    // Must be flushed and closed before text2pcap opens it.
    hex.close();
    m.Close();
    close(server);
    close(listener);
    ASSERT_EQ(got, total);

    std::string d = dir.string();
    std::string pcap = d + "/stream.pcap";
    ASSERT_EQ(std::system(("text2pcap -q -T 40000," + std::to_string(port) + " " + d + "/stream.txt " + pcap +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    // The port is picked by the system, so tshark has to be told what runs on it.
    std::string dec = " -d tcp.port==" + std::to_string(port) + ",rtp";
    // Prints one line per segment: lengths, a tab, then sequence numbers, each list joined by
    // commas. A segment with just the first three frames gives 12,113,214 and 500,501,502.
    std::string fields = RunCommand("tshark -r " + pcap + dec + " -T fields -e rtp.rfc4571.len -e rtp.seq 2>/dev/null");
    std::string malformed = RunCommand("tshark -r " + pcap + dec + " -Y _ws.malformed 2>/dev/null");
    std::filesystem::remove_all(dir);

    std::vector<size_t> seenLens;
    std::vector<int> seqs;
    std::istringstream in(fields);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        std::istringstream a(line.substr(0, tab)), b(line.substr(tab + 1));
        std::string v;
        while (std::getline(a, v, ',')) {
            // A segment that completes no frame leaves both fields empty.
            if (!v.empty()) {
                seenLens.push_back(std::stoul(v));
            }
        }
        while (std::getline(b, v, ',')) {
            if (!v.empty()) {
                seqs.push_back(std::stoi(v));
            }
        }
    }
    EXPECT_EQ(seenLens, lens);
    ASSERT_EQ(seqs.size(), lens.size());
    for (size_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], static_cast<int>(500 + i));
    }
    // Empty output alone would also come from a tool that didn't run; the length and sequence
    // checks above rule that out.
    EXPECT_TRUE(malformed.empty()) << malformed;
}
