#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextDocument>

#include <QLabel>
#include <QRegularExpression>

#include "HSmbColorBubble.h"
#include "HSmbQOEInfoWidget.h"
#include "RenderPanels.h"

TEST(SharedUIRender, PanelsMatchTheirLayout)
{
  const auto panels = RenderPanels();
  ASSERT_FALSE(panels.empty());
  for (const RenderedPanel& r : panels) {
    SCOPED_TRACE(r.file.toStdString());
    ASSERT_FALSE(r.image.isNull());
    if (r.wantSize.isValid()) {
      EXPECT_EQ(r.image.size() / r.image.devicePixelRatio(), r.wantSize);
    }
    EXPECT_EQ(r.texts, r.wantTexts);
  }
}

// What a user sees: every caption fits its widget in the font really used, no
// background image repeats under a widget larger than the image, and a single
// one fits inside its widget.
TEST(SharedUIRender, CaptionsFitAndBackgroundsDoNotTile)
{
  const auto panels = RenderPanels();
  ASSERT_FALSE(panels.empty());
  for (const RenderedPanel& r : panels) {
    SCOPED_TRACE(r.file.toStdString());
    for (const RenderedCaption& c : r.captions) {
      EXPECT_LE(c.need, c.have) << c.widget.toStdString() << " cuts \"" << c.text.toStdString() << "\"";
    }
    for (const RenderedBackground& b : r.backgrounds) {
      SCOPED_TRACE(b.widget.toStdString() + " " + b.image.toStdString());
      ASSERT_FALSE(b.imageSize.isEmpty()) << "missing image";
      if (b.repeats) {
        EXPECT_GE(b.imageSize.width(), b.widgetSize.width());
        EXPECT_GE(b.imageSize.height(), b.widgetSize.height());
      } else {
        // A single picture is drawn whole inside its widget.
        EXPECT_LE(b.imageSize.width(), b.widgetSize.width());
        EXPECT_LE(b.imageSize.height(), b.widgetSize.height());
      }
    }
  }
}

namespace {

// Letters and digits only, lower case: what OCR and the caption must share.
QString Plain(const QString& text)
{
  QTextDocument doc;
  doc.setHtml(text);
  QString out;
  for (QChar c : doc.toPlainText().toLower())
    if (c.isLetterOrNumber()) out += c;
  return out;
}

// Fewest edits that turn the needle into some stretch of the haystack.
int EditsToFind(const QString& needle, const QString& hay)
{
  std::vector<int> prev(needle.size() + 1), cur(needle.size() + 1);
  for (int i = 0; i <= needle.size(); ++i) prev[i] = i;
  int best = prev[needle.size()];
  for (QChar h : hay) {
    cur[0] = 0;
    for (int i = 1; i <= needle.size(); ++i)
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, prev[i - 1] + (needle[i - 1] == h ? 0 : 1)});
    best = std::min(best, cur[needle.size()]);
    std::swap(prev, cur);
  }
  return best;
}

// Reads each picture with tesseract as a block of lines, three at a time.
std::vector<QString> Ocr(const std::vector<QString>& files, const char* language)
{
  std::vector<QString> out(files.size());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OMP_THREAD_LIMIT", "1");
  for (size_t first = 0; first < files.size(); first += 3) {
    std::vector<std::unique_ptr<QProcess>> running;
    for (size_t i = first; i < std::min(files.size(), first + 3); ++i) {
      auto p = std::make_unique<QProcess>();
      p->setProcessEnvironment(env);
      p->start(TESSERACT_PROGRAM, {files[i], "-", "-l", language, "--psm", "6"});
      running.push_back(std::move(p));
    }
    for (size_t k = 0; k < running.size(); ++k) {
      EXPECT_TRUE(running[k]->waitForFinished(60000));
      EXPECT_EQ(running[k]->exitCode(), 0) << running[k]->readAllStandardError().toStdString();
      out[first + k] = QString::fromUtf8(running[k]->readAllStandardOutput());
    }
  }
  return out;
}

struct Crop {
  QString panel;
  QString caption;
  QImage image;
};

