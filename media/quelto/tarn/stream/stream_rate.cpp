// A stream's send-rate accounting and its part in the connection's
// bandwidth distribution: how much it needs at its bounds, and how a granted
// share splits into encoder, redundancy, retransmission and header rates.
#include <algorithm>
#include <cmath>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "nack/nack_response.h"
#include "stream/tarn_stream.h"

namespace tarn {

namespace {
// Both limits are compared with a strict greater-than, so a window closes after 1000 ms at the
// earliest and the queue is polled after 20 ms at the earliest.
constexpr uint64_t kRateWindowMs = 999;
constexpr uint64_t kQueuePollMs = 19;

uint32_t Trunc(float v)
{
    // Converting a negative float to an unsigned integer is undefined, so anything at or below
    // zero becomes 0 first. Fractions are dropped: 3.9 gives 3.
    return v <= 0.0f ? 0u : static_cast<uint32_t>(v);
}
}  // namespace

// Touches the totals, the window and the frame set without locking; UpdateSendStatistics calls it
// with m_sendStatsLock held. A type that is neither ARQ nor FEC is counted as media.
void TarnStreamImpl::RecordSendInfo(RtpPacket& packet, uint32_t type)
{
    // Whatever is not payload counts as header. The comparison keeps the unsigned subtraction from
    // wrapping when payloadLen exceeds length.
    const uint64_t header = packet.length > packet.payloadLen ? packet.length - packet.payloadLen : 0;
    ++m_totalPackets;
    m_totalBytes += packet.length;
    m_totalPayload += packet.payloadLen;
    ++m_window.packets;
    m_window.bytes += packet.length;
    m_window.payload += packet.payloadLen;
    switch (type) {
        case kCountArq:
            m_window.arqPayload += packet.payloadLen;
            m_window.arqHeader += header;
            break;
        case kCountFec:
            m_window.fecPayload += packet.payloadLen;
            m_window.fecHeader += header;
            break;
        default:
            m_window.mediaPayload += packet.payloadLen;
            m_window.mediaHeader += header;
            break;
    }
    // Frames are counted by distinct timestamps, so several packets carrying the same stamp add a
    // single entry to the window's frame set.
    const uint16_t stamp = static_cast<uint16_t>(packet.timestamp & 0xFFFF);
    // Newest first: a frame's packets come together.
    if (std::find(m_frameSet.rbegin(), m_frameSet.rend(), stamp) == m_frameSet.rend()) {
        m_frameSet.push_back(stamp);
    }
}

// Counts one sent packet and closes the rate window when it is old enough. No timer drives this:
// when sending stops, m_rates keeps the last window's figures until another packet arrives.
void TarnStreamImpl::UpdateSendStatistics(RtpPacket& packet, uint32_t type, uint64_t nowMs)
{
    bool poll = false;
    {
        CriticalSectionScoped guard(m_sendStatsLock);
        m_started.store(true);
        if (m_window.start == 0) {
            m_window.start = nowMs;
        }
        RecordSendInfo(packet, type);
        // Only the decision to poll is made under the lock. Storing the time here keeps a second
        // sender from polling within the same interval.
        if (m_connection != nullptr && Events() != nullptr && nowMs - m_lastQueuePoll > kQueuePollMs) {
            m_lastQueuePoll = nowMs;
            poll = true;
        }
        const uint64_t elapsed = nowMs - m_window.start;
        if (elapsed > kRateWindowMs) {
            StreamSendRates& r = m_rates;
            // Bytes times 8 over milliseconds is kbit/s: 125000 bytes in 1000 ms give 1000.
            // Packets and frames are scaled by 1000 instead, which gives a count per second.
            r.sendBitrate = static_cast<uint32_t>(m_window.bytes * 8 / elapsed);
            r.sendPayloadRate = static_cast<uint32_t>(m_window.payload * 8 / elapsed);
            r.packetRate = static_cast<uint32_t>(m_window.packets * 1000 / elapsed);
            r.rtpBitrate = static_cast<uint32_t>(m_window.mediaPayload * 8 / elapsed);
            r.fecBitrate = static_cast<uint32_t>(m_window.fecPayload * 8 / elapsed);
            r.arqBitrate = static_cast<uint32_t>(m_window.arqPayload * 8 / elapsed);
            r.rtpHeadBitrate = static_cast<uint32_t>(m_window.mediaHeader * 8 / elapsed);
            r.fecHeadBitrate = static_cast<uint32_t>(m_window.fecHeader * 8 / elapsed);
            r.arqHeadBitrate = static_cast<uint32_t>(m_window.arqHeader * 8 / elapsed);
            TARN_LOG_ID(kTraceInfo, m_packetId,
                        "rtpBitrate %u, rtpHeadBitrate %u, arqBitrate %u, arqHeadBitrate %u, fecBitrate %u, "
                        "fecHeadBitrate %u, sendPayloadRate %u, sendbitrate %u, packetRate %u, inputframeRate %u",
                        r.rtpBitrate, r.rtpHeadBitrate, r.arqBitrate, r.arqHeadBitrate, r.fecBitrate,
                        r.fecHeadBitrate, r.sendPayloadRate, r.sendBitrate, r.packetRate, m_frameRate);
            r.frameRate = static_cast<uint32_t>(m_frameSet.size() * 1000 / elapsed);
            m_frameSet.clear();
            const uint64_t start = nowMs;
            // The packet that closes the window was already counted in it, so the new window
            // starts empty at the current time. Leaving start at 0 would delay it until the next
            // packet.
            m_window = SendWindow();
            m_window.start = start;
        }
    }
    // The queue is read and the caller told outside the statistics lock.
    if (poll) {
        const uint64_t queued = m_connection->GetByteSize(m_sendSsrc);
        bool changed = false;
        {
            // The lock is taken again just to compare and store the size. An unchanged queue
            // causes no callback, however often it is polled.
            CriticalSectionScoped guard(m_sendStatsLock);
            if (queued != m_lastQueuedBytes) {
                m_lastQueuedBytes = queued;
                changed = true;
            }
        }
        const std::shared_ptr<StreamNotifyCallback> events = Events();
        if (changed && events != nullptr) {
            events->NotifySendDataCachedSize(m_packetId.streamId, queued);
        }
    }
}

// Returns a copy, so the caller's figures all come from one window. EstimateBWBorder calls this
// while already holding the same lock, so the lock has to be re-entrant.
StreamSendRates TarnStreamImpl::GetSendRates()
{
    CriticalSectionScoped guard(m_sendStatsLock);
    return m_rates;
}

// The values last until the next window closes in UpdateSendStatistics and overwrites them.
void TarnStreamImpl::SetSendRatesForTest(const StreamSendRates& rates)
{
    CriticalSectionScoped guard(m_sendStatsLock);
    m_rates = rates;
}

// Estimates the fraction of packets still lost after redundancy has repaired some. Both inputs are
// percentages: loss 30 with redundancy 30 gives repaired = 0.7 * 0.3 / 3 = 0.07, so 0.23 remains.
float TarnStreamImpl::ResidualLoss(float lossPercent, uint32_t redRate)
{
    const double l = static_cast<double>(lossPercent) / 100.0;
    const double r = static_cast<double>(redRate) / 100.0;
    const double repaired = (1.0 - l) * r / 3.0;
    double residual;
    // When repair covers the loss to within 0.1, the estimate stays at 0.1 instead of falling
    // towards zero, and the final min caps it at the raw loss. With redundancy 30, loss 12 gives
    // 0.1 and loss 5 gives 0.05.
    if (l >= repaired + 0.1) {
        residual = l - repaired;
    } else {
        residual = l > 0.0 ? 0.1 : 0.0;
    }
    return static_cast<float>(std::min(l, residual));
}

// Turns the two percentages into the fractions that the rate formulas expect; redRate 20 becomes a
// redundancy of 0.2.
void TarnStreamImpl::AdjustLostAndRedrate(float lossPercent, uint32_t redRate, float& residual,
                                          float& redundancy) const
{
    residual = ResidualLoss(lossPercent, redRate);
    redundancy = static_cast<float>(redRate) / 100.0f;
}

// Takes the larger of two allowances for retransmission, one from the expected loss and one from
// the measured ARQ rate. For x 1000, loss 0.1 and ARQ 50 these are 1111 and 1050, so 1111 is
// returned. loss is a fraction and must stay below 1.
uint32_t TarnStreamImpl::AddArqBitrate(uint32_t x, float loss) const
{
    const float a = static_cast<float>(x) / (1.0f - loss);
    const float b = static_cast<float>(x) + static_cast<float>(m_rates.arqBitrate);
    return Trunc(std::max(a, b));
}

// Returns the measured header rate in kbit/s and, through headRatio, its share of the whole send
// rate. Sending 1000 with 900 of payload gives 100 and 0.1. Like the other const helpers that read
// m_rates directly, it takes no lock and relies on the caller holding m_sendStatsLock.
uint32_t TarnStreamImpl::CalcHeadRate(float& headRatio) const
{
    const StreamSendRates& r = m_rates;
    // These defaults stand until a window has measured both rates and found them different. The
    // returned header rate is 0 when the two are equal.
    headRatio = m_streamType == 0 ? 0.05f : 0.23f;
    if (r.sendBitrate != 0 && r.sendPayloadRate != 0 && r.sendBitrate != r.sendPayloadRate) {
        headRatio = static_cast<float>(r.sendBitrate - std::min(r.sendBitrate, r.sendPayloadRate)) /
                    static_cast<float>(r.sendBitrate);
    }
    return r.sendBitrate > r.sendPayloadRate ? r.sendBitrate - r.sendPayloadRate : 0;
}

// Relates media headers to media payload, not to the total as CalcHeadRate does: 50 of headers on
// 1000 of payload give 0.05.
float TarnStreamImpl::RtpHeadRatio(bool forBorder) const
{
    const StreamSendRates& r = m_rates;
    if (r.rtpHeadBitrate != 0 && r.rtpBitrate != 0) {
        return static_cast<float>(r.rtpHeadBitrate) / static_cast<float>(r.rtpBitrate);
    }
    // Without a measurement, the border estimate assumes heavier headers for a non-zero stream
    // type, while the distribution uses 0.05 for all types.
    if (forBorder && m_streamType != 0) {
        return 0.30f;
    }
    return 0.05f;
}

// Selects the formulas that treat headers as a fixed amount in kbit/s instead of a proportion.
// CalcNeedBr and the distribution must agree on this choice, since one reverses the other. A
// measured media rate of 0 counts as low for type 1, and for other types when the minimum is above
// 0.
bool TarnStreamImpl::LowRateMode() const
{
    return (m_streamType == 1 && m_rates.rtpBitrate < 400) || m_rates.rtpBitrate < m_minBitrate;
}

uint32_t TarnStreamImpl::FecRedRate() const
{
    // Callers may already hold both locks, and taking this one again is fine only because it is
    // re-entrant. Where both are needed, m_sendPathLock is taken before m_sendStatsLock; new code
    // must keep that order to avoid a deadlock.
    CriticalSectionScoped send(m_sendPathLock);
    const std::shared_ptr<FecEncBase> enc = FecEnc();
    // With no encoder the rates are planned as if there were no redundancy.
    if (enc == nullptr) {
        return 0;
    }
#if defined(TARN_BUILD_CARRIER)
    return enc->GetNeedRedrate();
#else
    return enc->GetRedrate();
#endif
}

// Works out the total share needed for the encoder to run at its minimum and at its maximum,
// adding redundancy, retransmission and headers on top. It is the distribution's calculation run
// backwards, so a change to one formula needs the matching change in the other.
std::pair<uint32_t, uint32_t> TarnStreamImpl::CalcNeedBr(float rtpHeadRatio, float headRatio, float redundancy,
                                                         float residualLoss, uint32_t headBitrate) const
{
    const bool low = LowRateMode();
    const float arq = static_cast<float>(m_rates.arqBitrate);
    auto need = [&](uint32_t bound) -> uint32_t {
        const float x = static_cast<float>(bound);
        if (m_fecType == kFecTypeRed) {
            const float fr = static_cast<float>(m_frameRate);
            const float hdr = static_cast<float>(m_rtpHeaderLen > 7 ? m_rtpHeaderLen - 7 : 0);
            // Works in bit/s and divides back at the end. With a bound of 64, redundancy 0.5, 50
            // frames, 5 header bytes and no ARQ: (64000 + 2000) * 1.5 + 4800 = 103800, so 103
            // kbit/s.
            const float v = ((x * 1000.0f + 8.0f * hdr * fr) * (1.0f + redundancy) + 96.0f * fr + arq * 1000.0f) /
                            1000.0f;
            return Trunc(v);
        }
        if (low) {
            // Redundancy also covers the media headers, taken at their measured rate. For x 200,
            // headers 20 and redundancy 0.5, y is 310; residual loss 0.1 raises it to 344, and the
            // total header rate is then added as it stands.
            const float y = x + (static_cast<float>(m_rates.rtpHeadBitrate) + x) * redundancy;
            return Trunc(std::max(y / (1.0f - residualLoss), y + arq)) + headBitrate;
        }
        // Here headers scale with the bound. For x 1000, ratio 0.05 and redundancy 0.2, y is 1210;
        // residual loss 0.1 makes it 1344, and a header share of 0.1 makes it 1493.
        const float y = (rtpHeadRatio + 1.0f) * x * redundancy + x;
        const uint32_t n = Trunc(std::max(y / (1.0f - residualLoss), y + arq));
        return Trunc(static_cast<float>(n) / (1.0f - headRatio));
    };
    return {need(m_minBitrate), need(m_maxBitrate)};
}

// Computes the range of bandwidth the stream asks for and stores m_bwBorder. For stream type 1 the
// border is the upper figure, for other types the lower one.
std::pair<uint32_t, uint32_t> TarnStreamImpl::EstimateBWBorder()
{
    CriticalSectionScoped send(m_sendPathLock);  // the encoder is the send path's
    CriticalSectionScoped guard(m_sendStatsLock);  // the rates stay one window's
    const StreamSendRates rates = GetSendRates();
    const uint32_t redRate = FecRedRate();
    float n = 0.0f;
    float r = 0.0f;
    AdjustLostAndRedrate(m_netStatus.loss, redRate, n, r);
    const float g = RtpHeadRatio(true);
    float h = 0.0f;
    const uint32_t headBitrate = CalcHeadRate(h);
    std::pair<uint32_t, uint32_t> need = CalcNeedBr(g, h, r, n, headBitrate);
#if defined(TARN_BUILD_CARRIER)
    if (m_streamType == 1 && rates.sendBitrate != 0) {
        // Audio's upper border is what it sends, with a quarter to grow, not
        // its configured maximum: the distribution fills the higher priority
        // first, and an unused audio maximum would be taken from video.
        const uint32_t used = rates.sendBitrate + rates.sendBitrate / 4;
        // The cap never goes below the lower border. Sending 40 gives used = 50, so a range of 30
        // to 120 becomes 30 to 50, while a range of 60 to 120 becomes 60 to 60.
        need.second = std::max(need.first, std::min(need.second, used));
    }
    TARN_LOG_ID(kTraceDebug, m_packetId,
                "minBR %u %u, maxBR %u %u, isAddMode %d, lostRate %.2f, nackLost %.2f, redRatef %.2f, "
                "rtpHeadRatio %.2f, headRatio %.2f",
                need.first, m_minBitrate, need.second, m_maxBitrate, LowRateMode() ? 1 : 0,
                static_cast<double>(m_netStatus.loss) / 100.0, static_cast<double>(n), static_cast<double>(r),
                static_cast<double>(g), static_cast<double>(h));
    m_bwBorder = m_streamType == 1 ? need.second : need.first;
    return need;
#else
    (void)rates;
    if (m_connection != nullptr) {
        // The NACK rate is padded by 5% and added to both ends. AvailBitrate later takes the
        // stored value off the share, so the request and the split account for the same traffic.
        m_nackBitrate = static_cast<uint32_t>(static_cast<double>(m_connection->GetNackSendBr(m_sendSsrc)) * 1.05);
        need.first += m_nackBitrate;
        need.second += m_nackBitrate;
    }
    m_bwBorder = m_streamType == 1 ? need.second : need.first;
    TARN_LOG_ID(kTraceDebug, m_packetId,
                "minBR %u %u, maxBR %u %u, nackBr %u, lostRate %.2f, nackLost %.2f, redRatef %.2f, "
                "rtpHeadRatio %.2f, headRatio %.2f",
                m_bwBorder, m_minBitrate, need.second, m_maxBitrate, m_nackBitrate,
                static_cast<double>(m_netStatus.loss) / 100.0, static_cast<double>(n), static_cast<double>(r),
                static_cast<double>(g), static_cast<double>(h));
    // For stream type 1 both returned values are the upper figure, so such a stream asks for its
    // maximum as its minimum too.
    return {m_bwBorder, need.second};
#endif
}

// Decides how much of the granted share may be planned for new data, holding some back while the
// send queue drains. The result never exceeds total, which keeps the callers' total - available
// from wrapping.
uint32_t TarnStreamImpl::AvailBitrate(uint32_t total)
{
    // A share no larger than the border is used whole: neither the backlog nor the NACK rate is
    // taken off.
    if (m_bwBorder >= total) {
        return total;
    }
    const uint64_t queued = m_connection != nullptr ? m_connection->GetByteSize(m_sendSsrc) * 8 / 1000 : 0;
    uint32_t a;
    // The queue is compared in kilobits with one second of the share. For total 1000 and border
    // 400, a queue of 50 is ignored and leaves 1000, 300 leaves 700, and 600 is past half and
    // leaves 500. Where the cut would reach the border, the border is used instead.
    if (0.1 * total > static_cast<double>(queued)) {
        a = total;
    } else {
        const uint32_t d = total - m_bwBorder;
        if (static_cast<double>(queued) <= 0.5 * total) {
            a = d > queued ? total - static_cast<uint32_t>(queued) : m_bwBorder;
        } else {
            a = d > total / 2 ? total - total / 2 : m_bwBorder;
        }
    }
    // The retransmission share is kept out of what the encoder may use.
    if (a / 4 > m_nackBitrate) {
        a -= m_nackBitrate;
    } else {
        a = static_cast<uint32_t>(0.75 * a);
    }
    return a;
}

// Applies a newly granted share: stores it, refreshes the redundancy rate and the NACK store, then
// splits it. The split uses the last known loss and round trip, so reports stored by UpdateQos
// take effect here.
int32_t TarnStreamImpl::SetSendBandwidth(uint32_t kbps)
{
    // The connection is told before this method takes m_sendPathLock, so the lock is not acquired
    // here until that call has returned.
    if (m_connection != nullptr) {
        m_connection->OnStreamBandwidthChanged(m_streamId, kbps);
    }
    // The share arrives on the caller's thread too (stream settings) while
    // the turn's QoS reports write the same network status.
    CriticalSectionScoped send(m_sendPathLock);
    m_availableBitrate = kbps;
    m_sendBandwidth = kbps;
    m_redRate = FecRedRate();
    if (m_nackStore != nullptr) {
        m_nackStore->UpdateRtt(m_netStatus.rtt, kbps);
    }
    DistributeBandwidth(kbps, m_netStatus.loss, m_netStatus.rtt, m_redRate);
    m_initialised = true;
    const StreamSendRates r = GetSendRates();
    TARN_LOG_ID(kTraceInfo, m_packetId, "ssrc 0x%x, bitrate %u, packetRate %u, sendBitrate %u, lostRate %.2f, redRate %u",
                m_sendSsrc, kbps, r.packetRate, r.sendBitrate, static_cast<double>(m_netStatus.loss), m_redRate);
    return 0;
}

// The local shared pointer keeps the callback object alive during the call. DistributeBandwidth
// calls this with both locks held, so the callback must not wait for a thread that needs either of
// them.
void TarnStreamImpl::NotifyBitrateChange(uint32_t enc, uint32_t red, uint32_t arq)
{
    const std::shared_ptr<StreamNotifyCallback> events = Events();
    if (events != nullptr) {
        events->NotifyBitrate(m_packetId.streamId, enc, red, arq);
    }
}

#if !defined(TARN_BUILD_CARRIER)

// Splits the share in steps: held-back part, headers, retransmission, then encoder and redundancy
// together. Each step works on what the one before left over, so their order matters.
void TarnStreamImpl::DistributeBandwidth(uint32_t total, float lossPercent, uint32_t rtt, uint32_t redRate)
{
    CriticalSectionScoped send(m_sendPathLock);  // the encoder is the send path's
    CriticalSectionScoped guard(m_sendStatsLock);  // the rates stay one window's
    const uint32_t a = AvailBitrate(total);
    float h = 0.0f;
    const uint32_t headBitrate = CalcHeadRate(h);
    if (m_fecType == kFecTypeRed) {
        DistributeBandwidth(total, a, headBitrate);
        return;
    }
    const bool low = LowRateMode();
    uint32_t payload;
    uint32_t headRate;
    // The fixed header amount is used only if something remains after it; otherwise the
    // proportional split avoids an unsigned wrap.
    if (low && a > headBitrate) {
        payload = a - headBitrate;
        headRate = headBitrate;
    } else {
        payload = Trunc((1.0f - h) * static_cast<float>(a));
        headRate = Trunc(h * static_cast<float>(a));
    }
    const float g = RtpHeadRatio(false);
    float n = 0.0f;
    float r = 0.0f;
    AdjustLostAndRedrate(lossPercent, redRate, n, r);
    // Retransmission gets at least what it currently uses. A payload of 900 with residual loss 0.1
    // gives 90, which wins over a measured 50.
    uint32_t arqShare = std::max(m_rates.arqBitrate, Trunc(n * static_cast<float>(payload)));
    const uint32_t rest = payload > arqShare ? payload - arqShare : 0;
    // Solves enc + enc * (1 + g) * r = rest. With rest 810, g 0.05 and r 0.2 the divisor is 1.21
    // and enc is 669, leaving 141 for redundancy.
    uint32_t enc = Trunc(static_cast<float>(rest) / (r * (g + 1.0f) + 1.0f));
    if (low) {
        const uint32_t t = Trunc(static_cast<float>(m_rates.rtpHeadBitrate) * r);
        // The fixed-header form first sets aside the redundancy for the headers. With rest 310,
        // headers 20 and r 0.5, t is 10 and enc is 300 / 1.5 = 200, the reverse of the low-rate
        // case in CalcNeedBr.
        if (rest > t) {
            enc = Trunc(static_cast<float>(rest - t) / (1.0f + r));
        }
    }
    // An encoder rate just under the minimum is raised to it.
    if (enc < m_minBitrate && m_minBitrate * 0.05 > static_cast<double>(m_minBitrate - enc)) {
        enc = m_minBitrate;
    }
    uint32_t redShare;
    if (enc > m_maxBitrate) {
        // At the maximum, redundancy and retransmission are recomputed from the capped rate, so
        // the surplus is left unassigned. For maximum 1000 and redundancy 210, residual loss 0.1
        // gives 1210 * 0.1 / 0.9 = 134 for retransmission.
        const float base = low ? static_cast<float>(m_rates.rtpHeadBitrate + m_maxBitrate)
                               : (g + 1.0f) * static_cast<float>(m_maxBitrate);
        redShare = Trunc(base * r);
        arqShare = Trunc(static_cast<float>(m_maxBitrate + redShare) * n / (1.0f - n));
        enc = m_maxBitrate;
    } else {
        redShare = rest > enc ? rest - enc : 0;
    }
    // Only a changed encoder rate is reported; new redundancy or retransmission figures alone are
    // not. m_encBitrate must therefore be stored after this comparison.
    if (m_eventEnabled.bitrate != 0 && Events() != nullptr && enc != m_encBitrate) {
        TARN_LOG_ID(kTraceInfo, m_packetId,
                    "lostrate %.2f, nackLost %.2f, redRatef %.2f, headRatio %.2f, rtpHeadRatio %.2f, rtt %u, "
                    "isAddMode %d, totalBitrate %u, avilBitrate %u, encBitrate %u, fecBitrate %u, nackBitrate %u, "
                    "allHeadRate %u",
                    static_cast<double>(lossPercent) / 100.0, static_cast<double>(n), static_cast<double>(r),
                    static_cast<double>(h), static_cast<double>(g), rtt, low ? 1 : 0, total, a, enc, redShare,
                    arqShare, headRate);
        NotifyBitrateChange(enc, redShare, arqShare);
    }
    m_encBitrate = enc;
    m_headRate = headRate;
    m_bufferBitrate = total - a;
    m_streamBitrate = arqShare + enc + redShare;
}

// For RED the FEC encoder chooses the encoder rate and writes it to enc through the reference; the
// rest goes to redundancy.
void TarnStreamImpl::DistributeBandwidth(uint32_t total, uint32_t available, uint32_t headBitrate)
{
    CriticalSectionScoped send(m_sendPathLock);  // the encoder is the send path's
    CriticalSectionScoped guard(m_sendStatsLock);  // the rates stay one window's
    const std::shared_ptr<FecEncBase> fecEnc = FecEnc();
    // Without an encoder the stored rates keep their previous values.
    if (fecEnc == nullptr) {
        return;
    }
    const uint32_t arq = m_rates.arqBitrate;
    const uint32_t x = available > arq ? available - arq : 0;
    uint32_t enc = 0;
    fecEnc->SetBandWidth(x, enc);
    uint32_t red = x > enc ? x - enc : 0;
    // Headers are paid for out of the redundancy part, which stops at 0.
    red = red > headBitrate ? red - headBitrate : 0;
    if (m_eventEnabled.bitrate != 0 && Events() != nullptr && enc != m_encBitrate) {
        TARN_LOG_ID(kTraceInfo, m_packetId,
                    "totalBitrate %u, avilBitrate %u, encBitrate %u, fecBitrate %u, nackBitrate %u, allHeadRate %u",
                    total, available, enc, red, arq, headBitrate);
        NotifyBitrateChange(enc, red, arq);
    }
    m_headRate = headBitrate;
    m_encBitrate = enc;
    m_bufferBitrate = total - available;
    m_streamBitrate = red + arq + enc;
}

#else  // the stream carrier's split

// Computes a split and returns it without storing it in the stream's own rates, which lets
// DistributeBandwidth try it with and without the backlog.
StreamBitrateSplit TarnStreamImpl::CalcBitrate(uint32_t total, float lossPercent, uint32_t rtt, uint32_t redRate,
                                               bool useQueue)
{
    CriticalSectionScoped send(m_sendPathLock);  // the encoder is the send path's
    CriticalSectionScoped guard(m_sendStatsLock);  // the rates stay one window's
    (void)rtt;
    StreamBitrateSplit out;
    uint32_t t = total;
    if (useQueue) {
        // Bytes divided by 125 are kilobits: 12500 queued bytes count as 100.
        const uint64_t b = m_connection != nullptr ? m_connection->GetByteSize(m_sendSsrc) / 125 : 0;
        if (0.1 * total > static_cast<double>(b)) {
            t = total;
        } else {
            // The backlog is paid for out of the share, at most half of it, and
            // no more of it than will still be sent: what would wait past the
            // queue's budget is dropped at the next key frame. Halving video
            // for that part kept the host at half the link, the queue with it.
            const uint64_t kept = static_cast<uint64_t>(total) * QueueBudgetMs() / 1000;
            // For total 1000 and a queue budget of 300 ms, kept is 300; a backlog of 700 then
            // withholds min(700, 500, 300) = 300 and leaves 700 to split.
            const uint64_t withheld = std::min<uint64_t>({b, total / 2, kept});
            t = total - static_cast<uint32_t>(withheld);
        }
    }
    out.buffer = total - t;
    float h = 0.0f;
    const uint32_t headBitrate = CalcHeadRate(h);
    float n = 0.0f;
    float r = 0.0f;
    AdjustLostAndRedrate(lossPercent, redRate, n, r);
    if (m_fecType == kFecTypeRed) {
        out.headRate = headBitrate;
        out.retransmission = m_rates.arqBitrate;
        const std::shared_ptr<FecEncBase> fecEnc = FecEnc();
        if (fecEnc == nullptr) {
            return out;
        }
        const uint32_t x = t > out.retransmission ? t - out.retransmission : 0;
        uint32_t enc = 0;
        fecEnc->SetBandWidth(x, enc);
        uint32_t red = x > enc ? x - enc : 0;
        red = red > headBitrate ? red - headBitrate : 0;
        // Redundancy is recomputed for the capped rate with the per-frame terms of CalcNeedBr.
        // Maximum 64, 50 frames, 5 header bytes and r 0.5 give (2000 + 64000) * 0.5 + 4800 = 37800
        // bit/s, so 37.
        if (enc > m_maxBitrate) {
            enc = m_maxBitrate;
            const float fr = static_cast<float>(m_frameRate);
            const float hdr = static_cast<float>(m_rtpHeaderLen > 7 ? m_rtpHeaderLen - 7 : 0);
            red = Trunc(((fr * 8.0f * hdr + static_cast<float>(m_maxBitrate) * 1000.0f) * r + 96.0f * fr) / 1000.0f);
        }
        out.encoder = enc;
        out.redundancy = red;
        return out;
    }
    const bool low = LowRateMode();
    uint32_t payload;
    if (low && t > headBitrate) {
        payload = t - headBitrate;
        out.headRate = headBitrate;
    } else {
        payload = Trunc((1.0f - h) * static_cast<float>(t));
        out.headRate = Trunc(h * static_cast<float>(t));
    }
    const float g = RtpHeadRatio(false);
    // Here the share follows the residual loss alone; the measured ARQ rate does not raise it.
    uint32_t arqShare = Trunc(n * static_cast<float>(payload));
    const uint32_t rest = payload > arqShare ? payload - arqShare : 0;
    // Rounded up, so 810 / 1.21 = 669.4 gives 670. The extra fraction is taken from redundancy,
    // which gets 140.
    uint32_t enc = static_cast<uint32_t>(std::ceil(static_cast<float>(rest) / (r * (g + 1.0f) + 1.0f)));
    if (low) {
        const uint32_t tt = Trunc(static_cast<float>(m_rates.rtpHeadBitrate) * r);
        if (rest > tt) {
            enc = static_cast<uint32_t>(std::ceil(static_cast<float>(rest - tt) / (1.0f + r)));
        }
    }
    uint32_t redShare;
    if (enc > m_maxBitrate) {
        const float base = low ? static_cast<float>(m_rates.rtpHeadBitrate + m_maxBitrate)
                               : (g + 1.0f) * static_cast<float>(m_maxBitrate);
        redShare = Trunc(base * r);
        arqShare = Trunc(static_cast<float>(m_maxBitrate + redShare) * n / (1.0f - n));
        enc = m_maxBitrate;
    } else {
        redShare = rest > enc ? rest - enc : 0;
    }
    out.encoder = enc;
    out.redundancy = redShare;
    out.retransmission = arqShare;
    return out;
}

void TarnStreamImpl::DistributeBandwidth(uint32_t total, float lossPercent, uint32_t rtt, uint32_t redRate)
{
    CriticalSectionScoped send(m_sendPathLock);  // the encoder is the send path's
    CriticalSectionScoped guard(m_sendStatsLock);  // the rates stay one window's
    const uint64_t queued = m_connection != nullptr ? m_connection->GetByteSize(m_sendSsrc) / 125 : 0;
    StreamBitrateSplit s = CalcBitrate(total, lossPercent, rtt, redRate, queued != 0);
    // If holding back for the queue pushes the encoder below its minimum, the split is tried again
    // with the full share. The second result is kept only if it reaches the minimum: with a
    // minimum of 300, 250 gives way to 320 but not to 280.
    if (s.encoder < m_minBitrate && queued != 0) {
        const StreamBitrateSplit again = CalcBitrate(total, lossPercent, rtt, redRate, false);
        if (again.encoder >= m_minBitrate) {
            s = again;
            TARN_LOG_ID(kTraceDebug, m_packetId, "recalc bitrate: enc:%u, fec:%u, nack:%u, min:%u", s.encoder,
                        s.redundancy, s.retransmission, m_minBitrate);
        }
    }
    const bool changed = s.encoder != m_encBitrate;
    // A pending notice forces one report even when the rate is unchanged. It stays pending while
    // bitrate events are off or no callback is set.
    if (m_eventEnabled.bitrate != 0 && Events() != nullptr && (m_pendingBitrateNotice || changed)) {
        m_pendingBitrateNotice = false;
        NotifyBitrateChange(s.encoder, s.redundancy, s.retransmission);
    }
    m_encBitrate = s.encoder;
    m_headRate = s.headRate;
    m_bufferBitrate = s.buffer;
    m_streamBitrate = s.encoder + s.retransmission + s.redundancy;
}

void TarnStreamImpl::DistributeBandwidth(uint32_t total, uint32_t available, uint32_t headBitrate)
{
    CriticalSectionScoped send(m_sendPathLock);  // the encoder is the send path's
    CriticalSectionScoped guard(m_sendStatsLock);  // the rates stay one window's
    // The carrier's split does the RED form in CalcBitrate.
    (void)available;
    (void)headBitrate;
    // The argument types select the loss-based overload, which does not call back into this one,
    // so there is no recursion.
    DistributeBandwidth(total, m_netStatus.loss, m_netStatus.rtt, FecRedRate());
}

// Takes the receiver's own report and splits the current share again at once, where UpdateQos only
// records the values.
void TarnStreamImpl::SetRemoteRecvInfo(TarnRemoteReceiveInfo& info)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "rttDelay %u, jitter %u, lostRate %u", info.rtt, info.jitter, info.lostRate);
    m_netStatus.loss = static_cast<float>(info.lostRate);
    m_netStatus.rtt = info.rtt;
    m_netStatus.time = SteadyMS();
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
        CriticalSectionScoped send(m_sendPathLock);
        enc->UpdateNetworkStatus(m_netStatus);
    }
    if (m_nackStore != nullptr) {
        m_nackStore->UpdateRtt(info.rtt, m_availableBitrate);
    }
    // Read after the encoder has been given the new loss, so a redundancy rate it changes in
    // response is the one used for the split.
    m_redRate = FecRedRate();
    DistributeBandwidth(m_availableBitrate, m_netStatus.loss, info.rtt, m_redRate);
}

