/*
 * Builds the shared UI's panels one after another on fixture data, grabs each into an image, and
 * pairs it with the size and texts expected of it. Data mostly reaches a panel through the
 * HSharedUIInfo singleton, so each section fills the model first, constructs its widget next, and
 * often puts the model back for the sections after it. Grab then lays the widget out and measures
 * its texts, captions and style sheet backgrounds. RenderPanels goes through everything once per
 * language and returns the collected records; nothing is compared or written to disk here. Panels
 * are rendered without being shown, which is why visibility is asked relative to the panel.
 */
#include "RenderPanels.h"

#include <QAbstractButton>
#include <QLabel>
#include <algorithm>
#include <cmath>

#include "HLabelWidget.h"
#include "HMoreThanWidget.h"
#include "HPopupWidget.h"
#include "HSynergyInfoWidget.h"
#include "HSynergyListWidget.h"
#include "HUserConfigWidget.h"
#include "HSmbShareConfigWidget.h"
#include "HSharedUIPullDownWidget.h"
#include "HIndicatorWidget.h"
#include "HRemoteCtlPullDownWidget.h"
#include "HSharedUI.h"
#include "HSmbDesktopListWidget.h"
#include "HSmbDesktopWidget.h"
#include "HSmbPayLoadWidget.h"
#include "HSmbQOEInfoWidget.h"
#include "HSmbMoreThanWidget.h"
#include "HSmbSilentWidget.h"
#include "HSmbToolWidget.h"
#include "HSmartBallUI.h"
#include "HSelectScreenWidget.h"
#include "HVideoWidget.h"
#include <QPainter>
#include <QCursor>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>

namespace {

// One shared instance serves the whole run, so whatever a section sets here is seen by the panels
// built after it until something overwrites it.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Visible label and button texts, top to bottom then left to right.
QStringList Texts(QWidget* panel)
{
  std::vector<QWidget*> ws;
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    // The panel itself is normally not shown, so isVisible() would be false for its children.
    // isVisibleTo asks instead whether the child would appear once the panel did, which leaves out
    // children hidden explicitly or sitting inside a hidden page.
    if (!w->isVisibleTo(panel)) continue;
    if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) ws.push_back(w);
  }
  // Positions are compared in panel coordinates, because widgets in different nested containers
  // have unrelated pos() values. Rows are exact pixels: a label at (200, 10) sorts before one at
  // (5, 11). The stable sort keeps findChildren order for widgets at the same point, so the result
  // does not vary between runs.
  std::stable_sort(ws.begin(), ws.end(), [panel](QWidget* a, QWidget* b) {
    const QPoint pa = a->mapTo(panel, QPoint(0, 0)), pb = b->mapTo(panel, QPoint(0, 0));
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  QStringList out;
  for (QWidget* w : ws) {
    // The filter above admitted labels and buttons alone, so a widget that is not a label can be
    // cast to a button without another check. Label text comes back as set, markup included, which
    // is why the expected lists contain font tags.
    const QString t = qobject_cast<QLabel*>(w) ? static_cast<QLabel*>(w)->text()
                                                : static_cast<QAbstractButton*>(w)->text();
    if (!t.isEmpty()) out << t;
  }
  return out;
}

// Falls back to the class name so that a widget without an object name can still be identified in
// a record.
QString NameOf(QWidget* w) { return w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName(); }

// The width a text takes in a widget's font: rich text through a document, as a label lays it out.
int TextWidth(QWidget* w, const QString& text)
{
  // Plain text is measured directly. Rich text has to go through a document, because the font
  // metrics would count the characters of the tags as well.
  if (!Qt::mightBeRichText(text)) return w->fontMetrics().horizontalAdvance(text);
  QTextDocument doc;
  doc.setDefaultFont(w->font());
  // A text document has a margin of its own by default, which would be added to the width on both
  // sides. The ideal width is fractional and is rounded up below, so that a text that just
  // overflows is not counted as fitting.
  doc.setDocumentMargin(0);
  doc.setHtml(text);
  return static_cast<int>(std::ceil(doc.idealWidth()));
}

// Records for each visible label and button the width its text takes (need) and the width the
// widget leaves for it (have), so a cut-off caption shows as need greater than have. It reads the
// current geometry, so the panel must already be laid out; Grab calls it after taking the picture
// for that reason.
std::vector<RenderedCaption> Captions(QWidget* panel)
{
  std::vector<RenderedCaption> out;
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(panel)) continue;
    RenderedCaption c;
    c.widget = NameOf(w);
    if (auto* label = qobject_cast<QLabel*>(w)) {
      // Wrapped labels break their lines; a picture label has no text.
      if (label->wordWrap() || label->text().isEmpty()) continue;
      c.text = label->text();
      // A negative indent is QLabel's way of saying "automatic" and must not shorten the need: an
      // indent of -1 adds 0, an indent of 8 adds 8.
      c.need = TextWidth(label, c.text) + label->indent() * (label->indent() > 0 ? 1 : 0);
      c.have = label->contentsRect().width() - 2 * label->margin();
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      if (button->text().isEmpty()) continue;
      c.text = button->text();
      // Removes the mnemonic markers that are not drawn as characters. The doubled ampersand is
      // parked on a control character first, or the single-marker removal would take it too: "A &&
      // &B" becomes "A \x01 &B", then "A \x01 B", then "A & B".
      c.text.replace("&&", "\x01").remove('&').replace("\x01", "&");
      // The style works out the contents rectangle from an option filled like the one used for
      // painting. Passing the button along as well lets a style sheet's own box, with its padding
      // and borders, be taken into account.
      QStyleOptionButton opt;
      opt.initFrom(button);
      opt.text = button->text();
      opt.icon = button->icon();
      opt.iconSize = button->iconSize();
      const bool check = qobject_cast<QCheckBox*>(w) != nullptr, radio = qobject_cast<QRadioButton*>(w) != nullptr;
      const QStyle::SubElement e = check ? QStyle::SE_CheckBoxContents
                                         : radio ? QStyle::SE_RadioButtonContents : QStyle::SE_PushButtonContents;
      QRect r = button->style()->subElementRect(e, &opt, button);
      // For an ordinary button the contents rectangle still includes the icon, so the icon's width
      // and 4 more pixels come off what is left for the text. With a rectangle of 100 and an icon
      // of 16, the text has 80.
      if (!check && !radio && !opt.icon.isNull()) r.setWidth(r.width() - opt.iconSize.width() - 4);
      c.need = button->fontMetrics().horizontalAdvance(c.text);
      c.have = r.width();
    } else {
      continue;
    }
    // Kept in panel coordinates, so it can be placed directly on the grabbed image.
    c.rect = QRect(w->mapTo(panel, QPoint(0, 0)), w->size());
    out.push_back(c);
  }
  return out;
}

