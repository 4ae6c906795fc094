/*
 * Keeps the SRTP sessions, send numbering and heartbeats of one connection. SetLocalCrypto and
 * SetRemoteCrypto store the keys, CreateConnectionSrtp then builds one session object for
 * heartbeats and one for other packets, and SendData and SendHeartbeat protect a packet and hand
 * it to m_inner. Numbering and session state belong to a key: when the key is left they are filed
 * under it, and when it is given back they go on from there. Separate mutexes guard keys,
 * sessions, sequence numbers and left keys; m_leftMutex is the innermost wherever it is nested.
 */
#include "common/RtcConnectionBase.h"

#include <algorithm>
#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "zorvic.h"

const char g_clientID[RTC_CLIENT_ID_LEN + 1] = "StreamCarrierHeartbeatMarker01";
extern "C" {
// Shared by all connections and blanked before each refill, so code here touches it only under
// g_clientIdMutex and works on from a private copy.
STREAMCARRIER_EXPORT unsigned char ParlivoClientID[RTC_CLIENT_ID_LEN] = {};
}
const char g_transportVersion[] = "3.0.1.300";

static_assert(sizeof(g_clientID) == RTC_CLIENT_ID_LEN + 1, "the marker is 30 bytes");
// AddTransportVersion writes the element length 9 and the extension length of 3 words as literals,
// so a version text of another length must change those too.
static_assert(sizeof(g_transportVersion) == 10, "the version element is 9 bytes");

