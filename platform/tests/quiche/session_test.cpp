// Sessions and streams over an in-process transport that loses, reorders
// and acknowledges STREAM frames: echo integrity, flow-control blocking,
// stream limits and new credit, resets, refused peer input, the stream's own
// write slots and the datagram size check.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quic/core/quic_session.h"

namespace quic {
// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace session_test {

// The generator is seeded by the caller and std::mt19937 has a fixed sequence, so the same n and
// seed give the same bytes on each run and a failing payload can be reproduced. The cast keeps the
// low eight bits of each 32-bit draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class PipeSession;

// Reads everything; the echo side writes it back, fin included.
class EchoStream : public QuicStream {
 public:
  EchoStream(QuicStreamId id, QuicSession* s, bool echo) : QuicStream(id, s, false, BIDIRECTIONAL), echo_(echo) {}
  // Drains the sequencer region by region, then looks for the end of the stream. The region is
  // copied into a string before MarkConsumed, because the view does not own its bytes and the same
  // chunk is still needed for the echo.
  void OnDataAvailable() override {
    if (hold) return;
    std::string_view region;
    while (GetReadableRegion(&region)) {
      std::string chunk(region);
      received += chunk;
      MarkConsumed(chunk.size());
      if (echo_ && !write_side_closed()) WriteOrBufferData(chunk, false);
    }
    // Checked after the loop, so a fin that arrives with the last bytes is counted in the same
    // call. The counter goes up on each call that finds the sequencer closed, which lets tests
    // expecting exactly 1 catch a repeated notification. The fin_buffered() test keeps such a
    // repeat from writing after the fin, which would close the connection.
    if (sequencer()->IsClosed()) {
      ++fins;
      if (echo_ && !write_side_closed() && !fin_buffered()) WriteOrBufferData({}, true);
    }
  }
  std::string received;
  int fins = 0;
  // While set, data stays in the sequencer and no window credit is earned by reading. Clearing it
  // reads nothing by itself: the test must then call OnDataAvailable, or wait for a new frame to
  // do so.
  bool hold = false;  // reads nothing

 private:
  // When false the stream writes nothing on its own, so its write side stays open until the test
  // sends a fin or a reset.
  bool echo_;
};

// One STREAM frame on its way to the peer. It owns a copy of its bytes, since the view given to
// WritevData need not outlive that call while the frame waits in the queue.
struct Sent {
  QuicStreamId id;
  QuicStreamOffset offset;
  std::string data;
  bool fin;
};

// A session with no connection beneath it: the base gets null pointers, and the overrides of
// WritevData and WriteControlFrame put output into queues that Pump later carries to the peer.
// Tests can also read those queues directly to see what was sent.
class PipeSession : public QuicSession {
 public:
  PipeSession(Perspective p, bool echo) : QuicSession(nullptr, nullptr, nullptr, {}, 0), echo_(echo) {
    set_perspective(p);
  }
  PipeSession* peer = nullptr;
  // Filled by WritevData and emptied by Pump, which reports each frame back to the sending stream
  // as lost or acknowledged.
  std::deque<Sent> stream_out;
  std::deque<QuicFrame> control_out;
  std::vector<QuicRstStreamFrame> rst_out;  // storage for the frames' pointers
  int blocked_frames = 0, window_updates = 0, max_streams_frames = 0, streams_blocked_frames = 0;
  int can_create_calls = 0;
  QuicByteCount transport_budget = UINT64_MAX;  // bytes WritevData takes per call

