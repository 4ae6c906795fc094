/*
 * Turns encoded frames into play-out audio through three sample buffers in a row. Decoding appends
 * to m_dec, concealment moves or creates audio into m_plc, and time-scale modification takes it on
 * to m_play, from which 5-ms pieces are read. The buffers count interleaved samples and are
 * compacted before a write. Real frames set the newly used timestamp in the shared config, while
 * made-up audio advances it or is booked as repair data. InitJbPcmPro has to run before audio
 * flows, since it sets up the concealment and the level detection.
 */
#include "audiojb/audio_pcm_process.h"

#include <algorithm>
#include <cstring>

#include "audiojb/audio_wsola.h"
#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

AudioJitterPcmProcess::AudioJitterPcmProcess(std::shared_ptr<AudioJitterConfig> cfg,
                                             std::shared_ptr<AudioJitterDelayEstimate> est)
    : m_cfg(std::move(cfg)),
      m_est(std::move(est)),
      m_plcHandle(new AudioTplcProcess()),
      m_vqm(new VqmProcess()),
      m_copy([](void* d, size_t room, const void* s, size_t n) { return memcpy_s(d, room, s, n); })
{
}

void AudioJitterPcmProcess::InitJbPcmPro(AUDIO_JB_MODE mode)
{
    m_dec.Clear();
    m_plc.Clear();
    m_play.Clear();
    m_mode = mode;
    m_smooth = 0;
    // With the history unprimed, TsmApply passes audio on unchanged until enough has gone by to
    // stretch or compress.
    m_histPrimed = 0;
    m_histFill = 0;
    // This value is also a possible RTP timestamp, so m_haveLastTs decides whether m_lastTs
    // counts.
    m_lastTs = 0xFFFFFFFFu;
    m_haveLastTs = false;
    m_payloadType = 0;
    m_frameType = 1;
    m_compressRate = 10;
    m_stretchPct = m_compressPct = 0;
    m_compressIn = m_compressed = m_stretchIn = m_stretched = 0;
    m_plcCnt = m_compressCnt = m_stretchCnt = m_mutedCnt = 0;
    m_lastVqmError = 0;
    // An error is logged and the reset goes on; the caller is not told.
    if (m_plcHandle->Init(m_cfg->GetFrequency(), m_cfg->GetChannelCount()) != 0) {
        TARN_LOG_ID(kTraceError, m_id, "Init error");
    }
    m_vqm->VqmInit();
}

void AudioJitterPcmProcess::UpdatePlcParams()
{
    m_plcHandle->SetFreq(m_cfg->GetFrequency());
    m_plcHandle->SetChannelCount(m_cfg->GetChannelCount());
    m_plcHandle->SetPackTime(m_plcInputMs);
    // Comes after the three setters so that it works with the new rate, channels and pack time.
    m_plcHandle->UpdateBufLen();
}

void AudioJitterPcmProcess::SetTsmMode(AudioTsmMode mode)
{
    m_tsmMode = mode;
    m_vqm->SetTsmMode(mode);
}

void AudioJitterPcmProcess::SetUserId(const TarnPacketId& id)
{
    m_id = id;
    m_plcHandle->SetUserId(id);
    m_vqm->SetUserId(id);
}

void AudioJitterPcmProcess::GetStaticInfo(PcmProcessStatic& st) const
{
    // The counts run from the last InitJbPcmPro, which clears them.
    st.compressCnt = m_compressCnt;
    st.stretchCnt = m_stretchCnt;
    st.plcCnt = m_plcCnt;
    m_vqm->GetAudioLevelInfo(st.level);
}

// Moves the unread samples to the front when less than one largest decode fits behind them. It
// does not promise that much room afterwards, so the writers still check Room.
bool AudioJitterPcmProcess::Compact(Buf& b, const char* what)
{
    if (b.Room() >= kMaxDecSamples) {
        return true;
    }
    // Counted from the positions, not from len: in m_plc the samples from read on include the
    // history that TsmApply keeps, which len leaves out. Using len would cut off the newest audio.
    const uint32_t keep = b.write - b.read;
    // Source and target can overlap, which rules out memcpy.
    if (memmove_s(b.data.data(), kBufSamples * sizeof(int16_t), b.data.data() + b.read, keep * sizeof(int16_t)) != 0) {
        TARN_LOG_ID(kTraceError, m_id, "%s", what);
        return false;
    }
    b.read = 0;
    b.write = keep;
    return true;
}

