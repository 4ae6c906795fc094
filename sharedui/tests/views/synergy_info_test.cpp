/*
 * Checks the panel that shows a shared space's links, invitation code and access code, and the
 * text its copy buttons produce. Each test loads login info and then the space into the shared
 * model before it builds the panel, since the expected labels are the English ones and the rows
 * depend on which fields are empty. Link copies are checked twice: on the local clipboard and as a
 * message recorded by a viewer host.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "HSharedMsgProcess.h"
#include "HSynergyInfoWidget.h"
#include "KRXViewerHost.h"

namespace synergy_info_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

void SetSpace(const char* internet, const char* priv, const char* passwd)
{
  nlohmann::json j = {{"share_space_name", "Weekly review"}, {"invitation_code", "483920"},
                      {"internet_share_link", internet}, {"private_share_link", priv},
                      {"share_space_passwd", passwd}};
  Model()->SetSharedSpaceInfo(j.dump());
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. A missing child is
// therefore logged by name and the null is still returned to the caller.
template <class T>
T* Child(QWidget* w, const char* name)
{
  T* c = w->findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

TEST(HSynergyInfoWidget, RowsHeightsAndCopiedInvitation)
{
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  // The height is 282 plus 20 when both links are set and 20 when there is an access code: 322
  // with everything, 302 with one of the two, 282 with neither. With no link at all the single row
  // stays, empty.
  struct Case {
    const char* internet;
    const char* priv;
    const char* passwd;
    int height;
    const char* link;  // shown in the single "Link" row; null when that row is hidden
  } cases[] = {
      {"https://i.example/s/1", "https://p.example/s/1", "7Qx!", 322, nullptr},
      {"https://i.example/s/1", "", "7Qx!", 302, "https://i.example/s/1"},
      {"", "https://p.example/s/1", "7Qx!", 302, "https://p.example/s/1"},
      {"https://i.example/s/1", "https://p.example/s/1", "", 302, nullptr},
      {"", "", "", 282, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.internet) + "|" + c.priv + "|" + c.passwd);
    SetSpace(c.internet, c.priv, c.passwd);
    HSynergyInfoWidget w(nullptr);
    EXPECT_EQ(w.size(), QSize(480, c.height));
    const bool both = c.link == nullptr;
    // For a child of a window not yet shown, isHidden is true only if the child itself was hidden,
    // so the rows can be checked without showing the panel.
    EXPECT_EQ(Child<QLabel>(&w, "linkLabel")->isHidden(), both);
    EXPECT_EQ(Child<QWidget>(&w, "linkWidget")->isHidden(), both);
    for (const char* n : {"internetLinkLabel", "internetLinkWidget", "privateLinkLabel", "privateLinkWidget"}) {
      EXPECT_EQ(Child<QWidget>(&w, n)->isHidden(), !both) << n;
    }
    EXPECT_EQ(Child<QWidget>(&w, "accessCodeWidget")->isHidden(), *c.passwd == '\0');
    if (!both) {
      EXPECT_EQ(Child<QLineEdit>(&w, "linkEdit")->text(), c.link);
    }

    // The access code starts masked and is still copied in clear.
    auto* code = Child<QLineEdit>(&w, "accessCodeEdit");
    EXPECT_EQ(code->echoMode(), QLineEdit::Password);
    // The time depends on the clock, so it is taken from the panel; this case only requires the
    // copied text to agree with the shown one.
    const QString time = Child<QLineEdit>(&w, "createTimeEdit")->text();
    QString want = "Theme: Weekly review\nInitiated: " + time + "\n";
    if (both) {
      want += QString("Internet Link: %1\nDirect Connect Link: %2\n").arg(c.internet, c.priv);
    } else {
      want += QString("Link: %1\n").arg(c.link);
    }
    want += "Invitation Code: 483920\n";
    if (*c.passwd) want += QString("Collaboration Code: %1\n").arg(c.passwd);
    // Cleared so that the previous case's text cannot satisfy the comparison.
    QApplication::clipboard()->clear();
    w.ClickedCopyButtonSlot();
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard), want);
  }
}

TEST(HSynergyInfoWidget, StartTimeTextsAndMaskToggle)
{
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  SetSpace("https://i.example/a-rather-long-link-that-does-not-fit-the-row/0123456789", "", "secret");
  // The shown time has no seconds: a panel built at 10:05:59 reads back as 10:05:00, 59 seconds
  // early. A minute may also turn between the two readings, so the difference is allowed in both
  // directions, up to 61 seconds.
  const QDateTime before = QDateTime::currentDateTime();
  HSynergyInfoWidget w(nullptr);
  const QDateTime shown = QLocale().toDateTime(Child<QLineEdit>(&w, "createTimeEdit")->text(), "yyyy-MM-dd ddd hh:mm");
  ASSERT_TRUE(shown.isValid()) << Child<QLineEdit>(&w, "createTimeEdit")->text().toStdString();
  EXPECT_LE(qAbs(shown.secsTo(before)), 61);
  // A cursor at 0 keeps the start of a link that is too long for the row in view.
  EXPECT_EQ(Child<QLineEdit>(&w, "linkEdit")->cursorPosition(), 0);
  EXPECT_EQ(Child<QLabel>(&w, "infoLabel")->text(), "Share Collaboration");
  EXPECT_EQ(Child<QPushButton>(&w, "copyButton")->text(), "Copy Info");

  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* eye = Child<QPushButton>(&w, "accessCodeButton");
  auto* code = Child<QLineEdit>(&w, "accessCodeEdit");
  EXPECT_TRUE(eye->isChecked());
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_EQ(code->echoMode(), QLineEdit::Normal);
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_EQ(code->echoMode(), QLineEdit::Password);
}

TEST(HSynergyInfoWidget, LinkButtonsCopyOneLineToBothClipboards)
{
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  auto host = std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{});
  const int me = host->AttachComponent("sharedui", 0x370b);
  HSharedMsgProcess::GetInstance()->SetContext(host->Context(me));
  // The quotes in the first link have to be escaped in the message's JSON; parsing the body must
  // give them back unchanged.
  SetSpace("https://i.example/s/\"9\"", "https://p.example/s/9", "x");
  {
    // This scope destroys the panel before the context is cleared and the host goes away.
    HSynergyInfoWidget w(nullptr);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
      const char* button;
      const char* text;
    } cases[] = {{"internetLinkButton", "https://i.example/s/\"9\"\n"},
                 {"privateLinkButton", "https://p.example/s/9\n"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.button);
      host->ClearSent();
      QTest::mouseClick(Child<QPushButton>(&w, c.button), Qt::LeftButton);
      EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard), c.text);
      const auto sent = host->Sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header.dstModule, 0x2a0bu);
      EXPECT_EQ(sent[0].header.type, 0x2a07);
      EXPECT_EQ(nlohmann::json::parse(sent[0].Text()), (nlohmann::json{{"data", c.text}}));
    }
    // The hidden combined row still copies its own text.
    host->ClearSent();
    w.ClickedLinkButtonSlot();
    // With both links set, the combined row's text is the internet link. The clipboard held the
    // private one after the loop, so the slot must have written it.
    EXPECT_EQ(QApplication::clipboard()->text(), "https://i.example/s/\"9\"\n");
    ASSERT_EQ(host->Sent().size(), 1u);
  }
  HSharedMsgProcess::GetInstance()->SetContext(nullptr);
}

}  // namespace synergy_info_test
