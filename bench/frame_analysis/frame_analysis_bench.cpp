// The reference-only parsers against libavcodec's parsers, one access unit per
// iteration as the tracker hands it in (its first 1500 bytes), in decode order.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "lavc_parser.h"
#include "IOV265DecRef_Api.h"

using namespace streamCarrier;

namespace {

using fabench::Lavc;
using fabench::SetNsPerNal;

// Times H.265 parsing by the IOV265DRef functions and by libavcodec's parser on identical input.
// Encode has ffmpeg write a test pattern to a temporary file, Split cuts the bytes into access
// units of at most this many bytes, and GetStream caches the result so the timed loops start with
// ready data. The walk benchmarks send the units in order through one parser; the create
// benchmarks build a parser, give it the first unit and destroy it in each iteration.
constexpr size_t kTrackerBytes = 1500;

// units and nals share an index. A non-empty error means there are no units, so it has to be
// tested before indexing.
struct Stream {
  std::vector<std::vector<uint8_t>> units;  // first 1500 bytes of each access unit
  std::vector<int> nals;                    // NAL units in each of those
  std::string error;
};

std::vector<uint8_t> Encode(const std::string& size, const std::string& params) {
  char tmpl[] = "/tmp/frameanalysisXXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    std::string src = "testsrc=size=" + size + ":rate=30";
    // info=0 keeps x265 from writing its settings into the stream as an SEI unit.
    std::string x = params + ":info=0:log-level=error";
    execlp("ffmpeg", "ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", src.c_str(), "-frames:v",
           "60", "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", x.c_str(), "-f",
           "hevc", tmpl, (char*)nullptr);
    // Ends the child when ffmpeg cannot be started; the parent then reads an empty file and Split
    // reports the error.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::vector<uint8_t> data;
  if (FILE* f = fopen(tmpl, "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
  }
  unlink(tmpl);
  return data;
}

// Access units begin at a VPS, a prefix SEI or a first slice segment once the previous unit holds a slice.
Stream Split(const std::vector<uint8_t>& s) {
  Stream out;
  std::vector<size_t> starts;
  // A start code at i has its NAL header at i + 3 and the first-slice flag at i + 5, so this bound
  // keeps the reads below inside the data.
  for (size_t i = 0; i + 5 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<size_t> auStart;
  bool haveSlice = false;
  for (size_t st : starts) {
    size_t p = st + (s[st + 2] == 0 ? 4 : 3);
    int t = (s[p] >> 1) & 0x3F;
    // Types below 32 are slices, and the top bit after the two-byte header is set on the first
    // slice segment of a picture.
    bool first = t < 32 && (s[p + 2] & 0x80);
    // Waiting for a slice keeps a VPS, the parameter sets after it, an SEI and the first slice
    // together as one unit. The first start code opens a unit whatever its type.
    if (auStart.empty() || ((t == 32 || t == 39 || first) && haveSlice)) {
      auStart.push_back(st);
      haveSlice = false;
    }
    if (t < 32) haveSlice = true;
  }
  for (size_t k = 0; k < auStart.size(); ++k) {
    size_t end = k + 1 < auStart.size() ? auStart[k + 1] : s.size();
    size_t len = std::min(end - auStart[k], kTrackerBytes);
    out.units.emplace_back(s.begin() + auStart[k], s.begin() + auStart[k] + len);
    int n = 0;
    // Counted in the shortened bytes, so a NAL unit that begins past the cut is left out, as is a
    // start code split by it.
    for (size_t i = 0; i + 2 < len; ++i)
      if (out.units.back()[i] == 0 && out.units.back()[i + 1] == 0 && out.units.back()[i + 2] == 1) ++n;
    out.nals.push_back(n);
  }
  if (out.units.empty()) out.error = "ffmpeg made no stream; run scripts/install-deps";
  return out;
}

const Stream& GetStream(const std::string& size, const std::string& kind) {
  // Map entries do not move, so returned references stay valid while other streams are added.
  static std::map<std::string, Stream> cache;
  auto key = size + "/" + kind;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const std::string dim = size == "1080p" ? "1920x1080" : "3840x2160";
  // A key stream repeats its parameter sets at each picture; any other kind has a single key
  // picture at the start, as 1000 is more than the 60 frames encoded.
  const std::string params = kind == "key" ? "keyint=1:repeat-headers=1" : "bframes=0:keyint=1000:min-keyint=1000:scenecut=0";
  return cache[key] = Split(Encode(dim, params));
}

void QuietLog(uint32_t, int, const char*, const char*, int, const char*, ...) {}

// The tracker's configuration.
tagIOV265DREF_INIT_PARAM TrackerInit(IOV265D_MALLOC m, IOV265D_FREE f) {
  tagIOV265DREF_INIT_PARAM p{};
  // Large enough for both sizes in use, 1920x1080 and 3840x2160.
  p.iMaxWidth = p.iMaxHeight = 4096;
  p.iMaxRefNum = 4;
  p.iMaxVPSNum = p.iMaxSPSNum = p.iMaxPPSNum = 16;
  p.iBitDepth = 8;
  p.eOutputOrder = 1;
  p.MallocFxn = m;
  p.FreeFxn = f;
  p.LogFxn = QuietLog;
  return p;
}

// Peak of what the parser holds through the caller's allocation functions.
size_t g_held = 0, g_peak = 0;
// Sizes by address, since the free callback receives just the pointer.
std::map<void*, size_t> g_blocks;
void* CountingMalloc(uint32_t, uint32_t size) {
  void* p = std::malloc(size);
  g_blocks[p] = size;
  g_held += size;
  if (g_held > g_peak) g_peak = g_held;
  return p;
}
void CountingFree(uint32_t, void* p) {
  g_held -= g_blocks[p];
  g_blocks.erase(p);
  std::free(p);
}

int DecodeOne(void* h, const std::vector<uint8_t>& unit, std::vector<uint8_t>& work, uint64_t ts) {
  work.assign(unit.begin(), unit.end());  // the parser works in place
  tagIH265DECREF_INARGS in{work.data(), static_cast<int32_t>(work.size()), ts, 0};
  // Room for eight results; they are discarded, and the return code alone is used.
  tagIOV265DRef_OUTARGS out[8];
  int n = 0;
  return IOV265DRef_DecodeAU(h, &in, out, 8, n);
}

void OursWalk(benchmark::State& state, const std::string& size, const std::string& kind) {
  const Stream& s = GetStream(size, kind);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto p = TrackerInit(OV265D_Malloc, OV265D_Free);
  void* h = nullptr;
  if (IOV265DRef_Create(&h, &p) != 0) return state.SkipWithError("create failed");
  std::vector<uint8_t> work;
  size_t i = 0;
  uint64_t ts = 0;
  int64_t nals = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The timestamp goes on rising when the walk wraps round to unit 0, which is a key picture and
    // so does not depend on the units before it.
    int r = DecodeOne(h, s.units[i], work, ts++);
    if (r != 0) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "frame %zu: code 0x%08X", i, static_cast<unsigned>(r));
      state.SkipWithError(msg);
      break;
    }
    nals += s.nals[i];
    if (++i == s.units.size()) i = 0;
  }
  SetNsPerNal(state, std::chrono::steady_clock::now() - t0, nals);
  IOV265DRef_Delete(h);
}

