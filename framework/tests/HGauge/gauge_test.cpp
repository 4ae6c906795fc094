/*
 * Checks a metrics library from end to end: its tables of event rows, the formatting of records as
 * one-line JSON, the senders that write them to the journal, and the resulting log file. Helpers
 * build raw records in aligned memory and a capture object receives journal output, so a test goes
 * from bytes or a sender call to parsed JSON. The row tables are reached through static functions
 * and nothing here removes a row, so registrations last for the whole process. Test order
 * therefore matters: exact row counts and the unregistered qel_user_operation event hold only
 * until later tests add rows.
 */
#include "HGauge.h"
#include "HClock.h"
#include "HJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

// Receives journal records while it is alive. The sink lambda holds this, so the destructor must
// take the sink away before the members die. Keep one instance alive at a time, since the
// destructor sets the sink to null and does not restore an earlier one.
class Capture {
public:
  Capture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  ~Capture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  // Needs the exact text and level. Metrics lines are left out, so a metrics record cannot satisfy
  // a check for a log message.
  bool Has(const std::string& text, LogLevel level = HLOG_ERROR) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_)
      if (!r.isMetrics && r.text == text && r.level == level) return true;
    return false;
  }
  std::vector<HJournalRecord> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<HJournalRecord> out;
    for (const auto& r : records_)
      if (!r.isMetrics) out.push_back(r);
    return out;
  }
  // Keeps arrival order, which the sender tests rely on when they match a line to its call by
  // index.
  std::vector<std::string> Metrics() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.isMetrics) out.push_back(r.text);
    return out;
  }

private:
  std::mutex mu_;
  std::vector<HJournalRecord> records_;
};

// An aligned block holding a record and its data bytes.
struct Block {
  std::vector<uint64_t> mem;
  // Rounds down to whole words and adds two, so 9 to 16 zero bytes follow the requested size. For
  // 17 bytes that is 17 / 8 + 2 = 4 words, or 32 bytes with 15 spare.
  explicit Block(size_t bytes) : mem(bytes / 8 + 2, 0) {}
  char* raw() { return reinterpret_cast<char*>(mem.data()); }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(mem.data());
  }
};

// Stores dataLen unchanged in the record, while the bytes reserved and copied come from a clamped
// count. With dataLen -4 the field says -4 and nothing is copied, so a test can hand the formatter
// a bad length in valid memory.
Block GaugeData(int32_t terminalId, int32_t eventId, const void* data, int32_t dataLen, size_t room = 0) {
  size_t n = dataLen > 0 ? static_cast<size_t>(dataLen) : 0;
  Block b(sizeof(HGaugeData) + std::max(n, room));
  HGaugeData* g = b.as<HGaugeData>();
  g->terminalId = terminalId;
  g->eventId = eventId;
  g->dataLen = dataLen;
  // memcpy must not get a null pointer even for zero bytes, hence both conditions.
  if (data && n) memcpy(g->data, data, n);
  return b;
}

// A metrics message: 24-byte header, then the HGaugeData body.
Block Message(uint32_t bodyLen, int32_t eventId, const void* data, int32_t dataLen) {
  // bodyLen goes into the header as given and is not derived from dataLen, so a test can make
  // header and record disagree. Only dataLen decides how much memory is reserved.
  size_t n = dataLen > 0 ? static_cast<size_t>(dataLen) : 0;
  Block b(24 + sizeof(HGaugeData) + n);
  // Six 32-bit words make the 24 bytes. The body length is the last; the timeout sender's test
  // shows the second, fourth and fifth being read as source module, destination module and message
  // type.
  uint32_t header[6] = {1, 0x2f0b, 2, 0x2f0a, 0x2f01, bodyLen};
  memcpy(b.raw(), header, sizeof header);
  HGaugeData* g = reinterpret_cast<HGaugeData*>(b.raw() + 24);
  g->terminalId = 5;
  g->eventId = eventId;
  g->dataLen = dataLen;
  if (data && n) memcpy(g->data, data, n);
  return b;
}

// Requires a record to stay on one line, because the metrics log is read back line by line. An
// empty string also ends in the parse exception, so a formatter that refuses its input fails the
// calling test here.
Json ParseRecord(const std::string& text) {
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  return Json::parse(text);  // a record that is not JSON fails the test with an exception
}

// Copies the row with its terminator into a writable buffer. The parser's log text names strtok_s,
// which writes terminators into the text it splits, and a string literal must not be modified.
int Register(const char* row) {
  std::vector<char> buf(row, row + strlen(row) + 1);
  return HGauge::RegisterMetricsDataType(buf.data());
}

