// Caller secrets: the RFC 9001 keys from set_external_secret, the extended
// connect against tools/lsquic_peer checked by Python's cryptography,
// refused secrets, dropped long-header packets, and secrets kept out of the
// log even with LSQUIC_LOG_SECRETS.
#include "ext_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "lsquic_crypto.h"
#include "lsquic_enc_sess_ietf.h"
#include "peer_process.h"

using namespace ext_test;

namespace {

// Checks that packet protection with secrets from the caller derives the right keys, refuses bad
// secret lengths and keeps key material out of the log. Two fixed secrets, one for each direction,
// serve the exchanges: what one end sends with the other receives with, so the two ends get them
// in opposite order. The keys are judged by something outside the session: the RFC 9001 values, a
// separately built AEAD context, and a Python checker that opens the captured packets. Log checks
// search the lines held by LogCapture while a ScopedLogCapture is in place.
std::string
unhex (const std::string &h)
{
    std::string v;
    // Takes whole pairs only, so an odd last digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v += (char) std::stoi(h.substr(i, 2), nullptr, 16);
    return v;
}

std::string
hexs (const std::string &s)
{
    return hex(s.data(), s.size());
}

// The client sends with this secret and the other end receives with it; the next one serves the
// way back.
const std::string kC2S = unhex("1f2e3d4c5b6a798897a6b5c4d3e2f10123456789abcdef00112233445566aa01");
const std::string kS2C = unhex("a0b1c2d3e4f5061728394a5b6c7d8e9ff0e1d2c3b4a5968778695a4b3c2d1e02");

// Derives n bytes from a secret under a TLS 1.3 style label, so a test can work out key material
// without asking a session. A failure is reported, but the buffer is still returned and the test
// goes on.
std::string
expand (const std::string &secret, const char *label, size_t n)
{
    std::string out(n, '\0');
    EXPECT_EQ(0, lsquic_hkdf_expand_label((const uint8_t *) secret.data(), secret.size(), label,
                                          (uint8_t *) &out[0], n));
    return out;
}

// Runs the independent checker with input on its standard input.
std::vector<std::string>
run_python (const std::string &input)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/lsqext-XXXXXX";
    char *dir = mkdtemp(tmpl);
    // No lines come back, which the caller notices when it compares their number with the packets.
    if (!dir)
        return {};
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    // The temporary stream is flushed and closed at the end of this statement, so the child finds
    // the whole input.
    std::ofstream(in) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Files rather than pipes stand behind the child's input and output, so neither process can
    // block on a full pipe while the parent waits.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string py = "python3", script = AEAD_CHECK_PY;
    char *argv[] = { &py[0], &script[0], nullptr };
    pid_t pid;
    // If the spawn fails, -1 stays; it does not read as a normal exit, so the check at the end
    // fails.
    int status = -1;
    if (0 == posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ))
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    std::vector<std::string> lines;
    std::ifstream o(out);
    for (std::string l; std::getline(o, l);)
        lines.push_back(l);
    // rmdir takes only an empty directory, so both files go first.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python checker failed";
    return lines;
}

TEST(Secrets, Rfc9001InitialSecretThroughSetExternalSecret)
{
    // RFC 9001 A.1: client initial secret, its key, IV and HP key; A.2's mask.
    const std::string secret = unhex("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
    struct enc_sess_iquic *s = iquic_esfi_create_server(nullptr, nullptr, nullptr, LSQVER_I001);
    ASSERT_NE(nullptr, s);
    // Both directions get the same secret, so the write and read contexts must show the same IV
    // below.
    set_external_secret(s, (const unsigned char *) secret.data(), 32, 1);
    set_external_secret(s, (const unsigned char *) secret.data(), 32, 0);
    EXPECT_TRUE(s->esi_flags & ESI_HAVE_FORW_SEC);
    EXPECT_TRUE(s->esi_flags & ESI_HAVE_READ_KEYS);
    EXPECT_EQ("fa044b2f42a3fd3b46fb255c", hex(s->esi_pairs[0].ykp_ctx[IQD_WRITE].icx_iv, 12));
    EXPECT_EQ("fa044b2f42a3fd3b46fb255c", hex(s->esi_pairs[0].ykp_ctx[IQD_READ].icx_iv, 12));
    EXPECT_EQ(IQUIC_NO_KEY_UPDATE, s->esi_pairs[0].ykp_thresh);
    const std::string key = unhex("1f369613dd76d5467730efcbe3b1a22d");
    // The key is compared by its effect: a context built from the RFC key must seal the same
    // nonce, message and associated data to the same bytes.
    struct lsquic_aead_ctx *ref = lsquic_aead_new((const uint8_t *) key.data(), key.size());
    ASSERT_NE(nullptr, ref);
    const uint8_t nonce[12] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2 };
    const uint8_t msg[16] = { 'r', 't', 'p' };
    uint8_t a[64], b[64];
    // 16 message bytes and a 16-byte tag make 32. The first 3 nonce bytes double as associated
    // data.
    ASSERT_EQ(32, lsquic_aead_seal(ref, a, sizeof(a), nonce, msg, sizeof(msg), nonce, 3));
    ASSERT_EQ(32, lsquic_aead_seal(s->esi_pairs[0].ykp_ctx[IQD_WRITE].icx_aead, b, sizeof(b),
                                   nonce, msg, sizeof(msg), nonce, 3));
    EXPECT_EQ(hex(a, 32), hex(b, 32));
    lsquic_aead_free(ref);
    const std::string sample = unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
    uint8_t mask[16];
    lsquic_ecb_mask(s->esi_hp.hp_ctx[IQD_WRITE], (const uint8_t *) sample.data(), mask);
    // Header protection uses 5 mask bytes: one for the first byte and up to four for the packet
    // number.
    EXPECT_EQ("437b9aec36", hex(mask, 5));
    // A null session is left alone.
    set_external_secret(nullptr, (const unsigned char *) secret.data(), 32, 1);
    iquic_esfi_destroy(s);
}