// Background images of the style sheets that reach the panel's widgets: the
// panel's own sheet and each widget's, rule by rule, matched by object name.
std::vector<RenderedBackground> Backgrounds(QWidget* panel)
{
  std::vector<RenderedBackground> out;
  // The panel comes first in the list because it can both own a sheet and be the target of one;
  // findChildren returns descendants only.
  std::vector<QWidget*> widgets{panel};
  for (QWidget* w : panel->findChildren<QWidget*>()) widgets.push_back(w);
  // The first pattern splits a sheet into selector and body. The second accepts "background" or
  // "background-image" but not "background-color", since a colon has to follow the name, and the
  // required start, semicolon or space keeps it from matching inside a longer property name. They
  // are static so that they are compiled once.
  static const QRegularExpression rule(R"(([^{}]*)\{([^}]*)\})");
  static const QRegularExpression bg(R"((?:^|;|\s)background(-image)?\s*:([^;]*))");
  static const QRegularExpression url(R"(url\(\s*([^)\s]+)\s*\))");
  static const QRegularExpression id(R"(#([A-Za-z0-9_]+))");
  for (QWidget* owner : widgets) {
    const QString sheet = owner->styleSheet();
    if (!sheet.contains("url(")) continue;
    // A sheet without braces is the owner's own declarations.
    const QString text = sheet.contains('{') ? sheet : "* {" + sheet + "}";
    // Names that some rule of the sheet gives a single, unrepeated background.
    QSet<QString> single;
    // A first pass over the whole sheet, because the no-repeat may stand in a different rule from
    // the image, even a later one. With "#a{background-image:url(x.png)}
    // #a{background-repeat:no-repeat}" the name a lands in the set here, and the image rule is
    // then not reported as repeating.
    for (auto m = rule.globalMatch(text); m.hasNext();) {
      const auto r = m.next();
      if (!r.captured(2).contains("no-repeat")) continue;
      for (auto i = id.globalMatch(r.captured(1)); i.hasNext();) single.insert(i.next().captured(1));
    }
    for (auto m = rule.globalMatch(text); m.hasNext();) {
      const auto r = m.next();
      const QString selector = r.captured(1), body = r.captured(2);
      const auto b = bg.match(body);
      if (!b.hasMatch()) continue;
      const auto u = url.match(b.captured(2));
      if (!u.hasMatch()) continue;
      std::vector<QWidget*> targets;
      const auto n = id.match(selector);
      // An image counts as repeating only if neither its own rule nor another rule of the same
      // sheet for that object name says no-repeat. A rule without a name has just its own body to
      // go by.
      const bool repeats = !body.contains("no-repeat") && !(n.hasMatch() && single.contains(n.captured(1)));
      if (!n.hasMatch()) {
        // Without an object name the rule is applied to the sheet's owner, and just for bare
        // declarations or a "*" selector. Rules selecting by class, such as "QPushButton { ... }",
        // get no target and so add no record.
        if (!sheet.contains('{') || selector.trimmed() == "*") targets.push_back(owner);
      } else {
        // A style sheet reaches its owner and the owner's descendants, so a widget of the same
        // name elsewhere in the panel is not a match. Several widgets may share a name, and each
        // of them gets a record.
        for (QWidget* w : widgets)
          if (w->objectName() == n.captured(1) && (w == owner || owner->isAncestorOf(w))) targets.push_back(w);
      }
      for (QWidget* w : targets) {
        // The panel is exempt from the visibility test: not having been shown, it counts as hidden
        // even relative to itself, and its own background would otherwise be dropped.
        if (!w->isVisibleTo(panel) && w != panel) continue;
        RenderedBackground g;
        g.widget = NameOf(w);
        g.image = u.captured(1);
        // Loads the picture just to learn its size. A path that cannot be loaded gives a null
        // image, so the recorded size is then 0 by 0.
        g.imageSize = QImage(g.image).size();
        g.widgetSize = w->size();
        g.repeats = repeats;
        out.push_back(g);
      }
    }
  }
  return out;
}

