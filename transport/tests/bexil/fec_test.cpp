// Component registry, FEC coding and recovery, the FEC frame, the FEC
// manager and the Kelpa packet creator, each on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quic/core/crypto/quic_crypter.h"
#include "quic/core/fec_coding.h"
#include "quic/core/fec_manager.h"
#include "quic/core/kelpa_nf_packet_creator.h"
#include "quic/core/omnivex_component_registry.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_fec_frame.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_packet_creator.h"
#include "quic_event_loop.h"

namespace quic {
namespace fec_test {

// ---------------------------------------------------------------------------
// Registry

TEST(OmnivexComponentRegistry, LookupsFollowTheTable) {
  OmnivexComponentRegistry* r = OmnivexComponentRegistry::Instance();
  ASSERT_NE(r, nullptr);
  // Asking again on the same thread must give the same object, since the tests below hold on to
  // the pointer.
  EXPECT_EQ(r, OmnivexComponentRegistry::Instance());
  // 999999 is the index returned for an unknown name. It is larger than any real index, and
  // HookTable must answer null for it, as checked further down.
  EXPECT_EQ(r->IndexOf("no_such_component"), 999999u);
  EXPECT_EQ(r->IsEnabled("no_such_component"), 0u);
  EXPECT_EQ(r->IsEnabled(kConnectionBaseName), 1u);
  EXPECT_EQ(r->IsEnabled(kFecEncoderComponentName), 1u);
  const char* names[] = {kSendAlgorithmBaseName, kConnectionBaseName, kPacketCreatorBaseName,
                         kRedundancyPolicyComponentName, kFecRecoveryComponentName, kFecEncoderComponentName};
  // An index is a position in the registry's table, with the three bases at 0 to 2 and the
  // components at 3 to 5. Reordering that table breaks this line even when every lookup by name
  // still works.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(r->IndexOf(names[i]), i) << names[i];
  const uint32_t conn = r->IndexOf(kConnectionBaseName), creator = r->IndexOf(kPacketCreatorBaseName),
                 send = r->IndexOf(kSendAlgorithmBaseName);
  // Unknown component, a hook the base lacks, the empty hooks 3 and 5.
  EXPECT_EQ(r->FindFactories(conn, 0, "no_such_component"), nullptr);
  // The name is known here, but hook 4 belongs to the packet creator base and not to the
  // connection base, so the lookup must fail on the hook alone.
  EXPECT_EQ(r->FindFactories(conn, 4, kFecEncoderComponentName), nullptr);
  ASSERT_NE(r->HookTable(creator), nullptr);
  ASSERT_NE(r->HookTable(send), nullptr);
  // The hook itself must exist with nothing in it. Otherwise the null results in the loop below
  // could come from a missing hook instead of an empty one.
  EXPECT_EQ(r->HookTable(creator)->count(3), 1u);
  EXPECT_EQ(r->HookTable(send)->count(5), 1u);
  for (const char* n : names) {
    EXPECT_EQ(r->FindFactories(creator, 3, n), nullptr) << n;
    EXPECT_EQ(r->FindFactories(send, 5, n), nullptr) << n;
  }
  EXPECT_EQ(r->HookTable(999999), nullptr);
  // The registered slots, and nothing else.
  const struct { const char* component; uint32_t hook; std::vector<uint32_t> slots; const char* base; } rows[] = {
      {kRedundancyPolicyComponentName, 0, {0}, kConnectionBaseName},
      {kRedundancyPolicyComponentName, 1, {1, 2, 3}, kConnectionBaseName},
      {kFecRecoveryComponentName, 0, {0}, kConnectionBaseName},
      {kFecRecoveryComponentName, 2, {1}, kConnectionBaseName},
      {kFecEncoderComponentName, 4, {3}, kPacketCreatorBaseName},
  };
  for (const auto& row : rows) {
    const ComponentSlotMap* slots = r->FindFactories(r->IndexOf(row.base), row.hook, row.component);
    ASSERT_NE(slots, nullptr) << row.component << " " << row.hook;
    // Slots are gathered in the map's order and compared as a whole sequence, so an extra slot
    // fails the row just as a missing one does. The rows therefore list their slots in ascending
    // order.
    std::vector<uint32_t> got;
    for (const auto& [slot, fn] : *slots) got.push_back(slot);
    EXPECT_EQ(got, row.slots) << row.component << " " << row.hook;
  }
  EXPECT_NE(OmnivexComponentRegistry::Lookup(kPacketCreatorBaseName, 4, kFecEncoderComponentName, 3), nullptr);
  // Slot 3 is filled and slot 2 is not, so a lookup has to match the slot exactly instead of
  // settling for another one under the same component.
  EXPECT_EQ(OmnivexComponentRegistry::Lookup(kPacketCreatorBaseName, 4, kFecEncoderComponentName, 2), nullptr);
  EXPECT_EQ(OmnivexComponentRegistry::Lookup("no_base", 4, kFecEncoderComponentName, 3), nullptr);
}

// Two separate functions that are never called; the test only needs their addresses to tell which
// registration was kept.
void FirstFn() {}
void SecondFn() {}

TEST(OmnivexComponentRegistry, FirstFunctionInASlotStays) {
  OmnivexComponentRegistry* r = OmnivexComponentRegistry::Instance();
  const ComponentDescriptor base{r->IndexOf(kSendAlgorithmBaseName), kSendAlgorithmBaseName, kBaseComponentTag, 1,
                                 nullptr};
  // Component index 77 lies outside the real range 0 to 5, so this entry, which stays in the
  // thread's registry, cannot disturb the check that hook 5 is empty for the named components.
  EXPECT_EQ(r->AddFactory(&base, 5, 77, 0, &FirstFn), 0);
  // The second call also returns 0: a slot that is already taken counts as success, not as a
  // failed registration.
  EXPECT_EQ(r->AddFactory(&base, 5, 77, 0, &SecondFn), 0);
  // The path is hook, then component index, then slot. A missing hook or component makes at()
  // throw, so the test fails there before it reads the slot.
  auto it = r->HookTable(base.index)->at(5).at(77).find(0);
  EXPECT_EQ(*it->second, &FirstFn);
}

// A global, because the descriptor holds a plain function pointer and a capturing lambda could not
// be used to count the calls.
int g_fail_calls = 0;
int FailingRegistration(OmnivexComponentRegistry*, const ComponentDescriptor*) {
  ++g_fail_calls;
  // A nonzero result marks the registration as failed, in contrast to the 0 that AddFactory
  // returns.
  return 1;
}

TEST(OmnivexComponentRegistry, PerThreadAndFreedWithItsThread) {
  OmnivexComponentRegistry* mine = OmnivexComponentRegistry::Instance();
  // Taken after Instance() has run on this thread, so the baseline already includes this thread's
  // own registry and the other thread adds exactly one.
  const int live = OmnivexComponentRegistry::LiveRegistries();
  OmnivexComponentRegistry* theirs = nullptr;
  int live_inside = 0;
  std::thread t([&] {
    theirs = OmnivexComponentRegistry::Instance();
    live_inside = OmnivexComponentRegistry::LiveRegistries();
  });
  // The join has to come before the checks: it makes the captured results visible here, and the
  // second thread's registry is released as that thread ends.
  t.join();
  EXPECT_NE(theirs, nullptr);
  // Both registries were alive at the same time, so their addresses must differ. The pointer is
  // only compared here, never followed, because its registry is gone.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(live_inside, live + 1);
  EXPECT_EQ(OmnivexComponentRegistry::LiveRegistries(), live);

  // A failing registration: null once, then the partly built registry.
  ComponentDescriptor failing{0, "a_failing_base", kBaseComponentTag, 1, &FailingRegistration};
  const ComponentDescriptor* table[] = {&failing, nullptr};
  // Each pointer starts with the opposite of what is expected, first non-null and second null, so
  // a thread that never assigned them would fail the checks.
  OmnivexComponentRegistry *first = mine, *second = nullptr;
  std::thread u([&] {
    // A new thread has no registry yet, so the replacement table can be set before its first
    // Instance() call builds one. The table ends with a null pointer.
    OmnivexComponentRegistry::UseTableOnThisThread(table);
    first = OmnivexComponentRegistry::Instance();
    second = OmnivexComponentRegistry::Instance();
  });
  u.join();
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(second, nullptr);
  // Two Instance() calls but one registration call: the second call hands out what was built the
  // first time and does not try again.
  EXPECT_EQ(g_fail_calls, 1);
}

// ---------------------------------------------------------------------------
// Coding and recovery

std::string Pairs(uint8_t k) {
  std::string s;
  // The argument is the number of slices, not the scheme, so callers convert with FecGroupCount
  // first. Schemes 1 and 2 both have two slices and therefore the same pairs.
  for (auto [a, b] : FecPairTable(k)) s += "(" + std::to_string(a) + "," + std::to_string(b) + ")";
  return s;
}

TEST(FecCoding, PairTablesAndBlockSizes) {
  // With k slices there are k(k+1)/2 records, for example 6 × 7 / 2 = 21 for scheme 6. The order
  // is (0,1), then (0,0), then the other pairs by growing distance, then the remaining singles.
  // Later tests pick records by their position in this order, so a change here affects them too.
  const struct { uint8_t scheme; const char* pairs; uint32_t block; } rows[] = {
      {1, "(0,1)(0,0)(1,1)", 3},
      {2, "(0,1)(0,0)(1,1)", 3},
      {3, "(0,1)(0,0)(1,2)(0,2)(1,1)(2,2)", 6},
      {4, "(0,1)(0,0)(1,2)(2,3)(0,2)(1,3)(0,3)(1,1)(2,2)(3,3)", 10},
      {5, "(0,1)(0,0)(1,2)(2,3)(3,4)(0,2)(1,3)(2,4)(0,3)(1,4)(0,4)(1,1)(2,2)(3,3)(4,4)", 15},
      {6, "(0,1)(0,0)(1,2)(2,3)(3,4)(4,5)(0,2)(1,3)(2,4)(3,5)(0,3)(1,4)(2,5)(0,4)(1,5)(0,5)(1,1)(2,2)(3,3)(4,4)(5,5)",
       21},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Pairs(FecGroupCount(r.scheme)), r.pairs) << int(r.scheme);
    EXPECT_EQ(FecBlockSize(r.scheme), r.block);
  }
  // Scheme 0 means no coding, so its block is empty.
  EXPECT_EQ(FecBlockSize(0), 0u);
  EXPECT_EQ(FecSchemeToString(3), "FEC_SCHEME_3");
}

TEST(FecCoding, EncodeSlicesPadsAndXors) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  // Five bytes in two slices round up to 3 bytes each, 6 in total, so one zero is added at the
  // end. The slices are {1,2,3} and {4,5,0}, and record 0 is their XOR because (0,1) comes first
  // in the table.
  auto r = EncodeFecRecords(2, 9, five, 5);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].data, (std::vector<uint8_t>{1 ^ 4, 2 ^ 5, 3 ^ 0}));
  EXPECT_EQ(r[1].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(r[2].data, (std::vector<uint8_t>{4, 5, 0}));
  // Padding, payload id and slice count describe the whole packet and are repeated on each record,
  // so a receiver can start from whichever record reaches it first.
  for (const FecRecord& x : r) {
    EXPECT_EQ(x.padding, 1u);
    EXPECT_EQ(x.payload_id, 9u);
    EXPECT_EQ(x.slice_count, 2);
  }
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  // Six bytes divide evenly into three slices of 2, so nothing is padded.
  r = EncodeFecRecords(3, 1, six, 6);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].padding, 0u);
  EXPECT_EQ(r[0].data.size(), 2u);
  EXPECT_EQ(r[2].data, (std::vector<uint8_t>{3 ^ 5, 4 ^ 6}));  // (1,2)
}

