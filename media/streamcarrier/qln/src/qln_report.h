/* Availability reports to the host's report function. */
#ifndef QLN_REPORT_H
#define QLN_REPORT_H

#include <stdbool.h>
#include <stdint.h>

#include "qln_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HA_REPORT_MAX_ITEMS 128

/* The host's report function; the texts are valid only during the call. */
typedef void (*qln_ha_callback_func)(char** keys, char** values, int count);
extern qln_ha_callback_func g_ha_callback_func;
extern util_rwlock_t g_ha_callback_lock;

typedef struct ha_report_msg {
    char* keys[HA_REPORT_MAX_ITEMS]; /* fixed texts, never written */
    char* values[HA_REPORT_MAX_ITEMS];
    int32_t count;
} ha_report_msg;

typedef struct ha_smp_node {
    char node_id[64];
    uint32_t edge_id;
    uint32_t type;
    int32_t process1_time;
    int32_t process1_jitter;
    uint32_t process1_loss_rate;
    int32_t process2_time;
    int32_t process2_jitter;
    uint32_t process2_loss_rate;
    int32_t clock_offset;
    int32_t delay;
    int32_t jitter;
    uint32_t loss_rate;
    uint32_t line_src_net_type;
    uint32_t line_dst_net_type;
} ha_smp_node;

typedef struct ha_smp_info {
    uint32_t stream_type;
    uint64_t stream_uid;
    char stream_instance_id[64];
    uint32_t start_timestamp;
    uint8_t block_period;
    uint8_t group_num;
    int32_t e2e_delay;
    int32_t e2e_jitter;
    uint32_t e2e_loss_rate;
    int32_t e2e_network_delay;
    int32_t e2e_network_jitter;
    uint32_t e2e_network_loss_rate;
    int32_t meta_num;
    const ha_smp_node* meta_infos;
} ha_smp_info;

int ha_report_init(void);
void ha_report_uninit(void);
void set_ha_callback_func(qln_ha_callback_func f);
bool is_ha_callback_set(void);
void ha_report_state(int64_t now_ms);
/* When the next state report is due (monotonic ms); INT64_MAX without a callback. */
int64_t ha_report_next_state_ms(void);
void ha_report_smp_info(const ha_smp_info* info);
void add_ha_report_common_msg(ha_report_msg* msg);
void add_item_to_msg(ha_report_msg* msg, const char* key, char* value);
void ha_report_result_set(ha_report_msg* msg);
void free_ha_report_msg(ha_report_msg* msg);
/* For tests: the next state-report time. */
extern int64_t g_ha_next_state_ms;

#ifdef __cplusplus
}
#endif

#endif
