// One protected audio stream end to end on virtual time: speech coded with
// libopus, the sending object, a simulated RTP link and a second link for
// RTCP both ways, the receiving object, a fixed-delay playout buffer and the
// Opus decoder with its concealment. Shared by the end-to-end tests and the
// recovery benchmark.
#ifndef ZIDIRI_AUDIO_PATH_H
#define ZIDIRI_AUDIO_PATH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZnaaZidIRI.h"

namespace zidiripath {

constexpr uint32_t kRate = 16000;
constexpr uint32_t kFrame = 320;  // 20 ms at 16 kHz

using Bytes = std::vector<uint8_t>;

// Speech spoken by espeak-ng, brought to 16 kHz mono 16-bit by ffmpeg and
// repeated until it holds at least minSamples; empty when a tool fails.
std::vector<int16_t> MakeSpeech(size_t minSamples);

// 20 ms Opus frames at 16 kHz mono; fec switches on in-band FEC for the
// given expected loss in percent.
std::vector<Bytes> EncodeOpus(const std::vector<int16_t>& pcm, int bitRate, bool fec = false, int lossPercent = 0);
// Every packet decoded in order by a fresh decoder: the loss-free reference.
std::vector<int16_t> DecodeAll(const std::vector<Bytes>& packets, uint32_t frameSamples = kFrame);

bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate = kRate);
// 10 log10(reference energy / error energy) over the common length.
double SignalToDistortion(const std::vector<int16_t>& ref, const std::vector<int16_t>& out);
// Mean of per-frame SNRs, each clamped to -10..35 dB; frames whose reference
// is digital silence (mean square below 1) are left out.
double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t frame = kFrame);
// The value at fraction q of the sorted values (0 when empty).
double Percentile(std::vector<double> v, double q);

enum class Loss { None, Bernoulli, GilbertElliott };

struct PathConfig {
    Loss loss = Loss::None;
    double lossRate = 0.0;       // mean loss
    double burstLength = 3.0;    // Gilbert-Elliott mean burst
    uint64_t seed = 1;
    uint32_t oneWayMs = 40;
    uint32_t jitterMs = 10;
    uint32_t playoutMs = 0;      // 0: one way + jitter + 3 x 20 ms
    int depth = 2;               // fixed redundancy depth (autoEnable 0)
    int redMode = 1;             // 0: plain RTP while the depth is 0
    int autoEnable = 0;
    bool opusFec = false;        // decoder takes a lost frame from the next packet's FEC data
    // Steps of the RTP link's mean loss: (ms into the run, new loss), in time order.
    std::vector<std::pair<uint32_t, double>> lossSteps;
    uint32_t statsEveryMs = 1000;  // sending object's statistics poll
};

struct CodecSet {
    uint32_t atMs;
    uint32_t bitRate;
    uint32_t packetSize;
};

struct PathResult {
    size_t sent = 0;
    size_t linkDropped = 0;
    size_t concealed = 0;
    size_t late = 0;              // released after their playout time (also concealed)
    size_t fecRecovered = 0;
    size_t released = 0;
    size_t outOfOrder = 0;        // duplicates or a number not above the one before
    size_t decoderCalls = 0;
    size_t playoutSlots = 0;
    size_t rtcpToSender = 0;
    size_t appReportsToSender = 0;
    uint64_t rtpBytes = 0;        // RTP datagram bytes sent
    std::vector<bool> arrived;    // per frame, by the RTP link's own output
    std::vector<bool> played;     // per frame: decoded from its own packet
    std::vector<uint32_t> frameSamples;
    std::vector<Bytes> payloads;  // what was sent, per frame
    std::vector<int16_t> out;     // the decoded playout
    std::vector<double> heldMs;   // from the first tick after a carrying packet arrived to release
    std::vector<CodecSet> codecSets;
    size_t refusedSets = 0;
    std::vector<std::pair<uint32_t, int>> redDepth;  // (ms into the run, "RedDph")
};

class AudioPath {
public:
    explicit AudioPath(const PathConfig& cfg);
    ~AudioPath();
    AudioPath(const AudioPath&) = delete;
    AudioPath& operator=(const AudioPath&) = delete;

    // Runs pre-encoded 20 ms frames through the path.
    PathResult Run(const std::vector<Bytes>& frames);
    // Encodes pcm live at the bit rate and packet size the codec hook holds.
    PathResult RunLive(const std::vector<int16_t>& pcm);

    ZnaaZidIRIUp* Up();
    ZnaaZidIRIDown* Down();
    // The engine's own codec record (net control's cache) of the sending side.
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU CachedCodec();
    // While set, the codec hook refuses changes.
    void RefuseCodecChanges(bool refuse);
    // Called once per 20 ms tick of the run with the frame index about to be sent.
    void OnFrame(std::function<void(size_t)> fn);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zidiripath

#endif
