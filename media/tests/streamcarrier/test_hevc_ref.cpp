// HEVC reference-only parser on libx265 streams made by ffmpeg at test time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fa_test_support.h"
#include "IOV265DecRef_Api.h"
#include "hevc_internal.h"

using namespace streamCarrier;

namespace {
void QuietLog(uint32_t, int, const char*, const char*, int, const char*, ...) {}

// The baseline that Create accepts; tests change single fields of it. The limit of 4 references is
// what makes the stream with five of them fail later on.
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

// Encodes ffmpeg's test picture in a child process and returns the raw HEVC bytes. On a failed run
// the expectation at the end reports it and the bytes read so far, perhaps none, are still
// returned.
std::vector<uint8_t> MakeStream(const std::string& params, int frames) {
  char tmpl[] = "/tmp/hevcrefXXXXXX";
  // mkstemp creates the file to reserve its name, which is why ffmpeg needs -y to write over it.
  int fd = mkstemp(tmpl);
  close(fd);
  std::string out = std::string(tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    std::string n = std::to_string(frames);
    execlp("ffmpeg", "ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
           "-frames:v", n.c_str(), "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", (params + ":log-level=error").c_str(), "-f",
           "hevc", out.c_str(), (char*)nullptr);
    // Reached when ffmpeg could not be started. _exit ends the child without running the exit
    // handlers of the test program it was forked from.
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

using fatest::RunTool;
using fatest::WriteTemp;

// POCs of FFmpeg's HEVC decoder in decode order: the decoder instance that printed the most lines
// (the probing instance prints a few of its own first).
std::vector<int> FfmpegPocs(const std::vector<uint8_t>& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-threads", "1", "-loglevel", "debug", "-f", "hevc", "-i", in, "-f", "null", "-"}, &st);
  unlink(in.c_str());
  // The key is the line up to the first ']', which holds the name and address of the decoder
  // context and so tells the instances apart.
  std::map<std::string, std::vector<int>> byInstance;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t k = line.find("Decoded frame with POC ");
    if (k == std::string::npos) continue;
    // 23 is the length of the searched text, so the number starts right behind it.
    byInstance[line.substr(0, line.find(']'))].push_back(std::atoi(line.c_str() + k + 23));
  }
  std::vector<int> best;
  for (auto& kv : byInstance)
    if (kv.second.size() > best.size()) best = kv.second;
  return best;
}

// What trace_headers gives for the first slice segment of each picture.
struct TraceSlice {
  // Coded values of H.265: 0 is B, 1 is P, 2 is I.
  int sliceType = 0;
  std::vector<int> before, after;  // used short-term deltas, negative then positive
  int numRefIdxL0 = 0;
  int numRefIdxL1 = 0;  // B slices
};

std::vector<TraceSlice> TraceSlices(const std::vector<uint8_t>& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-i", in, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"}, &st);
  unlink(in.c_str());
  std::vector<TraceSlice> out;
  std::istringstream lines(text);
  std::string line;
  // The defaults come from the PPS and stay in force for later slices until another PPS line
  // changes them; s0, s1 and lastDelta are running sums within one picture.
  int ppsDefault = 1, ppsDefaultL1 = 1, s0 = 0, s1 = 0, lastDelta = 0;
  bool inFirst = false;
  while (std::getline(lines, line)) {
    size_t eq = line.rfind(" = ");
    if (eq == std::string::npos) continue;
    // Trace lines have the form "[context] position name bits = value". The value is read after
    // the last " = ", position and name after the first ']'.
    int v = std::atoi(line.c_str() + eq + 3);
    std::istringstream w(line.substr(line.find(']') + 1));
    std::string pos, name;
    w >> pos >> name;
    if (name == "num_ref_idx_l0_default_active_minus1") ppsDefault = v + 1;
    if (name == "num_ref_idx_l1_default_active_minus1") ppsDefaultL1 = v + 1;
    if (name == "first_slice_segment_in_pic_flag") {
      // A further slice segment of the same picture has the flag at 0 and is skipped, so the
      // result has one entry per picture.
      inFirst = v == 1;
      if (inFirst) out.emplace_back(), out.back().numRefIdxL0 = ppsDefault, s0 = s1 = 0;
    }
    if (!inFirst) continue;
    TraceSlice& t = out.back();
    // Sets the list sizes that hold if the slice header does not override them: none for I, list 0
    // for P, both for B. An override is printed later and replaces them.
    if (name == "slice_type") t.sliceType = v, t.numRefIdxL0 = v == 2 ? 0 : ppsDefault, t.numRefIdxL1 = v == 0 ? ppsDefaultL1 : 0;
    // Deltas are coded as the distance to the previous entry minus 1. Coded 0, 0, 1 gives -1, -2,
    // -4; the used flag that follows each one refers to lastDelta.
    if (name.rfind("delta_poc_s0_minus1", 0) == 0) s0 -= v + 1, lastDelta = s0;
    if (name.rfind("delta_poc_s1_minus1", 0) == 0) s1 += v + 1, lastDelta = s1;
    if (name.rfind("used_by_curr_pic_s0_flag", 0) == 0 && v) t.before.push_back(lastDelta);
    if (name.rfind("used_by_curr_pic_s1_flag", 0) == 0 && v) t.after.push_back(lastDelta);
    if (name == "num_ref_idx_l0_active_minus1") t.numRefIdxL0 = v + 1;
    if (name == "num_ref_idx_l1_active_minus1") t.numRefIdxL1 = v + 1;
  }
  return out;
}

// Splits an Annex B stream into access units at every VPS or first slice segment.
std::vector<std::vector<uint8_t>> SplitAUs(const std::vector<uint8_t>& s) {
  // Each entry points at the start code itself, one byte earlier if a zero precedes it, so that a
  // four-byte start code stays whole in its unit.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<std::vector<uint8_t>> aus;
  size_t cur = 0;
  bool haveSlice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Skips four bytes for 00 00 00 01 and three for 00 00 01, to land on the two-byte NAL header.
    // The type is in bits 1 to 6 of its first byte.
    size_t p = starts[k] + (s[starts[k]] == 0 && s[starts[k] + 2] == 0 ? 4 : 3);
    int t = (s[p] >> 1) & 0x3F;
    // Types below 32 are slice data, and the top bit after the header is
    // first_slice_segment_in_pic_flag.
    bool firstSlice = t < 32 && (s[p + 2] & 0x80);
    // Types 32 (VPS) and 39 (prefix SEI) open a new unit as well, but only once the current one
    // has a slice. That keeps VPS, SPS, PPS and SEI together with the slice they precede.
    if ((t == 32 || t == 39 || firstSlice) && haveSlice) {
      aus.emplace_back(s.begin() + cur, s.begin() + starts[k]);
      cur = starts[k];
      haveSlice = false;
    }
    if (t < 32) haveSlice = true;
  }
  // The last unit has no successor to close it. An empty stream gives one empty unit, so the size
  // comparisons in the tests then fail instead of passing over nothing.
  aus.emplace_back(s.begin() + cur, s.end());
  return aus;
}
}  // namespace

TEST(HevcRefCreate, ArgumentTable) {
  // Each row spoils one field of the valid parameters. The lambdas capture nothing and therefore
  // convert to plain function pointers.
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
  // An output order out of range is not refused: Create succeeds and writes 1 back into the
  // caller's structure.
  p.eOutputOrder = 7;
  void* h = nullptr;
  ASSERT_EQ(IOV265DRef_Create(&h, &p), 0);
  EXPECT_EQ(p.eOutputOrder, 1);
  EXPECT_EQ(IOV265DRef_Delete(h), 0);
  EXPECT_EQ(static_cast<unsigned>(IOV265DRef_Delete(nullptr)), 0xF0401000u);
}

// A handle whose marker was overwritten is refused by decode and delete, and touched by neither.
TEST(HevcRefCreate, OverwrittenMarker) {
  auto p = TrackerInit();
  void* h = nullptr;
  ASSERT_EQ(IOV265DRef_Create(&h, &p), 0);
  auto* dec = static_cast<OV265DECODER*>(h);
  dec->marker = 0x12345678;
  // A three-byte start code and the header of a VPS (0x40 >> 1 is 32). The marker check must
  // refuse the call before this matters.
  uint8_t au[] = {0, 0, 1, 0x40, 0x01, 0x0C};
  tagIH265DECREF_INARGS in{au, sizeof au, 0, 0};
  tagIOV265DRef_OUTARGS out[4];
  int n = 0;
  EXPECT_EQ(static_cast<unsigned>(IOV265DRef_DecodeAU(h, &in, out, 4, n)), 0xF0401001u);
  EXPECT_EQ(static_cast<unsigned>(IOV265DRef_Delete(h)), 0xF0401001u);
  EXPECT_EQ(dec->marker, 0x12345678u);
  // With the marker restored the handle can be deleted, which shows that the refused Delete had
  // not released it.
  dec->marker = kOv265Marker;
  EXPECT_EQ(IOV265DRef_Delete(h), 0);
}

