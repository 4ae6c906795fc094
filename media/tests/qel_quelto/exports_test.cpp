// libqel_quelto exports exactly its plain-C interfaces and the bounds-checked
// functions: every listed name resolves inside the library, and its dynamic
// symbol table defines nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The set is built on the first call and then shared. It is compared in both directions, so adding
// or removing an export in the library needs the same change here.
const std::set<std::string>& Expected()
{
    static const std::set<std::string> names = {
        // connection functions
        "QueltoConnCreate", "QueltoConnDelete", "QueltoConnSetParams", "QueltoConnGetParams",
        "QueltoSetSyncStreams", "QueltoGetSyncStatus", "QueltoConnRecvPacket", "QueltoConnRegPktOutCallback",
        "QueltoConnRegEventCallback", "QueltoConnProcess", "QueltoConnGetStatistics", "QueltoGetVersion",
        // stream functions
        "QueltoStreamCreate", "QueltoStreamDelete", "QueltoStreamSetParams", "QueltoStreamGetParams",
        "QueltoStreamInputVideoData", "QueltoStreamInputAudioData", "QueltoStreamInputRealTimeData",
        "QueltoStreamInputFlowData", "QueltoStreamRegDataOutCallback", "QueltoStreamGetAudioData",
        "QueltoStreamRequestVideoFir", "QueltoStreamRegEventsCallback", "QueltoStreamGetSendStats",
        "QueltoStreamGetRecvStats",
        // erasure codec
        "FLTInit", "FLTFree", "FLTEncodeWorkCnt", "FLTEncode", "FLTDecodeWorkCnt", "FLTDecode",
        // congestion controller
        "CC_Create", "CC_CreateWithId", "CC_UpdateLogLevel", "CC_UpdateScene", "CC_PerceptToTargetrate",
        "CC_Delete", "CC_OnNetworkAvailability", "CC_OnNetworkRouteChange", "CC_OnProcessInterval",
        "CC_OnTransportPacketsFeedback", "CC_OnSendPacket", "CC_OnPacedSend", "CC_GetPacingRate",
        "CC_GetTargetRate", "CC_GetCwnd", "CC_GetPerceptInfo",
        // bounds-checked functions
        "memcpy_s", "memmove_s", "memset_s", "memcpy_sOptAsm", "memcpy_sOptTc", "memset_sOptAsm",
        "memset_sOptTc", "util_memmove", "getOvZorvicVersion", "strcpy_s", "strncpy_s", "strcat_s", "strtok_s",
        "strcpy_error", "strncpy_error", "sprintf_s", "vsprintf_s", "snprintf_s", "vsnprintf_s",
        "vsnprintf_truncated_s", "zorvic_output_s", "write_char_a", "write_multi_char_a", "write_string_a",
        "indirectSprintf", "putWcharStrEndingZero", "sscanf_s", "vsscanf_s", "zorvic_input_s", "clearDestBuf",
        "_inc", "__check_float_string",
    };
    return names;
}

// Names the library's dynamic symbol table defines, and those it needs.
void DynamicSymbols(const std::string& path, std::set<std::string>& defined, std::set<std::string>& needed)
{
    std::ifstream in(path, std::ios::binary);
    // ASSERT macros return from the current function without a value, so this helper has to be
    // void and hands its results back through reference parameters.
    ASSERT_TRUE(in) << path;
    // The whole file is held in memory, and the header, section and symbol pointers below all
    // point into this string. The names are copied into the sets, so they outlive it.
    const std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(img.size(), sizeof(Elf64_Ehdr));
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    // The 64-bit structures used below match only a 64-bit file; the 32-bit ones have other sizes
    // and offsets.
    ASSERT_EQ(ELFCLASS64, eh->e_ident[EI_CLASS]);
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        // Only the dynamic table counts, because it is what the loader and dlsym use. The full
        // symbol table, if present, also lists internal names.
        if (sh[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a symbol table, sh_link is the index of the section with its strings, and st_name is
        // an offset into that section.
        const char* strtab = img.data() + sh[sh[i].sh_link].sh_offset;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(img.data() + sh[i].sh_offset);
        // An Elf64_Sym takes 24 bytes, so a section of 2400 bytes has 100 entries. The loop then
        // visits 1 to 99, as entry 0 is the reserved null symbol.
        const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 1; k < n; ++k) {
            // The binding is the upper four bits of st_info: 0x12 gives 1, which is STB_GLOBAL.
            // Local symbols are skipped, and the rest are split by whether this library defines
            // them.
            const unsigned bind = ELF64_ST_BIND(sym[k].st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK) {
                continue;
            }
            (sym[k].st_shndx == SHN_UNDEF ? needed : defined).insert(strtab + sym[k].st_name);
        }
    }
}

