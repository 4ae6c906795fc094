/*
 * Keeps the multicast groups this endpoint has joined and a first-in, first-out queue of join and
 * leave requests, both in one global storage under one read-write lock. The public calls check
 * their arguments and queue a request, whose sequence number they return.
 * qln_get_top_multicast_action_req then turns the request at the head into packed records to send,
 * and the answer is reported back by sequence number as success or failure, or the request times
 * out. A join enters the subscriptions only on success, while a leave is applied as soon as its
 * records are handed out. Each finished request is unlinked, passed to notify and freed.
 */
#include "qln_multicast.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "qln_endpoint.h"

qln_multicast_storage g_multicast_list_storage;

namespace {

qln_multicast_storage& S() { return g_multicast_list_storage; }

template <typename T>
T* of(hlist_node* n) {
    // The cast works only because node is the first field of the member, group and request
    // structs, which gives the node and its struct the same address. The free calls on bare nodes
    // below rely on the same layout.
    return reinterpret_cast<T*>(n);
}

void free_group(qln_mc_group* g) {
    if (g == nullptr) return;
    while (hlist_node* n = hlist_pop_head(&g->members)) free(n);
    free(g);
}

void free_request(qln_mc_request* r) {
    if (r == nullptr) return;
    // The group may be null here: a successful join that creates a new group hands it to the
    // subscriptions and clears the pointer.
    free_group(r->group);
    free(r);
}

qln_mc_group* find_group(uint64_t gid) {
    // Walks the list without locking, so the caller has to hold the lock, for reading at least.
    for (hlist_node* n = S().subscriptions.first; n != nullptr; n = n->next)
        if (of<qln_mc_group>(n)->gid == gid) return of<qln_mc_group>(n);
    return nullptr;
}

bool same_member(const qln_mc_member* a, const qln_mc_member* b, bool withFamily) {
    if (withFamily && a->family != b->family) return false;
    // An IPv4 address fills only the first 4 of the 16 bytes, so only those are compared.
    size_t len = a->family == AF_INET ? 4 : 16;
    return a->port == b->port && memcmp(a->addr, b->addr, len) == 0;
}

bool in_group(const qln_mc_group* g, const qln_mc_member* m) {
    for (hlist_node* n = g->members.first; n != nullptr; n = n->next)
        if (same_member(of<qln_mc_member>(n), m, false)) return true;
    return false;
}

// Reports a finished request to the callback. The list holds all members the request named,
// including those marked skip, so the application sees what it asked for and not just what was
// sent. If an allocation fails, it logs and returns without calling the callback. It reads
// r->group, so it must run before the group's members are moved or freed.
void notify(const qln_mc_request* r, uint32_t code) {
    qln_multicast_notify_func cb = S().notify;
    if (cb == nullptr) return;
    const qln_mc_group* g = r->group;
    uint32_t n = g != nullptr ? g->members.count : 0;
    // A leave of the whole group names no members, so the callback gets null lists and a count of
    // 0 and has to go by the gid.
    if (r->leave_all || n == 0) {
        cb(r->seq, r->action, code, g != nullptr ? g->gid : 0, nullptr, nullptr, 0);
        return;
    }
    // Slots are 28 bytes, the size of sockaddr_in6, so that either family fits; an IPv4 address
    // uses the first 16. Member i starts at byte 28 * i, so the third one starts at 56.
    uint8_t* slots = static_cast<uint8_t*>(calloc(n, 28));
    if (slots == nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "failed to calloc addrs");
        return;
    }
    sockaddr** list = static_cast<sockaddr**>(calloc(n, sizeof(sockaddr*)));
    if (list == nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "failed to calloc addr_list");
        free(slots);
        return;
    }
    uint32_t* lens = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    if (lens == nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "failed to calloc addrlen_list");
        free(list);
        free(slots);
        return;
    }
    uint32_t i = 0;
    for (hlist_node* p = g->members.first; p != nullptr; p = p->next, ++i) {
        const qln_mc_member* m = of<qln_mc_member>(p);
        uint8_t* slot = slots + 28 * i;
        if (m->family == AF_INET) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            // The port is stored as it came from the caller's sockaddr, in network byte order, so
            // it goes back without conversion.
            sin.sin_port = m->port;
            memcpy(&sin.sin_addr, m->addr, 4);
            memcpy(slot, &sin, sizeof sin);
            lens[i] = 16;
        } else {
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = m->port;
            memcpy(&sin6.sin6_addr, m->addr, 16);
            memcpy(slot, &sin6, sizeof sin6);
            lens[i] = 28;
        }
        list[i] = reinterpret_cast<sockaddr*>(slot);
    }
    cb(r->seq, r->action, code, g->gid, list, lens, n);
    // The addresses live only for the duration of the call, so a callback that wants to keep them
    // has to copy them.
    free(lens);
    free(list);
    free(slots);
}

