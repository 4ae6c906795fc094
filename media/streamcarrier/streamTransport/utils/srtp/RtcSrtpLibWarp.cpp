/*
 * Encrypts and authenticates RTP and RTCP packets in place through libsrtp, and starts and stops
 * that library for the whole process. CreateSrtpHandle checks and stores a key and its modes, then
 * CreateSession turns them into a libsrtp session that the protect and unprotect calls use until
 * DelSession. Two process-wide counts, SrtpInit callers and live sessions, decide when the library
 * may be shut down. One recursive mutex guards the counts, session creation and deletion, and the
 * packet calls, so packets of different streams also wait for each other. MediaSrtp pairs a send
 * and a receive session and routes each packet by direction and type.
 */
#include "utils/srtp/RtcSrtpLibWarp.h"

#include <cstring>

#include "common/TransportLog.h"
#include "zorvic.h"

namespace {
const ExtLogInfo g_srtpLogInfo{};

}

// Counts the refusal under its code and writes a line only when the counter allows it. Codes of 32
// and above share slot 31, so the index stays inside the counter, while the line still shows the
// real code.
void RTCSrtpLibWarp::LogUnprotectFailure(const char* text, srtp_err_status_t code)
{
    uint64_t total = 0;
    const size_t reason = static_cast<size_t>(code) < kRefusalCodes ? static_cast<size_t>(code) : kRefusalCodes - 1;
    if (m_refusals.Count(reason, total)) {
        TRANS_LOGE(g_srtpLogInfo) << text << static_cast<int32_t>(code) << ", refused " << total;
    }
}

// Recursive because locked methods call each other: CreateSrtpHandle holds it through
// CreateSession, which locks it again and once more in AddSrtpSessionCount.
std::recursive_mutex RTCSrtpLibWarp::g_initMutex;
bool RTCSrtpLibWarp::g_initResult = false;
int32_t RTCSrtpLibWarp::g_srtpSessionCount = 0;
int32_t RTCSrtpLibWarp::g_initCallers = 0;

// Deletes a remaining session so that the process-wide count drops too, which may shut the library
// down. The key is wiped with memset_s because a compiler may drop a plain memset on an object
// that is about to end.
RTCSrtpLibWarp::~RTCSrtpLibWarp()
{
    if (m_handle != nullptr) {
        (void)DelSession();
    }
    (void)memset_s(m_key, sizeof(m_key), 0, sizeof(m_key));
    m_type = RTC_SRTP_TYPE_NONE;
    m_rtpSecType = sec_serv_conf_and_auth;
    m_rtcpSecType = sec_serv_conf_and_auth;
}

int32_t RTCSrtpLibWarp::SrtpInit()
{
    TRANS_LOGI(g_srtpLogInfo) << "SrtpInit";
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    // A further caller only raises the count. A failed srtp_init raises nothing, so a caller that
    // got -1 must not call SrtpShutdown: it would take away another component's share.
    if (g_initResult) {
        TRANS_LOGI(g_srtpLogInfo) << "do not need init srtp again";
        ++g_initCallers;
        return 0;
    }
    srtp_err_status_t ret = srtp_init();
    if (ret != srtp_err_status_ok) {
        TRANS_LOGI(g_srtpLogInfo) << "srtp_init ret = " << static_cast<int32_t>(ret);
        return -1;
    }
    g_initResult = true;
    ++g_initCallers;
    return 0;
}

// Caller holds the lock.
int32_t RTCSrtpLibWarp::ShutdownLocked()
{
    TRANS_LOGI(g_srtpLogInfo) << "srtp_shutdown";
    srtp_err_status_t ret = srtp_shutdown();
    if (ret != srtp_err_status_ok) {
        TRANS_LOGE(g_srtpLogInfo) << "srtp_shutdown ret = " << static_cast<int32_t>(ret);
    }
    // Cleared even when srtp_shutdown fails, so the next SrtpInit calls srtp_init again.
    g_initResult = false;
    return static_cast<int32_t>(ret);
}

