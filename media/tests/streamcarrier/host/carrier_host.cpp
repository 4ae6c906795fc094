// carrier_host: a host as an outside application writes one, from the stream
// carrier's public headers alone and linked with nothing but the loader. It
// loads the library with dlopen, finds the entry points by their plain names
// and runs a session with a second copy of itself in a child process, over
// UDP on 127.0.0.1 with SRTP on: video frames, audio frames, ordered
// commands and audio over the adaptive transmission engine both ways (frame
// mode), or the first three as single RTP packets (packet mode). In frame mode the first side makes its sockets again in place half
// way through. Everything delivered is checked against what was sent.
//
// With --capture DIR both sides write rtpdump captures (STREAMCARRIER_RTPDUMP=1)
// into DIR/side0 and DIR/side1; the first side then checks that each RTP
// packet one side's engine sent is in the other side's receive capture, and
// that tshark reads every captured packet as RTP or RTCP.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StreamCarrier.h"
#include "../capture_files.h"
#include "process_pair.h"

namespace {

using processpair::FreeUdpPort;
using processpair::ReadLine;
using processpair::WriteLine;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Runs one streaming session between two processes and judges it by counts. The parent loads the
// library, forks and executes itself again as side 1; the two exchange text lines over two pipes
// in a fixed order: ready, go, counts sent, counts received, bye. A Side owns a carrier and its
// streams, sends numbered items and passes what arrives to its Tally, which rebuilds the expected
// item from the number inside it. The exit status is 0 only when the counts of both sides agree
// and, if captures were asked for, these agree too.
const char kUsage[] =
    "usage: carrier_host LIBRARY [--packet] [--seconds N] [--capture DIR]\n"
    "  Loads LIBRARY with dlopen and runs a stream carrier session with a child process over\n"
    "  UDP on 127.0.0.1, SRTP on; frame mode unless --packet. Exits 0 when everything sent was\n"
    "  delivered exactly, heartbeats were reported and the in-place restart (frame mode) worked.\n"
    "  --capture DIR: rtpdump captures of both sides under DIR, checked against each other and\n"
    "  read by tshark.\n"
    "  CARRIER_HOST_VERBOSE set: the carriers' log lines go to stderr.\n";

struct Options {
    std::string library;
    bool packet = false;
    int seconds = 4;
    std::string capture;
    // Child only.
    bool child = false;
    // Pipe ends the child inherits through fork and exec, handed over as plain numbers on its
    // command line.
    int readFd = -1, writeFd = -1;
    uint16_t localPort = 0, peerPort = 0;
};

// Accepts a number only if something was converted, nothing follows it and it lies between lo and
// hi inclusive, so "4x" and "" are refused. A value too large for long comes back from strtol as
// the type's limit and fails the range check with the bounds used here. The output is written even
// when the result is false.
bool ParseInt(const char* s, long lo, long hi, long& out)
{
    char* end = nullptr;
    out = std::strtol(s, &end, 10);
    return end != s && *end == '\0' && out >= lo && out <= hi;
}

// 0 run, 1 usage, 2 bad argument.
int Parse(int argc, char** argv, Options& o)
{
    // An option whose value is missing or out of range does not match its own branch and falls to
    // the last one: --seconds 1 is reported as a bad argument, since 2 is the lowest value taken.
    // A second plain argument ends there too, because the library path is already set.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long v = 0;
        if (a == "--help") {
            return 1;
        } else if (a == "--packet") {
            o.packet = true;
        } else if (a == "--seconds" && i + 1 < argc && ParseInt(argv[i + 1], 2, 120, v)) {
            o.seconds = static_cast<int>(v);
            ++i;
        } else if (a == "--capture" && i + 1 < argc) {
            o.capture = argv[++i];
        } else if (a == "--child" && i + 4 < argc) {
            // The four values come in the order main puts them in: read end, write end, local
            // port, peer port.
            long r = 0, w = 0, lp = 0, pp = 0;
            if (!ParseInt(argv[i + 1], 0, 1 << 20, r) || !ParseInt(argv[i + 2], 0, 1 << 20, w) ||
                !ParseInt(argv[i + 3], 1, 65535, lp) || !ParseInt(argv[i + 4], 1, 65535, pp)) {
                return 2;
            }
            o.child = true;
            o.readFd = static_cast<int>(r);
            o.writeFd = static_cast<int>(w);
            o.localPort = static_cast<uint16_t>(lp);
            o.peerPort = static_cast<uint16_t>(pp);
            i += 4;
        } else if (a[0] != '-' && o.library.empty()) {
            o.library = a;
        } else {
            std::fprintf(stderr, "carrier_host: bad argument '%s'\n", a.c_str());
            return 2;
        }
    }
    return o.library.empty() ? 2 : 0;
}

// ---- the library, by plain names only ----

struct Library {
    void* handle = nullptr;
    CreateStreamCarrierFn create = nullptr;
    GetStreamCarrierInfoFn info = nullptr;
    StreamCarrierRegisterLogFn registerLog = nullptr;

    bool Load(const std::string& path)
    {
        // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here
        // and not in the middle of a session. RTLD_LOCAL keeps the library's symbols out of the
        // global scope. The handle is not closed, so the function pointers stay valid until the
        // process ends.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "carrier_host: %s\n", dlerror());
            return false;
        }
        // These strings match only symbols exported with C linkage; a mangled C++ name is not
        // found and leaves its pointer null.
        create = reinterpret_cast<CreateStreamCarrierFn>(dlsym(handle, "CreateStreamCarrier"));
        info = reinterpret_cast<GetStreamCarrierInfoFn>(dlsym(handle, "GetStreamCarrierInfo"));
        registerLog = reinterpret_cast<StreamCarrierRegisterLogFn>(dlsym(handle, "StreamCarrierRegisterLog"));
        if (create == nullptr || info == nullptr || registerLog == nullptr) {
            std::fprintf(stderr, "carrier_host: an entry point is missing under its plain name\n");
            return false;
        }
        return true;
    }
};

// Guards g_lastWarning, which LogSink replaces with each line at warning level or above and
// Side::Sent prints to explain a refused send.
std::mutex g_logMutex;
std::string g_lastWarning;

void LogSink(TransportLogLevel& level, const std::string& line)
{
    if (std::getenv("CARRIER_HOST_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%d %d %s\n", static_cast<int>(getpid()), static_cast<int>(level), line.c_str());
    }
    if (level >= TRANS_LOG_WARN) {
        std::lock_guard<std::mutex> lk(g_logMutex);
        g_lastWarning = line;
    }
}

// ---- the media both sides send; each side can rebuild the other's ----

