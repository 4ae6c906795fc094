// A QUIC session: the streams of one connection, their limits and
// scheduling, the connection's flow control and the datagram path.  The
// transport below is reached through the virtual send operations, so a
// session can run over a connection or over a test transport.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_connection.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_flow_controller.h"
#include "quic/core/quic_stream.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"
#include "quic/core/quic_versions.h"
#include "quic/core/quic_write_scheduler.h"

namespace quic {

class QuicConfig;
class QuicCryptoStream;
class QuicStreamPending;

// Stream counts and windows one side grants the other.
struct QuicSessionLimits {
  uint64_t max_bidirectional_streams = 100;
  uint64_t max_unidirectional_streams = 100;
  QuicByteCount stream_window = 1024 * 1024;
  QuicByteCount connection_window = 1536 * 1024;
};

// Over a connection the session is its visitor: it gets the stream and
// limit frames, the acks and losses of its STREAM frames and the turns to
// write, and sends through the connection.
class QuicSession : public QuicConnectionVisitorInterface {
 public:
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void OnConnectionClosed(QuicErrorCode /*error*/, const std::string& /*details*/) {}
  };

  QuicSession(QuicConnection* connection, Visitor* owner, QuicConfig* config,
              const ParsedQuicVersionVector& supported_versions, size_t num_expected_static_streams);
  ~QuicSession() override;
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;

  virtual void Initialize() {}
  Perspective perspective() const { return perspective_; }
  void set_perspective(Perspective p) { perspective_ = p; }
  QuicConnection* connection() const { return connection_; }
  QuicConfig* config() const { return config_; }
  const ParsedQuicVersionVector& supported_versions() const { return supported_versions_; }
  virtual QuicCryptoStream* GetMutableCryptoStream() { return nullptr; }
  virtual const QuicCryptoStream* GetCryptoStream() const { return nullptr; }

  // Our limits (before the handshake) and the peer's (once negotiated).
  void set_local_limits(const QuicSessionLimits& limits);
  const QuicSessionLimits& local_limits() const { return local_; }
  const QuicSessionLimits& peer_limits() const { return peer_; }
  // The send limit a new stream starts with.
  QuicByteCount peer_stream_window(QuicStreamId) const { return peer_.stream_window; }
  // The negotiated-configuration step: the peer's stream counts and windows.
  // With 0-RTT accepted, new limits below what 0-RTT already used close the
  // connection (RFC 9000 §7.4.1).
  virtual void OnConfigNegotiated(const QuicSessionLimits& peer);
  // Client resuming: the remembered limits apply to 0-RTT until negotiation.
  void OnZeroRttResumption(const QuicSessionLimits& remembered);
  // The server refused 0-RTT: every stream byte sent so far goes again (at 1-RTT).
  void OnZeroRttRejected() override;
  // Stream counts and windows a peer grants in its transport parameters.
  static QuicSessionLimits LimitsFromTransportParameters(const TransportParameters& params);

  // --- stream map ---
  void ActivateStream(std::unique_ptr<QuicStream> stream);
  // The stream with this id; a peer's new id within its limit opens it
  // (through CreateIncomingStream).  Null for a closed or refused id; a
  // refused id closes the connection.
  QuicStream* GetOrCreateStream(QuicStreamId id);
  QuicStream* GetActiveStream(QuicStreamId id) const;
  bool CanOpenNextOutgoingBidirectionalStream();
  bool CanOpenNextOutgoingUnidirectionalStream();
  QuicStreamId GetNextOutgoingBidirectionalStreamId() const { return next_outgoing_bidi_; }
  QuicStreamId GetNextOutgoingUnidirectionalStreamId() const { return next_outgoing_uni_; }
  // Takes the next id; call after CanOpenNext…
  QuicStreamId TakeNextOutgoingBidirectionalStreamId();
  QuicStreamId TakeNextOutgoingUnidirectionalStreamId();
  std::vector<QuicStream*> GetDynamicStreams() const;
  size_t GetNumActiveStreams() const { return streams_.size() - draining_.size() - num_static_streams_; }
  size_t GetNumDrainingStreams() const { return draining_.size(); }
  void StreamDraining(QuicStreamId id, bool unidirectional);
  bool IsIncomingStream(QuicStreamId id) const;
  static bool IsBidirectionalStreamId(QuicStreamId id) { return (id & 0x2) == 0; }

