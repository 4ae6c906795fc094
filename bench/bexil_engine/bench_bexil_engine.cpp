// The engine beside two anchors doing the same work in the same run: a
// libevent event base and a plain epoll loop, each woken through a pipe by
// a task list like the engine's.
//  - PostToRun: latency from posting a task on another thread to its run on
//    an idle loop (p50, p99).
//  - AlarmLateness: how late a timer fires (engine alarm; libevent timer;
//    timerfd under epoll).
//  - Dispatch/N: N UDP sockets registered, one of them pinging itself: cost
//    of one readiness round trip (select is linear in descriptors).
#include <benchmark/benchmark.h>

#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base_trans/omnivex_engine_impl.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

// Nanoseconds on the steady clock, so stamps taken on the posting thread and on a loop thread can
// be subtracted, and a wall clock adjustment cannot distort them.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Takes the samples by value because it sorts them; the caller's order is kept. The index is p
// times the size, truncated: 2000 samples at 0.99 give sorted element 1980. The min keeps p = 1 in
// range, and no samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The pipe-woken task list the anchors share (the engine has its own).
class PipeTasks {
 public:
  PipeTasks() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeTasks() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Post(Task t) {
    bool was_empty;
    {
      std::lock_guard<std::mutex> l(mu_);
      was_empty = tasks_.empty();
      tasks_.push_back(std::move(t));
    }
    // Only the post that finds the list empty writes a byte. Later posts rely on that byte's
    // wakeup, so a burst costs one write and cannot fill the pipe.
    if (was_empty) (void)!write(fds_[1], "", 1);
  }
  void Run() {
    // The byte must be read before the list is taken. A post landing between the two steps is
    // picked up by the swap. In the opposite order its byte could be swallowed while its task
    // stayed queued, and later posts, seeing a non-empty list, would not write another.
    char b;
    (void)!read(fds_[0], &b, 1);
    std::deque<Task> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      batch.swap(tasks_);
    }
    // Tasks run with the mutex released, so they may post again; such a task goes into the now
    // empty list, writes its own byte and runs on the next wakeup.
    for (Task& t : batch) t();
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::mutex mu_;
  std::deque<Task> tasks_;
};

// One loop under test: post work to it, watch descriptors, arm timers.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void Post(Task t) = 0;
  // DispatchNs calls Watch and Unwatch through Sync, on the loop thread, because the loops below
  // keep their handler tables without a lock.
  virtual void Watch(int fd, std::function<void()> on_readable) = 0;
  virtual void Unwatch(int fd) = 0;
  // On the loop thread: f runs once, us microseconds from now.
  virtual void After(int64_t us, Task f) = 0;
  // Runs f on the loop and waits.
  void Sync(Task f) {
    std::atomic<bool> done{false};
    // Capturing by reference is sound because Sync does not return until done is set, and setting
    // it is the task's last act. Calling this from an anchor's own loop thread would spin for
    // ever, since that thread could not reach the task.
    Post([&] {
      f();
      done = true;
    });
    while (!done) std::this_thread::yield();
  }
};

class EngineLoop : public Loop, public bexil::OmnivexIoEventHandler {
 public:
  EngineLoop() {
    bexil::OmnivexEngine::GetInstance()->Initialize();
    bexil::StartEngineThread();
    while (!bexil::OmnivexEngineImpl::Get()->running()) std::this_thread::yield();
  }
  void Post(Task t) override { bexil::TaskQueue::Get()->PostTask(std::move(t)); }
  void Watch(int fd, std::function<void()> f) override {
    if (fd >= FD_SETSIZE) return;  // refused by the engine as well
    handlers_[fd] = std::move(f);
    bexil::OmnivexEngine::GetInstance()->AddIoEvent(fd, 1, this);
  }
  void Unwatch(int fd) override { bexil::OmnivexEngine::GetInstance()->RemoveIoEvent(fd); }
  // Indexes the table directly by descriptor, which stays in range because Watch turns away
  // anything at or above FD_SETSIZE, the table's size.
  void OnIoEvent(int fd, unsigned int) override { handlers_[fd](); }
  void After(int64_t us, Task f) override {
    auto fired = std::make_shared<Task>(std::move(f));
    // The callback has to refer to the alarm before the alarm exists, so it captures this shared
    // slot, which is filled in afterwards. The slot also keeps the alarm alive once After has
    // returned, until the posted reset empties it.
    auto holder = std::make_shared<std::unique_ptr<quic::QuicAlarm>>();
    holder->reset(factory_.CreateAlarm(new bexil::FunctionAlarmDelegate([fired, holder] {
      (*fired)();
      bexil::TaskQueue::Get()->PostTask([holder] { holder->reset(); });  // not from inside its own call
    })));
    (*holder)->Set(bexil::OmnivexClock::Get()->Now() + quic::QuicTime::Delta::FromMicroseconds(us));
  }

