/*
 * Keeps a table of participants in step with the joiner list and turns clicks on a row's buttons
 * into signals, notices and server requests. A new row first stores its joiner and packed button
 * states in its item; the real buttons are built from them when the row comes into view. From then
 * on the live buttons hold the state, so status updates go to whichever of the two exists. Server
 * requests run on background threads, and the entry-lock answer is posted back to the GUI thread
 * before it touches the panel.
 */
#include "HSynergyListWidget.h"
#include "HBackgroundThreads.h"

#include <QApplication>
#include <QHeaderView>
#include <QPointer>
#include <QScrollBar>
#include <QSpacerItem>
#include <map>
#include <system_error>
#include <thread>

#include "HSharedMetrics.h"
#include "HSharedMsgProcess.h"
#include "HSharedProcess.h"
#include "HSharedRequest.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HSynergyListWidget"
#include "HSharedLog.h"

namespace SynergyList {
// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to this file. Each button string serves as object
// name, handler key and switch name in signals, so a change affects all three uses.
const char* const operateWidgetName = "operateWidget";
const char* const microphoneBtnName = "microphoneBtn";
const char* const videoBtnName = "videoBtn";
const char* const removeBtnName = "removeBtn";
}  // namespace SynergyList

namespace {
constexpr int kJoinerRole = Qt::UserRole;
// The row's buttons, three bits each (made, checked, enabled), in the order
// they stand in the row.
constexpr int kButtonsRole = Qt::UserRole + 1;
// Indexed by ButtonKindIndex: the order here must match the enum, and it also sets the
// left-to-right order in the row.
const char* const kButtonNames[] = {SynergyList::microphoneBtnName, SynergyList::videoBtnName,
                                    SynergyList::removeBtnName};
constexpr int kButtonKinds = 3;
enum ButtonKindIndex { kMicrophone = 0, kVideo = 1, kRemove = 2 };

// Packs one button into its own three-bit group, so the groups can be joined with OR. A checked,
// enabled remove button (kind 2) gives 7 << 6 = 448; an unchecked, disabled video button (kind 1)
// gives 1 << 3 = 8.
int ButtonBits(int kind, bool checked, bool enabled)
{
  return (1 | (checked ? 2 : 0) | (enabled ? 4 : 0)) << (3 * kind);
}

// Returns -1 for a name that is no row button; callers must test for it before shifting by the
// result.
int ButtonKind(const QString& name)
{
  for (int kind = 0; kind < kButtonKinds; ++kind)
    if (name == QLatin1String(kButtonNames[kind])) return kind;
  return -1;
}

// Leaves out untouched and returns false when the variant holds no joiner, so callers can skip
// such a row or button.
bool JoinerOf(const QVariant& v, _HJoiner& out)
{
  if (!v.isValid() || !v.canConvert<_HJoiner>()) return false;
  out = v.value<_HJoiner>();
  return true;
}
}  // namespace

void Ui_HSynergyListWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSynergyListWidget");
  form->resize(331, 287);
  form->setWindowTitle(QApplication::translate("HSynergyListWidget", "Form"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  {
    // Reads the margins first so that the bottom one keeps the style's default while the other
    // three are replaced.
    int l, t, r, b;
    verticalLayout->getContentsMargins(&l, &t, &r, &b);
    verticalLayout->setContentsMargins(24, 18, 24, b);
  }
  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  titleLabel = new QLabel(form);
  titleLabel->setObjectName("titleLabel");
  titleLabel->setAlignment(Qt::AlignCenter);
  titleLabel->setStyleSheet("");
  horizontalLayout->addWidget(titleLabel);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  closeButton = new QPushButton(form);
  closeButton->setObjectName("closeButton");
  horizontalLayout->addWidget(closeButton);
  verticalLayout->addLayout(horizontalLayout);

  tableWidget = new QTableWidget(form);
  tableWidget->setObjectName("tableWidget");
  tableWidget->setStyleSheet("");
  verticalLayout->addWidget(tableWidget);

  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  joinMeetingButton = new QPushButton(form);
  joinMeetingButton->setObjectName("joinMeetingButton");
  // Checkable, so clicked(bool) delivers the state the button has just changed to.
  joinMeetingButton->setCheckable(true);
  joinMeetingButton->setMinimumSize(134, 28);
  joinMeetingButton->setMaximumSize(134, 28);
  horizontalLayout2->addWidget(joinMeetingButton);
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout->addLayout(horizontalLayout2);
}

HSynergyListWidget::HSynergyListWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HSynergyListWidget.qss"), m_ui(new Ui_HSynergyListWidget)
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // Flags and sheet before the children: each child is styled once, as it is made.
  InitStyleSheet();
  m_ui->setupUi(this);
  // Init comes after setupUi because its steps use the widgets in m_ui. Called from this
  // constructor's body, its virtual calls reach the overrides of this class. The InitStyleSheet at
  // its end finds the same sheet already set and returns.
  Init();
}

