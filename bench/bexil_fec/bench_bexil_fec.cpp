// FEC of single protected packets: encoding and recovery per 1,400-byte
// packet for schemes 1-6, overhead and restored share under random and burst
// loss, the registry lookup at each hook site beside the per-packet
// protection cost, and two Reed-Solomon codecs (ISA-L, our FLT) at the same
// overhead on the same slices and loss traces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FLT.h"
#include "alloc_count.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/fec_coding.h"
#include "quic/core/omnivex_component_registry.h"
#include "quic/core/quic_framer.h"
#include "quic_test_visitor.h"
#ifdef KRX_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr size_t kPacket = 1400;
// FEC packet bytes besides the slice: short header (1 + 8 + 4), frame
// fields (2 + 1 + 2 + 3 + 2 + 1) and the AEAD tag.
constexpr size_t kFecPacketOverhead = 13 + 11 + 16;

std::vector<uint8_t> Packet() {
  std::vector<uint8_t> p(kPacket);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
  return p;
}

double AllocsPer(const benchmark::State& state, uint64_t since) {
  return state.iterations() ? static_cast<double>(krx_bench::AllocCount() - since) / state.iterations() : 0;
}

// Into one list kept across packets, as the packet creator encodes.
void BM_FecEncode(benchmark::State& state) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const auto p = Packet();
  std::vector<quic::FecRecord> records;
  uint64_t n = 0;
  quic::EncodeFecRecords(scheme, ++n, p.data(), p.size(), &records);
  const uint64_t allocs = krx_bench::AllocCount();
  for (auto _ : state) {
    quic::EncodeFecRecords(scheme, ++n, p.data(), p.size(), &records);
    benchmark::DoNotOptimize(records.data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_packet"] = AllocsPer(state, allocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.SetLabel("scheme " + std::to_string(scheme));
}
BENCHMARK(BM_FecEncode)->DenseRange(1, 6);

// A new list, and a byte vector per record, for every packet.
void BM_FecEncodeFresh(benchmark::State& state) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const auto p = Packet();
  uint64_t n = 0;
  const uint64_t allocs = krx_bench::AllocCount();
  for (auto _ : state) benchmark::DoNotOptimize(quic::EncodeFecRecords(scheme, ++n, p.data(), p.size()));
  state.counters["allocs_per_packet"] = AllocsPer(state, allocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.SetLabel("scheme " + std::to_string(scheme) + " new list");
}
BENCHMARK(BM_FecEncodeFresh)->DenseRange(1, 6);

// The receiver lost the packet: records arrive in table order until it is
// rebuilt (the single slices come last, so the pairs do the work).
void BM_FecRecover(benchmark::State& state) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const auto p = Packet();
  const auto records = quic::EncodeFecRecords(scheme, 1, p.data(), p.size());
  quic::FecRecoveryTable table;
  uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    for (quic::FecRecord r : records) {
      r.payload_id = id;
      uint64_t got;
      std::unique_ptr<char[]> out;
      size_t len;
      if (table.Recover(r, &got, &out, &len)) {
        benchmark::DoNotOptimize(out.get());
        break;
      }
    }
  }
  state.SetLabel("scheme " + std::to_string(scheme));
}
BENCHMARK(BM_FecRecover)->DenseRange(1, 6);

// Loss traces: independent 5 %, or Gilbert-Elliott bursts (good to bad
// 1.5 %, bad to good 35 %, all lost while bad: about 4 % in runs of ~3).
// The FEC packets follow their packet on the wire, so a burst that takes the
// packet goes on into its records: with m records and k slices the packet
// comes back only when the burst ends within m - k + 1 packets, about
// 1 - 0.65^(m - k + 1) (0.58 for k = 2, 0.82 for k = 3), whatever the code.
struct Trace {
  explicit Trace(bool burst, uint64_t seed) : burst(burst), x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double U() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;
  }
  bool Lost() {
    if (!burst) return U() < 0.05;
    bad = bad ? U() >= 0.35 : U() < 0.015;
    return bad;
  }
  bool burst, bad = false;
  uint64_t x;
};

