// Configuration helpers of the client: the password cipher of tokens.
#ifndef SKYCONFIG_H
#define SKYCONFIG_H

#include <cstdint>
#include <string>

#define SKYCONFIG_API __attribute__((visibility("default")))

// An encoding, not protection: the token has one form everywhere (it goes to
// the portal in its header as it is), so Encode gives the bytes unchanged and
// Decode copies them back. A key here would have to be built into every client.
class SKYCONFIG_API PasswordCipher {
public:
  static std::string Encode(const char* bytes, uint32_t len);
  // Copies the encoded text into out, NUL-terminated when it is shorter than
  // size; the number of bytes written (without the NUL), -1 for no buffer.
  static int Decode(const std::string& encoded, char* out, uint32_t size);
};

// Frosted-glass backdrop of the panels: an exponential (recursive) blur over
// premultiplied 32-bit ARGB pixels, in place. A null buffer, an empty size or
// a line shorter than the width is left alone.
class SKYCONFIG_API HForestedGlass {
public:
  static void ExpBlur(unsigned char* firstScanLine, int width, int height, int bytesPerLine, int radius);
};

#endif
