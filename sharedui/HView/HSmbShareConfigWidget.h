// The floating ball's collaboration panel: create or join on its first page,
// the collaboration settings on its second, saved to the portal on a worker.
#ifndef HSMBSHARECONFIGWIDGET_H
#define HSMBSHARECONFIGWIDGET_H

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <string>
#include <utility>

#include "HPopupWidget.h"
#include "HUIBaseWidget.h"
#include "HUserConfigForm.h"

// Holds plain pointers without defaults, so nothing here may be used before setupUi has run. It
// owns none of the widgets: they belong to the form through Qt's parent chain, and copying or
// deleting this object leaves them untouched.
class Ui_HSmbShareConfigWidget {
public:
  QHBoxLayout* horizontalLayout6;
  QWidget* shareWidget;
  QVBoxLayout* verticalLayout9;
  QHBoxLayout* horizontalLayout;
  QVBoxLayout* verticalLayout7;
  QPushButton* createShareButton;
  QVBoxLayout* verticalLayout8;
  QPushButton* joinShareButton;
  QHBoxLayout* horizontalLayout2;
  QPushButton* shareSettingButton;
  QWidget* shareSettingWidget;
  QVBoxLayout* verticalLayout6;
  QHBoxLayout* horizontalLayout5;
  QPushButton* backButton;
  QLabel* shareSettingLabel;
  QVBoxLayout* verticalLayout;
  QLabel* shareThemeLabel;
  QLineEdit* shareThemeEdit;
  QVBoxLayout* verticalLayout2;
  QLabel* loginSettingLabel;
  QCheckBox* accountFreeCheckBox;
  QVBoxLayout* verticalLayout3;
  QLabel* securitySettingLabel;
  QCheckBox* useAccessCodeCheckBox;
  QVBoxLayout* verticalLayout4;
  QLabel* audioVideoLabel;
  QHBoxLayout* horizontalLayout3;
  QRadioButton* audioRadioButton;
  QRadioButton* audioVideoRadioButton;
  QRadioButton* noneRadioButton;
  QButtonGroup* audioVideoButtonGroup;
  QVBoxLayout* verticalLayout5;
  QLabel* accessPermissionLabel;
  QCheckBox* keyBoardMouseCheckBox;
  QHBoxLayout* horizontalLayout4;
  QPushButton* cancelButton;
  QPushButton* saveButton;
  void setupUi(QWidget* form);
};

// Both pages exist for the panel's whole life and are switched by hiding and showing, so controls
// on the hidden page can still be read and filled.
class HSmbShareConfigWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmbShareConfigWidget(QWidget* parent);
  ~HSmbShareConfigWidget() override;

  void Show();
  // Reads only the configuration in memory. Call UpdateShareConfigInfo first when the form should
  // show the portal's current values.
  void UpdateShareWidget();
  void UpdateShareConfigInfo();
  // Waits for the response and returns true only if the request succeeded. It is static so that a
  // save needs no panel while it is being sent.
  static bool UpdateVNLShareConfig(const std::string& json);
  // Starts the subscription query on a worker; its answer comes back as
  // UpdateShareSettingWidgetSignal while the panel exists.
  void UpdateSharedSubscribeState();
  // The pair is desktop first, user second, the same order as the arguments of
  // UpdateShareSettingWidgetSignal.
  static std::pair<bool, bool> QuerySubscribeState();

  HPopupTips* PopupTips() const { return m_popupTips; }
  bool IsDesktopSubscribe() const { return m_isDesktopSubscribe; }
  bool IsUserSubscribe() const { return m_isUserSubscribe; }

signals:
  void UpdateShareSettingWidgetSignal(bool isDesktopSubscribe, bool isUserSubscribe);
  // The panel emits this with false after the create button has been clicked.
  void HideSmartBallAllWidgetSignal(bool isHideSmartBall);
  void ShowTipsSignal(bool isSuccess);

public slots:
  // Expects the new mode as its argument and combines it with the last known subscription state.
  void ChangeScreenStatusSlot(bool isFullScreen);
  void ClickedBackCancelButtonSlot();
  void ClickedCreateShareButtonSlot();
  void ClickedJoinShareButtonSlot();
  void ClickedShareSettingButtonSlot();
  void ClickedSaveButtonSlot();
  void TextChangeShareThemeEditSlot(const QString& text);
  void UpdateShareSettingWidgetSlot(bool isDesktopSubscribe, bool isUserSubscribe);
  void ShowTipsSlot(bool isSuccess);

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitConnect() override;
  void InitProperty() override;
  void InitOther() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  HUserConfigForm::Controls Controls() const;

  // Allocated in the constructor and deleted in the destructor, because this struct is no QObject
  // and has no parent to free it.
  Ui_HSmbShareConfigWidget* m_ui;
  // The last answer of the subscription query. Both flags stay false until the first one arrives,
  // so a change of screen mode before that cannot enable the create button.
  bool m_isDesktopSubscribe = false;
  bool m_isUserSubscribe = false;
  // A child of the panel, so Qt deletes it and the destructor does not have to.
  HPopupTips* m_popupTips;
};

#endif
