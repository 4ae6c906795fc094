// Opus audio through the whole media library in real time: send streams on
// one connection, the link simulator between, receive streams on the other,
// each connection turned by its own thread and every receive stream pulled
// 5 ms every 5 ms on the clock, as a sound device would. The played PCM is
// measured by sox and, for speech, by its mel-cepstral distortion (sptk)
// against a direct libopus decode of the packets sent.
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "audio_fixture.h"
#include "opus_fixture.h"
#include "audiojb/audio_jb_dec.h"
#include "conn_driver.h"
#include "linksim.h"
#include "quelto_api.h"
#include "sptk_mcd.h"

using namespace audiotest;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPacketMs = 20;
constexpr uint32_t kPullMs = 5;
constexpr int kMaxStreams = 4;

// ---- the caller's decoders ----

// The library hands the decode function only a stream id: each receive
// stream gets a function of its own, reaching its own libopus decoder.
struct Decoder {
    OpusDecoder* dec = nullptr;
    int channels = 1;
    std::atomic<int> concealments{0};
    std::atomic<int> errors{0};
};
Decoder g_dec[kMaxStreams];

template <int K>
int32_t DecodeFn(int32_t, AudioJbDecStru* d)
{
    Decoder& s = g_dec[K];
    if (s.dec == nullptr || d == nullptr || d->output == nullptr) {
        return -1;
    }
    const int room = static_cast<int>(d->outputRoom / 2 / static_cast<uint32_t>(s.channels));
    int n;
    if (d->mode == tarn::AUDIO_JB_DEC_PLC || d->payload == nullptr) {
        ++s.concealments;
        n = opus_decode(s.dec, nullptr, 0, d->output, std::min(room, 960), 0);
    } else {
        n = opus_decode(s.dec, d->payload, static_cast<opus_int32>(d->payloadLen), d->output,
                        std::min(room, 5760 / s.channels), 0);
    }
    if (n < 0) {
        ++s.errors;
        return n;
    }
    d->outputSamples = static_cast<uint32_t>(n * s.channels);
    return 0;
}

const QueltoAudioDecFunc kDecodeFns[kMaxStreams] = {&DecodeFn<0>, &DecodeFn<1>, &DecodeFn<2>, &DecodeFn<3>};

// ---- what is sent and what comes out ----

struct Source {
    std::string name;
    uint32_t channels = 1;
    std::vector<int16_t> pcm;  // interleaved, 48 kHz
    int bitrate = 64000;
    uint32_t fecType = 0;     // 4: redundant audio
    uint32_t minRedRate = 0;  // percent of redundancy at least
    uint32_t maxDepth = 500;  // ms
};

struct Played {
    std::vector<int16_t> pcm;  // interleaved, every pull in order
    uint32_t pulls = 0;
    uint32_t failed = 0;          // pulls refused after the first sound
    uint32_t short_ = 0;          // pulls that gave fewer bytes than asked
    int64_t firstSoundPull = -1;  // first pull with a sample above silence
    std::vector<std::pair<double, uint32_t>> delay;  // (s since start, added delay ms)
    uint32_t maxTotalDelay = 0;                       // the buffer's own figure, network part included
    uint32_t plcWhileSending = 0;  // concealed 5-ms pieces before the tail after the last packet
    QueltoStreamRecvStats stats{};
    size_t packetsSent = 0;
    int concealedByDecoder = 0;
    std::vector<std::vector<uint8_t>> packets;
};

// ---- the link and the two connections ----

linksim::Link* g_link = nullptr;

int32_t PacketOut(uint32_t connectionId, QueltoPacketInfo* packet)
{
    g_link->Send(connectionId == 1 ? 0 : 1, packet->data, packet->length);
    return 0;
}

// The library's lines, on stderr when AUDIO_E2E_LOG is set.
void LogSink(const char* line, uint32_t length)
{
    static const bool on = std::getenv("AUDIO_E2E_LOG") != nullptr;
    if (on) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line);
    }
}

void Deliver(QueltoConnHandle* c, const uint8_t* d, size_t n)
{
    QueltoPacketInfo p;
    std::memset(&p, 0, sizeof(p));
    p.data = const_cast<uint8_t*>(d);
    p.length = static_cast<uint32_t>(n);
    (void)QueltoConnRecvPacket(c, &p);
}

