// How stream handlers reach their transporter.  Every call comes on the
// engine's loop thread; ids are the transporter's local ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bexil/transporter.h"

namespace bexil {

class QuicTransStreamVisitor {
 public:
  virtual ~QuicTransStreamVisitor() = default;
  // Returns the bytes taken; 0 pauses reading.
  virtual size_t OnStreamData(uint32_t id, const char* data, size_t length) = 0;
  virtual void OnStreamWritable(uint32_t id) = 0;
  // The peer's end of stream was delivered.
  virtual void OnStreamReset(uint32_t id) = 0;
  virtual void OnStreamError(uint32_t id, int code, const std::string& detail) = 0;
  virtual size_t OnMessageStreamMessage(uint32_t id, const MessagePiece* pieces, size_t count) = 0;
  virtual void OnMessageStreamWritable(uint32_t id) = 0;
  virtual void OnMessageStreamReset(uint32_t id) = 0;
  virtual void OnMessageStreamError(uint32_t id, int code) = 0;
};

}  // namespace bexil
