/*
 * Shows one checkable thumbnail button for each screen image and remembers the index of the one
 * clicked last. The constructor takes the images over before Init, because the layout step builds
 * the buttons from them and sizes the window by them. Clicking a thumbnail changes just the
 * remembered index; confirming writes it to the shared collaboration info and then notifies the
 * display and platform sides. Cancelling and confirming both end in close(), so the closing signal
 * is sent either way.
 */
#include "HSelectScreenWidget.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QSpacerItem>
#include <algorithm>

#include "HSharedMsgProcess.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HSelectScreenWidget"
#include "HSharedLog.h"

void Ui_HSelectScreenWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSelectScreenWidget");
  form->setEnabled(true);
  form->resize(693, 337);
  form->setMinimumSize(0, 0);
  form->setMaximumSize(16777215, 16777215);
  form->setWindowTitle(QCoreApplication::translate("HSelectScreenWidget", "Form"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(28, 28, 28, 28);

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  int l, t, r, b;
  // Reads the margins the layout has now, so that the next line can change the bottom one alone.
  horizontalLayout->getContentsMargins(&l, &t, &r, &b);
  horizontalLayout->setContentsMargins(l, t, r, 20);
  titleLabel = new QLabel(form);
  titleLabel->setObjectName("titleLabel");
  QFont font;
  font.setFamily(QString::fromUtf8("\xe5\xbe\xae\xe8\xbd\xaf\xe9\x9b\x85\xe9\xbb\x91"));
  font.setPointSize(14);
  titleLabel->setFont(font);
  titleLabel->setTextFormat(Qt::AutoText);
  horizontalLayout->addWidget(titleLabel);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  closeButton = new QPushButton(form);
  closeButton->setObjectName("closeButton");
  closeButton->setMinimumSize(16, 16);
  closeButton->setMaximumSize(16, 16);
  closeButton->setFocusPolicy(Qt::NoFocus);
  closeButton->setContextMenuPolicy(Qt::NoContextMenu);
  closeButton->setIcon(QIcon("../../resource/image/select_screen_close.png"));
  closeButton->setAutoDefault(false);
  horizontalLayout->addWidget(closeButton);
  verticalLayout->addLayout(horizontalLayout);

  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  textLabel = new QLabel(form);
  textLabel->setObjectName("textLabel");
  horizontalLayout2->addWidget(textLabel);
  verticalLayout->addLayout(horizontalLayout2);

  horizontalLayout3 = new QHBoxLayout();
  horizontalLayout3->setObjectName("horizontalLayout3");
  horizontalLayout3->setSpacing(12);
  horizontalLayout3->setSizeConstraint(QLayout::SetDefaultConstraint);
  horizontalLayout3->getContentsMargins(&l, &t, &r, &b);
  // Drops the left and right margins, so the thumbnails start and end at the outer layout's own
  // margin.
  horizontalLayout3->setContentsMargins(0, t, 0, b);
  verticalLayout->addLayout(horizontalLayout3);

  horizontalLayout4 = new QHBoxLayout();
  horizontalLayout4->setObjectName("horizontalLayout4");
  horizontalLayout4->setSpacing(12);
  horizontalLayout4->getContentsMargins(&l, &t, &r, &b);
  horizontalLayout4->setContentsMargins(l, 28, 8, b);
  horizontalLayout4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  cancelButton = new QPushButton(form);
  cancelButton->setObjectName("cancelButton");
  cancelButton->setMinimumSize(64, 32);
  cancelButton->setMaximumSize(64, 32);
  horizontalLayout4->addWidget(cancelButton);
  confirmButton = new QPushButton(form);
  confirmButton->setObjectName("confirmButton");
  confirmButton->setMinimumSize(64, 32);
  confirmButton->setMaximumSize(64, 32);
  horizontalLayout4->addWidget(confirmButton);
  verticalLayout->addLayout(horizontalLayout4);
  // Item 2 is the thumbnail row, after the title (0) and the text (1), so spare height goes there
  // and not to the button row (3).
  verticalLayout->setStretch(2, 1);
}

// The vector always has kHSharedMaxScreens entries, null where no image was given, so any index
// below UsedCount() is valid.
HSelectScreenWidget::HSelectScreenWidget(int screenCount, void** screenImages, QWidget* parent)
    : HUIBaseWidget(parent, "HSelectScreenWidget.qss"),
      m_ui(new Ui_HSelectScreenWidget),
      m_indexId(0),
      m_screenCount(screenCount),
      m_screenImages(kHSharedMaxScreens, nullptr)
{
  const int n = UsedCount();
  // A null array leaves every entry null. The void pointers must really point to QImage objects
  // made with new, since the cast cannot check this and the destructor deletes them.
  for (int i = 0; i < n && screenImages != nullptr; ++i) m_screenImages[i] = static_cast<QImage*>(screenImages[i]);
  m_ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HSelectScreenWidget::~HSelectScreenWidget()
{
  delete m_ui;
  const int n = UsedCount();
  // Deleting a null entry does nothing. The buttons hold pixmaps converted from the images, so
  // they do not need the images any more.
  for (int i = 0; i < n; ++i) delete m_screenImages[i];
  m_screenImages.clear();
}

int HSelectScreenWidget::UsedCount() const
{
  // Keeps loops inside the vector: a count of -1 gives 0, and one above kHSharedMaxScreens gives
  // kHSharedMaxScreens.
  return std::clamp(m_screenCount, 0, kHSharedMaxScreens);
}

void HSelectScreenWidget::InitParameter()
{
  m_isParentWidget = true;
  m_xRadius = 8;
  m_yRadius = 8;
  m_opacity = 0.6;
}

// Builds the thumbnails, adds up the window size on the way and then centres the window. Two
// images of 200 by 112 give 28 + 28 + 12 * 2 + 400 = 480 wide and 112 + 190 = 302 high.
void HSelectScreenWidget::InitUILayout()
{
  m_group = new QButtonGroup(this);
  m_group->setExclusive(true);
  const int n = UsedCount();
  int l, t, r, b;
  m_ui->verticalLayout->getContentsMargins(&l, &t, &r, &b);
  int width = l + r + m_ui->horizontalLayout3->spacing() * n;
  int tallest = 0;
  for (int i = 0; i < n; ++i) {
    const QImage* image = m_screenImages[i];
    if (image == nullptr) {
      HSLOG(HLOG_ERROR, "screen[%d] image is nullptr!", i);
      // The index still advances, and the spacing for this screen stays counted in the width.
      continue;
    }
    auto* button = new QPushButton();
    button->setObjectName("screenButton");
    // Stores the screen's own index rather than the button's place in the row, so a skipped image
    // does not shift the numbers: if screen 1 has no image, the next button still reports 2.
    button->setProperty("indexId", i);
    button->setAutoExclusive(true);
    button->setCheckable(true);
    // Matches m_indexId, which starts at 0, so confirming without a click shares the screen shown
    // as checked.
    button->setChecked(i == 0);
    connect(button, &QPushButton::clicked, this, &HSelectScreenWidget::ClickedSelectScreenButtonSlot);
    m_group->addButton(button);
    m_ui->horizontalLayout3->addWidget(button);
    button->setIcon(QIcon(QPixmap::fromImage(*image)));
    button->setIconSize(image->size());
    // Leaves 4 pixels on each side of the icon.
    button->setFixedSize(image->width() + 8, image->height() + 8);
    width += image->width();
    tallest = std::max(tallest, image->height());
  }
  setFixedSize(width, tallest + 190);
  const QRect show = m_info->ShowRect();
  // Must follow setFixedSize, as it reads the final size. QRect::right() is left + width - 1,
  // hence the 1 taken from the window's size too: for an area 1920 wide from 0 and a window 480
  // wide, (1919 - 479) / 2 = 720.
  move(show.left() + (show.right() - show.left() - (this->width() - 1)) / 2,
       show.top() + (show.bottom() - show.top() - (height() - 1)) / 2);
}

void HSelectScreenWidget::InitShowText()
{
  const char* sec = "HSelectScreenWidget";
  m_ui->titleLabel->setText(m_info->Text("multiScreenSelect", sec));
  m_ui->textLabel->setText(m_info->Text("sharedScreen", sec));
  m_ui->cancelButton->setText(m_info->Text("cancel", sec));
  m_ui->confirmButton->setText(m_info->Text("ok", sec));
}

void HSelectScreenWidget::InitConnect()
{
  connect(m_ui->closeButton, &QPushButton::clicked, this, &HSelectScreenWidget::ClickedCloseButtonSlot);
  connect(m_ui->cancelButton, &QPushButton::clicked, this, &HSelectScreenWidget::ClickedCloseButtonSlot);
  connect(m_ui->confirmButton, &QPushButton::clicked, this, &HSelectScreenWidget::ClickedConfirmButtonSlot);
}

void HSelectScreenWidget::InitUIState()
{
  // Starts hidden; whoever creates the window decides when to show it.
  hide();
}

void HSelectScreenWidget::ClickedSelectScreenButtonSlot()
{
  // sender() is the clicked thumbnail. If the slot is called directly there is no sender, and the
  // earlier choice stays.
  if (auto* button = qobject_cast<QPushButton*>(sender())) m_indexId = button->property("indexId").toInt();
  update();
}

void HSelectScreenWidget::ClickedCloseButtonSlot()
{
  // Leaves without storing or announcing the choice; closeEvent still reports that the window has
  // gone.
  close();
}

void HSelectScreenWidget::ClickedConfirmButtonSlot()
{
  HSLOG(HLOG_INFO, "Current SharedDesktop indexId: %d", m_indexId);
  // Works on a copy, so the choice takes effect only with SetCollaborationInfo below.
  _HCollaborationInfo info = m_info->CollaborationInfo();
  info.sharedScreenId = m_indexId;
  const tagHSharedScreenInfo screens = m_info->ScreenInfo();
  for (int i = 0; i < kHSharedMaxScreens; ++i) info.screenDetails[i] = screens.details[i];
  m_info->UpdateShowRect(m_indexId);
  m_info->SetCollaborationInfo(info);
  // Sent after the rectangle and the collaboration info are stored, so that a receiver reading
  // them finds the newly chosen screen.
  HSharedMsgProcess::GetInstance()->NotifyDisplaySelectScreen(m_indexId);
  HSharedMsgProcess::GetInstance()->NotifyPlatformSendSharedInfo();
  close();
}

void HSelectScreenWidget::closeEvent(QCloseEvent* event)
{
  // Reached by cancel, confirm and a close from the window system alike.
  emit CloseSelectScreenUISignal();
  event->accept();
}
