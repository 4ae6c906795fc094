/*
 * Converts transport parameters between the TransportParameters struct and their wire form, a run
 * of id, length and body entries, and checks, compares and describes them. The integer parameters
 * are driven by one table, kIntParams, which the comparison, the range check, the description, the
 * writer and the parser all walk; the others are coded by hand. AreValid stands on both paths: the
 * writer calls it before encoding and the parser after decoding. Both build their result locally
 * and touch the caller's output only on success.
 */
#include "quic/core/crypto/transport_parameters.h"

#include <cstring>
#include <set>

#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"

namespace quic {
namespace {

// A stream ID spends its two low bits on the stream type, so 2^60 streams of one type use up the
// 62 bits a varint can carry: 4 * 2^60 = 2^62.
constexpr uint64_t kMaxStreamsLimit = uint64_t{1} << 60;
constexpr size_t kResetTokenLength = 16;

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Varint parameters and their protocol defaults, so the writer can leave
// out values equal to the default.
struct IntParam {
  TransportParameterId id;
  const char* name;
  uint64_t TransportParameters::*field;
  // Must equal the member's initializer in TransportParameters. The writer omits a value equal to
  // this one and the parser then leaves the initializer in place, so a mismatch would change the
  // value in transit.
  uint64_t default_value;
};

// A row here gives an integer parameter its comparison, 2^62-1 check, description and both codec
// directions; tighter limits go in AreValid. Row order is also the order on the wire and in
// Describe.
const IntParam kIntParams[] = {
    {kMaxIdleTimeout, "max_idle_timeout", &TransportParameters::max_idle_timeout_ms, 0},
    {kMaxUdpPayloadSize, "max_udp_payload_size", &TransportParameters::max_udp_payload_size, 65527},
    {kInitialMaxData, "initial_max_data", &TransportParameters::initial_max_data, 0},
    {kInitialMaxStreamDataBidiLocal, "initial_max_stream_data_bidi_local",
     &TransportParameters::initial_max_stream_data_bidi_local, 0},
    {kInitialMaxStreamDataBidiRemote, "initial_max_stream_data_bidi_remote",
     &TransportParameters::initial_max_stream_data_bidi_remote, 0},
    {kInitialMaxStreamDataUni, "initial_max_stream_data_uni",
     &TransportParameters::initial_max_stream_data_uni, 0},
    {kInitialMaxStreamsBidi, "initial_max_streams_bidi", &TransportParameters::initial_max_streams_bidi, 0},
    {kInitialMaxStreamsUni, "initial_max_streams_uni", &TransportParameters::initial_max_streams_uni, 0},
    {kAckDelayExponent, "ack_delay_exponent", &TransportParameters::ack_delay_exponent, 3},
    {kMaxAckDelay, "max_ack_delay", &TransportParameters::max_ack_delay, 25},
    {kActiveConnectionIdLimit, "active_connection_id_limit",
     &TransportParameters::active_connection_id_limit, 2},
    {kMaxDatagramFrameSize, "max_datagram_frame_size", &TransportParameters::max_datagram_frame_size, 0},
};

bool WriteParam(QuicDataWriter& w, uint64_t id, std::string_view body) {
  return w.WriteVarInt62(id) && w.WriteStringPieceVarInt62(body);
}

// An absent ID writes nothing and counts as success, while a present ID of length zero is written
// with an empty body, so the receiver can tell the two apart.
bool WriteCidParam(QuicDataWriter& w, uint64_t id, const std::optional<QuicConnectionId>& cid) {
  if (!cid) return true;
  return WriteParam(w, id, std::string_view(cid->data(), cid->length()));
}

// The length is checked before the cast to uint8_t, which would otherwise turn a 256-byte body
// into length 0. An empty body gives an empty ID, not an absent one.
bool ReadCid(std::string_view body, std::optional<QuicConnectionId>* out) {
  if (body.size() > kQuicMaxConnectionIdLength) return false;
  *out = QuicConnectionId(body.data(), static_cast<uint8_t>(body.size()));
  return true;
}

}  // namespace

bool TransportParameters::PreferredAddress::operator==(const PreferredAddress& o) const {
  return std::memcmp(ipv4_address, o.ipv4_address, 4) == 0 && ipv4_port == o.ipv4_port &&
         std::memcmp(ipv6_address, o.ipv6_address, 16) == 0 && ipv6_port == o.ipv6_port &&
         connection_id == o.connection_id && stateless_reset_token == o.stateless_reset_token;
}

// The perspective counts, so equal values from a client and a server compare unequal. Absent and
// present-but-empty optionals differ too, and connection options must match in order.
bool TransportParameters::operator==(const TransportParameters& o) const {
  for (const IntParam& p : kIntParams)
    if (this->*p.field != o.*p.field) return false;
  return perspective == o.perspective &&
         original_destination_connection_id == o.original_destination_connection_id &&
         stateless_reset_token == o.stateless_reset_token &&
         disable_active_migration == o.disable_active_migration &&
         preferred_address == o.preferred_address &&
         initial_source_connection_id == o.initial_source_connection_id &&
         retry_source_connection_id == o.retry_source_connection_id &&
         connection_options == o.connection_options;
}

// Stops at the first failed check and puts its text in *error, which must not be null. It tests
// values and who may send them, not whether a parameter is missing.
bool TransportParameters::AreValid(std::string* error) const {
  auto fail = [&](const char* what) {
    *error = what;
    return false;
  };
  if (perspective == Perspective::IS_CLIENT) {
    if (original_destination_connection_id) return fail("client sent original_destination_connection_id");
    if (!stateless_reset_token.empty()) return fail("client sent stateless_reset_token");
    if (preferred_address) return fail("client sent preferred_address");
    if (retry_source_connection_id) return fail("client sent retry_source_connection_id");
  }
  if (!stateless_reset_token.empty() && stateless_reset_token.size() != kResetTokenLength)
    return fail("stateless_reset_token is not 16 bytes");
  if (max_udp_payload_size < 1200) return fail("max_udp_payload_size below 1200");
  if (ack_delay_exponent > 20) return fail("ack_delay_exponent above 20");
  if (max_ack_delay >= (uint64_t{1} << 14)) return fail("max_ack_delay of 2^14 or more");
  if (active_connection_id_limit < 2) return fail("active_connection_id_limit below 2");
  if (initial_max_streams_bidi > kMaxStreamsLimit) return fail("initial_max_streams_bidi above 2^60");
  if (initial_max_streams_uni > kMaxStreamsLimit) return fail("initial_max_streams_uni above 2^60");
  if (preferred_address) {
    if (preferred_address->connection_id.IsEmpty()) return fail("preferred_address with an empty connection id");
    if (preferred_address->stateless_reset_token.size() != kResetTokenLength)
      return fail("preferred_address reset token is not 16 bytes");
  }
  // Values read by ReadVarInt62 fit already; this catches fields set locally that a varint could
  // not encode.
  for (const IntParam& p : kIntParams)
    if (this->*p.field >= (uint64_t{1} << 62)) return fail("value above 2^62-1");
  return true;
}

// Integers are listed even at their defaults, so the output does not show whether they were sent.
// Of a preferred address only the connection ID appears.
std::vector<std::pair<std::string, std::string>> TransportParameters::Describe() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto cid = [&](const char* name, const std::optional<QuicConnectionId>& c) {
    if (c) out.emplace_back(name, c->IsEmpty() ? std::string("(empty)") : c->ToString());
  };
  cid("original_destination_connection_id", original_destination_connection_id);
  for (const IntParam& p : kIntParams) out.emplace_back(p.name, std::to_string(this->*p.field));
  if (!stateless_reset_token.empty()) out.emplace_back("stateless_reset_token", Hex(stateless_reset_token));
  if (disable_active_migration) out.emplace_back("disable_active_migration", "1");
  if (preferred_address) out.emplace_back("preferred_address", preferred_address->connection_id.ToString());
  cid("initial_source_connection_id", initial_source_connection_id);
  cid("retry_source_connection_id", retry_source_connection_id);
  if (connection_options) {
    std::string tags;
    for (QuicTag t : *connection_options) tags += (tags.empty() ? "" : ",") + QuicTagToString(t);
    out.emplace_back("connection_options", tags.empty() ? std::string("(none)") : tags);
  }
  return out;
}