int32_t TarnStreamImpl::SendRemoteBandwidth(uint32_t bitrate)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "remote bitrate %u", bitrate);
    if (m_connection == nullptr) {
        return -1;
    }
    return m_connection->OnRtcpTmmbrRequest(m_streamId, bitrate);
}

void TarnStreamImpl::SetHeadLenToFEC()
{
    // 12 bytes of fixed RTP header plus the extensions. The RED formulas also read this length, so
    // it is stored even when there is no encoder.
    m_rtpHeaderLen = 12 + GetRtpSendExtLen(false);
    if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
        CriticalSectionScoped send(m_sendPathLock);
        enc->SetHeaderLen(m_rtpHeaderLen);
    }
}

bool TarnStreamImpl::IsCacheRateChange()
{
    const uint64_t q = m_connection != nullptr ? m_connection->GetByteSize(m_sendSsrc) / 125 : 0;
    const uint64_t v = m_lastCacheKbit;
    // Compares in hundredths to stay in integers. After a reading of 1000, values from 901 to 1099
    // count as unchanged. The stored reading is not moved in that case, so a slow drift still adds
    // up until it leaves the band.
    if (q * 100 > v * 90 && q * 100 < v * 110) {
        return false;
    }
    m_lastCacheKbit = static_cast<uint32_t>(q);
    return true;
}

