/*
 * Turns log calls into finished text lines and passes each one to a single installed output
 * callback. The four variadic log functions differ only in how much context they pass to emit,
 * which builds timestamp, header and message in a stack buffer. They do not check the level
 * themselves: the LSQ_LOG macros compare it with lsq_log_levels first. Output, context and
 * timestamp style are file-wide state set by lsquic_logger_init, and until an output is installed
 * every line is dropped. The remaining functions change the level table from text.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include "lsquic_ext.h"
#include "lsquic_logger.h"

extern "C" {

// Indexed by module, one entry each. A module added to the enum without an entry here would start
// at zero, LSQ_LOG_EMERG, and so be almost silent.
enum lsq_log_level lsq_log_levels[N_LSQUIC_LOGGER_MODULES] = {
    LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN,
    LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN,
    LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN, LSQ_LOG_WARN,
};

// Must keep the order of enum lsquic_logger_module: the log functions index it by module, and
// lsquic_logger_name2module returns a position in it.
const char *const lsquic_logger_modules[N_LSQUIC_LOGGER_MODULES] = {
    "", "logger", "event", "engine", "conn", "stream", "parse", "mm", "alarmset",
    "sendctl", "pacer", "bbr", "cubic", "ccpercept", "adaptive-cc", "enc-sess", "packet-in",
    "packet-out",
};

const char *const lsq_loglevel2str[N_LSQUIC_LOG_LEVELS] = {
    "EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG",
};

}

// Null means no output; emit then returns before doing any work.
static const struct lsquic_logger_if *g_logger_if;
static void *g_logger_ctx;
static unsigned g_llts = LLTS_NONE;
// An element size of 1 makes the fwrite result a byte count. emit ignores it, so a short write
// goes unreported.
static int
file_log_buf (void *ctx, const char *buf, size_t len)
{
    return (int) fwrite(buf, 1, len, (FILE *) ctx);
}

static const struct lsquic_logger_if file_logger_if = { file_log_buf };

// Only the pointer to the interface is kept, so lif and whatever lctx points to must outlive all
// logging.
void
lsquic_logger_init (const struct lsquic_logger_if *lif, void *lctx,
                    enum lsquic_logger_timestamp_style llts)
{
    g_logger_if = lif;
    g_logger_ctx = lctx;
    // An out-of-range style leaves the previous one in force.
    if ((unsigned) llts < N_LLTS)
        g_llts = llts;
    // Comes after the assignments so that the line already goes to the new output. It appears only
    // when the logger module is at DEBUG, which is not the default.
    if (LSQ_LOG_ENABLED_EXT(LSQ_LOG_DEBUG, LSQLM_LOGGER))
        lsquic_logger_log1(LSQ_LOG_DEBUG, LSQLM_LOGGER, "%s called", "lsquic_logger_init");
}

// The stream is neither closed nor flushed here; the caller keeps it open for as long as lines may
// be logged.
void
lsquic_log_to_fstream (FILE *file, unsigned llts)
{
    lsquic_logger_init(&file_logger_if, file, (enum lsquic_logger_timestamp_style) llts);
}

int
lsquic_str2level (const char *str)
{
    static const struct { const char *name; int level; } names[] = {
        { "emerg", LSQ_LOG_EMERG }, { "alert", LSQ_LOG_ALERT }, { "crit", LSQ_LOG_CRIT },
        { "error", LSQ_LOG_ERROR }, { "warn", LSQ_LOG_WARN }, { "warning", LSQ_LOG_WARN },
        { "notice", LSQ_LOG_NOTICE }, { "info", LSQ_LOG_INFO }, { "debug", LSQ_LOG_DEBUG },
    };
    if (!str)
        return -1;
    for (const auto &n : names)
        if (0 == strcasecmp(n.name, str))
            return n.level;
    return -1;
}

int
lsquic_logger_name2module (const char *name)
{
    // Starts at 1, so LSQLM_NOMODULE cannot be picked by name.
    for (int i = 1; i < N_LSQUIC_LOGGER_MODULES; ++i)
        if (0 == strcasecmp(lsquic_logger_modules[i], name))
            return i;
    return -1;
}

int
lsquic_set_log_level (const char *log_level)
{
    const int level = lsquic_str2level(log_level);
    if (level < 0)
        return -1;
    for (auto &l : lsq_log_levels)
        l = (enum lsq_log_level) level;
    return 0;
}

// Takes comma-separated module=level items, applied left to right. An item with nothing before the
// equals sign sets every module, so "=warn,bbr=debug" leaves bbr at DEBUG and the rest at WARN,
// while "bbr=debug,=warn" ends with all at WARN.
int
lsquic_logger_lopt (const char *optarg_orig)
{
    if (!optarg_orig)
        return -1;
    /* Check everything first so that a bad item changes nothing. */
    enum lsq_log_level levels[N_LSQUIC_LOGGER_MODULES];
    // Starting from the current levels keeps modules that the string does not mention unchanged.
    memcpy(levels, lsq_log_levels, sizeof(levels));
    const char *p = optarg_orig;
    while (*p)
    {
        const char *comma = strchr(p, ',');
        const size_t item_len = comma ? (size_t) (comma - p) : strlen(p);
        char item[64];
        // An item may have at most 63 characters, leaving one byte for the terminator.
        if (item_len >= sizeof(item))
            return -1;
        memcpy(item, p, item_len);
        item[item_len] = '\0';
        char *eq = strchr(item, '=');
        if (!eq)
            return -1;
        *eq = '\0';
        const int level = lsquic_str2level(eq + 1);
        if (level < 0)
            return -1;
        if (item[0] == '\0')
            for (auto &l : levels)
                l = (enum lsq_log_level) level;
        else
        {
            const int module = lsquic_logger_name2module(item);
            if (module < 0)
                return -1;
            levels[module] = (enum lsq_log_level) level;
        }
        p += item_len;
        // A single trailing comma is accepted because the loop then ends. Two commas in a row give
        // an item without an equals sign, which fails.
        if (*p == ',')
            ++p;
    }
    memcpy(lsq_log_levels, levels, sizeof(levels));
    return 0;
}

