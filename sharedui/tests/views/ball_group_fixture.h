// The floating-ball group as the session flow builds it: ball, docked handle,
// docking animation and, for remote-application sessions, the window tracker,
// wired to a stand-in of the flow object's signals.
#ifndef SHAREDUI_BALL_GROUP_FIXTURE_H
#define SHAREDUI_BALL_GROUP_FIXTURE_H

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <string>

#include "HAppProcess.h"
#include "HSharedUIInfo.h"
#include "HSmartBallUI.h"
#include "HSmartBallUIAnimation.h"
#include "HSmbSilentWidget.h"

class BallFlow : public QObject {
  Q_OBJECT
public:
  // Builds the group and makes the flow's connections in its order.
  explicit BallFlow(const std::string& keptAppWindowInfo = std::string())
  {
    HSmb::RegisterMetaTypes();
    ball = new HSmartBall(nullptr);
    silent = new HSmbSilentWidget(nullptr);
    animation = new HSmartBallUIAnimation(ball, silent, nullptr);
    connect(ball, &HSmartBall::ChangeSilentDirectSignal, silent, &HSmbSilentWidget::ChangeSilentDirectSlot);
    connect(ball, &HSmartBall::ChangeNetworkStateSignal, silent, &HSmbSilentWidget::ChangeNetworkStateSlot);
    connect(this, &BallFlow::UpdateScreenInfoSignal, ball, &HSmartBall::UpdateScreenInfoSlot);
    connect(silent, &HSmbSilentWidget::ShowSmartBallSignal, ball, &HSmartBall::ShowSmartBallSlot);
    connect(animation, &HSmartBallUIAnimation::ChangeSilentStyleToNoActiveSignal, silent,
            &HSmbSilentWidget::ChangeSilentStyleToNoActiveSlot);
    connect(this, &BallFlow::UpdateDesktopListSignal, ball, &HSmartBall::UpdateDesktopListSignal);
    connect(this, &BallFlow::UpdateQOEInfoSignal, ball, &HSmartBall::UpdateQOEInfoSignal);
    connect(this, &BallFlow::UiQtFullScreenSignal, ball, &HSmartBall::ChangeScreenStatusSlot);
    connect(this, &BallFlow::AddShareAppTraySignal, ball, &HSmartBall::AddShareAppTraySignal);
    connect(this, &BallFlow::UpdateUIRectSignal, animation, &HSmartBallUIAnimation::UpdateShowRectSlot);
    connect(this, &BallFlow::MouseMoveEventSignal, animation, &HSmartBallUIAnimation::MouseMoveEventSlot);
    connect(this, &BallFlow::MouseReleaseEventSignal, animation, &HSmartBallUIAnimation::MouseReleaseEventSlot);
    const bool remoteApp = HSharedUIInfo::GetInstance()->SessionType() == 2;
    ball->setVisible(!remoteApp);
    if (remoteApp) {
      app = new HAppProcess(ball, silent, animation);
      connect(app, &HAppProcess::CloseSmartBallSignal, this, &BallFlow::CloseSmartBallUI);
      app->UpdateAppWindowInfo(keptAppWindowInfo);
    }
  }
  ~BallFlow() override { CloseSmartBallUI(); }

  int closeCount = 0;
  QPointer<HSmartBall> ball;
  QPointer<HSmbSilentWidget> silent;
  QPointer<HSmartBallUIAnimation> animation;
  QPointer<HAppProcess> app;

signals:
  void UpdateScreenInfoSignal();
  void UpdateDesktopListSignal(const std::string& data);
  void UpdateQOEInfoSignal(const std::string& qoeData);
  void UiQtFullScreenSignal(bool isFullScreen);
  void AddShareAppTraySignal();
  void UpdateUIRectSignal();
  void MouseMoveEventSignal(const QPoint& pos);
  void MouseReleaseEventSignal(const QPoint& pos);

public slots:
  // The tracker asks for this from inside its own signal, so it goes later.
  void CloseSmartBallUI()
  {
    if (app || ball || silent || animation) ++closeCount;
    if (app) app->deleteLater();
    delete ball.data();
    delete silent.data();
    delete animation.data();
  }
};

#endif