// Takes the picture and fills in the whole record. The expected size is stored but never applied
// to the widget, so a panel that comes out at another size stays visible as a difference. An
// invalid size, a plain QSize(), means that no size is expected, and the panel is fitted to its
// contents instead.
RenderedPanel Grab(QWidget* w, const QString& file, QSize want, QStringList wantTexts)
{
  // Style sheets and fonts take effect on polishing. Without this, adjustSize would work from the
  // size hint of an unstyled widget.
  w->ensurePolished();
  if (!want.isValid()) w->adjustSize();
  RenderedPanel r;
  r.file = file;
  // The grab comes before the texts, captions and backgrounds are read, because grabbing a widget
  // that was never shown also runs its pending layouts. Read earlier, the children's positions and
  // sizes would not be final, and both the sort in Texts and the widths in Captions depend on
  // them.
  r.image = w->grab().toImage();
  r.wantSize = want;
  r.texts = Texts(w);
  r.wantTexts = wantTexts;
  r.captions = Captions(w);
  r.backgrounds = Backgrounds(w);
  return r;
}

// The space after "color=" belongs to the markup expected from the panels and must stay, as texts
// are recorded literally: "#64BB5C" with "38 ms" gives "<font color= #64BB5C>38 ms</font>". Both
// values go in with one arg call, so a percent sign in the text, as in "0.3%", is not taken for a
// placeholder.
QString Font(const char* colour, const QString& text) { return QString("<font color= %1>%2</font>").arg(colour, text); }

