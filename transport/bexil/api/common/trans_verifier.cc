/*
 * Decides whether a server's certificate chain is acceptable and ties that decision to the TLS
 * client configuration. A TransVerifier owns a holder, which owns the configuration, which in turn
 * owns the proof verifier and the session cache. Both entry points of the proof verifier end in
 * Verify, which asks the application's check if there is one and otherwise looks for a path to the
 * trusted roots. Those roots are loaded on first need and kept for later checks.
 */
#include "bexil/trans_verifier.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "api/common/trans_proof_verifier.h"
#include "api/common/trans_verifier_holder.h"
#include "quic/base/logging.h"
#include "rtt/bexil_client_session_cache.h"

namespace bexil {
namespace {

std::mutex g_bundle_mu;
std::string g_bundle_for_testing;

// Returns a copy made under the lock, so a verifier's path stays fixed when a test later sets
// another one.
std::string TrustBundle() {
  std::lock_guard<std::mutex> lock(g_bundle_mu);
  return g_bundle_for_testing.empty() ? TransProofVerifier::kSystemBundle : g_bundle_for_testing;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class HostPortFilter : public quic::QuicCryptoClientConfig::ServerIdFilter {
 public:
  HostPortFilter(const std::string& host, uint16_t port) : host_(host), port_(port) {}
  bool Matches(const quic::QuicServerId& id) const override { return id.host() == host_ && id.port() == port_; }

 private:
  // A reference, not a copy: the filter must not outlive the string it was built from, which holds
  // for the temporary in ClearCachedStates.
  const std::string& host_;
  uint16_t port_;
};

}  // namespace

TransVerifier::ProofVerifierInterface::~ProofVerifierInterface() = default;

TransVerifier::TransVerifier(ProofVerifierInterface* verifier) : holder_(new TransVerifierHolder(verifier)) {}

TransVerifier::~TransVerifier() { delete holder_; }

// The configuration takes both objects by unique_ptr, so they go with the holder; the
// application's check is only passed on as a raw pointer.
TransVerifierHolder::TransVerifierHolder(TransVerifier::ProofVerifierInterface* verifier)
    : config_(std::make_unique<quic::QuicCryptoClientConfig>(
          std::make_unique<TransProofVerifier>(verifier),
          std::make_unique<BexilClientSessionCache>(kSessionCacheCapacity))) {}

TransVerifierHolder::~TransVerifierHolder() = default;

BexilClientSessionCache* TransVerifierHolder::session_cache() const {
  // The downcast is valid because the constructor installs a BexilClientSessionCache; putting
  // another type there would break this without a compile error.
  return static_cast<BexilClientSessionCache*>(config_->session_cache());
}

void TransVerifierHolder::ClearCachedStates(const std::string& host, uint16_t port) {
  config_->ClearCachedStates(HostPortFilter(host, port));
}

TransProofVerifier::TransProofVerifier(TransVerifier::ProofVerifierInterface* verifier)
    : verifier_(verifier), bundle_(TrustBundle()) {}

TransProofVerifier::~TransProofVerifier() {
  // Null when the roots were not needed, as with an application check, or when loading them
  // failed.
  if (store_) X509_STORE_free(store_);
}

void TransProofVerifier::SetTrustBundleForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_bundle_mu);
  g_bundle_for_testing = path;
}

quic::QuicAsyncStatus TransProofVerifier::VerifyProof(
    const std::string& hostname, uint16_t, const std::string&, quic::QuicTransportVersion, const std::string&,
    const std::vector<std::string>& certs, const std::string&, const std::string&, const quic::ProofVerifyContext*,
    std::string*, std::unique_ptr<quic::ProofVerifyDetails>*, std::unique_ptr<quic::ProofVerifierCallback>) {
  return Verify(hostname, certs) ? quic::QUIC_SUCCESS : quic::QUIC_FAILURE;
}

quic::QuicAsyncStatus TransProofVerifier::VerifyCertChain(
    const std::string& hostname, uint16_t, const std::vector<std::string>& certs, const std::string&,
    const std::string&, const quic::ProofVerifyContext*, std::string*, std::unique_ptr<quic::ProofVerifyDetails>*,
    uint8_t*, std::unique_ptr<quic::ProofVerifierCallback>) {
  return Verify(hostname, certs) ? quic::QUIC_SUCCESS : quic::QUIC_FAILURE;
}

bool TransProofVerifier::Verify(const std::string& hostname, const std::vector<std::string>& certs) {
  if (!verifier_) return VerifyWithRoots(hostname, certs);
  const std::string host = hostname;
  const std::string cert_type = cert_type_;
  std::vector<TransVerifier::CertSlice> slices;
  slices.reserve(certs.size());
  // The slices point into certs without copying, so the application's check must not keep the
  // pointers after it returns.
  for (const std::string& der : certs)
    slices.push_back(TransVerifier::CertSlice{reinterpret_cast<const uint8_t*>(der.data()), der.size()});
  return verifier_->Verify(host.c_str(), host.size(), cert_type.c_str(), cert_type.size(), slices.size(),
                           slices.empty() ? nullptr : slices.data());
}

bool TransProofVerifier::VerifyWithRoots(const std::string& hostname, const std::vector<std::string>& certs) {
  if (certs.empty() || hostname.empty()) return false;
  // Held until the function returns, so root checks on one verifier run one at a time and two
  // threads can't both load the store.
  std::lock_guard<std::mutex> lock(store_mu_);
  if (!store_) {
    store_ = X509_STORE_new();
    if (!store_ || X509_STORE_load_locations(store_, bundle_.c_str(), nullptr) != 1) {
      LOG(ERROR) << "trusted roots unreadable: " << bundle_;
      if (store_) X509_STORE_free(store_);
      // Null again, so the next check retries the file and the destructor doesn't free the store a
      // second time.
      store_ = nullptr;
      return false;
    }
  }
  std::vector<bssl::UniquePtr<X509>> parsed;
  for (const std::string& der : certs) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the input: a
    // 900-byte certificate in a 901-byte string is refused. One bad entry refuses the whole chain.
    if (!x || p != reinterpret_cast<const uint8_t*>(der.data()) + der.size()) {
      X509_free(x);
      return false;
    }
    parsed.emplace_back(x);
  }
  bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
  if (!chain) return false;
  for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain.get(), parsed[i].get());
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store_, parsed[0].get(), chain.get())) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An address has to match an IP entry of the certificate and a name a DNS entry, hence the two
  // setters. Either must run before X509_verify_cert, which does the matching.
  const bool host_ok = IsIpLiteral(hostname) ? X509_VERIFY_PARAM_set1_ip_asc(param, hostname.c_str()) == 1
                                             : X509_VERIFY_PARAM_set1_host(param, hostname.data(), hostname.size()) == 1;
  if (!host_ok) return false;
  // Only 1 means verified; 0 and negative results both count as refusal.
  if (X509_verify_cert(ctx.get()) != 1) {
    LOG(WARNING) << "certificate of " << hostname << " refused: "
                 << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return false;
  }
  return true;
}

}  // namespace bexil
