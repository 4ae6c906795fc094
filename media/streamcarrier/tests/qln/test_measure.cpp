/*
 * Tests a round-trip-time measuring service first on a recording send function and a virtual
 * clock, then its clock-offset estimator and TLV parser on direct input, and last its answers over
 * loopback UDP sockets. In the clock-driven tests a Terminal starts the service, Harness::Advance
 * moves time and Turn runs the due tasks. What the service sends lands in g_sent, from which
 * answer() makes the reply that goes back in through qln_hdl_measure_pkt. The recording variables
 * and g_sfu_measure_terminal are global, so two Terminals must not live at once.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qln_measure.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

// Builds the value most significant byte first, so it works on unaligned offsets and does not
// depend on the host's byte order.
uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
// Fills from p[7] down to p[0], low byte last, so be64 reads the same value back.
void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}
const sockaddr* sa(const void* p) { return static_cast<const sockaddr*>(p); }

struct Sent {
    int sock;
    std::vector<uint8_t> bytes;
    sockaddr_in to;
};
std::vector<Sent> g_sent;
// While nonzero, record_send fails with this errno and records nothing; it stays in force until a
// test sets it back to 0.
int g_send_errno = 0;

ssize_t record_send(int sock, const void* buf, size_t len, int, const struct sockaddr* to, socklen_t) {
    if (g_send_errno != 0) {
        errno = g_send_errno;
        return -1;
    }
    // The bytes are copied because the tests read them after the send call has returned.
    Sent s{sock, std::vector<uint8_t>(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len), {}};
    // Copies a sockaddr_in whatever the family, so targets in these tests must be IPv4.
    memcpy(&s.to, to, sizeof s.to);
    g_sent.push_back(s);
    return static_cast<ssize_t>(len);
}

// The terminal service on a recording send and the virtual clock.
struct Terminal {
    // As a member, the harness is built before the constructor body and destroyed after the
    // destructor body, so it outlives the service.
    Harness h;
    Terminal() {
        g_sent.clear();
        g_send_errno = 0;
        // The task system comes up before the service and goes down after it; the destructor
        // mirrors this order.
        util_task_init();
        EXPECT_EQ(qln_init_sfu_measure(record_send, nullptr), 0);
    }
    ~Terminal() {
        qln_destroy_sfu_measure();
        util_task_deinit();
    }
    static void Turn() { util_task_cycle(); }
};

// A response to the last request sent, as the SFU would answer it.
std::vector<uint8_t> answer(const Sent& req, uint32_t hlen) {
    // Drops the hlen header bytes, since qln_hdl_measure_pkt takes the body alone, with the header
    // passed separately as a qln_head.
    std::vector<uint8_t> body(req.bytes.begin() + hlen, req.bytes.end());
    // Bytes 8 to 15 carry the request's begin time in microseconds. A begin time of 1000000 gives
    // a receive time of 1000100 and a send time of 1000200, as if the peer had held the request
    // for 100 us.
    put64(&body[48], be64(&body[8]) + 100);
    put64(&body[56], be64(&body[8]) + 200);
    return body;
}

qln_head resp_head() {
    qln_head h{};
    h.flags = 0x0014;
    h.family = AF_INET;
    // Stamped when called, so it must be made after the request was sent; otherwise the response
    // would seem to arrive before its request.
    h.recv_time_us = static_cast<uint64_t>(util_get_cur_time_us(0));
    return h;
}

}  // namespace

TEST(QlnSfuMeasure, RequestsEveryPeriodUntilAHundredGoUnanswered) {
    Terminal t;
    sockaddr_in target = v4("10.0.0.9", 8000), local = v4("127.0.0.1", 4000);
    qln_sfu_rtt_info info{};
    EXPECT_EQ(qln_get_rtt_to_sfu_inner(&info), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);  // no family yet
    // Without a target the task has nowhere to send, so this turn must leave g_sent empty.
    Terminal::Turn();
    EXPECT_TRUE(g_sent.empty());
    qln_set_sfu_measure_info_by_tx(5, sa(&target), sa(&local));
    Terminal::Turn();
    ASSERT_EQ(g_sent.size(), 1u);
    // This reference points into g_sent, so it is only good until a later turn records another
    // request and may move the vector's storage.
    const Sent& r = g_sent[0];
    ASSERT_EQ(r.bytes.size(), 32u + 64u);
    EXPECT_EQ(r.sock, 5);
    EXPECT_EQ(r.to.sin_port, target.sin_port);
    EXPECT_EQ(r.bytes[0], 0x00);
    EXPECT_EQ(r.bytes[3], 0x12);
    const uint8_t* body = r.bytes.data() + 32;
    EXPECT_EQ(body[0], 0x02);
    EXPECT_EQ(body[1], 0x03);
    EXPECT_EQ(body[32], AF_INET);
    EXPECT_EQ(body[33], 3);
    EXPECT_EQ(body[39], 1);  // first run
    EXPECT_EQ(qln_get_rtt_to_sfu_inner(&info), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    // The period is 3000000 us: at 2999000 nothing is due yet, and the 1000 us added below
    // complete it.
    Harness::Advance(2999000);
    Terminal::Turn();
    EXPECT_EQ(g_sent.size(), 1u);
    Harness::Advance(1000);
    Terminal::Turn();
    EXPECT_EQ(g_sent.size(), 2u);
    // Two requests are out already, so 98 more periods bring the total to exactly 100.
    for (int i = 0; i < 98; ++i) {
        Harness::Advance(3000000);
        Terminal::Turn();
    }
    EXPECT_EQ(g_sent.size(), 100u);
    // One more period sends no 101st request; it stops the service, and the RTT query turns from
    // EINPROGRESS to ESHUTDOWN.
    Harness::Advance(3000000);
    Terminal::Turn();
    EXPECT_EQ(g_sent.size(), 100u);
    EXPECT_TRUE(Harness::Has("no response after 100 measure, stop measure"));
    EXPECT_EQ(qln_get_rtt_to_sfu_inner(&info), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
}

TEST(QlnSfuMeasure, ResponsesCountOnlyFromTheTargetWithItsSequence) {
    Terminal t;
    sockaddr_in target = v4("10.0.0.9", 8000), local = v4("127.0.0.1", 4000);
    qln_set_sfu_measure_info_by_tx(5, sa(&target), sa(&local));
    Terminal::Turn();
    // A second unanswered request raises req_cnt to 2, so a wrongly accepted response would show
    // as a reset to 0.
    Harness::Advance(3000000);
    Terminal::Turn();
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sfu_measure_terminal.req_cnt, 2);
    std::vector<uint8_t> good = answer(g_sent[1], 32);
    qln_head head = resp_head();

    std::vector<uint8_t> wrongSeq = good;
    // Byte 39 is the low byte of the sequence; flipping one bit makes it differ from the request's
    // while the rest stays valid.
    wrongSeq[39] ^= 0x40;
    sockaddr_in otherPort = v4("10.0.0.9", 8001), otherAddr = v4("10.0.0.8", 8000);
    std::vector<uint8_t> future = good;
    // Puts the begin time 5 s ahead of the present clock, which no genuine echo of an earlier
    // request can carry.
    put64(&future[8], static_cast<uint64_t>(util_get_cur_time_us(0)) + 5000000);
    const struct {
        const char* name;
        const std::vector<uint8_t>* body;
        const sockaddr_in* from;
    } ignored[] = {
        {"wrong sequence", &wrongSeq, &target},
        {"other port", &good, &otherPort},
        {"other address", &good, &otherAddr},
        {"begin time ahead", &future, &target},
    };
    qln_sfu_rtt_info info{};
    // These run before the good response, because that one clears req_cnt and makes an RTT
    // available, after which an ignored packet could no longer be told from an accepted one.
    for (const auto& c : ignored) {
        qln_hdl_measure_pkt(5, &head, c.body->data(), 64, sa(c.from));
        EXPECT_EQ(g_sfu_measure_terminal.req_cnt, 2) << c.name;
        EXPECT_EQ(qln_get_rtt_to_sfu_inner(&info), -1) << c.name;
        EXPECT_EQ(errno, EINPROGRESS) << c.name;
    }
    EXPECT_TRUE(Harness::Has("recv measure package begin_time err"));
    EXPECT_TRUE(Harness::Has("mot match recv sequence"));

    qln_hdl_measure_pkt(5, &head, good.data(), 64, sa(&target));
    // An accepted response clears the whole count of unanswered requests, not just one of them.
    EXPECT_EQ(g_sfu_measure_terminal.req_cnt, 0);
    ASSERT_EQ(qln_get_rtt_to_sfu_inner(&info), 0);
    EXPECT_EQ(info.family, AF_INET);
    EXPECT_EQ(info.addr[0], ntohl(target.sin_addr.s_addr));
    EXPECT_LT(info.rtt_ms, 5000u);
    int32_t off = 99;
    EXPECT_EQ(qln_get_offset(sa(&target), &off), 0);
    // The offset is looked up by address and port together: the same host on port 8001 has none.
    EXPECT_EQ(qln_get_offset(sa(&otherPort), &off), -1);

    // A stop request from the target ends the service.
    std::vector<uint8_t> stop = good;
    // Byte 35 is the stop field; nonzero in a packet from the target, it shuts the service down
    // although an RTT was already known.
    stop[35] = 1;
    qln_hdl_measure_pkt(5, &head, stop.data(), 64, sa(&target));
    EXPECT_EQ(qln_get_rtt_to_sfu_inner(&info), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_TRUE(Harness::Has("peer sfu request says stop measure"));
}

TEST(QlnSfuMeasure, SendErrorsPauseUntilTheTargetChanges) {
    Terminal t;
    sockaddr_in target = v4("10.0.0.9", 8000), next = v4("10.0.0.10", 8000), local = v4("127.0.0.1", 4000);
    for (int err : {EBADF, ENETUNREACH}) {
        g_sent.clear();
        // Each pass sets a target different from the one before, since the pause left by EBADF
        // would otherwise keep the ENETUNREACH send from being tried.
        qln_set_sfu_measure_info_by_tx(5, sa(err == EBADF ? &target : &next), sa(&local));
        g_send_errno = err;
        Terminal::Turn();
        g_send_errno = 0;
        // More than three periods go by with sending working again, so an empty g_sent shows that
        // time alone does not lift the pause.
        Harness::Advance(10000000);
        Terminal::Turn();
        EXPECT_TRUE(g_sent.empty()) << err;
        EXPECT_EQ(g_sfu_measure_terminal.stopped_by_err, 1) << err;
    }
    qln_set_sfu_measure_info_by_tx(5, sa(&target), sa(&local));
    Terminal::Turn();
    EXPECT_EQ(g_sent.size(), 1u);
    // Other errors only skip the one request.
    g_send_errno = EPERM;
    Harness::Advance(3000000);
    Terminal::Turn();
    g_send_errno = 0;
    // The clock is not advanced here: a request that failed with EPERM does not use up its period,
    // and the next turn sends at once.
    Terminal::Turn();
    EXPECT_EQ(g_sent.size(), 2u);
}

TEST(QlnSfuMeasure, ClockOffsetEstimator) {
    qln_clock_skew e{};
    qln_probe_clock_skew_put(12345, &e);
    // The offset is kept in units of 100 us, with the remainder dropped: 12345 gives 123.
    EXPECT_EQ(e.offset, 123);
    qln_probe_clock_skew_put(12545, &e);
    EXPECT_EQ(e.offset, 124);  // mean 12445
    // Adds 17 samples, making 19 in all. The sum is 41890, the mean 2204 and the offset 22, still
    // a plain mean with the far samples included.
    for (int i = 2; i < 19; ++i) qln_probe_clock_skew_put(1000, &e);
    EXPECT_EQ(e.offset, (12345 + 12545 + 17 * 1000) / 19 / 100);
    // The 20th sample: the two far samples are filtered out.
    qln_probe_clock_skew_put(1000, &e);
    // The 18 samples of 1000 that remain give 10; with the two far ones the mean would be 2144 and
    // the offset 21.
    EXPECT_EQ(e.offset, 10);
    EXPECT_EQ(e.filled, 1);
    // Fixed for the next 19 samples, whatever they are.
    for (int i = 0; i < 19; ++i) {
        qln_probe_clock_skew_put(-500000, &e);
        EXPECT_EQ(e.offset, 10);
    }
    // This is the twentieth sample of -500000, a full set, so the offset is worked out anew:
    // -500000 / 100 = -5000.
    qln_probe_clock_skew_put(-500000, &e);
    EXPECT_EQ(e.offset, -5000);
    // sample = (t2 + t3 - t1 - t4) / 2
    qln_clock_skew one{};
    // (51000 + 51200 - 1000 - 1400) / 2 = 49900, which is 499 in units of 100.
    qln_set_timestamp_from_body(1000, 51000, 51200, 1400, &one);
    EXPECT_EQ(one.offset, 499);
}

TEST(QlnSfuMeasure, TlvBlocks) {
    // Puts the 4-byte block header, whose first byte is the version, in front of the joined TLVs.
    auto block = [](std::vector<std::vector<uint8_t>> tlvs) {
        std::vector<uint8_t> b = {3, 1, 0, 0};
        for (auto& t : tlvs) b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    // len counts the type and length bytes too, so it must be at least 2. Each value byte equals
    // its own index, which makes the parsed fields predictable.
    auto tlv = [](uint8_t type, uint8_t len) {
        std::vector<uint8_t> t(len, 0);
        t[0] = type;
        t[1] = len;
        for (size_t i = 2; i < len; ++i) t[i] = static_cast<uint8_t>(i);
        return t;
    };
    // On success the result is the whole block length, such as 4 + 6 + 4 = 14, and found has bit 1
    // << type set for each TLV that was used. Type 2 is skipped without a bit.
    const struct {
        const char* name;
        std::vector<uint8_t> b;
        int result;
        uint8_t found;
    } cases[] = {
        {"timestamps", block({tlv(1, 34)}), 38, 1 << 1},
        {"timestamps of 33 bytes", block({tlv(1, 33), tlv(2, 3)}), -1, 0},
        {"timestamps of 32 bytes", block({tlv(1, 32)}), -1, 0},
        {"ignored type 2 and value 3", block({tlv(2, 6), tlv(3, 4)}), 14, 1 << 3},
        {"kestrin info too short", block({tlv(4, 16)}), -1, 0},
        {"kestrin info and type 5", block({tlv(4, 18), tlv(5, 14)}), 36, (1 << 4) | (1 << 5)},
        {"type 5 too short", block({tlv(5, 12)}), -1, 0},
        {"wrong block version", [&] { auto b = block({tlv(2, 2)}); b[0] = 2; return b; }(), -1, 0},
        {"list not filling the block", [&] { auto b = block({tlv(2, 4)}); b.push_back(7); return b; }(), -1, 0},
        {"too short", {3, 1, 0, 0, 2}, -1, 0},
    };
    for (const auto& c : cases) {
        qln_measure_tlv_rec rec{};
        EXPECT_EQ(qln_parse_measure_tlv_block(c.b.data(), static_cast<uint32_t>(c.b.size()), &rec), c.result) << c.name;
        // A refused block is judged by its -1 alone; its found column is not compared.
        if (c.result > 0) {
            EXPECT_EQ(rec.found, c.found) << c.name;
        }
    }
    qln_measure_tlv_rec rec{};
    auto b = block({tlv(1, 34), tlv(3, 4)});
    ASSERT_GT(qln_parse_measure_tlv_block(b.data(), static_cast<uint32_t>(b.size()), &rec), 0);
    // The first timestamp is value bytes 2 to 9, read big-endian. Four of them take 32 bytes,
    // hence the TLV length of 34.
    EXPECT_EQ(rec.ts[0], 0x0203040506070809ull);
    // Two big-endian bytes in hundredths: 0x0203 is 515, so the value is 5.15.
    EXPECT_DOUBLE_EQ(rec.value3, (0x02 << 8 | 0x03) / 100.0);
}

// Requests arriving over a real socket are answered to the datagram's sender.
TEST(QlnSfuMeasure, AnswersRequestsOnRealSockets) {
    Harness h;
    util_task_init();
    ASSERT_EQ(qln_init_sfu_measure(::sendto, ::getsockname), 0);
    // The value must come back in byte 35 of each reply, checked below.
    qln_set_stop_measure(7);
    int sdk = socket(AF_INET, SOCK_DGRAM, 0), far = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick free ports, which getsockname then reads back for building the
    // requests.
    sockaddr_in any = v4("127.0.0.1", 0);
    ASSERT_EQ(bind(sdk, sa(&any), sizeof any), 0);
    ASSERT_EQ(bind(far, sa(&any), sizeof any), 0);
    sockaddr_in sdkAddr{}, farAddr{};
    socklen_t l = sizeof sdkAddr;
    getsockname(sdk, reinterpret_cast<sockaddr*>(&sdkAddr), &l);
    // getsockname overwrites the length with the size it stored, so it is set again before the
    // second call.
    l = sizeof farAddr;
    getsockname(far, reinterpret_cast<sockaddr*>(&farAddr), &l);

    // Covers a full body, a longer one, one too short for the last two timestamps but at least 40
    // bytes, and one below 40, which gets no reply.
    for (uint32_t bodyLen : {64u, 80u, 50u, 39u}) {
        uint8_t req[256];
        uint32_t n = qln_build_sfu_measure(req, sizeof req, sa(&farAddr), sa(&sdkAddr), 42);
        ASSERT_EQ(n, 96u);
        req[8] = 0;
        req[9] = static_cast<uint8_t>(bodyLen);  // payload_len
        // Fills the space after the built request with a nonzero pattern, so request bytes copied
        // into the tail of the 80-byte reply would show up.
        memset(req + 96, 0xEE, sizeof req - 96);
        uint32_t total = 32 + bodyLen;
        // The call takes a non-const address, so each round hands it a fresh copy and farAddr
        // stays intact.
        sockaddr_in sender = farAddr;
        qln_head head{};
        uint64_t before = static_cast<uint64_t>(util_get_cur_time_us(0));
        EXPECT_EQ(qln_chk_and_parse_pkt_head(sdk, req, total, reinterpret_cast<sockaddr*>(&sender), &head, 0),
                  static_cast<uint32_t>(QLN_SDK_PKT));
        pollfd p{far, POLLIN, 0};
        // When silence is expected the wait always runs its full length, so it is kept to 100 ms;
        // the 2000 ms is only an upper limit for a reply.
        int ready = poll(&p, 1, bodyLen < 40 ? 100 : 2000);
        if (bodyLen < 40) {
            EXPECT_EQ(ready, 0) << bodyLen;
            continue;
        }
        ASSERT_EQ(ready, 1) << bodyLen;
        uint8_t out[512];
        ssize_t got = recv(far, out, sizeof out, 0);
        // Bodies of 64 bytes or more are answered at the same length, shorter ones with 40: a
        // 50-byte request gets 32 + 40 = 72 bytes.
        uint32_t replyBody = bodyLen >= 64 ? bodyLen : 40;
        ASSERT_EQ(got, static_cast<ssize_t>(32 + replyBody)) << bodyLen;
        EXPECT_EQ(out[3], 0x14);
        EXPECT_EQ(out[9], replyBody);
        // Turned round: the reply goes from the request's destination to its source.
        EXPECT_EQ(memcmp(out + 20, req + 22, 2), 0);
        EXPECT_EQ(memcmp(out + 22, req + 20, 2), 0);
        EXPECT_EQ(memcmp(out + 24, req + 28, 4), 0);
        const uint8_t* b = out + 32;
        // The first 34 bytes, including the begin time, are echoed unchanged so that the requester
        // can match the reply.
        EXPECT_EQ(memcmp(b, req + 32, 34), 0) << bodyLen;
        EXPECT_EQ(b[34], 0);
        EXPECT_EQ(b[35], 7);
        if (bodyLen >= 64) {
            // Only replies of at least 64 bytes have room for the receive and send times, which
            // end at byte 63.
            uint64_t t2 = be64(b + 48), t3 = be64(b + 56);
            EXPECT_GE(t2, before);
            EXPECT_GE(t3, t2);
            for (uint32_t i = 64; i < bodyLen; ++i) EXPECT_EQ(b[i], 0) << i;
        }
    }
    close(sdk);
    close(far);
    qln_destroy_sfu_measure();
    util_task_deinit();
}
