/*
 * Provides the common base of the panels: a fixed sequence of set-up steps, a blurred background
 * with a tinted body and optional arrow, and dragging within limits. A derived panel creates its
 * children and then calls Init, which runs the virtual steps. Each paint builds the outline, fills
 * it from a cached blur of the shared background image, then draws the body over it. A drag
 * computes its limits once, on the press, and each move is clamped to them.
 */
#include "HUIBaseWidget.h"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>

#include <mutex>

#include "SkyConfig.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HUIBaseWidget"
#include "HSharedLog.h"

namespace {

// The panels' style sheets name "Microsoft YaHei", which Linux machines do not
// have; the generic fallback is far wider and cuts the captions sized for it.
// WenQuanYi Micro Hei is a Hei face of close Latin widths with the Chinese glyphs.
void SubstituteThePanelsFont()
{
  // The substitution applies to the whole process, so one run is enough, however many panels are
  // made.
  static std::once_flag once;
  std::call_once(once, [] {
    const QString family = QStringLiteral("Microsoft YaHei");
    if (QFontDatabase().hasFamily(family)) return;
    QFont::insertSubstitution(family, QStringLiteral("WenQuanYi Micro Hei"));
  });
}

}  // namespace

// The comma expression puts the font substitution ahead of the QWidget base. Members are
// initialised in declaration order, so m_info must be declared before those read from it. Role,
// language and background image are read once here.
HUIBaseWidget::HUIBaseWidget(QWidget* parent, const QString& qssFileName)
    : QWidget((SubstituteThePanelsFont(), parent)),
      m_info(HSharedUIInfo::GetInstance()),
      m_qssFileName(qssFileName),
      m_role(m_info->Role()),
      m_languageType(m_info->CurrentLanguageType()),
      m_backgroundImage(m_info->BackgroundImage())
{
  setCursor(Qt::ArrowCursor);
}

HUIBaseWidget::~HUIBaseWidget() = default;

// The order matters: InitParameter sets the default size that InitUISize applies, and later steps
// may rely on the final width. Derived constructors call this after creating their children.
void HUIBaseWidget::Init()
{
  InitParameter();
  InitUISize();
  InitUILayout();
  InitShowText();
  InitProperty();
  InitConnect();
  InitUIState();
  InitOther();
  InitStyleSheet();
}

// A size listed for the language wins over the default; if the default is empty too, the widget
// keeps its size.
void HUIBaseWidget::InitUISize()
{
  const auto it = m_languageSize.find(m_languageType);
  if (it != m_languageSize.end()) {
    setFixedSize(it->second);
    return;
  }
  if (m_defaultSize.width() >= 1 && m_defaultSize.height() >= 1) {
    HSLOG(HLOG_INFO, "%s of the language(%d) is not set, Use the UI default size(%d, %d).",
          objectName().toUtf8().constData(), static_cast<int>(m_languageType), m_defaultSize.width(),
          m_defaultSize.height());
    setFixedSize(m_defaultSize);
  }
}

void HUIBaseWidget::InitStyleSheet()
{
  m_styleSheet = m_info->GetStyleSheet(QStringLiteral(":/qss/") + m_qssFileName);
  // Setting the same sheet again would restyle every child for nothing; so would
  // a copy of the sheet an enclosing panel already carries (a list's cards),
  // which reaches this widget anyway.
  if (styleSheet() == m_styleSheet) return;
  // An empty sheet skips this search, since it would match any ancestor without a sheet and the
  // widget's old sheet would not be cleared.
  for (QWidget* up = parentWidget(); up != nullptr && !m_styleSheet.isEmpty(); up = up->parentWidget())
    if (up->styleSheet() == m_styleSheet) return;
  setStyleSheet(m_styleSheet);
}

// Replaces the entry from the key through its semicolon, or appends it when the key is absent. The
// value brings its own colon and semicolon: "color" with ":blue;" turns "color:red;width:5;" into
// "color:blue;width:5;".
void HUIBaseWidget::UpdateStyleSheet(QString& styleSheet, const QString& key, const QString& value)
{
  const int i = styleSheet.indexOf(key + QLatin1Char(':'), 0, Qt::CaseSensitive);
  if (i < 0) {
    styleSheet.append(key + value);
    return;
  }
  const int j = styleSheet.indexOf(QLatin1Char(';'), i);
  // An entry left open runs to the end of the text.
  const int end = j < 0 ? styleSheet.size() - 1 : j;
  styleSheet.replace(i, end - i + 1, key + value);
}

// Gives the arrow's tip in widget coordinates, or the body's top-left corner without an arrow.
// Width 200, margin 10, arrow size 6, ratio 0.5 and direction 2 give (100, 4).
QPointF HUIBaseWidget::VertexPosition() const
{
  const double w = width(), h = height(), m = m_margin, s = m_arrowSize, r = m_arrowRatio;
  if (m_showArrow) {
    switch (m_arrowDirect) {
      case 1: return QPointF(m - s, h * r);
      case 2: return QPointF(w * r, m - s);
      case 3: return QPointF(w - s, h * r);
      case 4: return QPointF(w * r, h - s);
      default: break;
    }
  }
  return QPointF(m, m);
}

