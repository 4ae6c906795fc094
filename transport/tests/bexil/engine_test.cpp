// The select() loop, the task queue and the alarms, on real pipes and
// sockets. The engine is process-wide: each test leaves it finalized.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base_trans/omnivex_engine_impl.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "log_capture.h"
#include "quic/base/logging.h"

namespace bexil {
namespace engine_test {

using test::LogCapture;
using namespace std::chrono_literals;

// Drives the event loop, the task queue and the alarm manager through process-wide singletons. The
// engine tests run the loop on a second thread, send it work as posted tasks, and get results back
// through a promise or through atomics polled with a time limit. The queue tests start no loop:
// they post and then call RunTask themselves, so the test thread plays the loop's part. The alarm
// tests go the same way with a fake clock, moving time by hand and firing due alarms one pass at a
// time. Since the singletons outlive a test, queued tasks, armed alarms and fake time have to be
// cleared before the next one.
class Handler : public OmnivexIoEventHandler {
 public:
  explicit Handler(std::function<void(int, unsigned)> f = nullptr) : f_(std::move(f)) {}
  void OnIoEvent(int fd, unsigned int events) override {
    // Written without a lock by whichever thread dispatches, so tests that run the loop on another
    // thread report through atomics in f instead.
    calls.push_back(events);
    if (f_) f_(fd, events);
  }
  std::vector<unsigned> calls;

