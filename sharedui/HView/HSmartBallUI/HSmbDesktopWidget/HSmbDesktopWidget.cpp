/*
 * Builds one desktop's card from a JSON record and keeps its status line, system icon, name and
 * current-desktop marker up to date. The constructor creates the labels before the base class's
 * Init(), since the Init overrides write to them. Data moves in two steps: UpdateDesktopInfo
 * copies the record into the fields, and UpdateUI or one of its parts then draws from those
 * fields. A card without a parent is styled by the sheet itself, while a card with a parent copies
 * a look that is made once and shared. Releasing the mouse over the icon sends the stored ids as a
 * switch command.
 */
#include "HSmbDesktopWidget.h"

#include <QApplication>
#include <QHash>
#include <QPixmap>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QStyle>
#include <utility>

#include "HUiPortal.h"
#include "HVellum.h"

namespace {

constexpr int kSwitchDesktopCommand = 1000;

// The tone names the dot's colour in the style sheet ("#statusIconLabel[tone=...]").
struct StatusRow {
  // Matched without regard to case by StatusOf.
  const char* state;
  // A key for m_info->Text, not the shown words; two states may share one.
  const char* textKey;
  const char* tone;
};

// Besides run states, the table holds "backup", "restore" and "maintenance", which
// UpdateDesktopStatus looks up by name when they override the state. Look() walks the same rows to
// draw the dots, so a new tone added here gets its picture without further code, provided the
// sheet knows it.
const StatusRow kStatusTable[] = {
    {"unregister", "cannotConnect", "grey"}, {"hibernate", "cannotConnect", "grey"},
    {"registered", "ready", "cyan"},         {"disconnected", "ready", "cyan"},
    {"connected", "using", "cyan"},          {"stop", "stopping", "orange"},
    {"restart", "restarting", "orange"},     {"backup", "backingUp", "red"},
    {"restore", "restoring", "red"},         {"maintenance", "maintenance", "grey"},
};

// The font sizes grow with the show rectangle; they are the labels' own fonts
// (the sheet names only the family), so no label needs a sheet of its own.
int NamePixels(double xRatio) { return static_cast<int>(20 * xRatio) + 4; }
// The cast drops the fraction before the base is added. A ratio of 1.0 gives 16 here and 24 for
// the name; a ratio of 0.5 gives 13 and 14.
int UsingPixels(double xRatio) { return static_cast<int>(6 * xRatio) + 10; }

// One picture per system, made once.
const QPixmap& SystemIcon(const QString& name)
{
  // The map is never deleted, so its pictures are not destroyed after the application object has
  // gone. The returned reference points into the hash and a later insert may move the entries, so
  // a caller should use it at once and not keep it.
  static auto* icons = new QHash<QString, QPixmap>;
  auto it = icons->find(name);
  // A picture that cannot be loaded is stored as a null pixmap too, so the file is not tried
  // again.
  if (it == icons->end()) it = icons->insert(name, QPixmap(":/image/1x/system_" + name + "_icon.png"));
  return *it;
}

// Returns null for a state that is not in the table; the pointer otherwise refers to a constant
// row and needs no freeing.
const StatusRow* StatusOf(const QString& state)
{
  for (const StatusRow& row : kStatusTable) {
    if (state.compare(QLatin1String(row.state), Qt::CaseInsensitive) == 0) return &row;
  }
  return nullptr;
}

// "neokylin" holds "kylin", so it is tried first.
const char* const kOsFamilies[] = {"uos", "deepin", "ubuntu", "windows", "neokylin", "kylin", "asianux"};

void SetPixelSize(QLabel* label, int pixels)
{
  // A font sized in points reports a pixel size of -1 and so does not pass for equal. Skipping an
  // unchanged size spares the label a font change and the layout work that follows.
  if (label->font().pixelSize() == pixels) return;
  QFont font = label->font();
  font.setPixelSize(pixels);
  label->setFont(font);
}

QLabel* MakeLabel(QWidget* form, const char* name)
{
  auto* l = new QLabel(form);
  l->setObjectName(name);
  return l;
}

}  // namespace

