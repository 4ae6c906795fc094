#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>

#include "FrameAnalysis.h"
#include "utils/TransportCommTools.h"

namespace {

struct LibHandle {
    void* handle = dlopen(STREAMCARRIER_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ~LibHandle()
    {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

TEST(StreamCarrierLibTest, ExportsRandomPortGeneratorAndBoundsCheckedFunctions)
{
    LibHandle lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const char* exported[] = {
        "_Z9GetRandomv", "_ZN19RtcUdpPortGenerator7GetInstEv", "_ZN19RtcUdpPortGenerator7GenPortEv",
        "memcpy_s", "memmove_s", "memset_s", "strcpy_s", "strncpy_s", "strcat_s",
        "sprintf_s", "vsprintf_s", "snprintf_s", "vsnprintf_s", "vsnprintf_truncated_s", "sscanf_s",
    };
    for (const char* name : exported) {
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    }
    // Everything else stays inside the library.
    const char* hidden[] = {"_ZN11RtcTimerMgr7GetInstEv", "_Z12GetTickCountv", "vsnprintf_helper"};
    for (const char* name : hidden) {
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
    }

    // vsnprintf_truncated_s above and no vsnprintf_helper: the later layout.

    using GetInstFn = RtcUdpPortGenerator* (*)();
    auto getInst = reinterpret_cast<GetInstFn>(dlsym(lib.handle, "_ZN19RtcUdpPortGenerator7GetInstEv"));
    using GenFn = int32_t (*)(RtcUdpPortGenerator*);
    auto gen = reinterpret_cast<GenFn>(dlsym(lib.handle, "_ZN19RtcUdpPortGenerator7GenPortEv"));
    ASSERT_NE(getInst, nullptr);
    ASSERT_NE(gen, nullptr);
    RtcUdpPortGenerator* g = getInst();
    int32_t last = gen(g);
    for (int i = 0; i < 200; ++i) {
        int32_t p = gen(g);
        EXPECT_GE(p, 10010);
        EXPECT_LE(p, 59899);
        EXPECT_NE(p, last);
        last = p;
    }
}

TEST(StreamCarrierLibTest, ExportsOnlyTheEngineLogEntries)
{
    LibHandle lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char* name : {"InitZidiriLog", "UninitZidiriLog"}) {
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    }
    for (const char* name : {"_Z25ZNA_RtpRtcp_CreateSessionPP20ZNA_RTP_SESSION_STRUj",
                             "_Z25ZidIRI_Log_SetLogCallbackPFvjPKcS0_E", "s_rtcpRandom"}) {
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
    }
}

TEST(StreamCarrierLibTest, ExportsTheClientIdMarkerBuffer)
{
    LibHandle lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib.handle, "ParlivoClientID"), nullptr);
    // The connection classes are carried, not exported.
    EXPECT_EQ(dlsym(lib.handle, "_ZN19RtcPacketConnection15SendEmptyPacketERK19TransportStreamTypeb"), nullptr);
}

// The analyser's factory is public; the tracker behind it is not. An
// analyser made through the exported entry refuses a frame without data.
TEST(StreamCarrierLibTest, ExportsFrameAnalysisFactoryOnly)
{
    LibHandle lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    using CreateFn = std::shared_ptr<FrameAnalysis> (*)(FrameAnalysisCodecType);
    auto create = reinterpret_cast<CreateFn>(dlsym(lib.handle, "_ZN13FrameAnalysis6CreateE22FrameAnalysisCodecType"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(dlsym(lib.handle, "_ZN12FrameRefBase6CreateEb22FrameAnalysisCodecType"), nullptr);
    for (FrameAnalysisCodecType codec : {FRAME_ANALYSIS_CODEC_H264, FRAME_ANALYSIS_CODEC_H265}) {
        std::shared_ptr<FrameAnalysis> fa = create(codec);
        ASSERT_NE(fa, nullptr);
        FrameAnalysisInfo info;
        info.codec = static_cast<uint8_t>(codec);
        FrameAnalysisResult result;
        EXPECT_EQ(fa->Analysis(info, result), -1) << codec;
    }
}

TEST(RtcUdpPortGeneratorTest, PortsInRangeAndNeverTheSameTwiceInARow)
{
    RtcUdpPortGenerator* g = RtcUdpPortGenerator::GetInst();
    EXPECT_EQ(g, RtcUdpPortGenerator::GetInst());
    std::set<int32_t> seen;
    int32_t last = g->GenPort();
    for (int i = 0; i < 20000; ++i) {
        int32_t p = g->GenPort();
        ASSERT_GE(p, 10010);
        ASSERT_LE(p, 59899);
        ASSERT_NE(p, last);
        seen.insert(p);
        last = p;
    }
    EXPECT_GT(seen.size(), 10000u);  // spread over the range, not a short cycle
    (void)GetRandom();
}

}  // namespace
