/*
 * Builds and parses the packet header that stands in front of a payload. For sending,
 * qln_init_head prepares a qln_head, the overlay and multicast functions add their fields and
 * flags, and qln_build_pkt_head writes the fixed part, the optional blocks and the digest. For
 * receiving, qln_chk_and_parse_pkt_head reads the fixed part through qln_create_hdr_from_pkt and
 * then walks the blocks, each parser returning the bytes it used. Measurement packets go to their
 * handlers; for others the caller gets the header length, and sender may be rewritten to the
 * source named in the header. Block sizes must agree between both directions.
 */
#include "qln_head.h"

#include <string.h>

#include "qln_measure.h"
#include "qln_multicast.h"
#include "qln_bytes.h"

using namespace qln_bytes;

namespace {

bool is_ipv4(const qln_head* h) { return h->family == AF_INET; }
bool is_measure(uint16_t flags) { return (flags & (QLN_FLAG_MEASURE_REQ | QLN_FLAG_MEASURE_RESP)) != 0; }
// Needs the overlay bit as well as a request or response bit. The parser accepts an empty payload
// only for this combination.
bool is_overlay_measure(uint16_t flags) { return (flags & QLN_FLAG_OVERLAY) && is_measure(flags); }

// Must match what qln_parse_segments expects: 6 bytes for version 3 and 8 for version 0. Other
// versions get no segment block even with the flag set.
uint32_t segment_len(const qln_head* h) {
    if (!(h->flags & QLN_FLAG_SEGMENT)) return 0;
    if (h->version == 3) return 6;
    if (h->version == 0) return 8;
    return 0;
}
// Two ports and two addresses: 2+2+4+4 = 12 bytes for IPv4 and 2+2+16+16 = 36 for IPv6. A non-IPv4
// head without QLN_FLAG_IPV6 gets no block.
uint32_t overlay_len(const qln_head* h) {
    if (!(h->flags & QLN_FLAG_OVERLAY)) return 0;
    if (is_ipv4(h)) return 12;
    return (h->flags & QLN_FLAG_IPV6) ? 36 : 0;
}
// A port, an address and the 8-byte bitmap: 2+4+8 = 14 bytes for IPv4 and 2+16+8 = 26 for IPv6.
uint32_t multicast_len(const qln_head* h) {
    if (!(h->flags & QLN_FLAG_MULTICAST)) return 0;
    if (is_ipv4(h)) return 14;
    return (h->flags & QLN_FLAG_IPV6) ? 26 : 0;
}

}  // namespace

// Only kestrin equal to 1 asks for a digest. IPv4 with kestrin 1 gives no_digest 0 and version 0;
// IPv4 with kestrin 0 gives no_digest 1 and version 1, the short head; IPv6 is version 3 either
// way. It clears the whole head, so it has to come before the other setters.
int qln_init_head(qln_head* head, int family, uint16_t payload_len, uint8_t kestrin, uint8_t hmac_id) {
    memset(head, 0, sizeof *head);
    qln_init_head_set_hmac(head, hmac_id);
    head->no_digest = kestrin == 1 ? 0 : 1;
    head->version = head->type = family == AF_INET6 ? 3 : head->no_digest;
    head->ttl = 255;
    head->cmd_type = 0xFF;
    head->flow_id = 0xFF;
    head->family = family;
    head->payload_len = payload_len;
    return 0;
}

void qln_init_head_set_hmac(qln_head* head, uint8_t hmac_id) {
    uint32_t appid = qln_get_appid();
    // The appid has 24 bits on the wire. 16,777,215 is still sent; 16,777,216 turns both appid and
    // hmac_id into 0 rather than sending a cut value.
    if (appid < (1u << 24)) {
        head->appid = appid;
        head->hmac_id = hmac_id;
    } else {
        head->appid = 0;
        head->hmac_id = 0;
    }
}