namespace {
// Returns the first letter of each frame's picture type, in ffprobe's output order. That equals
// decode order only for streams without B pictures.
std::vector<std::string> FfprobeTypes(const std::vector<uint8_t>& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffprobe", "-v", "error", "-f", "hevc", "-show_frames", "-show_entries",
                              "frame=pict_type", "-of", "csv=p=0", in}, &st);
  unlink(in.c_str());
  std::vector<std::string> types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) types.push_back(line.substr(0, 1));
  return types;
}

// Owns one parser handle for the length of a test. Creation and deletion are both expected to
// succeed, so deletion is also checked after access units that were refused.
struct Decoder {
  void* h = nullptr;
  // Takes the parameters by value, since Create may write into them.
  explicit Decoder(tagIOV265DREF_INIT_PARAM p = TrackerInit()) { EXPECT_EQ(IOV265DRef_Create(&h, &p), 0); }
  ~Decoder() { EXPECT_EQ(IOV265DRef_Delete(h), 0); }
  // Decodes one access unit (on a copy: the parser works in place); returns the code and the slice record.
  int Decode(const std::vector<uint8_t>& au, uint64_t ts, tagIOV265DRef_OUTARGS* slice) {
    std::vector<uint8_t> copy(au);
    tagIH265DECREF_INARGS in{copy.data(), static_cast<int32_t>(copy.size()), ts, 0};
    tagIOV265DRef_OUTARGS out[16];
    int n = 0;
    int r = IOV265DRef_DecodeAU(h, &in, out, 16, n);
    if (slice) {
      std::memset(slice, 0, sizeof *slice);
      // Marks the record as absent. A caller can tell a unit without a slice from one whose slice
      // record (iNalType 9) was found.
      slice->iNalType = -1;
      for (int k = 0; k < n; ++k)
        if (out[k].iNalType == 9) {
          *slice = out[k];
          break;
        }
    }
    return r;
  }
};

std::vector<uint8_t> ParsedStream(const std::string& params, int frames) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  // Frame count and encoder settings together identify a stream, so tests that ask for the same
  // one encode it once per process. Callers get a copy.
  auto key = params + "/" + std::to_string(frames);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  return cache[key] = MakeStream(params, frames);
}
}  // namespace

// Every variant parses with POCs equal to FFmpeg's and RefPicList0 equal to what the slice headers code.
struct Variant {
  const char* params;
  bool checkTypes;  // decode order is output order and one slice per picture
};
// Decodes the stream unit by unit and compares each slice record with two independent sources:
// POCs from FFmpeg's decoder log, and reference lists rebuilt from the coded header elements.
static void CheckAgainstFfmpeg(const Variant& v) {
  {
    // Names the encoder settings in failure messages, since many streams share these checks.
    SCOPED_TRACE(v.params);
    auto stream = ParsedStream(v.params, 35);
    auto aus = SplitAUs(stream);
    auto pocs = FfmpegPocs(stream);
    auto trace = TraceSlices(stream);
    // The loop below uses one index for all lists, so their sizes must agree first.
    ASSERT_EQ(pocs.size(), aus.size()) << "ffmpeg missing? run scripts/install-deps";
    ASSERT_EQ(trace.size(), aus.size());
    std::vector<std::string> types;
    if (v.checkTypes) {
      types = FfprobeTypes(stream);
      ASSERT_EQ(types.size(), aus.size());
    }
    Decoder d;
    for (size_t i = 0; i < aus.size(); ++i) {
      SCOPED_TRACE("access unit " + std::to_string(i));
      tagIOV265DRef_OUTARGS sl;
      ASSERT_EQ(d.Decode(aus[i], i, &sl), 0);
      ASSERT_EQ(sl.iNalType, 9);
      EXPECT_EQ(sl.iPoc, pocs[i]);
      EXPECT_EQ(sl.iPicWidth, 320);
      EXPECT_EQ(sl.iPicHeight, 240);
      const TraceSlice& t = trace[i];
      // The initial list 0 of H.265: the earlier pictures nearest first, then the later ones. If
      // more entries are active than there are pictures, the list repeats: pictures 9 and 8 with
      // three entries give 9, 8, 9.
      std::vector<int> curr;
      for (int dlt : t.before) curr.push_back(pocs[i] + dlt);
      for (int dlt : t.after) curr.push_back(pocs[i] + dlt);
      if (t.sliceType != 2) {
        ASSERT_FALSE(curr.empty());
        ASSERT_EQ(sl.iRefPocNum, t.numRefIdxL0);
        for (int k = 0; k < t.numRefIdxL0; ++k) EXPECT_EQ(sl.aiRefPoc[k], curr[k % curr.size()]) << "entry " << k;
        // List 1 of a B slice: the following pictures first; a P slice reports none.
        std::vector<int> curr1;
        // List 1 has the same two groups in the opposite order, and also wraps around.
        for (int dlt : t.after) curr1.push_back(pocs[i] + dlt);
        for (int dlt : t.before) curr1.push_back(pocs[i] + dlt);
        ASSERT_EQ(sl.iRefPocNumL1, t.numRefIdxL1);
        for (int k = 0; k < t.numRefIdxL1; ++k) EXPECT_EQ(sl.aiRefPocL1[k], curr1[k % curr1.size()]) << "L1 entry " << k;
      } else {
        EXPECT_EQ(sl.iRefPocNum, 0);
        EXPECT_EQ(sl.iRefPocNumL1, 0);
      }
      if (v.checkTypes) {
        // iPicType is 0 for I. The streams checked here have no B pictures, so 1 stands for P.
        EXPECT_EQ(sl.iPicType, types[i] == "I" ? 0 : 1);
      }
    }
  }
}

class HevcRefVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(HevcRefVariant, AgainstFfmpeg) { CheckAgainstFfmpeg(GetParam()); }

// A custom scaling list file: the SPS then carries scaling_list_data() in full.
TEST(HevcRefStream, CustomScalingLists) {
  char path[] = "/tmp/hevcrefslXXXXXX";
  int fd = mkstemp(path);
  std::string text;
  const char* preds[] = {"INTRA", "INTER"};
  const char* comps[] = {"LUMA", "CHROMAU", "CHROMAV"};
  // Number of coefficients listed per matrix. Matrices of 16x16 and 32x32 are given as 8x8
  // samples, hence 64 for those as well.
  const std::pair<const char*, int> sizes[] = {{"4X4", 16}, {"8X8", 64}, {"16X16", 64}, {"32X32", 64}};
  for (auto& sz : sizes)
    for (int p = 0; p < 2; ++p)
      for (int c = 0; c < 3; ++c) {
        text += std::string(preds[p]) + sz.first + "_" + comps[c] + " =\n";
        // Values lie between 16 and 24. The term c + 3 * p shifts the pattern by 0 to 5, so the
        // six matrices of one size differ; with c and p at 0 it starts 16, 23, 21.
        for (int i = 0; i < sz.second; ++i) text += std::to_string(16 + (i * 7 + c + 3 * p) % 9) + (i % 8 == 7 ? "\n" : ",");
        // Sizes above 8x8 have a separate DC value in the file.
        if (sz.second == 64 && std::string(sz.first) != "8X8")
          text += std::string(preds[p]) + sz.first + "_" + comps[c] + "_DC =\n18\n";
      }
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string params = std::string("bframes=0:ref=2:keyint=30:info=0:scaling-list=") + path;
  // The file must exist until this call has encoded the stream, so it is removed afterwards. Its
  // random name is part of the cache key.
  CheckAgainstFfmpeg(Variant{params.c_str(), true});
  unlink(path);
}

// CheckAgainstFfmpeg asks for 35 frames, so the streams with keyint=30 contain a second key
// picture and the parser also passes through a restart of the POC.
INSTANTIATE_TEST_SUITE_P(Streams, HevcRefVariant,
                         ::testing::Values(Variant{"bframes=0:ref=1:keyint=30:info=0", true},
                                           // default settings SEI in the first access unit
                                           Variant{"bframes=0:ref=2:keyint=30", true},
                                           Variant{"bframes=0:ref=3:keyint=60:open-gop=0:info=0", true},
                                           Variant{"bframes=3:ref=3:keyint=30:info=0", false},
                                           Variant{"bframes=0:ref=2:keyint=30:slices=4:info=0", false},
                                           Variant{"bframes=0:ref=2:keyint=30:repeat-headers=1:info=0", true},
                                           Variant{"bframes=0:ref=2:keyint=30:hrd=1:vbv-bufsize=500:vbv-maxrate=400:info=0",
                                                   true},
                                           Variant{"bframes=0:ref=2:keyint=30:scaling-list=default:info=0", true},
                                           Variant{"bframes=0:ref=2:keyint=30:wpp=1:info=0", true},
                                           Variant{"bframes=3:ref=3:keyint=30:temporal-layers=1:info=0", false}));

TEST(HevcRefStream, FiveCurrentReferencesAreRefused) {
  auto aus = SplitAUs(ParsedStream("bframes=0:ref=5:keyint=60:info=0", 12));
  Decoder d;
  size_t i = 0;
  int r = 0;
  // The increment follows the failing call, so i ends one past the refused unit: unit 5 fails and
  // i is 6.
  for (; i < aus.size() && r == 0; ++i) r = d.Decode(aus[i], i, nullptr);
  EXPECT_EQ(static_cast<unsigned>(r), 0xF0402003u);
  EXPECT_EQ(i, 6u);  // POC 5 is the first picture with five references
}

