// The key store's own format, shared by the library and the krx_keystore tool.
//
// Store file (and its backup, an identical copy), 88 bytes:
//   "KRXKS" 01 00 00 | store id (16) | AES-256 key (32) | SHA-256 of the first 56 bytes
// Configuration file (and backup), 56 bytes:
//   "KRXKC" 01 00 00 | store id (16) | SHA-256 of the first 24 bytes
// Protected text: 01 | store id (16) | IV (12) | AES-256-GCM ciphertext | tag (16),
// with the first 17 bytes as additional authenticated data.
#ifndef KRX_KEYSTORE_H
#define KRX_KEYSTORE_H

#include <cstddef>
#include <string>

namespace krxks {

struct Store {
  unsigned char id[16];
  unsigned char key[32];
};

enum LoadResult {
  LOAD_OK = 0,
  LOAD_BAD_ARGUMENT = 1,
  LOAD_STORE_UNUSABLE = 2,   // main and backup both missing or damaged
  LOAD_CONFIG_UNUSABLE = 3,  // configuration and backup both missing, damaged or of another store
};

// Reads the store, falling back to the backup; checks the configuration pair when given.
int Load(const char* store, const char* backup, const char* cfg, const char* cfgBackup, Store* out);
// Writes a new store with a fresh key (and its configuration pair when given); refuses to
// overwrite existing files.
bool Create(const char* store, const char* backup, const char* cfg, const char* cfgBackup, std::string* error);
bool Protect(const Store& s, const std::string& plain, std::string* sealed);
// 0, or 1 for a text of another store, 2 for a damaged or forged text.
int Open(const Store& s, const unsigned char* in, size_t len, std::string* plain);
void Wipe(Store* s);

}  // namespace krxks

#endif
