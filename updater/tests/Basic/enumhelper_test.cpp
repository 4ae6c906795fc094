/*
 * Checks the EnumHelper conversions between enum values and text, then the symbols that the built
 * shared library exposes. The conversions are driven by two tables, kRows for values that must
 * convert silently and misses for those that must fall back and log. LoggedErrors collects the
 * journal lines for both. The library tests open the file named by KRX_ZENO_LIB and look up
 * mangled names, so renaming an exported function, changing its parameters or hiding it makes them
 * fail.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <functional>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HZenoUpdaterDefine.h"

namespace {

// Error lines the conversions log while fn runs.
std::vector<std::string> LoggedErrors(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  // Every captured record must carry the updater's tag and the error level, so an info line or a
  // line from another module fails the test that caused it.
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) {
    EXPECT_EQ(r.moduleTag, "HZenoUpdater");
    EXPECT_EQ(r.level, HLOG_ERROR);
    lines.push_back(r.text);
  });
  fn();
  // The sink refers to the local vector and has to go before the function returns.
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  return lines;
}

// One expected pair. The table name selects the conversion functions in ToText and ToValue.
struct Row {
  const char* table;
  int value;
  std::string text;
  bool textToValue;  // false: the value-to-text-only rows
};

// Values 7 and 8 of "os" share their texts with 4 and 5, and a text can lead back to one value
// only. So 7 gives "ubuntu", but "ubuntu" gives 4, which is why those rows are marked false.
const Row kRows[] = {
    {"product", 0, "oa", true}, {"product", 1, "gpu_pt", true}, {"product", 2, "sbc", true},
    {"product", 3, "oa_app", true}, {"product", 4, "gpu_pt_app", true},
    {"endpoint", -1, "unknown_package", true}, {"endpoint", 0, "client_package", true},
    {"endpoint", 1, "agent_package", true}, {"endpoint", 2, "max_package", true},
    {"os", -1, "unknown", true}, {"os", 0, "windows", true}, {"os", 1, "android", true}, {"os", 2, "mac", true},
    {"os", 3, "uos", true}, {"os", 4, "ubuntu", true}, {"os", 5, "kylin", true}, {"os", 6, "centos", true},
    {"os", 7, "ubuntu", false}, {"os", 8, "kylin", false}, {"os", 9, "max", true},
    {"chip", -1, "unknown", true}, {"chip", 0, "x86", true}, {"chip", 1, "x86_64", true}, {"chip", 2, "i686", true},
    {"chip", 3, "arm64", true}, {"chip", 4, "armv71", true}, {"chip", 5, "mips64", true}, {"chip", 6, "max", true},
};

// A name that matches none of the tests falls through to the chip table, so a new table needs its
// own branch here and in ToValue.
std::string ToText(const std::string& table, int v) {
  if (table == "product") return EnumHelper::ProductTypeEnumToStr(ProductType(v));
  if (table == "endpoint") return EnumHelper::PackageEndpointTypeEnumToStr(PackageEndpointType(v));
  if (table == "os") return EnumHelper::OsTypeEnumToStr(OsType(v));
  return EnumHelper::ChipTypeEnumToStr(ChipArchitecture(v));
}

int ToValue(const std::string& table, const std::string& t) {
  if (table == "product") return EnumHelper::ProductTypeStrToEnum(t);
  if (table == "endpoint") return EnumHelper::PackageEndpointTypeStrToEnum(t);
  if (table == "os") return EnumHelper::OsTypeStrToEnum(t);
  return EnumHelper::ChipTypeStrToEnum(t);
}

TEST(EnumHelper, TablesFallbacksAndLogLines) {
  // Every row converts both ways (the text-only rows one way) without a log line.
  auto quiet = LoggedErrors([] {
    for (const auto& r : kRows) {
      EXPECT_EQ(ToText(r.table, r.value), r.text) << r.table << " " << r.value;
      // The way back runs for the text-only rows too, because it must stay silent for them as
      // well; only its value is not compared.
      int back = ToValue(r.table, r.text);
      if (r.textToValue) {
        EXPECT_EQ(back, r.value) << r.table << " " << r.text;
      }
    }
  });
  // The message is evaluated only when the check fails, and then the vector has a first element.
  EXPECT_TRUE(quiet.empty()) << quiet.front();
  EXPECT_EQ(EnumHelper::OsTypeStrToEnum("ubuntu"), OS_UBUNTU);
  EXPECT_EQ(EnumHelper::OsTypeStrToEnum("kylin"), OS_KYLIN);

  // Unknown values and texts: fallback and one error line each.
  struct Miss {
    // Enum results are turned into decimal text so that both directions fit one result type.
    std::function<std::string()> run;
    // A result of "-1" is also the regular value of "unknown" in the os and chip tables, so the
    // log line is what tells a miss from a real match.
    std::string result, line;
  } misses[] = {
      {[] { return EnumHelper::ProductTypeEnumToStr(ProductType(-1)); }, "", "invalid tmv type:-1"},
      {[] { return EnumHelper::ProductTypeEnumToStr(ProductType(5)); }, "", "invalid tmv type:5"},
      {[] { return std::to_string(EnumHelper::ProductTypeStrToEnum("OA")); }, "-1", "invalid tmv type:OA"},
      {[] { return EnumHelper::PackageEndpointTypeEnumToStr(PackageEndpointType(3)); }, "unknown_package",
       "invalid endpointType:3"},
      {[] { return std::to_string(EnumHelper::PackageEndpointTypeStrToEnum("agent")); }, "-1",
       "invalid endpointTypeStr:agent"},
      {[] { return EnumHelper::OsTypeEnumToStr(OsType(10)); }, "unknown", "invalid osType:10"},
      {[] { return EnumHelper::OsTypeEnumToStr(OsType(-2)); }, "unknown", "invalid osType:-2"},
      {[] { return std::to_string(EnumHelper::OsTypeStrToEnum("Mac")); }, "-1", "invalid osTypeStr:Mac"},
      {[] { return std::to_string(EnumHelper::OsTypeStrToEnum(" mac")); }, "-1", "invalid osTypeStr: mac"},
      {[] { return EnumHelper::ChipTypeEnumToStr(ChipArchitecture(7)); }, "unknown", "invalid chipType:7"},
      {[] { return std::to_string(EnumHelper::ChipTypeStrToEnum("x64")); }, "-1", "invalid chipTypeStr:x64"},
      {[] { return std::to_string(EnumHelper::ChipTypeStrToEnum("aarch64")); }, "-1", "invalid chipTypeStr:aarch64"},
      {[] { return std::to_string(EnumHelper::ChipTypeStrToEnum("armv7l")); }, "-1", "invalid chipTypeStr:armv7l"},
      {[] { return std::to_string(EnumHelper::ChipTypeStrToEnum("")); }, "-1", "invalid chipTypeStr:"},
  };
  for (const auto& m : misses) {
    std::string got;
    auto lines = LoggedErrors([&] { got = m.run(); });
    EXPECT_EQ(got, m.result) << m.line;
    // This has to stop the test on a mismatch, since the next check reads the first element.
    ASSERT_EQ(lines.size(), 1u) << m.line;
    EXPECT_EQ(lines[0], m.line);
  }
  // A lookup adds no row: the same miss still misses.
  EXPECT_EQ(LoggedErrors([] { EnumHelper::ChipTypeStrToEnum("x64"); }).size(), 1u);
}

// The shared library loads and keeps its inner helpers hidden.
TEST(EnumHelper, SharedLibraryKeepsHelpersHidden) {
  // RTLD_NOW resolves the undefined functions at load time, so a missing dependency shows here and
  // not at a later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
  // loaded afterwards.
  void* h = dlopen(KRX_ZENO_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // This is the mangled name of OsTypeStrToEnum taking a const string reference. It has to follow
  // any change of that signature, because a name that no longer exists is also not found.
  EXPECT_EQ(dlsym(h, "_ZN10EnumHelper15OsTypeStrToEnumERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
            nullptr);
  // A library the engine loads may export it; the engine itself must not.
  if (void* sym = dlsym(h, "memcpy_s")) {
    Dl_info info{};
    // dladdr returns zero on failure and would leave dli_fname null, so the test has to stop
    // before using it.
    ASSERT_NE(dladdr(sym, &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("libHZenoUpdater"), std::string::npos) << info.dli_fname;
  }
  dlclose(h);
}

// Start-up, dialog and process operations leave the library.
TEST(EnumHelper, SharedLibraryExportsStartUpDialogAndProcessOperations) {
  void* h = dlopen(KRX_ZENO_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // Mangled names spell out lengths and parameters: in "_ZN11HZenoUpdate13SendDialogEndEv" the
  // class name has 11 letters, the method 13, and the final v means no parameters. A changed
  // parameter type therefore needs a new string here.
  for (const char* name : {
           "_ZN11HZenoUpdate17InitClientUpdaterERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_S7_",
           "_ZN11HZenoUpdate17InitServerUpdaterEv",
           "_ZN11HZenoUpdate24DoesUserCommitUpdaterNowE12UpdateStatus",
           "_ZN11HZenoUpdate19GetUserCommitChoiceE12UpdateStatus",
           "_ZN11HZenoUpdate13SendDialogEndEv",
           "_ZN8HZenoBlk17DecodeClientTokenERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPhj",
           "_Z13InitClientBlkv",
           "_Z11StartDialogR15HPortLinkSocketRK11HZenoUpdate",
           "_Z15SendUpdaterInfoR15HPortLinkSocketRN7HVellum5ValueERK11HZenoUpdate",
           "_Z20BlockReadUpdaterInfoR15HPortLinkSocketRN7HVellum5ValueERK11HZenoUpdate",
           "_ZN13HUpdaterBasic16IsProgramRunningERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
           "_ZN13HUpdaterBasic14StartBinForMacERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorIS5_"
           "SaIS5_EE",
       })
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  dlclose(h);
}

// The version check, download, unpacking and verification operations leave the library.
TEST(EnumHelper, SharedLibraryExportsDownloadAndVerification) {
  void* h = dlopen(KRX_ZENO_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // The K in "_ZNK" marks CleanDownloadDir as const, so dropping const breaks the lookup. Return
  // types of these plain functions are not part of the name, so changing one goes unnoticed here.
  for (const char* name : {
           "_ZN11HZenoUpdate16CheckVersionInfoEv",
           "_ZN11HZenoUpdate23MeetDownloadRequirementEv",
           "_ZNK11HZenoUpdate16CleanDownloadDirEv",
           "_ZN11HZenoUpdate15DownLoadPackageEv",
           "_ZN11HZenoUpdate21DownloadSinglePackageER11VersionInfo",
           "_ZN11HZenoUpdate23UnzipVersionInfoPackageER11VersionInfo",
           "_ZN11HZenoUpdate14IsValidPackageER11VersionInfo",
           "_ZN11HZenoUpdate18CheckAfterDownloadEv",
           "_ZN11HZenoUpdate21IsEnoughFreeDiskSpaceEv",
           "_Z12UnZipPackageRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb",
           "_Z16IsValidHashValueRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_",
           "_Z13IsValidCmsBlkRK11VersionInfoRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
           "_ZN17UpdaterDownloader16DownloadDirectlyER12HUpdaterCurlR11VersionInfoRKNSt7__cxx1112basic_stringIcSt11"
           "char_traitsIcESaIcEEESB_",
       })
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  dlclose(h);
}

// The utilities, the one way to a package's paths, the kept revocation lists
// and the pass lock leave the library under their own names.
TEST(EnumHelper, SharedLibraryExportsUtilitiesPathsAndLocks) {
  void* h = dlopen(KRX_ZENO_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // "B5cxx11" is an ABI tag that GCC adds when the new string type appears only in the return
  // type, as in GetRemoveList. Neighbouring literals without a comma form one name, so a comma
  // placed between them would split it into two false entries.
  for (const char* name : {
           "_Z19VersionToNumberListNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
           "_Z16FormatMacAddressRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
           "_Z13GetRemoveListB5cxx11v",
           "_Z11RemoveFilesRKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EERS7_",
           "_Z15SaveRemainFilesRKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EE",
           "_Z23CleanRemoveFileListTaskv",
           "_Z15GetPackagePathsRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERK11VersionInfoR12PackagePath"
           "sPS4_",
           "_Z16UnZipPackageIntoRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_bl",
           "_Z15SetKeptCrlStoreRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_",
           "_Z9ChooseCrlRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
           "_ZN11HZenoUpdate8LockPassEv",
           "_ZN11HZenoUpdate10UnlockPassEv",
           "_ZN11HZenoUpdate10ReadLimitsEv",
           "_ZN12HUpdaterCurl10IsHttpsUrlERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
       })
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  // Gives back the reference taken by dlopen; each of these tests opens the library itself and so
  // can run alone.
  dlclose(h);
}

}  // namespace
