/*
 * Measures round-trip time and clock offset towards one remote peer by exchanging timed packets,
 * and answers such requests from others. The transmit path hands in the socket and addresses, a
 * registered task sends requests as they fall due, and qln_hdl_measure_pkt routes each answer by
 * flag and task to the code that updates the shared terminal state under its lock. Outer calls
 * reach that state through a table of function pointers which initialisation fills, so the getters
 * fail before it. A separate group of functions parses and fills version 3 TLV blocks.
 */
#include "qln_measure.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qln_bytes.h"

// Zeroed again on destroy; the outer calls test its pointers for null to learn whether the service
// is there.
qln_sfu_measure_info g_sfu_measure_info;
// State of the single peer being measured. A sock of -1 means no socket, rtt_us of -1 no answer
// yet, next_send_ms of -1 measuring stopped, and next_send_ms of 0 a request due at once.
qln_sfu_measure_terminal g_sfu_measure_terminal = {PTHREAD_RWLOCK_INITIALIZER, 0, -1, 0, 0, {}, {}, -1, 0, 0, 0, {},
                                                   nullptr, nullptr};

using namespace qln_bytes;

namespace {

// Anything other than AF_INET6 gets the IPv4 size.
socklen_t addr_len_of(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Same address and port (the family decides which fields count).
bool same_peer(const sockaddr* a, const sockaddr* b) {
    // An unset target has family 0 and so matches no peer. For IPv6, the scope and flow fields are
    // left out of the comparison.
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
    }
    if (a->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 && x->sin6_port == y->sin6_port;
    }
    return false;
}

void copy_addr(sockaddr_storage* dst, const sockaddr* src) {
    // Clearing first removes the tail of a longer IPv6 address when an IPv4 one replaces it.
    memset(dst, 0, sizeof *dst);
    memcpy(dst, src, addr_len_of(src->sa_family));
}

qln_sfu_measure_terminal& T = g_sfu_measure_terminal;

// Repeating the call with the same target refreshes sock, local and family but keeps the collected
// samples; a different target voids them.
void terminal_set_by_tx(int sock, const struct sockaddr* target, const struct sockaddr* local) {
    int fam = qln_measure_addr_chk(target);
    if (fam < 0 || !T.inited) return;
    util_rwlock_wrlock(&T.lock);
    bool changed = T.sock != sock;
    T.sock = sock;
    if (!same_peer(reinterpret_cast<const sockaddr*>(&T.target), target)) {
        changed = true;
        T.rtt_us = -1;
        // A new sequence number makes terminal_resp_handle drop late answers to earlier requests,
        // even if the target switches away and back again.
        ++T.seq;
        T.req_cnt = 0;
        T.stopped_by_err = 0;
        // An offset towards the old target says nothing about the new one, for either family.
        memset(&T.skew, 0, sizeof T.skew);
        QLN_LOG(UTIL_LOG_DBG, "start sfu sockfd:%d, sequence:%u", sock, T.seq);
    }
    copy_addr(&T.target, target);
    // A null local or one of another family leaves the earlier address in place; the sending task
    // discards it if its family does not match the target's.
    if (local != nullptr && (local->sa_family == AF_INET || local->sa_family == AF_INET6))
        copy_addr(&T.local, local);
    T.family = fam;
    util_rwlock_unlock(&T.lock);
    if (changed) util_mgmt_wake();  // a measurement to start: the thread may be asleep
}

// Reads the body up to offset 63, so the caller must have checked the length, as
// qln_hdl_sfu_measure_resp does.
void terminal_resp_handle(const qln_head* head, const uint8_t* body, uint64_t rtt_us, const struct sockaddr* sender) {
    util_rwlock_wrlock(&T.lock);
    // Only the target answers for the target: anyone else could stop or skew the measurement.
    if (!same_peer(reinterpret_cast<const sockaddr*>(&T.target), sender)) {
        util_rwlock_unlock(&T.lock);
        QLN_LOG(UTIL_LOG_DTL, "sfu measure response not from the current target, ignored");
        return;
    }
    uint32_t seq = get32(body + 36);
    if (seq != T.seq) {
        util_rwlock_unlock(&T.lock);
        QLN_LOG(UTIL_LOG_DTL, "sequence:%u mot match recv sequence:%u", T.seq, seq);
        return;
    }
    // An accepted answer restarts the count, so the limit in the sending task applies to
    // consecutive unanswered requests.
    T.req_cnt = 0;
    T.rtt_us = static_cast<int64_t>(rtt_us);
    // The four times are: request sent here, request received by the peer, answer sent by the
    // peer, answer received here. The first and last come from this host's clock, the middle two
    // from the peer's.
    qln_set_timestamp_from_body(static_cast<int64_t>(get64(body + 8)), static_cast<int64_t>(get64(body + 48)),
                                static_cast<int64_t>(get64(body + 56)), static_cast<int64_t>(head->recv_time_us),
                                &T.skew);
    // The peer places its stop value at offset 34. The sample in this same answer is still used
    // before sending ends.
    bool stop = get16(body + 34) == 1;
    if (stop) T.next_send_ms = -1;
    util_rwlock_unlock(&T.lock);
    if (stop) QLN_LOG(UTIL_LOG_INFO, "peer sfu request says stop measure");
}

// The tests run in order, so a stopped measurement reports ESHUTDOWN even while an earlier
// round-trip time is held. On failure out is left untouched.
int terminal_get_rtt(qln_sfu_rtt_info* out) {
    util_rwlock_rdlock(&T.lock);
    int rc = -1, err = 0;
    const sockaddr* tgt = reinterpret_cast<const sockaddr*>(&T.target);
    if (T.family != AF_INET && T.family != AF_INET6) {
        QLN_LOG(UTIL_LOG_WARN, "sdk only support ipv4 and ipv6");
        err = EOPNOTSUPP;
    } else if (tgt->sa_family != AF_INET && tgt->sa_family != AF_INET6) {
        QLN_LOG(UTIL_LOG_WARN, "please use it after qln_tx_data/qln_tx_data_inner.");
        err = ENODATA;
    } else if (T.next_send_ms == -1) {
        QLN_LOG(UTIL_LOG_INFO, "peer sfu says stop measure");
        err = ESHUTDOWN;
    } else if (T.rtt_us == -1) {
        QLN_LOG(UTIL_LOG_INFO, "sfu measure in progress");
        err = EINPROGRESS;
    } else {
        memset(out, 0, sizeof *out);
        out->family = T.family;
        if (T.family == AF_INET) {
            out->addr[0] = ntohl(reinterpret_cast<const sockaddr_in*>(tgt)->sin_addr.s_addr);
        } else {
            uint32_t w[4];
            memcpy(w, &reinterpret_cast<const sockaddr_in6*>(tgt)->sin6_addr, 16);
            // Each 32-bit word goes to host order by itself; the order of the words is kept.
            for (int i = 0; i < 4; ++i) out->addr[i] = ntohl(w[i]);
        }
        // Truncated to whole milliseconds: 1999 microseconds gives 1, and 999 gives 0.
        out->rtt_ms = static_cast<uint32_t>(T.rtt_us / 1000);
        rc = 0;
    }
    util_rwlock_unlock(&T.lock);
    // Set after the unlock and the logging, which might change errno themselves.
    if (rc != 0) errno = err;
    return rc;
}

// The offset belongs to the current target alone, so another address fails. Before the first
// sample the call succeeds with an offset of 0.
int terminal_get_offset(const struct sockaddr* addr, int32_t* out) {
    util_rwlock_rdlock(&T.lock);
    int rc = -1;
    if (same_peer(reinterpret_cast<const sockaddr*>(&T.target), addr)) {
        *out = T.skew.offset;
        rc = 0;
    }
    util_rwlock_unlock(&T.lock);
    return rc;
}

}  // namespace