// Applies a leave to the subscriptions; the caller holds the write lock.
void on_leave(qln_mc_group* cur, const qln_mc_request* r) {
    QLN_LOG(UTIL_LOG_INFO, "multicast request seq:%u", r->seq);
    if (cur == nullptr) cur = find_group(r->group->gid);
    if (cur == nullptr) return;
    // With leave_all the member matching is skipped and the whole group goes at once.
    if (!r->leave_all) {
        for (hlist_node* p = r->group->members.first; p != nullptr; p = p->next) {
            const qln_mc_member* m = of<qln_mc_member>(p);
            // Members marked skip were found not to be in the group when the request was picked
            // up. In a request that was never picked up the marks are still 0, so each of its
            // members is tried.
            if (m->skip) continue;
            hlist_node* n = cur->members.first;
            while (n != nullptr) {
                // The successor is read first because the node may be freed in this pass.
                hlist_node* next = n->next;
                if (same_member(of<qln_mc_member>(n), m, true)) {
                    hlist_del(&cur->members, n);
                    free(n);
                }
                n = next;
            }
        }
        // The group stays while it has members and is deleted along with its last one, so no empty
        // group is left behind by a leave.
        if (cur->members.count != 0) return;
    }
    QLN_LOG(UTIL_LOG_INFO, "delete gid group:%llu", (unsigned long long)cur->gid);
    hlist_del(&S().subscriptions, &cur->node);
    free_group(cur);
}

uint8_t* records_of(const hlist_head& members, bool onlySelected, uint32_t count) {
    // Asking for at least one record avoids calloc with a size of zero, which may return null and
    // would then look like a failed allocation.
    uint8_t* out = static_cast<uint8_t*>(calloc(count ? count : 1, QLN_MC_RECORD_LEN));
    if (out == nullptr) return nullptr;
    uint32_t i = 0;
    // The buffer holds count records, so the loop also stops there and cannot write past the end.
    for (hlist_node* p = members.first; p != nullptr && i < count; p = p->next) {
        const qln_mc_member* m = of<qln_mc_member>(p);
        if (onlySelected && m->skip) continue;
        uint8_t* rec = out + QLN_MC_RECORD_LEN * i++;
        // A record is 1 byte of family, 2 bytes of port in network order and 16 bytes of address,
        // 19 in all. For IPv4 the last 12 address bytes are zero, because members are allocated
        // with calloc.
        rec[0] = static_cast<uint8_t>(m->family);
        memcpy(rec + 1, &m->port, 2);
        memcpy(rec + 3, m->addr, 16);
    }
    return out;
}

}  // namespace

// Must run before anything else here, since the other functions take this lock. It also clears the
// callback, so qln_set_multicast_action_notify_func has to be called afterwards.
int qln_multicast_list_storage_init(void) {
    if (util_rwlock_init(&S().lock) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "lock init failed");
        return -1;
    }
    hlist_init(&S().subscriptions);
    hlist_init(&S().requests);
    S().next_seq = 0;
    S().notify = nullptr;
    return 0;
}

