// AEAD packet protection: RFC 9001 key derivation, packets checked by an
// independent implementation in its own process (Python's cryptography),
// tampered packets, key updates by the peer, secrets kept out of logs, and
// protected bulk transfers on the simulator and over UDP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit_harness.h"
#include "lsquic_conn.h"
#include "lsquic_crypto.h"
#include "lsquic_enc_sess_ietf.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_logger.h"
#include "lossy_transfer.h"
#include "peer_process.h"

using namespace kit_test;

namespace {

// Reads two digits at a time, so "0f1e" gives the bytes 0x0f and 0x1e. A trailing single digit is
// dropped, and a pair such as "zz" makes std::stoi throw.
std::vector<uint8_t>
unhex (const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t) std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

// Writes lower-case digits, high nibble first. The expected strings below are lower case too, and
// the log test depends on this when it searches lowered lines.
std::string
hex (const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string
hex (const std::string &s)
{
    return hex((const uint8_t *) s.data(), s.size());
}

std::string
hex (const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

// Derives n bytes from secret for one label. The check inside is non-fatal, so the caller gets a
// vector of n bytes even when the derivation fails.
std::vector<uint8_t>
expand (const std::vector<uint8_t> &secret, const char *label, size_t n)
{
    std::vector<uint8_t> out(n);
    EXPECT_EQ(0, lsquic_hkdf_expand_label(secret.data(), secret.size(), label, out.data(), n));
    return out;
}

// Test secrets of the two directions (client to server, server to client).
const std::vector<uint8_t> kC2S = unhex(
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
const std::vector<uint8_t> kS2C = unhex(
    "a0b1c2d3e4f5061728394a5b6c7d8e9ffedcba98765432100123456789abcdef");

// Runs the Python checker with input on stdin; its output lines.
std::vector<std::string>
run_python (const std::string &input)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/aead_check.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer. dir then points into tmpl,
    // which must stay unchanged until the final rmdir.
    char *dir = mkdtemp(tmpl.data());
    if (!dir)
    {
        ADD_FAILURE() << "mkdtemp " << tmpl;
        return {};
    }
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    // The unnamed stream is closed at the end of this statement, so the whole input is on disk
    // before the child opens it.
    std::ofstream(in) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Files rather than pipes carry both directions: neither process can block on a full pipe,
    // however many packets are checked.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv takes pointers to non-const char, hence the two std::string copies; they must live
    // until the spawn call returns.
    std::string py = "python3", script = AEAD_CHECK_PY;
    char *argv[] = { py.data(), script.data(), nullptr };
    pid_t pid;
    // The value -1 does not decode as a normal exit, so a spawn that fails is reported by the same
    // check at the end as a checker that exits with an error.
    int status = -1;
    if (0 == posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ))
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    std::vector<std::string> lines;
    std::ifstream o(out);
    for (std::string l; std::getline(o, l);)
        lines.push_back(l);
    // The output has been read by now, and rmdir removes only an empty directory, so both files go
    // first.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python checker failed";
    return lines;
}

// One line of the checker's answer. The number, generation and payload are filled in only when ok
// is true; otherwise they keep their defaults.
struct Opened
{
    bool ok = false;
    uint64_t packno = 0;
    // Counts key updates since the first keys. The key phase bit on the wire is only its lowest
    // bit, so generations 0 and 2 look the same there.
    unsigned gen = 0;
    std::string payload;    // hex
};

// Sends the secret on a first line and then one packet per line, in hex. Results come back in the
// same order, which lets callers use the index in a trace as the index here. A missing line is
// reported but does not stop the caller.
std::vector<Opened>
python_open (const std::vector<uint8_t> &secret, const std::vector<std::string> &packets)
{
    std::string input = "open " + hex(secret) + " 4\n";
    for (const auto &p : packets)
        input += hex(p) + "\n";
    std::vector<Opened> res;
    for (const auto &l : run_python(input))
    {
        std::istringstream is(l);
        std::string word;
        is >> word;
        Opened o;
        o.ok = word == "ok";
        if (o.ok)
            is >> o.packno >> o.gen >> o.payload;
        res.push_back(o);
    }
    EXPECT_EQ(packets.size(), res.size());
    return res;
}

// One packet for the checker to build: { 1, 3, 2, ... } is packet number 3, written in two bytes
// and sealed with the keys after one update.
struct ToSeal
{
    unsigned gen;
    uint64_t packno;
    unsigned pn_len;
    std::string payload;
};

std::vector<std::string>
python_seal (const std::vector<uint8_t> &secret, const std::string &dcid_hex,
             const std::vector<ToSeal> &todo)
{
    std::string input = "seal " + hex(secret) + " " + dcid_hex + "\n";
    for (const auto &t : todo)
        input += std::to_string(t.gen) + " " + std::to_string(t.packno) + " "
               + std::to_string(t.pn_len) + " " + hex(t.payload) + "\n";
    std::vector<std::string> res;
    for (const auto &l : run_python(input))
    {
        const auto v = unhex(l);
        // The length is passed explicitly because a sealed packet may contain zero bytes.
        res.emplace_back((const char *) v.data(), v.size());
    }
    EXPECT_EQ(todo.size(), res.size());
    return res;
}

// Returns the connection's own record, not a copy, so a pointer taken once shows later changes of
// key phase and update count.
struct enc_sess_iquic *
session_of (lsquic_conn_t *conn)
{
    return static_cast<struct enc_sess_iquic *>(conn->cn_enc_session);
}

// Gives both ends the same two secrets in mirrored order, each end's sending secret first: the
// client gets C2S then S2C, the server S2C then C2S. Swapping one side would leave neither able to
// open the other's packets.
void
give_keys (Pair &p)
{
    p.a_secrets = { std::string(kC2S.begin(), kC2S.end()), std::string(kS2C.begin(), kS2C.end()) };
    ASSERT_EQ(0, lsquic_engine_set_traffic_secrets(p.b.engine, kS2C.data(), kS2C.size(),
                                                   kC2S.data(), kC2S.size()));
}

// RFC 9001 A.1 (and A.5 for "quic ku"), through the kit's derivation and
// its session record; A.2's header-protection mask.
TEST(Protection, Rfc9001KeysAndMask)
{
    // Root of the chain checked below: this secret gives the "client in" and "server in" secrets,
    // and each of those gives its key, IV and header-protection key.
    const auto initial = unhex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
    struct Case { const char *label, *secret, *key, *iv, *hp; };
    const Case cases[] = {
        { "client in", "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
          "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
          "9f50449e04a0e810283a1e9933adedd2" },
        { "server in", "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
          "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
          "c206b8d9b9f0f37644430b490eeaa314" },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        const auto secret = unhex(c.secret);
        EXPECT_EQ(c.secret, hex(expand(initial, c.label, 32)));
        EXPECT_EQ(c.key, hex(expand(secret, "quic key", 16)));
        EXPECT_EQ(c.iv, hex(expand(secret, "quic iv", 12)));
        EXPECT_EQ(c.hp, hex(expand(secret, "quic hp", 16)));

        // The session record holds the same IV, and its key seals as the
        // RFC's key does.
        struct enc_sess_iquic *s = iquic_esfi_create_server(nullptr, nullptr, nullptr, LSQVER_I001);
        ASSERT_NE(nullptr, s);
        // The same secret goes into both directions, since one record is enough to compare with
        // the published values.
        ASSERT_EQ(0, iquic_esfi_install_secret(s, IQD_WRITE, secret.data(), secret.size()));
        ASSERT_EQ(0, iquic_esfi_install_secret(s, IQD_READ, secret.data(), secret.size()));
        EXPECT_EQ(c.iv, hex(s->esi_pairs[0].ykp_ctx[IQD_WRITE].icx_iv, 12));
        EXPECT_EQ(IQUIC_NO_KEY_UPDATE, s->esi_pairs[0].ykp_thresh);
        const auto key = unhex(c.key);
        struct lsquic_aead_ctx *ref = lsquic_aead_new(key.data(), key.size());
        ASSERT_NE(nullptr, ref);
        // Any fixed nonce serves here. Its first four bytes double as the associated data in both
        // seal calls.
        const uint8_t nonce[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
        const uint8_t msg[20] = { 'p', 'r', 'o', 't', 'e', 'c', 't' };
        uint8_t a[64], b[64];
        // The key inside a cipher context is not compared directly. Sealing is deterministic, so
        // equal output for the same nonce, data and message shows that the keys agree. The length
        // is 20 message bytes plus a 16-byte tag, 36.
        ASSERT_EQ(36, lsquic_aead_seal(ref, a, sizeof(a), nonce, msg, sizeof(msg), nonce, 4));
        ASSERT_EQ(36, lsquic_aead_seal(s->esi_pairs[0].ykp_ctx[IQD_WRITE].icx_aead, b,
                                       sizeof(b), nonce, msg, sizeof(msg), nonce, 4));
        EXPECT_EQ(hex(a, 36), hex(b, 36));
        lsquic_aead_free(ref);
        // The sample and mask belong to the client's example packet in A.2, so they fit only the
        // client's header-protection key. Five mask bytes are enough: one for the flags and up to
        // four for the packet number.
        if (std::string(c.label) == "client in")
        {
            const auto sample = unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
            uint8_t mask[16];
            lsquic_ecb_mask(s->esi_hp.hp_ctx[IQD_WRITE], sample.data(), mask);
            EXPECT_EQ("437b9aec36", hex(mask, 5));
        }
        iquic_esfi_destroy(s);
    }
    // RFC 9001 A.5: the next secret with "quic ku".
    const auto ku = expand(
        unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b"), "quic ku", 32);
    EXPECT_EQ("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9", hex(ku));
}

// One flipped bit anywhere in a sealed packet is refused; the packet as
// sealed opens, with its number restored.
TEST(Protection, FlippedBitsAreRefused)
{
    // Each session gets keys for one direction only: tx can seal and rx can open. The last checks
    // rely on rx having no send keys.
    struct enc_sess_iquic *tx = iquic_esfi_create_server(nullptr, nullptr, nullptr, LSQVER_I001);
    struct enc_sess_iquic *rx = iquic_esfi_create_server(nullptr, nullptr, nullptr, LSQVER_I001);
    ASSERT_TRUE(tx && rx);
    uint8_t buf[128];
    unsigned hl, pl;
    lsquic_packno_t pn;
    // No read keys are installed yet, and that must be told apart from a packet that fails
    // authentication.
    EXPECT_EQ(DECPI_NOT_YET, iquic_esfi_open_short(rx, buf, sizeof(buf), 4, 0, &pn, &hl, &pl));
    ASSERT_EQ(0, iquic_esfi_install_secret(tx, IQD_WRITE, kC2S.data(), kC2S.size()));
    ASSERT_EQ(0, iquic_esfi_install_secret(rx, IQD_READ, kC2S.data(), kC2S.size()));
    // header: flags, 4-byte id, 2-byte packet number 0x0107 (263)
    const uint8_t header[] = { 0x41, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x07 };
    const std::string payload = "frames in a protected packet";
    memcpy(buf, header, sizeof(header));
    // Sealing works in place behind the header already copied into buf. The arguments 7, 2 and 263
    // are the header length, the packet number length and the full number; the header carries only
    // its low 16 bits.
    const long n = iquic_esfi_seal_short(tx, buf, sizeof(buf), sizeof(header), 2, 263,
                                         (const uint8_t *) payload.data(), payload.size());
    // 7 header bytes, 28 payload bytes and a 16-byte tag make 51.
    ASSERT_EQ((long) (sizeof(header) + payload.size() + 16), n);
    EXPECT_NE(0, memcmp(buf + 5, header + 5, 2)) << "packet number left in the clear";

    // Offsets follow the layout of the 51-byte packet: flags at 0, connection id at 1 to 4, packet
    // number at 5 and 6, payload from 7 to 34, tag from 35 to 50. The spin bit and connection id
    // travel unmasked, so only their place in the associated data reveals a change.
    const struct { size_t pos; uint8_t bit; const char *what; } flips[] = {
        { 0, 0x01, "protected packet-number length" }, { 0, 0x04, "key phase" },
        { 0, 0x20, "spin bit" }, { 2, 0x10, "connection id" }, { 6, 0x80, "packet number" },
        { 20, 0x02, "payload" }, { (size_t) n - 1, 0x01, "tag" },
    };
    for (const auto &f : flips)
    {
        // Opening rewrites the buffer as it removes header protection, so each flip starts from a
        // fresh copy and buf itself is opened only after the loop.
        uint8_t copy[128];
        memcpy(copy, buf, (size_t) n);
        copy[f.pos] ^= f.bit;
        EXPECT_EQ(DECPI_BADCRYPT, iquic_esfi_open_short(rx, copy, (size_t) n, 4, 250, &pn,
                                                        &hl, &pl)) << f.what;
    }
    // The header-protection sample is 16 bytes and starts four bytes after the packet number
    // begins, whatever its real length. With flags and a 4-byte id that needs 25 bytes; this
    // length is 24.
    EXPECT_EQ(DECPI_TOO_SHORT, iquic_esfi_open_short(rx, buf, 1 + 4 + 4 + 15, 4, 250, &pn,
                                                     &hl, &pl));
    // The flipped key phase bit made one copy look like the start of an update. The count must
    // stay at 0, because only a packet that authenticates may move the keys on.
    EXPECT_EQ(0u, iquic_esfi_n_key_updates(rx));
    // The two bytes on the wire are 0x0107. With 250 as the reference, the nearest number with
    // those low 16 bits is 263.
    ASSERT_EQ(DECPI_OK, iquic_esfi_open_short(rx, buf, (size_t) n, 4, 250, &pn, &hl, &pl));
    EXPECT_EQ(263u, pn);
    EXPECT_EQ(sizeof(header), hl);
    // The flags and packet number bytes are unmasked in place, so the header is again what the
    // sender wrote before sealing.
    EXPECT_EQ(0, memcmp(buf, header, sizeof(header)));
    EXPECT_EQ(payload, std::string((const char *) buf + hl, pl));
    // Too little payload for the header-protection sample is not sealed.
    EXPECT_EQ(-1, iquic_esfi_seal_short(tx, buf, sizeof(buf), sizeof(header), 2, 264,
                                        (const uint8_t *) "x", 1));
    // No send keys in rx.
    EXPECT_EQ(-1, iquic_esfi_seal_short(rx, buf, sizeof(buf), sizeof(header), 2, 264,
                                        (const uint8_t *) payload.data(), payload.size()));
    // Long headers carry no 1-RTT keys: not decryptable, whatever they hold.
    lsquic_packet_in_t initial{};
    initial.pi_header_type = HETY_INITIAL;
    EXPECT_EQ(DECPI_NOT_YET, iquic_esf_decrypt_packet(rx, nullptr, nullptr, &initial));
    // Lengths 65 and 0 are both refused. kC2S holds only 32 bytes, so the length has to be judged
    // before the secret is read.
    EXPECT_EQ(-1, iquic_esfi_install_secret(rx, IQD_READ, kC2S.data(), 65));
    EXPECT_EQ(-1, iquic_esfi_install_secret(rx, IQD_READ, kC2S.data(), 0));
    iquic_esfi_destroy(tx);
    iquic_esfi_destroy(rx);
}

// Packets a protected connection writes open in Python; the plaintext
// carries what was sent, the bytes on the wire do not.
TEST(Protection, KitPacketsOpenInPython)
{
    Pair p(Pair::CLIENT_SERVER, default_settings(), {}, {}, 1, give_keys);
    ASSERT_NE(nullptr, p.a.conn);
    // A 16-byte tag length shows that the connection runs with packet protection; without this
    // check the rest could be exercising another set of crypto functions.
    EXPECT_EQ(16u, p.a.conn->cn_esf_c->esf_tag_len);
    p.b.echo = true;
    for (int i = 0; i < 20; ++i)
        p.a.QueueDatagram("protected datagram " + std::to_string(i));
    // Waiting for all 20 echoes at the client means both traces hold every datagram, since the
    // server has sent each one back.
    ASSERT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 20; }));
    for (const auto &pkt : p.a.trace)
        EXPECT_EQ(std::string::npos, pkt.find("protected datagram"));

    struct Dir { const std::vector<std::string> *trace; const std::vector<uint8_t> *secret; };
    // A trace holds what its own endpoint sent, so the client's packets open with the
    // client-to-server secret and the server's with the other.
    for (const Dir &d : { Dir{ &p.a.trace, &kC2S }, Dir{ &p.b.trace, &kS2C } })
    {
        const auto opened = python_open(*d.secret, *d.trace);
        std::string all;
        for (size_t i = 0; i < opened.size(); ++i)
        {
            ASSERT_TRUE(opened[i].ok) << "packet " << i;
            // Index and packet number agree only if numbers start at 0, rise by one and no sent
            // packet is absent from the trace.
            EXPECT_EQ(i, opened[i].packno);
            EXPECT_EQ(0u, opened[i].gen);
            // Payloads are joined so that the search need not know which packet carried which
            // datagram, or what other frames lie around it.
            all += opened[i].payload;
        }
        for (int i = 0; i < 20; ++i)
            EXPECT_NE(std::string::npos, all.find(hex("protected datagram " + std::to_string(i))));
    }
}

// A server connection that reads packets Python protects: they are
// accepted, tampered ones refused, and the peer's key update followed.
struct PythonPeer : ::testing::Test
{
    void SetUp() override
    {
        // Global state comes first, then the engine, then its secrets. The secrets must be in
        // place before the first packet, because that packet is what brings the connection into
        // being.
        lsquic_global_init(LSQUIC_GLOBAL_SERVER);
        settings = default_settings();
        lsquic_engine_api api{};
        api.ea_settings = &settings;
        api.ea_stream_if = stream_if();
        api.ea_stream_if_ctx = &srv;
        api.ea_packets_out = packets_out;
        api.ea_packets_out_ctx = &srv;
        // On the wire this id is the four bytes 22 00 00 00, which is why the tests hand
        // "22000000" to the sealer and write the same bytes into random packets.
        api.ea_scid = 0x22;
        api.ea_dcid = 0x11;
        api.ea_cid_len = 4;
        srv.engine = lsquic_engine_new(LSENG_SERVER, &api);
        ASSERT_NE(nullptr, srv.engine);
        ASSERT_EQ(0, lsquic_engine_set_traffic_secrets(srv.engine, kS2C.data(), kS2C.size(),
                                                       kC2S.data(), kC2S.size()));
    }
    void TearDown() override
    {
        lsquic_engine_destroy(srv.engine);
        lsquic_global_cleanup();
    }
    // Connections are processed after every packet, so replies go out before the next one arrives.
    // The tests rely on this to tell from the trace size which keys a reply used.
    void In(const std::string &pkt)
    {
        lsquic_engine_packet_in(srv.engine, (const unsigned char *) pkt.data(), pkt.size(),
                                nullptr, nullptr, nullptr, 0);
        lsquic_engine_process_conns(srv.engine);
    }
    // Without a length field the data runs to the end of the packet, so this must be the last
    // frame. With a one-byte packet number, "p0" gives 1 + 3 + 16 = 20 bytes after the connection
    // id, just enough for the header-protection sample.
    static std::string Dg(const std::string &s)
    {
        return std::string(1, '\x30') + s;     // DATAGRAM without a length
    }
    lsquic_engine_settings settings;
    Endpoint srv;
};

TEST_F(PythonPeer, AcceptsItsPacketsRefusesTamperedOnesFollowsKeyUpdate)
{
    // Entries are generation, packet number, number length and payload, in order of arrival.
    // Number 3 comes before number 2 so that a packet of the old keys arrives after the update.
    const auto pkts = python_seal(kC2S, "22000000", {
        { 0, 0, 1, Dg("p0") }, { 0, 1, 2, Dg("p1") }, { 1, 3, 2, Dg("p3") },
        { 0, 2, 2, Dg("p2") }, { 0, 4, 2, Dg("p4") }, { 1, 5, 4, Dg("p5") },
        { 2, 6, 1, Dg("p6") },
    });
    ASSERT_EQ(7u, pkts.size());
    In(pkts[0]);
    ASSERT_NE(nullptr, srv.conn);
    struct enc_sess_iquic *s = session_of(srv.conn);
    ASSERT_NE(nullptr, s);
    // The flips hit the flags, the second packet number byte, the middle of the packet and the
    // last byte of the tag.
    for (size_t pos : { (size_t) 0, (size_t) 6, pkts[1].size() / 2, pkts[1].size() - 1 })
    {
        std::string bad = pkts[1];
        bad[pos] ^= 0x01;
        In(bad);
    }
    // The untouched packet must still be accepted: a failed open may not record number 1 as
    // received, or this would be dropped as a duplicate.
    In(pkts[1]);
    EXPECT_EQ((std::vector<std::string>{ "p0", "p1" }), srv.dg_in);
    // Packets sent up to here use generation 0. This size and the one taken before the second
    // update divide the trace by generation at the end.
    const size_t before_update = srv.trace.size();
    ASSERT_GT(before_update, 0u);

    In(pkts[2]);    // key phase 1
    EXPECT_EQ(1u, iquic_esfi_key_phase(s));
    EXPECT_EQ(1u, iquic_esfi_n_key_updates(s));
    In(pkts[3]);    // late packet of phase 0: still opens
    In(pkts[4]);    // phase 0 after the update: would be a second update, wrong keys
    In(pkts[5]);
    // p2 has number 2, below the 3 that began phase 1, so the old keys open it. p4 has number 4
    // with phase bit 0, which reads as a further update; it was sealed with generation 0 keys,
    // fails, and leaves the count at 1.
    EXPECT_EQ((std::vector<std::string>{ "p0", "p1", "p3", "p2", "p5" }), srv.dg_in);
    EXPECT_EQ(1u, iquic_esfi_n_key_updates(s));
    const size_t before_second = srv.trace.size();
    In(pkts[6]);    // a second update: phase bit 0 again, with new keys
    EXPECT_EQ("p6", srv.dg_in.back());
    // The phase is the parity of the update count, so two updates bring it back to 0.
    EXPECT_EQ(0u, iquic_esfi_key_phase(s));
    EXPECT_EQ(2u, iquic_esfi_n_key_updates(s));

    // The server's packets are in the peer's key generation of the time.
    ASSERT_GT(before_second, before_update);
    ASSERT_GT(srv.trace.size(), before_second);
    const auto opened = python_open(kS2C, srv.trace);
    for (size_t i = 0; i < opened.size(); ++i)
    {
        ASSERT_TRUE(opened[i].ok) << "packet " << i;
        // The server changes its sending keys along with the peer's, so even its first reply to an
        // update is in the new generation.
        EXPECT_EQ(i < before_update ? 0u : i < before_second ? 1u : 2u, opened[i].gen)
            << "packet " << i;
    }
}

// Random bytes addressed to a protected connection are all dropped.
TEST_F(PythonPeer, GarbageIsDropped)
{
    // A valid packet creates the connection first, so the random ones meet live keys. at(0) throws
    // if the checker returned nothing.
    In(python_seal(kC2S, "22000000", { { 0, 0, 1, Dg("first") } }).at(0));
    ASSERT_EQ(1u, srv.dg_in.size());
    // A fixed non-zero seed makes every run produce the same packets. The xorshift steps below
    // never reach zero from a non-zero state.
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i)
    {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        // Sizes run from 1 to 1400 bytes, so packets too short to hold a connection id or a sample
        // occur as well.
        std::string pkt(1 + x % 1400, '\0');
        for (auto &c : pkt)
        {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            c = (char) x;
        }
        // Forces the short-header form with the fixed bit set and leaves the other six bits
        // random. Among them is the key phase, so many of these packets look like an attempted
        // update.
        pkt[0] = (char) (0x40 | (pkt[0] & 0x3F));
        // Overwrites the bytes after the flags with the server's connection id, so packets are
        // routed to the connection. Short ones take what fits: a 3-byte packet gets two id bytes
        // and a 1-byte packet none. The explicit length 4 keeps the zero bytes of the literal.
        pkt.replace(1, std::min<size_t>(4, pkt.size() - 1), std::string("\x22\0\0\0", 4), 0,
                    std::min<size_t>(4, pkt.size() - 1));
        lsquic_engine_packet_in(srv.engine, (const unsigned char *) pkt.data(), pkt.size(),
                                nullptr, nullptr, nullptr, 0);
    }
    lsquic_engine_process_conns(srv.engine);
    EXPECT_EQ(1u, srv.dg_in.size());
    // Guessed phase bits must not have advanced the keys, or the real peer's next packets would
    // stop opening.
    EXPECT_EQ(0u, iquic_esfi_n_key_updates(session_of(srv.conn)));
}

