/*
 * Supplies the runtime under the library: log output, a replaceable clock, sleeps, a bucketed hash
 * table, a task list and thread start-up. QLN_LOG checks the level first and then hands the text
 * to whichever output function is set; with none set, nothing is written. Monotonic time reads 0
 * until util_clock_init has run, and the slow-log limit is built on that time. Hash tables lock
 * per bucket, either inside a call or by the caller around several calls. The task list has no
 * lock of its own, so registering, cycling and tearing down must not overlap.
 */
#include "qln_util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Starts at INFO with no output function, so util_log_is_outable stays false until one is set,
// whatever the level.
util_log_module g_log_module = {0, UTIL_LOG_INFO, nullptr};
// The second field holds the list's own address seen as a node, so a plain struct copy would still
// point at this global.
hlist_head g_task_list = {nullptr, hlist_as_node(&g_task_list), nullptr, 0};

namespace {

struct ClockState {
    int serv;
    uint32_t numer;
    uint32_t denom;
};
// A denom of 0 marks the clock as not initialised; util_get_cur_time_us tests it before dividing.
ClockState g_clock = {0, 0, 0};
std::atomic<util_mono_clock_func> g_mono_clock{nullptr};

// Indexed by level minus one, so the order must follow the UTIL_LOG_ enum, which starts at 1.
const char* const kLevelNames[] = {"DBG", "DTL", "INFO", "WARN", "ERR", "BUTT"};

}  // namespace

/* ---- log ---- */

void util_log_set_lvl(int level) { __atomic_store_n(&g_log_module.level, level, __ATOMIC_RELAXED); }

// The release store pairs with the acquire loads of output, so whatever the setter prepared before
// this call is visible to a thread that then logs through func.
void util_log_set_output_func(util_log_output_func func) {
    __atomic_store_n(&g_log_module.output, func, __ATOMIC_RELEASE);
}

bool util_log_is_outable(int level) {
    return level >= __atomic_load_n(&g_log_module.level, __ATOMIC_RELAXED) &&
           __atomic_load_n(&g_log_module.output, __ATOMIC_ACQUIRE) != nullptr;
}

const char* util_log_lvl_name(int level) {
    // Both ends of the range have a name: level 3 gives index 2, "INFO", while 0 and 7 fall
    // outside the table and give "UNKNOWN".
    if (level < UTIL_LOG_DBG || level > UTIL_LOG_BUTT) return "UNKNOWN";
    return kLevelNames[level - 1];
}

static void log_vwr(int level, const char* fmt, va_list args) {
    // Read once into a local, because another thread may clear the output between the caller's
    // level check and this call; the test and the call then use the same pointer.
    util_log_output_func out = __atomic_load_n(&g_log_module.output, __ATOMIC_ACQUIRE);
    if (out != nullptr) out(level, fmt, args);
}

void util_log_wr(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_vwr(level, fmt, args);
    va_end(args);
}