// Which protected packets come back, when the link drops the packet and
// its FEC packets as the trace says.  kind 0: our pair XOR records;
// kind 1: Reed-Solomon with as many recovery blocks as we send records
// (any k of them rebuild the packet, the codec being MDS).
void LossShare(benchmark::State& state, int kind) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const bool burst = state.range(1) != 0;
  const uint32_t k = quic::FecGroupCount(scheme), m = quic::FecBlockSize(scheme);
  const auto p = Packet();
  const auto records = quic::EncodeFecRecords(scheme, 1, p.data(), p.size());
  double lost = 0, restored = 0;
  for (auto _ : state) {
    Trace trace(burst, 7);
    quic::FecRecoveryTable table;
    lost = restored = 0;
    for (uint64_t n = 1; n <= 2000; ++n) {
      const bool packet_lost = trace.Lost();
      std::vector<bool> arrived(m);
      for (uint32_t r = 0; r < m; ++r) arrived[r] = !trace.Lost();
      if (!packet_lost) continue;
      ++lost;
      if (kind == 1) {
        uint32_t got = 0;
        for (bool a : arrived) got += a;
        restored += got >= k;
        continue;
      }
      for (uint32_t r = 0; r < m; ++r) {
        if (!arrived[r]) continue;
        quic::FecRecord rec = records[r];
        rec.payload_id = n;
        uint64_t id;
        std::unique_ptr<char[]> out;
        size_t len;
        if (table.Recover(rec, &id, &out, &len)) {
          restored += 1;
          break;
        }
      }
    }
  }
  const double slice = static_cast<double>((kPacket + k - 1) / k);
  state.counters["restored_share"] = lost ? restored / lost : 0;
  state.counters["lost_packets"] = lost;
  state.counters["overhead"] = m * (slice + kFecPacketOverhead) / kPacket;
  state.SetLabel(std::string(kind ? "reed-solomon" : "pair-xor") + " scheme " + std::to_string(scheme) +
                 (burst ? " burst" : " random 5%"));
}
void BM_FecLossShare(benchmark::State& state) { LossShare(state, 0); }
void BM_RsLossShare(benchmark::State& state) { LossShare(state, 1); }
BENCHMARK(BM_FecLossShare)->ArgsProduct({{1, 2, 3, 4, 5, 6}, {0, 1}})->Iterations(3);
BENCHMARK(BM_RsLossShare)->ArgsProduct({{1, 2, 3, 4, 5, 6}, {0, 1}})->Iterations(3);

// The whole lookup protocol at each hook site.
void BM_RegistryLookup(benchmark::State& state) {
  using quic::OmnivexComponentRegistry;
  const int site = static_cast<int>(state.range(0));
  struct Site {
    const char* base;
    uint32_t hook;
    const char* component;
    uint32_t slot;
    const char* name;
  };
  const Site sites[] = {
      {quic::kPacketCreatorBaseName, 4, quic::kFecEncoderComponentName, 3, "encoder (per protected packet)"},
      {quic::kConnectionBaseName, 2, quic::kFecRecoveryComponentName, 1, "recovery (per FEC frame)"},
      {quic::kConnectionBaseName, 0, quic::kRedundancyPolicyComponentName, 0, "policy (construction)"},
      {quic::kConnectionBaseName, 1, quic::kRedundancyPolicyComponentName, 3, "apply options (configuration)"},
  };
  const Site& s = sites[site];
  OmnivexComponentRegistry::Instance();
  for (auto _ : state) benchmark::DoNotOptimize(OmnivexComponentRegistry::Lookup(s.base, s.hook, s.component, s.slot));
  state.SetLabel(s.name);
}
BENCHMARK(BM_RegistryLookup)->DenseRange(0, 3);

