// The Transporter against our peer program on 127.0.0.1: lifecycle, session
// creation and data streams in both modes, with a recording event handler.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>

#include "api/client/transporter_impl.h"
#include "api/common/trans_verifier_holder.h"
#include "bexil/transporter.h"
#include "log_capture.h"
#include "noted_events.h"
#include "quic_trans/quic_trans_client_session.h"
#include "session_fixture.h"

namespace bexil::test {
namespace {

// Records every event; tests wait for what they expect.
struct Recorder : TransEventHandler, NotedEvents {
  // One entry per stream id: the bytes taken so far, joined in order of arrival, and the error
  // codes in the order they came.
  struct StreamLog {
    std::string data;
    std::vector<int> errors;
  };
  void OnConnected() override { Note([&] { ++connected; }); }
  void OnConnectionError(TransError e, const char* detail, size_t length) override {
    Note([&] {
      errors.push_back(e);
      // The text is copied by its given length, so it need not end in a zero byte.
      error_detail.assign(detail, length);
      if (after_close) ++late;
    });
  }
  void OnConnectionClosed() override {
    Note([&] {
      ++closed;
      // From here on, data and error events are counted in late. A test that expects silence after
      // the close checks that late is still 0.
      after_close = true;
    });
  }
  // Connection-wide and per-stream notices share one counter, whatever stream they are for, so
  // tests compare totals.
  void OnDataWritable(uint32_t) override { Note([&] { ++writable; }); }
  void OnMessage(const char* data, size_t length) override {
    Note([&] { datagrams.emplace_back(data, length); });
  }
  // The default stream has no id in its events; it is recorded under 1, which is why the
  // default-stream tests ask for stream 1.
  size_t OnDataReceived(const char* data, size_t length) override { return Take(1, data, length); }
  void OnDataError(int error, int) override { Note([&] { streams[1].errors.push_back(error); }); }
  void OnNewStream(uint32_t id) override { Note([&] { new_streams.push_back(id); }); }
  void OnStreamWritable(uint32_t) override { Note([&] { ++writable; }); }
  size_t OnStreamData(uint32_t id, const char* data, size_t length) override { return Take(id, data, length); }
  void OnStreamError(uint32_t id, int error, int, int, int) override {
    Note([&] {
      streams[id].errors.push_back(error);
      if (after_close) ++late;
    });
  }

  // Takes up to take_limit bytes and reports how many, which is how a test drives flow: -1 takes
  // everything, 0 takes nothing and pauses reading, and with 1000 an offer of 3000 bytes stores
  // 1000 and leaves 2000 to be offered again.
  size_t Take(uint32_t id, const char* data, size_t length) {
    size_t n = length;
    Note([&] {
      // The limit is read inside Note, and tests that change it during a connection hold mu.
      if (take_limit >= 0) n = std::min(n, static_cast<size_t>(take_limit));
      streams[id].data.append(data, n);
      if (after_close) ++late;
    });
    return n;
  }
  // Locks mu itself and returns a copy, so call it from the test body without holding mu: a
  // std::mutex cannot be locked twice by one thread.
  std::vector<int> ErrorsOf(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu);
    return streams[id].errors;
  }
  std::string DataOf(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu);
    return streams[id].data;
  }
  // Unlike ErrorsOf it does not lock, which makes it the one to use inside a Wait predicate.
  bool HasError(uint32_t id, int code) {
    auto& e = streams[id].errors;
    return std::find(e.begin(), e.end(), code) != e.end();
  }

  int connected = 0, closed = 0, writable = 0, late = 0;
  bool after_close = false;
  // Negative means no limit.
  long take_limit = -1;
  std::vector<TransError> errors;
  std::string error_detail;
  std::vector<uint32_t> new_streams;
  std::vector<std::string> datagrams;
  // Looking up an id with [] creates an empty entry, so a test that checks a stream was never seen
  // uses count() instead.
  std::map<uint32_t, StreamLog> streams;
};

class TransporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEngine(); }
  static void TearDownTestSuite() { StopEngine(); }

  // The config is passed on here, so tests change it before this call. The topology stays in the
  // fixture until the next Make replaces it.
  std::unique_ptr<Transporter> Make(PeerProcess& peer, FlowType flow = kFlowType1) {
    topology = std::make_unique<HostTopology>("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
    return std::make_unique<Transporter>(*topology, config, &recorder, &verifier, flow, kQosTypeDefault);
  }
  // Ends its wait on an error too, so a refused connection fails quickly. The transporter is
  // returned in either case, as EXPECT does not leave the function.
  std::unique_ptr<Transporter> Connect(PeerProcess& peer) {
    auto t = Make(peer);
    EXPECT_EQ(t->Initialize(), 0);
    EXPECT_TRUE(recorder.Wait([&] { return recorder.connected > 0 || !recorder.errors.empty(); }));
    EXPECT_EQ(recorder.connected, 1);
    return t;
  }

  // Declared before the verifier that points to it, and so destroyed after it.
  AcceptAll accept;
  TransVerifier verifier{&accept};
  TransConfig config;
  Recorder recorder;
  std::unique_ptr<HostTopology> topology;
};

// Each case fails inside Initialize itself, with no event to wait for, so the peer program is not
// needed.
TEST_F(TransporterTest, InitializeRefusesServersItCannotUse) {
  const std::string long_address(257, 'a');
  struct Case {
    const char* address;
    uint16_t port;
    const char* url;
    int expect;
  } cases[] = {
      {"", 0, "", -1},                                // nothing to connect to
      {"127.0.0.1", 0, "", -1},                       // port 0 without URL
      {"", 0, "not a url", -1},                       // invalid URL
      {"no-such-host.invalid", 443, "", -1},          // failed lookup
      {long_address.c_str(), 443, "", -1},            // over-long address is not stored
  };
  // Capturing starts before the loop because the messages checked at the end come from the cases
  // inside it.
  LogCapture log;
  for (const Case& c : cases) {
    HostTopology t(c.address, std::strlen(c.address), c.port, c.url, std::strlen(c.url));
    Transporter tr(t, &recorder, kFlowType1, kQosTypeDefault);
    EXPECT_EQ(tr.Initialize(), c.expect) << c.address << " " << c.url;
    // A failed Initialize leaves the transporter uninitialized, so Close answers as if it had
    // never been called.
    EXPECT_EQ(tr.Close(), -2);  // never initialized
  }
  EXPECT_TRUE(log.Has("Failed to look up no-such-host.invalid: "));
  EXPECT_TRUE(log.Has("you need init first."));
}

TEST_F(TransporterTest, InitializeResolvesUrlsAndTakesLiterals) {
  {
    // A URL alone: the https port and a looked-up host.
    HostTopology t("", 0, 0, "https://localhost", 17);
    // The implementation class is used directly to see the resolved address and the chosen
    // versions. No events are of interest here, so the handler is null.
    auto impl = std::make_shared<TransporterImpl>(&t, config, nullptr, &verifier, kFlowType1);
    ASSERT_EQ(impl->Initialize(), 0);
    EXPECT_EQ(impl->server_address().port(), 443);
    EXPECT_FALSE(impl->server_address().address().empty());
    // A second Initialize is refused with -2 even though the first succeeded.
    EXPECT_EQ(impl->Initialize(), -2);
    // Tests that make a TransporterImpl themselves also end it themselves with Shutdown.
    impl->Shutdown();
  }
  {
    HostTopology t("::1", 3, 4433);
    auto impl = std::make_shared<TransporterImpl>(&t, config, nullptr, &verifier, kFlowTypeMedia);
    // Nothing has to listen on port 4433: Initialize returns 0 once the address is settled, and
    // the handshake's outcome would come later as an event.
    ASSERT_EQ(impl->Initialize(), 0);
    EXPECT_TRUE(impl->server_address().address().IsIPv6());
    EXPECT_EQ(impl->server_address().port(), 4433);
    ASSERT_EQ(impl->supported_versions().size(), 1u);
    // The single version offered follows the encryption setting: 46 with protocol 2 here, 80 with
    // protocol 3 in the next block, where encryption is off.
    EXPECT_EQ(impl->supported_versions()[0].transport_version, 46);
    EXPECT_EQ(impl->supported_versions()[0].handshake_protocol, 2);
    impl->Shutdown();
  }
  {
    TransConfig clear;
    clear.SetEncryptionEnabled(false);
    HostTopology t("127.0.0.1", 9, 4433);
    auto impl = std::make_shared<TransporterImpl>(&t, clear, nullptr, &verifier, kFlowType1);
    ASSERT_EQ(impl->Initialize(), 0);
    EXPECT_EQ(impl->supported_versions()[0].transport_version, 80);
    EXPECT_EQ(impl->supported_versions()[0].handshake_protocol, 3);
    impl->Shutdown();
  }
}

