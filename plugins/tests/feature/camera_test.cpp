// Camera plug-in through the built library: frame, queued messages, the
// listener export, unload while connected.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "FeatureTestUtil.h"
#include "HCamPluginBase.h"
#include "HCamRelayDevice.h"
#include "HCamRelayPlugin.h"
#include "PluginFrameFixture.h"

using namespace featuretest;
using krxplugintest::DirectPlugin;
using krxplugintest::HostedPlugin;

namespace {

krxplugintest::FrameRow CameraRow()
{
  return krxplugintest::FrameTableRow("HCamRelay", CAMERA_PATH, 0x1B0B);
}

// Each entry of /proc/self/task is a thread of this process, and its comm file holds the thread's
// name. Linux keeps 15 characters of a name, and the text compared here is exactly that long. A
// thread that ends between the listing and the open gives no line and is not counted.
int DispatchThreads()
{
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    n += std::getline(comm, line) && line == "camera client m" ? 1 : 0;
  }
  if (d) {
    closedir(d);
  }
  return n;
}

// The thread names itself once it runs: wait a little for the count to settle.
int DispatchThreadsSettled(int expected)
{
  // At most 500 rounds of 2 ms, about a second. The count is then taken afresh, so a failing test
  // reports the real number.
  for (int i = 0; i < 500 && DispatchThreads() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return DispatchThreads();
}

bool HasCall(const std::string& call)
{
  // The whole text must match: a recorded call with arguments is not found by its bare name.
  for (const auto& c : camdevstandin::Calls()) {
    if (c == call) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(CameraFrame, FollowsTheFrameAndRunsTheDispatchThreadWhileConnected)
{
  camdevstandin::Clear();
  krxplugintest::ExpectFrameContract(CameraRow(), [](HostedPlugin& p) {
    EXPECT_EQ(DispatchThreadsSettled(1), 1);
    EXPECT_TRUE(HasCall("Init"));
    EXPECT_TRUE(HasCall("Start"));
    const uint8_t data[4] = {1, 2, 3, 4};
    camdevstandin::Clear();
    EXPECT_EQ(p.Deliver(0x1B10, data, sizeof data), 0);
    EXPECT_TRUE(camdevstandin::WaitForHandled(1, std::chrono::seconds(10)));
  });
  // Read at once, without the settling loop: the thread has to be gone by the time the last
  // disconnect or unload has returned.
  EXPECT_EQ(DispatchThreads(), 0);
  EXPECT_TRUE(HasCall("Stop"));
}

TEST(CameraPlugin, QueuedMessagesBeforeConnectAndOfOtherTypes)
{
  DirectPlugin plugin(CameraRow());
  ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
  HContext* ctx = plugin.NewContext();
  ASSERT_EQ(plugin.Load(ctx), 0);
  camdevstandin::Clear();
  LogCapture log(" [HCamRelayPlugin] ");
  // Before the first connect data is queued; so is a type outside the camera's range.
  Arrival early(0x1B05, Pattern(6)), stray(0x1C00, Pattern(3)), late(0x1BFE, Pattern(2));
  EXPECT_EQ(ctx->messageArrival(ctx, early.Msg()), 0);
  EXPECT_EQ(ctx->messageArrival(ctx, stray.Msg()), 0);
  EXPECT_EQ(ctx->messageArrival(ctx, late.Msg()), 0);
  EXPECT_TRUE(camdevstandin::Calls().empty());
  Arrival connect(HMSG_PLATFORM_CONNECT), disconnect(HMSG_PLATFORM_DISCONNECT);
  EXPECT_EQ(ctx->messageArrival(ctx, connect.Msg()), 0);
  // Three messages were queued but only two can be counted, because the stray one is logged and
  // does not reach the device.
  ASSERT_TRUE(camdevstandin::WaitForHandled(2, std::chrono::seconds(10)));
  EXPECT_EQ(ctx->messageArrival(ctx, disconnect.Msg()), 0);
  std::vector<std::string> handled;
  for (const auto& c : camdevstandin::Calls()) {
    if (c.rfind("OnHandleMsg", 0) == 0) {
      handled.push_back(c);
    }
  }
  // 0x1B05 is 6917 and 0x1BFE is 7166. The stray 0x1C00 (7168) lay between them, so the second
  // entry also shows that the thread reads on after a type it rejects.
  EXPECT_EQ(handled, (std::vector<std::string>{"OnHandleMsg type=6917", "OnHandleMsg type=7166"}));
  EXPECT_TRUE(log.Has("Camera client receive error msg type:7168"));
  EXPECT_TRUE(log.Has("CameraClientThread exit.."));

  // A failing device handler is logged and the thread goes on.
  camdevstandin::Clear();
  camdevstandin::SetHandleResult(false);
  EXPECT_EQ(ctx->messageArrival(ctx, connect.Msg()), 0);
  EXPECT_EQ(ctx->messageArrival(ctx, early.Msg()), 0);
  EXPECT_EQ(ctx->messageArrival(ctx, late.Msg()), 0);
  // Messages whose handler reports failure count as handled too, so both are waited for.
  ASSERT_TRUE(camdevstandin::WaitForHandled(2, std::chrono::seconds(10)));
  EXPECT_TRUE(log.Has("handle 6917 msg failed"));
  EXPECT_EQ(ctx->messageArrival(ctx, disconnect.Msg()), 0);
  camdevstandin::SetHandleResult(true);

  EXPECT_EQ(ctx->messageArrival(ctx, nullptr), -10000);
  EXPECT_EQ(plugin.Unload(ctx), 0);
  // The arrival slot stays; without the record the plug-in refuses.
  EXPECT_EQ(ctx->messageArrival(ctx, early.Msg()), -10000);
  EXPECT_TRUE(log.Has("Camera plugin have not init"));
}

TEST(CameraPlugin, UnloadWhileConnectedEndsTheDispatchThread)
{
  HostedPlugin p(CameraRow());
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  // A second connect replaces the running thread.
  ASSERT_EQ(p.Connect(), 0);
  // Two connects and one thread: the first thread was ended, not left running beside the second.
  EXPECT_EQ(DispatchThreadsSettled(1), 1);
  EXPECT_EQ(p.Unload(), 0);
  EXPECT_EQ(DispatchThreads(), 0);
}

TEST(CameraExport, TheListenerReachesTheDeviceThroughTheCrate)
{
  HostedPlugin p(CameraRow());
  ASSERT_EQ(p.Load(), 0);
  // The address of a local variable serves as a handle that is not null yet belongs to no crate.
  int unknown = 0;
  HListener listener;
  listener.owner = &unknown;
  // Only printed and compared as a pointer; nothing in this test calls it.
  listener.callback = reinterpret_cast<void*>(0x1234);
  camdevstandin::Clear();
  EXPECT_EQ(KrxCameraSetListener(&unknown, listener), -10000);
  EXPECT_EQ(KrxCameraSetListener(nullptr, listener), -10000);
  EXPECT_TRUE(camdevstandin::Calls().empty());
  EXPECT_EQ(KrxCameraSetListener(p.Host().CrateHandle(), listener), 0);
  char expected[96];
  snprintf(expected, sizeof expected, "SetListener owner=%p callback=%p", listener.owner, listener.callback);
  EXPECT_EQ(camdevstandin::Calls(), std::vector<std::string>{expected});
  // Kept from before the unload, so that the same value can be tried once its plug-in is gone.
  void* handle = p.Host().CrateHandle();
  EXPECT_EQ(p.Unload(), 0);
  EXPECT_EQ(KrxCameraSetListener(handle, listener), -10000);
}
