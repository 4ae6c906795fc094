// The UI model as tables of cases; the JSON service as the model uses it.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "HSharedUIInfo.h"
#include "HVellum.h"
#include "LogCapture.h"

namespace model_test {

// Runs tables of input through the UI model singleton and checks what its getters return, then
// covers its static helpers and the JSON value class beneath it. Login data, monitors, joiners and
// space data enter as JSON text, and parts of them are also copied into the collaboration record.
// The tests share one model, so they set the state they rely on, and the order of calls inside a
// test matters because some input leaves earlier values in place. A LogCapture must exist before
// the call whose messages it is to receive.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Gives left, top, right and bottom. The last two are the final pixels inside the rectangle, as
// QRect defines them, so a width of 1920 from 0 ends at 1919.
std::string Rect(const QRect& r)
{
  return std::to_string(r.left()) + "," + std::to_string(r.top()) + "," + std::to_string(r.right()) + "," +
         std::to_string(r.bottom());
}

// Six monitors are sent although the model stores four. The last two lie far to the upper left, so
// counting them by mistake would move the leftmost point. Monitor 2 has the smallest stored x,
// -1920, and monitor 3 the smallest y, -50.
const char* kSixMonitors = R"({"screenInfo":{"count":6,"majorId":2,"screenRect":{"x":-1920,"y":0,"w":5760,"h":1080},
  "details":[{"screenId":1,"x":0,"y":0,"w":1920,"h":1080,"scaleW":1.5,"scaleH":2},
             {"screenId":2,"x":-1920,"y":100,"w":1920,"h":1080,"scaleW":1,"scaleH":1},
             {"screenId":3,"x":1920,"y":-50,"w":2560,"h":1440,"scaleW":1,"scaleH":1},
             {"screenId":4,"x":4480,"y":0,"w":800,"h":600,"scaleW":1,"scaleH":1},
             {"screenId":5,"x":-9000,"y":-9000,"w":10,"h":10},
             {"screenId":6,"x":-9000,"y":-9000,"w":10,"h":10}]}})";

TEST(SharedUIModelLogin, FieldsDefaultsAndLog)
{
  static const struct {
    const char* name;
    std::string json;
    // A role outside the known ones is stored as 0, but the rest of the text is still read: role 5
    // with sessionType 1 gives 0 and 1.
    int role, sessionType, useSmartBall;
    bool multiScreen, fullScreen, enableShare;
    // An address that travels as a JSON number. 140737488355327 is 0x7fffffffffff, so reading it
    // through a 32-bit integer would lose its upper part.
    uintptr_t background;
    // The address is percent-encoded twice in the login text, so %253A first becomes %3A and then
    // a colon.
    const char* pxUrl;
    const char* userName;
    const char* agent;
  } kCases[] = {
      {"complete",
       R"({"role":1,"isMultiScreenDisplay":true,"sessionType":2,"useSmartBall":1,"isFullScreen":true,
           "background":140737488355327,"TMVInfo":{"agentVersion":"1.8.10007.0"},
           "ClientUserInfo":{"userName":"alice","tenantId":"t1","pxUrl":"https%253A%252F%252Fpx.test%253A8443",
             "companyId":"c1","sharedSpaceId":"s1","desktopSid":"d1","tokenV2":"tok-SECRET-1234","domain":"dom",
             "enableShareSpace":true,"languageType":2}})",
       1, 2, 1, true, true, true, 0x7fffffffffffull, "https://px.test:8443", "alice", "1.8.10007.0"},
      {"missing keys store zeros, not the defaults", "{}", 0, 0, 0, false, false, false, 0, "", "", ""},
      {"role outside the table", R"({"role":5,"sessionType":1})", 0, 1, 0, false, false, false, 0, "", "", ""},
      {"not JSON", "{\"role\":1,", 0, 0, 0, false, false, false, 0, "", "", ""},
  };
  // The cases run in order on one model. The full one comes first, so the later ones also show
  // that missing members and broken text overwrite old values instead of keeping them.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Model()->ParseLoginInfo(c.json);
    EXPECT_EQ(Model()->Role(), c.role);
    EXPECT_EQ(Model()->SessionType(), c.sessionType);
    EXPECT_EQ(Model()->UseSmartBall(), c.useSmartBall);
    EXPECT_EQ(Model()->IsMultiScreenDisplay(), c.multiScreen);
    EXPECT_EQ(Model()->IsFullScreen(), c.fullScreen);
    EXPECT_EQ(Model()->IsEnableShareSpace(), c.enableShare);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Model()->BackgroundImage()), c.background);
    EXPECT_EQ(Model()->PxUrl(), c.pxUrl);
    EXPECT_EQ(Model()->UserName(), c.userName);
    EXPECT_EQ(Model()->AgentVersion(), c.agent);
    // The login name is also copied into the user's own joiner record and the collaboration
    // record.
    EXPECT_EQ(Model()->HimSelf().username, c.userName);
    EXPECT_EQ(Model()->CollaborationInfo().operatorUsername, c.userName);
    EXPECT_TRUE(log.Contains("role: " + std::to_string(c.role) + ", pxUrl: " + c.pxUrl)) << log.All();
    EXPECT_FALSE(log.Contains("SECRET")) << log.All();
  }
  LogCapture log;
  // Parsed again because the loop ended with broken text, which cleared the fields.
  Model()->ParseLoginInfo(kCases[0].json);
  EXPECT_EQ(Model()->TokenV2(), "tok-SECRET-1234");
  EXPECT_EQ(Model()->SharedSpaceInfo().shareSpaceId, "s1");
  // Of the token only the length is logged, 15 for this one; the loop above checks that its text
  // stays out of the log.
  EXPECT_TRUE(log.Contains("tokenSize: 15")) << log.All();
  // An object that is present but empty makes both reports appear: one names the missing outer
  // members, the other those missing inside ClientUserInfo.
  Model()->ParseLoginInfo("{\"ClientUserInfo\":{}}");
  EXPECT_TRUE(log.Contains("login info lacks: role, isMultiScreenDisplay, sessionType")) << log.All();
  EXPECT_TRUE(log.Contains("ClientUserInfo lacks: userName, tenantId, pxUrl")) << log.All();
  Model()->ParseLoginInfo("[");
  EXPECT_TRUE(log.Contains("login info is not JSON")) << log.All();
}