HSynergyListWidget::~HSynergyListWidget()
{
  // The table outlives this body; its scrolling must not reach a half-gone panel.
  m_ui->tableWidget->verticalScrollBar()->disconnect(this);
  m_ui->tableWidget->viewport()->removeEventFilter(this);
  // Frees only the struct of pointers; the widgets belong to their Qt parents and go with the
  // QWidget base.
  delete m_ui;
}

// Runs as the first step of Init, because InitUISize reads m_defaultSize right after it.
void HSynergyListWidget::InitParameter()
{
  m_xRadius = 8;
  m_yRadius = 8;
  m_opacity = 0.6;
  m_defaultSize = QSize(331, 287);
}

void HSynergyListWidget::InitUISize()
{
  HUIBaseWidget::InitUISize();
  // Replaces the minimum and maximum width of 134 from setupUi; the height stays fixed at 28.
  m_ui->joinMeetingButton->setFixedWidth(m_languageType == HLANG_CHINESE ? 134 : 240);
}

void HSynergyListWidget::InitShowText()
{
  m_ui->titleLabel->setText(m_info->Text("listTitle", "HSynergyListWidget"));
  // Matches the unchecked state the button starts in, the same pairing that SetJoinButtonState
  // keeps later.
  m_ui->joinMeetingButton->setText(m_info->Text("forbiddenJoin", "HSynergyListWidget"));
}

// Connects to clicked, which setChecked does not emit. States set from code, such as a refused
// entry lock put back, therefore start no new request.
void HSynergyListWidget::InitConnect()
{
  connect(m_ui->closeButton, &QPushButton::clicked, this, &HSynergyListWidget::ClickedCloseButtonSlot);
  connect(m_ui->joinMeetingButton, &QPushButton::clicked, this, &HSynergyListWidget::ClickedJoinMeetingButtonSlot);
  connect(this, &HSynergyListWidget::SwitchStatusChangedMsgSignal, HSharedMsgProcess::GetInstance(),
          &HSharedMsgProcess::NotifyChangeCtlSwitchStatus);
}

void HSynergyListWidget::InitUIState()
{
  InitTableWidget();
  if (m_info->Role() == HROLE_SUBSCRIBER || m_info->IsRemoteAssistance()) m_ui->joinMeetingButton->hide();
}

