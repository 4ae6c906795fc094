// The publisher's remote-control choices under the toolbar's remote-control
// button: allow or forbid, preemption or sharing, and the controller's cursor.
#ifndef HREMOTECTLPULLDOWNWIDGET_H
#define HREMOTECTLPULLDOWNWIDGET_H

#include <QAbstractButton>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "HUIBaseWidget.h"

// Holds pointers that setupUi fills; they have no value before that. The widgets belong to the
// form, so deleting this struct does not delete them.
class Ui_HRemoteCtlPullDownWidget {
public:
  QVBoxLayout* verticalLayout;
  QWidget* remoteCtlWidget;
  QHBoxLayout* horizontalLayout;
  QCheckBox* remoteCtlCheckBox;
  QWidget* modelWidget;
  QHBoxLayout* horizontalLayout2;
  QLabel* modeLabel;
  QRadioButton* seizeRadioButton;
  QRadioButton* shareRadioButton;
  QWidget* cursorCtlWidget;
  QHBoxLayout* horizontalLayout3;
  QCheckBox* cursorCtlCheckBox;
  void setupUi(QWidget* form);
};

class HRemoteCtlPullDownWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HRemoteCtlPullDownWidget(QWidget* parent);
  ~HRemoteCtlPullDownWidget() override;

  // The toolbar calls this each time before it opens the panel, so that a change made here can
  // mark its button as checked.
  void SetParentButton(void* button);
  void UpdateUI(bool allowed);
  void InitMsgNotify();

signals:
  // Sent with 255, every participant, as the end point in both places that emit it.
  void SetRemoteCtlPermissionSignal(bool isAllowed, int endPoint);
  void ChangedRemoteCtlStateSignal(bool isAllowed, const HInputMode& inputMode);
  // Emitted for both modes, not just for sharing; the argument tells which one was chosen.
  void ToggledShareRadioButtonSignal(const HInputMode& inputMode);

public slots:
  void UpdateCursorWidgetStatusSlot(const HInputMode& inputMode);
  void RemoteCtlCheckBoxStateChangedSlot(int state);
  void CursorCtlCheckBoxStateChangedSlot(int state);
  void ShareRadioButtonToggledSlot(bool checked);

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitConnect() override;
  void InitOther() override;

private:
  void CheckParentButton();

  Ui_HRemoteCtlPullDownWidget* m_ui;
  // Borrowed from the toolbar and never deleted here; null until SetParentButton is called.
  QAbstractButton* m_parentButton = nullptr;
  // Starting values for Chinese text; InitUISize replaces both according to the language.
  QSize m_enabledSize{280, 108};
  QSize m_disabledSize{160, 76};
};

#endif