TEST(SharedUIModelScreens, LayoutLeftmostAndShowRect)
{
  Model()->ParseScreenInfo(kSixMonitors);
  const tagHSharedScreenInfo s = Model()->ScreenInfo();
  // The count stays as sent, 6, while only four entries are stored, so a loop over the details
  // must be bounded by four as well.
  EXPECT_EQ(s.count, 6);
  EXPECT_EQ(s.majorId, 2);
  EXPECT_EQ(s.screenRect.x, -1920);
  EXPECT_EQ(s.details[3].screenId, 4);
  EXPECT_EQ(s.details[0].scaleW, 1.0);  // a real reads as its integer part
  EXPECT_EQ(s.details[0].scaleH, 2.0);
  // One parse also fills the monitor entries of the collaboration and shared space records.
  EXPECT_EQ(Model()->CollaborationInfo().screenDetails[2].w, 2560);
  EXPECT_EQ(Model()->SharedSpaceInfo().screenInfo.details[1].x, -1920);
  // Only the four stored monitors count; x and y come from different ones.
  EXPECT_EQ(Model()->LeftmostScreenPos(), QPoint(-1920, -50));

  static const struct {
    const char* name;
    bool multi;
    // A position in the stored details counted from 0, not a screenId: index 2 is the monitor with
    // screenId 3.
    int index;
    const char* rect;
  } kRects[] = {
      {"single screen: monitor's own size", false, 1, "0,0,1919,1079"},
      {"multi-screen: offset from the leftmost point", true, 2, "3840,0,6399,1439"},
      {"multi-screen, leftmost monitor", true, 1, "0,150,1919,1229"},
  };
  for (const auto& c : kRects) {
    SCOPED_TRACE(c.name);
    Model()->SetMultiScreenDisplay(c.multi);
    // In multi-screen mode the leftmost point is subtracted from the monitor's position. Index 2
    // gives x = 1920 + 1920 = 3840 and y = -50 + 50 = 0, so with 2560 by 1440 pixels it ends at
    // 6399 and 1439.
    Model()->UpdateShowRect(c.index);
    EXPECT_EQ(Rect(Model()->ShowRect()), c.rect);
  }
  LogCapture log;
  // Valid indexes are 0 to 3. Others log a warning and leave the rectangle from the last table row
  // unchanged.
  for (int bad : {4, -1}) {
    Model()->UpdateShowRect(bad);
    EXPECT_EQ(Rect(Model()->ShowRect()), "0,150,1919,1229");
  }
  EXPECT_TRUE(log.Has("IndexId(4) exceeded the maximum(4) limit.", HLOG_WARN)) << log.All();
  EXPECT_TRUE(log.Has("IndexId(-1) exceeded the maximum(4) limit.", HLOG_WARN));
  Model()->ParseScreenInfo(R"({"screenInfo":{"count":3,"details":[{"x":5}]}})");
  EXPECT_TRUE(log.Has("screenInfo count 3, details 1", HLOG_WARN)) << log.All();
  EXPECT_EQ(Model()->ScreenInfo().details[1].x, -1920);  // entries not received keep their values

  // A negative left edge loses its sign: -10 becomes 10, and 10 + 100 - 1 gives the right edge of
  // 109.
  Model()->SetShowRect(-10, 20, 100, 50);
  EXPECT_EQ(Rect(Model()->ShowRect()), "10,20,109,69");
  // INT_MIN has no positive counterpart in an int, so the result is expected to stop at INT_MAX.
  Model()->SetShowRect(INT_MIN, 0, INT_MAX, 1);
  EXPECT_EQ(Model()->ShowRect().left(), INT_MAX);

  // No monitors: the origin, and no offset is taken from it.
  Model()->ParseScreenInfo(R"({"screenInfo":{"count":0,"details":[]}})");
  EXPECT_EQ(Model()->LeftmostScreenPos(), QPoint(0, 0));
  Model()->SetMultiScreenDisplay(true);
  Model()->UpdateShowRect(2);
  // Entry 2 still has its 2560 by 1440 from the first parse. Its size is used, but its x of 1920
  // is not.
  EXPECT_EQ(Rect(Model()->ShowRect()), "0,0,2559,1439");
  // Puts the shared model back into single-screen mode for the tests that follow.
  Model()->SetMultiScreenDisplay(false);
}

