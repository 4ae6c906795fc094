// Message fragments on the wire, message streams' sending over a session
// whose transport the test controls, and their receiving over the client
// session (without a visitor) connected to our peer program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "message_trans/omnivex_message_fragment.h"
#include "message_trans/omnivex_message_stream.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_session.h"
#include "session_fixture.h"

namespace bexil::test {
namespace message_test {

// Covers message fragments from the byte layout up to a live connection. Serialize turns a
// fragment into wire bytes, which the codec tests compare with fixed values or read back. The
// sending tests write through a ScriptedSession, which stores the datagrams and can block them,
// and then decode what left. The receiving tests hand such bytes straight to a connected client
// session on its loop thread, and the last test lets real messages cross in both directions.
// Visitors have to outlive the streams that report to them.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// f is a copy, so pointing it at payload leaves the caller's fragment alone. FragmentHeaderLength
// includes two bytes for the payload length even when that field is not written, so the buffer may
// be too long and is cut to the n bytes used.
std::string Serialize(OmnivexMessageFragment f, const std::string& payload = "") {
  f.payload = payload.empty() ? nullptr : payload.data();
  f.payload_len = static_cast<uint16_t>(payload.size());
  std::string out(FragmentHeaderLength(f) + payload.size(), '\0');
  const size_t n = SerializeFragment(f, out.data(), out.size());
  out.resize(n);
  return out;
}

TEST(MessageFragment, GoldenBytes) {
  OmnivexMessageFragment fin_only;
  fin_only.fin = true;
  // Four bytes are reserved but two are written: the flag word 0x0100 is the fin bit alone, and
  // zero fields and an empty payload take no space.
  EXPECT_EQ(FragmentHeaderLength(fin_only), 4u);
  EXPECT_EQ(Hex(Serialize(fin_only)), "0100");

  OmnivexMessageFragment abc;
  abc.stream_id = 4;
  abc.start_offset = 0x1234;
  // Big-endian throughout: flag 0045, id 04, start_offset 1234, length 0003, then "abc". In the
  // flag, 0x01 stands for a one-byte id, 0x04 for a two-byte start_offset and 0x40 for a payload
  // length.
  EXPECT_EQ(Hex(Serialize(abc, "abc")), "0045041234000361626" "3");
  // Serialize worked on a copy, so abc has no payload_len yet, and without it the flag would lack
  // 0x40.
  abc.payload_len = 3;
  EXPECT_EQ(FragmentFlag(abc), 0x0045);
}

// Each width threshold of the flag word, and the reader back.
TEST(MessageFragment, LengthCodesAndRoundTrips) {
  // The flag holds three two-bit width codes: id in bits 0-1 (1, 2 or 4 bytes), start_offset in
  // bits 2-3 (2, 4 or 8) and offset in bits 4-5 (1, 2 or 4). Code 0 means the value is zero and
  // absent. header adds two bytes each for the flag and the payload length, so the widest row
  // gives 2 + 4 + 8 + 4 + 2 = 20.
  struct Case {
    uint32_t id;
    uint64_t start;
    uint32_t offset;
    uint16_t flag;
    size_t header;
  } cases[] = {
      {0xFF, 0, 0, 0x0001, 5},
      {0x100, 0, 0, 0x0002, 6},
      {0x10000, 0, 0, 0x0003, 8},
      {0, 0xFFFF, 0, 0x0004, 6},
      {0, 0x10000, 0, 0x0008, 8},
      {0, 0xFFFFFFFF, 0, 0x0008, 8},
      {0, 0x100000000ull, 0, 0x000C, 12},
      {0, 0, 0xFF, 0x0010, 5},
      {0, 0, 0x100, 0x0020, 6},
      {0, 0, 0x10000, 0x0030, 8},
      {0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, 0x003F, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.start << " " << c.offset);
    OmnivexMessageFragment f;
    f.stream_id = c.id;
    f.start_offset = c.start;
    f.offset = c.offset;
    f.more = true;
    // Taken before a payload is attached, so the length bit 0x40 is not in the expected value.
    EXPECT_EQ(FragmentFlag(f), c.flag | kFragmentMoreBit);
    EXPECT_EQ(FragmentHeaderLength(f), c.header);
    const std::string wire = Serialize(f, "xyz");
    EXPECT_EQ(wire.size(), c.header + 3);
    OmnivexMessageFragment back;
    ASSERT_TRUE(DeserializeFragment(wire.data(), wire.size(), &back));
    EXPECT_EQ(back.stream_id, c.id);
    EXPECT_EQ(back.start_offset, c.start);
    EXPECT_EQ(back.offset, c.offset);
    EXPECT_EQ(back.payload_len, 3);
    EXPECT_EQ(std::string(back.payload, 3), "xyz");
    EXPECT_TRUE(back.more);
    EXPECT_FALSE(back.fin);
  }
}

TEST(MessageFragment, ReaderBounds) {
  OmnivexMessageFragment f;
  // Too short: one byte; ends inside start_offset (code 3, 8 bytes).
  for (const std::string& bad : {Bytes({0x01}), Bytes({0x00, 0x0C, 1, 2, 3}),
                                 // payload_len 4 with 3 bytes after it
                                 Bytes({0x00, 0x40, 0x00, 0x04, 'a', 'b', 'c'}), Bytes({0x00, 0x40, 0x00})}) {
    EXPECT_FALSE(DeserializeFragment(bad.data(), bad.size(), &f)) << Hex(bad);
  }
  // Bit 6 with payload_len 0; bits 9-15 ignored; bytes after the payload ignored.
  const std::string odd = Bytes({0xFF, 0x41, 0x07, 0x00, 0x00, 0x99});
  ASSERT_TRUE(DeserializeFragment(odd.data(), odd.size(), &f));
  EXPECT_EQ(f.stream_id, 7u);
  EXPECT_EQ(f.payload_len, 0);
  EXPECT_EQ(f.payload, nullptr);
  EXPECT_TRUE(f.fin);
  const std::string tail = Bytes({0x00, 0x40, 0x00, 0x01, 'q', 'z', 'z'});
  ASSERT_TRUE(DeserializeFragment(tail.data(), tail.size(), &f));
  EXPECT_EQ(std::string(f.payload, f.payload_len), "q");
  // The writer refuses a buffer one byte short.
  OmnivexMessageFragment w;
  w.stream_id = 4;
  // The header length already includes the payload length field although payload_len is still 0
  // here. That makes 5 + 2 = 7 bytes where 8 are needed.
  std::string buf(FragmentHeaderLength(w) + 2, '\0');
  w.payload = "abc";
  w.payload_len = 3;
  EXPECT_EQ(SerializeFragment(w, buf.data(), buf.size()), 0u);
}

// A session whose transport is the test: datagrams are kept, and the test
// says whether they can leave and how large they may be.
class ScriptedSession : public quic::QuicSession {
 public:
  ScriptedSession() : quic::QuicSession(nullptr, nullptr, &config_, {quic::ParsedQuicVersion::RFCv1()}, 0) {}
  // Sets the stream window and leaves the other limits at their defaults. The tests call it before
  // they open a stream.
  void Grant(quic::QuicByteCount stream_window) {
    quic::QuicSessionLimits limits;
    limits.stream_window = stream_window;
    OnConfigNegotiated(limits);
  }
  OmnivexMessageStream* Open() {
    // The session takes ownership at ActivateStream, so the raw pointer is fetched first and is
    // good only while the session keeps the stream.
    auto s = std::make_unique<OmnivexMessageStream>(TakeNextOutgoingBidirectionalStreamId(), this);
    OmnivexMessageStream* raw = s.get();
    ActivateStream(std::move(s));
    return raw;
  }
  quic::MessageResult SendMessageOnTransport(quic::QuicMessageId id, std::string_view message) override {
    // Tested before the datagram is stored, so sent lists just what was accepted, in order, and a
    // message that was held back appears once, after a later attempt succeeds.
    if (blocked) return quic::MessageResult(quic::MESSAGE_STATUS_BLOCKED, 0);
    sent.emplace_back(message);
    return quic::MessageResult(quic::MESSAGE_STATUS_SUCCESS, id);
  }
  quic::QuicPacketLength GetCurrentLargestMessagePayload() const override { return largest; }
  quic::QuicConsumedData WritevData(quic::QuicStreamId, quic::QuicStreamOffset, std::string_view data, bool fin,
                                    quic::TransmissionType) override {
    // Reports all data and the fin as taken, so ordinary stream writes never block and only the
    // message path is under the test's control.
    return quic::QuicConsumedData(data.size(), fin);
  }
  void WriteControlFrame(const quic::QuicFrame&) override {}
  // The payload pointers in the result point into the strings of sent. Use them before anything
  // more is sent, as a growing vector may move those strings.
  std::vector<OmnivexMessageFragment> Fragments() const {
    std::vector<OmnivexMessageFragment> out;
    for (const std::string& d : sent) {
      OmnivexMessageFragment f;
      EXPECT_TRUE(DeserializeFragment(d.data(), d.size(), &f));
      out.push_back(f);
    }
    return out;
  }