TEST(QelQueltoExports, ExactlyTheListBothWays)
{
    void* h = dlopen(QEL_QUELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    for (const auto& name : Expected()) {
        void* p = dlsym(h, name.c_str());
        ASSERT_NE(nullptr, p) << name;
        Dl_info info{};
        // dlsym on a handle also searches the library's dependencies, so a name that resolves may
        // live elsewhere. dladdr tells which loaded object holds the address, and the path check
        // pins it to this library.
        ASSERT_NE(0, dladdr(p, &info)) << name;
        EXPECT_NE(std::string::npos, std::string(info.dli_fname).find("libqel_quelto.so")) << name;
    }
    std::set<std::string> defined;
    std::set<std::string> needed;
    DynamicSymbols(QEL_QUELTO_PATH, defined, needed);
    // This loop finds extra exports and the next one missing ones. Together they prove the two
    // sets equal, and each failure names its symbol.
    for (const auto& name : defined) {
        EXPECT_TRUE(Expected().count(name) != 0) << "exported but not on the list: " << name;
    }
    for (const auto& name : Expected()) {
        EXPECT_TRUE(defined.count(name) != 0) << name;
    }
    // No kit symbol and no crypto library reached from outside.
    for (const auto& name : needed) {
        // rfind with position 0 can match only at the start, so this refuses names that begin with
        // the prefix. The two checks below refuse their text anywhere in the name.
        EXPECT_NE(0u, name.rfind("lsquic_", 0)) << name;
        EXPECT_EQ(std::string::npos, name.find("EVP_")) << name;
        EXPECT_EQ(std::string::npos, name.find("SSL_")) << name;
    }
    EXPECT_EQ(nullptr, dlsym(h, "lsquic_engine_new"));
    dlclose(h);
}

TEST(QelQueltoExports, OneLayoutOfTheBoundsCheckedFunctions)
{
    void* h = dlopen(QEL_QUELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    // The signature is written out by hand, as dlsym gives no type to check it against.
    auto ver = reinterpret_cast<void (*)(char*, int, unsigned short*)>(dlsym(h, "getOvZorvicVersion"));
    ASSERT_NE(nullptr, ver);
    char text[64] = {};
    unsigned short v = 0;
    ver(text, sizeof(text), &v);
    // Looks for the version anywhere in the text, so words around it do not matter.
    EXPECT_NE(nullptr, std::strstr(text, "V100R001C12")) << text;
    dlclose(h);
}

TEST(QelQueltoExports, LinksNoTlsLibraryAndNoSharedKit)
{
    std::ifstream in(QEL_QUELTO_PATH, std::ios::binary);
    const std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A linked library's name is stored as plain text in the file, so a byte search finds it.
    // Leaving out the version suffix lets "libssl.so" also match a name like "libssl.so.3".
    for (const char* lib : {"libssl.so", "libcrypto.so", "liblsquic.so"}) {
        EXPECT_EQ(std::string::npos, img.find(lib)) << lib;
    }
}

}  // namespace