int32_t RTCSrtpLibWarp::SrtpShutdown()
{
    TRANS_LOGI(g_srtpLogInfo) << "SrtpShutdown";
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (g_initCallers > 0) {
        --g_initCallers;
    }
    // With two callers and one live session, the first call leaves one caller and returns here;
    // the second leaves none but is deferred below, and deleting the session then shuts the
    // library down.
    if (g_initCallers > 0 || !g_initResult) {
        return 0;
    }
    if (g_srtpSessionCount > 0) {
        // The sessions of other owners still use the library; the last of
        // them to be deleted shuts it down.
        TRANS_LOGI(g_srtpLogInfo) << "srtp_shutdown deferred, srtpSessionCount is " << g_srtpSessionCount;
        return 0;
    }
    return ShutdownLocked();
}

// Calls srtp_init whatever g_initResult says and leaves g_initCallers alone. CreateSession uses it
// for its second attempt; a library brought up this way without any SrtpInit caller is shut down
// when the last session goes.
int32_t RTCSrtpLibWarp::SrtpReInit()
{
    TRANS_LOGI(g_srtpLogInfo) << "SrtpReInit";
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    srtp_err_status_t ret = srtp_init();
    if (ret != srtp_err_status_ok) {
        TRANS_LOGI(g_srtpLogInfo) << "srtp reinit failed: srtp_init ret = " << static_cast<int32_t>(ret);
        g_initResult = false;
    } else {
        g_initResult = true;
    }
    return static_cast<int32_t>(ret);
}

int32_t RTCSrtpLibWarp::GetSrtpSecurity(int32_t mode)
{
    switch (mode) {
        case RTC_SRTP_ENCRYPT_NONE:
            return sec_serv_none;
        case RTC_SRTP_AUTH_ONLY:
            return sec_serv_auth;
        // An unknown mode gets the strongest service, so a bad value cannot switch protection off.
        default:
            return sec_serv_conf_and_auth;
    }
}

int32_t RTCSrtpLibWarp::CreateSrtpHandle(const uint8_t* key, uint32_t keyLen, RtcSrtpType type, int32_t rtpMode,
                                         int32_t rtcpMode)
{
    TRANS_LOGI(g_srtpLogInfo) << "CreateSrtpHandle";
    if (key == nullptr || keyLen != RTC_SRTP_KEY_LEN) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp key error, key len " << keyLen;
        return -1;
    }
    if (type != RTC_SRTP_TYPE_SEND && type != RTC_SRTP_TYPE_RECV) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp session type err, type is " << static_cast<int32_t>(type);
        return -1;
    }
    // Taken before the handle check, so that no other thread can create a session between the
    // check and the writing of the key.
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (m_handle != nullptr) {
        // Keep the live session's key and services.
        TRANS_LOGE(g_srtpLogInfo) << "Srtp Session has been created.";
        TRANS_LOGE(g_srtpLogInfo) << "Srtp create session failed.";
        return -1;
    }
    if (memcpy_s(m_key, sizeof(m_key), key, RTC_SRTP_KEY_LEN) != 0) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp create session failed.";
        return -1;
    }
    m_type = type;
    m_rtpSecType = GetSrtpSecurity(rtpMode);
    m_rtcpSecType = GetSrtpSecurity(rtcpMode);
    TRANS_LOGI(g_srtpLogInfo) << "m_rtpSecType is " << m_rtpSecType << " rtpEncryptMode is " << rtpMode;
    TRANS_LOGI(g_srtpLogInfo) << "m_rtcpSecType is " << m_rtcpSecType << " rtcpEncryptMode is " << rtcpMode;
    // Both ends must agree on the modes, so they are kept; clear media is
    // never silent.
    if (m_rtpSecType == sec_serv_none) {
        TRANS_LOGW(g_srtpLogInfo) << "Srtp mode 0: RTP is neither encrypted nor authenticated";
    } else if (m_rtpSecType == sec_serv_auth) {
        TRANS_LOGW(g_srtpLogInfo) << "Srtp mode 2: RTP is authenticated but not encrypted";
    }
    if (m_rtcpSecType == sec_serv_none) {
        TRANS_LOGW(g_srtpLogInfo) << "Srtp mode 0: RTCP is not encrypted";
    } else if (m_rtcpSecType == sec_serv_auth) {
        TRANS_LOGW(g_srtpLogInfo) << "Srtp mode 2: RTCP is authenticated but not encrypted";
    }
    // On failure the key, type and services stay stored but the handle is null, so the call can
    // simply be repeated.
    if (CreateSession() != 0) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp create session failed.";
        return -1;
    }
    return 0;
}

