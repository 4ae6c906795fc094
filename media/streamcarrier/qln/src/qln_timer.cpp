/*
 * Runs timers for a service whose list, index and command queue share one lock. The public calls
 * mostly just queue a command and wake the management thread, so a start, stop or destroy takes
 * effect only when util_timer_cycle next runs. A cycle applies the queued commands in order, moves
 * due timers from the active list to the expired list, and then calls their callbacks with the
 * lock released. A timer fires once per start and has to be started again to fire again.
 */
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>
#include <map>
#include <new>

#include "qln_util.h"

namespace {

bool timer_ok(const util_timer* t) { return t != nullptr && t->magic == UTIL_TIMER_MAGIC; }

int timer_state(const util_timer* t) { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE); }
void set_state(util_timer* t, int s) { __atomic_store_n(&t->state, s, __ATOMIC_RELEASE); }

// Steps back from the embedded list node to the timer that holds it, so the list head itself must
// not be passed here.
util_timer* timer_of(hlist_node* n) {
    return reinterpret_cast<util_timer*>(reinterpret_cast<char*>(n) - offsetof(util_timer, node));
}

// Sorted service: for each expiry time among the active timers, the last of them in the list,
// so that a new timer's place is found in logarithmic time whatever the mix of periods.
using ExpiryIndex = std::map<int64_t, hlist_node*>;

ExpiryIndex* index_of(util_timer_service* svc) { return static_cast<ExpiryIndex*>(svc->index); }

int64_t expiry_of(hlist_node* n) { return __atomic_load_n(&timer_of(n)->expiry_us, __ATOMIC_RELAXED); }

// Takes a timer out of the active list (wherever it is, it leaves its list) and the index.
void unlink_timer(util_timer_service* svc, util_timer* t) {
    // The index names only the last timer of each expiry. With A and B due at 100, entry 100
    // points to B: removing B hands the entry to A, removing A leaves it alone, and removing the
    // only timer due at 100 erases it. Timers in the expired list have no entry, hence the owner
    // check.
    hlist_node* n = &t->node;
    ExpiryIndex* index = index_of(svc);
    if (index != nullptr && n->owner == &svc->active) {
        int64_t e = expiry_of(n);
        auto it = index->find(e);
        if (it != index->end() && it->second == n) {
            hlist_node* prev = n->prev;
            if (prev != hlist_as_node(&svc->active) && expiry_of(prev) == e)
                it->second = prev;
            else
                index->erase(it);
        }
    }
    // Comes last because the index update above needs the node's owner and its left neighbour.
    hlist_del_node(n);
}

// Allocates the command before taking the lock. If that fails, the request is logged and dropped,
// and the caller gets no result.
void util_timer_add_task(util_timer_service* svc, util_timer* timer, int kind, int64_t period_us) {
    util_timer_cmd* cmd = static_cast<util_timer_cmd*>(calloc(1, sizeof(util_timer_cmd)));
    if (cmd == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "calloc failed");
        return;
    }
    cmd->timer = timer;
    cmd->kind = kind;
    // A period of zero or less stays 0 from calloc, which makes the timer due as soon as it is
    // activated.
    if (period_us > 0) cmd->period_us = period_us;
    util_rwlock_wrlock(&svc->lock);
    // A stop of a timer that is neither running nor about to be started has nothing to undo.
    if (kind == UTIL_TIMER_CMD_STOP && timer->pending_starts == 0) {
        int s = timer_state(timer);
        if (s != UTIL_TIMER_ACTIVE && s != UTIL_TIMER_EXPIRED) {
            util_rwlock_unlock(&svc->lock);
            free(cmd);
            return;
        }
    }
    // Counts starts that are queued but not yet applied. For a start followed at once by a stop,
    // the state is not yet active when the stop arrives; the count of 1 keeps that stop from being
    // discarded, and it is then applied after the start.
    if (kind == UTIL_TIMER_CMD_START || kind == UTIL_TIMER_CMD_RESET) ++timer->pending_starts;
    hlist_add_tail(&svc->commands, &cmd->node);
    util_rwlock_unlock(&svc->lock);
    util_mgmt_wake();  // the timer may be due before the thread's planned wake-up
}

