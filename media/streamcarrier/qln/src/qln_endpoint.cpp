/*
 * Keeps the one global endpoint control record and runs the management thread that drives timers,
 * measurements, state reports and traceroute jobs. qln_endpoint_init fills the record, creates its
 * lock and starts the thread, which alternates qln_mgmt_pass with a sleep chosen by
 * qln_mgmt_idle_us until qln_endpoint_destroy clears the running flag. The accessors work on the
 * line tables of the same record. Apart from qln_get_multiline_sfu_index_v4 they take no lock
 * themselves, so callers bracket them with the lock functions, which are usable only between init
 * and destroy.
 */
#include "qln_endpoint.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qln_list.h"
#include "qln_measure.h"
#include "qln_report.h"

qln_endpoint_ctrl g_endpoint_ctrl;
qln_ec_ctrl_rec g_ec_ctrl;

namespace {

std::atomic<qln_thread_start_func> g_thread_start{nullptr};

// A family other than AF_INET maps to the IPv6 slot, so the result is a valid index for any input.
int endpoint_af_index(int family) { return family == AF_INET ? 0 : 1; }

// thread_state is 0 while the loop runs and goes back to -1 as the last step, which is what
// qln_endpoint_destroy waits for before it joins.
void* qln_mgmt_loop(void*) {
    util_thread_set_name("qln_sdk_mgmt");
    __atomic_store_n(&g_endpoint_ctrl.thread_state, 0, __ATOMIC_RELEASE);
    while (__atomic_load_n(&g_endpoint_ctrl.running, __ATOMIC_ACQUIRE)) {
        qln_mgmt_pass();
        util_mgmt_wait_us(qln_mgmt_idle_us());
    }
    __atomic_store_n(&g_endpoint_ctrl.thread_state, -1, __ATOMIC_RELEASE);
    return nullptr;
}

}  // namespace

void qln_set_thread_start_func(qln_thread_start_func f) { g_thread_start.store(f); }

// How long the management thread may sleep after a pass: until the earliest of
// the next SDK timer, the next SFU measurement and the next state report, 1 ms
// while traceroute jobs run or work is overdue. Starting a timer, a measurement
// or a report wakes it early, so an idle SDK does not poll. A test clock keeps
// the 1 ms pass: its time does not follow the wait.
int64_t qln_mgmt_idle_us(void) {
    const int64_t pass_us = 1000;
    if (util_mono_clock_is_set()) return pass_us;
    qln_rdlock_endpoint_ctrl();
    bool tracing = g_endpoint_ctrl.trace_jobs.first != nullptr;
    qln_unlock_endpoint_ctrl();
    if (tracing) return pass_us;
    int64_t due_us = qln_timer_next_due_us();
    int64_t sfu_ms = qln_sfu_measure_next_ms();
    // INT64_MAX means nothing is planned and is tested first, because multiplying it by 1000 would
    // overflow. With a timer due at 5,200,000 us, a measurement at 5,000 ms, no report and the
    // clock at 4,700,000 us, due_us drops to 5,000,000 and the wait is 300,000 us.
    if (sfu_ms != INT64_MAX && sfu_ms * 1000 < due_us) due_us = sfu_ms * 1000;
    int64_t ha_ms = ha_report_next_state_ms();
    if (ha_ms != INT64_MAX && ha_ms * 1000 < due_us) due_us = ha_ms * 1000;
    if (due_us == INT64_MAX) return QLN_MGMT_MAX_SLEEP_US;
    int64_t wait = due_us - util_get_cur_time_us(1);
    if (wait <= 0) return pass_us;
    return wait < QLN_MGMT_MAX_SLEEP_US ? wait : QLN_MGMT_MAX_SLEEP_US;
}

void qln_mgmt_pass(void) {
    int64_t now_ms = util_get_cur_time_us(1) / 1000;
    ha_report_state(now_ms);
    qln_kestrin_measure_check_process();
    qln_send_kestrin_measure(now_ms);
    // qln_trace_walk needs its caller to hold the write lock; the other steps run outside it.
    qln_wrlock_endpoint_ctrl();
    qln_trace_walk(now_ms);
    qln_unlock_endpoint_ctrl();
    qln_handle_kestrin_timeout(now_ms);
    util_task_cycle();
    qln_timer_cycle();
}