// Appends n interleaved samples; write and len advance together, and only after the copy worked.
int32_t AudioJitterPcmProcess::Copy(Buf& b, const int16_t* src, uint32_t n, const char* what)
{
    if (n > b.Room() || m_copy(b.data.data() + b.write, b.Room() * sizeof(int16_t), src, n * sizeof(int16_t)) != 0) {
        // Positions stay: the samples are dropped rather than stale ones played.
        TARN_LOG_ID(kTraceError, m_id, "%s", what);
        return -1;
    }
    b.write += n;
    b.len = static_cast<uint16_t>(b.len + n);
    return 0;
}

// Books audio that no frame delivered, in samples per channel. With the buffer state filled, or in
// mode 0, 10 ms at 48000 Hz moves the timestamp by 480; otherwise the 480 wait as repair data for
// the due check to settle.
void AudioJitterPcmProcess::AddProduced(uint32_t perChannel)
{
    if (m_cfg->RdHistyPacketBufState() != AUDIO_JB_PACKET_BUF_FILLED && m_mode != AUDIO_JB_MODE_0) {
        m_cfg->ModifyRepairData(perChannel);
    } else {
        m_cfg->ModifyNewlyUsedTs(static_cast<int32_t>(perChannel));
    }
}

void AudioJitterPcmProcess::UpdateSmoothState(uint32_t ts)
{
    if (!m_haveLastTs) {
        m_smooth = 0;
    } else if (m_dec.len == 0) {
        const uint32_t gap = (ts - m_lastTs) * m_cfg->GetChannelCount();
        m_smooth = gap > m_cfg->RdRtpPackTimeLen() ? 1 : 0;
    }
    m_lastTs = ts;
    m_haveLastTs = true;
}

int32_t AudioJitterPcmProcess::DecApply(const TarnFrameInfo& frame)
{
    if (frame.mediaKind == kMediaKindAudio) {
        m_payloadType = frame.payloadType;
        // Set before decoding, so the timestamp moves to this frame even if the decode fails.
        m_cfg->WrNewlyUsedTs(frame.timestamp);
        if (DecWrite(frame.data, frame.length, &frame) != 0) {
            return -1;
        }
        // The sender's real frame size wins over the configured one: 960 decoded against a stored
        // 480 updates the config and then the delay estimate, which reads the new pack time.
        if (m_lastDecoded > 0 && m_lastDecoded != m_cfg->RdPackTimeLen()) {
            m_cfg->WrPackeTimeLen(m_lastDecoded);
            m_est->SetPacketLen(static_cast<int32_t>(m_cfg->RdPackTime()));
        }
        return 0;
    }
    // Other kinds carry no payload to the decoder. What it produces has no timestamp of its own
    // and is booked by AddProduced.
    if (DecWrite(nullptr, 0, nullptr) != 0) {
        return -1;
    }
    m_smooth = 0;
    AddProduced(m_lastDecoded / m_cfg->GetChannelCount());
    return 0;
}