  // --- frames from the peer ---
  void OnStreamFrame(const QuicStreamFrame& frame) override;
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnStopSendingFrame(const QuicStopSendingFrame& frame) override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  void OnBlockedFrame(const QuicBlockedFrame&) override {}
  void OnMaxStreamsFrame(const QuicMaxStreamsFrame& frame) override;
  void OnStreamsBlockedFrame(const QuicStreamsBlockedFrame&) override {}
  void OnMessageReceived(std::string_view /*message*/) override {}
  // The visitor's form with the delay and time stamp stays reachable beside the own one.
  using QuicConnectionVisitorInterface::OnMessageReceived;
  // The own form with the receipt time.
  virtual void OnMessageReceived(std::string_view message, QuicTime /*receipt_time*/) { OnMessageReceived(message); }

  // --- sending ---
  // Streams take turns by urgency (0-7).
  void RegisterStreamPriority(QuicStreamId id, int urgency);
  void UpdateStreamPriority(QuicStreamId id, int urgency) { write_scheduler_.UpdateUrgency(id, urgency); }
  QuicWriteScheduler& write_scheduler() { return write_scheduler_; }
  void MarkStreamWriteBlocked(QuicStreamId id) { write_scheduler_.MarkStreamReady(id); }
  // Bytes a stream put on the wire, for the per-stream accounting.
  void OnStreamBytesWritten(QuicStreamId id, QuicByteCount bytes) { write_scheduler_.RecordBytesWritten(id, bytes); }
  void OnCanWrite() override;
  bool HasDataToWrite() const { return write_scheduler_.HasReadyStreams(); }
  bool HasPendingWrites() const override { return HasDataToWrite() || !datagram_queue_.empty(); }
  // Whether retransmittable data may be written now (the transport's answer).
  virtual bool WillingAndAbleToWrite() const;

  // A datagram made of the slices, whole.  TOO_LARGE above the largest payload.
  MessageResult SendMessage(const std::vector<std::string_view>& slices);
  // The datagram queue: what the window holds back now waits (at most
  // max_time_in_queue, when set) and leaves in order on the next turns.
  // SUCCESS when sent, BLOCKED when queued; other statuses as SendMessage.
  MessageResult SendOrQueueDatagram(std::string datagram);
  size_t queued_datagrams() const { return datagram_queue_.size(); }
  // Datagrams dropped from the queue: waited too long, or no longer
  // sendable when their turn came.
  uint64_t expired_datagrams() const { return expired_datagrams_; }
  void set_max_time_in_queue(QuicTime::Delta d) { max_time_in_queue_ = d; }
  // The largest MESSAGE payload the transport carries now; 0 for none.
  virtual QuicPacketLength GetCurrentLargestMessagePayload() const;

  QuicFlowController* flow_controller() { return &flow_controller_; }

  // --- transport below (the connection, or a test transport) ---
  // Sends [offset, offset + data.size()) of a stream; returns the bytes the
  // transport took and whether it took the fin (only with the last byte).
  virtual QuicConsumedData WritevData(QuicStreamId id, QuicStreamOffset offset, std::string_view data, bool fin,
                                   TransmissionType type);
  virtual void WriteControlFrame(const QuicFrame& frame);
  virtual MessageResult SendMessageOnTransport(QuicMessageId id, std::string_view message);
  virtual void CloseConnection(QuicErrorCode error, const std::string& details);
  bool connected() const { return connected_; }
  QuicErrorCode error() const { return error_; }
  const std::string& error_details() const { return error_details_; }

