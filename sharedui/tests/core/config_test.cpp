// The user configuration read from the portal's answers, and what it copies
// into the model's collaboration record.
#include <gtest/gtest.h>

#include "HSharedUIConfigInfo.h"
#include "HSharedUIInfo.h"

namespace {

// Feeds whole records and JSON answers to the configuration singleton, then compares the record it
// holds and the fields it passes to the UI model singleton. Both keep their state from one test to
// the next, so a test that checks an update first puts a known start record in place. The defaults
// test can only hold while no update has happened.
void ExpectRecord(const _HUserConfigInfo& c, bool password, bool anonymous, bool control, HMediaType media,
                  HMeetingType meeting, const std::string& name)
{
  EXPECT_EQ(c.useSharePassword, password);
  EXPECT_EQ(c.allowAnonymous, anonymous);
  EXPECT_EQ(c.keyboardMouseCtl, control);
  EXPECT_EQ(c.mediaType, media);
  EXPECT_EQ(c.meetingType, meeting);
  EXPECT_EQ(c.shareSpaceName, name);
}

// Holds the members without the enclosing braces, so one text can be tried both wrapped and bare.
// Four of the six values differ from the defaults checked below; the two switches that are true
// match them.
const char* kMembers =
    R"("share_space_name":"Team","use_share_password":false,"allow_anonymous":true,)"
    R"("keyboard_mouse_ctl":true,"audio_and_video":"AUDIO_AND_VIDEO","config_meeting_type":"THIRD_PART")";

}  // namespace

// Runs first in this binary: nothing has updated the record yet.
TEST(SharedUIConfig, DefaultsBeforeAnyAnswer)
{
  // GoogleTest runs a suite's tests in the order of their definition, so moving this test down or
  // shuffling the run would show it a record that others have changed.
  ExpectRecord(HSharedUIConfigInfo::GetInstance()->UserConfigInfo(), true, true, true, HMEDIA_AUDIO, HMEETING_KRX,
               "shareDesktop");
}

TEST(SharedUIConfig, WrappedAndBareAnswersGiveOneRecord)
{
  HSharedUIConfigInfo* config = HSharedUIConfigInfo::GetInstance();
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  for (const std::string& answer : {std::string("{\"share_space_user_config\":{") + kMembers + "}}",
                                    std::string("{") + kMembers + "}"}) {
    SCOPED_TRACE(answer);
    // Without this reset the second round could pass on values that the first one left behind.
    config->UpdateUIConfigInfo(_HUserConfigInfo());
    EXPECT_EQ(config->UpdateUIConfigInfo(answer), 0);
    ExpectRecord(config->UserConfigInfo(), false, true, true, HMEDIA_AUDIO_AND_VIDEO, HMEETING_THIRD_PART, "Team");
    EXPECT_EQ(model->SharedSpaceInfo().shareSpaceName, "Team");
    EXPECT_EQ(model->CollaborationInfo().mediaType, HMEDIA_AUDIO_AND_VIDEO);
    // The answer's keyboard_mouse_ctl reaches the model under this other name.
    EXPECT_TRUE(model->CollaborationInfo().isRemoteCtlEnable);
  }
}

