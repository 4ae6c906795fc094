/*
 * Makes the badge and drives its tip bubble. The constructor cuts the name and calls Init, which
 * creates the bubble if tips are wanted and picks the size by role. Enter and leave events then
 * show and hide that bubble, unless its text is empty.
 */
#include "HLabelWidget.h"

HLabelWidget::HLabelWidget(QString name, QWidget* parent, bool hasTips, HRoles role, QString tipsText)
    : QLabel(parent), m_hasTips(hasTips), m_labelRole(role), m_tipsText(std::move(tipsText))
{
  // Characters, not UTF-16 units: a name outside the basic plane keeps whole characters.
  const QVector<uint> ucs4 = name.toUcs4();
  // "Maria" becomes "Mar"; the minimum keeps a shorter name from being read past its end.
  setText(QString::fromUcs4(ucs4.constData(), std::min(3, ucs4.size())));
  setObjectName("HLabelWidget");
  Init();
}

HLabelWidget::~HLabelWidget()
{
  // The bubble is created without a parent, so no Qt parent frees it. Without tips the pointer is
  // null and delete does nothing.
  delete m_tipsWidget;
}

void HLabelWidget::Init()
{
  setAlignment(Qt::AlignCenter);
  if (m_hasTips) {
    m_tipsWidget = new HTipsWidget(nullptr);
    m_tipsWidget->SetContent(m_tipsText, QColor("#C9C9CC"));
  }
  QString rule = "#HLabelWidget{border:0px;border-radius:4px;font-size:12px;font-family:\"Microsoft YaHei\";"
                 "color:#FFFFFF;";
  if (m_labelRole == HROLE_PUBLISHER) {
    rule += "margin-right:10px;}";
    setStyleSheet(rule);
    // The 10 pixel right margin comes out of the 54, leaving the same 44 pixels the other roles
    // get.
    setFixedSize(54, 25);
  } else {
    rule += "}";
    setStyleSheet(rule);
    setFixedSize(44, 25);
  }
}

void HLabelWidget::SetToolTips(const QString& text)
{
  // Without tips there is no bubble to write to, so the text is dropped.
  if (!m_hasTips) return;
  m_tipsText = text;
  m_tipsWidget->SetContent(m_tipsText, QColor("#C9C9CC"));
}

void HLabelWidget::SetBackground(const QString& colour)
{
  setStyleSheet(QString("#HLabelWidget{background-color:%1;}").arg(colour) + styleSheet());
}

void HLabelWidget::enterEvent(QEvent*)
{
  if (!m_hasTips || m_tipsWidget->IsEmpty()) return;
  const QPoint o = mapToGlobal(QPoint(0, 0));
  // Three quarters across and below the badge: at 54 by 25 the offsets are 13*3 = 39 and 12*3 =
  // 36, which is 11 pixels under the lower edge.
  const QPoint p(o.x() + (width() / 4) * 3, o.y() + (height() / 2) * 3);
  m_tipsWidget->SetPosition(p);
  m_tipsWidget->show();
}

void HLabelWidget::leaveEvent(QEvent*)
{
  if (m_hasTips && !m_tipsWidget->IsEmpty()) m_tipsWidget->hide();
}