TEST_F(TransporterTest, InitializeWithTheApplicationsOwnLoopRunning) {
  // The loop of this suite already runs: the engine answers 0 and no
  // second loop starts.
  HostTopology t("127.0.0.1", 9, 4433);
  Transporter tr(t, nullptr, kFlowType1, kQosTypeDefault);
  EXPECT_EQ(tr.Initialize(), 0);
  // The suite's loop thread may still be on its way into the loop.
  EXPECT_TRUE(WaitOnLoop([] { return OmnivexEngineImpl::Get()->running(); }));
}

TEST_F(TransporterTest, SocketThatCannotBeConfiguredReportsMinus4) {
  // Broadcast without SO_BROADCAST: connect() is refused.
  HostTopology t("255.255.255.255", 15, 4433);
  auto impl = std::make_shared<TransporterImpl>(&t, config, &recorder, &verifier, kFlowType1);
  // Initialize still returns 0, since the socket is set up afterwards; the failure reaches the
  // application through OnConnectionError.
  ASSERT_EQ(impl->Initialize(), 0);
  ASSERT_TRUE(recorder.Wait([&] { return !recorder.errors.empty(); }));
  EXPECT_EQ(recorder.errors[0].code, -4);
  // The value comes from the system call that failed, so the test asks just that some error is
  // passed along.
  EXPECT_NE(recorder.errors[0].net_error, 0);
  EXPECT_EQ(recorder.error_detail, "Configure socket failed");
  // Although state() now reads 0, the next Initialize is refused with -2: after a failure a new
  // transporter has to be made.
  EXPECT_TRUE(WaitOnLoop([&] { return impl->state() == 0; }));
  EXPECT_EQ(impl->Initialize(), -2);
  impl->Shutdown();
}

TEST_F(TransporterTest, CreateAndConfigSessionTables) {
  struct {
    // Types 1 to 5 keep their number, 6 becomes 7, the unknown 9 falls back to 0, and 255 becomes
    // -1.
    int configured, kit;
  } cc[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 7}, {0, 0}, {9, 0}, {255, -1}};
  for (auto c : cc) EXPECT_EQ(TransporterImpl::MapCongestionControlType(c.configured), c.kit) << c.configured;

  struct {
    // The number takes the shortest of 1, 2, 4 or 8 bytes, high byte first, but a width's all-ones
    // value moves up to the next width: 254 is "fe" while 255 is "00ff", and 65535 needs four
    // bytes.
    uint64_t value;
    std::string hex;
  } ids[] = {{300, "012c"}, {0, "00"}, {254, "fe"}, {255, "00ff"}, {65535, "0000ffff"},
             {4294967295ULL, "00000000ffffffff"}};
  for (auto& c : ids) EXPECT_EQ(TransporterImpl::ConnectionIdText(TransporterImpl::EncodeConnectionId(c.value)), c.hex);

  TransConfig t;
  t.SetKeepAliveTime(7);
  const uint32_t options[] = {quic::MakeQuicTag('S', 'S', 'P', 'P')};
  t.SetConnectionOptions(options, 1);
  const uint32_t client_options[] = {quic::MakeQuicTag('1', 'A', 'C', 'K')};
  t.SetClientConnectionOptions(client_options, 1);
  t.SetForceMtuDiscoveryEnabled();
  quic::QuicConfig q;
  ASSERT_TRUE(TransporterImpl::ConfigureQuicConfig(t, &q));
  EXPECT_EQ(q.IdleNetworkTimeout(), quic::QuicTime::Delta::FromSeconds(7));
  // The two handshake limits stay at 10 and 5 seconds; the keep-alive time of 7 changes only the
  // idle time-out checked above.
  EXPECT_EQ(q.max_time_before_crypto_handshake(), quic::QuicTime::Delta::FromSeconds(10));
  EXPECT_EQ(q.max_idle_time_before_crypto_handshake(), quic::QuicTime::Delta::FromSeconds(5));
  // With no window configured, the stream window is 6 MiB (6 * 1048576) and the session window 15
  // MiB.
  EXPECT_EQ(q.GetInitialStreamFlowControlWindowToSend(), 6291456u);
  EXPECT_EQ(q.GetInitialSessionFlowControlWindowToSend(), 15728640u);
  EXPECT_GT(q.GetMaxDatagramFrameSizeToSend(), 0u);
  const quic::QuicTagVector& sent = q.SendConnectionOptions();
  ASSERT_GE(sent.size(), 2u);
  // Counted from the end, because other tags may stand in front: the application's tag comes next
  // to last and the one for forced MTU discovery last.
  EXPECT_EQ(sent[sent.size() - 2], options[0]);
  EXPECT_EQ(sent.back(), quic::MakeQuicTag('M', 'T', 'U', 'H'));
  EXPECT_EQ(q.ClientConnectionOptions(), quic::QuicTagVector(client_options, client_options + 1));

  TransConfig w;
  // Only the stream window is set in this second config: 1 << 20 replaces the 6 MiB default, and
  // the MTU tag must be absent because discovery was not forced.
  w.SetInitialStreamFlowControlWindow(1 << 20);
  quic::QuicConfig q2;
  ASSERT_TRUE(TransporterImpl::ConfigureQuicConfig(w, &q2));
  EXPECT_EQ(q2.GetInitialStreamFlowControlWindowToSend(), 1u << 20);
  // The emptiness check has to come first, since back() on an empty vector is undefined.
  EXPECT_TRUE(q2.SendConnectionOptions().empty() ||
              q2.SendConnectionOptions().back() != quic::MakeQuicTag('M', 'T', 'U', 'H'));
}

