/*
 * Carries one server's newest TLS session and seven of its transport parameters between the
 * session cache and the store. Loading turns the stored PEM text back into a session and adds it
 * to the cache; saving peeks at the cache, encodes the session as PEM and hands it to the store
 * under the key built at construction. When a piece is missing, both return without an error and
 * add or save nothing.
 */
#include "rtt/zero_rtt_control.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "quic/base/logging.h"
#include "quic/core/crypto/transport_parameters.h"
#include "rtt/bexil_client_session_cache.h"

namespace bexil {

ZeroRttControl::ZeroRttControl(const quic::QuicServerId& server_id, std::unique_ptr<ZeroRttPersist> store,
                               BexilClientSessionCache* session_cache)
    : server_id_(server_id), session_cache_(session_cache), key_(MakeZeroRttKey(server_id)), store_(std::move(store)) {}

ZeroRttControl::~ZeroRttControl() = default;

std::string ZeroRttControl::MakeZeroRttKey(const quic::QuicServerId& server_id) {
  if (server_id.host().empty() || server_id.port() == 0) return std::string();
  // Host example.com with port 443 gives example.com443.
  return server_id.host() + std::to_string(server_id.port());
}

std::vector<uint64_t> ZeroRttControl::ValuesOf(const quic::TransportParameters& p) {
  // The order is the stored format and must match the indexes in SetValues; a reordering would
  // load existing records into the wrong fields.
  return {p.initial_max_streams_bidi,
          p.initial_max_streams_uni,
          p.initial_max_stream_data_bidi_local,
          p.initial_max_stream_data_bidi_remote,
          p.initial_max_stream_data_uni,
          p.initial_max_data,
          p.max_ack_delay};
}

void ZeroRttControl::SetValues(const std::vector<uint64_t>& v, quic::TransportParameters* p) {
  // The indexes are not checked here, so the caller makes sure of seven values first.
  p->initial_max_streams_bidi = v[0];
  p->initial_max_streams_uni = v[1];
  p->initial_max_stream_data_bidi_local = v[2];
  p->initial_max_stream_data_bidi_remote = v[3];
  p->initial_max_stream_data_uni = v[4];
  p->initial_max_data = v[5];
  p->max_ack_delay = v[6];
}

void ZeroRttControl::LoadZeroRttData() {
  // What the cache holds is newer than the file.
  if (!session_cache_ || session_cache_->PeekTlsSession(server_id_)) return;
  if (!store_) return;
  std::unique_ptr<ZeroRttData> data = store_->GetZeroRttEntry(key_);
  if (!data) {
    LOG(INFO) << "dataPtr is nullptr";
    return;
  }
  bssl::UniquePtr<SSL_SESSION> session;
  // The BIO reads straight from the ticket's memory, so data has to outlive it.
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(data->ticket.data(), static_cast<int>(data->ticket.size())));
  if (!bio) {
    LOG(INFO) << "bio is null.";
  } else {
    session.reset(PEM_read_bio_SSL_SESSION(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!session) {
    LOG(INFO) << "session is null.";
    return;
  }
  if (data->values.size() != kRememberedValues) {
    LOG(ERROR) << "TransportParameters size mismatch, transParas size : " << data->values.size();
    return;
  }
  quic::TransportParameters params;
  SetValues(data->values, &params);
  // Expiry is left to TakeResumptionState. With no application state stored, a later session that
  // brings one replaces this entry rather than joining it.
  session_cache_->AddSession(server_id_, std::move(session), params, nullptr);
}

std::string ZeroRttControl::EncodeSessionPem() {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    LOG(INFO) << "bio is null.";
    return std::string();
  }
  SSL_SESSION* session = session_cache_ ? session_cache_->PeekTlsSession(server_id_) : nullptr;
  if (!session) {
    LOG(INFO) << "session is null.";
    return std::string();
  }
  std::string ticket;
  if (PEM_write_bio_SSL_SESSION(bio.get(), session) == 1) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // The bytes belong to the BIO and are copied before it is freed.
    if (BIO_mem_contents(bio.get(), &bytes, &length)) ticket.assign(reinterpret_cast<const char*>(bytes), length);
  }
  if (ticket.empty()) LOG(INFO) << "ticket is null.";
  return ticket;
}

void ZeroRttControl::SaveZeroRttData() {
  std::vector<uint64_t> values;
  if (!session_cache_) {
    LOG(INFO) << "sessionCache_ is null.";
  } else if (const quic::TransportParameters* params = session_cache_->PeekTransportParams(server_id_)) {
    values = ValuesOf(*params);
  } else {
    LOG(INFO) << "params is null.";
  }
  const std::string ticket = EncodeSessionPem();
  // Parameters can outlast the sessions in the cache once those are taken; then nothing is saved
  // and the stored record stays.
  if (values.empty() || ticket.empty()) {
    LOG(INFO) << " transParams or tickets is empty";
    return;
  }
  if (store_) store_->SaveZeroRttEntry(key_, ticket, values);
}

}  // namespace bexil
