/*
 * Keeps a global table of kestrin lines, split by address family, and answers queries about node
 * addresses, weights, reachability and RTT. qln_kestrin_ctrl_init fills in the defaults and has to
 * run before the setters, because it wipes the whole table. Lookups turn the family into index 0
 * or 1, and many then check the line and node numbers before touching the arrays. Bulk updates and
 * the address match take the endpoint control lock, which the table shares with g_endpoint_ctrl,
 * whereas the small accessors return or change entries without taking it. The exported RTT
 * functions also depend on g_qln_inst_ptr being set.
 */
#include <errno.h>
#include <string.h>

#include "qln_endpoint.h"

qln_kestrin g_qln_kestrin;
qln_inst g_qln_inst;
// Null means not initialised, which is what the exported RTT functions test. volatile forces a
// fresh read each time but does not order writes to other data.
qln_inst* volatile g_qln_inst_ptr = nullptr;

namespace {
// Any family other than AF_INET selects the IPv6 half, AF_UNSPEC included.
int af_index(int family) { return family == AF_INET ? 0 : 1; }
// The parameter is unsigned, so a negative index converted by the caller becomes huge and fails
// this one comparison.
bool line_ok(uint32_t line) { return line < QLN_MAX_LINES; }
}  // namespace

// The memset also clears the line counts and both notify callbacks, so callbacks must be
// registered after this call. The loops then set the defaults that are not zero: without them a
// selection would read as node 0 and fc_percent would be 0, which makes
// qln_kestrin_escape_by_hash-style checks escape every hash.
void qln_kestrin_ctrl_init(void) {
    memset(&g_qln_kestrin, 0, sizeof g_qln_kestrin);
    for (int af = 0; af < 2; ++af) {
        for (auto& kl : g_qln_kestrin.lines[af]) {
            for (auto& s : kl.selection) s = -1;
            if (af == 1)
                for (auto& n : kl.nodes) n.addr_kind = 3;
            kl.weight[0] = 255;
            kl.measure_window[0] = kl.measure_window[1] = 10;
            for (auto& row : kl.fc_percent)
                for (auto& p : row) p = 100.0;
        }
    }
}

// Returns a pointer into the global table, not a copy, so writes through it change shared state.
// Null means the line is out of range.
qln_kestrin_line* qln_ec_ctrl_get_kestrin_info(int family, uint32_t line) {
    return line_ok(line) ? &g_qln_kestrin.lines[af_index(family)][line] : nullptr;
}

uint8_t* qln_ec_ctrl_get_kestrin_weight(int family, uint32_t line) {
    qln_kestrin_line* kl = qln_ec_ctrl_get_kestrin_info(family, line);
    return kl != nullptr ? kl->weight : nullptr;
}

void qln_ec_ctrl_set_kestrin_weight(int family, uint32_t line, uint32_t node, uint8_t weight) {
    qln_kestrin_line* kl = qln_ec_ctrl_get_kestrin_info(family, line);
    if (kl != nullptr && node < QLN_MAX_KESTRIN_NODES) kl->weight[node] = weight;
}

// An out-of-range line gives 0, the same answer as a line without nodes.
uint16_t qln_ec_ctrl_get_kestrin_cnt(int family, uint32_t line) {
    qln_kestrin_line* kl = qln_ec_ctrl_get_kestrin_info(family, line);
    return kl != nullptr ? kl->node_cnt : 0;
}

uint32_t qln_get_kestrin_net_cnt(int family) { return g_qln_kestrin.line_cnt[af_index(family)]; }

// Both counts change under one write lock, so a reader holding the lock never sees a new IPv4
// count beside an old IPv6 one.
void qln_updata_ec_kestrin_net_cnt(uint32_t v4, uint32_t v6) {
    qln_wrlock_endpoint_ctrl();
    g_qln_kestrin.line_cnt[0] = v4;
    g_qln_kestrin.line_cnt[1] = v6;
    qln_unlock_endpoint_ctrl();
    QLN_LOG(UTIL_LOG_INFO, "success updata ipv4 cnt:%u, ipv6 cnt:%u", v4, v6);
}