// Removing an access unit fails the next one that references it; the following key frame recovers.
TEST(HevcRefStream, RemovedAccessUnit) {
  auto aus = SplitAUs(ParsedStream("bframes=0:ref=1:keyint=30:open-gop=0:info=0", 40));
  ASSERT_GE(aus.size(), 35u);
  Decoder d;
  for (size_t i = 0; i < aus.size(); ++i) {
    // Unit 10 is withheld. With a single reference, unit 11 is the first to name the missing
    // picture.
    if (i == 10) continue;
    int r = d.Decode(aus[i], i, nullptr);
    if (i == 11) {
      EXPECT_EQ(static_cast<unsigned>(r), 0xE0404007u);
    } else if (i < 10 || i >= 30) {
      EXPECT_EQ(r, 0) << "access unit " << i;
    }
  }
}

// Truncations, bit flips and spliced units over real streams: the parser reads and writes nothing outside
// the buffers (ASan), stays usable, and returns every block through the caller's free function.
TEST(HevcRefMutation, BoundedRandomRun) {
  // Static, because the allocation callbacks are lambdas without captures and can use nothing
  // local to the test.
  static int live = 0;
  auto p = TrackerInit();
  p.MallocFxn = [](uint32_t, uint32_t size) -> void* {
    ++live;
    return std::malloc(size);
  };
  p.FreeFxn = [](uint32_t, void* ptr) {
    --live;
    std::free(ptr);
  };
  std::vector<std::vector<uint8_t>> aus;
  for (const char* params : {"bframes=0:ref=2:keyint=10", "bframes=3:ref=3:keyint=15:slices=2:info=0"}) {
    auto a = SplitAUs(ParsedStream(params, 30));
    aus.insert(aus.end(), a.begin(), a.end());
  }
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  {
    void* h = nullptr;
    ASSERT_EQ(IOV265DRef_Create(&h, &p), 0);
    for (int iter = 0; iter < 3000; ++iter) {
      std::vector<uint8_t> au = aus[rng() % aus.size()];
      switch (rng() % 4) {
        case 0:
          // Any length from zero to the full unit.
          au.resize(rng() % (au.size() + 1));
          break;
        case 1:
          // Flips four random bits; the same bit may be hit twice and return to its old value.
          for (int k = 0; k < 4; ++k) au[rng() % au.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2: {
          // Joins the head of one unit to the tail of another, possibly from the other stream, so
          // that the parameters no longer fit the data. The tail has at least one byte.
          const auto& other = aus[rng() % aus.size()];
          size_t cut = rng() % (au.size() + 1), from = rng() % other.size();
          au.resize(cut);
          au.insert(au.end(), other.begin() + from, other.end());
          break;
        }
        default:
          break;  // an unchanged unit keeps the state realistic
      }
      // Only the truncation can leave nothing.
      if (au.empty()) continue;
      // The exact size on the heap, so that ASan sees any read past the caller's bytes.
      std::unique_ptr<uint8_t[]> buf(new uint8_t[au.size()]);
      std::memcpy(buf.get(), au.data(), au.size());
      tagIH265DECREF_INARGS in{buf.get(), static_cast<int32_t>(au.size()), static_cast<uint64_t>(iter), 0};
      tagIOV265DRef_OUTARGS out[4];
      int n = 0;
      (void)IOV265DRef_DecodeAU(h, &in, out, 4, n);
      // The record count must stay within the four entries offered, whatever the input was.
      ASSERT_LE(n, 4);
    }
    ASSERT_EQ(IOV265DRef_Delete(h), 0);
  }
  // Counts calls of both callbacks, so a block that Delete forgets leaves it above zero.
  EXPECT_EQ(live, 0);
}

namespace {
// One syntax element of a NAL unit as trace_headers prints it: bit position in the RBSP and width.
struct TraceElem {
  // The position counts from the first bit of the NAL header, as RbspBits() does, and can index
  // its result directly.
  int pos, width;
};
using TraceNal = std::map<std::string, TraceElem>;

// Elements of the first NAL unit of each type in the stream (trace_headers prints the parameter sets
// of the extradata first, which are those of the first access unit).
std::map<int, TraceNal> TraceFirstNals(const std::vector<uint8_t>& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-i", in, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"}, &st);
  unlink(in.c_str());
  std::map<int, TraceNal> out;
  std::istringstream lines(text);
  std::string line;
  TraceNal cur;
  int type = -1;
  // Stores the finished unit unless one of its type is there already, and empties cur for the
  // next.
  auto flush = [&] {
    if (type >= 0 && !out.count(type)) out[type] = cur;
    cur.clear();
  };
  while (std::getline(lines, line)) {
    size_t eq = line.rfind(" = ");
    if (eq == std::string::npos || line.find(']') == std::string::npos) continue;
    std::istringstream w(line.substr(line.find(']') + 1));
    std::string pos, name, bits;
    w >> pos >> name >> bits;
    // forbidden_zero_bit is the first element of a NAL unit and so marks the boundary. The type is
    // unknown until the next element but one has been read.
    if (name == "forbidden_zero_bit") flush(), type = -1;
    if (name == "nal_unit_type") type = std::atoi(line.c_str() + eq + 3);
    // A name that occurs more than once in a unit keeps its first place. The width is the number
    // of bits printed.
    if (!cur.count(name)) cur[name] = {std::atoi(pos.c_str()), static_cast<int>(bits.size())};
  }
  flush();
  return out;
}

// Returns one int per bit, header included, with emulation prevention removed: the bytes 00 00 03
// 01 become 00 00 01. Edits made on this form cannot be misplaced by an inserted 3.
std::vector<int> RbspBits(const std::vector<uint8_t>& nal) {
  std::vector<int> bits;
  int zeros = 0;
  for (size_t i = 0; i < nal.size(); ++i) {
    if (zeros == 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    for (int b = 7; b >= 0; --b) bits.push_back((nal[i] >> b) & 1);
  }
  return bits;
}

// Packs bits (zero-padded to a byte) and puts emulation prevention back.
std::vector<uint8_t> NalFromBits(std::vector<int> bits) {
  while (bits.size() % 8) bits.push_back(0);
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t v = 0;
    for (int b = 0; b < 8; ++b) v = static_cast<uint8_t>((v << 1) | bits[i + b]);
    // After two zero bytes a value of 0 to 3 would look like a start code or an escape, so a 3
    // goes in between: 00 00 01 becomes 00 00 03 01.
    if (zeros == 2 && v <= 3) out.push_back(3), zeros = 0;
    out.push_back(v);
    zeros = v == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Unsigned Exp-Golomb code: v + 1 in binary, preceded by as many zeros as it has bits after the
// leading one. For v = 3 that is 4, or 100, written 00100. The 64-bit sum keeps the largest v from
// wrapping.
std::vector<int> Ue(uint32_t v) {
  std::vector<int> b;
  uint64_t x = static_cast<uint64_t>(v) + 1;
  int n = 0;
  while ((x >> n) > 1) ++n;
  for (int i = 0; i < n; ++i) b.push_back(0);
  for (int i = n; i >= 0; --i) b.push_back(static_cast<int>((x >> i) & 1));
  return b;
}
// Maps signed values to unsigned ones in the order 0, 1, -1, 2, -2, so 1 is coded as 1, -1 as 2
// and 2 as 3.
std::vector<int> Se(int32_t v) { return Ue(v > 0 ? 2u * static_cast<uint32_t>(v) - 1 : 2u * static_cast<uint32_t>(-v)); }

// The NAL units (without start codes) of an access unit.
std::vector<std::vector<uint8_t>> Nals(const std::vector<uint8_t>& au) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    // Zeros in front of the next start code are cut off, since they belong to its four-byte form.
    // The last unit keeps its bytes up to the end.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    while (k + 1 < starts.size() && end > starts[k] && au[end - 1] == 0) --end;
    out.emplace_back(au.begin() + starts[k], au.begin() + end);
  }
  return out;
}

std::string g_lastError;
// Keeps the latest message of level 1, the errors. A global has to hold it, because the parser
// takes a plain function pointer.
void RecordLog(uint32_t, int level, const char*, const char*, int, const char* fmt, ...) {
  if (level != 1) return;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  g_lastError = msg;
}
}  // namespace

