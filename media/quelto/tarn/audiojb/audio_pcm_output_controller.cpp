/*
 * Connects the jitter buffer's frame events and due checks with a pull for 16-bit PCM, both
 * working on one AudioJitterModule. An event first limits how far the newly used timestamp may
 * trail the stream, then a completed frame feeds the delay estimate. The due check compares the
 * front frame with that same timestamp and settles audio that was made up while the buffer was
 * empty. A pull joins 5-ms pieces from the module under its lock. Parameters are corrected or
 * refused before they reach the module, and the accepted set is kept so that Reset can start again
 * from it.
 */
#include "audiojb/audio_pcm_output_controller.h"

#include <algorithm>
#include <cstring>

#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

AudioPcmOutputController::AudioPcmOutputController() : m_jitterModule(new AudioJitterModule())
{
    // The default parameters go in here, so a pull or a Reset made before SetParams already finds
    // a configured module.
    m_jitterModule->InitJitterModule(m_param, 0);
    TARN_LOG_ID(kTraceInfo, m_id, "AudioPcmOutputController AudioJitterCreate done!!!");
}

AudioPcmOutputController::~AudioPcmOutputController()
{
    m_jitterModule.reset();
}

void AudioPcmOutputController::RegisterOutputCallback(OutputFrameCallback* cb)
{
    m_outputCallback = cb;
    if (m_jitterModule) {
        m_jitterModule->SetDataProcessCallback(cb);
    }
}

void AudioPcmOutputController::Reset()
{
    if (!m_jitterModule) {
        return;
    }
    // Starts again from the last accepted m_param, not from a caller's raw request; a failure is
    // logged and leaves m_param as it was.
    const int32_t r = m_jitterModule->InitJitterModule(m_param, 1);
    if (r != 0) {
        TARN_LOG_ID(kTraceError, m_id, "AudioPcmOutputController AudioJitterCreate Reset failed, err = %d", r);
        return;
    }
    TARN_LOG_ID(kTraceInfo, m_id, "AudioPcmOutputController AudioJitterCreate Reset done!!!");
}

uint32_t AudioPcmOutputController::GetNewlyUsedTs()
{
    // Zero stands for "no module" here, and ApplyLagLimit likewise reads a zero timestamp as
    // nothing used yet.
    return m_jitterModule ? m_jitterModule->Config().RdNewlyUsedTs() : 0;
}

void AudioPcmOutputController::WrHistyPacketBufState(int32_t state)
{
    if (m_jitterModule) {
        m_jitterModule->Config().WrHistyPacketBufState(static_cast<uint32_t>(state));
    }
}

void AudioPcmOutputController::SetPacketNum(int32_t n)
{
    m_packetNum = n;
    if (m_jitterModule) {
        m_jitterModule->SetPacketCount(n);
    }
}

// Repairs come first and refusals after them, so p may already be altered when an error is
// returned; SetParams therefore passes a local copy. The maximum is settled before the minimum and
// the initial delay because both are compared with it.
int32_t AudioPcmOutputController::CheckAudioParams(AudioJitterParam& p)
{
    // The module holds at most 1500 ms; a larger request would make every
    // later Reset fail and keep the old module.
    constexpr uint32_t kMaxBuffer = 1500;
    // Taken before the cap below, because the non-carrier lag limit may go beyond 1500 ms.
    [[maybe_unused]] const uint32_t requestedMax = p.maxJitterBuff;
    if (p.maxJitterBuff > kMaxBuffer) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected maxJitterBuff: %u, change to: %d", p.maxJitterBuff, kMaxBuffer);
        p.maxJitterBuff = kMaxBuffer;
    }
#if defined(TARN_BUILD_CARRIER)
    // The lag limit follows the capped maximum: a request of 2500 gives 1500, a request of 600
    // gives 600.
    m_lagLimitMs = p.maxJitterBuff;
    TARN_LOG_ID(kTraceInfo, m_id, "m_maxJitterBufferMs %u", m_lagLimitMs);
#else
    // Keeps the limit within 1500..3000 ms whatever was asked for: 1000 becomes 1500, 2000 stays,
    // 5000 becomes 3000.
    m_lagLimitMs = std::max<uint32_t>(std::min<uint32_t>(requestedMax, 3000), 1500);