// Short packets whose padding reaches past the last slice (7 bytes in six
// slices of 2): every single record is the packet's own bytes, then zeros.
TEST(FecCoding, ShortPacketsSliceFromTheirOwnBytesOnly) {
  for (uint8_t scheme = 1; scheme <= 6; ++scheme) {
    for (size_t length = 1; length <= 16; ++length) {
      std::vector<uint8_t> packet(length);
      // The bytes run from 1 upwards and are never zero, so a padding zero cannot be mistaken for
      // packet data.
      for (size_t i = 0; i < length; ++i) packet[i] = static_cast<uint8_t>(i + 1);
      const auto r = EncodeFecRecords(scheme, 1, packet.data(), packet.size());
      std::vector<uint8_t> joined;
      // Looping over slices on the outside joins the singles in slice order, whatever order the
      // pair table gives them.
      for (uint8_t slice = 0; slice < FecGroupCount(scheme); ++slice)
        for (const FecRecord& x : r)
          if (x.xor1 == slice && x.xor2 == slice) joined.insert(joined.end(), x.data.begin(), x.data.end());
      // A scheme and length that give no records are skipped. This has to come before r[0] is read
      // below.
      if (r.empty()) continue;
      std::vector<uint8_t> expected = packet;
      // For 7 bytes under scheme 6 the joined singles are 12 bytes: 1 to 7 followed by five zeros.
      // Slice 3 is {7,0} and slices 4 and 5 are all zeros, so the padding is 5 and spans more than
      // two slices.
      expected.resize(joined.size(), 0);
      EXPECT_EQ(joined, expected) << int(scheme) << " " << length;
      EXPECT_EQ(joined.size() - length, r[0].padding) << int(scheme) << " " << length;
    }
  }
}