// Refusals of hand-made units: one element of a real unit is rewritten where trace_headers places it.
TEST(HevcRefRefusals, RewrittenElements) {
  auto stream = ParsedStream("bframes=0:ref=1:keyint=30:info=0", 3);
  auto aus = SplitAUs(stream);
  auto trace = TraceFirstNals(stream);
  auto nals = Nals(aus.at(0));
  ASSERT_GE(nals.size(), 4u) << "VPS, SPS, PPS and a slice";
  // The first slice's own NAL type, needed as key because the trace map is sorted by type.
  const int idr = (nals[3][0] >> 1) & 0x3F;
  ASSERT_TRUE(trace.count(33) && trace.count(34) && trace.count(idr)) << "trace_headers output; run scripts/install-deps";
  // init_qp_minus26 of the PPS and slice_qp_delta of the slice give SliceQpY.
  const auto pps = RbspBits(nals[2]);
  // Decodes one signed Exp-Golomb value by hand: count z zeros, read z + 1 bits, subtract 1. For
  // 00101 this gives 5 - 1 = 4, and an even number means -2; for 00100 it gives 3, and an odd one
  // means +2.
  int initQp = 0;
  {
    auto e = trace[34].at("init_qp_minus26");
    uint32_t k = 0;
    int z = 0;
    while (pps[e.pos + z] == 0) ++z;
    for (int i = 0; i <= z; ++i) k = (k << 1) | static_cast<uint32_t>(pps[e.pos + z + i]);
    k -= 1;
    initQp = k & 1 ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
  }
  // SliceQpY is 26 + init_qp_minus26 + slice_qp_delta, so the two delta rows solve for 52 and -13,
  // one step outside the range at either end.
  struct Case {
    int nal;  // index in the first access unit
    int type;
    const char* elem;
    std::vector<int> bits;
    unsigned code;
    const char* message;
    bool ppsHeaderExtension = false;  // also sets slice_segment_header_extension_present_flag
    bool insert = false;              // the bits go in before the element instead of replacing it
  } cases[] = {
      {1, 33, "chroma_format_idc", Ue(3), 0xF0404003u, "The value of chroma_format_idc is 3, should be equal to 1!"},
      {1, 33, "bit_depth_luma_minus8", Ue(2), 0xF0404003u, "The value of bit_depth_luma is 10, should be equal to 8!"},
      {1, 33, "log2_diff_max_min_luma_coding_block_size", Ue(4), 0xF0404003u,
       "The value of log2_ctb_size is 7, it should be less than 7!"},
      {2, 34, "pps_pic_parameter_set_id", Ue(20), 0xF0404004u, "pps_pic_parameter_set_id is 20"},
      // The VPS limits the latency (plus1 = 1): an SPS without a limit is refused, any other limit is not.
      {1, 33, "sps_max_latency_increase_plus1[0]", Ue(0), 0xF0404003u, "it should not be equal to 0!"},
      {1, 33, "sps_max_latency_increase_plus1[0]", Ue(5), 0, ""},
      // A single-layer VPS without temporal nesting is refused (with a warning line).
      {0, 32, "vps_temporal_id_nesting_flag", {0}, 0xF0404002u, ""},
      {3, idr, "slice_qp_delta", Se(52 - 26 - initQp), 0xF0404005u,
       "the value of slice_qp is 52, it should be in the range of -12~51!"},
      {3, idr, "slice_qp_delta", Se(-12 - 1 - 26 - initQp), 0xF0404005u, "the value of slice_qp is -13"},
      {3, idr, "alignment_bit_equal_to_one", Ue(256), 0, "", true, true},
      {3, idr, "alignment_bit_equal_to_one", Ue(257), 0xF0404005u,
       "the value of slice_segment_header_extension_length is 257, it should be in the range of 0~256!", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elem);
    ASSERT_TRUE(trace[c.type].count(c.elem));
    const TraceElem e = trace[c.type][c.elem];
    auto bits = RbspBits(nals[c.nal]);
    // A replacement removes the old bits first. An inserted element leaves them, since the
    // extension length stands before the alignment bit, which must remain.
    if (!c.insert) bits.erase(bits.begin() + e.pos, bits.begin() + e.pos + e.width);
    bits.insert(bits.begin() + e.pos, c.bits.begin(), c.bits.end());
    auto ppsNal = nals[2];
    if (c.ppsHeaderExtension) {
      ASSERT_TRUE(trace[34].count("slice_segment_header_extension_present_flag"));
      auto pb = RbspBits(ppsNal);
      // Without this flag in the PPS the parser would not expect an extension length in the slice
      // header.
      pb[trace[34]["slice_segment_header_extension_present_flag"].pos] = 1;
      ppsNal = NalFromBits(pb);
    }
    std::vector<uint8_t> au;
    // Sends the units up to and including the changed one, so that the returned code belongs to
    // it. Earlier units are the originals, apart from a PPS that may carry the extension flag.
    for (size_t k = 0; k <= static_cast<size_t>(c.nal); ++k) {
      auto nal = k == static_cast<size_t>(c.nal) ? NalFromBits(bits) : k == 2 ? ppsNal : nals[k];
      au.insert(au.end(), {0, 0, 0, 1});
      au.insert(au.end(), nal.begin(), nal.end());
    }
    auto p = TrackerInit();
    p.LogFxn = RecordLog;
    Decoder d(p);
    g_lastError.clear();
    EXPECT_EQ(static_cast<unsigned>(d.Decode(au, 0, nullptr)), c.code);
    // Accepted rows have no message to look for.
    if (c.code) {
      EXPECT_NE(g_lastError.find(c.message), std::string::npos) << g_lastError;
    }
    // The decoder stays usable: the original access units parse.
    for (size_t i = 0; i < aus.size(); ++i) EXPECT_EQ(d.Decode(aus[i], i + 1, nullptr), 0) << "access unit " << i;
  }
}

namespace {
// Unlike TraceNal this keeps the decoded value beside the place, which the rewriting tests need
// for their arithmetic.
struct TraceNalV {
  int type = -1;
  std::map<std::string, std::pair<TraceElem, int>> elems;  // first occurrence: place and value
};

std::vector<TraceNalV> TraceAllNals(const std::vector<uint8_t>& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-i", in, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"}, &st);
  unlink(in.c_str());
  std::vector<TraceNalV> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.rfind(" = ");
    if (eq == std::string::npos || line.find(']') == std::string::npos) continue;
    std::istringstream w(line.substr(line.find(']') + 1));
    std::string pos, name, bits;
    w >> pos >> name >> bits;
    const int v = std::atoi(line.c_str() + eq + 3);
    // Each NAL unit starts a new entry; lines printed before the first one are dropped.
    if (name == "forbidden_zero_bit") out.emplace_back();
    if (out.empty()) continue;
    if (name == "nal_unit_type") out.back().type = v;
    if (!out.back().elems.count(name)) out.back().elems[name] = {{std::atoi(pos.c_str()), static_cast<int>(bits.size())}, v};
  }
  return out;
}

// Decodes the stream with FFmpeg and returns one MD5 per output frame. Two streams with equal
// strings decode to the same pictures, which is how a rewritten stream is proven equivalent.
std::string FramesMd5(const std::vector<uint8_t>& stream, bool* clean) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "hevc", "-i", in, "-f", "framemd5", "-"}, &st);
  unlink(in.c_str());
  std::string sums;
  bool ok = st == 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines that start with '#' are the header of the framemd5 format.
    if (line.empty() || line[0] == '#') continue;
    if (line.find(',') == std::string::npos) ok = false;  // an error line
    sums += line.substr(line.rfind(',') + 1) + "\n";
  }
  *clean = ok;
  return sums;
}

// Fixed-width field of n bits, highest bit first: the value 5 in 4 bits is 0101. Bits above n are
// dropped.
void AppendBits(std::vector<int>& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<int>((v >> i) & 1));
}
}  // namespace

