// Unpacking under a byte bound, judged on what reaches the disk: archives
// whose listing understates their sizes (rewritten in both headers), links
// judged by where they resolve, and members taken one by one.
#include <gtest/gtest.h>
#include <ftw.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "PackageTest.h"

using namespace zenotest;

namespace {

std::atomic<int64_t> g_bytes{0};
int AddSize(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) g_bytes += st->st_size;
  return 0;
}

// The largest number of bytes seen under dir while body runs.
template <typename Body>
int64_t PeakBytes(const std::string& dir, Body body) {
  std::atomic<bool> done{false};
  int64_t peak = 0;
  std::thread watch([&] {
    while (!done) {
      g_bytes = 0;
      nftw(dir.c_str(), AddSize, 16, FTW_PHYS);
      peak = std::max<int64_t>(peak, g_bytes);
    }
  });
  body();
  done = true;
  watch.join();
  return peak;
}

struct Work {
  std::string dir = MakeTempDir("zeno-unpack");
  ~Work() { Sh("rm -rf " + Q(dir)); }
  // An archive of the files (name, bytes) made by Info-ZIP zip, then crafted entries.
  std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::vector<std::string>& crafted = {}) {
    std::string stage = dir + "/stage-" + name, out = dir + "/" + name;
    Sh("rm -rf " + Q(stage) + " && mkdir -p " + Q(stage));
    for (const auto& f : files) std::ofstream(stage + "/" + f.first, std::ios::binary) << f.second;
    EXPECT_TRUE(Sh("cd " + Q(stage) + " && zip -q -X -r " + Q(out) + " ."));
    PackageSigning& s = PackageSigning::Get();
    if (!crafted.empty()) {
      std::string args;
      for (const std::string& c : crafted) args += " " + Q(c);
      EXPECT_TRUE(Sh(s.python + " " + Q(s.craft) + " " + Q(out) + " a" + args));
    }
    return out;
  }
  void Lie(const std::string& zip, const std::string& member, long size) {
    PackageSigning& s = PackageSigning::Get();
    EXPECT_TRUE(Sh(s.python + " " + Q(s.lie) + " " + Q(zip) + " " + Q(member) + " " + std::to_string(size)));
  }
};

constexpr int64_t kBound = 4 << 20;

// The entries under a folder, one per line, sorted.
std::string Tree(const std::string& dir) {
  std::string out;
  FILE* p = popen(("cd " + Q(dir) + " && find . | sort").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(ZenoUnpack, ListingsThatUnderstateStopAtTheBoundOnDisk) {
  Work w;
  const std::string zeros(16 << 20, '\0');
  struct Row {
    const char* name;
    bool inner;
    std::vector<ArchiveMember> members;
    const char* lie;  // the member whose listed size claims 2967 bytes
  } rows[] = {
      {"outer.zip", false, {{"version.xml", kMaxVersionXmlBytes}, {"big_inner.zip", kBound}}, "big_inner.zip"},
      {"inner.zip", true, {}, "big_inner.zip"},
      {"xml.zip", false, {{"version.xml", kMaxVersionXmlBytes}}, "version.xml"},
      {"honest.zip", true, {}, nullptr},  // listed as it is: refused before a byte is written
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string big = std::string(r.lie ? r.lie : "big_inner.zip");
    std::string zip = w.Zip(r.name, {{"install.sh", "echo hi\n"}, {big, zeros}, {big == "version.xml" ? "x" : "version.xml", "<p/>"}});
    if (r.lie) w.Lie(zip, r.lie, 2967);
    std::string target = w.dir + "/out/" + r.name + ".d";
    Sh("mkdir -p " + Q(w.dir + "/out"));
    UnpackOutcome out;
    int rc = 0;
    int64_t peak = PeakBytes(w.dir + "/out", [&] { rc = UnpackArchive(zip, target, r.inner, r.members, kBound, true, &out); });
    EXPECT_EQ(rc, -10000);
    EXPECT_TRUE(out.tooLarge);
    EXPECT_LE(out.written, kBound);
    EXPECT_LE(peak, kBound);
    EXPECT_FALSE(Exists(target)) << "a refused tree stays";
    if (!r.lie) EXPECT_EQ(out.written, 0);
  }
}

TEST(ZenoUnpack, OnlyTheNamedMembersOfAnOuterArchive) {
  Work w;
  std::string zip = w.Zip("outer.zip", {{"version.xml", "<p/>"}, {"a.zip", "zip"}, {"planted.sh", "echo planted\n"}},
                          {"f:a/install.sh:echo planted"});
  std::string target = w.dir + "/outer";
  ASSERT_EQ(UnpackArchive(zip, target, false, {{"version.xml", 100}}, kBound, true, nullptr), 0);
  EXPECT_EQ(Tree(target), ".\n./version.xml\n");
  // A second call adds members beside the first, each created new.
  ASSERT_EQ(UnpackArchive(zip, target, false, {{"a.zip", 100}, {"a.zip.cms", 100}}, kBound, false, nullptr), 0);
  EXPECT_EQ(Tree(target), ".\n./a.zip\n./version.xml\n");
  // A member past its own cap ends the call; what it wrote goes, the rest stays.
  UnpackOutcome out;
  Sh("rm " + Q(target + "/a.zip"));
  EXPECT_EQ(UnpackArchive(zip, target, false, {{"a.zip", 2}}, kBound, false, &out), -10000);
  EXPECT_TRUE(out.tooLarge);
  EXPECT_EQ(Tree(target), ".\n./version.xml\n");
}

TEST(ZenoUnpack, InnerLinksAreJudgedByWhereTheyResolve) {
  Work w;
  Sh("mkdir -p " + Q(w.dir + "/planted.sh"));
  struct Row {
    const char* name;
    std::vector<std::string> links;
    bool ok;
  } rows[] = {
      {"inside", {"l:again.sh:install.sh", "l:sub/up:../install.sh", "l:self:sub/.."}, true},
      {"dangling inside", {"l:later:not-yet"}, true},
      // The text stays inside; the link it passes through leads out.
      {"through a link", {"l:here:.", "l:x.sh:here/../planted.sh"}, false},
      // Judged once the tree is whole: a link made later changes where an earlier one leads.
      {"order", {"l:a.sh:b/../planted.sh", "l:b:."}, false},
      {"loop", {"l:l1:l2", "l:l2:l1"}, false},
      {"absolute", {"l:etc:/etc"}, false},
      {"up", {"l:up:sub/../../planted.sh"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string zip = w.Zip("links.zip", {{"install.sh", "echo hi\n"}}, r.links);
    std::string target = w.dir + "/tree/inner";
    Sh("mkdir -p " + Q(w.dir + "/tree"));
    EXPECT_EQ(UnpackArchive(zip, target, true, {}, kBound, true, nullptr), r.ok ? 0 : -10000);
    EXPECT_EQ(Exists(target), r.ok);
    Sh("rm -rf " + Q(target) + " " + Q(zip));
  }
}
