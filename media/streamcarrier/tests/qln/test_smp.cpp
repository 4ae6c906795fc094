#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "qln_list.h"
#include "qln_report.h"
#include "qln_smp.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

std::vector<uint8_t> smp_packet(uint64_t uid, uint8_t group, uint8_t period, uint8_t flags = 0x21) {
    std::vector<uint8_t> p(28 + 20, 0);
    p[0] = 0xFF;
    p[1] = 0xAB;
    p[2] = 7;
    p[3] = flags;
    put32(&p[4], static_cast<uint32_t>(uid >> 32));
    put32(&p[8], static_cast<uint32_t>(uid));
    p[12] = group;
    p[13] = period;
    p[14] = 0x00;
    p[15] = 0x5A;
    p[28] = 0x80;  // inner RTP
    for (size_t i = 29; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    return p;
}

std::vector<uint8_t> etp_head(uint64_t uid, uint8_t group) {
    std::vector<uint8_t> p(24, 0);
    p[0] = 0xFF;
    p[1] = 0xAC;
    p[2] = 6;
    p[3] = 0x21;
    put32(&p[4], static_cast<uint32_t>(uid >> 32));
    put32(&p[8], static_cast<uint32_t>(uid));
    p[16] = group;
    p[17] = 2;
    return p;
}

void add_chunk(std::vector<uint8_t>& p, std::vector<uint8_t> chunk) {
    p.insert(p.end(), chunk.begin(), chunk.end());
    put16(&p[20], static_cast<uint16_t>(get16(&p[20]) + 1));
}

// An overlay node chunk of another node: node id, offset and QoS blocks.
std::vector<uint8_t> node_chunk(uint8_t type, uint32_t delay100us, uint16_t inPkts, uint16_t outPkts) {
    std::vector<uint8_t> c(8 + 20 + 8 + 48, 0);
    c[0] = type;
    c[1] = static_cast<uint8_t>(c.size() / 4);
    put16(&c[2], 1);
    put32(&c[4], 777);
    uint8_t* id = &c[8];
    id[0] = 0x64;
    id[1] = 5;
    id[2] = 0;  // raw id
    id[3] = 1;
    for (int i = 0; i < 16; ++i) id[4 + i] = static_cast<uint8_t>(i == 3 ? '"' : 0xA0 + i);
    uint8_t* t = &c[28];
    t[0] = 0x40;
    t[1] = 2;
    put32(t + 4, 0);
    uint8_t* q = &c[36];
    q[0] = 0x65;
    q[1] = 12;
    put32(q + 4, delay100us);
    put16(q + 12, inPkts);
    put16(q + 14, inPkts);
    put16(q + 24, outPkts);
    put16(q + 26, outPkts);
    return c;
}

struct Report {
    std::map<std::string, std::string> kv;
};
std::vector<Report> g_reports;
void record_report(char** keys, char** values, int count) {
    Report r;
    for (int i = 0; i < count; ++i) r.kv[keys[i]] = values[i];
    g_reports.push_back(r);
}

struct Smp {
    Harness h;
    sockaddr_in local{};
    Smp() {
        g_reports.clear();
        EXPECT_EQ(qln_timer_init(), 0);
        EXPECT_EQ(qln_smp_init(), 0);
        EXPECT_EQ(ha_report_init(), 0);
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.7", &local.sin_addr);
    }
    ~Smp() {
        set_ha_callback_func(nullptr);
        ha_report_uninit();
        qln_destroy_smp();
        qln_timer_uinit();
    }
    qln_measure_ctx ctx(uint32_t direction, uint32_t type) const {
        qln_measure_ctx c{};
        c.direction = direction;
        c.pkt_type = type;
        c.stage = direction == 1 ? 0 : 1;
        c.time = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
        c.local = reinterpret_cast<const sockaddr*>(&local);
        c.peer = reinterpret_cast<const sockaddr*>(&local);
        return c;
    }
};

bool checksum_ok(const std::vector<uint8_t>& p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += get16(&p[i]);
    if (len & 1) sum += p[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

}  // namespace

TEST(QlnSmp, ChecksumMatchesRfc1071AndAnIndependentImplementation) {
    // RFC 1071 section 3: the one's-complement sum of these bytes is 0xddf2.
    const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(qln_smp_checksum_calc(example, 8), static_cast<uint16_t>(~0xddf2));
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> pkts;
    for (size_t len : {1u, 2u, 3u, 27u, 28u, 100u, 1199u, 1200u, 1500u}) {
        std::vector<uint8_t> p(len);
        for (auto& b : p) b = static_cast<uint8_t>(rng());
        pkts.push_back(p);
    }
    char path[] = "/tmp/qln_cksumXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    for (auto& p : pkts) {
        for (uint8_t b : p) fprintf(f, "%02x", b);
        fprintf(f, "\n");
    }
    fclose(f);
    std::string cmd = std::string("python3 -c '\n"
                                  "import sys\n"
                                  "for line in open(sys.argv[1]):\n"
                                  "    d = bytes.fromhex(line.strip())\n"
                                  "    if len(d) % 2: d += b\"\\0\"\n"
                                  "    s = sum((d[i] << 8) | d[i + 1] for i in range(0, len(d), 2))\n"
                                  "    while s >> 16: s = (s & 0xffff) + (s >> 16)\n"
                                  "    print(\"%04x\" % (~s & 0xffff))\n"
                                  "' ") + path;
    FILE* py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    char line[32];
    for (auto& p : pkts) {
        ASSERT_NE(fgets(line, sizeof line, py), nullptr);
        EXPECT_EQ(qln_smp_checksum_calc(p.data(), static_cast<uint32_t>(p.size())), strtoul(line, nullptr, 16))
            << p.size();
    }
    pclose(py);
    unlink(path);
}

TEST(QlnSmp, SampledPacketsAreStampedAndCheckedOnlyWhenMarked) {
    Smp s;
    // Not marked as running over the overlay network: untouched and not counted.
    std::vector<uint8_t> plain = smp_packet(11, 1, 2, 0x01), copy = plain;
    qln_measure_ctx c = s.ctx(0, 0);
    EXPECT_EQ(qln_smp_ingress_handle(0x1000, plain.data(), 1500, static_cast<uint32_t>(plain.size()), &c), 0u);
    EXPECT_EQ(plain, copy);
    EXPECT_EQ(qln_smp_group_stats_lookup(11, 1), nullptr);

    const struct {
        uint8_t period;
        int result;
    } periods[] = {{0, -1}, {241, -1}, {255, 0}, {240, 0}, {1, 0}};
    for (const auto& p : periods) {
        std::vector<uint8_t> pkt = smp_packet(20, p.period, p.period);
        qln_measure_ctx cc = s.ctx(0, 0);
        EXPECT_EQ(qln_smp_pkt_process_common(pkt.data(), static_cast<uint32_t>(pkt.size()), &cc), p.result)
            << int(p.period);
    }
    std::vector<uint8_t> shortHdr = smp_packet(21, 1, 2);
    shortHdr[2] = 6;
    EXPECT_EQ(qln_smp_pkt_process_common(shortHdr.data(), 48, &c), -1);
    EXPECT_EQ(qln_smp_pkt_process_common(shortHdr.data(), 27, &c), -1);

    // Sending: stage 0 counts in, stage 1 counts out and stamps the departure.
    std::vector<uint8_t> out = smp_packet(30, 4, 2);
    qln_measure_ctx tx = s.ctx(1, 1);
    EXPECT_EQ(qln_smp_egress_handle(out.data(), 1500, 48, &tx), 0u);
    EXPECT_EQ(get32(&out[24]), 0u);
    tx.stage = 1;
    uint32_t before = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
    EXPECT_EQ(qln_smp_egress_handle(out.data(), 1500, 48, &tx), 0u);
    uint32_t stamp = get32(&out[24]);
    EXPECT_GE(stamp, before);
    qln_smp_group* g = qln_smp_group_stats_lookup(30, 4);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->stats.pkts_in, 1);
    EXPECT_EQ(g->stats.pkts_out, 1);
    EXPECT_EQ(g->stats.bytes_out, 48u);

    // Receiving: arrival time in bytes 24-27, checksum over the whole packet in 14-15.
    std::vector<uint8_t> in = out;
    qln_measure_ctx rx = s.ctx(0, 0);
    EXPECT_EQ(qln_smp_ingress_handle(0x1000, in.data(), 1500, 48, &rx), 0u);
    EXPECT_GE(get32(&in[24]), stamp);
    EXPECT_TRUE(checksum_ok(in, in.size()));
    std::vector<uint8_t> zeroed = in;
    zeroed[14] = zeroed[15] = 0;
    EXPECT_EQ(get16(&in[14]), qln_smp_checksum_calc(zeroed.data(), 48));
    EXPECT_EQ(memcmp(in.data() + 28, out.data() + 28, 20), 0);  // inner packet untouched
}

