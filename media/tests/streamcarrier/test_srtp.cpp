// The SRTP wrapper on libsrtp 2 itself: refusals and their lines, the library
// and session counts, a known-answer packet, and round trips against sessions
// made directly with libsrtp's own policy.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sc_test_support.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

namespace {

// Reads two digits per byte, so "800f" gives 0x80 and 0x0f. An odd last digit is dropped, because
// the loop needs a full pair.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A packet buffer with the room the wrapper asks callers to leave.
struct Packet {
    // libsrtp works on the packet as 32-bit words, hence the alignment. Protecting writes the tag
    // (and for RTCP the index) behind the payload in place, hence the extra room.
    alignas(4) std::array<uint8_t, 1500 + RTC_SRTP_BUFFER_ROOM> bytes{};
    int32_t len = 0;

    // The data has to fit the array; nothing checks it here. Empty data skips the copy, because an
    // empty vector may hand out a null pointer.
    explicit Packet(const std::vector<uint8_t>& data = {})
    {
        if (!data.empty()) {
            std::memcpy(bytes.data(), data.data(), data.size());
        }
        len = static_cast<int32_t>(data.size());
    }
    // Takes only the first len bytes, so comparing two views also checks the length that
    // protecting or unprotecting left behind.
    std::vector<uint8_t> View() const { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + len); }
};

// Builds a 12-byte header without CSRCs or extension (version 2, payload type 100, sequence in
// network order, fixed timestamp and SSRC 0x11223344) and the payload after it. The default size
// is 172 bytes.
std::vector<uint8_t> RtpPacket(uint16_t seq, size_t payload = 160)
{
    std::vector<uint8_t> p = {0x80, 0x64, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x10, 0x00,
                              0x11, 0x22, 0x33, 0x44};
    for (size_t i = 0; i < payload; ++i) {
        // The payload depends on the sequence number, so a packet mistaken for its neighbour fails
        // the comparison: byte 1 is 107 for sequence 100 and 108 for 101.
        p.push_back(static_cast<uint8_t>(i * 7 + seq));
    }
    return p;
}

// The length fields count 32-bit words less one: 1 stands for the 8 bytes of the RR and 3 for the
// 16 bytes of the SDES, 24 in all. The closing zeros end the item list and pad the chunk to a
// word.
std::vector<uint8_t> RrAndSdes()
{
    // An RR without report blocks and an SDES with a 3-character CNAME.
    return {0x80, 0xC9, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x81, 0xCA, 0x00, 0x03, 0x11, 0x22,
            0x33, 0x44, 0x01, 0x03, 'Z', 'N', 'A', 0x00, 0x00, 0x00};
}

// Takes the modes as plain integers so that a test can pass one outside the usual range, such as
// 7.
RtcSrtpParams Params(int32_t rtpMode, int32_t rtcpMode, uint8_t seed = 1)
{
    RtcSrtpParams p;
    p.rtpEncryptMode = static_cast<RtcSrtpEncryptMode>(rtpMode);
    p.rtcpEncryptMode = static_cast<RtcSrtpEncryptMode>(rtcpMode);
    for (uint32_t i = 0; i < sizeof(p.key); ++i) {
        // The pattern runs on across both 30-byte halves, so the two directions get different
        // keys: with seed 1, key[0] is 31 and key[30] is 165.
        p.key[i] = static_cast<uint8_t>(seed * 31 + i * 13);
    }
    return p;
}

// One session made with libsrtp's own calls, not through the wrapper.
class DirectSession {
public:
    // Needs 30 readable bytes at key and copies them. srtp_create works only once the library is
    // initialised, so these sessions rely on the fixture's SetUp.
    DirectSession(const uint8_t* key, bool send, srtp_sec_serv_t rtp, srtp_sec_serv_t rtcp)
    {
        std::memcpy(m_key, key, sizeof(m_key));
        // Zeroing the policy also leaves its next pointer null, which ends libsrtp's policy list
        // after this one entry.
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        // Only the service is replaced; the 10-byte tag length set above stays in the policy even
        // for sec_serv_none. That matters for the length seen in mode 0.
        policy.rtp.sec_serv = rtp;
        policy.rtcp.sec_serv = rtcp;
        // The wildcard lets the session take up whatever SSRC arrives first, but the direction has
        // to be right: one object either protects or unprotects.
        policy.ssrc.type = send ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = m_key;
        policy.window_size = 128;
        // ASSERT macros can't be used in a constructor, so the result is kept for the test to
        // check through ok().
        m_ok = srtp_create(&m_session, &policy) == srtp_err_status_ok;
    }
    ~DirectSession()
    {
        if (m_ok) {
            srtp_dealloc(m_session);
        }
    }
    bool ok() const { return m_ok; }
    srtp_t get() const { return m_session; }

private:
    uint8_t m_key[30];
    srtp_t m_session = nullptr;
    bool m_ok = false;
};

