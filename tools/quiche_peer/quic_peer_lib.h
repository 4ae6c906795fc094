// Our test server and test client on the kit, as a library: the programs
// quiche_peer and quiche_client run them over UDP, tests run them in one
// process.  Both record what they see for the caller.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/core/crypto/quic_crypto_client_config.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection.h"
#include "quic/core/quic_crypto_client_stream.h"
#include "quic/core/quic_session.h"
#include "timed_records.h"
#include "tls_server_handshaker.h"

namespace quic {

// What one stream brought.
struct QuicPeerStreamRecord {
  std::string data;          // kept unless the session keeps no stream data
  uint64_t bytes = 0;        // bytes read
  int fins = 0;              // times the end was delivered (once, when all is well)
  bool reset = false;        // the peer sent RESET_STREAM
  uint64_t reset_code = 0;
};

// What one connection saw, filled as it goes.
struct QuicPeerRecord {
  uint16_t suite = 0;
  std::string alpn;
  int early_data_reason = 0;
  bool resumed = false;
  bool handshake_complete = false;
  bool handshake_confirmed = false;
  bool closed = false;
  QuicErrorCode error = QUIC_NO_ERROR;
  uint64_t wire_error = 0;
  std::string details;
  ConnectionCloseSource source = ConnectionCloseSource::FROM_SELF;
  std::optional<TransportParameters> peer_params;
  int zero_rtt_rejected = 0;
  int tickets_cached = 0;
  int key_updates = 0;
  QuicTime started = QuicTime::Zero();
  QuicTime confirmed_at = QuicTime::Zero();
  uint64_t messages_received = 0;
  uint64_t message_bytes_received = 0;
  std::map<QuicStreamId, QuicPeerStreamRecord> streams;
  uint64_t streams_opened_by_peer = 0;
  int can_create_calls = 0;
  // FEC, filled when the connection closes: packets rebuilt from FEC
  // records, and how many payload ids of records had a packet that neither
  // arrived nor was rebuilt.
  uint64_t fec_protected_packets_restored = 0;
  uint64_t fec_unrestored_packets = 0;
};

// The session both programs run: it records streams and datagrams into a
// QuicPeerRecord and, as a server, echoes them.  A bidirectional stream
// whose first line is a command is served instead of echoed:
//   "KXCMD reset CODE\n"        resets the stream with CODE;
//   "KXCMD open N BYTES\n"      opens N streams towards the client, each
//                                with BYTES bytes and the fin;
//   "KXCMD openuni N BYTES\n"   the same with unidirectional streams;
//   "KXCMD close CODE\n"        closes the connection with the QUIC error
//                                CODE (0: no error);
// the rest of such a stream is echoed as usual.
class QuicPeerSession : public QuicSession {
 public:
  struct Settings {
    bool echo_streams = false;
    bool echo_datagrams = false;
    bool commands = false;
    bool keep_stream_data = true;
  };
  QuicPeerSession(QuicConnection* connection, QuicConfig* config, std::function<QuicPeerRecord&()> record,
                  const Settings& settings);
  ~QuicPeerSession() override;

  void set_crypto_stream(QuicCryptoStream* stream) { crypto_stream_ = stream; }
  QuicCryptoStream* GetMutableCryptoStream() override { return crypto_stream_; }
  const QuicCryptoStream* GetCryptoStream() const override { return crypto_stream_; }

  // Opens a bidirectional (or unidirectional) stream and writes data (and
  // the fin); kInvalidStreamId when the peer's stream limit is reached.
  QuicStreamId OpenStream(std::string_view data, bool fin, bool unidirectional = false);
  // Writes more on an open stream; false when it is gone.
  bool WriteStream(QuicStreamId id, std::string_view data, bool fin);
  bool WriteOwnedStreamData(QuicStreamId id, std::string&& data, bool fin);
  // Whether an open stream's unsent data is low enough to take more.
  bool StreamTakesData(QuicStreamId id) const;
  // Whether the stream is open and may still be written.
  bool StreamWritable(QuicStreamId id) const;
  bool ResetStream(QuicStreamId id, uint64_t code);
  // Opens `count` streams towards the peer, each with `bytes` bytes and the fin.
  void OpenStreamsWithData(uint64_t count, uint64_t bytes, bool unidirectional = false);

