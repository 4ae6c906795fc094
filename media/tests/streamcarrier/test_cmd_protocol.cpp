// The command protocol byte for byte: packets and TLV areas as tables, round
// trips over every switched (kind, type), the refusals, and tshark's reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcap_util.h"
#include "queltoAdapter/RtcCmdProtocol.h"
#include "sc_test_support.h"

using streamCarrier::CmdMsgInfo;
using streamCarrier::InternalCmdNotifyBitrate;
using streamCarrier::QueltoCmdTlv;
using streamCarrier::RtcCmdProtocol;

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a spaced hex string into bytes. Characters that are not hex digits are skipped, so spaces
// may fall anywhere: "90 68 1234" gives the four bytes 90 68 12 34. An unpaired last digit is
// dropped.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Lowercase and without separators, so that a failed comparison prints both packets as readable
// strings.
std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// The bytes are the value as it lies in host memory, before any switch to network order: on a
// little-endian machine {0x34, 0x12} is the 16-bit number 0x1234. The copy has no bound of its
// own, so the value must fit the entry's data array, and its length must fit one byte.
QueltoCmdTlv Entry(uint8_t type, const Bytes& value)
{
    QueltoCmdTlv e;
    e.type = type;
    e.length = static_cast<uint8_t>(value.size());
    std::memcpy(e.value.data, value.data(), value.size());
    return e;
}

// Builds into a buffer of exactly `capacity` bytes, so that the address
// sanitizer sees any write past it.
Bytes BuildExact(RtcCmdProtocol& p, CmdMsgInfo& m, unsigned capacity, int& result)
{
    std::vector<uint8_t> buf(capacity);
    result = p.Build(buf.data(), capacity, m);
    if (result > 0) {
        buf.resize(static_cast<size_t>(result));
    }
    return buf;
}

// Every test starts from a freshly initialised protocol whose SSRC is cafef00d, the value seen in
// the expected packets. The clock is a fake, so timestamps move only when a test advances it.
class CmdProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { proto.Init(0xCAFEF00D); }
    sctest::FakeClock clock;
    sctest::LogCapture log;
    RtcCmdProtocol proto;
};

// One message to build. Entry values are given in host order, while the expected text is in wire
// order.
struct BuildCase {
    const char* name;
    uint8_t kind;
    std::vector<QueltoCmdTlv> entries;
    std::string payload;
    std::string expected;  // the whole packet
};

TEST_F(CmdProtocolTest, BuildsPacketsByteForByte)
{
    // Each packet is a 12-byte RTP header, the profile 1000, the extension length in 32-bit words,
    // the entries, zero padding and then the payload. For example, type 128 with 9 bytes takes 2 +
    // 9 = 11 bytes, so one zero is added and the length is 12 / 4 = 3 words. Padding counts
    // towards the extension length, not towards the entry's own length byte.
    const std::vector<BuildCase> cases = {
        {"one 4-byte entry: extension length 1, no padding", 104, {Entry(1, {1, 0})}, "",
         "90 68 1234 00000000 cafef00d 1000 0001 01020100"},
        {"an 11-byte entry padded to 12", 0, {Entry(128, {1, 2, 3, 4, 5, 6, 7, 8, 9})}, "ab",
         "90 00 1234 00000000 cafef00d 1000 0003 8009010203040506070809 00 6162"},
        {"no entries: extension of length 0", 99, {}, "xyz", "90 63 1234 00000000 cafef00d 1000 0000 78797a"},
        {"64-bit values go big-endian", 0, {Entry(8, {8, 7, 6, 5, 4, 3, 2, 1})}, "",
         "90 00 1234 00000000 cafef00d 1000 0003 0808 0102030405060708 0000"},
        {"bitrate report: 16-bit then 32-bit", 104, {Entry(2, {0x34, 0x12, 0x78, 0x56, 0x34, 0x12})}, "",
         "90 68 1234 00000000 cafef00d 1000 0002 0206 1234 12345678"},
        {"unswitched type keeps its bytes on the way out", 104, {Entry(8, {1, 2, 3, 4, 5, 6, 7, 8})}, "",
         "90 68 1234 00000000 cafef00d 1000 0003 0808 0102030405060708 0000"},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        CmdMsgInfo m;
        m.kind = c.kind;
        m.sequence = 0x1234;
        m.timestamp = 0;
        m.ssrc = 0xCAFEF00D;
        m.entries.assign(c.entries.begin(), c.entries.end());
        // The message holds a non-const pointer to its payload, so the case's const string is
        // copied; the copy must outlive the builds below.
        std::string payload = c.payload;
        m.payload = payload.empty() ? nullptr : reinterpret_cast<uint8_t*>(&payload[0]);
        m.payloadLen = static_cast<uint32_t>(payload.size());
        const Bytes want = Hex(c.expected);
        int n = 0;
        // The capacity equals the expected size, so this also proves that an exact fit is
        // accepted.
        Bytes got = BuildExact(proto, m, static_cast<unsigned>(want.size()), n);
        ASSERT_EQ(n, static_cast<int>(want.size()));
        EXPECT_EQ(ToHex(got), ToHex(want));
        // The caller's entries keep their host-order values: a second build is identical.
        got = BuildExact(proto, m, static_cast<unsigned>(want.size()), n);
        EXPECT_EQ(ToHex(got), ToHex(want));
        // One byte less does not fit and writes nothing past the buffer.
        (void)BuildExact(proto, m, static_cast<unsigned>(want.size() - 1), n);
        EXPECT_EQ(n, -1);
    }
}

