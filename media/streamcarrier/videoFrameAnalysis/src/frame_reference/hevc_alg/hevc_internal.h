// Internal records of the reference-only HEVC parser.
#pragma once
#include <cstdint>
#include <cstring>

#include "IOV265DecRef_Api.h"

namespace streamCarrier {

// Holds the records and inline bit readers that the parser's parameter-set, slice and DPB code
// share. Bits flow from a tagBIT_STREAM through the readers into the parameter-set and
// slice-header records, while one OV265DECODER per channel keeps those records, the active sets
// and the picture history together. The readers report no status when they run past the buffer:
// they deliver zero bits and keep counting, so a parser has to ask bs_bits_left or test for the
// Exp-Golomb failure value. Counts read from the stream index fixed arrays here, so they need a
// range check before use.
constexpr uint32_t kOv265Marker = 0x11335577;
// These sizes cover the full HEVC id ranges: 0 to 15 for VPS and SPS, 0 to 63 for PPS. An id read
// as ue(v) can be far larger, so it must be checked before it selects a table entry.
constexpr int kMaxVps = 16, kMaxSps = 16, kMaxPps = 64;
// HEVC allows seven temporal sub-layers, so a max_sub_layers_minus1 value may be at most 6. The
// coded field has three bits and can also carry 7, which would index one past these arrays.
constexpr int kMaxSubLayers = 7;
constexpr int kRpsMax = 18;     // entries of one short-term set list
constexpr int kListMax = 15;    // entries of one RPS list / reference list
constexpr int kMissingMax = 18; // missing reference POCs kept
// This lies outside dpb[17], so a dpbIdx must be compared with it before being used as a DPB
// subscript.
constexpr int kCurPicIdx = 18;  // record index standing for the current picture
constexpr int kMemBlocks = 512;

struct tagBIT_STREAM {
  const uint8_t* buf;
  int32_t size;    // bytes
  // Unsigned and never clamped to the buffer. Once it exceeds size * 8, bs_bits_left turns
  // negative, which is how an overrun shows.
  uint32_t bitPos; // bits consumed (also counts past the end)
};

struct tagNAL_UNIT_HEADER {
  // HEVC codes the temporal id plus one in the NAL header, so TemporalId 0 denotes the base
  // sub-layer.
  int32_t forbidden_zero_bit, nal_unit_type, nuh_layer_id, TemporalId;
};

struct tagPTL {
  uint32_t general_profile_space, general_tier_flag, general_profile_idc;
  uint8_t general_profile_compatibility_flag[32];
  uint32_t general_progressive_source_flag, general_interlaced_source_flag;
  uint32_t general_non_packed_constraint_flag, general_frame_only_constraint_flag, general_level_idc;
  uint8_t sub_layer_profile_present_flag[8], sub_layer_level_present_flag[8];
  uint32_t sub_layer_level_idc[8];
};

struct tagHRD {
  uint32_t nal_hrd_parameters_present_flag, vcl_hrd_parameters_present_flag, sub_pic_hrd_params_present_flag;
  uint32_t tick_divisor_minus2, du_cpb_removal_delay_increment_length_minus1;
  uint32_t sub_pic_cpb_params_in_pic_timing_sei_flag, dpb_output_delay_du_length_minus1;
  uint32_t bit_rate_scale, cpb_size_scale, cpb_size_du_scale;
  uint32_t initial_cpb_removal_delay_length_minus1, au_cpb_removal_delay_length_minus1, dpb_output_delay_length_minus1;
  uint32_t fixed_pic_rate_general_flag[kMaxSubLayers], fixed_pic_rate_within_cvs_flag[kMaxSubLayers];
  uint32_t elemental_duration_in_tc_minus1[kMaxSubLayers], low_delay_hrd_flag[kMaxSubLayers];
  uint32_t cpb_cnt_minus1[kMaxSubLayers];
  // Each array has 32 entries, one per CPB, so cpb_cnt_minus1 must not exceed 31 when it bounds a
  // loop over them.
  struct Sub {
    uint32_t bit_rate_value_minus1[32], cpb_size_value_minus1[32], cpb_size_du_value_minus1[32];
    uint32_t bit_rate_du_value_minus1[32];
    uint8_t cbr_flag[32];
  } nal[kMaxSubLayers], vcl[kMaxSubLayers];
};

struct tagSubLayerOrder {
  uint32_t max_dec_pic_buffering, max_num_reorder_pics, max_latency_increase_plus1;
};

struct tagVPS {
  int32_t valid;
  uint32_t vps_video_parameter_set_id, vps_max_layers_minus1, vps_max_sub_layers_minus1;
  uint32_t vps_temporal_id_nesting_flag;
  tagPTL ptl;
  uint32_t vps_sub_layer_ordering_info_present_flag;
  tagSubLayerOrder layer[kMaxSubLayers];
  uint32_t vps_max_layer_id, vps_num_layer_sets_minus1;
  uint32_t vps_timing_info_present_flag, vps_num_units_in_tick, vps_time_scale;
  uint32_t vps_poc_proportional_to_timing_flag, vps_num_ticks_poc_diff_one_minus1;
  uint32_t vps_num_hrd_parameters, hrd_layer_set_idx, cprms_present_flag;
  tagHRD hrd;
  uint32_t vps_extension_flag;
};

// Holds the derived form of a set, with distances relative to the current picture. By the HEVC
// rule they accumulate: delta_poc_s0_minus1 values 0 and 1 give DeltaPocS0 of -1 and -3. S1
// entries grow upwards in the same way.
struct tagShortTermRPS {
  int32_t valid;
  int32_t NumNegativePics, NumPositivePics;
  int32_t DeltaPocS0[kRpsMax], UsedByCurrPicS0[kRpsMax];
  int32_t DeltaPocS1[kRpsMax], UsedByCurrPicS1[kRpsMax];
};

struct tagShortTermRPSElements {
  uint32_t inter_ref_pic_set_prediction_flag, delta_idx_minus1, delta_rps_sign, abs_delta_rps_minus1;
  // Inter prediction codes one flag for each entry of the reference set plus one for the reference
  // set itself. Two full lists of 18 therefore need 36 + 1 = 37 places.
  uint8_t used_by_curr_pic_flag[kRpsMax * 2 + 1], use_delta_flag[kRpsMax * 2 + 1];
  uint32_t num_negative_pics, num_positive_pics;
  uint32_t delta_poc_s0_minus1[kRpsMax], used_by_curr_pic_s0_flag[kRpsMax];
  uint32_t delta_poc_s1_minus1[kRpsMax], used_by_curr_pic_s1_flag[kRpsMax];
};

// Keeps just the prediction choices and DC values; there is no room for the other coefficients, so
// scaling matrices cannot be rebuilt from this record.
struct tagSCALING_LIST {
  uint8_t pred_mode_flag[4][6];
  uint32_t pred_matrix_id_delta[4][6];
  int32_t dc_coef[4][6];
};

struct tagSPS {
  int32_t valid;
  uint32_t sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag;
  tagPTL ptl;
  uint32_t sps_seq_parameter_set_id;
  uint32_t chroma_format_idc, separate_colour_plane_flag;
  uint32_t pic_width_in_luma_samples, pic_height_in_luma_samples;
  uint32_t conformance_window_flag, conf_win_left_offset, conf_win_right_offset, conf_win_top_offset,
      conf_win_bottom_offset;
  uint32_t bit_depth_luma, bit_depth_chroma;
  // Stored as the full bit width rather than the coded minus4 value. It sets how many bits
  // slice_pic_order_cnt_lsb takes and where picture order wraps: 4 means a wrap every 16.
  uint32_t log2_max_pic_order_cnt_lsb;
  uint32_t sps_sub_layer_ordering_info_present_flag;
  tagSubLayerOrder layer[kMaxSubLayers];
  uint32_t log2_min_luma_coding_block_size, log2_diff_max_min_luma_coding_block_size, CtbLog2SizeY;
  // HEVC rounds these up so that a partial block at the edge counts. With 64-sample CTBs,
  // 1920x1080 gives 30 by 17, since 1080 / 64 is 16.875.
  uint32_t PicWidthInCtbsY, PicHeightInCtbsY;
  uint32_t log2_min_luma_transform_block_size, log2_diff_max_min_luma_transform_block_size, log2_max_transform_size;
  uint32_t max_transform_hierarchy_depth_inter, max_transform_hierarchy_depth_intra;
  uint32_t scaling_list_enabled_flag, sps_scaling_list_data_present_flag;
  tagSCALING_LIST scaling;
  uint32_t amp_enabled_flag, sample_adaptive_offset_enabled_flag, pcm_enabled_flag;
  uint32_t pcm_bit_depth_luma, pcm_bit_depth_chroma, log2_min_pcm_cb_size, log2_diff_max_min_pcm_cb_size;
  uint32_t pcm_loop_filter_disabled_flag;
  uint32_t num_short_term_ref_pic_sets;
  // HEVC allows 64 sets in an SPS. The extra entry leaves room for index
  // num_short_term_ref_pic_sets, which the standard gives to a set coded in the slice header.
  tagShortTermRPS rps[65];
  uint32_t long_term_ref_pics_present_flag, num_long_term_ref_pics_sps;
  uint32_t lt_ref_pic_poc_lsb_sps[32], used_by_curr_pic_lt_sps_flag[32];
  uint32_t sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag, vui_parameters_present_flag;
  tagHRD hrd;
  uint32_t vui_num_units_in_tick, vui_time_scale;
  uint32_t sps_extension_present_flag, sps_range_extension_flag, sps_multilayer_extension_flag;
  uint32_t sps_3d_extension_flag, sps_scc_extension_flag, sps_extension_4bits;
  uint8_t range_flags[9];
  uint32_t sps_curr_pic_ref_enabled_flag, palette_mode_enabled_flag, palette_max_size;
  uint32_t delta_palette_max_predictor_size, motion_vector_resolution_control_idc;
  uint32_t intra_boundary_filtering_disabled_flag;
};

struct tagPPS {
  int32_t valid;
  uint32_t pps_pic_parameter_set_id, pps_seq_parameter_set_id;
  uint32_t dependent_slice_segments_enabled_flag, output_flag_present_flag, num_extra_slice_header_bits;
  uint32_t sign_data_hiding_enabled_flag, cabac_init_present_flag;
  uint32_t num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1;
  int32_t init_qp_minus26;
  uint32_t constrained_intra_pred_flag, transform_skip_enabled_flag, cu_qp_delta_enabled_flag;
  uint32_t diff_cu_qp_delta_depth;
  int32_t pps_cb_qp_offset, pps_cr_qp_offset;
  uint32_t pps_slice_chroma_qp_offsets_present_flag, weighted_pred_flag, weighted_bipred_flag;
  uint32_t transquant_bypass_enabled_flag, tiles_enabled_flag, entropy_coding_sync_enabled_flag;
  uint32_t num_tile_columns, num_tile_rows, uniform_spacing_flag, loop_filter_across_tiles_enabled_flag;
  uint32_t pps_loop_filter_across_slices_enabled_flag, deblocking_filter_control_present_flag;
  uint32_t deblocking_filter_override_enabled_flag, pps_deblocking_filter_disabled_flag;
  int32_t pps_beta_offset, pps_tc_offset;
  uint32_t pps_scaling_list_data_present_flag;
  tagSCALING_LIST scaling;
  uint32_t lists_modification_present_flag, log2_parallel_merge_level;
  uint32_t slice_segment_header_extension_present_flag;
  uint32_t pps_extension_present_flag, pps_range_extension_flag, pps_multilayer_extension_flag;
  uint32_t pps_3d_extension_flag, pps_scc_extension_flag, pps_extension_4bits;
  uint32_t chroma_qp_offset_list_enabled_flag;
  uint32_t pps_curr_pic_ref_enabled_flag, residual_adaptive_colour_transform_enabled_flag;
  uint32_t pps_slice_act_qp_offsets_present_flag;
};

struct tagSEI {
  uint8_t user_data[2048];
  // Bytes filled in user_data; it may not exceed 2048.
  uint32_t user_data_len;
  uint32_t max_content_light_level, max_pic_average_light_level;
  uint32_t display_primaries_x[3], display_primaries_y[3], white_point_x, white_point_y;
  uint32_t max_display_mastering_luminance, min_display_mastering_luminance;
};

// The three arrays run in parallel and only the first count entries mean anything. dpbIdx is
// signed 8-bit, wide enough for DPB slots 0 to 16 and for kCurPicIdx.
struct tagREFLIST {
  int32_t count;
  int32_t poc[kListMax + 1];
  int32_t isLongTerm[kListMax + 1];
  int8_t dpbIdx[kListMax + 1];
};

// The values index tagDPB_PIC::lists, so kNumRpsLists must stay last. In HEVC the Curr lists may
// be referenced by the current picture, while the Foll lists only keep pictures alive for later
// ones.
enum { kStCurrBefore = 0, kStCurrAfter, kStFoll, kLtCurr, kLtFoll, kNumRpsLists };

struct tagLongTermRPS {
  int32_t num_long_term_sps, num_long_term_pics;
  int32_t PocLt[kRpsMax], delta_poc_msb_present_flag[kRpsMax], UsedByCurrPicLt[kRpsMax];
};

struct tagSLICE_HEADER {
  uint32_t first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag, slice_pic_parameter_set_id;
  uint32_t dependent_slice_segment_flag, slice_segment_address, slice_type, pic_output_flag;
  uint32_t slice_pic_order_cnt_lsb, short_term_ref_pic_set_sps_flag, short_term_ref_pic_set_idx;
  // Points to a set stored elsewhere, so it is good only while that storage exists and is not
  // overwritten.
  const tagShortTermRPS* rps;
  uint32_t num_long_term_sps, num_long_term_pics;
  // In HEVC syntax, entries picked from the SPS come first and explicitly coded ones follow under
  // the same index. The sum of both counts, not each alone, must therefore fit in 17.
  uint32_t lt_idx_sps[17], poc_lsb_lt[17], used_by_curr_pic_lt_flag[17], delta_poc_msb_present_flag[17];
  uint32_t delta_poc_msb_cycle_lt[17];
  uint32_t slice_temporal_mvp_enabled_flag, slice_sao_luma_flag, slice_sao_chroma_flag;
  uint32_t num_ref_idx_active_override_flag, num_ref_idx_l0_active, num_ref_idx_l1_active;
  uint32_t ref_pic_list_modification_flag_l0, ref_pic_list_modification_flag_l1;
  // HEVC allows at most 15 active entries per list, so the active counts must be checked before
  // these are filled.
  uint32_t list_entry_l0[15], list_entry_l1[15];
  uint32_t mvd_l1_zero_flag, cabac_init_flag, collocated_from_l0_flag, collocated_ref_idx;
  uint32_t MaxNumMergeCand, use_integer_mv_flag;
  int32_t slice_qp_delta, slice_cb_qp_offset, slice_cr_qp_offset;
  uint32_t deblocking_filter_override_flag, slice_deblocking_filter_disabled_flag;
  int32_t slice_beta_offset, slice_tc_offset;
  uint32_t slice_loop_filter_across_slices_enabled_flag;
  uint32_t num_entry_point_offsets, offset_len, last_entry_point_offset;
  int8_t SliceQpY;
};

struct tagDPB_PIC {
  int32_t status;
  uint64_t timeStamp;
  int32_t cvsCount;
  int32_t TemporalId, nuh_layer_id;
  int32_t poc;
  // The bits are independent: 3 means both, while 2 is a picture that needs no output but still
  // serves as a reference. Clear or test one bit without disturbing the other.
  int32_t flags; // bit 0 needed for output, bit 1 used for reference
  tagREFLIST lists[kNumRpsLists];
  int32_t lowestSliceType;
};

struct tagFRAME {
  int32_t width, height, chromaWidth, chromaHeight;
  int32_t alignedWidth, alignedWidthPad, alignedChromaWidth, alignedChromaWidthPad;
  int32_t widthInCtbs, heightInCtbs, sizeInCtbs;
  int32_t width4, height4, width8, height8, width16, height16, widthInMinCbs, heightInMinCbs;
};

// Block pointers go into a fixed table, so count must stay within kMemBlocks. The allocator and
// free callbacks sit beside it, keeping both halves of a block's lifetime with the same channel.
struct tagMEM_MANAGE {
  uint32_t channel;
  uint32_t allOk;
  int32_t count;
  void* blocks[kMemBlocks];
  IOV265D_MALLOC malloc;
  IOV265D_FREE free;
};

struct OV265DECODER {
  uint32_t channel;
  int32_t alignment;
  int32_t maxWidth, maxHeight, maxRefNum, maxVps, maxSps, maxPps, bitDepth, threadType, outputOrder;
  int32_t maxAuSize;
  IOV265D_MALLOC MallocFxn;
  IOV265D_FREE FreeFxn;
  IOV265D_LOG LogFxn;
  tagMEM_MANAGE mm;
  uint32_t marker;

