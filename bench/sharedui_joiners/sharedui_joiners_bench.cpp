// UpdateSynergyListSlot on an empty table (every row filled; the buttons of the
// rows in view made) and again with the same list (the refresh each
// participant-list message causes), beside a plain QTableWidget filled with the
// same names as the floor. The scroll rows show what making the buttons of the
// rows that come into view costs, beside the same page scroll of the plain table.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QTableWidget>
#include <string>

#include "HSharedUIInfo.h"
#include "HSynergyListWidget.h"

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

void SetList(int n)
{
  std::string json = R"({"joiner_list":[{"role":"PUBLISHER","endpoint_id":1,"username":"host","connect_id":"c1"})";
  for (int i = 2; i <= n; ++i) {
    json += R"(,{"role":"SUBSCRIBER","endpoint_id":)" + std::to_string(i) + R"(,"username":"user)" +
            std::to_string(i) + R"(","connect_id":"c)" + std::to_string(i) + "\"}";
  }
  json += "]}";
  Model()->UpdateJoinerList(json);
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.mediaType = HMEDIA_AUDIO_AND_VIDEO;
  Model()->SetCollaborationInfo(info);
}

void Args(benchmark::internal::Benchmark* b)
{
  for (int n : {10, 50, 200}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

void BM_ListFromEmpty(benchmark::State& state)
{
  SetList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* w = new HSynergyListWidget(nullptr);
    state.ResumeTiming();
    w->UpdateSynergyListSlot();
    state.PauseTiming();
    delete w;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListFromEmpty)->Apply(Args);

// The same with the panel's style sheet cleared: what polishing the new
// widgets against the sheet costs.
void BM_ListFromEmptyNoSheet(benchmark::State& state)
{
  SetList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* w = new HSynergyListWidget(nullptr);
    w->setStyleSheet(QString());
    state.ResumeTiming();
    w->UpdateSynergyListSlot();
    state.PauseTiming();
    delete w;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListFromEmptyNoSheet)->Apply(Args);

void BM_ListUnchanged(benchmark::State& state)
{
  SetList(static_cast<int>(state.range(0)));
  HSynergyListWidget w(nullptr);
  w.UpdateSynergyListSlot();
  for (auto _ : state) w.UpdateSynergyListSlot();
}
BENCHMARK(BM_ListUnchanged)->Apply(Args);

// The floor: the same names as plain items in a plain table.
void BM_PlainTable(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  SetList(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto* t = new QTableWidget(0, 2);
    state.ResumeTiming();
    for (const _HJoiner& j : Model()->JoinerList()) {
      const int row = t->rowCount();
      t->insertRow(row);
      t->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(j.username)));
    }
    state.PauseTiming();
    delete t;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainTable)->Apply(Args);

// One page down the shown list, the rows coming into view getting their
// buttons, until the end; then a new list.
template <typename Make>
void ScrollPages(benchmark::State& state, Make make)
{
  SetList(static_cast<int>(state.range(0)));
  QWidget* w = nullptr;
  QTableWidget* t = nullptr;
  for (auto _ : state) {
    if (!t || t->verticalScrollBar()->value() >= t->verticalScrollBar()->maximum()) {
      state.PauseTiming();
      delete w;
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      w = make();
      w->show();
      QCoreApplication::processEvents();
      t = qobject_cast<QTableWidget*>(w);
      if (!t) t = w->findChild<QTableWidget*>();
      state.ResumeTiming();
    }
    QScrollBar* bar = t->verticalScrollBar();
    bar->setValue(bar->value() + bar->pageStep());
    QCoreApplication::processEvents();
  }
  delete w;
}

void BM_ListScrollPage(benchmark::State& state)
{
  ScrollPages(state, [] {
    auto* w = new HSynergyListWidget(nullptr);
    w->UpdateSynergyListSlot();
    return w;
  });
}
BENCHMARK(BM_ListScrollPage)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_PlainTableScrollPage(benchmark::State& state)
{
  ScrollPages(state, [] {
    auto* t = new QTableWidget(0, 2);
    t->resize(283, 200);
    for (const _HJoiner& j : Model()->JoinerList()) {
      const int row = t->rowCount();
      t->insertRow(row);
      t->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(j.username)));
    }
    return t;
  });
}
BENCHMARK(BM_PlainTableScrollPage)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Model()->ParseLoginInfo(R"({"role":1,"ClientUserInfo":{"languageType":2}})");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
