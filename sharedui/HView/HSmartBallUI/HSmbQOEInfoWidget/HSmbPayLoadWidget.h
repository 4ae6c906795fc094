// The processor, memory and graphics load behind one load figure of the
// network-quality panel, shown under the figure while the pointer rests on it.
#ifndef HSMB_PAYLOAD_WIDGET_H
#define HSMB_PAYLOAD_WIDGET_H

#include <QGridLayout>
#include <QLabel>
#include <string>

#include "HUIBaseWidget.h"

class Ui_HSmbPayLoadWidget {
public:
  QGridLayout* gridLayout;
  QLabel* cpuUsageTextLabel;
  QLabel* cpuUsageDataLabel;
  QLabel* memUsageTextLabel;
  QLabel* memUsageDataLabel;
  QLabel* gpuUsageTextLabel;
  QLabel* gpuUsageDataLabel;
  void setupUi(QWidget* form);
};

class HSmbPayLoadWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmbPayLoadWidget(QWidget* parent);
  ~HSmbPayLoadWidget() override;

  void UpdatePayLoadData(const std::string& loadRecord);
  // anchor: the figure's cell in global coordinates.
  void SetVisible(bool visible, const QRect& anchor);

  bool HasData() const { return m_hasData; }

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUIState() override;

private:
  void UpdateUI();
  static QString TextColor(const double& value, const double& medium, const double& high);

  Ui_HSmbPayLoadWidget* ui;
  bool m_hasData = false;
  double m_cpuUsage = -1.0;
  double m_memUsage = -1.0;
  double m_gpuUsage = -1.0;
};

#endif