// BuildTlv returns the bare sum of the entries: (2 + 2) + (2 + 8) = 14 bytes. Rounding up to whole
// words is not part of it, as the same two entries take 16 bytes in a full packet.
TEST_F(CmdProtocolTest, BuildTlvOneByteShortWritesNothingPastItsBuffer)
{
    std::list<QueltoCmdTlv> entries = {Entry(1, {1, 0}), Entry(21, {1, 2, 3, 4, 5, 6, 7, 8})};
    Bytes guard(32, 0xEE);
    EXPECT_EQ(proto.BuildTlv(guard.data(), 14, 99, entries), 14);
    EXPECT_EQ(ToHex(guard.data(), 14), "010201001508" "0807060504030201");
    Bytes small(32, 0xEE);
    // With 13 bytes the 4-byte entry fits and the 10-byte one does not, hence the numbers 10, 14
    // and 13 in the log line. Only the bytes from 13 on are checked, because the first entry may
    // already have been written.
    EXPECT_EQ(proto.BuildTlv(small.data(), 13, 99, entries), -1);
    EXPECT_EQ(ToHex(small.data() + 13, 19), std::string(38, 'e'));
    EXPECT_EQ(log.Count("#Quick-cmd:BuildTlv fail, tlvLen: 10, wantLen:14, bufMaxLen:13"), 1u);
    // A capacity below the fixed header is refused before anything is written.
    Bytes header(15, 0xEE);
    CmdMsgInfo m;
    EXPECT_EQ(proto.Build(header.data(), 15, m), -1);
    EXPECT_EQ(ToHex(header), std::string(30, 'e'));
    EXPECT_EQ(log.Count("#Quick-cmd:Build dataLen:15"), 1u);
}

