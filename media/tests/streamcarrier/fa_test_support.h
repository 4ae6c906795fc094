// Streams made by ffmpeg at test time (once per executable), outside tools
// and a small bit writer for hand-made NAL units.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fatest {

using Bytes = std::vector<uint8_t>;

// Runs a program found through PATH and returns its stdout and stderr together. The output goes
// through a temporary file instead of a pipe, so a talkative child can't block on a full pipe
// while the parent waits. `args` must hold at least the program name.
inline std::string RunTool(const std::vector<std::string>& args, int* status) {
  char tmpl[] = "/tmp/faoutXXXXXX";
  int fd = mkstemp(tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    // Both descriptors share one file offset, so the two outputs follow each other instead of
    // overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed; the caller sees status 127. _exit avoids flushing stdio
    // buffers inherited from the parent a second time.
    _exit(127);
  }
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::string text;
  if (FILE* f = fopen(tmpl, "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  unlink(tmpl);
  return text;
}

// The caller owns the returned file and must unlink it.
inline std::string WriteTemp(const Bytes& data) {
  char tmpl[] = "/tmp/fainXXXXXX";
  int fd = mkstemp(tmpl);
  size_t off = 0;
  // write may take fewer bytes than asked, so the rest is offered again from `off`.
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
  return tmpl;
}

// A file that can't be opened gives the same empty result as an empty file.
inline Bytes ReadFile(const std::string& path) {
  Bytes data;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
  }
  return data;
}

// codec "libx264" or "libx265"; extra arguments go before the output (profile, bsf).
// source: the lavfi pattern (testsrc2 moves more, so it takes more bits).
inline const Bytes& Encode(const std::string& codec, const std::string& params, int frames,
                           const std::vector<std::string>& extra = {}, const std::string& size = "320x240",
                           const std::string& source = "testsrc") {
  // References handed out stay valid, because std::map doesn't move its elements on later inserts.
  // There is no lock, so calls must not run in parallel.
  static std::map<std::string, Bytes> cache;
  // Every argument that shapes the output has to be in the key, or two different streams would
  // share an entry. Thirty default H.264 frames give "libx264||30|320x240|testsrc".
  std::string key = codec + "|" + params + "|" + std::to_string(frames) + "|" + size + "|" + source;
  for (auto& e : extra) key += "|" + e;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  char tmpl[] = "/tmp/faencXXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  bool h264 = codec == "libx264";
  std::vector<std::string> args = {"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                   source + "=size=" + size + ":rate=30", "-frames:v", std::to_string(frames),
                                   "-pix_fmt", "yuv420p", "-c:v", codec};
  if (h264) {
    if (!params.empty()) args.insert(args.end(), {"-x264-params", params});
  } else {
    // x265 prints its own messages, which ffmpeg's -loglevel doesn't silence.
    args.insert(args.end(), {"-x265-params", params.empty() ? "log-level=error" : params + ":log-level=error"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // The temporary name has no extension, so the format must be named; -y above allows writing over
  // the file mkstemp created.
  args.insert(args.end(), {"-f", h264 ? "h264" : "hevc", tmpl});
  int st = 0;
  std::string text = RunTool(args, &st);
  // A failure marks the test but doesn't stop it; whatever was read is still cached and returned.
  EXPECT_EQ(st, 0) << "ffmpeg failed (scripts/install-deps): " << text;
  Bytes data = ReadFile(tmpl);
  unlink(tmpl);
  return cache.emplace(key, std::move(data)).first->second;
}

struct Nal {
  size_t offset;  // first byte of the start code
  size_t size;    // with the start code
  int type;
};

// Bytes before the first start code belong to no unit; each unit runs up to the next start code.
inline std::vector<Nal> SplitNals(const Bytes& s, bool h264) {
  std::vector<size_t> starts;
  // The bound leaves at least one byte after a start code, so the header read below stays inside
  // the data.
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero just before 00 00 01 is counted as part of a four-byte start code. For 00 00 00 01
      // 67 the match is at 1, the start becomes 0, the header is at 4 and the H.264 type is 7.
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<Nal> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    size_t h = starts[k] + (s[starts[k] + 2] == 1 ? 3 : 4);
    int t = h264 ? (s[h] & 0x1F) : ((s[h] >> 1) & 0x3F);
    out.push_back({starts[k], end - starts[k], t});
  }
  return out;
}

// Access units as byte ranges: a new one starts at a unit that may only begin
// one (AUD, parameter set, SEI) or at a first slice, once the open one holds a slice.
inline std::vector<Bytes> SplitFrames(const Bytes& s, bool h264) {
  std::vector<Nal> nals = SplitNals(s, h264);
  std::vector<Bytes> out;
  size_t cur = 0;
  bool haveSlice = false;
  for (auto& n : nals) {
    size_t h = n.offset + (s[n.offset + 2] == 1 ? 3 : 4);
    bool slice, first, opener;
    if (h264) {
      slice = n.type == 1 || n.type == 5;
      // The top bit is set when first_mb_in_slice is 0, as Exp-Golomb codes 0 as a single 1 bit.
      // HEVC has a two-byte header, followed by first_slice_segment_in_pic_flag, hence `h + 2`
      // below.
      first = slice && (s[h + 1] & 0x80);
      opener = n.type == 9 || n.type == 7 || n.type == 8 || n.type == 6;
    } else {
      slice = n.type < 32;
      first = slice && (s[h + 2] & 0x80);
      opener = n.type == 35 || n.type == 32 || n.type == 33 || n.type == 34 || n.type == 39;
    }
    // Tested before this unit's own slice is noted, or each first slice would cut itself off.
    // H.264 types 7, 8, 5, 1, with both slices first ones, give two frames: 7, 8, 5 and then 1.
    if ((opener || first) && haveSlice) {
      out.emplace_back(s.begin() + cur, s.begin() + n.offset);
      cur = n.offset;
      haveSlice = false;
    }
    if (slice) haveSlice = true;
  }
  if (cur < s.size()) out.emplace_back(s.begin() + cur, s.end());
  return out;
}

// H.264 counts IDR slices only; the HEVC range 16 to 21 covers BLA, IDR and CRA pictures.
inline bool IsKeyFrame(const Bytes& f, bool h264) {
  for (auto& n : SplitNals(f, h264))
    if (h264 ? n.type == 5 : (n.type >= 16 && n.type <= 21)) return true;
  return false;
}

// One line of FFmpeg's `-debug pict` per picture (its first slice).
struct PictLine {
  int frameNum, poc, refL0;
  bool idr;
};

inline std::vector<PictLine> FfmpegPict(const Bytes& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffmpeg", "-threads", "1", "-debug", "pict", "-f", "h264", "-i", in, "-f", "null", "-"}, &st);
  unlink(in.c_str());
  std::map<std::string, std::vector<PictLine>> byInstance;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" mb:0 ") == std::string::npos) continue;
    size_t f = line.find(" frame:"), p = line.find(" poc:"), r = line.find(" ref:");
    if (f == std::string::npos || p == std::string::npos || r == std::string::npos) continue;
    PictLine pl;
    pl.frameNum = std::atoi(line.c_str() + f + 7);
    int top = std::atoi(line.c_str() + p + 5);
    int bottom = std::atoi(line.c_str() + line.find('/', p) + 1);
    // The two field values are printed as "4/5"; the smaller, here 4, is the picture's order
    // count.
    pl.poc = top < bottom ? top : bottom;
    pl.refL0 = std::atoi(line.c_str() + r + 5);
    pl.idr = line.find(" IDR ") != std::string::npos;
    // The text up to "]" names the decoder instance. ffmpeg may open more than one on the same
    // input, and mixing their lines would repeat pictures.
    byInstance[line.substr(0, line.find(']'))].push_back(pl);
  }
  std::vector<PictLine> best;
  // Keeps the instance that logged the most pictures; on a tie the first in key order stays.
  for (auto& kv : byInstance)
    if (kv.second.size() > best.size()) best = kv.second;
  return best;
}

