// The same exchange over real UDP on 127.0.0.1, against tools/lsquic_peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "kit_harness.h"
#include "peer_process.h"

using namespace kit_test;

namespace {

TEST(Udp, ExchangeWithPeerProgram)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10" }));

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons((uint16_t) peer.port());
    ASSERT_EQ(0, bind(fd, (struct sockaddr *) &local, sizeof(local)));
    ASSERT_EQ(0, connect(fd, (struct sockaddr *) &remote, sizeof(remote)));

    lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
    lsquic_engine_settings s = default_settings();
    Endpoint ep;
    ep.send = [fd](const struct lsquic_out_spec *specs, unsigned n) {
        unsigned i = 0;
        for (; i < n; ++i)
            if (writev(fd, specs[i].iov, (int) specs[i].iovlen) < 0)
                break;
        return i ? (int) i : -1;
    };
    lsquic_engine_api api{};
    api.ea_settings = &s;
    api.ea_stream_if = stream_if();
    api.ea_stream_if_ctx = &ep;
    api.ea_packets_out = packets_out;
    api.ea_packets_out_ctx = &ep;
    api.ea_alpn = "echo";
    api.ea_scid = 0x11;
    api.ea_dcid = 0x22;
    api.ea_cid_len = 4;
    ep.engine = lsquic_engine_new(0, &api);
    ASSERT_NE(nullptr, ep.engine);
    ASSERT_NE(nullptr, lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0, nullptr, 0, nullptr, 0));
    for (int i = 0; i < 10; ++i)
        ep.QueueDatagram("udp datagram " + std::to_string(i));
    const lsquic_stream_id_t id = 0x12345678;
    lsquic_conn_make_stream(ep.conn, id, 0, 1);
    std::string data(30000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char) (i % 251);
    ep.Write(id, data);

    auto run = [&](auto done) {
        const lsquic_time_t end = lsquic_time_now() + 20000000;
        while (!done() && lsquic_time_now() < end)
        {
            lsquic_engine_process_conns(ep.engine);
            int diff, timeout_ms = 100;
            if (lsquic_engine_earliest_adv_tick(ep.engine, &diff))
                timeout_ms = diff <= 0 ? 0 : std::min(100, diff / 1000 + 1);
            struct pollfd pfd = { fd, POLLIN, 0 };
            poll(&pfd, 1, timeout_ms);
            unsigned char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
                lsquic_engine_packet_in(ep.engine, buf, (size_t) n, nullptr, nullptr, nullptr, 0);
        }
        return done();
    };
    // Loopback UDP loses nothing in practice, and lost packets are not
    // resent yet: the data arrives whole.
    EXPECT_TRUE(run([&] { return ep.dg_in.size() == 10 && ep.rx[id].size() >= data.size(); }));
    EXPECT_EQ(data, ep.rx[id]);
    ASSERT_EQ(10u, ep.dg_in.size());
    EXPECT_EQ("udp datagram 9", ep.dg_in[9]);

    lsquic_conn_close(ep.conn);
    EXPECT_TRUE(run([&] { return ep.conn_closed; }));
    EXPECT_EQ(0, peer.Wait(20));
    lsquic_engine_destroy(ep.engine);
    lsquic_global_cleanup();
    close(fd);
}

}  // namespace

namespace {

TEST(Udp, TenMegabytesEchoedInPlaintext)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10" }));
    UdpClient client;
    ASSERT_TRUE(client.Open(peer.port(), default_settings()));
    EchoTenMegabytes(peer, client);
}

}  // namespace
