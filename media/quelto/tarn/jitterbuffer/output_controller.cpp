/*
 * Decides when a built frame may leave the jitter buffer. The straight controller releases it at
 * once; the render-time controller waits for an expected completion time plus a jitter allowance.
 * Completion events feed a Kalman estimator that relates sender timestamps to local time, and
 * output events feed a histogram whose estimate becomes the allowance. CheckOutputFrame keeps the
 * released frame in m_frame and announces its timestamp through the output callback, after which
 * GetOutputFrame builds it through the build callback. Both callbacks therefore have to be
 * registered before frames are checked or pulled.
 */
#include "jitterbuffer/output_controller.h"

#include <cmath>
#include <mutex>

#include "audiojb/audio_pcm_output_controller.h"
#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

namespace {
// Weights of the running averages, which add up to 1: a mean of 10 and a new value of 20 give 11.
constexpr double kSmooth = 0.9;
constexpr double kSmoothRest = 1.0 - 0.9;

// A function-local static is constructed on first use, so registering a factory during static
// initialisation of another source file also works.
std::mutex& FactoryMutex()
{
    static std::mutex m;
    return m;
}
// Hands out a reference to shared state, so callers hold FactoryMutex for as long as they use it.
// An empty function means that no replacement is set.
OutputController::Factory& AudioFactory()
{
    static OutputController::Factory f;
    return f;
}

// Returns null for a policy without a case here, so callers have to check the result.
std::unique_ptr<OutputController> MakeController(OutputPolicy policy)
{
    TARN_LOG(kTraceInfo, "policy %d", static_cast<int>(policy));
    switch (policy) {
        case kOutputRenderTime:
            return std::unique_ptr<OutputController>(new RenderTimeOutputController());
        case kOutputStraight:
            return std::unique_ptr<OutputController>(new StraightOutputController());
        case kOutputAudioPcm: {
            // The lock stays held while the factory runs. The factory must not call
            // SetAudioControllerFactory or create another audio PCM controller through Create,
            // because std::mutex is not recursive and the thread would block itself.
            std::lock_guard<std::mutex> g(FactoryMutex());
            if (AudioFactory()) {
                return AudioFactory()();
            }
            return std::unique_ptr<OutputController>(new AudioPcmOutputController());
        }
        default:
            return nullptr;
    }
}
}  // namespace

// The pair is the forget factor followed by the probability, in the order that HistogramFilter and
// its SetParams take them. Every mode other than kDelayLow gets the second pair.
std::pair<int64_t, int64_t> JitterEstimatorParamsByMode(DelayMode mode)
{
    if (mode == kDelayLow) {
        return {16387, 53687091};
    }
    return {32748, 10737418};
}

#if defined(TARN_BUILD_CARRIER)
std::unique_ptr<OutputController> OutputController::Create(OutputPolicy policy, const TarnPacketId& id)
{
    std::unique_ptr<OutputController> c = MakeController(policy);
    if (c) {
        c->SetUserId(id);
    }
    return c;
}
#else
std::unique_ptr<OutputController> OutputController::Create(OutputPolicy policy)
{
    return MakeController(policy);
}
#endif

// Affects controllers created afterwards; existing ones stay as they are. Passing an empty
// function brings back the built-in audio controller.
void OutputController::SetAudioControllerFactory(Factory factory)
{
    std::lock_guard<std::mutex> g(FactoryMutex());
    AudioFactory() = std::move(factory);
}

OutputController::~OutputController()
{
    m_buildCallback = nullptr;
    m_outputCallback = nullptr;
}

// The result is subtracted from and compared with completeTime, arrivalTime and buildTime as
// unsigned values. An injected clock must therefore return milliseconds on the same base as those
// stamps, or the differences wrap to huge numbers.
uint64_t OutputController::NowMs() const
{
    return m_now ? m_now() : SteadyMS();
}

void OutputController::OnOutputFrame(uint32_t ts)
{
    if (m_outputCallback == nullptr) {
        TARN_LOG_ID(kTraceWarn, m_id, "The outputCallback need be registered before.");
        return;
    }
    m_outputCallback->OnOutputFrame(ts);
}

// Returns 0 on success, -1 without a callback and -2 for any non-zero result of the callback,
// whose own code is not passed on.
int32_t OutputController::DoBuildFrame(const MediaFrame& frame, TarnFrameInfo& info)
{
    if (m_buildCallback == nullptr) {
        TARN_LOG_ID(kTraceError, m_id, "The buildCallback must be registered before.");
        return -1;
    }
    return m_buildCallback->DoBuildFrame(frame, info) == 0 ? 0 : -2;
}

