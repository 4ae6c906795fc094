/*
 * Routes frames, acks and write turns from one connection to its streams, and sends their data,
 * control frames and datagrams back down. A frame from the peer passes a direction check, then
 * GetOrCreateStream finds or opens the stream, and the stream does the rest. Writing runs the
 * other way: a stream is marked ready in the write scheduler and gets its turn in OnCanWrite.
 * Limits start at zero on the peer's side and come with OnConfigNegotiated, or earlier from
 * remembered values when 0-RTT is used. A closed stream is parked in closed_streams_ and destroyed
 * only when an entry point has finished with it.
 */
#include "quic/core/quic_session.h"

#include <algorithm>

#include "quic/base/logging.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection.h"

namespace quic {

namespace {
// Stream ids by RFC 9000 §2.1: bit 0 the initiator (1: server), bit 1 the direction.
bool IsServerInitiated(QuicStreamId id) { return (id & 0x1) != 0; }
// Index into the incoming_ arrays: 0 for bidirectional, 1 for unidirectional streams.
int DirIndex(bool unidirectional) { return unidirectional ? 1 : 0; }
}  // namespace

QuicSession::QuicSession(QuicConnection* connection, Visitor* owner, QuicConfig* config,
                         const ParsedQuicVersionVector& supported_versions, size_t /*num_expected_static_streams*/)
    : connection_(connection),
      owner_(owner),
      config_(config),
      supported_versions_(supported_versions),
      flow_controller_(peer_.connection_window, local_.connection_window) {
  if (connection_) set_perspective(connection_->perspective());
  // Until the peer's parameters arrive it grants nothing (the RFC 9000 defaults).
  peer_ = QuicSessionLimits{0, 0, 0, 0};
  // The initializer list could only use the default peer window, so the controller is rebuilt with
  // a send offset of 0. Otherwise data could leave before the peer has granted any.
  flow_controller_ = QuicFlowController(0, local_.connection_window);
  // These defaults stand only for a session without a configuration; with one, set_local_limits
  // below overwrites them.
  incoming_advertised_[0] = local_.max_bidirectional_streams;
  incoming_advertised_[1] = local_.max_unidirectional_streams;
  // Our limits are what the configuration sends.
  if (config_) {
    QuicSessionLimits l;
    l.max_bidirectional_streams = config_->GetMaxBidirectionalStreamsToSend();
    l.max_unidirectional_streams = config_->GetMaxUnidirectionalStreamsToSend();
    l.stream_window = config_->GetInitialStreamFlowControlWindowToSend();
    l.connection_window = config_->GetInitialSessionFlowControlWindowToSend();
    set_local_limits(l);
  }
  // Registered last, so that an event from the connection finds limits and flow control already
  // set up.
  if (connection_) connection_->set_visitor(this);
}

// Members die in reverse order of declaration, so without these calls the streams would outlive
// the write scheduler and the flow controller. Clearing them here lets a stream's destructor still
// reach both.
QuicSession::~QuicSession() {
  closed_streams_.clear();
  streams_.clear();
}

// Stores our limits and writes them through to the configuration, whose getters then give the
// windows really in force. Call it before data flows: the rebuilt flow controller keeps only its
// send offset. The new stream counts are recorded as advertised without a MAX_STREAMS frame, so
// the peer has to learn them from the handshake.
void QuicSession::set_local_limits(const QuicSessionLimits& limits) {
  local_ = limits;
  if (config_) {
    config_->SetMaxBidirectionalStreamsToSend(limits.max_bidirectional_streams);
    config_->SetMaxUnidirectionalStreamsToSend(limits.max_unidirectional_streams);
    config_->SetInitialStreamFlowControlWindowToSend(limits.stream_window);
    config_->SetInitialSessionFlowControlWindowToSend(limits.connection_window);
    // The configuration raises windows to its minimum; both sides agree.
    local_.stream_window = config_->GetInitialStreamFlowControlWindowToSend();
    local_.connection_window = config_->GetInitialSessionFlowControlWindowToSend();
  }
  flow_controller_ = QuicFlowController(flow_controller_.send_window_offset(), limits.connection_window);
  incoming_advertised_[0] = limits.max_bidirectional_streams;
  incoming_advertised_[1] = limits.max_unidirectional_streams;
}

void QuicSession::OnZeroRttResumption(const QuicSessionLimits& remembered) {
  zero_rtt_ = true;
  OnConfigNegotiated(remembered);
  // OnConfigNegotiated has just marked the remembered limits as negotiated and cleared zero_rtt_.
  // Both are put back, so that the server's real limits are still compared with what 0-RTT used.
  config_negotiated_ = false;
  zero_rtt_ = true;
}

void QuicSession::OnZeroRttRejected() {
  // The server's own limits come with negotiation; until then nothing is granted.
  zero_rtt_ = false;
  peer_ = QuicSessionLimits{0, peer_.max_unidirectional_streams, 0, 0};
  // The limit becomes the number already opened: with 3 streams open it is 3, so those stay valid
  // and a fourth has to wait for the server's limits.
  peer_.max_bidirectional_streams = outgoing_bidi_opened_;
  // The send side restarts at 0 on the connection and on each stream, because the bytes sent as
  // 0-RTT go again and must be counted afresh.
  flow_controller_.ResetSendSide(0);
  for (auto& [id, s] : streams_) s->OnZeroRttRejected(0);
}

QuicSessionLimits QuicSession::LimitsFromTransportParameters(const TransportParameters& p) {
  QuicSessionLimits l;
  l.max_bidirectional_streams = p.initial_max_streams_bidi;
  l.max_unidirectional_streams = p.initial_max_streams_uni;
  // One send window for every stream: the smallest the peer grants to a
  // kind of stream it lets us use.
  l.stream_window = std::min(p.initial_max_stream_data_bidi_local, p.initial_max_stream_data_bidi_remote);
  // A peer that allows no unidirectional streams may leave their window at 0, which would bring
  // every send window down to 0. With 1000 and 600 for the bidirectional kinds and 400 for the
  // unidirectional one, the result is 400 if such streams are allowed and 600 if not.
  if (p.initial_max_streams_uni > 0) l.stream_window = std::min(l.stream_window, p.initial_max_stream_data_uni);
  l.connection_window = p.initial_max_data;
  return l;
}

void QuicSession::OnPeerTransportParameters(const TransportParameters& params, bool remembered) {
  const QuicSessionLimits limits = LimitsFromTransportParameters(params);
  if (remembered)
    OnZeroRttResumption(limits);
  else
    OnConfigNegotiated(limits);
}

// Passes a close reported by the connection to the two-argument form, so that an override of that
// one sees it together with the closes the session starts itself.
void QuicSession::OnConnectionClosed(const QuicConnectionCloseFrame& frame, ConnectionCloseSource) {
  OnConnectionClosed(frame.quic_error_code, frame.error_details);
}

void QuicSession::OnStreamFrameAcked(QuicStreamId id, QuicStreamOffset offset, QuicByteCount length, bool fin) {
  // An ack may come after the stream was closed; it is then ignored.
  if (QuicStream* s = GetActiveStream(id)) s->OnStreamFrameAcked(offset, length, fin);
  DeleteClosedStreams();
}

void QuicSession::OnStreamFrameLost(QuicStreamId id, QuicStreamOffset offset, QuicByteCount length, bool fin) {
  if (QuicStream* s = GetActiveStream(id)) s->OnStreamFrameLost(offset, length, fin);
}

// Applies the peer's limits. After 0-RTT they are first compared with what was already used, where
// equality is enough: with 5 streams opened, a new limit of 5 passes and 4 closes the connection.
// On such a close the method returns early, leaving peer_ and config_negotiated_ as they were.
void QuicSession::OnConfigNegotiated(const QuicSessionLimits& peer) {
  if (zero_rtt_) {
    std::string what;
    if (peer.max_bidirectional_streams < outgoing_bidi_opened_) what = "bidirectional stream limit";
    else if (peer.max_unidirectional_streams < outgoing_uni_opened_) what = "unidirectional stream limit";
    else if (peer.connection_window < flow_controller_.bytes_sent()) what = "connection flow-control window";
    // Only streams still in the map can be checked here, and the first violation found is the one
    // reported.
    for (auto& [id, st] : streams_)
      if (what.empty() && peer.stream_window < st->flow_controller()->bytes_sent())
        what = "flow-control window of stream " + std::to_string(id);
    zero_rtt_ = false;
    if (!what.empty()) {
      CloseConnection(IETF_QUIC_PROTOCOL_VIOLATION,
                      "Server's new " + what + " is below what 0-RTT data already used");
      return;
    }
  }
  peer_ = peer;
  config_negotiated_ = true;
  flow_controller_.UpdateSendWindowOffset(peer.connection_window);
  // Data held back by the old stream window gets a write turn again; the sending itself happens in
  // a later OnCanWrite.
  for (auto& [id, stream] : streams_) {
    if (stream->flow_controller()->UpdateSendWindowOffset(peer.stream_window) && stream->HasBufferedData())
      MarkStreamWriteBlocked(id);
  }
  if (config_ && connection_ && (config_->negotiated() || !config_->do_handshake())) {
    config_->NegotiateOwnOptions(perspective(), connection_);
    // Only logs an option that we sent but that was not negotiated; nothing depends on the
    // outcome. The name must have at least four characters, as the tag is built from the first
    // four.
    const auto requested = [&](const char* t) {
      const QuicTag tag = MakeQuicTag(t[0], t[1], t[2], t[3]);
      const QuicTagVector& sent = config_->SendConnectionOptions();
      if (std::find(sent.begin(), sent.end(), tag) != sent.end() && !config_->HasNegotiatedOption(tag))
        VLOG(1) << ENDPOINT(perspective()) << t << " requested, but server doesn't negotiated it.";
    };
    requested("OV01");
    requested("OV02");
    // Comes after NegotiateOwnOptions, so that the connection reads the configuration with those
    // options settled.
    connection_->SetFromConfig(config_);
  }
}

void QuicSession::RegisterStreamPriority(QuicStreamId id, int urgency) {
  // A false result is taken to mean that the stream is already registered, as it is after
  // ActivateStream; then only its urgency changes.
  if (!write_scheduler_.RegisterStream(id, urgency)) write_scheduler_.UpdateUrgency(id, urgency);
}

void QuicSession::ActivateStream(std::unique_ptr<QuicStream> stream) {
  // The id is read first because the pointer is empty once it has moved into the map.
  const QuicStreamId id = stream->id();
  if (stream->is_static()) ++num_static_streams_;
  write_scheduler_.RegisterStream(id);
  streams_[id] = std::move(stream);
}

bool QuicSession::IsIncomingStream(QuicStreamId id) const {
  // A stream is incoming when its initiator is not our side. For id 1 a client compares true with
  // false and gets true; a server compares true with true and gets false.
  return IsServerInitiated(id) != (perspective_ == Perspective::IS_SERVER);
}

// Tells an id that was used and is gone from one never seen. For incoming ids, id / 4 is the
// position within its kind: with 3 opened, id 5 has position 1 and is closed unless it is active
// or still available, while id 13 has position 3 and is new. Our own ids are handed out in order,
// so any below the next one was used.
bool QuicSession::IsClosedStream(QuicStreamId id) const {
  if (streams_.count(id)) return false;
  const bool uni = !IsBidirectionalStreamId(id);
  if (IsIncomingStream(id)) return id / 4 < incoming_opened_[DirIndex(uni)] && !available_streams_.count(id);
  return id < (uni ? next_outgoing_uni_ : next_outgoing_bidi_);
}

QuicStream* QuicSession::GetActiveStream(QuicStreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

QuicStream* QuicSession::GetOrCreateStream(QuicStreamId id) {
  if (QuicStream* s = GetActiveStream(id)) return s;
  // Tested before the limits and the initiator, so that a late frame for a finished stream is
  // dropped quietly instead of closing the connection.
  if (IsClosedStream(id)) return nullptr;
  if (!IsIncomingStream(id)) {
    CloseConnection(QUIC_STREAM_STATE_ERROR, "Data for nonexistent stream " + std::to_string(id));
    return nullptr;
  }
  const bool uni = !IsBidirectionalStreamId(id);
  // The count of streams of this kind that must be open for the id to exist: id 9 gives 9 / 4 + 1
  // = 3.
  const uint64_t count = id / 4 + 1;
  if (count > incoming_advertised_[DirIndex(uni)]) {
    CloseConnection(QUIC_INVALID_STREAM_ID, "Stream id " + std::to_string(id) + " would exceed stream count limit " +
                                                std::to_string(incoming_advertised_[DirIndex(uni)]));
    return nullptr;
  }
  // Opening a stream opens the lower ones of its kind: they wait, as
  // available, for their first frame (reordering brings them late).
  if (!available_streams_.erase(id)) {
    // If id 9 arrives first, ids 1 and 5 become available and the opened count goes to 3. When 5
    // comes later, the erase above finds it, and the count is not raised again.
    for (uint64_t n = incoming_opened_[DirIndex(uni)]; n + 1 < count; ++n)
      available_streams_.insert(static_cast<QuicStreamId>(n * 4 + (id & 0x3)));
    incoming_opened_[DirIndex(uni)] = count;
  }
  QuicStream* s = CreateIncomingStream(id);
  if (!s) {
    // Refused: counts as opened and closed at once.
    ++incoming_closed_[DirIndex(uni)];
    MaybeSendMaxStreams(uni);
  }
  return s;
}

bool QuicSession::CanOpenNextOutgoingBidirectionalStream() {
  if (outgoing_bidi_opened_ < peer_.max_bidirectional_streams) return true;
  // STREAMS_BLOCKED goes out once for each limit; OnMaxStreamsFrame clears the flag when the limit
  // rises.
  if (!bidi_blocked_sent_) {
    bidi_blocked_sent_ = true;
    QuicStreamsBlockedFrame f;
    f.stream_count = peer_.max_bidirectional_streams;
    WriteControlFrame(QuicFrame(f));
  }
  return false;
}

bool QuicSession::CanOpenNextOutgoingUnidirectionalStream() {
  if (outgoing_uni_opened_ < peer_.max_unidirectional_streams) return true;
  if (!uni_blocked_sent_) {
    uni_blocked_sent_ = true;
    QuicStreamsBlockedFrame f;
    f.stream_count = peer_.max_unidirectional_streams;
    f.unidirectional = true;
    WriteControlFrame(QuicFrame(f));
  }
  return false;
}

QuicStreamId QuicSession::TakeNextOutgoingBidirectionalStreamId() {
  // The first id is chosen here, not in the constructor, because set_perspective may run in
  // between. A server takes 1, 5, 9 and a client 0, 4, 8. The limit is not checked here, so ask
  // CanOpenNextOutgoingBidirectionalStream first.
  if (outgoing_bidi_opened_ == 0) next_outgoing_bidi_ = perspective_ == Perspective::IS_SERVER ? 1 : 0;
  const QuicStreamId id = next_outgoing_bidi_;
  next_outgoing_bidi_ += 4;
  ++outgoing_bidi_opened_;
  return id;
}

QuicStreamId QuicSession::TakeNextOutgoingUnidirectionalStreamId() {
  // Same scheme as for bidirectional ids: a server takes 3, 7, 11 and a client 2, 6, 10.
  if (outgoing_uni_opened_ == 0) next_outgoing_uni_ = perspective_ == Perspective::IS_SERVER ? 3 : 2;
  const QuicStreamId id = next_outgoing_uni_;
  next_outgoing_uni_ += 4;
  ++outgoing_uni_opened_;
  return id;
}

// The session keeps ownership. A pointer is good only until its stream is closed and the parked
// streams are deleted, so do not store the list.
std::vector<QuicStream*> QuicSession::GetDynamicStreams() const {
  std::vector<QuicStream*> out;
  for (const auto& [id, s] : streams_)
    if (!s->is_static()) out.push_back(s.get());
  return out;
}

void QuicSession::StreamDraining(QuicStreamId id, bool /*unidirectional*/) {
  // Unknown ids are ignored so that draining_ stays a subset of streams_; GetNumActiveStreams
  // subtracts one size from the other, and both are unsigned.
  if (streams_.count(id)) draining_.insert(id);
}

void QuicSession::CloseStream(QuicStreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // The hook and OnClose run while the stream is still in the map. Neither may remove this same
  // entry, since the iterator is used again below.
  OnStreamClosed(id);
  it->second->OnClose();
  write_scheduler_.UnregisterStream(id);
  draining_.erase(id);
  const bool uni = !IsBidirectionalStreamId(id);
  const bool incoming = IsIncomingStream(id);
  // Kept alive until the current call chain has left the stream.
  closed_streams_.push_back(std::move(it->second));
  streams_.erase(it);
  OnStreamRemoved(id);
  if (incoming) {
    ++incoming_closed_[DirIndex(uni)];
    MaybeSendMaxStreams(uni);
  }
}

void QuicSession::MaybeSendMaxStreams(bool uni) {
  const int d = DirIndex(uni);
  const uint64_t max = uni ? local_.max_unidirectional_streams : local_.max_bidirectional_streams;
  // New credit once half the streams the peer may still open are used.
  const uint64_t available = incoming_advertised_[d] - incoming_opened_[d];
  if (available > max / 2) return;
  // Closed plus max keeps the streams open at one time within max. With max 100 and 100
  // advertised, 49 opened leave 51 and nothing is sent; with 50 opened and 30 of them closed, 50
  // are left and the new limit is 130. With none closed it would stay at 100, and no frame goes
  // out.
  const uint64_t limit = incoming_closed_[d] + max;
  if (limit <= incoming_advertised_[d]) return;
  incoming_advertised_[d] = limit;
  QuicMaxStreamsFrame f;
  f.stream_count = limit;
  f.unidirectional = uni;
  WriteControlFrame(QuicFrame(f));
}

void QuicSession::OnMaxStreamsFrame(const QuicMaxStreamsFrame& frame) {
  uint64_t& limit = frame.unidirectional ? peer_.max_unidirectional_streams : peer_.max_bidirectional_streams;
  // Frames can arrive out of order, so an older one with a lower or equal count must not take
  // credit back.
  if (frame.stream_count <= limit) return;
  const uint64_t opened = frame.unidirectional ? outgoing_uni_opened_ : outgoing_bidi_opened_;
  // Has to be read before the assignment, as limit is a reference into peer_. The hook then runs
  // only if there was no room before.
  const bool was_blocked = opened >= limit;
  limit = frame.stream_count;
  (frame.unidirectional ? uni_blocked_sent_ : bidi_blocked_sent_) = false;
  if (was_blocked) OnCanCreateNewOutgoingStream(frame.unidirectional);
}

void QuicSession::OnStreamFrame(const QuicStreamFrame& frame) {
  if (!connected_) return;
  const QuicStreamId id = frame.stream_id;
  // On a client this catches id 2, which is ours and unidirectional, so the peer has no sending
  // side there.
  if (!IsBidirectionalStreamId(id) && !IsIncomingStream(id)) {
    CloseConnection(QUIC_STREAM_STATE_ERROR, "STREAM frame for our send-only stream " + std::to_string(id));
    return;
  }
  QuicStream* stream = GetOrCreateStream(id);
  if (stream) stream->OnStreamFrame(frame.offset, std::string_view(frame.data_buffer, frame.data_length), frame.fin);
  DeleteClosedStreams();
}

void QuicSession::OnRstStream(const QuicRstStreamFrame& frame) {
  if (!connected_) return;
  const QuicStreamId id = frame.stream_id;
  if (!IsBidirectionalStreamId(id) && !IsIncomingStream(id)) {
    CloseConnection(QUIC_STREAM_STATE_ERROR, "RESET_STREAM for our send-only stream " + std::to_string(id));
    return;
  }
  // A reset may be the first frame seen for a stream, so it can open one just as data does.
  if (QuicStream* stream = GetOrCreateStream(id)) stream->OnStreamReset(frame.ietf_error_code, frame.byte_offset);
  DeleteClosedStreams();
}

void QuicSession::OnStopSendingFrame(const QuicStopSendingFrame& frame) {
  if (!connected_) return;
  const QuicStreamId id = frame.stream_id;
  // The reverse of the STREAM check: this frame is about our sending side, which a unidirectional
  // stream of the peer lacks. On a client id 3 is refused, while id 2 is fine once we have opened
  // it.
  if (!IsBidirectionalStreamId(id) && IsIncomingStream(id)) {
    CloseConnection(QUIC_STREAM_STATE_ERROR, "STOP_SENDING for a receive-only stream " + std::to_string(id));
    return;
  }
  if (QuicStream* stream = GetOrCreateStream(id)) stream->OnStopSending(frame.ietf_error_code);
  DeleteClosedStreams();
}

void QuicSession::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  if (!connected_) return;
  if (frame.stream_id == kInvalidStreamId) {
    // Read before the update, which may lift the block. Only then do streams with buffered data
    // need a new turn, as it was the connection window that stopped them.
    const bool was_blocked = flow_controller_.IsBlocked();
    if (flow_controller_.UpdateSendWindowOffset(frame.max_data) && was_blocked) {
      for (auto& [id, s] : streams_)
        if (s->HasBufferedData()) MarkStreamWriteBlocked(id);
    }
    return;
  }
  const QuicStreamId id = frame.stream_id;
  if (!IsBidirectionalStreamId(id) && IsIncomingStream(id)) {
    CloseConnection(QUIC_STREAM_STATE_ERROR, "MAX_STREAM_DATA for a receive-only stream " + std::to_string(id));
    return;
  }
  if (QuicStream* stream = GetOrCreateStream(id)) stream->OnWindowUpdateFrame(frame.max_data);
}

bool QuicSession::WillingAndAbleToWrite() const {
  return connection_ ? connection_->CanWriteStreamData() : true;
}

void QuicSession::OnCanWrite() {
  // Waiting datagrams go before stream data, so they get the first use of what the transport will
  // take now.
  SendQueuedDatagrams();
  // Each stream ready now gets one turn; streams that mark themselves again
  // wait for the next call.
  size_t turns = write_scheduler_.NumReadyStreams();
  QuicStreamId id;
  // The pop comes last on purpose: a stream taken out while the transport cannot write would lose
  // its ready mark. The connection state is tested on each turn because a stream's write may close
  // the connection.
  while (turns-- > 0 && connected_ && WillingAndAbleToWrite() && write_scheduler_.PopNextReadyStream(&id)) {
    if (QuicStream* s = GetActiveStream(id)) s->OnCanWrite();
  }
  DeleteClosedStreams();
}

QuicConsumedData QuicSession::WritevData(QuicStreamId id, QuicStreamOffset offset, std::string_view data, bool fin,
                                         TransmissionType type) {
  return connection_ ? connection_->SendStreamData(id, offset, data, fin, type) : QuicConsumedData(0, false);
}

void QuicSession::WriteControlFrame(const QuicFrame& frame) {
  if (connection_) connection_->SendControlFrame(frame);
}

// Older datagrams are tried first to keep the order. If some remain, the new one is not tried, so
// the checks SendMessage would make are done here, and a datagram that could not be sent is not
// queued.
MessageResult QuicSession::SendOrQueueDatagram(std::string datagram) {
  if (!datagram_queue_.empty()) SendQueuedDatagrams();
  if (datagram_queue_.empty()) {
    MessageResult r = SendMessage({datagram});
    if (r.status != MESSAGE_STATUS_BLOCKED) return r;
  } else if (!connected_) {
    return MessageResult(MESSAGE_STATUS_INTERNAL_ERROR, 0);
  } else if (datagram.size() > GetCurrentLargestMessagePayload()) {
    return MessageResult(MESSAGE_STATUS_TOO_LARGE, 0);
  }
  const QuicTime now = connection_ ? connection_->clock()->ApproximateNow() : QuicTime::Zero();
  datagram_queue_.push_back({std::move(datagram), now});
  return MessageResult(MESSAGE_STATUS_BLOCKED, 0);
}

void QuicSession::SendQueuedDatagrams() {
  if (connection_ && max_time_in_queue_ > QuicTime::Delta::Zero()) {
    const QuicTime now = connection_->clock()->ApproximateNow();
    // Entries are in order of arrival, so the scan stops at the first one still fresh. With a
    // limit of 50 ms, one that waited exactly 50 ms stays and one at 51 ms is dropped. A zero
    // limit turns expiry off.
    while (!datagram_queue_.empty() && now - datagram_queue_.front().queued > max_time_in_queue_) {
      datagram_queue_.pop_front();
      ++expired_datagrams_;
    }
  }
  while (!datagram_queue_.empty() && connected_) {
    MessageResult r = SendMessage({datagram_queue_.front().data});
    // The datagram stays at the front and is tried again on the next turn.
    if (r.status == MESSAGE_STATUS_BLOCKED) return;
    if (r.status != MESSAGE_STATUS_SUCCESS) ++expired_datagrams_;  // no longer sendable (path or peer changed)
    datagram_queue_.pop_front();
  }
}

MessageResult QuicSession::SendMessage(const std::vector<std::string_view>& slices) {
  std::string message;
  for (std::string_view s : slices) message.append(s);
  if (!connected_) return MessageResult(MESSAGE_STATUS_INTERNAL_ERROR, 0);
  if (message.size() > GetCurrentLargestMessagePayload()) return MessageResult(MESSAGE_STATUS_TOO_LARGE, 0);
  MessageResult r = SendMessageOnTransport(next_message_id_, message);
  // Only a success uses up the id; a blocked attempt is repeated with the same one, so datagrams
  // sent have consecutive ids.
  if (r.status == MESSAGE_STATUS_SUCCESS) ++next_message_id_;
  return r;
}

QuicPacketLength QuicSession::GetCurrentLargestMessagePayload() const {
  return connection_ ? connection_->GetCurrentLargestMessagePayload() : 0;
}

MessageResult QuicSession::SendMessageOnTransport(QuicMessageId id, std::string_view message) {
  if (!connection_) return MessageResult(MESSAGE_STATUS_UNSUPPORTED, 0);
  return connection_->SendMessage(id, message);
}

void QuicSession::CloseConnection(QuicErrorCode error, const std::string& details) {
  if (!connected_) return;
  if (connection_) connection_->CloseConnection(error, details, SEND_CONNECTION_CLOSE_PACKET);
  // The connection may already have reported the close back to this session, its visitor; the call
  // then returns at once. It is needed for a session that has no connection.
  OnConnectionClosed(error, details);
}

void QuicSession::OnConnectionClosed(QuicErrorCode error, const std::string& details) {
  if (!connected_) return;
  // Cleared before the owner is told, so a nested close does nothing and the first error is the
  // one kept. The error fields are set by then and can be read from the callback.
  connected_ = false;
  error_ = error;
  error_details_ = details;
  if (owner_) owner_->OnConnectionClosed(error, details);
}

void QuicSession::RetransmitFrames(const QuicFrames& frames, TransmissionType type) {
  for (const QuicFrame& f : frames) {
    if (f.type == STREAM_FRAME) {
      // Lost stream data goes through its stream, which knows what is still unacked.
      if (QuicStream* s = GetActiveStream(f.stream_frame.stream_id)) {
        s->OnStreamFrameLost(f.stream_frame.offset, f.stream_frame.data_length, f.stream_frame.fin);
        // Writes at once instead of waiting for a scheduler turn. Data of a stream no longer in
        // the map is not sent again.
        s->OnCanWrite();
      }
      (void)type;
    } else if (f.type == CRYPTO_FRAME) {
      // Initial-level data goes as many times as the redundant-initial count says.
      if (connection_)
        connection_->RetransmitCryptoData(f.crypto_frame->level, f.crypto_frame->offset, f.crypto_frame->data_length,
                                          type);
    } else {
      WriteControlFrame(f);
    }
  }
  // Kept until after the loop, since a stream may close while its own call is still running.
  DeleteClosedStreams();
}

// The id is not passed on, so a block acked on any stream leads to the same call on the congestion
// controller.
void QuicSession::OnStreamBlockFullyAcked(QuicStreamId) {
  if (connection_) connection_->sent_packet_manager().GetSendAlgorithm()->ClearSendHold();
}

void QuicSession::OnStreamBlockState(QuicStreamId, const QuicStreamBlockState& state) {
  if (connection_) connection_->sent_packet_manager().GetSendAlgorithm()->OnStreamBlockState(state);
}

}  // namespace quic
