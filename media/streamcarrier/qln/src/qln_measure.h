/* Overlay measurement packets: the SFU round trip, the clock offset and the
   handlers the header parser calls. */
#ifndef QLN_MEASURE_H
#define QLN_MEASURE_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "qln_head.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values start at 1, so a zeroed task byte matches none of them; qln_build_measure_com_head
   takes the task as a uint8_t, so a new value has to fit in 255. */
enum { QLN_TASK_KESTRIN = 1, QLN_TASK_TRACE = 2, QLN_TASK_SFU = 3, QLN_TASK_MP = 4 };
#define QLN_MEASURE_BODY_LEN 64
#define QLN_SFU_MEASURE_PERIOD_MS 3000
/* At one request per 3000 ms period, 100 requests span 300,000 ms, which is five minutes. */
#define QLN_SFU_MEASURE_MAX_UNANSWERED 100

/* Table of hooks that qln_init_sfu_measure_terminal takes by pointer. get_offset, set_by_smp and
   set_by_tx have the same signatures as qln_get_offset, qln_set_sfu_measure_info_by_smp and
   qln_set_sfu_measure_info_by_tx below, so a change to one side has to be made on the other. */
typedef struct qln_sfu_measure_info {
    qln_pkt_sendto_func send;
    qln_getsockname_func local_addr;
    /* The handler gets the body without a length, so whoever calls it must already know that the
       body is as long as the handler reads. */
    void (*resp_handle)(const qln_head* head, const uint8_t* body, uint64_t rtt_us, const struct sockaddr* sender);
    int (*get_offset)(const struct sockaddr* addr, int32_t* out);
    int (*get_rtt)(qln_sfu_rtt_info* out);
    void (*set_by_smp)(void);
    void (*set_by_tx)(int sock, const struct sockaddr* target, const struct sockaddr* local);
    /* Has the same 16-bit type as the argument of qln_set_stop_measure; widen both together. */
    uint16_t stop_value;
} qln_sfu_measure_info;
extern qln_sfu_measure_info g_sfu_measure_info;

/* The clock offset towards the SFU from a window of 20 samples (microseconds). */
typedef struct qln_clock_skew {
    int64_t samples[20];
    /* One unit is 100 of the samples' microseconds, so an offset of 2,500 us is 25 here. A signed
       32-bit value in this unit reaches about 214,748 seconds, roughly two and a half days, either
       way. */
    int32_t offset; /* 100 us units */
    uint8_t filled;
    uint8_t index;
} qln_clock_skew;

typedef struct qln_sfu_measure_terminal {
    util_rwlock_t lock;
    int inited;
    int sock;
    int family;
    uint32_t seq;
    /* sockaddr_storage is large enough for an IPv4 or an IPv6 address, so the same terminal can
       serve either family. */
    struct sockaddr_storage target;
    struct sockaddr_storage local;
    int64_t rtt_us;
    /* Milliseconds on the monotonic clock, while rtt_us above is in microseconds; scale by 1000
       before combining the two. */
    int64_t next_send_ms;
    /* A byte wraps to 0 after 255, so a limit compared with it has to stay below that;
       QLN_SFU_MEASURE_MAX_UNANSWERED is 100. */
    uint8_t req_cnt;
    uint8_t stopped_by_err;
    qln_clock_skew skew;
    qln_pkt_sendto_func send;
    util_task* task;
} qln_sfu_measure_terminal;
extern qln_sfu_measure_terminal g_sfu_measure_terminal;

uint32_t qln_build_measure_head(uint8_t* buf, uint32_t len, const struct sockaddr* src, const struct sockaddr* dst,
                                int with_key);
int qln_build_sfu_measure_body(uint8_t* body, uint32_t len, int family, uint32_t seq);
uint32_t qln_build_sfu_measure(uint8_t* buf, uint32_t len, const struct sockaddr* src, const struct sockaddr* dst,
                               uint32_t seq);

int qln_init_sfu_measure(qln_pkt_sendto_func send, qln_getsockname_func local_addr);
void qln_destroy_sfu_measure(void);
int qln_init_sfu_measure_terminal(qln_sfu_measure_info* table);
void qln_destroy_sfu_measure_terminal(void);
void qln_send_sfu_measure_terminal(void* unused);
/* When the SFU measurement sends next (monotonic ms); INT64_MAX while it does not send. */
int64_t qln_sfu_measure_next_ms(void);
void qln_set_sfu_measure_info_by_tx(int sock, const struct sockaddr* target, const struct sockaddr* local);
void qln_set_sfu_measure_info_by_smp(void);
/* The result goes through an int32_t, the same width as qln_clock_skew.offset. */
int qln_get_offset(const struct sockaddr* target, int32_t* out);
void qln_set_stop_measure(uint16_t value);
int qln_measure_addr_chk(const struct sockaddr* addr);
void qln_set_timestamp_from_body(int64_t t1, int64_t t2, int64_t t3, int64_t t4, qln_clock_skew* skew);
void qln_probe_clock_skew_put(int64_t sample, qln_clock_skew* skew);

void qln_hdl_measure_pkt(int sock, const qln_head* head, const uint8_t* body, uint32_t len, const struct sockaddr* sender);
void qln_hdl_measure_pkt_v3(int sock, const qln_head* head, const struct sockaddr* sender, const uint8_t* buf,
                            uint32_t len);
void qln_hdl_sfu_measure_resp(const qln_head* head, const uint8_t* body, uint32_t len, uint64_t now_us,
                              const struct sockaddr* sender);
void qln_hdl_sfu_measure_req(int sock, const qln_head* head, const uint8_t* body, uint32_t len,
                             const struct sockaddr* sender);
void qln_hdl_trace_measure_resp(const qln_head* head, const uint8_t* body, uint32_t len);
/* Unlike the response handler above, this one is given the socket and the sender's address, the
   two things needed to send an answer. */
void qln_hdl_trace_measure_req(int sock, const qln_head* head, const uint8_t* body, uint32_t len,
                               const struct sockaddr* sender);
int qln_parse_measure_tlv_block(const uint8_t* block, uint32_t len, qln_measure_tlv_rec* rec);
int qln_parse_measure_tlv_kestrin_info(const uint8_t* tlv, qln_measure_tlv_rec* rec);
void qln_build_measure_com_head(uint8_t* buf, uint32_t* len, uint8_t task);
void qln_hdr_measure_req_v3_set_time(uint8_t* block, uint32_t* len, uint64_t time, qln_measure_tlv_rec* rec);

void qln_edge_reachable_check_timer_reset(void);
void qln_destroy_kestrin_measure_check_timer(void);
void qln_hdl_kestrin_measure_req(void);
void qln_hdl_kestrin_measure_req_v3(void);
void qln_hdl_kestrin_measure_resp_v3(void);

#ifdef __cplusplus
}
#endif

#endif