// ---- straight ----

void StraightOutputController::OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame)
{
    TARN_LOG_ID(kTraceDebug, m_id, "Ops! Not expected, event %d, ts %u", static_cast<int>(type),
                frame ? frame->timestamp : 0u);
}

#if defined(TARN_BUILD_CARRIER)
void StraightOutputController::OnEvent(JbEventType type, BufferWrapper<RtpPacket>& packet)
{
    TARN_LOG_ID(kTraceDebug, m_id, "Ops! Not expected, event %d, sn %llu", static_cast<int>(type),
                static_cast<unsigned long long>(packet.element->seqNum.SeqNum()));
}
#endif

// Asks only whether the front frame has been built, not whether the build succeeded, so failed
// frames leave here too. The old m_frame is dropped first, so a false result leaves no frame of an
// earlier check behind.
bool StraightOutputController::CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t)
{
    m_frame.reset();
    if (frames.empty() || !frames.front() || frames.front()->built.load() == 0) {
        return false;
    }
    // Taking shared ownership before the callback keeps f valid even if the receiver removes the
    // frame from its map.
    m_frame = frames.front();
    uint64_t now = NowMs();
    const MediaFrame& f = *m_frame;
    TARN_LOG_ID(kTraceInfo, m_id, "ts %u, type %u, timeNow %llu, delay %llu, %llu, %llu", f.timestamp, f.frameType,
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(now - f.completeTime),
                static_cast<unsigned long long>(now - f.arrivalTime),
                static_cast<unsigned long long>(now - f.buildTime.load()));
    OnOutputFrame(f.timestamp);
    return true;
}

int32_t StraightOutputController::GetOutputFrame(TarnFrameInfo&)
{
    TARN_LOG_ID(kTraceError, m_id, "Not supported!");
    return -1;
}

// ---- Kalman ----

uint64_t ExpectedCompleteKalmanEstimator::GetExpectedTime(uint32_t ts, uint64_t completeMs) const
{
    // Until the model has learnt from a frame, the actual completion time is the best guess. The
    // slope test also keeps the division below away from zero.
    if (m_first || m_lastTs == 0 || m_lastTime == 0 || std::fabs(m_a) < 1e-5) {
        return completeMs;
    }
    // Solves accTs = m_a * accTime + m_b for the time; 0.5 makes the cast round to nearest. With
    // m_accTs and m_accTime 1000, m_lastTs 5000, m_lastTime 9000, slope 1 and offset 0, timestamp
    // 5040 gives x = 1040.5 and a result of 9000 - 1000 + 1040 = 9040.
    double x = (static_cast<double>(m_accTs) + SystemU32Dif(ts, m_lastTs) - m_b) / m_a + 0.5;
    int64_t t = static_cast<int64_t>(m_lastTime) - m_accTime + static_cast<int64_t>(x);
    // A negative time would wrap to a huge value in the unsigned result and hold the frame back
    // practically for ever.
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

void ExpectedCompleteKalmanEstimator::UpdateExpectedTime(uint32_t ts, uint64_t completeMs)
{
    // The first sample only sets the reference. Zero marks an unset reference, so a sample whose
    // timestamp or time is 0 is replaced by the next one.
    if (m_lastTs == 0 || m_lastTime == 0) {
        m_lastTs = ts;
        m_lastTime = completeMs;
        return;
    }
    int64_t dTs = SystemU32Dif(ts, m_lastTs);
    if (completeMs < m_lastTime || (completeMs == m_lastTime && ts == m_lastTs)) {
        return;
    }
    int64_t dT = static_cast<int64_t>(completeMs - m_lastTime);
    // Before learning starts, a frame that arrives no later than its timestamp spacing becomes the
    // new reference, so the model begins from a frame with little extra delay. A time step of 30
    // for a timestamp step of 40 moves the reference; a step of 50 starts the learning.
    if (m_first && dT <= dTs) {
        m_lastTs = ts;
        m_lastTime = completeMs;
        return;
    }
    m_first = false;
    // Sums of signed differences carry the model across the 32-bit timestamp wrap, and m_lastTime
    // - m_accTime stays the fixed origin that GetExpectedTime relies on.
    m_accTs += dTs;
    m_accTime += dT;
    m_lastTs = ts;
    m_lastTime = completeMs;
    UpdateKalmanParams(static_cast<double>(m_accTs), static_cast<double>(m_accTime));
}

// One Kalman step for the line y = m_a * x + m_b, where y is accumulated timestamp and x
// accumulated time. The covariance grows by the process noise first, then the gain weighs the
// residual between slope and offset.
void ExpectedCompleteKalmanEstimator::UpdateKalmanParams(double y, double x)
{
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            m_p[i][j] += m_q[i][j];
        }
    }
    const double h[2] = {x, 1.0};
    double ph[2] = {m_p[0][0] * h[0] + m_p[0][1] * h[1], m_p[1][0] * h[0] + m_p[1][1] * h[1]};
    double s = h[0] * ph[0] + h[1] * ph[1] + m_r;
    double k[2] = {ph[0], ph[1]};
    // A near-zero innovation variance would blow up the gain, so the division is skipped then.
    if (std::fabs(s) > 1e-5) {
        k[0] /= s;
        k[1] /= s;
    }
    // Both corrections must use the residual of the old line, so it is computed before m_a
    // changes. With slope 1 and offset 0, y = 1040 at x = 1050 leaves a residual of -10.
    double residual = y - m_a * x - m_b;
    m_a += residual * k[0];
    m_b += residual * k[1];
    // The product has to be complete before the loop, which overwrites m_p in place and would
    // otherwise feed changed entries into later ones.
    double hp[2] = {h[0] * m_p[0][0] + h[1] * m_p[1][0], h[0] * m_p[0][1] + h[1] * m_p[1][1]};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            m_p[i][j] -= k[i] * hp[j];
        }
    }
}

