/* Caller lines through the kit's logger. */
#include <stdarg.h>
#include <stdio.h>

#include "lsquic_app_log.h"
#include "lsquic_logger.h"

int
lsquic_app_log_enabled (unsigned level)
{
    // The range check comes before the cast, so a number past the last level is refused.
    return level < N_LSQUIC_LOG_LEVELS
        && (enum lsq_log_level) level <= lsq_log_levels[LSQLM_NOMODULE];
}

void
lsquic_app_log (unsigned level, const char *fmt, ...)
{
    if (!lsquic_app_log_enabled(level))
        return;
    // Longer text is cut to this buffer by vsnprintf, which keeps the terminating zero.
    char line[LSQUIC_LOGGER_BUF_SZ / 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    // Passing the text through "%s" keeps percent signs in it from being read as a format.
    lsquic_logger_log0((enum lsq_log_level) level, "%s", line);
}