struct Change {
    double atSeconds;
    std::function<void(linksim::Link&)> apply;
};

// Sends every source for its length over a link with ab (sender to
// receiver) in real time and pulls every receive stream until tailMs after
// the last packet.
std::vector<Played> PlayOver(const std::vector<Source>& sources, const linksim::DirectionParams& ab,
                            const std::vector<Change>& changes = {}, uint32_t tailMs = 800, uint64_t seed = 33)
{
    EXPECT_LE(sources.size(), static_cast<size_t>(kMaxStreams));
    std::vector<Played> played(sources.size());
    linksim::DirectionParams ba;
    ba.delay_us = ab.delay_us;
    linksim::Link link(ab, ba, seed, linksim::Clock::RealTime, linksim::Link::MonotonicNow());
    g_link = &link;

    QueltoConnHandle* conn[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        QueltoInitParams p;
        std::memset(&p, 0, sizeof(p));
        p.srcConnId = i == 0 ? 0x1111 : 0x2222;
        p.dstConnId = i == 0 ? 0x2222 : 0x1111;
        p.logCallback = &LogSink;
        conn[i] = QueltoConnCreate(static_cast<uint32_t>(i + 1), &p);
        if (conn[i] == nullptr) {
            ADD_FAILURE() << "connection " << i + 1 << " could not be made";
            return played;
        }
        QueltoConnPktOutCallback out{&PacketOut};
        EXPECT_EQ(QueltoConnRegPktOutCallback(conn[i], &out), 0);
        if (std::getenv("AUDIO_E2E_DEBUG") != nullptr) {
            QueltoLogLevel level = static_cast<QueltoLogLevel>(4);
            (void)QueltoConnSetParams(conn[i], QUELTO_CONN_LOG_LEVEL, &level);
        }
        // Redundant audio leaves no room for the bandwidth element: such
        // streams need the one-way-delay stamps instead.
        uint8_t owd = std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.fecType == 4; });
        if (owd != 0) {
            EXPECT_EQ(QueltoConnSetParams(conn[i], QUELTO_CONN_ENABLE_TS4OWD, &owd), 0);
        }
    }
    link.SetReceiver(0, [&](int, const uint8_t* d, size_t n, uint64_t) { Deliver(conn[0], d, n); });
    link.SetReceiver(1, [&](int, const uint8_t* d, size_t n, uint64_t) { Deliver(conn[1], d, n); });

    std::vector<QueltoStreamHandle*> send(sources.size()), recv(sources.size());
    size_t longest = 0;
    for (size_t k = 0; k < sources.size(); ++k) {
        const Source& s = sources[k];
        Decoder& d = g_dec[k];
        int err = 0;
        d.dec = opus_decoder_create(kRate, static_cast<int>(s.channels), &err);
        d.channels = static_cast<int>(s.channels);
        d.concealments = 0;
        d.errors = 0;
        played[k].packets = OpusPackets(s.pcm, static_cast<int>(s.channels), s.bitrate);
        longest = std::max(longest, played[k].packets.size());
        const uint32_t local = 0x100 + static_cast<uint32_t>(k), remote = 0x200 + static_cast<uint32_t>(k);
        QueltoStreamAttrParams sa{1, 10, local, remote, 1};
        QueltoStreamAttrParams ra{1, 10, remote, local, 2};
        send[k] = QueltoStreamCreate(conn[0], static_cast<int>(k + 1), &sa);
        recv[k] = QueltoStreamCreate(conn[1], static_cast<int>(k + 1), &ra);
        if (send[k] == nullptr || recv[k] == nullptr) {
            ADD_FAILURE() << s.name << ": streams could not be made";
            return played;
        }
        if (s.fecType != 0) {
            QueltoErrorCorrectionParams ec{s.fecType, 0};
            EXPECT_EQ(QueltoStreamSetParams(send[k], 2, &ec), 0) << s.name;
            EXPECT_EQ(QueltoStreamSetParams(recv[k], 2, &ec), 0) << s.name;
            EXPECT_EQ(QueltoStreamSetParams(send[k], 8, &s.minRedRate), 0) << s.name;
        }
        // The encoder's rate at least, room for copies above it.
        QueltoStreamBitrateParams br{static_cast<uint32_t>(s.bitrate / 1000), static_cast<uint32_t>(s.bitrate / 250)};
        EXPECT_EQ(QueltoStreamSetParams(send[k], 0, &br), 0) << s.name;
        QueltoJitterBufferParams jb;
        std::memset(&jb, 0, sizeof(jb));
        jb.policy = 3;
        jb.minDepth = 30;
        jb.maxDepth = s.maxDepth;
        jb.sampleFreq = kRate;
        jb.rtpSampleFreq = kRate;
        jb.channelCount = s.channels;
        jb.packTime = kPacketMs;
        jb.outputFrameInterval = kPullMs;
        jb.enableJBPlc = 1;
        jb.decFunc = kDecodeFns[k];
        jb.minCompressThrsold = 20;
        jb.initDelay = 10;
        EXPECT_EQ(QueltoStreamSetParams(recv[k], 4, &jb), 0) << s.name;
    }

    std::atomic<bool> stop{false};
    link.Start();
    std::thread drive0(quelto_loop::DriveConnection, conn[0], std::cref(stop));
    std::thread drive1(quelto_loop::DriveConnection, conn[1], std::cref(stop));
    const auto start = std::chrono::steady_clock::now();

    std::thread sender([&] {
        for (size_t i = 0; i < longest; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(kPacketMs * i));
            for (size_t k = 0; k < sources.size(); ++k) {
                if (i >= played[k].packets.size()) {
                    continue;
                }
                std::vector<uint8_t>& p = played[k].packets[i];
                QueltoAudioDataInfo info;
                std::memset(&info, 0, sizeof(info));
                info.timestamp = 960u * static_cast<uint32_t>(i + 1);
                info.payloadType = 111;
                info.audioLevel = 127;
                info.audioFlag = 1;
                if (QueltoStreamInputAudioData(send[k], p.data(), static_cast<uint32_t>(p.size()), &info) == 0) {
                    ++played[k].packetsSent;
                }
            }
        }
    });

    // The puller: 5 ms of every stream every 5 ms, from the start of sending.
    const uint64_t pulls = (longest * kPacketMs + tailMs) / kPullMs;
    size_t nextChange = 0;
    std::vector<uint8_t> buf(48 * kPullMs * 2 * 2);
    for (uint64_t p = 0; p < pulls; ++p) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(kPullMs * p));
        const double t = static_cast<double>(p * kPullMs) / 1000.0;
        while (nextChange < changes.size() && changes[nextChange].atSeconds <= t) {
            changes[nextChange++].apply(link);
        }
        for (size_t k = 0; k < sources.size(); ++k) {
            Played& out = played[k];
            QueltoAudioOutParams op;
            std::memset(&op, 0, sizeof(op));
            op.length = 48 * kPullMs * 2 * sources[k].channels;
            QueltoAudioDataInfo info;
            std::memset(&info, 0, sizeof(info));
            uint32_t len = 0;
            const int32_t r = QueltoStreamGetAudioData(recv[k], buf.data(), &len, &op, &info);
            ++out.pulls;
            const size_t at = out.pcm.size();
            out.pcm.resize(at + op.length / 2, 0);
            if (r != 0) {
                out.failed += out.firstSoundPull >= 0 ? 1 : 0;
                continue;
            }
            if (len != op.length) {
                ++out.short_;
            }
            std::memcpy(out.pcm.data() + at, buf.data(), std::min(len, op.length));
            if (out.firstSoundPull < 0 &&
                std::any_of(out.pcm.begin() + static_cast<long>(at), out.pcm.end(),
                            [](int16_t s) { return std::abs(s) > 300; })) {
                out.firstSoundPull = static_cast<int64_t>(p);
            }
            const bool sending = p * kPullMs < longest * kPacketMs;
            if (p % 20 == 0 && sending && out.firstSoundPull >= 0 && info.timestamp != 0) {
                // The packet decoded last was sent at ts / 48 - 20 ms; what
                // passed since, beyond the path's fixed delay, was added.
                const double sentMs = info.timestamp / 48.0 - kPacketMs;
                const double added =
                    static_cast<double>(p * kPullMs) - sentMs - static_cast<double>(ab.delay_us) / 1000.0;
                out.delay.emplace_back(t, static_cast<uint32_t>(std::max(0.0, added)));
                QueltoStreamRecvStats st;
                std::memset(&st, 0, sizeof(st));
                if (QueltoStreamGetRecvStats(recv[k], &st) == 0) {
                    out.maxTotalDelay = std::max(out.maxTotalDelay, st.kind.audio.curTotalDelay);
                    out.plcWhileSending = st.kind.audio.plcCount;
                }
            }
        }
    }
    sender.join();
    for (size_t k = 0; k < sources.size(); ++k) {
        (void)QueltoStreamGetRecvStats(recv[k], &played[k].stats);
    }
    stop.store(true);
    drive0.join();
    drive1.join();
    link.Stop();
    for (size_t k = 0; k < sources.size(); ++k) {
        (void)QueltoStreamDelete(conn[0], send[k]);
        (void)QueltoStreamDelete(conn[1], recv[k]);
    }
    (void)QueltoConnDelete(conn[0]);
    (void)QueltoConnDelete(conn[1]);
    g_link = nullptr;
    for (size_t k = 0; k < sources.size(); ++k) {
        played[k].concealedByDecoder = g_dec[k].concealments.load();
        opus_decoder_destroy(g_dec[k].dec);
        g_dec[k].dec = nullptr;
    }
    return played;
}

