// The H.264 parser against libavcodec's parser on the same access-unit heads,
// and whole streams through FrameAnalysis::Analysis beside libavcodec's parser
// over the bytes the analyser looks at.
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

#include "FrameAnalysis.h"
#include "lavc_parser.h"
#include "IOV264DRef_Api.h"
#include "TransportLog.h"

using namespace streamCarrier;

namespace {

using fabench::Lavc;
using fabench::SetNsPerNal;

// Compares H.264 parsing by the IOV264DRef functions, and whole-frame calls to FrameAnalysis, with
// libavcodec's parser on streams that ffmpeg encodes from a test pattern. GetStream encodes a
// stream once per codec, size and kind, cuts it into frames and keeps both the frames and their
// shortened heads, whose length this constant governs. The walking benchmarks go through that
// cached data in decode order and start again at frame 0, so encoding stays outside the timed
// loops. Register puts the benchmarks on the list during static initialisation.
constexpr size_t kHead = 1500;

std::vector<uint8_t> Encode(const std::string& codec, const std::string& dim, const std::string& params,
                            const std::vector<std::string>& extra, int frames) {
  char tmpl[] = "/tmp/faavcbenchXXXXXX";
  // mkstemp creates the file to reserve a unique name; ffmpeg then overwrites it, as -y allows.
  int fd = mkstemp(tmpl);
  close(fd);
  bool h264 = codec == "libx264";
  std::vector<std::string> args = {"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=" + dim + ":rate=30", "-frames:v", std::to_string(frames),
                                   "-pix_fmt", "yuv420p", "-c:v", codec, "-preset", "ultrafast",
                                   h264 ? "-x264-params" : "-x265-params", h264 ? params : params + ":log-level=error"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", h264 ? "h264" : "hevc", tmpl});
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached if ffmpeg could not be started. _exit keeps the child from returning into the
    // benchmark; the parent then finds the file empty and returns no data.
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

// Offsets of the start codes, with the extra zero of a four-byte code included: 00 00 00 01 67
// gives 0, not 1. The bound guarantees a byte after each code, so the NAL header can be read.
std::vector<size_t> StartCodes(const uint8_t* s, size_t n) {
  std::vector<size_t> out;
  for (size_t i = 0; i + 3 < n; ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      out.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  return out;
}

// Index of the NAL header byte: the third byte is 1 in a three-byte code and 0 in a four-byte one.
size_t Header(const uint8_t* s, size_t sc) { return sc + (s[sc + 2] == 1 ? 3 : 4); }

// H.264 keeps the type in the low five bits, H.265 in the six bits above the lowest: 0x65 is type
// 5 and 0x26 is type 19, both slices.
bool IsSlice(bool h264, uint8_t h) { return h264 ? ((h & 0x1F) == 1 || (h & 0x1F) == 5) : ((h >> 1) & 0x3F) < 32; }

// Whole frames in decode order.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& s, bool h264) {
  std::vector<std::vector<uint8_t>> out;
  auto sc = StartCodes(s.data(), s.size());
  size_t cur = 0;
  bool haveSlice = false;
  for (size_t st : sc) {
    size_t h = Header(s.data(), st);
    int t = h264 ? (s[h] & 0x1F) : ((s[h] >> 1) & 0x3F);
    bool slice = IsSlice(h264, s[h]);
    // An H.264 slice that starts at macroblock 0 codes that as a single 1 bit, the top bit after
    // the one-byte header; H.265 has a first-slice flag in the same place after its two-byte
    // header.
    bool first = slice && (h264 ? (s[h + 1] & 0x80) : (s[h + 2] & 0x80));
    bool opener = h264 ? (t == 9 || t == 7 || t == 8 || t == 6) : (t == 35 || t == 32 || t == 33 || t == 34 || t == 39);
    // Cuts only when the open frame already has a slice, so parameter sets and SEI stay with the
    // slice that follows them.
    if ((opener || first) && haveSlice) {
      out.emplace_back(s.begin() + cur, s.begin() + st);
      cur = st;
      haveSlice = false;
    }
    if (slice) haveSlice = true;
  }
  if (cur < s.size()) out.emplace_back(s.begin() + cur, s.end());
  return out;
}

// The bytes the analyser copies: the first 1500, or on to 1500 past the first slice.
std::vector<uint8_t> Analysed(const std::vector<uint8_t>& f, bool h264) {
  size_t n = std::min(f.size(), kHead);
  bool sliceInHead = false;
  size_t firstSlice = 0;
  for (size_t st : StartCodes(f.data(), f.size())) {
    size_t h = Header(f.data(), st);
    if (h < f.size() && IsSlice(h264, f[h])) {
      sliceInHead = h < kHead;
      firstSlice = h;
      break;
    }
  }
  // A 10,000-byte frame whose first slice header is at 2,000 yields 3,500 bytes. firstSlice is 0
  // if no slice was found, since a header cannot sit before offset 3.
  if (f.size() > kHead && !sliceInHead && firstSlice) n = std::min(f.size(), firstSlice + kHead);
  return std::vector<uint8_t>(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
}

// One encoded stream; frames, heads and keys share an index. A non-empty error means there are no
// frames to index.
struct Stream {
  std::vector<std::vector<uint8_t>> frames;  // whole frames
  std::vector<std::vector<uint8_t>> heads;   // analysed bytes of each
  std::vector<int> keys;
  std::string error;
};

const Stream& GetStream(const std::string& codec, const std::string& size, const std::string& kind) {
  // References into a std::map survive later insertions, so callers can keep the returned one. A
  // failed encode is cached too and not tried again.
  static std::map<std::string, Stream> cache;
  std::string key = codec + "/" + size + "/" + kind;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  bool h264 = codec == "h264";
  std::string dim = size == "1080p" ? "1920x1080" : "3840x2160";
  std::string params;
  std::vector<std::string> extra;
  int frames = 60;
  if (h264) {
    extra = {"-profile:v", "main"};
    if (kind == "key") params = "keyint=1:bframes=0:weightp=0";
    // One key frame in the whole 60: the interval is longer than the stream and scene cuts cannot
    // add more.
    if (kind == "p") params = "bframes=0:weightp=0:keyint=1000:min-keyint=1000:scenecut=0";
    if (kind == "stream") {
      // A key frame at least every 30 frames. x264 honours nal-hrd only with a rate limit and a
      // buffer size set, hence the extra options.
      params = "bframes=0:weightp=0:keyint=30:nal-hrd=cbr";
      extra.insert(extra.end(), {"-b:v", "4M", "-bufsize", "4M", "-maxrate", "4M"});
    }
  } else {
    params = "keyint=30";  // default open GOP: CRA key frames
  }
  Stream s;
  auto raw = Encode(h264 ? "libx264" : "libx265", dim, params, extra, frames);
  s.frames = Frames(raw, h264);
  for (auto& f : s.frames) {
    s.heads.push_back(Analysed(f, h264));
    bool k = false;
    for (size_t st : StartCodes(f.data(), f.size())) {
      uint8_t hb = f[Header(f.data(), st)];
      int t = h264 ? (hb & 0x1F) : ((hb >> 1) & 0x3F);
      // IDR for H.264; BLA, IDR and CRA for H.265, so the open-GOP key frames count.
      k |= h264 ? t == 5 : (t >= 16 && t <= 21);
    }
    s.keys.push_back(k);
  }
  if (s.frames.empty()) s.error = "ffmpeg made no stream; run scripts/install-deps";
  return cache[key] = s;
}

void NoLog(uint64_t, int, const char*, const char*, int, const char*, ...) {}
void DropLine(TransportLogLevel&, const std::string&) {}

void Fail(benchmark::State& state, size_t frame, unsigned code) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "frame %zu: code 0x%08X", frame, code);
  state.SkipWithError(msg);
}

// As the tracker calls it: units of a key frame up to its first slice, the first unit of other frames.
void OursAvc(benchmark::State& state, const std::string& size, const std::string& kind) {
  const Stream& s = GetStream("h264", size, kind);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  IOV264DRefInitParam p{0xC0FFEE, [](uint64_t, uint32_t n) { return std::malloc(n); },
                        [](uint64_t, void* q) { std::free(q); }, NoLog};
  void* h = nullptr;
  if (IOV264DRefCreate(&h, &p) != 0) return state.SkipWithError("create failed");
  std::vector<std::vector<size_t>> offs;
  // Found before the clock starts; the offsets hold for work as well, which gets the same bytes.
  for (auto& u : s.heads) offs.push_back(StartCodes(u.data(), u.size()));
  std::vector<uint8_t> work;
  IOV264DRefOutArgs out;
  size_t i = 0;
  int64_t nals = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    work.assign(s.heads[i].begin(), s.heads[i].end());  // the analyser's copy
    const auto& o = offs[i];
    for (size_t k = 0; k < o.size(); ++k) {
      size_t end = k + 1 < o.size() ? o[k + 1] : work.size();
      uint8_t t = work[Header(work.data(), o[k])] & 0x1F;
      IOV264DRefInArgs in{work.data() + o[k], static_cast<int32_t>(end - o[k]), 1};
      int r = IOV264DRefDecode(h, &in, &out);
      ++nals;
      // IOV264D_NOT_FIRST_SLICE is an accepted answer here, not a failure.
      if (r != 0 && r != static_cast<int>(IOV264D_NOT_FIRST_SLICE)) {
        Fail(state, i, static_cast<unsigned>(r));
        break;
      }
      // One unit is enough for a frame without an IDR slice; a key frame needs its parameter sets
      // parsed as well, so it goes on up to the slice.
      if (!s.keys[i] || t == 1 || t == 5) break;
    }
    if (++i == s.heads.size()) i = 0;
  }
  SetNsPerNal(state, std::chrono::steady_clock::now() - t0, nals);
  IOV264DRefDelete(h);
}

void LavcWalk(benchmark::State& state, const std::string& codec, const std::string& size, const std::string& kind) {
  const Stream& s = GetStream(codec, size, kind);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Lavc l(codec == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  std::vector<uint8_t> work;
  size_t i = 0;
  int64_t ts = 0, nals = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.Parse(s.heads[i], work, ts++));
    // libavcodec gets the whole head, so all its units count; OursAvc counts the ones it passes to
    // the decoder.
    nals += static_cast<int64_t>(StartCodes(s.heads[i].data(), s.heads[i].size()).size());
    if (++i == s.heads.size()) i = 0;
  }
  SetNsPerNal(state, std::chrono::steady_clock::now() - t0, nals);
}

