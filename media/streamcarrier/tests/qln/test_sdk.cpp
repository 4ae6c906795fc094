/*
 * Exercises the SDK's public entry points and its data path over real UDP sockets on the loopback.
 * A Started object sets up the harness, starts the SDK with the platform's socket calls and stops
 * it again at the end of the test, while Udp supplies bound sockets for both ends. The lifecycle
 * tests look at return values, errno, log lines and the global instance. The data path tests
 * compare the bytes on the wire with what qln_tx_data_inner and qln_rx_data_inner report,
 * including learned peer versions, size limits and the SDK's own packets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qln.h"
#include "qln_data.h"
#include "qln_head.h"
#include "qln_measure.h"
#include "qln_report.h"
#include "qln_smp.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

// Fills in the three callbacks whose absence makes qln_init fail, with the system's own functions,
// so traffic really passes through the kernel. Tests change single entries of the returned copy.
qln_cbs platform_cbs() {
    qln_cbs c{};
    c.pkt_sendto = ::sendto;
    c.pkt_recvfrom = ::recvfrom;
    c.getsockname = ::getsockname;
    return c;
}

// Counts lines, not occurrences: a line that holds the text twice still counts once.
int count_lines(const std::string& part) {
    int n = 0;
    for (const auto& l : Harness::Lines())
        if (l.text.find(part) != std::string::npos) ++n;
    return n;
}

// Two separate functions, so the tests can tell by address which one is registered; they are not
// meant to record anything.
void record_ha(char**, char**, int) {}
void other_ha(char**, char**, int) {}

// A bound UDP socket on the loopback of the family.
struct Udp {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
    explicit Udp(int family) {
        fd = socket(family, SOCK_DGRAM, 0);
        // The port stays zero in both branches, so the kernel picks a free one and tests do not
        // collide.
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Goes in as the capacity and comes back as the real address length, which the tests pass
        // on with sa(). The call also fills in the port chosen by bind.
        len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    // The object owns the descriptor. Pass it by reference, because a copy would close the same
    // descriptor a second time.
    ~Udp() { close(fd); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The next datagram that is not one of the SDK's own measurement requests.
std::vector<uint8_t> recv_data(int fd, int timeoutMs = 2000) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both give an empty vector, which callers read as nothing
        // arrived. The timeout starts anew after each skipped packet.
        if (poll(&p, 1, timeoutMs) != 1) return {};
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        // Skips packets of 20 bytes or more that do not have 1 in the upper half of byte 0 and
        // whose byte 3 has bits 0x10 and 0x02 set but 0x04 clear. Data with 0x10 in byte 3 stays,
        // as 0x10 & 0x16 is 0x10; a value of 0x12 is skipped.
        if (n >= 20 && (buf[0] >> 4) != 1 && (buf[3] & 0x16) == 0x12) continue;
        return std::vector<uint8_t>(buf, buf + n);
    }
}

// The harness is a member, so it exists before qln_init runs in the constructor body and goes away
// only after the destructor body has stopped the SDK.
struct Started {
    Harness h;
    explicit Started(const qln_cbs& c = platform_cbs()) { EXPECT_EQ(qln_init(&c), 0); }
    // Starts are counted, so one destroy may not be enough when a test has called qln_init again;
    // the loop runs until the instance is gone.
    ~Started() {
        while (g_qln_inst_ptr != nullptr) qln_destroy();
    }
};

// Really sends the datagram, but one byte short, so the count returned is positive and yet wrong.
// errno is set after the call because a successful sendto gives it no meaning.
ssize_t g_short_errno_send(int sock, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tl) {
    ssize_t n = ::sendto(sock, buf, len - 1, flags, to, tl);
    errno = ENOBUFS;
    return n;
}

}  // namespace

TEST(QlnLifecycle, ReferenceCountedStartAndStop) {
    Harness h;
    qln_cbs c = platform_cbs();
    ASSERT_EQ(qln_init(&c), 0);
    EXPECT_TRUE(Harness::Has("sdk version: QlnSdk Terminal 7.2.0.304 ["));
    EXPECT_TRUE(Harness::Has("qln initial completed."));
    // The second start only adds a reference. The first destroy below must therefore leave the
    // instance in place, and the second one ends it.
    ASSERT_EQ(qln_init(&c), 0);
    qln_destroy();
    EXPECT_NE(g_qln_inst_ptr, nullptr);
    EXPECT_TRUE(Harness::Has("qln sdk is in use, destroy can't be done now"));
    qln_destroy();
    EXPECT_EQ(g_qln_inst_ptr, nullptr);
    EXPECT_TRUE(Harness::Has("destroy done"));
    // One destroy too many is harmless: it logs a line and changes nothing else that is checked
    // here.
    qln_destroy();
    EXPECT_TRUE(Harness::Has("destroy already done"));
    EXPECT_EQ(qln_init(nullptr), -1);
    EXPECT_TRUE(Harness::Has("invalid input param, cbs is null"));
    // Cycles leave nothing behind (the sanitizer run checks the heap).
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qln_init(&c), 0);
        qln_destroy();
    }
    // The version text is available while the SDK is stopped.
    EXPECT_NE(std::string(qln_get_version()).find("7.2.0.304"), std::string::npos);
}

TEST(QlnLifecycle, IncompleteTableLeavesTheSdkStopped) {
    Harness h;
    // Each row starts from the full table and clears exactly one entry, so the log line must name
    // that entry.
    const struct {
        const char* missing;
        qln_cbs cbs;
    } cases[] = {
        {"pkt_sendto", [] { qln_cbs c = platform_cbs(); c.pkt_sendto = nullptr; return c; }()},
        {"pkt_recvfrom", [] { qln_cbs c = platform_cbs(); c.pkt_recvfrom = nullptr; return c; }()},
        {"getsockname", [] { qln_cbs c = platform_cbs(); c.getsockname = nullptr; return c; }()},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(qln_init(&t.cbs), -1) << t.missing;
        EXPECT_TRUE(Harness::Has(std::string("invalid input param, ") + t.missing + " not set")) << t.missing;
        EXPECT_EQ(g_qln_inst_ptr, nullptr);
        // Serves as a probe: this call fails with EFAULT as long as the SDK is not running.
        EXPECT_EQ(qln_set_ha_callback_func(record_ha), -1);
        EXPECT_EQ(errno, EFAULT);
    }
    Started s;
    EXPECT_NE(g_qln_inst_ptr, nullptr);
    // A count of exactly one shows that the three failed starts took no reference.
    EXPECT_EQ(g_qln_inst.ref_cnt, 1u);
}

TEST(QlnLifecycle, ConfigurationEntryPoints) {
    Harness h;
    uint8_t id[16] = {1};
    // An arbitrary marker: this entry point reports failure before the start by return value and
    // log line but leaves errno alone, unlike the ones in the table below.
    errno = 4321;
    EXPECT_EQ(qln_set_instance_id(id), -1);
    EXPECT_EQ(errno, 4321);
    EXPECT_TRUE(Harness::Has("sdk not inited"));
    // The range of the level is checked even though the SDK is not started yet.
    EXPECT_EQ(qln_set_log_lvl(7), -1);
    EXPECT_EQ(errno, EINVAL);
    // Before start, each entry point that needs the SDK says so with EFAULT.
    const struct {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each row can carry its
        // own call and arguments.
        int (*call)();
        const char* line;
    } before[] = {
        {"notify", [] { qln_notify_funcs f{}; return qln_set_notify_func(&f); }, "only after qln_init"},
        {"multi notify", [] { return qln_set_multi_notify_func(nullptr); }, "api can only be invoked after qln_init"},
        {"traceroute cb", [] { return qln_set_traceroute_callback(nullptr); }, "api can only be invoked after qln_init"},
        {"kestrin notify", [] { return qln_set_kestrin_reachable_notify_func(3, [] {}); }, "qln sdk hasn't init"},
        {"kestrin fd", [] { return qln_set_kestrin_fd_and_reachable_notify_func(3, AF_INET, nullptr); },
         "qln kestrin and reachable sdk hasn't init"},
        {"init ip", [] { return qln_init_ip(nullptr); }, "qln_init_ip should after qln_init"},
        {"uninit ip", [] { return qln_uninit_ip(); }, "qln_uninit_ip should after qln_init"},
        {"ca path", [] { return qln_set_ca_path("/x", 2); }, "api can only be invoked after qln_init"},
    };
    for (const auto& b : before) {
        // Cleared for each row, so that an EFAULT left by the row before cannot pass for this one.
        errno = 0;
        EXPECT_EQ(b.call(), -1) << b.name;
        EXPECT_EQ(errno, EFAULT) << b.name;
        EXPECT_TRUE(Harness::Has(b.line)) << b.name;
    }
    Started s;
    ASSERT_EQ(qln_set_log_lvl(0), 0);
    Harness::Clear();
    QLN_LOG(UTIL_LOG_DBG, "debug line");
    EXPECT_TRUE(Harness::Has("debug line"));
    EXPECT_EQ(qln_set_instance_id(id), 0);
    uint8_t back[16];
    // Only the first byte is compared below; the other fifteen of id are zero.
    EXPECT_EQ(qln_smp_get_instance_id(back, 16), 0);
    EXPECT_EQ(back[0], 1);

    EXPECT_EQ(qln_set_ha_callback_func(record_ha), 0);
    // A null function is refused once the SDK runs and leaves the registered one in place, while
    // another function simply replaces it.
    EXPECT_EQ(qln_set_ha_callback_func(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(g_ha_callback_func, &record_ha);
    EXPECT_EQ(qln_set_ha_callback_func(other_ha), 0);
    EXPECT_EQ(g_ha_callback_func, &other_ha);

    // The rows run from top to bottom on one SDK instance, and the order matters: the check of
    // lines[0][0] after the loop needs the uninit ip row to come after the kestrin rows. The
    // descriptors 3 and 4 are mere numbers that this test does not open.
    const struct {
        const char* name;
        int (*call)();
        int result;
        int err;
    } after[] = {
        {"notify null", [] { return qln_set_notify_func(nullptr); }, -1, EINVAL},
        {"notify", [] { qln_notify_funcs f{}; return qln_set_notify_func(&f); }, 0, 0},
        {"multi notify", [] { return qln_set_multi_notify_func(nullptr); }, 0, 0},
        {"traceroute cb", [] { return qln_set_traceroute_callback(nullptr); }, 0, 0},
        {"kestrin bad fd", [] { return qln_set_kestrin_reachable_notify_func(-1, [] {}); }, -1, EBADF},
        {"kestrin no func", [] { return qln_set_kestrin_reachable_notify_func(3, nullptr); }, -1, EINVAL},
        {"kestrin", [] { return qln_set_kestrin_reachable_notify_func(3, [] {}); }, 0, 0},
        {"kestrin fd bad", [] { return qln_set_kestrin_fd_and_reachable_notify_func(-2, AF_INET, nullptr); }, -1, EBADF},
        {"kestrin fd af", [] { return qln_set_kestrin_fd_and_reachable_notify_func(3, AF_UNIX, nullptr); }, -1, EINVAL},
        {"kestrin fd v6", [] { return qln_set_kestrin_fd_and_reachable_notify_func(4, AF_INET6, nullptr); }, 0, 0},
        {"init ip null", [] { return qln_init_ip(nullptr); }, -1, EINVAL},
        {"uninit ip", [] { return qln_uninit_ip(); }, 0, 0},
        {"ca path", [] { return qln_set_ca_path("/etc/ssl/certs", 14); }, 0, 0},
        {"ca path bad", [] { return qln_set_ca_path("", 0); }, -1, EINVAL},
        {"acc mode", [] { return qln_set_acc_mode(3); }, 0, 0},
        {"jvm none", [] { return qln_set_jvm(nullptr); }, -1, 0},
        {"jvm", [] { int vm; return qln_set_jvm(&vm); }, 0, 0},
        {"appid", [] { return qln_set_appid(5); }, 0, 0},
        {"url", [] { return qln_set_access_url("u", 1); }, 0, 0},
        {"token", [] { return qln_set_token("t", 1); }, 0, 0},
        {"token cb", [] { return qln_set_token_update_notify_func(nullptr); }, 0, 0},
        {"hmac", [] { return qln_sfu_hmac_init("k", 1); }, 0, 0},
        {"mp create", [] { return qln_mp_handler_create(nullptr); }, 0, 0},
        {"mp conn", [] { return qln_mp_new_conn(nullptr, 3); }, 0, 0},
        {"mp sock", [] { return qln_mp_set_sock_info(nullptr, 3, nullptr, 0); }, 0, 0},
        {"sendto", [] { return qln_sendto(3, "x", 1, 0, nullptr, 0); }, 0, 0},
        {"recvfrom", [] { char b; return qln_recvfrom(3, &b, 1, 0, nullptr, nullptr); }, 0, 0},
    };
    for (const auto& a : after) {
        errno = 0;
        EXPECT_EQ(a.call(), a.result) << a.name;
        // A row that fails with err 0, such as jvm none, has no errno that is checked.
        if (a.result != 0 && a.err != 0) { EXPECT_EQ(errno, a.err) << a.name; }
    }
    EXPECT_EQ(g_endpoint_ctrl.lines[0][0].sock, -1);  // cleared again by qln_uninit_ip
    qln_init_sfu_ip(nullptr, "x");
    EXPECT_TRUE(Harness::Has("eip_str/local_ip_str NULL or zero length"));
    // Empties the log, so the count below covers only the two switches, with one line from each.
    Harness::Clear();
    qln_set_tls_enable(1);
    qln_set_cert_check_enable(1);
    EXPECT_EQ(count_lines("is not offered"), 2);
    // Null handles only have to be survived; there is no result to compare.
    qln_mp_handler_destroy(nullptr);
    qln_mp_close_conn(nullptr, 1);
    util_log_set_lvl(UTIL_LOG_DBG);
}

TEST(QlnDataPath, LimitsAndTheShortHeader) {
    Started s;
    Udp a(AF_INET), b(AF_INET), a6(AF_INET6), b6(AF_INET6);
    // One byte more than the IPv4 limit, so even the 1401-byte row has real memory behind its
    // pointer.
    std::vector<uint8_t> data(1401, 0x42);
    // 1400 is the longest payload accepted for IPv4. The result counts payload only, although 1404
    // bytes travel with the 4-byte header.
    EXPECT_EQ(qln_tx_data_inner(a.fd, data.data(), 1400, 0, b.sa(), b.len, 0, 0), 1400);
    std::vector<uint8_t> got = recv_data(b.fd);
    ASSERT_EQ(got.size(), 1404u);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[2], 0x00);
    EXPECT_EQ(got[3], 0x10);
    EXPECT_EQ(got[4], 0x42);
    const struct {
        const char* name;
        int rc;
        int err;
        // The sockets and the data come in as parameters because a function pointer cannot carry
        // captures.
        int (*call)(const Udp&, const Udp&, const std::vector<uint8_t>&);
    } cases[] = {
        {"1401 to IPv4", -1, EINVAL, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(x.fd, d.data(), 1401, 0, y.sa(), y.len, 0, 0); }},
        {"1351 to IPv6", -1, EINVAL, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(x.fd, d.data(), 1351, 0, y.sa(), y.len, 0, 0); }},
        {"zero length", 0, 0, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(x.fd, d.data(), 0, 0, y.sa(), y.len, 0, 0); }},
        {"type 3", -1, EINVAL, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(x.fd, d.data(), 10, 0, y.sa(), y.len, 0, 3); }},
        {"bad socket", -1, EBADF, [](const Udp&, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(-1, d.data(), 10, 0, y.sa(), y.len, 0, 0); }},
        {"short address", -1, EINVAL, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(x.fd, d.data(), 10, 0, y.sa(), 15, 0, 0); }},
        {"kestrin 2", -1, EINVAL, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data_inner(x.fd, d.data(), 10, 0, y.sa(), y.len, 2, 0); }},
        {"through a kestrin", -1, EINVAL, [](const Udp& x, const Udp& y, const std::vector<uint8_t>& d) {
             return qln_tx_data(x.fd, d.data(), 10, 0, y.sa(), y.len, 0); }},
        {"receive through a kestrin", -1, EOPNOTSUPP, [](const Udp& x, const Udp&, const std::vector<uint8_t>&) {
             char buf[16]; return qln_rx_data(x.fd, buf, sizeof buf, 0, nullptr, nullptr); }},
        {"receive without buffer", -1, EINVAL, [](const Udp& x, const Udp&, const std::vector<uint8_t>&) {
             return qln_rx_data_inner(x.fd, nullptr, 10, 0, nullptr, nullptr, 0); }},
    };
    for (const auto& c : cases) {
        // The row's name selects the sockets: without IPv6 in its text a row runs on the IPv4
        // pair, so renaming a row can change what it tests.
        const bool v6 = std::string(c.name).find("IPv6") != std::string::npos;
        errno = 0;
        EXPECT_EQ(c.call(v6 ? a6 : a, v6 ? b6 : b, data), c.rc) << c.name;
        // The zero length row succeeds with 0, and errno is only compared after a failure.
        if (c.rc < 0) { EXPECT_EQ(errno, c.err) << c.name; }
    }
    // None of the rows aimed at b may have put a datagram on the wire, not even an empty one. The
    // 50 ms wait bounds the cost of seeing nothing.
    EXPECT_TRUE(recv_data(b.fd, 50).empty());
    // IPv6 peers get the full version-3 header with the overlay block.
    EXPECT_EQ(qln_tx_data_inner(a6.fd, data.data(), 1350, 0, b6.sa(), b6.len, 0, 0), 1350);
    got = recv_data(b6.fd);
    // The header takes 56 bytes here, so 1350 bytes of payload make a datagram of 1406.
    ASSERT_EQ(got.size(), 1350u + 56u);
    EXPECT_EQ(got[0], 0x33);
    EXPECT_EQ(got[2], 0x08);
    EXPECT_EQ(got[3], 0x10);
    // And it reads back through the SDK on the far socket.
    EXPECT_EQ(qln_tx_data_inner(a6.fd, data.data(), 100, 0, b6.sa(), b6.len, 0, 0), 100);
    uint8_t in[1500];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int n;
    // Packets of the SDK itself come back as QLN_SDK_PKT and carry nothing for the caller, so the
    // loop reads on until a data packet or an error. The 1350-byte datagram was already taken by
    // recv_data, which leaves the one of 100 bytes.
    while ((n = qln_rx_data_inner(b6.fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl, 0)) == QLN_SDK_PKT) {
    }
    EXPECT_EQ(n, 100);
    // Went in as the size of sockaddr_storage and must come back as the length of the sender's
    // real address.
    EXPECT_EQ(fl, sizeof(sockaddr_in6));
    // Both ports are in network byte order, so the raw bytes can be compared.
    EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_port,
                     &reinterpret_cast<const sockaddr_in6*>(&a6.addr)->sin6_port, 2), 0);
}

TEST(QlnDataPath, PeerVersionsAreLearnedAndForgotten) {
    Started s;
    Udp sdk(AF_INET), peer(AF_INET);
    uint8_t payload[40];
    memset(payload, 0x33, sizeof payload);
    // The peer speaks version 2.
    qln_head h;
    qln_init_head(&h, AF_INET, sizeof payload, 0, 0);
    // Set after qln_init_head, so the initializer cannot put its own value back, and before the
    // header is built from h.
    h.version = h.type = 2;
    qln_init_head_flag_without_opt(&h, 0x0010);
    qln_init_head_overlay(&h, peer.sa(), sdk.sa());
    uint8_t pkt[200];
    uint32_t hl = qln_build_pkt_head(pkt, sizeof pkt, &h, nullptr);
    // A version 2 header with the overlay block and no options takes 32 bytes, against 4 for the
    // short one; the sizes checked below rest on this.
    ASSERT_EQ(hl, 32u);
    memcpy(pkt + hl, payload, sizeof payload);
    ASSERT_EQ(sendto(peer.fd, pkt, hl + sizeof payload, 0, sdk.sa(), sdk.len), static_cast<ssize_t>(hl + sizeof payload));
    uint8_t in[1500];
    memset(in, 0, sizeof in);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // Returns the payload length alone, with the 32 header bytes removed.
    ASSERT_EQ(qln_rx_data_inner(sdk.fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl, 0), 40);
    EXPECT_EQ(memcmp(in, payload, 40), 0);
    EXPECT_EQ(from.sin_port, reinterpret_cast<const sockaddr_in*>(&peer.addr)->sin_port);

    // Receiving from the peer was enough to learn its version: the answer goes out with a 32-byte
    // header and 0x22 in front, without any setting by the caller.
    EXPECT_EQ(qln_tx_data_inner(sdk.fd, payload, 40, 0, peer.sa(), peer.len, 0, 0), 40);
    std::vector<uint8_t> got = recv_data(peer.fd);
    ASSERT_EQ(got.size(), 32u + 40u);
    EXPECT_EQ(got[0], 0x22);
    // Unused for 1200 s: forgotten at the next sweep, back to the short header.
    Harness::Advance(1200000000LL);
    // This send also triggers the sweep, as nothing else runs between the clock step and the
    // check. The learned entry must be gone before the header is chosen, or the packet would still
    // start with 0x22.
    EXPECT_EQ(qln_tx_data_inner(sdk.fd, payload, 40, 0, peer.sa(), peer.len, 0, 0), 40);
    got = recv_data(peer.fd);
    ASSERT_EQ(got.size(), 4u + 40u);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(g_qln_inst.peer_versions.count, 0u);

    // A refused datagram is dropped whole: nothing reaches the buffer.
    memset(in, 0, sizeof in);
    // The first byte carries 4 in both halves, where the accepted headers in these tests carry 1,
    // 2 or 3.
    uint8_t bad[10] = {0x44, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    sendto(peer.fd, bad, sizeof bad, 0, sdk.sa(), sdk.len);
    errno = 0;
    EXPECT_EQ(qln_rx_data_inner(sdk.fd, in, sizeof in, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(in[0], 0);
}

// Any host can speak another version from as many ports as it likes: what one
// address or all of them make a socket learn is bounded, refusals are counted,
// and expiry gives the shares back.
TEST(QlnDataPath, LearnedPeersAreBoundedInAllAndPerAddress) {
    Started s;
    Udp sdk(AF_INET);
    // Taken as a base, since only the difference matters and earlier tests may have raised the
    // counter.
    const uint64_t refused0 = qln_get_version_refused_cnt();
    // Version 2 datagrams from n fresh ports of 127.0.0.<host>, taken in by the SDK's socket;
    // the sockets stay open until all have spoken, so that no port comes twice.
    auto speak = [&](int host, int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            fds.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // Host 2 becomes 127.0.0.2. This relies on the system accepting a bind to any
            // 127.x.x.x address, as Linux does.
            a.sin_addr.s_addr = htonl(0x7F000000u + static_cast<uint32_t>(host));
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t al = sizeof a;
            // Reads back the port picked by the kernel, because the overlay block of the header is
            // built from the full address.
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
            uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            qln_head h;
            qln_init_head(&h, AF_INET, sizeof payload, 0, 0);
            h.version = h.type = 2;
            qln_init_head_flag_without_opt(&h, 0x0010);
            qln_init_head_overlay(&h, reinterpret_cast<sockaddr*>(&a), sdk.sa());
            uint8_t pkt[200];
            uint32_t hl = qln_build_pkt_head(pkt, sizeof pkt, &h, nullptr);
            memcpy(pkt + hl, payload, sizeof payload);
            ASSERT_EQ(sendto(fd, pkt, hl + sizeof payload, 0, sdk.sa(), sdk.len),
                      static_cast<ssize_t>(hl + sizeof payload));
            uint8_t in[1500];
            // Each datagram is read right after it was sent, so the receive queue cannot overflow.
            // All 8 bytes must also arrive from a peer that was refused: the limit stops the
            // learning, not the data.
            ASSERT_EQ(qln_rx_data_inner(sdk.fd, in, sizeof in, 0, nullptr, nullptr, 0), 8);
        }
        for (int fd : fds) close(fd);
    };
    // Looks at the first socket entry only, which is enough as this test receives on a single
    // socket; an empty list counts as zero. The cast needs the list node to sit at the start of
    // qln_version_sock.
    auto peers = [] {
        const auto* n = reinterpret_cast<const qln_version_sock*>(g_qln_inst.peer_versions.first);
        return n != nullptr ? n->peers : 0u;
    };
    // Ten ports more than one address may have learned: the share fills up and exactly ten are
    // refused.
    speak(2, QLN_VERSION_MAX_PEERS_PER_ADDR + 10);
    EXPECT_EQ(peers(), static_cast<uint32_t>(QLN_VERSION_MAX_PEERS_PER_ADDR));
    EXPECT_EQ(qln_get_version_refused_cnt() - refused0, 10u);
    speak(3, 1);  // another host has a share of its own
    EXPECT_EQ(qln_get_version_refused_cnt() - refused0, 10u);
    // Fills the table with further hosts. The minimum cuts the last round to the places still
    // free, so the filling itself causes no refusal and the counter stays at 10. It has to end
    // before host 250, which is needed fresh below.
    for (int host = 4; peers() < QLN_VERSION_MAX_PEERS; ++host)
        speak(host, std::min<int>(QLN_VERSION_MAX_PEERS_PER_ADDR, QLN_VERSION_MAX_PEERS - peers()));
    // This address has used nothing of its own share, so the refusal can only come from the
    // overall limit and takes the counter from 10 to 11.
    speak(250, 1);
    EXPECT_EQ(peers(), static_cast<uint32_t>(QLN_VERSION_MAX_PEERS));
    EXPECT_EQ(qln_get_version_refused_cnt() - refused0, 11u);
    // Unused for 1200 s: forgotten at the next sweep, and the shares are free again.
    Harness::Advance(1200000000LL);
    // Here the sweep is called directly with the monotonic time, so no packet is needed to start
    // it.
    qln_clear_version_list(util_get_cur_time_us(1));
    EXPECT_EQ(g_qln_inst.peer_versions.count, 0u);
    // Host 2 had used up its share before, so three new peers with no further refusal show that
    // expiry gave it back.
    speak(2, 3);
    EXPECT_EQ(peers(), 3u);
    EXPECT_EQ(qln_get_version_refused_cnt() - refused0, 11u);
}

TEST(QlnDataPath, SdkPacketsAreConsumedAndAnswered) {
    Started s;
    Udp sdk(AF_INET), peer(AF_INET);
    uint8_t req[128];
    uint32_t n = qln_build_sfu_measure(req, sizeof req, peer.sa(), sdk.sa(), 9);
    ASSERT_EQ(n, 96u);
    sendto(peer.fd, req, n, 0, sdk.sa(), sdk.len);
    uint8_t in[1500];
    // A fill pattern, so that the check of in[0] shows the request was not copied out to the
    // caller.
    memset(in, 0xAB, sizeof in);
    // The receive call takes the request in for the SDK and tells the caller so by its result. The
    // answer goes back to the peer without any further call from the test.
    EXPECT_EQ(qln_rx_data_inner(sdk.fd, in, sizeof in, 0, nullptr, nullptr, 0), QLN_SDK_PKT);
    EXPECT_EQ(in[0], 0xAB);
    pollfd p{peer.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t out[256];
    EXPECT_EQ(recv(peer.fd, out, sizeof out, 0), 96);
    // The answer is as long as the request, 96 bytes, and differs from the pattern that recv_data
    // skips: 0x14 & 0x16 is 0x14, not 0x12.
    EXPECT_EQ(out[3], 0x14);
}

TEST(QlnDataPath, ShortHostSendFailsWithTheHostsErrno) {
    qln_cbs c = platform_cbs();
    // Has to be in the table before Started hands it to qln_init.
    c.pkt_sendto = g_short_errno_send;
    Started s(c);
    Udp a(AF_INET), b(AF_INET);
    uint8_t data[100] = {};
    errno = 0;
    // The host reported 1 byte less than it was given. A partial datagram counts as a failure, and
    // the errno left by the host must survive the SDK's own logging.
    EXPECT_EQ(qln_tx_data_inner(a.fd, data, sizeof data, 0, b.sa(), b.len, 0, 0), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(Harness::Has("pkt send failed, err:"));
}

// Overlay datagrams around the 1500-byte packet limit, and payloads longer than
// the caller's buffer: what fits is delivered whole, the rest dropped, counted
// and never handed over cut.
TEST(QlnDataPath, DatagramsLongerThanABufferAreDroppedAndCounted) {
    Started s;
    Udp sdk(AF_INET), peer(AF_INET);
    // Two limits meet here. A wire length of 1501 carries 1497 bytes, which would fit the buffer
    // of 1500, but the datagram is over the packet limit. A wire length of 1005 is well under that
    // limit, but its 1001 bytes do not fit a buffer of 1000, whereas 1004 fits exactly. 65507 is
    // the longest payload UDP can carry over IPv4.
    const struct {
        size_t wire;   // datagram length with the 4-byte short header
        size_t buf;    // the caller's buffer
        bool delivered;
    } cases[] = {
        {1499, 1500, true}, {1500, 1500, true}, {1501, 1500, false}, {4000, 1500, false},
        {65507, 1500, false}, {1004, 1000, true}, {1005, 1000, false}, {200, 1500, true},
    };
    uint64_t dropped0 = qln_get_rx_truncated_cnt();
    uint64_t dropped = 0;
    for (const auto& c : cases) {
        std::vector<uint8_t> pkt(c.wire);
        // The pattern depends on the position and on the length, so bytes left over from another
        // case or shifted by the header would not match.
        for (size_t i = 4; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(i * 13 + c.wire);
        // The short header written by hand, with the same values in bytes 0, 2 and 3 that the SDK
        // sends to an IPv4 peer.
        pkt[0] = 0x11;
        pkt[1] = 0;
        pkt[2] = 0x00;
        pkt[3] = 0x10;
        ASSERT_EQ(sendto(peer.fd, pkt.data(), pkt.size(), 0, sdk.sa(), sdk.len), static_cast<ssize_t>(pkt.size()))
            << c.wire;
        pollfd p{sdk.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << c.wire;
        // The 64 bytes behind the stated size are a guard area, and the buffer is filled with 0xEE
        // so that a write can be seen.
        std::vector<uint8_t> in(c.buf + 64, 0xEE);
        errno = 0;
        int n = qln_rx_data_inner(sdk.fd, in.data(), c.buf, 0, nullptr, nullptr, 0);
        if (c.delivered) {
            ASSERT_EQ(n, static_cast<int>(c.wire - 4)) << c.wire;
            EXPECT_TRUE(std::equal(in.begin(), in.begin() + n, pkt.begin() + 4)) << c.wire;
        } else {
            ++dropped;
            EXPECT_EQ(n, -1) << c.wire;
            // ERANGE sets a packet that was too long apart from a malformed one, which gives
            // EINVAL.
            EXPECT_EQ(errno, ERANGE) << c.wire;
            EXPECT_EQ(in[0], 0xEE) << c.wire;  // nothing copied
        }
        // The first guard byte must be untouched in both outcomes, delivered or dropped.
        EXPECT_EQ(in[c.buf], 0xEE) << c.wire;
    }
    // Four rows are dropped, those of 1501, 4000, 65507 and 1005 bytes, and the counter has to
    // rise by just that number.
    EXPECT_EQ(qln_get_rx_truncated_cnt() - dropped0, dropped);
    // The warning is rate-limited: one line for the burst.
    EXPECT_EQ(count_lines("drop packet longer than the buffer"), 1);
}
