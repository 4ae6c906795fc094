/* Starting and stopping the SDK and its configuration entry points. */
#include <errno.h>
#include <string.h>

#include "qln_data.h"
#include "qln_endpoint.h"
#include "qln_measure.h"
#include "qln_multicast.h"
#include "qln_report.h"
#include "qln_smp.h"

// Has to stay a string literal, because kBanner joins it to its neighbours at compile time.
#define QLN_SDK_VERSION "7.2.0.304"

namespace {

// Date and time are those of compiling this source file, so a rebuild that skips it keeps the old
// stamp. qln_get_version hands out this array itself, which lives as long as the program and is
// not to be freed by the host.
const char kBanner[] = "QlnSdk Terminal " QLN_SDK_VERSION " [" __DATE__ " " __TIME__ "]";

// The pointer alone tells a running SDK from a stopped one; ref_cnt is not consulted.
bool started() { return g_qln_inst_ptr != nullptr; }

// Puts the instance back to its stopped state after a failed start or the last destroy. The host's
// log function is not reset here, so it stays installed.
void clear_inst() {
    g_qln_inst.ref_cnt = 0;
    g_qln_inst.pkt_sendto = nullptr;
    g_qln_inst.pkt_recvfrom = nullptr;
    g_qln_inst.getsockname = nullptr;
    g_qln_inst.cfg_state = 1;
    g_qln_inst_ptr = nullptr;
}

// Steps of a start, undone in reverse when a later one fails.
enum Step { kNone, kReport, kVersionLock, kClock, kTasks, kMulticast, kTimer, kTls, kSfu, kSmp, kHmac };

// Takes the last step that succeeded and undoes that step and those below it. With done = kTasks,
// the multicast, timer, TLS, SFU, SMP and HMAC lines are skipped, and the tasks, version list,
// clock and reports are taken down. A new step needs its place in the enum, in qln_init and here.
void undo(int done) {
    if (done >= kHmac) qln_destroy_hmac();
    // Sampling groups own timers, which group_free destroys, so this must come before
    // qln_timer_uinit.
    if (done >= kSmp) qln_destroy_smp();
    if (done >= kSfu) qln_destroy_sfu_measure();
    if (done >= kTls) qln_tls_config_uninit();
    if (done >= kTimer) qln_timer_uinit();
    if (done >= kMulticast) qln_multicast_list_storage_destroy();
    if (done >= kTasks) util_task_deinit();
    if (done >= kVersionLock) {
        // The list is emptied while its lock still exists.
        qln_clear_version_list(0);
        util_rwlock_destroy(&g_qln_inst.peer_versions_lock);
    }
    // The clock is started after the version lock but stopped after the list is cleared, so this
    // one pair does not follow the strict reverse order.
    if (done >= kClock) util_clock_deinit();
    g_qln_inst.last_sweep_us = 0;
    if (done >= kReport) ha_report_uninit();
}

}  // namespace

