// The Transporter's message streams, datagram messages, io-delegate packets
// and statistics text against our peer program on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "api/client/transporter_impl.h"
#include "bexil/transporter.h"
#include "log_capture.h"
#include "noted_events.h"
#include "session_fixture.h"

namespace bexil::test {
namespace {

// The message and packet events, kept for the test to wait on.
struct DataEvents : TransEventHandler, NotedEvents {
  // Handlers that record an event change the fields inside a Note callback; the tests read them
  // from Wait predicates or with mu held, because events arrive while the test thread runs.
  void OnConnected() override { Note([&] { ++connected; }); }
  void OnConnectionError(TransError e, const char*, size_t) override { Note([&] { errors.push_back(e.code); }); }
  void OnConnectionClosed() override { Note([&] { ++closed; }); }
  void OnNewMessageStream(uint32_t id) override { Note([&] { new_message_streams.push_back(id); }); }
  // Errors of message streams and of data streams go into one map keyed by id, so HasError serves
  // both kinds.
  void OnMessageStreamError(uint32_t id, int error, int, int, int) override {
    Note([&] { stream_errors[id].push_back(error); });
  }
  void OnStreamError(uint32_t id, int error, int, int, int) override {
    Note([&] { stream_errors[id].push_back(error); });
  }
  // Returning the full length tells the transporter that everything was taken, so reading never
  // pauses in these tests.
  size_t OnStreamData(uint32_t id, const char* data, size_t length) override {
    Note([&] { stream_data[id].append(data, length); });
    return length;
  }
  void OnMessage(const char* data, size_t length) override { Note([&] { messages.emplace_back(data, length); }); }
  // The callback runs outside Note, so whatever it touches needs its own synchronisation. With no
  // callback set the answer is 0.
  int OnPacketOut(const char* data, size_t length, uint32_t tag, uint64_t value) override {
    return packet_out ? packet_out(data, length, tag, value) : 0;
  }
  // Takes no lock itself and is meant for use inside a Wait predicate. An unknown id gets an empty
  // entry in the map and yields false.
  bool HasError(uint32_t id, int code) {
    const auto& e = stream_errors[id];
    return std::find(e.begin(), e.end(), code) != e.end();
  }

  int connected = 0, closed = 0;
  std::vector<int> errors;
  std::vector<uint32_t> new_message_streams;
  std::map<uint32_t, std::vector<int>> stream_errors;
  std::map<uint32_t, std::string> stream_data;
  std::vector<std::string> messages;
  std::function<int(const char*, size_t, uint32_t, uint64_t)> packet_out;
};

// Lines of the peer's record: kind, stream, length, time, two words.
struct RecordLine {
  std::string kind;
  // In the message-stream test the two words are the first 16 bytes of a message: the constant 42
  // and the message's index.
  uint64_t stream, length, micros, a, b;
};

// Stops at the first line that does not parse, and gives an empty vector when the file cannot be
// opened. A peer that still runs may be writing, so stop it first.
std::vector<RecordLine> ReadRecord(const std::string& path) {
  std::vector<RecordLine> out;
  std::ifstream in(path);
  RecordLine l;
  while (in >> l.kind >> l.stream >> l.length >> l.micros >> l.a >> l.b) out.push_back(l);
  return out;
}

// The wait blocks until the process has exited. Setting the pid to -1 afterwards matters because
// the system may give a reaped number to another process.
void StopPeer(PeerProcess& peer) {
  kill(peer.pid, SIGTERM);
  waitpid(peer.pid, nullptr, 0);
  peer.pid = -1;
}

class TransporterDataTest : public ::testing::Test {
 protected:
  // One engine serves the whole suite: it starts before the first test and stops after the last,
  // not once per test.
  static void SetUpTestSuite() { StartEngine(); }
  static void TearDownTestSuite() { StopEngine(); }
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir_template[] = "/tmp/bexil-data-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The topology lives in the fixture and so outlasts a transporter held by a test body. Each call
  // replaces it, so the tests destroy the earlier transporter before making another. Settings in
  // config must be made before this call.
  std::unique_ptr<Transporter> Make(uint16_t port) {
    topology = std::make_unique<HostTopology>("127.0.0.1", 9, port);
    return std::make_unique<Transporter>(*topology, config, &events, &verifier, kFlowType1, kQosTypeDefault);
  }
  // Waiting for an error as well as for success ends a failed handshake early instead of running
  // into the time-out. The count must be exactly 1, so a test that connects twice has to reset it
  // in between.
  std::unique_ptr<Transporter> Connect(PeerProcess& peer) {
    auto t = Make(static_cast<uint16_t>(peer.port));
    EXPECT_EQ(t->Initialize(), 0);
    EXPECT_TRUE(events.Wait([&] { return events.connected > 0 || !events.errors.empty(); }));
    EXPECT_EQ(events.connected, 1);
    return t;
  }
  // Close returning 0 only starts the close; its completion arrives as an event. The counter is
  // not reset here, so a second use needs closed set back to 0 first.
  void CloseAndWait(Transporter& t) {
    EXPECT_EQ(t.Close(), 0);
    EXPECT_TRUE(events.Wait([&] { return events.closed > 0; }));
  }