  // Takes up to transport_budget bytes, cuts them into frames and reports what was taken. For
  // example, 3000 bytes at offset 0 become frames at 0, 1200 and 2400, the last one 600 bytes
  // long. The fin goes on the frame that reaches the end of data, so when the budget cuts a write
  // short neither the frames nor the returned value carry it.
  QuicConsumedData WritevData(QuicStreamId id, QuicStreamOffset offset, std::string_view data, bool fin,
                              TransmissionType) override {
    const QuicByteCount n = std::min<QuicByteCount>(data.size(), transport_budget);
    // Frames of at most 1200 bytes, as packets would carry.
    for (QuicByteCount pos = 0; pos < n || (pos == 0 && n == 0);) {
      const QuicByteCount len = std::min<QuicByteCount>(1200, n - pos);
      stream_out.push_back({id, offset + pos, std::string(data.substr(pos, len)), fin && pos + len == data.size()});
      pos += len;
      // With n at zero, pos does not advance and the loop condition would hold forever. The single
      // pass is still needed, because it queues the empty frame that carries a bare fin.
      if (n == 0) break;
    }
    return QuicConsumedData(n, fin && n == data.size());
  }
  void WriteControlFrame(const QuicFrame& f) override {
    if (f.type == BLOCKED_FRAME) ++blocked_frames;
    if (f.type == WINDOW_UPDATE_FRAME) ++window_updates;
    if (f.type == MAX_STREAMS_FRAME) ++max_streams_frames;
    if (f.type == STREAMS_BLOCKED_FRAME) ++streams_blocked_frames;
    // This frame type holds a pointer, so the queue gets a copy of its own instead of sharing the
    // caller's. Pump deletes that copy after delivery, and the destructor deletes whatever was not
    // delivered.
    if (f.type == RST_STREAM_FRAME) {
      control_out.emplace_back(new QuicRstStreamFrame(*f.rst_stream_frame));
      return;
    }
    control_out.push_back(f);
  }
  void OnCanCreateNewOutgoingStream(bool) override { ++can_create_calls; }
  // The hold flag and the connection-window exemption are applied before the stream is activated,
  // so they are in force when its first frame is handled. A test must therefore fill hold_incoming
  // and exempt_incoming before it delivers that frame.
  QuicStream* CreateIncomingStream(QuicStreamId id) override {
    if (refuse_incoming) return nullptr;
    auto s = std::make_unique<EchoStream>(id, this, echo_);
    s->hold = hold_incoming;
    if (exempt_incoming.count(id)) s->DisableConnectionFlowControlForThisStream();
    // Taken before the move, since ActivateStream receives the ownership. The pointer is good only
    // until the session frees the stream.
    QuicStream* raw = s.get();
    ActivateStream(std::move(s));
    return raw;
  }
  // Returns null when the peer's stream limit leaves no credit, which callers use as the end of a
  // batch. The check must come before an id is taken.
  EchoStream* OpenStream() {
    if (!CanOpenNextOutgoingBidirectionalStream()) return nullptr;
    auto s = std::make_unique<EchoStream>(TakeNextOutgoingBidirectionalStreamId(), this, false);
    EchoStream* raw = s.get();
    ActivateStream(std::move(s));
    return raw;
  }
  // Frees the resets that Pump did not deliver, for instance when a test ends with frames still
  // queued.
  ~PipeSession() override {
    for (auto& f : control_out)
      if (f.type == RST_STREAM_FRAME) delete f.rst_stream_frame;
  }
  bool refuse_incoming = false;
  bool hold_incoming = false;
  std::set<QuicStreamId> exempt_incoming;  // streams left out of the connection window