using Connect = OneEngine;

// The secrets go in as bare pointers, so lens alone tells the engine how long they are.
lsquic_conn_t *
connect_with (lsquic_engine_t *e, const std::string &send, const std::string &recv,
              uint64_t lens)
{
    return lsquic_engine_connect(e, LSQVER_I001, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                 nullptr, 0, nullptr, 0, "AES_128_GCM",
                                 (const unsigned char *) send.data(),
                                 (const unsigned char *) recv.data(), lens, 0);
}

TEST_F(Connect, SecretLengthsArePackedAndBoundedAndInitialsDropped)
{
    ASSERT_NE(nullptr, Open());
    lsquic_engine_t *e = ep.engine;
    // The fixture's engine is replaced: the rows below each build their own from api.
    lsquic_engine_destroy(e);
    ep = Endpoint();
    lsquic_engine_api api{};
    api.ea_settings = &settings;
    api.ea_stream_if = stream_if();
    api.ea_stream_if_ctx = &ep;
    api.ea_packets_out = packets_out;
    api.ea_packets_out_ctx = &ep;
    api.ea_alpn = "echo";
    api.ea_scid = 0x11;
    api.ea_dcid = 0x22;
    api.ea_cid_len = 4;
    // Both ends of the range are tried on either side: 1 and 64 bytes are accepted, 0 and 65
    // refused.
    struct Row { size_t send, recv; bool ok; } rows[] = {
        { 32, 32, true }, { 0, 32, false }, { 32, 0, false }, { 65, 32, false }, { 32, 65, false },
        { 64, 1, true },
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(std::to_string(r.send) + "/" + std::to_string(r.recv));
        ep.engine = lsquic_engine_new(0, &api);
        ASSERT_NE(nullptr, ep.engine);
        // A zero length still comes with one real byte, so the length is the only reason for
        // refusal.
        const std::string send(r.send ? r.send : 1, 's'), recv(r.recv ? r.recv : 1, 'r');
        // The send length sits in the low 32 bits and the receive length in the high ones: 64 and
        // 1 give 0x0000000100000040.
        const uint64_t lens = (uint64_t) r.send | ((uint64_t) r.recv << 32);
        ScopedLogCapture cap;
        lsquic_conn_t *c = connect_with(ep.engine, send, recv, lens);
        EXPECT_EQ(r.ok, c != nullptr);
        if (r.ok)
        {
            EXPECT_TRUE(LogCapture::Has("iquic_esfi_create_client init: secMethod AES_128_GCM, "
                        "sendSecLen " + std::to_string(r.send) + ",recvSecLen " + std::to_string(r.recv)));
            EXPECT_TRUE(LogCapture::Has("encrypt enable"));
            EXPECT_EQ(16u, c->cn_esf_c->esf_tag_len);
            EXPECT_EQ(0, c->cn_no_crypto);
            // An Initial packet: dropped, and no error line.
            std::string init = unhex("c000000001");
            // The destination id is the connection's own, so the packet is addressed to it; an
            // 8-byte source id follows.
            init += (char) 4;
            init.append((const char *) lsquic_conn_id(c)->idbuf, 4);
            init += (char) 8;
            init += std::string(8, '\x5a');
            // An empty token, then 0x4020, the two-byte form of 32: the 4 zero bytes here and the
            // 28 below.
            init += unhex("00" "4020" "00000000");
            init += std::string(28, '\0');
            // Drops the lines of the connect, so the search covers only what the packet caused.
            LogCapture::Lines().clear();
            EXPECT_EQ(1, lsquic_engine_packet_in(ep.engine, (const unsigned char *) init.data(),
                                                 init.size(), nullptr, nullptr, nullptr, 0));
            for (const auto &l : LogCapture::Lines())
                EXPECT_EQ(std::string::npos, l.find("[ERROR]")) << l;
            EXPECT_FALSE(ep.conn_closed);
        }
        else
        {
            EXPECT_TRUE(LogCapture::Has("traffic secrets of " + std::to_string(r.send) + " and "
                                        + std::to_string(r.recv) + " bytes refused"));
        }
        lsquic_engine_destroy(ep.engine);
        // Assignment resets the engine pointer and the flags but keeps the address of ep, which
        // api holds as its context.
        ep = Endpoint();
    }
    // No protection: no session, and the line says so.
    ep.engine = lsquic_engine_new(0, &api);
    ScopedLogCapture cap;
    // The last argument is 1 here and 0 in connect_with; the cipher name and both secrets can then
    // be null.
    lsquic_conn_t *c = lsquic_engine_connect(ep.engine, LSQVER_I001, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                             nullptr, nullptr, nullptr, 0, 1);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(nullptr, c->cn_enc_session);
    EXPECT_EQ(1, c->cn_no_crypto);
    EXPECT_TRUE(LogCapture::Has("encrypt disable"));
}