// Moves the widget so that its tip lands on the point: for a tip at (100, 4) and a point of (500,
// 300) it moves to (400, 296).
void HUIBaseWidget::SetPosition(const QPoint& point)
{
  const QPointF tip = VertexPosition();
  move(static_cast<int>(point.x() - tip.x()), static_cast<int>(point.y() - tip.y()));
}

// Climbs to the topmost QObject, which is the widget itself if it has no parent. The result need
// not be a widget, so callers cast it and handle null.
QObject* HUIBaseWidget::MainWindowParent()
{
  QObject* o = this;
  while (o->parent() != nullptr) o = o->parent();
  return o;
}

QImage HUIBaseWidget::ExponentialBlur(const QImage& image, int radius)
{
  // Blurring premultiplied pixels keeps the colour of transparent ones from bleeding into their
  // neighbours. The non-const bits() below detaches shared data, so the caller's image stays
  // unchanged.
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (out.isNull() || out.bits() == nullptr) return out;
  HForestedGlass::ExpBlur(out.bits(), out.width(), out.height(), out.bytesPerLine(), radius);
  return out;
}

// Also sets m_bodyRect, which the later drawing steps use, so it must run first in a paint.
void HUIBaseWidget::UpdatePainterRect(QPainterPath& path)
{
  const int w = width(), h = height(), m = m_margin;
  m_bodyRect = QRectF(m, m, w - 2 * m, h - 2 * m);
  // Winding fill joins the corner squares with the rounded body; odd-even filling would leave
  // holes where they overlap.
  path.setFillRule(Qt::WindingFill);
  path.addRoundedRect(m_bodyRect, m_xRadius, m_yRadius, Qt::AbsoluteSize);
  // One bit per corner: 1 top left, 2 top right, 4 bottom left, 8 bottom right. A value of 12
  // squares off both bottom corners.
  if (m_squareCorners & 1) path.addRect(0, 0, m_xRadius, m_yRadius);
  if (m_squareCorners & 2) path.addRect(w - m_xRadius, 0, m_xRadius, m_yRadius);
  if (m_squareCorners & 4) path.addRect(0, h - m_yRadius, m_xRadius, m_yRadius);
  if (m_squareCorners & 8) path.addRect(w - m_xRadius, h - m_yRadius, m_xRadius, m_yRadius);
}

void HUIBaseWidget::DrawBlurBackground(const QPainterPath& path)
{
  QRect region;
  if (m_isParentWidget) {
    region = geometry();
  } else {
    QWidget* top = qobject_cast<QWidget*>(MainWindowParent());
    const QPoint at = top != nullptr ? top->mapFromGlobal(pos()) : pos();
    region = QRect(at, size());
  }
  QImage piece;
  if (m_backgroundImage != nullptr && !m_backgroundImage->isNull() && m_blurEnabled) {
    // A region outside the image gives no piece; the plain colour stands in.
    if (m_backgroundImage->rect().intersects(region)) {
      // The blur is redone only when image, content, region or radius differs. cacheKey() changes
      // when the pixels are modified, which the pointer alone would not show.
      if (m_blurCacheSource != m_backgroundImage || m_blurCacheKey != m_backgroundImage->cacheKey() ||
          m_blurCacheRegion != region || m_blurCacheRadius != m_blurRadius || m_blurCache.isNull()) {
        m_blurCache = ExponentialBlur(m_backgroundImage->copy(region), m_blurRadius);
        m_blurCacheSource = m_backgroundImage;
        m_blurCacheKey = m_backgroundImage->cacheKey();
        m_blurCacheRegion = region;
        m_blurCacheRadius = m_blurRadius;
      }
      piece = m_blurCache;
    }
  }
  if (piece.isNull()) {
    // At least one pixel in size, because an empty QImage is null and could not be filled or
    // drawn.
    piece = QImage(region.size().expandedTo(QSize(1, 1)), QImage::Format_RGBA8888);
    piece.fill(m_backgroundColor);
  }
  QPainter painter(this);
  painter.setClipping(true);
  painter.setClipPath(path, Qt::ReplaceClip);
  painter.drawImage(m_bodyRect, piece, QRectF(0, 0, piece.width(), piece.height()));
}

// The tips must stay equal to those in VertexPosition, or SetPosition would aim beside the drawn
// arrow. The base lies on the body's edge and is twice the arrow size wide.
void HUIBaseWidget::DrawTriangle(QPainter& painter)
{
  const double w = width(), h = height(), m = m_margin, s = m_arrowSize, r = m_arrowRatio;
  QPointF p[3];
  switch (m_arrowDirect) {
    case 1: p[0] = {m, h * r - s}; p[1] = {m - s, h * r}; p[2] = {m, h * r + s}; break;
    case 2: p[0] = {w * r - s, m}; p[1] = {w * r, m - s}; p[2] = {w * r + s, m}; break;
    case 3: p[0] = {w - m, h * r - s}; p[1] = {w - s, h * r}; p[2] = {w - m, h * r + s}; break;
    case 4: p[0] = {w * r - s, h - m}; p[1] = {w * r, h - s}; p[2] = {w * r + s, h - m}; break;
    default: return;
  }
  painter.drawPolygon(p, 3, Qt::OddEvenFill);
}

