// Where the TLS client handshaker keeps what a later connection to the same
// server needs to resume (and send 0-RTT): the ticket, the server's
// transport parameters and the application state of the connection that
// received them.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "quic/core/crypto/transport_parameters.h"
#include "quic/core/quic_server_id.h"
#include "quic/core/quic_time.h"

namespace quic {

using ApplicationState = std::string;

struct QuicResumptionState {
  bssl::UniquePtr<SSL_SESSION> tls_session;
  std::unique_ptr<TransportParameters> transport_params;
  std::unique_ptr<ApplicationState> application_state;
};

class SessionCache {
 public:
  virtual ~SessionCache() = default;
  // Ownership of session passes; params and application_state (may be
  // null) are copied.
  virtual void AddSession(const QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                          const TransportParameters& params, const ApplicationState* application_state) = 0;
  // Hands a usable session to the caller, or null.  now and ctx may be
  // ignored by an implementation.
  virtual std::unique_ptr<QuicResumptionState> TakeResumptionState(const QuicServerId& server_id, QuicWallTime now,
                                                                   const SSL_CTX* ctx) = 0;
  // The server refused 0-RTT: keep the sessions, without early data.
  virtual void DropEarlyData(const QuicServerId& server_id) = 0;
  // Views into the newest entry (still owned by the cache), or null.
  virtual const TransportParameters* PeekTransportParams(const QuicServerId& server_id) = 0;
  virtual const ApplicationState* PeekApplicationState(const QuicServerId& server_id) = 0;
  virtual SSL_SESSION* PeekTlsSession(const QuicServerId& server_id) = 0;
  // Reserved; no caller in the kit.
  virtual int Reserved() { return 0; }
};

}  // namespace quic
