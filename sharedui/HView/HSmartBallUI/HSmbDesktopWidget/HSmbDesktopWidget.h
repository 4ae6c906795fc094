// One card of the desktop list: run state, operating-system icon, name with
// the search text marked, the current-desktop marker; a click on the icon asks
// the viewer to switch the session to that desktop.
#ifndef HSMB_DESKTOP_WIDGET_H
#define HSMB_DESKTOP_WIDGET_H

#include <QHBoxLayout>
#include <QFont>
#include <QHash>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QVBoxLayout>
#include <cstdint>
#include <string>

#include "HUIBaseWidget.h"

class Ui_HSmbDesktopWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout;
  QLabel* statusIconLabel;
  QLabel* statusTextLabel;
  QLabel* desktopIconLabel;
  QLabel* desktopNameLabel;
  QHBoxLayout* horizontalLayout2;
  QLabel* usingIconLabel;
  QLabel* usingTextLabel;
  void setupUi(QWidget* form);
};

class HSmbDesktopWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  HSmbDesktopWidget(const std::string& desktopJson, QWidget* parent);
  ~HSmbDesktopWidget() override;

  void UpdateDesktopInfo(const std::string& desktopJson);
  void UpdateUI();
  void UpdateDesktopStatus();
  void UpdateDesktopIcon();
  void ChangeUIStyle(double xRatio, double yRatio);
  // Marks the search text in the name; an empty or missing one shows it plain.
  void HighlightKeyword(const QString& keyword);

  const std::string& DesktopId() const { return m_sid; }
  const std::string& Name() const { return m_name; }

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUIState() override;
  void InitOther() override;
  void InitStyleSheet() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  struct PartLook {
    QPalette palette;
    QFont font;
  };
  struct CardLook {
    PartLook statusText, name, usingText;
    QPixmap usingIcon;
    QHash<QString, QPixmap> dots;  // by tone
  };
  static const CardLook& Look();
  void UpdateDot();

  Ui_HSmbDesktopWidget* ui;
  bool m_listed = false;
  std::string m_desktopJson;
  QString m_keyword;
  bool m_supportSnapshot = false;
  int32_t m_platformKind = 0;
  int32_t m_inMaintenanceMode = 0;
  int32_t m_directDesktopFlag = 0;
  std::string m_snapshotJobStatus;
  std::string m_farmId;
  std::string m_sid;
  std::string m_name;
  std::string m_type;
  std::string m_state;
  std::string m_osType;
  std::string m_osVersion;
  std::string m_tmvVersion;
  std::string m_dgId;
  std::string m_dgName;
};

#endif