int RegisterText(const char* row) {
  std::vector<char> buf(row, row + strlen(row) + 1);
  return HGauge::RegisterMetricsStringDataType(buf.data());
}

}  // namespace

// Expects built-in rows only, so it has to run before a test that registers one. In gtest's
// default order it does, being defined first.
TEST(GaugeSchema, BuiltInRows) {
  const auto& numeric = HGauge::GetMetricsMap();
  const auto& text = HGauge::GetMetricsStringMap();
  ASSERT_EQ(numeric.size(), 127u);
  ASSERT_EQ(text.size(), 7u);
  // Event numbers of each module run from 0 without gaps.
  std::map<uint32_t, uint32_t> next;
  size_t privateRows = 0;
  for (const auto& kv : numeric) {
    // The key packs the module into the upper 16 bits and the event number into the lower 16:
    // 0x120b0006 is event 6 of module 0x120b.
    uint32_t module = static_cast<uint32_t>(kv.first) >> 16;
    // The counter starts at 0 and grows by one per row, so this holds only if the map yields its
    // keys in ascending order and no number is skipped.
    EXPECT_EQ(static_cast<uint32_t>(kv.first) & 0xffff, next[module]++) << std::hex << kv.first;
    ASSERT_EQ(kv.second.size(), 3u);
    if (kv.second[2] == "1") ++privateRows;
    else EXPECT_EQ(kv.second[2], "0");
  }
  EXPECT_EQ(next.size(), 33u);
  EXPECT_EQ(privateRows, 12u);
  struct Row {
    int32_t id;
    HGaugeRow row;
  };
  // A sample of rows pinned by type, argument name and private flag. The name becomes the key
  // inside args, so a spelling changed in the table must be changed here as well.
  const Row rows[] = {
      {0x110a0000, {"string", "processName", "0"}},       {0x110a0001, {"uint64_t", "blueScreenTime", "0"}},
      {0x120b0006, {"enum", "displayOriginalFormat", "0"}}, {0x120b000c, {"json", "screenClientInfo", "0"}},
      {0x120a0011, {"string", "enumDisplayDevicesBlock", "0"}}, {0x170b0000, {"string", "printerList", "1"}},
      {0x200a0003, {"bool", "displayFirstFrameOrReconnect", "0"}}, {0x200a0004, {"json", "clientDisconnectType", "0"}},
      {0x270b0002, {"uint64_t", "fileshareFileSize", "0"}},  {0x280b0001, {"string", "usbInfo", "1"}},
      {0x2f0b0002, {"double", "diskUage", "0"}},            {0x2f0b0009, {"int", "gpuUsage", "0"}},
      {0x2f0a0006, {"string", "osEvent", "1"}},             {0x2f0a000e, {"string", "updateTmvStatus", "0"}},
      {0x360a0005, {"int", "zephServerErrorCode", "0"}},
  };
  for (const Row& r : rows) {
    auto it = numeric.find(r.id);
    ASSERT_NE(it, numeric.end()) << std::hex << r.id;
    EXPECT_EQ(it->second, r.row) << std::hex << r.id;
  }
  EXPECT_EQ(numeric.count(0x360a0006), 0u);
  EXPECT_EQ(text.at("HGAUGE_USB_DRIVER_ERROR"), (HGaugeRow{"string", "driverError", "0"}));
  EXPECT_EQ(text.at("qel_user_connect"), (HGaugeRow{"json", "vmConnect", "0"}));
  EXPECT_EQ(text.at("HEVENT_RECORD_PROCESS_INFO"), (HGaugeRow{"json", "processInfo", "0"}));
  // The fixed-event test relies on this absence when it expects a record without args.
  EXPECT_EQ(text.count("qel_user_operation"), 0u);
}

