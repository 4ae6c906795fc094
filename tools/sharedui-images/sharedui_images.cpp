// sharedui-images <list file> <output dir> [folder/name.png ...]
// Writes one PNG per line of the list (and per extra argument) under the
// output dir. Each picture is a shape for its name's meaning in the colour of
// its state, so that the panels can be told apart and states seen at a glance.
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextStream>

namespace {

struct Look {
  QColor fg;
  QColor bg;
};

Look LookFor(const QString& name)
{
  if (name.contains("disable")) return {QColor(255, 255, 255, 90), QColor(80, 80, 80, 90)};
  if (name.contains("pressed")) return {QColor("#DDDDDD"), QColor("#1F3A66")};
  if (name.contains("hover")) return {QColor("#FFFFFF"), QColor("#3D6FB8")};
  if (name.contains("checked")) return {QColor("#FFFFFF"), QColor("#2F7CF6")};
  return {QColor("#FFFFFF"), QColor(255, 255, 255, 40)};
}

QColor NetworkColor(const QString& name)
{
  if (name.contains("serious_warning")) return QColor("#E5484D");
  if (name.contains("poor")) return QColor("#F5A623");
  if (name.contains("warning")) return QColor("#F8D34A");
  return QColor("#30C26B");
}

QSize SizeFor(const QString& folder, const QString& name)
{
  if (name.contains("12px")) return {12, 12};
  if (name.contains("16px")) return {16, 16};
  if (name.contains("20px")) return {20, 20};
  if (name.contains("_silent_")) {
    const bool horizontal = name.startsWith("top_") || name.startsWith("bottom_");
    return horizontal ? QSize(80, 18) : QSize(18, 80);
  }
  if (name.startsWith("ball_network")) return {48, 48};
  if (folder.endsWith("SmartBall/")) return {24, 24};
  if (name.startsWith("select_screen_close")) return {20, 20};
  if (folder == "image/") return {16, 16};
  return {20, 20};
}

void Chevron(QPainter& p, const QRectF& r, bool down)
{
  QPainterPath path;
  const double y0 = down ? r.top() + r.height() * 0.35 : r.bottom() - r.height() * 0.35;
  const double y1 = down ? r.bottom() - r.height() * 0.3 : r.top() + r.height() * 0.3;
  path.moveTo(r.left() + r.width() * 0.25, y0);
  path.lineTo(r.center().x(), y1);
  path.lineTo(r.right() - r.width() * 0.25, y0);
  p.drawPath(path);
}

void Draw(QPainter& p, const QString& name, const QSize& size)
{
  const Look look = LookFor(name);
  const QRectF full(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
  const double s = std::min(size.width(), size.height());
  const QRectF box(full.center().x() - s / 2 + 1, full.center().y() - s / 2 + 1, s - 2, s - 2);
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
    p.setBrush(NetworkColor(name).lighter(name.contains("hover") ? 120 : 100));
    p.setPen(Qt::NoPen);
    p.drawEllipse(full.adjusted(2, 2, -2, -2));
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(full.center(), s / 6, s / 6);
    return;
  }
  if (name.startsWith("check_box")) {
    p.setBrush(name.contains("unchecked") ? Qt::transparent : QColor("#2F7CF6"));
    p.drawRoundedRect(box.adjusted(2, 2, -2, -2), 2, 2);
    if (!name.contains("unchecked")) {
      QPainterPath tick;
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
    const int percent = QRegularExpression("(\\d+)").match(name).captured(1).toInt();
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(s * 0.3, 1, -s * 0.3, -1), 3, 3);
    QRectF level = box.adjusted(s * 0.3 + 1, 2, -s * 0.3 - 1, -2);
    level.setTop(level.bottom() - level.height() * percent / 100.0);
    p.fillRect(level, QColor("#30C26B"));
    return;
  }

  // Everything else: a rounded plate in the state's colour with a glyph.
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(look.bg);
  p.drawRoundedRect(box, s / 5, s / 5);
  p.restore();
  p.setBrush(Qt::NoBrush);
  const QRectF g = box.adjusted(s * 0.22, s * 0.22, -s * 0.22, -s * 0.22);
  if (name.startsWith("close") || name.startsWith("quit") || name.startsWith("select_screen_close") ||
      name.startsWith("disconnection")) {
    p.drawLine(g.topLeft(), g.bottomRight());
    p.drawLine(g.topRight(), g.bottomLeft());
  } else if (name.startsWith("copy")) {
    p.drawRect(g.adjusted(0, 0, -s * 0.15, -s * 0.15));
    p.drawRect(g.adjusted(s * 0.15, s * 0.15, 0, 0));
  } else if (name.startsWith("eye")) {
    p.drawEllipse(g.adjusted(0, g.height() * 0.2, 0, -g.height() * 0.2));
    p.drawEllipse(g.center(), s / 10, s / 10);
    if (name.contains("hide")) p.drawLine(g.topLeft(), g.bottomRight());
  } else if (name.startsWith("microphone")) {
    p.drawRoundedRect(QRectF(g.center().x() - g.width() * 0.2, g.top(), g.width() * 0.4, g.height() * 0.65), 3, 3);
    p.drawLine(QPointF(g.center().x(), g.bottom() - g.height() * 0.2), QPointF(g.center().x(), g.bottom()));
    if (name.contains("off")) p.drawLine(g.topLeft(), g.bottomRight());
  } else if (name.startsWith("video")) {
    p.drawRect(g.adjusted(0, g.height() * 0.2, -g.width() * 0.35, -g.height() * 0.2));
    QPolygonF lens({QPointF(g.right() - g.width() * 0.3, g.center().y()), QPointF(g.right(), g.top() + g.height() * 0.25),
                    QPointF(g.right(), g.bottom() - g.height() * 0.25)});
    p.drawPolygon(lens);
    if (name.contains("off")) p.drawLine(g.topLeft(), g.bottomRight());
  } else if (name.startsWith("speaker")) {
    QPolygonF cone({QPointF(g.left(), g.center().y() - g.height() * 0.15), QPointF(g.left() + g.width() * 0.3, g.center().y() - g.height() * 0.15),
                    QPointF(g.center().x() + g.width() * 0.1, g.top()), QPointF(g.center().x() + g.width() * 0.1, g.bottom()),
                    QPointF(g.left() + g.width() * 0.3, g.center().y() + g.height() * 0.15),
                    QPointF(g.left(), g.center().y() + g.height() * 0.15)});
    p.drawPolygon(cone);
    if (name.contains("off")) p.drawLine(QPointF(g.right() - g.width() * 0.3, g.top() + g.height() * 0.3), QPointF(g.right(), g.bottom() - g.height() * 0.3));
    else p.drawArc(g.adjusted(g.width() * 0.4, g.height() * 0.2, 0, -g.height() * 0.2), -60 * 16, 120 * 16);
  } else if (name.startsWith("drop_down") || name.contains("unfolding")) {
    Chevron(p, g, true);
  } else if (name.contains("collapse") || name.startsWith("back")) {
    Chevron(p, g, false);
  } else if (name.startsWith("full_screen")) {
    p.drawRect(g);
    p.drawLine(g.center(), g.topRight());
  } else if (name.startsWith("windowing") || name.startsWith("windowed")) {
    p.drawRect(g.adjusted(s * 0.15, 0, 0, -s * 0.15));
    p.drawRect(g.adjusted(0, s * 0.15, -s * 0.15, 0));
  } else if (name.startsWith("minimi")) {
    p.drawLine(QPointF(g.left(), g.bottom()), g.bottomRight());
  } else if (name.startsWith("remove")) {
    p.drawEllipse(g);
    p.drawLine(QPointF(g.left() + 2, g.center().y()), QPointF(g.right() - 2, g.center().y()));
  } else if (name.startsWith("tips") || name.startsWith("remote_control")) {
    QColor c = look.fg;
    if (name.contains("error") || name.contains("fail")) c = QColor("#E5484D");
    if (name.contains("warning")) c = QColor("#F5A623");
    if (name.contains("success")) c = QColor("#30C26B");
    p.setPen(QPen(c, pen.widthF()));
    p.drawEllipse(g);
    p.drawLine(QPointF(g.center().x(), g.top() + g.height() * 0.25), QPointF(g.center().x(), g.center().y() + 1));
    p.drawPoint(QPointF(g.center().x(), g.bottom() - g.height() * 0.2));
  } else {
    // A letter for the rest: the first one of its meaning (system_<name> uses the system's).
    QString word = name;
    word.remove(QRegularExpression("^system_"));
    QFont font;
    font.setPixelSize(std::max(6, static_cast<int>(s * 0.55)));
    font.setBold(true);
    p.setFont(font);
    p.drawText(box, Qt::AlignCenter, word.left(1).toUpper());
    if (name.contains("stop")) p.drawLine(g.bottomLeft(), g.topRight());
  }
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: sharedui-images <list file> <output dir> [folder/name.png ...]\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QGuiApplication app(argc, argv);
  QStringList entries;
  QFile list(QString::fromLocal8Bit(argv[1]));
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
    fprintf(stderr, "sharedui-images: cannot read %s\n", argv[1]);
    return 1;
  }
  QTextStream in(&list);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (!line.isEmpty() && !line.startsWith('#')) entries << line;
  }
  for (int i = 3; i < argc; ++i) entries << QString::fromLocal8Bit(argv[i]);

  const QDir out(QString::fromLocal8Bit(argv[2]));
  int written = 0;
  for (const QString& entry : entries) {
    const int slash = entry.lastIndexOf('/');
    const QString folder = entry.left(slash + 1);
    const QString name = QFileInfo(entry).completeBaseName();
    const QSize size = SizeFor(folder, name);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      Draw(p, name, size);
    }
    const QString path = out.filePath(entry);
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
