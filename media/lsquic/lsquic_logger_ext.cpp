/* The log callback: every line of the kit goes to the application's
 * function, without its newline. */
#include "lsquic_ext.h"
#include "lsquic_logger.h"

extern "C" {

lsquic_log_cb_f extern_log_cb;

static int
extern_log_buf (void *, const char *buf, size_t len)
{
    if (!extern_log_cb)
        return -1;
    extern_log_cb(buf, len);
    return 0;
}

static const struct lsquic_logger_if extern_logger_if = { extern_log_buf };

void
set_log_callback (lsquic_log_cb_f cb, unsigned timestamp_style)
{
    extern_log_cb = cb;
    /* A style above 5 leaves the current one. */
    lsquic_logger_init(&extern_logger_if, nullptr,
                       (enum lsquic_logger_timestamp_style) timestamp_style);
}

lsquic_log_cb_f
lsquic_get_log_callback (void)
{
    return extern_log_cb;
}

}  // extern "C"
