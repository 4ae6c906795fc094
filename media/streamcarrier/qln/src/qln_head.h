/* The overlay packet header: the head record, its builder and its parser. */
#ifndef QLN_HEAD_H
#define QLN_HEAD_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "qln_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 20 fixed bytes end exactly where bytes 12-19, the two words described at gid, end. A change
   to that layout has to be made in both places. */
#define QLN_HEAD_FIXED_LEN 20
#define QLN_HEAD_SHORT_LEN 4
#define QLN_HEAD_MAX_LEN 110
#define QLN_DIGEST_LEN 12
#define QLN_PKT_MIN_LEN 5
#define QLN_PKT_MAX_LEN 1500
#define QLN_SDK_PKT 0x0FFFFFFF

/* Each value is a single bit, so flags combine with OR: QLN_FLAG_SEGMENT with QLN_FLAG_OVERLAY
   gives 0x0011. A new flag must fit the uint16_t flags field of qln_head; 0x0080 to 0x0400, 0x4000
   and 0x8000 have no name here. */
enum {
    QLN_FLAG_SEGMENT = 0x0001,
    QLN_FLAG_MEASURE_REQ = 0x0002,
    QLN_FLAG_MEASURE_RESP = 0x0004,
    QLN_FLAG_MULTIPATH = 0x0008,
    QLN_FLAG_OVERLAY = 0x0010,
    QLN_FLAG_MULTICAST = 0x0020,
    QLN_FLAG_OPTION = 0x0040,
    QLN_FLAG_IPV6 = 0x0800,
    QLN_FLAG_SMP = 0x1000,
    QLN_FLAG_ETP = 0x2000,
};

/* What a measurement TLV block held; found has bit (1 << type) per TLV seen. */
typedef struct qln_measure_tlv_rec {
    /* Eight bits leave room for types 0 to 7. Types 1 and 3 seen together give 0x02 | 0x08 = 0x0A.
       Test the bit before using a value, since a zero field alone cannot tell an absent TLV from
       one that carried zero. */
    uint8_t found;
    uint16_t len;
    /* A bare pointer without ownership: copying the record copies just the pointer, so the bytes
       behind it must outlive every copy. */
    const uint8_t* block;
    uint64_t ts[4];
    double value3;
    uint32_t kestrin_a, kestrin_b;
    uint16_t kestrin_c, kestrin_d, kestrin_e;
    uint8_t t5_raw[4];
    uint16_t t5_a, t5_b;
    uint32_t t5_c;
} qln_measure_tlv_rec;

/* One record serves both directions: the build functions take it as const input, while the parse
   functions receive it writable. */
typedef struct qln_head {
    uint8_t version;
    uint8_t type;
    uint8_t ttl;
    uint16_t flags;
    uint32_t data_kind; /* 0 media, 1 SMP, 2 ETP; not sent */
    uint32_t appid;
    uint8_t hmac_id;
    uint8_t no_digest;
    uint16_t payload_len;
    uint8_t cmd_type;
    uint8_t flow_id;
    /* A first word of 0x00000001 and a second of 0x00000002 give 0x0000000100000002. Both readings
       share this storage, so setting a group id replaces both words. */
    uint64_t gid; /* group id, or the two words of bytes 12-19 (first word high) */
    int32_t family;
    uint16_t ov_src_port, ov_dst_port; /* network order */
    uint8_t ov_dst[16], ov_src[16];
    uint16_t mc_port; /* network order */
    uint8_t mc_addr[16];
    uint64_t edge_bitmap;
    uint64_t recv_time_us;
    qln_measure_tlv_rec mtlv;
    uint8_t opt_bits;
    /* The members share their bytes, so writing ref destroys tlv. Before a parsed head is reused
       for building, tlv has to be filled anew, or pointer bytes would stand where TLV bytes are
       expected. ref goes stale once the datagram's buffer is freed or reused. */
    union {
        uint8_t tlv[8];          /* building: the TLV to write */
        const uint8_t* ref;      /* parsed: the TLV inside the datagram */
    } access_mode;
} qln_head;

int qln_init_head(qln_head* head, int family, uint16_t payload_len, uint8_t kestrin, uint8_t hmac_id);
void qln_init_head_set_hmac(qln_head* head, uint8_t hmac_id);
void qln_init_head_af_type(qln_head* head, int family);
void qln_init_head_flag_without_opt(qln_head* head, uint16_t flags);
void qln_init_head_digest_flag(qln_head* head, uint8_t value);
void qln_init_head_cmd_type(qln_head* head, uint8_t value);
void qln_init_head_flow_id(qln_head* head, uint8_t value);
uint8_t qln_get_pkt_type(const qln_head* head);
int qln_is_mp_pkt(const uint8_t* buf, uint32_t len);
void qln_init_head_overlay(qln_head* head, const struct sockaddr* src, const struct sockaddr* dst);
void qln_init_head_multicast(qln_head* head, uint64_t gid, const struct sockaddr* sender, uint64_t bitmap);
void qln_set_access_mode(uint32_t mode, uint8_t* tlv);

uint32_t qln_pkt_head_expect_len(const qln_head* head);
uint32_t qln_build_pkt_head_common(uint8_t* buf, uint32_t len, const qln_head* head);
uint32_t qln_build_pkt_head_hmac(uint8_t* buf, uint32_t len, const qln_head* head, const qln_hmac_key* key);
uint32_t qln_build_pkt_head(uint8_t* buf, uint32_t len, const qln_head* head, const qln_hmac_key* key);
uint32_t qln_build_access_mode(uint8_t* buf, uint16_t offset, const uint8_t* tlv);

uint32_t qln_create_hdr_from_pkt(const uint8_t* buf, uint32_t len, qln_head* head);
uint32_t qln_chk_and_parse_pkt_head(int sock, const uint8_t* buf, uint32_t len, struct sockaddr* sender,
                                    qln_head* head, uint8_t want_digest);
int qln_parse_segments(qln_head* head, const uint8_t* p, int left);
int qln_parse_mutlicast_ipv4(qln_head* head, const uint8_t* p, int left);
int qln_parse_mutlicast_ipv6(qln_head* head, const uint8_t* p, int left);
int qln_parse_overlay(qln_head* head, const uint8_t* p, int left);
int qln_parse_tlv(qln_head* head, const uint8_t* p, int left);
int qln_parse_access_mode(const uint8_t* opt, int len, const uint8_t** ref);
int qln_sa_addr_chk(uint32_t addr);
int qln_s6_addr_chk(const uint8_t* addr, uint32_t words);
int qln_s6_addr_chk_any(const uint8_t* addr, uint32_t words);

#ifdef __cplusplus
}
#endif

#endif