/* ---- packets ---- */

uint32_t qln_build_measure_head(uint8_t* buf, uint32_t len, const struct sockaddr* src, const struct sockaddr* dst,
                                int with_key) {
    // Returns the length of the head, or 0 on failure. Success guarantees at least one byte left
    // behind the head.
    if (buf == nullptr || src == nullptr || dst == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "build measure head failed");
        return 0;
    }
    qln_head h;
    qln_hmac_key key{};
    if (with_key) qln_get_hmac_key(nullptr, &key);
    qln_init_head(&h, dst->sa_family, QLN_MEASURE_BODY_LEN, 0, 0);
    // Overridden before the expected length is worked out, so that length is computed from the
    // finished fields.
    if (dst->sa_family == AF_INET) h.version = h.type = 0;
    qln_init_head_flag_without_opt(&h, dst->sa_family == AF_INET6 ? 0x0812 : 0x0012);
    qln_init_head_overlay(&h, src, dst);
    uint32_t need = qln_pkt_head_expect_len(&h);
    uint32_t n = need < len ? qln_build_pkt_head(buf, len, &h, &key) : 0;
    memset(&key, 0, sizeof key);
    if (n == 0 || n >= len) {
        QLN_LOG(UTIL_LOG_ERR, "build measure head failed");
        return 0;
    }
    // The body builder sets only some of its bytes and relies on the others being zero already.
    memset(buf + n, 0, len - n);
    return n;
}

int qln_build_sfu_measure_body(uint8_t* body, uint32_t len, int family, uint32_t seq) {
    // The last field written is the 4-byte sequence at offset 36, which ends at 40.
    if (body == nullptr || len < 40) {
        QLN_LOG(UTIL_LOG_DBG, "invalid buf_len %u", len);
        return -1;
    }
    body[0] = 0x02;
    body[1] = 0x03;
    // Must come from the same clock that qln_hdl_measure_pkt reads for answers, because the peer
    // echoes this value and the round-trip time is their difference.
    put64(body + 8, static_cast<uint64_t>(util_get_cur_time_us(0)));
    body[32] = static_cast<uint8_t>(family);
    body[33] = QLN_TASK_SFU;
    put32(body + 36, seq);
    return 0;
}

uint32_t qln_build_sfu_measure(uint8_t* buf, uint32_t len, const struct sockaddr* src, const struct sockaddr* dst,
                               uint32_t seq) {
    uint32_t n = qln_build_measure_head(buf, len, src, dst, 0);
    // The head builder promises only that some room remains, so the space for the body is checked
    // here.
    if (n == 0 || len - n < QLN_MEASURE_BODY_LEN) return 0;
    if (qln_build_sfu_measure_body(buf + n, QLN_MEASURE_BODY_LEN, dst->sa_family, seq) != 0) return 0;
    return n + QLN_MEASURE_BODY_LEN;
}

/* ---- the terminal service ---- */

int qln_init_sfu_measure(qln_pkt_sendto_func send, qln_getsockname_func local_addr) {
    // Clears stop_value too, so qln_set_stop_measure takes effect only if called after this.
    memset(&g_sfu_measure_info, 0, sizeof g_sfu_measure_info);
    g_sfu_measure_info.send = send;
    g_sfu_measure_info.local_addr = local_addr;
    return qln_init_sfu_measure_terminal(&g_sfu_measure_info);
}

void qln_destroy_sfu_measure(void) { qln_destroy_sfu_measure_terminal(); }

// Resets the terminal state and fills the table's entries. The table's send must already be set,
// since it is copied into the state here.
int qln_init_sfu_measure_terminal(qln_sfu_measure_info* table) {
    if (util_rwlock_init(&T.lock) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "qln terminal sfu measure lock init failed");
        return -1;
    }
    T.sock = -1;
    T.family = 0;
    T.seq = 0;
    memset(&T.target, 0, sizeof T.target);
    memset(&T.local, 0, sizeof T.local);
    T.rtt_us = -1;
    T.next_send_ms = 0;
    T.req_cnt = 0;
    T.stopped_by_err = 0;
    memset(&T.skew, 0, sizeof T.skew);
    T.send = table->send;
    T.task = util_task_register("sfu_measure_task", qln_send_sfu_measure_terminal, nullptr, nullptr);
    table->resp_handle = terminal_resp_handle;
    table->get_offset = terminal_get_offset;
    table->get_rtt = terminal_get_rtt;
    table->set_by_tx = terminal_set_by_tx;
    // With no entry here, qln_set_sfu_measure_info_by_smp does nothing.
    table->set_by_smp = nullptr;
    // Raised last, because the task and the transmit path test it before they take the lock; a
    // task run before this point returns at once.
    T.inited = 1;
    return 0;
}

void qln_destroy_sfu_measure_terminal(void) {
    if (!T.inited) return;
    // Lowered first so that later calls turn back before touching the lock. No other thread may
    // still hold the lock when it is destroyed below.
    T.inited = 0;
    // The task stays listed until the task list is torn down; it no longer runs.
    if (T.task != nullptr) T.task->run = nullptr;
    T.task = nullptr;
    if (util_rwlock_destroy(&T.lock) != 0) QLN_LOG(UTIL_LOG_ERR, "qln terminal sfu measure lock destroy failed");
    T.sock = -1;
    T.family = 0;
    memset(&T.target, 0, sizeof T.target);
    T.rtt_us = -1;
    T.next_send_ms = 0;
    T.send = nullptr;
    // Null pointers in the table make later outer calls return early instead of reaching the
    // destroyed state.
    memset(&g_sfu_measure_info, 0, sizeof g_sfu_measure_info);
}

// Tells when the next request is due, in milliseconds of the clock the sending task uses, or
// INT64_MAX when nothing is to be sent. Its conditions mirror the task's own test and have to
// change together with it.
int64_t qln_sfu_measure_next_ms(void) {
    if (!T.inited) return INT64_MAX;
    util_rwlock_rdlock(&T.lock);
    int64_t next = (T.sock < 0 || T.stopped_by_err || T.next_send_ms == -1 || T.send == nullptr) ? INT64_MAX
                                                                                                   : T.next_send_ms;
    util_rwlock_unlock(&T.lock);
    return next;
}