  std::function<void(const std::string&)> on_line;
  std::function<void()> on_confirmed;
  std::function<void()> on_closed;
  std::function<void(std::string_view)> on_message;
  // A stream's data and fin, as they arrive.
  std::function<void(QuicStreamId, const QuicPeerStreamRecord&)> on_stream;
  // When set, streams hand their bytes here instead (no echo, no
  // commands); the record counts bytes and fins only.
  std::function<void(QuicStreamId, std::string_view, bool fin)> on_stream_data;
  // Each whole record of a timed stream (timed_records.h).
  std::function<void(QuicStreamId, const TimedRecord&)> on_timed_record;
  std::function<void()> on_handshake_complete;
  // A stream of ours has sent what it held and can take more.
  std::function<void(QuicStreamId)> on_stream_writable;
  // When set and it returns a stream, a peer's new stream is that one.
  std::function<std::unique_ptr<QuicStream>(QuicStreamId)> incoming_stream_factory;

  using QuicSession::OnConnectionClosed;
  void OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) override;
  void OnHandshakeComplete() override;
  void OnHandshakeConfirmed() override;
  void OnZeroRttRejected() override;
  void OnSessionTicketCached() override { ++record().tickets_cached; }
  void OnKeyUpdate(KeyUpdateReason) override;
  void OnMessageReceived(std::string_view message) override;
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnCanCreateNewOutgoingStream(bool) override { ++record().can_create_calls; }
  QuicPeerRecord& record() { return record_(); }
  const Settings& settings() const { return settings_; }

 protected:
  QuicStream* CreateIncomingStream(QuicStreamId id) override;

 private:
  class Stream;
  void Line(const std::string& line) {
    if (on_line) on_line(line);
  }
  std::function<QuicPeerRecord&()> record_;
  Settings settings_;
  QuicCryptoStream* crypto_stream_ = nullptr;
};


class QuicPeerServer {
 public:
  struct Options {
    std::string cert_file, key_file;
    std::vector<std::string> alpns{"h3"};
    // accept: tickets allow 0-RTT and offered 0-RTT is taken; reject:
    // tickets allow it but each connection refuses it; off: no 0-RTT.
    enum class EarlyData { kAccept, kReject, kOff } early_data = EarlyData::kAccept;
    QuicTagVector connection_options;
    uint64_t max_datagram_frame_size = 0;
    uint64_t stream_window = 0, session_window = 0;
    // Streams the client may open (0: the kit's default of 100).
    uint64_t max_bidi_streams = 0, max_uni_streams = 0;
    bool echo_streams = true;
    bool echo_datagrams = false;
    bool keep_stream_data = true;
    // Serves the files of this folder over HTTP/3 (streams are not echoed).
    std::string htdocs;
    std::string key_log_file;  // empty: none
    // PINGs after this much quiet once the handshake is done (zero: none).
    QuicTime::Delta keep_alive = QuicTime::Delta::Zero();
    // Answer each new Initial without a token with a Retry first.
    bool retry = false;
    // Tests: changes the parameters a connection sends.
    std::function<void(TransportParameters*)> edit_params;
    // Controller type of every connection (-1: the kit's choice).
    int congestion_control = -1;
    // Tests: a lowered confidentiality limit of the 1-RTT keys (0: the
    // suite's), and at most this many of our ids active (1: no spare id
    // for a client's new path; 0: the kit's default).
    uint64_t confidentiality_limit = 0;
    uint64_t connection_ids = 0;
    // The system's mode without a handshake: a short-header packet for an
    // unknown id opens a connection under these keys (suite 0: clear text).
    struct CallerKeys {
      bool enabled = false;
      uint32_t suite = 0;
      std::string client_secret, server_secret;
      QuicConnectionId client_id;
    } caller_keys;
  };

  QuicPeerServer(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory, QuicPacketWriter* writer);
  ~QuicPeerServer();
  bool Init(const Options& options, std::string* error);

  void ProcessPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer, const QuicReceivedPacket& packet);
  // Between these, what the connections write in answer to the packets read
  // is held by a batch writer and sent at the end, in one go per connection.
  void BeginReadBatch() { read_batch_ = true; }
  void EndReadBatch();

  // A line for each event a test or a script waits for: "suite 0x…",
  // "early_data_reason N", "handshake confirmed".
  std::function<void(const std::string&)> on_line;
  // Every DATAGRAM payload, with the index of its connection's record.
  std::function<void(size_t, std::string_view)> on_message;
  // Each whole record of a timed stream, with the index of its connection's record.
  std::function<void(size_t, QuicStreamId, const TimedRecord&)> on_timed_record;
  // Each new connection's session, with the index of its record, before
  // its first packet.
  std::function<void(size_t, QuicPeerSession*)> on_session;
  // The session of the newest connection (null before the first).
  QuicPeerSession* last_session() const;
  const std::vector<QuicPeerRecord>& records() const { return records_; }
  // The newest connection (null before the first).
  QuicConnection* last_connection() const;
  // Every connection not yet freed, oldest first.
  std::vector<QuicConnection*> connections() const;
  size_t open_connections() const;
  // Closed connections are freed here, not inside their own callbacks.
  void CleanUp();

 private:
  class Session;
  void SendRetry(const QuicSocketAddress& self, const QuicSocketAddress& peer, const QuicConnectionId& odcid,
                 const QuicConnectionId& client_id);
  QuicConnectionHelperInterface* helper_;
  QuicAlarmFactory* alarm_factory_;
  QuicPacketWriter* writer_;
  Options options_;
  bssl::UniquePtr<SSL_CTX> ctx_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::map<QuicConnectionId, Session*> by_id_;
  std::vector<QuicPeerRecord> records_;
  // Declared after sessions_: released before any connection goes.
  bool read_batch_ = false;
  std::vector<std::unique_ptr<QuicConnection::ScopedPacketFlusher>> batch_flushers_;
  std::vector<QuicConnection*> batched_;
  void HoldWrites(QuicConnection* connection);
};