// Item i of a side: its side and number lead, the rest is a pattern.
Bytes Item(uint32_t side, uint32_t kind, uint32_t i, size_t size, uint8_t first)
{
    Bytes b(size);
    for (size_t k = 0; k < size; ++k) {
        // Side, kind, number and position all enter the pattern, so an item swapped with another
        // or shifted by a byte does not compare equal.
        b[k] = static_cast<uint8_t>(i * 31 + k * 7 + side * 101 + kind * 53);
    }
    // The header overwrites the first four pattern bytes, so size must be at least 4; the smallest
    // item asked for here is 16 bytes. Command 300 of side 1 starts 00 12 01 2C. The number has 16
    // bits, enough for the longest run: 120 seconds of packet-mode video is 12000 items.
    b[0] = first;
    b[1] = static_cast<uint8_t>(side * 16 + kind);
    b[2] = static_cast<uint8_t>(i >> 8);
    b[3] = static_cast<uint8_t>(i);
    return b;
}

// Frame mode: a video frame of 600 to 20000 bytes; packet mode: one RTP-sized piece.
Bytes Video(uint32_t side, uint32_t i, bool packet)
{
    // The size follows from the number alone, so the receiver can rebuild the item without being
    // told its length. Item 3 has 600 + 11751 = 12351 bytes as a frame and 200 + 291 = 491 as a
    // packet.
    return Item(side, 0, i, packet ? 200 + (i * 97) % 900 : 600 + (i * 3917) % 19400, 0);
}
// A 20 ms wideband Opus frame's table-of-contents byte leads the audio.
Bytes Audio(uint32_t side, uint32_t i) { return Item(side, 1, i, 40 + (i * 13) % 80, 0x48); }
Bytes Command(uint32_t side, uint32_t i) { return Item(side, 2, i, 16 + (i * 37) % 700, 0); }
Bytes AdaptiveAudio(uint32_t side, uint32_t i) { return Item(side, 3, i, 30 + (i * 11) % 90, 0x48); }

// Video, audio, commands, audio over the adaptive engine (frame mode only).
constexpr int kKinds = 4;

// Reads back the number Item stored in bytes 2 and 3. Data shorter than four bytes yields 0 and
// then fails the comparison in Take, because no item is that short.
uint32_t Index(const uint8_t* d, uint32_t n) { return n >= 4 ? (static_cast<uint32_t>(d[2]) << 8) | d[3] : 0; }

// What one side received from its peer: exact means equal to the peer's item
// of that number, in increasing order.
struct Tally {
    // Guards got, exact and last, which stream callbacks change while the main thread polls them
    // in WaitDelivered. The two atomic counters are raised without it.
    std::mutex mu;
    uint32_t peer = 0;
    bool packet = false;
    uint64_t got[kKinds] = {};
    uint64_t exact[kKinds] = {};
    int64_t last[kKinds] = {-1, -1, -1, -1};
    std::atomic<uint64_t> heartbeats{0};
    std::atomic<uint64_t> bitrateNotices{0};  // of the adaptive engine's sending stream

    // Each arrival raises got; exact rises only when the bytes equal the rebuilt item and its
    // number is above the last exact one. Arrivals 0, 2, 1 give got 3 and exact 2, so a duplicate
    // or late item makes the two differ and fails the session. A gap is not noticed here but when
    // got is compared with the number sent.
    void Take(uint32_t kind, const uint8_t* d, uint32_t n)
    {
        std::lock_guard<std::mutex> lk(mu);
        ++got[kind];
        const uint32_t i = Index(d, n);
        const Bytes want = kind == 0   ? Video(peer, i, packet)
                           : kind == 1 ? Audio(peer, i)
                           : kind == 2 ? Command(peer, i)
                                       : AdaptiveAudio(peer, i);
        if (static_cast<int64_t>(i) > last[kind] && Bytes(d, d + n) == want) {
            ++exact[kind];
            last[kind] = i;
        }
    }
    // The parent reads this line as ten numbers by position: got and exact of kind k at 2k and 2k
    // + 1, heartbeats at 8, bitrate notices at 9. A change of order here needs the same change in
    // main.
    std::string Text()
    {
        std::lock_guard<std::mutex> lk(mu);
        std::ostringstream o;
        for (int k = 0; k < kKinds; ++k) {
            o << got[k] << " " << exact[k] << " ";
        }
        o << heartbeats.load() << " " << bitrateNotices.load();
        return o.str();
    }
};

class Events : public IStreamCarrierEventCb {
public:
    explicit Events(Tally& t) : m_t(t) {}
    void OnHeartbeatEvent(TransportHeartbeatEvent&) override { m_t.heartbeats.fetch_add(1); }

private:
    Tally& m_t;
};

class SocketEvents : public IStreamCarrierSocketCb {
public:
    virtual ~SocketEvents() = default;
    void OnSocketReady(int32_t, int32_t) override {}
    void OnRemoteAddrChange(std::string&, std::string&, uint16_t) override {}
    void OnVersionInconsistency(std::string&, std::string&) override {}
    void OnQlnHaReport(std::map<std::string, std::string>&) override {}
};

class VideoDown : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    explicit VideoDown(Tally& t) : m_t(t) {}
    virtual ~VideoDown() = default;
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo* f) override
    {
        // The reported length includes metadataLength bytes that the peer's item does not have, so
        // they are left out of the comparison. The min keeps the unsigned subtraction from
        // wrapping when the metadata length is the larger one.
        m_t.Take(0, f->data, f->length - std::min(f->length, f->metadataLength));
        return 0;
    }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }

private:
    Tally& m_t;
};

// Accepts the encoder's requests and does nothing with them: the items and their sizes are fixed
// by their numbers, so the peer can still rebuild what was sent.
class VideoUp : public streamCarrier::IStreamCarrierVideoUpStreamCallback {
public:
    virtual ~VideoUp() = default;
    int32_t OnIdrRequest(uint32_t) override { return 0; }
    int32_t OnEncoderBitrate(uint32_t, uint32_t) override { return 0; }
    int32_t OnRemoteUserBitrate(uint64_t, uint32_t, uint32_t) override { return 0; }
};

// The host's decoder: takes the frame, plays silence.
class AudioDown : public streamCarrier::IStreamCarrierAudioDownStreamCallback {
public:
    explicit AudioDown(Tally& t) : m_t(t) {}
    virtual ~AudioDown() = default;
    int32_t OnAudioFrame(uint32_t, uint8_t*, uint32_t) override { return 0; }
    int32_t OnAudioDecode(uint32_t, AudioJbDecStru* r) override
    {
        // Only a mode 0 call with a payload counts as a delivery; other calls are still answered
        // with silence below.
        if (r->mode == 0 && r->payloadLen > 0) {
            m_t.Take(1, r->payload, r->payloadLen);
        }
        // Output samples take two bytes each, so the room in bytes is halved: 400 bytes allow 200
        // samples, and 640 or more give the full 320.
        const uint32_t samples = std::min<uint32_t>(320, r->outputRoom / 2);
        std::memset(r->output, 0, samples * 2);
        r->outputSamples = samples;
        return 0;
    }
    void OnFirstAudioPacket(uint32_t, uint32_t) override {}
    void OnAudioPacket() override {}

private:
    Tally& m_t;
};