// Every packet decoded in order by a decoder of its own.
std::vector<int16_t> DirectDecode(const std::vector<std::vector<uint8_t>>& packets, uint32_t ch)
{
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, static_cast<int>(ch), &err);
    std::vector<int16_t> out, pcm(960 * ch);
    for (const auto& p : packets) {
        const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0);
        out.insert(out.end(), pcm.begin(), pcm.begin() + std::max(n, 0) * static_cast<int>(ch));
    }
    opus_decoder_destroy(dec);
    return out;
}

// ---- measuring with sox ----

bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t ch)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 2), riff = 36 + data, fmtLen = 16, rate = kRate,
                   byteRate = kRate * ch * 2;
    const uint16_t format = 1, channels = static_cast<uint16_t>(ch), align = static_cast<uint16_t>(ch * 2),
                   bits = 16;
    std::fwrite("RIFF", 1, 4, f);
    std::fwrite(&riff, 4, 1, f);
    std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmtLen, 4, 1, f);
    std::fwrite(&format, 2, 1, f);
    std::fwrite(&channels, 2, 1, f);
    std::fwrite(&rate, 4, 1, f);
    std::fwrite(&byteRate, 4, 1, f);
    std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f);
    std::fwrite("data", 1, 4, f);
    std::fwrite(&data, 4, 1, f);
    const bool ok = std::fwrite(pcm.data(), 2, pcm.size(), f) == pcm.size();
    return std::fclose(f) == 0 && ok;
}

