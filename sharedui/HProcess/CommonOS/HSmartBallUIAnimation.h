// Docks the floating ball into its handle after the pointer has left a ball
// resting on an edge, fades the handle later, keeps both inside the show area
// and closes the ball's panels on a click outside them.
#ifndef HSMART_BALL_UI_ANIMATION_H
#define HSMART_BALL_UI_ANIMATION_H

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <cstdint>

#include "HSmbDefine.h"

class HSmartBall;
class HSmbSilentWidget;
class QWidget;

class HSmartBallUIAnimation : public QObject {
  Q_OBJECT
public:
  enum TimerAction : int32_t { NONE = 0, TO_SILENT = 1, TO_NO_ACTIVE = 2 };
  static constexpr int kDockMs = 3000;
  static constexpr int kFadeMs = 10000;

  HSmartBallUIAnimation(HSmartBall* smartBall, HSmbSilentWidget* silentWidget, QObject* parent);
  ~HSmartBallUIAnimation() override;

  void UpdateSmartBallWidgetPos();
  void UpdateSilentWidgetPos();
  QPoint CalcUpdatedWidgetPos(QWidget* widget, const QPoint& point, bool adjust);
  bool CheckSmartBallIsBordered();
  void ShowSmartBallToSilent();
  void ChangeQOEWidgetState(const QPoint& point);
  void ChangeWidgetsState(const QPoint& point);
  bool IsPosInRect(QWidget** found, const QString& name, const QPoint& point, bool fromParent);
  static QPoint MovePosSmartBallOrSilent(const QRect& rect, const QSize& size, const HDirect& direct);
  void Init();
  void StopTimer();
  bool CheckStopTimerCondition(const QPoint& point);
  void ShowSilentWidgetNoActive();

  bool IsTimerStarted() const { return m_isTimerStarted; }
  int32_t TimerAction() const { return m_timerAction; }
  QTimer* Timer() const { return m_timer; }
  // Tests shorten the waits; the flow keeps 1.
  void SetTimeScale(double scale) { m_timeScale = scale; }

signals:
  void ShowSilentWidgetSignal(const QPoint& pos);
  void ChangeSilentStyleToNoActiveSignal();

public slots:
  void UpdateShowRectSlot();
  void ChangeActiveWidgetSlot(unsigned long activeWidget);
  void MouseMoveEventSlot(const QPoint& point);
  void MouseReleaseEventSlot(const QPoint& point);
  void TimeoutSlot();

private:
  void StartTimer(int32_t action, int ms);

  bool m_isTimerStarted = false;
  int32_t m_timerAction = NONE;
  uint64_t m_activeWidget = 0;
  // The ball and the handle may live in a window the viewer deletes.
  QPointer<HSmartBall> m_smartBall;
  QPointer<HSmbSilentWidget> m_silentWidget;
  QTimer* m_timer = nullptr;
  double m_timeScale = 1.0;
};

#endif
