// The toolbar's more menu: settings and lock; the share-app entry stays hidden.
#ifndef HMORETHANWIDGET_H
#define HMORETHANWIDGET_H

#include <QPushButton>
#include <QVBoxLayout>

#include "HUIBaseWidget.h"

// Declares the holder of the menu's child pointers and the widget that owns it. setupUi must fill
// the pointers before the Init overrides use them.
class Ui_HMoreThanWidget {
public:
  QVBoxLayout* verticalLayout;
  QPushButton* shareAppButton;
  QPushButton* settingButton;
  QPushButton* lockButton;
  void setupUi(QWidget* form);
};

class HMoreThanWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HMoreThanWidget(QWidget* parent);
  ~HMoreThanWidget() override;

public slots:
  void ClickedShareAppButtonSlot();
  void ClickedSettingButtonSlot();
  void ClickedLockButtonSlot();

protected:
  void InitParameter() override;
  void InitShowText() override;
  // Assumes the share-app button is hidden, as InitUIState leaves it, and removes its height from
  // the menu.
  void InitUISize() override;
  void InitUIState() override;
  void InitConnect() override;

private:
  Ui_HMoreThanWidget* m_ui;
};

#endif