// Builds the libsrtp session from the stored type, key and services, so those must be set first;
// CreateSrtpHandle does that.
int32_t RTCSrtpLibWarp::CreateSession()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    TRANS_LOGI(g_srtpLogInfo) << "CreateSession";
    if (m_handle != nullptr) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp Session has been created.";
        return -1;
    }
    m_srtpPolicy = srtp_policy_t{};
    if (m_type == RTC_SRTP_TYPE_SEND) {
        // The wildcard types let one session serve many SSRCs, each with its own counters; the
        // ssrc.value set below then selects nothing.
        m_srtpPolicy.ssrc.type = ssrc_any_outbound;
    } else if (m_type == RTC_SRTP_TYPE_RECV) {
        m_srtpPolicy.ssrc.type = ssrc_any_inbound;
    } else {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp type error.";
        return -1;
    }
    m_srtpPolicy.ssrc.value = 0;
    TRANS_LOGI(g_srtpLogInfo) << " m_srtpPolicy.ssrc = " << m_srtpPolicy.ssrc.value;
    srtp_crypto_policy_set_rtp_default(&m_srtpPolicy.rtp);
    srtp_crypto_policy_set_rtp_default(&m_srtpPolicy.rtcp);
    // Must follow the two default calls, which fill in the whole crypto policy including sec_serv
    // and would overwrite the chosen services.
    m_srtpPolicy.rtp.sec_serv = static_cast<srtp_sec_serv_t>(m_rtpSecType);
    m_srtpPolicy.rtcp.sec_serv = static_cast<srtp_sec_serv_t>(m_rtcpSecType);
    // Points into this object, so TakeSession has to redirect it after copying the policy.
    m_srtpPolicy.key = m_key;
    // Replay window for RTP: with 5000 as the highest index seen, 3977 can still be accepted,
    // while 3976 is refused as too old.
    m_srtpPolicy.window_size = 1024;
    // Lets a packet be sent again under its old sequence number. The repeat must be identical,
    // because other content under the same number would reuse the key stream.
    m_srtpPolicy.allow_repeat_tx = 1;
    m_srtpPolicy.enc_xtn_hdr = nullptr;
    m_srtpPolicy.enc_xtn_hdr_count = 0;
    m_srtpPolicy.next = nullptr;

    srtp_err_status_t ret = srtp_create(&m_handle, &m_srtpPolicy);
    if (ret != srtp_err_status_ok) {
        m_handle = nullptr;
        // Creation fails if the library is not initialised, so it is initialised once more and
        // creation is tried a second and last time.
        TRANS_LOGE(g_srtpLogInfo) << "Srtp session create failed " << static_cast<int32_t>(ret) << " firstly reinit";
        int32_t reinit = SrtpReInit();
        if (reinit != 0) {
            TRANS_LOGE(g_srtpLogInfo) << "Srtp reinit failed " << reinit;
            return -1;
        }
        ret = srtp_create(&m_handle, &m_srtpPolicy);
        if (ret != srtp_err_status_ok) {
            m_handle = nullptr;
            TRANS_LOGE(g_srtpLogInfo) << "Srtp session create failed " << static_cast<int32_t>(ret) << " , Finally";
            return -1;
        }
    }
    // Reached only with a live session, so each successful creation matches one
    // SubSrtpSessionCount in DelSession.
    AddSrtpSessionCount();
    return 0;
}

// Can be repeated: without a session it returns 0. If srtp_dealloc fails, handle and count both
// stay, so they still agree.
int32_t RTCSrtpLibWarp::DelSession()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (m_handle == nullptr) {
        return 0;
    }
    if (srtp_dealloc(m_handle) != srtp_err_status_ok) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp session dealloc failed.";
        return -1;
    }
    // Comes after srtp_dealloc because it may shut the library down, and before the handle is
    // cleared because its log line prints the handle.
    SubSrtpSessionCount();
    m_handle = nullptr;
    return 0;
}