namespace {

// Every build refills the shared copy; builds of several connections meet here.
std::mutex g_clientIdMutex;

// Network byte order, high byte first: 0x1234 is stored as 0x12, 0x34. The pointer needs no
// alignment.
void HeartWriteU16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void HeartWriteU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

bool KeyAllZero(const uint8_t* key, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        if (key[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

RtcConnectionBase::RtcConnectionBase(IStreamCarrierInner& inner, const ExtLogInfo& info) : m_inner(inner)
{
    m_extLogInfo = info;
}

RtcConnectionBase::~RtcConnectionBase() = default;

// There is no session per SSRC at this level. SendData takes the null as a refusal and returns 0
// while SRTP is on.
std::shared_ptr<MediaSrtp> RtcConnectionBase::GetMediaSrtp(MEDIA_PACK_TYPE type, bool isSend, unsigned ssrc)
{
    (void)type;
    (void)isSend;
    (void)ssrc;
    return nullptr;
}

void RtcConnectionBase::SetReqNum(unsigned ssrc, unsigned short sequence, bool flag)
{
    (void)ssrc;
    (void)sequence;
    (void)flag;
}

unsigned short RtcConnectionBase::GetReqNum(unsigned ssrc)
{
    (void)ssrc;
    return 0;
}

// Rebuilds both session objects for the current keys and modes while keeping as much running state
// as possible. Unchanged keys and modes keep the old objects; a changed key files its sessions
// under the key left and looks for sessions filed earlier under the new one; changed modes alone
// go through SwitchPacketModes. Returns true only when both objects exist, and the result replaces
// the members either way.
bool RtcConnectionBase::CreateConnectionSrtp()
{
    bool localSame = false;
    bool remoteSame = false;
    bool modesSame = false;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        // Without sessions from an earlier successful call there is nothing to compare with, so
        // all three flags stay false and everything is built new.
        if (m_sessionsMade) {
            localSame = m_localKeyLen == RTC_SRTP_KEY_LEN &&
                        std::memcmp(m_sessionLocalKey, m_localKey, RTC_SRTP_KEY_LEN) == 0;
            remoteSame = m_remoteKeyLen == RTC_SRTP_KEY_LEN &&
                         std::memcmp(m_sessionRemoteKey, m_remoteKey, RTC_SRTP_KEY_LEN) == 0;
            modesSame = m_sessionRtpMode == m_rtpEncryptMode && m_sessionRtcpMode == m_rtcpEncryptMode;
        }
    }
    std::shared_ptr<MediaSrtp> oldEmpty;
    std::shared_ptr<MediaSrtp> oldPacket;
    // The send sessions under a local key left wait for that key to come
    // back, which takes them (their roll-over counters) on.
    std::shared_ptr<MediaSrtp> backEmpty;
    std::shared_ptr<MediaSrtp> backPacket;
    std::shared_ptr<MediaSrtp> backEmptyRecv;
    std::shared_ptr<MediaSrtp> backPacketRecv;
    uint8_t sessionKey[RTC_SRTP_KEY_LEN];
    uint8_t liveKey[RTC_SRTP_KEY_LEN];
    uint32_t liveKeyLen;
    uint8_t sessionRemote[RTC_SRTP_KEY_LEN];
    uint8_t liveRemote[RTC_SRTP_KEY_LEN];
    uint32_t liveRemoteLen;
    bool hadSessions;
    uint64_t oldModes;
    uint64_t newModes;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        // The m_session copies name the key the sessions were built from. m_localKey may already
        // hold the next key, so it cannot be used to file the old sessions. Copying all of it here
        // lets the work below run without m_keyMutex.
        std::memcpy(sessionKey, m_sessionLocalKey, sizeof(sessionKey));
        std::memcpy(liveKey, m_localKey, sizeof(liveKey));
        liveKeyLen = m_localKeyLen;
        std::memcpy(sessionRemote, m_sessionRemoteKey, sizeof(sessionRemote));
        std::memcpy(liveRemote, m_remoteKey, sizeof(liveRemote));
        liveRemoteLen = m_remoteKeyLen;
        hadSessions = m_sessionsMade;
        // Both modes are packed into one map key, RTP in the high half: RTP mode 2 with RTCP mode
        // 1 gives 0x200000001.
        oldModes = static_cast<uint64_t>(m_sessionRtpMode) << 32 | m_sessionRtcpMode;
        newModes = static_cast<uint64_t>(m_rtpEncryptMode) << 32 | m_rtcpEncryptMode;
    }
    {
        std::lock_guard<std::mutex> lk(m_srtpMutex);
        oldEmpty = m_emptyPacketSrtp;
        oldPacket = m_packetSrtp;
        if (!localSame) {
            std::lock_guard<std::mutex> leftLock(m_leftMutex);
            if (hadSessions) {
                // Passing the live key as the spare keeps its entry from being dropped to make
                // room, since that entry is looked up a few lines below.
                if (LeftKeyLines* left = LeftLines(m_leftKeys, sessionKey, RTC_SRTP_KEY_LEN, true, liveKey, liveKeyLen)) {
                    left->emptySend = oldEmpty;
                    left->packetSend = oldPacket;
                    left->packetModes = oldModes;
                    left->sendAside = std::move(m_sendAside);
                }
            }
            // Needed even after the move: the filing above may have been skipped, and sessions of
            // the old key must not be found under the new one.
            m_sendAside.clear();
            if (LeftKeyLines* back = LeftLines(m_leftKeys, liveKey, liveKeyLen, false)) {
                backEmpty = std::move(back->emptySend);
                // The filed packet session fits directly only if it ran under the modes now
                // wanted. Otherwise one set aside for these modes is taken, and the filed one
                // joins the set under its own modes so that a later mode switch can find it.
                if (back->packetModes == newModes) {
                    backPacket = std::move(back->packetSend);
                } else {
                    auto it = back->sendAside.find(newModes);
                    if (it != back->sendAside.end()) {
                        backPacket = it->second;
                        back->sendAside.erase(it);
                    }
                    if (back->packetSend != nullptr) {
                        back->sendAside[back->packetModes] = std::move(back->packetSend);
                    }
                }
                m_sendAside = std::move(back->sendAside);
                // The state of a moved-from map is unspecified, so the entry is emptied
                // explicitly. It stays in the list, still holding the key and its sequence lines.
                back->sendAside.clear();
                back->emptySend.reset();
                back->packetSend.reset();
            }
        }
        if (!remoteSame) {
            // The same for the receive sessions (replay state and roll-over
            // counters) under a remote key left and given back.
            std::lock_guard<std::mutex> leftLock(m_leftMutex);
            if (hadSessions) {
                if (LeftRemoteKey* left = LeftRemote(m_leftRemoteKeys, sessionRemote, RTC_SRTP_KEY_LEN, true, liveRemote, liveRemoteLen)) {
                    // The same session object may be filed under both the local and the remote
                    // key, because each direction can come back at a different time.
                    left->emptyRecv = oldEmpty;
                    left->packetRecv = oldPacket;
                    left->packetModes = oldModes;
                    left->recvAside = std::move(m_recvAside);
                }
            }
            m_recvAside.clear();
            if (LeftRemoteKey* back = LeftRemote(m_leftRemoteKeys, liveRemote, liveRemoteLen, false)) {
                backEmptyRecv = std::move(back->emptyRecv);
                // Same choice as for sending: a direct match on the modes first, then the sessions
                // set aside, with the unmatched one kept for later.
                if (back->packetModes == newModes) {
                    backPacketRecv = std::move(back->packetRecv);
                } else {
                    auto it = back->recvAside.find(newModes);
                    if (it != back->recvAside.end()) {
                        backPacketRecv = it->second;
                        back->recvAside.erase(it);
                    }
                    if (back->packetRecv != nullptr) {
                        back->recvAside[back->packetModes] = std::move(back->packetRecv);
                    }
                }
                m_recvAside = std::move(back->recvAside);
                back->recvAside.clear();
                back->emptyRecv.reset();
                back->packetRecv.reset();
            }
        }
    }
    (void)memset_s(sessionKey, sizeof(sessionKey), 0, sizeof(sessionKey));
    (void)memset_s(liveKey, sizeof(liveKey), 0, sizeof(liveKey));
    (void)memset_s(sessionRemote, sizeof(sessionRemote), 0, sizeof(sessionRemote));
    (void)memset_s(liveRemote, sizeof(liveRemote), 0, sizeof(liveRemote));
    std::shared_ptr<MediaSrtp> empty;
    // Heartbeat sessions are built with fixed modes, so a change of the encrypt modes plays no
    // part here; only the two keys decide.
    if (localSame && remoteSame && oldEmpty != nullptr && oldEmpty->HasSendSession() &&
        oldEmpty->HasRecvSession()) {
        empty = oldEmpty;
    } else {
        empty = CarryOver(oldEmpty, CreateEmptyPacketSrtp(), localSame, remoteSame);
    }
    std::shared_ptr<MediaSrtp> packet;
    if (localSame && remoteSame && modesSame && oldPacket != nullptr && oldPacket->HasSendSession() &&
        oldPacket->HasRecvSession()) {
        packet = oldPacket;
    } else if (modesSame || oldPacket == nullptr) {
        packet = CarryOver(oldPacket, CreatePacketSrtp(), localSame && modesSame, remoteSame && modesSame);
    } else {
        packet = SwitchPacketModes(oldPacket, localSame, remoteSame);
    }
    // Sessions of a key given back come in last, replacing the ones just made from that key. The
    // fresh ones would count from zero under a key that has already been used.
    if (empty != nullptr && empty != oldEmpty && backEmpty != nullptr && backEmpty->HasSendSession()) {
        empty->TakeSendSrtp(*backEmpty);
    }
    if (packet != nullptr && packet != oldPacket && backPacket != nullptr && backPacket->HasSendSession()) {
        packet->TakeSendSrtp(*backPacket);
    }
    if (empty != nullptr && empty != oldEmpty && backEmptyRecv != nullptr && backEmptyRecv->HasRecvSession()) {
        empty->TakeRecvSrtp(*backEmptyRecv);
    }
    if (packet != nullptr && packet != oldPacket && backPacketRecv != nullptr && backPacketRecv->HasRecvSession()) {
        packet->TakeRecvSrtp(*backPacketRecv);
    }
    if (empty == oldEmpty && packet == oldPacket && empty != nullptr) {
        TRANS_LOGI(m_extLogInfo) << "connection srtp kept: same keys";
    }
    const bool ok = empty != nullptr && packet != nullptr;
    {
        // Recorded only now, because CreatePacketSrtp and SwitchPacketModes run above and the
        // latter still reads the old session modes. After a failure m_sessionsMade is false, so
        // the next call builds anew.
        std::lock_guard<std::mutex> lk(m_keyMutex);
        m_sessionsMade = ok;
        std::memcpy(m_sessionLocalKey, m_localKey, RTC_SRTP_KEY_LEN);
        std::memcpy(m_sessionRemoteKey, m_remoteKey, RTC_SRTP_KEY_LEN);
        m_sessionRtpMode = m_rtpEncryptMode;
        m_sessionRtcpMode = m_rtcpEncryptMode;
    }
    std::lock_guard<std::mutex> lk(m_srtpMutex);
    m_emptyPacketSrtp = std::move(empty);
    m_packetSrtp = std::move(packet);
    return ok;
}

// Called when the encrypt modes differ from those of the old packet session. Returns a new object
// holding whatever state could be taken back, or null when no session can be made, in which case
// nothing is set aside.
std::shared_ptr<MediaSrtp> RtcConnectionBase::SwitchPacketModes(const std::shared_ptr<MediaSrtp>& old, bool localSame,
                                                                bool remoteSame)
{
    // Modes change under a key that stays: the session of the modes left is
    // put aside and one made earlier under these modes and key is taken
    // back, so a switch back and forth never numbers from 0 again.
    std::shared_ptr<MediaSrtp> fresh = CreatePacketSrtp();
    if (fresh == nullptr) {
        return nullptr;
    }
    uint64_t oldModes;
    uint64_t newModes;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        oldModes = static_cast<uint64_t>(m_sessionRtpMode) << 32 | m_sessionRtcpMode;
        newModes = static_cast<uint64_t>(m_rtpEncryptMode) << 32 | m_rtcpEncryptMode;
    }
    std::lock_guard<std::mutex> lk(m_srtpMutex);
    auto take = [&](std::map<uint64_t, std::shared_ptr<MediaSrtp>>& aside, bool same, bool send) {
        // A direction whose key changed is left alone, because CreateConnectionSrtp has already
        // filed its session under the key left.
        if (!same) {
            return;
        }
        auto it = aside.find(newModes);
        if (it != aside.end()) {
            if (send && it->second->HasSendSession()) {
                fresh->TakeSendSrtp(*it->second);
            } else if (!send && it->second->HasRecvSession()) {
                fresh->TakeRecvSrtp(*it->second);
            }
            // Removed once taken, since its state now lives on in the new object. Going from modes
            // 2/1 to 1/1 and back finds the first session under 0x200000001 on the return.
            aside.erase(it);
        }
        // The old object may sit in both maps at once, one entry standing for its send half and
        // the other for its receive half.
        aside[oldModes] = old;
    };
    take(m_sendAside, localSame, true);
    take(m_recvAside, remoteSame, false);
    return fresh;
}

// Moves the running send and receive sessions of the old object into the new one, each only if its
// flag is set and the old object has it. A null new object is passed through, so the caller still
// sees that creation failed.
std::shared_ptr<MediaSrtp> RtcConnectionBase::CarryOver(const std::shared_ptr<MediaSrtp>& old,
                                                        std::shared_ptr<MediaSrtp> fresh, bool keepSend,
                                                        bool keepRecv)
{
    if (fresh == nullptr || old == nullptr || old == fresh) {
        return fresh;
    }
    if (keepSend && old->HasSendSession()) {
        fresh->TakeSendSrtp(*old);
    }
    if (keepRecv && old->HasRecvSession()) {
        fresh->TakeRecvSrtp(*old);
    }
    return fresh;
}

namespace {

// Looks up the entry filed under a key and, with make set, adds one if there is none. Searching
// first keeps one entry per key. The caller holds m_leftMutex; list nodes do not move, so the
// returned pointer stays good until that entry is erased. Returns null for a null, empty or
// overlong key, or for an unknown key without make.
template <typename Entry, typename Forgotten>
Entry* FindLeft(std::list<Entry>& list, const uint8_t* key, uint32_t length, bool make, size_t kept,
                std::list<Forgotten>& forgotten, const uint8_t* spare, uint32_t spareLength)
{
    if (key == nullptr || length == 0 || length > RTC_SRTP_KEY_LEN) {
        return nullptr;
    }
    for (Entry& l : list) {
        if (l.key.size() == length && std::equal(l.key.begin(), l.key.end(), key)) {
            return &l;
        }
    }
    if (!make) {
        return nullptr;
    }
    if (list.size() >= kept) {
        // The oldest goes, but never the key about to be given back, which
        // takes its lines out right after.
        auto drop = list.begin();
        // If the oldest entry is the spare key, the next oldest goes instead. If the spare is the
        // only entry, nothing is dropped and the list grows one past the limit.
        while (drop != list.end() && spare != nullptr && drop->key.size() == spareLength &&
               std::equal(drop->key.begin(), drop->key.end(), spare)) {
            ++drop;
        }
        if (drop != list.end()) {
            forgotten.emplace_back();
            // Only the key is remembered. The numbering and sessions filed with it are gone, which
            // LocalKeyForgotten and RemoteKeyForgotten let a caller find out.
            forgotten.back().key = drop->key;
            list.erase(drop);
        }
    }
    list.emplace_back();
    list.back().key.assign(key, key + length);
    return &list.back();
}

}  // namespace

// Binds the search to the list of forgotten local keys; the caller must hold m_leftMutex, which
// guards both lists.
RtcConnectionBase::LeftKeyLines* RtcConnectionBase::LeftLines(std::list<LeftKeyLines>& list, const uint8_t* key,
                                                              uint32_t length, bool make, const uint8_t* spare,
                                                              uint32_t spareLength)
{
    return FindLeft(list, key, length, make, kLeftKeysKept, m_forgottenLocal, spare, spareLength);
}

RtcConnectionBase::LeftRemoteKey* RtcConnectionBase::LeftRemote(std::list<LeftRemoteKey>& list, const uint8_t* key,
                                                                uint32_t length, bool make, const uint8_t* spare,
                                                                uint32_t spareLength)
{
    return FindLeft(list, key, length, make, kLeftKeysKept, m_forgottenRemote, spare, spareLength);
}

namespace {

// Lengths are compared first, so std::equal never reads past the bytes the caller gave.
template <typename Forgotten>
bool IsForgotten(const std::list<Forgotten>& forgotten, const TransportCrypto& crypto)
{
    for (const Forgotten& f : forgotten) {
        if (f.key.size() == crypto.keyLength && std::equal(f.key.begin(), f.key.end(), crypto.key)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// True when this local key was dropped from the left keys to make room, so its numbering can no
// longer be continued.
bool RtcConnectionBase::LocalKeyForgotten(const TransportCrypto& crypto) const
{
    std::lock_guard<std::mutex> leftLock(m_leftMutex);
    return IsForgotten(m_forgottenLocal, crypto);
}

bool RtcConnectionBase::RemoteKeyForgotten(const TransportCrypto& crypto) const
{
    std::lock_guard<std::mutex> leftLock(m_leftMutex);
    return IsForgotten(m_forgottenRemote, crypto);
}

// Hands out a shared copy taken under the lock. The caller's session stays alive even if
// CreateConnectionSrtp replaces the member meanwhile.
std::shared_ptr<MediaSrtp> RtcConnectionBase::EmptyPacketSrtp()
{
    std::lock_guard<std::mutex> lk(m_srtpMutex);
    return m_emptyPacketSrtp;
}

std::shared_ptr<MediaSrtp> RtcConnectionBase::PacketSrtp()
{
    std::lock_guard<std::mutex> lk(m_srtpMutex);
    return m_packetSrtp;
}

// The caller holds m_keyMutex, as both keys are read here. Both sides are checked even if the
// first fails, so one call logs each bad key. The log gives the length, not the key bytes.
bool RtcConnectionBase::KeysUsable(bool local, bool remote, const char* what)
{
    // No session is ever built from the zero default or a short key. With
    // SRTP off no session is used, so a missing one is only noted.
    const TransportLogLevel level = SrtpEnabled() ? TRANS_LOG_ERROR : TRANS_LOG_INFO;
    bool ok = true;
    if (local && (m_localKeyLen != RTC_SRTP_KEY_LEN || KeyAllZero(m_localKey, RTC_SRTP_KEY_LEN))) {
        TRANS_LOG(level, m_extLogInfo) << what << ": local key refused, length " << m_localKeyLen << " of "
                                       << RTC_SRTP_KEY_LEN
                                       << (m_localKeyLen == RTC_SRTP_KEY_LEN ? ", all zero" : "");
        ok = false;
    }
    if (remote && (m_remoteKeyLen != RTC_SRTP_KEY_LEN || KeyAllZero(m_remoteKey, RTC_SRTP_KEY_LEN))) {
        TRANS_LOG(level, m_extLogInfo) << what << ": remote key refused, length " << m_remoteKeyLen << " of "
                                       << RTC_SRTP_KEY_LEN
                                       << (m_remoteKeyLen == RTC_SRTP_KEY_LEN ? ", all zero" : "");
        ok = false;
    }
    return ok;
}

// Builds a session object for the asked directions from the current keys. Returns null if any
// asked direction fails; a failed receive side means the send side is not tried. Takes m_keyMutex
// itself, so the caller must not hold it.
std::shared_ptr<MediaSrtp> RtcConnectionBase::MakeSrtp(uint32_t rtpMode, uint32_t rtcpMode, bool recv, bool send)
{
    RtcSrtpParams params;
    params.rtpEncryptMode = static_cast<RtcSrtpEncryptMode>(rtpMode);
    params.rtcpEncryptMode = static_cast<RtcSrtpEncryptMode>(rtcpMode);
    {
        // The parameter block holds the local key first and the remote key right behind it. The
        // lock keeps a key change from mixing old and new bytes.
        std::lock_guard<std::mutex> lk(m_keyMutex);
        (void)memcpy_s(params.key, sizeof(params.key), m_localKey, RTC_SRTP_KEY_LEN);
        (void)memcpy_s(params.key + RTC_SRTP_KEY_LEN, sizeof(params.key) - RTC_SRTP_KEY_LEN, m_remoteKey,
                       RTC_SRTP_KEY_LEN);
    }
    auto srtp = std::make_shared<MediaSrtp>();
    if (recv && srtp->CreateRecvSrtp(params) != 0) {
        TRANS_LOGE(m_extLogInfo) << "create recv srtp failed";
        srtp.reset();
    } else if (send && srtp->CreateSendSrtp(params) != 0) {
        TRANS_LOGE(m_extLogInfo) << "create send srtp failed";
        srtp.reset();
    }
    (void)memset_s(params.key, sizeof(params.key), 0, sizeof(params.key));
    return srtp;
}

std::shared_ptr<MediaSrtp> RtcConnectionBase::CreateEmptyPacketSrtp()
{
    bool usable;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        usable = KeysUsable(true, true, "create empty packet srtp");
    }
    if (!usable) {
        return nullptr;
    }
    // Modes 1 and 1 are fixed here, whatever the connection's own modes are. CreateConnectionSrtp
    // relies on this when it keeps the heartbeat session over a mode change.
    auto srtp = MakeSrtp(1, 1, true, true);
    if (srtp != nullptr) {
        TRANS_LOGI(m_extLogInfo) << "create empty packet srtp";
    }
    return srtp;
}

std::shared_ptr<MediaSrtp> RtcConnectionBase::CreatePacketSrtp()
{
    bool usable;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        usable = KeysUsable(true, true, "create packet srtp");
    }
    if (!usable) {
        return nullptr;
    }
    auto srtp = MakeSrtp(m_rtpEncryptMode, m_rtcpEncryptMode, true, true);
    if (srtp != nullptr) {
        TRANS_LOGI(m_extLogInfo) << "create packet srtp";
    }
    return srtp;
}

// Builds one direction only, so only that direction's key has to be usable: the local key for
// sending, the remote key for receiving.
std::shared_ptr<MediaSrtp> RtcConnectionBase::CreateRtpSrtp(bool isSend)
{
    bool usable;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        usable = KeysUsable(isSend, !isSend, "create rtp srtp");
    }
    if (!usable) {
        return nullptr;
    }
    auto srtp = MakeSrtp(m_rtpEncryptMode, m_rtcpEncryptMode, !isSend, isSend);
    if (srtp != nullptr) {
        TRANS_LOGI(m_extLogInfo) << "create rtp srtp, isSend:" << isSend;
    }
    return srtp;
}

// Stores the local key and, if it changed, swaps the numbering that belongs to it. The sessions
// are not touched; they follow at the next CreateConnectionSrtp. Returns the RTP encrypt mode
// chosen from the crypto type.
uint32_t RtcConnectionBase::SetLocalCrypto(const TransportCrypto& crypto)
{
    std::lock_guard<std::mutex> lk(m_keyMutex);
    uint8_t before[RTC_SRTP_KEY_LEN];
    std::memcpy(before, m_localKey, sizeof(before));
    const uint32_t beforeLen = m_localKeyLen;
    // memcpy_s refuses a key longer than the buffer. The key is then cleared and its length set to
    // 0, which KeysUsable refuses later.
    const int ret = memcpy_s(m_localKey, sizeof(m_localKey), crypto.key, crypto.keyLength);
    if (ret != 0) {
        (void)memset_s(m_localKey, sizeof(m_localKey), 0, sizeof(m_localKey));
        m_localKeyLen = 0;
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error:" << ret;
    } else {
        m_localKeyLen = crypto.keyLength;
    }
    // Indexes count per key: only a new key may number from 0 again; a key
    // given back goes on where its lines stopped.
    if (beforeLen != m_localKeyLen || std::memcmp(before, m_localKey, sizeof(before)) != 0) {
        std::lock_guard<std::mutex> seqLock(m_sequenceMutex);
        std::lock_guard<std::mutex> leftLock(m_leftMutex);
        // With key A at number 500 for an SSRC, a change to a new key B files 500 under A and
        // starts B at 0; a change back to A goes on at 500. A previous length of 0 means no key
        // was left, so nothing is filed.
        if (LeftKeyLines* left = LeftLines(m_leftKeys, before, beforeLen, beforeLen != 0, m_localKey, m_localKeyLen)) {
            left->nextSequence = std::move(m_nextSequence);
            left->adaptiveNext = std::move(m_adaptiveNext);
        }
        // Cleared outside the branch as well, because the lines must not pass to the new key when
        // nothing was filed.
        m_nextSequence.clear();
        m_adaptiveNext.clear();
        if (LeftKeyLines* back = LeftLines(m_leftKeys, m_localKey, m_localKeyLen, false)) {
            m_nextSequence = std::move(back->nextSequence);
            m_adaptiveNext = std::move(back->adaptiveNext);
            back->nextSequence.clear();
            back->adaptiveNext.clear();
        }
    }
    (void)memset_s(before, sizeof(before), 0, sizeof(before));
    // Type 0 selects mode 2 and every other type mode 1. The RTCP mode is not changed here.
    m_rtpEncryptMode = crypto.type == 0 ? 2 : 1;
    return m_rtpEncryptMode;
}

// No numbering is swapped, because the sequence lines belong to the local key. The receive
// sessions are filed by CreateConnectionSrtp once it sees that the remote key differs.
void RtcConnectionBase::SetRemoteCrypto(const TransportCrypto& crypto)
{
    std::lock_guard<std::mutex> lk(m_keyMutex);
    const int ret = memcpy_s(m_remoteKey, sizeof(m_remoteKey), crypto.key, crypto.keyLength);
    if (ret != 0) {
        (void)memset_s(m_remoteKey, sizeof(m_remoteKey), 0, sizeof(m_remoteKey));
        m_remoteKeyLen = 0;
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error:" << ret;
    } else {
        m_remoteKeyLen = crypto.keyLength;
    }
}

TransportStreamType RtcConnectionBase::GetMediaType(unsigned ssrc)
{
    const uint32_t value = ssrc;
    return m_inner.GetMediaType(value);
}

// Fills the shared scratch buffer and returns the header length: 12 bytes, or 28 with the version
// extension. The caller must hold m_heartMutex and keep it until the scratch has been copied out.
unsigned RtcConnectionBase::BuildHeartRtpHeaderLocked(unsigned ssrc, unsigned short sequence, bool withVersion)
{
    (void)memset_s(m_heartScratch, sizeof(m_heartScratch), 0, sizeof(m_heartScratch));
    // RTP version 2 without padding, extension or contributing sources. AddTransportVersion sets
    // the extension bit itself.
    m_heartScratch[0] = 0x80;
    m_heartScratch[1] = RTC_HEARTBEAT_PAYLOAD_TYPE;
    HeartWriteU16(m_heartScratch + 2, sequence);
    HeartWriteU32(m_heartScratch + 4, static_cast<uint32_t>(StreamCarrierCommon::GetCurTime()));
    HeartWriteU32(m_heartScratch + 8, ssrc);
    unsigned length = 12;
    if (withVersion) {
        length += AddTransportVersion(m_heartScratch, 12);
    }
    return length;
}

unsigned RtcConnectionBase::BuildHeartRtpHeader(unsigned ssrc, unsigned short& sequence, bool withVersion)
{
    std::lock_guard<std::mutex> lk(m_heartMutex);
    return BuildHeartRtpHeaderLocked(ssrc, sequence, withVersion);
}

// Writes a 16-byte header extension at the given position and returns its size, or 0 with the
// packet's extension bit cleared. The packet needs 16 bytes of room there, zeroed beforehand,
// because the last padding byte is not written.
unsigned RtcConnectionBase::AddTransportVersion(unsigned char* packet, unsigned position)
{
    if (packet == nullptr) {
        return 0;
    }
    packet[0] |= 0x10;
    packet[position] = 0x01;
    packet[position + 1] = 0x00;
    packet[position + 4] = RTC_TRANSPORT_VERSION_ID;
    packet[position + 5] = 9;
    if (memcpy_s(packet + position + 6, 9, g_transportVersion, 9) == 0) {
        // The element takes 2 + 9 = 11 bytes, padded to 12, so the length field says 3 words; with
        // the 4-byte extension header that makes 16.
        packet[position + 2] = 0x00;
        packet[position + 3] = 0x03;
        return 16;
    }
    // Without the text the extension must not be announced, so the bit and the six bytes written
    // so far are taken back.
    packet[0] &= static_cast<unsigned char>(~0x10);
    if (memset_s(packet + position, 6, 0, 6) != 0) {
        TRANS_LOGE(m_extLogInfo) << "memset err";
    }
    return 0;
}

// Reads the version text from an extension that starts right after the 12-byte fixed header. Text
// is appended to what the caller passes in, so the string should be empty beforehand. Returns true
// once a version element was read, even if the walk stops early after it.
bool RtcConnectionBase::ParseTramsportVersion(const unsigned char* packet, unsigned length, std::string& version)
{
    if (packet == nullptr || length < 16 || (packet[0] & 0x10) == 0 || packet[12] != 0x01 || packet[13] != 0x00) {
        return false;
    }
    const unsigned words = (static_cast<unsigned>(packet[14]) << 8) | packet[15];
    if (words == 0) {
        return false;
    }
    bool found = false;
    long remaining = 4L * words;
    unsigned pos = 16;
    // An element needs at least an id and a length byte. For the extension built here, 12 bytes
    // less 11 leave 1, the padding, and the loop ends.
    while (remaining > 1) {
        if (pos + 2 > length) {
            break;
        }
        const unsigned char id = packet[pos];
        const unsigned elementLen = packet[pos + 1];
        if (pos + 2 + elementLen > length) {
            break;  // it would reach past the packet
        }
        if (id == RTC_TRANSPORT_VERSION_ID) {
            char text[128] = {};
            // One byte is kept for the terminator that append relies on, so at most 127 characters
            // are taken. A zero byte inside the element ends the text early.
            if (elementLen > sizeof(text) - 1) {
                break;
            }
            std::memcpy(text, packet + pos + 2, elementLen);
            version.append(text);
            found = true;
        }
        pos += 2 + elementLen;
        remaining -= static_cast<long>(2 + elementLen);
    }
    return found;
}

// Builds an unprotected heartbeat: RTP header, one length byte, then the 30-byte marker. That
// makes 43 bytes, or 59 with the version. Returns the length or -1.
int RtcConnectionBase::GetHeartBeartRTPPacket(unsigned ssrc, unsigned short& sequence, char* out, int outCapacity,
                                              int& outLength, bool withVersion)
{
    std::lock_guard<std::mutex> lk(m_heartMutex);
    unsigned char marker[RTC_CLIENT_ID_LEN];
    {
        std::lock_guard<std::mutex> idLock(g_clientIdMutex);
        int ret = memset_s(ParlivoClientID, sizeof(ParlivoClientID), 0, sizeof(ParlivoClientID));
        if (ret != 0) {
            TRANS_LOGE(m_extLogInfo) << "memset_s error:" << ret;
            return -1;
        }
        ret = memcpy_s(ParlivoClientID, sizeof(ParlivoClientID), g_clientID, RTC_CLIENT_ID_LEN);
        if (ret != 0) {
            TRANS_LOGE(m_extLogInfo) << "memcpy_s error:" << ret;
            return -1;
        }
        // Copied while the lock is held, because another connection's build may blank the shared
        // array as soon as it is released.
        std::memcpy(marker, ParlivoClientID, sizeof(marker));
    }
    // The Locked variant is needed here: m_heartMutex is already held and a std::mutex cannot be
    // taken twice by one thread.
    unsigned length = BuildHeartRtpHeaderLocked(ssrc, sequence, withVersion);
    m_heartScratch[length] = RTC_CLIENT_ID_LEN;
    std::memcpy(m_heartScratch + length + 1, marker, sizeof(marker));
    outLength = static_cast<int>(length + 1 + RTC_CLIENT_ID_LEN);
    if (out == nullptr || outCapacity < 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error:" << -1;
        return -1;
    }
    // Fails if the caller's capacity is below outLength, which is already set and so tells the
    // size needed.
    const int ret = memcpy_s(out, static_cast<size_t>(outCapacity), m_heartScratch, static_cast<size_t>(outLength));
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error:" << ret;
        return -1;
    }
    return outLength;
}

// Sends one packet, protected when SRTP is on, and returns 1 if m_inner took it, otherwise 0. The
// sequence number is noted before the send, so it is recorded even if protection or sending then
// fails.
int RtcConnectionBase::SendData(unsigned ssrc, const TransportSockType& type, unsigned char* data, unsigned length,
                                bool flag)
{
    const uint32_t count = m_sendCounter.fetch_add(1, std::memory_order_relaxed);
    if (count % 1000 == 0) {
        TRANS_LOGI(m_extLogInfo) << "send packet, ssrc:" << ssrc << ", type:" << static_cast<int32_t>(type);
        // Starting again at 1 rather than 0 makes the next line come after another 1000 packets
        // instead of on the very next one.
        m_sendCounter.store(1, std::memory_order_relaxed);
    }
    // Four bytes are the least that can be read below, as the sequence number sits in bytes 2 and
    // 3.
    if (data == nullptr || length < 4) {
        return 0;
    }
    // The odd socket types from 1 to 7 carry RTCP. It has no RTP sequence number, so SetReqNum is
    // skipped for it.
    const bool rtcp = type == 1 || type == 3 || type == 5 || type == 7;
    const MEDIA_PACK_TYPE kind = rtcp ? MEDIA_PACK_RTCP : MEDIA_PACK_RTP;
    if (!rtcp) {
        SetReqNum(ssrc, static_cast<unsigned short>((data[2] << 8) | data[3]), flag);
    }
    if (!SrtpEnabled()) {
        return m_inner.SendRawData(type, data, length) ? 1 : 0;
    }
    std::shared_ptr<MediaSrtp> srtp = GetMediaSrtp(kind, true, ssrc);
    if (srtp == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "create srtp err! ssrc " << ssrc;
        return 0;
    }
    // The caller's buffer has no room promised behind the packet for the tag:
    // protect a copy.
    alignas(4) unsigned char buffer[RTP_PROTECT_MAX_PACKET + RTC_SRTP_BUFFER_ROOM];
    // Checked before the copy, so the packet fits the stack buffer and RTC_SRTP_BUFFER_ROOM stays
    // free behind it.
    if (length > RTP_PROTECT_MAX_PACKET) {
        TRANS_LOGE(m_extLogInfo) << "srtp protect failed, len " << length;
        return 0;
    }
    std::memcpy(buffer, data, length);
    int32_t len = static_cast<int32_t>(length);
    // The length goes in as the plain size and comes back as the protected size, which is what
    // must be sent.
    if (srtp->Protect(kind, buffer, &len) != 0) {
        TRANS_LOGE(m_extLogInfo) << "srtp protect failed";
        return 0;
    }
    return m_inner.SendRawData(type, buffer, static_cast<uint32_t>(len)) ? 1 : 0;
}

// Reading and advancing happen under one lock, so two senders never get the same number. An SSRC
// not seen before starts at 0, and its new map entry is what SendSequenceUsed looks for.
uint16_t RtcConnectionBase::TakeSendSequence(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lk(m_sequenceMutex);
    uint16_t& next = m_nextSequence[ssrc];
    const uint16_t taken = next;
    // A 16-bit wrap goes on in the roll-over counter of the SSRC's session.
    next = static_cast<uint16_t>(taken + 1);
    return taken;
}

bool RtcConnectionBase::SendSequenceUsed(uint32_t ssrc) const
{
    std::lock_guard<std::mutex> lk(m_sequenceMutex);
    return m_nextSequence.count(ssrc) != 0;
}

// Records the highest extended index, roll-over count and 16-bit number together, reached by an
// SSRC under the modes of the current sessions. Modes are part of the map key because each mode
// pair has its own session and so its own index.
void RtcConnectionBase::NoteAdaptiveSequence(uint32_t ssrc, uint16_t seq)
{
    uint64_t modes;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        modes = static_cast<uint64_t>(m_sessionRtpMode) << 32 | m_sessionRtcpMode;
    }
    std::lock_guard<std::mutex> lk(m_sequenceMutex);
    const auto key = std::make_pair(modes, ssrc);
    auto it = m_adaptiveNext.find(key);
    if (it == m_adaptiveNext.end()) {
        m_adaptiveNext.emplace(key, seq);  // a new session stream's index is its first number
        return;
    }
    // The index the session's stream gave the number, guessed as libsrtp
    // guesses it; a resend of an older number leaves the line where it is.
    const uint64_t highest = it->second;
    uint64_t index = seq;
    // Near the start no earlier roll-over can exist, so the number is taken as it is. This also
    // keeps roc - 1 from going below zero: past this test, a small local part means roc is at
    // least 1.
    if (highest > kSeqMedian) {
        const uint64_t roc = highest >> 16;
        const uint32_t local = static_cast<uint32_t>(highest & 0xFFFF);
        uint64_t guessRoc = roc;
        if (local < kSeqMedian) {
            if (seq > local && seq - local > kSeqMedian) {
                // A late packet from before the wrap: with highest 65538, number 65534 belongs to
                // roll-over 0 and gives index 65534, which is lower and changes nothing.
                guessRoc = roc - 1;
            }
        } else if (local - kSeqMedian > seq) {
            // The number has wrapped: with highest 65534, number 2 gives index 65538 and the line
            // moves on.
            guessRoc = roc + 1;
        }
        index = guessRoc << 16 | seq;
    }
    if (index > highest) {
        it->second = index;
    }
}