// A protected exchange through the extended connect with the test peer
// (the peer's secrets swapped); the client's packets open in Python.
TEST(Secrets, ExtendedConnectAgainstThePeer)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10",
                             "--secrets-stdin" }, hexs(kS2C) + "\n" + hexs(kC2S) + "\n"));
    UdpClient client;
    client.connect_secrets = { kC2S, kS2C };
    ASSERT_TRUE(client.Open(peer.port(), default_settings()));
    for (int i = 0; i < 10; ++i)
        client.ep.QueueDatagram("echo me " + std::to_string(i));
    // Ten echoes show that both directions work: the peer opened the client's packets and the
    // client opened the replies.
    ASSERT_TRUE(client.Run([&] { return client.ep.dg_in.size() == 10; }));
    for (const auto &pkt : client.ep.trace)
        EXPECT_EQ(std::string::npos, pkt.find("echo me"));
    // The first line carries the command and the client's sending secret, then one packet follows
    // per line. The checker answers with a line per packet, hence the equal counts below.
    std::string input = "open " + hexs(kC2S) + " 4\n";
    for (const auto &pkt : client.ep.trace)
        input += hexs(pkt) + "\n";
    const auto lines = run_python(input);
    ASSERT_EQ(client.ep.trace.size(), lines.size());
    std::string all;
    for (const auto &l : lines)
    {
        // rfind from position 0 matches only at the start of the line.
        ASSERT_EQ(0u, l.rfind("ok ", 0)) << l;
        all += l;
    }
    // The checker prints what it opened in hex, so the text is searched for in hex too.
    EXPECT_NE(std::string::npos, all.find(hexs("echo me 9")));
    lsquic_conn_close(client.ep.conn);
    EXPECT_TRUE(client.Run([&] { return client.ep.conn_closed; }));
    EXPECT_EQ(0, peer.Wait(20));
}

// Every module at debug level and LSQUIC_LOG_SECRETS=1: no secret and no
// key, IV or header-protection key derived from one appears in the log,
// raw or in hex.
TEST(Secrets, NeverInTheLog)
{
    setenv("LSQUIC_LOG_SECRETS", "1", 1);
    ScopedLogCapture cap;
    {
        // The callback gives b the same two secrets as a in reverse order. The inner block
        // destroys the pair before the log is searched, so lines written during teardown are
        // covered as well.
        Pair p(Pair::CLIENT_SERVER, default_settings(), {}, {}, 1, [](Pair &pair) {
            pair.a_secrets = { kC2S, kS2C };
            ASSERT_EQ(0, lsquic_engine_set_traffic_secrets(pair.b.engine,
                         (const uint8_t *) kS2C.data(), kS2C.size(),
                         (const uint8_t *) kC2S.data(), kC2S.size()));
        });
        ASSERT_NE(nullptr, p.a.conn);
        p.b.echo = true;
        for (int i = 0; i < 5; ++i)
            p.a.QueueDatagram("secret-free " + std::to_string(i));
        ASSERT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 5; }));
    }
    unsetenv("LSQUIC_LOG_SECRETS");
    // Guards against an empty pass: a log with few lines would hold no secret either.
    ASSERT_GT(LogCapture::Lines().size(), 50u);
    EXPECT_TRUE(LogCapture::Has("sendSecLen 32,recvSecLen 32"));
    std::vector<std::string> needles;
    // For both secrets this takes the secret itself, its key, IV and header-protection key, and
    // the secret of the next key update. Each of the 10 values is sought in three forms, which
    // makes 30 needles.
    for (const std::string &sec : { kC2S, kS2C })
        for (const std::string &v : { sec, expand(sec, "quic key", 16), expand(sec, "quic iv", 12),
                                      expand(sec, "quic hp", 16), expand(sec, "quic ku", 32) })
        {
            // Eight bytes are enough to find a value that was logged only in part, and too many to
            // match by chance.
            needles.push_back(v.substr(0, 8));
            std::string h = hexs(v.substr(0, 8));
            needles.push_back(h);
            for (char &ch : h)
                ch = (char) toupper((unsigned char) ch);
            needles.push_back(h);
        }
    for (const auto &l : LogCapture::Lines())
        for (const auto &n : needles)
            ASSERT_EQ(std::string::npos, l.find(n)) << l;
}

}  // namespace
