/*
 * Declares the Qt window that serves as the uninstaller's Ui. It forwards user actions to a bound
 * AppDelegate and receives its display updates through the overridden methods. QWidget has to stay
 * the first base class, because Qt's moc requires the QObject branch to come first.
 */
#ifndef KRX_UNINSTALL_WINDOW_H
#define KRX_UNINSTALL_WINDOW_H

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "UninstallServices.h"

class AppDelegate;

// The main window: heading, body text, Cancel and Uninstall, a busy indicator.
class UninstallWindow : public QWidget, public uninstall::Ui {
  Q_OBJECT
public:
  UninstallWindow();
  void Bind(AppDelegate* delegate);

  void SetWindowTitle(const std::string& text) override;
  void SetTitleText(const std::string& text) override;
  void SetContentsText(const std::string& text) override;
  void SetCancelTitle(const std::string& text) override;
  void SetUninstallTitle(const std::string& text) override;
  void SetCancelEnabled(bool on) override;
  void SetUninstallEnabled(bool on) override;
  void SetUninstallVisible(bool on) override;
  void SetProgress(bool visible, bool animating) override;
  void MakeCancelDefault() override;
  bool Confirm(const std::string& message, const std::string& informative, const std::string& defaultButton,
               const std::string& otherButton) override;
  void PresentError(const std::string& text) override;
  void RunOnMainThread(std::function<void()> work) override;
  void HideWindow() override;
  void Quit() override;

  // The widgets are created in the constructor with this window as parent, so Qt deletes them with
  // it.
  QLabel* _window_title;
  QLabel* _window_contents;
  QPushButton* _btn_cancel;
  QPushButton* _btn_uninstall;
  QProgressBar* _uninstall_progress;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  // Not owned; the delegate has to outlive any click or close event that reaches the window.
  AppDelegate* m_delegate = nullptr;
};

#endif