 private:
  std::function<void(int, unsigned)> f_;
};

// Waits (bounded) for a condition another thread makes true.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Looked at only after done() has failed, so the condition is tried at least once whatever the
    // limit. The steady clock keeps the limit independent of the engine's fake time.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs the engine in a working directory of its own ("algorithm.json").
class OmnivexEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // Process id and test name together keep runs side by side from sharing one strategy file.
    dir_ = std::filesystem::temp_directory_path() /
           ("bexil_engine_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The tests write "algorithm.json" by its bare name, so the working directory decides which
    // file is meant. It belongs to the whole process, hence the saved old path.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The engine is process-wide: leave it stopped and finalized, as the next
    // test would find it in a process of its own.
    StopAndJoin();
    // StopAndJoin joins only loop_. A loop begun with StartEngineThread has no handle here, so its
    // end has to be polled before Finalize.
    EXPECT_TRUE(WaitFor([] { return !OmnivexEngineImpl::Get()->LoopActive(); }));
    if (OmnivexEngineImpl::Get()->initialized()) OmnivexEngine::GetInstance()->Finalize();
    // Step out of the directory before it is deleted, so the process is not left in a working
    // directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // Runs the loop on a thread until StopAndJoin.
  void RunLoop() {
    loop_ = std::thread([] { OmnivexEngine::GetInstance()->StartEventLoop(); });
    // StartEventLoop keeps its thread until the loop ends, so running() is the sign that it is up.
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(WaitFor([] { return OmnivexEngineImpl::Get()->running(); }));
  }
  void StopAndJoin() {
    OmnivexEngine::GetInstance()->StopEventLoop();
    // The joinable() check allows a second call: a test may stop the loop itself and TearDown then
    // comes through here again, or no loop was started at all.
    if (loop_.joinable()) loop_.join();
  }
  // Runs f on the loop thread and waits for it.
  static void OnLoop(std::function<void()> f) {
    std::promise<void> done;
    // Must not be called from the loop thread, which would then wait for a task only it can run.
    // With no loop running the wait below ends in a failure after 5 s.
    TaskQueue::Get()->PostTask([&] {
      f();
      done.set_value();
    });
    // The promise also orders memory between the threads: what f wrote to plain variables, such as
    // a bool in the test, can be read after this wait without atomics.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }

  std::filesystem::path old_cwd_, dir_;
  std::thread loop_;
};

TEST_F(OmnivexEngineTest, RegistrationResults) {
  OmnivexEngine* engine = OmnivexEngine::GetInstance();
  LogCapture log(-1);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Handler h;
  // The rows build on each other. The third registers p[0], which the fourth then finds already
  // present and the fifth can modify, while p[1] is never added and so stays unknown. Reordering
  // them changes the expected results.
  const struct {
    std::function<int()> call;
    int result;
    const char* line;
  } rows[] = {
      {[&] { return engine->AddIoEvent(-1, 1, &h); }, -1, "fd or handler is invalid."},
      {[&] { return engine->AddIoEvent(p[0], 1, nullptr); }, -1, "fd or handler is invalid."},
      {[&] { return engine->AddIoEvent(p[0], 1, &h); }, 0, "add io event before engine loop start."},
      {[&] { return engine->AddIoEvent(p[0], 2, &h); }, -18, "io object already in list"},
      {[&] { return engine->ModifyIoEvent(p[0], 3); }, 0, nullptr},
      {[&] { return engine->ModifyIoEvent(p[1], 1); }, -18, "io object not in list"},
      {[&] { return engine->ModifyIoEvent(-5, 1); }, -1, "fd is invalid."},
  };
  for (const auto& r : rows) {
    // Emptied for each row, so a message left by an earlier row cannot satisfy this one; the first
    // two rows expect the same text.
    LogCapture::Clear();
    EXPECT_EQ(r.call(), r.result) << r.line;
    // A null line means that the row makes no claim about the log.
    if (r.line) {
      EXPECT_TRUE(LogCapture::Has(r.line)) << r.line;
    }
  }
  // Removing an unknown or negative descriptor changes nothing.
  engine->RemoveIoEvent(p[1]);
  engine->RemoveIoEvent(-1);
  EXPECT_TRUE(OmnivexEngineImpl::Get()->IsRegistered(p[0]));
  engine->RemoveIoEvent(p[0]);
  EXPECT_FALSE(OmnivexEngineImpl::Get()->IsRegistered(p[0]));
  EXPECT_EQ(engine->AddIoEvent(p[0], 1, &h), 0);  // may come back
  close(p[0]);
  close(p[1]);
}

TEST_F(OmnivexEngineTest, DescriptorsPastTheSelectSetAreRefused) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur <= FD_SETSIZE + 100 && lim.rlim_max > FD_SETSIZE + 100) {
    // The limit is one more than the highest usable number. With FD_SETSIZE at 1024 the test needs
    // descriptor 1124, so the soft limit must be at least 1125. Only the soft limit is raised, and
    // only when the hard limit leaves room.
    lim.rlim_cur = FD_SETSIZE + 101;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur <= FD_SETSIZE + 100) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Handler h;
  LogCapture log;
  for (int fd : {FD_SETSIZE, FD_SETSIZE + 100}) {
    // dup2 places an open pipe end at exactly this number, so the refusal can only come from the
    // number and not from a closed descriptor.
    ASSERT_EQ(dup2(p[0], fd), fd);
    LogCapture::Clear();
    EXPECT_EQ(OmnivexEngine::GetInstance()->AddIoEvent(fd, 1, &h), -1) << fd;
    EXPECT_FALSE(LogCapture::Lines().empty());
    close(fd);
  }
  // The highest number an fd_set can hold, 1023 when FD_SETSIZE is 1024, must still be accepted.
  ASSERT_EQ(dup2(p[0], FD_SETSIZE - 1), FD_SETSIZE - 1);
  EXPECT_EQ(OmnivexEngine::GetInstance()->AddIoEvent(FD_SETSIZE - 1, 1, &h), 0);
  close(FD_SETSIZE - 1);
  close(p[0]);
  close(p[1]);
}

TEST_F(OmnivexEngineTest, StrategyFileDecidesInitialize) {
  OmnivexEngine* engine = OmnivexEngine::GetInstance();
  LogCapture log(-1);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Initialize reads it.
  std::ofstream("algorithm.json") << "{\"Strategy\": [";
  EXPECT_EQ(engine->Initialize(), -19);
  EXPECT_TRUE(LogCapture::Has("Failed to initialize OmniVex engine because config file cannot be parsed"));
  EXPECT_FALSE(OmnivexEngineImpl::Get()->initialized());
  LogCapture::Clear();
  engine->StartEventLoop();  // refused, returns at once
  EXPECT_TRUE(LogCapture::Has("Failed to start event loop since OmniVex engine is not initialized"));
  // Opening the stream truncates the broken text. The failed attempt must leave the engine in a
  // state where Initialize can simply be called again.
  std::ofstream("algorithm.json") << "{}";
  EXPECT_EQ(engine->Initialize(), 0);
  EXPECT_TRUE(OmnivexEngineImpl::Get()->initialized());
  LogCapture::Clear();
  // A repeated Initialize counts as success and only logs, whereas starting the loop uninitialized
  // is refused.
  EXPECT_EQ(engine->Initialize(), 0);
  EXPECT_TRUE(LogCapture::Has("OmniVex engine has already been initialized"));
  engine->Finalize();
  LogCapture::Clear();
  engine->Finalize();
  EXPECT_TRUE(LogCapture::Has("Failed to finalize OmniVex engine because OmniVex engine is not initialized"));
  std::filesystem::remove("algorithm.json");
  EXPECT_EQ(engine->Initialize(), 0);  // no file is fine
}

TEST_F(OmnivexEngineTest, TurnTimeout) {
  OmnivexEngineImpl* engine = OmnivexEngineImpl::Get();
  OmnivexClock::Get()->SetFakeNowUsForTesting(5'000'000);
  // With no task queued and no alarm armed, a turn waits 50 ms at most.
  EXPECT_EQ(engine->TurnTimeoutUs(), 50000);
  OmnivexAlarmFactory factory;
  bool fired = false;
  std::unique_ptr<quic::QuicAlarm> alarm(factory.CreateAlarm(new FunctionAlarmDelegate([&] { fired = true; })));
  const quic::QuicTime now = OmnivexClock::Get()->Now();
  const struct {
    int64_t in_us;
    // The time to the alarm is rounded up to whole milliseconds and capped at 50 ms: 1001 µs gives
    // 2000, 49'500 gives 50000, and 10 s is cut to 50000. Rounding down would turn 999 µs into 0
    // and keep the loop spinning until the deadline. A deadline now or in the past gives 0.
    int64_t timeout_us;
  } rows[] = {{1, 1000}, {999, 1000}, {1001, 2000}, {0, 0}, {-7, 0}, {49'500, 50000}, {10'000'000, 50000}};
  for (const auto& r : rows) {
    // The alarm is still armed from the previous row, and Set is meant for an unarmed alarm.
    alarm->Cancel();
    alarm->Set(now + quic::QuicTime::Delta::FromMicroseconds(r.in_us));
    EXPECT_EQ(engine->TurnTimeoutUs(), r.timeout_us) << r.in_us;
  }
  TaskQueue::Get()->PostTask([] {});
  // A queued task takes away the wait altogether, although the alarm is still 10 s off.
  EXPECT_EQ(engine->TurnTimeoutUs(), 0);
  TaskQueue::Get()->RunTask();
  EXPECT_EQ(engine->TurnTimeoutUs(), 50000);  // the alarm 10 s away
  // Asking for the timeout only computes it; even the rows with a due alarm must not have fired
  // it.
  EXPECT_FALSE(fired);
  // The clock is shared, so the fake time must not reach later tests.
  OmnivexClock::Get()->SetFakeNowUsForTesting(0);
}

TEST_F(OmnivexEngineTest, DispatchesReadyDescriptors) {
  OmnivexEngine* engine = OmnivexEngine::GetInstance();
  ASSERT_EQ(engine->Initialize(), 0);
  // A UDP socket with a datagram queued is readable and writable at once.
  const int a = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
  socklen_t len = sizeof lo;
  // The bind left the port at 0 for the kernel to choose. Reading the address back gives the real
  // port, so the socket can send the datagram to itself.
  getsockname(a, reinterpret_cast<sockaddr*>(&lo), &len);
  ASSERT_EQ(sendto(a, "x", 1, 0, reinterpret_cast<sockaddr*>(&lo), len), 1);
  // Two writable pipes whose handlers each remove the other: only the
  // first one dispatched is called in that turn.
  int p1[2], p2[2];
  ASSERT_EQ(pipe(p1), 0);
  ASSERT_EQ(pipe(p2), 0);
  std::atomic<int> pipe_calls{0};
  std::atomic<unsigned> socket_bits{0};
  // The datagram is never read, so the socket would stay ready and be reported turn after turn.
  // Removing it makes this a single call.
  Handler on_socket([&](int fd, unsigned bits) {
    socket_bits = bits;
    engine->RemoveIoEvent(fd);
  });
  // The two handlers mirror each other, so the test does not depend on which pipe is dispatched
  // first.
  Handler h1([&](int fd, unsigned) {
    ++pipe_calls;
    engine->RemoveIoEvent(fd);
    engine->RemoveIoEvent(p2[1]);
  });
  Handler h2([&](int fd, unsigned) {
    ++pipe_calls;
    engine->RemoveIoEvent(fd);
    engine->RemoveIoEvent(p1[1]);
  });
  ASSERT_EQ(engine->AddIoEvent(a, 3, &on_socket), 0);  // before the loop: entered at its start
  RunLoop();
  ASSERT_TRUE(WaitFor([&] { return socket_bits != 0; }));
  // 1 stands for readable and 2 for writable; both arrive in one call as 3, not in two calls.
  EXPECT_EQ(socket_bits, 3u);
  // Both pipes join in one go on the loop thread, so they become ready in the same turn.
  OnLoop([&] {
    engine->AddIoEvent(p1[1], 2, &h1);
    engine->AddIoEvent(p2[1], 2, &h2);
  });
  ASSERT_TRUE(WaitFor([&] { return pipe_calls > 0; }));
  // Longer than the 50 ms a turn may wait, so a wrongly kept registration would have had time for
  // another call.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(pipe_calls, 1);
  // A pipe made readable from another thread is told with 1.
  std::atomic<unsigned> read_bits{0};
  Handler reader([&](int fd, unsigned bits) {
    char c;
    (void)!read(fd, &c, 1);
    // Stored after the byte was read, so once the test sees the value the pipe is empty again.
    read_bits = bits;
  });
  OnLoop([&] { engine->AddIoEvent(p1[0], 1, &reader); });
  ASSERT_EQ(write(p1[1], "z", 1), 1);
  ASSERT_TRUE(WaitFor([&] { return read_bits != 0; }));
  EXPECT_EQ(read_bits, 1u);
  // Stop here and not only in TearDown: the handlers are locals of this test and are gone by then,
  // and the descriptors are closed just below.
  StopAndJoin();
  EXPECT_FALSE(OmnivexEngineImpl::Get()->running());
  for (int fd : {a, p1[0], p1[1], p2[0], p2[1]}) close(fd);
}

TEST_F(OmnivexEngineTest, StopFromAnotherThreadThenStartAgain) {
  OmnivexEngine* engine = OmnivexEngine::GetInstance();
  ASSERT_EQ(engine->Initialize(), 0);
  // The second round shows that a stopped loop can start again without another Initialize.
  for (int round = 0; round < 2; ++round) {
    RunLoop();
    bool ran = false;
    OnLoop([&] { ran = true; });
    EXPECT_TRUE(ran);
    {
      LogCapture log(-1);
      // Returns at once because a loop is active. If it began a second loop, the test thread would
      // be stuck in this call.
      engine->StartEventLoop();  // from another thread while it runs
      EXPECT_TRUE(LogCapture::Has("event loop already started"));
    }
    StopAndJoin();
  }
}

TEST_F(OmnivexEngineTest, RestartAfterFinalizeFromTheLoop) {
  OmnivexEngine* engine = OmnivexEngine::GetInstance();
  ASSERT_EQ(engine->Initialize(), 0);
  StartEngineThread();
  ASSERT_TRUE(WaitFor([] { return OmnivexEngineImpl::Get()->running(); }));
  pid_t first_thread = 0;
  // Taken on the loop thread itself, as the kernel's thread id is what names the entry under /proc
  // below.
  OnLoop([&] { first_thread = static_cast<pid_t>(syscall(SYS_gettid)); });
  // Finalize on the loop thread ends the loop (and its thread) and clears running.
  TaskQueue::Get()->PostTask([engine] { engine->Finalize(); });
  ASSERT_TRUE(WaitFor([] { return !OmnivexEngineImpl::Get()->running() && !OmnivexEngineImpl::Get()->initialized(); }));
  const std::string task_dir = "/proc/self/task/" + std::to_string(first_thread);
  // The entry vanishes only when the thread has really ended; the flags above may change a little
  // earlier.
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(task_dir); }));
  // (The post above may register the pipe again by itself once Finalize
  // emptied the registry: posts retry a missing registration.)
  // A new Initialize and a new loop thread: posted work runs again.
  ASSERT_EQ(engine->Initialize(), 0);
  // Initialize must put the queue's read end back in the registry, or a post could not wake the
  // new loop.
  EXPECT_TRUE(OmnivexEngineImpl::Get()->IsRegistered(TaskQueue::Get()->read_fd()));
  StartEngineThread();
  bool ran = false;
  OnLoop([&] { ran = true; });
  EXPECT_TRUE(ran);
  engine->StopEventLoop();
  ASSERT_TRUE(WaitFor([] { return !OmnivexEngineImpl::Get()->running(); }));
}

