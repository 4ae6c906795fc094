// Collaboration metrics as the metrics log receives them: registration,
// masking of user names, the record's ids and the size limit.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HGauge.h"
#include "HSharedMetrics.h"
#include "HSharedUIInfo.h"
#include "LogCapture.h"

namespace {

using Json = nlohmann::ordered_json;

// Drives the metrics singleton and reads back the records it sent to the log, picking out those
// that LogCapture marks as metrics. The records take their role, user name and connection figures
// from the UI model singleton, so the tests fill the model and register the data types before
// sending anything. The terminal id comes from an environment variable, which the tests set or
// remove themselves.
std::vector<std::string> MetricsTexts(LogCapture& log)
{
  std::vector<std::string> out;
  for (const auto& r : log.Records())
    if (r.isMetrics) out.push_back(r.text);
  return out;
}

// An ordered_json keeps members in the order of the text, so this shows the order in which they
// were written; the plain json type would sort them by name.
std::vector<std::string> Keys(const Json& j)
{
  std::vector<std::string> keys;
  for (const auto& it : j.items()) keys.push_back(it.key());
  return keys;
}

// The name is joined into the JSON as it stands, so it must not contain quotes or backslashes. The
// role of 1 set here appears in the records.
void SetUser(const std::string& name)
{
  HSharedUIInfo::GetInstance()->ParseLoginInfo(R"({"role":1,"ClientUserInfo":{"userName":")" + name + "\"}}");
}

}  // namespace

TEST(SharedMetrics, RegistersBothDataTypesOnce)
{
  LogCapture log;
  HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  auto& map = HGauge::GetMetricsMap();
  ASSERT_EQ(map.count(923467776), 1u);
  ASSERT_EQ(map.count(923467777), 1u);
  // The row holds type, name and private flag, in the order in which the log line names them.
  EXPECT_EQ(map[923467776], (HGaugeRow{"json", "sharedUI", "0"}));
  EXPECT_EQ(map[923467777], (HGaugeRow{"json", "sharedQoe", "0"}));
  EXPECT_TRUE(log.Has("parse msg success, id = 923467776, type : json, name : sharedUI, private : 0", HLOG_INFO))
      << log.All();
  // Registering again logs an error and leaves the rows alone, which is why the later tests can
  // call it without checking first.
  HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  EXPECT_TRUE(log.Has("msg id invalid or has existed", HLOG_ERROR));
  EXPECT_EQ(map[923467777], (HGaugeRow{"json", "sharedQoe", "0"}));
}

TEST(SharedMetrics, MaskingWorksOnCharacters)
{
  static const struct {
    // One or two characters lose the first, three or more lose the first two, and an empty name
    // gives a single star. Characters are counted, not bytes: a Chinese name of three characters
    // takes nine bytes and keeps only its last three. Bytes that are not valid UTF-8 count one by
    // one.
    const char *name, *masked;
  } kNames[] = {
      {"", "*"},       {"a", "*"},          {"ab", "*b"},          {"abc", "**c"},  {"alice", "**ice"},
      {"张", "*"},     {"张三", "*三"},     {"张三丰", "**丰"},   {"é李x", "**x"}, {"\xff\xfe", "*\xfe"},
  };
  for (const auto& n : kNames) {
    // The masking changes the string in place, so it works on a copy.
    std::string s = n.name;
    HSharedMetrics::GetInstance()->HandleUserNameSensitivity(s);
    EXPECT_EQ(s, n.masked) << n.name;
  }
}

