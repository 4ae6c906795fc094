/*
 * Holds the access settings that other code reads: socket and address lines in g_endpoint_ctrl,
 * and TLS settings in g_tls_cfg, each group under its own lock. A new set of lines is checked
 * against the family of each socket, then written to per-family tables together with the line
 * counts, all within one hold of the write lock. TLS setters change the struct in place, while
 * qln_get_tls_config hands out a copy that its caller can read without the lock. The digest and
 * application-id functions give fixed answers, which decide how the send and receive paths in
 * qln_data.cpp behave.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qln_bytes.h"
#include "qln_endpoint.h"

// The lock is initialized statically, so it is already valid at load, before qln_tls_config_init
// has run.
qln_tls_cfg g_tls_cfg = {PTHREAD_RWLOCK_INITIALIZER, {1, "", "ECDHE-RSA-AES128-GCM-SHA256", 1}};
uint32_t g_acc_enable = 0;

namespace {

using qln_bytes::all_bytes;

const uint32_t kMaxParamLines = 16;

// A null address gives -1, which equals neither AF_INET nor AF_INET6.
int addr_family(const sockaddr* a) { return a != nullptr ? a->sa_family : -1; }

// One line as it will be stored, checked before anything is written.
struct PendingLine {
    int af;  // 0 IPv4, 1 IPv6
    // Points into the caller's ip_infos array, so it is valid only while qln_set_ip_infos runs.
    const qln_ip_info* info;
};

void copy_addr(uint8_t* dst, const sockaddr* a, int af) {
    if (af == 0) {
        memset(dst, 0, 16);
        if (a != nullptr) memcpy(dst, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    } else {
        memset(dst, 0, 16);
        if (a != nullptr) memcpy(dst, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, 16);
    }
}

}  // namespace

// Returns the address family on success, so callers can compare families without looking at the
// address again. An IPv6 address whose length covers only a sockaddr_in passes the first test but
// ends at the last error.
int qln_ip_addr_chk(const struct sockaddr* addr, uint32_t len) {
    if (addr == nullptr || len < sizeof(sockaddr_in)) {
        QLN_LOG(UTIL_LOG_ERR, "invalid input param ip_infos ip addrlen is err");
        return -1;
    }
    if (addr->sa_family == AF_INET) {
        // Both refused values read the same in either byte order, so no ntohl is needed.
        uint32_t ip = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr;
        if (ip == 0 || ip == 0xFFFFFFFFu) {
            QLN_LOG(UTIL_LOG_ERR, "invalid input param ip_infos ip is err");
            return -1;
        }
        return AF_INET;
    }
    if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
        if (all_bytes(b, 16, 0) || all_bytes(b, 16, 0xFF)) {
            QLN_LOG(UTIL_LOG_ERR, "invalid input param ip_infos ipv6 is err");
            return -1;
        }
        return AF_INET6;
    }
    QLN_LOG(UTIL_LOG_ERR, "addr or addrlen is err");
    return -1;
}

int qln_ip_param_chk(const ip_param* param) {
    if (param == nullptr || param->ip_infos == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "ip_param/ip_infos of ip_param is null");
        return -1;
    }
    if (param->num < 1 || param->num > kMaxParamLines) {
        QLN_LOG(UTIL_LOG_ERR, "sfu param num is err");
        return -1;
    }
    for (uint32_t i = 0; i < param->num; ++i) {
        const qln_ip_info& l = param->ip_infos[i];
        if (l.sockfd < 0 || l.net_type >= 65536u) {
            QLN_LOG(UTIL_LOG_ERR, "invalid input param ip_infos[%u] sockfd or net_type is err", i);
            return -1;
        }
        // Zero means "not given", so the mismatch test below applies only when both addresses are
        // present. A line with neither address is accepted.
        int pub = 0, priv = 0;
        if (l.public_addr != nullptr && (pub = qln_ip_addr_chk(l.public_addr, l.public_addr_len)) < 0) return -1;
        if (l.private_addr != nullptr && (priv = qln_ip_addr_chk(l.private_addr, l.private_addr_len)) < 0) return -1;
        if (pub != 0 && priv != 0 && pub != priv) {
            QLN_LOG(UTIL_LOG_ERR, "Public and private IP address types do not match");
            return -1;
        }
    }
    return 0;
}

// Takes no lock itself: qln_set_ip_infos calls it while already holding the write lock, and
// locking here would request it twice on that path.
void qln_set_kestrin_available_cb(void (*cb)(void)) { g_endpoint_ctrl.kestrin_available_cb = cb; }

// Replaces the lines in two passes, first collecting and then storing. The family comes from the
// socket itself, not from the addresses, which may both be null. Zero lines are accepted and set
// both counts to 0.
int qln_set_ip_infos(const ip_param* param) {
    if (param == nullptr || param->ip_infos == nullptr || param->num > kMaxParamLines) return -1;
    qln_wrlock_endpoint_ctrl();
    if (g_endpoint_ctrl.multiline != 0) {
        QLN_LOG(UTIL_LOG_ERR, "multiline and  single line Can't be mixed");
        qln_unlock_endpoint_ctrl();
        return -1;
    }
    // Every line is checked before any is stored, so a refusal leaves the tables as they were.
    PendingLine pending[kMaxParamLines];
    uint32_t n_pending = 0, cnt[2] = {0, 0};
    for (uint32_t i = 0; i < param->num; ++i) {
        const qln_ip_info& l = param->ip_infos[i];
        sockaddr_storage local{};
        socklen_t len = 28;
        int fam = -1;
        if (qln_endpoint_ctrl_get_sock_name(l.sockfd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
            fam = local.ss_family;
        if (fam != AF_INET && fam != AF_INET6) {
            QLN_LOG(UTIL_LOG_ERR, "sockfd type is err");
            qln_unlock_endpoint_ctrl();
            return -1;
        }
        int af = fam == AF_INET ? 0 : 1;
        // Once a family is full, its further lines are skipped rather than refused, and their
        // addresses are not compared. This also keeps k below QLN_MAX_LINES when the tables are
        // written.
        if (cnt[af] >= QLN_MAX_LINES) continue;
        if ((l.public_addr != nullptr && addr_family(l.public_addr) != fam) ||
            (l.private_addr != nullptr && addr_family(l.private_addr) != fam)) {
            QLN_LOG(UTIL_LOG_ERR, "ip_infos addr sa family is err");
            qln_unlock_endpoint_ctrl();
            return -1;
        }
        pending[n_pending++] = {af, &l};
        ++cnt[af];
    }

    qln_set_kestrin_available_cb(param->kestrin_available_cb);
    qln_set_multpath_kestrin_measure_cb(param->multipath_kestrin_measure_cb);
    // Each family is numbered on its own, in the caller's order: sockets of type IPv4, IPv6, IPv4
    // go to lines[0][0], lines[1][0] and lines[0][1].
    uint32_t idx[2] = {0, 0};
    for (uint32_t i = 0; i < n_pending; ++i) {
        int af = pending[i].af;
        const qln_ip_info& l = *pending[i].info;
        uint32_t k = idx[af]++;
        qln_line_entry& e = g_endpoint_ctrl.lines[af][k];
        qln_weight_info& w = g_endpoint_ctrl.weights[af][k];
        e.sock = l.sockfd;
        e.net_type = htonl(l.net_type);
        copy_addr(e.public_addr, l.public_addr, af);
        copy_addr(e.private_addr, l.private_addr, af);
        // The weight row repeats the line's address and net type at the same index, so both tables
        // must be filled together.
        memcpy(w.public_addr, e.public_addr, 16);
        w.net_type = e.net_type;
        if (af == 0) {
            QLN_LOG(UTIL_LOG_DBG, "sfu_init index[%u] ipv4 sockfd:%d, net type:%u", k, l.sockfd, l.net_type);
        } else {
            QLN_LOG(UTIL_LOG_DBG, "sfu_init index[%u] ipv6 sockfd:%d", k, l.sockfd);
        }
    }
    // The counts follow the rows, still under the write lock, so a reader holding the lock cannot
    // see a count that covers unwritten rows.
    qln_set_ip_cnt_without_lock(cnt[0], cnt[1]);
    qln_reset_kestrin_sequence();
    qln_set_eip_chg_without_lock();
    qln_unlock_endpoint_ctrl();
    QLN_LOG(UTIL_LOG_INFO, "set mutli connect sfu ip completed, multiline ipv4 count: %u, ipv6 count: %u", cnt[0],
            cnt[1]);
    return 0;
}

// Marks each line's socket as -1 and drops both callbacks. No descriptor is closed here; closing
// them stays with whoever opened them.
void qln_unset_ip_infos(void) {
    qln_wrlock_endpoint_ctrl();
    for (auto& fam : g_endpoint_ctrl.lines)
        for (auto& l : fam) l.sock = -1;
    g_endpoint_ctrl.kestrin_available_cb = nullptr;
    g_qln_kestrin.multipath_notify = nullptr;
    qln_unlock_endpoint_ctrl();
}

int qln_init_access_ip_info(void) { return 0; }

/* ---- TLS settings ---- */