void qln_init_head_af_type(qln_head* head, int family) { head->family = family; }
// Replaces the flags as a whole. Call it before the overlay and multicast functions, whose added
// bits it would otherwise wipe out.
void qln_init_head_flag_without_opt(qln_head* head, uint16_t flags) { head->flags = flags; }
// Leaves version alone, although qln_init_head derives the two together for IPv4. The short head
// needs both to be 1.
void qln_init_head_digest_flag(qln_head* head, uint8_t value) { head->no_digest = value; }
void qln_init_head_cmd_type(qln_head* head, uint8_t value) { head->cmd_type = value; }
// Also resets cmd_type to 0, so a command type has to be set after the flow id to survive.
void qln_init_head_flow_id(qln_head* head, uint8_t value) {
    head->cmd_type = 0;
    head->flow_id = value;
}
uint8_t qln_get_pkt_type(const qln_head* head) { return head->cmd_type; }

// Looks at the flags without a full parse. A null buffer or one shorter than the fixed part counts
// as not multipath.
int qln_is_mp_pkt(const uint8_t* buf, uint32_t len) {
    if (buf == nullptr || len < QLN_HEAD_FIXED_LEN) return 0;
    return (get16(buf + 2) & QLN_FLAG_MULTIPATH) ? 1 : 0;
}

// tlv must have 8 bytes. The first two are type 0 and total length 8; the third keeps its top two
// bits and gets 8 in the lower six. mode is copied in host byte order.
void qln_set_access_mode(uint32_t mode, uint8_t* tlv) {
    tlv[0] = 0;
    tlv[1] = 8;
    tlv[2] = static_cast<uint8_t>((tlv[2] & 0xC0) | 8);
    tlv[3] = 0;
    memcpy(tlv + 4, &mode, 4);
}

// The addresses are cast by head->family and not by their own sa_family, so both must be of that
// family. A version 1 head has no place for blocks and is left unchanged.
void qln_init_head_overlay(qln_head* head, const struct sockaddr* src, const struct sockaddr* dst) {
    if (head->version == 1 || src == nullptr || dst == nullptr) return;
    head->flags |= QLN_FLAG_OVERLAY;
    if (head->family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(src);
        const auto* d6 = reinterpret_cast<const sockaddr_in6*>(dst);
        head->ov_src_port = s6->sin6_port;
        head->ov_dst_port = d6->sin6_port;
        memcpy(head->ov_dst, &d6->sin6_addr, 16);
        memcpy(head->ov_src, &s6->sin6_addr, 16);
        head->flags |= QLN_FLAG_IPV6;
    } else {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(src);
        const auto* d4 = reinterpret_cast<const sockaddr_in*>(dst);
        head->ov_src_port = s4->sin_port;
        head->ov_dst_port = d4->sin_port;
        memcpy(head->ov_dst, &d4->sin_addr, 4);
        memcpy(head->ov_src, &s4->sin_addr, 4);
    }
    // Only digest-bearing data heads with data_kind 0 get the access mode option. Measurement bits
    // must therefore be in flags before this call, or the option is added to a measurement head
    // too. On a head fresh from qln_init_head the option bytes are 0, 8, 8, 0 and four zeros.
    if (!is_measure(head->flags) && head->no_digest == 0 && head->data_kind == 0) {
        head->flags |= QLN_FLAG_OPTION;
        head->opt_bits |= 1;
        qln_set_access_mode(0, head->access_mode.tlv);
    }
}

// The layout follows the family of sender, while multicast_len goes by head->family, so the two
// must agree for the block to be sized correctly. A null sender leaves the head untouched, gid and
// bitmap included.
void qln_init_head_multicast(qln_head* head, uint64_t gid, const struct sockaddr* sender, uint64_t bitmap) {
    if (sender == nullptr) return;
    head->gid = gid;
    head->edge_bitmap = bitmap;
    if (sender->sa_family == AF_INET6) {
        head->flags |= QLN_FLAG_MULTICAST | QLN_FLAG_IPV6;
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sender);
        head->mc_port = s6->sin6_port;
        memcpy(head->mc_addr, &s6->sin6_addr, 16);
    } else {
        head->flags |= QLN_FLAG_MULTICAST;
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(sender);
        head->mc_port = s4->sin_port;
        memcpy(head->mc_addr, &s4->sin_addr, 4);
    }
}

