/*
 * Tests the channel calls end to end, with a host side and a user side opened on the same session
 * and name. The fixture runs its cases once in process and once over sockets in a temporary
 * directory; the plain tests cover shared handles, refusals and the session id. Down-line data
 * arrives at the host as framed messages, while up-line data is a plain byte stream. Forced
 * status, socket directory and injected open failures are static settings of HConduit, so a test
 * that changes one has to put it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HChanApi.h"
#include "LogCapture.h"

namespace {

// Gives each case a fresh name (CH0, CH1 and so on), so that no case meets a channel of an earlier
// one.
std::string NewName()
{
  static int n = 0;
  return "CH" + std::to_string(n++);
}

// Runs each end-to-end case over both transports.
class ChannelTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    // -1 lifts a forced status, such as the 128 that StatusAndReadiness sets.
    HConduit::ForceStatus(-1);
    if (GetParam()) {
      dir_ = (std::filesystem::temp_directory_path() / "chanXXXXXX").string();
      // mkdtemp replaces the six X characters in place, so it needs the string's own writable
      // storage.
      ASSERT_NE(mkdtemp(dir_.data()), nullptr);
      HConduit::SetSocketDirectory(dir_.c_str());
    } else {
      HConduit::SetSocketDirectory(nullptr);
    }
    name_ = NewName();
    ASSERT_EQ(HVcHostOpen(3, name_.c_str(), &host_), 0);
    ASSERT_EQ(HChanApiUserOpen(3, name_.c_str(), 1, &user_), 0);
  }
  void TearDown() override
  {
    // Both ends are closed before the socket directory is removed. After CloseDuringARead host_ is
    // null; that close is merely refused and its result ignored.
    HChanApiUserClose(user_);
    HVcHostClose(host_);
    HConduit::ForceStatus(-1);
    HConduit::SetSocketDirectory(nullptr);
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  std::string dir_;
  std::string name_;
  HConduit* host_ = nullptr;
  HConduit* user_ = nullptr;
};

TEST_P(ChannelTest, DownLineCarriesFramedMessagesUpLineRawBytes)
{
  EXPECT_NE(host_, user_);
  uint16_t written = 0;
  EXPECT_EQ(HChanApiUserDownLineWrite(user_, "0123456789", 10, &written), 10);
  EXPECT_EQ(written, 10);
  // 64-bit elements give the buffer the alignment a message header needs, and the extra one makes
  // up for the division rounding down.
  std::vector<uint64_t> storage(HCHANAPI_MESSAGE_BUFFER / 8 + 1);
  HMessage* msg = reinterpret_cast<HMessage*>(storage.data());
  ASSERT_EQ(HVcHostDownLineRead(host_, msg), 0);
  EXPECT_EQ(msg->srcEndpoint, 0u);
  EXPECT_EQ(msg->srcModule, 0u);
  EXPECT_EQ(msg->dstModule, 0u);
  EXPECT_EQ(msg->type, 1);
  EXPECT_EQ(msg->length, 10u);
  EXPECT_EQ(memcmp(msg->data, "0123456789", 10), 0);

  ASSERT_EQ(HVcHostUpLineWriteTo10Stream(host_, "hello", 5), 0);
  uint32_t waiting = 0;
  // The up line has no message frames, so the test polls until all 5 bytes are waiting, for at
  // most 2000 rounds of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && waiting < 5; ++i) {
    ASSERT_EQ(HChanApiUserDataOfBuffer(user_, &waiting), 0);
    if (waiting < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(waiting, 5u);
  char buf[8] = {};
  uint16_t got = 0;
  EXPECT_EQ(HChanApiUserUpLineRead(user_, buf, 5, &got), 5);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  uint32_t space = 0;
  EXPECT_EQ(HChanApiUserSpaceOfBuffer(user_, &space), 0);
  EXPECT_GT(space, 0u);
}

TEST_P(ChannelTest, StatusAndReadiness)
{
  EXPECT_EQ(HChanApiUserGetCurrentHSessionStatus(user_), 129);
  void* info = nullptr;
  EXPECT_TRUE(HChanApiQueryObjectIsReady(user_, &info));
  ASSERT_NE(info, nullptr);
  // Dirties the block so that the comparison with zeros below proves the later query cleared it,
  // not that it was zero all along.
  memset(info, 0xEE, 432);
  HConduit::ForceStatus(128);
  EXPECT_EQ(HChanApiUserGetCurrentHSessionStatus(user_), 128);
  EXPECT_FALSE(HChanApiQueryObjectIsReady(user_, &info));
  const std::vector<uint8_t> zeros(432, 0);
  EXPECT_EQ(memcmp(info, zeros.data(), 432), 0);
}

// Closing the host from another thread must end a read that is blocked, with an error instead of a
// message.
TEST_P(ChannelTest, CloseDuringARead)
{
  LogCapture log;
  std::vector<uint64_t> storage(HCHANAPI_MESSAGE_BUFFER / 8 + 1);
  HMessage* msg = reinterpret_cast<HMessage*>(storage.data());
  auto reader = std::async(std::launch::async, [&] { return HVcHostDownLineRead(host_, msg); });
  // Still running after 50 ms with nothing sent: the read is blocked, so the close below really
  // interrupts it.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(HVcHostClose(host_), 0);
  EXPECT_EQ(reader.get(), -10000);
  // The handle is gone now: refused, not used.
  EXPECT_EQ(HVcHostDownLineRead(host_, msg), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "invalid:hObj/msg"));
  // Keeps TearDown from closing the same handle a second time.
  host_ = nullptr;
}

TEST_P(ChannelTest, OversizedMessageIsRefusedAndTheNextOneArrives)
{
  // A client that frames its own messages: the header claims one byte too many.
  const std::string name = name_ + "raw";
  HConduit* host = nullptr;
  ASSERT_EQ(HVcHostOpen(3, name.c_str(), &host), 0);
  HConduit raw;
  ASSERT_EQ(raw.ClientOpenChannel(3, 0, name.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  // A 24-byte header and a body one byte over the limit, all of which is really sent.
  std::vector<char> big(24 + HMESSAGE_MAX_BODY + 1, 'x');
  HMessage* h = reinterpret_cast<HMessage*>(big.data());
  memset(h, 0, 24);
  h->length = HMESSAGE_MAX_BODY + 1;
  // Writes from a second thread, so that a write waiting for the host to drain the channel cannot
  // stall the test.
  auto writer = std::async(std::launch::async, [&] {
    int n = raw.WriteX(big.data(), static_cast<int>(big.size()));
    HMessage small;
    memset(&small, 0, sizeof(small));
    small.type = 77;
    return n + raw.WriteX(reinterpret_cast<char*>(&small), 24);
  });
  // One element more than the other tests use; the last one stays 0 unless a read runs past the
  // message buffer.
  std::vector<uint64_t> storage(HCHANAPI_MESSAGE_BUFFER / 8 + 2, 0);
  HMessage* msg = reinterpret_cast<HMessage*>(storage.data());
  EXPECT_EQ(HVcHostDownLineRead(host, msg), -10000);
  // This succeeds only if the refused read also consumed the oversized body; otherwise leftover
  // 'x' bytes would be taken for the next header.
  ASSERT_EQ(HVcHostDownLineRead(host, msg), 0);
  EXPECT_EQ(msg->type, 77);
  // Joins the writer before the host is closed; the sum shows that both messages were written in
  // full.
  EXPECT_EQ(writer.get(), static_cast<int>(big.size()) + 24);
  EXPECT_EQ(storage.back(), 0u) << "nothing written past the buffer";
  EXPECT_EQ(HVcHostClose(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Socket" : "InProcess"; });

// Opening the same name and session twice on the host side yields one shared handle, which ends
// with its second close. The user side gets a handle of its own.
TEST(ChannelRegistry, SharedHandleLivesUntilTheLastClose)
{
  HConduit::SetSocketDirectory(nullptr);
  LogCapture log;
  HConduit *a = nullptr, *b = nullptr, *user = nullptr;
  ASSERT_EQ(HVcHostOpen(3, "CLIP", &a), 0);
  ASSERT_EQ(HVcHostOpen(3, "CLIP", &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(log.Has(HLOG_INFO, "Valid:chlGuid=CLIP_sid3"));
  EXPECT_TRUE(log.Has(HLOG_INFO, "vcName=CLIP,sessionId=3,map[CLIP_sid3],map.size=1"));
  ASSERT_EQ(HChanApiUserOpen(3, "CLIP", 4, &user), 0);
  EXPECT_NE(user, a);
  EXPECT_TRUE(log.Has(HLOG_INFO, "vcName=CLIP,sessionId=3,map[CLIP_sid3],map.size=1,iMode=4"));

  // The first close leaves the channel to the second opener.
  EXPECT_EQ(HVcHostClose(a), 0);
  EXPECT_EQ(log.Count(HLOG_INFO, "End"), 0u);
  EXPECT_EQ(HVcHostUpLineWriteTo10Stream(b, "x", 1), 0);
  EXPECT_EQ(HVcHostClose(b), 0);
  EXPECT_EQ(log.Count(HLOG_INFO, "End"), 1u);
  log.Clear();
  // A third close finds no entry, yet still returns 0; a write through the same stale handle is
  // refused.
  EXPECT_EQ(HVcHostClose(a), 0);
  EXPECT_TRUE(log.Has(HLOG_INFO, "findFlag=0"));
  EXPECT_TRUE(log.Has(HLOG_INFO, "Valid:Normal End"));
  EXPECT_EQ(HVcHostUpLineWriteTo10Stream(a, "x", 1), -10000);
  EXPECT_EQ(HChanApiUserClose(user), 0);
}

TEST(ChannelRegistry, Refusals)
{
  HConduit::SetSocketDirectory(nullptr);
  LogCapture log;
  // Starts from a non-null value to show that a refused open sets the handle to null.
  HConduit* ch = reinterpret_cast<HConduit*>(0x1);
  EXPECT_EQ(HVcHostOpen(-1, "CLIP", &ch), -10000);
  EXPECT_EQ(ch, nullptr);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "Invalid vcName/sessionId=-1"));
  ch = reinterpret_cast<HConduit*>(0x1);
  EXPECT_EQ(HChanApiUserOpen(2, nullptr, 0, &ch), -10000);
  EXPECT_EQ(ch, nullptr);
  // Two failures are armed, one for the host open and one for the user open below.
  HConduit::FailNextOpens(2);
  EXPECT_EQ(HVcHostOpen(3, "FAIL", &ch), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "ServerOpenChannel Failed:sessionId=3,vcName=FAIL"));
  EXPECT_EQ(HChanApiUserOpen(3, "FAIL", 0, &ch), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "ClientOpenChannel Failed:sessionId=3,vcName=FAIL"));
  HConduit::FailNextOpens(0);
  EXPECT_EQ(HVcHostClose(nullptr), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "hObj Invalid"));

  // A handle this side never opened is refused by every call.
  HConduit stranger;
  // A marker value: the refused write must reset the count to 0. The refused reads further down
  // are checked the same way.
  uint16_t n = 7;
  char buf[4];
  uint32_t len = 0;
  EXPECT_EQ(HChanApiUserDownLineWrite(&stranger, "abc", 3, &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "channel invalid"));
  n = 7;
  EXPECT_EQ(HChanApiUserUpLineRead(&stranger, buf, 4, &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HChanApiUserDataOfBuffer(&stranger, &len), -10000);
  EXPECT_EQ(HChanApiUserSpaceOfBuffer(nullptr, &len), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "invalid:hObj/pSpaceLength"));
  EXPECT_EQ(HChanApiUserGetCurrentHSessionStatus(nullptr), -1);
  void* info = nullptr;
  EXPECT_FALSE(HChanApiQueryObjectIsReady(nullptr, &info));
  // The info pointer is set even when the channel is null and the answer is false.
  EXPECT_NE(info, nullptr);
  EXPECT_EQ(HVcHostUpLineWriteTo10Stream(&stranger, "abc", 3), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "invalid:hObj/buffer/length"));

  HConduit* user = nullptr;
  ASSERT_EQ(HChanApiUserOpen(4, "ZERO", 0, &user), 0);
  n = 9;
  // The handle is valid here, so the refusal comes from the zero length alone.
  EXPECT_EQ(HChanApiUserUpLineRead(user, buf, 0, &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HChanApiUserDownLineWrite(user, nullptr, 3, &n), -1);
  EXPECT_EQ(HChanApiUserClose(user), 0);
}

TEST(ChannelSession, IdComesFromTheEnvironment)
{
  setenv("KRX_SESSION_ID", "7", 1);
  EXPECT_EQ(HChanApiUserGetCurrentSessionId(), 7);
  // Without the variable the id is -1, and later tests do not inherit the 7.
  unsetenv("KRX_SESSION_ID");
  EXPECT_EQ(HChanApiUserGetCurrentSessionId(), -1);
}

}  // namespace