// Every P picture of a ref=1 stream names the previous picture as a long-term picture instead of a
// short-term one. The decoded pictures cannot change (no temporal MV prediction); FFmpeg judges that.
TEST(HevcRefRewrite, LongTermReferences) {
  auto stream = ParsedStream("bframes=0:ref=1:keyint=30:open-gop=0:temporal-mvp=0:info=0", 35);
  auto trace = TraceAllNals(stream);
  std::vector<std::vector<uint8_t>> nals;
  for (auto& au : SplitAUs(stream))
    for (auto& n : Nals(au)) nals.push_back(n);
  // trace_headers prints VPS, SPS and PPS of the extradata before the stream itself. Once these
  // three are gone, trace[k] describes nals[k].
  ASSERT_EQ(trace.size(), nals.size() + 3) << "trace_headers output; run scripts/install-deps";
  trace.erase(trace.begin(), trace.begin() + 3);  // the extradata's parameter sets
  int lsbBits = 0;
  std::vector<uint8_t> rewritten;
  for (size_t k = 0; k < nals.size(); ++k) {
    const TraceNalV& t = trace[k];
    auto bits = RbspBits(nals[k]);
    std::vector<uint8_t> nal = nals[k];
    if (t.type == 33) {
      // Needed later to cut POCs to the width the slices use; the SPS comes before them in the
      // stream.
      lsbBits = t.elems.at("log2_max_pic_order_cnt_lsb_minus4").second + 4;
      const auto e = t.elems.at("long_term_ref_pics_present_flag").first;
      int last = static_cast<int>(bits.size()) - 1;
      while (bits[last] == 0) --last;  // the stop bit
      // Copies the SPS without its stop bit. After the edit a new 1 is appended, and NalFromBits()
      // pads with zeros behind it.
      std::vector<int> b(bits.begin(), bits.begin() + last);
      b[e.pos] = 1;
      // With the flag set the SPS must also carry the number of long-term entries. Zero entries
      // mean that slices code the picture's lsb themselves.
      const auto one = Ue(0);  // num_long_term_ref_pics_sps
      b.insert(b.begin() + e.pos + 1, one.begin(), one.end());
      b.push_back(1);
      nal = NalFromBits(b);
    } else if (t.type == 1 && t.elems.count("num_negative_pics")) {
      // The used picture moves to the long-term set; unused ones stay short-term.
      const int neg = t.elems.at("num_negative_pics").second;
      ASSERT_EQ(t.elems.at("num_positive_pics").second, 0);
      const auto from = t.elems.at("num_negative_pics").first;
      // The flag of the last negative picture ends the short-term set, as there are no positive
      // pictures. The code below therefore replaces everything from num_negative_pics up to this
      // bit.
      const auto to = t.elems.at("used_by_curr_pic_s0_flag[" + std::to_string(neg - 1) + "]").first;
      const auto align = t.elems.at("alignment_bit_equal_to_one").first;
      const int poc = t.elems.at("slice_pic_order_cnt_lsb").second;
      std::vector<int> keep, used;  // deltas, nearest first
      int delta = 0;
      for (int i = 0; i < neg; ++i) {
        // Turns the coded steps into distances from the current picture, as in TraceSlices().
        delta -= t.elems.at("delta_poc_s0_minus1[" + std::to_string(i) + "]").second + 1;
        if (t.elems.at("used_by_curr_pic_s0_flag[" + std::to_string(i) + "]").second)
          used.push_back(delta);
        else
          keep.push_back(delta);
      }
      ASSERT_FALSE(used.empty());
      // The header before the set is taken over unchanged.
      std::vector<int> b(bits.begin(), bits.begin() + from.pos);
      for (int x : Ue(static_cast<uint32_t>(keep.size()))) b.push_back(x);  // num_negative_pics
      for (int x : Ue(0)) b.push_back(x);                                   // num_positive_pics
      int last = 0;
      // The remaining pictures are coded anew, because their distances to each other may have
      // changed: keeping -1 and -3 writes 0 and then 1.
      for (int d : keep) {
        for (int x : Ue(static_cast<uint32_t>(last - d - 1))) b.push_back(x);
        b.push_back(0);
        last = d;
      }
      for (int x : Ue(static_cast<uint32_t>(used.size()))) b.push_back(x);  // num_long_term_pics
      for (int d : used) {
        // The lsb of the referenced POC. The mask also handles a difference below zero: with 8
        // bits, POC lsb 2 and delta -3 give 255.
        AppendBits(b, static_cast<uint32_t>(poc + d) & ((1u << lsbBits) - 1), lsbBits);
        b.push_back(1);  // used_by_curr_pic_lt_flag
        b.push_back(0);  // delta_poc_msb_present_flag
      }
      // Takes the rest of the header, from behind the replaced set to the alignment bit.
      b.insert(b.end(), bits.begin() + to.pos + 1, bits.begin() + align.pos);
      // The header length has changed, so the alignment is written anew: a 1 and then zeros up to
      // a byte boundary.
      b.push_back(1);
      while (b.size() % 8) b.push_back(0);
      // First byte after the old alignment. Position 61 leads to 64; position 64 leads to 72,
      // since alignment then fills a whole byte.
      const size_t dataStart = (static_cast<size_t>(align.pos) + 8) / 8 * 8;
      // The slice data begins on a byte boundary in both versions and is copied bit for bit.
      b.insert(b.end(), bits.begin() + dataStart, bits.end());
      nal = NalFromBits(b);
    }
    rewritten.insert(rewritten.end(), {0, 0, 0, 1});
    rewritten.insert(rewritten.end(), nal.begin(), nal.end());
  }
  // Before the parser is judged, FFmpeg must accept both streams and produce the same pictures
  // from them. Otherwise a difference below could come from the rewriting.
  bool cleanA = false, cleanB = false;
  const std::string md5a = FramesMd5(stream, &cleanA), md5b = FramesMd5(rewritten, &cleanB);
  ASSERT_TRUE(cleanA);
  ASSERT_TRUE(cleanB) << "FFmpeg refuses the rewritten stream";
  ASSERT_EQ(md5a, md5b);
  auto orig = SplitAUs(stream), lt = SplitAUs(rewritten);
  ASSERT_EQ(orig.size(), lt.size());
  // Separate handles, because each stream needs its own parameter sets and reference state.
  Decoder a, b;
  for (size_t i = 0; i < orig.size(); ++i) {
    SCOPED_TRACE("access unit " + std::to_string(i));
    tagIOV265DRef_OUTARGS sa, sb;
    ASSERT_EQ(a.Decode(orig[i], i, &sa), 0);
    ASSERT_EQ(b.Decode(lt[i], i, &sb), 0);
    EXPECT_EQ(sb.iPoc, sa.iPoc);
    ASSERT_EQ(sb.iRefPocNum, sa.iRefPocNum);
    // References are compared by POC, so it does not matter whether a picture was named as
    // short-term or long-term.
    for (int k = 0; k < sa.iRefPocNum; ++k) EXPECT_EQ(sb.aiRefPoc[k], sa.aiRefPoc[k]);
  }
}

// libx265 marks every picture of a set as used, so the stream is rewritten: the picture after the
// removed one keeps it only for later pictures (used_by_curr_pic_s0_flag[0] set to 0). That picture
// still parses; the next, which uses the removed one, fails.
TEST(HevcRefRewrite, RemovedFollowingOnlyReference) {
  auto stream = ParsedStream("bframes=0:ref=3:keyint=60:open-gop=0:info=0", 12);
  auto aus = SplitAUs(stream);
  ASSERT_GE(aus.size(), 10u);
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-i", in, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"}, &st);
  unlink(in.c_str());
  std::vector<int> usedPos;  // per picture: bit of used_by_curr_pic_s0_flag[0] in its first slice segment
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(']') == std::string::npos) continue;
    std::istringstream w(line.substr(line.find(']') + 1));
    std::string pos, name;
    w >> pos >> name;
    // Starts at -1, which remains for a picture without such a flag, such as the key picture.
    if (name == "first_slice_segment_in_pic_flag") usedPos.push_back(-1);
    // Takes the first match after a slice start; a later one must not replace it.
    if (name == "used_by_curr_pic_s0_flag[0]" && !usedPos.empty() && usedPos.back() < 0)
      usedPos.back() = std::atoi(pos.c_str());
  }
  ASSERT_EQ(usedPos.size(), aus.size());
  const size_t gone = 5, keeper = 6;
  ASSERT_GT(usedPos[keeper], 0);
  std::vector<uint8_t> slice;
  // Picks the slice out of the unit; types below 32 are slice data.
  for (auto& n : Nals(aus[keeper]))
    if (((n[0] >> 1) & 0x3F) < 32) slice = n;
  auto bits = RbspBits(slice);
  // Confirms that the traced position really lies on the flag before it is cleared.
  ASSERT_EQ(bits[usedPos[keeper]], 1);
  bits[usedPos[keeper]] = 0;
  {  // unchanged, the picture after the removed one uses it and fails
    Decoder plain;
    for (size_t i = 0; i < keeper; ++i)
      if (i != gone) {
        ASSERT_EQ(plain.Decode(aus[i], i, nullptr), 0);
      }
    // The control run: without the edit the missing picture already fails here, so the success
    // further down is due to the cleared flag.
    EXPECT_EQ(static_cast<unsigned>(plain.Decode(aus[keeper], keeper, nullptr)), 0xE0404007u);
  }
  // The new unit consists of the edited slice alone, behind a four-byte start code.
  std::vector<uint8_t> au = {0, 0, 0, 1};
  auto nal = NalFromBits(bits);
  au.insert(au.end(), nal.begin(), nal.end());
  aus[keeper] = au;
  Decoder d;
  for (size_t i = 0; i <= keeper + 1; ++i) {
    if (i == gone) continue;
    SCOPED_TRACE("access unit " + std::to_string(i));
    int r = d.Decode(aus[i], i, nullptr);
    // Unit 6 now passes because it merely keeps the missing picture; unit 7 refers to it and gets
    // the missing-reference code.
    EXPECT_EQ(static_cast<unsigned>(r), i == keeper + 1 ? 0xE0404007u : 0u);
  }
}

namespace {
// Every log line of the parser with its level.
std::vector<std::pair<int, std::string>> g_logLines;
// Collects messages into a global list through the parser's plain function pointer. Tests clear
// the list before the call they look at.
void RecordAllLog(uint32_t, int level, const char*, const char*, int, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  g_logLines.emplace_back(level, msg);
}
// Level and text must match in the same line. The tests look for errors at level 1 and warnings at
// level 2.
bool LoggedAt(int level, const std::string& part) {
  for (const auto& l : g_logLines)
    if (l.first == level && l.second.find(part) != std::string::npos) return true;
  return false;
}

struct Edit {
  const char* elem;
  std::vector<int> bits;  // replaces the element's bits
};
// Rewrites elements of one NAL unit at the places trace_headers gives (later places first).
std::vector<uint8_t> EditNal(const std::vector<uint8_t>& nal, TraceNal& trace, std::vector<Edit> edits) {
  auto bits = RbspBits(nal);
  // Working from the back keeps the traced positions of earlier elements valid when a replacement
  // has another length. An element the trace lacks makes at() throw.
  std::sort(edits.begin(), edits.end(), [&](const Edit& a, const Edit& b) { return trace.at(a.elem).pos > trace.at(b.elem).pos; });
  for (const Edit& e : edits) {
    const TraceElem t = trace.at(e.elem);
    bits.erase(bits.begin() + t.pos, bits.begin() + t.pos + t.width);
    bits.insert(bits.begin() + t.pos, e.bits.begin(), e.bits.end());
  }
  return NalFromBits(bits);
}

// Joins bit strings in the order given, so that a syntax structure can be written as a list of its
// elements.
std::vector<int> Cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts a four-byte start code before each NAL unit.
std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> au;
  for (const auto& n : nals) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), n.begin(), n.end());
  }
  return au;
}
}  // namespace