  bool blocked = false;
  quic::QuicPacketLength largest = 1200;
  std::vector<std::string> sent;

 protected:
  quic::QuicStream* CreateIncomingStream(quic::QuicStreamId) override { return nullptr; }

 private:
  quic::QuicConfig config_;
};

// Counts the callbacks instead of acting on them, so a test can check that an event came exactly
// once or has not come yet.
struct StreamEvents : OmnivexMessageStream::Visitor {
  void OnDataAvailable() override { ++available; }
  void OnEndOfStream() override { ++ends; }
  void OnCanWrite() override { ++can_write; }
  void OnClosed() override { ++closed; }
  void OnMessageTooLarge(size_t length) override { too_large.push_back(length); }
  int available = 0, ends = 0, can_write = 0, closed = 0;
  std::vector<size_t> too_large;
};

TEST(MessageStreamSend, HeldMessagesLeaveInOrderOneFrameEach) {
  StreamEvents events;  // outlives the session, whose streams tell it they close
  ScriptedSession session;
  session.Grant(1 << 20);
  OmnivexMessageStream* stream = session.Open();
  stream->set_visitor(&events);
  session.blocked = true;
  // WriteMessage returns true although nothing can leave: the message has been taken into the
  // stream's buffer, and the later OnCanWrite sends it.
  for (const char* m : {"first", "second!", "third..."}) EXPECT_TRUE(stream->WriteMessage(m, strlen(m), false));
  EXPECT_TRUE(session.sent.empty());
  session.blocked = false;
  session.OnCanWrite();
  const auto frags = session.Fragments();
  ASSERT_EQ(frags.size(), 3u);
  // Each start is the sum of the lengths before it: "first" has 5 bytes and "second!" has 7, which
  // gives 0, 5 and 12.
  const uint64_t starts[] = {0, 5, 12};
  const char* texts[] = {"first", "second!", "third..."};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frags[i].stream_id, stream->id());
    EXPECT_EQ(frags[i].start_offset, starts[i]);
    EXPECT_EQ(frags[i].offset, 0u);
    EXPECT_EQ(std::string(frags[i].payload, frags[i].payload_len), texts[i]);
    EXPECT_FALSE(frags[i].more);
    EXPECT_FALSE(frags[i].fin);
  }
  // Acknowledged at once: the kit buffer holds nothing that left.
  EXPECT_EQ(stream->send_buffer().stream_bytes_outstanding(), 0u);
  EXPECT_EQ(stream->send_records().record_count(), 0u);
}

