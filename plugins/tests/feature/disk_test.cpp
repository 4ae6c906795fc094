// Disk redirection plug-in: frame, unit checks, the library's writes and
// metric reports from its own thread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FeatureTestUtil.h"
#include "HDriveClientMgr.h"
#include "HGauge.h"
#include "PluginFrameFixture.h"

using namespace featuretest;
using krxplugintest::DirectPlugin;
using krxplugintest::HostedPlugin;

namespace {

krxplugintest::FrameRow DriveRow()
{
  return krxplugintest::FrameTableRow("HDriveRelay", DRIVE_PATH, 0x150B);
}

// The header is three 32-bit words in the machine's byte order: a word the test picks, a fixed
// one, and the claimed data length. The claim is a separate argument so that a test can make it
// disagree with the data.
Bytes Unit(uint32_t word0, const Bytes& data, uint32_t claimed)
{
  Bytes u(12 + data.size());
  const uint32_t header[3] = {word0, 0xA5A5A5A5u, claimed};
  std::memcpy(u.data(), header, 12);
  std::copy(data.begin(), data.end(), u.begin() + 12);
  return u;
}

// A consistent unit: the claim is the real data size.
Bytes Unit(uint32_t word0, const Bytes& data)
{
  return Unit(word0, data, static_cast<uint32_t>(data.size()));
}

std::vector<drivestandin::Call> CallsNamed(const std::string& name)
{
  // Keeps the order of the calls, which the tests rely on when they compare by index.
  std::vector<drivestandin::Call> out;
  for (const auto& c : drivestandin::Calls()) {
    if (c.name == name) {
      out.push_back(c);
    }
  }
  return out;
}


}  // namespace

TEST(DiskFrame, FollowsTheFrameAndShakesHandsOnEveryConnect)
{
  drivestandin::Clear();
  krxplugintest::ExpectFrameContract(DriveRow(), [](HostedPlugin& p) {
    ASSERT_TRUE(p.WaitForSentToServer(1));
    const auto sent = p.SentToServer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.srcModule, 0x150Bu);
    EXPECT_EQ(sent[0].header.type, 0x157A);
    EXPECT_EQ(sent[0].body, drivestandin::HandShakeUnit());
  });
  std::vector<std::string> names;
  for (const auto& c : drivestandin::Calls()) {
    names.push_back(c.name);
  }
  // The frame contract connects twice, so this sequence is expected twice in a row. The handshake
  // comes after Start, and Release ends each session before the next Init.
  const std::vector<std::string> session = {"Init", "Start", "SendHandShake", "Stop", "Release"};
  std::vector<std::string> expected = session;
  expected.insert(expected.end(), session.begin(), session.end());
  EXPECT_EQ(names, expected);
}

