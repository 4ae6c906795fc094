// Base of every panel of the plug-in: the construction template, the style
// sheet, the frosted body with its arrow, and dragging inside a move rectangle.
#ifndef HUIBASEWIDGET_H
#define HUIBASEWIDGET_H

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRect>
#include <QWidget>
#include <map>

#include "HSharedUIInfo.h"

// Carries a panel's settings from its derived class to shared painting and dragging code. A
// derived constructor builds its controls first and calls Init last, because virtual calls made
// while this base is still being constructed would not reach the overrides. The Init hooks, empty
// or replaceable, fill the protected fields such as radii, opacity, colours and sizes. A panel
// that replaces a mouse handler without calling the one here also gives up what that handler does
// for dragging.
class HUIBaseWidget : public QWidget {
  Q_OBJECT
public:
  HUIBaseWidget(QWidget* parent, const QString& qssFileName);
  ~HUIBaseWidget() override;

  void Init();

  virtual void SetPosition(const QPoint& point);
  virtual void InitParameter() {}
  virtual void InitShowText() {}
  virtual void InitUISize();
  virtual void InitUIState() {}
  virtual void InitUILayout() {}
  virtual void InitConnect() {}
  virtual void InitProperty() {}
  virtual void InitOther() {}
  virtual void InitStyleSheet();
  virtual void UpdatePainterRect(QPainterPath& path);
  virtual void UpdateMoveRect(const QPoint& pressPoint);

  QRect UIMoveRect() const { return m_moveRect; }
  static void UpdateStyleSheet(QString& styleSheet, const QString& key, const QString& value);
  QPointF VertexPosition() const;
  QObject* MainWindowParent();
  static QImage ExponentialBlur(const QImage& image, int radius);

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

  void DrawBlurBackground(const QPainterPath& path);
  void DrawTriangle(QPainter& painter);
  void UpdateParentWidgetMoveRect(const QPoint& pressPoint);
  void UpdateChildWidgetMoveRect(const QPoint& pressPoint);

  HSharedUIInfo* m_info;
  QString m_qssFileName;
  QString m_styleSheet;
  int m_role;
  HLanguageType m_languageType;
  bool m_isParentWidget = false;
  bool m_showArrow = false;
  int m_arrowDirect = 2;  // 1 left, 2 top, 3 right, 4 bottom
  int m_margin = 0;
  int m_arrowSize = 6;
  double m_arrowRatio = 1.0;
  bool m_drawBody = true;
  int m_xRadius = 4;
  int m_yRadius = 4;
  // Each corner has its own bit, so a sum names several: 1 + 4 = 5 stands for both left corners.
  int m_squareCorners = 0;  // 1 top-left, 2 top-right, 4 bottom-left, 8 bottom-right
  bool m_blurEnabled = true;
  int m_blurRadius = 70;
  double m_opacity = 1.0;
  QColor m_bodyColor{"#2D3038"};
  QColor m_backgroundColor{"#000000"};
  bool m_spanAllScreens = false;
  bool m_moveEnable = false;
  QRect m_moveRect;
  QSize m_defaultSize{0, 0};
  // Sizes for particular languages beside m_defaultSize; HUserConfigWidget enters 400 x 498 for
  // English against its default of 368 x 498.
  std::map<HLanguageType, QSize> m_languageSize;
  bool m_pressed = false;
  QPoint m_pressGlobalPos;
  QPoint m_pressWindowPos;
  QImage* m_backgroundImage;
  QRectF m_bodyRect;

private:
  // The last blurred piece, reused while region, image and radius are unchanged.
  QImage m_blurCache;
  QRect m_blurCacheRegion;
  const QImage* m_blurCacheSource = nullptr;
  qint64 m_blurCacheKey = 0;
  // No real blur has radius -1, so a fresh cache cannot match a request by its radius.
  int m_blurCacheRadius = -1;
};

#endif
