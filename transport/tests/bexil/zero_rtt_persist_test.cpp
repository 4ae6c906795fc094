// The 0-RTT persistence file: its JSON text, the store's table, and what
// reaches the disk (owner-only, never through a link, old file kept whole).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "event/task_queue.h"
#include "log_capture.h"
#include "rtt/zero_rtt_json.h"
#include "rtt/zero_rtt_persist.h"

namespace bexil {
namespace zero_rtt_persist_test {

namespace fs = std::filesystem;

// Tests the 0-RTT store in two layers. The ZeroRttJson tests work on strings: they compare written
// text with exact goldens, have Python parse it as an independent reader, and feed malformed text
// to the parser. The ZeroRttPersist tests work on real files in a TempDir that is removed with its
// owner: a store reads local_prefs.json when it is built, SaveZeroRttEntry changes its table and
// may queue a write, and the file changes only when RunTasks runs the shared TaskQueue. A test
// that expects a write must therefore call RunTasks while the store is still alive.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/bexil_rtt_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs python3 on the file; its output (or "ERROR").
std::string Python(const std::string& script, const fs::path& file) {
  // The script sits between single quotes, so it must contain none itself, and the path is passed
  // unquoted, so it must hold no spaces. Stderr is merged in so that a failed assert shows its
  // traceback in the test output.
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is known only at pclose; a non-zero one marks the output, so it cannot equal
    // an expected listing.
    if (pclose(p) != 0) out = "ERROR " + out;
  }
  return out;
}

// Checks the stated shape and prints key|ticket|values per record.
const char kShape[] =
    "import json,sys\n"
    "d=json.load(open(sys.argv[1],encoding=\"latin-1\"))\n"
    "assert list(d)==[\"zeroRtts\"] and isinstance(d[\"zeroRtts\"],list)\n"
    "for r in d[\"zeroRtts\"]:\n"
    "  assert list(r)==[\"zeroRttKey\",\"zeroRttTicket\",\"zeroRttTransParams\"]\n"
    "  assert all(isinstance(v,str) for v in r.values())\n"
    "  print(repr(r[\"zeroRttKey\"]),r[\"zeroRttTicket\"],r[\"zeroRttTransParams\"])\n";

TEST(ZeroRttJson, WritesTheExactShape) {
  TempDir dir;
  // Each row gives the records, the exact text expected from the writer, and what Python prints
  // after parsing that text. The last row's second key holds the characters with short escapes
  // plus a slash, which is written unescaped; its third key has a NUL after "cut", and the writer
  // stops there, dropping "here".
  const struct {
    const char* name;
    std::vector<ZeroRttRecord> records;
    std::string golden;
    std::string python;
  } rows[] = {
      {"none", {}, R"({"zeroRtts":[]})", ""},
      {"one", {{"server1443", "QUJD", "1,2,3,4,5,6,7"}},
       R"({"zeroRtts":[{"zeroRttKey":"server1443","zeroRttTicket":"QUJD","zeroRttTransParams":"1,2,3,4,5,6,7"}]})",
       "'server1443' QUJD 1,2,3,4,5,6,7\n"},
      {"three with every escape",
       {{"a", "", ""}, {"q\"b\\s/\b\f\n\r\t", "T", "9"}, {std::string("cut\0here", 8), "x", "1,,3"}},
       "{\"zeroRtts\":[{\"zeroRttKey\":\"a\",\"zeroRttTicket\":\"\",\"zeroRttTransParams\":\"\"},"
       "{\"zeroRttKey\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\",\"zeroRttTicket\":\"T\",\"zeroRttTransParams\":\"9\"},"
       "{\"zeroRttKey\":\"cut\",\"zeroRttTicket\":\"x\",\"zeroRttTransParams\":\"1,,3\"}]}",
       "'a'  \n'q\"b\\\\s/\\x08\\x0c\\n\\r\\t' T 9\n'cut' x 1,,3\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ZeroRttJson doc;
    for (const ZeroRttRecord& rec : r.records) doc.AddRecord(rec.key, rec.ticket, rec.values);
    const std::string text = doc.WriteToString();
    EXPECT_EQ(text, r.golden);
    const fs::path file = dir.path / "doc.json";
    WriteAll(file, text);
    EXPECT_EQ(Python(kShape, file), r.python);
    // And our reader gets back what was written (up to the NUL cut).
    ZeroRttJson back(text);
    ASSERT_EQ(back.records().size(), r.records.size());
    for (size_t i = 0; i < r.records.size(); ++i) {
      // Going through c_str() cuts the expected key at its first NUL, as the writer does, so the
      // 8-byte "cut\0here" is compared as "cut".
      EXPECT_EQ(back.records()[i].key, std::string(r.records[i].key.c_str()));
      EXPECT_EQ(back.records()[i].values, r.records[i].values);
    }
  }
}

TEST(ZeroRttJson, ReaderCases) {
  // The arrays under "junk" come before "zeroRtts", so a refusal for depth shows up as no records
  // at all: 32 levels are skipped and "k" is read, 33 end the parse first.
  const std::string deep_ok = "{\"junk\":" + std::string(32, '[') + std::string(32, ']') + ",\"zeroRtts\":[{\"zeroRttKey\":\"k\"}]}";
  const std::string deep_bad = "{\"junk\":" + std::string(33, '[') + std::string(33, ']') + ",\"zeroRtts\":[{\"zeroRttKey\":\"k\"}]}";
  // Here the record comes before the 200000 open brackets, so the parse has to fail on depth
  // without exhausting the stack and still keep "a".
  const std::string bomb = "{\"zeroRtts\":[{\"zeroRttKey\":\"a\"}],\"junk\":" + std::string(200000, '[');
  // A failed read keeps the records it had reached, including the one it was in. That is why a bad
  // key value gives {""}, a record whose key was never filled, while a text cut in the second
  // record gives both "a" and "b".
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> keys;  // of the records read
    const char* line;               // logged, when given
  } rows[] = {
      {"unquoted words", "{zeroRtts:[{zeroRttKey:a443}]}", true, {"a443"}, nullptr},
      {"escapes decoded", R"({"zeroRtts":[{"zeroRttKey":"a\"b\\c\/d\b\f\n\r\t"}]})", true, {"a\"b\\c/d\b\f\n\r\t"}, nullptr},
      {"\\u refused", R"({"zeroRtts":[{"zeroRttKey":"\u0041"}]})", false, {""}, "parser string failed"},
      {"other escape refused", R"({"zeroRtts":[{"zeroRttKey":"\x"}]})", false, {""}, "parser string failed"},
      {"comma before ]", R"({"zeroRtts":[{"zeroRttKey":"a"},]})", true, {"a"}, nullptr},
      {"comma before }", R"({"zeroRtts":[{"zeroRttKey":"a",}]})", false, {"a"}, "object key must be string"},
      {"unknown keys skipped",
       R"({"other":{"x":[1,-2,{"y":3.25}],"z":true},"zeroRtts":[{"zzz":[1,[2]],"zeroRttKey":"k","extra":null}],"more":{}})",
       true, {"k"}, nullptr},
      {"number as value", R"({"zeroRtts":[{"zeroRttKey":443}]})", false, {""}, "parser string failed"},
      {"key twice keeps the last", R"({"zeroRtts":[{"zeroRttKey":"a","zeroRttKey":"b"}]})", true, {"b"}, nullptr},
      {"cut inside a record", R"({"zeroRtts":[{"zeroRttKey":"a","zeroRttTicket":"t"},{"zeroRttKey":"b","zeroRtt)", false,
       {"a", "b"}, "not a valid quote string"},
      {"cut in an unknown array", R"({"zeroRtts":[{"zeroRttKey":"a"}],"junk":[1,2,3)", false, {"a"}, "invalid json"},
      {"line feed in a string", "{\"zeroRtts\":[{\"zeroRttKey\":\"a\nb\"}]}", false, {""}, "not a valid quote string"},
      {"two dots", R"({"n":1.2.3,"zeroRtts":[]})", false, {}, "not a valid number"},
      {"not an object", R"(["zeroRtts"])", false, {}, "read object must start with {!"},
      {"not an array", R"({"zeroRtts":{}})", false, {}, "array must start with ["},
      {"missing comma", R"({"zeroRtts":[{"zeroRttKey":"a"} {"zeroRttKey":"b"}]})", false, {"a"}, "parser array failed"},
      {"missing colon", R"({"zeroRtts" [])", false, {}, "invalid json document!"},
      {"nesting 32 deep skipped", deep_ok, true, {"k"}, nullptr},
      {"nesting 33 deep refused", deep_bad, false, {}, "invalid json"},
      {"nesting bomb", bomb, false, {"a"}, "invalid json"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture per row keeps an earlier row's messages from satisfying this one's checks.
    test::LogCapture log;
    ZeroRttJson doc;
    EXPECT_EQ(doc.ReadFromString(r.text), r.ok);
    std::vector<std::string> keys;
    for (const ZeroRttRecord& rec : doc.records()) keys.push_back(rec.key);
    EXPECT_EQ(keys, r.keys);
    if (r.line) {
      EXPECT_TRUE(log.Has(r.line));
    }
    // Checked in both directions: a failure must log this line and a success must not.
    EXPECT_EQ(log.Has("ReadFromString failed"), !r.ok);
  }
}

