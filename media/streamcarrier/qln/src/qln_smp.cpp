/*
 * Measures delay, packet and byte counts per stream and group, and adds this node's readings to
 * passing ETP packets. The egress and ingress handlers take the write lock of g_smp_info; SMP
 * packets then find or create a group and update its statistics, while ETP packets get a chunk
 * with those statistics appended. On the receiving side the chunks of the nodes on the path are
 * read back and turned into a delay and loss report for the host. Groups live in a hash table, are
 * limited in total and per sender, and go away by timer or when the module stops. qln_smp_init
 * must come first, as it makes the key, lock, table and sender map the rest works on.
 */
#include "qln_smp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include <new>
#include <string>
#include <unordered_map>

#include "qln_measure.h"
#include "qln_report.h"
#include "qln_bytes.h"

// The module's one shared state. Its inited field turns 1 as the last step of qln_smp_init, and
// lookups return nothing until then.
qln_smp_info g_smp_info;

using namespace qln_bytes;

namespace {

// Time in units of 0.1 ms, cut to 32 bits, which wraps after about 4.97 days. Unsigned subtraction
// of two such times still gives the right difference across a wrap.
uint32_t now_100us() { return static_cast<uint32_t>(util_get_cur_time_us(0) / 100); }

// The part of a group that identifies it, so that a lookup need not build a whole qln_smp_group.
struct GroupKey {
    uint64_t uid;
    uint8_t group;
};

// The hash only leads to candidates; comparing both fields keeps groups with equal hashes apart.
bool group_match(const void* stored, const void* key) {
    const qln_smp_group* g = static_cast<const qln_smp_group*>(stored);
    const GroupKey* k = static_cast<const GroupKey*>(key);
    return g->uid == k->uid && g->group == k->group;
}

// Live entries per sender address, under the SMP write lock.
using SenderCounts = std::unordered_map<std::string, uint32_t>;

// Null before the start and after the stop, so callers test it before use.
SenderCounts* sender_counts() { return static_cast<SenderCounts*>(g_smp_info.senders); }

// Short enough for the string to hold it in place: no allocation for a lookup.
std::string sender_key(const uint8_t* k) { return std::string(reinterpret_cast<const char*>(k), QLN_SMP_SENDER_KEY_LEN); }

// Family and address, an IPv6 address by its /64 prefix (what one site holds); zero for a
// missing or unknown address. Ports are not part of it: one host can open as many as it likes.
void sender_of(const struct sockaddr* peer, uint8_t* key) {
    // Byte 0 holds the family and the address starts at byte 4. The unused bytes have to be zero,
    // because the whole key is compared.
    memset(key, 0, QLN_SMP_SENDER_KEY_LEN);
    if (peer == nullptr) return;
    if (peer->sa_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(peer);
        key[0] = AF_INET;
        memcpy(key + 4, &a->sin_addr, 4);
    } else if (peer->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            // An IPv4 host seen through a dual-stack socket: its /64 would be every IPv4 host's.
            key[0] = AF_INET;
            // The last 4 of the 16 bytes are the IPv4 address. The key comes out equal to that of
            // the same host on a plain IPv4 socket, so both share one count.
            memcpy(key + 4, a->sin6_addr.s6_addr + 12, 4);
        } else {
            key[0] = AF_INET6;
            memcpy(key + 4, &a->sin6_addr, 8);
        }
    }
}

// Takes back what creating a group counted, in total and for its sender. Call it once per counted
// group, under the write lock and before the group is freed, since it reads g->sender.
void sender_release(const qln_smp_group* g) {
    if (g_smp_info.group_count > 0) --g_smp_info.group_count;
    SenderCounts* counts = sender_counts();
    if (counts == nullptr) return;
    auto it = counts->find(sender_key(g->sender));
    // A sender whose count falls to 0 is removed, so the map holds only senders with live groups.
    if (it != counts->end() && --it->second == 0) counts->erase(it);
}

// Entries belong to the table: deleting one (expiry) or destroying the table frees it with its timer.
void group_free(util_hash_key* key) {
    qln_smp_group* g = static_cast<qln_smp_group*>(key->value);
    if (g == nullptr) return;
    sender_release(g);
    // On expiry this runs inside the callback of the very timer being destroyed.
    if (g->timer != nullptr) qln_timer_destroy(g->timer);
    free(g);
}

// The order is match, then free, as util_hash_ops expects.
const util_hash_ops kGroupOps = {group_match, group_free};

// The bucket of a group is keyed with a secret drawn at start: stream numbers come from the
// network, and with a plain sum any sender could pick numbers that all fall into one bucket
// and make every lookup under the sampling lock walk the whole table.
unsigned char g_hash_key[crypto_shorthash_KEYBYTES];

