/* The SDK's own runtime: clock, atomics, texts, hash table, locks, tasks,
   threads, the timer service and the log writer. */
#ifndef QLN_UTIL_H
#define QLN_UTIL_H

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "qln_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Order is severity: a message passes when its level is at or above the set one. Setting
   UTIL_LOG_BUTT shuts out everything from DBG to ERR. */
enum { UTIL_LOG_DBG = 1, UTIL_LOG_DTL, UTIL_LOG_INFO, UTIL_LOG_WARN, UTIL_LOG_ERR, UTIL_LOG_BUTT };

/* The function receives a va_list, which it may walk once; a second pass needs va_copy. */
typedef void (*util_log_output_func)(int level, const char* fmt, va_list args);

typedef struct util_log_module {
    /* Monotonic milliseconds before which slow messages are dropped. There is one value for the
       whole process, so one slow message can hold back an unrelated one. */
    int64_t next_slow_ms;
    /* Read and written with atomic builtins in the functions that use it, so it can change while
       other threads log. */
    int32_t level;
    util_log_output_func output;
} util_log_module;
extern util_log_module g_log_module;

void util_log_set_lvl(int level);
void util_log_set_output_func(util_log_output_func func);
bool util_log_is_outable(int level);
/* The format attribute lets the compiler check arguments against fmt, with fmt as the second
   parameter and the values from the third on. */
