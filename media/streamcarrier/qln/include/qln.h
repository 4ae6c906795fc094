/* The overlay network SDK's plain-C interface. */
#ifndef QLN_H
#define QLN_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QLN_API __attribute__((visibility("default")))

/* Every exported function returns 0 (or a count) on success and -1 with errno on failure:
   EBADF a negative socket, EFAULT before qln_init or without a needed callback, EINVAL a bad
   argument, ERANGE a copy that does not fit, EOPNOTSUPP what this system does not offer. */

/* Packet types of the data path: media, SMP-headed (0xFF 0xAB) and ETP (0xFF 0xAC) packets. */
enum { QLN_PKT_MEDIA = 0, QLN_PKT_SMP = 1, QLN_PKT_ETP = 2 };

/* Wraps one payload in the overlay header and sends it; payload bytes sent, 0, or -1 with errno.
   kestrin 0 sends straight to dest (the only mode this system offers). */
QLN_API int qln_tx_data_inner(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                              socklen_t addrLen, uint8_t kestrin, int pktType);

/* Receives one datagram and strips the overlay header; payload bytes, 0, 0x0FFFFFFF (an SDK
   packet was consumed: call again), or -1 with errno. */
QLN_API int qln_rx_data_inner(int sock, void* buf, size_t len, int flags, struct sockaddr* src,
                              socklen_t* addrLen, uint8_t kestrin);

/* Through a kestrin edge node: needs an application id, which is never configured (-1). */
QLN_API int qln_tx_data(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                        socklen_t addrLen, int pktType);
QLN_API int qln_rx_data(int sock, void* buf, size_t len, int flags, struct sockaddr* src, socklen_t* addrLen);

/* The host's callbacks. pkt_sendto, pkt_recvfrom and getsockname are required (the platform's
   own functions will do); log_func and net_state_notify may be null. */
typedef struct qln_cbs {
    void (*log_func)(int level, const char* fmt, va_list args);
    ssize_t (*pkt_sendto)(int sock, const void* buf, size_t len, int flags, const struct sockaddr* dest,
                          socklen_t addrlen);
    ssize_t (*pkt_recvfrom)(int sock, void* buf, size_t len, int flags, struct sockaddr* src, socklen_t* addrlen);
    int (*getsockname)(int sock, struct sockaddr* addr, socklen_t* addrlen);
    void (*net_state_notify)(int state, int reason);
} qln_cbs;

/* Starts the SDK (reference counted: every qln_init needs its qln_destroy). */
QLN_API int qln_init(const qln_cbs* cbs);
QLN_API void qln_destroy(void);
/* Log threshold 0 (everything) to 6; levels 1 debug, 2 detail, 3 info, 4 warning, 5 error. */
QLN_API int qln_set_log_lvl(uint32_t level);
/* 16 raw bytes naming this instance in measurement reports. */
QLN_API int qln_set_instance_id(const void* id);
QLN_API const char* qln_get_version(void);
/* The availability report function: keys and values valid only during the call. */
typedef void (*qln_ha_report_func)(char** keys, char** values, int count);
QLN_API int qln_set_ha_callback_func(qln_ha_report_func func);

/* Outcomes of membership requests: (seq, action, code, gid, members, their lengths, count). */
typedef void (*qln_multi_notify_func)(uint32_t seq, uint16_t action, uint32_t code, uint64_t gid,
                                      struct sockaddr** members, uint32_t* lens, uint32_t count);
struct qln_trace_result;
typedef void (*qln_trace_result_func)(const struct sockaddr* key, uint32_t key_len, int final_flag,
                                      const struct qln_trace_result* result, int reserved, int last_index);
typedef struct qln_notify_funcs {
    qln_multi_notify_func multi_notify;
    qln_trace_result_func trace_result;
} qln_notify_funcs;
QLN_API int qln_set_notify_func(const qln_notify_funcs* funcs);
QLN_API int qln_set_multi_notify_func(qln_multi_notify_func func);
QLN_API int qln_set_traceroute_callback(qln_trace_result_func func);

/* One access line: the host socket, its network type (below 65536) and its private and public
   addresses (sockaddr_in or sockaddr_in6 with their lengths; either may be absent). */
typedef struct qln_ip_info {
    int32_t sockfd;
    uint32_t net_type;
    const struct sockaddr* private_addr;
    uint32_t private_addr_len;
    const struct sockaddr* public_addr;
    uint32_t public_addr_len;
} qln_ip_info;

typedef void (*qln_kestrin_available_func)(void);
typedef void (*qln_multipath_kestrin_measure_func)(void);

/* The access lines given to the SDK: 1 to 16 of them. */
typedef struct ip_param {
    qln_kestrin_available_func kestrin_available_cb;
    qln_multipath_kestrin_measure_func multipath_kestrin_measure_cb;
    uint32_t num;
    const qln_ip_info* ip_infos;
} ip_param;

/* What the SDK knows of a host socket's access line. */
typedef struct qln_line_info {
    uint8_t public_addr[4]; /* IPv4, network order */
    uint32_t net_type;
} qln_line_info;
typedef struct qln_line_info_v1 {
    uint8_t public_addr[16]; /* IPv4 in the first 4 bytes, or IPv6 */
    uint32_t net_type;
} qln_line_info_v1;

