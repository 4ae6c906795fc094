// Transport parameters and the configuration that fills and reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "quic/core/crypto/transport_parameters.h"
#include "quic/core/quic_config.h"

namespace quic {
namespace {

// Builds transport parameters, takes them through their wire form and checks what a configuration
// makes of the result. Parameters are serialized to a byte vector and parsed under the rules for
// the side that sent them; a config fills the structure on one end and processes it on the other.
// The malformed inputs are written by hand as id, length and body, with ids and lengths as
// variable-length integers. Failures must leave the target as it was, which the tests check with
// preset or default values.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// A server's set with distinctive values, some at the edge of what the parser accepts, so that the
// round trip also proves those edges legal.
TransportParameters ServerParams() {
  TransportParameters p;
  p.perspective = Perspective::IS_SERVER;
  p.original_destination_connection_id = TestConnectionId(0x1122);
  p.initial_source_connection_id = TestConnectionId(7);
  p.retry_source_connection_id = TestConnectionId(9);
  p.max_idle_timeout_ms = 30000;
  // Exactly 16 bytes, the fixed size of a reset token; the bad-input test shows a shorter one
  // refused.
  p.stateless_reset_token = std::string(16, '\x5a');
  p.max_udp_payload_size = 1472;
  p.initial_max_data = 15 * 1024 * 1024;
  p.initial_max_stream_data_bidi_local = 6 * 1024 * 1024;
  p.initial_max_stream_data_bidi_remote = 6 * 1024 * 1024;
  p.initial_max_stream_data_uni = 1 << 20;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  // 20 is the highest exponent accepted, and the delay below, 16383, is the last value under 2^14.
  p.ack_delay_exponent = 20;
  p.max_ack_delay = (1 << 14) - 1;
  p.disable_active_migration = true;
  TransportParameters::PreferredAddress pa;
  pa.ipv4_address[0] = 127;
  pa.ipv4_address[3] = 1;
  pa.ipv4_port = 4433;
  pa.ipv6_address[15] = 1;
  pa.ipv6_port = 4434;
  pa.connection_id = TestConnectionId(0xabc);
  pa.stateless_reset_token = std::string(16, '\x01');
  p.preferred_address = pa;
  p.active_connection_id_limit = 8;
  p.max_datagram_frame_size = 65535;
  p.connection_options = QuicTagVector{MakeQuicTag('O', 'V', '0', '1'), MakeQuicTag('R', 'A', 'C', 'K')};
  return p;
}

TEST(TransportParameters, EveryParameterRoundTrips) {
  for (bool server : {true, false}) {
    TransportParameters p = ServerParams();
    // Drops the values only a server may send. The parser refuses a client that sends, for
    // example, an original connection id or a reset token.
    if (!server) {
      p.perspective = Perspective::IS_CLIENT;
      p.original_destination_connection_id.reset();
      p.retry_source_connection_id.reset();
      p.stateless_reset_token.clear();
      p.preferred_address.reset();
      // Present but empty is different from absent, and the comparison after parsing relies on
      // that difference surviving.
      p.initial_source_connection_id = EmptyQuicConnectionId();  // zero-length ids are legal
    }
    std::vector<uint8_t> wire;
    ASSERT_TRUE(SerializeTransportParameters(p, &wire));
    TransportParameters back;
    std::string error;
    ASSERT_TRUE(ParseTransportParameters(p.perspective, wire.data(), wire.size(), &back, &error)) << error;
    EXPECT_EQ(back, p);
    // Equality sees every field.
    back.max_datagram_frame_size = 1;
    EXPECT_NE(back, p);
  }
}

TEST(TransportParameters, DefaultsAreNotWrittenAndUnknownIdsAreIgnored) {
  TransportParameters p;
  std::vector<uint8_t> wire;
  ASSERT_TRUE(SerializeTransportParameters(p, &wire));
  // A default-constructed set takes no bytes at all, since the receiver assumes the same defaults
  // for what is absent.
  EXPECT_TRUE(wire.empty());
  // A grease id (31*2+27 = 89) and the kit's own options id in front of one value.
  auto in = Bytes({0x40, 89, 2, 0xaa, 0xbb, 0x04, 0x02, 0x44, 0x00});
  TransportParameters back;
  std::string error;
  ASSERT_TRUE(ParseTransportParameters(Perspective::IS_CLIENT, in.data(), in.size(), &back, &error)) << error;
  // The bytes 44 00 are a two-byte integer: without the 01 prefix they leave 0x0400, or 1024.
  // Reading it correctly also shows that the unknown parameter before it was skipped by its
  // length.
  EXPECT_EQ(back.initial_max_data, 0x400u);
  EXPECT_FALSE(back.connection_options.has_value());
}

TEST(TransportParameters, BadInputIsRefusedWithADetail) {
  struct Case {
    const char* name;
    // The side that sent the bytes, which selects the rules: a reset token is legal from a server
    // and an error from a client.
    Perspective sender;
    std::vector<uint8_t> wire;
    // A piece of the expected error text, so that an input refused for the wrong reason fails the
    // test.
    const char* detail;
  };
  // The limits are missed by the smallest step: 44 af decodes to 1199, 80 00 40 00 to 16384, and
  // d0 followed by zeros and 01 to 2^60 + 1. The options case uses the four-byte id 80 4b 58 01
  // with a 3-byte body, while a tag takes 4.
  const Case cases[] = {
      {"truncated length", Perspective::IS_SERVER, Bytes({0x01, 0x05, 0x01}), "truncated"},
      {"repeated", Perspective::IS_SERVER, Bytes({0x01, 0x01, 0x05, 0x01, 0x01, 0x06}), "repeated"},
      {"varint longer than body", Perspective::IS_SERVER, Bytes({0x01, 0x01, 0x40}), "malformed max_idle"},
      {"trailing bytes in varint", Perspective::IS_SERVER, Bytes({0x04, 0x02, 0x01, 0x00}), "malformed initial_max_data"},
      {"client sends odcid", Perspective::IS_CLIENT, Bytes({0x00, 0x01, 0x01}), "client sent original"},
      {"client sends reset token", Perspective::IS_CLIENT,
       Bytes({0x02, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), "client sent stateless"},
      {"short reset token", Perspective::IS_SERVER, Bytes({0x02, 0x02, 1, 2}), "malformed"},
      {"udp payload below 1200", Perspective::IS_SERVER, Bytes({0x03, 0x02, 0x44, 0xaf}), "below 1200"},
      {"ack delay exponent 21", Perspective::IS_SERVER, Bytes({0x0a, 0x01, 21}), "above 20"},
      {"max ack delay 2^14", Perspective::IS_SERVER, Bytes({0x0b, 0x04, 0x80, 0x00, 0x40, 0x00}), "2^14"},
      {"cid limit 1", Perspective::IS_SERVER, Bytes({0x0e, 0x01, 0x01}), "below 2"},
      {"streams above 2^60", Perspective::IS_SERVER,
       Bytes({0x08, 0x08, 0xd0, 0, 0, 0, 0, 0, 0, 1}), "2^60"},
      {"migration flag with body", Perspective::IS_SERVER, Bytes({0x0c, 0x01, 0x00}), "malformed"},
      {"cid of 21 bytes", Perspective::IS_SERVER,
       Bytes({0x0f, 21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}), "malformed"},
      {"options not whole tags", Perspective::IS_CLIENT, Bytes({0x80, 0x4b, 0x58, 0x01, 0x03, 'O', 'V', '0'}), "malformed"},
      {"preferred address cut short", Perspective::IS_SERVER, Bytes({0x0d, 0x03, 127, 0, 0}), "malformed"},
  };
  for (const Case& c : cases) {
    TransportParameters out;
    // A marker that must survive the failed parse, even where a valid parameter comes before the
    // bad one, as in the repeated case.
    out.initial_max_data = 77;
    std::string error;
    EXPECT_FALSE(ParseTransportParameters(c.sender, c.wire.data(), c.wire.size(), &out, &error)) << c.name;
    EXPECT_NE(error.find(c.detail), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(out.initial_max_data, 77u) << c.name << " changed the output";
  }
}

TEST(QuicConfig, FillsAndProcessesTransportParameters) {
  QuicConfig client;
  EXPECT_EQ(client.max_time_before_crypto_handshake(), QuicTime::Delta::FromSeconds(10));
  EXPECT_EQ(client.max_idle_time_before_crypto_handshake(), QuicTime::Delta::FromSeconds(5));
  client.SetIdleNetworkTimeout(QuicTime::Delta::FromSeconds(12));
  client.SetInitialStreamFlowControlWindowToSend(6 * 1024 * 1024);
  client.SetInitialSessionFlowControlWindowToSend(100);  // raised to the minimum
  EXPECT_EQ(client.GetInitialSessionFlowControlWindowToSend(), kMinimumFlowControlSendWindow);
  client.SetMaxDatagramFrameSizeToSend(1400);
  client.SetConnectionOptionsToSend({MakeQuicTag('O', 'V', '0', '1')});
  // Adds to the list set just before and does not replace it; the server is later expected to hold
  // the same list as the client.
  client.AddConnectionOptionsToSend({MakeQuicTag('N', 'Q', 'P', 'L')});
  // These options are for the client's own use and are not sent, so the server must not find CLNT
  // further down.
  client.SetClientConnectionOptions({MakeQuicTag('C', 'L', 'N', 'T')});
  client.SetDisableConnectionMigration();
  client.SetInitialSourceConnectionIdToSend(TestConnectionId(3));
  client.SetOriginalConnectionIdToSend(TestConnectionId(4));  // a server's value: never sent by a client

  TransportParameters sent;
  client.FillTransportParameters(Perspective::IS_CLIENT, &sent);
  EXPECT_EQ(sent.max_udp_payload_size, 1472u);
  // The config holds a time delta and the wire carries milliseconds: 12 s becomes 12000.
  EXPECT_EQ(sent.max_idle_timeout_ms, 12000u);
  EXPECT_FALSE(sent.original_destination_connection_id.has_value());
  std::vector<uint8_t> wire;
  ASSERT_TRUE(SerializeTransportParameters(sent, &wire));

  TransportParameters got;
  std::string error;
  // The server gets the parsed copy and not the filled structure, so a value lost on the wire
  // would show in the checks below.
  ASSERT_TRUE(ParseTransportParameters(Perspective::IS_CLIENT, wire.data(), wire.size(), &got, &error));
  QuicConfig server;
  EXPECT_FALSE(server.negotiated());
  EXPECT_FALSE(server.HasReceivedConnectionOptions());
  ASSERT_EQ(server.ProcessTransportParameters(got, false, &error), QUIC_NO_ERROR) << error;
  EXPECT_TRUE(server.negotiated());
  // Covers order as well as content: OV01 first, then NQPL.
  EXPECT_EQ(server.ReceivedConnectionOptions(), client.SendConnectionOptions());
  EXPECT_TRUE(server.HasClientSentConnectionOption(MakeQuicTag('N', 'Q', 'P', 'L'), Perspective::IS_SERVER));
  EXPECT_FALSE(server.HasClientSentConnectionOption(MakeQuicTag('C', 'L', 'N', 'T'), Perspective::IS_SERVER));
  EXPECT_TRUE(server.PeerSupportsMessageFrames());
  // The 1400 set on the client, which is also what makes the server see datagram support.
  EXPECT_EQ(server.ReceivedMaxDatagramFrameSize(), 1400u);
  EXPECT_EQ(server.received_transport_parameters().initial_max_stream_data_bidi_local, 6u * 1024 * 1024);
  EXPECT_EQ(server.received_transport_parameters().initial_max_data, kMinimumFlowControlSendWindow);
  EXPECT_TRUE(server.received_transport_parameters().disable_active_migration);
  EXPECT_EQ(server.ReceivedIdleTimeout(), QuicTime::Delta::FromSeconds(12));

  // Remembered parameters of a resumption do not make the config negotiated.
  QuicConfig resumed;
  // The same parameters as before; only the second argument differs, marking them as remembered
  // from an earlier connection.
  ASSERT_EQ(resumed.ProcessTransportParameters(got, true, &error), QUIC_NO_ERROR);
  EXPECT_FALSE(resumed.negotiated());

  TransportParameters bad = got;
  // Set directly in the structure, past the parser's own check for values above 20, so the config
  // has to refuse it itself.
  bad.ack_delay_exponent = 30;
  QuicConfig refused;
  EXPECT_EQ(refused.ProcessTransportParameters(bad, false, &error), QUIC_TRANSPORT_PARAMETER_ERROR);
  EXPECT_FALSE(refused.negotiated());
  // The refused set offered 1400-byte datagrams; seeing no support here shows that a failed call
  // adopts nothing from it.
  EXPECT_FALSE(refused.PeerSupportsMessageFrames());
}

}  // namespace
}  // namespace quic
