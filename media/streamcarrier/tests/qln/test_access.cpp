/*
 * Tests how the SDK checks and stores the local lines an application hands it, and its TLS
 * settings. The line tests run in a fixture that clears the global endpoint state, pass in real
 * loopback sockets or bare descriptor numbers, then read the globals directly. Refusals are told
 * apart by their log text, which the Harness records, so a reworded message fails a test. The TLS
 * test needs no endpoint state and makes its own Harness.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "qln_endpoint.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

// Binds to loopback with port 0, so the system picks a free port and tests do not collide. The
// caller owns the descriptor; the fixture's Sock keeps it for closing in TearDown.
int Udp(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&a);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_loopback;
        len = sizeof *s;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    return fd;
}

sockaddr_in V4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 V6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// Takes a void pointer so that IPv4 and IPv6 addresses fit the same tables. It only borrows: the
// address must outlive the entry that points to it.
const sockaddr* Sa(const void* p) { return static_cast<const sockaddr*>(p); }

class QlnAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // The clearing must come before the lock is set up, as it would wipe an initialised lock.
        // It also undoes multiline mode left by an earlier test, in which qln_set_ip_infos refuses
        // a new call.
        memset(&g_endpoint_ctrl, 0, sizeof g_endpoint_ctrl);
        ASSERT_EQ(util_rwlock_init(&g_endpoint_ctrl.lock), 0);
        // A starting count other than zero lets RefusedCallStoresNothing see that a refused call
        // left it alone.
        g_endpoint_ctrl.line_cnt[0] = 1;
        g_endpoint_ctrl.getsockname = getsockname;
        qln_kestrin_ctrl_init();
    }
    void TearDown() override {
        util_rwlock_destroy(&g_endpoint_ctrl.lock);
        for (int fd : fds) close(fd);
    }
    int Sock(int family) {
        fds.push_back(Udp(family));
        return fds.back();
    }
    Harness h;
    std::vector<int> fds;
};

// Does nothing; the tests only compare its address.
void Cb() {}

}  // namespace

TEST_F(QlnAccess, ParamChecks) {
    sockaddr_in good = V4("192.0.2.1"), zero = V4("0.0.0.0"), bcast = V4("255.255.255.255");
    sockaddr_in6 g6 = V6("2001:db8::1"), z6 = V6("::"), f6 = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // Each line reads: socket, net type, private address and length, public address and length. A
    // null log marks an accepted entry. The rows sit at the edges: net type 65535 passes and 65536
    // fails, and an IPv4 length of 15 is one byte short of the structure. Sockets 0 and 3 are
    // plain numbers here, not opened by the test.
    const struct {
        qln_ip_info line;
        int rc;
        const char* log;
    } cases[] = {
        {{0, 65535, nullptr, 0, Sa(&good), sizeof good}, 0, nullptr},
        {{0, 65536, nullptr, 0, Sa(&good), sizeof good}, -1, "ip_infos[0] sockfd or net_type is err"},
        {{-1, 1, nullptr, 0, nullptr, 0}, -1, "sockfd or net_type is err"},
        {{3, 1, nullptr, 0, Sa(&zero), sizeof zero}, -1, "invalid input param ip_infos ip is err"},
        {{3, 1, nullptr, 0, Sa(&bcast), sizeof bcast}, -1, "invalid input param ip_infos ip is err"},
        {{3, 1, nullptr, 0, Sa(&good), 15}, -1, "ip addrlen is err"},
        {{3, 1, nullptr, 0, Sa(&g6), 16}, -1, "addr or addrlen is err"},
        {{3, 1, nullptr, 0, Sa(&g6), sizeof g6}, 0, nullptr},
        {{3, 1, nullptr, 0, Sa(&z6), sizeof z6}, -1, "ip_infos ipv6 is err"},
        {{3, 1, nullptr, 0, Sa(&f6), sizeof f6}, -1, "ip_infos ipv6 is err"},
        {{3, 1, Sa(&g6), sizeof g6, Sa(&good), sizeof good}, -1, "Public and private IP address types do not match"},
    };
    for (const auto& c : cases) {
        // Without this, a message from an earlier row could satisfy the check of a later one.
        Harness::Clear();
        ip_param p{nullptr, nullptr, 1, &c.line};
        EXPECT_EQ(qln_ip_param_chk(&p), c.rc) << (c.log ? c.log : "ok");
        if (c.log) {
            EXPECT_TRUE(Harness::Has(c.log)) << c.log;
        }
    }
    ip_param none{nullptr, nullptr, 1, nullptr};
    EXPECT_EQ(qln_ip_param_chk(&none), -1);
    // Only one entry exists behind the stated 17, so the count has to be refused before the array
    // is walked.
    qln_ip_info l{0, 1, nullptr, 0, nullptr, 0};
    ip_param many{nullptr, nullptr, 17, &l};
    EXPECT_EQ(qln_ip_param_chk(&many), -1);
    EXPECT_TRUE(Harness::Has("sfu param num is err"));
}

TEST_F(QlnAccess, StoresLinesByTheSocketFamily) {
    sockaddr_in pub = V4("198.51.100.7"), priv = V4("127.0.0.1");
    sockaddr_in6 pub6 = V6("2001:db8::7");
    std::vector<qln_ip_info> lines;
    // Net types run from 100 to 108, which shows which lines were kept: slot 7 must hold 107, and
    // the ninth line, 108, must be gone.
    for (int i = 0; i < 9; ++i) lines.push_back({Sock(AF_INET), 100u + i, Sa(&priv), sizeof priv, Sa(&pub), sizeof pub});
    lines.push_back({Sock(AF_INET6), 7, nullptr, 0, Sa(&pub6), sizeof pub6});
    ip_param p{Cb, Cb, static_cast<uint32_t>(lines.size()), lines.data()};
    ASSERT_EQ(qln_set_ip_infos(&p), 0);
    // The ninth IPv4 line is ignored.
    EXPECT_EQ(g_endpoint_ctrl.line_cnt[0], 8u);
    // The first index is the address family, 0 for IPv4 and 1 for IPv6, and each has its own
    // count. The IPv6 line is therefore stored although the IPv4 slots are full.
    EXPECT_EQ(g_endpoint_ctrl.line_cnt[1], 1u);
    EXPECT_EQ(g_endpoint_ctrl.multiline, 2u);
    EXPECT_EQ(g_endpoint_ctrl.lines[0][7].sock, lines[7].sockfd);
    // The net type is stored in network byte order, hence the conversion before comparing.
    EXPECT_EQ(ntohl(g_endpoint_ctrl.lines[0][7].net_type), 107u);
    EXPECT_EQ(memcmp(g_endpoint_ctrl.lines[0][0].public_addr, &pub.sin_addr, 4), 0);
    EXPECT_EQ(memcmp(g_endpoint_ctrl.weights[1][0].public_addr, &pub6.sin6_addr, 16), 0);
    // This line came without a private address, which is stored as zeros.
    EXPECT_TRUE(std::all_of(g_endpoint_ctrl.lines[1][0].private_addr, g_endpoint_ctrl.lines[1][0].private_addr + 16,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(g_endpoint_ctrl.kestrin_available_cb, Cb);
    EXPECT_EQ(g_endpoint_ctrl.eip_changed, 1);
    EXPECT_TRUE(Harness::Has("multiline ipv4 count: 8, ipv6 count: 1"));

    // Already in multiline mode: refused.
    EXPECT_EQ(qln_set_ip_infos(&p), -1);
    EXPECT_TRUE(Harness::Has("multiline and  single line Can't be mixed"));

    qln_unset_ip_infos();
    // A released slot holds -1, since 0 is a valid descriptor.
    EXPECT_EQ(g_endpoint_ctrl.lines[0][0].sock, -1);
    EXPECT_EQ(g_endpoint_ctrl.kestrin_available_cb, nullptr);
}

TEST_F(QlnAccess, RefusedCallStoresNothing) {
    sockaddr_in pub = V4("198.51.100.7");
    // The first line is good in both cases and the second is bad, so the refusal comes when one
    // line could already have been stored. The first case pairs an IPv6 socket with an IPv4
    // address; the second uses 999, a number the test never opened, with no address that could be
    // blamed instead.
    const struct {
        const char* log;
        int secondFamily;
        const sockaddr* secondPub;
        uint32_t secondLen;
        bool badSocket;
    } cases[] = {
        {"ip_infos addr sa family is err", AF_INET6, Sa(&pub), sizeof pub, false},
        {"sockfd type is err", AF_INET, nullptr, 0, true},
    };
    for (const auto& c : cases) {
        Harness::Clear();
        qln_ip_info lines[2] = {{Sock(AF_INET), 1, nullptr, 0, Sa(&pub), sizeof pub},
                                {c.badSocket ? 999 : Sock(c.secondFamily), 2, nullptr, 0, c.secondPub, c.secondLen}};
        ip_param p{Cb, Cb, 2, lines};
        EXPECT_EQ(qln_set_ip_infos(&p), -1) << c.log;
        EXPECT_TRUE(Harness::Has(c.log)) << c.log;
        // Zero is what SetUp left. A value of -1 would mean the slots had been reset, and any
        // other that the good first line got through.
        EXPECT_EQ(g_endpoint_ctrl.lines[0][0].sock, 0) << c.log;
        EXPECT_EQ(g_endpoint_ctrl.line_cnt[0], 1u);
        EXPECT_EQ(g_endpoint_ctrl.multiline, 0u);
        EXPECT_EQ(g_endpoint_ctrl.kestrin_available_cb, nullptr);
        EXPECT_EQ(g_qln_kestrin.multipath_notify, nullptr);
    }
}

TEST(QlnTls, CaPathAndDefaults) {
    Harness h;
    ASSERT_EQ(qln_tls_config_init(), 0);
    // The length is that of the text without its terminator: 11 characters.
    EXPECT_EQ(qln_tls_set_ca_path("/etc/ca.pem", 11), 0);
    qln_tls_settings s{};
    qln_get_tls_config(&s);
    EXPECT_STREQ(s.ca_path, "/etc/ca.pem");
    EXPECT_STREQ(s.cipher_list, "ECDHE-RSA-AES128-GCM-SHA256");
    // Cleared so that the EINVAL below can only come from the call under test.
    errno = 0;
    // A stated length that differs from the text clears the earlier path.
    EXPECT_EQ(qln_tls_set_ca_path("/etc/ca.pem", 12), -1);
    EXPECT_EQ(errno, EINVAL);
    qln_get_tls_config(&s);
    EXPECT_STREQ(s.ca_path, "");
    EXPECT_TRUE(Harness::Has("ca_path param is illegal, not use tls"));
    qln_set_tls_enable_inner(0, 1);
    // The 5 must not come back as given: the setting reads 1 afterwards.
    qln_set_cert_check_enable_inner(5, 1);
    qln_get_tls_config(&s);
    EXPECT_EQ(s.tls_enable, 0);
    EXPECT_EQ(s.cert_check_enable, 1);
    EXPECT_TRUE(Harness::Has("high security risk"));
    qln_tls_config_uninit();
    // Shows that uninit restores the default, as the setting was 0 just before.
    EXPECT_EQ(g_tls_cfg.cfg.tls_enable, 1);

    qln_hmac_key key{};
    EXPECT_EQ(qln_get_hmac_key(nullptr, &key), -1);
    // The key was zeroed above, so the failing call itself filled in this id.
    EXPECT_EQ(key.hmac_id, 128);
    EXPECT_EQ(qln_get_appid(), 16777216u);
}
