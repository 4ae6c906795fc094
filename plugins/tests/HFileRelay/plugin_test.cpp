// The plug-in's handlers, its send path and its metrics records, on a context
// of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "FsTestUtil.h"
#include "HClock.h"
#include "HFileRelayPlugin.h"
#include "HFileShareMain.h"
#include "HJournal.h"
#include "KrxPluginFrame.h"

using namespace fstest;

namespace {

// Keeps header and payload by value, so a test can inspect a message after the send callback has
// returned.
struct SentMsg {
  HMessage head;
  Bytes body;
};

// A context whose send callback records every message.
struct TestContext {
  // Zeroed memory makes every callback that nobody installs read as null. The block comes from
  // calloc, so the destructor must use free.
  HContext* ctx = static_cast<HContext*>(calloc(1, 1024));
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SentMsg> sent;
  // What Send returns; a nonzero value plays a host that refuses the message.
  int result = 0;

  // The context keeps a raw pointer to this object, so a TestContext must stay where it was built.
  TestContext()
  {
    ctx->hostHandle = this;
    ctx->sendMsg = &Send;
  }
  ~TestContext() { free(ctx); }
  // Runs on whichever thread sends, the test's own or the protocol thread, hence the lock around
  // the list. The message is recorded even when result makes the call fail.
  static int Send(void* host, HMessage* m, int mode)
  {
    auto* self = static_cast<TestContext*>(host);
    EXPECT_EQ(mode, 0);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->sent.push_back({*m, Bytes(m->data, m->data + m->length)});
    self->cv.notify_all();
    return self->result;
  }
  size_t Count()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
  // Returns at once if n messages are already there, since the predicate is tested before waiting.
  // After ten seconds it gives up and returns false, so a lost message fails the test instead of
  // hanging it.
  bool WaitFor(size_t n)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  }
};

// Builds an incoming message in its own byte storage. The pointer from Msg() is valid only as long
// as the Arrival lives.
struct Arrival {
  explicit Arrival(int32_t type, const Bytes& body = {}) : storage(HMESSAGE_HEADER_SIZE + body.size() + 8, 0)
  {
    HMessage* m = Msg();
    // The reverse of the direction the send test expects: here 0x270A is the source and 0x270B the
    // destination.
    m->srcModule = 0x270A;
    m->dstModule = 0x270B;
    m->type = type;
    m->length = static_cast<uint32_t>(body.size());
    if (!body.empty()) {
      std::memcpy(m->data, body.data(), body.size());
    }
  }
  HMessage* Msg() { return reinterpret_cast<HMessage*>(storage.data()); }
  Bytes storage;
};

// The metrics lines a capture sink sees.
struct MetricsCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  MetricsCapture()
  {
    // The sink captures this, so the destructor has to remove it before the members go away. Lines
    // that are not metrics are ignored.
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      if (r.isMetrics) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(r.text);
      }
    });
  }
  ~MetricsCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  // Returns a copy, so callers can walk the lines without holding the lock.
  std::vector<std::string> Lines()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

}  // namespace