// Sends at most one request per run. The decision, the packet and the send happen under the read
// lock; the counters are then updated under the write lock.
void qln_send_sfu_measure_terminal(void*) {
    if (!T.inited) return;
    // Scheduling uses clock 1, whereas the times inside the packets come from clock 0; the two
    // must not be mixed.
    int64_t now = util_get_cur_time_us(1) / 1000;
    util_rwlock_rdlock(&T.lock);
    if (T.sock < 0 || T.stopped_by_err || T.next_send_ms == -1 || T.next_send_ms > now || T.send == nullptr) {
        util_rwlock_unlock(&T.lock);
        return;
    }
    if (T.req_cnt >= QLN_SFU_MEASURE_MAX_UNANSWERED) {
        // The read lock is given up before the write lock is taken, since holding both in one
        // thread would block.
        util_rwlock_unlock(&T.lock);
        util_rwlock_wrlock(&T.lock);
        // The same mark as a stop asked for by the peer, so terminal_get_rtt reports ESHUTDOWN
        // here as well.
        T.next_send_ms = -1;
        util_rwlock_unlock(&T.lock);
        QLN_LOG(UTIL_LOG_WARN, "no response after 100 measure, stop measure");
        return;
    }
    uint8_t buf[128];
    const sockaddr* tgt = reinterpret_cast<const sockaddr*>(&T.target);
    sockaddr_storage local = T.local;
    // With no local address, or one of the other family, a zero address of the target's family
    // goes into the head so that both ends match.
    if (local.ss_family != tgt->sa_family) {
        memset(&local, 0, sizeof local);
        local.ss_family = tgt->sa_family;
    }
    // Target and sequence are read under one lock, so a request never pairs a new sequence with an
    // old target.
    uint32_t n = qln_build_sfu_measure(buf, sizeof buf, reinterpret_cast<const sockaddr*>(&local), tgt, T.seq);
    int sock = T.sock;
    ssize_t sent = -1;
    int err = EINVAL;
    // The body is the tail of the packet, with its send time at offset 8. The value is used only
    // for the log.
    uint64_t begin = n != 0 ? get64(buf + n - QLN_MEASURE_BODY_LEN + 8) : 0;
    if (n != 0) {
        sent = T.send(sock, buf, n, 0, tgt, addr_len_of(tgt->sa_family));
        // Saved at once, before the lock calls can change errno. If no packet could be built, err
        // keeps EINVAL.
        err = errno;
    }
    util_rwlock_unlock(&T.lock);
    util_rwlock_wrlock(&T.lock);
    // Only a complete send counts as a request and moves the due time, which is reckoned from the
    // start of this run.
    if (n != 0 && sent == static_cast<ssize_t>(n)) {
        ++T.req_cnt;
        T.next_send_ms = now + QLN_SFU_MEASURE_PERIOD_MS;
        // Copied under the lock because the log line comes after the unlock.
        uint8_t cnt = T.req_cnt;
        util_rwlock_unlock(&T.lock);
        QLN_LOG(UTIL_LOG_DBG, "send count:%hhu sfu measure,time_begin:%lld,len:%u", cnt,
                static_cast<long long>(begin), n);
        return;
    }
    // These two errors halt sending until a different target clears the flag. After other errors
    // next_send_ms is unchanged, so the next run tries again.
    if (err == EBADF || err == ENETUNREACH) T.stopped_by_err = 1;
    util_rwlock_unlock(&T.lock);
    QLN_LOG(UTIL_LOG_DBG, "end side sends sfu measure failed errno:%d", err);
    if (err == EBADF || err == ENETUNREACH)
        QLN_LOG(UTIL_LOG_DBG, "sockfd:%d,An invalid descriptor was specified or Network is unreachable, err:%d",
                sock, err);
}

void qln_set_sfu_measure_info_by_tx(int sock, const struct sockaddr* target, const struct sockaddr* local) {
    if (g_sfu_measure_info.set_by_tx != nullptr) g_sfu_measure_info.set_by_tx(sock, target, local);
}

void qln_set_sfu_measure_info_by_smp(void) {
    if (g_sfu_measure_info.set_by_smp != nullptr) g_sfu_measure_info.set_by_smp();
}

int qln_get_rtt_to_sfu_inner(qln_sfu_rtt_info* out) {
    // A missing entry means the service is not initialised.
    if (g_sfu_measure_info.get_rtt == nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "please use it after qln_tx_data/qln_tx_data_inner.");
        errno = ENODATA;
        return -1;
    }
    return g_sfu_measure_info.get_rtt(out);
}

// Returns -1 and leaves out untouched on null arguments, without an initialised service, or for an
// address other than the current target.
int qln_get_offset(const struct sockaddr* target, int32_t* out) {
    if (target == nullptr || out == nullptr || g_sfu_measure_info.get_offset == nullptr) return -1;
    return g_sfu_measure_info.get_offset(target, out);
}

// Sent in the answers given to other hosts' requests; a value of 1 makes a requester running this
// code stop measuring.
void qln_set_stop_measure(uint16_t value) { g_sfu_measure_info.stop_value = value; }

// Returns the family of a usable address, or -1 for null, another family, a zero address or a zero
// port. Comparing with zero needs no byte-order conversion.
int qln_measure_addr_chk(const struct sockaddr* addr) {
    if (addr != nullptr && addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        if (a->sin_addr.s_addr != 0 && a->sin_port != 0) return AF_INET;
        QLN_LOG(UTIL_LOG_DBG, "updata sfu measure informations ipv4,but address is err");
        return -1;
    }
    if (addr != nullptr && addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        if (!all_bytes(a->sin6_addr.s6_addr, 16, 0) && a->sin6_port != 0) return AF_INET6;
        QLN_LOG(UTIL_LOG_DBG, "updata sfu measure informations ipv6,but address is err");
        return -1;
    }
    return -1;
}