class AudioUp : public streamCarrier::IStreamCarrierAudioUpStreamCallback {
public:
    virtual ~AudioUp() = default;
    void NotifyBitrate(uint32_t, uint32_t) override {}
};

// The adaptive engine's receiving stream hands the host each packet's audio
// in the public record; its sending stream names the encoder's bitrate.
class AdaptiveDown : public streamCarrier::IStreamCarrierAudioDownStreamCallback {
public:
    explicit AdaptiveDown(Tally& t) : m_t(t) {}
    virtual ~AdaptiveDown() = default;
    int32_t OnAudioFrame(uint32_t, uint8_t* data, uint32_t length) override
    {
        // The record arrives as plain bytes, so its size is checked before the cast. Any other
        // length is refused and not counted, which later shows as a shortfall in the adaptive
        // audio.
        if (length != sizeof(streamCarrier::TransportZidiriAudioFrame)) {
            return -1;
        }
        const auto* f = reinterpret_cast<const streamCarrier::TransportZidiriAudioFrame*>(data);
        m_t.Take(3, f->payload, f->payloadLength);
        return 0;
    }
    int32_t OnAudioDecode(uint32_t, AudioJbDecStru*) override { return 0; }
    void OnFirstAudioPacket(uint32_t, uint32_t) override {}
    void OnAudioPacket() override {}

private:
    Tally& m_t;
};

class AdaptiveUp : public streamCarrier::IStreamCarrierAudioUpStreamCallback {
public:
    explicit AdaptiveUp(Tally& t) : m_t(t) {}
    virtual ~AdaptiveUp() = default;
    // A notice of bitrate 0 is not counted; main wants at least one real notice on each side in
    // frame mode.
    void NotifyBitrate(uint32_t, uint32_t bitrate) override { m_t.bitrateNotices.fetch_add(bitrate > 0 ? 1 : 0); }

private:
    Tally& m_t;
};

class CmdDown : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    explicit CmdDown(Tally& t) : m_t(t) {}
    virtual ~CmdDown() = default;
    void OnExternalCmd(const uint8_t* d, uint32_t n) override { m_t.Take(2, d, n); }
    void OnInternalCmd(const uint8_t*, uint32_t) override {}

private:
    Tally& m_t;
};

class PacketSink : public MediaPacketDataCallBack {
public:
    PacketSink(Tally& t, uint32_t kind) : m_t(t), m_kind(kind) {}
    int32_t OnMediaPacketData(uint8_t* d, uint32_t n) override
    {
        m_t.Take(m_kind, d, n);
        return 0;
    }

private:
    Tally& m_t;
    uint32_t m_kind;
};

// Both processes derive the same bytes from the seed alone, so no key has to cross the pipe.
TransportCrypto Key(uint8_t seed)
{
    TransportCrypto c;
    for (uint32_t i = 0; i < 30; ++i) {
        c.key[i] = static_cast<uint8_t>(seed + 7 * i + 5);
    }
    c.keyLength = 30;
    return c;
}

// Side 0 sends on base + 0x10 and side 1 on base + 0x20; a receiver finds the peer's stream by
// passing the peer's side. The adaptive audio base 0x10000040 gives 0x10000050 and 0x10000060,
// clear of the plain audio streams and still inside the audio range set in Start.
uint32_t Ssrc(uint32_t base, uint32_t side) { return base + 0x10 + side * 0x10; }

// Side 0 is the client in the first process, side 1 the service in the child.
class Side {
public:
    Side(const Library& lib, const Options& o, uint32_t side) : m_lib(lib), m_o(o), m_side(side)
    {
        m_tally.peer = 1 - side;
        m_tally.packet = o.packet;
    }
    ~Side() { Stop(); }

    // A step that fails returns false at once and leaves what was already made to Stop, which the
    // destructor calls.
    bool Start()
    {
        m_carrier = m_lib.create();
        if (!m_carrier) {
            return false;
        }
        if (!m_o.capture.empty()) {
            const std::string dir = m_o.capture + "/side" + std::to_string(m_side);
            (void)mkdir(dir.c_str(), 0755);
            m_carrier->SetLogPath(dir);
        }
        StreamCarrierCreateParam create;
        create.enableQln = 0;
        // Frame mode: the second side is the cloud-game service, which
        // learns the client's address from its heartbeats. Packet mode has
        // no such service: both are clients of a forwarder, as of a relay.
        create.scene = m_side == 1 && !m_o.packet ? 2 : 1;
        create.enableService = m_side == 1 && !m_o.packet ? 1 : 0;
        if (m_carrier->InitStreamCarrier(create) != 0) {
            return false;
        }
        m_carrier->RegisterCb(m_events);
        StreamCarrierInitCommonParam common;
        common.relayMode = m_o.packet ? TRANSPORT_RELAY_MODE_PACKET : TRANSPORT_RELAY_MODE_FRAME;
        common.heartConfig[0] = 1;
        // The seeds are crossed between the sides: what one protects with its local key the other
        // opens with its remote key. Equal assignments on both sides would break decryption.
        common.localCrypto = Key(m_side == 0 ? 0x21 : 0x65);
        common.remoteCrypto = Key(m_side == 0 ? 0x65 : 0x21);
        TransportSsrcRanges& r = common.ssrcRanges;
        r.audioSendSsrcBegin = r.audioRecvSsrcBegin = 0x10000000;
        r.audioSendSsrcEnd = r.audioRecvSsrcEnd = 0x100000FF;
        r.videoSendSsrcBegin = r.videoRecvSsrcBegin = 0x20000000;
        r.videoSendSsrcEnd = r.videoRecvSsrcEnd = 0x200000FF;
        // Audio and video use one range for both directions, but each command range is a single
        // SSRC, so sending and receiving have to name opposite sides.
        r.cmdSendSsrcBegin = r.cmdSendSsrcEnd = Ssrc(0x30000000, m_side);
        r.cmdRecvSsrcBegin = r.cmdRecvSsrcEnd = Ssrc(0x30000000, 1 - m_side);
        std::strcpy(common.remoteAddress.addr[0].host, "127.0.0.1");
        common.remoteAddress.addr[0].port = m_o.peerPort;
        common.remoteAddress.count = 1;
        common.localAddress.addr[0].port = m_o.localPort;
        common.localAddress.count = 1;
        std::shared_ptr<IStreamCarrierSocketCb> cb = m_socketEvents;
        if (m_o.packet) {
            m_packet = m_carrier->CreatePacketTransport();
            return m_packet && m_carrier->InitAndStartPacket(cb, common) == 0 && PacketStreams();
        }
        m_frame = m_carrier->CreateFrameTransport();
        StreamCarrierInitFrameParam frame;
        // The two ids are crossed like the keys: the dcid of one side is the sendID of the other.
        frame.sendID = m_side == 0 ? 0x1234 : 0x4321;
        frame.dcid = m_side == 0 ? 0x4321 : 0x1234;
        frame.curBandwidth = 8000;
        frame.maxBandwidth = 20000;
        frame.minBandwidth = 500;
        return m_frame && m_carrier->InitAndStartFrame(cb, common, frame) == 0 && FrameStreams();
    }