void util_log_wr(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void util_log_wr_slow(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* util_log_lvl_name(int level);

#define QLN_LOG_PREFIX "%02d%02d %02d:%02d:%02d.%03ld [QLN][%s] [%s:%d] "
/* The prefix and the line end are joined to fmt at compile time, so fmt must be a string literal.
   Arguments are evaluated only when the level passes, so they must not carry needed side effects,
   and lvl is evaluated more than once. tm_mon counts from 0, hence the + 1. */
#define QLN_LOG_AT(writer, lvl, func, fmt, ...)                                                        \
    do {                                                                                               \
        if (util_log_is_outable(lvl)) {                                                                \
            struct timeval qln_tv_;                                                                    \
            struct tm qln_tm_;                                                                         \
            if (gettimeofday(&qln_tv_, NULL) == 0 && localtime_r(&qln_tv_.tv_sec, &qln_tm_) != NULL) { \
                writer(lvl, QLN_LOG_PREFIX fmt "\r\n", qln_tm_.tm_mon + 1, qln_tm_.tm_mday,            \
                       qln_tm_.tm_hour, qln_tm_.tm_min, qln_tm_.tm_sec, (long)qln_tv_.tv_usec,         \
                       util_log_lvl_name(lvl), func, __LINE__, ##__VA_ARGS__);                         \
            }                                                                                          \
        }                                                                                              \
    } while (0)
/* Being macros, these pick up the function name and line of the place that logs. A caller must
   have __func__ in scope, so they work only inside functions. */
#define QLN_LOG(lvl, fmt, ...) QLN_LOG_AT(util_log_wr, lvl, __func__, fmt, ##__VA_ARGS__)
#define QLN_LOG_SLOW(lvl, fmt, ...) QLN_LOG_AT(util_log_wr_slow, lvl, __func__, fmt, ##__VA_ARGS__)

/* Clock. The monotonic source can be replaced (microseconds); null restores the real one. */
typedef int64_t (*util_mono_clock_func)(void);
/* Affects monotonic reads only; wall-clock reads ignore the replacement. util_clock_init is still
   needed, since an uninitialised clock returns 0 before the replacement is asked. */
void util_set_mono_clock(util_mono_clock_func func);
int util_clock_init(void);
int util_clock_deinit(void);
void* util_get_mac_clock_serv(void);
int64_t util_get_cur_time_us(int monotonic);
void util_sleep_us(uint64_t us);
void util_sleep_ms(uint64_t ms);
/* The management thread's wait: returns after timeout_us, or earlier once
   util_mgmt_wake was called (a wake before the wait is kept for it). */
void util_mgmt_wait_us(int64_t timeout_us);
void util_mgmt_wake(void);
/* True while a test clock drives util_get_cur_time_us. */
int util_mono_clock_is_set(void);

/* These three are sequentially consistent, and a value shared between threads should be touched
   only through them; a plain read beside them would be a data race. */
void util_atomic_store_int64(int64_t* place, int64_t value);
int64_t util_atomic_load_int64(const int64_t* place);
int64_t util_atomic_add_int64(int64_t* place, int64_t n);

/* Pass a null buf to get an allocated text that the caller frees; size then has no effect. */
char* ulong_to_char(unsigned long long value, char* buf, size_t size);
char* long_to_char(long long value, char* buf, size_t size);
char* str_dump(const char* text);

/* Locks. */
typedef pthread_rwlock_t util_rwlock_t;
int util_rwlock_init(util_rwlock_t* lock);
int util_rwlock_rdlock(util_rwlock_t* lock);
int util_rwlock_wrlock(util_rwlock_t* lock);
int util_rwlock_unlock(util_rwlock_t* lock);
int util_rwlock_tryrdlock(util_rwlock_t* lock);
int util_rwlock_trywrlock(util_rwlock_t* lock);
int util_rwlock_destroy(util_rwlock_t* lock);

/* Hash table. */
typedef struct util_hash_key {
    /* Computed by the caller and trusted as it stands. Keys that match must carry the same hash,
       or a lookup searches the wrong bucket or skips the entry. */
    uint64_t hash;
    void* key;
    void* value;
} util_hash_key;

/* match is required and util_hash_init refuses a table without it. free may be null; the table
   then releases its own entry and leaves key and value alone. */
typedef struct util_hash_ops {
    bool (*match)(const void* stored_key, const void* key);
    /* Called once for an entry being deleted or destroyed. It should release what key and value
       point to, but not the record itself, which lies inside the entry that the table frees
       afterwards. */
    void (*free)(util_hash_key* key);
} util_hash_ops;

typedef struct util_hash_bucket {
    hlist_head list;
    /* Initialised only when the table was made with locks; otherwise it must not be touched. */
    util_rwlock_t lock;
} util_hash_bucket;

typedef struct util_hash_table {
    util_hash_bucket* buckets;
    bool (*match)(const void* stored_key, const void* key);
    void (*free)(util_hash_key* key);
    /* A power of two, fixed at init. There is no rehashing, so buckets grow longer as entries are
       added. */
    uint32_t count;
    /* count minus one, for example 255 for 256 buckets; hash & mask then keeps the low eight bits
       as the bucket number. */
    uint32_t mask;
    uint8_t with_locks;
} util_hash_table;

/* count must be a non-zero power of two: 64 is accepted, 0 and 100 give -1. On failure the table
   is left unwritten. */
int util_hash_init(util_hash_table* table, uint32_t count, int with_locks, const util_hash_ops* ops);
int util_hash_add(util_hash_table* table, const util_hash_key* key, int take_lock);
void* util_hash_find(util_hash_table* table, const void* key, uint64_t hash, int take_lock);
void* util_hash_find_nolock(util_hash_table* table, const void* key, uint64_t hash);
int util_hash_delete(util_hash_table* table, const void* key, uint64_t hash, int take_lock);
void util_hash_rdlock(util_hash_table* table, uint64_t hash);
void util_hash_wrlock(util_hash_table* table, uint64_t hash);
void util_hash_unlock(util_hash_table* table, uint64_t hash);
void util_hash_destroy(util_hash_table* table);

/* Tasks. */
typedef void (*util_task_func)(void* arg);
typedef struct util_task {
    /* First member on purpose of the casts in the task functions, which turn a node pointer
       straight into a task. */
    hlist_node node;
    char name[128];
    util_task_func run;
    util_task_func teardown;
    void* arg;
} util_task;
extern hlist_head g_task_list;
void util_task_init(void);
/* The returned task belongs to the list and is freed by util_task_deinit, so the caller must not
   free it. */
util_task* util_task_register(const char* name, util_task_func run, util_task_func teardown, void* arg);
void util_task_cycle(void);
void util_task_deinit(void);

/* Threads. */
typedef struct util_thread_desc {
    void* (*entry)(void* arg);
    void* arg;
} util_thread_desc;
/* The thread is created joinable, so each handle needs either a join or a detach to give its
   resources back. */
int util_thread_create(const util_thread_desc* desc, pthread_t* handle);
int util_thread_join(pthread_t handle, void** result);
int util_thread_detach(pthread_t handle);
void util_thread_set_name(const char* name);

/* Timer service. */
#define UTIL_TIMER_MAGIC 0x33445577u
enum { UTIL_TIMER_NEW = 0, UTIL_TIMER_ACTIVE = 1, UTIL_TIMER_EXPIRED = 2, UTIL_TIMER_IDLE = 3 };
enum { UTIL_TIMER_CMD_START = 0, UTIL_TIMER_CMD_RESET = 1, UTIL_TIMER_CMD_STOP = 2, UTIL_TIMER_CMD_DESTROY = 3 };
enum { UTIL_TIMER_SORTED = 0, UTIL_TIMER_UNSORTED = 1 };
#define UTIL_TIMER_BUDGET_US 50000

typedef struct util_timer {
    uint32_t magic;
    /* Not the first member, unlike in util_task: a node pointer has to be moved back by this
       field's offset to reach the timer. */
    hlist_node node;
    int state;
    int64_t expiry_us;
    int64_t period_us;
    util_timer_cb cb;
    void* arg;
    uint32_t pending_starts; /* queued start/reset commands, under the service lock */
} util_timer;

typedef struct util_timer_cmd {
    /* First member here, so a command and its node share one address. */
    hlist_node node;
    util_timer* timer;
    int64_t period_us;
    int kind;
} util_timer_cmd;

typedef struct util_timer_service {
    util_rwlock_t lock;
    hlist_head active;
    hlist_head expired;
    hlist_head commands;
    int type;
    /* Kept as void* so that this header names no container type and can still be included from C. */
    void* index; /* sorted service: the last active timer of each expiry time */
} util_timer_service;

int util_timer_init(util_timer_service* svc, int type);
util_timer* util_timer_create(util_timer_cb cb, void* arg);
void util_timer_start(util_timer_service* svc, util_timer* timer, int64_t period_us);
void util_timer_reset(util_timer_service* svc, util_timer* timer, int64_t period_us);
void util_timer_stop(util_timer_service* svc, util_timer* timer);
void util_timer_destroy(util_timer_service* svc, util_timer* timer);
void util_timer_update_period(util_timer_service* svc, util_timer* timer, int64_t value_us);
void util_timer_release(util_timer* timer);
void util_timer_cycle(util_timer_service* svc);
/* When the next cycle has work: the earliest expiry (monotonic us), 0 when
   commands or expired timers wait, INT64_MAX when nothing is due. */
int64_t util_timer_next_due_us(util_timer_service* svc);
void util_timer_deinit(util_timer_service* svc);

#ifdef __cplusplus
}
#endif

#endif
