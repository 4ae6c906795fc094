// rtpdump capture files read back byte for byte, and their packets dissected
// by tshark through text2pcap.
#include "RtpDump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tarn/pcap_util.h"
#include "sc_test_support.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into the result.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t Be32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more shifted
    // by 24 would not fit in a signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t Be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// One capture record in host byte order. length counts the 8-byte record header as well as the
// packet, plen is the packet size for RTP and 0 for RTCP, and offset is milliseconds since the
// capture started, modulo 2^32.
struct Record {
    uint16_t length;
    uint16_t plen;
    uint32_t offset;
    std::vector<uint8_t> packet;
};

// The records after the 14-byte line and the 16-byte header.
std::vector<Record> Records(const std::vector<uint8_t>& file)
{
    std::vector<Record> out;
    size_t pos = 30;
    while (pos + 8 <= file.size()) {
        Record r{Be16(&file[pos]), Be16(&file[pos + 2]), Be32(&file[pos + 4]), {}};
        // A length below 8 cannot cover its own header, and a length of 0 would keep the loop at
        // the same position forever. Parsing stops at the first bad or cut record and returns
        // those before it, so a caller that wants to rule out trailing bytes must compare the file
        // size too.
        if (r.length < 8 || pos + r.length > file.size()) {
            break;
        }
        r.packet.assign(file.begin() + static_cast<long>(pos + 8), file.begin() + static_cast<long>(pos + r.length));
        out.push_back(r);
        pos += r.length;
    }
    return out;
}

// Needs a size of at least 12, because the fixed header is written without a check; whatever
// follows it stays 0xA5.
std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t ts, size_t size)
{
    std::vector<uint8_t> p(size, 0xA5);
    // Version 2 with no padding, extension or CSRCs; the next byte is payload type 26 with the
    // marker bit clear.
    p[0] = 0x80;
    p[1] = 26;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    // Writes both words most significant byte first: a timestamp of 9000 (0x2328) becomes 00 00 23
    // 28.
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(0x12345678u >> (24 - 8 * i));
    }
    return p;
}

// RTCP receiver report with one report block, padded to the length asked for
// by an APP packet behind it, 100 bytes in all.
std::vector<uint8_t> RtcpPacket()
{
    // The length field counts 32-bit words minus one, so 7 means 32 bytes. The block reports
    // fraction lost 5, cumulative loss 3 and jitter 9, the values expected back from tshark.
    std::vector<uint8_t> p = {0x81, 201, 0x00, 0x07, 0x11, 0x22, 0x33, 0x44, 0x12, 0x34, 0x56, 0x78,
                              0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x10, 0x20, 0x00, 0x00, 0x00, 0x09,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // APP packet: 68 bytes, 17 words, length field 16.
    std::vector<uint8_t> app = {0x80, 204, 0x00, 0x10, 0x11, 0x22, 0x33, 0x44, 'T', 'E', 'S', 'T'};
    app.resize(68, 0);
    p.insert(p.end(), app.begin(), app.end());
    return p;
}

// The offset column restarts at 000000 for every packet, which is how text2pcap tells where a new
// packet begins when several dumps are joined in one file.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::ostringstream o;
    char buf[24];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) {
            std::snprintf(buf, sizeof(buf), "%s%06zx", i == 0 ? "" : "\n", i);
            o << buf;
        }
        std::snprintf(buf, sizeof(buf), " %02x", bytes[i]);
        o << buf;
    }
    o << "\n";
    return o.str();
}

// The packets as a pcap through text2pcap, dissected by tshark as the protocol given.
std::string Dissect(const std::string& dir, const std::vector<std::vector<uint8_t>>& packets, const std::string& proto,
                    const std::string& fields)
{
    std::string txt = dir + "/" + proto + ".txt";
    std::string pcap = dir + "/" + proto + ".pcap";
    {
        // The inner scope closes the stream, so the text is flushed to disk before the command
        // below reads it.
        std::ofstream f(txt);
        for (const auto& p : packets) {
            f << Hex(p);
        }
    }
    // text2pcap wraps each packet in a dummy UDP header with destination port 40002, and -d makes
    // tshark decode that port as the given protocol. If the conversion fails, tshark does not run
    // and there are no fields to compare.
    std::string cmd = "text2pcap -q -u 40000,40002 '" + txt + "' '" + pcap + "' >/dev/null 2>&1 && tshark -r '" + pcap +
                      "' -d udp.port==40002," + proto + " -T fields " + fields + " 2>/dev/null";
    return tarntest::RunCommand(cmd);
}

class RtpDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before anything reads the switch in this process, as a later change would
        // not be noticed.
        setenv(RTPDUMP_SWITCH_ENV, "1", 1);
        ASSERT_FALSE(m_dir.Path().empty());
        RtpDump::RtpDumpSetPath(m_dir.Path());
    }
    // The path is set through a static call and so outlives any one dump object; resetting it
    // keeps a later test from inheriting this test's directory.
    void TearDown() override { RtpDump::RtpDumpSetPath("_"); }

    std::string File(const std::string& name) { return m_dir.Path() + "/rtpdump_" + name + ".rtp"; }

    tarntest::TmpDir m_dir;
};

TEST_F(RtpDumpTest, FileLayoutByteForByte)
{
    sctest::FakeClock clock;
    uint64_t nowMs = static_cast<uint64_t>(clock.SystemMs());
    // Packet times are 32-bit milliseconds, so only the low half of the wall clock is kept.
    uint32_t start = static_cast<uint32_t>(nowMs);
    {
        RtpDump dump;
        ASSERT_TRUE(dump.RtpDumpisActive());
        ASSERT_EQ(dump.RtpDumpStart("video_send"), 0);
        auto rtp = RtpPacket(7, 9000, 100);
        auto rtcp = RtcpPacket();
        ASSERT_EQ(rtcp.size(), 100u);
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, start + 40), 0);
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtcp.data(), 100, true, start + 50), 0);
        // A packet up to 99 ms older than the start is dropped yet still reports 0; at 100 ms it
        // is written. Only the record count further down tells the two apart.
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, start - 99), 0);   // skipped
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, start - 100), 0);  // written
        clock.AdvanceMs(25);
        // A time of 0 stands for the current clock, which has moved 25 ms since the start, hence
        // the offset of 25 in the last record.
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, 0), 0);            // now
        EXPECT_EQ(dump.RtpDumpDumpPacket(nullptr, 100, false, start), -1);
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 0, false, start), -1);
        EXPECT_EQ(dump.RtpDumpStop(), 0);
        EXPECT_FALSE(dump.RtpDumpisActive());
        // After the stop a dump call succeeds without writing, which the count of four records
        // confirms.
        EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, start), 0);
    }
    auto file = ReadAll(File("video_send"));
    ASSERT_GE(file.size(), 30u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 14), "#!rtpplay1.0 \n");
    EXPECT_EQ(Be32(&file[14]), static_cast<uint32_t>(nowMs / 1000));
    EXPECT_EQ(Be32(&file[18]), static_cast<uint32_t>((nowMs % 1000) * 1000));
    for (int i = 22; i < 30; ++i) {
        EXPECT_EQ(file[i], 0) << i;
    }
    auto records = Records(file);
    ASSERT_EQ(records.size(), 4u);
    ASSERT_EQ(file.size(), 30u + 4 * 108);
    // 0x6C is 108, the 100 packet bytes plus the 8-byte record header, and 0x64 is the 100 alone.
    // RTCP differs only in its zero second field.
    const uint8_t rtpHead[4] = {0x00, 0x6C, 0x00, 0x64};
    const uint8_t rtcpHead[4] = {0x00, 0x6C, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&file[30], rtpHead, 4), 0);
    EXPECT_EQ(std::memcmp(&file[30 + 108], rtcpHead, 4), 0);
    EXPECT_EQ(records[0].offset, 40u);
    EXPECT_EQ(records[1].offset, 50u);
    // Start minus 100 wraps in unsigned arithmetic to 2^32 - 100, the same value as 0xFFFFFFFF -
    // 99.
    EXPECT_EQ(records[2].offset, 0xFFFFFFFFu - 99);
    EXPECT_EQ(records[3].offset, 25u);
    EXPECT_EQ(records[0].packet, RtpPacket(7, 9000, 100));
    EXPECT_EQ(records[1].packet, RtcpPacket());

    // The packets are what tshark reads as RTP and RTCP.
    std::string rtp = Dissect(m_dir.Path(), {records[0].packet, records[2].packet}, "rtp",
                              "-e rtp.version -e rtp.p_type -e rtp.seq -e rtp.timestamp -e rtp.ssrc");
    EXPECT_EQ(rtp, "2\t26\t7\t9000\t0x12345678\n2\t26\t7\t9000\t0x12345678\n");
    std::string rtcp = Dissect(m_dir.Path(), {records[1].packet}, "rtcp",
                               "-e rtcp.pt -e rtcp.senderssrc -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr -e "
                               "rtcp.ssrc.jitter -e rtcp.app.name");
    // The compound packet holds two RTCP packets, so tshark joins their types with a comma in one
    // field.
    EXPECT_EQ(rtcp, "201,204\t0x11223344\t5\t3\t9\tTEST\n");
}

