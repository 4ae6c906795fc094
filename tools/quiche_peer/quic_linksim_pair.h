// Our client connections and our test server over the link simulator, on
// its virtual clock: the kit's alarms fire from the same loop that delivers
// the link's packets, so a run is deterministic for a seed.  Clients share
// link endpoint 0 and one address (the server is endpoint 1); the server
// tells them apart by connection id, and so does the pair for packets to
// the clients.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linksim.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace quic {

// A self-signed P-256 certificate for localhost, made by the openssl
// program in a temporary folder that goes with the object.
struct SimCertificate {
  std::filesystem::path dir, cert, key;
  bool ok = false;
  SimCertificate() {
    char tmpl[] = "/tmp/quiche_sim_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                            " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~SimCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SimCertificate(const SimCertificate&) = delete;
  SimCertificate& operator=(const SimCertificate&) = delete;
};

// Deterministic random numbers for simulated runs (xorshift64*).
class SimRandom : public QuicRandom {
 public:
  explicit SimRandom(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void RandBytes(void* data, size_t len) override {
    auto* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(RandUint64() >> 56);
  }
  uint64_t RandUint64() override {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545F4914F6CDD1Dull;
  }

 private:
  uint64_t x_;
};

class SimHelper : public QuicConnectionHelperInterface {
 public:
  SimHelper(const QuicClock* clock, uint64_t seed) : clock_(clock), random_(seed) {}
  const QuicClock* GetClock() const override { return clock_; }
  QuicRandom* GetRandomGenerator() override { return &random_; }

 private:
  const QuicClock* clock_;
  SimRandom random_;
};

class QuicLinkSimPair {
 public:
  // A bulk DATAGRAM sender on one client: payloads carry their send time
  // (microseconds) and a sequence number in their first 16 bytes.
  struct Flow {
    std::unique_ptr<QuicPeerClient> client;
    QuicSocketAddress address;
    bool bulk = false;
    size_t payload = 1200;
    uint64_t sent = 0;        // datagrams handed to the connection
    uint64_t received = 0;    // datagrams the server got
    uint64_t bytes_received = 0;
    QuicTime start = QuicTime::Zero();  // bulk sending began
    // One-way delays of the datagrams received, microseconds.
    std::vector<std::pair<uint64_t, uint64_t>> arrivals;  // (arrival us, one-way us)
  };

  QuicLinkSimPair(const linksim::DirectionParams& up, const linksim::DirectionParams& down, uint64_t seed,
                  const std::string& cert_file, const std::string& key_file, QuicPeerServer::Options server_options = {})
      : helper_(&clock_, seed), link_(up, down, seed, linksim::Clock::Virtual, Us(clock_.Now())) {
    server_options.cert_file = cert_file;
    server_options.key_file = key_file;
    if (server_options.max_datagram_frame_size == 0) server_options.max_datagram_frame_size = 1500;
    std::string error;
    server_ok_ = server_.Init(server_options, &error);
    init_error_ = error;
    crypto_config_ = std::make_unique<QuicCryptoClientConfig>(std::make_unique<AcceptAllVerifier>(),
                                                              std::make_unique<test::SimpleSessionCache>());
    link_.SetReceiver(1, [this](int, const uint8_t* d, size_t n, uint64_t now) {
      clock_.AdvanceTo(At(now));
      server_.ProcessPacket(server_address_, client_address_,
                            QuicReceivedPacket(reinterpret_cast<const char*>(d), n, clock_.Now()));
    });
    link_.SetReceiver(0, [this](int, const uint8_t* d, size_t n, uint64_t now) {
      clock_.AdvanceTo(At(now));
      Flow* f = FlowFor(std::string_view(reinterpret_cast<const char*>(d), n));
      if (!f) return;
      f->client->ProcessPacket(client_address_, server_address_,
                               QuicReceivedPacket(reinterpret_cast<const char*>(d), n, clock_.Now()));
    });
    server_.on_message = [this](size_t index, std::string_view m) { OnServerMessage(index, m); };
  }

  bool ok() const { return server_ok_; }
  const std::string& init_error() const { return init_error_; }

