// USB redirection plug-in: frame, connect order, what reaches the USB library.
#include <gtest/gtest.h>

#include "FeatureTestUtil.h"
#include "PluginFrameFixture.h"
#include "UsbClient.h"

using namespace featuretest;
using krxplugintest::DirectPlugin;
using krxplugintest::HostedPlugin;

namespace {

// The server module is derived in FrameTableRow: 0x280B keeps its upper part 0x2800 and gets the
// server's side value as low byte.
krxplugintest::FrameRow UsbRow()
{
  return krxplugintest::FrameTableRow("HUsbRelay", USB_PATH, 0x280B);
}

// Reduces the recorded library calls to their names, in recorded order, so that a test can compare
// a whole sequence at once.
std::vector<std::string> CallNames()
{
  std::vector<std::string> names;
  for (const auto& c : usbstandin::Calls()) {
    names.push_back(c.name);
  }
  return names;
}

}  // namespace

TEST(UsbFrame, FollowsTheFrame)
{
  usbstandin::Clear();
  krxplugintest::ExpectFrameContract(UsbRow(), [](HostedPlugin&) {
    const auto names = CallNames();
    // Only the last two names are checked, because the record is not cleared between the
    // contract's two connects and still holds the first round. The size check keeps size() - 2
    // from wrapping on a shorter list.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "UsbClientRegistWrite");
    EXPECT_EQ(names.back(), "UsbClientOnConnect");
  });
}

TEST(UsbPlugin, ConnectOrderFollowsTheUiMode)
{
  for (const int uiMode : {2, 0, 1}) {
    SCOPED_TRACE(uiMode);
    DirectPlugin plugin(UsbRow());
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    HContext* ctx = plugin.NewContext();
    ctx->uiMode = uiMode;
    ASSERT_EQ(plugin.Load(ctx), 0);
    // Cleared after load, so the exact comparison below covers only connect and disconnect.
    usbstandin::Clear();
    Arrival connect(HMSG_PLATFORM_CONNECT), disconnect(HMSG_PLATFORM_DISCONNECT);
    EXPECT_EQ(ctx->messageArrival(ctx, connect.Msg()), 0);
    EXPECT_EQ(ctx->messageArrival(ctx, disconnect.Msg()), 0);
    std::vector<std::string> expected = {"UsbClientRegistWrite", "UsbClientOnConnect"};
    // Mode 2 expects four calls, with UsbClientWithoutUI between connect and disconnect; modes 0
    // and 1 expect three.
    if (uiMode == 2) {
      expected.push_back("UsbClientWithoutUI");
    }
    expected.push_back("UsbClientDisConnect");
    // Compared before Unload, which adds "~UsbClient" to the record.
    EXPECT_EQ(CallNames(), expected);
    EXPECT_EQ(plugin.Unload(ctx), 0);
  }
}

TEST(UsbPlugin, ArrivalTable)
{
  struct Row {
    const char* what;
    int32_t type;
    size_t bodyLength;
    int result;
    const char* call;  // the library call it leads to, or null
  };
  // The data rows sit around the 12-byte minimum: 11 is refused, 12 and 40 pass. Types 1, 3 and 4
  // reach the UI handler at the lengths given, even 0, while 5 and 0x2801 are answered with 0 and
  // no call.
  const Row rows[] = {
      {"data of 11 bytes", 0x2800, 11, -10000, nullptr},
      {"data of 12 bytes", 0x2800, 12, 0, "UsbClientHandleData"},
      {"data of 40 bytes", 0x2800, 40, 0, "UsbClientHandleData"},
      {"UI request 1", 1, 0, 0, "UsbClientHandleUIData"},
      {"UI request 3", 3, 17, 0, "UsbClientHandleUIData"},
      {"UI request 4", 4, 5, 0, "UsbClientHandleUIData"},
      {"type 5", 5, 5, 0, nullptr},
      {"type 0x2801", 0x2801, 20, 0, nullptr},
  };
  DirectPlugin plugin(UsbRow());
  HContext* ctx = plugin.NewContext();
  ASSERT_EQ(plugin.Load(ctx), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    usbstandin::Clear();
    const Bytes body = Pattern(row.bodyLength, 3);
    Arrival in(row.type, body, 0x280A, 0x280B);
    EXPECT_EQ(ctx->messageArrival(ctx, in.Msg()), row.result);
    const auto calls = usbstandin::Calls();
    // Must stop the test on a mismatch, since calls[0] is read below.
    ASSERT_EQ(calls.size(), row.call ? 1u : 0u);
    if (row.call == nullptr) {
      continue;
    }
    EXPECT_EQ(calls[0].name, row.call);
    if (row.type == 0x2800) {
      // The 40-byte row also expects just the first 12 bytes of its body.
      EXPECT_EQ(calls[0].bytes, Bytes(body.begin(), body.begin() + 12));
    } else {
      // The whole message, header included.
      const uint8_t* whole = reinterpret_cast<const uint8_t*>(in.Msg());
      EXPECT_EQ(calls[0].bytes, Bytes(whole, whole + HMESSAGE_HEADER_SIZE + body.size()));
    }
  }
  Arrival any(0x2800, Pattern(12));
  EXPECT_EQ(ctx->messageArrival(ctx, nullptr), -10000);
  EXPECT_EQ(ctx->messageArrival(nullptr, any.Msg()), -10000);
  EXPECT_EQ(plugin.Unload(ctx), 0);
  // The arrival slot stays after unload; without the record it refuses.
  EXPECT_EQ(ctx->messageArrival(ctx, any.Msg()), -10000);
}

TEST(UsbPlugin, TheLibrarysWritesReachTheViewerUntilUnload)
{
  DirectPlugin plugin(UsbRow());
  HContext* ctx = plugin.NewContext();
  ASSERT_EQ(plugin.Load(ctx), 0);
  Arrival connect(HMSG_PLATFORM_CONNECT);
  usbstandin::Clear();
  ASSERT_EQ(ctx->messageArrival(ctx, connect.Msg()), 0);
  // The record was cleared just before the connect, so its first entry carries the client this
  // connect uses. The record keeps a const pointer, while Write needs a mutable one.
  UsbClient* client = const_cast<UsbClient*>(usbstandin::Calls().front().client);
  Arrival out(0x2800, Pattern(16), 0x280B, 0x280A);
  EXPECT_EQ(usbstandin::Write(client, out.Msg(), 0), 0);
  // The recorder stores a message whatever it answers, so the write answered with 4 still counts
  // as the second one sent.
  plugin.SetSendResult(4);
  EXPECT_EQ(usbstandin::Write(client, out.Msg(), 0), 4);
  const auto sent = plugin.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, 0x2800);
  EXPECT_EQ(sent[0].body, Pattern(16));
  // Once unloaded the client is gone and its send function reaches no context.
  EXPECT_EQ(plugin.Unload(ctx), 0);
  EXPECT_EQ(usbstandin::Calls().back().name, "~UsbClient");
}
