/*
 * Runs the TLS 1.3 handshake for QUIC on BoringSSL, which exchanges bare handshake messages here
 * instead of TLS records. Received CRYPTO data enters through ProcessCryptoData, and
 * AdvanceHandshake then moves the library forward. The library answers through the callbacks in
 * kQuicMethod, which turn secrets into crypters and pass them and outgoing bytes to the delegate.
 * The client side adds certificate checks, SNI, ALPN and resumption from the session cache, with
 * CryptoConnect as its starting point. Errors end in Fail, which tells the delegate once and stops
 * further progress.
 */
#include "quic/core/crypto/tls_handshaker.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <chrono>

#include "quic/base/logging.h"
#include "quic/core/crypto/crypto_utils.h"

namespace quic {

EncryptionLevel QuicEncryptionLevel(enum ssl_encryption_level_t level) {
  switch (level) {
    case ssl_encryption_initial: return ENCRYPTION_INITIAL;
    case ssl_encryption_early_data: return ENCRYPTION_ZERO_RTT;
    case ssl_encryption_handshake: return ENCRYPTION_HANDSHAKE;
    case ssl_encryption_application: return ENCRYPTION_FORWARD_SECURE;
  }
  return ENCRYPTION_INITIAL;
}

// The inverse of QuicEncryptionLevel for the four levels; any other value is taken as the
// application level.
enum ssl_encryption_level_t BoringEncryptionLevel(EncryptionLevel level) {
  switch (level) {
    case ENCRYPTION_INITIAL: return ssl_encryption_initial;
    case ENCRYPTION_HANDSHAKE: return ssl_encryption_handshake;
    case ENCRYPTION_ZERO_RTT: return ssl_encryption_early_data;
    case ENCRYPTION_FORWARD_SECURE:
    default: return ssl_encryption_application;
  }
}

// The slot is allocated on the first call and reused afterwards. The constructor and From() must
// share one index, or the callbacks would not find their object.
int TlsHandshakerExDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The order is that of the SSL_QUIC_METHOD fields. The first two callbacks have the same
// signature, so swapping them would still compile but give each direction the other's secret. The
// library keeps the pointer, hence the static lifetime.
const SSL_QUIC_METHOD TlsHandshaker::kQuicMethod = {
    &TlsHandshaker::SetReadSecret, &TlsHandshaker::SetWriteSecret, &TlsHandshaker::AddHandshakeData,
    &TlsHandshaker::FlushFlight, &TlsHandshaker::SendAlert,
};

TlsHandshaker::TlsHandshaker(Perspective perspective, SSL_CTX* ctx, Delegate* delegate)
    : perspective_(perspective), ssl_(SSL_new(ctx)), delegate_(delegate) {
  // The callbacks receive only the SSL, so the object's address is stored with it. It has to be
  // there before the handshake runs, and the object must not move afterwards.
  SSL_set_ex_data(ssl_.get(), TlsHandshakerExDataIndex(), this);
  SSL_set_quic_method(ssl_.get(), &kQuicMethod);
  if (perspective == Perspective::IS_SERVER)
    SSL_set_accept_state(ssl_.get());
  else
    SSL_set_connect_state(ssl_.get());
}

TlsHandshaker::~TlsHandshaker() = default;

// The constructor stores a TlsHandshaker pointer, so the cast must name that type; client
// callbacks cast down from the result.
TlsHandshaker* TlsHandshaker::From(SSL* ssl) {
  return static_cast<TlsHandshaker*>(SSL_get_ex_data(ssl, TlsHandshakerExDataIndex()));
}

namespace {

// Builds a crypter for the negotiated suite and derives its keys from the traffic secret. Null
// means an unknown suite or a failed derivation, and the callbacks turn that into 0, which makes
// the library abort the handshake.
template <typename Crypter>
std::unique_ptr<Crypter> MakeCrypter(const SSL_CIPHER* cipher, const uint8_t* secret, size_t len) {
  uint32_t suite = SSL_CIPHER_get_id(cipher);
  auto crypter = Crypter::CreateFromCipherSuite(suite);
  const EVP_MD* prf = CryptoUtils::HashForCipherSuite(suite);
  if (!crypter || !prf) return nullptr;
  // A SHA-384 suite hands over 48-byte secrets; derive with the suite's hash.
  if (!CryptoUtils::InstallKeys(prf, std::string_view(reinterpret_cast<const char*>(secret), len), crypter.get()))
    return nullptr;
  return crypter;
}

}  // namespace

int TlsHandshaker::SetReadSecret(SSL* ssl, enum ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                                 const uint8_t* secret, size_t len) {
  TlsHandshaker* self = From(ssl);
  auto decrypter = MakeCrypter<QuicDecrypter>(cipher, secret, len);
  if (!decrypter) return 0;
  // Only the application-level secret is kept in raw form; for the other levels just the derived
  // crypter goes on to the delegate.
  if (level == ssl_encryption_application) self->app_read_secret_.assign(reinterpret_cast<const char*>(secret), len);
  self->delegate_->OnNewDecryptionKey(QuicEncryptionLevel(level), std::move(decrypter));
  return 1;
}

int TlsHandshaker::SetWriteSecret(SSL* ssl, enum ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                                  const uint8_t* secret, size_t len) {
  TlsHandshaker* self = From(ssl);
  auto encrypter = MakeCrypter<QuicEncrypter>(cipher, secret, len);
  if (!encrypter) return 0;
  if (level == ssl_encryption_application) self->app_write_secret_.assign(reinterpret_cast<const char*>(secret), len);
  // Runs before the delegate gets the encrypter, so on a client early_data_attempted_ is already
  // set while the delegate handles a 0-RTT key.
  self->OnWriteKey(QuicEncryptionLevel(level));
  self->delegate_->OnNewEncryptionKey(QuicEncryptionLevel(level), std::move(encrypter));
  return 1;
}

// The view covers the library's own buffer and holds only for this call, so the delegate must copy
// what it wants to keep.
int TlsHandshaker::AddHandshakeData(SSL* ssl, enum ssl_encryption_level_t level, const uint8_t* data, size_t len) {
  From(ssl)->delegate_->WriteCryptoData(QuicEncryptionLevel(level),
                                        std::string_view(reinterpret_cast<const char*>(data), len));
  return 1;
}

// Nothing is buffered here, as AddHandshakeData has already passed on each piece.
int TlsHandshaker::FlushFlight(SSL*) { return 1; }

// Only records the alert. AdvanceHandshake turns it into a connection error once the library call
// that raised it has returned.
int TlsHandshaker::SendAlert(SSL* ssl, enum ssl_encryption_level_t, uint8_t alert) {
  TlsHandshaker* self = From(ssl);
  self->pending_alert_ = alert;
  self->alert_sent_ = true;
  return 1;
}

// Must be called before the handshake starts, because the parameters travel inside the handshake
// messages.
bool TlsHandshaker::SetTransportParameters(const TransportParameters& params) {
  std::vector<uint8_t> wire;
  if (!SerializeTransportParameters(params, &wire)) return false;
  return SSL_set_quic_transport_params(ssl_.get(), wire.data(), wire.size()) == 1;
}

bool TlsHandshaker::ReadPeerTransportParameters() {
  const uint8_t* data = nullptr;
  size_t len = 0;
  SSL_get_peer_quic_transport_params(ssl_.get(), &data, &len);
  if (data == nullptr) {
    Fail(QUIC_TRANSPORT_PARAMETER_ERROR, TRANSPORT_PARAMETER_ERROR, "peer sent no transport parameters");
    return false;
  }
  // The parser needs the role of the sender, which is the opposite of ours: RFC 9000 allows some
  // parameters from a server only.
  Perspective sender = perspective_ == Perspective::IS_CLIENT ? Perspective::IS_SERVER : Perspective::IS_CLIENT;
  TransportParameters params;
  std::string error;
  if (!ParseTransportParameters(sender, data, len, &params, &error)) {
    Fail(QUIC_TRANSPORT_PARAMETER_ERROR, TRANSPORT_PARAMETER_ERROR, "peer transport parameters: " + error);
    return false;
  }
  // Stored only after the whole block has parsed, so a failed parse leaves no partial parameters
  // behind.
  peer_params_ = std::move(params);
  return true;
}

bool TlsHandshaker::ProcessCryptoData(EncryptionLevel level, std::string_view data) {
  if (failed_) return false;
  // BoringSSL refuses bytes that arrive at a level other than the one it is reading, which is
  // treated as a protocol violation by the peer.
  if (!SSL_provide_quic_data(ssl_.get(), BoringEncryptionLevel(level),
                             reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    Fail(QUIC_HANDSHAKE_FAILED, PROTOCOL_VIOLATION, "CRYPTO data refused at this level");
    return false;
  }
  AdvanceHandshake();
  // AdvanceHandshake reports errors through Fail, so the flag is read again here. True means no
  // failure so far, not that the handshake is done.
  return !failed_;
}

void TlsHandshaker::AdvanceHandshake() {
  if (failed_) return;
  // After completion the peer can still send messages such as session tickets; processing them is
  // what leads to OnNewSession on a client.
  if (complete_) {
    if (SSL_process_quic_post_handshake(ssl_.get()) != 1)
      Fail(QUIC_HANDSHAKE_FAILED, CRYPTO_ERROR_FIRST + (alert_sent_ ? pending_alert_ : 10),
           "post-handshake message failed");
    return;
  }
  int rv = SSL_do_handshake(ssl_.get());
  // A client offering 0-RTT gets 1 as soon as early data may be written;
  // the handshake goes on.
  if (rv == 1 && SSL_in_early_data(ssl_.get())) return;
  if (rv == 1) {
    // The parameters are read before complete_ is set and the delegate is told, so
    // OnHandshakeComplete can rely on them. If they are missing or malformed, the handshake fails
    // instead of completing.
    if (!ReadPeerTransportParameters()) return;
    complete_ = true;
    delegate_->OnHandshakeComplete();
    return;
  }
  int err = SSL_get_error(ssl_.get(), rv);
  // Not an error: the library needs more CRYPTO data, and the next ProcessCryptoData call carries
  // on from here.
  if (err == SSL_ERROR_WANT_READ) return;
  if (err == SSL_ERROR_EARLY_DATA_REJECTED) {
    // SSL_do_handshake keeps returning this error until the rejection is reset, so the reset has
    // to come first. The cache and the delegate are then told, and the nested call continues the
    // same connection without 0-RTT.
    SSL_reset_early_data_reject(ssl_.get());
    OnEarlyDataRejected();
    delegate_->OnZeroRttRejected();
    AdvanceHandshake();
    return;
  }
  char buf[256];
  // Takes the oldest queued error as the cause. The rest are cleared below, as stale entries could
  // mislead a later SSL_get_error.
  uint32_t packed = ERR_get_error();
  ERR_error_string_n(packed, buf, sizeof buf);
  ERR_clear_error();
  std::string details = std::string("TLS handshake failed: ") + buf;
  // A chain refused before 0-RTT is written sends no alert; the peer still
  // hears that the certificate was bad.
  if (!alert_sent_ && ERR_GET_LIB(packed) == ERR_LIB_SSL && ERR_GET_REASON(packed) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    alert_sent_ = true;
    pending_alert_ = SSL_AD_BAD_CERTIFICATE;
  }
  // With an alert, the code sent is CRYPTO_ERROR_FIRST plus its number, so bad_certificate (42)
  // gives CRYPTO_ERROR_FIRST + 42. Without one the failure counts as internal.
  if (alert_sent_)
    Fail(QUIC_HANDSHAKE_FAILED, CRYPTO_ERROR_FIRST + pending_alert_,
         details + " (alert " + std::to_string(pending_alert_) + ")");
  else
    Fail(QUIC_HANDSHAKE_FAILED, INTERNAL_ERROR, details);
}

void TlsHandshaker::Fail(QuicErrorCode error, uint64_t ietf_error, const std::string& details) {
  // The first failure wins. The flag is set before the delegate is called, so a delegate that
  // calls back in cannot trigger a second report.
  if (failed_) return;
  failed_ = true;
  delegate_->OnHandshakeFailed(error, ietf_error, details);
}

// Returns the two-byte wire id, such as 0x1301, not the 0x03001301 form the crypters are looked up
// by; 0 until a cipher is chosen.
uint16_t TlsHandshaker::cipher_suite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

std::string TlsHandshaker::alpn() const {
  const uint8_t* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

int TlsHandshaker::early_data_reason() const { return SSL_get_early_data_reason(ssl_.get()); }

bool TlsHandshaker::resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

// --- client ---

TlsClientHandshaker::TlsClientHandshaker(SSL_CTX* ctx, QuicServerId server_id, std::vector<std::string> alpns,
                                         ProofVerifier* verifier, const ProofVerifyContext* verify_context,
                                         Delegate* delegate, SessionCache* cache)
    : TlsHandshaker(Perspective::IS_CLIENT, ctx, delegate),
      server_id_(std::move(server_id)),
      alpns_(std::move(alpns)),
      verifier_(verifier),
      verify_context_(verify_context),
      cache_(cache) {}

// Returning 1 tells BoringSSL that the callback took the reference, and owned frees it on the
// paths that drop the session. A ticket is dropped without a cache or peer parameters, held back
// while the delegate still needs application state, and cached otherwise.
int TlsClientHandshaker::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClientHandshaker*>(From(ssl));
  bssl::UniquePtr<SSL_SESSION> owned(session);  // we take it in every case
  if (!self || !self->cache_ || !self->peer_transport_parameters()) return 1;
  if (!self->application_state_ && !self->delegate_->ResumeWithoutApplicationState()) {
    self->held_sessions_.push_back(std::move(owned));
    return 1;
  }
  self->InsertSession(std::move(owned));
  return 1;
}

// Needs a cache and the peer's parameters, both of which are dereferenced unchecked; the two
// callers test for them first.
void TlsClientHandshaker::InsertSession(bssl::UniquePtr<SSL_SESSION> session) {
  cache_->AddSession(server_id_, std::move(session), *peer_transport_parameters(), application_state_.get());
  delegate_->OnSessionTicketCached();
}

void TlsClientHandshaker::SetServerApplicationStateForResumption(std::unique_ptr<ApplicationState> state) {
  application_state_ = std::move(state);
  if (!cache_ || !peer_transport_parameters()) return;
  std::vector<bssl::UniquePtr<SSL_SESSION>> held;
  // The list is emptied before inserting, because InsertSession calls the delegate, and a nested
  // call must not find the same sessions again.
  held.swap(held_sessions_);
  for (auto& session : held) InsertSession(std::move(session));
}

void TlsClientHandshaker::OnWriteKey(EncryptionLevel level) {
  // A 0-RTT write key on a client shows that the library is offering early data.
  if (level == ENCRYPTION_ZERO_RTT) early_data_attempted_ = true;
}

void TlsClientHandshaker::OnEarlyDataRejected() {
  LOG(INFO) << "0-RTT handshake attempted but was rejected by the server";
  if (cache_) cache_->DropEarlyData(server_id_);
}

bssl::UniquePtr<SSL_CTX> TlsClientHandshaker::CreateSslCtx(bool enable_early_data) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_with_buffers_method()));
  // Minimum and maximum are the same, which pins TLS 1.3: QUIC requires it, and the suite table
  // knows only its ciphers.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_custom_verify(ctx.get(), SSL_VERIFY_PEER, &TlsClientHandshaker::CustomVerify);
  // A resumed handshake checks the chain again, like a full one.
  SSL_CTX_set_reverify_on_resume(ctx.get(), 1);
  SSL_CTX_set_early_data_enabled(ctx.get(), enable_early_data ? 1 : 0);
  // The client mode makes BoringSSL report new sessions to the callback below. NO_INTERNAL keeps
  // it from storing them as well, leaving SessionCache in charge.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx.get(), &TlsClientHandshaker::OnNewSession);
  return ctx;
}