TEST(SharedUIModelJoiners, ListLookupsAndRemoval)
{
  Model()->UpdateJoinerList(R"({"joiner_list":[
    {"role":"PUBLISHER","username":"pub","object_id":"o1","connect_id":"c1","anonymous":false,"endpoint_id":1},
    {"role":"publisher","username":"bob","object_id":"o2","connect_id":"c2","anonymous":true,"endpoint_id":3},
    {"role":"SUBSCRIBER","username":"carol","object_id":"o3","connect_id":"c3"},
    {"role":"SUBSCRIBER","username":"dave","connect_id":"c4","endpoint_id":null},
    {"role":"SUBSCRIBER","username":"dave","connect_id":"c4","endpoint_id":null}]})");
  // This is a copy, so a change in the model shows only after the list is fetched again.
  auto list = Model()->JoinerList();
  ASSERT_EQ(list.size(), 5u);
  auto it = list.begin();
  EXPECT_EQ(it->role, HROLE_PUBLISHER);
  ++it;
  EXPECT_EQ(it->role, HROLE_SUBSCRIBER);  // the role text is compared exactly
  EXPECT_EQ(it->endPoint, 3);
  EXPECT_TRUE(it->anonymous);
  ++it;
  EXPECT_EQ(it->endPoint, 1);  // no endpoint_id
  EXPECT_EQ(std::next(it)->endPoint, 1);  // null endpoint_id

  // The lookup goes by end point. Without a match it returns an empty joiner with the role
  // HROLE_NONE, so callers have to test the result.
  EXPECT_EQ(Model()->FindJoiner(3).username, "bob");
  const _HJoiner none = Model()->FindJoiner(42);
  EXPECT_TRUE(none.role == HROLE_NONE && none.endPoint == 0 && none.username.empty() && !none.anonymous);
  EXPECT_EQ(Model()->FindPublisher().username, "pub");

  // Set before the login is parsed to show that parsing changes the user's name but leaves the end
  // point alone.
  Model()->SetEndPoint(3);
  Model()->ParseLoginInfo(R"({"role":2,"ClientUserInfo":{"userName":"bob"}})");
  EXPECT_EQ(Model()->HimSelf().endPoint, 3);
  // The entry in the joiner list supplies the object id and the anonymous flag, which the login
  // text above does not contain.
  const _HJoiner me = Model()->FindHimSelf();
  EXPECT_EQ(me.objectId, "o2");
  EXPECT_TRUE(me.anonymous);
  // Only the name changes, to that of the logged-in user; the object id remains that of the
  // publisher from the list.
  Model()->UpdatePublisher();
  EXPECT_EQ(Model()->Publisher().username, "bob");
  EXPECT_EQ(Model()->Publisher().objectId, "o1");  // the other fields stay
  // Clears the end point so that it does not carry over into other tests.
  Model()->SetEndPoint(0);

  _HJoiner carol = Model()->FindJoiner(1);
  carol = *std::next(list.begin(), 2);
  // The object id and the anonymous flag now differ from the stored entry, and it must still be
  // removed: these two play no part in the match.
  carol.objectId = "other";
  carol.anonymous = true;
  Model()->RemoveJoiner(carol);
  _HJoiner dave = list.back();
  Model()->RemoveJoiner(dave);
  list = Model()->JoinerList();
  // Five entries less carol and one of the two equal daves.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().username, "dave");  // only the first equal entry went
  EXPECT_EQ(std::next(list.begin())->username, "bob");

  // Text that is not JSON also empties the list; the previous joiners are not kept.
  for (const char* empty : {R"({"joiner_list":[]})", "{}", "not json"}) {
    Model()->UpdateJoinerList(empty);
    EXPECT_TRUE(Model()->JoinerList().empty()) << empty;
  }

  // This form of a joiner has a numeric role and camel-case names, unlike the list above with its
  // role texts and underscores. An unknown number, 9 below, gives HROLE_NONE.
  const _HJoiner peer = Model()->JoinerTransforms(
      R"({"role":2,"endPoint":4,"username":"eve","objectId":"o5","connectId":"c5","anonymous":true})");
  EXPECT_EQ(peer.role, HROLE_SUBSCRIBER);
  EXPECT_EQ(peer.endPoint, 4);
  EXPECT_EQ(peer.connectId, "c5");
  EXPECT_EQ(Model()->JoinerTransforms(R"({"role":9})").role, HROLE_NONE);
}