// Frees the groups and the queued requests without notifying the callback. It takes no lock, so no
// other thread may be using the lists by then.
void qln_multicast_list_storage_destroy(void) {
    while (hlist_node* n = hlist_pop_head(&S().subscriptions)) free_group(of<qln_mc_group>(n));
    while (hlist_node* n = hlist_pop_head(&S().requests)) free_request(of<qln_mc_request>(n));
    util_rwlock_destroy(&S().lock);
}

// Copies the addresses into a new request and puts it at the tail of the queue. The request is
// built before the lock is taken for the insertion, so the lock is held only to number and link
// it. Returns the sequence number, or -1 with errno set.
int qln_insert_multicast_action_request(uint16_t action, uint64_t gid, const struct sockaddr* const* addrs,
                                        uint32_t num, int32_t timeout_ms) {
    util_rwlock_wrlock(&S().lock);
    uint32_t pending = S().requests.count;
    util_rwlock_unlock(&S().lock);
    if (pending == 0xFFFFFFFFu) {
        QLN_LOG(UTIL_LOG_ERR, "action list is full");
        errno = EAGAIN;
        return -1;
    }
    qln_mc_group* g = static_cast<qln_mc_group*>(calloc(1, sizeof(qln_mc_group)));
    qln_mc_request* r = static_cast<qln_mc_request*>(calloc(1, sizeof(qln_mc_request)));
    if (g == nullptr || r == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "fail to malloc memory to store multicast add req");
        free(g);
        free(r);
        errno = ENOMEM;
        return -1;
    }
    g->gid = gid;
    hlist_init(&g->members);
    r->group = g;
    r->action = action;
    // The deadline is an absolute time in milliseconds, and -1 means it never expires. With the
    // clock at 10,000 ms and a timeout of 500, the request expires once now_ms reaches 10,500.
    r->deadline_ms = timeout_ms == -1 ? -1 : util_get_cur_time_us(1) / 1000 + timeout_ms;
    for (uint32_t i = 0; i < num && addrs != nullptr; ++i) {
        qln_mc_member* m = static_cast<qln_mc_member*>(calloc(1, sizeof(qln_mc_member)));
        if (m == nullptr) {
            QLN_LOG(UTIL_LOG_ERR, "fail to malloc memory to store multicast subscription item");
            // The group is already attached to the request, so this frees the members copied so
            // far as well.
            free_request(r);
            errno = ENOMEM;
            return -1;
        }
        if (addrs[i]->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(addrs[i]);
            m->family = AF_INET;
            memcpy(m->addr, &sin->sin_addr, 4);
            m->port = sin->sin_port;
        } else {
            // Anything that is not AF_INET is read as IPv6; on the way in from the public calls,
            // qln_mult_addr_chk has already refused other families.
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addrs[i]);
            m->family = AF_INET6;
            memcpy(m->addr, &sin6->sin6_addr, 16);
            m->port = sin6->sin6_port;
        }
        hlist_add_tail(&g->members, &m->node);
    }
    // A leave without members means the whole group. A join without members gets no such mark and
    // later ends with QLN_MC_NOTHING.
    if (action == 0 && g->members.count == 0) r->leave_all = 1;
    util_rwlock_wrlock(&S().lock);
    r->seq = S().next_seq;
    // Numbers run from 0 to 0x7FFFFFFF and then start again at 0. They thus fit a non-negative
    // int, which keeps -1 free as the error result.
    S().next_seq = S().next_seq >= 0x7FFFFFFFu ? 0 : S().next_seq + 1;
    hlist_add_tail(&S().requests, &r->node);
    util_rwlock_unlock(&S().lock);
    QLN_LOG(UTIL_LOG_INFO, "insert multicast request seq:%u, action:%hu", r->seq, action);
    return static_cast<int>(r->seq);
}

