/* Sampling (SMP) and ETP processing: the SDK as one node on the measured path. */
#ifndef QLN_SMP_H
#define QLN_SMP_H

#include <stdint.h>
#include <sys/socket.h>

#include "qln_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLN_SMP_HEADER_LEN 28
#define QLN_ETP_HEAD_LEN 24
#define QLN_ETP_SEND_CHUNK_LEN 84
#define QLN_ETP_RECV_CHUNK_LEN 76
/* Buckets for the bound below: a lookup walks about four entries when the table is full. */
#define QLN_SMP_BUCKETS 16384
#define QLN_DIAG_MAX_NODES 10
/* Group entries any peer can make by sending: bounded in all and per sender (an IPv4 address,
   an IPv6 /64 prefix, any port). */
#define QLN_SMP_MAX_GROUPS 65536
#define QLN_SMP_MAX_GROUPS_PER_SENDER 1024
#define QLN_SMP_SENDER_KEY_LEN 12 /* family, then an IPv4 address or an IPv6 /64 prefix */

typedef struct qln_smp_stats {
    int32_t avg_delay;
    uint32_t avg_process_delay;
    int32_t max_delay;
    int32_t min_delay;
    uint32_t bytes_in;
    uint32_t bytes_out;
    uint16_t pkts_in;
    uint16_t pkts_out;
} qln_smp_stats;

typedef struct qln_smp_group {
    uint64_t uid; /* key: uid and group come first */
    uint8_t group;
    uint8_t period;
    uint8_t reported;
    qln_smp_stats stats;
    uint32_t seed32;
    uint64_t seed64;
    struct util_timer* timer;
    uint8_t sender[QLN_SMP_SENDER_KEY_LEN]; /* the sender whose packet made it: family, address */
} qln_smp_group;

/* One datagram's view for the measurement processing. */
typedef struct qln_measure_ctx {
    uint32_t time; /* 100 us units */
    uint32_t pkt_type;
    uint32_t direction; /* 1 sending, 0 receiving */
    uint32_t stage;
    int32_t sock;
    uint32_t kestrin;
    uint32_t seed32;
    uint64_t seed64;
    const struct sockaddr* local;
    const struct sockaddr* peer;
    qln_smp_group* group;
    qln_smp_stats* stats;
    uint8_t* smp_header;
} qln_measure_ctx;

typedef struct qln_smp_info {
    util_rwlock_t lock;
    uint8_t id_set;
    uint8_t instance_id[16];
    util_hash_table groups;
    int inited;
    uint64_t refused_reports; /* ETP diagnoses dropped for times no path has */
    uint32_t group_count;     /* live group entries */
    uint64_t refused_groups;  /* new groups refused: the table or their sender's share was full */
    void* senders;            /* live entries per sender address */
} qln_smp_info;
extern qln_smp_info g_smp_info;

int qln_smp_init(void);
void qln_destroy_smp(void);
void qln_smp_set_instance_id(const uint8_t* id);
int qln_smp_get_instance_id(uint8_t* out, uint32_t size);
void qln_smp_set_flag(uint32_t pkt_type, uint16_t* flags);
uint32_t qln_smp_egress_handle(uint8_t* pkt, uint32_t capacity, uint32_t len, qln_measure_ctx* ctx);
uint32_t qln_smp_ingress_handle(uint16_t flags, uint8_t* pkt, uint32_t capacity, uint32_t len, qln_measure_ctx* ctx);
int qln_smp_pkt_process_common(uint8_t* pkt, uint32_t len, qln_measure_ctx* ctx);
qln_smp_group* qln_smp_group_stats_lookup(uint64_t uid, uint8_t group);
uint16_t qln_smp_checksum_calc(const uint8_t* bytes, uint32_t len);
uint32_t qln_etp_pkt_process(uint8_t* pkt, uint32_t capacity, uint32_t len, qln_measure_ctx* ctx);
void qln_etp_set_truck_header(uint8_t* p, uint8_t words);
void qln_etp_set_block_node_id(uint8_t* p, const struct sockaddr* local);
void qln_etp_set_block_qos(uint8_t* p, const qln_smp_stats* stats, int sending);
int qln_etp_block_node_id_process(const uint8_t* id, uint8_t subtype, char* text, uint32_t size);
void qln_smp_group_stats_timeout(void* entry);
/* Live group entries made by packets of this sender (sent to it or received from it). */
uint32_t qln_smp_sender_groups(const struct sockaddr* peer);

#ifdef __cplusplus
}
#endif

#endif