// Copies the peer's chain, leaf first, into strings and puts it to the verifier. The status starts
// as a failure, so a missing verifier refuses the server.
enum ssl_verify_result_t TlsClientHandshaker::CustomVerify(SSL* ssl, uint8_t* out_alert) {
  auto* self = static_cast<TlsClientHandshaker*>(From(ssl));
  std::vector<std::string> certs;
  if (const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl)) {
    for (size_t i = 0; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
      const CRYPTO_BUFFER* b = sk_CRYPTO_BUFFER_value(chain, i);
      certs.emplace_back(reinterpret_cast<const char*>(CRYPTO_BUFFER_data(b)), CRYPTO_BUFFER_len(b));
    }
  }
  std::string error;
  std::unique_ptr<ProofVerifyDetails> details;
  uint8_t alert = SSL_AD_BAD_CERTIFICATE;
  QuicAsyncStatus status = QUIC_FAILURE;
  if (self->verifier_ != nullptr)
    status = self->verifier_->VerifyCertChain(self->server_id_.host(), self->server_id_.port(), certs, "", "",
                                              self->verify_context_, &error, &details, &alert, nullptr);
  if (status != QUIC_SUCCESS) {
    // The kit takes no asynchronous answer.
    *out_alert = alert ? alert : SSL_AD_BAD_CERTIFICATE;
    return ssl_verify_invalid;
  }
  return ssl_verify_ok;
}

