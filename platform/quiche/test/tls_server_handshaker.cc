/*
 * Runs the server end of a TLS 1.3 handshake for QUIC on BoringSSL, with a session cache and a key
 * log beside it. CreateSslCtx hangs the accepted ALPN list on the context, and SelectAlpn reads it
 * back during the handshake. Each handshaker adds its own transport parameters and an early-data
 * context derived from them. The key-log map has a mutex; the cache takes no lock, so its callers
 * must serialise their calls.
 */
#include "tls_server_handshaker.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace quic {
namespace test {
namespace {

// The static allocates the index once, even when threads race here. The callback frees the list
// together with its context.
int AlpnIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                    [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                      delete static_cast<std::vector<std::string>*>(ptr);
                                                    });
  return index;
}

// The client's list is a run of length-prefixed names: 02 'h' '3' 02 'h' '2' is read at i = 0,
// then at i = 3. The outer loop walks that list, so the client's order decides between several
// matches. The result points into the client's bytes.
int SelectAlpn(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void*) {
  auto* ours = static_cast<std::vector<std::string>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), AlpnIndex()));
  for (unsigned i = 0; i < in_len;) {
    unsigned n = in[i];
    if (i + 1 + n > in_len) break;
    for (const std::string& a : *ours) {
      if (a.size() == n && std::memcmp(a.data(), in + i + 1, n) == 0) {
        *out = in + i + 1;
        *out_len = static_cast<uint8_t>(n);
        return SSL_TLSEXT_ERR_OK;
      }
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // QUIC requires an agreed protocol
}

}  // namespace

TlsServerHandshaker::TlsServerHandshaker(SSL_CTX* ctx, const TransportParameters& params, Delegate* delegate,
                                         bool reject_early_data)
    : TlsHandshaker(Perspective::IS_SERVER, ctx, delegate) {
  SetTransportParameters(params);
  // Early data is only accepted back under the same parameters; the
  // connection ids and the reset token differ on every connection.
  TransportParameters stable = params;
  stable.original_destination_connection_id.reset();
  stable.initial_source_connection_id.reset();
  stable.retry_source_connection_id.reset();
  stable.stateless_reset_token.clear();
  std::vector<uint8_t> wire;
  SerializeTransportParameters(stable, &wire);
  // Random bytes make this context differ from the one remembered in a ticket, so 0-RTT is refused
  // while the session can still resume.
  if (reject_early_data) {
    uint8_t nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    wire.insert(wire.end(), nonce, nonce + sizeof nonce);
  }
  SSL_set_quic_early_data_context(ssl_.get(), wire.data(), wire.size());
}

bssl::UniquePtr<SSL_CTX> TlsServerHandshaker::CreateSslCtx(const std::string& cert_file, const std::string& key_file,
                                                           std::vector<std::string> alpns, bool accept_early_data,
                                                           std::string* error) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "cannot load certificate " + cert_file + " or key " + key_file;
    return nullptr;
  }
  SSL_CTX_set_ex_data(ctx.get(), AlpnIndex(), new std::vector<std::string>(std::move(alpns)));
  SSL_CTX_set_alpn_select_cb(ctx.get(), &SelectAlpn, nullptr);
  SSL_CTX_set_early_data_enabled(ctx.get(), accept_early_data ? 1 : 0);
  return ctx;
}

