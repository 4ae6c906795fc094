/*
 * Runs tables of inputs through the link parser, the version reader and the shell application and
 * compares the results with fixed expectations, naming the failing row in most messages. The shell
 * application is built straight from a link, so one test varies the link, another varies two
 * environment variables between calls, and a third hands it portal answers. The last test builds
 * its own names and compares two judgements of each. main creates the Qt application object first
 * and keeps it alive until the tests are over.
 */
#include <gtest/gtest.h>

#include <vector>

#include <QCoreApplication>
#include <cstdlib>

#include "HVersion.h"
#include "ShellApp.h"
#include "entry_name_judge.h"
#include "UrlParser.h"

namespace {

TEST(BootstrapUrlParser, ReadsAndDecodesAsTheBootstrapDoes) {
  struct Case {
    const char* link;
    bool valid;
    const char* key;
    const char* value;
  } cases[] = {
      {"ovcloud://localhost/uiStyle=1&pxUrl=https://px&token=t", true, "pxUrl", "https://px"},
      {"ovcloud://localhost/u=1&&pxUrl=p&", true, "pxUrl", "p"},
      {"ovcloud://localhost/u=1&pxUrl=a&pxUrl=b", true, "pxUrl", "b"},
      {"ovcloud://localhost/u=1&token=ab==", false, "token", ""},
      {"ovcloud://localhost/u=1&lonely", false, "ovcloud://localhost/u", "1"},
      // "%26" splits pairs after the first decoding
      {"ovcloud://localhost/u=1&a=x%26b=y", true, "b", "y"},
      // a second decoding only with encode=1
      {"ovcloud://localhost/u=1&v=x%2541", true, "v", "x%41"},
      {"ovcloud://localhost/u=1&encode=1&v=x%2541", true, "v", "xA"},
      {"ovcloud://localhost/u=1&encode=1&v=ab%2500cd", true, "v", "ab"},
      {"ovcloud://localhost/u=1&vmOsType=\"w\"", true, "vmOsType", "\"w\""},
      {"", false, "pxUrl", ""},
  };
  for (const auto& c : cases) {
    UrlParser p(QString::fromUtf8(c.link));
    EXPECT_EQ(p.isValid(), c.valid) << c.link;
    EXPECT_EQ(p.Value(c.key).toStdString(), c.value) << c.link;
    // The original text must come back undecoded, for the invalid links too.
    EXPECT_EQ(p.oriUrl().toStdString(), c.link);
  }
  EXPECT_EQ(UrlParser("ovcloud://localhost/u=1").GetAgentVersion(), "1.8.10007.0");
  EXPECT_EQ(UrlParser("ovcloud://localhost/u=1&sessionType=7").sessionType(), 7);
  // A trailing letter spoils the whole number: 7x gives 0, not 7.
  EXPECT_EQ(UrlParser("ovcloud://localhost/u=1&sessionType=7x").sessionType(), 0);
}

// A part that cannot be read ends the reading, and the rest stay 0: 21a.5.0 gives 21, 0, 0, 0,
// because the stream stops at the "a" and the 5 is not taken as the second part. A fifth part is
// ignored.
TEST(BootstrapVersion, PartsShareOneStream) {
  struct Case {
    const char* text;
    unsigned a, b, c, d;
  } cases[] = {
      {"21.0.0", 21, 0, 0, 0},      {"22.1.3.4", 22, 1, 3, 4}, {"21a.5.0", 21, 0, 0, 0},
      {"20.9.99999.0", 20, 9, 99999, 0}, {"", 0, 0, 0, 0},     {"1.2", 1, 2, 0, 0},
      {"1.2.3.4.5", 1, 2, 3, 4},
  };
  for (const auto& c : cases) {
    HVersion v(c.text);
    EXPECT_EQ(v.major, c.a) << c.text;
    EXPECT_EQ(v.minor, c.b) << c.text;
    EXPECT_EQ(v.patch, c.c) << c.text;
    EXPECT_EQ(v.build, c.d) << c.text;
  }
}

// The limit lies at 21.0.0, and a large later part does not make up for a smaller first one, as
// 20.9.99999.0 shows. 21a.5.0 passes since its first part still reads as 21.
TEST(BootstrapShellApp, AgentVersionsAroundTheCurrentClient) {
  struct Case {
    const char* agent;  // nullptr: no pair
    bool krx2;
  } cases[] = {{"21.0.0", true},       {"21.1", true},  {"22.0.0.0", true}, {"20.9.99999.0", false},
               {nullptr, false},       {"", false},     {"21a.5.0", true},  {"21.0.0.9", true}};
  for (const auto& c : cases) {
    std::string link = "ovcloud://localhost/u=1";
    // An empty agent still adds the pair with no value, which is a different link from the one
    // without the pair.
    if (c.agent) link += std::string("&agentVersion=") + c.agent;
    ShellApp app(QString::fromStdString(link));
    EXPECT_EQ(app.isKrx2(), c.krx2) << (c.agent ? c.agent : "(none)");
  }
}

TEST(BootstrapShellApp, PackageNameByMachine) {
  struct Case {
    const char* arch;
    const char* os;
    const char* name;
  } cases[] = {
      {"x86_64", "uos", "com.orvane.lumoraclient_amd64.zip"}, {"x86_64", "osx", "Tallisk_mac.zip"},
      {"x86_64", "debian", "Tallisk_x64lnx.zip"},            {"arm64", "kylin", "com.orvane.lumoraclient_arm64.zip"},
      {"arm64", "neokylin", "Tallisk_arm64_nkl.zip"},        {"arm64", "osx", ""},
      {"mips64", "uos", "com.orvane.lumoraclient_mips64.zip"}, {"mips64", "neokylin", "Tallisk_mips64_nkl.zip"},
      {"mips64", "debian", ""},                               {"i386", "ubuntu", "Tallisk_x86lnx.zip"},
      {"i386", "debian", ""},                                 {"arm", "anything", "Tallisk_armhf_nkl.zip"},
      {"riscv64", "debian", ""},
  };
  ShellApp app("ovcloud://localhost/u=1");
  for (const auto& c : cases) {
    // One app object answers for all rows, so getZipFileName has to read the variables at each
    // call. The last argument lets a row replace the values of the row before.
    setenv("KRX_CPU_ARCH", c.arch, 1);
    setenv("KRX_PRODUCT_TYPE", c.os, 1);
    EXPECT_EQ(app.getZipFileName().toStdString(), c.name) << c.arch << " " << c.os;
  }
  // The environment belongs to the whole process, so leftovers would reach whatever test runs
  // next.
  unsetenv("KRX_CPU_ARCH");
  unsetenv("KRX_PRODUCT_TYPE");
}

// A path is appended to the portal address and a full http or https address replaces it; a closing
// slash is added where it is missing. An answer that is no object, lacks the key or comes with an
// empty portal address gives an empty string.
TEST(BootstrapShellApp, PackageLocationFromThePortalAnswer) {
  ShellApp app("ovcloud://localhost/u=1");
  const QString px = "https://px:8443";
  EXPECT_EQ(app.parseResult(px, R"({"clientDownloadPath":"/pkg"})"), "https://px:8443/pkg/");
  EXPECT_EQ(app.parseResult(px, R"({"clientDownloadPath":"https://cdn/x/"})"), "https://cdn/x/");
  EXPECT_EQ(app.parseResult(px, R"({"clientDownloadPath":"http://cdn/x"})"), "http://cdn/x/");
  EXPECT_EQ(app.parseResult(px, R"({"clientDownloadPath":"HTTPS://cdn"})"), "https://px:8443HTTPS://cdn/");
  // A value that is not a string counts as an empty path, unlike a missing key, so the portal
  // address with its slash remains.
  EXPECT_EQ(app.parseResult(px, R"({"clientDownloadPath":5})"), "https://px:8443/");
  EXPECT_EQ(app.parseResult(px, R"([{"clientDownloadPath":"/pkg"}])"), "");
  EXPECT_EQ(app.parseResult(px, R"({"other":1})"), "");
  EXPECT_EQ(app.parseResult(px, "not json"), "");
  EXPECT_EQ(app.parseResult("", R"({"clientDownloadPath":"/pkg"})"), "");
}

// No entry name the check accepts leaves the folder: every name of up to four
// components (climbing, staying, odd dots, empty) joined by either slash, with
// or without a leading one; the names it refuses include every one that climbs out.
TEST(BootstrapShellApp, AcceptedEntryNamesStayInsideTheFolder) {
  const QStringList parts = {"a", ".", "..", "", "...", "..a", "a..", " .."};
  const QStringList seps = {"/", "\\"};
  std::vector<QString> names = {""};
  size_t accepted = 0, escaping = 0;
  for (int length = 1; length <= 4; ++length) {
    // Each round multiplies the list by 16 (8 parts, 2 separators): 16, 256, 4096, then 65536
    // names, some of them equal. An empty stem takes no separator, so leading slashes come from
    // the lead loop below.
    std::vector<QString> longer;
    for (const QString& stem : names)
      for (const QString& part : parts)
        for (const QString& sep : seps) longer.push_back(stem.isEmpty() ? part : stem + sep + part);
    names = longer;
    for (const QString& name : names)
      for (const QString& lead : {QString(), QString("/"), QString("\\")}) {
        const QString full = lead + name;
        const bool inside = EntryStaysInside(full);
        // The rule goes one way: a name that stays inside may still be refused without failing
        // here.
        if (SafeEntryName(full)) {
          ++accepted;
          EXPECT_TRUE(inside) << full.toStdString();
        }
        if (!inside) {
          ++escaping;
          EXPECT_FALSE(SafeEntryName(full)) << full.toStdString();
        }
      }
  }
  // Both kinds were met (the walk above is not vacuous).
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(escaping, 1000u);
  // The walk would also pass if harmless names were refused, so these fix some that must be
  // accepted.
  for (const char* name : {"Tallisk.app/Contents/MacOS/Tallisk", "a/./b", "..a/b..", "dir/"})
    EXPECT_TRUE(SafeEntryName(name)) << name;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt keeps references to argc and argv, which therefore have to live as long as this object.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