class QuicPeerClient {
 public:
  struct Options {
    std::string host = "localhost";
    uint16_t port = 443;
    QuicTagVector connection_options;
    uint64_t max_datagram_frame_size = 0;
    uint64_t stream_window = 0, session_window = 0;
    // Streams the server may open (0: the kit's default of 100).
    uint64_t max_bidi_streams = 0, max_uni_streams = 0;
    bool keep_stream_data = true;
    // Send a PING in 0-RTT when resuming with early data.
    bool send_early_ping = true;
    // Tests: changes the configuration before the connection takes it.
    std::function<void(QuicConfig*)> edit_config;
    // Controller type of the connection (-1: the kit's choice).
    int congestion_control = -1;
  };

  // config outlives the client (it holds the verifier and session cache).
  QuicPeerClient(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory, QuicPacketWriter* writer,
                 const QuicSocketAddress& self, const QuicSocketAddress& server, QuicCryptoClientConfig* config,
                 const Options& options);
  ~QuicPeerClient();
  // Sends the first flight; false when the handshake could not start.
  bool Connect();
  void ProcessPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer, const QuicReceivedPacket& packet) {
    connection_->ProcessUdpPacket(self, peer, packet);
  }

  QuicConnection* connection() const { return connection_.get(); }
  QuicCryptoClientStream* crypto_stream() const { return stream_.get(); }
  QuicPeerSession* session() const { return session_.get(); }
  const QuicConfig& config() const { return config_; }
  const QuicPeerRecord& record() const { return record_; }
  std::function<void()> on_confirmed;
  std::function<void()> on_closed;

 private:
  Options options_;
  QuicConfig config_;
  QuicPeerRecord record_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<QuicCryptoClientStream> stream_;
  std::unique_ptr<QuicPeerSession> session_;
};

// Connection ids of 8 random bytes.
QuicConnectionId RandomServerConnectionId();

}  // namespace quic

namespace quic {

// Checks a server's chain against the CA certificates of a PEM file (or
// the system's when no file is given) and the host name: a DNS name, or an
// IP literal against the certificate's IP addresses.
class QuicCaVerifier : public ProofVerifier {
 public:
  // False with *error when the file gives no certificate.
  bool Load(const std::string& ca_file, std::string* error);
  QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                              const std::string&, const std::vector<std::string>&, const std::string&,
                              const std::string&, const ProofVerifyContext*, std::string* error,
                              std::unique_ptr<ProofVerifyDetails>*, std::unique_ptr<ProofVerifierCallback>) override;
  QuicAsyncStatus VerifyCertChain(const std::string& hostname, uint16_t port, const std::vector<std::string>& certs,
                                  const std::string& ocsp, const std::string& sct, const ProofVerifyContext* context,
                                  std::string* error, std::unique_ptr<ProofVerifyDetails>* details, uint8_t* alert,
                                  std::unique_ptr<ProofVerifierCallback> callback) override;
  std::unique_ptr<ProofVerifyContext> CreateDefaultContext() override { return nullptr; }

 private:
  bssl::UniquePtr<X509_STORE> store_;
};

// A session cache kept in a file: the newest ticket and the server's
// transport parameters, read at start and written on every new ticket.
class QuicFileSessionCache : public test::SimpleSessionCache {
 public:
  explicit QuicFileSessionCache(std::string path) : path_(std::move(path)) {}
  // Reads the file for server_id; a missing file is an empty cache, a
  // damaged one is reported and ignored.
  bool Load(const QuicServerId& server_id, const SSL_CTX* ctx, std::string* error);
  void AddSession(const QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                  const TransportParameters& params, const ApplicationState* application_state) override;
  bool write_failed() const { return write_failed_; }

 private:
  std::string path_;
  bool loading_ = false;
  bool write_failed_ = false;
};

}  // namespace quic
