// Helpers for the kit's tests, benchmarks and tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quic {
namespace test {

// Hex without separators; whitespace in the input is skipped.  Returns an
// empty string for malformed input.
std::string HexDecode(std::string_view hex);
std::string HexEncode(std::string_view bytes);

}  // namespace test
}  // namespace quic