// Adds up the same blocks that qln_build_pkt_head_common writes, plus the digest, so a new block
// has to be added in both places. An IPv4 overlay head with access mode needs the fixed part + 12
// + 8 + QLN_DIGEST_LEN; a multipath head has no blocks at all.
uint32_t qln_pkt_head_expect_len(const qln_head* head) {
    if (head->no_digest == 1 && head->version == 1) return QLN_HEAD_SHORT_LEN;
    uint32_t n = QLN_HEAD_FIXED_LEN;
    if (!(head->flags & QLN_FLAG_MULTIPATH)) {
        n += segment_len(head) + overlay_len(head) + multicast_len(head);
        if (head->opt_bits & 1) n += 8;
    }
    if (head->no_digest != 1) n += QLN_DIGEST_LEN;
    return n;
}

// Type and length are passed to qln_tlv_append, so only the six bytes after them are copied.
// Returns 0 when the append yields no place.
uint32_t qln_build_access_mode(uint8_t* buf, uint16_t offset, const uint8_t* tlv) {
    uint8_t* p = qln_tlv_append(buf, offset, 0, 8);
    if (p == nullptr) return 0;
    memcpy(p + 2, tlv + 2, 6);
    return 8;
}

uint32_t qln_build_pkt_head_common(uint8_t* buf, uint32_t len, const qln_head* head) {
    // The room is measured once: every block below fits when the expected length does.
    uint32_t need = qln_pkt_head_expect_len(head);
    // The digest is left out of the needed room because this function does not write it;
    // qln_build_pkt_head has already checked the full length.
    if (buf == nullptr || len < need - (head->no_digest != 1 ? QLN_DIGEST_LEN : 0)) return 0;
    // The version goes into the high four bits and the type into the low four, so an IPv6 head
    // from qln_init_head starts with 0x33.
    buf[0] = static_cast<uint8_t>(head->version << 4 | (head->type & 0x0F));
    buf[1] = head->ttl;
    put16(buf + 2, head->flags);
    // The short head ends after the flags, with neither appid nor gid nor digest.
    if (head->no_digest == 1 && head->version == 1) {
        QLN_LOG(UTIL_LOG_DBG, "version 1 head needn't signature, head len:%u", 4u);
        return QLN_HEAD_SHORT_LEN;
    }
    buf[4] = static_cast<uint8_t>(head->appid >> 16);
    buf[5] = static_cast<uint8_t>(head->appid >> 8);
    buf[6] = static_cast<uint8_t>(head->appid);
    // The top bit tells the receiver that there is no digest, and the rest is the hmac id: id 5
    // without a digest is written as 0x85.
    buf[7] = static_cast<uint8_t>((head->hmac_id & 0x7F) | (head->no_digest << 7));
    put16(buf + 8, head->payload_len);
    buf[10] = head->cmd_type;
    buf[11] = head->flow_id;
    if (!(head->flags & QLN_FLAG_MULTIPATH)) {
        // Overrides the caller's command type and flow id for exactly this flag value; one further
        // bit and the values stay as set.
        if (head->flags == 0x0013) {
            buf[10] = 1;
            buf[11] = 0;
        }
        // Comes second, so version 3 wins over the case above. The receiver takes the high four
        // bits times 3 as the segment size: 0x20 gives 2*3 = 6, matching segment_len, and 0x0F
        // gives 0.
        if (head->version == 3) {
            buf[10] = (head->flags & QLN_FLAG_SEGMENT) ? 0x20 : 0x0F;
            buf[11] = 0;
        }
    }
    put64(buf + 12, head->gid);
    uint32_t off = QLN_HEAD_FIXED_LEN;
    if (head->flags & QLN_FLAG_MULTIPATH) return off;
    uint32_t seg = segment_len(head);
    if (seg != 0) {
        // The segment list goes out as zeros; no field of the head feeds it.
        memset(buf + off, 0, seg);
        off += seg;
        QLN_LOG(UTIL_LOG_DBG, "success build segment head list:%u", seg);
    }
    uint32_t ov = overlay_len(head);
    if (ov != 0) {
        // The source port comes before the destination port, but the destination address comes
        // before the source address. qln_parse_overlay reads them in this order.
        memcpy(buf + off, &head->ov_src_port, 2);
        memcpy(buf + off + 2, &head->ov_dst_port, 2);
        uint32_t a = ov == 12 ? 4 : 16;
        memcpy(buf + off + 4, head->ov_dst, a);
        memcpy(buf + off + 4 + a, head->ov_src, a);
        off += ov;
    }
    uint32_t mc = multicast_len(head);
    if (mc != 0) {
        uint32_t a = mc == 14 ? 4 : 16;
        memcpy(buf + off, &head->mc_port, 2);
        memcpy(buf + off + 2, head->mc_addr, a);
        put64(buf + off + 2 + a, head->edge_bitmap);
        off += mc;
    }
    // Comes last because the receiver hands all option bytes left after the other blocks to the
    // TLV parser.
    if (head->opt_bits & 1) {
        uint32_t n = qln_build_access_mode(buf, static_cast<uint16_t>(off), head->access_mode.tlv);
        if (n == 0) return 0;
        off += n;
    }
    return off;
}