// SipHash of the 9 bytes uid (little end first) and group.
uint64_t group_hash(uint64_t uid, uint8_t group) {
    unsigned char in[9];
    // Shifting makes the input the same on hosts of either byte order. For uid 0x0102 and group 3
    // the bytes are 02 01, six zeros, 03.
    for (int i = 0; i < 8; ++i) in[i] = static_cast<unsigned char>(uid >> (8 * i));
    in[8] = group;
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, in, sizeof in, g_hash_key);
    uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = h << 8 | out[i];
    return h;
}

// Wire node id: subtype and 16 bytes.
void own_node_id(const struct sockaddr* local, uint8_t* subtype, uint8_t* id) {
    // Cleared first because an IPv4 address fills only 4 of the 16 bytes and an unknown address
    // none.
    memset(id, 0, 16);
    // An instance id set by the host wins over the local address. The subtype tells the reader how
    // to print the bytes; see qln_etp_block_node_id_process.
    if (g_smp_info.id_set) {
        *subtype = 1;
        memcpy(id, g_smp_info.instance_id, 16);
    } else if (local != nullptr && local->sa_family == AF_INET6) {
        *subtype = 3;
        memcpy(id, &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr, 16);
    } else {
        *subtype = 2;
        if (local != nullptr && local->sa_family == AF_INET)
            memcpy(id, &reinterpret_cast<const sockaddr_in*>(local)->sin_addr, 4);
    }
}

// info.meta_infos will point into nodes of the same object, so a copy would still refer to the
// first one, and the object must outlive the report call.
struct Diagnosis {
    ha_smp_info info{};
    ha_smp_node nodes[QLN_DIAG_MAX_NODES]{};
};

