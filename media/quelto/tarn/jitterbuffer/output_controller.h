// Output controllers: decide when a frame built by the jitter buffer leaves.
#ifndef TARN_JITTERBUFFER_OUTPUT_CONTROLLER_H
#define TARN_JITTERBUFFER_OUTPUT_CONTROLLER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "audiojb/audio_jb_types.h"
#include "jitterbuffer/histogram_filter.h"
#include "jitterbuffer/jb_defines.h"
#include "jitterbuffer/vsync_helper.h"
#include "quelto_api.h"

namespace tarn {

// (forget factor Q15, tail probability Q30) of a delay mode.
std::pair<int64_t, int64_t> JitterEstimatorParamsByMode(DelayMode mode);

// Base of the output policies. Event handling, Reset, the parameter calls, CheckOutputFrame and
// GetOutputFrame are pure, so a policy must supply them; the other virtuals have defaults, and a
// policy overrides those that matter to it. Callbacks are kept as raw pointers and are not owned
// here.
class OutputController : public FrameEventHandler {
public:
    using Factory = std::function<std::unique_ptr<OutputController>()>;

#if defined(TARN_BUILD_CARRIER)
    // The carrier build passes the packet id at creation; in the other build SetUserId is the way
    // to set it.
    static std::unique_ptr<OutputController> Create(OutputPolicy policy, const TarnPacketId& id);
#else
    static std::unique_ptr<OutputController> Create(OutputPolicy policy);
#endif
    // Test hook: makes the controller of policy 2 (none when empty).
    static void SetAudioControllerFactory(Factory factory);

    // Create hands out a pointer to this base, so deletion needs a virtual destructor; override
    // makes the compiler check that FrameEventHandler declares one too.
    ~OutputController() override;

    void OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame) override = 0;
    virtual void RegisterOutputCallback(OutputFrameCallback* callback) { m_outputCallback = callback; }
    virtual void Reset() = 0;
    virtual uint32_t GetCheckFrameCnt() { return 1; }
    virtual uint32_t GetNewlyUsedTs() { return 0; }
    virtual void WrHistyPacketBufState(int32_t) {}
    virtual void SetPacketNum(int32_t) {}
    // The base just records the mode. A policy whose estimators depend on the mode has to override
    // this to react to a change.
    virtual void SetDelayMode(DelayMode mode) { m_delayMode = mode; }
    virtual int32_t SetParams(const QueltoJitterBufferParams& params) = 0;
    virtual int32_t GetParams(QueltoJitterBufferParams& params) = 0;
    virtual bool CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t okNum) = 0;
    virtual int32_t GetOutputFrame(TarnFrameInfo& info) = 0;
    virtual void SetUserId(const TarnPacketId& id) { m_id = id; }
    virtual void SetMinJitterBuf(uint32_t) {}
    virtual void UpdateStaticInfo(uint64_t) {}
    virtual void GetStatistics(JitterModuleStatic&) {}
    // The default drops the helper and still returns 0, so success does not tell the caller that
    // the policy paces to the display.
    virtual int32_t SetVsyncHelper(const std::shared_ptr<VsyncHelper>&) { return 0; }
    virtual int32_t OnAudioOutputFrame(TarnFrameInfo&) { return 0; }
#if defined(TARN_BUILD_CARRIER)
    // Overload for single packets. In C++ a derived class that declares just one OnEvent hides the
    // other from calls through the derived type, so both policies below declare the pair in
    // carrier builds.
    virtual void OnEvent(JbEventType, BufferWrapper<RtpPacket>&) {}
    virtual void SetStreamSyncParams(const QueltoStreamSyncParam&) {}
    virtual bool UpdateNewlyUsedTs(uint32_t) { return false; }
    virtual uint32_t GetLastOutTs() { return 0; }
    virtual void ProcessErasePacket(uint32_t) {}
#endif

    void RegisterBuildCallback(BuildFrameCallback* callback) { m_buildCallback = callback; }
    // The relaxed load gives a whole value without a lock, but promises no ordering against other
    // fields of the controller.
    uint64_t GetEstimateJitter() const { return m_estJitter.load(std::memory_order_relaxed); }
    void OnOutputFrame(uint32_t ts);
    int32_t DoBuildFrame(const MediaFrame& frame, TarnFrameInfo& info);
    DelayMode GetDelayMode() const { return m_delayMode; }

    // Test hook: the steady clock in ms.
    void SetNowFunction(std::function<uint64_t()> now) { m_now = std::move(now); }

protected:
    uint64_t NowMs() const;

    std::atomic<uint64_t> m_estJitter{0};
    TarnPacketId m_id;
    DelayMode m_delayMode = kDelaySmooth;
    // Null until the matching Register call stores a callback.
    BuildFrameCallback* m_buildCallback = nullptr;
    OutputFrameCallback* m_outputCallback = nullptr;
    std::function<uint64_t()> m_now;
};

// Policy without timing state: it has nothing to tune, so Reset and the parameter calls do
// nothing.
class StraightOutputController : public OutputController {
public:
    void OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame) override;
#if defined(TARN_BUILD_CARRIER)
    void OnEvent(JbEventType type, BufferWrapper<RtpPacket>& packet) override;
#endif
    void Reset() override {}
    int32_t SetParams(const QueltoJitterBufferParams&) override { return 0; }
    // Returns 0 without writing to the struct, so the caller must initialise it before reading it.
    int32_t GetParams(QueltoJitterBufferParams&) override { return 0; }
    bool CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t okNum) override;
    int32_t GetOutputFrame(TarnFrameInfo& info) override;