// Yields how far the peer's clock is ahead. With t1 1000, t2 6100, t3 6200 and t4 1300 the sample
// is (12300 - 2300) / 2 = 5000: the 100 spent on each way cancels out. Unequal delays shift the
// result by half their difference.
void qln_set_timestamp_from_body(int64_t t1, int64_t t2, int64_t t3, int64_t t4, qln_clock_skew* skew) {
    int64_t sample = (t2 + t3 - t1 - t4) / 2;
    QLN_LOG(UTIL_LOG_DBG, "success recv measure packet sample: %ld, t1: %ld,t2: %ld,t3: %ld,t4: %ld", (long)sample,
            (long)t1, (long)t2, (long)t3, (long)t4);
    qln_probe_clock_skew_put(sample, skew);
}

// Keeps the last 20 samples in a ring. During the first round the offset follows the plain mean of
// the samples so far; after that it changes only when slot 19 is written, once per 20 samples,
// with outliers removed. A zeroed structure is a valid start.
void qln_probe_clock_skew_put(int64_t sample, qln_clock_skew* e) {
    e->samples[e->index] = sample;
    // Before the first full round only the slots up to index hold samples.
    int n = e->filled ? 20 : e->index + 1;
    // Sums in long double: squared deviations of 64-bit samples do not fit 64 bits.
    long double sum = 0;
    for (int i = 0; i < n; ++i) sum += e->samples[i];
    int64_t mean = static_cast<int64_t>(sum / n);
    if (e->index == 19) {
        long double sq = 0;
        for (int i = 0; i < 20; ++i) {
            long double d = static_cast<long double>(e->samples[i]) - mean;
            sq += d * d;
        }
        // Dividing by 19, one less than the number of samples, gives the sample variance, cut to a
        // whole number.
        long double variance = static_cast<long double>(static_cast<unsigned long long>(sq / 19));
        // 7.3441 is 2.71 squared, so comparing squares keeps samples within 2.71 standard
        // deviations without a square root. For nineteen samples of 1000 and one of 3000 the mean
        // is 1100, the variance 200000 and the threshold 1468820; 100 squared passes, 1900 squared
        // does not, and the kept mean is 1000.
        long double threshold = variance * 7.3441L;
        long double kept = 0;
        int count = 0;
        for (int i = 0; i < 20; ++i) {
            long double d = static_cast<long double>(e->samples[i]) - mean;
            if (d * d <= threshold) {
                kept += e->samples[i];
                ++count;
            }
        }
        if (count > 0) {
            int64_t kept_mean = static_cast<int64_t>(kept / count);
            // Stored in units of 100 microseconds, so a mean of 5000 becomes 50. In 32 bits this
            // covers differences of up to about 214748 seconds.
            e->offset = static_cast<int32_t>(kept_mean / 100);
            e->filled = 1;
        }
    } else if (!e->filled) {
        // An early estimate, with no outliers removed yet.
        e->offset = static_cast<int32_t>(mean / 100);
    }
    e->index = static_cast<uint8_t>((e->index + 1) % 20);
}

/* ---- received measurement packets ---- */

void qln_hdl_measure_pkt(int sock, const qln_head* head, const uint8_t* body, uint32_t len,
                         const struct sockaddr* sender) {
    // Forty bytes cover the fields read here and the part that a short answer echoes.
    if (body == nullptr || len < 40) {
        QLN_LOG(UTIL_LOG_WARN, "measure packet length:%u err", len);
        return;
    }
    if (body[32] == AF_INET6 && len < 48) {
        QLN_LOG(UTIL_LOG_WARN, "measure packet ipv6 length:%u err", len);
        return;
    }
    uint8_t task = body[33];
    QLN_LOG(UTIL_LOG_DBG, "recv a measure type:%x", task);
    if (task == 0) {
        QLN_LOG(UTIL_LOG_WARN, "A measur packet with task_type is 0 is received, which is not supported by the SDK");
        return;
    }
    // Compared for equality below, so a packet with both bits or neither ends in the unsupported
    // branch.
    uint16_t kind = head->flags & (QLN_FLAG_MEASURE_REQ | QLN_FLAG_MEASURE_RESP);
    if (kind == QLN_FLAG_MEASURE_RESP) {
        uint64_t now = static_cast<uint64_t>(util_get_cur_time_us(0));
        // Trace bodies carry their begin time in milliseconds, so the clock reading is scaled
        // before the comparison.
        if (task == QLN_TASK_TRACE) now /= 1000;
        // A begin time ahead of the clock would make the unsigned subtraction of the round-trip
        // time wrap.
        if (get64(body + 8) > now) {
            QLN_LOG(UTIL_LOG_ERR, "recv measure package begin_time err");
            return;
        }
        if (task == QLN_TASK_SFU)
            qln_hdl_sfu_measure_resp(head, body, len, now, sender);
        else if (task == QLN_TASK_TRACE)
            qln_hdl_trace_measure_resp(head, body, len);
        else if (task == QLN_TASK_KESTRIN)
            QLN_LOG(UTIL_LOG_WARN, "recv old kestrin resp information");
    } else if (kind == QLN_FLAG_MEASURE_REQ) {
        if (task == QLN_TASK_KESTRIN)
            qln_hdl_kestrin_measure_req();
        else if (task == QLN_TASK_SFU)
            qln_hdl_sfu_measure_req(sock, head, body, len, sender);
        else if (task == QLN_TASK_TRACE)
            qln_hdl_trace_measure_req(sock, head, body, len, sender);
    } else {
        QLN_LOG(UTIL_LOG_WARN, "unsupported measure flags:%hu", head->flags);
    }
}