// The reason for a refusal is dropped; a caller that wants it must call AreValid itself. Once a
// write fails, for instance because the 4096 bytes run out, ok skips the later ones and *out stays
// untouched.
bool SerializeTransportParameters(const TransportParameters& in, std::vector<uint8_t>* out) {
  std::string error;
  if (!in.AreValid(&error)) return false;
  std::vector<uint8_t> buf(4096);
  QuicDataWriter w(buf.size(), reinterpret_cast<char*>(buf.data()));
  bool ok = WriteCidParam(w, kOriginalDestinationConnectionId, in.original_destination_connection_id);
  for (const IntParam& p : kIntParams) {
    uint64_t v = in.*p.field;
    if (v == p.default_value) continue;
    // Eight bytes hold the longest varint. An idle timeout of 30000 is above 16383 and takes four,
    // 80 00 75 30, so the whole entry is 01 04 80 00 75 30.
    char tmp[8];
    QuicDataWriter vw(sizeof tmp, tmp);
    ok = ok && vw.WriteVarInt62(v) && WriteParam(w, p.id, std::string_view(tmp, vw.length()));
  }
  if (!in.stateless_reset_token.empty())
    ok = ok && WriteParam(w, kStatelessResetToken, in.stateless_reset_token);
  if (in.disable_active_migration) ok = ok && WriteParam(w, kDisableActiveMigration, {});
  if (in.preferred_address) {
    const auto& pa = *in.preferred_address;
    // With a 20-byte connection ID the body is 4 + 2 + 16 + 2 + 1 + 20 + 16 = 61 bytes, so it
    // fits.
    char tmp[64];
    QuicDataWriter pw(sizeof tmp, tmp);
    ok = ok && pw.WriteBytes(pa.ipv4_address, 4) && pw.WriteUInt16(pa.ipv4_port) &&
         pw.WriteBytes(pa.ipv6_address, 16) && pw.WriteUInt16(pa.ipv6_port) &&
         pw.WriteLengthPrefixedConnectionId(pa.connection_id) &&
         pw.WriteStringPiece(pa.stateless_reset_token) &&
         WriteParam(w, kPreferredAddress, std::string_view(tmp, pw.length()));
  }
  ok = ok && WriteCidParam(w, kInitialSourceConnectionId, in.initial_source_connection_id);
  ok = ok && WriteCidParam(w, kRetrySourceConnectionId, in.retry_source_connection_id);
  if (in.connection_options) {
    std::string tags;
    for (QuicTag t : *in.connection_options) {
      char b[4];
      QuicDataWriter tw(4, b);
      tw.WriteTag(t);
      tags.append(b, 4);
    }
    ok = ok && WriteParam(w, kKitConnectionOptions, tags);
  }
  if (!ok) return false;
  out->assign(buf.begin(), buf.begin() + w.length());
  return true;
}