  // --- connection events (the visitor side) ---
  void OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource source) override;
  void OnStreamFrameAcked(QuicStreamId id, QuicStreamOffset offset, QuicByteCount length, bool fin) override;
  void OnStreamFrameLost(QuicStreamId id, QuicStreamOffset offset, QuicByteCount length, bool fin) override;
  void OnPeerTransportParameters(const TransportParameters& params, bool remembered) override;

  // --- hooks for the layers above ---
  virtual void OnCanCreateNewOutgoingStream(bool /*unidirectional*/) {}
  void OnHandshakeComplete() override {}
  virtual void OnConnectionClosed(QuicErrorCode error, const std::string& details);
  virtual EncryptionLevel GetDefaultEncryptionLevel() const { return ENCRYPTION_FORWARD_SECURE; }
  // Keys for a level; a decrypter never goes in as an alternative one.
  virtual bool OnNewEncryptionKeyAvailable(EncryptionLevel) { return true; }
  virtual bool OnNewDecryptionKeyAvailable(EncryptionLevel) { return true; }
  // A tracked stream block was fully acknowledged / made progress.
  // By default both go to the connection's congestion controller.
  virtual void OnStreamBlockFullyAcked(QuicStreamId);
  virtual void OnStreamBlockState(QuicStreamId, const QuicStreamBlockState& state);
  // The system's own hooks, with their default answers.
  void OnReceivedPacketSpacing(QuicTime::Delta) override {}
  void OnSessionTicketCached() override {}
  virtual bool ResumptionWithoutApplicationState() const { return false; }
  virtual bool IsZeroRttMode() const { return false; }

  // Retransmits the frames of a list (control frames through WriteControlFrame).
  void RetransmitFrames(const QuicFrames& frames, TransmissionType type);

 protected:
  // Peer-opened streams; null refuses the stream (it is reset).
  virtual QuicStream* CreateIncomingStream(QuicStreamId id) = 0;
  virtual QuicStream* CreateIncomingStream(QuicStreamPending* /*pending*/) { return nullptr; }
  // Called before a stream leaves the map, and after.
  virtual void OnStreamClosed(QuicStreamId /*id*/) {}
  virtual void OnStreamRemoved(QuicStreamId /*id*/) {}

 private:
  friend class QuicStream;
  void CloseStream(QuicStreamId id);
  void MaybeSendMaxStreams(bool unidirectional);
  bool IsClosedStream(QuicStreamId id) const;
  void DeleteClosedStreams() { closed_streams_.clear(); }

  QuicConnection* connection_;
  Visitor* owner_;
  QuicConfig* config_;
  ParsedQuicVersionVector supported_versions_;
  size_t num_static_streams_ = 0;
  Perspective perspective_ = Perspective::IS_CLIENT;
  QuicSessionLimits local_;
  QuicSessionLimits peer_;
  bool config_negotiated_ = false;
  bool zero_rtt_ = false;

  std::map<QuicStreamId, std::unique_ptr<QuicStream>> streams_;
  std::vector<std::unique_ptr<QuicStream>> closed_streams_;
  std::set<QuicStreamId> draining_;
  // Peer streams below the highest one opened that have seen no frame yet.
  std::set<QuicStreamId> available_streams_;
  QuicWriteScheduler write_scheduler_;
  QuicFlowController flow_controller_;

  QuicStreamId next_outgoing_bidi_ = 0;
  QuicStreamId next_outgoing_uni_ = 2;
  uint64_t outgoing_bidi_opened_ = 0;
  uint64_t outgoing_uni_opened_ = 0;
  bool bidi_blocked_sent_ = false;
  bool uni_blocked_sent_ = false;
  // Peer-opened streams: the count opened (ids below are open or closed),
  // the count closed, and the limit we advertised.
  uint64_t incoming_opened_[2] = {0, 0};
  uint64_t incoming_closed_[2] = {0, 0};
  uint64_t incoming_advertised_[2] = {0, 0};

  void SendQueuedDatagrams();
  struct QueuedDatagram {
    std::string data;
    QuicTime queued = QuicTime::Zero();
  };
  std::deque<QueuedDatagram> datagram_queue_;
  QuicTime::Delta max_time_in_queue_ = QuicTime::Delta::Zero();
  uint64_t expired_datagrams_ = 0;
  QuicMessageId next_message_id_ = 1;
  bool connected_ = true;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  std::string error_details_;
};

}  // namespace quic
