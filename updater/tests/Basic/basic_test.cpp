/*
 * Runs the updater's helpers in surroundings the tests control: a virtual clock, temporary
 * directories, a fake nmcli found through PATH and a fake table of system calls. Log lines are
 * caught through a sink on the journal, so a test can check both a result and what was logged on
 * the way. Hooks, environment variables and the HZenoUpdate singleton are shared by the whole
 * process. Tests that set a hook or variable therefore clear or restore it before they end, and
 * they must not run in parallel threads.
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
#include "HWireKit.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "KrxMacHost.h"

namespace basic_test {

namespace fs = std::filesystem;

int64_t g_now = 0;
int64_t g_slept = 0;
int64_t VirtualNow() { return g_now; }
// Advances the counters without waiting. The division keeps whole seconds only: 300000 ms moves
// g_now by 300, while 999 ms would add to g_slept and leave g_now unchanged.
void VirtualSleep(int ms) {
  g_slept += ms;
  g_now += ms / 1000;
}
// Lives at namespace scope, so the pointer handed to SetClockHooks stays valid for as long as the
// hooks are installed.
const zeno::ClockHooks kVirtual = {VirtualNow, VirtualSleep};

class TempDir {
public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/zeno_basic_XXXXXX";
    path = mkdtemp(tmpl);
  }
  // The object owns the whole tree: whatever a test left inside goes with it.
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// The temporary stream closes at the end of its statement, so the text is on file before chmod
// runs. chmod sets the exact mode whatever the umask, which the test with a 0622 list depends on.
// The default 0755 makes scripts executable.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Returns standard output without its trailing newlines, so it compares directly with a plain
// string. The exit status is dropped, and a failed popen gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// Error and info lines logged while fn runs.
std::vector<std::string> Logged(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { lines.push_back(r.text); });
  fn();
  // The sink refers to the local vector, so it has to be removed before this function returns.
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Pins the clock to one instant, then reads it as UTC and as local time in a second zone.
TEST(ZenoTime, FiveFormsAtAFixedInstant) {
  g_now = 1709622489;  // 2024-03-05 07:08:09 UTC
  zeno::SetClockHooks(&kVirtual);
  setenv("TZ", "UTC", 1);
  // setenv alone does not oblige the C library to notice the new zone; tzset makes it read TZ
  // again.
  tzset();
  EXPECT_EQ(HUpdaterBasic::GetCurrentUtcStrTime(), "2024-03-05 07:08:09");
  EXPECT_EQ(HUpdaterBasic::GetCurrentCloudStyledUtcTime(), "20240305T070809Z");
  HClock c = HUpdaterBasic::GetCurrentUtcTime();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.second, 9);
  // Local time in another zone, still with the Z suffix.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Tokyo is nine hours ahead of UTC, so 07:08:09 becomes 16:08:09 on the same day.
  EXPECT_EQ(HUpdaterBasic::GetCurrentStrTime(), "2024-03-05 16:08:09");
  EXPECT_EQ(HUpdaterBasic::GetCurrentCloudStyledTime(), "20240305T160809Z");
  unsetenv("TZ");
  tzset();
  // Five minutes of sleep return at once, because the hook only adds to the counters.
  zeno::SleepMs(300000);
  EXPECT_EQ(g_slept, 300000);
  // Null takes the virtual clock out again; the comparison with date further down needs the real
  // one.
  zeno::SetClockHooks(nullptr);

  // The real clock agrees with date under faketime.
  if (std::system("command -v faketime >/dev/null 2>&1") == 0) {
    EXPECT_EQ(Shell("faketime -f '@2024-03-05 07:08:09' date -u '+%Y-%m-%d %H:%M:%S'"), "2024-03-05 07:08:09");
    zeno::SetClockHooks(nullptr);
    // date read before and after: a minute may turn between the two clocks.
    const std::string before = Shell("date -u '+%Y-%m-%d %H:%M:%S'").substr(0, 16);
    // Sixteen characters reach as far as the minute, as in "2024-03-05 07:08", so seconds passing
    // between the commands do not matter.
    const std::string mine = HUpdaterBasic::GetCurrentUtcStrTime().substr(0, 16);
    const std::string after = Shell("date -u '+%Y-%m-%d %H:%M:%S'").substr(0, 16);
    EXPECT_TRUE(mine == before || mine == after) << mine << " between " << before << " and " << after;
  }
}

TEST(ZenoText, DomainVersionsListsMacsAndWords) {
  struct DomainRow { const char* url; const char* host; };
  // Port and path are cut off, a colon inside the path is not taken for a port, and text without a
  // scheme gives an empty host.
  for (const DomainRow& r : std::vector<DomainRow>{{"https://10.1.2.3:443/pkg/a.zip", "10.1.2.3"},
                                                   {"https://10.1.2.3:8443", "10.1.2.3"},
                                                   {"http://10.1.2.3/a:b", "10.1.2.3"},
                                                   {"http://host.example/x", "host.example"},
                                                   {"10.1.2.3", ""}})
    EXPECT_EQ(HUpdaterBasic::GetDomain(r.url), r.host) << r.url;

  EXPECT_EQ(VersionToNumberList("10.2.0.3"), (std::vector<int>{10, 2, 0, 3}));
  // An empty part counts as 0 wherever it stands, but an empty string gives no parts at all.
  EXPECT_EQ(VersionToNumberList("1..2"), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(VersionToNumberList("1.2."), (std::vector<int>{1, 2, 0}));
  EXPECT_TRUE(VersionToNumberList("").empty());
  struct NewerRow { const char* a; const char* b; bool newer; };
  // The question is whether b is newer than a. Parts compare as numbers, so 10 beats 3, and when
  // one list is the start of the other the longer one is newer: "1.2" is older than "1.2.0".
  // "1..2" equals "1.0.2" because both give 1, 0, 2.
  for (const NewerRow& r : std::vector<NewerRow>{{"1.2.3", "1.2.10", true}, {"1.2.10", "1.2.3", false},
                                                 {"1.2", "1.2", false},     {"1.2", "1.2.0", true},
                                                 {"1.2.0", "1.2", false},   {"", "0", true},
                                                 {"1..2", "1.0.2", false},  {"1.2.", "1.2", false}})
    EXPECT_EQ(HUpdaterBasic::IsNewerVersion(r.a, r.b), r.newer) << r.a << " vs " << r.b;

  // Entries are cut at commas and compared whole, with no trimming: the last entry here is " z",
  // not "z". Empty entries count, so an empty list still holds one empty entry.
  EXPECT_FALSE(HUpdaterBasic::IsStrInList("x,y, z", "z"));
  EXPECT_TRUE(HUpdaterBasic::IsStrInList("x,y, z", " z"));
  EXPECT_TRUE(HUpdaterBasic::IsStrInList("x,y, z", "x"));
  EXPECT_TRUE(HUpdaterBasic::IsStrInList("abc", "abc"));
  EXPECT_FALSE(HUpdaterBasic::IsStrInList("abc", "ab"));
  EXPECT_TRUE(HUpdaterBasic::IsStrInList("a,,b", ""));
  EXPECT_TRUE(HUpdaterBasic::IsStrInList("", ""));
  EXPECT_FALSE(HUpdaterBasic::IsStrInList("", "a"));

  std::string mac = "0a-1b-2c-3d-4e-5f";
  FormatMacAddress(mac);
  EXPECT_EQ(mac, "0A:1B:2C:3D:4E:5F");

  EXPECT_EQ(HUpdaterBasic::ConvertOsTypeEnumToString(OS_MAC), "macos");
  EXPECT_TRUE(Contains(Logged([] { EXPECT_EQ(HUpdaterBasic::ConvertOsTypeEnumToString(OS_ANDROID), ""); }),
                       "1 not find"));
  // The known name ends in the digit one. The similar "armv7l", ending in a letter, is a miss that
  // returns -1 and logs a line.
  EXPECT_EQ(HUpdaterBasic::CovertChipArchitectureStringToEnum("armv71"), CHIP_ARMV71);
  EXPECT_TRUE(Contains(Logged([] { EXPECT_EQ(HUpdaterBasic::CovertChipArchitectureStringToEnum("armv7l"), -1); }),
                       "invalid chip architecture:armv7l"));
  EXPECT_EQ(HUpdaterBasic::CovertChipArchitectureEnumToString(CHIP_MIPS64), "mips64");
  EXPECT_EQ(HUpdaterBasic::CovertChipArchitectureEnumToString(CHIP_MAX), "");
  // The finished states do not form a range: 4 counts while 3 and 5 do not, and -1001 counts while
  // -1002 does not.
  for (int s : {4, 1000, 1001, -1000, -1001}) EXPECT_TRUE(HUpdaterBasic::IsFinishStatus(UpdateStatus(s))) << s;
  for (int s : {0, 1, 2, 3, 5, 100, -1002}) EXPECT_FALSE(HUpdaterBasic::IsFinishStatus(UpdateStatus(s))) << s;

  std::string id = HUpdaterBasic::GetUniqueTaskId();
  ASSERT_EQ(id.size(), 20u);
  for (char c : id) EXPECT_TRUE(c >= '0' && c <= '9');
}

TEST(ZenoFiles, CreateAllDirLevelsInOrder) {
  TempDir t;
  // Parents must be created before their children, and the order of the "create" lines shows it.
  // Only lines that start with that word are kept for the comparison.
  std::vector<std::string> lines =
      Logged([&] { EXPECT_EQ(HUpdaterBasic::CreateAllDir(t.path + "/x/y/z"), 0); });
  EXPECT_TRUE(fs::is_directory(t.path + "/x/y/z"));
  std::vector<std::string> creates;
  for (const auto& l : lines)
    if (l.rfind("create ", 0) == 0) creates.push_back(l);
  EXPECT_EQ(creates, (std::vector<std::string>{"create " + t.path + "/x", "create " + t.path + "/x/y",
                                               "create " + t.path + "/x/y/z"}));
  // Levels that already exist are passed over without a log line, so repeated calls are harmless.
  EXPECT_TRUE(Logged([&] { HUpdaterBasic::CreateAllDir(t.path + "/x/y"); }).empty());

  // Backslashes work as separators as well, even when mixed with slashes in one path.
  std::string back = t.path + "\\b1\\b2";
  EXPECT_EQ(HUpdaterBasic::CreateAllDir(back), 0);
  EXPECT_TRUE(fs::is_directory(t.path + "/b1/b2"));

  // A failure still answers 0; the caller checks the directory.
  WriteText(t.path + "/file", "x", 0644);
  EXPECT_EQ(HUpdaterBasic::CreateAllDir(t.path + "/file/sub"), 0);
  EXPECT_FALSE(HUpdaterBasic::IsDirExist(t.path + "/file/sub"));
}

TEST(ZenoAgent, NameServersFromAFakeNmcliAndTheBindAddress) {
  std::string mac = HWire::GetStrMacAddr();
  if (mac.empty()) GTEST_SKIP() << "no network card with a MAC address";
  std::string name = HWire::GetInterfaceName(mac);
  TempDir t;
  // The script exits with 3 unless it is called as "device show" with the right interface, so the
  // arguments are tested too. Its output varies letter case and spacing and adds IPv6 and gateway
  // lines; only the two IPv4 name servers may come back, trimmed.
  WriteText(t.path + "/nmcli",
            "#!/bin/sh\n[ \"$1 $2 $3\" = \"device show " + name +
                "\" ] || exit 3\n"
                "printf 'GENERAL.DEVICE:  %s\\nIP4.DNS[1]:   10.0.0.53\\nip4.dns[2]:  10.0.0.54 \\n"
                "IP6.DNS[1]:  fd00::1\\nIP4.GATEWAY:  10.0.0.1\\n' \"$3\"\n");
  std::string oldPath = getenv("PATH");
  // Putting the directory first makes the fake win over an installed nmcli, while the tools the
  // script needs are still found.
  setenv("PATH", (t.path + ":" + oldPath).c_str(), 1);
  EXPECT_EQ(HUpdaterBasic::GetNameServer(mac), (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
  EXPECT_TRUE(HUpdaterBasic::GetNameServer("00:00:00:00:00:00").empty());
  // With PATH reduced to this directory and the fake deleted, no nmcli can be found, which forces
  // the failure branch.
  setenv("PATH", t.path.c_str(), 1);
  fs::remove(t.path + "/nmcli");
  EXPECT_TRUE(Contains(Logged([&] { EXPECT_TRUE(HUpdaterBasic::GetNameServer(mac).empty()); }), "run command failed"));
  setenv("PATH", oldPath.c_str(), 1);

  // The bind address of the card named in the identity keyfile.
  setenv("KRX_ROOT", t.path.c_str(), 1);
  // No keyfile exists under KRX_ROOT yet, so there is no card to take an address from.
  EXPECT_EQ(HUpdaterBasic::GetBindIp(), "");
  fs::create_directories(t.path + "/etc/krxserver/keystore");
  // The keyfile gets the address with dashes while HWire reports colons, so the lookup has to
  // convert it before it can match a card.
  std::string dashed = mac;
  for (char& c : dashed)
    if (c == ':') c = '-';
  WriteText(t.path + "/etc/krxserver/keystore/KRXServer.cfg", "[Listen]\nMac=" + dashed + "\n", 0600);
  // The result is expected in upper case. If HWire reported lower case, the lambda converts a
  // copy, because the conversion edits its argument; mac itself stays unchanged for the call
  // below.
  EXPECT_EQ(HUpdaterBasic::GetManagerNicMacAddress(), HUpdaterBasic::ToLowerCase(mac) == mac ? [&] {
    std::string up = mac;
    HUpdaterBasic::LowerLetterToUpperLetter(up);
    return up;
  }() : mac);
  std::string v4, v6;
  HWire::GetLocalIpAddress(mac, v4, v6);
  std::string ip = HUpdaterBasic::GetBindIp();
  // IPv4 is preferred, IPv6 is the fallback, and a card with neither gives an empty string.
  if (HWire::IsIPv4Address(v4))
    EXPECT_EQ(ip, v4);
  else
    EXPECT_EQ(ip, HWire::IsIPv6Address(v6) ? v6 : "");
  WriteText(t.path + "/etc/krxserver/keystore/KRXMainService.cfg", "[Update]\nTaskId=123\n", 0600);
  EXPECT_EQ(HUpdaterBasic::GetTaskIdFromRegistry(), "123");
  unsetenv("KRX_ROOT");
}

std::vector<std::string> g_commands;
int g_syncs = 0;
void FakeSync() { ++g_syncs; }
int FakeKill(pid_t, int) { return 0; }
int FakeReboot(int) { return -1; }
// Joins the null-terminated argument list with spaces and records it. The return value 7 is
// unusual on purpose, so a caller that passes it on can be recognised.
int FakeRun(const char* const* argv) {
  std::string cmd;
  for (; *argv; ++argv) cmd += std::string(cmd.empty() ? "" : " ") + *argv;
  g_commands.push_back(cmd);
  return 7;
}

TEST(ZenoAgent, RebootReachesOnlyTheTestLayer) {
  const krx_macos::SystemControl fake = {FakeSync, FakeKill, FakeReboot, FakeRun};
  krx_macos::SetSystemControl(&fake);
  // Getting 7 back shows that the runner's result is returned unchanged, and that FakeReboot,
  // which returns -1, did not supply it.
  EXPECT_EQ(HUpdaterBasic::RebootMachine(), 7);
  EXPECT_EQ(g_syncs, 1);
  EXPECT_EQ(g_commands, std::vector<std::string>{"reboot"});
  // A table without the command entry refuses the command.
  const krx_macos::SystemControl old = {FakeSync, FakeKill, FakeReboot};
  krx_macos::SetSystemControl(&old);
  EXPECT_EQ(HUpdaterBasic::RebootMachine(), -1);
  // Both tables are locals, so the pointer must be withdrawn before they go out of scope.
  krx_macos::SetSystemControl(nullptr);
}

// Points the HZenoUpdate singleton and the install directory at a temporary tree, with an "other"
// directory beside the update trees for files that must survive.
class LeftoverTest : public ::testing::Test {
protected:
  void SetUp() override {
    HZenoUpdate* e = HZenoUpdate::GetInstance();
    e->m_endpointType = ENDPOINT_CLIENT;
    data_ = t_.path + "/data";
    down_ = t_.path + "/down";
    app_ = t_.path + "/Applications/Nimbrel.app/Contents/MacOS";
    for (const auto& d : {data_, down_, app_, t_.path + "/other"}) fs::create_directories(d);
    // The leftover list is expected next to the status file, so this path also decides where
    // CleanRemoveFileListTask looks.
    e->m_statusFilePath = data_ + "/HUpdate_status.json";
    e->m_downloadDir = down_;
    zeno::SetInstallDirForTest(app_);
    list_ = data_ + "/RemoveFileList.txt";
  }
  // Only the install directory is reset; the singleton keeps its temporary paths until the next
  // SetUp replaces them.
  void TearDown() override { zeno::SetInstallDirForTest(""); }
  // A missing list and an empty one both give no lines, so tests that care about the difference
  // check that the file exists.
  std::vector<std::string> ListLines() {
    std::vector<std::string> lines;
    std::ifstream in(list_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  TempDir t_;
  std::string data_, down_, app_, list_;
};

TEST_F(LeftoverTest, RemovesOnlyListedFilesInsideTheUpdateTrees) {
  // The file inApp lies in Contents, one level above the install directory, and must still count
  // as inside the application.
  std::string inDown = down_ + "/old.zip", inApp = t_.path + "/Applications/Nimbrel.app/Contents/x.dylib",
              inData = data_ + "/stale.json", outside = t_.path + "/other/keep.txt";
  for (const auto& f : {inDown, inApp, inData, outside}) WriteText(f, "x", 0644);
  // A directory cannot be unlinked, not even by root: it stands for a file
  // that cannot be deleted.
  std::string stuck = down_ + "/stuck.dir";
  fs::create_directories(stuck);
  // The list mixes removable files with a blank line, a path outside, a path that leaves the
  // download directory through "..", and a relative path.
  WriteText(list_,
            inDown + "\n" + "\n" + inApp + "\n" + outside + "\n" + down_ + "/../other/keep.txt\n" + inData + "\n" +
                stuck + "\nrelative.txt\n",
            0600);
  CleanRemoveFileListTask();
  EXPECT_FALSE(fs::exists(inDown));
  EXPECT_FALSE(fs::exists(inApp));
  EXPECT_FALSE(fs::exists(inData));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(stuck));
  // Only a removal that was tried and failed is written back; blank and refused entries are
  // dropped from the list.
  EXPECT_EQ(ListLines(), std::vector<std::string>{stuck});
  CleanRemoveFileListTask();  // retried, still kept
  EXPECT_EQ(ListLines(), std::vector<std::string>{stuck});
  fs::remove(stuck);
  CleanRemoveFileListTask();  // gone now: the list goes too
  EXPECT_FALSE(fs::exists(list_));
}

TEST_F(LeftoverTest, ListOfAnotherModeOrTypeIsIgnored) {
  std::string victim = down_ + "/v.zip";
  WriteText(victim, "x", 0644);
  // Mode 0622 lets group and others write. The entry itself would be removable, so only the mode
  // can be the cause of the refusal.
  WriteText(list_, victim + "\n", 0622);  // writable by others
  CleanRemoveFileListTask();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(list_));  // a refused list is left alone
  fs::remove(list_);
  std::string real = t_.path + "/other/list.txt";
  WriteText(real, victim + "\n", 0600);
  // The target has mode 0600 and a valid entry, so only the symbolic link can cause the refusal.
  fs::create_symlink(real, list_);
  CleanRemoveFileListTask();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(list_));
  fs::remove(list_);
  CleanRemoveFileListTask();  // no list: nothing happens
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(list_));
}

}  // namespace basic_test