// Needs the lock held and the timer out of every list. The period runs from this moment, when the
// command is applied, not from the caller's request.
void activate(util_timer_service* svc, util_timer* t, int64_t period_us) {
    int64_t expiry = util_get_cur_time_us(1) + period_us;
    __atomic_store_n(&t->expiry_us, expiry, __ATOMIC_RELAXED);
    t->period_us = period_us;
    set_state(t, UTIL_TIMER_ACTIVE);
    if (svc->type == UTIL_TIMER_UNSORTED) {
        hlist_add_tail(&svc->active, &t->node);
        return;
    }
    // Behind the last timer due at or before this one, so equal expiries keep arrival order.
    hlist_node* head = hlist_as_node(&svc->active);
    ExpiryIndex* index = index_of(svc);
    hlist_node* after = nullptr;
    if (index != nullptr) {
        // upper_bound finds the first expiry later than the new one, and the entry before it gives
        // the insertion point. With entries 100 and 200, a timer due at 150 goes behind the last
        // one due at 100, one due at 200 goes behind the last at 200, and one due at 50 goes right
        // after the head.
        auto it = index->upper_bound(expiry);
        after = it == index->begin() ? head : std::prev(it)->second;
        // Makes the new timer the last of its expiry, replacing an equal entry if there is one.
        // The insertion point was taken beforehand, since afterwards the lookup would find the new
        // node itself.
        try {
            (*index)[expiry] = &t->node;
        } catch (const std::bad_alloc&) {
            // Without memory for the index the walk from the tail keeps the order.
            delete index;
            // The index is not rebuilt: from here on this service sorts by walking the list, and
            // unlink_timer skips the index.
            svc->index = nullptr;
            after = nullptr;
        }
    }
    if (after == nullptr) {
        // From the tail: a new timer is mostly due after all the others.
        after = svc->active.last;
        while (after != head && expiry_of(after) > expiry) after = after->prev;
    }
    hlist_add_after(&svc->active, after, &t->node);
}

// Runs one queued command with the service lock held; the caller frees the command itself.
void apply_command(util_timer_service* svc, util_timer_cmd* cmd) {
    util_timer* t = cmd->timer;
    if (!timer_ok(t)) {
        switch (cmd->kind) {
            case UTIL_TIMER_CMD_START:
                QLN_LOG(UTIL_LOG_ERR, "start failed: timer has been freed or not inited");
                break;
            case UTIL_TIMER_CMD_DESTROY:
                QLN_LOG(UTIL_LOG_ERR, "destroy failed: timer has been freed or not inited");
                break;
            default:
                QLN_LOG(UTIL_LOG_ERR, "stop failed: timer has been freed or not inited");
                break;
        }
        return;
    }
    switch (cmd->kind) {
        case UTIL_TIMER_CMD_START:
        case UTIL_TIMER_CMD_RESET:
            if (t->pending_starts > 0) --t->pending_starts;
            // Unlinking first lets a running timer be started again without sitting in the list
            // twice. It also takes back a timer that has expired but whose callback has not yet
            // run.
            unlink_timer(svc, t);
            set_state(t, UTIL_TIMER_IDLE);
            activate(svc, t, cmd->period_us);
            break;
        case UTIL_TIMER_CMD_STOP:
            // Works on the expired list too, so a stop applied before the callback has begun still
            // prevents it.
            unlink_timer(svc, t);
            set_state(t, UTIL_TIMER_IDLE);
            break;
        case UTIL_TIMER_CMD_DESTROY:
            // The timer must leave its list and the index before its memory goes, or both would
            // keep a dangling node.
            unlink_timer(svc, t);
            set_state(t, UTIL_TIMER_IDLE);
            t->magic = 0;
            free(t);
            QLN_LOG(UTIL_LOG_DBG, "destroy the timer success");
            break;
        default:
            break;
    }
}

