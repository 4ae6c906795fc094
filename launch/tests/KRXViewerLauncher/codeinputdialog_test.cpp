// The code and password dialog on the offscreen platform, driven by key
// presses and clicks; the test stands in for the launcher's portal answers.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include <QCoreApplication>
#include <QLocale>
#include <QMouseEvent>

#include "CodeInputDialog.h"
#include "DialogDriver.h"
#include "LogCapture.h"

namespace {

// Each test gets a new fixture, so the count of confirmations starts at 0; it runs on over several
// exec() calls within one test.
class CodeDialog : public ::testing::Test {
protected:
  static void SetUpTestSuite() { EnsureApplication(); }

  // Answers every confirmation with the next scripted status (the last one repeats).
  void Answer(CodeInputDialog& d, std::vector<int> statuses, QString data = "{}") {
    // The status list and the data are copied because the lambda runs later, inside exec(); the
    // fixture and the dialog are only referred to and must still exist then. With {403, 200} the
    // first confirmation gets 403 and later ones 200. The list needs at least one entry, as size()
    // - 1 would wrap at zero.
    auto answer = [this, &d, statuses, data]() {
      int status = statuses[std::min(asked, statuses.size() - 1)];
      asked++;
      d.CheckResultSlot(status, data);
    };
    // Both signals get the same answer, so one helper serves either kind of dialog. The connection
    // is direct: CheckResultSlot has finished before the confirming click returns.
    QObject::connect(&d, &CodeInputDialog::CheckInvitationCodeIsCorrectSignal, answer);
    QObject::connect(&d, &CodeInputDialog::CheckPasswordIsCorrectSignal, answer);
  }