void OursAvcCreate(benchmark::State& state, const std::string& size) {
  const Stream& s = GetStream("h264", size, "key");
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // Static so that the lambdas need no capture and still convert to plain function pointers.
  // blocks remembers sizes because the free callback is not told them.
  static size_t held = 0, peak = 0;
  static std::map<void*, size_t> blocks;
  IOV264DRefInitParam p{0,
                        [](uint64_t, uint32_t n) {
                          void* q = std::malloc(n);
                          blocks[q] = n;
                          held += n;
                          peak = std::max(peak, held);
                          return q;
                        },
                        [](uint64_t, void* q) {
                          held -= blocks[q];
                          blocks.erase(q);
                          std::free(q);
                        },
                        NoLog};
  auto offs = StartCodes(s.heads[0].data(), s.heads[0].size());
  std::vector<uint8_t> work;
  // The statics outlive a run, so each run has to start its own peak.
  peak = 0;
  for (auto _ : state) {
    void* h = nullptr;
    int r = IOV264DRefCreate(&h, &p);
    work.assign(s.heads[0].begin(), s.heads[0].end());
    IOV264DRefOutArgs out;
    for (size_t k = 0; r == 0 && k < offs.size(); ++k) {
      size_t end = k + 1 < offs.size() ? offs[k + 1] : work.size();
      uint8_t t = work[Header(work.data(), offs[k])] & 0x1F;
      IOV264DRefInArgs in{work.data() + offs[k], static_cast<int32_t>(end - offs[k]), 1};
      r = IOV264DRefDecode(h, &in, &out);
      if (t == 5) break;
    }
    // Inside the loop, so the time covers the whole life of a decoder, and its memory goes back
    // before the next one is created.
    IOV264DRefDelete(h);
    if (r != 0) {
      Fail(state, 0, static_cast<unsigned>(r));
      break;
    }
  }
  // The most memory held at one moment, not the sum of the allocations.
  state.counters["bytes"] = static_cast<double>(peak);
}

