/*
 * Creates and loads the key store, and encrypts and decrypts text with the key it holds. Create
 * writes one random id and key to two files, plus an optional configuration pair that carries just
 * the id. Load tries the main file of a pair before its backup and fills a Store, which Protect
 * and Open then take to tie a text to that store by its id. No state is kept between calls, so the
 * caller owns the Store and has to Wipe it after a successful Load.
 */
#include "KeyStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "HJournal.h"

#define KSLOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HCipherKit] ", "", (level), __VA_ARGS__)

namespace krxks {
namespace {

const unsigned char kStoreMagic[8] = {'K', 'R', 'X', 'K', 'S', 1, 0, 0};
const unsigned char kCfgMagic[8] = {'K', 'R', 'X', 'K', 'C', 1, 0, 0};
constexpr size_t kStoreSize = 88;
constexpr size_t kCfgSize = 56;
// A sealed text is 17 + 12 + 16 = 45 bytes longer than its plain text, so 10 bytes seal to 55.
constexpr size_t kHead = 17, kIv = 12, kTag = 16;

void Sha256(const unsigned char* p, size_t n, unsigned char out[32]) {
  unsigned int len = 0;
  EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr);
}

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Leaves s untouched unless size, magic and digest all match, so a damaged main file cannot mix
// with what the backup provides.
bool ParseStore(const std::string& b, Store* s) {
  if (b.size() != kStoreSize || memcmp(b.data(), kStoreMagic, 8) != 0) return false;
  unsigned char sum[32];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
  // The digest covers magic, id and key, 8 + 16 + 32 = 56 bytes, and fills the rest up to byte 88.
  Sha256(p, 56, sum);
  if (CRYPTO_memcmp(sum, p + 56, 32) != 0) return false;
  memcpy(s->id, p + 8, 16);
  memcpy(s->key, p + 24, 32);
  return true;
}

bool ParseCfg(const std::string& b, unsigned char id[16]) {
  if (b.size() != kCfgSize || memcmp(b.data(), kCfgMagic, 8) != 0) return false;
  unsigned char sum[32];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
  Sha256(p, 24, sum);
  if (CRYPTO_memcmp(sum, p + 24, 32) != 0) return false;
  memcpy(id, p + 8, 16);
  return true;
}

// Writes a new file with mode 0600; fails when the path exists.
bool WriteNew(const char* path, const unsigned char* p, size_t n, std::string* error) {
  // O_EXCL makes the existence check and the creation one step, so no other process can slip a
  // file in between.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::string(path) + (errno == EEXIST ? ": exists, not overwritten" : ": " + std::string(strerror(errno)));
    return false;
  }
  // A short write counts as a failure, and fsync has to succeed before the file is reported as
  // written.
  bool ok = write(fd, p, n) == ssize_t(n) && fsync(fd) == 0;
  // close stands first in the expression so that it runs even when the write has already failed.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *error = std::string(path) + ": write failed";
    // A partial file left behind would make the next attempt fail on O_EXCL.
    unlink(path);
  }
  return ok;
}

}  // namespace

void Wipe(Store* s) { OPENSSL_cleanse(s, sizeof *s); }