// A caption's widget as black text on white, three times the size: pixels
// well above the most common shade (the widget's ground) are the text.
QImage Binarized(const QImage& crop)
{
  QImage gray = crop.convertToFormat(QImage::Format_ARGB32);
  {
    QImage flat(gray.size(), QImage::Format_ARGB32);
    flat.fill(QColor("#202124"));
    QPainter p(&flat);
    p.drawImage(0, 0, gray);
    p.end();
    gray = flat.convertToFormat(QImage::Format_Grayscale8);
    gray = gray.scaled(gray.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
               .convertToFormat(QImage::Format_Grayscale8);
  }
  int histogram[256] = {};
  int brightest = 0;
  for (int y = 0; y < gray.height(); ++y) {
    const uchar* line = gray.constScanLine(y);
    for (int x = 0; x < gray.width(); ++x) {
      ++histogram[line[x]];
      brightest = std::max<int>(brightest, line[x]);
    }
  }
  const int ground = static_cast<int>(std::max_element(histogram, histogram + 256) - histogram);
  // Nearer the ground than the middle: thin strokes keep their anti-aliased edges.
  const int threshold = ground + (brightest - ground) / 3;
  for (int y = 0; y < gray.height(); ++y) {
    uchar* line = gray.scanLine(y);
    for (int x = 0; x < gray.width(); ++x) line[x] = line[x] > threshold ? 0 : 255;
  }
  return gray;
}

// The captions' widgets as drawn, stacked into sheets, as OCR reads them best.
std::vector<QString> Sheets(const std::vector<Crop>& crops, const QDir& dir, const QString& stem)
{
  std::vector<QString> files;
  const size_t perSheet = 40;
  for (size_t first = 0; first < crops.size(); first += perSheet) {
    const size_t last = std::min(crops.size(), first + perSheet);
    std::vector<QImage> parts;
    int w = 0, h = 0;
    for (size_t i = first; i < last; ++i) {
      parts.push_back(Binarized(crops[i].image));
      w = std::max(w, parts.back().width());
      h += parts.back().height() + 36;
    }
    QImage gray(w + 72, h + 36, QImage::Format_Grayscale8);
    gray.fill(255);
    {
      QPainter p(&gray);
      int y = 36;
      for (const QImage& part : parts) {
        p.drawImage(36, y, part);
        y += part.height() + 36;
      }
    }
    const QString file = dir.filePath(QString("%1_%2.png").arg(stem).arg(first / perSheet));
    gray.save(file);
    files.push_back(file);
  }
  return files;
}

}  // namespace

// An outside reader: tesseract reads back every English caption of the panels
// as they are drawn, and the Chinese ones of the toolbar, the indicator and
// the ball's more menu.
TEST(SharedUIRender, OcrReadsTheCaptions)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  dir.setAutoRemove(qEnvironmentVariableIsEmpty("SHAREDUI_KEEP_OCR"));
  const auto panels = RenderPanels();
  for (const char* language : {"eng", "chi_sim"}) {
    SCOPED_TRACE(language);
    const bool english = strcmp(language, "eng") == 0;
    std::vector<Crop> crops;
    std::set<std::tuple<QString, int, int>> seen;
    for (const RenderedPanel& r : panels) {
      if (english ? !r.file.endsWith("_enUS.png")
                  : r.file != "HIndicatorWidget_zhCN.png" && r.file != "HSharedUI_publisher_zhCN.png" &&
                        r.file != "HSmbMoreThanWidget_zhCN.png")
        continue;
      for (const RenderedCaption& c : r.captions) {
        const QString want = Plain(c.text);
        // Short marks and figures ("-", "1", "ms") are left to the layout test; each
        // pass reads the captions of its own script.
        const auto latin = std::count_if(want.begin(), want.end(), [](QChar ch) { return ch.isLetter() && ch.unicode() < 0x250; });
        const auto han = std::count_if(want.begin(), want.end(), [](QChar ch) { return ch.unicode() >= 0x3400; });
        if (english ? latin < 3 || han > 0 : han < 2) continue;
        if (!seen.insert({c.text, c.rect.width(), c.rect.height()}).second) continue;
        const qreal dpr = r.image.devicePixelRatio();
        const QRect px(c.rect.topLeft() * dpr, c.rect.size() * dpr);
        crops.push_back({r.file, c.text, r.image.copy(px)});
      }
    }
    ASSERT_FALSE(crops.empty());
    const std::vector<QString> files = Sheets(crops, QDir(dir.path()), language);
    const std::vector<QString> texts = Ocr(files, language);
    QString read;
    for (const QString& t : texts) read += Plain(t.toHtmlEscaped());
    for (const Crop& c : crops) {
      const QString want = Plain(c.caption);
      // OCR's own noise: one misread letter in ten; at these small sizes the
      // Chinese reader misses one character in two of the denser ones.
      EXPECT_LE(EditsToFind(want, read), want.size() / (english ? 10 : 2))
          << c.panel.toStdString() << ": \"" << c.caption.toStdString() << "\" not read";
    }
  }
}

// The ball's face and the quality panel tell one delay in one colour: the
// bubble's pixels beside the panel's colour for the same end-to-end latency.
TEST(SharedUIRender, BallAndQualityPanelAgreeOnTheDelaysColour)
{
  for (int delay : {40, 99, 100, 249, 250, 900}) {
    SCOPED_TRACE(delay);
    HSmbQOEInfoWidget panel(nullptr);
    panel.UpdateQOEData(QString(R"({"e2eRtt": %1, "fps": 30})").arg(delay).toStdString());
    auto* label = panel.findChild<QLabel*>("e2eDelayDataLabel");
    ASSERT_NE(label, nullptr);
    const auto tag = QRegularExpression("color= *(#[0-9A-Fa-f]{6})").match(label->text());
    ASSERT_TRUE(tag.hasMatch()) << label->text().toStdString();
    const QColor want(tag.captured(1));

    HSmbColorBubble bubble(nullptr);
    bubble.UpdateE2EDelay(delay);
    bubble.ensurePolished();
    const QImage face = bubble.grab().toImage();
    // Left of the number, inside the disc.
    const QColor got = face.pixelColor(face.width() / 6, face.height() / 2);
    const int apart = std::abs(got.hue() - want.hue());
    EXPECT_LT(std::min(apart, 360 - apart), 12) << got.name().toStdString() << " vs " << want.name().toStdString();
    EXPECT_GT(got.saturation(), 100) << got.name().toStdString();
  }
}
