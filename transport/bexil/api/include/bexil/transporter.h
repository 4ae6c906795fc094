// One QUIC client connection.  Every operation returns at once: the work is
// posted to the engine's loop thread, and every event reaches the
// application's TransEventHandler from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bexil/bexil_export.h"
#include "bexil/host_topology.h"
#include "bexil/omnivex_stats.h"
#include "bexil/trans_config.h"
#include "bexil/trans_verifier.h"

namespace bexil {

// Traffic kinds; 3 is the media flow.
enum FlowType : int {
  kFlowTypeDefault = 0,
  kFlowType1 = 1,
  kFlowType2 = 2,
  kFlowTypeMedia = 3,
};

// Accepted and not used.
enum QosType : int {
  kQosTypeDefault = 0,
};

struct TransError {
  int32_t code;
  int32_t net_error;
  int32_t quic_error;
};

// One piece of a message handed to OnMessageStreamMessage.
struct MessagePiece {
  const char* data;
  size_t length;
};

// The application's events.  Every operation has an empty default body, so an
// application overrides only the events it uses.  The data events return the
// number of bytes taken: 0 pauses delivery until more data arrives or the
// matching CanRead call.
class BEXIL_EXPORT TransEventHandler {
 public:
  virtual ~TransEventHandler();
  // Never called.
  virtual void OnReserved1() {}
  // Never called.
  virtual void OnReserved2() {}
  virtual void OnSessionStats(OmnivexSessionStats stats) { (void)stats; }
  virtual void OnSessionStats(OmnivexSessionStats stats, const OmnivexStreamStats* streams, size_t count) {
    (void)stats;
    (void)streams;
    (void)count;
  }
  virtual void OnConnected() {}
  virtual void OnConnectionError(TransError error, const char* detail, size_t detail_length) {
    (void)error;
    (void)detail;
    (void)detail_length;
  }
  virtual void OnConnectionClosed() {}
  // Default-stream mode.
  virtual void OnDataWritable(uint32_t stream_id) { (void)stream_id; }
  virtual size_t OnDataReceived(const char* data, size_t length) {
    (void)data;
    (void)length;
    return 0;
  }
  virtual void OnDataError(int error, int reserved) {
    (void)error;
    (void)reserved;
  }
  // Multi-stream mode.
  virtual void OnNewStream(uint32_t stream_id) { (void)stream_id; }
  virtual void OnStreamWritable(uint32_t stream_id) { (void)stream_id; }
  virtual size_t OnStreamData(uint32_t stream_id, const char* data, size_t length) {
    (void)stream_id;
    (void)data;
    (void)length;
    return 0;
  }
  virtual void OnStreamError(uint32_t stream_id, int error, int reserved1, int reserved2, int reserved3) {
    (void)stream_id;
    (void)error;
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
  }
  // Message streams, both modes.
  virtual void OnNewMessageStream(uint32_t stream_id) { (void)stream_id; }
  virtual void OnMessageStreamWritable(uint32_t stream_id) { (void)stream_id; }
  virtual size_t OnMessageStreamMessage(uint32_t stream_id, const MessagePiece* pieces, size_t count) {
    (void)stream_id;
    (void)pieces;
    (void)count;
    return 0;
  }
  virtual void OnMessageStreamError(uint32_t stream_id, int error, int reserved1, int reserved2, int reserved3) {
    (void)stream_id;
    (void)error;
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
  }
  // Datagram messages, while connected.
  virtual void OnMessage(const char* data, size_t length) {
    (void)data;
    (void)length;
  }
  virtual void OnMessage(const char* data, size_t length, int64_t delay_us, uint64_t send_time_ms) {
    (void)data;
    (void)length;
    (void)delay_us;
    (void)send_time_ms;
  }
  // Never called.
  virtual void OnReserved3() {}
  // io-delegate mode: a UDP datagram for the application to send.  value is
  // 0 when tag is 0.
  virtual int OnPacketOut(const char* data, size_t length, uint32_t tag, uint64_t value) {
    (void)data;
    (void)length;
    (void)tag;
    (void)value;
    return 0;
  }
};

class TransporterImpl;

class BEXIL_EXPORT Transporter {
 public:
  // The topology must stay valid until Initialize has returned; the handler
  // and the verifier must outlive the transporter.
  Transporter(HostTopology& topology, TransEventHandler* handler, FlowType flow_type, QosType qos_type);
  Transporter(HostTopology& topology, TransConfig& config, TransEventHandler* handler, TransVerifier* verifier,
              FlowType flow_type, QosType qos_type);
  ~Transporter();
  Transporter(const Transporter&) = delete;
  Transporter& operator=(const Transporter&) = delete;

  // 0, or -1 no usable server, -2 already initialized, or the engine's code.
  int Initialize();
  // 0 when the close was posted, -2 not initialized or already closing.
  int Close();

  // Multi-stream mode.
  int StreamCreate(uint32_t* stream_id, FlowType flow_type, uint32_t options);
  int StreamSend(uint32_t stream_id, const char* data, size_t length, bool fin);
  int StreamCanRead(uint32_t stream_id);
  int StreamReset(uint32_t stream_id);
  // Default-stream mode.
  int DataSend(const char* data, size_t length, bool fin);
  int DataCanRead();
  // Message streams, both modes.
  int MessageStreamCreate(uint32_t* stream_id, int priority);
  int MessageStreamSend(uint32_t stream_id, const char* data, size_t length, bool fin);
  int MessageStreamCanRead(uint32_t stream_id);
  int MessageStreamReset(uint32_t stream_id);
  // Datagram messages.
  int MessageSend(const char* data, size_t length, uint32_t tag);
  bool MessageCanSend();
  // io-delegate mode: a received UDP datagram.
  int PacketIn(const char* data, size_t length);
  void SetBandwidthParam(uint32_t current_bandwidth, uint32_t max_bandwidth, bool flag);
  // Lowercase hexadecimal; empty before the connection is established.
  std::string GetConnectionId();
  // Smoothed RTT in microseconds taken when the connection closed.
  uint64_t GetSrtt();
  void ClearVerifierCache();
  // Valid until the next call.
  const char* GetConnectionStats();

 private:
  // Shared so that posted tasks can hold it weakly.
  std::shared_ptr<TransporterImpl> impl_;
};

}  // namespace bexil
