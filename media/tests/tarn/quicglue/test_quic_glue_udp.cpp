// The glue over real UDP on 127.0.0.1 against tools/lsquic_peer, which
// echoes datagrams and stream data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "glue_fixture.h"
#include "udp_relay.h"
#include "lsquic_peer_process.h"

#if defined(TARN_BUILD_CARRIER)
// Each build gets its own suite name, so SUITE(GlueUdp) becomes GlueUdpCarrier or GlueUdpQuelto
// and results of the two builds stay apart.
#define SUITE(name) name##Carrier
#else
#define SUITE(name) name##Quelto
#endif

using namespace gluetest;

namespace {

// Joins one adapter to one connected UDP socket: conn.out sends what the adapter emits, Run feeds
// back what arrives. Call Open first, then set adapter and attach it to conn; Run dereferences
// adapter without a check.
struct UdpRig {
    bool Open(int port)
    {
        // Non-blocking, because Run reads until recv has nothing left; a blocking socket would
        // hang there.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        // The local port stays 0, so the kernel picks a free one and parallel runs don't collide.
        local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            return false;
        }
        // The lambda holds this, so the rig must stay at one address after Open.
        conn.out = [this](const uint8_t* d, uint32_t n) {
            // Recorded before the send, so wire lists what the adapter produced even if the socket
            // refuses it.
            wire.emplace_back(reinterpret_cast<const char*>(d), n);
            // A full send buffer gets up to 50 ms to drain and one retry. A second failure counts
            // as a lost packet, which QUIC tolerates.
            if (send(fd, d, n, 0) < 0) {
                struct pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, 50);
                (void)send(fd, d, n, 0);
            }
        };
        return true;
    }
    ~UdpRig()
    {
        // Members die in reverse order, wire before adapter. Destroying the connection here means
        // a packet sent while closing still finds an open fd and a live wire.
        if (adapter) {
            adapter->DestroyConnection();
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // Drives the adapter until done() holds or the time is up. One thread does all of it, so
    // predicates may read conn and wire without locks.
    template <typename Pred>
    bool Run(Pred done, double seconds = 15)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        // Larger than the biggest UDP payload, so recv cannot truncate a packet.
        uint8_t buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            uint32_t idle = 1;
            // Processing comes before the test of done(), so input read in the previous round is
            // handled before it is judged.
            adapter->Process(idle);
            if (done()) {
                return true;
            }
            int timeout = 5;
            int diff;
            if (adapter->Context().engine && lsquic_engine_earliest_adv_tick(adapter->Context().engine, &diff)) {
                // diff is in microseconds and poll takes milliseconds. Rounding up avoids spinning
                // just before the tick: 2500 gives 3 ms, 9000 is capped at 5, and an overdue tick
                // gives 0.
                timeout = diff <= 0 ? 0 : std::min(5, diff / 1000 + 1);
            }
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, timeout);
            for (;;) {
                const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                // Normally -1 with the queue empty. A zero-length datagram also ends this drain,
                // and whatever follows it waits for the next round.
                if (n <= 0) {
                    break;
                }
                adapter->RecvPkt(buf, static_cast<uint32_t>(n)
#if defined(TARN_BUILD_CARRIER)
                                 , nullptr, 0
#endif
                );
            }
        }
        // The last packets may have been read after the final check in the loop, so the predicate
        // gets one more look.
        return done();
    }

    int fd = -1;
    TestConnection conn;
    // Declared after conn, so it is destroyed before the connection it is attached to.
    std::unique_ptr<Adapter> adapter;
    std::vector<std::string> wire;
};

// Takes the ids as the rig sees them and swaps them: the rig's destination id is the peer's source
// id.
std::vector<std::string> PeerArgs(uint32_t scid, uint32_t dcid)
{
    return {"--scid", std::to_string(WireId(dcid)), "--dcid", std::to_string(WireId(scid)), "--idle", "10"};
}