// Runs once from Init, after InitUISize has fixed the panel's width, which the header width is
// computed from.
void HSynergyListWidget::InitTableWidget()
{
  QTableWidget* t = m_ui->tableWidget;
  QHeaderView* h = t->horizontalHeader();
  QHeaderView* v = t->verticalHeader();
  h->setVisible(true);
  h->setMinimumSectionSize(25);
  h->setDefaultSectionSize(100);
  h->setHighlightSections(false);
  v->setVisible(false);
  v->setMinimumSectionSize(25);
  v->setDefaultSectionSize(30);
  v->setHighlightSections(false);
  t->setColumnCount(2);
  m_headerLabels = QStringList{m_info->Text("userNameHeader", "HSynergyListWidget"),
                               m_info->Text("operationHeader", "HSynergyListWidget")};
  t->setHorizontalHeaderLabels(m_headerLabels);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setShowGrid(false);
  int l, top, r, b;
  m_ui->verticalLayout->getContentsMargins(&l, &top, &r, &b);
  // With a panel 331 wide and side margins of 24 the header gets 283; the name column takes 160
  // and the stretched last column the remaining 123.
  h->setFixedWidth(width() - l - r);
  h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  t->setColumnWidth(0, 160);
  h->setStretchLastSection(true);
  h->setSectionResizeMode(QHeaderView::Fixed);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  if (m_info->Role() == HROLE_SUBSCRIBER || m_info->IsRemoteAssistance()) t->setColumnHidden(1, true);
  t->viewport()->installEventFilter(this);
  // Scrolling brings new rows into view, as does a resize of the viewport caught by eventFilter.
  // Both lead to MakeRowsInView, so no row shows up without its buttons.
  connect(t->verticalScrollBar(), &QScrollBar::valueChanged, this, &HSynergyListWidget::MakeRowsInView);
}

// Only observes the resize: the event still goes on to the base class and then to the viewport.
bool HSynergyListWidget::eventFilter(QObject* watched, QEvent* event)
{
  if (event->type() == QEvent::Resize && watched == m_ui->tableWidget->viewport()) MakeRowsInView();
  return HUIBaseWidget::eventFilter(watched, event);
}

// Builds the buttons of the rows between the top and bottom edge of the view, partly visible ones
// included. It may be called as often as needed, since MakeRowButtons skips finished rows.
void HSynergyListWidget::MakeRowsInView()
{
  QTableWidget* t = m_ui->tableWidget;
  if (t->rowCount() == 0) return;
  // Until the panel is first laid out its table has no real size; the panel's height bounds the view.
  const int h = t->isVisible() ? t->viewport()->height() : height();
  if (h <= 0) return;
  int first = t->rowAt(0);
  if (first < 0) first = 0;
  // rowAt gives -1 below the last row. With rows 30 high, no scrolling and a view of 120,
  // rowAt(119) is 3; if the table has only two rows it is -1, and the last row, 1, is used.
  int last = t->rowAt(h - 1);
  if (last < 0) last = t->rowCount() - 1;
  for (int row = first; row <= last; ++row) MakeRowButtons(row);
}

// Turns the bits stored in the row's item into real buttons, once per row. An existing cell widget
// ends the method early; rebuilding it would bring back the states from before the buttons were
// made.
void HSynergyListWidget::MakeRowButtons(int row)
{
  QTableWidget* t = m_ui->tableWidget;
  QTableWidgetItem* item = t->item(row, 0);
  _HJoiner joiner;
  if (!item || t->cellWidget(row, 1) || !JoinerOf(item->data(kJoinerRole), joiner)) return;
  const int buttons = item->data(kButtonsRole).toInt();
  auto* layout = new QHBoxLayout();
  layout->setSpacing(16);
  layout->setContentsMargins(0, 0, 0, 0);
  for (int kind = 0; kind < kButtonKinds; ++kind) {
    // Shifts the group of this kind down to the lowest three bits, so the same masks 1, 2 and 4
    // serve for each button.
    const int bits = buttons >> (3 * kind);
    if (bits & 1) AddPushButton(kButtonNames[kind], layout, joiner, bits & 2, bits & 4);
  }
  layout->addStretch();
  auto* cell = new QWidget();
  cell->setObjectName(SynergyList::operateWidgetName);
  // The buttons take their height from the font. A cell made before the table is first
  // styled gets the table's plain font, one made later the styled one (smaller, so the
  // pictures shrink); the plain size pinned here makes every row look like the first screen.
  QFont font = QApplication::font(t);
  // Writing the same size back is not idle: QFont marks it as explicitly set, and only set
  // attributes win over the font inherited from the parent. pixelSize() is -1 for a font sized in
  // points, hence the two branches.
  if (font.pixelSize() > 0) {
    font.setPixelSize(font.pixelSize());
  } else {
    font.setPointSizeF(font.pointSizeF());
  }
  cell->setFont(font);
  // The buttons were made without a parent; setLayout hands them to the cell, and setCellWidget
  // hands the cell to the table, which deletes it when the row is removed.
  cell->setLayout(layout);
  t->setCellWidget(row, 1, cell);
}

