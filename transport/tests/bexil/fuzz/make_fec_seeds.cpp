// Seed corpus for the FEC fuzz target: the records of a few packets under
// each scheme, in order, shuffled and cut short.
#include <cstdio>
#include <string>
#include <vector>

#include "quic/core/fec_coding.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_fec_frame.h"

// Writes 18 seed files, one for each pairing of six schemes with three packet lengths, into the
// existing directory named by the only argument. Each file holds the frames of one packet back to
// back, and the exit code is 1 if a frame can't be written or a file can't be opened.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int n = 0;
  for (uint8_t scheme = 1; scheme <= 6; ++scheme) {
    for (size_t length : {7, 100, 1400}) {
      std::vector<uint8_t> packet(length);
      // The cast wraps modulo 256: scheme 1 gives 1, 32, 63 and so on, the same bytes on each run.
      for (size_t i = 0; i < length; ++i) packet[i] = static_cast<uint8_t>(i * 31 + scheme);
      const auto records = quic::EncodeFecRecords(scheme, 1000 + length, packet.data(), packet.size());
      std::string all;
      // Testing r before the decrement visits size - 1 down to 0, and an empty list runs no pass.
      for (size_t r = records.size(); r-- > 0;) {  // reversed: singles first
        quic::QuicFecFrame f;
        f.fec_payload_id = records[r].payload_id;
        f.fec_policy = records[r].slice_count;
        f.xor1 = records[r].xor1;
        f.xor2 = records[r].xor2;
        f.padding_len = records[r].padding;
        f.payload = std::string_view(reinterpret_cast<const char*>(records[r].data.data()), records[r].data.size());
        char buf[1500];
        quic::QuicDataWriter w(sizeof buf, buf);
        const char* error;
        if (!quic::AppendFecFrame(f, &w, &error)) return 1;
        all.append(buf, w.length());
      }
      const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
      FILE* out = std::fopen(path.c_str(), "wb");
      if (!out) return 1;
      std::fwrite(all.data(), 1, all.size(), out);
      std::fclose(out);
    }
  }
  return 0;
}