// Later rows depend on earlier ones: id 12 is accepted once and refused the second time. A
// repeated run in the same process would fail, as the rows stay registered.
TEST(GaugeSchema, Registration) {
  Capture cap;
  struct Row {
    const char* text;
    int result;
    const char* log;
  };
  // Ids are read as leading digits: 14abc becomes 14, while the log keeps the raw text. Zero, text
  // without digits and a value too large for the id are refused, and so is 789250057, which is
  // 0x2f0b0009 in decimal and already built in. Empty fields are skipped, so ;;12;;int;x;0 has
  // four fields. Three fields are too few and a fifth is ignored.
  const Row rows[] = {
      {"0;int;x;0", -9999, "msg id invalid or has existed"},
      {"abc;int;x;0", -9999, "msg id invalid or has existed"},
      {"0x2f0b0000;int;x;0", -9999, "msg id invalid or has existed"},
      {"789250057;int;x;0", -9999, "msg id invalid or has existed"},
      {"99999999999;int;x;0", -9999, "msg id invalid or has existed"},
      {"12;int;x", -9999, "strtok_s parse failed"},
      {"", -9999, "strtok_s parse failed"},
      {";;12;;int;x;0", 0, "parse msg success, id = 12, type : int, name : x, private : 0"},
      {"12;int;again;0", -9999, "msg id invalid or has existed"},
      {"13;int;y;0;extra", 0, "parse msg success, id = 13, type : int, name : y, private : 0"},
      {"14abc;float;z;yes", 0, "parse msg success, id = 14abc, type : float, name : z, private : yes"},
      {" -15;enum;m;0", 0, nullptr},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Register(r.text), r.result) << r.text;
    if (r.log) {
      EXPECT_TRUE(cap.Has(r.log, r.result == 0 ? HLOG_INFO : HLOG_ERROR)) << r.text;
    }
  }
  const auto& m = HGauge::GetMetricsMap();
  // Still named x, so the refused second registration of 12 left the first row in place.
  EXPECT_EQ(m.at(12), (HGaugeRow{"int", "x", "0"}));
  EXPECT_EQ(m.at(13), (HGaugeRow{"int", "y", "0"}));
  EXPECT_EQ(m.at(14), (HGaugeRow{"float", "z", "yes"}));
  EXPECT_EQ(m.at(-15), (HGaugeRow{"enum", "m", "0"}));
  EXPECT_EQ(m.at(789250057), (HGaugeRow{"int", "gpuUsage", "0"}));
  EXPECT_EQ(HGauge::RegisterMetricsDataType(nullptr), -9999);
  EXPECT_TRUE(cap.Has("msg is null"));

  EXPECT_EQ(RegisterText("qel_user_login;json;x;0"), -9999);
  EXPECT_EQ(RegisterText("my_event;int;n;1"), 0);
  EXPECT_EQ(RegisterText("my_event;int;n;1"), -9999);
  EXPECT_EQ(RegisterText("0;string;zero;0"), 0);  // a text key may be "0"
  EXPECT_EQ(RegisterText("only;two"), -9999);
  EXPECT_EQ(HGauge::GetMetricsStringMap().at("my_event"), (HGaugeRow{"int", "n", "1"}));
  // 7 built-in rows plus my_event and the key "0" make 9; the refused rows add nothing.
  EXPECT_EQ(HGauge::GetMetricsStringMap().size(), 9u);
}

// Registers rows under ids 100 to 108 and leaves 109 free for the unknown-id case. The rows stay
// in the table, so no other test in the process may register these ids.
TEST(GaugeValues, EveryTypeFormats) {
  ASSERT_EQ(Register("100;string;s;0"), 0);
  ASSERT_EQ(Register("101;int;i;0"), 0);
  ASSERT_EQ(Register("102;uint64_t;u;0"), 0);
  ASSERT_EQ(Register("103;int64_t;l;0"), 0);
  ASSERT_EQ(Register("104;double;d;0"), 0);
  ASSERT_EQ(Register("105;bool;b;0"), 0);
  ASSERT_EQ(Register("106;enum;mode;0"), 0);
  ASSERT_EQ(Register("107;json;ignored;0"), 0);
  ASSERT_EQ(Register("108;Int;other;0"), 0);
  const int32_t i = -42, e = 7;
  // The extremes of both 64-bit types would change if a value passed through the wrong signedness,
  // and the unsigned one also if it passed through double.
  const uint64_t u = std::numeric_limits<uint64_t>::max();
  const int64_t l = std::numeric_limits<int64_t>::min();
  const double d = 2.5;
  const unsigned char b = 2;
  // A string value ends at its first zero byte, so "tail" is dropped.
  EXPECT_EQ(Json::parse(HGauge::ToString(100, "hi\0tail")), Json({{"s", "hi"}}));
  EXPECT_EQ(Json::parse(HGauge::ToString(101, &i)), Json({{"i", -42}}));
  EXPECT_EQ(Json::parse(HGauge::ToString(102, &u))["u"].get<uint64_t>(), u);
  EXPECT_EQ(Json::parse(HGauge::ToString(103, &l))["l"].get<int64_t>(), l);
  EXPECT_EQ(Json::parse(HGauge::ToString(104, &d)), Json({{"d", 2.5}}));
  EXPECT_EQ(Json::parse(HGauge::ToString(105, &b)), Json({{"b", true}}));
  // An enum is written as text, "7", unlike an int, which stays a JSON number.
  EXPECT_EQ(Json::parse(HGauge::ToString(106, &e)), Json({{"mode", "7"}}));
  // A json row returns its data as it stands, unparsed and without the row name. Invalid JSON is
  // caught only when a record is formatted.
  EXPECT_EQ(HGauge::ToString(107, "not { json"), "not { json");
  // Type names are case-sensitive. Int matches no type and gives an empty object, not the empty
  // string that an unknown id gives.
  EXPECT_EQ(Json::parse(HGauge::ToString(108, &i)), Json::object());
  EXPECT_EQ(HGauge::ToString(109, &i), "");
  EXPECT_EQ(HGauge::ToString(101, nullptr), "");
  EXPECT_EQ(HGauge::ToString("no_such_event", "x"), "");
  EXPECT_EQ(Json::parse(HGauge::ToString("HGAUGE_USB_DRIVER_ERROR", "boom")), Json({{"driverError", "boom"}}));
  EXPECT_EQ(HGauge::ToString(static_cast<const char*>(nullptr), "x"), "");
}

