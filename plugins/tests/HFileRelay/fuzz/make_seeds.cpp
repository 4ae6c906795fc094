// Writes the seed corpus: unit scripts as a desktop would send them, each
// record {u16 length, body of one arrival}.
#include <cstdio>
#include <string>
#include <vector>

#include "FsTestUtil.h"

using namespace fstest;

namespace {

// The length goes out low byte first, which is how the fuzz target's memcpy reads it on a
// little-endian host. It has 16 bits, so an arrival must stay below 65536 bytes.
void Put(Bytes& out, const Bytes& arrival)
{
  const uint16_t n = static_cast<uint16_t>(arrival.size());
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.insert(out.end(), arrival.begin(), arrival.end());
}

// Joins all arrivals into one corpus file. fopen creates no folders, so dir must already exist.
void Write(const std::string& dir, const char* name, const std::vector<Bytes>& arrivals)
{
  Bytes out;
  for (const Bytes& a : arrivals) {
    Put(out, a);
  }
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f) {
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes data = Pattern(3000, 4);
  const Bytes whole = Concat({Create(1, 3000, "C:\\Users\\a\\report.pdf"), Data(1, data)});
  Write(dir, "version", {Unit(0, 0, {1})});
  Write(dir, "savepath", {Unit(12, 0, {})});
  Write(dir, "transfer", {Create(1, 3000, "C:\\Users\\a\\report.pdf"), Data(1, data)});
  Write(dir, "one_arrival", {whole});
  // The first cut, after 3 bytes, falls inside the 6-byte unit header, so the reader has to join a
  // header from two arrivals.
  Write(dir, "split", {Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin() + 3, whole.begin() + 700),
                       Bytes(whole.begin() + 700, whole.end())});
  Write(dir, "abort", {Create(2, 100, "C:\\x.txt"), Data(2, Pattern(10)), Unit(2, 2, {})});
  // The second create for id 4 comes while the first still waits for its 5 bytes.
  Write(dir, "zero_and_twice", {Create(3, 0, "C:\\z"), Create(4, 5, "C:\\d\\"), Create(4, 5, "C:\\d\\")});
  Write(dir, "past_size", {Create(5, 10, "C:\\p"), Data(5, Pattern(20))});
  // 4091 is one byte more than the longest body the protocol thread takes.
  Write(dir, "too_long", {Unit(7, 1, Pattern(4091))});
  return 0;
}
