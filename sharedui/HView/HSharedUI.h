// The collaboration toolbar: a status row and a button row at the top of the
// show rectangle, the owner of the pop-ups that open under its buttons.
#ifndef HSHAREDUI_H
#define HSHAREDUI_H

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdint>
#include <string>

#include "HUIBaseWidget.h"

class HRemoteCtlPullDownWidget;
class HSynergyListWidget;
class HSynergyInfoWidget;
class HMoreThanWidget;
class HIndicatorWidget;
class HPopupTips;
class HPopupWidget;

// Plain holder for the child widgets, not a QObject itself. The pointers have no default values,
// so none may be read until setupUi has run on the form.
class Ui_HSharedUI {
public:
  QVBoxLayout* verticalLayout;
  QWidget* sharedMenuWidget;
  QHBoxLayout* horizontalLayout4;
  QLabel* sharedNameLabel;
  QLabel* sharedTimeLabel;
  QLabel* delayTextLabel;
  QLabel* delayDataLabel;
  QLabel* fpsTextLabel;
  QLabel* fpsDataLabel;
  QLabel* resolutionTextLabel;
  QLabel* resolutionDataLabel;
  QPushButton* indicatorButton;
  QLabel* speakerIconLabel;
  QLabel* speakerDataLabel;
  QLabel* remoteCtlIconLabel;
  QLabel* remoteCtlDataLabel;
  // HSharedUIAnimation looks for a push button by the object name "anchorButton" and does not
  // start its hide timer while that button is checked. If the lookup finds nothing, the toolbar is
  // treated as not pinned, so the object name matters as much as this member.
  QPushButton* anchorButton;
  QFrame* menuLine;
  QPushButton* minimizeButton;
  QPushButton* windowButton;
  QHBoxLayout* horizontalLayout2;
  QWidget* sharedToolBarWidget;
  QHBoxLayout* horizontalLayout6;
  QPushButton* sharersButton;
  QPushButton* inviteButton;
  QPushButton* microphoneButton;
  QPushButton* speakerButton;
  QPushButton* videoButton;
  QPushButton* annotationButton;
  QPushButton* chatButton;
  QPushButton* remoteCtlButton;
  QPushButton* moreThanButton;
  QWidget* sharedEndWidget;
  QHBoxLayout* horizontalLayout7;
  QFrame* sharedEndLine;
  QPushButton* sharedEndButton;
  void setupUi(QWidget* form);
};

// HSharedUIAnimation moves this widget by animating its geometry, and calls HideWidget() before
// sliding it up. It works from a cached rectangle, so a toolbar moved by other code slides back to
// the old place until that cache is updated.
class HSharedUI : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSharedUI(QWidget* parent);
  ~HSharedUI() override;

  // Hides the five pop-ups; the indicator stays as it is.
  void HideWidget();

signals:
  // Has the same parameter as HSharedUIAnimation::UpdateUIRectSlot, which takes the rectangle as
  // the toolbar's new resting place and marks it as shown.
  void UpdateUIRectSignal(const QRect& rect);
  void UpdateSynergyListSignal();
  void UpdateSwitchStatusSignal(const std::string& name, int32_t endPoint, bool isOpen);
  void SwitchStatusChangedSignal(const std::string& name, int32_t endPoint, bool isOpen);
  void MicrophoneStatusChangeSignal(bool isAllowed);
  void SpeakerStatusChangeSignal(bool isAllowed);
  void SeizeRemoteCtlPermissionSignal();
  void UpdateCursorWidgetStatusSignal(const HInputMode& inputMode);
  void ShowSmartBallSignal();
  void CloseSharedUISignal();
  void RefreshNetStatusSignal(int32_t delay);
  void RefreshFPSSignal(int32_t fps);
  void RefreshResolutionSignal(int32_t width, int32_t height);
  void RefreshBandWidthSignal(const std::string& bandData);
  void RefreshColorFormatSignal(const std::string& colorFormat);

