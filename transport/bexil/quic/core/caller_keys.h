// Packet protection from secrets the caller holds, for the system's mode
// without a handshake: one secret per direction, the TLS 1.3 suite by id,
// or suite 0 for the null protection without its hash (no confidentiality,
// no integrity).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quic/core/crypto/quic_crypter.h"

namespace quic {

constexpr size_t kMinCallerSecretLength = 32;

struct CallerKeys {
  std::unique_ptr<QuicEncrypter> encrypter;
  std::unique_ptr<QuicDecrypter> decrypter;
};

// False with *error (which never holds secret bytes) when the id names no
// suite or a secret gives no keys.  The packet key, IV and header-protection
// key come from HKDF-Expand-Label with SHA-256 for every suite, as the
// system's own server derives them.
bool CreateCallerKeys(uint32_t suite_id, const std::string& send_secret, const std::string& receive_secret,
                      Perspective perspective, CallerKeys* keys, std::string* error);

}  // namespace quic