TEST(SharedMetrics, EventAndQualityRecords)
{
  // Becomes the terminalId of each record; it is removed at the end so that it does not reach
  // other tests.
  setenv("KRX_SESSION_ID", "4711", 1);
  HSharedMetrics* metrics = HSharedMetrics::GetInstance();
  metrics->RegisterSharedMetricsEvent();
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  model->SetSharedSpaceInfo("{}");
  SetUser("张三丰");
  model->SetE2eRtt(35);
  model->SetFps(30);
  model->SetColor("yuv444");
  model->SetVmScreenRate("1920*1080");
  model->SetBandWidth(1000, 2000);
  LogCapture log;

  metrics->DoSharedMetrics(HSHARED_METRICS_REMOVE_JOINER, "bob");
  metrics->DoSharedMetrics(HSHARED_METRICS_REMOTE_CTL_SWITCH, "bob");
  metrics->DoSharedMetrics(HSHARED_METRICS_MICROPHONE_ON, "李四");
  metrics->DoSharedQoeMetrics();
  const auto texts = MetricsTexts(log);
  // Three events and one quality record, in the order of the calls.
  ASSERT_EQ(texts.size(), 4u) << log.All();

  const Json removed = Json::parse(texts[0]);
  EXPECT_EQ(removed["eventId"], "923467776");
  EXPECT_EQ(removed["moduleId"], 14091);
  EXPECT_EQ(removed["terminalId"], "4711");
  EXPECT_EQ(Keys(removed["args"]), (std::vector<std::string>{"id", "role", "user", "code", "object"}));
  EXPECT_EQ(removed["args"]["id"], "");
  EXPECT_EQ(removed["args"]["role"], 1);
  EXPECT_EQ(removed["args"]["user"], "**丰");
  EXPECT_EQ(removed["args"]["code"], 4);
  EXPECT_EQ(removed["args"]["object"], "**b");
  // The remote control switch passes its object on as given, while the removal and microphone
  // events mask theirs.
  EXPECT_EQ(Json::parse(texts[1])["args"]["object"], "bob");
  EXPECT_EQ(Json::parse(texts[2])["args"]["object"], "*四");

  const Json qoe = Json::parse(texts[3]);
  EXPECT_EQ(qoe["eventId"], "923467777");
  EXPECT_EQ(qoe["moduleId"], 14091);
  // Comparing the whole text fixes the order and types of the members. Figures not set above are
  // expected as 0 or empty, so a test that set them earlier in the same process would break this.
  EXPECT_EQ(qoe["args"].dump(),
            R"({"id":"","role":1,"networkRtt":0,"networkLoss":0,"networkjitter":0,"e2eRtt":35,"color":"yuv444",)"
            R"("vmScreenRate":"1920*1080","clientScreenRate":"","fps":30,"upBandWidth":1000,"downBandWidth":2000})");

  // Every record is one valid JSON text in valid UTF-8, as the outside tools read it.
  char dir[] = "/tmp/sharedui_metricsXXXXXX";
  // mkdtemp writes the chosen name over the X characters, so dir has to be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string file = std::string(dir) + "/r" + std::to_string(i) + ".json";
    std::ofstream(file) << texts[i] << "\n";
    // jq fails if the text does not parse, and iconv fails on a malformed UTF-8 sequence.
    EXPECT_EQ(std::system(("jq -e . " + file + " >/dev/null").c_str()), 0) << texts[i];
    EXPECT_EQ(std::system(("iconv -f UTF-8 -t UTF-8 " + file + " >/dev/null").c_str()), 0) << texts[i];
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  unsetenv("KRX_SESSION_ID");
}

TEST(SharedMetrics, TextBeyondTheRecordIsNotWritten)
{
  HSharedMetrics* metrics = HSharedMetrics::GetInstance();
  metrics->RegisterSharedMetricsEvent();
  SetUser("ab");
  HSharedUIInfo::GetInstance()->SetSharedSpaceInfo("{}");
  // {"id":"","role":1,"user":"*b","code":8,"object":"..."} is 48 bytes plus the object.
  const size_t frame = std::string(R"({"id":"","role":1,"user":"*b","code":8,"object":""})").size();
  LogCapture log;
  // The object is sized so that the whole argument text is 4084 bytes, the longest that is
  // written. One byte more and the record is dropped entirely, not cut short, so the count below
  // stays at 1.
  metrics->DoSharedMetrics(HSHARED_METRICS_REMOTE_CTL_SWITCH, std::string(4084 - frame, 'x'));
  EXPECT_EQ(MetricsTexts(log).size(), 1u);
  metrics->DoSharedMetrics(HSHARED_METRICS_REMOTE_CTL_SWITCH, std::string(4084 - frame + 1, 'x'));
  EXPECT_EQ(MetricsTexts(log).size(), 1u);
  EXPECT_TRUE(log.Has("memcpy error", HLOG_ERROR)) << log.All();
  // Without a terminal id the record says -1.
  unsetenv("KRX_SESSION_ID");
  metrics->DoSharedQoeMetrics();
  ASSERT_EQ(MetricsTexts(log).size(), 2u);
  EXPECT_EQ(Json::parse(MetricsTexts(log)[1])["terminalId"], "-1");
}
