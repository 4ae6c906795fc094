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

#ifdef __cplusplus
}
#endif

#endif