 private:
  bool echo_;
};

// Copies what it read out as it reads: the session frees closed streams.
struct Keep : EchoStream {
  using EchoStream::EchoStream;
  // Both pointers must be set before the first data arrives, because OnDataAvailable writes
  // through them without a check. Their targets must outlive the stream.
  std::string* out;
  int* out_fins;
  // The base call comes first so that the copies include what this call has just read. The whole
  // of received is assigned, not appended, so repeated calls do not duplicate bytes.
  void OnDataAvailable() override {
    EchoStream::OnDataAvailable();
    *out = received;
    *out_fins = fins;
  }
};

struct LinkProfile {
  double loss = 0;
  bool reorder = false;
};

// Moves frames both ways until nothing is left to send.
void Pump(PipeSession& a, PipeSession& b, const LinkProfile& link, std::mt19937& rng, int max_rounds = 100000) {
  // Draws lie in [0, 1), so a loss of 0 drops nothing. A draw is made for each frame even then,
  // which advances the generator shared with the shuffle.
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < max_rounds; ++round) {
    bool moved = false;
    // One round serves a first and then b, so what b writes in answer to a's frames can travel
    // back within the same round.
    for (PipeSession* from : {&a, &b}) {
      PipeSession* to = from->peer;
      std::deque<QuicFrame> controls;
      // Swapped out before delivery, because the handlers below may queue new control frames.
      // Control frames are delivered in order and without loss; loss and reordering apply to
      // STREAM frames alone.
      controls.swap(from->control_out);
      for (QuicFrame& f : controls) {
        moved = true;
        switch (f.type) {
          case WINDOW_UPDATE_FRAME: to->OnWindowUpdateFrame(f.window_update_frame); break;
          case MAX_STREAMS_FRAME: to->OnMaxStreamsFrame(f.max_streams_frame); break;
          case STOP_SENDING_FRAME: to->OnStopSendingFrame(f.stop_sending_frame); break;
          case RST_STREAM_FRAME:
            to->OnRstStream(*f.rst_stream_frame);
            delete f.rst_stream_frame;
            break;
          // Other types, such as the blocked frames, have no effect on the peer, but they were
          // counted when written and still mark the round as having moved something.
          default: break;
        }
      }
      // The queue is copied and cleared first so that anything written during delivery or by the
      // loss callback lands in a fresh queue and does not disturb this loop.
      std::vector<Sent> frames(from->stream_out.begin(), from->stream_out.end());
      from->stream_out.clear();
      if (link.reorder) std::shuffle(frames.begin(), frames.end(), rng);
      for (const Sent& s : frames) {
        moved = true;
        // Null once the stream has left the sender's map, for example after a reset while its
        // frames were still queued. Such a frame is still delivered to the peer, but there is
        // nobody to tell about its fate.
        QuicStream* sender = from->GetActiveStream(s.id);
        if (u(rng) < link.loss) {
          if (sender) sender->OnStreamFrameLost(s.offset, s.data.size(), s.fin);
          continue;
        }
        QuicStreamFrame f;
        f.stream_id = s.id;
        f.offset = s.offset;
        f.data_buffer = s.data.data();
        f.data_length = static_cast<QuicPacketLength>(s.data.size());
        f.fin = s.fin;
        to->OnStreamFrame(f);
        // Looked up again because handling the frame may have closed the sending stream, leaving
        // the earlier pointer dangling. The acknowledgement is given whether or not the receiving
        // session accepted the frame.
        if ((sender = from->GetActiveStream(s.id))) sender->OnStreamFrameAcked(s.offset, s.data.size(), s.fin);
      }
      // Called after the losses and acknowledgements of this batch are reported, so the session
      // can write again with that knowledge; the resulting frames travel in the next round.
      from->OnCanWrite();
    }
    // Stops when a full round moved nothing and neither session reports data to write. Otherwise
    // the loop ends silently at max_rounds, so callers have to check the outcome themselves.
    if (!moved && !a.HasDataToWrite() && !b.HasDataToWrite()) return;
  }
}

// The connection window is smaller than two full stream windows (24 KiB against 32 KiB), so two
// busy streams can reach the connection limit while each is still within its own.
QuicSessionLimits SmallWindows() {
  QuicSessionLimits l;
  l.stream_window = 16 * 1024;
  l.connection_window = 24 * 1024;
  l.max_bidirectional_streams = 8;
  return l;
}

// Gives both sides the same limits, once as what they grant and once as what the peer granted
// them. The peer pointers must be set before Pump, which follows them.
void Connect(PipeSession& client, PipeSession& server, const QuicSessionLimits& limits) {
  client.peer = &server;
  server.peer = &client;
  client.set_local_limits(limits);
  server.set_local_limits(limits);
  client.OnConfigNegotiated(limits);
  server.OnConfigNegotiated(limits);
}