    // Video every 33 ms (every 10 ms as packets), audio every 20 ms, a
    // command every 50 ms; `restartAt` (ms) makes the sockets again in place.
    bool Run(int seconds, int restartAt)
    {
        // Each slot is timed from this fixed start and not from the slot before, so delays do not
        // add up. After a slow send, sleep_until returns at once until the loop has caught up.
        const auto start = Clock::now();
        uint32_t v = 0, a = 0, c = 0;
        bool ok = true;
        for (int ms = 0; ms < seconds * 1000; ms += 10) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
            // The restart happens only if restartAt equals a slot, so it must be a multiple of 10
            // below the run's length. The -1 passed by callers matches no slot and turns it off.
            if (ms == restartAt) {
                // The first restart is allowed; right after it, the next is not.
                if (!m_carrier->CheckNeedRestart() || m_carrier->InnerRestart() != 0 ||
                    m_carrier->CheckNeedRestart()) {
                    std::fprintf(stderr, "carrier_host: the in-place restart failed\n");
                    ok = false;
                }
            }
            // Slots are multiples of 10 ms. Four seconds in frame mode give 134 video frames, 200
            // audio frames on each audio stream and 80 commands.
            if (ms % (m_o.packet ? 10 : 30) == 0) {
                // The send stands left of &&, so it takes place even after an earlier refusal; ok
                // can only go from true to false.
                ok = Sent(0, SendVideo(v++)) && ok;
            }
            if (ms % 20 == 0) {
                ok = Sent(1, SendAudio(a)) && ok;
                if (!m_o.packet) {
                    ok = Sent(3, SendAdaptiveAudio(a)) && ok;
                }
                ++a;
            }
            if (ms % 50 == 0) {
                ok = Sent(2, SendCmd(c++)) && ok;
            }
        }
        return ok;
    }

    // The pull thread is joined first because it calls into m_audioDown, which is reset further
    // down. The carrier is shut down before the streams and transports are let go, and its own
    // pointer goes last. A second call, as from the destructor after an explicit Stop, finds no
    // thread to join and no carrier.
    void Stop()
    {
        m_stop = true;
        if (m_pull.joinable()) {
            m_pull.join();
        }
        if (m_carrier) {
            m_carrier->UnInit();
        }
        m_videoUp.reset();
        m_audioUp.reset();
        m_audioDown.reset();
        m_cmdUp.reset();
        m_adaptiveUp.reset();
        m_adaptiveDown.reset();
        m_pStreams.clear();
        m_frame.reset();
        m_packet.reset();
        m_carrier.reset();
    }

    uint64_t sent[kKinds] = {};
    Tally& tally() { return m_tally; }

