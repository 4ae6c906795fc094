// Process-wide map from a stream handle's address to its stream slot and
// connection, shared by every connection of the process.
#ifndef TARN_STREAM_STREAM_MAP_H
#define TARN_STREAM_STREAM_MAP_H

#include <cstddef>
#include <cstdint>

namespace tarn {

class TarnConnection;

struct StreamMapEntry {
    uint32_t id = 0;
    TarnConnection* connection = nullptr;
    bool valid = false;
};

int32_t InsertToStreamMap(const void* handle, uint32_t id, TarnConnection* connection, bool valid);
int32_t UpdateStreamMap(const void* handle, bool valid);
// Erases every entry of the connection; 0, or -1 when the map is gone.
int32_t EaseFromStreamMap(const TarnConnection* connection);
// A copy of the entry; an unknown handle reads as {0, none, not valid}.
StreamMapEntry FindInStreamMap(const void* handle);
size_t StreamMapSize();

}  // namespace tarn

#endif
