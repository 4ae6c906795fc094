// Slice segment header, reference picture set, reference lists and DPB of the
// reference-only HEVC parser.
#include <cstring>

#include "hevc_internal.h"

namespace streamCarrier {

// Expands to a use of a variable named dec, so it works only where one is in scope. The first
// argument must be a string literal, because it is joined to the prefix at compile time.
#define ERR(...) OV265_LOG(dec, 1, "IOV265D_Decode : " __VA_ARGS__)
#define WRN(...) OV265_LOG(dec, 2, "IOV265D_Decode : " __VA_ARGS__)

// Returned for nearly every header error. The value does not fit a positive 32-bit int, so the
// result is negative; code here tests for nonzero rather than for a sign.
static constexpr int kSliceFail = static_cast<int>(0xF0404005);


// Borrows RefPicList[0].count as the length of missingPoc. DecodeMultSliceHeader zeroes it at the
// start of each header, and SetRefList later overwrites it with the real list length, so the
// number of missing pictures survives only when SetRefList is not reached, as for an intra slice
// or a broken chain.
static void AddMissing(OV265DECODER* dec, int32_t poc) {
  int& n = dec->RefPicList[0].count;
  if (n < kMissingMax) dec->missingPoc[n] = poc;
  if (n < kMissingMax) ++n;  // at most 18 are kept and counted
}

// Appends one entry, or returns false and leaves the list unchanged when it already holds
// kListMax. The caller has to collect that result, since nothing is logged here.
static bool PushList(tagREFLIST* l, int32_t poc, int32_t lt, int idx) {
  if (l->count >= kListMax) return false;
  l->poc[l->count] = poc;
  l->isLongTerm[l->count] = lt;
  l->dpbIdx[l->count] = static_cast<int8_t>(idx);
  ++l->count;
  return true;
}

// A picture can be referenced only while bit 2 of its flags is set and it belongs to the current
// coded video sequence. RefreshDPB raises cvsCount at a sequence start, so older pictures that
// merely wait for output no longer match.
static bool IsCandidate(const OV265DECODER* dec, const tagDPB_PIC& p) {
  return p.cvsCount == dec->cvsCount && (p.flags & 2);
}

// Finds a long-term reference and returns its DPB index, or -1; the lowest matching index wins.
// With the MSB present, the full POC and the layer must match. Without it only the low POC bits
// are compared. The result is also left in lastLookupMissing, which SortRpsList reads after the
// call.
int FindPicInDpb(int32_t pocLt, int32_t msbPresent, OV265DECODER* dec, int32_t poc) {
  // With 8 LSB bits the mask is 255, so a stored picture with POC 260 matches a pocLt of 4.
  const uint32_t mask = (1u << dec->activeSps->log2_max_pic_order_cnt_lsb) - 1;
  for (int i = 0; i < dec->numDpb; ++i) {
    const tagDPB_PIC& p = dec->dpb[i];
    if (!IsCandidate(dec, p)) continue;
    const bool match = msbPresent ? (p.poc == pocLt && p.nuh_layer_id == dec->nal.nuh_layer_id)
                                  : ((static_cast<uint32_t>(p.poc) & mask) == static_cast<uint32_t>(pocLt));
    if (match) {
      // A hit clears the missing state only when pocLt differs from the current POC. If they are
      // equal, a miss from an earlier lookup stays set and the caller sees it.
      if (pocLt != poc) dec->lastLookupMissing = 0;
      return i;
    }
  }
  dec->lastLookupMissing = 1;
  return -1;
}

// Builds the five RPS lists. Pictures of the following lists that are missing are
// left out; missing current pictures are recorded and fail the access unit.
static int SortRpsList(OV265DECODER* dec, int32_t poc, const tagShortTermRPS* st, const tagLongTermRPS* lt,
                       tagREFLIST* lists) {
  // Only the counts are reset. Entries past a count are never read, so their old contents do not
  // matter.
  for (int k = 0; k < kNumRpsLists; ++k) lists[k].count = 0;
  // Overflow is collected rather than returned at once, so the remaining entries are still looked
  // up and missing pictures still recorded before the function fails.
  bool overflow = false;
  // Resolves one short-term entry by exact POC within the same layer. For a current POC of 8 and a
  // delta of -2 it looks for POC 6, then files the picture under currList if the current picture
  // uses it, or under kStFoll if it is only kept for later ones.
  auto shortTerm = [&](int32_t delta, int32_t used, int currList) {
    const int32_t want = poc + delta;
    int found = -1;
    for (int i = 0; i < dec->numDpb; ++i) {
      const tagDPB_PIC& p = dec->dpb[i];
      if (IsCandidate(dec, p) && p.poc == want && p.nuh_layer_id == dec->nal.nuh_layer_id) {
        found = i;
        break;
      }
    }
    // A zero delta names the current POC itself. Such a hit does not clear an earlier miss, and
    // while one is pending the entry is recorded as missing instead of being listed.
    if (found >= 0 && delta == 0 && dec->lastLookupMissing) {
      AddMissing(dec, want);
      return;
    }
    if (found >= 0) {
      if (delta != 0) dec->lastLookupMissing = 0;
      overflow |= !PushList(&lists[used ? currList : kStFoll], want, 0, found);
      return;
    }
    dec->lastLookupMissing = 1;
    // Only a picture the current one needs sets refMissing. DecodeMultSliceHeader uses that flag
    // to tell a broken reference chain from an unreadable header when no current reference is
    // left.
    if (used) {
      AddMissing(dec, want);
      dec->refMissing = 1;
    }
  };
  if (st) {
    // The stored order of the entries is kept, and it later becomes the default order of the
    // reference lists built by SetRefList.
    for (int k = 0; k < st->NumNegativePics; ++k) shortTerm(st->DeltaPocS0[k], st->UsedByCurrPicS0[k], kStCurrBefore);
    for (int k = 0; k < st->NumPositivePics; ++k) shortTerm(st->DeltaPocS1[k], st->UsedByCurrPicS1[k], kStCurrAfter);
  }
  // Entries chosen from the SPS come first and those sent in the slice header follow, the same
  // order in which DecodeMultSliceHeader fills the arrays.
  const int nLt = lt->num_long_term_sps + lt->num_long_term_pics;
  for (int m = 0; m < nLt; ++m) {
    const int idx = FindPicInDpb(lt->PocLt[m], lt->delta_poc_msb_present_flag[m], dec, poc);
    // The second test rejects a hit that FindPicInDpb left marked as missing, which needs a PocLt
    // equal to the current POC after an earlier miss.
    if (idx >= 0 && !dec->lastLookupMissing) {
      // Stores the POC of the picture found, not PocLt, because PocLt may hold only the low bits.
      overflow |= !PushList(&lists[lt->UsedByCurrPicLt[m] ? kLtCurr : kLtFoll], dec->dpb[idx].poc, 1, idx);
    } else if (lt->UsedByCurrPicLt[m]) {
      AddMissing(dec, lt->PocLt[m]);
      dec->refMissing = 1;
    }
  }
  // Tells DecodeMultSliceHeader that no current reference was found, in which case it does not
  // call RefreshDPB. For an intra slice the caller clears it again, since such a picture must be
  // stored anyway.
  dec->noCurRef = (lists[kStCurrBefore].count + lists[kStCurrAfter].count + lists[kLtCurr].count) == 0;
  if (overflow) {
    ERR("the reference picture set has more than %d pictures in one list!\n", kListMax);
    return kSliceFail;
  }
  return 0;
}

// Builds both reference lists in two steps: first a table of up to 16 candidates from the current
// RPS lists, then the active entries picked from that table, in turn or by the list_entry values.
// Both lists are stored even when an entry is unusable; the failure is only returned at the end.
static int SetRefList(OV265DECODER* dec, const tagREFLIST* lists, tagREFLIST* ref, int32_t poc) {
  const tagSPS* sps = dec->activeSps;
  const tagSLICE_HEADER& sh = dec->sh;
  const bool curRef = sps->sps_curr_pic_ref_enabled_flag != 0;
  int r = 0;
  for (int X = 0; X < 2; ++X) {
    tagREFLIST tmp{};
    int32_t tp[16], tlt[16];
    int tidx[16], n = 0;
    // List 0 prefers pictures before the current one in output order and list 1 those after it.
    // Long-term pictures come last in both.
    const int order[3] = {X == 0 ? kStCurrBefore : kStCurrAfter, X == 0 ? kStCurrAfter : kStCurrBefore, kLtCurr};
    for (int o : order)
      for (int i = 0; i < lists[o].count && n < 16; ++i, ++n) {
        tp[n] = lists[o].poc[i];
        tidx[n] = lists[o].dpbIdx[i];
        tlt[n] = (o == kLtCurr) ? 1 : 0;
      }
    // With current picture referencing, the picture being decoded is itself a candidate and counts
    // as long-term. Its DPB slot is not chosen yet, so kCurPicIdx stands in until RefreshDPB puts
    // the real index there.
    if (curRef && n < 16) {
      tp[n] = poc;
      tidx[n] = kCurPicIdx;
      tlt[n++] = 1;
    }
    const uint32_t active = X == 0 ? sh.num_ref_idx_l0_active : sh.num_ref_idx_l1_active;
    const uint32_t mod = X == 0 ? sh.ref_pic_list_modification_flag_l0 : sh.ref_pic_list_modification_flag_l1;
    const uint32_t* entry = X == 0 ? sh.list_entry_l0 : sh.list_entry_l1;
    // Without candidates the list is left empty; going on would take a remainder by zero below.
    if (n == 0) {
      ref[X].count = 0;
      continue;
    }
    for (uint32_t i = 0; i < active && i < kListMax; ++i) {
      // Without modification the candidates repeat in a cycle: two candidates and three active
      // entries give 0, 1, 0. With modification the entry sent in the header selects the
      // candidate.
      const int e = mod ? static_cast<int>(entry[i] % static_cast<uint32_t>(n)) : static_cast<int>(i % n);
      tmp.poc[i] = tp[e];
      tmp.dpbIdx[i] = static_cast<int8_t>(tidx[e]);
      tmp.isLongTerm[i] = tlt[e];
    }
    tmp.count = static_cast<int32_t>(active > kListMax ? kListMax : active);
    // An unmodified list 0 must end with the current picture. With candidates {A, current} and one
    // active entry, the list would hold only A, so its last entry is replaced by the current
    // picture.
    if (X == 0 && !mod && curRef && tmp.count > 0 && tmp.poc[tmp.count - 1] != poc) {
      tmp.poc[tmp.count - 1] = poc;
      tmp.dpbIdx[tmp.count - 1] = kCurPicIdx;
      tmp.isLongTerm[tmp.count - 1] = 1;
    }
    // Each entry must name an existing slot whose status is 1 and must not carry the current POC.
    // The check is skipped with current picture referencing, where kCurPicIdx and the own POC are
    // legitimate.
    if (!curRef)
      for (int i = 0; i < tmp.count; ++i) {
        const int idx = tmp.dpbIdx[i];
        if (tmp.poc[i] == poc || idx < 0 || idx >= dec->numDpb || dec->dpb[idx].status != 1) r = kSliceFail;
      }
    ref[X] = tmp;
  }
  return r;
}

// Reads and range-checks the weighted prediction table without keeping any weight. The reading is
// still needed, because the header fields behind the table can be found only by consuming its
// exact number of bits. Returns 0 or -1, which the caller turns into kSliceFail.
static int pred_weight_table(OV265DECODER* dec, tagBIT_STREAM* bs) {
#define PWT(...) dec->LogFxn(dec->channel, 1, __FILE__, "pred_weight_table", __LINE__, "IOV265D_Decode : " __VA_ARGS__)
  const tagSLICE_HEADER& sh = dec->sh;
  const uint32_t lumaDenom = UE(bs);
  if (lumaDenom > 7) {
    PWT("the value of luma_log2_weight_denom is %d, it should be in the range of 0~7!\n", static_cast<int>(lumaDenom));
    return -1;
  }
  // The chroma denominator is coded as a difference from the luma one. The sum is formed in 64
  // bits so that no signed value from the stream can overflow it; 5 and -6 give -1, which is
  // rejected.
  const int64_t chromaDenom = static_cast<int64_t>(lumaDenom) + SE(bs);
  if (chromaDenom < 0 || chromaDenom > 7) {
    PWT("the value of chroma_log2_weight_denom is %d, it should be in the range of 0~7!\n", static_cast<int>(chromaDenom));
    return -1;
  }
  // Slice type 0 is B and carries weights for both lists; a P slice carries them for list 0 only.
  for (int X = 0; X < (sh.slice_type == 0 ? 2 : 1); ++X) {
    const uint32_t n = X == 0 ? sh.num_ref_idx_l0_active : sh.num_ref_idx_l1_active;
    uint8_t lf[15] = {}, cf[15] = {};
    // The stream holds all luma flags, then all chroma flags, then the weights entry by entry, so
    // these three loops cannot be merged. The bound of 15 matches the flag arrays and the largest
    // count a slice can set by override.
    for (uint32_t i = 0; i < n && i < 15; ++i) lf[i] = static_cast<uint8_t>(U1(bs));
    for (uint32_t i = 0; i < n && i < 15; ++i) cf[i] = static_cast<uint8_t>(U1(bs));
    for (uint32_t i = 0; i < n && i < 15; ++i) {
      if (lf[i]) {
        const int32_t dw = SE(bs);
        if (dw < -128 || dw > 127) {
          if (X == 0)
            PWT("the value of delta_luma_weight_l0 is %d, when luma_weight_l0_flag is 1, delta_luma_weight_l0 should "
                "be in the range of -128~127!\n", dw);
          else
            PWT("the value of delta_luma_weight_l1 is %d, when luma_weight_l1_flag is 1, delta_luma_weight_l1 should "
                "be in the range of -128~127!\n", dw);
          return -1;
        }
        const int16_t off = static_cast<int16_t>(SE(bs));
        if (off < -128 || off > 127) {
          if (X == 0)
            PWT("the value of asLumaOffsetL0 is %d, when luma_weight_l0_flag is 1, asLumaOffsetL0 should be in the "
                "range of -128~127!\n", off);
          else
            PWT("the value of asLumaOffsetL1 is %d, when luma_weight_l1_flag is 1, asLumaOffsetL1 should be in the "
                "range of -128~127!\n", off);
          return -1;
        }
      }
      if (cf[i]) {
        // One weight and offset pair is sent for Cb and one for Cr, and a single flag covers both.
        for (int c = 0; c < 2; ++c) {
          const int32_t dw = SE(bs);
          if (dw < -128 || dw > 127) {
            if (X == 0)
              PWT("the value of delta_chroma_weight_l0 is %d, when chroma_weight_l0_flag is 1, delta_chroma_weight_l0 "
                  "should be in the range of -128~127!\n", dw);
            else
              PWT("the value of delta_chroma_weight_l1 is %d, when chroma_weight_l0_flag is 1, delta_chroma_weight_l1 "
                  "should be in the range of -128~127!\n", dw);
            return -1;
          }
          const int32_t doff = SE(bs);
          if (doff < -512 || doff > 511) {
            if (X == 0)
              PWT("the value of delta_chroma_offset_l0 is %d, delta_chroma_offset_l0 should be in the range of "
                  "-512~511!\n", doff);
            else
              PWT("the value of delta_chroma_offset_l1 is %d, delta_chroma_offset_l1 should be in the range of "
                  "-512~511!\n", doff);
            return -1;
          }
        }
      }
    }
  }
  return 0;
#undef PWT
}

// Opens a new picture in the DPB: starts a new sequence if needed, drops references the RPS no
// longer names, then picks a slot and fills it in. It runs once per picture, from the first slice
// segment, after the lists exist. On failure curPic is -1.
static void RefreshDPB(OV265DECODER* dec, int32_t poc, const tagREFLIST* lists) {
  const int t = dec->nal.nal_unit_type;
  dec->prevPicType = t;
  const bool irap = t >= 16 && t <= 23;
  // BLA and IDR pictures (types 16 to 20) always start a new sequence. A CRA picture, or any other
  // type, does so only as the first picture after firstPicture was set.
  if ((irap && (dec->firstPicture || t <= 20)) || (!irap && dec->firstPicture)) {
    dec->firstPicture = 0;
    dec->NoRaslOutputFlag = 1;
    ++dec->cvsCount;
    const bool empty = dec->sh.no_output_of_prior_pics_flag || t == 21;
    // Either everything is dropped, or only the reference bit is cleared so that pictures still
    // waiting for output keep bit 1. The marking loop below only removes bits, so it cannot bring
    // these references back.
    for (int i = 0; i < dec->numDpb; ++i) dec->dpb[i].flags &= empty ? 0 : ~2;
  } else if (irap) {
    // An IRAP picture in the middle of a sequence keeps its references, so the RASL pictures that
    // follow it can be decoded.
    dec->NoRaslOutputFlag = 0;
  }
  // Bit 1 means the picture is to be output and bit 2 that it may be referenced: 3 is both, 2 is
  // reference only.
  int flags = dec->sh.pic_output_flag ? 3 : 2;
  // RASL pictures (types 8 and 9) may refer to pictures before the IRAP that started the sequence,
  // which are not available. Zero flags keep them from being output or referenced, and leave the
  // slot free for the next picture.
  if ((t == 8 || t == 9) && dec->NoRaslOutputFlag) flags = 0;
  // Indexed by DPB slot, so numDpb must not exceed 17.
  bool marked[17] = {};
  for (int k = 0; k < kNumRpsLists; ++k)
    for (int i = 0; i < lists[k].count; ++i) {
      const int idx = lists[k].dpbIdx[i];
      if (idx >= 0 && idx < dec->numDpb) marked[idx] = true;
    }
  for (int i = 0; i < dec->numDpb; ++i) {
    // Absence from all five RPS lists ends a picture's use as a reference, but it may still wait
    // for output.
    if (!marked[i]) dec->dpb[i].flags &= ~2;
    // A slot whose status is not 1 is released entirely, whatever its flags say.
    if (dec->dpb[i].status != 1) dec->dpb[i].flags = 0;
  }
  bool full = true;
  for (int i = 0; i < dec->numDpb; ++i)
    if (!(dec->dpb[i].status == 1 && dec->dpb[i].flags)) full = false;
  // When every slot is occupied, slot 0 is given up so that the new picture can still be stored.
  if (full) dec->dpb[0].flags = 0;
  dec->curPic = -1;
  for (int i = 0; i < dec->numDpb; ++i)
    if (dec->dpb[i].flags == 0) {
      dec->curPic = i;
      break;
    }
  if (dec->curPic >= 0) {
    tagDPB_PIC& p = dec->dpb[dec->curPic];
    const bool curRef = dec->activeSps->sps_curr_pic_ref_enabled_flag != 0;
    // A picture that refers to itself must count as usable from the start. Otherwise it begins at
    // 0, and as long as it stays there SetRefList rejects it as a reference and the next
    // RefreshDPB releases it.
    p.status = curRef ? 1 : 0;
    // SetRefList ran before a slot was known, so its kCurPicIdx placeholders are replaced by the
    // real index here.
    if (curRef)
      for (auto& L : dec->RefPicList)
        for (int i = 0; i < L.count && i < kListMax; ++i)
          if (L.dpbIdx[i] == kCurPicIdx) L.dpbIdx[i] = static_cast<int8_t>(dec->curPic);
    p.timeStamp = dec->timeStamp;
    // Uses the count after any increase above, so the first picture of a sequence already belongs
    // to the new one.
    p.cvsCount = dec->cvsCount;
    p.TemporalId = dec->nal.TemporalId;
    p.nuh_layer_id = dec->nal.nuh_layer_id;
    p.poc = poc;
    p.flags = flags;
    // The picture keeps its own copy of the RPS lists, because the source is a local array of
    // DecodeMultSliceHeader. Entries past each count are copied unset and must not be read.
    std::memcpy(p.lists, lists, sizeof p.lists);
    p.lowestSliceType = 2;
  }
  std::memset(dec->sei->user_data, 0, sizeof dec->sei->user_data);
}

// Parses one slice segment header and, for the first segment of a picture, sets up its POC,
// references and DPB slot. Fields are read in stream order, so the reads cannot be rearranged. A
// dependent segment reuses the values left in sh by the last independent one, so the same sh must
// be passed for the whole picture. Returns 0 or a nonzero error code.
int DecodeMultSliceHeader(OV265DECODER* dec, tagBIT_STREAM* bs, tagSLICE_HEADER* sh, int mode) {
  const int t = dec->nal.nal_unit_type;
  const bool idr = t == 19 || t == 20;
  const bool irap = t >= 16 && t <= 23;
  dec->slicePoc = 0;
  dec->RefPicList[0].count = 0;
  dec->noCurRef = 0;
  sh->dependent_slice_segment_flag = 0;
  // Only the counts need clearing: every reader stops at them, and zeroing
  // the whole lists cost as much as the rest of a P slice's header.
  tagLongTermRPS lt;
  lt.num_long_term_sps = lt.num_long_term_pics = 0;
  tagREFLIST lists[kNumRpsLists];
  for (tagREFLIST& l : lists) l.count = 0;

  sh->first_slice_segment_in_pic_flag = U1(bs);
  const bool first = sh->first_slice_segment_in_pic_flag != 0;
  if (first) {
    // Stays 0 until the whole first header has passed. Later independent segments of a non-IDR
    // picture are refused while it is 0, since they have no valid POC to take over.
    dec->frameStarted = 0;
    dec->refMissing = 0;
  } else if (dec->frameStarted && dec->nal.TemporalId != dec->firstSliceTid) {
    ERR("the value of nuh_temporal_id is %d, it is not equal to firstSliceSegment nuh_temporal_id!\n",
        dec->nal.TemporalId);
    return kSliceFail;
  }
  if (irap) sh->no_output_of_prior_pics_flag = U1(bs);
  sh->slice_pic_parameter_set_id = UE(bs);
  // The id comes straight from the stream and is compared as unsigned, so a huge value is stopped
  // before it indexes the PPS table.
  if (sh->slice_pic_parameter_set_id > static_cast<uint32_t>(dec->maxPps - 1)) {
    ERR("the value of slice_pic_parameter_set_id is %d, it should be in the range of 0~(iMaxPPSNum - 1)!\n",
        static_cast<int>(sh->slice_pic_parameter_set_id));
    return kSliceFail;
  }
  tagPPS* pps = dec->pps[sh->slice_pic_parameter_set_id];
  if (!pps || !pps->valid) {
    ERR("The ID of PPS that current Slice refered is %d, which is not exist!\n", sh->slice_pic_parameter_set_id);
    return kSliceFail;
  }
  tagSPS* sps = dec->sps[pps->pps_seq_parameter_set_id];
  if (!sps || !sps->valid) {
    ERR("The ID of SPS that current Slice refered is %d, which is not exist!\n", pps->pps_seq_parameter_set_id);
    return kSliceFail;
  }
  tagVPS* vps = dec->vps[sps->sps_video_parameter_set_id];
  if (!vps || !vps->valid) {
    ERR("The ID of VPS that current Slice refered is %d, which is not exist!\n", sps->sps_video_parameter_set_id);
    return kSliceFail;
  }
  // The active sets change only after PPS, SPS and VPS have all been found, so a header with a bad
  // id leaves the previous ones active.
  dec->activePps = pps;
  dec->activeSps = sps;
  dec->activeVps = vps;
  dec->HighestTid = static_cast<int32_t>(sps->sps_max_sub_layers_minus1);
  const uint32_t picSizeInCtbs = sps->PicWidthInCtbsY * sps->PicHeightInCtbsY;

  bool skipToEntryPoints = false;
  if (first) {
    sh->slice_segment_address = 0;
  } else {
    if (pps->dependent_slice_segments_enabled_flag) sh->dependent_slice_segment_flag = U1(bs);
    // The address takes just enough bits for the picture. At 30 by 17 CTBs there are 510 addresses
    // and 9 bits are read, so 510 and 511 can still be coded and are rejected below.
    sh->slice_segment_address = U(bs, static_cast<int>(CeilLog2(picSizeInCtbs)));
    if (sh->slice_segment_address >= picSizeInCtbs) {
      ERR("the value of slice_segment_address is %d, it should be less than PicSizeInCtbsY,whose value is %d !\n",
          sh->slice_segment_address, picSizeInCtbs);
      return kSliceFail;
    }
    if (!sh->dependent_slice_segment_flag) {
      dec->lastIndepAddress = static_cast<int32_t>(sh->slice_segment_address);
      // The stored header counts as invalid from here until this one has been parsed fully. If
      // parsing fails halfway, dependent segments that follow are refused instead of using mixed
      // values.
      dec->indepHeaderValid = 0;
    } else if (dec->indepHeaderValid) {
      skipToEntryPoints = true;
    } else {
      ERR("the independent slice segment header is invalid !\n");
      return kSliceFail;
    }
  }
  int32_t poc = 0;
  if (!skipToEntryPoints) {
    // Sets the values that apply when a field is not sent, taking several from the PPS. sh still
    // holds the previous header, so without this an absent field would keep its old value.
    sh->pic_output_flag = 1;
    sh->short_term_ref_pic_set_idx = 0;
    sh->num_long_term_sps = sh->num_long_term_pics = 0;
    sh->slice_temporal_mvp_enabled_flag = 0;
    sh->num_ref_idx_l0_active = pps->num_ref_idx_l0_default_active_minus1 + 1;
    sh->num_ref_idx_l1_active = pps->num_ref_idx_l1_default_active_minus1 + 1;
    sh->ref_pic_list_modification_flag_l0 = sh->ref_pic_list_modification_flag_l1 = 0;
    sh->num_entry_point_offsets = 0;
    sh->slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
    sh->slice_beta_offset = pps->pps_beta_offset;
    sh->slice_tc_offset = pps->pps_tc_offset;
    sh->slice_loop_filter_across_slices_enabled_flag = pps->pps_loop_filter_across_slices_enabled_flag;
    sh->slice_cb_qp_offset = sh->slice_cr_qp_offset = 0;
    sh->slice_sao_luma_flag = sh->slice_sao_chroma_flag = 0;
    bs_skip_n_bits(bs, static_cast<int>(pps->num_extra_slice_header_bits));
    sh->slice_type = UE(bs);
    if (sh->slice_type > 2) {
      ERR("the value of slice_type is %d, it should be in the range of 0~2!\n", static_cast<int>(sh->slice_type));
      return kSliceFail;
    }
    // In the base layer an IRAP picture, or a DPB of one picture, leaves nothing to refer to, so
    // only intra slices are valid. Current picture referencing lifts the rule.
    if (dec->nal.nuh_layer_id == 0 && !sps->sps_curr_pic_ref_enabled_flag && sh->slice_type != 2 &&
        (irap || sps->layer[dec->nal.TemporalId].max_dec_pic_buffering == 1)) {
      ERR("the value of slice_type is %d, it should be equal to 2!\n", static_cast<int>(sh->slice_type));
      return kSliceFail;
    }
    // Kept in dec so that the update of lowestSliceType at the end also works for dependent
    // segments, which carry no slice type.
    dec->lastSliceType = static_cast<int32_t>(sh->slice_type);
    if (pps->output_flag_present_flag) sh->pic_output_flag = U1(bs);

    if (idr) {
      // An IDR picture sends neither POC bits nor a reference picture set. Its POC is 0 and all
      // five lists stay empty.
      SetPrevTid0Pic(dec, t);
      poc = 0;
    } else {
      sh->slice_pic_order_cnt_lsb = U(bs, static_cast<int>(sps->log2_max_pic_order_cnt_lsb));
      if (first) {
        poc = ComputePicOrderCnt(dec, sh->slice_pic_order_cnt_lsb);
        dec->slicePoc = poc;
      } else {
        if (!dec->frameStarted || dec->curPic < 0) {
          ERR("the first slice segment in pic is not valid, can't get the poc!\n");
          return kSliceFail;
        }
        // Later segments take the POC stored with the picture instead of computing it again, so it
        // cannot differ within one picture.
        poc = dec->dpb[dec->curPic].poc;
      }
      if (poc < 0) {
        ERR("the first slice segment in pic is not valid, the poc should not less than 0!\n");
        return kSliceFail;
      }
      sh->short_term_ref_pic_set_sps_flag = U1(bs);
      if (sh->short_term_ref_pic_set_sps_flag) {
        if (sps->num_short_term_ref_pic_sets == 0) {
          ERR("short_term_ref_pic_set_sps_flag is 1, but the SPS has no short-term reference picture set!\n");
          return kSliceFail;
        }
        // With five sets, 3 bits are read and the values 5 to 7 are rejected below. With a single
        // set no bits are sent and the index is 0.
        sh->short_term_ref_pic_set_idx =
            sps->num_short_term_ref_pic_sets > 1 ? U(bs, static_cast<int>(CeilLog2(sps->num_short_term_ref_pic_sets)))
                                                 : 0;
        if (sh->short_term_ref_pic_set_idx >= sps->num_short_term_ref_pic_sets) {
          ERR("the value of short_term_ref_pic_set_idx is %d, it should be less than num_short_term_ref_pic_sets %d!\n",
              sh->short_term_ref_pic_set_idx, sps->num_short_term_ref_pic_sets);
          return kSliceFail;
        }
        sh->rps = &sps->rps[sh->short_term_ref_pic_set_idx];
      } else {
        // A set sent in the slice header is parsed into the entry just behind the SPS's own sets,
        // so the array needs one spare place. The next such header overwrites it, and sh->rps
        // points into the SPS rather than at a copy.
        if (DecodeShortTermRPS(dec, sps, bs, sps->num_short_term_ref_pic_sets, sps->num_short_term_ref_pic_sets,
                               sps->rps))
          return kSliceFail;
        sh->rps = &sps->rps[sps->num_short_term_ref_pic_sets];
      }
      if (sps->long_term_ref_pics_present_flag) {
        if (sps->num_long_term_ref_pics_sps > 0) {
          sh->num_long_term_sps = UE(bs);
          if (sh->num_long_term_sps > sps->num_long_term_ref_pics_sps) {
            ERR("the value of num_long_term_sps is %d, it should be in the range of 0~num_long_term_ref_pics_sps!\n",
                static_cast<int>(sh->num_long_term_sps));
            return kSliceFail;
          }
        }
        const uint32_t bound = sps->layer[sps->sps_max_sub_layers_minus1].max_dec_pic_buffering - 1;
        sh->num_long_term_pics = UE(bs);
        if (sh->num_long_term_pics > bound) {
          ERR("the value of num_long_term_pics is %d, it should not be bigger than "
              "sps_max_dec_pic_buffering_minus1[sps_max_sub_layers_minus1]!\n",
              static_cast<int>(sh->num_long_term_pics));
          return kSliceFail;
        }
        const uint32_t nLt = sh->num_long_term_sps + sh->num_long_term_pics;
        if (nLt > bound) {
          ERR("the value of uiNumLtRps is %d, it should not be bigger than "
              "sps_max_dec_pic_buffering_minus1[sps_max_sub_layers_minus1]!\n",
              nLt);
          return kSliceFail;
        }
        const int32_t maxLsb = 1 << sps->log2_max_pic_order_cnt_lsb;
        // The POC is not negative here, so the remainder is its LSB part and base its MSB part:
        // POC 300 with maxLsb 256 gives 256.
        const int32_t base = poc - (poc % maxLsb);
        int32_t cycle = 0;
        for (uint32_t i = 0; i < nLt; ++i) {
          uint32_t lsbLt, used;
          if (i < sh->num_long_term_sps) {
            sh->lt_idx_sps[i] =
                sps->num_long_term_ref_pics_sps > 1 ? U(bs, static_cast<int>(CeilLog2(sps->num_long_term_ref_pics_sps)))
                                                    : 0;
            if (sh->lt_idx_sps[i] > sps->num_long_term_ref_pics_sps - 1) {
              ERR("the value of lt_idx_sps is %d, it should be in the range of 0~num_long_term_ref_pics_sps-1!\n",
                  sh->lt_idx_sps[i]);
              return kSliceFail;
            }
            lsbLt = sps->lt_ref_pic_poc_lsb_sps[sh->lt_idx_sps[i]];
            used = sps->used_by_curr_pic_lt_sps_flag[sh->lt_idx_sps[i]];
          } else {
            sh->poc_lsb_lt[i] = U(bs, static_cast<int>(sps->log2_max_pic_order_cnt_lsb));
            sh->used_by_curr_pic_lt_flag[i] = U1(bs);
            lsbLt = sh->poc_lsb_lt[i];
            used = sh->used_by_curr_pic_lt_flag[i];
          }
          sh->delta_poc_msb_present_flag[i] = U1(bs);
          sh->delta_poc_msb_cycle_lt[i] = sh->delta_poc_msb_present_flag[i] ? UE(bs) : 0;
          // The limit keeps the running sum below inside 32 bits: even sixteen of the largest
          // values add up to only 2^28.
          if (sh->delta_poc_msb_cycle_lt[i] > (1u << 24)) {
            ERR("the value of delta_poc_msb_cycle_lt is %d, it is out of range!\n",
                static_cast<int>(sh->delta_poc_msb_cycle_lt[i]));
            return kSliceFail;
          }
          // Each cycle is coded as a difference from the entry before it. The sum starts afresh at
          // the first SPS entry and at the first entry sent in the slice header.
          if (i == 0 || i == sh->num_long_term_sps)
            cycle = static_cast<int32_t>(sh->delta_poc_msb_cycle_lt[i]);
          else
            cycle += static_cast<int32_t>(sh->delta_poc_msb_cycle_lt[i]);
          // For base 256, cycle 1, maxLsb 256 and lsbLt 40 the full POC is 256 - 256 + 40 = 40.
          // Without the MSB only the 40 is stored, and FindPicInDpb then compares low bits.
          lt.PocLt[i] = sh->delta_poc_msb_present_flag[i]
                            ? static_cast<int32_t>(base - static_cast<int64_t>(cycle) * maxLsb + lsbLt)
                            : static_cast<int32_t>(lsbLt);
          lt.delta_poc_msb_present_flag[i] = static_cast<int32_t>(sh->delta_poc_msb_present_flag[i]);
          lt.UsedByCurrPicLt[i] = static_cast<int32_t>(used);
        }
        lt.num_long_term_sps = static_cast<int32_t>(sh->num_long_term_sps);
        lt.num_long_term_pics = static_cast<int32_t>(sh->num_long_term_pics);
      }
      int r = SortRpsList(dec, poc, sh->rps, &lt, lists);
      if (r) return r;
      // An intra picture needs no reference to be stored.
      if (sh->slice_type == 2) dec->noCurRef = 0;
      if (sps->sps_temporal_mvp_enabled_flag) sh->slice_temporal_mvp_enabled_flag = U1(bs);
    }
    if (sps->sample_adaptive_offset_enabled_flag) {
      sh->slice_sao_luma_flag = U1(bs);
      sh->slice_sao_chroma_flag = U1(bs);
    }
    if (sh->slice_type == 2) {
      sh->num_ref_idx_l0_active = sh->num_ref_idx_l1_active = 0;
    } else {
      int total = lists[kStCurrBefore].count + lists[kStCurrAfter].count + lists[kLtCurr].count;
      // An IRAP picture with current references is only logged at level 2; parsing goes on.
      if (t >= 16 && t <= 21 && total > 0)
        dec->LogFxn(dec->channel, 2, __FILE__, "GetNumPocTotalCurr", __LINE__,
                    "IOV265D_Decode : The NALU Type is %d, the variable NumPocTotalCurr should be equal to 0!\n", t);
      // The standard allows a picture at most 8 current references.
      const int maxCurr = dec->maxRefNum < 8 ? dec->maxRefNum : 8;
      // The current picture is not yet part of total here; it is added only after this limit has
      // been checked.
      if (total > maxCurr) {
        dec->LogFxn(dec->channel, 1, __FILE__, "GetNumPocTotalCurr", __LINE__,
                    "IOV265D_Decode : The value of RefPic is %d, should be less than or equal to %d!\n", total,
                    maxCurr);
        return static_cast<int>(0xF0402003);
      }
      if (sps->sps_curr_pic_ref_enabled_flag) ++total;
      // An inter picture none of whose references was sent: a broken chain,
      // not a stream we cannot read.
      if (total == 0 && dec->refMissing) return static_cast<int>(0xE040400A);
      if (total == 0) {
        dec->LogFxn(dec->channel, 1, __FILE__, "GetNumPocTotalCurr", __LINE__,
                    "IOV265D_Decode : the value of NumPocTotalCurr is %d, it should be greater than or equal to 1!\n",
                    total);
        return kSliceFail;
      }
      // A P slice has no list 1. Clearing the PPS default makes SetRefList leave that list empty.
      if (sh->slice_type == 1) sh->num_ref_idx_l1_active = 0;
      sh->num_ref_idx_active_override_flag = U1(bs);
      if (sh->num_ref_idx_active_override_flag) {
        // The count is sent minus one, so 14 means 15 active entries.
        uint32_t v = UE(bs);
        if (v > 14) {
          ERR("the value of num_ref_idx_l0_active is %d, it should be in the range of 1~15!\n",
              v == 0xFFFFFFFFu ? 0 : static_cast<int>(v + 1));
          return kSliceFail;
        }
        sh->num_ref_idx_l0_active = v + 1;
        if (sh->slice_type == 0) {
          v = UE(bs);
          if (v > 14) {
            ERR("the value of num_ref_idx_l1_active is %d, it should be in the range of 1~15!\n",
                v == 0xFFFFFFFFu ? 0 : static_cast<int>(v + 1));
            return kSliceFail;
          }
          sh->num_ref_idx_l1_active = v + 1;
        }
      }
      if (pps->lists_modification_present_flag && total > 1) {
        // Three references need 2 bits, which can also code the value 3; the range check on each
        // entry rejects it.
        const int bits = static_cast<int>(CeilLog2(static_cast<uint32_t>(total)));
        sh->ref_pic_list_modification_flag_l0 = U1(bs);
        if (sh->ref_pic_list_modification_flag_l0)
          for (uint32_t i = 0; i < sh->num_ref_idx_l0_active; ++i) {
            sh->list_entry_l0[i] = U(bs, bits);
            if (sh->list_entry_l0[i] >= static_cast<uint32_t>(total)) {
              ERR("the value of pstSliceHeader->list_entry_l0[i] is %d, it should be in the range of "
                  "0~iNumPocTotalCurr -1!\n",
                  sh->list_entry_l0[i]);
              return kSliceFail;
            }
          }
        if (sh->slice_type == 0) {
          sh->ref_pic_list_modification_flag_l1 = U1(bs);
          if (sh->ref_pic_list_modification_flag_l1)
            for (uint32_t i = 0; i < sh->num_ref_idx_l1_active; ++i) {
              sh->list_entry_l1[i] = U(bs, bits);
              if (sh->list_entry_l1[i] >= static_cast<uint32_t>(total)) {
                ERR("the value of pstSliceHeader->list_entry_l1[i] is %d, it should be in the range of "
                    "0~iNumPocTotalCurr -1!\n",
                    sh->list_entry_l1[i]);
                return kSliceFail;
              }
            }
        }
      }
      // Must run after the active counts and list entries are known and before RefreshDPB, which
      // replaces the placeholders for the current picture in these lists.
      if (SetRefList(dec, lists, dec->RefPicList, poc)) {
        ERR("some of the refrence frames is not exist!\n");
        dec->refMissing = 1;
        return kSliceFail;
      }
      if (sh->slice_type == 0) sh->mvd_l1_zero_flag = U1(bs);
      sh->cabac_init_flag = pps->cabac_init_present_flag ? U1(bs) : 0;
      sh->collocated_from_l0_flag = 1;
      sh->collocated_ref_idx = 0;
      if (sh->slice_temporal_mvp_enabled_flag) {
        if (sh->slice_type == 0) sh->collocated_from_l0_flag = U1(bs);
        const uint32_t n = sh->collocated_from_l0_flag ? sh->num_ref_idx_l0_active : sh->num_ref_idx_l1_active;
        // The index is sent only if the chosen list has more than one entry; otherwise the first
        // entry is used.
        if (n > 1) {
          sh->collocated_ref_idx = UE(bs);
          if (sh->collocated_ref_idx > 14) {
            ERR("the value of collocated_ref_idx is %d, it should be in the range of 0~14!\n",
                static_cast<int>(sh->collocated_ref_idx));
            return kSliceFail;
          }
        }
      }
      // The table is present only if the PPS asks for it for this slice type. The order of the
      // tests matters, as pred_weight_table consumes bits when called.
      if (((pps->weighted_pred_flag && sh->slice_type == 1) || (pps->weighted_bipred_flag && sh->slice_type == 0)) &&
          pred_weight_table(dec, bs))
        return kSliceFail;
      const uint32_t five = UE(bs);
      if (five >= 5) {
        ERR("the value of max_num_merge_cand is %d, it should be in the range of 1~5!\n",
            five == 0xFFFFFFFFu ? -1 : 5 - static_cast<int>(five));
        return kSliceFail;
      }
      // The stream sends five minus the count, so 0 gives 5 candidates and 4 gives 1.
      sh->MaxNumMergeCand = 5 - five;
      // The value 2 lets each slice choose through its own flag; otherwise the SPS fixes the
      // choice.
      if (sps->motion_vector_resolution_control_idc == 2)
        sh->use_integer_mv_flag = U1(bs);
      else
        sh->use_integer_mv_flag = sps->motion_vector_resolution_control_idc != 0;
    }
    sh->slice_qp_delta = SE(bs);
    if (pps->pps_slice_chroma_qp_offsets_present_flag) {
      sh->slice_cb_qp_offset = SE(bs);
      if (sh->slice_cb_qp_offset < -12 || sh->slice_cb_qp_offset > 12) {
        ERR("the value of slice_cb_qp_offset is %d, it should be in the range of -12~12!\n", sh->slice_cb_qp_offset);
        return kSliceFail;
      }
      sh->slice_cr_qp_offset = SE(bs);
      if (sh->slice_cr_qp_offset < -12 || sh->slice_cr_qp_offset > 12) {
        ERR("the value of slice_cr_qp_offset is %d, it should be in the range of -12~12!\n", sh->slice_cr_qp_offset);
        return kSliceFail;
      }
    }
    // These offsets are not kept, but must be read to reach the fields behind them.
    if (pps->pps_slice_act_qp_offsets_present_flag)
      for (int k = 0; k < 3; ++k) (void)SE(bs);
    if (pps->chroma_qp_offset_list_enabled_flag) (void)U1(bs);  // cu_chroma_qp_offset_enabled_flag
    sh->deblocking_filter_override_flag = pps->deblocking_filter_override_enabled_flag ? U1(bs) : 0;
    if (sh->deblocking_filter_override_flag) {
      sh->slice_deblocking_filter_disabled_flag = U1(bs);
      if (!sh->slice_deblocking_filter_disabled_flag) {
        // The stream holds half of each offset, beta first, so -6 to 6 gives the allowed -12 to
        // 12. Doubling in 64 bits cannot overflow.
        const int64_t beta = static_cast<int64_t>(SE(bs)) * 2, tc = static_cast<int64_t>(SE(bs)) * 2;
        if (beta < -12 || beta > 12) {
          ERR("the value of slice_beta_offset is %d, it should be in the range of -12~12!\n", static_cast<int>(beta));
          return kSliceFail;
        }
        if (tc < -12 || tc > 12) {
          ERR("the value of slice_tc_offset is %d, it should be in the range of -12~12!\n", static_cast<int>(tc));
          return kSliceFail;
        }
        sh->slice_beta_offset = static_cast<int32_t>(beta);
        sh->slice_tc_offset = static_cast<int32_t>(tc);
      }
    }
    // The flag is sent only if some in-loop filter is active for the slice; otherwise the PPS
    // value set above stays.
    if (pps->pps_loop_filter_across_slices_enabled_flag &&
        (sh->slice_sao_luma_flag || sh->slice_sao_chroma_flag || !sh->slice_deblocking_filter_disabled_flag))
      sh->slice_loop_filter_across_slices_enabled_flag = U1(bs);
    if (first) {
      // The DPB is changed only after the independent part of the header has been read, so an
      // error before this point leaves its pictures as they were.
      if (!dec->noCurRef) RefreshDPB(dec, poc, lists);
      if (dec->curPic < 0) {
        ERR("failed to allocate DPB!\n");
        return kSliceFail;
      }
    }
    dec->indepHeaderValid = 1;
  }
  // Dependent segments join again here, since entry points and the header extension are sent for
  // every segment.
  if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
    sh->num_entry_point_offsets = UE(bs);
    if (pps->tiles_enabled_flag && sh->num_entry_point_offsets > pps->num_tile_columns * pps->num_tile_rows - 1) {
      ERR("the value of num_entry_point_offsets is error,it is bigger than pstCurPPS->num_tile_columns * "
          "pstCurPPS->num_tile_rows-1\n");
      return kSliceFail;
    }
    // With wavefronts there is at most one entry point for each CTB row after the first, so 17
    // rows allow 16. If tiles are enabled as well, both limits apply.
    if (pps->entropy_coding_sync_enabled_flag && sh->num_entry_point_offsets > sps->PicHeightInCtbsY - 1) {
      ERR("the value of num_entry_point_offsets is error,it is bigger than pstCurSPS->pic_height_in_ctbs-1\n");
      return kSliceFail;
    }
    if (sh->num_entry_point_offsets > 0) {
      const uint32_t len = UE(bs);
      if (len > 31) {
        ERR("the value of offset_len is %d, it should be in the range of 1~32!\n",
            len == 0xFFFFFFFFu ? 0 : static_cast<int>(len + 1));
        return kSliceFail;
      }
      sh->offset_len = len + 1;
      for (uint32_t i = 0; i < sh->num_entry_point_offsets; ++i) {
        // Long offsets are read in two parts: a length of 32 takes 16 high bits and then 16 low
        // bits. Only the last offset is kept; the others are read to move past them.
        if (sh->offset_len >= 16) {
          const uint32_t hi = U(bs, 16);
          sh->last_entry_point_offset = (hi << (sh->offset_len - 16)) | U(bs, static_cast<int>(sh->offset_len - 16));
        } else {
          sh->last_entry_point_offset = U(bs, static_cast<int>(sh->offset_len));
        }
      }
    }
  }
  if (pps->slice_segment_header_extension_present_flag) {
    const uint32_t n = UE(bs);
    if (n > 256) {
      ERR("the value of slice_segment_header_extension_length is %d, it should be in the range of 0~256!\n",
          static_cast<int>(n));
      return kSliceFail;
    }
    bs_skip_bytes(bs, n);
  }
  // The delta is read from the stream unchecked: judged before it is narrowed.
  const int64_t qp = 26 + static_cast<int64_t>(pps->init_qp_minus26) + sh->slice_qp_delta;
  // With init_qp_minus26 at 0, a delta of 25 gives 51 and is accepted, while 26 gives 52 and
  // fails. The range also ensures that the value fits in int8_t.
  if (qp < -12 || qp > 51) {
    ERR("the value of slice_qp is %lld, it should be in the range of -12~51!\n", static_cast<long long>(qp));
    return kSliceFail;
  }
  sh->SliceQpY = static_cast<int8_t>(qp);
  if (first) {
    // Set last, so a picture counts as started only when its first header has passed every check.
    // The saved temporal id is what later segments are compared with.
    dec->frameStarted = 1;
    dec->firstSliceTid = dec->nal.TemporalId;
    // SetFrameParam runs only for mode 0 and only once per picture; its error code is passed on
    // unchanged.
    if (mode == 0) {
      int r = SetFrameParam(dec, &dec->frame);
      if (r) return r;
    }
  } else if (dec->curPic < 0) {
    ERR("it's not first slice segment and failed to allocate DPB before!\n");
    return kSliceFail;
  }
  if (dec->curPic >= 0) {
    tagDPB_PIC& p = dec->dpb[dec->curPic];
    // Keeps the smallest slice type seen in the picture. A dependent segment repeats the type of
    // its independent one, so it changes nothing.
    if (dec->lastSliceType < p.lowestSliceType) p.lowestSliceType = dec->lastSliceType;
  }
  return 0;
}

}  // namespace streamCarrier