// Mode 0 is clear, mode 2 is authenticated only, and any other value, so both 1 and 3, encrypts
// and authenticates.
srtp_sec_serv_t Serv(int32_t mode)
{
    return mode == 0 ? sec_serv_none : mode == 2 ? sec_serv_auth : sec_serv_conf_and_auth;
}

// Holds one init caller for the length of each test and hands it back in TearDown, which then
// expects nothing left over. A test that calls SrtpInit or SrtpShutdown itself must end with
// exactly one caller, and its sessions must be gone when its body returns.
class SrtpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0); }
    void TearDown() override
    {
        RTCSrtpLibWarp::SrtpShutdown();
        EXPECT_EQ(RTCSrtpLibWarp::SessionCount(), 0);
        EXPECT_EQ(RTCSrtpLibWarp::InitCallers(), 0);
        EXPECT_FALSE(RTCSrtpLibWarp::Initialised());
    }
    sctest::LogCapture m_log;
};

TEST_F(SrtpTest, RefusesBadKeysTypesAndLengthsWithTheirLines)
{
    // One byte longer than a valid key, so that the refused length of 31 still describes memory
    // that exists.
    uint8_t key[31] = {};
    RTCSrtpLibWarp s;
    EXPECT_EQ(s.CreateSrtpHandle(key, 29, RTC_SRTP_TYPE_SEND, 1, 1), -1);
    EXPECT_EQ(s.CreateSrtpHandle(key, 31, RTC_SRTP_TYPE_SEND, 1, 1), -1);
    EXPECT_EQ(s.CreateSrtpHandle(nullptr, 30, RTC_SRTP_TYPE_SEND, 1, 1), -1);
    EXPECT_EQ(m_log.Count("Srtp key error, key len 29"), 1u);
    EXPECT_EQ(m_log.Count("Srtp key error, key len 31"), 1u);
    EXPECT_EQ(s.CreateSrtpHandle(key, 30, static_cast<RtcSrtpType>(3), 1, 1), -1);
    EXPECT_EQ(m_log.Count("Srtp session type err, type is 3"), 1u);
    EXPECT_FALSE(s.HasSession());

    Packet p(RtpPacket(1));
    EXPECT_EQ(s.SendRtpProtect(p.bytes.data(), &p.len), -1);
    EXPECT_EQ(m_log.Count("Srtp session has not created."), 1u);
    EXPECT_EQ(s.RecvRtpUnProtect(p.bytes.data(), &p.len), -1);

    ASSERT_EQ(s.CreateSrtpHandle(key, 30, RTC_SRTP_TYPE_SEND, 1, 1), 0);
    // A separate variable keeps p.len at its real value for the calls that follow.
    int32_t zero = 0;
    EXPECT_EQ(s.SendRtpProtect(p.bytes.data(), &zero), -1);
    EXPECT_EQ(m_log.Count("Srtp protect len error."), 1u);
    EXPECT_EQ(s.SendRtpProtect(nullptr, &p.len), -1);
    EXPECT_EQ(m_log.Count("Srtp protect data error."), 1u);
    EXPECT_EQ(s.SendRtpProtect(p.bytes.data(), nullptr), -1);

    // A second set-up on a live session fails and keeps it.
    EXPECT_EQ(s.CreateSrtpHandle(key, 30, RTC_SRTP_TYPE_RECV, 0, 0), -1);
    EXPECT_EQ(m_log.Count("Srtp Session has been created."), 1u);
    // The refused call asked for the other direction and for clear modes, so a partial overwrite
    // would show in these two values.
    EXPECT_EQ(s.Type(), RTC_SRTP_TYPE_SEND);
    EXPECT_EQ(s.RtpSecType(), sec_serv_conf_and_auth);
    // libsrtp by default refuses to protect the same sequence twice, so this also shows that none
    // of the refused calls got as far as using up sequence 1.
    EXPECT_EQ(s.SendRtpProtect(p.bytes.data(), &p.len), 0);
}