// Gives the number after the highest one noted under the current session modes. Returns false and
// leaves next alone if none was noted.
bool RtcConnectionBase::NextAdaptiveSequence(uint32_t ssrc, uint16_t& next) const
{
    uint64_t modes;
    {
        std::lock_guard<std::mutex> lk(m_keyMutex);
        modes = static_cast<uint64_t>(m_sessionRtpMode) << 32 | m_sessionRtcpMode;
    }
    std::lock_guard<std::mutex> lk(m_sequenceMutex);
    auto it = m_adaptiveNext.find(std::make_pair(modes, ssrc));
    if (it == m_adaptiveNext.end()) {
        return false;
    }
    // The cast drops the roll-over part: index 65535 gives 0, and index 65538 gives 3.
    next = static_cast<uint16_t>(it->second + 1);
    return true;
}

bool RtcConnectionBase::AdaptiveSequenceUsed(uint32_t ssrc) const
{
    std::lock_guard<std::mutex> lk(m_sequenceMutex);
    // The map is ordered by modes first, so finding an SSRC under any modes needs a walk over all
    // entries.
    for (const auto& kv : m_adaptiveNext) {
        if (kv.first.second == ssrc) {
            return true;
        }
    }
    return false;
}

// Asks the same of a local key left earlier, without making it current. The result is also false
// for a key no longer in the list, which LocalKeyForgotten can tell apart.
bool RtcConnectionBase::AdaptiveSequenceUsedUnderLeftKey(const TransportCrypto& key, uint32_t ssrc) const
{
    std::lock_guard<std::mutex> leftLock(m_leftMutex);
    for (const LeftKeyLines& l : m_leftKeys) {
        if (l.key.size() == key.keyLength && std::equal(l.key.begin(), l.key.end(), key.key)) {
            for (const auto& kv : l.adaptiveNext) {
                if (kv.first.second == ssrc) {
                    return true;
                }
            }
            // There is one entry per key, so no later entry can match.
            return false;
        }
    }
    return false;
}

