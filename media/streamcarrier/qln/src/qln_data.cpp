/* Every overlay datagram passes here: wrap and send, receive and unwrap. */
#include "qln_data.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>

#include "qln_head.h"
#include "qln_measure.h"
#include "qln_multicast.h"
#include "qln_bytes.h"
#include "qln_smp.h"

namespace {

// Limits on the caller's payload, before any head is added: 1380 bytes may go to an IPv4
// destination but fail with EINVAL for an IPv6 one.
const uint32_t kMaxV4Payload = 1400;
const uint32_t kMaxV6Payload = 1350;

// Insert and lookup must both use this with the address and port exactly as they stand in the
// sockaddr, in network order, or a stored peer will not be found.
uint32_t bucket_of(uint32_t addr, uint16_t port) { return (addr ^ port) % QLN_VERSION_BUCKETS; }

using AddrCounts = std::unordered_map<uint32_t, uint32_t>;

// Atomic because qln_get_version_refused_cnt reads it without the peer_versions lock.
std::atomic<uint64_t> g_version_refused{0};

AddrCounts* addr_counts(qln_version_sock* s) { return static_cast<AddrCounts*>(s->per_addr); }

// The map comes from new and the struct from calloc, so each needs its own release. Peers still in
// the buckets are not freed, so they must be removed first.
void free_sock(qln_version_sock* s) {
    delete addr_counts(s);
    free(s);
}

// Undoes the counting done in learn_version and reads p->addr, so it must run before p is freed.
// With two ports known for one address the count goes 2, 1, then 0, where the entry is erased so
// the map does not keep addresses without peers.
void forget_peer(qln_version_sock* s, qln_peer_version* p) {
    if (s->peers > 0) --s->peers;
    if (AddrCounts* counts = addr_counts(s)) {
        auto it = counts->find(p->addr);
        if (it != counts->end() && --it->second == 0) counts->erase(it);
    }
}

// The cast from list node to entry relies on the node being the first member, here and in
// find_peer. The caller must hold peer_versions_lock, and the pointer is good only while it is
// held.
qln_version_sock* find_sock(int sock) {
    for (hlist_node* n = g_qln_inst.peer_versions.first; n != nullptr; n = n->next) {
        qln_version_sock* s = reinterpret_cast<qln_version_sock*>(n);
        if (s->sock == sock) return s;
    }
    return nullptr;
}

qln_peer_version* find_peer(qln_version_sock* s, uint32_t addr, uint16_t port) {
    for (hlist_node* n = s->buckets[bucket_of(addr, port)].first; n != nullptr; n = n->next) {
        qln_peer_version* p = reinterpret_cast<qln_peer_version*>(n);
        if (p->addr == addr && p->port == port) return p;
    }
    return nullptr;
}

// Records which head version a peer uses so that replies can match it. It may insert, so it holds
// the write lock throughout, and each return path has to release it.
void learn_version(int sock, uint32_t addr, uint16_t port, uint8_t version, int64_t now_us) {
    util_rwlock_wrlock(&g_qln_inst.peer_versions_lock);
    qln_version_sock* s = find_sock(sock);
    if (s == nullptr) {
        s = static_cast<qln_version_sock*>(calloc(1, sizeof(qln_version_sock)));
        if (s == nullptr) {
            util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
            QLN_LOG(UTIL_LOG_WARN, "fail to malloc fd node for sockfd %d", sock);
            return;
        }
        s->sock = sock;
        for (auto& b : s->buckets) hlist_init(&b);
        s->per_addr = new (std::nothrow) AddrCounts();
        if (s->per_addr == nullptr) {
            free(s);
            util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
            QLN_LOG(UTIL_LOG_WARN, "fail to malloc fd node for sockfd %d", sock);
            return;
        }
        // Linked only once the map exists, so the code below can use a listed socket's counts
        // without a null test.
        hlist_add_tail(&g_qln_inst.peer_versions, &s->node);
    }
    qln_peer_version* p = find_peer(s, addr, port);
    // A known peer is refreshed before the limits are looked at, so a full table still follows
    // version changes of the peers it holds.
    if (p != nullptr) {
        p->version = version;
        __atomic_store_n(&p->last_use_us, now_us, __ATOMIC_RELAXED);
        util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
        return;
    }
    // Any host can send from as many ports as it likes: what one address or all of them may
    // make this socket hold is bounded. A peer not learned is sent the short header.
    AddrCounts* counts = addr_counts(s);
    auto it = counts->find(addr);
    uint32_t mine = it != counts->end() ? it->second : 0;
    // Both limits are tested before the insert, so a count may reach its limit but not pass it. A
    // socket entry just created stays listed even if its peer is refused; the next sweep removes
    // it as empty.
    if (s->peers >= QLN_VERSION_MAX_PEERS || mine >= QLN_VERSION_MAX_PEERS_PER_ADDR) {
        ++g_version_refused;
        const uint32_t all = s->peers;
        util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
        QLN_LOG_SLOW(UTIL_LOG_WARN, "version info list of sockfd %d full, peers %u, address's %u", sock, all, mine);
        return;
    }
    p = static_cast<qln_peer_version*>(calloc(1, sizeof(qln_peer_version)));
    bool counted = false;
    if (p != nullptr) {
        // The map insert can throw. Catching it here keeps the lock from staying held and frees
        // the peer, and counted becomes true only when both the peer and its count exist.
        try {
            ++(*counts)[addr];
            counted = true;
        } catch (const std::bad_alloc&) {
            free(p);
            p = nullptr;
        }
    }
    if (counted) {
        p->version = version;
        p->addr = addr;
        p->port = port;
        p->last_use_us = now_us;
        // The total, the per-address count and the bucket must change together, because
        // forget_peer later takes one off each count.
        ++s->peers;
        hlist_add_tail(&s->buckets[bucket_of(addr, port)], &p->node);
        QLN_LOG(UTIL_LOG_DTL, "add version info of sock_fd:%d, peer:xxxx, version:%hhu", sock, version);
    } else {
        QLN_LOG(UTIL_LOG_WARN, "fail to malloc version info node for sockfd %d", sock);
    }
    util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
}

// At most once per minute, from whichever thread passes.
void maybe_sweep(int64_t now_us) {
    int64_t last = util_atomic_load_int64(&g_qln_inst.last_sweep_us);
    if (now_us - last < QLN_VERSION_SWEEP_US) return;
    // Several threads can find the sweep due at once. Only the one that replaces the old time goes
    // on; the others see a changed value and return. The winner takes the write lock, so this must
    // not be called with peer_versions_lock held.
    if (!__atomic_compare_exchange_n(&g_qln_inst.last_sweep_us, &last, now_us, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return;
    qln_clear_version_list(now_us);
}

// Covers what receiving needs. Sending has its own test for pkt_sendto in qln_tx_pre_chk.
bool inst_ready() {
    qln_inst* inst = g_qln_inst_ptr;
    return inst != nullptr && inst->pkt_recvfrom != nullptr && inst->getsockname != nullptr;
}

}  // namespace

// Removes peers unused for QLN_VERSION_EXPIRY_US or longer, then sockets left without peers. A
// now_us of 0 removes every peer whatever its age.
void qln_clear_version_list(int64_t now_us) {
    util_rwlock_wrlock(&g_qln_inst.peer_versions_lock);
    hlist_node* n = g_qln_inst.peer_versions.first;
    while (n != nullptr) {
        // Read before the entry can be freed at the end of the pass; the inner loop does the same
        // for peers.
        hlist_node* next_sock = n->next;
        qln_version_sock* s = reinterpret_cast<qln_version_sock*>(n);
        bool empty = true;
        for (uint16_t b = 0; b < QLN_VERSION_BUCKETS; ++b) {
            hlist_node* m = s->buckets[b].first;
            while (m != nullptr) {
                hlist_node* next = m->next;
                qln_peer_version* p = reinterpret_cast<qln_peer_version*>(m);
                if (now_us == 0 || now_us - p->last_use_us >= QLN_VERSION_EXPIRY_US) {
                    QLN_LOG(UTIL_LOG_DTL, "remove expired version info of sock_fd:%d, peer:xxxx, version:%hhu", s->sock,
                            p->version);
                    // Unlink, correct the counts, then free: the first two steps still read the
                    // peer.
                    hlist_del(&s->buckets[b], m);
                    forget_peer(s, p);
                    free(p);
                }
                m = next;
            }
            // A peer left in any bucket keeps its socket entry alive.
            if (s->buckets[b].count != 0) {
                empty = false;
                QLN_LOG(UTIL_LOG_DBG, "version info list:%hu not clear up", b);
            }
        }
        if (empty) {
            QLN_LOG(UTIL_LOG_DTL, "remove empty version info list of sock_fd:%d", s->sock);
            hlist_del(&g_qln_inst.peer_versions, n);
            free_sock(s);
        }
        n = next_sock;
    }
    util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
}

// Returns 1 for an unknown socket or peer. A hit also renews the last-use time, so a peer that is
// only sent to does not expire.
uint8_t qln_peer_version_lookup(int sock, uint32_t addr, uint16_t port, int64_t now_us) {
    uint8_t v = 1;
    util_rwlock_rdlock(&g_qln_inst.peer_versions_lock);
    if (qln_version_sock* s = find_sock(sock)) {
        if (qln_peer_version* p = find_peer(s, addr, port)) {
            // Many threads can hold the read lock here together, so the time is written
            // atomically.
            __atomic_store_n(&p->last_use_us, now_us, __ATOMIC_RELAXED);
            v = p->version;
        }
    }
    util_rwlock_unlock(&g_qln_inst.peer_versions_lock);
    return v;
}

int qln_get_src_addr_with_fd(int sock, struct sockaddr_storage* out, uint8_t) {
    // Room for a sockaddr_in6, the larger of the two address types. The getsockname hook is called
    // without a null test, so qln_tx_pre_chk checks it first.
    socklen_t len = 28;
    memset(out, 0, sizeof *out);
    if (g_qln_inst.getsockname(sock, reinterpret_cast<sockaddr*>(out), &len) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, getsockname failed, err:%d", sock, errno);
        return -1;
    }
    return 0;
}

// Checks that the instance can send, then fills local with the socket's own address. The pointer
// test comes first because the hooks mean nothing before initialization.
int qln_tx_pre_chk(int sock, struct sockaddr_storage* local, uint8_t kestrin) {
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "sdk not inited");
        errno = EFAULT;
        return -1;
    }
    if (g_qln_inst.getsockname == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "getsockname not set");
        errno = EFAULT;
        return -1;
    }
    if (g_qln_inst.pkt_sendto == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "pkt_sendto not set");
        errno = EFAULT;
        return -1;
    }
    if (kestrin > 1) {
        QLN_LOG(UTIL_LOG_WARN, "invalid input param kestrin_enable");
        errno = EINVAL;
        return -1;
    }
    // qln_get_appid returns 16777216, one above this limit, so kestrin 1 ends here with
    // EOPNOTSUPP.
    if (kestrin == 1 && qln_get_appid() > 0xFFFFFFu) {
        QLN_LOG(UTIL_LOG_ERR, "sdk appid not configured");
        errno = EOPNOTSUPP;
        return -1;
    }
    return qln_get_src_addr_with_fd(sock, local, kestrin);
}

