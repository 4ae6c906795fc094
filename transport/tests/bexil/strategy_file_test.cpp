// The strategy file "algorithm.json" in a temporary working directory: one
// table of files and what the load makes of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "algorithm/omnivex_algorithm_config.h"
#include "bexil/omnivex_log.h"

namespace quic {
namespace strategy_file_test {

// One entry per log line received. Both tests share it, so it is emptied before a load whose lines
// are to be compared; otherwise lines of an earlier load would count too.
std::vector<std::string> g_log;
// Stores "<level> <text>". The text begins at start, which skips the prefix, and the final
// character is dropped: with start 10 and length 15, four characters are kept. length must exceed
// start, because the unsigned subtraction would wrap otherwise.
void Sink(bexil::OmnivexLogLevel level, const char*, int, size_t start, const char* text, size_t length) {
  g_log.push_back(std::to_string(level) + " " + std::string(text + start, length - start - 1));
}

// Packs the first four characters with the first one in the lowest byte, so "IW03" becomes
// 0x33305749. The text needs at least four characters, and plain ASCII ones, since a negative char
// would spread its sign bits over the higher bytes.
uint32_t Tag(const char* t) {
  return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 | static_cast<uint32_t>(t[2]) << 16 |
         static_cast<uint32_t>(t[3]) << 24;
}

// Runs in a fresh temporary folder; the file, when written, is "algorithm.json".
class OmnivexAlgorithmConfigFile : public ::testing::Test {
 protected:
  // The old working directory has to be read before the change, as TearDown returns to it. The
  // change itself is what lets Write and Load use the bare file name.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // The process id and the test name keep test programs that run at the same time, and the tests
    // of one program, out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("bexil_strategy_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    g_log.clear();
    bexil::OmnivexSetLoggingCallback(&Sink);
    // Lowers the threshold to -2 so that the line about a missing file, which arrives with that
    // level, reaches Sink and can be compared.
    bexil::OmnivexSetLogLevel(static_cast<bexil::OmnivexLogLevel>(-2));
  }
  // Undoes the process-wide settings of SetUp, which would otherwise reach later tests. The
  // working directory is left before it is deleted, so that the process doesn't stay in a folder
  // that is gone.
  void TearDown() override {
    bexil::OmnivexSetLogLevel(bexil::OMNIVEX_LOG_INFO);
    bexil::OmnivexSetLoggingCallback(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Replaces any earlier content. The stream is a temporary that is destroyed at the end of the
  // statement, which flushes and closes the file before a following Load opens it.
  static void Write(const std::string& text) { std::ofstream("algorithm.json", std::ios::binary) << text; }
  // 14 is the length of "algorithm.json" without the terminating zero; the two must change
  // together.
  static bool Load(OmnivexAlgorithmConfig& c) { return c.LoadFromFile("algorithm.json", 14); }

  std::filesystem::path old_, dir_;
};

// Puts the elements, already separated by commas, into the root object. An empty text gives an
// empty list, and "{}," gives [{},], the trailing comma that the table expects to be refused.
std::string Wrap(const std::string& elements) { return "{\"Strategy\": [" + elements + "]}"; }

// Messages nest from the outside in: each level puts its own parameter in front of the reason from
// below. kIn is the part shared by errors inside an element.
const std::string kIn = "parse failed. invalid value for parameter \"Strategy\". in \"Strategy\": ";
// Built from kIn, so it has to stay below it: strings at namespace scope in one source file are
// initialised in the order of their definition.
const std::string kInAlg = kIn + "invalid value for parameter \"Algorithm\". ";

// One row of the table. Rows are filled by position, so a new member belongs at the end. The
// members with defaults hold what an untouched strategy returns, which lets rows for failed loads
// stop after valid.
struct FileCase {
  const char* name;
  std::optional<std::string> text;  // none: no file
  bool result;
  std::vector<std::string> log;  // warnings (level 1) and the verbose line
  size_t strategies;
  bool valid;
  // Of the current strategy.
  uint32_t flow = 1, cc = 2, window_tag = Tag("IFW5"), cwnd_tag = Tag("IW03");
  // Tells whether the element had an "Algorithm" object. When false, the getters below it still
  // answer with defaults, such as controller 2.
  bool algorithm_has_value = false;
  // Numbers in the order in which the file names them, with WiFi as 0 and 4G as 1: "4G,,WiFi"
  // gives {1, 0}.
  std::vector<uint32_t> networks = {};
};

// Each row is written, loaded into a new config and compared in full: result, log lines, number of
// strategies and the fields of the current strategy.
TEST_F(OmnivexAlgorithmConfigFile, TableOfFiles) {
  // Points that are easy to miss: a missing file counts as success, an empty one as a syntax
  // error. A failure keeps the elements read before it, so an invalid third element leaves 2
  // strategies. With several good elements the last one is expected as current. The window tag
  // ends in the power of two as a hex digit: 32 gives IFW5 and 1024, the tenth power, gives IFWa.
  // 2147483648 is one more than a signed 32-bit integer holds. 32.0 is refused although its value
  // is whole.
  const FileCase cases[] = {
      {"missing", std::nullopt, true, {"-2 algorithm.json not exists."}, 0, false},
      {"empty file", "", false, {"1 parse algorithm.json failed. there may be syntax error"}, 0, false},
      {"not json", "{Strategy: 1}", false, {"1 parse algorithm.json failed. there may be syntax error"}, 0, false},
      {"trailing comma", Wrap("{},"), false, {"1 parse algorithm.json failed. there may be syntax error"}, 0, false},
      {"too deep", std::string(201, '[') + std::string(201, ']'), false,
       {"1 parse algorithm.json failed. there may be syntax error"}, 0, false},
      {"array root", "[]", false, {"1 parse failed. value should be enclosed by {}"}, 0, false},
      {"empty root", "{}", true, {}, 0, false},
      {"unknown root key", "{\"Strategies\": []}", false, {"1 parse failed. unknown parameter \"Strategies\""}, 0, false},
      {"strategy not a list", "{\"Strategy\": {}}", false,
       {"1 parse failed. invalid value for parameter \"Strategy\". should be a list object"}, 0, false},
      {"empty list", Wrap(""), true, {}, 0, false},
      {"empty element", Wrap("{}"), true, {}, 1, true},
      {"element not an object", Wrap("3"), false,
       {"1 parse failed. invalid value for parameter \"Strategy\". value should be enclosed by {}"}, 0, false},
      {"full element",
       Wrap(R"({"FlowType": "Media", "ClientInformation": {"NetworkType": " WiFi ,\t4G \r\n"}, "AckMode": "Aggregation",
               "UsingPacing": true, "Algorithm": {"CongestionControlType": "BBRv2",
               "InitialStreamFlowControlReceiveWindow": 1024, "InitialCongestionWindow": 50,
               "StartUpTimeForOneRtt": -7, "PacketDelayOptimizer": "PDO2"}})"),
       true, {}, 1, true, 3, 5, Tag("IFWa"), Tag("IW50"), true, {0, 1}},
      {"two commas in a row", Wrap(R"({"ClientInformation": {"NetworkType": "4G,,WiFi"}})"), true, {}, 1, true, 1, 2,
       Tag("IFW5"), Tag("IW03"), false, {1, 0}},
      {"empty network list", Wrap(R"({"ClientInformation": {"NetworkType": ""}})"), false,
       {"1 " + kIn + "invalid value for parameter \"ClientInformation\". in \"ClientInformation\": invalid value for "
                     "parameter \"NetworkType\". no value configured. valid values are: WiFi, 4G, "},
       0, false},
      {"blanks and a comma only", Wrap(R"({"ClientInformation": {"NetworkType": " , \t"}})"), false,
       {"1 " + kIn + "invalid value for parameter \"ClientInformation\". in \"ClientInformation\": invalid value for "
                     "parameter \"NetworkType\". no value configured. valid values are: WiFi, 4G, "},
       0, false},
      {"duplicated network", Wrap(R"({"ClientInformation": {"NetworkType": "WiFi, WiFi"}})"), false,
       {"1 " + kIn + "invalid value for parameter \"ClientInformation\". in \"ClientInformation\": invalid value for "
                     "parameter \"NetworkType\". duplicated value \"WiFi\". "},
       0, false},
      {"unknown network", Wrap(R"({"ClientInformation": {"NetworkType": "WiFi,5G"}})"), false,
       {"1 " + kIn + "invalid value for parameter \"ClientInformation\". in \"ClientInformation\": invalid value for "
                     "parameter \"NetworkType\". invalid value \"5G\". valid values are: WiFi, 4G, "},
       0, false},
      {"unknown key in Algorithm", Wrap(R"({"Algorithm": {"Pacing": 1}})"), false,
       {"1 " + kInAlg + "in \"Algorithm\": unknown parameter \"Pacing\""}, 0, false},
      {"window 15 packets", Wrap(R"({"Algorithm": {"InitialCongestionWindow": 15}})"), false,
       {"1 " + kInAlg + "for \"InitialCongestionWindow\", valid values are: 3, 10, 20, 50, "}, 0, false},
      {"stream window 48", Wrap(R"({"Algorithm": {"InitialStreamFlowControlReceiveWindow": 48}})"), false,
       {"1 " + kInAlg +
        "for \"InitialStreamFlowControlReceiveWindow\", valid values are: 32, 64, 128, 256, 512, 1024, "},
       0, false},
      {"stream window 32.0", Wrap(R"({"Algorithm": {"InitialStreamFlowControlReceiveWindow": 32.0}})"), false,
       {"1 " + kInAlg + "in \"Algorithm\": invalid value for parameter \"InitialStreamFlowControlReceiveWindow\". "
                        "should be an integer"},
       0, false},
      {"integer beyond 32 bits", Wrap(R"({"Algorithm": {"StartUpTimeForOneRtt": 2147483648}})"), false,
       {"1 " + kInAlg + "in \"Algorithm\": invalid value for parameter \"StartUpTimeForOneRtt\". should be an integer"},
       0, false},
      {"lower-case flow", Wrap(R"({"FlowType": "url"})"), false,
       {"1 " + kIn + "invalid value for parameter \"FlowType\". valid values are: URL, Media, "}, 0, false},
      {"flow as a number", Wrap(R"({"FlowType": 1})"), false,
       {"1 " + kIn + "invalid value for parameter \"FlowType\". valid values are: URL, Media, "}, 0, false},
      {"controller 4 has no name", Wrap(R"({"Algorithm": {"CongestionControlType": "4"}})"), false,
       {"1 " + kInAlg + "in \"Algorithm\": invalid value for parameter \"CongestionControlType\". valid values are: "
                        "Cubic, Reno, BBR, PCC, BBRv2, "},
       0, false},
      {"pacing not a bool", Wrap(R"({"UsingPacing": "yes"})"), false,
       {"1 " + kIn + "invalid value for parameter \"UsingPacing\". should be a bool value"}, 0, false},
      {"PCC stays 3", Wrap(R"({"Algorithm": {"CongestionControlType": "PCC"}})"), true, {}, 1, true, 1, 3, Tag("IFW5"),
       Tag("IW03"), true},
      {"same combination twice", Wrap(R"({"FlowType": "URL", "ClientInformation": {"NetworkType": "WiFi"}},
                                         {"FlowType": "URL", "ClientInformation": {"NetworkType": "WiFi"},
                                          "Algorithm": {"CongestionControlType": "Reno"}})"),
       true,
       {"1 found duplicated subnode (combination of \"URL\" + \"WiFi\") in \"Strategy\", only the last subnode will "
        "take effect."},
       2, true, 1, 1, Tag("IFW5"), Tag("IW03"), true, {0}},
      {"three combinations: the third counts", Wrap(R"({"FlowType": "Media", "ClientInformation": {"NetworkType": "4G"}},
                                    {"FlowType": "URL", "ClientInformation": {"NetworkType": "4G"}},
                                    {"FlowType": "Media", "ClientInformation": {"NetworkType": "WiFi"},
                                     "Algorithm": {"InitialCongestionWindow": 20}})"),
       true, {}, 3, true, 3, 2, Tag("IFW5"), Tag("IW20"), true, {0}},
      {"third element invalid", Wrap(R"({}, {"AckMode": "Default"}, {"AckMode": "Fast"})"), false,
       {"1 " + kIn + "invalid value for parameter \"AckMode\". valid values are: Aggregation, Default, "}, 2, true},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the row that has no file would load the one left by the row before. Removing a
    // file that isn't there is no error.
    std::filesystem::remove("algorithm.json");
    // Tests whether a text is present, not whether it is empty: "" writes an empty file, while
    // nullopt writes none.
    if (c.text) Write(*c.text);
    // A new object per row, because a load that finds no "Strategy" keeps the list already held,
    // and the counts would then depend on the order of rows.
    OmnivexAlgorithmConfig config;
    g_log.clear();
    EXPECT_EQ(Load(config), c.result);
    // Compares the whole list, so a row with {} also requires that the load logs nothing.
    EXPECT_EQ(g_log, c.log);
    EXPECT_EQ(config.strategy_count(), c.strategies);
    // Also called after failed loads. With no strategy stored, the result has valid() false and
    // default fields, which the checks below rely on.
    const OmnivexAlgorithmStrategy s = config.GetCurrentStrategy();
    EXPECT_EQ(s.valid(), c.valid);
    EXPECT_EQ(s.flow_type().value(), c.flow);
    EXPECT_EQ(s.algorithm().has_value(), c.algorithm_has_value);
    EXPECT_EQ(s.algorithm().congestion_control_type().value(), c.cc);
    EXPECT_EQ(s.algorithm().window_tag(), c.window_tag);
    EXPECT_EQ(s.algorithm().congestion_window_tag(), c.cwnd_tag);
    EXPECT_EQ(s.client_information().network_type().values(), c.networks);
  }
}

// Checks the defaults of a strategy first, then uses a single config for all loads to show what a
// reload replaces and what it leaves alone.
TEST_F(OmnivexAlgorithmConfigFile, DefaultsListsThatStayAndReloads) {
  OmnivexAlgorithmStrategy d;
  EXPECT_FALSE(d.valid());
  EXPECT_EQ(d.flow_type().value(), 1u);
  EXPECT_EQ(d.ack_mode().value(), 1u);
  EXPECT_FALSE(d.using_pacing().has_value());
  EXPECT_FALSE(d.client_information().has_value());
  EXPECT_EQ(d.algorithm().initial_stream_window_kb().value(), 32);
  EXPECT_EQ(d.algorithm().initial_congestion_window().value(), 3);
  EXPECT_EQ(d.algorithm().startup_time_for_one_rtt().value(), 1000);
  EXPECT_EQ(d.algorithm().packet_delay_optimizer().value(), 4u);

  OmnivexAlgorithmConfig config;
  // Neither element names a flow, so both fall under the default flow with WiFi. That makes them
  // the same combination and causes one warning per load.
  Write(Wrap(R"({"UsingPacing": true, "ClientInformation": {"NetworkType": "WiFi"}},
                {"UsingPacing": false, "ClientInformation": {"NetworkType": "WiFi"}})"));
  // Loading the same file repeatedly must replace the list. If old elements stayed, the warnings
  // would grow with each round and the count of 2 expected further down would be 6.
  for (int i = 0; i < 3; ++i) {
    g_log.clear();
    ASSERT_TRUE(Load(config));
    EXPECT_EQ(g_log.size(), 1u);  // the file's own combination warning, once per load
    const OmnivexAlgorithmStrategy s = config.GetCurrentStrategy();
    // Presence and value are separate: the last element gives false explicitly, which must differ
    // from a default strategy, where has_value() is false.
    EXPECT_TRUE(s.using_pacing().has_value());
    EXPECT_FALSE(s.using_pacing().value());
  }
  // A root without "Strategy" and a missing file leave the list as it was;
  // a failed load before the root is parsed does too.
  for (const char* text : std::initializer_list<const char*>{"{}", nullptr, "{oops"}) {
    std::filesystem::remove("algorithm.json");
    if (text) Write(text);
    // The result is ignored on purpose, since it differs between the texts: "{}" and the missing
    // file succeed, "{oops" fails. Only the unchanged count matters here.
    Load(config);
    EXPECT_EQ(config.strategy_count(), 2u) << (text ? text : "missing");
  }
  // A copy is whole and independent.
  OmnivexAlgorithmStrategy a = config.GetCurrentStrategy();
  // Built empty and assigned afterwards, so that copy assignment is exercised and not the copy
  // constructor.
  OmnivexAlgorithmStrategy b;
  b = a;
  EXPECT_TRUE(b.valid());
  EXPECT_EQ(b.client_information().network_type().values(), std::vector<uint32_t>{0});
  // An unreadable path: a folder named like the file.
  std::filesystem::remove("algorithm.json");
  // The name now exists but can't be read as a file. That must fail with a warning, unlike a
  // missing file, which succeeds. The file of the last round has to be gone first, or the folder
  // could not be created.
  std::filesystem::create_directory("algorithm.json");
  g_log.clear();
  EXPECT_FALSE(Load(config));
  EXPECT_EQ(g_log, (std::vector<std::string>{"1 read algorithm.json failed."}));
  EXPECT_EQ(OmnivexAlgorithmConfig::GetInstance(), OmnivexAlgorithmConfig::GetInstance());
}

}  // namespace strategy_file_test
}  // namespace quic
