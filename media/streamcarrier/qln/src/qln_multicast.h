/* Multicast action list and subscriptions. */
#ifndef QLN_MULTICAST_H
#define QLN_MULTICAST_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "qln_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Outcomes given to the notify callback. QLN_MC_NOTHING means the request would have changed
   nothing and was not sent; QLN_MC_REFUSED means a join would have taken the group over its limit. */
enum { QLN_MC_OK = 0, QLN_MC_FAILED = 1, QLN_MC_TIMEOUT = 2, QLN_MC_NOTHING = 3, QLN_MC_REFUSED = 4 };
#define QLN_MC_MAX_MEMBERS 1000
/* 1 byte of family, 2 of port and 16 of address; records_of writes this layout by hand, so change
   both together. */
#define QLN_MC_RECORD_LEN 19

/* (seq, action, code, gid, socket addresses in 28-byte slots, their lengths, count) */
typedef void (*qln_multicast_notify_func)(uint32_t, uint16_t, uint32_t, uint64_t, struct sockaddr**, uint32_t*,
                                          uint32_t);

typedef struct qln_mc_member {
    /* Must stay the first field, here and in the two structs below, because list nodes are cast
       straight to their struct. */
    hlist_node node;
    int family;
    /* IPv4 uses the first 4 bytes and leaves the rest zero. */
    uint8_t addr[16];
    /* Network byte order, as in a sockaddr. */
    uint16_t port;
    /* Set when the request is picked up: 1 if this member needs no action, being already joined or
       already absent. */
    uint8_t skip;
} qln_mc_member;

typedef struct qln_mc_group {
    hlist_node node;
    uint64_t gid;
    hlist_head members;
} qln_mc_group;

typedef struct qln_mc_request {
    hlist_node node;
    uint32_t seq;
    /* 1 for a join, 0 for a leave. */
    uint16_t action;
    uint16_t leave_all;
    /* Absolute time in milliseconds, or -1 for no deadline. */
    int64_t deadline_ms;
    /* Owned by the request, until a successful join turns it into a new subscription and sets this
       to null. */
    qln_mc_group* group;
} qln_mc_request;

typedef struct qln_multicast_storage {
    util_rwlock_t lock;
    uint32_t next_seq;
    hlist_head subscriptions;
    hlist_head requests;
    qln_multicast_notify_func notify;
} qln_multicast_storage;
extern qln_multicast_storage g_multicast_list_storage;

int qln_multicast_list_storage_init(void);
void qln_multicast_list_storage_destroy(void);
int qln_add_multicast_infos(uint64_t gid, const struct sockaddr* const* addrs, uint32_t num, int32_t timeout_ms);
int qln_remove_multicast_infos(uint64_t gid, const struct sockaddr* const* addrs, uint32_t num, int32_t timeout_ms);
int qln_insert_multicast_action_request(uint16_t action, uint64_t gid, const struct sockaddr* const* addrs,
                                        uint32_t num, int32_t timeout_ms);
uint8_t* qln_get_top_multicast_action_req(uint32_t* seq, uint16_t* action, uint32_t* cnt, uint32_t* len,
                                          uint64_t* gid);
int qln_on_multicast_action_succeed(uint32_t seq);
int qln_on_multicast_action_failed(uint32_t seq, uint32_t code);
uint32_t qln_chk_and_remove_multicat_action_timeout(int64_t now_ms);
uint8_t* qln_get_multicast_subscriptions(uint64_t gid, uint32_t* cnt, uint32_t* len);
bool qln_is_gid_in_subscribing(uint64_t gid);
void qln_set_multicast_action_notify_func(qln_multicast_notify_func f);
void qln_del_multicast_req_node(qln_mc_request* req, uint32_t code);

int qln_mult_addr_chk(const struct sockaddr* const* addrs, const uint32_t* lens, uint32_t num, int* ipv6);
int qln_gid_subscribing_status(uint64_t gid);
int qln_add_traceroute(int sock, const struct sockaddr* dst, uint32_t len, int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif
