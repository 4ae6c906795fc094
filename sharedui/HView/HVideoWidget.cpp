/*
 * Keeps a strip of attendee tiles in step with attendee lists that arrive as JSON.
 * ChangeAttendeeList compares the new list with m_attendeeList, removes and adds tiles, resizes
 * the strip, shows one page and emits the records with their window handles. m_attendeeList and
 * m_subWidgets are changed together, one record and one tile per attendee. Tiles appear six to a
 * page, and page changes rely on ShowSubWidget to bring m_pageIndex back into range. A double
 * click on a tile opens a single larger watch window and sends the list out again with that window
 * added.
 */
#include "HVideoWidget.h"

#include <QCoreApplication>
#include <QSpacerItem>
#include <algorithm>

#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HVideoWidget"
#include "HSharedLog.h"

namespace {
constexpr int kTilesPerPage = 6;
}

void Ui_HVideoWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HVideoWidget");
  form->resize(240, 218);
  form->setWindowTitle(QCoreApplication::translate("HVideoWidget", "Form"));
  verticalLayout2 = new QVBoxLayout(form);
  verticalLayout2->setObjectName("verticalLayout2");
  verticalLayout2->setSpacing(0);
  verticalLayout2->setContentsMargins(0, 0, 0, 0);
  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(0);
  // Keeps the top and bottom margins as they are and sets only the sides to 4.
  int l, t, r, b;
  horizontalLayout->getContentsMargins(&l, &t, &r, &b);
  horizontalLayout->setContentsMargins(4, t, 4, b);
  titleLabel = new QLabel(form);
  titleLabel->setObjectName("titleLabel");
  titleLabel->setMinimumSize(0, 20);
  titleLabel->setMaximumSize(16777215, 20);
  titleLabel->setText(QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91\xe7\xaa\x97\xe5\x8f\xa3"));
  horizontalLayout->addWidget(titleLabel);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  closeButton = new QPushButton(form);
  closeButton->setObjectName("closeButton");
  closeButton->setMinimumSize(20, 20);
  closeButton->setMaximumSize(20, 20);
  horizontalLayout->addWidget(closeButton);
  verticalLayout2->addLayout(horizontalLayout);
  videoWidget = new QWidget(form);
  videoWidget->setObjectName("videoWidget");
  verticalLayout = new QVBoxLayout(videoWidget);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(2);
  verticalLayout->setContentsMargins(2, 2, 2, 0);
  verticalLayout2->addWidget(videoWidget);
  verticalLayout2->addItem(new QSpacerItem(20, 189, QSizePolicy::Minimum, QSizePolicy::Expanding));
  // Item 2 is the spacer below the tiles, so on a page that is not full the tiles stay at the top.
  verticalLayout2->setStretch(2, 1);
}

HVideoWidget::HVideoWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HVideoWidget.qss"),
      m_ui(new Ui_HVideoWidget),
      m_leftButton(new QPushButton(this)),
      m_rightButton(new QPushButton(this))
{
  // A queued connection looks its argument types up by name, so the vector must be registered
  // under the spelling used in signals.
  qRegisterMetaType<std::vector<HWatchItem>>("std::vector<HWatchItem>");
  m_ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HVideoWidget::~HVideoWidget()
{
  delete m_ui;
}

void HVideoWidget::InitParameter()
{
  m_xRadius = 2;
  m_yRadius = 2;
  m_opacity = 0.6;
  m_bodyColor = QColor("#2D3038");
}

void HVideoWidget::InitUISize()
{
  m_ui->videoWidget->setContentsMargins(0, 0, 0, 0);
  m_leftButton->setFixedSize(20, 20);
  m_rightButton->setFixedSize(20, 20);
}

void HVideoWidget::InitUIState()
{
  m_leftButton->hide();
  m_rightButton->hide();
  hide();
}

void HVideoWidget::InitUILayout()
{
  // Global coordinates from the show area's size alone, as the strip has always placed itself.
  const QRect show = m_info->ShowRect();
  // For a show area from 0 to 1919 and a strip 240 wide, x is 1919 - 239 - 40 = 1640, which leaves
  // 40 pixels at the right. A later FixSize changes the size but not this position.
  move((show.right() - show.left()) - (width() - 1) - 40, 128);
}

void HVideoWidget::InitConnect()
{
  connect(m_leftButton, &QPushButton::clicked, this, &HVideoWidget::ClickedLeftButtonSlot);
  connect(m_rightButton, &QPushButton::clicked, this, &HVideoWidget::ClickedRightButtonSlot);
  connect(m_ui->closeButton, &QPushButton::clicked, this, &HVideoWidget::ClickedCloseButtonSlot);
}

// Both comparisons must run before the tiles change, as they read m_attendeeList as it was. With
// 1, 2, 3 tiled and 2, 3, 4 received, 4 is added and 1 deleted. Sizing and paging come after,
// because they use the new counts. The signal goes out last, when each record has its handle.
void HVideoWidget::ChangeAttendeeList(const std::string& attendeeList)
{
  AddedAttendee(attendeeList);
  DeleteAttendee(attendeeList);
  DeleteVideoSubWidget();
  AddedVideoSubWidget();
  UpdateRect();
  ShowSubWidget();
  show();
  emit VideoGeneralWatchSignal(m_attendeeList);
}

// Collects the whole received list, then strikes out those who already have a tile. Only userId is
// compared, so a tiled attendee keeps the name the tile was made with.
void HVideoWidget::AddedAttendee(const std::string& attendeeList)
{
  const HVellum::Value root(attendeeList);
  const HVellum::Value& list = root["attendeeList"];
  m_addedAttendees.clear();
  for (unsigned int i = 0; i < list.GetArraySize(); ++i) {
    _HWatchItem item;
    item.userId = static_cast<int32_t>(list[i]["userId"].JsonValueToNumber());
    item.userName = list[i]["userName"].JsonValueToString();
    m_addedAttendees.push_back(item);
  }
  if (m_attendeeList.empty()) return;
  const std::vector<_HWatchItem> tiled = m_attendeeList;
  for (const _HWatchItem& have : tiled) {
    auto it = std::find_if(m_addedAttendees.begin(), m_addedAttendees.end(),
                           [&have](const _HWatchItem& a) { return a.userId == have.userId; });
    // Removes one entry for each tiled record, so an id tiled once but received twice leaves one
    // entry to add.
    if (it != m_addedAttendees.end()) m_addedAttendees.erase(it);
  }
}

// Starts with everyone tiled and takes out each id still listed; an empty list therefore marks all
// for deletion.
void HVideoWidget::DeleteAttendee(const std::string& attendeeList)
{
  m_deletedAttendees = m_attendeeList;
  const HVellum::Value root(attendeeList);
  const HVellum::Value& list = root["attendeeList"];
  for (unsigned int i = 0; i < list.GetArraySize(); ++i) {
    const int32_t id = static_cast<int32_t>(list[i]["userId"].JsonValueToNumber());
    m_deletedAttendees.erase(std::remove_if(m_deletedAttendees.begin(), m_deletedAttendees.end(),
                                            [id](const _HWatchItem& d) { return d.userId == id; }),
                             m_deletedAttendees.end());
  }
}

void HVideoWidget::DeleteVideoSubWidget()
{
  for (const _HWatchItem& d : m_deletedAttendees) {
    auto it = std::find_if(m_attendeeList.begin(), m_attendeeList.end(),
                           [&d](const _HWatchItem& a) { return a.userId == d.userId; });
    if (it != m_attendeeList.end()) m_attendeeList.erase(it);
    // Continues from the iterator returned by erase, since the old one is no longer valid. The
    // tile leaves the vector and the layout before it is deleted, so neither keeps a dangling
    // pointer.
    for (auto w = m_subWidgets.begin(); w != m_subWidgets.end();) {
      auto* tile = static_cast<HVideoSubWidget*>(*w);
      if (tile->WatchItem().userId != d.userId) {
        ++w;
        continue;
      }
      w = m_subWidgets.erase(w);
      m_ui->verticalLayout->removeWidget(tile);
      delete tile;
    }
  }
}

void HVideoWidget::AddedVideoSubWidget()
{
  for (const _HWatchItem& a : m_addedAttendees) {
    // Created without a parent; addWidget below hands it to the widget that owns the layout.
    auto* tile = new HVideoSubWidget(a, nullptr);
    connect(tile, &HVideoSubWidget::GeneralWatchItemSignal, this, &HVideoWidget::GeneralWatchItem);
    _HWatchItem entry;
    entry.userId = a.userId;
    entry.userName = a.userName;
    entry.extraText = a.extraText;
    // The handle goes into the list's record only; the copy inside the tile keeps 0.
    entry.windowHandle = tile->VideoSubWidgetHandle();
    m_attendeeList.push_back(entry);
    m_ui->verticalLayout->addWidget(tile);
    m_subWidgets.push_back(tile);
    // ShowSubWidget decides later which tiles belong to the current page.
    tile->hide();
  }
}

// With margins 2, 2, 2, 0 and spacing 2 the width is 204. Three tiles give a height of 2 + 3 * 116
// + 20 = 370, where 20 is the title row. More than six tiles count as six, so eight give 2 + 696 +
// 20 = 718 and the strip keeps that height on each page.
void HVideoWidget::FixSize(unsigned long count)
{
  int l, t, r, b;
  m_ui->verticalLayout->getContentsMargins(&l, &t, &r, &b);
  const int s = m_ui->verticalLayout->spacing();
  const int rows = static_cast<int>(std::min<unsigned long>(count, kTilesPerPage));
  setFixedSize(l + r + 200, t + b + rows * (s + 114) + 20);
}

void HVideoWidget::UpdateRect()
{
  FixSize(m_attendeeList.size());
  const int w = width(), h = height();
  // The arrows are in no layout, so they must be moved by hand after each change of size.
  m_leftButton->move(0, h / 2);
  m_rightButton->move(w - m_rightButton->width(), h / 2);
}

void HVideoWidget::SetWidgetSize(unsigned long count)
{
  FixSize(count);
}

// Returns the number of pages, rounded up, not the last index: 0 tiles give 0, 6 give 11 / 6 = 1
// and 7 give 12 / 6 = 2.
int HVideoWidget::CalcMaxIndex()
{
  const int n = static_cast<int>(m_subWidgets.size());
  return (n + kTilesPerPage - 1) / kTilesPerPage;
}

void HVideoWidget::ShowSubWidget()
{
  const int n = static_cast<int>(m_subWidgets.size());
  const int pages = CalcMaxIndex();
  if (m_pageIndex < 0) m_pageIndex = 0;
  // Without tiles this sets the index to -1, and the check below returns early. The next call with
  // tiles lifts it to 0 again. It also steps back a page when the last page has lost all its
  // tiles.
  if (m_pageIndex >= pages) m_pageIndex = pages - 1;
  for (QWidget* w : m_subWidgets) w->hide();
  if (m_pageIndex == -1) return;
  // With 8 tiles, page 1 covers indexes 6 and 7; the minimum with n stops the loop at the end of
  // the vector.
  for (int i = kTilesPerPage * m_pageIndex; i < std::min(kTilesPerPage * m_pageIndex + kTilesPerPage, n); ++i) {
    m_subWidgets[i]->show();
  }
}

void HVideoWidget::UpdateVideoWidget()
{
  UpdateRect();
  ShowSubWidget();
  show();
}

// Replaces a watch window that is already open, so there is one at a time. m_attendeeList itself
// is not changed: the extra record goes only into the emitted copy, where the same userId then
// appears with the tile's handle and with the watch window's.
void HVideoWidget::GeneralWatchItem(HVideoSubWidget* subWidget)
{
  if (subWidget == nullptr) {
    HSLOG(HLOG_WARN, "subWidget is nullptr");
    return;
  }
  DeleteWatchWidget();
  m_watchWidget = new HVideoWatchWidget(this);
  _HWatchItem item = subWidget->WatchItem();
  std::vector<_HWatchItem> items = m_attendeeList;
  item.windowHandle = m_watchWidget->WatchWidgetHandle();
  m_watchWidget->SetWatchItem(item);
  m_watchWidget->show();
  items.push_back(item);
  emit VideoGeneralWatchSignal(items);
}

void HVideoWidget::DeleteWatchWidget()
{
  delete m_watchWidget;
  // Reset so that the next call does not delete the same window again.
  m_watchWidget = nullptr;
}

void HVideoWidget::ClickedCloseButtonSlot()
{
  // Only hides: tiles and list stay, and the next ChangeAttendeeList shows the strip again.
  hide();
}

void HVideoWidget::ClickedLeftButtonSlot()
{
  // May go below the first page; ShowSubWidget corrects it, so a click there changes nothing. The
  // right button depends on the same correction at the last page.
  --m_pageIndex;
  ShowSubWidget();
}

void HVideoWidget::ClickedRightButtonSlot()
{
  ++m_pageIndex;
  ShowSubWidget();
}

void HVideoWidget::enterEvent(QEvent*)
{
  // Six attendees or fewer fit on one page and need no arrows.
  if (m_attendeeList.size() <= static_cast<size_t>(kTilesPerPage)) return;
  // The arrows were created before setupUi made videoWidget, so they lie beneath it until raised.
  m_leftButton->raise();
  m_rightButton->raise();
  m_leftButton->show();
  m_rightButton->show();
}

// Moving onto an arrow does not end up here, since the arrows are children of the strip and Qt
// sends the parent no leave event for that.
void HVideoWidget::leaveEvent(QEvent*)
{
  m_leftButton->hide();
  m_rightButton->hide();
}