private:
    // Shared ownership keeps this frame alive even if the jitter buffer lets go of its own
    // reference.
    std::shared_ptr<MediaFrame> m_frame;
};

// Expected completion time of a frame from its timestamp: a Kalman filter
// on accumulated timestamp against completion-time differences.
class ExpectedCompleteKalmanEstimator {
public:
    // Const, so asking for a prediction does not advance the filter; its state changes through the
    // two update methods and Reset.
    uint64_t GetExpectedTime(uint32_t ts, uint64_t completeMs) const;
    void UpdateExpectedTime(uint32_t ts, uint64_t completeMs);
    void UpdateKalmanParams(double y, double x);
    void Reset();

    double Slope() const { return m_a; }
    double Offset() const { return m_b; }

private:
    uint32_t m_lastTs = 0;
    uint64_t m_lastTime = 0;
    // Signed and 64 bits wide, so a running sum can grow past the 32-bit timestamp range and can
    // also go down.
    int64_t m_accTs = 0;
    int64_t m_accTime = 0;
    bool m_first = true;
    // Reported by Slope(), with m_b reported by Offset(). The start values 1 and 0 form the
    // identity line: an accumulated 40 maps to 1.0 * 40 + 0.0 = 40 until an update changes them.
    double m_a = 1.0;
    double m_b = 0.0;
    double m_p[2][2] = {{0.0, 0.0}, {0.0, 1.0}};
    double m_q[2][2] = {{0.0, 0.0}, {0.0, 1.0}};
    double m_r = 5000.0;
};

// Policy that times frames by an expected completion time from m_kalman plus the allowance from
// GetAllowance. Both estimators are owned here, while the vsync helper is shared with whoever set
// it.
class RenderTimeOutputController : public OutputController {
public:
    RenderTimeOutputController();
    ~RenderTimeOutputController() override;

    void OnEvent(JbEventType type, std::shared_ptr<MediaFrame> frame) override;
#if defined(TARN_BUILD_CARRIER)
    void OnEvent(JbEventType type, BufferWrapper<RtpPacket>& packet) override;
    void SetStreamSyncParams(const QueltoStreamSyncParam& params) override;
    double GetSyncGain() const { return m_synGain; }
    uint32_t GetOutCount() const { return m_outCount; }
#endif
    // The virtual Reset and ResetRhythmicParams are the same operation, so state added to this
    // class needs to be cleared in the latter.
    void Reset() override { ResetRhythmicParams(); }
    void SetDelayMode(DelayMode mode) override;
    int32_t SetParams(const QueltoJitterBufferParams& params) override;
    int32_t GetParams(QueltoJitterBufferParams& params) override;
    bool CheckOutputFrame(const std::vector<std::shared_ptr<MediaFrame>>& frames, uint32_t okNum) override;
    int32_t GetOutputFrame(TarnFrameInfo& info) override;
    int32_t SetVsyncHelper(const std::shared_ptr<VsyncHelper>& helper) override;

    bool IsReady4Out(MediaFrame& frame, uint32_t okNum);
    bool IsReady4Out0Depth(MediaFrame& frame, uint32_t okNum);
    void UpdateJitterEstimate(uint32_t ts, uint64_t t);
    void CheckWhetherDelayChange(uint32_t ts, uint64_t t);
    void UpdateExpectedEstimate(uint32_t ts, uint64_t t);
    void ResetRhythmicParams();

    // Views for tests and the playout benchmark.
    const ExpectedCompleteKalmanEstimator& Kalman() const { return *m_kalman; }
    // Handed out as a pointer, so a caller has to allow for null. Kalman() returns a reference and
    // therefore needs m_kalman to be set.
    const HistogramFilter* Histogram() const { return m_histogram.get(); }
    double GetBaseDelayMean() const { return m_mean; }
    double GetVariance() const { return m_variance; }
    // The allowance added to the expected completion time now.
    uint64_t GetAllowance() const;
    uint64_t GetExpectedTime(uint32_t ts, uint64_t completeMs) const
    {
        // m_kalman is dereferenced without a check, so code that replaces the estimator must leave
        // it non-null.
        return m_kalman->GetExpectedTime(ts, completeMs);
    }

private:
    std::unique_ptr<ExpectedCompleteKalmanEstimator> m_kalman;
    std::unique_ptr<HistogramFilter> m_histogram;
    uint32_t m_prevOutTs = 0;
    uint64_t m_prevOutTime = 0;
    std::shared_ptr<MediaFrame> m_frame;
    std::list<std::pair<uint64_t, double>> m_history;
    uint32_t m_originTs = 0;
    uint64_t m_originTime = 0;
    bool m_firstWindow = true;
    double m_mean = 0.0;
    double m_varFloor = 25.0;
    double m_varCeiling = 100.0;
    // Starts at the same value as m_varFloor; change the two together, or the first estimate
    // begins outside its range.
    double m_variance = 25.0;
    uint64_t m_lastCheckTime = 0;
    uint32_t m_minDepth = 0;
    uint32_t m_maxDepth = 2000;
    std::shared_ptr<VsyncHelper> m_vsync;
    uint64_t m_vsyncWaitStart = 0;
#if defined(TARN_BUILD_CARRIER)
    // These fields exist in carrier builds alone, so code that touches them needs the same guard.
    double m_synGain = 0.0;
    uint32_t m_synMaxJitter = 0;
    uint32_t m_outCount = 0;
    uint64_t m_lastOutTime = 0;
#endif
};

}  // namespace tarn

#endif
