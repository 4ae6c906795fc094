// libnetwork-bexil.so from outside: it exports exactly the bexil:: client
// families and the bounds-checked functions, reports the newer layout of
// those functions, needs BoringSSL and no OpenSSL, and a program linked
// against it alone works.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Raw C symbol names, passed to dlsym as they stand and matched against the undemangled table. The
// list is a function-local static returned by reference, so begin() and end() taken from two
// separate calls belong to the same vector.
const std::vector<std::string>& BoundsChecked() {
  static const std::vector<std::string> names = {
      "memcpy_s", "memmove_s", "memset_s", "memcpy_sOptAsm", "memcpy_sOptTc", "memset_sOptAsm", "memset_sOptTc",
      "util_memmove", "getOvZorvicVersion", "strcpy_s", "strncpy_s", "strcat_s", "strtok_s", "strcpy_error",
      "strncpy_error", "sprintf_s", "vsprintf_s", "snprintf_s", "vsnprintf_s", "vsnprintf_truncated_s",
      "zorvic_output_s", "write_char_a", "write_multi_char_a", "write_string_a", "indirectSprintf",
      "putWcharStrEndingZero", "sscanf_s", "vsscanf_s", "zorvic_input_s", "clearDestBuf", "_inc",
      "__check_float_string"};
  return names;
}

// The families built so far; each must show at least one symbol.
const std::vector<std::string>& Families() {
  // Prefixes of demangled names. The closing "(" or "::" stops a longer name from matching:
  // "bexil::OmnivexSetLogLevelX(" does not start with "bexil::OmnivexSetLogLevel(".
  static const std::vector<std::string> f = {
      "bexil::OmnivexSetLoggingCallback(", "bexil::OmnivexSetLogLevel(", "bexil::HostTopology::",
      "bexil::OmnivexSessionStats::", "bexil::OmnivexStreamStats::", "bexil::TransConfig::",
      "bexil::operator<<(std::ostream&, bexil::TransConfig const&)", "bexil::OmnivexEngine::",
      "bexil::OmnivexIoEventHandler::", "bexil::TransVerifier::", "bexil::Transporter::",
      "bexil::TransEventHandler::"};
  return f;
}
// Families not exported yet; allowed already.
const std::vector<std::string>& LaterFamilies() {
  // Entries here only widen what is allowed. They get no counter in the test, so a listed family
  // may have no symbols at all.
  static const std::vector<std::string> f = {};
  return f;
}

std::string Demangle(const std::string& s) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. A plain C name such
  // as "memcpy_s" fails to demangle and comes back unchanged.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : s;
}

struct Dyn {
  std::vector<std::string> defined;  // raw names
  // Direct dependencies only, from the DT_NEEDED entries; ldd also lists the indirect ones.
  std::set<std::string> needed_libs;
};

Dyn ReadDynamic(const std::string& path) {
  Dyn out;
  std::ifstream in(path, std::ios::binary);
  const std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing or truncated file gives an empty result, which the exports test then reports as
  // families without symbols.
  if (img.size() < sizeof(Elf64_Ehdr)) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    // For the two section types handled below, sh_link is the index of the string table that holds
    // their names.
    const char* strtab = img.data() + sh[sh[i].sh_link].sh_offset;
    if (sh[i].sh_type == SHT_DYNSYM) {
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(img.data() + sh[i].sh_offset);
      // Entry 0 of a symbol table is the reserved null symbol.
      for (size_t k = 1; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
        const unsigned bind = ELF64_ST_BIND(sym[k].st_info);
        // Undefined entries are imports and local ones are not visible outside. Weak ones count,
        // because inline functions, vtables and typeinfo are commonly emitted weak.
        if ((bind == STB_GLOBAL || bind == STB_WEAK) && sym[k].st_shndx != SHN_UNDEF)
          out.defined.push_back(strtab + sym[k].st_name);
      }
    } else if (sh[i].sh_type == SHT_DYNAMIC) {
      const auto* d = reinterpret_cast<const Elf64_Dyn*>(img.data() + sh[i].sh_offset);
      // DT_NULL ends the array, and the section may hold spare entries after it.
      for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Dyn) && d[k].d_tag != DT_NULL; ++k)
        if (d[k].d_tag == DT_NEEDED) out.needed_libs.insert(strtab + d[k].d_un.d_val);
    }
  }
  return out;
}

bool StartsWithAny(const std::string& s, const std::vector<std::string>& prefixes) {
  // rfind with position 0 tries the start of the string only, which makes it a prefix test.
  for (const auto& p : prefixes)
    if (s.rfind(p, 0) == 0) return true;
  return false;
}