// Assigning a fresh object returns every member to its initial value, including members added
// later.
void ExpectedCompleteKalmanEstimator::Reset()
{
    *this = ExpectedCompleteKalmanEstimator();
}

// ---- render time ----

RenderTimeOutputController::RenderTimeOutputController() : m_kalman(new ExpectedCompleteKalmanEstimator()) {}

RenderTimeOutputController::~RenderTimeOutputController() = default;

#if defined(TARN_BUILD_CARRIER)
void RenderTimeOutputController::OnEvent(JbEventType type, BufferWrapper<RtpPacket>& packet)
{
    TARN_LOG_ID(kTraceDebug, m_id, "Ops! Not expected, event %d, sn %lld", static_cast<int>(type),
                static_cast<long long>(packet.element->seqNum.SeqNum()));
}

void RenderTimeOutputController::SetStreamSyncParams(const QueltoStreamSyncParam& params)
{
    // Offsets add up over successive calls. A step that would make the gain negative is dropped
    // whole: gain 30 with offset -50 stays 30. The jitter cap is replaced either way.
    double sum = m_synGain + params.offset;
    if (sum >= 0.0) {
        m_synGain = sum;
    }
    m_synMaxJitter = params.maxDelay;
}
#endif

void RenderTimeOutputController::SetDelayMode(DelayMode mode)
{
    if (mode == m_delayMode) {
        return;
    }
    m_delayMode = mode;
    // The histogram is created with the first jitter sample and reads m_delayMode then, so a mode
    // set earlier only needs storing.
    if (m_histogram) {
        auto p = JitterEstimatorParamsByMode(mode);
        m_histogram->SetParams(p.first, p.second);
        TARN_LOG_ID(kTraceInfo, m_id, "Filter: factor %lld, prob %lld", static_cast<long long>(p.first),
                    static_cast<long long>(p.second));
    }
}

int32_t RenderTimeOutputController::SetParams(const QueltoJitterBufferParams& params)
{
    // The limits take effect at the next check. A maxDepth of 0 turns off timed output and
    // switches to IsReady4Out0Depth.
    m_minDepth = params.minDepth;
    m_maxDepth = params.maxDepth;
    return 0;
}

int32_t RenderTimeOutputController::GetParams(QueltoJitterBufferParams& params)
{
    params.minDepth = m_minDepth;
    params.maxDepth = m_maxDepth;
    return 0;
}

int32_t RenderTimeOutputController::SetVsyncHelper(const std::shared_ptr<VsyncHelper>& helper)
{
    TARN_LOG_ID(kTraceInfo, m_id, "set vsync");
    m_vsync = helper;
    return 0;
}