TEST_F(CmdProtocolTest, StandardBuildersByteForByte)
{
    std::string hello = "hello";
    CmdMsgInfo ext;
    ext.payload = reinterpret_cast<uint8_t*>(&hello[0]);
    ext.payloadLen = 5;
    uint8_t buf[256];
    // The first build after Init sets time zero, so this packet has timestamp 0 whatever the clock
    // says. Its entries take 4 + 10 = 14 bytes and are padded to 16, which is 4 words.
    int n = proto.BuildExternalUserCmd(buf, sizeof(buf), 0x0102030405060708ull, ext, 7);
    EXPECT_EQ(ToHex(buf, static_cast<size_t>(n)),
              ToHex(Hex("90 63 0007 00000000 cafef00d 1000 0004 01020100 1508 0102030405060708 0000 68656c6c6f")));
    // The builder fills in the caller's message as well: kind and entries are set on return.
    EXPECT_EQ(ext.kind, 99);
    EXPECT_EQ(ext.entries.size(), 2u);

    // Timestamps are milliseconds since that first packet: 1234 is 0x4d2 in the packets that
    // follow.
    clock.AdvanceMs(1234);
    CmdMsgInfo user;
    // Type 8 is not switched for kind 104, so the id 0x1122334455667788 goes out in little-endian
    // host order, as 88 first. The type 21 value of the external command above does go out
    // big-endian.
    n = proto.BuildInternalUserCmd(buf, sizeof(buf), 0x1122334455667788ull, user);
    EXPECT_EQ(ToHex(buf, static_cast<size_t>(n)),
              ToHex(Hex("90 68 0000 000004d2 cafef00d 1000 0004 01020100 0808 8877665544332211 0000")));

    // Entries of types 1, 7 and 3 take 4 + 10 + 14 = 28 bytes, exactly 7 words, so there is no
    // padding.
    n = proto.BuildInternalBitrateNotify(buf, sizeof(buf), 0xA, 100, 200);
    EXPECT_EQ(ToHex(buf, static_cast<size_t>(n)),
              ToHex(Hex("90 68 0000 000004d2 cafef00d 1000 0007 01020100 0708 0000000000000000"
                        "030c 0000000a 00000064 000000c8")));
    const std::vector<InternalCmdNotifyBitrate> streams = {{1, 2, 3}, {4, 5, 6}};
    // One type 3 entry is written per stream: 4 + 10 + 14 + 14 = 42 bytes, padded to 44, which is
    // 11 words (0x0b). The type 7 value is now 1 because the single-stream notice before it took
    // 0; both builders draw on the same counter.
    n = proto.BuildUpAllStreamsBitrateNotify(buf, sizeof(buf), streams);
    EXPECT_EQ(ToHex(buf, static_cast<size_t>(n)),
              ToHex(Hex("90 68 0000 000004d2 cafef00d 1000 000b 01020100 0708 0000000000000001"
                        "030c 00000001 00000002 00000003 030c 00000004 00000005 00000006 0000")));
    // An empty list is refused with -1 and a log line; no notice without streams is built.
    EXPECT_EQ(proto.BuildUpAllStreamsBitrateNotify(buf, sizeof(buf), {}), -1);
    EXPECT_EQ(log.Count("#Quick-cmd:streams is empty and not notify sfu"), 1u);
}

// The builder's output is read back with Parse. On the third round the clock has moved 20 ms, so
// the timestamp is 20 and the type 7 entry, second in the list, holds 2.
TEST_F(CmdProtocolTest, FirstTimestampIsZeroAndNotifySequenceCounts)
{
    uint8_t buf[128];
    for (uint64_t i = 0; i < 3; ++i) {
        const int n = proto.BuildInternalBitrateNotify(buf, sizeof(buf), 1, 2, 3);
        ASSERT_GT(n, 0);
        CmdMsgInfo m;
        ASSERT_EQ(proto.Parse(buf, static_cast<unsigned>(n), m), 0);
        EXPECT_EQ(m.timestamp, 10u * i);
        ASSERT_EQ(m.entries.size(), 3u);
        auto seq = std::next(m.entries.begin());
        EXPECT_EQ(seq->type, 7);
        EXPECT_EQ(static_cast<uint64_t>(seq->value.u64.value), i);
        clock.AdvanceMs(10);
    }
    // Init starts both again.
    proto.Init(5);
    const int n = proto.BuildInternalBitrateNotify(buf, sizeof(buf), 1, 2, 3);
    CmdMsgInfo m;
    ASSERT_EQ(proto.Parse(buf, static_cast<unsigned>(n), m), 0);
    EXPECT_EQ(m.timestamp, 0u);
    EXPECT_EQ(static_cast<uint64_t>(std::next(m.entries.begin())->value.u64.value), 0u);
    EXPECT_EQ(m.ssrc, 5u);
}

