// quelto_loop: two media connections of libqel_quelto joined by the link
// simulator in real time. One sends a video and a real-time-data stream, the
// other receives them; every delivered frame is compared with the one sent.
// Only the library's exported functions are used.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "access_units.h"
#include "conn_driver.h"
#include "linksim.h"
#include "quelto_api.h"

namespace {

using quelto_loop::AccessUnit;
using quelto_loop::CutAccessUnits;

struct Options {
    uint32_t seconds = 5;
    uint32_t delayMs = 20;
    uint32_t jitterMs = 0;
    double lossPct = 0.0;
    double burstPct = 0.0;  // mean loss of bursts (Gilbert-Elliott), on top of --loss
    uint32_t rateKbps = 0;
    std::string clip;
    std::string out;  // delivered frames, in delivery order
    std::string log;  // the library's log lines
    int32_t fecType = -1;  // error correction of every stream; -1 the library's default
    int32_t ccType = -1;   // congestion controller of both connections; -1 the library's default
    uint32_t minBwKbps = 0;
    int32_t sched = -1;    // send scheduling of both connections; -1 the library's default
    bool udp = false;
    // The receiving process of --udp: the sender's port and its start time.
    uint32_t childPort = 0;
    uint64_t childStartUs = 0;
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--udp") {
            o.udp = true;
            continue;
        }
        if (a == "--udp-child" && i + 2 < argc) {
            o.childPort = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
            o.childStartUs = std::strtoull(argv[i + 2], nullptr, 10);
            i += 2;
            continue;
        }
        if (a == "--seconds" || a == "--delay" || a == "--jitter" || a == "--loss" || a == "--rate" || a == "--clip" ||
            a == "--out" || a == "--log" || a == "--fec" || a == "--cc" || a == "--min-bw" || a == "--burst" ||
            a == "--sched") {
            v = value(a.c_str());
            if (v == nullptr) {
                return false;
            }
        } else {
            std::fprintf(stderr,
                         "usage: quelto_loop [--seconds N] [--delay MS] [--jitter MS] [--loss PCT] [--burst PCT] "
                         "[--rate KBPS] [--clip FILE] [--out FILE] [--fec TYPE] [--cc TYPE] [--min-bw KBPS] [--log FILE] "
                         "[--sched 0|1] [--udp]\n");
            return false;
        }
        char* end = nullptr;
        if (a == "--clip" || a == "--out" || a == "--log") {
            (a == "--clip" ? o.clip : (a == "--out" ? o.out : o.log)) = v;
            continue;
        }
        const double d = std::strtod(v, &end);
        if (end == v || *end != '\0' || d < 0) {
            std::fprintf(stderr, "%s: not a number: %s\n", a.c_str(), v);
            return false;
        }
        if (a == "--seconds") {
            o.seconds = static_cast<uint32_t>(d);
        } else if (a == "--delay") {
            o.delayMs = static_cast<uint32_t>(d);
        } else if (a == "--jitter") {
            o.jitterMs = static_cast<uint32_t>(d);
        } else if (a == "--loss") {
            o.lossPct = d;
        } else if (a == "--burst") {
            if (d >= 100) {
                std::fprintf(stderr, "--burst: must be below 100: %s\n", v);
                return false;
            }
            o.burstPct = d;
        } else if (a == "--fec") {
            o.fecType = static_cast<int32_t>(d);
        } else if (a == "--sched") {
            o.sched = static_cast<int32_t>(d);
        } else if (a == "--cc") {
            o.ccType = static_cast<int32_t>(d);
        } else if (a == "--min-bw") {
            o.minBwKbps = static_cast<uint32_t>(d);
        } else {
            o.rateKbps = static_cast<uint32_t>(d);
        }
    }
    return true;
}

