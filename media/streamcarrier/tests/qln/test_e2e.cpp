// Overlay-flag media sockets in two processes exchange media, SMP-headed and
// ETP packets through the real SDK; the far end is tools/qln_peer.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TransportLog.h"
#include "measured_end.h"
#include "mediaSocket/MediaSocket.h"
#include "qln.h"
#include "qln_measure.h"
#include "qln_smp.h"
#include "delay_relay.h"
#include "qln_peer_process.h"
#include "qln_test_util.h"

using qlntest::Harness;
using qlntest::DelayRelay;
using qlntest::Peer;
using qlntest::loopback4;

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

bool checksum_ok(const uint8_t* p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += get16(p + i);
    if (len & 1) sum += p[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

void quiet(TransportLogLevel&, const std::string&) {}

std::vector<uint8_t> rtp(size_t len, uint8_t seed) {
    std::vector<uint8_t> p(len);
    p[0] = 0x80;
    p[1] = 96;
    for (size_t i = 2; i < len; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
    return p;
}

std::vector<uint8_t> smp(const std::vector<uint8_t>& inner) {
    std::vector<uint8_t> p(28, 0);
    p[0] = 0xFF;
    p[1] = 0xAB;
    p[2] = 7;
    p[3] = 0x21;
    put32(&p[8], 0x5151);
    p[12] = 2;
    p[13] = 1;
    uint32_t t = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
    put32(&p[16], t);
    put32(&p[20], t);
    p.insert(p.end(), inner.begin(), inner.end());
    return p;
}

std::vector<uint8_t> etp() {
    std::vector<uint8_t> p(128, 0);
    p[0] = 0xFF;
    p[1] = 0xAC;
    p[2] = 6;
    p[3] = 0x21;
    put32(&p[8], 0x5151);
    p[16] = 2;
    p[17] = 1;
    p[21] = 1;
    p[24] = 0x01;  // joiner chunk
    p[25] = 26;
    return p;
}

// The next echo the peer sends back (measurement packets are consumed by the SDK).
std::vector<uint8_t> next_echo(MediaSocket& s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s.GetSocket(), POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t buf[1500];
        int32_t got = 0;
        sockaddr_storage src{};
        if (s.RecvRtp(buf, sizeof buf, got, src) > 0) return std::vector<uint8_t>(buf, buf + got);
    }
    return {};
}

void run(bool v6) {
    Harness h(false);
    util_log_set_lvl(UTIL_LOG_WARN);
    SetTransportLogCallback(quiet);
    Peer peer(v6);
    ASSERT_NE(peer.port, 0);
    // The stream carrier's order of start.
    ASSERT_EQ(qln_set_log_lvl(3), 0);
    qln_cbs cbs{};
    cbs.pkt_sendto = ::sendto;
    cbs.pkt_recvfrom = ::recvfrom;
    cbs.getsockname = ::getsockname;
    ASSERT_EQ(qln_init(&cbs), 0);
    ASSERT_NE(qln_get_version(), nullptr);
    const uint8_t id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(qln_set_instance_id(id), 0);
    ASSERT_EQ(qln_set_ha_callback_func([](char**, char**, int) {}), 0);
    {
        MediaSocket sock(true, false);
        ASSERT_EQ(sock.CreateUDP("", v6), 0);
        sockaddr_storage to{};
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(peer.port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(peer.port);
        }
        // Media comes back as it went.
        for (size_t len : {200u, 1200u}) {
            std::vector<uint8_t> m = rtp(len, static_cast<uint8_t>(len));
            ASSERT_EQ(sock.SendRtp(m.data(), static_cast<int32_t>(len), to), static_cast<int>(len));
            EXPECT_EQ(next_echo(sock), m) << len;
        }
        // A sampled packet: stamped on every hop, checksummed on receipt, its RTP untouched.
        std::vector<uint8_t> inner = rtp(300, 5), s = smp(inner);
        uint32_t sent = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
        ASSERT_EQ(sock.SendRtp(s.data(), static_cast<int32_t>(s.size()), to), static_cast<int>(s.size()));
        std::vector<uint8_t> back = next_echo(sock);
        ASSERT_EQ(back.size(), s.size());
        EXPECT_EQ(std::vector<uint8_t>(back.begin() + 28, back.end()), inner);
        uint32_t arrival = get32(&back[24]);
        EXPECT_GE(arrival, sent);
        EXPECT_LT(arrival - sent, 20000u);  // within 2 s
        EXPECT_TRUE(checksum_ok(back.data(), back.size()));
        qln_smp_group* g = qln_smp_group_stats_lookup(0x5151, 2);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->stats.pkts_out, 2);  // one sent, one received
        // An ETP packet gathers a node chunk per SDK pass: ours out, the peer's in and out, ours in.
        std::vector<uint8_t> e = etp();
        ASSERT_EQ(sock.SendRtp(e.data(), 128, to), 128);
        back = next_echo(sock);
        ASSERT_EQ(back.size(), 128u + 84 + 76 + 84 + 76);
        EXPECT_EQ(get16(&back[20]), 5);
        EXPECT_TRUE(checksum_ok(back.data(), back.size()));
        size_t off = 128;
        for (int words : {21, 19, 21, 19}) {
            EXPECT_EQ(back[off], 0x10);
            EXPECT_EQ(back[off + 1], words);
            EXPECT_EQ(back[off + 8], 0x64);
            EXPECT_EQ(back[off + 10], 1);  // both ends set an instance id
            off += static_cast<size_t>(words) * 4;
        }
        EXPECT_EQ(back[128 + 84 + 12], 0x51);  // the peer's id in its receiving chunk
        EXPECT_EQ(back[128 + 12], 9);          // ours in our sending chunk

        // The SFU measurement towards the peer: a round trip and an offset.
        qln_sfu_rtt_info info{};
        int rc = -1;
        for (int i = 0; i < 250 && rc != 0; ++i) {
            rc = qln_get_rtt_to_sfu_v1(&info);
            if (rc == 0) break;
            // The answer is read (and consumed by the SDK) like any datagram of the socket.
            pollfd p{sock.GetSocket(), POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                uint8_t buf[1500];
                int32_t got = 0;
                sockaddr_storage src{};
                sock.RecvRtp(buf, sizeof buf, got, src);
            }
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(info.family, v6 ? AF_INET6 : AF_INET);
        EXPECT_LT(info.rtt_ms, 1000u);
        int32_t offset = 12345;
        EXPECT_EQ(qln_get_offset(reinterpret_cast<const sockaddr*>(&to), &offset), 0);
        // One clock on both ends: the offset is only the asymmetry of the two legs, at most half the
        // round trip (offset in 100 us units, round trip in whole ms).
        EXPECT_LE(std::abs(offset), static_cast<int32_t>(info.rtt_ms + 1) * 5);
    }
    qln_destroy();
    EXPECT_EQ(peer.Stop(), 0);
    SetTransportLogCallback(nullptr);
}

// A report line as qlnpeer::ReportLine writes it, taken apart again.
struct Report {
    uint32_t ssrc = 0;
    std::string key;
    int e2e = 0;
    std::vector<std::string> nodes;  // "type:id:delay:clock offset"
};

int node_offset(const std::string& node) { return std::stoi(node.substr(node.rfind(':') + 1)); }

Report parse_report(const std::string& line) {
    Report r;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        std::string field = line.substr(pos, end - pos);
        auto value = [&](const char* name) {
            size_t n = strlen(name);
            return field.compare(0, n, name) == 0 ? field.substr(n) : std::string();
        };
        if (!value("ssrc=").empty()) r.ssrc = static_cast<uint32_t>(std::stoul(value("ssrc=")));
        if (!value("key=").empty()) r.key = value("key=");
        if (!value("e2e=").empty()) r.e2e = std::stoi(value("e2e="));
        if (!value("node=").empty()) r.nodes.push_back(value("node="));
        pos = end + 1;
    }
    return r;
}

}  // namespace