// Compares the rows with the joiner list. For rows A, B, C and joiners A, C, D: A matches, B is
// removed, C moves up to row 1 and matches, and D is left over and appended. A matched row keeps
// its item and buttons, so its switch states survive the update.
void HSynergyListWidget::UpdateSynergyListSlot()
{
  std::list<_HJoiner> joiners = m_info->JoinerList();
  QTableWidget* t = m_ui->tableWidget;
  for (int row = 0; row < t->rowCount();) {
    QTableWidgetItem* item = t->item(row, 0);
    _HJoiner rowJoiner;
    if (!item || !JoinerOf(item->data(kJoinerRole), rowJoiner)) {
      ++row;
      continue;
    }
    auto it = joiners.begin();
    while (it != joiners.end() && !HSharedUIInfo::CompareJoiner(*it, rowJoiner)) ++it;
    if (it != joiners.end()) {
      // Each match uses up one entry, so equal joiners need one row each, and what remains
      // afterwards are the joiners without a row.
      joiners.erase(it);
      ++row;
    } else {
      // The row index stays put here, because the next row has just moved into this place.
      t->removeRow(row);
    }
  }
  if (!joiners.empty()) {
    // One repaint for all new rows instead of one per row.
    t->setUpdatesEnabled(false);
    // New rows go to the end, publishers ahead of the others in the same batch; rows already in
    // the table are not reordered.
    for (const _HJoiner& j : joiners)
      if (j.role == HROLE_PUBLISHER) AddSynergyer(j);
    for (const _HJoiner& j : joiners)
      if (j.role != HROLE_PUBLISHER) AddSynergyer(j);
    t->setUpdatesEnabled(true);
  }
  // Rows new or moved up into view get their buttons now, the others as they are scrolled to.
  MakeRowsInView();
}

// Appends a row with its states only; the buttons appear with the next MakeRowsInView. With audio
// and video, the publisher's row stores 7 + 8 = 15 and another participant's 1 + 8 + 448 = 457.
// Without media only the remove button is left, and the publisher's row has no buttons.
void HSynergyListWidget::AddSynergyer(const _HJoiner& joiner)
{
  const HMediaType media = m_info->CollaborationInfo().mediaType;
  QString name = QString::fromStdString(joiner.username);
  if (joiner.role == HROLE_PUBLISHER) name += m_info->Text("publisher", "HSynergyListWidget");
  QTableWidget* t = m_ui->tableWidget;
  const int row = t->rowCount();
  t->insertRow(row);
  auto* item = new QTableWidgetItem(name);
  item->setData(kJoinerRole, QVariant::fromValue(joiner));
  const bool publisher = joiner.role == HROLE_PUBLISHER;
  int buttons = 0;
  if (media != HMEDIA_NONE) buttons |= ButtonBits(kMicrophone, publisher, publisher);
  if (media == HMEDIA_AUDIO_AND_VIDEO) buttons |= ButtonBits(kVideo, false, false);
  if (!publisher) buttons |= ButtonBits(kRemove, true, true);
  item->setData(kButtonsRole, buttons);
  t->setItem(row, 0, item);
}

void HSynergyListWidget::AddPushButton(const std::string& name, QLayout* layout, const _HJoiner& joiner, bool checked,
                                       bool enabled)
{
  auto* b = new QPushButton();
  b->setObjectName(QString::fromStdString(name));
  b->setFixedWidth(20);
  // The panel's sheet reaches the button through the table it sits in.
  b->setCheckable(true);
  b->setChecked(checked);
  b->setEnabled(enabled);
  // Each button carries its own copy of the joiner, so a click needs no row number, which would go
  // stale once a row above is removed.
  b->setProperty("joiner", QVariant::fromValue(joiner));
  connect(b, &QPushButton::clicked, this, &HSynergyListWidget::ClickedPushButtonSlot);
  layout->addWidget(b);
}

