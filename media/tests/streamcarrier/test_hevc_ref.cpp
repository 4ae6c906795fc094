// HEVC reference-only parser on libx265 streams made by ffmpeg at test time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "IOV265DecRef_Api.h"

using namespace streamCarrier;

namespace {
void QuietLog(uint32_t, int, const char*, const char*, int, const char*, ...) {}

tagIOV265DREF_INIT_PARAM TrackerInit() {
  tagIOV265DREF_INIT_PARAM p{};
  p.iMaxWidth = p.iMaxHeight = 4096;
  p.iMaxRefNum = 4;
  p.iMaxVPSNum = p.iMaxSPSNum = p.iMaxPPSNum = 16;
  p.iBitDepth = 8;
  p.eOutputOrder = 1;
  p.MallocFxn = OV265D_Malloc;
  p.FreeFxn = OV265D_Free;
  p.LogFxn = QuietLog;
  return p;
}

std::vector<uint8_t> MakeStream(const std::string& params, int frames) {
  char tmpl[] = "/tmp/hevcrefXXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::string out = std::string(tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    std::string n = std::to_string(frames);
    execlp("ffmpeg", "ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
           "-frames:v", n.c_str(), "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", params.c_str(), "-f",
           "hevc", out.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::vector<uint8_t> data;
  if (FILE* f = fopen(out.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
  }
  unlink(out.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "ffmpeg failed; run scripts/install-deps";
  return data;
}

// Splits an Annex B stream into access units at every VPS or first slice segment.
std::vector<std::vector<uint8_t>> SplitAUs(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<std::vector<uint8_t>> aus;
  size_t cur = 0;
  bool haveSlice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t p = starts[k] + (s[starts[k]] == 0 && s[starts[k] + 2] == 0 ? 4 : 3);
    int t = (s[p] >> 1) & 0x3F;
    bool firstSlice = t < 32 && (s[p + 2] & 0x80);
    if ((t == 32 || t == 39 || firstSlice) && haveSlice) {
      aus.emplace_back(s.begin() + cur, s.begin() + starts[k]);
      cur = starts[k];
      haveSlice = false;
    }
    if (t < 32) haveSlice = true;
  }
  aus.emplace_back(s.begin() + cur, s.end());
  return aus;
}
}  // namespace

TEST(HevcRefCreate, ArgumentTable) {
  struct Case {
    void (*mod)(tagIOV265DREF_INIT_PARAM&);
    unsigned code;
  } cases[] = {
      {[](tagIOV265DREF_INIT_PARAM& p) { p.LogFxn = nullptr; }, 0xF040200A},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.MallocFxn = nullptr; }, 0xF0402008},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.FreeFxn = nullptr; }, 0xF0402009},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.iMaxWidth = 7; }, 0xF0402001},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.iMaxHeight = 16385; }, 0xF0402002},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.iMaxRefNum = -1; }, 0xF0402003},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.iMaxPPSNum = 65; }, 0xF0402006},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.iBitDepth = 12; }, 0xF0402003},
      {[](tagIOV265DREF_INIT_PARAM& p) { p.eThreadType = 2; }, 0xF0402007},
  };
  for (auto& c : cases) {
    auto p = TrackerInit();
    c.mod(p);
    void* h = nullptr;
    EXPECT_EQ(static_cast<unsigned>(IOV265DRef_Create(&h, &p)), c.code);
  }
  auto p = TrackerInit();
  p.eOutputOrder = 7;
  void* h = nullptr;
  ASSERT_EQ(IOV265DRef_Create(&h, &p), 0);
  EXPECT_EQ(p.eOutputOrder, 1);
  EXPECT_EQ(IOV265DRef_Delete(h), 0);
  EXPECT_EQ(static_cast<unsigned>(IOV265DRef_Delete(nullptr)), 0xF0401000u);
}

TEST(HevcRefStream, PocAndRefListOfP) {
  auto aus = SplitAUs(MakeStream("bframes=0:ref=2:keyint=30:info=0", 40));
  ASSERT_GT(aus.size(), 30u);
  auto p = TrackerInit();
  void* h = nullptr;
  ASSERT_EQ(IOV265DRef_Create(&h, &p), 0);
  int prevPoc = -1;
  for (size_t i = 0; i < aus.size(); ++i) {
    tagIH265DECREF_INARGS in{aus[i].data(), static_cast<int32_t>(aus[i].size()), i, 0};
    tagIOV265DRef_OUTARGS out[8];
    int n = 0;
    ASSERT_EQ(IOV265DRef_DecodeAU(h, &in, out, 8, n), 0) << "access unit " << i;
    // The slice record follows any parameter sets and SEI of the access unit.
    const tagIOV265DRef_OUTARGS* slice = nullptr;
    for (int k = 0; k < n && !slice; ++k)
      if (out[k].iNalType == 9) slice = &out[k];
    ASSERT_NE(slice, nullptr) << "access unit " << i;
    int poc = slice->iPoc;
    // CRA key frames keep counting: libx265's open GOP resets the POC only at the IDR.
    EXPECT_EQ(poc, static_cast<int>(i)) << "access unit " << i;
    if (i % 30 != 0) {
      EXPECT_GE(slice->iRefPocNum, 1);
      EXPECT_EQ(slice->aiRefPoc[0], prevPoc);
    }
    prevPoc = poc;
  }
  EXPECT_EQ(IOV265DRef_Delete(h), 0);
}