bool RtcConnectionBase::LocalKeyIs(const TransportCrypto& crypto) const
{
    std::lock_guard<std::mutex> lk(m_keyMutex);
    // The length is bounded before the compare, so memcmp stays inside the stored key.
    return crypto.keyLength == m_localKeyLen && m_localKeyLen <= sizeof(m_localKey) &&
           std::memcmp(crypto.key, m_localKey, m_localKeyLen) == 0;
}

bool RtcConnectionBase::RemoteKeyIs(const TransportCrypto& crypto) const
{
    std::lock_guard<std::mutex> lk(m_keyMutex);
    return crypto.keyLength == m_remoteKeyLen && m_remoteKeyLen <= sizeof(m_remoteKey) &&
           std::memcmp(crypto.key, m_remoteKey, m_remoteKeyLen) == 0;
}

// Files the packet number the QUIC line stopped at under the current local key and returns where
// the line of the next key goes on, 0 for a key without one. It must run before SetLocalCrypto
// stores the next key, because m_localKey is taken as the key being left.
uint64_t RtcConnectionBase::SwapQuicPacketLine(const TransportCrypto& next, uint64_t stoppedAt)
{
    std::lock_guard<std::mutex> lk(m_keyMutex);
    std::lock_guard<std::mutex> leftLock(m_leftMutex);
    if (LeftKeyLines* left = LeftLines(m_leftKeys, m_localKey, m_localKeyLen, true, next.key, next.keyLength)) {
        // The filed number never goes back: if 900 is stored and 850 comes in, 900 stays, so no
        // packet number is given out twice under one key.
        left->quicNext = std::max(left->quicNext, stoppedAt);
    }
    if (next.keyLength > RTC_SRTP_KEY_LEN) {
        return 0;
    }
    LeftKeyLines* back = LeftLines(m_leftKeys, next.key, next.keyLength, false);
    return back != nullptr ? back->quicNext : 0;
}

