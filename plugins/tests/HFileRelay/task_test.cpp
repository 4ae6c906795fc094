// The task manager and the file receive task driven unit by unit, as the
// protocol thread drives them, with real files under a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "FileReceiveTask.h"
#include "FsTestUtil.h"
#include "KrxChannel.h"
#include "TaskManager.h"

using namespace fstest;

namespace {

// Lays the wire bytes straight over the struct, so the unit must not be longer than HFileShareMsg.
// The rest of the struct stays zero.
HFileShareMsg ToMsg(const Bytes& unit)
{
  HFileShareMsg m{};
  std::memcpy(&m, unit.data(), unit.size());
  return m;
}

// A global, because the probe is a plain function pointer and can't carry state of its own.
uint64_t g_free = 0;
bool FakeFreeSpace(const char*, uint64_t* out)
{
  *out = g_free;
  return true;
}

// What a script compares of each unit sent. Texts and lengths are left out here and checked
// separately in the loop.
struct Answer {
  uint16_t type;
  uint16_t id;
  uint32_t value;  // for file info: the status
  bool operator==(const Answer& o) const { return type == o.type && id == o.id && value == o.value; }
};

// Lets a failed comparison print readable units, with the value in hex like the status codes in
// the table.
std::ostream& operator<<(std::ostream& os, const Answer& a)
{
  return os << "{type " << a.type << ", id " << a.id << ", 0x" << std::hex << a.value << std::dec << "}";
}

// One row of the table: the state of the folder beforehand, the units fed in, and the answers,
// files and live tasks expected afterwards. Without freeBytes the fake probe is not installed; an
// empty infoName skips the path check.
struct Script {
  const char* name;
  std::vector<std::string> existing;  // files already in the download folder
  std::optional<uint64_t> freeBytes;  // answer of the free-space seam
  std::vector<Bytes> units;
  std::vector<Answer> answers;
  std::map<std::string, Bytes> files;  // the download folder afterwards
  size_t liveTasks = 0;
  std::string infoName;  // the file-info unit names this file
  bool endThread = false;
};

const Bytes k5000 = Pattern(5000, 5);
// Splits the 5000 bytes at the largest body a unit may carry, leaving 910. Both parts are built
// from k5000, which must therefore be defined first.
const Bytes k4090(k5000.begin(), k5000.begin() + 4090);
const Bytes k910(k5000.begin() + 4090, k5000.end());

}  // namespace

