// Runs tools/lsquic_peer as a child process, and drives a client engine
// against it over UDP 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "kit_harness.h"
#include "lossy_transfer.h"
#include "lsquic_peer_process.h"

namespace kit_test {

using kitpeer::PeerProcess;

// The client side of a UDP run against tools/lsquic_peer on 127.0.0.1.
struct UdpClient
{
    // setup, when given, runs on the engine before it connects.
    bool Open(int port, const lsquic_engine_settings &s,
              const std::function<void(lsquic_engine_t *)> &setup = {})
    {
        settings = s;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        const int buf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
        struct sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons((uint16_t) port);
        if (bind(fd, (struct sockaddr *) &local, sizeof(local)) != 0
            || connect(fd, (struct sockaddr *) &remote, sizeof(remote)) != 0)
            return false;
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
        const int sock = fd;
        // Every payload counts as sent: a full socket buffer is waited for
        // a little, then the packet is lost and loss recovery resends.
        ep.send = [sock](const struct lsquic_out_spec *specs, unsigned n) {
            unsigned i = 0;
            for (; i < n; ++i)
            {
                ssize_t w = writev(sock, specs[i].iov, (int) specs[i].iovlen);
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                {
                    struct pollfd pfd = { sock, POLLOUT, 0 };
                    poll(&pfd, 1, 50);
                    w = writev(sock, specs[i].iov, (int) specs[i].iovlen);
                }
                if (w < 0)
                    break;
            }
            return i ? (int) i : -1;
        };
        lsquic_engine_api api{};
        api.ea_settings = &settings;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = &ep;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = &ep;
        api.ea_alpn = "echo";
        api.ea_scid = 0x11;
        api.ea_dcid = 0x22;
        api.ea_cid_len = 4;
        ep.engine = lsquic_engine_new(0, &api);
        if (!ep.engine)
            return false;
        if (setup)
            setup(ep.engine);
        if (connect_secrets.send.empty())
            return nullptr != lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, 0, nullptr, 0,
                                                    nullptr, 0 KIT_PLAIN_CONNECT_ARGS);
        return nullptr != Pair::Connect(ep, connect_secrets);
    }

    // Drives the engine on the socket until done() or the time limit.
    template <typename Pred>
    bool Run(Pred done, lsquic_time_t limit_us = 20000000)
    {
        const lsquic_time_t end = lsquic_time_now() + limit_us;
        unsigned char buf[65536];
        while (!done() && lsquic_time_now() < end)
        {
            lsquic_engine_process_conns(ep.engine);
            int diff, timeout_ms = 100;
            if (lsquic_engine_earliest_adv_tick(ep.engine, &diff))
                timeout_ms = diff <= 0 ? 0 : std::min(100, diff / 1000 + 1);
            struct pollfd pfd = { fd, POLLIN, 0 };
            poll(&pfd, 1, timeout_ms);
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
                lsquic_engine_packet_in(ep.engine, buf, (size_t) n, nullptr, nullptr,
                                        nullptr, 0);
        }
        return done();
    }

    ~UdpClient()
    {
        if (ep.engine)
        {
            lsquic_engine_destroy(ep.engine);
            lsquic_global_cleanup();
        }
        if (fd >= 0)
            close(fd);
    }

    Endpoint ep;
    lsquic_engine_settings settings;
    Pair::Secrets connect_secrets;  // none: no packet protection
    int fd = -1;
};

// 10 MB written on one stream and echoed back whole by the peer; the
// endpoint keeps no trace of the packets.  The stream stays open (closing
// it would stop its reading side too) until the echo is in.
inline void
EchoTenMegabytes (PeerProcess &peer, UdpClient &client)
{
    const std::string data = bytes_of(10 * 1000 * 1000, 0);
    client.ep.keep_trace = false;
    const lsquic_stream_id_t id = 4;
    lsquic_conn_make_stream(client.ep.conn, id, 0, 1);
    client.ep.Write(id, data);
    ASSERT_TRUE(client.Run([&] { return client.ep.rx[id].size() >= data.size(); }, 120000000))
        << "echoed " << client.ep.rx[id].size() << " bytes";
    EXPECT_EQ(data.size(), client.ep.rx[id].size());
    EXPECT_TRUE(data == client.ep.rx[id]);
    lsquic_conn_close(client.ep.conn);
    EXPECT_TRUE(client.Run([&] { return client.ep.conn_closed; }));
    EXPECT_EQ(0, peer.Wait(20));
}

}  // namespace kit_test