TEST(FileSharePlugin, HandlersRefuseNullArgumentsAndShortBodies)
{
  TempHome home;
  TestContext t;
  ASSERT_EQ(HFileRelayModuleLoad(t.ctx), 0);
  Arrival connect(HMSG_PLATFORM_CONNECT);
  // Each handler gets one null at a time, with the other argument valid, so both checks are proved
  // separately.
  for (auto handler : {&OnConnect, &OnDisconnect, &OnHandleData}) {
    EXPECT_EQ(handler(nullptr, connect.Msg()), -9999);
    EXPECT_EQ(handler(t.ctx, nullptr), -9999);
  }
  // Before any connect: data is dropped, disconnect does nothing.
  Arrival early(HMSG_FILESHARE_COMMON, Unit(0, 0, {}));
  EXPECT_EQ(OnHandleData(t.ctx, early.Msg()), 0);
  EXPECT_EQ(OnDisconnect(t.ctx, connect.Msg()), 0);
  EXPECT_EQ(t.Count(), 0u);

  EXPECT_EQ(MessageArrival(t.ctx, connect.Msg()), 0);
  ASSERT_TRUE(t.WaitFor(1));  // the version unit
  // One byte short of the 6-byte unit header, so the handler refuses it before it reaches the
  // channel.
  Arrival five(HMSG_FILESHARE_COMMON, Bytes{0, 0, 0, 0, 0});
  EXPECT_EQ(OnHandleData(t.ctx, five.Msg()), -9999);
  // A bare header is passed on: a version unit without a body is answered.
  Arrival six(HMSG_FILESHARE_COMMON, Unit(0, 0, {}));
  EXPECT_EQ(OnHandleData(t.ctx, six.Msg()), 0);
  ASSERT_TRUE(t.WaitFor(2));
  Arrival disconnect(HMSG_PLATFORM_DISCONNECT);
  EXPECT_EQ(MessageArrival(t.ctx, disconnect.Msg()), 0);
  // Version and answer; the thread may have seen the closed channel first and
  // reported it.
  EXPECT_GE(t.Count(), 2u);
  EXPECT_LE(t.Count(), 3u);
  EXPECT_EQ(HFileRelayModuleUnload(t.ctx), 0);
}

// The main object is initialised but never started, so no version unit is sent and the counts here
// are exact.
TEST(FileSharePlugin, SendsEachBlockAsOneMessageToTheServerModule)
{
  TestContext t;
  HFileShareMain main;
  ASSERT_TRUE(main.Init(t.ctx));
  // Ten bytes: the 6-byte header and a 4-byte value.
  const Bytes block = Unit(8, 5, U32(77));
  EXPECT_TRUE(main.SendMsg(block.data(), static_cast<uint32_t>(block.size())));
  ASSERT_EQ(t.Count(), 1u);
  const SentMsg& s = t.sent[0];
  EXPECT_EQ(s.head.srcEndpoint, 0u);
  EXPECT_EQ(s.head.srcModule, 0x270Bu);
  EXPECT_EQ(s.head.dstEndpoint, 0u);
  EXPECT_EQ(s.head.dstModule, 0x270Au);
  EXPECT_EQ(s.head.type, 0x2701);
  EXPECT_EQ(s.head.length, block.size());
  EXPECT_EQ(s.body, block);
  // The refused block is still appended to sent, which may move its elements, so the reference s
  // must not be used from here on.
  t.result = 1;
  EXPECT_FALSE(main.SendMsg(block.data(), static_cast<uint32_t>(block.size()))) << "a refused send";
  t.ctx->sendMsg = nullptr;
  EXPECT_FALSE(main.SendMsg(block.data(), static_cast<uint32_t>(block.size()))) << "no send callback";
  // After Stop and Release the object stays callable, but starting it or handing it data reports
  // false.
  main.Stop();
  main.Release();
  EXPECT_FALSE(main.Start());
  EXPECT_FALSE(main.HandleMsg(block.data(), 6));
}

