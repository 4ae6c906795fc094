// The toolbar group as the session flow builds it (toolbar with its six
// panels, handle, slide animation), built and shown on the offscreen
// platform; beside it an empty 904 x 84 widget (the floor) and the same group
// with the resource bundle unregistered, so every panel gets an empty style
// sheet (the style sheets' share is the difference).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include "HIndicatorWidget.h"
#include "HMoreThanWidget.h"
#include "HPopupWidget.h"
#include "HRemoteCtlPullDownWidget.h"
#include "HSharedUI.h"
#include "HSharedUIAnimation.h"
#include "HSharedUIInfo.h"
#include "HSharedUIPullDownWidget.h"
#include "HSynergyInfoWidget.h"
#include "HSynergyListWidget.h"

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

void BuildGroup(benchmark::State& state, bool show = true)
{
  for (auto _ : state) {
    auto* bar = new HSharedUI(nullptr);
    auto* handle = new HSharedUIPullDownWidget(nullptr);
    auto* anim = new HSharedUIAnimation(bar, handle, nullptr);
    if (show) {
      bar->show();
      QCoreApplication::processEvents();
    }
    state.PauseTiming();
    delete anim;
    delete handle;
    delete bar;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}

void BM_ToolbarGroup(benchmark::State& state) { BuildGroup(state); }

void BM_ToolbarGroupNotShown(benchmark::State& state) { BuildGroup(state, false); }
BENCHMARK(BM_ToolbarGroupNotShown)->Unit(benchmark::kMillisecond);

// Each panel of the group built alone (the group shows none of them): where
// the group's time goes.
template <typename P>
void BuildPanel(benchmark::State& state)
{
  for (auto _ : state) {
    auto* p = new P(nullptr);
    state.PauseTiming();
    delete p;
    state.ResumeTiming();
  }
}
BENCHMARK_TEMPLATE(BuildPanel, HSynergyListWidget)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BuildPanel, HSynergyInfoWidget)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BuildPanel, HIndicatorWidget)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BuildPanel, HRemoteCtlPullDownWidget)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BuildPanel, HMoreThanWidget)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BuildPanel, HPopupWidget)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BuildPanel, HSharedUIPullDownWidget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolbarGroup)->Unit(benchmark::kMillisecond);

void BM_ToolbarGroupWithoutStyleSheets(benchmark::State& state);

void BM_EmptyWidget(benchmark::State& state)
{
  for (auto _ : state) {
    auto* w = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    w->setFixedSize(904, 84);
    w->show();
    QCoreApplication::processEvents();
    state.PauseTiming();
    delete w;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EmptyWidget)->Unit(benchmark::kMillisecond);

}  // namespace

// Outside any namespace, as the resource macros require.
void BM_ToolbarGroupWithoutStyleSheetsImpl(benchmark::State& state)
{
  Q_CLEANUP_RESOURCE(HSessionBarPlugin);
  BuildGroup(state);
  Q_INIT_RESOURCE(HSessionBarPlugin);
}

namespace {
void BM_ToolbarGroupWithoutStyleSheets(benchmark::State& state) { BM_ToolbarGroupWithoutStyleSheetsImpl(state); }
BENCHMARK(BM_ToolbarGroupWithoutStyleSheets)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Model()->ParseLoginInfo(R"({"role":1,"ClientUserInfo":{"userName":"pat","languageType":2}})");
  Model()->UpdateJoinerList(R"({"joiner_list":[{"role":"PUBLISHER","endpoint_id":1,"username":"pat"}]})");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
