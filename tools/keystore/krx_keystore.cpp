// Makes key stores and protected texts for the cipher kit.
//   krx_keystore create STORE BACKUP [CFG CFGBACKUP]
//   krx_keystore protect STORE BACKUP [CFG CFGBACKUP]   < text
// protect prints the protected form of the text read on standard input (one
// trailing line feed dropped) in base64. Secrets never go on the command line.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "KeyStore.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: krx_keystore create STORE BACKUP [CFG CFGBACKUP]\n"
          "       krx_keystore protect STORE BACKUP [CFG CFGBACKUP] < text\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) return Usage();
  std::string cmd = argv[1];
  const char* cfg = argc == 6 ? argv[4] : nullptr;
  const char* cfgBackup = argc == 6 ? argv[5] : nullptr;
  if (cmd == "create") {
    std::string error;
    if (!krxks::Create(argv[2], argv[3], cfg, cfgBackup, &error)) {
      fprintf(stderr, "krx_keystore: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd != "protect") return Usage();
  krxks::Store store;
  int rc = krxks::Load(argv[2], argv[3], cfg, cfgBackup, &store);
  if (rc != krxks::LOAD_OK) {
    fprintf(stderr, "krx_keystore: the key store does not open (%d)\n", rc);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string sealed;
  bool ok = krxks::Protect(store, text, &sealed);
  krxks::Wipe(&store);
  OPENSSL_cleanse(&text[0], text.size());
  if (!ok) {
    fprintf(stderr, "krx_keystore: protecting failed\n");
    return 1;
  }
  std::vector<unsigned char> b64(4 * ((sealed.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(b64.data(), reinterpret_cast<const unsigned char*>(sealed.data()), int(sealed.size()));
  fwrite(b64.data(), 1, size_t(n), stdout);
  fputc('\n', stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}
