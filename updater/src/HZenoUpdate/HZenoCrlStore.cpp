/*
 * Picks the revocation list to check a package's signer against and remembers the newest one per
 * CA on disk. A choice loads the CA bundle and the package's list, finds the CA that signed it,
 * compares it with the kept list and either stores it or falls back to the kept one; the age limit
 * is applied last. Settings are shared under one mutex, and the store must be set before a seed
 * has an effect. Two further readers parse a CMS file for its signing time and signer, and use
 * none of that state.
 */
#include "HZenoCrlStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/bn.h>
// Before cms.h, which declares its PEM readers only when pem.h came first.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"

namespace {

// Guards the three settings below. ChooseLocked and IsCurrent read them without locking, so their
// callers must hold it, and neither may lock it again: std::mutex is not recursive.
std::mutex g_mu;
std::string g_dir, g_ca;
int64_t g_maxAgeDays = 30;

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
using Cert = std::unique_ptr<X509, Free>;
using Crl = std::unique_ptr<X509_CRL, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Number = std::unique_ptr<ASN1_INTEGER, Free>;

// A file that cannot be opened reads as empty, so callers treat missing and empty alike.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) : std::string();
}

std::vector<Cert> LoadCas(const std::string& path) {
  std::vector<Cert> out;
  std::string bytes = Slurp(path);
  // The BIO reads the string's own memory without a copy, so bytes must outlive it.
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  while (X509* c = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) out.emplace_back(c);
  // The loop ends on a failed read, which leaves an error in OpenSSL's queue even for a good
  // bundle.
  ERR_clear_error();
  return out;
}

// The first list of a PEM or DER file.
Crl LoadCrl(const std::string& path) {
  std::string bytes = Slurp(path);
  if (bytes.empty()) return nullptr;
  Bio pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  Crl crl(PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr));
  if (!crl) {
    // A fresh BIO, because the PEM attempt has already consumed the first.
    Bio der(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    crl.reset(d2i_X509_CRL_bio(der.get(), nullptr));
  }
  ERR_clear_error();
  return crl;
}

// The CA of the bundle that issued and signed the list, or null.
X509* IssuerOf(X509_CRL* crl, const std::vector<Cert>& cas) {
  for (const Cert& ca : cas) {
    // CAs can share a subject name, for instance after a key change, so a match only selects a
    // candidate and the signature decides. The pointer returned is borrowed from cas and lives no
    // longer than it.
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_CRL_get_issuer(crl)) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    if (key && X509_CRL_verify(crl, key) == 1) return ca.get();
  }
  ERR_clear_error();
  return nullptr;
}

std::string KeptPath(const std::string& dir, X509* ca) {
  char name[32];
  // The hash is padded to eight digits: 0x1a2b gives "/00001a2b.crl". CAs with the same subject
  // share one file, which is why ChooseLocked checks who issued the kept list.
  snprintf(name, sizeof name, "/%08lx.crl", X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, nullptr));
  return dir + name;
}

// Newer by its CRL number when both carry one, else by its issue time.
bool IsNewer(X509_CRL* a, X509_CRL* b) {
  Number na(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(a, NID_crl_number, nullptr, nullptr)));
  Number nb(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(b, NID_crl_number, nullptr, nullptr)));
  // Number 12 beats 11 even if its issue time is earlier. Equal numbers are not newer either way
  // round.
  if (na && nb) return ASN1_INTEGER_cmp(na.get(), nb.get()) > 0;
  return ASN1_TIME_compare(X509_CRL_get0_lastUpdate(a), X509_CRL_get0_lastUpdate(b)) > 0;
}

// The temporary file lies in the target's folder, so the rename stays on one file system and
// replaces the old list in one step: a reader finds the old list or the new one, never half of
// one.
bool Keep(X509_CRL* crl, const std::string& dir, const std::string& path) {
  HUpdaterBasic::CreateAllDir(dir);
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl, &der);
  if (n <= 0) return false;
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  bool ok = fd >= 0;
  // A write may take only part: of 1000 bytes it may take 600, and the next round asks for the
  // other 400. An interrupted call is repeated; a write of nothing counts as a failure.
  for (int off = 0; ok && off < n;) {
    ssize_t w = write(fd, der + off, static_cast<size_t>(n - off));
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    off += ok ? static_cast<int>(w) : 0;
  }
  OPENSSL_free(der);
  if (fd >= 0) {
    // Flushed before the rename, so the final name does not point at data that a crash could still
    // lose. The calls stand before "&& ok" so that the descriptor is closed after a failed write
    // too.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
  }
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ZENO_LOG_ERROR("cannot keep the revocation list at %s, errno[%d]", path.c_str(), errno);
    if (fd >= 0) unlink(tmp.c_str());
  }
  return ok;
}

// Whether the list was issued within the kept age.
bool IsCurrent(const std::string& path) {
  Crl crl = LoadCrl(path);
  if (!crl) return true;  // no list: the signature check fails on its own
  time_t limit = time(nullptr) - static_cast<time_t>(g_maxAgeDays) * 86400;
  // X509_cmp_time answers 0 for a time it cannot read, so such a list counts as not current. With
  // 30 days the limit lies 2592000 seconds back.
  if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl.get()), &limit) > 0) return true;
  ZENO_LOG_ERROR("revocation list %s was issued more than %lld days ago: it is not current", path.c_str(),
                 static_cast<long long>(g_maxAgeDays));
  return false;
}

std::string ChooseLocked(const std::string& packageCrl);

}  // namespace

void SetMaxCrlAgeDays(int64_t days) {
  std::lock_guard<std::mutex> g(g_mu);
  // Zero or a negative number restores the default; it does not switch the age check off.
  g_maxAgeDays = days > 0 ? days : 30;
}