// Synthetic 30-fps frames: a key frame every 2 s, bytes from the frame number.
std::vector<AccessUnit> SyntheticUnits(uint32_t count)
{
    std::vector<AccessUnit> units(count);
    for (uint32_t f = 0; f < count; ++f) {
        AccessUnit& u = units[f];
        u.key = f % 60 == 0;
        u.bytes.resize(u.key ? 24000 : 2500 + (f * 977) % 3500);
        uint32_t x = 0x9E3779B9u * (f + 1);
        for (auto& b : u.bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
    }
    return units;
}

uint64_t NowUs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- the two ends ----

linksim::Link* g_link = nullptr;
QueltoConnHandle* g_conn[2] = {nullptr, nullptr};
// --udp: this process's socket and the other process's address.
int g_sock = -1;
sockaddr_in g_peer{};
std::atomic<bool> g_havePeer{false};
std::atomic<uint64_t> g_udpSent{0};
std::atomic<uint64_t> g_udpReceived{0};
std::atomic<uint64_t> g_udpBytes{0};

int32_t PacketOut(uint32_t connectionId, QueltoPacketInfo* packet)
{
    if (g_sock >= 0) {
        if (g_havePeer.load()) {
            g_udpSent.fetch_add(1);
            (void)sendto(g_sock, packet->data, packet->length, 0, reinterpret_cast<const sockaddr*>(&g_peer),
                         sizeof(g_peer));
        }
        return 0;
    }
    const int from = connectionId == 1 ? 0 : 1;
    g_link->Send(from, packet->data, packet->length);
    return 0;
}

int OpenLoopbackSocket(uint32_t& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{0, 50000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    port = ntohs(a.sin_port);
    return fd;
}

// Receives for connection `c` until stopped; the first sender becomes the peer.
void UdpReceive(QueltoConnHandle* c, std::atomic<bool>& stop)
{
    uint8_t buf[2048];
    while (!stop.load()) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(g_sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) {
            continue;
        }
        if (!g_havePeer.load()) {
            g_peer = from;
            g_havePeer.store(true);
        }
        g_udpReceived.fetch_add(1);
        g_udpBytes.fetch_add(static_cast<uint64_t>(n));
        if (n == 1) {
            continue;  // the receiving process's hello
        }
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = buf;
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(c, &p);
    }
}

struct Sent {
    std::vector<uint8_t> bytes;
    uint64_t sentUs = 0;
};

std::mutex g_mu;
std::map<uint32_t, Sent> g_sentFrames;  // by RTP timestamp
std::map<uint32_t, std::vector<uint8_t>> g_sentMessages;
uint32_t g_framesDelivered = 0;
uint32_t g_framesExact = 0;
uint32_t g_messagesDelivered = 0;
uint32_t g_messagesExact = 0;
// Deliveries whose timestamp is not after the one delivered before.
uint32_t g_framesOutOfOrder = 0;
uint32_t g_messagesOutOfOrder = 0;
bool g_haveFrame = false;
bool g_haveMessage = false;
uint32_t g_lastFrameTs = 0;
uint32_t g_lastMessageTs = 0;
std::vector<double> g_latencyMs;
std::atomic<uint32_t> g_keyRequests{0};  // the sender's key-frame events

void OnKeyFrameRequest(uint32_t) { g_keyRequests.fetch_add(1); }
FILE* g_out = nullptr;

int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
{
    std::lock_guard<std::mutex> g(g_mu);
    ++g_framesDelivered;
    if (g_haveFrame && static_cast<int32_t>(info->timestamp - g_lastFrameTs) <= 0) {
        ++g_framesOutOfOrder;
    }
    g_haveFrame = true;
    g_lastFrameTs = info->timestamp;
    if (g_out != nullptr && std::fwrite(data, 1, length, g_out) != length) {
        std::fprintf(stderr, "writing the delivered frames failed\n");
    }
    auto it = g_sentFrames.find(info->timestamp);
    if (it != g_sentFrames.end()) {
        if (it->second.bytes.size() == length && std::memcmp(it->second.bytes.data(), data, length) == 0) {
            ++g_framesExact;
        }
        g_latencyMs.push_back(static_cast<double>(NowUs() - it->second.sentUs) / 1000.0);
    }
    return 0;
}

int32_t OnRtd(uint32_t, const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo* info)
{
    std::lock_guard<std::mutex> g(g_mu);
    ++g_messagesDelivered;
    if (g_haveMessage && static_cast<int32_t>(info->timestamp - g_lastMessageTs) <= 0) {
        ++g_messagesOutOfOrder;
    }
    g_haveMessage = true;
    g_lastMessageTs = info->timestamp;
    auto it = g_sentMessages.find(info->timestamp);
    if (it != g_sentMessages.end() && it->second.size() == length &&
        std::memcmp(it->second.data(), data, length) == 0) {
        ++g_messagesExact;
    }
    return 0;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The library's log lines, into the file of --log.
FILE* g_log = nullptr;
void LogSink(const char* text, uint32_t length)
{
    if (g_log != nullptr) {
        (void)std::fwrite(text, 1, length, g_log);
        (void)std::fputc('\n', g_log);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        return 2;
    }
    const bool child = o.childPort != 0;
    if (!o.log.empty() && !child) {
        g_log = std::fopen(o.log.c_str(), "w");
        if (g_log == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", o.log.c_str());
            return 1;
        }
    }
    const bool sender = !child;             // this process feeds the send streams
    const bool receiver = child || !o.udp;  // this process holds the receive streams
    std::vector<AccessUnit> units;
    if (!o.clip.empty()) {
        std::ifstream in(o.clip, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot open %s\n", o.clip.c_str());
            return 2;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        units = CutAccessUnits(data);
        if (units.empty()) {
            std::fprintf(stderr, "%s holds no access units\n", o.clip.c_str());
            return 2;
        }
    }
    const uint32_t frameCount = o.seconds * 30;
    if (units.empty()) {
        units = SyntheticUnits(frameCount);
    }
    auto frameInfo = [&](uint32_t f, QueltoVideoDataInfo& v) {
        std::memset(&v, 0, sizeof(v));
        v.payloadType = 96;
        // Milliseconds: the receive side's output timing compares timestamp
        // steps with arrival times in ms.
        v.timestamp = static_cast<uint32_t>((f + 1) * 1000ull / 30);
        v.frameId = f + 1;
        v.frameType = units[f % units.size()].key ? 0 : 1;
        if (v.frameType != 0) {
            v.refCount = 1;
            v.refs[0].frameId = f;
        }
    };
    auto message = [](uint32_t f) {
        std::vector<uint8_t> msg(64 + (f * 37) % 400);
        for (size_t i = 0; i < msg.size(); ++i) {
            msg[i] = static_cast<uint8_t>(f + i);
        }
        return msg;
    };
    if (child) {
        // The frames the other process sends, known in advance.
        for (uint32_t f = 0; f < frameCount; ++f) {
            QueltoVideoDataInfo v;
            frameInfo(f, v);
            g_sentFrames[v.timestamp] = Sent{units[f % units.size()].bytes, o.childStartUs + f * 1000000ull / 30};
            g_sentMessages[33 * (f + 1)] = message(f);
        }
    }
    if (receiver && !o.out.empty()) {
        g_out = std::fopen(o.out.c_str(), "wb");
        if (g_out == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
            return 2;
        }
    }

    linksim::DirectionParams dir;
    dir.delay_us = static_cast<uint64_t>(o.delayMs) * 1000;
    dir.jitter_us = static_cast<uint64_t>(o.jitterMs) * 1000;
    // A jittery path mostly keeps the order; 1 % of the packets are held back by the jitter.
    if (o.jitterMs != 0) {
        dir.jitter_keeps_order = true;
        dir.reorder = 0.01;
        dir.reorder_extra_us = dir.jitter_us;
    }
    dir.loss = o.lossPct / 100.0;
    if (o.burstPct > 0) {
        // Bursts of 1 / 0.3 ≈ 3.3 packets on average, lost whole; the bad
        // state's share is the mean loss asked for.
        const double p = o.burstPct / 100.0;
        dir.ge_p_bad_to_good = 0.3;
        dir.ge_p_good_to_bad = p * dir.ge_p_bad_to_good / (1.0 - p);
        dir.ge_loss_good = 0.0;
        dir.ge_loss_bad = 1.0;
    }
    dir.rate_bps = static_cast<uint64_t>(o.rateKbps) * 1000;
    linksim::Link link(dir, dir, 29, linksim::Clock::RealTime, linksim::Link::MonotonicNow());
    g_link = &link;

    const uint64_t start = child ? o.childStartUs : NowUs();
    int childOut = -1;
    pid_t childPid = -1;
    if (o.udp || child) {
        uint32_t port = 0;
        g_sock = OpenLoopbackSocket(port);
        if (g_sock < 0) {
            std::fprintf(stderr, "no UDP socket on 127.0.0.1\n");
            return 1;
        }
        if (child) {
            g_peer.sin_family = AF_INET;
            g_peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            g_peer.sin_port = htons(static_cast<uint16_t>(o.childPort));
            g_havePeer.store(true);
            const uint8_t hello = 0;
            (void)sendto(g_sock, &hello, 1, 0, reinterpret_cast<const sockaddr*>(&g_peer), sizeof(g_peer));
        } else {
            int fds[2];
            if (pipe(fds) != 0) {
                return 1;
            }
            std::vector<std::string> args = {argv[0], "--seconds", std::to_string(o.seconds)};
            if (!o.clip.empty()) {
                args.insert(args.end(), {"--clip", o.clip});
            }
            if (!o.out.empty()) {
                args.insert(args.end(), {"--out", o.out});
            }
            if (o.fecType >= 0) {
                args.insert(args.end(), {"--fec", std::to_string(o.fecType)});
            }
            if (o.ccType >= 0) {
                args.insert(args.end(), {"--cc", std::to_string(o.ccType)});
            }
            if (o.minBwKbps != 0) {
                args.insert(args.end(), {"--min-bw", std::to_string(o.minBwKbps)});
            }
            if (o.sched >= 0) {
                args.insert(args.end(), {"--sched", std::to_string(o.sched)});
            }
            args.insert(args.end(), {"--udp-child", std::to_string(port), std::to_string(start)});
            childPid = fork();
            if (childPid == 0) {
                (void)dup2(fds[1], 1);
                close(fds[0]);
                close(fds[1]);
                std::vector<char*> cargs;
                for (auto& a : args) {
                    cargs.push_back(const_cast<char*>(a.c_str()));
                }
                cargs.push_back(nullptr);
                execv("/proc/self/exe", cargs.data());
                _exit(127);
            }
            close(fds[1]);
            childOut = fds[0];
            if (childPid < 0) {
                return 1;
            }
        }
    }

    // Mirrored connection ids: each one's source id is the other's destination id.
    for (int i = 0; i < 2; ++i) {
        if ((i == 0 && !sender) || (i == 1 && !receiver)) {
            continue;
        }
        QueltoInitParams p;
        std::memset(&p, 0, sizeof(p));
        p.srcConnId = i == 0 ? 0x1111 : 0x2222;
        p.dstConnId = i == 0 ? 0x2222 : 0x1111;
        p.logCallback = &LogSink;
#if defined(TARN_BUILD_CARRIER)
        // The carrier build protects its packets: fixed test secrets, each
        // side's send secret the other's receive secret.
        static const std::string kSecret[2] = {std::string(32, '\x11') + "first direction",
                                               std::string(32, '\x22') + "second direction"};
        p.cipherSuite = "AES_128_GCM";
        p.localKey = reinterpret_cast<const uint8_t*>(kSecret[i].data());
        p.localKeyLen = static_cast<uint32_t>(kSecret[i].size());
        p.remoteKey = reinterpret_cast<const uint8_t*>(kSecret[1 - i].data());
        p.remoteKeyLen = static_cast<uint32_t>(kSecret[1 - i].size());
#endif
        g_conn[i] = QueltoConnCreate(static_cast<uint32_t>(i + 1), &p);
        if (g_conn[i] == nullptr) {
            std::fprintf(stderr, "connection %d could not be made\n", i + 1);
            return 1;
        }
        if (o.ccType >= 0 || o.minBwKbps != 0) {
            // Key 1: congestion settings.
            QueltoCcParams cc;
            (void)QueltoConnGetParams(g_conn[i], 1, &cc);
            if (o.ccType >= 0) {
                cc.ccType = static_cast<uint32_t>(o.ccType);
            }
            if (o.minBwKbps != 0) {
                cc.minBandwidth = o.minBwKbps;
                cc.curBandwidth = std::max(cc.curBandwidth, o.minBwKbps);
            }
            if (QueltoConnSetParams(g_conn[i], 1, &cc) != 0) {
                std::fprintf(stderr, "congestion settings refused\n");
                return 1;
            }
        }
        if (o.sched >= 0) {
            // Key 4: 0 round robin, 1 strict priority.
            QueltoSendScheduling sched = static_cast<QueltoSendScheduling>(o.sched);
            if (QueltoConnSetParams(g_conn[i], 4, &sched) != 0) {
                std::fprintf(stderr, "send scheduling %d refused\n", o.sched);
                return 1;
            }
        }
        QueltoConnPktOutCallback out{&PacketOut};
        (void)QueltoConnRegPktOutCallback(g_conn[i], &out);
    }
    link.SetReceiver(0, [](int, const uint8_t* d, size_t n, uint64_t) {
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = const_cast<uint8_t*>(d);
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(g_conn[0], &p);
    });
    link.SetReceiver(1, [](int, const uint8_t* d, size_t n, uint64_t) {
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = const_cast<uint8_t*>(d);
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(g_conn[1], &p);
    });

    QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams sendD{2, 20, 0x3000, 0x4000, 1};
    QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
    QueltoStreamAttrParams recvD{2, 20, 0x4000, 0x3000, 2};
    QueltoStreamHandle* sv = sender ? QueltoStreamCreate(g_conn[0], 1, &sendV) : nullptr;
    QueltoStreamHandle* sd = sender ? QueltoStreamCreate(g_conn[0], 2, &sendD) : nullptr;
    QueltoStreamHandle* rv = receiver ? QueltoStreamCreate(g_conn[1], 1, &recvV) : nullptr;
    QueltoStreamHandle* rd = receiver ? QueltoStreamCreate(g_conn[1], 2, &recvD) : nullptr;
    if ((sender && (sv == nullptr || sd == nullptr)) || (receiver && (rv == nullptr || rd == nullptr))) {
        std::fprintf(stderr, "streams could not be made\n");
        return 1;
    }
    if (o.fecType >= 0) {
        // Key 2: error correction, retransmission on; every stream, both ends alike.
        QueltoErrorCorrectionParams ec{static_cast<uint32_t>(o.fecType), 1};
        for (QueltoStreamHandle* h : {sv, rv, sd, rd}) {
            if (h != nullptr && QueltoStreamSetParams(h, 2, &ec) != 0) {
                std::fprintf(stderr, "error correction %d refused\n", o.fecType);
                return 1;
            }
        }
    }
    if (sender) {
        QueltoStreamEvents events;
        std::memset(&events, 0, sizeof(events));
        events.onKeyFrameRequest = &OnKeyFrameRequest;
        (void)QueltoStreamRegEventsCallback(sv, &events);
    }
    if (receiver) {
        QueltoStreamDataOutCallback dataOut;
        std::memset(&dataOut, 0, sizeof(dataOut));
        dataOut.onVideoData = &OnVideo;
        dataOut.onRealTimeData = &OnRtd;
        (void)QueltoStreamRegDataOutCallback(rv, &dataOut);
        (void)QueltoStreamRegDataOutCallback(rd, &dataOut);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    if (g_sock < 0) {
        link.Start();
    } else {
        threads.emplace_back(UdpReceive, sender ? g_conn[0] : g_conn[1], std::ref(stop));
    }
    for (QueltoConnHandle* c : g_conn) {
        if (c != nullptr) {
            threads.emplace_back(quelto_loop::DriveConnection, c, std::cref(stop));
        }
    }

    uint32_t sentFrames = 0;
    if (sender) {
        if (g_sock >= 0) {
            for (int i = 0; i < 500 && !g_havePeer.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        for (uint32_t f = 0; f < frameCount; ++f) {
            const uint64_t due = start + static_cast<uint64_t>(f) * 1000000 / 30;
            const uint64_t now = NowUs();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(due - now));
            }
            const AccessUnit& u = units[f % units.size()];
            QueltoVideoDataInfo v;
            frameInfo(f, v);
            {
                std::lock_guard<std::mutex> g(g_mu);
                g_sentFrames[v.timestamp] = Sent{u.bytes, NowUs()};
            }
            if (QueltoStreamInputVideoData(sv, const_cast<uint8_t*>(u.bytes.data()),
                                           static_cast<uint32_t>(u.bytes.size()), &v) == 0) {
                ++sentFrames;
            }
            std::vector<uint8_t> msg = message(f);
            QueltoRealTimeDataInfo r;
            std::memset(&r, 0, sizeof(r));
            r.timestamp = 33 * (f + 1);
            {
                std::lock_guard<std::mutex> g(g_mu);
                g_sentMessages[r.timestamp] = msg;
            }
            (void)QueltoStreamInputRealTimeData(sd, msg.data(), static_cast<uint32_t>(msg.size()), &r);
        }
    } else {
        sentFrames = frameCount;
    }
    // Let the last frames through the link and the jitter buffer.
    const uint64_t deadline = start + static_cast<uint64_t>(o.seconds) * 1000000 + 2000000;
    while (NowUs() < deadline) {
        if (receiver) {
            std::lock_guard<std::mutex> g(g_mu);
            if (g_framesDelivered >= sentFrames && g_messagesDelivered >= frameCount) {
                break;
            }
        } else if (childPid > 0 && waitpid(childPid, nullptr, WNOHANG) == childPid) {
            childPid = -1;  // the receiving process is done
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (receiver) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(o.delayMs + o.jitterMs) + 300));
    }
    const double elapsed = static_cast<double>(NowUs() - start) / 1e6;
    stop.store(true);
    for (auto& t : threads) {
        t.join();
    }
    if (g_sock < 0) {
        link.Stop();
    }
    const linksim::DirectionStats ab = link.Stats(0);
    const linksim::DirectionStats ba = link.Stats(1);
    for (QueltoStreamHandle* h : {sv, sd}) {
        if (h != nullptr) {
            (void)QueltoStreamDelete(g_conn[0], h);
        }
    }
    for (QueltoStreamHandle* h : {rv, rd}) {
        if (h != nullptr) {
            (void)QueltoStreamDelete(g_conn[1], h);
        }
    }
    for (QueltoConnHandle* c : g_conn) {
        if (c != nullptr) {
            (void)QueltoConnDelete(c);
        }
    }
    if (g_sock >= 0) {
        close(g_sock);
    }

    std::lock_guard<std::mutex> g(g_mu);
    if (g_out != nullptr) {
        (void)std::fclose(g_out);
        g_out = nullptr;
    }
    if (child) {
        // Read by the sending process: delivered, exact, rate, p50, p95, datagrams received.
        std::printf("messages sent %u delivered %u exact %u\n", frameCount, g_messagesDelivered, g_messagesExact);
        std::printf("child %u %u %.0f %.1f %.1f %llu\n", g_framesDelivered, g_framesExact,
                    static_cast<double>(g_udpBytes.load()) * 8.0 / elapsed / 1000.0, Percentile(g_latencyMs, 0.5),
                    Percentile(g_latencyMs, 0.95), static_cast<unsigned long long>(g_udpReceived.load()));
        const bool ok = g_framesExact == frameCount && g_messagesExact == frameCount;
        return ok ? 0 : 1;
    }
    if (o.udp) {
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(childOut, buf, sizeof(buf))) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        close(childOut);
        int status = 1;
        if (childPid > 0) {
            (void)waitpid(childPid, &status, 0);
        }
        unsigned delivered = 0;
        unsigned exact = 0;
        double rate = 0;
        double p50 = 0;
        double p95 = 0;
        unsigned long long received = 0;
        const size_t at = text.find("child ");
        if (at == std::string::npos ||
            std::sscanf(text.c_str() + at, "child %u %u %lf %lf %lf %llu", &delivered, &exact, &rate, &p50, &p95,
                        &received) != 6) {
            std::fprintf(stderr, "the receiving process gave no result\n");
            return 1;
        }
        std::fputs(text.substr(0, at).c_str(), stdout);
        const unsigned long long sent = g_udpSent.load();
        std::printf("frames sent %u delivered %u exact %u; packets lost %llu; rate %.0f kbit/s; latency p50 %.1f ms "
                    "p95 %.1f ms\n",
                    sentFrames, delivered, exact, sent > received ? sent - received : 0ull, rate, p50, p95);
        return exact == sentFrames && delivered == sentFrames ? 0 : 1;
    }
    std::printf("key frames asked %u\n", g_keyRequests.load());
    std::printf("messages sent %u delivered %u exact %u out of order %u\n", frameCount, g_messagesDelivered,
                g_messagesExact, g_messagesOutOfOrder);
    std::printf("frames sent %u delivered %u exact %u; packets lost %llu; rate %.0f kbit/s; latency p50 %.1f ms p95 "
                "%.1f ms; out of order %u\n",
                sentFrames, g_framesDelivered, g_framesExact,
                static_cast<unsigned long long>(ab.lost + ba.lost + ab.queue_drops + ba.queue_drops),
                static_cast<double>(ab.bytes_delivered) * 8.0 / elapsed / 1000.0, Percentile(g_latencyMs, 0.5),
                Percentile(g_latencyMs, 0.95), g_framesOutOfOrder);
    const bool clean = g_framesExact == g_framesDelivered && g_messagesExact == g_messagesDelivered &&
                       g_framesOutOfOrder == 0 && g_messagesOutOfOrder == 0;
    const bool complete = g_framesDelivered == sentFrames && g_messagesDelivered == frameCount;
    return clean && (complete || o.lossPct > 0 || o.burstPct > 0 || o.rateKbps > 0) ? 0 : 1;
}
