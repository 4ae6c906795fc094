// Media socket throughput against plain socket loops run beside it.
#include <benchmark/benchmark.h>
#include "alloc_count.h"
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "../../media/tests/streamcarrier/sc_socket_support.h"
#include "common/TransportLog.h"
#include "mediaSocket/MediaSocketManager.h"

using namespace sctest;

namespace {

// Datagrams sent per iteration before the sender waits for them, so at most 64 are outstanding at
// once. The number is even, so two destinations get 32 each.
constexpr int kBatch = 64;

void QuietLog(TransportLogLevel&, const std::string&) {}

// Silences transport logging for as long as the object lives. Benchmarks declare it first, so it
// is destroyed last and messages logged while the socket objects are torn down are swallowed too.
struct Quiet {
    Quiet() { SetTransportLogCallback(&QuietLog); }
    ~Quiet() { SetTransportLogCallback(nullptr); }
};

// Times the manager's receive path end to end: this thread sends a batch over loopback, the
// callback counts arrivals, and the iteration ends when the count has caught up.
void BM_RecvThread(benchmark::State& state)
{
    Quiet q;
    size_t size = static_cast<size_t>(state.range(0));
    bool two = state.range(1) == 2;
    // Declared before the manager, so the counter the callback captures by reference outlives it.
    std::atomic<uint64_t> counted{0};
    MediaSocketManager m;
    m.EnableIPv6(two);
    if (m.Create(StreamCarrierItem(), [&](uint8_t*, int32_t) { counted.fetch_add(1, std::memory_order_release); },
                 nullptr) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    m.StartRecv();
    m.Wait();
    int s4 = UdpBound("127.0.0.1");
    int s6 = UdpBound("::1");
    // Socket 0 is addressed over IPv4 and socket 1 over IPv6; the second is asked for only when
    // IPv6 was enabled above.
    std::vector<sockaddr_storage> to{MakeAddr("127.0.0.1", m.GetSocket(0)->GetLocalPort())};
    if (two) {
        to.push_back(MakeAddr("::1", m.GetSocket(1)->GetLocalPort()));
    }
    std::vector<uint8_t> p(size, 0x11);
    p[0] = 0x80;
    p[1] = 100;
    uint64_t expect = 0;
    uint64_t allocsBefore = 0;
    bool first = true;
    for (auto _ : state) {
        // The baseline is taken inside the loop, so allocations made during setup are left out of
        // the per-datagram figure.
        if (first) {
            allocsBefore = krx_bench::AllocCount();
            first = false;
        }
        for (int i = 0; i < kBatch; ++i) {
            // With two destinations even i goes to IPv4 and odd i to IPv6. The family then picks
            // both the sending socket and the address length, which have to match.
            const sockaddr_storage& t = to[static_cast<size_t>(i) % to.size()];
            sendto(t.ss_family == AF_INET6 ? s6 : s4, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&t),
                   t.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        }
        // The target is cumulative because the counter is never reset: after three iterations both
        // stand at 192.
        expect += kBatch;
        // The acquire load pairs with the callback's release increment. Waiting here puts
        // delivery, not just sending, inside the timed section.
        while (counted.load(std::memory_order_acquire) < expect) {
        }
    }
    // Read before the stop and close, so teardown allocations are not charged to datagrams.
    uint64_t allocs = krx_bench::AllocCount() - allocsBefore;
    m.StopRecv();
    m.Close();
    close(s4);
    close(s6);
    state.SetItemsProcessed(static_cast<int64_t>(expect));
    state.counters["allocs_per_datagram"] = expect ? static_cast<double>(allocs) / static_cast<double>(expect) : 0;
}

// The anchors: one poll and one recvfrom per datagram (Plain), or a bare
// blocking recvfrom (Ceiling), on a thread of their own.
void PlainLoop(benchmark::State& state, bool withPoll)
{
    size_t size = static_cast<size_t>(state.range(0));
    bool two = state.range(1) == 2;
    std::vector<int> rx{UdpBound("127.0.0.1")};
    if (two) {
        rx.push_back(UdpBound("::1"));
    }
    std::atomic<uint64_t> counted{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Takes the descriptors by value, so each thread works on its own copy. The counter and the
    // stop flag are shared by reference and must outlive the join.
    auto body = [&](std::vector<int> fds) {
        uint8_t buf[1500];
        std::vector<pollfd> pf;
        for (int fd : fds) {
            pf.push_back({fd, POLLIN, 0});
        }
        while (!stop) {
            if (withPoll) {
                // Zero is a time-out and a negative value an error; both go back to test the stop
                // flag, so an idle reader notices it within about 10 ms.
                if (poll(pf.data(), pf.size(), 10) <= 0) {
                    continue;
                }
                // Takes one datagram per ready socket. Any still queued make the next poll return
                // at once, which keeps the ratio at one poll per wake-up.
                for (auto& x : pf) {
                    if (x.revents != 0) {
                        sockaddr_storage src;
                        socklen_t l = sizeof(src);
                        if (recvfrom(x.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &l) > 0) {
                            counted.fetch_add(1, std::memory_order_release);
                        }
                    }
                }
            } else {
                sockaddr_storage src;
                socklen_t l = sizeof(src);
                // Reads only the first descriptor, so this mode needs a thread for each socket. A
                // time-out returns -1 and is not counted.
                if (recvfrom(fds[0], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &l) > 0) {
                    counted.fetch_add(1, std::memory_order_release);
                }
            }
        }
    };
    if (withPoll) {
        threads.emplace_back(body, rx);
    } else {
        // One blocking reader per socket (a time-out lets it see the stop).
        for (int fd : rx) {
            // 10000 microseconds, the same 10 ms bound as the poll time-out.
            timeval tv{0, 10000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            threads.emplace_back(body, std::vector<int>{fd});
        }
    }
    int s4 = UdpBound("127.0.0.1");
    int s6 = UdpBound("::1");
    std::vector<sockaddr_storage> to{MakeAddr("127.0.0.1", PortOf(rx[0]))};
    if (two) {
        to.push_back(MakeAddr("::1", PortOf(rx[1])));
    }
    std::vector<uint8_t> p(size, 0x11);
    uint64_t expect = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const sockaddr_storage& t = to[static_cast<size_t>(i) % to.size()];
            sendto(t.ss_family == AF_INET6 ? s6 : s4, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&t),
                   t.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        }
        expect += kBatch;
        while (counted.load(std::memory_order_acquire) < expect) {
        }
    }
    // The readers are joined before their sockets are closed, so no thread can read from a closed
    // descriptor.
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    for (int fd : rx) {
        close(fd);
    }
    close(s4);
    close(s6);
    state.SetItemsProcessed(static_cast<int64_t>(expect));
}

void BM_RecvThreadPlain(benchmark::State& state) { PlainLoop(state, true); }
void BM_RecvThreadCeiling(benchmark::State& state) { PlainLoop(state, false); }

void RecvArgs(benchmark::internal::Benchmark* b)
{
    // Gives four runs: 200 and 1200 bytes, each with one and two sockets. The benchmarks read the
    // size as range 0 and the socket count as range 1.
    for (int size : {200, 1200}) {
        for (int socks : {1, 2}) {
            b->Args({size, socks});
        }
    }
    // Receiving happens on other threads, so rates are based on wall-clock time rather than this
    // thread's CPU time.
    b->UseRealTime();
}

BENCHMARK(BM_RecvThread)->Apply(RecvArgs);
BENCHMARK(BM_RecvThreadPlain)->Apply(RecvArgs);
BENCHMARK(BM_RecvThreadCeiling)->Apply(RecvArgs);

// Measures the send call alone: nothing reads the receiving socket, which only provides a port to
// aim at.
void BM_SendRtpSettled(benchmark::State& state)
{
    Quiet q;
    int rx = UdpBound("127.0.0.1");
    MediaSocketManager m;
    m.EnableIPv6(false);
    m.Create(StreamCarrierItem(), nullptr, nullptr);
    StreamCarrierAddress a;
    std::snprintf(a.addr[0].host, 64, "127.0.0.1");
    a.addr[0].port = PortOf(rx);
    a.count = 1;
    m.SetRemoteAddr(a);
    // Passes in the same address that was just set, ahead of the loop, so whatever work this
    // triggers stays out of the timing and the allocation count.
    m.ProcessRacingRemoteAddr(MakeAddr("127.0.0.1", PortOf(rx)));
    std::vector<uint8_t> p(static_cast<size_t>(state.range(0)), 0x22);
    uint64_t before = krx_bench::AllocCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.SendRtp(p.data(), static_cast<int32_t>(p.size())));
    }
    state.counters["allocs_per_send"] =
        static_cast<double>(krx_bench::AllocCount() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    m.Close();
    close(rx);
}

// The same payload and destination through a bare sendto, giving the cost of the system call to
// set against SendRtp.
void BM_SendRtpSettledPlain(benchmark::State& state)
{
    int rx = UdpBound("127.0.0.1");
    int tx = UdpBound("0.0.0.0");
    auto to = MakeAddr("127.0.0.1", PortOf(rx));
    std::vector<uint8_t> p(static_cast<size_t>(state.range(0)), 0x22);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sendto(tx, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)));
    }
    state.SetItemsProcessed(state.iterations());
    close(rx);
    close(tx);
}

