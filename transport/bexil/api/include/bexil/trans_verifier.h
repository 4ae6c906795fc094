// Authenticates servers and keeps the TLS sessions used for 0-RTT.  One
// verifier may serve several transporters (they then share its session
// cache) and must outlive them all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bexil/bexil_export.h"

namespace bexil {

class TransVerifierHolder;

class BEXIL_EXPORT TransVerifier {
 public:
  // One certificate of the server's chain, DER.
  struct CertSlice {
    const uint8_t* data;
    size_t length;
  };

  // The application's own check of a server chain (leaf first).  Called on
  // the engine's loop thread in every handshake, resumed ones included;
  // false fails the handshake.
  class BEXIL_EXPORT ProofVerifierInterface {
   public:
    virtual ~ProofVerifierInterface();
    virtual bool Verify(const char* host, size_t host_length, const char* cert_type, size_t cert_type_length,
                        size_t count, const CertSlice* certs) = 0;
  };

  // Without an application check (null), chains are verified against the
  // system's trusted roots and must be valid for the host name.  The
  // application's check is not owned.
  explicit TransVerifier(ProofVerifierInterface* verifier);
  virtual ~TransVerifier();
  TransVerifier(const TransVerifier&) = delete;
  TransVerifier& operator=(const TransVerifier&) = delete;

  // The library's own view (TLS configuration, session cache).
  TransVerifierHolder* holder() const { return holder_; }

 private:
  TransVerifierHolder* holder_;
};

}  // namespace bexil