// Renews the digest after the head's length field has changed. The digest fills the last
// QLN_DIGEST_LEN bytes of the head and covers those before it. With nothing appended, a short head
// or no_digest set, there is nothing to renew and the result is 0.
int qln_smp_cal_hmac(uint8_t* head, uint32_t appended, uint32_t head_len, const qln_hmac_key*, uint8_t no_digest) {
    if (appended == 0 || head_len == QLN_HEAD_SHORT_LEN || no_digest) return 0;
    uint8_t digest[QLN_DIGEST_LEN];
    if (cal_hmac_sha256_digest(head, head_len - QLN_DIGEST_LEN, digest) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "head digest cal failed");
        return -1;
    }
    memcpy(head + head_len - QLN_DIGEST_LEN, digest, QLN_DIGEST_LEN);
    return 0;
}

// Wraps one payload and sends it as one datagram. On success it returns the payload length, not
// the bytes on the wire, so callers can treat it like sendto.
extern "C" QLN_API int qln_tx_data_inner(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                                         socklen_t addrLen, uint8_t kestrin, int pktType) {
    if (pktType < 0 || pktType >= 3) {
        QLN_LOG(UTIL_LOG_WARN, "invalid input param type %d", pktType);
        errno = EINVAL;
        return -1;
    }
    if (sock < 0) {
        QLN_LOG(UTIL_LOG_ERR, "the sockfd:%d is error about rx_data", sock);
        errno = EBADF;
        return -1;
    }
    // Keeps the first problem found. The later tests read dest, so they run only while bad is
    // still null.
    const char* bad = nullptr;
    if (data == nullptr)
        bad = "invalid input param buf null";
    else if (dest == nullptr)
        bad = "invalid input param dst_addr";
    else if (addrLen <= 15)
        bad = "invalid input param addrlen";
    if (bad == nullptr && dest->sa_family != AF_INET && dest->sa_family != AF_INET6) {
        QLN_LOG(UTIL_LOG_WARN, "sockfd : %d", sock);
        errno = EINVAL;
        return -1;
    }
    if (bad == nullptr && len > (dest->sa_family == AF_INET ? kMaxV4Payload : kMaxV6Payload))
        bad = "invalid input param len";
    else if (bad == nullptr && dest->sa_family == AF_INET6 && addrLen <= 27)
        bad = "invalid input param addrlen";
    if (bad != nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "%s", bad);
        errno = EINVAL;
        return -1;
    }
    // An empty payload succeeds without sending anything, even before the instance is initialized.
    if (len == 0) return 0;

    qln_head head;
    qln_init_head(&head, dest->sa_family, static_cast<uint16_t>(len), kestrin, 0);
    qln_init_head_flag_without_opt(&head, dest->sa_family == AF_INET6 ? QLN_FLAG_IPV6 | QLN_FLAG_OVERLAY : QLN_FLAG_OVERLAY);
    sockaddr_storage local;
    // The caller gets EINVAL whichever check failed; the more exact errno set inside is replaced.
    if (qln_tx_pre_chk(sock, &local, kestrin) != 0) {
        errno = EINVAL;
        return -1;
    }
    // The head length is not known yet, so the payload is placed after the largest room a head may
    // take. The head is later written right in front of it: a length of 40 would start at payload
    // - 40, with no second copy of the data.
    uint8_t buf[QLN_TX_HEAD_ROOM + QLN_PKT_MAX_LEN];
    uint8_t* payload = buf + QLN_TX_HEAD_ROOM;
    memcpy(payload, data, len);

    qln_measure_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    // Counts steps of 100 microseconds, so 1234567 becomes 12345. The 32-bit value wraps after
    // roughly five days, so only differences between nearby times are meaningful.
    ctx.time = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
    ctx.pkt_type = static_cast<uint32_t>(pktType);
    ctx.direction = 1;
    ctx.sock = sock;
    ctx.kestrin = kestrin;
    ctx.local = reinterpret_cast<const sockaddr*>(&local);
    ctx.peer = dest;
    // The length test has to come before payload[3], which is beyond the copied data in a shorter
    // packet.
    bool measure = (pktType == QLN_PKT_SMP || pktType == QLN_PKT_ETP) && len > 3 && (payload[3] & 0x20);
    if (measure) {
        // First of two passes over the payload, with ctx.stage still 0. The flags and data_kind
        // must be set now, because the head is sized and built from them below.
        qln_smp_egress_handle(payload, QLN_PKT_MAX_LEN, static_cast<uint32_t>(len), &ctx);
        qln_smp_set_flag(ctx.pkt_type, &head.flags);
        head.data_kind = ctx.pkt_type;
    }
    qln_set_sfu_measure_info_by_tx(sock, dest, reinterpret_cast<const sockaddr*>(&local));
    int64_t now_us = util_get_cur_time_us(1);
    maybe_sweep(now_us);
    // Versions are learned only for IPv4 peers with kestrin 0, so only those are looked up. Other
    // packets keep what qln_init_head set.
    if (kestrin == 0 && dest->sa_family == AF_INET) {
        const auto* d4 = reinterpret_cast<const sockaddr_in*>(dest);
        uint8_t v = qln_peer_version_lookup(sock, d4->sin_addr.s_addr, d4->sin_port, now_us);
        head.version = head.type = v;
    }
    qln_hmac_key key;
    memset(&key, 0, sizeof key);
    qln_init_head_overlay(&head, reinterpret_cast<const sockaddr*>(&local), dest);
    // Computed from the head's contents, so version and flags must be final by this point.
    uint32_t hlen = qln_pkt_head_expect_len(&head);
    uint8_t* start = payload - hlen;
    int rc = -1;
    int err = 0;
    // Runs once; break takes each failure to the shared exit, where the key is wiped and errno is
    // set.
    do {
        // The room is tested first, so a head too long for the space in front of the payload is
        // not written.
        if (hlen > QLN_TX_HEAD_ROOM || qln_build_pkt_head(start, hlen, &head, &key) != hlen) {
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, failed build pkt head", sock);
            err = EINVAL;
            break;
        }
        uint32_t appended = 0;
        if (measure && g_qln_inst.cfg_state == 1) {
            ctx.stage = 1;
            // The second pass runs after the head is built and may add bytes behind the payload,
            // which is why the length field and digest are corrected afterwards.
            appended = qln_smp_egress_handle(payload, QLN_PKT_MAX_LEN, static_cast<uint32_t>(len), &ctx);
            if (appended != 0 && hlen != QLN_HEAD_SHORT_LEN) {
                // The 16-bit length at offset 8 grows by the appended bytes: 120 with 12 appended
                // becomes 132, stored as 00 84. The short head is left as built.
                qln_bytes::put16(start + 8, static_cast<uint16_t>(qln_bytes::get16(start + 8) + appended));
            }
            if (qln_smp_cal_hmac(start, appended, hlen, &key, head.no_digest) != 0) {
                err = EINVAL;
                break;
            }
        }
        size_t total = hlen + len + appended;
        ssize_t sent = g_qln_inst.pkt_sendto(sock, start, total, flags, dest, addrLen);
        // For example, a head of 40, a payload of 1000 and 12 appended bytes must send 1052 to
        // count as success, and the caller gets 1000. A partial send is reported as -1, a send of
        // 0 as 0.
        if (sent == static_cast<ssize_t>(total)) {
            rc = static_cast<int>(len);
            break;
        }
        err = errno;
        QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, pkt send failed, err:%d", sock, err);
        rc = sent == 0 ? 0 : -1;
    } while (false);
    memset(&key, 0, sizeof key);
    if (rc < 0 || err != 0) errno = err;
    return rc;
}

