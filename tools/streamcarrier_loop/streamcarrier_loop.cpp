// streamcarrier_loop: two stream carrier components, the second in a child
// process, over UDP on 127.0.0.1 through the link simulator's relay. Video
// (an H.264 clip), 20 ms Opus frames and ordered commands go both ways with
// SRTP on; every delivered item is compared with what was sent.
#include <dirent.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IFrameConnection.h"
#include "IPacketConnection.h"
#include "IStreamCarrier.h"
#include "StreamCarrierAudioStream.h"
#include "StreamCarrierCmdStream.h"
#include "StreamCarrierVideoStream.h"
#include "process_pair.h"
#include "udp_relay.h"

namespace {

using processpair::FreeUdpPort;
using processpair::ReadLine;
using processpair::WriteLine;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: streamcarrier_loop [--packet] [--seconds N] [--delay MS] [--jitter MS] [--loss PCT] [--clip FILE.h264]\n"
    "                          [--log FILE]\n"
    "  Two stream carriers (the second in a child process) over UDP on 127.0.0.1 through a\n"
    "  simulated link, SRTP on. Frame mode (default): an H.264 clip (made with ffmpeg when\n"
    "  --clip is not given), 20 ms Opus frames and ordered commands, both ways.\n"
    "  --packet: the same kinds as single RTP packets in packet mode.\n"
    "  Prints 'video sent N delivered N exact N', 'audio sent N delivered N exact N' and\n"
    "  'commands sent N delivered N in order N'; exits 1 when one falls short.\n"
    "  --clip: an H.264 Annex-B stream (as 'ffmpeg ... -c:v libx264 -f h264' writes it), with or\n"
    "    without access unit delimiters; one access unit is one video frame. A file that cannot\n"
    "    be read (missing, unreadable, a folder): 'cannot read FILE', exit 2.\n"
    "  When a carrier refuses a frame, the reason is printed once per kind of media; at the end\n"
    "  'refused N video frames, N audio frames, N commands' is printed and the run exits 1.\n"
    "  When the second carrier's process dies, that is reported within 2 s and the run exits 1.\n"
    "  The clip and the --follow ladder made with ffmpeg live in temporary folders under $TMPDIR\n"
    "  (default /tmp), removed however the run ends (also on SIGINT and SIGTERM).\n"
    "  --log: the carriers' log lines go to FILE (the child's to FILE.child).\n"
    "  --step FROM,TO,AT[,BACK]: the link's capacity is FROM kbit/s and steps to TO kbit/s AT\n"
    "  seconds after the start (and back to FROM at BACK seconds); prints when the bitrate\n"
    "  notices followed and the video latency p50/p95 of every second after the step.\n"
    "  --follow: the hosts send a rate ladder of the made clip (five bitrates, key frame every\n"
    "  half second) and switch at key frames to the rung the bitrate notices allow; a drop\n"
    "  hint drops the rest of the group of pictures. With --step or --follow a frame lost to\n"
    "  the link is no failure; one that arrives different is.\n"
    "  --gop N: the ladder's key frame every N frames (default 15); --keep-on-hint: the host\n"
    "  sends every frame whatever the drop hint says.\n"
    "  --assert notice|latency|all (with --step): the run fails unless a notice below TO\n"
    "  kbit/s reached the host within 1.5 s of the step (notice), and unless from 5 s after\n"
    "  the step the video latency of every second (p50 and p95) is within 250 ms of the\n"
    "  median of the 3 s before it (latency); both are printed either way.\n";

// Both processes fill this from their command lines. The parent passes the child just the settings
// it needs, so an option that must hold on both sides also has to be added to the argument list
// main builds for the child.
struct Options {
    bool packet = false;
    // --step and --follow
    bool step = false;
    // A stepBackS of 0 means that the capacity never returns to the first rate; ParseFollowOptions
    // accepts no BACK below 2, because it must be later than AT, which is at least 1.
    int stepFromKbps = 0, stepToKbps = 0, stepAtS = 0, stepBackS = 0;
    bool follow = false;
    int gop = 15;               // --gop: frames from one key frame to the next
    bool keepOnHint = false;    // --keep-on-hint: the host ignores the drop hint
    bool assertNotice = false;  // --assert: what a failed step check fails
    bool assertLatency = false;
    std::string ladderDir;  // the child's copy of the ladder's place
    int seconds = 5;
    int delayMs = 5;
    int jitterMs = 0;
    double lossPct = 0;
    std::string clip;
    std::string log;
    // Child process only.
    bool child = false;
    int readFd = -1;
    int writeFd = -1;
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
};

// Accepts a decimal number only when it fills the whole string and lies within lo to hi, so "12x"
// and "" are refused. A number too big for long is clamped by strtol and then fails the range
// test. On failure out keeps its old value.
bool ParseInt(const char* s, int lo, int hi, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// --step FROM,TO,AT[,BACK] and --follow (and the child's --ladder DIR): -1 not
// one of them, 0 taken, 2 bad value.
int ParseFollowOptions(int argc, char** argv, int& i, Options& o)
{
    // Called by Parse for each argument before its own options. When a value is consumed, i is
    // moved onto it, so that the caller's loop goes on with the argument after it.
    const std::string a = argv[i];
    if (a == "--follow") {
        o.follow = true;
        return 0;
    }
    if (a == "--ladder" && i + 1 < argc) {
        o.ladderDir = argv[++i];
        return 0;
    }
    if (a == "--assert") {
        const std::string w = i + 1 < argc ? argv[i + 1] : "";
        if (w != "notice" && w != "latency" && w != "all") {
            std::fprintf(stderr, "streamcarrier_loop: --assert takes notice, latency or all\n");
            return 2;
        }
        // The two flags are set by exclusion: "notice" sets the first, "latency" the second, and
        // "all" both, as it equals neither excluded word.
        o.assertNotice = w != "latency";
        o.assertLatency = w != "notice";
        ++i;
        return 0;
    }
    if (a == "--keep-on-hint") {
        o.keepOnHint = true;
        return 0;
    }
    if (a == "--gop") {
        if (i + 1 >= argc || !ParseInt(argv[i + 1], 1, 600, o.gop)) {
            std::fprintf(stderr, "streamcarrier_loop: --gop takes a number of frames from 1 to 600\n");
            return 2;
        }
        ++i;
        return 0;
    }
    if (a != "--step") {
        return -1;
    }
    // Holds FROM, TO, AT and BACK in that order, with n counting how many were read. For
    // "3000,800,5,10" n ends at 4; for "3000,800,5" it ends at 3 and BACK stays 0.
    int v[4] = {0, 0, 0, 0};
    int n = 0;
    if (i + 1 < argc) {
        std::string rest = argv[i + 1];
        size_t pos = 0;
        while (n < 4) {
            const size_t comma = rest.find(',', pos);
            const std::string part = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            // The first two fields are rates from 50 to 1000000 kbit/s and the other two are times
            // from 1 to 600 s. An empty or malformed field sets n to -1, which the length check
            // below turns into the error message.
            if (!ParseInt(part.c_str(), n < 2 ? 50 : 1, n < 2 ? 1000000 : 600, v[n])) {
                n = -1;
                break;
            }
            ++n;
            if (comma == std::string::npos) {
                break;
            }
            pos = comma + 1;
        }
    }
    if (n < 3 || (n == 4 && v[3] <= v[2])) {
        std::fprintf(stderr, "streamcarrier_loop: --step takes FROM,TO,AT[,BACK] (kbit/s, kbit/s, s, later s)\n");
        return 2;
    }
    o.step = true;
    o.stepFromKbps = v[0];
    o.stepToKbps = v[1];
    o.stepAtS = v[2];
    o.stepBackS = n == 4 ? v[3] : 0;
    ++i;
    return 0;
}

// 0 run, 1 usage asked for, 2 bad input.
int Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        int v = 0;
        // A result of -1 means that the argument belongs to the chain below. 0 means it was taken,
        // and i may have moved on.
        const int follow = ParseFollowOptions(argc, argv, i, o);
        if (follow >= 0) {
            if (follow != 0) {
                return follow;
            }
        } else if (a == "--help" || a == "-h") {
            return 1;
        } else if (a == "--packet") {
            o.packet = true;
        } else if (a == "--seconds" && hasValue && ParseInt(argv[i + 1], 1, 600, v)) {
            // The value is parsed inside the condition, so a missing or out-of-range number makes
            // the branch fail and ends in the "bad argument" message at the bottom of the chain.
            o.seconds = v;
            ++i;
        } else if (a == "--delay" && hasValue && ParseInt(argv[i + 1], 0, 2000, v)) {
            o.delayMs = v;
            ++i;
        } else if (a == "--jitter" && hasValue && ParseInt(argv[i + 1], 0, 2000, v)) {
            o.jitterMs = v;
            ++i;
        } else if (a == "--loss" && hasValue) {
            char* end = nullptr;
            o.lossPct = std::strtod(argv[i + 1], &end);
            // Refuses an empty value, trailing text and percentages outside 0 to 50. main divides
            // the result by 100 before it gives it to the link.
            if (end == argv[i + 1] || *end != '\0' || o.lossPct < 0 || o.lossPct > 50) {
                std::fprintf(stderr, "streamcarrier_loop: --loss takes 0 to 50 (percent)\n");
                return 2;
            }
            ++i;
        } else if (a == "--log" && hasValue) {
            o.log = argv[++i];
        } else if (a == "--clip" && hasValue) {
            o.clip = argv[++i];
        } else if (a == "--child" && i + 4 < argc) {
            // The four values are the descriptor to read from, the descriptor to write to, the
            // child's own UDP port and the port it sends to. main writes them in the same order
            // when it builds the child's arguments.
            int r = 0, w = 0, lp = 0, pp = 0;
            if (!ParseInt(argv[i + 1], 0, 1 << 20, r) || !ParseInt(argv[i + 2], 0, 1 << 20, w) ||
                !ParseInt(argv[i + 3], 1, 65535, lp) || !ParseInt(argv[i + 4], 1, 65535, pp)) {
                return 2;
            }
            o.child = true;
            o.readFd = r;
            o.writeFd = w;
            o.localPort = static_cast<uint16_t>(lp);
            o.peerPort = static_cast<uint16_t>(pp);
            i += 4;
        } else {
            std::fprintf(stderr, "streamcarrier_loop: bad argument '%s'\n", a.c_str());
            return 2;
        }
    }
    return 0;
}

// ---- the carriers' log ----

FILE* g_log = nullptr;
// Guards both the log file writes in LogSink and g_lastProblem, which Side::Count reads through
// LastProblem.
std::mutex g_logMutex;

// The carriers' last warning or error: what a refusal is explained with.
std::string g_lastProblem;