void HUIBaseWidget::paintEvent(QPaintEvent*)
{
  QPainterPath path;
  UpdatePainterRect(path);
  // Uses a painter of its own that ends on return, before the next one is opened; a widget takes
  // only one active painter at a time.
  DrawBlurBackground(path);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_bodyColor);
  // Applies to the body and arrow alone; the background below is already painted at full opacity.
  painter.setOpacity(m_opacity);
  if (m_drawBody) painter.drawRoundedRect(m_bodyRect, m_xRadius, m_yRadius, Qt::AbsoluteSize);
  if (m_showArrow) DrawTriangle(painter);
}

void HUIBaseWidget::mousePressEvent(QMouseEvent* event)
{
  if (event == nullptr || event->button() != Qt::LeftButton || !m_moveEnable) return;
  m_pressed = true;
  m_pressGlobalPos = event->screenPos().toPoint();
  m_pressWindowPos = frameGeometry().topLeft();
  // The limits are worked out once per drag and hold until the next press.
  UpdateMoveRect(m_pressGlobalPos);
}

void HUIBaseWidget::mouseMoveEvent(QMouseEvent* event)
{
  if (!m_moveEnable || event == nullptr || !m_pressed) return;
  // The panel follows the cursor's offset from the press: pressed at (500, 300) with the window at
  // (400, 200), a cursor at (520, 290) gives (420, 190).
  QPoint p = event->globalPos() - m_pressGlobalPos + m_pressWindowPos;
  if (p.x() < m_moveRect.left()) p.setX(m_moveRect.left());
  if (p.y() < m_moveRect.top()) p.setY(m_moveRect.top());
  // Checked after left and top, so for a panel larger than the limits the right and bottom edges
  // win. QRect::right() is left + width - 1: limits 1920 wide from 0 and a panel of 331 give at
  // most x = 1588.
  if (p.x() + width() > m_moveRect.right()) p.setX(m_moveRect.right() - width());
  if (p.y() + height() > m_moveRect.bottom()) p.setY(m_moveRect.bottom() - height());
  move(p);
}

void HUIBaseWidget::mouseReleaseEvent(QMouseEvent*)
{
  m_pressed = false;
}

// Sets a default rectangle first; the helpers overwrite it only in the cases they handle.
void HUIBaseWidget::UpdateMoveRect(const QPoint& pressPoint)
{
  const QPoint offset = m_info->IsMultiScreenDisplay() ? m_info->LeftmostScreenPos() : QPoint(0, 0);
  m_moveRect = m_info->ShowRect().translated(offset);
  if (m_isParentWidget) {
    UpdateParentWidgetMoveRect(pressPoint);
  } else {
    UpdateChildWidgetMoveRect(pressPoint);
  }
}

void HUIBaseWidget::UpdateParentWidgetMoveRect(const QPoint&)
{
  if (m_info->IsMultiScreenDisplay() && m_info->IsFullScreen() && m_spanAllScreens) {
    const tagHSharedScreenInfo info = m_info->ScreenInfo();
    m_moveRect = QRect(0, 0, info.screenRect.w, info.screenRect.h);
  }
}

void HUIBaseWidget::UpdateChildWidgetMoveRect(const QPoint& pressPoint)
{
  const QRect show = m_info->ShowRect();
  QWidget* top = qobject_cast<QWidget*>(MainWindowParent());
  const QPoint tl = top != nullptr ? top->mapToGlobal(show.topLeft()) : show.topLeft();
  const QPoint br = top != nullptr ? top->mapToGlobal(show.bottomRight()) : show.bottomRight();
  const QPoint leftmost = m_info->LeftmostScreenPos();
  const bool multi = m_info->IsMultiScreenDisplay();
  if (!m_info->IsFullScreen()) {
    // Built from two mapped corners, so the rectangle is in global coordinates before the shift by
    // the leftmost screen.
    m_moveRect = QRect(tl, br).translated(leftmost);
    return;
  }
  const tagHSharedScreenInfo info = m_info->ScreenInfo();
  if (!multi) {
    // The count is capped so that the loop never goes beyond kHSharedMaxScreens entries.
    const int n = std::min(info.count, kHSharedMaxScreens);
    for (int k = 0; k < n; ++k) {
      const auto& d = info.details[k];
      const QRect r(d.x, d.y, d.w, d.h);
      // The screen under the cursor at the press limits the whole drag; if none contains it, the
      // default from UpdateMoveRect stays.
      if (r.contains(pressPoint)) {
        m_moveRect = r;
        return;
      }
    }
    return;
  }
  if (m_spanAllScreens) m_moveRect = QRect(leftmost, QSize(info.screenRect.w, info.screenRect.h));
}