/* This system keeps no line for a socket: both report the public address all
   ones and net type 0. The _v1 form returns 0, or -1 with errno 22 without out. */
QLN_API void qln_get_ip_info(int sockfd, qln_line_info* out);
QLN_API int qln_get_ip_info_v1(int sockfd, int family, qln_line_info_v1* out);
/* Nothing to store or to tell in this system: 0 / no effect. */
QLN_API int qln_set_eip_localip(void);
QLN_API void qln_ec_changed_notify(void);

QLN_API int qln_set_kestrin_reachable_notify_func(int detect_fd, qln_kestrin_available_func func);
QLN_API int qln_set_kestrin_fd_and_reachable_notify_func(int fd, int af, qln_multipath_kestrin_measure_func func);
QLN_API int qln_init_ip(const ip_param* param);
QLN_API int qln_uninit_ip(void);
QLN_API void qln_init_sfu_ip(const char* eip_str, const char* local_ip_str);
QLN_API int qln_set_ca_path(const char* path, uint32_t len);
QLN_API int qln_set_acc_mode(uint32_t mode);
QLN_API int qln_set_jvm(void* java_vm);

/* Services this system does not offer: they take their arguments and return 0 (or nothing). */
QLN_API int qln_set_appid(uint32_t appid);
QLN_API int qln_set_access_url(const char* url, uint32_t len);
QLN_API int qln_set_token(const char* token, uint32_t len);
QLN_API int qln_set_token_update_notify_func(void (*func)(void));
QLN_API int qln_sfu_hmac_init(const void* hmac, uint32_t len);
QLN_API int qln_mp_handler_create(void* cfg);
QLN_API int qln_mp_new_conn(void* handler, int sock);
QLN_API int qln_mp_set_sock_info(void* handler, int sock, const struct sockaddr* addr, socklen_t len);
QLN_API int qln_sendto(int sock, const void* buf, size_t len, int flags, const struct sockaddr* dest,
                       socklen_t addrlen);
QLN_API int qln_recvfrom(int sock, void* buf, size_t len, int flags, struct sockaddr* src, socklen_t* addrlen);
QLN_API void qln_mp_handler_destroy(void* handler);
QLN_API void qln_mp_close_conn(void* handler, int sock);
/* No TLS connection exists here: both only warn that the setting is not offered. */
QLN_API void qln_set_tls_enable(uint8_t enable);
QLN_API void qln_set_cert_check_enable(uint8_t enable);

/* Round trip to the SFU: family (AF_INET or AF_INET6), address in host byte order (IPv4 in
   addr[0]; IPv6 as four words, each converted) and the round trip in milliseconds. */
typedef struct qln_sfu_rtt_info {
    int32_t family;
    uint32_t addr[4];
    uint32_t rtt_ms;
} qln_sfu_rtt_info;

/* Edge round-trip tables; edge measurements are not offered, so their layout is not used. */
typedef struct qln_edge_rtt_info qln_edge_rtt_info;

/* Each returns 0, or -1 with errno: EINVAL for a missing argument, EFAULT before the SDK is
   started, otherwise the measurement's reason (ENODATA while no SFU has been measured). */
QLN_API int qln_get_rtt_to_sfu(uint32_t* sfu_ip, uint32_t* rtt_ms);
QLN_API int qln_get_rtt_to_sfu_v1(qln_sfu_rtt_info* sfu_rtt);
/* After start: -1 with EOPNOTSUPP. */
QLN_API int qln_get_rtt_to_edge(qln_edge_rtt_info* qln_info_tbl, uint32_t cnt);
QLN_API int qln_get_rtt_to_edge_v1(qln_edge_rtt_info* rtt_info, uint32_t cnt);

/* A multicast group. */
typedef struct qln_multicast_group {
    uint64_t gid;
} qln_multicast_group;

/* Membership requests: destinations all of one family (sockaddr_in, length >= 16, or
   sockaddr_in6, length >= 28, nonzero port); at most 1000; time-out -1 (none) or positive ms.
   Result: the request's sequence number, or -1 with errno (EINVAL, EFAULT before start).
   Outcomes reach the notify function with each member as a sockaddr_in or sockaddr_in6 in a
   28-byte slot (family in bytes 0-1, port at 2, IPv4 address at 4 or IPv6 address at 8). */
QLN_API int qln_multi_join(const qln_multicast_group* group, const struct sockaddr* const* dst_addr_list,
                           const uint32_t* addrlen_list, uint32_t num, int32_t timeout);
QLN_API int qln_multi_leave(const qln_multicast_group* group, const struct sockaddr* const* dst_addr_list,
                            const uint32_t* addrlen_list, uint32_t num, int32_t timeout);
QLN_API int qln_multi_leave_all(const qln_multicast_group* group, int32_t timeout);
/* Path probe registration is not offered: after its checks -1 with EOPNOTSUPP. */
QLN_API int qln_traceroute(int sockfd, const struct sockaddr* dst_addr, uint32_t addrlen, int32_t timeout);

/* Multicast send: after its checks -1 (it needs an edge node, which this system never has). */
QLN_API int qln_multi_tx_data(int sock, const void* data, size_t len, int flags, const qln_multicast_group* group,
                              const struct sockaddr* const* dst_addr_list, const uint32_t* addrlen_list, uint32_t num,
                              int pktType);

#ifdef __cplusplus
}
#endif

#endif
