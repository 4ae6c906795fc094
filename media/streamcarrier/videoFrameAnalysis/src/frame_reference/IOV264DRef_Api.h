// Reference-only H.264 parser: reads parameter sets and the first slice header
// of every picture, one NAL unit per call, and reports picture order, frame
// number and the POCs of reference list 0. No pixel is reconstructed; every
// allocation goes through the caller's callbacks.
#pragma once
#include <cstdint>

namespace streamCarrier {

using IOV264D_MALLOC = void* (*)(uint64_t channel, uint32_t size);
using IOV264D_FREE = void (*)(uint64_t channel, void* ptr);
using IOV264D_LOG = void (*)(uint64_t channel, int level, const char* file, const char* func, int line,
                             const char* fmt, ...);

struct IOV264DRefInitParam {
  uint64_t uiChannelID;
  IOV264D_MALLOC MallocFxn;
  IOV264D_FREE FreeFxn;
  IOV264D_LOG LogFxn;
};

struct IOV264DRefInArgs {
  uint8_t* pStream;  // rewritten in place while emulation prevention bytes are removed
  int32_t iStreamLen;
  int32_t iNalMode;  // 1: exactly one NAL unit after its start code; else search
};

struct IOV264DRefOutArgs {
  int32_t iNalType;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iPoc;
  int32_t iFrameNum;
  int32_t aiRefPoc[16];
  int32_t iRefPocNum;
  int32_t iPicType;
};
static_assert(sizeof(IOV264DRefOutArgs) == 23 * 4, "23 words");

enum : uint32_t {
  IOV264D_ERR_NULL_HANDLE = 0xF0201000,
  IOV264D_ERR_BAD_HANDLE = 0xF0201001,
  IOV264D_ERR_MALLOC = 0xF0201002,
  IOV264D_ERR_NULL_ARG = 0xF0202000,
  IOV264D_ERR_NO_MALLOC = 0xF0202001,
  IOV264D_ERR_NO_FREE = 0xF0202002,
  IOV264D_ERR_NO_LOG = 0xF0202003,
  IOV264D_ERR_NULL_STREAM = 0xF0202005,
  IOV264D_ERR_SHORT_STREAM = 0xF0202006,
  IOV264D_ERR_PROFILE = 0xF0204001,
  IOV264D_ERR_LEVEL = 0xF0204002,
  IOV264D_ERR_PIC_SIZE = 0xF0204003,
  IOV264D_ERR_REF_FRAMES = 0xF0204005,
  IOV264D_ERR_INTERLACED = 0xF0204006,
  IOV264D_ERR_WEIGHTED = 0xF0204007,
  IOV264D_ERR_SPS = 0xF0204008,
  IOV264D_ERR_PPS = 0xF0204009,
  IOV264D_ERR_NAL = 0xF020400A,
  IOV264D_ERR_SLICE = 0xF020400B,
  IOV264D_ERR_NO_SPS = 0xF020400C,
  IOV264D_ERR_NO_PPS = 0xF020400D,
  IOV264D_ERR_FRAME_GAP = 0xF020400F,
  IOV264D_ERR_B_SLICE = 0xF0204010,  // B slices are outside what the parser follows
  IOV264D_NOT_FIRST_SLICE = 0xF0204011,
};

int IOV264DRefCreate(void** handle, IOV264DRefInitParam* param);
int IOV264DRefDecode(void* handle, IOV264DRefInArgs* in, IOV264DRefOutArgs* out);
int IOV264DRefDelete(void* handle);

}  // namespace streamCarrier