TEST(SharedUIModelSpace, SharedSpaceInfoByRole)
{
  Model()->ParseLoginInfo(R"({"role":1,"ClientUserInfo":{"userName":"alice"}})");
  Model()->SetSharedSpaceInfo(R"({"create_time":1700000000123,"current_time":1700000000999,
    "meeting_support":"OV_CLOUD","share_space_id":"sp","share_space_name":"Theme","share_link":"https://l",
    "private_share_link":"p","invitation_code":"123","share_space_passwd":"pw","creator_name":"zed"})");
  _HSharedSpaceInfo s = Model()->SharedSpaceInfo();
  EXPECT_EQ(s.createTime, 1700000000123);
  EXPECT_EQ(s.meetingType, HMEETING_OV_CLOUD);
  // Without internet_share_link the plain share_link is used. A null counts as missing too, as the
  // next call shows, and a real value takes precedence over share_link.
  EXPECT_EQ(s.internetShareLink, "https://l");  // fallback
  // With role 1 the logged-in user's name replaces the creator_name that was sent; with role 2
  // below, zed is kept.
  EXPECT_EQ(s.creatorName, "alice");
  EXPECT_EQ(Model()->CollaborationInfo().meetingType, HMEETING_OV_CLOUD);

  Model()->SetSharedSpaceInfo(R"({"internet_share_link":null,"share_link":"x"})");
  EXPECT_EQ(Model()->SharedSpaceInfo().internetShareLink, "x");
  Model()->SetSharedSpaceInfo(R"({"internet_share_link":"i","share_link":"x"})");
  EXPECT_EQ(Model()->SharedSpaceInfo().internetShareLink, "i");

  Model()->SetRole(2);
  LogCapture log;
  Model()->SetSharedSpaceInfo(R"({"meeting_support":"THIRD_PART","creator_name":"zed","screen_info":{"count":3,
    "details":[{"resolution":"2560x1440"},{"resolution":"1920"},{"resolution":"abc"}]}})");
  s = Model()->SharedSpaceInfo();
  EXPECT_EQ(s.creatorName, "zed");
  EXPECT_EQ(s.screenInfo.count, 3);
  EXPECT_EQ(s.screenInfo.details[0].w, 2560);
  EXPECT_EQ(s.screenInfo.details[0].h, 1440);
  EXPECT_EQ(s.screenInfo.details[1].w, 1920);
  // A single number is used for both sides, so 1920 reads as 1920 by 1920. Text without a number
  // gives 0 and a log entry.
  EXPECT_EQ(s.screenInfo.details[1].h, 1920);
  EXPECT_EQ(s.screenInfo.details[2].w, 0);
  EXPECT_TRUE(log.Contains("details[2] resolution is not WxH")) << log.All();
  EXPECT_EQ(s.meetingType, HMEETING_THIRD_PART);
  EXPECT_EQ(Model()->CollaborationInfo().meetingType, HMEETING_KRX);  // only a publisher copies it
  // A role outside the known ones is stored as none; it is not rejected and the old one is not
  // kept.
  Model()->SetRole(5);
  EXPECT_EQ(Model()->Role(), HROLE_NONE);

  // The enumerations arrive as numbers here, while the shared space data uses texts. The nested
  // screenInfo details end up directly in the record's screenDetails.
  Model()->SetCollaborationInfo(R"({"isRemoteCtlEnable":false,"sharedScreenId":2,"inputMode":1,"mediaType":2,
    "meetingType":3,"operatorEndPoint":4,"operatorUsername":"op","screenInfo":{"details":[{"screenId":9,"w":640}]}})");
  const _HCollaborationInfo c = Model()->CollaborationInfo();
  EXPECT_FALSE(c.isRemoteCtlEnable);
  EXPECT_EQ(c.inputMode, HINPUT_SHARE_MODE);
  EXPECT_EQ(c.mediaType, HMEDIA_AUDIO_AND_VIDEO);
  EXPECT_EQ(c.operatorEndPoint, 4);
  EXPECT_EQ(c.screenDetails[0].screenId, 9);
  EXPECT_EQ(c.screenDetails[0].w, 640);
}