TEST_F(TransporterTest, SessionTakesTheConfiguredControllerAndEarlyDataSwitch) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  // Type 6 is the one whose number changes on the way (6 to 7), so reading 7 below proves that the
  // mapping was applied to the session.
  config.SetCongestionControlType(6);
  config.SetTlsZeroRttEnabled(true);
  topology = std::make_unique<HostTopology>("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  auto impl = std::make_shared<TransporterImpl>(topology.get(), config, &recorder, &verifier, kFlowType1);
  ASSERT_EQ(impl->Initialize(), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.connected > 0; }));
  // The session belongs to the loop thread, so its state is read through OnLoop here and not
  // directly from the test.
  EXPECT_EQ(OnLoop([&] { return static_cast<int>(impl->session()->connection()->GetStats().congestion_control_type); }),
            7);
  EXPECT_TRUE(verifier.holder()->crypto_config()->early_data_enabled());

  // Application sends are counted on the connection.
  uint32_t id = 0;
  ASSERT_EQ(impl->StreamCreate(&id, kFlowType1, 0), 0);
  ASSERT_EQ(impl->StreamSend(id, "0123456789", 10, false), 0);
  // An end without data still counts as a send, hence 2 sends but 10 bytes in the statistics.
  ASSERT_EQ(impl->StreamSend(id, nullptr, 0, true), 0);
  // The -17 comes once the stream is finished both ways, so both sends have gone through the
  // connection before the counters are read.
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(id, -17); }));
  OnLoop([&] {
    const quic::QuicConnectionStats& stats = impl->session()->connection()->GetStats();
    EXPECT_EQ(stats.application_bytes_sent, 10u);
    EXPECT_EQ(stats.application_sends, 2u);
    EXPECT_TRUE(stats.first_application_send_time.IsInitialized());
    EXPECT_EQ(stats.first_application_stream_id, 0u);  // the client's first bidirectional stream
  });
  impl->Shutdown();
}

TEST_F(TransporterTest, ConnectAndCloseByTheApplication) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  EXPECT_FALSE(t->GetConnectionId().empty());
  EXPECT_EQ(t->Close(), 0);
  // The first Close uses up the right to close; the second is refused with -2 and must not cause a
  // second event.
  EXPECT_EQ(t->Close(), -2);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.closed > 0; }));
  // Leaves time for a surplus event to show up, since the absence of one cannot be waited for.
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(recorder.mu);
  EXPECT_EQ(recorder.closed, 1);
  EXPECT_EQ(recorder.connected, 1);
  EXPECT_TRUE(recorder.errors.empty());
  // The round-trip estimate stays readable after the connection is closed.
  EXPECT_GT(t->GetSrtt(), 0u);
}