// Stores under a temporary directory; write tasks run when the test says.
class ZeroRttPersistTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_.path / "local_prefs.json"; }
  std::string Dir() const { return dir_.path.string(); }
  // Runs the queued work on the test's own thread, which lets a test look at the disk both before
  // and after the write.
  static void RunTasks() { TaskQueue::Get()->RunTask(); }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    // lstat reports on the name itself, so a symlink is not mistaken for the file it points to. A
    // missing file gives 0, which matches no mode the tests expect.
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Builds one record in the writer's field order. Nothing is escaped, so the arguments must
  // already be valid inside a JSON string, and the ticket must be given in its base64 form.
  static std::string Record(const std::string& key, const std::string& ticket, const std::string& values) {
    return "{\"zeroRttKey\":\"" + key + "\",\"zeroRttTicket\":\"" + ticket + "\",\"zeroRttTransParams\":\"" + values +
           "\"}";
  }
  TempDir dir_;
};

const std::vector<uint64_t> kSeven = {100, 3, 65536, 65536, 32768, 1048576, 25};

TEST_F(ZeroRttPersistTest, NoFileThenOneSaveWritesOneOwnerOnlyRecord) {
  test::LogCapture log;
  // With the mask cleared, the mode seen later comes from the store alone; a usual mask such as
  // 022 would hide group or other write bits the store had asked for. The checks up to the restore
  // are EXPECTs, since a failing ASSERT would return with the mask still cleared.
  const mode_t old_mask = umask(0);
  {
    ZeroRttPersist store(Dir());
    EXPECT_TRUE(log.Has("open file fail. file path: " + File().string()));
    EXPECT_TRUE(store.table().empty());
    // The ticket is passed as plain bytes; the file is expected to hold its base64 form, "PEM
    // TEXT" becoming "UEVNIFRFWFQ=", and the seven values joined with commas.
    store.SaveZeroRttEntry("server1443", "PEM TEXT", kSeven);
    EXPECT_TRUE(store.write_pending());
    EXPECT_FALSE(fs::exists(File()));  // not before the loop runs the task
    RunTasks();
    EXPECT_TRUE(log.Has("WriteZeroRttsToDisk"));
  }
  umask(old_mask);
  EXPECT_EQ(ReadAll(File()), "{\"zeroRtts\":[" + Record("server1443", "UEVNIFRFWFQ=", "100,3,65536,65536,32768,1048576,25") + "]}");
  EXPECT_EQ(Mode(File()), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path), fs::directory_iterator()), 1);

  // A second store has only the file to learn from, so this checks the whole way back, including
  // the base64 decoding and the numbers.
  ZeroRttPersist again(Dir());
  auto entry = again.GetZeroRttEntry("server1443");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ticket, "PEM TEXT");
  EXPECT_EQ(entry->values, kSeven);
  EXPECT_FALSE(again.GetZeroRttEntry("other443"));
}

