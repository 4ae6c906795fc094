// The same exchange over real UDP on 127.0.0.1, against tools/lsquic_peer.
#include <gtest/gtest.h>

#include "kit_harness.h"
#include "peer_process.h"

using namespace kit_test;

namespace {

TEST(Udp, ExchangeWithPeerProgram)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10" }));

    UdpClient client;
    ASSERT_TRUE(client.Open(peer.port(), default_settings()));
    Endpoint &ep = client.ep;
    for (int i = 0; i < 10; ++i)
        ep.QueueDatagram("udp datagram " + std::to_string(i));
    const lsquic_stream_id_t id = 0x12345678;
    lsquic_conn_make_stream(ep.conn, id, 0, 1);
    std::string data(30000, '\0');
    // 251 is prime, so the pattern does not line up with power-of-two block sizes, and a chunk
    // echoed at the wrong offset shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char) (i % 251);
    ep.Write(id, data);

    EXPECT_TRUE(client.Run([&] {
        // With >= instead of ==, an echo that is too long also ends the wait and then fails the
        // comparison below.
        return ep.dg_in.size() == 10 && ep.rx[id].size() >= data.size();
    }));
    EXPECT_EQ(data, ep.rx[id]);
    // This has to be an ASSERT, because dg_in[9] below would be read out of bounds if fewer
    // datagrams had arrived.
    ASSERT_EQ(10u, ep.dg_in.size());
    EXPECT_EQ("udp datagram 9", ep.dg_in[9]);

    lsquic_conn_close(ep.conn);
    EXPECT_TRUE(client.Run([&] { return ep.conn_closed; }));
    EXPECT_EQ(0, peer.Wait(20));
}

TEST(Udp, TenMegabytesEchoedInPlaintext)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10" }));
    UdpClient client;
    ASSERT_TRUE(client.Open(peer.port(), default_settings()));
    EchoTenMegabytes(peer, client);
}

}  // namespace