// The floating ball's panels, on the data of the test fixtures.
void RenderSmartBallPanels(std::vector<RenderedPanel>& out, HLanguageType lang, const QString& suffix)
{
  (void)lang;
  const char* green = "#64BB5C";
  const char* orange = "#ED6F21";
  const char* red = "#D94838";
  // Chosen to bring out the three colours and the unit changes: 38 ms is expected green, 64 ms
  // orange and 120 ms red. The loss is a fraction, so 0.0031 shows as 0.3%. Traffic is given in
  // bytes and shown in bits: 2500 * 8 = 20000 gives 20.0 Kbit/s, and 750000 * 8 = 6000000 gives
  // 6.0 Mbit/s.
  const QString qoe = R"({"e2eRtt": 38, "fps": 60, "netLatency": 64, "netJitter": 120, "netPacketLossRate": 0.0031,)"
                      R"("upTraffic": 2500, "downTraffic": 750000,)"
                      R"("serverPayload": {"cpuUsage": 0.35, "memUsage": 0.42, "gpuUsage": 12.5},)"
                      R"("clientPayload": {"cpuUsage": 0.12, "memUsage": 0.85, "gpuUsage": 0}})";
  // Has to be in the model before the panel is built, as the resolution rows are expected to list
  // both screens. They stand side by side, so the overall width is 1920 + 2560 = 4480 and the
  // height is the larger one, 1440.
  Model()->ParseScreenInfo(
      R"({"screenInfo":{"count":2,"majorId":0,"screenRect":{"x":0,"y":0,"w":4480,"h":1440},"details":[)"
      R"({"screenId":0,"x":0,"y":0,"w":1920,"h":1080},{"screenId":1,"x":1920,"y":0,"w":2560,"h":1440}]}})");
  const char* sec = "HSmbQOEInfoWidget";
  auto t = [sec](const char* key) { return Model()->Text(key, sec); };
  for (bool full : {true, false}) {
    HSmbQOEInfoWidget w(nullptr);
    // Skipped on the second round, so that the panel is also pictured before any data has arrived,
    // with dashes in place of the values.
    if (full) w.UpdateQOEData(qoe.toStdString());
    const QString white = "#FFFFFF";
    auto dash = [&white](const char* unit) { return Font("#FFFFFF", QString("-") + unit); };
    const QString trafficDash = "<span style=\"color:#FFFFFF;\">-</span>";
    // Listed in the order Texts produces, not the order of the data, so values such as "38 ms" and
    // "60 FPS" come ahead of the captions they belong to. Moving a row in the panel's layout means
    // moving its entries here.
    QStringList want{t("preformData"), t("payload")};
    want << (full ? Font(orange, t("mediums")) : dash("")) << (full ? Font(red, t("high")) : dash(""));
    want << t("cloudPayload") << t("devicePayload") << t("networkData");
    want << (full ? Font(green, "38 ms") : dash("ms")) << (full ? QString("60 FPS") : dash("FPS"));
    want << t("e2eDelay") << t("fps");
    want << (full ? Font(orange, "64 ms") : dash("ms")) << (full ? Font(green, "0.3%") : dash("%"))
         << (full ? Font(red, "120 ms") : dash("ms"));
    want << t("netLatency") << t("netPacketLossRate") << t("netJitter");
    want << (full ? QString("20.0 Kbit/s") : trafficDash) << (full ? QString("6.0 Mbit/s") : trafficDash);
    want << t("upTraffic") << t("downTraffic") << t("resolution") << "1920 x 1080" << "2560 x 1440" << t("screen1")
         << t("screen2");
    out.push_back(Grab(&w, QString("HSmbQOEInfoWidget_%1").arg(full ? "full" : "empty") + suffix + ".png", QSize(),
                       want));
  }
  {
    HSmbPayLoadWidget w(nullptr);
    // CPU and memory are fractions while the GPU figure is already a percentage: 0.35 is expected
    // as 35.00%, 0.9 as 90.00%, but 12.5 as 12.50%.
    w.UpdatePayLoadData(R"({"cpuUsage": 0.35, "memUsage": 0.9, "gpuUsage": 12.5})");
    const char* psec = "HSmbPayLoadWidget";
    out.push_back(Grab(&w, "HSmbPayLoadWidget" + suffix + ".png", QSize(),
                       {Model()->Text("cpu", psec), Font(orange, "35.00%"), Model()->Text("mem", psec),
                        Font(red, "90.00%"), Model()->Text("gpu", psec), Font(green, "12.50%")}));
  }
  // Empties the screen list again, so that the two screens above do not carry over into the panels
  // that follow.
  Model()->ParseScreenInfo(R"({"screenInfo":{"count":0,"details":[]}})");

  // Desktop list and cards at the design size of the show rectangle.
  Model()->SetShowRect(0, 0, 1920, 1080);
  Model()->SetUseSmartBall(1);
  _HSharedUserInfo user = Model()->UserInfo();
  const _HSharedUserInfo savedUser = user;
  // Makes entry 4 of the tables below, the "connected" one, the user's current desktop, which is
  // the one expected to carry the mark. The copy saved above is put back once the cards and the
  // list are done.
  user.desktopSid = "desk-04";
  Model()->SetUserInfo(user);
  // The arrays here are read with the same index: state sent, caption key expected and system
  // shown, ten of each. The captions are not one to one, as "registered" and "disconnected" both
  // read as ready. A new state needs an entry in each array and a higher loop bound.
  const char* states[] = {"unregister", "hibernate", "registered", "disconnected", "connected",
                          "stop",       "restart",   "backup",     "restore",      "maintenance"};
  const char* dsec = "HSmbDesktopWidget";
  const char* stateKeys[] = {"cannotConnect", "cannotConnect", "ready", "ready", "using",
                             "stopping",      "restarting",    "backingUp", "restoring", "maintenance"};
  const char* osTypes[] = {"Windows 10", "Windows 11", "UOS 20", "Deepin 20", "Ubuntu 22.04",
                           "NeoKylin V7", "Kylin V10", "Asianux 8", "CentOS 7", "Windows Server"};
  QString vms;
  for (int i = 0; i < 10; ++i) {
    // Zero-padded to two digits, so index 4 becomes "Desktop 04" and its sid "desk-04", which is
    // what matches the current desktop set above.
    const QString name = QString("Desktop %1").arg(i, 2, 10, QChar('0'));
    const QString desktop = QString(R"({"sid":"desk-%1","farmId":"farm-1","name":"%2","state":"%3","osType":"%4"})")
                                .arg(i, 2, 10, QChar('0'))
                                .arg(name, states[i], osTypes[i]);
    // Nine of the ten desktops go into the list as well, one more than the eight cards of its
    // first page. The tenth is pictured only as a single card.
    if (i < 9) vms += (vms.isEmpty() ? "" : ",") + desktop;
    HSmbDesktopWidget card(desktop.toStdString(), nullptr);
    card.ChangeUIStyle(1.0, 1.0);
    QStringList want{Model()->Text(stateKeys[i], dsec), name};
    if (i == 4) want << Model()->Text("currentDesktop", dsec);
    out.push_back(Grab(&card, QString("HSmbDesktopWidget_%1").arg(states[i]) + suffix + ".png", QSize(340, 340), want));
  }
  for (bool searched : {false, true}) {
    HSmbDesktopListWidget list(nullptr);
    list.m_isPendingShow = true;
    list.UpdateDesktopListSlot(("{\"vms\":[" + vms + "]}").toStdString());
    // The nine names run from "Desktop 00" to "Desktop 08", so this search matches them all. The
    // first page keeps the same eight cards, and the difference lies in the highlighted part of
    // each name.
    if (searched) list.findChild<QLineEdit*>("searchLineEdit")->setText("Desktop 0");
    // The first page: two rows of four cards (status, then name), the current one marked.
    QStringList want;
    for (int row = 0; row < 2; ++row) {
      for (int i = row * 4; i < row * 4 + 4; ++i) want << Model()->Text(stateKeys[i], dsec);
      for (int i = row * 4; i < row * 4 + 4; ++i) {
        const QString name = QString("Desktop %1").arg(i, 2, 10, QChar('0'));
        // The matched part is wrapped and the rest follows it, so for card 4 the text is "<font
        // color= #317AF7>Desktop 0</font>4". This works because the page's indexes, 0 to 7, are
        // single digits.
        want << (searched ? QString("<font color= #317AF7>Desktop 0</font>%1").arg(i) : name);
      }
      if (row == 1) want << Model()->Text("currentDesktop", dsec);
    }
    out.push_back(Grab(&list, QString("HSmbDesktopListWidget_%1").arg(searched ? "search" : "nine") + suffix + ".png",
                       QSize(1920, 1080), want));
  }
  Model()->SetUserInfo(savedUser);

  // Docked handle at each edge, normal and faded (the cursor kept off it).
  QCursor::setPos(5000, 5000);
  // The handle lies along its edge: 18 wide and 80 high at the left and right, the other way round
  // at the top and bottom.
  const struct {
    HDirect direct;
    const char* word;
    QSize size;
  } edges[] = {{HDIRECT_LEFT, "left", {18, 80}},
               {HDIRECT_TOP, "top", {80, 18}},
               {HDIRECT_RIGHT, "right", {18, 80}},
               {HDIRECT_BOTTOM, "bottom", {80, 18}}};
  for (const auto& e : edges) {
    for (bool faded : {false, true}) {
      // A fresh handle for each picture, so the faded style of one does not show in the next.
      HSmbSilentWidget w(nullptr);
      w.ChangeSilentDirectSlot(e.direct);
      if (faded) w.ChangeSilentStyleToNoActiveSlot();
      out.push_back(Grab(&w, QString("HSmbSilentWidget_%1%2").arg(e.word, faded ? "_faded" : "") + suffix + ".png",
                         e.size, {}));
    }
  }
  {
    // Set before the menu is built, since the expected texts include the entry for switching
    // between full screen and window.
    Model()->SetIsSupportWindowed(true);
    HSmbMoreThanWidget w(nullptr);
    const char* msec = "HSmbMoreThanWidget";
    out.push_back(Grab(&w, "HSmbMoreThanWidget" + suffix + ".png", lang == HLANG_ENGLISH ? QSize(270, 152) : QSize(200, 152),
                       {Model()->Text("ctrlAltDel", msec), Model()->Text("fullScreenOrWindowed", msec),
                        Model()->Text("backOldVersion", msec)}));
  }

  // The ball closed and open in both arrangements, the tool bar alone and its two confirmations.
  Model()->SetShowRect(0, 0, 1920, 1080);
  Model()->SetIsFullScreen(false);
  // This flag is static and so common to all instances. It is cleared before the ball is built and
  // again after the block, because opening the ball below could otherwise affect a later ball,
  // including the one of the next language.
  HSmbQOEInfoWidget::SetIsShowFlag(false);
  {
    HSmartBall ball(nullptr);
    out.push_back(Grab(&ball, "HSmartBall_closed" + suffix + ".png", QSize(60, 60), {"-", "ms"}));
    // From here on the same ball is carried from closed to open and then to the other arrangement,
    // so the order of the three pictures matters. The information panel that goes with the open
    // ball is hidden before the grab.
    ball.ClickColorBubbleSlot();
    ball.QOEInfoWidget()->hide();
    out.push_back(Grab(&ball, "HSmartBall_open_horizontal" + suffix + ".png", QSize(), {"-", "ms"}));
    // Puts the ball at the left edge of the show rectangle before the layout is worked out again,
    // for the vertical arrangement. It is briefly shown and hidden in between, and the picture is
    // taken afterwards.
    ball.move(0, 300);
    ball.ShowSmartBallSlot();
    ball.hide();
    ball.UpdateLayoutType();
    out.push_back(Grab(&ball, "HSmartBall_open_vertical" + suffix + ".png", QSize(), {"-", "ms"}));
  }
  HSmbQOEInfoWidget::SetIsShowFlag(false);
  {
    HSmbToolWidget bar(60, nullptr);
    bar.ChangeLayout(HLAYOUT_HORIZONTAL);
    out.push_back(Grab(&bar, "HSmbToolWidget" + suffix + ".png", QSize(), {}));
    const char* tsec = "HSmbToolWidget";
    const QSize popupSize = lang == HLANG_CHINESE ? QSize(380, 216) : QSize(420, 216);
    const QStringList buttons{Model()->Text("cancel", "HPopupWidget"), Model()->Text("confirm", "HPopupWidget")};
    // The two confirmations are reached through the bar, so it has to stay alive until both are
    // grabbed. They differ in title and text and share the cancel and confirm buttons.
    out.push_back(Grab(bar.DisconnectPopup(), "HSmbToolWidget_disconnect" + suffix + ".png", popupSize,
                       QStringList{Model()->Text("disconnectedTitle", tsec), Model()->Text("disconnectedText", tsec)} +
                           buttons));
    out.push_back(Grab(bar.TrayPopup(), "HSmbToolWidget_tray" + suffix + ".png", popupSize,
                       QStringList{Model()->Text("installedSharedAppTrayTitle", tsec),
                                   Model()->Text("installedSharedAppTrayText", tsec)} +
                           buttons));
  }
}


