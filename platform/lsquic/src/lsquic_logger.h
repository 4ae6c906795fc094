/* The kit's logger: per-module levels and line layouts.
 *
 * A source file defines LSQUIC_LOGGER_MODULE (and, for per-connection or
 * per-stream lines, LSQUIC_LOG_CONN_ID and LSQUIC_LOG_STREAM_ID) before
 * including this header, then logs with LSQ_DEBUG(...) and its siblings. */
#ifndef LSQUIC_LOGGER_H
#define LSQUIC_LOGGER_H

#include "lsquic.h"

#ifdef __cplusplus
extern "C" {
#endif

enum lsq_log_level
{
    LSQ_LOG_EMERG,
    LSQ_LOG_ALERT,
    LSQ_LOG_CRIT,
    LSQ_LOG_ERROR,
    LSQ_LOG_WARN,
    LSQ_LOG_NOTICE,
    LSQ_LOG_INFO,
    LSQ_LOG_DEBUG,
    N_LSQUIC_LOG_LEVELS
};

/* Modules.  "ccpercept" goes between cubic and adaptive-cc. */
enum lsquic_logger_module
{
    LSQLM_NOMODULE,
    LSQLM_LOGGER,
    LSQLM_EVENT,
    LSQLM_ENGINE,
    LSQLM_CONN,
    LSQLM_STREAM,
    LSQLM_PARSE,
    LSQLM_MM,
    LSQLM_ALARMSET,
    LSQLM_SENDCTL,
    LSQLM_PACER,
    LSQLM_BBR,
    LSQLM_CUBIC,
    LSQLM_CCPERCEPT,
    LSQLM_ADAPTIVE_CC,
    LSQLM_ENC_SESS,
    LSQLM_PACKET_IN,
    LSQLM_PACKET_OUT,
    N_LSQUIC_LOGGER_MODULES
};

extern enum lsq_log_level lsq_log_levels[N_LSQUIC_LOGGER_MODULES];
extern const char *const lsquic_logger_modules[N_LSQUIC_LOGGER_MODULES];
extern const char *const lsq_loglevel2str[N_LSQUIC_LOG_LEVELS];

/* Line buffer size: longer lines are cut and marked. */
#define LSQUIC_LOGGER_BUF_SZ 8192

/* Without module; engine-wide with module; per connection; per stream. */
void lsquic_logger_log0 (enum lsq_log_level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void lsquic_logger_log1 (enum lsq_log_level, enum lsquic_logger_module,
                         const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void lsquic_logger_log2 (enum lsq_log_level, enum lsquic_logger_module,
                         const lsquic_cid_t *, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void lsquic_logger_log3 (enum lsq_log_level, enum lsquic_logger_module,
                         const lsquic_cid_t *, lsquic_stream_id_t,
                         const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/* -1 when the name is unknown. */
int lsquic_str2level (const char *);
int lsquic_logger_name2module (const char *);

/* The callback stored by set_log_callback(), null until then. */
lsquic_log_cb_f lsquic_get_log_callback (void);

/* Writes the timestamp prefix of the current style; returns its length. */
int lsquic_logger_format_timestamp (char *buf, size_t bufsz, unsigned style,
                                    lsquic_time_t wall_us);

/* Hex form of a connection id, NUL-terminated; buf holds 2*MAX_CID_LEN+1. */
char *lsquic_cid2str (const lsquic_cid_t *, char *buf);

#define LSQ_LOG_ENABLED_EXT(level, module) ((level) <= lsq_log_levels[module])

#ifdef __cplusplus
}
#endif

#endif

/* Outside the guard: the line layout follows the including file's own
 * definitions even when a unity batch has included this header before. */
#undef LSQ_LOG_ENABLED
#undef LSQ_LOG
#undef LSQ_DEBUG
#undef LSQ_INFO
#undef LSQ_NOTICE
#undef LSQ_WARN
#undef LSQ_ERROR
#ifdef LSQUIC_LOGGER_MODULE
#define LSQ_LOG_ENABLED(level) LSQ_LOG_ENABLED_EXT(level, LSQUIC_LOGGER_MODULE)
#if defined(LSQUIC_LOG_STREAM_ID)
#define LSQ_LOG(level, ...) do {                                            \
    if (LSQ_LOG_ENABLED(level))                                             \
        lsquic_logger_log3(level, LSQUIC_LOGGER_MODULE, LSQUIC_LOG_CONN_ID, \
                           LSQUIC_LOG_STREAM_ID, __VA_ARGS__);              \
} while (0)
#elif defined(LSQUIC_LOG_CONN_ID)
#define LSQ_LOG(level, ...) do {                                            \
    if (LSQ_LOG_ENABLED(level))                                             \
        lsquic_logger_log2(level, LSQUIC_LOGGER_MODULE, LSQUIC_LOG_CONN_ID, \
                           __VA_ARGS__);                                    \
} while (0)
#else
#define LSQ_LOG(level, ...) do {                                            \
    if (LSQ_LOG_ENABLED(level))                                             \
        lsquic_logger_log1(level, LSQUIC_LOGGER_MODULE, __VA_ARGS__);      \
} while (0)
#endif
#define LSQ_DEBUG(...)  LSQ_LOG(LSQ_LOG_DEBUG, __VA_ARGS__)
#define LSQ_INFO(...)   LSQ_LOG(LSQ_LOG_INFO, __VA_ARGS__)
#define LSQ_NOTICE(...) LSQ_LOG(LSQ_LOG_NOTICE, __VA_ARGS__)
#define LSQ_WARN(...)   LSQ_LOG(LSQ_LOG_WARN, __VA_ARGS__)
#define LSQ_ERROR(...)  LSQ_LOG(LSQ_LOG_ERROR, __VA_ARGS__)
#endif