static int add_or_remove(uint16_t action, uint64_t gid, const struct sockaddr* const* addrs, uint32_t num,
                         int32_t timeout_ms) {
    // Limits a single request; the limit on a group's total size is checked when a join reaches
    // the head of the queue.
    if (num > QLN_MC_MAX_MEMBERS) {
        QLN_LOG(UTIL_LOG_ERR, "parmater 'num' too large");
        errno = EINVAL;
        return -1;
    }
    return qln_insert_multicast_action_request(action, gid, addrs, num, timeout_ms);
}

int qln_add_multicast_infos(uint64_t gid, const struct sockaddr* const* addrs, uint32_t num, int32_t timeout_ms) {
    return add_or_remove(1, gid, addrs, num, timeout_ms);
}

int qln_remove_multicast_infos(uint64_t gid, const struct sockaddr* const* addrs, uint32_t num, int32_t timeout_ms) {
    return add_or_remove(0, gid, addrs, num, timeout_ms);
}

// Ends a request that needs no answer from the peer. It is unlinked under the lock, but notified
// and freed after the unlock, so on this path the callback can queue a new request without
// deadlocking.
void qln_del_multicast_req_node(qln_mc_request* req, uint32_t code) {
    QLN_LOG(UTIL_LOG_INFO, "remove multicast request seq:%u, action:%hu", req->seq, req->action);
    util_rwlock_wrlock(&S().lock);
    hlist_del(&S().requests, &req->node);
    util_rwlock_unlock(&S().lock);
    notify(req, code);
    free_request(req);
}

// Prepares the request at the head for sending and returns a buffer of records that the caller has
// to free. The request stays queued until success, failure or timeout is reported. Null means that
// the queue is empty, that the request was finished here without sending, or that memory ran out,
// in which case it remains at the head. The output pointers are optional and written only when a
// buffer is returned.
uint8_t* qln_get_top_multicast_action_req(uint32_t* seq, uint16_t* action, uint32_t* cnt, uint32_t* len,
                                          uint64_t* gid) {
    util_rwlock_rdlock(&S().lock);
    qln_mc_request* r = S().requests.first ? of<qln_mc_request>(S().requests.first) : nullptr;
    qln_mc_group* cur = r != nullptr ? find_group(r->group->gid) : nullptr;
    util_rwlock_unlock(&S().lock);
    if (r == nullptr) return nullptr;
    if (r->leave_all && cur == nullptr) {
        QLN_LOG(UTIL_LOG_INFO, "leave a not existential gid");
        qln_del_multicast_req_node(r, QLN_MC_NOTHING);
        return nullptr;
    }
    if (r->action == 1 && cur != nullptr && cur->members.count == 0xFFFFFFFFu) {
        QLN_LOG(UTIL_LOG_INFO, "subscription list is full");
        qln_del_multicast_req_node(r, QLN_MC_REFUSED);
        return nullptr;
    }
    uint32_t selected = 0;
    if (r->leave_all) {
        selected = cur->members.count;
    } else {
        for (hlist_node* p = r->group->members.first; p != nullptr; p = p->next) {
            qln_mc_member* m = of<qln_mc_member>(p);
            bool present = cur != nullptr && in_group(cur, m);
            // A join sends only members not yet in the group, a leave only those that are. With A
            // and B subscribed, a join of B and C marks B as skip and sends one record, for C; a
            // leave of B and C sends only B.
            bool take = r->action == 1 ? !present : present;
            m->skip = take ? 0 : 1;
            if (take) ++selected;
        }
    }
    // Nothing would change, so the request ends here and the peer is not asked.
    if (selected == 0) {
        QLN_LOG(UTIL_LOG_INFO, "join/leave req:%u duplicate", r->seq);
        qln_del_multicast_req_node(r, QLN_MC_NOTHING);
        return nullptr;
    }
    // The records have to be copied before on_leave runs, because for a leave it frees the very
    // members they are made from.
    uint8_t* out = r->leave_all ? records_of(cur->members, false, selected) : records_of(r->group->members, true, selected);
    if (out == nullptr) {
        QLN_LOG(UTIL_LOG_WARN, "calloc failed");
        return nullptr;
    }
    if (r->action == 0) {
        util_rwlock_wrlock(&S().lock);
        // The leave takes effect locally now, without waiting for the answer, so a later failure
        // or timeout does not bring the members back.
        on_leave(nullptr, r);
        util_rwlock_unlock(&S().lock);
    } else {
        // The 64-bit sum cannot overflow. With 999 members subscribed, a join that adds 2 gives
        // 1001 and is refused as a whole; one that adds 1 is still accepted.
        uint64_t total = static_cast<uint64_t>(selected) + (cur != nullptr ? cur->members.count : 0);
        if (total > QLN_MC_MAX_MEMBERS) {
            QLN_LOG(UTIL_LOG_WARN, "join req:%u may lead subscriptions over than threshold", r->seq);
            free(out);
            qln_del_multicast_req_node(r, QLN_MC_REFUSED);
            return nullptr;
        }
    }
    if (seq) *seq = r->seq;
    if (action) *action = r->action;
    if (cnt) *cnt = selected;
    if (len) *len = selected * QLN_MC_RECORD_LEN;
    if (gid) *gid = r->group->gid;
    return out;
}

