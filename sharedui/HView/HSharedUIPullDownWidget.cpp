/*
 * Builds the small frameless window that stands in for the hidden toolbar and asks for it back. A
 * click on its button, or the pointer staying over it for 300 ms, emits the same
 * StartSharedUIAnimationSignal, which HSharedUIAnimation answers with a slide. Leaving earlier
 * stops the timer.
 */
#include "HSharedUIPullDownWidget.h"

#include <QApplication>

void Ui_HSharedUIPullDownWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSharedUIPullDownWidget");
  form->resize(94, 20);
  form->setWindowTitle(QApplication::translate("HSharedUIPullDownWidget", "HSharedUIPullDownWidget"));
  horizontalLayout = new QHBoxLayout(form);
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(0);
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  sharedUIPullDownButton = new QPushButton(form);
  sharedUIPullDownButton->setObjectName("sharedUIPullDownButton");
  sharedUIPullDownButton->setMinimumSize(46, 10);
  sharedUIPullDownButton->setMaximumSize(46, 10);
  sharedUIPullDownButton->setCheckable(true);
  sharedUIPullDownButton->setChecked(true);
  horizontalLayout->addWidget(sharedUIPullDownButton);
}

HSharedUIPullDownWidget::HSharedUIPullDownWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSharedUI.qss")),
      m_ui(new Ui_HSharedUIPullDownWidget),
      m_hoverTimer(new QTimer(this))
{
  // The button has to exist before InitConnect can connect it, so the widgets are built ahead of
  // Init().
  m_ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HSharedUIPullDownWidget::~HSharedUIPullDownWidget()
{
  // The holder is not a QObject and has to be deleted by hand; the button and layout belong to
  // this widget through Qt parenting.
  delete m_ui;
  delete m_hoverTimer;
}

void HSharedUIPullDownWidget::InitParameter()
{
  m_isParentWidget = true;
  m_drawBody = false;
  m_xRadius = 5;
  m_yRadius = 5;
  m_squareCorners = 3;
  m_defaultSize = QSize(46, 10);
}

void HSharedUIPullDownWidget::InitUILayout()
{
  const QRect show = m_info->ShowRect();
  // Centres the handle on the top edge: a show rectangle 1920 wide and a handle 94 wide leave 913
  // on the left.
  move(show.left() + (show.width() - width()) / 2, show.top());
}

void HSharedUIPullDownWidget::InitConnect()
{
  connect(m_ui->sharedUIPullDownButton, &QPushButton::clicked, this,
          &HSharedUIPullDownWidget::ClickedSharedUIPullDownButtonSlot);
}

void HSharedUIPullDownWidget::InitOther()
{
  m_hoverTimer->setSingleShot(true);
  m_hoverTimer->setInterval(300);
  connect(m_hoverTimer, &QTimer::timeout, this, &HSharedUIPullDownWidget::StartSharedUIAnimationSignal);
}

void HSharedUIPullDownWidget::ClickedSharedUIPullDownButtonSlot() { emit StartSharedUIAnimationSignal(); }

void HSharedUIPullDownWidget::enterEvent(QEvent* event)
{
  m_hoverTimer->start();
  HUIBaseWidget::enterEvent(event);
}

void HSharedUIPullDownWidget::leaveEvent(QEvent* event)
{
  m_hoverTimer->stop();
  HUIBaseWidget::leaveEvent(event);
}