// Checks the budget before each callback, so a single slow callback can still exceed it. Timers
// left over stay in the expired list for the next cycle, and util_timer_next_due_us reports 0 for
// them.
void util_process_timeout_timer_list(util_timer_service* svc, int64_t t0) {
    while (svc->expired.first != nullptr) {
        if (util_get_cur_time_us(1) - t0 > UTIL_TIMER_BUDGET_US) {
            QLN_LOG(UTIL_LOG_WARN, "spend more than %d us to process timeout timers, try next time",
                    UTIL_TIMER_BUDGET_US);
            return;
        }
        util_rwlock_wrlock(&svc->lock);
        util_timer* t = timer_of(svc->expired.first);
        hlist_del(&svc->expired, &t->node);
        // The timer is idle and unlinked before its callback runs, and is not touched afterwards,
        // so the callback may start it again or release it.
        set_state(t, UTIL_TIMER_IDLE);
        util_timer_cb cb = t->cb;
        void* arg = t->arg;
        // Callbacks must run without the lock, because the timer calls they may make take it
        // themselves.
        util_rwlock_unlock(&svc->lock);
        cb(arg);
    }
}

}  // namespace

int util_timer_init(util_timer_service* svc, int type) {
    if (svc == nullptr) return -1;
    if (type != UTIL_TIMER_SORTED && type != UTIL_TIMER_UNSORTED) {
        QLN_LOG(UTIL_LOG_ERR, "invalid timer type %d", type);
        return -1;
    }
    if (util_rwlock_init(&svc->lock) != 0) return -1;
    hlist_init(&svc->active);
    hlist_init(&svc->expired);
    hlist_init(&svc->commands);
    svc->type = type;
    // A null index is valid: unsorted services have none, and a sorted one that could not allocate
    // it falls back to walking the list.
    svc->index = type == UTIL_TIMER_SORTED ? new (std::nothrow) ExpiryIndex() : nullptr;
    return 0;
}

// The new timer belongs to no service until a start is applied. calloc leaves its pending start
// count at 0.
util_timer* util_timer_create(util_timer_cb cb, void* arg) {
    if (cb == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "invalid arg");
        return nullptr;
    }
    util_timer* t = static_cast<util_timer*>(calloc(1, sizeof(util_timer)));
    if (t == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "malloc failed");
        return nullptr;
    }
    t->magic = UTIL_TIMER_MAGIC;
    t->state = UTIL_TIMER_NEW;
    t->cb = cb;
    t->arg = arg;
    QLN_LOG(UTIL_LOG_DBG, "create the timer success");
    return t;
}

void util_timer_start(util_timer_service* svc, util_timer* timer, int64_t period_us) {
    if (svc == nullptr || !timer_ok(timer)) {
        QLN_LOG(UTIL_LOG_ERR, "start failed: timer has been freed or not inited");
        return;
    }
    util_timer_add_task(svc, timer, UTIL_TIMER_CMD_START, period_us);
}

void util_timer_reset(util_timer_service* svc, util_timer* timer, int64_t period_us) {
    if (svc == nullptr || !timer_ok(timer)) {
        QLN_LOG(UTIL_LOG_ERR, "reset failed: timer has been freed or not inited");
        return;
    }
    util_timer_add_task(svc, timer, UTIL_TIMER_CMD_RESET, period_us);
}

void util_timer_stop(util_timer_service* svc, util_timer* timer) {
    if (svc == nullptr || !timer_ok(timer)) {
        QLN_LOG(UTIL_LOG_ERR, "stop failed: timer has been freed or not inited");
        return;
    }
    util_timer_add_task(svc, timer, UTIL_TIMER_CMD_STOP, 0);
}

// The timer is freed when a cycle reaches the command, so commands queued earlier still find it.
// The caller must not use it after this call.
void util_timer_destroy(util_timer_service* svc, util_timer* timer) {
    if (svc == nullptr || !timer_ok(timer)) {
        QLN_LOG(UTIL_LOG_ERR, "destroy failed: timer has been freed or not inited");
        return;
    }
    util_timer_add_task(svc, timer, UTIL_TIMER_CMD_DESTROY, 0);
}

