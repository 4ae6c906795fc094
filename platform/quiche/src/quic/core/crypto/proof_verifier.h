// The client's check of the server's proof.  The kit asks it in every TLS
// handshake, resumed and 0-RTT ones included, and takes only an immediate
// answer: a pending result fails the handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/quic_versions.h"

namespace quic {

enum QuicAsyncStatus {
  QUIC_SUCCESS = 0,
  QUIC_FAILURE = 1,
  QUIC_PENDING = 2,
};

class ProofVerifyContext {
 public:
  virtual ~ProofVerifyContext() = default;
};

class ProofVerifyDetails {
 public:
  virtual ~ProofVerifyDetails() = default;
  virtual ProofVerifyDetails* Clone() const = 0;
};

class ProofVerifierCallback {
 public:
  virtual ~ProofVerifierCallback() = default;
  virtual void Run(bool ok, const std::string& error_details, std::unique_ptr<ProofVerifyDetails>* details) = 0;
};

class ProofVerifier {
 public:
  virtual ~ProofVerifier() = default;
  // The QUIC-crypto proof (server config signature); TLS never asks it.
  virtual QuicAsyncStatus VerifyProof(const std::string& hostname, uint16_t port, const std::string& server_config,
                                      QuicTransportVersion transport_version, const std::string& chlo_hash,
                                      const std::vector<std::string>& certs, const std::string& cert_sct,
                                      const std::string& signature, const ProofVerifyContext* context,
                                      std::string* error_details, std::unique_ptr<ProofVerifyDetails>* details,
                                      std::unique_ptr<ProofVerifierCallback> callback) = 0;
  // certs: DER, leaf first.  *out_alert is the TLS alert to send on failure
  // (bad_certificate unless set).
  virtual QuicAsyncStatus VerifyCertChain(const std::string& hostname, uint16_t port,
                                          const std::vector<std::string>& certs, const std::string& ocsp_response,
                                          const std::string& cert_sct, const ProofVerifyContext* context,
                                          std::string* error_details, std::unique_ptr<ProofVerifyDetails>* details,
                                          uint8_t* out_alert, std::unique_ptr<ProofVerifierCallback> callback) = 0;
  virtual std::unique_ptr<ProofVerifyContext> CreateDefaultContext() = 0;
};

}  // namespace quic
