/* Lines of the kit's callers through the kit's own logger, filtered by the
 * kit's current level (3 error ... 7 debug). */
#ifndef LSQUIC_APP_LOG_H
#define LSQUIC_APP_LOG_H

#include "lsquic.h"

#ifdef __cplusplus
extern "C" {
#endif

LSQUIC_EXTERN int lsquic_app_log_enabled (unsigned level);
LSQUIC_EXTERN void lsquic_app_log (unsigned level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