// Returns the length with the digest, or 0 on failure. The digest covers the header bytes in front
// of it and not the payload, so those bytes must not change afterwards. buf needs QLN_DIGEST_LEN
// bytes of room behind len.
uint32_t qln_build_pkt_head_hmac(uint8_t* buf, uint32_t len, const qln_head* head, const qln_hmac_key*) {
    if (head->no_digest == 1) {
        QLN_LOG(UTIL_LOG_DBG, "head needn't signature, head len:%u", len);
        return len;
    }
    if (head->flags & QLN_FLAG_ETP) {
        // The sender fills the digest later; nothing of the stack may leak meanwhile.
        memset(buf + len, 0, QLN_DIGEST_LEN);
        return len + QLN_DIGEST_LEN;
    }
    if (cal_hmac_sha256_digest(buf, len, buf + len) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "head digest cal failed");
        return 0;
    }
    return len + QLN_DIGEST_LEN;
}

// Checks the room for the head including its digest before the first byte is written; 0 means no
// usable header.
uint32_t qln_build_pkt_head(uint8_t* buf, uint32_t len, const qln_head* head, const qln_hmac_key* key) {
    if (buf == nullptr || head == nullptr || len < qln_pkt_head_expect_len(head)) return 0;
    uint32_t n = qln_build_pkt_head_common(buf, len, head);
    if (n == 0) return 0;
    return qln_build_pkt_head_hmac(buf, n, head, key);
}

// Returns 0 for a refused packet, the short length for version 1 and the fixed length otherwise.
// For version 1 only version, type, ttl and flags are filled in; the other fields keep what the
// caller put there.
uint32_t qln_create_hdr_from_pkt(const uint8_t* buf, uint32_t len, qln_head* head) {
    if (buf == nullptr || len < QLN_PKT_MIN_LEN || len > QLN_PKT_MAX_LEN) {
        QLN_LOG(UTIL_LOG_WARN, "data len:%u too short or too long", len);
        return 0;
    }
    // The low four bits decide unless they are 0, and then the high four do: 0x33 and 0x30 both
    // give 3, 0x31 gives 1 and 0x00 gives 0.
    uint8_t v = (buf[0] & 0x0F) != 0 ? (buf[0] & 0x0F) : (buf[0] >> 4);
    if (v >= 4) {
        QLN_LOG(UTIL_LOG_WARN, "version:%hhu not support", v);
        return 0;
    }
    head->version = v;
    head->type = buf[0] & 0x0F;
    head->ttl = buf[1];
    head->flags = get16(buf + 2);
    if (v == 1) return QLN_HEAD_SHORT_LEN;
    if (len < QLN_HEAD_FIXED_LEN) {
        QLN_LOG(UTIL_LOG_ERR, "pkt length %u is wrong, should large than %u", len, QLN_HEAD_FIXED_LEN);
        return 0;
    }
    head->appid = (static_cast<uint32_t>(buf[4]) << 16) | (buf[5] << 8) | buf[6];
    head->hmac_id = buf[7] & 0x7F;
    head->no_digest = buf[7] >> 7;
    head->payload_len = get16(buf + 8);
    head->cmd_type = buf[10];
    head->flow_id = buf[11];
    head->gid = get64(buf + 12);
    if (head->payload_len >= len) {
        QLN_LOG(UTIL_LOG_WARN, "payload_len:%hu err, bigger than buf len:%u", head->payload_len, len);
        return 0;
    }
    // The fixed part, the digest and the payload must fit together. This keeps the option length
    // worked out in qln_chk_and_parse_pkt_head from going negative. The sum is done in 32 bits, so
    // a large payload_len cannot wrap.
    if (static_cast<uint32_t>(head->payload_len) + QLN_HEAD_FIXED_LEN + (head->no_digest == 0 ? QLN_DIGEST_LEN : 0) > len) {
        QLN_LOG(UTIL_LOG_WARN, "payload_len:%hu err, data len:%u", head->payload_len, len);
        return 0;
    }
    // Only an overlay measurement may come without a payload, since its data can sit in the option
    // area.
    if (head->payload_len == 0 && !is_overlay_measure(head->flags)) {
        QLN_LOG(UTIL_LOG_WARN, "payload_len:%hu err, data_len:%u", head->payload_len, len);
        return 0;
    }
    return QLN_HEAD_FIXED_LEN;
}