TEST(DiskPlugin, ArrivalTable)
{
  struct Row {
    const char* what;
    int32_t type;
    Bytes body;
    int result;
    size_t handedOn;  // bytes PutMsg got; 0: not handed on
    const char* logLine;
  };
  // A body needs at least 13 bytes and at least 12 plus the claimed length. A claim of 100
  // therefore asks for 112. A claim of 0xFFFFFFFF asks for 4294967307, which shows the sum is made
  // in more than 32 bits: wrapped, it would be 11 and a 16-byte body would pass.
  const Row rows[] = {
      {"12-byte body", 0x157A, Unit(1, {}), -9999, 0, "msg(12) is not match FdMsg(13)"},
      {"13 bytes, one data byte", 0x157A, Unit(1, {7}), 0, 13, nullptr},
      {"claims more than the body", 0x157A, Unit(1, Pattern(8), 100), -9999, 0, "msg(20) is not match FdMsg(112)"},
      {"claims 4 GiB", 0x157A, Unit(1, Pattern(4), 0xFFFFFFFFu), -9999, 0, "is not match FdMsg(4294967307)"},
      {"body longer than the unit", 0x157A, [] {
         // The body is 22 bytes but the unit claims 4 of data, so 12 + 4 = 16 bytes are handed on
         // and the last 6 are dropped.
         Bytes b = Unit(2, Pattern(10), 4);
         return b;
       }(), 0, 16, nullptr},
      {"short body", 0x157A, Bytes{1, 2, 3}, -9999, 0, "msg(3) is not match FdMsg(13)"},
      {"type 0x1500", 0x1500, Unit(1, {7}), 0, 0, nullptr},
  };
  DirectPlugin plugin(DriveRow());
  ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
  HContext* ctx = plugin.NewContext();
  ASSERT_EQ(plugin.Load(ctx), 0);
  Arrival connect(HMSG_PLATFORM_CONNECT);
  // One session serves all rows; a rejected message must not spoil it for the rows that follow.
  ASSERT_EQ(ctx->messageArrival(ctx, connect.Msg()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    drivestandin::Clear();
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    LogCapture log(" [HDriveRelayPlugin] ");
    Arrival in(row.type, row.body, 0x150A, 0x150B);
    EXPECT_EQ(ctx->messageArrival(ctx, in.Msg()), row.result);
    const auto put = CallsNamed("PutMsg");
    // Stops the test on a wrong count, since put[0] is read next.
    ASSERT_EQ(put.size(), row.handedOn ? 1u : 0u);
    if (row.handedOn) {
      EXPECT_EQ(put[0].bytes, Bytes(row.body.begin(), row.body.begin() + row.handedOn));
    }
    if (row.logLine) {
      EXPECT_TRUE(log.Has(row.logLine));
    }
  }
  EXPECT_EQ(ctx->messageArrival(ctx, nullptr), -9999);
  EXPECT_EQ(plugin.Unload(ctx), 0);
}

TEST(DiskPlugin, ChannelWritesMustAgreeWithTheirUnit)
{
  HostedPlugin p(DriveRow());
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  ASSERT_TRUE(p.WaitForSentToServer(1));
  // Drops the handshake, so that the sent list holds only what is emitted below.
  p.Host().ClearSent();
  LogCapture log(" [HDriveRelayPlugin] ");
  drivestandin::Emission e;
  // These units are 32, 32, 32, 12 and 15 bytes long. Set against the lengths below, only the
  // first and the fourth agree; the others are one short, one over and far short.
  e.units = {Unit(5, Pattern(20)), Unit(6, Pattern(20)), Unit(7, Pattern(20)), Unit(8, {}), Unit(9, Pattern(3))};
  e.lengths = {32, 31, 33, 12, 5};
  ASSERT_TRUE(drivestandin::Emit(e));
  std::vector<int> writes;
  drivestandin::WaitEmitted(&writes, nullptr);
  // A good write returns its length and a refused one returns 0.
  EXPECT_EQ(writes, (std::vector<int>{32, 0, 0, 12, 0}));
  const auto sent = p.SentToServer();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, e.units[0]);
  EXPECT_EQ(sent[0].length, 32u);
  // Refused writes send nothing, so the fourth unit is the second message.
  EXPECT_EQ(sent[1].body, e.units[3]);
  EXPECT_TRUE(log.Has("FdChannelWrite Fail."));

  // A refused send fails the write.
  p.Host().SetSendResult(3);
  drivestandin::Emission one;
  one.units = {Unit(5, Pattern(4))};
  ASSERT_TRUE(drivestandin::Emit(one));
  drivestandin::WaitEmitted(&writes, nullptr);
  // The host's code 3 is not passed on: the library sees a write of 0 bytes.
  EXPECT_EQ(writes, std::vector<int>{0});
  p.Host().SetSendResult(0);

  // After the disconnect the library has no channel any more.
  ASSERT_EQ(p.Disconnect(), 0);
  EXPECT_FALSE(drivestandin::Emit(one));
  EXPECT_EQ(p.Unload(), 0);
}