// Nothing derived from a secret reaches a log line, at debug level and
// with LSQUIC_LOG_SECRETS set.
TEST(Protection, SecretsNeverReachTheLog)
{
    struct Capture
    {
        static int log_buf(void *ctx, const char *buf, size_t len)
        {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(buf, len);
            return 0;
        }
    };
    static const lsquic_logger_if capture_if = { Capture::log_buf };
    std::vector<std::string> lines;
    // Set before the connection exists, so that key installation already runs with it.
    setenv("LSQUIC_LOG_SECRETS", "1", 1);
    lsquic_logger_init(&capture_if, &lines, LLTS_NONE);
    lsquic_set_log_level("debug");
    {
        // The inner scope destroys the pair while capture is still on, so lines written during
        // teardown are searched too.
        Pair p(Pair::CLIENT_SERVER, default_settings(), {}, {}, 1, give_keys);
        p.b.echo = true;
        p.a.QueueDatagram("hello");
        EXPECT_TRUE(p.RunUntil([&] { return p.a.dg_in.size() == 1; }));
    }
    // The logger writes into the local vector, so it must be detached before that vector goes
    // away. The check above is non-fatal so that this reset is reached, and later tests get a
    // quiet log.
    lsquic_logger_init(nullptr, nullptr, LLTS_NONE);
    lsquic_set_log_level("warn");
    unsetenv("LSQUIC_LOG_SECRETS");

    std::vector<std::vector<uint8_t>> secret_stuff;
    for (const auto *sec : { &kC2S, &kS2C })
    {
        // The following generation is searched for as well, although this run makes no update. Two
        // directions, two generations and four values each make 16 byte strings.
        const auto next = expand(*sec, "quic ku", 32);
        for (const auto &s : { *sec, next })
        {
            secret_stuff.push_back(s);
            secret_stuff.push_back(expand(s, "quic key", 16));
            secret_stuff.push_back(expand(s, "quic iv", 12));
            secret_stuff.push_back(expand(s, "quic hp", 16));
        }
    }
    bool saw_install = false;
    for (const auto &line : lines)
    {
        // Guards against an empty success: if debug lines were not captured, finding no secret in
        // them would prove nothing.
        saw_install |= line.find("set write for level 3") != std::string::npos;
        // Only the hex search uses the lowered copy, to match either letter case. The raw search
        // needs the original line, since lowering would change bytes of a binary value.
        std::string lower = line;
        for (auto &c : lower)
            c = (char) tolower((unsigned char) c);
        for (const auto &v : secret_stuff)
        {
            // any 8 bytes of it, in hex or raw
            for (size_t off = 0; off + 8 <= v.size(); off += 4)
            {
                EXPECT_EQ(std::string::npos, lower.find(hex(v.data() + off, 8))) << line;
                EXPECT_EQ(std::string::npos, line.find(std::string((const char *) v.data() + off, 8)));
            }
        }
    }
    EXPECT_TRUE(saw_install) << "debug lines were not captured";
    EXPECT_GT(lines.size(), 20u);
}