TEST(FileReceive, ScriptsOfUnitsGiveTheirAnswersAndFiles)
{
  // Answers read as type, id, value. Type 6 is the file info, 8 the running total of bytes, 3
  // success, 2 the failure of one task and 1 an error sent under id 0. For example, 60 and then 60
  // bytes for a 100-byte file give {8, 1, 60}, then {2, 1, 0x100} because 120 is past the size,
  // and the file is gone. Free space may equal the size: 5000 is enough for 5000 bytes, 4999 is
  // not.
  const std::vector<Script> scripts = {
      {"create then abort: partial file removed, nothing sent",
       {}, {}, {Create(1, 100, "C:\\a\\f.txt"), Data(1, Pattern(40)), Unit(2, 1, {})},
       {{6, 1, 0x8000}, {8, 1, 40}}, {}, 0, "f.txt"},
      {"delete unit acts as abort",
       {}, {}, {Create(1, 100, "C:\\a\\f.txt"), Unit(10, 1, {})}, {{6, 1, 0x8000}}, {}, 0, "f.txt"},
      {"two creates with one id: the first task is untouched",
       {}, {}, {Create(1, 10, "C:\\a.txt"), Create(1, 10, "C:\\b.txt"), Data(1, Pattern(10, 7))},
       {{6, 1, 0x8000}, {1, 0, 0x5000}, {8, 1, 10}, {3, 1, 0x8000}}, {{"a.txt", Pattern(10, 7)}}, 0, "a.txt"},
      {"data for an unknown id changes nothing", {}, {}, {Data(9, Pattern(10))}, {}, {}, 0, ""},
      {"zero-size file: info, then success at once",
       {}, {}, {Create(4, 0, "C:\\z.bin")}, {{6, 4, 0x8000}, {3, 4, 0x8000}}, {{"z.bin", {}}}, 0, "z.bin"},
      {"desktop path without a backslash", {}, {}, {Create(1, 10, "plain.txt")}, {{2, 1, 0x8100}}, {}, 0, ""},
      {"a name holding a slash never leaves the folder",
       {}, {}, {Create(1, 10, "C:\\x\\../../evil")}, {{2, 1, 0x8100}}, {}, 0, ""},
      {"taken names move on to the next free one",
       {"report.pdf", "report(1).pdf"}, {}, {Create(1, 3, "C:\\Users\\a\\report.pdf"), Data(1, {1, 2, 3})},
       {{6, 1, 0x8000}, {8, 1, 3}, {3, 1, 0x8000}},
       {{"report.pdf", {}}, {"report(1).pdf", {}}, {"report(2).pdf", {1, 2, 3}}}, 0, "report(2).pdf"},
      {"a dot file's extension is the whole name",
       {".profile"}, {}, {Create(1, 0, "C:\\u\\.profile")}, {{6, 1, 0x8000}, {3, 1, 0x8000}},
       {{".profile", {}}, {"(1).profile", {}}}, 0, "(1).profile"},
      {"a trailing backslash gives numbered names",
       {"(1)"}, {}, {Create(1, 0, "C:\\dir\\")}, {{6, 1, 0x8000}, {3, 1, 0x8000}}, {{"(1)", {}}, {"(2)", {}}}, 0,
       "(2)"},
      {"not enough free space: the empty file is removed",
       {}, 4999, {Create(1, 5000, "C:\\big.iso")}, {{2, 1, 0x8104}}, {}, 0, ""},
      {"progress after each unit for 5000 bytes as 4090 and 910",
       {}, 5000, {Create(1, 5000, "C:\\p.bin"), Data(1, k4090), Data(1, k910)},
       {{6, 1, 0x8000}, {8, 1, 4090}, {8, 1, 5000}, {3, 1, 0x8000}}, {{"p.bin", k5000}}, 0, "p.bin"},
      {"data past the announced size fails the task",
       {}, {}, {Create(1, 100, "C:\\over.bin"), Data(1, Pattern(60)), Data(1, Pattern(60))},
       {{6, 1, 0x8000}, {8, 1, 60}, {2, 1, 0x100}}, {}, 0, "over.bin"},
      {"a short create unit", {}, {}, {Unit(5, 1, {1, 2})}, {{2, 1, 0x100}}, {}, 0, ""},
      {"two live tasks when the thread ends: both removed, nothing sent",
       {}, {}, {Create(1, 100, "C:\\one"), Data(1, Pattern(5)), Create(2, 100, "C:\\two")},
       {{6, 1, 0x8000}, {8, 1, 5}, {6, 2, 0x8000}}, {}, 2, "", true},
      {"a task stays alive between units",
       {}, {}, {Create(1, 100, "C:\\live"), Data(1, Pattern(5))}, {{6, 1, 0x8000}, {8, 1, 5}},
       {{"live", Pattern(5)}}, 1, "live"},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    // A new home for each script, so files left by one row can't change the names chosen in the
    // next.
    TempHome home;
    if (!s.existing.empty()) {
      ASSERT_EQ(mkdir(home.Downloads().c_str(), 0700), 0);
      for (const std::string& name : s.existing) {
        FILE* f = fopen((home.Downloads() + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
      }
    }
    g_free = s.freeBytes.value_or(0);
    // Must be set before the units run, since the create unit is what asks for the free space.
    SetFreeSpaceProbe(s.freeBytes ? &FakeFreeSpace : nullptr);
    Recorder rec;
    KrxChannel channel(rec.SendFunction());
    TaskManager tasks(&channel);
    for (const Bytes& u : s.units) {
      HFileShareMsg m = ToMsg(u);
      // Work runs on the test's own thread, so all answers are recorded when the loop ends and no
      // waiting is needed. Without the protocol thread there are no version or flow-control units
      // either.
      tasks.Work(&m);
    }
    // Counted before the resources are freed, which is why the row that ends the thread expects
    // two live tasks and yet no files.
    EXPECT_EQ(tasks.TaskCount(), s.liveTasks);
    if (s.endThread) {
      tasks.FreeResource();
    }
    std::vector<Answer> answers;
    for (const Written& w : rec.Units()) {
      answers.push_back({w.type, w.id, w.Value()});
      EXPECT_EQ(w.blockSize, 6u + w.length);
      if (w.type == 6 && !s.infoName.empty()) {
        // The path starts after the 4-byte status at the front of the body.
        EXPECT_EQ(w.Text(4), home.Downloads() + "/" + s.infoName);
      }
    }
    EXPECT_EQ(answers, s.answers);
    std::map<std::string, Bytes> files;
    for (const std::string& name : home.Files()) {
      const std::string path = home.Downloads() + "/" + name;
      files[name] = ReadFile(path);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      bool preexisting = false;
      for (const std::string& e : s.existing) {
        preexisting = preexisting || e == name;
      }
      // Files the test made itself have the mode that fopen and the umask gave them, so only
      // received files must be readable and writable by the owner alone.
      if (!preexisting) {
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
      }
    }
    EXPECT_EQ(files, s.files);
    // Drops tasks that a row left alive, but only after the folder was compared, because freeing a
    // task removes its partial file. A row that already freed them passes here a second time.
    tasks.FreeResource();
    // The probe is global and would otherwise answer for later tests too.
    SetFreeSpaceProbe(nullptr);
  }
}

// A zero-size file is enough, as the folder is made while the create unit is handled.
TEST(FileReceive, CreatesAMissingDownloadFolderForTheUserOnly)
{
  TempHome home;
  Recorder rec;
  KrxChannel channel(rec.SendFunction());
  TaskManager tasks(&channel);
  HFileShareMsg m = ToMsg(Create(1, 0, "C:\\x.txt"));
  tasks.Work(&m);
  struct stat st;
  ASSERT_EQ(stat(home.Downloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());

  unsetenv("HOME");
  // Drops the answers to the first file, so the next unit must be the only one recorded.
  rec.Clear();
  HFileShareMsg again = ToMsg(Create(2, 0, "C:\\y.txt"));
  tasks.Work(&again);
  ASSERT_EQ(rec.Units().size(), 1u);
  EXPECT_EQ(rec.Units()[0].type, 2);
  EXPECT_EQ(rec.Units()[0].Value(), 0x8100u) << "no HOME, no save folder";
}

// Both kinds of link count as taken names. A check that follows links would call the dangling name
// free, and creating the file would then write wherever the link points.
TEST(FileReceive, NeverFollowsALinkPlantedUnderTheDownloadName)
{
  TempHome home;
  ASSERT_EQ(mkdir(home.Downloads().c_str(), 0700), 0);
  const std::string target = home.Dir() + "/target.txt";
  {
    FILE* f = fopen(target.c_str(), "w");
    fputs("keep", f);
    fclose(f);
  }
  const std::string dangling = home.Dir() + "/made-by-link";
  ASSERT_EQ(symlink(target.c_str(), (home.Downloads() + "/report.pdf").c_str()), 0);
  ASSERT_EQ(symlink(dangling.c_str(), (home.Downloads() + "/new.txt").c_str()), 0);

  Recorder rec;
  KrxChannel channel(rec.SendFunction());
  TaskManager tasks(&channel);
  // Each file is completed by its data unit, so both tasks finish and two success units are
  // expected.
  for (const Bytes& u : {Create(1, 5, "C:\\report.pdf"), Data(1, {'h', 'e', 'l', 'l', 'o'}),
                         Create(2, 2, "C:\\new.txt"), Data(2, {'o', 'k'})}) {
    HFileShareMsg m = ToMsg(u);
    tasks.Work(&m);
  }
  EXPECT_EQ(ReadFile(target), (Bytes{'k', 'e', 'e', 'p'}));
  // access follows links, but this asks for the target path itself, which exists only if something
  // was created through the link.
  EXPECT_NE(access(dangling.c_str(), F_OK), 0) << "a dangling link was followed";
  EXPECT_EQ(ReadFile(home.Downloads() + "/report(1).pdf"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(ReadFile(home.Downloads() + "/new(1).txt"), (Bytes{'o', 'k'}));
  EXPECT_EQ(rec.Count(3), 2u);
}

TEST(FileReceive, StatusTableAndFreeSpace)
{
  EXPECT_STREQ(findCmdInfo(0x8104), L"not enough space on the client");
  // Codes missing from the table, 0 included, fall back to the text of the general failure 0x100.
  EXPECT_STREQ(findCmdInfo(0x1234), findCmdInfo(0x100));
  EXPECT_STREQ(findCmdInfo(0), findCmdInfo(0x100));
  uint64_t space = 0;
  EXPECT_TRUE(QueryDiskSpace("/", &space));
  EXPECT_GT(space, 0u);
  // A folder that does not exist and a null path are reported as failures, so the caller must
  // check the result before using space.
  EXPECT_FALSE(QueryDiskSpace("/no/such/folder/anywhere", &space));
  EXPECT_FALSE(QueryDiskSpace(nullptr, &space));
}