TEST_F(SrtpTest, SessionCountNeverFallsBelowZero)
{
    MediaSrtp m;
    RtcSrtpParams params = Params(1, 1);
    ASSERT_EQ(m.CreateSendSrtp(params), 0);
    ASSERT_EQ(m.CreateRecvSrtp(params), 0);
    EXPECT_EQ(RTCSrtpLibWarp::SessionCount(), 2);
    EXPECT_EQ(m.DeleteSendSrtp(), 0);
    // Deleting again succeeds but must not count again: the total goes from 2 to 1 here, not to 0.
    EXPECT_EQ(m.DeleteSendSrtp(), 0);
    EXPECT_EQ(RTCSrtpLibWarp::SessionCount(), 1);
    EXPECT_EQ(m.DeleteRecvSrtp(), 0);
    EXPECT_EQ(m.DeleteRecvSrtp(), 0);
    EXPECT_EQ(RTCSrtpLibWarp::SessionCount(), 0);
    // Four deletes, but one line: it belongs to the step from 1 to 0, not to every delete.
    EXPECT_EQ(m_log.Count("sub: all srtpSession is closed --> need shutdown here"), 1u);

    RTCSrtpLibWarp s;
    // Calls the subtraction directly, with no session behind it, to reach the floor: 0 has to stay
    // 0 and not become -1.
    s.SubSrtpSessionCount();
    EXPECT_EQ(RTCSrtpLibWarp::SessionCount(), 0);
    EXPECT_EQ(m_log.Count("sub: srtpSessionCount(0) is already zero. can not sub any more. "), 1u);
    // The library is still in use by this test's SrtpInit.
    EXPECT_TRUE(RTCSrtpLibWarp::Initialised());
}

// Callers go 1, 2, 1, 0 and back to 1, while sessions go 3, 1, 0. The library may stop only when
// both counts are zero, whichever gets there last.
TEST_F(SrtpTest, InitTwiceAndInterleavedOwners)
{
    EXPECT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);  // a second component
    EXPECT_EQ(m_log.Count("do not need init srtp again"), 1u);
    EXPECT_EQ(RTCSrtpLibWarp::InitCallers(), 2);

    RtcSrtpParams params = Params(1, 1);
    // Held by pointer so that each owner's sessions can be ended at a chosen point between the
    // shutdown calls.
    auto a = std::make_unique<MediaSrtp>();
    auto b = std::make_unique<MediaSrtp>();
    ASSERT_EQ(a->CreateSendSrtp(params), 0);
    ASSERT_EQ(b->CreateSendSrtp(params), 0);
    ASSERT_EQ(b->CreateRecvSrtp(params), 0);

    // The second component leaves while the first's sessions still live.
    EXPECT_EQ(RTCSrtpLibWarp::SrtpShutdown(), 0);
    EXPECT_TRUE(RTCSrtpLibWarp::Initialised());
    b.reset();
    EXPECT_TRUE(RTCSrtpLibWarp::Initialised());
    Packet p(RtpPacket(7));
    EXPECT_EQ(a->Protect(MEDIA_PACK_RTP, p.bytes.data(), &p.len), 0);

    // The last component leaves before its session is deleted: the library
    // stays up until that session goes.
    EXPECT_EQ(RTCSrtpLibWarp::SrtpShutdown(), 0);
    EXPECT_EQ(m_log.Count("srtp_shutdown deferred"), 1u);
    EXPECT_TRUE(RTCSrtpLibWarp::Initialised());
    Packet q(RtpPacket(8));
    EXPECT_EQ(a->Protect(MEDIA_PACK_RTP, q.bytes.data(), &q.len), 0);
    // No callers are left, so deleting this last session has to carry out the deferred shutdown.
    a.reset();
    EXPECT_FALSE(RTCSrtpLibWarp::Initialised());

    // And it starts again for a new owner.
    ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
    EXPECT_TRUE(RTCSrtpLibWarp::Initialised());
}

