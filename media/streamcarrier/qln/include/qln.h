/* The overlay network SDK's plain-C interface. */
#ifndef QLN_H
#define QLN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wraps one payload in the overlay header and sends it; payload bytes sent, 0, or -1 with errno. */
int qln_tx_data_inner(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                      socklen_t addrLen, uint8_t kestrin, int pktType);

/* Receives one datagram and strips the overlay header; payload bytes, 0, 0x0FFFFFFF (an SDK
   packet was consumed: call again), or -1 with errno. */
int qln_rx_data_inner(int sock, void* buf, size_t len, int flags, struct sockaddr* src,
                      socklen_t* addrLen, uint8_t kestrin);

#define QLN_API __attribute__((visibility("default")))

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

#ifdef __cplusplus
}
#endif

#endif