struct SoxStat {
    double seconds = -1;
    double rms = -1;
    double frequency = -1;
};

// sox's statistics of one channel (1-based) with the silence before the
// first and after the last sound (below -30 dBFS) cut off.
SoxStat Stat(const std::string& wav, uint32_t channel)
{
    const std::string cmd = "sox '" + wav + "' -n remix " + std::to_string(channel) +
                            " silence 1 0.01 -30d reverse silence 1 0.01 -30d reverse stat 2>&1";
    SoxStat s;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return s;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        double v = 0;
        if (std::sscanf(line, "Length (seconds): %lf", &v) == 1) {
            s.seconds = v;
        } else if (std::sscanf(line, "RMS amplitude: %lf", &v) == 1) {
            s.rms = v;
        } else if (std::sscanf(line, "Rough frequency: %lf", &v) == 1) {
            s.frequency = v;
        }
    }
    pclose(p);
    return s;
}

struct Measured {
    std::vector<SoxStat> out, ref;  // per channel
};

Measured Measure(const Played& played, const std::vector<int16_t>& ref, uint32_t ch, const std::string& dir,
                 const std::string& name)
{
    Measured m;
    const std::string o = dir + "/" + name + "_out.wav", r = dir + "/" + name + "_ref.wav";
    EXPECT_TRUE(WriteWav(o, played.pcm, ch) && WriteWav(r, ref, ch));
    for (uint32_t c = 1; c <= ch; ++c) {
        m.out.push_back(Stat(o, c));
        m.ref.push_back(Stat(r, c));
    }
    std::remove(o.c_str());
    std::remove(r.c_str());
    return m;
}

