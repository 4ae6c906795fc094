// Participant table of a collaboration: one row per participant, the
// publisher's per-row microphone, video and remove buttons, and the entry lock.
#ifndef HSYNERGYLISTWIDGET_H
#define HSYNERGYLISTWIDGET_H

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>
#include <string>

#include "HUIBaseWidget.h"

namespace SynergyList {
extern const char* const operateWidgetName;
extern const char* const microphoneBtnName;
extern const char* const videoBtnName;
extern const char* const removeBtnName;
}  // namespace SynergyList

class Ui_HSynergyListWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout;
  QLabel* titleLabel;
  QPushButton* closeButton;
  QTableWidget* tableWidget;
  QHBoxLayout* horizontalLayout2;
  QPushButton* joinMeetingButton;
  void setupUi(QWidget* form);
};

class HSynergyListWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSynergyListWidget(QWidget* parent);
  ~HSynergyListWidget() override;

  void InitTableWidget();
  void AddSynergyer(const _HJoiner& joiner);
  void AddPushButton(const std::string& name, QLayout* layout, const _HJoiner& joiner, bool checked, bool enabled);
  void MicrophoneStatusChange(QPushButton* button);
  void VideoStatusChange(QPushButton* button);
  void RemoveJoiner(QPushButton* button);
  // Runs on a worker thread; touches no panel.
  static bool UpdateSharedSpaceInfo(bool entryLock);

signals:
  void MicrophoneStatusChangedSignal(bool isOpen);
  void VideoStatusChangedSignal(bool isOpen);
  void RemoveJoinerWidgetSignal(const _HJoiner& joiner);
  void SwitchStatusChangedMsgSignal(const std::string& name, int32_t endPoint, bool isOpen);

public slots:
  void UpdateSynergyListSlot();
  void UpdateSwitchStatusSlot(const std::string& name, int32_t endPoint, bool isOpen);
  void ClickedCloseButtonSlot();
  void ClickedJoinMeetingButtonSlot(bool checked);
  void ClickedPushButtonSlot();

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitConnect() override;

private:
  void SwitchChange(QPushButton* button, bool video);
  // The entry-lock answer, back on the GUI thread.
  void EntryLockAnswered(bool checked, bool ok);
  void SetJoinButtonState(bool checked);
  // A row's buttons are made when the row comes into view; until then their
  // states live in the row's item.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void MakeRowsInView();
  void MakeRowButtons(int row);

  Ui_HSynergyListWidget* m_ui;
  QStringList m_headerLabels;
};

#endif