// Runs for each line the carriers log. The last warning is remembered even without a log file,
// because a refusal message quotes it. The comparison relies on the level enumerators rising with
// severity.
void LogSink(TransportLogLevel& level, const std::string& line)
{
    std::lock_guard<std::mutex> lk(g_logMutex);
    if (level >= TRANS_LOG_WARN) {
        g_lastProblem = line;
    }
    if (g_log != nullptr) {
        std::fprintf(g_log, "%d %s\n", static_cast<int>(level), line.c_str());
    }
}

std::string LastProblem()
{
    // Returns a copy made under the lock, so the caller can print it while new log lines come in.
    std::lock_guard<std::mutex> lk(g_logMutex);
    return g_lastProblem;
}

// What a refused send's return code means.
std::string RefusalReason(bool video, int32_t rc)
{
    // The codes in this range describe video frame analysis. If audio or a command comes back with
    // one, the video wording would mislead, so just the number is given. The test needs the
    // enumerators to lie in ascending order between these two names.
    if (!video && rc >= streamCarrier::TRANSPORT_VIDEO_ERR_TOO_MANY_REFS &&
        rc <= streamCarrier::TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM) {
        return "refused with code " + std::to_string(rc);
    }
    switch (rc) {
    case -1:
        return video ? "the frame was refused (not an access unit the frame analysis can read, or the engine did "
                       "not take it)"
                     : "it was refused (too long, or the engine did not take it)";
    case -2:
        return "the stream is not valid or not started";
    case -10:
        return "the engine refused real-time data: too much is waiting to be sent";
    case streamCarrier::TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM:
        return "a stream the frame analysis does not follow (H.264 B-frames), up to the next key frame";
    case streamCarrier::TRANSPORT_VIDEO_ERR_BROKEN_CHAIN:
        return "it depends on a frame that was never sent (broken reference chain), up to the next key frame";
    case streamCarrier::TRANSPORT_VIDEO_ERR_TOO_MANY_REFS:
        return "more current references than the frame analysis follows";
    default:
        return "refused with code " + std::to_string(rc);
    }
}

// ---- the media ----

// One NAL unit of an Annex-B stream: where its start code begins and where
// its header byte is.
struct Nal {
    // Both are byte offsets into the scanned stream. start includes the extra zero of a four-byte
    // start code, so cutting at it leaves no stray zero at the end of the unit before.
    size_t start;
    size_t header;
};

// Looks for the bytes 0, 0, 1. In 00 00 00 01 67 the match is at offset 1, the zero before it
// moves start to 0, and header is 4. The loop bound i + 3 guarantees that a header byte exists, so
// a start code at the very end of the stream is not reported.
std::vector<Nal> ScanNals(const Bytes& s)
{
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            out.push_back({i > 0 && s[i - 1] == 0 ? i - 1 : i, i + 3});
            i += 2;
        }
    }
    return out;
}

// Splits an Annex-B H.264 stream into access units. An access unit delimiter
// starts one and stays out of the frame; without delimiters, a parameter set,
// SEI or prefix NAL after a picture's slices starts one, and so does a slice
// whose first macroblock is 0 after slices of the picture before.
std::vector<Bytes> SplitAccessUnits(const Bytes& s)
{
    const std::vector<Nal> nals = ScanNals(s);
    std::vector<Bytes> out;
    size_t auStart = 0;
    bool inAu = false;
    bool haveSlice = false;
    // Closes the current unit at end, but emits it only if it holds a slice; parameter sets left
    // alone at the end of a stream therefore produce no frame. The state is reset either way.
    auto finish = [&](size_t end) {
        if (inAu && haveSlice && end > auStart) {
            out.emplace_back(s.begin() + static_cast<long>(auStart), s.begin() + static_cast<long>(end));
        }
        inAu = false;
        haveSlice = false;
    };
    // A worked case without delimiters: for SPS, PPS, IDR slice, P slice, P slice the first three
    // form one unit, since no slice has been seen when the parameter sets come. Each P slice whose
    // first macroblock is 0 then closes the unit before it, giving three frames.
    for (size_t k = 0; k < nals.size(); ++k) {
        const Nal& n = nals[k];
        const uint8_t type = s[n.header] & 0x1F;
        const size_t next = k + 1 < nals.size() ? nals[k + 1].start : s.size();
        const bool slice = type >= 1 && type <= 5;
        if (type == 9) {
            finish(n.start);
            continue;  // the delimiter itself is not part of the frame
        }
        const bool prefix = type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18);
        // The first field of a slice header is the first macroblock's number in Exp-Golomb code,
        // where 0 is the single bit 1. A set top bit in the byte after the NAL header therefore
        // means that the slice starts a picture.
        const bool firstSlice = slice && n.header + 1 < next && (s[n.header + 1] & 0x80) != 0;
        if (haveSlice && (prefix || firstSlice)) {
            finish(n.start);
        }
        if (!inAu) {
            inAu = true;
            auStart = n.start;
        }
        haveSlice = haveSlice || slice;
    }
    finish(s.size());
    return out;
}

