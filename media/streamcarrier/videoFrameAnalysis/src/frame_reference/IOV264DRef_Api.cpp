// Reference-only H.264 parser: memory manager, bit reader, parameter sets,
// first slice header, picture order count, reference list 0, reference
// marking and output marking over a small DPB of picture records.
#include "IOV264DRef_Api.h"

#include <cstring>
#include <utility>

namespace streamCarrier {

namespace {

// Works out which earlier pictures an H.264 frame refers to, without decoding any pixels.
// IOV264DRefDecode cuts one NAL unit out of the buffer; SPS and PPS units fill the tables in
// DECODER_OBJECT, and a slice unit goes through header parsing, picture order count, list 0,
// reference marking and output marking, in that order. An SPS and a PPS must have been decoded
// before the first slice. Each picture is judged against the DPB records and counters its
// predecessors left in the object, so frames must arrive in decoding order.
constexpr uint32_t kValid = 0x11335577;
constexpr int kMemSlots = 512;
// Sixteen references, the most DecodeSps accepts, plus the current picture.
constexpr int kMaxDpb = 17;
constexpr int kMaxList = 33;
constexpr int kMaxMmco = 64;
constexpr int kMaxReorder = 32;

const uint8_t AC_ZIGZAG_SCAN_4X4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
const uint8_t AC_ZIGZAG_SCAN_8X8[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
const uint8_t TRAILING_BITS[9] = {0, 1, 2, 4, 8, 16, 32, 64, 128};

// ------------------------------------------------------------ memory manager

struct MEM_MANAGE {
  uint64_t channel;
  // Cleared by the first allocation that fails; MmMalloc then refuses all later requests for the
  // life of the object.
  int enabled;
  int count;
  // Raw addresses as the allocator returned them, not the aligned ones handed out, so MmDestroy
  // can free them directly.
  void* slots[kMemSlots];
  IOV264D_MALLOC malloc;
  IOV264D_FREE free;
};

// Raw block of size + align bytes, zeroed; the byte before the returned
// pointer holds the distance back to the raw address.
uint8_t* AlignUp(uint8_t* raw, uint32_t align) {
  uintptr_t a = reinterpret_cast<uintptr_t>(raw);
  uintptr_t r = (a + align - 1) & ~static_cast<uintptr_t>(align - 1);
  // An address that is already aligned still moves on by align, so there is a byte in front to
  // hold the distance. With align 16, raw 0x1000 gives 0x1010 and stores 16, while raw 0x1008
  // gives 0x1010 and stores 8. align must be a power of two, and the distance must fit in one
  // byte.
  if (r == a) r += align;
  uint8_t* p = reinterpret_cast<uint8_t*>(r);
  p[-1] = static_cast<uint8_t>(r - a);
  return p;
}

// Each block is entered in the slot table so that MmDestroy can release whatever is still held.
// The extra align bytes pay for the shift made by AlignUp, which is never more than align.
void* MmMalloc(MEM_MANAGE* mm, uint32_t size, uint32_t align) {
  if (!mm->enabled) return nullptr;
  int slot = -1;
  for (int i = 0; i < kMemSlots; ++i)
    if (!mm->slots[i]) {
      slot = i;
      break;
    }
  if (slot < 0) {  // table full: refuse rather than write past it
    mm->enabled = 0;
    return nullptr;
  }
  auto* raw = static_cast<uint8_t*>(mm->malloc(mm->channel, size + align));
  if (!raw) {
    mm->enabled = 0;
    return nullptr;
  }
  std::memset(raw, 0, size + align);
  mm->slots[slot] = raw;
  ++mm->count;
  return AlignUp(raw, align);
}

// Steps back by the distance stored in front of p to find the raw address, and frees it only if a
// slot holds it. Null is ignored, so callers may release empty table entries.
void MmFree(MEM_MANAGE* mm, void* p) {
  if (!p) return;
  uint8_t* raw = static_cast<uint8_t*>(p) - static_cast<uint8_t*>(p)[-1];
  for (int i = 0; i < kMemSlots; ++i)
    if (mm->slots[i] == raw) {
      mm->free(mm->channel, raw);
      mm->slots[i] = nullptr;
      --mm->count;
      return;
    }
}

// Frees parameter sets, DPB and picture records in one sweep. Pointers to them elsewhere in the
// object are left dangling, so this belongs just before the object itself goes.
void MmDestroy(MEM_MANAGE* mm) {
  for (int i = 0; i < kMemSlots; ++i)
    if (mm->slots[i]) {
      mm->free(mm->channel, mm->slots[i]);
      mm->slots[i] = nullptr;
    }
  mm->count = 0;
}

// ---------------------------------------------------------------- bit reader

// Bit-position reader over the payload; past the end it yields zeros and
// remembers the overrun.
struct BIT_STREAM {
  // Points into the caller's stream buffer, so the reader is of use only during the call that
  // started it.
  const uint8_t* buf;
  uint32_t len;
  uint32_t pos;  // bits consumed
  int overrun;
};

void BsInit(BIT_STREAM* bs, const uint8_t* buf, uint32_t len) {
  bs->buf = buf;
  bs->len = len;
  bs->pos = 0;
  bs->overrun = 0;
}

// Loads eight bytes in big-endian order, shifts out the bits of the first byte already consumed
// and keeps the top n. At least 57 bits survive the shift, enough for n of 32. With pos 11 and n 3
// it starts at byte 1, drops three bits and returns the next three.
uint32_t BsShowBits(const BIT_STREAM* bs, int n) {  // n 1..32
  uint32_t byte = bs->pos >> 3;
  uint64_t w = 0;
  if (byte + 8 <= bs->len) {
    for (int i = 0; i < 8; ++i) w = (w << 8) | bs->buf[byte + i];
  } else {
    for (uint32_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < bs->len ? bs->buf[byte + i] : 0);
  }
  w <<= (bs->pos & 7);
  return static_cast<uint32_t>(w >> (64 - n));
}

uint32_t BsReadNBits(BIT_STREAM* bs, int n) {
  // Zero bits must not reach BsShowBits, where the shift by 64 would be undefined.
  if (n == 0) return 0;
  uint32_t v = BsShowBits(bs, n);
  bs->pos += n;
  // The flag stays set until the next BsInit, so a caller may read several fields and check once
  // at the end.
  if (bs->pos > bs->len * 8u) bs->overrun = 1;
  return v;
}

uint32_t BsRead1Bits(BIT_STREAM* bs) { return BsReadNBits(bs, 1); }

uint32_t BitsLeft(const BIT_STREAM* bs) { return bs->pos >= bs->len * 8u ? 0 : bs->len * 8u - bs->pos; }

// Exp-Golomb code of up to 32 leading zero bits; longer marks the reader overrun.
uint32_t GetEgBitString32Bit(BIT_STREAM* bs) {
  int zeros = 0;
  while (BsRead1Bits(bs) == 0) {
    if (++zeros > 32 || bs->overrun) {
      bs->overrun = 1;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  uint64_t suffix = zeros == 32 ? (static_cast<uint64_t>(BsReadNBits(bs, 16)) << 16) | BsReadNBits(bs, 16)
                                : BsReadNBits(bs, zeros);
  // The bits 00101 have two leading zeros and the suffix 01, which gives 3 + 1 = 4.
  uint64_t v = ((uint64_t{1} << zeros) - 1) + suffix;
  // With 32 leading zeros the value is at least 0xFFFFFFFF, so each such code comes back as
  // 0xFFFFFFFE. The longest code with 31 zeros reaches exactly that number and still fits.
  return v > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(v);
}

uint32_t UeV(BIT_STREAM* bs) { return GetEgBitString32Bit(bs); }

// Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2. The 64-bit steps
// keep k + 1 and the negation in range.
int32_t SeV32bit(BIT_STREAM* bs) {
  uint32_t k = GetEgBitString32Bit(bs);
  int64_t v = (k & 1) ? (static_cast<int64_t>(k) + 1) / 2 : -(static_cast<int64_t>(k) / 2);
  return static_cast<int32_t>(v);
}

int32_t SeV(BIT_STREAM* bs) { return SeV32bit(bs); }

// Tells payload from the closing stop bit. More than eight bits left means data; otherwise the
// rest is compared with a single 1 followed by zeros. With three bits left, 100 (4) is the trailer
// and 101 is data. DecodePps uses it to see whether the optional tail is there.
bool MoreRbspData(const BIT_STREAM* bs) {
  uint32_t left = BitsLeft(bs);
  if (left == 0) return false;
  if (left > 8) return true;
  uint32_t rest = BsShowBits(bs, static_cast<int>(left));
  return rest != TRAILING_BITS[left];
}

// Scaling list syntax: delta-coded modulo 256, stored through the zig-zag scan.
void ScalingList(BIT_STREAM* bs, uint8_t* list, int size, uint8_t* useDefault) {
  int last = 8, next = 8;
  const uint8_t* scan = size == 16 ? AC_ZIGZAG_SCAN_4X4 : AC_ZIGZAG_SCAN_8X8;
  *useDefault = 0;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 no more deltas are read and the last value fills the rest of the list. Deltas
    // 4 and -12 turn the starting 8 into 12 and then 0, so every entry is 12. A zero on the very
    // first entry sets useDefault, which then stays set because this branch is not entered again.
    if (next != 0) {
      // delta_scale is -128..127; a longer code must not overflow the sum.
      const int64_t delta = SeV(bs);
      // The second modulo brings negative sums back into 0..255: 8 with a delta of -10 gives 254.
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
      *useDefault = (j == 0 && next == 0);
    }
    int v = next == 0 ? last : next;
    list[scan[j]] = static_cast<uint8_t>(v);
    last = v;
  }
}

// ----------------------------------------------------------------- records

struct SEQ_PARAM_SET {
  int profile_idc;
  int constraint_set0_flag, constraint_set1_flag, constraint_set2_flag;
  int level_idc;
  int seq_parameter_set_id;
  int chroma_format_idc;
  int bit_depth_luma_minus8, bit_depth_chroma_minus8;
  int qpprime_y_zero_transform_bypass_flag;
  int seq_scaling_matrix_present_flag;
  int seq_scaling_list_present_flag[8];
  uint8_t scaling4x4[6][16];
  uint8_t scaling8x8[2][64];
  uint8_t useDefault4x4[6], useDefault8x8[2];
  int log2_max_frame_num_minus4;
  int pic_order_cnt_type;
  int log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int num_ref_frames_in_pic_order_cnt_cycle;
  int32_t offset_for_ref_frame[255];
  int max_num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  int pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
  int frame_mbs_only_flag, mb_adaptive_frame_field_flag, direct_8x8_inference_flag;
  int frame_cropping_flag;
  int crop_left, crop_right, crop_top, crop_bottom;
  int vui_parameters_present_flag;
};

struct PIC_PARAM_SET {
  int pic_parameter_set_id, seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int bottom_field_pic_order_in_frame_present_flag;
  int num_slice_groups_minus1;
  int num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1;
  int weighted_pred_flag, weighted_bipred_idc;
  int pic_init_qp_minus26, pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int deblocking_filter_control_present_flag, constrained_intra_pred_flag, redundant_pic_cnt_present_flag;
  int transform_8x8_mode_flag, pic_scaling_matrix_present_flag;
  uint8_t scaling4x4[6][16];
  uint8_t scaling8x8[2][64];
  // Entries 0 to 5 go with the 4x4 lists, 6 and 7 with the 8x8 lists.
  uint8_t useDefault[8];
  int second_chroma_qp_index_offset;
};

// One marking command. Which operands carry a value depends on op; DecRefPicMarking zeroes the
// others.
struct MMCO {
  int op, difference_of_pic_nums_minus1, long_term_pic_num, long_term_frame_idx, max_long_term_frame_idx_plus1;
};

struct REORDER {
  int idc, abs_diff_pic_num_minus1, long_term_pic_num;
};

struct SLICE_HEADER {
  int first_mb_in_slice;
  // slice_type is the raw value modulo 5, so 0 and 5 both mean P, and 2 and 7 both mean I.
  int slice_type_raw, slice_type;
  int pic_parameter_set_id;
  int frame_num;
  int pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  int redundant_pic_cnt;
  int num_ref_idx_active_override_flag;
  int num_ref_idx_l0_active_minus1, num_ref_idx_l1_active_minus1;
  int ref_pic_list_modification_flag_l0;
  int numReorder;
  // The closing idc 3 takes an entry here too, although numReorder does not count it.
  REORDER reorder[kMaxReorder + 2];
  int no_output_of_prior_pics_flag, long_term_reference_flag;
  int adaptive_ref_pic_marking_mode_flag;
  int numMmco;
  MMCO mmco[kMaxMmco];
  int cabac_init_idc;
  int slice_qp_delta, qp;
  int disable_deblocking_filter_idc, slice_alpha_c0_offset_div2, slice_beta_offset_div2;
};

// Flag bits of a picture record.
constexpr int kOutputDone = 1;
constexpr int kNotNeeded = 2;
// A record can be reused only with both bits set: its picture has been output and no later picture
// refers to it.
constexpr int kFree = kOutputDone | kNotNeeded;

struct PICTRUE_DATA {
  int refState;       // 3: used for reference
  int longTermState;  // 3: long-term
  int flags;
  // Taken from nal_ref_idc when the picture starts; refState follows only when StorePicInDpb has
  // done the marking.
  int isRef;
  int isLongTerm;
  // The value reported to the caller for a reference. Unmarking a picture leaves it in place.
  int32_t listPoc;
  int picNum;
  int longTermPicNum;
  int width, height;
  int frameNum;
  int frameNumWrap;
  int longTermFrameIdx;
  int32_t poc;
};

struct DPB {
  int size;
  PICTRUE_DATA* pics[kMaxDpb];
};

// What the current slice derives for its picture order.
struct POC_STATE {
  int32_t poc, top, bottom;
  int32_t prevPoc;
  int32_t prevPicOrderCntMsb, prevPicOrderCntLsb, picOrderCntMsb;
  int32_t frameNumOffset, prevFrameNumOffset;
  int32_t absFrameNum, picOrderCntCycleCnt, frameNumInPicOrderCntCycle;
  int32_t expectedDeltaPerPicOrderCntCycle, expectedPicOrderCnt;
};

struct COMMON_OBJ {
  int forbidden_zero_bit, nal_ref_idc, nal_unit_type;
  DPB* dpb;
  PICTRUE_DATA* cur;
  int maxFrameNum;
  int maxPicOrderCntLsb;
  int numSliceGroups;
  // Number of the last reference picture, against which gaps are judged. prevFrameNum belongs to
  // the last picture of either kind and serves the wrap test of POC types 1 and 2.
  int prevRefFrameNum;
  int prevFrameNum;
  int frameNum;
  int maxLongTermFrameIdx;
  // Set by an IDR or by MMCO 5 and cleared by GetDecodeOutput once the earlier pictures have left.
  // While it is set, H264DecodeSliceNal returns 1 without taking a new picture, and the call only
  // moves output along.
  int idrOrMmco5;
  // How the stream numbers its non-reference pictures: the same frame_num as the reference before
  // them, or one more. FrameNumCheck learns this from the stream, and an IDR starts the learning
  // afresh.
  int sameNumMode, nextNumMode;
  int pictures;  // pictures accepted so far
  // A reference frame went missing: every picture up to the next IDR may
  // depend on it, and frame_num wraps, so no later number can mend the gap.
  int chainBroken;
};

struct STREAM_REC {
  IOV264DRefOutArgs out;
};

struct DECODER_OBJECT {
  uint64_t channel;
  uint32_t valid;
  IOV264D_LOG log;
  BIT_STREAM bs;
  COMMON_OBJ com;
  POC_STATE poc;
  SEQ_PARAM_SET* sps[16];
  PIC_PARAM_SET* pps[16];
  SEQ_PARAM_SET* activeSps;
  PIC_PARAM_SET* activePps;
  int spsDecoded, ppsDecoded;
  MEM_MANAGE mm;
  int mbWidth, mbHeight, mbCount, lumaWidth, lumaHeight, dpbRefFrames;
  // Borrowed pointers to DPB records; the list owns nothing.
  PICTRUE_DATA* list0[kMaxList + 1];
  int list0Len;
  PICTRUE_DATA* list1[1];
  int list1Len;
  SLICE_HEADER sh;
  int slicesSinceSps;
  STREAM_REC stream;
  uint8_t* raw;  // block handed out by MallocFxn
};

// ------------------------------------------------------------- NAL layer

bool FindNalStartCode(const uint8_t* d, uint32_t len, uint32_t from, uint32_t* off, uint32_t* scLen) {
  // Scanning from the left gives 00 00 00 01 to the four-byte test at its first zero, so the
  // leading zero counts as part of the start code and not of the unit before it.
  for (uint32_t i = from; i + 3 <= len; ++i) {
    if (d[i] != 0 || d[i + 1] != 0) continue;
    if (d[i + 2] == 1) {
      *off = i;
      *scLen = 3;
      return true;
    }
    if (i + 4 <= len && d[i + 2] == 0 && d[i + 3] == 1) {
      *off = i;
      *scLen = 4;
      return true;
    }
  }
  return false;
}

int PVAVCDecGetNALType(const uint8_t* nal, uint32_t len, int* type, int* nri, int* forbidden) {
  if (len == 0) return IOV264D_ERR_NAL;
  *forbidden = nal[0] >> 7;
  *nri = (nal[0] >> 5) & 3;
  *type = nal[0] & 0x1F;
  return 0;
}

// Drops each 0x03 that follows two zero bytes; returns the bytes kept. The
// scan jumps from zero byte to zero byte and moves only what follows a drop.
uint32_t EbspToRbsp(uint8_t* buf, uint32_t len) {
  uint32_t r = 0, w = 0, i = 0;
  // Bytes from r on are not yet moved, w is the end of the cleaned output, and i is where the
  // search goes on. For 00 00 03 01 the first two bytes stay, r jumps to 3, and the tail move
  // brings 01 down, so 3 is returned. The search stops two bytes short of the end to keep buf[j +
  // 2] inside.
  while (i + 2 < len) {
    const void* z = std::memchr(buf + i, 0, len - 2 - i);
    if (!z) break;
    uint32_t j = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - buf);
    if (buf[j + 1] == 0 && buf[j + 2] == 3) {
      std::memmove(buf + w, buf + r, j + 2 - r);
      w += j + 2 - r;
      // The zeros before a dropped byte must not count towards the next pair, so the search
      // restarts behind it.
      r = i = j + 3;
    } else {
      i = j + 1;
    }
  }
  if (len > r) {
    std::memmove(buf + w, buf + r, len - r);
    w += len - r;
  }
  return w;
}

// Header byte taken apart, payload cleaned, reader started after the header.
int StartPayload(DECODER_OBJECT* d, uint8_t* nal, uint32_t len) {
  int type, nri, forbidden;
  int r = PVAVCDecGetNALType(nal, len, &type, &nri, &forbidden);
  if (r) return r;
  d->com.forbidden_zero_bit = forbidden;
  d->com.nal_ref_idc = nri;
  d->com.nal_unit_type = type;
  // Cleaned in place, so the caller's stream bytes change. len - 1 cannot wrap, because an empty
  // unit was refused above.
  uint32_t n = EbspToRbsp(nal + 1, len - 1);
  BsInit(&d->bs, nal + 1, n);
  return 0;
}

// --------------------------------------------------------- parameter sets

void ReleaseSps(DECODER_OBJECT* d, int id) {
  // The active pointer is dropped before the block is freed, while the two can still be compared.
  if (d->activeSps == d->sps[id]) d->activeSps = nullptr;
  MmFree(&d->mm, d->sps[id]);
  d->sps[id] = nullptr;
}

void ReleasePps(DECODER_OBJECT* d, int id) {
  if (d->activePps == d->pps[id]) d->activePps = nullptr;
  MmFree(&d->mm, d->pps[id]);
  d->pps[id] = nullptr;
}

// Decodes straight into the slot of its id. A refusal after the slot is taken therefore also
// discards an earlier SPS with that id, while a bad profile, level or id leaves it alone. A
// repeated SPS keeps its address, so activeSps then sees the new contents.
int DecodeSps(DECODER_OBJECT* d, int* idOut) {
  BIT_STREAM* bs = &d->bs;
  int profile = static_cast<int>(BsReadNBits(bs, 8));
  if (profile != 66 && profile != 77 && profile != 100) return IOV264D_ERR_PROFILE;
  int c0 = BsRead1Bits(bs), c1 = BsRead1Bits(bs), c2 = BsRead1Bits(bs);
  BsReadNBits(bs, 5);
  int level = static_cast<int>(BsReadNBits(bs, 8));
  if (level > 62) return IOV264D_ERR_LEVEL;
  uint32_t id = UeV(bs);
  if (id > 15) return IOV264D_ERR_SPS;
  if (!d->sps[id]) {
    d->sps[id] = static_cast<SEQ_PARAM_SET*>(MmMalloc(&d->mm, sizeof(SEQ_PARAM_SET), 16));
    if (!d->sps[id]) return IOV264D_ERR_MALLOC;
  }
  SEQ_PARAM_SET* s = d->sps[id];
  std::memset(s, 0, sizeof *s);
  auto fail = [&](int code) {
    ReleaseSps(d, static_cast<int>(id));
    return code;
  };
  s->profile_idc = profile;
  s->constraint_set0_flag = c0;
  s->constraint_set1_flag = c1;
  s->constraint_set2_flag = c2;
  s->level_idc = level;
  s->seq_parameter_set_id = static_cast<int>(id);
  s->chroma_format_idc = 1;
  // Of the three accepted profiles only High (100) codes these fields; the others keep the 4:2:0
  // value set above.
  if (profile == 100) {
    uint32_t cf = UeV(bs);
    uint32_t bdl = UeV(bs), bdc = UeV(bs);
    uint32_t bypass = BsRead1Bits(bs);
    // The rest of the parser counts on 8-bit 4:2:0: two 8x8 scaling lists here, crop units of two
    // samples, and chroma weights in each prediction weight table.
    if (cf != 1 || bdl != 0 || bdc != 0 || bypass != 0) return fail(IOV264D_ERR_SPS);
    s->seq_scaling_matrix_present_flag = BsRead1Bits(bs);
    if (s->seq_scaling_matrix_present_flag) {
      for (int i = 0; i < 8; ++i) {
        s->seq_scaling_list_present_flag[i] = BsRead1Bits(bs);
        if (!s->seq_scaling_list_present_flag[i]) continue;
        if (i < 6)
          ScalingList(bs, s->scaling4x4[i], 16, &s->useDefault4x4[i]);
        else
          ScalingList(bs, s->scaling8x8[i - 6], 64, &s->useDefault8x8[i - 6]);
      }
    }
  }
  uint32_t l2fn = UeV(bs);
  // Holds the frame_num length to between 4 and 16 bits, so the modulus runs from 16 to 65536.
  if (l2fn > 12) return fail(IOV264D_ERR_SPS);
  s->log2_max_frame_num_minus4 = static_cast<int>(l2fn);
  uint32_t pocType = UeV(bs);
  if (pocType > 2) return fail(IOV264D_ERR_SPS);
  s->pic_order_cnt_type = static_cast<int>(pocType);
  if (pocType == 0) {
    uint32_t l2poc = UeV(bs);
    if (l2poc > 12) return fail(IOV264D_ERR_SPS);
    s->log2_max_pic_order_cnt_lsb_minus4 = static_cast<int>(l2poc);
  } else if (pocType == 1) {
    s->delta_pic_order_always_zero_flag = BsRead1Bits(bs);
    s->offset_for_non_ref_pic = SeV32bit(bs);
    s->offset_for_top_to_bottom_field = SeV32bit(bs);
    uint32_t n = UeV(bs);
    if (n == 0) return fail(IOV264D_ERR_SLICE);
    // 255 is the size of offset_for_ref_frame. With at least one entry assured above, DecodePoc
    // can divide by the count.
    if (n > 255) return fail(IOV264D_ERR_SPS);
    s->num_ref_frames_in_pic_order_cnt_cycle = static_cast<int>(n);
    for (uint32_t i = 0; i < n; ++i) s->offset_for_ref_frame[i] = SeV32bit(bs);
  }
  uint32_t refs = UeV(bs);
  // Together with the record for the current picture this keeps the DPB within kMaxDpb.
  if (refs > 16) return fail(IOV264D_ERR_REF_FRAMES);
  s->max_num_ref_frames = static_cast<int>(refs);
  // Read only to keep the bit position. FrameNumCheck treats a gap as a broken chain whether or
  // not the stream permits gaps.
  BsRead1Bits(bs);
  s->gaps_in_frame_num_value_allowed_flag = 0;
  uint32_t w = UeV(bs), h = UeV(bs);
  // Width and height codes may be close to 32 bits, so the sums and the product are taken in 64. A
  // 1920x1088 picture is 120 x 68 = 8160 macroblocks, well under the limit.
  uint64_t wm = uint64_t{w} + 1, hm = uint64_t{h} + 1;
  if (wm < 2 || hm < 2 || wm * hm > 35000) return fail(IOV264D_ERR_PIC_SIZE);
  s->pic_width_in_mbs_minus1 = static_cast<int>(w);
  s->pic_height_in_map_units_minus1 = static_cast<int>(h);
  s->frame_mbs_only_flag = BsRead1Bits(bs);
  // Frame coding only: the slice header parser reads no field flags, and the height counts map
  // units as macroblock rows.
  if (!s->frame_mbs_only_flag) return fail(IOV264D_ERR_INTERLACED);
  s->direct_8x8_inference_flag = BsRead1Bits(bs);
  s->frame_cropping_flag = BsRead1Bits(bs);
  if (s->frame_cropping_flag) {
    uint32_t l = UeV(bs), r = UeV(bs), t = UeV(bs), b = UeV(bs);
    // Crop units are two luma samples each way for 4:2:0 frames.
    if (2 * (uint64_t{l} + r) > wm * 8 || 2 * (uint64_t{t} + b) > hm * 8) return fail(IOV264D_ERR_SPS);
    s->crop_left = static_cast<int>(l);
    s->crop_right = static_cast<int>(r);
    s->crop_top = static_cast<int>(t);
    s->crop_bottom = static_cast<int>(b);
  }
  // Parsing ends here; a VUI body that follows is not read.
  s->vui_parameters_present_flag = BsRead1Bits(bs);
  *idOut = static_cast<int>(id);
  return 0;
}

int DecodeSpsNal(DECODER_OBJECT* d, uint8_t* nal, uint32_t len, int* id) {
  int r = StartPayload(d, nal, len);
  if (r) return r;
  if (d->com.nal_unit_type != 7 || d->com.forbidden_zero_bit) return IOV264D_ERR_NAL;
  r = DecodeSps(d, id);
  if (r == 0) d->slicesSinceSps = 0;
  return r;
}

// Like DecodeSps this writes straight into the slot, so a refusal after that point also discards
// the earlier PPS with the same id. The SPS it names is only range-checked and may arrive later;
// H264DecodeSliceHeaderPart1 looks it up.
int DecodePps(DECODER_OBJECT* d) {
  BIT_STREAM* bs = &d->bs;
  uint32_t id = UeV(bs), spsId = UeV(bs);
  if (id > 15 || spsId > 15) return IOV264D_ERR_PPS;
  if (!d->pps[id]) {
    d->pps[id] = static_cast<PIC_PARAM_SET*>(MmMalloc(&d->mm, sizeof(PIC_PARAM_SET), 16));
    if (!d->pps[id]) return IOV264D_ERR_MALLOC;
  }
  PIC_PARAM_SET* p = d->pps[id];
  std::memset(p, 0, sizeof *p);
  d->activePps = p;
  auto fail = [&](int code) {
    ReleasePps(d, static_cast<int>(id));
    return code;
  };
  p->pic_parameter_set_id = static_cast<int>(id);
  p->seq_parameter_set_id = static_cast<int>(spsId);
  p->entropy_coding_mode_flag = BsRead1Bits(bs);
  p->bottom_field_pic_order_in_frame_present_flag = BsRead1Bits(bs);
  uint32_t groups = UeV(bs);
  uint32_t l0 = UeV(bs), l1 = UeV(bs);
  // More than one slice group would bring map syntax that is not read here, and each later field
  // would be taken from the wrong bits.
  if (groups != 0 || l0 > 31 || l1 > 31) return fail(IOV264D_ERR_PPS);
  p->num_ref_idx_l0_default_active_minus1 = static_cast<int>(l0);
  p->num_ref_idx_l1_default_active_minus1 = static_cast<int>(l1);
  p->weighted_pred_flag = BsRead1Bits(bs);
  p->weighted_bipred_idc = static_cast<int>(BsReadNBits(bs, 2));
  // Weighted prediction changes no reference: P slices read past its table,
  // and B slices are refused on their own.
  if (p->weighted_bipred_idc > 2) return fail(IOV264D_ERR_WEIGHTED);
  p->pic_init_qp_minus26 = SeV(bs);
  p->pic_init_qs_minus26 = SeV(bs);
  p->chroma_qp_index_offset = SeV(bs);
  if (p->pic_init_qp_minus26 < -26 || p->pic_init_qp_minus26 > 25 || p->pic_init_qs_minus26 < -26 ||
      p->pic_init_qs_minus26 > 25 || p->chroma_qp_index_offset < -12 || p->chroma_qp_index_offset > 12)
    return fail(IOV264D_ERR_PPS);
  p->deblocking_filter_control_present_flag = BsRead1Bits(bs);
  p->constrained_intra_pred_flag = BsRead1Bits(bs);
  p->redundant_pic_cnt_present_flag = BsRead1Bits(bs);
  // Set before the early return, because a PPS without the optional tail uses one offset for both
  // chroma planes.
  p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
  if (!MoreRbspData(bs)) return 0;
  p->transform_8x8_mode_flag = BsRead1Bits(bs);
  p->pic_scaling_matrix_present_flag = BsRead1Bits(bs);
  if (p->pic_scaling_matrix_present_flag) {
    for (int i = 0; i < 6 + 2 * p->transform_8x8_mode_flag; ++i) {
      if (!BsRead1Bits(bs)) continue;
      if (i < 6)
        ScalingList(bs, p->scaling4x4[i], 16, &p->useDefault[i]);
      else
        ScalingList(bs, p->scaling8x8[i - 6], 64, &p->useDefault[i]);
    }
  }
  p->second_chroma_qp_index_offset = SeV(bs);
  if (p->second_chroma_qp_index_offset < -12 || p->second_chroma_qp_index_offset > 12) return fail(IOV264D_ERR_PPS);
  return 0;
}

int DecodePpsNal(DECODER_OBJECT* d, uint8_t* nal, uint32_t len) {
  int r = StartPayload(d, nal, len);
  if (r) return r;
  if (d->com.nal_unit_type != 8) return IOV264D_ERR_NAL;
  return DecodePps(d);
}

// ------------------------------------------------------------ DPB

void UnmarkForReference(PICTRUE_DATA* p) {
  p->refState = 0;
  p->longTermState = 0;
  p->isRef = 0;
  p->isLongTerm = 0;
  // Only this bit is added: a picture still waiting for output keeps its record until kOutputDone
  // joins it.
  p->flags |= kNotNeeded;
}

bool IsShortRef(const PICTRUE_DATA* p) { return p->refState == 3 && p->longTermState != 3; }
bool IsLongRef(const PICTRUE_DATA* p) { return p->refState == 3 && p->longTermState == 3; }

void CleanupDpb(DECODER_OBJECT* d) {
  DPB* dpb = d->com.dpb;
  for (int i = 0; i < dpb->size; ++i) {
    if (dpb->pics[i]) UnmarkForReference(dpb->pics[i]);
    MmFree(&d->mm, dpb->pics[i]);
    dpb->pics[i] = nullptr;
  }
  dpb->size = 0;
  // cur pointed to one of the records just freed.
  d->com.cur = nullptr;
}

int InitDpb(DECODER_OBJECT* d, int records) {
  DPB* dpb = d->com.dpb;
  for (int i = 0; i < records; ++i) {
    auto* p = static_cast<PICTRUE_DATA*>(MmMalloc(&d->mm, sizeof(PICTRUE_DATA), 16));
    if (!p) {
      // Counts only the records made so far, so that CleanupDpb frees exactly those.
      dpb->size = i;
      CleanupDpb(d);
      return IOV264D_ERR_MALLOC;
    }
    // A zeroed record would look like a picture waiting for output; these flags make it available.
    p->flags = kFree;
    dpb->pics[i] = p;
  }
  dpb->size = records;
  return 0;
}

int ConfigureSequence(DECODER_OBJECT* d, const SEQ_PARAM_SET* s) {
  int w = s->pic_width_in_mbs_minus1 + 1, h = s->pic_height_in_map_units_minus1 + 1;
  if (w * h > 35000) return IOV264D_ERR_SLICE;
  // Records survive a repeated SPS and are rebuilt only when the picture size or the reference
  // count changes, which drops all references. Height needs no test of its own: equal width and
  // equal product imply it.
  if (d->com.dpb->size == 0 || w * h != d->mbCount || w != d->mbWidth || s->max_num_ref_frames != d->dpbRefFrames) {
    CleanupDpb(d);
    // One record more than the references: the current picture needs one too.
    int records = (s->max_num_ref_frames > 0 ? s->max_num_ref_frames : 1) + 1;
    int r = InitDpb(d, records);
    if (r) {
      d->mbCount = 0;
      return r;
    }
    d->dpbRefFrames = s->max_num_ref_frames;
  }
  d->mbWidth = w;
  d->mbHeight = h;
  d->mbCount = w * h;
  d->lumaWidth = w * 16;
  d->lumaHeight = h * 16;
  return 0;
}

// ------------------------------------------------------------ slice header

struct SliceCtx {
  SLICE_HEADER sh;
  SEQ_PARAM_SET* sps;
  PIC_PARAM_SET* pps;
  int maxFrameNum, maxPocLsb;
  int prevRefFrameNum, prevFrameNum;
  int idr;
  POC_STATE poc;
};

int H264DecodeSliceHeaderPart1(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  uint32_t ppsId = UeV(bs);
  if (ppsId > 15 || !d->pps[ppsId]) return IOV264D_ERR_SLICE;
  PIC_PARAM_SET* pps = d->pps[ppsId];
  SEQ_PARAM_SET* sps = d->sps[pps->seq_parameter_set_id];
  if (!sps) return IOV264D_ERR_SLICE;
  // While slices have followed the last SPS, a slice may not move to a different one. Any SPS that
  // decodes resets the count and allows the change.
  if (d->slicesSinceSps > 0 && d->activeSps && sps != d->activeSps) return IOV264D_ERR_SLICE;
  c->sh.pic_parameter_set_id = static_cast<int>(ppsId);
  c->pps = pps;
  c->sps = sps;
  c->maxFrameNum = 1 << (sps->log2_max_frame_num_minus4 + 4);
  c->sh.frame_num = static_cast<int>(BsReadNBits(bs, sps->log2_max_frame_num_minus4 + 4));
  // Lets decoding begin in mid-stream: a first picture numbered 7 gets 6 as its predecessor, so
  // FrameNumCheck sees no gap.
  if (d->com.pictures == 0 && c->sh.frame_num != 0) c->prevRefFrameNum = c->sh.frame_num - 1;
  return 0;
}

int H264DecodeSliceHeaderPart2(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  if (c->idr) {
    if (c->sh.frame_num != 0) return IOV264D_ERR_SLICE;
    UeV(bs);  // idr_pic_id
  }
  if (c->sps->pic_order_cnt_type == 0) {
    c->maxPocLsb = 1 << (c->sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    c->sh.pic_order_cnt_lsb = static_cast<int>(BsReadNBits(bs, c->sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (c->pps->bottom_field_pic_order_in_frame_present_flag) c->sh.delta_pic_order_cnt_bottom = SeV32bit(bs);
  }
  return 0;
}

int H264DecodeSliceHeaderPart3(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  SLICE_HEADER& sh = c->sh;
  if (c->sps->pic_order_cnt_type == 1 && !c->sps->delta_pic_order_always_zero_flag) {
    sh.delta_pic_order_cnt[0] = SeV32bit(bs);
    if (sh.delta_pic_order_cnt[0] < 0) return IOV264D_ERR_SLICE;
    if (c->pps->bottom_field_pic_order_in_frame_present_flag) sh.delta_pic_order_cnt[1] = SeV32bit(bs);
  }
  if (c->pps->redundant_pic_cnt_present_flag) {
    sh.redundant_pic_cnt = static_cast<int>(UeV(bs));
    // A redundant slice codes a picture again and would otherwise be stored as a new one.
    if (sh.redundant_pic_cnt != 0) return IOV264D_ERR_SLICE;
  }
  sh.num_ref_idx_l0_active_minus1 = c->pps->num_ref_idx_l0_default_active_minus1;
  sh.num_ref_idx_l1_active_minus1 = c->pps->num_ref_idx_l1_default_active_minus1;
  if (sh.slice_type == 0) {
    sh.num_ref_idx_active_override_flag = BsRead1Bits(bs);
    if (sh.num_ref_idx_active_override_flag) {
      uint32_t v = UeV(bs);
      if (v > 31) return IOV264D_ERR_SLICE;
      sh.num_ref_idx_l0_active_minus1 = static_cast<int>(v);
    } else if (sh.num_ref_idx_l0_active_minus1 > 15) {
      return IOV264D_ERR_SLICE;
    }
    // No bound by max_num_ref_frames: weighted prediction lists one picture
    // more than once (with different weights); Part 4 keeps the count to 16.
  }
  return 0;
}

int RefPicListReordering(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  SLICE_HEADER& sh = c->sh;
  sh.numReorder = 0;
  if (sh.slice_type != 0) return 0;
  sh.ref_pic_list_modification_flag_l0 = BsRead1Bits(bs);
  if (!sh.ref_pic_list_modification_flag_l0) return 0;
  // One command for each active entry plus the closing idc 3. With a single active entry, that is
  // one command and the terminator.
  int maxOps = sh.num_ref_idx_l0_active_minus1 + 2;
  for (int i = 0;; ++i) {
    if (i >= maxOps || i >= kMaxReorder + 1) return IOV264D_ERR_SLICE;
    REORDER& r = sh.reorder[i];
    uint32_t idc = UeV(bs);
    if (idc > 3 || (i == 0 && idc == 3)) return IOV264D_ERR_SLICE;
    r.idc = static_cast<int>(idc);
    if (idc == 3) break;
    if (idc < 2) {
      uint32_t v = UeV(bs);
      // This bound makes one wrap correction enough in ReorderRefList: the distance is at most
      // maxFrameNum, so the result is off by no more than one modulus.
      if (v > static_cast<uint32_t>(c->maxFrameNum - 1)) return IOV264D_ERR_SLICE;
      r.abs_diff_pic_num_minus1 = static_cast<int>(v);
    } else {
      r.long_term_pic_num = static_cast<int>(UeV(bs));
    }
    sh.numReorder = i + 1;
    if (bs->overrun) return IOV264D_ERR_SLICE;
  }
  return 0;
}

// pred_weight_table of a P slice (4:2:0, so chroma weights are present): read
// to move past it; its values are only range-checked.
int PredWeightTable(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  const uint32_t lumaDenom = UeV(bs);
  const uint32_t chromaDenom = UeV(bs);
  if (lumaDenom > 7 || chromaDenom > 7) return IOV264D_ERR_SLICE;
  const auto inRange = [](int32_t v) { return v >= -128 && v <= 127; };
  // One entry for each active reference, so Part 3 must have settled the count first; a wrong
  // count would shift every field read after the table.
  for (int i = 0; i <= c->sh.num_ref_idx_l0_active_minus1; ++i) {
    if (BsRead1Bits(bs)) {
      const int32_t w = SeV(bs);
      const int32_t o = SeV(bs);
      if (!inRange(w) || !inRange(o)) return IOV264D_ERR_SLICE;
    }
    if (BsRead1Bits(bs)) {
      for (int k = 0; k < 2; ++k) {
        const int32_t w = SeV(bs);
        const int32_t o = SeV(bs);
        if (!inRange(w) || !inRange(o)) return IOV264D_ERR_SLICE;
      }
    }
    if (bs->overrun) return IOV264D_ERR_SLICE;
  }
  return 0;
}

int DecRefPicMarking(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  SLICE_HEADER& sh = c->sh;
  sh.numMmco = 0;
  if (c->idr) {
    sh.no_output_of_prior_pics_flag = BsRead1Bits(bs);
    sh.long_term_reference_flag = BsRead1Bits(bs);
    return 0;
  }
  sh.adaptive_ref_pic_marking_mode_flag = BsRead1Bits(bs);
  if (!sh.adaptive_ref_pic_marking_mode_flag) return 0;
  for (int i = 0;; ++i) {
    // Leaves room in mmco for the closing op 0, which is written to an entry as well.
    if (i >= kMaxMmco - 1) return IOV264D_ERR_SLICE;
    MMCO& m = sh.mmco[i];
    std::memset(&m, 0, sizeof m);
    uint32_t op = UeV(bs);
    if (op > 6 || bs->overrun) return IOV264D_ERR_SLICE;
    m.op = static_cast<int>(op);
    if (op == 0) break;
    // Ops 1 and 3 name a short-term picture by its distance, op 2 a long-term one by number; 3 and
    // 6 assign a long-term index, and 4 sets the index limit. Op 5 has no operand.
    if (op == 1 || op == 3) m.difference_of_pic_nums_minus1 = static_cast<int>(UeV(bs));
    if (op == 2) m.long_term_pic_num = static_cast<int>(UeV(bs));
    if (op == 3 || op == 6) m.long_term_frame_idx = static_cast<int>(UeV(bs));
    if (op == 4) m.max_long_term_frame_idx_plus1 = static_cast<int>(UeV(bs));
    sh.numMmco = i + 1;
  }
  return 0;
}

int H264DecodeSliceHeaderPart4(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  SLICE_HEADER& sh = c->sh;
  if (sh.num_ref_idx_l0_active_minus1 > 15 || sh.num_ref_idx_l1_active_minus1 > 15) return IOV264D_ERR_SLICE;
  int r = RefPicListReordering(d, c);
  if (r) return r;
  if (c->pps->weighted_pred_flag && sh.slice_type == 0) {
    r = PredWeightTable(d, c);
    if (r) return r;
  }
  // Marking syntax exists only in reference pictures. Reading it in others would use up the bits
  // of the QP field.
  if (d->com.nal_ref_idc != 0) {
    r = DecRefPicMarking(d, c);
    if (r) return r;
  }
  if (c->pps->entropy_coding_mode_flag && sh.slice_type == 0) {
    uint32_t v = UeV(bs);
    if (v > 2) return IOV264D_ERR_SLICE;
    sh.cabac_init_idc = static_cast<int>(v);
  }
  sh.slice_qp_delta = SeV(bs);
  // A PPS value of 2 and a slice delta of -3 give 26 + 2 - 3 = 25. The sum is 64-bit because the
  // delta has not been range-checked yet.
  int64_t qp = 26 + int64_t{c->pps->pic_init_qp_minus26} + sh.slice_qp_delta;
  if (qp < 0 || qp > 51) return IOV264D_ERR_SLICE;
  sh.qp = static_cast<int>(qp);
  return 0;
}

int H264DecodeSliceHeaderPart5(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  SLICE_HEADER& sh = c->sh;
  if (!c->pps->deblocking_filter_control_present_flag) return 0;
  uint32_t idc = UeV(bs);
  if (idc > 2) return IOV264D_ERR_SLICE;
  sh.disable_deblocking_filter_idc = static_cast<int>(idc);
  // Value 1 turns the filter off, and then the stream carries no offsets.
  if (idc != 1) {
    sh.slice_alpha_c0_offset_div2 = SeV(bs);
    sh.slice_beta_offset_div2 = SeV(bs);
    if (sh.slice_alpha_c0_offset_div2 < -6 || sh.slice_alpha_c0_offset_div2 > 6 || sh.slice_beta_offset_div2 < -6 ||
        sh.slice_beta_offset_div2 > 6)
      return IOV264D_ERR_SLICE;
  }
  return 0;
}

void DecodePoc(DECODER_OBJECT* d, SliceCtx* c) {
  const SEQ_PARAM_SET* s = c->sps;
  const SLICE_HEADER& sh = c->sh;
  POC_STATE& p = c->poc;
  int nri = d->com.nal_ref_idc;
  if (s->pic_order_cnt_type == 0) {
    if (c->idr) {
      p.prevPicOrderCntMsb = 0;
      p.prevPicOrderCntLsb = 0;
    }
    int32_t lsb = sh.pic_order_cnt_lsb, prevLsb = p.prevPicOrderCntLsb, max = c->maxPocLsb;
    // The low bits wrapped if they jumped by about half their range. With max 16, going from 14 to
    // 2 adds 16 to the high part, so from a high part of 0 the POC is 18; going from 2 to 14
    // subtracts 16 and gives -2.
    if (lsb < prevLsb && prevLsb - lsb >= max / 2)
      p.picOrderCntMsb = p.prevPicOrderCntMsb + max;
    else if (lsb > prevLsb && lsb - prevLsb > max / 2)
      p.picOrderCntMsb = p.prevPicOrderCntMsb - max;
    else
      p.picOrderCntMsb = p.prevPicOrderCntMsb;
    p.top = p.picOrderCntMsb + lsb;
    p.bottom = p.top + sh.delta_pic_order_cnt_bottom;
  } else {
    // A falling frame_num means the counter wrapped: 15 followed by 0 with a modulus of 16 adds
    // 16, so the offset plus frame_num keeps rising.
    if (c->idr)
      p.frameNumOffset = 0;
    else if (c->prevFrameNum > sh.frame_num)
      p.frameNumOffset = p.prevFrameNumOffset + c->maxFrameNum;
    else
      p.frameNumOffset = p.prevFrameNumOffset;
    if (s->pic_order_cnt_type == 1) {
      int cycle = s->num_ref_frames_in_pic_order_cnt_cycle;
      p.absFrameNum = cycle != 0 ? p.frameNumOffset + sh.frame_num : 0;
      // A non-reference picture counts from the reference before it; its own offset is added
      // further down.
      if (nri == 0 && p.absFrameNum > 0) --p.absFrameNum;
      p.expectedDeltaPerPicOrderCntCycle = 0;
      for (int i = 0; i < cycle; ++i) p.expectedDeltaPerPicOrderCntCycle += s->offset_for_ref_frame[i];
      if (p.absFrameNum > 0) {
        // With offsets 2 and 4 a cycle adds 6. For absFrameNum 4 one full cycle is done and the
        // position within the next is 1, so the expected count is 6 + 2 + 4 = 12.
        p.picOrderCntCycleCnt = (p.absFrameNum - 1) / cycle;
        p.frameNumInPicOrderCntCycle = (p.absFrameNum - 1) % cycle;
        p.expectedPicOrderCnt = p.picOrderCntCycleCnt * p.expectedDeltaPerPicOrderCntCycle;
        for (int i = 0; i <= p.frameNumInPicOrderCntCycle; ++i) p.expectedPicOrderCnt += s->offset_for_ref_frame[i];
      } else {
        p.expectedPicOrderCnt = 0;
      }
      if (nri == 0) p.expectedPicOrderCnt += s->offset_for_non_ref_pic;
      p.top = p.expectedPicOrderCnt + sh.delta_pic_order_cnt[0];
      p.bottom = p.top + s->offset_for_top_to_bottom_field + sh.delta_pic_order_cnt[1];
    } else {
      // Type 2 outputs in decoding order: at offset 0, frame_num 3 gives 6 for a reference and 5
      // for a non-reference picture, which places the latter just before.
      int32_t v = c->idr ? 0 : (nri == 0 ? 2 * (p.frameNumOffset + sh.frame_num) - 1 : 2 * (p.frameNumOffset + sh.frame_num));
      p.top = p.bottom = v;
    }
  }
  p.poc = p.top < p.bottom ? p.top : p.bottom;
}

int FrameNumCheck(DECODER_OBJECT* d, SliceCtx* c) {
  COMMON_OBJ& com = d->com;
  int fn = c->sh.frame_num;
  // The numbering habit is learnt from a non-reference picture that directly follows the last one
  // in output order, a POC step of 1 or 2. Once either mode is set, this is not tried again.
  if (com.nal_ref_idc == 0 && !com.sameNumMode && !com.nextNumMode) {
    int32_t step = c->poc.poc - d->poc.prevPoc;
    if (com.pictures > 0 && (step == 1 || step == 2)) {
      if (fn == c->prevRefFrameNum)
        com.sameNumMode = 1;
      else if (fn == (c->prevRefFrameNum + 1) % c->maxFrameNum)
        com.nextNumMode = 1;
    }
  }
  // An IDR depends on nothing before it, so it passes even when the chain is broken.
  if (c->idr) return 0;
  if (com.chainBroken) return IOV264D_ERR_FRAME_GAP;
  // A list that opens with a long-term picture does not rest on the previous frame, so a jump in
  // frame_num is let through.
  bool listLongTerm = c->sh.numReorder > 0 && c->sh.reorder[0].idc == 2;
  // With a modulus of 16 and a last reference numbered 15, both 15 and 0 continue the chain, while
  // 1 means frame 0 is missing.
  bool gap = !listLongTerm && fn != c->prevRefFrameNum && fn != (c->prevRefFrameNum + 1) % c->maxFrameNum;
  // Where non-reference pictures repeat the number of their reference, one that is a step ahead
  // shows that a reference was lost, although the plain gap test would accept it.
  if (gap || (com.sameNumMode && com.nal_ref_idc == 0 && fn != c->prevRefFrameNum)) {
    com.chainBroken = 1;
    return IOV264D_ERR_FRAME_GAP;
  }
  return 0;
}

int H264DecodeSliceHeader(DECODER_OBJECT* d, SliceCtx* c) {
  BIT_STREAM* bs = &d->bs;
  SLICE_HEADER& sh = c->sh;
  uint32_t first = UeV(bs);
  // Only the first slice of a picture is followed; others leave here, before POC and frame_num are
  // looked at.
  if (first != 0) return IOV264D_NOT_FIRST_SLICE;
  uint32_t st = UeV(bs);
  // Types 1 and 6 are B slices and get a code of their own, so the caller can tell an unsupported
  // stream from a damaged one. Types 3, 4, 8 and 9 fall to the next test.
  if (st <= 9 && st % 5 == 1) return IOV264D_ERR_B_SLICE;
  if (st > 9 || (st % 5 != 0 && st % 5 != 2)) return IOV264D_ERR_SLICE;
  sh.slice_type_raw = static_cast<int>(st);
  sh.slice_type = static_cast<int>(st % 5);
  int r;
  // Each part goes on from the bit where the one before stopped, and Part 1 supplies the sps and
  // pps the others use, so the order is fixed. The first nonzero code ends the chain.
  if ((r = H264DecodeSliceHeaderPart1(d, c)) || (r = H264DecodeSliceHeaderPart2(d, c)) ||
      (r = H264DecodeSliceHeaderPart3(d, c)) || (r = H264DecodeSliceHeaderPart4(d, c)) ||
      (r = H264DecodeSliceHeaderPart5(d, c)))
    return r;
  if (bs->overrun) return IOV264D_ERR_SLICE;
  DecodePoc(d, c);
  // Stored ahead of the frame_num check, so that IOV264DRefDecode can report number and POC for a
  // frame refused there.
  d->com.frameNum = sh.frame_num;
  d->poc.poc = c->poc.poc;
  r = FrameNumCheck(d, c);
  if (r) return r;
  // Comes last because it may empty the DPB, which a refused frame must not do.
  return ConfigureSequence(d, c->sps);
}

// ------------------------------------------------------------ list 0

void RefListInit(DECODER_OBJECT* d, const SliceCtx* c) {
  DPB* dpb = d->com.dpb;
  int curFn = c->sh.frame_num;
  for (int i = 0; i < dpb->size; ++i) {
    PICTRUE_DATA* p = dpb->pics[i];
    if (p == d->com.cur || !IsShortRef(p)) continue;
    // Pictures numbered above the current one date from before the wrap. With a modulus of 16 and
    // current frame 1, frame 15 becomes -1 and sorts behind frame 0.
    p->frameNumWrap = p->frameNum > curFn ? p->frameNum - c->maxFrameNum : p->frameNum;
    p->picNum = p->frameNumWrap;
  }
  for (int i = 0; i < dpb->size; ++i) {
    PICTRUE_DATA* p = dpb->pics[i];
    if (p != d->com.cur && IsLongRef(p)) p->longTermPicNum = p->longTermFrameIdx;
  }
  d->list0Len = 0;
  d->list1Len = 0;
  if (c->sh.slice_type != 0) return;
  PICTRUE_DATA* st[kMaxDpb];
  PICTRUE_DATA* lt[kMaxDpb];
  int ns = 0, nl = 0;
  for (int i = 0; i < dpb->size; ++i) {
    PICTRUE_DATA* p = dpb->pics[i];
    if (p == d->com.cur) continue;
    if (IsShortRef(p)) st[ns++] = p;
    else if (IsLongRef(p)) lt[nl++] = p;
  }
  // SortPicByPicNum (descending) and LongTermStoreByFrameNum (ascending); tiny lists.
  for (int i = 1; i < ns; ++i)
    for (int j = i; j > 0 && st[j]->picNum > st[j - 1]->picNum; --j) std::swap(st[j], st[j - 1]);
  for (int i = 1; i < nl; ++i)
    for (int j = i; j > 0 && lt[j]->longTermPicNum < lt[j - 1]->longTermPicNum; --j) std::swap(lt[j], lt[j - 1]);
  int n = 0;
  // Short-term pictures come first, nearest number first, then long-term ones by index: numbers 3,
  // 5, 4 and long-term index 0 give 5, 4, 3 and then the long-term picture.
  for (int i = 0; i < ns; ++i) d->list0[n++] = st[i];
  for (int i = 0; i < nl; ++i) d->list0[n++] = lt[i];
  int active = c->sh.num_ref_idx_l0_active_minus1 + 1;
  // Pictures cut off here can still be brought in by a reordering command, which searches the DPB
  // and not this list.
  d->list0Len = n < active ? n : active;
}

// Relies on picNum as RefListInit set it for this slice. When nothing matches, ReorderRefList
// refuses the slice, while the marking commands just do nothing to that picture.
PICTRUE_DATA* GetShortTermPic(DECODER_OBJECT* d, int picNum) {
  for (int i = 0; i < d->com.dpb->size; ++i) {
    PICTRUE_DATA* p = d->com.dpb->pics[i];
    if (p != d->com.cur && IsShortRef(p) && p->picNum == picNum) return p;
  }
  return nullptr;
}

PICTRUE_DATA* GetLongTermPic(DECODER_OBJECT* d, int ltpn) {
  for (int i = 0; i < d->com.dpb->size; ++i) {
    PICTRUE_DATA* p = d->com.dpb->pics[i];
    if (p != d->com.cur && IsLongRef(p) && p->longTermPicNum == ltpn) return p;
  }
  return nullptr;
}

// Inserts pic at idx and drops its later duplicate; the list keeps `active` slots.
void ReorderList(DECODER_OBJECT* d, PICTRUE_DATA* pic, int* idx, int active) {
  PICTRUE_DATA* tmp[kMaxList + 1] = {};
  for (int i = 0; i < active; ++i) tmp[i] = i < d->list0Len ? d->list0[i] : nullptr;
  // The spare slot at index active catches the entry pushed out. Moving C to the front of A B C
  // first gives C A B C, and the loop below then removes the second C.
  for (int i = active; i > *idx; --i) tmp[i] = tmp[i - 1];
  tmp[(*idx)++] = pic;
  int n = *idx;
  // Only entries behind the new one are compared, so a picture placed by an earlier command stays
  // and may be listed twice.
  for (int i = *idx; i <= active; ++i)
    if (tmp[i] != pic) tmp[n++] = tmp[i];
  int len = 0;
  while (len < active && tmp[len]) ++len;
  for (int i = 0; i < len; ++i) d->list0[i] = tmp[i];
  d->list0Len = len;
}

int ReorderRefList(DECODER_OBJECT* d, const SliceCtx* c) {
  const SLICE_HEADER& sh = c->sh;
  int active = sh.num_ref_idx_l0_active_minus1 + 1;
  // Each short-term command counts from the picture named by the one before it; the first counts
  // from the current frame.
  int pred = sh.frame_num, idx = 0;
  for (int i = 0; i < sh.numReorder && i < kMaxReorder; ++i) {
    const REORDER& r = sh.reorder[i];
    PICTRUE_DATA* pic;
    if (r.idc < 2) {
      int abs = r.abs_diff_pic_num_minus1 + 1;
      int noWrap;
      if (r.idc == 0) {
        noWrap = pred - abs;
        if (noWrap < 0) noWrap += c->maxFrameNum;
      } else {
        noWrap = pred + abs;
        if (noWrap >= c->maxFrameNum) noWrap -= c->maxFrameNum;
      }
      pred = noWrap;
      // Turns the wrapped number back into the form RefListInit stored. With a modulus of 16,
      // current frame 1 and a distance of 2, the result is -1, wrapped to 15, and here -1 again,
      // which finds frame 15.
      int picNum = noWrap > sh.frame_num ? noWrap - c->maxFrameNum : noWrap;
      pic = GetShortTermPic(d, picNum);  // ReorderShortTerm
    } else {
      pic = GetLongTermPic(d, r.long_term_pic_num);  // ReorderLongTerm
    }
    if (!pic) return IOV264D_ERR_SLICE;
    ReorderList(d, pic, &idx, active);
  }
  return 0;
}

// ------------------------------------------------------------ marking

void UnmarkLongTermFrameForReferenceByFrameIdx(DECODER_OBJECT* d, int idx, PICTRUE_DATA* keep) {
  for (int i = 0; i < d->com.dpb->size; ++i) {
    PICTRUE_DATA* p = d->com.dpb->pics[i];
    // Clearing the previous holder first leaves a long-term index with one owner; keep is the
    // picture about to receive it.
    if (p != keep && p != d->com.cur && IsLongRef(p) && p->longTermFrameIdx == idx) UnmarkForReference(p);
  }
}

void MakeLongTerm(PICTRUE_DATA* p, int idx) {
  p->refState = 3;
  p->longTermState = 3;
  p->isRef = 1;
  p->isLongTerm = 1;
  p->longTermFrameIdx = idx;
  // For frames the long-term number equals the index. Setting it here lets a later command of the
  // same slice find the picture.
  p->longTermPicNum = idx;
}

// From current number 5, a coded difference of 1 names picture 5 - (1 + 1) = 3.
void MemMgrCtrlOp1(DECODER_OBJECT* d, const MMCO& m, int curPicNum) {
  PICTRUE_DATA* p = GetShortTermPic(d, curPicNum - (m.difference_of_pic_nums_minus1 + 1));
  if (p) UnmarkForReference(p);
}

void MemMgrCtrlOp2(DECODER_OBJECT* d, const MMCO& m) {
  PICTRUE_DATA* p = GetLongTermPic(d, m.long_term_pic_num);
  if (p) UnmarkForReference(p);
}

void MemMgrCtrlOp3(DECODER_OBJECT* d, const MMCO& m, int curPicNum) {
  PICTRUE_DATA* p = GetShortTermPic(d, curPicNum - (m.difference_of_pic_nums_minus1 + 1));
  UnmarkLongTermFrameForReferenceByFrameIdx(d, m.long_term_frame_idx, p);
  if (p) MakeLongTerm(p, m.long_term_frame_idx);
}

void MemMgrCtrlOp4(DECODER_OBJECT* d, const MMCO& m) {
  // A coded 0 gives a limit of -1, which is below index 0, so long-term pictures from index 0 up
  // are all released.
  d->com.maxLongTermFrameIdx = m.max_long_term_frame_idx_plus1 - 1;
  for (int i = 0; i < d->com.dpb->size; ++i) {
    PICTRUE_DATA* p = d->com.dpb->pics[i];
    if (p != d->com.cur && IsLongRef(p) && p->longTermFrameIdx > d->com.maxLongTermFrameIdx) UnmarkForReference(p);
  }
}

void MemMgrCtrlOp5(DECODER_OBJECT* d, SliceCtx* c) {
  for (int i = 0; i < d->com.dpb->size; ++i) {
    PICTRUE_DATA* p = d->com.dpb->pics[i];
    if (p != d->com.cur && p->refState == 3) UnmarkForReference(p);
  }
  d->com.maxLongTermFrameIdx = -1;
  // The picture counts as frame 0 with POC 0 from here on.
  int32_t m = c->poc.poc;
  // Both fields move by the same amount, so their distance stays: 20 and 21 become 0 and 1. The
  // new top later seeds the POC of the next picture.
  c->poc.top -= m;
  c->poc.bottom -= m;
  c->poc.poc = 0;
  d->com.cur->poc = d->com.cur->listPoc = 0;
  d->com.cur->frameNum = 0;
  d->com.idrOrMmco5 = 1;
}

void MemMgrCtrlOp6(DECODER_OBJECT* d, const MMCO& m) {
  UnmarkLongTermFrameForReferenceByFrameIdx(d, m.long_term_frame_idx, nullptr);
  // The current picture becomes long-term at once, and StorePicInDpb then leaves its state alone.
  MakeLongTerm(d->com.cur, m.long_term_frame_idx);
}

int AdaptiveMemoryMarking(DECODER_OBJECT* d, SliceCtx* c) {
  int curPicNum = c->sh.frame_num;
  for (int i = 0; i < c->sh.numMmco; ++i) {
    const MMCO& m = c->sh.mmco[i];
    switch (m.op) {
      case 1: MemMgrCtrlOp1(d, m, curPicNum); break;
      case 2: MemMgrCtrlOp2(d, m); break;
      case 3: MemMgrCtrlOp3(d, m, curPicNum); break;
      case 4: MemMgrCtrlOp4(d, m); break;
      case 5: MemMgrCtrlOp5(d, c); break;
      case 6: MemMgrCtrlOp6(d, m); break;
      default: break;
    }
  }
  return 0;
}

int SlidingWindowProcess(DECODER_OBJECT* d) {
  // A declared count of 0 is taken as 1, just as ConfigureSequence does when it sizes the DPB.
  int maxRefs = d->activeSps->max_num_ref_frames > 0 ? d->activeSps->max_num_ref_frames : 1;
  // Releases pictures until one place is free for the current one, which is not counted itself.
  // With a limit of 4 and four references held, one goes.
  for (;;) {
    int count = 0;
    PICTRUE_DATA* oldestShort = nullptr;
    PICTRUE_DATA* oldestLong = nullptr;
    for (int i = 0; i < d->com.dpb->size; ++i) {
      PICTRUE_DATA* p = d->com.dpb->pics[i];
      if (p == d->com.cur || p->refState != 3) continue;
      ++count;
      if (IsShortRef(p)) {
        if (!oldestShort || p->frameNumWrap < oldestShort->frameNumWrap) oldestShort = p;
      } else if (!oldestLong || p->frameNumWrap < oldestLong->frameNumWrap) {
        oldestLong = p;
      }
    }
    if (count < maxRefs) return 0;
    // A long-term picture is given up only when no short-term one is left.
    PICTRUE_DATA* victim = oldestShort ? oldestShort : oldestLong;
    if (!victim) return IOV264D_ERR_SLICE;
    UnmarkForReference(victim);
  }
}

int StorePicInDpb(DECODER_OBJECT* d, SliceCtx* c) {
  PICTRUE_DATA* cur = d->com.cur;
  if (c->idr) {
    for (int i = 0; i < d->com.dpb->size; ++i) {
      PICTRUE_DATA* p = d->com.dpb->pics[i];
      if (p == cur) continue;
      UnmarkForReference(p);
      if (c->sh.no_output_of_prior_pics_flag) p->flags = kFree;
    }
    if (c->sh.long_term_reference_flag) {
      MakeLongTerm(cur, 0);
      d->com.maxLongTermFrameIdx = 0;
    } else {
      d->com.maxLongTermFrameIdx = -1;
    }
    d->com.idrOrMmco5 = 1;
  } else if (cur->isRef) {
    if (c->sh.adaptive_ref_pic_marking_mode_flag) AdaptiveMemoryMarking(d, c);
    // Runs after explicit commands as well, and returns at once if those already made room.
    int r = SlidingWindowProcess(d);
    if (r) return r;
  }
  // MakeLongTerm has already set the state of a long-term picture; any other becomes a short-term
  // reference or none.
  if (cur->longTermState != 3) cur->refState = cur->isRef ? 3 : 0;
  return 0;
}

// ------------------------------------------------------------ output

int GetDecodeOutput(DECODER_OBJECT* d, int* index) {
  DPB* dpb = d->com.dpb;
  PICTRUE_DATA* cur = d->com.cur;
  bool drain = d->com.idrOrMmco5 != 0;  // earlier pictures leave first
  int best = -1, waiting = 0, curIdx = -1;
  for (int i = 0; i < dpb->size; ++i) {
    PICTRUE_DATA* p = dpb->pics[i];
    if (p == cur) curIdx = i;
    if (p->flags & kOutputDone) continue;
    if (p != cur) ++waiting;
    if (p == cur && drain) continue;
    // The picture with the lowest POC leaves first. While draining, the current one is passed
    // over, since its count has started afresh and would put it ahead of older pictures.
    if (best < 0 || p->poc < dpb->pics[best]->poc) best = i;
  }
  // An IDR has already released the older records, so nothing waits and the flag falls in the same
  // call. After MMCO 5, a single waiting picture is the one leaving now.
  if (drain && waiting <= (d->com.nal_unit_type == 5 ? 0 : 1)) d->com.idrOrMmco5 = 0;
  if (best < 0) best = curIdx;
  if (best < 0) return IOV264D_ERR_SLICE;
  dpb->pics[best]->flags |= kOutputDone;
  *index = best;
  return 0;
}

// ------------------------------------------------------------ slice NAL

int H264DecodeSliceNal(DECODER_OBJECT* d, uint8_t* nal, uint32_t len) {
  int r = StartPayload(d, nal, len);
  if (r) return r;
  COMMON_OBJ& com = d->com;
  if (com.nal_unit_type != 1 && com.nal_unit_type != 5) return IOV264D_ERR_NAL;
  if (com.idrOrMmco5) return 1;
  // Working copy for this slice: a refused header leaves the previous-picture numbers in the
  // object as they were.
  SliceCtx c;
  std::memset(&c, 0, sizeof c);
  c.idr = com.nal_unit_type == 5;
  c.prevRefFrameNum = c.idr ? 0 : com.prevRefFrameNum;
  c.prevFrameNum = c.idr ? 0 : com.prevFrameNum;
  c.poc = d->poc;
  // Kept because an IDR clears the modes and FrameNumCheck may set one before the slice is
  // refused.
  int sameMode = com.sameNumMode, nextMode = com.nextNumMode;
  if (c.idr) com.sameNumMode = com.nextNumMode = 0;
  r = H264DecodeSliceHeader(d, &c);
  if (r) {
    com.sameNumMode = sameMode;
    com.nextNumMode = nextMode;
    return r;
  }
  DPB* dpb = d->com.dpb;
  // Records are released before one is sought for the IDR picture; a DPB full of references would
  // otherwise have none to give.
  if (c.idr)
    for (int i = 0; i < dpb->size; ++i) {
      dpb->pics[i]->refState = 0;
      dpb->pics[i]->longTermState = 0;
      dpb->pics[i]->flags = kFree;
    }
  PICTRUE_DATA* cur = nullptr;
  for (int i = 0; i < dpb->size && !cur; ++i)
    if ((dpb->pics[i]->flags & kFree) == kFree && dpb->pics[i]->refState == 0) cur = dpb->pics[i];
  if (!cur) return IOV264D_ERR_SLICE;  // every record still referenced or awaiting output
  // Zeroed flags also mean that the picture is still waiting for output.
  std::memset(cur, 0, sizeof *cur);
  com.cur = cur;
  cur->poc = cur->listPoc = c.poc.poc;
  cur->frameNum = cur->picNum = cur->frameNumWrap = c.sh.frame_num;
  cur->width = d->lumaWidth;
  cur->height = d->lumaHeight;
  cur->isRef = com.nal_ref_idc != 0;
  // A non-reference picture needs its record only until it has been output.
  if (!cur->isRef) cur->flags |= kNotNeeded;
  // Must be set before StorePicInDpb, whose sliding window takes its limit from activeSps.
  d->activeSps = c.sps;
  d->activePps = c.pps;
  com.maxFrameNum = c.maxFrameNum;
  com.maxPicOrderCntLsb = c.maxPocLsb;
  com.numSliceGroups = 1;
  // The list has to be built before this picture's own marking runs, since that may unmark
  // pictures the slice still refers to. The record pointers keep their listPoc for
  // IOV264DRefDecode to read afterwards.
  RefListInit(d, &c);
  if (c.sh.numReorder > 0) {
    r = ReorderRefList(d, &c);
    if (r) {
      // Hands the record back; left as it was, it would wait for an output of a picture that was
      // refused.
      cur->flags = kFree;
      com.cur = nullptr;
      return r;
    }
  }
  if (c.sh.slice_type == 0 && d->list0Len == 0) {
    cur->flags = kFree;
    com.cur = nullptr;
    return IOV264D_ERR_SLICE;
  }
  r = StorePicInDpb(d, &c);
  if (r) return r;
  d->sh = c.sh;
  // Previous-picture state for the next slice.
  if (cur->isRef) com.prevRefFrameNum = c.sh.frame_num;
  if (com.idrOrMmco5) {
    com.prevRefFrameNum = 0;
    com.prevFrameNum = 0;
    c.poc.prevPicOrderCntMsb = 0;
    c.poc.prevFrameNumOffset = 0;
    // After an IDR, top is the coded low part, since the high part is 0. After MMCO 5 it is what
    // rebasing left, which is 0 unless bottom came first.
    c.poc.prevPicOrderCntLsb = c.poc.top;
  } else {
    com.prevFrameNum = c.sh.frame_num;
    if (cur->isRef) {  // POC type 0 counts from the previous reference picture
      c.poc.prevPicOrderCntMsb = c.poc.picOrderCntMsb;
      c.poc.prevPicOrderCntLsb = c.sh.pic_order_cnt_lsb;
    }
    c.poc.prevFrameNumOffset = c.poc.frameNumOffset;
  }
  c.poc.prevPoc = c.poc.poc;
  d->poc = c.poc;
  d->poc.poc = cur->poc;
  com.frameNum = cur->frameNum;
  // Only an IDR that was stored mends the chain; one refused earlier leaves it broken.
  if (c.idr) com.chainBroken = 0;
  ++com.pictures;
  ++d->slicesSinceSps;
  return 0;
}

DECODER_OBJECT* Check(void* h, int* err) {
  if (!h) {
    *err = IOV264D_ERR_NULL_HANDLE;
    return nullptr;
  }
  auto* d = static_cast<DECODER_OBJECT*>(h);
  // The mark is written as the last step of creation and wiped by IOV264DRefDelete before the
  // memory is given back.
  if (d->valid != kValid) {
    *err = IOV264D_ERR_BAD_HANDLE;
    return nullptr;
  }
  return d;
}

}  // namespace

int IOV264DRefCreate(void** handle, IOV264DRefInitParam* param) {
  if (!handle || !param) return IOV264D_ERR_NULL_ARG;
  if (!param->LogFxn) return IOV264D_ERR_NO_LOG;
  if (!param->MallocFxn) return IOV264D_ERR_NO_MALLOC;
  if (!param->FreeFxn) return IOV264D_ERR_NO_FREE;
  // Taken directly from the callback and not through MmMalloc, because the slot table lives inside
  // this block. The 16 spare bytes allow for the alignment below.
  auto* raw = static_cast<uint8_t*>(param->MallocFxn(param->uiChannelID, sizeof(DECODER_OBJECT) + 16));
  if (!raw) return IOV264D_ERR_MALLOC;
  uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + 15) & ~static_cast<uintptr_t>(15);
  auto* d = reinterpret_cast<DECODER_OBJECT*>(a);
  std::memset(d, 0, sizeof *d);
  d->raw = raw;
  d->channel = param->uiChannelID;
  d->log = param->LogFxn;
  d->mm.channel = param->uiChannelID;
  d->mm.enabled = 1;
  d->mm.malloc = param->MallocFxn;
  d->mm.free = param->FreeFxn;
  d->com.dpb = static_cast<DPB*>(MmMalloc(&d->mm, sizeof(DPB), 16));
  if (!d->com.dpb) {
    MmDestroy(&d->mm);
    param->FreeFxn(param->uiChannelID, raw);
    return IOV264D_ERR_MALLOC;
  }
  d->com.maxLongTermFrameIdx = -1;
  d->com.numSliceGroups = 1;
  d->valid = kValid;
  *handle = d;
  return 0;
}

int IOV264DRefDecode(void* handle, IOV264DRefInArgs* in, IOV264DRefOutArgs* out) {
  int err = 0;
  DECODER_OBJECT* d = Check(handle, &err);
  if (!d) return err;
  if (!in || !out) return IOV264D_ERR_NULL_ARG;
  if (!in->pStream) return IOV264D_ERR_NULL_STREAM;
  // Six bytes cover the longest start code, so the tests below may read buf[0] to buf[3] freely.
  if (in->iStreamLen < 6) return IOV264D_ERR_SHORT_STREAM;
  uint8_t* buf = in->pStream;
  uint32_t len = static_cast<uint32_t>(in->iStreamLen);
  uint8_t* nal;
  uint32_t nalLen;
  // In mode 1 the buffer starts with a start code and holds one unit up to its end. Otherwise the
  // first unit found is taken, and a second start code must follow to mark where it stops.
  if (in->iNalMode == 1) {
    uint32_t sc;
    if (buf[0] == 0 && buf[1] == 0 && buf[2] == 1)
      sc = 3;
    else if (buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 1)
      sc = 4;
    else
      return IOV264D_ERR_NAL;
    uint32_t end = len;
    if (sc == 4)
      while (end > sc && buf[end - 1] == 0) --end;
    nal = buf + sc;
    nalLen = end - sc;
  } else {
    uint32_t off, sc, off2, sc2;
    if (!FindNalStartCode(buf, len, 0, &off, &sc)) return IOV264D_ERR_NAL;
    uint32_t start = off + sc;
    if (start + 3 > len || !FindNalStartCode(buf, len, start, &off2, &sc2)) return IOV264D_ERR_NAL;
    uint32_t end = off2;
    // Zeros in front of the next start code are padding. They are cut because MoreRbspData looks
    // for the stop bit in the last eight bits.
    if (sc == 4)
      while (end > start && buf[end - 1] == 0) --end;
    nal = buf + start;
    nalLen = end - start;
  }
  if (nalLen == 0) {
    out->iNalType = -1;
    return IOV264D_ERR_NAL;
  }
  int t = nal[0] & 0x1F;
  switch (t) {
    case 7: {
      int id = 0;
      int r = DecodeSpsNal(d, nal, nalLen, &id);
      out->iNalType = 7;
      if (r) return r;
      const SEQ_PARAM_SET* s = d->sps[id];
      d->spsDecoded = 1;
      // Cropping counts in units of two samples: 68 macroblock rows make 1088 lines, and a bottom
      // crop of 4 leaves 1080.
      d->stream.out.iPicWidth = 16 * (s->pic_width_in_mbs_minus1 + 1) - 2 * (s->crop_left + s->crop_right);
      d->stream.out.iPicHeight = 16 * (s->pic_height_in_map_units_minus1 + 1) - 2 * (s->crop_top + s->crop_bottom);
      d->stream.out.iPicType = 3;
      // Overwrites the whole of out, including the type stored above, which is why iNalType is set
      // again afterwards.
      std::memcpy(out, &d->stream.out, sizeof *out);
      out->iNalType = 7;
      return 0;
    }
    case 8: {
      int r = DecodePpsNal(d, nal, nalLen);
      out->iNalType = 8;
      if (r) return r;
      d->ppsDecoded = 1;
      d->stream.out.iPicType = 3;
      std::memcpy(out, &d->stream.out, sizeof *out);
      out->iNalType = 8;
      return 0;
    }
    case 1:
    case 5: {
      out->iNalType = t;
      if (!d->spsDecoded) return IOV264D_ERR_NO_SPS;
      if (!d->ppsDecoded) return IOV264D_ERR_NO_PPS;
      int r = H264DecodeSliceNal(d, nal, nalLen);
      out->iPoc = d->poc.poc;
      out->iFrameNum = d->com.frameNum;
      out->iPicType = t == 5 ? 3 : 0;
      // A result of 1 means that no new picture was taken, but output marking still goes on.
      if (r != 0 && r != 1) return r;
      int idx = 0;
      r = GetDecodeOutput(d, &idx);
      if (r) return r;
      std::memset(out->aiRefPoc, 0, sizeof out->aiRefPoc);
      int n = d->list0Len < 16 ? d->list0Len : 16;
      // Positions follow list 0, so a picture listed twice is reported twice.
      for (int i = 0; i < n; ++i) out->aiRefPoc[i] = d->list0[i]->listPoc;
      out->iRefPocNum = n;
      if (!d->activePps || d->activePps->seq_parameter_set_id > 15) return IOV264D_ERR_NO_SPS;
      const SEQ_PARAM_SET* s = d->activeSps;
      const PICTRUE_DATA* cur = d->com.cur;
      // stream.out holds the size from the SPS decoded last, which need not be the one this slice
      // uses; a mismatch is refused.
      if (!s || !cur || cur->width - 2 * (s->crop_left + s->crop_right) != d->stream.out.iPicWidth ||
          cur->height - 2 * (s->crop_top + s->crop_bottom) != d->stream.out.iPicHeight)
        return IOV264D_ERR_NAL;
      return 0;
    }
    // These units are accepted and only their type is reported; they change nothing in the
    // decoder.
    case 2: case 3: case 4: case 6: case 9: case 10: case 11: case 12: case 14:
      out->iNalType = t;
      return 0;
    default:
      out->iNalType = t;
      return IOV264D_ERR_NAL;
  }
}

int IOV264DRefDelete(void* handle) {
  int err = 0;
  DECODER_OBJECT* d = Check(handle, &err);
  if (!d) return err;
  // Copied out first, because these fields sit inside the block that the last call frees.
  IOV264D_FREE freeFxn = d->mm.free;
  uint64_t channel = d->channel;
  uint8_t* raw = d->raw;
  MmDestroy(&d->mm);
  d->valid = 0;
  freeFxn(channel, raw);
  return 0;
}

}  // namespace streamCarrier