TEST_F(OmnivexEngineTest, FinalizeRunsQueuedTasksAndForgetsRegistrations) {
  OmnivexEngine* engine = OmnivexEngine::GetInstance();
  ASSERT_EQ(engine->Initialize(), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Handler h;
  ASSERT_EQ(engine->AddIoEvent(p[0], 1, &h), 0);
  std::vector<int> order;
  TaskQueue::Get()->PostTask([&] { order.push_back(1); });
  TaskQueue::Get()->PostTask([&] {
    order.push_back(2);
    engine->RemoveIoEvent(p[0]);  // no deadlock: tasks run before the lock
  });
  // Set to something other than 0, so the check below can tell that Finalize put the level back.
  OmnivexSetLogLevel(static_cast<OmnivexLogLevel>(-2));
  // No loop is running, so both tasks run inside this call, on the test thread and in the order
  // posted.
  engine->Finalize();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(OmnivexEngineImpl::Get()->IsRegistered(p[0]));
  EXPECT_EQ(base::logging::GetMinLogLevel(), 0);
  close(p[0]);
  close(p[1]);
}

// FIONREAD counts the waiting bytes without reading them, so a test can look at the wake-up pipe
// and leave it as it was.
int PipeBytes(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(TaskQueue, OneWakeByteForABatch) {
  TaskQueue* q = TaskQueue::Get();
  ASSERT_GE(q->read_fd(), 0);
  std::vector<int> order;
  q->PostTask([&] { order.push_back(1); });
  q->PostTask([&] { order.push_back(2); });
  // Two posts, one byte: the second finds a wake-up already pending. RunTask then takes the byte
  // along with the whole batch.
  EXPECT_EQ(PipeBytes(q->read_fd()), 1);
  EXPECT_FALSE(q->empty());
  q->RunTask();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(PipeBytes(q->read_fd()), 0);
  EXPECT_TRUE(q->empty());
  q->RunTask();  // nothing queued: nothing read, nothing run
  EXPECT_EQ(order.size(), 2u);
}

TEST(TaskQueue, TaskPostedByATaskRunsNextTime) {
  TaskQueue* q = TaskQueue::Get();
  std::vector<int> order;
  q->PostTask([&] {
    order.push_back(1);
    q->PostTask([&] { order.push_back(2); });
  });
  q->RunTask();
  // RunTask runs just the batch that was queued when it began. If it went on until the queue was
  // empty, a task that keeps posting itself would never let the loop return to its descriptors.
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(PipeBytes(q->read_fd()), 1);  // its own wake-up
  q->RunTask();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TaskQueue, PostsFromManyThreadsKeepEachThreadsOrder) {
  TaskQueue* q = TaskQueue::Get();
  constexpr int kThreads = 4, kEach = 2000;
  // Needs no lock: the threads only post, and the tasks that write here all run on the test thread
  // in RunTask.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q->PostTask([&seen, t, i] { seen[t].push_back(i); });
    });
  // All 8000 posts must be in the queue before the single RunTask below, which takes only what is
  // there.
  for (auto& t : threads) t.join();
  q->RunTask();
  for (int t = 0; t < kThreads; ++t) {
    // Fatal, because the loop below indexes up to kEach.
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// Alarms on a clock that stands still, fired pass by pass.
class OmnivexAlarmTest : public ::testing::Test {
 protected:
  void SetUp() override { clock()->SetFakeNowUsForTesting(now_us_); }
  void TearDown() override { clock()->SetFakeNowUsForTesting(0); }
  static OmnivexClock* clock() { return OmnivexClock::Get(); }
  void Advance(int64_t us) { clock()->SetFakeNowUsForTesting(now_us_ += us); }
  // Relative to the fake now, so a negative value gives a deadline already past.
  quic::QuicTime At(int64_t us) { return quic::QuicClockBase::CreateTimeFromMicroseconds(now_us_ + us); }
  std::unique_ptr<quic::QuicAlarm> Make(std::function<void()> f) {
    return std::unique_ptr<quic::QuicAlarm>(factory_.CreateAlarm(new FunctionAlarmDelegate(std::move(f))));
  }
  void Pass() { AlarmManager::Get()->FireDueAlarms(); }

  int64_t now_us_ = 1'000'000;
  OmnivexAlarmFactory factory_;
};

TEST_F(OmnivexAlarmTest, EqualDeadlinesFireInTheOrderSet) {
  std::vector<int> order;
  auto a = Make([&] { order.push_back(1); });
  auto b = Make([&] { order.push_back(2); });
  auto c = Make([&] { order.push_back(3); });
  auto early = Make([&] { order.push_back(0); });
  // Set in the order b, c, a, unlike the order of creation, so the expected 2, 3, 1 can only come
  // from the order of the Set calls.
  b->Set(At(100));
  c->Set(At(100));
  a->Set(At(100));
  early->Set(At(50));
  Advance(99);
  Pass();
  EXPECT_EQ(order, (std::vector<int>{0}));
  // At 99 only the alarm for 50 was due. One more microsecond makes now equal to the deadline of
  // 100, which already counts as due.
  Advance(1);
  Pass();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 1}));
  EXPECT_EQ(AlarmManager::Get()->armed(), 0u);
  EXPECT_EQ(AlarmManager::Get()->DelayToNextAlarmUs(), 50000);
}

