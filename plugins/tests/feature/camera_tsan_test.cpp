// The camera dispatch thread against its queue, under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "FeatureTestUtil.h"
#include "HCamRelayPlugin.h"

using namespace featuretest;

namespace {

// Runs the camera relay object directly, with its dispatch thread reading the queue while the test
// or a second thread fills it. The struct owns a zeroed context and the relay created on it, and
// takes both down at the end of a test. Thread status and queue count are checked after a
// disconnect has returned, when the dispatch thread must have ended.
struct Camera {
  Camera() : ctx(static_cast<HContext*>(calloc(1, sizeof(HContext)))), relay(CreateHCamPluginBase(ctx)) {}
  ~Camera()
  {
    // The relay was created with a pointer to the context, so it goes first; a dispatch thread
    // still running ends here, while the context exists.
    delete relay;
    free(ctx);
  }
  bool WaitForReader()
  {
    // Waits up to 5000 rounds of 1 ms for the thread to block in its read, then asks once more for
    // the result.
    for (int i = 0; i < 5000 && !relay->HasWaiter(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return relay->HasWaiter();
  }
  void Queue(int32_t type)
  {
    // The message lives only until this method returns, so the relay must not keep a pointer into
    // it.
    Arrival a(type, Pattern(8));
    ASSERT_TRUE(relay->ReceivePlatformMsg(a.Msg()));
  }
  // Must stay declared before relay: members are initialised in this order, and relay is created
  // from ctx.
  HContext* ctx;
  HCamRelay* relay;
};

}  // namespace

TEST(CameraDispatch, ADisconnectWakesTheBlockedReadAndTheThreadEnds)
{
  LogCapture log(" [HCamRelayPlugin] ");
  Camera cam;
  ASSERT_NE(cam.relay, nullptr);
  EXPECT_TRUE(cam.relay->IsSessionDisCon());
  ASSERT_TRUE(cam.relay->SessionConnect());
  EXPECT_FALSE(cam.relay->IsSessionDisCon());
  // Without this wait the disconnect could come before the thread blocks, and the wake-up would go
  // untested.
  ASSERT_TRUE(cam.WaitForReader());
  ASSERT_TRUE(cam.relay->SessionDisconnect());
  EXPECT_EQ(cam.relay->DispatchThread()->status.load(), CAMERA_THREAD_ENDED);
  EXPECT_TRUE(cam.relay->IsSessionDisCon());
  EXPECT_TRUE(log.Has("Client Read camera data error"));
  EXPECT_TRUE(log.Has("CameraClientThread exit.."));
}

TEST(CameraDispatch, QueuedMessagesAreHandledOrLoggedAndFreed)
{
  camdevstandin::Clear();
  LogCapture log(" [HCamRelayPlugin] ");
  Camera cam;
  // Before the first connect: queued.
  cam.Queue(0x1B03);
  EXPECT_EQ(cam.relay->QueuedCount(), 1u);
  ASSERT_TRUE(cam.relay->SessionConnect());
  ASSERT_TRUE(camdevstandin::WaitForHandled(1, std::chrono::seconds(10)));
  cam.Queue(0x1C00);
  cam.Queue(0x1B01);
  // The second count comes from 0x1B01; 0x1C00 is only logged. One thread takes them in order, so
  // that log line is already written.
  ASSERT_TRUE(camdevstandin::WaitForHandled(2, std::chrono::seconds(10)));
  EXPECT_TRUE(log.Has("Camera client receive error msg type:7168"));
  ASSERT_TRUE(cam.relay->SessionDisconnect());
  EXPECT_EQ(cam.relay->DispatchThread()->status.load(), CAMERA_THREAD_ENDED);
  EXPECT_EQ(cam.relay->QueuedCount(), 0u);
}

TEST(CameraDispatch, SessionsComeAndGoWhileTheViewerQueues)
{
  camdevstandin::Clear();
  Camera cam;
  std::atomic<bool> stop{false};
  std::thread viewer([&] {
    while (!stop.load()) {
      Arrival a(0x1B20, Pattern(4));
      cam.relay->ReceivePlatformMsg(a.Msg());
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(cam.relay->SessionConnect());
    // True for i = 0, 3, up to 99: 34 of the 100 rounds connect twice.
    if (i % 3 == 0) {
      ASSERT_TRUE(cam.relay->SessionConnect());  // a repeated connect replaces the thread
    }
    ASSERT_TRUE(cam.relay->SessionDisconnect());
    ASSERT_FALSE(cam.relay->DispatchThread()->Started());
  }
  // The viewer uses cam by reference, so it is stopped and joined before cam can be destroyed.
  stop.store(true);
  viewer.join();
  // The last connect is left running: destroying the object ends it.
  ASSERT_TRUE(cam.relay->SessionConnect());
}