TEST(GaugeRecords, NumericRecordForms) {
  Capture cap;
  // Ticks taken before and after the call bracket the timestamp. Both bounds are inclusive,
  // because the whole call may fall within one tick.
  const uint64_t before = static_cast<uint64_t>(HClock::GetCurrentTick());
  const int32_t three = 3;
  Block enumRec = GaugeData(9, 0x120b0006, &three, 4);
  Json r = ParseRecord(HGauge::GetBaseMetricsString(enumRec.as<HGaugeData>()));
  const uint64_t after = static_cast<uint64_t>(HClock::GetCurrentTick());
  // Event and terminal ids are decimal text while the module id is a number: 0x120b0006 gives
  // "302710790" and 4619.
  EXPECT_EQ(r["eventId"], std::to_string(0x120b0006));
  EXPECT_EQ(r["moduleId"], 0x120b);
  EXPECT_EQ(r["terminalId"], "9");
  ASSERT_TRUE(r["timestamp"].is_number_unsigned());
  EXPECT_GE(r["timestamp"].get<uint64_t>(), before);
  EXPECT_LE(r["timestamp"].get<uint64_t>(), after);
  EXPECT_EQ(r["args"], Json({{"displayOriginalFormat", "3"}}));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 5u);

  const unsigned char one = 1;
  Block boolRec = GaugeData(0, 0x200a0003, &one, 1);
  EXPECT_EQ(ParseRecord(HGauge::GetBaseMetricsString(boolRec.as<HGaugeData>()))["args"],
            Json({{"displayFirstFrameOrReconnect", true}}));

  // The data of a json row becomes the args object itself, without the row name as a key.
  const std::string cpu = R"({"core0":12,"core1":30})";
  Block jsonRec = GaugeData(0, 0x2f0b0001, cpu.data(), static_cast<int32_t>(cpu.size()));
  EXPECT_EQ(ParseRecord(HGauge::GetBaseMetricsString(jsonRec.as<HGaugeData>()))["args"], Json::parse(cpu));
  // Data that does not parse costs the record only its args; the rest is still written.
  Block badJson = GaugeData(0, 0x2f0b0001, "{oops", 5);
  EXPECT_FALSE(ParseRecord(HGauge::GetBaseMetricsString(badJson.as<HGaugeData>())).contains("args"));

  const int32_t gpu = 55;
  Block gpuRec = GaugeData(-1, 0x2f0b0009, &gpu, 4);
  Json g = ParseRecord(HGauge::GetBaseMetricsString(gpuRec.as<HGaugeData>()));
  EXPECT_EQ(g["eventId"], "789250057");
  EXPECT_EQ(g["moduleId"], 12043);
  EXPECT_EQ(g["terminalId"], "-1");
  EXPECT_EQ(g["args"]["gpuUsage"], 55);

  Block unknown = GaugeData(0, 0x7f7f0001, &gpu, 4);
  Json u = ParseRecord(HGauge::GetBaseMetricsString(unknown.as<HGaugeData>()));
  EXPECT_EQ(u.size(), 4u);
  EXPECT_FALSE(u.contains("args"));

  // Data narrower than the type is refused, not read past its end.
  Block shortInt = GaugeData(0, 0x2f0b0009, &gpu, 2);
  EXPECT_FALSE(ParseRecord(HGauge::GetBaseMetricsString(shortInt.as<HGaugeData>())).contains("args"));
  EXPECT_TRUE(cap.Has("data length 2 is shorter than type int"));

  // A length of zero or below drops the whole record and returns an empty string, while the short
  // but positive length above loses only args.
  Block empty = GaugeData(0, 0x2f0b0009, nullptr, 0);
  EXPECT_EQ(HGauge::GetBaseMetricsString(empty.as<HGaugeData>()), "");
  EXPECT_TRUE(cap.Has("memcpy error"));
  Block negative = GaugeData(0, 0x2f0b0009, nullptr, -4);
  EXPECT_EQ(HGauge::GetBaseMetricsString(negative.as<HGaugeData>()), "");
  EXPECT_EQ(HGauge::GetBaseMetricsString(nullptr), "");
}

