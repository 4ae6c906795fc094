/*
 * Tests the tunnel, where registering starts a reader thread that hands each message to a
 * callback, and unregistering stops that thread before it returns. Clients connect straight to the
 * tunnel's channel and send hand-framed messages. The callback stores them in the fixture's
 * Received object, on which the test waits. The order of the log lines shows when the reader
 * began, re-armed and ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HChanApi.h"
#include "LogCapture.h"

namespace {

// Filled on the reader's thread and read by the test, with m guarding the list.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int32_t, std::string>> messages;
  bool Wait(size_t n)
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers messages that came before the wait as well as spurious wakeups; false
    // means 10 seconds passed without n messages.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
  size_t Size()
  {
    std::lock_guard<std::mutex> lock(m);
    return messages.size();
  }
};
// The callback takes no user pointer, so it finds the running test's store here.
Received* gReceived = nullptr;

void OnTunnelMessage(HMessage* msg)
{
  std::lock_guard<std::mutex> lock(gReceived->m);
  // Copies the body by its length, so it needs no terminating NUL and may contain zero bytes.
  gReceived->messages.emplace_back(msg->type, std::string(reinterpret_cast<char*>(msg->data), msg->length));
  gReceived->cv.notify_all();
}

// Frames the body with a 24-byte header whose other fields are zero; true only if every byte was
// written.
bool SendOn(HConduit& c, int32_t type, const std::string& body)
{
  std::vector<char> bytes(24 + body.size());
  HMessage* m = reinterpret_cast<HMessage*>(bytes.data());
  memset(m, 0, 24);
  m->type = type;
  m->length = static_cast<uint32_t>(body.size());
  memcpy(bytes.data() + 24, body.data(), body.size());
  return c.WriteX(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

class TunnelTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    HConduit::SetSocketDirectory(nullptr);
    gReceived = &received;
  }
  void TearDown() override
  {
    // Must come before the pointer is cleared, because the callback uses it without a null check.
    HVcUserUnRegister();
    gReceived = nullptr;
  }
  Received received;
};

TEST_F(TunnelTest, DeliversEveryMessageUntilUnregistered)
{
  LogCapture log;
  ASSERT_EQ(HVcUserRegister(5, "TUN", OnTunnelMessage), 0);
  EXPECT_EQ(HVcUserRegister(5, "TUN", OnTunnelMessage), -10000) << "one tunnel at a time";
  {
    // The inner scope destroys the client, and that disconnect is what makes the reader re-arm.
    HConduit client;
    ASSERT_EQ(client.ClientOpenChannel(5, 0, "vctunnel_5_TUN", HCONDUIT_MODEL_MESSAGE), 0);
    ASSERT_TRUE(SendOn(client, 11, "first"));
    // A body of exactly the maximum size is still delivered.
    ASSERT_TRUE(SendOn(client, 12, std::string(HMESSAGE_MAX_BODY, 'z')));
    ASSERT_TRUE(received.Wait(2));
  }
  EXPECT_TRUE(log.Has(HLOG_INFO, "vcTunnelName=vctunnel_5_TUN"));
  // The client left: the reader re-arms and serves the next one.
  for (int i = 0; i < 1000 && !log.Has(HLOG_INFO, "ResetServer:Again"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.Has(HLOG_INFO, "ResetServer:Again"));
  HConduit next;
  ASSERT_EQ(next.ClientOpenChannel(5, 0, "vctunnel_5_TUN", HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_TRUE(SendOn(next, 13, "again"));
  ASSERT_TRUE(received.Wait(3));

  EXPECT_EQ(HVcUserUnRegister(), 0);
  // The reader has ended by the time unregistration returns.
  EXPECT_TRUE(log.Has(HLOG_INFO, "End"));
  EXPECT_TRUE(log.Has(HLOG_INFO, "ByeBye"));
  SendOn(next, 14, "late");
  // Gives a wrongly delivered message time to show up; the count must stay at 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(received.Size(), 3u);
  EXPECT_EQ(received.messages[0], std::make_pair(11, std::string("first")));
  EXPECT_EQ(received.messages[1].second.size(), static_cast<size_t>(HMESSAGE_MAX_BODY));
  EXPECT_EQ(received.messages[2], std::make_pair(13, std::string("again")));
}

TEST_F(TunnelTest, UnregisterWakesTheBlockedReader)
{
  LogCapture log;
  ASSERT_EQ(HVcUserRegister(8, "IDLE", OnTunnelMessage), 0);
  // Waits up to 10 seconds for the reader to start, so that the unregistration meets a running
  // thread.
  for (int i = 0; i < 1000 && !log.Has(HLOG_INFO, "Begin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log.Has(HLOG_INFO, "Begin"));
  ASSERT_EQ(HVcUserUnRegister(), 0);
  const auto texts = log.Texts();
  // Both of the reader's closing lines come before "ByeBye", so unregistration waited for the
  // thread.
  const std::vector<std::string> tail(texts.end() - 4, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"HVcUserUnRegister", "End ReadMessage", "End", "ByeBye"}))
      << ::testing::PrintToString(texts);
}

TEST_F(TunnelTest, OversizedMessageIsDroppedAndTheReaderGoesOn)
{
  LogCapture log;
  ASSERT_EQ(HVcUserRegister(6, "BIG", OnTunnelMessage), 0);
  HConduit client;
  ASSERT_EQ(client.ClientOpenChannel(6, 0, "vctunnel_6_BIG", HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_TRUE(SendOn(client, 1, std::string(HMESSAGE_MAX_BODY + 1, 'y')));
  ASSERT_TRUE(SendOn(client, 2, "after"));
  // One message is enough: the oversized one never reaches the callback, so "after" is the first
  // entry.
  ASSERT_TRUE(received.Wait(1));
  EXPECT_EQ(received.messages[0], std::make_pair(2, std::string("after")));
  EXPECT_TRUE(log.Has(HLOG_ERROR, "message longer than 65536 bytes dropped"));
}

TEST_F(TunnelTest, UnregisterRightAfterRegisterEndsTheReader)
{
  // Twenty rounds vary how far the new thread has got when it is told to stop. Each round has its
  // own capture, so an earlier "End" cannot satisfy the check.
  for (int i = 0; i < 20; ++i) {
    LogCapture log;
    ASSERT_EQ(HVcUserRegister(7, "FAST", OnTunnelMessage), 0) << i;
    ASSERT_EQ(HVcUserUnRegister(), 0);
    EXPECT_TRUE(log.Has(HLOG_INFO, "End")) << i;
  }
}

TEST_F(TunnelTest, Refusals)
{
  LogCapture log;
  EXPECT_EQ(HVcUserRegister(1, "X", nullptr), -10000);
  EXPECT_EQ(HVcUserRegister(-1, "X", OnTunnelMessage), -10000);
  EXPECT_EQ(HVcUserRegister(1, nullptr, OnTunnelMessage), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "Invalid:sessionId/vcName/vcTunnelMsgCallback"));
  EXPECT_FALSE(log.Has(HLOG_INFO, "Begin")) << "no reader was started";
  // A name that does not fit the tunnel name buffer ends the reader at once.
  ASSERT_EQ(HVcUserRegister(1, std::string(300, 'n').c_str(), OnTunnelMessage), 0);
  HVcUserUnRegister();
  EXPECT_TRUE(log.Has(HLOG_ERROR, "sprintf_s failed"));
}

}  // namespace