void SeedKeptCrl(const std::string& bundledCrl) {
  std::lock_guard<std::mutex> g(g_mu);
  struct stat st;
  if (g_dir.empty() || stat(bundledCrl.c_str(), &st) != 0) return;
  // The answer is dropped: only the storing of a newer list matters here.
  ChooseLocked(bundledCrl);
}

namespace {

// Read as the signature check reads it (DER, else PEM): the encoding is not
// signed, so a signature re-encoded must not lose its time or its signer.
std::unique_ptr<CMS_ContentInfo, Free> ReadCms(const std::string& cmsPath) {
  std::string bytes = Slurp(cmsPath);
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::unique_ptr<CMS_ContentInfo, Free> cms(bio ? d2i_CMS_bio(bio.get(), nullptr) : nullptr);
  if (!cms) {
    ERR_clear_error();
    Bio pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (pem) cms.reset(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
  }
  return cms;
}

}  // namespace

// Each step hands null or -1 on to the next, so a gap anywhere leaves the result at -1. This
// parses only and verifies no signature.
int64_t CmsSigningTime(const std::string& cmsPath) {
  std::unique_ptr<CMS_ContentInfo, Free> cms = ReadCms(cmsPath);
  int64_t out = -1;
  STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
  CMS_SignerInfo* si = signers && sk_CMS_SignerInfo_num(signers) > 0 ? sk_CMS_SignerInfo_value(signers, 0) : nullptr;
  int at = si ? CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) : -1;
  X509_ATTRIBUTE* attr = at >= 0 ? CMS_signed_get_attr(si, at) : nullptr;
  ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
  if (value && (value->type == V_ASN1_UTCTIME || value->type == V_ASN1_GENERALIZEDTIME)) {
    struct tm tm = {};
    // Both time types are ASN1_STRING underneath, so the utctime member serves either. The fields
    // are in UTC, hence timegm; mktime would shift them by the local zone.
    if (ASN1_TIME_to_tm(value->value.utctime, &tm) == 1) out = static_cast<int64_t>(timegm(&tm));
  }
  ERR_clear_error();
  return out;
}

std::string CmsSignerKey(const std::string& cmsPath) {
  std::unique_ptr<CMS_ContentInfo, Free> cms = ReadCms(cmsPath);
  STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
  CMS_SignerInfo* si = signers && sk_CMS_SignerInfo_num(signers) > 0 ? sk_CMS_SignerInfo_value(signers, 0) : nullptr;
  STACK_OF(X509)* certs = si ? CMS_get1_certs(cms.get()) : nullptr;
  std::string out;
  for (int i = 0; certs && i < sk_X509_num(certs) && out.empty(); ++i) {
    X509* cert = sk_X509_value(certs, i);
    // Zero means that this certificate is the signer's; a CMS file may carry others, such as
    // intermediates.
    if (CMS_SignerInfo_cert_cmp(si, cert) != 0) continue;
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert);
    // A key id longer than the 64-byte buffer is passed over for the digest.
    if (skid && skid->length > 0 && skid->length <= static_cast<int>(sizeof id)) {
      memcpy(id, skid->data, static_cast<size_t>(skid->length));
      n = static_cast<unsigned int>(skid->length);
    } else if (X509_pubkey_digest(cert, EVP_sha1(), id, &n) != 1) {
      n = 0;
    }
    if (n == 0) continue;
    char head[16];
    snprintf(head, sizeof head, "%08lx.", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
    out = head;
    // Hash 0x1a2b with key id bytes 0a ff gives "00001a2b.0aff".
    for (unsigned int k = 0; k < n; ++k) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", id[k]);
      out += hex;
    }
  }
  // CMS_get1_certs returned a stack with its own references, so both the stack and its
  // certificates are released here.
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  return out;
}

void SetKeptCrlStore(const std::string& dir, const std::string& caFile) {
  std::lock_guard<std::mutex> g(g_mu);
  g_dir = dir;
  g_ca = caFile;
}

namespace {

std::string ChooseLocked(const std::string& packageCrl) {
  if (g_dir.empty()) return IsCurrent(packageCrl) ? packageCrl : std::string();
  std::vector<Cert> cas = LoadCas(g_ca);
  Crl carried = LoadCrl(packageCrl);
  X509* ca = carried ? IssuerOf(carried.get(), cas) : nullptr;
  // A missing list, or one the CA did not sign, fails the check as it stands.
  if (!ca) return packageCrl;
  std::string kept = KeptPath(g_dir, ca);
  Crl k = LoadCrl(kept);
  // A kept list the CA did not sign (a replaced CA) gives way to the package's.
  if (k && IssuerOf(k.get(), cas) == ca && !IsNewer(carried.get(), k.get())) {
    // With 12 kept and 11 carried, the kept list is used and this is logged; with 12 on both sides
    // it is used silently; 13 would have been stored below.
    if (IsNewer(k.get(), carried.get()))
      ZENO_LOG_INFO("revocation list %s is older than the kept one; checking against %s", packageCrl.c_str(),
                    kept.c_str());
    return kept;
  }
  if (Keep(carried.get(), g_dir, kept)) {
    ZENO_LOG_INFO("kept the newer revocation list of %s at %s", packageCrl.c_str(), kept.c_str());
    return kept;
  }
  // The list could not be stored, but the CA signed it and it still serves this check.
  return packageCrl;
}

}  // namespace

std::string ChooseCrl(const std::string& packageCrl) {
  // Held across the file work, so two choices cannot both compare against the old list and then
  // store in the wrong order.
  std::lock_guard<std::mutex> g(g_mu);
  std::string chosen = ChooseLocked(packageCrl);
  // An empty choice loads no list, which IsCurrent lets through, so it comes back empty.
  return IsCurrent(chosen) ? chosen : std::string();
}