// Queues datagrams and frames, runs until the peer's echo is back whole.
void Exchange(UdpRig& rig, const std::string& pattern, size_t* wireHits = nullptr)
{
    // The ASSERTs below return from this function only, not from the calling test, and then leave
    // wireHits unwritten. Callers preset their counter to a value that fails their own check.
    const uint32_t dgSsrc = 0x300, flowSsrc = 0x4000;
    rig.conn.pq->AddStream(dgSsrc, 0, 1);
    rig.conn.pq->AddStream(flowSsrc, 3, 1);
    ASSERT_EQ(0, rig.adapter->SetMaxPacketSize(1350));
    ASSERT_EQ(0, rig.adapter->CreateStream(flowSsrc, 1));
    std::vector<std::string> dgs, frames;
    for (int i = 0; i < 20; ++i) {
        // With the 32-byte kPattern a datagram is 832 to 851 bytes and fits one packet, while a
        // frame is 3032 to 3222 bytes and must be split. Length and fill letter differ per item,
        // so a mix-up shows.
        dgs.push_back(pattern + std::string(800 + i, static_cast<char>('a' + i)));
        rig.conn.QueueDatagram(dgSsrc, dgs.back());
        frames.push_back(pattern + std::string(3000 + 10 * i, static_cast<char>('A' + i)));
        rig.conn.QueueFrame(flowSsrc, frames.back());
    }
    rig.adapter->SetDgFlag(1);
    rig.adapter->SetStreamFlag(flowSsrc, 1);
    ASSERT_TRUE(rig.Run([&] { return rig.conn.received.size() >= dgs.size() && rig.conn.frames[flowSsrc].size() >= frames.size(); }));
    // Stream frames must match in order; datagrams carry no order guarantee, so both lists are
    // sorted before comparing.
    EXPECT_EQ(frames, rig.conn.frames[flowSsrc]);
    std::vector<std::string> got = rig.conn.received;
    std::sort(got.begin(), got.end());
    std::sort(dgs.begin(), dgs.end());
    EXPECT_EQ(dgs, got);
    for (const std::string& p : rig.wire) {
        EXPECT_LE(p.size(), 1350u);
    }
    if (wireHits) {
        *wireHits = 0;
        // Adds 0 or 1 per packet. A pattern cut by a packet boundary is not counted, so the number
        // is a lower bound.
        for (const std::string& p : rig.wire) {
            *wireHits += p.find(pattern) != std::string::npos;
        }
    }
}

const char kPattern[] = "KNOWN-PAYLOAD-PATTERN-0123456789";

TEST(SUITE(GlueUdp), DatagramsAndFramesEchoedByThePeerProgram)
{
    kitpeer::PeerProcess peer;
    ASSERT_TRUE(peer.Start(PeerArgs(0x01020304, 0x05060708), {}, true));
    UdpRig rig;
    ASSERT_TRUE(rig.Open(peer.port()));
    rig.adapter = MakeAdapter(0x01020304, 0x05060708);
    rig.conn.Attach(rig.adapter.get());
    ASSERT_TRUE(rig.adapter->IsConnected());
    size_t hits = 0;
    Exchange(rig, kPattern, &hits);
    EXPECT_GT(hits, 0u);  // no packet protection: the payload is visible
#if defined(TARN_BUILD_CARRIER)
    // The ids on the wire are the byte-reversed values (short header: dcid after the first byte).
    bool sawShort = false;
    for (const std::string& p : rig.wire) {
        if ((static_cast<unsigned char>(p[0]) & 0x80) == 0) {
            // Without this flag the loop would pass even if no short-header packet had been sent.
            sawShort = true;
            EXPECT_EQ(std::string("\x05\x06\x07\x08", 4), p.substr(1, 4));
        }
    }
    EXPECT_TRUE(sawShort);
#endif
}

// The link relay between the rig and the peer (one flow of
// linksim::UdpRelay), noting which tagged datagrams ("DG#nnn") each
// direction was offered and which the link delivered.
class LinkRelay {
public:
    LinkRelay(const linksim::DirectionParams& toPeer, const linksim::DirectionParams& toRig, uint64_t seed)
        : relay_(toPeer, toRig, seed)
    {
        // toward: 1 the peer, 0 the rig.
        relay_.on_offered = [this](int, int toward, const uint8_t* d, size_t n) { Note(offered_[toward], d, n); };
        relay_.on_delivered = [this](int, int toward, const uint8_t* d, size_t n) { Note(delivered_[toward], d, n); };
    }

