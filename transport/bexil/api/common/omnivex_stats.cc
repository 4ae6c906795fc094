/*
 * Gives session and stream statistics a defined starting state of zeros and false flags, and
 * copies them by value: the session's as one raw block of words, the stream's member by member.
 */
#include "bexil/omnivex_stats.h"

#include <cstring>

namespace bexil {

OmnivexSessionStats::OmnivexSessionStats() { std::memset(words, 0, sizeof words); }
OmnivexSessionStats::OmnivexSessionStats(const OmnivexSessionStats& other) { std::memcpy(words, other.words, sizeof words); }
OmnivexSessionStats& OmnivexSessionStats::operator=(const OmnivexSessionStats& other) {
  // memmove allows source and destination to overlap, so assigning an object to itself is well
  // defined here.
  std::memmove(words, other.words, sizeof words);
  return *this;
}
OmnivexSessionStats::~OmnivexSessionStats() = default;

OmnivexStreamStats::OmnivexStreamStats()
    : stream_id(0),
      bytes_written(0),
      bytes_buffered(0),
      bytes_read(0),
      frames_received(0),
      duplicate_frames_received(0),
      is_static(false),
      fin_sent(false),
      fin_outstanding(false),
      fin_lost(false),
      fin_received(false),
      rst_sent(false),
      rst_received(false) {}
OmnivexStreamStats::OmnivexStreamStats(const OmnivexStreamStats& other) = default;
OmnivexStreamStats& OmnivexStreamStats::operator=(const OmnivexStreamStats& other) = default;
OmnivexStreamStats::~OmnivexStreamStats() = default;

}  // namespace bexil