TEST_F(TransporterTest, PeerGoneReportsAnErrorAndNothingAfterwards) {
  // The keep-alive time is also the idle time-out, so 1 second makes the loss of the peer show up
  // soon.
  config.SetKeepAliveTime(1);
  // Held by pointer so that the test can end the peer in the middle of the connection with
  // reset().
  auto peer = std::make_unique<PeerProcess>();
  ASSERT_TRUE(peer->ok);
  auto t = Connect(*peer);
  uint32_t id = 0;
  ASSERT_EQ(t->StreamCreate(&id, kFlowType1, 0), 0);
  peer.reset();
  // The idle time-out closes the connection on this side with an error.
  ASSERT_TRUE(recorder.Wait([&] { return !recorder.errors.empty(); }));
  EXPECT_EQ(recorder.errors[0].code, -16);
  EXPECT_EQ(recorder.errors[0].net_error, -356);
  EXPECT_NE(recorder.errors[0].quic_error, 0);
  // Sends are refused as soon as the error is reported, although Close has not been called yet.
  EXPECT_EQ(t->StreamSend(id, "x", 1, false), -2);
  // Close still returns 0 after the failure, and the application still gets its
  // OnConnectionClosed.
  EXPECT_EQ(t->Close(), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.closed > 0; }));
}