// Hand-made tile grids and extensions in the parameter sets of a real stream of 10 x 8 CTBs
// (320x240, CTB 32, WPP on: its slices carry 7 entry points).
TEST(HevcRefRefusals, TilesAndExtensions) {
  auto stream = ParsedStream("bframes=0:ref=1:keyint=30:ctu=32:info=0", 2);
  auto aus = SplitAUs(stream);
  auto trace = TraceFirstNals(stream);
  auto nals = Nals(aus.at(0));
  // The cases address the units by index, so nothing else, such as an SEI, may stand between them.
  ASSERT_EQ(nals.size(), 4u) << "VPS, SPS, PPS and a slice";
  ASSERT_TRUE(trace.count(33) && trace.count(34)) << "trace_headers output; run scripts/install-deps";
  // entropy_coding_sync_enabled_flag and what follows it when tiles are on.
  auto grid = [](int wpp, int cols, int rows, std::vector<int> widths) {
    // An empty width list sets uniform_spacing_flag. Otherwise cols - 1 widths follow, the last
    // column being implied. Row heights are not written, so explicit widths work with a single row
    // only.
    std::vector<int> b = Cat({{wpp}, Ue(cols - 1), Ue(rows - 1), {widths.empty() ? 1 : 0}});
    for (int w : widths) b = Cat({b, Ue(w - 1)});
    b.push_back(1);  // loop_filter_across_tiles_enabled_flag
    return b;
  };
  // Bit order after the present flag: range, multilayer, 3D, screen content and four reserved
  // bits.
  const std::vector<int> ext3d = {1, 0, 0, 1, 0, 0, 0, 0, 0};  // extension present, 3D only
  // Column i of a uniform grid ends at (i + 1) * 10 / 3, giving ends 3, 6, 10 and widths 3, 3, 4.
  // Explicit 2 and 5 leave 3 for the last, while 5 and 5 leave nothing. A 3x1 grid allows 2 entry
  // points, fewer than the slice's 7; a 5x2 grid allows 9.
  struct Case {
    const char* name;
    int nal;  // the unit edited: 1 SPS, 2 PPS
    std::vector<Edit> edits;
    bool withSlice;
    unsigned code;
    const char* message;
    std::vector<int> columns;  // expected tile column widths
  } cases[] = {
      {"tiles with WPP", 2, {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(1, 2, 1, {})}}, false,
       0xF0404004u, "tile and wpp can not be both open!", {}},
      {"1x1 grid", 2, {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(0, 1, 1, {})}}, false,
       0xF0404004u, "num_tile_columns and num_tile_rows should not be both equal to 1!", {}},
      {"uniform 3 over 10", 2, {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(0, 3, 1, {})}}, false,
       0, "", {3, 3, 4}},
      {"explicit 2, 5", 2, {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(0, 3, 1, {2, 5})}}, false,
       0, "", {2, 5, 3}},
      {"explicit past the picture", 2,
       {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(0, 3, 1, {5, 5})}}, false, 0xF0404004u,
       "column_width[1] of tile is 5", {}},
      {"3 tiles, 7 entry points", 2, {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(0, 3, 1, {})}},
       true, 0xF0404005u, "num_entry_point_offsets is error", {}},
      {"10 tiles, 7 entry points", 2,
       {{"tiles_enabled_flag", {1}}, {"entropy_coding_sync_enabled_flag", grid(0, 5, 2, {})}}, true, 0, "", {2, 2, 2, 2, 2}},
      {"SPS 3D extension", 1, {{"sps_extension_present_flag", ext3d}}, false, 0xF0404003u,
       "The SPS carries a 3D extension", {}},
      {"SPS range extension", 1, {{"sps_extension_present_flag", Cat({{1, 1, 0, 0, 0, 0, 0, 0, 0}, std::vector<int>(9, 0)})}},
       true, 0, "", {}},
      {"PPS 3D extension", 2, {{"pps_extension_present_flag", ext3d}}, false, 0xF0404004u,
       "The PPS carries a 3D extension", {}},
      // Multilayer extension: no POC reset info, no inferred lists, no offsets, colour mapping on.
      {"PPS colour mapping", 2, {{"pps_extension_present_flag", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}}}, false, 0xF0404004u,
       "colour mapping table", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = nals;
    edited[c.nal] = EditNal(nals[c.nal], trace[c.nal == 1 ? 33 : 34], c.edits);
    // Without the slice the returned code depends on the parameter sets alone.
    if (!c.withSlice) edited.resize(3);
    auto p = TrackerInit();
    p.LogFxn = RecordAllLog;
    Decoder d(p);
    g_logLines.clear();
    tagIOV265DRef_OUTARGS slice;
    EXPECT_EQ(static_cast<unsigned>(d.Decode(AnnexB(edited), 0, &slice)), c.code);
    if (c.code) {
      EXPECT_TRUE(LoggedAt(1, c.message)) << (g_logLines.empty() ? "" : g_logLines.back().second);
    } else if (c.withSlice) {
      EXPECT_EQ(slice.iPicWidth, 320);
    }
    if (!c.columns.empty()) {
      const auto* dec = static_cast<const OV265DECODER*>(d.h);
      // The widths are not part of the output records, so they are read from the decoder's own
      // state.
      EXPECT_EQ(std::vector<int>(dec->tileColumnWidth, dec->tileColumnWidth + c.columns.size()), c.columns);
    }
    // The original parameter sets replace the edited ones, and the same handle must parse the
    // stream from its start.
    for (size_t i = 0; i < aus.size(); ++i) EXPECT_EQ(d.Decode(aus[i], i + 1, nullptr), 0) << "access unit " << i;
  }
}

// User-data SEI before the first slice: kept up to 2048 bytes; a longer one (or one that claims more
// than the unit holds) is passed over with a warning, and the slice after it parses.
TEST(HevcRefSei, UserDataSizes) {
  auto stream = ParsedStream("bframes=0:ref=1:keyint=30:ctu=32:info=0", 2);
  auto nals = Nals(SplitAUs(stream).at(0));
  ASSERT_EQ(nals.size(), 4u);
  struct Case {
    uint32_t claimed, present;
    bool warned;
  } cases[] = {{100, 100, false}, {2048, 2048, false}, {3000, 3000, true}, {3000, 500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.claimed) + "/" + std::to_string(c.present));
    std::vector<uint8_t> sei = {0x4E, 0x01, 240};  // prefix SEI, payload type 240
    // SEI sizes are coded as bytes of 255 and a smaller rest: 100 is one byte, 2048 is eight times
    // 255 and 8, 3000 is eleven times 255 and 195. The break comes before s could drop below zero.
    for (uint32_t s = c.claimed; ; s -= 255) {
      sei.push_back(static_cast<uint8_t>(s >= 255 ? 255 : s));
      if (s < 255) break;
    }
    // The fill byte contains no zeros, so no emulation prevention is needed inside the payload.
    sei.insert(sei.end(), c.present, 0x55);
    // A complete payload is closed with the trailing bits. In the 3000/500 case the unit ends in
    // the middle of its payload.
    if (c.present == c.claimed) sei.push_back(0x80);
    auto p = TrackerInit();
    p.LogFxn = RecordAllLog;
    Decoder d(p);
    g_logLines.clear();
    // A unit without a slice, so that the stored SEI can be looked at before another access unit
    // is decoded.
    EXPECT_EQ(d.Decode(AnnexB({nals[0], nals[1], nals[2], sei}), 0, nullptr), 0);
    EXPECT_EQ(LoggedAt(2, "Lens of user data is bigger than MAX user data lens!"), c.warned);
    const auto* dec = static_cast<const OV265DECODER*>(d.h);
    if (!c.warned) {
      // 2048 is the largest size kept; the last byte shows that the payload was copied to its end.
      EXPECT_EQ(dec->sei->user_data_len, c.claimed);
      EXPECT_EQ(dec->sei->user_data[c.claimed - 1], 0x55);
    }
    tagIOV265DRef_OUTARGS slice;
    // The same SEI again, this time in front of a slice, which must parse whether or not the SEI
    // was passed over.
    EXPECT_EQ(d.Decode(AnnexB({sei, nals[3]}), 1, &slice), 0);
    EXPECT_EQ(slice.iNalType, 9);
    EXPECT_EQ(slice.iPicWidth, 320);
  }
}

