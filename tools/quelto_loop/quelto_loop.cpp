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
#include <memory>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "access_units.h"
#include "conn_driver.h"
#include "latency_record.h"
#include "linksim.h"
#include "live_codec.h"
#include "udp_relay.h"
#include "quelto_api.h"

namespace {

using quelto_loop::AccessUnit;
using quelto_loop::CutAccessUnits;

// What the command line asked for, filled by ParseOptions. Where a default of -1 or 0 stands for
// the library's own choice, main leaves out the call or the field altogether, so the library never
// sees that value.
struct Options {
    uint32_t seconds = 5;
    uint32_t delayMs = 20;
    uint32_t jitterMs = 0;
    double lossPct = 0.0;
    double burstPct = 0.0;  // mean loss of bursts (Gilbert-Elliott), on top of --loss
    uint32_t rateKbps = 0;
    std::string clip;
    // --rungs: the host's encoder rungs, kbit/s and clip, highest first.
    std::vector<std::pair<uint32_t, std::string>> rungs;
    // --at: shell commands of the caller run at a time of the run (s).
    std::vector<std::pair<double, std::string>> at;
    // Used for the latency report alone: main derives the measuring spans from these two. Nothing
    // here narrows the link; that has to happen outside, for instance through an --at command.
    double squeezeAt = -1;  // --squeeze: when the link narrows and for how long (s)
    double squeezeFor = 0;
    double minExactPct = 100;  // --min-exact: the share of owed frames and messages that must arrive exact
    std::string out;  // delivered frames, in delivery order
    std::string log;  // the library's log lines
    std::string plot;  // a picture of frame latency over time
    bool live = false;  // frames from the live encoder, pictures checked on the far side
    int32_t fecType = -1;  // error correction of every stream; -1 the library's default
    // Congestion controller of both connections: the stream carrier's
    // (percept); 1 leaves the library's own default.
    int32_t ccType = 4;
    int32_t nack = 1;      // retransmission, with --fec
    int32_t minRedRate = -1;  // minimum FEC redundancy in percent; -1 the library's default
    int32_t msgMinRedRate = -1;  // the message stream's own; -1 as --min-red
    uint32_t garbage = 0;  // --udp: random datagrams sent straight to the receiving process
    uint32_t minBwKbps = 0;
    uint32_t startKbps = 0;  // the controllers' starting bandwidth; 0 the library's
    int32_t scene = -1;      // the connections' scene; -1 the library's
    // --across NETNS,LOCAL,PEER: --udp over a real link the caller made; the
    // receiving process's socket lives in NETNS on PEER, this one's on LOCAL.
    std::string acrossNetns;
    // Both addresses are kept in network byte order, as inet_pton writes them and Address expects
    // them.
    in_addr acrossLocal{};
    in_addr acrossPeer{};
    int32_t sched = -1;    // send scheduling of both connections; -1 the library's default
    bool udp = false;
    // The receiving process of --udp: its inherited socket, the relay's
    // port it answers to, the sender's own port and the start time.
    int childFd = -1;
    // A childFd of 0 or more is what turns a process into the receiving one. With --across there
    // is no relay, so this port is then 0 and childPort gives the address to answer to.
    uint32_t childRelayPort = 0;
    uint32_t childPort = 0;
    uint64_t childStartUs = 0;
};

const char kUsage[] =
    "usage: quelto_loop [--seconds N] [--delay MS] [--jitter MS] [--loss PCT] [--burst PCT] [--rate KBPS]\n"
    "                   [--clip FILE] [--out FILE] [--fec TYPE] [--nack 0|1] [--min-red PCT] [--msg-min-red PCT]\n"
    "                   [--cc TYPE] [--min-bw KBPS] [--sched 0|1] [--log FILE] [--plot FILE.png] [--udp]\n"
    "                   [--garbage N] [--live] [--start KBPS] [--scene N] [--across NETNS,LOCAL,PEER]\n"
    "                   [--rungs KBPS=FILE,...] [--at SECONDS=COMMAND] [--squeeze AT,SECONDS] [--min-exact PCT]\n"
    "  Sends a video and a real-time message stream from one media connection to another\n"
    "  over a simulated link (--delay one way, --jitter, random --loss and --burst loss in\n"
    "  percent, --rate limit) and checks every delivered frame and message against the one\n"
    "  sent. --clip: an Annex-B H.264 or HEVC file (default: synthetic frames).\n"
    "  --min-red: the streams' minimum FEC redundancy in percent (at most 700 for block FEC);\n"
    "  --msg-min-red: the message stream's own, default that of --min-red.\n"
    "  --cc: congestion controller of both sides, default 4 (percept, the stream carrier's);\n"
    "  3 BBR; 1 keeps the library's own default. --udp: the receiving connection runs in a\n"
    "  second process, both joined through a UDP relay on 127.0.0.1 that applies the link;\n"
    "  --garbage N sends N random datagrams straight to the receiving process meanwhile.\n"
    "  --across: --udp over a real link instead of the relay: the receiving process's socket\n"
    "  is made in network namespace NETNS on address PEER, this process's on LOCAL (needs the\n"
    "  right to enter NETNS); the link's own delay, loss and rate apply.\n"
    "  --start: the controllers' starting bandwidth (the library's default 10000 kbit/s);\n"
    "  --scene: the connections' usage scene (the stream carrier's sessions use 2).\n"
    "  --log: the library's log lines (with --udp the receiving process's in FILE.receiver).\n"
    "  --plot: frame latency over time with the link's losses marked, as a PNG picture.\n"
    "  --live: frames from a live H.264 encoder (720p30 test picture) that follows the\n"
    "  stream's bitrate notices and key-frame requests; every delivered frame is decoded\n"
    "  and must be within 45 dB PSNR of the encoder's own reconstruction.\n"
    "  --rungs: a host on encoder rungs: Annex-B clips of the same pictures at the rates\n"
    "  given, with key frames at the same pictures; at each key frame the host takes the\n"
    "  highest rung the stream's available encoder rate allows (the lowest when none\n"
    "  does). The receiver checks each frame against the rung it came from and, with\n"
    "  --out, lists the delivered frames in FILE.frames (\"frame rung-kbit/s\" a line).\n"
    "  --at: runs COMMAND with /bin/sh when frame SECONDS x 30 is due (repeatable); the\n"
    "  run fails when it fails. --squeeze: the link narrows at AT for SECONDS: prints the\n"
    "  p95 latency of the frames sent in the 5 s before AT (from 2 s) and from 5 s after\n"
    "  the link returns,\n"
    "  and the latency of each second. --min-exact: the share of frames owed and\n"
    "  messages that must arrive exact (default 100); none may arrive damaged or late.\n"
    "  Exits 1 when a frame or message sent after the first key frame was not delivered\n"
    "  exactly, 2 on bad input.\n";

// 0 run, 1 usage asked for, 2 bad input.
int ParseOptions(int argc, char** argv, Options& o)
{
    // Walks the arguments once. Flags are handled first, then the options with their own value
    // syntax, then the plain numbers; conflicts between options are checked after the loop, so the
    // order on the command line does not matter.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop's own ++i then steps past it. Any following
        // argument is taken as the value, even one that begins with dashes.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quelto_loop: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--udp") {
            o.udp = true;
            continue;
        }
        if (a == "--live") {
            o.live = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        }
        if (a == "--across") {
            v = value(a.c_str());
            if (v == nullptr) {
                return 2;
            }
            const std::string arg = v;
            const size_t c1 = arg.find(',');
            // When the first comma is missing, c2 becomes npos as well, so the single test below
            // covers both commas. That test must come first in the condition, because the substr
            // calls after it rely on valid positions.
            const size_t c2 = c1 == std::string::npos ? c1 : arg.find(',', c1 + 1);
            // The namespace name is later appended to a directory path, hence no slash and no
            // empty name.
            if (c2 == std::string::npos || c1 == 0 || arg.find('/') != std::string::npos ||
                inet_pton(AF_INET, arg.substr(c1 + 1, c2 - c1 - 1).c_str(), &o.acrossLocal) != 1 ||
                inet_pton(AF_INET, arg.substr(c2 + 1).c_str(), &o.acrossPeer) != 1) {
                std::fprintf(stderr, "quelto_loop: --across: NETNS,LOCAL,PEER with IPv4 addresses: %s\n", v);
                return 2;
            }
            o.acrossNetns = arg.substr(0, c1);
            continue;
        }
        // Written by the sending process when it starts the receiving one, and absent from the
        // help. With fewer than four values after it, the option falls through to the
        // unknown-option error.
        if (a == "--udp-child" && i + 4 < argc) {
            o.childFd = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
            o.childRelayPort = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
            o.childPort = static_cast<uint32_t>(std::strtoul(argv[i + 3], nullptr, 10));
            o.childStartUs = std::strtoull(argv[i + 4], nullptr, 10);
            i += 4;
            continue;
        }
        // An option that takes a value has to be named here and also needs its own branch further
        // down. The last branch of the chain is a plain else for --rate, so a name added only here
        // would silently set the link rate.
        if (a == "--seconds" || a == "--delay" || a == "--jitter" || a == "--loss" || a == "--rate" || a == "--clip" ||
            a == "--out" || a == "--log" || a == "--plot" || a == "--fec" || a == "--cc" || a == "--min-bw" || a == "--burst" ||
            a == "--sched" || a == "--nack" || a == "--min-red" || a == "--msg-min-red" || a == "--garbage" ||
            a == "--start" || a == "--scene" || a == "--rungs" || a == "--at" || a == "--squeeze" ||
            a == "--min-exact") {
            v = value(a.c_str());
            if (v == nullptr) {
                return 2;
            }
        } else {
            std::fprintf(stderr, "quelto_loop: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
        char* end = nullptr;
        if (a == "--rungs") {
            const std::string arg = v;
            size_t from = 0;
            // Cuts the list at commas. For "2000=a,800=b" the commas are found at 6 and then at
            // the end, 12; from becomes 7 and then 13, which ends the loop. A trailing comma
            // leaves one empty item, which is refused for its missing '='.
            while (from <= arg.size()) {
                const size_t comma = std::min(arg.find(',', from), arg.size());
                const std::string item = arg.substr(from, comma - from);
                const size_t eq = item.find('=');
                // end is set only when there is an '='; the condition below tests for that before
                // it reads end. The number must stop exactly at the '=', so "20x=a" is refused.
                const unsigned long kbps = eq == std::string::npos ? 0 : std::strtoul(item.c_str(), &end, 10);
                if (eq == std::string::npos || end != item.c_str() + eq || kbps == 0 || kbps > 1000000 ||
                    eq + 1 == item.size()) {
                    std::fprintf(stderr, "quelto_loop: --rungs: KBPS=FILE,... with rates above 0: %s\n", v);
                    return 2;
                }
                o.rungs.emplace_back(static_cast<uint32_t>(kbps), item.substr(eq + 1));
                from = comma + 1;
            }
            // The highest rate comes first from here on. takeRung relies on it: index 0 is the
            // best rung and the last index the lowest.
            std::sort(o.rungs.begin(), o.rungs.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
            continue;
        }
        if (a == "--at") {
            // The first '=' divides time from command, so the command may contain more of them.
            const char* eq = std::strchr(v, '=');
            const double t = eq == nullptr ? -1 : std::strtod(v, &end);
            // The negated comparison also refuses a NaN, which strtod accepts as a number.
            if (eq == nullptr || end != eq || !(t >= 0) || t > 1e6 || eq[1] == '\0') {
                std::fprintf(stderr, "quelto_loop: --at: SECONDS=COMMAND: %s\n", v);
                return 2;
            }
            o.at.emplace_back(t, std::string(eq + 1));
            continue;
        }
        if (a == "--squeeze") {
            const double t = std::strtod(v, &end);
            // Without a comma the length becomes -1 and is refused below. An empty second number
            // reads as 0 and is refused too, since the length must be above 0.
            const double len = *end == ',' ? std::strtod(end + 1, &end) : -1;
            // AT starts at 2 s because the first 2 s count as start-up: the span measured before
            // the squeeze would otherwise be empty.
            if (*end != '\0' || !(t >= 2) || !(len > 0) || t + len > 1e6) {
                std::fprintf(stderr, "quelto_loop: --squeeze: AT,SECONDS with AT from 2 s on: %s\n", v);
                return 2;
            }
            o.squeezeAt = t;
            o.squeezeFor = len;
            continue;
        }
        if (a == "--clip" || a == "--out" || a == "--log" || a == "--plot") {
            (a == "--clip" ? o.clip : (a == "--out" ? o.out : (a == "--log" ? o.log : o.plot))) = v;
            continue;
        }
        const double d = std::strtod(v, &end);
        // Refuses an empty number, trailing text, negatives and NaN. The upper bound lies below
        // 4294967295, the largest value of a uint32_t. Fractions are dropped by the casts below,
        // so --seconds 2.9 runs 2 s.
        if (end == v || *end != '\0' || !(d >= 0) || d > 4e9) {
            std::fprintf(stderr, "quelto_loop: %s: not a number of range: %s\n", a.c_str(), v);
            return 2;
        }
        if (a == "--seconds") {
            o.seconds = static_cast<uint32_t>(d);
        } else if (a == "--delay") {
            o.delayMs = static_cast<uint32_t>(d);
        } else if (a == "--jitter") {
            o.jitterMs = static_cast<uint32_t>(d);
        } else if (a == "--loss") {
            if (d > 100) {
                std::fprintf(stderr, "quelto_loop: --loss: must lie in 0-100: %s\n", v);
                return 2;
            }
            o.lossPct = d;
        } else if (a == "--nack") {
            if (d != 0 && d != 1) {
                std::fprintf(stderr, "quelto_loop: --nack: 0 or 1: %s\n", v);
                return 2;
            }
            o.nack = static_cast<int32_t>(d);
        } else if (a == "--min-red") {
            o.minRedRate = static_cast<int32_t>(d);
        } else if (a == "--msg-min-red") {
            o.msgMinRedRate = static_cast<int32_t>(d);
        } else if (a == "--garbage") {
            o.garbage = static_cast<uint32_t>(d);
        } else if (a == "--burst") {
            // 100 itself is out because main divides by 1 minus this share.
            if (d >= 100) {
                std::fprintf(stderr, "quelto_loop: --burst: must be below 100: %s\n", v);
                return 2;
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
        } else if (a == "--start") {
            o.startKbps = static_cast<uint32_t>(d);
        } else if (a == "--scene") {
            o.scene = static_cast<int32_t>(d);
        } else if (a == "--min-exact") {
            if (d > 100) {
                std::fprintf(stderr, "quelto_loop: --min-exact: must lie in 0-100: %s\n", v);
                return 2;
            }
            o.minExactPct = d;
        } else {
            o.rateKbps = static_cast<uint32_t>(d);
        }
    }
    if (o.live && (o.udp || !o.clip.empty())) {
        std::fprintf(stderr, "quelto_loop: --live runs in one process and makes its own pictures\n");
        return 2;
    }
    // With a single rung there would be nothing to choose between at a key frame.
    if (!o.rungs.empty() && (o.live || !o.clip.empty() || o.rungs.size() < 2)) {
        std::fprintf(stderr, "quelto_loop: --rungs takes two clips or more, in place of --clip and --live\n");
        return 2;
    }
    // The picture needs the frame latencies and the link's loss counters together. With --udp the
    // latencies are measured in the receiving process, and the in-process link carries nothing.
    if (!o.plot.empty() && o.udp) {
        std::fprintf(stderr, "quelto_loop: --plot draws runs in one process, not with --udp\n");
        return 2;
    }
    // The receiving process gets --across without --udp, so its childFd is accepted in place of
    // that flag. --delay is not refused: it has a default of 20 and still lengthens the receiver's
    // last wait.
    if (!o.acrossNetns.empty() && ((!o.udp && o.childFd < 0) || o.garbage != 0 || o.lossPct != 0 || o.burstPct != 0 || o.rateKbps != 0 ||
                                   o.jitterMs != 0)) {
        std::fprintf(stderr, "quelto_loop: --across needs --udp and takes the link as it is (no --garbage, --loss, "
                             "--burst, --rate or --jitter)\n");
        return 2;
    }
    if (o.garbage != 0 && !o.udp) {
        std::fprintf(stderr, "quelto_loop: --garbage needs --udp\n");
        return 2;
    }
    return 0;
}

// Synthetic 30-fps frames: a key frame every 2 s. Their sizes follow the
// stream's encoder-bitrate notices as an encoder's do (never above the
// nominal sizes); the bytes come from the frame number and the size, which
// the first four bytes carry, so the receiver can check any size it gets.
bool SyntheticKey(uint32_t f)
{
    // At 30 frames a second, 60 frames are the 2 s: frames 0, 60, 120 and so on are key frames.
    return f % 60 == 0;
}

uint32_t NominalSize(uint32_t f)
{
    // Other frames are 2500 to 5999 bytes, spread by the frame number: frame 1 gets 2500 + 977 =
    // 3477. The size depends on f alone, so each run sends the same load.
    return SyntheticKey(f) ? 24000 : 2500 + (f * 977) % 3500;
}

// The nominal sizes' mean rate, kbit/s.
double NominalKbps()
{
    // Averages over 600 frames, that is 20 s with ten key frames. A sum of 2,400,000 bytes, for
    // example, gives 2400000 * 8 * 30 / 600 / 1000 = 960 kbit/s.
    uint64_t bytes = 0;
    for (uint32_t f = 0; f < 600; ++f) {
        bytes += NominalSize(f);
    }
    return static_cast<double>(bytes) * 8.0 * 30.0 / 600.0 / 1000.0;
}

// Makes the same bytes for the same frame and size in either process, so the receiver compares
// without a copy of what was sent. Sizes below 4 are raised to 4 to leave room for the length.
std::vector<uint8_t> SyntheticFrame(uint32_t f, uint32_t size)
{
    std::vector<uint8_t> bytes(std::max<uint32_t>(size, 4));
    // A xorshift generator stays at 0 once it is 0. The factor is odd, so the seed differs from 0
    // for any f + 1 that is not 0 in 32 bits.
    uint32_t x = 0x9E3779B9u * (f + 1);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    // Overwrites the first generated bytes, so two sizes of one frame differ from the start. The
    // number is in the machine's own byte order, which is the same for both processes as they run
    // on one machine.
    std::memcpy(bytes.data(), &n, 4);
    return bytes;
}

// The monotonic clock, which steps of the wall clock do not touch. It is system-wide on Linux, so
// the start time handed to the receiving process means the same moment there.
uint64_t NowUs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- the two ends ----

linksim::Link* g_link = nullptr;
// Index 0 is the sending connection and index 1 the receiving one. With --udp each process makes
// just one of them and the other stays null, which the loops over this array check for.
QueltoConnHandle* g_conn[2] = {nullptr, nullptr};
// --udp: this process's socket and the address it sends to (the relay's).
int g_sock = -1;
// Where PacketOut sends and what UdpReceive takes as the expected source. Set before any
// connection exists, as a connection may send as soon as it is driven.
sockaddr_in g_peer{};
std::atomic<bool> g_peerReady{false};  // the receiving process said it is up
bool g_direct = false;  // --across: the peer's socket itself, no relay between
// The receiving process prints how many datagrams reached it; the sending one subtracts that from
// this count to get the losses.
std::atomic<uint64_t> g_udpSent{0};
std::atomic<uint64_t> g_udpReceived{0};  // from the relay only
std::atomic<uint64_t> g_udpBytes{0};
std::atomic<uint64_t> g_udpOther{0};  // from anywhere else

// The library's way out for a packet, given to each connection as its output callback. With a
// socket the packet goes to g_peer, otherwise into the simulated link. It returns 0 in either
// case.
int32_t PacketOut(uint32_t connectionId, QueltoPacketInfo* packet)
{
    if (g_sock >= 0) {
        // Counted before the send and whatever its result, so a datagram the socket refuses shows
        // up as a lost packet in the final report.
        g_udpSent.fetch_add(1);
        (void)sendto(g_sock, packet->data, packet->length, 0, reinterpret_cast<const sockaddr*>(&g_peer),
                     sizeof(g_peer));
        return 0;
    }
    // Connections are created with the ids 1 and 2, so id 1 sends in the link's direction 0 and id
    // 2 in direction 1.
    const int from = connectionId == 1 ? 0 : 1;
    g_link->Send(from, packet->data, packet->length);
    return 0;
}

sockaddr_in Address(in_addr host, uint32_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = host;
    // The port is converted to network order here; the host already is in that order.
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

in_addr LoopbackHost()
{
    in_addr h{};
    h.s_addr = htonl(INADDR_LOOPBACK);
    return h;
}

// Binds to port 0 so that the system picks a free port, then reads that port back for the caller.
// Several runs can thus go on at the same time. Returns -1 on failure and leaves port untouched.
int OpenUdpSocket(in_addr host, uint32_t& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a = Address(host, 0);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    // A receive gives up after 50 ms, so UdpReceive gets back to its stop flag even when nothing
    // arrives. Without the limit, joining that thread at the end could block for good.
    timeval tv{0, 50000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Room for a key frame's burst while the receiving thread is busy.
    const int buf = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in Loopback(uint32_t port)
{
    return Address(LoopbackHost(), port);
}

// A socket made inside another network namespace (it stays there), for the
// receiving process of --across; this thread returns to its own namespace.
int OpenUdpSocketIn(const std::string& netns, in_addr host, uint32_t& port)
{
    // setns moves just the calling thread, hence thread-self and not self. The own namespace is
    // opened before entering the other one, because this descriptor is the way back.
    const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0) {
        fd = OpenUdpSocket(host, port);
        // Staying in the other namespace would put everything this thread opens later on the wrong
        // network, so the run ends at once.
        if (setns(own, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "quelto_loop: cannot return to the own network namespace\n");
            std::exit(1);
        }
    }
    // The descriptors are needed for the switch alone; the new socket keeps its namespace without
    // them.
    for (int n : {own, other}) {
        if (n >= 0) {
            close(n);
        }
    }
    return fd;
}

// The caller's command of --at, with /bin/sh, its output on stderr; -1
// when it cannot start.
pid_t RunShell(const std::string& cmd)
{
    // The command's standard output is joined to its standard error, which keeps it out of the
    // result lines that callers read from this program's standard output.
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) {
        return -1;
    }
    (void)posix_spawn_file_actions_adddup2(&fa, 2, 1);
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
    (void)posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns an error number and does not use errno. It reports whether the shell was
    // started; a failure of the command itself is seen later, when main collects its exit status.
    return rc == 0 ? pid : -1;
}

// Receives for connection `c` until stopped. Whatever arrives goes to the
// connection, as on any open port; only what the relay sends is counted.
void UdpReceive(QueltoConnHandle* c, std::atomic<bool>& stop)
{
    // Holds the 2000 bytes that SendGarbage sends at most. recvfrom cuts a longer datagram to the
    // buffer.
    uint8_t buf[2048];
    while (!stop.load()) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(g_sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Covers the 50 ms timeout, errors and empty datagrams; all of them lead back to the stop
        // flag.
        if (n <= 0) {
            continue;
        }
        // Both sides are in network byte order, so they compare without conversion. With --across,
        // g_peer is the other process's socket, and this test then picks out its datagrams.
        const bool relay = from.sin_port == g_peer.sin_port && from.sin_addr.s_addr == g_peer.sin_addr.s_addr;
        if (relay) {
            g_udpReceived.fetch_add(1);
            g_udpBytes.fetch_add(static_cast<uint64_t>(n));
        } else {
            g_udpOther.fetch_add(1);
        }
        // A single byte is the start-up message between the two processes and is not passed to the
        // library.
        if (n == 1) {
            // With the relay the hello comes straight from the receiving process's socket, so its
            // source is not the relay. With --across there is no relay and the hello comes from
            // g_peer itself.
            if (!relay || g_direct) {
                g_peerReady.store(true);  // the receiving process's hello
            }
            continue;
        }
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = buf;
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(c, &p);
    }
}

// Random datagrams of 0 to 2000 bytes to `port`, spread over `seconds`.
void SendGarbage(uint32_t port, uint32_t count, uint32_t seconds, std::atomic<bool>& stop)
{
    // Uses a socket of its own, so the source port differs from the relay's and the receiver
    // counts these datagrams as coming from elsewhere.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return;
    }
    const sockaddr_in to = Loopback(port);
    // A fixed seed: each run sends the same lengths and bytes, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(2000);
    const uint64_t begin = NowUs();
    const uint64_t span = static_cast<uint64_t>(seconds) * 1000000;
    for (uint32_t i = 0; i < count && !stop.load(); ++i) {
        // The modulus is 2001 so that both ends of the range, 0 and 2000, occur.
        const size_t n = rng() % 2001;
        for (size_t k = 0; k < n; ++k) {
            buf[k] = static_cast<uint8_t>(rng());
        }
        (void)sendto(fd, buf.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        // Due times are counted from the beginning, so delays do not add up. With 100 datagrams
        // over 5 s the first is followed by a wait until 50 ms, the second by one until 100 ms.
        const uint64_t due = begin + span * (i + 1) / count;
        const uint64_t now = NowUs();
        // Gaps of 1 ms or less are skipped, so a high count goes out in small groups instead of
        // asking for sleeps too short to keep.
        if (due > now + 1000) {
            std::this_thread::sleep_for(std::chrono::microseconds(due - now));
        }
    }
    close(fd);
}

// A frame sent and not yet delivered or passed over. Only what cannot be
// made again is kept: the live encoder's bytes; a clip's frame and a
// synthetic one are made again from the frame number.
struct Sent {
    std::vector<uint8_t> bytes;  // --live only
    // Taken just before the frame is given to the library; OnVideo measures the latency from here.
    uint64_t sentUs = 0;
    uint32_t frame = 0;
    // Kept for all kinds of frame, so a delivery of another length is refused before any frame is
    // made again for comparison.
    uint32_t length = 0;
};

// Guards the delivery counters, the maps of frames in flight and reconstructions, and the decoder.
// The delivery callbacks, the sending loop and main's closing report take it. Values that are
// shared without it are atomics.
std::mutex g_mu;
// One encoder rung of --rungs: its rate and its pictures.
struct Rung {
    // The rate as given on the command line, not measured from the clip. takeRung compares it with
    // the rate the stream allows.
    uint32_t kbps = 0;
    std::vector<quelto_loop::AccessUnit> units;
};
// What the run sends, known to both processes (set before the streams start).
struct Plan {
    // Points into main's own vector, as does the next field; main keeps both alive until the
    // streams and connections are deleted.
    const std::vector<quelto_loop::AccessUnit>* clip = nullptr;  // empty: synthetic or live
    const std::vector<Rung>* rungs = nullptr;                    // empty: one clip, synthetic or live
    std::vector<uint32_t> gopOf;  // --rungs: the key frame each unit of the rungs' clips follows
    bool live = false;
    uint32_t frames = 0;
    // Earlier frames are sent and checked for damage, but OnVideo does not count them as exact.
    uint32_t firstKey = 0;
    uint64_t childStartUs = 0;  // the receiving process: when frame 0 was due
    bool child = false;
};
Plan g_plan;
// The sending side in this process: frames in flight by RTP timestamp,
// dropped once a later one is delivered. A delivery at or below
// g_settledTs is of a frame already passed over.
std::map<uint32_t, Sent> g_inFlight;
// A separate flag, since the timestamp below means nothing before the first frame has been
// matched.
bool g_haveSettled = false;
uint32_t g_settledTs = 0;
uint32_t g_framesDelivered = 0;
uint32_t g_framesExact = 0;     // of the counted frames, each once
uint32_t g_framesDamaged = 0;   // delivered with other bytes than sent
uint32_t g_messagesDelivered = 0;
uint32_t g_messagesExact = 0;
// Deliveries whose timestamp is not after the one delivered before.
uint32_t g_framesOutOfOrder = 0;
uint32_t g_messagesOutOfOrder = 0;
// These flags say whether a last timestamp exists, so the first delivery is not compared with the
// initial 0.
bool g_haveFrame = false;
bool g_haveMessage = false;
uint32_t g_lastFrameTs = 0;
uint32_t g_lastMessageTs = 0;
// 0 until the first message arrives, so the time before it does not count as a gap between
// messages.
uint64_t g_lastMessageUs = 0;
uint64_t g_maxMessageGapUs = 0;
quelto_loop::LatencyRecord g_latency;
bool g_keepPoints = false;  // --plot: every frame's latency, for the picture
double g_squeezeAt = -1;    // --squeeze: its start, s; -1 none
std::vector<std::pair<double, double>> g_latencyAt;  // s after the start, ms
// When frame 0 is due. All times in the report are seconds from here.
uint64_t g_startUs = 0;
std::atomic<uint32_t> g_keyRequests{0};  // the sender's key-frame events
// --rungs: the rung and frame delivered last, the frames list of --out, and
// the delivered frames by rung.
int g_lastRung = -1;
uint32_t g_lastRungFrame = 0;
FILE* g_frames = nullptr;
std::vector<uint32_t> g_framesPerRung;

std::atomic<uint32_t> g_encoderKbps{0};  // the last encoder-bitrate notice, 0 before any
std::atomic<uint64_t> g_sendQueued{0};    // the send stream's queue as last told, bytes
std::atomic<bool> g_forceKey{false};      // --live: a key frame was asked for

// --live: the encoder's reconstructions by timestamp, the far side's decoder
// and what the comparison found (under g_mu).
bool g_live = false;
// The sending loop adds an entry before it gives the frame to the library; OnVideo erases all
// entries up to the frame delivered. A lost frame's picture, about 1.4 MB, is thus released with
// the next frame that arrives.
std::map<uint32_t, quelto_loop::Picture> g_recon;
// Belongs to main and is null without --live. It is set after the decoder was opened and cleared
// again before the decoder goes away.
quelto_loop::LiveDecoder* g_decoder = nullptr;
uint32_t g_pictures = 0;
uint32_t g_picturesLow = 0;
double g_lowestPsnr = 99.0;
constexpr double kMinPsnr = 45.0;

// f + 1 keeps timestamp 0 unused. Frames 0, 1, 2 get 33, 66, 100: rounding down from the frame
// number each time keeps the error below 1 ms, where adding 33 per frame would drift. The product
// is taken in 64 bits.
uint32_t FrameTimestamp(uint32_t f)
{
    // Milliseconds: the receive side's output timing compares timestamp
    // steps with arrival times in ms.
    return static_cast<uint32_t>((f + 1) * 1000ull / 30);
}

// The frame number a timestamp belongs to, when it belongs to one.
bool FrameOfTimestamp(uint32_t ts, uint32_t& f)
{
    // Undoes FrameTimestamp by rounding 3 * ts / 100 up: 66 gives (198 + 99) / 100 = 2, so frame
    // 1. Other timestamps also give some k, so it is turned back and compared: 34 gives k = 2,
    // whose timestamp is 66, and is refused.
    const uint64_t k = (3ull * ts + 99) / 100;
    if (k == 0 || k > g_plan.frames || FrameTimestamp(static_cast<uint32_t>(k - 1)) != ts) {
        return false;
    }
    f = static_cast<uint32_t>(k - 1);
    return true;
}

// 64 to 463 bytes. OnRtd works the length out again from the frame number, so both must use this
// function.
uint32_t MessageLength(uint32_t f) { return 64 + (f * 37) % 400; }

// Byte i is f + i modulo 256, so a shifted or swapped piece of the message shows up in the
// comparison.
std::vector<uint8_t> Message(uint32_t f)
{
    std::vector<uint8_t> msg(MessageLength(f));
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(f + i);
    }
    return msg;
}

// The rung a delivered frame came from: the one whose frame f it equals;
// -1 for none, or when a frame that is no key frame changes the rung of the
// frames delivered before it in its group of pictures.
int RungOfFrame(uint32_t f, const uint8_t* data, uint32_t length)
{
    const std::vector<Rung>& rungs = *g_plan.rungs;
    const size_t n = rungs[0].units.size();
    // The clips start over when the run is longer than they are; they all have the same number of
    // units, so one index serves each rung.
    const size_t i = f % n;
    for (size_t r = 0; r < rungs.size(); ++r) {
        const std::vector<uint8_t>& b = rungs[r].units[i].bytes;
        if (b.size() != length || std::memcmp(b.data(), data, length) != 0) {
            continue;
        }
        // The last matched frame must be less than one clip length back. Otherwise a frame from
        // the same place in an earlier pass of the clip would seem to lie in the same group,
        // though the rung may have changed since.
        const bool sameGop = g_lastRung >= 0 && g_lastRungFrame < f && f - g_lastRungFrame < n &&
                             g_plan.gopOf[g_lastRungFrame % n] == g_plan.gopOf[i] && !rungs[0].units[i].key;
        // With key frames at 0 and 30 and frame 31 delivered from rung 1, frame 35 must come from
        // rung 1 too; bytes equal to rung 0 are refused. At frame 30 or 60 the rung may change.
        if (sameGop && static_cast<int>(r) != g_lastRung) {
            return -1;
        }
        return static_cast<int>(r);
    }
    return -1;
}

// The frame as sent: a clip's from the clip, a synthetic one from the
// generator at the length delivered (the sender scales it to its rate).
bool SameAsSent(uint32_t f, const Sent* kept, const uint8_t* data, uint32_t length)
{
    // An encoder's output cannot be made again from the frame number, so without the kept bytes
    // nothing can be confirmed.
    if (g_plan.live) {
        return kept != nullptr && kept->bytes.size() == length && std::memcmp(kept->bytes.data(), data, length) == 0;
    }
    // kept is null in the receiving process of --udp, where only the contents can be compared.
    if (kept != nullptr && kept->length != length) {
        return false;
    }
    if (g_plan.rungs != nullptr && !g_plan.rungs->empty()) {
        const int r = RungOfFrame(f, data, length);
        if (r < 0) {
            return false;
        }
        // The rung is remembered only for a matching frame, since RungOfFrame judges the next one
        // against it. This makes the comparison change state: call it once per delivery and with
        // g_mu held.
        g_lastRung = r;
        g_lastRungFrame = f;
        ++g_framesPerRung[static_cast<size_t>(r)];
        if (g_frames != nullptr) {
            std::fprintf(g_frames, "%u %u\n", f, (*g_plan.rungs)[static_cast<size_t>(r)].kbps);
        }
        return true;
    }
    if (g_plan.clip != nullptr && !g_plan.clip->empty()) {
        const std::vector<uint8_t>& b = (*g_plan.clip)[f % g_plan.clip->size()].bytes;
        return b.size() == length && std::memcmp(b.data(), data, length) == 0;
    }
    // SyntheticFrame makes at least 4 bytes, so a shorter delivery cannot be a frame that was
    // sent.
    return length >= 4 && SyntheticFrame(f, length) == std::vector<uint8_t>(data, data + length);
}

// Just counts the request and leaves a flag. The sending loop takes the flag at its next live
// frame, so several requests between two frames lead to one key frame. Clips and synthetic frames
// keep their own key frames.
void OnKeyFrameRequest(uint32_t)
{
    g_keyRequests.fetch_add(1);
    g_forceKey.store(true);
}
// Keeps the latest notice only; the sending loop reads it once per frame.
void OnBitrate(uint32_t, uint32_t encBitrate, uint32_t) { g_encoderKbps.store(encBitrate); }
void OnSendCached(uint32_t, uint64_t bytes) { g_sendQueued.store(bytes); }
FILE* g_out = nullptr;

// Checks one delivered frame: its order first, then whether the timestamp belongs to a sent frame,
// then the bytes, the latency and, with --live, the decoded picture. A frame that cannot be
// matched to one that was sent counts as damaged, and any damaged frame fails the run.
int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
{
    std::lock_guard<std::mutex> g(g_mu);
    ++g_framesDelivered;
    // The signed difference compares correctly even when the 32-bit timestamp wraps; 0, a repeated
    // timestamp, counts as out of order.
    if (g_haveFrame && static_cast<int32_t>(info->timestamp - g_lastFrameTs) <= 0) {
        ++g_framesOutOfOrder;
    }
    // A frame counts once, delivered in order; one out of order already fails the run.
    const bool inOrder = !g_haveFrame || static_cast<int32_t>(info->timestamp - g_lastFrameTs) > 0;
    g_haveFrame = true;
    g_lastFrameTs = info->timestamp;
    // Done under the lock, so the file holds the frames in the order in which they were counted.
    if (g_out != nullptr && std::fwrite(data, 1, length, g_out) != length) {
        std::fprintf(stderr, "writing the delivered frames failed\n");
    }
    uint32_t f = 0;
    const bool known = FrameOfTimestamp(info->timestamp, f);
    const Sent* kept = nullptr;
    uint64_t sentUs = 0;
    // The receiving process has no record of what was sent. Any timestamp of a frame of the run is
    // taken as sent, and the sending time is its due time: frame 45 counts from 1.5 s after the
    // start.
    bool sent = known && g_plan.child;
    if (sent) {
        sentUs = g_plan.childStartUs + f * 1000000ull / 30;
    } else if (known) {
        auto it = g_inFlight.find(info->timestamp);
        if (it != g_inFlight.end()) {
            // Points into the map entry, so it is valid until the erase further down; it is not
            // used after that.
            kept = &it->second;
            sentUs = kept->sentUs;
            sent = true;
        } else if (g_haveSettled && static_cast<int32_t>(info->timestamp - g_settledTs) <= 0) {
            // Its record is gone, so there is nothing left to compare it with. Returning here
            // keeps it from also being counted as damaged.
            return 0;  // passed over before: counted out of order above
        }
    }
    if (sent) {
        if (SameAsSent(f, kept, data, length)) {
            // Owed frames begin at the first key frame. The order test keeps a frame delivered
            // twice from being counted twice.
            if (f >= g_plan.firstKey && inOrder) {
                ++g_framesExact;
            }
        } else {
            ++g_framesDamaged;
        }
        const uint64_t now = NowUs();
        const double ms = static_cast<double>(now - sentUs) / 1000.0;
        const double atS = static_cast<double>(now - g_startUs) / 1e6;
        // The record wants the sending time in seconds, so the latency is taken off the arrival
        // time: arrived at 3.050 s after 50 ms means sent at 3.000 s.
        g_latency.Add(atS - ms / 1000.0, ms);
        if (g_keepPoints) {
            // The picture uses the arrival time instead, on the same axis as the link's losses.
            g_latencyAt.emplace_back(atS, ms);
        }
        // In the receiving process the map stays empty, so there is nothing to drop.
        if (!g_plan.child) {
            // Frames up to this one are done with.
            g_inFlight.erase(g_inFlight.begin(), g_inFlight.upper_bound(info->timestamp));
            g_haveSettled = true;
            g_settledTs = info->timestamp;
        }
        if (g_live && g_decoder != nullptr) {
            quelto_loop::Picture picture;
            auto r = g_recon.find(info->timestamp);
            // Decode stands first in the condition on purpose: the decoder must see each frame as
            // a reference for later ones, even when no reconstruction is left to compare with.
            if (g_decoder->Decode(data, length, picture) && r != g_recon.end()) {
                const double psnr = quelto_loop::Psnr(picture, r->second);
                // Counts pictures really compared. main requires this to equal the number of
                // delivered frames, so a frame that did not decode fails the run.
                ++g_pictures;
                g_lowestPsnr = std::min(g_lowestPsnr, psnr);
                if (psnr < kMinPsnr) {
                    ++g_picturesLow;
                }
            }
            // Frames up to this one are done with.
            g_recon.erase(g_recon.begin(), g_recon.upper_bound(info->timestamp));
        }
    } else {
        // The timestamp belongs to no frame of the run, or to one with no record of having been
        // sent.
        ++g_framesDamaged;
    }
    return 0;
}

// Checks one delivered message against what Message makes for its number, without keeping any
// copy. Counters, order and gaps are updated first, so an unknown or changed message still counts
// as delivered, but not as exact.
int32_t OnRtd(uint32_t, const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo* info)
{
    std::lock_guard<std::mutex> g(g_mu);
    ++g_messagesDelivered;
    const uint64_t now = NowUs();
    if (g_lastMessageUs != 0) {
        g_maxMessageGapUs = std::max(g_maxMessageGapUs, now - g_lastMessageUs);
    }
    g_lastMessageUs = now;
    if (g_haveMessage && static_cast<int32_t>(info->timestamp - g_lastMessageTs) <= 0) {
        ++g_messagesOutOfOrder;
    }
    g_haveMessage = true;
    g_lastMessageTs = info->timestamp;
    // Message f has timestamp 33 (f + 1) and bytes f, f + 1, ...
    const uint32_t ts = info->timestamp;
    // The first test also covers 0, which would pass the other two and then wrap in the
    // subtraction below. For 99 the number is 2 and the length 64 + 74 = 138.
    if (ts < 33 || ts % 33 != 0 || ts / 33 > g_plan.frames) {
        return 0;
    }
    const uint32_t f = ts / 33 - 1;
    bool same = length == MessageLength(f);
    // The loop runs only when the length was right, and stops at the first byte that differs.
    for (uint32_t i = 0; same && i < length; ++i) {
        same = data[i] == static_cast<uint8_t>(f + i);
    }
    if (same) {
        ++g_messagesExact;
    }
    return 0;
}

// The latency of the frames sent after the first 2 s (whose p95 leaves the
// start-up out) and the median of each 5 s by sending time.
std::string LatencyAfterStart()
{
    // Each piece is formatted into this buffer and appended to the string, so the line can grow
    // with the length of the run while the buffer stays small.
    char buf[160];
    std::snprintf(buf, sizeof(buf), "latency after the first 2 s: p95 %.1f ms; median per 5 s:",
                  g_latency.PercentileAfterStart(0.95));
    std::string line = buf;
    for (double m : g_latency.WindowMedians()) {
        std::snprintf(buf, sizeof(buf), " %.1f", m);
        line += buf;
    }
    line += "\n";
    if (g_squeezeAt >= 0) {
        std::snprintf(buf, sizeof(buf), "latency around the squeeze: p95 %.1f ms in the 5 s before it, %.1f ms from 5 s after it\n",
                      g_latency.PercentileBefore(0.95), g_latency.PercentileAfter(0.95));
        line += buf;
        line += "latency per second from 2 s before the squeeze (s:p50/p95 ms):";
        const std::vector<quelto_loop::LatencyRecord::Second> seconds = g_latency.Seconds();
        // Starts 2 s ahead of the squeeze to show the level before it. A run that ended earlier
        // has fewer entries, and the loop then prints none.
        for (size_t i = static_cast<size_t>(std::max(0.0, g_squeezeAt - 2)); i < seconds.size(); ++i) {
            if (seconds[i].frames != 0) {
                std::snprintf(buf, sizeof(buf), " %zu:%.0f/%.0f", i, seconds[i].p50, seconds[i].p95);
                line += buf;
            } else {
                // A second without frames gets a dash, which keeps a total stall apart from a
                // latency near 0.
                std::snprintf(buf, sizeof(buf), " %zu:-", i);
                line += buf;
            }
        }
        line += "\n";
    }
    return line;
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

// Any value other than 3 and 4 gets the last name, so main prints the number beside it.
const char* ControllerName(uint32_t t)
{
    return t == 3 ? "BBR" : (t == 4 ? "percept" : "CUBIC");
}

// Frame latency over the run, the link's losses as marks along the bottom;
// drawn by matplotlib from a table written beside the picture.
bool DrawPlot(const std::string& png, const std::vector<std::pair<double, double>>& latency,
              const std::vector<double>& losses, const std::string& title)
{
    // Each line of the table has a letter, a time in seconds and a value. Losses carry a 0 as
    // value because the script splits each line into three fields. The table is deleted once the
    // interpreter has ended.
    const std::string table = png + ".txt";
    FILE* f = std::fopen(table.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    for (const auto& p : latency) {
        std::fprintf(f, "f %.4f %.2f\n", p.first, p.second);
    }
    for (double t : losses) {
        std::fprintf(f, "l %.4f 0\n", t);
    }
    std::fclose(f);
    // Takes the table, the picture and the title as arguments 1 to 3, in the order passed to exec
    // below. The title goes in as an argument, so it needs no quoting inside the script.
    static const char kScript[] =
        "import sys\n"
        "import matplotlib\n"
        "matplotlib.use('Agg')\n"
        "import matplotlib.pyplot as plt\n"
        "ft, fl, lt = [], [], []\n"
        "for line in open(sys.argv[1]):\n"
        "    k, t, v = line.split()\n"
        "    (ft if k == 'f' else lt).append(float(t))\n"
        "    if k == 'f': fl.append(float(v))\n"
        "fig, ax = plt.subplots(figsize=(10, 4))\n"
        "ax.plot(ft, fl, '.', ms=3, label='frame latency')\n"
        "if lt: ax.plot(lt, [0] * len(lt), '|', color='red', ms=12, label='datagram lost on the link')\n"
        "ax.set_xlabel('time since the start (s)')\n"
        "ax.set_ylabel('latency (ms)')\n"
        "ax.set_title(sys.argv[3])\n"
        "ax.set_ylim(bottom=-5)\n"
        "ax.legend(loc='upper right')\n"
        "fig.tight_layout()\n"
        "fig.savefig(sys.argv[2], dpi=100)\n";
    // The new process does nothing but start the interpreter. The arguments are passed one by one
    // and not through a shell, so a file name with spaces stays whole.
    const pid_t pid = fork();
    if (pid == 0) {
        // The system's interpreter first: matplotlib is its package. Its own
        // path as argv[0], or it takes its library folders from the first
        // python3 on PATH (another installation's).
        execl("/usr/bin/python3", "/usr/bin/python3", "-c", kScript, table.c_str(), png.c_str(), title.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when the first path could not be started, since a successful exec does not
        // return.
        execlp("python3", "python3", "-c", kScript, table.c_str(), png.c_str(), title.c_str(),
               static_cast<char*>(nullptr));
        // _exit leaves the output buffers copied from the parent unwritten; exit would print them
        // a second time. The code 127 makes the parent report a failed drawing.
        _exit(127);
    }
    int status = 1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return false;
    }
    std::remove(table.c_str());
    // A script that stops with an error, for example because matplotlib is not installed, ends
    // with a status other than 0 and gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Runs the test from start to verdict: load the input, set up the link, make connections and
// streams, send frames by the clock, wait for the rest, shut down and report. With --udp the
// program starts itself a second time, and that process runs this same function as the receiver.
// Returns 0 for a passed run, 1 for a failed one and 2 for bad input.
int main(int argc, char** argv)
{
    Options o;
    const int parsed = ParseOptions(argc, argv, o);
    if (parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    // The steps below are shared by both processes; this and the two flags after it decide which
    // parts each one does.
    const bool child = o.childFd >= 0;
    if (!o.log.empty()) {
        g_log = std::fopen(o.log.c_str(), "w");
        if (g_log == nullptr) {
            std::fprintf(stderr, "quelto_loop: cannot write %s\n", o.log.c_str());
            return 2;
        }
    }
    const bool sender = !child;             // this process feeds the send streams
    const bool receiver = child || !o.udp;  // this process holds the receive streams
    std::vector<AccessUnit> units;
    if (!o.clip.empty()) {
        std::ifstream in(o.clip, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "quelto_loop: cannot open %s\n", o.clip.c_str());
            return 2;
        }
        // The whole clip is held in memory, and the receiving process loads it too, as it compares
        // against the clip itself.
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        units = CutAccessUnits(data);
        if (units.empty()) {
            std::fprintf(stderr, "quelto_loop: %s is not an Annex-B H.264 or HEVC stream\n", o.clip.c_str());
            return 2;
        }
    }
    std::vector<Rung> rungs;
    for (const auto& [kbps, file] : o.rungs) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "quelto_loop: cannot open %s\n", file.c_str());
            return 2;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rungs.push_back(Rung{kbps, CutAccessUnits(data)});
        // Both references are taken after the push_back, which may move the vector's elements.
        const std::vector<AccessUnit>& u = rungs.back().units;
        const std::vector<AccessUnit>& first = rungs.front().units;
        // For the first clip this compares it with itself, so there only the non-empty test and
        // the opening key frame matter. The equal positions of key frames let keyOf look at rung 0
        // alone and let a change of rung fall on a key frame in both clips.
        bool aligned = !u.empty() && u.size() == first.size() && u[0].key;
        for (size_t i = 0; aligned && i < u.size(); ++i) {
            aligned = u[i].key == first[i].key;
        }
        if (!aligned) {
            std::fprintf(stderr, "quelto_loop: %s: not an Annex-B stream opening with a key frame, with as many "
                                 "pictures and key frames at the same pictures as %s\n",
                         file.c_str(), o.rungs.front().second.c_str());
            return 2;
        }
    }
    const uint32_t frameCount = o.seconds * 30;
    const bool synthetic = units.empty() && !o.live && rungs.empty();
    // Whether frame f is a key frame; the live encoder's own later ones are
    // known once made.
    auto keyOf = [&](uint32_t f) {
        if (o.live) {
            return f == 0;  // the encoder opens with one
        }
        if (!rungs.empty()) {
            return rungs[0].units[f % rungs[0].units.size()].key;
        }
        return synthetic ? SyntheticKey(f) : units[f % units.size()].key;
    };
    // Frames before the first key frame cannot be shown: they are not owed.
    uint32_t firstKey = 0;
    while (firstKey < frameCount && !keyOf(firstKey)) {
        ++firstKey;
    }
    // A clip without any key frame in the part that is sent: all its frames are then owed, rather
    // than none.
    if (firstKey == frameCount) {
        firstKey = 0;
    }
    // For 5 s that is 150 frames; with the first key frame at frame 12, 138 are owed.
    const uint32_t owedFrames = frameCount - firstKey;
    // Frame ids start at 1, so frame f has id f + 1 and its predecessor has id f. Frame 5 gets id
    // 6 and refers to id 5. Key frames refer to nothing; any other frame names the one just before
    // it.
    auto frameInfo = [&](uint32_t f, bool key, QueltoVideoDataInfo& v) {
        std::memset(&v, 0, sizeof(v));
        v.payloadType = 96;
        v.timestamp = FrameTimestamp(f);
        v.frameId = f + 1;
        v.frameType = key ? 0 : 1;
        if (v.frameType != 0) {
            v.refCount = 1;
            v.refs[0].frameId = f;
        }
    };
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_plan.clip = &units;
        g_plan.rungs = &rungs;
        if (!rungs.empty()) {
            const std::vector<AccessUnit>& u = rungs[0].units;
            // Gives each unit the index of its key frame: with key frames at 0 and 30, unit 29
            // gets 0 and unit 45 gets 30. Reading i - 1 is fine at the start because unit 0 was
            // checked above to be a key frame.
            g_plan.gopOf.resize(u.size());
            for (uint32_t i = 0; i < u.size(); ++i) {
                g_plan.gopOf[i] = u[i].key ? i : g_plan.gopOf[i - 1];
            }
            g_framesPerRung.assign(rungs.size(), 0);
        }
        g_squeezeAt = o.squeezeAt;
        // For --squeeze 10,5 the first span is 5 s to 10 s and the second starts at 10 + 5 + 5 =
        // 20 s. For 4,3 the first begins at 2 s, not at -1 s.
        if (o.squeezeAt >= 0) {
            // Before it: its last 5 s, the start-up left out.
            g_latency.SetSpans(std::max(2.0, o.squeezeAt - 5.0), o.squeezeAt, o.squeezeAt + o.squeezeFor + 5.0);
        }
        g_plan.live = o.live;
        g_plan.frames = frameCount;
        g_plan.firstKey = firstKey;
        g_plan.childStartUs = o.childStartUs;
        g_plan.child = child;
        g_keepPoints = !o.plot.empty();
    }
    // The sending process of --udp opens no output file; it passes the name on, and the receiver
    // writes the file.
    if (receiver && !o.out.empty()) {
        g_out = std::fopen(o.out.c_str(), "wb");
        if (!rungs.empty() && g_out != nullptr) {
            g_frames = std::fopen((o.out + ".frames").c_str(), "w");
        }
        if (g_out == nullptr || (!rungs.empty() && g_frames == nullptr)) {
            std::fprintf(stderr, "quelto_loop: cannot write %s\n", o.out.c_str());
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
        // Chosen so that the share of time in the bad state, good-to-bad over the sum of both,
        // equals p. For 10 %: 0.1 * 0.3 / 0.9 = 0.0333, and 0.0333 / 0.3333 = 0.1. This divides by
        // 1 - p, so p must stay below 1.
        dir.ge_p_good_to_bad = p * dir.ge_p_bad_to_good / (1.0 - p);
        dir.ge_loss_good = 0.0;
        dir.ge_loss_bad = 1.0;
    }
    dir.rate_bps = static_cast<uint64_t>(o.rateKbps) * 1000;
    // Both directions get the same settings, and the fixed seed is the one the relay uses as well.
    // The link is also made with --udp, but is started only when there is no socket.
    linksim::Link link(dir, dir, 29, linksim::Clock::RealTime, linksim::Link::MonotonicNow());
    g_link = &link;

    // Two processes: the receiver's start-up is not charged to the frames.
    const uint64_t start = child ? o.childStartUs : NowUs() + (o.udp ? 500000 : 0);
    g_startUs = start;
    std::vector<double> lossTimes;  // --plot: when the link lost datagrams
    uint64_t lossSeen = 0;
    // The link gives running totals without times, so each new loss is marked with the moment of
    // this call. While sending that is once per frame, later every 10 ms; the marks are that exact
    // and no more.
    auto noteLosses = [&] {
        const linksim::DirectionStats a = link.Stats(0);
        const linksim::DirectionStats b = link.Stats(1);
        const uint64_t n = a.lost + a.queue_drops + b.lost + b.queue_drops;
        const double t = static_cast<double>(NowUs() - start) / 1e6;
        for (; lossSeen < n; ++lossSeen) {
            lossTimes.push_back(t);
        }
    };
    int childOut = -1;
    pid_t childPid = -1;
    uint32_t childPort = 0;
    std::unique_ptr<linksim::UdpRelay> relay;
    g_direct = !o.acrossNetns.empty();
    if (child) {
        // The socket was opened by the sending process and inherited across exec, so its port was
        // known there before this process existed.
        g_sock = o.childFd;
        g_peer = g_direct ? Address(o.acrossLocal, o.childPort) : Loopback(o.childRelayPort);
        const sockaddr_in parent = g_direct ? g_peer : Loopback(o.childPort);
        // Goes to the sending process's own port and not through the relay, so the simulated link
        // can neither lose nor delay it. It tells the sender that this process is running.
        const uint8_t hello = 0;
        (void)sendto(g_sock, &hello, 1, 0, reinterpret_cast<const sockaddr*>(&parent), sizeof(parent));
    } else if (o.udp) {
        uint32_t port = 0;
        g_sock = OpenUdpSocket(g_direct ? o.acrossLocal : LoopbackHost(), port);
        // Opened here and not in the other process, so that the relay or g_peer can be pointed at
        // its port first. It is not marked close-on-exec, unlike this process's own socket, and
        // therefore survives into the new program.
        const int childSock = g_direct ? OpenUdpSocketIn(o.acrossNetns, o.acrossPeer, childPort)
                                       : OpenUdpSocket(LoopbackHost(), childPort);
        if (g_sock < 0 || childSock < 0) {
            std::fprintf(stderr, "quelto_loop: no UDP socket on %s\n",
                         g_direct ? "the addresses of --across" : "127.0.0.1");
            return 1;
        }
        (void)fcntl(g_sock, F_SETFD, FD_CLOEXEC);
        uint32_t peerSidePort = 0;
        if (g_direct) {
            g_peer = Address(o.acrossPeer, childPort);
        } else {
            relay = std::make_unique<linksim::UdpRelay>(dir, dir, 29);
            const int flow = relay->AddFlow(static_cast<uint16_t>(childPort));
            if (flow < 0 || !relay->Start()) {
                std::fprintf(stderr, "quelto_loop: the UDP relay could not start\n");
                return 1;
            }
            // The relay has one port per side: this process sends to the first one, and the other
            // is handed to the receiving process as the port it answers to.
            g_peer = Loopback(relay->port(flow));
            peerSidePort = relay->peer_side_port(flow);
        }
        int fds[2];
        // The receiving process writes its results into this pipe; they are read back after the
        // run.
        if (pipe(fds) != 0) {
            return 1;
        }
        // Passes on what the receiving end needs. Loss, bursts, rate, garbage and --at stay out
        // because this process applies them. An option that changes the receiver's connection,
        // streams or checks has to be added to this list.
        std::vector<std::string> args = {argv[0], "--seconds", std::to_string(o.seconds), "--delay",
                                         std::to_string(o.delayMs), "--jitter", std::to_string(o.jitterMs),
                                         "--cc", std::to_string(o.ccType), "--nack", std::to_string(o.nack)};
        if (!o.clip.empty()) {
            args.insert(args.end(), {"--clip", o.clip});
        }
        if (!o.out.empty()) {
            args.insert(args.end(), {"--out", o.out});
        }
        if (o.fecType >= 0) {
            args.insert(args.end(), {"--fec", std::to_string(o.fecType)});
        }
        if (o.minRedRate >= 0) {
            args.insert(args.end(), {"--min-red", std::to_string(o.minRedRate)});
        }
        if (o.msgMinRedRate >= 0) {
            args.insert(args.end(), {"--msg-min-red", std::to_string(o.msgMinRedRate)});
        }
        if (o.minBwKbps != 0) {
            args.insert(args.end(), {"--min-bw", std::to_string(o.minBwKbps)});
        }
        if (o.sched >= 0) {
            args.insert(args.end(), {"--sched", std::to_string(o.sched)});
        }
        if (!o.log.empty()) {
            // A file of its own, since both processes open their log for writing from the start.
            args.insert(args.end(), {"--log", o.log + ".receiver"});
        }
        if (o.startKbps != 0) {
            args.insert(args.end(), {"--start", std::to_string(o.startKbps)});
        }
        if (o.scene >= 0) {
            args.insert(args.end(), {"--scene", std::to_string(o.scene)});
        }
        if (!o.rungs.empty()) {
            std::string list;
            for (const auto& [kbps, file] : o.rungs) {
                // Puts the list back into the form ParseOptions reads. Items after the first are
                // led by a comma, so none is left at the end.
                list += (list.empty() ? "" : ",") + std::to_string(kbps) + "=" + file;
            }
            args.insert(args.end(), {"--rungs", list});
        }
        if (o.squeezeAt >= 0) {
            args.insert(args.end(), {"--squeeze", std::to_string(o.squeezeAt) + "," + std::to_string(o.squeezeFor)});
        }
        args.insert(args.end(), {"--min-exact", std::to_string(o.minExactPct)});
        if (g_direct) {
            char local[INET_ADDRSTRLEN] = {};
            char peer[INET_ADDRSTRLEN] = {};
            (void)inet_ntop(AF_INET, &o.acrossLocal, local, sizeof(local));
            (void)inet_ntop(AF_INET, &o.acrossPeer, peer, sizeof(peer));
            args.insert(args.end(), {"--across", o.acrossNetns + "," + local + "," + peer});
        }
        args.insert(args.end(), {"--udp-child", std::to_string(childSock), std::to_string(peerSidePort),
                                 std::to_string(port), std::to_string(start)});
        // The new process connects its standard output to the pipe and then replaces itself with a
        // fresh copy of the program, which finds its role in --udp-child.
        childPid = fork();
        if (childPid == 0) {
            (void)dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> cargs;
            // The pointers refer to the strings in args, which stay unchanged until exec copies
            // them.
            for (auto& a : args) {
                cargs.push_back(const_cast<char*>(a.c_str()));
            }
            cargs.push_back(nullptr);
            // Starts the very program that is running, whatever argv[0] or the current directory
            // say.
            execv("/proc/self/exe", cargs.data());
            // Reached only if exec failed. The pipe then closes without a result line, which the
            // sending process reports as no result.
            _exit(127);
        }
        // The write end must be closed here. While this process held it, the read after the run
        // would never meet the end of the pipe.
        close(fds[1]);
        close(childSock);
        childOut = fds[0];
        if (childPid < 0) {
            return 1;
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
        // The id passed is 1 or 2, and PacketOut derives the link's direction from it.
        g_conn[i] = QueltoConnCreate(static_cast<uint32_t>(i + 1), &p);
        if (g_conn[i] == nullptr) {
            std::fprintf(stderr, "quelto_loop: connection %d could not be made\n", i + 1);
            return 1;
        }
        // Key 1: congestion settings.
        QueltoCcParams cc;
        // The present settings are read first and changed in place, so the fields not named on the
        // command line go back as the library had them.
        std::memset(&cc, 0, sizeof(cc));
        (void)QueltoConnGetParams(g_conn[i], 1, &cc);
        // With --cc 1 and no bandwidth option nothing is written, and the library keeps its own
        // settings.
        if (o.ccType != 1 || o.minBwKbps != 0 || o.startKbps != 0) {
            if (o.ccType != 1) {
                cc.ccType = static_cast<uint32_t>(o.ccType);
            }
            if (o.startKbps != 0) {
                cc.curBandwidth = o.startKbps;
            }
            if (o.minBwKbps != 0) {
                cc.minBandwidth = o.minBwKbps;
                // The starting bandwidth is lifted to the minimum, so the pair handed over does
                // not contradict itself.
                cc.curBandwidth = std::max(cc.curBandwidth, o.minBwKbps);
            }
            if (QueltoConnSetParams(g_conn[i], 1, &cc) != 0) {
                std::fprintf(stderr, "quelto_loop: congestion settings refused\n");
                return 1;
            }
            (void)QueltoConnGetParams(g_conn[i], 1, &cc);
        }
        // Printed from the settings read back after any change, so the line shows what the
        // connection holds and not merely what was asked for.
        std::printf("controller of side %d: %s (cc %u)\n", i + 1, ControllerName(cc.ccType), cc.ccType);
        if (o.scene >= 0) {
            QueltoScenes scene = static_cast<QueltoScenes>(o.scene);
            if (QueltoConnSetParams(g_conn[i], 8, &scene) != 0) {
                std::fprintf(stderr, "quelto_loop: scene %d refused\n", o.scene);
                return 1;
            }
        }
        if (o.sched >= 0) {
            // Key 4: 0 round robin, 1 strict priority.
            QueltoSendScheduling sched = static_cast<QueltoSendScheduling>(o.sched);
            if (QueltoConnSetParams(g_conn[i], 4, &sched) != 0) {
                std::fprintf(stderr, "quelto_loop: send scheduling %d refused\n", o.sched);
                return 1;
            }
        }
        QueltoConnPktOutCallback out{&PacketOut};
        (void)QueltoConnRegPktOutCallback(g_conn[i], &out);
    }
    std::fflush(stdout);
    // What the link delivers at an end goes to the connection of that end. The lambdas capture
    // nothing and reach the connections through g_conn, so those must exist before the link
    // starts.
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

    // The third and fourth values are swapped between a sending stream and its receiving one, in
    // the same way as the connection ids above. A change on one end has to be made on the other as
    // well.
    QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams sendD{2, 20, 0x3000, 0x4000, 1};
    QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
    QueltoStreamAttrParams recvD{2, 20, 0x4000, 0x3000, 2};
    QueltoStreamHandle* sv = sender ? QueltoStreamCreate(g_conn[0], 1, &sendV) : nullptr;
    QueltoStreamHandle* sd = sender ? QueltoStreamCreate(g_conn[0], 2, &sendD) : nullptr;
    QueltoStreamHandle* rv = receiver ? QueltoStreamCreate(g_conn[1], 1, &recvV) : nullptr;
    QueltoStreamHandle* rd = receiver ? QueltoStreamCreate(g_conn[1], 2, &recvD) : nullptr;
    if ((sender && (sv == nullptr || sd == nullptr)) || (receiver && (rv == nullptr || rd == nullptr))) {
        std::fprintf(stderr, "quelto_loop: streams could not be made\n");
        return 1;
    }
    if (o.fecType >= 0) {
        // Key 2: error correction and retransmission; every stream, both ends alike.
        QueltoErrorCorrectionParams ec{static_cast<uint32_t>(o.fecType), static_cast<uint32_t>(o.nack)};
        // Runs over all four handles; those of the other process are null here. The receiving
        // process gets --fec and --nack on its command line, so both ends end up alike.
        for (QueltoStreamHandle* h : {sv, rv, sd, rd}) {
            if (h != nullptr && QueltoStreamSetParams(h, 2, &ec) != 0) {
                std::fprintf(stderr, "quelto_loop: error correction %d refused\n", o.fecType);
                return 1;
            }
        }
    }
#if defined(TARN_BUILD_CARRIER)
    const uint32_t minRedKey = 9;
#else
    const uint32_t minRedKey = 8;
#endif
    // The message stream follows the video's minimum unless it has its own.
    const int32_t msgMinRed = o.msgMinRedRate >= 0 ? o.msgMinRedRate : o.minRedRate;
    // Only the two sending streams take a minimum; in the receiving process both handles are null
    // and nothing is set. A negative value means not asked for and also skips the call.
    for (const auto& [h, r] : {std::pair<QueltoStreamHandle*, int32_t>{sv, o.minRedRate}, {sd, msgMinRed}}) {
        const uint32_t rate = static_cast<uint32_t>(r);
        if (h != nullptr && r >= 0 && QueltoStreamSetParams(h, minRedKey, &rate) != 0) {
            std::fprintf(stderr, "quelto_loop: minimum redundancy %u refused\n", rate);
            return 2;
        }
    }
    if (sender) {
        QueltoStreamEvents events;
        std::memset(&events, 0, sizeof(events));
        events.onKeyFrameRequest = &OnKeyFrameRequest;
        events.onBitrate = &OnBitrate;
        events.onSendCachedSize = &OnSendCached;
        (void)QueltoStreamRegEventsCallback(sv, &events);
    }
    // One structure with both callbacks serves both receiving streams.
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
    // Packets start to flow only here, after the callbacks are registered, so no delivery can come
    // before there is someone to count it.
    if (g_sock < 0) {
        link.Start();
    } else {
        threads.emplace_back(UdpReceive, sender ? g_conn[0] : g_conn[1], std::ref(stop));
    }
    for (QueltoConnHandle* c : g_conn) {
        if (c != nullptr) {
            // Each connection has a driving thread of its own; all of them end on the shared stop
            // flag and are joined before the connections are deleted.
            threads.emplace_back(quelto_loop::DriveConnection, c, std::cref(stop));
        }
    }
    if (o.garbage != 0) {
        // Goes directly to the receiving process's port, past the relay, so the simulated link
        // does not touch it.
        threads.emplace_back(SendGarbage, childPort, o.garbage, o.seconds, std::ref(stop));
    }

    uint32_t sentFrames = 0;
    bool peerUp = true;
    // The sender's estimate and encoder rate, the highest of each second; with
    // --rungs the stream's available encoder rate, the lowest of each second,
    // and the rung the host took at each key frame.
    std::vector<uint32_t> estimatePerS;
    std::vector<uint32_t> encoderPerS;
    std::vector<uint32_t> availablePerS;
    std::vector<uint64_t> queuedPerS;  // the send queue, the highest of each second
    std::vector<std::pair<uint32_t, uint32_t>> rungTaken;  // frame, kbit/s
    uint32_t keyEvery = 0;  // the rungs' distance of key frames (the first two)
    // Stops at the first key frame after unit 0: with key frames at 0 and 30 the result is 30. It
    // stays 0 when the clip has no second one.
    for (uint32_t f = 1; !rungs.empty() && keyEvery == 0 && f < rungs[0].units.size(); ++f) {
        keyEvery = rungs[0].units[f].key ? f : 0;
    }
    size_t rung = 0;
    // Called once per frame, so a second collects up to 30 samples; frames 0 to 29 fall into
    // second 0. When the library gives no statistics the sample is left out.
    auto sampleRates = [&](uint32_t f) {
        QueltoConnStatistic cs;
        std::memset(&cs, 0, sizeof(cs));
        if (QueltoConnGetStatistics(g_conn[0], &cs) != 0) {
            return;
        }
        const size_t second = f / 30;
        // Both lists grow together, because printRates walks them with one index.
        if (estimatePerS.size() <= second) {
            estimatePerS.resize(second + 1, 0);
            encoderPerS.resize(second + 1, 0);
        }
        estimatePerS[second] = std::max(estimatePerS[second], cs.estimateBW);
        encoderPerS[second] = std::max(encoderPerS[second], g_encoderKbps.load());
        if (!rungs.empty()) {
            QueltoStreamSendStats ss;
            std::memset(&ss, 0, sizeof(ss));
            const uint32_t avail = QueltoStreamGetSendStats(sv, &ss) == 0 ? ss.availableEncBitrate : 0;
            if (availablePerS.size() <= second) {
                // Starts at the largest value so that the first sample replaces it; a 0 would win
                // every comparison for the lowest.
                availablePerS.resize(second + 1, UINT32_MAX);
            }
            availablePerS[second] = std::min(availablePerS[second], avail);
            if (queuedPerS.size() <= second) {
                queuedPerS.resize(second + 1, 0);
            }
            queuedPerS[second] = std::max(queuedPerS[second], g_sendQueued.load());
        }
    };
    // The host on rungs: at a key frame the highest rung the stream's
    // available encoder rate allows, the lowest when none does; before the
    // stream names a rate, the highest.
    auto takeRung = [&](uint32_t f) {
        QueltoStreamSendStats ss;
        std::memset(&ss, 0, sizeof(ss));
        uint32_t avail = QueltoStreamGetSendStats(sv, &ss) == 0 ? ss.availableEncBitrate : 0;
        // The stream has named no rate yet, so the last bitrate notice stands in for it.
        if (avail == 0) {
            avail = g_encoderKbps.load();
        }
        size_t pick = avail == 0 ? 0 : rungs.size() - 1;
        // Goes from the lowest rung up, and a later match replaces an earlier one. With rungs
        // 4000, 2000 and 800 and 2500 available, 800 and then 2000 match and 2000 is taken. With
        // 700 none matches, and the lowest, set above, remains.
        for (size_t r = rungs.size(); avail != 0 && r-- > 0;) {
            if (rungs[r].kbps <= avail) {
                pick = r;
            }
        }
        rung = pick;
        rungTaken.emplace_back(f, rungs[rung].kbps);
    };
    // --at: the caller's commands, by the frame at whose time each runs.
    std::vector<std::pair<uint32_t, std::string>> atFrame;
    for (const auto& [t, cmd] : o.at) {
        // Rounds to the nearest frame: 1.5 s is frame 45.
        atFrame.emplace_back(static_cast<uint32_t>(t * 30.0 + 0.5), cmd);
    }
    // A stable sort, so commands due at the same frame start in the order in which they were
    // given.
    std::stable_sort(atFrame.begin(), atFrame.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    size_t nextAt = 0;
    std::vector<std::pair<pid_t, std::string>> atRunning;
    bool atFailed = false;
    auto printRates = [&]() {
        // No frame was sent, so there is no highest value to look for in the list.
        if (estimatePerS.empty()) {
            return;
        }
        std::string est;
        std::string enc;
        for (size_t i = 0; i < estimatePerS.size(); ++i) {
            est += " " + std::to_string(estimatePerS[i]);
            enc += " " + std::to_string(encoderPerS[i]);
        }
        std::printf("estimate per second (kbit/s):%s; highest %u\n", est.c_str(),
                    *std::max_element(estimatePerS.begin(), estimatePerS.end()));
        std::printf("encoder rate per second (kbit/s):%s\n", enc.c_str());
        if (!rungs.empty()) {
            std::string avail;
            for (uint32_t a : availablePerS) {
                avail += " " + std::to_string(a);
            }
            std::string taken;
            for (const auto& [f, kbps] : rungTaken) {
                char item[32];
                std::snprintf(item, sizeof(item), " %g:%u", f / 30.0, kbps);
                taken += item;
            }
            std::printf("available encoder rate per second, lowest (kbit/s):%s\n", avail.c_str());
            std::printf("rung at each key frame (s:kbit/s):%s\n", taken.c_str());
            std::string queued;
            for (uint64_t q : queuedPerS) {
                // Rounds to the nearest KB: 1600 bytes print as 2, 1500 as 1.
                queued += " " + std::to_string((q + 512) / 1024);
            }
            std::printf("send queue per second, highest (KB):%s\n", queued.c_str());
            // Made rungs cannot make a key frame when asked: the next one is the clips'.
            std::printf("key frames asked %u, answered by the rungs' own every %u frames\n", g_keyRequests.load(),
                        keyEvery);
        }
    };
    const double nominalKbps = NominalKbps();
    // --live: the encoder's rate starts at 2.5 Mbit/s and never goes above 4.
    constexpr uint32_t kLiveMaxKbps = 4000;
    quelto_loop::LiveEncoder live;
    quelto_loop::LiveDecoder decoder;
    uint32_t liveChanges = 0;
    if (o.live) {
        if (!live.Open(2500) || !decoder.Open()) {
            std::fprintf(stderr, "quelto_loop: the live encoder or decoder could not be opened\n");
            return 1;
        }
        std::lock_guard<std::mutex> g(g_mu);
        // Set after both were opened, so the first delivery finds a decoder that is ready.
        g_live = true;
        g_decoder = &decoder;
    }
    if (sender) {
        if (g_sock >= 0) {
            // Waits up to 10 s, in steps of 10 ms, for the receiving process's hello. If none
            // comes no frame is sent, and the run fails further down for want of a result.
            for (int i = 0; i < 1000 && !g_peerReady.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            peerUp = g_peerReady.load();
        }
        for (uint32_t f = 0; f < frameCount && peerUp; ++f) {
            // Counted from the start and not from the frame before, so sleeping too long once does
            // not shift the rest. Frame 30 is due exactly 1 s after the start. A late loop sends
            // without sleeping until it has caught up.
            const uint64_t due = start + static_cast<uint64_t>(f) * 1000000 / 30;
            const uint64_t now = NowUs();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(due - now));
            }
            if (!o.plot.empty()) {
                noteLosses();
            }
            // Starts all commands that are due by this frame and does not wait for them, so a slow
            // command does not hold up the frames.
            for (; nextAt < atFrame.size() && atFrame[nextAt].first <= f; ++nextAt) {
                const pid_t pid = RunShell(atFrame[nextAt].second);
                if (pid < 0) {
                    std::fprintf(stderr, "quelto_loop: --at: cannot run %s\n", atFrame[nextAt].second.c_str());
                    atFailed = true;
                } else {
                    atRunning.emplace_back(pid, atFrame[nextAt].second);
                }
            }
            sampleRates(f);
            // Synthetic and live frames are made afresh into one unit: none is kept.
            AccessUnit made;
            // The rung changes at key frames only: any other frame refers to the one before it,
            // which has to be of the same clip.
            if (!rungs.empty() && keyOf(f)) {
                takeRung(f);
            }
            // Refers to the clip's own unit without a copy, or to the local unit for a frame made
            // on the spot. The run is longer than the clip where needed, hence the modulus.
            AccessUnit& u = !rungs.empty() ? rungs[rung].units[f % rungs[rung].units.size()]
                                           : (units.empty() ? made : units[f % units.size()]);
            if (o.live) {
                const uint32_t notice = g_encoderKbps.load();
                // SetBitrate returns false for an unchanged rate, so repeated notices are not
                // counted as changes.
                if (notice != 0 && live.SetBitrate(std::min(notice, kLiveMaxKbps))) {
                    ++liveChanges;
                }
                quelto_loop::Picture recon;
                bool key = false;
                // The exchange reads and clears the request in one step, so one that comes in
                // while this picture is encoded is kept for the next.
                if (!live.Encode(f, g_forceKey.exchange(false), u.bytes, key, recon)) {
                    std::fprintf(stderr, "quelto_loop: the live encoder failed on picture %u\n", f);
                    break;
                }
                u.key = key;
                QueltoVideoDataInfo at;
                frameInfo(f, u.key, at);
                std::lock_guard<std::mutex> g(g_mu);
                // Stored before the frame goes to the library, since the frame may be delivered
                // before the sending call is over.
                g_recon[at.timestamp] = std::move(recon);
            } else if (synthetic) {
                const uint32_t enc = g_encoderKbps.load();
                // Shrinks the frames when the notice is below their nominal rate and never
                // enlarges them: at half the nominal rate a key frame is 12000 bytes, at double it
                // stays 24000.
                const double scale = enc == 0 ? 1.0 : std::min(1.0, enc / nominalKbps);
                u.bytes = SyntheticFrame(f, static_cast<uint32_t>(NominalSize(f) * scale));
                u.key = SyntheticKey(f);
            }
            QueltoVideoDataInfo v;
            frameInfo(f, u.key, v);
            // The record must be in the map before the frame is handed over. A delivery that found
            // no record would count as damaged.
            if (receiver) {  // with --udp the other process compares
                std::lock_guard<std::mutex> g(g_mu);
                Sent s;
                if (o.live) {
                    s.bytes = u.bytes;
                }
                s.frame = f;
                s.length = static_cast<uint32_t>(u.bytes.size());
                s.sentUs = NowUs();
                g_inFlight[v.timestamp] = std::move(s);
            }
            if (QueltoStreamInputVideoData(sv, const_cast<uint8_t*>(u.bytes.data()),
                                           static_cast<uint32_t>(u.bytes.size()), &v) == 0) {
                // Counts frames the library accepted. The verdict asks for all of them, so one
                // refusal fails the run.
                ++sentFrames;
            }
            std::vector<uint8_t> msg = Message(f);
            QueltoRealTimeDataInfo r;
            std::memset(&r, 0, sizeof(r));
            // Message timestamps go in steps of 33, while the video's follow 1000 / 30; OnRtd
            // relies on this multiple to find the number again.
            r.timestamp = 33 * (f + 1);
            (void)QueltoStreamInputRealTimeData(sd, msg.data(), static_cast<uint32_t>(msg.size()), &r);
        }
    } else {
        // The receiving process sends nothing and assumes the full number, which the waiting loop
        // below needs to know when it is done.
        sentFrames = frameCount;
    }
    // Let the last frames through the link and the jitter buffer.
    const uint64_t deadline = start + static_cast<uint64_t>(o.seconds) * 1000000 + 2000000;
    // With --rungs, the most frames the receiver's jitter buffer held in each second.
    std::vector<uint32_t> heldPerS;
    while (NowUs() < deadline) {
        // The test against the start also protects the unsigned subtraction below: the receiving
        // process may get here before frame 0 is due.
        if (receiver && !rungs.empty() && NowUs() > start) {
            QueltoStreamRecvStats rs;
            std::memset(&rs, 0, sizeof(rs));
            if (QueltoStreamGetRecvStats(rv, &rs) == 0) {
                const size_t second = (NowUs() - start) / 1000000;
                if (heldPerS.size() <= second) {
                    heldPerS.resize(second + 1, 0);
                }
                heldPerS[second] = std::max(heldPerS[second], rs.jbDepth);
            }
        }
        if (receiver) {
            std::lock_guard<std::mutex> g(g_mu);
            // Ends the wait early once everything has arrived; otherwise the deadline, 2 s after
            // the last second of the run, ends it.
            if (g_framesDelivered >= sentFrames && g_messagesDelivered >= frameCount) {
                break;
            }
        } else if (childPid > 0 && waitpid(childPid, nullptr, WNOHANG) == childPid) {
            // Marks the process as collected, so it is not waited for a second time when its
            // output is read.
            childPid = -1;  // the receiving process is done
            break;
        }
        if (!o.plot.empty()) {
            noteLosses();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (receiver) {
        // One more trip over the link plus 300 ms, so that a frame delivered twice or very late is
        // still seen and counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(o.delayMs + o.jitterMs) + 300));
    }
    for (const auto& [pid, cmd] : atRunning) {
        int st = 1;
        // Waits for each command to finish, however long it takes. Only a normal exit with status
        // 0 counts as success.
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "quelto_loop: --at: %s failed\n", cmd.c_str());
            atFailed = true;
        }
    }
    // Commands run when a frame is due, so one timed at or after the end is never reached: with
    // --seconds 5 the last frame is 149, while --at 5 asks for frame 150.
    if (nextAt < atFrame.size()) {
        std::fprintf(stderr, "quelto_loop: --at: %s was due after the last frame\n", atFrame[nextAt].second.c_str());
        atFailed = true;
    }
    const uint64_t endUs = NowUs();
    const double elapsed = static_cast<double>(endUs - start) / 1e6;
    // The shutdown goes from the outside in: threads, then link or relay, then streams, then
    // connections. Each step removes a user of what the next one deletes.
    stop.store(true);
    for (auto& t : threads) {
        t.join();
    }
    if (g_sock < 0) {
        link.Stop();
    }
    if (relay) {
        relay->Stop();
    }
    // Read after the stop, so the totals no longer change. Direction 0 leads toward the receiver,
    // direction 1 back.
    const linksim::DirectionStats ab = relay ? relay->Stats(0) : link.Stats(0);
    const linksim::DirectionStats ba = relay ? relay->Stats(1) : link.Stats(1);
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
        // Closed last, as PacketOut sends on it for as long as a connection exists.
        close(g_sock);
    }

    std::lock_guard<std::mutex> g(g_mu);
    if (g_out != nullptr) {
        (void)std::fclose(g_out);
        g_out = nullptr;
    }
    if (g_frames != nullptr) {
        (void)std::fclose(g_frames);
        g_frames = nullptr;
    }
    // Enough of the frames owed and of the messages arrived exact.
    auto enough = [&](uint32_t exact, uint32_t owed) {
        // Multiplies instead of dividing, so 0 owed frames need no special case. With --min-exact
        // 99 and 150 owed, 149 exact are enough (14900 against 14850) and 148 are not. The small
        // margin absorbs rounding in the percentage.
        return static_cast<double>(exact) * 100.0 >= o.minExactPct * static_cast<double>(owed) - 1e-9;
    };
    // A stream that stopped for good stalls until the end of the run.
    if (receiver && g_messagesExact < frameCount) {
        // If no message arrived at all, the stall counts from the start of the run.
        g_maxMessageGapUs = std::max(g_maxMessageGapUs, endUs - std::max(g_lastMessageUs, start));
    }
    const double gapMs = static_cast<double>(g_maxMessageGapUs) / 1000.0;
    // --min-exact loosens only the two counts of exact arrivals. A single damaged or misplaced
    // delivery fails the run at any setting.
    const bool exactRun = enough(g_framesExact, owedFrames) && enough(g_messagesExact, frameCount) &&
                          g_framesDamaged == 0 && g_framesOutOfOrder == 0 && g_messagesOutOfOrder == 0;
    if (!rungs.empty() && receiver) {
        std::string line = "frames delivered by rung (kbit/s:frames):";
        for (size_t r = 0; r < rungs.size(); ++r) {
            line += " " + std::to_string(rungs[r].kbps) + ":" + std::to_string(g_framesPerRung[r]);
        }
        std::printf("%s\n", line.c_str());
        line = "receiver's jitter buffer per second, most frames held:";
        for (uint32_t h : heldPerS) {
            line += " " + std::to_string(h);
        }
        std::printf("%s\n", line.c_str());
    }
    if (child) {
        // Read by the sending process.
        std::fputs(LatencyAfterStart().c_str(), stdout);
        std::printf("messages sent %u delivered %u exact %u out of order %u; longest gap %.0f ms\n", frameCount,
                    g_messagesDelivered, g_messagesExact, g_messagesOutOfOrder, gapMs);
        // The sending process looks for the first "child " in this output and scans these nine
        // values in this order, printing what stands before it. A change here needs the same
        // change in its sscanf, and no earlier line may contain that word followed by a space.
        std::printf("child %u %u %u %u %.0f %.1f %.1f %llu %llu\n", g_framesDelivered, g_framesExact,
                    g_framesDamaged, g_framesOutOfOrder, static_cast<double>(g_udpBytes.load()) * 8.0 / elapsed / 1000.0,
                    g_latency.Percentile(0.5), g_latency.Percentile(0.95),
                    static_cast<unsigned long long>(g_udpReceived.load()),
                    static_cast<unsigned long long>(g_udpOther.load()));
        return exactRun ? 0 : 1;
    }
    if (o.udp) {
        std::string text;
        char buf[512];
        ssize_t n;
        // Reads until the receiving process has closed its end, which it does at the latest when
        // it exits, so the text is complete.
        while ((n = read(childOut, buf, sizeof(buf))) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        close(childOut);
        int status = 1;
        if (childPid > 0) {
            (void)waitpid(childPid, &status, 0);
        } else {
            status = 0;  // reaped above; its verdict is its own output
        }
        unsigned delivered = 0, exact = 0, damaged = 0, disorder = 0;
        double rate = 0, p50 = 0, p95 = 0;
        unsigned long long received = 0, others = 0;
        const size_t at = text.find("child ");
        // All nine values must be there; a process that died halfway gives no verdict, even when
        // part of its line came through.
        if (!peerUp || at == std::string::npos ||
            std::sscanf(text.c_str() + at, "child %u %u %u %u %lf %lf %lf %llu %llu", &delivered, &exact, &damaged,
                        &disorder, &rate, &p50, &p95, &received, &others) != 9) {
            std::fprintf(stderr, "quelto_loop: the receiving process gave no result\n");
            return 1;
        }
        // Passes the receiver's own lines on and holds back the line meant for this process.
        std::fputs(text.substr(0, at).c_str(), stdout);
        printRates();
        const unsigned long long sent = g_udpSent.load();
        // The counts are unsigned, so the loss is set to 0 when more arrived than this process
        // counted as sent, instead of wrapping to a huge number.
        std::printf("frames sent %u delivered %u exact %u; packets lost %llu; rate %.0f kbit/s; latency p50 %.1f ms "
                    "p95 %.1f ms; out of order %u\n",
                    owedFrames, delivered, exact, sent > received ? sent - received : 0ull, rate, p50, p95, disorder);
        if (g_direct) {
            std::printf("across the caller's link: the receiver's connection got %llu of %llu sent (%llu lost) and "
                        "%llu from elsewhere\n",
                        received, sent, sent > received ? sent - received : 0ull, others);
        } else {
            std::printf("relay dropped %llu of %llu datagrams toward the receiver, %llu of %llu back; the receiver's "
                        "connection got %llu of %llu sent (%llu lost) and %llu from elsewhere\n",
                        static_cast<unsigned long long>(ab.lost + ab.queue_drops),
                        static_cast<unsigned long long>(ab.sent),
                        static_cast<unsigned long long>(ba.lost + ba.queue_drops),
                        static_cast<unsigned long long>(ba.sent), received, sent,
                        sent > received ? sent - received : 0ull, others);
        }
        // Joins both sides' views: the receiver's exit status and counters with what this process
        // alone knows, the frames it got rid of and the --at commands.
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && enough(exact, owedFrames) && damaged == 0 &&
                        disorder == 0 && sentFrames == frameCount && !atFailed;
        return ok ? 0 : 1;
    }
    // Before the three closing lines, which callers read as the run's verdict.
    std::fputs(LatencyAfterStart().c_str(), stdout);
    printRates();
    std::printf("key frames asked %u\n", g_keyRequests.load());
    std::printf("messages sent %u delivered %u exact %u out of order %u; longest gap %.0f ms\n", frameCount,
                g_messagesDelivered, g_messagesExact, g_messagesOutOfOrder, gapMs);
    std::printf("frames sent %u delivered %u exact %u; packets lost %llu; rate %.0f kbit/s; latency p50 %.1f ms p95 "
                "%.1f ms; out of order %u\n",
                owedFrames, g_framesDelivered, g_framesExact,
                static_cast<unsigned long long>(ab.lost + ba.lost + ab.queue_drops + ba.queue_drops),
                static_cast<double>(ab.bytes_delivered) * 8.0 / elapsed / 1000.0, g_latency.Percentile(0.5),
                g_latency.Percentile(0.95), g_framesOutOfOrder);
    bool pictures = true;
    if (o.live) {
        std::printf("live encoder: pictures compared %u of %u delivered, lowest PSNR %.1f dB, %u below %.0f dB; "
                    "rate %u kbit/s at the end after %u changes\n",
                    g_pictures, g_framesDelivered, g_lowestPsnr, g_picturesLow, kMinPsnr, live.Bitrate(),
                    liveChanges);
        // Each delivered frame must have been decoded and compared. The last test keeps a run
        // without a single picture from passing.
        pictures = g_pictures == g_framesDelivered && g_picturesLow == 0 && g_pictures != 0;
        // The decoder is a local of this function, so the global pointer must not outlive it.
        g_decoder = nullptr;
    }
    bool plotted = true;
    if (!o.plot.empty()) {
        char title[160];
        std::snprintf(title, sizeof(title), "%u ms one way, %u ms jitter, %.1f %% loss, %.1f %% burst loss",
                      o.delayMs, o.jitterMs, o.lossPct, o.burstPct);
        // Runs after all threads were joined, so the points and the loss times are final.
        plotted = DrawPlot(o.plot, g_latencyAt, lossTimes, title);
        if (plotted) {
            std::printf("latency picture: %s\n", o.plot.c_str());
        } else {
            std::fprintf(stderr, "quelto_loop: the picture %s could not be drawn\n", o.plot.c_str());
        }
    }
    return exactRun && sentFrames == frameCount && plotted && pictures && !atFailed ? 0 : 1;
}
