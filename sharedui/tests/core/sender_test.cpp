// The message builder and the send paths, as the viewer host records them.
#include <cstring>

#include <gtest/gtest.h>

#include "HSharedMsgProcess.h"
#include "HSharedMsgTypes.h"
#include "KRXViewerHost.h"
#include "LogCapture.h"

namespace {

// Checks the message builder by reading the built message as raw memory, then the three send calls
// by their results and by what the viewer host records. The helper copies bytes straight from the
// message, so callers must ask for no more than the header, the body area and the closing NUL.
// Building is tested with no context set, while sending needs one. The last two tests use a local
// host and clear the sender's context before that host goes away.
std::vector<uint8_t> Bytes(const HMessage* m, size_t total)
{
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m);
  return std::vector<uint8_t>(p, p + total);
}

}  // namespace

// An explicit length of 0 means that the size of the body is used. In the table the body area is
// the larger of the two sizes, and the header field is one more for the NUL: "hello" with 9 gives
// an area of 9 and a field of 10. An empty body keeps the field at 0, even when 4 bytes are asked
// for.
TEST(SharedMsgBuilder, LayoutForBodyAndExplicitLength)
{
  static const struct {
    const char* name;
    std::string body;
    unsigned long length;
    uint32_t bodyLength;  // header field
    size_t bodyArea;      // n: bytes between header and closing NUL
  } kCases[] = {
      {"empty body", "", 0, 0, 0},
      {"k bytes", "hello", 0, 6, 5},
      {"explicit equal", "hello", 5, 6, 5},
      {"explicit larger pads with zeros", "hello", 9, 10, 9},
      {"empty body, explicit length", "", 4, 0, 4},
      {"binary body", std::string("a\0b", 3), 0, 4, 3},
  };
  HSharedMsgProcess* sender = HSharedMsgProcess::GetInstance();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto msg = sender->WriteMsgContext(HADDRESS(3, 0x300b), 0x3783, c.body, c.length);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->srcModule, 0x370bu);
    EXPECT_EQ(msg->dstEndpoint, 3u);
    EXPECT_EQ(msg->dstModule, 0x300bu);
    EXPECT_EQ(msg->type, 0x3783);
    EXPECT_EQ(msg->length, c.bodyLength);
    const auto bytes = Bytes(msg.get(), HMESSAGE_HEADER_SIZE + c.bodyArea + 1);
    // Starting from zeros supplies both the padding and the closing NUL. For "hello" with 9 that
    // is five letters, four padding bytes and the NUL.
    std::vector<uint8_t> expected(c.bodyArea + 1, 0);
    memcpy(expected.data(), c.body.data(), c.body.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + HMESSAGE_HEADER_SIZE, bytes.end()), expected);
  }
}

// Both refusals return an empty pointer, but with different log lines: 4 is too short for the five
// bytes of "hello", while 0x80000000 is refused as a buffer size.
TEST(SharedMsgBuilder, ShorterExplicitLengthAndHugeLengthBuildNothing)
{
  LogCapture log;
  HSharedMsgProcess* sender = HSharedMsgProcess::GetInstance();
  EXPECT_FALSE(sender->WriteMsgContext(HADDR_UIQT, 1, "hello", 4));
  EXPECT_TRUE(log.Has("The data size is larger thar of buffer.", HLOG_ERROR)) << log.All();
  EXPECT_FALSE(sender->WriteMsgContext(HADDR_UIQT, 1, "x", 0x80000000ul));
  EXPECT_TRUE(log.Has("SendBuff init fail.", HLOG_ERROR)) << log.All();
}