TEST(Session, EchoSurvivesLossAndReorderingWithSmallWindows) {
  struct Row { const char* name; LinkProfile link; };
  const Row rows[] = {{"clean", {0, false}}, {"1% loss", {0.01, false}}, {"5% loss", {0.05, false}},
                      {"reordering", {0, true}}, {"5% loss reordered", {0.05, true}}};
  const std::string payload = RandomBytes(300 * 1024, 5);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Seeded anew for each row, so a row's loss pattern does not depend on the rows before it.
    std::mt19937 rng(17);
    PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, true);
    Connect(client, server, SmallWindows());
    std::vector<Keep*> streams;
    std::string got[3];
    int fins[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      auto k = std::make_unique<Keep>(client.TakeNextOutgoingBidirectionalStreamId(), &client, false);
      k->out = &got[i];
      k->out_fins = &fins[i];
      streams.push_back(k.get());
      client.ActivateStream(std::move(k));
    }
    for (Keep* s : streams) {
      // Written in pieces as an application would, while the windows hold it back.
      for (size_t pos = 0; pos < payload.size(); pos += 50000) {
        // The 307,200 bytes go out in seven pieces. The sixth ends at 300,000 without a fin; the
        // seventh starts there, holds 7,200 bytes and carries it.
        s->WriteOrBufferData(std::string_view(payload).substr(pos, 50000), pos + 50000 >= payload.size());
        // Limited to 50 rounds so that the next piece may be written while earlier ones are still
        // under way. The stream pointer is last used for the write with the fin, before the pump
        // that can complete and free the stream.
        Pump(client, server, r.link, rng, 50);
      }
    }
    Pump(client, server, r.link, rng);
    ASSERT_TRUE(client.connected()) << client.error_details();
    ASSERT_TRUE(server.connected()) << server.error_details();
    // Finished streams leave the map on both sides; their data came back whole.
    EXPECT_EQ(client.GetNumActiveStreams(), 0u);
    EXPECT_EQ(server.GetNumActiveStreams(), 0u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(got[i] == payload) << "stream " << i << ": " << got[i].size() << " bytes";
      EXPECT_EQ(fins[i], 1);
    }
    // The payload is many times the 16 KiB stream window, so a run with no blocked frame or window
    // update would mean that flow control was not exercised.
    EXPECT_GT(client.blocked_frames, 0);
    EXPECT_GT(server.window_updates, 0);
  }
}

// The same check, but reading the client streams' results before they close.
TEST(Session, EchoedBytesIdenticalAndFinOnce) {
  const std::string payload = RandomBytes(200 * 1024, 9);
  std::mt19937 rng(3);
  PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, true);
  Connect(client, server, SmallWindows());
  std::string got;
  // Starts at -1 so that a stream whose OnDataAvailable never ran can be told from one that read
  // data but saw no fin.
  int fins = -1;
  auto s = std::make_unique<Keep>(client.TakeNextOutgoingBidirectionalStreamId(), &client, false);
  s->out = &got;
  s->out_fins = &fins;
  Keep* raw = s.get();
  client.ActivateStream(std::move(s));
  raw->WriteOrBufferData(payload, true);
  Pump(client, server, {0.05, true}, rng);
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  EXPECT_EQ(fins, 1);
}

TEST(Session, StreamLimitNewCreditAndCanCreateNotification) {
  PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, true);
  QuicSessionLimits l = SmallWindows();
  l.max_bidirectional_streams = 4;
  Connect(client, server, l);
  std::mt19937 rng(1);
  int opened = 0;
  // Hundreds of streams over the connection, four at a time.
  while (opened < 300) {
    std::vector<EchoStream*> batch;
    while (EchoStream* s = client.OpenStream()) batch.push_back(s);
    ASSERT_FALSE(batch.empty()) << "no credit after " << opened << " streams";
    ASSERT_LE(batch.size(), 4u);
    for (EchoStream* s : batch) s->WriteOrBufferData("ping", true);
    opened += static_cast<int>(batch.size());
    Pump(client, server, {}, rng);
    ASSERT_TRUE(server.connected()) << server.error_details();
  }
  EXPECT_GT(client.streams_blocked_frames, 0);
  EXPECT_GT(server.max_streams_frames, 0);
  EXPECT_GT(client.can_create_calls, 0);
  // Client bidirectional ids start at 0 and go up by 4, so after 300 streams the next id is 1200.
  // Waiting for fresh credit must not have reused or skipped back over ids.
  EXPECT_GE(client.GetNextOutgoingBidirectionalStreamId(), 300u * 4);
}