TEST(SharedUIModelHelpers, ConversionsAndTrafficUnits)
{
  static const struct {
    // The value is multiplied by 8 and moves to the next unit at each factor of 1000: 124 gives
    // 992 Bit/s, 125 gives exactly 1 Kbit/s, and 124999 gives 999.992 Kbit/s.
    int value;
    double result;
    const char* unit;
  } kTraffic[] = {
      {0, 0, "Bit/s"},      {100, 800, "Bit/s"},      {124, 992, "Bit/s"},         {125, 1, "Kbit/s"},
      {124999, 999.992, "Kbit/s"}, {125000, 1, "Mbit/s"}, {250000, 2, "Mbit/s"},
  };
  for (const auto& c : kTraffic) {
    std::string unit;
    // The unit is an output argument, so the call has to come before the check that reads it.
    EXPECT_DOUBLE_EQ(HSharedUIInfo::TrafficValueConvert(c.value, unit), c.result) << c.value;
    EXPECT_EQ(unit, c.unit) << c.value;
  }
  for (int role : {0, 1, 2}) {
    // The argument's type selects the overload: an int becomes a role, and a role becomes an int.
    // Values outside 0 to 2 end as none, or 0, in either direction.
    EXPECT_EQ(Model()->RoleTransforms(role), role);
    EXPECT_EQ(Model()->RoleTransforms(static_cast<HRoles>(role)), role);
  }
  EXPECT_EQ(Model()->RoleTransforms(3), HROLE_NONE);
  EXPECT_EQ(Model()->RoleTransforms(-1), HROLE_NONE);
  EXPECT_EQ(Model()->RoleTransforms(static_cast<HRoles>(7)), 0);
  EXPECT_EQ(Model()->MeetingTypeTransforms("OV_CLOUD"), HMEETING_OV_CLOUD);
  EXPECT_EQ(Model()->MeetingTypeTransforms("THIRD_PART"), HMEETING_THIRD_PART);
  EXPECT_EQ(Model()->MeetingTypeTransforms("krx"), HMEETING_KRX);
  EXPECT_EQ(Model()->MeetingTypeTransforms("other"), HMEETING_KRX);
  // The value 2 gives KRX, the same fallback that unknown text gets in the other direction.
  EXPECT_EQ(Model()->MeetingTypeTransforms(static_cast<HMeetingType>(2)), "KRX");
  EXPECT_EQ(Model()->MeetingTypeTransforms(HMEETING_THIRD_PART), "THIRD_PART");
  EXPECT_EQ(Model()->MeetingTypeTransforms(HMEETING_OV_CLOUD), "OV_CLOUD");
}

