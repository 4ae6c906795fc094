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

// A fixed-window controller in the percept controller's slot.
#include "lsquic_cong_ctl.h"

static void stub_init (void *, const struct lsquic_conn_public *, enum quic_ft_bit) {}
static uint64_t stub_cwnd (void *) { return 12000; }
static uint64_t stub_rate (void *, int) { return 1000000; }

extern "C" const struct cong_ctl_if lsquic_cong_ccpercept_if = {
    stub_init, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, stub_cwnd, stub_rate, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

#include <stdlib.h>
#include "lsquic_full_conn_ietf.h"

// No FEEDBACK glue here: nothing but the pending array to free.
extern "C" void
feedback_clean_up (struct pending_feedback_list *list, void **)
{
    free(list->entries);
    list->entries = nullptr;
}

extern "C" void lsquic_ccpercept_pair_init (void **, int, lsquic_log_cb_f, uint32_t) {}
extern "C" void lsquic_ccpercept_pair_set_level (void *, int) {}

// Nothing is recorded, due or decoded without the glue.
extern "C" void on_received_packet (void **, const struct lsquic_packet_in *) {}
extern "C" int should_generete_cc_feedback (void **) { return 0; }
extern "C" uint64_t create_feedback_frame_wrap (void *, uint8_t *, uint64_t, uint8_t *, uint8_t *)
{
    return 0;
}
extern "C" size_t process_feedback_frame (struct pending_feedback_list *, void **,
                                          const struct lsquic_packet_in *, const uint8_t *, size_t)
{
    return 0;
}
extern "C" struct pending_feedback_list *get_and_clear (struct pending_feedback_list *)
{
    return nullptr;
}
extern "C" void free_cc_acks (struct pending_feedback_list *) {}
extern "C" void lsquic_send_ctl_cc_ack (struct lsquic_send_ctl *, const struct pending_feedback *) {}
extern "C" void lsquic_send_ctl_interval (struct lsquic_send_ctl *, lsquic_time_t) {}
extern "C" void lsquic_send_ctl_percept (struct lsquic_send_ctl *) {}
extern "C" void lsquic_send_ctl_packets_sent_done (struct lsquic_send_ctl *, lsquic_time_t) {}
extern "C" uint64_t lsquic_send_ctl_next_ccprocess_time (struct lsquic_send_ctl *, lsquic_time_t)
{
    return 0;
}
extern "C" int64_t lsquic_send_ctl_padding_bytes (struct lsquic_send_ctl *) { return 0; }