TEST_F(OmnivexAlarmTest, CallbacksRearmAndCancel) {
  int self_rearmed = 0, victim = 0, self_cancelled = 0;
  std::unique_ptr<quic::QuicAlarm> rearm, cancel_other, other, cancel_self;
  rearm = Make([&] {
    ++self_rearmed;
    rearm->Set(At(-10));  // in the past: next pass, not this one
  });
  // Set before other with the same deadline, so it fires first and cancels an alarm that is due in
  // the very same pass.
  cancel_other = Make([&] { other->Cancel(); });
  other = Make([&] { ++victim; });
  cancel_self = Make([&] {
    ++self_cancelled;
    cancel_self->Cancel();  // already unarmed: no effect
  });
  rearm->Set(At(0));
  cancel_other->Set(At(0));
  other->Set(At(0));
  cancel_self->Set(At(0));
  Pass();
  EXPECT_EQ(self_rearmed, 1);
  EXPECT_EQ(victim, 0);
  EXPECT_EQ(self_cancelled, 1);
  Pass();
  Pass();
  EXPECT_EQ(self_rearmed, 3);  // once a pass
  rearm->Cancel();
  EXPECT_EQ(AlarmManager::Get()->armed(), 0u);
}

TEST_F(OmnivexAlarmTest, UpdateMovesTheDeadline) {
  int fired = 0;
  auto a = Make([&] { ++fired; });
  a->Set(At(100));
  // The granularity lets Update skip changes smaller than itself; moving from 100 to 500 is far
  // above 1 µs, so the new deadline is taken.
  a->Update(At(500), quic::QuicTime::Delta::FromMicroseconds(1));
  // Still one entry: the old deadline was replaced, not kept beside the new one.
  EXPECT_EQ(AlarmManager::Get()->armed(), 1u);
  Advance(100);
  Pass();
  EXPECT_EQ(fired, 0);
  // 500 less the 100 that passed. This is the exact delay; the rounding to milliseconds belongs to
  // TurnTimeoutUs.
  EXPECT_EQ(AlarmManager::Get()->DelayToNextAlarmUs(), 400);
  Advance(400);
  Pass();
  EXPECT_EQ(fired, 1);
  // A destroyed alarm leaves nothing behind.
  a->Set(At(10));
  a.reset();
  EXPECT_EQ(AlarmManager::Get()->armed(), 0u);
}