TEST(MessageStreamSend, WindowBelowTheMessageWaitsThenSendsWhole) {
  LogCapture log(-2);  // verbose lines too
  ScriptedSession session;
  // The window of 8 is less than the 12 bytes written. A message is not split to fit, so nothing
  // leaves until the window grows.
  session.Grant(8);
  OmnivexMessageStream* stream = session.Open();
  ASSERT_TRUE(stream->WriteMessage("twelve bytes", 12, false));
  EXPECT_TRUE(session.sent.empty());
  // Searched with find because Has matches just the start of a line.
  bool logged = false;
  for (const std::string& l : LogCapture::Lines())
    logged |= l.find("send window is not sufficient current message") != std::string::npos;
  EXPECT_TRUE(logged);
  // The update raises the limit to 64, but the test still calls OnCanWrite to have the session
  // send what waits.
  stream->OnWindowUpdateFrame(64);
  session.OnCanWrite();
  const auto frags = session.Fragments();
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(std::string(frags[0].payload, frags[0].payload_len), "twelve bytes");
}

TEST(MessageStreamSend, EmptyFinCarriesTheTotalLength) {
  ScriptedSession session;
  session.Grant(1 << 20);
  OmnivexMessageStream* stream = session.Open();
  const std::string ten(10, 'x');
  ASSERT_TRUE(stream->WriteMessage(ten.data(), 10, false));
  ASSERT_TRUE(stream->WriteMessage(ten.data(), 10, false));
  ASSERT_TRUE(stream->WriteMessage(nullptr, 0, true));
  // Nothing more once the fin is buffered.
  EXPECT_FALSE(stream->WriteMessage("late", 4, false));
  const auto frags = session.Fragments();
  ASSERT_EQ(frags.size(), 3u);
  // The fin has no bytes of its own, so its start_offset is the end of the data, 10 + 10 = 20,
  // which tells the receiver the final length.
  EXPECT_EQ(frags[2].start_offset, 20u);
  EXPECT_EQ(frags[2].payload_len, 0);
  EXPECT_TRUE(frags[2].fin);
  EXPECT_EQ(session.sent[2].size(), 4u);  // flag + start_offset, no length field
  EXPECT_TRUE(stream->fin_sent());
}

