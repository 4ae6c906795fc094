/* The SDK instance record, the kestrin tables and the endpoint control. */
#ifndef QLN_ENDPOINT_H
#define QLN_ENDPOINT_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include "qln.h"
#include "qln_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* These three take the parameters of sendto, recvfrom and getsockname, so the system calls or
   replacements from the host both fit. */
typedef ssize_t (*qln_pkt_sendto_func)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
typedef ssize_t (*qln_pkt_recvfrom_func)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
typedef int (*qln_getsockname_func)(int, struct sockaddr*, socklen_t*);

/* The instance record; qln_init sets g_qln_inst_ptr to it and qln_destroy clears it. */
typedef struct qln_inst {
    uint64_t ref_cnt;
    qln_pkt_sendto_func pkt_sendto;
    qln_pkt_recvfrom_func pkt_recvfrom;
    qln_getsockname_func getsockname;
    hlist_head peer_versions;
    util_rwlock_t peer_versions_lock;
    int64_t last_sweep_us;
    int32_t cfg_state;
} qln_inst;
extern qln_inst g_qln_inst;
extern qln_inst* volatile g_qln_inst_ptr;

/* Sizes the per-family line tables. qln_set_ip_cnt_without_lock stores its counts uncapped, so a
   loop over line_cnt has to stop at this value itself. */
#define QLN_MAX_LINES 8
#define QLN_MAX_KESTRIN_NODES 10

typedef struct qln_kestrin_node {
    /* Sixteen bytes are enough for an address of either family. */
    uint8_t addr[16];
    uint16_t port; /* network order */
    uint8_t addr_kind;
} qln_kestrin_node;

typedef struct qln_kestrin_report_state {
    uint32_t seq;
    uint32_t data[15];
} qln_kestrin_report_state;

/* The arrays differ in what bounds their index: QLN_MAX_LINES for some, QLN_MAX_KESTRIN_NODES for
   others. fc_percent takes the line first and the node second. */
typedef struct qln_kestrin_line {
    uint32_t state;
    int32_t selection[QLN_MAX_LINES];
    qln_kestrin_node nodes[QLN_MAX_KESTRIN_NODES];
    uint8_t weight[QLN_MAX_KESTRIN_NODES];
    uint16_t node_cnt;
    uint16_t measure_window[2];
    uint16_t reachable[QLN_MAX_LINES];
    qln_kestrin_report_state local[QLN_MAX_LINES];
    double fc_percent[QLN_MAX_LINES][QLN_MAX_KESTRIN_NODES];
} qln_kestrin_line;

typedef void (*qln_kestrin_cb)(void);

typedef struct qln_kestrin {
    qln_kestrin_cb reachable_notify;
    qln_kestrin_cb multipath_notify;
    qln_kestrin_line lines[2][QLN_MAX_LINES]; /* IPv4, IPv6 */
    uint32_t line_cnt[2];
} qln_kestrin;
extern qln_kestrin g_qln_kestrin;

/* One access line of the endpoint. */
typedef struct qln_line_entry {
    uint8_t public_addr[16];
    uint8_t private_addr[16];
    /* Searches by net type compare this value as stored, and it is 0 after init. qln_weight_info
       keeps its own net_type in network order, so the two must not be compared without conversion. */
    uint32_t net_type;
    /* -1 when the line has no socket; 0 would be a real descriptor. */
    int32_t sock;
    int32_t sock_id;
    uint8_t report_needed;
    uint8_t report_status;
} qln_line_entry;

typedef struct qln_weight_info {
    uint8_t public_addr[16];
    uint32_t net_type; /* network order */
    uint8_t reserved[16];
} qln_weight_info;

/* Path probe results handed to the host. */
typedef struct qln_trace_result {
    uint32_t hop_cnt;
    uint32_t* node_ids;
    uint32_t result_cnt;
    uint32_t* rtts;
    uint32_t* loss_rates;
} qln_trace_result;
typedef void (*qln_traceroute_cb)(const struct sockaddr* key, uint32_t key_len, int final_flag,
                                  const qln_trace_result* result, int reserved, int last_index);