TEST(Protection, ClientNeedsAnAlpn)
{
    struct lsquic_engine_public enpub{};
    enpub.enp_alpn = "";
    // Both secret lengths travel in one integer, the first in the low 32 bits and the second in
    // the high 32. Two 32-byte secrets give 0x2000000020.
    const uint64_t lens = kC2S.size() | ((uint64_t) kS2C.size() << 32);
    EXPECT_EQ(nullptr, iquic_esfi_create_client(&enpub, nullptr, nullptr, LSQVER_I001, "",
                                                kC2S.data(), kS2C.data(), lens));
    enpub.enp_alpn = "echo";
    struct enc_sess_iquic *s = iquic_esfi_create_client(&enpub, nullptr, nullptr, LSQVER_I001,
                                                        "", kC2S.data(), kS2C.data(), lens);
    EXPECT_NE(nullptr, s);
    iquic_esfi_destroy(s);
}

// 10 MB at 50 ms RTT with 2 % loss each way, protected.
TEST(Protection, TenMegabytesWithLossOnTheSimulator)
{
    Pair p(Pair::CLIENT_SERVER, lossy_transfer_settings(LSQUIC_CC_CUBIC), lossy_link(),
           lossy_link(), 11, give_keys);
    // Keeping every packet of a 10 MB transfer would cost much memory, and nothing here reads the
    // traces.
    p.a.keep_trace = p.b.keep_trace = false;
    CheckTenMegabytesArrive(p);
    EXPECT_EQ(16u, p.a.conn->cn_esf_c->esf_tag_len);
    EXPECT_EQ(16u, p.b.conn->cn_esf_c->esf_tag_len);
}

