// Raw-IP pcap files of UDP datagrams for tshark, and a command runner:
// the external checks of what our QUIC code puts on the wire.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quic {
namespace test {
namespace pcap {

inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline void Put16(std::string* s, uint16_t v) { s->push_back(static_cast<char>(v >> 8)); s->push_back(static_cast<char>(v)); }
inline void PutLe32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// An IPv4/UDP datagram on loopback addresses as a raw-IP pcap record.
inline std::string Record(const std::string& payload, uint16_t sport, uint16_t dport, uint32_t t, bool from_server) {
  std::string ip;
  const uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
  ip += std::string("\x45\x00", 2);
  Put16(&ip, total);
  ip += std::string("\x00\x01\x40\x00\x40\x11\x00\x00", 8);
  ip += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x02", 8);
  if (from_server)
    for (int i = 12; i < 16; ++i) std::swap(ip[i], ip[i + 4]);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t csum = static_cast<uint16_t>(~sum);
  ip[10] = static_cast<char>(csum >> 8);
  ip[11] = static_cast<char>(csum);
  Put16(&ip, sport);
  Put16(&ip, dport);
  Put16(&ip, static_cast<uint16_t>(8 + payload.size()));
  Put16(&ip, 0);
  ip += payload;
  std::string rec;
  PutLe32(&rec, 1700000000 + t);
  PutLe32(&rec, 0);
  PutLe32(&rec, static_cast<uint32_t>(ip.size()));
  PutLe32(&rec, static_cast<uint32_t>(ip.size()));
  return rec + ip;
}

// A pcap of the datagrams (raw IP), client on 50000, server on port.
inline std::string Pcap(const std::vector<std::pair<bool, std::string>>& wire, uint16_t port) {
  std::string file;
  PutLe32(&file, 0xa1b2c3d4);
  file += std::string("\x02\x00\x04\x00", 4);
  PutLe32(&file, 0);
  PutLe32(&file, 0);
  PutLe32(&file, 65535);
  PutLe32(&file, 101);  // raw IP
  uint32_t t = 0;
  for (const auto& [from_client, bytes] : wire)
    file += from_client ? Record(bytes, 50000, port, t++, false) : Record(bytes, port, 50000, t++, true);
  return file;
}

}  // namespace pcap
}  // namespace test
}  // namespace quic