// A message is accepted when the header's body length covers 12 bytes of record fields plus
// dataLen, and dataLen lies between 1 and 65536. A refused message gives an empty string.
TEST(GaugeRecords, MessageLimits) {
  Capture cap;
  const int32_t gpu = 9;
  Block ok = Message(12 + 4, 0x2f0b0009, &gpu, 4);
  Json r = ParseRecord(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(ok.raw())));
  EXPECT_EQ(r["args"]["gpuUsage"], 9);
  EXPECT_EQ(r["terminalId"], "5");

  Block tooLong = Message(12 + 4, 0x2f0b0009, &gpu, 4);
  // Only the field is changed after the block is built. 65537 is one above the largest accepted
  // length, which the end of this test uses.
  reinterpret_cast<HGaugeData*>(tooLong.raw() + 24)->dataLen = 65537;
  EXPECT_EQ(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(tooLong.raw())), "");
  EXPECT_TRUE(cap.Has("invalid data length=65537"));
  Block negative = Message(12 + 4, 0x2f0b0009, &gpu, -1);
  EXPECT_EQ(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(negative.raw())), "");
  EXPECT_TRUE(cap.Has("invalid data length=-1"));
  // Body and data length agree here, so the length checks pass and the refusal comes from the
  // later copy step.
  Block zero = Message(12, 0x2f0b0009, nullptr, 0);
  EXPECT_EQ(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(zero.raw())), "");
  EXPECT_TRUE(cap.Has("memcpy error"));

  // The inner length must fit the body the header declares.
  std::string big(1000, 'x');
  Block overrun = Message(12 + 4, 0x2f0b0000, big.data(), 4);
  // The header leaves 16 - 12 = 4 bytes for data. Following the 1000 instead would read past the
  // end of the block.
  reinterpret_cast<HGaugeData*>(overrun.raw() + 24)->dataLen = 1000;
  EXPECT_EQ(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(overrun.raw())), "");
  EXPECT_TRUE(cap.Has("invalid data length=1000"));
  Block tinyBody = Message(8, 0x2f0b0009, &gpu, 4);
  EXPECT_EQ(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(tinyBody.raw())), "");
  EXPECT_TRUE(cap.Has("invalid body length=8"));
  EXPECT_EQ(HGauge::FmtMetricsMsgToString(nullptr), "");

  std::string full(65536, 'a');
  Block max = Message(12 + 65536, 0x2f0b0004, full.data(), 65536);
  EXPECT_EQ(ParseRecord(HGauge::FmtMetricsMsgToString(reinterpret_cast<const HMessage*>(max.raw())))["args"]["connect"],
            full);
}