#endif
    if (p.minJitterBuff > p.maxJitterBuff) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected minJitterBuff: %u, change to: %d", p.minJitterBuff, 30);
        p.minJitterBuff = 30;
    }
    if (p.minCompressThrsold > 2000) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected minCompressThrsold: %u, change to: %d", p.minCompressThrsold, 20);
        p.minCompressThrsold = 20;
    }
    // Two steps: an absurd delay falls back to 30, then the result is held to the maximum. With a
    // maximum of 500, 1200 becomes 30 and 900 becomes 500.
    if (p.initDelay > 1000) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected initDelay: %u, change to: %d", static_cast<uint32_t>(p.initDelay),
                    30);
        p.initDelay = 30;
    }
    if (p.initDelay > p.maxJitterBuff) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected initDelay: %u, change to: %d", static_cast<uint32_t>(p.initDelay),
                    static_cast<int32_t>(p.maxJitterBuff));
        p.initDelay = static_cast<uint16_t>(p.maxJitterBuff);
    }
    if (p.tsmMode > 1) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected tsmMode: %d, change to %d", static_cast<int32_t>(p.tsmMode), 0);
        p.tsmMode = AUDIO_TSM_VOICE;
    }
    // From here on values are refused instead of corrected.
    if (p.channelCount != 1 && p.channelCount != 2) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected channelCount: %d", static_cast<int32_t>(p.channelCount));
        return -1;
    }
    if (p.enableJBPlc > 1) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected enableJBPlc: %u", p.enableJBPlc);
        return -1;
    }
    // Concealment and WSOLA take 8..48 kHz; RTP clocks below 8 kHz would
    // leave the millisecond conversions unset.
    if (p.sampleFreq < 8000 || p.sampleFreq > 48000) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected sampleFreq: %u", p.sampleFreq);
        return -5;
    }
    // Zero passes this check as a special value; other clocks must lie within 8000..96000.
    if (p.rtpSampleFreq > 96000 || (p.rtpSampleFreq != 0 && p.rtpSampleFreq < 8000)) {
        TARN_LOG_ID(kTraceError, m_id, "unexpected rtpSampleFreq: %u", p.rtpSampleFreq);
        return -5;
    }
    return 0;
}

int32_t AudioPcmOutputController::SetParams(const QueltoJitterBufferParams& params)
{
    if (!m_jitterModule) {
        return -1;
    }
    AudioJitterParam p;
    p.minJitterBuff = params.minDepth;
    p.maxJitterBuff = params.maxDepth;
    p.sampleFreq = params.sampleFreq;
    p.rtpSampleFreq = params.rtpSampleFreq;
    p.channelCount = params.channelCount;
    p.packTime = params.packTime;
    p.enableJBPlc = params.enableJBPlc;
    p.decFunc = params.decFunc;
    p.minCompressThrsold = params.minCompressThrsold;
    p.initDelay = params.initDelay;
    p.tsmMode = params.tsmMode;
    // CheckAudioParams overwrites m_lagLimitMs before it can refuse, so the old limit is saved and
    // put back on error.
    const uint32_t lagBefore = m_lagLimitMs;
    const int32_t r = CheckAudioParams(p);
    if (r != 0) {
        m_lagLimitMs = lagBefore;
        TARN_LOG_ID(kTraceError, m_id, "check audio params error");
        return r;
    }
    // SetMinJitterBuf clamps to the depths as requested, not to the corrected ones in p.
    m_minBuf = params.minDepth;
    m_maxBuf = params.maxDepth;
    m_jitterModule->SetParam(p);
    m_param = p;
    return 0;
}

int32_t AudioPcmOutputController::GetParams(QueltoJitterBufferParams& params)
{
    if (!m_jitterModule) {
        return -1;
    }
    // These five values are read back from the module and stored in m_param, so the call also
    // changes what a later Reset starts from. The remaining fields come from the stored set.
    AudioJitterParam now;
    m_jitterModule->GetParam(now);
    m_param.channelCount = now.channelCount;
    m_param.sampleFreq = now.sampleFreq;
    m_param.rtpSampleFreq = now.rtpSampleFreq;
    m_param.enableJBPlc = now.enableJBPlc;
    m_param.packTime = now.packTime;
    params.minDepth = m_param.minJitterBuff;
    params.maxDepth = m_param.maxJitterBuff;
    params.sampleFreq = m_param.sampleFreq;
    params.channelCount = m_param.channelCount;
    params.packTime = m_param.packTime;
    params.enableJBPlc = m_param.enableJBPlc;
    params.decFunc = m_param.decFunc;
    params.minCompressThrsold = m_param.minCompressThrsold;
    params.initDelay = m_param.initDelay;
    params.tsmMode = m_param.tsmMode;
    return 0;
}