TEST(MessageStreamSend, TooLargeIsDroppedWithAnEventAndTheNextGoesOut) {
  StreamEvents events;
  ScriptedSession session;
  session.Grant(1 << 20);
  session.largest = 100;
  OmnivexMessageStream* stream = session.Open();
  stream->set_visitor(&events);
  const std::string big(200, 'b');
  // The write still returns true: a message over the 100-byte limit is reported through
  // OnMessageTooLarge with its full size, and the stream stays usable.
  ASSERT_TRUE(stream->WriteMessage(big.data(), big.size(), false));
  ASSERT_TRUE(stream->WriteMessage("small", 5, false));
  EXPECT_EQ(events.too_large, std::vector<size_t>{200});
  const auto frags = session.Fragments();
  ASSERT_EQ(frags.size(), 1u);
  // The dropped message still took its stream offsets.
  EXPECT_EQ(frags[0].start_offset, 200u);
  EXPECT_EQ(std::string(frags[0].payload, frags[0].payload_len), "small");
}

// ---------------------------------------------------------------------------
// Receiving, over the client session without a visitor.

class MessageReceiveTest : public ::testing::Test {
 protected:
  // The engine has to run before the session is created. The last check wants a session that is
  // ready, because the wait before it also ends when the connection closes.
  void SetUp() override {
    StartEngine();
    ASSERT_TRUE(peer.ok);
    h.with_visitor = false;
    ASSERT_EQ(h.Create(peer.endpoint()), 0);
    ASSERT_TRUE(h.InstallAndInit());
    ASSERT_TRUE(h.WaitReadyOrClosed());
    ASSERT_TRUE(OnLoop([&] { return h.session->ready(); }));
  }
  // Runs before the fixture's members are destroyed, so the session goes while events and the
  // engine's loop still exist.
  void TearDown() override {
    h.Destroy();
    StopEngine();
  }
  // Feeds one fragment of the peer's stream 1 as a received MESSAGE frame.
  void Feed(uint64_t start, const std::string& payload, bool fin = false, uint32_t offset = 0, uint32_t id = 1) {
    OmnivexMessageFragment f;
    f.stream_id = id;
    f.start_offset = start;
    f.offset = offset;
    f.fin = fin;
    const std::string wire = Serialize(f, payload);
    // The session is touched on its loop thread. The peer's stream comes into being with its first
    // fragment, so the visitor can be attached only afterwards, and what that fragment itself set
    // off is not counted.
    OnLoop([&] {
      h.session->OnMessageReceived(std::string_view(wire));
      if (auto* s = Stream(); s && !s->visitor()) s->set_visitor(&events);
    });
  }
  OmnivexMessageStream* Stream(uint32_t id = 1) {
    // This check is what makes the downcast below valid, as the session can hold streams of other
    // types.
    if (!h.session->IsMessageStream(id)) return nullptr;
    return static_cast<OmnivexMessageStream*>(h.session->GetActiveStream(id));
  }
  // Reads every buffered message (loop thread).
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    const char* data;
    size_t length;
    // The stream is looked up again on each round, so the loop also ends if consuming a message
    // makes the session drop it. The bytes are copied out before they are consumed.
    while (auto* s = Stream()) {
      if (!s->PeekMessage(&data, &length)) break;
      out.emplace_back(data, length);
      s->ConsumeMessage(length);
    }
    return out;
  }
  quic::QuicErrorCode Error() {
    return OnLoop([&] { return h.session->error(); });
  }

  PeerProcess peer;
  SessionHarness h;
  StreamEvents events;
};

