// SRTP protection of stream carrier packets on top of libsrtp 2: one session
// per direction, the process-wide library state and one process-wide lock.
//
// Buffer room: protect works in place and libsrtp may write up to
// SRTP_MAX_TRAILER_LEN (144) bytes behind an RTP packet and 144 + 4 behind an
// RTCP packet (with the profile used here it writes 10, or 14 for RTCP).
// Callers hand in buffers with at least RTC_SRTP_BUFFER_ROOM bytes free after
// the packet, 32-bit aligned.
#ifndef RTC_SRTP_LIB_WARP_H
#define RTC_SRTP_LIB_WARP_H

#include <srtp2/srtp.h>

#include <cstdint>
#include <mutex>

#include "common/RefusalCounter.h"

constexpr uint32_t RTC_SRTP_KEY_LEN = 30;  // 16-byte AES-128 master key, 14-byte salt
constexpr uint32_t RTC_SRTP_BUFFER_ROOM = SRTP_MAX_TRAILER_LEN + 4;

enum RtcSrtpEncryptMode : int32_t {
    RTC_SRTP_ENCRYPT_NONE = 0,        // neither encryption nor authentication
    RTC_SRTP_ENCRYPT_AND_AUTH = 1,
    RTC_SRTP_AUTH_ONLY = 2,
    RTC_SRTP_ENCRYPT_AND_AUTH_2 = 3,  // any other value also encrypts and authenticates
};

enum RtcSrtpType : int32_t {
    RTC_SRTP_TYPE_NONE = 0,
    RTC_SRTP_TYPE_SEND = 1,  // protects outbound packets of any SSRC
    RTC_SRTP_TYPE_RECV = 2,  // unprotects inbound packets of any SSRC
};

enum MEDIA_PACK_TYPE : int32_t {
    MEDIA_PACK_RTP = 0,
    MEDIA_PACK_RTCP = 1,  // any value other than 0
};

struct RtcSrtpParams {
    RtcSrtpEncryptMode rtpEncryptMode = RTC_SRTP_ENCRYPT_AND_AUTH;
    RtcSrtpEncryptMode rtcpEncryptMode = RTC_SRTP_ENCRYPT_AND_AUTH;
    uint8_t key[2 * RTC_SRTP_KEY_LEN] = {};  // outbound key and salt, then inbound
};

class RTCSrtpLibWarp {
public:
    RTCSrtpLibWarp() = default;
    virtual ~RTCSrtpLibWarp();
    RTCSrtpLibWarp(const RTCSrtpLibWarp&) = delete;
    RTCSrtpLibWarp& operator=(const RTCSrtpLibWarp&) = delete;

    // Each caller (a component) pairs one SrtpInit with one SrtpShutdown; the
    // library is shut down when the last caller has left and no session
    // remains, or else when the last remaining session is deleted. A
    // shutdown that does not shut the library down returns 0.
    static int32_t SrtpInit();
    static int32_t SrtpShutdown();
    static int32_t SrtpReInit();

    int32_t CreateSrtpHandle(const uint8_t* key, uint32_t keyLen, RtcSrtpType type, int32_t rtpMode,
                             int32_t rtcpMode);
    int32_t CreateSession();
    int32_t DelSession();

    // In place; *len carries the new length back. See the room note above.
    int32_t SendRtpProtect(void* data, int32_t* len);
    // status (optional) gets the library's code, to tell replays from
    // forgeries; the caller then logs the refusal, this writes no line.
    int32_t RecvRtpUnProtect(void* data, int32_t* len, srtp_err_status_t* status = nullptr);
    int32_t SendRtcpProtect(void* data, int32_t* len);
    int32_t RecvRtcpUnProtect(void* data, int32_t* len);

    static int32_t GetSrtpSecurity(int32_t mode);

    void AddSrtpSessionCount();
    void SubSrtpSessionCount();

    // Takes over other's live session (its roll-over counters and replay
    // window with it); other is left without one. Any session this object
    // had is deleted first.
    void TakeSession(RTCSrtpLibWarp& other);

    // Views for diagnosis and tests.
    static int32_t SessionCount();
    static bool Initialised();
    static int32_t InitCallers();
    RtcSrtpType Type() const { return m_type; }
    int32_t RtpSecType() const { return m_rtpSecType; }
    int32_t RtcpSecType() const { return m_rtcpSecType; }
    bool HasSession() const { return m_handle != nullptr; }

    static std::recursive_mutex g_initMutex;
    static bool g_initResult;
    static int32_t g_srtpSessionCount;
    static int32_t g_initCallers;

private:
    static int32_t ShutdownLocked();
    // Refused packets by the library's code (its codes are below 32): one
    // line a second per code, with the count.
    void LogUnprotectFailure(const char* text, srtp_err_status_t code);
    static constexpr size_t kRefusalCodes = 32;
    RefusalCounter<kRefusalCodes> m_refusals;

    RtcSrtpType m_type = RTC_SRTP_TYPE_NONE;
    srtp_policy_t m_srtpPolicy{};
    srtp_t m_handle = nullptr;
    uint8_t m_key[RTC_SRTP_KEY_LEN] = {};
    int32_t m_rtpSecType = sec_serv_conf_and_auth;
    int32_t m_rtcpSecType = sec_serv_conf_and_auth;
};

// A send and a receive session for one stream.
class MediaSrtp {
public:
    MediaSrtp() = default;
    ~MediaSrtp();
    MediaSrtp(const MediaSrtp&) = delete;
    MediaSrtp& operator=(const MediaSrtp&) = delete;

    int32_t CreateSendSrtp(const RtcSrtpParams& params);  // key bytes 0..29
    int32_t CreateRecvSrtp(const RtcSrtpParams& params);  // key bytes 30..59
    int32_t Protect(MEDIA_PACK_TYPE type, void* data, int32_t* len);
    int32_t Unprotect(MEDIA_PACK_TYPE type, void* data, int32_t* len, srtp_err_status_t* status = nullptr);
    int32_t DeleteSendSrtp();
    int32_t DeleteRecvSrtp();
    // The live session of one direction taken over from other, so the
    // index line of every SSRC under that key goes on where it was.
    void TakeSendSrtp(MediaSrtp& other) { m_sendSrtp.TakeSession(other.m_sendSrtp); }
    void TakeRecvSrtp(MediaSrtp& other) { m_recvSrtp.TakeSession(other.m_recvSrtp); }
    bool HasSendSession() const { return m_sendSrtp.HasSession(); }
    bool HasRecvSession() const { return m_recvSrtp.HasSession(); }

private:
    RTCSrtpLibWarp m_sendSrtp;
    RTCSrtpLibWarp m_recvSrtp;
};

#endif