TEST_F(TransporterTest, PeerCloseWithAndWithoutAnError) {
  struct Case {
    int quic_error;
    // The event's code is -15 in both cases, so an orderly close by the peer can be told from a
    // failed one just by the other two numbers: 0 and 0 against 17 and -356.
    int net_error;
  } cases[] = {{0, 0}, {17, -356}};
  for (const Case& c : cases) {
    PeerProcess peer;
    ASSERT_TRUE(peer.ok);
    // A recorder per case starts the counters at zero, and being declared before the transporter
    // it is destroyed after it.
    Recorder rec;
    topology = std::make_unique<HostTopology>("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
    Transporter t(*topology, config, &rec, &verifier, kFlowType1, kQosTypeDefault);
    ASSERT_EQ(t.Initialize(), 0);
    ASSERT_TRUE(rec.Wait([&] { return rec.connected > 0; }));
    uint32_t id = 0;
    ASSERT_EQ(t.StreamCreate(&id, kFlowType1, 0), 0);
    // The peer obeys a line starting with KXCMD instead of echoing it; for the second case the
    // line is "KXCMD close 17".
    const std::string cmd = "KXCMD close " + std::to_string(c.quic_error) + "\n";
    ASSERT_EQ(t.StreamSend(id, cmd.data(), cmd.size(), false), 0);
    ASSERT_TRUE(rec.Wait([&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors[0].code, -15);
    EXPECT_EQ(rec.errors[0].net_error, c.net_error);
    EXPECT_EQ(rec.errors[0].quic_error, c.quic_error);
    EXPECT_EQ(rec.error_detail, "closed on request");
    // Closed: Close reports it, and nothing comes after that.
    EXPECT_EQ(t.Close(), 0);
    ASSERT_TRUE(rec.Wait([&] { return rec.closed > 0; }));
    EXPECT_EQ(t.StreamSend(id, "x", 1, false), -2);
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(rec.mu);
    // The error came before the close and is not late; anything recorded after OnConnectionClosed
    // would be.
    EXPECT_EQ(rec.late, 0);
    EXPECT_EQ(rec.errors.size(), 1u);
  }
}

TEST_F(TransporterTest, SessionQueuesUnidirectionalStreamsAndPassesDatagrams) {
  PeerProcess peer({"--echo-datagrams", "--max-datagram", "1200"});
  ASSERT_TRUE(peer.ok);
  topology = std::make_unique<HostTopology>("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  auto impl = std::make_shared<TransporterImpl>(topology.get(), config, &recorder, &verifier, kFlowType1);
  ASSERT_EQ(impl->Initialize(), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.connected > 0; }));
  uint32_t id = 0;
  ASSERT_EQ(impl->StreamCreate(&id, kFlowType1, 0), 0);
  // Asks the peer for two unidirectional streams of 10 bytes each.
  const std::string cmd = "KXCMD openuni 2 10\n";
  ASSERT_EQ(impl->StreamSend(id, cmd.data(), cmd.size(), false), 0);
  EXPECT_TRUE(WaitOnLoop([&] { return impl->session()->incoming_unidirectional_count() == 2; }));
  // The two streams stay in the session's queue: they are not handed out as incoming streams, and
  // the application gets no OnNewStream for them.
  EXPECT_EQ(OnLoop([&] { return impl->session()->AcceptIncomingStream(); }), nullptr);
  EXPECT_TRUE(recorder.new_streams.empty());

  // With a visitor, a datagram shaped like a message-stream fragment (stream
  // id, offset, length, payload) still goes to the application.
  const std::string fragment("\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05hello", 17);
  // The fragment has three 4-byte fields and 5 bytes of payload, 17 in all. Its length is given
  // explicitly because the text contains zero bytes.
  OnLoop([&] { impl->session()->SendOrQueueDatagram(fragment); });
  ASSERT_TRUE(recorder.Wait([&] { return !recorder.datagrams.empty(); }));
  EXPECT_EQ(recorder.datagrams[0], fragment);
  EXPECT_TRUE(OnLoop([&] { return impl->session()->message_stream_ids().empty(); }));
  impl->Shutdown();
}

TEST_F(TransporterTest, EchoOnDataStreams) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(t->StreamCreate(&a, kFlowType1, 0), 0);
  ASSERT_EQ(t->StreamCreate(&b, kFlowType2, 0x10), 0);
  // Local ids are handed out one after another, whatever the flow type.
  EXPECT_EQ(b, a + 1);
  // 1048576 bytes is the largest single send accepted; one byte more is refused with -6 in
  // SendAndCreateRefusals.
  const std::string big(1048576, 'z');
  EXPECT_EQ(t->StreamSend(a, "hello ", 6, false), 0);
  EXPECT_EQ(t->StreamSend(a, "world", 5, true), 0);
  EXPECT_EQ(t->StreamSend(b, big.data(), big.size(), false), 0);
  EXPECT_EQ(t->StreamSend(b, nullptr, 0, true), 0);  // the end alone
  // -17 is the last event of a stream, so the data compared below is complete.
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(a, -17) && recorder.HasError(b, -17); }));
  EXPECT_EQ(recorder.DataOf(a), "hello world");
  EXPECT_EQ(recorder.DataOf(b), big);
  // The peer's end first, then the close of a stream finished both ways.
  EXPECT_EQ(recorder.ErrorsOf(a), (std::vector<int>{-7, -17}));
  // The id is known but its stream is finished, hence -2 rather than the -1 of an unknown id.
  EXPECT_EQ(t->StreamCanRead(a), -2);
  EXPECT_EQ(t->StreamReset(a), -2);

  // More than the stream buffers: a write is refused and held, and the
  // stream reports once that it takes data again.
  uint32_t c = 0;
  ASSERT_EQ(t->StreamCreate(&c, kFlowType1, 0), 0);
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    int rc;
    // Each -14 must be followed by a writable notice, so after the n-th refusal the test waits for
    // n notices before it offers the same block again.
    while ((rc = t->StreamSend(c, big.data(), big.size(), false)) == -14) {
      ++refused;
      ASSERT_TRUE(recorder.Wait([&] { return recorder.writable >= refused; }));
    }
    ASSERT_EQ(rc, 0);
  }
  // The queue drains and the stream says so once.
  ASSERT_TRUE(recorder.Wait([&] { return recorder.writable > 0; }));
  EXPECT_TRUE(t->StreamSend(c, nullptr, 0, true) == 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(c, -17); }));
  // Exactly 3 * 1048576 = 3145728 bytes come back, which shows that a refused send left none of
  // its bytes in the stream.
  EXPECT_EQ(recorder.DataOf(c).size(), 3 * big.size());
  std::lock_guard<std::mutex> lock(recorder.mu);
  EXPECT_GE(recorder.writable, 1);
  // At most one notice for each refusal and one more for the final drain; a higher count would
  // mean repeated notices.
  EXPECT_LE(recorder.writable, 1 + refused);
}

