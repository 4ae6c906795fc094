// Runs tools/lsquic_peer as a child process and reads the port it prints.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace kit_test {

class PeerProcess
{
public:
    // stdin_data, when given, is written to the program's standard input.
    bool Start(const std::vector<std::string> &args, const std::string &stdin_data = {})
    {
        int out[2], in[2] = { -1, -1 };
        if (pipe(out) != 0)
            return false;
        if (!stdin_data.empty() && pipe(in) != 0)
        {
            close(out[0]);
            close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (in[0] >= 0)
        {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addclose(&fa, in[1]);
        }
        std::vector<char *> argv;
        std::string path = LSQUIC_PEER_PATH;
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (in[0] >= 0)
        {
            close(in[0]);
            if (rc == 0 && write(in[1], stdin_data.data(), stdin_data.size())
                                                        != (ssize_t) stdin_data.size())
                ADD_FAILURE() << "cannot write the peer's input";
            close(in[1]);
        }
        if (rc != 0)
        {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        // First line: "port N"
        std::string line;
        char c;
        struct pollfd pfd = { out[0], POLLIN, 0 };
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0
               && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        return sscanf(line.c_str(), "port %d", &port_) == 1 && port_ > 0;
    }
    // Exit status, or -1 when it had to be stopped.
    int Wait(int seconds)
    {
        for (int i = 0; i < seconds * 20 && pid_ > 0; ++i)
        {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
            {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        Stop();
        return -1;
    }
    void Stop()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~PeerProcess() { Stop(); }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kit_test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "kit_harness.h"

namespace kit_test {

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
        ep.send = [sock](const struct lsquic_out_spec *specs, unsigned n) {
            unsigned i = 0;
            for (; i < n; ++i)
                if (writev(sock, specs[i].iov, (int) specs[i].iovlen) < 0)
                    break;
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
        return nullptr != lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, 0, nullptr, 0,
                                                nullptr, 0);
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
    int fd = -1;
};

// 10 MB written on one stream and echoed back whole by the peer; the
// endpoint keeps no trace of the packets.  The stream stays open (closing
// it would stop its reading side too) until the echo is in.
inline void
EchoTenMegabytes (PeerProcess &peer, UdpClient &client)
{
    std::string data(10 * 1000 * 1000, '\0');
    uint32_t x = 2463534242u;
    for (auto &c : data)
    {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        c = (char) x;
    }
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