char *
lsquic_cid2str (const lsquic_cid_t *cid, char *buf)
{
    static const char hex[] = "0123456789ABCDEF";
    // Clamped so that the output never exceeds the 2*MAX_CID_LEN+1 bytes callers provide.
    const unsigned len = cid->len <= MAX_CID_LEN ? cid->len : MAX_CID_LEN;
    for (unsigned i = 0; i < len; ++i)
    {
        buf[2 * i] = hex[cid->idbuf[i] >> 4];
        buf[2 * i + 1] = hex[cid->idbuf[i] & 0xF];
    }
    buf[2 * len] = '\0';
    return buf;
}

// Returns what snprintf returns, which is the length the text needs and may be bufsz or more; emit
// relies on this to detect a cut timestamp. With 45678 us past the second, millisecond styles
// print .045 and microsecond styles .045678.
int
lsquic_logger_format_timestamp (char *buf, size_t bufsz, unsigned style, lsquic_time_t wall_us)
{
    const time_t secs = (time_t) (wall_us / 1000000);
    const unsigned us = (unsigned) (wall_us % 1000000);
    struct tm tm;
    localtime_r(&secs, &tm);
    switch (style)
    {
    case LLTS_HHMMSSMS:
        return snprintf(buf, bufsz, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min,
                        tm.tm_sec, (int) (us / 1000));
    case LLTS_YYYYMMDD_HHMMSSMS:
        return snprintf(buf, bufsz, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec, (int) (us / 1000));
    case LLTS_CHROMELIKE:
        return snprintf(buf, bufsz, "%02d%02d/%02d%02d%02d.%06d ", tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int) us);
    case LLTS_HHMMSSUS:
        return snprintf(buf, bufsz, "%02d:%02d:%02d.%06d ", tm.tm_hour, tm.tm_min,
                        tm.tm_sec, (int) us);
    case LLTS_YYYYMMDD_HHMMSSUS:
        return snprintf(buf, bufsz, "%04d-%02d-%02d %02d:%02d:%02d.%06d ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec, (int) us);
    default:
        if (bufsz)
            buf[0] = '\0';
        return 0;
    }
}