static void tls_defaults(qln_tls_settings* s) {
    // Clearing the whole struct first leaves no old path behind. The flags and cipher name set
    // next are the same as in the static initializer of g_tls_cfg.
    memset(s, 0, sizeof *s);
    s->tls_enable = 1;
    snprintf(s->cipher_list, sizeof s->cipher_list, "%s", "ECDHE-RSA-AES128-GCM-SHA256");
    s->cert_check_enable = 1;
}

int qln_tls_config_init(void) { return util_rwlock_init(&g_tls_cfg.lock) == 0 ? 0 : -1; }

// The reset runs after the lock is gone, so no other thread may be using the TLS settings when
// this is called.
void qln_tls_config_uninit(void) {
    util_rwlock_destroy(&g_tls_cfg.lock);
    tls_defaults(&g_tls_cfg.cfg);
}

int qln_tls_set_ca_path(const char* path, uint32_t len) {
    util_rwlock_wrlock(&g_tls_cfg.lock);
    // The length must match the string exactly and leave room for the terminator: "/a/b" with len
    // 4 passes, with len 5 or 3 it is refused. A refusal also clears the path set earlier.
    bool ok = path != nullptr && len != 0 && len <= 1023 && strnlen(path, 1024) == len;
    if (ok) {
        memcpy(g_tls_cfg.cfg.ca_path, path, len);
        g_tls_cfg.cfg.ca_path[len] = '\0';
        util_rwlock_unlock(&g_tls_cfg.lock);
        QLN_LOG(UTIL_LOG_INFO, "set ca path completed.");
        return 0;
    }
    g_tls_cfg.cfg.ca_path[0] = '\0';
    util_rwlock_unlock(&g_tls_cfg.lock);
    QLN_LOG(UTIL_LOG_ERR, "ca_path param is illegal, not use tls");
    // Set after the unlock and the log call, so that neither can overwrite it.
    errno = EINVAL;
    return -1;
}