void qln_hdl_measure_pkt_v3(int, const qln_head* head, const struct sockaddr*, const uint8_t*, uint32_t) {
    const qln_measure_tlv_rec& r = head->mtlv;
    // qln_parse_measure_tlv_block accepts nothing shorter than 6 bytes, so a smaller length means
    // the record holds no parsed block.
    if (r.len <= 5) {
        QLN_LOG(UTIL_LOG_ERR, "measure packet tlv_len:%u err", r.len);
        return;
    }
    if (r.block == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "measure packet tlv_ptr is NULL err");
        return;
    }
    if (r.block[0] != 3) {
        QLN_LOG(UTIL_LOG_WARN, "A measure packet with wrong version in tlv");
        return;
    }
    uint8_t task = r.block[1];
    QLN_LOG(UTIL_LOG_DBG, "recv a measure type:%x", task);
    if (task == 0) {
        QLN_LOG(UTIL_LOG_WARN, "A measur packet with task_type is 0 is received, which is not supported by the SDK");
        return;
    }
    uint16_t kind = head->flags & (QLN_FLAG_MEASURE_REQ | QLN_FLAG_MEASURE_RESP);
    if (kind == QLN_FLAG_MEASURE_RESP && task == QLN_TASK_MP) {
        QLN_LOG(UTIL_LOG_WARN, "mp measurement response packets are received, but the mp function is not enabled");
    } else if (kind == QLN_FLAG_MEASURE_RESP && task == QLN_TASK_KESTRIN) {
        // Both version 3 kestrin handlers are entered with the endpoint control lock already held
        // for writing.
        qln_wrlock_endpoint_ctrl();
        qln_hdl_kestrin_measure_resp_v3();
        qln_unlock_endpoint_ctrl();
    } else if (kind == QLN_FLAG_MEASURE_REQ && task == QLN_TASK_MP) {
        QLN_LOG(UTIL_LOG_WARN, "mp measurement request packets are received, but the mp function is not enabled");
    } else if (kind == QLN_FLAG_MEASURE_REQ && task == QLN_TASK_KESTRIN) {
        qln_wrlock_endpoint_ctrl();
        qln_hdl_kestrin_measure_req_v3();
        qln_unlock_endpoint_ctrl();
    } else {
        QLN_LOG(UTIL_LOG_WARN, "unsupported measure flags:%hu", head->flags);
    }
}

void qln_hdl_sfu_measure_resp(const qln_head* head, const uint8_t* body, uint32_t len, uint64_t now_us,
                              const struct sockaddr* sender) {
    uint64_t rtt = now_us - get64(body + 8);
    // The limit is 2 to the 32nd microseconds, about 4295 seconds; slower answers are discarded.
    if (rtt >= (1ull << 32)) {
        QLN_LOG(UTIL_LOG_DTL, "rtt_us:%llu to large", static_cast<unsigned long long>(rtt));
        return;
    }
    // A shorter answer lacks the peer's two times, without which no offset can be computed.
    if (len < QLN_MEASURE_BODY_LEN) {
        QLN_LOG(UTIL_LOG_ERR, "recv data:%u is too short", len);
        return;
    }
    if (g_sfu_measure_info.resp_handle != nullptr) g_sfu_measure_info.resp_handle(head, body, rtt, sender);
}