TEST(QlnSmp, EtpChunksOnSendAndReceive) {
    Smp s;
    std::vector<uint8_t> smp = smp_packet(40, 9, 2);
    qln_measure_ctx c = s.ctx(1, 1);
    qln_smp_egress_handle(smp.data(), 1500, 48, &c);

    std::vector<uint8_t> etp = etp_head(40, 9);
    add_chunk(etp, std::vector<uint8_t>(104, 0));
    etp[24] = 0x01;
    etp[25] = 26;
    std::vector<uint8_t> orig = etp;
    etp.resize(1500);
    // Fewer than 84 spare bytes: unchanged.
    qln_measure_ctx tx = s.ctx(1, 2);
    tx.stage = 1;
    EXPECT_EQ(qln_etp_pkt_process(etp.data(), 128 + 83, 128, &tx), 0u);
    EXPECT_EQ(std::vector<uint8_t>(etp.begin(), etp.begin() + 128), orig);
    // Stage 0 adds nothing.
    tx.stage = 0;
    EXPECT_EQ(qln_smp_egress_handle(etp.data(), 1500, 128, &tx), 0u);
    tx.stage = 1;
    ASSERT_EQ(qln_smp_egress_handle(etp.data(), 1500, 128, &tx), 84u);
    EXPECT_EQ(get16(&etp[20]), 2);
    const uint8_t* sc = &etp[128];
    EXPECT_EQ(sc[0], 0x10);
    EXPECT_EQ(sc[1], 21);
    EXPECT_EQ(sc[8], 0x64);
    EXPECT_EQ(sc[10], 2);  // local IPv4 address as the node id
    EXPECT_EQ(memcmp(sc + 12, &s.local.sin_addr, 4), 0);
    EXPECT_EQ(sc[28], 0x40);
    EXPECT_EQ(sc[36], 0x65);
    EXPECT_EQ(get16(sc + 36 + 24), 1);  // sending counters
    EXPECT_EQ(get16(sc + 36 + 26), 0);

    // Receiving grows the packet by 76 bytes and recomputes bytes 22-23.
    qln_measure_ctx rx = s.ctx(0, 0);
    uint8_t idbytes[16];
    for (int i = 0; i < 16; ++i) idbytes[i] = static_cast<uint8_t>(i + 1);
    qln_smp_set_instance_id(idbytes);
    ASSERT_EQ(qln_smp_ingress_handle(0x2000, etp.data(), 1500, 212, &rx), 76u);
    EXPECT_EQ(get16(&etp[20]), 3);
    EXPECT_TRUE(checksum_ok(etp, 288));
    EXPECT_EQ(etp[212 + 1], 19);
    EXPECT_EQ(etp[212 + 10], 1);  // the instance id
    EXPECT_EQ(memcmp(&etp[212 + 12], idbytes, 16), 0);
    EXPECT_EQ(qln_smp_ingress_handle(0x2000, etp.data(), 288 + 75, 288, &rx), 0u);
}

