/*
 * Tests the host probes, file helpers and package readers of HUpdaterBasic and HUpdaterSysInfo,
 * and one remount command of the engine. Most tests build their input in a fresh TempDir and lead
 * the code to it by an environment variable, the working directory, a path or an engine field.
 * These settings, the journal's sink and the system-call table are shared by the whole process, so
 * a test puts them back before it ends. ScopedEnv and TempDir do so in their destructors, in
 * reverse order of declaration.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HUpdaterBasic.h"
#include "HUpdaterSysInfo.h"
#include "HZenoUpdate.h"
#include "KrxMacHost.h"

namespace hostfacts_test {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zeno_host_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // Tests take the write permission from this directory; without it the entries inside could not
    // be removed.
    chmod(path.c_str(), 0700);
    fs::remove_all(path);
  }
  std::string path;
};

// Creates missing parent folders and replaces old content. The temporary stream is closed at the
// end of its own statement, before chmod, so a script written here can be run at once. The
// explicit chmod makes the mode independent of the umask and also applies it to a file that
// already existed.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Gives the exact bytes. A missing file reads as an empty string, so a test that must tell the two
// apart also checks that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a variable for one scope. Nested uses on the same name, as with PATH below, unwind
// correctly because the inner one is destroyed first. Only the pointer to the name is kept, so the
// name must outlive the object.
struct ScopedEnv {
  ScopedEnv(const char* n, const std::string& v) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (had) old = o;
    setenv(n, v.c_str(), 1);
  }
  ~ScopedEnv() { had ? setenv(name, old.c_str(), 1) : unsetenv(name); }
  const char* name;
  std::string old;
  // Tells a variable that was unset from one that was empty, so the destructor knows whether to
  // restore or to unset.
  bool had;
};

std::vector<std::string> Logged(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  // The sink writes into the local vector by reference, so it has to be taken off again before
  // this function returns.
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { lines.push_back(r.text); });
  fn();
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(ZenoHost, ThinClientProbesOverFixtureFiles) {
  TempDir t;
  ScopedEnv root("KRX_ROOT", t.path);
  std::string env = t.path + "/usr/local/vdi/base.env", prof = t.path + "/config/orvane/TermProfile.ini";
  EXPECT_FALSE(HUpdaterSysInfo::IsBaseEnvTerminal());
  EXPECT_FALSE(HUpdaterSysInfo::IsProfileTerminal());
  EXPECT_FALSE(HUpdaterSysInfo::IsCenterm());
  Write(env, "MODEL=QM7740\n");
  // The vendor line alone satisfies IsCenterm, while IsProfileTerminal also depends on the model:
  // QM9900 is refused here and QM9910 accepted below.
  Write(prof, "[Term]\nVendor=Centerm\nModel=QM9900\n");
  EXPECT_TRUE(HUpdaterSysInfo::IsBaseEnvTerminal());
  EXPECT_TRUE(HUpdaterSysInfo::IsCenterm());
  EXPECT_FALSE(HUpdaterSysInfo::IsProfileTerminal());
  Write(prof, "Vendor=Centerm\nModel=QM9910");  // last line without a line feed
  EXPECT_TRUE(HUpdaterSysInfo::IsProfileTerminal());
  // Root reads files whatever their mode bits, so the unreadable profile can be staged only for
  // another user.
  if (geteuid() != 0) {
    chmod(prof.c_str(), 0);
    EXPECT_FALSE(HUpdaterSysInfo::IsCenterm());
  }
  // Empty file: no line. One line and an empty needle: a match.
  Write(env, "");
  EXPECT_FALSE(HUpdaterBasic::FileContainStr(env, ""));
  Write(env, "x\n");
  EXPECT_TRUE(HUpdaterBasic::FileContainStr(env, ""));
  EXPECT_FALSE(HUpdaterBasic::FileContainStr(env, "X"));
}

TEST(ZenoHost, OsTypeFromTheSystemNameOfAFakeSwVers) {
  TempDir t;
  std::string bin = t.path + "/bin";
  // The fake's folder comes first in PATH, so it is found before any real sw_vers.
  ScopedEnv path("PATH", bin + ":" + getenv("PATH"));
  // Names holding two systems fix which one wins: "Ubuntu Kylin" counts as Ubuntu and "Windows
  // UOS" as Windows. "Mac OS" without the X is unknown.
  struct {
    const char* name;
    OsType type;
  } cases[] = {{"macOS", OS_MAC},         {"Mac OS X", OS_MAC},       {"Mac OS", OS_UNKNOWN},
               {"ma cOS", OS_UNKNOWN},    {"Ubuntu Kylin", OS_UBUNTU}, {"Kylin", OS_KYLIN},
               {"Windows UOS", OS_WINDOWS}, {"CentOS", OS_CENTOS},    {"", OS_UNKNOWN}};
  for (const auto& c : cases) {
    // The doubled backslashes leave \t and \n for the shell's printf to expand. The name lands
    // inside its single-quoted format, so a case must not contain a quote or a percent sign.
    Write(bin + "/sw_vers",
          std::string("#!/bin/sh\nprintf 'ProductName:\\t\\t") + c.name + "\\nProductVersion:\\t\\t14.2\\n'\n", 0755);
    std::vector<std::string> log;
    // No case expects OS_MAX, so a result that was never assigned fails the comparison.
    OsType got = OS_MAX;
    log = Logged([&] { got = HUpdaterBasic::GetClientOsTypeFromOsRelease(); });
    EXPECT_EQ(got, c.type) << c.name;
    EXPECT_TRUE(Contains(log, "Get SystemName: ")) << c.name;
  }
  {
    // The platform's stand-in names a macOS host.
    ScopedEnv stand("PATH", std::string(KRX_PLATFORM_BIN_DIR) + ":" + getenv("PATH"));
    // The last fake still lies in bin and prints an empty name, so this answer can come only from
    // the folder put ahead of it.
    EXPECT_EQ(HUpdaterBasic::GetClientOsTypeFromOsRelease(), OS_MAC);
  }
  // No sw_vers at all.
  fs::remove(bin + "/sw_vers");
  // With PATH cut down to the now empty bin, no sw_vers elsewhere on the machine can answer.
  ScopedEnv only("PATH", bin);
  EXPECT_EQ(HUpdaterBasic::GetClientOsTypeFromOsRelease(), OS_UNKNOWN);
  EXPECT_EQ(HUpdaterBasic::GetChipArchitecture(), CHIP_X86_64);
}

TEST(ZenoHost, CopyAndMoveRules) {
  TempDir t;
  std::string a = t.path + "/a", b = t.path + "/b", empty = t.path + "/empty";
  std::string big(5000, '\0');
  // As 7 is odd, i * 7 passes through all 256 byte values every 256 steps. The file thus holds
  // zero bytes and line feeds, which a copy that treats it as text could lose.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Write(a, big);
  Write(b, "old");
  Write(empty, "");
  EXPECT_EQ(HUpdaterBasic::UpdaterCopyFile(t.path + "/none", b, true), -10000);
  // Without the overwrite flag an existing target makes the copy fail and keeps its content.
  EXPECT_EQ(HUpdaterBasic::UpdaterCopyFile(a, b, false), -10000);
  EXPECT_EQ(Read(b), "old");
  EXPECT_EQ(HUpdaterBasic::UpdaterCopyFile(a, b, true), 0);
  EXPECT_EQ(Read(b), big);
  EXPECT_EQ(HUpdaterBasic::UpdaterCopyFile(empty, t.path + "/e2", false), 0);
  EXPECT_TRUE(fs::exists(t.path + "/e2"));
  EXPECT_EQ(fs::file_size(t.path + "/e2"), 0u);
  // The copy does not create missing parent folders.
  EXPECT_EQ(HUpdaterBasic::UpdaterCopyFile(a, t.path + "/no/dir/x", false), -10000);

  // Moves.
  EXPECT_EQ(HUpdaterBasic::UpdaterMoveFile(a, a, false), 0);
  // A move onto itself succeeds even without the overwrite flag, and must not delete the file as
  // its own source.
  EXPECT_EQ(Read(a), big);
  // The copy above left b equal to a; different content is needed to see that the refused move
  // changes neither file.
  Write(b, "old");
  EXPECT_EQ(HUpdaterBasic::UpdaterMoveFile(a, b, false), -10000);
  EXPECT_EQ(Read(a), big);
  EXPECT_EQ(Read(b), "old");
  EXPECT_EQ(HUpdaterBasic::UpdaterMoveFile(a, b, true), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(Read(b), big);
  EXPECT_EQ(HUpdaterBasic::UpdaterMoveFile(a, b, true), -10000);
  if (geteuid() != 0) {
    // A source that cannot be removed: the move reports failure.
    fs::create_directories(t.path + "/ro");
    Write(t.path + "/ro/s", "s");
    // Removing a file needs write permission on its folder. With 0500 the source can still be read
    // but not unlinked.
    chmod((t.path + "/ro").c_str(), 0500);
    EXPECT_EQ(HUpdaterBasic::UpdaterMoveFile(t.path + "/ro/s", t.path + "/s2", false), -10000);
    // TempDir restores only its own top folder, so this one must be writable again for the
    // clean-up.
    chmod((t.path + "/ro").c_str(), 0700);
  }
}

TEST(ZenoHost, AccessProbeRandomIntervalAndDiskSpace) {
  TempDir t;
  // The probe file is looked for in the working directory, which belongs to the whole process and
  // must be left before TempDir deletes it.
  std::string cwd = fs::current_path();
  fs::current_path(t.path);
  EXPECT_TRUE(HUpdaterBasic::HasAccessControl());
  EXPECT_FALSE(fs::exists(t.path + "/checkAccessRight.txt"));
  if (geteuid() != 0) {
    chmod(t.path.c_str(), 0500);
    EXPECT_FALSE(HUpdaterBasic::HasAccessControl());
    chmod(t.path.c_str(), 0700);
    EXPECT_TRUE(fs::is_empty(t.path));
  }
  fs::current_path(cwd);

  // The ranges are 20 percent either side of a centre held between 3600 and 79200 seconds: 60 is
  // raised to 3600, giving 2880 to 4320; 5000 stays, giving 4000 to 6000; 100000 is lowered to
  // 79200, giving 63360 to 95040.
  struct {
    int in, lo, hi;
  } bounds[] = {{60, 2880, 4320}, {5000, 4000, 6000}, {100000, 63360, 95040}};
  for (const auto& b : bounds) {
    int lo = 1 << 30, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      int v = HUpdaterBasic::GetRandomIntervalSeconds(b.in);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    EXPECT_GE(lo, b.lo) << b.in;
    EXPECT_LE(hi, b.hi) << b.in;
    // Some of the 2000 draws must fall in the outer tenth at each end. For 60 that means one below
    // 3024 and one above 4176.
    EXPECT_LT(lo, b.lo + (b.hi - b.lo) / 10) << "spread does not reach the low end for " << b.in;
    EXPECT_GT(hi, b.hi - (b.hi - b.lo) / 10) << "spread does not reach the high end for " << b.in;
  }

  // The download directory's file system, before and after it exists.
  HZenoUpdate* e = HZenoUpdate::GetInstance();
  std::string saved = e->m_downloadDir;
  // Neither folder of this path exists yet, so the space has to be found through a parent that
  // does.
  e->m_downloadDir = t.path + "/down/later";
  // The independent measure: df's available space in MiB. atoi skips the padding and stops at the
  // unit letter.
  auto df = [&] {
    std::string out;
    FILE* p = popen(("df -BM --output=avail " + t.path + " | tail -1").c_str(), "r");
    char buf[128];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return atoi(out.c_str());
  };
  int got = HUpdaterBasic::RemainingDiskSpace(), want = df();
  EXPECT_GT(got, 0);
  // Other programs may write between the two readings, hence a tolerance of 2 MiB plus one
  // percent.
  EXPECT_NEAR(got, want, 2 + want / 100);
  fs::create_directories(e->m_downloadDir);
  EXPECT_NEAR(HUpdaterBasic::RemainingDiskSpace(), df(), 2 + want / 100);
  e->m_downloadDir = saved;
}

std::vector<std::string> g_ran;
// Records the command instead of running it, joining the null-terminated arguments with spaces.
// The returned 3 can be recognised in the log.
int FakeRun(const char* const* argv) {
  std::string cmd;
  for (; *argv; ++argv) cmd += std::string(cmd.empty() ? "" : " ") + *argv;
  g_ran.push_back(cmd);
  return 3;
}
void NoSync() {}
int NoKill(pid_t, int) { return 0; }
int NoReboot(int) { return -1; }

TEST(ZenoHost, RemountRunsByArgumentVectorThroughTheTestLayer) {
  const krx_macos::SystemControl fake = {NoSync, NoKill, NoReboot, FakeRun};
  krx_macos::SetSystemControl(&fake);
  HZenoUpdate e;
  // The command's status of 3 is only logged; CloseWriteProtect still returns 0.
  std::vector<std::string> log = Logged([&] { EXPECT_EQ(e.CloseWriteProtect(), 0); });
  // The table is a local object, so the real functions must be back before it goes out of scope.
  krx_macos::SetSystemControl(nullptr);
  EXPECT_EQ(g_ran, std::vector<std::string>{"mount -o remount rw /"});
  EXPECT_TRUE(Contains(log, "remount command return:3"));
}

TEST(ZenoPackageInfo, AttributeSearchAndChipWords) {
  TempDir t;
  std::string xml = t.path + "/version.xml";
  Write(xml,
        "<?xml encoding=\"UTF-8\"?>\n"
        "<pkg version=\"1.2.3\" version=\"9.9\" />\n"
        "<pkg appversion=\"7.0\" name=\"x\"/>\n"
        "<pkg single='quoted' />\n"
        "<pkg open=\"no end\n"
        "<pkg bare=\n"
        "<pkg later=\"second\"/>\n<pkg later=\"third\"/>\n");
  // A value starts one character after the equals sign, whatever that character is, and ends at
  // the next double quote or the line's end. So single='quoted' /> gives quoted' />. Of repeated
  // keys the first counts.
  struct {
    const char* key;
    const char* value;
  } cases[] = {{"version", "1.2.3"},         {"appversion", "7.0"}, {"name", "x"},
               {"single", "quoted' />"},     {"open", "no end"},   {"bare", ""},
               {"later", "second"},          {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(HUpdaterBasic::GetStringValueOfKeyFromXml(xml, c.key), c.value) << c.key;
  // The needle may be the tail of a longer name found first on its line.
  Write(xml, "<p xversion=\"tail\" version=\"own\"/>\n");
  EXPECT_EQ(HUpdaterBasic::GetStringValueOfKeyFromXml(xml, "version"), "tail");
  std::vector<std::string> log =
      Logged([&] { EXPECT_EQ(HUpdaterBasic::GetStringValueOfKeyFromXml(t.path + "/none.xml", "v"), ""); });
  EXPECT_TRUE(Contains(log, "Open " + t.path + "/none.xml failed"));

  // The chip word is everything after the first dash, compared with case: "mac-x86-64" gives
  // x86-64, but "a-b-x86-64" gives b-x86-64, which is unknown, as is a value without a dash.
  struct {
    const char* value;
    ChipArchitecture chip;
  } words[] = {{"macos-x86_64", CHIP_X86_64}, {"a-b-x86-64", CHIP_UNKNOWN}, {"mac-x86-64", CHIP_X86_64},
               {"mac-x64", CHIP_X86_64},      {"mac-x86", CHIP_X86},        {"mac-aarch64", CHIP_ARM64},
               {"mac-arm64", CHIP_ARM64},     {"mac-ARM64", CHIP_UNKNOWN},  {"mac-mips64", CHIP_MIPS64},
               {"mac-", CHIP_UNKNOWN},        {"x86_64", CHIP_UNKNOWN}};
  for (const auto& w : words) {
    Write(xml, std::string("<p platformRegex=\"") + w.value + "\"/>\n");
    EXPECT_EQ(HUpdaterBasic::GetChipArchitectureFromPackage(xml), w.chip) << w.value;
  }
  Write(xml, "<p other=\"1\"/>\n");
  log = Logged([&] { EXPECT_EQ(HUpdaterBasic::GetChipArchitectureFromPackage(xml), CHIP_UNKNOWN); });
  EXPECT_TRUE(Contains(log, "invalid system type="));

  // Only ARM64 and x86-64 hosts are held to the package's chip; the x86 and MIPS64 rows fit
  // although the package names another or an unknown one.
  struct {
    const char* value;
    ChipArchitecture host;
    bool fits;
  } fits[] = {{"mac-arm64", CHIP_ARM64, true},    {"mac-x64", CHIP_ARM64, false},  {"mac-ARM64", CHIP_ARM64, false},
              {"mac-x86_64", CHIP_X86_64, true},  {"mac-arm64", CHIP_X86_64, false}, {"mac-ARM64", CHIP_X86, true},
              {"mac-arm64", CHIP_MIPS64, true}};
  for (const auto& f : fits) {
    Write(xml, std::string("<p platformRegex=\"") + f.value + "\"/>\n");
    EXPECT_EQ(HUpdaterBasic::IsValidChips(xml, f.host), f.fits) << f.value << " on " << f.host;
  }
  EXPECT_FALSE(HUpdaterBasic::IsValidChips(t.path + "/none.xml", CHIP_X86_64));
}

}  // namespace hostfacts_test