extern "C" {

// Returns 0 when the SDK runs and -1 when it does not. The first call does the start; a later call
// while running only adds a user, and each successful call is to be paired with one qln_destroy.
QLN_API int qln_init(const qln_cbs* cbs) {
    if (cbs == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "invalid input param, cbs is null");
        return -1;
    }
    // The callbacks passed by a second caller are not looked at: those of the first start stay in
    // use.
    if (started()) {
        ++g_qln_inst.ref_cnt;
        return 0;
    }
    // From here started() answers true although the steps below have yet to run, so a failing path
    // has to pass through clear_inst.
    g_qln_inst_ptr = &g_qln_inst;
    // Installed before the callbacks are checked, so that a message about a missing one can
    // already reach the host.
    if (cbs->log_func != nullptr) util_log_set_output_func(cbs->log_func);
    g_qln_inst.pkt_sendto = cbs->pkt_sendto;
    g_qln_inst.pkt_recvfrom = cbs->pkt_recvfrom;
    g_qln_inst.getsockname = cbs->getsockname;
    // Picks the first missing callback in this order; if two are missing, only the first is named
    // in the log.
    const char* missing = cbs->pkt_sendto == nullptr     ? "pkt_sendto"
                          : cbs->pkt_recvfrom == nullptr ? "pkt_recvfrom"
                          : cbs->getsockname == nullptr  ? "getsockname"
                                                         : nullptr;
    if (missing != nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "invalid input param, %s not set", missing);
        clear_inst();
        return -1;
    }
    // Moves on only after a step has succeeded. A step that fails is therefore not undone by undo
    // and has to leave nothing behind itself.
    int done = kNone;
    // The loop runs once; it gives the steps a common way out, where break leads to undo and
    // clear_inst.
    do {
        if (ha_report_init() != 0) break;
        done = kReport;
        hlist_init(&g_qln_inst.peer_versions);
        if (util_rwlock_init(&g_qln_inst.peer_versions_lock) != 0) {
            QLN_LOG(UTIL_LOG_ERR, "fd_version_list_lock lock init failed");
            break;
        }
        done = kVersionLock;
        if (util_clock_init() != 0) {
            QLN_LOG(UTIL_LOG_ERR, "init clock failed");
            break;
        }
        done = kClock;
        // Needs the clock started just above; sweeps are counted from the start of the SDK.
        g_qln_inst.last_sweep_us = util_get_cur_time_us(1);
        QLN_LOG(UTIL_LOG_BUTT, "sdk version: %s", kBanner);
        util_task_init();
        done = kTasks;
        if (qln_multicast_list_storage_init() != 0) {
            QLN_LOG(UTIL_LOG_ERR, "qln_multicast_list_storage_init failed.");
            break;
        }
        done = kMulticast;
        // Must precede qln_smp_init, since sampling groups create timers.
        if (qln_timer_init() != 0) break;
        done = kTimer;
        if (qln_tls_config_init() != 0) break;
        done = kTls;
        if (qln_init_sfu_measure(cbs->pkt_sendto, cbs->getsockname) != 0) break;
        done = kSfu;
        if (qln_smp_init() != 0) {
            QLN_LOG(UTIL_LOG_ERR, "qln_smp_init failed.");
            break;
        }
        done = kSmp;
        if (qln_init_hmac() != 0) {
            QLN_LOG(UTIL_LOG_ERR, "qln_init_hmac failed.");
            break;
        }
        // The endpoint comes last and has no step of its own: if its start fails, undo(kHmac)
        // takes down the rest but does not call qln_endpoint_destroy.
        done = kHmac;
        // The availability notice is kept by nobody in this system (the net-state hook is empty).
        if (qln_endpoint_init(nullptr, cbs->pkt_sendto, cbs->getsockname) != 0) break;
        qln_chk_host_endian();
        // Set only once everything is up, so the first user is counted after a complete start.
        g_qln_inst.ref_cnt = 1;
        g_qln_inst.cfg_state = 1;
        QLN_LOG(UTIL_LOG_INFO, "qln initial completed.");
        return 0;
    } while (false);
    // Reached only through a break, with done naming the last step that worked.
    undo(done);
    clear_inst();
    return -1;
}

// Gives up one use and takes the SDK down when none is left. After two successful qln_init calls
// the first destroy lowers ref_cnt from 2 to 1 and returns; the second one does the work.
QLN_API void qln_destroy(void) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_BUTT, "destroy already done");
        return;
    }
    if (g_qln_inst.ref_cnt > 0) --g_qln_inst.ref_cnt;
    if (g_qln_inst.ref_cnt > 0) {
        QLN_LOG(UTIL_LOG_BUTT, "qln sdk is in use, destroy can't be done now");
        return;
    }
    // Called by hand because the endpoint has no entry in Step; undo then covers the remaining
    // steps.
    qln_endpoint_destroy();
    undo(kHmac);
    clear_inst();
    QLN_LOG(UTIL_LOG_BUTT, "destroy done");
}

// Accepts 0 to 6 and works without a started SDK.
QLN_API int qln_set_log_lvl(uint32_t level) {
    if (level >= 7) {
        errno = EINVAL;
        return -1;
    }
    util_log_set_lvl(static_cast<int>(level));
    return 0;
}