namespace {
std::mutex g_keylog_mutex;
std::map<const SSL_CTX*, std::string> g_keylog_paths;

// The lock keeps lines of parallel handshakes apart, and closing the file after each line flushes
// it. A file that cannot be opened costs the line, not the handshake.
void WriteKeyLogLine(const SSL* ssl, const char* line) {
  std::lock_guard<std::mutex> lock(g_keylog_mutex);
  auto it = g_keylog_paths.find(SSL_get_SSL_CTX(ssl));
  if (it == g_keylog_paths.end()) return;
  if (FILE* f = std::fopen(it->second.c_str(), "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}
}  // namespace

bool EnableKeyLog(SSL_CTX* ctx, const std::string& path) {
  {
    // The path goes in before the callback is set, so the first line already finds it.
    std::lock_guard<std::mutex> lock(g_keylog_mutex);
    g_keylog_paths[ctx] = path;
  }
  SSL_CTX_set_keylog_callback(ctx, &WriteKeyLogLine);
  return true;
}

// Sessions of an entry share one set of parameters, so a session joins only if parameters and
// application state both match; otherwise a new entry replaces the old one and its sessions. With
// A and B stored, adding C leaves B and C on a match, C alone otherwise.
void SimpleSessionCache::AddSession(const QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                                    const TransportParameters& params, const ApplicationState* application_state) {
  ++adds;
  auto it = entries_.find(server_id);
  bool same = it != entries_.end() && it->second.params == params &&
              (it->second.application_state ? application_state && *application_state == *it->second.application_state
                                            : application_state == nullptr);
  if (!same) {
    Entry e;
    e.params = params;
    if (application_state) e.application_state = std::make_unique<ApplicationState>(*application_state);
    it = entries_.insert_or_assign(server_id, std::move(e)).first;
  }
  auto& sessions = it->second.sessions;
  sessions.push_back(std::move(session));
  if (sessions.size() > 2) sessions.erase(sessions.begin());
}

// The newest session is moved out, so it cannot be handed out twice. The entry outlives its last
// session, and its parameters can still be peeked.
std::unique_ptr<QuicResumptionState> SimpleSessionCache::TakeResumptionState(const QuicServerId& server_id,
                                                                           QuicWallTime now, const SSL_CTX*) {
  auto it = entries_.find(server_id);
  if (it == entries_.end() || it->second.sessions.empty()) return nullptr;
  bssl::UniquePtr<SSL_SESSION> session = std::move(it->second.sessions.back());
  it->second.sessions.pop_back();
  uint64_t secs = now.ToUNIXSeconds();
  // A session from second 1000 with a timeout of 300 is good at 1299 and expired at 1300. Erasing
  // the entry also drops any older session and the parameters.
  if (secs >= SSL_SESSION_get_time(session.get()) + SSL_SESSION_get_timeout(session.get())) {
    entries_.erase(it);
    return nullptr;
  }
  auto state = std::make_unique<QuicResumptionState>();
  state->tls_session = std::move(session);
  state->transport_params = std::make_unique<TransportParameters>(it->second.params);
  if (it->second.application_state)
    state->application_state = std::make_unique<ApplicationState>(*it->second.application_state);
  return state;
}

void SimpleSessionCache::DropEarlyData(const QuicServerId& server_id) {
  ++drops;
  auto it = entries_.find(server_id);
  if (it == entries_.end()) return;
  // The sessions stay resumable without 0-RTT. Each copy is made before reset releases the old
  // session.
  for (auto& s : it->second.sessions) s.reset(SSL_SESSION_copy_without_early_data(s.get()));
}

// The pointer reaches into the entry: AddSession with other parameters overwrites its target, and
// a take that finds an expired session frees it.
const TransportParameters* SimpleSessionCache::PeekTransportParams(const QuicServerId& server_id) {
  auto it = entries_.find(server_id);
  return it == entries_.end() ? nullptr : &it->second.params;
}

const ApplicationState* SimpleSessionCache::PeekApplicationState(const QuicServerId& server_id) {
  auto it = entries_.find(server_id);
  return it == entries_.end() ? nullptr : it->second.application_state.get();
}

// Borrowed from the cache: the session the next take would pick, with its expiry not checked.
SSL_SESSION* SimpleSessionCache::PeekTlsSession(const QuicServerId& server_id) {
  auto it = entries_.find(server_id);
  return it == entries_.end() || it->second.sessions.empty() ? nullptr : it->second.sessions.back().get();
}

}  // namespace test
}  // namespace quic
