// Portal answers and settings saves update the user configuration while the
// GUI thread and REST workers read it and the model: readers see whole
// records, and the two locks are always taken in one order.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HJournal.h"
#include "HSharedUIConfigInfo.h"
#include "HSharedUIInfo.h"

TEST(SharedUIConfigThreads, UpdatesAndReadersStayWhole)
{
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  HSharedUIConfigInfo* config = HSharedUIConfigInfo::GetInstance();
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  // Two consistent records: the name tells which flags belong to it.
  const std::string answers[2] = {
      R"({"share_space_user_config":{"share_space_name":"on","use_share_password":true,"allow_anonymous":true,)"
      R"("keyboard_mouse_ctl":true,"audio_and_video":"AUDIO_AND_VIDEO"}})",
      R"({"share_space_name":"off","use_share_password":false,"allow_anonymous":false,)"
      R"("keyboard_mouse_ctl":false,"audio_and_video":"NONE"})"};
  config->UpdateUIConfigInfo(answers[0]);
  std::atomic<bool> stop{false};

  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) config->UpdateUIConfigInfo(answers[i & 1]);
  });
  std::thread dialog([&] {
    for (int i = 0; !stop.load(); ++i) {
      _HUserConfigInfo c = config->UserConfigInfo();
      c.meetingType = (i & 1) ? HMEETING_KRX : HMEETING_THIRD_PART;
      config->UpdateUIConfigInfo(c);
      model->SetCollaborationInfo(model->CollaborationInfo());
    }
  });
  struct JoinAtEnd {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~JoinAtEnd()
    {
      stop = true;
      a.join();
      b.join();
    }
  } joinAtEnd{stop, worker, dialog};

  for (int i = 0; i < 3000; ++i) {
    const _HUserConfigInfo c = config->UserConfigInfo();
    const bool on = c.shareSpaceName == "on";
    ASSERT_TRUE(on || c.shareSpaceName == "off");
    ASSERT_EQ(c.useSharePassword, on);
    ASSERT_EQ(c.allowAnonymous, on);
    ASSERT_EQ(c.keyboardMouseCtl, on);
    ASSERT_EQ(c.mediaType, on ? HMEDIA_AUDIO_AND_VIDEO : HMEDIA_NONE);
    model->CollaborationInfo();
    model->SharedSpaceInfo();
  }
}
