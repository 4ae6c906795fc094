// AEAD packet protection on BoringSSL: contexts are set up once per key, so
// sealing and opening never allocate.
#include <cstring>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/crypto.h>
#include <openssl/mem.h>

#include "quic/base/logging.h"
#include "quic/core/crypto/quic_crypter.h"

namespace quic {
namespace {

// The nonce length the three AEADs in the suite table take. The IV has the same length because
// Nonce() XORs the packet number straight into a copy of it.
constexpr size_t kNonceSize = 12;
constexpr size_t kAeadTagSize = 16;

// One row per supported suite. key_size governs both the packet key and the header-protection key,
// and chacha_hp chooses between the ChaCha20 and the AES way of making the header mask.
struct SuiteInfo {
  uint32_t id;
  const EVP_AEAD* (*aead)();
  size_t key_size;
  bool chacha_hp;
  QuicPacketCount confidentiality_limit;
  QuicPacketCount integrity_limit;
};

// The result points into a static table, so it stays valid for the whole run and AeadState can
// hold it without owning it. Ids are compared in full: 0x03001301 is found, the bare two-byte
// 0x1301 is not.
const SuiteInfo* FindSuite(uint32_t id) {
  // Limits: RFC 9001, section 6.6.
  static const SuiteInfo kSuites[] = {
      {kTls13Aes128GcmSha256, EVP_aead_aes_128_gcm, 16, false, 1ull << 23, 1ull << 52},
      {kTls13Aes256GcmSha384, EVP_aead_aes_256_gcm, 32, false, 1ull << 23, 1ull << 52},
      {kTls13Chacha20Poly1305Sha256, EVP_aead_chacha20_poly1305, 32, true, UINT64_MAX, 1ull << 36},
  };
  for (const SuiteInfo& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// Key, IV and header-protection state shared by both directions.
class AeadState {
 public:
  // Zeroing the context lets the destructor and SetKey clean it up even when no key was ever
  // installed.
  explicit AeadState(const SuiteInfo* suite) : suite_(suite) { EVP_AEAD_CTX_zero(&ctx_); }
  ~AeadState() {
    EVP_AEAD_CTX_cleanup(&ctx_);
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized
    // away, which would leave key material in memory.
    OPENSSL_cleanse(iv_, sizeof(iv_));
    OPENSSL_cleanse(hp_key_, sizeof(hp_key_));
    OPENSSL_cleanse(&aes_hp_, sizeof(aes_hp_));
  }
  // The AEAD context can own allocated state. A member-wise copy would have two destructors
  // release it.
  AeadState(const AeadState&) = delete;
  AeadState& operator=(const AeadState&) = delete;

  bool SetKey(std::string_view key) {
    // A key of the wrong length is turned down before the context is touched, so an earlier key
    // stays in use.
    if (key.size() != suite_->key_size) return false;
    // Releases the previous key's state before the context is set up again. If the init below then
    // fails, have_key_ turns false and ready() blocks sealing and opening, since the old key is
    // gone.
    EVP_AEAD_CTX_cleanup(&ctx_);
    EVP_AEAD_CTX_zero(&ctx_);
    have_key_ = EVP_AEAD_CTX_init(&ctx_, suite_->aead(), reinterpret_cast<const uint8_t*>(key.data()),
                                  key.size(), kAeadTagSize, nullptr) == 1;
    return have_key_;
  }
  bool SetIV(std::string_view iv) {
    if (iv.size() != kNonceSize) return false;
    std::memcpy(iv_, iv.data(), kNonceSize);
    have_iv_ = true;
    return true;
  }
  // Depending on the suite, the key is kept raw in hp_key_ or expanded into aes_hp_.
  // AES_set_encrypt_key counts in bits, so 16 bytes become 128 and 32 become 256.
  bool SetHeaderProtectionKey(std::string_view key) {
    if (key.size() != suite_->key_size) return false;
    if (suite_->chacha_hp) {
      std::memcpy(hp_key_, key.data(), key.size());
    } else if (AES_set_encrypt_key(reinterpret_cast<const uint8_t*>(key.data()),
                                   static_cast<unsigned>(key.size() * 8), &aes_hp_) != 0) {
      return false;
    }
    have_hp_ = true;
    return true;
  }
  // The caller must supply 16 readable bytes at sample and 5 writable ones at mask. Without a
  // header-protection key the result is false and mask is left alone.
  bool Mask(const uint8_t* sample, uint8_t* mask) const {
    if (!have_hp_) return false;
    if (suite_->chacha_hp) {
      // RFC 9001, section 5.4.4: counter from the first four bytes
      // (little-endian), nonce from the other twelve.
      const uint32_t counter = static_cast<uint32_t>(sample[0]) | static_cast<uint32_t>(sample[1]) << 8 |
                               static_cast<uint32_t>(sample[2]) << 16 |
                               static_cast<uint32_t>(sample[3]) << 24;
      // Encrypting zeros yields the bare ChaCha20 keystream, and its first five bytes are the
      // mask.
      static const uint8_t kZeros[kHeaderProtectionMaskLength] = {};
      CRYPTO_chacha_20(mask, kZeros, kHeaderProtectionMaskLength, hp_key_, sample + 4, counter);
    } else {
      // AES works on whole blocks, so the 16-byte result goes to a local buffer and only five
      // bytes reach the caller's shorter mask.
      uint8_t block[16];
      AES_encrypt(sample, block, &aes_hp_);
      std::memcpy(mask, block, kHeaderProtectionMaskLength);
    }
    return true;
  }
  // RFC 9001, section 5.3: the IV XOR the packet number, left-padded.
  void Nonce(uint64_t packet_number, uint8_t* nonce) const {
    std::memcpy(nonce, iv_, kNonceSize);
    // Byte i of the number, lowest first, goes into the nonce from its end. Packet number 0x0102
    // XORs 0x02 into nonce[11] and 0x01 into nonce[10]; nonce[0] to nonce[3] always keep the IV's
    // bytes.
    for (int i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<uint8_t>(packet_number >> (8 * i));
  }
  // The header-protection key is not required here, as sealing and opening do without it; Mask()
  // checks for it separately.
  bool ready() const { return have_key_ && have_iv_; }
  EVP_AEAD_CTX* ctx() { return &ctx_; }
  const SuiteInfo* suite() const { return suite_; }

 private:
  const SuiteInfo* suite_;
  EVP_AEAD_CTX ctx_;
  uint8_t iv_[kNonceSize] = {};
  // Room for the 32-byte ChaCha20 key. With the AES suites it stays zero and aes_hp_ holds the
  // expanded key instead.
  uint8_t hp_key_[32] = {};
  AES_KEY aes_hp_ = {};
  bool have_key_ = false;
  bool have_iv_ = false;
  bool have_hp_ = false;
};

// Adapts AeadState to the encrypter interface. SetKey and SetIV must both have succeeded before
// EncryptPacket can work, in either order.
class AeadEncrypter : public QuicEncrypter {
 public:
  explicit AeadEncrypter(const SuiteInfo* suite) : state_(suite) {}
  bool SetKey(std::string_view key) override { return state_.SetKey(key); }
  bool SetIV(std::string_view iv) override { return state_.SetIV(iv); }
  bool SetHeaderProtectionKey(std::string_view key) override { return state_.SetHeaderProtectionKey(key); }
  size_t GetKeySize() const override { return state_.suite()->key_size; }
  size_t GetIVSize() const override { return kNonceSize; }
  uint32_t cipher_suite() const override { return state_.suite()->id; }
  bool GenerateHeaderProtectionMask(const uint8_t* sample, uint8_t* mask) override {
    return state_.Mask(sample, mask);
  }
  bool EncryptPacket(uint64_t packet_number, std::string_view ad, std::string_view plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override {
    if (!state_.ready()) return false;
    uint8_t nonce[kNonceSize];
    // The nonce depends only on the IV and the packet number, so a caller must not seal two
    // different packets with one number under the same key.
    state_.Nonce(packet_number, nonce);
    size_t out_len = 0;
    // Writes the ciphertext followed by the 16-byte tag. It fails if max_output_length cannot hold
    // both, and *output_length is then left unchanged.
    if (EVP_AEAD_CTX_seal(state_.ctx(), reinterpret_cast<uint8_t*>(output), &out_len, max_output_length,
                          nonce, kNonceSize, reinterpret_cast<const uint8_t*>(plaintext.data()),
                          plaintext.size(), reinterpret_cast<const uint8_t*>(ad.data()), ad.size()) != 1)
      return false;
    *output_length = out_len;
    return true;
  }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override {
    // The test keeps the unsigned subtraction from wrapping: 1200 bytes leave room for 1184 of
    // plaintext, while 10 bytes give 0.
    return ciphertext_size < kAeadTagSize ? 0 : ciphertext_size - kAeadTagSize;
  }
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size + kAeadTagSize; }
  QuicPacketCount GetConfidentialityLimit() const override { return state_.suite()->confidentiality_limit; }

 private:
  AeadState state_;
};

// The receiving counterpart of AeadEncrypter. It needs the same key, IV and packet number as the
// sender to arrive at the same nonce.
class AeadDecrypter : public QuicDecrypter {
 public:
  explicit AeadDecrypter(const SuiteInfo* suite) : state_(suite) {}
  bool SetKey(std::string_view key) override { return state_.SetKey(key); }
  bool SetIV(std::string_view iv) override { return state_.SetIV(iv); }
  bool SetHeaderProtectionKey(std::string_view key) override { return state_.SetHeaderProtectionKey(key); }
  size_t GetKeySize() const override { return state_.suite()->key_size; }
  size_t GetIVSize() const override { return kNonceSize; }
  uint32_t cipher_suite() const override { return state_.suite()->id; }
  bool GenerateHeaderProtectionMask(const uint8_t* sample, uint8_t* mask) override {
    return state_.Mask(sample, mask);
  }
  bool DecryptPacket(uint64_t packet_number, std::string_view ad, std::string_view ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override {
    // Input shorter than a tag cannot be a sealed packet. Exactly 16 bytes is allowed and stands
    // for an empty payload.
    if (!state_.ready() || ciphertext.size() < kAeadTagSize) return false;
    uint8_t nonce[kNonceSize];
    state_.Nonce(packet_number, nonce);
    size_t out_len = 0;
    // Checks the tag over the associated data and ciphertext. A mismatch returns false without
    // setting *output_length, and the contents of output must then not be used.
    if (EVP_AEAD_CTX_open(state_.ctx(), reinterpret_cast<uint8_t*>(output), &out_len, max_output_length,
                          nonce, kNonceSize, reinterpret_cast<const uint8_t*>(ciphertext.data()),
                          ciphertext.size(), reinterpret_cast<const uint8_t*>(ad.data()), ad.size()) != 1)
      return false;
    *output_length = out_len;
    return true;
  }
  QuicPacketCount GetIntegrityLimit() const override { return state_.suite()->integrity_limit; }
  size_t GetTagSize() const override { return kAeadTagSize; }

 private:
  AeadState state_;
};

}  // namespace

std::unique_ptr<QuicEncrypter> QuicEncrypter::CreateFromCipherSuite(uint32_t cipher_suite) {
  const SuiteInfo* suite = FindSuite(cipher_suite);
  if (!suite) {
    LOG(ERROR) << "TLS cipher suite is unknown to QUIC";
    return nullptr;
  }
  return std::make_unique<AeadEncrypter>(suite);
}

std::unique_ptr<QuicDecrypter> QuicDecrypter::CreateFromCipherSuite(uint32_t cipher_suite) {
  const SuiteInfo* suite = FindSuite(cipher_suite);
  if (!suite) {
    LOG(ERROR) << "TLS cipher suite is unknown to QUIC";
    return nullptr;
  }
  return std::make_unique<AeadDecrypter>(suite);
}

// ---- null protection

void ComputeNullHash(std::string_view ad, std::string_view payload, uint8_t out[kNullHashSize]) {
  // Two FNV-1a lanes with different offsets give 128 bits; 96 are kept.
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  // Captures both lanes by reference, so the payload continues from the state the associated data
  // left. The cast to uint8_t matters where char is signed: 0xFF would otherwise be sign-extended
  // and flip the upper bits too. The products wrap modulo 2^64.
  auto mix = [&](std::string_view s) {
    for (char c : s) {
      a = (a ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
      b = (b ^ static_cast<uint8_t>(c)) * 0x1000000001b3ull + 1;
    }
  };
  mix(ad);
  mix(payload);
  // All eight bytes of a go out, highest first, followed by the top four of b (shifts 56, 48, 40
  // and 32), which fills the 12 bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(b >> (56 - 8 * i));
}

// A zero mask leaves a header unchanged when XORed in, so callers need no special case for the
// null protection.
bool NullEncrypter::GenerateHeaderProtectionMask(const uint8_t*, uint8_t* mask) {
  std::memset(mask, 0, kHeaderProtectionMaskLength);
  return true;
}

bool NullEncrypter::EncryptPacket(uint64_t, std::string_view ad, std::string_view plaintext,
                                  char* output, size_t* output_length, size_t max_output_length) {
  if (!hash_on_) {
    if (max_output_length < plaintext.size()) return false;
    std::memmove(output, plaintext.data(), plaintext.size());
    *output_length = plaintext.size();
    return true;
  }
  // The hash follows the payload, so 100 bytes of plaintext need 112 bytes of output.
  const size_t len = plaintext.size() + kNullHashSize;
  if (max_output_length < len) return false;
  uint8_t hash[kNullHashSize];
  // Hashing comes before the move because output may overlap the plaintext. memmove copes with
  // that overlap, and the hash waits in a local buffer until the payload is in place.
  ComputeNullHash(ad, plaintext, hash);
  std::memmove(output, plaintext.data(), plaintext.size());
  std::memcpy(output + plaintext.size(), hash, kNullHashSize);
  *output_length = len;
  return true;
}

size_t NullEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  if (!hash_on_) return ciphertext_size;
  return ciphertext_size < kNullHashSize ? 0 : ciphertext_size - kNullHashSize;
}
size_t NullEncrypter::GetCiphertextSize(size_t plaintext_size) const {
  return plaintext_size + (hash_on_ ? kNullHashSize : 0);
}

bool NullDecrypter::GenerateHeaderProtectionMask(const uint8_t*, uint8_t* mask) {
  std::memset(mask, 0, kHeaderProtectionMaskLength);
  return true;
}

bool NullDecrypter::DecryptPacket(uint64_t, std::string_view ad, std::string_view ciphertext,
                                  char* output, size_t* output_length, size_t max_output_length) {
  if (!hash_on_) {
    if (max_output_length < ciphertext.size()) {
      LOG(ERROR) << "Output buffer must be larger than the plaintext.";
      return false;
    }
    std::memmove(output, ciphertext.data(), ciphertext.size());
    *output_length = ciphertext.size();
    return true;
  }
  // This check must come before the substr below, where the subtraction would wrap for input
  // shorter than the hash.
  if (ciphertext.size() < kNullHashSize) return false;
  const std::string_view payload = ciphertext.substr(0, ciphertext.size() - kNullHashSize);
  if (max_output_length < payload.size()) return false;
  uint8_t hash[kNullHashSize];
  ComputeNullHash(ad, payload, hash);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Output is written only after the
  // match, so a refused packet leaves the buffer as it was.
  if (CRYPTO_memcmp(hash, ciphertext.data() + payload.size(), kNullHashSize) != 0) return false;
  std::memmove(output, payload.data(), payload.size());
  *output_length = payload.size();
  return true;
}

size_t NullDecrypter::GetTagSize() const { return hash_on_ ? kNullHashSize : 0; }

}  // namespace quic
