// VPS, SPS, PPS and SEI of the reference-only HEVC parser.
#include <cstring>

#include "hevc_internal.h"

namespace streamCarrier {

// Both macros use a variable named dec from the calling scope, so they work only inside functions
// that have the decoder at hand. The prefix is joined to the format by string literal
// concatenation, which means the first argument has to be a literal. ERR logs at level 1 and WRN
// at level 2; neither one leaves the function, so the return after an ERR has to be written out.
#define ERR(...) OV265_LOG(dec, 1, "IOV265D_Decode : " __VA_ARGS__)
#define WRN(...) OV265_LOG(dec, 2, "IOV265D_Decode : " __VA_ARGS__)

// The cast is needed because these codes lie above INT_MAX as unsigned hexadecimal literals. They
// become negative ints, so callers can tell them from the 0 that means success.
static constexpr int kVpsFail = static_cast<int>(0xF0404002);
static constexpr int kSpsFail = static_cast<int>(0xF0404003);
static constexpr int kPpsFail = static_cast<int>(0xF0404004);


// ------------------------------------------------------------------ records

tagVPS* AddVPS(OV265DECODER* dec, uint32_t id) {
  // Fills the slot and raises the count together, and only once the allocation has succeeded, so a
  // failure leaves both as they were. The caller must already have checked that id is below maxVps
  // and that the slot is empty; otherwise the old pointer would be replaced and the same id
  // counted twice.
  auto* v = static_cast<tagVPS*>(OV265D_MmMalloc(&dec->mm, sizeof(tagVPS), 64));
  if (v) {
    dec->vps[id] = v;
    ++dec->vpsCount;
  }
  return v;
}

// Works as AddVPS does, for the SPS slots. spsCount is what DecodeSPS compares with maxSps before
// it asks for a further record.
tagSPS* AddSPS(OV265DECODER* dec, uint32_t id) {
  auto* s = static_cast<tagSPS*>(OV265D_MmMalloc(&dec->mm, sizeof(tagSPS), 64));
  if (s) {
    dec->sps[id] = s;
    ++dec->spsCount;
  }
  return s;
}

// The per-PPS work tables are never read, so they are not allocated.
tagPPS* AddPPS(OV265DECODER* dec, uint32_t id) {
  // Works as AddVPS does, for the PPS slots. DecodePPS checks the range of id, the empty slot and
  // ppsCount before it calls this.
  auto* p = static_cast<tagPPS*>(OV265D_MmMalloc(&dec->mm, sizeof(tagPPS), 64));
  if (p) {
    dec->pps[id] = p;
    ++dec->ppsCount;
  }
  return p;
}

// Creates record 0 of each parameter set, the tile tables and the single SEI record. maxWidth and
// maxHeight must be set before the call, as the table sizes come from them. Any failed allocation
// gives -1. DecodePPS writes the tile tables and DecodeSEI writes dec->sei without testing the
// pointers, so this has to succeed before either of them runs.
int InitParamSets(OV265DECODER* dec) {
  if (!AddVPS(dec, 0) || !AddSPS(dec, 0)) return -1;
  // One table entry per 16 luma samples, 16 being the smallest CTB size in HEVC. A configured
  // maximum of 1920x1080 gives 120 columns and 67 rows. DecodePPS holds these two numbers against
  // the coded tile grid before it fills the tables.
  dec->tileTableCols = dec->maxWidth / 16;
  dec->tileTableRows = dec->maxHeight / 16;
  dec->tileColumnWidth =
      static_cast<int32_t*>(OV265D_MmMalloc(&dec->mm, static_cast<uint32_t>(dec->tileTableCols) * 4, 64));
  dec->tileRowHeight =
      static_cast<int32_t*>(OV265D_MmMalloc(&dec->mm, static_cast<uint32_t>(dec->tileTableRows) * 4, 64));
  if (!dec->tileColumnWidth || !dec->tileRowHeight) return -1;
  if (!AddPPS(dec, 0)) return -1;
  dec->sei = static_cast<tagSEI*>(OV265D_MmMalloc(&dec->mm, sizeof(tagSEI), 64));
  return dec->sei ? 0 : -1;
}

// ------------------------------------------------------ profile tier level

static int DecodePTL(OV265DECODER* dec, tagBIT_STREAM* bs, tagPTL* p, uint32_t maxSub) {
  // Reads the general profile and level, then the sub-layer part for maxSub sub-layers, where
  // maxSub is the minus1 count from the parameter set. Unexpected profile or level values are
  // logged as warnings and parsing goes on, so the result is 0 in every case and the callers
  // ignore it.
  p->general_profile_space = U(bs, 2);
  p->general_tier_flag = U1(bs);
  p->general_profile_idc = U(bs, 5);
  for (int j = 0; j < 32; ++j) p->general_profile_compatibility_flag[j] = static_cast<uint8_t>(U1(bs));
  p->general_progressive_source_flag = U1(bs);
  p->general_interlaced_source_flag = U1(bs);
  p->general_non_packed_constraint_flag = U1(bs);
  p->general_frame_only_constraint_flag = U1(bs);
  // The 43 bits and the single bit after them carry nothing this parser keeps, but they must be
  // consumed so that general_level_idc is read from the right position.
  bs_skip_n_bits(bs, 43);
  bs_skip_n_bits(bs, 1);
  p->general_level_idc = U(bs, 8);
  if (p->general_profile_space != 0)
    WRN("The value of general_profile_space is %d, should be equal to 0!\n", p->general_profile_space);
  // Main profile streams are expected to set compatibility flags 1 and 2 as well as profile 1. A
  // different combination gives a warning and does not stop the parse.
  if (p->general_profile_idc != 1 || !p->general_profile_compatibility_flag[1] ||
      !p->general_profile_compatibility_flag[2])
    WRN("The value of general_profile_idc and pstPTL->general_profile_compatibility_flag[1] and "
        "pstPTL->general_profile_compatibility_flag[2] should all equal to 1, which is %d, %d and %d!\n",
        p->general_profile_idc, p->general_profile_compatibility_flag[1], p->general_profile_compatibility_flag[2]);
  if (p->general_level_idc > 186) WRN("The value of general_level_idc is %d, should not be bigger than 186!\n", p->general_level_idc);
  // The presence flags of the sub-layers come first as one block and their data follows as a
  // second block, which is why there are two loops over the same range.
  for (uint32_t i = 0; i < maxSub; ++i) {
    p->sub_layer_profile_present_flag[i] = static_cast<uint8_t>(U1(bs));
    p->sub_layer_level_present_flag[i] = static_cast<uint8_t>(U1(bs));
  }
  // When there is at least one sub-layer, the flag block is padded to eight pairs. With maxSub =
  // 2, two pairs are read and six are skipped, 16 bits in total. With maxSub = 0 the padding is
  // absent from the stream, so skipping it would shift everything that follows.
  if (maxSub > 0)
    for (uint32_t i = maxSub; i < 8; ++i) bs_skip_n_bits(bs, 2);
  for (uint32_t i = 0; i < maxSub; ++i) {
    // 88 bits is the length of the general profile part without its level: 2 + 1 + 5 + 32 + 4 + 43
    // + 1. The sub-layer profile is dropped and only the level is kept.
    if (p->sub_layer_profile_present_flag[i]) bs_skip_n_bits(bs, 88);
    if (p->sub_layer_level_present_flag[i]) p->sub_layer_level_idc[i] = U(bs, 8);
  }
  return 0;
}

// ---------------------------------------------------------------------- HRD

static int DecodeSubLayerHRD(OV265DECODER* dec, tagBIT_STREAM* bs, tagHRD::Sub* s, uint32_t cpbCnt, uint32_t subPic) {
  // cpbCnt is in minus1 form, so the loop includes it and 0 still reads one entry. DecodeHRD has
  // limited it to 31, which makes 32 entries the maximum.
  for (uint32_t k = 0; k <= cpbCnt; ++k) {
    s->bit_rate_value_minus1[k] = UE(bs);
    if (s->bit_rate_value_minus1[k] == 0xFFFFFFFFu) {
      ERR("The value of bit_rate_value_minus1 is out of the range of 0~2^32-2!\n");
      return -1;
    }
    // Bit rates must rise strictly from one entry to the next, while the buffer sizes checked
    // below may stay equal or fall. Rates 999, 1999 with sizes 500, 400 pass; rates 999, 999 do
    // not.
    if (k > 0 && s->bit_rate_value_minus1[k] <= s->bit_rate_value_minus1[k - 1]) {
      ERR("The value of bit_rate_value_minus1[i] is less than bit_rate_value_minus1[i-1]!\n");
      return -1;
    }
    s->cpb_size_value_minus1[k] = UE(bs);
    if (s->cpb_size_value_minus1[k] == 0xFFFFFFFFu) {
      ERR("The value of cpb_size_value_minus1 is out of the range of 0~2^32-2!\n");
      return -1;
    }
    if (k > 0 && s->cpb_size_value_minus1[k] > s->cpb_size_value_minus1[k - 1]) {
      ERR("The value of cpb_size_value_minus1[i] is greater than cpb_size_value_minus1[i-1]!\n");
      return -1;
    }
    // The sub-picture values sit between the buffer size and cbr_flag, size first and rate second,
    // the same order as the main pair. They follow the same two ordering rules.
    if (subPic) {
      s->cpb_size_du_value_minus1[k] = UE(bs);
      if (s->cpb_size_du_value_minus1[k] == 0xFFFFFFFFu) {
        ERR("The value of cpb_size_du_value_minus1 is out of the range of 0~2^32-2!\n");
        return -1;
      }
      if (k > 0 && s->cpb_size_du_value_minus1[k] > s->cpb_size_du_value_minus1[k - 1]) {
        ERR("The value of cpb_size_du_value_minus1[i] is greater than cpb_size_du_value_minus1[i-1]!\n");
        return -1;
      }
      s->bit_rate_du_value_minus1[k] = UE(bs);
      if (s->bit_rate_du_value_minus1[k] == 0xFFFFFFFFu) {
        ERR("The value of bit_rate_du_value_minus1 is out of the range of 0~2^32-2!\n");
        return -1;
      }
      if (k > 0 && s->bit_rate_du_value_minus1[k] <= s->bit_rate_du_value_minus1[k - 1]) {
        ERR("The value of bit_rate_du_value_minus1[i] is not bigger than bit_rate_du_value_minus1[i-1]!\n");
        return -1;
      }
    }
    s->cbr_flag[k] = static_cast<uint8_t>(U1(bs));
  }
  return 0;
}

// Reads one HRD structure into h. With commonInf 0 the common fields are left alone, so the values
// of the HRD read into the same h before it stay in force; DecodeVPS relies on this for its later
// entries. A return of -1 leaves h partly written.
static int DecodeHRD(OV265DECODER* dec, tagHRD* h, tagBIT_STREAM* bs, uint32_t commonInf, uint32_t maxSub) {
  if (commonInf) {
    h->nal_hrd_parameters_present_flag = U1(bs);
    h->vcl_hrd_parameters_present_flag = U1(bs);
    // The shared lengths and scales are coded when NAL or VCL parameters are present. Without
    // either, sub_pic_hrd_params_present_flag keeps its old value, which does no harm because it
    // is passed on only when one of those two flags is set.
    if (h->nal_hrd_parameters_present_flag || h->vcl_hrd_parameters_present_flag) {
      h->sub_pic_hrd_params_present_flag = U1(bs);
      if (h->sub_pic_hrd_params_present_flag) {
        h->tick_divisor_minus2 = U(bs, 8);
        h->du_cpb_removal_delay_increment_length_minus1 = U(bs, 5);
        h->sub_pic_cpb_params_in_pic_timing_sei_flag = U1(bs);
        h->dpb_output_delay_du_length_minus1 = U(bs, 5);
      }
      h->bit_rate_scale = U(bs, 4);
      h->cpb_size_scale = U(bs, 4);
      if (h->sub_pic_hrd_params_present_flag) h->cpb_size_du_scale = U(bs, 4);
      h->initial_cpb_removal_delay_length_minus1 = U(bs, 5);
      h->au_cpb_removal_delay_length_minus1 = U(bs, 5);
      h->dpb_output_delay_length_minus1 = U(bs, 5);
    }
  }
  // maxSub is a minus1 count and therefore included. The second condition keeps i inside the
  // per-sub-layer arrays.
  for (uint32_t i = 0; i <= maxSub && i < kMaxSubLayers; ++i) {
    h->fixed_pic_rate_general_flag[i] = U1(bs);
    // A picture rate that is fixed in general is also fixed within the sequence, so the second
    // flag is not coded in that case and is taken as 1. Reading a bit here would put the rest of
    // the HRD out of step.
    h->fixed_pic_rate_within_cvs_flag[i] = h->fixed_pic_rate_general_flag[i] ? 1 : U1(bs);
    // An absent low_delay_hrd_flag is 0, whatever an earlier HRD held.
    h->low_delay_hrd_flag[i] = 0;
    if (h->fixed_pic_rate_within_cvs_flag[i]) {
      h->elemental_duration_in_tc_minus1[i] = UE(bs);
      if (h->elemental_duration_in_tc_minus1[i] >= 2048) {
        ERR("The value of elemental_duration_in_tc_minus1[%d] is %d, should be less than 2048!\n", i,
            h->elemental_duration_in_tc_minus1[i]);
        return -1;
      }
    } else {
      h->low_delay_hrd_flag[i] = U1(bs);
    }
    // The count is coded unless low delay is set. Setting it to 0 first gives the low delay case
    // its single buffer entry and removes the count of an earlier HRD.
    h->cpb_cnt_minus1[i] = 0;
    if (!h->low_delay_hrd_flag[i]) {
      h->cpb_cnt_minus1[i] = UE(bs);
      if (h->cpb_cnt_minus1[i] >= 32) {
        ERR("The value of cpb_cnt_minus1[%d] is %d, should be less than 32!\n", i, h->cpb_cnt_minus1[i]);
        return -1;
      }
    }
    // The NAL set comes before the VCL set in the stream. Both share the buffer count and the
    // sub-picture flag but are stored apart.
    if (h->nal_hrd_parameters_present_flag &&
        DecodeSubLayerHRD(dec, bs, &h->nal[i], h->cpb_cnt_minus1[i], h->sub_pic_hrd_params_present_flag))
      return -1;
    if (h->vcl_hrd_parameters_present_flag &&
        DecodeSubLayerHRD(dec, bs, &h->vcl[i], h->cpb_cnt_minus1[i], h->sub_pic_hrd_params_present_flag))
      return -1;
  }
  return 0;
}

// ---------------------------------------------------------- scaling lists

static int DecodeScalingListData(tagBIT_STREAM* bs, tagSCALING_LIST* sl) {
  // Walks the scaling lists mainly to move the reader past them: the prediction modes, matrix
  // deltas and DC values are kept and the coefficients are thrown away. Returns -1 for a DC value
  // out of range, otherwise 0.
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    // The largest size has two lists, for matrixId 0 and 3, so the step becomes 3 there. The three
    // smaller sizes have six lists each, which makes 20 passes in total.
    for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
      sl->pred_mode_flag[sizeId][matrixId] = static_cast<uint8_t>(U1(bs));
      if (!sl->pred_mode_flag[sizeId][matrixId]) {
        sl->pred_matrix_id_delta[sizeId][matrixId] = UE(bs);
      } else {
        // The 4x4 lists have 16 coefficients. Larger sizes are also coded as 64 values, and from
        // sizeId 2 up a separate DC value comes before them.
        const int coefNum = (sizeId == 0) ? 16 : 64;
        if (sizeId > 1) {
          // scaling_list_dc_coef_minus8 lies in -7..247; a longer code would overflow the sum.
          const int64_t dc = static_cast<int64_t>(SE(bs)) + 8;
          if (dc < 1 || dc > 255) return -1;
          sl->dc_coef[sizeId][matrixId] = static_cast<int32_t>(dc);
        }
        for (int i = 0; i < coefNum; ++i) {
          // Stops the walk when the data has run out, instead of asking for up to 64 further codes
          // per list. This still returns 0, so the caller does not see it as a range error.
          if (bs_bits_left(bs) <= 0) return 0;
          (void)SE(bs);
        }
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------- VPS

int DecodeVPS(OV265DECODER* dec, tagBIT_STREAM* bs) {
  // Parses a VPS into the record of its id, reusing the record if there is one. The limits stored
  // here are used later by DecodeSPS for its sub-layer checks and by DecodeVUI for its timing
  // checks, so a VPS has to arrive before the SPS that names it. Returns 0 or kVpsFail.
  const uint32_t id = U(bs, 4);
  if (id >= static_cast<uint32_t>(dec->maxVps)) {
    ERR("The value of vps_video_parameter_set_id is %d, which is more than the value of iMaxVPSNumMinus1,Please "
        "enlarge the parameter of iMaxVPSNum !\n",
        id);
    return kVpsFail;
  }
  tagVPS* v = dec->vps[id];
  if (!v) {
    if (dec->vpsCount >= dec->maxVps) {
      ERR("The number of vps has reached the max! cur vps id %d, max %d", id, dec->maxVps);
      return kVpsFail;
    }
    if (!(v = AddVPS(dec, id))) {
      ERR("Malloc VPS fail");
      return kVpsFail;
    }
  }
  // The record is marked invalid before any field is overwritten and becomes valid again on the
  // last step. If the parse fails in between, a half-written VPS cannot be used, since DecodeSPS
  // refuses one whose valid is 0.
  v->valid = 0;
  v->vps_video_parameter_set_id = id;
  bs_skip_n_bits(bs, 2);
  v->vps_max_layers_minus1 = U(bs, 6);
  v->vps_max_sub_layers_minus1 = U(bs, 3);
  // Three bits hold 0 to 7, so 7 is the one value outside the allowed range.
  if (v->vps_max_sub_layers_minus1 == 7) {
    ERR("The value of vps_max_sub_layers_minus1 is %d, which should be in the range of 0~6!\n", 7);
    return kVpsFail;
  }
  // TemporalId comes from the NAL header. A VPS on a higher temporal layer than the number of
  // layers it declares contradicts itself.
  if (static_cast<uint32_t>(dec->nal.TemporalId) > v->vps_max_sub_layers_minus1) {
    ERR("The value of iNalTemporalID is %d, which should not be bigger than vps_max_sub_layers_minus1\n",
        dec->nal.TemporalId);
    return kVpsFail;
  }
  v->vps_temporal_id_nesting_flag = U1(bs);
  // With a single sub-layer the nesting flag has to be 1. The message is logged at warning level,
  // yet the VPS is refused.
  if (v->vps_max_sub_layers_minus1 == 0 && v->vps_temporal_id_nesting_flag == 0) {
    WRN("when vps_max_sub_layers_minus1 is equal to 0,The value of vps_temporal_id_nesting_flag should be equal to "
        "1, but now it is %d!\n",
        0);
    return kVpsFail;
  }
  // Steps over the 16 reserved bits that stand between the nesting flag and the profile data.
  bs_skip_n_bits(bs, 16);
  DecodePTL(dec, bs, &v->ptl, v->vps_max_sub_layers_minus1);
  v->vps_sub_layer_ordering_info_present_flag = U1(bs);
  // Clears the limits of an earlier VPS with this id. A sub-layer that is not coded below keeps
  // max_dec_pic_buffering 0, and DecodeSPS takes that 0 as "no limit given". A coded one is stored
  // as dpb + 1 and so is at least 1.
  std::memset(v->layer, 0, sizeof v->layer);
  // Without per-layer information only the highest sub-layer is coded, so the loop starts and ends
  // there. With vps_max_sub_layers_minus1 = 2 that is i = 2 alone, against 0, 1 and 2 when the
  // flag is set.
  for (uint32_t i = v->vps_sub_layer_ordering_info_present_flag ? 0 : v->vps_max_sub_layers_minus1;
       i <= v->vps_max_sub_layers_minus1; ++i) {
    uint32_t dpb = UE(bs);
    // The test is made on the coded minus1 value, before 1 is added, so 0xFFFFFFFF cannot wrap to
    // a buffer size of 0. The largest size accepted is 18.
    if (dpb > 17) {
      ERR("The value of vps_max_dec_pic_buffering[%d] is %d, should be in the range of 1 ~ %d!\n", i,
          dpb == 0xFFFFFFFFu ? -1 : static_cast<int>(dpb + 1), 19);
      return kVpsFail;
    }
    v->layer[i].max_dec_pic_buffering = dpb + 1;
    v->layer[i].max_num_reorder_pics = UE(bs);
    // Pictures waiting to be reordered must fit in the buffer beside the current one. A buffer of
    // 5 allows at most 4. The subtraction cannot go below 0 because the stored size is at least 1.
    if (v->layer[i].max_num_reorder_pics > v->layer[i].max_dec_pic_buffering - 1) {
      ERR("The value of vps_num_reorder_pics[%d] is bigger than  vps_max_dec_pic_buffering[%d]-1!\n", i, i);
      return kVpsFail;
    }
    v->layer[i].max_latency_increase_plus1 = UE(bs);
    if (v->layer[i].max_latency_increase_plus1 == 0xFFFFFFFFu) {
      ERR("The value of vps_max_latency_increase_plus1[%d] is out of the range of 0~2^32-1!\n", i);
      return kVpsFail;
    }
  }
  v->vps_max_layer_id = U(bs, 6);
  v->vps_num_layer_sets_minus1 = UE(bs);
  if (v->vps_num_layer_sets_minus1 >= 1024) {
    ERR("The value of vps_num_layer_sets_minus1 is %d,  it should be in the range of 0~1023!\n",
        static_cast<int>(v->vps_num_layer_sets_minus1));
    return kVpsFail;
  }
  // Starts at 1 because layer set 0 is not coded. Each further set has one inclusion flag per
  // layer id from 0 to vps_max_layer_id, at most 64 bits, and none of them are kept.
  for (uint32_t i = 1; i <= v->vps_num_layer_sets_minus1; ++i) bs_skip_n_bits(bs, static_cast<int>(v->vps_max_layer_id + 1));
  v->vps_timing_info_present_flag = U1(bs);
  // Defaults for a VPS without timing: 60000 / 1001 is about 59.94 ticks per second. They are
  // written on every parse, so the timing of an earlier VPS does not remain.
  v->vps_num_units_in_tick = 1001;
  v->vps_time_scale = 60000;
  if (v->vps_timing_info_present_flag) {
    v->vps_num_units_in_tick = U(bs, 32);
    if (v->vps_num_units_in_tick == 0) WRN("The value of vps_num_units_in_tick is %d, should be bigger than 0!\n", 0);
    v->vps_time_scale = U(bs, 32);
    if (v->vps_time_scale == 0) WRN("The value of vps_time_scale is %d, should be bigger than 0!\n", 0);
    // This flag and the tick count below are written only when timing is present. Code that reads
    // them has to test vps_timing_info_present_flag first, as DecodeVUI does.
    v->vps_poc_proportional_to_timing_flag = U1(bs);
    if (v->vps_poc_proportional_to_timing_flag) {
      v->vps_num_ticks_poc_diff_one_minus1 = UE(bs);
      if (v->vps_num_ticks_poc_diff_one_minus1 == 0xFFFFFFFFu) {
        ERR("The value of vps_num_ticks_poc_diff_one_minus1 is out of the range of 0~2^32-1!\n");
        return kVpsFail;
      }
    }
    v->vps_num_hrd_parameters = UE(bs);
    if (v->vps_num_hrd_parameters > 1024) {
      ERR("The value of vps_num_hrd_parameters is %d, it should be in the range of 0~1024!\n",
          static_cast<int>(v->vps_num_hrd_parameters));
      return kVpsFail;
    }
    if (v->vps_num_hrd_parameters > 1)
      WRN("The value of vps_num_hrd_parameters is %d, it should not be bigger than 1!\n", v->vps_num_hrd_parameters);
    // All entries are read into the same v->hrd, so the last one is what remains. The sharing also
    // serves the syntax: an entry without common information takes it over from the entry before.
    for (uint32_t i = 0; i < v->vps_num_hrd_parameters; ++i) {
      v->hrd_layer_set_idx = UE(bs);
      if (v->hrd_layer_set_idx > 1023) {
        ERR("The value of hrd_layer_set_idx is %d, it should be in the range of 0~1023!\n",
            static_cast<int>(v->hrd_layer_set_idx));
        return kVpsFail;
      }
      if (v->hrd_layer_set_idx != 0) WRN("The value of hrd_layer_set_idx is %d, it should be equal to 0!\n", v->hrd_layer_set_idx);
      // cprms_present_flag[0] is not coded; it is 1.
      v->cprms_present_flag = (i > 0) ? U1(bs) : 1;
      if (DecodeHRD(dec, &v->hrd, bs, v->cprms_present_flag, v->vps_max_sub_layers_minus1)) return kVpsFail;
    }
  }
  // The flag is stored, but extension data behind it is not read; nothing further in the VPS is
  // needed.
  v->vps_extension_flag = U1(bs);
  v->valid = 1;
  return 0;
}

// ---------------------------------------------------------------------- VUI

static int DecodeVUI(OV265DECODER* dec, const tagVPS* vps, tagSPS* s, tagBIT_STREAM* bs) {
  // Reads the VUI chiefly to check it and to reach the SPS extension flags behind it. The tick
  // values and the HRD are stored in s; the other values are tested or skipped. The SPS must
  // already hold its picture size, chroma format, bit depths and profile flags, because the checks
  // use them. Returns 0 or -1, which DecodeSPS turns into kSpsFail.
  if (U1(bs)) {  // aspect_ratio_info_present_flag
    // An aspect ratio code of 255 means the ratio is written out, as two 16-bit numbers. Other
    // codes have no extra data.
    if (U(bs, 8) == 255) bs_skip_n_bits(bs, 32);
  }
  if (U1(bs)) bs_skip_n_bits(bs, 1);  // overscan
  if (U1(bs)) {                       // video_signal_type_present_flag
    // Three bits of video format and one range flag, followed by the flag that announces the
    // colour description.
    bs_skip_n_bits(bs, 4);
    if (U1(bs)) {
      // Colour primaries and transfer characteristics, 8 bits each. They are skipped because only
      // the matrix code after them is checked.
      bs_skip_n_bits(bs, 16);
      const uint32_t matrix = U(bs, 8);
      // Matrix codes 8 and 0 put conditions on the chroma format when the two bit depths differ.
      // DecodeSPS sets both depths to 8 before it calls this, so same is true for an SPS parsed
      // here and neither condition applies.
      const bool same = s->bit_depth_luma == s->bit_depth_chroma;
      if ((matrix == 8 && !same && !(s->chroma_format_idc == 3 && s->bit_depth_chroma == s->bit_depth_luma + 1)) ||
          (matrix == 0 && !same && s->chroma_format_idc != 3)) {
        ERR("the value of matrix_coeffs is error !\n");
        return -1;
      }
    }
  }
  if (U1(bs)) {
    // The chroma sample position has meaning only for 4:2:0, which is chroma_format_idc 1.
    if (s->chroma_format_idc != 1) {
      ERR("the value of chroma_loc_info_present_flag is error !\n");
      return -1;
    }
    if (UE(bs) > 5) {
      ERR("the value of chroma_sample_loc_type_top_field is error !\n");
      return -1;
    }
    if (UE(bs) > 5) {
      ERR("the value of chroma_sample_loc_type_bottom_field is error !\n");
      return -1;
    }
  }
  bs_skip_n_bits(bs, 1);  // neutral_chroma_indication_flag
  const uint32_t fieldSeq = U1(bs);
  // A stream whose profile data promises frames only cannot also say that its pictures are fields.
  if (fieldSeq && s->ptl.general_frame_only_constraint_flag) {
    ERR("the value of field_seq_flag is error !\n");
    return -1;
  }
  const uint32_t frameFieldInfo = U1(bs);
  // Field and frame information has to be announced when the pictures are fields, or when the
  // profile data marks the source as both progressive and interlaced, since the scan type is then
  // left to be told picture by picture.
  if (!frameFieldInfo &&
      (fieldSeq || (s->ptl.general_progressive_source_flag && s->ptl.general_interlaced_source_flag))) {
    ERR("the value of frame_field_info_present_flag is error !\n");
    return -1;
  }
  if (U1(bs)) {  // default_display_window_flag
    // The four codes are read in the order left, right, top, bottom; the commas separate
    // declarators, so this order is guaranteed. The 64-bit type keeps the sums below from wrapping
    // for large 32-bit codes.
    const uint64_t l = UE(bs), r = UE(bs), t = UE(bs), b = UE(bs);
    if (l + r >= s->pic_width_in_luma_samples / 2) {
      ERR("The value of conf_win_left_offset and conf_win_right_offset is error!\n");
      return -1;
    }
    if (t + b >= s->pic_height_in_luma_samples / 2) {
      ERR("The value of conf_win_top_offset and conf_win_bottom_offset is error!\n");
      return -1;
    }
  }
  // The same 60000 / 1001 default as in DecodeVPS, for a VUI that has no timing of its own.
  s->vui_num_units_in_tick = 1001;
  s->vui_time_scale = 60000;
  if (U1(bs)) {  // vui_timing_info_present_flag
    s->vui_num_units_in_tick = U(bs, 32);
    if (!s->vui_num_units_in_tick) {
      ERR("the value of vui_num_units_in_tick is error !\n");
      return -1;
    }
    s->vui_time_scale = U(bs, 32);
    if (!s->vui_time_scale) {
      ERR("the value of vui_time_scale is error !\n");
      return -1;
    }
    const uint32_t prop = U1(bs);
    // Both VPS flags are needed here: the proportional flag is stored only when the VPS has
    // timing, and an older value could otherwise be taken for a current one.
    const bool vpsProp = vps->vps_timing_info_present_flag && vps->vps_poc_proportional_to_timing_flag;
    if (!prop && vpsProp) {
      ERR("the value of vui_poc_proportional_to_timing_flag should be equal to vps_poc_proportional_to_timing_flag!\n");
      return -1;
    }
    if (prop) {
      const uint32_t ticks = UE(bs);
      if (ticks == 0xFFFFFFFFu) {
        ERR("The value of vui_num_ticks_poc_diff_one_minus1 is out of the range of 0~2^32-2!\n");
        return -1;
      }
      // When both sets tie picture order count to time, they have to use the same number of ticks
      // per step. For a VPS that does not, the SPS value stands alone and is not compared.
      if (vpsProp && ticks != vps->vps_num_ticks_poc_diff_one_minus1) {
        ERR("The value of vui_num_ticks_poc_diff_one_minus1 is not equal to vps_num_ticks_poc_diff_one_minus1!\n");
        return -1;
      }
    }
    // The single HRD of a VUI always carries its common information, hence the fixed 1. The
    // presence bit is read first and short-circuits the call when it is 0.
    if (U1(bs) && DecodeHRD(dec, &s->hrd, bs, 1, s->sps_max_sub_layers_minus1)) {
      ERR("DecodeHRD is error !\n");
      return -1;
    }
  }
  if (U1(bs)) {  // bitstream_restriction_flag
    bs_skip_n_bits(bs, 3);
    // v is reused for five limits in a row: the first may be up to 4095, the next three up to 16
    // and the last up to 15. Nothing is stored.
    uint32_t v = UE(bs);
    if (v >= 4096) {
      ERR("the value of min_spatial_segmentation_idc is %d,it should be in the range of 0~4095!\n", static_cast<int>(v));
      return -1;
    }
    if ((v = UE(bs)) > 16) {
      ERR("the value of max_bytes_per_pic_denom is %d,it should be less than 17!\n", static_cast<int>(v));
      return -1;
    }
    if ((v = UE(bs)) > 16) {
      ERR("the value of max_bits_per_min_cu_denom is %d,it should be less than 17!\n", static_cast<int>(v));
      return -1;
    }
    if ((v = UE(bs)) > 16) {
      ERR("the value of log2_max_mv_length_horizontal is %d,it should be less than 17!\n", static_cast<int>(v));
      return -1;
    }
    if ((v = UE(bs)) > 15) {
      ERR("the value of log2_max_mv_length_vertical is %d,it should be less than 16!\n", static_cast<int>(v));
      return -1;
    }
  }
  return 0;
}

// ------------------------------------------------------- short-term RPS

static int SetShortTermRPS(const tagShortTermRPSElements* e, const tagShortTermRPS* ref, tagShortTermRPS* out) {
  // Turns the coded elements into lists of picture order count distances, with S0 before the
  // current picture and S1 after it, both nearest first. The result is built in r and copied at
  // the end, so on -1 *out is unchanged and the valid = 0 set by the caller remains. ref is read
  // only for a predicted set.
  tagShortTermRPS r{};
  if (e->inter_ref_pic_set_prediction_flag) {
    // The sign flag selects 1 or -1 and the size is coded minus 1. Sign 1 with
    // abs_delta_rps_minus1 = 0 gives -1.
    const int deltaRps = (1 - 2 * static_cast<int>(e->delta_rps_sign)) * static_cast<int>(e->abs_delta_rps_minus1 + 1);
    // The flags are indexed with the reference's negative pictures first at 0 to n0 - 1, then its
    // positive ones from n0, and finally nd for the reference itself.
    const int n0 = ref->NumNegativePics, n1 = ref->NumPositivePics, nd = n0 + n1;
    int i = 0;
    // The order of the three steps keeps S0 sorted by distance: shifted positive entries from the
    // far end, then deltaRps itself, then shifted negative ones. With all flags set, reference S0
    // = {-1, -3}, S1 = {2} and deltaRps = -1, the 2 becomes 1 and is left out, -1 is added, then
    // -2 and -4, giving {-1, -2, -4}.
    for (int j = n1 - 1; j >= 0; --j) {
      int d = ref->DeltaPocS1[j] + deltaRps;
      if (d < 0 && e->use_delta_flag[n0 + j]) {
        // Shifting can move entries from one list to the other, and the reference itself can be
        // added, so the result may be longer than either source list. The bound is tested before
        // each write for that reason.
        if (i >= kRpsMax) return -1;
        r.DeltaPocS0[i] = d;
        r.UsedByCurrPicS0[i++] = e->used_by_curr_pic_flag[n0 + j];
      }
    }
    if (deltaRps < 0 && e->use_delta_flag[nd]) {
      if (i >= kRpsMax) return -1;
      r.DeltaPocS0[i] = deltaRps;
      r.UsedByCurrPicS0[i++] = e->used_by_curr_pic_flag[nd];
    }
    for (int j = 0; j < n0; ++j) {
      int d = ref->DeltaPocS0[j] + deltaRps;
      if (d < 0 && e->use_delta_flag[j]) {
        if (i >= kRpsMax) return -1;
        r.DeltaPocS0[i] = d;
        r.UsedByCurrPicS0[i++] = e->used_by_curr_pic_flag[j];
      }
    }
    r.NumNegativePics = i;
    i = 0;
    // Mirror image of the steps above for the positive side. In the same example no shifted
    // negative entry is above 0, deltaRps is negative, and 2 - 1 leaves S1 = {1}. A distance of
    // exactly 0 goes into neither list, as that is the current picture.
    for (int j = n0 - 1; j >= 0; --j) {
      int d = ref->DeltaPocS0[j] + deltaRps;
      if (d > 0 && e->use_delta_flag[j]) {
        if (i >= kRpsMax) return -1;
        r.DeltaPocS1[i] = d;
        r.UsedByCurrPicS1[i++] = e->used_by_curr_pic_flag[j];
      }
    }
    if (deltaRps > 0 && e->use_delta_flag[nd]) {
      if (i >= kRpsMax) return -1;
      r.DeltaPocS1[i] = deltaRps;
      r.UsedByCurrPicS1[i++] = e->used_by_curr_pic_flag[nd];
    }
    for (int j = 0; j < n1; ++j) {
      int d = ref->DeltaPocS1[j] + deltaRps;
      if (d > 0 && e->use_delta_flag[n0 + j]) {
        if (i >= kRpsMax) return -1;
        r.DeltaPocS1[i] = d;
        r.UsedByCurrPicS1[i++] = e->used_by_curr_pic_flag[n0 + j];
      }
    }
    r.NumPositivePics = i;
    // Each list has been kept within kRpsMax by itself; this limits the two together.
    if (r.NumNegativePics + r.NumPositivePics > kRpsMax) return -1;
  } else {
    r.NumNegativePics = static_cast<int32_t>(e->num_negative_pics);
    r.NumPositivePics = static_cast<int32_t>(e->num_positive_pics);
    int poc = 0;
    for (int i = 0; i < r.NumNegativePics; ++i) {
      // Distances are coded as steps from the previous entry, minus 1. Coded values 0 and 1 give
      // -1 and then -3. The positive loop starts again from 0 and adds instead.
      poc -= static_cast<int>(e->delta_poc_s0_minus1[i]) + 1;
      r.DeltaPocS0[i] = poc;
      r.UsedByCurrPicS0[i] = static_cast<int32_t>(e->used_by_curr_pic_s0_flag[i]);
    }
    poc = 0;
    for (int i = 0; i < r.NumPositivePics; ++i) {
      poc += static_cast<int>(e->delta_poc_s1_minus1[i]) + 1;
      r.DeltaPocS1[i] = poc;
      r.UsedByCurrPicS1[i] = static_cast<int32_t>(e->used_by_curr_pic_s1_flag[i]);
    }
  }
  r.valid = 1;
  *out = r;
  return 0;
}

int DecodeShortTermRPS(OV265DECODER* dec, tagSPS* sps, tagBIT_STREAM* bs, uint32_t idx, uint32_t numStRps,
                       tagShortTermRPS* table) {
  // Reads set idx into table[idx] in two stages: the syntax goes into e with its range checks,
  // then SetShortTermRPS works out the distances. sps->layer must be filled beforehand because the
  // picture limits come from it. Returns 0, or -1 with the entry left invalid.
  tagShortTermRPS* target = &table[idx];
  // Cleared first, so a set that fails to parse cannot be used as the reference of another.
  target->valid = 0;
  tagShortTermRPSElements e{};
  // The first set has nothing before it to be predicted from, so the flag is not coded and stays
  // 0.
  if (idx != 0) e.inter_ref_pic_set_prediction_flag = U1(bs);
  const tagShortTermRPS* ref = nullptr;
  if (e.inter_ref_pic_set_prediction_flag) {
    // idx equal to numStRps is the extra set of a slice header, and only that one may choose its
    // reference. Sets within the SPS loop keep delta_idx_minus1 at 0 and so refer to the set just
    // before them.
    if (idx == numStRps) {
      e.delta_idx_minus1 = UE(bs);
      if (e.delta_idx_minus1 >= idx) {
        ERR("the value of delta_idx_minus1 is %d,it should be less than %d !\n", static_cast<int>(e.delta_idx_minus1), idx);
        return -1;
      }
    }
    e.delta_rps_sign = U1(bs);
    e.abs_delta_rps_minus1 = UE(bs);
    if (e.abs_delta_rps_minus1 >= 32768) {
      ERR("the value of abs_delta_rps_minus1 is %d,it should be in the range of 0~32767 !\n",
          static_cast<int>(e.abs_delta_rps_minus1));
      return -1;
    }
    // The distance counts back from idx. With idx = 4 and delta_idx_minus1 = 1 the reference is
    // set 2. The check above keeps the result at 0 or more.
    const uint32_t refIdx = idx - (e.delta_idx_minus1 + 1);
    ref = &table[refIdx];
    if (!ref->valid) {
      ERR(" the %d-th candidate short-term RPS is not valid!\n", refIdx);
      return -1;
    }
    const int nd = ref->NumNegativePics + ref->NumPositivePics;
    // Runs one step past the last picture, because the entry at nd belongs to the reference
    // picture itself.
    for (int j = 0; j <= nd; ++j) {
      e.used_by_curr_pic_flag[j] = static_cast<uint8_t>(U1(bs));
      // A picture used by the current one is necessarily kept, so the second bit is coded only
      // when the first is 0.
      e.use_delta_flag[j] = e.used_by_curr_pic_flag[j] ? 1 : static_cast<uint8_t>(U1(bs));
    }
  } else {
    // The limit is the buffer size of the highest sub-layer, which is the full stream's size.
    const uint32_t maxDpb = sps->layer[sps->sps_max_sub_layers_minus1].max_dec_pic_buffering;
    e.num_negative_pics = UE(bs);
    if (e.num_negative_pics > maxDpb) {
      ERR("the value of num_negative_pics is %d,it should be less than sps_max_dec_pic_buffering !\n",
          static_cast<int>(e.num_negative_pics));
      return -1;
    }
    e.num_positive_pics = UE(bs);
    // The first test is what makes the addition in the second correct: with both counts already at
    // or below maxDpb, the unsigned sum cannot wrap.
    if (e.num_positive_pics > maxDpb || e.num_negative_pics + e.num_positive_pics > maxDpb) {
      ERR("the value of num_positive_pics is out of the range!\n");
      return -1;
    }
    // Each distance is followed directly by its own used flag, so both are read in the same pass.
    // The limit of 32767 per step also keeps the running totals in SetShortTermRPS within an int.
    for (uint32_t i = 0; i < e.num_negative_pics; ++i) {
      e.delta_poc_s0_minus1[i] = UE(bs);
      if (e.delta_poc_s0_minus1[i] > 32767) {
        ERR("the value of delta_poc_s0_minus1 is %d,it should be less than 32768 !\n",
            static_cast<int>(e.delta_poc_s0_minus1[i]));
        return -1;
      }
      e.used_by_curr_pic_s0_flag[i] = U1(bs);
    }
    for (uint32_t i = 0; i < e.num_positive_pics; ++i) {
      e.delta_poc_s1_minus1[i] = UE(bs);
      if (e.delta_poc_s1_minus1[i] > 32767) {
        ERR("the value of delta_poc_s1_minus1 is %d,it should be less than 32768 !\n",
            static_cast<int>(e.delta_poc_s1_minus1[i]));
        return -1;
      }
      e.used_by_curr_pic_s1_flag[i] = U1(bs);
    }
  }
  if (SetShortTermRPS(&e, ref, target)) {
    ERR("the inter-predicted short-term RPS has more than %d pictures!\n", kRpsMax);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------- SPS

int DecodeSPS(OV265DECODER* dec, tagBIT_STREAM* bs) {
  // Parses an SPS and checks it against the VPS it names. Fields are read in stream order, and
  // several later reads depend on earlier ones: the RPS sets need the sub-layer limits, the
  // long-term entries need the POC length, and the VUI needs size and profile. Returns 0 or
  // kSpsFail, or kVpsFail when no VPS record could be made.
  const uint32_t vpsId = U(bs, 4);
  if (vpsId >= static_cast<uint32_t>(dec->maxVps)) {
    ERR("The value of sps_video_parameter_set_id is %d, which should be in the range of 0~MaxVpsNum-1!\n", vpsId);
    return kSpsFail;
  }
  tagVPS* vps = dec->vps[vpsId];
  if (!vps) {
    if (dec->vpsCount >= dec->maxVps) {
      ERR("The number of vps has reached the max! cur vps id %d, max %d", vpsId, dec->maxVps);
      return kVpsFail;
    }
    if (!(vps = AddVPS(dec, vpsId))) {
      ERR("Malloc VPS fail");
      return kVpsFail;
    }
  }
  if (!vps->valid) {
    ERR("The ID of VPS that current SPS refered is %d, which is not exist!\n", vpsId);
    return kSpsFail;
  }
  const uint32_t maxSub = U(bs, 3);
  if (maxSub == 7) {
    // In a layer above 0 the value 7 marks the multi-layer form of the SPS, which leaves out
    // fields read here. It is refused in either case and only the message differs.
    if (dec->nal.nuh_layer_id == 0)
      ERR("The value of sps_max_sub_layers_minus1 is %d, should be less than 7 !\n", 7);
    else
      ERR("The multi-layer form of the SPS is not supported!\n");
    return kSpsFail;
  }
  const uint32_t nesting = U1(bs);
  if (!nesting && (maxSub == 0 || vps->vps_temporal_id_nesting_flag))
    WRN("when sps_max_sub_layers_minus1 is equal to 0 or vps_temporal_id_nesting_flag is equal to 1,The value of "
        "sps_temporal_id_nesting_flag should be equal to 1, but now it is %d!\n",
        0);
  // The profile data comes before the SPS id in the stream, so the record to fill is not known
  // yet. It is read into a local and copied once the id has been checked.
  tagPTL ptl{};
  DecodePTL(dec, bs, &ptl, maxSub);
  const uint32_t id = UE(bs);
  // 16 is the limit of the standard, while maxSps below is the number this decoder was set up for.
  // Both are tested before id is used as an index.
  if (id >= 16) {
    ERR("The value of sps_seq_parameter_set_id is %d, should be less than 16!\n", static_cast<int>(id));
    return kSpsFail;
  }
  if (id >= static_cast<uint32_t>(dec->maxSps)) {
    ERR("The value of sps_seq_parameter_set_id is %d, which is more than the value of iMaxSPSNumMinus1,Please "
        "enlarge the parameter of iMaxSPSNum !\n",
        id);
    return kSpsFail;
  }
  tagSPS* s = dec->sps[id];
  if (!s) {
    if (dec->spsCount >= dec->maxSps) {
      ERR("The number of sps has reached the max! cur sps id %d, max %d", id, dec->maxSps);
      return kSpsFail;
    }
    if (!(s = AddSPS(dec, id))) {
      ERR("Malloc SPS fail");
      return kSpsFail;
    }
  }
  // From here on the old content of this id is being replaced. DecodePPS tests valid, so after a
  // failure new PPSs cannot attach to the half-written record.
  s->valid = 0;
  s->sps_video_parameter_set_id = vpsId;
  s->sps_seq_parameter_set_id = id;
  s->sps_max_sub_layers_minus1 = maxSub;
  s->sps_temporal_id_nesting_flag = nesting;
  s->ptl = ptl;

  s->chroma_format_idc = UE(bs);
  // Only 4:2:0 is accepted. The window offsets below, counted in steps of two luma samples, depend
  // on this.
  if (s->chroma_format_idc != 1) {
    ERR("The value of chroma_format_idc is %d, should be equal to 1!\n", static_cast<int>(s->chroma_format_idc));
    return kSpsFail;
  }
  s->separate_colour_plane_flag = 0;
  s->pic_width_in_luma_samples = UE(bs);
  s->pic_height_in_luma_samples = UE(bs);
  s->conformance_window_flag = U1(bs);
  if (s->conformance_window_flag) {
    s->conf_win_left_offset = UE(bs);
    s->conf_win_right_offset = UE(bs);
    s->conf_win_top_offset = UE(bs);
    s->conf_win_bottom_offset = UE(bs);
    // Offsets are in chroma samples, so they are compared with half the luma size. A height of
    // 1088 gives hh = 544, and a bottom offset of 4 removes 8 rows, leaving 1080.
    const uint32_t hw = s->pic_width_in_luma_samples / 2, hh = s->pic_height_in_luma_samples / 2;
    if (s->conf_win_left_offset >= hw || s->conf_win_right_offset >= hw || s->conf_win_top_offset >= hh ||
        s->conf_win_bottom_offset >= hh) {
      ERR("The value of conf_win_left_offset or conf_win_right_offset is error!\n");
      return kSpsFail;
    }
    // Each offset is already known to be below half the size, so this 32-bit sum cannot wrap.
    if (s->conf_win_left_offset + s->conf_win_right_offset >= hw) {
      ERR("The value of conf_win_left_offset and conf_win_right_offset is error!\n");
      return kSpsFail;
    }
    if (s->conf_win_top_offset + s->conf_win_bottom_offset >= hh) {
      ERR("The value of conf_win_top_offset and conf_win_bottom_offset is error!\n");
      return kSpsFail;
    }
  }
  uint32_t v = UE(bs);
  // The depth is coded as an offset from 8, so any value other than 0 means more than 8 bits,
  // which is refused. The same holds for chroma below.
  if (v != 0) {
    ERR("The value of bit_depth_luma is %d, should be equal to 8!\n", v == 0xFFFFFFFFu ? -1 : static_cast<int>(v + 8));
    return kSpsFail;
  }
  v = UE(bs);
  if (v != 0) {
    ERR("The value of bit_depth_chroma is %d, should be equal to 8!\n", v == 0xFFFFFFFFu ? -1 : static_cast<int>(v + 8));
    return kSpsFail;
  }
  s->bit_depth_luma = s->bit_depth_chroma = 8;
  v = UE(bs);
  if (v > 12) {
    ERR("The value of log2_max_pic_order_cnt_lsb is %d, should be less than 17!\n",
        v == 0xFFFFFFFFu ? -1 : static_cast<int>(v + 4));
    return kSpsFail;
  }
  // The POC low part is 4 to 16 bits long. This length is used again below to read the long-term
  // reference entries.
  s->log2_max_pic_order_cnt_lsb = v + 4;
  s->sps_sub_layer_ordering_info_present_flag = U1(bs);
  // As in the VPS, without per-layer information only entry maxSub is coded. The lower entries are
  // filled from it after the loop.
  for (uint32_t i = s->sps_sub_layer_ordering_info_present_flag ? 0 : maxSub; i <= maxSub; ++i) {
    tagSubLayerOrder& L = s->layer[i];
    const uint32_t dpbM1 = UE(bs);
    if (dpbM1 > 17) {
      ERR("The value of pstSPS->temporal_layer[%d].sps_max_dec_pic_buffering is %d, should be less than %d!\n", i,
          dpbM1 == 0xFFFFFFFFu ? -1 : static_cast<int>(dpbM1 + 1), 19);
      return kSpsFail;
    }
    L.max_dec_pic_buffering = dpbM1 + 1;
    // A VPS entry of 0 was not coded for this sub-layer, so there is nothing to compare with.
    // Otherwise the SPS may ask for the same buffer size as the VPS or less.
    if (vps->layer[i].max_dec_pic_buffering && L.max_dec_pic_buffering > vps->layer[i].max_dec_pic_buffering) {
      ERR("The value of pstSPS->temporal_layer[%d].sps_max_dec_pic_buffering is %d, should not be bigger than "
          "vps_max_dec_pic_buffering!\n",
          i, L.max_dec_pic_buffering);
      return kSpsFail;
    }
    // Limits must not fall from one sub-layer to the next. The comparison is made only when
    // per-layer data is coded, because otherwise entry i - 1 has not been filled yet.
    if (i > 0 && s->sps_sub_layer_ordering_info_present_flag &&
        L.max_dec_pic_buffering < s->layer[i - 1].max_dec_pic_buffering) {
      ERR("The value of pstSPS->temporal_layer[%d].sps_max_dec_pic_buffering should not be less than The value of "
          "pstSPS->temporal_layer[%d].sps_max_dec_pic_buffering!\n",
          i, i - 1);
      return kSpsFail;
    }
    L.max_num_reorder_pics = UE(bs);
    if (L.max_num_reorder_pics > L.max_dec_pic_buffering - 1) {
      ERR("The value of pstSPS->temporal_layer[%d].sps_max_num_reorder_pics is %d, should be less than 17!\n", i,
          static_cast<int>(L.max_num_reorder_pics));
      return kSpsFail;
    }
    // Uses the VPS buffer size as the sign that the entry was coded, since a reorder limit of 0 is
    // a real value and cannot tell the two cases apart.
    if (vps->layer[i].max_dec_pic_buffering && L.max_num_reorder_pics > vps->layer[i].max_num_reorder_pics) {
      ERR("The value of pstSPS->temporal_layer[%d].sps_max_num_reorder_pics is %d, should not be bigger than "
          "vps_max_num_reorder_pics!\n",
          i, L.max_num_reorder_pics);
      return kSpsFail;
    }
    if (i > 0 && s->sps_sub_layer_ordering_info_present_flag &&
        L.max_num_reorder_pics < s->layer[i - 1].max_num_reorder_pics) {
      ERR("The value of pstSPS->temporal_layer[%d].sps_max_num_reorder_pics is %d should not be less than The value "
          "of pstSPS->temporal_layer[%d].sps_max_num_reorder_pics!\n",
          i, L.max_num_reorder_pics, i - 1);
      return kSpsFail;
    }
    L.max_latency_increase_plus1 = UE(bs);
    if (L.max_latency_increase_plus1 == 0xFFFFFFFFu) {
      ERR("The value of sps_max_latency_increase_plus1 is %lld, out of the range of 0~2^32-2!\n",
          static_cast<long long>(L.max_latency_increase_plus1));
      return kSpsFail;
    }
    // Refused only when the VPS limits the latency and the SPS does not.
    if (vps->layer[i].max_latency_increase_plus1 != 0 && L.max_latency_increase_plus1 == 0) {
      ERR("The value of sps_max_latency_increase_plus1 is %lld, it should not be equal to 0!\n", 0LL);
      return kSpsFail;
    }
  }
  // Gives the lower sub-layers the values of the highest one, so later code can index any
  // sub-layer without asking how they were coded.
  if (!s->sps_sub_layer_ordering_info_present_flag)
    for (uint32_t i = 0; i < maxSub; ++i) s->layer[i] = s->layer[maxSub];

  v = UE(bs);
  if (v > 3) {
    ERR("The value of log2_min_coding_block_size is %d, should be in the range of 3~6!\n",
        v == 0xFFFFFFFFu ? -1 : static_cast<int>(v + 3));
    return kSpsFail;
  }
  s->log2_min_luma_coding_block_size = v + 3;
  // The minimum block size lies between 8 and 64. Width and height were read earlier but can be
  // checked only now, since they must be multiples of it: 1080 passes with 8 (135 blocks) and
  // fails with 16.
  const uint32_t minCb = 1u << s->log2_min_luma_coding_block_size;
  if (s->pic_width_in_luma_samples == 0 || s->pic_width_in_luma_samples == 0xFFFFFFFFu ||
      s->pic_width_in_luma_samples % minCb) {
    ERR("The value of pic_width_in_luma_samples is %d, should be bigger than 0 and shall be an integer multiple of "
        "MinCbSizeY!\n",
        static_cast<int>(s->pic_width_in_luma_samples));
    return kSpsFail;
  }
  if (s->pic_height_in_luma_samples == 0 || s->pic_height_in_luma_samples == 0xFFFFFFFFu ||
      s->pic_height_in_luma_samples % minCb) {
    ERR("The value of pic_height_in_luma_samples is %d, should be bigger than 0 and shall be an integer multiple of "
        "MinCbSizeY!\n",
        static_cast<int>(s->pic_height_in_luma_samples));
    return kSpsFail;
  }
  s->log2_diff_max_min_luma_coding_block_size = UE(bs);
  v = UE(bs);
  if (v > 3) {
    ERR("The value of log2_min_transform_block_size is %d, it should be in the range of 2~5!\n",
        v == 0xFFFFFFFFu ? -1 : static_cast<int>(v + 2));
    return kSpsFail;
  }
  s->log2_min_luma_transform_block_size = v + 2;
  if (s->log2_min_luma_transform_block_size >= s->log2_min_luma_coding_block_size) {
    ERR("the value of log2_min_transform_block_size should less than log2_min_coding_block_size!\n");
    return kSpsFail;
  }
  // Tested before the two sizes are added, so a very large code cannot wrap the sum. The sum still
  // needs its own check, because 5 + 3 = 8 passes this one and is above the limit of 6.
  if (s->log2_diff_max_min_luma_coding_block_size > 3) {
    ERR("The value of log2_ctb_size is %d, it should be less than 7!\n",
        s->log2_diff_max_min_luma_coding_block_size == 0xFFFFFFFFu
            ? -1
            : static_cast<int>(s->log2_min_luma_coding_block_size + s->log2_diff_max_min_luma_coding_block_size));
    return kSpsFail;
  }
  s->CtbLog2SizeY = s->log2_min_luma_coding_block_size + s->log2_diff_max_min_luma_coding_block_size;
  if (s->CtbLog2SizeY >= 7) {
    ERR("The value of log2_ctb_size is %d, it should be less than 7!\n", s->CtbLog2SizeY);
    return kSpsFail;
  }
  const uint32_t ctb = 1u << s->CtbLog2SizeY;
  // Rounds up, so a partly covered CTB at the right or bottom edge counts as one. With 64x64 CTBs,
  // 1920x1080 gives 30 columns and 17 rows. DecodePPS uses these numbers to limit and divide the
  // tile grid.
  s->PicWidthInCtbsY = (s->pic_width_in_luma_samples + ctb - 1) / ctb;
  s->PicHeightInCtbsY = (s->pic_height_in_luma_samples + ctb - 1) / ctb;
  s->log2_diff_max_min_luma_transform_block_size = UE(bs);
  // Transforms may be no larger than the CTB and never above 32x32, which is log2 size 5. The PCM
  // block size below has the same upper limit.
  const uint32_t maxTb = s->CtbLog2SizeY < 5 ? s->CtbLog2SizeY : 5;
  if (s->log2_diff_max_min_luma_transform_block_size > 3 ||
      s->log2_min_luma_transform_block_size + s->log2_diff_max_min_luma_transform_block_size > maxTb) {
    ERR("the value of iLog2MaxTrafoSize is error!\n");
    return kSpsFail;
  }
  s->log2_max_transform_size = s->log2_min_luma_transform_block_size + s->log2_diff_max_min_luma_transform_block_size;
  s->max_transform_hierarchy_depth_inter = UE(bs);
  if (s->max_transform_hierarchy_depth_inter >= 5) {
    ERR("the value of max_transform_hierarchy_depth_inter is %d,it should be less than 5 !\n",
        static_cast<int>(s->max_transform_hierarchy_depth_inter));
    return kSpsFail;
  }
  s->max_transform_hierarchy_depth_intra = UE(bs);
  if (s->max_transform_hierarchy_depth_intra >= 5) {
    ERR("the value of max_transform_hierarchy_depth_intra is %d,it should be less than 5 !\n",
        static_cast<int>(s->max_transform_hierarchy_depth_intra));
    return kSpsFail;
  }
  s->scaling_list_enabled_flag = U1(bs);
  // Cleared first because the flag is coded only when scaling lists are enabled, and the record
  // may hold the value of an earlier SPS.
  s->sps_scaling_list_data_present_flag = 0;
  if (s->scaling_list_enabled_flag) {
    s->sps_scaling_list_data_present_flag = U1(bs);
    if (s->sps_scaling_list_data_present_flag && DecodeScalingListData(bs, &s->scaling) != 0) {
      ERR("the SPS's scaling list is out of range!\n");
      return kSpsFail;
    }
  }
  s->amp_enabled_flag = U1(bs);
  s->sample_adaptive_offset_enabled_flag = U1(bs);
  s->pcm_enabled_flag = U1(bs);
  if (s->pcm_enabled_flag) {
    // Four bits plus 1 give 1 to 16, but a PCM sample cannot have more bits than the decoded
    // sample, here 8.
    s->pcm_bit_depth_luma = U(bs, 4) + 1;
    if (s->pcm_bit_depth_luma > s->bit_depth_luma) {
      ERR("the value of pcm_bit_depth_luma is error !\n");
      return kSpsFail;
    }
    s->pcm_bit_depth_chroma = U(bs, 4) + 1;
    if (s->pcm_bit_depth_chroma > s->bit_depth_chroma) {
      ERR("the value of pcm_sample_bit_depth_chroma is error !\n");
      return kSpsFail;
    }
    v = UE(bs);
    // The first test limits v before 3 is added to it. The smallest PCM block must then lie
    // between the minimum coding block and maxTb.
    if (v > 2 || v + 3 < s->log2_min_luma_coding_block_size || v + 3 > maxTb) {
      ERR("the value of log2_min_pcm_coding_block_size is error !\n");
      return kSpsFail;
    }
    s->log2_min_pcm_cb_size = v + 3;
    s->log2_diff_max_min_pcm_cb_size = UE(bs);
    if (s->log2_diff_max_min_pcm_cb_size > maxTb) {
      ERR("the value of log2_diff_max_min_pcm_luma_coding_block_size is error !\n");
      return kSpsFail;
    }
    s->pcm_loop_filter_disabled_flag = U1(bs);
  }
  s->num_short_term_ref_pic_sets = UE(bs);
  if (s->num_short_term_ref_pic_sets > 64) {
    ERR("the value of num_short_term_ref_pic_sets is %d,it should be less than 65 !\n",
        static_cast<int>(s->num_short_term_ref_pic_sets));
    return kSpsFail;
  }
  // Clears every entry, not just those about to be read, since an earlier SPS with this id may
  // have had more sets.
  for (auto& r : s->rps) r.valid = 0;
  // The sets have to be read in rising order, because a predicted set refers to the one before it
  // and needs that one to be valid.
  for (uint32_t i = 0; i < s->num_short_term_ref_pic_sets; ++i)
    if (DecodeShortTermRPS(dec, s, bs, i, s->num_short_term_ref_pic_sets, s->rps)) return kSpsFail;
  s->long_term_ref_pics_present_flag = U1(bs);
  s->num_long_term_ref_pics_sps = 0;
  if (s->long_term_ref_pics_present_flag) {
    s->num_long_term_ref_pics_sps = UE(bs);
    if (s->num_long_term_ref_pics_sps > 32) {
      ERR("the value of num_long_term_ref_pics_sps is %d,it should be in the range of 0~32 !\n",
          static_cast<int>(s->num_long_term_ref_pics_sps));
      return kSpsFail;
    }
    for (uint32_t i = 0; i < s->num_long_term_ref_pics_sps; ++i) {
      // The entry is as wide as the POC low part itself, so log2_max_pic_order_cnt_lsb has to be
      // known by now.
      s->lt_ref_pic_poc_lsb_sps[i] = U(bs, static_cast<int>(s->log2_max_pic_order_cnt_lsb));
      s->used_by_curr_pic_lt_sps_flag[i] = U1(bs);
    }
  }
  s->sps_temporal_mvp_enabled_flag = U1(bs);
  s->strong_intra_smoothing_enabled_flag = U1(bs);
  s->vui_parameters_present_flag = U1(bs);
  if (s->vui_parameters_present_flag && DecodeVUI(dec, vps, s, bs)) return kSpsFail;
  s->sps_extension_present_flag = U1(bs);
  // Extension flags are coded only when the extension is present. They are reset on each parse so
  // that a reused record does not carry them over.
  s->sps_range_extension_flag = s->sps_multilayer_extension_flag = s->sps_3d_extension_flag = 0;
  s->sps_scc_extension_flag = s->sps_extension_4bits = 0;
  s->sps_curr_pic_ref_enabled_flag = s->palette_mode_enabled_flag = 0;
  s->motion_vector_resolution_control_idc = 0;
  if (s->sps_extension_present_flag) {
    s->sps_range_extension_flag = U1(bs);
    s->sps_multilayer_extension_flag = U1(bs);
    s->sps_3d_extension_flag = U1(bs);
    s->sps_scc_extension_flag = U1(bs);
    s->sps_extension_4bits = U(bs, 4);
  }
  if (s->sps_range_extension_flag)
    for (auto& f : s->range_flags) f = static_cast<uint8_t>(U1(bs));
  // The multilayer extension of the SPS is a single flag, which is passed over to reach the next
  // extension.
  if (s->sps_multilayer_extension_flag) bs_skip_n_bits(bs, 1);
  // The screen content fields come after the 3D ones, and since the 3D part is not parsed their
  // position would be unknown. The SPS is therefore refused.
  if (s->sps_3d_extension_flag) {
    ERR("The SPS carries a 3D extension, which is not supported!\n");
    return kSpsFail;
  }
  if (s->sps_scc_extension_flag) {
    s->sps_curr_pic_ref_enabled_flag = U1(bs);
    s->palette_mode_enabled_flag = U1(bs);
    if (s->palette_mode_enabled_flag) {
      s->palette_max_size = UE(bs);
      if (s->palette_max_size >= 64) {
        ERR("the value of palette_max_size is %d,should not be bigger than 63 !\n", static_cast<int>(s->palette_max_size));
        return kSpsFail;
      }
      s->delta_palette_max_predictor_size = UE(bs);
      if (s->delta_palette_max_predictor_size > 128) {
        ERR("the value of delta_palette_max_predictor_size is %d,should not be bigger than 128 !\n",
            static_cast<int>(s->delta_palette_max_predictor_size));
        return kSpsFail;
      }
      // The size and the delta are bounded one by one above, so the sum cannot wrap. A size of 63
      // allows a delta of up to 65.
      const uint32_t maxPred = s->palette_max_size + s->delta_palette_max_predictor_size;
      if (maxPred > 128) {
        ERR("the value of PaletteMaxPredictorSize is %d,should not be bigger than 128 !\n", maxPred);
        return kSpsFail;
      }
      if (U1(bs)) {
        const uint32_t n = UE(bs);
        // The largest code is tested on its own because adding 1 would turn it into 0, which would
        // pass the comparison.
        if (n == 0xFFFFFFFFu || n + 1 > maxPred) {
          ERR("the value of sps_num_palette_predictor_initializer_minus1 + 1 is %d,should not be larger than "
              "PaletteMaxPredictorSize %d !\n",
              n == 0xFFFFFFFFu ? -1 : static_cast<int>(n + 1), maxPred);
          return kSpsFail;
        }
        // One 8-bit value for each of three components per entry. With n + 1 = 128 this is 3072
        // bits, well within an int.
        bs_skip_n_bits(bs, static_cast<int>((n + 1) * 8 * 3));
      }
    }
    s->motion_vector_resolution_control_idc = U(bs, 2);
    s->intra_boundary_filtering_disabled_flag = U1(bs);
  }
  // Set last, after every check has passed, so a valid SPS is a completely parsed one.
  s->valid = 1;
  return 0;
}

// ---------------------------------------------------------------------- PPS

int DecodePPS(OV265DECODER* dec, tagBIT_STREAM* bs) {
  // Parses a PPS and checks it against its SPS, which has to be valid already. The SPS supplies
  // the limit for the QP depth, the CTB counts for the tiles and the permission for scaling lists.
  // The tile sizes go into tables owned by the decoder, not into the PPS record. Returns 0 or
  // kPpsFail.
  const uint32_t id = UE(bs);
  if (id >= 64) {
    ERR("the value of pps_pic_parameter_set_id is %d, it should be less than 64 !\n", static_cast<int>(id));
    return kPpsFail;
  }
  if (id >= static_cast<uint32_t>(dec->maxPps)) {
    ERR("The value of pps_pic_parameter_set_id is %d, which is more than the value of iMaxPPSNumMinus1,Please "
        "enlarge the parameter of iMaxPPSNum !\n",
        id);
    return kPpsFail;
  }
  tagPPS* p = dec->pps[id];
  if (!p) {
    if (dec->ppsCount >= dec->maxPps) {
      ERR("The number of pps has reached the max! cur pps id %d, max %d", id, dec->maxPps);
      return kPpsFail;
    }
    if (!(p = AddPPS(dec, id))) {
      ERR("Malloc PPS fail");
      return kPpsFail;
    }
  }
  // The same scheme as for VPS and SPS: invalid while being rewritten, valid again as the last
  // step.
  p->valid = 0;
  p->pps_pic_parameter_set_id = id;
  p->pps_seq_parameter_set_id = UE(bs);
  if (p->pps_seq_parameter_set_id >= static_cast<uint32_t>(dec->maxSps)) {
    ERR("the value of pps_seq_parameter_set_id is %d, it should be in the range of 0~iMaxSPSNum - 1!\n",
        static_cast<int>(p->pps_seq_parameter_set_id));
    return kPpsFail;
  }
  const tagSPS* s = dec->sps[p->pps_seq_parameter_set_id];
  // Tests the pointer before the flag, as a slot in range may still have no record.
  if (!s || !s->valid) {
    ERR("The ID of SPS that current PPS refered is %d, which is not exist!\n", p->pps_seq_parameter_set_id);
    return kPpsFail;
  }
  p->dependent_slice_segments_enabled_flag = U1(bs);
  p->output_flag_present_flag = U1(bs);
  p->num_extra_slice_header_bits = U(bs, 3);
  p->sign_data_hiding_enabled_flag = U1(bs);
  p->cabac_init_present_flag = U1(bs);
  p->num_ref_idx_l0_default_active_minus1 = UE(bs);
  if (p->num_ref_idx_l0_default_active_minus1 >= 15) {
    ERR("the value of num_ref_idx_l0_default_active_minus1 is %d, it should be less than 15!\n",
        static_cast<int>(p->num_ref_idx_l0_default_active_minus1));
    return kPpsFail;
  }
  p->num_ref_idx_l1_default_active_minus1 = UE(bs);
  if (p->num_ref_idx_l1_default_active_minus1 >= 15) {
    ERR("the value of num_ref_idx_l1_default_active_minus1 is %d, it should be less than 15!\n",
        static_cast<int>(p->num_ref_idx_l1_default_active_minus1));
    return kPpsFail;
  }
  p->init_qp_minus26 = SE(bs);
  // The value is an offset from 26, so the permitted range of -26 to 25 gives a starting QP of 0
  // to 51.
  if (p->init_qp_minus26 < -26 || p->init_qp_minus26 > 25) {
    ERR("the value of init_qp_minus26 is %d, it should be in the range of -26 to 25!\n", p->init_qp_minus26);
    return kPpsFail;
  }
  p->constrained_intra_pred_flag = U1(bs);
  p->transform_skip_enabled_flag = U1(bs);
  p->cu_qp_delta_enabled_flag = U1(bs);
  p->diff_cu_qp_delta_depth = 0;
  if (p->cu_qp_delta_enabled_flag) {
    p->diff_cu_qp_delta_depth = UE(bs);
    // QP groups are made by splitting the CTB and may not be smaller than the minimum coding
    // block. With 64x64 CTBs and 8x8 minimum blocks the depth is at most 3.
    if (p->diff_cu_qp_delta_depth > s->log2_diff_max_min_luma_coding_block_size) {
      ERR("the value of diff_cu_qp_delta_depth is %d, it should be in the range of 0 to %d!\n",
          static_cast<int>(p->diff_cu_qp_delta_depth), s->log2_diff_max_min_luma_coding_block_size);
      return kPpsFail;
    }
  }
  p->pps_cb_qp_offset = SE(bs);
  if (p->pps_cb_qp_offset < -12 || p->pps_cb_qp_offset > 12) {
    ERR("the value of pps_cb_qp_offset is %d, it should be in the range of -12 to 12!\n", p->pps_cb_qp_offset);
    return kPpsFail;
  }
  p->pps_cr_qp_offset = SE(bs);
  if (p->pps_cr_qp_offset < -12 || p->pps_cr_qp_offset > 12) {
    ERR("the value of pps_cr_qp_offset is %d, it should be in the range of -12 to 12!\n", p->pps_cr_qp_offset);
    return kPpsFail;
  }
  p->pps_slice_chroma_qp_offsets_present_flag = U1(bs);
  p->weighted_pred_flag = U1(bs);
  p->weighted_bipred_flag = U1(bs);
  p->transquant_bypass_enabled_flag = U1(bs);
  p->tiles_enabled_flag = U1(bs);
  p->entropy_coding_sync_enabled_flag = U1(bs);
  if (p->tiles_enabled_flag && p->entropy_coding_sync_enabled_flag) {
    ERR("tile and wpp can not be both open!\n");
    return kPpsFail;
  }
  // Values for a picture without tiles: one tile that covers all of it. Tile 0 in the shared
  // tables is set to match, so the tables agree with the PPS even when the block below is skipped.
  p->num_tile_columns = 1;
  p->num_tile_rows = 1;
  p->uniform_spacing_flag = 1;
  p->loop_filter_across_tiles_enabled_flag = 1;
  const uint32_t wCtb = s->PicWidthInCtbsY, hCtb = s->PicHeightInCtbsY;
  dec->tileColumnWidth[0] = static_cast<int32_t>(wCtb);
  dec->tileRowHeight[0] = static_cast<int32_t>(hCtb);
  if (p->tiles_enabled_flag) {
    // A code of 0xFFFFFFFF wraps to 0 when 1 is added, and the tests for 0 below catch that.
    // Columns are read before rows, as separate declarators are evaluated in order.
    const uint32_t cols = UE(bs) + 1, rows = UE(bs) + 1;
    if (cols == 0 || cols > wCtb) {
      ERR("the value of num_tile_columns is %d,it should not be bigger than iPicWidthInCtbsY!\n", static_cast<int>(cols));
      return kPpsFail;
    }
    if (rows == 0 || rows > hCtb) {
      ERR("the value of num_tile_rows is %d,it should not be bigger than iPicHeightInCtbsY!\n", static_cast<int>(rows));
      return kPpsFail;
    }
    // The tiles flag promises more than one tile, so a grid of 1 x 1 contradicts it.
    if (cols == 1 && rows == 1) {
      ERR("num_tile_columns and num_tile_rows should not be both equal to 1!\n");
      return kPpsFail;
    }
    // The shared tables are sized for the configured maximum picture.
    if (cols > static_cast<uint32_t>(dec->tileTableCols) || rows > static_cast<uint32_t>(dec->tileTableRows)) {
      ERR("the tile grid %d x %d is larger than the configured maximum picture allows!\n", cols, rows);
      return kPpsFail;
    }
    p->num_tile_columns = cols;
    p->num_tile_rows = rows;
    p->uniform_spacing_flag = U1(bs);
    const int ctbSize = 1 << s->CtbLog2SizeY;
    if (p->uniform_spacing_flag) {
      for (uint32_t j = 0; j < cols; ++j) {
        // Taking the difference of two rounded-down positions spreads the remainder and makes the
        // widths add up exactly. With wCtb = 30 and four columns the borders are 7, 15, 22 and 30,
        // giving widths 7, 8, 7 and 8. Rows work in the same way.
        const int w = static_cast<int>(((j + 1) * wCtb) / cols - (j * wCtb) / cols);
        dec->tileColumnWidth[j] = w;
        if (w * ctbSize < 256) WRN("column_width[%d] of tile is %d, it should be bigger than 256!\n", j, w * ctbSize);
      }
      for (uint32_t j = 0; j < rows; ++j) {
        const int h = static_cast<int>(((j + 1) * hCtb) / rows - (j * hCtb) / rows);
        dec->tileRowHeight[j] = h;
        if (h * ctbSize < 64) WRN("row_height[%d] of tile is %d, it should be bigger than 64!\n", j, h * ctbSize);
      }
    } else {
      // In the explicit form all sizes but the last are coded. The 64-bit sum and widths cannot
      // wrap, whatever 32-bit codes are read.
      uint64_t sum = 0;
      for (uint32_t j = 0; j + 1 < cols; ++j) {
        const uint64_t w = static_cast<uint64_t>(UE(bs)) + 1;
        sum += w;
        // Equality is refused as well, so at least one CTB is left for the last column. With wCtb
        // = 30 and three columns, widths 10 and 10 leave 10, while 20 and 10 fail.
        if (sum >= wCtb) {
          ERR("column_width[%d] of tile is %d, it should be bigger than 0!\n", j, static_cast<int>(w));
          return kPpsFail;
        }
        dec->tileColumnWidth[j] = static_cast<int32_t>(w);
        if (w * ctbSize < 256)
          WRN("column_width[%d] of tile is %d, it should be bigger than 256!\n", j, static_cast<int>(w * ctbSize));
      }
      // The last column gets the rest of the width. The check in the loop makes this at least 1,
      // and with a single column the loop does not run and the full width is stored.
      dec->tileColumnWidth[cols - 1] = static_cast<int32_t>(wCtb - sum);
      sum = 0;
      for (uint32_t j = 0; j + 1 < rows; ++j) {
        const uint64_t h = static_cast<uint64_t>(UE(bs)) + 1;
        sum += h;
        if (sum >= hCtb) {
          ERR("row_height[%d] of tile is %d, it should be bigger than 64!\n", j, static_cast<int>(h));
          return kPpsFail;
        }
        dec->tileRowHeight[j] = static_cast<int32_t>(h);
        if (h * ctbSize < 64)
          WRN("row_height[%d] of tile is %d, it should be bigger than 64!\n", j, static_cast<int>(h * ctbSize));
      }
      dec->tileRowHeight[rows - 1] = static_cast<int32_t>(hCtb - sum);
    }
    p->loop_filter_across_tiles_enabled_flag = U1(bs);
  }
  p->pps_loop_filter_across_slices_enabled_flag = U1(bs);
  p->deblocking_filter_control_present_flag = U1(bs);
  p->deblocking_filter_override_enabled_flag = 0;
  p->pps_deblocking_filter_disabled_flag = 0;
  // Both offsets are 0 when they are not coded, which includes the case where the deblocking
  // filter is disabled in the PPS.
  p->pps_beta_offset = p->pps_tc_offset = 0;
  if (p->deblocking_filter_control_present_flag) {
    p->deblocking_filter_override_enabled_flag = U1(bs);
    p->pps_deblocking_filter_disabled_flag = U1(bs);
    if (!p->pps_deblocking_filter_disabled_flag) {
      // Offsets are coded halved, so the accepted codes are -6 to 6. The doubling is done in 64
      // bits because a large 32-bit code would overflow before the range check could refuse it.
      const int64_t beta = static_cast<int64_t>(SE(bs)) * 2, tc = static_cast<int64_t>(SE(bs)) * 2;
      if (beta < -12 || beta > 12) {
        ERR("the value of pps_beta_offset is %d,it should be in the range of -12~12!\n", static_cast<int>(beta));
        return kPpsFail;
      }
      if (tc < -12 || tc > 12) {
        ERR("the value of pps_tc_offset is %d,it should be in the range of -12~12!\n", static_cast<int>(tc));
        return kPpsFail;
      }
      p->pps_beta_offset = static_cast<int32_t>(beta);
      p->pps_tc_offset = static_cast<int32_t>(tc);
    }
  }
  p->pps_scaling_list_data_present_flag = U1(bs);
  if (p->pps_scaling_list_data_present_flag) {
    // A PPS may bring its own scaling lists only if its SPS has switched scaling lists on.
    if (!s->scaling_list_enabled_flag) {
      ERR("the value of pps_scaling_list_data_present_flag is %d,it should be equal to 0 when "
          "scaling_list_enabled_flag is equal to 0!\n",
          1);
      return kPpsFail;
    }
    if (DecodeScalingListData(bs, &p->scaling) != 0) {
      ERR("the PPS's scaling list is out of range!\n");
      return kPpsFail;
    }
  }
  p->lists_modification_present_flag = U1(bs);
  const uint32_t pml = UE(bs);
  if (pml == 0xFFFFFFFFu || pml + 2 > s->CtbLog2SizeY) {
    ERR("the value of log2_parallel_merge_level is %d,it should not be bigger than CtbLog2SizeY!\n",
        pml == 0xFFFFFFFFu ? -1 : static_cast<int>(pml + 2));
    return kPpsFail;
  }
  p->log2_parallel_merge_level = pml + 2;
  p->slice_segment_header_extension_present_flag = U1(bs);
  if (p->slice_segment_header_extension_present_flag)
    WRN("The value of slice_segment_header_extension_present_flag is %d, it should be equal to 0!\n", 1);
  p->pps_extension_present_flag = U1(bs);
  // As in the SPS, fields that depend on an extension are reset first so that a reused record does
  // not keep old ones.
  p->pps_range_extension_flag = p->pps_multilayer_extension_flag = p->pps_3d_extension_flag = 0;
  p->pps_scc_extension_flag = p->pps_extension_4bits = 0;
  p->chroma_qp_offset_list_enabled_flag = 0;
  p->pps_curr_pic_ref_enabled_flag = p->residual_adaptive_colour_transform_enabled_flag = 0;
  p->pps_slice_act_qp_offsets_present_flag = 0;
  if (p->pps_extension_present_flag) {
    p->pps_range_extension_flag = U1(bs);
    p->pps_multilayer_extension_flag = U1(bs);
    p->pps_3d_extension_flag = U1(bs);
    p->pps_scc_extension_flag = U1(bs);
    p->pps_extension_4bits = U(bs, 4);
  }
  if (p->pps_range_extension_flag) {
    // The maximum transform skip size is coded only when transform skip is enabled; reading it
    // without that would shift the flags after it.
    if (p->transform_skip_enabled_flag) (void)UE(bs);
    bs_skip_n_bits(bs, 1);  // cross_component_prediction_enabled_flag
    p->chroma_qp_offset_list_enabled_flag = U1(bs);
    if (p->chroma_qp_offset_list_enabled_flag) {
      (void)UE(bs);  // diff_cu_chroma_qp_offset_depth
      const uint32_t n = UE(bs);
      // The length is in minus1 form and the loop includes n, so at most six pairs of Cb and Cr
      // offsets are read. They are dropped, and only the enabled flag is kept.
      if (n > 5) {
        ERR("the value of chroma_qp_offset_list_len_minus1 is %d, it should be in the range of 0~5!\n",
            static_cast<int>(n));
        return kPpsFail;
      }
      for (uint32_t i = 0; i <= n; ++i) {
        (void)SE(bs);
        (void)SE(bs);
      }
    }
    (void)UE(bs);  // log2_sao_offset_scale_luma
    (void)UE(bs);  // log2_sao_offset_scale_chroma
  }
  if (p->pps_multilayer_extension_flag) {
    bs_skip_n_bits(bs, 1);  // poc_reset_info_present_flag
    // The flag announces a 6-bit layer id from which scaling lists would be taken. The id is
    // skipped.
    if (U1(bs)) bs_skip_n_bits(bs, 6);
    const uint32_t n = UE(bs);
    if (n > 63) {
      ERR("the value of num_ref_loc_offsets is %d, it should be in the range of 0~63!\n", static_cast<int>(n));
      return kPpsFail;
    }
    for (uint32_t i = 0; i < n; ++i) {
      // Each entry starts with a 6-bit layer id. Three optional groups of four codes follow, each
      // behind its own flag; the first two are signed and the last is unsigned. All are read just
      // to keep the position.
      bs_skip_n_bits(bs, 6);
      if (U1(bs))
        for (int k = 0; k < 4; ++k) (void)SE(bs);
      if (U1(bs))
        for (int k = 0; k < 4; ++k) (void)SE(bs);
      if (U1(bs))
        for (int k = 0; k < 4; ++k) (void)UE(bs);
    }
    // The colour mapping table is not parsed, and any screen content fields would come after it,
    // so the PPS is refused here.
    if (U1(bs)) {
      ERR("The PPS carries a colour mapping table, which is not supported!\n");
      return kPpsFail;
    }
  }
  if (p->pps_3d_extension_flag) {
    ERR("The PPS carries a 3D extension, which is not supported!\n");
    return kPpsFail;
  }
  if (p->pps_scc_extension_flag) {
    p->pps_curr_pic_ref_enabled_flag = U1(bs);
    p->residual_adaptive_colour_transform_enabled_flag = U1(bs);
    if (p->residual_adaptive_colour_transform_enabled_flag) {
      p->pps_slice_act_qp_offsets_present_flag = U1(bs);
      // Three signed QP offsets, one for each colour component, which are read and dropped.
      for (int k = 0; k < 3; ++k) (void)SE(bs);
    }
    if (U1(bs)) {
      const uint32_t n = UE(bs);
      if (n > 128) {
        ERR("the value of pps_num_palette_predictor_initializer is %d,it should not be bigger than "
            "PaletteMaxPredictorSize 128!\n",
            static_cast<int>(n));
        return kPpsFail;
      }
      // With n = 0 neither the monochrome flag nor the bit depths are coded, so nothing more may
      // be read.
      if (n > 0) {
        const uint32_t mono = U1(bs);
        (void)UE(bs);
        if (!mono) (void)UE(bs);
        // Skips n entries of 8 bits for one component or for three. With n = 10 this is 80 bits
        // for monochrome and 240 otherwise.
        bs_skip_n_bits(bs, static_cast<int>(n * 8 * (mono ? 1 : 3)));
      }
    }
  }
  p->valid = 1;
  return 0;
}

// ---------------------------------------------------------------------- SEI

int DecodeSEI(OV265DECODER* dec, tagBIT_STREAM* bs) {
  // Goes through the messages of an SEI unit one after another and stores what it knows in the
  // single dec->sei record, so a later message of the same type replaces an earlier one. Unknown
  // types are skipped by their size. The result is 0 even when the data ends early, so a damaged
  // SEI does not stop decoding.
  tagSEI* sei = dec->sei;
  while (more_rbsp_data_265(bs)) {
    uint32_t type = 0, size = 0, b;
    while ((b = U(bs, 8)) == 0xFF && bs_bits_left(bs) > 0) type += 255;
    // Type and size use the same coding: each 0xFF byte adds 255 and the first other byte ends the
    // number. The bytes FF 2D give 255 + 45 = 300. The test on the remaining bits ends the loop
    // when the data runs out.
    type += b;
    while ((b = U(bs, 8)) == 0xFF && bs_bits_left(bs) > 0) size += 255;
    size += b;
    // A negative count means the header itself ran past the end, so type and size cannot be relied
    // on and the loop stops.
    if (bs_bits_left(bs) < 0) break;
    if (size <= sizeof sei->user_data)
      sei->user_data_len = size;
    else
      dec->LogFxn(dec->channel, 2, __FILE__, "DecodeNalSei", __LINE__,
                  "IOV265D_Decode : Lens of user data is bigger than MAX user data lens!\n");
    if (type == 240) {
      // A payload that does not fit the buffer is skipped whole instead of being cut, which leaves
      // the reader at the start of the next message.
      if (size <= sizeof sei->user_data) {
        for (uint32_t i = 0; i < size; ++i) sei->user_data[i] = static_cast<uint8_t>(U(bs, 8));
      } else {
        bs_skip_bytes(bs, size);
      }
    } else if (type == 144) {
      // Two 16-bit values, 4 bytes in all. The amount read follows from this fixed layout and not
      // from size.
      sei->max_content_light_level = U(bs, 16);
      sei->max_pic_average_light_level = U(bs, 16);
    } else if (type == 137) {
      // Also a fixed layout: three primaries with x and y, the white point, and two 32-bit
      // luminance values, together 12 + 4 + 8 = 24 bytes. The primaries are stored in the order in
      // which they are coded.
      for (int c = 0; c < 3; ++c) {
        sei->display_primaries_x[c] = U(bs, 16);
        sei->display_primaries_y[c] = U(bs, 16);
      }
      sei->white_point_x = U(bs, 16);
      sei->white_point_y = U(bs, 16);
      sei->max_display_mastering_luminance = U(bs, 32);
      sei->min_display_mastering_luminance = U(bs, 32);
    } else {
      // Skipping by size is what allows messages of any other type to stand between the known
      // ones.
      bs_skip_bytes(bs, size);
    }
  }
  return 0;
}

}  // namespace streamCarrier
