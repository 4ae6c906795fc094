/*
 * Copies bytes between a buffer with an explicit length and a std::string, unchanged. Decode cuts
 * at size and adds a NUL where room remains.
 */
#include "SkyConfig.h"

#include <cstring>

std::string PasswordCipher::Encode(const char* bytes, uint32_t len)
{
  if (bytes == nullptr || len == 0) return std::string();
  return std::string(bytes, len);
}

int PasswordCipher::Decode(const std::string& encoded, char* out, uint32_t size)
{
  if (out == nullptr || size == 0) return -1;
  const size_t n = encoded.size() < size ? encoded.size() : size;
  memcpy(out, encoded.data(), n);
  if (n < size) out[n] = '\0';
  return static_cast<int>(n);
}