// Measurement modules on both ends: each sends a sampled audio stream with its
// end-to-end reports through the overlay (and a 10 ms relay), and each gets an
// end-to-end report of the other's stream. A report is only made when the ETP
// packet carries more chunks than the sender's own, so each one shows the two
// SDK node chunks arrived; the delay it gives is the relay's.
TEST(QlnEndToEnd, MeasurementReportsOfBothEndsCrossTheOverlay) {
    constexpr uint32_t kNearSsrc = 0x0A0A0A0A, kPeerSsrc = 0x0B0B0B0B;
    constexpr int kDelayUnits = 100;  // 10 ms one way, in the reports' 100 us units
    const std::string nearId = "0a0a0a0a-4e45-4152-0000-000000000001";
    const std::string peerId = "0b0b0b0b-5045-4552-0000-000000000002";
    Harness h(false);
    util_log_set_lvl(UTIL_LOG_WARN);
    SetTransportLogCallback(quiet);
    Peer peer(false, {"--measure", std::to_string(kPeerSsrc), std::to_string(kNearSsrc)});
    ASSERT_NE(peer.port, 0);
    ASSERT_EQ(qln_set_log_lvl(3), 0);
    qln_cbs cbs{};
    cbs.pkt_sendto = ::sendto;
    cbs.pkt_recvfrom = ::recvfrom;
    cbs.getsockname = ::getsockname;
    ASSERT_EQ(qln_init(&cbs), 0);
    const uint8_t id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(qln_set_instance_id(id), 0);
    std::vector<std::string> peerLines;
    std::mutex mu;
    std::vector<EventEntrunkData> nearReports;
    {
        MediaSocket sock(true, false);
        ASSERT_EQ(sock.CreateUDP("", false), 0);
        DelayRelay relay(peer.port, kDelayUnits * 100);
        qlnpeer::MeasuredEnd end(sock, kNearSsrc, kPeerSsrc, nearId, "near", [&](const EventEntrunkData& r) {
            std::lock_guard<std::mutex> lk(mu);
            nearReports.push_back(r);
        });
        end.SetPeer(loopback4(relay.Port()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto nextMedia = std::chrono::steady_clock::now();
        auto done = [&] {
            std::lock_guard<std::mutex> lk(mu);
            return !nearReports.empty() && !peerLines.empty();
        };
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= nextMedia) {
                ASSERT_TRUE(end.SendMedia());
                nextMedia += std::chrono::milliseconds(20);
            }
            pollfd p{sock.GetSocket(), POLLIN, 0};
            if (poll(&p, 1, 5) == 1) {
                uint8_t buf[1500];
                int32_t got = 0;
                sockaddr_storage src{};
                if (sock.RecvRtp(buf, sizeof buf, got, src) > 0) end.Received(buf, got);
            }
            std::string line;
            if (peer.ReadLine(line, 0)) peerLines.push_back(line);
        }
        EXPECT_GT(end.ReportsSent(), 0u);
    }
    qln_destroy();
    EXPECT_EQ(peer.Stop(), 0);
    SetTransportLogCallback(nullptr);

    // The peer's report of our stream, and ours of the peer's: the sender, then the receiver.
    ASSERT_FALSE(peerLines.empty()) << "no report at the peer";
    ASSERT_FALSE(nearReports.empty()) << "no report here";
    // The delay is the transit time (the relay's 10 ms and what the machine adds) plus the
    // sender's clock offset as its time sync estimated it: one clock here, so only the
    // asymmetry of the sync exchange, far below a wrong unit or a wrapped value.
    auto sane = [&](int e2e, int senderOffset) {
        EXPECT_LT(std::abs(senderOffset), 5 * kDelayUnits);
        EXPECT_GE(e2e - senderOffset, kDelayUnits);
        EXPECT_LT(e2e - senderOffset, kDelayUnits + 1000);  // a loaded machine may add to the relay's delay
    };
    for (const std::string& line : peerLines) {
        SCOPED_TRACE(line);
        Report r = parse_report(line);
        EXPECT_EQ(r.ssrc, kNearSsrc);
        EXPECT_EQ(r.key, std::to_string(kNearSsrc) + "-peer");
        ASSERT_EQ(r.nodes.size(), 2u);
        EXPECT_EQ(r.nodes[0].substr(0, 2 + nearId.size()), "0:" + nearId);
        EXPECT_EQ(r.nodes[1].substr(0, 2 + peerId.size()), "2:" + peerId);
        sane(r.e2e, node_offset(r.nodes[0]));
    }
    for (const EventEntrunkData& r : nearReports) {
        SCOPED_TRACE(qlnpeer::ReportLine(r));
        EXPECT_EQ(r.ssrc, kPeerSsrc);
        EXPECT_STREQ(r.streamKey, (std::to_string(kPeerSsrc) + "-near").c_str());
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].nodeType, 0);
        EXPECT_EQ(r.entries[0].nodeId, peerId);
        EXPECT_EQ(r.entries[1].nodeType, 2);
        EXPECT_EQ(r.entries[1].nodeId, nearId);
        sane(r.e2eDelay, r.entries[0].clockOffset);
        // No relay chunk of the report's own kind: the last hop is the whole path.
        EXPECT_EQ(r.entries[1].delay, r.e2eDelay);
    }
}

