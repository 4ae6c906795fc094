// libFuzzer target over the message fragment reader: one input is one
// MESSAGE frame payload.  A fragment that reads must point inside the
// input, and writing it again and reading that back gives the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "message_trans/omnivex_message_fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> exact(data, data + size);
  bexil::OmnivexMessageFragment f;
  if (!bexil::DeserializeFragment(exact.data(), exact.size(), &f)) return 0;
  if (f.payload_len != 0) {
    if (f.payload < exact.data() || f.payload + f.payload_len > exact.data() + exact.size()) abort();
  } else if (f.payload != nullptr) {
    abort();
  }
  std::string out(bexil::FragmentHeaderLength(f) + f.payload_len, '\0');
  const size_t n = bexil::SerializeFragment(f, out.data(), out.size());
  if (n == 0 || n > out.size()) abort();
  bexil::OmnivexMessageFragment back;
  if (!bexil::DeserializeFragment(out.data(), n, &back)) abort();
  if (back.stream_id != f.stream_id || back.start_offset != f.start_offset || back.offset != f.offset ||
      back.payload_len != f.payload_len || back.more != f.more || back.fin != f.fin)
    abort();
  if (f.payload_len && std::string(back.payload, back.payload_len) != std::string(f.payload, f.payload_len)) abort();
  return 0;
}