/* Builds one line (prefix, header, message) and hands it to the logger. */
static void
emit (enum lsq_log_level level, const char *module, const lsquic_cid_t *cid,
      const lsquic_stream_id_t *stream_id, const char *fmt, va_list ap)
{
    if (!g_logger_if)
        return;
    // Logging must not disturb errno, since a caller may log between a failed call and its own
    // look at the error.
    const int saved_errno = errno;
    char buf[LSQUIC_LOGGER_BUF_SZ];
    size_t len = 0;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int n = lsquic_logger_format_timestamp(buf, sizeof(buf), g_llts,
                (lsquic_time_t) tv.tv_sec * 1000000 + (lsquic_time_t) tv.tv_usec);
    if (n < 0 || (size_t) n >= sizeof(buf))
        goto out;
    len = (size_t) n;
    {
        // These inner blocks close before the out label because C++ forbids a goto that enters the
        // scope of initialised variables. A stream id requires a non-null cid, as that branch
        // reads cid->len.
        const char *lname = lsq_loglevel2str[level];
        char cidbuf[MAX_CID_LEN * 2 + 1];
        if (cid)
            lsquic_cid2str(cid, cidbuf);
        if (stream_id)
            n = snprintf(buf + len, sizeof(buf) - len, "[%s] [QUIC:%.*s-%llu] %s: ", lname,
                         (int) (2 * cid->len), cidbuf, (unsigned long long) *stream_id, module);
        else if (cid)
            n = snprintf(buf + len, sizeof(buf) - len, "[%s] [QUIC:%.*s] %s: ", lname,
                         (int) (2 * cid->len), cidbuf, module);
        else if (module)
            n = snprintf(buf + len, sizeof(buf) - len, "[%s] %s: ", lname, module);
        else
            n = snprintf(buf + len, sizeof(buf) - len, "[%s] ", lname);
        // A header that does not fit drops the whole line; only the message part is ever
        // truncated.
        if (n < 0 || (size_t) n >= sizeof(buf) - len)
            goto out;
        len += (size_t) n;
    }
    {
        /* Room kept for the newline. */
        const size_t room = sizeof(buf) - len - 1;
        // Works on a copy, so the caller's list stays intact for its own va_end.
        va_list aq;
        va_copy(aq, ap);
        n = vsnprintf(buf + len, room, fmt, aq);
        va_end(aq);
        if (n < 0)
            goto out;
        if ((size_t) n >= room)
        {
            char mark[48];
            // The 2 covers newline and terminator. With a 40-byte header and a 9000-byte message,
            // need is 9042 and the mark is 28 bytes long. It is written at 8192 - 2 - 28 = 8162,
            // over the tail of the cut message, and ends at 8190, leaving exactly two bytes.
            const int need = (int) (len + (size_t) n + 2);
            const int mlen = snprintf(mark, sizeof(mark), "<truncated, need %d bytes>", need);
            len = sizeof(buf) - 2 - (size_t) mlen;
            memcpy(buf + len, mark, (size_t) mlen);
            len += (size_t) mlen;
        }
        else
            len += (size_t) n;
        // No newline is added while extern_log_cb is set. The terminator is written either way but
        // not counted in the length passed on.
        if (!extern_log_cb)
            buf[len++] = '\n';
        buf[len] = '\0';
    }
    // buf lives on this stack frame, so an output that needs the text later must copy it.
    g_logger_if->log_buf(g_logger_ctx, buf, len);
out:
    errno = saved_errno;
}

void
lsquic_logger_log0 (enum lsq_log_level level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(level, nullptr, nullptr, nullptr, fmt, ap);
    va_end(ap);
}

// module is used as an index unchecked and must be below N_LSQUIC_LOGGER_MODULES.
void
lsquic_logger_log1 (enum lsq_log_level level, enum lsquic_logger_module module,
                    const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(level, lsquic_logger_modules[module], nullptr, nullptr, fmt, ap);
    va_end(ap);
}

void
lsquic_logger_log2 (enum lsq_log_level level, enum lsquic_logger_module module,
                    const lsquic_cid_t *cid, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(level, lsquic_logger_modules[module], cid, nullptr, fmt, ap);
    va_end(ap);
}

// The stream id goes by address so that emit can tell stream 0 from no stream at all.
void
lsquic_logger_log3 (enum lsq_log_level level, enum lsquic_logger_module module,
                    const lsquic_cid_t *cid, lsquic_stream_id_t stream_id,
                    const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(level, lsquic_logger_modules[module], cid, &stream_id, fmt, ap);
    va_end(ap);
}
