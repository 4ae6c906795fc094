// The viewer may delete an application window while the ball or its handle
// sits in it; the group must survive and take the next pointer messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QTest>

#include "ball_group_fixture.h"

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

std::string Record(int type, QWidget* w, int width, int height)
{
  return QString(R"({"type":%1,"handle":%2,"isValidAppRect":true,"rect":{"w":%3,"h":%4}})")
      .arg(type)
      .arg(quint64(reinterpret_cast<uintptr_t>(w)))
      .arg(width)
      .arg(height)
      .toStdString();
}

}  // namespace

TEST(HSmartBallHostWindow, DestroyedUnderTheShownOrDockedBall)
{
  for (bool docked : {false, true}) {
    SCOPED_TRACE(docked ? "docked" : "shown");
    Model()->ParseLoginInfo(R"({"sessionType":2,"useSmartBall":1,"ClientUserInfo":{"languageType":2}})");
    QCursor::setPos(5000, 5000);
    auto* host = new QWidget();
    host->resize(1000, 800);
    host->show();
    BallFlow flow;
    flow.animation->SetTimeScale(0.01);
    flow.app->UpdateAppWindowInfo(Record(0, host, 1000, 800));
    ASSERT_EQ(flow.ball->parentWidget(), host);
    if (docked) {
      flow.ball->ShowSmartBallSlot();
      flow.ball->move(0, 300);
      flow.ball->UpdateLayoutType();
      emit flow.MouseMoveEventSignal(QPoint(500, 500));
      ASSERT_TRUE(QTest::qWaitFor([&] { return flow.silent->isVisible(); }, 2000));
    }
    ASSERT_EQ(flow.silent->parentWidget(), host);

    delete host;
    ASSERT_FALSE(flow.ball.isNull());
    ASSERT_FALSE(flow.silent.isNull());
    EXPECT_EQ(flow.ball->parentWidget(), nullptr);
    EXPECT_EQ(flow.silent->parentWidget(), nullptr);

    // The viewer's messages keep coming: pointer moves and releases, a rectangle change,
    // a record that still names the dead window.
    for (QPoint p : {QPoint(500, 500), QPoint(10, 310), QPoint(900, 700)}) {
      emit flow.MouseMoveEventSignal(p);
      emit flow.MouseReleaseEventSignal(p);
    }
    emit flow.UpdateUIRectSignal();
    flow.app->UpdateAppWindowInfo(Record(2, host, 900, 700));
    flow.app->UpdateAppWindowInfo(Record(0, host, 900, 700));
    QTest::qWait(150);
    flow.silent->SilentButton()->click();

    // A new window takes the group in again.
    QWidget next;
    next.resize(800, 600);
    next.show();
    flow.app->UpdateAppWindowInfo(Record(0, &next, 800, 600));
    EXPECT_EQ(flow.ball->parentWidget(), &next);
    emit flow.MouseMoveEventSignal(QPoint(700, 500));
    flow.app->UpdateAppWindowInfo(QString(R"({"type":1,"handle":%1})").arg(quint64(uintptr_t(&next))).toStdString());
    flow.app->UpdateAppWindowInfo(QString(R"({"type":1,"handle":%1})").arg(quint64(uintptr_t(host))).toStdString());
    EXPECT_EQ(flow.closeCount, 1);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  Model()->ParseLoginInfo(R"({"sessionType":0,"useSmartBall":1,"ClientUserInfo":{"languageType":2}})");
}