// The id must point to at least 16 readable bytes, which are copied. A started SDK is required
// because the copy takes the lock made by qln_smp_init; stopping the SDK forgets the id.
QLN_API int qln_set_instance_id(const void* id) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "sdk not inited");
        return -1;
    }
    if (id == nullptr) {
        errno = EINVAL;
        return -1;
    }
    qln_smp_set_instance_id(static_cast<const uint8_t*>(id));
    return 0;
}

QLN_API const char* qln_get_version(void) { return kBanner; }

// Null is refused, so a host can replace its report function through this call but not remove it.
QLN_API int qln_set_ha_callback_func(qln_ha_report_func func) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "qln sdk hasn't init");
        errno = EFAULT;
        return -1;
    }
    if (func == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "ha_callback_func is NULL");
        errno = EINVAL;
        return -1;
    }
    set_ha_callback_func(func);
    return 0;
}

QLN_API int qln_set_notify_func(const qln_notify_funcs* funcs) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "qln_set_notify_func is called only after qln_init");
        errno = EFAULT;
        return -1;
    }
    if (funcs == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "invalid input parameter, notify function is null");
        errno = EINVAL;
        return -1;
    }
    // Both members are optional: a null one leaves the function set earlier in place.
    if (funcs->trace_result != nullptr) {
        qln_wrlock_endpoint_ctrl();
        qln_set_traceroute_cb_func(funcs->trace_result);
        qln_unlock_endpoint_ctrl();
    }
    if (funcs->multi_notify != nullptr) qln_set_multicast_action_notify_func(funcs->multi_notify);
    QLN_LOG(UTIL_LOG_INFO, "qln set notify function completed");
    return 0;
}

QLN_API int qln_set_multi_notify_func(qln_multi_notify_func func) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "api can only be invoked after qln_init");
        errno = EFAULT;
        return -1;
    }
    // Null is passed on here, unlike in qln_set_notify_func, which skips it.
    qln_set_multicast_action_notify_func(func);
    return 0;
}

QLN_API int qln_set_traceroute_callback(qln_trace_result_func func) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "api can only be invoked after qln_init");
        errno = EFAULT;
        return -1;
    }
    // The traceroute function is swapped under the endpoint write lock, as in qln_set_notify_func.
    qln_wrlock_endpoint_ctrl();
    qln_set_traceroute_cb_func(func);
    qln_unlock_endpoint_ctrl();
    return 0;
}

// Arguments are checked before the state, so a negative descriptor gives EBADF even when the SDK
// is not started. The family is fixed to IPv4; the next function lets the caller choose it.
QLN_API int qln_set_kestrin_reachable_notify_func(int detect_fd, qln_kestrin_available_func func) {
    if (detect_fd < 0) {
        QLN_LOG(UTIL_LOG_ERR, "the detect_fd:%d is error", detect_fd);
        errno = EBADF;
        return -1;
    }
    if (func == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "kestrin_reachable_notify is NULL");
        errno = EINVAL;
        return -1;
    }
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "qln sdk hasn't init");
        errno = EFAULT;
        return -1;
    }
    qln_set_sfu_measure_fd(detect_fd, AF_INET);
    qln_set_kestrin_measure_cb(func);
    return 0;
}

QLN_API int qln_set_kestrin_fd_and_reachable_notify_func(int fd, int af, qln_multipath_kestrin_measure_func func) {
    if (fd < 0) {
        QLN_LOG(UTIL_LOG_ERR, "the kestrin and reachable notify detect_fd:%d is error", fd);
        errno = EBADF;
        return -1;
    }
    if (af != AF_INET && af != AF_INET6) {
        QLN_LOG(UTIL_LOG_ERR, "the multpath kestrin and reachable notify af: %d is error", af);
        errno = EINVAL;
        return -1;
    }
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "qln kestrin and reachable sdk hasn't init");
        errno = EFAULT;
        return -1;
    }
    QLN_LOG(UTIL_LOG_INFO, "qln set kestrin fd and reachable notify function completed, detect fd %d, af %s", fd,
            af == AF_INET ? "AF_INET" : "AF_INET6");
    qln_set_sfu_measure_fd(fd, af);
    // A null func is not refused here but handed on.
    qln_set_multpath_kestrin_measure_cb(func);
    return 0;
}

