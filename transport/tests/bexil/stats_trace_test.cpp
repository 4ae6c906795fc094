// The statistics text, and the trace log of received datagrams (in child
// processes: the trace writer is process-wide and settles its file once).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bexil/omnivex_log.h"
#include "quic/core/quic_connection_stats_text.h"
#include "quic/core/quic_trace_log.h"
#include "quic_linksim_pair.h"

namespace quic {
namespace stats_trace_test {

// The whole text of a default-constructed stats object. It is compared in full, so key names,
// their order, spacing and separators are all pinned, and adding a field that always prints means
// changing this string. Fields that print only once they are set, such as rack_count, have no key
// here.
const std::string kNewRecord =
    "{ \"srtt_us\": 0, \"min_rtt_us\": 0, \"packets_sent\": 0, \"bytes_sent\": 0, \"packets_received\": 0, "
    "\"bytes_received\": 0, \"estimated_bandwidth\": \"0 bits/s (0 bytes/s)\", \"packets_retransmitted\": 0, "
    "\"packets_lost\": 0, \"is_fec_enabled\": false, \"current_fec_policy\": \"FEC_SCHEME_0\", "
    "\"fec_protected_packets_sent\": 0, \"fec_frames_received\": 0, \"fec_protected_packets_restored\": 0, "
    "\"fec_actual_bytes_sent\": 0, \"fec_actual_packets_sent\": 0, \"fec_packets_send\": 0, \"fec_frames_sent\": 0, "
    "\"fec_packet_lost\": 0, \"fec_bytes_sent\": 0, \"is_pcch_enabled\": 0, \"sending_rate\": \"0 bits/s (0 bytes/s)\", "
    "\"is_text_transmission_used\": false, \"cert_type\": 0, \"congestion_control_type\": 0, \"max_packet_size\": 0, "
    "\"packets_reordered\": 0, \"original_packets_lost\": 0, \"slowstart_num_rtts\": 0, \"tlp_count\": 0, "
    "\"rto_count\": 0, \"pto_count\": 0 }";

TEST(ConnectionStatsText, GoldenTexts) {
  QuicConnectionStats s;
  EXPECT_EQ(ConnectionStatsToText(s), kNewRecord);
  // The stream operator must give the same text as the function, so log statements and direct
  // callers cannot drift apart.
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), kNewRecord);

  // The five flags and counters set here that are missing from the default text appear once they
  // differ from their defaults. Their place, between cert_type and congestion_control_type, comes
  // from the writer, not from the order of these assignments.
  s.is_redundant_ack_enabled = true;
  s.rack_count = 3;
  s.is_report_data = true;
  s.is_redundant_initial_packet_enabled = true;
  s.ript_count = 2;
  s.current_fec_policy = 4;
  s.cert_type = -1;
  s.pto_count = 7;
  // The unit follows the size of the rate, with two decimals from kilobits up: 1500000 bits/s is
  // 1500.00 kbits/s, and divided by 8 it is 187.50 kbytes/s; 8000000 bits/s already prints in
  // megabits.
  s.estimated_bandwidth = QuicBandwidth::FromBitsPerSecond(1500000);
  s.sending_rate = QuicBandwidth::FromBitsPerSecond(8000000);
  const std::string t = ConnectionStatsToText(s);
  EXPECT_NE(t.find("\"estimated_bandwidth\": \"1500.00 kbits/s (187.50 kbytes/s)\", "), std::string::npos) << t;
  EXPECT_NE(t.find("\"sending_rate\": \"8.00 Mbits/s (1.00 Mbytes/s)\", "), std::string::npos) << t;
  EXPECT_NE(t.find("\"current_fec_policy\": \"FEC_SCHEME_4\", "), std::string::npos) << t;
  EXPECT_NE(t.find("\"cert_type\": \"-1\", \"is_report_data\": true, \"is_redundant_ack_enabled\": true, "
                   "\"rack_count\": 3, \"is_redundant_initial_packet_enabled\": true, \"ript_count\": 2, "
                   "\"congestion_control_type\": 0, "),
            std::string::npos)
      << t;
  // The expected ending is exactly 16 characters long. The last item closes with a space and a
  // brace, without the comma that follows the others.
  EXPECT_EQ(t.substr(t.size() - 16), "\"pto_count\": 7 }");
  // This rate still prints in plain bits. 79999 / 8 is 9999.875, and the byte figure is cut to
  // 9999, not rounded.
  s.estimated_bandwidth = QuicBandwidth::FromBitsPerSecond(79999);
  EXPECT_NE(ConnectionStatsToText(s).find("\"79999 bits/s (9999 bytes/s)\""), std::string::npos);

