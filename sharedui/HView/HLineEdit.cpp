/*
 * Paints an icon and a placeholder over the normal QLineEdit drawing and places both from the
 * current alignment. Gaining focus aligns the content left and switches to the focus icon; losing
 * it restores the centred look only if the field is empty. IconX is the common base of IconRect
 * and PlaceholderRect, so icon and placeholder move together.
 */
#include "HLineEdit.h"

#include <QPainter>

#include "HSharedMsgProcess.h"
#include "HUIBaseWidget.h"

HLineEdit::HLineEdit(QWidget* parent) : QLineEdit(parent) {}

HLineEdit::~HLineEdit() = default;

void HLineEdit::SetIcon(const QIcon& normal, const QIcon& focus)
{
  m_icons[0] = normal;
  // Without a focus image the normal one serves both states.
  m_icons[1] = focus.isNull() ? normal : focus;
  m_currentIcon = normal;
}

void HLineEdit::SetPaddingMargins(int left, int top, int right, int bottom)
{
  QString sheet = styleSheet();
  // Style sheets order padding top, right, bottom, left, unlike the parameters: (8, 2, 6, 3) gives
  // ": 2px 6px 3px 8px;".
  const QString value = QString(": %1px %2px %3px %4px;").arg(top).arg(right).arg(bottom).arg(left);
  m_paddingLeft = left;
  m_paddingTop = top;
  m_paddingRight = right;
  m_paddingBottom = bottom;
  HUIBaseWidget::UpdateStyleSheet(sheet, "padding", value);
  setStyleSheet(sheet);
  // The spacing is read here, so SetIconWithTextSpacing has to be called first to affect the text
  // margins.
  setTextMargins(left + m_iconTextSpacing, top, right, bottom);
}

void HLineEdit::focusInEvent(QFocusEvent*)
{
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_currentIcon = m_icons[1];
  update();
  // Only the disable form: the owning panel gives the keyboard back.
  HSharedMsgProcess::GetInstance()->NotifyInputSetEnable(false);
}

void HLineEdit::focusOutEvent(QFocusEvent*)
{
  // A field with text keeps its left alignment and focus icon.
  if (!text().isEmpty()) return;
  setAlignment(Qt::AlignCenter);
  m_currentIcon = m_icons[0];
  update();
}

int HLineEdit::IconX(int contentWidth) const
{
  const Qt::Alignment h = alignment() & Qt::AlignHorizontal_Mask;
  int x = 0;
  if (h == Qt::AlignLeft) {
    x = m_paddingLeft;
  } else if (h == Qt::AlignRight) {
    x = width() - m_iconSize.width() - m_paddingRight;
  } else if (h == Qt::AlignHCenter) {
    // Centres icon, gap and content as one block: width 200, content 64, icon 16 and gap 4 give
    // 58, and PlaceholderRect then starts at 58+16+4 = 78.
    x = (width() - contentWidth - m_iconSize.width() - m_iconTextSpacing) / 2;
  }
  // Content wider than the field would give a negative x; the left padding is the lower bound.
  return std::max(x, m_paddingLeft);
}

QRect HLineEdit::IconRect(int contentWidth) const
{
  return QRect(IconX(contentWidth), (height() - m_iconSize.height()) / 2, m_iconSize.width(), m_iconSize.height());
}

QRect HLineEdit::PlaceholderRect(int w, int h) const
{
  const int x = m_currentIcon.isNull() ? 0 : IconX(w) + m_iconSize.width() + m_iconTextSpacing;
  return QRect(x, (height() - h) / 2, w, h);
}

void HLineEdit::paintEvent(QPaintEvent* event)
{
  // The base class paints first, otherwise its background would cover the icon and placeholder.
  QLineEdit::paintEvent(event);
  QPainter painter(this);
  const QFontMetrics fm = painter.fontMetrics();
  const int t = fm.horizontalAdvance(text());
  const int ph = fm.horizontalAdvance(m_placeholderText);
  if (!m_currentIcon.isNull()) {
    m_currentIcon.paint(&painter, IconRect(t + ph), Qt::AlignCenter, QIcon::Normal, QIcon::Off);
  }
  if (!m_placeholderText.isEmpty() && text().isEmpty()) {
    painter.setPen(m_placeholderColor.isValid() ? m_placeholderColor
                                                : palette().color(QPalette::Current, QPalette::PlaceholderText));
    painter.setFont(font());
    painter.drawText(PlaceholderRect(ph, fm.height() + 1), static_cast<int>(alignment()), m_placeholderText);
  }
}
