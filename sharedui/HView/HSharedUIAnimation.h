// Slides the collaboration toolbar up out of sight a moment after the pointer
// has left it, and back down when its pull-down handle asks.
#ifndef HSHAREDUIANIMATION_H
#define HSHAREDUIANIMATION_H

#include <QObject>
#include <QPoint>
#include <QPropertyAnimation>
#include <QRect>
#include <QTimer>

class HSharedUI;
class HSharedUIPullDownWidget;

class HSharedUIAnimation : public QObject {
  Q_OBJECT
public:
  HSharedUIAnimation(HSharedUI* sharedUI, HSharedUIPullDownWidget* pullDown, QObject* parent);
  ~HSharedUIAnimation() override;

  bool IsSharedUIRegionInside(const QPoint& point);

  bool IsHidden() const { return m_isHidden; }
  bool IsAnimating() const { return m_isAnimating; }
  bool IsHideDelayRunning() const { return m_timer->isActive(); }
  QPropertyAnimation* Animation() const { return m_animation; }
  QRect SharedUIRect() const { return m_sharedUIRect; }

public slots:
  void MouseMoveEventSlot(const QPoint& point);
  void StartSharedUIAnimation();
  void SharedUIAnimationFinishSlot();
  void UpdateUIRectSlot(const QRect& rect);

private:
  void Init();

  bool m_isAnimating = false;
  bool m_isHidden = false;
  QRect m_sharedUIRect{QPoint(0, 0), QPoint(1919, 19)};
  HSharedUI* m_sharedUI;
  HSharedUIPullDownWidget* m_pullDownWidget;
  QTimer* m_timer;
  QPropertyAnimation* m_animation;
};

#endif