TEST_F(TransporterTest, SendAndCreateRefusals) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t id = 0;
  EXPECT_EQ(t->StreamCreate(nullptr, kFlowType1, 0), -1);
  // Options are judged together with the flow type: 0x0E is refused for kFlowType2 and accepted
  // for kFlowType1 on the next line.
  EXPECT_EQ(t->StreamCreate(&id, kFlowType2, 0x0E), -1);
  ASSERT_EQ(t->StreamCreate(&id, kFlowType1, 0x0E), 0);
  std::string over(1048577, 'a');
  EXPECT_EQ(t->StreamSend(id, over.data(), over.size(), false), -6);
  EXPECT_EQ(t->StreamSend(id, nullptr, 4, false), -1);
  EXPECT_EQ(t->StreamSend(id, "a", 0, false), -1);
  // An id that was never handed out gives -1; the reset stream below gives -2 for the same call.
  EXPECT_EQ(t->StreamSend(id + 50, "a", 1, false), -1);
  EXPECT_EQ(t->StreamCanRead(id + 50), -1);
  EXPECT_EQ(t->StreamReset(id + 50), -1);
  EXPECT_EQ(t->DataSend("a", 1, false), -2);  // not the default-stream mode
  // Reset at once: the stream never opens (-10), or, when the loop opened
  // it first, is reset (-8).
  EXPECT_EQ(t->StreamReset(id), 0);
  EXPECT_EQ(t->StreamReset(id), -2);
  EXPECT_EQ(t->StreamSend(id, "a", 1, false), -2);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(id, -10) || recorder.HasError(id, -8); }));

  // Unread data keeps the stream open, so the second end is refused as such.
  {
    std::lock_guard<std::mutex> lock(recorder.mu);
    // With nothing taken, the echoed byte stays unread and the stream cannot finish. Otherwise it
    // might already be closed, and the second end would get -2 instead of -1.
    recorder.take_limit = 0;
  }
  uint32_t open = 0;
  ASSERT_EQ(t->StreamCreate(&open, kFlowType1, 0), 0);
  EXPECT_EQ(t->StreamSend(open, "a", 1, true), 0);
  EXPECT_EQ(t->StreamSend(open, "b", 1, true), -1);
  // A reset of an open stream closes it with -8.
  std::this_thread::sleep_for(100ms);
  // The pause before this lets the loop open the stream, so the outcome is -8 and not the -10 of a
  // stream that never opened.
  EXPECT_EQ(t->StreamReset(open), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(open, -8); }));
}

TEST_F(TransporterTest, PeerResetClosesWithMinus8) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t id = 0;
  ASSERT_EQ(t->StreamCreate(&id, kFlowType1, 0), 0);
  // A reset from the peer ends in the same -8 as a local one.
  const std::string cmd = "KXCMD reset 5\n";
  ASSERT_EQ(t->StreamSend(id, cmd.data(), cmd.size(), false), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(id, -8); }));
}

TEST_F(TransporterTest, StreamLimitFailsTheOpenWithMinus10) {
  PeerProcess peer({"--max-streams-bidi", "1"});
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(t->StreamCreate(&a, kFlowType1, 0), 0);
  // Starts before the second create, because the message is logged by the loop and may come before
  // the event.
  LogCapture log;
  // Returns 0 although the peer allows a single stream: the id is handed out at once and the
  // stream is opened later on the loop, where the limit shows up as -10.
  ASSERT_EQ(t->StreamCreate(&b, kFlowType1, 0), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(b, -10); }));
  EXPECT_TRUE(recorder.ErrorsOf(a).empty());
  EXPECT_TRUE(log.Has("Attempted to open a stream in violation of flow control"));
  EXPECT_EQ(t->StreamSend(b, "a", 1, false), -2);
}

