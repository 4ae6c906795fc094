// The own options negotiated over loopback UDP with our peer program, which
// sends back the options it was started with.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "quic_event_loop.h"
#include "quic_linksim_pair.h"
#include "test_process.h"

namespace quic {
namespace {

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

QuicTag T(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

// Our peer's test certificate on 127.0.0.1.
class AcceptAllVerifier : public ProofVerifier {
 public:
  QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                              const std::string&, const std::vector<std::string>&, const std::string&,
                              const std::string&, const ProofVerifyContext*, std::string*,
                              std::unique_ptr<ProofVerifyDetails>*, std::unique_ptr<ProofVerifierCallback>) override {
    return QUIC_FAILURE;
  }
  QuicAsyncStatus VerifyCertChain(const std::string&, uint16_t, const std::vector<std::string>&, const std::string&,
                                  const std::string&, const ProofVerifyContext*, std::string*,
                                  std::unique_ptr<ProofVerifyDetails>*, uint8_t*,
                                  std::unique_ptr<ProofVerifierCallback>) override {
    return QUIC_SUCCESS;
  }
  std::unique_ptr<ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
};

TEST(QuicSessionOwnOptionsUdp, NegotiatedWithThePeerProgram) {
  ASSERT_TRUE(Cert().ok);
  const int port = test::FreeUdpPort();
  const pid_t peer = test::Spawn({QUICHE_PEER_PATH, "--cert", Cert().cert.string(), "--key", Cert().key.string(),
                                  "--port", std::to_string(port), "--copt", "RACK,OV02"});
  ASSERT_GT(peer, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{peer};
  ASSERT_TRUE(test::WaitUdpBound(port));

  sockaddr_in server_addr{};
  server_addr.sin_family = AF_INET;
  server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server_addr.sin_port = htons(static_cast<uint16_t>(port));
  const QuicSocketAddress server(reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const QuicSocketAddress self(reinterpret_cast<sockaddr*>(&local), len);

  QuicCryptoClientConfig crypto(std::make_unique<AcceptAllVerifier>(), nullptr);
  crypto.set_alpn("h3");
  QuicEventLoop loop;
  QuicDefaultPacketWriter writer(fd);
  QuicPeerClient::Options options;
  options.port = static_cast<uint16_t>(port);
  options.connection_options = {T("RACK"), T("ARC3"), T("ARC2"), T("OV01"), T("OV02"), T("PCCH")};
  QuicPeerClient client(loop.helper(), loop.alarm_factory(), &writer, self, server, &crypto, options);
  loop.AddSocket(fd, [&](int s) {
    char buf[kMaxIncomingPacketSize];
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t got = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) break;
      client.ProcessPacket(self, QuicSocketAddress(reinterpret_cast<sockaddr*>(&from), from_len),
                           QuicReceivedPacket(buf, static_cast<size_t>(got), loop.clock()->Now()));
    }
  });
  ASSERT_TRUE(client.Connect());
  for (int i = 0; i < 100 && !client.record().handshake_confirmed && client.connection()->connected(); ++i)
    loop.RunOnce(50);
  ASSERT_TRUE(client.record().handshake_confirmed) << client.record().details;
  const QuicTagVector want = {T("OV02"), T("RACK"), T("ARC2")};
  EXPECT_EQ(client.config().negotiated_options(), want);
  EXPECT_EQ(client.connection()->GetStats().is_pcch_enabled, 2u);
  close(fd);
}

}  // namespace
}  // namespace quic