  // An item's value is passed as text and its form decides the quoting: digits with at most one
  // point stay bare, as does lower-case true. A sign, a second point, a capital letter or an empty
  // value puts it in quotes, which is why a cert_type of -1 is quoted above.
  const struct { const char* value; const char* out; } items[] = {
      {"12", "\"n\": 12, "}, {"1.5", "\"n\": 1.5, "}, {".5", "\"n\": .5, "}, {"1.2.3", "\"n\": \"1.2.3\", "},
      {"-5", "\"n\": \"-5\", "}, {"", "\"n\": \"\", "}, {"true", "\"n\": true, "}, {"True", "\"n\": \"True\", "},
  };
  for (auto i : items) {
    std::ostringstream o;
    AppendStatsItem(o, "n", i.value, false);
    EXPECT_EQ(o.str(), i.out);
  }
  std::ostringstream last;
  AppendStatsItem(last, "n", "false", true);
  EXPECT_EQ(last.str(), "\"n\": false");
}

// Built on the first call and shared by later callers in the same process, so they must check ok
// before using the paths.
const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

// Used for both directions, so a round trip takes at least 20 ms. A full queue of 100000 bytes
// adds 40 ms at 20 Mbit/s.
linksim::DirectionParams Path() {
  linksim::DirectionParams d;
  d.delay_us = 10000;
  d.rate_bps = 20000000;
  d.queue_limit_bytes = 100000;
  return d;
}

// A global, because the logging callback is a plain function pointer and can carry no state of its
// own.
std::vector<std::string> g_log;
// Keeps only the message: `start` skips the prefix, and the final character of the text is
// dropped. `length` counts from the beginning of `text`, so it must be greater than `start`.
void Sink(bexil::OmnivexLogLevel, const char*, int, size_t start, const char* text, size_t length) {
  g_log.push_back(std::string(text + start, length - start - 1));
}

TEST(ConnectionStatsText, LoggedWhenTheConnectionGoes) {
  ASSERT_TRUE(Cert().ok);
  bexil::OmnivexSetLoggingCallback(&Sink);
  bexil::OmnivexSetLogLevel(static_cast<bexil::OmnivexLogLevel>(-1));
  g_log.clear();
  {
    // Lives in an inner scope because the lines under test are written as the connections are
    // destroyed, which has to happen while the callback is still installed.
    QuicLinkSimPair sim(Path(), Path(), 3, Cert().cert.string(), Cert().key.string());
    sim.AddFlow();
    ASSERT_TRUE(sim.RunUntilConfirmed());
  }
  bexil::OmnivexSetLogLevel(bexil::OMNIVEX_LOG_INFO);
  bexil::OmnivexSetLoggingCallback(nullptr);
  size_t lines = 0;
  for (const std::string& l : g_log) {
    // rfind with position 0 matches only at the beginning of the line, so other log output is
    // passed over.
    if (l.rfind("~QuicConnection QuicConnectionStats { \"srtt_us\": ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(l.find("\"srtt_us\": 0,"), std::string::npos) << l;  // refreshed first
    EXPECT_EQ(l.substr(l.size() - 2), " }");
  }
  EXPECT_EQ(lines, 2u);  // our client and our server
}