TEST(SharedUIModelHelpers, CheckDataValidAroundTheCountedBytes)
{
  char body[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  LogCapture log;
  static const struct {
    // Position of the terminating NUL, and so the length of the text, checked against a stated
    // length of 5. Shorter or equal is valid; a length of 6 is refused and logged.
    int nulAt;
    bool valid;
  } kCases[] = {{4, true} /* len - 1 */, {5, true} /* len: right after */, {6, false} /* len + 1 */};
  for (const auto& c : kCases) {
    char buf[8];
    memcpy(buf, body, sizeof buf);
    buf[c.nulAt] = '\0';
    EXPECT_EQ(HSharedUIInfo::CheckDataValid(buf, 5), c.valid) << c.nulAt;
  }
  EXPECT_TRUE(log.Has("bodyLen: 6, len: 5", HLOG_ERROR)) << log.All();
  EXPECT_FALSE(HSharedUIInfo::CheckDataValid(nullptr, 5));
  // The array holds eight letters and no NUL, so an unbounded length scan would run past its end.
  EXPECT_FALSE(HSharedUIInfo::CheckDataValid(body, -1));
  EXPECT_TRUE(HSharedUIInfo::CheckDataValid("", 0));
}

TEST(SharedUIModelHelpers, PercentDecoding)
{
  // Valid escapes: the results of Python's urllib.parse.unquote.
  static const struct {
    // Hex digits of either case are accepted. Decoding makes a single pass: 100%25 becomes 100%
    // and the new percent sign is not examined again.
    const char* in;
    const char* out;
  } kValid[] = {
      {"a%41b", "aAb"},
      {"%2F%2f", "//"},
      {"https%3A%2F%2Fportal.example%3A8443%2Fv2", "https://portal.example:8443/v2"},
      {"%e4%b8%ad%E6%96%87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"100%25", "100%"},
      {"%20lead", " lead"},
      {"%7E%7e", "~~"},
      {"plain", "plain"},
  };
  for (const auto& c : kValid) {
    EXPECT_EQ(HSharedUIInfo::DecodeUrl(c.in), c.out) << c.in;
  }
  // Anything that is not a complete escape stays as written.
  static const struct {
    const char* in;
    const char* out;
  } kKept[] = {{"50%", "50%"}, {"%4", "%4"}, {"%zz1", "%zz1"}, {"%%41", "%A"}, {"%0x", "%0x"}, {"%", "%"}};
  // After an incomplete escape only the percent sign is passed over, so in %%41 the first one
  // stays and %41 still becomes A.
  for (const auto& c : kKept) {
    EXPECT_EQ(HSharedUIInfo::DecodeUrl(c.in), c.out) << c.in;
  }
  // UrlFormat decodes twice, a%2541 to a%41 and then to aA, which is what the doubly encoded pxUrl
  // of the login text needs.
  EXPECT_EQ(HSharedUIInfo::UrlFormat("a%2541"), "aA");
  // The escape %00 yields a real NUL inside the string, so the expected value needs an explicit
  // length of 3; otherwise it would end after the a.
  EXPECT_EQ(HSharedUIInfo::DecodeUrl(std::string("a%00b", 5)), std::string("a\0b", 3));
}

TEST(SharedUIModelJson, OperationsTheModelReliesOn)
{
  using HVellum::Value;
  Value v(R"({"background":140737488355327,"handle":18446744073709551615,"scaleW":1.75,
              "share_space_user_config":{"a":1,"b":[1,2]}})");
  const std::string before = v.ToString();
  EXPECT_EQ(v["background"].JsonValueToNumber(), 140737488355327);
  // The largest unsigned 64-bit number must come through without losing bits; the cast compares it
  // as unsigned.
  EXPECT_EQ(static_cast<uint64_t>(v["handle"].JsonValueToNumber()), 18446744073709551615ull);
  // Only the integer part is returned, which is why a monitor scale of 1.5 is stored as 1.0.
  EXPECT_EQ(v["scaleW"].JsonValueToNumber(), 1);
  // A lookup below a missing member gives another empty value, so nested reads need no check at
  // each level.
  EXPECT_TRUE(v["missing"]["deeper"].IsEmpty());
  EXPECT_EQ(v["missing"].GetArraySize(), 0u);
  EXPECT_EQ(v.ToString(), before);  // reading never creates a member
  // The source is part of the target, so its content has to survive while the old content is
  // replaced. Afterwards the outer members, such as background, are gone.
  v = v["share_space_user_config"];  // a value takes one of its own members
  EXPECT_EQ(v["a"].JsonValueToNumber(), 1);
  EXPECT_EQ(v["b"].GetArraySize(), 2u);
  EXPECT_TRUE(v["background"].IsEmpty());
  // Building a value from broken text raises no error and leaves one whose lookups are empty. To
  // learn about the failure, call Parse and read its result and message.
  Value bad("{\"a\":");
  EXPECT_TRUE(bad["a"].IsEmpty());
  EXPECT_FALSE(bad.Parse("nope"));
  EXPECT_FALSE(bad.GetErrMsg().empty());
}

}  // namespace model_test