TEST(GaugeRecords, TextKeyedRecord) {
  Capture cap;
  const std::string info = R"({"pid":12,"name":"krx"})";
  Block b(sizeof(HGaugeDataString) + info.size());
  HGaugeDataString* s = b.as<HGaugeDataString>();
  s->terminalId = 3;
  s->type = 2;
  strcpy(s->eventName, "HEVENT_RECORD_PROCESS_INFO");
  strcpy(s->userName, "alice");
  strcpy(s->transactionId, "tx");
  strcpy(s->businessType, "biz");
  memset(s->serviceName, 's', sizeof s->serviceName);  // no terminator: read bounded
  s->dataLen = static_cast<int32_t>(info.size());
  memcpy(s->data, info.data(), info.size());
  Json r = ParseRecord(HGauge::StringFmtMetricsMsgToString(s));
  EXPECT_EQ(r["eventId"], "HEVENT_RECORD_PROCESS_INFO");
  EXPECT_EQ(r["terminalId"], "3");
  EXPECT_EQ(r["type"], "2");
  EXPECT_EQ(r["transactionId"], "tx");
  EXPECT_EQ(r["businessType"], "biz");
  // The field is 32 bytes wide and completely filled, so exactly 32 letters must come back and
  // nothing from the field after it.
  EXPECT_EQ(r["serviceName"], std::string(32, 's'));
  EXPECT_EQ(r["userName"], "alice");
  EXPECT_EQ(r["args"], Json::parse(info));
  std::vector<std::string> keys;
  // Json sorts its keys, so the written order can only be checked with ordered_json, which keeps
  // it.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(HGauge::StringFmtMetricsMsgToString(s));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "timestamp", "terminalId", "type", "transactionId",
                                            "businessType", "serviceName", "userName", "args"}));
  // Zero is refused by the length check here, whereas the numeric record reports a memcpy error
  // for it.
  s->dataLen = 0;
  EXPECT_EQ(HGauge::StringFmtMetricsMsgToString(s), "");
  EXPECT_TRUE(cap.Has("invalid data length=0"));
  s->dataLen = 65537;
  EXPECT_EQ(HGauge::StringFmtMetricsMsgToString(s), "");
  EXPECT_TRUE(cap.Has("invalid data length=65537"));
  EXPECT_EQ(HGauge::StringFmtMetricsMsgToString(nullptr), "");
}

// Matches captured lines to sender calls by index, so a call inserted in the middle moves the
// indexes after it. Needs qel_user_operation to be unregistered.
TEST(GaugeSenders, FixedEvents) {
  Capture cap;
  ASSERT_EQ(SendCrateInsToMetric(), 0);
  // A start 1500 ticks back gives usedTime a known lower bound.
  const uint64_t start = static_cast<uint64_t>(HClock::GetCurrentTick()) - 1500;
  ASSERT_EQ(SendConnectQorToMetric(start, 0), 0);
  ASSERT_EQ(SendConnectQorToMetric(start, 1), 0);
  ASSERT_EQ(SendConnectQorToCommonMetric("a", "b", false), 0);
  uint32_t header[6] = {1, 0x2f0b, 2, 0x150a, 0x1503, 0};
  ASSERT_EQ(SendModuleProcessTimeoutMetric("disk", "read", reinterpret_cast<const HMessage*>(header), 250), 0);
  ASSERT_EQ(SendTransChangeToMetrics("udp blocked", -3), 0);
  // 31 characters is the longest name accepted. The failure test shows 32 being refused, as the
  // 32-byte serviceName field also needs a terminator.
  ASSERT_EQ(HGauge::SendUsbDriverErrorMetrics(std::string(31, 'd')), 0);
  std::vector<std::string> lines = cap.Metrics();
  ASSERT_EQ(lines.size(), 7u);
  std::vector<Json> rec;
  for (const auto& l : lines) rec.push_back(ParseRecord(l));

  EXPECT_EQ(rec[0]["eventId"], "qel_user_connect");
  EXPECT_EQ(rec[0]["serviceName"], "krxviewer");
  EXPECT_EQ(rec[0]["type"], "2");
  EXPECT_EQ(rec[0]["terminalId"], "0");
  EXPECT_EQ(rec[0]["userName"], "");
  const Json& c = rec[0]["args"];
  EXPECT_EQ(c["stepName"], "KRXViewerLaunched");
  EXPECT_EQ(c["source"], "krxviewer");
  EXPECT_EQ(c["isSuccess"], 1);
  EXPECT_EQ(c["startTime"], c["endTime"]);
  EXPECT_EQ(c["resultMsg"], "ok");
  EXPECT_EQ(c["usedTime"], 0);

  // A second argument of 0 marks a failed connection: isSuccess is 0 and errorMsg is added. The
  // call with 1 has no errorMsg.
  const Json& fail = rec[1]["args"];
  EXPECT_EQ(fail["stepName"], "FirstPack");
  EXPECT_EQ(fail["isSuccess"], 0);
  EXPECT_EQ(fail["startTime"].get<uint64_t>(), start);
  EXPECT_EQ(fail["usedTime"].get<uint64_t>(), fail["endTime"].get<uint64_t>() - start);
  EXPECT_GE(fail["usedTime"].get<uint64_t>(), 1500u);
  EXPECT_EQ(fail["errorMsg"], "timeout");
  EXPECT_FALSE(rec[2]["args"].contains("errorMsg"));

  // No built-in row for this event: written without args.
  EXPECT_EQ(rec[3]["eventId"], "qel_user_operation");
  EXPECT_EQ(rec[3]["serviceName"], "KRXVIEWER");
  EXPECT_FALSE(rec[3].contains("args"));

  const Json& slow = rec[4]["args"];
  EXPECT_EQ(rec[4]["eventId"], "HEVENT_MSG_PROCESS_SLOW");
  EXPECT_EQ(rec[4]["type"], "0");
  EXPECT_EQ(rec[4]["serviceName"], "");
  // The ids are the header words in decimal: 0x2f0b is 12043, 0x150a is 5386 and 0x1503 is 5379.
  EXPECT_EQ(slow, Json::parse(R"({"moduleName":"disk","name":"read","msgSrcModuleId":12043,)"
                              R"("msgDstModuleId":5386,"msgType":5379,"cost":250})"));
  EXPECT_EQ(rec[5]["type"], "3");
  EXPECT_EQ(rec[5]["args"], Json::parse(R"({"transChangeReason":"udp blocked","errorCode":-3})"));
  EXPECT_EQ(rec[6]["eventId"], "HGAUGE_USB_DRIVER_ERROR");
  EXPECT_EQ(rec[6]["serviceName"], std::string(31, 'd'));
  EXPECT_EQ(rec[6]["args"], Json({{"driverError", "Init drivers error."}}));
}

