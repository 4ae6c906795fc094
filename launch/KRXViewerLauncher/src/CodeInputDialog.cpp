/*
 * Runs the modal input dialog for an invitation code or a password. Confirming emits a check
 * signal chosen by m_dialogType; the answer comes back through CheckResultSlot, which counts the
 * attempt and either closes the dialog through Finish or shows a tip and waits for another try.
 * The detailed outcome is kept in m_result, to be read with ReturnResult after exec. retryTime
 * lives as long as the dialog object, while m_result starts afresh with each exec.
 */
#include "CodeInputDialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLocale>
#include <QTranslator>

#include "HVellum.h"
#include "ViewerLauncherLog.h"
#include "ui_CodeInputDialog.h"

namespace {
// One translator serves every dialog of the process and lives until the program ends.
QTranslator* SharedTranslator() {
  static QTranslator* translator = new QTranslator();
  return translator;
}
}  // namespace

CodeInputDialog::CodeInputDialog(LanguageType language, DialogType type, QDialog* parent)
    : QDialog(parent), ui(new Ui_CodeInputDialog), m_dialogType(type) {
  InitUI(language);
  InitConnect();
}

// Frees only the holder of the widget pointers; the widgets are children of the dialog and Qt
// destroys them with it.
CodeInputDialog::~CodeInputDialog() { delete ui; }

void CodeInputDialog::InitUI(LanguageType language) {
  ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Without this the presses in the field would never reach eventFilter.
  ui->CodeInputText->installEventFilter(this);
  ui->CodeInputText->setMouseTracking(true);
  // A space password is not shown as it is typed.
  if (m_dialogType == PASSWORD) ui->CodeInputText->setEchoMode(QLineEdit::Password);
  // Must run before the tr calls below, because tr looks the text up at the moment it is called.
  InitTranslator(language);
  QFile qss(":/qss/CodeInputDialog.qss");
  if (qss.open(QIODevice::ReadOnly)) {
    QByteArray content = qss.readAll();
    // Only the bytes before the first NUL count as style sheet; indexOf gives -1 when there is
    // none and the content stays whole.
    int nul = content.indexOf('\0');
    if (nul >= 0) content.truncate(nul);
    setStyleSheet(QString::fromUtf8(content));
  } else {
    setStyleSheet(QString());
  }
  ui->cancelButton->setText(tr("Cancel"));
  ui->comfirmButton->setText(tr("OK"));
  ui->joinLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ui->invitationCodeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ui->tipLabel->hide();
}

// Enter in the field leads to the same slot as the confirm button, so both pass the same checks
// for empty text and used-up attempts.
void CodeInputDialog::InitConnect() {
  connect(ui->comfirmButton, &QPushButton::clicked, this, &CodeInputDialog::ClickedConfirmButtonSlot);
  connect(ui->cancelButton, &QPushButton::clicked, this, &CodeInputDialog::ClickedCancelButtonSlot);
  connect(ui->closeButton, &QPushButton::clicked, this, &CodeInputDialog::ClickedCloseButtonSlot);
  connect(ui->CodeInputText, &QLineEdit::returnPressed, this, &CodeInputDialog::ClickedConfirmButtonSlot);
}

void CodeInputDialog::InitTranslator(LanguageType language) {
  QString name;
  if (language == 1) {
    name = "zh_CN";
  } else if (language == 2) {
    name = "en_US";
  } else {
    // For instance, a system locale "de_DE" asks for CodeInputDialog_de_DE.qm. The bare "C" locale
    // names no language and is taken as English. A failed load is not treated as an error.
    name = QLocale::system().name();
    if (name == "C") name = "en_US";
  }
  QTranslator* translator = SharedTranslator();
  (void)translator->load(":/language/CodeInputDialog_" + name + ".qm");
  // The shared translator may already be installed by an earlier dialog; removing it first keeps
  // it from being listed twice. Since it is shared, the language loaded last applies to later
  // lookups by other dialogs too.
  QCoreApplication::removeTranslator(translator);
  QCoreApplication::installTranslator(translator);
  KVL_LOG(HLOG_INFO, "Load language %s", translator->filePath().toUtf8().constData());
}

bool CodeInputDialog::eventFilter(QObject* object, QEvent* event) {
  if (object == ui->CodeInputText && event->type() == QEvent::MouseButtonPress) {
    ui->CodeInputText->setFocus(Qt::OtherFocusReason);
    if (m_inputCtlCallBack) m_inputCtlCallBack(false);
  }
  // The press is only observed: the base class decides on the event, so the field still handles
  // the click.
  return QDialog::eventFilter(object, event);
}

void CodeInputDialog::SetTitleText(const QString& text) { ui->joinLabel->setText(text); }

void CodeInputDialog::SetLabelText(const QString& text) { ui->invitationCodeLabel->setText(text); }

void CodeInputDialog::SetInputPlaceHolderText(const QString& text) { ui->CodeInputText->setPlaceholderText(text); }