// Searches for a NAL unit of type 5. H.264 escapes payload bytes that would look like a start
// code, so a match is a real NAL header.
bool IsIdr(const Bytes& f)
{
    for (size_t i = 0; i + 3 < f.size(); ++i) {
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && (f[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

// What SIGINT and SIGTERM must undo, kept where a handler may read it: the
// paths of this run's files and folders (so that only unlink and rmdir run
// there), the helper program running now and the second process.
constexpr int kMaxTempFiles = 8;
// Room for what one run makes: the clip and the five ladder rungs are six files, and their two
// TempDir objects are two folders. Raise both limits together with any new temporary file or
// folder, or the signal handler will not know of it.
constexpr int kMaxTempDirs = 2;
char g_tempFiles[kMaxTempFiles][PATH_MAX];
char g_tempDirs[kMaxTempDirs][PATH_MAX];
volatile sig_atomic_t g_tempFileCount = 0;
volatile sig_atomic_t g_tempDirCount = 0;
// Zero means no such process. Both are set after a fork and cleared once the process has been
// reaped, so that the handler does not signal a pid the system has given to another program.
volatile pid_t g_helperPid = 0;
volatile pid_t g_childPid = 0;

// Appends a path to one of the fixed tables. A full table or an overlong path is left out without
// an error; such a file is then removed by TempDir's destructor but not by the signal handler.
void NoteTemp(char (*table)[PATH_MAX], volatile sig_atomic_t& count, int max, const std::string& path)
{
    if (count >= max || path.size() >= PATH_MAX) {
        return;
    }
    std::memcpy(table[count], path.c_str(), path.size() + 1);
    count = count + 1;  // published after the path is in place
}

extern "C" void OnTerminate(int sig)
{
    // The helper is killed and reaped before any file is removed, since a running ffmpeg could
    // still create its output after the unlink and make the rmdir fail.
    const pid_t helper = g_helperPid;
    if (helper > 0) {
        (void)kill(helper, SIGKILL);
        (void)waitpid(helper, nullptr, 0);
    }
    const pid_t child = g_childPid;
    if (child > 0) {
        (void)kill(child, SIGTERM);
    }
    // Files go before folders, because rmdir removes just empty ones. Paths that were noted but
    // never created make unlink fail, which does no harm here.
    for (int i = g_tempFileCount - 1; i >= 0; --i) {
        (void)unlink(g_tempFiles[i]);
    }
    for (int i = g_tempDirCount - 1; i >= 0; --i) {
        (void)rmdir(g_tempDirs[i]);
    }
    // With the default action restored, the raised signal ends the process as soon as the handler
    // returns and unblocks it. The parent shell then sees a death by signal and not an ordinary
    // exit.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Holds SIGINT and SIGTERM back from a fork until the new pid is noted, so the
// clean-up never misses a process started just before the signal.
class TermSignalsHeld {
public:
    // The previous mask is saved and not assumed to be empty, so Release restores exactly what was
    // in force before.
    TermSignalsHeld()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigaddset(&s, SIGTERM);
        sigprocmask(SIG_BLOCK, &s, &m_old);
    }
    ~TermSignalsHeld() { Release(); }
    void Release()
    {
        // The flag makes Release harmless when called twice: callers release early, and the
        // destructor calls it again.
        if (m_held) {
            m_held = false;
            sigprocmask(SIG_SETMASK, &m_old, nullptr);
        }
    }
    // In the child: the default actions, with nothing held.
    void ChildDefaults()
    {
        // The defaults are set before the signals are let through. The forked child has a copy of
        // the parent's handler and path tables, so a signal held until now would otherwise make it
        // delete the parent's files.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        Release();
    }

private:
    sigset_t m_old{};
    bool m_held = true;
};

// Runs a helper program (no shell) and waits for it; true when it exited 0.
bool RunHelper(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // execvp takes pointers to writable characters, so they point into this copy. The copy must
    // not change after argv is filled, as a reallocation would leave the pointers dangling.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    TermSignalsHeld held;
    // The signals are already held here. If one arrives between the fork and the store to
    // g_helperPid, it waits until the handler can see the pid.
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        held.ChildDefaults();
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. _exit skips the destructors, exit handlers and stdio
        // buffers copied from the parent; 127 then reads as a failed helper.
        _exit(127);
    }
    g_helperPid = pid;
    held.Release();
    int st = 0;
    const pid_t r = waitpid(pid, &st, 0);
    // Cleared as soon as the wait is over, so that a later signal does not kill an unrelated
    // process with the same pid.
    g_helperPid = 0;
    return r == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A folder of this run's own, removed with everything in it at the end.
class TempDir {
public:
    // mkdtemp writes the chosen name over the X characters in t, so the string must be writable.
    // m_path is set only on success, and an empty m_path tells the destructor that there is
    // nothing to remove.
    bool Make()
    {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/streamcarrier_loop.XXXXXX";
        if (mkdtemp(&t[0]) == nullptr) {
            return false;
        }
        m_path = t;
        NoteTemp(g_tempDirs, g_tempDirCount, kMaxTempDirs, m_path);
        return true;
    }
    const std::string& path() const { return m_path; }
    // A file of the folder, by name; remembered for the signal handler.
    std::string File(const std::string& name) const
    {
        // Builds and notes the path but creates nothing; the helper program writes the file. The
        // path is noted first, so a signal during that writing still finds it.
        const std::string f = m_path + "/" + name;
        NoteTemp(g_tempFiles, g_tempFileCount, kMaxTempFiles, f);
        return f;
    }
    ~TempDir()
    {
        if (m_path.empty()) {
            return;
        }
        // Unlinks whatever the folder holds and not just the names given out by File. It does not
        // descend: a subfolder would survive and keep the rmdir below from succeeding.
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") {
                    (void)unlink((m_path + "/" + name).c_str());
                }
            }
            closedir(d);
        }
        (void)rmdir(m_path.c_str());
    }

private:
    std::string m_path;
};

bool MakeClip(int seconds, TempDir& dir, std::string& path)
{
    if (!dir.Make()) {
        return false;
    }
    path = dir.File("clip.h264");
    // The clip is made for the carriers' frame analysis: no B-frames, which it refuses, and no
    // weighted prediction. Key frames may be up to 1000 frames apart. The inserted access unit
    // delimiters give SplitAccessUnits plain cutting points.
    return RunHelper({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc2=size=320x240:rate=30", "-t", std::to_string(seconds), "-c:v", "libx264", "-profile:v",
                      "main", "-preset", "veryfast", "-bf", "0", "-g", "1000", "-x264-params", "weightp=0", "-bsf:v",
                      "h264_metadata=aud=insert", "-pix_fmt", "yuv420p", "-f", "h264", path});
}

std::vector<Bytes> OpusFrames(int count)
{
    // Makes count frames of 320 samples, which is 20 ms at 16 kHz. Both processes run this with
    // the same count, and the comparison in Tally::Audio relies on their encoders producing the
    // same bytes. An empty result means that the encoder could not be created.
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<Bytes> out;
    if (enc == nullptr) {
        return out;
    }
    std::vector<int16_t> pcm(320);
    for (int f = 0; f < count; ++f) {
        for (int i = 0; i < 320; ++i) {
            const double t = (f * 320 + i) / 16000.0;
            // The pitch steps through 300, 360, 420, 480 and 540 Hz and starts again, so
            // neighbouring frames encode differently and a received frame can be told from the
            // ones next to it.
            pcm[static_cast<size_t>(i)] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * (300 + f % 5 * 60) * t));
        }
        uint8_t buf[1000];
        const int n = opus_encode(enc, pcm.data(), 320, buf, sizeof(buf));
        // A failed encode returns a negative number and is stored as an empty frame, so the index
        // of each later frame still matches its place in time.
        out.emplace_back(buf, buf + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

// Command i of a side: its number in the first four bytes.
Bytes Command(uint32_t side, uint32_t i)
{
    // Content and length follow from side and i alone, so the receiver rebuilds the expected
    // command and needs no copy. Lengths run from 16 to 715 bytes: command 1 has 53, command 20
    // has 56, as 740 modulo 700 is 40.
    Bytes c(16 + (i * 37) % 700);
    for (size_t k = 0; k < c.size(); ++k) {
        c[k] = static_cast<uint8_t>(i * 13 + k + side * 101);
    }
    // Byte 0 names the sending side and the next three carry the number, highest byte first, as
    // Tally::Cmd reads it. These writes must follow the fill loop, which covers the same bytes.
    c[0] = static_cast<uint8_t>(side);
    c[1] = static_cast<uint8_t>(i >> 16);
    c[2] = static_cast<uint8_t>(i >> 8);
    c[3] = static_cast<uint8_t>(i);
    return c;
}

// Packet mode carries the clip as RTP-sized pieces.
std::vector<Bytes> Pieces(const std::vector<Bytes>& frames, size_t size)
{
    // Each frame is cut on its own, so no piece spans two frames. With size 1100 a frame of 2500
    // bytes gives pieces of 1100, 1100 and 300.
    std::vector<Bytes> out;
    for (const Bytes& f : frames) {
        for (size_t at = 0; at < f.size(); at += size) {
            out.emplace_back(f.begin() + static_cast<long>(at),
                             f.begin() + static_cast<long>(std::min(f.size(), at + size)));
        }
    }
    return out;
}

// ---- --follow and --step: a rate ladder and the host that climbs it ----

constexpr int kLadderKbps[] = {300, 600, 1200, 2400, 4800};
constexpr size_t kRungs = sizeof(kLadderKbps) / sizeof(kLadderKbps[0]);
// The ladder's key frames (--gop), the same frames in every rung.
size_t g_ladderGop = 15;

using Ladder = std::vector<std::vector<Bytes>>;

// Uses the steady clock, so a change of the wall clock during a run does not distort the latencies
// and step times.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string RungPath(const std::string& dir, size_t rung)
{
    // MakeLadder writes and LoadLadder reads through this one function, in different processes, so
    // the naming has to stay the same for both.
    return dir + "/rung" + std::to_string(rung) + ".h264";
}

// Stock x264 settings apart from the ladder's needs: weighted P prediction on.
bool MakeLadder(int seconds, size_t gop, TempDir& folder, std::string& dir)
{
    if (!folder.Make()) {
        return false;
    }
    dir = folder.path();
    for (size_t r = 0; r < kRungs; ++r) {
        const std::string k = std::to_string(kLadderKbps[r]);
        const std::string rung = folder.File(RungPath(dir, r).substr(dir.size() + 1));
        // Key frames are forced to every gop-th frame by equal keyint and min-keyint and by
        // switching scene cuts off. The rungs thus have their key frames at the same indices,
        // which lets the sender change rung there. The rate buffer holds half a second: 1200
        // kbit/s gives 600 kbit.
        if (!RunHelper({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=30", "-frames:v", std::to_string(seconds * 30), "-c:v", "libx264",
                        "-profile:v", "main", "-preset", "veryfast", "-bf", "0", "-x264-params",
                        "aud=1:keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                            ":scenecut=0:bitrate=" + k + ":vbv-maxrate=" + k +
                            ":vbv-bufsize=" + std::to_string(kLadderKbps[r] / 2),
                        "-pix_fmt", "yuv420p", "-f", "h264", rung})) {
            return false;
        }
    }
    return true;
}

bool LoadLadder(const std::string& dir, Ladder& ladder)
{
    ladder.clear();
    for (size_t r = 0; r < kRungs; ++r) {
        std::ifstream in(RungPath(dir, r), std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ladder.push_back(SplitAccessUnits(stream));
        // Each rung must have as many frames as the first one, since SendLadderVideo checks an
        // index against the first rung and then uses it in another. A missing file reads as empty
        // and fails here too.
        if (ladder.back().empty() || ladder.back().size() != ladder.front().size()) {
            return false;
        }
    }
    return true;
}

// A ladder frame's host padding: send time (steady ms, the same clock in both
// processes), rung and frame index.
constexpr uint32_t kStampLength = 13;

// Writes 13 bytes: eight of time, one of rung and four of index, each number highest byte first.
// Index 300 becomes 00 00 01 2C. The buffer must have room for kStampLength bytes.
void PutStamp(uint8_t* p, int64_t ms, size_t rung, size_t index)
{
    for (int k = 0; k < 8; ++k) {
        p[k] = static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (56 - 8 * k));
    }
    p[8] = static_cast<uint8_t>(rung);
    for (int k = 0; k < 4; ++k) {
        p[9 + k] = static_cast<uint8_t>(index >> (24 - 8 * k));
    }
}

bool GetStamp(const uint8_t* p, uint32_t n, int64_t& ms, size_t& rung, size_t& index)
{
    // Padding of another length is not a stamp of this program, so the outputs stay untouched and
    // the caller skips the frame's checks. The values read are not range-checked here; LadderVideo
    // does that.
    if (p == nullptr || n != kStampLength) {
        return false;
    }
    uint64_t t = 0;
    for (int k = 0; k < 8; ++k) {
        t = (t << 8) | p[k];
    }
    ms = static_cast<int64_t>(t);
    rung = p[8];
    index = (static_cast<size_t>(p[9]) << 24) | (static_cast<size_t>(p[10]) << 16) | (static_cast<size_t>(p[11]) << 8) |
            p[12];
    return true;
}

// What a following host was told and did.
struct FollowState {
    // Held by the bitrate callback that adds notices, by the sending loop that reads the target
    // and records its choices, and by ReportFollow at the end.
    std::mutex mu;
    // Zero stands for no notice yet, and the sender then stays on its current rung.
    uint32_t target = 0;                                 // the last bitrate notice, kbit/s
    std::vector<std::pair<int64_t, uint32_t>> notices;   // when, kbit/s
    std::vector<std::pair<int64_t, size_t>> switches;    // when, rung
    std::map<int32_t, uint64_t> refused;                 // SendVideoFrame's code, frames
    uint64_t dropped = 0;                                // frames dropped on the drop hint
};

// The highest rung the notice leaves room for (the lowest when none fits).
size_t RungFor(uint32_t kbps)
{
    // Climbs while the next rung still fits. A notice of 2000 kbit/s gives rung 2 (1200), since
    // rung 3 needs 2400; a notice of 100 gives rung 0 even though 300 does not fit.
    size_t r = 0;
    while (r + 1 < kRungs && static_cast<uint32_t>(kLadderKbps[r + 1]) <= kbps) {
        ++r;
    }
    return r;
}

// p-th percentile (0..100) of a sample, which it sorts.
int64_t Percentile(std::vector<int64_t>& v, int p)
{
    // The result -1 marks an empty sample, which no caller should take for a real latency.
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    // The index is the size times p over 100, capped at the last element. Of 20 values p50 is the
    // one at index 10, and p95 the one at index 19, the largest.
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// ---- what one side receives ----

// A lost audio packet is carried by the next one's redundant copy, so the
// last frames of a run have nothing to carry them: a short tail is sent after
// the counted frames and never counted.
constexpr size_t kAudioTail = 3;

// Filled by the receiving callbacks and read by the thread that runs the session, so each access
// to the counters goes through mu. The Side that owns it sets the reference pointers and peerSide
// in its constructor, before any stream exists.
struct Tally {
    std::mutex mu;
    // Video and audio: delivered, and delivered equal to the next expected item.
    uint64_t video = 0, videoExact = 0, audio = 0, audioExact = 0, cmds = 0, cmdsInOrder = 0;
    // The index from which the search for the next match starts. It moves only forward, so an item
    // that arrives late or twice counts as delivered but finds no match.
    size_t nextVideo = 0, nextAudio = 0;
    uint32_t nextCmd = 0;
    const std::vector<Bytes>* videoRef = nullptr;
    const std::vector<Bytes>* audioRef = nullptr;
    uint32_t peerSide = 0;

    // An exact frame equals a sent one at or after the last one matched, so
    // that a missing frame costs only itself.
    void Video(const uint8_t* d, uint32_t n)
    {
        std::lock_guard<std::mutex> lk(mu);
        ++video;
        const Bytes got(d, d + n);
        // The search looks at most 50 items ahead, which bounds the work for a damaged frame. If
        // frame 2 is lost, frame 3 is found at k = 3, index 2 goes to missedVideo, and the search
        // continues from 4.
        for (size_t k = nextVideo; k < videoRef->size() && k < nextVideo + 50; ++k) {
            if ((*videoRef)[k] == got) {
                ++videoExact;
                nextVideo = k + 1;
                // One entry is made for each gap, holding the first index that was skipped.
                if (k != nextVideoExpected) {
                    missedVideo.push_back(nextVideoExpected);
                }
                nextVideoExpected = k + 1;
                return;
            }
        }
    }
    size_t nextVideoExpected = 0;
    std::vector<size_t> missedVideo;
    // --follow: frames of the peer's ladder, judged by the rung and index in
    // their padding, and their latency (arrival, ms).
    const Ladder* ladder = nullptr;
    std::vector<std::pair<int64_t, int64_t>> latency;
    void LadderVideo(const uint8_t* d, uint32_t n, const uint8_t* pad, uint32_t padLen)
    {
        // Taken before the lock, so time spent waiting for another callback does not count as
        // latency.
        const int64_t now = NowMs();
        int64_t sent = 0;
        size_t rung = 0, index = 0;
        std::lock_guard<std::mutex> lk(mu);
        ++video;
        // The rung and index come from received bytes, so they are checked against the ladder
        // before they are used to index it. The order of the tests matters, since index is
        // compared within the chosen rung. A frame without a valid stamp counts as delivered but
        // not as exact.
        if (GetStamp(pad, padLen, sent, rung, index) && rung < ladder->size() && index < (*ladder)[rung].size()) {
            videoExact += (*ladder)[rung][index] == Bytes(d, d + n) ? 1 : 0;
            latency.emplace_back(now, now - sent);
        }
    }
    // The same for audio; the uncounted tail is matched and left out.
    void Audio(const uint8_t* d, uint32_t n)
    {
        std::lock_guard<std::mutex> lk(mu);
        const Bytes got(d, d + n);
        for (size_t k = nextAudio; k < audioRef->size() && k < nextAudio + 50; ++k) {
            if ((*audioRef)[k] == got) {
                nextAudio = k + 1;
                // Leaves out the last three items. A run of 5 s has 253 frames: 0 to 249 are
                // counted and 250 to 252 are matched but add nothing, which keeps the totals
                // comparable with what Run counted as sent.
                if (k + kAudioTail < audioRef->size()) {
                    ++audio;
                    ++audioExact;
                }
                return;
            }
        }
        // Reached when nothing matched: the frame counts as delivered but not as exact, and the
        // search position stays where it was.
        ++audio;
    }
    void Cmd(const uint8_t* d, uint32_t n)
    {
        std::lock_guard<std::mutex> lk(mu);
        ++cmds;
        if (n >= 4) {
            const uint32_t i = (static_cast<uint32_t>(d[1]) << 16) | (static_cast<uint32_t>(d[2]) << 8) | d[3];
            // Needs both the expected number and the full content that Command produces for the
            // peer's side, so a command from the wrong side fails as well.
            if (i == nextCmd && Bytes(d, d + n) == Command(peerSide, i)) {
                ++cmdsInOrder;
            }
            // Follows the number that arrived and not a running count. If command 3 is lost,
            // command 4 is out of order but 5 is in order again, so a gap costs one mismatch.
            nextCmd = i + 1;
        }
    }
};

class VideoDown : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    explicit VideoDown(Tally& t) : m_t(t) {}
    virtual ~VideoDown() = default;
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo* f) override
    {
        // The metadata is left out of the compared bytes. The min keeps the unsigned subtraction
        // from wrapping round when metadataLength is larger than the frame.
        const uint32_t n = f->length - std::min(f->length, f->metadataLength);
        if (m_t.ladder != nullptr) {
            m_t.LadderVideo(f->data, n, f->paddingData, f->paddingLength);
        } else {
            m_t.Video(f->data, n);
        }
        return 0;
    }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }

private:
    Tally& m_t;
};

