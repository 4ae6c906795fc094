// Single sign-on plug-in: frame, the login record from an arrival and from the export.
#include <gtest/gtest.h>

#include "FeatureTestUtil.h"
#include "HSignOnPlugin.h"
#include "PluginFrameFixture.h"

using namespace featuretest;
using krxplugintest::DirectPlugin;
using krxplugintest::HostedPlugin;

namespace {

// Tests the sign-on plug-in, which passes a 96-byte login record on to the desktop. The record
// comes in either as an arriving message or through the exported function, and both ways must
// deliver the same form: two text fields of 64 and 32 bytes, each with its last byte set to zero.
// The arrival slot returns 0 even when it drops a message or a send is refused, so those tests
// judge by the log and by what was sent. The export reports such failures in its return code.
krxplugintest::FrameRow SignOnRow()
{
  return krxplugintest::FrameTableRow("HSignOn", SIGNON_PATH, 0x1F0B);
}

// The record as it must reach the desktop: the first 96 bytes, 63 and 95 zeroed.
Bytes Delivered(const Bytes& body)
{
  Bytes b(body.begin(), body.begin() + 96);
  b[63] = 0;
  b[95] = 0;
  return b;
}

}  // namespace

TEST(SignOnFrame, FollowsTheFrame)
{
  krxplugintest::ExpectFrameContract(SignOnRow(), [](HostedPlugin& p) { EXPECT_TRUE(p.SentToServer().empty()); });
}

TEST(SignOnPlugin, ArrivalTable)
{
  struct Row {
    const char* what;
    int32_t type;
    size_t bodyLength;
    int sendResult;
    bool forwarded;
    const char* logLine;
  };
  // 95 and 96 bytes are the two sides of the smallest accepted length. Anything longer is cut to
  // the record, so 120 bytes still send 96. Type 0x1F01 is the 7937 of the log line.
  const Row rows[] = {
      {"95 bytes", 0x1F00, 95, 0, false, "The length of msg is less than the length of HSsoInfo"},
      {"96 bytes", 0x1F00, 96, 0, true, "HMSG_SSO_LOGINVM rc = 0"},
      {"120 bytes: only the record", 0x1F00, 120, 0, true, "HMSG_SSO_LOGINVM rc = 0"},
      {"refused send", 0x1F00, 96, 7, true, "HWrite failed"},
      {"other type", 0x1F01, 96, 0, false, "Unsupport message type, type = 7937."},
      {"connect", HMSG_PLATFORM_CONNECT, 0, 0, false, "HSignOn receive message HMSG_PLATFORM_CONNECT."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DirectPlugin plugin(SignOnRow());
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    HContext* ctx = plugin.NewContext();
    ASSERT_EQ(plugin.Load(ctx), 0);
    // This plug-in keeps no record in the context, which is why arrivals are still answered after
    // the unload below.
    EXPECT_EQ(ctx->privateData, nullptr);
    plugin.SetSendResult(row.sendResult);
    LogCapture log(" [HSignOnPlugin] ");
    // With this seed byte 63 is 250 and byte 95 is 218, so the zeros expected there can only come
    // from the plug-in.
    const Bytes body = Pattern(row.bodyLength, 0x41);
    Arrival in(row.type, body);
    EXPECT_EQ(ctx->messageArrival(ctx, in.Msg()), 0);
    EXPECT_TRUE(log.Has(row.logLine));
    const auto sent = plugin.SentMessages();
    // A refused send still counts as forwarded: the message was handed over before the refusal.
    ASSERT_EQ(sent.size(), row.forwarded ? 1u : 0u);
    if (row.forwarded) {
      EXPECT_EQ(sent[0].srcEndpoint, 0u);
      EXPECT_EQ(sent[0].srcModule, 0x1F0Bu);
      EXPECT_EQ(sent[0].dstEndpoint, 0u);
      EXPECT_EQ(sent[0].dstModule, 0x1F0Au);
      EXPECT_EQ(sent[0].type, 0x1F00);
      EXPECT_EQ(sent[0].length, 96u);
      EXPECT_EQ(sent[0].body, Delivered(body));
    }
    EXPECT_EQ(ctx->messageArrival(ctx, nullptr), -9999);
    EXPECT_EQ(ctx->messageArrival(nullptr, in.Msg()), -9999);
    // Unload only logs: the arrival slot stays and is still answered.
    EXPECT_EQ(plugin.Unload(ctx), 0);
    EXPECT_EQ(ctx->messageArrival(ctx, in.Msg()), 0);
  }
}

TEST(SignOnExport, SendsTheRecordThroughTheCratesContext)
{
  HostedPlugin p(SignOnRow());
  ASSERT_EQ(p.Load(), 0);
  void* handle = p.Host().CrateHandle();
  HSsoInfo info;
  // Both fields are filled to the last byte with no closing zero, the case in which the plug-in
  // has to end the texts itself.
  std::memset(info.vmSid, 'S', sizeof info.vmSid);
  std::memset(info.second, 'T', sizeof info.second);
  int unknown = 0;
  EXPECT_EQ(HSsoLoginVm(nullptr, info), -9999);
  EXPECT_EQ(HSsoLoginVm(&unknown, info), -9999);
  // Neither refused handle may cause a send, to the server or to another module.
  EXPECT_TRUE(p.Host().Sent().empty());

  EXPECT_EQ(HSsoLoginVm(handle, info), 0);
  auto sent = p.SentToServer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.srcModule, 0x1F0Bu);
  EXPECT_EQ(sent[0].header.type, 0x1F00);
  ASSERT_EQ(sent[0].length, 96u);
  // 64 characters given: 63 arrive, then a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].body.data())), std::string(63, 'S'));
  EXPECT_EQ(sent[0].body[63], 0);
  // The second field starts at byte 64: of its 32 characters 31 arrive, and byte 95 is the zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].body.data() + 64)), std::string(31, 'T'));
  EXPECT_EQ(sent[0].body[95], 0);

  // A refused send is reported.
  p.Host().SetSendResult(7);
  // A different code from the -9999 of an unknown handle, so a caller can tell the two failures
  // apart.
  EXPECT_EQ(HSsoLoginVm(handle, info), -10000);
  p.Host().SetSendResult(0);
  EXPECT_EQ(p.Unload(), 0);
  // The handle worked before the unload; now it must be refused like an unknown one.
  EXPECT_EQ(HSsoLoginVm(handle, info), -9999);
}