// Pulls the newly used timestamp forward when ts is more than m_lagLimitMs ahead of it, and
// returns true if it moved. The callers check that the module exists.
bool AudioPcmOutputController::ApplyLagLimit(uint32_t ts)
{
    AudioJitterConfig& cfg = m_jitterModule->Config();
    const uint32_t rtp = cfg.GetRtpFrequency();
    const uint32_t used = cfg.RdNewlyUsedTs();
    // Without an RTP clock the limit has no tick value, and without a used timestamp there is
    // nothing to trail.
    if (rtp == 0 || used == 0) {
        return false;
    }
    // Milliseconds to RTP ticks: 1500 ms at 48000 Hz is 72000.
    const int64_t limit = static_cast<int64_t>(m_lagLimitMs) * (rtp / 1000);
    // The signed 32-bit difference survives a timestamp wrap: ts 0x100 against used 0xFFFFFF00
    // gives 512. An older ts gives a negative lag and moves nothing.
    const int64_t lag = static_cast<int32_t>(ts - used);
#if defined(TARN_BUILD_CARRIER)
    if (lag > limit) {
        // Jumps past the limit to leave 800 ms of slack before the next move: a limit of 1500 puts
        // the timestamp 700 ms behind ts. Limits up to 800 have no room for that and are used
        // whole.
        const uint32_t updateMs = m_lagLimitMs <= 800 ? m_lagLimitMs : m_lagLimitMs - 800;
        const uint32_t target = ts - updateMs * (rtp / 1000);
        TARN_LOG_ID(kTraceInfo, m_id, "newly used ts %u lags %lld behind %u, moved to %u", used,
                    static_cast<long long>(lag), ts, target);
        cfg.WrNewlyUsedTs(target);
        return true;
    }
    return false;
#else
    // Moves just far enough to meet the limit: a lag of 80000 ticks against 72000 advances the
    // timestamp by 8000.
    if (lag - limit > 0) {
        cfg.WrNewlyUsedTs(used + static_cast<uint32_t>(lag - limit));
        return true;
    }
    return false;
#endif
}

void AudioPcmOutputController::OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame)
{
    if (!m_jitterModule || !frame || frame->completeTime == 0) {
        return;
    }
    const uint32_t ts = frame->timestamp;
    // Applied to each event type that passes the check above; the delay estimate below takes
    // complete frames only.
    ApplyLagLimit(ts);
    if (type != kJbEventFrameComplete) {
        return;
    }
    if (m_jitterModule->GetFirstPacketFlag()) {
        TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule SetFirstPacketFlag is %d", 0);
        m_jitterModule->SetFirstPacketFlag(false);
        TARN_LOG_ID(kTraceInfo, m_id, "AudioJitterModule CalcJitterValue SetFirstPacketFlag end");
    }
    m_jitterModule->JbAlgmUpdate(frame->completeTime, ts);
}