double Db(double a, double b) { return 20.0 * std::log10(a / b); }

std::vector<int16_t> Tone(uint32_t ch, double seconds, double hz = 1000.0)
{
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> v(n * ch);
    for (size_t i = 0; i < n; ++i) {
        const double x = std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate);
        for (uint32_t c = 0; c < ch; ++c) {
            // The right channel at half level, so a swap shows.
            v[i * ch + c] = static_cast<int16_t>((c == 0 ? 8000.0 : 4000.0) * x);
        }
    }
    return v;
}

// About `seconds` of speech: the voice prompts, then espeak-ng, repeated.
std::vector<int16_t> Speech(double seconds)
{
    std::vector<int16_t> one;
    for (const auto& n : PromptFiles()) {
        Append(one, Prompt(n).samples);
    }
    Append(one, Espeak("The audio arrives late, early, or not at all, and still plays without a break.").samples);
    std::vector<int16_t> v;
    const size_t n = static_cast<size_t>(seconds * kRate);
    while (!one.empty() && v.size() < n) {
        Append(v, one);
    }
    v.resize(std::min(v.size(), n) / 960 * 960);
    return v;
}

linksim::DirectionParams GammaLink(double lossPct)
{
    linksim::DirectionParams d;
    d.delay_us = 20000;
    d.jitter_dist = linksim::JitterDist::Gamma;
    d.jitter_us = 30000;  // mean extra delay
    d.jitter_shape = 2.0;
    d.loss = lossPct / 100.0;
    return d;
}

double Mean(const std::vector<std::pair<double, uint32_t>>& v, double from, double to)
{
    double s = 0;
    int n = 0;
    for (const auto& e : v) {
        if (e.first >= from && e.first < to) {
            s += e.second;
            ++n;
        }
    }
    return n ? s / n : -1;
}

uint32_t Max(const std::vector<std::pair<double, uint32_t>>& v)
{
    uint32_t m = 0;
    for (const auto& e : v) {
        m = std::max(m, e.second);
    }
    return m;
}

// Checks common to every run: no pull refused or short once sound came, the
// played audio as long as the audio sent within 1 %, its level within 1 dB of
// the direct decode, the added delay under the largest buffering allowed.
void CheckPlayout(const Source& s, const Played& p, const Measured& m)
{
    EXPECT_GE(p.firstSoundPull, 0) << s.name << ": nothing audible came out";
    EXPECT_EQ(p.failed, 0u) << s.name;
    EXPECT_EQ(p.short_, 0u) << s.name;
    EXPECT_EQ(p.packetsSent, p.packets.size()) << s.name;
    for (size_t c = 0; c < m.out.size(); ++c) {
        ASSERT_GT(m.ref[c].seconds, 0) << s.name << ": sox gave no statistics";
        // The playout delay the buffer builds by stretching lengthens the
        // output once, whatever the run's length: allow it beside the 1 %.
        const double built = p.delay.empty() ? 0.0 : p.delay.back().second / 1000.0;
        EXPECT_NEAR(m.out[c].seconds, m.ref[c].seconds, m.ref[c].seconds / 100 + built)
            << s.name << " channel " << c + 1;
        EXPECT_LT(std::fabs(Db(m.out[c].rms, m.ref[c].rms)), 1.0) << s.name << " channel " << c + 1;
    }
    EXPECT_FALSE(p.delay.empty()) << s.name;
    EXPECT_LT(Max(p.delay), s.maxDepth) << s.name;
}