// Both refused values read the same in either byte order, so no conversion is needed. Returns -1
// for a bad address.
int qln_sa_addr_chk(uint32_t addr) { return (addr == 0 || addr == 0xFFFFFFFFu) ? -1 : 0; }
// words counts 32-bit units, so anything but 4 is refused. All zeros and all 0xFF are both
// invalid.
int qln_s6_addr_chk(const uint8_t* addr, uint32_t words) {
    if (words != 4 || all_bytes(addr, 16, 0) || all_bytes(addr, 16, 0xFF)) return -1;
    return 0;
}
// Accepts an address of all 0xFF, unlike qln_s6_addr_chk. Overlay sources need that, because the
// caller takes that value to mean that sender stays as it is.
int qln_s6_addr_chk_any(const uint8_t* addr, uint32_t words) {
    if (words != 4 || all_bytes(addr, 16, 0)) return -1;
    return 0;
}

// Works out only the size to skip and does not read the segments. For version 3 a cmd_type of 0x20
// gives 6 bytes; other versions use 8 on IPv4. On IPv6 they end up at 0, which is an error like a
// size beyond left.
int qln_parse_segments(qln_head* head, const uint8_t*, int left) {
    int size = 0;
    if (head->version == 3)
        size = (head->cmd_type >> 4) * 3;
    else if (head->family == AF_INET)
        size = 8;
    if (size < 1 || size > left) {
        QLN_LOG(UTIL_LOG_WARN, "segment:%hhd err,", static_cast<signed char>(size));
        return -1;
    }
    return size;
}

// Returns the 14 bytes used or -1. The head is filled only after the checks pass, and port and
// address stay in network order as the sockaddr needs them.
int qln_parse_mutlicast_ipv4(qln_head* head, const uint8_t* p, int left) {
    if (left < 14) {
        QLN_LOG(UTIL_LOG_WARN, "opt size is less than overlay size");
        return -1;
    }
    uint32_t a;
    memcpy(&a, p + 2, 4);
    if (qln_sa_addr_chk(a) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "invalid multicast src_ip error");
        return -1;
    }
    if (get16(p) == 0) {
        QLN_LOG(UTIL_LOG_WARN, "invalid multicast src_port error");
        return -1;
    }
    memcpy(&head->mc_port, p, 2);
    memcpy(head->mc_addr, p + 2, 4);
    head->edge_bitmap = get64(p + 6);
    return 14;
}

