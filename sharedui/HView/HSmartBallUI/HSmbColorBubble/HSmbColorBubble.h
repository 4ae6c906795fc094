// The round face of the floating ball: the end-to-end delay over a ball image
// whose colour tells the network quality; a press and release in place is a click.
#ifndef HSMB_COLOR_BUBBLE_H
#define HSMB_COLOR_BUBBLE_H

#include <QLabel>
#include <QVBoxLayout>
#include <cstdint>

#include "HSmbDefine.h"
#include "HUIBaseWidget.h"

class Ui_HSmbColorBubble {
public:
  QVBoxLayout* verticalLayout;
  QLabel* delayTextLabel;
  QLabel* delayUnitLabel;
  void setupUi(QWidget* form);
  void retranslateUi(QWidget* form);
};

class HSmbColorBubble : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmbColorBubble(QWidget* parent);
  ~HSmbColorBubble() override;

  bool IsClicked(const QPoint& point) const;
  HWireKitState NetworkState() const { return m_networkState; }
  QString ImagePath() const { return m_imagePath; }

signals:
  void Clicked();
  void ChangeNetworkStateSignal(const HWireKitState& state);

public slots:
  void UpdateE2EDelay(int32_t delay);
  void ChangeStyleSheet(const HWireKitState& state);

protected:
  void InitShowText() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  Ui_HSmbColorBubble* ui;
  HWireKitState m_networkState = HWIREKIT_GOOD;
  int32_t m_pressX = 0;
  int32_t m_pressY = 0;
  QString m_imagePath;
};

#endif