typedef struct qln_trace_hop {
    /* Has to stay the first member: the teardown frees a hop through the address of its node. */
    hlist_node node;
    uint32_t node_id;
    uint32_t rtt_ms;
    uint32_t loss_rate;
} qln_trace_hop;

typedef struct qln_trace_job {
    /* Has to stay the first member, because list nodes are cast straight back to jobs. */
    hlist_node node;
    int sock;
    /* A sockaddr_in, so a job can only be keyed by an IPv4 address. */
    struct sockaddr_in key;
    uint16_t kestrin_port;
    uint32_t kestrin_addr;
    int64_t deadline_ms;
    int64_t next_send_ms;
    int64_t timeout_ms;
    uint8_t ttl;
    /* Owned by the job. The hops are popped and freed before the job itself, otherwise they would
       leak. */
    hlist_head hops;
} qln_trace_job;

typedef struct qln_endpoint_ctrl {
    /* Created by qln_endpoint_init and destroyed by qln_endpoint_destroy, so it must not be taken
       outside that span. */
    util_rwlock_t lock;
    /* Shared between threads through atomic loads and stores with acquire and release order;
       volatile alone would give no ordering. */
    volatile int running;
    /* 0 while the management loop runs, -1 before it starts and after it ends. */
    volatile int thread_state;
    pthread_t thread;
    /* Lives in the global record, so the pointer handed to the start function stays valid however
       late the new thread reads it. */
    util_thread_desc desc;
    /* Set last, once the thread has started. While it is 0, qln_endpoint_destroy returns without
       touching the lock or the thread. */
    int inited;
    qln_line_entry lines[2][QLN_MAX_LINES];
    /* Index 0 is IPv4 and index 1 is IPv6. Init starts with one IPv4 line and no IPv6 line. */
    uint32_t line_cnt[2];
    /* 0 after init and 2 once qln_set_ip_cnt_without_lock has stored counts, even if they amount
       to a single line. */
    uint32_t multiline;
    uint8_t eip_changed;
    qln_weight_info weights[2][QLN_MAX_LINES];
    /* While this list has entries, the management thread sleeps only 1 ms between passes. */
    hlist_head trace_jobs;
    qln_traceroute_cb trace_result;
    void (*kestrin_available_cb)(void);
    /* May be null, in which case qln_endpoint_ctrl_send returns -1 with errno EFAULT. */
    qln_pkt_sendto_func pkt_sendto;
    qln_getsockname_func getsockname;
} qln_endpoint_ctrl;
extern qln_endpoint_ctrl g_endpoint_ctrl;

typedef struct qln_common_tbl {
    /* A heap block released with free; null goes together with a cnt of 0. */
    void* items;
    uint32_t cnt;
} qln_common_tbl;
typedef struct qln_ec_ctrl_rec {
    qln_common_tbl tbl[2];
    /* Set to -1 by qln_endpoint_init. */
    int64_t ids[4];
} qln_ec_ctrl_rec;
extern qln_ec_ctrl_rec g_ec_ctrl;