  size_t asked = 0;
};

TEST_F(CodeDialog, AcceptedCodeClosesAndReturnActsAsOk) {
  // The 2 selects English whatever the system's language is, and the texts compared below rely on
  // it.
  CodeInputDialog d(2, CodeInputDialog::INVITATION_CODE);
  Answer(d, {403, 200});
  DialogDriver drive;
  // The whole script is queued before exec(), which does not return until the dialog closes.
  drive.Enter("wrong")
      .Then([](QDialog* dlg) {
        EXPECT_TRUE(DialogDriver::Label(dlg, "tipLabel")->isVisible());
        EXPECT_EQ(DialogDriver::Label(dlg, "tipLabel")->text(),
                  "Incorrect collaborative invitation code. Please try again.");
      })
      .Type("right")
      .Then([](QDialog* dlg) { QTest::keyClick(DialogDriver::Edit(dlg), Qt::Key_Return); });
  d.exec();
  EXPECT_EQ(d.ReturnResult(), 1);
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(d.CurrentText(), "right");
  EXPECT_FALSE(d.isVisible());
}

TEST_F(CodeDialog, TwentiethRejectionClosesAndFurtherConfirmationsAreRefused) {
  LogCapture log;
  CodeInputDialog d(2, CodeInputDialog::INVITATION_CODE);
  Answer(d, {403});
  DialogDriver drive;
  for (int i = 1; i <= 19; i++) drive.Enter("code" + std::to_string(i));
  // Runs between the 19th rejection and the 20th attempt: 2 is the result of a rejection with
  // attempts left, 3 the result of the one that uses up the last.
  drive.Then([&d](QDialog*) { EXPECT_EQ(d.ReturnResult(), 2); });
  drive.Enter("code20");
  d.exec();
  EXPECT_EQ(d.ReturnResult(), 3);
  EXPECT_EQ(asked, 20u);
  EXPECT_EQ(d.CurrentText(), "code20");

  // The counter survives: the next run refuses to ask and can only be cancelled.
  drive.Click("comfirmButton").Click("cancelButton");
  d.exec();
  EXPECT_EQ(asked, 20u);
  EXPECT_EQ(d.ReturnResult(), 0);
  EXPECT_TRUE(log.Has("Not yet entered or Over maxRetryTime, currentRetryTime(20): 20.", HLOG_WARN));
  // Cancelling empties the text, while the closing at the 20th rejection above kept "code20".
  EXPECT_EQ(d.CurrentText(), "");
}

// Status 200 alone does not accept a code: the is_entry_locked flag in the data turns the result
// into 4. That result has to be read in a step while the dialog is open, because closing it resets
// the result to 0.
TEST_F(CodeDialog, LockedSpaceKeepsTheDialogOpenAndCountsTheAttempt) {
  CodeInputDialog d(2, CodeInputDialog::INVITATION_CODE);
  Answer(d, {200}, R"({"is_entry_locked":true})");
  DialogDriver drive;
  drive.Enter("code")
      .Then([&d](QDialog* dlg) {
        EXPECT_EQ(d.ReturnResult(), 4);
        EXPECT_EQ(DialogDriver::Label(dlg, "tipLabel")->text(), "The collaborative space is forbidden to join.");
      })
      .Click("closeButton");
  d.exec();
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(d.ReturnResult(), 0);
  EXPECT_EQ(d.CurrentText(), "");
}

TEST_F(CodeDialog, EmptyFieldAsksNothingAndEscapeCountsAsCancelled) {
  LogCapture log;
  CodeInputDialog d(2, CodeInputDialog::INVITATION_CODE);
  Answer(d, {200});
  DialogDriver drive;
  drive.Click("comfirmButton").Escape();
  d.exec();
  EXPECT_EQ(asked, 0u);
  // The count after the colon is still 0, so confirming an empty field uses up no attempt. The
  // same warning serves for an empty field and for a spent limit.
  EXPECT_TRUE(log.Has("Not yet entered or Over maxRetryTime, currentRetryTime(20): 0.", HLOG_WARN));
  EXPECT_EQ(d.ReturnResult(), 0);

  // An accepted run does not make a later dismissed run read as accepted.
  drive.Enter("code");
  d.exec();
  EXPECT_EQ(d.ReturnResult(), 1);
  drive.Escape();
  d.exec();
  EXPECT_EQ(d.ReturnResult(), 0);
}

// The data is compared with the log to show that a ticket in an accepted answer, and the typed
// password, stay out of it.
TEST_F(CodeDialog, PasswordIsHiddenAndItsAnswerNotLogged) {
  LogCapture log;
  CodeInputDialog d(2, CodeInputDialog::PASSWORD);
  Answer(d, {401, 200}, R"({"address_ticket":"secret-ticket"})");
  DialogDriver drive;
  drive.Then([](QDialog* dlg) { EXPECT_EQ(DialogDriver::Edit(dlg)->echoMode(), QLineEdit::Password); })
      .Enter("pw1")
      .Then([](QDialog* dlg) {
        EXPECT_EQ(DialogDriver::Label(dlg, "tipLabel")->text(), "Incorrect collaboration password. Please try again.");
      })
      .Enter("pw2");
  d.exec();
  EXPECT_EQ(d.ReturnResult(), 1);
  EXPECT_FALSE(log.Contains("secret-ticket"));
  EXPECT_FALSE(log.Contains("pw2"));
  // Only the length of the answer is logged: {"address_ticket":"secret-ticket"} has 34 characters.
  // The retry count is 2 because the 401 before it was counted as well.
  EXPECT_TRUE(log.Has("Current retryTime: 2, errorCode: 200, response length=34", HLOG_INFO)) << log.All();
  for (const auto& r : log.Records()) EXPECT_EQ(r.moduleTag, " [KRXViewerLauncher] ");
}

TEST_F(CodeDialog, HostCallbackRunsBeforeEachRunAndOnPressesInTheField) {
  CodeInputDialog d(2, CodeInputDialog::INVITATION_CODE);
  std::vector<bool> calls;
  // Records each call so that the steps can tell which presses caused one; the vector must outlive
  // the dialog's run.
  d.SetInputCtlCallBack([&calls](bool b) {
    calls.push_back(b);
    return 0;
  });
  DialogDriver drive;
  drive
      .Then([&calls](QDialog* dlg) {
        EXPECT_EQ(calls, std::vector<bool>{false});
        // A press on the label must add no call, and only the press in the field after it brings
        // the count to 2.
        QTest::mouseClick(DialogDriver::Label(dlg, "joinLabel"), Qt::LeftButton);
        EXPECT_EQ(calls.size(), 1u);
        QTest::mouseClick(DialogDriver::Edit(dlg), Qt::LeftButton);
        EXPECT_EQ(calls, (std::vector<bool>{false, false}));
        // The offscreen platform may give no widget the focus, so that passes too; focus on
        // another widget fails.
        EXPECT_TRUE(DialogDriver::Edit(dlg)->hasFocus() || QApplication::focusWidget() == nullptr);
      })
      .Click("cancelButton");
  d.exec();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(CodeDialog, LanguagesStyleAndLayout) {
  LogCapture log;
  // The test runs with the C locale: automatic selection gives English.
  ASSERT_EQ(QLocale::system().name(), "C");
  CodeInputDialog automatic(0, CodeInputDialog::INVITATION_CODE);
  EXPECT_TRUE(log.Has("Load language :/language/CodeInputDialog_en_US.qm", HLOG_INFO)) << log.All();
  EXPECT_EQ(DialogDriver::Button(&automatic, "cancelButton")->text(), "Cancel");

  // QCoreApplication::translate asks the translators installed for the whole application, not one
  // dialog. The Chinese texts can therefore be checked only before the English dialog is made,
  // after which the same kind of lookup gives English again.
  CodeInputDialog chinese(1, CodeInputDialog::PASSWORD);
  EXPECT_TRUE(log.Has("Load language :/language/CodeInputDialog_zh_CN.qm", HLOG_INFO));
  EXPECT_EQ(DialogDriver::Button(&chinese, "cancelButton")->text(), QString::fromUtf8("取消"));
  EXPECT_EQ(DialogDriver::Button(&chinese, "comfirmButton")->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(QCoreApplication::translate("KRXViewerLauncher", "--Enter--"), QString::fromUtf8("请输入"));
  EXPECT_EQ(QCoreApplication::translate("CodeInputDialog", "The collaborative space is forbidden to join."),
            QString::fromUtf8("协同已禁止加入。"));

  CodeInputDialog english(2, CodeInputDialog::INVITATION_CODE);
  EXPECT_EQ(QCoreApplication::translate("KRXViewerLauncher", "Collaboration Password"), "Collaboration Password");
  EXPECT_NE(english.styleSheet().indexOf("#2D3038"), -1);
  EXPECT_EQ(english.size(), QSize(480, 194));
  EXPECT_TRUE(english.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(english.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(DialogDriver::Button(&english, "closeButton")->size(), QSize(16, 16));
  // The mask removes the vertical bits, so only the horizontal alignment is compared.
  EXPECT_EQ(DialogDriver::Label(&english, "joinLabel")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
  // This dialog was never shown, so isVisible() would be false for any child. isVisibleTo() tells
  // whether the label would appear together with the dialog.
  EXPECT_FALSE(DialogDriver::Label(&english, "tipLabel")->isVisibleTo(&english));
}

}  // namespace