TEST_F(MessageReceiveTest, OutOfOrderMessagesAndTheirCredit) {
  Feed(100, "later");
  Feed(0, "first");
  OnLoop([&] {
    OmnivexMessageStream* s = Stream();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->recv_buffer().count(), 2u);
    const char* data;
    size_t length;
    ASSERT_TRUE(s->PeekMessage(&data, &length));
    // Messages come out in order of arrival, not of offset, so the one at 100 is first.
    EXPECT_EQ(std::string(data, length), "later");
    const uint64_t before = s->flow_controller()->bytes_consumed();
    s->ConsumeMessage(length);
    // Credit runs to the end of the message, 100 + 5 = 105, and so covers the gap before it.
    // "first" ends at 5, below that mark, and adds nothing.
    EXPECT_EQ(s->flow_controller()->bytes_consumed() - before, 105u);
    ASSERT_TRUE(s->PeekMessage(&data, &length));
    EXPECT_EQ(std::string(data, length), "first");
    // Read in part: removed whole, and no credit below the end already given.
    s->ConsumeMessage(2);
    EXPECT_EQ(s->flow_controller()->bytes_consumed() - before, 105u);
    EXPECT_EQ(s->recv_buffer().count(), 0u);
  });
  EXPECT_EQ(Error(), quic::QUIC_NO_ERROR);
}

TEST_F(MessageReceiveTest, FinAfterBufferedMessagesEndsTheStreamOnce) {
  Feed(0, "one");
  Feed(3, "two");
  Feed(6, "", true);
  OnLoop([&] {
    // The fin has arrived but two messages are still unread, so the end is not reported until
    // Drain has taken them.
    EXPECT_EQ(events.ends, 0);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(events.ends, 1);
    ASSERT_NE(Stream(), nullptr);
    EXPECT_TRUE(Stream()->read_side_closed());
    EXPECT_EQ(Stream()->close_offset(), 6u);
  });
  // After the read side closed: ignored, nothing buffered, no close.
  LogCapture log;
  // Both repeats end at the known final offset 6, so they are harmless late copies and not a
  // conflict about the length.
  Feed(6, "");
  Feed(3, "two", true);
  bool logged = false;
  for (const std::string& l : LogCapture::Lines())
    logged |= l.find("Stream 1 is closed for reading. Ignoring newly received stream data.") != std::string::npos;
  EXPECT_TRUE(logged);
  OnLoop([&] { EXPECT_EQ(Stream()->recv_buffer().count(), 0u); });
  EXPECT_EQ(events.ends, 1);
  EXPECT_EQ(Error(), quic::QUIC_NO_ERROR);
}

