// H.264 reference-only parser on libx264 streams made by ffmpeg, with FFmpeg's
// decoder as the oracle, and on short hand-made header streams.
#include <gtest/gtest.h>

#include <cstring>

#include "IOV264DRef_Api.h"
#include "fa_test_support.h"

using namespace streamCarrier;
using namespace fatest;

namespace {

// Tests a parser that reads H.264 headers and reports picture order, frame number and reference
// list 0 for each picture. Encoded streams go through ParseStream and are compared with FFmpeg,
// while units written bit by bit by Sps, Pps and Slice are compared with tables and, for the
// sequences, with FFmpeg too. Avc holds one parser and is fed one NAL unit at a time, parameter
// sets before the slices that use them. The allocation callbacks share two counters: g_live must
// return to 0 once the parsers are deleted, and g_failAt makes a chosen allocation fail.
int g_live = 0;
int g_failAt = 0;  // the n-th allocation from now fails; 0: none
void* CountMalloc(uint64_t, uint32_t size) {
  // With g_failAt at 3, two allocations succeed and the third returns null. The counter is then 0,
  // so later ones succeed again. A failed allocation is not counted as live.
  if (g_failAt > 0 && --g_failAt == 0) return nullptr;
  ++g_live;
  return std::malloc(size);
}
void CountFree(uint64_t, void* p) {
  // Lowers the count for a null pointer too, so the balance holds only if the parser frees just
  // what it was given.
  --g_live;
  std::free(p);
}
void NoLog(uint64_t, int, const char*, const char*, int, const char*, ...) {}

IOV264DRefInitParam Init() { return {7, CountMalloc, CountFree, NoLog}; }

struct Avc {
  void* h = nullptr;
  IOV264DRefOutArgs out{};
  Avc() {
    auto p = Init();
    EXPECT_EQ(IOV264DRefCreate(&h, &p), 0);
  }
  ~Avc() { EXPECT_EQ(IOV264DRefDelete(h), 0); }
  // One NAL unit with its start code, on a copy (the parser works in place).
  unsigned Feed(const uint8_t* d, size_t n) {
    Bytes copy(d, d + n);
    IOV264DRefInArgs in{copy.data(), static_cast<int32_t>(copy.size()), 1};
    // Clears the result of the unit before, so a refused unit cannot show old values. Padding
    // bytes are zeroed as well, which the memcmp in SecondSliceChangesNothing needs.
    std::memset(&out, 0, sizeof out);
    return static_cast<unsigned>(IOV264DRefDecode(h, &in, &out));
  }
  unsigned Feed(const Bytes& b) { return Feed(b.data(), b.size()); }
};

// ref0 has a meaning only when refNum is above 0.
struct Picture {
  int poc, frameNum, refNum, ref0, picType;
};

// Every NAL unit of a stream through one parser; the record of each picture's first slice.
std::vector<Picture> ParseStream(const Bytes& s, unsigned* firstError, size_t* errorNal = nullptr) {
  Avc avc;
  std::vector<Picture> pics;
  *firstError = 0;
  auto nals = SplitNals(s, true);
  for (size_t k = 0; k < nals.size(); ++k) {
    unsigned r = avc.Feed(s.data() + nals[k].offset, nals[k].size);
    // A further slice of a picture already recorded: not an error, and not a new picture.
    if (r == IOV264D_NOT_FIRST_SLICE) continue;
    if (r != 0) {
      *firstError = r;
      if (errorNal) *errorNal = k;
      // Stops at the first error, so the caller gets the pictures parsed before it.
      break;
    }
    // Types 1 and 5 are the non-IDR and IDR slices. Parameter sets also return 0 but describe no
    // picture.
    if (nals[k].type == 1 || nals[k].type == 5)
      pics.push_back({avc.out.iPoc, avc.out.iFrameNum, avc.out.iRefPocNum, avc.out.aiRefPoc[0], avc.out.iPicType});
  }
  return pics;
}

// params is an x264 option string, and frames is both the number encoded and the number of
// pictures expected back.
struct Variant {
  const char* name;
  const char* profile;
  const char* params;
  int frames;
};

class AvcRefVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(AvcRefVariant, AgainstFfmpeg) {
  const Variant& v = GetParam();
  const Bytes& s = Encode("libx264", v.params, v.frames, {"-profile:v", v.profile});
  ASSERT_FALSE(s.empty());
  unsigned err = 0;
  auto pics = ParseStream(s, &err);
  ASSERT_EQ(err, 0u) << std::hex << err;
  auto ff = FfmpegPict(s);
  auto keys = FfprobeKeys(s, "h264");
  // Holds for the variant with four slices per frame as well, because ParseStream skips the
  // further slices.
  ASSERT_EQ(pics.size(), static_cast<size_t>(v.frames));
  ASSERT_EQ(ff.size(), pics.size());
  ASSERT_EQ(keys.size(), pics.size());
  int prevPoc = -1;
  for (size_t i = 0; i < pics.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(pics[i].poc, ff[i].poc);
    EXPECT_EQ(pics[i].frameNum, ff[i].frameNum);
    EXPECT_EQ(pics[i].refNum, ff[i].refL0);
    // Compares two truth values, so a missed key picture and a false one both fail.
    EXPECT_EQ(pics[i].picType == 3, keys[i] == 1);
    // Every picture is a reference and lists are not modified: entry 0 is the picture before.
    if (pics[i].refNum > 0) {
      EXPECT_EQ(pics[i].ref0, prevPoc);
    }
    prevPoc = pics[i].poc;
  }
}

// The main and high variants set bframes=0, as the parser refuses B slices; baseline has none by
// definition.
INSTANTIATE_TEST_SUITE_P(Streams, AvcRefVariant,
                         ::testing::Values(Variant{"baseline_ref1_k30", "baseline", "ref=1:keyint=30", 70},
                                           Variant{"main_ref2_k60", "main", "bframes=0:weightp=0:ref=2:keyint=60", 70},
                                           Variant{"high_ref3_k30", "high", "bframes=0:weightp=0:ref=3:keyint=30", 70},
                                           Variant{"high_ref4_slices4", "high",
                                                   "bframes=0:weightp=0:ref=4:keyint=30:slices=4", 40},
                                           // Weighted P prediction as x264 makes it by default (weightp=2
                                           // adds weighted duplicates of the reference to list 0).
                                           Variant{"main_weightp_default", "main", "bframes=0:keyint=30", 70},
                                           Variant{"high_weightp1_ref3", "high", "bframes=0:weightp=1:ref=3:keyint=30", 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// B slices stay outside the parser: the first one is refused by its own code,
// after the pictures in front of it parsed.
TEST(AvcRefStream, BSlicesAreRefusedByName) {
  // b-adapt=0 fixes the number of B pictures, so the coding order begins I, P, B.
  const Bytes& s = Encode("libx264", "bframes=3:b-adapt=0:ref=2:keyint=30", 10, {"-profile:v", "main"});
  unsigned err = 0;
  auto pics = ParseStream(s, &err);
  EXPECT_EQ(err, IOV264D_ERR_B_SLICE) << std::hex << err;
  EXPECT_EQ(pics.size(), 2u);  // the I and the P picture the first B pictures lie between
}

TEST(AvcRefStream, RemovedFrameIsAGap) {
  const Bytes& s = Encode("libx264", "ref=1:keyint=30", 12, {"-profile:v", "baseline"});
  auto frames = SplitFrames(s, true);
  // Makes sure a frame is left behind the removed one; with nothing after index 4 no gap could be
  // seen.
  ASSERT_GE(frames.size(), 6u);
  Bytes cut;
  for (size_t i = 0; i < frames.size(); ++i)
    if (i != 4) cut.insert(cut.end(), frames[i].begin(), frames[i].end());
  unsigned err = 0;
  auto pics = ParseStream(cut, &err);
  // Frames 0 to 3 parse, then frame number 5 arrives where 4 was due.
  EXPECT_EQ(err, IOV264D_ERR_FRAME_GAP);
  EXPECT_EQ(pics.size(), 4u);
}

// ------------------------------------------------------------ hand-made units

struct SpsCfg {
  // Defaults are baseline profile at level 3.0 with 20 by 15 macroblocks, 320x240. Frame numbers
  // have 4 bits and wrap at 16. Picture order type 2 follows decoding order, so a reference
  // picture's order is twice its frame number until numbering restarts.
  int profile = 66, level = 30, id = 0, log2Fn = 4, pocType = 2, log2Lsb = 4, refs = 2, w = 20, h = 15;
  // Written for picture order type 1 alone, together with cycle.
  int alwaysZero = 0, nonRef = 0, topBottom = 0;
  std::vector<int> cycle;
  bool crop = false;
};

// Writes the fields in the order of the standard's syntax. They carry no tags, so a field left out
// or added shifts the meaning of everything after it.
Bytes Sps(const SpsCfg& c) {
  BitWriter b;
  b.U(c.profile, 8);
  b.U(0, 8);
  b.U(c.level, 8);
  b.Ue(c.id);
  // High profile has extra fields here: 4:2:0 chroma, 8-bit luma and chroma, no transform bypass
  // and no scaling matrices.
  if (c.profile == 100) {
    b.Ue(1);
    b.Ue(0);
    b.Ue(0);
    b.U(0, 1);
    b.U(0, 1);
  }
  // Coded as the value minus 4, so log2Fn, like log2Lsb below, must be at least 4.
  b.Ue(c.log2Fn - 4);
  b.Ue(c.pocType);
  if (c.pocType == 0) b.Ue(c.log2Lsb - 4);
  if (c.pocType == 1) {
    b.U(c.alwaysZero, 1);
    b.Se(c.nonRef);
    b.Se(c.topBottom);
    b.Ue(static_cast<uint32_t>(c.cycle.size()));
    for (int o : c.cycle) b.Se(o);
  }
  b.Ue(c.refs);
  // Gaps in frame_num are declared as not allowed, so a skipped number counts as an error.
  b.U(0, 1);
  b.Ue(c.w - 1);
  b.Ue(c.h - 1);
  b.U(1, 1);  // frame_mbs_only
  b.U(1, 1);
  b.U(c.crop ? 1 : 0, 1);
  if (c.crop) {
    b.Ue(0);
    b.Ue(0);
    b.Ue(0);
    b.Ue(4);
  }
  b.U(0, 1);
  // 0x67 is reference importance 3 with type 7, a sequence parameter set.
  return b.Nal(0x67);
}

struct PpsCfg {
  int id = 0, sps = 0, bottomPresent = 0, weighted = 0, refDefault = 1;  // two active references
  int bipred = 0;
};

Bytes Pps(const PpsCfg& c) {
  BitWriter b;
  b.Ue(c.id);
  b.Ue(c.sps);
  b.U(0, 1);  // CAVLC
  b.U(c.bottomPresent, 1);
  // One slice group, coded as the count minus 1.
  b.Ue(0);
  b.Ue(c.refDefault);
  b.Ue(0);
  b.U(c.weighted, 1);
  b.U(c.bipred, 2);
  b.Se(0);
  b.Se(0);
  b.Se(0);
  b.U(0, 1);  // no deblocking control
  b.U(0, 1);
  b.U(0, 1);
  // 0x68 is reference importance 3 with type 8, a picture parameter set.
  return b.Nal(0x68);
}

struct Mmco {
  int op, a = 0, b = 0;  // op 1/3: a = difference_of_pic_nums_minus1; 2: a = long_term_pic_num; 3/6: b = idx; 4: a = plus1
};

// numRef -1 leaves the reference count to the PPS default; a value of 1 or more is written as an
// override. A firstMb above 0 makes a further slice of a picture.
struct SliceCfg {
  bool idr = false, ref = true, p = true;
  int firstMb = 0, pps = 0, frameNum = 0, lsb = 0, deltaBottom = 0, delta0 = 0, numRef = -1;
  std::vector<std::pair<int, int>> reorder;  // (idc, value)
  bool longTerm = false;
  std::vector<Mmco> mmco;
};

// Which fields are present and how wide they are depends on the parameter sets, so pass the same
// configurations that were fed to the parser. With others its bit position would drift.
Bytes Slice(const SliceCfg& c, const SpsCfg& sps, const PpsCfg& pps = {}) {
  BitWriter b;
  b.Ue(c.firstMb);
  b.Ue(c.p ? 5 : 7);
  b.Ue(c.pps);
  b.U(c.frameNum, sps.log2Fn);
  // The IDR picture id exists in IDR slices alone, and is always 0 here.
  if (c.idr) b.Ue(0);
  if (sps.pocType == 0) {
    b.U(c.lsb, sps.log2Lsb);
    if (pps.bottomPresent) b.Se(c.deltaBottom);
  }
  if (sps.pocType == 1 && !sps.alwaysZero) {
    b.Se(c.delta0);
    if (pps.bottomPresent) b.Se(0);
  }
  if (c.p) {
    b.U(c.numRef >= 0 ? 1 : 0, 1);
    if (c.numRef >= 0) b.Ue(c.numRef - 1);
    b.U(c.reorder.empty() ? 0 : 1, 1);
    if (!c.reorder.empty()) {
      for (auto& r : c.reorder) {
        b.Ue(r.first);
        b.Ue(r.second);
      }
      // Operation 3 ends the modification list, as operation 0 ends the marking list below.
      b.Ue(3);
    }
  }
  if (c.ref) {
    // An IDR picture has two flags in place of marking operations, the second making it a
    // long-term reference.
    if (c.idr) {
      b.U(0, 1);
      b.U(c.longTerm ? 1 : 0, 1);
    } else {
      b.U(c.mmco.empty() ? 0 : 1, 1);
      if (!c.mmco.empty()) {
        for (auto& m : c.mmco) {
          b.Ue(m.op);
          // The number of operands depends on the operation: 3 has two, 1, 2, 4 and 6 have one,
          // and 5 has none.
          if (m.op == 1 || m.op == 3 || m.op == 2 || m.op == 4) b.Ue(m.a);
          if (m.op == 3 || m.op == 6) b.Ue(m.b);
        }
        b.Ue(0);
      }
    }
  }
  b.Se(0);  // slice_qp_delta
  b.U(0xA5, 8);  // a little slice data
  // Gives 0x65 for an IDR slice, 0x61 for a reference slice and 0x01 for a non-reference one.
  uint8_t header = static_cast<uint8_t>((c.ref ? 0x60 : 0) | (c.idr ? 5 : 1));
  return b.Nal(header);
}

TEST(AvcRefCreate, ArgumentTable) {
  struct Case {
    void (*mod)(IOV264DRefInitParam&);
    unsigned code;
  } cases[] = {
      {[](IOV264DRefInitParam& p) { p.LogFxn = nullptr; }, IOV264D_ERR_NO_LOG},
      {[](IOV264DRefInitParam& p) { p.MallocFxn = nullptr; }, IOV264D_ERR_NO_MALLOC},
      {[](IOV264DRefInitParam& p) { p.FreeFxn = nullptr; }, IOV264D_ERR_NO_FREE},
  };
  for (auto& c : cases) {
    auto p = Init();
    c.mod(p);
    void* h = nullptr;
    EXPECT_EQ(static_cast<unsigned>(IOV264DRefCreate(&h, &p)), c.code);
  }
  void* h = nullptr;
  EXPECT_EQ(static_cast<unsigned>(IOV264DRefCreate(&h, nullptr)), IOV264D_ERR_NULL_ARG);
  EXPECT_EQ(static_cast<unsigned>(IOV264DRefDelete(nullptr)), IOV264D_ERR_NULL_HANDLE);
  // Readable memory that is not a parser, so delete has to tell by the content and not by a null
  // test.
  uint32_t junk[16] = {};
  EXPECT_EQ(static_cast<unsigned>(IOV264DRefDelete(junk)), IOV264D_ERR_BAD_HANDLE);
  {
    Avc avc;
    // A plausible length with a null pointer, so it is the pointer that gets refused.
    IOV264DRefInArgs in{nullptr, 10, 1};
    EXPECT_EQ(static_cast<unsigned>(IOV264DRefDecode(avc.h, &in, &avc.out)), IOV264D_ERR_NULL_STREAM);
    EXPECT_EQ(static_cast<unsigned>(IOV264DRefDecode(avc.h, nullptr, &avc.out)), IOV264D_ERR_NULL_ARG);
  }
  // The refused creations must not have left anything allocated either.
  EXPECT_EQ(g_live, 0);
}

TEST(AvcRefRefusals, CodeTable) {
  SpsCfg sps;
  struct Unit {
    Bytes bytes;
    unsigned code;
  };
  struct Case {
    const char* what;
    std::vector<Unit> units;
  };
  SpsCfg p88 = sps, big = sps, hd = sps;
  p88.profile = 88;
  big.w = 256, big.h = 144;  // 4096 x 2304
  hd.w = 120, hd.h = 68;     // 1920 x 1088
  PpsCfg weighted;
  // 3 is reserved for this field. The unit has the same id 0 as the good PPS before it, so the
  // slot is emptied and the next slice gets a different code than when no PPS was ever fed.
  weighted.bipred = 3;
  SliceCfg idr;
  idr.idr = true, idr.p = false;
  const unsigned ok = 0;
  std::vector<Case> cases = {
      {"profile 88", {{Sps(p88), IOV264D_ERR_PROFILE}}},
      {"4096x2304", {{Sps(big), IOV264D_ERR_PIC_SIZE}}},
      {"1920x1088 accepted", {{Sps(hd), ok}, {Pps({}), ok}, {Slice(idr, hd), ok}}},
      {"reserved weighted_bipred_idc empties its slot",
       {{Sps(sps), ok}, {Pps({}), ok}, {Pps(weighted), IOV264D_ERR_WEIGHTED}, {Slice(idr, sps), IOV264D_ERR_SLICE}}},
      {"slice before any SPS", {{Slice(idr, sps), IOV264D_ERR_NO_SPS}}},
      {"slice before any PPS", {{Sps(sps), ok}, {Slice(idr, sps), IOV264D_ERR_NO_PPS}}},
      {"five-byte unit", {{Bytes{0, 0, 1, 0x67, 0x42}, IOV264D_ERR_SHORT_STREAM}}},
      {"no start code", {{Bytes{1, 0, 1, 0x67, 0x42, 0, 0}, IOV264D_ERR_NAL}}},
      {"forbidden type", {{Bytes{0, 0, 1, 0x00, 0x42, 0, 7}, IOV264D_ERR_NAL}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Avc avc;
    for (size_t i = 0; i < c.units.size(); ++i) {
      unsigned r = avc.Feed(c.units[i].bytes);
      EXPECT_EQ(r, c.units[i].code) << "unit " << i << std::hex << " got " << r;
      // The size is checked when the first unit is an accepted SPS. The case with three units is
      // taken to be the 1920x1088 one, so another case of that length would be checked against the
      // wrong size.
      if (i == 0 && r == 0) {
        EXPECT_EQ(avc.out.iPicWidth, c.units.size() == 3 ? 1920 : 320);
        EXPECT_EQ(avc.out.iPicHeight, c.units.size() == 3 ? 1088 : 240);
      }
    }
  }
  EXPECT_EQ(g_live, 0);
}

// Allocations in order: decoder object, DPB block, SPS, PPS, then the three
// picture records. Each failure is reported, and delete releases the rest.
TEST(AvcRefRefusals, FailedAllocations) {
  SpsCfg sps;
  SliceCfg idr;
  idr.idr = true, idr.p = false;
  std::vector<Bytes> units = {Sps(sps), Pps({}), Slice(idr, sps)};
  // Two allocations in create, one for each parameter set and three picture records make seven.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    g_failAt = n;
    auto p = Init();
    void* h = nullptr;
    int r = IOV264DRefCreate(&h, &p);
    // These two fail inside create, which returns no usable handle, so it has to release the
    // decoder object itself when the second one fails.
    if (n <= 2) {
      EXPECT_EQ(static_cast<unsigned>(r), IOV264D_ERR_MALLOC);
      EXPECT_EQ(g_live, 0);
      continue;
    }
    ASSERT_EQ(r, 0);
    unsigned first = 0;
    IOV264DRefOutArgs out{};
    for (auto& u : units) {
      Bytes copy = u;
      IOV264DRefInArgs in{copy.data(), static_cast<int32_t>(copy.size()), 1};
      unsigned c = static_cast<unsigned>(IOV264DRefDecode(h, &in, &out));
      if (c != 0) {
        first = c;
        break;
      }
    }
    EXPECT_EQ(first, IOV264D_ERR_MALLOC);
    EXPECT_EQ(IOV264DRefDelete(h), 0);
    EXPECT_EQ(g_live, 0);
  }
  g_failAt = 0;
}

// Two parsers get the same units, but only the first also gets a second slice of picture 1. If
// that slice changed any reference state, their results for the next picture would differ.
TEST(AvcRefRefusals, SecondSliceChangesNothing) {
  SpsCfg sps;
  SliceCfg idr, p1, p2, second;
  idr.idr = true, idr.p = false;
  p1.frameNum = 1;
  p2.frameNum = 2;
  // Macroblock 100 of 300, so the slice continues the picture instead of starting one.
  second = p1, second.firstMb = 100;
  Avc a, b;
  for (auto* avc : {&a, &b}) {
    ASSERT_EQ(avc->Feed(Sps(sps)), 0u);
    ASSERT_EQ(avc->Feed(Pps({})), 0u);
    ASSERT_EQ(avc->Feed(Slice(idr, sps)), 0u);
    ASSERT_EQ(avc->Feed(Slice(p1, sps)), 0u);
  }
  EXPECT_EQ(a.Feed(Slice(second, sps)), IOV264D_NOT_FIRST_SLICE);
  // Feed cleared the result beforehand, so the parser has filled in the current picture again for
  // this slice.
  EXPECT_EQ(a.out.iPoc, 2);
  EXPECT_EQ(a.out.iFrameNum, 1);
  ASSERT_EQ(a.Feed(Slice(p2, sps)), 0u);
  ASSERT_EQ(b.Feed(Slice(p2, sps)), 0u);
  EXPECT_EQ(0, std::memcmp(&a.out, &b.out, sizeof a.out));
  EXPECT_EQ(a.out.iPoc, 4);
}

// Hand-made sequences; expected values worked out from the decoding process
// for picture order (8.2.1), list 0 (8.2.4) and marking (8.2.5).
struct Expect {
  // list0 holds the picture order of each reference in list order. With a code other than 0 the
  // other fields are not compared and the case ends there.
  int poc, frameNum;
  std::vector<int> list0;
  unsigned code = 0;
};

struct SeqCase {
  const char* what;
  SpsCfg sps;
  PpsCfg pps;
  std::vector<SliceCfg> slices;
  std::vector<Expect> expect;
};

SliceCfg P(int fn, std::initializer_list<Mmco> mmco = {}, bool ref = true) {
  SliceCfg c;
  c.frameNum = fn;
  c.mmco = mmco;
  c.ref = ref;
  return c;
}

SliceCfg Idr(bool longTerm = false) {
  SliceCfg c;
  c.idr = true;
  c.p = false;
  c.longTerm = longTerm;
  return c;
}

SliceCfg Lsb(SliceCfg c, int lsb, int deltaBottom = 0) {
  c.lsb = lsb;
  c.deltaBottom = deltaBottom;
  return c;
}

SliceCfg Reorder(SliceCfg c, std::vector<std::pair<int, int>> ops) {
  c.reorder = std::move(ops);
  return c;
}

std::vector<SeqCase> SeqCases() {
  std::vector<SeqCase> v;
  SpsCfg t0;
  t0.pocType = 0;
  t0.log2Lsb = 4;  // MaxPicOrderCntLsb 16
  // From 12 to 2 the lsb drops by 10, at least half of 16, so it counts as a wrap and the order is
  // 16 + 2 = 18.
  v.push_back({"poc type 0 wraps its lsb", t0, {},
               {Lsb(Idr(), 0), Lsb(P(1), 6), Lsb(P(2), 12), Lsb(P(3), 2), Lsb(P(4), 8)},
               {{0, 0, {}}, {6, 1, {0}}, {12, 2, {6, 0}}, {18, 3, {12, 6}}, {24, 4, {18, 12}}}});
  PpsCfg bottom;
  bottom.bottomPresent = 1;
  // The bottom field lies at 4 - 1 = 3, and a frame takes the lower of its two fields.
  v.push_back({"poc type 0 bottom field first", t0, bottom,
               {Lsb(Idr(), 0), Lsb(P(1), 4, -1)}, {{0, 0, {}}, {3, 1, {0}}}});
  SpsCfg t1;
  t1.pocType = 1;
  t1.cycle = {2};
  t1.nonRef = -1;
  // Each reference picture adds 2. The non-reference one with number 3 counts from number 2, so
  // its order is 4 - 1 = 3, and the reference picture with the same number gets 6.
  v.push_back({"poc type 1 with a non-reference picture", t1, {},
               {Idr(), P(1), P(2), P(3, {}, false), P(3)},
               {{0, 0, {}}, {2, 1, {0}}, {4, 2, {2, 0}}, {3, 3, {4, 2}}, {6, 3, {4, 2}}}});
  SpsCfg r1;
  r1.refs = 1;
  PpsCfg one;
  one.refDefault = 0;
  // Each P picture takes long-term index 0 from the one before, so with a single reference the
  // list always holds just the previous picture.
  v.push_back({"long-term IDR and MMCO 6 on every P", r1, one,
               {Idr(true), P(1, {{6, 0, 0}}), P(2, {{6, 0, 0}}), P(3, {{6, 0, 0}})},
               {{0, 0, {}}, {2, 1, {0}}, {4, 2, {2}}, {6, 3, {4}}}});
  SpsCfg r2;
  // The operand is the difference minus 1: picture 2 drops 2 - 2 = 0 and picture 3 drops 1, just
  // what the sliding window would remove.
  v.push_back({"MMCO 1 as the sliding window", r2, {},
               {Idr(), P(1), P(2, {{1, 1}}), P(3, {{1, 1}}), P(4)},
               {{0, 0, {}}, {2, 1, {0}}, {4, 2, {2, 0}}, {6, 3, {4, 2}}, {8, 4, {6, 4}}}});
  // Picture 2 allows one long-term index, drops picture 1 and turns picture 0 into long-term index
  // 0. Picture 3 therefore lists 4 and then the long-term 0, and its own operation removes that
  // one, leaving 6 and 4.
  v.push_back({"MMCO 4, 1 and 3, then MMCO 2", r2, {},
               {Idr(), P(1), P(2, {{4, 1}, {1, 0}, {3, 1, 0}}), P(3, {{2, 0}}), P(4)},
               {{0, 0, {}}, {2, 1, {0}}, {4, 2, {2, 0}}, {6, 3, {4, 0}}, {8, 4, {6, 4}}}});
  // The operand 1 means 2 back from number 3, so picture 1 with order 2 moves to the front. The
  // change lasts for this slice, and the next list is in the usual order.
  v.push_back({"list modification brings the older picture first", r2, {},
               {Idr(), P(1), P(2), Reorder(P(3), {{0, 1}}), P(4)},
               {{0, 0, {}}, {2, 1, {0}}, {4, 2, {2, 0}}, {6, 3, {2, 4}}, {8, 4, {6, 4}}}});
  // Asks for the picture 6 before number 2, which no held reference matches.
  v.push_back({"list modification naming a picture not held", r2, {},
               {Idr(), P(1), Reorder(P(2), {{0, 5}})}, {{0, 0, {}}, {2, 1, {0}}, {0, 0, {}, IOV264D_ERR_SLICE}}});
  // The picture still refers to 2 and 0, then drops them and counts as number 0 with order 0
  // itself, so the next one has number 1 and a single reference.
  v.push_back({"MMCO 5 restarts numbering", r2, {},
               {Idr(), P(1), P(2, {{5}}), P(1), P(2)},
               {{0, 0, {}}, {2, 1, {0}}, {0, 0, {2, 0}}, {2, 1, {0}}, {4, 2, {2, 0}}}});
  // With order type 2 a non-reference picture gets twice its number minus 1, so number 1 gives 1
  // and the reference picture that repeats the number gives 2.
  v.push_back({"next-number non-reference pictures", r2, {},
               {Idr(), P(1, {}, false), P(1), P(2, {}, false), P(2)},
               {{0, 0, {}}, {1, 1, {0}}, {2, 1, {0}}, {3, 2, {2, 0}}, {4, 2, {2, 0}}}});
  v.push_back({"same-number non-reference pictures, then a jump", t0, {},
               {Lsb(Idr(), 0), Lsb(P(0, {}, false), 2), Lsb(P(1), 4), Lsb(P(1, {}, false), 6), Lsb(P(2, {}, false), 8)},
               {{0, 0, {}}, {2, 0, {0}}, {4, 1, {0}}, {6, 1, {4, 0}}, {0, 0, {}, IOV264D_ERR_FRAME_GAP}}});
  return v;
}

// FFmpeg's decoder prints picture order and frame_num of these header-only
// streams too (it conceals the missing slice data); its POC counts from an
// offset of its own, and it prints a picture's POC before MMCO 5 resets it.
TEST(AvcRefSequences, HandMade) {
  // All cases as one stream through one FFmpeg run; each begins with its own SPS, PPS and IDR.
  auto cases = SeqCases();
  Bytes joined;
  for (auto& c : cases) {
    for (Bytes b : {Sps(c.sps), Pps(c.pps)}) joined.insert(joined.end(), b.begin(), b.end());
    for (auto& sl : c.slices) {
      Bytes b = Slice(sl, c.sps, c.pps);
      joined.insert(joined.end(), b.begin(), b.end());
    }
  }
  auto ffAll = FfmpegPict(joined);
  size_t total = 0;
  for (auto& c : cases) total += c.slices.size();
  // Slices the parser is expected to refuse are counted too, as FFmpeg prints a line for them. The
  // cases are cut out of the output by position, so one line too few would shift those behind it.
  ASSERT_EQ(ffAll.size(), total) << "one FFmpeg line per slice";
  size_t line = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Avc avc;
    Bytes sps = Sps(c.sps), pps = Pps(c.pps);
    ASSERT_EQ(avc.Feed(sps), 0u);
    ASSERT_EQ(avc.Feed(pps), 0u);
    std::vector<Bytes> slices;
    for (auto& sl : c.slices) slices.push_back(Slice(sl, c.sps, c.pps));
    std::vector<PictLine> ff(ffAll.begin() + static_cast<std::ptrdiff_t>(line),
                             ffAll.begin() + static_cast<std::ptrdiff_t>(line + c.slices.size()));
    // Advanced before the loop, which may end early on an expected error, so the next case still
    // starts at its own line.
    line += c.slices.size();
    ASSERT_EQ(c.slices.size(), c.expect.size());
    for (size_t i = 0; i < c.slices.size(); ++i) {
      SCOPED_TRACE("slice " + std::to_string(i));
      const Expect& want = c.expect[i];
      bool mmco5 = false;
      for (auto& m : c.slices[i].mmco) mmco5 |= m.op == 5;
      if (want.code == 0 && !mmco5) {
        EXPECT_LT(i, ff.size());
        if (i < ff.size()) {
          // Taken relative to the case's IDR picture, whose own order is 0, which removes FFmpeg's
          // offset.
          EXPECT_EQ(ff[i].poc - ff[0].poc, want.poc) << "FFmpeg";
          EXPECT_EQ(ff[i].frameNum, want.frameNum) << "FFmpeg";
        }
      }
      unsigned r = avc.Feed(slices[i]);
      const Expect& e = want;
      ASSERT_EQ(r, e.code) << std::hex << r;
      // After an expected refusal there is no picture data to compare.
      if (r) break;
      EXPECT_EQ(avc.out.iPoc, e.poc);
      EXPECT_EQ(avc.out.iFrameNum, e.frameNum);
      ASSERT_EQ(avc.out.iRefPocNum, static_cast<int>(e.list0.size()));
      for (size_t k = 0; k < e.list0.size(); ++k) EXPECT_EQ(avc.out.aiRefPoc[k], e.list0[k]) << k;
    }
  }
  EXPECT_EQ(g_live, 0);
}

}  // namespace