  AcceptAll accept;
  // The verifier keeps a pointer to accept, which is therefore declared first: members are
  // destroyed in reverse order, so the verifier goes before what it points to.
  TransVerifier verifier{&accept};
  TransConfig config;
  DataEvents events;
  std::unique_ptr<HostTopology> topology;
  std::string dir;
};

// Every data operation before Initialize, while connected and after the
// close, with its result.
TEST_F(TransporterDataTest, OperationResultsInEveryState) {
  PeerProcess peer({"--echo-datagrams", "--max-datagram", "1200"});
  ASSERT_TRUE(peer.ok);
  config.SetCongestionControlType(2);  // BBR: type 2 in the statistics
  uint32_t id = 0;
  const std::string m1300(1300, 'x'), m1301(1301, 'x');
  {
    auto t = Make(static_cast<uint16_t>(peer.port));
    // Creating a message stream before Initialize gives -1, while the same call after the close
    // gives -2. Sends, reads and resets on a message stream give -2 before Initialize.
    EXPECT_EQ(t->MessageStreamCreate(&id, 3), -1);
    EXPECT_EQ(t->MessageStreamSend(1, "a", 1, false), -2);
    EXPECT_EQ(t->MessageStreamCanRead(1), -2);
    EXPECT_EQ(t->MessageStreamReset(1), -2);
    // With no session a datagram send gives -14, before Initialize and after the close alike. A
    // message-stream send uses the same code for "try again", so a loop that retries on -14 must
    // also watch the connection.
    EXPECT_EQ(t->MessageSend("a", 1, 0), -14);
    EXPECT_FALSE(t->MessageCanSend());
    EXPECT_EQ(t->PacketIn("a", 1), -2);
    EXPECT_STREQ(t->GetConnectionStats(), "");
    t->SetBandwidthParam(1, 2, true);  // no session: logged, nothing else
    t->ClearVerifierCache();
  }
  auto t = Connect(peer);
  EXPECT_EQ(t->MessageStreamCreate(nullptr, 3), -1);
  ASSERT_EQ(t->MessageStreamCreate(&id, 3), 0);
  {
    LogCapture log;
    // 1301 bytes is the first size refused and 1300 the last accepted. This limit is fixed;
    // whether the peer's frames can hold the message is a separate matter, reported later by an
    // event.
    EXPECT_EQ(t->MessageStreamSend(id, m1301.data(), m1301.size(), false), -6);
    EXPECT_TRUE(log.Has("can not send over 1300 bytes for one packet"));
  }
  EXPECT_EQ(t->MessageStreamSend(id, m1300.data(), m1300.size(), false), 0);
  // Null data with a length, and data with length 0 and no end flag, are both bad arguments. Null
  // with length 0 is accepted when it carries the end, as the record test does.
  EXPECT_EQ(t->MessageStreamSend(id, nullptr, 5, false), -1);
  EXPECT_EQ(t->MessageStreamSend(id, "a", 0, false), -1);
  // An id that was never created gives -1, whereas a stream that existed and was reset gives -2,
  // as checked further down.
  EXPECT_EQ(t->MessageStreamSend(id + 100, "a", 1, false), -1);
  EXPECT_EQ(t->MessageStreamCanRead(id + 100), -1);
  EXPECT_EQ(t->MessageStreamReset(id + 100), -1);
  EXPECT_EQ(t->MessageStreamCanRead(id), 0);
  EXPECT_EQ(t->MessageSend(nullptr, 4, 0), -1);
  EXPECT_EQ(t->MessageSend("a", 0, 0), -1);
  // Above the connection's largest MESSAGE payload: refused, not dropped later.
  EXPECT_EQ(t->MessageSend(m1300.data(), m1300.size(), 0), -6);
  EXPECT_EQ(t->MessageSend("ping", 4, 7), 0);
  EXPECT_TRUE(events.Wait([&] { return !events.messages.empty(); }));
  EXPECT_EQ(events.messages.front(), "ping");
  // The single datagram sent has already come back, so nothing is left waiting and there must be
  // room.
  EXPECT_TRUE(t->MessageCanSend());
  EXPECT_STREQ(t->GetConnectionStats(), "is_fec_enabled:0,congestion_control_type:2,zero_rtt_mode:0");
  t->SetBandwidthParam(1000, 2000, true);  // not the perception-based controller: no effect
  t->ClearVerifierCache();
  // The first reset succeeds and retires the id; from then on a second reset and a send both give
  // -2.
  EXPECT_EQ(t->MessageStreamReset(id), 0);
  EXPECT_EQ(t->MessageStreamReset(id), -2);
  EXPECT_EQ(t->MessageStreamSend(id, "a", 1, false), -2);
  CloseAndWait(*t);
  EXPECT_EQ(t->MessageStreamCreate(&id, 3), -2);
  EXPECT_EQ(t->MessageSend("a", 1, 0), -14);
  EXPECT_FALSE(t->MessageCanSend());
  EXPECT_EQ(t->PacketIn("a", 1), -2);
}

// Eight datagrams in all may wait; more in the session, or a session that
// cannot write, asks the loop to look again.
TEST(TransporterDatagramRoom, CountsTheSessionsQueueAndThePostedOnes) {
  using Room = TransporterImpl::DatagramRoom;
  // The session's queue and the posted count are added: 7 and 1 make 8, which is still kRoom,
  // while 8 and 1 make 9, which is kFull. Nine in the session alone gives kRefresh instead, and so
  // does a session that cannot write, even with an empty queue.
  const struct {
    size_t session_queue;
    bool can_write;
    int64_t posted;
    Room room;
  } cases[] = {
      {0, true, 0, Room::kRoom},    {8, true, 0, Room::kRoom},  {7, true, 1, Room::kRoom},
      {8, true, 1, Room::kFull},    {0, true, 9, Room::kFull},  {9, true, 0, Room::kRefresh},
      {0, false, 0, Room::kRefresh}, {9, false, 0, Room::kRefresh},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransporterImpl::CheckDatagramRoom(c.session_queue, c.can_write, c.posted), c.room)
        << c.session_queue << " queued, " << c.posted << " posted, can write " << c.can_write;
}

TEST_F(TransporterDataTest, DatagramsComeBackByteForByte) {
  PeerProcess peer({"--echo-datagrams"});
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    // Sizes run from 1 byte (i = 0) to 1074 (i = 29, 1 + 1073), then wrap: i = 30 gives 1110 %
    // 1100 + 1 = 11. All 50 sizes differ, so no two datagrams are equal and a match in sent
    // identifies exactly one of them.
    std::string d(1 + (i * 37) % 1100, static_cast<char>('A' + i % 26));
    while (!t->MessageCanSend()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Room seen by MessageCanSend is still there at the send because this thread is the sole
    // sender; with several senders the check would promise nothing.
    ASSERT_EQ(t->MessageSend(d.data(), d.size(), 0), 0);
    sent.push_back(d);
  }
  // Loopback may still lose one now and then: most, and each one intact.
  events.Wait([&] { return events.messages.size() == sent.size(); }, std::chrono::seconds(10));
  // Late echoes may still be appended by the loop, so the vector is walked under the lock.
  std::lock_guard<std::mutex> lock(events.mu);
  EXPECT_GE(events.messages.size(), sent.size() * 9 / 10);
  // Membership is checked, not order, since datagrams may arrive rearranged.
  for (const std::string& m : events.messages) EXPECT_NE(std::find(sent.begin(), sent.end(), m), sent.end());
}

// A message stream to the peer's message-stream mode: every message is in
// its record, in order; one too large for the peer's frames raises -6 and
// the stream goes on.
TEST_F(TransporterDataTest, MessageStreamReachesThePeersRecord) {
  const std::string record = dir + "/record";
  // With a limit of 600 the ordinary messages of 100 to 139 bytes fit and the 1000-byte one does
  // not.
  PeerProcess peer({"--message-streams", "--max-datagram", "600", "--record", record});
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t id = 0;
  ASSERT_EQ(t->MessageStreamCreate(&id, 2), 0);
  for (uint64_t i = 0; i < 40; ++i) {
    std::string m(100 + i, 'm');
    const uint64_t words[2] = {42, i};
    // The first 16 bytes become 42 and the index; the rest stays 'm'. Even the shortest message,
    // 100 bytes, has room for both words.
    std::memcpy(m.data(), words, sizeof words);
    int rc;
    // -14 means the message was not taken for now, so the same one is offered again; any other
    // code ends the loop and must be 0.
    while ((rc = t->MessageStreamSend(id, m.data(), m.size(), false)) == -14)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rc, 0);
    // The oversized message goes in between messages 20 and 21. It is under 1300 bytes, so the
    // call returns 0 and the refusal comes as the -6 event; messages 21 to 39 then show that the
    // stream survives.
    if (i == 20) {
      const std::string big(1000, 'b');
      ASSERT_EQ(t->MessageStreamSend(id, big.data(), big.size(), false), 0);
    }
  }
  ASSERT_EQ(t->MessageStreamSend(id, nullptr, 0, true), 0);
  ASSERT_TRUE(events.Wait([&] { return events.HasError(id, -6); }));
  // No event tells when the peer has written its last message, so this leaves time for datagrams
  // under way before the connection closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CloseAndWait(*t);
  // Once the peer has exited its record can no longer change, so it is read only after this.
  StopPeer(peer);
  const std::vector<RecordLine> lines = ReadRecord(record);
  ASSERT_GE(lines.size(), 36u);  // loopback may drop a datagram
  uint64_t last = 0;
  for (const RecordLine& l : lines) {
    EXPECT_EQ(l.kind, "m");
    EXPECT_EQ(l.stream, 0u);
    EXPECT_EQ(l.a, 42u);
    // Length and index must agree, so message 5 has to be 105 bytes long. The oversized message
    // would fail here and at the check for 42 if it had reached the record.
    EXPECT_EQ(l.length, 100 + l.b);
    // Gaps from lost datagrams are allowed; an index lower than the one before is not.
    EXPECT_TRUE(l.b >= last);
    last = l.b;
  }
}

// io-delegate mode: the test carries the packets over its own UDP socket,
// through the handshake, stream data both ways and the close.
TEST_F(TransporterDataTest, IoDelegateCarriesHandshakeDataAndClose) {
  PeerProcess peer({"--echo-datagrams"});
  ASSERT_TRUE(peer.ok);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(peer.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Atomics, because packet_out is called while the test thread reads these values and it does not
  // go through Note.
  std::atomic<int> out_packets{0};
  std::atomic<uint32_t> tagged{0};
  std::atomic<uint64_t> tagged_value{0};
  events.packet_out = [&](const char* data, size_t length, uint32_t tag, uint64_t value) {
    ++out_packets;
    // Untagged packets leave the stored pair alone, so later traffic cannot overwrite the tag the
    // test looks for.
    if (tag != 0) {
      tagged = tag;
      tagged_value = value;
    }
    return sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(length)
               ? static_cast<int>(length)
               : -1;
  };
  // Has to be set before Make, which hands config to the transporter.
  config.SetIsIoDelegate(true);
  auto t = Make(static_cast<uint16_t>(peer.port));
  std::atomic<bool> stop{false};
  // The reader runs before Initialize so that the first reply of the handshake finds it waiting.
  // It uses t and fd without owning them, hence the order of steps at the end of the test.
  std::thread reader([&] {
    char buf[2048];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms time-out lets the thread notice stop even when no packet arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) t->PacketIn(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_EQ(t->Initialize(), 0);
  ASSERT_TRUE(events.Wait([&] { return events.connected > 0 || !events.errors.empty(); }));
  ASSERT_EQ(events.connected, 1);
  uint32_t id = 0;
  ASSERT_EQ(t->StreamCreate(&id, kFlowType1, 0), 0);
  ASSERT_EQ(t->StreamSend(id, "over the delegate", 17, true), 0);
  EXPECT_TRUE(events.Wait([&] { return events.stream_data[id] == "over the delegate"; }));
  // A datagram's tag and first bytes ride with the packet that carries it.
  ASSERT_EQ(t->MessageSend("\x01\x02\x03\x04\x05\x06\x07\x08tail", 12, 5), 0);
  EXPECT_TRUE(events.Wait([&] { return !events.messages.empty(); }));
  EXPECT_EQ(tagged.load(), 5u);
  // The first eight bytes are read as a little-endian number: 0x01 comes first and ends up lowest,
  // giving 0x0807060504030201.
  EXPECT_EQ(tagged_value.load(), 0x0807060504030201ull);
  const int before = out_packets.load();
  CloseAndWait(*t);
  EXPECT_GT(out_packets.load(), before);  // the close packet left too
  // The order matters: the reader must be joined before t is destroyed, and the socket is closed
  // last because both the reader and packet_out use it.
  stop = true;
  reader.join();
  t.reset();
  close(fd);
}

// A second connection on the first one's ticket: the 0-RTT items join the
// statistics text.
TEST_F(TransporterDataTest, StatisticsAfterAResumedConnection) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  config.SetTlsZeroRttEnabled(true);
  {
    auto first = Connect(peer);
    // This first connection has no ticket yet, so 0-RTT is switched on but not attempted.
    EXPECT_STREQ(first->GetConnectionStats(), "is_fec_enabled:0,congestion_control_type:0,zero_rtt_mode:1,attempted_zero_rtt:0");
    // The ticket arrives after the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseAndWait(*first);
  }
  // Without the reset the next Connect would return at once on the old count, and CloseAndWait on
  // the old close. The first transporter is already gone, so plain writes are enough here.
  events.connected = 0;
  events.closed = 0;
  auto second = Connect(peer);
  // Connected on the 0-RTT keys: the outcome is known once the handshake ends.
  std::string text;
  // Polls for up to about 5 seconds (500 times 10 ms). If success never shows, the last text is
  // kept and the comparison below prints it.
  for (int i = 0; i < 500; ++i) {
    text = second->GetConnectionStats();
    if (text.find("zero_rtt_success:1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text,
               "is_fec_enabled:0,congestion_control_type:0,zero_rtt_mode:1,attempted_zero_rtt:1,zero_rtt_success:1,"
               "zero_rtt_early_data_reason:2");
  CloseAndWait(*second);
}

// Application threads on every kind of send and query while the loop runs
// (the point of the ThreadSanitizer build).
TEST_F(TransporterDataTest, ThreadsSendAndQueryWhileTheLoopRuns) {
  PeerProcess peer({"--echo-datagrams"});
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t stream = 0, messages = 0;
  // Both streams are created before the threads start, so the threads merely read the ids.
  ASSERT_EQ(t->StreamCreate(&stream, kFlowType1, 0), 0);
  ASSERT_EQ(t->MessageStreamCreate(&messages, 3), 0);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const std::string chunk(4096, 's');
    for (int i = 0; i < 50; ++i)
      if (t->StreamSend(stream, chunk.data(), chunk.size(), false) == 0) ++sent;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i)
      if (t->MessageStreamSend(messages, "message", 7, false) == 0) ++sent;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      // A datagram refused or skipped is simply not counted; the test asks that concurrent calls
      // work, not that each send succeeds.
      if (t->MessageCanSend() && t->MessageSend("datagram", 8, 0) == 0) ++sent;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_NE(std::string(t->GetConnectionStats()).find("is_fec_enabled:0"), std::string::npos);
      EXPECT_FALSE(t->GetConnectionId().empty());
    }
  });
  // The threads use t and the locals by reference, so they are joined before the connection is
  // closed.
  for (std::thread& th : threads) th.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_TRUE(events.Wait([&] { return events.stream_data[stream].size() > 0 && !events.messages.empty(); }));
  CloseAndWait(*t);
}

}  // namespace
}  // namespace bexil::test