// Builds the rows from top to bottom: status, icon, name, marker. The sizes set here are starting
// values; ChangeUIStyle later replaces the margins, the card size and the two scaled fonts.
void Ui_HSmbDesktopWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbDesktopWidget");
  form->resize(210, 210);
  form->setWindowTitle(QApplication::translate("HSmbDesktopWidget", "HSubDesktopWidget"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(24, 24, 24, 24);

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(8);
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  statusIconLabel = MakeLabel(form, "statusIconLabel");
  statusIconLabel->setFixedSize(10, 10);
  statusTextLabel = MakeLabel(form, "statusTextLabel");
  statusTextLabel->setFixedHeight(24);
  horizontalLayout->addWidget(statusIconLabel);
  horizontalLayout->addWidget(statusTextLabel);
  verticalLayout->addLayout(horizontalLayout);

  desktopIconLabel = MakeLabel(form, "desktopIconLabel");
  desktopIconLabel->setMinimumSize(70, 70);
  verticalLayout->addWidget(desktopIconLabel, 0, Qt::AlignHCenter | Qt::AlignVCenter);

  desktopNameLabel = MakeLabel(form, "desktopNameLabel");
  desktopNameLabel->setFixedHeight(36);
  desktopNameLabel->setAlignment(Qt::AlignCenter);
  SetPixelSize(desktopNameLabel, NamePixels(1.0));
  verticalLayout->addWidget(desktopNameLabel);

  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  horizontalLayout2->setSpacing(8);
  horizontalLayout2->setContentsMargins(0, 9, 0, 0);
  // This spacer and its twin at the end of the row take equal shares of the free width, which
  // keeps the marker's icon and text centred as a pair.
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  usingIconLabel = MakeLabel(form, "usingIconLabel");
  usingIconLabel->setFixedSize(20, 20);
  usingTextLabel = MakeLabel(form, "usingTextLabel");
  SetPixelSize(usingTextLabel, UsingPixels(1.0));
  horizontalLayout2->addWidget(usingIconLabel);
  horizontalLayout2->addWidget(usingTextLabel);
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout->addLayout(horizontalLayout2);

  // The numbers are positions in the order of adding: 1 is the icon and 2 the name. A row inserted
  // above them would shift both.
  verticalLayout->setStretch(1, 2);
  verticalLayout->setStretch(2, 2);
}

HSmbDesktopWidget::HSmbDesktopWidget(const std::string& desktopJson, QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbDesktopWidget.qss")),
      ui(new Ui_HSmbDesktopWidget),
      m_desktopJson(desktopJson)
{
  ui->setupUi(this);
  Init();
}

// Frees just the holder of the pointers. The labels are children of the card, so Qt destroys them
// afterwards in the QWidget destructor.
HSmbDesktopWidget::~HSmbDesktopWidget() { delete ui; }

void HSmbDesktopWidget::InitParameter()
{
  m_xRadius = 28;
  m_yRadius = 28;
  m_blurEnabled = false;
  m_opacity = 0.12;
  m_bodyColor = QColor("#FFFFFF");
}

void HSmbDesktopWidget::InitStyleSheet()
{
  m_styleSheet = m_info->GetStyleSheet(QStringLiteral(":/qss/") + m_qssFileName);
  // A card on its own carries the desktop sheet. The cards of a list take the
  // same look as palettes, fonts and pictures, resolved once from that sheet: a
  // sheet over a list's widgets costs more than building them.
  if (parentWidget() == nullptr) {
    HUIBaseWidget::InitStyleSheet();
    return;
  }
  // The first card with a parent makes Look() build a card without one. That inner card has
  // already left at the check above, so the two do not call each other endlessly.
  const CardLook& look = Look();
  const std::pair<QLabel*, const PartLook*> parts[] = {{ui->statusTextLabel, &look.statusText},
                                                       {ui->desktopNameLabel, &look.name},
                                                       {ui->usingTextLabel, &look.usingText}};
  for (const auto& [label, part] : parts) {
    label->setPalette(part->palette);
    QFont font = part->font;
    // The copied font carries the pixel size of the sample card. The name and marker keep the size
    // already set for this card, while the status text takes the copied size as well.
    if (label != ui->statusTextLabel) font.setPixelSize(label->font().pixelSize());
    label->setFont(font);
  }
  ui->usingIconLabel->setPixmap(look.usingIcon);
  // From here on the dot is a picture. If no tone has been set yet, UpdateDot finds none and
  // clears the label until UpdateDesktopStatus supplies one.
  m_listed = true;
  UpdateDot();
}

// Resolved on a card of its own, with the sheet: each part's palette and font,
// the marker's picture, and the dot drawn in each tone.
const HSmbDesktopWidget::CardLook& HSmbDesktopWidget::Look()
{
  // Never freed: its pictures must not outlive the application object.
  static const CardLook* look = [] {
    auto* made = new CardLook;
    CardLook& l = *made;
    // Without a parent the probe takes the sheet path and its m_listed stays false, so its
    // UpdateDot returns before it reaches Look(). Entering Look() again while its static is still
    // being initialised would be undefined behaviour.
    HSmbDesktopWidget probe(std::string(), nullptr);
    // Widgets are normally polished when first shown, and the probe is not shown. Without this
    // call the palettes and fonts read below could lack the sheet's values.
    probe.ensurePolished();
    const std::pair<QLabel*, PartLook*> parts[] = {{probe.ui->statusTextLabel, &l.statusText},
                                                   {probe.ui->desktopNameLabel, &l.name},
                                                   {probe.ui->usingTextLabel, &l.usingText}};
    for (const auto& [label, part] : parts) {
      part->palette = label->palette();
      part->font = label->font();
    }
    l.usingIcon = QPixmap(":/image/1x/SmartBall/using_icon.png");
    QLabel* dot = probe.ui->statusIconLabel;
    for (const StatusRow& row : kStatusTable) {
      const QString tone = QString::fromLatin1(row.tone);
      // Several rows share a tone: "unregister" draws the grey dot, and "hibernate" then finds it
      // and is skipped.
      if (l.dots.contains(tone)) continue;
      dot->setProperty("tone", tone);
      // Changing a property does not make Qt evaluate the sheet's selectors again. Without this
      // pair the dot would keep the colour of the tone before.
      dot->style()->unpolish(dot);
      dot->style()->polish(dot);
      const qreal ratio = dot->devicePixelRatioF();
      // Drawn in physical pixels: at a ratio of 2 the 10 by 10 dot becomes a 20 by 20 image, which
      // the ratio set on it shows at 10 by 10 again, but sharp.
      QImage image(dot->size() * ratio, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(ratio);
      image.fill(Qt::transparent);
      // DrawWindowBackground is left out, so pixels that the sheet does not paint stay transparent
      // and the card shows through them.
      dot->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      l.dots.insert(tone, QPixmap::fromImage(image));
    }
    return made;
  }();
  return *look;
}

void HSmbDesktopWidget::UpdateDot()
{
  // A card styled by the sheet gets its colour from the tone property and needs no picture.
  if (!m_listed) return;
  const QString tone = ui->statusIconLabel->property("tone").toString();
  const auto it = Look().dots.find(tone);
  if (it == Look().dots.end()) {
    // A state outside the table has an empty tone and no picture; clearing keeps the dot of the
    // earlier state from staying.
    ui->statusIconLabel->clear();
  } else {
    ui->statusIconLabel->setPixmap(*it);
  }
}

void HSmbDesktopWidget::InitShowText() { ui->usingTextLabel->setText(m_info->Text("currentDesktop", objectName())); }

void HSmbDesktopWidget::InitUIState()
{
  ui->desktopIconLabel->setAlignment(Qt::AlignCenter);
  ui->usingIconLabel->hide();
  ui->usingTextLabel->hide();
}

void HSmbDesktopWidget::InitOther()
{
  // The fields come first, because UpdateUI draws from them and does not read the JSON.
  UpdateDesktopInfo(m_desktopJson);
  UpdateUI();
}

// Merges the record into the fields and redraws nothing. A text member that is empty leaves the
// old value, so a later record holding just a new "state" keeps the name and the ids.
void HSmbDesktopWidget::UpdateDesktopInfo(const std::string& desktopJson)
{
  const HVellum::Value desktop(desktopJson);
  const std::pair<const char*, std::string*> texts[] = {
      {"snapshotJobStatus", &m_snapshotJobStatus},
      {"farmId", &m_farmId},
      {"sid", &m_sid},
      {"name", &m_name},
      {"type", &m_type},
      {"state", &m_state},
      {"osType", &m_osType},
      {"osVersion", &m_osVersion},
      {"tmvVersion", &m_tmvVersion},
      {"dgId", &m_dgId},
      {"dgName", &m_dgName},
  };
  for (const auto& [key, field] : texts) {
    const HVellum::Value& member = desktop[key];
    if (!member.IsEmpty()) *field = member.JsonValueToString();
  }
  desktop.GetJsonValue("supportSnapshot", m_supportSnapshot);
  desktop.GetJsonValue("platformKind", m_platformKind);
  desktop.GetJsonValue("inMaintenanceMode", m_inMaintenanceMode);
  desktop.GetJsonValue("directDesktopFlag", m_directDesktopFlag);
}

void HSmbDesktopWidget::UpdateUI()
{
  UpdateDesktopStatus();
  UpdateDesktopIcon();
  // The name is portal data: shown as it is, never read as markup.
  ui->desktopNameLabel->setTextFormat(Qt::PlainText);
  ui->desktopNameLabel->setText(QString::fromStdString(m_name));
  // Desktops without an id are never the current one.
  if (!m_sid.empty() && m_sid == m_info->UserInfo().desktopSid) {
    ui->usingIconLabel->show();
    ui->usingTextLabel->show();
  }
}

// Maintenance mode 2 outranks a snapshot job, and a job outranks the run state. A "connected"
// desktop with CREATE_SNAPSHOT shows "backingUp" in red; with mode 2 as well it shows
// "maintenance" in grey.
void HSmbDesktopWidget::UpdateDesktopStatus()
{
  QString key;
  const char* tone = "";
  const StatusRow* row = StatusOf(QString::fromStdString(m_state));
  if (m_inMaintenanceMode == 2) {
    row = StatusOf("maintenance");
  } else if (m_snapshotJobStatus == "CREATE_SNAPSHOT") {
    row = StatusOf("backup");
  } else if (m_snapshotJobStatus == "RESTORE_DESKTOP_BY_SNAPSHOT") {
    row = StatusOf("restore");
  }
  if (row != nullptr) {
    key = row->textKey;
    tone = row->tone;
  }
  ui->statusTextLabel->setText(m_info->Text(key, objectName()));
  // Set before the first polish: the sheet gives the colour.
  ui->statusIconLabel->setProperty("tone", QString::fromLatin1(tone));
  UpdateDot();
}

// The first family found anywhere in m_osType wins, and text that holds none of them keeps
// "linux". "Ubuntu 20" in state "connected" loads system_ubuntu_ready_icon.png, and in state
// "hibernate" system_ubuntu_stop_icon.png.
void HSmbDesktopWidget::UpdateDesktopIcon()
{
  const QString osType = QString::fromStdString(m_osType);
  QString family = "linux";
  for (const char* f : kOsFamilies) {
    if (osType.contains(QLatin1String(f), Qt::CaseInsensitive)) {
      family = f;
      break;
    }
  }
  const QString state = QString::fromStdString(m_state);
  // The two run states that the table maps to "cannotConnect" take the "_stop" picture. Snapshot
  // jobs and maintenance mode change the status text but not this choice.
  const bool stopped = state.compare("hibernate", Qt::CaseInsensitive) == 0 ||
                       state.compare("unregister", Qt::CaseInsensitive) == 0;
  // One picture, centred: the label is larger than the image and grows with the card.
  ui->desktopIconLabel->setPixmap(SystemIcon(family + (stopped ? "_stop" : "_ready")));
}

// Ratios of 1.0 give a card of 340 by 340 with margins of 24, and ratios of 0.5 one of 170 by 170
// with margins of 12. The fonts follow xRatio alone.
void HSmbDesktopWidget::ChangeUIStyle(double xRatio, double yRatio)
{
  SetPixelSize(ui->usingTextLabel, UsingPixels(xRatio));
  SetPixelSize(ui->desktopNameLabel, NamePixels(xRatio));
  const int mx = static_cast<int>(24 * xRatio), my = static_cast<int>(24 * yRatio);
  ui->verticalLayout->setContentsMargins(mx, my, mx, my);
  setFixedSize(static_cast<int>(340 * xRatio), static_cast<int>(340 * yRatio));
}

void HSmbDesktopWidget::HighlightKeyword(const QString& keyword)
{
  if (keyword == m_keyword) return;
  m_keyword = keyword;
  const QString name = QString::fromStdString(m_name);
  // The test for an empty keyword also protects the loop below: indexOf finds an empty text at any
  // position, and with a size of zero "from" would not advance, so the loop would not end.
  if (keyword.isEmpty() || !name.contains(keyword, Qt::CaseInsensitive)) {
    ui->desktopNameLabel->setTextFormat(Qt::PlainText);
    ui->desktopNameLabel->setText(name);
    return;
  }
  // Each match, left to right, keeps its own letters inside a blue mark; the
  // text around and inside the marks is escaped, so neither the name nor the
  // search text can bring markup of its own.
  QString marked;
  // End of the last match. For the name "WinXP-win" and the keyword "win", the first pass marks
  // "Win" and sets it to 3; the second adds "XP-", marks "win" and sets it to 9, and nothing is
  // left to append.
  int from = 0;
  for (int at = name.indexOf(keyword, 0, Qt::CaseInsensitive); at >= 0;
       at = name.indexOf(keyword, from, Qt::CaseInsensitive)) {
    marked += name.mid(from, at - from).toHtmlEscaped();
    marked += QString("<font color= #317AF7>%1</font>").arg(name.mid(at, keyword.size()).toHtmlEscaped());
    from = at + keyword.size();
  }
  marked += name.mid(from).toHtmlEscaped();
  ui->desktopNameLabel->setTextFormat(Qt::RichText);
  ui->desktopNameLabel->setText(marked);
}

void HSmbDesktopWidget::mousePressEvent(QMouseEvent* event)
{
  // Taken here, so the list behind does not close.
  event->accept();
}

void HSmbDesktopWidget::mouseReleaseEvent(QMouseEvent* event)
{
  event->accept();
  // A release elsewhere on the card is taken but sends nothing.
  if (!ui->desktopIconLabel->underMouse()) return;
  // A local copy, because the command is given the addresses of its fields below.
  const _HSharedUserInfo user = m_info->UserInfo();
  HVellum::Value command;
  command.AddJsonValue("sid", &m_sid);
  command.AddJsonValue("farmId", &m_farmId);
  command.AddJsonValue("name", &m_name);
  command.AddJsonValue("username", &user.userName);
  command.AddJsonValue("domain", &user.domain);
  // Kept in a variable so that the pointer from c_str() stays valid during the call.
  const std::string text = command.ToString();
  SetCmd2KrxClient(kSwitchDesktopCommand, text.c_str());
}