int qln_on_multicast_action_succeed(uint32_t seq) {
    util_rwlock_wrlock(&S().lock);
    qln_mc_request* r = S().requests.first ? of<qln_mc_request>(S().requests.first) : nullptr;
    // Only the head can match, since it is the one qln_get_top_multicast_action_req hands out. A
    // late answer to a request already timed out ends here with -1.
    if (r == nullptr || r->seq != seq) {
        util_rwlock_unlock(&S().lock);
        QLN_LOG(UTIL_LOG_ERR, "multicast request seq:%u, not found, maybe removed by timeout", seq);
        return -1;
    }
    hlist_del(&S().requests, &r->node);
    util_rwlock_unlock(&S().lock);
    QLN_LOG(UTIL_LOG_INFO, "multicast request seq:%u, action:%hu success", seq, r->action);
    // Has to come before the members are moved, since afterwards the request's group may be empty
    // or gone. The callback therefore runs before a join shows up in the subscriptions.
    notify(r, QLN_MC_OK);
    if (r->action == 1) {
        util_rwlock_wrlock(&S().lock);
        qln_mc_group* cur = find_group(r->group->gid);
        if (cur != nullptr) {
            hlist_node* p = r->group->members.first;
            while (p != nullptr) {
                // Moving the node to another list rewrites its link, so the successor is saved
                // first.
                hlist_node* next = p->next;
                // Skipped members are in the group already; they stay with the request and are
                // freed with it.
                if (!of<qln_mc_member>(p)->skip) {
                    hlist_del(&r->group->members, p);
                    hlist_add_tail(&cur->members, p);
                }
                p = next;
            }
        } else {
            // Members marked as needing no action are not part of the new group.
            hlist_node* p = r->group->members.first;
            while (p != nullptr) {
                hlist_node* next = p->next;
                if (of<qln_mc_member>(p)->skip) {
                    hlist_del(&r->group->members, p);
                    free(p);
                }
                p = next;
            }
            hlist_add_tail(&S().subscriptions, &r->group->node);
            QLN_LOG(UTIL_LOG_INFO, "new gid group:%llu", (unsigned long long)r->group->gid);
            // The subscriptions own the group from here on; without this, free_request below would
            // free it while it is still linked.
            r->group = nullptr;
        }
        util_rwlock_unlock(&S().lock);
    }
    free_request(r);
    return 0;
}

