// sharedui-images [--icons DIR] <list file> <output dir> [folder/name.png ...]
// Writes one PNG per line of the list (and per extra argument) under the
// output dir. Each picture is the icon theme's symbol for its name's meaning,
// in the colour of its state; the check boxes, radio buttons, level meter and
// network-quality pictures are shapes of their own.
#include <cstdio>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextStream>
#include <QtSvg/QSvgRenderer>

namespace {

struct Look {
  QColor fg;
  QColor bg;
};

// The first match decides, so the order is a ranking: a name holding both "disable" and "checked"
// gets the disabled look, and "pressed" beats "hover".
Look LookFor(const QString& name)
{
  if (name.contains("disable")) return {QColor(255, 255, 255, 90), QColor(80, 80, 80, 90)};
  if (name.contains("pressed")) return {QColor("#DDDDDD"), QColor("#1F3A66")};
  if (name.contains("hover")) return {QColor("#FFFFFF"), QColor("#3D6FB8")};
  if (name.contains("checked")) return {QColor("#FFFFFF"), QColor("#2F7CF6")};
  return {QColor("#FFFFFF"), QColor(255, 255, 255, 40)};
}

// The network-quality panel's colours for the same states: good green; medium
// (the ball's "serious_warning", the handle's "warning" picture) orange; poor red.
QColor NetworkColor(const QString& name)
{
  // "poor" is tested before "warning", and a name with neither falls through to green, so an
  // unknown state is drawn as good.
  if (name.contains("poor")) return QColor("#D94838");
  if (name.contains("warning")) return QColor("#ED6F21");
  return QColor("#64BB5C");
}

// Each image at the size its widget shows it.
QSize SizeFor(const QString& folder, const QString& name)
{
  // The rules run from the most specific to the most general and the first match returns. An
  // explicit pixel size in the name beats the prefix rules, and those beat the folder defaults
  // further down.
  if (name.contains("12px")) return {12, 12};
  if (name.contains("16px")) return {16, 16};
  if (name.contains("20px")) return {20, 20};
  // The toolbar's pull-down handle, 46 x 10.
  if (name.startsWith("share_bar_")) return {46, 10};
  // The desktop card's icon label, 70 x 70 at least.
  if (name.startsWith("system_")) return {70, 70};
  // The network-quality bubble paints its ball over the whole 60 x 60 face.
  if (name.startsWith("ball_network")) return {60, 60};
  // The share panel's two big buttons: the picture above their caption.
  if (name.startsWith("create_share") || name.startsWith("join_share")) return {80, 80};
  // The more menu's 40-pixel icons.
  if (name.startsWith("ctl_alt_del") || name.startsWith("windowed") || name.startsWith("full_screen_icon") ||
      name.startsWith("back_to"))
    if (folder.endsWith("SmartBall/")) return {40, 40};
  // The current desktop's marker, a 20 x 20 label.
  if (name.startsWith("using")) return {20, 20};
  // The docked bars lie along a screen edge: top and bottom ones are 80 wide and 18 high, the
  // others are turned to 18 by 80.
  if (name.contains("_silent_")) {
    const bool horizontal = name.startsWith("top_") || name.startsWith("bottom_");
    return horizontal ? QSize(80, 18) : QSize(18, 80);
  }
  // This folder default has to stay below the prefix rules, or the 40-pixel menu icons and the
  // 60-pixel ball in the same folder would shrink to 24.
  if (folder.endsWith("SmartBall/")) return {24, 24};
  if (name.startsWith("select_screen_close")) return {20, 20};
  if (folder == "image/") return {16, 16};
  return {20, 20};
}

// The theme's symbolic icon, rendered at the size asked for and inked in one colour.
QImage Symbol(const QString& file, const QSize& size, const QColor& ink)
{
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer svg(file);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
  // SourceIn keeps the alpha already painted and replaces the colour, so the fill below inks just
  // the symbol's shape, with its smooth edges. With the default mode the fill would cover the
  // whole image.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), ink);
  return image;
}

// The image names' meanings, as icons of the theme (paths under its scalable
// folder), by the longest matching start of the name.
const struct {
  // Compared with the start of the image name. Entries may overlap, such as "back" and "back_to",
  // because IconFor picks by length and not by position in the table.
  const char* prefix;
  const char* icon;
} kIcons[] = {
    {"anchor", "actions/view-pin-symbolic.svg"},
    {"annotation", "actions/document-edit-symbolic.svg"},
    {"back_to", "actions/edit-undo-symbolic.svg"},
    {"back", "actions/go-previous-symbolic.svg"},
    {"chat", "actions/chat-message-new-symbolic.svg"},
    {"close", "ui/window-close-symbolic.svg"},
    {"quit", "ui/window-close-symbolic.svg"},
    {"select_screen_close", "ui/window-close-symbolic.svg"},
    {"controlling", "devices/input-mouse-symbolic.svg"},
    {"copy", "actions/edit-copy-symbolic.svg"},
    {"create_share", "status/screen-shared-symbolic.svg"},
    {"ctl_alt_del", "devices/input-keyboard-symbolic.svg"},
    {"desktop_list", "actions/view-grid-symbolic.svg"},
    {"disconnection", "actions/system-shutdown-symbolic.svg"},
    {"drop_down_arrow", "ui/pan-down-symbolic.svg"},
    {"eye_hide", "actions/view-conceal-symbolic.svg"},
    {"eye_show", "actions/view-reveal-symbolic.svg"},
    {"full_screen", "actions/view-fullscreen-symbolic.svg"},
    {"invite", "actions/contact-new-symbolic.svg"},
    {"join_share", "emblems/emblem-shared-symbolic.svg"},
    {"lock", "status/system-lock-screen-symbolic.svg"},
    {"microphone_off", "status/microphone-disabled-symbolic.svg"},
    {"microphone_on", "devices/audio-input-microphone-symbolic.svg"},
    {"minimi", "ui/window-minimize-symbolic.svg"},
    {"more_than", "actions/view-more-horizontal-symbolic.svg"},
    {"remote_control", "legacy/preferences-desktop-remote-desktop-symbolic.svg"},
    {"remove", "actions/list-remove-symbolic.svg"},
    {"search", "actions/system-search-symbolic.svg"},
    {"setting", "emblems/emblem-system-symbolic.svg"},
    {"share_app", "actions/send-to-symbolic.svg"},
    {"share_bar_collapse", "ui/pan-up-symbolic.svg"},
    {"share_bar_unfolding", "ui/pan-down-symbolic.svg"},
    {"sharers", "legacy/system-users-symbolic.svg"},
    {"speaker_off", "status/audio-volume-muted-symbolic.svg"},
    {"speaker_on", "status/audio-volume-high-symbolic.svg"},
    {"speaking", "status/microphone-sensitivity-high-symbolic.svg"},
    {"synergy", "legacy/system-users-symbolic.svg"},
    {"system_", "devices/video-display-symbolic.svg"},
    {"tips_error", "status/dialog-error-symbolic.svg"},
    {"tips_success", "emblems/emblem-ok-symbolic.svg"},
    {"tips_warning", "status/dialog-warning-symbolic.svg"},
    {"tips", "status/dialog-information-symbolic.svg"},
    {"using", "emblems/emblem-default-symbolic.svg"},
    {"video_off", "status/camera-disabled-symbolic.svg"},
    {"video_on", "devices/camera-video-symbolic.svg"},
    {"windowed", "ui/window-restore-symbolic.svg"},
    {"windowing", "ui/window-restore-symbolic.svg"},
};

// Names drawn as shapes of their own, not from the theme.
bool DrawnAsShape(const QString& name)
{
  // main skips the icon lookup for these names, so Draw must handle and return from each of them
  // before it reaches the code that loads an icon.
  return name.contains("_silent_") || name.startsWith("ball_network") || name.startsWith("check_box") ||
         name.startsWith("radio") || name.startsWith("audio_in_percent");
}

QString IconFor(const QString& name)
{
  QString best;
  int bestLength = 0;
  // Keeps the longest prefix seen so far. "back_to_window" matches "back" (4) and "back_to" (7)
  // and gets the second one's icon. An unmatched name returns an empty string, which main reports
  // as having no known meaning.
  for (const auto& e : kIcons) {
    const int n = static_cast<int>(strlen(e.prefix));
    if (name.startsWith(QLatin1String(e.prefix)) && n > bestLength) {
      best = e.icon;
      bestLength = n;
    }
  }
  return best;
}

void Draw(QPainter& p, const QString& name, const QSize& size, const QString& icon)
{
  const Look look = LookFor(name);
  // The half-pixel inset puts the centre of a one-pixel outline on pixel centres, so the line
  // stays sharp and is not cut at the image's edge.
  const QRectF full(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
  const double s = std::min(size.width(), size.height());
  // A centred square, one pixel inside the shorter side. For the 46 x 10 handle s is 10 and the
  // centre is (23, 5), so the box runs from x 19 to 27 and y 1 to 9.
  const QRectF box(full.center().x() - s / 2 + 1, full.center().y() - s / 2 + 1, s - 2, s - 2);
  // The stroke grows with the picture but never falls below one pixel: a size of 60 gives 5, a
  // size of 12 gives 1.
  QPen pen(look.fg, std::max(1.0, s / 12));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);

  if (name.contains("_silent_")) {
    QColor c = NetworkColor(name);
    if (name.contains("no_active")) c.setAlpha(110);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(full, 6, 6);
    return;
  }
  if (name.startsWith("ball_network")) {
    // lighter(100) leaves the colour as it is; 120 brightens it by a fifth for the hover picture.
    p.setBrush(NetworkColor(name).lighter(name.contains("hover") ? 120 : 100));
    p.setPen(Qt::NoPen);
    // A plain disc: the bubble writes the delay over its middle.
    p.drawEllipse(full.adjusted(2, 2, -2, -2));
    return;
  }
  if (name.startsWith("check_box")) {
    // The test is for "unchecked" because that word contains "checked"; searching for the shorter
    // word would match both states.
    p.setBrush(name.contains("unchecked") ? Qt::transparent : QColor("#2F7CF6"));
    p.drawRoundedRect(box.adjusted(2, 2, -2, -2), 2, 2);
    if (!name.contains("unchecked")) {
      QPainterPath tick;
      // The tick's three points scale with the size. At 20 pixels the box spans 1 to 19, and the
      // stroke goes from (7, 10) down to (9, 13) and up to (13.4, 7.4).
      tick.moveTo(box.left() + s * 0.3, box.center().y());
      tick.lineTo(box.center().x() - 1, box.bottom() - s * 0.3);
      tick.lineTo(box.right() - s * 0.28, box.top() + s * 0.32);
      p.setBrush(Qt::NoBrush);
      p.drawPath(tick);
    }
    return;
  }
  if (name.startsWith("radio")) {
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.adjusted(2, 2, -2, -2));
    if (!name.contains("unchecked")) {
      p.setBrush(QColor("#2F7CF6"));
      p.drawEllipse(box.center(), s / 5, s / 5);
    }
    return;
  }
  if (name.startsWith("audio_in_percent")) {
    // Takes the first run of digits in the name. A name without digits gives an empty capture,
    // which toInt turns into 0, an empty meter.
    const int percent = QRegularExpression("(\\d+)").match(name).captured(1).toInt();
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(s * 0.3, 1, -s * 0.3, -1), 3, 3);
    QRectF level = box.adjusted(s * 0.3 + 1, 2, -s * 0.3 - 1, -2);
    // The bar is filled from the bottom by moving its top edge down. At size 20 the inner bar is
    // 14 high, so 50 percent leaves a level 7 high.
    level.setTop(level.bottom() - level.height() * percent / 100.0);
    p.fillRect(level, QColor("#30C26B"));
    return;
  }

  // Everything else: a rounded plate in the state's colour with the theme's
  // icon for the name's meaning in the state's ink.
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(look.bg);
  p.drawRoundedRect(box, s / 5, s / 5);
  p.restore();
  const bool system = name.startsWith("system_");
  // The monitor picture is cut more at the bottom than at the top, which moves it up. At 70 pixels
  // the 68-pixel box loses 10.5 on each side, 8.4 above and 12.6 below, leaving 47 by 47.
  const QRectF g = system ? box.adjusted(s * 0.15, s * 0.12, -s * 0.15, -s * 0.18)
                          : box.adjusted(s * 0.18, s * 0.18, -s * 0.18, -s * 0.18);
  QColor ink = look.fg;
  // These tests are not exclusive, so a later match overrides an earlier one. The ink they choose
  // replaces the state's foreground colour, while the plate keeps the state's background.
  if (name.contains("error") || name.contains("fail")) ink = QColor("#D94838");
  if (name.contains("warning")) ink = QColor("#ED6F21");
  if (name.contains("success")) ink = QColor("#64BB5C");
  if (system && name.contains("stop")) ink = QColor("#8A8A93");
  // The symbol is rendered at the rounded size of its target, so drawing it needs almost no
  // scaling. At size 24 the target is 13.36 wide and the symbol is rendered at 13.
  p.drawImage(g, Symbol(icon, g.size().toSize(), ink));
  if (system) {
    // The family's initial on the monitor's screen tells the systems apart.
    QString word = name.mid(7);
    QFont font;
    font.setPixelSize(std::max(6, static_cast<int>(s * 0.22)));
    font.setBold(true);
    p.setFont(font);
    p.setPen(ink);
    // The text is centred in the upper 78 percent of the icon, which keeps the letter on the
    // screen part and off the stand.
    p.drawText(QRectF(g.left(), g.top(), g.width(), g.height() * 0.78), Qt::AlignCenter, word.left(1).toUpper());
  }
}

}  // namespace