// One list kept across packets, as the sender keeps it: long and short
// packets and scheme changes in turn leave nothing of an earlier packet, and
// every pair record is the XOR of its two single records.
TEST(FecCoding, ReusedListMatchesFreshRecords) {
  // The lengths swing between long and short and the schemes change in both directions, so the
  // kept list has to shrink and grow in both its record count and its record size. The zero length
  // checks that an empty packet gives the same result as a fresh call.
  const struct { uint8_t scheme; size_t length; } steps[] = {
      {6, 1400}, {6, 7}, {3, 1400}, {2, 5}, {6, 1399}, {1, 1}, {4, 13}, {5, 1456}, {3, 2}, {6, 0}, {6, 100},
  };
  std::vector<FecRecord> list;
  // The counter runs on from one packet to the next, wrapping at 256, so bytes left over from an
  // earlier packet would usually differ from the new ones and show up.
  uint8_t fill = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.scheme) + " " + std::to_string(s.length));
    std::vector<uint8_t> packet(s.length);
    for (auto& b : packet) b = fill++;
    // The length doubles as the payload id, which also lets the comparison below notice an id left
    // from an earlier step.
    EncodeFecRecords(s.scheme, s.length, packet.data(), packet.size(), &list);
    const auto fresh = EncodeFecRecords(s.scheme, s.length, packet.data(), packet.size());
    ASSERT_EQ(list.size(), fresh.size());
    // The singles are collected in a pass of their own because the list starts with the pair
    // (0,1), before either of its slices has been seen.
    std::map<int, std::vector<uint8_t>> singles;
    for (const FecRecord& x : list)
      if (x.xor1 == x.xor2) singles[x.xor1] = x.data;
    for (size_t i = 0; i < list.size(); ++i) {
      const FecRecord& x = list[i];
      EXPECT_EQ(x.data, fresh[i].data) << i;
      EXPECT_EQ(std::make_tuple(x.payload_id, x.slice_count, x.xor1, x.xor2, x.padding),
                std::make_tuple(fresh[i].payload_id, fresh[i].slice_count, fresh[i].xor1, fresh[i].xor2,
                                fresh[i].padding));
      // For a pair record this starts as the first slice and has the second XORed in. For a single
      // record it is simply the record's own slice.
      std::vector<uint8_t> both = singles[x.xor1];
      if (x.xor1 != x.xor2)
        for (size_t j = 0; j < both.size(); ++j) both[j] ^= singles[x.xor2][j];
      EXPECT_EQ(x.data, both) << int(x.xor1) << "," << int(x.xor2);
    }
  }
}

// Feeds records by pair; returns the index of the record that rebuilt the
// packet (-1 when none), and checks the bytes.
int Feed(FecRecoveryTable& table, const std::vector<FecRecord>& all, const std::vector<std::pair<int, int>>& order,
         const std::vector<uint8_t>& packet) {
  for (size_t i = 0; i < order.size(); ++i) {
    for (const FecRecord& r : all) {
      // Records are chosen by their pair, so a test row states the arrival order itself and does
      // not depend on the order the encoder produced.
      if (r.xor1 != order[i].first || r.xor2 != order[i].second) continue;
      uint64_t id = 0;
      std::unique_ptr<char[]> out;
      size_t n = 0;
      if (table.Recover(r, &id, &out, &n)) {
        EXPECT_EQ(id, r.payload_id);
        EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + n), packet);
        // Feeding stops at the first rebuild, so pairs listed after that point in a row are never
        // given to the table.
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

TEST(FecRecovery, SequencesRebuildOnTheRightRecord) {
  // rebuilt_at is the position in order, not in the record list. In the third row (1,2) and (0,2)
  // wait until (2,2) brings slice 2, which frees slice 1 from the first and slice 0 from the
  // second. In the last row five chained pairs link all six slices but no single slice is known,
  // so nothing can be solved.
  const struct { uint8_t scheme; size_t length; std::vector<std::pair<int, int>> order; int rebuilt_at; } rows[] = {
      {2, 5, {{0, 1}, {1, 1}}, 1},
      {2, 5, {{0, 1}, {0, 1}}, -1},               // a duplicate adds nothing
      {3, 7, {{1, 2}, {0, 2}, {2, 2}}, 2},        // two pending, then propagation
      {3, 7, {{0, 2}, {1, 1}, {0, 1}}, 2},
      {3, 7, {{0, 0}, {1, 1}, {2, 2}, {0, 1}}, 2},
      {6, 1400, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 5}}, 5},
      {6, 1400, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, -1},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> packet(row.length);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
    // A new table for each row: all rows use payload id 40, and state from one row would otherwise
    // affect the next.
    FecRecoveryTable table;
    EXPECT_EQ(Feed(table, EncodeFecRecords(row.scheme, 40, packet.data(), packet.size()), row.order, packet),
              row.rebuilt_at)
        << int(row.scheme) << " " << row.order.size();
  }
}

TEST(FecRecovery, IgnoresRecordsThatCannotFit) {
  const uint8_t p[] = {1, 2, 3, 4, 5, 6};
  // Three slices of 2 bytes. By position the records are (0,1), (0,0), (1,2), (0,2), (1,1) and
  // (2,2).
  auto recs = EncodeFecRecords(3, 5, p, 6);
  FecRecoveryTable table;
  uint64_t id;
  std::unique_ptr<char[]> out;
  size_t n;
  // The valid range for a slice index is 0 to 2 here. Index 3 is the first one outside it, and the
  // next case breaks only the second index of a real pair.
  FecRecord bad = recs[1];
  bad.xor1 = bad.xor2 = 3;  // index out of range
  EXPECT_FALSE(table.Recover(bad, &id, &out, &n));
  bad = recs[0];
  bad.xor2 = 7;
  EXPECT_FALSE(table.Recover(bad, &id, &out, &n));
  EXPECT_FALSE(table.Recover(recs[2], &id, &out, &n));  // (1,2) pending
  FecRecord other_k = recs[4];                          // (1,1) claiming two slices
  // The (1,2) record already taken in says three slices, so a record of the same payload that
  // claims two must be dropped and not mixed in.
  other_k.slice_count = 2;
  EXPECT_FALSE(table.Recover(other_k, &id, &out, &n));
  FecRecord longer = recs[3];                          // (0,2) of another length
  longer.data.push_back(9);
  EXPECT_FALSE(table.Recover(longer, &id, &out, &n));
  // This gives slice 1 and, through the waiting (1,2), slice 2, but slice 0 is still unknown. Had
  // the overlong (0,2) been kept, the packet would have completed here, so the false result also
  // shows that refused records leave nothing behind.
  EXPECT_FALSE(table.Recover(recs[4], &id, &out, &n));  // (1,1)
  EXPECT_TRUE(table.Recover(recs[3], &id, &out, &n));   // (0,2) completes it
  // Once a packet is rebuilt, further records of the same payload must not deliver it a second
  // time.
  EXPECT_FALSE(table.Recover(recs[5], &id, &out, &n));  // known already
}

