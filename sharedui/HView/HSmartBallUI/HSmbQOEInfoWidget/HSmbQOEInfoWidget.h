// The floating ball's network-quality panel: resource load, end-to-end and
// network figures, traffic and the monitors of the session, coloured by fixed
// thresholds; the load figures open their load panels on hover.
#ifndef HSMB_QOE_INFO_WIDGET_H
#define HSMB_QOE_INFO_WIDGET_H

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdint>
#include <string>

#include "HSmbPayLoadWidget.h"
#include "HUIBaseWidget.h"

// A bare set of pointers with no initialisers, so none of them may be read before setupUi has
// filled them in. The figures are grouped in threes: a container widget, a data label and a text
// label.
class Ui_HSmbQOEInfoWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* headerLayout;
  QLabel* preformDataLabel;
  QPushButton* anchorButton;
  QLabel* payloadLabel;
  QHBoxLayout* payloadLayout;
  QLabel* networkDataLabel;
  QGridLayout* networkLayout;
  QLabel* resolutionLabel;
  QGridLayout* screenLayout;

  QWidget* cloudPayloadWidget;
  QLabel* cloudPayloadDataLabel;
  QLabel* cloudPayloadTextLabel;
  QWidget* devicePayloadWidget;
  QLabel* devicePayloadDataLabel;
  QLabel* devicePayloadTextLabel;
  QWidget* e2eDelayWidget;
  QLabel* e2eDelayDataLabel;
  QLabel* e2eDelayTextLabel;
  QWidget* fpsWidget;
  QLabel* fpsDataLabel;
  QLabel* fpsTextLabel;
  QWidget* netLatencyWidget;
  QLabel* netLatencyDataLabel;
  QLabel* netLatencyTextLabel;
  QWidget* netPacketLossRateWidget;
  QLabel* netPacketLossRateDataLabel;
  QLabel* netPacketLossRateTextLabel;
  QWidget* netJitterWidget;
  QLabel* netJitterDataLabel;
  QLabel* netJitterTextLabel;
  QWidget* upTrafficWidget;
  QLabel* upTrafficDataLabel;
  QLabel* upTrafficTextLabel;
  QWidget* downTrafficWidget;
  QLabel* downTrafficDataLabel;
  QLabel* downTrafficTextLabel;
  // These three arrays share one index per monitor, which must stay within 0 to 3; a fifth monitor
  // has no place here and would index past the end.
  QWidget* screenWidget[4];
  QLabel* screenDataLabel[4];
  QLabel* screenTextLabel[4];
  void setupUi(QWidget* form);
};

class HSmbQOEInfoWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  enum HQOEType { E2E_DELAY = 0, NETWORK_DELAY = 1, PACKET_LOSS = 2 };

  static const QString TEXT_STYLE_SHEET;

  explicit HSmbQOEInfoWidget(QWidget* parent);
  ~HSmbQOEInfoWidget() override;

  void Show();
  void SetIsReadyMove(bool isReadyMove) { m_isReadyMove = isReadyMove; }
  bool IsReadyMove() const { return m_isReadyMove; }
  // Static, so it can be set and read without a panel at hand and holds one answer for the whole
  // process, unlike m_isReadyMove, which belongs to one instance.
  static void SetIsShowFlag(bool isShow) { m_isShowFlag = isShow; }
  static bool GetIsShowFlag() { return m_isShowFlag; }
  void SetIsChecked();
  void UpdateScreenResolution();
  QRect ShowAreas();

  // Takes an int for each type, while the loss rate is handled as a double elsewhere in the class:
  // a fraction passed straight in is cut off, so 0.9 arrives as 0.
  static QString Color(int value, HQOEType type);

signals:
  void UpdateE2EDelaySignal(int32_t e2eDelay);

public slots:
  void UpdateQOEData(const std::string& qoeData);

protected:
  // Qt calls this before the watched object sees the event; returning true stops the event there,
  // so events that are merely observed must be passed on.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void InitParameter() override;
  void InitShowText() override;
  void InitUIState() override;
  void InitOther() override;
  void UpdateMoveRect(const QPoint& pressPoint) override;

private:
  void UpdateFps(int value);
  void UpdateE2EDelay(int value);
  void UpdateNetworkLatency(int value);
  void UpdateNetworkJitter(int value);
  void UpdateUpTraffic(int value);
  void UpdateDownTraffic(int value);
  void UpdateNetworkPacketLossRate(double value);
  void UpdateCloudPayload(const std::string& loadRecord);
  void UpdateDevicePayload(const std::string& loadRecord);
  // The label and panel are parameters, so one routine can serve both the cloud and the device
  // load.
  void UpdatePayload(QLabel* label, HSmbPayLoadWidget* panel, const std::string& loadRecord);
  // Gives back two results: the text as the return value and its colour through the non-const
  // reference.
  QString PayLoadLevel(const std::string& loadRecord, QString& colour);
  void ShowScreenInfo(const tagHSharedScreenDetail& monitor);
  void SetPayloadWidgetVisible(QObject* label, int eventType);
  void UpdateDelay(QLabel* label, int value);
  void UpdateTraffic(QLabel* label, int value);
  static QString NotAvailableText();
  static QString FigureText(const QString& colour, const QString& value, const QString& unit);

  Ui_HSmbQOEInfoWidget* ui;
  // Has no initialiser here, so IsReadyMove means something only once the constructor or
  // SetIsReadyMove has written it.
  bool m_isReadyMove;
  HSmbPayLoadWidget* m_cloudPayLoadWidget;
  HSmbPayLoadWidget* m_devicePayLoadWidget;

  static bool m_isShowFlag;
  static bool m_isChecked;
};

#endif