    // The flow must get index 0, since port() asks for that one. The callbacks are already set by
    // the constructor when the relay starts.
    bool Open(int peerPort) { return relay_.AddFlow(static_cast<uint16_t>(peerPort)) == 0 && relay_.Start(); }

    int port() const { return relay_.port(0); }
    // to: 0 toward the rig, 1 toward the peer.
    std::set<std::string> Offered(int to)
    {
        // Returns a copy made under the lock, since relay threads may still be adding tags.
        std::lock_guard<std::mutex> g(mu_);
        return offered_[to];
    }
    std::set<std::string> Delivered(int to)
    {
        std::lock_guard<std::mutex> g(mu_);
        return delivered_[to];
    }
    linksim::DirectionStats Stats(int from) const { return relay_.Stats(from); }

    static std::string Tag(int i)
    {
        // Tag(7) is "DG#007". Keep i within 0 to 999: Note reads exactly six characters, so a
        // fourth digit would be cut and tags would merge.
        char b[8];
        snprintf(b, sizeof(b), "DG#%03d", i);
        return b;
    }

private:
    void Note(std::set<std::string>& into, const uint8_t* d, size_t n)
    {
        // Called from the relay's callbacks while the test thread may be reading the sets.
        std::lock_guard<std::mutex> g(mu_);
        const char* p = reinterpret_cast<const char*>(d);
        const char* end = p + n;
        // memmem rather than strstr, because packets contain zero bytes. The tags are searched in
        // the raw packet, so this works only with unencrypted payloads.
        while (const char* hit = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "DG#", 3))) {
            // A tag cut off by the end of the packet is ignored.
            if (end - hit < 6) {
                break;
            }
            into.insert(std::string(hit, 6));
            p = hit + 6;
        }
    }

    std::mutex mu_;
    std::set<std::string> offered_[2], delivered_[2];
    linksim::UdpRelay relay_;  // last: its threads stop before the sets go
};

// Loss, jitter and reordering on both directions of a real UDP path:
// reliable frames still arrive whole and in order, and exactly the
// datagrams the link delivered both ways come back.
TEST(SUITE(GlueUdp), LossyLinkFramesWholeDatagramsLostAsTheLinkSays)
{
    kitpeer::PeerProcess peer;
    ASSERT_TRUE(peer.Start(PeerArgs(0x01020304, 0x05060708), {}, true));
    linksim::DirectionParams lossy;
    lossy.delay_us = 5000;
    lossy.jitter_us = 2000;
    lossy.loss = 0.10;
    lossy.reorder = 0.05;
    lossy.reorder_extra_us = 8000;
    // The fixed seed feeds the relay's random choices; both directions use the same parameters.
    LinkRelay relay(lossy, lossy, 25);
    ASSERT_TRUE(relay.Open(peer.port()));
    UdpRig rig;
    ASSERT_TRUE(rig.Open(relay.port()));
    rig.adapter = MakeAdapter(0x01020304, 0x05060708);
    rig.conn.Attach(rig.adapter.get());
    ASSERT_TRUE(rig.adapter->IsConnected());

    const uint32_t dgSsrc = 0x300, flowSsrc = 0x4000;
    const int kDatagrams = 80, kFrames = 30;
    rig.conn.pq->AddStream(dgSsrc, 0, 1);
    rig.conn.pq->AddStream(flowSsrc, 3, 1);
    ASSERT_EQ(0, rig.adapter->SetMaxPacketSize(1350));
    ASSERT_EQ(0, rig.adapter->CreateStream(flowSsrc, 1));
    std::vector<std::string> frames;
    for (int i = 0; i < kDatagrams; ++i) {
        // At 706 to 785 bytes, two datagrams cannot share a 1350-byte packet, so losing a packet
        // loses at most one. Fill letters repeat after 26, and the tag tells the datagrams apart.
        rig.conn.QueueDatagram(dgSsrc, LinkRelay::Tag(i) + std::string(700 + i, static_cast<char>('a' + i % 26)));
    }
    for (int i = 0; i < kFrames; ++i) {
        // One repeated letter per frame, so frame data can never look like a "DG#" tag.
        frames.push_back(std::string(2500 + 37 * i, static_cast<char>('A' + i % 26)));
        rig.conn.QueueFrame(flowSsrc, frames.back());
    }
    rig.adapter->SetDgFlag(1);
    rig.adapter->SetStreamFlag(flowSsrc, 1);
    // Waits for the frames alone: lost datagrams are not resent, so there is no count of them to
    // wait for.
    ASSERT_TRUE(rig.Run([&] { return rig.conn.frames[flowSsrc].size() >= frames.size(); }, 20));
    // The predicate is never true, so this runs the full 300 ms, well beyond the configured
    // delays, and its result is ignored.
    rig.Run([] { return false; }, 0.3);  // echoes still on the link

    EXPECT_EQ(frames, rig.conn.frames[flowSsrc]);
    std::set<std::string> got;
    for (const std::string& d : rig.conn.received) {
        got.insert(d.substr(0, 6));
    }
    // The set drops repeats, so a size difference means some tag came back more than once.
    EXPECT_EQ(got.size(), rig.conn.received.size()) << "a datagram arrived twice";
    const std::set<std::string> sent = relay.Offered(1), reached = relay.Delivered(1);
    EXPECT_EQ(static_cast<size_t>(kDatagrams), sent.size());
    EXPECT_LT(reached.size(), sent.size()) << "the link lost no datagram";
    // std::includes needs sorted ranges, which std::set provides.
    EXPECT_TRUE(std::includes(sent.begin(), sent.end(), reached.begin(), reached.end()));
    EXPECT_EQ(reached, relay.Offered(0)) << "the peer echoes what reached it";
    EXPECT_EQ(relay.Delivered(0), got) << "the rig gets exactly what the link delivered back";
    EXPECT_GT(relay.Stats(0).lost, 0u);
    EXPECT_GT(relay.Stats(1).lost, 0u);
}