bool AudioPcmOutputController::CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t)
{
    if (!m_jitterModule || frames.empty() || !frames.front()) {
        return false;
    }
    AudioJitterConfig& cfg = m_jitterModule->Config();
    // A raised packet flag lets the front frame through whatever its timestamp. The state is set
    // to filled and the repair count dropped, so that the next check starts from a plain state.
    if (m_jitterModule->PacketFlag()) {
        cfg.WrHistyPacketBufState(AUDIO_JB_PACKET_BUF_FILLED);
        cfg.WrRepairData(0);
        ++m_forcedCnt;
        return true;
    }
    const uint32_t used = cfg.RdNewlyUsedTs();
    // The signed difference tolerates wrap, and the factor for channels brings it to the unit of
    // the pack length, which counts interleaved samples: 960 ticks in stereo become 1920.
    const int64_t d = static_cast<int64_t>(static_cast<int32_t>(frames.front()->timestamp - used)) *
                      static_cast<int64_t>(cfg.GetChannelCount());
    const int64_t p = cfg.RdRtpPackTimeLen();
    const uint32_t state = cfg.RdHistyPacketBufState();
    if (state == AUDIO_JB_PACKET_BUF_FILLED) {
        // Due while at most one pack length ahead. With a length of 960, a distance of 960 passes
        // and 1920 is held back as a gap.
        if (d > p) {
            ++m_notDueCnt;
            return false;
        }
        return true;
    }
    // While the buffer was empty, AddProduced gathered made-up audio in the repair count instead
    // of moving the timestamp. That amount widens the window once, and the state returns to filled
    // in both outcomes.
    if (state == AUDIO_JB_PACKET_BUF_EMPTY) {
        const uint32_t r = cfg.RdRepairData();
        cfg.WrHistyPacketBufState(AUDIO_JB_PACKET_BUF_FILLED);
        cfg.WrRepairData(0);
        if (d > p + static_cast<int64_t>(r)) {
            ++m_notDueAfterEmptyCnt;
            // The frame is still too far off, so the made-up audio counts as played time. Mono,
            // used 1000, repair 480, pack length 960: a frame at 2440 is due, one at 2920 is not
            // and the timestamp becomes 1480.
            cfg.WrNewlyUsedTs(used + r);
            return false;
        }
        return true;
    }
    return true;
}

int32_t AudioPcmOutputController::GetOutputFrame(TarnFrameInfo& info)
{
    info.mediaKind = kMediaKindAudio;
    const uint32_t ms = info.durationMs;
    if (ms <= 4) {
        TARN_LOG_ID(kTraceError, m_id, "Get tempFrame length is too small or data is nullptr");
        return -1;
    }
    if (info.data == nullptr) {
        TARN_LOG_ID(kTraceError, m_id, "Get tempFrame date is nullptr");
        return -1;
    }
    // Pieces are 5 ms long, so a remainder could not be filled.
    if (ms % 5 != 0) {
        TARN_LOG_ID(kTraceError, m_id, "Get tempFrame length not multiples of %d", 5);
        return -1;
    }
    if (!m_jitterModule) {
        TARN_LOG_ID(kTraceError, m_id, "error m_jitterModule is not register");
        return -1;
    }
    // The whole pull on one state of the module: the processing thread may
    // re-initialise it (a jitter-buffer restart) meanwhile.
    CriticalSectionScoped whole(m_jitterModule->Lock());
    AudioJitterConfig& cfg = m_jitterModule->Config();
    const uint32_t rate = cfg.GetFrequency();
    const uint32_t ch = cfg.GetChannelCount();
    info.sampleRate = rate;
    info.channels = ch;
    info.sampleWidth = 2;
    // Widened to 64 bits before the product: 48000 Hz, 20 ms, stereo gives 3840 bytes.
    const uint64_t bytes = static_cast<uint64_t>(rate) * ms / 1000 * ch * 2;
    if (bytes > info.capacity) {
        TARN_LOG_ID(kTraceError, m_id, "Get tempFrame len is beyound than buf size");
        return -1;
    }
    info.length = static_cast<uint32_t>(bytes);
    // Bytes in 5 ms, with the factor 10 being 5 ms times 2 bytes: 48000 Hz stereo gives 960.
    const uint32_t piece = rate * ch * 10 / 1000;
    bool recent = true;
    // Compared after the loop, so one muted concealment during this pull is enough to mark the
    // whole frame as muted.
    const uint32_t mutedBefore = m_jitterModule->Pcm().MutedCount();
    for (uint32_t i = 0; i < ms / 5; ++i) {
        int32_t r = m_jitterModule->CheckBufStatus();
        // This failure is logged and the piece is still asked for; only a failure of GetPcmData or
        // of the copy ends the pull.
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_id, ".AudioJitterBuffer GetFrame, CheckBufStatus failed, err = 0x%x", r);
        }
        const int16_t* ptr = nullptr;
        uint32_t samples = 0;
        r = m_jitterModule->GetPcmData(ptr, samples, recent);
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_id, ".AudioJitterBuffer GetFrame, GetPcmData failed, err = 0x%x", r);
            return -1;
        }
        // The sample count covers both channels of a stereo piece, so doubling it gives bytes; the
        // smaller value keeps the copy within its slot.
        const uint32_t n = std::min<uint32_t>(piece, samples * 2);
        r = memcpy_s(info.data + i * piece, info.capacity - i * piece, ptr, n);
        if (r != 0) {
            TARN_LOG_ID(kTraceError, m_id, ".AudioJitterBuffer GetFrame, memcpy_s failed, err = 0x%x", r);
            return -1;
        }
    }
    // Read after the last piece, so it shows how far the timestamp got in this pull.
    info.timestamp = cfg.RdNewlyUsedTs();
    info.audio.voiceActivity = recent ? 0 : 1;
    info.audio.muted = m_jitterModule->Pcm().MutedCount() != mutedBefore ? 1 : 0;
    return 0;
}