// Only the masks are cleared; nodes and weights stay. qln_kestrin_reachable_address_get then finds
// nothing until bits are set again.
void qln_set_kestrin_unreachable(void) {
    qln_wrlock_endpoint_ctrl();
    for (auto& fam : g_qln_kestrin.lines)
        for (auto& kl : fam) memset(kl.reachable, 0, sizeof kl.reachable);
    qln_unlock_endpoint_ctrl();
}

void qln_reset_kestrin_sequence_by_af(int family) {
    for (auto& kl : g_qln_kestrin.lines[af_index(family)])
        for (auto& st : kl.local) st.seq = 0;
}

void qln_reset_kestrin_sequence(void) {
    qln_reset_kestrin_sequence_by_af(AF_INET);
    qln_reset_kestrin_sequence_by_af(AF_INET6);
}

// Takes the table index (0 or 1), not an address family. Both counts are clamped first because
// they bound array indexes. Counts of 2 and 3, if not clamped, clear six local entries, sequence
// numbers included, and mark three endpoint lines as needing a report. The lock spans both loops
// so that the two tables change together.
static void reset_report_status(int af, uint32_t kestrin_cnt, uint32_t line_cnt) {
    if (kestrin_cnt > QLN_MAX_LINES) kestrin_cnt = QLN_MAX_LINES;
    if (line_cnt > QLN_MAX_LINES) line_cnt = QLN_MAX_LINES;
    qln_wrlock_endpoint_ctrl();
    for (uint32_t k = 0; k < kestrin_cnt; ++k)
        for (uint32_t l = 0; l < line_cnt; ++l) memset(&g_qln_kestrin.lines[af][k].local[l], 0, sizeof(qln_kestrin_report_state));
    for (uint32_t l = 0; l < line_cnt; ++l) {
        g_endpoint_ctrl.lines[af][l].report_needed = 1;
        g_endpoint_ctrl.lines[af][l].report_status = 0;
    }
    qln_unlock_endpoint_ctrl();
}

void qln_ec_ctrl_reset_report_status_v4(uint32_t kestrin_cnt, uint32_t line_cnt) {
    reset_report_status(0, kestrin_cnt, line_cnt);
    QLN_LOG(UTIL_LOG_DBG, "clear qln ec ctrl ipv4 report status");
}

void qln_ec_ctrl_reset_report_status_v6(uint32_t kestrin_cnt, uint32_t line_cnt) {
    reset_report_status(1, kestrin_cnt, line_cnt);
    QLN_LOG(UTIL_LOG_DBG, "clear qln ec ctrl ipv6 report status");
}

void qln_set_kestrin_measure_cb(qln_kestrin_cb cb) { g_qln_kestrin.reachable_notify = cb; }
void qln_set_multpath_kestrin_measure_cb(qln_kestrin_cb cb) { g_qln_kestrin.multipath_notify = cb; }
qln_kestrin* get_g_qln_kestrin(void) { return &g_qln_kestrin; }

int qln_set_kestrin_measure_window(uint16_t* windows, uint16_t value) {
    if (windows == nullptr) return -1;
    windows[0] = windows[1] = value;
    return 0;
}

// Maps the hash to a position from 0.00 to 99.99 and stays on the kestrin path only if the
// percentage is above it. Hash 123456 gives 3456, so 34.56: 50 percent stays, 30 percent escapes.
// 100 never escapes and 0 always does. Equal hashes get equal answers while the percentage is
// unchanged, and bad indexes count as escape.
bool is_qln_kestrin_escape_by_hash(uint32_t hash, uint32_t local, uint32_t kline, uint32_t node, int family) {
    if (!line_ok(local) || !line_ok(kline) || node >= QLN_MAX_KESTRIN_NODES) return true;
    double position = static_cast<double>(hash % 10000u) / 100.0;
    double percent = g_qln_kestrin.lines[af_index(family)][kline].fc_percent[local][node];
    if (percent > position) {
        QLN_LOG(UTIL_LOG_DBG,
                "hash: %u, src_idx: %u, dst_idx: %u, kestrin_idx: %u, af: %d , fc_percent: %.2f, not escape", hash,
                local, kline, node, family, percent);
        return false;
    }
    QLN_LOG(UTIL_LOG_DBG, "hash: %u, src_idx: %u, dst_idx: %u, kestrin_idx: %u, af: %d , fc_percent: %.2f, escape!",
            hash, local, kline, node, family, percent);
    return true;
}