// Answers from the request alone, without touching the terminal state: the head is reused with its
// ends swapped, the body is echoed, and the result goes to the address the packet came from.
void qln_hdl_sfu_measure_req(int sock, const qln_head* head, const uint8_t* body, uint32_t len,
                             const struct sockaddr* sender) {
    if (len < 40) return;
    // The reply below is built without a key, so a request whose no_digest is 0 gets no answer.
    if (head->no_digest == 0) {
        QLN_LOG_SLOW(UTIL_LOG_ERR, "qln_get_hmac_key faild");
        return;
    }
    // The request's head turned round.
    qln_head r = *head;
    // The copied record points into the received packet, and the reply carries no such block.
    memset(&r.mtlv, 0, sizeof r.mtlv);
    r.opt_bits = 0;
    bool v6 = head->family == AF_INET6;
    r.flags = v6 ? 0x0814 : 0x0014;
    r.ov_src_port = head->ov_dst_port;
    r.ov_dst_port = head->ov_src_port;
    memcpy(r.ov_src, head->ov_dst, 16);
    memcpy(r.ov_dst, head->ov_src, 16);
    bool bad_dst;
    if (v6) {
        bad_dst = qln_s6_addr_chk(r.ov_dst, 4) != 0;
    } else {
        uint32_t d;
        memcpy(&d, r.ov_dst, 4);
        bad_dst = qln_sa_addr_chk(d) != 0;
    }
    if (bad_dst) {
        // When the request's own source address fails the check, the sender's address and port
        // stand in for it. The head's family decides how sender is read, so the two families must
        // agree.
        if (v6) {
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sender);
            memcpy(r.ov_dst, &s6->sin6_addr, 16);
            r.ov_dst_port = s6->sin6_port;
        } else {
            const auto* s4 = reinterpret_cast<const sockaddr_in*>(sender);
            memcpy(r.ov_dst, &s4->sin_addr, 4);
            r.ov_dst_port = s4->sin_port;
        }
    }
    uint32_t body_len;
    // A full request gets a reply of its own length with both timestamps; a shorter one gets 48 or
    // 40 bytes without them.
    bool full = len >= QLN_MEASURE_BODY_LEN;
    if (full)
        body_len = len;
    else
        body_len = v6 ? 48 : 40;
    // The reply's payload length is what it carries (a short answer is shorter than the request).
    r.payload_len = static_cast<uint16_t>(body_len);
    uint8_t out[QLN_HEAD_MAX_LEN + QLN_PKT_MAX_LEN];
    uint32_t hlen = qln_pkt_head_expect_len(&r) <= QLN_HEAD_MAX_LEN ? qln_build_pkt_head(out, QLN_HEAD_MAX_LEN, &r, nullptr) : 0;
    // A full reply takes its length from the request, so it is checked against the buffer before
    // anything is copied.
    if (hlen == 0 || hlen + body_len > sizeof out) {
        if (full)
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, failed build measure req1 pkt head", sock);
        else
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, failed build measure pkt head", sock);
        return;
    }
    uint8_t* b = out + hlen;
    memset(b, 0, body_len);
    // Echoes the begin time and the sequence, which the requester matches on. Only this much is
    // copied: the rest of a longer body, or bytes 40 to 47 of a short IPv6 reply, stays zero.
    memcpy(b, body, full ? QLN_MEASURE_BODY_LEN : 40);
    put16(b + 34, g_sfu_measure_info.stop_value);
    uint64_t t2 = head->recv_time_us, t3 = 0;
    if (full) {
        // Read shortly before sending, so the time spent here lies between t2 and t3 and does not
        // distort the requester's offset.
        t3 = static_cast<uint64_t>(util_get_cur_time_us(0));
        put64(b + 48, t2);
        put64(b + 56, t3);
    }
    ssize_t sent = -1;
    if (g_sfu_measure_info.send != nullptr)
        sent = g_sfu_measure_info.send(sock, out, hlen + body_len, 0, sender, addr_len_of(sender->sa_family));
    if (sent != static_cast<ssize_t>(hlen + body_len)) {
        if (full)
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, measure re1 pkt send failed, err:%d", sock, errno);
        else
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, measure pkt send failed, err:%d", sock, errno);
        return;
    }
    if (full)
        QLN_LOG(UTIL_LOG_DBG, "recv sfu measure request and response len:%u, t1 %lld, t2 %lld, t3 %lld", hlen + body_len,
                static_cast<long long>(get64(body + 8)), static_cast<long long>(t2), static_cast<long long>(t3));
    else
        QLN_LOG(UTIL_LOG_DBG, "recv sfu measure request and response");
}

void qln_hdl_trace_measure_resp(const qln_head* head, const uint8_t* body, uint32_t len) {
    if (len < QLN_MEASURE_BODY_LEN) {
        QLN_LOG(UTIL_LOG_WARN, "recv trace measure resp,but the data len is err");
        return;
    }
    uint64_t rtt = static_cast<uint64_t>(util_get_cur_time_us(0)) / 1000 - get64(body + 8);
    // The clock is read afresh here, so a step backwards since the earlier check would wrap to a
    // huge value and be refused. The bound also lets the value be narrowed to 32 bits below.
    if (rtt >= (1ull << 32) || body[40] != 0) {
        QLN_LOG(UTIL_LOG_DTL, "rtt_ms:%llu to large or versoin0:%hhu is err", static_cast<unsigned long long>(rtt),
                body[40]);
        return;
    }
    QLN_LOG(UTIL_LOG_DBG, "recv trace measure resp packet(ttl:%hhu),time_begin:%llu", head->ttl,
            static_cast<unsigned long long>(get64(body + 8)));
    // Results are filed under the responder's overlay source address and port, copied without
    // conversion and taken as IPv4.
    sockaddr_in key{};
    key.sin_family = AF_INET;
    memcpy(&key.sin_port, &head->ov_src_port, 2);
    memcpy(&key.sin_addr, head->ov_src, 4);
    uint32_t hop = get32(body + 48), second = get32(body + 52);
    qln_wrlock_endpoint_ctrl();
    // The hop is inserted before the callback for the final one, and both happen under a single
    // hold of the lock.
    if (qln_insert_traceroute_measure_data(&key, hop, static_cast<uint32_t>(rtt), get16(body + 42)) != 0)
        QLN_LOG(UTIL_LOG_WARN, "recv trace measure resp,insert trace data node failed");
    // All ones in both words marks the answer of the destination itself.
    if (hop == 0xFFFFFFFFu && second == 0xFFFFFFFFu) {
        QLN_LOG(UTIL_LOG_INFO, "recv trace measure resp of the destination sfu");
        qln_traceroute_callback_data(&key, 0);
    }
    qln_unlock_endpoint_ctrl();
}

