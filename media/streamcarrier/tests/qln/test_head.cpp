/*
 * Checks how QLN packet heads are built and parsed, working on raw bytes so that offsets and
 * lengths are pinned down. The small helpers make addresses and fixed 20-byte heads, which the
 * tests then extend with option blocks, a digest and a payload. Two tests feed handmade datagrams
 * to the parser, two drive the builder through init, flags and overlay calls in that order, and
 * the final one joins both directions. Expected log lines tell one refusal from another, because a
 * refused head returns 0 whatever the cause. Room for a digest is exercised here, but no test
 * expects one to be computed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qln_data.h"
#include "qln_head.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

// Takes the port in host order and stores it in network order, so tests can compare or copy
// sin_port straight against packet bytes.
sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char* ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

// Takes a void pointer so that the address of either sockaddr type can be passed without a cast at
// the call.
const sockaddr* sa(const void* p) { return static_cast<const sockaddr*>(p); }

// The fixed header: version byte, flags, no-digest bit, payload_len; the datagram is len bytes.
std::vector<uint8_t> fixed(uint8_t b0, uint16_t flags, bool noDigest, uint16_t payloadLen, size_t len) {
    // Bytes that are not set below stay zero, including any option blocks, digest and payload. The
    // first four bytes are written without a length check, so len must be at least 4.
    std::vector<uint8_t> d(len, 0);
    d[0] = b0;
    d[1] = 255;
    d[2] = static_cast<uint8_t>(flags >> 8);
    d[3] = static_cast<uint8_t>(flags);
    // The length checks let the table ask for heads cut off before these fields.
    if (len > 7) d[7] = noDigest ? 0x80 : 0;
    if (len > 9) {
        d[8] = static_cast<uint8_t>(payloadLen >> 8);
        d[9] = static_cast<uint8_t>(payloadLen);
    }
    return d;
}

}  // namespace

// Each row gives a datagram, the expected return value (the length of the fixed part, or 0 for a
// refusal) and, where useful, the log line. Byte 0 holds the version in its low nibble, and the
// high nibble counts only when the low one is zero: 0x30 and 0x03 both read as 3, and so does
// 0x13. With a digest, 12 more bytes must fit: 20 + 12 + 10 = 42, so 41 bytes are refused and 42
// accepted. A zero payload_len passes only when the flags mark a measurement packet, as 0x12 does
// and 0x10 does not.
TEST(QlnHead, FixedPartTable) {
    Harness h;
    const struct {
        const char* name;
        std::vector<uint8_t> pkt;
        uint32_t result;
        uint8_t version;
        const char* line;
    } cases[] = {
        {"4 bytes", {0x11, 255, 0, 0x10}, 0, 0, "data len:4 too short or too long"},
        {"5 bytes v1", {0x11, 255, 0, 0x10, 0xAA}, 4, 1, nullptr},
        {"1501 bytes", fixed(0x11, 0x10, true, 0, 1501), 0, 0, "too short or too long"},
        {"0x30", fixed(0x30, 0, true, 10, 30), 20, 3, nullptr},
        {"0x03", fixed(0x03, 0, true, 10, 30), 20, 3, nullptr},
        {"0x13 low nibble wins", fixed(0x13, 0, true, 10, 30), 20, 3, nullptr},
        {"0x44", fixed(0x44, 0, true, 10, 30), 0, 0, "version:4 not support"},
        {"v0 below 20", fixed(0x00, 0, true, 1, 19), 0, 0, "should large than 20"},
        {"payload_len = length", fixed(0x00, 0, true, 30, 30), 0, 0, "bigger than buf len:30"},
        {"payload_len with digest too long", fixed(0x00, 0, false, 10, 41), 0, 0, "payload_len:10 err, data len:41"},
        {"payload_len with digest fits", fixed(0x00, 0, false, 10, 42), 20, 0, nullptr},
        {"payload_len 0 on data", fixed(0x00, 0x10, true, 0, 32), 0, 0, "payload_len:0 err, data_len:32"},
        {"payload_len 0 on measurement", fixed(0x00, 0x12, true, 0, 32), 20, 0, nullptr},
    };
    for (const auto& c : cases) {
        // Without this, a line logged for an earlier row could satisfy the check for this one.
        Harness::Clear();
        qln_head head{};
        EXPECT_EQ(qln_create_hdr_from_pkt(c.pkt.data(), static_cast<uint32_t>(c.pkt.size()), &head), c.result) << c.name;
        // The version is compared only for accepted heads; the 0 in a refused row is just a
        // filler.
        if (c.result != 0) { EXPECT_EQ(head.version, c.version) << c.name; }
        if (c.line != nullptr) { EXPECT_TRUE(Harness::Has(c.line)) << c.name; }
    }
    // Flag 0x08 alone marks this packet, and a full 20-byte fixed part is needed before it counts:
    // one byte less gives 0.
    uint8_t mp[20] = {0x00, 255, 0x00, 0x08};
    EXPECT_EQ(qln_is_mp_pkt(mp, 20), 1);
    EXPECT_EQ(qln_is_mp_pkt(mp, 19), 0);
}

TEST(QlnHead, MeasurementHeadsHaveTheirLengthsAndBytes) {
    Harness h;
    sockaddr_in s4 = v4("127.0.0.1", 4000), d4 = v4("10.0.0.2", 5000);
    qln_head head;
    // The third argument is the payload length and the fourth asks for a digest. With 0 there, the
    // head carries the no-digest bit, seen below as 0x80 in byte 7.
    qln_init_head(&head, AF_INET, 64, 0, 0);
    // Overrides the version that init picked, which turns byte 0 into 0x00. The IPv6 head further
    // down keeps the choice of init and gets 0x33.
    head.version = head.type = 0;
    qln_init_head_flag_without_opt(&head, 0x0012);
    qln_init_head_overlay(&head, sa(&s4), sa(&d4));
    // 20 fixed bytes plus an IPv4 overlay block of 12: two ports of 2 bytes and two addresses of
    // 4.
    ASSERT_EQ(qln_pkt_head_expect_len(&head), 32u);
    uint8_t buf[128];
    ASSERT_EQ(qln_build_pkt_head(buf, sizeof buf, &head, nullptr), 32u);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[3], 0x12);
    EXPECT_EQ(buf[7], 0x80);
    EXPECT_EQ(buf[10], 0xFF);
    EXPECT_EQ(buf[11], 0xFF);
    // The block stores the source port before the destination port, but the destination address
    // before the source address. Swapping either pair would still give the right length, so only
    // these comparisons catch it.
    EXPECT_EQ(memcmp(buf + 20, &s4.sin_port, 2), 0);
    EXPECT_EQ(memcmp(buf + 22, &d4.sin_port, 2), 0);
    EXPECT_EQ(memcmp(buf + 24, &d4.sin_addr, 4), 0);
    EXPECT_EQ(memcmp(buf + 28, &s4.sin_addr, 4), 0);

    sockaddr_in6 s6 = v6("::1", 4000), d6 = v6("2001:db8::2", 5000);
    // The same struct is used again without clearing, so init must overwrite what the IPv4 head
    // left behind, version and flags included.
    qln_init_head(&head, AF_INET6, 64, 0, 0);
    qln_init_head_flag_without_opt(&head, 0x0812);
    qln_init_head_overlay(&head, sa(&s6), sa(&d6));
    EXPECT_EQ(head.flags, 0x0812);
    // 20 fixed bytes, 4 for the ports and 2 * 16 for the addresses make 56.
    ASSERT_EQ(qln_build_pkt_head(buf, sizeof buf, &head, nullptr), 56u);
    EXPECT_EQ(buf[0], 0x33);
    EXPECT_EQ(buf[10], 0x0F);
    EXPECT_EQ(buf[11], 0x00);
    EXPECT_EQ(memcmp(buf + 24, &d6.sin6_addr, 16), 0);
    EXPECT_EQ(memcmp(buf + 40, &s6.sin6_addr, 16), 0);
    // Too little room is refused before anything is written.
    EXPECT_EQ(qln_build_pkt_head(buf, 55, &head, nullptr), 0u);
}

TEST(QlnHead, BlocksSenderAndRefusals) {
    Harness h;
    sockaddr_in sock = v4("127.0.0.1", 7000);
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto with_overlay = [&](bool noDigest, size_t extra) {
        std::vector<uint8_t> d = fixed(0x00, 0x0010, noDigest, 8, 20 + 12 + extra + (noDigest ? 0 : 12) + 8);
        sockaddr_in src = v4("10.1.2.3", 999), dst = v4("10.9.9.9", 1000);
        memcpy(&d[20], &src.sin_port, 2);
        memcpy(&d[22], &dst.sin_port, 2);
        memcpy(&d[24], &dst.sin_addr, 4);
        memcpy(&d[28], &src.sin_addr, 4);
        memcpy(&d[d.size() - 8], payload, 8);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> pkt;
        uint32_t result;
        const char* line;
    };
    // The expected result is the offset of the payload: 20 + 12 = 32 without a digest, 44 with
    // one, and 36 when 4 surplus bytes follow the overlay block.
    std::vector<Case> cases = {
        {"no-digest overlay keeps the socket's sender", with_overlay(true, 0), 32, nullptr},
        {"forged overlay source behind a digest is not believed", with_overlay(false, 0), 44, nullptr},
        {"surplus option bytes are ignored with a warning", with_overlay(true, 4), 36,
         "head options area has other unidentifiable data"},
    };
    {
        // The 14 extra bytes are the size of an IPv4 multicast block, so there is room for both
        // blocks and the refusal comes from the flag pair 0x30, not from a lack of data.
        std::vector<uint8_t> og = with_overlay(true, 14);
        og[3] = 0x30;
        cases.push_back({"O and G together", og, 0, "recv a pkt with error flags:O|G"});
        std::vector<uint8_t> g = fixed(0x00, 0x0020, true, 8, 20 + 14 + 8);
        sockaddr_in mc = v4("10.7.7.7", 77);
        memcpy(&g[20], &mc.sin_port, 2);
        memcpy(&g[22], &mc.sin_addr, 4);
        // The gid ends at byte 19 in network order, so setting this byte alone gives 9.
        g[19] = 9;  // gid 9
        cases.push_back({"unsubscribed group", g, 0, "gid:9 is not in subscribing"});
        std::vector<uint8_t> shortv4 = with_overlay(true, 0);
        // payload_len still says 8, so of the 38 bytes left, 38 - 20 - 8 = 10 remain for options,
        // 2 fewer than the overlay block needs.
        shortv4.erase(shortv4.begin() + 30, shortv4.begin() + 32);  // overlay block of 10 bytes
        cases.push_back({"overlay block cut short", shortv4, 0, "opt size is less than overlay4 size"});
        // 20 + 8 bytes leave nothing for options although the overlay flag is set.
        std::vector<uint8_t> bare = fixed(0x00, 0x0010, true, 8, 28);
        cases.push_back({"overlay flag without blocks", bare, 0, nullptr});
    }
    for (const auto& c : cases) {
        Harness::Clear();
        // A fresh copy for each case, since the parser gets a writable pointer to it. The address
        // must come back unchanged for accepted and refused packets alike.
        sockaddr_in sender = sock;
        qln_head head{};
        uint32_t r = qln_chk_and_parse_pkt_head(3, c.pkt.data(), static_cast<uint32_t>(c.pkt.size()),
                                                reinterpret_cast<sockaddr*>(&sender), &head, 0);
        EXPECT_EQ(r, c.result) << c.name;
        if (c.line != nullptr) { EXPECT_TRUE(Harness::Has(c.line)) << c.name; }
        EXPECT_EQ(sender.sin_addr.s_addr, sock.sin_addr.s_addr) << c.name;
        EXPECT_EQ(sender.sin_port, sock.sin_port) << c.name;
        // The return value must lead exactly to the payload, also when surplus or digest bytes lie
        // in between.
        if (r != 0) { EXPECT_EQ(memcmp(c.pkt.data() + r, payload, 8), 0) << c.name; }
    }
    // A sender that is neither IPv4 nor IPv6.
    sockaddr_storage unix_sender{};
    unix_sender.ss_family = AF_UNIX;
    qln_head head{};
    // These bytes parse to 32 for an IPv4 sender in the first case above, so the refusal here is
    // due to the address family alone.
    std::vector<uint8_t> ok = with_overlay(true, 0);
    EXPECT_EQ(qln_chk_and_parse_pkt_head(3, ok.data(), static_cast<uint32_t>(ok.size()),
                                         reinterpret_cast<sockaddr*>(&unix_sender), &head, 0),
              0u);
}

// Covers the three places where a digest is wanted: building a head, signing a packet with
// measurement bytes appended, and parsing with the check switched on. Each must report failure
// rather than go on without a digest.
TEST(QlnHead, EveryPathThatWantsADigestFailsClosed) {
    Harness h;
    sockaddr_in s4 = v4("127.0.0.1", 4000), d4 = v4("10.0.0.2", 5000);
    // Building a signed data head.
    qln_head head;
    qln_init_head(&head, AF_INET, 100, 1, 0);
    EXPECT_EQ(head.no_digest, 0);
    EXPECT_EQ(head.version, 0);
    qln_init_head_flag_without_opt(&head, 0x0010);
    qln_init_head_overlay(&head, sa(&s4), sa(&d4));
    EXPECT_EQ(head.flags, 0x0050);  // access mode joins a signed media head
    // Fixed part 20, overlay 12, access mode 8 and digest 12, so 52 in all.
    EXPECT_EQ(qln_pkt_head_expect_len(&head), 20u + 12 + 8 + 12);
    uint8_t buf[128];
    EXPECT_EQ(qln_build_pkt_head(buf, sizeof buf, &head, nullptr), 0u);
    EXPECT_TRUE(Harness::Has("head digest cal failed"));
    // An ETP head only reserves its digest.
    head.flags |= 0x2000;
    // The same head that was just refused now builds to its full 52 bytes, because with this flag
    // the digest is not computed at this point.
    EXPECT_EQ(qln_build_pkt_head(buf, sizeof buf, &head, nullptr), 52u);
    // Signing after appended measurement bytes.
    EXPECT_EQ(qln_smp_cal_hmac(buf, 84, 52, nullptr, 0), -1);
    // This call and the next have nothing to sign and return 0, which callers must be able to tell
    // from the -1 of a failed digest.
    EXPECT_EQ(qln_smp_cal_hmac(buf, 84, 4, nullptr, 1), 0);
    EXPECT_EQ(qln_smp_cal_hmac(buf, 0, 52, nullptr, 0), 0);
    // A signed measurement response whose digest must be checked.
    std::vector<uint8_t> resp = fixed(0x00, 0x0015, false, 0, 20 + 8 + 12 + 12);
    sockaddr_in sender = v4("127.0.0.1", 9);
    qln_head parsed{};
    // The last argument is 1 here and 0 in the other parser calls of these tests; it asks for the
    // digest to be verified.
    EXPECT_EQ(qln_chk_and_parse_pkt_head(3, resp.data(), static_cast<uint32_t>(resp.size()),
                                         reinterpret_cast<sockaddr*>(&sender), &parsed, 1),
              0u);
}

// Every head the builder can make parses back to the same head.
TEST(QlnHead, BuiltHeadsParseBack) {
    Harness h;
    // Surplus option bytes are reported as a warning, so the level has to let warnings through for
    // the "unidentifiable" check at the end of the loop to mean anything.
    util_log_set_lvl(UTIL_LOG_WARN);
    sockaddr_in s4 = v4("127.0.0.1", 4000), d4 = v4("10.0.0.2", 5000), m4 = v4("10.3.3.3", 333);
    sockaddr_in6 s6 = v6("::1", 4000), d6 = v6("2001:db8::2", 5000), m6 = v6("2001:db8::3", 333);
    const uint16_t bits[] = {0x0001, 0x0002, 0x0004, 0x0010, 0x0020, 0x2000};
    int built = 0;
    for (int fam : {AF_INET, AF_INET6}) {
        for (int version = 0; version < 4; ++version) {
            // IPv6 heads are built as version 3 only.
            if (fam == AF_INET6 && version != 3) continue;
            for (int noDigest = 0; noDigest < 2; ++noDigest) {
                // Each of the 64 masks picks a subset of the six bits; mask 5, for example, gives
                // 0x0001 | 0x0004. The conditions below drop combinations that would not come back
                // from the parser as a plain head.
                for (unsigned mask = 0; mask < 64; ++mask) {
                    uint16_t flags = 0;
                    for (int b = 0; b < 6; ++b)
                        if (mask & (1u << b)) flags |= bits[b];
                    bool o = flags & 0x10, g = flags & 0x20, measure = flags & 0x6;
                    if (o && g) continue;               // refused by design
                    if (o && measure) continue;         // consumed as measurement packets
                    if (!noDigest && !(flags & 0x2000)) continue;  // cannot be signed here
                    if ((flags & 1) && (version == 1 || version == 2)) continue;
                    if (version == 1 && !noDigest) continue;  // version 1 is always read as the short form
                    qln_head head;
                    qln_init_head(&head, fam, 8, noDigest ? 0 : 1, 0);
                    head.version = head.type = static_cast<uint8_t>(version);
                    head.ttl = 17;
                    // The overlay and multicast bits are held back here, as the calls that fill in
                    // those blocks set them.
                    qln_init_head_flag_without_opt(&head, flags & ~0x30);
                    if (o) {
                        if (fam == AF_INET)
                            qln_init_head_overlay(&head, sa(&s4), sa(&d4));
                        else
                            qln_init_head_overlay(&head, sa(&s6), sa(&d6));
                        if (version == 1 && noDigest) head.flags |= 0x10;
                    }
                    if (g) qln_init_head_multicast(&head, 0x1122334455667788ull, fam == AF_INET ? sa(&m4) : sa(&m6), 0xABCDull);
                    if (fam == AF_INET6 && o) head.flags |= 0x800;
                    uint32_t want = qln_pkt_head_expect_len(&head);
                    uint8_t buf[QLN_HEAD_MAX_LEN + 8];
                    // Exactly the expected length is offered as room, so a builder that needs even
                    // one byte more than qln_pkt_head_expect_len says fails here.
                    ASSERT_EQ(qln_build_pkt_head(buf, want, &head, nullptr), want)
                        << "flags " << flags << " v" << version << " fam " << fam;
                    // The digest takes the last 12 bytes of the head and was only reserved; the
                    // fill stands in for a digest written later.
                    if (!noDigest) memset(buf + want - 12, 0x5A, 12);
                    // These 8 bytes match the payload length given to qln_init_head, which the
                    // parser checks against the datagram size.
                    memset(buf + want, 0xC3, 8);
                    ++built;
                    sockaddr_storage sender{};
                    if (fam == AF_INET)
                        memcpy(&sender, &s4, sizeof s4);
                    else
                        memcpy(&sender, &s6, sizeof s6);
                    qln_head p{};
                    Harness::Clear();
                    uint32_t r = qln_chk_and_parse_pkt_head(3, buf, want + 8, reinterpret_cast<sockaddr*>(&sender), &p, 0);
                    std::string tag = "flags " + std::to_string(head.flags) + " v" + std::to_string(version) +
                                      " fam " + std::to_string(fam) + " nd " + std::to_string(noDigest);
                    // No group is subscribed, so a full multicast head is refused, but only after
                    // its fields were parsed. That lets them be compared even though the result is
                    // 0. A length of 4 is the short form, which carries no gid.
                    if (g && want != 4) {
                        EXPECT_EQ(r, 0u) << tag;
                        EXPECT_TRUE(Harness::Has("is not in subscribing")) << tag;
                        EXPECT_EQ(p.gid, head.gid) << tag;
                        EXPECT_EQ(memcmp(p.mc_addr, head.mc_addr, 16), 0) << tag;
                        EXPECT_EQ(p.mc_port, head.mc_port) << tag;
                        EXPECT_EQ(p.edge_bitmap, head.edge_bitmap) << tag;
                        continue;
                    }
                    ASSERT_EQ(r, want) << tag;
                    EXPECT_EQ(p.version, head.version) << tag;
                    EXPECT_EQ(p.ttl, head.ttl) << tag;
                    EXPECT_EQ(p.flags, head.flags) << tag;
                    // The short form holds only version, ttl and flags, so there is nothing more
                    // to compare.
                    if (want == 4) continue;
                    EXPECT_EQ(p.no_digest, head.no_digest) << tag;
                    EXPECT_EQ(p.payload_len, 8) << tag;
                    EXPECT_EQ(p.gid, head.gid) << tag;
                    EXPECT_EQ(p.opt_bits & 1, head.opt_bits & 1) << tag;
                    if (o) {
                        EXPECT_EQ(p.ov_src_port, head.ov_src_port) << tag;
                        EXPECT_EQ(p.ov_dst_port, head.ov_dst_port) << tag;
                        EXPECT_EQ(memcmp(p.ov_src, head.ov_src, 16), 0) << tag;
                        EXPECT_EQ(memcmp(p.ov_dst, head.ov_dst, 16), 0) << tag;
                    }
                    // If the builder wrote option bytes that the parser does not account for, they
                    // would show up as this warning.
                    EXPECT_FALSE(Harness::Has("unidentifiable")) << tag;
                }
            }
        }
    }
    // Guards against skip conditions that quietly empty the loop. As they stand, 153 IPv4 and 54
    // IPv6 heads are built, 207 together.
    EXPECT_GT(built, 100);
}