// key_frame per frame from ffprobe.
inline std::vector<int> FfprobeKeys(const Bytes& stream, const char* format) {
  std::string in = WriteTemp(stream);
  int st = 0;
  std::string text = RunTool({"ffprobe", "-v", "error", "-f", format, "-show_frames", "-show_entries",
                              "frame=key_frame", "-of", "csv=p=0", in}, &st);
  unlink(in.c_str());
  std::vector<int> keys;
  std::istringstream lines(text);
  std::string line;
  // Only lines starting with 0 or 1 count, which drops messages that RunTool() mixed in from
  // stderr.
  while (std::getline(lines, line))
    if (!line.empty() && (line[0] == '0' || line[0] == '1')) keys.push_back(line[0] - '0');
  return keys;
}

// ffmpeg's per-picture checksums of a stream; anything else it printed goes to *log.
inline std::vector<std::string> PictureMd5(const Bytes& stream, bool h265, std::string* log) {
  const std::string path = WriteTemp(stream);
  int st = 0;
  const std::string out = RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", h265 ? "hevc" : "h264", "-i",
                                   path, "-f", "framemd5", "-"},
                                  &st);
  unlink(path.c_str());
  EXPECT_EQ(st, 0) << out;
  std::vector<std::string> md5;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines starting with # are the framemd5 header. In the others the checksum is the last
    // comma-separated field, kept with any space before it. `log` is appended to, never cleared.
    if (line.empty() || line[0] == '#') continue;
    if (line.find(',') != std::string::npos)
      md5.push_back(line.substr(line.rfind(',') + 1));
    else
      *log += line + "\n";
  }
  return md5;
}

// Bits most significant first; Nal() adds the start code and emulation prevention.
class BitWriter {
 public:
  // Writes the low `n` bits, with `n` at most 32: U(5, 3) appends 1, 0, 1.
  void U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  void Ue(uint32_t v) {
    // 64 bits wide so that adding 1 to the largest `v` doesn't wrap. For v = 3, x is 4 and n is 2:
    // two zeros, then 100, giving 00100.
    uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    U(0, n);
    for (int i = n; i >= 0; --i) bits_.push_back((x >> i) & 1);
  }
  // Maps signed values to unsigned codes: 0, 1, -1, 2 become 0, 1, 2, 3.
  void Se(int32_t v) { Ue(v > 0 ? 2u * static_cast<uint32_t>(v) - 1 : 2u * static_cast<uint32_t>(-static_cast<int64_t>(v))); }
  Bytes Nal(uint8_t header) const {
    // Works on a copy, so the stop bit and padding never enter `bits_` and the payload can be
    // wrapped again or extended.
    std::vector<int> b = bits_;
    // The stop bit goes in even when the payload is already byte-aligned. U(5, 3) alone becomes
    // 1011 0000, or 0xB0.
    b.push_back(1);
    while (b.size() % 8) b.push_back(0);
    Bytes rbsp;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t v = 0;
      for (int k = 0; k < 8; ++k) v = static_cast<uint8_t>((v << 1) | b[i + k]);
      rbsp.push_back(v);
    }
    // Only one header byte is added; the second byte of an HEVC header has to be written with U()
    // first.
    Bytes out = {0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t v : rbsp) {
      // After two zeros a byte of 0 to 3 could look like a start code, so a 3 goes in between: 00
      // 00 01 becomes 00 00 03 01. The count restarts there, and the byte itself is counted below.
      if (zeros >= 2 && v <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(v);
      zeros = v == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

}  // namespace fatest