void qln_set_tls_enable_inner(uint8_t enable, int take_lock) {
    if (enable == 0) QLN_LOG(UTIL_LOG_WARN, "set connection to access/ec without tls, high security risk");
    // Pass 0 for take_lock only when the caller already holds the write lock. Any nonzero enable
    // is stored as 1.
    if (take_lock) util_rwlock_wrlock(&g_tls_cfg.lock);
    g_tls_cfg.cfg.tls_enable = enable != 0;
    if (take_lock) util_rwlock_unlock(&g_tls_cfg.lock);
}

void qln_set_cert_check_enable_inner(uint8_t enable, int take_lock) {
    if (take_lock) util_rwlock_wrlock(&g_tls_cfg.lock);
    g_tls_cfg.cfg.cert_check_enable = enable != 0;
    if (take_lock) util_rwlock_unlock(&g_tls_cfg.lock);
    QLN_LOG(UTIL_LOG_INFO, "set tls cert check enable: %hhu", (unsigned char)(enable != 0));
}

void qln_get_tls_config(qln_tls_settings* out) {
    if (out == nullptr) return;
    util_rwlock_rdlock(&g_tls_cfg.lock);
    *out = g_tls_cfg.cfg;
    util_rwlock_unlock(&g_tls_cfg.lock);
}

// Relaxed order is enough for the value alone; it does not make other writes visible to the thread
// that reads it.
void qln_set_acc_enable(uint32_t value) { __atomic_store_n(&g_acc_enable, value, __ATOMIC_RELAXED); }
uint32_t qln_get_acc_enable(void) { return __atomic_load_n(&g_acc_enable, __ATOMIC_RELAXED); }

/* ---- services this system does not carry ---- */

int qln_init_hmac(void) { return 0; }
int qln_set_hmac(const void*, uint32_t) { return 0; }
int qln_prase_hmac(const void*, uint32_t) { return 0; }
void qln_destroy_hmac(void) {}
uint32_t qln_get_hmac_id(void) { return 128; }

int qln_get_hmac_key(const void*, qln_hmac_key* key) {
    if (key != nullptr) {
        // The key is filled in even though the call fails, so a caller that ignores the result
        // finds length 0 and the id qln_get_hmac_id returns.
        key->hmac_id = 128;
        key->key_len = 0;
    }
    return -1;
}

int qln_get_hmac_key_by_hmacid(const void*, uint32_t, qln_hmac_key* key) { return qln_get_hmac_key(nullptr, key); }
// Because this fails, qln_smp_cal_hmac returns -1 whenever it gets as far as computing a digest.
int cal_hmac_sha256_digest(const void*, uint32_t, uint8_t*) { return -1; }
int cal_hmac_sha256_digest_by_hmac_id(uint32_t, const void*, uint32_t, uint8_t*) { return -1; }
void qln_set_appid_inner(uint32_t) {}
// This is 0xFFFFFF + 1, just over the limit tested in qln_data.cpp, so calls there with kestrin 1
// are refused at that test.
uint32_t qln_get_appid(void) { return 16777216u; }
void qln_set_pkt_stats(int, int, uint32_t, uint64_t) {}
void qln_init_net_state(void (*)(void)) {}
void qln_set_net_state(int) {}
void qln_set_acquired_kestirn_time(void) {}
void qln_init_acquire_kestrin_time(void) {}
void qln_handle_kestrin_timeout(int64_t) {}
