/*
 * Pins down how the keyfile functions read, change and delete entries, down to the exact bytes
 * left in the file. Each test writes a small file in its own temporary directory, calls the
 * library and then compares the return code, the file content and, where a failure is only told
 * apart there, the captured log. Readers use the first section of a name and the last matching key
 * in it, while the writer changes the first matching key and deletion takes the last section, so
 * duplicates behave differently in each. The final test has Python's configparser read what the
 * writer produced.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HKeyfile.h"

namespace fs = std::filesystem;

namespace {

class Keyfile : public ::testing::Test {
protected:
  fs::path dir;
  std::string path;
  std::mutex m;
  std::vector<HJournalRecord> records;

  void SetUp() override {
    char tmpl[] = "/tmp/hkeyfile-XXXXXX";
    dir = mkdtemp(tmpl);
    path = (dir / "test.ini").string();
    // Records arrive through this callback, which takes the same mutex as the query methods;
    // TearDown removes it because it points to this fixture.
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> g(m);
      records.push_back(r);
    });
  }
  void TearDown() override {
    HJournal::GetInstance()->SetCaptureSink(nullptr);
    fs::remove_all(dir);
  }
  // Binary mode here and in Read keeps carriage returns and bytes such as 0xff unchanged, which
  // the exact comparisons rely on.
  void Write(const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string Read() {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The first record whose text is exactly text, or null.
  const HJournalRecord* Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& r : records)
      if (r.text == text) return &r;
    return nullptr;
  }
  // For messages that end in an errno value, which the tests leave open.
  bool LoggedPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& r : records)
      if (r.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> g(m);
    records.clear();
  }
  // len is the size the library is told, not the real one, so a test can try a small buffer
  // without risk to the stack; it must not exceed 4096. The '#' filling makes an untouched buffer
  // visible in the result, and the final zero keeps it a valid string.
  std::string Get(const char* section, const char* key, const char* def = "DEF", int len = 256,
                  int* rc = nullptr) {
    char buf[4096];
    memset(buf, '#', sizeof buf);
    buf[sizeof buf - 1] = 0;
    int r = IniGetString(section, key, def, buf, len, path.c_str());
    if (rc) *rc = r;
    return buf;
  }
};

}  // namespace

// Each row is a whole file and one lookup in it. The size limit counts the line break: "ab", a
// break and the terminator fill 4 bytes, while "abc" with a break needs 5 and comes back empty. At
// the end of the file, without a break, "abc" fits. All rows return 0, even where the value did
// not fit.
TEST_F(Keyfile, GetStringCases) {
  struct {
    const char* text;
    const char* section;
    const char* key;
    int len;
    int rc;
    const char* value;
  } cases[] = {
      {"[S]\nk=v\n", "S", "k", 256, 0, "v"},
      {"[S]\nk=first\nk=second\n", "S", "k", 256, 0, "second"},          // last match wins
      {"[S]\na=1\n[S]\nk=2\n", "S", "k", 256, 0, "DEF"},                  // only the first section
      {"[S]\nk=1\n[T]\nk=2\n", "T", "k", 256, 0, "2"},
      {"[S]\nab=1\nabc=2\n", "S", "abc", 256, 0, "2"},
      {"[S]\nab=1\nabc=2\n", "S", "ab", 256, 0, "1"},
      {"[S]\nkey =v\n", "S", "key", 256, 0, "DEF"},                       // blank belongs to the name
      {"[S]\nkey= v \n", "S", "key", 256, 0, " v "},
      {"[S]\r\nk=v\r\n", "S", "k", 256, 0, "v"},
      {"[S] ; note\nk=v\n", "S", "k", 256, 0, "v"},
      {";[S]\n\n[S]\nk=v\n", "S", "k", 256, 0, "v"},
      {"[S]\nx=1\n[T]\nk=v\n", "S", "k", 256, 0, "DEF"},                  // section ends at the next header
      {"[S]\nk", "S", "k", 256, 0, ""},                                   // key alone at the end
      {"[S]\nk=", "S", "k", 256, 0, ""},
      {"[S]\nk=\n", "S", "k", 256, 0, ""},
      {"[S]\nk=ab\n", "S", "k", 4, 0, "ab"},                              // "ab\n" and NUL fit 4
      {"[S]\nk=abc\n", "S", "k", 4, 0, ""},                               // value with break does not fit
      {"[S]\nk=abc\nk=z\n", "S", "k", 4, 0, ""},                          // a value that does not fit ends the lookup
      {"[S]\nk=abc", "S", "k", 4, 0, "abc"},
      {"[S]\nk=\xff\xfe\n", "S", "k", 256, 0, "\xff\xfe"},
      {"", "S", "k", 256, 0, "DEF"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    int rc = 99;
    std::string v = Get(c.section, c.key, "DEF", c.len, &rc);
    EXPECT_EQ(c.rc, rc) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
  }
  Write("[S]\nk=abc\n");
  ClearLog();
  Get("S", "k", "DEF", 4);
  // The value that does not fit can be told from an empty one only by this record. It carries the
  // name of the inner function and has info level, not error.
  const HJournalRecord* r = Logged("strncpy_s key value error error");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ("GetKeyValue", r->function);
  EXPECT_EQ(" ", r->moduleTag);
  EXPECT_EQ(HLOG_INFO, r->level);
}

TEST_F(Keyfile, LongLinesAreReadWhole) {
  // A continuation of a long line is never taken for a header or a key line.
  std::string pad(300, 'p');
  // The 300 filler characters put "[T]" far into the line. A reader that took fixed-size pieces
  // for lines could see it as a header, end section S there and miss the real key.
  Write("[S]\nlong=" + pad + "[T]\n" + "k=real\n");
  EXPECT_EQ("real", Get("S", "k"));
  // The same for a key: "k=evil" is still part of the value of long and must not match.
  Write("[S]\nlong=" + pad + "k=evil\nk=real\n");
  EXPECT_EQ("real", Get("S", "k"));
  std::string big(1000, 'v');
  Write("[S]\nk=" + big + "\n");
  EXPECT_EQ(big, Get("S", "k", "DEF", 4096));
}

TEST_F(Keyfile, GetStringDefaultsAndErrors) {
  Write("[S]\nk=v\n");
  int rc = 0;
  EXPECT_EQ("fallback", Get("S", "missing", "fallback", 256, &rc));
  EXPECT_EQ(0, rc);

  ClearLog();
  char buf[16] = "keep";
  // With a null default there is nothing to copy, so a missing key is an error here, whereas the
  // call above with a default returns 0.
  EXPECT_EQ(-1, IniGetString("S", "missing", nullptr, buf, sizeof buf, path.c_str()));
  EXPECT_NE(nullptr, Logged("key missing no default value"));

  // Missing file: the default.
  EXPECT_EQ(0, IniGetString("S", "k", "d", buf, sizeof buf, (dir / "none.ini").c_str()));
  EXPECT_STREQ("d", buf);

  // A default that does not fit: the copy's error code and a cleared buffer.
  strcpy(buf, "keep");
  // The default needs 21 bytes with its terminator and the buffer is said to have 8. The buffer
  // must end up empty, not hold a cut-off default.
  rc = IniGetString("S", "missing", "much too long for it", buf, 8, path.c_str());
  EXPECT_NE(0, rc);
  EXPECT_EQ(0, buf[0]);

  // Section names: 29 characters fit the header buffer, 30 do not.
  std::string s29(29, 's'), s30(30, 's');
  // With two brackets and a terminator, 29 characters make 32 bytes and 30 make 33.
  Write("[" + s29 + "]\nk=29\n[" + s30 + "]\nk=30\n");
  EXPECT_EQ("29", Get(s29.c_str(), "k"));
  ClearLog();
  strcpy(buf, "keep");
  EXPECT_EQ(-1, IniGetString(s30.c_str(), "k", "d", buf, sizeof buf, path.c_str()));
  // Unlike the default that did not fit, this failure comes before the output is touched.
  EXPECT_STREQ("keep", buf);
  EXPECT_NE(nullptr, Logged("sprintf_s format error"));
  // The integer reader turns the same failure into its default, so a section name that is too long
  // looks like a missing key.
  EXPECT_EQ(7, IniGetInt(s30.c_str(), "k", 7, path.c_str()));

  // Bad arguments.
  struct {
    const char* s;
    const char* k;
    const char* p;
  } bad[] = {{nullptr, "k", "p"}, {"", "k", "p"}, {"S", nullptr, "p"}, {"S", "", "p"}, {"S", "k", nullptr}, {"S", "k", ""}};
  for (const auto& b : bad) {
    ClearLog();
    EXPECT_EQ(-1, IniGetString(b.s, b.k, "d", buf, sizeof buf, b.p));
    EXPECT_NE(nullptr, Logged("parameter error"));
    // Bad arguments give -1 and not the default of 5, so a caller cannot tell this result from a
    // stored -1.
    EXPECT_EQ(-1, IniGetInt(b.s, b.k, 5, b.p));
    EXPECT_EQ(-1, IniSetInt(b.s, b.k, 5, b.p));
    EXPECT_EQ(-1, IniSetString(b.s, b.k, "v", b.p));
  }
  // A path over 1,024 characters cannot be opened.
  std::string longPath = "/" + std::string(1100, 'a');
  EXPECT_EQ(0, IniGetString("S", "k", "d", buf, sizeof buf, longPath.c_str()));
  EXPECT_STREQ("d", buf);
}

// Leading blanks, a sign and trailing text are accepted, so "42abc" gives 42. Text without a
// number and values outside the int range give the default and an error record: 4294967296 is 2 to
// the power of 32, while 2147483647, the largest int, is still read.
TEST_F(Keyfile, GetIntCases) {
  struct {
    const char* value;  // null: key absent
    int expected;
    const char* logged;
  } cases[] = {
      {"42", 42, nullptr},         {"   42", 42, nullptr},     {"42abc", 42, nullptr},
      {"-7", -7, nullptr},         {"+8", 8, nullptr},         {nullptr, 5, nullptr},
      {"", 5, "catch invalid_argument. return def(5)"},
      {"abc", 5, "catch invalid_argument. return def(5)"},
      {"4294967296", 5, "catch out_of_range. return def(5)"},
      {"2147483647", 2147483647, nullptr},
  };
  for (const auto& c : cases) {
    // A null value writes a section that lacks the key n, which is different from a key with an
    // empty value.
    Write(c.value ? std::string("[S]\nn=") + c.value + "\n" : std::string("[S]\nx=1\n"));
    ClearLog();
    EXPECT_EQ(c.expected, IniGetInt("S", "n", 5, path.c_str())) << (c.value ? c.value : "(absent)");
    if (c.logged) {
      const HJournalRecord* r = Logged(c.logged);
      ASSERT_NE(nullptr, r) << c.logged;
      EXPECT_EQ(HLOG_ERROR, r->level);
    }
  }
}

TEST_F(Keyfile, GetStringItems) {
  Write("[A]\nz=0\n[S]\nk1=v\nk 2 =v\n;c=x\nnoequals\n\nk1=again\n[T]\nt=1\n");
  // Names are added to what the caller's set already holds, so "pre" must survive.
  std::set<std::string> items{"pre"};
  EXPECT_EQ(0, IniGetStringItems("S", items, path.c_str()));
  // k1 occurs twice and is kept once, and "noequals" is skipped. A line that starts with a
  // semicolon still counts as a key if it has an equals sign, and the blank before that sign stays
  // in the name.
  EXPECT_EQ((std::set<std::string>{"pre", "k1", "k 2 ", ";c"}), items);
  // A missing section is no error and adds nothing, but a file that cannot be opened gives -10000
  // and a bad argument -9999. The string reader would answer the missing file with its default.
  EXPECT_EQ(0, IniGetStringItems("missing", items, path.c_str()));
  EXPECT_EQ(4u, items.size());
  EXPECT_EQ(-10000, IniGetStringItems("S", items, (dir / "none.ini").c_str()));
  EXPECT_EQ(-9999, IniGetStringItems(nullptr, items, path.c_str()));
  EXPECT_EQ(-9999, IniGetStringItems("S", items, ""));
}

// The whole file is compared before and after, so line breaks are part of the result. When the
// last line lacks a break, one is put in before a new section or key; when an existing last line
// is updated, it stays without one.
TEST_F(Keyfile, SetStringCases) {
  struct {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      // UpdateKey: the line keeps its own break.
      {"[S]\nk=old\nz=1\n", "S", "k", "new", "[S]\nk=new\nz=1\n"},
      {"[S]\r\nk=old\r\nz=1\r\n", "S", "k", "new", "[S]\r\nk=new\r\nz=1\r\n"},
      {"[S]\nk=old", "S", "k", "new", "[S]\nk=new"},
      // AddKey: first in the section, after the blank lines.
      {"[S]\n\na=1\n", "S", "k", "v", "[S]\n\nk=v\na=1\n"},
      {"[S]\nab=1\n", "S", "abc", "2", "[S]\nabc=2\nab=1\n"},
      {"[S]\n", "S", "k", "v", "[S]\nk=v\n"},                              // header ends the file
      {"[S]", "S", "k", "v", "[S]\nk=v\n"},
      {"[S] ;c\na=1\n", "S", "k", "v", "[S] ;c\nk=v\na=1\n"},               // not onto the header line
      {"[S]\na=1\n[S]\nk=old\n", "S", "k", "new", "[S]\nk=new\na=1\n[S]\nk=old\n"},  // the section readers see
      // AddSectionAndKey.
      {"[A]\nx=1\n", "S", "k", "v", "[A]\nx=1\n[S]\nk=v\n"},
      {"[A]\nx=1", "S", "k", "v", "[A]\nx=1\n[S]\nk=v\n"},
      {"", "S", "k", "v", "[S]\nk=v\n"},
      {"[A]\nk=\xff\n", "A", "j", "1", "[A]\nj=1\nk=\xff\n"},
  };
  for (const auto& c : cases) {
    Write(c.before);
    EXPECT_EQ(0, IniSetString(c.section, c.key, c.value, path.c_str())) << c.before;
    EXPECT_EQ(c.after, Read()) << c.before;
    // Reading the value back shows that the writer and the reader agree on which section and key
    // are meant.
    EXPECT_EQ(c.value, Get(c.section, c.key)) << c.before;
  }
  // A key twice in its section: the first line is rewritten, readers keep the last.
  Write("[S]\nk=first\nk=second\n");
  EXPECT_EQ(0, IniSetString("S", "k", "x", path.c_str()));
  EXPECT_EQ("[S]\nk=x\nk=second\n", Read());
  EXPECT_EQ("second", Get("S", "k"));
}

TEST_F(Keyfile, SetStringFilesAndLimits) {
  // A missing keyfile is created; a missing directory is not.
  fs::remove(path);
  EXPECT_EQ(0, IniSetString("S", "k", "v", path.c_str()));
  EXPECT_EQ("[S]\nk=v\n", Read());
  // Only the file itself can be created by the writer, so the directory must exist beforehand.
  EXPECT_EQ(-1, IniSetString("S", "k", "v", (dir / "no" / "x.ini").c_str()));

  // An empty value is refused and leaves the file alone.
  ClearLog();
  EXPECT_EQ(-1, IniSetString("S", "k", "", path.c_str()));
  EXPECT_NE(nullptr, Logged("parameter error"));
  EXPECT_EQ("[S]\nk=v\n", Read());

  EXPECT_EQ(0, IniSetInt("S", "n", -5, path.c_str()));
  EXPECT_EQ(-5, IniGetInt("S", "n", 0, path.c_str()));
  // A new key goes directly below the header, which is why n stands before the older k.
  EXPECT_EQ("[S]\nn=-5\nk=v\n", Read());

  // 16,383 bytes can be changed, 16,384 cannot; the reader still reads both.
  std::string head = "[S]\nk=old\n;";
  // head has 11 characters, so 16371 filler characters and a line break bring the file to 16383.
  // The filler follows the semicolon and forms one long comment line.
  std::string fits = head + std::string(16383 - head.size() - 1, 'c') + "\n";
  ASSERT_EQ(16383u, fits.size());
  Write(fits);
  // "new" is as long as "old", so the file stays exactly at the limit.
  EXPECT_EQ(0, IniSetString("S", "k", "new", path.c_str()));
  EXPECT_EQ(16383u, Read().size());
  std::string tooBig = head + std::string(16384 - head.size() - 1, 'c') + "\n";
  Write(tooBig);
  EXPECT_EQ(-1, IniSetString("S", "k", "new", path.c_str()));
  EXPECT_EQ(-1, IniDeleteSection("S", path.c_str()));
  // Both refused calls must leave every byte in place.
  EXPECT_EQ(tooBig, Read());
  EXPECT_EQ("old", Get("S", "k"));

  // A result that would not fit is refused and nothing is written.
  Write(fits);
  // The new value is 15 characters longer than the old one, so the result would have 16398 bytes,
  // over the limit of 16383. The size has to be checked before the file is changed, or its content
  // would be lost.
  EXPECT_EQ(-1, IniSetString("S", "k", "longer-than-before", path.c_str()));
  EXPECT_EQ(fits, Read());
}

// Writing through a symbolic link must change the target and keep the link. Replacing the name
// with a new file would turn the link into a regular file and could lose the mode.
TEST_F(Keyfile, RewriteKeepsModeLinkAndLeavesNoTemporaries) {
  Write("[S]\nk=v\n");
  chmod(path.c_str(), 0640);
  fs::path link = dir / "link.ini";
  fs::create_symlink(path, link);
  EXPECT_EQ(0, IniSetString("S", "k", "w", link.c_str()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ("[S]\nk=w\n", Read());
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask leaves the permission bits and removes the file type.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    entries++;
  }
  // The keyfile and the link; a temporary file left by the rewrite would make three.
  EXPECT_EQ(2, entries);
}

// Deletion removes the header and all lines up to the next header, and comments before the section
// stay. Of two sections with the same name the last one goes, although the readers use the first.
// An empty file counts as success, while a file with content but without the section gives -1.
TEST_F(Keyfile, DeleteSectionCases) {
  struct {
    const char* before;
    const char* section;
    int rc;
    const char* after;
  } cases[] = {
      {"[A]\n[B]\nx=1\n", "A", 0, "[B]\nx=1\n"},
      {";c\n[A]\nx=1\n", "A", 0, ";c\n"},
      {"[A]\nx=1\n[B]\ny=2\n", "A", 0, "[B]\ny=2\n"},
      {"[A]\nx=1\n[B]\ny=2\n", "B", 0, "[A]\nx=1\n"},
      {"[A]\nx=1\n[A]\nx=2\n", "A", 0, "[A]\nx=1\n"},  // the last of the name
      {"", "A", 0, ""},
      {"[B]\ny=2\n", "A", -1, "[B]\ny=2\n"},
  };
  for (const auto& c : cases) {
    Write(c.before);
    ClearLog();
    EXPECT_EQ(c.rc, IniDeleteSection(c.section, path.c_str())) << c.before;
    EXPECT_EQ(c.after, Read()) << c.before;
  }
  // Checks the record of the last row in the table, the one that fails. The log is cleared at the
  // start of each row, so a row added after it would remove this message.
  EXPECT_TRUE(LoggedPrefix("parse ini file " + path + " failed errno "));
  ClearLog();
  EXPECT_EQ(-1, IniDeleteSection("A", (dir / "none.ini").c_str()));
  EXPECT_TRUE(LoggedPrefix("load ini file " + (dir / "none.ini").string() + " failed errno "));
  EXPECT_EQ(-1, IniDeleteSection(nullptr, path.c_str()));
  EXPECT_EQ(-1, IniDeleteSection("A", ""));
}

// Covers the paths of the writer in one file: new sections, a second key in a section, an update
// in place and a deleted section.
TEST_F(Keyfile, WrittenFilesReadBackWithConfigparser) {
  fs::remove(path);
  ASSERT_EQ(0, IniSetString("Version", "current", "24.6.4.0", path.c_str()));
  ASSERT_EQ(0, IniSetInt("Version", "build", 1234, path.c_str()));
  ASSERT_EQ(0, IniSetString("Status", "state", "downloading", path.c_str()));
  ASSERT_EQ(0, IniSetString("Status", "state", "installed", path.c_str()));
  ASSERT_EQ(0, IniSetString("Status", "url", "https://portal.example/x?a=1&b=2", path.c_str()));
  ASSERT_EQ(0, IniSetString("Empty", "blank", " ", path.c_str()));
  ASSERT_EQ(0, IniSetString("Gone", "x", "1", path.c_str()));
  ASSERT_EQ(0, IniDeleteSection("Gone", path.c_str()));

  std::string script = dir.string() + "/read.py";
  // The options keep Python from changing the data: optionxform leaves the case of keys alone,
  // interpolation=None takes percent signs literally, and strict=False accepts duplicates.
  std::ofstream(script) << "import configparser, sys\n"
                           "c = configparser.ConfigParser(strict=False, interpolation=None)\n"
                           "c.optionxform = str\n"
                           "c.read(sys.argv[1])\n"
                           "for s in c.sections():\n"
                           "    for k, v in c.items(s):\n"
                           "        print(f'{s}|{k}|{v}')\n";
  std::string cmd = "python3 " + script + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> lines;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  // A status of 0 means that the script ran to its end; a missing interpreter or a parse error is
  // caught here and not as a puzzling difference in the lines.
  ASSERT_EQ(0, pclose(p));
  // configparser strips the blank value that a caller writes to clear a key.
  std::vector<std::string> expected = {"Version|build|1234", "Version|current|24.6.4.0",
                                       "Status|url|https://portal.example/x?a=1&b=2",
                                       "Status|state|installed", "Empty|blank|"};
  EXPECT_EQ(expected, lines);
  for (const auto& l : lines) {
    // Splits at the first two bars only, so a value may contain more of them. For
    // "Status|state|installed" the bars are at 6 and 12, which gives a key of 12 - 6 - 1 = 5
    // characters.
    size_t a = l.find('|'), b = l.find('|', a + 1);
    std::string s = l.substr(0, a), k = l.substr(a + 1, b - a - 1), v = l.substr(b + 1);
    std::string ours = Get(s.c_str(), k.c_str());
    // Our reader keeps the single blank that configparser strips, so this key needs its own
    // expected value.
    if (k == "blank") EXPECT_EQ(" ", ours);
    else EXPECT_EQ(v, ours) << l;
  }
}
