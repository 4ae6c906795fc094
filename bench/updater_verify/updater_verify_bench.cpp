// Verifying and unpacking a downloaded inner archive, beside the command-line
// tools doing the same work on the same file in the same run: the digest
// against sha256sum and openssl dgst, the signature check against openssl cms
// -verify, unpacking against unzip alone. Each archive (stored random data,
// so size on disk is the size named) is made on first use, so a filter runs
// only what it names. Times are wall times: the tools run as child processes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "FakePortal.h"
#include "HCipherKit.h"
#include "HJournal.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Common {
  std::string dir;
  fakeportal::PackagePki pki;
  std::string cert, key;
  bool ok = false;
  Common() {
    char tmpl[] = "/tmp/updverifybenchXXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    ok = pki.Make(dir + "/ca") && pki.Issue("signer", &cert, &key);
    HCmsBlk::SetTrustedCaFile(pki.caCert.c_str());
  }
  ~Common() {
    if (!dir.empty()) std::system(("rm -rf " + Q(dir)).c_str());
  }
};

Common& C() {
  static Common c;
  return c;
}

// One inner archive of about mb megabytes, its signature and the CA's CRL.
struct Archive {
  std::string zip, cms, crl, out, bundle;
  bool ok = false;
};

const Archive& Get(int mb) {
  static std::map<int, std::unique_ptr<Archive>> made;
  auto& slot = made[mb];
  if (slot) return *slot;
  slot.reset(new Archive);
  Archive& a = *slot;
  Common& c = C();
  std::string base = c.dir + "/" + std::to_string(mb);
  std::string stage = base + "/stage";
  a.zip = base + "/inner" + std::to_string(mb) + ".zip";
  a.cms = a.zip + ".cms";
  a.crl = a.cms + ".crl";
  a.out = base + "/inner" + std::to_string(mb);
  a.bundle = base + "/ca-and-crl.pem";
  if (!c.ok || !Run("mkdir -p " + Q(stage))) return a;
  {
    std::ofstream data(stage + "/payload.bin", std::ios::binary);
    std::mt19937_64 rng(mb);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < mb; ++i) {
      for (size_t j = 0; j + 8 <= block.size(); j += 8) {
        uint64_t v = rng();
        memcpy(&block[j], &v, 8);
      }
      data.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream(stage + "/install.sh") << "#!/bin/bash\necho install\n";
  }
  a.ok = Run("cd " + Q(stage) + " && zip -q -0 -X -r " + Q(a.zip) + " .") && Run("rm -rf " + Q(stage)) &&
         fakeportal::PackagePki::Sign(a.zip, a.cms, c.cert, c.key) && Run("cp " + Q(c.pki.crlDer) + " " + Q(a.crl)) &&
         std::system(("cat " + Q(c.pki.caCert) + " " + Q(c.pki.crl) + " > " + Q(a.bundle)).c_str()) == 0;
  return a;
}

template <typename Fn>
void Loop(benchmark::State& state, int mb, Fn fn) {
  const Archive& a = Get(mb);
  if (!a.ok) {
    state.SkipWithError("archive could not be made");
    return;
  }
  for (auto _ : state) {
    if (!fn(a)) {
      state.SkipWithError("failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(mb) * (1 << 20));
}

void Register() {
  struct Row {
    const char* name;
    bool (*fn)(const Archive&);
  } rows[] = {
      {"FileSha256Value", [](const Archive& a) { return !HSha256::FileSha256Value(a.zip).empty(); }},
      {"sha256sum", [](const Archive& a) { return Run("sha256sum " + Q(a.zip)); }},
      {"openssl_dgst", [](const Archive& a) { return Run("openssl dgst -sha256 " + Q(a.zip)); }},
      {"VerifyCmsFile",
       [](const Archive& a) {
         const char* crls[] = {a.crl.c_str()};
         return HCmsBlk::VerifyCmsFile(a.cms.c_str(), a.zip.c_str(), crls, 1) == 0;
       }},
      {"openssl_cms",
       [](const Archive& a) {
         // The CA file holds the CA and its CRL, as the library's store does.
         return Run("openssl cms -verify -binary -inform DER -crl_check -in " + Q(a.cms) + " -content " + Q(a.zip) +
                    " -CAfile " + Q(a.bundle) + " -out /dev/null");
       }},
      {"UnZipPackage", [](const Archive& a) { return UnZipPackage(a.zip, true) == 0; }},
      {"unzip", [](const Archive& a) { return Run("rm -rf " + Q(a.out) + " && unzip -o -q " + Q(a.zip) + " -d " + Q(a.out)); }},
  };
  // 0 MB: an archive holding one script, for each tool's start-up cost.
  for (int mb : {0, 50, 500}) {
    for (const Row& r : rows) {
      std::string name = std::string(r.name) + "/" + std::to_string(mb) + "MB";
      auto fn = r.fn;
      benchmark::RegisterBenchmark(name.c_str(), [fn, mb](benchmark::State& s) { Loop(s, mb, fn); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(mb >= 500 ? 2 : mb == 0 ? 20 : 5);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's log lines would dominate the unpacking rows' output.
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
