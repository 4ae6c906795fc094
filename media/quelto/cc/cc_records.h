/* Plain records that cross the controller's function interfaces.
 * C-compatible so that the QUIC kit glue can include it. */
#ifndef CC_RECORDS_H
#define CC_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CC_VARIANT_QUELTO)
#define CC_EXPORT __attribute__((visibility("default")))
#else
/* The lsquic and bexil builds carry the controller inside their own library. */
#define CC_EXPORT
#endif

/* Log levels of the controller; values are fixed by the interface. */
typedef enum {
  CC_LOG_NONE = 0,
  CC_LOG_ERROR = 1,
  CC_LOG_WARN = 2,
  CC_LOG_NOTICE = 3,
  CC_LOG_INFO = 4,
  CC_LOG_DEBUG = 5,
  CC_LOG_LEVEL_RANGE_ = 0x7FFFFFFF /* callers may pass any 32-bit value */
} CCLogLevel;

/* One complete log line and its length; the text is valid during the call only. */
#if defined(CC_VARIANT_LSQUIC)
typedef void (*CCLogCallback)(const char* text, uint32_t len);
#else
typedef void (*CCLogCallback)(const char* text, uint64_t len);
#endif

typedef enum {
  CC_SCENE_0 = 0,
  CC_SCENE_1 = 1,
  CC_SCENES_RANGE_ = 0x7FFFFFFF /* callers may pass any 32-bit value */
} CC_SCENES;

typedef struct {
  uint32_t min;
  uint32_t max;
#if defined(CC_VARIANT_BEXIL)
  uint64_t start; /* the older build's callers hand a 64-bit start rate */
#else
  uint32_t start;
#endif
} CongestionControlParams;

typedef struct {
  uint64_t packetNumber;
  uint32_t size;
} SendPacketInfo;

typedef struct {
  uint64_t packetNumber;
  int16_t delta; /* units of 250 us, 0 for a lost packet */
  uint8_t received;
} ReceivedPacket;

typedef struct {
  uint64_t baseSequenceNumber;
  uint16_t numberSequenceCount;
  uint64_t baseTimeus;
  uint8_t feedbackSequence;
  ReceivedPacket* receivedPackets;
  uint16_t receivedPacketsCount;
  ReceivedPacket* allPackets;
  uint16_t allPacketsCount;
} FeedbackInfo;

typedef struct {
  uint8_t is_percept;
  uint8_t is_ready;
  uint32_t id;
  uint64_t min_percept_size;
} PerceptInfo;

/* One received packet as the FEEDBACK writer records it. */
typedef struct {
  uint64_t packetNumber;
  uint64_t arrivalTime; /* us; 0 marks a missing packet, so never 0 here */
} RecvPacketInfo;

#ifdef __cplusplus
}
#endif

#endif