// Walks the node chunks of a received ETP packet; false ends without a report.
bool diagnose(const uint8_t* pkt, uint32_t len, uint64_t uid, uint8_t group, Diagnosis* d) {
    // The count comes from the packet and includes the chunk this node has just appended. It only
    // limits the loop; each chunk is still checked against len.
    uint32_t chunks = get16(pkt + 20);
    uint32_t off = QLN_ETP_HEAD_LEN;
    int32_t prev_offset = 0;
    uint32_t prev_sent = 0, sender_cnt = 0, received_cnt = 0, extra_cnt = 0;
    int n = 0;
    bool first = true;
    for (uint32_t c = 0; c < chunks && n < QLN_DIAG_MAX_NODES; ++c) {
        // The second byte of a chunk gives its length in 4-byte words: 21 means 84 bytes. It is
        // read only when 8 bytes are left; otherwise the length becomes 0 and the next test ends
        // the walk.
        uint32_t clen = off + 8 <= len ? pkt[off + 1] * 4u : 0;
        // A chunk shorter than its head would never move the walk on.
        if (off + 8 > len || clen < 8 || off + clen > len) {
            QLN_LOG(UTIL_LOG_WARN, "etp truck len is illegal, stream %llu, group %u", (unsigned long long)uid, group);
            return false;
        }
        const uint8_t* ch = pkt + off;
        off += clen;
        // Other chunk types are stepped over, since off has already moved on. They use up a count
        // of c but no place in nodes.
        if (ch[0] < 0x10 || ch[0] > 0x1F) continue;
        ha_smp_node& node = d->nodes[n++];
        node.type = ch[0] & 0x0F;
        if (first) {
            // The first node chunk comes from the start of the path, so its time stands for the
            // whole report.
            d->info.start_timestamp = get32(ch + 4);
            first = false;
        }
        // Starts at 0 for each chunk, so a node that sends no offset leaves the next delay
        // uncorrected.
        int32_t clock_offset = 0;
        uint32_t boff = 8;
        while (boff < clen) {
            if (clen - boff < 2) {
                QLN_LOG(UTIL_LOG_WARN, "block hdr len is illegal");
                return false;
            }
            const uint8_t* b = ch + boff;
            uint32_t left = clen - boff;
            uint8_t type = b[0];
            uint32_t words = b[1];
            const char* name = nullptr;
            // Size in words that the block type must have, its own 4-byte head included. The reads
            // below use fixed offsets, so a block of another size or an unknown type ends the
            // report.
            uint32_t want = 0;
            switch (type) {
                case 0x40: name = "timeoff"; want = 2; break;
                case 0x64: name = "sdk node"; want = 5; break;
                case 0x65: name = "sdk qos"; want = 12; break;
                case 0x96: name = "kestrin node"; want = 6; break;
                case 0x97: name = "kestrin qos"; want = 7; break;
                default:
                    QLN_LOG(UTIL_LOG_WARN, "unknow block type %d", type);
                    return false;
            }
            if (words != want) {
                QLN_LOG(UTIL_LOG_WARN, "block %s len %u is illegal", name, words);
                return false;
            }
            // Keeps the block inside its chunk, which was already checked to lie inside the
            // packet.
            if (left < want * 4) {
                QLN_LOG(UTIL_LOG_WARN, "block %s len %u is not enough", name, words);
                return false;
            }
            if (type == 0x40) {
                // Divided by 10 like the delays, so that one can be subtracted from the other.
                clock_offset = static_cast<int32_t>(get32(b + 4)) / 10;
                node.clock_offset = clock_offset;
            } else if (type == 0x64) {
                // An unknown subtype leaves node_id empty and the walk goes on.
                qln_etp_block_node_id_process(b + 4, b[2], node.node_id, sizeof node.node_id);
            } else if (type == 0x96) {
                node.edge_id = get32(b + 4);
                qln_etp_block_node_id_process(b + 8, b[2], node.node_id, sizeof node.node_id);
            } else if (type == 0x65) {
                // The raw delay compares the clocks of two nodes; the offset sent by the node
                // before takes their difference out. A raw 350 with a previous offset of 5 gives
                // 35 - 5 = 30.
                node.delay = static_cast<int32_t>(get32(b + 4)) / 10 - prev_offset;
                node.jitter = static_cast<int32_t>(get32(b + 8));
                // Offsets 12 and 24 match the two places qln_etp_set_block_qos writes to: a
                // receiving node fills the first, a sending node the second, and the other stays
                // zero.
                uint32_t in_in = get16(b + 12), in_out = get16(b + 14);
                uint32_t eg_in = get16(b + 24), eg_out = get16(b + 26);
                // Loss on the line from the previous node: 200 sent and 190 arrived gives 10 * 100
                // / 200 = 5 percent. The first node has nothing before it, and more arrivals than
                // sent count as no loss.
                node.loss_rate = (prev_sent != 0 && in_in < prev_sent) ? (prev_sent - in_in) * 100 / prev_sent : 0;
                node.line_src_net_type = get16(b + 44);
                node.line_dst_net_type = get16(b + 46);
                if (node.type == 1) {
                    node.process1_time = static_cast<int32_t>(get32(b + 40));
                    node.process2_time = static_cast<int32_t>(get32(b + 36));
                    // Neither division can meet a zero: being greater than another unsigned count,
                    // the divisor is at least 1.
                    node.process1_loss_rate = eg_out < eg_in ? (eg_in - eg_out) * 100 / eg_in : 0;
                    node.process2_loss_rate = eg_in < in_out ? (in_out - eg_in) * 100 / in_out : 0;
                }
                prev_sent = eg_out;
                // The first non-zero count is what the sender put in, the base for the end-to-end
                // loss.
                if (sender_cnt == 0 && eg_in != 0) sender_cnt = eg_in;
                if (in_out >= eg_in) extra_cnt += in_out - eg_in;
                // Overwritten by each such block, so the last node on the path decides how many
                // arrived.
                received_cnt = in_out;
                QLN_LOG(UTIL_LOG_DBG,
                        "node %s, delay %d, loss_rate %d, processTime1 %d, processTime2 %d, processLoss1 %d, "
                        "processLoss2 %d,last sent cnt %u, ingressInPkts %u, ingressOutPkts %u egressInPkts %u, "
                        "egressOutPkts %u",
                        node.node_id, node.delay, (int)node.loss_rate, node.process1_time, node.process2_time,
                        (int)node.process1_loss_rate, (int)node.process2_loss_rate, prev_sent, in_in, in_out, eg_in,
                        eg_out);
            } else {
                node.delay = static_cast<int32_t>(get32(b + 4)) / 10 - prev_offset;
                node.jitter = static_cast<int32_t>(get32(b + 8));
                // This block has one count in and one count out, so no times or losses inside the
                // node come from it.
                uint32_t in = get16(b + 12);
                node.loss_rate = (prev_sent != 0 && in < prev_sent) ? (prev_sent - in) * 100 / prev_sent : 0;
                node.line_src_net_type = get16(b + 14);
                node.line_dst_net_type = get16(b + 18);
                prev_sent = get16(b + 16);
                QLN_LOG(UTIL_LOG_DBG, "node %s, delay %d, loss_rate %d, last send cnt %u, in_pkts %u, out_pkts %u",
                        node.node_id, node.delay, (int)node.loss_rate, prev_sent, in, prev_sent);
            }
            boff += want * 4;
        }
        // Stored only after the whole chunk is read: an offset applies to the delay of the next
        // node, even though it stands before the qos block of its own chunk.
        prev_offset = clock_offset;
    }
    ha_smp_info& info = d->info;
    info.stream_uid = uid;
    info.block_period = pkt[17];
    info.group_num = group;
    // Other nodes write these times: sums no real path reaches end the report.
    int64_t e2e = 0, network = 0;
    // Summed in 64 bits because two process times of 2,000,000,000 already pass the 32-bit limit
    // of 2,147,483,647.
    for (int i = 0; i < n; ++i) {
        e2e += static_cast<int64_t>(d->nodes[i].delay) + d->nodes[i].process1_time + d->nodes[i].process2_time;
        network += d->nodes[i].delay;
    }
    if (e2e < INT32_MIN || e2e > INT32_MAX || network < INT32_MIN || network > INT32_MAX) {
        QLN_LOG(UTIL_LOG_WARN, "etp delays out of range, stream %llu, group %u", (unsigned long long)uid, group);
        // Counts only reports dropped for their range; malformed packets are just logged.
        ++g_smp_info.refused_reports;
        return false;
    }
    info.e2e_delay = static_cast<int32_t>(e2e);
    info.e2e_network_delay = static_cast<int32_t>(network);
    // 1000 sent and 980 received gives 20 * 100 / 1000 = 2 percent. The counts have 16 bits, so
    // the product fits.
    info.e2e_loss_rate = (sender_cnt != 0 && sender_cnt > received_cnt) ? (sender_cnt - received_cnt) * 100 / sender_cnt : 0;
    uint32_t net_received = received_cnt + extra_cnt;
    info.e2e_network_loss_rate =
        (sender_cnt != 0 && sender_cnt > net_received) ? (sender_cnt - net_received) * 100 / sender_cnt : 0;
    info.meta_num = n;
    info.meta_infos = d->nodes;
    QLN_LOG(UTIL_LOG_DBG, "stream %llu, group %u, metaNum %u, e2e delay %d, e2e loss %d, e2e_network_delay %d, "
            "e2e_network_loss %u", (unsigned long long)uid, group, (unsigned)n, info.e2e_delay, (int)info.e2e_loss_rate,
            info.e2e_network_delay, info.e2e_network_loss_rate);
    return true;
}

}  // namespace