TEST_F(ZeroRttPersistTest, ExistingReadableFileBecomesOwnerOnly) {
  WriteAll(File(), "{\"zeroRtts\":[" + Record("a1", "QQ==", "1") + "]}");
  // Set explicitly because the mode WriteAll leaves depends on the process's umask.
  chmod(File().c_str(), 0644);
  {
    ZeroRttPersist store(Dir());
    store.SaveZeroRttEntry("b2", "B", {2});
    RunTasks();
  }
  EXPECT_EQ(Mode(File()), 0600u);
  ZeroRttPersist store(Dir());
  // Both keys are there: the write holds the record loaded from the old file as well as the new
  // one.
  EXPECT_EQ(store.table().size(), 2u);
}

TEST_F(ZeroRttPersistTest, PlantedLinkOrFifoIsNeitherReadNorWrittenThrough) {
  test::LogCapture log;
  const fs::path target = dir_.path / "elsewhere.json";
  // The target is a well-formed file with a usable record, so an empty table can only mean that
  // the link was not followed, not that the content was rejected.
  const std::string target_text = "{\"zeroRtts\":[" + Record("planted443", "QQ==", "1,2,3,4,5,6,7") + "]}";
  WriteAll(target, target_text);
  fs::create_symlink(target, File());
  {
    ZeroRttPersist store(Dir());
    EXPECT_TRUE(store.table().empty());
    EXPECT_TRUE(log.Has("open file fail. file path: "));
    store.SaveZeroRttEntry("mine443", "M", {1});
    RunTasks();
  }
  EXPECT_EQ(ReadAll(target), target_text);
  // The write put a file of its own under the name instead of going through the link, and the
  // target above kept its text.
  EXPECT_FALSE(fs::is_symlink(File()));
  EXPECT_EQ(Mode(File()), 0600u);

  // A FIFO in its place would block a plain open for reading.
  fs::remove(File());
  // No process ever opens the other end, so a store that waited for a writer would show up as a
  // hang here, not as a failed expectation.
  ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
  ZeroRttPersist store(Dir());
  EXPECT_TRUE(store.table().empty());
}