// The screen chooser with numbered screen pictures, and the video strip with
// one or two pages of attendees.
void RenderChooserAndVideo(std::vector<RenderedPanel>& out, const QString& suffix)
{
  Model()->SetShowRect(0, 0, 1920, 1080);
  const char* sec = "HSelectScreenWidget";
  for (int count : {2, 4}) {
    // Slots beyond the count stay null; with two screens only the first two are filled.
    void* images[4] = {};
    for (int i = 0; i < count; ++i) {
      // On the heap, because the pointers are used after the loop turn that makes them. The
      // picture is filled at once since a new QImage holds undefined pixels, and the painter ends
      // with each turn, before the chooser gets to see the image.
      auto* image = new QImage(320, 180, QImage::Format_ARGB32);
      image->fill(QColor::fromHsv(200 + 30 * i, 120, 160));
      QPainter p(image);
      p.setPen(Qt::white);
      QFont f = p.font();
      f.setPixelSize(64);
      p.setFont(f);
      p.drawText(image->rect(), Qt::AlignCenter, QString::number(i + 1));
      images[i] = image;
    }
    HSelectScreenWidget w(count, images, nullptr);
    out.push_back(Grab(&w, QString("HSelectScreenWidget_%1").arg(count) + suffix + ".png",
                       QSize(56 + 12 * count + 320 * count, 370),
                       {Model()->Text("multiScreenSelect", sec), Model()->Text("sharedScreen", sec),
                        Model()->Text("cancel", sec), Model()->Text("ok", sec)}));
  }
  const char* names[] = {"Amy", "Bob", "Chen", "Dora", "Eve", "Farid", "Gus"};
  // Below and above the six attendees of one page. With seven, the last name goes into the list
  // but is not expected among the visible texts.
  for (int count : {3, 7}) {
    std::string list = R"({"attendeeList":[)";
    // The first expected text is the same in both language rounds, unlike the captions elsewhere
    // that are looked up in the model.
    QStringList want{QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91\xe7\xaa\x97\xe5\x8f\xa3")};
    for (int i = 0; i < count; ++i) {
      list += (i ? "," : "") + std::string(R"({"userId":)") + std::to_string(i + 1) + R"(,"userName":")" + names[i] + "\"}";
      if (i < 6) want << names[i];
    }
    list += "]}";
    HVideoWidget w(nullptr);
    w.ChangeAttendeeList(list);
    // Height is 22 plus 116 per visible attendee, capped at a page of six: 22 + 348 = 370 for
    // three, 22 + 696 = 718 for seven.
    out.push_back(Grab(&w, QString("HVideoWidget_%1").arg(count) + suffix + ".png",
                       QSize(204, 22 + 116 * std::min(count, 6)), want));
  }
}

}  // namespace