int qln_on_multicast_action_failed(uint32_t seq, uint32_t code) {
    util_rwlock_wrlock(&S().lock);
    qln_mc_request* r = S().requests.first ? of<qln_mc_request>(S().requests.first) : nullptr;
    if (r == nullptr || r->seq != seq) {
        util_rwlock_unlock(&S().lock);
        QLN_LOG(UTIL_LOG_ERR, "multicast request:%u, not found, maybe removed by timeout", seq);
        return -1;
    }
    hlist_del(&S().requests, &r->node);
    util_rwlock_unlock(&S().lock);
    QLN_LOG(UTIL_LOG_INFO, "multicast request seq:%u, action:%hu failed with code:%u", seq, r->action, code);
    // The peer's code goes only to the log; the callback gets QLN_MC_FAILED. A failed join leaves
    // the subscriptions as they were.
    notify(r, QLN_MC_FAILED);
    free_request(r);
    return 0;
}

// Removes expired requests from the head and returns how many. now_ms must come from the same
// clock as the deadlines, util_get_cur_time_us(1) / 1000. It stops at the first request that is
// not due or has no deadline, so those behind it wait their turn even if their own time is up.
uint32_t qln_chk_and_remove_multicat_action_timeout(int64_t now_ms) {
    uint32_t removed = 0;
    util_rwlock_wrlock(&S().lock);
    while (S().requests.first != nullptr) {
        qln_mc_request* r = of<qln_mc_request>(S().requests.first);
        if (r->deadline_ms == -1 || now_ms < r->deadline_ms) break;
        hlist_del(&S().requests, &r->node);
        QLN_LOG(UTIL_LOG_INFO, "multicast request req:%u timeout", r->seq);
        // A leave that was never picked up is still applied here. For one that was, its members
        // are already gone and this changes nothing.
        if (r->action == 0) on_leave(nullptr, r);
        notify(r, QLN_MC_TIMEOUT);
        free_request(r);
        ++removed;
    }
    util_rwlock_unlock(&S().lock);
    return removed;
}

// Returns a copy made under the read lock, which the caller has to free. For an unknown gid or a
// failed allocation the result is null and both outputs stay 0.
uint8_t* qln_get_multicast_subscriptions(uint64_t gid, uint32_t* cnt, uint32_t* len) {
    if (cnt) *cnt = 0;
    if (len) *len = 0;
    util_rwlock_rdlock(&S().lock);
    qln_mc_group* g = find_group(gid);
    uint8_t* out = nullptr;
    if (g != nullptr && g->members.count > 0) {
        out = records_of(g->members, false, g->members.count);
        if (out != nullptr) {
            if (cnt) *cnt = g->members.count;
            if (len) *len = g->members.count * QLN_MC_RECORD_LEN;
        }
    }
    util_rwlock_unlock(&S().lock);
    return out;
}

bool qln_is_gid_in_subscribing(uint64_t gid) {
    util_rwlock_rdlock(&S().lock);
    qln_mc_group* g = find_group(gid);
    bool yes = g != nullptr && g->members.count > 0;
    util_rwlock_unlock(&S().lock);
    return yes;
}

void qln_set_multicast_action_notify_func(qln_multicast_notify_func f) { S().notify = f; }

/* ---- membership and traceroute entry points ---- */

int qln_mult_addr_chk(const struct sockaddr* const* addrs, const uint32_t* lens, uint32_t num, int* ipv6) {
    // *ipv6 is only ever set to 1 here and never cleared, so the caller must start it at 0.
    if (addrs == nullptr || lens == nullptr || ipv6 == nullptr) return -1;
    uint32_t v6 = 0;
    for (uint32_t i = 0; i < num; ++i) {
        const sockaddr* a = addrs[i];
        if (a == nullptr) return -1;
        if (a->sa_family == AF_INET6) {
            if (reinterpret_cast<const sockaddr_in6*>(a)->sin6_port == 0 || lens[i] < 28) return -1;
            *ipv6 = 1;
            ++v6;
        } else if (a->sa_family == AF_INET) {
            if (reinterpret_cast<const sockaddr_in*>(a)->sin_port == 0 || lens[i] < 16) return -1;
        } else {
            return -1;
        }
    }
    // All addresses must share one family: one IPv6 among three gives v6 = 1 against num = 3 and
    // is refused.
    if (*ipv6 && v6 != num) {
        QLN_LOG(UTIL_LOG_ERR, "The combination of IPv4 and IPv6 is not supported");
        return -1;
    }
    return 0;
}