/* Kestrin tables. */
void qln_kestrin_ctrl_init(void);
qln_kestrin_line* qln_ec_ctrl_get_kestrin_info(int family, uint32_t line);
uint8_t* qln_ec_ctrl_get_kestrin_weight(int family, uint32_t line);
void qln_ec_ctrl_set_kestrin_weight(int family, uint32_t line, uint32_t node, uint8_t weight);
uint16_t qln_ec_ctrl_get_kestrin_cnt(int family, uint32_t line);
uint32_t qln_get_kestrin_net_cnt(int family);
void qln_updata_ec_kestrin_net_cnt(uint32_t v4, uint32_t v6);
void qln_set_kestrin_unreachable(void);
void qln_reset_kestrin_sequence(void);
void qln_reset_kestrin_sequence_by_af(int family);
void qln_ec_ctrl_reset_report_status_v4(uint32_t kestrin_cnt, uint32_t line_cnt);
void qln_ec_ctrl_reset_report_status_v6(uint32_t kestrin_cnt, uint32_t line_cnt);
void qln_set_kestrin_measure_cb(qln_kestrin_cb cb);
void qln_set_multpath_kestrin_measure_cb(qln_kestrin_cb cb);
qln_kestrin* get_g_qln_kestrin(void);
int qln_set_kestrin_measure_window(uint16_t* windows, uint16_t value);
bool is_qln_kestrin_escape_by_hash(uint32_t hash, uint32_t local, uint32_t kline, uint32_t node, int family);
void set_qln_fc_percent_by_measure_rsp(const uint8_t* rsp, double percent, uint32_t local, uint32_t kline,
                                       uint32_t node, int family);
int qln_kestrin_reachable_address_get(int family, struct sockaddr_storage* out);
bool is_kestrin_measure_resp(int family, const struct sockaddr* src);
int qln_get_kestrin_trace_without_lock(struct sockaddr_in* out, uint32_t net_type);
int qln_get_kestrin(void);
int qln_multicast_get_kestrin(void);
int qln_get_edge_bitmap(void** out);
void qln_update_kestrin_nodes(void);
int qln_get_offset_with_kestrin(void);
void qln_kestrin_measure_check_process(void);
void qln_send_kestrin_measure(int64_t now_ms);
/* SFU round-trip query (the SFU measurement answers it). */
int qln_get_rtt_to_sfu_inner(qln_sfu_rtt_info* out);

/* Access lines, TLS settings, access enable and the signing stubs. */
int qln_ip_addr_chk(const struct sockaddr* addr, uint32_t len);
int qln_ip_param_chk(const ip_param* param);
int qln_set_ip_infos(const ip_param* param);
void qln_unset_ip_infos(void);
int qln_init_access_ip_info(void);
void qln_set_kestrin_available_cb(void (*cb)(void));

typedef struct qln_tls_settings {
    uint8_t tls_enable;
    char ca_path[1024];
    char cipher_list[1024];
    uint8_t cert_check_enable;
} qln_tls_settings;
typedef struct qln_tls_cfg {
    util_rwlock_t lock;
    qln_tls_settings cfg;
} qln_tls_cfg;
extern qln_tls_cfg g_tls_cfg;
int qln_tls_config_init(void);
void qln_tls_config_uninit(void);
int qln_tls_set_ca_path(const char* path, uint32_t len);
void qln_set_tls_enable_inner(uint8_t enable, int take_lock);
void qln_set_cert_check_enable_inner(uint8_t enable, int take_lock);
void qln_get_tls_config(qln_tls_settings* out);

extern uint32_t g_acc_enable;
void qln_set_acc_enable(uint32_t value);
uint32_t qln_get_acc_enable(void);

typedef struct qln_hmac_key {
    /* The packet header has seven bits for this id, so a value above 127 is cut: 130 would go out
       as 2. */
    uint8_t hmac_id;
    /* Must not exceed 32, the size of key. */
    uint32_t key_len;
    uint8_t key[32];
} qln_hmac_key;
int qln_init_hmac(void);
int qln_set_hmac(const void* hmac, uint32_t len);
int qln_prase_hmac(const void* hmac, uint32_t len);
void qln_destroy_hmac(void);
uint32_t qln_get_hmac_id(void);
int qln_get_hmac_key(const void* unused, qln_hmac_key* key);
int qln_get_hmac_key_by_hmacid(const void* unused1, uint32_t unused2, qln_hmac_key* key);
/* Returns 0 on success. The header builder lets it write directly behind the data, so out needs
   room for QLN_DIGEST_LEN bytes. */