TEST(SharedUIConfig, MeetingTypeMediaTypeAndMissingMembers)
{
  HSharedUIConfigInfo* config = HSharedUIConfigInfo::GetInstance();
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  static const struct {
    const char* answer;
    // The meeting type held when the answer arrives and the one expected after it. They are equal
    // where the type is missing or null and must be kept; an unknown text such as OTHER turns
    // THIRD_PART into KRX.
    HMeetingType before, after;
    HMediaType media;
  } kCases[] = {
      {R"({"config_meeting_type":"THIRD_PART"})", HMEETING_KRX, HMEETING_THIRD_PART, HMEDIA_NONE},
      {R"({"config_meeting_type":"OTHER"})", HMEETING_THIRD_PART, HMEETING_KRX, HMEDIA_NONE},
      {R"({"config_meeting_type":"OV_CLOUD","audio_and_video":"AUDIO"})", HMEETING_KRX, HMEETING_OV_CLOUD,
       HMEDIA_AUDIO},
      {R"({"audio_and_video":"audio"})", HMEETING_THIRD_PART, HMEETING_THIRD_PART, HMEDIA_NONE},
      {R"({"config_meeting_type":null})", HMEETING_OV_CLOUD, HMEETING_OV_CLOUD, HMEDIA_NONE},
      {R"({"share_space_user_config":null,"config_meeting_type":"KRX"})", HMEETING_THIRD_PART, HMEETING_KRX,
       HMEDIA_NONE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    _HUserConfigInfo start;
    start.meetingType = c.before;
    config->UpdateUIConfigInfo(start);
    // Passing a record updates the model too, so the switch is on before each answer, and the
    // later check for false shows that the answer turned it off.
    ASSERT_TRUE(model->CollaborationInfo().isRemoteCtlEnable);
    config->UpdateUIConfigInfo(c.answer);
    const _HUserConfigInfo got = config->UserConfigInfo();
    EXPECT_EQ(got.meetingType, c.after);
    EXPECT_EQ(got.mediaType, c.media);
    // Missing members read as false and the empty name; the switch in the model follows.
    EXPECT_FALSE(got.keyboardMouseCtl);
    EXPECT_FALSE(got.useSharePassword);
    EXPECT_EQ(got.shareSpaceName, "");
    EXPECT_FALSE(model->CollaborationInfo().isRemoteCtlEnable);
    EXPECT_EQ(model->CollaborationInfo().mediaType, c.media);
  }
}

TEST(SharedUIConfig, AnswerThatIsNotJsonReadsAsAllMissing)
{
  HSharedUIConfigInfo* config = HSharedUIConfigInfo::GetInstance();
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  _HCollaborationInfo collab;
  // Marks fields the configuration has no part in, so that a copy replacing the whole record would
  // be noticed.
  collab.operatorUsername = "kept";
  collab.sharedScreenId = 3;
  model->SetCollaborationInfo(collab);
  _HUserConfigInfo start;
  start.meetingType = HMEETING_THIRD_PART;
  config->UpdateUIConfigInfo(start);

  // Text that cannot be parsed still returns 0, so the return value does not tell a caller that
  // the answer was unusable.
  EXPECT_EQ(config->UpdateUIConfigInfo("<html>502</html>"), 0);
  ExpectRecord(config->UserConfigInfo(), false, false, false, HMEDIA_NONE, HMEETING_THIRD_PART, "");
  const _HCollaborationInfo after = model->CollaborationInfo();
  EXPECT_FALSE(after.isRemoteCtlEnable);
  EXPECT_EQ(after.mediaType, HMEDIA_NONE);
  // Only the two settings are copied.
  EXPECT_EQ(after.operatorUsername, "kept");
  EXPECT_EQ(after.sharedScreenId, 3);
  // The model outlives this test, so the marked fields are cleared for whatever runs next.
  model->SetCollaborationInfo(_HCollaborationInfo());
}

TEST(SharedUIConfig, MediaTypeTexts)
{
  HSharedUIConfigInfo* config = HSharedUIConfigInfo::GetInstance();
  static const struct {
    const char* text;
    HMediaType type;
  } kTexts[] = {{"NONE", HMEDIA_NONE}, {"AUDIO", HMEDIA_AUDIO}, {"AUDIO_AND_VIDEO", HMEDIA_AUDIO_AND_VIDEO}};
  for (const auto& t : kTexts) {
    EXPECT_EQ(config->MediaTypeTransforms(std::string(t.text)), t.type);
    EXPECT_EQ(config->MediaTypeTransforms(t.type), t.text);
  }
  // Unknown input falls back to the none type in both directions, for the empty text here and for
  // the value 5 below.
  EXPECT_EQ(config->MediaTypeTransforms(std::string("")), HMEDIA_NONE);
  EXPECT_EQ(config->MediaTypeTransforms(static_cast<HMediaType>(5)), "NONE");
}