TEST(SharedMsgSender, EachPathAsTheHostRecordsIt)
{
  krxviewer::HostOptions options;
  options.extensionBytes = 13;
  krxviewer::ViewerHost host(options);
  auto me = host.AttachComponent("sharedui", 0x370b);
  HSharedMsgProcess* sender = HSharedMsgProcess::GetInstance();
  sender->SetContext(host.Context(me));
  sender->SetEndPoint(7);

  // The third argument picks the mode: true is recorded as normal and false, in the next call, as
  // async.
  EXPECT_EQ(sender->SendMsg(HADDR_UIQT, 0x3783, true), 0);
  EXPECT_EQ(sender->SendMsg(HADDR_INPUT, 0x131d, false, "{\"endPoint\":2}"), 0);
  EXPECT_EQ(sender->SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, 0x3708), 0);
  EXPECT_EQ(sender->SendQorMsg(HADDRESS(0, 0), 61, "{\"type\":61}"), 0);
  // The host's result must come back to the caller unchanged. The message is still recorded, which
  // is why five are expected below.
  host.SetSendResult(-3);
  EXPECT_EQ(sender->SendMsg(HADDR_UIQT, 0x3783, true), -3);

  const auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.header.srcEndpoint, 7u);
    EXPECT_EQ(s.header.srcModule, 0x370bu);
  }
  EXPECT_EQ(sent[0].path, krxviewer::SendPath::Plain);
  EXPECT_EQ(sent[0].mode, HMSG_MODE_NORMAL);
  EXPECT_EQ(sent[0].length, 0u);
  EXPECT_EQ(sent[1].path, krxviewer::SendPath::Plain);
  EXPECT_EQ(sent[1].mode, HMSG_MODE_ASYNC);
  EXPECT_EQ(sent[1].header.dstModule, 0x130bu);
  EXPECT_EQ(sent[1].Text(), "{\"endPoint\":2}");
  // The text has 14 characters, and the closing NUL is counted.
  EXPECT_EQ(sent[1].length, 15u);
  EXPECT_EQ(sent[2].path, krxviewer::SendPath::Peers);
  EXPECT_TRUE(sent[2].hadExtension);
  EXPECT_EQ(sent[2].extension, std::vector<uint8_t>(13, 0));
  EXPECT_EQ(sent[2].header.dstEndpoint, 0xffu);
  EXPECT_EQ(sent[3].path, krxviewer::SendPath::Gateway);
  EXPECT_EQ(sent[3].header.type, 61);
  EXPECT_EQ(sent[3].header.dstModule, 0u);

  sender->SetEndPoint(1);
  sender->SetContext(nullptr);
}

// Three reasons for sending nothing, each with its own setup: no context, a message the builder
// refuses, and a gateway path that this host does not offer.
TEST(SharedMsgSender, WithoutContextOrMessageNothingIsSent)
{
  krxviewer::HostOptions options;
  options.offerGateway = false;
  krxviewer::ViewerHost host(options);
  auto me = host.AttachComponent("sharedui", 0x370b);
  HSharedMsgProcess* sender = HSharedMsgProcess::GetInstance();
  LogCapture log;

  sender->SetContext(nullptr);
  EXPECT_EQ(sender->SendMsg(HADDR_UIQT, 0x3783, true), HMODBUS_ERR_FAIL);
  EXPECT_EQ(sender->SendMsgEx(HADDR_SHAREDUI_ALL_PEERS, 0x3708), HMODBUS_ERR_FAIL);
  EXPECT_EQ(sender->SendQorMsg(HADDRESS(0, 0), 61), HMODBUS_ERR_FAIL);
  EXPECT_TRUE(log.Has("Invalid context ptr.", HLOG_ERROR));

  sender->SetContext(host.Context(me));
  // The context is valid now, so the failure comes from the builder: length 2 is shorter than
  // "hello".
  EXPECT_EQ(sender->SendMsg(HADDR_UIQT, 1, true, "hello", 2), HMODBUS_ERR_FAIL);
  // The framework refuses a path the host does not offer.
  EXPECT_EQ(sender->SendQorMsg(HADDRESS(0, 0), 61), HMODBUS_ERR_PARAM);
  // The record is never cleared in this test, so 0 covers all the calls above.
  EXPECT_EQ(host.SentCount(), 0u);
  sender->SetContext(nullptr);
}