// Registers the row that the fixed-event test needs to be absent, so it must run after that test.
// With the row in place the same sender produces args.
TEST(GaugeSenders, CommonMetricWhenRegistered) {
  Capture cap;
  ASSERT_EQ(RegisterText("qel_user_operation;json;operation;0"), 0);
  ASSERT_EQ(SendConnectQorToCommonMetric("first", "second", true), 0);
  auto lines = cap.Metrics();
  ASSERT_EQ(lines.size(), 1u);
  Json a = ParseRecord(lines[0])["args"];
  // The two Chinese values mean "try to connect qor" and "automatic flow". The file has to stay
  // UTF-8 for them to match.
  EXPECT_EQ(a["optName"], "尝试连接qor");
  EXPECT_EQ(a["optType"], "自动流程");
  EXPECT_EQ(a["optPosition"], "KRXVIEWER");
  EXPECT_EQ(a["optState"], "success");
  EXPECT_EQ(a["optDesc"], "first:second");
}

// A refused call returns -10000 and writes no metrics line. The last part shows that invalid JSON
// data does not count as such a failure.
TEST(GaugeSenders, FailuresWriteNothing) {
  Capture cap;
  const std::string obj = R"({"a":1})";
  struct Row {
    const char* event;
    const char* service;
    const char* data;
    int len;
  };
  // The rows keep raw pointers from c_str(), so these strings must outlive the table.
  const std::string e128(128, 'e'), s32(32, 's');
  const std::string big(65537, 'x');
  const Row rows[] = {
      {"HEVENT_RECORD_PROCESS_INFO", "", obj.c_str(), -1},
      {"HEVENT_RECORD_PROCESS_INFO", "", obj.c_str(), 0},
      {"HEVENT_RECORD_PROCESS_INFO", "", big.c_str(), 65537},
      {e128.c_str(), "", obj.c_str(), 7},
      {"HEVENT_RECORD_PROCESS_INFO", s32.c_str(), obj.c_str(), 7},
      {nullptr, "", obj.c_str(), 7},
      {"HEVENT_RECORD_PROCESS_INFO", "", nullptr, 7},
  };
  for (const Row& r : rows)
    EXPECT_EQ(SendStringDataToMetric(r.event, r.service, r.data, r.len, HGAUGE_HEADER_INDEX_0), -10000) << r.len;
  EXPECT_EQ(SendModuleProcessTimeoutMetric("m", "n", nullptr, 1), -10000);
  EXPECT_TRUE(cap.Has("Message NULL"));
  EXPECT_EQ(HGauge::SendUsbDriverErrorMetrics(""), -10000);
  EXPECT_EQ(HGauge::SendUsbDriverErrorMetrics(std::string(32, 'd')), -10000);
  EXPECT_TRUE(cap.Metrics().empty());
  size_t failures = 0;
  for (const auto& r : cap.Logs()) {
    if (r.text != "SendStringDataToMetric failed") continue;
    ++failures;
    EXPECT_EQ(r.level, HLOG_ERROR);
    EXPECT_EQ(r.moduleTag, " ");
    // The USB sender reports under its own function and file, which tells its two refusals apart
    // from those of the shared function.
    if (r.function == "SendUsbDriverErrorMetrics") {
      EXPECT_EQ(r.file, "UsbMetrics.cpp");
    } else {
      EXPECT_EQ(r.function, "SendStringDataToMetric");
      EXPECT_EQ(r.file, "HUpMetrics.cpp");
    }
  }
  // Seven rows plus two USB names make 9. The null message logs "Message NULL" and adds no entry
  // with this text.
  EXPECT_EQ(failures, 9u);

  // Valid and invalid JSON data for a json row: both written, args only for the valid one.
  ASSERT_EQ(SendStringDataToMetric("HEVENT_RECORD_PROCESS_INFO", "", obj.c_str(), 7, HGAUGE_HEADER_INDEX_0), 0);
  // A result of 0 means that the record was written, not that its data was valid JSON.
  ASSERT_EQ(SendStringDataToMetric("HEVENT_RECORD_PROCESS_INFO", "", "{bad", 4, HGAUGE_HEADER_INDEX_0), 0);
  auto lines = cap.Metrics();
  ASSERT_EQ(lines.size(), 2u);
  Json good = ParseRecord(lines[0]);
  EXPECT_EQ(good["args"], Json::parse(obj));
  EXPECT_EQ(good["serviceName"], "");
  EXPECT_EQ(good["terminalId"], "0");
  EXPECT_EQ(good["type"], "0");
  EXPECT_FALSE(ParseRecord(lines[1]).contains("args"));
}

