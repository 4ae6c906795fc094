/*
 * Checks the binary layout of the message and context structs, and how the send functions choose
 * among the four callbacks stored in a context. The callbacks installed here log their arguments
 * into a shared recorder and return a result the test picks, so a test sends, then reads back
 * which path was taken and with what. The fixture points the global recorder at its own instance
 * before a test and clears that pointer afterwards. Refused sends must return -9999 and leave both
 * the recorder and the context as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "HModBus.h"

namespace {

// Records every callback call of a fake viewer context.
struct Calls {
  struct Call {
    char path;  // 'p' plain, 'e' ext, 'q' gateway, 'c' channel
    void* host;
    HMessage* msg;
    // Stays -1 for the callbacks that receive no mode, so it cannot be mistaken for the plain
    // modes 0, 1 and 100 seen in these tests.
    int mode = -1;
    const void* ext = nullptr;
    uint64_t channel = 0;
  };
  std::vector<Call> calls;
  int result = 0;
};

// The context holds plain function pointers, which cannot capture a fixture, so the callbacks find
// their recorder through this global. It is null outside a running SendTest, and a callback fired
// then would dereference null.
Calls* gCalls = nullptr;

int PlainCb(void* h, HMessage* m, int mode)
{
  gCalls->calls.push_back({'p', h, m, mode});
  return gCalls->result;
}
int ExtCb(void* h, HMessage* m, const void* e)
{
  gCalls->calls.push_back({'e', h, m, -1, e});
  return gCalls->result;
}
int QorCb(void* h, HMessage* m)
{
  gCalls->calls.push_back({'q', h, m});
  return gCalls->result;
}
int ChanCb(void* h, HMessage* m, uint64_t ch)
{
  gCalls->calls.push_back({'c', h, m, -1, nullptr, ch});
  return gCalls->result;
}

class SendTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    gCalls = &calls;
    memset(&ctx, 0, sizeof(ctx));
    // The address of a fixture member serves as a unique token: the tests compare the pointer and
    // never read the int behind it.
    ctx.hostHandle = &hostToken;
    ctx.sendMsg = PlainCb;
    ctx.sendMsgExt = ExtCb;
    ctx.sendQorMsg = QorCb;
    ctx.sendMsgSpeChannel = ChanCb;
    memset(&msg, 0, sizeof(msg));
    msg.type = HMSG_PLATFORM_CONNECT;
  }
  void TearDown() override { gCalls = nullptr; }
  Calls calls;
  HContext ctx;
  HMessage msg;
  int hostToken = 0;
  char extension[64] = {};
};

TEST(ModBusLayout, RecordsAreByteExact)
{
  EXPECT_EQ(sizeof(HMessage), 24u);
  EXPECT_EQ(sizeof(HContext), 992u);
  // A header written field by field reads back from the documented offsets.
  alignas(8) uint8_t raw[24 + 3] = {};
  HMessage* m = reinterpret_cast<HMessage*>(raw);
  m->srcEndpoint = 0x01020304;
  m->srcModule = 0x270B;
  m->dstEndpoint = 0;
  m->dstModule = 0x270A;
  // A negative type shows that the field is stored as a signed 32-bit value: -2 becomes the bytes
  // FE FF FF FF.
  m->type = -2;
  m->length = 3;
  memcpy(m->data, "abc", 3);
  // Little-endian bytes in order: source endpoint at 0, source module at 4, destination endpoint
  // at 8, destination module at 12, type at 16, length at 20, and the body straight after the
  // 24-byte header.
  const uint8_t expect[27] = {4, 3, 2, 1, 0x0B, 0x27, 0, 0, 0, 0, 0, 0, 0x0A, 0x27, 0, 0,
                              0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(memcmp(raw, expect, sizeof(expect)), 0);

  // An address written over the header's endpoint/module pair is that pair.
  HAddress a = HADDRESS(0xFF, 0x370B);
  // Endpoint 0xFF must land in the first four bytes and module 0x370B in the next four, so one
  // copy fills both source fields.
  memcpy(raw, &a, sizeof(a));
  EXPECT_EQ(m->srcEndpoint, 0xFFu);
  EXPECT_EQ(m->srcModule, 0x370Bu);
  EXPECT_EQ(HADDRESS_MODULE(a), 0x370Bu);
  EXPECT_EQ(HADDRESS_ENDPOINT(a), 0xFFu);
  // 0x27 becomes the high byte of the module id and the server side supplies the low byte 0x0A.
  EXPECT_EQ(HMODULE_ID(0x27, HMODULE_SIDE_SERVER), 0x270Au);

  // Fields written through the struct land at the fixed offsets.
  std::vector<uint8_t> ctxBytes(sizeof(HContext), 0);
  HContext* c = reinterpret_cast<HContext*>(ctxBytes.data());
  c->terminalId = 0x11223344;
  c->uiMode = 2;
  int32_t v;
  // Reading through the raw byte offset, not the member, makes this fail if a field added or
  // resized earlier in the struct shifts the later ones.
  memcpy(&v, &ctxBytes[0x140], 4);
  EXPECT_EQ(v, 0x11223344);
  memcpy(&v, &ctxBytes[0x14C], 4);
  EXPECT_EQ(v, 2);
  c->sendMsg = PlainCb;
  void* fp;
  memcpy(&fp, &ctxBytes[0x160], sizeof(fp));
  EXPECT_EQ(fp, reinterpret_cast<void*>(&PlainCb));
}

TEST_F(SendTest, HWriteMsgPassesEveryModeButSyncAsPlain)
{
  // Mode 100 is the one HSyncMsg hands to the plain callback. HWriteMsg refuses it before any
  // callback runs.
  EXPECT_EQ(HWriteMsg(&ctx, &msg, 100), -9999);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(HWriteMsg(&ctx, &msg, 5), 0);
  EXPECT_EQ(HWriteMsg(&ctx, &msg, 1), 0);
  ASSERT_EQ(calls.calls.size(), 2u);
  // Modes 5 and 1 were both accepted, yet both arrive as 0: the caller's mode is not forwarded.
  for (auto& c : calls.calls) {
    EXPECT_EQ(c.path, 'p');
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.host, &hostToken);
    EXPECT_EQ(c.msg, &msg);
  }
}

TEST_F(SendTest, FixedModesAndPathsReachTheirCallbacks)
{
  EXPECT_EQ(HSyncMsg(&ctx, &msg), 0);
  EXPECT_EQ(HASyncMsg(&ctx, &msg), 0);
  EXPECT_EQ(HWriteMsgExt(&ctx, &msg, extension), 0);
  EXPECT_EQ(HWriteQorMsg(&ctx, &msg), 0);
  // The channel value needs more than 32 bits, so a cut to 32 bits on the way would show up as
  // 0x34567890.
  EXPECT_EQ(HWriteMsgSpeChannel(&ctx, &msg, 0x1234567890ULL), 0);
  // Channel 0 means no special channel: the message goes out through the plain callback with mode
  // 0, as calls[5] confirms.
  EXPECT_EQ(HWriteMsgSpeChannel(&ctx, &msg, 0), 0);
  ASSERT_EQ(calls.calls.size(), 6u);
  EXPECT_EQ(calls.calls[0].path, 'p');
  EXPECT_EQ(calls.calls[0].mode, 100);
  EXPECT_EQ(calls.calls[1].mode, 1);
  EXPECT_EQ(calls.calls[2].path, 'e');
  EXPECT_EQ(calls.calls[2].ext, extension);
  EXPECT_EQ(calls.calls[3].path, 'q');
  EXPECT_EQ(calls.calls[4].path, 'c');
  EXPECT_EQ(calls.calls[4].channel, 0x1234567890ULL);
  EXPECT_EQ(calls.calls[5].path, 'p');
  EXPECT_EQ(calls.calls[5].mode, 0);
  for (auto& c : calls.calls) {
    EXPECT_EQ(c.host, &hostToken);
  }
}

TEST_F(SendTest, CallbackResultIsReturnedUnchanged)
{
  // A negative value other than -9999 tells a result passed through from the callback apart from a
  // refusal made by the send function itself.
  calls.result = -3;
  EXPECT_EQ(HWriteMsg(&ctx, &msg, 0), -3);
  EXPECT_EQ(HSyncMsg(&ctx, &msg), -3);
  EXPECT_EQ(HASyncMsg(&ctx, &msg), -3);
  EXPECT_EQ(HWriteMsgExt(&ctx, &msg, extension), -3);
  EXPECT_EQ(HWriteQorMsg(&ctx, &msg), -3);
  EXPECT_EQ(HWriteMsgSpeChannel(&ctx, &msg, 9), -3);
  EXPECT_EQ(HWriteMsgSpeChannel(&ctx, &msg, 0), -3);
}

// Every refusal of every send function: -9999 and no callback at all.
TEST_F(SendTest, RefusalsCallNothing)
{
  // One row of the refusal table: change damages a fresh context, send makes the call under test,
  // and what labels the row in failure output.
  struct Case {
    const char* what;
    std::function<void(HContext&)> change;
    std::function<int(HContext*, HMessage*)> send;
  };
  // Used by rows whose fault lies in the arguments, so the context stays complete and a missing
  // callback cannot be the cause of the refusal.
  auto none = [](HContext&) {};
  HMessage* m = &msg;
  const void* ext = extension;
  std::vector<Case> cases = {
      {"write null ctx", none, [](HContext*, HMessage* mm) { return HWriteMsg(nullptr, mm, 0); }},
      {"write null msg", none, [](HContext* c, HMessage*) { return HWriteMsg(c, nullptr, 0); }},
      {"write no cb", [](HContext& c) { c.sendMsg = nullptr; }, [](HContext* c, HMessage* mm) { return HWriteMsg(c, mm, 0); }},
      {"sync null ctx", none, [](HContext*, HMessage* mm) { return HSyncMsg(nullptr, mm); }},
      {"sync null msg", none, [](HContext* c, HMessage*) { return HSyncMsg(c, nullptr); }},
      {"sync no cb", [](HContext& c) { c.sendMsg = nullptr; }, [](HContext* c, HMessage* mm) { return HSyncMsg(c, mm); }},
      {"async null ctx", none, [](HContext*, HMessage* mm) { return HASyncMsg(nullptr, mm); }},
      {"async null msg", none, [](HContext* c, HMessage*) { return HASyncMsg(c, nullptr); }},
      {"async no cb", [](HContext& c) { c.sendMsg = nullptr; }, [](HContext* c, HMessage* mm) { return HASyncMsg(c, mm); }},
      {"ext null ctx", none, [ext](HContext*, HMessage* mm) { return HWriteMsgExt(nullptr, mm, ext); }},
      {"ext null msg", none, [ext](HContext* c, HMessage*) { return HWriteMsgExt(c, nullptr, ext); }},
      {"ext null extension", none, [](HContext* c, HMessage* mm) { return HWriteMsgExt(c, mm, nullptr); }},
      {"ext no cb", [](HContext& c) { c.sendMsgExt = nullptr; }, [ext](HContext* c, HMessage* mm) { return HWriteMsgExt(c, mm, ext); }},
      {"qor null ctx", none, [](HContext*, HMessage* mm) { return HWriteQorMsg(nullptr, mm); }},
      {"qor null msg", none, [](HContext* c, HMessage*) { return HWriteQorMsg(c, nullptr); }},
      {"qor no cb", [](HContext& c) { c.sendQorMsg = nullptr; }, [](HContext* c, HMessage* mm) { return HWriteQorMsg(c, mm); }},
      {"chan null ctx", none, [](HContext*, HMessage* mm) { return HWriteMsgSpeChannel(nullptr, mm, 1); }},
      {"chan null msg", none, [](HContext* c, HMessage*) { return HWriteMsgSpeChannel(c, nullptr, 1); }},
      {"chan no chan cb", [](HContext& c) { c.sendMsgSpeChannel = nullptr; },
       [](HContext* c, HMessage* mm) { return HWriteMsgSpeChannel(c, mm, 1); }},
      {"chan 0 without plain cb", [](HContext& c) { c.sendMsg = nullptr; },
       [](HContext* c, HMessage* mm) { return HWriteMsgSpeChannel(c, mm, 0); }},
  };
  for (auto& tc : cases) {
    // Rebuilds the context by hand, because the previous row may have set a callback to null. It
    // does not empty the recorder, so one stray call also fails the rows after it.
    SetUp();
    tc.change(ctx);
    // Taken after change, so the comparison below catches writes made by the send function and not
    // the row's own edit.
    HContext before = ctx;
    EXPECT_EQ(tc.send(&ctx, m), -9999) << tc.what;
    EXPECT_TRUE(calls.calls.empty()) << tc.what;
    EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0) << tc.what;
  }
}

}  // namespace