void qln_common_tbl_init(void) {
    for (auto& t : g_ec_ctrl.tbl) {
        t.items = nullptr;
        t.cnt = 0;
    }
}

void qln_common_tbl_destroy(void) {
    for (auto& t : g_ec_ctrl.tbl) {
        free(t.items);
        // With the pointer cleared, a second call frees null, which does nothing.
        t.items = nullptr;
        t.cnt = 0;
    }
}

// Fields the thread reads are filled in before it starts, so the order of the steps matters.
int qln_endpoint_init(void (*ha_notify)(void), qln_pkt_sendto_func sendto, qln_getsockname_func getname) {
    qln_endpoint_ctrl& ec = g_endpoint_ctrl;
    ec.eip_changed = 0;
    ec.line_cnt[0] = 1;
    ec.line_cnt[1] = 0;
    ec.multiline = 0;
    hlist_init(&ec.trace_jobs);
    ec.trace_result = nullptr;
    ec.thread_state = -1;
    ec.thread = pthread_t();
    qln_kestrin_ctrl_init();
    for (auto& fam : ec.lines)
        for (auto& l : fam) {
            l.net_type = 0;
            l.sock = -1;
            l.sock_id = -1;
        }
    ec.pkt_sendto = sendto;
    ec.getsockname = getname;
    qln_init_net_state(ha_notify);
    if (util_rwlock_init(&ec.lock) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "lock init failed.");
        return -1;
    }
    qln_common_tbl_init();
    for (auto& id : g_ec_ctrl.ids) id = -1;
    // Set before the thread exists, because the loop tests it first and would end at once on 0.
    __atomic_store_n(&ec.running, 1, __ATOMIC_RELEASE);
    ec.desc.entry = qln_mgmt_loop;
    ec.desc.arg = nullptr;
    qln_thread_start_func start = g_thread_start.load();
    int rc = start != nullptr ? start(&ec.desc, &ec.thread) : util_thread_create(&ec.desc, &ec.thread);
    // The tables and the lock are released here, since qln_endpoint_destroy returns early when
    // inited was not set.
    if (rc != 0) {
        QLN_LOG(UTIL_LOG_WARN, "edge ctrl interaction thread create failed");
        __atomic_store_n(&ec.running, 0, __ATOMIC_RELEASE);
        qln_common_tbl_destroy();
        util_rwlock_destroy(&ec.lock);
        return -1;
    }
    ec.inited = 1;
    QLN_LOG(UTIL_LOG_INFO, "qln endpoint init completed, tid: %llu", (unsigned long long)ec.thread);
    return 0;
}

void qln_endpoint_destroy(void) {
    qln_endpoint_ctrl& ec = g_endpoint_ctrl;
    QLN_LOG(UTIL_LOG_INFO, "qln endpoint destroy start");
    if (!ec.inited) return;
    // The order matters: clear the flag, wake the thread out of a sleep that can last
    // QLN_MGMT_MAX_SLEEP_US, then wait and join. After that no management pass can touch the jobs,
    // tables and lock released below.
    __atomic_store_n(&ec.running, 0, __ATOMIC_RELEASE);
    util_mgmt_wake();
    while (__atomic_load_n(&ec.thread_state, __ATOMIC_ACQUIRE) >= 0) util_sleep_ms(1);
    util_thread_join(ec.thread, nullptr);
    ec.thread = pthread_t();
    // Jobs still open are dropped with their results.
    while (hlist_node* n = hlist_pop_head(&ec.trace_jobs)) {
        qln_trace_job* job = reinterpret_cast<qln_trace_job*>(n);
        while (hlist_node* h = hlist_pop_head(&job->hops)) free(h);
        free(job);
    }
    qln_common_tbl_destroy();
    memset(ec.lines, 0, sizeof ec.lines);
    // The memset leaves sock at 0, which is a valid descriptor, so it is put back to -1.
    for (auto& fam : ec.lines)
        for (auto& l : fam) l.sock = -1;
    util_rwlock_destroy(&ec.lock);
    ec.inited = 0;
    QLN_LOG(UTIL_LOG_INFO, "qln endpoint destroy success");
}

void qln_rdlock_endpoint_ctrl(void) { util_rwlock_rdlock(&g_endpoint_ctrl.lock); }
void qln_wrlock_endpoint_ctrl(void) { util_rwlock_wrlock(&g_endpoint_ctrl.lock); }
void qln_unlock_endpoint_ctrl(void) { util_rwlock_unlock(&g_endpoint_ctrl.lock); }