TEST(QlnSmp, DiagnosisOncePerGroupAndNeverFromMalformedChunks) {
    Smp s;
    set_ha_callback_func(record_report);
    std::vector<uint8_t> smp = smp_packet(50, 3, 2);
    qln_measure_ctx c = s.ctx(0, 0);
    qln_smp_ingress_handle(0x1000, smp.data(), 1500, 48, &c);  // the group entry

    std::vector<uint8_t> etp = etp_head(50, 3);
    add_chunk(etp, node_chunk(0x10, 300, 100, 100));  // the sending SDK
    add_chunk(etp, node_chunk(0x11, 200, 90, 90));    // an SFU
    size_t len = etp.size();
    etp.resize(1500);
    qln_measure_ctx rx = s.ctx(0, 0);
    ASSERT_EQ(qln_smp_ingress_handle(0x2000, etp.data(), 1500, static_cast<uint32_t>(len), &rx), 76u);
    ASSERT_EQ(g_reports.size(), 1u);
    Report& r = g_reports[0];
    EXPECT_EQ(r.kv["stream_uid"], "50");
    EXPECT_EQ(r.kv["group_num"], "3");
    EXPECT_EQ(r.kv["meta_num"], "3");
    EXPECT_EQ(r.kv["start_timestamp"], "777");
    EXPECT_EQ(r.kv["stream_instance_id"], "192.0.2.7");
    // Raw ids of other nodes reach the report as hexadecimal.
    EXPECT_NE(r.kv["meta_infos"].find("a0a1a222a4a5a6a7a8a9aaabacadaeaf"), std::string::npos) << r.kv["meta_infos"];
    EXPECT_NE(r.kv["meta_infos"].find("\"delay\":\"30\""), std::string::npos);
    EXPECT_NE(r.kv["meta_infos"].find("\"delay\":\"20\""), std::string::npos);
    // The same group does not report again.
    std::vector<uint8_t> again(etp.begin(), etp.begin() + len);
    again.resize(1500);
    qln_smp_ingress_handle(0x2000, again.data(), 1500, static_cast<uint32_t>(len), &rx);
    EXPECT_EQ(g_reports.size(), 1u);

    // Twelve node chunks: ten entries. Packets of groups without an entry report every time.
    std::vector<uint8_t> many = etp_head(60, 1);
    for (int i = 0; i < 12; ++i) add_chunk(many, node_chunk(0x12, 10, 10, 10));
    size_t mlen = many.size();
    many.resize(1500);
    qln_smp_ingress_handle(0x2000, many.data(), 1500, static_cast<uint32_t>(mlen), &rx);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[1].kv["meta_num"], "10");

    auto broken = [&](void (*spoil)(std::vector<uint8_t>&)) {
        std::vector<uint8_t> p = etp_head(70, 1);
        add_chunk(p, node_chunk(0x10, 10, 10, 10));
        spoil(p);
        size_t l = p.size();
        p.resize(1500);
        size_t n = g_reports.size();
        qln_smp_ingress_handle(0x2000, p.data(), 1500, static_cast<uint32_t>(l), &rx);
        return g_reports.size() == n;
    };
    EXPECT_TRUE(broken([](std::vector<uint8_t>& p) { p[25] = 40; }));        // chunk past the end
    EXPECT_TRUE(broken([](std::vector<uint8_t>& p) { p[25] = 0; }));         // chunk shorter than its head
    EXPECT_TRUE(broken([](std::vector<uint8_t>& p) { p[24 + 37] = 11; }));   // QoS block length
    EXPECT_TRUE(broken([](std::vector<uint8_t>& p) { p[24 + 28] = 0x77; })); // unknown block
    EXPECT_TRUE(broken([](std::vector<uint8_t>& p) { p[24 + 29] = 3; }));    // offset block length
    EXPECT_TRUE(broken([](std::vector<uint8_t>& p) { put16(&p[20], 5); }));  // more chunks than present
    EXPECT_FALSE(broken([](std::vector<uint8_t>&) {}));
}

