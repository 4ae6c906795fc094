// The batch writer on 127.0.0.1: what a receiving socket gets after each
// flush is exactly the datagrams written, one by one, in every send mode and
// after the kernel refuses segmentation; and connections flush every pass.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "quic/core/quic_packet_writer.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace quic {
namespace {

// Drives the batch writer over real loopback UDP sockets and checks both what arrives and how many
// send calls it took. Tests hand datagrams to WritePacket, which may only queue them, then call
// Flush and compare the receiving socket's contents with what was written. The sender's bound
// address is read back after binding to port 0, because the drain helper checks it as the source
// of each datagram. The last test puts one writer under a client and another under a server, and a
// single event loop feeds received packets to both.
int BatchTestUdp(QuicSocketAddress* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_storage s = QuicSocketAddress(QuicIpAddress::Loopback4(), 0).generic_address();
  bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in));
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  *bound = QuicSocketAddress(s);
  // A whole pass is sent before anything is read, so the receive buffer has to hold the full
  // burst: the largest pass is 50 x 1452 = 72600 bytes. The kernel may grant less than the 4 MiB
  // asked for.
  const int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

// Every datagram waiting on fd, in arrival order, each checked to come from
// `from`.
std::vector<std::string> DrainDatagrams(int fd, const QuicSocketAddress& from) {
  std::vector<std::string> got;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recvfrom cannot cut a datagram
  // short and hide a wrong length.
  char buf[70000];
  // Gives up after 20 empty reads in a row with a 1 ms sleep after each, so draining a silent
  // socket takes at least 20 ms. A datagram that arrives resets the count.
  for (int idle = 0; idle < 20;) {
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) {
      ++idle;
      usleep(1000);
      continue;
    }
    idle = 0;
    EXPECT_EQ(QuicSocketAddress(src), from);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

// Each call advances the caller's generator, so successive datagrams differ and a swapped or
// duplicated one shows up in the comparison.
std::string BatchTestBytes(size_t length, std::mt19937* rng) {
  std::string d(length, '\0');
  for (char& c : d) c = static_cast<char>((*rng)());
  return d;
}

TEST(QuicBatchPacketWriter, FlushedDatagramsMatchSingleSendsInEveryMode) {
  // Passes that end runs in each way: a shorter last datagram, a larger one
  // after it, more datagrams or more bytes than one send takes, another peer.
  std::vector<std::vector<size_t>> passes = {std::vector<size_t>(40, 1452), {1200, 1452, 1452, 80, 1452},
                                             std::vector<size_t>(70, 1000), std::vector<size_t>(50, 1452),
                                             {1452, 1452, 700, 1452, 1452}};
  struct Case {
    const char* name;
    QuicBatchPacketWriter::SendMode mode;
    bool refuse_segmentation;  // a socket without UDP checksums: EINVAL
  } cases[] = {{"segmented", QuicBatchPacketWriter::SendMode::kSegmented, false},
               {"segmentation refused", QuicBatchPacketWriter::SendMode::kSegmented, true},
               {"multiple", QuicBatchPacketWriter::SendMode::kMultiple, false},
               {"single", QuicBatchPacketWriter::SendMode::kSingle, false}};
  // Makes the first pass 40 datagrams of 1452 bytes and a last one of 600. All passes together
  // then hold 41 + 5 + 70 + 50 + 5 = 171 datagrams.
  passes[0].push_back(600);
  // Kept outside the loop because the final check compares the call counts of two different cases.
  uint64_t multiple_calls = 0, refused_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicSocketAddress a, b, other;
    const int fa = BatchTestUdp(&a), fb = BatchTestUdp(&b), fo = BatchTestUdp(&other);
    if (c.refuse_segmentation) {
      const int one = 1;
      ASSERT_EQ(setsockopt(fa, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    QuicBatchPacketWriter writer(fa, c.mode);
    // Seeded anew for each case, so every mode sends the same bytes in the same order.
    std::mt19937 rng(7);
    size_t total = 0;
    for (size_t p = 0; p < passes.size(); ++p) {
      SCOPED_TRACE("pass " + std::to_string(p));
      std::vector<std::string> sent, sent_other;
      for (size_t i = 0; i < passes[p].size(); ++i) {
        const std::string d = BatchTestBytes(passes[p][i], &rng);
        // The last pass alternates between two peers.
        const bool to_other = p + 1 == passes.size() && i % 2 == 1;
        // In the last pass b gets datagrams 0, 2 and 4 (1452, 700 and 1452 bytes) and the other
        // peer gets 1 and 3, so the destination changes with each write.
        const WriteResult r = writer.WritePacket(d.data(), d.size(), a.host(), to_other ? other : b, nullptr);
        ASSERT_EQ(r.status, WRITE_STATUS_OK);
        // The full size is reported even when the datagram is only queued; a send error can
        // surface later, from Flush.
        EXPECT_EQ(r.bytes_written, static_cast<int>(d.size()));
        (to_other ? sent_other : sent).push_back(d);
      }
      const WriteResult f = writer.Flush();
      ASSERT_EQ(f.status, WRITE_STATUS_OK);
      EXPECT_EQ(writer.queued_datagrams(), 0u);
      // Comparing the vectors checks count, boundaries, order and content at once, so two
      // datagrams merged into one would fail.
      EXPECT_EQ(DrainDatagrams(fb, a), sent);
      // Drained in every pass. Only the last pass addresses this socket, so in the others anything
      // received here went to the wrong peer.
      EXPECT_EQ(DrainDatagrams(fo, a), sent_other);
      total += passes[p].size();
    }
    EXPECT_FALSE(writer.IsWriteBlocked());
    // Switches on the mode the case asked for; writer.send_mode() reports the one in use now,
    // which differs after a refusal.
    switch (c.mode) {
      case QuicBatchPacketWriter::SendMode::kSegmented:
        if (c.refuse_segmentation) {
          // Refused once, then never asked again.
          EXPECT_EQ(writer.send_mode(), QuicBatchPacketWriter::SendMode::kMultiple);
          refused_calls = writer.send_calls();
        } else {
          EXPECT_EQ(writer.send_mode(), QuicBatchPacketWriter::SendMode::kSegmented);
          // With 171 datagrams in total, at most 17 calls pass.
          EXPECT_LT(writer.send_calls() * 10, total);
        }
        break;
      case QuicBatchPacketWriter::SendMode::kMultiple:
        multiple_calls = writer.send_calls();
        EXPECT_LT(writer.send_calls() * 10, total);
        break;
      case QuicBatchPacketWriter::SendMode::kSingle:
        EXPECT_GE(writer.send_calls(), total);
        break;
    }
    close(fa);
    close(fb);
    close(fo);
  }
  // Both cases send identical datagrams, so after falling back the refused writer needs as many
  // calls as the multiple-mode one. The one extra call is the refused attempt; asking again in
  // later passes would raise the difference above 1.
  EXPECT_EQ(refused_calls, multiple_calls + 1);
}

TEST(QuicBatchPacketWriter, AFailedSendDropsOnlyItsDatagrams) {
  QuicSocketAddress a, b;
  const int fa = BatchTestUdp(&a), fb = BatchTestUdp(&b);
  QuicBatchPacketWriter writer(fa);
  // 70000 bytes exceed the largest IPv4 UDP payload, so the kernel rejects this datagram with
  // EMSGSIZE whatever the mode.
  const std::string small(500, 's'), huge(70000, 'x'), after(900, 'a');
  ASSERT_EQ(writer.WritePacket(small.data(), small.size(), a.host(), b, nullptr).status, WRITE_STATUS_OK);
  // Too large to join: what was queued goes first, the huge one waits.
  ASSERT_EQ(writer.WritePacket(huge.data(), huge.size(), a.host(), b, nullptr).status, WRITE_STATUS_OK);
  // The one left is the huge datagram; the small one has already been handed to the socket.
  EXPECT_EQ(writer.queued_datagrams(), 1u);
  const WriteResult f = writer.Flush();
  EXPECT_EQ(f.status, WRITE_STATUS_MSG_TOO_BIG);
  EXPECT_EQ(f.error_code, EMSGSIZE);
  // The failed datagram must leave the queue, or the next Flush would hit the same error again.
  EXPECT_EQ(writer.queued_datagrams(), 0u);
  ASSERT_EQ(writer.WritePacket(after.data(), after.size(), a.host(), b, nullptr).status, WRITE_STATUS_OK);
  EXPECT_EQ(writer.Flush().status, WRITE_STATUS_OK);
  EXPECT_EQ(DrainDatagrams(fb, a), (std::vector<std::string>{small, after}));
  close(fa);
  close(fb);
}

// A kit client sends 4 MB to a kit server, both on batch writers, over real
// sockets: nothing waits in a writer between passes (the transfer ends), and
// the client's datagrams leave in far fewer calls than datagrams.
TEST(QuicBatchPacketWriter, ConnectionsFlushEveryPassOverUdp) {
  const auto& cert = test::KitCertificate::Get();
  ASSERT_TRUE(cert.ok);
  QuicSocketAddress server_address, client_address;
  const int fs = BatchTestUdp(&server_address), fc = BatchTestUdp(&client_address);
  QuicEventLoop loop;
  QuicBatchPacketWriter server_writer(fs), client_writer(fc);
  QuicPeerServer server(loop.helper(), loop.alarm_factory(), &server_writer);
  QuicPeerServer::Options so;
  so.cert_file = cert.cert.string();
  so.key_file = cert.key.string();
  so.echo_streams = false;
  // The windows of 8 MiB per stream and 16 MiB per session both exceed the 4 MiB payload, so flow
  // control does not hold the transfer back.
  so.stream_window = 8u << 20;
  so.session_window = 16u << 20;
  std::string error;
  ASSERT_TRUE(server.Init(so, &error)) << error;
  auto verifier = std::make_unique<QuicCaVerifier>();
  // The client's verifier loads the very certificate file the server presents.
  ASSERT_TRUE(verifier->Load(cert.cert.string(), &error)) << error;
  QuicCryptoClientConfig config(std::move(verifier), nullptr);
  QuicPeerClient::Options co;
  co.stream_window = 8u << 20;
  co.session_window = 16u << 20;
  QuicPeerClient client(loop.helper(), loop.alarm_factory(), &client_writer, client_address, server_address, &config,
                        co);
  // Reads at most 64 datagrams per wakeup and stops at the first failed read, normally an empty
  // socket. Each packet is processed before the next recvfrom reuses buf.
  auto reader = [&](int fd, auto&& process) {
    char buf[kMaxIncomingPacketSize];
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) break;
      process(QuicSocketAddress(reinterpret_cast<sockaddr*>(&from), len),
              QuicReceivedPacket(buf, static_cast<size_t>(got), loop.clock()->Now()));
    }
  };
  loop.AddSocket(fs, [&](int fd) {
    server.BeginReadBatch();
    reader(fd, [&](const QuicSocketAddress& from, const QuicReceivedPacket& p) {
      server.ProcessPacket(server_address, from, p);
    });
    server.CleanUp();
  });
  loop.AddSocket(fc, [&](int fd) {
    // Lives until the handler returns, so what the client sends in response to the batch goes out
    // at the end of the pass and not after each packet.
    QuicConnection::ScopedPacketFlusher flusher(client.connection());
    reader(fd, [&](const QuicSocketAddress& from, const QuicReceivedPacket& p) {
      client.ProcessPacket(client_address, from, p);
    });
  });
  ASSERT_TRUE(client.Connect());
  // Written outside any pass: gone at once.
  EXPECT_EQ(client_writer.queued_datagrams(), 0u);
  // One 20 second deadline covers both the handshake and the transfer.
  const QuicTime until = loop.clock()->Now() + QuicTime::Delta::FromSeconds(20);
  while (!client.record().handshake_confirmed && loop.clock()->Now() < until) loop.RunOnce(10);
  ASSERT_TRUE(client.record().handshake_confirmed) << client.record().details;
  std::mt19937 rng(3);
  const std::string data = BatchTestBytes(4u << 20, &rng);
  // Both baselines are taken after the handshake, so the ratio below covers only the bulk transfer
  // and what follows it.
  const uint64_t calls_before = client_writer.send_calls();
  const uint64_t packets_before = client.connection()->GetStats().packets_sent;
  const QuicStreamId id = client.session()->OpenStream(data, true);
  EXPECT_EQ(client_writer.queued_datagrams(), 0u);
  // Tests for a record and for the stream id first, since at() throws on a missing key. The stream
  // counts as complete once its fin is recorded.
  auto done = [&] {
    const auto& records = server.records();
    return !records.empty() && records[0].streams.count(id) && records[0].streams.at(id).fins > 0;
  };
  while (!done() && loop.clock()->Now() < until) loop.RunOnce(10);
  ASSERT_TRUE(done());
  // Compared inside EXPECT_TRUE so that a mismatch prints a short message and not two 4 MiB
  // strings.
  EXPECT_TRUE(server.records()[0].streams.at(id).data == data) << "bytes differ";
  const uint64_t packets = client.connection()->GetStats().packets_sent - packets_before;
  EXPECT_GT(packets, data.size() / kMaxOutgoingPacketSize);
  // Requires more than four packets per send call on average.
  EXPECT_LT((client_writer.send_calls() - calls_before) * 4, packets);
  EXPECT_EQ(client_writer.send_mode(), QuicBatchPacketWriter::SendMode::kSegmented);
  client.connection()->CloseConnection(QUIC_NO_ERROR, "done", SEND_CONNECTION_CLOSE_PACKET);
  EXPECT_EQ(client_writer.queued_datagrams(), 0u);
  close(fs);
  close(fc);
}

}  // namespace
}  // namespace quic