void LavcCreate(benchmark::State& state, const std::string& size) {
  const Stream& s = GetStream("h264", size, "key");
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<uint8_t> work;
  for (auto _ : state) {
    Lavc l(AV_CODEC_ID_H264);
    benchmark::DoNotOptimize(l.Parse(s.heads[0], work, 0));
  }
}

// One Analysis call per frame, through the stream in order, wrapping round with new timestamps.
void AnalysisStream(benchmark::State& state, const std::string& codec, const std::string& size) {
  const Stream& s = GetStream(codec, size, "stream");
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // Installed before the analyser exists, so that lines written during its creation are dropped
  // too.
  SetTransportLogCallback(DropLine);
  bool h264 = codec == "h264";
  auto a = FrameAnalysis::Create(h264 ? FRAME_ANALYSIS_CODEC_H264 : FRAME_ANALYSIS_CODEC_H265);
  std::vector<std::vector<uint8_t>> frames = s.frames;  // the analyser only reads them
  size_t i = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    FrameAnalysisInfo info;
    info.data = frames[i].data();
    info.dataSize = info.length = static_cast<uint32_t>(frames[i].size());
    info.timeStamp = ts;
    info.frameType = s.keys[i] ? 1 : 0;
    info.codec = h264 ? 1 : 2;
    FrameAnalysisResult r;
    int32_t code = a->Analysis(info, r);
    if (code != 0) {
      Fail(state, i, static_cast<unsigned>(code));
      break;
    }
    // Not reset with i, so the timestamps keep advancing when the stream starts over.
    ts += 3000;
    if (++i == frames.size()) i = 0;
  }
  a.reset();  // its closing line goes to the same sink
  SetTransportLogCallback(nullptr);
}

