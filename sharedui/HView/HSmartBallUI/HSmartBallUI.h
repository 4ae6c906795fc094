// The floating ball: the network-quality bubble and the tool bar in one row or
// column, dragged within the show area; the edge it rests on picks the layout.
#ifndef HSMART_BALL_UI_H
#define HSMART_BALL_UI_H

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cstdint>
#include <string>

#include "HSmbDefine.h"
#include "HUIBaseWidget.h"

class HSmbColorBubble;
class HSmbToolWidget;
class HSmbQOEInfoWidget;

class HSmartBall : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmartBall(QWidget* parent);
  ~HSmartBall() override;

  // Meant to run after a move: it reads the ball's current geometry and rebuilds the layout only
  // when the edge or layout differs from the stored one.
  void UpdateLayoutType();
  void SetQOEInfoWidgetIsShow(bool show);
  void HideSmartBallAllWidgetSlot(bool isHideSmartBall);
  void AdjustSmartBallPos();
  // Rebuilds for the given layout without storing it in m_layoutType; UpdateLayoutType stores it
  // first and then calls this.
  void ChangeLayout(const HLayoutType& layout);

  HDirect Direct() const { return m_direct; }
  HLayoutType LayoutType() const { return m_layoutType; }
  int32_t VerticalHeight() const { return m_verticalHeight; }
  bool IsPressed() const { return m_pressed; }
  HSmbColorBubble* Bubble() const { return m_colorBubble; }
  HSmbToolWidget* ToolWidget() const { return m_toolWidget; }
  HSmbQOEInfoWidget* QOEInfoWidget() const { return m_qoeInfoWidget; }

signals:
  void ChangeSmartBallStatusSignal();
  // Sent at the end of each ChangeLayout with the edge held in m_direct at that moment.
  void ChangeSilentDirectSignal(const HDirect& direct);
  void UpdateDesktopListSignal(const std::string& data);
  void UpdateQOEInfoSignal(const std::string& qoeInfo);
  void ChangeNetworkStateSignal(const HWireKitState& state);
  void AddShareAppTraySignal();

public slots:
  void ChangeScreenStatusSlot(bool isFullScreen);
  void ShowSmartBallSlot();
  void UpdateScreenInfoSlot();
  void ClickColorBubbleSlot();

protected:
  void InitParameter() override;
  void InitUISize() override;
  void InitUILayout() override;
  void InitConnect() override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void DeleteLayout();
  void HBoxLayoutUI();
  void VBoxLayoutUI();
  void CreateLayout(QLayout* layout);
  bool IsRemoteApp();

  // Height of the ball when it was last laid out as a column. While it is still 0, the column test
  // in UpdateLayoutType adds nothing to the plain bottom test.
  int32_t m_verticalHeight = 0;
  HDirect m_direct = HDIRECT_TOP;
  HLayoutType m_layoutType = HLAYOUT_HORIZONTAL;
  // At most one of these two layouts exists; DeleteLayout sets both back to null, so it can run
  // when neither is there.
  QHBoxLayout* m_hBoxLayout = nullptr;
  QVBoxLayout* m_vBoxLayout = nullptr;
  HSmbColorBubble* m_colorBubble;
  HSmbToolWidget* m_toolWidget;
  HSmbQOEInfoWidget* m_qoeInfoWidget;
};

#endif