 private:
  std::vector<std::function<void()>> handlers_ = std::vector<std::function<void()>>(FD_SETSIZE);
  bexil::OmnivexAlarmFactory factory_;
};

// Once the thread runs, the base is touched only from it, as libevent's thread support is not
// enabled here. Other threads go through the task list, which has its own mutex and pipe.
class LibeventLoop : public Loop {
 public:
  LibeventLoop() : base_(event_base_new()) {
    wake_ = event_new(base_, tasks_.read_fd(), EV_READ | EV_PERSIST, &LibeventLoop::OnWake, this);
    event_add(wake_, nullptr);
    // Started last, when the wake event is already registered. The flag keeps the loop running
    // even if no events are pending.
    thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  }
  ~LibeventLoop() override {
    // Posted so that the break is issued on the loop thread and also wakes it. The join must come
    // before the frees, and the event is freed before its base.
    Post([this] { event_base_loopbreak(base_); });
    thread_.join();
    event_free(wake_);
    event_base_free(base_);
  }
  void Post(Task t) override { tasks_.Post(std::move(t)); }
  void Watch(int fd, std::function<void()> f) override {
    // Held on the heap because libevent keeps the raw pointer as the callback argument; moving the
    // owner into the map leaves that address unchanged.
    auto w = std::make_unique<Watched>();
    w->f = std::move(f);
    w->ev = event_new(base_, fd, EV_READ | EV_PERSIST, &LibeventLoop::OnFd, w.get());
    event_add(w->ev, nullptr);
    watched_[fd] = std::move(w);
  }
  void Unwatch(int fd) override {
    // Freeing the event first unregisters it, so no callback can reach the Watched object that the
    // erase then destroys. The descriptor must have been passed to Watch before.
    event_free(watched_[fd]->ev);
    watched_.erase(fd);
  }
  void After(int64_t us, Task f) override {
    // Owned by nobody until it fires: OnTimer runs the task, then frees the event and this object.
    auto* t = new Timer{std::move(f), nullptr};
    t->ev = evtimer_new(base_, &LibeventLoop::OnTimer, t);
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    evtimer_add(t->ev, &tv);
  }

 private:
  struct Watched {
    std::function<void()> f;
    event* ev = nullptr;
  };
  struct Timer {
    Task f;
    event* ev;
  };
  static void OnWake(evutil_socket_t, short, void* self) { static_cast<LibeventLoop*>(self)->tasks_.Run(); }
  static void OnFd(evutil_socket_t, short, void* w) { static_cast<Watched*>(w)->f(); }
  static void OnTimer(evutil_socket_t, short, void* p) {
    auto* t = static_cast<Timer*>(p);
    t->f();
    event_free(t->ev);
    delete t;
  }
  event_base* base_;
  event* wake_;
  PipeTasks tasks_;
  std::unordered_map<int, std::unique_ptr<Watched>> watched_;
  std::thread thread_;
};

