// A floating strip of attendee video tiles, six to a page, with one enlarged
// watch window; it only hands out the drawing handles to a renderer.
#ifndef HVIDEOWIDGET_H
#define HVIDEOWIDGET_H

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "HUIBaseWidget.h"
#include "HVideoSubWidget.h"

// Separates the strip's fixed controls, which setupUi builds on a given form, from the widget that
// keeps the attendee state. Attendee lists arrive as strings and are held as item vectors with a
// page index beside them, while the accessors give out that state and a signal passes on watch
// items. The Init methods and the mouse enter and leave handlers override virtual methods, so
// their signatures must match the base class.
class Ui_HVideoWidget {
public:
  QVBoxLayout* verticalLayout2;
  QHBoxLayout* horizontalLayout;
  QLabel* titleLabel;
  QPushButton* closeButton;
  QWidget* videoWidget;
  QVBoxLayout* verticalLayout;
  void setupUi(QWidget* form);
};

class HVideoWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HVideoWidget(QWidget* parent);
  ~HVideoWidget() override;

  void UpdateVideoWidget();
  void UpdateRect();
  void SetWidgetSize(unsigned long count);
  void ShowSubWidget();
  int CalcMaxIndex();
  void AddedAttendee(const std::string& attendeeList);
  void DeleteAttendee(const std::string& attendeeList);
  void DeleteVideoSubWidget();
  void AddedVideoSubWidget();
  void DeleteWatchWidget();

  int PageIndex() const { return m_pageIndex; }
  // The reference is to the widget's own vector, so iterators taken from it may become invalid
  // when the list changes.
  const std::vector<_HWatchItem>& AttendeeList() const { return m_attendeeList; }
  const std::vector<QWidget*>& SubWidgets() const { return m_subWidgets; }
  // May be null: the pointer starts as nullptr, so check it before use.
  HVideoWatchWidget* WatchWidget() const { return m_watchWidget; }
  QPushButton* LeftButton() const { return m_leftButton; }
  QPushButton* RightButton() const { return m_rightButton; }

signals:
  void VideoGeneralWatchSignal(const std::vector<HWatchItem>& items);

public slots:
  void ChangeAttendeeList(const std::string& attendeeList);
  void GeneralWatchItem(HVideoSubWidget* subWidget);

private slots:
  void ClickedCloseButtonSlot();
  void ClickedLeftButtonSlot();
  void ClickedRightButtonSlot();

protected:
  void InitParameter() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitUILayout() override;
  void InitConnect() override;
  // Takes QEvent, the signature QWidget has in Qt 5; Qt 6 passes a QEnterEvent here.
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  void FixSize(unsigned long count);

  Ui_HVideoWidget* m_ui;
  int m_pageIndex = 0;
  std::vector<_HWatchItem> m_attendeeList;
  std::vector<_HWatchItem> m_addedAttendees;
  std::vector<_HWatchItem> m_deletedAttendees;
  std::vector<QWidget*> m_subWidgets;
  HVideoWatchWidget* m_watchWidget = nullptr;
  QPushButton* m_leftButton;
  QPushButton* m_rightButton;
};

#endif
