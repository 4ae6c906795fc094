// The small tab left at the top of the show rectangle while the collaboration
// toolbar is slid away; resting on it or clicking it asks for the toolbar back.
#ifndef HSHAREDUIPULLDOWNWIDGET_H
#define HSHAREDUIPULLDOWNWIDGET_H

#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>

#include "HUIBaseWidget.h"

class Ui_HSharedUIPullDownWidget {
public:
  QHBoxLayout* horizontalLayout;
  QPushButton* sharedUIPullDownButton;
  void setupUi(QWidget* form);
};

class HSharedUIPullDownWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSharedUIPullDownWidget(QWidget* parent);
  ~HSharedUIPullDownWidget() override;

signals:
  void StartSharedUIAnimationSignal();

private slots:
  void ClickedSharedUIPullDownButtonSlot();

protected:
  void InitParameter() override;
  void InitUILayout() override;
  void InitConnect() override;
  void InitOther() override;

  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  Ui_HSharedUIPullDownWidget* m_ui;
  QTimer* m_hoverTimer;
};

#endif