void set_qln_fc_percent_by_measure_rsp(const uint8_t* rsp, double percent, uint32_t local, uint32_t kline,
                                       uint32_t node, int family) {
    if (rsp == nullptr || !line_ok(local) || !line_ok(kline) || node >= QLN_MAX_KESTRIN_NODES) return;
    double& slot = g_qln_kestrin.lines[af_index(family)][kline].fc_percent[local][node];
    unsigned short s = static_cast<unsigned short>(local), d = static_cast<unsigned short>(kline),
                   k = static_cast<unsigned short>(node);
    // Bit 0x08 of the first byte says whether the feedback percentage applies. Without it the slot
    // returns to 100, so an earlier reduction does not linger.
    if (rsp[0] & 0x08) {
        slot = percent;
        QLN_LOG(UTIL_LOG_DBG, "src_idx: %hu, dst_idx: %hu, kestrin_idx: %hu, af: %d , fc_percent: %.2f, set by feedback!",
                s, d, k, family, slot);
    } else {
        slot = 100.0;
        QLN_LOG(UTIL_LOG_DBG, "src_idx: %hu, dst_idx: %hu, kestrin_idx: %hu, af: %d , fc_percent: %.2f, reset to 100!",
                s, d, k, family, slot);
    }
}

// Searches kestrin lines first and local lines within each, and returns the first hit. On failure
// out is left untouched.
int qln_kestrin_reachable_address_get(int family, struct sockaddr_storage* out) {
    if (out == nullptr) return -1;
    int af = af_index(family);
    uint32_t lines = qln_get_endpoint_ctrl_net_line_cnt(family);
    if (lines > QLN_MAX_LINES) lines = QLN_MAX_LINES;
    for (auto& kl : g_qln_kestrin.lines[af]) {
        for (uint32_t l = 0; l < lines; ++l) {
            uint16_t mask = kl.reachable[l] & 0x03FF;
            // This skip is required: __builtin_ctz is undefined for zero. Otherwise the lowest set
            // bit picks the node, so mask 0x0014 selects node 2.
            if (mask == 0) continue;
            const qln_kestrin_node& n = kl.nodes[__builtin_ctz(mask)];
            memset(out, 0, sizeof *out);
            if (af == 0) {
                auto* sin = reinterpret_cast<sockaddr_in*>(out);
                sin->sin_family = AF_INET;
                // The port is copied without conversion, so nodes must hold it in network order.
                sin->sin_port = n.port;
                memcpy(&sin->sin_addr, n.addr, 4);
            } else {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
                sin6->sin6_family = AF_INET6;
                sin6->sin6_port = n.port;
                memcpy(&sin6->sin6_addr, n.addr, 16);
            }
            return 0;
        }
    }
    return -1;
}

// Compares the address alone, not the port. The family argument decides how src is cast, so it
// must match the structure really passed in.
bool is_kestrin_measure_resp(int family, const struct sockaddr* src) {
    if (src == nullptr) return false;
    int af = af_index(family);
    const uint8_t* addr = af == 0 ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(src)->sin_addr)
                                  : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(src)->sin6_addr);
    size_t len = af == 0 ? 4 : 16;
    bool found = false;
    qln_rdlock_endpoint_ctrl();
    for (uint32_t k = 0; k < QLN_MAX_LINES && !found; ++k) {
        const qln_kestrin_line& kl = g_qln_kestrin.lines[af][k];
        for (uint32_t n = 0; n < kl.node_cnt && n < QLN_MAX_KESTRIN_NODES; ++n)
            if (memcmp(kl.nodes[n].addr, addr, len) == 0) {
                // Leaves through the flag instead of returning, so that the lock is released at
                // the single exit below; the flag also ends the outer loop.
                found = true;
                break;
            }
    }
    qln_unlock_endpoint_ctrl();
    return found;
}