std::vector<RenderedPanel> RenderPanels()
{
  std::vector<RenderedPanel> out;
  for (auto lang : {HLANG_CHINESE, HLANG_ENGLISH}) {
    // The language goes in before any widget of the round is built, because the panels' captions
    // and the expected texts both depend on it. The suffix keeps the file names of the two rounds
    // apart.
    Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(int(lang)).toStdString());
    const QString suffix = lang == HLANG_CHINESE ? "_zhCN" : "_enUS";
    const bool zh = lang == HLANG_CHINESE;
    {
      HPopupWidget p(nullptr);
      const QString title = zh ? QString::fromUtf8("\xe7\xbb\x93\xe6\x9d\x9f\xe5\x8d\x8f\xe5\x90\x8c") : "End collaboration";
      const QString text = zh ? QString::fromUtf8("\xe7\xa1\xae\xe5\xae\x9a\xe7\xbb\x93\xe6\x9d\x9f\xe5\x90\x97\xef\xbc\x9f")
                              : "Do you want to end the collaboration for everyone?";
      p.SecondPopupWidget(title, text, "", "");
      out.push_back(Grab(&p, "HPopupWidget_confirm" + suffix + ".png", zh ? QSize(380, 216) : QSize(420, 216),
                         {title, text, Model()->Text("cancel", "HPopupWidget"),
                          Model()->Text("confirm", "HPopupWidget")}));
    }
    const char* iconCase[] = {"info", "warn", "error"};
    for (int i = 0; i < 3; ++i) {
      HPopupWidget p(nullptr);
      const QString text = zh ? QString::fromUtf8("\xe8\xae\xbe\xe7\xbd\xae\xe5\xb7\xb2\xe4\xbf\x9d\xe5\xad\x98") : "Settings saved";
      // The loop index is cast straight to the icon type, so the names above must follow the order
      // of that enumeration. The last argument is true for the first case only.
      p.SimplePopupWidget(text, static_cast<HPopupWidget::IconType>(i), i == 0);
      out.push_back(Grab(&p, QString("HPopupWidget_tip_%1").arg(iconCase[i]) + suffix + ".png", QSize(), {text}));
    }
    {
      HMoreThanWidget m(nullptr);
      out.push_back(Grab(&m, "HMoreThanWidget" + suffix + ".png", QSize(124, 76),
                         {Model()->Text("setting", "HMoreThanWidget"), Model()->Text("lock", "HMoreThanWidget")}));
    }
    {
      HTipsWidget t(nullptr);
      const QString text = zh ? QString::fromUtf8("\xe4\xb8\xbb\xe6\x8c\x81\xe4\xba\xba") : "Host";
      t.SetContent(text, QColor("#C9C9CC"));
      out.push_back(Grab(&t, "HTipsWidget" + suffix + ".png", QSize(), {text}));
    }
    {
      // Invitation panel: one or both links, with and without an access code.
      struct Case {
        const char* name;
        const char* internet;
        const char* priv;
        const char* passwd;
        int height;
      } cases[] = {{"twoLinks_code", "https://i.example/s/7f3a", "https://10.0.0.8/s/7f3a", "4821", 322},
                   {"oneLink_code", "https://i.example/s/7f3a", "", "4821", 302},
                   {"twoLinks_noCode", "https://i.example/s/7f3a", "https://10.0.0.8/s/7f3a", "", 302},
                   {"oneLink_noCode", "", "https://10.0.0.8/s/7f3a", "", 282}};
      const char* sec = "HSynergyInfoWidget";
      for (const Case& c : cases) {
        // Filled in before the panel is constructed, as the panel gets no update call afterwards.
        // In the table above, leaving out the second link or the access code takes 20 off the
        // height each time: 322, then 302 for either one, and 282 for both.
        Model()->SetSharedSpaceInfo(QString(R"({"share_space_name":"%1","invitation_code":"573901",)"
                                            R"("internet_share_link":"%2","private_share_link":"%3",)"
                                            R"("share_space_passwd":"%4"})")
                                        .arg(zh ? QString::fromUtf8("\xe5\x91\xa8\xe4\xbc\x9a") : "Weekly review",
                                             c.internet, c.priv, c.passwd)
                                        .toStdString());
        HSynergyInfoWidget w(nullptr);
        // Tests the first character of each link, so it is true when both are given. Each link
        // then has a caption of its own; with a single link one general caption is expected,
        // whichever of the two it is.
        const bool both = *c.internet && *c.priv;
        QStringList want{Model()->Text("sharedInfo", sec), Model()->Text("sharedTheme", sec),
                         Model()->Text("createTime", sec)};
        if (both) {
          want << Model()->Text("internetSharedLink", sec) << Model()->Text("privateSharedLink", sec);
        } else {
          want << Model()->Text("sharedLink", sec);
        }
        want << Model()->Text("invitationCode", sec);
        if (*c.passwd) want << Model()->Text("accessCode", sec);
        want << Model()->Text("copySharedInfo", sec);
        out.push_back(Grab(&w, QString("HSynergyInfoWidget_%1").arg(c.name) + suffix + ".png", QSize(480, c.height),
                           want));
      }
      Model()->SetSharedSpaceInfo("{}");
    }
    {
      // Participant list for each role and media type.
      Model()->UpdateJoinerList(zh ? QString::fromUtf8(
                                         R"({"joiner_list":[{"role":"PUBLISHER","endpoint_id":1,"username":"\u5f20\u4e09"},)"
                                         R"({"role":"SUBSCRIBER","endpoint_id":2,"username":"\u674e\u56db"},)"
                                         R"({"role":"SUBSCRIBER","endpoint_id":3,"username":"\u738b\u4e94"}]})")
                                         .toStdString()
                                   : std::string(R"({"joiner_list":[{"role":"PUBLISHER","endpoint_id":1,"username":"Pat"},)"
                                                 R"({"role":"SUBSCRIBER","endpoint_id":2,"username":"Amy"},)"
                                                 R"({"role":"SUBSCRIBER","endpoint_id":3,"username":"Bob"}]})"));
      for (auto role : {HROLE_PUBLISHER, HROLE_SUBSCRIBER}) {
        for (auto media : {HMEDIA_NONE, HMEDIA_AUDIO, HMEDIA_AUDIO_AND_VIDEO}) {
          Model()->SetRole(role);
          // The current record is read, changed and written back, so that the fields other than
          // the media type keep their values.
          _HCollaborationInfo info = Model()->CollaborationInfo();
          info.mediaType = media;
          Model()->SetCollaborationInfo(info);
          HSynergyListWidget w(nullptr);
          w.UpdateSynergyListSlot();
          QStringList want{Model()->Text("listTitle", "HSynergyListWidget")};
          if (role == HROLE_PUBLISHER) want << Model()->Text("forbiddenJoin", "HSynergyListWidget");
          out.push_back(Grab(&w,
                             QString("HSynergyListWidget_%1_media%2")
                                     .arg(role == HROLE_PUBLISHER ? "publisher" : "subscriber")
                                     .arg(int(media)) +
                                 suffix + ".png",
                             QSize(331, 287), want));
        }
      }
      // Takes back the role and the three joiners, which the configuration panels and the later
      // sections should not inherit.
      Model()->SetRole(HROLE_NONE);
      Model()->UpdateJoinerList("{}");
    }
    {
      HUserConfigWidget w(nullptr);
      const char* sec = "HUserConfigWidget";
      QStringList want;
      for (const char* key : {"title", "sharedTheme", "loginSetting", "allowAnonymous", "securitySetting",
                              "useAccessCode", "audioLabel", "audio", "none", "accessPermission", "keyboardMouse",
                              "cancel", "save"}) {
        want << Model()->Text(key, sec);
      }
      out.push_back(Grab(&w, "HUserConfigWidget" + suffix + ".png", zh ? QSize(368, 498) : QSize(400, 498), want));
    }
    for (int page = 1; page <= 2; ++page) {
      HSmbShareConfigWidget w(nullptr);
      const char* sec = "HSmbShareConfigWidget";
      QStringList want;
      if (page == 2) {
        // The settings page as the link opens it, without asking the portal.
        w.findChild<QWidget*>("shareWidget")->hide();
        // Switching the pages by hand also decides what is recorded: the texts of the hidden page
        // no longer count as visible to the panel, so only the settings captions are expected.
        w.findChild<QWidget*>("shareSettingWidget")->show();
        for (const char* key : {"sharedSettings", "sharedTheme", "loginSetting", "allowAnonymous", "securitySetting",
                                "useAccessCode", "audioLabel", "audio", "none", "accessPermission", "keyboardMouse",
                                "cancel", "save"}) {
          want << Model()->Text(key, sec);
        }
      } else {
        want << Model()->Text("createShared", sec) << Model()->Text("joinShared", sec)
             << Model()->Text("sharedSettings", sec);
      }
      out.push_back(Grab(&w, QString("HSmbShareConfigWidget_page%1").arg(page) + suffix + ".png", QSize(398, 514),
                         want));
    }
    for (auto role : {HROLE_PUBLISHER, HROLE_SUBSCRIBER}) {
      const QString name = zh ? QString::fromUtf8("\xe5\xbc\xa0\xe4\xb8\x89\xe4\xb8\xb0\xe5\xb9\xb4") : "Alexander";
      HLabelWidget l(name, nullptr, false, role, "");
      l.SetBackground(role == HROLE_PUBLISHER ? "#3D7EFF" : "#5C6270");
      // Filled in by hand instead of through Grab, because the widget is itself the text carrier
      // and Texts looks at child widgets only. Captions and backgrounds therefore stay empty in
      // this record.
      RenderedPanel r;
      r.file = QString("HLabelWidget_%1").arg(role == HROLE_PUBLISHER ? "publisher" : "subscriber") + suffix + ".png";
      l.ensurePolished();
      r.image = l.grab().toImage();
      r.wantSize = role == HROLE_PUBLISHER ? QSize(54, 25) : QSize(44, 25);
      r.texts = QStringList{l.text()};
      // The label shows no more than the first three characters of the name, "Ale" for
      // "Alexander". The count is in characters of the string, not in UTF-8 bytes.
      r.wantTexts = QStringList{name.left(3)};
      out.push_back(r);
    }
    {
      HIndicatorWidget w(nullptr);
      w.RefreshNetStatusSlot(101);
      w.RefreshFPSSlot(30);
      w.RefreshResolutionSlot(2560, 1440);
      w.RefreshColorFormatSlot("4:2:0");
      // Bytes again shown as bits: 250000 * 8 = 2000000 gives 2.0 Mbit/s, while 124 * 8 = 992
      // stays just under 1000 and so keeps the smallest unit, 992.0 Bit/s.
      w.RefreshBandWidthSlot(R"({"SendBandWidth":250000,"RecvBandWidth":124})");
      const char* sec = "HIndicatorWidget";
      QStringList want{Model()->Text("indicator", sec)};
      const char* keys[] = {"delay", "fps", "resolution", "hsv", "upBandWidth", "downBandWidth"};
      const char* values[] = {"101 ms", "30 FPS", "2560 x 1440", "4:2:0", "2.0 Mbit/s", "992.0 Bit/s"};
      for (int i = 0; i < 6; ++i) want << Model()->Text(keys[i], sec) << values[i];
      out.push_back(Grab(&w, "HIndicatorWidget" + suffix + ".png", zh ? QSize(270, 278) : QSize(290, 278), want));
    }
    {
      // The toolbar: the publisher with audio, a subscriber without media.
      Model()->SetSharedSpaceInfo(zh ? QString::fromUtf8(R"({"share_space_name":"\u5468\u4f1a"})").toStdString()
                                     : std::string(R"({"share_space_name":"Weekly review"})"));
      for (auto role : {HROLE_PUBLISHER, HROLE_SUBSCRIBER}) {
        const bool pub = role == HROLE_PUBLISHER;
        Model()->SetRole(role);
        _HCollaborationInfo info = Model()->CollaborationInfo();
        info.mediaType = pub ? HMEDIA_AUDIO : HMEDIA_NONE;
        info.isRemoteCtlEnable = true;
        info.inputMode = HINPUT_SEIZE_MODE;
        // Points at entry 0 of the screen details, whose size is set on the next lines and is
        // expected in the toolbar as "2560 x 1440".
        info.sharedScreenId = 0;
        info.screenDetails[0].w = 2560;
        info.screenDetails[0].h = 1440;
        info.operatorUsername = "Pat";
        Model()->SetCollaborationInfo(info);
        HSharedUI w(nullptr);
        // The toolbar writes the numbers without a space, "38ms" and "60FPS", unlike the indicator
        // panel above with "101 ms" and "30 FPS".
        w.UpdateNetStatusSlot(38);
        w.UpdateFPSSlot(60);
        const char* sec = "HSharedUI";
        QStringList want{zh ? QString::fromUtf8("\xe5\x91\xa8\xe4\xbc\x9a") : QString("Weekly review"), "00:00:00",
                         Model()->Text("delay", sec), "38ms", Model()->Text("fps", sec), "60FPS",
                         Model()->Text("resolution", sec), "2560 x 1440"};
        // The operator: the publisher is the user (nameless in these pictures).
        if (!pub) want << "Pat";
        want << Model()->Text("sharers", sec);
        // The publisher, who has audio here, is expected to see the invitation, microphone and
        // speaker captions and later the further menu; the subscriber has none of these, and the
        // last button reads as leaving instead of ending.
        if (pub) want << Model()->Text("invite", sec) << Model()->Text("microphone", sec) << Model()->Text("speaker", sec);
        want << Model()->Text("remoteCtl", sec);
        if (pub) want << Model()->Text("moreThan", sec);
        want << "1" << Model()->Text(pub ? "sharedEnd" : "leaveShared", sec);
        out.push_back(Grab(&w, QString("HSharedUI_%1").arg(pub ? "publisher" : "subscriber") + suffix + ".png",
                           QSize(904, 84), want));
      }
      // Only the role changes in this loop. Remote control being enabled and the seize mode are
      // still in the model from the toolbar loop above, so the two loops cannot be swapped without
      // setting them here.
      for (auto role : {HROLE_PUBLISHER, HROLE_SUBSCRIBER}) {
        const bool pub = role == HROLE_PUBLISHER;
        Model()->SetRole(role);
        HRemoteCtlPullDownWidget w(nullptr);
        const char* sec = "HRemoteCtlPullDownWidget";
        QStringList want;
        if (pub) {
          want << Model()->Text("remoteCtl", sec) << Model()->Text("remoteModel", sec) << Model()->Text("seizeModel", sec)
               << Model()->Text("shareModel", sec);
        }
        out.push_back(Grab(&w, QString("HRemoteCtlPullDownWidget_%1").arg(pub ? "publisher" : "subscriber") + suffix + ".png",
                           pub ? (zh ? QSize(280, 108) : QSize(380, 108)) : (zh ? QSize(138, 44) : QSize(190, 44)), want));
      }
      Model()->SetRole(HROLE_NONE);
      Model()->SetSharedSpaceInfo("{}");
    }
    RenderSmartBallPanels(out, lang, suffix);
    RenderChooserAndVideo(out, suffix);
    {
      HSharedUIPullDownWidget h(nullptr);
      out.push_back(Grab(&h, "HSharedUIPullDownWidget" + suffix + ".png", QSize(46, 10), {}));
    }
  }
  // The last round leaves the model in English, so the language is set explicitly for whatever
  // uses the model after this function.
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  return out;
}
