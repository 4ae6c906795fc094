// One message fragment: the unit in which a message stream's bytes travel
// inside one MESSAGE frame.  Fixed-size big-endian fields whose presence and
// widths are given by a leading flag word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace bexil {

// Where a fragment being sent finds its payload (the sending stream's
// send buffer).
class FragmentPayloadSource {
 public:
  virtual ~FragmentPayloadSource() = default;
  virtual bool CopyPayload(uint64_t stream_offset, size_t length, char* out) = 0;
};

struct OmnivexMessageFragment {
  uint32_t stream_id = 0;
  uint64_t start_offset = 0;
  uint32_t offset = 0;
  uint16_t payload_len = 0;
  // Send side: the stream whose kit send buffer holds the payload at
  // start_offset + offset.
  FragmentPayloadSource* payload_source = nullptr;
  // Receive side: the payload inside the received datagram (null when none).
  const char* payload = nullptr;
  bool more = false;
  bool fin = false;
};

// The id that stands for crypto data, which has no stream of its own: the
// largest the 32-bit id field carries, not the kit's 64-bit invalid id.
constexpr uint32_t kFragmentInvalidStreamId = std::numeric_limits<uint32_t>::max();

// Flag word bits.
constexpr uint16_t kFragmentStreamIdMask = 0x0003;
constexpr uint16_t kFragmentStartOffsetMask = 0x000C;
constexpr uint16_t kFragmentOffsetMask = 0x0030;
constexpr uint16_t kFragmentPayloadBit = 0x0040;
constexpr uint16_t kFragmentMoreBit = 0x0080;
constexpr uint16_t kFragmentFinBit = 0x0100;

// The flag word the writer chooses (smallest widths).
uint16_t FragmentFlag(const OmnivexMessageFragment& fragment);
// Bytes reserved ahead of the payload: flag and payload_len plus the chosen
// widths of the three numbers.
size_t FragmentHeaderLength(const OmnivexMessageFragment& fragment);
// Into buffer; the payload comes from payload_source when set, else from
// payload.  Returns the bytes written, 0 on failure.
size_t SerializeFragment(const OmnivexMessageFragment& fragment, char* buffer, size_t length);
// payload points into data afterwards.
bool DeserializeFragment(const char* data, size_t length, OmnivexMessageFragment* fragment);

}  // namespace bexil