TEST(QlnSmp, GroupEntriesExpireAfterPeriodPlusFiveSeconds) {
    Smp s;
    std::vector<uint8_t> pkt = smp_packet(80, 1, 3);
    qln_measure_ctx c = s.ctx(0, 0);
    qln_smp_ingress_handle(0x1000, pkt.data(), 1500, 48, &c);
    qln_timer_cycle();
    ASSERT_NE(qln_smp_group_stats_lookup(80, 1), nullptr);
    Harness::Advance(7999000);
    qln_timer_cycle();
    EXPECT_NE(qln_smp_group_stats_lookup(80, 1), nullptr);
    Harness::Advance(2000);
    qln_timer_cycle();
    qln_timer_cycle();
    EXPECT_EQ(qln_smp_group_stats_lookup(80, 1), nullptr);
    // Entries still alive at the end are freed with the state (the sanitizer run checks it).
    for (uint8_t gnum = 0; gnum < 5; ++gnum) {
        std::vector<uint8_t> p = smp_packet(81, gnum, 2);
        qln_smp_ingress_handle(0x1000, p.data(), 1500, 48, &c);
    }
}

// Times come from the peer and from other nodes: any 32-bit value must leave
// the sums defined, and times no path has end the report, counted.
TEST(QlnSmp, ForeignTimesAtTheirExtremesKeepTheSumsDefined) {
    Smp s;
    set_ha_callback_func(record_report);
    // Two sampled packets whose sender stamps lie almost 2^31 units behind and ahead of now.
    uint32_t now = static_cast<uint32_t>(util_get_cur_time_us(0) / 100);
    for (uint32_t stamp : {now - 0x7FFF0000u, now + 0x7FFF0000u}) {
        std::vector<uint8_t> p = smp_packet(90, 2, 2);
        put32(&p[24], stamp);
        qln_measure_ctx c = s.ctx(0, 0);
        qln_smp_ingress_handle(0x1000, p.data(), 1500, 48, &c);
    }
    qln_smp_group* g = qln_smp_group_stats_lookup(90, 2);
    ASSERT_NE(g, nullptr);
    EXPECT_GT(g->stats.max_delay, 0x7FF00000);
    EXPECT_LT(g->stats.min_delay, -0x7FF00000);
    // The QoS block of the next ETP chunk carries the whole spread.
    std::vector<uint8_t> etp = etp_head(90, 2);
    add_chunk(etp, std::vector<uint8_t>(8, 0));
    etp[24] = 0x01;
    etp[25] = 2;
    etp.resize(1500);
    qln_measure_ctx tx = s.ctx(1, 2);
    tx.stage = 1;
    ASSERT_EQ(qln_smp_egress_handle(etp.data(), 1500, 32, &tx), 84u);
    EXPECT_GE(get32(&etp[32 + 36 + 8]), 0xFFFD0000u);

    // SFU chunks whose process times add up past 32 bits: no report, one refusal.
    auto sfu = [](int32_t process) {
        std::vector<uint8_t> c = node_chunk(0x11, 10, 10, 10);
        put32(&c[36 + 36], static_cast<uint32_t>(process));
        put32(&c[36 + 40], static_cast<uint32_t>(process));
        return c;
    };
    const struct {
        int32_t process;
        bool reported;
    } cases[] = {{0x70000000, false}, {-0x70000000, false}, {0x10000000, true}};
    uint8_t group = 10;
    for (const auto& k : cases) {
        std::vector<uint8_t> p = etp_head(91, group++);
        add_chunk(p, sfu(k.process));
        size_t len = p.size();
        p.resize(1500);
        size_t before = g_reports.size();
        uint64_t refused = g_smp_info.refused_reports;
        qln_measure_ctx rx = s.ctx(0, 0);
        EXPECT_EQ(qln_smp_ingress_handle(0x2000, p.data(), 1500, static_cast<uint32_t>(len), &rx), 76u);
        EXPECT_EQ(g_reports.size() == before + 1, k.reported) << k.process;
        EXPECT_EQ(g_smp_info.refused_reports, refused + (k.reported ? 0 : 1)) << k.process;
    }
    EXPECT_TRUE(Harness::Has("etp delays out of range, stream 91, group 10"));
    EXPECT_NE(g_reports.back().kv["e2e_delay"].find("536870913"), std::string::npos) << g_reports.back().kv["e2e_delay"];
}

