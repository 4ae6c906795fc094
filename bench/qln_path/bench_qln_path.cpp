// One iteration of the loop rows is one datagram sent and received on loopback;
// the plain rows are the anchor. allocs/datagram counts every malloc of the
// process during the timed loop (the SDK allocates with malloc, not new).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "qln.h"
#include "qln_head.h"
#include "qln_smp.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<uint64_t> g_mallocs{0};
}

extern "C" void* malloc(size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

struct Pair {
    int a = -1, b = -1;
    sockaddr_storage aAddr{}, bAddr{};
    socklen_t len = 0;
    explicit Pair(int family) {
        a = socket(family, SOCK_DGRAM, 0);
        b = socket(family, SOCK_DGRAM, 0);
        for (int fd : {a, b}) {
            int big = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            sockaddr_storage s{};
            if (family == AF_INET) {
                auto* x = reinterpret_cast<sockaddr_in*>(&s);
                x->sin_family = AF_INET;
                x->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                len = sizeof(sockaddr_in);
            } else {
                auto* x = reinterpret_cast<sockaddr_in6*>(&s);
                x->sin6_family = AF_INET6;
                x->sin6_addr = in6addr_loopback;
                len = sizeof(sockaddr_in6);
            }
            bind(fd, reinterpret_cast<sockaddr*>(&s), len);
        }
        socklen_t l = sizeof aAddr;
        getsockname(a, reinterpret_cast<sockaddr*>(&aAddr), &l);
        l = sizeof bAddr;
        getsockname(b, reinterpret_cast<sockaddr*>(&bAddr), &l);
    }
    ~Pair() {
        close(a);
        close(b);
    }
};

void ensure_started() {
    static bool started = [] {
        qln_cbs c{};
        c.pkt_sendto = ::sendto;
        c.pkt_recvfrom = ::recvfrom;
        c.getsockname = ::getsockname;
        return qln_init(&c) == 0;
    }();
    (void)started;
}

void BM_plain_loop(benchmark::State& state) {
    Pair p(AF_INET);
    size_t len = static_cast<size_t>(state.range(0));
    uint8_t out[1500] = {0x80}, in[1500];
    for (auto _ : state) {
        sendto(p.a, out, len, 0, reinterpret_cast<sockaddr*>(&p.bAddr), p.len);
        ssize_t n = recvfrom(p.b, in, sizeof in, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

// The anchor with the one system call the SDK's send adds (its readiness check asks the
// socket's local address for every datagram).
void BM_plain_getsockname_loop(benchmark::State& state) {
    Pair p(AF_INET);
    size_t len = static_cast<size_t>(state.range(0));
    uint8_t out[1500] = {0x80}, in[1500];
    for (auto _ : state) {
        sockaddr_storage local;
        socklen_t ll = sizeof local;
        getsockname(p.a, reinterpret_cast<sockaddr*>(&local), &ll);
        sendto(p.a, out, len, 0, reinterpret_cast<sockaddr*>(&p.bAddr), p.len);
        ssize_t n = recvfrom(p.b, in, sizeof in, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_sdk_loop(benchmark::State& state) {
    ensure_started();
    Pair p(AF_INET);
    size_t len = static_cast<size_t>(state.range(0));
    uint8_t out[1500] = {0x80}, in[1500];
    sockaddr_storage from{};
    uint64_t before = g_mallocs.load();
    for (auto _ : state) {
        qln_tx_data_inner(p.a, out, len, 0, reinterpret_cast<sockaddr*>(&p.bAddr), p.len, 0, 0);
        int n;
        do {
            socklen_t fl = sizeof from;
            n = qln_rx_data_inner(p.b, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl, 0);
        } while (n == QLN_SDK_PKT);
        benchmark::DoNotOptimize(n);
    }
    state.counters["allocs/datagram"] =
        static_cast<double>(g_mallocs.load() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

// The SDK's round trip and the plain one alternating in one loop on their own
// socket pairs, each timed on its own: "ratio" is plain time over SDK time
// (the SDK's share of the plain rate) measured under the same load, which
// the rows above, run one after the other, do not share on a busy machine.
void BM_sdk_vs_plain_paired(benchmark::State& state) {
    ensure_started();
    Pair sp(AF_INET);
    Pair pp(AF_INET);
    size_t len = static_cast<size_t>(state.range(0));
    uint8_t out[1500] = {0x80}, in[1500];
    sockaddr_storage from{};
    double sdk = 0;
    double plain = 0;
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    for (auto _ : state) {
        const double t0 = now();
        qln_tx_data_inner(sp.a, out, len, 0, reinterpret_cast<sockaddr*>(&sp.bAddr), sp.len, 0, 0);
        int n;
        do {
            socklen_t fl = sizeof from;
            n = qln_rx_data_inner(sp.b, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl, 0);
        } while (n == QLN_SDK_PKT);
        benchmark::DoNotOptimize(n);
        const double t1 = now();
        sendto(pp.a, out, len, 0, reinterpret_cast<sockaddr*>(&pp.bAddr), pp.len);
        ssize_t m = recvfrom(pp.b, in, sizeof in, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(m);
        const double t2 = now();
        sdk += t1 - t0;
        plain += t2 - t1;
    }
    state.counters["sdk_ns"] = sdk / static_cast<double>(state.iterations());
    state.counters["plain_ns"] = plain / static_cast<double>(state.iterations());
    state.counters["ratio"] = sdk > 0 ? plain / sdk : 0;
    state.SetItemsProcessed(state.iterations());
}

// A sampled packet of a fresh stream in each datagram, as a stranger's flood
// sends them, with the argument's number of sampling groups live beside it
// (from as many senders as their shares need): the datagram's round trip, the
// group's entry and timer and the timer service's turn that places it (half the
// fresh groups are due before the live ones, half after them). The
// fresh groups expire in batches of 256 outside the timing, so that the table
// keeps its size.
// Stream numbers as senders draw them: spread over the whole 64 bits, groups 0 to 3.
uint64_t stream_uid(uint64_t n) { return n * 0x9E3779B97F4A7C15ull; }

void BM_sdk_fresh_stream_live_groups(benchmark::State& state) {
    ensure_started();
    const uint32_t live = static_cast<uint32_t>(state.range(0));
    Pair p(AF_INET);
    auto smp = [](uint8_t* pkt, uint64_t uid, uint8_t group, uint8_t period) {
        memset(pkt, 0, 40);
        pkt[0] = 0xFF;
        pkt[1] = 0xAB;
        pkt[2] = 7;
        pkt[3] = 0x21;
        for (int k = 0; k < 8; ++k) pkt[4 + k] = static_cast<uint8_t>(uid >> (56 - 8 * k));
        pkt[12] = group;
        pkt[13] = period;
        pkt[28] = 0x80;
    };
    std::vector<std::pair<uint64_t, uint8_t>> made;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint32_t share = QLN_SMP_MAX_GROUPS_PER_SENDER / 2;
    for (uint32_t i = 0; i < live; ++i) {
        sockaddr_in from = local;
        from.sin_addr.s_addr = htonl(0x0A000000u + i / share);
        from.sin_port = htons(4000);
        qln_measure_ctx ctx{};
        ctx.local = reinterpret_cast<const sockaddr*>(&local);
        ctx.peer = reinterpret_cast<const sockaddr*>(&from);
        ctx.time = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
        uint8_t pkt[40];
        const uint64_t uid = stream_uid(i);
        smp(pkt, uid, static_cast<uint8_t>(i & 3), 240);
        qln_smp_ingress_handle(0x1000, pkt, sizeof pkt, sizeof pkt, &ctx);
        made.emplace_back(uid, static_cast<uint8_t>(i & 3));
    }
    qln_timer_cycle();
    auto expire = [](uint64_t uid, uint8_t group) {
        util_rwlock_wrlock(&g_smp_info.lock);
        qln_smp_group* g = qln_smp_group_stats_lookup(uid, group);
        util_rwlock_unlock(&g_smp_info.lock);
        if (g != nullptr) qln_smp_group_stats_timeout(g);
    };
    uint8_t out[40], in[1500];
    sockaddr_storage src{};
    uint64_t uid = 1ull << 32;  // the fresh streams' numbers, apart from the live ones'
    uint64_t expired = uid;
    constexpr uint64_t kBatch = 256;  // the fresh groups leave in batches, outside the timing
    for (auto _ : state) {
        ++uid;
        // Due before all the live groups or after them in turn: a walk from either end of the
        // timer list would pass them all every other time.
        smp(out, stream_uid(uid), static_cast<uint8_t>(uid & 3), (uid & 1) != 0 ? 240 : 10);
        qln_tx_data_inner(p.a, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&p.bAddr), p.len, 0, QLN_PKT_SMP);
        int n;
        do {
            socklen_t fl = sizeof src;
            n = qln_rx_data_inner(p.b, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&src), &fl, 0);
        } while (n == QLN_SDK_PKT);
        benchmark::DoNotOptimize(n);
        qln_timer_cycle();
        if (uid - expired == kBatch) {
            state.PauseTiming();
            for (; expired < uid; ) {
                ++expired;
                expire(stream_uid(expired), static_cast<uint8_t>(expired & 3));
            }
            state.ResumeTiming();
        }
    }
    for (; expired < uid; ) {
        ++expired;
        expire(stream_uid(expired), static_cast<uint8_t>(expired & 3));
    }
    state.counters["groups"] = static_cast<double>(g_smp_info.group_count);
    state.counters["refused"] = static_cast<double>(g_smp_info.refused_groups);
    for (const auto& m : made) expire(m.first, m.second);
    qln_timer_cycle();
    state.SetItemsProcessed(state.iterations());
}

// Head record for each header form: 4-byte version 1, full IPv4, full IPv6.
qln_head head_of(int form, sockaddr_storage* src, sockaddr_storage* dst) {
    qln_head h;
    memset(src, 0, sizeof *src);
    memset(dst, 0, sizeof *dst);
    int fam = form == 2 ? AF_INET6 : AF_INET;
    if (fam == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(src);
        auto* d = reinterpret_cast<sockaddr_in*>(dst);
        s->sin_family = d->sin_family = AF_INET;
        s->sin_port = htons(4000);
        d->sin_port = htons(5000);
        inet_pton(AF_INET, "127.0.0.1", &s->sin_addr);
        inet_pton(AF_INET, "10.0.0.2", &d->sin_addr);
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(src);
        auto* d = reinterpret_cast<sockaddr_in6*>(dst);
        s->sin6_family = d->sin6_family = AF_INET6;
        s->sin6_port = htons(4000);
        d->sin6_port = htons(5000);
        inet_pton(AF_INET6, "::1", &s->sin6_addr);
        inet_pton(AF_INET6, "2001:db8::2", &d->sin6_addr);
    }
    qln_init_head(&h, fam, 1200, 0, 0);
    if (form == 1) h.version = h.type = 2;
    qln_init_head_flag_without_opt(&h, fam == AF_INET6 ? 0x0810 : 0x0010);
    qln_init_head_overlay(&h, reinterpret_cast<sockaddr*>(src), reinterpret_cast<sockaddr*>(dst));
    return h;
}

void BM_head_build(benchmark::State& state) {
    sockaddr_storage s, d;
    int form = static_cast<int>(state.range(0));
    uint8_t buf[128];
    for (auto _ : state) {
        qln_head h = head_of(form, &s, &d);
        uint32_t n = qln_build_pkt_head(buf, qln_pkt_head_expect_len(&h), &h, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

void BM_head_parse(benchmark::State& state) {
    sockaddr_storage s, d;
    int form = static_cast<int>(state.range(0));
    qln_head h = head_of(form, &s, &d);
    uint8_t pkt[1500];
    uint32_t hl = qln_build_pkt_head(pkt, qln_pkt_head_expect_len(&h), &h, nullptr);
    memset(pkt + hl, 0x80, 1200);
    for (auto _ : state) {
        sockaddr_storage sender = s;
        qln_head p;
        uint32_t r = qln_chk_and_parse_pkt_head(3, pkt, hl + 1200, reinterpret_cast<sockaddr*>(&sender), &p, 0);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(BM_plain_loop)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_plain_getsockname_loop)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_sdk_loop)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_sdk_vs_plain_paired)->Arg(200)->Arg(1200)->UseRealTime();
// Argument: sampling groups live beside the fresh one; the 40,000 row is to stay within 1.5x of the 100 row.
BENCHMARK(BM_sdk_fresh_stream_live_groups)->Arg(100)->Arg(40000)->UseRealTime();
// Argument: 0 the 4-byte version-1 head, 1 a full IPv4 head, 2 a full IPv6 head.
BENCHMARK(BM_head_build)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_head_parse)->Arg(0)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