class EpollLoop : public Loop {
 public:
  // Both built-in handlers are added before the thread starts, so the handler map is never changed
  // from two threads at once.
  EpollLoop()
      : ep_(epoll_create1(EPOLL_CLOEXEC)), timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    Add(tasks_.read_fd(), [this] { tasks_.Run(); });
    Add(timer_fd_, [this] {
      // Reading the expiry count clears the descriptor's readiness. Without it the level-triggered
      // epoll_wait would return at once, again and again.
      uint64_t expirations;
      (void)!read(timer_fd_, &expirations, sizeof expirations);
      // Moved out and cleared before the call, so that a task arming the next timer through After
      // does not have its new timer_task_ wiped.
      Task f = std::move(timer_task_);
      timer_task_ = nullptr;
      if (f) f();
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~EpollLoop() override {
    // A plain bool is enough for stop_ because the posted task sets it on the same thread that
    // tests it. The post also ends the wait, which has no timeout.
    Post([this] { stop_ = true; });
    thread_.join();
    close(timer_fd_);
    close(ep_);
  }
  void Post(Task t) override { tasks_.Post(std::move(t)); }
  void Watch(int fd, std::function<void()> f) override { Add(fd, std::move(f)); }
  void Unwatch(int fd) override {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
  }
  // One timer at a time is all the benchmark asks for.
  void After(int64_t us, Task f) override {
    timer_task_ = std::move(f);
    // The interval stays zero, so the timer fires once. 2500 us becomes 0 s and 2,500,000 ns,
    // relative to now. us must be above zero, since an all-zero value disarms a timerfd.
    itimerspec due{};
    due.it_value.tv_sec = us / 1000000;
    due.it_value.tv_nsec = (us % 1000000) * 1000;
    timerfd_settime(timer_fd_, 0, &due, nullptr);
  }

 private:
  void Add(int fd, std::function<void()> f) {
    handlers_[fd] = std::move(f);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void Run() {
    epoll_event events[64];
    while (!stop_) {
      // At most 64 events come back per call; descriptors still ready are reported by a later
      // wait. A failed wait returns -1, which skips the inner loop and waits again.
      const int n = epoll_wait(ep_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        // Looked up with find because an earlier handler in the same batch, such as a task calling
        // Unwatch, may have removed this descriptor.
        auto it = handlers_.find(events[i].data.fd);
        if (it != handlers_.end()) it->second();
      }
    }
  }
  int ep_;
  int timer_fd_;
  Task timer_task_;
  PipeTasks tasks_;
  std::unordered_map<int, std::function<void()>> handlers_;
  bool stop_ = false;
  std::thread thread_;
};

// Built on first use and never deleted, so one engine thread serves all the benchmarks, while the
// anchors are created afresh for each measurement.
EngineLoop* Engine() {
  static EngineLoop* e = new EngineLoop;
  return e;
}

// Latencies in microseconds of `count` posts, each on an idle loop.
std::vector<double> PostLatencies(Loop* loop, int count) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the loop goes back to waiting
    std::atomic<int64_t> ran{0};
    // Taken before Post, so the figure includes queueing and the wakeup as well as the switch to
    // the loop thread. Zero in ran means the task has not run yet.
    const int64_t t0 = NowNs();
    loop->Post([&] { ran = NowNs(); });
    while (!ran) std::this_thread::yield();
    out.push_back(static_cast<double>(ran - t0) / 1000.0);
  }
  return out;
}

void BM_PostToRun(benchmark::State& state) {
  constexpr int kPosts = 2000;
  std::vector<double> engine, libevent, epoll;
  // Each anchor lives in its own scope, so its thread is joined before the next loop is measured.
  // The results are the counters below; the time the framework reports covers the whole sequence.
  for (auto _ : state) {
    engine = PostLatencies(Engine(), kPosts);
    {
      LibeventLoop l;
      libevent = PostLatencies(&l, kPosts);
    }
    {
      EpollLoop l;
      epoll = PostLatencies(&l, kPosts);
    }
  }
  state.counters["engine_p50_us"] = Percentile(engine, 0.5);
  state.counters["engine_p99_us"] = Percentile(engine, 0.99);
  state.counters["libevent_p50_us"] = Percentile(libevent, 0.5);
  state.counters["libevent_p99_us"] = Percentile(libevent, 0.99);
  state.counters["epoll_p50_us"] = Percentile(epoll, 0.5);
  state.counters["epoll_p99_us"] = Percentile(epoll, 0.99);
  state.counters["p99_vs_libevent"] = Percentile(engine, 0.99) / Percentile(libevent, 0.99);
}
BENCHMARK(BM_PostToRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lateness in microseconds of `count` timers, one at a time, 0.3 to 5 ms out.
std::vector<double> Lateness(Loop* loop, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    // Spreads the delays over 300 to 4999 us in a fixed, repeatable order: i = 0, 1, 11, 12 give
    // 300, 697, 4667, 364. 397 shares no factor with 4700, so 300 timers get 300 different delays.
    const int64_t us = 300 + (i * 397) % 4700;
    std::atomic<int64_t> fired{0};
    int64_t due = 0;
    loop->Sync([&] {
      // Computed on the loop thread just before arming, so the trip through Sync is not counted as
      // lateness. Sync's wait also makes the plain variable due readable here afterwards.
      due = NowNs() + us * 1000;
      loop->After(us, [&] { fired = NowNs(); });
    });
    while (!fired) std::this_thread::sleep_for(std::chrono::microseconds(50));
    out.push_back(static_cast<double>(fired - due) / 1000.0);
  }
  return out;
}

void BM_AlarmLateness(benchmark::State& state) {
  constexpr int kTimers = 300;
  std::vector<double> engine, libevent, epoll;
  for (auto _ : state) {
    engine = Lateness(Engine(), kTimers);
    {
      LibeventLoop l;
      libevent = Lateness(&l, kTimers);
    }
    {
      EpollLoop l;
      epoll = Lateness(&l, kTimers);
    }
  }
  state.counters["engine_p50_us"] = Percentile(engine, 0.5);
  state.counters["engine_p99_us"] = Percentile(engine, 0.99);
  state.counters["libevent_p50_us"] = Percentile(libevent, 0.5);
  state.counters["libevent_p99_us"] = Percentile(libevent, 0.99);
  state.counters["timerfd_p50_us"] = Percentile(epoll, 0.5);
  state.counters["timerfd_p99_us"] = Percentile(epoll, 0.99);
}
BENCHMARK(BM_AlarmLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// N bound UDP sockets; the first is connected to itself and pings itself
// from its handler.  Nanoseconds per round trip over `seconds`.
double DispatchNs(Loop* loop, int n, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one for each socket; getsockname below
    // learns the first socket's port so that it can be connected to itself.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(fds[0], reinterpret_cast<sockaddr*>(&self), &len);
  connect(fds[0], reinterpret_cast<sockaddr*>(&self), len);
  std::atomic<int64_t> rounds{0};
  std::atomic<bool> stop{false};
  loop->Sync([&] {
    // These sockets never receive anything; they are there only to make the registered set larger.
    for (size_t i = 1; i < fds.size(); ++i) loop->Watch(fds[i], [] {});
    loop->Watch(fds[0], [&, fd = fds[0]] {
      char b[64];
      // Drains the socket until recv would block, so that it is no longer readable. The next ping
      // must be sent after this loop, or the drain could consume it and end the exchange.
      while (recv(fd, b, sizeof b, 0) > 0) {
      }
      ++rounds;
      if (!stop) (void)!send(fd, "p", 1, 0);
    });
    (void)!send(fds[0], "p", 1, 0);
  });
  // Pings are already flowing when Sync returns, so the rounds done so far are subtracted.
  const int64_t start_rounds = rounds;
  const int64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t got = rounds - start_rounds;
  const int64_t elapsed = NowNs() - t0;
  stop = true;
  // The handler refers to locals of this function, so every descriptor must be unwatched, and the
  // loop thread finished with them, before the function returns. The sockets are closed only after
  // that.
  loop->Sync([&] {
    for (int fd : fds) loop->Unwatch(fd);
  });
  for (int fd : fds) close(fd);
  // 30,000 rounds in 0.3 s give 10,000 ns each. Zero means no round completed, and BM_Dispatch
  // then reports a ratio of 0 instead of dividing by it.
  return got ? static_cast<double>(elapsed) / static_cast<double>(got) : 0;
}

void BM_Dispatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double engine = 0, libevent = 0, epoll = 0;
  for (auto _ : state) {
    engine = DispatchNs(Engine(), n, 0.3);
    {
      LibeventLoop l;
      libevent = DispatchNs(&l, n, 0.3);
    }
    {
      EpollLoop l;
      epoll = DispatchNs(&l, n, 0.3);
    }
  }
  state.counters["engine_ns"] = engine;
  state.counters["libevent_ns"] = libevent;
  state.counters["epoll_ns"] = epoll;
  state.counters["vs_libevent"] = libevent ? engine / libevent : 0;
  state.counters["vs_epoll"] = epoll ? engine / epoll : 0;
}
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The largest dispatch run holds 1000 sockets open beside the loops' own descriptors, close to a
  // common soft limit of 1024. Raising the soft limit up to the hard one needs no privilege; if
  // the hard limit is below 4096, nothing is changed.
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
