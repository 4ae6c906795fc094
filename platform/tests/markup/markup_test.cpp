/*
 * Loads small XML strings into HMarkup and checks the element texts it hands back, then checks
 * file removal through HFile::RemoveFile. Each markup test drives one object through several
 * loads, so a result depends on the load just before it, and a failed load leaves no earlier text
 * behind. The tests that need real files make their own directory under /tmp and delete it at the
 * end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "HFsKit.h"
#include "HMarkup.h"

namespace {

TEST(Markup, ElementTexts) {
  HMarkup m;
  EXPECT_EQ(m.GetXmlContent("patch"), "") << "nothing loaded";
  ASSERT_TRUE(m.LoadXmlContent(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package name=\"client_x86_64\" version=\"2.1.0\">\n"
      "  <info><patch>2.1.0.17</patch></info>\n"
      "  <patch>second</patch>\n"
      "  <note>a &amp; b <![CDATA[<raw>]]></note>\n"
      "  <empty/>\n"
      "</package>\n"));
  EXPECT_EQ(m.GetXmlContent("patch"), "2.1.0.17") << "the first in document order";
  // The decoded entity and the CDATA section join into one text: "a & b " followed by "<raw>".
  EXPECT_EQ(m.GetXmlContent("note"), "a & b <raw>");
  EXPECT_EQ(m.GetXmlContent("empty"), "");
  EXPECT_EQ(m.GetXmlContent("missing"), "");
  EXPECT_EQ(m.GetXmlContent("Patch"), "") << "names are case-sensitive";
  // An outer element gives the text of all its descendants with the whitespace between tags kept.
  // The empty element adds nothing, so the indent before it and the newline after it meet as "\n
  // \n".
  EXPECT_EQ(m.GetXmlContent("package"), "\n  2.1.0.17\n  second\n  a & b <raw>\n  \n");
}

TEST(Markup, BadDocumentsLoadNothing) {
  HMarkup m;
  ASSERT_TRUE(m.LoadXmlContent("<a><patch>1</patch></a>"));
  EXPECT_FALSE(m.LoadXmlContent("<a><patch>1</a>"));
  EXPECT_EQ(m.GetXmlContent("patch"), "") << "a failed load forgets the earlier document";
  EXPECT_FALSE(m.LoadXmlContent(""));
  EXPECT_FALSE(m.LoadXmlContent("plain text"));
  // Entity declarations are refused: no file is read, nothing blows up.
  char tmpl[] = "/tmp/markupXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string secret = std::string(tmpl) + "/secret";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // load below names it.
  std::ofstream(secret) << "SECRET";
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret +
                    "\">]><a><patch>&x;</patch></a>";
  EXPECT_FALSE(m.LoadXmlContent(doc));
  EXPECT_EQ(m.GetXmlContent("patch").find("SECRET"), std::string::npos);
  std::system(("rm -rf " + std::string(tmpl)).c_str());
  // Nested internal entities (each level ten times the last) would expand on reading.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"ha\">";
  // Eight rounds declare l1 to l8. Expanded in full, l8 would be 10^8 copies of "ha", or
  // 200,000,000 bytes.
  for (int i = 1; i < 9; i++) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; k++) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><a><patch>&l8;</patch></a>";
  EXPECT_FALSE(m.LoadXmlContent(laughs));
  EXPECT_EQ(m.GetXmlContent("patch"), "");
  // A plain DOCTYPE without entities is fine.
  EXPECT_TRUE(m.LoadXmlContent("<?xml version=\"1.0\"?><!DOCTYPE a><a><patch>7</patch></a>"));
  EXPECT_EQ(m.GetXmlContent("patch"), "7");
}

TEST(FsKit, RemoveFile) {
  char tmpl[] = "/tmp/fskitXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, file = dir + "/pkg.zip";
  std::ofstream(file) << "x";
  EXPECT_EQ(HFile::RemoveFile(file), 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_LT(HFile::RemoveFile(file), 0) << "already gone";
  EXPECT_LT(HFile::RemoveFile(dir), 0) << "a directory is not a file";
  EXPECT_EQ(access(dir.c_str(), F_OK), 0);
  EXPECT_LT(HFile::RemoveFile(""), 0);
  // This works only on an empty directory, which it is once pkg.zip has been removed.
  rmdir(dir.c_str());
}

}  // namespace