// Every (kind, type) of the switch table through Build and Parse.
TEST_F(CmdProtocolTest, RoundTripOfEverySwitchedEntry)
{
    // The loop walks the table itself, so a newly added pair is covered without a change here,
    // provided its switch function gets the right length in the selection below.
    for (const auto& kind : streamCarrier::g_cmdhtonFunMap) {
        for (const auto& type : kind.second) {
            SCOPED_TRACE("kind " + std::to_string(kind.first) + " type " + std::to_string(type.first));
            QueltoCmdTlv e;
            e.type = type.first;
            // In memory this value has two fixed SSRC arrays; on the wire only the used SSRCs
            // follow the two count bytes. Two and three are used so that mixing up the counts
            // would show.
            if (type.second == &streamCarrier::InternCmdStartStopNotifySwitch) {
                e.value.startStop.pauseLen = 2;
                e.value.startStop.resumeLen = 3;
                for (uint32_t i = 0; i < 3; ++i) {
                    // The third pause slot lies beyond the count of 2. It is zero because the
                    // comparison below covers the whole value, unused slots included.
                    e.value.startStop.pauseSsrc[i] = i < 2 ? 0x10000000u + i : 0;
                    e.value.startStop.resumeSsrc[i] = 0x20000000u + i;
                }
                // Two count bytes and five SSRCs of 4 bytes: 22.
                e.length = 2 + 4 * 5;
            } else {
                // The length must match the fields that the function swaps: 6 is a 16-bit and a
                // 32-bit number, 12 is three 32-bit numbers, 16 is one 64-bit and two 32-bit
                // numbers, and the fallback 8 is one 64-bit number. User data is opaque, so it
                // gets an odd 13 that forces padding.
                e.length = type.second == &streamCarrier::InternCmdBitrateReportSwitchNAndH       ? 6
                           : type.second == &streamCarrier::InternCmdBitrateNotifySwitchNAndH     ? 12
                           : type.second == &streamCarrier::InternCmdUserBitrateReportSwitch      ? 16
                           : type.second == &streamCarrier::DoNothing                             ? 2
                           : type.second == &streamCarrier::PaddingVideoStreamUserData || type.first == 128 ? 13
                                                                                                   : 8;
                for (unsigned i = 0; i < e.length; ++i) {
                    // The step of 7 makes all bytes of a value different, so a swap done on one
                    // side only, or at the wrong width, cannot go unnoticed.
                    e.value.data[i] = static_cast<uint8_t>(0x31 + 7 * i + type.first);
                }
            }
            QueltoCmdTlv empty;
            empty.type = type.first;
            empty.length = 0;
            // A start/stop value needs at least its two count bytes, so a zero length is valid for
            // the other types only.
            const bool emptyAllowed = type.second != &streamCarrier::InternCmdStartStopNotifySwitch;
            CmdMsgInfo m;
            m.kind = kind.first;
            m.entries = {e};
            if (emptyAllowed) {
                // The empty entry comes last, which checks that a header without a value is
                // accepted right after a full entry.
                m.entries.push_back(empty);
            }
            uint8_t buf[512];
            const int n = proto.Build(buf, sizeof(buf), m);
            ASSERT_GT(n, 0);
            CmdMsgInfo back;
            ASSERT_EQ(proto.Parse(buf, static_cast<unsigned>(n), back), 0);
            ASSERT_EQ(back.entries.size(), m.entries.size());
            const QueltoCmdTlv& got = back.entries.front();
            EXPECT_EQ(got.type, e.type);
            EXPECT_EQ(got.length, e.length);
            // The start/stop notice comes back in its parsed form, SSRC arrays included.
            const size_t compared = emptyAllowed ? e.length : sizeof(e.value.data);
            EXPECT_EQ(ToHex(got.value.data, compared), ToHex(e.value.data, compared));
            if (emptyAllowed) {
                EXPECT_EQ(back.entries.back().type, e.type);
                EXPECT_EQ(back.entries.back().length, 0);
            }
            // A packet that ends with its extension gives a null payload, not a pointer to the end
            // of the buffer.
            EXPECT_EQ(back.payload, nullptr);
            EXPECT_EQ(back.payloadLen, 0u);
        }
    }
}