// Fresh streams cost the receiver an entry and a timer each: a share per
// sender address and a bound for all, beyond which they are refused and
// counted, while groups already known go on being measured.
TEST(QlnSmp, GroupTableIsBoundedInAllAndPerSender) {
    Smp s;
    auto from = [](uint32_t ip, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        return a;
    };
    uint64_t next_uid = 1000;
    std::vector<uint8_t> pkt = smp_packet(0, 0, 10);
    pkt.resize(1500);
    auto fresh = [&](const sockaddr_in& peer, uint32_t n) {
        qln_measure_ctx c = s.ctx(0, 0);
        c.peer = reinterpret_cast<const sockaddr*>(&peer);
        for (uint32_t i = 0; i < n; ++i, ++next_uid) {
            put32(&pkt[4], static_cast<uint32_t>(next_uid >> 32));
            put32(&pkt[8], static_cast<uint32_t>(next_uid));
            pkt[12] = static_cast<uint8_t>(next_uid);
            qln_smp_ingress_handle(0x1000, pkt.data(), 1500, 48, &c);
        }
    };
    const sockaddr_in stranger = from(0xC6336409, 4000);
    const sockaddr_in otherPort = from(0xC6336409, 4001);
    const sockaddr_in otherHost = from(0xC633640A, 4000);
    const auto* strangerAddr = reinterpret_cast<const sockaddr*>(&stranger);

    fresh(stranger, 1);
    const uint64_t known = next_uid - 1;
    fresh(stranger, QLN_SMP_MAX_GROUPS_PER_SENDER - 1 + 500);
    EXPECT_EQ(g_smp_info.refused_groups, 500u);
    EXPECT_EQ(qln_smp_sender_groups(strangerAddr), static_cast<uint32_t>(QLN_SMP_MAX_GROUPS_PER_SENDER));
    EXPECT_EQ(g_smp_info.group_count, static_cast<uint32_t>(QLN_SMP_MAX_GROUPS_PER_SENDER));
    // A group made before the share ran out is still measured.
    {
        qln_measure_ctx c = s.ctx(0, 0);
        c.peer = strangerAddr;
        std::vector<uint8_t> p = smp_packet(known, static_cast<uint8_t>(known), 10);
        qln_smp_ingress_handle(0x1000, p.data(), 1500, 48, &c);
        qln_smp_group* g = qln_smp_group_stats_lookup(known, static_cast<uint8_t>(known));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->stats.pkts_out, 2u);
        EXPECT_TRUE(checksum_ok(p, 48));
    }
    // Another port of the same host shares its share; another host has one of its own,
    // an IPv6 site one per /64 prefix; up to the bound for all.
    fresh(otherPort, 1);
    EXPECT_EQ(g_smp_info.refused_groups, 501u);
    fresh(otherHost, 1);
    EXPECT_EQ(g_smp_info.refused_groups, 501u);
    sockaddr_in6 site{};
    site.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:1:2::1", &site.sin6_addr);
    {
        qln_measure_ctx c = s.ctx(0, 0);
        c.peer = reinterpret_cast<const sockaddr*>(&site);
        for (int i = 0; i < 3; ++i, ++next_uid) {
            site.sin6_addr.s6_addr[15] = static_cast<uint8_t>(i);  // another host of the site
            std::vector<uint8_t> p = smp_packet(next_uid, static_cast<uint8_t>(next_uid), 10);
            qln_smp_ingress_handle(0x1000, p.data(), 1500, 48, &c);
        }
        EXPECT_EQ(qln_smp_sender_groups(c.peer), 3u);
    }
    // An IPv4 host seen through a dual-stack socket is that host: the stranger's share
    // is spent, another mapped host has its own.
    for (const auto& [mapped, refusedAfter] : {std::pair{"::ffff:198.51.100.9", 502u}, {"::ffff:198.51.100.11", 502u}}) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, mapped, &v6.sin6_addr);
        qln_measure_ctx c = s.ctx(0, 0);
        c.peer = reinterpret_cast<const sockaddr*>(&v6);
        std::vector<uint8_t> p = smp_packet(next_uid, static_cast<uint8_t>(next_uid), 10);
        ++next_uid;
        qln_smp_ingress_handle(0x1000, p.data(), 1500, 48, &c);
        EXPECT_EQ(g_smp_info.refused_groups, refusedAfter) << mapped;
    }
    const sockaddr_in mappedHost = from(0xC633640B, 1);
    EXPECT_EQ(qln_smp_sender_groups(reinterpret_cast<const sockaddr*>(&mappedHost)), 1u);
    uint32_t senders = 2;
    while (g_smp_info.group_count + QLN_SMP_MAX_GROUPS_PER_SENDER <= QLN_SMP_MAX_GROUPS)
        fresh(from(0x0A000000 + senders, 5000), QLN_SMP_MAX_GROUPS_PER_SENDER), ++senders;
    fresh(from(0x0A000000 + senders, 5000), QLN_SMP_MAX_GROUPS);
    EXPECT_EQ(g_smp_info.group_count, static_cast<uint32_t>(QLN_SMP_MAX_GROUPS));
    const uint64_t refused = g_smp_info.refused_groups;
    fresh(from(0x0A0000FF, 6000), 10);
    EXPECT_EQ(g_smp_info.refused_groups, refused + 10);

    // Expiry gives the shares back.
    qln_timer_cycle();
    Harness::Advance(16000000);
    qln_timer_cycle();
    qln_timer_cycle();
    EXPECT_EQ(g_smp_info.group_count, 0u);
    EXPECT_EQ(qln_smp_sender_groups(strangerAddr), 0u);
    fresh(otherPort, 1);
    EXPECT_EQ(qln_smp_sender_groups(strangerAddr), 1u);
    EXPECT_EQ(g_smp_info.refused_groups, refused + 10);
}

