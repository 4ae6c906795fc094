// The controller's tables, through a controller of the test build.
#include <gtest/gtest.h>

#include "HSharedMsgProcess.h"
#include "HSharedUIController.h"
#include "LogCapture.h"

// Runs action texts through DispatchAction of a controller built on a zeroed context, and reads
// from the debug log which handler was reached. The match must be exact: a lower-case text, a
// trailing space, a missing last letter and an empty text all return false and leave no probe
// line.
TEST(SharedUIController, TablesAndExactActionTexts)
{
  // The remote-assistance actions wait; not here.
  HSharedProcess::SetSleepFunction([](int) {});
  HContext context = {};
  HSharedUIController controller(&context);
  EXPECT_EQ(HSharedMsgProcess::GetInstance()->Context(), &context);
  EXPECT_EQ(controller.RegisteredTypes().size(), 37u);
  EXPECT_EQ(controller.RegisteredActions().size(), 5u);

  static const struct {
    const char* action;
    const char* handler;  // nullptr: no handler
  } kActions[] = {
      {"CANCEL", "SharedSubscribeCancel"},
      {"LEAVE_WITH_ERROR", "AbnormalSharedSpace"},
      {"SHARE_SPACE_REMOTE_START", "StartRemoteAssistance"},
      {"SHARE_SPACE_REMOTE_STOP", "StopRemoteAssistance"},
      {"SHARE_SPACE_REMOTE_GRAB", "GrabRemoteAssistance"},
      {"cancel", nullptr},
      {"CANCEL ", nullptr},
      {"CANCE", nullptr},
      {"", nullptr},
  };
  HMessage msg = {};
  msg.type = 0x00a1;
  for (const auto& row : kActions) {
    LogCapture log;
    EXPECT_EQ(controller.DispatchAction(row.action, &msg), row.handler != nullptr) << row.action;
    if (row.handler) {
      EXPECT_TRUE(log.Has(std::string("probe ") + row.handler + " 0xa1", HLOG_DEBUG)) << log.All();
    } else {
      EXPECT_FALSE(log.Contains("probe ")) << row.action;
    }
  }
  // The context is a local of this test, while the message singleton outlives it. Clearing it
  // through the controller must clear the singleton's pointer too, or that would point at a dead
  // stack object.
  controller.SetContext(nullptr);
  EXPECT_EQ(controller.Context(), nullptr);
  EXPECT_EQ(HSharedMsgProcess::GetInstance()->Context(), nullptr);
  HSharedProcess::SetSleepFunction(nullptr);
}
