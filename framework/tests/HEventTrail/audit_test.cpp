/*
 * Tests the audit recorder against a viewer host that records every send. Most cases replace the
 * clock and either pass arrivals at chosen ticks or call the timer callback by hand, so they need
 * no real waiting; one case runs a real short timer. Ordinary modules report an arrival that
 * follows a long enough pause, while the input module 0x130A reports only idleness, counted in
 * timer ticks. The last two tests cover the HAuditEvent facade and HEventTrail, which sends
 * nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HAuditEventPrivate.h"
#include "HEventTrail.h"
#include "HJournal.h"
#include "KRXViewerHost.h"

namespace {

// The scripted clock, read through FakeNow; SetUp sets it back to 0 for each case.
int64_t gNow = 0;
int64_t FakeNow()
{
  return gNow;
}

class LogCapture {
public:
  LogCapture()
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(r);
    });
  }
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  bool Has(LogLevel level, const std::string& text)
  {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& r : lines_) {
      if (r.level == level && r.text == text) {
        return true;
      }
    }
    return false;
  }

private:
  std::mutex m_;
  std::vector<HJournalRecord> lines_;
};

// A recorder whose context belongs to the viewer host, so every send is recorded.
class AuditTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    gNow = 0;
    HAuditEventPrivate::SetTickSource(&FakeNow);
    component = host.AttachComponent("feature", 0);
    ctx = host.Context(component);
    // No real tick during the scripted cases.
    rec.timerIntervalMs = 3600 * 1000;
  }
  // The tick source is static, so it must be restored for tests that use the real clock.
  void TearDown() override { HAuditEventPrivate::SetTickSource(nullptr); }
  int ArriveAt(int64_t tick, const std::string& text = "")
  {
    gNow = tick;
    return rec.AuditArrival(text);
  }
  // Declared before the recorder and so destroyed after it: the context stays valid for as long as
  // the recorder exists.
  krxviewer::ViewerHost host;
  krxviewer::ViewerHost::Handle component = -1;
  HContext* ctx = nullptr;
  HAuditEventPrivate rec;
};

TEST_F(AuditTest, StartRefusals)
{
  LogCapture log;
  EXPECT_EQ(rec.Start(ctx, 0x2A0A), -10000);
  // 10762 is 0x2A0A in decimal; the log prints the module that way.
  EXPECT_TRUE(log.Has(HLOG_ERROR, "[Record] Invalid module:10762"));
  EXPECT_EQ(rec.Start(nullptr, 0x150A), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "[Record] Context null"));
  EXPECT_FALSE(rec.isStarted);
  EXPECT_EQ(ArriveAt(1000), 0) << "a stopped recorder sends nothing";
  EXPECT_EQ(host.SentCount(), 0u);
}

TEST_F(AuditTest, BurstStartsAreReported)
{
  ASSERT_EQ(rec.Start(ctx, 0x150A), 0);
  // The first arrival always reports. 5000 comes only 4000 later and is silent, 16000 comes 11000
  // after that and reports, and 26000 comes exactly 10000 later, which is not yet enough.
  for (int64_t t : {1000, 5000, 16000, 26000}) {
    EXPECT_EQ(ArriveAt(t, "t" + std::to_string(t)), 0);
  }
  auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Text(), "t1000");
  EXPECT_EQ(sent[1].Text(), "t16000");

  // The clock stepped back: the unsigned gap is huge, so it reports.
  EXPECT_EQ(ArriveAt(20000), 0);
  EXPECT_EQ(host.SentCount(), 3u);
  EXPECT_EQ(host.Sent()[2].length, 0u) << "an empty text sends the bare header";
}

TEST_F(AuditTest, MessageLayout)
{
  ASSERT_EQ(rec.Start(ctx, 0x280A), 0);
  ASSERT_EQ(ArriveAt(1, "abc"), 0);
  auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.srcEndpoint, 0u);
  EXPECT_EQ(sent[0].header.srcModule, 0x280Au);
  EXPECT_EQ(sent[0].header.dstEndpoint, 0u);
  // The source module is the one given to Start, while destination and type are the recorder's own
  // fixed values.
  EXPECT_EQ(sent[0].header.dstModule, 0x380Au);
  EXPECT_EQ(sent[0].header.type, 0x3808);
  EXPECT_EQ(sent[0].length, 3u) << "the length counts no NUL";
  EXPECT_EQ(sent[0].body, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(sent[0].path, krxviewer::SendPath::Plain);
  EXPECT_EQ(sent[0].mode, 0);
}

TEST_F(AuditTest, TextSizeLimit)
{
  LogCapture log;
  ASSERT_EQ(rec.Start(ctx, 0x170A), 0);
  // 65512 bytes of text and the 24-byte header make 65536, the largest message; one more byte is
  // refused.
  const std::string full(65512, 'q');
  ASSERT_EQ(ArriveAt(1, full), 0);
  ASSERT_EQ(host.SentCount(), 1u);
  EXPECT_EQ(host.Sent()[0].length, 65512u);
  EXPECT_EQ(host.Sent()[0].body.back(), 'q');
  // Tick 20000 is well past the gap, so this refusal can only come from the size.
  EXPECT_EQ(ArriveAt(20000, std::string(65513, 'q')), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "[Record] Copy data failed"));
  EXPECT_EQ(host.SentCount(), 1u);
}

TEST_F(AuditTest, FailedSendStillCountsAsTheLastArrival)
{
  LogCapture log;
  ASSERT_EQ(rec.Start(ctx, 0x150A), 0);
  host.SetSendResult(-3);
  // The arrival time is kept although the send fails, so the arrival at 2000 counts as 1000 later
  // and stays silent.
  EXPECT_EQ(ArriveAt(1000, "x"), -10000);
  EXPECT_TRUE(log.Has(HLOG_ERROR, "[Record] Send message failed:5386"));
  host.SetSendResult(0);
  EXPECT_EQ(ArriveAt(2000, "y"), 0);
  EXPECT_EQ(host.SentCount(), 1u) << "the failed one was recorded; the second is inside the gap";
}

TEST_F(AuditTest, LastArrivalSurvivesARestart)
{
  ASSERT_EQ(rec.Start(ctx, 0x150A), 0);
  ArriveAt(1000, "a");
  EXPECT_EQ(rec.Stop(), 0);
  // A stopped recorder accepts the arrival and sends nothing.
  EXPECT_EQ(ArriveAt(3000, "stopped"), 0);
  ASSERT_EQ(rec.Start(ctx, 0x150A), 0);
  // 9000 is within the gap after 1000. Had the restart forgotten the last arrival, this would
  // count as a first one and report.
  ArriveAt(9000, "b");
  EXPECT_EQ(host.SentCount(), 1u);
}

TEST_F(AuditTest, IdleReportOnTheTickAfterTheLimit)
{
  LogCapture log;
  ASSERT_EQ(rec.Start(ctx, 0x130A), 0);
  EXPECT_TRUE(log.Has(HLOG_INFO, "[Record] Input start audit timer"));
  EXPECT_EQ(ArriveAt(5, "ignored"), 0) << "input arrivals send nothing";
  // The tick count must exceed the limit: 600 ticks stay silent and the 601st reports.
  for (int i = 1; i <= 600; ++i) {
    rec.TimerCallback();
  }
  EXPECT_EQ(host.SentCount(), 0u);
  rec.TimerCallback();
  ASSERT_EQ(host.SentCount(), 1u);
  EXPECT_EQ(host.Sent()[0].length, 0u);
  EXPECT_EQ(host.Sent()[0].header.srcModule, 0x130Au);
  EXPECT_TRUE(log.Has(HLOG_INFO, "[Record] Input Idle"));

  // An input arrival at tick 300 of the next round pushes the report to 901.
  host.ClearSent();
  for (int i = 1; i <= 300; ++i) {
    rec.TimerCallback();
  }
  // The arrival sets the idle count back to zero, so ticks 301 to 900 are only 600 and the next
  // one reports.
  rec.AuditArrival("key");
  for (int i = 301; i <= 900; ++i) {
    rec.TimerCallback();
  }
  EXPECT_EQ(host.SentCount(), 0u);
  rec.TimerCallback();
  EXPECT_EQ(host.SentCount(), 1u);
}

TEST(AuditTimer, RealShortTimerReportsAndStopEndsIt)
{
  krxviewer::ViewerHost host;
  auto comp = host.AttachComponent("input", 0);
  HAuditEventPrivate rec;
  rec.timerIntervalMs = 10;
  // With a limit of 3 each fourth tick reports, about every 40 ms; the second report shows that
  // the count starts over.
  rec.idleTickLimit = 3;
  ASSERT_EQ(rec.Start(host.Context(comp), 0x130A), 0);
  ASSERT_TRUE(host.WaitForSent(2, std::chrono::seconds(20)));
  EXPECT_EQ(rec.Stop(), 0);
  const size_t after = host.SentCount();
  // Long enough for two more reports if the timer were still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.SentCount(), after) << "no tick after Stop";
  for (auto& s : host.Sent()) {
    EXPECT_EQ(s.header.dstModule, 0x380Au);
    EXPECT_EQ(s.length, 0u);
  }
}

TEST(AuditFacade, ForwardsToTheRecorder)
{
  krxviewer::ViewerHost host;
  auto comp = host.AttachComponent("disk", 0);
  HAuditEvent audit;
  EXPECT_EQ(audit.Start(nullptr, 0x150A), -10000);
  ASSERT_EQ(audit.Start(host.Context(comp), 0x150A), 0);
  EXPECT_EQ(audit.AuditArrival("open file"), 0);
  // The clock is real here, but the two calls follow each other at once, well inside the gap.
  EXPECT_EQ(audit.AuditArrival(), 0);
  ASSERT_EQ(host.SentCount(), 1u) << "the second arrival is inside the gap";
  EXPECT_EQ(host.Sent()[0].Text(), "open file");
  EXPECT_EQ(audit.Stop(), 0);
}

TEST(EventTrail, EveryOperationReturnsZeroAndSendsNothing)
{
  krxviewer::ViewerHost host;
  auto comp = host.AttachComponent("monitor", 0);
  HEventTrail trail;
  EXPECT_EQ(trail.Start(host.Context(comp), 0x130A), 0);
  EXPECT_EQ(trail.SendModuleLoadMessage(host.Context(comp), 0x130A), 0);
  EXPECT_EQ(trail.EventArrival(), 0);
  // Even a null context is accepted with 0, unlike in the audit recorder.
  EXPECT_EQ(trail.Start(nullptr, 0), 0);
  EXPECT_EQ(trail.Stop(), 0);
  EXPECT_EQ(host.SentCount(), 0u);
}

}  // namespace