TEST(FileSharePlugin, MetricsRecordsBecomeJsonWithTheirEventAndValue)
{
  MetricsCapture capture;
  HFileShareMain main;
  // One report call and what it must leave in the journal. When written is false, the event id,
  // argument name and check are not looked at.
  struct Case {
    const char* what;
    std::function<bool()> report;
    bool written;
    uint32_t eventId;
    const char* arg;
    std::function<void(uint64_t)> check;
  };
  // Taken before any report, so it is a lower bound for the start time; the end time is bounded
  // from above by a tick read afterwards.
  const int64_t before = HClock::GetCurrentTick();
  const Case cases[] = {
      {"begin", [&] { return main.SendFsTimeData("begin"); }, true, 0x270b0000, "fileshareStartTime",
       [&](uint64_t v) { EXPECT_GE(v, static_cast<uint64_t>(before)); }},
      {"end", [&] { return main.SendFsTimeData("end"); }, true, 0x270b0001, "fileshareEndTime",
       [&](uint64_t v) { EXPECT_LE(v, static_cast<uint64_t>(HClock::GetCurrentTick())); }},
      {"unknown flag", [&] { return main.SendFsTimeData("middle"); }, false, 0, "", nullptr},
      {"size", [&] { return main.SendMetricsMsg("1048576", 7); }, true, 0x270b0002, "fileshareFileSize",
       [](uint64_t v) { EXPECT_EQ(v, 1048576u); }},
      {"size text without a digit", [&] { return main.SendMetricsMsg("x12", 3); }, true, 0x270b0002,
       "fileshareFileSize", [](uint64_t v) { EXPECT_EQ(v, 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts are compared with the number before the call, because the sink keeps the lines of
    // earlier cases.
    const size_t had = capture.Lines().size();
    EXPECT_EQ(c.report(), c.written);
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), had + (c.written ? 1 : 0));
    if (!c.written) {
      continue;
    }
    const auto json = nlohmann::json::parse(lines.back());
    // The event id is a JSON string holding the signed decimal value, so 0x270b0002 appears as
    // "655032322", while moduleId is a plain number.
    EXPECT_EQ(json.at("eventId").get<std::string>(), std::to_string(static_cast<int32_t>(c.eventId)));
    EXPECT_EQ(json.at("moduleId").get<unsigned>(), 0x270Bu);
    EXPECT_EQ(json.at("terminalId").get<std::string>(), "0");
    c.check(json.at("args").at(c.arg).get<uint64_t>());
  }

  // The record itself: 8 data bytes, body length 20, to the metrics module.
  uint8_t buffer[krxframe::kMetricsBufferSize];
  // Of the 20 body bytes, 8 are this value and the other 12 are the fields that go with it.
  const uint64_t value = 42;
  ASSERT_EQ(krxframe::BuildMetricsRecord(buffer, sizeof buffer, 0x270B, 0, 0x270b0002, &value, 8), 0);
  const HMessage* m = reinterpret_cast<const HMessage*>(buffer);
  EXPECT_EQ(m->dstModule, 0x2F0Bu);
  EXPECT_EQ(m->type, 0x2F01);
  EXPECT_EQ(m->length, 20u);
  // A record the converter refuses is reported, not written.
  HGaugeData* body = reinterpret_cast<HGaugeData*>(buffer + HMESSAGE_HEADER_SIZE);
  // Changes the record that m points to, as both share the buffer. The claimed 70000 data bytes no
  // longer agree with the 20-byte body.
  body->dataLen = 70000;
  const size_t had = capture.Lines().size();
  EXPECT_FALSE(krxframe::WriteMetricsRecord(m, " [test] "));
  EXPECT_EQ(capture.Lines().size(), had);
}

// The handler is set through main but asked for through a separate manager, which works because
// the manager's setter is static and the handler is shared by all instances.
TEST(FileSharePlugin, AskTheInstalledHandlerForAPath)
{
  HFileRelayManager manager;
  std::string path = "unchanged";
  HFileShareMain main;
  main.SetFileShareHandler(nullptr);
  EXPECT_FALSE(manager.GetAndroidPath(path));
  main.SetFileShareHandler([](char* buffer, uint32_t size) {
    // Fills the whole buffer: the text still ends inside it.
    std::memset(buffer, 'p', size);
    return true;
  });
  EXPECT_TRUE(manager.GetAndroidPath(path));
  // The handler wrote no terminator, yet the text stops after 1023 characters.
  EXPECT_EQ(path, std::string(1023, 'p'));
  main.SetFileShareHandler([](char*, uint32_t) { return false; });
  EXPECT_FALSE(manager.GetAndroidPath(path));
  // The handler outlives both objects, so it is cleared here to keep it out of later tests.
  HFileRelayManager::SetFileShareHandler(nullptr);
}