TEST_F(OmnivexAlarmTest, ApproximateNowIsThePassTime) {
  std::vector<int64_t> seen;
  auto a = Make([&] {
    seen.push_back(clock()->ApproximateNow().ToDebuggingValue());
    Advance(700);  // the real time moves on during the pass
  });
  auto b = Make([&] { seen.push_back(clock()->ApproximateNow().ToDebuggingValue()); });
  a->Set(At(0));
  b->Set(At(0));
  // Kept now because the first callback moves now_us_ on by 700.
  const int64_t pass_time = now_us_;
  Pass();
  // b runs after the clock has moved to 1'000'700 yet still sees 1'000'000. Outside a pass the
  // approximate time follows the real one again, as the next check shows.
  EXPECT_EQ(seen, (std::vector<int64_t>{pass_time, pass_time}));
  EXPECT_EQ(clock()->ApproximateNow(), clock()->Now());
  EXPECT_EQ(clock()->Now().ToDebuggingValue(), pass_time + 700);
}

TEST_F(OmnivexAlarmTest, ArenaDelegatesAndNullDelegates) {
  EXPECT_EQ(factory_.CreateAlarm(nullptr), nullptr);
  EXPECT_EQ(factory_.CreateAlarm(nullptr, nullptr), nullptr);
  // Declared before the alarms so that it is destroyed after them; their delegates live in its
  // memory.
  quic::QuicOneBlockArena arena;
  int fired = 0;
  struct Delegate : quic::QuicAlarm::Delegate {
    explicit Delegate(int* n) : n(n) {}
    void OnAlarm() override { ++*n; }
    int* n;
    // Makes each delegate large enough that the arena is full after a few.
    char pad[400] = {};
  };
  std::vector<std::unique_ptr<quic::QuicAlarm>> alarms;
  LogCapture log;
  // New gives null once the block is full, which ends the loop.
  for (Delegate* d; (d = arena.New<Delegate>(&fired));) alarms.push_back(factory_.CreateAlarm(d, &arena));
  EXPECT_EQ(alarms.size(), 3u);
  EXPECT_TRUE(LogCapture::Has("Ran out of space in QuicOneBlockArena at "));
  alarms.push_back(factory_.CreateAlarm(new Delegate(&fired), nullptr));  // the heap instead
  for (auto& a : alarms) a->Set(At(0));
  Pass();
  // Three from the arena and one from the heap: both kinds fire alike.
  EXPECT_EQ(fired, 4);
}

}  // namespace engine_test
}  // namespace bexil