// Moves the handle, not the packet state behind it, so counters and replay window go on unbroken.
// The session count is unchanged, as the session only changes its owner. If other has no session,
// this object ends up without one too.
void RTCSrtpLibWarp::TakeSession(RTCSrtpLibWarp& other)
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    // Taking from itself would delete the session and wipe the key.
    if (&other == this) {
        return;
    }
    if (m_handle != nullptr) {
        (void)DelSession();
    }
    m_handle = other.m_handle;
    other.m_handle = nullptr;
    std::memcpy(m_key, other.m_key, sizeof(m_key));
    (void)memset_s(other.m_key, sizeof(other.m_key), 0, sizeof(other.m_key));
    m_type = other.m_type;
    m_rtpSecType = other.m_rtpSecType;
    m_rtcpSecType = other.m_rtcpSecType;
    m_srtpPolicy = other.m_srtpPolicy;
    // The copied policy still points to the key array of other, which has just been wiped.
    m_srtpPolicy.key = m_key;
}

void RTCSrtpLibWarp::AddSrtpSessionCount()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    ++g_srtpSessionCount;
    TRANS_LOGI(g_srtpLogInfo) << "add: srtpSessionCount is " << g_srtpSessionCount << ", m_handle:"
                             << static_cast<const void*>(m_handle);
}

void RTCSrtpLibWarp::SubSrtpSessionCount()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    // Keeps the count from going negative if this public method is called without a matching add.
    if (g_srtpSessionCount <= 0) {
        TRANS_LOGI(g_srtpLogInfo) << "sub: srtpSessionCount(" << g_srtpSessionCount
                                 << ") is already zero. can not sub any more. ";
        return;
    }
    --g_srtpSessionCount;
    TRANS_LOGI(g_srtpLogInfo) << "sub: srtpSessionCount is " << g_srtpSessionCount << "m_handle:"
                             << static_cast<const void*>(m_handle);
    if (g_srtpSessionCount <= 0) {
        TRANS_LOGI(g_srtpLogInfo) << "sub: all srtpSession is closed --> need shutdown here";
        // Every caller of SrtpInit has already left: the shutdown they asked
        // for happens now.
        if (g_initCallers == 0 && g_initResult) {
            (void)ShutdownLocked();
        }
    }
}

// On success *len grows by what libsrtp appended: with authentication, a 172-byte packet becomes
// 182 bytes with its 10-byte tag.
int32_t RTCSrtpLibWarp::SendRtpProtect(void* data, int32_t* len)
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (m_handle == nullptr) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp session has not created.";
        return -1;
    }
    if (data == nullptr) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp protect data error.";
        return -1;
    }
    if (len == nullptr || *len <= 0) {
        TRANS_LOGE(g_srtpLogInfo) << "Srtp protect len error.";
        return -1;
    }
    srtp_err_status_t ret = srtp_protect(m_handle, data, len);
    if (ret != srtp_err_status_ok) {
        TRANS_LOGE(g_srtpLogInfo) << "srtp_protect return ret = " << static_cast<int32_t>(ret);
        return -1;
    }
    return 0;
}

// Sets the optional status to a failure first, so an early return for a missing session or bad
// arguments also leaves a defined code.
int32_t RTCSrtpLibWarp::RecvRtpUnProtect(void* data, int32_t* len, srtp_err_status_t* status)
{
    if (status != nullptr) {
        *status = srtp_err_status_fail;
    }
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (m_handle == nullptr || data == nullptr || len == nullptr || *len <= 0) {
        return -1;
    }
    // Saved because srtp_unprotect overwrites *len. In mode 0 a 172-byte packet would come back as
    // 162; the saved value restores 172.
    const int32_t received = *len;
    srtp_err_status_t ret = srtp_unprotect(m_handle, data, len);
    if (status != nullptr) {
        *status = ret;
    }
    if (ret != srtp_err_status_ok) {
        // A caller that takes the code counts and logs the refusal itself.
        if (status == nullptr) {
            LogUnprotectFailure("srtp_unprotect return ret = ", ret);
        }
        return -1;
    }
    // Without authentication no tag was appended, but libsrtp still takes
    // the tag's length off: keep the whole payload.
    if (m_rtpSecType == sec_serv_none) {
        *len = received;
    }
    return 0;
}