TEST(Session, ResetInBothDirections) {
  PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, true);
  Connect(client, server, SmallWindows());
  std::mt19937 rng(1);
  // Client resets its own stream mid-transfer: the server's stream sees the code and goes.
  EchoStream* a = client.OpenStream();
  a->WriteOrBufferData(RandomBytes(40000, 1), false);
  // Three rounds leave the transfer unfinished, and with no fin written the stream is still open
  // on both sides when it is reset.
  Pump(client, server, {}, rng, 3);
  QuicStream* sa = server.GetActiveStream(a->id());
  ASSERT_NE(sa, nullptr);
  a->Reset(0x42);
  Pump(client, server, {}, rng);
  // The literal 0 stands in for a->id(), because the session may have freed the stream by now. The
  // second stream below is checked as 4 for the same reason.
  EXPECT_EQ(server.GetActiveStream(0), nullptr);
  EXPECT_EQ(client.GetActiveStream(0), nullptr);
  // Echo bytes that were in flight, dropped after our reset, and the rest up
  // to the peer's final size went back to the connection window.
  EXPECT_GT(server.flow_controller()->bytes_sent(), 0u);
  EXPECT_EQ(client.flow_controller()->bytes_consumed(), server.flow_controller()->bytes_sent());

  // The server resets a stream the client opened: the client's stream sees the code.
  EchoStream* b = client.OpenStream();
  b->WriteOrBufferData("hello", false);
  Pump(client, server, {}, rng);
  QuicStream* sb = server.GetActiveStream(b->id());
  ASSERT_NE(sb, nullptr);
  sb->Reset(0x7);
  Pump(client, server, {}, rng);
  EXPECT_EQ(client.GetActiveStream(4), nullptr);
  EXPECT_TRUE(client.connected() && server.connected());
}

TEST(Session, StreamsOpenedOutOfOrderAllGetTheirData) {
  // A frame for stream 8 first opens 0 and 4 as well; their frames, arriving
  // later, still reach them.
  PipeSession server(Perspective::IS_SERVER, false);
  QuicSessionLimits limits;
  server.set_local_limits(limits);
  for (QuicStreamId id : {8u, 0u, 4u}) {
    QuicStreamFrame f;
    f.stream_id = id;
    const std::string data = "stream " + std::to_string(id);
    f.data_buffer = data.data();
    f.data_length = static_cast<QuicPacketLength>(data.size());
    f.fin = true;
    server.OnStreamFrame(f);
  }
  for (QuicStreamId id : {0u, 4u, 8u}) {
    auto* s = static_cast<EchoStream*>(server.GetActiveStream(id));
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(s->received, "stream " + std::to_string(id));
    EXPECT_EQ(s->fins, 1);
  }
  EXPECT_TRUE(server.connected()) << server.error_details();
}

