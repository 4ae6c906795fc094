/*
 * Sends Opus frames through the engine's sending and receiving objects over two simulated links in
 * virtual time, decodes what comes out at fixed playout times and gathers the figures in a
 * PathResult. One loop moves time on in 10 ms ticks: the links deliver, a due frame enters the
 * sender, both objects are pumped, and due slots are played. Callbacks from links and engine write
 * into the same Impl, where the frame index ties sequence numbers to the per-frame vectors. Loop
 * moves its result out, so an AudioPath serves one run. The free functions make speech, code it
 * and measure the output.
 */
#include "zidiri_audio_path.h"

#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "audio_fixture.h"
#include "linksim.h"
#include "zidiri/AdaptZidIRI.h"
#include "zidiri/ZNA_ZidIRI_Base.h"
#include "zidiri_test_util.h"
#include "znaa_zidiri_down_impl.h"
#include "znaa_zidiri_up_impl.h"

namespace zidiripath {

namespace {

const uint32_t kUpSsrc = 0x6A6A0001;
const uint32_t kDownSsrc = 0x6A6A0002;
// Link time is in microseconds and the engine clock in milliseconds, so the engine starts at 1000.
// The start must not be 0, because arrivalUs uses 0 for a packet that has not arrived.
const uint64_t kStartUs = 1000000;
const uint64_t kTickUs = 10000;

// This text is placed between single quotes in a shell command, so it must not contain an
// apostrophe.
const char* kSentences =
    "The wind blew across the harbour while the boats came home. "
    "Seven small ships carried fish, salt and rope to the old market. "
    "Please check the numbers twice before you send the report to the office. "
    "A quiet voice in the next room was reading a long story about the mountains.";

// The engine's random source for reproducible runs (first numbers, CNAME).
std::atomic<uint64_t> g_randomState{1};
// A splitmix64 step. fetch_add returns the old state, so the constant is added once more to get
// the state this call has claimed; two threads calling at once therefore work on different states.
uint32_t SeededRandom()
{
    uint64_t z = g_randomState.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
}

uint16_t SeqOf(const uint8_t* d) { return static_cast<uint16_t>((d[2] << 8) | d[3]); }

// Walks the packets of an RTCP compound looking for type 204, APP. The length field counts 32-bit
// words less one, so a field of 2 means 12 bytes; the + 1 also makes each step at least 4 bytes,
// so the walk ends even on a zero length.
bool HasApp(const uint8_t* d, size_t len)
{
    for (size_t at = 0; at + 4 <= len;) {
        if (d[at + 1] == 204) {
            return true;
        }
        const size_t words = static_cast<size_t>((d[at + 2] << 8) | d[at + 3]) + 1;
        at += 4 * words;
    }
    return false;
}

}  // namespace

// Speaks the sentences with espeak-ng, converts them to 16 kHz mono with ffmpeg and repeats the
// result up to the wanted length. Returns an empty vector when a tool is missing or fails, so
// callers must check for that.
std::vector<int16_t> MakeSpeech(size_t minSamples)
{
    char tmpl[] = "/tmp/zidiri_speech_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return {};
    }
    const std::string dir = tmpl;
    const std::string raw = dir + "/say.wav";
    const std::string out = dir + "/say16.wav";
    const std::string cmd = "espeak-ng -s 150 -w '" + raw + "' '" + kSentences + "' >/dev/null 2>&1 && ffmpeg -nostdin -v error -y -i '" +
                            raw + "' -ar 16000 -ac 1 -c:a pcm_s16le '" + out + "' >/dev/null 2>&1";
    std::vector<int16_t> one;
    if (std::system(cmd.c_str()) == 0) {
        one = audiotest::ReadWav(out).samples;
    }
    std::remove(raw.c_str());
    std::remove(out.c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(dir.c_str());
    if (one.empty()) {
        return {};
    }
    std::vector<int16_t> v;
    while (v.size() < minSamples) {
        v.insert(v.end(), one.begin(), one.end());
    }
    // Cuts to whole frames, which can leave the result short of minSamples by less than one frame.
    v.resize((v.size() / kFrame) * kFrame);
    return v;
}

// Gives one packet per whole frame, so packet i belongs to the samples from i * kFrame; a shorter
// tail is dropped. A failed encode adds an empty packet to keep that numbering, and an encoder
// that cannot be created gives an empty list.
std::vector<Bytes> EncodeOpus(const std::vector<int16_t>& pcm, int bitRate, bool fec, int lossPercent)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    std::vector<Bytes> out;
    if (enc == nullptr) {
        return out;
    }
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitRate));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(lossPercent));
    unsigned char buf[1500];
    out.reserve(pcm.size() / kFrame);
    for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
        const int len = opus_encode(enc, pcm.data() + pos, kFrame, buf, sizeof(buf));
        out.emplace_back(buf, buf + std::max(len, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

std::vector<int16_t> DecodeAll(const std::vector<Bytes>& packets, uint32_t frameSamples)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
    std::vector<int16_t> out;
    // 5760 samples are 120 ms at 48 kHz, the longest Opus packet at the highest rate, so the
    // buffer is large enough at any decoder rate.
    std::vector<int16_t> pcm(5760);
    for (const Bytes& p : packets) {
        const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
        out.insert(out.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
        // A packet that yields nothing is replaced by silence, so later frames keep their place in
        // time.
        if (n <= 0) {
            out.insert(out.end(), frameSamples, 0);
        }
    }
    opus_decoder_destroy(dec);
    return out;
}

// Writes 16-bit mono PCM behind a 44-byte header. The RIFF size counts what follows its own field:
// 320 samples are 640 data bytes, giving 676. Integers go out in host byte order, so the host must
// be little-endian. False means that opening or writing failed.
bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate)
{
    std::ofstream f(path, std::ios::binary);
    auto put32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    put32(36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    f.write("data", 4);
    put32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    return static_cast<bool>(f);
}

// Compares sample by sample over the common length, so both signals must already be aligned. A
// reference of 100 against 90 gives 10000 / 100, or 20 dB. Without any difference, which includes
// an empty input, the result is infinity.
double SignalToDistortion(const std::vector<int16_t>& ref, const std::vector<int16_t>& out)
{
    const size_t n = std::min(ref.size(), out.size());
    double s = 0;
    double e = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(ref[i]) - out[i];
        s += double(ref[i]) * ref[i];
        e += d * d;
    }
    if (e == 0) {
        return INFINITY;
    }
    return 10.0 * std::log10(s / e);
}

// Averages the SNR of whole frames, each held to -10..35 dB so that one perfect or ruined frame
// cannot dominate: frames at 50 and 10 dB give (35 + 10) / 2 = 22.5. Returns 0 when no frame
// counted.
double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t frame)
{
    const size_t n = std::min(ref.size(), out.size());
    double sum = 0;
    size_t count = 0;
    for (size_t at = 0; at + frame <= n; at += frame) {
        double s = 0;
        double e = 0;
        for (size_t i = at; i < at + frame; ++i) {
            const double d = double(ref[i]) - out[i];
            s += double(ref[i]) * ref[i];
            e += d * d;
        }
        // Frames with a mean energy below 1 are near silence, where the ratio says little, so they
        // stay out of the average.
        if (s / frame < 1.0) {
            continue;
        }
        const double snr = e == 0 ? 35.0 : 10.0 * std::log10(s / e);
        sum += std::max(-10.0, std::min(35.0, snr));
        count++;
    }
    return count == 0 ? 0.0 : sum / count;
}