// Anchor: the per-packet protection of a 1,200-byte 1-RTT packet
// (AES-128-GCM and header protection), as the kit's packet benchmark has it.
void BM_ProtectAnchor(benchmark::State& state) {
  quic::QuicFramer framer({quic::ParsedQuicVersion::RFCv1()}, quic::QuicTime::Zero(), quic::Perspective::IS_CLIENT, 8);
  quic::test::RecordingFramerVisitor visitor;
  framer.set_visitor(&visitor);
  const uint32_t suite = quic::kTls13Aes128GcmSha256;
  framer.SetEncrypter(quic::ENCRYPTION_FORWARD_SECURE,
                      quic::test::RecordingFramerVisitor::MakeEncrypter(suite, std::string(32, '\x42')));
  char buf[1500] = {};
  buf[0] = 0x43;
  uint64_t pn = 0;
  for (auto _ : state) {
    const size_t n = framer.EncryptInPlace(quic::ENCRYPTION_FORWARD_SECURE, quic::QuicPacketNumber(++pn), 13,
                                           1200 - 16, sizeof buf, buf);
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel("EncryptInPlace 1200 bytes AES-128-GCM");
}
BENCHMARK(BM_ProtectAnchor);

// Reed-Solomon at the same overhead: k data blocks of one slice, as many
// recovery blocks as our records.
struct Blocks {
  Blocks(uint32_t k, uint32_t m, uint32_t extra, size_t len) : store((k + m + extra) * len) {
    for (size_t i = 0; i < store.size(); ++i) store[i] = static_cast<uint8_t>(i * 131 + 7);
    for (uint32_t i = 0; i < k; ++i) data.push_back(&store[i * len]);
    for (uint32_t i = 0; i < m + extra; ++i) rec.push_back(&store[(k + i) * len]);
  }
  std::vector<uint8_t> store;
  std::vector<uint8_t*> data, rec;
};

void BM_FltEncode(benchmark::State& state) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const uint32_t k = quic::FecGroupCount(scheme), m = quic::FecBlockSize(scheme);
  const size_t len = ((kPacket + k - 1) / k + 1) & ~size_t{1};  // even block lengths
  if (FLTInit(2) != 0) {
    state.SkipWithError("FLTInit failed");
    return;
  }
  const uint32_t w = FLTEncodeWorkCnt(k, m);
  Blocks b(k, 0, w, len);
  FLT::VexmarInfo info{len, k, m, w, nullptr, nullptr};
  for (auto _ : state) {
    if (FLTEncode(b.data.data(), b.rec.data(), info) != 0) {
      state.SkipWithError("FLTEncode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  FLTFree();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.SetLabel("flt k=" + std::to_string(k) + " m=" + std::to_string(m));
}
BENCHMARK(BM_FltEncode)->DenseRange(1, 6);

#ifdef KRX_HAVE_ISAL
__attribute__((target("avx"))) void ClearUpperState() { __builtin_ia32_vzeroupper(); }

void BM_IsalEncode(benchmark::State& state) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const int k = quic::FecGroupCount(scheme), m = static_cast<int>(quic::FecBlockSize(scheme));
  const int len = static_cast<int>((kPacket + k - 1) / k);
  std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
  gf_gen_cauchy1_matrix(a.data(), k + m, k);
  ec_init_tables(k, m, &a[k * k], tbls.data());
  Blocks b(k, m, 0, len);
  for (auto _ : state) {
    ec_encode_data(len, k, m, tbls.data(), b.data.data(), b.rec.data());
    benchmark::ClobberMemory();
  }
  if (__builtin_cpu_supports("avx")) ClearUpperState();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.SetLabel("isal k=" + std::to_string(k) + " m=" + std::to_string(m));
}
BENCHMARK(BM_IsalEncode)->DenseRange(1, 6);

// A receiver that lost the packet and holds the first k recovery blocks:
// invert, build the tables, decode.
void BM_IsalDecode(benchmark::State& state) {
  const uint8_t scheme = static_cast<uint8_t>(state.range(0));
  const int k = quic::FecGroupCount(scheme), m = static_cast<int>(quic::FecBlockSize(scheme));
  const int len = static_cast<int>((kPacket + k - 1) / k);
  std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
  gf_gen_cauchy1_matrix(a.data(), k + m, k);
  ec_init_tables(k, m, &a[k * k], tbls.data());
  Blocks b(k, m, k, len);
  ec_encode_data(len, k, m, tbls.data(), b.data.data(), b.rec.data());
  std::vector<uint8_t> rows(k * k), inv(k * k), dtbls(32 * k * k);
  std::vector<uint8_t*> out(b.rec.begin() + m, b.rec.end());
  for (auto _ : state) {
    for (int r = 0; r < k; ++r) std::memcpy(&rows[r * k], &a[(k + r) * k], k);
    if (gf_invert_matrix(rows.data(), inv.data(), k) != 0) state.SkipWithError("singular");
    ec_init_tables(k, k, inv.data(), dtbls.data());
    ec_encode_data(len, k, k, dtbls.data(), b.rec.data(), out.data());
    benchmark::ClobberMemory();
  }
  if (__builtin_cpu_supports("avx")) ClearUpperState();
  for (int i = 0; i < k; ++i)
    if (std::memcmp(out[i], b.data[i], len) != 0) state.SkipWithError("decode wrong");
  state.SetLabel("isal k=" + std::to_string(k) + " m=" + std::to_string(m));
}
BENCHMARK(BM_IsalDecode)->DenseRange(1, 6);
#endif

}  // namespace

BENCHMARK_MAIN();