// Groups that expire at the cap and come back, round after round: every entry
// gives back its slot, its sender's share, its timer and the timer's place in
// the index, and the table takes the same streams again as fresh ones.
TEST(QlnSmp, ChurnAtTheCapGivesBackEverySlotAndTimer) {
    Smp s;
    util_log_set_lvl(UTIL_LOG_WARN);  // the log kept in memory is not the table's
    constexpr uint32_t kHosts = QLN_SMP_MAX_GROUPS / QLN_SMP_MAX_GROUPS_PER_SENDER;
    constexpr uint32_t kPerHost = QLN_SMP_MAX_GROUPS_PER_SENDER + 50;
    std::vector<uint8_t> pkt = smp_packet(0, 0, 1);
    pkt.resize(1500);
    auto* senders = static_cast<std::unordered_map<std::string, uint32_t>*>(g_smp_info.senders);
    auto* index = static_cast<std::map<int64_t, hlist_node*>*>(g_qln_timers->index);
    ASSERT_NE(senders, nullptr);
    ASSERT_NE(index, nullptr);
    size_t heldAfterFirst = 0;
    for (int round = 0; round < 4; ++round) {
        const uint64_t refused = g_smp_info.refused_groups;
        // One more host than the table holds shares for: its streams are all refused.
        for (uint32_t h = 0; h <= kHosts; ++h) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(0x0A010000u + h);
            qln_measure_ctx c = s.ctx(0, 0);
            c.peer = reinterpret_cast<const sockaddr*>(&a);
            for (uint32_t i = 0; i < kPerHost; ++i) {
                const uint64_t uid = (static_cast<uint64_t>(h) << 32 | i) * 0x9E3779B97F4A7C15ull;
                put32(&pkt[4], static_cast<uint32_t>(uid >> 32));
                put32(&pkt[8], static_cast<uint32_t>(uid));
                pkt[12] = static_cast<uint8_t>(i);
                pkt[13] = static_cast<uint8_t>(1 + (h + i) % 240);
                qln_smp_ingress_handle(0x1000, pkt.data(), 1500, 48, &c);
                // Half way through the first host, in later rounds: the streams of the round
                // before are fresh again, not what they measured.
                if (round > 0 && h == 0 && i == 0) {
                    qln_smp_group* g = qln_smp_group_stats_lookup(uid, 0);
                    ASSERT_NE(g, nullptr);
                    EXPECT_EQ(g->stats.pkts_out, 1u) << round;
                }
            }
        }
        qln_timer_cycle();
        EXPECT_EQ(g_smp_info.group_count, static_cast<uint32_t>(QLN_SMP_MAX_GROUPS)) << round;
        EXPECT_EQ(g_smp_info.refused_groups - refused, uint64_t{kHosts} * 50 + kPerHost) << round;
        EXPECT_EQ(senders->size(), size_t{kHosts}) << round;
        EXPECT_EQ(g_qln_timers->active.count, static_cast<uint32_t>(QLN_SMP_MAX_GROUPS)) << round;
        EXPECT_EQ(index->size(), size_t{240}) << round;  // one place a period: all started at one time
        // The longest period and its five seconds pass: all of it goes, timers with it.
        Harness::Advance(246000000);
        for (int i = 0; i < 3 && g_qln_timers->active.first != nullptr; ++i) qln_timer_cycle();
        qln_timer_cycle();
        EXPECT_EQ(g_smp_info.group_count, 0u) << round;
        EXPECT_TRUE(senders->empty()) << round;
        EXPECT_EQ(g_qln_timers->active.count, 0u) << round;
        EXPECT_EQ(g_qln_timers->expired.count, 0u) << round;
        EXPECT_EQ(g_qln_timers->commands.first, nullptr) << round;
        EXPECT_TRUE(index->empty()) << round;
        Harness::Clear();
        const size_t held = mallinfo2().uordblks;
        if (round == 0) heldAfterFirst = held;
        // What the allocator holds stays flat from round to round.
        EXPECT_LE(held, heldAfterFirst + 1024 * 1024) << round;
    }
}