qln_line_entry* qln_get_endpoint_ctrl_sfu_ip_tbl(int family, uint32_t index) {
    return index < QLN_MAX_LINES ? &g_endpoint_ctrl.lines[endpoint_af_index(family)][index] : nullptr;
}

uint32_t qln_get_endpoint_ctrl_net_line_cnt(int family) { return g_endpoint_ctrl.line_cnt[endpoint_af_index(family)]; }

qln_weight_info* qln_get_endpoint_ctrl_weight_info(int family, uint32_t index) {
    return index < QLN_MAX_LINES ? &g_endpoint_ctrl.weights[endpoint_af_index(family)][index] : nullptr;
}

uint32_t qln_get_endpoint_ctrl_is_multiline(void) { return g_endpoint_ctrl.multiline; }

// The counts are stored as given, even above QLN_MAX_LINES; line_index applies the cap when it
// searches.
void qln_set_ip_cnt_without_lock(uint32_t v4, uint32_t v6) {
    g_endpoint_ctrl.line_cnt[0] = v4;
    g_endpoint_ctrl.line_cnt[1] = v6;
    g_endpoint_ctrl.multiline = 2;
}

void qln_set_eip_chg_without_lock(void) { g_endpoint_ctrl.eip_changed = 1; }

void qln_set_sfu_measure_fd(int fd, int family) { g_endpoint_ctrl.lines[endpoint_af_index(family)][0].sock = fd; }

// Without a configured send function this fails the way sendto does, with -1 and errno set.
ssize_t qln_endpoint_ctrl_send(int sock, const void* buf, size_t len, int flags, const struct sockaddr* addr,
                               socklen_t addr_len) {
    if (g_endpoint_ctrl.pkt_sendto == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return g_endpoint_ctrl.pkt_sendto(sock, buf, len, flags, addr, addr_len);
}

int qln_endpoint_ctrl_get_sock_name(int sock, struct sockaddr* addr, socklen_t* len) {
    if (g_endpoint_ctrl.getsockname == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return g_endpoint_ctrl.getsockname(sock, addr, len);
}

// Takes the table index 0 or 1, not an address family. The first match wins, a stored count of 12
// still scans 8 entries, and 0xFFFFFFFF means no line matched.
static uint32_t line_index(int af, uint32_t net_type) {
    uint32_t cnt = g_endpoint_ctrl.line_cnt[af];
    if (cnt > QLN_MAX_LINES) cnt = QLN_MAX_LINES;
    for (uint32_t i = 0; i < cnt; ++i)
        if (g_endpoint_ctrl.lines[af][i].net_type == net_type) {
            QLN_LOG(UTIL_LOG_DBG, "find cur type: %u", net_type);
            return i;
        }
    return 0xFFFFFFFFu;
}

uint32_t qln_get_multiline_sfu_index_without_lock_v4(uint32_t net_type) { return line_index(0, net_type); }
uint32_t qln_get_multiline_sfu_index_without_lock_v6(uint32_t net_type) { return line_index(1, net_type); }

// For callers that do not hold the endpoint lock. The lines may change once it is released, so the
// index can be outdated on return.
uint32_t qln_get_multiline_sfu_index_v4(uint32_t net_type) {
    qln_rdlock_endpoint_ctrl();
    uint32_t idx = line_index(0, net_type);
    qln_unlock_endpoint_ctrl();
    return idx;
}

int qln_get_sfu_status(void) { return 1; }

extern "C" {

// Ignores its first argument: public_addr is filled with 0xFF bytes and the rest with zeros.
QLN_API void qln_get_ip_info(int, qln_line_info* out) {
    if (out == nullptr) return;
    memset(out, 0, sizeof *out);
    memset(out->public_addr, 0xFF, sizeof out->public_addr);
}

QLN_API int qln_get_ip_info_v1(int, int, qln_line_info_v1* out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    memset(out, 0, sizeof *out);
    memset(out->public_addr, 0xFF, sizeof out->public_addr);
    return 0;
}

QLN_API int qln_set_eip_localip(void) { return 0; }

QLN_API void qln_ec_changed_notify(void) {}

}  // extern "C"