// Each refusal closes the connection with its code before the stream or
// the windows change.
TEST_F(MessageReceiveTest, BadFragmentsCloseWithTheirCodes) {
  struct Step {
    uint64_t start;
    uint32_t offset;
    std::string payload;
    bool fin;
  };
  // The last step of each case is the one refused. The first case ends at 2^62 + 1. The close
  // offset of 4 is passed by "e", which ends at 5. The low fin claims an end of 2 while data up to
  // 16 is buffered. The window case starts at 3 MiB with nothing before it.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    quic::QuicErrorCode code;
  } cases[] = {
      {"past 2^62 - 1", {{(uint64_t{1} << 62) - 2, 0, "abc", false}}, quic::QUIC_STREAM_LENGTH_OVERFLOW},
      // start + offset wraps to 10 in 64 bits
      {"wrapping sum", {{~uint64_t{0} - 9, 20, "abc", false}}, quic::QUIC_STREAM_LENGTH_OVERFLOW},
      {"beyond the close offset", {{0, 0, "abcd", true}, {4, 0, "e", false}},
       quic::QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET},
      {"fin below buffered data", {{10, 0, "abcdef", false}, {0, 0, "ab", true}},
       quic::QUIC_STREAM_SEQUENCER_INVALID_STATE},
      {"beyond the window", {{3u << 20, 0, "abc", false}}, quic::QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal closes the connection, so each case gets a peer and a session of its own.
    PeerProcess p;
    ASSERT_TRUE(p.ok);
    SessionHarness s;
    s.with_visitor = false;
    ASSERT_EQ(s.Create(p.endpoint()), 0);
    ASSERT_TRUE(s.InstallAndInit());
    ASSERT_TRUE(s.WaitReadyOrClosed());
    uint64_t buffered_before_last = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      OmnivexMessageFragment f;
      f.stream_id = 1;
      f.start_offset = c.steps[i].start;
      f.offset = c.steps[i].offset;
      f.fin = c.steps[i].fin;
      const std::string wire = Serialize(f, c.steps[i].payload);
      OnLoop([&] {
        // Measured just before the refused fragment, and left at 0 if the stream does not exist
        // yet. The check after the loop compares with it to show that the fragment was not
        // buffered.
        if (i + 1 == c.steps.size()) {
          if (auto* st = static_cast<OmnivexMessageStream*>(s.session->GetActiveStream(1)))
            buffered_before_last = st->recv_buffer().buffered();
        }
        s.session->OnMessageReceived(std::string_view(wire));
      });
    }
    OnLoop([&] {
      EXPECT_EQ(s.session->error(), c.code) << s.session->error_details();
      EXPECT_FALSE(s.session->IsConnected());
      if (auto* st = static_cast<OmnivexMessageStream*>(s.session->GetActiveStream(1))) {
        EXPECT_EQ(st->recv_buffer().buffered(), buffered_before_last);
      }
    });
    s.Destroy();
  }
}

TEST_F(MessageReceiveTest, SecondFinWithAnotherFinalOffset) {
  // The first fin fixes the final offset at 4, so the second, which would end the stream at 2,
  // contradicts it.
  Feed(0, "abcd", true);
  Feed(0, "ab", true);
  EXPECT_EQ(Error(), quic::QUIC_STREAM_SEQUENCER_INVALID_STATE);
}

TEST_F(MessageReceiveTest, UnreadableAndForeignFragmentsAreDropped) {
  LogCapture log;
  // The flag word takes two bytes, so one byte cannot be read. The length is given explicitly
  // because the literal starts with a NUL.
  OnLoop([&] { h.session->OnMessageReceived(std::string_view("\x00", 1)); });
  bool logged = false;
  for (const std::string& l : LogCapture::Lines()) logged |= l.find("fail to deserialize message") != std::string::npos;
  EXPECT_TRUE(logged);
  // An id of ours that was never opened: dropped, the connection stays.
  Feed(0, "x", false, 0, 8);
  EXPECT_EQ(Error(), quic::QUIC_NO_ERROR);
  EXPECT_FALSE(OnLoop([&] { return h.session->IsMessageStream(8); }));
  // The largest id on the wire stands for crypto data: refused as such, not
  // as a stream beyond the count limit.
  Feed(0, "x", false, 0, 0xFFFFFFFF);
  EXPECT_EQ(Error(), quic::QUIC_INVALID_STREAM_ID);
  EXPECT_EQ(OnLoop([&] { return h.session->error_details(); }), "Received data for an invalid stream");
}

