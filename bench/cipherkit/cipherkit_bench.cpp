// Package verification cost: the file digest and the signature check of a
// 32 MiB archive, each beside an anchor in the same run that does the same
// OpenSSL work on the bytes already in memory (no file reading, no set-up).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "FakePortal.h"
#include "HCipherKit.h"

namespace {

// A shared fixture writes random bytes to an archive in a temporary directory, signs it with a
// throwaway PKI and keeps archive and signature in memory as well. F() builds that fixture on its
// first call, and the benchmarks then read the same data. The file-based rows go through HSha256
// and HCmsBlk by path, while the anchors hand the in-memory copies straight to OpenSSL. Both
// signature rows depend on the fixture's ok flag and use its CA certificate and CRL.
constexpr size_t kSize = 32u << 20;

struct Fixture {
  std::string dir, archive, sig;
  std::string bytes, sigBytes;
  fakeportal::PackagePki pki;
  bool ok = false;

  Fixture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cipherbenchXXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    archive = dir + "/pkg.zip";
    sig = dir + "/pkg.zip.cms";
    std::mt19937_64 rng(3);
    bytes.resize(kSize);
    // The size is a multiple of 8, so whole 64-bit words fill the buffer to its last byte. The
    // fixed seed gives the same archive in each run.
    for (size_t i = 0; i + 8 <= kSize; i += 8) {
      uint64_t v = rng();
      memcpy(&bytes[i], &v, 8);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // archive before Sign reads it.
    std::ofstream(archive, std::ios::binary) << bytes;
    std::string cert, key;
    ok = pki.Make(dir + "/ca") && pki.Issue("signer", &cert, &key) &&
         fakeportal::PackagePki::Sign(archive, sig, cert, key);
    std::ifstream in(sig, std::ios::binary);
    sigBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    HCmsBlk::SetTrustedCaFile(pki.caCert.c_str());
  }
  ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FileSha256Value(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HSha256::FileSha256Value(F().archive));
  state.SetBytesProcessed(state.iterations() * int64_t(kSize));
}

void BM_EvpDigestInMemory(benchmark::State& state) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(F().bytes.data(), F().bytes.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kSize));
}

void BM_VerifyCmsFile(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("fixture");
  const char* crls[] = {F().pki.crl.c_str()};
  // Here 0 means verified, whereas CMS_verify below reports success with 1.
  for (auto _ : state)
    if (HCmsBlk::VerifyCmsFile(F().sig.c_str(), F().archive.c_str(), crls, 1) != 0) state.SkipWithError("verify");
  state.SetBytesProcessed(state.iterations() * int64_t(kSize));
}

// The same CMS_verify on parsed inputs kept across iterations.
void BM_CmsVerifyInMemory(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("fixture");
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, F().pki.caCert.c_str());
  X509_STORE_load_file(store, F().pki.crl.c_str());
  // With this flag a signer certificate for which the store has no CRL fails, so the CRL must be
  // loaded as well as the CA.
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  BIO* sb = BIO_new_mem_buf(F().sigBytes.data(), int(F().sigBytes.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(sb, nullptr);
  for (auto _ : state) {
    // Verification reads the BIO to its end, so each pass needs a new one. A memory BIO only
    // points at the bytes, so the 32 MiB are not copied.
    BIO* content = BIO_new_mem_buf(F().bytes.data(), int(F().bytes.size()));
    if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) state.SkipWithError("verify");
    BIO_free(content);
  }
  CMS_ContentInfo_free(cms);
  BIO_free(sb);
  X509_STORE_free(store);
  state.SetBytesProcessed(state.iterations() * int64_t(kSize));
}

}  // namespace

BENCHMARK(BM_EvpDigestInMemory)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_FileSha256Value)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CmsVerifyInMemory)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_VerifyCmsFile)->Unit(benchmark::kMillisecond)->Repetitions(3);

BENCHMARK_MAIN();