const char kUsage[] =
    "usage: sharedui-images [--icons DIR] <list file> <output dir> [folder/name.png ...]\n"
    "Draws the shared UI plug-in's images, one PNG per line of the list and per extra\n"
    "name, from the symbolic icons of the theme under DIR (default\n"
    "/usr/share/icons/Adwaita/scalable).\n";

int main(int argc, char** argv)
{
  QString icons = QStringLiteral("/usr/share/icons/Adwaita/scalable");
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    // The option consumes the next argument, whatever it looks like. Other arguments that begin
    // with a dash are refused, so a list file or image name cannot begin with one.
    if (strcmp(argv[i], "--icons") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "sharedui-images: --icons needs a folder\n");
        return 2;
      }
      icons = QString::fromLocal8Bit(argv[++i]);
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "sharedui-images: unknown option %s\n", argv[i]);
      return 2;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The platform plug-in is chosen while QGuiApplication is constructed, so the variable must be
  // set before that. Offscreen lets the tool run without a display, and a value set by the user is
  // kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QGuiApplication app(argc, argv);
  QStringList entries;
  QFile list(QString::fromLocal8Bit(args[0]));
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
    fprintf(stderr, "sharedui-images: cannot read %s\n", args[0]);
    return 1;
  }
  QTextStream in(&list);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (!line.isEmpty() && !line.startsWith('#')) entries << line;
  }
  for (size_t i = 2; i < args.size(); ++i) entries << QString::fromLocal8Bit(args[i]);

  const QDir out(QString::fromLocal8Bit(args[1]));
  const QDir theme(icons);
  int written = 0;
  for (const QString& entry : entries) {
    // Without a slash lastIndexOf gives -1 and left(0) an empty folder. For
    // "image/SmartBall/a.png" the folder is "image/SmartBall/", with the trailing slash that
    // SizeFor compares against.
    const int slash = entry.lastIndexOf('/');
    const QString folder = entry.left(slash + 1);
    const QString name = QFileInfo(entry).completeBaseName();
    const QSize size = SizeFor(folder, name);
    QString icon;
    if (!DrawnAsShape(name)) {
      const QString relative = IconFor(name);
      icon = theme.filePath(relative);
      // The first entry without an icon ends the run with status 1, so a gap in the table is
      // noticed; pictures already written stay on disk.
      if (relative.isEmpty() || !QFileInfo::exists(icon)) {
        fprintf(stderr, "sharedui-images: no icon for %s (%s)\n", qPrintable(entry),
                relative.isEmpty() ? "no meaning known" : qPrintable(icon));
        return 1;
      }
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The painter lives in its own block so that it has finished with the image before save
      // reads it.
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      Draw(p, name, size, icon);
    }
    const QString path = out.filePath(entry);
    // Creates the folders named in the entry, since save does not create missing ones. A failure
    // here shows up as the failed save below.
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path, "PNG")) {
      fprintf(stderr, "sharedui-images: cannot write %s\n", qPrintable(path));
      return 1;
    }
    ++written;
  }
  printf("sharedui-images: %d images\n", written);
  return 0;
}