void util_log_wr_slow(int level, const char* fmt, ...) {
    // Works in monotonic milliseconds, so a change of the wall clock does not stretch or shorten
    // the pause. A write at 10000 sets the next time to 13000: a call at 12999 is dropped, one at
    // 13000 may write.
    int64_t now_ms = util_get_cur_time_us(1) / 1000;
    int64_t next = util_atomic_load_int64(&g_log_module.next_slow_ms);
    // One shared limit: only the caller that moves the next time forward writes.
    if (now_ms < next || !__atomic_compare_exchange_n(&g_log_module.next_slow_ms, &next, now_ms + 3000, false,
                                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    log_vwr(level, fmt, args);
    va_end(args);
}

/* ---- clock, sleep, atomics, texts ---- */

void util_set_mono_clock(util_mono_clock_func func) { g_mono_clock.store(func); }

int util_clock_init(void) {
    g_clock.serv = 1;
    __atomic_store_n(&g_clock.numer, 1u, __ATOMIC_RELAXED);
    // Stored last with release: a reader that sees a non-zero denom through its acquire load also
    // sees the numer written before it.
    __atomic_store_n(&g_clock.denom, 1u, __ATOMIC_RELEASE);
    return 0;
}

int util_clock_deinit(void) {
    // Only serv is cleared. The ratio stays, so monotonic time keeps running after deinit.
    g_clock.serv = 0;
    return 0;
}

void* util_get_mac_clock_serv(void) { return &g_clock.serv; }

// With monotonic set, returns microseconds from the replacement clock or CLOCK_MONOTONIC,
// otherwise wall-clock microseconds, which can jump when the system time is set. The two must not
// be compared with each other.
int64_t util_get_cur_time_us(int monotonic) {
    if (monotonic) {
        uint32_t denom = __atomic_load_n(&g_clock.denom, __ATOMIC_ACQUIRE);
        if (denom == 0) return 0;
        uint32_t numer = __atomic_load_n(&g_clock.numer, __ATOMIC_RELAXED);
        int64_t ticks;
        if (util_mono_clock_func f = g_mono_clock.load()) {
            // The replacement counts microseconds, and the shared formula below expects
            // nanoseconds. A reading of 5 becomes 5000 and comes out as 5000 * 1 / (1 * 1000) = 5.
            ticks = f() * 1000;
        } else {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            ticks = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        }
        return ticks * numer / ((int64_t)denom * 1000);
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000LL + tv.tv_usec;
}

void util_sleep_us(uint64_t us) {
    struct timespec ts;
    ts.tv_sec = (time_t)(us / 1000000u);
    ts.tv_nsec = (long)(us % 1000000u) * 1000L;
    // On a signal nanosleep puts the time left into ts, so the retry sleeps only the rest. Any
    // other error ends the loop.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void util_sleep_ms(uint64_t ms) {
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    // The remainder is turned into nanoseconds and stays below one second, as nanosleep demands:
    // 2500 ms gives 2 s and 500000000 ns.
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {
std::mutex g_mgmt_wake_lock;
std::condition_variable g_mgmt_wake_cv;
// Guarded by g_mgmt_wake_lock. It is a flag and not a count, so several wakes before one wait end
// only that one wait.
bool g_mgmt_woken = false;
}  // namespace

void util_mgmt_wait_us(int64_t timeout_us) {
    std::unique_lock<std::mutex> lk(g_mgmt_wake_lock);
    // The predicate is tested before sleeping and again after spurious wake-ups. A negative
    // timeout is treated as 0, which makes this a poll.
    g_mgmt_wake_cv.wait_for(lk, std::chrono::microseconds(timeout_us > 0 ? timeout_us : 0),
                            [] { return g_mgmt_woken; });
    // Cleared while the lock is still held, also after a timeout, so the next wait starts fresh.
    g_mgmt_woken = false;
}

void util_mgmt_wake(void) {
    {
        std::lock_guard<std::mutex> lk(g_mgmt_wake_lock);
        // Set under the lock, so the change cannot slip in between the waiter's test of the flag
        // and its going to sleep.
        g_mgmt_woken = true;
    }
    g_mgmt_wake_cv.notify_one();
}

int util_mono_clock_is_set(void) { return g_mono_clock.load() != nullptr ? 1 : 0; }

void util_atomic_store_int64(int64_t* place, int64_t value) { __atomic_exchange_n(place, value, __ATOMIC_SEQ_CST); }
int64_t util_atomic_load_int64(const int64_t* place) { return __atomic_load_n(place, __ATOMIC_SEQ_CST); }
// Returns the value after the addition, not the one before.
int64_t util_atomic_add_int64(int64_t* place, int64_t n) { return __atomic_add_fetch(place, n, __ATOMIC_SEQ_CST); }

// Formats into buf, or into a new buffer when buf is null; the caller then has to free the result.
// Returns null when the text does not fit, in which case a caller's own buffer may already hold a
// cut-off text.
static char* number_text(const char* fmt, unsigned long long u, long long s, bool is_signed, char* buf,
                         size_t size) {
    bool own = buf == nullptr;
    if (own) {
        // The size passed in is ignored here. The longest texts, 18446744073709551615 and
        // -9223372036854775808, take 20 characters, plus one for the terminator.
        size = 21;
        buf = static_cast<char*>(calloc(1, size));
        if (buf == nullptr) return nullptr;
    }
    int n = is_signed ? snprintf(buf, size, fmt, s) : snprintf(buf, size, fmt, u);
    // snprintf returns the length it wanted, without the terminator, so n equal to size already
    // means a cut-off text.
    if (n < 0 || (size_t)n >= size) {
        if (own) free(buf);
        return nullptr;
    }
    return buf;
}

char* ulong_to_char(unsigned long long value, char* buf, size_t size) {
    return number_text("%llu", value, 0, false, buf, size);
}

char* long_to_char(long long value, char* buf, size_t size) { return number_text("%lld", 0, value, true, buf, size); }

// The copy comes from malloc and belongs to the caller. Null gives null, as does a failed
// allocation.
char* str_dump(const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy != nullptr) memcpy(copy, text, n);
    return copy;
}

/* ---- locks ---- */

int util_rwlock_init(util_rwlock_t* lock) { return pthread_rwlock_init(lock, nullptr); }

int util_rwlock_rdlock(util_rwlock_t* lock) {
    int rc = pthread_rwlock_rdlock(lock);
    if (rc != 0) QLN_LOG(UTIL_LOG_ERR, "failed to get lock, err: %d", rc);
    return rc;
}

int util_rwlock_wrlock(util_rwlock_t* lock) {
    int rc = pthread_rwlock_wrlock(lock);
    if (rc != 0) QLN_LOG(UTIL_LOG_ERR, "failed to get lock, err: %d", rc);
    return rc;
}

int util_rwlock_unlock(util_rwlock_t* lock) {
    int rc = pthread_rwlock_unlock(lock);
    if (rc != 0) QLN_LOG(UTIL_LOG_ERR, "failed to get lock, err: %d", rc);
    return rc;
}

// The try variants hand back the pthread code without logging, since a busy lock is an expected
// answer here.
int util_rwlock_tryrdlock(util_rwlock_t* lock) { return pthread_rwlock_tryrdlock(lock); }
int util_rwlock_trywrlock(util_rwlock_t* lock) { return pthread_rwlock_trywrlock(lock); }
int util_rwlock_destroy(util_rwlock_t* lock) { return pthread_rwlock_destroy(lock); }

/* ---- hash table ---- */

namespace {

struct HashEntry {
    // Must stay the first member: the list hands back node pointers that are cast straight to
    // HashEntry.
    hlist_node node;
    util_hash_key key;
};

// With 8 buckets the mask is 7, so hash 21 lands in bucket 21 & 7 = 5, and so does hash 13.
util_hash_bucket* bucket_of(util_hash_table* t, uint64_t hash) { return &t->buckets[hash & t->mask]; }

// Equal keys have equal hashes: the stored hash rules out most of a long bucket without
// reaching into the entries.
HashEntry* find_entry(util_hash_table* t, util_hash_bucket* b, const void* key, uint64_t hash) {
    for (hlist_node* n = b->list.first; n != nullptr; n = n->next) {
        HashEntry* e = reinterpret_cast<HashEntry*>(n);
        if (e->key.hash == hash && t->match(e->key.key, key)) return e;
    }
    return nullptr;
}

// Returns whether a lock was taken, and the caller unlocks only then. Any take_lock other than 1
// means that the caller already holds the bucket or needs no lock.
bool lock_bucket(util_hash_table* t, util_hash_bucket* b, int take_lock, bool write) {
    if (!t->with_locks || take_lock != 1) return false;
    if (write) {
        util_rwlock_wrlock(&b->lock);
    } else {
        util_rwlock_rdlock(&b->lock);
    }
    return true;
}

}  // namespace

int util_hash_init(util_hash_table* table, uint32_t count, int with_locks, const util_hash_ops* ops) {
    if (table == nullptr || count == 0 || ops == nullptr || ops->match == nullptr) return -1;
    // The bucket of a hash is hash AND mask, which needs a power of two.
    if ((count & (count - 1)) != 0) return -1;
    util_hash_bucket* buckets = static_cast<util_hash_bucket*>(calloc(count, sizeof(util_hash_bucket)));
    if (buckets == nullptr) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        hlist_init(&buckets[i].list);
        if (with_locks && util_rwlock_init(&buckets[i].lock) != 0) {
            // Only the locks before i were initialised, so only those are destroyed.
            for (uint32_t j = 0; j < i; ++j) util_rwlock_destroy(&buckets[j].lock);
            free(buckets);
            return -1;
        }
    }
    table->buckets = buckets;
    table->match = ops->match;
    table->free = ops->free;
    table->count = count;
    table->mask = count - 1;
    table->with_locks = with_locks ? 1 : 0;
    return 0;
}

// Stores a copy of the key record, but not of what its key and value pointers refer to. Fails with
// -1 on a duplicate or when memory runs out; the table then keeps nothing and the caller still
// owns both pointers.
int util_hash_add(util_hash_table* table, const util_hash_key* key, int take_lock) {
    if (table == nullptr || table->buckets == nullptr || key == nullptr) return -1;
    util_hash_bucket* b = bucket_of(table, key->hash);
    bool locked = lock_bucket(table, b, take_lock, true);
    int rc = 0;
    for (hlist_node* n = b->list.first; n != nullptr; n = n->next) {
        HashEntry* e = reinterpret_cast<HashEntry*>(n);
        // An entry with a null value does not count as a duplicate, so the same key can be added
        // again beside it.
        if (e->key.value != nullptr && e->key.hash == key->hash && table->match(e->key.key, key->key)) {
            rc = -1;
            break;
        }
    }
    if (rc == 0) {
        HashEntry* e = static_cast<HashEntry*>(calloc(1, sizeof(HashEntry)));
        if (e == nullptr) {
            rc = -1;
        } else {
            e->key = *key;
            hlist_add_tail(&b->list, &e->node);
        }
    }
    if (locked) util_rwlock_unlock(&b->lock);
    return rc;
}

// A null result means either no entry or an entry with a null value. The lock is gone on return,
// so a caller that must keep the value from being deleted holds the bucket through
// util_hash_rdlock and passes 0 for take_lock.
void* util_hash_find(util_hash_table* table, const void* key, uint64_t hash, int take_lock) {
    if (table == nullptr || table->buckets == nullptr) return nullptr;
    util_hash_bucket* b = bucket_of(table, hash);
    bool locked = lock_bucket(table, b, take_lock, false);
    HashEntry* e = find_entry(table, b, key, hash);
    void* value = e != nullptr ? e->key.value : nullptr;
    if (locked) util_rwlock_unlock(&b->lock);
    return value;
}

void* util_hash_find_nolock(util_hash_table* table, const void* key, uint64_t hash) {
    return util_hash_find(table, key, hash, 0);
}

int util_hash_delete(util_hash_table* table, const void* key, uint64_t hash, int take_lock) {
    if (table == nullptr || table->buckets == nullptr) return -1;
    util_hash_bucket* b = bucket_of(table, hash);
    bool locked = lock_bucket(table, b, take_lock, true);
    HashEntry* e = find_entry(table, b, key, hash);
    // Unlinked under the lock but freed after it, so the free hook does not run under a lock taken
    // by this call. With take_lock 0 it still runs under any lock the caller holds.
    if (e != nullptr) hlist_del(&b->list, &e->node);
    if (locked) util_rwlock_unlock(&b->lock);
    if (e == nullptr) return -1;
    if (table->free != nullptr) table->free(&e->key);
    free(e);
    return 0;
}

// Locks the whole bucket of hash. Two hashes can share a bucket, so holding one for writing while
// locking the other can block the thread on itself.
void util_hash_rdlock(util_hash_table* table, uint64_t hash) {
    if (table != nullptr && table->with_locks) util_rwlock_rdlock(&bucket_of(table, hash)->lock);
}

void util_hash_wrlock(util_hash_table* table, uint64_t hash) {
    if (table != nullptr && table->with_locks) util_rwlock_wrlock(&bucket_of(table, hash)->lock);
}

void util_hash_unlock(util_hash_table* table, uint64_t hash) {
    if (table != nullptr && table->with_locks) util_rwlock_unlock(&bucket_of(table, hash)->lock);
}

// Takes no bucket locks, so no other thread may still be using the table. Clearing buckets at the
// end turns a second destroy into a no-op and makes later add, find and delete calls fail early.
void util_hash_destroy(util_hash_table* table) {
    if (table == nullptr || table->buckets == nullptr) return;
    for (uint32_t i = 0; i < table->count; ++i) {
        util_hash_bucket* b = &table->buckets[i];
        while (hlist_node* n = hlist_pop_head(&b->list)) {
            HashEntry* e = reinterpret_cast<HashEntry*>(n);
            if (table->free != nullptr) table->free(&e->key);
            free(e);
        }
        if (table->with_locks) util_rwlock_destroy(&b->lock);
    }
    free(table->buckets);
    table->buckets = nullptr;
}

/* ---- tasks ---- */

void util_task_init(void) { hlist_init(&g_task_list); }

util_task* util_task_register(const char* name, util_task_func run, util_task_func teardown, void* arg) {
    util_task* t = static_cast<util_task*>(calloc(1, sizeof(util_task)));
    if (t == nullptr) return nullptr;
    // Names longer than 127 characters are cut to fit.
    if (name != nullptr) snprintf(t->name, sizeof t->name, "%s", name);
    t->run = run;
    t->teardown = teardown;
    t->arg = arg;
    hlist_add_tail(&g_task_list, &t->node);
    return t;
}

// Runs tasks in list order on the calling thread. The next pointer is read after run returns, so a
// task must not free its own node from inside run.
void util_task_cycle(void) {
    for (hlist_node* n = g_task_list.first; n != nullptr; n = n->next) {
        util_task* t = reinterpret_cast<util_task*>(n);
        if (t->run != nullptr) t->run(t->arg);
    }
}

void util_task_deinit(void) {
    while (hlist_node* n = hlist_pop_head(&g_task_list)) {
        util_task* t = reinterpret_cast<util_task*>(n);
        // The task is already off the list when its teardown runs. Only the task record is freed
        // here; releasing arg is left to the teardown.
        if (t->teardown != nullptr) t->teardown(t->arg);
        free(t);
    }
    hlist_init(&g_task_list);
}

/* ---- threads ---- */

namespace {

struct ThreadStart {
    std::atomic<int> not_started;
    util_thread_desc desc;
};

void* thread_fun(void* p) {
    ThreadStart* start = static_cast<ThreadStart*>(p);
    // start lives on the creator's stack, so the descriptor is copied before the flag drops; after
    // that store, start may no longer exist.
    util_thread_desc desc = start->desc;
    start->not_started.store(0, std::memory_order_release);
    return desc.entry(desc.arg);
}

}  // namespace

// Returns 0 only once the new thread has copied its descriptor, so desc may go away right after
// the call. The acquire load in the wait loop pairs with the release store in thread_fun.
int util_thread_create(const util_thread_desc* desc, pthread_t* handle) {
    if (desc == nullptr || desc->entry == nullptr || handle == nullptr) return -1;
    ThreadStart start;
    start.not_started.store(1);
    start.desc = *desc;
    if (pthread_create(handle, nullptr, thread_fun, &start) != 0) return -1;
    while (start.not_started.load(std::memory_order_acquire) != 0) util_sleep_ms(1);
    return 0;
}

int util_thread_join(pthread_t handle, void** result) { return pthread_join(handle, result); }
int util_thread_detach(pthread_t handle) { return pthread_detach(handle); }
void util_thread_set_name(const char*) {}