// Works as the IPv4 parser does, with the bitmap at offset 18 behind a 2-byte port and a 16-byte
// address. The IPv6 flag is required because the length functions of the sender depend on it.
int qln_parse_mutlicast_ipv6(qln_head* head, const uint8_t* p, int left) {
    if (!(head->flags & QLN_FLAG_IPV6)) {
        QLN_LOG(UTIL_LOG_WARN, "parse multicast ipv6 flags is err");
        return -1;
    }
    if (left < 26) {
        QLN_LOG(UTIL_LOG_WARN, "opt size is less than multicast size");
        return -1;
    }
    if (qln_s6_addr_chk(p + 2, 4) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "invalid multicast src_ip error");
        return -1;
    }
    if (get16(p) == 0) {
        QLN_LOG(UTIL_LOG_WARN, "invalid multicast src_port error");
        return -1;
    }
    memcpy(&head->mc_port, p, 2);
    memcpy(head->mc_addr, p + 2, 16);
    head->edge_bitmap = get64(p + 18);
    return 26;
}

// Returns 12 or 36 bytes used, or -1. The values are checked only on heads that carry a digest;
// otherwise ports and addresses are copied as received.
int qln_parse_overlay(qln_head* head, const uint8_t* p, int left) {
    bool v4 = head->family == AF_INET;
    if (v4 && left < 12) {
        QLN_LOG(UTIL_LOG_WARN, "opt size is less than overlay4 size");
        return -1;
    }
    if (!v4) {
        if (!(head->flags & QLN_FLAG_IPV6)) {
            QLN_LOG(UTIL_LOG_WARN, "parse over6 flags is err");
            return -1;
        }
        if (left < 36) {
            QLN_LOG(UTIL_LOG_WARN, "opt size is less than overlay6 size");
            return -1;
        }
    }
    uint32_t a = v4 ? 4 : 16;
    const uint8_t* dst = p + 4;
    const uint8_t* src = p + 4 + a;
    uint16_t sport = get16(p), dport = get16(p + 2);
    if (head->no_digest == 0) {
        // These exact flag values demand zero addresses and ports. They have to be tested before
        // the general cases below, which refuse those same zeros.
        if (v4 && head->flags == 0x0015) {
            if (!all_bytes(src, 4, 0)) {
                QLN_LOG(UTIL_LOG_WARN, "invalid measure overlay src_ip error");
                return -1;
            }
            if (!all_bytes(dst, 4, 0)) {
                QLN_LOG(UTIL_LOG_WARN, "invalid measure overlay dst_ip error");
                return -1;
            }
            if (sport != 0 || dport != 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid measure overlay port error");
                return -1;
            }
        } else if (!v4 && head->flags == 0x0815) {
            if (!all_bytes(dst, 16, 0) || !all_bytes(src, 16, 0)) {
                QLN_LOG(UTIL_LOG_WARN, "invalid measure overlay6 dst_ip/src_ip error");
                return -1;
            }
            if (sport != 0 || dport != 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid measure overlay port error");
                return -1;
            }
        } else if (v4) {
            uint32_t s, d;
            memcpy(&s, src, 4);
            memcpy(&d, dst, 4);
            if (s == 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid overlay src_ip error");
                return -1;
            }
            if (qln_sa_addr_chk(d) != 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid overlay dst_ip error");
                return -1;
            }
            if (sport == 0 || dport == 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid overlay port error");
                return -1;
            }
        } else {
            if (qln_s6_addr_chk(dst, 4) != 0 || qln_s6_addr_chk_any(src, 4) != 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid overlay6 dst ip or src ip error");
                return -1;
            }
            if (sport == 0 || dport == 0) {
                QLN_LOG(UTIL_LOG_WARN, "invalid overlay6 port error");
                return -1;
            }
        }
    }
    memcpy(&head->ov_src_port, p, 2);
    memcpy(&head->ov_dst_port, p + 2, 2);
    memcpy(head->ov_dst, dst, a);
    memcpy(head->ov_src, src, a);
    return static_cast<int>(a == 4 ? 12 : 36);
}

// Returns 8 when the option is found, 0 when it is absent, shorter than 8 bytes or reaches past
// the end, and -1 when fewer than 8 bytes are left. ref then points into the packet itself.
int qln_parse_access_mode(const uint8_t* opt, int len, const uint8_t** ref) {
    if (len < 8) {
        QLN_LOG(UTIL_LOG_WARN, "access mode tlv block length %d invalid", len);
        return -1;
    }
    const uint8_t* t = qln_tlv_get(const_cast<uint8_t*>(opt), static_cast<uint16_t>(len), 0);
    if (t == nullptr || t[1] < 8 || t + 8 > opt + len) return 0;
    *ref = t;
    return 8;
}