QLN_API int qln_init_ip(const ip_param* param) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "qln_init_ip should after qln_init");
        errno = EFAULT;
        return -1;
    }
    // The check runs first and stops the line on failure, so qln_set_ip_infos sees only parameters
    // that passed. Either failure gives EINVAL.
    if (qln_ip_param_chk(param) != 0 || qln_set_ip_infos(param) != 0) {
        errno = EINVAL;
        return -1;
    }
    QLN_LOG(UTIL_LOG_INFO, "qln initial ip completed.");
    return 0;
}

QLN_API int qln_uninit_ip(void) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "qln_uninit_ip should after qln_init");
        errno = EFAULT;
        return -1;
    }
    qln_unset_ip_infos();
    qln_set_kestrin_unreachable();
    QLN_LOG(UTIL_LOG_INFO, "qln uninit ip completed.");
    return 0;
}

QLN_API void qln_init_sfu_ip(const char* eip_str, const char* local_ip_str) {
    if (eip_str == nullptr || local_ip_str == nullptr || eip_str[0] == '\0' || local_ip_str[0] == '\0')
        QLN_LOG(UTIL_LOG_ERR, "invalid input param, eip_str/local_ip_str NULL or zero length");
}

QLN_API int qln_set_ca_path(const char* path, uint32_t len) {
    if (!started()) {
        QLN_LOG(UTIL_LOG_ERR, "api can only be invoked after qln_init");
        errno = EFAULT;
        return -1;
    }
    // Path and length are judged by the TLS module, whose result is returned as it is.
    return qln_tls_set_ca_path(path, len);
}

QLN_API int qln_set_acc_mode(uint32_t) {
    QLN_LOG(UTIL_LOG_INFO, "set accelerate mode completed.");
    return 0;
}

QLN_API int qln_set_jvm(void* java_vm) {
    if (java_vm == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "java_vm not set");
        return -1;
    }
    return 0;
}

QLN_API int qln_set_appid(uint32_t) { return 0; }
QLN_API int qln_set_access_url(const char*, uint32_t) { return 0; }
QLN_API int qln_set_token(const char*, uint32_t) { return 0; }
QLN_API int qln_set_token_update_notify_func(void (*)(void)) { return 0; }
QLN_API int qln_sfu_hmac_init(const void*, uint32_t) { return 0; }
QLN_API int qln_mp_handler_create(void*) { return 0; }
QLN_API int qln_mp_new_conn(void*, int) { return 0; }
QLN_API int qln_mp_set_sock_info(void*, int, const struct sockaddr*, socklen_t) { return 0; }
QLN_API int qln_sendto(int, const void*, size_t, int, const struct sockaddr*, socklen_t) { return 0; }
QLN_API int qln_recvfrom(int, void*, size_t, int, struct sockaddr*, socklen_t*) { return 0; }
QLN_API void qln_mp_handler_destroy(void*) {}
QLN_API void qln_mp_close_conn(void*, int) {}

// A host that asks for TLS or certificate checks is told that neither exists here.
QLN_API void qln_set_tls_enable(uint8_t enable) {
    QLN_LOG(UTIL_LOG_WARN, "tls setting (%hhu) is not offered: no tls connection exists", enable);
}
QLN_API void qln_set_cert_check_enable(uint8_t enable) {
    QLN_LOG(UTIL_LOG_WARN, "certificate check setting (%hhu) is not offered: no tls connection exists", enable);
}

}  // extern "C"

// Works without a started SDK, but a value set before the first qln_init is lost, since the start
// writes 1.
void qln_set_config_state(int32_t state) { g_qln_inst.cfg_state = state; }
