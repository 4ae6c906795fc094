// The small frameless dialog in which the user types a collaboration space's
// invitation code or its password. It asks nothing of the portal itself: on
// confirmation it signals, and the launcher answers through CheckResultSlot.
#ifndef KRX_CODE_INPUT_DIALOG_H
#define KRX_CODE_INPUT_DIALOG_H

#include <cstdint>
#include <functional>

#include <QDialog>
#include <QString>

#include "KRXViewerLauncherTypes.h"

class Ui_CodeInputDialog;

class CodeInputDialog : public QDialog {
  Q_OBJECT

public:
  enum DialogType { INVITATION_CODE = 0, PASSWORD = 1 };

  // Result codes.
  static constexpr int RESULT_CANCELLED = 0;
  static constexpr int RESULT_ACCEPTED = 1;
  static constexpr int RESULT_NOT_ACCEPTED = 2;
  static constexpr int RESULT_ATTEMPTS_USED_UP = 3;
  static constexpr int RESULT_SPACE_LOCKED = 4;
  static constexpr int maxRetryTime = 20;

  CodeInputDialog(LanguageType language, DialogType type, QDialog* parent = nullptr);
  ~CodeInputDialog() override;

  bool eventFilter(QObject* object, QEvent* event) override;

  void SetTitleText(const QString& text);
  void SetLabelText(const QString& text);
  void SetInputPlaceHolderText(const QString& text);
  QString CurrentText() const;
  void SetInputCtlCallBack(std::function<int(bool)> callback);
  int ReturnResult() const;

signals:
  void CheckInvitationCodeIsCorrectSignal();
  void CheckPasswordIsCorrectSignal();

public slots:
  int exec() override;
  void CheckResultSlot(const int32_t& retCode, const QString& data);
  void ClickedConfirmButtonSlot();
  void ClickedCancelButtonSlot();
  void ClickedCloseButtonSlot();
  // Escape and any other dismissal count as cancelled.
  void reject() override;

private:
  void InitUI(LanguageType language);
  void InitConnect();
  void InitTranslator(LanguageType language);
  void CheckInvitationCodeResult(const int32_t& retCode, const QString& data);
  void CheckPasswordResult(const int32_t& retCode, const QString& data);
  void ShowTip(const QString& text);
  void Finish(int result);

  std::function<int(bool)> m_inputCtlCallBack;
  Ui_CodeInputDialog* ui;
  int m_result = RESULT_NOT_ACCEPTED;
  int retryTime = 0;
  DialogType m_dialogType;
};

#endif
