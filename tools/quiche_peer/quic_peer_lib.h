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
#include "tls_server_handshaker.h"

namespace quic {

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
    std::string key_log_file;  // empty: none
    // PINGs after this much quiet once the handshake is done (zero: none).
    QuicTime::Delta keep_alive = QuicTime::Delta::Zero();
    // Answer each new Initial without a token with a Retry first.
    bool retry = false;
    // Tests: changes the parameters a connection sends.
    std::function<void(TransportParameters*)> edit_params;
  };

  QuicPeerServer(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory, QuicPacketWriter* writer);
  ~QuicPeerServer();
  bool Init(const Options& options, std::string* error);

  void ProcessPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer, const QuicReceivedPacket& packet);

  // A line for each event a test or a script waits for: "suite 0x…",
  // "early_data_reason N", "handshake confirmed".
  std::function<void(const std::string&)> on_line;
  // Every DATAGRAM payload, with the index of its connection's record.
  std::function<void(size_t, std::string_view)> on_message;
  const std::vector<QuicPeerRecord>& records() const { return records_; }
  // The newest connection (null before the first).
  QuicConnection* last_connection() const;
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
};

class QuicPeerClient : public QuicConnectionVisitorInterface {
 public:
  struct Options {
    std::string host = "localhost";
    uint16_t port = 443;
    QuicTagVector connection_options;
    uint64_t max_datagram_frame_size = 0;
    uint64_t stream_window = 0, session_window = 0;
    // Send a PING in 0-RTT when resuming with early data.
    bool send_early_ping = true;
  };

  // config outlives the client (it holds the verifier and session cache).
  QuicPeerClient(QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarm_factory, QuicPacketWriter* writer,
                 const QuicSocketAddress& self, const QuicSocketAddress& server, QuicCryptoClientConfig* config,
                 const Options& options);
  ~QuicPeerClient() override;
  // Sends the first flight; false when the handshake could not start.
  bool Connect();
  void ProcessPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer, const QuicReceivedPacket& packet) {
    connection_->ProcessUdpPacket(self, peer, packet);
  }

  QuicConnection* connection() const { return connection_.get(); }
  QuicCryptoClientStream* crypto_stream() const { return stream_.get(); }
  const QuicPeerRecord& record() const { return record_; }
  std::function<void()> on_confirmed;
  std::function<void()> on_closed;

 private:
  void OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) override;
  void OnHandshakeComplete() override;
  void OnHandshakeConfirmed() override;
  void OnZeroRttRejected() override { ++record_.zero_rtt_rejected; }
  void OnSessionTicketCached() override { ++record_.tickets_cached; }
  void OnKeyUpdate(KeyUpdateReason) override { ++record_.key_updates; }

  Options options_;
  QuicConfig config_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<QuicCryptoClientStream> stream_;
  QuicPeerRecord record_;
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