// 10 MB echoed by tools/lsquic_peer over UDP, protected; a peer given a
// bad secret line refuses to start.
TEST(Protection, TenMegabytesEchoedOverUdp)
{
    PeerProcess bad;
    EXPECT_FALSE(bad.Start({ "--scid", "0x22", "--dcid", "0x11", "--secrets-stdin" },
                           "zz\n00\n"));
    // Exit status 2 confirms that the peer ended by itself with an error, rather than merely being
    // slow to start.
    EXPECT_EQ(2, bad.Wait(20));

    PeerProcess peer;
    // The peer is the server, so its own sending secret goes on the first line and its receiving
    // secret on the second, the reverse of the client's order below.
    ASSERT_TRUE(peer.Start({ "--scid", "0x22", "--dcid", "0x11", "--idle", "10",
                             "--secrets-stdin" }, hex(kS2C) + "\n" + hex(kC2S) + "\n"));
    UdpClient client;
    client.connect_secrets = { std::string(kC2S.begin(), kC2S.end()),
                               std::string(kS2C.begin(), kS2C.end()) };
    // Start has to succeed first, because the port is asked of the running peer; the client's
    // secrets have to be set before Open makes the connection.
    ASSERT_TRUE(client.Open(peer.port(), default_settings()));
    EXPECT_EQ(16u, client.ep.conn->cn_esf_c->esf_tag_len);
    EchoTenMegabytes(peer, client);
}

}  // namespace
