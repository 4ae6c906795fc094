/*
 * Seals a bundle and checks that seal. Collect turns the tree below a bundle into a sorted map
 * from relative path to digest, which KrxSignBundle writes out as the manifest and signs.
 * KrxVerifyBundle checks the signature over the raw manifest bytes first, then the signer's name,
 * and only then parses the manifest and compares it with a fresh Collect. Since both halves rely
 * on Collect, a change to how it forms paths or digests makes bundles signed earlier fail.
 */
#include "KrxCodeSign.h"

#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "KrxOpenSsl.h"
#include "KrxRoot.h"

namespace {

const char* const kSigDir = "Contents/_CodeSignature";
const char* const kManifest = "Contents/_CodeSignature/CodeResources";
const char* const kSignature = "Contents/_CodeSignature/CodeSignature";

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; i++) {
    // High half first, so the byte 0xAF becomes "af".
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

// Every file below root except the signature folder, as relative path -> digest.
// Symbolic links are sealed by their target text; anything else fails.
bool Collect(const std::string& root, const std::string& rel, std::map<std::string, std::string>* files,
             std::string* error) {
  // The recursion passes root on unchanged and extends rel, which keeps the map keys relative to
  // the bundle at any depth.
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) {
    *error = "cannot read " + dirPath;
    return false;
  }
  // Errors inside the loop set ok and break instead of returning, so that closedir runs on those
  // paths too.
  bool ok = true;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    // The manifest and signature depend on the digests and so cannot be among them. The whole
    // relative path is compared, so a signature folder of a nested bundle is still sealed.
    if (r == kSigDir) continue;
    std::string full = root + "/" + r;
    struct stat st;
    // lstat looks at the link itself, so a link to a directory is not followed and cannot lead out
    // of the bundle or into a loop.
    if (lstat(full.c_str(), &st) != 0) { *error = "cannot stat " + r; ok = false; break; }
    if (S_ISDIR(st.st_mode)) {
      // A directory gets no entry of its own; only the files and links in it do.
      if (!Collect(root, r, files, error)) { ok = false; break; }
    } else if (S_ISREG(st.st_mode)) {
      std::string data;
      if (!ReadAll(full, &data)) { *error = "cannot read " + r; ok = false; break; }
      (*files)[r] = Sha256Hex(data);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminating null, so the length has to come from n. The "link:" prefix
      // keeps a link apart from a regular file whose content equals the target text.
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      if (n < 0) { *error = "cannot read link " + r; ok = false; break; }
      (*files)[r] = "link:" + Sha256Hex(std::string(target, n));
    } else {
      *error = "unsupported file type: " + r;
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

std::string ManifestText(const std::map<std::string, std::string>& files) {
  std::string text;
  // The map is sorted by path, so the same files give the same text whatever order readdir returns
  // them in.
  for (const auto& f : files) text += f.second + "  " + f.first + "\n";
  return text;
}

bool ParseManifest(const std::string& text, std::map<std::string, std::string>* files) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first double space ends the digest, so a path may contain one itself: "ab12  My  File"
    // splits at 4 into "ab12" and "My  File".
    size_t sep = line.find("  ");
    if (sep == std::string::npos || sep == 0 || sep + 2 >= line.size()) return false;
    std::string path = line.substr(sep + 2);
    // emplace refuses a path that is already there, so a manifest listing a file twice is
    // malformed.
    if (!files->emplace(path, line.substr(0, sep)).second) return false;
  }
  return true;
}

template <typename T> using Ptr = KrxSslPtr<T>;

std::string CommonName(X509* cert) {
  char cn[256] = {0};
  // A certificate without a common name gives an empty string, and a long name is cut to 255
  // characters.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) < 0) return "";
  return cn;
}

}  // namespace

KrxSignRequirement KrxDefaultSignRequirement() {
  KrxSignRequirement req;
  const char* ca = getenv("KRX_CODESIGN_CA");
  const char* pub = getenv("KRX_CODESIGN_PUBLISHER");
  // A variable that is set but empty counts as not set.
  req.caFile = (ca && *ca) ? ca : KrxSystemPath("/Library/Application Support/Nimbrel/codesign/ca.pem");
  req.publisher = (pub && *pub) ? pub : "Orvane";
  return req;
}