void AudioPcmOutputController::SetUserId(const TarnPacketId& id)
{
    m_id = id;
    if (m_jitterModule) {
        m_jitterModule->SetUserId(id);
    }
}

void AudioPcmOutputController::SetMinJitterBuf(uint32_t ms)
{
    if (m_jitterModule) {
        // std::clamp needs its lower bound not above the upper one. If the requested depths are
        // reversed, the minimum serves as both bounds.
        m_jitterModule->SetMinJitterBuf(std::clamp(ms, m_minBuf, std::max(m_minBuf, m_maxBuf)));
    }
}

void AudioPcmOutputController::UpdateStaticInfo(uint64_t)
{
    if (!m_jitterModule) {
        return;
    }
    // The three err numbers are frames forced through, frames held back in the filled state, and
    // frames held back after an empty buffer.
    TARN_LOG_ID(kTraceInfo, m_id, "AudioPcmOutputController packetNum: %d, err:%4d|%4d|%4d|", m_packetNum,
                static_cast<int32_t>(m_forcedCnt), static_cast<int32_t>(m_notDueCnt),
                static_cast<int32_t>(m_notDueAfterEmptyCnt));
    JitterModuleStatic st;
    m_jitterModule->GetStaticInfo(st);
    TARN_LOG_ID(kTraceInfo, m_id,
                "AudioMoudleStatic plcCount:%d, compress|stretch:%d|%d, Speech|Noise:%f|%f, noVoiceFrameCnt:%llu",
                static_cast<int32_t>(st.plcCnt), static_cast<int32_t>(st.compressCnt),
                static_cast<int32_t>(st.stretchCnt), st.level.speechLevel, st.level.noiseLevel,
                static_cast<unsigned long long>(st.level.lowLevelCnt));
}

void AudioPcmOutputController::GetStatistics(JitterModuleStatic& st)
{
    if (m_jitterModule) {
        m_jitterModule->GetStaticInfo(st);
    }
}

int32_t AudioPcmOutputController::OnAudioOutputFrame(TarnFrameInfo& info)
{
    if (m_outputCallback == nullptr) {
        TARN_LOG_ID(kTraceWarn, m_id, "The outputCallback need be registered before.");
        return -1;
    }
    return m_outputCallback->OnAudioOutputFrame(info);
}

#if defined(TARN_BUILD_CARRIER)
void AudioPcmOutputController::OnEvent(JbEventType, BufferWrapper<RtpPacket>&) {}

bool AudioPcmOutputController::UpdateNewlyUsedTs(uint32_t ts)
{
    // Same limit as in OnEvent, and the result tells the caller whether the timestamp moved.
    return m_jitterModule ? ApplyLagLimit(ts) : false;
}

uint32_t AudioPcmOutputController::GetLastOutTs()
{
    return m_jitterModule ? m_jitterModule->Config().RdNewlyUsedTs() : 0;
}

void AudioPcmOutputController::ProcessErasePacket(uint32_t)
{
    if (!m_jitterModule) {
        return;
    }
    // Puts the used timestamp back to the module's last good one, which undoes advances made since
    // by concealment.
    m_jitterModule->Config().WrNewlyUsedTs(m_jitterModule->LastGoodTs());
    // Allows 20 per counted packet: 5 packets cap the estimate at 100, and a lower estimate is
    // left alone.
    const int32_t cap = m_packetNum * 20;
    if (cap < m_jitterModule->Algorithm().GetEstTotalDelay()) {
        m_jitterModule->Algorithm().SetEstTotalDelay(cap);
    }
}
#endif

}  // namespace tarn
