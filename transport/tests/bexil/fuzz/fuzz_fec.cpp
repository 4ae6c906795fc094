// libFuzzer target over the FEC frame reader and the recovery table: the
// input is a run of FEC frames from one peer, each read, checked as the
// connection checks it, and fed to one table.  A rebuilt packet must have
// the length its records imply.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quic/core/fec_coding.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_fec_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> exact(data, data + size);
  quic::QuicDataReader reader(exact.data(), exact.size());
  quic::FecRecoveryTable table;
  while (!reader.IsDoneReading()) {
    uint64_t type;
    if (!reader.ReadVarInt62(&type) || type != quic::kFecFrameType) break;
    quic::QuicFecFrame frame;
    const char* error = "";
    if (!quic::ParseFecFrame(&reader, &frame, &error)) break;
    if (!quic::FecFrameIsPlausible(frame)) continue;
    quic::FecRecord record;
    record.payload_id = frame.fec_payload_id % 2048;  // entries collide and trim
    record.slice_count = quic::FecGroupCount(frame.fec_policy);
    record.xor1 = frame.xor1;
    record.xor2 = frame.xor2;
    record.data.assign(frame.payload.begin(), frame.payload.end());
    record.padding = frame.padding_len;
    uint64_t id = 0;
    std::unique_ptr<char[]> packet;
    size_t length = 0;
    if (table.Recover(record, &id, &packet, &length)) {
      if (length != record.data.size() * record.slice_count - record.padding) std::abort();
      volatile char sink = length ? packet[length - 1] : 0;
      (void)sink;
    }
    if (table.size() > quic::FecRecoveryTable::kMaxEntries) std::abort();
  }
  return 0;
}