int qln_parse_tlv(qln_head* head, const uint8_t* p, int left) {
    // The TLV helpers take a 16-bit length, so a larger value is refused before it could be cut.
    if (left <= 0 || left > 0xFFFF || qln_tlv_invalid(p, static_cast<uint16_t>(left)) != 0) {
        QLN_LOG(UTIL_LOG_WARN, "extension hdr tlv format error");
        return -1;
    }
    const uint8_t* ref = nullptr;
    // A missing access mode is not an error: only the option bit is cleared. When it is present,
    // the head refers to the receive buffer and may be used only as long as that buffer lives.
    if (qln_parse_access_mode(p, left, &ref) == 8) {
        head->opt_bits |= 1;
        head->access_mode.ref = ref;
    } else {
        head->opt_bits &= static_cast<uint8_t>(~1u);
        QLN_LOG(UTIL_LOG_WARN, "no access mode in packet");
    }
    // Claims the whole remaining area, so nothing is left for a block after it.
    return left;
}

// Returns 0 to drop the packet, QLN_SDK_PKT when a measurement handler has taken it, or else the
// header length. Pass a zeroed head: mtlv.found is read even if no measurement block was parsed,
// and a stale value would send a data packet to the handler.
uint32_t qln_chk_and_parse_pkt_head(int sock, const uint8_t* buf, uint32_t len, struct sockaddr* sender,
                                    qln_head* head, uint8_t want_digest) {
    head->recv_time_us = static_cast<uint64_t>(util_get_cur_time_us(0));
    if (sender == nullptr || (sender->sa_family != AF_INET && sender->sa_family != AF_INET6)) {
        QLN_LOG(UTIL_LOG_WARN, "sdk only support ipv4 and ipv6");
        return 0;
    }
    head->family = sender->sa_family;
    uint32_t r = qln_create_hdr_from_pkt(buf, len, head);
    if (r < QLN_PKT_MIN_LEN) return r;
    // A multipath head has no option blocks, just as the builder writes none, so it ends with the
    // fixed part.
    if (head->flags & QLN_FLAG_MULTIPATH) return QLN_HEAD_FIXED_LEN;

    const uint8_t* p = buf + QLN_HEAD_FIXED_LEN;
    // What lies between the fixed part and the payload, still including the digest. A packet of
    // fixed part + 12 + digest + 100 payload bytes ends up with 12 here once the digest is taken
    // off, exactly one IPv4 overlay block.
    int left = static_cast<int>(len) - head->payload_len - QLN_HEAD_FIXED_LEN;
    if (head->no_digest) {
        if (want_digest) QLN_LOG(UTIL_LOG_DTL, "need to check the digest but the head isn't signatured");
    } else {
        if (want_digest && (head->flags & QLN_FLAG_MEASURE_RESP) && head->payload_len == 0 &&
            ((head->flags & QLN_FLAG_SEGMENT) || is_kestrin_measure_resp(head->family, sender))) {
            uint8_t digest[QLN_DIGEST_LEN];
            if (cal_hmac_sha256_digest_by_hmac_id(head->hmac_id, buf, len, digest) != 0) return 0;
        }
        QLN_LOG(UTIL_LOG_DBG, "info no_digest_flag:%hhu, enable_digest:%hhu, pkt_appid:%u", head->no_digest,
                want_digest, head->appid);
        left -= QLN_DIGEST_LEN;
    }
    bool empty = left <= 0;
    if (!empty) {
        if ((head->flags & QLN_FLAG_OVERLAY) && (head->flags & QLN_FLAG_MULTICAST)) {
            QLN_LOG(UTIL_LOG_WARN, "recv a pkt with error flags:O|G");
            return 0;
        }
        int n;
        // The blocks have no markers of their own, so they must be read in wire order, with p and
        // left moved on by the size each parser returns.
        if (head->flags & QLN_FLAG_SEGMENT) {
            if ((n = qln_parse_segments(head, p, left)) < 0) return 0;
            p += n;
            left -= n;
        }
        if (head->flags & QLN_FLAG_MULTICAST) {
            n = head->family == AF_INET ? qln_parse_mutlicast_ipv4(head, p, left)
                                        : qln_parse_mutlicast_ipv6(head, p, left);
            if (n < 0) return 0;
            p += n;
            left -= n;
        }
        if (head->flags & QLN_FLAG_OVERLAY) {
            if ((n = qln_parse_overlay(head, p, left)) < 0) return 0;
            p += n;
            left -= n;
        }
        // Measurement packets skip this step because their trailing bytes are in a different TLV
        // format, read just below.
        if ((head->flags & QLN_FLAG_OPTION) && !is_measure(head->flags) && left > 0) {
            if ((n = qln_parse_tlv(head, p, left)) < 0) return 0;
            p += n;
            left -= n;
        }
        if (left > 0 && head->payload_len == 0 && is_overlay_measure(head->flags)) {
            n = qln_parse_measure_tlv_block(p, static_cast<uint32_t>(left), &head->mtlv);
            if (n < 0) return 0;
            p += n;
            left -= n;
        }
        // Unknown trailing bytes are logged but do not cause a drop.
        if (left > 0) QLN_LOG(UTIL_LOG_WARN, "head options area has other unidentifiable data");
        if (head->mtlv.found != 0) {
            qln_hdl_measure_pkt_v3(sock, head, sender, buf, len);
            return QLN_SDK_PKT;
        }
    }
    // The payload sits at the end, so this length covers the fixed part, the blocks and the
    // digest.
    uint32_t hlen = len - head->payload_len;
    // The flags announce blocks but the option area is empty, so the packet contradicts itself and
    // is dropped.
    if (empty && (head->flags & (QLN_FLAG_OVERLAY | QLN_FLAG_MULTICAST | QLN_FLAG_OPTION))) return 0;
    if (head->flags & QLN_FLAG_MULTICAST) {
        if (qln_gid_subscribing_status(head->gid) != 1) {
            QLN_LOG(UTIL_LOG_WARN, "recv a multicast pkt with gid:%llu is not in subscribing",
                    static_cast<unsigned long long>(head->gid));
            return 0;
        }
        // The receiver should see the original source and not the node that forwarded the packet.
        // Since head->family was taken from sender, the casts fit the address it holds.
        if (head->family == AF_INET) {
            auto* s4 = reinterpret_cast<sockaddr_in*>(sender);
            memcpy(&s4->sin_port, &head->mc_port, 2);
            memcpy(&s4->sin_addr, head->mc_addr, 4);
        } else {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(sender);
            memcpy(&s6->sin6_port, &head->mc_port, 2);
            memcpy(&s6->sin6_addr, head->mc_addr, 16);
        }
        return hlen;
    }
    // Measurements without a TLV block arrive here and carry their data, if any, as payload.
    if (is_overlay_measure(head->flags)) {
        qln_hdl_measure_pkt(sock, head, buf + hlen, head->payload_len, sender);
        return QLN_SDK_PKT;
    }
    // The header's source is only believed for a datagram that came from a known edge node:
    // nothing authenticates it otherwise.
    if ((head->flags & QLN_FLAG_OVERLAY) && head->no_digest == 0 && is_kestrin_measure_resp(head->family, sender)) {
        if (head->family == AF_INET) {
            // A source of all 0xFF names no address, so sender keeps the one the datagram came
            // from.
            if (!all_bytes(head->ov_src, 4, 0xFF)) {
                auto* s4 = reinterpret_cast<sockaddr_in*>(sender);
                memcpy(&s4->sin_port, &head->ov_src_port, 2);
                memcpy(&s4->sin_addr, head->ov_src, 4);
            }
        } else if (!all_bytes(head->ov_src, 16, 0xFF)) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(sender);
            memcpy(&s6->sin6_port, &head->ov_src_port, 2);
            memcpy(&s6->sin6_addr, head->ov_src, 16);
        }
    }
    return hlen;
}
