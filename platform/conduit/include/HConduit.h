// Virtual-channel transport between the two ends of a session channel.
//
// A channel is named by a session id and a channel name. Its server end reads
// messages (24-byte HMessage header plus body) on the down line and writes raw
// bytes on the up line; its client end does the opposite. Two transports:
//  - in-process (the default): both ends live in this process and meet in a
//    registry; each direction is a bounded ring of 64 KiB;
//  - AF_UNIX: when a socket directory is set (SetSocketDirectory, or the
//    environment variable KRX_CONDUIT_DIR), the server end listens on a socket
//    in that directory and the client end connects to it, so that two processes
//    can talk. The server end must be open before a client end can open, and
//    only a peer of the same user is accepted.
// Reads and writes block until all bytes moved or the channel fails; closing
// either end wakes every blocked call of that end with a failure, and the other
// end sees the peer gone once it has drained what was sent.
#ifndef HCONDUIT_H
#define HCONDUIT_H

#include <stdint.h>

#define HCONDUIT_API __attribute__((visibility("default")))

struct HMessage;

// Model 1: messages on the down line, bytes on the up line. The only one offered.
enum HConduitModel : int {
  HCONDUIT_MODEL_MESSAGE = 1,
};

// The first field is the channel status; the rest is left zero.
struct HPortLinkStatus {
  uint32_t status;
  uint8_t reserved[284];
};
static_assert(sizeof(HPortLinkStatus) == 288, "HPortLinkStatus is 288 bytes");

#define HCONDUIT_STATUS_WAITING 128  // open, peer not (yet) there
#define HCONDUIT_STATUS_READY 129    // both ends present

#define HCONDUIT_OK 0
#define HCONDUIT_ERR_ARGUMENT (-1)  // bad argument, or the call does not fit this end
#define HCONDUIT_ERR_CLOSED (-2)    // this end is not open, or was closed
#define HCONDUIT_ERR_PEER (-3)      // the peer left
#define HCONDUIT_ERR_TOO_LONG (-4)  // message longer than the capacity: drained, not stored
#define HCONDUIT_ERR_IO (-5)        // socket failure, or the channel is taken
#define HCONDUIT_RING_SIZE 65536

class HCONDUIT_API HConduit {
public:
  HConduit();
  ~HConduit();  // closes the channel if still open
  HConduit(const HConduit&) = delete;
  HConduit& operator=(const HConduit&) = delete;

  // 0 when the end is open. One server and one client end per channel.
  int ServerOpenChannel(int sessionId, int flags, const char* name, HConduitModel model);
  int ClientOpenChannel(int sessionId, int flags, const char* name, HConduitModel model);

  // Reads one whole message into buffer, whose size in bytes (header included)
  // is capacity. 0 on success. A message that does not fit is read off the line
  // and dropped (HCONDUIT_ERR_TOO_LONG); the next message is intact.
  int ReadMessage(HMessage* buffer, uint32_t capacity);

  // Raw bytes in this end's sending direction; the count moved (less than count
  // when the channel failed on the way, 0 or less on a refusal).
  int WriteX(const char* data, int count);
  // Raw bytes in this end's receiving direction; blocks until count bytes came.
  int ReadX(char* buffer, int count);

  void CloseChannel();
  // Server end: forget a departed peer and what it left unread, and wait for
  // the next one. 0, or a failure on a client or closed end.
  int ResetServer();

  int GetHPortLinkStatus(HPortLinkStatus* status);

  // Opaque handles of the up-line (server to client) and down-line buffers.
  void* GetUpdHObj();
  void* GetDwnHObj();
  uint32_t DataSize(void* bufferHandle);   // bytes waiting
  uint32_t SpaceSize(void* bufferHandle);  // bytes free

  // Transport selection for channels opened from now on: a directory for AF_UNIX
  // sockets, or null to fall back to KRX_CONDUIT_DIR and then in-process.
  static void SetSocketDirectory(const char* dir);

  // Test hooks: make the next count opens fail; force the reported status of every
  // open end (-1 reports the real one).
  static void FailNextOpens(int count);
  static void ForceStatus(int status);

  struct Impl;

private:
  Impl* d;
};

#endif
