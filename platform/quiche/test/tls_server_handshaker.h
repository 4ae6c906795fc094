// The server side of the TLS handshake, for tests, benchmarks and our test
// peer only.
#pragma once

#include <string>
#include <vector>

#include "quic/core/crypto/tls_handshaker.h"

namespace quic {
namespace test {

class TlsServerHandshaker : public TlsHandshaker {
 public:
  // params are sent to the client; the context comes from CreateSslCtx.
  TlsServerHandshaker(SSL_CTX* ctx, const TransportParameters& params, Delegate* delegate);

  // A server context with the PEM chain and key, the ALPNs it accepts (the
  // first of the client's list that it knows wins) and 0-RTT on or off.
  // Null with *error set when the files do not load.
  static bssl::UniquePtr<SSL_CTX> CreateSslCtx(const std::string& cert_file, const std::string& key_file,
                                               std::vector<std::string> alpns, bool accept_early_data,
                                               std::string* error);
};

// Writes every TLS secret of handshakes on ctx to path, in the NSS key-log
// format.  Test builds only.
bool EnableKeyLog(SSL_CTX* ctx, const std::string& path);

}  // namespace test
}  // namespace quic
