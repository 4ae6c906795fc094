// Local channels between two ends (HPortLinkSocket) and rings over a block of
// memory that the caller owns (HCycleBuffer).
//
// A channel carries an ordered byte stream in each direction, without message
// boundaries. Reads never consume bytes they do not deliver: a read hands out
// exactly the count asked for or nothing, and what it did not hand out stays
// for the next read.
#ifndef HPORTLINK_H
#define HPORTLINK_H

#include <cstddef>
#include <cstdint>

#define HPORTLINK_API __attribute__((visibility("default")))

// A fixed type: a caller may hand in any int, which Open refuses.
enum HPortLinkType : int {
  // Between two processes: a stream socket in the user's private channel
  // directory ($HOME/.krx/portlink), named after the channel.
  HPORTLINK_TYPE_LOCAL = 0,
  // Both ends in one process: a byte queue keyed by the channel name.
  HPORTLINK_TYPE_INPROCESS = 1,
};

// The two ends of a channel. For type 0, side 0 listens and side 1 connects.
// (Other headers declare the same enum under the same guard.)
#ifndef KRX_HSIDE_DEFINED
#define KRX_HSIDE_DEFINED
enum HSide {
  HSIDE_SERVER = 0,
  HSIDE_CLIENT = 1,
};
#endif

enum HPortLinkOptionName {
  HPORTLINK_OPT_SEND_BUFFER = 0,     // bytes
  HPORTLINK_OPT_RECV_BUFFER = 1,     // bytes
  HPORTLINK_OPT_WAIT_TIMEOUT_MS = 2,  // bound of a waiting Read, BlockRead or Write
};

// Security attributes are not used: a type-0 channel lives in a directory only
// its owner can enter and refuses a peer of another user.
struct HSecurity;

class HPORTLINK_API HPortLinkSocket {
public:
  HPortLinkSocket();
  ~HPortLinkSocket();
  HPortLinkSocket(const HPortLinkSocket&) = delete;
  HPortLinkSocket& operator=(const HPortLinkSocket&) = delete;

  // 0, or EINVAL for an unknown option or a value out of range. Takes effect at Open.
  int SetOption(int name, int32_t* value);
  // 0, or an errno value (ENAMETOOLONG, EADDRINUSE, ECONNREFUSED, EACCES, ...).
  int Open(HPortLinkType type, HSide side, const char* name, HSecurity* security = nullptr);
  bool Opened() const;
  int Start();
  bool Running() const;

  // Bytes written; fewer than n when the end closed or no room came for the
  // wait bound (which counts from the last progress).
  int Write(const void* data, int n);
  // n, or 0 when n bytes did not arrive in time (nothing consumed), or -1 when
  // the end is not open, the other end has gone with fewer than n bytes left,
  // or n is above 64 MiB.
  int Read(void* buf, int n);
  // n or 0 at once, never part of it.
  int NonBlockRead(void* buf, int n);
  // As Read.
  int BlockRead(void* buf, int n);
  // Safe while another thread is inside Read or Write: wakes it and waits for it to leave.
  int Close();

  struct Impl;

private:
  Impl* d;
};

// A single-producer, single-consumer ring over the caller's block. The writer
// (side 0) and the reader (side 1) attach to the same block; their positions
// live in a process-wide table keyed by the block's address, so the block holds
// ring bytes only.
class HPORTLINK_API HCycleBuffer {
public:
  HCycleBuffer();
  ~HCycleBuffer();
  HCycleBuffer(const HCycleBuffer&) = delete;
  HCycleBuffer& operator=(const HCycleBuffer&) = delete;

  // 0; -1 for a bad block, side or mode, a size that differs from the other
  // end's, or a side that is already attached.
  int AttachLocal(void* mem, size_t size, int side, int mode, void* semaphore);
  int Start();
  // Detaches; the block may be freed once both ends have stopped.
  void Stop();
  // Bytes taken: what fits when the ring has less room than n; -1 when not started or not the writer.
  int Write(const void* data, int n);
  // Bytes delivered, first in, first out: n when that much is buffered, else what is there;
  // -1 when not started or not the reader.
  int Read(void* buf, int n);

  struct Ring;

private:
  Ring* ring_ = nullptr;
  int side_ = -1;
  bool started_ = false;
};

#endif