namespace {
// A short-term set of a bframes=0 stream: negative deltas, nearest first.
struct StRef {
  int delta;
  int used;
};
using StSet = std::vector<StRef>;

// Lets std::find compare whole sets, including the used flags.
bool operator==(const StRef& a, const StRef& b) { return a.delta == b.delta && a.used == b.used; }

// Width of an index into n entries: 0 bits for 1, 2 bits for 3 or 4.
int CeilLog2(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}

// A deltaRps that derives s from r (H.265 7.4.8), or 0 when none in +-8 does.
int PredictionDelta(const StSet& s, const StSet& r) {
  // Tries small distances first, and the negative one before the positive.
  for (int m = 1; m <= 8; ++m)
    for (int d : {-m, m}) {
      bool all = true;
      // Each entry must be the reference set's own picture (distance d) or one of its entries
      // shifted by d. With s = {-1, -2}, r = {-1} and d = -1, the first is d itself and the second
      // is -1 - 1. Entries of r that s lacks do no harm, as they are dropped by flags.
      for (const StRef& e : s) {
        bool hit = e.delta == d;
        for (const StRef& x : r) hit = hit || x.delta + d == e.delta;
        all = all && hit;
      }
      if (all) return d;
    }
  return 0;
}

// st_ref_pic_set(idx): explicit, or predicted from sets[ref] (ref < 0: explicit). In a slice header
// idx is the number of SPS sets.
std::vector<int> StRpsBits(int idx, const StSet& s, const std::vector<StSet>& sets, int ref, bool inSlice) {
  std::vector<int> b;
  // Set 0 has nothing before it to predict from, so the flag is not coded there.
  if (idx != 0) b.push_back(ref >= 0);  // inter_ref_pic_set_prediction_flag
  if (ref >= 0) {
    const StSet& r = sets[ref];
    const int d = PredictionDelta(s, r);
    // In the SPS the reference is the set just before, so this distance is written in slice
    // headers only. With 3 SPS sets, predicting from set 0 writes 2.
    if (inSlice) b = Cat({b, Ue(static_cast<uint32_t>(idx - ref - 1))});  // delta_idx_minus1
    b.push_back(d < 0);                                                  // delta_rps_sign
    b = Cat({b, Ue(static_cast<uint32_t>(std::abs(d) - 1))});             // abs_delta_rps_minus1
    // One step more than r has entries: the last j stands for the reference set's own picture, at
    // distance d.
    for (size_t j = 0; j <= r.size(); ++j) {
      const int c = (j < r.size() ? r[j].delta : 0) + d;
      const StRef* e = nullptr;
      for (const StRef& x : s)
        if (x.delta == c) e = &x;
      b.push_back(e && e->used);                // used_by_curr_pic_flag
      // Written only when the used flag is 0: 1 keeps the picture for later ones, 0 drops the
      // candidate.
      if (!(e && e->used)) b.push_back(e != nullptr);  // use_delta_flag
    }
    return b;
  }
  // The explicit form: the number of negative pictures, zero positive ones, then the distances as
  // steps minus 1.
  b = Cat({b, Ue(static_cast<uint32_t>(s.size())), Ue(0)});
  int last = 0;
  for (const StRef& e : s) {
    b = Cat({b, Ue(static_cast<uint32_t>(last - e.delta - 1)), {e.used}});
    last = e.delta;
  }
  return b;
}

// Replaces bit ranges [from, to) (later ranges first; they must not overlap).
void ReplaceRanges(std::vector<int>& bits, std::vector<std::pair<std::pair<int, int>, std::vector<int>>> r) {
  // Later ranges go first so that the earlier positions stay valid when lengths change.
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.first.first > b.first.first; });
  for (const auto& x : r) {
    bits.erase(bits.begin() + x.first.first, bits.begin() + x.first.second);
    bits.insert(bits.begin() + x.first.first, x.second.begin(), x.second.end());
  }
}

// How a reference is named as long-term: not at all, by its lsb in the slice header with the high
// part of the POC, or by an index into a list in the SPS.
enum class LtForm { kNone, kFullPoc, kSpsIndex };
// One row of the test below. The forms are chosen per stream and applied to its SPS and its P
// slices.
struct RefRewrite {
  const char* name;
  const char* params;
  int frames;
  int lsbBits;  // the SPS's new log2_max_pic_order_cnt_lsb
  LtForm lt;    // used short-term pictures become long-term ones in this form
  bool stInSps; // short-term sets move into the SPS (inter-predicted from each other)
};

// What a rewrite wrote, so that a test sees each form was really used.
struct RewriteCounts {
  int numSets = 0, spsPredicted = 0, sliceByIndex = 0, slicePredicted = 0, fullPoc = 0, maxCycle = 0, ltIdx = 0;
};