class VideoUp : public streamCarrier::IStreamCarrierVideoUpStreamCallback {
public:
    explicit VideoUp(FollowState* follow = nullptr) : m_follow(follow) {}
    virtual ~VideoUp() = default;
    int32_t OnIdrRequest(uint32_t) override { return 0; }
    int32_t OnEncoderBitrate(uint32_t, uint32_t kbps) override
    {
        // The notice is stored for the sending loop, which acts on it at its next key frame;
        // nothing is switched from within the callback.
        if (m_follow != nullptr) {
            std::lock_guard<std::mutex> lk(m_follow->mu);
            m_follow->target = kbps;
            m_follow->notices.emplace_back(NowMs(), kbps);
        }
        return 0;
    }
    int32_t OnRemoteUserBitrate(uint64_t, uint32_t, uint32_t) override { return 0; }

private:
    FollowState* m_follow;
};

// Decodes for the carrier's audio path and uses the same call to check the payload. The comparison
// is made on the encoded bytes in OnAudioDecode, not on the decoded sound, so OnAudioFrame has
// nothing to do.
class AudioDown : public streamCarrier::IStreamCarrierAudioDownStreamCallback {
public:
    explicit AudioDown(Tally& t) : m_t(t)
    {
        int err = 0;
        m_dec = opus_decoder_create(16000, 1, &err);
    }
    virtual ~AudioDown() { opus_decoder_destroy(m_dec); }
    int32_t OnAudioFrame(uint32_t, uint8_t*, uint32_t) override { return 0; }
    int32_t OnAudioDecode(uint32_t, AudioJbDecStru* r) override
    {
        // Opus wants its room in samples per channel; with 16-bit mono that is half the byte
        // count.
        const int room = static_cast<int>(r->outputRoom / 2);
        int n;
        // Nothing was received for this slot, so a null payload asks Opus to conceal the gap. Opus
        // then produces as many samples as it is asked for, hence the cap of 320, one 20 ms frame.
        // Such a slot is not counted in the tally.
        if (r->mode == 1 || r->payloadLen == 0) {
            n = opus_decode(m_dec, nullptr, 0, r->output, std::min(room, 320), 0);
        } else {
            m_t.Audio(r->payload, r->payloadLen);
            n = opus_decode(m_dec, r->payload, static_cast<opus_int32>(r->payloadLen), r->output, room, 0);
        }
        if (n < 0) {
            return -1;
        }
        r->outputSamples = static_cast<uint32_t>(n);
        return 0;
    }
    void OnFirstAudioPacket(uint32_t, uint32_t) override {}
    void OnAudioPacket() override {}

private:
    Tally& m_t;
    OpusDecoder* m_dec = nullptr;
};

class AudioUp : public streamCarrier::IStreamCarrierAudioUpStreamCallback {
public:
    virtual ~AudioUp() = default;
    void NotifyBitrate(uint32_t, uint32_t) override {}
};

class CmdDown : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    explicit CmdDown(Tally& t) : m_t(t) {}
    virtual ~CmdDown() = default;
    void OnExternalCmd(const uint8_t* d, uint32_t n) override { m_t.Cmd(d, n); }
    void OnInternalCmd(const uint8_t*, uint32_t) override {}

private:
    Tally& m_t;
};

// Packet mode's receiver: one instance for each kind of media, with kind 0 for video, 1 for audio
// and anything else for commands. The tally must outlive it, since it keeps a reference.
class PacketSink : public MediaPacketDataCallBack {
public:
    PacketSink(Tally& t, int kind) : m_t(t), m_kind(kind) {}
    int32_t OnMediaPacketData(uint8_t* d, uint32_t n) override
    {
        if (m_kind == 0) {
            m_t.Video(d, n);
        } else if (m_kind == 1) {
            m_t.Audio(d, n);
        } else {
            m_t.Cmd(d, n);
        }
        return 0;
    }

private:
    Tally& m_t;
    int m_kind;
};

class SocketEvents : public IStreamCarrierSocketCb {
public:
    virtual ~SocketEvents() = default;
    void OnSocketReady(int32_t, int32_t) override {}
    void OnRemoteAddrChange(std::string&, std::string&, uint16_t) override {}
    void OnVersionInconsistency(std::string& peer, std::string&) override
    {
        std::fprintf(stderr, "streamcarrier_loop: peer version %s\n", peer.c_str());
    }
    void OnQlnHaReport(std::map<std::string, std::string>&) override {}
};

// ---- one side ----

// A command SSRC counts as one only at the start of its range: each side's
// command ranges begin with its own and with its peer's stream.
TransportSsrcRanges Ranges(uint32_t side)
{
    // Side 0 sends commands from 0x30000010 and receives from 0x30000020; side 1 has them swapped.
    // These are the values Side::Ssrc computes, so a change to one must be made in the other.
    TransportSsrcRanges r;
    r.audioSendSsrcBegin = r.audioRecvSsrcBegin = 0x10000000;
    r.audioSendSsrcEnd = r.audioRecvSsrcEnd = 0x100000FF;
    r.videoSendSsrcBegin = r.videoRecvSsrcBegin = 0x20000000;
    r.videoSendSsrcEnd = r.videoRecvSsrcEnd = 0x200000FF;
    r.cmdSendSsrcBegin = 0x30000010 + side * 0x10;
    r.cmdRecvSsrcBegin = 0x30000010 + (1 - side) * 0x10;
    r.cmdSendSsrcEnd = r.cmdSendSsrcBegin;
    r.cmdRecvSsrcEnd = r.cmdRecvSsrcBegin;
    return r;
}

// Both processes derive the same bytes from the same seed, so no key has to travel over the pipe.
// Start gives each side one seed for its local key and the other for its remote key, crosswise.
TransportCrypto Key(uint8_t seed)
{
    TransportCrypto c;
    for (uint32_t i = 0; i < 30; ++i) {
        c.key[i] = static_cast<uint8_t>(seed + 7 * i + 5);
    }
    c.keyLength = 30;
    return c;
}

// Counted by the sending side and passed to the other process as text, where it says how much to
// wait for. SentText and ParseSent must name the same fields in the same order.
struct Sent {
    uint64_t video = 0, audio = 0, cmds = 0;
    // Items a carrier refused (not counted as sent).
    uint64_t refusedVideo = 0, refusedAudio = 0, refusedCmds = 0;
};

// Side 0 is the client (this process), side 1 the service in the child.
class Side {
public:
    // Options and media are kept by reference and the tally points at the same vectors, so the
    // caller has to keep them alive and unchanged for as long as the Side exists.
    Side(const Options& o, uint32_t side, const std::vector<Bytes>& video, const std::vector<Bytes>& audio)
        : m_o(o), m_side(side), m_video(video), m_audio(audio)
    {
        m_tally.videoRef = &m_video;
        m_tally.audioRef = &m_audio;
        m_tally.peerSide = 1 - side;
    }
    ~Side() { Stop(); }