// Collects standard output only and drops the exit status, so a command that fails shows up as
// expected text missing from the result.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(NetworkBexilExports, ExactlyTheFamiliesAndTheBoundsCheckedFunctions) {
  // RTLD_NOW resolves function references at load time, so an unresolved one fails here and not at
  // some later call.
  void* h = dlopen(NETWORK_BEXIL_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const auto& name : BoundsChecked()) EXPECT_NE(dlsym(h, name.c_str()), nullptr) << name;
  const Dyn dyn = ReadDynamic(NETWORK_BEXIL_PATH);
  const std::set<std::string> plain(BoundsChecked().begin(), BoundsChecked().end());
  std::vector<std::string> allowed = Families();
  allowed.insert(allowed.end(), LaterFamilies().begin(), LaterFamilies().end());
  std::vector<std::string> with_types = allowed;
  for (const auto& f : allowed) {
    // Demangled typeinfo and vtable names put the class after a leading phrase, so the family
    // prefix alone would not match them. "bexil::HostTopology::" loses its last two characters and
    // yields "vtable for bexil::HostTopology".
    const std::string cls = f.substr(0, f.size() - 2);  // "bexil::X"
    with_types.push_back("typeinfo for " + cls);
    with_types.push_back("typeinfo name for " + cls);
    with_types.push_back("vtable for " + cls);
  }
  std::vector<int> seen(Families().size(), 0);
  for (const auto& raw : dyn.defined) {
    if (plain.count(raw)) continue;
    const std::string name = Demangle(raw);
    EXPECT_TRUE(StartsWithAny(name, with_types)) << "exported but not on the list: " << name;
    // Counts members and functions only: a vtable or typeinfo symbol is allowed above but does not
    // make its family present.
    for (size_t i = 0; i < Families().size(); ++i) {
      if (name.rfind(Families()[i], 0) != 0) continue;
      // Bind it: a static link that drops an object shows here.
      EXPECT_NE(dlsym(h, raw.c_str()), nullptr) << name;
      ++seen[i];
    }
    // Searches the whole name, parameter types included: "bexil::Transporter::F(quic::X)" has an
    // allowed prefix and still fails here.
    for (const char* inner : {"quic::", "base::", "CC_", "TransporterImpl", "OmnivexEngineImpl"})
      EXPECT_EQ(name.find(inner), std::string::npos) << name;
  }
  for (size_t i = 0; i < Families().size(); ++i) EXPECT_GT(seen[i], 0) << Families()[i];
  // dlsym on a handle also searches the library's dependencies, so the lookup at the top could be
  // satisfied by one of them. Finding the name in this file's own table shows that the library
  // itself defines it.
  for (const auto& name : plain)
    EXPECT_NE(std::find(dyn.defined.begin(), dyn.defined.end(), name), dyn.defined.end()) << name;

  auto ver = reinterpret_cast<void (*)(char*, int, unsigned short*)>(dlsym(h, "getOvZorvicVersion"));
  ASSERT_NE(ver, nullptr);
  char text[64] = {};
  unsigned short v = 0;
  ver(text, sizeof text, &v);
  EXPECT_NE(std::strstr(text, "V100R001C12"), nullptr) << text;
  dlclose(h);
}

TEST(NetworkBexilExports, BoringSslDynamicallyAndNoOpenSsl) {
  const std::string ldd = RunCommand(std::string("ldd ") + NETWORK_BEXIL_PATH);
  EXPECT_NE(ldd.find("android/libssl.so"), std::string::npos) << ldd;
  EXPECT_NE(ldd.find("android/libcrypto.so"), std::string::npos) << ldd;
  EXPECT_EQ(ldd.find("libssl.so.3"), std::string::npos) << ldd;
  EXPECT_EQ(ldd.find("libcrypto.so.3"), std::string::npos) << ldd;
  // ldd prints "not found" beside a dependency that the loader cannot locate.
  EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
  for (const auto& lib : ReadDynamic(NETWORK_BEXIL_PATH).needed_libs)
    EXPECT_EQ(lib.find("HJournal"), std::string::npos) << lib;
}

TEST(NetworkBexilExports, PlainProgramLinkedAgainstTheLibraryAlone) {
  const Dyn prog = ReadDynamic(DELIVERABLE_CHECK_PATH);
  EXPECT_TRUE(prog.needed_libs.count("libnetwork-bexil.so")) << "program needs the library";
  const std::string out = RunCommand(DELIVERABLE_CHECK_PATH);
  // The newline in the expected text pins the end of the value: "stats 42\n" does not match "stats
  // 420". The dump check below has no newline, so further fields may follow it.
  EXPECT_NE(out.find("host 127.0.0.1 4433\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stats 42\n"), std::string::npos) << out;
  EXPECT_NE(out.find("options 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dump TransConfig: IsEncryptionEnabled: 1, GetTransVerifier: 0, GetKeepAliveTime: 12,"),
            std::string::npos) << out;
  // The refused tag reached the application's sink through the library's log.
  EXPECT_NE(out.find("sink lines 1\nlast invalid tag : 1213551693\n"), std::string::npos) << out;
  // The exported engine: codes, a pipe dispatched with 1, and the same after
  // Finalize and a new Initialize; a descriptor past the select set refused.
  EXPECT_NE(out.find("engine 0 0 -18 -1 -18\ndispatch 1\nengine 0 0 -18 -1 -18\ndispatch 1\nfd 1024 -1\n"),
            std::string::npos)
      << out;
  // Transporter results: Close before Initialize, no server; a good one
  // twice and Close twice; then 200 made, initialized and destroyed.
  EXPECT_NE(out.find("transporter -2 -1\ntransporter 0 -2 0 -2\ntransporter loop 200\n"), std::string::npos)
      << out;
}

}  // namespace