// Takes no lock itself, so the caller must already hold it. Serves IPv4 and node 0 only, and
// writes out only after every check has passed.
int qln_get_kestrin_trace_without_lock(struct sockaddr_in* out, uint32_t net_type) {
    uint32_t idx = qln_get_multiline_sfu_index_without_lock_v4(net_type);
    if (out == nullptr || idx > 7) return -1;
    const qln_kestrin_line& kl = g_qln_kestrin.lines[0][idx];
    uint32_t a;
    memcpy(&a, kl.nodes[0].addr, 4);
    if (kl.nodes[0].port == 0 || a == 0 || kl.selection[0] == 0) return -1;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = kl.nodes[0].port;
    out->sin_addr.s_addr = a;
    return 0;
}

int qln_get_kestrin(void) { return -1; }
int qln_multicast_get_kestrin(void) { return -1; }
// A return of 0 comes with a null pointer, so callers have to test the pointer as well as the
// result.
int qln_get_edge_bitmap(void** out) {
    if (out != nullptr) *out = nullptr;
    return 0;
}
void qln_update_kestrin_nodes(void) {}
int qln_get_offset_with_kestrin(void) { return -1; }
void qln_kestrin_measure_check_process(void) {}
void qln_send_kestrin_measure(int64_t) {}

/* ---- exported RTT queries ---- */

extern "C" QLN_API int qln_get_rtt_to_sfu(uint32_t* sfu_ip, uint32_t* rtt_ms) {
    if (sfu_ip == nullptr || rtt_ms == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "parameter sfu_ip/rtt_ms is null");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "please use get_rtt_to_sfu after qln_init");
        errno = EFAULT;
        return -1;
    }
    qln_sfu_rtt_info info{};
    if (qln_get_rtt_to_sfu_inner(&info) != 0) return -1;
    *sfu_ip = info.addr[0];
    *rtt_ms = info.rtt_ms;
    return 0;
}

// Hands the caller's structure straight to the inner query and returns its result unchanged, while
// qln_get_rtt_to_sfu turns any nonzero result into -1.
extern "C" QLN_API int qln_get_rtt_to_sfu_v1(qln_sfu_rtt_info* sfu_rtt) {
    if (sfu_rtt == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "parameter sfu_rtt null");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "please use get_rtt_to_sfu after qln_init");
        errno = EFAULT;
        return -1;
    }
    return qln_get_rtt_to_sfu_inner(sfu_rtt);
}

// Valid arguments after initialisation still end in -1 with EOPNOTSUPP, and the table is never
// written.
extern "C" QLN_API int qln_get_rtt_to_edge(qln_edge_rtt_info* qln_info_tbl, uint32_t cnt) {
    if (qln_info_tbl == nullptr || cnt == 0) {
        QLN_LOG(UTIL_LOG_ERR, "parameter qln_info_tbl/cnt is null or 0");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "please use get_rtt_to_edge after qln_init");
        errno = EFAULT;
        return -1;
    }
    errno = EOPNOTSUPP;
    return -1;
}

extern "C" QLN_API int qln_get_rtt_to_edge_v1(qln_edge_rtt_info* rtt_info, uint32_t cnt) {
    if (rtt_info == nullptr || cnt == 0) {
        QLN_LOG(UTIL_LOG_ERR, "parameter rtt_info/cnt is null or 0");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "please use qln_get_rtt_to_edge_v1 after qln_init");
        errno = EFAULT;
        return -1;
    }
    // Not offered: a failure, like qln_get_rtt_to_edge, rather than a success with nothing filled.
    errno = EOPNOTSUPP;
    return -1;
}