TEST(FecRecovery, ThousandAndFirstPayloadTrimsTheLowest) {
  FecRecoveryTable table;
  uint64_t id;
  std::unique_ptr<char[]> out;
  size_t n;
  const uint8_t p[] = {1, 2, 3, 4};
  // Record 0 is the pair (0,1), which cannot rebuild anything alone, so each payload stays open
  // and the table fills to exactly 1000 entries.
  for (uint64_t i = 1; i <= 1000; ++i) table.Recover(EncodeFecRecords(2, i, p, 4)[0], &id, &out, &n);
  EXPECT_EQ(table.size(), 1000u);
  // Not unrestored: a packet that came after its record, one rebuilt.
  table.OnPacketArrived(1);
  table.OnPacketArrived(1000);
  table.OnPacketArrived(5000);  // no record: nothing to mark
  // Record 1 is the single (0,0). With the stored (0,1) it gives slice 1 as well, so payload 2 is
  // rebuilt.
  EXPECT_TRUE(table.Recover(EncodeFecRecords(2, 2, p, 4)[1], &id, &out, &n));
  // 1000 payloads, less 1 and 1000 whose packets arrived, less 2 which was rebuilt, leaves 997.
  EXPECT_EQ(table.UnrestoredCount(), 997u);
  // The table is full, so adding payload 1001 first drops the lowest 250 ids, 1 to 250. That
  // leaves 750 entries plus the new one, starting at 251. The new payload also raises the
  // unrestored count from 997 to 998.
  table.Recover(EncodeFecRecords(2, 1001, p, 4)[0], &id, &out, &n);
  EXPECT_EQ(table.size(), 751u);
  EXPECT_EQ(table.entries().begin()->first, 251u);
  // The trim forgets entries, not what they counted.
  EXPECT_EQ(table.UnrestoredCount(), 998u);
}

// ---------------------------------------------------------------------------
// FEC frame

std::string Hex(const char* d, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise shift as a
    // negative number and index outside the digit string.
    s += x[static_cast<uint8_t>(d[i]) >> 4];
    s += x[static_cast<uint8_t>(d[i]) & 15];
  }
  return s;
}

std::string Unhex(const std::string& h) {
  std::string s;
  // A last odd digit is ignored because the loop needs two digits per byte.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(QuicFecFrame, GoldenBytesAndRoundTrip) {
  const char payload[] = "abcde";
  QuicFecFrame f;
  f.fec_payload_id = 1000;
  f.fec_policy = 3;
  f.xor1 = 0;
  f.xor2 = 2;
  f.padding_len = 1;
  f.payload = std::string_view(payload, 5);
  char buf[64];
  QuicDataWriter w(sizeof buf, buf);
  const char* error = "";
  ASSERT_TRUE(AppendFecFrame(f, &w, &error));
  // 4088 is the two-byte varint frame type and 56 the flags byte. 43e8 is 1000 as a two-byte
  // varint, 0x3e8 with the length prefix 0x40 on top. Then come policy, xor1 and xor2, the payload
  // length 05, the padding count 01 and the payload. The padding is only a number; no padding
  // bytes follow.
  EXPECT_EQ(Hex(buf, w.length()), "408856" "43e8" "030002" "05" "01" "6162636465");
  // The parser starts at the flags byte, so the two type bytes, which the frame loop reads itself,
  // are skipped.
  QuicDataReader r(buf + 2, w.length() - 2);
  QuicFecFrame g;
  ASSERT_TRUE(ParseFecFrame(&r, &g, &error));
  EXPECT_EQ(g.fec_payload_id, 1000u);
  EXPECT_EQ(g.fec_policy, 3);
  EXPECT_EQ(g.xor2, 2);
  EXPECT_EQ(g.padding_len, 1u);
  EXPECT_EQ(g.payload, "abcde");
  EXPECT_TRUE(r.IsDoneReading());
}

TEST(QuicFecFrame, ReaderAndWriterErrors) {
  // Apart from the row with a wrong flags byte, each input ends a little further into the frame.
  // The text for a missing policy, xor1 or xor2 is the same as for a missing flags byte, so the
  // message alone does not tell those cases apart. In the last row the length says 5 and only 3
  // bytes follow.
  const struct { const char* hex; const char* error; } reads[] = {
      {"", "Unable to read FEC flags"},
      {"57", "FEC flags has wrong value"},
      {"56", "Unable to read fec_payload_id"},
      {"5643e80300", "Unable to read FEC flags"},  // cut after xor1
      {"5643e8030002", "Unable to read message length"},
      {"5643e803000205", "Unable to read padding length"},
      {"5643e80300020501616263", "Unable to read message data"},
  };
  for (const auto& c : reads) {
    const std::string b = Unhex(c.hex);
    QuicDataReader r(b.data(), b.size());
    QuicFecFrame f;
    const char* error = "";
    EXPECT_FALSE(ParseFecFrame(&r, &f, &error)) << c.hex;
    EXPECT_STREQ(error, c.error) << c.hex;
  }
  // The full frame is 15 bytes; each shorter buffer fails at its field.
  const char* writes[] = {"Writing IETF FEC frame data failed.", "Writing IETF FEC frame data failed.",
                          "Writing FEC frame data failed.",     "Writing FEC frame data failed.",
                          "Writing FEC frame data failed.",     "Writing FEC frame data failed for fec_policy",
                          "Writing FEC frame data failed for xor1", "Writing FEC frame data failed for xor2",
                          "Writing FEC frame payload len",     "Writing FEC frame padding len",
                          "Writing FEC frame data failed."};
  QuicFecFrame f;
  f.fec_payload_id = 1000;
  f.fec_policy = 3;
  f.padding_len = 1;
  f.payload = "abcde";
  // The capacity is also the index into the messages: 0 and 1 fail in the type, 2 at the flags, 3
  // and 4 in the id, then one byte each for policy, xor1, xor2, length and padding. At 10 the
  // whole head fits and the payload does not.
  for (size_t cap = 0; cap <= 10; ++cap) {
    char buf[16];
    QuicDataWriter w(cap, buf);
    const char* error = "";
    EXPECT_FALSE(AppendFecFrame(f, &w, &error)) << cap;
    EXPECT_STREQ(error, writes[cap]) << cap;
  }
}