TEST(Session, RefusesBadPeerInputWithTheMatchingTransportError) {
  // The expected value is the code sent on the wire, so the session's internal error is mapped
  // before it is compared. The low two bits of an id give its kind: 0 is client bidirectional, 1
  // server bidirectional and 3 server unidirectional.
  struct Row {
    const char* name;
    QuicStreamId id;
    QuicStreamOffset offset;
    size_t len;
    bool fin;
    QuicIetfTransportErrorCodes wire;
  };
  // Server side; the client may open 8 bidirectional streams, window 16 KiB.
  const Row rows[] = {
      {"beyond the stream window", 4, 16 * 1024 - 10, 20, false, FLOW_CONTROL_ERROR},
      {"id above the stream limit", 8 * 4, 0, 10, false, STREAM_LIMIT_ERROR},
      {"final size changed", 0, 0, 50, true, FINAL_SIZE_ERROR},
      {"data past the final size", 0, 95, 10, false, FINAL_SIZE_ERROR},
      {"our send-only stream", 3, 0, 10, false, STREAM_STATE_ERROR},
      {"our bidirectional stream not opened", 1, 0, 10, false, STREAM_STATE_ERROR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, false);
    Connect(client, server, SmallWindows());
    // A valid frame that fixes the final size of stream 0 at 100 bytes. Two rows then contradict
    // it: one with a fin at 50, the other with data ending at 95 + 10 = 105.
    const std::string first(100, 'a');
    QuicStreamFrame f;
    f.stream_id = 0;
    f.data_buffer = first.data();
    f.data_length = 100;
    f.fin = true;
    server.OnStreamFrame(f);
    ASSERT_TRUE(server.connected());
    const QuicByteCount buffered = server.GetActiveStream(0)->sequencer()->NumBytesBuffered();
    const std::string data(r.len, 'b');
    // The window row ends at 16,374 + 20 = 16,394, ten bytes over 16,384. The limit row uses id
    // 32, the ninth client stream, where ids 0 to 28 are the eight allowed.
    f.stream_id = r.id;
    f.offset = r.offset;
    f.data_buffer = data.data();
    f.data_length = static_cast<QuicPacketLength>(r.len);
    f.fin = r.fin;
    server.OnStreamFrame(f);
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(QuicErrorCodeToTransportErrorCode(server.error()), r.wire) << QuicErrorCodeToString(server.error());
    EXPECT_FALSE(server.error_details().empty());
    // The stream may be gone once the connection has closed. If it is still there, the refused
    // frame must have added nothing to its buffer.
    if (QuicStream* s = server.GetActiveStream(0)) {
      EXPECT_EQ(s->sequencer()->NumBytesBuffered(), buffered);
    }
  }
  // Connection window: two streams under their own windows but together over it.
  PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, false);
  Connect(client, server, SmallWindows());
  // Unread data earns no credit, so the window stays at 24 KiB. Each stream holds 14 KiB, under
  // its own 16 KiB, but the second brings the total to 28 KiB.
  server.hold_incoming = true;
  const std::string data(14 * 1024, 'c');
  for (QuicStreamId id : {0, 4}) {
    QuicStreamFrame f;
    f.stream_id = id;
    f.data_buffer = data.data();
    f.data_length = static_cast<QuicPacketLength>(data.size());
    server.OnStreamFrame(f);
  }
  EXPECT_EQ(QuicErrorCodeToTransportErrorCode(server.error()), FLOW_CONTROL_ERROR);
  // A reset whose final size is below the data received.
  PipeSession c2(Perspective::IS_CLIENT, false), s2(Perspective::IS_SERVER, false);
  Connect(c2, s2, SmallWindows());
  QuicStreamFrame f;
  f.stream_id = 0;
  f.data_buffer = data.data();
  f.data_length = 100;
  s2.OnStreamFrame(f);
  QuicRstStreamFrame rst;
  rst.stream_id = 0;
  rst.byte_offset = 50;
  s2.OnRstStream(rst);
  EXPECT_EQ(QuicErrorCodeToTransportErrorCode(s2.error()), FINAL_SIZE_ERROR);
}

