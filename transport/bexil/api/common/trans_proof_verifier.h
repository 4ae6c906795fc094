// Answers the kit's certificate checks: through the application's check
// when it gave one, else against the system's trusted roots with the host
// name.  Always synchronous.
#pragma once

#include <openssl/base.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bexil/trans_verifier.h"
#include "quic/core/crypto/proof_verifier.h"

namespace bexil {

class TransProofVerifier : public quic::ProofVerifier {
 public:
  static constexpr char kCertType[] = "RSA";
  // Debian's bundle of the trusted roots (package ca-certificates).
  static constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

  explicit TransProofVerifier(TransVerifier::ProofVerifierInterface* verifier);
  ~TransProofVerifier() override;

  quic::QuicAsyncStatus VerifyProof(const std::string& hostname, uint16_t port, const std::string& server_config,
                                    quic::QuicTransportVersion transport_version, const std::string& chlo_hash,
                                    const std::vector<std::string>& certs, const std::string& cert_sct,
                                    const std::string& signature, const quic::ProofVerifyContext* context,
                                    std::string* error_details, std::unique_ptr<quic::ProofVerifyDetails>* details,
                                    std::unique_ptr<quic::ProofVerifierCallback> callback) override;
  quic::QuicAsyncStatus VerifyCertChain(const std::string& hostname, uint16_t port,
                                        const std::vector<std::string>& certs, const std::string& ocsp_response,
                                        const std::string& cert_sct, const quic::ProofVerifyContext* context,
                                        std::string* error_details, std::unique_ptr<quic::ProofVerifyDetails>* details,
                                        uint8_t* out_alert, std::unique_ptr<quic::ProofVerifierCallback> callback) override;
  std::unique_ptr<quic::ProofVerifyContext> CreateDefaultContext() override { return nullptr; }

  // Tests: verifiers made afterwards trust this PEM bundle instead of the
  // system's ("" restores the system's).
  static void SetTrustBundleForTesting(const std::string& path);

 private:
  bool Verify(const std::string& hostname, const std::vector<std::string>& certs);
  bool VerifyWithRoots(const std::string& hostname, const std::vector<std::string>& certs);

  TransVerifier::ProofVerifierInterface* verifier_;
  const std::string cert_type_ = kCertType;
  const std::string bundle_;
  std::mutex store_mu_;
  X509_STORE* store_ = nullptr;  // loaded on first use
};

}  // namespace bexil