  // A new client flow; it connects at once.  Returns its index.
  size_t AddFlow(QuicPeerClient::Options options = {}) {
    auto f = std::make_unique<Flow>();
    const size_t index = flows_.size();
    f->address = client_address_;
    options.host = "localhost";
    options.port = server_address_.port();
    if (options.max_datagram_frame_size == 0) options.max_datagram_frame_size = 1500;
    flows_.push_back(std::move(f));
    flows_[index]->client = std::make_unique<QuicPeerClient>(&helper_, &alarms_, &client_writer_,
                                                             flows_[index]->address, server_address_,
                                                             crypto_config(), options);
    flows_[index]->client->Connect();
    return index;
  }
  Flow& flow(size_t i) { return *flows_[i]; }
  size_t flows() const { return flows_.size(); }
  QuicConnection* connection(size_t i) { return flows_[i]->client->connection(); }
  void StartBulk(size_t i, size_t payload = 1200) {
    flows_[i]->bulk = true;
    flows_[i]->payload = payload;
    flows_[i]->start = clock_.Now();
  }
  void StopBulk(size_t i) { flows_[i]->bulk = false; }

  // Delivers packets and fires alarms in time order, with every bulk flow
  // writing whenever its connection lets it, until done() holds or the
  // virtual time limit passes (false).
  bool RunUntil(const std::function<bool()>& done, QuicTime::Delta limit) {
    const QuicTime end = clock_.Now() + limit;
    while (!done()) {
      Pump();
      QuicTime next = alarms_.NextDeadline();
      uint64_t t;
      if (link_.NextDelivery(&t)) next = std::min(next, At(t));
      if (next == QuicTime::Infinite() || next > end) {
        clock_.AdvanceTo(end);
        link_.AdvanceTo(Us(end));
        return false;
      }
      clock_.AdvanceTo(next);
      link_.AdvanceTo(Us(next));
      alarms_.FireDue(clock_.Now());
      if (on_step) on_step();
    }
    return true;
  }
  bool RunFor(QuicTime::Delta d) {
    const QuicTime end = clock_.Now() + d;
    RunUntil([&] { return clock_.Now() >= end; }, d);
    return true;
  }
  bool RunUntilConfirmed(QuicTime::Delta limit = QuicTime::Delta::FromSeconds(20)) {
    return RunUntil(
        [&] {
          for (auto& f : flows_)
            if (!f->client->record().handshake_confirmed) return false;
          return true;
        },
        limit);
  }

  QuicManualClock& clock() { return clock_; }
  QuicLoopAlarmFactory& alarms() { return alarms_; }
  linksim::Link& link() { return link_; }
  QuicPeerServer& server() { return server_; }
  // Shared by the clients: its session cache lets a later flow resume.
  QuicCryptoClientConfig* crypto_config() { return crypto_override_ ? crypto_override_ : crypto_config_.get(); }
  // Later flows use this configuration (not owned; it outlives them) instead.
  void UseCryptoConfig(QuicCryptoClientConfig* config) { crypto_override_ = config; }
  std::function<void()> on_step;
  // Sees each datagram a side writes (from_client, bytes); true drops it.
  std::function<bool(bool, const std::string&)> filter;

  static uint64_t Us(QuicTime t) { return static_cast<uint64_t>(t.ToDebuggingValue()); }
  static QuicTime At(uint64_t us) {
    return QuicTime::Zero() + QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(us));
  }

 private:
  class AcceptAllVerifier : public ProofVerifier {
   public:
    QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                                const std::string&, const std::vector<std::string>&, const std::string&,
                                const std::string&, const ProofVerifyContext*, std::string*,
                                std::unique_ptr<ProofVerifyDetails>*, std::unique_ptr<ProofVerifierCallback>) override {
      return QUIC_FAILURE;
    }
    QuicAsyncStatus VerifyCertChain(const std::string&, uint16_t, const std::vector<std::string>&,
                                    const std::string&, const std::string&, const ProofVerifyContext*, std::string*,
                                    std::unique_ptr<ProofVerifyDetails>*, uint8_t*,
                                    std::unique_ptr<ProofVerifierCallback>) override {
      return QUIC_SUCCESS;  // a test certificate on a simulated link
    }
    std::unique_ptr<ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
  };