// The parameters, SNI, ALPN and session must all be set before the closing AdvanceHandshake, since
// that call writes the ClientHello that carries them.
bool TlsClientHandshaker::CryptoConnect(const TransportParameters& params) {
  if (!SetTransportParameters(params)) {
    Fail(QUIC_INTERNAL_ERROR, INTERNAL_ERROR, "invalid transport parameters to send");
    return false;
  }
  // An IP literal is no host name and goes without SNI (RFC 6066 §3).
  const std::string& host = server_id_.host();
  // Serves only as scratch space for inet_pton and is large enough for either address family; the
  // parsed value is not used.
  in6_addr any;
  if (!host.empty() && inet_pton(AF_INET, host.c_str(), &any) != 1 && inet_pton(AF_INET6, host.c_str(), &any) != 1)
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
  std::string wire;
  for (const std::string& a : alpns_) {
    // Each name gets a one-byte length in front, so "h3" becomes 02 68 33. Empty names and those
    // over 255 bytes cannot be expressed that way and are skipped.
    if (a.empty() || a.size() > 255) continue;
    wire.push_back(static_cast<char>(a.size()));
    wire += a;
  }
  // SSL_set_alpn_protos returns 0 on success, unlike most BoringSSL setters.
  if (wire.empty() ||
      SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) != 0) {
    Fail(QUIC_INTERNAL_ERROR, INTERNAL_ERROR, "no ALPN to offer");
    return false;
  }
  if (cache_ && delegate_->ResumeWithoutApplicationState()) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    QuicWallTime wall = QuicWallTime::FromUNIXMicroseconds(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    if (auto state = cache_->TakeResumptionState(server_id_, wall, SSL_get_SSL_CTX(ssl_.get()));
        state && state->tls_session) {
      // The ticket age goes out in whole seconds since the ticket's time,
      // itself truncated to the second: up to a second more than the real
      // age, which a server's anti-replay check refuses.  A second later
      // start never overstates it.
      const uint64_t now_s = wall.ToUNIXSeconds();
      const uint64_t issued = SSL_SESSION_get_time(state->tls_session.get());
      // With a ticket issued at second 100 and a start at 105, the time becomes 101 and the age 4
      // instead of 5. Within the same second nothing changes, so the time never lies in the
      // future.
      if (now_s > issued) SSL_SESSION_set_time(state->tls_session.get(), issued + 1);
      // The SSL takes its own reference, so the session outlives state, which is freed at the end
      // of this block.
      SSL_set_session(ssl_.get(), state->tls_session.get());
      cached_params_ = std::move(state->transport_params);
      application_state_ = std::move(state->application_state);
      resumption_attempted_ = true;
    }
  }
  AdvanceHandshake();
  return !failed_;
}

}  // namespace quic
