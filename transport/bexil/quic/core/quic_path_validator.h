// Path validation (RFC 9000 §8.2) for a connection that moves to another
// socket: the context owns what the new path needs (its writer, and in the
// transport its socket and reader) until the result handler takes it.
#pragma once

#include <cstdint>
#include <memory>

#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_packet_writer.h"
#include "quic/core/quic_time.h"
#include "quic/platform/quic_socket_address.h"

namespace quic {

class QuicPathValidationContext {
 public:
  QuicPathValidationContext(const QuicSocketAddress& self_address, const QuicSocketAddress& peer_address,
                            const QuicSocketAddress& effective_peer_address, int64_t network = -1)
      : self_address_(self_address),
        peer_address_(peer_address),
        effective_peer_address_(effective_peer_address),
        network_(network) {}
  virtual ~QuicPathValidationContext() = default;
  virtual QuicPacketWriter* WriterToUse() = 0;
  const QuicSocketAddress& self_address() const { return self_address_; }
  const QuicSocketAddress& peer_address() const { return peer_address_; }
  const QuicSocketAddress& effective_peer_address() const { return effective_peer_address_; }
  int64_t network() const { return network_; }

 private:
  QuicSocketAddress self_address_;
  QuicSocketAddress peer_address_;
  QuicSocketAddress effective_peer_address_;
  int64_t network_;
};

class QuicPathValidationResultDelegate {
 public:
  virtual ~QuicPathValidationResultDelegate() = default;
  virtual void OnPathValidationSuccess(std::unique_ptr<QuicPathValidationContext> context, QuicTime start_time) = 0;
  // Timed out or cancelled.
  virtual void OnPathValidationFailure(std::unique_ptr<QuicPathValidationContext> context) = 0;
};

// One validation at a time: challenges go out up to three times, spaced
// by the connection's probe time-out.
struct QuicPathValidation {
  std::unique_ptr<QuicPathValidationContext> context;
  std::unique_ptr<QuicPathValidationResultDelegate> delegate;
  QuicPathFrameBuffer challenge{};
  int tries = 0;
  QuicTime start = QuicTime::Zero();
};

}  // namespace quic