namespace {
std::atomic<uint64_t> g_rx_truncated{0};

// A packet longer than the SDK or the caller can hold is dropped whole ("does
// not fit").
int drop_truncated(int sock, size_t got) {
    // fetch_add returns the old value, so adding one gives this drop's own number even when
    // threads drop packets at the same time.
    uint64_t total = g_rx_truncated.fetch_add(1) + 1;
    QLN_LOG_SLOW(UTIL_LOG_WARN, "sockfd:%d, drop packet longer than the buffer (%zu bytes or more), dropped:%llu", sock,
                 got, static_cast<unsigned long long>(total));
    errno = ERANGE;
    return -1;
}
}  // namespace

uint64_t qln_get_rx_truncated_cnt(void) { return g_rx_truncated.load(); }

uint64_t qln_get_version_refused_cnt(void) { return g_version_refused.load(); }

// Receives one datagram and copies its payload to buf. Returns the payload length plus any bytes
// the measurement step added, 0 for a packet with a head only, QLN_SDK_PKT for a packet the head
// parser has consumed, or -1 with errno set.
extern "C" QLN_API int qln_rx_data_inner(int sock, void* buf, size_t len, int flags, struct sockaddr* src,
                                         socklen_t* addrLen, uint8_t kestrin) {
    if (sock < 0) {
        QLN_LOG(UTIL_LOG_ERR, "the sockfd:%d is error about rx_data", sock);
        errno = EBADF;
        return -1;
    }
    if (buf == nullptr || len == 0) {
        if (buf == nullptr)
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, invalid input param buf", sock);
        else
            QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, invalid input param len", sock);
        errno = EINVAL;
        return -1;
    }
    if (!inst_ready()) {
        QLN_LOG(UTIL_LOG_ERR, "sockfd:%d, sdk not inited or pkt_recvfrom not set", sock);
        errno = EFAULT;
        return -1;
    }
    if (kestrin == 1 && qln_get_appid() > 0xFFFFFFu) {
        QLN_LOG(UTIL_LOG_ERR, "sdk not configured");
        errno = EOPNOTSUPP;
        return -1;
    }
    if (kestrin > 1) {
        QLN_LOG(UTIL_LOG_WARN, "invalid input param kestrin_enable");
        errno = EINVAL;
        return -1;
    }
    QLN_LOG(UTIL_LOG_DBG, "start, sockfd:%d, buflen:%u", sock, static_cast<unsigned>(len));
    uint32_t now_100us = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
    // One byte more than the largest packet: a datagram that fills it was cut
    // by the host's receive call, whatever that call reports.
    uint8_t rbuf[QLN_PKT_MAX_LEN + 1];
    sockaddr_storage from;
    memset(&from, 0, sizeof from);
    socklen_t from_len = 28;
    ssize_t got = g_qln_inst.pkt_recvfrom(sock, rbuf, sizeof rbuf, flags, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) {
        // Saved before logging, which may change it. EAGAIN and EWOULDBLOCK are normal on a
        // non-blocking socket and are not logged; EMSGSIZE counts as a truncated packet and
        // reaches the caller as ERANGE.
        int e = errno;
        if (got < 0 && e == EMSGSIZE) return drop_truncated(sock, sizeof rbuf);
        if (got < 0 && e != EAGAIN && e != EWOULDBLOCK) QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, pkt recv failed, err:%d", sock, e);
        errno = e;
        return static_cast<int>(got);
    }
    if (static_cast<size_t>(got) > QLN_PKT_MAX_LEN) return drop_truncated(sock, static_cast<size_t>(got));
    qln_head head;
    memset(&head, 0, sizeof head);
    uint32_t hlen =
        qln_chk_and_parse_pkt_head(sock, rbuf, static_cast<uint32_t>(got), reinterpret_cast<sockaddr*>(&from), &head, 0);
    // This special value shares the return with real head lengths, so it must be handled before
    // hlen is used as an offset. Nothing has been written to buf.
    if (hlen == QLN_SDK_PKT) {
        QLN_LOG(UTIL_LOG_DTL, "sockfd:%d, recv measure packet", sock);
        return QLN_SDK_PKT;
    }
    if (hlen == 0) {
        QLN_LOG(UTIL_LOG_WARN, "sockfd:%d, failed to chk and parse pkt head", sock);
        errno = EINVAL;
        return -1;
    }
    // Sizes are unsigned, so the comparison keeps the subtraction from wrapping: 60 received with
    // a head of 48 leaves 12, and a packet no longer than its head leaves 0.
    size_t plen = static_cast<size_t>(got) > hlen ? static_cast<size_t>(got) - hlen : 0;
    // Tested before the copy, so a payload of 900 for a buffer of 800 leaves buf untouched.
    if (plen > len) return drop_truncated(sock, static_cast<size_t>(got));
    memcpy(buf, rbuf + hlen, plen);
    int64_t now_us = util_get_cur_time_us(1);
    if (kestrin == 0 && from.ss_family == AF_INET) {
        const auto* f4 = reinterpret_cast<const sockaddr_in*>(&from);
        // Version 1 needs no entry because it is what the lookup returns for unknown peers. The
        // sweep that follows takes the same lock, which learn_version has released by then.
        if (head.version != 1) learn_version(sock, f4->sin_addr.s_addr, f4->sin_port, head.version, now_us);
        maybe_sweep(now_us);
    }
    QLN_LOG(UTIL_LOG_DBG, "complete, sockfd:%d, recvlen:%u, recv_version:%hhu", sock, static_cast<unsigned>(plen),
            head.version);
    if (src != nullptr && addrLen != nullptr) {
        // addrLen is read as the room available and then set to the size written. If the room is
        // too small for the sender's family, both src and addrLen stay as they were and the
        // payload is still returned.
        if (*addrLen >= sizeof(sockaddr_in) && from.ss_family == AF_INET) {
            memcpy(src, &from, sizeof(sockaddr_in));
            *addrLen = sizeof(sockaddr_in);
        } else if (*addrLen >= sizeof(sockaddr_in6) && from.ss_family == AF_INET6) {
            memcpy(src, &from, sizeof(sockaddr_in6));
            *addrLen = sizeof(sockaddr_in6);
        }
    }
    if (plen == 0) return 0;
    // Only the measurement packets need the local address; media skips the extra system call.
    if (!(head.flags & (QLN_FLAG_SMP | QLN_FLAG_ETP))) return static_cast<int>(plen);
    sockaddr_storage local;
    memset(&local, 0, sizeof local);
    socklen_t llen = 28;
    // The payload is already in buf, so a failure here skips only the measurement step and not the
    // delivery.
    if (g_qln_inst.getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return static_cast<int>(plen);
    qln_measure_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.time = now_100us;
    ctx.direction = 0;
    ctx.stage = 1;
    ctx.sock = sock;
    ctx.kestrin = kestrin;
    ctx.local = reinterpret_cast<const sockaddr*>(&local);
    ctx.peer = reinterpret_cast<const sockaddr*>(&from);
    // Gets both the buffer's full size and the bytes in use, since it may add data behind the
    // payload: 200 bytes plus 12 added returns 212.
    uint32_t added = qln_smp_ingress_handle(head.flags, static_cast<uint8_t*>(buf), static_cast<uint32_t>(len),
                                            static_cast<uint32_t>(plen), &ctx);
    return static_cast<int>(plen + added);
}

extern "C" QLN_API int qln_tx_data(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                                   socklen_t addrLen, int pktType) {
    // Fixes kestrin at 1, so the application-id test in qln_tx_pre_chk applies.
    return qln_tx_data_inner(sock, data, len, flags, dest, addrLen, 1, pktType);
}

extern "C" QLN_API int qln_rx_data(int sock, void* buf, size_t len, int flags, struct sockaddr* src, socklen_t* addrLen) {
    // Fixes kestrin at 1, so the application-id test runs before anything is read from the socket.
    return qln_rx_data_inner(sock, buf, len, flags, src, addrLen, 1);
}

extern "C" QLN_API int qln_multi_tx_data(int sock, const void* data, size_t len, int, const qln_multicast_group*,
                                         const struct sockaddr* const* dst_addr_list, const uint32_t* addrlen_list,
                                         uint32_t num, int pktType) {
    int ipv6 = 0;
    // The null and count tests come first, so qln_mult_addr_chk gets real lists of 1 to 1000
    // entries. It also fills ipv6, which selects the payload limit below.
    if (dst_addr_list == nullptr || addrlen_list == nullptr || num == 0 || num > 1000 ||
        qln_mult_addr_chk(dst_addr_list, addrlen_list, num, &ipv6) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "dst_addr_list, addrlen_list, or num invalid input param is err");
        errno = EINVAL;
        return -1;
    }
    if (pktType < 0 || pktType >= 3) {
        QLN_LOG(UTIL_LOG_WARN, "invalid input param type %d", pktType);
        errno = EINVAL;
        return -1;
    }
    // A zero length returns before sock and data are looked at, but only after the address lists
    // and packet type have passed.
    if (len == 0) return 0;
    if (sock < 0) {
        QLN_LOG(UTIL_LOG_ERR, "the sockfd:%d is error about tx_data multi", sock);
        errno = EBADF;
        return -1;
    }
    if (data == nullptr || len > kMaxV4Payload) {
        QLN_LOG(UTIL_LOG_ERR, "buf, len invalid input param is err");
        errno = EINVAL;
        return -1;
    }
    // The smaller IPv6 limit comes on top of the first: 1380 bytes pass the test above and are
    // refused here.
    if (ipv6 && len > kMaxV6Payload) {
        QLN_LOG(UTIL_LOG_ERR, "len invalid input param is err");
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage local;
    return qln_tx_pre_chk(sock, &local, 1);
}
