// An SRTP session opened on libsrtp2 directly, as an outside peer would:
// AES_CM_128_HMAC_SHA1_80, any SSRC, a replay window of 1024.
#ifndef SC_SRTP_PEER_H
#define SC_SRTP_PEER_H

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sctest {

// Wraps one libsrtp2 session that encrypts or decrypts packets in place, in the single direction
// chosen at construction. The constructor fills the policy and creates the session, Ok() tells
// whether that worked, and Protect or Unprotect then resize the caller's vector to the new length.
// Ok() has to be true before either packet call, as they use the session without testing it.
class SrtpPeer {
public:
    SrtpPeer(const uint8_t* key30, bool outbound)
    {
        // Reads exactly 30 bytes, the 16-byte master key followed by the 14-byte salt.
        std::memcpy(m_key, key30, 30);
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof(policy));
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = m_key;
        policy.window_size = 1024;
        // Lets a sequence number be protected a second time instead of failing as a replay.
        policy.allow_repeat_tx = 1;
        m_ok = srtp_create(&m_session, &policy) == srtp_err_status_ok;
    }
    ~SrtpPeer()
    {
        if (m_ok) {
            srtp_dealloc(m_session);
        }
    }
    SrtpPeer(const SrtpPeer&) = delete;
    SrtpPeer& operator=(const SrtpPeer&) = delete;
    bool Ok() const { return m_ok; }

    // The library's code; the packet changes in place.
    int Protect(std::vector<uint8_t>& packet)
    {
        const size_t plain = packet.size();
        // srtp_protect writes the tag behind the payload, so the room must exist first; 100 bytes
        // become 110 with the 80-bit tag.
        packet.resize(plain + SRTP_MAX_TRAILER_LEN);
        int len = static_cast<int>(plain);
        const int ret = srtp_protect(m_session, packet.data(), &len);
        packet.resize(ret == 0 ? static_cast<size_t>(len) : plain);
        return ret;
    }
    int Unprotect(std::vector<uint8_t>& packet)
    {
        int len = static_cast<int>(packet.size());
        const int ret = srtp_unprotect(m_session, packet.data(), &len);
        if (ret == 0) {
            packet.resize(static_cast<size_t>(len));
        }
        return ret;
    }

private:
    uint8_t m_key[30] = {};
    srtp_t m_session = nullptr;
    bool m_ok = false;
};

}  // namespace sctest

#endif