bool RenderTimeOutputController::CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames,
                                                  uint32_t okNum)
{
    m_frame.reset();
    if (frames.empty() || !frames.front()) {
        return false;
    }
    const std::shared_ptr<MediaFrame>& f = frames.front();
    if (f->mediaKind == kMediaKindAudio) {
        TARN_LOG_ID(kTraceWarn, m_id, "Ops! Not expected!");
    }
    if (IsReady4Out(*f, okNum)) {
        // Set before the callback, so the frame is already owned here and ready for GetOutputFrame
        // when the receiver learns of it.
        m_frame = f;
        OnOutputFrame(f->timestamp);
        return true;
    }
    return false;
}

int32_t RenderTimeOutputController::GetOutputFrame(TarnFrameInfo& info)
{
    if (!m_frame) {
        TARN_LOG_ID(kTraceError, m_id, "Ops! Not frame to build.");
        return -1;
    }
    // A frame whose build failed has nothing to deliver: the call reports success but leaves info
    // untouched.
    if (m_frame->builtOk.load() == 0) {
        return 0;
    }
    int32_t r = DoBuildFrame(*m_frame, info);
    // One release allows one build. Another pull without a new successful check returns -1.
    m_frame.reset();
    return r;
}

// Applies the limits in order: sync gain, its cap, minimum depth, maximum depth. In a carrier
// build, jitter 40 with gain 30 and cap 60 gives 60, and a minDepth of 80 then raises it to 80.
// The maximum comes last and wins if the two depths contradict each other.
uint64_t RenderTimeOutputController::GetAllowance() const
{
    int64_t jitter = static_cast<int64_t>(GetEstimateJitter());
#if defined(TARN_BUILD_CARRIER)
    if (m_synGain > 1.0) {
        int64_t withGain = jitter + static_cast<int64_t>(m_synGain);
        jitter = withGain < static_cast<int64_t>(m_synMaxJitter) ? withGain : static_cast<int64_t>(m_synMaxJitter);
    }
#endif
    if (jitter < static_cast<int64_t>(m_minDepth)) {
        jitter = m_minDepth;
    }
    if (jitter > static_cast<int64_t>(m_maxDepth)) {
        jitter = m_maxDepth;
    }
    return static_cast<uint64_t>(jitter);
}

bool RenderTimeOutputController::IsReady4Out(MediaFrame& frame, uint32_t okNum)
{
    if (frame.built.load() == 0) {
        return false;
    }
    // A failed frame carries no picture to time, so it leaves at once instead of delaying those
    // behind it.
    if (frame.builtOk.load() == 0) {
        return true;
    }
    if (m_maxDepth == 0) {
        return IsReady4Out0Depth(frame, okNum);
    }
    if (frame.forcedByKey.load() != 0) {
        TARN_LOG_ID(kTraceWarn, m_id, "Reset the estimator for expected time because of been forced out by key");
        Reset();
    }
    uint64_t expected = m_kalman->GetExpectedTime(frame.timestamp, frame.completeTime);
    uint64_t allowance = GetAllowance();
    // An expected time of 9040 with an allowance of 50 gives 9090, so a check at 9080 is refused
    // and the caller has to ask again later.
    uint64_t target = expected + allowance;
    uint64_t now = NowMs();
    if (now < target) {
        return false;
    }
    // Remembers when the frame first became due and survives checks that vsync refuses. It serves
    // the logged vsync cost: due at 9090 and released at 9102 makes 12.
    if (m_vsyncWaitStart == 0) {
        m_vsyncWaitStart = now;
    }
    if (m_vsync) {
        // The second argument turns true once the frame is more than 16 ms past its target. Out is
        // called only after consent, so a refused check records nothing with the helper.
        if (!m_vsync->CanOut(frame.timestamp, now > target + 16, false)) {
            return false;
        }
        m_vsync->Out(frame.timestamp, false);
    }
    uint64_t buildTime = frame.buildTime.load();
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceDebug, m_id,
                "Rhythmic out: ts %u, type %u, jitter %llu, expectOut %llu, realOut %llu, intraCost %llu, "
                "interCost %llu(id %u, refId %u), jbCost %llu, vsyncCost %llu, synGain %.2f, minDepth %u maxDepth %u "
                "okNum %u estJitter %llu synMaxJitter %u, sendTime %u, recvTime %u",
                frame.timestamp, frame.frameType, static_cast<unsigned long long>(allowance),
                static_cast<unsigned long long>(target), static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(frame.completeTime - frame.arrivalTime),
                static_cast<unsigned long long>(buildTime - frame.completeTime), frame.frameId, frame.refTimestamp,
                static_cast<unsigned long long>(now - buildTime),
                static_cast<unsigned long long>(now - m_vsyncWaitStart), m_synGain, m_minDepth, m_maxDepth, okNum,
                static_cast<unsigned long long>(GetEstimateJitter()), m_synMaxJitter, frame.timestamp,
                static_cast<uint32_t>(frame.completeTime));
    // Counts timed releases only; failed frames and zero-depth output return before this point.
    ++m_outCount;
    m_lastOutTime = now;
