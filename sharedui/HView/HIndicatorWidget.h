// Operating data of the session (latency, frame rate, resolution, colour
// format, bandwidths), mirrored into the model for the periodic QoE record.
#ifndef HINDICATORWIDGET_H
#define HINDICATORWIDGET_H

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <string>

#include "HUIBaseWidget.h"

// Pairs a plain holder of child pointers with the widget that displays them. The pointers have no
// initial value, so setupUi must run before any of them is read; HIndicatorWidget owns the holder
// through m_ui. Readings come in through the public Refresh slots, while the mouse handlers work
// together through the m_drag members.
class Ui_HIndicatorWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout;
  QLabel* indicatorLabel;
  QPushButton* closeButton;
  QGridLayout* gridLayout;
  QLabel* delayLabel;
  QLabel* delayEditLabel;
  QLabel* fpsLabel;
  QLabel* fpsEditLabel;
  QLabel* resolutionLabel;
  QLabel* resolutionEditLabel;
  QLabel* hsvLabel;
  QLabel* hsvEditLabel;
  QLabel* upBandWidthLabel;
  QLabel* upBandWidthEditLabel;
  QLabel* downBandWidthLabel;
  QLabel* downBandWidthEditLabel;
  void setupUi(QWidget* form);
};

class HIndicatorWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HIndicatorWidget(QWidget* parent);
  ~HIndicatorWidget() override;

  void IndicatorMetrics();
  static QString TrafficValueConvert(int bytesPerSecond);
  // Takes a point in global coordinates, as the mouse press handler passes it.
  void UpdateMoveRect(const QPoint& pressPoint) override;
  QRect DragRect() const { return m_dragRect; }

public slots:
  void RefreshNetStatusSlot(int delayMs);
  void RefreshFPSSlot(int fps);
  void RefreshResolutionSlot(int width, int height);
  // Expects a JSON object with the numbers SendBandWidth and RecvBandWidth, in bytes per second.
  void RefreshBandWidthSlot(const std::string& json);
  void RefreshColorFormatSlot(const std::string& text);
  void ClickedCloseButtonSlot();

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void InitParameter() override;
  void InitShowText() override;
  void InitConnect() override;
  void InitOther() override;

private:
  Ui_HIndicatorWidget* m_ui;
  QTimer* m_metricsTimer;
  // True between a left press and the left release; moves are ignored otherwise.
  bool m_dragging = false;
  QPoint m_dragStartGlobalPos;
  QPoint m_dragStartWindowPos;
  // Set at construction and replaced on each left press, so between drags it shows the limits of
  // the last one.
  QRect m_dragRect;
};

#endif