// Nearest-rank percentile with q from 0 to 1. For five values and q = 0.9 the position is 0.9 * 4
// + 0.5 = 4.1, cut to 4, the largest. The vector is taken by value, so sorting leaves the caller's
// order alone.
double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
    return v[at];
}

// Holds both engine objects, the links, the decoder and the per-frame state. up and down are
// declared after the codec, the callback users and the links they reach, so they are destroyed
// before them. sendUs, arrivalUs, received and have grow together with the per-frame vectors in
// result, one entry per frame.
struct AudioPath::Impl {
    // The encoder as the engine sees it.
    struct Codec : ZidIRICodecEventCallback {
        Impl* self;
        _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
        bool refuse = false;
        explicit Codec(Impl* s) : self(s)
        {
            memset(&codec, 0, sizeof(codec));
            strcpy(codec.name, "opus");
            codec.payloadType = 112;
            codec.sampleRate = kRate;
            codec.channels = 1;
            codec.bitRate = 30000;
            codec.packetSize = kFrame;
        }
        int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* c) override
        {
            // A refusal leaves codec as it was, so RunLive goes on encoding with the old settings.
            if (refuse) {
                self->result.refusedSets++;
                return -1;
            }
            codec = *c;
            self->result.codecSets.push_back({self->NowMs(), c->bitRate, c->packetSize});
            return 0;
        }
        int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* c) override
        {
            *c = codec;
            return 0;
        }
    };
    struct UpUser : SendDataCallback {
        Impl* self;
        explicit UpUser(Impl* s) : self(s) {}
        int OnDownStreamProcessedData(PacketData) override { return 0; }
        int OnUpStreamProcessedData(PacketData d) override
        {
            if (d.isRtcp == 1) {
                self->rtcp.Send(0, d.data, d.len);
            } else {
                self->result.rtpBytes += d.len;
                if (!self->seqKnown && d.len >= 12) {
                    // Recovers the number of frame 0 from the first RTP packet, taken to carry the
                    // newest frame. If three frames are recorded and the packet has number 102,
                    // the base is 100; the cast keeps this right across a wrap at 65536.
                    self->baseSeq = static_cast<uint16_t>(SeqOf(d.data) - (self->sendUs.size() - 1));
                    self->seqKnown = true;
                }
                self->rtp.Send(0, d.data, d.len);
            }
            return 0;
        }
        int NotifySendFrame() override { return 0; }
    };
    struct DownUser : SendDataCallback, DownStreamRecvDataCallback {
        Impl* self;
        explicit DownUser(Impl* s) : self(s) {}
        int OnDownStreamProcessedData(PacketData d) override
        {
            self->rtcp.Send(1, d.data, d.len);
            return 0;
        }
        int OnUpStreamProcessedData(PacketData) override { return 0; }
        int NotifySendFrame() override { return 0; }
        int NetworkPacketRecvSignal() override { return 0; }
        int OnDownStreamRecvData(const _ZNA_PACKET* p) override
        {
            self->Released(p);
            return 0;
        }
    };

    PathConfig cfg;
    zidiritest::VirtualClock clock{static_cast<uint32_t>(kStartUs / 1000)};
    linksim::Link rtp;
    linksim::Link rtcp;
    Codec codec{this};
    UpUser upUser{this};
    DownUser downUser{this};
    std::unique_ptr<ZnaaZidIRIUpImpl> up;
    std::unique_ptr<ZnaaZidIRIDownImpl> down;
    std::function<void(size_t)> onFrame;
    PathResult result;
    std::vector<uint64_t> sendUs;
    std::vector<uint64_t> arrivalUs;
    std::vector<Bytes> received;
    std::vector<bool> have;
    uint16_t baseSeq = 0;
    bool seqKnown = false;
    size_t nextPlay = 0;
    long lastReleased = -1;
    OpusDecoder* dec = nullptr;

    // Turns the test settings into link settings, milliseconds into microseconds. Delay and jitter
    // apply in any case, loss only when lossy is set and the rate is above 0.
    static linksim::DirectionParams Direction(const PathConfig& c, double lossRate, bool lossy)
    {
        linksim::DirectionParams p;
        p.delay_us = c.oneWayMs * 1000ull;
        p.jitter_us = c.jitterMs * 1000ull;
        if (!lossy || lossRate <= 0) {
            return p;
        }
        if (c.loss == Loss::Bernoulli) {
            p.loss = lossRate;
        } else if (c.loss == Loss::GilbertElliott) {
            // Bad state loses everything; its mean stay is the burst length.
            p.ge_p_bad_to_good = 1.0 / c.burstLength;
            // Chosen so that the share of time in the bad state equals lossRate. For a rate of 0.1
            // and bursts of 4, leaving bad is 0.25 and entering it 0.1 * 0.25 / 0.9 = 0.0278;
            // 0.0278 / (0.0278 + 0.25) is 0.1 again. The rate must stay below 1.
            p.ge_p_good_to_bad = lossRate * p.ge_p_bad_to_good / (1.0 - lossRate);
            p.ge_loss_bad = 1.0;
            p.ge_loss_good = 0.0;
        }
        return p;
    }

    explicit Impl(const PathConfig& c)
        : cfg(c),
          rtp(Direction(c, c.lossRate, true), Direction(c, 0, false), c.seed, linksim::Clock::Virtual, kStartUs),
          rtcp(Direction(c, 0, false), Direction(c, 0, false), c.seed + 1, linksim::Clock::Virtual, kStartUs)
    {
        // 0 asks for a default: the worst nominal transit plus 60 ms for late copies, for example
        // 50 + 20 + 60 = 130 ms.
        if (cfg.playoutMs == 0) {
            cfg.playoutMs = cfg.oneWayMs + cfg.jitterMs + 3 * 20;
        }
        if (cfg.loss == Loss::None) {
            cfg.lossRate = 0;
        }
        // Seeded and installed before the engine objects exist, so that what they draw while
        // starting is repeatable. State and hook are global: a second AudioPath alive at the same
        // time would reseed this one, and the destructor of either removes the hook for both.
        g_randomState = cfg.seed * 0x2545F4914F6CDD1Dull;
        ZidIRI_OS_SetRandom(&SeededRandom);
        int err = 0;
        dec = opus_decoder_create(kRate, 1, &err);
        // The engine clock is set to the delivery time, which may lie between two ticks, before
        // the packet goes in. The header number marks just the packet's own frame as arrived;
        // redundant copies inside it are considered in Released.
        rtp.SetReceiver(1, [this](int, const uint8_t* d, size_t len, uint64_t now) {
            clock.Set(static_cast<uint32_t>(now / 1000));
            if (len >= 12) {
                const long idx = IndexOf(SeqOf(d));
                if (idx >= 0) {
                    result.arrived[idx] = true;
                    arrivalUs[idx] = now;
                }
            }
            down->InputFrame(PacketData{d, static_cast<uint32_t>(len), 0});
        });
        rtcp.SetReceiver(1, [this](int, const uint8_t* d, size_t len, uint64_t now) {
            clock.Set(static_cast<uint32_t>(now / 1000));
            down->InputFrame(PacketData{d, static_cast<uint32_t>(len), 1});
        });
        rtcp.SetReceiver(0, [this](int, const uint8_t* d, size_t len, uint64_t now) {
            clock.Set(static_cast<uint32_t>(now / 1000));
            result.rtcpToSender++;
            result.appReportsToSender += HasApp(d, len) ? 1 : 0;
            up->InputFrame(PacketData{d, static_cast<uint32_t>(len), 1});
        });

        // The stream adapter's order for both objects.
        up.reset(static_cast<ZnaaZidIRIUpImpl*>(ZnaaZidIRIUp::Create()));
        up->Init(kUpSsrc, &codec);
        up->RegisterSendDataCallback(&upUser);
        up->EnableRTCP(true);
        up->EnableRtpExtension(true);
        up->Start();
        ZidIRIParam p;
        // Reads the current parameters first, so fields not set below keep the engine's values.
        up->GetZidIRIParams(p);
        p.autoEnable = cfg.autoEnable;
        p.maxBitRate = 30000;
        p.minBitRate = 10000;
        p.bandwidth = 120000;
        p.maxPacketSamples = 640;
        p.minPacketSamples = 320;
        p.redDepth = cfg.depth;
        p.maxRedDepth = 10;
        up->SetZidIRIParams(p);
        up->SetRedundancyPT(127);
        up->SetRedundancyPTMode(static_cast<_ZNA_ZIDIRI_RED_MODE>(cfg.redMode));

        down.reset(static_cast<ZnaaZidIRIDownImpl*>(ZnaaZidIRIDown::Create()));
        down->Init(kDownSsrc);
        down->RegisterSendDataCallback(&downUser);
        down->EnableRTCP(true);
        down->Start();
        down->RegisterRecvDataCallback(&downUser);
        down->SetDecFrequency(kRate);
        down->SetZidIRIParams(ZidIRIDownParam{1});
    }

    ~Impl()
    {
        // The send callbacks go first, so that output made while stopping does not come back into
        // the links and counters. The random hook is removed last, after both objects have shut
        // down.
        up->RegisterSendDataCallback(nullptr);
        up->Stop();
        up->UnInit();
        down->RegisterSendDataCallback(nullptr);
        down->Stop();
        down->UnInit();
        opus_decoder_destroy(dec);
        ZidIRI_OS_SetRandom(nullptr);
    }

    uint32_t NowMs() const { return clock.Get() - static_cast<uint32_t>(kStartUs / 1000); }

    // The frame a sequence number belongs to: the latest one sent with it.
    long IndexOf(uint16_t seq) const
    {
        if (sendUs.empty()) {
            return -1;
        }
        const long last = static_cast<long>(sendUs.size()) - 1;
        // Distance back from the newest number, modulo 65536. With base 65530 and 11 frames sent,
        // the newest number is 4; number 65535 is 5 back and so frame 5. A number ahead of the
        // newest gives a huge distance and normally ends as -1.
        const uint16_t back = static_cast<uint16_t>(static_cast<uint16_t>(baseSeq + last) - seq);
        const long idx = last - back;
        return idx >= 0 ? idx : -1;
    }

    // Takes a packet the receiving side lets go: checks its order, measures how long it was held,
    // and stores the payload for Play.
    void Released(const _ZNA_RTPPACKET_STRU* p)
    {
        if (p->ulPacketLen < 12) {
            return;
        }
        const long idx = IndexOf(p->unParse.stRtp.usSeq);
        if (idx < 0) {
            return;
        }
        result.released++;
        // An equal index counts here too, so a frame released twice adds to outOfOrder and keeps
        // its first payload.
        if (idx <= lastReleased) {
            result.outOfOrder++;
            return;
        }
        lastReleased = idx;
        const uint64_t now = static_cast<uint64_t>(clock.Get()) * 1000;
        // The tick that first processed a packet that carried this frame: its own or one of the next depth
        // packets (whichever arrived first; with reordering a later one may come first).
        const long span = cfg.autoEnable != 0 ? 10 : cfg.depth;
        uint64_t carried = 0;
        // Finds the earliest arrival among the packets that could carry this frame. In adaptive
        // mode the depth may change during the run, so the search covers 10 packets, the
        // maxRedDepth set in the constructor.
        for (long k = idx; k < static_cast<long>(arrivalUs.size()) && k <= idx + span; ++k) {
            if (result.arrived[k] && (carried == 0 || arrivalUs[k] < carried)) {
                carried = arrivalUs[k];
            }
        }
        if (carried != 0) {
            // Rounds the arrival up to the tick that could process it, so waiting for the tick is
            // not counted as holding. An arrival at 1013000 belongs to tick 1020000; released at
            // 1040000, it was held 20 ms. An arrival exactly on a tick stays there.
            const uint64_t tick = kStartUs + (carried - kStartUs + kTickUs - 1) / kTickUs * kTickUs;
            result.heldMs.push_back(now > tick ? double(now - tick) / 1000.0 : 0.0);
        }
        // The slot has already been filled by FEC or concealment, so the payload is of no use now
        // and the frame is just counted.
        if (static_cast<size_t>(idx) < nextPlay) {
            result.late++;
            return;
        }
        const uint8_t* payload = p->unParse.stRtp.pucPayload;
        const uint32_t len = p->unParse.stRtp.ulPayloadLen;
        // The payload is copied, since Play decodes it at a later tick, and only if it lies inside
        // the packet's own bytes.
        if (payload >= p->aucData && payload + len <= p->aucData + p->ulPacketLen) {
            received[idx].assign(payload, payload + len);
        } else {
            received[idx].clear();
        }
        have[idx] = true;
    }

    // Fills slot k with exactly frameSamples[k] samples, so the output stays in step with the
    // input. It takes the frame itself, else the FEC data in the next packet, else concealment.
    // Slots must be played in rising order, because the decoder carries state from one call to the
    // next.
    void Play(size_t k)
    {
        const uint32_t n = result.frameSamples[k];
        std::vector<int16_t> pcm(5760);
        int got = 0;
        if (have[k]) {
            got = opus_decode(dec, received[k].data(), static_cast<opus_int32>(received[k].size()), pcm.data(), 5760, 0);
            result.played[k] = true;
        } else if (cfg.opusFec && k + 1 < have.size() && have[k + 1]) {
            // The last argument asks for the FEC copy of the lost frame, so the size given must be
            // that of frame k. Packet k + 1 stays stored and is decoded normally in its own slot.
            got = opus_decode(dec, received[k + 1].data(), static_cast<opus_int32>(received[k + 1].size()), pcm.data(),
                              static_cast<int>(n), 1);
            result.fecRecovered++;
        } else {
            got = opus_decode(dec, nullptr, 0, pcm.data(), static_cast<int>(n), 0);
            result.concealed++;
        }
        result.decoderCalls++;
        got = std::max(got, 0);
        // Cutting to what was decoded and then growing to n pads with zeros: 320 samples for a
        // slot of 640 are followed by 320 of silence, and a failed decode gives a silent slot.
        pcm.resize(static_cast<size_t>(got));
        pcm.resize(n, 0);
        result.out.insert(result.out.end(), pcm.begin(), pcm.end());
        received[k].clear();
        received[k].shrink_to_fit();
    }

    // next(i, payload, samples): the i-th frame, false at the end.
    PathResult Loop(const std::function<bool(size_t, Bytes&, uint32_t&)>& next)
    {
        uint64_t t = kStartUs;
        uint64_t nextInputUs = kStartUs;
        uint64_t nextStatsUs = kStartUs;
        uint32_t tsPos = 0;
        bool more = true;
        size_t step = 0;
        size_t i = 0;
        for (;;) {
            clock.Set(static_cast<uint32_t>(t / 1000));
            rtp.AdvanceTo(t);
            rtcp.AdvanceTo(t);
            // Set again because the link receivers leave the clock at the time of their last
            // delivery.
            clock.Set(static_cast<uint32_t>(t / 1000));
            // Steps are pairs of milliseconds since the start and loss rate, and must be sorted by
            // time, since the loop stops at the first one not yet due. If several fall due in one
            // tick, the last one holds.
            while (step < cfg.lossSteps.size() && t - kStartUs >= cfg.lossSteps[step].first * 1000ull) {
                rtp.SetParams(0, Direction(cfg, cfg.lossSteps[step].second, true));
                step++;
            }
            if (more && t >= nextInputUs) {
                Bytes payload;
                uint32_t samples = kFrame;
                // Runs before the frame is fetched, so a hook can change settings that apply to
                // it. It also runs once more at the end of the input, with an index for which no
                // frame follows.
                if (onFrame) {
                    onFrame(i);
                }
                if (!next(i, payload, samples)) {
                    more = false;
                } else {
                    // The per-frame entries must exist before the frame enters the engine: the
                    // send callback works out baseSeq from sendUs.size(), and IndexOf counts back
                    // from the same size.
                    sendUs.push_back(t);
                    arrivalUs.push_back(0);
                    result.arrived.push_back(false);
                    result.played.push_back(false);
                    result.frameSamples.push_back(samples);
                    received.emplace_back();
                    have.push_back(false);
                    EncodedFrame f;
                    memset(&f, 0, sizeof(f));
                    f.payloadType = 112;
                    f.newSequence = 1;
                    f.timestampOffset = tsPos;
                    f.data = payload.data();
                    f.length = static_cast<uint32_t>(payload.size());
                    up->InputFrame(f);
                    // Moved only after InputFrame, because f.data points into payload.
                    result.payloads.push_back(std::move(payload));
                    tsPos += samples;
                    // The next frame is due after this one's duration: 320 samples at 16 kHz are
                    // 20000 us, so a frame goes in on every second tick.
                    nextInputUs += samples * 1000000ull / kRate;
                    ++i;
                }
            }
            up->SendFrame();
            if (down->Queued() > 0) {
                down->PacketProcess();
            } else {
                down->PacketSchedule();  // a held packet leaves on time
            }
            down->SendFrame();
            if (t >= nextStatsUs) {
                _ZNA_ZIDIRI_STATISTICS_STRU st;
                memset(&st, 0, sizeof(st));
                up->GetNetStatistics(&st);
                result.redDepth.push_back({NowMs(), st.sRedDph});
                nextStatsUs += cfg.statsEveryMs * 1000ull;
            }
            // Played after the receiver has run, so a packet released in this very tick is still
            // in time. With a playout delay of 130 ms, a frame sent at 1000000 is played at
            // 1130000.
            while (nextPlay < sendUs.size() && sendUs[nextPlay] + cfg.playoutMs * 1000ull <= t) {
                Play(nextPlay++);
            }
            // After the input ends, the loop goes on until the last slot is played, which gives
            // packets still under way their full playout delay.
            if (!more && nextPlay == sendUs.size()) {
                break;
            }
            t += kTickUs;
        }
        result.sent = sendUs.size();
        result.playoutSlots = nextPlay;
        result.linkDropped = 0;
        // Counts frames whose own packet had not arrived by the end, even if a redundant copy
        // saved them.
        for (bool a : result.arrived) {
            result.linkDropped += a ? 0 : 1;
        }
        return std::move(result);
    }
};

