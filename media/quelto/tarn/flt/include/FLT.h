// FLT erasure codec: k data blocks -> m recovery blocks (Reed-Solomon by additive
// transforms over GF(2^8) / GF(2^16)), and the rebuild of lost data blocks.
#ifndef FLT_H
#define FLT_H

#include <stdint.h>

// The StreamCarrier build compiles the codec into that deliverable without exporting it,
// and its set-up reports how long it waited and worked.
#ifdef KRX_FLT_STREAMCARRIER
#define FLT_API
#else
#define FLT_API __attribute__((visibility("default")))
#endif

namespace FLT {

enum VexMarVersion : int32_t {
    VEXMAR_VERSION_1 = 1,  // tower representation of GF(2^8), GF(2^8) jobs only
    VEXMAR_VERSION_2 = 2,  // Cantor representation, GF(2^8) and GF(2^16)
};

// One coding job; passed by value.
struct VexmarInfo {
    uint64_t len;        // bytes of every block (data, recovery, work)
    uint32_t k;          // data blocks
    uint32_t m;          // recovery blocks
    uint32_t work;       // buffers in the work array
    uint8_t** data;      // k pointers; decode: null marks a lost block
    uint8_t** recovery;  // m pointers; decode: null marks a lost block
};

}  // namespace FLT

extern "C" {
#ifdef KRX_FLT_STREAMCARRIER
// Durations in ms (monotonic clock): waiting for the codec lock, building the field
// tables, setting up multipliers and kernel tables; the last two only when built.
FLT_API int32_t FLTInit(int32_t version, int32_t* lockWaitMs, int32_t* tableMs, int32_t* setupMs);
FLT_API void FLTFree(void);
#else
FLT_API int32_t FLTInit(int32_t version);
FLT_API int32_t FLTFree(void);
#endif
FLT_API uint32_t FLTEncodeWorkCnt(uint32_t k, uint32_t m);
FLT_API int32_t FLTEncode(const uint8_t* const* data, uint8_t** work, FLT::VexmarInfo info);
FLT_API uint32_t FLTDecodeWorkCnt(uint32_t k, uint32_t m);
FLT_API int32_t FLTDecode(uint8_t** work, FLT::VexmarInfo info);
}

#endif