void Report(const Source& s, const Played& p, const Measured& m)
{
    const QueltoAudioRecvStats& a = p.stats.kind.audio;
    std::printf("%s: first sound %.0f ms, duration %.3f s (sent %.3f s), level %+.2f dB", s.name.c_str(),
                static_cast<double>(p.firstSoundPull * kPullMs), m.out[0].seconds, m.ref[0].seconds,
                Db(m.out[0].rms, m.ref[0].rms));
    if (m.out.size() > 1) {
        std::printf(" / %+.2f dB", Db(m.out[1].rms, m.ref[1].rms));
    }
    std::printf(", added delay mean %.0f max %u ms (total %u), plc %u (decoder %d), stretch %u, compress %u, lost %u\n",
                Mean(p.delay, 0, 1e9), Max(p.delay), p.maxTotalDelay, a.plcCount, p.concealedByDecoder, a.stretchCount,
                a.compressCount, p.stats.lostPktCnt);
}

class AudioEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { dir_ = TempDir(); }
    void TearDown() override { rmdir(dir_.c_str()); }
    std::string dir_;
};

}  // namespace

TEST_F(AudioEndToEnd, TonesMonoAndStereoThroughGammaJitterAndLoss)
{
    // 20 s of a 1-kHz tone, mono and stereo at once, 64 kbit/s, gamma delays
    // of mean 30 ms over 20 ms, 3 % loss.
    std::vector<Source> src(2);
    src[0].name = "mono tone";
    src[0].channels = 1;
    src[0].pcm = Tone(1, 20);
    src[1].name = "stereo tone";
    src[1].channels = 2;
    src[1].pcm = Tone(2, 20);
    const auto played = PlayOver(src, GammaLink(3));
    ASSERT_EQ(played.size(), src.size());
    for (size_t k = 0; k < src.size(); ++k) {
        const auto ref = DirectDecode(played[k].packets, src[k].channels);
        const Measured m = Measure(played[k], ref, src[k].channels, dir_, "tone" + std::to_string(k));
        Report(src[k], played[k], m);
        CheckPlayout(src[k], played[k], m);
        for (size_t c = 0; c < m.out.size(); ++c) {
            EXPECT_NEAR(m.out[c].frequency, 1000.0, 10.0) << src[k].name << " channel " << c + 1;
        }
        EXPECT_GT(played[k].stats.kind.audio.plcCount, 0u) << src[k].name << ": 3 % loss and nothing concealed";
    }
}

namespace {

// Samples before the first one above silence.
size_t Onset(const std::vector<int16_t>& v)
{
    const auto it = std::find_if(v.begin(), v.end(), [](int16_t s) { return std::abs(s) > 300; });
    return static_cast<size_t>(it - v.begin());
}

}  // namespace

TEST_F(AudioEndToEnd, SpeechKeepsItsSpectrumThroughGammaJitterAndLoss)
{
    // 10.2 s of speech (two 5-s distortion windows) at 32 kbit/s over the same path; the distortion against
    // the direct decode beside what a 5-ms shift alone costs (the played
    // audio never lies on the reference's analysis grid). The run is real
    // time: the clip is as short as two windows allow.
    constexpr size_t kWindow = 48000 * 5;
    std::vector<Source> src(1);
    src[0].name = "speech";
    src[0].pcm = Speech(10.2);
    src[0].bitrate = 32000;
    ASSERT_GE(src[0].pcm.size(), 2 * kWindow) << "the voice prompts and espeak-ng must be installed";
    const auto played = PlayOver(src, GammaLink(3));
    ASSERT_EQ(played.size(), 1u);
    const auto ref = DirectDecode(played[0].packets, 1);
    const Measured m = Measure(played[0], ref, 1, dir_, "speech");
    Report(src[0], played[0], m);
    CheckPlayout(src[0], played[0], m);
    const size_t onsetOut = Onset(played[0].pcm), onsetRef = Onset(ref);
    ASSERT_GE(onsetOut, onsetRef);
    ASSERT_GE(ref.size(), 2 * kWindow);
    const std::vector<int16_t> firstWindow(ref.begin(), ref.begin() + kWindow);
    const std::string floorDir = dir_ + "/floor";
    ASSERT_EQ(mkdir(floorDir.c_str(), 0700), 0);
    auto floorRun =
        std::async(std::launch::async, [&] { return WindowedMcd(firstWindow, ref, 240, floorDir, kWindow); });
    const double mcd = WindowedMcd(ref, played[0].pcm, onsetOut - onsetRef, dir_, kWindow);
    const double floor = floorRun.get();
    rmdir(floorDir.c_str());
    std::printf("speech: mel-cepstral distortion %.2f dB (5-ms shift of the decode itself: %.2f dB)\n", mcd, floor);
    ASSERT_GT(mcd, 0) << "sptk failed";
    EXPECT_LT(mcd, floor + 1.5);
}