// One slot serves all row buttons and picks the handler by object name. sender() is null when the
// slot is called directly instead of through a signal.
void HSynergyListWidget::ClickedPushButtonSlot()
{
  auto* button = qobject_cast<QPushButton*>(sender());
  if (!button) {
    HSLOG(HLOG_INFO, "sender is nullptr.");
    return;
  }
  static const std::map<QString, void (HSynergyListWidget::*)(QPushButton*)> handlers = {
      {SynergyList::microphoneBtnName, &HSynergyListWidget::MicrophoneStatusChange},
      {SynergyList::videoBtnName, &HSynergyListWidget::VideoStatusChange},
      {SynergyList::removeBtnName, &HSynergyListWidget::RemoveJoiner},
  };
  const auto it = handlers.find(button->objectName());
  if (it != handlers.end()) (this->*(it->second))(button);
}

// Runs after the click has already flipped the button, so isChecked() is the wanted new state.
void HSynergyListWidget::SwitchChange(QPushButton* button, bool video)
{
  if (!button) return;
  _HJoiner joiner;
  if (!JoinerOf(button->property("joiner"), joiner)) {
    HSLOG(HLOG_WARN, "variant is nullptr.");
    return;
  }
  const bool own = HSharedUIInfo::CompareJoiner(joiner, m_info->FindHimSelf());
  const bool checked = button->isChecked();
  if (own) {
    if (video) {
      emit VideoStatusChangedSignal(checked);
    } else {
      emit MicrophoneStatusChangedSignal(checked);
    }
  }
  // Another participant's switch can be turned off here but not on again: once unchecked it is
  // disabled until UpdateSwitchStatusSlot reports it open.
  if (joiner.role != HROLE_PUBLISHER) button->setEnabled(checked);
  // The user's own switch carries its new state; another participant's is a close order.
  emit SwitchStatusChangedMsgSignal(video ? SynergyList::videoBtnName : SynergyList::microphoneBtnName,
                                    joiner.endPoint, own ? checked : false);
  if (!video) HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_JOINER_MICROPHONE, joiner.username);
}

void HSynergyListWidget::MicrophoneStatusChange(QPushButton* button) { SwitchChange(button, false); }

void HSynergyListWidget::VideoStatusChange(QPushButton* button) { SwitchChange(button, true); }

// Tells the listeners, starts the server request and sends the notices without waiting for the
// answer. The row itself goes when UpdateSynergyListSlot no longer finds the joiner in the list.
void HSynergyListWidget::RemoveJoiner(QPushButton* button)
{
  if (!button) return;
  _HJoiner joiner;
  if (!JoinerOf(button->property("joiner"), joiner)) {
    HSLOG(HLOG_WARN, "variant is nullptr.");
    return;
  }
  emit RemoveJoinerWidgetSignal(joiner);
  try {
    // The joiner is captured by value because the worker may still run after this method has
    // returned. If no thread can be started, the failure is logged and the steps below still run.
    HBackgroundThreads::Start([joiner] { HSharedRequest::GetInstance()->RemoveSharedSpaceMember(joiner); });
  } catch (const std::system_error& e) {
    HSLOG(HLOG_ERROR, "Remove member exception, what: %s", e.what());
  }
  HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_REMOVE_JOINER, joiner.username);
  HSharedMsgProcess::GetInstance()->NotifyRemoveJoiner(joiner);
  HSharedMsgProcess::GetInstance()->NotifyQORRemoveUser(joiner.endPoint);
  HSharedProcess().RecoverRemoteCtlPermission(joiner);
}

void HSynergyListWidget::SetJoinButtonState(bool checked)
{
  m_ui->joinMeetingButton->setChecked(checked);
  m_ui->joinMeetingButton->setText(m_info->Text(checked ? "allowedJoin" : "forbiddenJoin", "HSynergyListWidget"));
}

