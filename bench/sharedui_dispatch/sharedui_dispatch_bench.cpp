// Pointer-move messages (0x3714) delivered from a host thread at 1, 2 and 5 kHz
// through the controller to a receiver on the GUI thread connected as the ball's
// docking animation is (automatic connection to MouseMoveEventSignal), beside a
// bare QMetaObject::invokeMethod(..., Qt::QueuedConnection) carrying a QPoint.
// Counters: mean and 99th-percentile time from the send to the slot, and the
// largest backlog (sent but not yet received) seen while the GUI thread ran:
// a backlog that stays small means the rate is sustained.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPoint>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "HSharedMsgProcess.h"
#include "HSharedUIController.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;

struct Receiver : QObject {
  std::vector<Clock::time_point>* sentAt = nullptr;
  std::vector<double> latencyUs;
  std::atomic<int> received{0};
  void Arrived(const QPoint& p)
  {
    const int i = p.x();
    if (i >= 0 && i < static_cast<int>(sentAt->size()))
      latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - (*sentAt)[i]).count());
    ++received;
  }
};

template <typename Send>
void Run(benchmark::State& state, Send send)
{
  const double rate = static_cast<double>(state.range(0));
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::vector<double> all;
  int maxBacklog = 0;
  for (auto _ : state) {
    std::vector<Clock::time_point> sentAt(kMessages);
    Receiver receiver;
    receiver.sentAt = &sentAt;
    std::atomic<int> sent{0};
    auto connection = send.Connect(receiver);
    std::thread host([&] {
      const auto start = Clock::now();
      for (int i = 0; i < kMessages; ++i) {
        const auto due = start + period * i;
        while (Clock::now() < due) {
        }
        sentAt[i] = Clock::now();
        send(receiver, i);
        sent.store(i + 1, std::memory_order_release);
      }
    });
    while (receiver.received.load() < kMessages) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      maxBacklog = std::max(maxBacklog, sent.load(std::memory_order_acquire) - receiver.received.load());
    }
    host.join();
    QObject::disconnect(connection);
    all.insert(all.end(), receiver.latencyUs.begin(), receiver.latencyUs.end());
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  state.counters["mean_us"] = all.empty() ? 0 : sum / all.size();
  state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
  state.counters["max_backlog"] = maxBacklog;
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// The anchor: a bare queued call with a QPoint.
struct BareQueued {
  QMetaObject::Connection Connect(Receiver&) { return {}; }
  void operator()(Receiver& r, int i)
  {
    QMetaObject::invokeMethod(&r, [&r, p = QPoint(i, 0)] { r.Arrived(p); }, Qt::QueuedConnection);
  }
};

// The plug-in's path: a 0x3714 through the controller's dispatch and the flow object's signal.
struct ThroughThePlugin {
  explicit ThroughThePlugin(HSharedUIController* c) : controller(c) {}
  QMetaObject::Connection Connect(Receiver& r)
  {
    return QObject::connect(controller->ProcessOS(), &HProcessOS::MouseMoveEventSignal, &r, &Receiver::Arrived);
  }
  void operator()(Receiver&, int i)
  {
    alignas(HMessage) uint8_t buf[sizeof(HMessage) + 9] = {};
    auto* m = reinterpret_cast<HMessage*>(buf);
    m->srcModule = 0x300b;
    m->dstModule = 0x370b;
    m->type = 0x3714;
    m->length = 8;
    const int32_t xy[2] = {i, 0};
    memcpy(m->data, xy, 8);
    controller->MessageArrival(m);
  }
  HSharedUIController* controller;
};

HSharedUIController* Controller()
{
  static HContext context = {};
  static HSharedUIController* c = new HSharedUIController(&context);
  return c;
}

void BM_BareQueuedCall(benchmark::State& state) { Run(state, BareQueued{}); }
void BM_PointerMoveThroughThePlugin(benchmark::State& state) { Run(state, ThroughThePlugin(Controller())); }

void Rates(benchmark::internal::Benchmark* b)
{
  for (int hz : {1000, 2000, 5000}) b->Arg(hz);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}
BENCHMARK(BM_BareQueuedCall)->Apply(Rates);
BENCHMARK(BM_PointerMoveThroughThePlugin)->Apply(Rates);

}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