// Compares against fixed bytes, because a mistake shared by both directions would cancel out in a
// round trip.
TEST_F(SrtpTest, KnownAnswerPacket)
{
    const std::vector<uint8_t> keySalt = Hex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");
    ASSERT_EQ(keySalt.size(), 30u);
    RtcSrtpParams params;
    params.rtpEncryptMode = RTC_SRTP_ENCRYPT_AND_AUTH;
    params.rtcpEncryptMode = RTC_SRTP_ENCRYPT_AND_AUTH;
    std::memcpy(params.key, keySalt.data(), 30);
    // The same 30 bytes (16 of key, 14 of salt) fill both halves, so one object can unprotect what
    // it has just protected.
    std::memcpy(params.key + 30, keySalt.data(), 30);

    std::vector<uint8_t> plain = Hex("800f1234decafbadcafebabe");
    plain.insert(plain.end(), 16, 0xab);
    MediaSrtp m;
    ASSERT_EQ(m.CreateSendSrtp(params), 0);
    ASSERT_EQ(m.CreateRecvSrtp(params), 0);
    Packet p(plain);
    ASSERT_EQ(m.Protect(MEDIA_PACK_RTP, p.bytes.data(), &p.len), 0);
    // 38 bytes: the 12 of the header unchanged, 16 of encrypted payload and the 10-byte tag.
    EXPECT_EQ(p.View(), Hex("800f1234decafbadcafebabe4e55dc4ce79978d88ca4d215949d2402b78d6acc99ea179b8dbb"));
    ASSERT_EQ(m.Unprotect(MEDIA_PACK_RTP, p.bytes.data(), &p.len), 0);
    EXPECT_EQ(p.View(), plain);
}