#endif

void TarnStreamImpl::UpdateQos(float lossPercent, uint32_t rtt, bool lossValid)
{
    // Called from inside the QUIC turn; the caller's bandwidth shares read
    // the network status under the same lock.
    CriticalSectionScoped send(m_sendPathLock);
    m_netStatus.rtt = rtt;
    // The newest sample weighs half: a mean of 100 followed by a round trip of 200 gives 150.
    m_meanRtt = (rtt + m_meanRtt) / 2;
    // Without a valid loss figure the previous one stays in force, and just the round trip is
    // passed on, to the NACK store.
    if (lossValid) {
        m_netStatus.loss = lossPercent;
        m_netStatus.time = SteadyMS();
        if (const std::shared_ptr<FecEncBase> enc = FecEnc()) {
            enc->UpdateNetworkStatus(m_netStatus);
        }
    } else if (m_nackStore != nullptr) {
        m_nackStore->UpdateRtt(rtt, m_availableBitrate);
    }
}

void TarnStreamImpl::ProcessRtcpSrRr(RTCPRptBlockRecv& block)
{
    // An invalid block changes nothing, not even the report time.
    if (!block.valid) {
        return;
    }
    m_reportTime = SteadyMS();
    // The statistics thread reads the report beside the network thread that writes it.
    CriticalSectionScoped send(m_sendPathLock);
    // A zero round trip is treated as not measured; letting it in would pin the minimum at 0 and
    // halve the smoothed value.
    if (block.rtt != 0) {
        m_report.rtt = block.rtt;
        m_reportMaxRtt = std::max(m_reportMaxRtt, block.rtt);
        m_reportMinRtt = std::min(m_reportMinRtt, block.rtt);
        m_reportSmoothedRtt = (block.rtt + m_reportSmoothedRtt) / 2;
    }
    m_report.valid = true;
    m_report.extHighestSeq = block.extHighestSeq;
    // The peer's receiver already reports the jitter in ms.
    m_report.jitter = block.jitter;
    m_report.fractionLost = block.fractionLost;
    // fractionLost is scaled from 0..255 to a percentage, so 51 becomes 20. It is kept apart from
    // m_netStatus.loss, which drives the bandwidth split.
    m_reportLoss = static_cast<float>(block.fractionLost) * 100.0f / 255.0f;
    m_report.cumulativeLost = block.cumulativeLost;
    TARN_LOG_ID(kTraceDebug, m_packetId, "srrr lost %.4f, rtt %u, rrJitter %u", static_cast<double>(m_reportLoss),
                m_report.rtt, m_report.jitter);
}

}  // namespace tarn