uint16_t RtcConnectionBase::PeekSendSequence(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lk(m_sequenceMutex);
    // A lookup with find adds no entry, so peeking does not make SendSequenceUsed true.
    auto it = m_nextSequence.find(ssrc);
    return it == m_nextSequence.end() ? 0 : it->second;
}

// Numbers, builds, protects and sends one heartbeat; returns 0 or -1. With echoTime it becomes an
// answer carrying the asker's time. A failure after the number was taken leaves a gap in the
// sequence, and the number is not used again.
int RtcConnectionBase::SendHeartbeat(uint32_t ssrc, bool needVersion, const uint32_t* echoTime, const char* logPrefix)
{
    // Held from taking the number to the send, so concurrent heartbeats of this connection leave
    // in sequence order.
    std::lock_guard<std::mutex> lk(m_heartSendMutex);
    const char* prefix = logPrefix != nullptr ? logPrefix : "";
    unsigned short seq = TakeSendSequence(ssrc);
    TRANS_LOGD(m_extLogInfo) << "empty packet ssrc is " << ssrc << ", needVersion " << needVersion;
    alignas(4) char buffer[RTC_HEARTBEAT_SCRATCH_LEN + RTC_SRTP_BUFFER_ROOM] = {};
    int len = 0;
    // The capacity passed leaves out RTC_SRTP_BUFFER_ROOM, which stays free for the bytes Protect
    // adds.
    if (GetHeartBeartRTPPacket(ssrc, seq, buffer, RTC_HEARTBEAT_SCRATCH_LEN, len, needVersion) < 0) {
        TRANS_LOGE(m_extLogInfo) << prefix << "create heart packet failed";
        return -1;
    }
    // The echo has to be written before Protect, since SRTP authenticates the header too. The
    // timestamp always carries it; the short form repeats it over part of the marker, which
    // HasHeartbeatForm leaves out of its compare.
    if (echoTime != nullptr) {
        unsigned char* p = reinterpret_cast<unsigned char*>(buffer);
        p[1] |= RTC_HEARTBEAT_ANSWER_BIT;
        HeartWriteU32(p + 4, *echoTime);
        if (static_cast<uint32_t>(len) == RTC_HEARTBEAT_LEN) {
            HeartWriteU32(p + RTC_HEARTBEAT_ECHO_OFFSET, *echoTime);
        }
    }
    if (SrtpEnabled()) {
        std::shared_ptr<MediaSrtp> srtp = EmptyPacketSrtp();
        if (srtp == nullptr) {
            // SRTP is on but has no session: never in clear.
            TRANS_LOGE(m_extLogInfo) << prefix << "heartbeat packet has no srtp session, not sent";
            return -1;
        }
        TRANS_LOGD(m_extLogInfo) << "heartbeat packet use srtp begin";
        int32_t length = len;
        if (srtp->Protect(MEDIA_PACK_RTP, buffer, &length) != 0) {
            TRANS_LOGE(m_extLogInfo) << prefix << "failed protect empty packet data";
            return -1;
        }
        len = length;
    } else {
        TRANS_LOGE(m_extLogInfo) << "heartbeat packet not use srtp ,must check it ,m_enableSrtp:" << SrtpEnabled();
    }
    const TransportSockType kind = TRANSPORT_SOCK_HEARTBEAT;
    if (!m_inner.SendRawData(kind, reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(len))) {
        TRANS_LOGE(m_extLogInfo) << prefix << "failed send rtp data";
        return -1;
    }
    // One line per thousand numbers, first at sequence 999.
    if ((static_cast<uint32_t>(seq) + 1) % 1000 == 0) {
        TRANS_LOGI(m_extLogInfo) << prefix << "send empty packet";
    }
    return 0;
}