AudioPath::AudioPath(const PathConfig& cfg) : m_impl(new Impl(cfg)) {}
AudioPath::~AudioPath() = default;

// Plays ready-made packets, each of which must hold kFrame samples. Codec changes the engine asks
// for are recorded but do not alter these packets.
PathResult AudioPath::Run(const std::vector<Bytes>& frames)
{
    return m_impl->Loop([&frames](size_t i, Bytes& payload, uint32_t& samples) {
        if (i >= frames.size()) {
            return false;
        }
        payload = frames[i];
        samples = kFrame;
        return true;
    });
}

PathResult AudioPath::RunLive(const std::vector<int16_t>& pcm)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    size_t pos = 0;
    Impl* impl = m_impl.get();
    PathResult r = m_impl->Loop([&](size_t, Bytes& payload, uint32_t& samples) {
        // Read afresh for each frame, so a bit rate or packet size the engine has set takes effect
        // at the next frame. Sizes other than 320, 640 and 960 fall back to kFrame.
        const _ZNA_ZIDIRI_CODEC_PARAMS_STRU& c = impl->codec.codec;
        samples = c.packetSize == 320 || c.packetSize == 640 || c.packetSize == 960 ? c.packetSize : kFrame;
        if (pos + samples > pcm.size()) {
            return false;
        }
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(c.bitRate)));
        unsigned char buf[1500];
        const int len = opus_encode(enc, pcm.data() + pos, static_cast<int>(samples), buf, sizeof(buf));
        payload.assign(buf, buf + std::max(len, 0));
        pos += samples;
        return true;
    });
    opus_encoder_destroy(enc);
    return r;
}

// The path keeps ownership of both objects; the pointers end with it.
ZnaaZidIRIUp* AudioPath::Up() { return m_impl->up.get(); }
ZnaaZidIRIDown* AudioPath::Down() { return m_impl->down.get(); }

// Reads the engine's own record of the codec from inside its handle, not the one the callback
// holds, so a test can compare the two after a refused change. It depends on the handle's internal
// layout.
_ZNA_ZIDIRI_CODEC_PARAMS_STRU AudioPath::CachedCodec()
{
    auto* h = static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(m_impl->up->Engine());
    return h->pCtx->stNetCtrl.stCodec;
}

void AudioPath::RefuseCodecChanges(bool refuse) { m_impl->codec.refuse = refuse; }

// Has to be set before Run or RunLive to see frame 0.
void AudioPath::OnFrame(std::function<void(size_t)> fn) { m_impl->onFrame = std::move(fn); }

}  // namespace zidiripath