// Both directions against the peer's message-stream mode: its messages
// reach the client's stream in order with the fin, and the client's reach
// the peer's record.
TEST(MessageStreamPeer, MessagesBothWaysAndThePeersRecord) {
  StartEngine();
  char dir_template[] = "/tmp/bexil-msg-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string record = std::string(dir_template) + "/record";
  {
    // The peer sends 20 messages of 200 bytes and writes what it receives to the record file.
    PeerProcess peer({"--message-streams", "--send-messages", "20", "--message-bytes", "200", "--record", record});
    ASSERT_TRUE(peer.ok);
    SessionHarness h;
    h.with_visitor = false;
    h.config.SetMaxDatagramFrameSizeToSend(1500);
    ASSERT_EQ(h.Create(peer.endpoint()), 0);
    ASSERT_TRUE(h.InstallAndInit());
    ASSERT_TRUE(h.WaitReadyOrClosed());
    StreamEvents events;
    std::vector<std::string> got;
    auto stream = [&]() -> OmnivexMessageStream* {
      if (!h.session->IsMessageStream(1)) return nullptr;
      return static_cast<OmnivexMessageStream*>(h.session->GetActiveStream(1));
    };
    // Messages are read as they arrive, on the loop thread. A lost connection ends the wait too,
    // so a failure shows up in the count below and not as a timeout.
    ASSERT_TRUE(WaitOnLoop([&] {
      if (OmnivexMessageStream* s = stream()) {
        if (!s->visitor()) s->set_visitor(&events);
        const char* data;
        size_t length;
        while (s->PeekMessage(&data, &length)) {
          got.emplace_back(data, length);
          s->ConsumeMessage(length);
        }
      }
      return events.ends == 1 || !h.session->IsConnected();
    }));
    ASSERT_EQ(got.size(), 20u);
    for (size_t i = 0; i < got.size(); ++i) {
      uint64_t index;
      // The peer puts a running number in the first eight bytes of each message. It is copied out
      // because string data need not be aligned for a uint64_t.
      std::memcpy(&index, got[i].data(), sizeof index);
      EXPECT_EQ(index, i);
      EXPECT_EQ(got[i].size(), 200u);
    }
    // Ours towards the peer.
    OnLoop([&] {
      OmnivexMessageStream* out = h.session->CreateOutgoingMessageStream(3);
      ASSERT_NE(out, nullptr);
      out->set_visitor(&events);
      for (uint64_t i = 0; i < 10; ++i) {
        // Length and second word both grow with i, from 64 bytes and 100 to 73 bytes and 109, so a
        // lost or swapped message shows in the record. The fin travels with the last message.
        std::string m(64 + i, 'm');
        const uint64_t words[2] = {7, 100 + i};
        std::memcpy(m.data(), words, sizeof words);
        EXPECT_TRUE(out->WriteMessage(m.data(), m.size(), i == 9));
      }
      EXPECT_TRUE(out->fin_sent());
    });
    // Let the frames leave before the peer is stopped.
    ASSERT_TRUE(WaitOnLoop([&] { return !h.session->HasPendingWrites(); }));
    // An empty send queue does not mean that the peer has read the datagrams, so it gets a moment
    // before it is stopped.
    std::this_thread::sleep_for(200ms);
    kill(peer.pid, SIGTERM);
    // Waits for the process to end, so that it no longer writes to the record when the file is
    // read below.
    waitpid(peer.pid, nullptr, 0);
    peer.pid = -1;
    h.Destroy();
  }
  StopEngine();
  std::ifstream in(record);
  std::string kind;
  uint64_t id, length, micros, a, b, previous = 0;
  int lines = 0;
  // One line per message: kind, stream id, length, time and the two words from its start. Stream
  // id 0 is the client's first bidirectional stream, and lines doubles as the message's index.
  while (in >> kind >> id >> length >> micros >> a >> b) {
    EXPECT_EQ(kind, "m");
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(length, 64u + static_cast<uint64_t>(lines));
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 100u + static_cast<uint64_t>(lines));
    EXPECT_GE(micros, previous);
    previous = micros;
    ++lines;
  }
  EXPECT_EQ(lines, 10);
  std::filesystem::remove_all(dir_template);
}

}  // namespace message_test
}  // namespace bexil::test