// Rewrites the reference syntax of every P slice of a single-slice bframes=0 stream. With forceIdx,
// the first slice that names an SPS set names set forceIdx instead; *forcedAu gets its access unit.
std::vector<uint8_t> RewriteRefs(const std::vector<uint8_t>& stream, std::vector<TraceNalV> trace, const RefRewrite& r,
                                 RewriteCounts* n, int forceIdx = -1, size_t* forcedAu = nullptr) {
  std::vector<std::vector<uint8_t>> nals;
  // Remembers the access unit of each NAL unit, so that a forced index can be reported in the
  // caller's terms.
  std::vector<size_t> auOf;
  {
    auto aus = SplitAUs(stream);
    for (size_t a = 0; a < aus.size(); ++a)
      for (auto& n : Nals(aus[a])) nals.push_back(n), auOf.push_back(a);
  }
  EXPECT_EQ(trace.size(), nals.size() + 3) << "trace_headers output; run scripts/install-deps";
  // The steps below pair trace entries with units by index. The caller's check for an empty result
  // ends the test.
  if (trace.size() != nals.size() + 3) return {};
  trace.erase(trace.begin(), trace.begin() + 3);  // the extradata's parameter sets
  // Value and place of an element in unit k; at() throws if the trace does not have it.
  auto val = [&](size_t k, const std::string& n) { return trace[k].elems.at(n).second; };
  auto at = [&](size_t k, const std::string& n) { return trace[k].elems.at(n).first; };
  // The short-term set of each P slice, and the distinct ones in order of appearance.
  std::map<size_t, StSet> sliceSet;
  std::vector<StSet> sets;
  for (size_t k = 0; k < nals.size(); ++k) {
    if (trace[k].type != 1) continue;
    EXPECT_EQ(val(k, "num_positive_pics"), 0);
    StSet s;
    for (int i = 0, d = 0; i < val(k, "num_negative_pics"); ++i) {
      // Running sum from the coded steps to distances, nearest picture first.
      d -= val(k, "delta_poc_s0_minus1[" + std::to_string(i) + "]") + 1;
      s.push_back({d, val(k, "used_by_curr_pic_s0_flag[" + std::to_string(i) + "]")});
    }
    sliceSet[k] = s;
    // Keeps one copy of each distinct set. The order of first use becomes the index in the SPS.
    if (r.stInSps && std::find(sets.begin(), sets.end(), s) == sets.end()) sets.push_back(s);
  }
  // A number of sets that is not a power of two leaves index values past the last set.
  while (!sets.empty() && (sets.size() & (sets.size() - 1)) == 0) sets.push_back(sets.back());
  // Three sets, for instance, take a 2-bit index, in which the value 3 names none.
  n->numSets = static_cast<int>(sets.size());
  // The SPS list gets one entry per lsb value, so with 4 bits entry i simply holds lsb i. H.265
  // allows 32 entries at most, which limits lsbBits to 5 in this form.
  const int numLtSps = r.lt == LtForm::kSpsIndex ? 1 << r.lsbBits : 0;
  const uint32_t maxLsb = 1u << r.lsbBits;
  bool forced = false;
  std::vector<uint8_t> out;
  for (size_t k = 0; k < nals.size(); ++k) {
    auto bits = RbspBits(nals[k]);
    std::vector<uint8_t> nal = nals[k];
    if (trace[k].type == 33) {
      auto lsb = at(k, "log2_max_pic_order_cnt_lsb_minus4");
      auto from = at(k, "num_short_term_ref_pic_sets"), to = at(k, "long_term_ref_pics_present_flag");
      std::vector<int> b = Ue(static_cast<uint32_t>(sets.size()));
      for (size_t i = 0; i < sets.size(); ++i) {
        // Predicts from the preceding set whenever a distance exists; set 0 is explicit.
        const bool pred = i > 0 && PredictionDelta(sets[i], sets[i - 1]);
        n->spsPredicted += pred;
        b = Cat({b, StRpsBits(static_cast<int>(i), sets[i], sets, pred ? static_cast<int>(i) - 1 : -1, false)});
      }
      b.push_back(r.lt != LtForm::kNone);
      if (r.lt != LtForm::kNone) {
        // The entries ascend from 0 and are all marked as used by the current picture.
        b = Cat({b, Ue(static_cast<uint32_t>(numLtSps))});
        for (int i = 0; i < numLtSps; ++i) AppendBits(b, static_cast<uint32_t>(i), r.lsbBits), b.push_back(1);
      }
      // Replaces the lsb width and the stretch from the number of short-term sets to the long-term
      // flag. What lies between and around them stays as it was.
      ReplaceRanges(bits, {{{lsb.pos, lsb.pos + lsb.width}, Ue(static_cast<uint32_t>(r.lsbBits - 4))},
                           {{from.pos, to.pos + to.width}, b}});
      nal = NalFromBits(bits);
    } else if (trace[k].type == 1) {
      const StSet& s = sliceSet[k];
      const int poc = val(k, "slice_pic_order_cnt_lsb");  // GOPs shorter than the original lsb range
      StSet st, lt;
      // In a long-term form the used pictures leave the short-term set; those merely kept remain
      // in it.
      for (const StRef& e : s) (r.lt != LtForm::kNone && e.used ? lt : st).push_back(e);
      std::vector<int> b;
      // Even POCs name an SPS set by index, odd ones predict their set in the slice header if set
      // 0 allows it. One stream thus exercises both forms.
      const bool byIndex = r.stInSps && (poc % 2 == 0 || !PredictionDelta(st, sets[0]));
      if (byIndex) {
        int idx = static_cast<int>(std::find(sets.begin(), sets.end(), st) - sets.begin());
        // Affects the first such slice alone. The caller must pass forcedAu together with
        // forceIdx.
        if (forceIdx >= 0 && !forced) idx = forceIdx, forced = true, *forcedAu = auOf[k];
        b = {1};
        ++n->sliceByIndex;
        AppendBits(b, static_cast<uint32_t>(idx), CeilLog2(static_cast<int>(sets.size())));
      } else {
        int ref = -1;
        // Looks for the first SPS set that can serve as reference. If there is none, ref stays -1
        // and the set is written out.
        for (size_t i = 0; r.stInSps && i < sets.size() && ref < 0; ++i)
          if (PredictionDelta(st, sets[i])) ref = static_cast<int>(i);
        n->slicePredicted += ref >= 0;
        b = Cat({{0}, StRpsBits(static_cast<int>(sets.size()), st, sets, ref, true)});
      }
      if (r.lt != LtForm::kNone) {
        // With a list in the SPS two counts are coded: pictures taken from the list and pictures
        // coded directly, here none. Without a list the first count is absent.
        if (numLtSps) b = Cat({b, Ue(static_cast<uint32_t>(lt.size())), Ue(0)});
        else b = Cat({b, Ue(static_cast<uint32_t>(lt.size()))});
        int prevCycle = 0;
        for (const StRef& e : lt) {
          const uint32_t refLsb = static_cast<uint32_t>(poc + e.delta) % maxLsb;
          if (numLtSps) {
            AppendBits(b, refLsb, CeilLog2(numLtSps));  // lt_idx_sps: entry i holds lsb i
            ++n->ltIdx;
          } else {
            AppendBits(b, refLsb, r.lsbBits);
            b.push_back(1);  // used_by_curr_pic_lt_flag
          }
          // The full POC on every picture in the first form, on odd ones in the SPS form.
          if (numLtSps && poc % 2 == 0) {
            b.push_back(0);
            continue;
          }
          // Number of lsb wraps between the two pictures. With 4 bits, POC 16 and its predecessor
          // 15 give 1 - 0 = 1, while 17 and 16 give 1 - 1 = 0.
          const int cycle = poc / static_cast<int>(maxLsb) - (poc + e.delta) / static_cast<int>(maxLsb);
          // The cycle is coded as the difference to the previous entry. The entries run from near
          // to far, so it does not become negative.
          b = Cat({b, {1}, Ue(static_cast<uint32_t>(cycle - prevCycle))});
          ++n->fullPoc;
          n->maxCycle = std::max(n->maxCycle, cycle);
          prevCycle = cycle;
        }
      }
      // The set must have at least one picture, because its last used flag marks the end of the
      // range to replace.
      const int neg = val(k, "num_negative_pics");
      auto lsb = at(k, "slice_pic_order_cnt_lsb"), flag = at(k, "short_term_ref_pic_set_sps_flag");
      auto last = at(k, "used_by_curr_pic_s0_flag[" + std::to_string(neg - 1) + "]");
      auto align = at(k, "alignment_bit_equal_to_one");
      std::vector<int> lsbBits;
      // The picture's own lsb is shortened to the new width as well: POC 17 becomes 1 with 4 bits.
      AppendBits(lsbBits, static_cast<uint32_t>(poc) % maxLsb, r.lsbBits);
      std::vector<int> head(bits.begin(), bits.begin() + align.pos);
      // The long-term fields are part of b and follow the short-term set directly, as the slice
      // header syntax orders them.
      ReplaceRanges(head, {{{lsb.pos, lsb.pos + lsb.width}, lsbBits}, {{flag.pos, last.pos + last.width}, b}});
      head.push_back(1);
      while (head.size() % 8) head.push_back(0);
      // Continues at the first byte after the old alignment, so the slice data is unchanged.
      head.insert(head.end(), bits.begin() + (align.pos + 8) / 8 * 8, bits.end());
      nal = NalFromBits(head);
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}
}  // namespace

// Reference syntax libx265 never writes, put into real streams so that the decoded pictures cannot
// change (FFmpeg judges that): the parser's POCs and RefPicList0 must be those of the original.
TEST(HevcRefRewrite, ReferenceSyntaxForms) {
  const RefRewrite rows[] = {
      // 4-bit lsb: from POC 16 on the long-term picture lies one lsb cycle back.
      {"long-term by full POC", "bframes=0:ref=1:keyint=30:open-gop=0:temporal-mvp=0:info=0", 35, 4, LtForm::kFullPoc, false},
      {"long-term from the SPS list", "bframes=0:ref=1:keyint=30:open-gop=0:temporal-mvp=0:info=0", 35, 4, LtForm::kSpsIndex,
       false},
      {"short-term sets in the SPS", "bframes=0:ref=3:keyint=60:open-gop=0:info=0", 12, 8, LtForm::kNone, true},
  };
  // Sums by encoder settings: the first two rows use the same stream, so its original is decoded
  // once. On a repeat cleanA keeps its initial true.
  std::map<std::string, std::string> md5;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto stream = ParsedStream(r.params, r.frames);
    const auto trace = TraceAllNals(stream);
    RewriteCounts n;
    auto rewritten = RewriteRefs(stream, trace, r, &n);
    ASSERT_FALSE(rewritten.empty());
    EXPECT_EQ(n.maxCycle, r.lt == LtForm::kNone ? 0 : 1);
    EXPECT_EQ(n.ltIdx > 0, r.lt == LtForm::kSpsIndex);
    // The sets must have been used in all three ways in the SPS row and in none of them elsewhere.
    EXPECT_EQ(n.spsPredicted > 0 && n.sliceByIndex > 0 && n.slicePredicted > 0, r.stInSps);
    bool cleanA = true, cleanB = false;
    if (!md5.count(r.params)) md5[r.params] = FramesMd5(stream, &cleanA);
    ASSERT_TRUE(cleanA);
    ASSERT_EQ(md5[r.params], FramesMd5(rewritten, &cleanB));
    ASSERT_TRUE(cleanB) << "FFmpeg refuses the rewritten stream";
    auto orig = SplitAUs(stream), re = SplitAUs(rewritten);
    ASSERT_EQ(orig.size(), re.size());
    // Original and rewritten stream run side by side on separate handles.
    Decoder a, b;
    for (size_t i = 0; i < orig.size(); ++i) {
      SCOPED_TRACE("access unit " + std::to_string(i));
      tagIOV265DRef_OUTARGS sa, sb;
      ASSERT_EQ(a.Decode(orig[i], i, &sa), 0);
      ASSERT_EQ(b.Decode(re[i], i, &sb), 0);
      EXPECT_EQ(sb.iPoc, sa.iPoc);
      ASSERT_EQ(sb.iRefPocNum, sa.iRefPocNum);
      for (int k = 0; k < sa.iRefPocNum; ++k) EXPECT_EQ(sb.aiRefPoc[k], sa.aiRefPoc[k]);
    }
    if (!r.stInSps) continue;
    // An index past the SPS's sets is refused; the handle then parses the original stream.
    ASSERT_EQ(n.numSets, 3);
    size_t forcedAu = 0;
    // Rewrites once more, now with index 3 in the first slice that names a set. The counters in n
    // grow again but are not looked at afterwards.
    auto bad = SplitAUs(RewriteRefs(stream, trace, r, &n, n.numSets, &forcedAu));
    ASSERT_GT(forcedAu, 0u);
    auto p = TrackerInit();
    p.LogFxn = RecordLog;
    Decoder d(p);
    // Units before the forced one are valid and build up the state in which the bad index arrives.
    for (size_t i = 0; i < forcedAu; ++i) ASSERT_EQ(d.Decode(bad[i], i, nullptr), 0);
    g_lastError.clear();
    EXPECT_EQ(static_cast<unsigned>(d.Decode(bad[forcedAu], forcedAu, nullptr)), 0xF0404005u);
    EXPECT_NE(g_lastError.find("the value of short_term_ref_pic_set_idx is 3, it should be less than num_short_term_ref_pic_sets 3!"),
              std::string::npos)
        << g_lastError;
    for (size_t i = 0; i < orig.size(); ++i) EXPECT_EQ(d.Decode(orig[i], 100 + i, nullptr), 0) << "access unit " << i;
  }
}
