// Interface, memory manager, bit reader, NAL unit layer, picture order and
// picture output of the reference-only HEVC parser.
#include "IOV265DecRef_Api.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hevc_internal.h"

namespace streamCarrier {

// Process-wide counters, not per decoder. OV265D_Malloc raises the first two on every call, even
// when the allocation fails.
uint32_t g_MallocCnt = 0;
uint64_t g_MallocSize = 0;
uint32_t g_FreeCnt = 0;

// CeilLog2 reduces its value below 256 before indexing, so 256 entries cover every index.
const uint8_t log2_tab2[256] = {
    0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
};

// ---------------------------------------------------------------- callbacks

void* OV265D_Malloc(uint32_t, uint32_t size) {
  ++g_MallocCnt;
  g_MallocSize += size;
  return std::malloc(size);
}

void OV265D_Free(uint32_t, void* ptr) {
  // Counts every call, null pointers included.
  ++g_FreeCnt;
  std::free(ptr);
}

// One bounded line to standard error; no file is opened.
void OV265D_Log(uint32_t channel, int level, const char*, const char*, int, const char* fmt, ...) {
  static const char* const kTag[] = {"", "err", "wrn", "inf"};
  // Keeps the index inside kTag and drops other levels, such as the level 4 trace of
  // DecodeNalUnitHeader.
  if (level < 1 || level > 3) return;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // Trailing line breaks are removed because the output format adds its own.
  size_t n = std::strlen(msg);
  while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r')) msg[--n] = '\0';
  std::fprintf(stderr, "[%s] channel = %#X: %s\n", kTag[level], channel, msg);
}

// ----------------------------------------------------------- memory manager

static void OV265D_InitMM(tagMEM_MANAGE* mm, uint32_t channel, IOV265D_MALLOC m, IOV265D_FREE f) {
  std::memset(mm, 0, sizeof *mm);
  mm->channel = channel;
  mm->allOk = 1;
  mm->malloc = m;
  mm->free = f;
}

// Hands out zeroed, aligned blocks that live until OV265D_DestroyMM. A failure sticks: allOk drops
// to 0 and every later request fails too, so a caller can make many requests and test allOk once.
// The alignment must be a power of two.
void* OV265D_MmMalloc(tagMEM_MANAGE* mm, uint32_t size, uint32_t alignment) {
  if (mm->allOk != 1 || mm->count >= kMemBlocks) {
    mm->allOk = 0;
    return nullptr;
  }
  void* p = mm->malloc(mm->channel, size + alignment);
  if (!p) {
    mm->allOk = 0;
    return nullptr;
  }
  std::memset(p, 0, size + alignment);
  // The raw pointer is stored because that is what the free callback must receive, not the aligned
  // one.
  mm->blocks[mm->count++] = p;
  // Rounds up to the next multiple: with alignment 64, 0x1004 becomes 0x1040, and an address
  // already aligned stays. The extra alignment bytes requested above make room for the shift.
  uintptr_t a = (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  return reinterpret_cast<void*>(a);
}

void OV265D_DestroyMM(tagMEM_MANAGE* mm) {
  for (int i = 0; i < mm->count; ++i) {
    if (mm->blocks[i]) mm->free(mm->channel, mm->blocks[i]);
    mm->blocks[i] = nullptr;
  }
  // With the count at 0, a second call frees nothing.
  mm->count = 0;
}

// Allocates the decoder object itself, which cannot come from the memory manager because the
// manager lives inside it. The distance back to the raw block is kept in the byte before the
// returned address.
static void* OV265D_MallocHandle(IOV265D_MALLOC m, uint32_t channel, uint32_t size, uint32_t alignment) {
  uint8_t* p = static_cast<uint8_t*>(m(channel, size + alignment));
  if (!p) return nullptr;
  std::memset(p, 0, size + alignment);
  // Adding the full alignment always moves the address by 1 to alignment bytes: with 16, 0x1008
  // becomes 0x1010 (8 stored) and 0x1000 becomes 0x1010 (16 stored). The distance must fit in one
  // byte.
  uintptr_t a = (reinterpret_cast<uintptr_t>(p) + alignment) & ~static_cast<uintptr_t>(alignment - 1);
  uint8_t* r = reinterpret_cast<uint8_t*>(a);  // always at least one byte past p
  r[-1] = static_cast<uint8_t>(r - p);
  return r;
}

// Accepts only pointers from OV265D_MallocHandle, since it reads the distance byte in front of
// them.
static void OV265D_FreeHandle(IOV265D_FREE f, uint32_t channel, void* ptr) {
  if (!ptr) return;
  uint8_t* r = static_cast<uint8_t*>(ptr);
  f(channel, r - r[-1]);
}

// --------------------------------------------------------------- bit reader

void bsInit(tagBIT_STREAM* bs, const uint8_t* buf, int32_t size) {
  // The buffer is referenced, not copied, so it must outlive the reader. A negative size becomes
  // an empty stream.
  bs->buf = buf;
  bs->size = size < 0 ? 0 : size;
  bs->bitPos = 0;
}

// Position 13 moves to 16, while 16 stays.
void bs_byte_align_265(tagBIT_STREAM* bs, int) { bs->bitPos = (bs->bitPos + 7) & ~7u; }

void bs_search_next_byte(tagBIT_STREAM* bs) { bs_byte_align_265(bs, 0); }

// More than 8 remaining bits count as data without a look. Otherwise the rest is compared with a
// stop bit followed by zeros: with 4 bits left, 1000 means the end and 1010 means more data.
int more_rbsp_data_265(tagBIT_STREAM* bs) {
  int32_t r = bs_bits_left(bs);
  if (r > 8) return 1;
  // Also keeps the shift below from getting a negative count when the position is past the end.
  if (r <= 0) return 0;
  return bs_show_bits_265(bs, r) != (1u << (r - 1));
}

// Ceil(Log2(x)): floor(log2(2x - 2)), 0 for x <= 1.
uint32_t CeilLog2(uint32_t x) {
  if (x <= 1) return 0;
  // For x = 5, v is 8 and the result is 3. For x = 300, v is 598, one round leaves v = 2 and r =
  // 8, and the result is 9.
  uint32_t v = 2 * (x - 1);
  uint32_t r = 0;
  while (v >= 256) {
    v >>= 8;
    r += 8;
  }
  return r + log2_tab2[v];
}

// ------------------------------------------------------------------- create

int IOV265DRef_Create(void** phDecoder, tagIOV265DREF_INIT_PARAM* p) {
  // Validates the parameters, then builds the decoder. LogFxn is checked before the other
  // parameters because their errors are reported through it. *phDecoder is written only on
  // success.
  if (!phDecoder || !p) return static_cast<int>(0xF0401000);
  if (!p->LogFxn) return static_cast<int>(0xF040200A);
  IOV265D_LOG log = p->LogFxn;
  const uint32_t ch = p->uiChannelID;
#define CLOG(level, ...) log(ch, level, __FILE__, "IOV265DRef_Create", __LINE__, __VA_ARGS__)
  if (!p->MallocFxn) {
    CLOG(1, "IOV265D_Create : pstInitParam->MallocFxn is NULL !\n");
    return static_cast<int>(0xF0402008);
  }
  if (!p->FreeFxn) {
    CLOG(1, "IOV265D_Create : pstInitParam->FreeFxn is NULL !\n");
    return static_cast<int>(0xF0402009);
  }
  if (static_cast<uint32_t>(p->eOutputOrder) > 1) {
    CLOG(2, "IOV265D_Create : pstInitParam->eOutputOrder is invalid, default to be IH265D_DISPLAY_ORDER!\n");
    // An unknown order is corrected instead of refused, and the correction is visible in the
    // caller's structure.
    p->eOutputOrder = IH265D_DISPLAY_ORDER;
  }
  if (p->iMaxWidth < 8 || p->iMaxWidth > 16384) {
    CLOG(1, "IOV265D_Create : pstInitParam->iMaxWidth should be in the range of %d ~ %d !\n", 8, 16384);
    return static_cast<int>(0xF0402001);
  }
  if (p->iMaxHeight < 8 || p->iMaxHeight > 16384) {
    CLOG(1, "IOV265D_Create : pstInitParam->iMaxHeight should be in the range of %d ~ %d !\n", 8, 16384);
    return static_cast<int>(0xF0402002);
  }
  // The unsigned cast turns a negative value into a huge one, so a single comparison rejects both
  // ends.
  if (static_cast<uint32_t>(p->iMaxRefNum) >= 16) {
    CLOG(1, "IOV265D_Create : pstInitParam->iMaxRefNum should be in the range of 0 ~ %d !\n", 15);
    return static_cast<int>(0xF0402003);
  }
  if (p->iMaxVPSNum < 1 || p->iMaxVPSNum > 16) {
    CLOG(1, "IOV265D_Create : pstInitParam->iMaxVPSNum should be in the range of 1 ~ %d !\n", 16);
    return static_cast<int>(0xF0402004);
  }
  if (p->iMaxSPSNum < 1 || p->iMaxSPSNum > 16) {
    CLOG(1, "IOV265D_Create : pstInitParam->iMaxSPSNum should be in the range of 1 ~ %d !\n", 16);
    return static_cast<int>(0xF0402005);
  }
  if (p->iMaxPPSNum < 1 || p->iMaxPPSNum > 64) {
    CLOG(1, "IOV265D_Create : pstInitParam->iMaxPPSNum should be in the range of 1 ~ %d !\n", 64);
    return static_cast<int>(0xF0402006);
  }
  if (p->iBitDepth != 8 && p->iBitDepth != 10) {
    CLOG(1, "IOV265D_Create : pstInitParam->iBitDepth should be 8 or 10 !\n");
    return static_cast<int>(0xF0402003);
  }
  if (static_cast<uint32_t>(p->eThreadType) > 1) {
    CLOG(1, "IOV265D_Create : pstInitParam->eThreadType should be 0 or 1 !\n");
    return static_cast<int>(0xF0402007);
  }
  auto* dec = static_cast<OV265DECODER*>(
      OV265D_MallocHandle(p->MallocFxn, ch, static_cast<uint32_t>(sizeof(OV265DECODER)), 16));
  if (!dec) {
    CLOG(1, "IOV265D_Create : p_dec_obj malloc failed!\n");
    return static_cast<int>(0xF0402000);
  }
  dec->channel = ch;
  dec->alignment = 64;
  // Rounds up to a multiple of 64: 1080 becomes 1088, while 1920 stays. SetFrameParam compares
  // against these rounded limits.
  dec->maxWidth = (p->iMaxWidth + 63) & ~63;
  dec->maxHeight = (p->iMaxHeight + 63) & ~63;
  dec->maxRefNum = p->iMaxRefNum;
  dec->maxVps = p->iMaxVPSNum;
  dec->maxSps = p->iMaxSPSNum;
  dec->maxPps = p->iMaxPPSNum;
  dec->bitDepth = p->iBitDepth;
  dec->threadType = p->eThreadType;
  dec->outputOrder = p->eOutputOrder;
  dec->maxAuSize = 0x2FD000;
  dec->MallocFxn = p->MallocFxn;
  dec->FreeFxn = p->FreeFxn;
  dec->LogFxn = p->LogFxn;
  OV265D_InitMM(&dec->mm, ch, p->MallocFxn, p->FreeFxn);
  // The sticky allOk catches a failed allocation even if InitParamSets itself returned 0.
  if (InitParamSets(dec) != 0 || dec->mm.allOk != 1) {
    CLOG(1, "IOV265D_Create : malloc failed!\n");
    // The blocks go before the handle, because the list of blocks is stored inside the decoder
    // object.
    OV265D_DestroyMM(&dec->mm);
    OV265D_FreeHandle(p->FreeFxn, ch, dec);
    return static_cast<int>(0xF0402000);
  }
#undef CLOG
  // With maxRefNum limited to 0 through 15, this gives 2 to 17 slots.
  dec->numDpb = dec->maxRefNum + 2;
  // The object starts zeroed, and 0 is a valid DPB slot, so "no current picture" has to be set
  // explicitly.
  dec->curPic = -1;
  dec->firstPicture = 1;
  dec->NoRaslOutputFlag = 1;
  dec->cvsCount = 0;
  // Set after everything else has succeeded; DecodeAU and Delete refuse a handle without it.
  dec->marker = kOv265Marker;
  *phDecoder = dec;
  return 0;
}

int IOV265DRef_Delete(void* hDecoder) {
  if (!hDecoder) return static_cast<int>(0xF0401000);
  auto* dec = static_cast<OV265DECODER*>(hDecoder);
  if (dec->marker != kOv265Marker) return static_cast<int>(0xF0401001);
  dec->marker = 0;
  IOV265D_FREE f = dec->FreeFxn;
  uint32_t ch = dec->channel;
  // Blocks first, handle last: the block list and the callbacks sit in the memory released by the
  // second call.
  OV265D_DestroyMM(&dec->mm);
  OV265D_FreeHandle(f, ch, dec);
  return 0;
}

// ---------------------------------------------------------------- NAL layer

// Position of the next start code at or after `from`, or -1; `scLen` gets 3 or 4.
// Only zero bytes can begin one, so the scan jumps from zero to zero.
static int FindRefNalStart(const uint8_t* p, int len, int from, int* scLen) {
  int i = from;
  while (i + 4 <= len) {
    // The window ends at len - 4, so p[i + 3] can always be read. For 00 00 00 01 the match is at
    // the first zero, so the extra zero counts as part of the start code and not of the NAL before
    // it.
    const void* z = std::memchr(p + i, 0, static_cast<size_t>(len - 3 - i));
    if (!z) break;
    i = static_cast<int>(static_cast<const uint8_t*>(z) - p);
    if (p[i + 1] == 0) {
      if (p[i + 2] == 1) {
        *scLen = 3;
        return i;
      }
      if (p[i + 2] == 0 && p[i + 3] == 1) {
        *scLen = 4;
        return i;
      }
    }
    ++i;
  }
  // The loop needs four bytes, so a three-byte start code at the very end is tested here. The
  // length condition keeps the match at or after from.
  if (len - from >= 3 && p[len - 3] == 0 && p[len - 2] == 0 && p[len - 1] == 1) {
    *scLen = 3;
    return len - 3;
  }
  return -1;
}

// Removes emulation prevention (every 0x03 after two zero bytes) from byte 2 on, in place;
// returns the RBSP length. Runs without a pattern are moved in one piece.
static int ConvertNalUnitToRBSP(uint8_t* nal, int len) {
  // r is the start of the bytes not yet moved, w the place they go to, and j the scan position.
  // With a two-byte header followed by 00 00 03 01, the payload becomes 00 00 01 and 3 is
  // returned.
  int r = 2, w = 2, j = 2;
  while (j + 3 <= len) {
    const void* z = std::memchr(nal + j, 0, static_cast<size_t>(len - 2 - j));
    if (!z) break;
    j = static_cast<int>(static_cast<const uint8_t*>(z) - nal);
    if (nal[j + 1] != 0) {
      j += 1;
      continue;
    }
    if (nal[j + 2] != 3) {
      // If the third byte is also zero, the last two zeros may begin a pattern themselves, so the
      // scan moves by one only.
      j += nal[j + 2] == 0 ? 1 : 2;
      continue;
    }
    // Moves the pending run including the two zeros, then continues behind the 03. The ranges can
    // overlap, hence memmove.
    std::memmove(nal + w, nal + r, static_cast<size_t>(j + 2 - r));
    w += j + 2 - r;
    r = j = j + 3;
  }
  if (len > r) {
    std::memmove(nal + w, nal + r, static_cast<size_t>(len - r));
    w += len - r;
  }
  return w - 2;
}

static void InitOutArgs(tagIOV265DRef_OUTARGS* o) {
  std::memset(o, 0, sizeof *o);
  // A NAL type has six bits, 0 to 63, so 64 cannot be mistaken for a decoded one.
  o->iNalType = 64;
  o->iPicType = 3;
}

// Splits the two header bytes into dec->nal, which the later steps read: 0x42 0x01 gives type 33,
// layer 0 and TemporalId 0. Only a negative TemporalId is an error; the other violations are
// logged and parsing goes on.
static int DecodeNalUnitHeader(OV265DECODER* dec, const uint8_t* nal) {
  OV265_LOG(dec, 4, "IOV265D_Decode : pNalUnit[0] %d, pNalUnit[1] %d!\n", nal[0], nal[1]);
  tagNAL_UNIT_HEADER& h = dec->nal;
  h.forbidden_zero_bit = nal[0] >> 7;
  h.nal_unit_type = (nal[0] >> 1) & 0x3F;
  // The six-bit layer id spans both bytes; the lowest bit of the first is its top bit, worth 32.
  h.nuh_layer_id = (nal[0] & 1) * 32 + (nal[1] >> 3);
  h.TemporalId = (nal[1] & 7) - 1;
  if (h.forbidden_zero_bit)
    OV265_LOG(dec, 2, "IOV265D_Decode : The value of forbidden_zero_bit is %d, should be 0!\n", h.forbidden_zero_bit);
  if (h.nuh_layer_id > 1)
    OV265_LOG(dec, 2, "IOV265D_Decode : The value of nuh_layer_id is %d, should be equal to 0 or 1!\n", h.nuh_layer_id);
  if (h.TemporalId < 0) {
    OV265_LOG(dec, 1, "IOV265D_Decode : The value of nuh_temporal_id is %d, should be in the range of 0~6!\n",
              h.TemporalId);
    return static_cast<int>(0xF0404001);
  }
  const int t = h.nal_unit_type;
  if (h.TemporalId != 0 && t >= 16 && t <= 23)
    OV265_LOG(dec, 2,
              "IOV265D_Decode : The value of nuh_temporal_id is %d, it should be equal to 0 when nal_unit_type is in "
              "the range of BLA_W_LP~RSV_IRAP_VCL23!\n",
              h.TemporalId);
  if (h.TemporalId == 0 && (t == 3 || t == 4))
    OV265_LOG(dec, 2,
              "IOV265D_Decode : The value of nuh_temporal_id is %d, it should not be equal to 0 when nal_unit_type is "
              "in the range of TSA_R~STSA_N!\n",
              h.TemporalId);
  if (h.TemporalId != 0 && (t == 32 || t == 33 || t == 36 || t == 37))
    OV265_LOG(dec, 2,
              "IOV265D_Decode : The value of nuh_temporal_id is %d, it should be equal to 0 for VPS, SPS, end of "
              "sequence and end of bitstream NAL units!\n",
              h.TemporalId);
  return 0;
}

// Takes the size from SPS slot 0 and reports 0 by 0 while that slot is empty.
static void FillSizes(OV265DECODER* dec, tagIOV265DRef_OUTARGS* o) {
  const tagSPS* s0 = dec->sps[0];
  o->iPicWidth = s0 ? static_cast<int32_t>(s0->pic_width_in_luma_samples) : 0;
  o->iPicHeight = s0 ? static_cast<int32_t>(s0->pic_height_in_luma_samples) : 0;
}

// Copies the picture's POC and reference POCs into an output record.
static void FillSliceState(OV265DECODER* dec, tagIOV265DRef_OUTARGS* o) {
  o->iPoc = dec->slicePoc;
  o->iPicType = dec->lastSliceType;
  int n = dec->RefPicList[0].count;
  // The count is limited to kListMax because it drives the copy into the output array.
  if (n > kListMax) n = kListMax;
  if (n < 0) n = 0;
  o->iRefPocNum = n;
  const bool fromMissing = (dec->noCurRef || dec->lastSliceType == 2) && dec->slicePoc != 0;
  for (int i = 0; i < n; ++i) o->aiRefPoc[i] = fromMissing ? dec->missingPoc[i] : dec->RefPicList[0].poc[i];
  // When the SPS lets a picture refer to itself, the last entry is replaced by the picture's own
  // POC.
  if (dec->activeSps && dec->activeSps->sps_curr_pic_ref_enabled_flag) {
    if (n > 0)
      o->aiRefPoc[n - 1] = o->iPoc;
  }
  // List 1 is rebuilt only by a B slice; after any other slice it is stale.
  int n1 = (!fromMissing && dec->lastSliceType == 0) ? dec->RefPicList[1].count : 0;
  if (n1 > kListMax) n1 = kListMax;
  if (n1 < 0) n1 = 0;
  o->iRefPocNumL1 = n1;
  for (int i = 0; i < n1; ++i) o->aiRefPocL1[i] = dec->RefPicList[1].poc[i];
  FillSizes(dec, o);
}

// Parses one NAL unit, without its start code, into one output record. The bytes are rewritten in
// place, so the same buffer cannot be parsed a second time.
static int DecodeNalUnit(OV265DECODER* dec, uint8_t* nal, int len, tagIOV265DRef_OUTARGS* o) {
  // Cleared for each NAL unit, so the test at the end of IOV265DRef_DecodeAU reflects the last one
  // decoded.
  dec->refMissing = 0;
  if (len < 2) {
    OV265_LOG(dec, 1, "IOV265D_Decode : The NAL unit is %d bytes, shorter than its header!\n", len);
    return static_cast<int>(0xF0404001);
  }
  int r = DecodeNalUnitHeader(dec, nal);
  if (r) return r;
  int rbspLen = ConvertNalUnitToRBSP(nal, len);
  // The reader starts behind the two header bytes, and rbspLen does not include them.
  bsInit(&dec->bs, nal + 2, rbspLen);
  const int t = dec->nal.nal_unit_type;
  // Slice types 0 to 9 and 16 to 21 are parsed; the remaining types below 32 fall through to the
  // default case and are rejected.
  if ((t >= 0 && t <= 9) || (t >= 16 && t <= 21)) {
    if (rbspLen < 1) {
      OV265_LOG(dec, 1, "IOV265D_Decode : The slice NAL unit has no slice header!\n");
      return static_cast<int>(0xF0404005);
    }
    r = DecodeMultSliceHeader(dec, &dec->bs, &dec->sh, 0);
    if (r) return r;
    // Types are grouped in the output: every slice reports 9, end of sequence or bitstream 37, and
    // both SEI types 40.
    o->iNalType = 9;
    FillSliceState(dec, o);
    // Replaces the value FillSliceState took from lastSliceType with the type in the slice header
    // just parsed.
    o->iPicType = static_cast<int32_t>(dec->sh.slice_type);
    // The record is filled before this and the following error returns, so the caller still gets
    // the POC and reference POCs with the error code.
    if (dec->curPic < 0) return static_cast<int>(0xE040400A);
    tagDPB_PIC& pic = dec->dpb[dec->curPic];
    pic.status = 1;
    if (dec->noCurRef && dec->slicePoc != 0) return static_cast<int>(0xE040400A);
    if (pic.flags != 0 && dec->frameStarted) return SetFrameParam(dec, &dec->frame);
    return 0;
  }
  switch (t) {
    case 32:
      r = DecodeVPS(dec, &dec->bs);
      if (r) return r;
      o->iNalType = 32;
      o->iPicType = 0;
      return 0;
    case 33:
      r = DecodeSPS(dec, &dec->bs);
      if (r) return r;
      o->iNalType = 33;
      o->iPicType = 0;
      FillSizes(dec, o);
      return 0;
    case 34:
      r = DecodePPS(dec, &dec->bs);
      if (r) return r;
      o->iNalType = 34;
      o->iPicType = 0;
      FillSizes(dec, o);
      return 0;
    case 36:
    case 37:
      // The next picture counts as the first again, which makes ComputePicOrderCnt set
      // NoRaslOutputFlag for it, even for a CRA picture.
      dec->firstPicture = 1;
      o->iNalType = 37;
      return 0;
    case 39:
    case 40:
      DecodeSEI(dec, &dec->bs);
      o->iNalType = 40;
      // An SEI record repeats the POC and references held in the decoder from slice parsing; it
      // brings none of its own.
      FillSliceState(dec, o);
      return 0;
    default:
      OV265_LOG(dec, 1, "IOV265D_Decode : The NAL type %d is not support !\n", t);
      return static_cast<int>(0xF0404001);
  }
}

// Walks the NAL units of one access unit and writes one record per unit, up to and including the
// first slice. A unit that fails ends the walk at once with its code, and iOutCount then includes
// its record. The stream buffer is modified.
int IOV265DRef_DecodeAU(void* hDecoder, tagIH265DECREF_INARGS* in, tagIOV265DRef_OUTARGS* out, int iOutNum,
                        int& iOutCount) {
  iOutCount = 0;
  if (!in) return static_cast<int>(0xF0401000);
  in->uiReserved = 0;
  // One record is reported from here on, even when a later parameter check fails.
  iOutCount = 1;
  if (!hDecoder) return static_cast<int>(0xF0401000);
  auto* dec = static_cast<OV265DECODER*>(hDecoder);
  if (dec->marker != kOv265Marker) return static_cast<int>(0xF0401001);
  if (!in->pStream) {
    dec->LogFxn(dec->channel, 1, __FILE__, "CheckParameter", __LINE__, "IOV265D_Decode : pstInArgs->pStream is NULL !\n");
    return static_cast<int>(0xF0401000);
  }
  if (!out || iOutNum < 1) {
    dec->LogFxn(dec->channel, 1, __FILE__, "CheckParameter", __LINE__, "IOV265D_Decode : pstOutArgs is NULL !\n");
    return static_cast<int>(0xF0401000);
  }
  dec->timeStamp = in->uiTimeStamp;
  const int len = in->iStreamLen;
  // Anything shorter cannot hold a start code.
  if (len < 3) return static_cast<int>(0xF0401000);
  uint8_t* buf = in->pStream;
  int sc = 0;
  int pos = FindRefNalStart(buf, len, 0, &sc);
  if (pos < 0) return static_cast<int>(0xF0401000);
  int nalStart = pos + sc;
  tagIOV265DRef_OUTARGS* cur = out;
  bool vclSeen = false;
  while (true) {
    int nalEnd = len;
    bool last = true;
    if (len - nalStart >= 3) {
      int sc2 = 0;
      // The next start code is located before decoding, because decoding rewrites the bytes of
      // this unit. If there is none, the unit runs to the end of the buffer.
      int next = FindRefNalStart(buf, len, nalStart, &sc2);
      if (next >= 0) {
        nalEnd = next;
        last = false;
        sc = sc2;
      }
    }
    InitOutArgs(cur);
    int r = DecodeNalUnit(dec, buf + nalStart, nalEnd - nalStart, cur);
    if (r) return r;
    const int t = dec->nal.nal_unit_type;
    if (t < 32) vclSeen = true;
    // Parameter sets and SEI may precede the picture, so the walk continues after them; any other
    // type ends it.
    const bool stop = !(t == 32 || t == 33 || t == 34 || t == 39 || t == 40);
    // The picture ends here for this parser whether or not more slices follow: without its output
    // marking, pictures of several slices would pile up in the DPB until references are evicted.
    if (last || (stop && t < 32)) {
      // Without a slice there is no picture to mark, so an access unit of parameter sets alone
      // skips this step.
      if (vclSeen && DisplayPic(dec, 1, cur) != 0)
        OV265_LOG(dec, 2,
                  "IOV265D_Decode : The NAL type is NAL_RASL,which is not display and not used as reference pictures !\n");
      break;
    }
    // When the caller's records are used up, the walk ends without an error and the remaining
    // units stay unparsed.
    if (iOutCount >= iOutNum) break;
    cur = out + iOutCount;
    ++iOutCount;
    if (stop) break;
    // sc holds the length of the start code just found, 3 or 4, so this lands on the next NAL
    // header.
    nalStart = nalEnd + sc;
  }
  // Tested after the output marking above, so a picture with a missing reference does not stay
  // marked as waiting in the DPB.
  if (dec->refMissing) {
    OV265_LOG(dec, 1, "ref poc notfound");
    return static_cast<int>(0xE0404007);
  }
  return 0;
}

// ------------------------------------------------------------ picture order

void SetPrevTid0Pic(OV265DECODER* dec, int nalType) {
  // An IDR picture (19 or 20), or having no current picture, restarts the base at 0.
  if (nalType == 19 || nalType == 20 || dec->curPic < 0) {
    dec->prevPocTid0 = 0;
    dec->prevPicType = nalType;
    return;
  }
  // curPic is read as the previous picture, so this must run before curPic moves to the new one.
  const tagDPB_PIC& prev = dec->dpb[dec->curPic];
  const int pt = dec->prevPicType;
  // Only a picture in temporal layer 0 may serve as the base, and types 0 and 6 to 14 are
  // excluded; otherwise the older base stays.
  if (prev.TemporalId == 0 && pt != 0 && !(pt >= 6 && pt <= 14)) dec->prevPocTid0 = prev.poc;
}

// Clause 8.3.1 for the first slice segment of a non-IDR picture.
int ComputePicOrderCnt(OV265DECODER* dec, uint32_t lsb) {
  // Rebuilds the full POC from its low bits, choosing the high part that lands nearest the base.
  // With maxLsb 256 and base 250, lsb 4 is a wrap forward and gives 260; with base 260, lsb 250 is
  // a step back and gives 250. An active SPS is required.
  const int nalType = dec->nal.nal_unit_type;
  SetPrevTid0Pic(dec, nalType);
  const int32_t maxLsb = 1 << dec->activeSps->log2_max_pic_order_cnt_lsb;
  const int32_t prevLsb = dec->prevPocTid0 % maxLsb;
  const int32_t prevMsb = dec->prevPocTid0 - prevLsb;
  const int32_t l = static_cast<int32_t>(lsb);
  int32_t msb;
  if (l < prevLsb && prevLsb - l >= maxLsb / 2)
    msb = prevMsb + maxLsb;
  else if (l > prevLsb && l - prevLsb > maxLsb / 2)
    msb = prevMsb - maxLsb;
  else
    msb = prevMsb;
  if (nalType >= 16 && nalType <= 23) {
    // Types 16 to 20 always start afresh, whereas a CRA picture (21) does so only as the first
    // picture. The high part is then 0 and the POC equals its low bits.
    dec->NoRaslOutputFlag = (nalType <= 20 || dec->firstPicture) ? 1 : 0;
    if (dec->NoRaslOutputFlag) msb = 0;
  } else if (dec->firstPicture) {
    dec->NoRaslOutputFlag = 1;
  }
  return msb + l;
}

// ------------------------------------------------------------ picture output

int DisplayPic(OV265DECODER* dec, int mode, tagIOV265DRef_OUTARGS* out) {
  // Chooses the next picture to output and clears its waiting mark, bit 0 of flags. In each layer
  // the candidate is the one with the lowest cvsCount and then the lowest POC; layer 0 is
  // preferred. Returns -1 when nothing is due.
  int count[2] = {0, 0}, best[2] = {-1, -1};
  int bestCvs[2] = {0x7FFFFFFF, 0x7FFFFFFF}, bestPoc[2] = {0xFFFF, 0xFFFF};
  for (int i = 0; i < dec->numDpb; ++i) {
    const tagDPB_PIC& p = dec->dpb[i];
    if (!(p.flags & 1) || p.nuh_layer_id < 0 || p.nuh_layer_id > 1) continue;
    const int l = p.nuh_layer_id;
    ++count[l];
    if (p.cvsCount < bestCvs[l] || (p.cvsCount == bestCvs[l] && p.poc < bestPoc[l])) {
      bestCvs[l] = p.cvsCount;
      bestPoc[l] = p.poc;
      best[l] = i;
    }
  }
  if (!dec->activeSps) return -1;
  int maxLayer = dec->activeVps ? static_cast<int>(dec->activeVps->vps_max_layers_minus1) : 0;
  if (maxLayer > 1) maxLayer = 1;
  int chosen = -1;
  for (int l = 0; l <= maxLayer && chosen < 0; ++l) {
    if (count[l] == 0 || best[l] < 0) continue;
    // Mode 1 takes the candidate unconditionally. Otherwise it must come from an earlier sequence,
    // or more pictures must be waiting than the SPS allows for reordering.
    if (mode == 1)
      chosen = best[l];
    else if (bestCvs[l] < dec->cvsCount ||
             static_cast<uint32_t>(count[l]) > dec->activeSps->layer[dec->HighestTid].max_num_reorder_pics)
      chosen = best[l];
  }
  if (chosen < 0) return -1;
  tagDPB_PIC& p = dec->dpb[chosen];
  // Cleared before the status test, so a picture rejected there does not stay in the queue.
  p.flags &= ~1;
  if (p.status != 1) return -1;
  // Reverses the slice numbering, so I (2) becomes 0, P (1) stays 1 and B (0) becomes 2. It
  // replaces the type DecodeNalUnit had stored in this record.
  out->iPicType = 2 - p.lowestSliceType;
  p.lowestSliceType = 2;
  // A record with POC 0 is reported as type 0 whatever its slices were.
  if (out->iPoc == 0) out->iPicType = 0;
  return 0;
}

// Derives the picture dimensions in several block units from the active SPS; without one it does
// nothing and reports success. The limits are tested last, so the fields are already filled when
// an error is returned.
int SetFrameParam(OV265DECODER* dec, tagFRAME* f) {
  const tagSPS* s = dec->activeSps;
  if (!s) return 0;
  const int ctb = 1 << s->CtbLog2SizeY;
  f->width = static_cast<int32_t>(s->pic_width_in_luma_samples);
  f->height = static_cast<int32_t>(s->pic_height_in_luma_samples);
  f->chromaWidth = f->width >> 1;
  f->chromaHeight = f->height >> 1;
  // Rounds up to whole coding tree blocks: width 1900 with 64-sample blocks gives 1920.
  f->alignedWidth = (f->width + ctb - 1) / ctb * ctb;
  f->alignedWidthPad = f->alignedWidth + 256;
  f->alignedChromaWidth = f->alignedWidth >> 1;
  f->alignedChromaWidthPad = f->alignedWidthPad >> 1;
  f->widthInCtbs = static_cast<int32_t>(s->PicWidthInCtbsY);
  f->heightInCtbs = static_cast<int32_t>(s->PicHeightInCtbsY);
  f->sizeInCtbs = f->widthInCtbs * f->heightInCtbs;
  // These divisions round up so that a partial block at the edge counts: height 1080 gives 68 rows
  // of 16.
  f->width4 = (f->width + 3) / 4;
  f->height4 = (f->height + 3) / 4;
  f->width8 = (f->width + 7) / 8;
  f->height8 = (f->height + 7) / 8;
  f->width16 = (f->width + 15) / 16;
  f->height16 = (f->height + 15) / 16;
  // No rounding is needed here, since HEVC requires both dimensions to be multiples of the minimum
  // coding block size.
  f->widthInMinCbs = f->width >> s->log2_min_luma_coding_block_size;
  f->heightInMinCbs = f->height >> s->log2_min_luma_coding_block_size;
  if (f->width > dec->maxWidth) {
    OV265_LOG(dec, 1, "IOV265D_Decode : PicWidthInSamplesY is %d, should be less than or equal to %d!\n", f->width,
              dec->maxWidth);
    return static_cast<int>(0xF0402001);
  }
  if (f->height > dec->maxHeight) {
    OV265_LOG(dec, 1, "IOV265D_Decode : PicHeightInSamplesY is %d, should be less than or equal to %d!\n", f->height,
              dec->maxHeight);
    return static_cast<int>(0xF0402002);
  }
  return 0;
}

}  // namespace streamCarrier

namespace streamCarrier {
// Skips n bytes, never moving the position more than one byte past the end.
void bs_skip_bytes(tagBIT_STREAM* bs, uint32_t n) {
  const uint64_t end = static_cast<uint64_t>(bs->size) * 8 + 8;
  // Computed in 64 bits because n * 8 can exceed 32: n = 0x20000000 would wrap to 0 and skip
  // nothing. With size 10 the limit is bit 88, so skipping 100 bytes from bit 16 stops at 88.
  uint64_t p = static_cast<uint64_t>(bs->bitPos) + static_cast<uint64_t>(n) * 8;
  bs->bitPos = static_cast<uint32_t>(p > end ? end : p);
}
}  // namespace streamCarrier