// Shows the new state at once and asks the server afterwards; EntryLockAnswered undoes it on
// refusal.
void HSynergyListWidget::ClickedJoinMeetingButtonSlot(bool checked)
{
  SetJoinButtonState(checked);
  // The answer comes back to this thread and is dropped once the panel is gone.
  QPointer<HSynergyListWidget> guard(this);
  try {
    HBackgroundThreads::Start([guard, checked] {
      const bool ok = UpdateSharedSpaceInfo(checked);
      // Posted to qApp, which does not depend on the panel's lifetime. The guard is tested only on
      // the GUI thread, where the panel is also destroyed, so it cannot vanish between the test
      // and the call.
      QMetaObject::invokeMethod(
          qApp, [guard, checked, ok] {
            if (guard) guard->EntryLockAnswered(checked, ok);
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error& e) {
    HSLOG(HLOG_ERROR, "Entry lock exception, what: %s", e.what());
    // With no worker running no answer would ever come, so the refusal is handled here directly.
    EntryLockAnswered(checked, false);
  }
}

void HSynergyListWidget::EntryLockAnswered(bool checked, bool ok)
{
  // A refused change puts the button back, unless the user has clicked again since.
  if (!ok && m_ui->joinMeetingButton->isChecked() == checked) SetJoinButtonState(!checked);
}

bool HSynergyListWidget::UpdateSharedSpaceInfo(bool entryLock)
{
  HSharedRequest* rest = HSharedRequest::GetInstance();
  const tagHResponse response = rest->UpdateSharedSpaceInfo(entryLock);
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  const bool ok = rest->IsRequestSuccess(response);
  if (ok) {
    HSharedMetrics::GetInstance()->DoSharedMetrics(entryLock ? HSHARED_METRICS_ENTRY_LOCK : HSHARED_METRICS_ENTRY_UNLOCK,
                                                   HSharedUIInfo::GetInstance()->SharedSpaceInfo().shareSpaceId);
  }
  return ok;
}

// Shows a reported switch state in the row. setChecked does not emit clicked, so the report is not
// sent out again as a new order.
void HSynergyListWidget::UpdateSwitchStatusSlot(const std::string& name, int32_t endPoint, bool isOpen)
{
  const QString wanted = QString::fromStdString(name);
  const int kind = ButtonKind(wanted);
  if (kind < 0) return;
  // End point 1 keeps its button enabled in both states; for the others a closed switch is
  // disabled, so it cannot be opened from here.
  const bool enabled = endPoint == 1 || isOpen;
  QTableWidget* t = m_ui->tableWidget;
  // The first row of the endpoint that has the button, as the rows stand.
  for (int row = 0; row < t->rowCount(); ++row) {
    QTableWidgetItem* item = t->item(row, 0);
    _HJoiner joiner;
    if (!item || !JoinerOf(item->data(kJoinerRole), joiner)) continue;
    int buttons = item->data(kButtonsRole).toInt();
    // The "made" bit in the item stays valid after the real buttons exist; the checked and enabled
    // bits do not, so the live button is updated in that case.
    if (!((buttons >> (3 * kind)) & 1) || joiner.endPoint != endPoint) continue;
    if (QWidget* cell = t->cellWidget(row, 1)) {
      if (auto* b = cell->findChild<QPushButton*>(wanted)) {
        b->setChecked(isOpen);
        b->setEnabled(enabled);
      }
    } else {
      // Clears this kind's three bits and writes them anew. Opening video in a row storing 15: 15
      // & ~56 = 7, then 7 | 56 = 63.
      buttons = (buttons & ~(7 << (3 * kind))) | ButtonBits(kind, isOpen, enabled);
      item->setData(kButtonsRole, buttons);
    }
    return;
  }
}

void HSynergyListWidget::ClickedCloseButtonSlot()
{
  // Hidden, not destroyed: the rows remain and the update slots can go on changing them.
  hide();
}
