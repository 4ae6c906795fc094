// How a client session reaches its transporter.  Every call comes on the
// engine's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bexil/omnivex_stats.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_types.h"

namespace bexil {

class OmnivexMessageStream;

class QuicTransSessionVisitor {
 public:
  virtual ~QuicTransSessionVisitor() = default;
  // May come more than once (0-RTT keys, handshake end); the first counts.
  virtual void OnConnectionReady() = 0;
  virtual void OnConnectionClosed(const quic::QuicConnectionId& server_connection_id, quic::QuicErrorCode error,
                                  const std::string& details, quic::ConnectionCloseSource source) = 0;
  // The pointers are valid only during the call.
  virtual void OnSessionStats(const OmnivexSessionStats* stats, const OmnivexStreamStats* streams, size_t count) {
    (void)stats;
    (void)streams;
    (void)count;
  }
  // A peer-opened bidirectional data stream waits in the session's queue.
  virtual void OnIncomingStream() {}
  virtual void OnIncomingUnidirectionalStream() {}
  virtual void OnCanCreateNewOutgoingStream() {}
  virtual void OnCanCreateNewOutgoingUnidirectionalStream() {}
  virtual void OnIncomingMessageStream(OmnivexMessageStream* stream) { (void)stream; }
  // A received datagram message; the data is valid only during the call.
  virtual void OnMessageReceived(const char* data, size_t length) {
    (void)data;
    (void)length;
  }
  // The same, from a packet that carried a send time.
  virtual void OnMessageReceived(const char* data, size_t length, int64_t delay_us, uint64_t send_time_ms) {
    (void)data;
    (void)length;
    (void)delay_us;
    (void)send_time_ms;
  }
  // Not called by the session.
  virtual int OnReserved() { return 0; }
  // io-delegate mode: a packet for the application to carry.
  virtual int PacketOut(const char* data, size_t length, uint32_t ssrc, uint64_t packet_context) {
    (void)data;
    (void)length;
    (void)ssrc;
    (void)packet_context;
    return 0;
  }
};

// The session's hold on the 0-RTT persistence: a stored ticket goes into
// the session cache before the handshake, a new one is saved.
class ZeroRttPersistence {
 public:
  virtual ~ZeroRttPersistence() = default;
  virtual void LoadZeroRttData() = 0;
  virtual void SaveZeroRttData() = 0;
};

}  // namespace bexil