bool KrxVerifyBundle(const std::string& bundlePath, const KrxSignRequirement& req, std::string* error) {
  std::string dummy;
  std::string& err = error ? *error : dummy;
  struct stat st;
  if (stat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = "no bundle at " + bundlePath;
    return false;
  }
  std::string manifest, signature;
  if (!ReadAll(bundlePath + "/" + kManifest, &manifest) || !ReadAll(bundlePath + "/" + kSignature, &signature)) {
    err = "the bundle is not signed";
    return false;
  }

  // Only DER is accepted here, the form that KrxSignBundle writes.
  Ptr<CMS_ContentInfo> cms = KrxReadCms(signature, false);
  if (!cms) {
    err = "unreadable signature: " + KrxOpenSslError();
    return false;
  }
  Ptr<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), req.caFile.c_str()) != 1) {
    err = "cannot load the CA file " + req.caFile;
    // The queue is not used for this message; entries left in it would turn up as the reason of a
    // later, unrelated failure.
    ERR_clear_error();
    return false;
  }
  // Without this, CMS_verify checks the chain for S/MIME signing, which a certificate issued only
  // for code signing does not meet.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // The BIO reads straight from manifest without copying it, so the string must outlive it
  // unchanged.
  Ptr<BIO> content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  std::string why;
  if (!KrxCmsVerifyDetached(cms.get(), store.get(), content.get(), &why)) {
    err = "signature does not verify: " + why;
    return false;
  }
  // The signers are known only after a successful verification. The stack is ours to free, but the
  // certificates in it still belong to cms, hence sk_X509_free without freeing the elements.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  // An empty signer list fails, and with several signers every one must carry the publisher's
  // name.
  bool publisherOk = signers && sk_X509_num(signers) > 0;
  for (int i = 0; publisherOk && i < sk_X509_num(signers); i++)
    publisherOk = CommonName(sk_X509_value(signers, i)) == req.publisher;
  sk_X509_free(signers);
  if (!publisherOk) {
    err = "the signer is not the publisher " + req.publisher;
    return false;
  }

  std::map<std::string, std::string> sealed, present;
  if (!ParseManifest(manifest, &sealed)) {
    err = "malformed manifest";
    return false;
  }
  if (!Collect(bundlePath, "", &present, &err)) return false;
  // This pass finds missing and changed files, the next one finds additions. With a and b sealed
  // and a, b and c present, this loop passes and the second reports c.
  for (const auto& f : sealed) {
    auto it = present.find(f.first);
    if (it == present.end()) { err = "missing file: " + f.first; return false; }
    if (it->second != f.second) { err = "changed file: " + f.first; return false; }
  }
  for (const auto& f : present)
    if (!sealed.count(f.first)) { err = "file not sealed: " + f.first; return false; }
  return true;
}

bool KrxSignBundle(const std::string& bundlePath, const std::string& certPemFile, const std::string& keyPemFile,
                   std::string* error) {
  std::string dummy;
  std::string& err = error ? *error : dummy;
  std::map<std::string, std::string> files;
  // The signature folder is skipped, so a bundle that is already signed can be signed again.
  if (!Collect(bundlePath, "", &files, &err)) return false;
  std::string manifest = ManifestText(files);

  Ptr<BIO> certBio(BIO_new_file(certPemFile.c_str(), "r"));
  Ptr<BIO> keyBio(BIO_new_file(keyPemFile.c_str(), "r"));
  if (!certBio || !keyBio) { err = "cannot read the signing certificate or key"; return false; }
  Ptr<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) { err = "bad signing certificate or key: " + KrxOpenSslError(); return false; }
  Ptr<BIO> content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  // CMS_DETACHED keeps the manifest out of the signature and CMS_BINARY stops line-end
  // translation, so the signature covers the exact bytes written to the manifest file below.
  Ptr<CMS_ContentInfo> cms(CMS_sign(cert.get(), key.get(), nullptr, content.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) { err = "signing failed: " + KrxOpenSslError(); return false; }
  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) { err = "signing failed: " + KrxOpenSslError(); return false; }
  char* data = nullptr;
  // data points into the memory of out, so it is not freed here and is valid only while out lives.
  long len = BIO_get_mem_data(out.get(), &data);

  std::string dir = bundlePath + "/" + kSigDir;
  // The results are ignored because the folders may already exist; if one cannot be made, the
  // signature file does not open and the check below reports it.
  mkdir((bundlePath + "/Contents").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream(bundlePath + "/" + kManifest, std::ios::binary | std::ios::trunc) << manifest;
  std::ofstream sig(bundlePath + "/" + kSignature, std::ios::binary | std::ios::trunc);
  sig.write(data, len);
  if (!sig) { err = "cannot write the signature"; return false; }
  return true;
}
