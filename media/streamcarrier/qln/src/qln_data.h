/* The overlay data path and the per-peer header versions it learns. */
#ifndef QLN_DATA_H
#define QLN_DATA_H

#include <stdint.h>
#include <sys/socket.h>

#include "qln_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLN_VERSION_BUCKETS 15
#define QLN_VERSION_SWEEP_US 60000000LL
#define QLN_VERSION_EXPIRY_US 1200000000LL
#define QLN_TX_HEAD_ROOM 128
/* Peers any sender can make a socket learn: bounded in all and per address (any port). */
#define QLN_VERSION_MAX_PEERS 4096
#define QLN_VERSION_MAX_PEERS_PER_ADDR 64

typedef struct qln_peer_version {
    hlist_node node;
    uint8_t version;
    uint32_t addr; /* network order */
    uint16_t port; /* network order */
    int64_t last_use_us;
} qln_peer_version;

typedef struct qln_version_sock {
    hlist_node node;
    int sock;
    hlist_head buckets[QLN_VERSION_BUCKETS];
    uint32_t peers;  /* entries in all buckets */
    void* per_addr;  /* entries per address */
} qln_version_sock;

/* Removes peers unused for 1200 s (all of them with now 0) and empty socket nodes. */
void qln_clear_version_list(int64_t now_us);
/* The version a send to this IPv4 peer uses (1 when unknown). */
uint8_t qln_peer_version_lookup(int sock, uint32_t addr, uint16_t port, int64_t now_us);
void qln_set_config_state(int32_t state);
int qln_tx_pre_chk(int sock, struct sockaddr_storage* local, uint8_t kestrin);
int qln_get_src_addr_with_fd(int sock, struct sockaddr_storage* out, uint8_t kestrin);
/* Received packets dropped because they were longer than a buffer. */
uint64_t qln_get_rx_truncated_cnt(void);
/* Peer versions not learned because the socket's or the address's share was full. */
uint64_t qln_get_version_refused_cnt(void);
int qln_smp_cal_hmac(uint8_t* head, uint32_t appended, uint32_t head_len, const qln_hmac_key* key, uint8_t no_digest);

#ifdef __cplusplus
}
#endif

#endif