  tagBIT_STREAM bs;
  tagNAL_UNIT_HEADER nal;

  tagVPS* vps[kMaxVps];
  tagSPS* sps[kMaxSps];
  tagPPS* pps[kMaxPps];
  int32_t vpsCount, spsCount, ppsCount;
  tagVPS* activeVps;
  tagSPS* activeSps;
  tagPPS* activePps;
  tagSEI* sei;
  // tagPPS stores tile counts but no sizes, so these tables can describe one PPS's layout at a
  // time.
  int32_t* tileColumnWidth; // shared by every PPS
  int32_t* tileRowHeight;
  int32_t tileTableCols, tileTableRows;

  int32_t poc, prevPocTid0, prevPicType, firstPicture, NoRaslOutputFlag, cvsCount, HighestTid;
  uint64_t timeStamp;

  tagSLICE_HEADER sh;
  tagFRAME frame;
  tagREFLIST RefPicList[2];
  int32_t missingPoc[kMissingMax];
  int32_t lastLookupMissing, noCurRef, refMissing;
  int32_t frameStarted, firstSliceTid, indepHeaderValid, lastIndepAddress, lastSliceType;
  int32_t curPic; // -1 before the first picture
  int32_t slicePoc; // POC reported for the NAL unit

  int32_t numDpb;
  // Room for the 16 pictures HEVC allows in the DPB plus one. Valid subscripts are 0 to 16, so the
  // -1 that curPic starts with must not reach this array.
  tagDPB_PIC dpb[17];
};

// Logging helper: prefix "IOV265D_Decode : " is part of each text.
#define OV265_LOG(dec, level, fmt, ...) \
  (dec)->LogFxn((dec)->channel, (level), __FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)

// Bit reader. The readers are inline: a slice header is read a few bits at a
// time, and a call per element would cost more than the reading.
void bsInit(tagBIT_STREAM* bs, const uint8_t* buf, int32_t size);
void bs_byte_align_265(tagBIT_STREAM* bs, int fill);
void bs_search_next_byte(tagBIT_STREAM* bs);
int more_rbsp_data_265(tagBIT_STREAM* bs);
uint32_t CeilLog2(uint32_t x);

// Widening to signed 64 bits before subtracting lets an overrun come out negative: size 2 with
// bitPos 20 gives -4. In unsigned arithmetic it would look like a huge remainder.
inline int32_t bs_bits_left(const tagBIT_STREAM* bs) {
  return static_cast<int32_t>(static_cast<int64_t>(bs->size) * 8 - static_cast<int64_t>(bs->bitPos));
}

// The next n (1 to 32) bits; beyond the end of the buffer the reader delivers zero bits.
inline uint32_t bs_show_bits_265(tagBIT_STREAM* bs, int n) {
  // Also keeps the final shift below 64, since v >> (64 - 0) would be undefined.
  if (n <= 0) return 0;
  uint64_t v = 0;
  const uint32_t byte = bs->bitPos >> 3;
  // The fast path loads eight bytes at once, so all eight must lie inside the buffer; the last few
  // bytes take the loop below.
  if (static_cast<uint64_t>(byte) + 8 <= static_cast<uint64_t>(bs->size)) {
    std::memcpy(&v, bs->buf + byte, 8);
    // The swap puts the first stream byte on top of a little-endian load, and the shift drops bits
    // already consumed. At least 57 valid bits remain, enough for n up to 32.
    v = __builtin_bswap64(v) << (bs->bitPos & 7);
    return static_cast<uint32_t>(v >> (64 - n));
  }
  // Five bytes suffice because at most 7 consumed bits plus 32 wanted bits, 39 in all, are needed.
  // Bytes past the end enter as zero instead of being read.
  for (int i = 0; i < 5; ++i) {
    const uint64_t b = (static_cast<uint64_t>(byte) + i < static_cast<uint64_t>(bs->size)) ? bs->buf[byte + i] : 0;
    v = (v << 8) | b;
  }
  v <<= 24 + (bs->bitPos & 7);  // 40 bits loaded; align to the top of 64
  return static_cast<uint32_t>(v >> (64 - n));
}

inline void bs_skip_n_bits(tagBIT_STREAM* bs, int n) { bs->bitPos += static_cast<uint32_t>(n); }

inline uint32_t H265D_bs_read_n_bits(tagBIT_STREAM* bs, int n) {
  const uint32_t v = bs_show_bits_265(bs, n);
  // Advances even when the bits were past the end, so a caller can read several fields and detect
  // the overrun afterwards.
  bs->bitPos += static_cast<uint32_t>(n);
  return v;
}

inline uint32_t H265D_bs_read_1_bits(tagBIT_STREAM* bs) { return H265D_bs_read_n_bits(bs, 1); }

// ue(v); 0xFFFFFFFF for a code that runs past the end or past 32 bits.
inline uint32_t H265Dec_ue_v(tagBIT_STREAM* bs) {
  // A code of up to 31 bits, wholly inside the buffer: one look and a count of
  // the leading zeros.
  if (bs_bits_left(bs) >= 32) {
    const uint32_t v = bs_show_bits_265(bs, 32);
    // A set bit in the upper half means at most 15 leading zeros, so the whole code of 2k + 1 bits
    // fits in the 32 already seen. This also keeps zero away from __builtin_clz, whose result for
    // it is undefined.
    if (v >= (1u << 16)) {
      const int k = __builtin_clz(v);
      bs->bitPos += static_cast<uint32_t>(2 * k + 1);
      // For bits 00101, k is 2, five bits are consumed, and the top five bits read as 5, giving 4.
      return (v >> (31 - 2 * k)) - 1;
    }
  }
  int k = 0;
  while (true) {
    if (bs_bits_left(bs) <= 0) return 0xFFFFFFFFu;
    if (H265D_bs_read_1_bits(bs)) break;
    // Stops at the 32nd zero, which also bounds the loop on long runs of zeros and keeps the
    // suffix to 31 bits.
    if (++k > 31) return 0xFFFFFFFFu;
  }
  if (k == 0) return 0;
  if (bs_bits_left(bs) < k) {
    // Moves past the end although the suffix is incomplete, so bs_bits_left turns negative and
    // later reads also see the overrun.
    bs_skip_n_bits(bs, k);
    return 0xFFFFFFFFu;
  }
  // For 0001010, k is 3 and the suffix 2, giving 7 + 2 = 9. The largest case, k = 31 with all
  // suffix bits set, gives 0xFFFFFFFE, so a real value never equals the failure value.
  const uint64_t v = (1ull << k) - 1 + H265D_bs_read_n_bits(bs, k);
  return v > 0xFFFFFFFEull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

inline int32_t H265D_se_v(tagBIT_STREAM* bs) {
  const uint32_t k = H265Dec_ue_v(bs);
  // Without this test the odd failure value would wrap to 0 in k + 1 and come back as an ordinary
  // 0.
  if (k == 0xFFFFFFFFu) return 0x7FFFFFFF;
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 map to 1, -1, 2, -2.
  if (k & 1) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

// Short names for the syntax elements' readers.
inline uint32_t U(tagBIT_STREAM* bs, int n) { return H265D_bs_read_n_bits(bs, n); }
inline uint32_t U1(tagBIT_STREAM* bs) { return H265D_bs_read_1_bits(bs); }
// The failure value 0xFFFFFFFF comes back as a plain number, so range-check the result before
// using it as a count, index or shift, and before adding one to it.
inline uint32_t UE(tagBIT_STREAM* bs) { return H265Dec_ue_v(bs); }
inline int32_t SE(tagBIT_STREAM* bs) { return H265D_se_v(bs); }

// Memory manager
void* OV265D_MmMalloc(tagMEM_MANAGE* mm, uint32_t size, uint32_t alignment);
void OV265D_DestroyMM(tagMEM_MANAGE* mm);

// Parameter sets (hevc_param_sets.cpp)
int DecodeVPS(OV265DECODER* dec, tagBIT_STREAM* bs);
int DecodeSPS(OV265DECODER* dec, tagBIT_STREAM* bs);
int DecodePPS(OV265DECODER* dec, tagBIT_STREAM* bs);
int DecodeSEI(OV265DECODER* dec, tagBIT_STREAM* bs);
// HEVC can predict a set from an earlier one in the same table, so sets must be decoded in
// ascending index order. Within an SPS, set 3 can only refer to set 2; a slice-header set may
// reach further back through delta_idx_minus1.
int DecodeShortTermRPS(OV265DECODER* dec, tagSPS* sps, tagBIT_STREAM* bs, uint32_t stRpsIdx,
                       uint32_t numStRps, tagShortTermRPS* table);
tagVPS* AddVPS(OV265DECODER* dec, uint32_t id);
tagSPS* AddSPS(OV265DECODER* dec, uint32_t id);
tagPPS* AddPPS(OV265DECODER* dec, uint32_t id);
int InitParamSets(OV265DECODER* dec);

// Slice header and DPB (hevc_slice.cpp)
int DecodeMultSliceHeader(OV265DECODER* dec, tagBIT_STREAM* bs, tagSLICE_HEADER* sh, int mode);
int SetFrameParam(OV265DECODER* dec, tagFRAME* frame);
// By the HEVC rule this follows the picture order computation, because that still needs the
// previous anchor. Pictures above temporal layer 0, and RASL, RADL and sub-layer non-reference
// pictures, do not become the anchor.
void SetPrevTid0Pic(OV265DECODER* dec, int nalType);
// HEVC rebuilds the upper part from the previous anchor by choosing the nearer wrap. With 4-bit
// lsb, an anchor of 14 and a new lsb of 2, the drop of 12 is at least 8, so 16 is added and the
// result is 18.
int ComputePicOrderCnt(OV265DECODER* dec, uint32_t lsb);
void bs_skip_bytes(tagBIT_STREAM* bs, uint32_t n);
int DisplayPic(OV265DECODER* dec, int mode, tagIOV265DRef_OUTARGS* out);

}  // namespace streamCarrier