TEST_F(TransporterTest, IncomingStreamsOldestFirstWithPulledReads) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t id = 0;
  ASSERT_EQ(t->StreamCreate(&id, kFlowType1, 0), 0);
  {
    std::lock_guard<std::mutex> lock(recorder.mu);
    recorder.take_limit = 0;  // take nothing: reading pauses
  }
  const std::string cmd = "KXCMD open 2 3000\n";
  ASSERT_EQ(t->StreamSend(id, cmd.data(), cmd.size(), false), 0);
  ASSERT_TRUE(recorder.Wait([&] { return recorder.new_streams.size() == 2; }));
  // Streams opened by the peer take their ids from the same sequence as those created here, in the
  // order they were opened.
  EXPECT_EQ(recorder.new_streams, (std::vector<uint32_t>{id + 1, id + 2}));
  std::this_thread::sleep_for(100ms);
  // The streams were announced, but with a limit of 0 none of their data was stored.
  EXPECT_EQ(recorder.DataOf(id + 1), "");
  {
    std::lock_guard<std::mutex> lock(recorder.mu);
    recorder.take_limit = 1000;  // partial takes: the rest comes again
  }
  // After a take of 0 the transporter waits for this call before it offers data again. The limit
  // is raised first, so that the new offer is not turned down too.
  EXPECT_EQ(t->StreamCanRead(id + 1), 0);
  EXPECT_EQ(t->StreamCanRead(id + 2), 0);
  // The end, -7, follows a stream's last byte, so both must hold all 3000 bytes by now, gathered
  // in takes of at most 1000.
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(id + 1, -7) && recorder.HasError(id + 2, -7); }));
  EXPECT_EQ(recorder.DataOf(id + 1).size(), 3000u);
  EXPECT_EQ(recorder.DataOf(id + 2).size(), 3000u);
}

TEST_F(TransporterTest, EchoOnTheDefaultStream) {
  config.SetDefaultStreamEnabled(true);
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  uint32_t id = 0;
  // In this mode calls that work on numbered streams are refused, with -1 for creating and -2 for
  // sending; the Data calls act on the one default stream.
  EXPECT_EQ(t->StreamCreate(&id, kFlowType1, 0), -1);
  EXPECT_EQ(t->StreamSend(1, "a", 1, false), -2);
  EXPECT_EQ(t->DataSend("a", 0, false), -1);
  EXPECT_EQ(t->DataSend("ping", 4, false), 0);
  EXPECT_EQ(t->DataSend(nullptr, 0, true), 0);
  // The peer's end arrives as -7 after the data, and -17 follows when both directions are
  // finished; from then on the Data calls give -2.
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(1, -7); }));
  EXPECT_EQ(recorder.DataOf(1), "ping");
  ASSERT_TRUE(recorder.Wait([&] { return recorder.HasError(1, -17); }));
  EXPECT_EQ(t->DataCanRead(), -2);
  EXPECT_EQ(t->DataSend("a", 1, false), -2);
}

TEST_F(TransporterTest, DefaultStreamModeResetsServerStreams) {
  config.SetDefaultStreamEnabled(true);
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  auto t = Connect(peer);
  const std::string cmd = "KXCMD open 1 10\n";
  ASSERT_EQ(t->DataSend(cmd.data(), cmd.size(), false), 0);
  // Nothing is expected to happen, so there is no event to wait for; the pause gives a wrongly
  // announced stream time to show up.
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lock(recorder.mu);
  EXPECT_TRUE(recorder.new_streams.empty());
  EXPECT_EQ(recorder.streams.count(2), 0u);
}

TEST_F(TransporterTest, PriorityClamp) {
  LogCapture log;
  EXPECT_EQ(QuicTransClientSession::ClampPriority(9), 7);
  EXPECT_TRUE(log.Has("Invalid priority: 9"));
  // 256 comes out as 0, its low byte, and not as 7 like other values that are too large.
  EXPECT_EQ(QuicTransClientSession::ClampPriority(256), 0);
  EXPECT_EQ(QuicTransClientSession::ClampPriority(3), 3);
}

TEST_F(TransporterTest, DestroyedWithTasksQueued) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  // Each transporter is destroyed right after Initialize, while its work may still be queued on
  // the loop. Odd rounds call Close first, so both ways out are covered; the test passes if
  // nothing touches a destroyed object.
  for (int i = 0; i < 1000; ++i) {
    auto t = Make(peer);
    ASSERT_EQ(t->Initialize(), 0);
    if (i % 2) t->Close();
  }
}

}  // namespace
}  // namespace bexil::test
