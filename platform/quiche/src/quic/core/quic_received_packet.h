// One received datagram with its receipt time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quic/core/quic_packets.h"
#include "quic/core/quic_time.h"

namespace quic {

class QuicReceivedPacket : public QuicEncryptedPacket {
 public:
  QuicReceivedPacket(const char* buffer, size_t length, QuicTime receipt_time, bool owns_buffer = false)
      : QuicEncryptedPacket(buffer, length, owns_buffer), receipt_time_(receipt_time) {}
  QuicTime receipt_time() const { return receipt_time_; }
  // A copy that owns its bytes (and the header text).
  std::unique_ptr<QuicReceivedPacket> Clone() const;
  // Free text the reader attaches (for example its trace of the header).
  const std::string& header_text() const { return header_text_; }
  void set_header_text(std::string text) { header_text_ = std::move(text); }

 private:
  QuicTime receipt_time_;
  std::string header_text_;
};

}  // namespace quic
