// The collaboration settings dialog: theme, password, anonymous access, media
// and keyboard/mouse, saved to the portal on a worker with a timed tip.
#ifndef HUSERCONFIGWIDGET_H
#define HUSERCONFIGWIDGET_H

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstdint>
#include <map>
#include <string>

#include "HPopupWidget.h"
#include "HUIBaseWidget.h"
#include "HUserConfigForm.h"

// Holds pointers to the controls of the settings dialog, which setupUi creates as children of the
// form, and declares the dialog that uses them. The dialog owns this struct but leaves the
// controls to Qt's parent ownership. Its private state ties each background answer to the save
// that caused it: a running number, the newest number stored and a pointer to the JSON being
// handled. That state is read and written on the GUI thread only and needs no lock.
class Ui_HUserConfigWidget {
public:
  QVBoxLayout* verticalLayout6;
  QHBoxLayout* horizontalLayout;
  QLabel* userConfigLabel;
  QPushButton* closeButton;
  QVBoxLayout* verticalLayout5;
  QLabel* themeLabel;
  QLineEdit* themeEdit;
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout4;
  QLabel* loginLabel;
  QLabel* tipsLabel;
  QCheckBox* accountFreeCheckBox;
  QVBoxLayout* verticalLayout4;
  QLabel* securityLabel;
  QCheckBox* useAccessCodeCheckBox;
  QVBoxLayout* verticalLayout2;
  QLabel* audioVideoLabel;
  QHBoxLayout* horizontalLayout2;
  QRadioButton* audioRadioButton;
  QRadioButton* audioVideoRadioButton;
  QRadioButton* noneRadioButton;
  QButtonGroup* audioVideoButtonGroup;
  QVBoxLayout* verticalLayout3;
  QLabel* accessPermissionLabel;
  QCheckBox* keyBoardMouseCheckBox;
  QHBoxLayout* horizontalLayout3;
  QPushButton* cancelButton;
  QPushButton* saveButton;
  void setupUi(QWidget* form);
};

class HUserConfigWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HUserConfigWidget(QWidget* parent);
  ~HUserConfigWidget() override;

  void UpdateUserConfigUI();
  void ShowUserConfigSaveTip(const bool& isSuccess);
  // Static so that it converts to the plain function pointer HUserConfigForm::Worker.
  static bool UpdateVNLConfig(const std::string& json);

  HPopupTips* PopupTips() const { return m_popupTips; }

signals:
  void CloseUserConfigUISignal();
  // Emitted for each answer, failed or successful; whether the configuration is also stored
  // depends on m_answerJson.
  void UpdateUserConfigResultSignal(const bool& isSuccess);

private slots:
  void ClickedSaveButtonSlot();
  void ClickedCancelButtonSlot();
  void ClickedCloseButtonSlot();
  void UpdateUserConfigResultSlot(const bool& isSuccess);

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUIState() override;
  void InitUILayout() override;
  void InitConnect() override;
  void InitProperty() override;
  void InitOther() override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  // A fresh bundle of the control pointers; valid only after setupUi has run.
  HUserConfigForm::Controls Controls() const;
  void SaveAnswered(uint64_t save, const std::string& json, bool ok);

  Ui_HUserConfigWidget* m_ui;
  HPopupTips* m_popupTips;
  std::string m_userConfigJson;
  std::map<HMediaType, QRadioButton*> radioButtons;
  // Number given to the latest save, counted from 1, so that 0 in m_newestStored means none stored
  // yet.
  uint64_t m_savesStarted = 0;
  // Only ever grows, which keeps a late answer from undoing a newer save.
  uint64_t m_newestStored = 0;
  // The save whose answer the result slot is handling.
  const std::string* m_answerJson = nullptr;
};

#endif