// Fills a local struct that starts at the defaults, so an omitted parameter keeps its default and
// a zero-length input is accepted. On failure *out keeps its old contents.
bool ParseTransportParameters(Perspective sender, const uint8_t* data, size_t len,
                              TransportParameters* out, std::string* error) {
  TransportParameters tp;
  tp.perspective = sender;
  std::set<uint64_t> seen;
  QuicDataReader r(reinterpret_cast<const char*>(data), len);
  while (!r.IsDoneReading()) {
    uint64_t id;
    std::string_view body;
    if (!r.ReadVarInt62(&id) || !r.ReadStringPieceVarInt62(&body)) {
      *error = "truncated transport parameter";
      return false;
    }
    // Unknown ids are recorded too, so repeating even an ignored parameter fails the parse.
    if (!seen.insert(id).second) {
      *error = "repeated transport parameter " + std::to_string(id);
      return false;
    }
    QuicDataReader b(body);
    bool ok = true;
    const IntParam* ip = nullptr;
    for (const IntParam& p : kIntParams)
      if (p.id == id) ip = &p;
    if (ip) {
      // The varint must fill the body exactly: a body of 01 00 for ack_delay_exponent reads 1,
      // leaves a byte over and is malformed.
      ok = b.ReadVarInt62(&(tp.*ip->field)) && b.IsDoneReading();
      if (!ok) {
        *error = std::string("malformed ") + ip->name;
        return false;
      }
      continue;
    }
    switch (id) {
      case kOriginalDestinationConnectionId:
        ok = ReadCid(body, &tp.original_destination_connection_id);
        break;
      case kInitialSourceConnectionId:
        ok = ReadCid(body, &tp.initial_source_connection_id);
        break;
      case kRetrySourceConnectionId:
        ok = ReadCid(body, &tp.retry_source_connection_id);
        break;
      case kStatelessResetToken:
        // The length has to be tested here, because AreValid would take an empty token for an
        // absent one.
        ok = body.size() == kResetTokenLength;
        tp.stateless_reset_token = std::string(body);
        break;
      case kDisableActiveMigration:
        ok = body.empty();
        tp.disable_active_migration = true;
        break;
      case kPreferredAddress: {
        TransportParameters::PreferredAddress pa;
        std::string_view token;
        // The token comes last without a length of its own, and nothing may follow it.
        ok = b.ReadBytes(pa.ipv4_address, 4) && b.ReadUInt16(&pa.ipv4_port) &&
             b.ReadBytes(pa.ipv6_address, 16) && b.ReadUInt16(&pa.ipv6_port) &&
             b.ReadLengthPrefixedConnectionId(&pa.connection_id) &&
             b.ReadStringPiece(&token, kResetTokenLength) && b.IsDoneReading();
        pa.stateless_reset_token = std::string(token);
        tp.preferred_address = pa;
        break;
      }
      case kKitConnectionOptions: {
        // Each tag is four bytes, so an 8-byte body gives two tags and a 6-byte one fails before
        // any is read.
        ok = body.size() % 4 == 0;
        QuicTagVector tags;
        QuicTag t;
        while (ok && !b.IsDoneReading() && b.ReadTag(&t)) tags.push_back(t);
        tp.connection_options = tags;
        break;
      }
      default:
        break;  // unknown parameters are ignored
    }
    if (!ok) {
      *error = "malformed transport parameter " + std::to_string(id);
      return false;
    }
  }
  if (!tp.AreValid(error)) return false;
  *out = std::move(tp);
  return true;
}

}  // namespace quic