public slots:
  void ShowJoinSharedDesktopTip();
  void UpdateInputCtlForAnonymous();
  void ShowJoinerTipsSlot(bool isAdded, const _HJoiner& joiner);
  void UpdateShowRectSlot();
  void UpdateUIJoinerListSlot();
  void RemoveJoinerWidgetSlot(const _HJoiner& joiner);
  void SeizePermissionSuccessSlot(int32_t endPoint);
  void ChangedRemoteCtlStateSlot(const std::string& data);
  void ChangedSpeakerSlot(const std::string& data);
  void MouseReleaseEventSlot(const QPoint& pos);
  // Takes one string, whereas SwitchStatusChangedSignal carries three values. Qt lets a slot
  // accept fewer arguments than the signal sends, so connecting the two directly would compile and
  // deliver just the name.
  void SwitchStatusChangedSlot(const std::string& data);
  void MicrophoneStatusChangedSlot(bool isOpen);
  void VideoStatusChangedSlot(bool isOpen);
  void UpdateNetStatusSlot(int32_t delay);
  void UpdateFPSSlot(int32_t fps);
  void UpdateResolutionSlot(const std::string& resolution);
  void UiQtFullScreenSlot(bool isFullScreen);
  void EndSharedDesktopSlot(bool isSuccess);

private slots:
  void ClickedIndicatorButtonSlot();
  void ClickedSharersButtonSlot();
  void ClickedInviteButtonSlot();
  void ClickedMicroPhoneButtonSlot(bool checked);
  void ClickedSpeakerButtonSlot(bool checked);
  void ClickedVideoButtonSlot(bool checked);
  void ClickedRemoteCtlButtonSlot();
  void ClickedMoreThanButtonSlot();
  void ClickedRemoteCtlPullDownButtonSlot();
  void ClickedMinimizeButtonSlot();
  void ClickedWindowButtonSlot();
  void ClickedQuitButtonSlot();
  void ClickedCancelQuitButtonSlot();
  void ClickedConfirmQuitButtonSlot();
  void UpdateMeetingTime();

protected:
  // Virtual calls made from a base class constructor do not reach these overrides, so the Init
  // steps must be triggered once this class's own constructor is running.
  void InitParameter() override;
  void InitShowText() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitUILayout() override;
  void InitConnect() override;
  void InitOther() override;

  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  static void AddExtrasLayout(QWidget* host, QWidget* widget, const QString& name, const QMargins& margins,
                              const QSize& size);
  // The anchor under a button of a container, in global coordinates.
  static QPoint AnchorUnder(QWidget* container, QWidget* button, bool centre);
  void ShowPopupAt(HUIBaseWidget* target, const QPoint& anchor);
  void SetRemoteCtlClickable(bool clickable);

  // Not a QObject, so Qt's parent-child cleanup can free the child widgets but never this holder.
  Ui_HSharedUI* m_ui;
  int64_t m_meetingSeconds = 0;
  QTimer* m_meetingTimer;
  QLabel* m_numberLabel;
  QPushButton* m_chatPullDownButton;
  QPushButton* m_remoteCtlPullDownButton;
  // HSharedUIAnimation finds open panels by searching the toolbar's descendants for visible
  // HUIBaseWidget objects. A panel parented elsewhere is not found, and the toolbar can then slide
  // away while the pointer is over it.
  HRemoteCtlPullDownWidget* m_remoteCtlPullDownWidget;
  HSynergyListWidget* m_synergyListWidget;
  HSynergyInfoWidget* m_synergyInfoWidget;
  HMoreThanWidget* m_moreThanWidget;
  // HSharedUIAnimation skips a panel with the object name "HIndicatorWidget", so the pointer
  // resting on it does not by itself keep the toolbar open.
  HIndicatorWidget* m_indicatorWidget;
  HPopupTips* m_popupTips;
  HPopupWidget* m_quitPopupWidget;
};

#endif