#else
    TARN_LOG_ID(kTraceInfo, m_id,
                "Rhythmic out: ts %u, type %u, jitter %llu, expectOut %llu, realOut %llu, intraCost %llu, "
                "interCost %llu(id %u, refId %u), jbCost %llu, vsyncCost %llu",
                frame.timestamp, frame.frameType, static_cast<unsigned long long>(allowance),
                static_cast<unsigned long long>(target), static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(frame.completeTime - frame.arrivalTime),
                static_cast<unsigned long long>(buildTime - frame.completeTime), frame.frameId, frame.refTimestamp,
                static_cast<unsigned long long>(now - buildTime),
                static_cast<unsigned long long>(now - m_vsyncWaitStart));
#endif
    m_vsyncWaitStart = 0;
    return true;
}

// Output without a time target: a built frame goes as soon as vsync agrees, or at once without a
// helper. Instead of lateness, the helper is told whether okNum exceeds 1.
bool RenderTimeOutputController::IsReady4Out0Depth(MediaFrame& frame, uint32_t okNum)
{
    if (m_vsync) {
        if (!m_vsync->CanOut(frame.timestamp, okNum > 1, false)) {
            TARN_LOG_ID(kTraceDebug, m_id, "#vsync cannot out");
            return false;
        }
        m_vsync->Out(frame.timestamp, false);
    }
    uint64_t now = NowMs();
    uint64_t buildTime = frame.buildTime.load();
    TARN_LOG_ID(kTraceInfo, m_id,
                "Direct out: ts %u, type %u, timeNow %llu, intraCost %llu, interCost %llu(id %u, refId %u), jbCost "
                "%llu",
                frame.timestamp, frame.frameType, static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(frame.completeTime - frame.arrivalTime),
                static_cast<unsigned long long>(buildTime - frame.completeTime), frame.frameId, frame.refTimestamp,
                static_cast<unsigned long long>(now - buildTime));
    return true;
}

void RenderTimeOutputController::OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame)
{
    // With zero depth nothing is learnt, and clearing the state here makes timing start afresh if
    // a depth is set later.
    if (m_maxDepth == 0) {
        ResetRhythmicParams();
        return;
    }
    if (!frame || frame->completeTime == 0) {
        return;
    }
    if (type == kJbEventFrameOutput) {
        UpdateJitterEstimate(frame->timestamp, frame->completeTime);
    } else if (type == kJbEventFrameComplete) {
        UpdateExpectedEstimate(frame->timestamp, frame->completeTime);
    }
}

void RenderTimeOutputController::UpdateExpectedEstimate(uint32_t ts, uint64_t t)
{
    // The check comes first because it may call Reset; the current sample is then learnt after the
    // reset instead of being thrown away with the old state.
    CheckWhetherDelayChange(ts, t);
    m_kalman->UpdateExpectedTime(ts, t);
}

void RenderTimeOutputController::UpdateJitterEstimate(uint32_t ts, uint64_t t)
{
    // The first frame has no predecessor to measure against and only becomes the reference.
    if (m_prevOutTs != 0 || m_prevOutTime != 0) {
        if (m_maxDepth == 0) {
            return;
        }
        if (!m_histogram) {
            auto p = JitterEstimatorParamsByMode(m_delayMode);
            TARN_LOG_ID(kTraceInfo, m_id, "precision %lld, count %llu, factor %lld, prob %lld", 1LL,
                        static_cast<unsigned long long>(m_maxDepth), static_cast<long long>(p.first),
                        static_cast<long long>(p.second));
            // The forget factor ramps by age: with the quarter-step ramp the
            // stream's first frames (a queue filling while the rate settles,
            // a key frame's burst) held the allowance for minutes.
            m_histogram.reset(new HistogramFilter(m_maxDepth, 1, p.first, p.second, ForgetRamp::kByAge));
        }
        // The depth may have been changed through SetParams since the histogram was created.
        m_histogram->SetMaxValue(m_maxDepth);
        // Arrival spacing minus timestamp spacing: 55 ms between completions for a timestamp step
        // of 40 gives 15, and an early frame gives a negative value.
        int64_t v = static_cast<int64_t>(t) - static_cast<int64_t>(m_prevOutTime) - SystemU32Dif(ts, m_prevOutTs);
        m_histogram->Update(v);
        // Relaxed order is enough because the estimate is a single number that announces no other
        // data.
        m_estJitter.store(static_cast<uint64_t>(m_histogram->Get()), std::memory_order_relaxed);
    }
    m_prevOutTs = ts;
    m_prevOutTime = t;
}

