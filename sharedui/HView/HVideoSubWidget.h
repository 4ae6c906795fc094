// One attendee's video tile and the enlarged watch window; neither draws
// video, both hand out the native handle of their drawing area.
#ifndef HVIDEOSUBWIDGET_H
#define HVIDEOSUBWIDGET_H

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <cstdint>
#include <string>
#include <vector>

#include "HUIBaseWidget.h"

// Describes one attendee together with the native window their video goes to, and declares the two
// widgets that supply such windows. HVideoWidget fills windowHandle from a tile or from the watch
// window and sends lists of these records out by signal. A tile keeps the record it was built
// from, where the handle is still 0.
struct _HWatchItem {
  int32_t userId = 0;
  uint64_t windowHandle = 0;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  std::string userName;
  std::string extraText;
};
// The name under which HVideoWidget registers the vector type with Qt's meta-object system.
typedef _HWatchItem HWatchItem;
Q_DECLARE_METATYPE(HWatchItem)
Q_DECLARE_METATYPE(std::vector<HWatchItem>)

class Ui_HVideoSubWidget {
public:
  QHBoxLayout* horizontalLayout;
  QWidget* subWidget;
  void setupUi(QWidget* form);
};

class Ui_HVideoWatchWidget {
public:
  QHBoxLayout* horizontalLayout;
  QWidget* watchWidget;
  void setupUi(QWidget* form);
};

class HVideoSubWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  HVideoSubWidget(const _HWatchItem& item, QWidget* parent);
  ~HVideoSubWidget() override;

  _HWatchItem WatchItem() const { return m_watchItem; }
  uint64_t VideoSubWidgetHandle();

signals:
  // Passes a pointer to the sending tile; it is meant for use during the call, since the strip
  // deletes tiles when attendees leave.
  void GeneralWatchItemSignal(HVideoSubWidget* subWidget);

protected:
  void InitParameter() override;
  void InitUISize() override;
  void InitUILayout() override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
  Ui_HVideoSubWidget* m_ui;
  _HWatchItem m_watchItem;
  // Made in InitUILayout and owned by the tile as its parent.
  QLabel* m_nameLabel = nullptr;
};

class HVideoWatchWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HVideoWatchWidget(QWidget* parent);
  ~HVideoWatchWidget() override;

  // Replaces the record and refreshes the name shown; it does not show the window.
  void SetWatchItem(const _HWatchItem& item);
  void UpdateWatchNameLabel();
  uint64_t WatchWidgetHandle();

protected:
  void InitParameter() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitUILayout() override;

private:
  Ui_HVideoWatchWidget* m_ui;
  _HWatchItem m_watchItem;
  QPushButton* m_windowButton = nullptr;
  QLabel* m_watchNameLabel = nullptr;
};

#endif