// A stream left out of the connection window: a peer may send its bytes
// beyond MAX_DATA, what it reads still raises MAX_DATA, and what it sends
// stays within the peer's MAX_DATA.
TEST(Session, StreamOutsideTheConnectionWindowStillCreditsAndKeepsWithinIt) {
  PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, false);
  Connect(client, server, SmallWindows());
  server.hold_incoming = true;
  // The same two 14 KiB frames as in the connection window check above, but stream 4 is now
  // exempt, so the 28 KiB total must not close the connection.
  server.exempt_incoming = {4};
  const std::string data(14 * 1024, 'c');
  for (QuicStreamId id : {0, 4}) {
    QuicStreamFrame f;
    f.stream_id = id;
    f.data_buffer = data.data();
    f.data_length = static_cast<QuicPacketLength>(data.size());
    server.OnStreamFrame(f);
  }
  ASSERT_TRUE(server.connected()) << server.error_details();
  auto* exempt = static_cast<EchoStream*>(server.GetActiveStream(4));
  ASSERT_NE(exempt, nullptr);
  exempt->hold = false;
  // Called by hand because no further frame will arrive to trigger the read.
  exempt->OnDataAvailable();
  EXPECT_EQ(exempt->received, data);
  bool max_data = false;
  // A window update for the connection as a whole carries kInvalidStreamId; one for a single
  // stream carries that stream's id and does not count here.
  for (const QuicFrame& f : server.control_out)
    max_data |= f.type == WINDOW_UPDATE_FRAME && f.window_update_frame.stream_id == kInvalidStreamId;
  EXPECT_TRUE(max_data) << "reading the stream raised no MAX_DATA";

  // Sending: the stream's window is far larger than the connection's.
  PipeSession a(Perspective::IS_CLIENT, false), b(Perspective::IS_SERVER, false);
  QuicSessionLimits limits = SmallWindows();
  limits.stream_window = 1 << 20;
  Connect(a, b, limits);
  EchoStream* out = a.OpenStream();
  ASSERT_NE(out, nullptr);
  out->DisableConnectionFlowControlForThisStream();
  out->WriteOrBufferData(std::string(100 * 1024, 'd'), true);
  QuicByteCount sent = 0;
  // Nothing is pumped, so the queue still holds what was written. With a single stream starting at
  // offset 0, the highest frame end equals the bytes charged to the connection: 24,576 of the
  // 102,400 offered.
  for (const Sent& s : a.stream_out) sent = std::max<QuicByteCount>(sent, s.offset + s.data.size());
  EXPECT_EQ(sent, limits.connection_window);
  EXPECT_GE(a.blocked_frames, 1);
}

TEST(Session, OwnWriteSlotsSeeBudgetAndFin) {
  // Records the arguments of both write slots and then lets the base class do the writing. The
  // forwarding call matters because the base fills in consumed and fin_consumed.
  struct SlotStream : QuicStream {
    SlotStream(QuicStreamId id, QuicSession* s) : QuicStream(id, s, false, BIDIRECTIONAL) {}
    void OnDataAvailable() override {}
    void OnDataBuffered(QuicStreamOffset offset, QuicByteCount length) override {
      buffered.push_back({offset, length});
    }
    void WriteBufferedDataWithBudget(QuicByteCount budget, bool fin, QuicByteCount* consumed,
                                     bool* fin_consumed) override {
      calls.push_back({budget, fin});
      QuicStream::WriteBufferedDataWithBudget(budget, fin, consumed, fin_consumed);
    }
    std::vector<std::pair<QuicStreamOffset, QuicByteCount>> buffered;
    std::vector<std::pair<QuicByteCount, bool>> calls;
  };
  PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, true);
  Connect(client, server, SmallWindows());  // stream window 16 KiB
  auto owned = std::make_unique<SlotStream>(client.TakeNextOutgoingBidirectionalStreamId(), &client);
  SlotStream* s = owned.get();
  client.ActivateStream(std::move(owned));
  s->WriteOrBufferData(std::string(10000, 'x'), false);
  s->WriteOrBufferData(std::string(10000, 'y'), true);
  s->WriteOrBufferData({}, false);  // after the fin: refused, the connection closes
  EXPECT_EQ(s->buffered, (std::vector<std::pair<QuicStreamOffset, QuicByteCount>>{{0, 10000}, {10000, 10000}}));
  // Two calls for three writes: the refused third one must not reach the slot.
  ASSERT_EQ(s->calls.size(), 2u);
  EXPECT_EQ(s->calls[0], std::make_pair(QuicByteCount{10000}, false));
  // 10,000 left buffered, 6,384 left in the stream window: no fin yet.
  EXPECT_EQ(s->calls[1], std::make_pair(QuicByteCount{16 * 1024 - 10000}, false));
  EXPECT_FALSE(client.connected());
}