BENCHMARK(BM_SendRtpSettled)->Arg(200)->Arg(1200);
BENCHMARK(BM_SendRtpSettledPlain)->Arg(200)->Arg(1200);

// The framing reader against plain recv of the same bytes: per iteration the
// peer writes a batch of 1200-byte frames and the reader takes all of it.
void TcpRead(benchmark::State& state, bool framed)
{
    // Both modes use the same connection setup and batch, and differ only in how the bytes are
    // read back.
    Quiet q;
    int listener = TcpListener();
    MediaSocket s(false, false);
    if (s.CreateTCP("", false, MakeAddr("127.0.0.1", PortOf(listener))) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    // The connect above runs on this same thread before the accept; the listener's backlog holds
    // the connection in between.
    int server = AcceptWithin(listener, 2000);
    std::vector<uint8_t> batch;
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        auto f = Frame(Payload(1200, static_cast<uint8_t>(i)));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    std::vector<TCPStreamPacket> out;
    out.reserve(kFrames);
    uint8_t buf[1500];
    // Borrowed from the socket object, so it is not closed here with the other two descriptors.
    int fd = s.GetSocket();
    sockaddr_storage src;
    for (auto _ : state) {
        // Writer and reader share this thread, so the batch, 48000 payload bytes plus framing,
        // should fit in the kernel's socket buffers. Raising kFrames much could leave the write
        // waiting for a read that has not begun.
        SendAll(server, batch.data(), batch.size());
        if (framed) {
            // Clearing keeps the reserved capacity, so the vector itself need not grow again for a
            // batch of 40.
            out.clear();
            // Progress is judged by packets collected, not by calls made. A negative result leads
            // to a wait of up to 10 ms and another try.
            while (out.size() < static_cast<size_t>(kFrames)) {
                if (s.RecvRtpByTCP(out, src) < 0) {
                    WaitReadable(fd, 10);
                }
            }
        } else {
            // The plain side counts bytes, framing included, because a recv may end in the middle
            // of a frame.
            size_t got = 0;
            while (got < batch.size()) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                } else {
                    WaitReadable(fd, 10);
                }
            }
        }
    }
    // Both modes are credited with the full batch, framing bytes included, so their throughput
    // figures compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
    close(server);
    close(listener);
}

void BM_TcpFramingReader(benchmark::State& state) { TcpRead(state, true); }
void BM_TcpFramingReaderPlain(benchmark::State& state) { TcpRead(state, false); }

BENCHMARK(BM_TcpFramingReader)->UseRealTime();
BENCHMARK(BM_TcpFramingReaderPlain)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
