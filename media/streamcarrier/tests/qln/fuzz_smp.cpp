// libFuzzer target: the sampling and ETP processing of measured packets, sent
// and received, as the data path hands them over. An input is a run of
// records (a selector byte, a 2-byte length, the packet), so that the group
// statistics of earlier packets meet later ones; each packet sits in a buffer
// of exactly the capacity the call is told. The groups an input made expire
// at its end, through the expiry call, so that no input sees another's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "qln_list.h"
#include "qln_report.h"
#include "qln_smp.h"

namespace {

void sink(char**, char**, int) {}

bool checksum_ok(const uint8_t* p, uint32_t len) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        util_log_set_lvl(UTIL_LOG_BUTT);
        qln_timer_init();
        ha_report_init();
        set_ha_callback_func(sink);
        return qln_smp_init() == 0;
    }();
    if (!ready) return 0;
    std::vector<std::pair<uint64_t, uint8_t>> groups;
    sockaddr_in local4{};
    local4.sin_family = AF_INET;
    local4.sin_addr.s_addr = htonl(0xC0000207);
    sockaddr_in6 local6{};
    local6.sin6_family = AF_INET6;
    local6.sin6_addr = in6addr_loopback;
    size_t off = 0;
    while (off + 3 <= size) {
        uint8_t sel = data[off];
        uint32_t len = static_cast<uint32_t>(data[off + 1] << 8 | data[off + 2]);
        off += 3;
        if (len > size - off) len = static_cast<uint32_t>(size - off);
        // Room for the chunk the call may append, or exactly the packet.
        uint32_t cap = (sel & 0x08) ? len : len + 128;
        uint8_t* pkt = static_cast<uint8_t*>(malloc(cap == 0 ? 1 : cap));
        memcpy(pkt, data + off, len);
        off += len;
        if (len >= 17) {
            uint64_t uid = 0;
            for (int i = 4; i < 12; ++i) uid = uid << 8 | pkt[i];
            groups.emplace_back(uid, pkt[12]);
            groups.emplace_back(uid, pkt[16]);
        }
        if (sel & 0x20) {
            uint8_t id[16];
            memset(id, sel, sizeof id);
            qln_smp_set_instance_id(id);
        }
        qln_measure_ctx ctx{};
        ctx.time = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
        ctx.local = (sel & 0x10) ? reinterpret_cast<const sockaddr*>(&local6) : reinterpret_cast<const sockaddr*>(&local4);
        ctx.peer = ctx.local;
        uint32_t added;
        bool etp = sel & 0x02;
        if (sel & 0x01) {
            ctx.direction = 1;
            ctx.stage = (sel >> 2) & 1;
            ctx.pkt_type = etp ? 2 : 1;
            added = qln_smp_egress_handle(pkt, cap, len, &ctx);
        } else {
            ctx.direction = 0;
            ctx.stage = 1;
            added = qln_smp_ingress_handle(etp ? 0x2000 : 0x1000, pkt, cap, len, &ctx);
            if (added != 0 && !checksum_ok(pkt, len + added)) abort();
        }
        if (added != 0 && (added > cap - len || len < QLN_ETP_HEAD_LEN)) abort();
        free(pkt);
    }
    for (const auto& k : groups) {
        qln_smp_group* g = qln_smp_group_stats_lookup(k.first, k.second);
        if (g != nullptr) qln_smp_group_stats_timeout(g);
    }
    qln_timer_cycle();  // the destroyed timers are freed here
    return 0;
}
