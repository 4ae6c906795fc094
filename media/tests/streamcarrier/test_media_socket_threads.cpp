/*
 * Puts a TCP-mode manager under load from several threads and checks what must hold however they
 * interleave. Three senders fill its queue, the accepted connection echoes the bytes, and the
 * receive thread hands the returning packets to a locked sink while another thread keeps replacing
 * the candidate list. Senders and changer are joined first, then the echo thread, and the manager
 * is stopped before the descriptors are closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mediaSocket/MediaSocketManager.h"
#include "sc_socket_support.h"
#include "sc_test_support.h"

using namespace sctest;

namespace {

// Fills n entries with the same host and ports 1 to n, so an argument of 1 gives one candidate
// despite the name.
StreamCarrierAddress TwoCandidates(int n)
{
    StreamCarrierAddress a;
    for (int i = 0; i < n; ++i) {
        std::snprintf(a.addr[i].host, sizeof(a.addr[i].host), "127.0.0.1");
        a.addr[i].port = static_cast<uint16_t>(1 + i);
    }
    a.count = n;
    return a;
}

struct RecordingSink {
    // Guards packets between the receive thread and the test thread.
    std::mutex m;
    std::vector<std::vector<uint8_t>> packets;
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(m);
        return packets.size();
    }
    bool WaitFor(size_t n, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Count() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Count() >= n;
    }
};

}  // namespace

// Sender threads, the receive thread and the TCP send thread together, with
// the candidate list replaced in between.
TEST(MediaSocketManagerThreads, SendersReceiverAndAddressChanges)
{
    LogCapture log;
    int listener = TcpListener();
    MediaSocketManager m;
    m.SetConnectType(1);
    m.SetTCPConnectPort(PortOf(listener));
    m.SetRemoteAddr(TwoCandidates(1));
    RecordingSink sink;
    ASSERT_EQ(m.Create(StreamCarrierItem(),
                       [&sink](uint8_t* p, int32_t n) {
                           std::lock_guard<std::mutex> lk(sink.m);
                           sink.packets.emplace_back(p, p + n);
                       },
                       nullptr),
              0);
    int server = AcceptWithin(listener, 2000);
    ASSERT_GE(server, 0);
    m.StartRecv();
    std::atomic<bool> stop{false};
    // The server echoes what it gets.
    std::thread echo([&] {
        uint8_t buf[4096];
        while (!stop) {
            // The 20 ms limit lets the loop look at stop again even when no data comes.
            if (!WaitReadable(server, 20)) {
                continue;
            }
            ssize_t n = recv(server, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            // Returns the bytes as read, without looking for frame borders; TCP keeps their order,
            // so the frames stay intact.
            SendAll(server, buf, static_cast<size_t>(n));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            uint8_t p[200] = {0x80, 0x64, static_cast<uint8_t>(t)};
            for (int i = 0; i < 300; ++i) {
                m.SendRtp(p, sizeof(p));
                // Short pauses after packets 0, 50, 100 and so on give the send thread chances to
                // catch up.
                if (i % 50 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    std::thread changer([&] {
        for (int i = 0; i < 20; ++i) {
            m.SetRemoteAddr(TwoCandidates(2));
            m.GetRemoteAddrInfo();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto& s : senders) {
        s.join();
    }
    changer.join();
    // The TCP send queue keeps the newest 50 and drops older ones when the
    // senders outrun the send thread, so only those 50 are sure to arrive.
    EXPECT_TRUE(sink.WaitFor(50, 10000));
    stop = true;
    // Joined before server is closed, since the echo thread still uses that descriptor.
    echo.join();
    m.StopRecv();
    m.Close();
    std::lock_guard<std::mutex> lk(sink.m);
    for (const auto& p : sink.packets) {
        // A frame cut short or merged with its neighbour would have another size.
        EXPECT_EQ(p.size(), 200u);
    }
    close(server);
    close(listener);
}
