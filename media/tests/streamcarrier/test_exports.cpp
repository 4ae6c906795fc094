/*
 * Loads the built shared library at run time, and lists its dynamic symbols with command-line
 * tools, to pin down which names it offers and which it keeps inside. Most tests open the library
 * through a scoped handle, look names up with dlsym, cast the found addresses to function types
 * and call through them. Since dlsym knows no types, each cast has to agree with the real
 * signature. Objects obtained this way have to be gone before the handle closes, because their
 * code lives in the library. The last test uses the port generator directly, without a handle.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "FrameAnalysis.h"
#include "IPacketConnection.h"
#include "IStreamCarrier.h"
#include "utils/TransportCommTools.h"

namespace {

struct LibHandle {
    // RTLD_NOW resolves the library's function references at load, so an unresolved one makes
    // dlopen return null here instead of failing at a later call. RTLD_LOCAL keeps its symbols out
    // of the global scope, so the lookups go through this handle.
    void* handle = dlopen(STREAMCARRIER_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ~LibHandle()
    {
        // A failed dlopen leaves null, and the ASSERT that reports it returns from the test
        // through this destructor.
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

TEST(StreamCarrierLibTest, ExportsRandomPortGeneratorAndBoundsCheckedFunctions)
{
    LibHandle lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    // These are linker names, so C++ functions appear mangled, with the length before each part:
    // 19 for RtcUdpPortGenerator, 7 for GenPort. Renaming a function or changing its parameters
    // changes the string to look up.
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
    // dlsym on a handle also searches the libraries it depends on, so null means that none of them
    // offers the name either.
    for (const char* name : hidden) {
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
    }

    // vsnprintf_truncated_s above and no vsnprintf_helper: the later layout.

    using GetInstFn = RtcUdpPortGenerator* (*)();
    auto getInst = reinterpret_cast<GetInstFn>(dlsym(lib.handle, "_ZN19RtcUdpPortGenerator7GetInstEv"));
    using GenFn = int32_t (*)(RtcUdpPortGenerator*);
    // GenPort is a member function but is called here as a free one, with the object as an
    // explicit first argument. That matches how the platform's C++ ABI passes this. The return
    // type is not part of the mangled name, so nothing but this cast states it.
    auto gen = reinterpret_cast<GenFn>(dlsym(lib.handle, "_ZN19RtcUdpPortGenerator7GenPortEv"));
    // The two ASSERTs stop the test before a call through a null pointer.
    ASSERT_NE(getInst, nullptr);
    ASSERT_NE(gen, nullptr);
    RtcUdpPortGenerator* g = getInst();
    // One port is drawn before the loop so that its first pass already has a neighbour to compare
    // with.
    int32_t last = gen(g);
    for (int i = 0; i < 200; ++i) {
        int32_t p = gen(g);
        // Both ends are allowed, which leaves 59899 - 10010 + 1 = 49890 possible ports.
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
    // The factory returns a shared_ptr by value, and its mangled name does not record that. The
    // cast must therefore name the exact return type.
    auto create = reinterpret_cast<CreateFn>(dlsym(lib.handle, "_ZN13FrameAnalysis6CreateE22FrameAnalysisCodecType"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(dlsym(lib.handle, "_ZN12FrameRefBase6CreateEb22FrameAnalysisCodecType"), nullptr);
    for (FrameAnalysisCodecType codec : {FRAME_ANALYSIS_CODEC_H264, FRAME_ANALYSIS_CODEC_H265}) {
        // The pointer dies at the end of each pass, while lib, declared first, still holds the
        // library open.
        std::shared_ptr<FrameAnalysis> fa = create(codec);
        ASSERT_NE(fa, nullptr);
        FrameAnalysisInfo info;
        // The codec matches the analyser, so a codec mismatch cannot be the reason for the refusal
        // below.
        info.codec = static_cast<uint8_t>(codec);
        FrameAnalysisResult result;
        EXPECT_EQ(fa->Analysis(info, result), -1) << codec;
    }
}

// Runs nm over the library and returns one symbol per entry. A defined symbol is printed as
// address, type letter and name, so awk keeps the third column. The list is empty if the pipe
// cannot be opened or the tools print nothing, so callers must check for that first.
std::vector<std::string> DynamicSymbols()
{
    std::vector<std::string> out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(
        popen(("nm -D --defined-only '" + std::string(STREAMCARRIER_LIB_PATH) + "' | awk '{print $3}'").c_str(), "r"), pclose);
    if (!p) {
        return out;
    }
    char line[4096];
    while (fgets(line, sizeof(line), p.get()) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        // A line with fewer than three columns reaches this point as an empty string and is
        // dropped.
        if (!s.empty()) {
            out.push_back(s);
        }
    }
    return out;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    // Searching backwards from position 0 can match at the very start only, so the rest of the
    // string is not scanned.
    return s.rfind(prefix, 0) == 0;
}

// The dynamic symbol table holds the entry points, the component class and
// the functions the library has always offered; nothing of the engine, the
// standard library's instances or the other classes inside.
TEST(StreamCarrierLibTest, DynamicSymbolsAreExactlyTheOfferedOnes)
{
    const std::vector<std::string> symbols = DynamicSymbols();
    // Without symbols the loop below would have nothing to reject, so a failed tool run has to
    // stop here.
    ASSERT_FALSE(symbols.empty());
    const std::set<std::string> named = {
        "CreateStreamCarrier", "GetStreamCarrierInfo", "StreamCarrierRegisterLog",
        "_Z19CreateStreamCarrierv",
        "_Z20GetStreamCarrierInfoRN13streamCarrier17StreamCarrierInfoE",
        "_Z24StreamCarrierRegisterLogPFvR17TransportLogLevelRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEE",
        "ParlivoClientID", "InitZidiriLog", "UninitZidiriLog", "_Z9GetRandomv",
        "_ZN13FrameAnalysis6CreateE22FrameAnalysisCodecType", "getRandom", "CheckPacketHeader",
        "_ZTVN13streamCarrier21RtcTransportComponentE", "_ZTIN13streamCarrier21RtcTransportComponentE",
        "_ZTSN13streamCarrier21RtcTransportComponentE",
        // The bounds-checked library, linked whole.
        "memcpy_s", "memmove_s", "memset_s", "memcpy_sOptAsm", "memcpy_sOptTc", "memset_sOptAsm", "memset_sOptTc",
        "util_memmove", "getOvZorvicVersion", "strcpy_s", "strncpy_s", "strcat_s", "strtok_s", "strcpy_error",
        "strncpy_error", "sprintf_s", "vsprintf_s", "snprintf_s", "vsnprintf_s", "vsnprintf_truncated_s",
        "zorvic_output_s", "write_char_a", "write_multi_char_a", "write_string_a", "indirectSprintf",
        "putWcharStrEndingZero", "sscanf_s", "vsscanf_s", "zorvic_input_s", "clearDestBuf", "_inc",
        "__check_float_string", "_itoa_lower_digits", "_itoa_upper_digits", "zorvic__lookuptable_s"};
    // The RTCP functions, the overlay SDK, the component's members and the
    // port generator, by prefix.
    const char* prefixes[] = {"_ZN13streamCarrier21RtcTransportComponent", "_ZNK13streamCarrier21RtcTransportComponent",
                              "_ZThn", "_ZN19RtcUdpPortGenerator", "qln_", "ZNA_", "MV", "Parse", "build",
                              "assignUWord"};
    bool component = false;
    for (const std::string& s : symbols) {
        bool ok = named.count(s) != 0;
        for (const char* p : prefixes) {
            ok = ok || StartsWith(s, p);
        }
        // A thunk's name has an offset between _ZThn and its target, as in
        // _ZThn8_N13streamCarrier..., so a prefix cannot tell which class it serves. The search
        // for the class name replaces the verdict from the prefix list.
        if (StartsWith(s, "_ZThn")) {
            ok = s.find("N13streamCarrier21RtcTransportComponent") != std::string::npos;
        }
        EXPECT_TRUE(ok) << s;
        EXPECT_FALSE(StartsWith(s, "Quelto")) << s;  // the engine's plain names
        EXPECT_FALSE(StartsWith(s, "_ZNSt") || StartsWith(s, "_ZTVNSt") || StartsWith(s, "_ZTISt")) << s;
        component = component || StartsWith(s, "_ZN13streamCarrier21RtcTransportComponent10RegisterCb");
    }
    // The checks in the loop reject names that should not be there; this one makes sure the
    // component's RegisterCb is present.
    EXPECT_TRUE(component);
}

// No OpenSSL in the library.
TEST(StreamCarrierLibTest, LinksNoTlsLibrary)
{
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("ldd '" + std::string(STREAMCARRIER_LIB_PATH) + "'").c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::string all;
    char line[1024];
    while (fgets(line, sizeof(line), p.get()) != nullptr) {
        all += line;
    }
    // Proves that ldd ran and listed dependencies. On empty output the libssl check below would
    // pass without having shown anything.
    EXPECT_NE(all.find("libc.so"), std::string::npos) << all;
    EXPECT_EQ(all.find("libssl"), std::string::npos) << all;
}

// A host finds the entry points by their plain names; the C++ names they were
// once exported under lead to the same functions.
TEST(StreamCarrierLibTest, EntryPointsThroughDlopen)
{
    LibHandle lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto info = reinterpret_cast<GetStreamCarrierInfoFn>(dlsym(lib.handle, "GetStreamCarrierInfo"));
    ASSERT_NE(info, nullptr);
    // Equal addresses show that both names lead to one function and not to two copies.
    EXPECT_EQ(dlsym(lib.handle, "_Z20GetStreamCarrierInfoRN13streamCarrier17StreamCarrierInfoE"),
              reinterpret_cast<void*>(info));
    streamCarrier::StreamCarrierInfo rec;
    info(rec);
    EXPECT_STREQ(rec.version, "3.0.1.300");
    auto create = reinterpret_cast<CreateStreamCarrierFn>(dlsym(lib.handle, "CreateStreamCarrier"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(dlsym(lib.handle, "_Z19CreateStreamCarrierv"), reinterpret_cast<void*>(create));
    EXPECT_NE(dlsym(lib.handle, "StreamCarrierRegisterLog"), nullptr);
    std::shared_ptr<IStreamCarrier> carrier = create();
    ASSERT_NE(carrier, nullptr);
    StreamCarrierCreateParam p;
    EXPECT_EQ(carrier->InitStreamCarrier(p), 0);
    EXPECT_NE(carrier->CreatePacketTransport(), nullptr);
    carrier->UnInit();
    // Drops the test's reference while the library is still loaded; lib closes it when the test
    // ends.
    carrier.reset();
}

TEST(RtcUdpPortGeneratorTest, PortsInRangeAndNeverTheSameTwiceInARow)
{
    RtcUdpPortGenerator* g = RtcUdpPortGenerator::GetInst();
    // Repeated calls must return the same object, since the rule against repeating a port needs
    // the previous one remembered in one place.
    EXPECT_EQ(g, RtcUdpPortGenerator::GetInst());
    std::set<int32_t> seen;
    int32_t last = g->GenPort();
    for (int i = 0; i < 20000; ++i) {
        int32_t p = g->GenPort();
        // ASSERT ends the test at the first bad port, where EXPECT could report up to 20000 of
        // them.
        ASSERT_GE(p, 10010);
        ASSERT_LE(p, 59899);
        ASSERT_NE(p, last);
        seen.insert(p);
        last = p;
    }
    // Even draws would give about 16500 different ports out of 49890 in 20000 tries, so 10000
    // leaves a wide margin for chance.
    EXPECT_GT(seen.size(), 10000u);  // spread over the range, not a short cycle
    (void)GetRandom();
}

}  // namespace
