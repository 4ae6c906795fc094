// The FEEDBACK status chunks and 250 us deltas share their layout with the
// RTCP transport-wide congestion control feedback. Wrapping generated chunks
// in such a packet lets tshark decode them independently of our reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
// g++ under the sanitizers warns inside <regex>'s own std::function use;
// clang has no such warning group.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "feedback.h"

using namespace cc;

namespace {

using Bytes = std::vector<uint8_t>;

// The base packet number fills the first eight payload bytes. It is kept at 64 bits because the
// RTCP packet carries only its low 16, and the checks need the full number to look packets up in
// the trace.
uint64_t BaseOf(const Bytes& payload) {
  const uint8_t* cur = payload.data();
  return ReadBigEndianWith64Bit(cur, 8);
}

// Network byte order. The casts drop whatever lies above bit 15, so a length passed here has to
// fit in 16 bits.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
// The pcap file and record headers are written little-endian, while the packets inside them stay
// big-endian.
void PutLE32(Bytes& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// RTPFB FMT 15 carrying the chunks and deltas of one FEEDBACK payload.
Bytes TransportCcPacket(const Bytes& payload) {
  // Payload layout as read here: bytes 0-7 base, 8 feedback counter, 9-12 reference time, 13-14
  // status count, and chunks followed by deltas from byte 15. The payload must hold at least these
  // 15 bytes.
  const uint64_t base = BaseOf(payload);
  const uint8_t seq = payload[8];
  // RTCP has only 24 bits for the reference time, so the top byte of the 32-bit field is dropped.
  const uint32_t ref = (uint32_t{payload[9]} << 24 | uint32_t{payload[10]} << 16 | uint32_t{payload[11]} << 8 |
                        payload[12]) & 0xFFFFFF;
  const uint16_t count = static_cast<uint16_t>(payload[13] << 8 | payload[14]);
  Bytes fci;
  Put16(fci, static_cast<uint32_t>(base & 0xFFFF));
  Put16(fci, count);
  // The reference time and the counter share one word: reference 3 with counter 1 gives
  // 0x00000301.
  Put32(fci, ref << 8 | seq);
  // Chunks and deltas are copied unchanged, since they are what tshark is to judge. Zero bytes
  // then fill the last word, because an RTCP length can only express whole 32-bit words.
  fci.insert(fci.end(), payload.begin() + 15, payload.end());
  while (fci.size() % 4) fci.push_back(0);
  Bytes pkt;
  pkt.push_back(0x80 | 15);
  pkt.push_back(205);
  // The RTCP length counts 32-bit words minus one. The 12 covers the header and both SSRCs, so 20
  // bytes of FCI give 32 / 4 - 1 = 7.
  Put16(pkt, static_cast<uint32_t>((12 + fci.size()) / 4 - 1));
  Put32(pkt, 0x11111111);  // sender SSRC
  Put32(pkt, 0x22222222);  // media SSRC
  pkt.insert(pkt.end(), fci.begin(), fci.end());
  return pkt;
}

// Raw IPv4 + UDP to port 40003, one record per packet.
void WritePcap(const std::string& path, const std::vector<Bytes>& rtcp) {
  Bytes file;
  // The magic number's byte order tells the reader that all header fields are little-endian;
  // version 2.4 follows.
  PutLE32(file, 0xa1b2c3d4);
  file.push_back(2); file.push_back(0); file.push_back(4); file.push_back(0);
  PutLE32(file, 0);
  PutLE32(file, 0);
  PutLE32(file, 65535);
  PutLE32(file, 101);  // LINKTYPE_RAW
  uint32_t second = 1;
  for (const Bytes& r : rtcp) {
    Bytes ip;
    // 20 bytes of IPv4 header without options, 8 of UDP header, then the RTCP packet.
    const uint32_t total = static_cast<uint32_t>(20 + 8 + r.size());
    ip.push_back(0x45); ip.push_back(0);
    Put16(ip, total);
    Put32(ip, 0);
    ip.push_back(64); ip.push_back(17);
    Put16(ip, 0);
    Put32(ip, 0x7F000001);
    Put32(ip, 0x7F000001);
    Put16(ip, 40002);
    Put16(ip, 40003);
    Put16(ip, static_cast<uint32_t>(8 + r.size()));
    // In UDP over IPv4 a zero checksum means that none was computed.
    Put16(ip, 0);
    ip.insert(ip.end(), r.begin(), r.end());
    PutLE32(file, second++);
    PutLE32(file, 0);
    // Captured and original length are equal, so the record does not count as truncated.
    PutLE32(file, static_cast<uint32_t>(ip.size()));
    PutLE32(file, static_cast<uint32_t>(ip.size()));
    file.insert(file.end(), ip.begin(), ip.end());
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before tshark opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
}

// Returns what the command wrote to stdout. The exit status is dropped and a failed popen gives an
// empty string, so callers can judge only by the output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What tshark printed for one captured packet. The reference time is in units of 64 ms, and the
// deltas keep the order in which they were printed.
struct Decoded {
  unsigned base = 0, count = 0, ref = 0, fbCount = 0;
  struct Delta {
    unsigned seq;
    double ms;
    // True for the Large and Negative kinds, false for Small.
    bool large;
  };
  std::vector<Delta> deltas;
  bool bad = false;
};

// A "Frame N:" line opens a new entry and later lines fill in the newest one, so the result has
// one entry per packet in capture order. Text before the first frame is ignored.
std::vector<Decoded> ParseVerbose(const std::string& text) {
  std::vector<Decoded> frames;
  std::istringstream in(text);
  std::string line;
  const std::regex frameRe(R"(^Frame \d+:)");
  const std::regex baseRe(R"(Base Sequence Number: (\d+))");
  const std::regex countRe(R"(Packet Status Count: (\d+))");
  const std::regex refRe(R"(Reference Time: (-?\d+))");
  const std::regex fbRe(R"(Feedback Packets Count: (\d+))");
  const std::regex deltaRe(R"(Recv Delta: 0x[0-9a-f]+ (Small|Large|Negative) Delta: \[seq: (\d+)\] (-?[0-9.]+) ms)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, frameRe)) {
      frames.emplace_back();
      continue;
    }
    if (frames.empty()) continue;
    Decoded& d = frames.back();
    if (std::regex_search(line, m, baseRe)) d.base = std::stoul(m[1]);
    else if (std::regex_search(line, m, countRe)) d.count = std::stoul(m[1]);
    else if (std::regex_search(line, m, refRe)) d.ref = static_cast<unsigned>(std::stol(m[1]));
    else if (std::regex_search(line, m, fbRe)) d.fbCount = std::stoul(m[1]);
    else if (std::regex_search(line, m, deltaRe))
      d.deltas.push_back({static_cast<unsigned>(std::stoul(m[2])), std::stod(m[3]), m[1] != "Small"});
    // Kept outside the else-if chain so that a line which also matched a field is still searched
    // for error text.
    if (line.find("Too many packet chunks") != std::string::npos || line.find("Malformed") != std::string::npos ||
        line.find("length check: Wrong") != std::string::npos)
      d.bad = true;
  }
  return frames;
}

}  // namespace

TEST(CcFeedbackTshark, TransportCcDecodeMatchesTrace) {
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X characters in place, so it
  // needs this writable string.
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/cc_tshark_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::string dir = dirTemplate;

  // A trace with loss, reordering (negative deltas), pauses (large deltas)
  // and a long loss run (run-length chunks), crossing a 16-bit sequence wrap.
  std::mt19937 rng(2024);
  struct Arrival {
    uint64_t pn, t;
  };
  std::vector<Arrival> trace;
  uint64_t t = 3 * 64000 + 1000;
  // The first number is 65236, so k = 300 reaches 65536 and the low 16 bits wrap to 0.
  const uint64_t firstPn = 65536 - 300;
  for (uint64_t k = 0; k < 1200; ++k) {
    t += 300 + rng() % 2500;
    // A pause of at least 80 ms exceeds the 63.75 ms (255 * 0.25) that a small delta can hold.
    if (k % 97 == 50) t += 80000 + rng() % 40000;
    // Time has already advanced for a dropped packet, so a loss also leaves a gap in time. The
    // first and last packets are always kept.
    if (k > 0 && k < 1199 && (rng() % 100 < 4 || (k >= 600 && k < 640))) continue;
    trace.push_back({firstPn + k, t});
  }
  // Only the numbers are swapped; the times stay ascending. Arrivals (10, t1), (11, t2) become
  // (11, t1), (10, t2), so going through them by number steps back in time.
  for (size_t k = 1; k + 1 < trace.size(); ++k)
    if (rng() % 100 < 6) std::swap(trace[k].pn, trace[k + 1].pn);

  FeedbackCreator writer(nullptr, [] { return uint64_t{0}; });
  std::map<uint64_t, uint64_t> arrived;
  std::vector<Bytes> payloads;
  // A snapshot per payload is needed because a packet reported lost in one may arrive before a
  // later one is generated.
  std::vector<std::map<uint64_t, uint64_t>> arrivedAtFrame;
  auto drain = [&] {
    for (;;) {
      uint8_t buf[1500];
      uint8_t covered = 0, seq = 0;
      // A random limit of 30 to 329 bytes makes reports end at varying places.
      const uint64_t room = 30 + rng() % 300;
      uint64_t n = writer.GenerateFeedbackPkt(buf, room, &covered, &seq);
      if (n == 0) break;
      payloads.emplace_back(buf, buf + n);
      arrivedAtFrame.push_back(arrived);
      if (covered) break;
    }
  };
  for (size_t k = 0; k < trace.size(); ++k) {
    writer.InputPacket(RecvPacketInfo{trace[k].pn, trace[k].t});
    arrived[trace[k].pn] = trace[k].t;
    if (k % 60 == 59) drain();
  }
  drain();
  ASSERT_GT(payloads.size(), 10u);

  std::vector<Bytes> rtcp;
  for (const Bytes& p : payloads) rtcp.push_back(TransportCcPacket(p));
  const std::string pcap = dir + "/feedback.pcap";
  WritePcap(pcap, rtcp);
  // The -d option forces RTCP decoding on this port, -n turns off name lookups and -V prints the
  // full tree that ParseVerbose reads.
  const std::string out = RunCommand("tshark -n -r " + pcap + " -d udp.port==40003,rtcp -V 2>/dev/null");
  // Prints one tab-separated line per packet. An absent field is left empty, so a good line is the
  // count followed by a bare tab.
  const std::string fields = RunCommand("tshark -n -r " + pcap +
                                 " -d udp.port==40003,rtcp -T fields -e rtcp.rtpfb.transportcc.statuscount"
                                 " -e rtcp.rtpfb.transportcc_bad 2>/dev/null");
  if (!getenv("CC_KEEP_PCAP")) unlink(pcap.c_str());
  if (!getenv("CC_KEEP_PCAP")) rmdir(dir.c_str());

  std::vector<Decoded> decoded = ParseVerbose(out);
  // Must hold before the loop, which indexes both vectors with the same f.
  ASSERT_EQ(decoded.size(), payloads.size()) << out.substr(0, 2000);
  std::istringstream fieldLines(fields);
  size_t largeSeen = 0, negativeSeen = 0, lostSeen = 0;
  for (size_t f = 0; f < payloads.size(); ++f) {
    SCOPED_TRACE(f);
    const Decoded& d = decoded[f];
    const uint64_t base = BaseOf(payloads[f]);
    const unsigned count = static_cast<unsigned>(payloads[f][13] << 8 | payloads[f][14]);
    std::string fl;
    std::getline(fieldLines, fl);
    EXPECT_EQ(fl, std::to_string(count) + "\t") << "transportcc_bad must be absent";
    EXPECT_FALSE(d.bad);
    EXPECT_EQ(d.base, base & 0xFFFF);
    EXPECT_EQ(d.count, count);
    EXPECT_EQ(d.fbCount, payloads[f][8]);
    // Received statuses and arrival times against the trace.
    const auto& known = arrivedAtFrame[f];
    std::set<uint64_t> receivedInFrame;
    // Arrival times are rebuilt by adding each delta to the reference time, so an error in one
    // delta shows in those after it too.
    double reconUs = d.ref * 64000.0;
    for (const auto& delta : d.deltas) {
      // The subtraction is modulo 65536: base 65530 and seq 4 give offset 10, hence packet 65540.
      const uint64_t offset = (delta.seq - (base & 0xFFFF)) & 0xFFFF;
      ASSERT_LT(offset, count);
      const uint64_t pn = base + offset;
      receivedInFrame.insert(pn);
      auto it = known.find(pn);
      ASSERT_NE(it, known.end()) << "tshark shows packet " << pn << " received";
      reconUs += delta.ms * 1000.0;
      // Half a 250 us tick: rounding may not build up from delta to delta. The tiny extra term
      // allows for floating-point error.
      EXPECT_LE(std::fabs(reconUs - static_cast<double>(it->second)), 125.0 + 1e-6) << pn;
      const bool small = delta.ms >= 0 && delta.ms <= 255 * 0.25;
      EXPECT_EQ(delta.large, !small) << pn;
      largeSeen += delta.large;
      negativeSeen += delta.ms < 0;
    }
    // The other direction: a number tshark did not show as received must be missing from the
    // snapshot as well.
    for (uint64_t pn = base; pn < base + count; ++pn) {
      if (receivedInFrame.count(pn)) continue;
      EXPECT_EQ(known.count(pn), 0u) << "tshark shows packet " << pn << " lost";
      ++lostSeen;
    }
  }
  // Without these counts the test could pass on a trace that never produced the cases it is meant
  // for.
  EXPECT_GT(largeSeen, 0u);
  EXPECT_GT(negativeSeen, 0u);
  EXPECT_GT(lostSeen, 40u);
}