// Runs `body` in a child whose working directory is `dir`; the child's
// exit code (0: body returned true).
int InChild(const std::filesystem::path& dir, const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The files the body names are relative, so the change of directory is what puts them in the
    // test's folder. Exit code 3 tells a failed chdir from a body that returned false (1).
    if (chdir(dir.c_str()) != 0) _exit(3);
    const bool ok = body();
    // _exit skips the flushing of stdio buffers, and also the exit handlers inherited from the
    // test process, so buffered output has to be pushed out here.
    std::fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that did not exit normally, for instance one ended by a signal, gives 100, apart from
  // the codes 0, 1 and 3 used above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened reads as an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own folder, named after the process id and the test, so runs side by side do
// not share a trace file. It is emptied before the test and removed after it.
class QuicTraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bexil_trace_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Two clients, one with "NQPL": its datagrams after negotiation leave one
// record each; the child writes how many it expects and the two ids.
bool TwoConnections() {
  // This runs in a child, where a failed gtest assertion would not reach the parent; failures are
  // returned as false and become the exit code.
  if (!Cert().ok) return false;
  QuicLinkSimPair sim(Path(), Path(), 9, Cert().cert.string(), Cert().key.string());
  QuicPeerClient::Options traced;
  traced.connection_options = {MakeQuicTag('N', 'Q', 'P', 'L')};
  sim.AddFlow(traced);
  sim.AddFlow(traced);
  sim.AddFlow();  // not traced
  // UINT64_MAX marks a client not yet seen as negotiated. The hook below stores the received count
  // at the first step that finds negotiation done and then leaves it alone, so the later
  // difference covers only datagrams after that point.
  std::vector<uint64_t> at_negotiation(3, UINT64_MAX);
  sim.on_step = [&] {
    for (size_t i = 0; i < 3; ++i)
      if (at_negotiation[i] == UINT64_MAX && sim.flow(i).client->config().negotiated())
        at_negotiation[i] = sim.connection(i)->GetStats().packets_received;
  };
  if (!sim.RunUntilConfirmed()) return false;
  // Both traced clients receive at once: their records interleave.
  sim.StartBulk(0);
  sim.StartBulk(1);
  sim.RunFor(QuicTime::Delta::FromMilliseconds(300));
  sim.on_step = nullptr;
  // One line per connection: id, then expected records. The untraced client is listed with 0, so
  // the parent also checks that it left none.
  std::ofstream out("expected.txt");
  for (size_t i = 0; i < 3; ++i)
    out << sim.connection(i)->server_connection_id().ToString() << " "
        << (i < 2 ? sim.connection(i)->GetStats().packets_received - at_negotiation[i] : 0) << "\n";
  // Let the writer drain its queue; the stream's buffer is flushed at exit.
  for (int i = 0; i < 200 && QuicTraceLog::Instance()->queued() > 0; ++i) usleep(1000);
  // The wait above is bounded, so a writer that has not drained its queue by then fails the test
  // instead of hanging it.
  return QuicTraceLog::Instance()->queued() == 0;
}

TEST_F(QuicTraceLogTest, OneRecordPerDatagramAfterNegotiation) {
  const auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken around the whole child run from the system clock, in milliseconds, so each record's
  // stamp must fall between the two readings.
  const long long before = wall_ms();
  ASSERT_EQ(InChild(dir_, TwoConnections), 0);
  const long long after = wall_ms();
  const std::string text = ReadAll(dir_ / "quic_trace_log.log");
  std::map<std::string, size_t> expected, got;
  std::ifstream ex(dir_ / "expected.txt");
  std::string id;
  size_t n;
  while (ex >> id >> n) expected[id] = n;
  // The map would merge equal ids, so three entries also prove that the connections have distinct
  // ones.
  ASSERT_EQ(expected.size(), 3u);
  const std::string head = "E2ETEST|UTC|";
  const std::string middle = "||Client: |QuicConnection::ProcessUdpPacket|";
  const std::string tail = "|I|RAW|";
  long long last_ms = 0;
  std::vector<std::string> order;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "line without CRLF";
    const std::string line = text.substr(pos, end - pos);
    // The send side's lines (one per serialized packet) are checked with the FEC tests.
    if (line.find("|KelpaNfPacketCreator::SerializePacketInterceptor|") != std::string::npos) {
      // The position must move past the line ending before continuing, or the loop would read the
      // same line forever.
      pos = end + 2;
      continue;
    }
    // E2ETEST|UTC|<13 digits>||Client: |QuicConnection::ProcessUdpPacket|<hex id>|I|RAW|
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    const std::string stamp = line.substr(head.size(), 13);
    // Checked before the conversion further down, since stoll throws on text without a leading
    // number.
    ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << line;
    ASSERT_EQ(line.compare(head.size() + 13, middle.size(), middle), 0) << line;
    const size_t id_start = head.size() + 13 + middle.size();
    // Strictly greater, so the id has at least one character and the length computed for it below
    // cannot wrap around.
    ASSERT_GT(line.size(), id_start + tail.size()) << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    const std::string cid = line.substr(id_start, line.size() - tail.size() - id_start);
    ASSERT_EQ(cid.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    const long long ms = std::stoll(stamp);
    EXPECT_GE(ms, last_ms);  // queuing order
    EXPECT_GE(ms, before);    // UTC milliseconds while the child ran
    EXPECT_LE(ms, after);
    last_ms = ms;
    ++got[cid];
    // Notes an id only when it changes: records A A B A give A, B, A. Two connections written one
    // after the other would give just two entries, so more than two shows interleaving.
    if (order.empty() || order.back() != cid) order.push_back(cid);
    pos = end + 2;
  }
  // Indexing `got` creates a zero for an id without records, which is what the untraced connection
  // expects.
  for (const auto& [cid, count] : expected) EXPECT_EQ(got[cid], count) << cid;
  // The two traced connections' records interleave.
  EXPECT_GT(order.size(), 2u);
  EXPECT_GT(text.size(), 5000u);  // the bulk flows gave many records
}

// A burst far above any connection's datagram rate: every record reaches the
// file, in queuing order, and the writer drains the queue.
TEST_F(QuicTraceLogTest, BurstReachesTheFileWholeAndInOrder) {
  constexpr int kRecords = 60000;
  const auto body = [] {
    QuicTraceLog* log = QuicTraceLog::Instance();
    for (int i = 0; i < kRecords; ++i) {
      // The running number is the record's last field, so the parent can check order and
      // completeness from the file alone.
      log->Write("|" + std::to_string(i));
      if (i % 5000 == 0) usleep(1000);  // let the writer catch up now and then
    }
    for (int i = 0; i < 5000 && log->queued() > 0; ++i) usleep(1000);
    return log->queued() == 0;
  };
  ASSERT_EQ(InChild(dir_, body), 0);
  const std::string text = ReadAll(dir_ / "quic_trace_log.log");
  int next = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    // Searching backwards from the line ending finds the last bar, whatever fields the log puts
    // before it.
    const size_t bar = text.rfind('|', end);
    ASSERT_EQ(text.substr(bar + 1, end - bar - 1), std::to_string(next)) << "record " << next;
    ++next;
    pos = end + 2;
  }
  // The loop only proves that the records present are in sequence; this catches a missing tail or
  // an empty file.
  EXPECT_EQ(next, kRecords);
}