int cal_hmac_sha256_digest(const void* data, uint32_t len, uint8_t* out);
int cal_hmac_sha256_digest_by_hmac_id(uint32_t id, const void* data, uint32_t len, uint8_t* out);
/* The header carries the appid in three bytes. From 16,777,216 upwards it does not fit, and heads
   are then built with appid 0 and hmac_id 0. */
void qln_set_appid_inner(uint32_t appid);
uint32_t qln_get_appid(void);
void qln_set_pkt_stats(int ipv6, int kind, uint32_t count, uint64_t bytes);
void qln_init_net_state(void (*notify)(void));
void qln_set_net_state(int state);
void qln_set_acquired_kestirn_time(void);
void qln_init_acquire_kestrin_time(void);
void qln_handle_kestrin_timeout(int64_t now_ms);

/* Traceroute job store; callers hold the endpoint write lock. */
void qln_set_traceroute_cb_func(qln_traceroute_cb cb);
qln_trace_job* qln_find_traceroute_item(const struct sockaddr_in* key);
int qln_insert_traceroute_measure_data(const struct sockaddr_in* key, uint32_t node_id, uint32_t rtt_ms,
                                       uint32_t loss_rate);
void qln_traceroute_callback_data(const struct sockaddr_in* key, int final_flag);
/* Runs once in a management pass, with milliseconds taken from util_get_cur_time_us(1). */
void qln_trace_walk(int64_t now_ms);

/* Endpoint control. */
typedef int (*qln_thread_start_func)(const util_thread_desc*, pthread_t*);
/* qln_endpoint_init reads the function once, so a later change has no effect on a thread that is
   already running. */
void qln_set_thread_start_func(qln_thread_start_func f); /* null: util_thread_create */
int qln_endpoint_init(void (*ha_notify)(void), qln_pkt_sendto_func sendto, qln_getsockname_func getname);
void qln_endpoint_destroy(void);
/* Takes the endpoint write lock itself, so it must not be called by a thread that holds that lock. */
void qln_mgmt_pass(void);
/* The management thread's sleep after a pass, in us. */
int64_t qln_mgmt_idle_us(void);
/* Longest sleep of an idle management thread. */
#define QLN_MGMT_MAX_SLEEP_US 1000000
void qln_rdlock_endpoint_ctrl(void);
void qln_wrlock_endpoint_ctrl(void);
void qln_unlock_endpoint_ctrl(void);
/* Returns null when index is QLN_MAX_LINES or more. Otherwise the pointer leads into the shared
   table, so keep the endpoint lock while using it. */
qln_line_entry* qln_get_endpoint_ctrl_sfu_ip_tbl(int family, uint32_t index);
uint32_t qln_get_endpoint_ctrl_net_line_cnt(int family);
qln_weight_info* qln_get_endpoint_ctrl_weight_info(int family, uint32_t index);
uint32_t qln_get_endpoint_ctrl_is_multiline(void);
/* The caller holds the endpoint write lock, since three fields change together. */
void qln_set_ip_cnt_without_lock(uint32_t v4, uint32_t v6);
void qln_set_eip_chg_without_lock(void);
void qln_set_sfu_measure_fd(int fd, int family);
ssize_t qln_endpoint_ctrl_send(int sock, const void* buf, size_t len, int flags, const struct sockaddr* addr,
                               socklen_t addr_len);
int qln_endpoint_ctrl_get_sock_name(int sock, struct sockaddr* addr, socklen_t* len);
/* Returns 0xFFFFFFFF when no line has this type, so check the result before using it as an index. */
uint32_t qln_get_multiline_sfu_index_without_lock_v4(uint32_t net_type);
uint32_t qln_get_multiline_sfu_index_without_lock_v6(uint32_t net_type);
uint32_t qln_get_multiline_sfu_index_v4(uint32_t net_type);
int qln_get_sfu_status(void);
void qln_common_tbl_init(void);
void qln_common_tbl_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