TEST_F(CmdProtocolTest, StartStopNoticeLayout)
{
    // 2 pause and 3 resume SSRCs on the wire, back to back.
    Bytes area = Hex("0a16 02 03 00000011 00000022 00000033 00000044 00000055");
    std::list<QueltoCmdTlv> entries;
    unsigned unparsed = 0;
    ASSERT_EQ(proto.ParseTlv(area.data(), static_cast<unsigned>(area.size()), 104, entries, unparsed),
              static_cast<int>(area.size()));
    ASSERT_EQ(entries.size(), 1u);
    const QueltoCmdTlv& e = entries.front();
    uint32_t v[5];
    // The pause array starts at offset 2 and has room for 16 SSRCs, so the resume array starts at
    // 2 + 16 * 4 = 66. The SSRCs are unaligned there, hence the copies.
    std::memcpy(&v[0], e.value.data + 2, 4);
    std::memcpy(&v[1], e.value.data + 6, 4);
    std::memcpy(&v[2], e.value.data + 66, 4);
    std::memcpy(&v[3], e.value.data + 70, 4);
    std::memcpy(&v[4], e.value.data + 74, 4);
    EXPECT_EQ(v[0], 0x11u);
    EXPECT_EQ(v[1], 0x22u);
    EXPECT_EQ(v[2], 0x33u);
    EXPECT_EQ(v[3], 0x44u);
    EXPECT_EQ(v[4], 0x55u);
}

TEST_F(CmdProtocolTest, ParsesTheEdgeForms)
{
    // Kind 99 without the extension bit: payload from byte 12, no entries.
    Bytes plain = Hex("80 63 0001 00000002 00000003 41424344");
    CmdMsgInfo m;
    ASSERT_EQ(proto.Parse(plain.data(), static_cast<unsigned>(plain.size()), m), 0);
    EXPECT_TRUE(m.entries.empty());
    // The payload is not copied: it points into the input, so the packet buffer must outlive the
    // parsed message.
    EXPECT_EQ(m.payload, plain.data() + 12);
    EXPECT_EQ(m.payloadLen, 4u);
    EXPECT_EQ(m.sequence, 1);
    EXPECT_EQ(m.timestamp, 2u);
    EXPECT_EQ(m.ssrc, 3u);

    // A zero-length entry whose header is the last two bytes of the area.
    Bytes last = Hex("80 00 80 00");
    std::list<QueltoCmdTlv> entries;
    unsigned unparsed = 0;
    // The area holds two entries of type 128 with no value, so all 4 bytes are consumed.
    EXPECT_EQ(proto.ParseTlv(last.data(), 4, 0, entries, unparsed), 4);
    EXPECT_EQ(entries.size(), 2u);
    entries.clear();
    EXPECT_EQ(proto.ParseTlv(last.data(), 2, 0, entries, unparsed), 2);

    // Kind 104 type 8 is not switched: its value reads as zero bytes.
    Bytes user = Hex("90 68 0000 00000000 00000000 1000 0003 0808 0102030405060708 0000");
    // Starts from an empty message so that nothing of the previous parse remains.
    m = CmdMsgInfo();
    ASSERT_EQ(proto.Parse(user.data(), static_cast<unsigned>(user.size()), m), 0);
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries.front().length, 8);
    // Building and parsing differ here: the builder sends the eight bytes of such a type
    // unchanged, while the parser keeps the length but not the value.
    EXPECT_EQ(ToHex(m.entries.front().value.data, 8), "0000000000000000");
    // Kind 0 type 128 keeps its user data.
    Bytes pad = Hex("8003 616263");
    // Emptied so that front() below is the entry parsed from this area.
    entries.clear();
    ASSERT_EQ(proto.ParseTlv(pad.data(), 5, 0, entries, unparsed), 5);
    EXPECT_EQ(ToHex(entries.front().value.data, 3), "616263");

    // The three header fields alone.
    unsigned char kind = 0;
    unsigned short seq = 0;
    unsigned ssrc = 0;
    // This overload needs just the 12-byte header; one byte less is refused.
    EXPECT_EQ(proto.Parse(plain.data(), 12, kind, seq, ssrc), 0);
    EXPECT_EQ(kind, 99);
    EXPECT_EQ(proto.Parse(plain.data(), 11, kind, seq, ssrc), -1);
}