TEST_F(ZeroRttPersistTest, TableFromFileCases) {
  // The padding alone is as long as the read limit, so the limit falls inside the "pad" string.
  // The parser then sees an unterminated string, which is the message that row expects.
  const std::string big_tail = ",\"pad\":\"" + std::string(ZeroRttPersist::kMaxFileBytes, 'p') + "\"}";
  // The "value texts" row fixes how the number list is read: an empty text gives one 0, "1,,3"
  // gives 1, 0, 3, the comma ending "1,2," adds nothing, and " 7x,y,-0" gives 7, 0, 0. In the last
  // row the half-read record still enters the table, under the empty key and with the single value
  // 0.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> entries;
    const char* line;
  } rows[] = {
      {"empty file", "", {}, "read file is empty."},
      {"later record wins", "{\"zeroRtts\":[" + Record("k1", "QQ==", "1") + "," + Record("k1", "Qg==", "2") + "]}",
       {{"k1", {2}}}, nullptr},
      {"value texts", "{\"zeroRtts\":[" + Record("e", "QQ==", "") + "," + Record("gap", "QQ==", "1,,3") + "," +
                          Record("trail", "QQ==", "1,2,") + "," + Record("junk", "QQ==", " 7x,y,-0") + "]}",
       {{"e", {0}}, {"gap", {1, 0, 3}}, {"trail", {1, 2}}, {"junk", {7, 0, 0}}}, nullptr},
      {"no key field", "{\"zeroRtts\":[{\"zeroRttTicket\":\"QQ==\",\"zeroRttTransParams\":\"5\"}]}", {{"", {5}}},
       nullptr},
      // Cut at the read limit: the records before the cut stay.
      {"longer than the limit", "{\"zeroRtts\":[" + Record("first443", "QQ==", "1") + "]" + big_tail,
       {{"first443", {1}}}, "not a valid quote string"},
      {"malformed after a record", "{\"zeroRtts\":[" + Record("ok1", "QQ==", "1") + ",{\"zeroRttKey\":1}]}",
       {{"ok1", {1}}, {"", {0}}}, "parser string failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WriteAll(File(), r.text);
    test::LogCapture log;
    ZeroRttPersist store(Dir());
    // Comparing sizes first catches extra entries, which the lookups below would not notice.
    EXPECT_EQ(store.table().size(), r.entries.size());
    for (const auto& [key, values] : r.entries) {
      auto it = store.table().find(key);
      ASSERT_NE(it, store.table().end()) << key;
      EXPECT_EQ(it->second.values, values) << key;
    }
    if (r.line) {
      EXPECT_TRUE(log.Has(r.line));
    }
  }
}