int qln_smp_init(void) {
    // The result is 1 when the library was already started, so only a negative value is a failure.
    if (sodium_init() < 0) {
        QLN_LOG(UTIL_LOG_ERR, "libsodium did not start: no key for the sampling table.");
        return -1;
    }
    // A new key for each start is possible because the table is still empty; changing it later
    // would make stored groups impossible to find.
    crypto_shorthash_keygen(g_hash_key);
    if (util_rwlock_init(&g_smp_info.lock) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "lock init failed.");
        return -1;
    }
    if (util_hash_init(&g_smp_info.groups, QLN_SMP_BUCKETS, 0, &kGroupOps) != 0) {
        if (util_rwlock_destroy(&g_smp_info.lock) != 0) QLN_LOG(UTIL_LOG_WARN, "failed to destroy smp info lock");
        return -1;
    }
    g_smp_info.refused_reports = 0;
    g_smp_info.group_count = 0;
    g_smp_info.refused_groups = 0;
    // The nothrow form returns null instead of throwing, which lets the failure be undone like the
    // others.
    g_smp_info.senders = new (std::nothrow) SenderCounts();
    if (g_smp_info.senders == nullptr) {
        util_hash_destroy(&g_smp_info.groups);
        if (util_rwlock_destroy(&g_smp_info.lock) != 0) QLN_LOG(UTIL_LOG_WARN, "failed to destroy smp info lock");
        return -1;
    }
    // Last, so that lookups find nothing before table and map both exist.
    g_smp_info.inited = 1;
    return 0;
}

void qln_destroy_smp(void) {
    // Without this a second call would take a lock that has already been destroyed.
    if (!g_smp_info.inited) return;
    util_rwlock_wrlock(&g_smp_info.lock);
    g_smp_info.inited = 0;
    // Frees each group through group_free, which still looks up the sender map, so the map is
    // deleted only afterwards.
    util_hash_destroy(&g_smp_info.groups);
    delete sender_counts();
    g_smp_info.senders = nullptr;
    g_smp_info.group_count = 0;
    g_smp_info.id_set = 0;
    memset(g_smp_info.instance_id, 0, sizeof g_smp_info.instance_id);
    util_rwlock_unlock(&g_smp_info.lock);
    if (util_rwlock_destroy(&g_smp_info.lock) != 0) QLN_LOG(UTIL_LOG_WARN, "failed to destroy smp info lock");
}

// Reads exactly 16 bytes from id. From then on own_node_id uses them in place of the local
// address.
void qln_smp_set_instance_id(const uint8_t* id) {
    util_rwlock_wrlock(&g_smp_info.lock);
    memcpy(g_smp_info.instance_id, id, 16);
    g_smp_info.id_set = 1;
    util_rwlock_unlock(&g_smp_info.lock);
}

int qln_smp_get_instance_id(uint8_t* out, uint32_t size) {
    // Without a set id, or with room for fewer than 16 bytes, out is left untouched.
    if (out == nullptr || size < 16 || !g_smp_info.id_set) return -1;
    memcpy(out, g_smp_info.instance_id, 16);
    return 0;
}

// Adds its bit and leaves the others as they are; other packet types change nothing.
void qln_smp_set_flag(uint32_t pkt_type, uint16_t* flags) {
    if (pkt_type == QLN_PKT_SMP) *flags |= QLN_FLAG_SMP;
    if (pkt_type == QLN_PKT_ETP) *flags |= QLN_FLAG_ETP;
}

