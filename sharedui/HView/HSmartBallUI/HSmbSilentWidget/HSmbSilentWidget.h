// The docked form of the floating ball: a thin handle against the screen edge,
// dimmed after a while without the cursor; a click brings the ball back.
#ifndef HSMB_SILENT_WIDGET_H
#define HSMB_SILENT_WIDGET_H

#include <QPushButton>

#include "HSmbDefine.h"
#include "HUIBaseWidget.h"

class HSmbSilentWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmbSilentWidget(QWidget* parent);
  ~HSmbSilentWidget() override;

  bool IsChangeSilentStyleToNoActive();
  void ChangeSilentButtonStyleSheet();
  void ChangeSilentButtonSize();
  QString UIDirectChar() const;
  void UpdatePainterRect(QPainterPath& path) override;

  bool IsNoActive() const { return m_isNoActive; }
  HDirect Direct() const { return m_direct; }
  HWireKitState NetworkState() const { return m_networkState; }
  QPushButton* SilentButton() const { return m_silentButton; }

signals:
  void ShowSmartBallSignal();

public slots:
  void ChangeSilentStyleToNoActiveSlot();
  void ChangeNetworkStateSlot(const HWireKitState& networkState);
  void ChangeSilentDirectSlot(const HDirect& direct);
  void ClickedSilentButtonSlot();

protected:
  void InitParameter() override;
  void InitUISize() override;
  void InitUILayout() override;
  void InitConnect() override;
  void InitStyleSheet() override;
  void enterEvent(QEvent* event) override;

private:
  void SetButtonPicture(const QString& path);

  bool m_isNoActive = false;
  HDirect m_direct = HDIRECT_TOP;
  HWireKitState m_networkState = HWIREKIT_GOOD;
  QPushButton* m_silentButton;
};

#endif