int32_t AudioJitterPcmProcess::DecWrite(const uint8_t* payload, uint32_t length, const TarnFrameInfo* frame)
{
    // Cleared first, so a failed or empty write leaves no stale count for DecApply.
    m_lastDecoded = 0;
    if (!Compact(m_dec, "cpy pBufStart err, Zorvic err")) {
        return -1;
    }
    AudioJbDecStru rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.mode = AUDIO_JB_DEC_NORMAL;
    rec.payload = payload;
    rec.payloadLen = length;
    // The decoder writes straight into the free tail of m_dec. Until write advances these samples
    // do not count, so the error returns need no undo.
    rec.output = m_dec.data.data() + m_dec.write;
    rec.outputRoom = m_dec.Room() * sizeof(int16_t);
    rec.normalFrame = 1;
    if (frame != nullptr) {
        rec.metadata = frame->metadata;
        rec.voiceActivity = static_cast<uint32_t>(frame->audio.voiceActivity);
    }
    uint32_t count = 0;
    if (m_pStreamRecvDecode != nullptr) {
        const int32_t r = m_pStreamRecvDecode(StreamId(), &rec);
        // The reported count must be at least 1 and fit both the largest decode and the remaining
        // room before the positions trust it.
        if (r != 0 || rec.outputSamples < 1 || rec.outputSamples > kMaxDecSamples ||
            rec.outputSamples > m_dec.Room()) {
            TARN_LOG_ID(kTraceError, m_id, "DecWrite--Decode_Error %d, length:%u", r, rec.outputSamples);
            return -1;
        }
        count = rec.outputSamples;
    } else if (payload != nullptr && length <= kMaxDecSamples * sizeof(int16_t)) {
        if (m_copy(rec.output, rec.outputRoom, payload, length) != 0) {
            TARN_LOG_ID(kTraceError, m_id, "AudioJitterPcmProcess DecWrite memcpy Error, playloadType:%d",
                        m_payloadType);
            return -1;
        }
        count = length / 2;
    } else {
        TARN_LOG_ID(kTraceError, m_id, "DecWrite--input pcm data is null ptr! or inputLength too large: %u", length);
        // Reported as success with nothing decoded: m_lastDecoded is 0, so DecApply leaves the
        // pack length alone.
        return 0;
    }
    m_frameType = rec.normalFrame != 0 ? 1 : 0;
    const int16_t* fresh = m_dec.data.data() + m_dec.write;
    m_dec.write += count;
    m_dec.len = static_cast<uint16_t>(m_dec.len + count);
    m_lastDecoded = count;
    UpdateVqmPcm(fresh, count);
    return 0;
}

void AudioJitterPcmProcess::UpdateVqmPcm(const int16_t* samples, uint32_t count)
{
    const uint32_t ch = m_cfg->GetChannelCount();
    // Samples per channel in 10 ms, 480 at 48000 Hz.
    const uint32_t p = m_cfg->GetFrequency() / 100;
    // A zero step would keep the loop below from ending, and a piece larger than m_work would
    // overrun it.
    if (p == 0 || ch == 0 || p * ch > m_work.size()) {
        return;
    }
    // Every 10-ms piece separated by channel, each channel a piece of its own.
    for (uint32_t at = 0; at + p * ch <= count; at += p * ch) {
        DeInterleave1To1(m_work.data(), samples + at, ch, p);
        for (uint32_t c = 0; c < ch; ++c) {
            const int32_t r = m_vqm->DetectAudioLevel(m_work.data() + c * p, p, m_cfg->GetFrequency());
            // A repeated error is logged once; a success in between clears the memory, so the same
            // error shows again.
            if (r != 0 && r != m_lastVqmError) {
                TARN_LOG_ID(kTraceError, m_id, "DetectAudioLevel call failed error Ret is %d", r);
            }
            m_lastVqmError = r;
        }
    }
}

// Runs both good and lost audio through the concealment in the jitter buffer, which needs the good
// samples as its past. The output length may differ from n, so out reports what was really added.
int32_t AudioJitterPcmProcess::PlcInJBWrite(const int16_t* samples, uint32_t n, uint32_t& out, int32_t flag)
{
    out = 0;
    if (!Compact(m_plc, "move PlcInJBWrite err, Zorvic err")) {
        return -1;
    }
    PlcProcParams p;
    p.flag = flag;
    p.smooth = m_smooth;
    p.room = m_plc.Room();
    uint32_t len = 0;
    const int32_t r = m_plcHandle->Process(samples, m_plc.data.data() + m_plc.write, n, len, p);
    if (r != 0 || len > m_plc.Room()) {
        TARN_LOG_ID(kTraceError, m_id, ".JB_PCMPROCESS_PlcInJBWrite, TPLC running error err = %d", r);
        return -1;
    }
    if (flag == AUDIO_JB_PLC_LOST) {
        ++m_plcCnt;
    }
    m_plc.write += len;
    m_plc.len = static_cast<uint16_t>(m_plc.len + len);
    out = len;
    return 0;
}