TEST(Session, ZeroRttDataRejectedArrivesOnceOrLimitsBelowUseClose) {
  const std::string payload = RandomBytes(20000, 21);
  // The field closes says whether the new limits must end the connection; hold makes the server
  // read nothing, so that its window can be measured.
  struct Row { const char* name; bool accepted; QuicSessionLimits server_new; bool closes; bool hold = false; };
  QuicSessionLimits remembered = SmallWindows();
  QuicSessionLimits lower = remembered;
  lower.stream_window = 8 * 1024;
  QuicSessionLimits fewer = remembered;
  // The client opens two streams below, one more than this allows.
  fewer.max_bidirectional_streams = 1;
  const Row rows[] = {{"rejected, sent again", false, remembered, false},
                      {"rejected, smaller limits apply afresh", false, lower, false, true},
                      {"accepted, same limits", true, remembered, false},
                      {"accepted, smaller window", true, lower, true},
                      {"accepted, fewer streams", true, fewer, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 rng(2);
    PipeSession client(Perspective::IS_CLIENT, false), server(Perspective::IS_SERVER, true);
    client.peer = &server;
    server.peer = &client;
    client.set_local_limits(remembered);
    server.set_local_limits(r.server_new);
    server.hold_incoming = r.hold;
    // Must come before the streams are opened, since the remembered limits are what let the client
    // open and write before the handshake gives new ones.
    client.OnZeroRttResumption(remembered);
    std::string got[2];
    int fins[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      auto k = std::make_unique<Keep>(client.TakeNextOutgoingBidirectionalStreamId(), &client, false);
      k->out = &got[i];
      k->out_fins = &fins[i];
      Keep* raw = k.get();
      client.ActivateStream(std::move(k));
      raw->WriteOrBufferData(payload, true);
    }
    if (!r.accepted) {
      // Cleared before the rejection is reported, so that whatever the session queues in response
      // is kept.
      client.stream_out.clear();  // the server dropped the 0-RTT packets
      client.OnZeroRttRejected();
    }
    // Applied after the 0-RTT writes: if they were accepted, limits lower than the remembered ones
    // must close the connection; if rejected, the client starts afresh under them.
    client.OnConfigNegotiated(r.server_new);
    server.OnConfigNegotiated(remembered);
    if (r.closes) {
      EXPECT_FALSE(client.connected());
      EXPECT_EQ(QuicErrorCodeToTransportErrorCode(client.error()), PROTOCOL_VIOLATION);
      continue;
    }
    client.OnCanWrite();
    Pump(client, server, {}, rng);
    ASSERT_TRUE(client.connected()) << client.error_details();
    ASSERT_TRUE(server.connected()) << server.error_details();
    // The expected amount is min(8 KiB, 12 KiB) = 8 KiB. Two streams then use 16 KiB of the 24 KiB
    // connection window, so the stream window is what stops them, with 20,000 bytes offered on
    // each.
    if (r.hold) {
      // A server that reads nothing gets exactly its new stream window.
      for (QuicStream* st : server.GetDynamicStreams())
        EXPECT_EQ(st->sequencer()->NumBytesBuffered(), std::min<QuicByteCount>(8 * 1024, 24 * 1024 / 2));
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(got[i] == payload) << got[i].size();
      EXPECT_EQ(fins[i], 1);
    }
  }
}

TEST(Session, DatagramAboveLargestPayloadIsTooLarge) {
  struct DgSession : PipeSession {
    DgSession() : PipeSession(Perspective::IS_CLIENT, false) {}
    // The limit is inclusive: 60 + 40 = 100 bytes pass, 60 + 41 = 101 do not.
    QuicPacketLength GetCurrentLargestMessagePayload() const override { return 100; }
    MessageResult SendMessageOnTransport(QuicMessageId id, std::string_view m) override {
      sent.emplace_back(m);
      return MessageResult(MESSAGE_STATUS_SUCCESS, id);
    }
    std::vector<std::string> sent;
  };
  DgSession s;
  const std::string a(60, 'a'), b(40, 'b'), c(41, 'c');
  EXPECT_EQ(s.SendMessage({a, b}).status, MESSAGE_STATUS_SUCCESS);
  EXPECT_EQ(s.SendMessage({a, c}).status, MESSAGE_STATUS_TOO_LARGE);
  // The refused message must not have reached the transport, and the accepted one arrives as a
  // single datagram with its parts joined in order.
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0], a + b);
  // Over no transport at all: unsupported, never success.
  PipeSession bare(Perspective::IS_CLIENT, false);
  EXPECT_EQ(bare.SendMessage({}).status, MESSAGE_STATUS_UNSUPPORTED);
}

}  // namespace session_test
}  // namespace quic