// Recognises a plain heartbeat by its exact length, RTP version 2, payload type and marker. The
// length test comes first and keeps the reads below inside the packet.
bool RtcConnectionBase::HasHeartbeatForm(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || (length != RTC_HEARTBEAT_LEN && length != RTC_HEARTBEAT_VERSION_LEN)) {
        return false;
    }
    if ((data[0] & 0xC0) != 0x80 || (data[1] & 0x7F) != RTC_HEARTBEAT_PAYLOAD_TYPE) {
        return false;
    }
    // The marker's first bytes may hold an answer's echo.
    const uint8_t* marker = data + length - RTC_CLIENT_ID_LEN;
    // Counts the marker bytes up to the end of the echo in the short form. If the echo began at
    // the first marker byte, this would be 4 and the other 26 bytes would be compared.
    constexpr uint32_t kEchoSpan = RTC_HEARTBEAT_ECHO_OFFSET + 4 - (RTC_HEARTBEAT_LEN - RTC_CLIENT_ID_LEN);
    // The compare uses the constant g_clientID, not the exported copy, which another thread may be
    // refilling.
    return marker[-1] == RTC_CLIENT_ID_LEN &&
           std::memcmp(marker + kEchoSpan, g_clientID + kEchoSpan, RTC_CLIENT_ID_LEN - kEchoSpan) == 0;
}

