// The fuzz target is built from the kit's sources alone, without the
// congestion module that owns the reordering threshold: the floor stands in.
#include "lsquic_ext.h"
#include "lsquic_send_ctl.h"

extern "C" uint32_t
GetReordthresh (struct lsquic_send_ctl *ctl, lsquic_time_t)
{
    ctl->sc_reord_thresh = SC_REORD_THRESH_MIN;
    return SC_REORD_THRESH_MIN;
}
