// The tool bar's more menu: Ctrl+Alt+Del, full screen / windowed, and back to
// the old top menu. Each entry sends one message and closes the menu.
#ifndef HSMB_MORE_THAN_WIDGET_H
#define HSMB_MORE_THAN_WIDGET_H

#include <QPushButton>
#include <QVBoxLayout>

#include "HUIBaseWidget.h"

class Ui_HSmbMoreThanWidget {
public:
  QVBoxLayout* verticalLayout;
  QPushButton* ctrlAltDelButton;
  QPushButton* windowedButton;
  QPushButton* backOldVersionButton;
  void setupUi(QWidget* form);
  void retranslateUi(QWidget* form);
};

class HSmbMoreThanWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmbMoreThanWidget(QWidget* parent);
  ~HSmbMoreThanWidget() override;

signals:
  void HideSmartBallAllWidgetSignal(bool isHideSmartBall);

public slots:
  void ChangeScreenStatusSlot(bool isFullScreen);
  void ClickedCtrlAltDelButtonSlot();
  void ClickedWindowedButtonSlot();
  void ClickedBackOldVersionButtonSlot();

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUIState() override;
  void InitConnect() override;
  void changeEvent(QEvent* event) override;

private:
  Ui_HSmbMoreThanWidget* ui;
};

#endif
