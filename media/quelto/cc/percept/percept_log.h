// Log lines of the "ccpercept" module through the kit's logger.
#ifndef PERCEPT_LOG_H
#define PERCEPT_LOG_H

#include "lsquic_conn.h"
#include "lsquic_logger.h"

#ifdef __cplusplus
extern "C" {
#endif
/* The kit's logger module named "ccpercept"; the module-less entry while
 * the kit's table has none. */
enum lsquic_logger_module ccpercept_log_module (void);
#ifdef __cplusplus
}
#endif

#define CCP_LOG(st, level, ...) do {                                            \
    const enum lsquic_logger_module ccp_m_ = ccpercept_log_module();            \
    if ((level) <= lsq_log_levels[ccp_m_]) {                                    \
        if ((st) && (st)->ccp_conn)                                             \
            lsquic_logger_log2((level), ccp_m_, CN_SCID((st)->ccp_conn), __VA_ARGS__); \
        else                                                                    \
            lsquic_logger_log1((level), ccp_m_, __VA_ARGS__);                   \
    }                                                                           \
} while (0)

#define CCP_LOG0(level, ...) do {                                               \
    const enum lsquic_logger_module ccp_m_ = ccpercept_log_module();            \
    if ((level) <= lsq_log_levels[ccp_m_])                                      \
        lsquic_logger_log1((level), ccp_m_, __VA_ARGS__);                       \
} while (0)

#endif