// A framer whose visitor records FEC frames and errors; packets reach it
// as rebuilt plaintext, so no keys are needed.
struct FecVisitor : public QuicFramerVisitorInterface {
  // The framer's text is copied at the time of the error, so the tests can compare the message and
  // also count how often an error was reported.
  void OnError(QuicFramer* f) override { errors.push_back(f->detailed_error()); }
  bool OnProtocolVersionMismatch(ParsedQuicVersion) override { return false; }
  void OnPacket() override {}
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket&) override {}
  void OnRetryPacket(QuicConnectionId, std::string_view, std::string_view, std::string_view) override {}
  bool OnUnauthenticatedPublicHeader(const QuicPacketHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(size_t, EncryptionLevel) override {}
  bool OnPacketHeader(const QuicPacketHeader& h) override {
    numbers.push_back(h.packet_number.ToUint64());
    return true;
  }
  void OnUndecryptablePacket(const QuicEncryptedPacket&, EncryptionLevel, bool) override {}
  // Returning true from the frame callbacks tells the framer to go on with the rest of the packet;
  // false would stop it.
  bool OnStreamFrame(const QuicStreamFrame&) override { return true; }
  bool OnCryptoFrame(const QuicCryptoFrame&) override { return true; }
  bool OnAckFrameStart(QuicPacketNumber, QuicTime::Delta) override { return true; }
  bool OnAckRange(QuicPacketNumber, QuicPacketNumber) override { return true; }
  bool OnAckFrameEnd(QuicPacketNumber, const std::optional<QuicEcnCounts>&) override { return true; }
  bool OnPaddingFrame(const QuicPaddingFrame&) override { return true; }
  bool OnPingFrame(const QuicPingFrame&) override { return true; }
  bool OnRstStreamFrame(const QuicRstStreamFrame&) override { return true; }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame&) override { return true; }
  bool OnStopSendingFrame(const QuicStopSendingFrame&) override { return true; }
  bool OnPathChallengeFrame(const QuicPathChallengeFrame&) override { return true; }
  bool OnPathResponseFrame(const QuicPathResponseFrame&) override { return true; }
  bool OnMaxStreamsFrame(const QuicMaxStreamsFrame&) override { return true; }
  bool OnStreamsBlockedFrame(const QuicStreamsBlockedFrame&) override { return true; }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame&) override { return true; }
  bool OnBlockedFrame(const QuicBlockedFrame&) override { return true; }
  bool OnNewConnectionIdFrame(const QuicNewConnectionIdFrame&) override { return true; }
  bool OnRetireConnectionIdFrame(const QuicRetireConnectionIdFrame&) override { return true; }
  bool OnNewTokenFrame(const QuicNewTokenFrame&) override { return true; }
  bool OnMessageFrame(const QuicMessageFrame&) override { return true; }
  bool OnHandshakeDoneFrame(const QuicHandshakeDoneFrame&) override { return true; }
  void OnPacketComplete() override { ++complete; }
  bool IsValidStatelessResetToken(const StatelessResetToken&) const override { return false; }
  void OnAuthenticatedIetfStatelessResetPacket(const QuicIetfStatelessResetPacket&) override {}
  void OnKeyUpdate(KeyUpdateReason) override {}
  void OnDecryptedFirstPacketInKeyPhase() override {}
  std::unique_ptr<QuicDecrypter> AdvanceKeysAndCreateCurrentOneRttDecrypter() override { return nullptr; }
  std::unique_ptr<QuicEncrypter> CreateCurrentOneRttEncrypter() override { return nullptr; }
  bool OnFecFrame(uint64_t id, uint8_t policy, uint64_t padding, uint8_t x1, uint8_t x2,
                  std::string_view payload) override {
    // The callback passes padding before the two indices while the struct has them the other way
    // round, so the order here must not be copied from the parameter list. The payload is a view
    // into the packet, so an entry is usable only while that packet's buffer lives.
    fec.push_back({id, policy, x1, x2, padding, payload});
    return true;
  }
  std::vector<std::string> errors;
  std::vector<uint64_t> numbers;
  std::vector<QuicFecFrame> fec;
  int complete = 0;
};

TEST(QuicFecFrame, FrameLoopReadsItOrFailsThePacket) {
  const uint8_t cid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct { std::string frames; size_t fec; QuicErrorCode error; const char* detail; } rows[] = {
      {Unhex("408856" "43e8" "030002" "05" "01" "6162636465" "01"), 1, QUIC_NO_ERROR, ""},  // then a PING
      {Unhex("408857"), 0, QUIC_INVALID_FRAME_DATA, "FEC flags has wrong value"},
      {Unhex("40885643e803000205"), 0, QUIC_INVALID_FRAME_DATA, "Unable to read padding length"},
      {Unhex("40885643e803000209016162"), 0, QUIC_INVALID_FRAME_DATA, "Unable to read message data"},
  };
  for (const auto& row : rows) {
    // A framer for each row, so that the error of one row does not carry over into the next.
    QuicFramer framer(ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER,
                      8);
    FecVisitor v;
    framer.set_visitor(&v);
    // A short header: 0x43 has the fixed bit set and announces a four-byte packet number, followed
    // by the 8-byte connection id and the number 7. The number is built with an explicit length
    // because it starts with zero bytes.
    std::string packet = std::string(1, '\x43') + std::string(reinterpret_cast<const char*>(cid), 8) +
                         std::string("\x00\x00\x00\x07", 4) + row.frames;
    const bool ok = framer.ProcessRebuiltPacket(packet.data(), packet.size());
    EXPECT_EQ(ok, row.error == QUIC_NO_ERROR);
    EXPECT_EQ(framer.error(), row.error);
    EXPECT_EQ(v.fec.size(), row.fec);
    if (row.error != QUIC_NO_ERROR) {
      // A bad FEC frame fails the whole packet and is reported exactly once.
      ASSERT_EQ(v.errors.size(), 1u);
      EXPECT_EQ(v.errors[0], row.detail);
    } else {
      // Reaching the end with the PING after the frame shows that the parser consumed exactly the
      // FEC frame's bytes and no more.
      EXPECT_EQ(v.complete, 1);
      EXPECT_EQ(v.numbers, std::vector<uint64_t>{7});
    }
  }
  // The generic appender does not write it.
  QuicFramer framer(ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8);
  FecVisitor v;
  framer.set_visitor(&v);
  QuicFrame frame;
  frame.type = FEC_FRAME;
  char buf[32];
  QuicDataWriter w(sizeof buf, buf);
  // FEC frames go out through AppendFecFrame instead, so here the type must be refused with an
  // error.
  EXPECT_FALSE(framer.AppendFrame(frame, true, &w));
  EXPECT_EQ(framer.detailed_error(), "Tried to append unknown frame type.");
}

// ---------------------------------------------------------------------------
// FEC manager

