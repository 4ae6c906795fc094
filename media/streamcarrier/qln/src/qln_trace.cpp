/*
 * Traces the path to a target by probing with a rising TTL, one job per target in
 * g_endpoint_ctrl.trace_jobs. qln_trace_walk sends the probes that are due,
 * qln_insert_traceroute_measure_data records an answer as a hop and raises the TTL, and
 * qln_traceroute_callback_data reports the hops and removes the job. A job that passes its
 * deadline is reported with what it has. Nothing here locks the job list, so callers must keep
 * these functions from running at the same time.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qln_endpoint.h"
#include "qln_head.h"
#include "qln_measure.h"

namespace {

// Expects a job already out of the job list. Freeing the node frees the whole hop, which works
// because the node is its first member.
void free_job(qln_trace_job* job) {
    while (hlist_node* n = hlist_pop_head(&job->hops)) free(n);
    free(job);
}

void drop_job(qln_trace_job* job) {
    hlist_del(&g_endpoint_ctrl.trace_jobs, &job->node);
    free_job(job);
}

// One probe of a job; every probe needs a signing key, which this system does not have.
void send_probe(qln_trace_job* job) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (qln_endpoint_ctrl_get_sock_name(job->sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, getsockname failed, err:%d", job->sock, errno);
        return;
    }
    // With at most one line configured, the first entry is taken without comparing addresses. With
    // several, the line must have the socket's local address as its private address; if none does,
    // eip stays 0 and no probe is sent.
    const qln_line_entry* line = &g_endpoint_ctrl.lines[0][0];
    uint32_t eip = 0;
    if (g_endpoint_ctrl.line_cnt[0] > 1) {
        line = nullptr;
        for (uint32_t i = 0; i < g_endpoint_ctrl.line_cnt[0] && i < QLN_MAX_LINES; ++i)
            if (memcmp(g_endpoint_ctrl.lines[0][i].private_addr, &local.sin_addr, 4) == 0) {
                QLN_LOG(UTIL_LOG_DBG, "find index:%u", i);
                line = &g_endpoint_ctrl.lines[0][i];
                break;
            }
        if (line == nullptr) QLN_LOG(UTIL_LOG_DBG, "no match cur local net_type");
    }
    if (line != nullptr) memcpy(&eip, line->public_addr, 4);
    if (eip == 0) {
        QLN_LOG(UTIL_LOG_ERR, "eip invalid");
        return;
    }
    // The kestrin address is looked up once per job, with port 0 meaning not yet known, so later
    // probes go to the same place. Port and address are stored as they stand in the sockaddr and
    // need no byte order conversion.
    if (job->kestrin_port == 0) {
        sockaddr_in target{};
        if (qln_get_kestrin_trace_without_lock(&target, line->net_type) != 0) {
            QLN_LOG(UTIL_LOG_DBG, "trace not get kestrin addr");
            return;
        }
        job->kestrin_port = target.sin_port;
        job->kestrin_addr = target.sin_addr.s_addr;
    }
    qln_hmac_key key{};
    if (qln_get_hmac_key(nullptr, &key) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "qln_get_hmac_key faild");
        return;
    }
    // An overlay measurement request with the job's TTL, then the trace body.
    qln_head head;
    qln_init_head(&head, AF_INET, QLN_MEASURE_BODY_LEN, 0, key.hmac_id);
    head.version = head.type = 0;
    head.ttl = job->ttl;
    qln_init_head_flag_without_opt(&head, 0x0012);
    qln_init_head_overlay(&head, reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&job->key));
    head.flags = 0x0012;
    // Has room for the longest header, so the body fits directly behind whatever length the header
    // turns out to have.
    uint8_t buf[QLN_HEAD_MAX_LEN + QLN_MEASURE_BODY_LEN];
    uint32_t hlen = qln_build_pkt_head(buf, QLN_HEAD_MAX_LEN, &head, &key);
    memset(&key, 0, sizeof key);
    if (hlen == 0) return;
    uint8_t* body = buf + hlen;
    memset(body, 0, QLN_MEASURE_BODY_LEN);
    uint64_t begin_ms = static_cast<uint64_t>(util_get_cur_time_us(0) / 1000);
    // Writes the send time in milliseconds, most significant byte first: a value of 0x0102 puts 1
    // in body[14] and 2 in body[15].
    for (int i = 0; i < 8; ++i) body[8 + i] = static_cast<uint8_t>(begin_ms >> (56 - 8 * i));
    body[32] = 2;
    body[33] = QLN_TASK_TRACE;
    sockaddr_in kestrin{};
    kestrin.sin_family = AF_INET;
    kestrin.sin_port = job->kestrin_port;
    kestrin.sin_addr.s_addr = job->kestrin_addr;
    uint32_t total = hlen + QLN_MEASURE_BODY_LEN;
    // A short send counts as a failure. Neither outcome changes the job: the TTL moves only when
    // an answer is recorded, so an unanswered hop is probed again.
    if (qln_endpoint_ctrl_send(job->sock, buf, total, 0, reinterpret_cast<const sockaddr*>(&kestrin), sizeof kestrin) ==
        static_cast<ssize_t>(total))
        QLN_LOG(UTIL_LOG_DTL, "sockfd:%d send trace ttl:%hhu measure success:len:%u", job->sock, job->ttl, total);
    else
        QLN_LOG(UTIL_LOG_WARN, "sockfd:%d send trace ttl:%hhu measure failed", job->sock, job->ttl);
}

}  // namespace

void qln_set_traceroute_cb_func(qln_traceroute_cb cb) { g_endpoint_ctrl.trace_result = cb; }

// Compares only address and port, both in network byte order. A null key finds nothing.
qln_trace_job* qln_find_traceroute_item(const struct sockaddr_in* key) {
    if (key != nullptr) {
        for (hlist_node* n = g_endpoint_ctrl.trace_jobs.first; n != nullptr; n = n->next) {
            qln_trace_job* job = reinterpret_cast<qln_trace_job*>(n);
            if (job->key.sin_addr.s_addr == key->sin_addr.s_addr && job->key.sin_port == key->sin_port) return job;
        }
    }
    QLN_LOG(UTIL_LOG_DBG, "not find trace node");
    return nullptr;
}

// Appends the hop behind the earlier ones, so list order is path order when the answers arrive in
// TTL order. Returns -1 if the job is gone or memory runs out, and then the TTL stays as it was.
int qln_insert_traceroute_measure_data(const struct sockaddr_in* key, uint32_t node_id, uint32_t rtt_ms,
                                       uint32_t loss_rate) {
    qln_trace_job* job = qln_find_traceroute_item(key);
    if (job == nullptr) return -1;
    qln_trace_hop* hop = static_cast<qln_trace_hop*>(calloc(1, sizeof(qln_trace_hop)));
    if (hop == nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "add trace data is failed");
        return -1;
    }
    hop->node_id = node_id;
    hop->rtt_ms = rtt_ms;
    hop->loss_rate = loss_rate;
    hlist_add_tail(&job->hops, &hop->node);
    QLN_LOG(UTIL_LOG_DBG, "sockfd:%d,recv measure resp and add data node size:%u success, cur_ttl:%hhu, loss_rate:%u",
            job->sock, job->hops.count, job->ttl, loss_rate);
    ++job->ttl;
    return 0;
}

// Reports a job and frees it, so pointers to the job are invalid afterwards. If an array cannot be
// allocated the job stays listed, and a walk after its deadline tries again.
void qln_traceroute_callback_data(const struct sockaddr_in* key, int final_flag) {
    qln_trace_job* job = qln_find_traceroute_item(key);
    if (job == nullptr) return;
    qln_traceroute_cb cb = g_endpoint_ctrl.trace_result;
    if (cb == nullptr) {
        drop_job(job);
        return;
    }
    uint32_t n = job->hops.count;
    qln_trace_result res{};
    if (n > 0) {
        res.loss_rates = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
        if (res.loss_rates == nullptr) {
            QLN_LOG(UTIL_LOG_WARN, "malloc path loss rates failed");
            return;
        }
        res.rtts = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
        if (res.rtts == nullptr) {
            QLN_LOG(UTIL_LOG_WARN, "malloc path rtts failed");
            free(res.loss_rates);
            return;
        }
        res.node_ids = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
        if (res.node_ids == nullptr) {
            QLN_LOG(UTIL_LOG_WARN, "malloc node ids failed");
            free(res.rtts);
            free(res.loss_rates);
            return;
        }
        // For recorded loss rates 1, 2, 3 a final report gives 0, 1, 2, while one that is not
        // final gives 0, 1, 0.
        uint32_t i = 0, prev_rtt = 0, prev_loss = 0;
        for (hlist_node* p = job->hops.first; p != nullptr; p = p->next, ++i) {
            const qln_trace_hop* h = reinterpret_cast<const qln_trace_hop*>(p);
            res.node_ids[i] = h->node_id;
            // Turns round trip times from the start into times per hop. Recorded values 10, 25, 20
            // become 10, 15 and 0xFFFFFFFF, the last marking a hop that answered faster than the
            // one before it.
            res.rtts[i] = h->rtt_ms < prev_rtt ? 0xFFFFFFFFu : h->rtt_ms - prev_rtt;
            // Loss rates are reported one hop later, as the probes record them.
            res.loss_rates[i] = (i + 1 == n && !final_flag) ? 0 : prev_loss;
            prev_rtt = h->rtt_ms;
            prev_loss = h->loss_rate;
        }
    }
    // A report that is not final leaves the last hop out of the count: three results give hop_cnt
    // 2, or 3 when final. result_cnt is 3 either way.
    res.hop_cnt = final_flag ? n : (n > 0 ? n - 1 : 0);
    res.result_cnt = n;
    // The key and the arrays are valid only during this call, so the callback must copy what it
    // keeps. Without hops the arrays are null and the last argument is -1.
    cb(reinterpret_cast<const sockaddr*>(&job->key), 16, final_flag, &res, -1, static_cast<int>(n) - 1);
    free(res.node_ids);
    free(res.rtts);
    free(res.loss_rates);
    drop_job(job);
}

void qln_trace_walk(int64_t now_ms) {
    hlist_node* n = g_endpoint_ctrl.trace_jobs.first;
    while (n != nullptr) {
        // Saved first because reporting a timed out job frees its node.
        hlist_node* next = n->next;
        qln_trace_job* job = reinterpret_cast<qln_trace_job*>(n);
        if (job->deadline_ms <= now_ms) {
            QLN_LOG(UTIL_LOG_WARN, "The trace detection does not end but times out, timeout interval is %u",
                    static_cast<unsigned>(job->timeout_ms));
            // Copied so that the key does not point into the job that the next call frees.
            sockaddr_in key = job->key;
            qln_traceroute_callback_data(&key, 1);
        } else if (job->next_send_ms <= now_ms) {
            send_probe(job);
            // Set whether or not the probe went out, so a failed attempt also waits 500 ms before
            // the next.
            job->next_send_ms = now_ms + 500;
        }
        n = next;
    }
}