int Register() {
  for (const char* size : {"1080p", "2160p"}) {
    // The lambdas run after Register has returned, so they capture copies of the strings.
    std::string sz = size;
    for (const char* kind : {"key", "p"}) {
      std::string k = kind;
      benchmark::RegisterBenchmark(("Ours/h264/" + sz + "/" + k).c_str(),
                                   [sz, k](benchmark::State& st) { OursAvc(st, sz, k); });
      benchmark::RegisterBenchmark(("Lavc/h264/" + sz + "/" + k).c_str(),
                                   [sz, k](benchmark::State& st) { LavcWalk(st, "h264", sz, k); });
    }
    benchmark::RegisterBenchmark(("Ours/h264/" + sz + "/create").c_str(),
                                 [sz](benchmark::State& st) { OursAvcCreate(st, sz); });
    benchmark::RegisterBenchmark(("Lavc/h264/" + sz + "/create").c_str(),
                                 [sz](benchmark::State& st) { LavcCreate(st, sz); });
  }
  for (const char* codec : {"h264", "hevc"})
    for (const char* size : {"1080p", "2160p"}) {
      std::string c = codec, sz = size;
      benchmark::RegisterBenchmark(("Analysis/" + c + "/" + sz + "/stream").c_str(),
                                   [c, sz](benchmark::State& st) { AnalysisStream(st, c, sz); });
      benchmark::RegisterBenchmark(("Lavc/" + c + "/" + sz + "/stream").c_str(),
                                   [c, sz](benchmark::State& st) { LavcWalk(st, c, sz, "stream"); });
    }
  return 0;
}
// Initialising this runs Register before main, in time for the benchmark run.
const int kRegistered = Register();

}  // namespace
