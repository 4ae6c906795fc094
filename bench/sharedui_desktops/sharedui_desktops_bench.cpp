// UpdateDesktopWidgets on the shown desktop list (a search over the cards
// already built), with an empty search and with a one-letter search that every
// name holds (each card then marks it), a search that narrows the list and
// widens it again, and a new list from the viewer (every card built again),
// beside a shown QListWidget refilled with the same names as the floor. The
// "Painted" rows also take the event processing until the new page is on
// screen, which is what a keystroke costs the user.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <string>

#include "HSharedUIInfo.h"
#include "HSmbDesktopListWidget.h"

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

const char* kStates[] = {"connected", "registered", "stop", "hibernate", "backup"};
const char* kOsTypes[] = {"Windows 10", "UOS 20", "NeoKylin V7", "Ubuntu 22.04", "CentOS 7"};

std::string DesktopList(int n)
{
  std::string json = R"({"vms":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) json += ',';
    json += R"({"sid":"desk-)" + std::to_string(i) + R"(","farmId":"farm-1","name":"Desktop )" + std::to_string(i) +
            R"(","state":")" + kStates[i % 5] + R"(","osType":")" + kOsTypes[i % 5] +
            R"(","inMaintenanceMode":0,"supportSnapshot":true,"platformKind":1})";
  }
  return json + "]}";
}

void Args(benchmark::internal::Benchmark* b)
{
  for (int n : {50, 200, 500}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

void Rebuild(benchmark::State& state, const QString& search, bool painted)
{
  const int n = static_cast<int>(state.range(0));
  HSmbDesktopListWidget list(nullptr);
  list.m_isPendingShow = true;
  list.UpdateDesktopListSlot(DesktopList(n));
  QApplication::processEvents();
  for (auto _ : state) {
    list.UpdateDesktopWidgets(search);
    if (!painted) state.PauseTiming();
    QApplication::processEvents();
    if (!painted) state.ResumeTiming();
  }
  state.counters["cards"] = list.Cards().size();
}

void BM_RebuildNoSearch(benchmark::State& state) { Rebuild(state, QString(), false); }
BENCHMARK(BM_RebuildNoSearch)->Apply(Args);

void BM_RebuildOneLetter(benchmark::State& state) { Rebuild(state, "k", false); }
BENCHMARK(BM_RebuildOneLetter)->Apply(Args);

void BM_RebuildOneLetterPainted(benchmark::State& state) { Rebuild(state, "k", true); }
BENCHMARK(BM_RebuildOneLetterPainted)->Apply(Args);

// Typing "19" and deleting it again: the matches move to the first page and back.
void BM_SearchNarrowAndWidenPainted(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  HSmbDesktopListWidget list(nullptr);
  list.m_isPendingShow = true;
  list.UpdateDesktopListSlot(DesktopList(n));
  QApplication::processEvents();
  bool narrow = false;
  for (auto _ : state) {
    narrow = !narrow;
    list.UpdateDesktopWidgets(narrow ? "19" : "");
    QApplication::processEvents();
  }
  state.counters["cards"] = list.Cards().size();
}
BENCHMARK(BM_SearchNarrowAndWidenPainted)->Apply(Args);

// A new list from the viewer while the list is shown: every card is built again.
void NewList(benchmark::State& state, bool painted)
{
  const int n = static_cast<int>(state.range(0));
  const std::string body = DesktopList(n);
  HSmbDesktopListWidget list(nullptr);
  list.m_isPendingShow = true;
  list.UpdateDesktopListSlot(body);
  QApplication::processEvents();
  for (auto _ : state) {
    list.UpdateDesktopListSlot(body);
    if (!painted) state.PauseTiming();
    QApplication::processEvents();
    if (!painted) state.ResumeTiming();
  }
  state.counters["cards"] = list.Cards().size();
}

void BM_NewList(benchmark::State& state) { NewList(state, false); }
BENCHMARK(BM_NewList)->Apply(Args);

void BM_NewListPainted(benchmark::State& state) { NewList(state, true); }
BENCHMARK(BM_NewListPainted)->Apply(Args);

// A second anchor: the same card trees (a widget, six labels, two rows) in
// pages of a shown window, without any style sheet or model text.
void BM_BareCardTrees(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  window.resize(1920, 1080);
  window.show();
  QApplication::processEvents();
  QList<QWidget*> pages;
  for (auto _ : state) {
    qDeleteAll(pages);
    pages.clear();
    for (int i = 0; i < n; ++i) {
      if (i % 8 == 0) {
        pages.append(new QWidget(&window));
        new QGridLayout(pages.back());
        row->addWidget(pages.back());
        pages.back()->setVisible(pages.size() == 1);
      }
      auto* card = new QWidget(pages.back());
      auto* v = new QVBoxLayout(card);
      auto* top = new QHBoxLayout();
      top->addWidget(new QLabel(card));
      top->addWidget(new QLabel(QString("Ready"), card));
      v->addLayout(top);
      v->addWidget(new QLabel(card));
      v->addWidget(new QLabel(QString("Desktop %1").arg(i), card));
      auto* bottom = new QHBoxLayout();
      bottom->addWidget(new QLabel(card));
      bottom->addWidget(new QLabel(card));
      v->addLayout(bottom);
      card->setFixedSize(340, 340);
      static_cast<QGridLayout*>(pages.back()->layout())->addWidget(card, (i % 8) / 4, i % 4);
    }
    state.PauseTiming();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  qDeleteAll(pages);
}
BENCHMARK(BM_BareCardTrees)->Apply(Args);

// The floor: the same names (filtered the same way) as items of a plain list.
void BM_PlainList(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  QStringList names;
  for (int i = 0; i < n; ++i) names << QString("Desktop %1").arg(i);
  QListWidget list;
  list.resize(1920, 1080);
  list.show();
  QApplication::processEvents();
  for (auto _ : state) {
    list.clear();
    for (const QString& name : names) {
      if (name.contains("k", Qt::CaseInsensitive)) list.addItem(name);
    }
    state.PauseTiming();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainList)->Apply(Args);

}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Model()->ParseLoginInfo(R"({"useSmartBall":1,"ClientUserInfo":{"languageType":2,"desktopSid":"desk-3"}})");
  Model()->SetShowRect(0, 0, 1920, 1080);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
