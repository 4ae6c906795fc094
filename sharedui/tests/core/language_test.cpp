// Language choice, text lookup and style sheets from the bundle.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "HSharedUIInfo.h"
#include "LogCapture.h"

namespace language_test {

// Checks how the UI model picks a language, looks up texts and reads style sheets, and that the
// bundled images load. The language cases start a separate probe program, since each needs a
// process with its own locale; the others use the model singleton in this process. A loaded
// document stays in that singleton, so the check for empty texts has to come before the tests that
// load one.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Returns standard output with its newlines kept. A pipe that cannot be opened gives an empty
// string, which then fails the caller's comparison.
std::string RunCommand(const std::string& command)
{
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST(SharedUILanguage, LocaleTable)
{
  static const struct {
    const char* locale;
    // With 0 the locale decides, so de_DE resolves to 3 and C to 2. The values 1 and 2 win over
    // the locale. The value 5 is kept as the type, yet the document still follows the locale:
    // Chinese under zh_CN, English under de_DE.
    int languageType;
    int resolved;
    const char* text;  // "sharers" of the loaded document
  } kCases[] = {
      {"de_DE", 0, 3, "Co-worker"}, {"zh_TW", 0, 2, "Co-worker"}, {"zh_CN", 0, 1, "协同者"},
      {"C", 0, 2, "Co-worker"},     {"en_US", 0, 2, "Co-worker"}, {"ko_KR", 0, 7, "Co-worker"},
      {"zh_CN", 5, 5, "协同者"},    {"de_DE", 5, 5, "Co-worker"}, {"de_DE", 1, 1, "协同者"},
      {"zh_CN", 2, 2, "Co-worker"},
  };
  for (const auto& c : kCases) {
    // LC_ALL outranks the other locale variables, so the environment of the test run does not
    // affect the result.
    const std::string command = std::string("env LC_ALL=") + c.locale + " LANG=" + c.locale + " LC_MESSAGES= " +
                                SHAREDUI_LOCALE_PROBE + " " + std::to_string(c.languageType) + " 2>/dev/null";
    const std::string expected = "type=" + std::to_string(c.resolved) + " text=" + c.text + "\n";
    EXPECT_EQ(RunCommand(command), expected) << c.locale << " " << c.languageType;
  }
}

TEST(SharedUILanguage, TextsAreEmptyBeforeALoad)
{
  // The locale cases load their documents in child processes and so leave this process without
  // one.
  EXPECT_TRUE(Model()->Text("enterShared", "HSharedUI").isEmpty());
  EXPECT_TRUE(Model()->Text("", "HSharedUI").isEmpty());
}

TEST(SharedUILanguage, LookupKeepsTheTextAsWritten)
{
  LogCapture log;
  ASSERT_TRUE(Model()->LoadLanguageFile(HLANG_ENGLISH));
  EXPECT_TRUE(log.Has("languageSuffix: enUS", HLOG_INFO));
  EXPECT_EQ(Model()->Text("enterDesktop", "HSharedUI"), " has joined the collaboration.");
  // Qt shows a doubled ampersand as a single one and takes a lone one as a shortcut mark, so the
  // lookup must not reduce it.
  EXPECT_EQ(Model()->Text("video", "HUserConfigWidget"), "Audio&&Video");
  EXPECT_EQ(Model()->Text("confirm", "HPopupWidget"), "OK");
  // The same key gives OK in one section and Accept in the other, so the section must be passed
  // correctly.
  EXPECT_EQ(Model()->Text("confirm", "HProcessCommonOS"), "Accept");
  // An empty key gives the section's first element.
  EXPECT_EQ(Model()->Text("", "HProcessCommonOS"), "Failed to create collaboration, Please re-login desktop.");
  EXPECT_TRUE(Model()->Text("noSuchKey", "HSharedUI").isEmpty());
  EXPECT_TRUE(Model()->Text("enterShared", "NoSuchSection").isEmpty());

  // A second load replaces the texts of the first.
  ASSERT_TRUE(Model()->LoadLanguageFile(HLANG_CHINESE));
  EXPECT_EQ(Model()->Text("sharers", "HSharedUI"), QString::fromUtf8("协同者"));
  EXPECT_EQ(Model()->Text("audioVideo", "HSmbShareConfigWidget"), QString::fromUtf8("语音&&视频"));
}

TEST(SharedUILanguage, StyleSheets)
{
  // A path without a file name and a missing file both give an empty sheet.
  EXPECT_TRUE(Model()->GetStyleSheet(":/qss/").isEmpty());
  EXPECT_TRUE(Model()->GetStyleSheet(":/qss/NoSuchPanel.qss").isEmpty());
  const char* kSheets[] = {"HSharedUI", "HSynergyListWidget", "HSynergyInfoWidget", "HSelectScreenWidget",
                           "HUserConfigWidget", "HIndicatorWidget", "HPopupWidget", "HRemoteCtlWidget",
                           "HMoreThanWidget", "HVideoWidget", "HSmbToolWidget", "HSmbDesktopWidget",
                           "HSmbMoreThanWidget", "HSmbQOEInfoWidget", "HSmbShareConfigWidget",
                           "HSmbPayLoadWidget", "HSmbColorBubble"};
  for (const char* sheet : kSheets) {
    const QString text = Model()->GetStyleSheet(QString(":/qss/%1.qss").arg(sheet));
    EXPECT_TRUE(text.contains("font-family: \"Microsoft YaHei\"")) << sheet;
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath("nul.qss"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The explicit length carries the bytes past the NUL into the file: 22 of style text, the NUL
  // and 8 more make 31. Reading stops at the NUL and returns the 22.
  file.write(QByteArray("QLabel { color: red; }\0trailing", 31));
  file.close();
  EXPECT_EQ(Model()->GetStyleSheet(file.fileName()), "QLabel { color: red; }");
}

// Every image of the bundle on one sheet, for a person to look at.
TEST(SharedUILanguage, BundleImagesLoadAndAreDrawnOnASheet)
{
  QStringList paths;
  QDirIterator it(":/image", QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(".png")) paths << path;
  }
  // QDirIterator promises no order, so sorting keeps each image's place on the sheet stable
  // between runs.
  paths.sort();
  // Adding or removing a bundled PNG requires changing this number.
  EXPECT_EQ(paths.size(), 173);
  const int columns = 16;
  const int cell = 96;
  // The row count is rounded up: (173 + 15) / 16 gives 11 rows, so the sheet is 1536 by 1056
  // pixels.
  QImage sheet(columns * cell, ((paths.size() + columns - 1) / columns) * cell, QImage::Format_ARGB32);
  sheet.fill(QColor("#282C34"));
  QPainter p(&sheet);
  for (int i = 0; i < paths.size(); ++i) {
    QImage image(paths[i]);
    ASSERT_FALSE(image.isNull()) << paths[i].toStdString();
    // Small icons are tripled to be visible; even 24 pixels become 72 and still fit the cell of
    // 96.
    if (image.width() <= 24 && image.height() <= 24) image = image.scaled(image.size() * 3);
    const QPoint at((i % columns) * cell + (cell - image.width()) / 2, (i / columns) * cell + (cell - image.height()) / 2);
    p.drawImage(at, image);
  }
  p.end();
  EXPECT_TRUE(sheet.save(SHAREDUI_SHEET_PATH));
}

}  // namespace language_test
