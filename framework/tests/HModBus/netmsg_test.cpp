/*
 * Checks the packet builder, the message-name lookup and the two heartbeat type maps. Packets are
 * built into a prefilled buffer and read back with small little-endian helpers, which shows both
 * the fields written and the bits left alone. Error texts are caught through a journal sink that
 * must be removed before its capture object dies. The last test writes a packet to a temporary
 * file and compares the text an external Python decoder prints for it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HModBus.h"

namespace {

// The top byte is widened to unsigned before the shift, since a byte of 0x80 or more moved up 24
// places would not fit a signed int.
uint32_t U32(const uint8_t* p)
{
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Word(const uint8_t* p)
{
  return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32);
}
// Both ends are inclusive: bits 12 to 31 give a width of 20 and the mask 0xFFFFF. The width must
// stay below 64, as a shift by 64 is undefined.
uint64_t Bits(uint64_t w, int lo, int hi)
{
  return (w >> lo) & ((1ULL << (hi - lo + 1)) - 1);
}

// The sink captures this, so the object must stay in place while registered. The destructor body
// unhooks the sink before the mutex and lines are destroyed.
struct LogCapture {
  LogCapture()
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(r);
    });
  }
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  bool Has(LogLevel level, const std::string& text)
  {
    std::lock_guard<std::mutex> lock(m);
    for (auto& r : lines) {
      if (r.level == level && r.text == text) {
        return true;
      }
    }
    return false;
  }
  std::mutex m;
  std::vector<HJournalRecord> lines;
};

TEST(PlatformNames, Table)
{
  const struct {
    int type;
    const char* name;
  } cases[] = {
      {1, "HWTS_CONSOLE_CONNECT"},      {9, "HWTS_SESSION_REMOTE_CONTROL"},
      {20, "HMSG_IDT_CONNECT"},         {26, "HMSG_IDT_SERVER_TCP_FLUSH"},
      {50, "HMSG_ZEPH_PACKAGE_AUTH"},   {51, "HMSG_ZEPH_PACKAGE_SWITCH"},
      {121, "HMSG_PLATFORM_POOL_TRANSMISSION_READY"},
      {129, "HMSG_PLATFORM_CONNECT"},   {130, "HMSG_PLATFORM_DISCONNECT"},
      {155, "HMSG_PLATFORM_BADNWIDTH_BROCAST"},
      {163, "HMSG_PLATFORM_NOTIFY_PLUGIN_LOAD"},
      {164, "HMSG_PLATFORM_NOTIFY_CLIENT_OSTYPE"},
  };
  for (auto& c : cases) {
    EXPECT_STREQ(HPlatformMsg2Str(c.type), c.name) << c.type;
  }
  int named = 0;
  // Sweeps far past both ends to catch stray names. The count of 55 fits unbroken runs 1-9, 20-26,
  // 50-51, 121-155 and 163-164: 9 + 7 + 2 + 35 + 2.
  for (int t = -300; t < 70000; ++t) {
    if (strcmp(HPlatformMsg2Str(t), "Unknown") != 0) {
      ++named;
    }
  }
  EXPECT_EQ(named, 55);
  for (int t : {0, 10, 19, 27, 49, 52, 120, 156, 162, 165, -1, 0x2A00}) {
    EXPECT_STREQ(HPlatformMsg2Str(t), "Unknown") << t;
  }
}

TEST(HeartBeatMaps, HoldExactlyThreePairs)
{
  const auto* h2c = GetHeartBeatType2CommDataType();
  const auto* c2h = GetCommDataType2HeartBeatType();
  ASSERT_EQ(h2c, &g_heartBeatType2CommDataType);
  ASSERT_EQ(c2h, &g_commDataType2HeartBeatType);
  ASSERT_EQ(h2c->size(), 3u);
  ASSERT_EQ(c2h->size(), 3u);
  const int pairs[3][2] = {{0, 5}, {1, 7}, {2, 8}};
  // Each pair is looked up in both directions, so the maps must be inverses of each other.
  for (auto& p : pairs) {
    EXPECT_EQ(h2c->at(HHeartBeatType(p[0])), HCommDataType(p[1]));
    EXPECT_EQ(c2h->at(HCommDataType(p[1])), HHeartBeatType(p[0]));
  }
  EXPECT_EQ(h2c->count(HHeartBeatType(3)), 0u);
  EXPECT_EQ(c2h->count(HCommDataType(6)), 0u);
}

class NetMessage : public ::testing::Test {
protected:
  std::vector<uint8_t> buf = std::vector<uint8_t>(HNET_MIN_BUFFER);
  int packLen = -1;
};

TEST_F(NetMessage, KeepsCallerBitsAndWritesTheFields)
{
  // Two fills are needed: with 0xFF a wrongly cleared bit shows, with 0x00 a wrongly set one.
  for (uint8_t fill : {0xFF, 0x00}) {
    std::fill(buf.begin(), buf.end(), fill);
    const char body[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(BuildNetMessage(buf.data(), 4096, 0x1234, 10, body, &packLen, 1), 0);
    // 58 is 48 bytes ahead of the body plus 10 of body. The first word stores 58 - 8 = 50, and the
    // size at byte 21 is 24 + 10 = 34, the message header with its body.
    EXPECT_EQ(packLen, 58);
    uint64_t w = Word(buf.data());
    EXPECT_EQ(Bits(w, 4, 7), 3u);
    EXPECT_EQ(Bits(w, 12, 31), 50u);
    EXPECT_EQ(Bits(w, 34, 39), 52u);
    // These are the upper four bits of the six-bit field just read: 52 >> 2 = 13.
    EXPECT_EQ(Bits(w, 36, 39), 13u);
    // Only the low byte of type 0x1234 fits here; the full value is in the message header.
    EXPECT_EQ(Bits(w, 48, 55), 0x34u);
    // The bits of the first word that belong to the caller: 0-3, 8-11, 32-33, 40-47 and 56-63.
    const uint64_t kept = 0xFULL | (0xFULL << 8) | (0x3ULL << 32) | (0xFFULL << 40) | (0xFFULL << 56);
    EXPECT_EQ(w & kept, fill ? kept : 0);
    for (int i = 8; i < 16; ++i) {
      EXPECT_EQ(buf[i], fill);
    }
    EXPECT_EQ(U32(&buf[16]), 0x330Au);
    EXPECT_EQ(buf[20], fill);
    EXPECT_EQ(buf[21] | (buf[22] << 8), 34);
    EXPECT_EQ(buf[23], fill);
    const uint32_t hdr[6] = {1, 0x110B, 0, 0x330A, 0x1234, 10};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(U32(&buf[24 + 4 * i]), hdr[i]) << i;
    }
    EXPECT_EQ(memcmp(&buf[48], body, 10), 0);
    // The first byte past the packet must be untouched.
    EXPECT_EQ(buf[58], fill);
  }
}

TEST_F(NetMessage, DirectionOtherThanOneBuildsTheServerToClientPacket)
{
  std::vector<uint8_t> other(HNET_MIN_BUFFER);
  ASSERT_EQ(BuildNetMessage(buf.data(), 4096, 7, 3, "abc", &packLen, 0), 0);
  ASSERT_EQ(BuildNetMessage(other.data(), 4096, 7, 3, "abc", &packLen, 2), 0);
  // Both buffers start zeroed, so comparing them whole also covers the bytes the builder leaves
  // alone.
  EXPECT_EQ(buf, other);
  // Source and destination trade places compared with direction 1, and the module at byte 16
  // follows the new destination.
  const uint32_t hdr[6] = {0, 0x330A, 1, 0x110B, 7, 3};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(U32(&buf[24 + 4 * i]), hdr[i]) << i;
  }
  EXPECT_EQ(U32(&buf[16]), 0x110Bu);
}

TEST_F(NetMessage, SizeLimits)
{
  LogCapture log;
  std::vector<uint8_t> body(2000, 0xAB);
  EXPECT_EQ(BuildNetMessage(buf.data(), 4095, 1, 10, body.data(), &packLen, 1), -10000);
  EXPECT_EQ(packLen, -1) << "nothing written";
  EXPECT_TRUE(log.Has(HLOG_ERROR, "invalid buffer or bufferLen=4095,msgLen=10"));
  EXPECT_EQ(BuildNetMessage(nullptr, 4096, 1, 10, body.data(), &packLen, 1), -10000);
  EXPECT_EQ(BuildNetMessage(buf.data(), 4096, 1, -1, body.data(), &packLen, 1), -10000);

  // The largest body that fits: 48 + 1352 = 1400, so the limit itself is allowed.
  EXPECT_EQ(BuildNetMessage(buf.data(), 4096, 1, 1352, body.data(), &packLen, 1), 0);
  EXPECT_EQ(packLen, 1400);
  EXPECT_EQ(buf[48 + 1351], 0xAB);

  // The successful call left 0xAB in the body area; without clearing it, the check that no body
  // was copied could not work.
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(BuildNetMessage(buf.data(), 4096, 1, 1353, body.data(), &packLen, 1), -10000);
  EXPECT_EQ(packLen, 1401);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "Invalid msg length, packLen=1401, KRX_MSS=1400"));
  EXPECT_EQ(U32(&buf[24 + 20]), 1353u) << "header written before the check";
  EXPECT_EQ(buf[48], 0) << "no body copied";

  // Adding 48 to this length passes the largest 32-bit int, so a sum that wrapped to a negative
  // number would slip under the 1400 limit.
  EXPECT_EQ(BuildNetMessage(buf.data(), 4096, 1, 0x7FFFFFF0, body.data(), &packLen, 1), -10000);
  EXPECT_GT(packLen, 1400);
}

TEST_F(NetMessage, NullBodyCopiesNothing)
{
  std::fill(buf.begin(), buf.end(), 0x77);
  EXPECT_EQ(BuildNetMessage(buf.data(), 4096, 1, 5, nullptr, &packLen, 1), 0);
  EXPECT_EQ(packLen, 53);
  for (int i = 48; i < 53; ++i) {
    EXPECT_EQ(buf[i], 0x77);
  }
}

}  // namespace

namespace {

// The packet as a decoder written from the wire tables alone reads it.
TEST(NetMessageDecoder, IndependentDecoderAgrees)
{
  if (system("python3 -c pass >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 missing";
  }
  std::vector<uint8_t> buf(HNET_MIN_BUFFER, 0xFF);
  int packLen = 0;
  ASSERT_EQ(BuildNetMessage(buf.data(), 4096, 0x1234, 10, "0123456789", &packLen, 1), 0);
  const std::string dir = (std::filesystem::temp_directory_path() / "netmsgXXXXXX").string();
  std::string tmpl = dir;
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl then
  // holds the real directory name.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/packet.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // decoder opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), packLen);
  FILE* p = popen(("python3 " + std::string(DECODER) + " " + file).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[256];
  while (fgets(line, sizeof(line), p)) {
    out += line;
  }
  EXPECT_EQ(pclose(p), 0);
  // The kept value is the 0xFF fill showing through the caller's bits, the same mask as in
  // KeepsCallerBitsAndWritesTheFields.
  EXPECT_EQ(out,
            "version=3\npackLenLess8=50\nkind=52\ntypeLow=52\nkept=0xff00ff0300000f0f\ndstModule=0x330a\nmsgSize=34\n"
            "header=1,0x110b,0,0x330a,0x1234,10\nbody=0123456789\n");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