QString CodeInputDialog::CurrentText() const { return ui->CodeInputText->text(); }

void CodeInputDialog::SetInputCtlCallBack(std::function<int(bool)> callback) {
  m_inputCtlCallBack = std::move(callback);
}

int CodeInputDialog::ReturnResult() const { return m_result; }

int CodeInputDialog::exec() {
  // Every run starts undecided, so an earlier run's outcome never carries over.
  m_result = RESULT_NOT_ACCEPTED;
  // retryTime is left alone here, so attempts from earlier runs of the same dialog still count.
  if (m_inputCtlCallBack) m_inputCtlCallBack(false);
  return QDialog::exec();
}

void CodeInputDialog::reject() {
  m_result = RESULT_CANCELLED;
  QDialog::reject();
}

// exec returns only Accepted or Rejected; why a run was rejected can be read from m_result alone,
// so it is set before closing.
void CodeInputDialog::Finish(int result) {
  m_result = result;
  // done() closes without passing through reject(), which would overwrite the result.
  done(result == RESULT_ACCEPTED ? QDialog::Accepted : QDialog::Rejected);
}

void CodeInputDialog::ShowTip(const QString& text) {
  ui->tipLabel->setText(text);
  ui->tipLabel->show();
}

void CodeInputDialog::CheckResultSlot(const int32_t& retCode, const QString& data) {
  if (m_dialogType == PASSWORD)
    CheckPasswordResult(retCode, data);
  else if (m_dialogType == INVITATION_CODE)
    CheckInvitationCodeResult(retCode, data);
}

void CodeInputDialog::ClickedConfirmButtonSlot() {
  // At 19 counted attempts one more is let through; at 20 nothing is emitted and the dialog just
  // stays open. Text is not trimmed, so a single space counts as input.
  if (!ui->CodeInputText->text().isEmpty() && retryTime < maxRetryTime) {
    if (m_dialogType == PASSWORD)
      emit CheckPasswordIsCorrectSignal();
    else if (m_dialogType == INVITATION_CODE)
      emit CheckInvitationCodeIsCorrectSignal();
    return;
  }
  KVL_LOG(HLOG_WARN, "Not yet entered or Over maxRetryTime, currentRetryTime(%d): %d.", maxRetryTime, retryTime);
}

void CodeInputDialog::CheckInvitationCodeResult(const int32_t& retCode, const QString& data) {
  // Counted before judging, so a wrong 20th entry reaches the limit at once, while a right one is
  // still accepted because status 200 is tested first.
  retryTime++;
  HVellum::Value answer(data.toUtf8().toStdString());
  bool locked = answer["is_entry_locked"].JsonValueToBool();
  QString error = tr("Incorrect collaborative invitation code. Please try again.");
  KVL_LOG(HLOG_INFO, "Current retryTime: %d, errorCode: %d, response length=%d", retryTime, retCode,
          static_cast<int>(answer.ToString().size()));
  // Tested before the status: a locked space is refused even when the portal answered 200. The
  // dialog stays open with the tip.
  if (locked) {
    error = tr("The collaborative space is forbidden to join.");
    m_result = RESULT_SPACE_LOCKED;
    ShowTip(error);
  } else if (retCode == 200) {
    Finish(RESULT_ACCEPTED);
  } else if (retryTime >= maxRetryTime) {
    retryTime = maxRetryTime;
    Finish(RESULT_ATTEMPTS_USED_UP);
  } else {
    m_result = RESULT_NOT_ACCEPTED;
    ShowTip(error);
  }
}

// Same counting as for the invitation code, but without a lock test: the status alone decides.
void CodeInputDialog::CheckPasswordResult(const int32_t& retCode, const QString& data) {
  retryTime++;
  HVellum::Value answer(data.toUtf8().toStdString());
  QString error = tr("Incorrect collaboration password. Please try again.");
  // The answer carries the address ticket: only its length is logged.
  KVL_LOG(HLOG_INFO, "Current retryTime: %d, errorCode: %d, response length=%d", retryTime, retCode,
          static_cast<int>(answer.ToString().size()));
  if (retCode == 200) {
    Finish(RESULT_ACCEPTED);
  } else if (retryTime < maxRetryTime) {
    m_result = RESULT_NOT_ACCEPTED;
    ShowTip(error);
  } else {
    retryTime = maxRetryTime;
    Finish(RESULT_ATTEMPTS_USED_UP);
  }
}

void CodeInputDialog::ClickedCancelButtonSlot() {
  KVL_LOG(HLOG_INFO, "Cancel Button");
  // CurrentText still reads the field after the dialog has closed, so an abandoned entry is wiped
  // here.
  ui->CodeInputText->clear();
  Finish(RESULT_CANCELLED);
}

void CodeInputDialog::ClickedCloseButtonSlot() {
  KVL_LOG(HLOG_INFO, "Close Button");
  ui->CodeInputText->setText(QString());
  Finish(RESULT_CANCELLED);
}
