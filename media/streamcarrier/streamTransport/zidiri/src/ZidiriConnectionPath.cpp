/*
 * Links a connection's stream maps to the audio streams that run in zidiri mode: two periodic
 * entry points drive them, and a third offers them received packets. All of them pick streams
 * through the same filter. An RTP packet goes to the one receiving stream with its SSRC, while
 * RTCP goes to the first sending stream and, for sender reports, to the receiving ones too. The
 * callback unprotects a packet only once a taker is known. The drop counter is the only state kept
 * here.
 */
#include "zidiri/src/ZidiriConnectionPath.h"

#include <atomic>

#include "queltoAdapter/QueltoAudioStream.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

namespace streamCarrier {

namespace {

constexpr uint32_t kPathRtpHeaderLen = 12;
constexpr uint8_t kPathSenderReport = 200;

std::atomic<uint64_t> g_pathUnprotectDrops{0};

// Gives null unless the stream has type 1 and is in zidiri mode. The cast can yield null as well,
// so callers test the result.
std::shared_ptr<QueltoAudioStream> AsZidiriAudio(const std::shared_ptr<QueltoStreamBase>& s)
{
    if (!s || s->GetStreamType() != 1 || !s->IsZidiriMode()) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<QueltoAudioStream>(s);
}

std::shared_ptr<QueltoAudioStream> FirstZidiriAudio(ThreadSafeStreamMap& streams)
{
    for (const auto& s : streams.GetAll()) {
        if (auto a = AsZidiriAudio(s)) {
            return a;
        }
    }
    return nullptr;
}

// One line for the first drop and then every 100th.
void CountDrop(MEDIA_PACK_TYPE type, uint32_t length)
{
    // fetch_add returns the old value, so adding 1 gives this drop its own number even when
    // several threads count at once.
    const uint64_t n = g_pathUnprotectDrops.fetch_add(1) + 1;
    if (n == 1 || n % 100 == 0) {
        TRANS_LOGE(ExtLogInfo()) << "#Quick-socket: zidiri unprotect failed, type:" << static_cast<int32_t>(type)
                                 << " len:" << length << " dropped:" << n;
    }
}

}  // namespace

uint64_t ZidiriUnprotectDropCount() { return g_pathUnprotectDrops.load(); }

void ProcessZidiriStream(ThreadSafeStreamMap& sendStreams, ThreadSafeStreamMap& recvStreams)
{
    if (auto up = FirstZidiriAudio(sendStreams)) {
        (void)up->ProcessUpFrame();
    }
    for (const auto& s : recvStreams.GetAll()) {
        if (auto down = AsZidiriAudio(s)) {
            (void)down->ProcessDownRtcpFrame();
        }
    }
}

void ProcessZidiriDownStreams(ThreadSafeStreamMap& recvStreams)
{
    for (const auto& s : recvStreams.GetAll()) {
        if (auto down = AsZidiriAudio(s)) {
            (void)down->ProcessDownFrame();
        }
    }
}

int32_t RecvZidiriPacket(IStreamCarrierConnectionCallback* connCallback, ThreadSafeStreamMap& sendStreams,
                         ThreadSafeStreamMap& recvStreams, uint8_t* data, uint32_t length)
{
    if (connCallback == nullptr) {
        TRANS_LOGE(ExtLogInfo()) << " m_connCallback null";
        return -1;
    }
    if (data == nullptr || length < 2) {
        return -1;
    }
    const uint8_t pt = data[1];
    // Second bytes 192 to 223 count as RTCP. A sender report has 200 (0xC8), which masks to 0xC0;
    // RTP with the marker set and payload type 112 has 0xF0, which masks to 0xE0 and takes this
    // branch.
    if ((pt & 0xE0) != 0xC0) {
        if (length < kPathRtpHeaderLen) {
            return -1;
        }
        const uint32_t ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
                              static_cast<uint32_t>(data[10]) << 8 | data[11];
        auto down = AsZidiriAudio(recvStreams.GetValueIfExist(ssrc));
        if (!down) {
            return -1;
        }
        unsigned len = length;
        if (connCallback->OnUnProtectSrtpFrame(MEDIA_PACK_RTP, data, len) != 0) {
            CountDrop(MEDIA_PACK_RTP, length);
            return 0;
        }
        (void)down->RecvZidiriFrame(MEDIA_PACK_RTP, data, len);
        return 0;
    }
    // The taking streams are found first: a packet nobody takes goes on to the
    // media engine as it came.
    auto up = FirstZidiriAudio(sendStreams);
    std::vector<std::shared_ptr<QueltoAudioStream>> downs;
    // For other RTCP types downs stays empty, so the sending stream alone decides whether the
    // packet is taken.
    if (pt == kPathSenderReport) {
        for (const auto& s : recvStreams.GetAll()) {
            if (auto d = AsZidiriAudio(s)) {
                downs.push_back(d);
            }
        }
    }
    if (!up && downs.empty()) {
        return -1;
    }
    unsigned len = length;
    // Unprotected once for all takers, which then read the same buffer; doing it per stream would
    // run it on data already unprotected.
    if (connCallback->OnUnProtectSrtpFrame(MEDIA_PACK_RTCP, data, len) != 0) {
        CountDrop(MEDIA_PACK_RTCP, length);
        return 0;
    }
    if (up) {
        (void)up->RecvZidiriFrame(MEDIA_PACK_RTCP, data, len);
    }
    for (const auto& d : downs) {
        (void)d->RecvZidiriFrame(MEDIA_PACK_RTCP, data, len);
    }
    return 0;
}

}  // namespace streamCarrier
