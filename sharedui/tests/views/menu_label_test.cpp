/*
 * Checks a small menu whose entries each send one message and close it, and a name label with an
 * optional tip bubble. The menu takes its texts from the shared model, so the language is set
 * before it is built, and its messages are read from a viewer host attached for the test. The
 * label is checked for shortened text, size, style and the bubble's place.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <memory>

#include "HLabelWidget.h"
#include "HMoreThanWidget.h"
#include "HSharedMsgProcess.h"
#include "KRXViewerHost.h"

namespace menu_label_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

void SetLanguage(HLanguageType lang)
{
  Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(int(lang)).toStdString());
}

TEST(HMoreThanWidget, SizeEntriesAndMessages)
{
  // The menu keeps one size in all three languages, and the texts are compared with the model's
  // own, so a changed translation doesn't break the test.
  for (auto lang : {HLANG_CHINESE, HLANG_ENGLISH, HLANG_GERMAN}) {
    SetLanguage(lang);
    HMoreThanWidget m(nullptr);
    EXPECT_EQ(m.size(), QSize(124, 76)) << lang;
    auto* setting = m.findChild<QPushButton*>("settingButton");
    auto* lock = m.findChild<QPushButton*>("lockButton");
    EXPECT_EQ(setting->text(), Model()->Text("setting", "HMoreThanWidget"));
    EXPECT_EQ(lock->text(), Model()->Text("lock", "HMoreThanWidget"));
  }
  SetLanguage(HLANG_ENGLISH);

  auto host = std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{});
  const int me = host->AttachComponent("sharedui", 0x370b);
  HSharedMsgProcess::GetInstance()->SetContext(host->Context(me));
  struct Case {
    const char* button;
    int type;
  } cases[] = {{"settingButton", 0x3789}, {"lockButton", 0x378a}};
  // A click hides the menu, so each entry gets a new one.
  for (const Case& c : cases) {
    HMoreThanWidget m(nullptr);
    m.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m));
    EXPECT_FALSE(m.findChild<QPushButton*>("shareAppButton")->isVisible());
    auto* b = m.findChild<QPushButton*>(c.button);
    // Positions are settled by the layout, so this is read after the menu is on screen.
    EXPECT_LT(m.findChild<QPushButton*>("settingButton")->y(), m.findChild<QPushButton*>("lockButton")->y());
    // Only what the click sends may count, not messages from building or showing the menu.
    host->ClearSent();
    QTest::mouseClick(b, Qt::LeftButton);
    const auto sent = host->Sent();
    ASSERT_EQ(sent.size(), 1u) << c.button;
    EXPECT_EQ(sent[0].header.type, c.type);
    EXPECT_TRUE(m.isHidden());
  }
  // The context belongs to the host, which is destroyed at the end of this test, while the
  // singleton lives on.
  HSharedMsgProcess::GetInstance()->SetContext(nullptr);
}

// Names are cut to three characters, counted as whole code points: each emoji takes two QChars, so
// three of them keep six and none is split. The publisher's label is 54 wide instead of 44,
// matching the 10px right margin in its sheet.
TEST(HLabelWidget, TextSizeStyleAndBubble)
{
  struct Case {
    QString name;
    HRoles role;
    QString text;
    QSize size;
  } cases[] = {
      {"Alexander", HROLE_PUBLISHER, "Ale", {54, 25}},
      {"Bo", HROLE_SUBSCRIBER, "Bo", {44, 25}},
      {QString::fromUtf8("\xe5\xbc\xa0\xe4\xb8\x89\xe4\xb8\xb0\xe5\xb9\xb4"), HROLE_NONE,
       QString::fromUtf8("\xe5\xbc\xa0\xe4\xb8\x89\xe4\xb8\xb0"), {44, 25}},
      {QString::fromUcs4(U"\U0001F600\U0001F601\U0001F602\U0001F603"), HROLE_SUBSCRIBER,
       QString::fromUcs4(U"\U0001F600\U0001F601\U0001F602"), {44, 25}},
  };
  for (const Case& c : cases) {
    HLabelWidget l(c.name, nullptr, false, c.role, "");
    EXPECT_EQ(l.text(), c.text);
    EXPECT_EQ(l.size(), c.size);
  }

  HLabelWidget pub("Alice", nullptr, false, HROLE_PUBLISHER, "");
  const QString base = pub.styleSheet();
  EXPECT_TRUE(base.endsWith("margin-right:10px;}"));
  pub.SetBackground("#112233");
  pub.SetBackground("#445566");
  EXPECT_EQ(pub.styleSheet(),
            "#HLabelWidget{background-color:#445566;}#HLabelWidget{background-color:#112233;}" + base);
  // Built with false as third argument, the label has no bubble, and a later tip doesn't create
  // one.
  pub.SetToolTips("ignored");
  EXPECT_EQ(pub.TipsWidget(), nullptr);

  QWidget top;
  top.resize(300, 200);
  top.move(100, 80);
  // The parent window owns the label and deletes it when top goes out of scope.
  auto* tipped = new HLabelWidget("Alice", &top, true, HROLE_PUBLISHER, "Alice (host)");
  tipped->move(20, 30);
  top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(tipped, &enter);
  HTipsWidget* bubble = tipped->TipsWidget();
  ASSERT_TRUE(bubble->isVisible());
  const QPoint p = tipped->mapToGlobal(QPoint(0, 0)) + QPoint(39, 36);
  const QPointF v = bubble->VertexPosition();
  // VertexPosition is a point inside the bubble. Taking it off makes that point land 10 pixels
  // left of and above p, which is 29,26 from the label's corner.
  EXPECT_EQ(bubble->pos(), QPoint(int(p.x() - 10 - v.x()), int(p.y() - 10 - v.y())));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(tipped, &leave);
  EXPECT_FALSE(bubble->isVisible());

  auto* empty = new HLabelWidget("Bob", &top, true, HROLE_SUBSCRIBER, "");
  QApplication::sendEvent(empty, &enter);
  // The bubble exists here, but an empty tip keeps it hidden.
  EXPECT_FALSE(empty->TipsWidget()->isVisible());
}

}  // namespace menu_label_test