  // Writes into the link from endpoint 0 (every client) or 1 (the server).
  class Writer : public QuicPacketWriter {
   public:
    Writer(QuicLinkSimPair* pair, int from) : pair_(pair), from_(from) {}
    WriteResult WritePacket(const char* buffer, size_t len, const QuicIpAddress&, const QuicSocketAddress&,
                            PerPacketOptions*) override {
      if (!(pair_->filter && pair_->filter(from_ == 0, std::string(buffer, len)))) pair_->link_.Send(from_, buffer, len);
      return WriteResult(WRITE_STATUS_OK, static_cast<int>(len));
    }
    bool IsWriteBlocked() const override { return false; }
    void SetWritable() override {}
    QuicByteCount GetMaxPacketSize(const QuicSocketAddress&) const override { return kMaxOutgoingPacketSize; }
    bool SupportsReleaseTime() const override { return false; }
    bool IsBatchMode() const override { return false; }
    QuicPacketBuffer GetNextWriteLocation(const QuicIpAddress&, const QuicSocketAddress&) override { return {}; }
    WriteResult Flush() override { return WriteResult(WRITE_STATUS_OK, 0); }

   private:
    QuicLinkSimPair* pair_;
    int from_;
  };

  // The client whose connection id the packet is addressed to.
  Flow* FlowFor(std::string_view packet) {
    QuicConnectionId dcid, scid;
    QuicVersionLabel version = 0;
    QuicLongHeaderType type = INVALID_PACKET_TYPE;
    if (!QuicConnection::ParseLongHeaderIds(packet, &version, &dcid, &scid, &type)) {
      if (packet.size() < 1 + kQuicDefaultConnectionIdLength) return nullptr;
      dcid = QuicConnectionId(packet.data() + 1, kQuicDefaultConnectionIdLength);
    }
    for (auto& f : flows_)
      if (f->client && f->client->connection()->client_connection_id() == dcid) return f.get();
    return nullptr;
  }

  void Pump() {
    for (auto& f : flows_) {
      if (!f->bulk || !f->client) continue;
      QuicConnection* c = f->client->connection();
      if (!c->connected() || !c->IsHandshakeConfirmed()) continue;
      std::string payload(f->payload, 'd');
      for (int i = 0; i < 10000; ++i) {
        const uint64_t now = Us(clock_.Now());
        std::memcpy(payload.data(), &now, 8);
        std::memcpy(payload.data() + 8, &f->sent, 8);
        if (c->SendMessage(static_cast<QuicMessageId>(f->sent + 1), payload).status != MESSAGE_STATUS_SUCCESS) break;
        ++f->sent;
      }
    }
  }

  void OnServerMessage(size_t record_index, std::string_view m) {
    // Records are per connection in creation order, as the flows are.
    if (record_index >= flows_.size() || m.size() < 16) return;
    Flow& f = *flows_[record_index];
    uint64_t sent_us;
    std::memcpy(&sent_us, m.data(), 8);
    ++f.received;
    f.bytes_received += m.size();
    const uint64_t now = Us(clock_.Now());
    f.arrivals.emplace_back(now, now - sent_us);
  }

  QuicManualClock clock_;
  SimHelper helper_;
  QuicLoopAlarmFactory alarms_;
  linksim::Link link_;
  QuicSocketAddress server_address_{QuicIpAddress::Loopback4(), 4433};
  QuicSocketAddress client_address_{QuicIpAddress::Loopback4(), 40000};
  Writer client_writer_{this, 0};
  Writer server_writer_{this, 1};
  QuicPeerServer server_{&helper_, &alarms_, &server_writer_};
  bool server_ok_ = false;
  std::string init_error_;
  std::unique_ptr<QuicCryptoClientConfig> crypto_config_;
  QuicCryptoClientConfig* crypto_override_ = nullptr;
  std::vector<std::unique_ptr<Flow>> flows_;
};

}  // namespace quic