// An input that must be refused. Entries completed before the fault stay in the list, and the
// bytes of the failing entry, its header included, count as not consumed.
struct BadCase {
    const char* name;
    std::string bytes;
    bool packet;          // else a kind-104 TLV area
    size_t entriesKept;   // complete entries before the failure
    unsigned unparsed;    // TLV areas: bytes not consumed
};

TEST_F(CmdProtocolTest, RefusesWhatDoesNotParse)
{
    // For "value past the area" the first entry uses 4 of 9 bytes and the second claims 8 with
    // only 3 present, so 5 remain. For "17 pause SSRCs" the length 0x46 = 70 = 2 + 17 * 4 is
    // consistent, so the refusal comes from the limit of 16 per array; all 72 bytes stay
    // unconsumed.
    const std::vector<BadCase> cases = {
        {"below 12 bytes", "90 68 0000 00000000 000000", true, 0, 0},
        {"extension bit but only 12 bytes", "90 68 0000 00000000 00000000", true, 0, 0},
        {"profile other than 0x1000", "90 68 0000 00000000 00000000 0100 0001 01020100", true, 0, 0},
        {"extension longer than the packet", "90 68 0000 00000000 00000000 1000 0002 01020100", true, 0, 0},
        {"entry longer than the extension", "90 68 0000 00000000 00000000 1000 0001 0103 0100", true, 0, 0},
        {"unknown kind", "90 32 0000 00000000 00000000 1000 0001 01020100", true, 0, 0},
        {"a type byte without its length", "0102 0100 07", false, 1, 1},
        {"value past the area", "0102 0100 0308 000000", false, 1, 5},
        {"17 pause SSRCs", "0a46 11 00" + std::string(17 * 8, '0'), false, 0, 72},
        {"counts beyond the value", "0a06 02 03 00000001", false, 0, 8},
        {"start/stop without counts", "0a01 02", false, 0, 3},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The error count at the end of the loop must cover this case alone.
        log.Clear();
        // Exactly the bytes: the sanitizer catches any read past them.
        Bytes in = Hex(c.bytes);
        std::list<QueltoCmdTlv> entries;
        if (c.packet) {
            CmdMsgInfo m;
            EXPECT_EQ(proto.Parse(in.data(), static_cast<unsigned>(in.size()), m), -1);
            EXPECT_EQ(m.entries.size(), c.entriesKept);
        } else {
            unsigned unparsed = 0;
            EXPECT_EQ(proto.ParseTlv(in.data(), static_cast<unsigned>(in.size()), 104, entries, unparsed), -1);
            EXPECT_EQ(unparsed, c.unparsed);
            ASSERT_EQ(entries.size(), c.entriesKept);
            for (const QueltoCmdTlv& e : entries) {
                EXPECT_EQ(e.type, 1);
                EXPECT_EQ(ToHex(e.value.data, e.length), "0100");
            }
        }
        size_t errors = 0;
        for (const auto& l : log.Lines()) {
            errors += l.level == TRANS_LOG_ERROR ? 1 : 0;
        }
        EXPECT_EQ(errors, 1u);  // one line says why
    }
}

// Both tools are needed; without them the test is skipped instead of failing.
bool HaveTshark() { return system("command -v tshark >/dev/null 2>&1") == 0 && system("command -v text2pcap >/dev/null 2>&1") == 0; }