// Variant for concealment by the decoder: good audio is copied as it is, and lost audio is
// requested with a decode call that has no payload.
int32_t AudioJitterPcmProcess::PlcInDecWrite(const int16_t* samples, uint32_t n, uint32_t& out, int32_t flag)
{
    out = 0;
    if (!Compact(m_plc, "PlcInDecWrite err, Zorvic err, playloadType:%d")) {
        return -1;
    }
    if (flag == AUDIO_JB_PLC_GOOD) {
        if (Copy(m_plc, samples, n, "PlcInDecWrite err, Zorvic err") != 0) {
            return -1;
        }
        out = n;
        return 0;
    }
    if (m_pStreamRecvDecode == nullptr) {
        TARN_LOG_ID(kTraceError, m_id, "PlcInDecWrite m_pStreamRecvDecode is nullptr, playloadType:%d", m_payloadType);
        return -1;
    }
    AudioJbDecStru rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.mode = AUDIO_JB_DEC_PLC;
    rec.output = m_plc.data.data() + m_plc.write;
    rec.outputRoom = m_plc.Room() * sizeof(int16_t);
    rec.normalFrame = 1;
    const int32_t r = m_pStreamRecvDecode(StreamId(), &rec);
    if (r != 0 || rec.outputSamples < 1 || rec.outputSamples > kMaxDecSamples || rec.outputSamples > m_plc.Room()) {
        TARN_LOG_ID(kTraceError, m_id, "dec error pstPcmProStruerr = %d, length:%u", r, rec.outputSamples);
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    if (m_tsmMode == AUDIO_TSM_MUSIC) {
        // Concealed music sounds worse than a short gap.
        std::fill(rec.output, rec.output + rec.outputSamples, 0);
        // GetOutputFrame watches this count to mark the frame as muted.
        ++m_mutedCnt;
    }
#endif
    ++m_plcCnt;
    m_frameType = 1;
    m_plc.write += rec.outputSamples;
    m_plc.len = static_cast<uint16_t>(m_plc.len + rec.outputSamples);
    out = rec.outputSamples;
    return 0;
}

// A plc of 1 selects the concealment of the jitter buffer, other values the decoder's. Repair
// creates one block, through empties m_dec as far as it can, and normal moves one input block.
int32_t AudioJitterPcmProcess::PlcApply(AUDIO_PLC_TYPE_ENUM type, uint32_t plc)
{
    const uint32_t ch = m_cfg->GetChannelCount();
    uint32_t out = 0;
    switch (type) {
        case AUDIO_PLC_REPAIR: {
            const int32_t r = plc == 1 ? PlcInJBWrite(nullptr, 0, out, AUDIO_JB_PLC_LOST)
                                       : PlcInDecWrite(nullptr, 0, out, AUDIO_JB_PLC_LOST);
            if (r != 0) {
                return -1;
            }
            // Only created audio is booked here; for real frames DecApply has already set the
            // timestamp.
            AddProduced(out / ch);
            return 0;
        }
        case AUDIO_PLC_THROUGH: {
            if (plc == 0) {
                const uint32_t n = m_dec.len;
                const int32_t r = PlcInDecWrite(m_dec.data.data() + m_dec.read, n, out, AUDIO_JB_PLC_GOOD);
                // Consumed even if the copy failed, so the same samples are not offered twice.
                m_dec.read += n;
                m_dec.len = 0;
                return r;
            }
            // The concealment takes 10 or 20 ms at a time: whole 10-ms units, 20 ms while they last.
            const uint32_t unit = m_cfg->GetFrequency() / 100 * ch;
            // Rounds down to whole units: mono at 48000 Hz, 1700 samples give 1440, moved as 960
            // and 480, and 260 stay in m_dec.
            uint32_t keep = unit == 0 ? 0 : m_dec.len / unit * unit;
            if (keep == 0) {
                return -1;
            }
            int32_t result = 0;
            while (keep > 0) {
                const uint32_t n = keep >= 2 * unit ? 2 * unit : unit;
                if (PlcInJBWrite(m_dec.data.data() + m_dec.read, n, out, AUDIO_JB_PLC_GOOD) != 0) {
                    // Remembers the error and carries on, so one bad piece does not hold back
                    // those after it.
                    result = -1;
                }
                m_dec.read += n;
                m_dec.len = static_cast<uint16_t>(m_dec.len - n);
                keep -= n;
            }
            return result;
        }
        case AUDIO_PLC_NORMAL: {
            const uint32_t n = m_cfg->TimeConvToSample(static_cast<float>(m_plcInputMs));
            // Too little audio is refused before the positions move, so the samples remain for a
            // later call.
            if (n == 0 || m_dec.len < n) {
                return -1;
            }
            const int16_t* src = m_dec.data.data() + m_dec.read;
            m_dec.read += n;
            m_dec.len = static_cast<uint16_t>(m_dec.len - n);
            if (plc == 1) {
                if (PlcInJBWrite(src, n, out, AUDIO_JB_PLC_GOOD) != 0) {
                    return -1;
                }
                // More of the decoded audio follows without a break, so the smoothing applies to
                // its first piece only.
                if (m_dec.len > 0) {
                    m_smooth = 0;
                }
                return 0;
            }
            return PlcInDecWrite(src, n, out, AUDIO_JB_PLC_GOOD);
        }
    }
    return -1;
}

bool AudioJitterPcmProcess::AdjPlcInJbBufLen()
{
    const uint32_t f = m_cfg->TimeConvToSample(5);
    uint16_t len = 0, depth = 0;
    m_plcHandle->ReadBufLen(len);
    m_plcHandle->ReadDepth(depth);
    // The concealment holds at least 5 ms more than its depth, so the timestamp steps back by that
    // much. f counts all channels, hence the division: stereo at 48000 Hz steps back 240.
    if (static_cast<uint32_t>(len) >= static_cast<uint32_t>(depth) + f) {
        m_cfg->ModifyNewlyUsedTs(-static_cast<int32_t>(f / m_cfg->GetChannelCount()));
        return true;
    }
    return false;
}

// Moves one input block, or on a flush the whole of m_plc, to the play-out. Decision 1 stretches,
// 2 compresses, and other values copy. The last h samples stay behind read as history for the next
// change of length.
int32_t AudioJitterPcmProcess::TsmApply(int32_t decision, AUDIO_TSM_TYPE_ENUM type)
{
    const uint32_t h = m_cfg->TimeConvToSample(static_cast<float>(m_tsmHistoryMs));
    uint32_t len;
    if (type == AUDIO_TSM_FLUSH) {
        len = m_plc.len;
        decision = 0;
    } else {
        len = m_cfg->TimeConvToSample(static_cast<float>(m_tsmInputMs));
    }
    // Returns before positions or history change, so the call can be repeated once more audio is
    // there.
    if (len > m_plc.len) {
        return -1;
    }
    int32_t shift = 0;
    const int16_t* input;
    const int16_t* fresh;
    if (m_histPrimed && (decision == 1 || decision == 2)) {
        // The change is 2.5 ms, 120 samples in mono at 48000 Hz, positive to stretch.
        const int32_t s = static_cast<int32_t>(m_cfg->TimeConvToSample(2.5f));
        shift = decision == 1 ? s : -s;
        // read points at the start of the history, so input covers history and new block, while
        // fresh skips h samples to the new block alone.
        input = m_plc.data.data() + m_plc.read;
        fresh = input + h;
        m_plc.read += len;
    } else if (m_histPrimed) {
        input = fresh = m_plc.data.data() + m_plc.read + h;
        m_plc.read += len;
    } else {
        // Still filling the history: the block is played unchanged and the decision is ignored.
        // With h of 960 and blocks of 480, read stays put for two calls and then the history is
        // primed; any excess over h is skipped.
        input = fresh = m_plc.data.data() + m_plc.read + m_histFill;
        m_histFill = static_cast<uint16_t>(m_histFill + len);
        if (m_histFill >= h) {
            m_plc.read += m_histFill - h;
            m_histPrimed = 1;
        }
    }
    // len counts audio not yet played, so the retained history is not part of it.
    m_plc.len = static_cast<uint16_t>(m_plc.len - len);
    // A 10-ms block takes half the change, 60 samples instead of 120.
    if (m_tsmInputMs == 10) {
        shift /= 2;
    }
    // A raised compress rate lasts only through consecutive compressions; any other outcome brings
    // it back to 10.
    if (shift >= 0) {
        m_cfg->WrInitCompressRate(10);
    }
    return TsmWrite(input, fresh, len, shift);
}

int32_t AudioJitterPcmProcess::TsmWrite(const int16_t* input, const int16_t* fresh, uint32_t n, int32_t shift)
{
    if (!Compact(m_play, "cpy pBufStart 1 err, Zorvic err")) {
        return -1;
    }
    static const char* kCopyErr = "PlayOutBufWrite err, Zorvic err";
    if (shift == 0) {
        return Copy(m_play, fresh, n, kCopyErr);
    }
    AudioWsolaParams p;
    p.input = input;
    // Spans history and new block, which requires the history to be as long as one input block.
    p.inputLen = static_cast<uint16_t>(2 * n);
    p.shift = static_cast<int16_t>(shift);
    p.rate = m_cfg->GetFrequency();
    p.channels = m_cfg->GetChannelCount();
    p.normalSize = m_tsmInputMs;
    uint32_t outLen = 0;
    if (shift > 0) {
        m_stretchIn += n;
        int32_t result = 0;
        // Caps stretching at 15 percent of the audio offered for it. A plain copy still counts as
        // offered, so the share sinks until stretching resumes.
        if (m_stretchPct >= 15) {
            result = Copy(m_play, fresh, n, kCopyErr);
        } else {
            const int32_t r = AudioJbWsolaProcess(&p, m_play.data.data() + m_play.write, outLen, m_play.Room());
            if (r != 0) {
                // The block is played unchanged despite the error, which avoids a hole in the
                // output.
                Copy(m_play, fresh, n, kCopyErr);
                TARN_LOG_ID(kTraceDebug, m_id, ". JB_PCMPROCESS_TsmWrite, TSM STRETCH running error , err = %d", r);
                result = -1;
            } else {
                m_play.write += outLen;
                m_play.len = static_cast<uint16_t>(m_play.len + outLen);
                m_stretched += outLen - n;
                ++m_stretchCnt;
                TARN_LOG_ID(kTraceInfo, m_id, ". JB_PCMPROCESS_TsmWrite, AUDIO_JB_STRETCH, STRETCH_Len = %d ",
                            static_cast<int32_t>(outLen) - static_cast<int32_t>(m_cfg->RdPackTimeLen()));
            }
        }
        // 120 samples added to 960 give 12. The 64-bit product keeps long runs from overflowing.
        m_stretchPct = static_cast<uint16_t>(static_cast<uint64_t>(m_stretched) * 100 / m_stretchIn);
        return result;
    }
    const uint16_t rate = m_cfg->RdInitCompressRate();
    // A new limit starts with fresh sums, or the share gathered under the old one would delay its
    // effect.
    if (rate != m_compressRate) {
        m_compressRate = rate;
        m_compressPct = 0;
        m_compressIn = 0;
        m_compressed = 0;
    }
    m_compressIn += n;
    int32_t result = 0;
    // With a rate of 10, cutting 960 to 840 removes 12 percent, so the next block is copied; the
    // share is then 6 and compression goes on.
    if (m_compressPct < m_compressRate) {
        const int32_t r = AudioJbWsolaProcess(&p, m_play.data.data() + m_play.write, outLen, m_play.Room());
        if (r != 0) {
            Copy(m_play, fresh, n, kCopyErr);
            TARN_LOG_ID(kTraceError, m_id, ".JB_PCMPROCESS_TsmWrite, TSM COMPRESS running error,  err = %d", r);
            result = -1;
        } else {
            m_play.write += outLen;
            m_play.len = static_cast<uint16_t>(m_play.len + outLen);
            m_compressed += n - outLen;
            ++m_compressCnt;
            TARN_LOG_ID(kTraceInfo, m_id, ".JB_PCMPROCESS_TsmWrite, AUDIO_JB_COMPRESS, COMPRESS_Len = %d",
                        static_cast<int32_t>(m_cfg->RdPackTimeLen()) - static_cast<int32_t>(outLen));
        }
    } else {
        result = Copy(m_play, fresh, n, kCopyErr);
    }
    m_compressPct = static_cast<uint16_t>(static_cast<uint64_t>(m_compressed) * 100 / m_compressIn);
    return result;
}

// Hands out a pointer into m_play without copying, so it has to be used before the next write
// there, which may move the samples.
void AudioJitterPcmProcess::RdPlayOutBuf(const int16_t*& ptr, uint32_t& samples)
{
    samples = m_cfg->TimeConvToSample(5);
    ptr = m_play.data.data() + m_play.read;
    // Consumption is limited to what is buffered, so len cannot wrap below zero, while samples
    // still reports the full 5 ms.
    const uint32_t take = std::min<uint32_t>(samples, m_play.len);
    m_play.read += take;
    m_play.len = static_cast<uint16_t>(m_play.len - take);
}

}  // namespace tarn