    bool Start(uint16_t localPort, uint16_t remotePort)
    {
        // Creates the carrier, then the transport of the chosen mode, starts it, and makes the
        // streams last. A failure at any step returns false with the earlier parts still held;
        // Stop, which the destructor also calls, takes them down.
        m_carrier = CreateStreamCarrier();
        StreamCarrierCreateParam create;
        create.enableQln = 0;
        create.scene = m_side == 1 ? 2 : 1;
        create.enableService = m_side == 1 ? 1 : 0;
        if (m_carrier->InitStreamCarrier(create) != 0) {
            return false;
        }
        StreamCarrierInitCommonParam common;
        common.relayMode = m_o.packet ? TRANSPORT_RELAY_MODE_PACKET : TRANSPORT_RELAY_MODE_FRAME;
        common.heartConfig[0] = 1;
        // Crosswise keys: what side 0 uses as local, side 1 uses as remote. With the seeds equal
        // or unswapped on one side, neither would be able to read the other's packets.
        common.localCrypto = Key(m_side == 0 ? 0x11 : 0x77);
        common.remoteCrypto = Key(m_side == 0 ? 0x77 : 0x11);
        common.ssrcRanges = Ranges(m_side);
        std::strcpy(common.remoteAddress.addr[0].host, "127.0.0.1");
        common.remoteAddress.addr[0].port = remotePort;
        common.remoteAddress.count = 1;
        common.localAddress.addr[0].port = localPort;
        // Port 0 means no fixed local address. The parent starts this way and sends to the relay,
        // while the child must be bound to the port to which the relay forwards.
        common.localAddress.count = localPort != 0 ? 1 : 0;
        std::shared_ptr<IStreamCarrierSocketCb> cb = m_events;
        if (m_o.packet) {
            m_packet = m_carrier->CreatePacketTransport();
            if (!m_packet || m_carrier->InitAndStartPacket(cb, common) != 0) {
                return false;
            }
            return MakePacketStreams();
        }
        m_frame = m_carrier->CreateFrameTransport();
        StreamCarrierInitFrameParam frame;
        // The two ids are mirrored as well: the sendID of one side is the dcid of the other.
        frame.sendID = m_side == 0 ? 0x1111 : 0x2222;
        frame.dcid = m_side == 0 ? 0x2222 : 0x1111;
        frame.curBandwidth = 8000;
        frame.maxBandwidth = 20000;
        frame.minBandwidth = 500;
        if (!m_frame || m_carrier->InitAndStartFrame(cb, common, frame) != 0) {
            return false;
        }
        return MakeFrameStreams();
    }

    // Sends for the given time: a video frame every 33 ms, audio every 20 ms,
    // a command every 50 ms. Stops early (false) when `gone` says the peer
    // is gone; it is asked every 100 ms.
    bool Run(int seconds, const std::function<bool()>& gone)
    {
        // Each tick sleeps until a time computed from the start, so time spent sending does not
        // add up into drift; a late tick is followed at once by the next.
        const auto start = Clock::now();
        size_t v = 0, a = 0;
        uint32_t c = 0;
        for (int ms = 0; ms < seconds * 1000; ms += 10) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
            if (ms % 100 == 0 && gone && gone()) {
                return false;
            }
            // Sends whatever has fallen due. Frame 3 is due at 99 ms and goes out in the tick at
            // 100. In packet mode a piece is due every 10 ms.
            while (v < m_video.size() && static_cast<int>(v) * (m_o.packet ? 10 : 33) <= ms) {
                Count(0, v, SendVideo(v), m_sent.video);
                ++v;
            }
            // Stops short of the tail. One frame each 20 ms makes 50 per second, which matches the
            // count main encodes, so a run of 5 s sends frames 0 to 249 here.
            if (ms % 20 == 0 && a + kAudioTail < m_audio.size()) {
                Count(1, a, SendAudio(a), m_sent.audio);
                ++a;
            }
            if (ms % 50 == 0) {
                Count(2, c, SendCmd(c), m_sent.cmds);
                ++c;
            }
        }
        // Continues from where the timed loop stopped and sends the remaining frames at the same
        // pace. They bypass Count, as the receiver does not count them either.
        for (; a < m_audio.size(); ++a) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)SendAudio(a);
        }
        return true;
    }

    void Stop()
    {
        // The order matters. The pull thread uses m_audioDownStream, so it is joined first; the
        // carrier is shut down before its streams are released, and the carrier object goes last.
        // Each step tolerates an empty member, so a second call or a call after a failed Start
        // does nothing harmful.
        m_stop = true;
        if (m_pull.joinable()) {
            m_pull.join();
        }
        if (m_carrier) {
            m_carrier->UnInit();
        }
        m_videoUp.reset();
        m_audioUp.reset();
        m_cmdUp.reset();
        m_audioDownStream.reset();
        m_pVideo.reset();
        m_pAudio.reset();
        m_pCmd.reset();
        m_pVideoRx.reset();
        m_pAudioRx.reset();
        m_pCmdRx.reset();
        m_frame.reset();
        m_packet.reset();
        m_carrier.reset();
    }

    Sent sent() const { return m_sent; }
    Tally& tally() { return m_tally; }
    FollowState& follow() { return m_follow; }
    // --follow: this side sends the ladder and judges the peer's by it.
    void SetLadder(const Ladder* ladder)
    {
        // To be called before Start: VideoDown chooses between exact matching and ladder checks by
        // m_tally.ladder, and reads that pointer without a lock. The ladder must outlive this
        // object.
        m_ladder = ladder;
        m_tally.ladder = ladder;
    }