private:
    // Only accepted sends are counted, so the peer does not wait for an item that never left. A
    // refusal is printed with the last warning the library logged and makes Run return false, but
    // sending goes on.
    bool Sent(int kind, int32_t rc)
    {
        if (rc == 0) {
            ++sent[kind];
            return true;
        }
        std::lock_guard<std::mutex> lk(g_logMutex);
        std::fprintf(stderr, "carrier_host: side %u: kind %d refused with %d (%s)\n", m_side, kind, rc,
                     g_lastWarning.c_str());
        return false;
    }

    bool FrameStreams()
    {
        using namespace streamCarrier;
        // Down streams take the peer's SSRCs and up streams this side's own, so the same code on
        // both sides yields matching pairs.
        const uint32_t peer = 1 - m_side;
        TransportStreamDownParam vd;
        vd.ssrc = Ssrc(0x20000000, peer);
        vd.jbDelay.minDelay = 150;
        if (!m_frame->CreateVideoDownStream(vd, std::make_shared<VideoDown>(m_tally), TransportVideoDownParam())) {
            return false;
        }
        TransportStreamUpParam vu;
        vu.ssrc = Ssrc(0x20000000, m_side);
        vu.streamUid = 90 + m_side;
        vu.minBitrate = 300;
        vu.maxBitrate = 6000;
        m_videoUp = m_frame->CreateVideoUpStream(vu, std::make_shared<VideoUp>(), TransportVideoUpParam());
        AudioParameters ap;
        ap.redMode = 2;
        ap.initJbDepth = 200;
        TransportStreamDownParam ad;
        ad.ssrc = Ssrc(0x10000000, peer);
        ad.jbDelay.policy = 3;
        m_audioDown = m_frame->CreateAudioDownStream(ad, std::make_shared<AudioDown>(m_tally), ap);
        TransportStreamUpParam au;
        au.ssrc = Ssrc(0x10000000, m_side);
        au.minBitrate = 30;
        au.maxBitrate = 256;
        au.audioParam = 100;
        m_audioUp = m_frame->CreateAudioUpStream(au, std::make_shared<AudioUp>(), ap);
        TransportStreamDownParam cd;
        cd.ssrc = Ssrc(0x30000000, peer);
        if (!m_frame->CreateCmdDownStream(cd, std::make_shared<CmdDown>(m_tally))) {
            return false;
        }
        TransportStreamUpParam cu;
        cu.ssrc = Ssrc(0x30000000, m_side);
        TransportCmdUpParam ordered;
        // Take counts rising numbers only, so commands must arrive in order; SendCmd marks each
        // one as ordered to match.
        ordered.deliveryMode = 1;
        m_cmdUp = m_frame->CreateCmdUpStream(cu, nullptr, ordered);
        AudioParameters zp;
        // Sets the adaptive pair apart from the plain audio pair above; both of its streams share
        // this parameter.
        zp.transportMode = 1;
        TransportStreamDownParam zd;
        zd.ssrc = Ssrc(0x10000040, peer);
        m_adaptiveDown = m_frame->CreateAudioDownStream(zd, std::make_shared<AdaptiveDown>(m_tally), zp);
        TransportStreamUpParam zu;
        zu.ssrc = Ssrc(0x10000040, m_side);
        zu.minBitrate = 10;
        zu.maxBitrate = 120;
        m_adaptiveUp = m_frame->CreateAudioUpStream(zu, std::make_shared<AdaptiveUp>(m_tally), zp);
        // Checked before the thread starts, so the thread never sees a null m_audioDown and a
        // failed start has no thread to end.
        if (!m_videoUp || !m_audioDown || !m_audioUp || !m_cmdUp || !m_adaptiveDown || !m_adaptiveUp) {
            return false;
        }
        // The playout thread pulls 10 ms at a time; decoding happens inside.
        m_pull = std::thread([this] {
            auto next = Clock::now();
            while (!m_stop) {
                TransportAudioDownFrameInfo f;
                (void)m_audioDown->GetAudioFrame(f);
                // The next deadline is counted from the previous one, not from now, so a slow pull
                // is followed by quicker ones and the average rate holds.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        return true;
    }

    bool PacketStreams()
    {
        const uint32_t peer = 1 - m_side;
        for (uint32_t k = 0; k < 3; ++k) {
            // The position in m_sinks is the kind number: 0 video, 1 audio, 2 commands. Packet
            // mode has no adaptive audio, so kind 3 gets no sink.
            m_sinks.emplace_back(new PacketSink(m_tally, k));
        }
        // The three stream types share one lambda by being returned as shared_ptr<void>. The casts
        // below must therefore name the type that belongs to the base they pass; a mismatch would
        // compile and be undefined at run time.
        auto make = [this](uint32_t base, uint32_t side, bool send) -> std::shared_ptr<void> {
            streamCarrier::TransportStreamUpParam up;
            streamCarrier::TransportStreamDownParam down;
            // Both parameter sets get the same SSRC, since the send flag tells which direction is
            // meant.
            up.ssrc = down.ssrc = Ssrc(base, side);
            if (base == 0x20000000) {
                return m_packet->CreateVideoStream(up, down, send);
            }
            if (base == 0x10000000) {
                return m_packet->CreateAudioStream(up, down, send);
            }
            return m_packet->CreateCmdStream(up, down, send);
        };
        auto vr = std::static_pointer_cast<IPacketVideoStream>(make(0x20000000, peer, false));
        auto ar = std::static_pointer_cast<IPacketAudioStream>(make(0x10000000, peer, false));
        auto cr = std::static_pointer_cast<IPacketCmdStream>(make(0x30000000, peer, false));
        m_pVideo = std::static_pointer_cast<IPacketVideoStream>(make(0x20000000, m_side, true));
        m_pAudio = std::static_pointer_cast<IPacketAudioStream>(make(0x10000000, m_side, true));
        m_pCmd = std::static_pointer_cast<IPacketCmdStream>(make(0x30000000, m_side, true));
        if (!vr || !ar || !cr || !m_pVideo || !m_pAudio || !m_pCmd) {
            return false;
        }
        // The streams get raw pointers while m_sinks keeps ownership. Stop leaves m_sinks alone,
        // so the sinks outlive the carrier's shutdown.
        vr->RegisterVideoDataCallBack(m_sinks[0].get());
        ar->RegisterAudioDataCallBack(m_sinks[1].get());
        cr->RegisterCmdDataCallBack(m_sinks[2].get());
        // The receiving streams have no member of their own, so this list is the side's only hold
        // on them once the function returns.
        m_pStreams = {vr, ar, cr, m_pVideo, m_pAudio, m_pCmd};
        return true;
    }

    int32_t SendVideo(uint32_t i)
    {
        Bytes f = Video(m_side, i, m_o.packet);
        if (m_o.packet) {
            uint32_t len = static_cast<uint32_t>(f.size());
            const int32_t rc = m_pVideo->SendVideoData(f.data(), len);
            // Packet sends report success as 1, which is turned into the 0 that Sent takes as
            // accepted. Audio and commands do the same.
            return rc == 1 ? 0 : rc;
        }
        streamCarrier::TransportVideoFrameInfo info;
        info.data = f.data();
        info.length = static_cast<uint32_t>(f.size());
        // Frames are stamped 1, 34, 67 and so on, and each refers to the one before: frame 2 has
        // 67 and refers to 34. The added 1 keeps the first frame's stamp apart from the 0 it
        // carries as its reference.
        info.timeStamp = i * 33 + 1;
        info.frameType = i == 0 ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        info.refFrameTs = i == 0 ? 0 : (i - 1) * 33 + 1;
        info.layerId = i == 0 ? 3 : 0;  // without the frame analysis, layer 3 marks a key frame
        info.width = 640;
        info.height = 360;
        bool drop = false;
        return m_videoUp->SendVideoFrame(info, drop);
    }

    int32_t SendAudio(uint32_t i)
    {
        Bytes a = Audio(m_side, i);
        if (m_o.packet) {
            uint32_t len = static_cast<uint32_t>(a.size());
            const int32_t rc = m_pAudio->SendAudioData(a.data(), len);
            return rc == 1 ? 0 : rc;
        }
        streamCarrier::TransportAudioUpFrameInfo f;
        f.data = a.data();
        f.dataSize = static_cast<uint32_t>(a.size());
        return m_audioUp->SendAudioFrame(f);
    }

    int32_t SendAdaptiveAudio(uint32_t i)
    {
        Bytes a = AdaptiveAudio(m_side, i);
        streamCarrier::TransportAudioUpFrameInfo f;
        f.data = a.data();
        f.dataSize = static_cast<uint32_t>(a.size());
        f.zidiriTimestamp = i * 320;
        f.zidiriPayloadType = 112;
        f.zidiriNewSequence = 1;
        return m_adaptiveUp->SendAudioFrame(f);
    }

    int32_t SendCmd(uint32_t i)
    {
        Bytes c = Command(m_side, i);
        if (m_o.packet) {
            const int32_t rc = m_pCmd->SendCmdData(true, 0, c.data(), static_cast<uint32_t>(c.size()));
            return rc == 1 ? 0 : rc;
        }
        streamCarrier::TransportCmdDataInfo d;
        d.data = c.data();
        d.length = static_cast<uint32_t>(c.size());
        d.isOrdered = true;
        d.noDstUid = true;
        return m_cmdUp->SendData(d);
    }

    // Held by reference, so the library and the options must outlive the side; main declares both
    // in its outer scope.
    const Library& m_lib;
    const Options& m_o;
    uint32_t m_side;
    Tally m_tally;
    // Bound to m_tally, which must therefore be declared before it. The carrier is given a
    // reference to this member and is declared later, so it is destroyed first.
    Events m_events{m_tally};
    std::atomic<bool> m_stop{false};
    std::thread m_pull;
    std::shared_ptr<SocketEvents> m_socketEvents = std::make_shared<SocketEvents>();
    std::shared_ptr<IStreamCarrier> m_carrier;
    std::shared_ptr<IFrameConnection> m_frame;
    std::shared_ptr<IPacketConnection> m_packet;
    std::shared_ptr<streamCarrier::IStreamCarrierVideoUpStream> m_videoUp;
    std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> m_audioUp;
    std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> m_audioDown;
    std::shared_ptr<streamCarrier::IStreamCarrierCmdUpStream> m_cmdUp;
    std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> m_adaptiveUp;
    std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> m_adaptiveDown;
    std::shared_ptr<IPacketVideoStream> m_pVideo;
    std::shared_ptr<IPacketAudioStream> m_pAudio;
    std::shared_ptr<IPacketCmdStream> m_pCmd;
    std::vector<std::shared_ptr<void>> m_pStreams;
    std::vector<std::unique_ptr<PacketSink>> m_sinks;
};

// ---- the pipe between the two processes ----

std::string SentText(const Side& s)
{
    // One number per kind, also in packet mode, where the adaptive count stays 0 and the peer's
    // wait for it is met at once. The trailing space does no harm, as ParseCounts skips blanks.
    std::string t;
    for (int k = 0; k < kKinds; ++k) {
        t += std::to_string(s.sent[k]) + " ";
    }
    return t;
}

// Fails when the line has fewer than n numbers, so a word such as "failed" is refused at the first
// value. Text after the nth number is ignored.
bool ParseCounts(const std::string& line, uint64_t* out, int n)
{
    std::istringstream in(line);
    for (int i = 0; i < n; ++i) {
        if (!(in >> out[i])) {
            return false;
        }
    }
    return true;
}

// Polls every 20 ms for up to 15 seconds. It waits for got and not exact, so damaged items end the
// wait as well, and it returns nothing on a timeout: the comparison in main then finds the
// shortfall.
void WaitDelivered(Tally& t, const uint64_t* peerSent)
{
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        {
            std::lock_guard<std::mutex> lk(t.mu);
            if (t.got[0] >= peerSent[0] && t.got[1] >= peerSent[1] && t.got[2] >= peerSent[2] &&
                t.got[3] >= peerSent[3]) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Answers the parent's steps in the same order as main takes them. Each side writes its line
// before it waits for the other's, so a change on one side needs its counterpart on the other, or
// both sit until a read gives up.
int RunChild(const Library& lib, const Options& o)
{
    fcntl(o.readFd, F_SETFL, fcntl(o.readFd, F_GETFL) | O_NONBLOCK);
    Side side(lib, o, 1);
    if (!side.Start()) {
        WriteLine(o.writeFd, "failed");
        return 1;
    }
    WriteLine(o.writeFd, "ready");
    std::string line;
    if (!ReadLine(o.readFd, line, 30000) || line != "go") {
        return 1;
    }
    const bool ran = side.Run(o.seconds, -1);
    WriteLine(o.writeFd, SentText(side));
    uint64_t peer[kKinds];
    if (!ReadLine(o.readFd, line, 60000) || !ParseCounts(line, peer, kKinds)) {
        return 1;
    }
    WaitDelivered(side.tally(), peer);
    WriteLine(o.writeFd, side.tally().Text());
    (void)ReadLine(o.readFd, line, 30000);  // "bye"
    // Comes after the bye, so this side stays up while the parent may still be waiting for
    // deliveries or reading the tallies.
    side.Stop();
    return ran ? 0 : 1;
}

// Packet mode's stand-in for a relay: datagrams that come to one of its two
// ports leave through the other to the address last seen there.
class Forwarder {
public:
    // The thread polls these sockets, so it has to end before they are closed. It sees the flag
    // within about 50 ms, the poll timeout. Entries still at -1 were never opened and are skipped.
    ~Forwarder()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (int fd : m_fd) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool Start()
    {
        for (int i = 0; i < 2; ++i) {
            m_fd[i] = socket(AF_INET, SOCK_DGRAM, 0);
            // The port is left at 0, so the system picks a free one and getsockname reads it back.
            // On failure, sockets already opened stay in m_fd for the destructor.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (m_fd[i] < 0 || bind(m_fd[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                getsockname(m_fd[i], reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                return false;
            }
            m_port[i] = ntohs(a.sin_port);
        }
        m_thread = std::thread([this] { Loop(); });
        return true;
    }
    uint16_t port(int side) const { return m_port[side]; }

private:
    void Loop()
    {
        // Packet-mode items stay below 1100 bytes, which leaves ample room for headers and SRTP;
        // recvfrom would cut a larger datagram short.
        uint8_t buf[2048];
        while (!m_stop) {
            pollfd p[2] = {{m_fd[0], POLLIN, 0}, {m_fd[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & POLLIN) == 0) {
                    continue;
                }
                socklen_t len = sizeof(m_peer[i]);
                const ssize_t n = recvfrom(m_fd[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&m_peer[i]), &len);
                // The sender's address is refreshed with each datagram, so a changed source port
                // is followed. Until the other side has sent something its address is unknown, and
                // datagrams for it are dropped.
                m_known[i] = m_known[i] || n >= 0;
                if (n > 0 && m_known[1 - i]) {
                    (void)sendto(m_fd[1 - i], buf, static_cast<size_t>(n), 0,
                                 reinterpret_cast<const sockaddr*>(&m_peer[1 - i]), sizeof(m_peer[1 - i]));
                }
            }
        }
    }
    int m_fd[2] = {-1, -1};
    uint16_t m_port[2] = {0, 0};
    sockaddr_in m_peer[2] = {};
    bool m_known[2] = {false, false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- the captures ----

struct Record {
    Bytes packet;
    bool rtcp = false;
};

// Reads an rtpdump file: the text line, the 16-byte header, then records of
// {length, packet length (0 for RTCP), offset} and the packet.
bool ReadRtpdump(const std::string& path, std::vector<Record>& out)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string magic = "#!rtpplay1.0 \n";
    // The 16 bytes after the text line are skipped unread, so a capture without packets has 14 +
    // 16 = 30 bytes and yields an empty list. The text has to match exactly, with the space before
    // the newline.
    if (b.size() < magic.size() + 16 || std::string(b.begin(), b.begin() + static_cast<long>(magic.size())) != magic) {
        return false;
    }
    size_t at = magic.size() + 16;
    while (at + 8 <= b.size()) {
        const size_t len = (static_cast<size_t>(b[at]) << 8) | b[at + 1];
        const size_t plen = (static_cast<size_t>(b[at + 2]) << 8) | b[at + 3];
        // The record length includes its own 8-byte header: an RTP packet of 100 bytes has 108 and
        // 100. A length below 8 would stall the loop or move it wrongly, and a packet length that
        // differs means the packet was not stored whole.
        if (len < 8 || at + len > b.size() || (plen != 0 && plen != len - 8)) {
            return false;
        }
        out.push_back({Bytes(b.begin() + static_cast<long>(at + 8), b.begin() + static_cast<long>(at + len)), plen == 0});
        at += len;
    }
    // Fewer than 8 bytes left over cannot be a record, so a file cut off there is refused even
    // though its earlier records are already in the output.
    return at == b.size();
}

// Needs version 2 and the full fixed header. Payload types 72 to 95 are ruled out because RTCP
// types 200 to 223 look like that once the top bit is masked: 200 & 0x7F is 72.
bool IsRtp(const Bytes& p) { return p.size() >= 12 && (p[0] >> 6) == 2 && !((p[1] & 0x7F) >= 72 && (p[1] & 0x7F) <= 95); }

// Joins the SSRC in bytes 8 to 11 with the sequence number in bytes 2 and 3, as in
// "10000010:0005". The packet must have passed IsRtp, which ensures those bytes exist. SRTP leaves
// the header in clear, so protected captures can be matched in the same way.
std::string SeqKey(const Bytes& p)
{
    char k[32];
    std::snprintf(k, sizeof(k), "%02x%02x%02x%02x:%02x%02x", p[8], p[9], p[10], p[11], p[2], p[3]);
    return k;
}

// tshark's reading of a capture: the packets as UDP datagrams to a port it
// is told carries RTP (or RTCP); how many it dissects as such.
bool TsharkCounts(const std::string& dir, const std::string& name, const std::vector<Record>& recs, size_t& rtp,
                  size_t& rtcp)
{
    const std::string hex = dir + "/" + name + ".txt", pcap = dir + "/" + name + ".pcap";
    {
        std::ofstream t(hex);
        for (const Record& r : recs) {
            for (size_t i = 0; i < r.packet.size(); ++i) {
                if (i % 16 == 0) {
                    char off[32];
                    // text2pcap starts a new packet wherever the offset returns to 0, so the
                    // offsets are what separates the packets in the dump.
                    std::snprintf(off, sizeof(off), "%s%06zx", i == 0 ? "" : "\n", i);
                    t << off;
                }
                char byte[4];
                std::snprintf(byte, sizeof(byte), " %02x", r.packet[i]);
                t << byte;
            }
            t << "\n";
        }
    }
    // Gives each packet a UDP header with destination port 40002, the port that the tshark command
    // below is told to read as RTP.
    const std::string conv = "text2pcap -q -u 40000,40002 '" + hex + "' '" + pcap + "' >/dev/null 2>&1";
    if (std::system(conv.c_str()) != 0) {
        return false;
    }
    const std::string cmd = "tshark -r '" + pcap + "' -d udp.port==40002,rtp -T fields -e rtp.version -e rtcp.version 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) {
        return false;
    }
    rtp = rtcp = 0;
    char line[256];
    while (fgets(line, sizeof(line), p.get()) != nullptr) {
        // Each line holds the RTP version, a tab and the RTCP version, so RTP starts with "2" and
        // RTCP has the 2 behind the tab. Only the first character after the tab is looked at, so a
        // compound with several versions still counts as one packet.
        rtp += line[0] == '2' ? 1 : 0;
        rtcp += std::strchr(line, '\t') != nullptr && std::strchr(line, '\t')[1] == '2' ? 1 : 0;
    }
    return true;
}

// Every RTP packet one side's engines sent is in the other side's receive
// capture, each capture has packets both ways, and tshark reads them all.
bool CheckCaptures(const std::string& root)
{
    bool ok = true;
    for (int from = 0; from < 2; ++from) {
        // The media engine's captures hold the packets as they go into and
        // come out of its QUIC layer; the adaptive engine's (zidiri_audio) as
        // they leave and arrive, SRTP-protected.
        for (const char* kind : {"audio", "video", "zidiri_audio"}) {
            // One connection a side: one file set, its connection id in the names.
            const std::string sendDir = root + "/side" + std::to_string(from);
            const std::string recvDir = root + "/side" + std::to_string(1 - from);
            const std::set<std::string> sendLabels = sctest::CaptureLabels(sendDir, std::string(kind) + "_send");
            const std::set<std::string> recvLabels = sctest::CaptureLabels(recvDir, std::string(kind) + "_recv");
            // Anything but one capture set on each side fails the check, but the other kinds are
            // still compared so that one run shows all differences.
            if (sendLabels.size() != 1 || recvLabels.size() != 1) {
                std::fprintf(stderr, "carrier_host: %zu and %zu %s capture sets, not one a side\n", sendLabels.size(),
                             recvLabels.size(), kind);
                ok = false;
                continue;
            }
            const std::string sendPath = sctest::CapturePath(sendDir, *sendLabels.begin(), std::string(kind) + "_send");
            const std::string recvPath = sctest::CapturePath(recvDir, *recvLabels.begin(), std::string(kind) + "_recv");
            std::vector<Record> sent, got;
            if (!ReadRtpdump(sendPath, sent) || !ReadRtpdump(recvPath, got)) {
                std::fprintf(stderr, "carrier_host: %s or %s is not an rtpdump file\n", sendPath.c_str(), recvPath.c_str());
                ok = false;
                continue;
            }
            std::map<std::string, int> sentRtp, gotRtp;
            size_t sentRtcp = 0;
            for (const Record& r : sent) {
                if (IsRtp(r.packet) && !r.rtcp) {
                    // Keyed by SSRC and sequence number, so a packet captured twice counts once in
                    // the sizes compared below.
                    ++sentRtp[SeqKey(r.packet)];
                } else {
                    ++sentRtcp;
                }
            }
            for (const Record& r : got) {
                if (IsRtp(r.packet) && !r.rtcp) {
                    ++gotRtp[SeqKey(r.packet)];
                }
            }
            size_t missing = 0;
            for (const auto& e : sentRtp) {
                missing += gotRtp.count(e.first) == 0 ? 1 : 0;
            }
            std::printf("captures side%d->side%d %s: sent %zu RTP + %zu RTCP, received %zu RTP, missing %zu\n", from,
                        1 - from, kind, sentRtp.size(), sentRtcp, gotRtp.size(), missing);
            // No missing key means that what was sent arrived; equal sizes then also rule out
            // received packets that were never sent. The floor of 50 keeps a nearly empty capture
            // from passing.
            if (sentRtp.size() < 50 || missing != 0 || gotRtp.size() != sentRtp.size()) {
                ok = false;
            }
            for (const auto* recs : {&sent, &got}) {
                size_t rtp = 0, rtcp = 0;
                // Kind, direction and sending side together make the name unique, so the dumps of
                // one run do not overwrite each other.
                const std::string name = std::string(kind) + (recs == &sent ? "_send" : "_recv") + std::to_string(from);
                // The sum has to match exactly: a packet read as neither protocol makes it too
                // small, one read as both too large.
                if (!TsharkCounts(root, name, *recs, rtp, rtcp) || rtp + rtcp != recs->size()) {
                    std::fprintf(stderr, "carrier_host: tshark read %zu RTP and %zu RTCP of %zu packets in %s\n", rtp,
                                 rtcp, recs->size(), name.c_str());
                    ok = false;
                }
            }
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int parsed = Parse(argc, argv, o);
    if (parsed != 0) {
        std::fputs(kUsage, parsed == 1 ? stdout : stderr);
        return parsed == 1 ? 0 : 2;
    }
    // If the other process has died, writing to its pipe would kill this one by signal; ignored,
    // the write just fails and the session is reported as failed.
    signal(SIGPIPE, SIG_IGN);
    if (!o.capture.empty()) {
        setenv("STREAMCARRIER_RTPDUMP", "1", 1);  // read once, when the library makes its first writer
    }
    Library lib;
    if (!lib.Load(o.library)) {
        return 1;
    }
    streamCarrier::StreamCarrierInfo info;
    lib.info(info);
    if (std::strcmp(info.version, "3.0.1.300") != 0) {
        std::fprintf(stderr, "carrier_host: the library reports version '%s'\n", info.version);
        return 1;
    }
    lib.registerLog(&LogSink);
    // The child loads and checks the library for itself, then leaves main here; what follows is
    // the parent's part.
    if (o.child) {
        return RunChild(lib, o);
    }

    // Frame mode straight from port to port; packet mode through the forwarder.
    Forwarder forwarder;
    uint16_t childPeerPort = 0;
    if (o.packet) {
        if (!forwarder.Start()) {
            std::fprintf(stderr, "carrier_host: the forwarder did not start\n");
            return 1;
        }
        o.localPort = FreeUdpPort();
        o.peerPort = forwarder.port(0);
        childPeerPort = forwarder.port(1);
    } else {
        o.localPort = FreeUdpPort();
        o.peerPort = FreeUdpPort();
        childPeerPort = o.localPort;
    }
    int toChild[2], fromChild[2];
    // In frame mode both sides bind a port picked here, so two equal picks are refused.
    if (o.localPort == 0 || o.peerPort == 0 || o.localPort == o.peerPort || pipe(toChild) != 0 ||
        pipe(fromChild) != 0) {
        std::fprintf(stderr, "carrier_host: no ports or pipes\n");
        return 1;
    }
    // The values after --child must keep the order Parse reads them in. In frame mode the parent's
    // peer port is the child's local port; in packet mode the peer port belongs to the forwarder,
    // so the child gets a newly picked one.
    std::vector<std::string> args = {argv[0], o.library, "--child", std::to_string(toChild[0]),
                                      std::to_string(fromChild[1]), std::to_string(o.packet ? FreeUdpPort() : o.peerPort),
                                      std::to_string(childPeerPort), "--seconds", std::to_string(o.seconds)};
    if (o.packet) {
        args.push_back("--packet");
    }
    if (!o.capture.empty()) {
        args.push_back("--capture");
        args.push_back(o.capture);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child drops the parent's ends. If it kept the write end of its own input, it would
        // not see end of file when the parent dies.
        close(toChild[1]);
        close(fromChild[0]);
        std::vector<char*> cargs;
        for (std::string& a : args) {
            cargs.push_back(&a[0]);
        }
        cargs.push_back(nullptr);
        // Executes the same binary however it was started, since argv[0] may be a bare name. Exec
        // also gives the child a fresh library state in place of the copy made by fork.
        execv("/proc/self/exe", cargs.data());
        // Reached only if exec failed. Leaving without destructors matters: the forwarder's would
        // try to join a thread that fork did not copy into this process.
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    fcntl(fromChild[0], F_SETFL, fcntl(fromChild[0], F_GETFL) | O_NONBLOCK);
    bool ok = false;
    {
        Side side(lib, o, 0);
        std::string line;
        uint64_t childSent[kKinds] = {};
        uint64_t childGot[2 * kKinds + 2] = {};  // got and exact per kind, heartbeats, bitrate notices
        // The parent starts its own side only after the child is ready, and go is sent after that,
        // so both carriers are up before the first item is sent.
        bool running = pid > 0 && ReadLine(fromChild[0], line, 30000) && line == "ready";
        if (!running) {
            std::fprintf(stderr, "carrier_host: the second side did not start\n");
        } else if (!side.Start()) {
            std::fprintf(stderr, "carrier_host: the first side did not start\n");
            running = false;
        }
        bool ran = false;
        if (running) {
            WriteLine(toChild[1], "go");
            // In frame mode the sockets are made again half way through.
            // Not while capturing: datagrams that come while the sockets are
            // made again are in the peer's send capture and in no receive capture.
            ran = side.Run(o.seconds, o.packet || !o.capture.empty() ? -1 : o.seconds * 500);
            running = ReadLine(fromChild[0], line, 60000) && ParseCounts(line, childSent, kKinds);
            WriteLine(toChild[1], SentText(side));
        }
        if (running) {
            // Both sides wait for deliveries at the same time, each at most 15 seconds, which is
            // well within the limit given for the read of the child's tallies.
            WaitDelivered(side.tally(), childSent);
            running = ReadLine(fromChild[0], line, 60000) && ParseCounts(line, childGot, 2 * kKinds + 2);
        }
        // Sent on failure as well: a child still waiting for go reads another word and exits, and
        // one waiting for the end stops.
        WriteLine(toChild[1], "bye");
        side.Stop();
        if (running) {
            Tally& t = side.tally();
            static const char* const kNames[kKinds] = {"video", "audio", "commands", "adaptive-engine audio"};
            ok = ran;
            for (int k = 0; k < (o.packet ? 3 : kKinds); ++k) {
                std::printf("%s: sent %llu and %llu, delivered exactly %llu and %llu\n", kNames[k],
                            static_cast<unsigned long long>(side.sent[k]), static_cast<unsigned long long>(childSent[k]),
                            static_cast<unsigned long long>(childGot[2 * k + 1]),
                            static_cast<unsigned long long>(t.exact[k]));
                // In each direction got and exact must both equal the number sent. With 200 sent,
                // 201 received means a duplicate and 199 exact a damaged, late or lost item;
                // either fails. Requiring more than 0 keeps a silent stream from passing.
                ok = ok && side.sent[k] > 0 && childSent[k] > 0 && childGot[2 * k] == side.sent[k] &&
                     childGot[2 * k + 1] == side.sent[k] && t.got[k] == childSent[k] && t.exact[k] == childSent[k];
            }
            std::printf("heartbeat events: %llu and %llu\n", static_cast<unsigned long long>(t.heartbeats.load()),
                        static_cast<unsigned long long>(childGot[2 * kKinds]));
            ok = ok && t.heartbeats.load() > 0 && childGot[2 * kKinds] > 0;
            if (!o.packet) {
                std::printf("adaptive-engine bitrate notices: %llu and %llu\n",
                            static_cast<unsigned long long>(t.bitrateNotices.load()),
                            static_cast<unsigned long long>(childGot[2 * kKinds + 1]));
                ok = ok && t.bitrateNotices.load() > 0 && childGot[2 * kKinds + 1] > 0;
            }
        } else {
            std::fprintf(stderr, "carrier_host: the session did not finish\n");
            if (pid > 0) {
                // The waitpid below has no time limit, so a child that is stuck has to be ended
                // first.
                kill(pid, SIGTERM);
            }
        }
    }
    int status = 0;
    // After a failed fork there is nothing to wait for, and ok is already false because the
    // session never ran.
    if (pid > 0 && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        std::fprintf(stderr, "carrier_host: the second side failed\n");
        ok = false;
    }
    if (ok && !o.capture.empty()) {
        // Done only after the first side has been stopped and the child has exited, so neither is
        // still writing its captures.
        ok = CheckCaptures(o.capture);
    }
    std::puts(ok ? "carrier_host: session exact" : "carrier_host: session FAILED");
    return ok ? 0 : 1;
}