// Returns one tab-separated row per output line, with columns in the order of the -e options. Port
// 40002 is decoded as RTP and must match the port given to WritePcap. With occurrence=a a repeated
// field prints all its values, joined by commas, which yields lists such as "1,21". HOME points to
// the temporary directory so that personal tshark settings do not alter the output.
std::vector<std::string> TsharkRows(const std::string& dir, const std::string& pcap)
{
    const std::string cmd = "HOME='" + dir + "' tshark -n -r '" + pcap +
                            "' -d udp.port==40002,rtp -T fields -E separator=/t -E occurrence=a -E aggregator=, "
                            "-e rtp.version -e rtp.p_type -e rtp.seq -e rtp.ssrc -e rtp.ext.profile -e rtp.ext.len "
                            "-e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.len -e rtp.ext.rfc5285.data 2>/dev/null";
    std::vector<std::string> rows;
    for (const std::string& line : tarntest::Split(tarntest::RunCommand(cmd), '\n')) {
        // tshark reads payload type 99 as redundant audio too; the RTP header's comes first.
        std::vector<std::string> f = tarntest::Split(line, '\t');
        if (f.size() > 1) {
            // Keeps the text before the first comma; without a comma find returns npos and the
            // field stays whole.
            f[1] = f[1].substr(0, f[1].find(','));
        }
        std::string row;
        for (size_t i = 0; i < f.size(); ++i) {
            row += (i > 0 ? "\t" : "") + f[i];
        }
        rows.push_back(row);
    }
    return rows;
}

// tshark reads our packets as RTP with the two-byte element header extension.
TEST_F(CmdProtocolTest, TsharkDecodesTheExtensionElements)
{
    if (!HaveTshark()) {
        GTEST_SKIP() << "tshark or text2pcap missing";
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/sc_cmd_tshark.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::vector<Bytes> packets;
    std::vector<std::string> expected;
    uint8_t buf[512];
    std::string body = "body";
    CmdMsgInfo ext;
    ext.payload = reinterpret_cast<uint8_t*>(&body[0]);
    ext.payloadLen = 4;
    int n = proto.BuildExternalUserCmd(buf, sizeof(buf), 0x0102030405060708ull, ext, 9);
    // The bytes are copied out because buf is reused for each packet.
    packets.emplace_back(buf, buf + n);
    // The columns are version, payload type, sequence, SSRC, profile, length in words, then the
    // ids, lengths and data of the elements. The two padding bytes do not appear as an element.
    expected.push_back("2\t99\t9\t0xcafef00d\t0x1000\t4\t1,21\t2,8\t0100,0102030405060708");
    CmdMsgInfo user;
    n = proto.BuildInternalUserCmd(buf, sizeof(buf), 0x55, user);
    packets.emplace_back(buf, buf + n);
    expected.push_back("2\t104\t0\t0xcafef00d\t0x1000\t4\t1,8\t2,8\t0100,5500000000000000");
    n = proto.BuildInternalBitrateNotify(buf, sizeof(buf), 0xA, 100, 200);
    packets.emplace_back(buf, buf + n);
    expected.push_back("2\t104\t0\t0xcafef00d\t0x1000\t7\t1,7,3\t2,8,12\t0100,0000000000000000,"
                       "0000000a00000064000000c8");
    n = proto.BuildUpAllStreamsBitrateNotify(buf, sizeof(buf), {{1, 2, 3}, {4, 5, 6}});
    packets.emplace_back(buf, buf + n);
    expected.push_back("2\t104\t0\t0xcafef00d\t0x1000\t11\t1,7,3,3\t2,8,12,12\t0100,0000000000000001,"
                       "000000010000000200000003,000000040000000500000006");
    CmdMsgInfo m;
    m.kind = 0;
    m.sequence = 77;
    m.ssrc = 0xCAFEF00D;
    // 10 + 5 = 15 bytes, padded to 16: a packet whose padding follows an odd-sized value.
    m.entries = {Entry(8, {1, 2, 3, 4, 5, 6, 7, 8}), Entry(128, {9, 9, 9})};
    n = proto.Build(buf, sizeof(buf), m);
    packets.emplace_back(buf, buf + n);
    expected.push_back("2\t0\t77\t0xcafef00d\t0x1000\t4\t8,128\t8,3\t0807060504030201,090909");

    const std::string pcap = dir + "/cmd.pcap";
    tarntest::WritePcap(pcap, packets, 40002);
    const std::vector<std::string> rows = TsharkRows(dir, pcap);
    // Extra rows are tolerated; only the rows that match a built packet are compared, in order.
    ASSERT_GE(rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rows[i], expected[i]) << "packet " << i;
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