TEST_F(AudioEndToEnd, AddedDelayFollowsTheJitterAndStaysUnderTheMaximum)
{
    // 10 s calm (gamma, mean 5 ms), then 10 s rough (Pareto, alpha 1.5,
    // mean 40 ms, at most 300 ms, with loss bursts): the buffering grows for
    // the rough part and the added delay stays under maxJitterBuff; no pull
    // fails.
    std::vector<Source> src(1);
    src[0].name = "tone, calm then rough";
    src[0].pcm = Tone(1, 20);
    // The target follows the delay peaks, not this bound: spikes of 300 ms
    // over a base that keeps growing take it past 500 ms at times.
    src[0].maxDepth = 1000;
    linksim::DirectionParams calm;
    calm.delay_us = 20000;
    calm.jitter_dist = linksim::JitterDist::Gamma;
    calm.jitter_us = 5000;
    linksim::DirectionParams rough = calm;
    rough.jitter_dist = linksim::JitterDist::Pareto;
    rough.jitter_shape = 1.5;
    rough.jitter_us = 40000;
    rough.jitter_cap_us = 300000;
    rough.ge_p_good_to_bad = 0.01;
    rough.ge_p_bad_to_good = 0.3;
    rough.ge_loss_bad = 0.8;
    const auto played = PlayOver(src, calm, {{10.0, [rough](linksim::Link& l) { l.SetParams(0, rough); }}});
    ASSERT_EQ(played.size(), 1u);
    const Played& p = played[0];
    const auto ref = DirectDecode(p.packets, 1);
    const Measured m = Measure(p, ref, 1, dir_, "steps");
    Report(src[0], p, m);
    EXPECT_GE(p.firstSoundPull, 0);
    EXPECT_EQ(p.failed, 0u);
    EXPECT_EQ(p.short_, 0u);
    const double calmMean = Mean(p.delay, 3, 10), roughMean = Mean(p.delay, 13, 20);
    std::printf("added delay: calm %.0f ms, rough %.0f ms, max %u ms\n", calmMean, roughMean, Max(p.delay));
    EXPECT_GT(roughMean, calmMean + 20) << "the buffering did not follow the rougher path";
    EXPECT_LT(Max(p.delay), src[0].maxDepth);
}

TEST_F(AudioEndToEnd, RedundancyConcealsLessAtTwentyPercentLoss)
{
    // Two speech streams side by side over one path with 20 % loss: one
    // carries up to two earlier packets in each packet (as the path's
    // estimate leaves room), the other nothing.
    std::vector<Source> src(2);
    const std::vector<int16_t> speech = Speech(12);
    for (size_t k = 0; k < 2; ++k) {
        src[k].pcm = speech;
        src[k].bitrate = 24000;
    }
    ASSERT_FALSE(src[0].pcm.empty());
    src[0].name = "speech with redundancy";
    src[0].fecType = 4;
    src[0].minRedRate = 200;
    src[1].name = "speech without";
    linksim::DirectionParams lossy = GammaLink(20);
    const auto played = PlayOver(src, lossy);
    ASSERT_EQ(played.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const auto ref = DirectDecode(played[k].packets, 1);
        Report(src[k], played[k], Measure(played[k], ref, 1, dir_, "red" + std::to_string(k)));
        EXPECT_GE(played[k].firstSoundPull, 0) << src[k].name;
        EXPECT_EQ(played[k].failed, 0u) << src[k].name;
    }
    const uint32_t red = played[0].plcWhileSending, plain = played[1].plcWhileSending;
    std::printf("concealed while sending: %u pieces with redundancy, %u without\n", red, plain);
    EXPECT_GT(plain, 0u);
    EXPECT_LT(red, plain * 3 / 4) << "redundancy did not reduce the concealments";
}