private:
    // Gives each side its own stream number per kind of media: with the video base, side 0 sends
    // as 0x20000010 and side 1 as 0x20000020. A side creates its receiving streams with the peer's
    // number.
    uint32_t Ssrc(uint32_t base, uint32_t side) const { return base + 0x10 + side * 0x10; }

    // A sent item is counted; the first refusal of each kind is explained.
    void Count(int kind, size_t index, int32_t rc, uint64_t& sent)
    {
        if (rc == 0) {
            ++sent;
            return;
        }
        // Neither sent nor refused: the ladder sender keeps its own record of such frames in
        // m_follow, and counting them here would make the run fail.
        if (rc == kNotSent) {
            return;
        }
        // The order of these pointers is the meaning of kind: 0 video, 1 audio, 2 command. kKinds
        // and m_refused use the same order.
        uint64_t* const refused[3] = {&m_sent.refusedVideo, &m_sent.refusedAudio, &m_sent.refusedCmds};
        ++*refused[kind];
        if (m_refused[kind]) {
            return;
        }
        m_refused[kind] = true;
        static const char* const kKinds[] = {"video frame", "audio frame", "command"};
        const std::string problem = LastProblem();
        std::fprintf(stderr, "streamcarrier_loop: %s carrier refused %s %zu: %s%s%s\n",
                     m_side == 0 ? "the first" : "the second", kKinds[kind], index, RefusalReason(kind == 0, rc).c_str(),
                     problem.empty() ? "" : "; its last warning: ", problem.c_str());
    }

    bool MakeFrameStreams()
    {
        using namespace streamCarrier;
        // Receiving streams take the peer's stream numbers and sending streams this side's own.
        // The same code runs in both processes, so each sender finds a matching receiver on the
        // other end.
        const uint32_t peer = 1 - m_side;
        TransportStreamDownParam vd;
        vd.ssrc = Ssrc(0x20000000, peer);
        vd.jbDelay.minDelay = m_o.lossPct > 0 ? 300 : 150;
        if (!m_frame->CreateVideoDownStream(vd, std::make_shared<VideoDown>(m_tally), TransportVideoDownParam())) {
            return false;
        }
        TransportStreamUpParam vu;
        vu.ssrc = Ssrc(0x20000000, m_side);
        vu.streamUid = 70 + m_side;
        vu.minBitrate = 300;
        vu.maxBitrate = 4000;
        TransportVideoUpParam vp;
        vp.enableFrameAnalysis = 1;
        m_videoUp = m_frame->CreateVideoUpStream(vu, std::make_shared<VideoUp>(&m_follow), vp);
        // Redundant audio, so that a lost packet is carried by the next one.
        AudioParameters ap;
        ap.redMode = 2;
        ap.initJbDepth = 200;
        TransportStreamDownParam ad;
        ad.ssrc = Ssrc(0x10000000, peer);
        ad.jbDelay.policy = 3;
        m_audioDownStream = m_frame->CreateAudioDownStream(ad, std::make_shared<AudioDown>(m_tally), ap);
        TransportStreamUpParam au;
        au.ssrc = Ssrc(0x10000000, m_side);
        au.minBitrate = 30;
        au.maxBitrate = 256;
        au.audioParam = 100;  // redundancy from the first packet on
        m_audioUp = m_frame->CreateAudioUpStream(au, std::make_shared<AudioUp>(), ap);
        TransportStreamDownParam cd;
        cd.ssrc = Ssrc(0x30000000, peer);
        if (!m_frame->CreateCmdDownStream(cd, std::make_shared<CmdDown>(m_tally))) {
            return false;
        }
        TransportStreamUpParam cu;
        cu.ssrc = Ssrc(0x30000000, m_side);
        TransportCmdUpParam ordered;
        ordered.deliveryMode = 1;
        m_cmdUp = m_frame->CreateCmdUpStream(cu, nullptr, ordered);
        // The results are tested together before the pull thread is started, since that thread
        // uses m_audioDownStream without checking it.
        if (!m_videoUp || !m_audioDownStream || !m_audioUp || !m_cmdUp) {
            return false;
        }
        // Plays the part of a sound device that asks for audio every 10 ms. The next time is added
        // to a fixed schedule, so a slow call does not shift the later ones. The frame itself is
        // thrown away; the checking is done in AudioDown.
        m_pull = std::thread([this] {
            auto next = Clock::now();
            while (!m_stop) {
                TransportAudioDownFrameInfo f;
                (void)m_audioDownStream->GetAudioFrame(f);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        return true;
    }

    bool MakePacketStreams()
    {
        const uint32_t peer = 1 - m_side;
        // The sinks are added in the order video, audio, command, which the indices 0 to 2 below
        // rely on. The streams get raw pointers, so m_sinks has to keep the objects alive until
        // Stop has released the receiving streams.
        m_sinks.emplace_back(new PacketSink(m_tally, 0));
        m_sinks.emplace_back(new PacketSink(m_tally, 1));
        m_sinks.emplace_back(new PacketSink(m_tally, 2));
        // One stream number is used for both directions' parameters. The last argument of the
        // create calls is false for the streams that receive here and true for the ones that send.
        auto params = [](uint32_t ssrc) {
            std::pair<streamCarrier::TransportStreamUpParam, streamCarrier::TransportStreamDownParam> p;
            p.first.ssrc = ssrc;
            p.second.ssrc = ssrc;
            return p;
        };
        auto pv = params(Ssrc(0x20000000, peer));
        m_pVideoRx = m_packet->CreateVideoStream(pv.first, pv.second, false);
        auto pa = params(Ssrc(0x10000000, peer));
        m_pAudioRx = m_packet->CreateAudioStream(pa.first, pa.second, false);
        auto pc = params(Ssrc(0x30000000, peer));
        m_pCmdRx = m_packet->CreateCmdStream(pc.first, pc.second, false);
        if (!m_pVideoRx || !m_pAudioRx || !m_pCmdRx) {
            return false;
        }
        // The receivers are connected before the sending streams are made, so data from the peer
        // has somewhere to go from the start.
        m_pVideoRx->RegisterVideoDataCallBack(m_sinks[0].get());
        m_pAudioRx->RegisterAudioDataCallBack(m_sinks[1].get());
        m_pCmdRx->RegisterCmdDataCallBack(m_sinks[2].get());
        auto sv = params(Ssrc(0x20000000, m_side));
        m_pVideo = m_packet->CreateVideoStream(sv.first, sv.second, true);
        auto sa = params(Ssrc(0x10000000, m_side));
        m_pAudio = m_packet->CreateAudioStream(sa.first, sa.second, true);
        auto sc = params(Ssrc(0x30000000, m_side));
        m_pCmd = m_packet->CreateCmdStream(sc.first, sc.second, true);
        return m_pVideo && m_pAudio && m_pCmd;
    }

    // A following host: at each key frame the rung the last notice allows; on a
    // drop hint the rest of the group of pictures stays unsent (a frame it
    // would not have encoded) and the next group starts a rung lower.
    bool SendLadderVideo(size_t i)
    {
        // The clip of the plain mode sets how often this is called, so it may ask for more frames
        // than the ladder holds; those are simply not sent.
        if (i >= m_ladder->front().size()) {
            return false;
        }
        const bool key = i % g_ladderGop == 0;
        if (key) {
            std::lock_guard<std::mutex> lk(m_follow.mu);
            // Before the first notice the current rung is kept, which is the lowest at the start.
            size_t r = m_follow.target != 0 ? RungFor(m_follow.target) : m_rung;
            // After a drop hint the next group must start lower, even if the notice would allow
            // the same rung or a higher one. From rung 3 with a notice of 5000 kbit/s, RungFor
            // gives 4 and this makes it 2. A notice that already asks for less is left alone.
            if (m_dropToKey && r >= m_rung && m_rung > 0) {
                r = m_rung - 1;
            }
            // Records the first choice and then just the changes, so the report shows where the
            // host started and when it moved.
            if (r != m_rung || m_follow.switches.empty()) {
                m_follow.switches.emplace_back(NowMs(), r);
            }
            m_rung = r;
            m_dropToKey = false;
        }
        // Later frames of the group depend on the one already skipped, so all of them stay back
        // until the next key frame clears the flag.
        if (m_dropToKey) {
            std::lock_guard<std::mutex> lk(m_follow.mu);
            ++m_follow.dropped;
            return false;
        }
        Bytes f = (*m_ladder)[m_rung][i];
        uint8_t stamp[kStampLength];
        // Stamped right before the send, so the measured latency covers the carrier and the link
        // and not the host's own preparation. stamp and f are locals and live until the call has
        // returned.
        PutStamp(stamp, NowMs(), m_rung, i);
        streamCarrier::TransportVideoFrameInfo info;
        info.data = f.data();
        info.length = static_cast<uint32_t>(f.size());
        info.timeStamp = static_cast<uint32_t>(i * 33);
        info.frameType = key ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        info.width = 320;
        info.height = 240;
        info.paddingData = stamp;
        info.paddingLength = kStampLength;
        bool drop = false;
        const int32_t r = m_videoUp->SendVideoFrame(info, drop);
        // The lock is taken after the send and not around it, so a bitrate notice that arrives
        // during the call can still be recorded.
        std::lock_guard<std::mutex> lk(m_follow.mu);
        if (r != 0) {
            ++m_follow.refused[r];
        }
        // The hint concerns the frames after this one. With keepOnHint it is ignored and the flag
        // stays false.
        m_dropToKey = drop && !m_o.keepOnHint;
        return r == 0;
    }

    // 0 when sent, else the carrier's code; a ladder frame the host chose not to
    // send (or that its report counts as refused) gives kNotSent.
    static constexpr int32_t kNotSent = 1;
    int32_t SendVideo(size_t i)
    {
        // In packet mode the ladder is not used, and the pieces of the clip are sent instead.
        if (m_ladder != nullptr && !m_o.packet) {
            return SendLadderVideo(i) ? 0 : kNotSent;
        }
        Bytes f = m_video[i];
        if (m_o.packet) {
            uint32_t len = static_cast<uint32_t>(f.size());
            const int32_t rc = m_pVideo->SendVideoData(f.data(), len);
            // The packet streams answer 1 for success. It is mapped to 0, because Count would
            // otherwise take the 1 for kNotSent and count nothing.
            return rc == 1 ? 0 : rc;
        }
        streamCarrier::TransportVideoFrameInfo info;
        info.data = f.data();
        info.length = static_cast<uint32_t>(f.size());
        info.timeStamp = static_cast<uint32_t>(i * 33);
        // The frame type has to agree with the content, so it is read from the NAL units and not
        // assumed from the index.
        info.frameType = IsIdr(f) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        info.width = 320;
        info.height = 240;
        bool drop = false;
        return m_videoUp->SendVideoFrame(info, drop);
    }

    int32_t SendAudio(size_t i)
    {
        // Works on a copy, as the send calls take pointers to writable data and the original is
        // also the reference for judging the peer's audio.
        Bytes a = m_audio[i];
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

    int32_t SendCmd(uint32_t i)
    {
        // The command is built anew from its number, so the peer can rebuild the same bytes for
        // its comparison.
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

    const Options& m_o;
    uint32_t m_side;
    const std::vector<Bytes>& m_video;
    const std::vector<Bytes>& m_audio;
    Tally m_tally;
    Sent m_sent;
    // Set per kind after the first refusal has been explained, so a long run of refusals prints
    // one message.
    bool m_refused[3] = {false, false, false};
    FollowState m_follow;
    const Ladder* m_ladder = nullptr;
    // Starts at the lowest rung, so a host sends little until the first notice tells it how much
    // the link can take.
    size_t m_rung = 0;
    bool m_dropToKey = false;
    // Atomic because Stop sets it while the pull thread is reading it.
    std::atomic<bool> m_stop{false};
    std::thread m_pull;
    std::shared_ptr<SocketEvents> m_events = std::make_shared<SocketEvents>();
    std::shared_ptr<IStreamCarrier> m_carrier;
    std::shared_ptr<IFrameConnection> m_frame;
    std::shared_ptr<IPacketConnection> m_packet;
    std::shared_ptr<streamCarrier::IStreamCarrierVideoUpStream> m_videoUp;
    std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> m_audioUp;
    std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> m_audioDownStream;
    std::shared_ptr<streamCarrier::IStreamCarrierCmdUpStream> m_cmdUp;
    std::shared_ptr<IPacketVideoStream> m_pVideo, m_pVideoRx;
    std::shared_ptr<IPacketAudioStream> m_pAudio, m_pAudioRx;
    std::shared_ptr<IPacketCmdStream> m_pCmd, m_pCmdRx;
    // Owns the objects to which the packet receiving streams hold raw pointers. The destructor
    // calls Stop before any member is destroyed, so those streams have been released by then.
    std::vector<std::unique_ptr<PacketSink>> m_sinks;
};

// ---- the two processes and their pipe ----

// Waits until this side got what the peer sent, the time is up or `gone`
// says the peer is gone.
void WaitDelivered(Tally& t, const Sent& peer, int seconds, const std::function<bool()>& gone = nullptr)
{
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    // Polls every 20 ms and asks gone outside the tally's lock. Running out of time is not
    // reported here: the callers compare the counts afterwards, and a shortfall shows there.
    while (Clock::now() < until && !(gone && gone())) {
        {
            std::lock_guard<std::mutex> lk(t.mu);
            if (t.video >= peer.video && t.audio >= peer.audio && t.cmds >= peer.cmds) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string SentText(const Sent& s)
{
    return std::to_string(s.video) + " " + std::to_string(s.audio) + " " + std::to_string(s.cmds) + " " +
           std::to_string(s.refusedVideo) + " " + std::to_string(s.refusedAudio) + " " +
           std::to_string(s.refusedCmds);
}

bool ParseSent(const std::string& line, Sent& s)
{
    std::istringstream in(line);
    // False when any of the six numbers is missing, which also catches a line that is something
    // else, such as an empty one.
    return static_cast<bool>(in >> s.video >> s.audio >> s.cmds >> s.refusedVideo >> s.refusedAudio >> s.refusedCmds);
}

std::string TallyText(Tally& t)
{
    // The six numbers are read back by main in this order: delivered and exact for video, then for
    // audio, then commands and commands in order.
    std::lock_guard<std::mutex> lk(t.mu);
    std::ostringstream o;
    o << t.video << " " << t.videoExact << " " << t.audio << " " << t.audioExact << " " << t.cmds << " "
      << t.cmdsInOrder;
    return o.str();
}

int RunChild(const Options& o, const std::vector<Bytes>& video, const std::vector<Bytes>& audio)
{
    // The flag is added to the existing ones, so the other status flags stay as they were.
    fcntl(o.readFd, F_SETFL, fcntl(o.readFd, F_GETFL) | O_NONBLOCK);
    Side side(o, 1, video, audio);
    Ladder ladder;
    if (o.follow) {
        // The child loads the parent's ladder files and does not encode its own, so both sides
        // compare against the same bytes. The answer "failed" reaches the parent where it expects
        // "ready".
        if (!LoadLadder(o.ladderDir, ladder)) {
            WriteLine(o.writeFd, "failed");
            return 1;
        }
        side.SetLadder(&ladder);
    }
    if (!side.Start(o.localPort, o.peerPort)) {
        WriteLine(o.writeFd, "failed");
        return 1;
    }
    WriteLine(o.writeFd, "ready");
    std::string line;
    // The exchange over the pipes is fixed: "ready", "go", this side's sent counts, the parent's
    // sent counts, this side's tally, "bye". Each side waits for the other's line, so a step added
    // here needs its partner in main.
    if (!ReadLine(o.readFd, line, 30000) || line != "go") {
        return 1;
    }
    // A parent that is gone leaves this process to a new parent.
    const pid_t parent = getppid();
    side.Run(o.seconds, [parent] { return getppid() != parent; });
    Sent peer;
    // Sent before reading the parent's line. The parent reads first and writes afterwards, so
    // swapping the two here would leave both waiting.
    WriteLine(o.writeFd, SentText(side.sent()));
    if (!ReadLine(o.readFd, line, 60000) || !ParseSent(line, peer)) {
        return 1;
    }
    WaitDelivered(side.tally(), peer, 10);
    WriteLine(o.writeFd, TallyText(side.tally()));
    (void)ReadLine(o.readFd, line, 30000);  // "bye": the parent is done with the link
    side.Stop();
    return 0;
}

// --step: the capacity of both directions of the link.
void ApplyStep(const Options& o, linksim::DirectionParams& dir)
{
    // Without --step the link keeps its default rate and queue, and just delay, jitter and loss
    // apply.
    if (!o.step) {
        return;
    }
    dir.rate_bps = static_cast<uint64_t>(o.stepFromKbps) * 1000;
    // A quarter second of the higher rate may wait in the link's queue.
    dir.queue_limit_bytes = static_cast<size_t>(std::max(o.stepFromKbps, o.stepToKbps)) * 1000 / 8 / 4;
    // Times are in microseconds from the link's start and rates in bits per second. With
    // 3000,800,5 the link starts at 3000000, the step is at 5000000 us to 800000, and the queue
    // limit is 93750 bytes.
    dir.steps.push_back({static_cast<uint64_t>(o.stepAtS) * 1000000, static_cast<uint64_t>(o.stepToKbps) * 1000});
    if (o.stepBackS != 0) {
        dir.steps.push_back(
            {static_cast<uint64_t>(o.stepBackS) * 1000000, static_cast<uint64_t>(o.stepFromKbps) * 1000});
    }
}

// --step / --follow: when this side's notices followed the step, the latency
// of the video it got per second around the step, and what its host refused
// or dropped. Returns false when a frame was refused for a reason other
// than a broken chain (the host cannot fix it by itself).
bool ReportFollow(const Options& o, Side& side, int64_t linkStartMs)
{
    // The step's time on the steady clock. linkStartMs is read just before the relay is created,
    // so this is as exact as the relay's start is close to that moment.
    const int64_t stepMs = linkStartMs + static_cast<int64_t>(o.stepAtS) * 1000;
    FollowState& f = side.follow();
    Tally& t = side.tally();
    std::lock_guard<std::mutex> lf(f.mu);  // the caller holds the tally's
    if (o.step) {
        std::printf("step at %d s: %d -> %d kbit/s", o.stepAtS, o.stepFromKbps, o.stepToKbps);
        if (o.stepBackS != 0) {
            std::printf(", back at %d s", o.stepBackS);
        }
        std::printf("\n");
        for (const auto& n : f.notices) {
            // Notices from one second before the step are shown too, so the level before the
            // change is visible.
            if (n.first >= stepMs - 1000) {
                std::printf("notice %+.1f s %u kbit/s\n", (n.first - stepMs) / 1000.0, n.second);
            }
        }
    }
    // The first notice below the new capacity, from the step on.
    int64_t belowMs = -1;
    if (o.step) {
        for (const auto& n : f.notices) {
            // Notices before the step do not count, even when they were already below the new
            // rate, because the question is how fast the host hears of the change.
            if (n.first >= stepMs && n.second < static_cast<uint32_t>(o.stepToKbps)) {
                belowMs = n.first - stepMs;
                std::printf("notice below %d kbit/s after %.2f s\n", o.stepToKbps, belowMs / 1000.0);
                break;
            }
        }
    }
    for (const auto& w : f.switches) {
        std::printf("rung %+.1f s %d kbit/s\n", (w.first - (o.step ? stepMs : linkStartMs)) / 1000.0,
                    kLadderKbps[w.second]);
    }
    // Latency by the second of arrival, from three seconds before the step.
    const int64_t origin = o.step ? stepMs : linkStartMs;
    std::map<int64_t, std::vector<int64_t>> bins;
    std::vector<int64_t> before;
    for (const auto& l : t.latency) {
        const int64_t rel = l.first - origin;
        // These three seconds are the base line for the latency check; their median is compared
        // with the seconds after the step.
        if (o.step && rel < 0 && rel >= -3000) {
            before.push_back(l.second);
        }
        if (rel >= -3000) {
            // Rounds down for negative times too: 1500 goes into second 1, -1 and -1000 into
            // second -1, and -1001 into second -2. Plain division would put everything from -999
            // to 999 into second 0 and mix the time before the step with the time after it.
            bins[rel >= 0 ? rel / 1000 : -1 - (-rel - 1) / 1000].push_back(l.second);
        }
    }
    if (o.step) {
        std::printf("latency before the step p50 %lld ms\n", static_cast<long long>(Percentile(before, 50)));
    }
    for (auto& b : bins) {
        const size_t n = b.second.size();
        const long long p50 = static_cast<long long>(Percentile(b.second, 50));
        const long long p95 = static_cast<long long>(Percentile(b.second, 95));
        std::printf("latency %+llds p50 %lld ms p95 %lld ms frames %zu\n", static_cast<long long>(b.first), p50, p95, n);
    }
    bool ok = true;
    if (o.step) {
        // The host hears of the fall within 1.5 s, and what was queued for the
        // old rate is gone 5 s after the step.
        constexpr int64_t kNoticeWithinMs = 1500;
        constexpr int64_t kSettledFromS = 5;
        constexpr int64_t kLatencyMarginMs = 250;
        // belowMs is still -1 when no notice qualified. The line is printed in either case; the
        // word FAIL and the effect on the result depend on --assert.
        if (belowMs < 0 || belowMs > kNoticeWithinMs) {
            std::printf("%s: no notice below %d kbit/s within %.1f s of the step\n",
                        o.assertNotice ? "FAIL" : "missed", o.stepToKbps, kNoticeWithinMs / 1000.0);
            ok = ok && !o.assertNotice;
        }
        const int64_t median = Percentile(before, 50);
        const char* verdict = o.assertLatency ? "FAIL" : "missed";
        bool latencyOk = true;
        // Without a base line the median is -1 and the comparisons below mean nothing, so this
        // case fails the latency check by itself.
        if (before.empty()) {
            std::printf("%s: no video arrived in the 3 s before the step\n", verdict);
            latencyOk = false;
        }
        bool any = false;
        for (auto& b : bins) {
            // The first five seconds are left out, because frames queued at the old rate are still
            // draining then.
            if (b.first < kSettledFromS) {
                continue;
            }
            any = true;
            const int64_t p50 = Percentile(b.second, 50);
            const int64_t p95 = Percentile(b.second, 95);
            // Both percentiles must stay within the margin. With a median of 40 ms before the
            // step, a second with a p95 of 291 ms fails and one with 290 passes.
            if (p50 > median + kLatencyMarginMs || p95 > median + kLatencyMarginMs) {
                std::printf("%s: latency %+llds p50 %lld ms p95 %lld ms, above %lld ms (median before the step + "
                            "%lld)\n",
                            verdict, static_cast<long long>(b.first), static_cast<long long>(p50), static_cast<long long>(p95),
                            static_cast<long long>(median + kLatencyMarginMs),
                            static_cast<long long>(kLatencyMarginMs));
                latencyOk = false;
            }
        }
        // A link that delivers nothing after the step would have no slow second to complain about,
        // so the absence of video is itself a failure of the check.
        if (!any) {
            std::printf("%s: no video arrived from %lld s after the step\n", verdict,
                        static_cast<long long>(kSettledFromS));
            latencyOk = false;
        }
        ok = ok && (latencyOk || !o.assertLatency);
    }
    for (const auto& r : f.refused) {
        const char* why = r.first == streamCarrier::TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM
                              ? "stream the frame analysis does not follow"
                              : (r.first == -1 ? "reference chain broken or engine refusal" : "other");
        std::printf("video refused %llu frames: code %d (%s)\n", static_cast<unsigned long long>(r.second), r.first,
                    why);
        // A broken chain heals at the next key frame, but a stream the analysis does not follow
        // would be refused again, so just that code makes the run fail.
        ok = ok && r.first != streamCarrier::TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM;
    }
    if (f.dropped != 0) {
        std::printf("video dropped on the hint %llu frames\n", static_cast<unsigned long long>(f.dropped));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int parsed = Parse(argc, argv, o);
    if (parsed == 1) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    g_ladderGop = static_cast<size_t>(o.gop);
    if (parsed == 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Writing to the pipe of a process that has died then returns an error and does not end this
    // one, so the temporary folders are still removed and the failure is reported.
    signal(SIGPIPE, SIG_IGN);
    if (!o.child) {
        // This process owns the temporary folders: they go also when it is stopped.
        struct sigaction sa {};
        sa.sa_handler = OnTerminate;
        sigemptyset(&sa.sa_mask);
        // Each signal is blocked while the other's handler runs, so the clean-up is not
        // interrupted by a second copy of itself.
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    if (!o.log.empty()) {
        // The two processes write separate files, as opening the same one with "w" would let each
        // cut off the other's lines.
        g_log = std::fopen((o.child ? o.log + ".child" : o.log).c_str(), "w");
        if (g_log == nullptr) {
            std::fprintf(stderr, "streamcarrier_loop: cannot write %s\n", o.log.c_str());
            return 2;
        }
    }
    StreamCarrierRegisterLog(&LogSink);

    // The same media on both sides, so that each can judge what it gets.
    TempDir tempDir;
    std::string clip = o.clip;
    // Only the parent makes a clip. The child is given its path with --clip, which also keeps the
    // child from removing it.
    if (clip.empty() && !o.child && !MakeClip(o.seconds, tempDir, clip)) {
        std::fprintf(stderr, "streamcarrier_loop: ffmpeg could not make the clip\n");
        return 1;
    }
    // Only a regular file is a clip: a folder opens, then fails on the first read.
    struct stat st {};
    const bool regular = stat(clip.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Bytes stream;
    bool readOk = false;
    if (regular) {
        std::ifstream in(clip, std::ios::binary);
        if (in) {
            try {
                stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                // Reaching the end of the file is normal, so bad() is asked and not fail(). An
                // empty file passes here and is caught below as holding no access units.
                readOk = !in.bad();
            } catch (const std::exception&) {
                readOk = false;
            }
        }
    }
    if (!readOk) {
        std::fprintf(stderr, "streamcarrier_loop: cannot read %s%s\n", clip.c_str(),
                     !regular && stat(clip.c_str(), &st) == 0 ? ": not a regular file" : "");
        return 2;
    }
    std::vector<Bytes> video = SplitAccessUnits(stream);
    if (video.empty()) {
        std::fprintf(stderr, "streamcarrier_loop: %s holds no H.264 access units\n", clip.c_str());
        return 2;
    }
    if (o.packet) {
        video = Pieces(video, 1100);
    }
    // Fifty frames per second of run and the uncounted tail: 5 s give 253. The child gets the same
    // --seconds and so makes the same list.
    const std::vector<Bytes> audio = OpusFrames(o.seconds * 50 + static_cast<int>(kAudioTail));
    if (audio.empty()) {
        std::fprintf(stderr, "streamcarrier_loop: libopus refused the encoder\n");
        return 1;
    }
    if (o.child) {
        // The child leaves here, before the link, the pipes and the ladder folder are created;
        // those belong to the parent.
        return RunChild(o, video, audio);
    }

    Ladder ladder;
    std::string ladderDir;
    // Stays in scope until main returns, because the child reads the rungs from this folder after
    // it has started.
    TempDir ladderFolder;
    if (o.follow && !o.packet &&
        (!MakeLadder(o.seconds, g_ladderGop, ladderFolder, ladderDir) || !LoadLadder(ladderDir, ladder))) {
        std::fprintf(stderr, "streamcarrier_loop: ffmpeg could not make the rate ladder\n");
        return 1;
    }
    linksim::DirectionParams dir;
    dir.delay_us = static_cast<uint64_t>(o.delayMs) * 1000;
    dir.jitter_us = static_cast<uint64_t>(o.jitterMs) * 1000;
    dir.loss = o.lossPct / 100.0;
    ApplyStep(o, dir);
    const int64_t linkStartMs = NowMs();
    linksim::UdpRelay relay(dir, dir, 97);
    const uint16_t servicePort = FreeUdpPort();
    // The flow forwards to servicePort, where the child will listen, and the parent sends to the
    // relay's own port. A port of 0 is turned into a failed flow, so one check below covers both.
    const int flow = servicePort != 0 ? relay.AddFlow(servicePort) : -1;
    if (flow < 0 || !relay.Start()) {
        std::fprintf(stderr, "streamcarrier_loop: the link simulator did not start\n");
        return 1;
    }
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        std::perror("streamcarrier_loop: pipe");
        return 1;
    }
    // The child's descriptor numbers are passed as text: both pipe ends stay open across exec and
    // keep their numbers. Delay, jitter, loss and the step are not passed on, since the relay that
    // applies them runs in this process.
    std::vector<std::string> args = {argv[0], "--child", std::to_string(toChild[0]), std::to_string(fromChild[1]),
                                      std::to_string(servicePort), std::to_string(relay.peer_side_port(flow)),
                                      "--seconds", std::to_string(o.seconds), "--clip", clip};
    if (o.packet) {
        args.push_back("--packet");
    }
    if (!o.log.empty()) {
        args.push_back("--log");
        args.push_back(o.log);
    }
    if (!ladder.empty()) {
        args.insert(args.end(), {"--follow", "--ladder", ladderDir, "--gop", std::to_string(o.gop)});
        if (o.keepOnHint) {
            args.push_back("--keep-on-hint");
        }
    }
    // Holds the signals from before the fork until g_childPid is set, for the same reason as in
    // RunHelper.
    TermSignalsHeld held;
    const pid_t pid = fork();
    if (pid == 0) {
        held.ChildDefaults();
        // The child drops the parent's ends. If it kept the write end of its own input open, it
        // would never see the end of file when the parent goes away.
        close(toChild[1]);
        close(fromChild[0]);
        std::vector<char*> cargs;
        for (std::string& a : args) {
            cargs.push_back(&a[0]);
        }
        cargs.push_back(nullptr);
        // Runs this same program file whatever argv[0] says, so it works without a path and from
        // any working directory.
        execv("/proc/self/exe", cargs.data());
        _exit(127);
    }
    // May be -1 when the fork failed. The handler and the code below test for a pid above 0, and
    // the failure is reported as a second carrier that did not start.
    g_childPid = pid;
    held.Release();
    close(toChild[0]);
    // Once the parent's copy of the write end is closed, the child holds the last one, so its
    // death ends the stream here.
    close(fromChild[1]);
    fcntl(fromChild[0], F_SETFL, fcntl(fromChild[0], F_GETFL) | O_NONBLOCK);
    // The child's end, once seen; asked while the session runs.
    bool childReaped = false;
    int childStatus = 0;
    auto childGone = [&]() {
        // The status can be collected once, so the result is kept in childReaped, and the message
        // appears the first time. Later code must look at childReaped before it waits for or
        // signals the pid.
        if (!childReaped && pid > 0 && waitpid(pid, &childStatus, WNOHANG) == pid) {
            childReaped = true;
            g_childPid = 0;
            if (WIFSIGNALED(childStatus)) {
                std::fprintf(stderr, "streamcarrier_loop: the second carrier's process died (signal %d)\n",
                             WTERMSIG(childStatus));
            } else {
                std::fprintf(stderr, "streamcarrier_loop: the second carrier's process exited early (status %d)\n",
                             WEXITSTATUS(childStatus));
            }
        }
        return childReaped;
    };
    // Failure is the starting value; just a finished session with full delivery sets it to 0.
    int rc = 1;
    {
        Side side(o, 0, video, audio);
        if (!ladder.empty()) {
            side.SetLadder(&ladder);
        }
        std::string line;
        Sent childSent;
        // The child reports "ready" after its carrier has started, so the first carrier does not
        // send to a port on which nobody listens.
        bool ok = pid > 0 && ReadLine(fromChild[0], line, 30000) && line == "ready";
        if (!ok) {
            std::fprintf(stderr, "streamcarrier_loop: the second carrier did not start\n");
        }
        if (ok && !side.Start(0, relay.port(flow))) {
            ok = false;
            std::fprintf(stderr, "streamcarrier_loop: the first carrier did not start\n");
        }
        if (ok) {
            WriteLine(toChild[1], "go");
            ok = side.Run(o.seconds, childGone);
            ok = ok && ReadLine(fromChild[0], line, 60000) && ParseSent(line, childSent);
            // Written even when the run was cut short, because a child that is still alive waits
            // for this line after sending its own counts.
            WriteLine(toChild[1], SentText(side.sent()));
        }
        uint64_t cv = 0, cve = 0, ca = 0, cae = 0, cc = 0, cco = 0;
        if (ok) {
            WaitDelivered(side.tally(), childSent, 10, childGone);
            // The child stays until it has read "bye", so an exit before that means that it
            // failed, whatever it may have written.
            ok = !childGone() && ReadLine(fromChild[0], line, 60000);
            std::istringstream got(line);
            ok = ok && static_cast<bool>(got >> cv >> cve >> ca >> cae >> cc >> cco);
        }
        WriteLine(toChild[1], "bye");
        if (ok) {
            Tally& t = side.tally();
            // Held while the totals are read and through ReportFollow, which reads the latencies
            // and does not take this lock itself; taking it there again would block for good.
            std::lock_guard<std::mutex> lk(t.mu);
            const Sent s = side.sent();
            // Both directions are added together: what each side sent, and what each side received
            // and found exact.
            const uint64_t vs = s.video + childSent.video, vd = t.video + cv, ve = t.videoExact + cve;
            const uint64_t as = s.audio + childSent.audio, ad = t.audio + ca, ae = t.audioExact + cae;
            const uint64_t cs = s.cmds + childSent.cmds, cd = t.cmds + cc, co = t.cmdsInOrder + cco;
            std::printf("video sent %llu delivered %llu exact %llu\n", (unsigned long long)vs,
                        (unsigned long long)vd, (unsigned long long)ve);
            std::printf("audio sent %llu delivered %llu exact %llu\n", (unsigned long long)as,
                        (unsigned long long)ad, (unsigned long long)ae);
            std::printf("commands sent %llu delivered %llu in order %llu\n", (unsigned long long)cs,
                        (unsigned long long)cd, (unsigned long long)co);
            for (size_t k : t.missedVideo) {
                std::fprintf(stderr, "streamcarrier_loop: video frame %zu of the second carrier missing here\n", k);
            }
            // Requires at least one item of each kind, so that a run in which nothing was sent
            // does not pass as 0 of 0.
            bool full = vs > 0 && as > 0 && cs > 0 && vd == vs && ve == vs && ad == as && ae == as &&
                        cd == cs && co == cs;
            if (o.step || o.follow) {
                // The link may lose for good what does not fit; what arrives must be exact.
                full = ReportFollow(o, side, linkStartMs) && vd > 0 && ve == vd && ae == ad && co == cd;
            }
            rc = full ? 0 : 1;
            const uint64_t rv = s.refusedVideo + childSent.refusedVideo;
            const uint64_t ra = s.refusedAudio + childSent.refusedAudio;
            const uint64_t rcm = s.refusedCmds + childSent.refusedCmds;
            if (rv + ra + rcm != 0) {
                // A refused item was never sent, so "sent N delivered N" alone would hide it.
                std::printf("refused %llu video frames, %llu audio frames, %llu commands\n", (unsigned long long)rv,
                            (unsigned long long)ra, (unsigned long long)rcm);
                std::fprintf(stderr, "streamcarrier_loop: the carriers refused %llu items\n",
                             (unsigned long long)(rv + ra + rcm));
                // Set after the delivery verdict and regardless of it, so refusals fail the run
                // even when all that was sent arrived.
                rc = 1;
            }
            if (!full) {
                std::fprintf(stderr,
                             "streamcarrier_loop: not everything sent was delivered exactly (here: video %llu of %llu, "
                             "audio %llu of %llu, commands %llu of %llu; there: %s)\n",
                             (unsigned long long)t.video, (unsigned long long)childSent.video,
                             (unsigned long long)t.audio, (unsigned long long)childSent.audio,
                             (unsigned long long)t.cmds, (unsigned long long)childSent.cmds, line.c_str());
            }
        } else {
            std::fprintf(stderr, "streamcarrier_loop: the session did not finish\n");
            // A child still waiting for its next line is not waited for.
            if (pid > 0 && !childGone()) {
                kill(pid, SIGTERM);
            }
        }
        // The side is stopped inside this block, while the relay is still running and the tally
        // and ladder it refers to still exist.
        side.Stop();
    }
    // Waits for the child unless childGone has already collected it. The child ends by itself
    // after "bye", or by the SIGTERM above.
    if (pid > 0 && !childReaped && waitpid(pid, &childStatus, 0) == pid) {
        childReaped = true;
        g_childPid = 0;
        // A child that crashed or returned an error after its report still turns a good result
        // into a failure; a result that is already bad keeps its first message.
        if (rc == 0 && (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)) {
            std::fprintf(stderr, "streamcarrier_loop: the second carrier failed\n");
            rc = 1;
        }
    }
    // The relay goes last, after the first carrier has stopped and the child has ended, so neither
    // loses its link while it is still shutting down.
    relay.Stop();
    return rc;
}
