// libFuzzer target: the sampling table as many senders fill it over time. The
// table, its timers and its per-sender shares live across inputs, as they do
// across the datagrams of a running SDK; an input is a run of records, each
// one or many sampled packets (fresh or known streams, any period, from one
// of a few hundred addresses, sent or received), an ETP packet of a group, an
// expiry of a group, or a turn of the timer service. After every input the
// table's counts must agree and stay within their bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qln_report.h"
#include "qln_smp.h"

namespace {

void sink(char**, char**, int) {}

constexpr uint32_t kSenders = 300;  // enough shares to fill the whole table

sockaddr_in6 g_senders[kSenders];
sockaddr_in g_local;

const sockaddr* sender(uint32_t i) {
    const sockaddr_in6& a = g_senders[i % kSenders];
    return reinterpret_cast<const sockaddr*>(&a);
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint32_t take(const uint8_t*& p, const uint8_t* end, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | (p < end ? *p++ : 0);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        util_log_set_lvl(UTIL_LOG_BUTT);
        qln_timer_init();
        ha_report_init();
        set_ha_callback_func(sink);
        for (uint32_t i = 0; i < kSenders; ++i) {
            sockaddr_in6& a = g_senders[i];
            a.sin6_family = i % 3 == 0 ? AF_INET6 : AF_INET;
            if (a.sin6_family == AF_INET) {
                sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&a);
                v4->sin_addr.s_addr = htonl(0x0A000000u + i / 7);
                v4->sin_port = htons(static_cast<uint16_t>(4000 + i % 7));
            } else {
                a.sin6_addr = in6addr_loopback;
                a.sin6_addr.s6_addr[0] = static_cast<uint8_t>(i);
                a.sin6_port = htons(5000);
            }
        }
        g_local.sin_family = AF_INET;
        g_local.sin_addr.s_addr = htonl(0xC0000207);
        return qln_smp_init() == 0;
    }();
    if (!ready) return 0;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
        const uint32_t op = take(p, end, 1);
        const uint32_t who = take(p, end, 2);
        const uint64_t uid = take(p, end, 2);  // a small space, so that known streams come back
        const uint8_t group = static_cast<uint8_t>(take(p, end, 1));
        const uint8_t period = static_cast<uint8_t>(take(p, end, 1));
        const uint32_t count = (op & 0x80) ? take(p, end, 1) + 1 : 1;
        qln_measure_ctx ctx{};
        ctx.local = reinterpret_cast<const sockaddr*>(&g_local);
        ctx.peer = sender(who);
        ctx.time = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
        switch (op & 0x07) {
            case 0:
            case 1:
            case 2: {
                // Sampled packets: received (0), sent before (1) or after (2) the overlay header.
                uint8_t pkt[QLN_SMP_HEADER_LEN + 12] = {0xFF, 0xAB, 7, 0x21};
                for (uint32_t i = 0; i < count; ++i) {
                    put64(pkt + 4, uid + static_cast<uint64_t>(i) * 0x10001);
                    pkt[12] = static_cast<uint8_t>(group + i);
                    pkt[13] = period;
                    pkt[QLN_SMP_HEADER_LEN] = 0x80;
                    qln_measure_ctx c = ctx;
                    if ((op & 0x07) == 0) {
                        qln_smp_ingress_handle(0x1000, pkt, sizeof pkt, sizeof pkt, &c);
                    } else {
                        c.direction = 1;
                        c.pkt_type = 1;
                        c.stage = (op & 0x07) - 1;
                        qln_smp_egress_handle(pkt, sizeof pkt, sizeof pkt, &c);
                    }
                }
                break;
            }
            case 3: {
                // An ETP head of the group with room for a chunk: the receiving node's, or the sending one's.
                uint8_t pkt[QLN_ETP_HEAD_LEN + QLN_ETP_SEND_CHUNK_LEN] = {0xFF, 0xAC, 6, 0x21};
                put64(pkt + 4, uid);
                pkt[16] = group;
                pkt[17] = period;
                if (op & 0x08) {
                    ctx.direction = 1;
                    ctx.stage = 1;
                    ctx.pkt_type = 2;
                    qln_smp_egress_handle(pkt, sizeof pkt, QLN_ETP_HEAD_LEN, &ctx);
                } else {
                    qln_smp_ingress_handle(0x2000, pkt, sizeof pkt, QLN_ETP_HEAD_LEN, &ctx);
                }
                break;
            }
            case 4: {
                qln_smp_group* g = qln_smp_group_stats_lookup(uid, group);
                if (g != nullptr) qln_smp_group_stats_timeout(g);
                break;
            }
            default:
                qln_timer_cycle();
                break;
        }
    }
    qln_timer_cycle();
    // Counts agree and stay within bounds.
    uint32_t entries = 0;
    for (uint32_t b = 0; b < g_smp_info.groups.count; ++b) entries += g_smp_info.groups.buckets[b].list.count;
    if (g_smp_info.group_count != entries || g_smp_info.group_count > QLN_SMP_MAX_GROUPS) abort();
    for (uint32_t i = 0; i < kSenders; i += 37)
        if (qln_smp_sender_groups(sender(i)) > QLN_SMP_MAX_GROUPS_PER_SENDER) abort();
    return 0;
}