void qln_hdl_trace_measure_req(int, const qln_head*, const uint8_t*, uint32_t len, const struct sockaddr*) {
    if (len < QLN_MEASURE_BODY_LEN) {
        QLN_LOG(UTIL_LOG_WARN, "recv trace measure req,but the data len is err");
        return;
    }
    // Answers are signed; this system holds no key.
    qln_hmac_key key{};
    if (qln_get_hmac_key(nullptr, &key) != 0) {
        QLN_LOG_SLOW(UTIL_LOG_ERR, "qln_get_hmac_key faild");
        return;
    }
}

int qln_parse_measure_tlv_kestrin_info(const uint8_t* tlv, qln_measure_tlv_rec* rec) {
    // Eighteen bytes are the two header bytes and 16 of value; the last two of the value are not
    // stored.
    if (tlv[1] < 18) return -1;
    rec->kestrin_a = get32(tlv + 2);
    rec->kestrin_b = get32(tlv + 6);
    rec->kestrin_c = get16(tlv + 10);
    rec->kestrin_d = get16(tlv + 12);
    rec->kestrin_e = get16(tlv + 14);
    return 0;
}

// Checks and decodes a block of a 4-byte head followed by TLVs. Results gather in a local record
// that is copied out only at the end, so a failure leaves rec unchanged. Returns len on success.
int qln_parse_measure_tlv_block(const uint8_t* block, uint32_t len, qln_measure_tlv_rec* rec) {
    // Six bytes are the head and one bare TLV header; the upper bound keeps the length within the
    // 16 bits used for it below.
    if (block == nullptr || rec == nullptr || len < 6 || len > 0xFFFF || block[0] != 3) return -1;
    const uint8_t* list = block + 4;
    uint32_t n = len - 4;
    // Checking the whole list first guarantees that each step of the loop is at least 2 and that
    // no record runs past the end.
    if (qln_tlv_invalid(list, static_cast<uint16_t>(n)) != 0) return -1;
    qln_measure_tlv_rec r{};
    for (uint32_t off = 0; off < n; off += list[off + 1]) {
        const uint8_t* t = list + off;
        uint8_t l = t[1];
        switch (t[0]) {
            case 1:
                if (l < 34) return -1;
                for (int i = 0; i < 4; ++i) r.ts[i] = get64(t + 2 + 8 * i);
                // The bit number equals the TLV type, so a reader can tell an absent record from a
                // zero value. If a type occurs twice, the later one wins.
                r.found |= 1u << 1;
                break;
            case 3:
                if (l < 4) return -1;
                // Carried in hundredths: 250 becomes 2.5.
                r.value3 = get16(t + 2) / 100.0;
                r.found |= 1u << 3;
                break;
            case 4:
                if (qln_parse_measure_tlv_kestrin_info(t, &r) != 0) return -1;
                r.found |= 1u << 4;
                break;
            case 5:
                if (l < 14) return -1;
                memcpy(r.t5_raw, t + 2, 4);
                r.t5_a = get16(t + 6);
                r.t5_b = get16(t + 8);
                r.t5_c = get32(t + 10);
                r.found |= 1u << 5;
                break;
            // Unknown types are skipped and do not fail the block.
            default:
                break;
        }
    }
    // Points into the caller's buffer, which must outlive the record.
    r.block = block;
    r.len = static_cast<uint16_t>(len);
    *rec = r;
    return static_cast<int>(len);
}

// Appends the 4-byte head that qln_parse_measure_tlv_block expects in front of the list. The
// caller guarantees room for it.
void qln_build_measure_com_head(uint8_t* buf, uint32_t* len, uint8_t task) {
    buf[*len] = 3;
    buf[*len + 1] = task;
    buf[*len + 2] = 0;
    buf[*len + 3] = 0;
    *len += 4;
}

// Fills in the third and fourth times of the type 1 record in place. The length grows by the whole
// block only when both were written, so an unchanged len tells the caller that nothing was done.
void qln_hdr_measure_req_v3_set_time(uint8_t* block, uint32_t* len, uint64_t time, qln_measure_tlv_rec* rec) {
    if (block == nullptr || rec == nullptr || rec->len < 6) return;
    uint8_t* t = qln_tlv_get(block + 4, static_cast<uint16_t>(rec->len - 4), 1);
    // qln_tlv_get does not compare a record's length with the end of the block, so that is done
    // before writing.
    if (t == nullptr || t[1] < 34 || t + 34 > block + rec->len) return;
    put64(t + 2 + 16, time);
    put64(t + 2 + 24, static_cast<uint64_t>(util_get_cur_time_us(0)));
    *len += rec->len;
}

void qln_edge_reachable_check_timer_reset(void) {}
void qln_destroy_kestrin_measure_check_timer(void) {}
// Reached from qln_hdl_measure_pkt for kestrin requests, which thus end without an answer.
void qln_hdl_kestrin_measure_req(void) {}
void qln_hdl_kestrin_measure_req_v3(void) {}
void qln_hdl_kestrin_measure_resp_v3(void) {}