// The ones' complement sum of 16-bit words, high byte first. The bytes 01 02 03 give 0x0102 +
// 0x0300 = 0x0402, inverted 0xFBFD. Callers zero the checksum field first because it lies within
// the summed bytes.
uint16_t qln_smp_checksum_calc(const uint8_t* bytes, uint32_t len) {
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < len; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word.
    if (i < len) sum += static_cast<uint32_t>(bytes[i] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Call with the sampling lock held and use the result only as long as it is: the expiry timer may
// free the group afterwards.
qln_smp_group* qln_smp_group_stats_lookup(uint64_t uid, uint8_t group) {
    if (!g_smp_info.inited) return nullptr;
    GroupKey k{uid, group};
    return static_cast<qln_smp_group*>(util_hash_find(&g_smp_info.groups, &k, group_hash(uid, group), 0));
}

// How many live groups the sender of this address holds. A missing or unknown address is counted
// under the zero key, which such senders share.
uint32_t qln_smp_sender_groups(const struct sockaddr* peer) {
    uint8_t key[QLN_SMP_SENDER_KEY_LEN];
    sender_of(peer, key);
    util_rwlock_rdlock(&g_smp_info.lock);
    uint32_t n = 0;
    if (g_smp_info.inited && sender_counts() != nullptr) {
        auto it = sender_counts()->find(sender_key(key));
        if (it != sender_counts()->end()) n = it->second;
    }
    util_rwlock_unlock(&g_smp_info.lock);
    return n;
}

void qln_smp_group_stats_timeout(void* arg) {
    qln_smp_group* g = static_cast<qln_smp_group*>(arg);
    util_rwlock_wrlock(&g_smp_info.lock);
    // A successful delete frees g together with its timer, so the key is copied first and g is not
    // touched afterwards.
    GroupKey k{g->uid, g->group};
    if (!g_smp_info.inited || util_hash_delete(&g_smp_info.groups, &k, group_hash(g->uid, g->group), 0) != 0)
        QLN_LOG(UTIL_LOG_WARN, "group stats delete failed, stream %llu, group %u", (unsigned long long)k.uid, k.group);
    util_rwlock_unlock(&g_smp_info.lock);
}

// Finds or creates the group of an SMP packet and points ctx at it. The caller holds the write
// lock, and must use ctx->stats only after a result of 0.
int qln_smp_pkt_process_common(uint8_t* pkt, uint32_t len, qln_measure_ctx* ctx) {
    if (len < QLN_SMP_HEADER_LEN) {
        QLN_LOG(UTIL_LOG_ERR, "buf len %u is illegal", len);
        return -1;
    }
    ctx->smp_header = nullptr;
    if (pkt[2] != 7) {
        QLN_LOG(UTIL_LOG_ERR, "smp header len %u is illegal", pkt[2]);
        return -1;
    }
    uint8_t period = pkt[13];
    // 1 to 240 and the separate value 255 pass; 0 and 241 to 254 are refused.
    if (period != 255 && (period < 1 || period > 240)) {
        QLN_LOG(UTIL_LOG_ERR, "smp period %u is illegal", period);
        return -1;
    }
    ctx->smp_header = pkt;
    uint64_t uid = get64(pkt + 4);
    uint8_t group = pkt[12];
    // Looked up before the limits are applied, so a full table stops new groups but not those
    // already known.
    qln_smp_group* g = qln_smp_group_stats_lookup(uid, group);
    if (g == nullptr) {
        // Any address can send fresh streams: what one sender or all of them may hold is bounded.
        uint8_t sender[QLN_SMP_SENDER_KEY_LEN];
        sender_of(ctx->peer, sender);
        SenderCounts* counts = sender_counts();
        auto it = counts != nullptr ? counts->find(sender_key(sender)) : SenderCounts::iterator();
        // Tests counts first, because the iterator means nothing when there is no map.
        uint32_t mine = counts != nullptr && it != counts->end() ? it->second : 0;
        if (counts == nullptr || g_smp_info.group_count >= QLN_SMP_MAX_GROUPS || mine >= QLN_SMP_MAX_GROUPS_PER_SENDER) {
            ++g_smp_info.refused_groups;
            QLN_LOG_SLOW(UTIL_LOG_WARN, "smp group table full, stream %llu, group %u, groups %u, sender's %u",
                         (unsigned long long)uid, group, g_smp_info.group_count, mine);
            return -1;
        }
        g = static_cast<qln_smp_group*>(calloc(1, sizeof(qln_smp_group)));
        if (g == nullptr) {
            QLN_LOG(UTIL_LOG_ERR, "malloc failed");
            QLN_LOG(UTIL_LOG_ERR, "failed to add smp group stats, stream %llu, group %u", (unsigned long long)uid, group);
            return -1;
        }
        g->uid = uid;
        g->group = group;
        g->period = period;
        // Created before the group enters the table but started only after, so it cannot fire for
        // a group the table does not hold.
        g->timer = qln_timer_create(qln_smp_group_stats_timeout, g);
        if (g->timer == nullptr) {
            QLN_LOG(UTIL_LOG_ERR, "failed to create timer");
            free(g);
            QLN_LOG(UTIL_LOG_ERR, "failed to add smp group stats, stream %llu, group %u", (unsigned long long)uid, group);
            return -1;
        }
        try {
            // A new sender starts at 0 and becomes 1. If the allocation throws, nothing has been
            // counted, so the handler only destroys the timer and frees the group.
            ++(*counts)[sender_key(sender)];
        } catch (const std::bad_alloc&) {
            QLN_LOG(UTIL_LOG_ERR, "malloc failed");
            qln_timer_destroy(g->timer);
            free(g);
            QLN_LOG(UTIL_LOG_ERR, "failed to add smp group stats, stream %llu, group %u", (unsigned long long)uid, group);
            return -1;
        }
        // Kept in the group so that its removal lowers the same count that was raised here.
        memcpy(g->sender, sender, sizeof sender);
        ++g_smp_info.group_count;
        util_hash_key key{group_hash(uid, group), g, g};
        // The table owns the group only when the add succeeds. On failure the counts, the timer
        // and the memory are given back by hand.
        if (!g_smp_info.inited || util_hash_add(&g_smp_info.groups, &key, 0) != 0) {
            QLN_LOG(UTIL_LOG_ERR, "failed to add group stats hash table");
            sender_release(g);
            qln_timer_destroy(g->timer);
            free(g);
            QLN_LOG(UTIL_LOG_ERR, "failed to add smp group stats, stream %llu, group %u", (unsigned long long)uid, group);
            return -1;
        }
        // A period of 10 gives 15,000,000. The timer is started only at creation, so later packets
        // do not extend the life of a group.
        qln_timer_start(g->timer, static_cast<int64_t>(period) * 1000000 + 5000000);
        QLN_LOG(UTIL_LOG_DBG, "group stats timer start, stream %llu, group %u, period %u", (unsigned long long)uid,
                group, period);
    }
    // The first non-zero seed stays; a packet without one leaves the place open for a later
    // packet.
    if (g->seed32 == 0) g->seed32 = ctx->seed32;
    if (g->seed64 == 0) g->seed64 = ctx->seed64;
    ctx->group = g;
    ctx->stats = &g->stats;
    return 0;
}

// Returns how many bytes were added to the packet: 0 for SMP packets, which are changed only in
// place, and for refused ones.
uint32_t qln_smp_egress_handle(uint8_t* pkt, uint32_t capacity, uint32_t len, qln_measure_ctx* ctx) {
    if (pkt == nullptr || ctx == nullptr) return 0;
    uint32_t added = 0;
    util_rwlock_wrlock(&g_smp_info.lock);
    if (ctx->pkt_type == 1) {
        if (qln_smp_pkt_process_common(pkt, len, ctx) == 0) {
            qln_smp_stats* s = ctx->stats;
            if (ctx->stage == 0) {
                // The 16-bit count stops at 65535 instead of wrapping to 0, and the bytes stop
                // with it so that both describe the same packets.
                if (s->pkts_in != 0xFFFF) {
                    s->bytes_in += len;
                    ++s->pkts_in;
                    QLN_LOG(UTIL_LOG_DBG, "delay %d, bytes %u, pkts %u", s->avg_delay, s->bytes_in, s->pkts_in);
                }
            } else if (s->pkts_out != 0xFFFF) {
                uint32_t now = now_100us();
                uint32_t process = now - ctx->time;
                // Running mean without keeping samples: an average of 10 over 3 packets and a new
                // value of 20 give (20 + 30) / 4 = 12, rounded down. The product is formed in 64
                // bits, as it may not fit 32.
                s->avg_process_delay =
                    static_cast<uint32_t>((process + static_cast<uint64_t>(s->pkts_out) * s->avg_process_delay) /
                                          (s->pkts_out + 1u));
                s->bytes_out += len;
                ++s->pkts_out;
                // qln_smp_ingress_handle on the receiving side subtracts this time to get the
                // network delay.
                put32(pkt + 24, now);
                QLN_LOG(UTIL_LOG_DBG, "process %d, process_delay %d, pkts %u, bytes %u, network time %u", (int)process,
                        (int)s->avg_process_delay, s->pkts_out, s->bytes_out, now);
            }
        }
    } else if (ctx->pkt_type == 2) {
        added = qln_etp_pkt_process(pkt, capacity, len, ctx);
    }
    util_rwlock_unlock(&g_smp_info.lock);
    return added;
}

uint32_t qln_smp_ingress_handle(uint16_t flags, uint8_t* pkt, uint32_t capacity, uint32_t len, qln_measure_ctx* ctx) {
    // The length test stands before the read of pkt[3] and so protects it.
    if (pkt == nullptr || ctx == nullptr || !(flags & (QLN_FLAG_SMP | QLN_FLAG_ETP)) || len < 4 || !(pkt[3] & 0x20)) return 0;
    uint32_t added = 0;
    util_rwlock_wrlock(&g_smp_info.lock);
    if (flags & QLN_FLAG_SMP) {
        if (qln_smp_pkt_process_common(pkt, len, ctx) == 0) {
            qln_smp_stats* s = ctx->stats;
            if (s->pkts_out != 0xFFFF) {
                uint32_t now = now_100us();
                // Sender and receiver have different clocks, so the result may be negative: 1000 -
                // 1040 is kept as -40.
                int32_t delay = static_cast<int32_t>(now - get32(pkt + 24));
                int64_t n = s->pkts_out;
                s->avg_delay = static_cast<int32_t>((delay + n * s->avg_delay) / (n + 1));
                // The first packet sets both limits; compared with the zeroed fields, a least
                // delay of 30 would stay at 0.
                if (n == 0) {
                    s->max_delay = s->min_delay = delay;
                } else {
                    if (delay > s->max_delay) s->max_delay = delay;
                    if (delay < s->min_delay) s->min_delay = delay;
                }
                s->bytes_in += len;
                s->bytes_out += len;
                // Receiving has no separate leaving stage here, so both pairs of counters move
                // together.
                ++s->pkts_in;
                ++s->pkts_out;
                QLN_LOG(UTIL_LOG_DBG, "local %u, delay %d, stats->delay %d, pkts %u, bytes %u, trans time %u", now,
                        delay, s->avg_delay, s->pkts_out, s->bytes_out, get32(pkt + 24));
                put32(pkt + 24, now);
            }
            // The time stamp may have changed, so the checksum is made anew, with its own field
            // zero while summing.
            pkt[14] = pkt[15] = 0;
            put16(pkt + 14, qln_smp_checksum_calc(pkt, len));
        }
    } else {
        // Forces the receiving branch of qln_etp_pkt_process, whatever the caller had set.
        ctx->direction = 0;
        ctx->stage = 1;
        added = qln_etp_pkt_process(pkt, capacity, len, ctx);
    }
    util_rwlock_unlock(&g_smp_info.lock);
    return added;
}

// The word count covers the whole chunk, this 8-byte head included. The low half of 0x10 gives
// diagnose a node type of 0.
void qln_etp_set_truck_header(uint8_t* p, uint8_t words) {
    uint32_t t = now_100us();
    p[0] = 0x10;
    p[1] = words;
    put16(p + 2, 1);
    put32(p + 4, t);
    QLN_LOG(UTIL_LOG_DBG, "truck timestamp %u", t);
}

// Fills 20 bytes: a 4-byte head with the subtype at byte 2, then the 16-byte id.
void qln_etp_set_block_node_id(uint8_t* p, const struct sockaddr* local) {
    p[0] = 0x64;
    p[1] = 5;
    own_node_id(local, &p[2], p + 4);
    p[3] = 1;
}

void qln_etp_set_block_qos(uint8_t* p, const qln_smp_stats* s, int sending) {
    memset(p, 0, 48);
    p[0] = 0x65;
    p[1] = 12;
    put16(p + 2, 1);
    // Without statistics the block still has its full size and valid head, with zero counts.
    if (s == nullptr) return;
    put32(p + 4, static_cast<uint32_t>(s->avg_delay));
    // The spread of two delays needs 32 unsigned bits (max is never below min).
    put32(p + 8, static_cast<uint32_t>(s->max_delay) - static_cast<uint32_t>(s->min_delay));
    // Each set takes 12 bytes: 12 to 23 when receiving, 24 to 35 when sending. diagnose reads them
    // at the same offsets.
    uint8_t* c = p + (sending ? 24 : 12);
    put16(c, s->pkts_in);
    put16(c + 2, s->pkts_out);
    put32(c + 4, s->bytes_in);
    put32(c + 8, s->bytes_out);
}

// Turns a wire node id into text. It needs room for 64 bytes and clears them first, so an unknown
// subtype leaves an empty string.
int qln_etp_block_node_id_process(const uint8_t* id, uint8_t subtype, char* text, uint32_t size) {
    if (id == nullptr || text == nullptr || size < 64) return -1;
    memset(text, 0, size);
    switch (subtype) {
        case 1:
            qln_uuid_to_str(id, 16, text, size);
            return 0;
        case 2:
            return inet_ntop(AF_INET, id, text, size) != nullptr ? 0 : -1;
        case 3:
            return inet_ntop(AF_INET6, id, text, size) != nullptr ? 0 : -1;
        case 0:
            // Raw bytes from another node: written as hexadecimal, never as they are.
            for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", id[i]);
            return 0;
        default:
            QLN_LOG(UTIL_LOG_WARN, "unknow subtype %u", subtype);
            return -1;
    }
}

// Appends this node's chunk at pkt + len and returns its size; 0 means nothing was added. Needs
// the write lock held by the caller, since it looks up a group and may mark it as reported.
uint32_t qln_etp_pkt_process(uint8_t* pkt, uint32_t capacity, uint32_t len, qln_measure_ctx* ctx) {
    // When sending, the chunk is added only at the later stage, so a packet that passes both
    // stages gets it once.
    if (ctx->direction == 1 && ctx->stage == 0) return 0;
    if (len < QLN_ETP_HEAD_LEN) {
        QLN_LOG(UTIL_LOG_ERR, "buf len %u is illegal", len);
        return 0;
    }
    if (pkt[2] != 6) {
        QLN_LOG(UTIL_LOG_ERR, "etp header len is illegal, len %u", pkt[2]);
        return 0;
    }
    uint64_t uid = get64(pkt + 4);
    uint8_t group = pkt[16];
    // An ETP packet does not create a group. Without one the chunk goes out with zero counts, and
    // the node still appears on the path.
    qln_smp_group* g = qln_smp_group_stats_lookup(uid, group);
    if (g == nullptr)
        QLN_LOG(UTIL_LOG_WARN, "failed to find group stats, stream %llu, group %u", (unsigned long long)uid, group);
    const qln_smp_stats* stats = g != nullptr ? &g->stats : nullptr;
    if (ctx->direction == 1) {
        if (capacity < len + QLN_ETP_SEND_CHUNK_LEN) {
            QLN_LOG(UTIL_LOG_WARN, "buf is not enough, stream %llu, group %u", (unsigned long long)uid, group);
            return 0;
        }
        uint8_t* c = pkt + len;
        // 21 words are 84 bytes: head 8, node id 20, clock offset 8 and qos 48. This must agree
        // with the offsets 8, 28 and 36 used below.
        qln_etp_set_truck_header(c, 21);
        qln_etp_set_block_node_id(c + 8, ctx->local);
        int32_t offset = 0;
        if (qln_get_offset(ctx->peer, &offset) != 0) {
            QLN_LOG(UTIL_LOG_WARN, "failed to get offset");
            offset = 0;
        }
        uint8_t* t = c + 28;
        t[0] = 0x40;
        t[1] = 2;
        put16(t + 2, 1);
        // A negative offset travels as its 32-bit pattern and is cast back in diagnose.
        put32(t + 4, static_cast<uint32_t>(offset));
        qln_etp_set_block_qos(c + 36, stats, 1);
        // Without the higher count the next reader would stop before the new chunk.
        put16(pkt + 20, static_cast<uint16_t>(get16(pkt + 20) + 1));
        return QLN_ETP_SEND_CHUNK_LEN;
    }
    if (capacity < len + QLN_ETP_RECV_CHUNK_LEN) {
        QLN_LOG(UTIL_LOG_WARN, "buf is not enough");
        return 0;
    }
    uint8_t* c = pkt + len;
    // 19 words are 76 bytes: head 8, node id 20 and qos 48. There is no clock offset block, so qos
    // starts at 28.
    qln_etp_set_truck_header(c, 19);
    qln_etp_set_block_node_id(c + 8, ctx->local);
    qln_etp_set_block_qos(c + 28, stats, 0);
    put16(pkt + 20, static_cast<uint16_t>(get16(pkt + 20) + 1));
    uint32_t total = len + QLN_ETP_RECV_CHUNK_LEN;
    pkt[22] = pkt[23] = 0;
    put16(pkt + 22, qln_smp_checksum_calc(pkt, total));
    // A known group is reported once; a packet without a group has nowhere to keep that mark.
    if (is_ha_callback_set() && (g == nullptr || !g->reported)) {
        // If this fails only the report is lost; the chunk is already in the packet and its size
        // is still returned.
        Diagnosis* d = static_cast<Diagnosis*>(calloc(1, sizeof(Diagnosis)));
        if (d != nullptr) {
            // Runs after the own chunk was appended, so this node is part of the path it reads.
            if (diagnose(pkt, total, uid, group, d)) {
                uint8_t subtype, id[16];
                own_node_id(ctx->local, &subtype, id);
                qln_etp_block_node_id_process(id, subtype, d->info.stream_instance_id, sizeof d->info.stream_instance_id);
                // Runs with the sampling write lock still held, so nothing it reaches may take
                // that lock again. The data is freed right after the call.
                ha_report_smp_info(&d->info);
                // Set only after a report was made, so a malformed packet leaves the chance to the
                // next one.
                if (g != nullptr) g->reported = 1;
            }
            free(d);
        }
    }
    return QLN_ETP_RECV_CHUNK_LEN;
}