// Decides whether a received heartbeat may be used. With SRTP on, a protected packet is
// unprotected in place and length shrinks to the plain size; on a refusal length keeps its value.
RtcHeartbeatVerdict RtcConnectionBase::CheckHeartbeat(uint8_t* data, uint32_t& length, bool plain)
{
    if (data == nullptr || length < 12) {
        return RTC_HEARTBEAT_BAD_FORM;
    }
    if (!SrtpEnabled()) {
        if (!HasHeartbeatForm(data, length)) {
            return RTC_HEARTBEAT_BAD_FORM;
        }
    } else if (!plain) {
        std::shared_ptr<MediaSrtp> srtp = EmptyPacketSrtp();
        if (srtp == nullptr) {
            return RTC_HEARTBEAT_UNPROTECT;
        }
        int32_t len = static_cast<int32_t>(length);
        srtp_err_status_t status = srtp_err_status_ok;
        if (srtp->Unprotect(MEDIA_PACK_RTP, data, &len, &status) != 0) {
            // Both replay results of libsrtp, a number already seen and one too old for the
            // window, are reported apart from other unprotect failures.
            return (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old)
                       ? RTC_HEARTBEAT_REPLAY
                       : RTC_HEARTBEAT_UNPROTECT;
        }
        length = static_cast<uint32_t>(len);
    }
    return RTC_HEARTBEAT_ACCEPTED;
}

RtcHeartbeatVerdict RtcConnectionBase::AcceptHeartbeat(uint32_t ssrc, uint8_t* data, uint32_t& length, bool plain)
{
    const RtcHeartbeatVerdict verdict = CheckHeartbeat(data, length, plain);
    if (verdict == RTC_HEARTBEAT_ACCEPTED) {
        // Runs only for an accepted packet, and after CheckHeartbeat has updated length, so the
        // handler gets the size without the SRTP tag.
        OnAcceptedHeartbeat(ssrc, data, length);
    }
    return verdict;
}