int qln_gid_subscribing_status(uint64_t gid) { return qln_is_gid_in_subscribing(gid) ? 1 : 0; }

// Each call fails with EOPNOTSUPP, and qln_traceroute passes that on once its own checks have
// succeeded.
int qln_add_traceroute(int, const struct sockaddr*, uint32_t, int32_t) {
    errno = EOPNOTSUPP;
    return -1;
}

// -1 means no deadline; 0 and other negative values are refused.
static bool timeout_ok(int32_t t) { return t == -1 || t > 0; }

static int membership(uint16_t action, const qln_multicast_group* group, const struct sockaddr* const* list,
                      const uint32_t* lens, uint32_t num, int32_t timeout) {
    int ipv6 = 0;
    // The null tests come first so that the address check is reached only with usable arrays. Bad
    // arguments give EINVAL, and a missing instance gives EFAULT further down.
    if (group == nullptr || list == nullptr || lens == nullptr || num == 0 || !timeout_ok(timeout) ||
        qln_mult_addr_chk(list, lens, num, &ipv6) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "dst_addr_list, addrlen_list, or num invalid input param");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "api can only be invoked after qln_init");
        errno = EFAULT;
        return -1;
    }
    return action == 1 ? qln_add_multicast_infos(group->gid, list, num, timeout)
                       : qln_remove_multicast_infos(group->gid, list, num, timeout);
}

extern "C" QLN_API int qln_multi_join(const qln_multicast_group* group, const struct sockaddr* const* dst_addr_list,
                                      const uint32_t* addrlen_list, uint32_t num, int32_t timeout) {
    return membership(1, group, dst_addr_list, addrlen_list, num, timeout);
}

extern "C" QLN_API int qln_multi_leave(const qln_multicast_group* group, const struct sockaddr* const* dst_addr_list,
                                       const uint32_t* addrlen_list, uint32_t num, int32_t timeout) {
    return membership(0, group, dst_addr_list, addrlen_list, num, timeout);
}

extern "C" QLN_API int qln_multi_leave_all(const qln_multicast_group* group, int32_t timeout) {
    if (group == nullptr || !timeout_ok(timeout)) {
        QLN_LOG(UTIL_LOG_ERR, "timeout invalid input param");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "api can only be invoked after qln_init");
        errno = EFAULT;
        return -1;
    }
    // The empty list is what makes the request a leave of the whole group. qln_multi_leave cannot
    // cause this by accident, because membership refuses num == 0.
    return qln_remove_multicast_infos(group->gid, nullptr, 0, timeout);
}

extern "C" QLN_API int qln_traceroute(int sockfd, const struct sockaddr* dst_addr, uint32_t addrlen, int32_t timeout) {
    if (sockfd < 0) {
        QLN_LOG(UTIL_LOG_ERR, "the sockfd:%d is error about rx_data", sockfd);
        errno = EBADF;
        return -1;
    }
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(dst_addr);
    if (dst_addr == nullptr || timeout == 0 || addrlen <= 15 || dst_addr->sa_family != AF_INET ||
        sin->sin_port == 0 || sin->sin_addr.s_addr == 0 || sin->sin_addr.s_addr == 0xFFFFFFFFu) {
        QLN_LOG(UTIL_LOG_WARN, "invalid input param dst_addr/addrlen/timeout");
        errno = EINVAL;
        return -1;
    }
    if (g_qln_inst_ptr == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "api can only be invoked after qln_init");
        errno = EFAULT;
        return -1;
    }
    return qln_add_traceroute(sockfd, dst_addr, addrlen, timeout);
}