TEST(DiskPlugin, MetricsUpTo4060BytesAreWrittenWithTheTerminalId)
{
  krxviewer::HostOptions options;
  options.terminalId = 4711;
  HostedPlugin p(DriveRow(), options);
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  LogCapture log(" [HDriveRelayPlugin] ");
  drivestandin::Emission e;
  // The longest text that fits, one byte too many, and a short one to show that reports go on
  // after a rejected one.
  e.metrics = {std::string(4060, 'm'), std::string(4061, 'n'), "{\"disk\":\"C\"}"};
  ASSERT_TRUE(drivestandin::Emit(e));
  std::vector<int> results;
  drivestandin::WaitEmitted(nullptr, &results);
  // The rejected text gives 0 as well; it shows only in the log and in the missing metrics line.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
  const auto lines = log.Metrics();
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  // The event id is the module id in the upper 16 bits, written as decimal text: 0x150B0000 is
  // 353042432. The module id beside it is a plain number.
  EXPECT_EQ(first.at("eventId").get<std::string>(), std::to_string(static_cast<int32_t>(0x150B0000)));
  EXPECT_EQ(first.at("moduleId").get<unsigned>(), 0x150Bu);
  EXPECT_EQ(first.at("terminalId").get<std::string>(), "4711");
  EXPECT_EQ(first.at("args").at("fdRedirdiskInfo").get<std::string>(), std::string(4060, 'm'));
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("args").at("fdRedirdiskInfo").get<std::string>(), "{\"disk\":\"C\"}");
  EXPECT_TRUE(log.Has("err = 162, memcpy_s fail"));
  // Metrics are never sent on the bus.
  EXPECT_EQ(p.Host().SentTo(0x2F0B).size(), 0u);
  EXPECT_EQ(p.Unload(), 0);
}

TEST(DiskPlugin, UnitsAndMetricsFromTheLibrarysThreadWhileTheViewerDelivers)
{
  HostedPlugin p(DriveRow());
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  ASSERT_TRUE(p.WaitForSentToServer(1));
  p.Host().ClearSent();
  drivestandin::Clear();
  LogCapture log(" [HDriveRelayPlugin] ");
  constexpr int kUnits = 300;
  drivestandin::Emission e;
  for (int i = 0; i < kUnits; ++i) {
    // Data lengths run from 1 to 50 and the seed changes with i, so neighbouring units differ in
    // size and content and a mix-up shows.
    e.units.push_back(Unit(static_cast<uint32_t>(i), Pattern(static_cast<size_t>(i % 50) + 1, static_cast<uint8_t>(i))));
    e.metrics.push_back("m" + std::to_string(i));
  }
  ASSERT_TRUE(drivestandin::Emit(e));
  for (int i = 0; i < kUnits; ++i) {
    // Numbered from 1000, which keeps the incoming units apart from the emitted ones, numbered 0
    // to 299.
    const Bytes u = Unit(static_cast<uint32_t>(1000 + i), Pattern(static_cast<size_t>(i % 30) + 1));
    p.Post(0x157A, u.data(), static_cast<uint32_t>(u.size()));
  }
  // Both directions have to be finished before anything is counted: the posted messages here, the
  // library's own thread with WaitEmitted below.
  ASSERT_TRUE(p.WaitIdle());
  std::vector<int> writes, metrics;
  drivestandin::WaitEmitted(&writes, &metrics);
  EXPECT_EQ(writes.size(), static_cast<size_t>(kUnits));
  EXPECT_EQ(metrics, std::vector<int>(kUnits, 0));
  const auto sent = p.SentToServer();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kUnits));
  for (int i = 0; i < kUnits; ++i) {
    // The units must arrive whole and in the order of emission, although deliveries ran at the
    // same time.
    EXPECT_EQ(sent[i].body, e.units[i]) << i;
  }
  const auto put = CallsNamed("PutMsg");
  ASSERT_EQ(put.size(), static_cast<size_t>(kUnits));
  for (int i = 0; i < kUnits; ++i) {
    uint32_t word0;
    // Copied out because a byte buffer gives no promise of alignment for a 32-bit read.
    std::memcpy(&word0, put[i].bytes.data(), 4);
    EXPECT_EQ(word0, static_cast<uint32_t>(1000 + i));
  }
  EXPECT_EQ(log.Metrics().size(), static_cast<size_t>(kUnits));
  EXPECT_EQ(p.Disconnect(), 0);
  EXPECT_EQ(p.Unload(), 0);
}
