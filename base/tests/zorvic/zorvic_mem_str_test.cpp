/*
 * Checks the bounded memory and string functions by their return codes and by the bytes they leave
 * behind. Most destinations are Guarded buffers whose fresh bytes read 0x5A, so one object shows
 * both a write outside its range and a write that should not have happened. Copy and fill variants
 * share a signature and run through the same loops from kCopies and kFills; a limit on which they
 * disagree is tested by direct calls instead. Where the two library layouts give different
 * results, ZV_TEST_NEWER picks the expectation at compile time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "guard.h"
#include "zorvic.h"

namespace {

using CopyFn = int (*)(void*, size_t, const void*, size_t);
using FillFn = int (*)(void*, size_t, int, size_t);

// The name goes into the failure messages, since a failure inside the shared loops would not
// otherwise say which function was running.
struct CopyVariant {
  const char* name;
  CopyFn fn;
};
// A row added here must meet the same expectations as the others in the error, overlap and
// small-size loops. The upper size limit is not among them, because memcpy_sOptTc answers it
// differently.
const CopyVariant kCopies[] = {
    {"memcpy_s", memcpy_s}, {"memcpy_sOptAsm", memcpy_sOptAsm}, {"memcpy_sOptTc", memcpy_sOptTc}};

struct FillVariant {
  const char* name;
  FillFn fn;
};
const FillVariant kFills[] = {
    {"memset_s", memset_s}, {"memset_sOptAsm", memset_sOptAsm}, {"memset_sOptTc", memset_sOptTc}};

// Error order and destination state, shared by every copy variant.
TEST(MemCopy, ErrorsInOrderWithDestinationState) {
  // Rows with several faults at once fix which one wins: a zero destMax (34) beats null pointers,
  // a null destination (22) beats a null source (150), and a null source beats a count that is too
  // large (162). A count of 0 does not excuse a null source.
  struct Case {
    size_t destMax;
    bool nullDest, nullSrc;
    size_t count;
    int want;
    bool cleared;  // all destMax bytes zero afterwards; otherwise untouched or copied
  } cases[] = {
      {10, false, false, 0, 0, false},    {10, false, true, 0, 150, true},
      {10, true, false, 4, 22, false},    {0, false, false, 0, 34, false},
      {0, true, true, 0, 34, false},      {8, false, false, 9, 162, true},
      {8, false, true, 9, 150, true},     {8, true, true, 9, 22, false},
  };
  for (const auto& v : kCopies) {
    for (const auto& c : cases) {
      // A row with destMax 0 still gets one real byte, so that a write in spite of the zero size
      // shows as a changed 0x5A.
      Guarded d(c.destMax ? c.destMax : 1);
      char src[64];
      memset(src, 'q', sizeof src);
      int r = v.fn(c.nullDest ? nullptr : d.data(), c.destMax, c.nullSrc ? nullptr : src, c.count);
      EXPECT_EQ(r, c.want) << v.name << " destMax=" << c.destMax << " count=" << c.count;
      EXPECT_TRUE(d.GuardsIntact()) << v.name;
      if (c.cleared) {
        EXPECT_TRUE(d.AllBytes(0)) << v.name;
      } else if (c.want != 0 || c.count == 0) {
        EXPECT_TRUE(d.AllBytes(0x5A)) << v.name;
      }
    }
  }
}

TEST(MemCopy, OverlapTouchingAndSelf) {
  for (const auto& v : kCopies) {
    unsigned char p[32];
    // Values 1 to 32 leave no byte zero, so clearing is visible, and each value tells the index it
    // came from.
    for (int i = 0; i < 32; i++) p[i] = static_cast<unsigned char>(i + 1);
    // Source bytes 4 to 11 and destination bytes 0 to 7 share 4 to 7. The failure clears the whole
    // destMax of 16, not just the 8 of count, and stops there: p[16] keeps 17.
    EXPECT_EQ(v.fn(p, 16, p + 4, 8), 182) << v.name;
    for (int i = 0; i < 16; i++) EXPECT_EQ(p[i], 0) << v.name;
    EXPECT_EQ(p[16], 17);
    for (int i = 0; i < 32; i++) p[i] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(v.fn(p, 16, p + 8, 8), 0) << v.name;  // touching ranges
    EXPECT_EQ(p[0], 9);
    EXPECT_EQ(p[7], 16);
    for (int i = 0; i < 32; i++) p[i] = static_cast<unsigned char>(i + 1);
    // Identical pointers do not count as an overlap; the call succeeds and the bytes stay as they
    // were.
    EXPECT_EQ(v.fn(p, 16, p, 8), 0) << v.name;
    for (int i = 0; i < 32; i++) EXPECT_EQ(p[i], i + 1);
    // destination after the source, overlapping
    for (int i = 0; i < 32; i++) p[i] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(v.fn(p + 4, 16, p, 8), 182) << v.name;
    // Clearing starts at the destination, p + 4, so the source byte just before it keeps its 4.
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(p[4], 0);
  }
}

TEST(MemCopy, UpperLimitAndTheTcFastPath) {
  // Only 8 bytes exist although destMax claims 0x80000000, so a variant that answered this error
  // by clearing destMax bytes would run far past the buffer.
  Guarded d(8);
  const char src[] = "abcdefgh";
  EXPECT_EQ(memcpy_s(d.data(), 0x80000000UL, src, 1), 34);
  EXPECT_EQ(memcpy_sOptAsm(d.data(), 0x80000000UL, src, 1), 34);
  EXPECT_TRUE(d.AllBytes(0x5A));
  // The Tc variant skips the upper-limit test when everything else holds.
  EXPECT_EQ(memcpy_sOptTc(d.data(), 0x80000000UL, src, 8), 0);
  EXPECT_EQ(std::string(d.data(), 8), "abcdefgh");
  // With a null destination the fast path no longer applies, and the size error 34 is reported
  // ahead of the null pointer error 22.
  EXPECT_EQ(memcpy_sOptTc(nullptr, 0x80000000UL, src, 8), 34);
  EXPECT_TRUE(d.GuardsIntact());
}

// Every size and alignment the in-line paths handle gives the same bytes as memcpy.
TEST(MemCopy, SmallSizesAndAlignmentsMatchMemcpy) {
  alignas(16) unsigned char src[160];
  // Stepping by 7, which is odd, repeats a byte value only after 256 steps, so the 160 source
  // bytes all differ and data copied from a wrong offset cannot match.
  for (int i = 0; i < 160; i++) src[i] = static_cast<unsigned char>(i * 7 + 3);
  for (const auto& v : kCopies) {
    for (size_t n = 1; n <= 80; n++) {
      for (size_t off = 0; off < 9; off += 4) {
        // The copy ends exactly at the end of the buffer, so writing one byte too many lands in
        // the guard. The offsets 0, 4 and 8 move source and destination alike.
        Guarded d(n + off);
        ASSERT_EQ(v.fn(d.data() + off, n, src + off, n), 0);
        EXPECT_EQ(memcmp(d.data() + off, src + off, n), 0) << v.name << " n=" << n;
        EXPECT_TRUE(d.GuardsIntact()) << v.name << " n=" << n;
      }
    }
  }
}

TEST(MemMove, ErrorsAndOverlap) {
  unsigned char p[32];
  for (int i = 0; i < 32; i++) p[i] = static_cast<unsigned char>(i + 1);
  // The same overlap that memcpy_s refuses with 182 is allowed here: p[0] to p[7] take the old
  // values 5 to 12.
  EXPECT_EQ(memmove_s(p, 16, p + 4, 8), 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(p[i], i + 5);
  // Now the destination lies after the source, and p[4] receives the 5 that the first move put
  // into p[0].
  EXPECT_EQ(memmove_s(p + 4, 16, p, 8), 0);
  EXPECT_EQ(p[4], 5);
  Guarded d(10);
  EXPECT_EQ(memmove_s(d.data(), 0, p, 1), 34);
  EXPECT_EQ(memmove_s(d.data(), 0x80000000UL, p, 1), 34);
  EXPECT_EQ(memmove_s(nullptr, 10, p, 1), 22);
  EXPECT_TRUE(d.AllBytes(0x5A));
  EXPECT_EQ(memmove_s(d.data(), 10, nullptr, 1), 150);
  EXPECT_TRUE(d.AllBytes(0));
  // The bytes are already zero from the failure before, so without this refill the next check for
  // clearing would pass whatever the call did.
  memset(d.data(), 1, 10);
  EXPECT_EQ(memmove_s(d.data(), 10, p, 11), 162);
  EXPECT_TRUE(d.AllBytes(0));
  memset(d.data(), 1, 10);
  EXPECT_EQ(memmove_s(d.data(), 10, p, 0), 0);
  EXPECT_TRUE(d.AllBytes(1));
  EXPECT_TRUE(d.GuardsIntact());
}

TEST(MemSet, ResultsAndFillOnOverrun) {
  for (const auto& v : kFills) {
    Guarded d(4);
    // A count of 6 over a destMax of 4 reports 162 but still fills the 4 bytes with the requested
    // value, where memcpy_s would have cleared them.
    EXPECT_EQ(v.fn(d.data(), 4, 'x', 6), 162) << v.name;
    EXPECT_TRUE(d.AllBytes('x')) << v.name;
    // Zero size with zero count succeeds for a real destination, yet gives 34 for a null one. A
    // null destination with a usable size gives 22.
    EXPECT_EQ(v.fn(d.data(), 0, 0, 0), 0) << v.name;
    EXPECT_EQ(v.fn(nullptr, 0, 0, 0), 34) << v.name;
    EXPECT_EQ(v.fn(nullptr, 4, 0, 1), 22) << v.name;
    EXPECT_EQ(v.fn(d.data(), 0, 0, 1), 34) << v.name;
    EXPECT_TRUE(d.AllBytes('x'));
    EXPECT_TRUE(d.GuardsIntact());
  }
  Guarded big(8);
  EXPECT_EQ(memset_s(big.data(), 0x80000000UL, 0, 8), 34);
  EXPECT_EQ(memset_sOptAsm(big.data(), 0x80000000UL, 0, 8), 34);
  EXPECT_TRUE(big.AllBytes(0x5A));
  // As with memcpy_sOptTc, the Tc variant accepts the oversized destMax when the rest is valid,
  // and fills only count bytes.
  EXPECT_EQ(memset_sOptTc(big.data(), 0x80000000UL, 0, 8), 0);
  EXPECT_TRUE(big.AllBytes(0));
}

TEST(MemSet, SmallSizesPatternsAndAlignments) {
  for (const auto& v : kFills) {
    // 0x1FF checks that only the low byte of the value is used, so it must fill with 0xFF.
    for (int byte : {0x00, 0xFF, 0x41, 0x1FF}) {
      for (size_t n = 0; n <= 40; n++) {
        for (size_t off = 0; off < 3; off++) {
          // destMax is n + 1, which leaves one byte inside the permitted size but beyond count. It
          // must stay 0x5A, proving that the fill stops at count and not at destMax.
          Guarded d(n + off + 1);
          ASSERT_EQ(v.fn(d.data() + off, n + 1, byte, n), 0);
          for (size_t i = 0; i < n; i++)
            ASSERT_EQ(static_cast<unsigned char>(d.data()[off + i]), byte & 0xFF) << v.name << n;
          EXPECT_EQ(static_cast<unsigned char>(d.data()[off + n]), 0x5A);
          EXPECT_TRUE(d.GuardsIntact());
        }
      }
    }
  }
}

TEST(UtilMemmove, BothDirectionsAcrossBlocks) {
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 100u}) {
    // Shifts of 5 overlap in either direction once n is above 5, and shifts of 40 do so for n =
    // 100. Starting at 100 keeps the touched bytes between 60 and 240, inside the 300.
    for (int shift : {-5, 5, 40, -40}) {
      std::vector<unsigned char> a(300), want(300);
      for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<unsigned char>(i);
      want = a;
      // The standard memmove on an identical copy gives the reference, and comparing whole vectors
      // also catches stray writes outside the moved range.
      memmove(want.data() + 100 + shift, want.data() + 100, n);
      util_memmove(a.data() + 100 + shift, a.data() + 100, n);
      EXPECT_EQ(a, want) << n << " " << shift;
    }
  }
}

TEST(Version, BannerAndNumber) {
  char buf[64];
  unsigned short v = 0;
  getOvZorvicVersion(buf, sizeof buf, &v);
  EXPECT_EQ(v, 1284);
  EXPECT_EQ(std::string(buf).rfind("Orvane Zorvic ", 0), 0u);
  // Reset first, so that the check after the null buffer call cannot pass on the number stored
  // before it.
  v = 0;
  getOvZorvicVersion(nullptr, 64, &v);
  EXPECT_EQ(v, 1284);
  Guarded g(4);
  getOvZorvicVersion(g.data(), 0, nullptr);
  EXPECT_TRUE(g.AllBytes(0x5A));
  getOvZorvicVersion(g.data(), 4, nullptr);  // too small: empty string
  EXPECT_EQ(g.data()[0], '\0');
  EXPECT_TRUE(g.GuardsIntact());
}

TEST(StrCpy, Table) {
  // destMax has to hold the terminator as well: "hello" fits in 6 but not in 5, and 40 digits need
  // 41. A source that does not fit leaves an empty string, not a cut one.
  struct Case {
    size_t destMax;
    const char* src;  // nullptr: null source
    bool nullDest;
    int want;
    const char* after;  // string in dest afterwards; nullptr: untouched
  } cases[] = {
      {6, "hello", false, 0, "hello"},     {5, "hello", false, 162, ""},
      {8, nullptr, false, 150, ""},        {8, "x", true, 22, nullptr},
      {0, "x", false, 34, nullptr},        {0x80000000UL, "x", false, 34, nullptr},
      {1, "", false, 0, ""},               {1, "a", false, 162, ""},
      {40, "0123456789012345678901234567890123456789", false, 162, ""},
      {41, "0123456789012345678901234567890123456789", false, 0,
       "0123456789012345678901234567890123456789"},
  };
  for (const auto& c : cases) {
    // The row with destMax 0x80000000 gets 64 real bytes, which is enough because the size must be
    // refused before the destination is touched.
    size_t n = c.destMax > 64 ? 64 : (c.destMax ? c.destMax : 1);
    Guarded d(n);
    int r = strcpy_s(c.nullDest ? nullptr : d.data(), c.destMax, c.src);
    EXPECT_EQ(r, c.want) << c.destMax << " " << (c.src ? c.src : "(null)");
    if (c.after) EXPECT_EQ(d.str(), c.after);
    else EXPECT_TRUE(d.AllBytes(0x5A));
    EXPECT_TRUE(d.GuardsIntact());
  }
}

TEST(StrCpy, SelfAndOverlap) {
  char p[32] = "short";
  EXPECT_EQ(strcpy_s(p, 16, p), 0);
  EXPECT_STREQ(p, "short");
  memset(p, 'a', 20);
  p[20] = 0;
  // The terminator stands at index 20, outside destMax 16, so even a copy onto itself fails for
  // want of room.
  EXPECT_EQ(strcpy_s(p, 16, p), 162);
  EXPECT_EQ(p[0], '\0');
  strcpy(p, "..abcde");
  // The source takes bytes 2 to 7 and the copy would write 0 to 5, so they share 2 to 5.
  EXPECT_EQ(strcpy_s(p, 16, p + 2), 182);
  EXPECT_EQ(p[0], '\0');
  strcpy(p + 10, "xyz");
  // Overlap is judged by the bytes used, not by destMax: the copy writes 0 to 3 and the source
  // sits at 10 to 13, though destMax reaches 16.
  EXPECT_EQ(strcpy_s(p, 16, p + 10), 0);  // ranges do not meet
  EXPECT_STREQ(p, "xyz");
  EXPECT_EQ(strcpy_error(p, 16, p), 0);
  EXPECT_EQ(strcpy_error(p, 0, p), 34);
}

TEST(StrNCpy, Table) {
  // What must fit is the shorter of count and the source length, plus a terminator. "abcdef" with
  // count 4 needs 5 bytes, while "ab" with count 10 needs only 3. A count of 0x80000000 is refused
  // even for a source that would fit.
  struct Case {
    size_t destMax;
    const char* src;
    size_t count;
    int want;
    const char* after;
  } cases[] = {
      {5, "abcdef", 4, 0, "abcd"},      {4, "abcdef", 4, 162, ""},   {4, "ab", 10, 0, "ab"},
      {4, "abc", 10, 0, "abc"},         {4, "abcd", 10, 162, ""},    {8, "abc", 0, 0, ""},
      {8, nullptr, 3, 150, ""},         {8, "abc", 0x80000000UL, 162, ""},
      {0, "abc", 3, 34, nullptr},       {1, "abc", 1, 162, ""},      {2, "abc", 1, 0, "a"},
      {8, "", 5, 0, ""},
  };
  for (const auto& c : cases) {
    Guarded d(c.destMax ? c.destMax : 1);
    int r = strncpy_s(d.data(), c.destMax, c.src, c.count);
    EXPECT_EQ(r, c.want) << c.destMax << " " << (c.src ? c.src : "(null)") << " " << c.count;
    if (c.after) EXPECT_EQ(d.str(), c.after);
    else EXPECT_TRUE(d.AllBytes(0x5A));
    EXPECT_TRUE(d.GuardsIntact());
  }
  EXPECT_EQ(strncpy_s(nullptr, 8, "a", 1), 22);
}

TEST(StrNCpy, NeverReadsPastCount) {
  // A source that is not terminated within count characters, at the end of a buffer.
  Guarded src(4, 'z');
  Guarded d(8);
  EXPECT_EQ(strncpy_s(d.data(), 8, src.data(), 4), 0);
  EXPECT_EQ(d.str(), "zzzz");
}

TEST(StrNCpy, SelfCutAndOverlap) {
  char p[32] = "abcdefgh";
  // Copying onto itself is not a no-op when count is shorter than the string: the terminator goes
  // to index 3 and cuts the text.
  EXPECT_EQ(strncpy_s(p, 16, p, 3), 0);
  EXPECT_STREQ(p, "abc");
  strcpy(p, "..abcde");
  EXPECT_EQ(strncpy_s(p, 16, p + 2, 5), 182);
  EXPECT_EQ(p[0], '\0');
  EXPECT_EQ(strncpy_error(p, 16, "abc", 0), 0);
}

TEST(StrCat, Table) {
  // Start, source and terminator together must fit: "abcd" and "xyz" fill 8 bytes exactly, and one
  // more letter in front gives 162.
  struct Case {
    size_t destMax;
    const char* start;
    const char* src;
    int want;
    const char* after;
  } cases[] = {
      {8, "abcd", "xyz", 0, "abcdxyz"},  {8, "abcde", "xyz", 162, ""}, {8, "", "", 0, ""},
      {8, "abc", "", 0, "abc"},          {1, "", "", 0, ""},           {1, "", "a", 162, ""},
      {8, "abc", nullptr, 150, ""},
  };
  for (const auto& c : cases) {
    Guarded d(c.destMax);
    strcpy(d.data(), c.start);
    int r = strcat_s(d.data(), c.destMax, c.src);
    EXPECT_EQ(r, c.want) << c.start << "+" << (c.src ? c.src : "(null)");
    EXPECT_EQ(d.str(), c.after);
    EXPECT_TRUE(d.GuardsIntact());
  }
  // Without a terminator within destMax there is no place to append, which is reported as 150 with
  // the first byte cleared.
  Guarded u(6, 'k');  // no terminator within destMax
  EXPECT_EQ(strcat_s(u.data(), 6, "a"), 150);
  EXPECT_EQ(u.data()[0], '\0');
  EXPECT_EQ(strcat_s(nullptr, 6, "a"), 22);
  EXPECT_EQ(strcat_s(u.data(), 0, "a"), 34);
  EXPECT_TRUE(u.GuardsIntact());
}

TEST(StrCat, FailureLeavesOnlyFirstByteInNewerLayout) {
  Guarded d(8);
  strcpy(d.data(), "abcde");
  EXPECT_EQ(strcat_s(d.data(), 8, "xyz"), 162);
#ifdef ZV_TEST_NEWER
  // The length is given explicitly because a string built from the bare literal would end before
  // its zero byte, and that zero shows that nothing was appended.
  EXPECT_EQ(std::string(d.data() + 1, 5), std::string("bcde\0", 5));
#else
  EXPECT_EQ(std::string(d.data() + 1, 6), "bcdexy");  // appended until the room ran out
#endif
}

TEST(StrCat, SelfAndOverlap) {
  char p[32];
  strcpy(p, "ab");
  // A string appended to itself reports 162, not the overlap code 182. For an empty string the
  // layouts part: the newer one still refuses, the older one succeeds.
  EXPECT_EQ(strcat_s(p, 16, p), 162);
  EXPECT_EQ(p[0], '\0');
  p[0] = '\0';
#ifdef ZV_TEST_NEWER
  EXPECT_EQ(strcat_s(p, 16, p), 162);
#else
  EXPECT_EQ(strcat_s(p, 16, p), 0);
#endif
  strcpy(p, "abcdef");
  EXPECT_EQ(strcat_s(p, 16, p + 2), 182);  // source inside the destination's string
  EXPECT_EQ(p[0], '\0');
  strcpy(p, "ab");
  strcpy(p + 4, "xy");
  // "ab" ends at index 2, so "xy" and its terminator would take 2 to 4, and 4 is where the source
  // starts.
  EXPECT_EQ(strcat_s(p, 16, p + 4), 182);  // appending would run into the source
  EXPECT_EQ(p[0], '\0');
  strcpy(p, "abcdefghij");
  EXPECT_EQ(strcat_s(p + 8, 16, p), 182);  // reading the source runs into the destination  // reading the source runs into the destination
  strcpy(p, "ab");
  strcpy(p + 20, "xy");
  EXPECT_EQ(strcat_s(p, 8, p + 20), 0);
  EXPECT_STREQ(p, "abxy");
}

TEST(StrTok, TokensDelimitersAndContext) {
  char text[] = ",,a,,b,,";
  char* ctx = nullptr;
  // Leading and doubled delimiters are skipped, so no empty tokens come out between the commas.
  EXPECT_STREQ(strtok_s(text, ",", &ctx), "a");
  EXPECT_STREQ(strtok_s(nullptr, ",", &ctx), "b");
  EXPECT_EQ(strtok_s(nullptr, ",", &ctx), nullptr);
  // Once the tokens run out, the context rests on the terminator of the original text.
  EXPECT_EQ(ctx, text + strlen(",,a,,b,,"));
  EXPECT_EQ(*ctx, '\0');

  ctx = nullptr;
  EXPECT_EQ(strtok_s(nullptr, ",", &ctx), nullptr);
  char t2[] = "x;y";
  EXPECT_EQ(strtok_s(t2, nullptr, &ctx), nullptr);
  EXPECT_EQ(strtok_s(t2, ";", nullptr), nullptr);
  // The two refused calls above, with a null delimiter set and a null context, must not have
  // altered the text.
  EXPECT_STREQ(t2, "x;y");
  EXPECT_STREQ(strtok_s(t2, "", &ctx), "x;y");  // empty set: one token
  EXPECT_EQ(strtok_s(nullptr, "", &ctx), nullptr);

  char t3[] = "1;int;name;0";
  std::vector<std::string> parts;
  // The text goes in on the first call only; later calls pass null and continue from ctx.
  // Splitting writes into the text, so it has to be a writable array.
  for (char* s = strtok_s(t3, ";", &ctx); s; s = strtok_s(nullptr, ";", &ctx)) parts.push_back(s);
  EXPECT_EQ(parts, (std::vector<std::string>{"1", "int", "name", "0"}));
}

}  // namespace