// Modes 0-3 for RTP and RTCP, both directions against libsrtp called directly.
TEST_F(SrtpTest, RoundTripsAgainstDirectSessionsInEveryMode)
{
    for (int32_t mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        RtcSrtpParams params = Params(mode, mode, static_cast<uint8_t>(mode + 3));
        MediaSrtp wrapper;
        ASSERT_EQ(wrapper.CreateSendSrtp(params), 0);
        ASSERT_EQ(wrapper.CreateRecvSrtp(params), 0);
        // Their receiver holds our outbound key, their sender our inbound key.
        DirectSession theirRecv(params.key, false, Serv(mode), Serv(mode));
        DirectSession theirSend(params.key + 30, true, Serv(mode), Serv(mode));
        ASSERT_TRUE(theirRecv.ok());
        ASSERT_TRUE(theirSend.ok());
        const bool rtpAuth = mode != 0;

        for (uint16_t seq = 100; seq < 103; ++seq) {
            // Ours to theirs.
            const std::vector<uint8_t> plain = RtpPacket(seq);
            Packet p(plain);
            ASSERT_EQ(wrapper.Protect(MEDIA_PACK_RTP, p.bytes.data(), &p.len), 0);
            // 172 bytes become 182 in modes 1 to 3 and stay 172 in mode 0.
            EXPECT_EQ(p.len, static_cast<int32_t>(plain.size()) + (rtpAuth ? 10 : 0));
            EXPECT_EQ(std::memcmp(p.bytes.data(), plain.data(), 12), 0);  // header stays clear
            // Compares the 160 payload bytes only; the tag lies behind them and is left out.
            const bool payloadClear = std::memcmp(p.bytes.data() + 12, plain.data() + 12, plain.size() - 12) == 0;
            EXPECT_EQ(payloadClear, mode == 0 || mode == 2);
            // Copied before unprotecting, which changes both the bytes and the length in place;
            // the replay needs them as they were sent.
            Packet copy = p;
            ASSERT_EQ(srtp_unprotect(theirRecv.get(), p.bytes.data(), &p.len), srtp_err_status_ok);
            if (!rtpAuth) {
                // libsrtp takes a tag's length off that mode 0 never added.
                EXPECT_EQ(p.len, static_cast<int32_t>(plain.size()) - 10);
                p.len = static_cast<int32_t>(plain.size());
            }
            EXPECT_EQ(p.View(), plain);
            // The same packet again is refused as a replay.
            EXPECT_EQ(srtp_unprotect(theirRecv.get(), copy.bytes.data(), &copy.len), srtp_err_status_replay_fail);

            // Theirs to ours, then a changed byte and a replay.
            Packet q(plain);
            ASSERT_EQ(srtp_protect(theirSend.get(), q.bytes.data(), &q.len), srtp_err_status_ok);
            Packet replay = q;
            if (rtpAuth) {
                // Goes in before the genuine packet on purpose: a packet that fails its tag must
                // not mark its sequence as seen, or the genuine one below would be refused as a
                // replay.
                Packet tampered = q;
                tampered.bytes[20] ^= 0x01;
                EXPECT_EQ(wrapper.Unprotect(MEDIA_PACK_RTP, tampered.bytes.data(), &tampered.len), -1);
            } else {
                // Nothing to check against: a changed byte passes.
                Packet changed(RtpPacket(seq + 1000));
                changed.bytes[20] ^= 0x01;
                EXPECT_EQ(wrapper.Unprotect(MEDIA_PACK_RTP, changed.bytes.data(), &changed.len), 0);
            }
            ASSERT_EQ(wrapper.Unprotect(MEDIA_PACK_RTP, q.bytes.data(), &q.len), 0);
            // Holds in mode 0 as well, so the wrapper has to return all 172 bytes there, where the
            // direct call above came back 10 short.
            EXPECT_EQ(q.View(), plain);
            // Expected in mode 0 too: replay checking goes by the sequence number and needs no
            // tag.
            EXPECT_EQ(wrapper.Unprotect(MEDIA_PACK_RTP, replay.bytes.data(), &replay.len), -1);
        }

        // SRTCP is always authenticated: 4 bytes of index and the 10-byte tag.
        const std::vector<uint8_t> rtcp = RrAndSdes();
        // The second round sends the same plain bytes and is no replay, because each protect call
        // gives the packet a new SRTCP index.
        for (int round = 0; round < 2; ++round) {
            Packet p(rtcp);
            ASSERT_EQ(wrapper.Protect(MEDIA_PACK_RTCP, p.bytes.data(), &p.len), 0);
            EXPECT_EQ(p.len, static_cast<int32_t>(rtcp.size()) + 14);
            Packet copy = p;
            ASSERT_EQ(srtp_unprotect_rtcp(theirRecv.get(), p.bytes.data(), &p.len), srtp_err_status_ok);
            EXPECT_EQ(p.View(), rtcp);
            EXPECT_EQ(srtp_unprotect_rtcp(theirRecv.get(), copy.bytes.data(), &copy.len), srtp_err_status_replay_fail);

            Packet q(rtcp);
            ASSERT_EQ(srtp_protect_rtcp(theirSend.get(), q.bytes.data(), &q.len), srtp_err_status_ok);
            Packet replay = q;
            Packet tampered = q;
            // Byte 9 lies past the first 8 bytes, which SRTCP leaves unencrypted, but the tag
            // covers it, so the change is refused in all four modes.
            tampered.bytes[9] ^= 0x80;
            EXPECT_EQ(wrapper.Unprotect(MEDIA_PACK_RTCP, tampered.bytes.data(), &tampered.len), -1);
            ASSERT_EQ(wrapper.Unprotect(MEDIA_PACK_RTCP, q.bytes.data(), &q.len), 0);
            EXPECT_EQ(q.View(), rtcp);
            EXPECT_EQ(wrapper.Unprotect(MEDIA_PACK_RTCP, replay.bytes.data(), &replay.len), -1);
        }
    }
    EXPECT_GE(m_log.Count("srtp_unprotect return ret = "), 1u);
    EXPECT_GE(m_log.Count("srtp_unprotect_rtcp return ret = "), 1u);
}

