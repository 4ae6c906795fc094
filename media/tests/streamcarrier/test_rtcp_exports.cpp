// The RTCP functions are the deliverable's exported C surface; the SRTP
// wrapper and the RTP codec stay inside it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/rtp/CVZnaMulti.h"

// Loads the built library at run time and checks which names can be looked up in it: the C
// functions must resolve, the mangled C++ ones must not. It then composes the same request through
// the library and through a helper with C linkage and compares the bytes.
extern "C" size_t ZnaCHeaderWorkingAreaSize(void);
extern "C" int ZnaCHeaderCompose(uint8_t* buf, uint32_t* len);

namespace {

TEST(StreamCarrierLibTest, ExportsTheRtcpFunctionsUnderPlainNames)
{
    // RTLD_NOW resolves undefined functions at once, so a missing dependency fails here and not in
    // a later call. RTLD_LOCAL keeps the names out of the global lookup.
    void* lib = dlopen(STREAMCARRIER_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* exported[] = {
        "MVhtonl", "MVntohl", "MVhtons", "MVntohs", "MVcheckCPUendian", "assignUWord16ToBuf",
        "assignUWord32ToBuf", "getRandom", "ZNA_ProcessVideoRtpHeader", "ZNA_ProcessDataRtpHeader",
        "ZNA_ProcessRtpHeader", "CheckPacketHeader", "ZNA_ParseSRPacket", "ZNA_ParseRRPacket",
        "ZNA_ParseSDESPacket", "ZNA_ParseBYEPacket", "ZNA_ParseAPPPacket", "ZNA_ParseFBPacket",
        "ZNA_ParsePSFBPacket", "ZNA_ParseARQPacket", "ParseFBtmmbrPacket", "ParseFBtmmbnPacket",
        "ZNA_ParseRTPFBPacket", "ZNA_CopyPacketData", "ZNA_HandleSrRrPacket", "ZNA_HandleFeedbackPacket",
        "ZNA_HandlePsfbPacket", "ZNA_HandleArqPacket", "ZNA_ProcessTMMBRPacket",
        "ZNA_ParseRtcpToSingleStreamForMirel", "buildRR", "buildSDES", "buildTMMBR", "buildTMMBN",
        "ZNA_ComposeTMMBRStream", "ZNA_ComposeTMMBNStream",
    };
    for (const char* name : exported) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    const char* hidden[] = {
        "_ZN14RTCSrtpLibWarp8SrtpInitEv", "_ZN14RTCSrtpLibWarp12SrtpShutdownEv", "_ZN9MediaSrtp7ProtectE15MEDIA_PACK_TYPEPvPi",
        "_ZN9RtpParser17AudioPacketDecodeER9RTPHeaderPPhPj", "_ZN19RtcMeasureDelayInfo15CalcJitterValueERKN13streamcarrier9RTPHeaderEjj",
    };
    for (const char* name : hidden) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }

    // The library's composer writes what the C caller's record describes.
    using ComposeFn = int (*)(uint32_t, const RTCP_TMMBR_INFO*, uint32_t, uint8_t*, uint32_t*);
    // dlsym returns an untyped pointer, so nothing checks this signature against the library; it
    // has to be kept in step with the header by hand.
    auto compose = reinterpret_cast<ComposeFn>(dlsym(lib, "ZNA_ComposeTMMBRStream"));
    ASSERT_NE(compose, nullptr);
    uint8_t viaLib[ZNA_COMPOSE_MAX_LEN];
    uint8_t viaC[ZNA_COMPOSE_MAX_LEN];
    uint32_t libLen = 0;
    uint32_t cLen = 0;
    RTCP_TMMBR_INFO entry = {0x1234u, 1000u};
    ASSERT_EQ(compose(0x99u, &entry, 1u, viaLib, &libLen), 0);
    ASSERT_EQ(ZnaCHeaderCompose(viaC, &cLen), 0);
    EXPECT_EQ(libLen, cLen);
    EXPECT_EQ(std::memcmp(viaLib, viaC, libLen), 0);
    // The caller provides the working area, so both languages must agree on its size.
    EXPECT_EQ(ZnaCHeaderWorkingAreaSize(), sizeof(RtcpBlockData));
    // Comes last because compose points into the library.
    dlclose(lib);
}

}  // namespace