// Three threads format records while this one adds 2000 rows to each table, so a lookup that
// collides with an insert can show up as a wrong record or a crash.
TEST(GaugeSchema, RegistrationWhileFormatting) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const int32_t v = 1;
      Block b = GaugeData(0, 0x2f0b0009, &v, 4);
      while (!stop.load()) {
        std::string s = HGauge::GetBaseMetricsString(b.as<HGaugeData>());
        if (s.find("\"gpuUsage\":1") == std::string::npos) ++bad;
        // The result is not needed; the call keeps reading the name-keyed table while RegisterText
        // adds to it.
        HGauge::ToString("qel_user_connect", "{}");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string row = std::to_string(0x50000000 + i) + ";int;n" + std::to_string(i) + ";0";
    // EXPECT matters inside this loop: an ASSERT would return with the readers unjoined, and
    // destroying a joinable std::thread ends the process.
    EXPECT_EQ(Register(row.c_str()), 0);
    std::string text = "evt_" + std::to_string(i) + ";int;n;0";
    EXPECT_EQ(RegisterText(text.c_str()), 0);
  }
  // The readers loop until they see this. They hold references to stop and bad, so they must be
  // joined before the test returns, and only then is the count final.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Every record written to the metrics log reads back with a tool of its own.
TEST(GaugeEndToEnd, MetricsLogLinesAreValidForJq) {
  if (system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq not installed";
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dirTemplate[] = "/tmp/gauge_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  HJournal* j = HJournal::GetInstance();
  ASSERT_TRUE(j->StartSystem("gauge.log", dir.c_str(), 3, 2, HLOG_INFO, 2048, false));
  ASSERT_EQ(SendCrateInsToMetric(), 0);
  ASSERT_EQ(SendConnectQorToMetric(1, 0), 0);
  ASSERT_EQ(SendTransChangeToMetrics("quote \" and \\ backslash", 1), 0);
  ASSERT_EQ(HGauge::SendUsbDriverErrorMetrics("usbdrv"), 0);
  // Stops the journal before the file is opened, so that counting lines does not race with records
  // still being written.
  j->StopSystem();
  const std::string file = dir + "/gauge.log.metrics";
  std::ifstream in(file);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 4);
  // -s gathers the lines into one array and -e turns a false or null result into a nonzero exit
  // status. The filter sits in shell single quotes, so the backslashes left after the C++ literal
  // reach jq unchanged. Index 2 is the third sender call, the one with a quote and a backslash.
  const std::string cmd = "jq -e -s 'length == 4 and all(.[]; (.eventId|type) == \"string\" and "
                          "(.timestamp|type) == \"number\" and (.terminalId|type) == \"string\" and "
                          "(.args|type) == \"object\") and .[2].args.transChangeReason == \"quote \\\" and \\\\ backslash\"' " +
                          file + " >/dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  // rmdir removes only an empty directory, so both files go first.
  unlink(file.c_str());
  unlink((dir + "/gauge.log").c_str());
  rmdir(dir.c_str());
}
