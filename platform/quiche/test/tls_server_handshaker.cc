#include "tls_server_handshaker.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace quic {
namespace test {
namespace {

int AlpnIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                    [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                      delete static_cast<std::vector<std::string>*>(ptr);
                                                    });
  return index;
}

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

TlsServerHandshaker::TlsServerHandshaker(SSL_CTX* ctx, const TransportParameters& params, Delegate* delegate)
    : TlsHandshaker(Perspective::IS_SERVER, ctx, delegate) {
  SetTransportParameters(params);
  // Early data is only accepted back under the same parameters.
  std::vector<uint8_t> wire;
  SerializeTransportParameters(params, &wire);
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
    std::lock_guard<std::mutex> lock(g_keylog_mutex);
    g_keylog_paths[ctx] = path;
  }
  SSL_CTX_set_keylog_callback(ctx, &WriteKeyLogLine);
  return true;
}

}  // namespace test
}  // namespace quic