// Restarts the whole period from the time the command is applied, and also starts a timer that was
// not running.
void util_timer_update_period(util_timer_service* svc, util_timer* timer, int64_t value_us) {
    if (svc == nullptr || !timer_ok(timer)) {
        QLN_LOG(UTIL_LOG_ERR, "update failed: timer has been freed or not inited");
        return;
    }
    // Queued as a reset so that a sorted service re-sorts the timer.
    util_timer_add_task(svc, timer, UTIL_TIMER_CMD_RESET, value_us);
}

// Frees at once, without unlinking, so the timer must be in no list and have no command queued.
void util_timer_release(util_timer* timer) {
    if (!timer_ok(timer)) {
        QLN_LOG(UTIL_LOG_ERR, "release failed: timer has been freed or not inited");
        return;
    }
    timer->magic = 0;
    free(timer);
}

void util_timer_cycle(util_timer_service* svc) {
    if (svc == nullptr) return;
    util_rwlock_wrlock(&svc->lock);
    while (hlist_node* n = hlist_pop_head(&svc->commands)) {
        // The cast relies on the list node being the first member of util_timer_cmd.
        util_timer_cmd* cmd = reinterpret_cast<util_timer_cmd*>(n);
        apply_command(svc, cmd);
        free(cmd);
    }
    util_rwlock_unlock(&svc->lock);

    // Read after the commands are applied, so a timer just started with period 0 can expire in
    // this same cycle.
    int64_t now = util_get_cur_time_us(1);
    util_rwlock_wrlock(&svc->lock);
    hlist_node* n = svc->active.first;
    while (n != nullptr) {
        // Saved now because moving the node to the expired list rewrites its links.
        hlist_node* next = n->next;
        util_timer* t = timer_of(n);
        if (__atomic_load_n(&t->expiry_us, __ATOMIC_RELAXED) <= now) {
            unlink_timer(svc, t);
            set_state(t, UTIL_TIMER_EXPIRED);
            hlist_add_tail(&svc->expired, n);
        } else if (svc->type == UTIL_TIMER_SORTED) {
            // In a sorted list everything behind the first timer not yet due is due no earlier; an
            // unsorted list has to be scanned to its end.
            break;
        }
        n = next;
    }
    util_rwlock_unlock(&svc->lock);
    util_process_timeout_timer_list(svc, now);
}

// Returns an absolute time on the clock used for expiries: 0 when commands or expired timers are
// waiting, INT64_MAX when there is nothing to do.
int64_t util_timer_next_due_us(util_timer_service* svc) {
    if (svc == nullptr) return INT64_MAX;
    int64_t due = INT64_MAX;
    util_rwlock_rdlock(&svc->lock);
    if (svc->commands.first != nullptr || svc->expired.first != nullptr) {
        due = 0;
    } else {
        for (hlist_node* n = svc->active.first; n != nullptr; n = n->next) {
            int64_t e = __atomic_load_n(&timer_of(n)->expiry_us, __ATOMIC_RELAXED);
            if (e < due) due = e;
            if (svc->type == UTIL_TIMER_SORTED) break;
        }
    }
    util_rwlock_unlock(&svc->lock);
    return due;
}

// Takes no lock, so cycles and other callers must have ended. Queued starts and stops are
// discarded, and expired timers are freed without their callbacks. Idle timers with no destroy
// queued remain the caller's to release.
void util_timer_deinit(util_timer_service* svc) {
    if (svc == nullptr) return;
    while (hlist_node* n = hlist_pop_head(&svc->commands)) {
        util_timer_cmd* cmd = reinterpret_cast<util_timer_cmd*>(n);
        util_timer* t = cmd->timer;
        // A timer in a list is freed with its list below.
        if (cmd->kind == UTIL_TIMER_CMD_DESTROY && timer_ok(t) && t->node.owner == nullptr) {
            t->magic = 0;
            free(t);
        }
        free(cmd);
    }
    for (hlist_head* list : {&svc->active, &svc->expired}) {
        while (hlist_node* n = hlist_pop_head(list)) {
            util_timer* t = timer_of(n);
            t->magic = 0;
            free(t);
        }
    }
    delete index_of(svc);
    svc->index = nullptr;
    if (util_rwlock_destroy(&svc->lock) != 0) QLN_LOG(UTIL_LOG_WARN, "failed to destroy timer lock");
}
