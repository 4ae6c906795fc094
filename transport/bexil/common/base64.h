// Standard base64 with "=" padding.  Results are malloc'ed (free() them)
// and NUL-terminated.
#pragma once

#include <cstddef>

namespace bexil {

// Null when out of memory; *out_length (optional) is the text length.
char* Base64Encode(const unsigned char* data, size_t count, size_t* out_length);
// Bytes outside the alphabet are skipped.  Null for an empty text, a count of
// valid characters that is not a multiple of 4, or more than two padding
// characters in a group.
unsigned char* Base64Decode(const char* text, size_t length, size_t* out_length);

}  // namespace bexil