QuicTag Tag(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

// A client configuration that sent `sent` and has `negotiated` in force.
QuicConfig Config(std::initializer_list<const char*> sent, std::initializer_list<const char*> negotiated) {
  QuicConfig c;
  QuicTagVector v;
  // The two lists are kept apart because the manager looks at both: some options count only when
  // negotiated, while others act from the sent list alone.
  for (const char* t : sent) v.push_back(Tag(t));
  c.SetConnectionOptionsToSend(v);
  for (const char* t : negotiated) c.AddNegotiatedOption(Tag(t));
  return c;
}

struct SchemeLog : FecSchemeObserver {
  void OnFecScheme(uint8_t scheme, bool) override { schemes.push_back(scheme); }
  std::vector<uint8_t> schemes;
};

struct ManagerFixture {
  QuicManualClock clock;
  // The clock and the statistics come before the manager because members are built in declaration
  // order and the manager is given the address of both.
  QuicConnectionStats stats;
  FecManager m{Perspective::IS_CLIENT, &clock, &stats};
  SchemeLog log;
  ManagerFixture(std::initializer_list<const char*> sent, std::initializer_list<const char*> negotiated) {
    // The options are processed before the log is attached, so the log starts with the scheme
    // already in force and not with the change to it.
    m.ProcessFecOptions(Config(sent, negotiated));
    m.AddSchemeObserver(&log);
    stats.srtt_us = 50000;
  }
  void Lose(uint64_t pn, int64_t at_ms) {
    // The time of the loss is passed in, so a test sets the spacing of losses by hand and never
    // needs to advance the clock.
    m.OnPacketLost(QuicPacketNumber(pn), QuicTime::Zero() + QuicTime::Delta::FromMilliseconds(at_ms));
  }
};

TEST(FecManager, OptionsTable) {
  // In the MPL3 row the option is only sent, not negotiated, and still raises the limit from 2048
  // to 3072. In the "first scheme wins" row scheme 2 is chosen although SCC4 was sent first. SCC0
  // leaves FEC enabled with scheme 0, which differs from being disabled.
  const struct {
    const char* name;
    std::initializer_list<const char*> sent, negotiated;
    bool enabled;
    uint8_t scheme;
    bool fixed;
    uint64_t max_write;
  } rows[] = {
      {"SCC3", {"OV01", "SCC3"}, {"OV01", "SCC3"}, true, 3, false, 2048},
      {"no OV01 negotiated", {"OV01", "SCC3"}, {"SCC3"}, false, 0, true, 2048},
      {"SCC3 not negotiated", {"OV01", "SCC3"}, {"OV01"}, false, 0, true, 2048},
      {"first scheme wins", {"OV01", "SCC4", "SCC2"}, {"OV01", "SCC2", "SCC4"}, true, 2, false, 2048},
      {"SCC0", {"OV01", "SCC0"}, {"OV01", "SCC0"}, true, 0, false, 2048},
      {"DDFC fixes", {"OV01", "SCC5", "DDFC"}, {"OV01", "SCC5", "DDFC"}, true, 5, true, 2048},
      {"MPL3", {"OV01", "SCC1", "MPL3"}, {"OV01", "SCC1"}, true, 1, false, 3072},
  };
  for (const auto& r : rows) {
    QuicManualClock clock;
    QuicConnectionStats stats;
    FecManager m(Perspective::IS_CLIENT, &clock, &stats);
    SchemeLog log;
    // Attached before the options here, the other way round from the fixture, so that both the
    // first notice and the one caused by the options are counted.
    m.AddSchemeObserver(&log);
    m.ProcessFecOptions(Config(r.sent, r.negotiated));
    EXPECT_EQ(m.IsFecEnabled(), r.enabled) << r.name;
    EXPECT_EQ(stats.is_fec_enabled, r.enabled) << r.name;
    EXPECT_EQ(m.scheme(), r.scheme) << r.name;
    EXPECT_EQ(stats.current_fec_policy, r.scheme) << r.name;
    EXPECT_EQ(m.fixed(), r.fixed) << r.name;
    EXPECT_EQ(m.max_protected_write(), r.max_write) << r.name;
    // Told at once when added, then once more by the options (unless OV01 is missing).
    EXPECT_EQ(log.schemes.size(), r.enabled || std::string(r.name) == "SCC3 not negotiated" ? 2u : 1u) << r.name;
  }
}

TEST(FecManager, RaisesAreSpacedByTheRaisePeriod) {
  // The first loss raises scheme 1 to 2. The second raises it to 3 only when it comes 120 ms
  // later; after 80 ms it is too early and the scheme stays at 2.
  for (const auto& [gap_ms, scheme] : {std::pair<int, int>{80, 2}, {120, 3}}) {
    ManagerFixture f({"OV01", "SCC1"}, {"OV01", "SCC1"});
    f.Lose(10, 5000);
    f.Lose(11, 5000 + gap_ms);
    EXPECT_EQ(f.m.scheme(), scheme) << gap_ms;
  }
  // SPR0: every loss raises, up to 5, and never beyond a higher start.
  ManagerFixture f({"OV01", "SCC3", "SPR0"}, {"OV01", "SCC3"});
  // Starting from 3, two of the five losses raise the scheme to 4 and 5, and the other three have
  // no effect because 5 is the ceiling.
  for (int i = 0; i < 5; ++i) f.Lose(10 + i, 5000);
  EXPECT_EQ(f.m.scheme(), 5);
  // A lost FEC packet only counts.
  f.m.RecordFecRange(QuicPacketNumber(100), QuicPacketNumber(105));
  ManagerFixture g({"OV01", "SCC1", "SPR0"}, {"OV01", "SCC1"});
  // The range includes both ends, so 100 to 102 counts as three packets sent. With SPR0 there is
  // no waiting time between raises, so if scheme 1 survives the loss of 101 it is because that
  // number was recorded as a FEC packet.
  g.m.RecordFecRange(QuicPacketNumber(100), QuicPacketNumber(102));
  g.Lose(101, 5000);
  EXPECT_EQ(g.m.scheme(), 1);
  EXPECT_EQ(g.stats.fec_packet_lost, 1u);
  EXPECT_EQ(g.stats.fec_packets_send, 3u);
  // DDFC: never changes.
  ManagerFixture d({"OV01", "SCC2", "DDFC", "SPR0"}, {"OV01", "SCC2", "DDFC"});
  // A loss that would raise the scheme and then an ack far enough along to lower it: with DDFC
  // neither may move it from 2.
  d.Lose(5, 5000);
  d.m.OnAckReceived(QuicPacketNumber(9000), false, QuicPacketNumber(9000));
  EXPECT_EQ(d.m.scheme(), 2);
}

TEST(FecManager, StepsDownAfterQuietStretches) {
  // Scheme 6 from "SCCX" steps down to 5 after 100 blocks without loss.
  struct FixedRandom : QuicRandom {
    void RandBytes(void*, size_t) override {}
    // A constant value makes the scheme that comes from SCCX repeatable.
    uint64_t RandUint64() override { return 1; }
  } random;
  QuicManualClock clock;
  QuicConnectionStats stats;
  FecManager m(Perspective::IS_CLIENT, &clock, &stats);
  // This has to come before the options are processed, since the starting scheme is settled there.
  m.set_random(&random);
  m.ProcessFecOptions(Config({"OV01", "SCCX"}, {"OV01", "SCCX"}));
  EXPECT_EQ(m.scheme(), 6);
  // A block of scheme 6 is 21 records, so the stretch is 100 × 21 = 2100 and has to be exceeded,
  // not just reached. Only the last argument changes between the two calls.
  m.OnAckReceived(QuicPacketNumber(50), false, QuicPacketNumber(2100));  // 100 × 21 not passed
  EXPECT_EQ(m.scheme(), 6);
  m.OnAckReceived(QuicPacketNumber(50), false, QuicPacketNumber(2101));
  EXPECT_EQ(m.scheme(), 5);

  // From 1 to 0 only after a raise or a suspension set may-drop-to-zero...
  ManagerFixture s({"OV01", "SCC1", "SSPP"}, {"OV01", "SCC1"});
  s.m.OnAckReceived(QuicPacketNumber(1), false, QuicPacketNumber(1000));
  // The stretch is long past, since scheme 1 has 3 records per block and 100 × 3 = 300, but
  // nothing has yet allowed the scheme to go down to 0.
  EXPECT_EQ(s.m.scheme(), 1);
  s.m.Suspend(FecManager::kSuspendLargeWrite);
  // The pair of calls leaves the manager as active as before; it is made only for the permission
  // it leaves behind, which the next ack then uses.
  s.m.Resume(FecManager::kSuspendLargeWrite);
  s.m.OnAckReceived(QuicPacketNumber(1), false, QuicPacketNumber(2000));
  EXPECT_EQ(s.m.scheme(), 0);
  // ... or "SSPP" with scheme 0.
  ManagerFixture z({"OV01", "SCC0", "SSPP", "SPR0"}, {"OV01", "SCC0"});
  // The loss raises scheme 0 to 1, which gives the following ack something to step down from.
  z.Lose(3, 5000);
  EXPECT_EQ(z.m.scheme(), 1);
  z.m.OnAckReceived(QuicPacketNumber(1), false, QuicPacketNumber(1000));
  EXPECT_EQ(z.m.scheme(), 0);
}

TEST(FecManager, SuspensionsAndTheRttGate) {
  ManagerFixture f({"OV01", "SCC3", "TRTT"}, {"OV01", "SCC3"});
  // Counted before the gate is touched, so the check below sees only the notices that the acks
  // cause.
  const size_t told = f.log.schemes.size();
  f.stats.srtt_us = 150000;
  f.m.OnAckReceived(QuicPacketNumber(1), true, QuicPacketNumber(1));
  // The gate is already closed by the first ack, so this one changes nothing and must not tell the
  // observers again.
  f.m.OnAckReceived(QuicPacketNumber(2), true, QuicPacketNumber(1));
  EXPECT_EQ(f.m.effective_scheme(), 0);
  ASSERT_EQ(f.log.schemes.size(), told + 1);  // once
  EXPECT_EQ(f.log.schemes.back(), 0);
  f.stats.srtt_us = 190000;
  f.m.OnAckReceived(QuicPacketNumber(3), true, QuicPacketNumber(1));
  // The chosen scheme 3 is kept while the gate is closed and only the effective one drops to 0, so
  // reopening brings 3 back without choosing again.
  EXPECT_EQ(f.m.effective_scheme(), 3);
  EXPECT_EQ(f.log.schemes.back(), 3);
  // Large writes: the connection suspends above the limit.
  f.m.Suspend(FecManager::kSuspendLargeWrite);
  // The statistics show the scheme in effect, which is 0 during a suspension, and not the chosen
  // one.
  EXPECT_EQ(f.stats.current_fec_policy, 0);
  f.m.Resume(FecManager::kSuspendLargeWrite);
  EXPECT_EQ(f.stats.current_fec_policy, 3);
}

TEST(FecManager, PacketRecordKeepsFirstKindAndTrims) {
  ManagerFixture f({"OV01", "SCC3"}, {"OV01", "SCC3"});
  // Handshake numbers are of another space: a 1-RTT range takes them over.
  f.m.RecordSentPacket(QuicPacketNumber(12), ENCRYPTION_HANDSHAKE, SEND_TO_WRITER);
  f.m.RecordSentPacket(QuicPacketNumber(13), ENCRYPTION_INITIAL, SEND_TO_WRITER);
  // Both ends are included, so 11 to 16 is six packets. 12 and 13 were already recorded as
  // handshake packets and are replaced.
  f.m.RecordFecRange(QuicPacketNumber(11), QuicPacketNumber(16));
  EXPECT_EQ(f.stats.fec_packets_send, 6u);
  // Number 10 lies directly before the FEC range and so counts as the packet that range protects.
  // Number 17 comes after it with no range of its own and is unprotected.
  f.m.RecordSentPacket(QuicPacketNumber(10), ENCRYPTION_FORWARD_SECURE, SEND_TO_WRITER);
  f.m.RecordSentPacket(QuicPacketNumber(17), ENCRYPTION_FORWARD_SECURE, SEND_TO_WRITER);
  f.m.RecordSentPacket(QuicPacketNumber(18), ENCRYPTION_FORWARD_SECURE, COALESCE);
  // The handshake level decides before the fate does, so a coalesced handshake packet is still
  // recorded as a handshake packet.
  f.m.RecordSentPacket(QuicPacketNumber(2), ENCRYPTION_HANDSHAKE, COALESCE);
  const struct { uint64_t pn; FecPacketKind kind; } rows[] = {
      {10, FEC_KIND_PROTECTED_PACKET}, {11, FEC_KIND_FEC_PACKET}, {12, FEC_KIND_FEC_PACKET},
      {13, FEC_KIND_FEC_PACKET},       {16, FEC_KIND_FEC_PACKET},
      {17, FEC_KIND_UNPROTECTED_PACKET}, {18, FEC_KIND_COALESCE_DATA}, {2, FEC_KIND_HANDSHAKE}};
  for (const auto& r : rows) {
    FecPacketKind k;
    ASSERT_TRUE(f.m.RecordedKind(QuicPacketNumber(r.pn), &k)) << r.pn;
    EXPECT_EQ(k, r.kind) << r.pn;
  }
  // Nothing recorded while suspended.
  f.m.Suspend(FecManager::kSuspendLargeWrite);
  f.m.RecordSentPacket(QuicPacketNumber(19), ENCRYPTION_FORWARD_SECURE, SEND_TO_WRITER);
  FecPacketKind k;
  EXPECT_FALSE(f.m.RecordedKind(QuicPacketNumber(19), &k));
  f.m.Resume(FecManager::kSuspendLargeWrite);
  const size_t before = f.m.recorded_packets();
  // The loop ends at exactly 1000 entries, the last size that is not trimmed. Ten numbers are
  // recorded before it: 2 and 10 to 18.
  for (uint64_t pn = 100; f.m.recorded_packets() < 1000; ++pn)
    f.m.RecordSentPacket(QuicPacketNumber(pn), ENCRYPTION_FORWARD_SECURE, SEND_TO_WRITER);
  EXPECT_GT(1000u, before);
  // One more entry at the limit drops the lowest 250 first, so 750 remain and the new one makes
  // 751.
  f.m.RecordSentPacket(QuicPacketNumber(5000), ENCRYPTION_FORWARD_SECURE, SEND_TO_WRITER);
  EXPECT_EQ(f.m.recorded_packets(), 751u);
  EXPECT_FALSE(f.m.RecordedKind(QuicPacketNumber(2), &k));  // among the lowest 250
}

// ---------------------------------------------------------------------------
// Kelpa packet creator

TEST(FecBufferPool, GrowsByBlocksAndReusesCells) {
  FecBufferPool pool(50);
  std::vector<FecBufferPool::Cell*> cells;
  for (int i = 0; i < 49; ++i) cells.push_back(pool.New());
  EXPECT_EQ(pool.blocks(), 1u);
  // The second block is added while the 50th cell is handed out, not when a 51st is asked for, so
  // a pool with 50 cells per block already has two blocks here.
  cells.push_back(pool.New());  // the 50th
  EXPECT_EQ(pool.blocks(), 2u);
  pool.Delete(cells[7]);
  // A returned cell is handed out before a new one is used, so the very same address comes back.
  EXPECT_EQ(pool.New(), cells[7]);
  pool.Delete(nullptr);
}

struct FakeLink : KelpaCreatorLink {
  void ForwardSerializedPacket(SerializedPacket p) override { forwarded.push_back(p.packet_number.ToUint64()); }
  void SendSerializedPacket(SerializedPacket p) override {
    sent.push_back(p.packet_number.ToUint64());
    // The bytes are copied because the packet is gone when this call returns, while the test
    // decodes the packets much later.
    bytes.emplace_back(p.encrypted_buffer, p.encrypted_length);
  }
  // Looking at the next number does not use it up; only filling a header does. Code that asks
  // first and fills afterwards therefore sees the same number twice.
  QuicPacketNumber NextSendingPacketNumber() override { return QuicPacketNumber(next); }
  void FillPacketHeader(QuicPacketHeader* h) override {
    h->destination_connection_id = QuicConnectionId(reinterpret_cast<const uint8_t*>("12345678"), 8);
    h->packet_number = QuicPacketNumber(next++);
  }
  uint64_t next = 1;
  std::vector<uint64_t> forwarded, sent;
  std::vector<std::string> bytes;
};

struct RangeLog : FecRangeListener {
  void OnFecRange(QuicPacketNumber a, QuicPacketNumber b) override { ranges.emplace_back(a.ToUint64(), b.ToUint64()); }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

TEST(KelpaNfPacketCreator, ProtectsOnlyOneRttStreamPackets) {
  // The last four rows each change one condition of the protected case: the scheme, the stream
  // frame, the encryption level or the fate. Any one of them must be enough to send no FEC
  // packets.
  const struct { const char* name; uint8_t scheme; EncryptionLevel level; bool stream; SerializedPacketFate fate; size_t fec; } rows[] = {
      {"scheme 3", 3, ENCRYPTION_FORWARD_SECURE, true, SEND_TO_WRITER, 6},
      {"scheme 6", 6, ENCRYPTION_FORWARD_SECURE, true, SEND_TO_WRITER, 21},
      {"scheme 0", 0, ENCRYPTION_FORWARD_SECURE, true, SEND_TO_WRITER, 0},
      {"ack only", 3, ENCRYPTION_FORWARD_SECURE, false, SEND_TO_WRITER, 0},
      {"handshake level", 3, ENCRYPTION_HANDSHAKE, true, SEND_TO_WRITER, 0},
      {"coalesced", 3, ENCRYPTION_FORWARD_SECURE, true, COALESCE, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QuicFramer framer(ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8);
    // The null encrypter is installed for the level of the row, so the output stays readable and
    // only grows by a hash at the end.
    framer.SetEncrypter(r.level, std::make_unique<NullEncrypter>(Perspective::IS_CLIENT));
    FakeLink link;
    // The protected packet has number 20, so the FEC packets must take 21 onwards without a gap.
    link.next = 21;
    KelpaNfPacketCreator kelpa(&link, &framer);
    QuicConnectionStats stats;
    kelpa.SetStatistics(&stats);
    RangeLog ranges;
    kelpa.AddListener(&ranges);
    // A null listener has to be tolerated: later notices must still reach the real one.
    kelpa.AddListener(nullptr);
    kelpa.SetFecScheme(r.scheme, true);
    // A plaintext short-header packet number 20 with 600 bytes of "frames".
    char buffer[kMaxOutgoingPacketSize] = {};
    QuicPacketHeader header;
    header.destination_connection_id = QuicConnectionId(reinterpret_cast<const uint8_t*>("12345678"), 8);
    header.packet_number = QuicPacketNumber(20);
    QuicDataWriter w(sizeof buffer, buffer);
    ASSERT_TRUE(framer.AppendPacketHeader(header, &w, nullptr));
    std::memset(buffer + w.length(), 0x5a, 600);
    const size_t length = w.length() + 600;
    // The copy is taken before encryption, because the same buffer is then passed to the
    // interceptor and may no longer hold the plaintext.
    const std::string plaintext(buffer, length);
    SerializedPacket p;
    p.packet_number = header.packet_number;
    p.encryption_level = r.level;
    p.fate = r.fate;
    if (r.stream) {
      QuicStreamFrame sf;
      sf.stream_id = 4;
      // The creator has only the packet's list of retransmittable frames to tell that it carries
      // stream data; the 600 filler bytes say nothing about it.
      p.retransmittable_frames.push_back(QuicFrame(sf));
    }
    // This has to run before OnSerializedPacket, as it is the step at which the plaintext is
    // available. The packet itself is moved away only in the second call.
    const size_t encrypted = kelpa.SerializePacketInterceptor(p, header, length, buffer, sizeof buffer);
    ASSERT_GT(encrypted, length);
    kelpa.OnSerializedPacket(std::move(p));
    // The original packet is passed on once in every row, whether or not it gets FEC packets.
    EXPECT_EQ(link.forwarded, std::vector<uint64_t>{20});
    ASSERT_EQ(link.sent.size(), r.fec);
    EXPECT_EQ(stats.fec_frames_sent, r.fec);
    EXPECT_EQ(stats.fec_protected_packets_sent, r.fec ? 1u : 0u);
    if (r.fec == 0) {
      EXPECT_TRUE(ranges.ranges.empty());
      continue;
    }
    // The range includes both ends: 21 to 26 for the 6 records of scheme 3, and 21 to 41 for the
    // 21 of scheme 6.
    EXPECT_EQ(ranges.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{21, 20 + r.fec}}));
    for (size_t i = 0; i < r.fec; ++i) EXPECT_EQ(link.sent[i], 21 + i);
    // The FEC packets rebuild the plaintext of packet 20.
    QuicFramer rx(ParsedQuicVersionVector{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER, 8);
    FecVisitor v;
    rx.set_visitor(&v);
    // The table lives outside the loop because it has to gather records from several packets
    // before it can rebuild one.
    FecRecoveryTable table;
    std::string rebuilt;
    for (const std::string& b : link.bytes) {
      // Null protection: plaintext followed by its 12-byte hash.
      const std::string plain = b.substr(0, b.size() - 12);
      // Emptied for each packet, so the check below proves that every FEC packet carries exactly
      // one FEC frame.
      v.fec.clear();
      ASSERT_TRUE(rx.ProcessRebuiltPacket(plain.data(), plain.size()));
      ASSERT_EQ(v.fec.size(), 1u);
      const QuicFecFrame& f = v.fec[0];
      // The frame carries the policy and not the number of slices, so the receiver has to work the
      // count out before it can use the record. The payload is copied because the frame only
      // points into the packet.
      FecRecord rec{f.fec_payload_id, FecGroupCount(f.fec_policy), f.xor1, f.xor2,
                    std::vector<uint8_t>(f.payload.begin(), f.payload.end()), f.padding_len};
      EXPECT_EQ(rec.payload_id, 20u);
      uint64_t id;
      std::unique_ptr<char[]> out;
      size_t n;
      // The rebuild happens before all records have been fed, and later ones return false, so the
      // result is written once and stays as it is.
      if (table.Recover(rec, &id, &out, &n)) rebuilt.assign(out.get(), n);
    }
    // The payload id is the number of the protected packet, and what comes back is the entire
    // plaintext, header included, with the padding removed.
    EXPECT_EQ(rebuilt, plaintext);
    EXPECT_GT(stats.fec_bytes_sent, 0u);
  }
}

}  // namespace fec_test
}  // namespace quic