int Load(const char* store, const char* backup, const char* cfg, const char* cfgBackup, Store* out) {
  // The configuration paths come as a pair or not at all: with just one of them null the two
  // negations differ and the call is refused, leaving out as it was.
  if (!store || !backup || !*store || !*backup || (!cfg) != (!cfgBackup)) return LOAD_BAD_ARGUMENT;
  std::string bytes;
  bool ok = ReadFile(store, &bytes) && ParseStore(bytes, out);
  if (!ok) {
    KSLOG(HLOG_ERROR, "key store %s is missing or damaged, trying its backup", store);
    ok = ReadFile(backup, &bytes) && ParseStore(bytes, out);
  }
  // The buffer holds the raw file, key included. Taking &bytes[0] is valid even when nothing was
  // read.
  OPENSSL_cleanse(&bytes[0], bytes.size());
  if (!ok) {
    KSLOG(HLOG_ERROR, "key store and its backup are unusable");
    Wipe(out);
    return LOAD_STORE_UNUSABLE;
  }
  if (cfg) {
    unsigned char id[16];
    std::string c;
    // The id is compared last because ParseCfg fills it only on success.
    bool cfgOk = ReadFile(cfg, &c) && ParseCfg(c, id) && memcmp(id, out->id, 16) == 0;
    if (!cfgOk) {
      KSLOG(HLOG_ERROR, "key store configuration %s is missing, damaged or of another store, trying its backup", cfg);
      cfgOk = ReadFile(cfgBackup, &c) && ParseCfg(c, id) && memcmp(id, out->id, 16) == 0;
    }
    if (!cfgOk) {
      KSLOG(HLOG_ERROR, "key store configuration and its backup are unusable");
      // The store itself loaded well here, so out already holds a real key that must not reach the
      // caller with a failure.
      Wipe(out);
      return LOAD_CONFIG_UNUSABLE;
    }
  }
  return LOAD_OK;
}

bool Create(const char* store, const char* backup, const char* cfg, const char* cfgBackup, std::string* error) {
  if (!store || !backup || (!cfg) != (!cfgBackup)) {
    *error = "a store, its backup and optionally a configuration pair";
    return false;
  }
  unsigned char s[kStoreSize];
  memcpy(s, kStoreMagic, 8);
  // One call fills both secrets: bytes 8 to 23 become the id and bytes 24 to 55 the key.
  if (RAND_priv_bytes(s + 8, 48) != 1) {
    *error = "no random bytes";
    return false;
  }
  Sha256(s, 56, s + 56);
  unsigned char c[kCfgSize];
  memcpy(c, kCfgMagic, 8);
  memcpy(c + 8, s + 8, 16);
  Sha256(c, 24, c + 24);
  // A file is written only when the ones before it succeeded, so error keeps the message of the
  // first failure.
  bool ok = WriteNew(store, s, sizeof s, error);
  ok = ok && WriteNew(backup, s, sizeof s, error);
  ok = ok && (!cfg || (WriteNew(cfg, c, sizeof c, error) && WriteNew(cfgBackup, c, sizeof c, error)));
  OPENSSL_cleanse(s, sizeof s);
  return ok;
}

bool Protect(const Store& s, const std::string& plain, std::string* sealed) {
  std::string out(kHead + kIv + plain.size() + kTag, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
  p[0] = 1;
  memcpy(p + 1, s.id, 16);
  if (RAND_bytes(p + kHead, int(kIv)) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // The order is fixed by GCM: the update without an output buffer authenticates the head, the
  // next one encrypts, and the tag exists only after the final call. For a 10-byte text the
  // ciphertext lands at bytes 29 to 38 and the tag at 39 to 54.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, s.key, p + kHead) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, p, int(kHead)) == 1 &&
            EVP_EncryptUpdate(ctx, p + kHead + kIv, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, p + kHead + kIv + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), p + kHead + kIv + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *sealed = out;
  return ok;
}

int Open(const Store& s, const unsigned char* in, size_t len, std::string* plain) {
  // Exactly 45 bytes is accepted and opens to an empty text.
  if (!in || len < kHead + kIv + kTag || in[0] != 1) return 2;
  // Checked before decryption so that a text of another store gives 1 instead of the 2 that a
  // failed tag would give.
  if (CRYPTO_memcmp(in + 1, s.id, 16) != 0) return 1;
  size_t n = len - kHead - kIv - kTag;
  std::string out(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int l = 0, fin = 0;
  unsigned char tag[kTag];
  memcpy(tag, in + len - kTag, kTag);
  // The tag has to be set before the final call, which compares it; until that succeeds, out holds
  // unverified text.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, s.key, in + kHead) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &l, in, int(kHead)) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &l, in + kHead + kIv, int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + l, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Unverified plain text is erased and the caller's string stays unchanged.
    OPENSSL_cleanse(&out[0], out.size());
    return 2;
  }
  plain->swap(out);
  return 0;
}

}  // namespace krxks