TEST_F(RtpDumpTest, OffsetsGrowAcrossAClockWrap)
{
    sctest::FakeClock clock;
    // Put the low 32 bits of the wall clock 30 ms before a wrap.
    uint64_t ms = static_cast<uint64_t>(clock.SystemMs());
    // Leaves the low word at 0xFFFFFFE2. The samples then fall at 0xFFFFFFF6, 0x0000000A and
    // 0x0000001E, and unsigned subtraction across the wrap still gives 20, 40 and 60. The step
    // must precede the start, which records the base time.
    clock.StepWallMs(static_cast<int64_t>(((ms | 0xFFFFFFFFull) - 29) - ms));
    RtpDump dump;
    ASSERT_EQ(dump.RtpDumpStart("audio_recv"), 0);
    auto rtp = RtpPacket(1, 0, 100);
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(20);
        ASSERT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, 0), 0);
    }
    dump.RtpDumpStop();
    auto records = Records(ReadAll(File("audio_recv")));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].offset, 20u);
    EXPECT_EQ(records[1].offset, 40u);
    EXPECT_EQ(records[2].offset, 60u);
}

TEST_F(RtpDumpTest, RestartTruncatesAndBadFolderFails)
{
    auto rtp = RtpPacket(1, 0, 100);
    {
        RtpDump first;
        ASSERT_EQ(first.RtpDumpStart("audio_send"), 0);
        for (int i = 0; i < 5; ++i) {
            first.RtpDumpDumpPacket(rtp.data(), 100, false, 0);
        }
        // Started again: the earlier capture is closed and replaced.
        ASSERT_EQ(first.RtpDumpStart("audio_send"), 0);
        first.RtpDumpDumpPacket(rtp.data(), 100, false, 0);
    }
    // Only the header and the single record after the restart remain; with the first five kept the
    // file would be larger by 540 bytes.
    EXPECT_EQ(ReadAll(File("audio_send")).size(), 30u + 108);
    {
        RtpDump second;
        ASSERT_EQ(second.RtpDumpStart("audio_send"), 0);
    }
    // Starting alone writes the 30 header bytes, and a new object replaces the old capture just as
    // a restart does.
    EXPECT_EQ(ReadAll(File("audio_send")).size(), 30u);

    RtpDump::RtpDumpSetPath(m_dir.Path() + "/missing/folder");
    RtpDump dump;
    EXPECT_EQ(dump.RtpDumpStart("audio_send"), -1);
    EXPECT_EQ(dump.RtpDumpDumpPacket(rtp.data(), 100, false, 0), 0);  // no file: nothing to do
    // A record longer than the 16-bit length field can say is refused.
    RtpDump::RtpDumpSetPath(m_dir.Path());
    // The object whose start failed above can be started again once the path is valid.
    ASSERT_EQ(dump.RtpDumpStart("big"), 0);
    std::vector<uint8_t> big(65530, 0);
    // 65530 + 8 is 65538, beyond 65535, while 65527 + 8 is exactly 65535 and still fits.
    EXPECT_EQ(dump.RtpDumpDumpPacket(big.data(), 65530, false, 0), -1);
    EXPECT_EQ(dump.RtpDumpDumpPacket(big.data(), 65527, false, 0), 0);
}

// The switch is read once per process, so the check of the default runs in a
// fresh process of its own.
TEST(RtpDumpOff, NoFileWithoutTheSetting)
{
    // The threadsafe style runs the test binary anew for the child, whereas a plain fork would
    // inherit a switch value already read by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tarntest::TmpDir dir;
    // Expectation failures inside the child would not reach the parent, so all conditions are
    // folded into the exit code: 0 only if the dump is inactive, both calls returned 0 and no file
    // exists.
    EXPECT_EXIT(
        {
            unsetenv(RTPDUMP_SWITCH_ENV);
            RtpDump::RtpDumpSetPath(dir.Path());
            RtpDump dump;
            int start = dump.RtpDumpStart("video_recv");
            unsigned char p[12] = {0x80};
            int put = dump.RtpDumpDumpPacket(p, 12, false, 0);
            struct stat st;
            bool exists = stat((dir.Path() + "/rtpdump_video_recv.rtp").c_str(), &st) == 0;
            std::exit(!dump.RtpDumpisActive() && start == 0 && put == 0 && !exists ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
