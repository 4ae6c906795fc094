// The client's key store around the decoding of the protected portal token,
// and the desktop agent's key store around the decryption of its secret key.
#ifndef HZENO_BLK_H
#define HZENO_BLK_H

#include <string>

#include "HZenoExport.h"

// 0, the key store's own code on its failure, or 1 when its files are missing.
HZENO_API long InitClientBlk();

class HZENO_API HZenoBlk {
public:
  // The plain token into out (zero-filled by the caller, read up to its first NUL).
  // The key store is open only for the one decoding.
  static bool DecodeClientToken(const std::string& token, unsigned char* out, unsigned outSize);
  static void InitServerBlk();
  static void FinalizeServerBLK();
  static void ModifySemPerm();

  static bool m_isBlkInit;
  static const char* const KEY_STORE_PATH;
  static const char* const KEY_STORE_PATH_BK;
};

#endif