void LavcWalk(benchmark::State& state, const std::string& size, const std::string& kind) {
  const Stream& s = GetStream(size, kind);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Lavc l(AV_CODEC_ID_HEVC);
  std::vector<uint8_t> work;
  size_t i = 0;
  int64_t ts = 0, nals = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.Parse(s.units[i], work, ts++));
    nals += s.nals[i];
    if (++i == s.units.size()) i = 0;
  }
  SetNsPerNal(state, std::chrono::steady_clock::now() - t0, nals);
}

void OursCreate(benchmark::State& state, const std::string& size) {
  const Stream& s = GetStream(size, "key");
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<uint8_t> work;
  // Starts a new peak for this size. g_held is left alone, since it follows the blocks that are
  // still allocated.
  g_peak = 0;
  for (auto _ : state) {
    auto p = TrackerInit(CountingMalloc, CountingFree);
    void* h = nullptr;
    int r = IOV265DRef_Create(&h, &p);
    if (r == 0) r = DecodeOne(h, s.units[0], work, 0);
    // Deleting within the pass hands the memory back, so the peak reflects one parser and not a
    // growing number of them.
    IOV265DRef_Delete(h);
    if (r != 0) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "frame 0: code 0x%08X", static_cast<unsigned>(r));
      state.SkipWithError(msg);
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(g_peak);
}

void LavcCreate(benchmark::State& state, const std::string& size) {
  const Stream& s = GetStream(size, "key");
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<uint8_t> work;
  for (auto _ : state) {
    Lavc l(AV_CODEC_ID_HEVC);
    benchmark::DoNotOptimize(l.Parse(s.units[0], work, 0));
  }
}

int Register() {
  for (const char* size : {"1080p", "2160p"}) {
    for (const char* kind : {"key", "p"}) {
      // Copies, captured by value, because the lambdas are called after this loop has ended.
      std::string sz = size, k = kind;
      benchmark::RegisterBenchmark(("Ours/hevc/" + sz + "/" + k).c_str(),
                                   [sz, k](benchmark::State& st) { OursWalk(st, sz, k); });
      benchmark::RegisterBenchmark(("Lavc/hevc/" + sz + "/" + k).c_str(),
                                   [sz, k](benchmark::State& st) { LavcWalk(st, sz, k); });
    }
    std::string sz = size;
    benchmark::RegisterBenchmark(("Ours/hevc/" + sz + "/create").c_str(),
                                 [sz](benchmark::State& st) { OursCreate(st, sz); });
    benchmark::RegisterBenchmark(("Lavc/hevc/" + sz + "/create").c_str(),
                                 [sz](benchmark::State& st) { LavcCreate(st, sz); });
  }
  return 0;
}
// Its initialiser runs Register ahead of main, where BENCHMARK_MAIN runs what was registered.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