TEST_F(SrtpTest, ClearModesAreNeverSilent)
{
    struct Case {
        int32_t rtp, rtcp;
        size_t warnings;
    };
    // Each half set to 0 or 2 costs one warning, so 2/2 gives two and 1/3 none. In 7/0 the single
    // warning comes from the RTCP half; the unknown 7 does not count as clear.
    for (const Case& c : {Case{0, 1, 1}, Case{2, 2, 2}, Case{1, 3, 0}, Case{7, 0, 1}}) {
        // The capture lives as long as the test, so without this the lines of earlier cases would
        // be counted again.
        m_log.Clear();
        MediaSrtp m;
        ASSERT_EQ(m.CreateSendSrtp(Params(c.rtp, c.rtcp)), 0);
        size_t warns = 0;
        for (const auto& l : m_log.Lines()) {
            if (l.level == TRANS_LOG_WARN && l.text.find("Srtp mode") != std::string::npos) {
                ++warns;
            }
        }
        EXPECT_EQ(warns, c.warnings) << c.rtp << "/" << c.rtcp;
        // The expected value comes from the wrapper's own mapping, so this checks what is logged,
        // not whether the mapping is right.
        EXPECT_EQ(m_log.Count("m_rtpSecType is " + std::to_string(RTCSrtpLibWarp::GetSrtpSecurity(c.rtp)) +
                              " rtpEncryptMode is " + std::to_string(c.rtp)),
                  1u);
    }
}

// Eight threads protecting and unprotecting on their own streams at once.
TEST_F(SrtpTest, ProtectAndUnprotectFromEightThreads)
{
    RtcSrtpParams params = Params(1, 1, 9);
    // Loop back: the receive key is the send key.
    std::memcpy(params.key + 30, params.key, 30);
    std::vector<std::unique_ptr<MediaSrtp>> streams;
    for (int i = 0; i < 8; ++i) {
        // All sessions are made here, before any thread starts; afterwards the vector stays as it
        // is and each thread uses only its own element.
        streams.push_back(std::make_unique<MediaSrtp>());
        ASSERT_EQ(streams.back()->CreateSendSrtp(params), 0);
        ASSERT_EQ(streams.back()->CreateRecvSrtp(params), 0);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // shared by reference and outlives the joins below.
        threads.emplace_back([&, i] {
            for (uint16_t seq = 0; seq < 300; ++seq) {
                const std::vector<uint8_t> plain = RtpPacket(seq, 200);
                Packet p(plain);
                if (streams[i]->Protect(MEDIA_PACK_RTP, p.bytes.data(), &p.len) != 0 ||
                    streams[i]->Unprotect(MEDIA_PACK_RTP, p.bytes.data(), &p.len) != 0 || p.View() != plain) {
                    // Counted rather than asserted, so a thread carries on and the main thread
                    // reports one total for the 2400 round trips.
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace {

// A session set up while no owner has started the library: the first create
// fails, the wrapper starts the library itself, and the library stops again
// with that session since nobody else uses it.
TEST(SrtpLibraryTest, SessionWithoutOwnerStartsAndStopsTheLibrary)
{
    sctest::LogCapture log;
    // Relies on earlier tests in the process having shut the library down; with it already
    // running, the restart path would not be taken.
    ASSERT_FALSE(RTCSrtpLibWarp::Initialised());
    {
        MediaSrtp m;
        ASSERT_EQ(m.CreateSendSrtp(Params(1, 1)), 0);
        EXPECT_EQ(log.Count("firstly reinit"), 1u);
        EXPECT_EQ(log.Count("SrtpReInit"), 1u);
        EXPECT_TRUE(RTCSrtpLibWarp::Initialised());
        Packet p(RtpPacket(3));
        EXPECT_EQ(m.Protect(MEDIA_PACK_RTP, p.bytes.data(), &p.len), 0);
    }
    EXPECT_FALSE(RTCSrtpLibWarp::Initialised());
    EXPECT_EQ(RTCSrtpLibWarp::SessionCount(), 0);
    // A shutdown without a start changes nothing.
    EXPECT_EQ(RTCSrtpLibWarp::SrtpShutdown(), 0);
    // The unmatched shutdown must leave 0 here, not -1, or the next owner's start would be
    // miscounted.
    EXPECT_EQ(RTCSrtpLibWarp::InitCallers(), 0);
}

}  // namespace