// RTCP grows by 14 bytes, a 4-byte index and the 10-byte tag: 28 bytes become 42.
int32_t RTCSrtpLibWarp::SendRtcpProtect(void* data, int32_t* len)
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (m_handle == nullptr || data == nullptr || len == nullptr || *len <= 0) {
        return -1;
    }
    srtp_err_status_t ret = srtp_protect_rtcp(m_handle, data, len);
    if (ret != srtp_err_status_ok) {
        TRANS_LOGE(g_srtpLogInfo) << "srtp_protect_rtcp return ret = " << static_cast<int32_t>(ret);
        return -1;
    }
    return 0;
}

// Needs no length correction as RTP does, since libsrtp puts a tag on RTCP even in mode 0.
int32_t RTCSrtpLibWarp::RecvRtcpUnProtect(void* data, int32_t* len)
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    if (m_handle == nullptr || data == nullptr || len == nullptr || *len <= 0) {
        return -1;
    }
    srtp_err_status_t ret = srtp_unprotect_rtcp(m_handle, data, len);
    if (ret != srtp_err_status_ok) {
        LogUnprotectFailure("srtp_unprotect_rtcp return ret = ", ret);
        return -1;
    }
    return 0;
}

// This and the two getters below read under the lock, but the value may be outdated once they
// return.
int32_t RTCSrtpLibWarp::SessionCount()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    return g_srtpSessionCount;
}

bool RTCSrtpLibWarp::Initialised()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    return g_initResult;
}

int32_t RTCSrtpLibWarp::InitCallers()
{
    std::lock_guard<std::recursive_mutex> lock(g_initMutex);
    return g_initCallers;
}

// Once both sessions are deleted here, the member destructors find null handles and only wipe the
// keys and reset the fields.
MediaSrtp::~MediaSrtp()
{
    (void)m_sendSrtp.DelSession();
    (void)m_recvSrtp.DelSession();
}

int32_t MediaSrtp::CreateSendSrtp(const RtcSrtpParams& params)
{
    return m_sendSrtp.CreateSrtpHandle(params.key, RTC_SRTP_KEY_LEN, RTC_SRTP_TYPE_SEND, params.rtpEncryptMode,
                                       params.rtcpEncryptMode);
}

// Uses the second half of the key block, from byte 30. The peer must hold the halves the other way
// round, so that its outbound key is the inbound key here.
int32_t MediaSrtp::CreateRecvSrtp(const RtcSrtpParams& params)
{
    return m_recvSrtp.CreateSrtpHandle(params.key + RTC_SRTP_KEY_LEN, RTC_SRTP_KEY_LEN, RTC_SRTP_TYPE_RECV,
                                       params.rtpEncryptMode, params.rtcpEncryptMode);
}

int32_t MediaSrtp::Protect(MEDIA_PACK_TYPE type, void* data, int32_t* len)
{
    return type == MEDIA_PACK_RTP ? m_sendSrtp.SendRtpProtect(data, len) : m_sendSrtp.SendRtcpProtect(data, len);
}

// For RTCP, status is set to srtp_err_status_fail and stays so even on success, so callers must go
// by the return value. RTCP refusals are logged inside RecvRtcpUnProtect, whether or not status is
// given.
int32_t MediaSrtp::Unprotect(MEDIA_PACK_TYPE type, void* data, int32_t* len, srtp_err_status_t* status)
{
    if (type != MEDIA_PACK_RTP && status != nullptr) {
        *status = srtp_err_status_fail;
    }
    return type == MEDIA_PACK_RTP ? m_recvSrtp.RecvRtpUnProtect(data, len, status)
                                  : m_recvSrtp.RecvRtcpUnProtect(data, len);
}

// Returns 0 when there is no session, and leaves the receive direction untouched.
int32_t MediaSrtp::DeleteSendSrtp()
{
    return m_sendSrtp.DelSession();
}

int32_t MediaSrtp::DeleteRecvSrtp()
{
    return m_recvSrtp.DelSession();
}
