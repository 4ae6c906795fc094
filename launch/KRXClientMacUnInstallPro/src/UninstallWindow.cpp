/*
 * Builds the uninstaller's Qt window and carries out the Ui calls on its widgets. Button clicks
 * and the closing of the window go to the AppDelegate given to Bind, which answers through the Ui
 * methods. Most of these act at once and belong on the main thread; PresentError and
 * RunOnMainThread instead queue their work on the window's event loop, so a worker thread can use
 * them.
 */
#include "UninstallWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QVBoxLayout>

#include "AppDelegate.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

UninstallWindow::UninstallWindow() {
  setObjectName("UninstallWindow");
  setFixedSize(480, 220);
  _window_title = new QLabel(this);
  _window_title->setObjectName("windowTitle");
  QFont f = _window_title->font();
  f.setBold(true);
  f.setPointSize(f.pointSize() + 3);
  _window_title->setFont(f);
  _window_contents = new QLabel(this);
  _window_contents->setObjectName("windowContents");
  _window_contents->setWordWrap(true);
  _window_contents->setTextFormat(Qt::PlainText);
  _uninstall_progress = new QProgressBar(this);
  _uninstall_progress->setObjectName("uninstallProgress");
  _uninstall_progress->setTextVisible(false);
  _btn_cancel = new QPushButton(this);
  _btn_cancel->setObjectName("cancelButton");
  _btn_uninstall = new QPushButton(this);
  _btn_uninstall->setObjectName("uninstallButton");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(_uninstall_progress, 1);
  buttons->addStretch();
  buttons->addWidget(_btn_cancel);
  buttons->addWidget(_btn_uninstall);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(_window_title);
  layout->addWidget(_window_contents, 1);
  layout->addLayout(buttons);
}

// Call this once, before the window is shown: a second call would add a second connection, and
// each click would then run its action twice.
void UninstallWindow::Bind(AppDelegate* delegate) {
  m_delegate = delegate;
  connect(_btn_cancel, &QPushButton::clicked, this, [this] { m_delegate->cancel(); });
  connect(_btn_uninstall, &QPushButton::clicked, this, [this] { m_delegate->uninstall(); });
}

void UninstallWindow::SetWindowTitle(const std::string& text) { setWindowTitle(Q(text)); }
void UninstallWindow::SetTitleText(const std::string& text) { _window_title->setText(Q(text)); }
void UninstallWindow::SetContentsText(const std::string& text) { _window_contents->setText(Q(text)); }
void UninstallWindow::SetCancelTitle(const std::string& text) { _btn_cancel->setText(Q(text)); }
void UninstallWindow::SetUninstallTitle(const std::string& text) { _btn_uninstall->setText(Q(text)); }
void UninstallWindow::SetCancelEnabled(bool on) { _btn_cancel->setEnabled(on); }
void UninstallWindow::SetUninstallEnabled(bool on) { _btn_uninstall->setEnabled(on); }
void UninstallWindow::SetUninstallVisible(bool on) { _btn_uninstall->setVisible(on); }

void UninstallWindow::SetProgress(bool visible, bool animating) {
  _uninstall_progress->setVisible(visible);
  // An empty range makes the bar a busy indicator.
  if (animating) {
    // With minimum and maximum both 0, Qt shows movement instead of a percentage; the range 0 to 1
    // below gives an ordinary bar again.
    _uninstall_progress->setRange(0, 0);
  } else {
    _uninstall_progress->setRange(0, 1);
  }
}

void UninstallWindow::MakeCancelDefault() {
  _btn_cancel->setDefault(true);
  _btn_cancel->setFocus();
}

bool UninstallWindow::Confirm(const std::string& message, const std::string& informative,
                              const std::string& defaultButton, const std::string& otherButton) {
  QMessageBox box(this);
  box.setObjectName("confirmAlert");
  box.setText(Q(message));
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(Q(informative));
  QPushButton* goOn = box.addButton(Q(defaultButton), QMessageBox::AcceptRole);
  box.addButton(Q(otherButton), QMessageBox::RejectRole);
  box.setDefaultButton(goOn);
  box.exec();
  // Only a click on the default button confirms. Dismissing the box with Escape gives another
  // button or none, so it counts as a refusal.
  return box.clickedButton() == goOn;
}

void UninstallWindow::PresentError(const std::string& text) {
  QString t = Q(text);
  // Widgets may only be created on the main thread, so the box is built in the queued call. The
  // text is captured by value because the caller's string may be gone by then.
  QMetaObject::invokeMethod(this, [this, t] {
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), t, QMessageBox::Ok, this);
    box->setObjectName("errorAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns without waiting for the user, which is why the box is on the heap and deletes
    // itself when closed.
    box->open();
  }, Qt::QueuedConnection);
}

void UninstallWindow::RunOnMainThread(std::function<void()> work) {
  // Queued even when the caller is already on the main thread, so the work starts only after
  // control returns to the event loop.
  QMetaObject::invokeMethod(this, [work] { work(); }, Qt::QueuedConnection);
}

void UninstallWindow::HideWindow() { hide(); }
void UninstallWindow::Quit() { QApplication::quit(); }

void UninstallWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  // The pointer is null until Bind has run, and a close before that has nobody to tell.
  if (m_delegate) m_delegate->closeWindow(true);
}