#if defined(TARN_BUILD_CARRIER)
std::string Hex(const std::string& s)
{
    std::string out;
    char b[3];
    // unsigned char keeps bytes from 0x80 up from being sign-extended; %02x keeps leading zeros,
    // so every byte gives two digits.
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// Runs the independent checker with the input on its standard input (the
// secrets never on a command line) and returns its lines.
std::vector<std::string> RunAeadCheck(const std::string& input)
{
    // A writable array, because mkdtemp replaces the X's in place; dir points into it.
    char tmpl[] = "/tmp/glue-aead-XXXXXX";
    char* dir = mkdtemp(tmpl);
    if (!dir) {
        return {};
    }
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    {
        // The inner scope closes and flushes the file before the child opens it.
        std::ofstream f(in);
        f << input;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string py = "python3", script = AEAD_CHECK_PY;
    char* argv[] = {&py[0], &script[0], nullptr};
    pid_t pid;
    // -1 does not read as a normal exit, so a failed spawn also trips the check at the end.
    int status = -1;
    if (0 == posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ)) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
    std::vector<std::string> lines;
    std::ifstream o(out);
    for (std::string l; std::getline(o, l);) {
        lines.push_back(l);
    }
    // The files go first, as rmdir only removes an empty directory.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python checker failed";
    return lines;
}

// The two directions differ in every one of their first 32 bytes, so swapping them cannot go
// unnoticed.
struct Secrets {
    std::string send = std::string(32, '\x11') + std::string("client send secret");
    std::string recv = std::string(32, '\x22') + std::string("client recv secret");
};

// sec holds bare pointers into s. The tests declare their Secrets before the rig, so the strings
// outlive the adapter.
std::unique_ptr<Adapter> ProtectedAdapter(const Secrets& s, int disable = 0)
{
    PedSecurityParams sec;
    sec.method = "AES_128_GCM";
    sec.sendSecret = reinterpret_cast<const uint8_t*>(s.send.data());
    sec.sendSecretLen = static_cast<uint32_t>(s.send.size());
    sec.recvSecret = reinterpret_cast<const uint8_t*>(s.recv.data());
    sec.recvSecretLen = static_cast<uint32_t>(s.recv.size());
    sec.disableEncryption = disable;
    return std::unique_ptr<Adapter>(new Adapter(0x01020304, 0x05060708, 4, CaptureSink, 3, sec));
}

TEST(SUITE(GlueUdp), ProtectedPayloadsNeverShowThePattern)
{
    Secrets s;
    kitpeer::PeerProcess peer;
    // The peer's send secret is ours to receive, and the other way round.
    ASSERT_TRUE(peer.Start([] { auto a = PeerArgs(0x01020304, 0x05060708); a.push_back("--secrets-stdin"); return a; }(),
                           Hex(s.recv) + "\n" + Hex(s.send) + "\n", true));
    UdpRig rig;
    ASSERT_TRUE(rig.Open(peer.port()));
    rig.adapter = ProtectedAdapter(s);
    rig.conn.Attach(rig.adapter.get());
    ASSERT_TRUE(rig.adapter->IsConnected());
    // Starts nonzero so that an early return from Exchange cannot pass for "no hits".
    size_t hits = 99;
    Exchange(rig, kPattern, &hits);
    EXPECT_EQ(0u, hits);
    // An independent AEAD (Python's cryptography, in its own process) opens
    // every packet the adapter sent under its send secret, and the pattern
    // is inside.
    std::string input = "open " + Hex(s.send) + " 4\n";
    // One packet per line, and one result line is expected for each, which the size check below
    // relies on.
    for (const std::string& p : rig.wire) {
        input += Hex(p) + "\n";
    }
    const std::vector<std::string> out = RunAeadCheck(input);
    ASSERT_EQ(rig.wire.size(), out.size());
    size_t opened = 0, inside = 0;
    for (const std::string& l : out) {
        opened += l.compare(0, 3, "ok ") == 0;
        // The checker's output is searched for the pattern in hex form. Packets holding only part
        // of it don't match, hence the test for more than zero.
        inside += l.find(Hex(kPattern)) != std::string::npos;
    }
    EXPECT_EQ(rig.wire.size(), opened);
    EXPECT_GT(inside, 0u);
}

TEST(SUITE(GlueUdp), PeerWithOtherSecretsDeliversNothing)
{
    Secrets s, other;
    // One changed byte per secret is enough; the lengths stay the same.
    other.send[0] = 'X';
    other.recv[0] = 'Y';
    kitpeer::PeerProcess peer;
    ASSERT_TRUE(peer.Start([] { auto a = PeerArgs(0x01020304, 0x05060708); a.push_back("--secrets-stdin"); return a; }(),
                           Hex(other.recv) + "\n" + Hex(other.send) + "\n", true));
    UdpRig rig;
    ASSERT_TRUE(rig.Open(peer.port()));
    rig.adapter = ProtectedAdapter(s);
    rig.conn.Attach(rig.adapter.get());
    rig.conn.pq->AddStream(0x300, 0, 1);
    for (int i = 0; i < 5; ++i) {
        rig.conn.QueueDatagram(0x300, std::string(500, 'd'));
    }
    rig.adapter->SetDgFlag(1);
    // Success here means the wait runs out, so a passing test takes the full 1.5 seconds.
    EXPECT_FALSE(rig.Run([&] { return !rig.conn.received.empty(); }, 1.5));
}

TEST(SUITE(GlueUdp), EncryptionDisableFlagShowsThePattern)
{
    Secrets s;
    kitpeer::PeerProcess peer;
    // The peer gets no secrets here, so the echo only works if the adapter neither protects what
    // it sends nor expects protection on what it receives.
    ASSERT_TRUE(peer.Start(PeerArgs(0x01020304, 0x05060708), {}, true));
    UdpRig rig;
    ASSERT_TRUE(rig.Open(peer.port()));
    // Valid secrets are still supplied, so the flag alone makes the difference from the protected
    // test.
    rig.adapter = ProtectedAdapter(s, 1);
    rig.conn.Attach(rig.adapter.get());
    ASSERT_TRUE(rig.adapter->IsConnected());
    size_t hits = 0;
    Exchange(rig, kPattern, &hits);
    EXPECT_GT(hits, 0u);
}
#endif

}  // namespace
