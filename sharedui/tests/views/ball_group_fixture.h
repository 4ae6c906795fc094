// The session flow object with its floating-ball group built the way a session
// builds it, plus guarded views of the group's members for the tests.
#ifndef SHAREDUI_BALL_GROUP_FIXTURE_H
#define SHAREDUI_BALL_GROUP_FIXTURE_H

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <string>

#include "HAppProcess.h"
#include "HProcessOS.h"
#include "HSharedUIInfo.h"
#include "HSmartBallUI.h"
#include "HSmartBallUIAnimation.h"
#include "HSmbSilentWidget.h"

class BallFlow : public HProcessOS {
public:
  // A text given here arrives before the group, as the viewer's first window
  // record does in a remote-application session.
  explicit BallFlow(const std::string& keptAppWindowInfo = std::string())
  {
    HSharedUIInfo::GetInstance()->SetUseSmartBall(1);
    if (keptAppWindowInfo.empty())
      emit ShowSmartBallSignal();
    else
      UpdateAppWindowInfoSymbol(keptAppWindowInfo);
    ball = SmartBall();
    silent = SilentWidget();
    animation = SmartBallAnimation();
    app = AppProcess();
    if (app) QObject::connect(app, &HAppProcess::CloseSmartBallSignal, &counter, [this] { ++closeCount; });
  }

  // Own context: the flow cuts its links to a tracker it lets go.
  QObject counter;
  int closeCount = 0;
  QPointer<HSmartBall> ball;
  QPointer<HSmbSilentWidget> silent;
  QPointer<HSmartBallUIAnimation> animation;
  QPointer<HAppProcess> app;
};

#endif
