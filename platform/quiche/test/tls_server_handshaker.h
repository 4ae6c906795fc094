// The server side of the TLS handshake, for tests, benchmarks and our test
// peer only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/crypto/tls_handshaker.h"
#include "quic/core/quic_crypto_stream.h"

namespace quic {
namespace test {

class TlsServerHandshaker : public TlsHandshaker {
 public:
  // params are sent to the client; the context comes from CreateSslCtx.
  // reject_early_data: tickets stay early-data capable, but 0-RTT offered on
  // this connection is refused (its early-data context is its own).
  TlsServerHandshaker(SSL_CTX* ctx, const TransportParameters& params, Delegate* delegate,
                      bool reject_early_data = false);

  // A server context with the PEM chain and key, the ALPNs it accepts (the
  // first of the client's list that it knows wins) and 0-RTT on or off.
  // Null with *error set when the files do not load.
  static bssl::UniquePtr<SSL_CTX> CreateSslCtx(const std::string& cert_file, const std::string& key_file,
                                               std::vector<std::string> alpns, bool accept_early_data,
                                               std::string* error);
};

// The server's crypto stream over TlsServerHandshaker.
class QuicCryptoServerStream : public QuicCryptoStream {
 public:
  QuicCryptoServerStream(SSL_CTX* ctx, const TransportParameters& params, Delegate* session,
                         bool reject_early_data = false)
      : QuicCryptoStream(session),
        handshaker_(std::make_unique<TlsServerHandshaker>(ctx, params, this, reject_early_data)) {}
  TlsHandshaker* tls_handshaker() const override { return handshaker_.get(); }

 private:
  std::unique_ptr<TlsServerHandshaker> handshaker_;
};

// A session cache for tests and tools: per server the newest entry with up
// to two sessions, each handed out once.
class SimpleSessionCache : public SessionCache {
 public:
  void AddSession(const QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                  const TransportParameters& params, const ApplicationState* application_state) override;
  std::unique_ptr<QuicResumptionState> TakeResumptionState(const QuicServerId& server_id, QuicWallTime now,
                                                           const SSL_CTX* ctx) override;
  void DropEarlyData(const QuicServerId& server_id) override;
  const TransportParameters* PeekTransportParams(const QuicServerId& server_id) override;
  const ApplicationState* PeekApplicationState(const QuicServerId& server_id) override;
  SSL_SESSION* PeekTlsSession(const QuicServerId& server_id) override;

  int adds = 0;
  int drops = 0;

 private:
  struct Entry {
    TransportParameters params;
    std::unique_ptr<ApplicationState> application_state;
    std::vector<bssl::UniquePtr<SSL_SESSION>> sessions;  // newest last
  };
  std::map<QuicServerId, Entry> entries_;
};

// Writes every TLS secret of handshakes on ctx to path, in the NSS key-log
// format.  Test builds only.
bool EnableKeyLog(SSL_CTX* ctx, const std::string& path);

}  // namespace test
}  // namespace quic
