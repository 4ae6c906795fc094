// Seed corpus for the fragment fuzz target: fragments with every width of
// each number, with and without payload, and one cut short.
#include <cstdio>
#include <string>

#include "message_trans/omnivex_message_fragment.h"

// Writes 12 seed files, two for each value, into the existing directory named by the only
// argument: even-numbered ones have no payload and set fin, odd ones carry the text and leave fin
// clear.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const uint64_t values[] = {0, 0xFF, 0x100, 0xFFFF, 0x10000, 0x100000000ull};
  const std::string payload = "seed payload bytes";
  int n = 0;
  for (uint64_t v : values) {
    for (int with_payload = 0; with_payload < 2; ++with_payload) {
      bexil::OmnivexMessageFragment f;
      // The largest value, 0x100000000, truncates to 0 here and in offset, while start_offset gets
      // 0x300000000.
      f.stream_id = static_cast<uint32_t>(v);
      f.start_offset = v * 3;
      f.offset = static_cast<uint32_t>(v);
      f.fin = !with_payload;
      f.more = v & 1;
      if (with_payload) {
        f.payload = payload.data();
        f.payload_len = static_cast<uint16_t>(payload.size());
      }
      std::string out(bexil::FragmentHeaderLength(f) + f.payload_len, '\0');
      const size_t len = bexil::SerializeFragment(f, out.data(), out.size());
      if (len == 0) return 1;
      // n still holds this file's number, as it is incremented below, so seeds 4 and 9 lose their
      // last byte.
      out.resize(n % 5 == 4 ? len - 1 : len);
      const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
      FILE* file = std::fopen(path.c_str(), "wb");
      if (!file) return 1;
      std::fwrite(out.data(), 1, out.size(), file);
      std::fclose(file);
    }
  }
  return 0;
}