TEST_F(ZeroRttPersistTest, UndecodableTicketIsRefusedOthersStayUsable) {
  // Three records side by side: a ticket that is not base64, one with no ticket field, and a good
  // one, "R09PRA==", which decodes to "GOOD". The unusable two must not cost the store the third.
  WriteAll(File(), "{\"zeroRtts\":[" + Record("bad443", "!!!!", "1") + "," +
                       "{\"zeroRttKey\":\"none443\",\"zeroRttTransParams\":\"1\"}," + Record("good443", "R09PRA==", "4") +
                       "]}");
  test::LogCapture log;
  ZeroRttPersist store(Dir());
  EXPECT_FALSE(store.GetZeroRttEntry("bad443"));
  EXPECT_FALSE(store.GetZeroRttEntry("none443"));
  EXPECT_TRUE(log.Has("base64 decode failed."));
  auto good = store.GetZeroRttEntry("good443");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->ticket, "GOOD");
  // Nothing to encode: not stored, nothing scheduled.
  store.SaveZeroRttEntry("empty443", "", kSeven);
  EXPECT_TRUE(log.Has("base64 encode failed."));
  EXPECT_FALSE(store.write_pending());
}

TEST_F(ZeroRttPersistTest, WrittenOnceWithWhatTheTableHoldsWhenTheTaskRuns) {
  {
    ZeroRttPersist store(Dir());
    store.SaveZeroRttEntry("a443", "A", {1});
    // The task writes the table as it stands when it runs, not as it stood when it was queued, so
    // one run covers both saves.
    store.SaveZeroRttEntry("b443", "B", {2});  // before the task: in the one write
    RunTasks();
    const std::string written = ReadAll(File());
    ZeroRttPersist reread(Dir());
    EXPECT_EQ(reread.table().size(), 2u);
    store.SaveZeroRttEntry("c443", "C", {3});  // after it: memory only
    RunTasks();
    // Byte-for-byte equality shows that the later save left the file alone, while the lookup below
    // finds the entry in memory.
    EXPECT_EQ(ReadAll(File()), written);
    EXPECT_TRUE(store.GetZeroRttEntry("c443"));
  }
  {
    // The same ticket and values again: nothing to write.
    ZeroRttPersist store(Dir());
    store.SaveZeroRttEntry("a443", "A", {1});
    EXPECT_FALSE(store.write_pending());
  }
}

TEST_F(ZeroRttPersistTest, StoreGoneBeforeItsTaskTouchesNothing) {
  {
    ZeroRttPersist store(Dir());
    // The store goes out of scope with its write still queued, so the task runs after its store is
    // destroyed and has to notice that without using it.
    store.SaveZeroRttEntry("a443", "A", {1});
  }
  RunTasks();
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ZeroRttPersistTest, TwoStoresOnOneDirectoryTheLaterWriteWins) {
  ZeroRttPersist first(Dir());
  // Both stores read the directory before either saves, so each starts from an empty table and
  // neither learns of the other's entry.
  ZeroRttPersist second(Dir());
  first.SaveZeroRttEntry("one443", "1", {1});
  RunTasks();
  second.SaveZeroRttEntry("two443", "2", {2});
  RunTasks();
  ZeroRttPersist reread(Dir());
  // The second write replaces the file with its own table and does not merge, so "one443" is gone.
  EXPECT_EQ(reread.table().size(), 1u);
  EXPECT_TRUE(reread.GetZeroRttEntry("two443"));
}

TEST_F(ZeroRttPersistTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old_text = "{\"zeroRtts\":[" + Record("old443", "T0xE", "1") + "]}";
  WriteAll(File(), old_text);
  // In a child: a file-size limit cuts the write short.
  auto save_under_limit = [this] {
    // Exceeding the size limit raises SIGXFSZ, whose default action kills the process. Ignored,
    // the write comes back short or fails, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    // Lowering the hard limit cannot be undone by an unprivileged process, another reason for the
    // child. Reading the existing, longer file is not affected.
    limit.rlim_cur = limit.rlim_max = 64;
    setrlimit(RLIMIT_FSIZE, &limit);
    test::LogCapture log;
    ZeroRttPersist store(Dir());
    // 3000 bytes become 4000 base64 characters, far beyond the 64 that fit, so the write is cut at
    // exactly the count the log line names.
    store.SaveZeroRttEntry("new443", std::string(3000, 'n'), kSeven);
    RunTasks();
    // The exit code carries the log check to the parent, which cannot see the child's capture.
    // _Exit skips exit handlers and destructors.
    std::_Exit(log.Has("write file fail. result: 64") ? 0 : 1);
  };
  EXPECT_EXIT(save_under_limit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadAll(File()), old_text);
  // Only the old file remains, so the partial output was removed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path), fs::directory_iterator()), 1);
}

}  // namespace zero_rtt_persist_test
}  // namespace bexil
