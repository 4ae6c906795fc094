// Reference-only HEVC parser: reads parameter sets and the first slice header
// of each access unit, tracks picture order and the DPB, and reports whether
// every reference picture is present. Allocates and logs only through the
// caller's callbacks.
#pragma once
#include <cstdint>

namespace streamCarrier {

enum tagIOV265VIDEOREF_ALG_LOG_LEVEL { IOV265_LOG_ERROR = 1, IOV265_LOG_WARNING = 2, IOV265_LOG_INFO = 3, IOV265_LOG_DEBUG = 4 };
enum { IH265D_DECODE_ORDER = 0, IH265D_DISPLAY_ORDER = 1 };

using IOV265D_MALLOC = void* (*)(uint32_t channel, uint32_t size);
using IOV265D_FREE = void (*)(uint32_t channel, void* ptr);
using IOV265D_LOG = void (*)(uint32_t channel, int level, const char* file, const char* func, int line,
                             const char* fmt, ...);

struct tagIOV265DREF_INIT_PARAM {
  uint32_t uiChannelID;
  int32_t iMaxWidth;
  int32_t iMaxHeight;
  int32_t iMaxRefNum;
  int32_t iMaxVPSNum;
  int32_t iMaxSPSNum;
  int32_t iMaxPPSNum;
  int32_t iBitDepth;
  uint32_t uiReserved;
  int32_t eThreadType;
  int32_t eOutputOrder;
  void* pvReserved;
  IOV265D_MALLOC MallocFxn;
  IOV265D_FREE FreeFxn;
  IOV265D_LOG LogFxn;
};

struct tagIH265DECREF_INARGS {
  uint8_t* pStream;
  int32_t iStreamLen;
  uint64_t uiTimeStamp;
  uint32_t uiReserved;
};

struct tagIOV265DRef_OUTARGS {
  int32_t iNalType;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iPoc;
  int32_t aiRefPoc[15];
  int32_t iRefPocNum;
  int32_t iPicType;
  // Reference picture list 1 of a B slice (empty otherwise): a B picture
  // depends on these as much as on list 0.
  int32_t aiRefPocL1[15];
  int32_t iRefPocNumL1;
};

int IOV265DRef_Create(void** phDecoder, tagIOV265DREF_INIT_PARAM* pstInitParam);
int IOV265DRef_DecodeAU(void* hDecoder, tagIH265DECREF_INARGS* pstInArgs, tagIOV265DRef_OUTARGS* pstOutArgs,
                        int iOutNum, int& iOutCount);
int IOV265DRef_Delete(void* hDecoder);

// Default callbacks, for callers without their own.
void* OV265D_Malloc(uint32_t channel, uint32_t size);
void OV265D_Free(uint32_t channel, void* ptr);
void OV265D_Log(uint32_t channel, int level, const char* file, const char* func, int line, const char* fmt, ...);
extern uint32_t g_MallocCnt;
extern uint64_t g_MallocSize;
extern uint32_t g_FreeCnt;
extern const uint8_t log2_tab2[256];

}  // namespace streamCarrier
