// Drags and the viewer's pointer messages arrive at the pointer's rate. The
// floor is QWidget::move of a shown 60 x 60 top-level window; a drag step is a
// mouse-move event through the ball's clamp, edge rule and move.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <memory>

#include "HSharedUIInfo.h"
#include "HSmartBallUI.h"
#include "HSmartBallUIAnimation.h"
#include "HSmbColorBubble.h"
#include "HSmbSilentWidget.h"

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

void SendMove(QWidget* w, QPoint global)
{
  QMouseEvent e(QEvent::MouseMove, w->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// A shown, open ball held by the left button at its bubble's centre.
std::unique_ptr<HSmartBall> PressedBall(QPoint at)
{
  auto ball = std::make_unique<HSmartBall>(nullptr);
  ball->show();
  ball->ShowSmartBallSlot();
  ball->ClickColorBubbleSlot();
  ball->move(at);
  ball->UpdateLayoutType();
  QApplication::processEvents();
  const QPoint grip = ball->Bubble()->mapToGlobal(QPoint(30, 30));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 30), grip, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(ball->Bubble(), &press);
  return ball;
}

void BM_BareMove(benchmark::State& state)
{
  QWidget w(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  w.resize(60, 60);
  w.show();
  QApplication::processEvents();
  int i = 0;
  for (auto _ : state) {
    w.move(400 + (i & 1) * 3, 300 + (i & 1) * 2);
    ++i;
  }
  QApplication::processEvents();
}
BENCHMARK(BM_BareMove);

void BM_DragStep(benchmark::State& state)
{
  auto ball = PressedBall({400, 300});
  const QPoint grip = ball->Bubble()->mapToGlobal(QPoint(30, 30));
  int i = 0;
  for (auto _ : state) {
    SendMove(ball->Bubble(), grip + QPoint((i & 1) * 3, (i & 1) * 2));
    ++i;
  }
  QApplication::processEvents();
  state.counters["top"] = ball->Direct() == HDIRECT_TOP;
}
BENCHMARK(BM_DragStep);

void BM_DragStepLayoutChange(benchmark::State& state)
{
  // Between the top edge (horizontal) and the left edge (vertical): every step rebuilds the layout.
  auto ball = PressedBall({400, 300});
  const QPoint grip = ball->Bubble()->mapToGlobal(QPoint(30, 30));
  int64_t changes = 0;
  QObject::connect(ball.get(), &HSmartBall::ChangeSilentDirectSignal, [&changes] { ++changes; });
  int i = 0;
  for (auto _ : state) {
    SendMove(ball->Bubble(), (i & 1) ? grip + QPoint(-1000, 0) : grip + QPoint(0, -1000));
    ++i;
  }
  QApplication::processEvents();
  state.counters["changes_per_step"] = benchmark::Counter(double(changes) / double(i));
}
BENCHMARK(BM_DragStepLayoutChange)->Unit(benchmark::kMicrosecond);

void BM_AnimationMouseMove(benchmark::State& state)
{
  // A ball resting on the top edge with the docking wait pending: what every
  // pointer message outside the ball costs.
  HSmartBall ball(nullptr);
  HSmbSilentWidget silent(nullptr);
  HSmartBallUIAnimation animation(&ball, &silent, nullptr);
  ball.show();
  ball.ShowSmartBallSlot();
  ball.move(400, 0);
  ball.UpdateLayoutType();
  int i = 0;
  for (auto _ : state) {
    animation.MouseMoveEventSlot(QPoint(700 + (i & 7), 500));
    ++i;
  }
  state.counters["pending"] = animation.IsTimerStarted();
}
BENCHMARK(BM_AnimationMouseMove);

}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Model()->ParseLoginInfo(R"({"useSmartBall":1,"ClientUserInfo":{"languageType":2}})");
  Model()->SetShowRect(0, 0, 1920, 1080);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