TEST_F(QuicTraceLogTest, UnusableFileWritesNothingAndSaysNothing) {
  // A symbolic link planted where the file goes.
  std::ofstream(dir_ / "victim") << "";
  // The link leads to an existing file, so a writer that followed it would leave its text in
  // `victim`, which is checked to be still empty below.
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "quic_trace_log.log");
  // Run in two separate children, so each one settles its file afresh. A record written to an
  // unusable file must not stay in the queue.
  const auto body = [] {
    QuicTraceLog* log = QuicTraceLog::Instance();
    log->Write("|x");
    return !log->file_usable() && log->queued() == 0;
  };
  EXPECT_EQ(InChild(dir_, body), 0);
  EXPECT_EQ(ReadAll(dir_ / "victim"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "quic_trace_log.log"));
  // A folder nobody can create files in, root included.
  EXPECT_EQ(InChild("/proc", body), 0);
}

}  // namespace stats_trace_test
}  // namespace quic

namespace quic {
namespace stats_trace_test {

// The send side: with "NQPL" every packet the creator serializes leaves a
// line, FEC-protected or not (FEC packets themselves are not serialized by
// the creator and leave none).
bool FecClientTraced() {
  if (!Cert().ok) return false;
  QuicPeerServer::Options so;
  so.connection_options = {MakeQuicTag('O', 'V', '0', '1')};
  so.echo_streams = false;
  QuicLinkSimPair sim(Path(), Path(), 10, Cert().cert.string(), Cert().key.string(), so);
  QuicPeerClient::Options co;
  co.connection_options = {MakeQuicTag('N', 'Q', 'P', 'L'), MakeQuicTag('O', 'V', '0', '1'),
                           MakeQuicTag('S', 'C', 'C', '3')};
  sim.AddFlow(co);
  // Counts the lines the trace should hold: packets sent by the client once its config has tracing
  // enabled, leaving out FEC packets. The flag is read at each send, so earlier packets are not
  // expected.
  struct Counter : QuicConnectionDebugVisitor {
    QuicPeerClient* client;
    size_t serialized = 0;
    void OnPacketSent(QuicPacketNumber pn, EncryptionLevel level, QuicPacketLength, TransmissionType) override {
      // The level is tested first, so a packet below forward-secure is never taken for an FEC
      // packet on account of its number.
      const bool fec = level == ENCRYPTION_FORWARD_SECURE && client->connection()->fec_manager().IsFecPacket(pn);
      if (client->config().packet_trace_enabled() && !fec) ++serialized;
    }
  } counter;
  // Must be set before the visitor is attached, because the callback dereferences it.
  counter.client = sim.flow(0).client.get();
  sim.connection(0)->set_debug_visitor(&counter);
  if (!sim.RunUntilConfirmed()) return false;
  // This and the three writes below, 5 ms apart with the last one ending the stream, make four
  // separate sends of 1000 bytes; the test expects four protected packets.
  const QuicStreamId id = sim.flow(0).client->session()->OpenStream(std::string(1000, 'x'), false);
  for (int i = 0; i < 3; ++i) {
    sim.RunFor(QuicTime::Delta::FromMilliseconds(5));
    sim.flow(0).client->session()->WriteStream(id, std::string(1000, 'y'), i == 2);
  }
  sim.RunFor(QuicTime::Delta::FromMilliseconds(300));
  // `counter` is declared after `sim` and so is destroyed before it; detaching keeps the
  // connection from calling a dead object during teardown.
  sim.connection(0)->set_debug_visitor(nullptr);
  std::ofstream("expected.txt") << counter.serialized << " " << sim.connection(0)->GetStats().fec_protected_packets_sent
                                << "\n";
  for (int i = 0; i < 200 && QuicTraceLog::Instance()->queued() > 0; ++i) usleep(1000);
  return QuicTraceLog::Instance()->queued() == 0;
}

TEST_F(QuicTraceLogTest, KelpaLineForEverySerializedPacket) {
  ASSERT_EQ(InChild(dir_, FecClientTraced), 0);
  size_t expected = 0, protected_packets = 0;
  // If the file is missing both values stay 0, and the check for four protected packets fails.
  std::ifstream(dir_ / "expected.txt") >> expected >> protected_packets;
  const std::string text = ReadAll(dir_ / "quic_trace_log.log");
  const std::string middle = "||Client: |KelpaNfPacketCreator::SerializePacketInterceptor|";
  size_t lines = 0, scheme3 = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.find(middle) == std::string::npos) continue;
    ++lines;
    const size_t raw = line.find("B|RAW|{ destination_connection_id: ");
    EXPECT_NE(raw, std::string::npos) << line;
    const size_t policy = line.find("}fec_policy_ FEC_SCHEME_");
    ASSERT_NE(policy, std::string::npos) << line;
    // The compared text is 25 characters long, one more than the prefix searched for above, so it
    // adds the scheme digit. Lines with another scheme are valid but not counted here.
    if (line.compare(policy, 25, "}fec_policy_ FEC_SCHEME_3") == 0) ++scheme3;
    EXPECT_NE(line.find("quic_stats: { \"srtt_us\": "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " }") << line;
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(protected_packets, 4u);
  // At least, not exactly: a line can name the scheme without its packet being among the protected
  // ones.
  EXPECT_GE(scheme3, protected_packets);
}

}  // namespace stats_trace_test
}  // namespace quic
