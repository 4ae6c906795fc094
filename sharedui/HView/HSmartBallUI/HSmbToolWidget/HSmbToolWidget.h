// The ball's row (or column) of round buttons and the panels they open: the
// desktop list, the share configuration, the more menu and two confirmations.
#ifndef HSMB_TOOL_WIDGET_H
#define HSMB_TOOL_WIDGET_H

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdint>
#include <string>
#include <vector>

#include "HPopupWidget.h"
#include "HSmbDefine.h"
#include "HUIBaseWidget.h"

class HSmbDesktopListWidget;
class HSmbMoreThanWidget;
class HSmbShareConfigWidget;

// The accessors return the member pointers themselves, with no null check, so callers act on the
// live widgets and see each later change to them.
class HSmbToolWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  // The values double as positions in m_buttons, because Button() casts them straight to an index.
  // Adding, removing or reordering an entry therefore needs the same change in the order the
  // vector is filled.
  enum HButtonIndex : int {
    SHARE_APP = 0,
    DESKTOP_LIST = 1,
    SHARED_DESKTOP = 2,
    SETTING = 3,
    MORE_THAN = 4,
    MINIMIZE = 5,
    EXIT = 6,
  };

  HSmbToolWidget(int bubbleWidth, QWidget* parent);
  ~HSmbToolWidget() override;

  void ChangeLayout(const HLayoutType& layout);
  void HideMoreThanWidget();
  void AdjustLayoutSize();
  // The popup is passed as const, so this can only work out a position; moving the popup is left
  // to the caller.
  QPoint AdjustPopupWidgetPos(HButtonIndex index, const QWidget* popup);

  HLayoutType LayoutType() const { return m_layoutType; }
  // The index is not range checked: EXIT is 6, so the vector must hold at least seven buttons
  // before this is called with it.
  QPushButton* Button(HButtonIndex index) const { return m_buttons[static_cast<size_t>(index)]; }
  QFrame* Separator() const { return m_frameLine; }
  HSmbShareConfigWidget* ShareConfigWidget() const { return m_shareConfigWidget; }
  HSmbDesktopListWidget* DesktopListWidget() const { return m_desktopListWidget; }
  HSmbMoreThanWidget* MoreThanWidget() const { return m_moreThanWidget; }
  HPopupWidget* DisconnectPopup() const { return m_disconnectPopup; }
  HPopupWidget* TrayPopup() const { return m_trayPopup; }

signals:
  void UpdateDesktopListSignal(const std::string& data);
  void HideSmartBallAllWidgetSignal(bool isHideSmartBall);
  void ShowSharedConfigWidgetSignal();
  void ChangeScreenStatusSignal(bool isFullScreen);

public slots:
  void AddShareAppTraySlot();
  void ChangeScreenStatusSlot(bool isFullScreen);
  void ClickedShareAppTrayButtonSlot();
  void ClickedDesktopListButtonSlot();
  void ClickedSharedDesktopButtonSlot();
  void ClickedSettingButtonSlot();
  void ClickedMoreThanButtonSlot();
  void ClickedMinimizeButtonSlot();
  void ClickedExitButtonSlot();
  void ClickedCancelQuitButtonSlot();
  void ClickedConfirmQuitButtonSlot();

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitConnect() override;
  void InitOther() override;
  void paintEvent(QPaintEvent* event) override;

private:
  void DeleteLayout();
  void HBoxLayoutUI();
  void VBoxLayoutUI();
  // Takes the QLayout base class, so the same code can serve both the QHBoxLayout and the
  // QVBoxLayout.
  void CreateLayout(QLayout* layout);
  void ShowPopup(HPopupWidget* popup, HButtonIndex index);

  int32_t m_bubbleWidth;
  // Matches the row arrangement until ChangeLayout is given another type; both layout pointers
  // below start out null.
  HLayoutType m_layoutType = HLAYOUT_HORIZONTAL;
  QHBoxLayout* m_hBoxLayout = nullptr;
  QVBoxLayout* m_vBoxLayout = nullptr;
  std::vector<QPushButton*> m_buttons;
  // This pointer and the popup and panel pointers below have no default value, so the constructor
  // has to set them before an accessor is used.
  QFrame* m_frameLine;
  HSmbShareConfigWidget* m_shareConfigWidget;
  HSmbDesktopListWidget* m_desktopListWidget;
  HSmbMoreThanWidget* m_moreThanWidget;
  HPopupWidget* m_disconnectPopup;
  HPopupWidget* m_trayPopup;
};

#endif