TEST(QlnEndToEnd, OverlaySocketsOverIpv4) { run(false); }
TEST(QlnEndToEnd, OverlaySocketsOverIpv6) { run(true); }

// The deliverable exports the SDK's plain-C interface and nothing else of it.
TEST(QlnExports, ThePlainCInterfaceAndNoInternals) {
    void* lib = dlopen(STREAMCARRIER_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* exported[] = {
        "qln_init", "qln_destroy", "qln_set_log_lvl", "qln_set_instance_id", "qln_get_version",
        "qln_set_ha_callback_func", "qln_set_notify_func", "qln_set_multi_notify_func", "qln_set_traceroute_callback",
        "qln_set_kestrin_reachable_notify_func", "qln_set_kestrin_fd_and_reachable_notify_func", "qln_init_ip",
        "qln_uninit_ip", "qln_init_sfu_ip", "qln_set_ca_path", "qln_set_acc_mode", "qln_set_jvm", "qln_set_appid",
        "qln_set_access_url", "qln_set_token", "qln_set_token_update_notify_func", "qln_sfu_hmac_init",
        "qln_mp_handler_create", "qln_mp_new_conn", "qln_mp_set_sock_info", "qln_sendto", "qln_recvfrom",
        "qln_mp_handler_destroy", "qln_mp_close_conn", "qln_set_tls_enable", "qln_set_cert_check_enable",
        "qln_tx_data_inner", "qln_rx_data_inner", "qln_tx_data", "qln_rx_data", "qln_multi_tx_data",
        "qln_get_rtt_to_sfu", "qln_get_rtt_to_sfu_v1", "qln_get_rtt_to_edge", "qln_get_rtt_to_edge_v1",
        "qln_multi_join", "qln_multi_leave", "qln_multi_leave_all", "qln_traceroute", "qln_get_ip_info",
        "qln_get_ip_info_v1", "qln_set_eip_localip", "qln_ec_changed_notify"};
    for (const char* name : exported) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    for (const char* hidden : {"qln_build_pkt_head", "qln_chk_and_parse_pkt_head", "qln_smp_checksum_calc",
                               "qln_get_rtt_to_sfu_inner", "qln_clear_version_list", "g_qln_inst"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    dlclose(lib);
}

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// qln_peer with the arguments, standard input closed at once.
ToolRun RunPeerTool(std::vector<std::string> args) {
    ToolRun r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
    args.insert(args.begin(), "qln_peer");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(QLN_PEER_PATH, argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    for (auto [fd, text] : {std::pair<int, std::string*>{outPipe[0], &r.out}, {errPipe[0], &r.err}}) {
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
        close(fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

TEST(QlnPeerTool, HelpAndBadOptions) {
    ToolRun help = RunPeerTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: qln_peer", 0), 0u) << help.out;
    const struct {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{"--nope"}, "unknown option '--nope'"},
        {{"--measure"}, "--measure needs two SSRCs"},
        {{"--measure", "5"}, "--measure needs two SSRCs, got '5'"},
        {{"--measure", "abc", "7"}, "bad LOCAL_SSRC 'abc'"},
        {{"--measure", "5", "0x100000000"}, "bad REMOTE_SSRC '0x100000000'"},
        {{"--measure", "5", "-1"}, "bad REMOTE_SSRC '-1'"},
        {{"--ipv6", "extra"}, "unknown option 'extra'"},
    };
    for (const auto& b : bad) {
        ToolRun r = RunPeerTool(b.args);
        EXPECT_EQ(r.status, 2) << b.says;
        EXPECT_TRUE(r.out.empty()) << b.says;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// An echo that cannot go out (a payload above the overlay's 1400-byte send
// limit) is reported with its length, address and reason, and fails the run;
// the echoes that work still come back.
TEST(QlnPeerTool, FailedEchoSaysWhatFailed) {
    Peer peer(false, {}, true);
    ASSERT_NE(peer.port, 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t ll = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer.port);
    auto send_overlay = [&](size_t payload) {
        std::vector<uint8_t> pkt(4 + payload, 0x42);
        pkt[0] = 0x11;
        pkt[1] = 0;
        pkt[2] = 0x00;
        pkt[3] = 0x10;
        return sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    ASSERT_EQ(send_overlay(1446), 1450);
    ASSERT_EQ(send_overlay(100), 104);
    bool echoed = false;
    for (int i = 0; i < 20 && !echoed; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 250) != 1) continue;
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        echoed = n == 104;  // the SDK's own measurement requests are other sizes
    }
    EXPECT_TRUE(echoed);
    close(fd);
    EXPECT_EQ(peer.Stop(), 1);
    std::string err = peer.ErrText();
    std::string want = "qln_peer: echo of 1446 bytes to 127.0.0.1 port " + std::to_string(ntohs(local.sin_port)) +
                       " failed: sent -1 (";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("echoed 1"), std::string::npos) << err;
}