void RenderTimeOutputController::CheckWhetherDelayChange(uint32_t ts, uint64_t t)
{
    if (m_originTs == 0 || m_originTime == 0) {
        m_originTs = ts;
        m_originTime = t;
        m_history.emplace_back(t, 0.0);
        m_lastCheckTime = t;
        return;
    }
    // Drift against the first frame of the period: 1050 ms elapsed for a timestamp advance of 1000
    // gives 50.
    double d = static_cast<double>(static_cast<int64_t>(t) - static_cast<int64_t>(m_originTime)) -
               static_cast<double>(SystemU32Dif(ts, m_originTs));
    m_history.emplace_back(t, d);
    if (!m_firstWindow) {
        // Running variance around the mean. Mean 10, variance 100 and a drift of 30 give 400 * 0.1
        // + 100 * 0.9 = 130, then limited to the floor and ceiling.
        double v = (d - m_mean) * (d - m_mean) * kSmoothRest + m_variance * kSmooth;
        if (v > m_varCeiling) {
            v = m_varCeiling;
        }
        if (v < m_varFloor) {
            v = m_varFloor;
        }
        m_variance = v;
    }
    // Samples are recorded on each call, but the base delay is judged no more than once in 500 ms.
    if (t < m_lastCheckTime + 500) {
        return;
    }
    double m = 0.0;
    bool haveMin = false;
    size_t visited = 0;
    // Walks from the newest sample back and takes the smallest drift, since queueing adds delay on
    // top of the base. At least six samples are visited even if they are old, so a slow stream
    // still has a usable window.
    for (auto it = m_history.end(); it != m_history.begin();) {
        --it;
        if (visited >= 6 && it->first + 1000 < t) {
            // Drops this sample and all older ones. The break must follow, as the erase
            // invalidates the iterator.
            m_history.erase(m_history.begin(), std::next(it));
            break;
        }
        if (!haveMin || it->second < m) {
            m = it->second;
            haveMin = true;
        }
        ++visited;
    }
    double sd = std::sqrt(m_variance);
    // Three standard deviations count as a change of base delay: with mean 10 and variance 100, a
    // minimum below -20 or above 40.
    if (!m_firstWindow && (m < m_mean - 3 * sd || m > m_mean + 3 * sd)) {
        // Saved because Reset may clear m_mean, which the size of the jump is computed from.
        double meanBefore = m_mean;
        TARN_LOG_ID(kTraceWarn, m_id, "Reset because the the base delay may be changed, diff %.6f, dev %.6f.",
                    std::fabs(meanBefore - m), sd);
        Reset();
        double sq = (meanBefore - m) * (meanBefore - m);
        // A jump of 50 raises the ceiling to at least 2500. The variance may then grow further, so
        // later swings of that size are less likely to trigger another reset.
        if (sq > m_varCeiling) {
            m_varCeiling = sq;
        }
    }
    // The first window has no earlier mean to blend with, so its minimum is taken as it is.
    if (m_firstWindow) {
        m_mean = m;
    } else {
        m_mean = m_mean * kSmooth + m * kSmoothRest;
    }
    m_lastCheckTime = t;
    m_firstWindow = false;
}

// Origin and history are cleared together because the stored drifts are relative to that origin.
// The variance ceiling is kept, so what was learnt from earlier jumps survives, as do the depth
// limits and the delay mode.
void RenderTimeOutputController::ResetRhythmicParams()
{
    m_prevOutTs = 0;
    m_prevOutTime = 0;
    m_kalman->Reset();
    if (m_histogram) {
        m_histogram->Reset();
        // Publishes the cleared estimate at once; otherwise GetEstimateJitter could serve the old
        // one until the next output event.
        m_estJitter.store(static_cast<uint64_t>(m_histogram->Get()), std::memory_order_relaxed);
    }
    m_history.clear();
    m_originTs = 0;
    m_originTime = 0;
    m_firstWindow = true;
    m_mean = 0.0;
    m_variance = m_varFloor;
    m_lastCheckTime = 0;
    m_vsyncWaitStart = 0;
}

}  // namespace tarn
