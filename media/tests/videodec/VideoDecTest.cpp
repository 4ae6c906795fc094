// Decoder round trips and bad input, on H.264 streams made by the ffmpeg
// program at test time and fed one packet at a time.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "HJournal.h"
#include "MpegCodec.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

fs::path WorkDir() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/videodec_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return fs::path(d ? d : "/tmp");
  }();
  return dir;
}

struct CleanUp : ::testing::Environment {
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }  // damaged packets are meant to fail
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(WorkDir(), ec);
  }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A file mapped read-only: the reference pictures are large, and every test
// process of the build shares their pages instead of copying them.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit MappedFile(const fs::path& p) {
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
      void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        data = static_cast<const uint8_t*>(m);
        size = size_t(st.st_size);
      }
    }
    if (fd >= 0) close(fd);
  }
  ~MappedFile() {
    if (data) munmap(const_cast<uint8_t*>(data), size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
};

// A stream of `frames` pictures with a key frame every `gop`, and its pictures
// converted by the ffmpeg program to BGR24 and BGRA.
struct Stream {
  int width = 0, height = 0;
  std::vector<Bytes> packets;
  std::map<int, std::shared_ptr<MappedFile>> ref;  // bytes per pixel -> all frames, packed
  const uint8_t* Ref(int bpp, int frame) const {
    return ref.at(bpp)->data + static_cast<size_t>(frame) * width * height * bpp;
  }
};

std::vector<Bytes> Demux(const fs::path& file) {
  std::vector<Bytes> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

enum class Codec { Mpeg2, H264, Hevc };

// What the ffmpeg program encodes: a key frame every 5 pictures.
struct StreamRecipe {
  Codec codec = Codec::H264;
  int w = 0, h = 0;
  bool yuv444 = false;
  int bframes = 0;
  int frames = 10;
  std::string Name() const {
    const char* c = codec == Codec::Mpeg2 ? "mpeg2" : codec == Codec::H264 ? "h264" : "hevc";
    return std::string(c) + "_" + std::to_string(w) + "x" + std::to_string(h) + (yuv444 ? "_444" : "_420") +
           "_b" + std::to_string(bframes) + "_n" + std::to_string(frames);
  }
};

std::string EncoderArgs(const StreamRecipe& sp) {
  const std::string bf = std::to_string(sp.bframes);
  switch (sp.codec) {
    case Codec::Mpeg2:  // without B-frames the stream says it is low delay, as a desktop server's does
      return " -c:v mpeg2video -q:v 2 -g 5 -bf " + bf + (sp.bframes ? "" : " -flags +low_delay") +
             " -f mpeg2video ";
    case Codec::H264:
      return " -c:v libx264 -preset ultrafast -bf " + bf + " -g 5 -keyint_min 5 -sc_threshold 0 -f h264 ";
    case Codec::Hevc:
      return " -c:v libx265 -preset ultrafast -x265-params keyint=5:min-keyint=5:scenecut=0:bframes=" + bf +
             ":log-level=none -f hevc ";
  }
  return {};
}

// Where the made streams are kept: the build's test data folder when there is
// one, so every test process of the build reads what the first one made.
fs::path DataDir() {
#ifdef KRX_VIDEODEC_DATA
  static const fs::path dir = [] {
    std::error_code ec;
    fs::create_directories(KRX_VIDEODEC_DATA, ec);
    return ec ? WorkDir() : fs::path(KRX_VIDEODEC_DATA);
  }();
  return dir;
#else
  return WorkDir();
#endif
}

// The ffmpeg command lines of a recipe, with `@ES@`, `@BGR24@` and `@BGRA@`
// standing for the files. 4:4:4 streams are cropped after the conversion, so
// odd sizes stay odd.
std::pair<std::string, std::string> Commands(const StreamRecipe& sp) {
  const int srcH = sp.h + (sp.h & 1);
  const std::string layout = sp.yuv444 ? " -vf format=yuv444p,crop=" + std::to_string(sp.w) + ":" +
                                             std::to_string(sp.h) + ":0:0"
                                       : " -pix_fmt yuv420p";
  const std::string enc = "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(sp.w) + "x" +
                          std::to_string(srcH) + ":rate=25 -frames:v " + std::to_string(sp.frames) + layout +
                          EncoderArgs(sp) + "@ES@";
  // The reference is the library's default decode, in display order,
  // converted with the decoder's scaler flags, so pictures that are not scaled
  // compare byte for byte.
  const std::string flags = sp.yuv444 ? "bicubic" : "fast_bilinear";
  const std::string ref = "ffmpeg -nostdin -y -i @ES@ -sws_flags " + flags +
                          " -pix_fmt bgr24 -f rawvideo @BGR24@ -sws_flags " + flags +
                          " -pix_fmt bgra -f rawvideo @BGRA@";
  return {enc, ref};
}

std::string Fill(std::string cmd, const fs::path& base) {
  for (const auto& [key, ext] : {std::pair{"@ES@", ".es"}, {"@BGR24@", ".bgr24"}, {"@BGRA@", ".bgra"}})
    for (size_t at; (at = cmd.find(key)) != std::string::npos;)
      cmd.replace(at, std::strlen(key), base.string() + ext);
  return cmd;
}

// Files of one recipe: named after the recipe and its command lines, so a
// changed recipe never reads another's files.
fs::path StreamBase(const StreamRecipe& sp) {
  const auto [enc, ref] = Commands(sp);
  char tag[20];
  std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(enc + "|" + ref));
  return DataDir() / (sp.Name() + "_" + tag);
}

// Makes the recipe's files unless they are there. They are written in a
// folder of this process's own and moved in, the stream last, so another
// process sees all three or none.
bool MakeStreamFiles(const StreamRecipe& sp) {
  const fs::path base = StreamBase(sp);
  std::error_code ec;
  if (fs::exists(base.string() + ".es", ec)) return true;
  const fs::path tmpDir = DataDir() / (".making_" + std::to_string(getpid()) + "_" + sp.Name());
  fs::create_directories(tmpDir, ec);
  const fs::path tmp = tmpDir / base.filename();
  const auto [enc, ref] = Commands(sp);
  bool ok = Run(Fill(enc, tmp)) == 0 && Run(Fill(ref, tmp)) == 0;
  for (const char* ext : {".bgr24", ".bgra", ".es"}) {
    if (!ok) break;
    fs::rename(tmp.string() + ext, base.string() + ext, ec);
    ok = !ec;
  }
  fs::remove_all(tmpDir, ec);
  return ok;
}

const Stream& GetStream(const StreamRecipe& sp) {
  static std::mutex mu;
  static std::map<std::string, Stream> cache;
  std::lock_guard<std::mutex> lock(mu);
  const std::string name = sp.Name();
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Stream s;
  s.width = sp.w;
  s.height = sp.h;
  EXPECT_TRUE(MakeStreamFiles(sp)) << Fill(Commands(sp).first, StreamBase(sp));
  const fs::path base = StreamBase(sp);
  s.packets = Demux(base.string() + ".es");
  s.ref[3] = std::make_shared<MappedFile>(base.string() + ".bgr24");
  s.ref[4] = std::make_shared<MappedFile>(base.string() + ".bgra");
  EXPECT_EQ(s.ref[3]->size, size_t(sp.w) * sp.h * 3 * sp.frames);
  EXPECT_EQ(s.ref[4]->size, size_t(sp.w) * sp.h * 4 * sp.frames);
  EXPECT_EQ(s.packets.size(), size_t(sp.frames));
  return cache.emplace(name, std::move(s)).first->second;
}

// Large pictures are costly to make: two key frames are enough there.
StreamRecipe Plain(Codec c, int w, int h) { return StreamRecipe{c, w, h, false, 0, w * h > 1366 * 768 ? 6 : 10}; }

const Stream& GetStream(int w, int h) { return GetStream(Plain(Codec::H264, w, h)); }

double Psnr(const uint8_t* got, size_t gotStride, const uint8_t* want, size_t wantStride, size_t rowBytes,
            int rows) {
  double se = 0;
  for (int y = 0; y < rows; ++y)
    for (size_t x = 0; x < rowBytes; ++x) {
      const double d = double(got[y * gotStride + x]) - double(want[y * wantStride + x]);
      se += d * d;
    }
  const double mse = se / (double(rowBytes) * rows);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

size_t Stride(int width, int bpp) { return (static_cast<size_t>(width) * bpp + 3) & ~size_t(3); }

// Output buffer with a marked tail: nothing may be written past stride x height.
struct OutBuf {
  static constexpr uint8_t kMark = 0xA5;
  static constexpr size_t kTail = 4096;
  size_t size;
  Bytes bytes;
  explicit OutBuf(size_t n) : size(n), bytes(n + kTail, kMark) {}
  unsigned char* p = nullptr;
  unsigned char*& ptr() { return p = bytes.data(); }
  // All marks from `from` on: each byte equals the one before it.
  bool MarkedFrom(size_t from) const {
    return from >= bytes.size() ||
           (bytes[from] == kMark && std::memcmp(&bytes[from], &bytes[from + 1], bytes.size() - from - 1) == 0);
  }
  bool Untouched() const { return MarkedFrom(0); }
  bool TailUntouched() const { return MarkedFrom(size); }
  void Mark() { std::fill(bytes.begin(), bytes.end(), kMark); }
};

struct Capture {
  std::vector<HJournalRecord> records;
  std::mutex mu;
  Capture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(mu);
      records.push_back(r);
    });
  }
  ~Capture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  bool Has(const std::string& text, const std::string& func) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& r : records)
      if (r.text == text && r.function == func && r.level == HLOG_ERROR) return true;
    return false;
  }
};

int DecodeH264(MpegCodec& c, const Bytes& pkt, int w, int h, int bpp, OutBuf& out) {
  Bytes copy = pkt;  // the decoder gets no more than len bytes of ours
  return c.H264Decode(copy.data(), static_cast<int>(copy.size()), w, h, bpp, out.ptr());
}

// ---------------------------------------------------------------------------

// Bytes that differ between the caller's picture and the reference.
size_t Diff(const uint8_t* got, size_t gotStride, const uint8_t* want, size_t wantStride, size_t rowBytes, int rows) {
  size_t n = 0;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* g = got + y * gotStride;
    const uint8_t* w = want + y * wantStride;
    if (std::memcmp(g, w, rowBytes) == 0) continue;  // the common case, and fast under the sanitizer
    for (size_t x = 0; x < rowBytes; ++x) n += g[x] != w[x];
  }
  return n;
}

int Decode(MpegCodec& c, Codec codec, const Bytes& pkt, int w, int h, int bpp, OutBuf& out) {
  Bytes copy = pkt;
  auto fn = codec == Codec::Mpeg2 ? &MpegCodec::Mpeg2Decode
                                  : codec == Codec::H264 ? &MpegCodec::H264Decode : &MpegCodec::H265Decode;
  return (c.*fn)(copy.data(), static_cast<int>(copy.size()), w, h, bpp, out.ptr());
}

struct RoundTripCase {
  StreamRecipe stream;   // what ffmpeg encodes
  int w, h, bpp; // what the caller asks for
};

class VideoDecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every picture equals ffmpeg's own conversion of the same frame byte for
// byte, rows land at the 4-aligned stride, and nothing is written past
// stride x height.
TEST_P(VideoDecRoundTrip, MatchesReferencePictures) {
  const auto c = GetParam();
  const Stream& s = GetStream(c.stream);
  ASSERT_FALSE(s.packets.empty());
  const size_t stride = Stride(c.w, c.bpp);
  MpegCodec codec;
  if (c.stream.yuv444) codec.SetStreamDecodePixFmt(STREAM_PIXFMT_YUV444);
  OutBuf out(stride * c.h);
  for (size_t i = 0; i < s.packets.size(); ++i) {
    out.Mark();
    ASSERT_EQ(Decode(codec, c.stream.codec, s.packets[i], c.w, c.h, c.bpp, out), 0) << "frame " << i;
    EXPECT_EQ(Diff(out.bytes.data(), stride, s.Ref(c.bpp, int(i)), size_t(s.width) * c.bpp, size_t(c.w) * c.bpp, c.h),
              0u)
        << "frame " << i;
    EXPECT_TRUE(out.TailUntouched()) << "frame " << i;
    if (stride > size_t(c.w) * c.bpp) {  // the row padding is the caller's
      EXPECT_EQ(out.bytes[size_t(c.w) * c.bpp], OutBuf::kMark);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VideoDecRoundTrip,
    ::testing::Values(RoundTripCase{Plain(Codec::H264, 1920, 1080), 1920, 1080, 4},  // stride 7,680
                      RoundTripCase{Plain(Codec::H264, 1920, 1080), 1920, 1080, 3},
                      RoundTripCase{Plain(Codec::H264, 1366, 768), 1366, 767, 3},  // stride 4,100
                      RoundTripCase{Plain(Codec::H264, 1366, 768), 1366, 767, 4},
                      RoundTripCase{Plain(Codec::Mpeg2, 1366, 768), 1366, 767, 3},
                      RoundTripCase{Plain(Codec::Hevc, 1366, 768), 1366, 767, 3},
                      RoundTripCase{Plain(Codec::Hevc, 1920, 1080), 1920, 1080, 4},
                      RoundTripCase{{Codec::H264, 1366, 767, true}, 1366, 767, 3},
                      RoundTripCase{{Codec::Hevc, 1366, 767, true}, 1366, 767, 4}),
    [](const auto& info) {
      const auto& c = info.param;
      return c.stream.Name() + "_to_" + std::to_string(c.w) + "x" + std::to_string(c.h) + "_bpp" +
             std::to_string(c.bpp);
    });

// A change of bytes per pixel rebuilds the decoder; from the next key frame on
// the pictures are right in the new format. Unaligned packet data decodes the same.
TEST(VideoDec, RebuildsOnFormatChangeAndTakesUnalignedData) {
  const Stream& s = GetStream(1366, 768);
  MpegCodec codec;
  OutBuf out4(Stride(1366, 4) * 767), out3(Stride(1366, 3) * 767);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(DecodeH264(codec, s.packets[i], 1366, 767, 4, out4), 0);
  for (int i = 5; i < 10; ++i) {
    Bytes shifted(s.packets[i].size() + 1);
    std::memcpy(shifted.data() + 1, s.packets[i].data(), s.packets[i].size());
    ASSERT_EQ(codec.H264Decode(shifted.data() + 1, int(s.packets[i].size()), 1366, 767, 3, out3.ptr()), 0);
    EXPECT_GE(Psnr(out3.bytes.data(), Stride(1366, 3), s.Ref(3, i), 1366 * 3, 1366 * 3, 767), 40.0) << i;
  }
}

// The argument checks log their line under the facade's name; 2 bytes per
// pixel fails without a log and leaves the decoder empty (the next frame at 4
// needs a key frame again, so a key frame decodes).
TEST(VideoDec, RefusesBadArguments) {
  const Stream& s = GetStream(1366, 768);
  Bytes pkt = s.packets[0];
  OutBuf out(Stride(1366, 4) * 768);
  Capture cap;
  MpegCodec codec;
  unsigned char* nullOut = nullptr;
  struct Arg {
    unsigned char* data;
    int len, w, h, bpp;
    bool nullOutput;
  };
  const std::vector<Arg> bad = {{nullptr, int(pkt.size()), 1366, 768, 4, false},
                                {pkt.data(), -1, 1366, 768, 4, false},
                                {pkt.data(), int(pkt.size()), -1, 768, 4, false},
                                {pkt.data(), int(pkt.size()), 1366, -2, 4, false},
                                {pkt.data(), int(pkt.size()), 1366, 768, -4, false},
                                {pkt.data(), int(pkt.size()), 1366, 768, 4, true}};
  using Fn = int (MpegCodec::*)(unsigned char*, int, int, int, int, unsigned char*&);
  const std::vector<std::pair<Fn, std::string>> fns = {
      {&MpegCodec::Mpeg2Decode, "Mpeg2Decode"}, {&MpegCodec::H264Decode, "H264Decode"},
      {&MpegCodec::H265Decode, "H265Decode"}};
  for (const auto& [fn, name] : fns)
    for (size_t i = 0; i < bad.size(); ++i) {
      const Arg& a = bad[i];
      EXPECT_EQ((codec.*fn)(a.data, a.len, a.w, a.h, a.bpp, a.nullOutput ? nullOut : out.ptr()), -1)
          << name << " case " << i;
      EXPECT_TRUE(cap.Has(name + " DecParamIllegal Error!", name)) << name;
    }
  EXPECT_TRUE(out.Untouched());

  EXPECT_EQ(DecodeH264(codec, pkt, 1366, 768, 2, out), -1);
  EXPECT_EQ(DecodeH264(codec, pkt, 1366, 768, 5, out), -1);
  EXPECT_TRUE(out.Untouched());
  ASSERT_EQ(DecodeH264(codec, pkt, 1366, 768, 4, out), 0);
  EXPECT_GE(Psnr(out.bytes.data(), 1366 * 4, s.Ref(4, 0), 1366 * 4, 1366 * 4, 768), 40.0);
}

// Finds the offset of the first coded slice NAL (types 1 or 5) of an Annex B packet.
size_t FirstSlice(const Bytes& p) {
  for (size_t i = 0; i + 3 < p.size(); ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      const int type = p[i + 3] & 0x1f;
      if (type == 1 || type == 5) return (i > 0 && p[i - 1] == 0) ? i - 1 : i;
    }
  return p.size();
}

// Packet data placed so that it ends at the last byte before an inaccessible page.
struct GuardedPacket {
  uint8_t* base = nullptr;
  size_t mapped = 0;
  uint8_t* data = nullptr;
  explicit GuardedPacket(const Bytes& p) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = (p.size() + page - 1) / page + 1;
    mapped = pages * page;
    base = static_cast<uint8_t*>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + (pages - 1) * page, page, PROT_NONE);
    data = base + (pages - 1) * page - p.size();
    if (!p.empty()) std::memcpy(data, p.data(), p.size());
  }
  ~GuardedPacket() { munmap(base, mapped); }
};

// Bad packets: whatever the decoder makes of them, it reads no more than len
// bytes, writes nothing past the caller's picture, and the next key frame
// decodes to the reference again.
TEST(VideoDecBadInput, DamagedPacketsRecoverAtNextKeyFrame) {
  const Stream& s = GetStream(1366, 768);
  const int w = 1366, h = 767, bpp = 3;
  const size_t stride = Stride(w, bpp);
  struct Damage {
    const char* name;
    Bytes (*make)(const Bytes& key);
  };
  const std::vector<Damage> cases = {
      {"truncated half", [](const Bytes& k) { return Bytes(k.begin(), k.begin() + k.size() / 2); }},
      {"truncated to 5 bytes", [](const Bytes& k) { return Bytes(k.begin(), k.begin() + 5); }},
      {"corrupted slice",
       [](const Bytes& k) {
         Bytes b = k;
         for (size_t i = FirstSlice(b) + 8; i < b.size(); i += 7) b[i] ^= 0x5a;
         return b;
       }},
      {"corrupted parameter sets",
       [](const Bytes& k) {
         Bytes b = k;
         for (size_t i = 5; i < std::min<size_t>(FirstSlice(b), b.size()); ++i) b[i] = 0xff;
         return b;
       }},
      {"garbage",
       [](const Bytes& k) {
         Bytes b(k.size());
         uint32_t x = 12345;
         for (auto& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
         return b;
       }},
      {"empty", [](const Bytes&) { return Bytes(1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MpegCodec codec;
    OutBuf out(stride * h);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DecodeH264(codec, s.packets[i], w, h, bpp, out), 0);
    Bytes bad = c.make(s.packets[0]);
    const int len = std::string(c.name) == "empty" ? 0 : int(bad.size());
    {
      GuardedPacket g(Bytes(bad.begin(), bad.begin() + len));
      const int rc = codec.H264Decode(len ? g.data : bad.data(), len, w, h, bpp, out.ptr());
      EXPECT_TRUE(rc == 0 || rc == -1);
    }
    for (int i = 3; i < 5; ++i) DecodeH264(codec, s.packets[i], w, h, bpp, out);  // frames after damage
    EXPECT_TRUE(out.TailUntouched());
    ASSERT_EQ(DecodeH264(codec, s.packets[5], w, h, bpp, out), 0);
    EXPECT_GE(Psnr(out.bytes.data(), stride, s.Ref(bpp, 5), size_t(w) * bpp, size_t(w) * bpp, h), 40.0);
    EXPECT_TRUE(out.TailUntouched());
  }
}

// Whole packets ending at a page guard decode as from an ordinary buffer.
TEST(VideoDecBadInput, PacketEndingAtPageGuard) {
  const Stream& s = GetStream(1366, 768);
  MpegCodec codec;
  OutBuf out(Stride(1366, 4) * 768);
  for (int i = 0; i < 5; ++i) {
    GuardedPacket g(s.packets[i]);
    ASSERT_EQ(codec.H264Decode(g.data, int(s.packets[i].size()), 1366, 768, 4, out.ptr()), 0) << i;
    EXPECT_GE(Psnr(out.bytes.data(), 1366 * 4, s.Ref(4, i), 1366 * 4, 1366 * 4, 768), 40.0) << i;
  }
}

// Before any picture exists, a packet that completes none hands out nothing.
TEST(VideoDecBadInput, ParameterSetsAloneGiveNoPicture) {
  const Stream& s = GetStream(1366, 768);
  const Bytes& key = s.packets[0];
  const size_t cut = FirstSlice(key);
  ASSERT_GT(cut, 0u);
  ASSERT_LT(cut, key.size());
  MpegCodec codec;
  OutBuf out(Stride(1366, 4) * 768);
  EXPECT_EQ(DecodeH264(codec, Bytes(key.begin(), key.begin() + cut), 1366, 768, 4, out), -1);
  EXPECT_TRUE(out.Untouched());
  ASSERT_EQ(DecodeH264(codec, Bytes(key.begin() + cut, key.end()), 1366, 768, 4, out), 0);
  EXPECT_GE(Psnr(out.bytes.data(), 1366 * 4, s.Ref(4, 0), 1366 * 4, 1366 * 4, 768), 40.0);
}

// A stream smaller than the caller's size, or 4:2:0 while the caller says
// 4:4:4, is not converted (the scaler would read outside the picture); once the
// caller's size and layout match, the right pictures come out.
TEST(VideoDecBadInput, StreamLayoutDiffersFromCallers) {
  const Stream& small = GetStream(1366, 768);
  {
    MpegCodec codec;
    OutBuf big(Stride(1920, 4) * 1080);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(DecodeH264(codec, small.packets[i], 1920, 1080, 4, big), -1) << i;
    EXPECT_TRUE(big.Untouched());
    OutBuf out(Stride(1366, 4) * 768);
    ASSERT_EQ(DecodeH264(codec, small.packets[5], 1366, 768, 4, out), 0);
    EXPECT_GE(Psnr(out.bytes.data(), 1366 * 4, small.Ref(4, 5), 1366 * 4, 1366 * 4, 768), 40.0);
  }
  {
    MpegCodec codec;
    OutBuf out(Stride(1366, 3) * 767);
    codec.SetStreamDecodePixFmt(STREAM_PIXFMT_YUV444);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(DecodeH264(codec, small.packets[i], 1366, 767, 3, out), -1) << i;
    EXPECT_TRUE(out.Untouched());
    codec.SetStreamDecodePixFmt(STREAM_PIXFMT_YUV420);
    ASSERT_EQ(DecodeH264(codec, small.packets[5], 1366, 767, 3, out), 0);
    EXPECT_GE(Psnr(out.bytes.data(), Stride(1366, 3), small.Ref(3, 5), 1366 * 3, 1366 * 3, 767), 40.0);
  }
}

// A 10-bit stream is refused picture by picture, the caller's buffer
// untouched, and the refusal is said once with both bit depths.
TEST(VideoDecBadInput, OtherBitDepthRefusedWithOneLogLine) {
  const fs::path es = DataDir() / "h264_320x240_420p10_n5.es";
  if (!fs::exists(es))
    ASSERT_EQ(::Run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 5 -pix_fmt yuv420p10le"
                  " -c:v libx264 -preset ultrafast -g 5 -bf 0 -f h264 '" + es.string() + ".part' && mv '" +
                  es.string() + ".part' '" + es.string() + "'"),
              0);
  const std::vector<Bytes> packets = Demux(es);
  ASSERT_EQ(packets.size(), 5u);
  Capture cap;
  MpegCodec codec;
  OutBuf out(Stride(320, 4) * 240);
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(DecodeH264(codec, packets[i], 320, 240, 4, out), -1) << i;
  EXPECT_TRUE(out.Untouched());
  std::lock_guard<std::mutex> lock(cap.mu);
  size_t lines = 0;
  for (const auto& r : cap.records)
    if (r.text.find("pictures refused") != std::string::npos) {
      ++lines;
      EXPECT_EQ(r.text, "pictures refused: the stream is yuv420p10le (10-bit), the decoder converts yuv420p (8-bit)");
      EXPECT_EQ(r.function, "H264Decode");
    }
  EXPECT_EQ(lines, 1u);
}

// MPEG-2 without B-frames: with the sequence header's low-delay bit every
// packet gives its picture; without it the header allows B-pictures, and the
// first picture comes out with the second packet, each one a packet late.
TEST(VideoDecDelay, Mpeg2WithoutBFramesHeldOnlyWithoutTheLowDelayBit) {
  for (bool lowDelay : {true, false}) {
    const fs::path es = DataDir() / (std::string("mpeg2_320x240_b0_n6_") + (lowDelay ? "lowdelay" : "plain") + ".es");
    if (!fs::exists(es))
      ASSERT_EQ(::Run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6 -c:v mpeg2video"
                    " -q:v 2 -g 6 -bf 0" + std::string(lowDelay ? " -flags +low_delay" : "") + " -f mpeg2video '" +
                    es.string() + ".part' && mv '" + es.string() + ".part' '" + es.string() + "'"),
                0);
    const std::vector<Bytes> packets = Demux(es);
    ASSERT_EQ(packets.size(), 6u);
    MpegCodec codec;
    OutBuf out(Stride(320, 4) * 240);
    int held = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      Bytes copy = packets[i];
      if (codec.Mpeg2Decode(copy.data(), int(copy.size()), 320, 240, 4, out.ptr()) != 0) ++held;
    }
    EXPECT_EQ(held, lowDelay ? 0 : 1) << (lowDelay ? "low delay" : "no low-delay bit");
  }
}

// Index of the reference frame the picture equals, or -1.
int MatchingFrame(const Stream& s, const OutBuf& out, int w, int h, int bpp) {
  const size_t stride = Stride(w, bpp), refStride = size_t(s.width) * bpp, rowBytes = size_t(w) * bpp;
  for (size_t k = 0; k < s.packets.size(); ++k) {
    const uint8_t* ref = s.Ref(bpp, int(k));
    int y = 0;
    while (y < h && std::memcmp(out.bytes.data() + y * stride, ref + y * refStride, rowBytes) == 0) ++y;
    if (y == h) return int(k);
  }
  return -1;
}

// Streams with B-frames: packets that complete no picture before the first
// one leave the caller's buffer untouched; then the stream's frames come out
// in display order, none twice. All three codecs hold pictures back for
// reordering.
TEST(VideoDecDelay, BFrameStreams) {
  for (Codec cd : {Codec::Mpeg2, Codec::H264, Codec::Hevc}) {
    const StreamRecipe sp{cd, 1366, 768, false, 2};
    SCOPED_TRACE(sp.Name());
    const Stream& s = GetStream(sp);
    MpegCodec codec;
    OutBuf out(Stride(1366, 3) * 767);
    int held = 0;
    std::vector<bool> seen(s.packets.size());
    for (size_t i = 0; i < s.packets.size(); ++i) {
      out.Mark();
      const int rc = Decode(codec, cd, s.packets[i], 1366, 767, 3, out);
      if (rc == -1) {
        EXPECT_EQ(size_t(held), i) << "no picture after the first one, packet " << i;
        EXPECT_TRUE(out.Untouched()) << "packet " << i;
        ++held;
        continue;
      }
      ASSERT_EQ(rc, 0);
      const int k = MatchingFrame(s, out, 1366, 767, 3);
      ASSERT_GE(k, 0) << "packet " << i;
      EXPECT_FALSE(seen[size_t(k)]) << "frame " << k << " twice";
      seen[size_t(k)] = true;
      EXPECT_EQ(k, int(i) - held) << "packet " << i;
      EXPECT_TRUE(out.TailUntouched());
    }
    EXPECT_GT(held, 0);
  }
}

// Once a picture exists, a packet that completes none hands out the last
// picture again: here a stream with B-frames follows one without, at the
// same size, so its first pictures are held back for reordering. 640 x 360
// BGRA is converted straight into the caller's buffer, 1366 x 768 through the
// decoder's own picture.
TEST(VideoDecDelay, PacketWithoutPictureRepeatsLastOne) {
  for (const auto& [w, h] : {std::pair{1366, 768}, std::pair{640, 360}}) {
    SCOPED_TRACE(std::to_string(w));
    const Stream& plain = GetStream(w, h);
    const Stream& bf = GetStream(StreamRecipe{Codec::H264, w, h, false, 2});
    MpegCodec codec;
    OutBuf out(Stride(w, 4) * h);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(DecodeH264(codec, plain.packets[i], w, h, 4, out), 0);
    int repeats = 0;
    for (size_t i = 0; i < bf.packets.size(); ++i) {
      out.Mark();
      ASSERT_EQ(DecodeH264(codec, bf.packets[i], w, h, 4, out), 0) << "packet " << i;
      EXPECT_TRUE(out.TailUntouched());
      if (MatchingFrame(plain, out, w, h, 4) == 4) {
        EXPECT_EQ(size_t(repeats), i);
        ++repeats;
      } else {
        EXPECT_GE(MatchingFrame(bf, out, w, h, 4), 0) << "packet " << i;
      }
    }
    EXPECT_GT(repeats, 0);
  }
}

// A change of pixel layout rebuilds the H.264 decoder (a 4:4:4 stream comes
// out right) and leaves MPEG-2 alone (its next P frame still finds its
// reference); a change of size rebuilds too.
TEST(VideoDec, PixelLayoutAndSizeChanges) {
  const Stream& m2 = GetStream(Plain(Codec::Mpeg2, 1366, 768));
  const Stream& h420 = GetStream(1366, 768);
  const Stream& h444 = GetStream(StreamRecipe{Codec::H264, 1366, 767, true});
  const Stream& small = GetStream(640, 360);
  MpegCodec codec;
  OutBuf out(Stride(1366, 4) * 768);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Decode(codec, Codec::Mpeg2, m2.packets[i], 1366, 767, 3, out), 0);
    ASSERT_EQ(Decode(codec, Codec::H264, h420.packets[i], 1366, 767, 3, out), 0);
    EXPECT_EQ(MatchingFrame(h420, out, 1366, 767, 3), i);
  }
  codec.SetStreamDecodePixFmt(STREAM_PIXFMT_YUV444);
  ASSERT_EQ(Decode(codec, Codec::Mpeg2, m2.packets[3], 1366, 767, 3, out), 0);
  EXPECT_EQ(MatchingFrame(m2, out, 1366, 767, 3), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Decode(codec, Codec::H264, h444.packets[i], 1366, 767, 3, out), 0);
    EXPECT_EQ(MatchingFrame(h444, out, 1366, 767, 3), i);
  }
  codec.SetStreamDecodePixFmt(STREAM_PIXFMT_YUV420);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Decode(codec, Codec::H264, small.packets[i], 640, 360, 4, out), 0);
    EXPECT_EQ(MatchingFrame(small, out, 640, 360, 4), i);
  }
  ASSERT_EQ(Decode(codec, Codec::Mpeg2, m2.packets[4], 1366, 767, 3, out), 0);
  EXPECT_EQ(MatchingFrame(m2, out, 1366, 767, 3), 4);
}

// The facade is exported under its C++ names; the per-codec class is not.
TEST(VideoDec, ExportsFacadeOnly) {
  void* lib = dlopen(KRX_VIDEODEC_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* sym : {"_ZN9MpegCodecC1Ev", "_ZN9MpegCodecD1Ev", "_ZN9MpegCodec11Mpeg2DecodeEPhiiiiRS0_",
                          "_ZN9MpegCodec10H264DecodeEPhiiiiRS0_", "_ZN9MpegCodec10H265DecodeEPhiiiiRS0_",
                          "_ZN9MpegCodec21SetStreamDecodePixFmtE18STREAM_PIXFMT_TYPE",
                          "_ZN9MpegCodec14ExceptionColseEv"})
    EXPECT_NE(dlsym(lib, sym), nullptr) << sym;
  EXPECT_EQ(dlsym(lib, "_ZN12Mpeg2OVCodec10InitDecodeEv"), nullptr);
  dlclose(lib);
}

// ---------------------------------------------------------------------------
// Streams as a desktop server may send them, against the library's default
// decode judged by the ffmpeg program's framemd5: every picture handed out is
// the reference's next one, in display order.

enum class Shape { OneSlice, FourSlices, BFrames, LongGop, IntraRefresh };

struct TableRecipe {
  Codec codec;
  Shape shape;
  std::string Name() const {
    static const char* const shapes[] = {"one_slice", "four_slices", "bframes", "gop300", "intra_refresh"};
    const char* c = codec == Codec::Mpeg2 ? "mpeg2" : codec == Codec::H264 ? "h264" : "hevc";
    return std::string(c) + "_" + shapes[int(shape)];
  }
  int Frames() const { return shape == Shape::LongGop || shape == Shape::IntraRefresh ? 300 : 60; }
  std::string Encoder() const {
    const bool b = shape == Shape::BFrames;
    const int gop = shape == Shape::LongGop ? 300 : shape == Shape::IntraRefresh ? 100 : 30;
    const int slices = shape == Shape::OneSlice ? 1 : 4;
    const std::string g = std::to_string(gop);
    switch (codec) {
      case Codec::Mpeg2:  // every MPEG-2 picture has a slice per macroblock row
        return " -c:v mpeg2video -q:v 3 -g " + g + (b ? " -bf 2" : " -bf 0 -flags +low_delay") + " -f mpeg2video ";
      case Codec::H264:
        return " -c:v libx264 -preset superfast -g " + g + " -keyint_min " + g + " -sc_threshold 0 -bf " +
               (b ? "2 -x264-params b-adapt=0:" : "0 -x264-params ") + "slices=" + std::to_string(slices) +
               (shape == Shape::IntraRefresh ? ":intra-refresh=1" : "") + " -f h264 ";
      case Codec::Hevc:
        return " -c:v libx265 -preset ultrafast -x265-params keyint=" + g + ":min-keyint=" + g +
               ":scenecut=0:bframes=" + (b ? "2:b-adapt=0" : "0") + ":slices=" + std::to_string(slices) +
               (shape == Shape::IntraRefresh ? ":intra-refresh=1" : "") + ":log-level=none -f hevc ";
    }
    return {};
  }
};

constexpr int kTableW = 640, kTableH = 360;

std::pair<std::string, std::string> TableCommands(const TableRecipe& r) {
  const std::string enc = "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(kTableW) + "x" +
                          std::to_string(kTableH) + ":rate=25 -frames:v " + std::to_string(r.Frames()) +
                          " -pix_fmt yuv420p" + r.Encoder() + "@ES@";
  const std::string ref = "ffmpeg -nostdin -y -i @ES@ -sws_flags fast_bilinear -pix_fmt bgra -f framemd5 @ES@.md5";
  return {enc, ref};
}

fs::path TableBase(const TableRecipe& r) {
  const auto [enc, ref] = TableCommands(r);
  char tag[20];
  std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(enc + "|" + ref));
  return DataDir() / ("table_" + r.Name() + "_" + tag);
}

// Made in a folder of this process's own and moved in, the stream last.
bool MakeTableFiles(const TableRecipe& r) {
  const fs::path base = TableBase(r);
  std::error_code ec;
  if (fs::exists(base.string() + ".es", ec)) return true;
  const fs::path tmpDir = DataDir() / (".making_" + std::to_string(getpid()) + "_" + r.Name());
  fs::create_directories(tmpDir, ec);
  const fs::path tmp = tmpDir / base.filename();
  const auto [enc, ref] = TableCommands(r);
  bool ok = Run(Fill(enc, tmp)) == 0 && Run(Fill(ref, tmp)) == 0;
  for (const char* ext : {".es.md5", ".es"}) {
    if (!ok) break;
    fs::rename(tmp.string() + ext, base.string() + ext, ec);
    ok = !ec;
  }
  fs::remove_all(tmpDir, ec);
  return ok;
}

// The hashes of framemd5's lines, in its order.
std::vector<std::string> ReadFrameMd5(const fs::path& file) {
  std::vector<std::string> out;
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
    const size_t comma = l.rfind(',');
    if (comma != std::string::npos) out.push_back(l.substr(l.find_first_not_of(' ', comma + 1)));
  }
  std::fclose(f);
  return out;
}

std::string Md5(const uint8_t* p, size_t n) {
  uint8_t d[16];
  av_md5_sum(d, p, n);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

class VideoDecTable : public ::testing::TestWithParam<TableRecipe> {};

// The decoder holds back no more pictures than the stream reorders (none
// without B-frames); after that each packet hands out the reference's next
// picture. The pictures still held at the end of the stream and the ones out
// make up the reference's count.
TEST_P(VideoDecTable, EqualsDefaultDecodeInDisplayOrder) {
  const TableRecipe r = GetParam();
  ASSERT_TRUE(MakeTableFiles(r)) << Fill(TableCommands(r).first, TableBase(r));
  const fs::path base = TableBase(r);
  const std::vector<Bytes> packets = Demux(base.string() + ".es");
  const std::vector<std::string> ref = ReadFrameMd5(base.string() + ".es.md5");
  ASSERT_EQ(ref.size(), size_t(r.Frames()));
  ASSERT_EQ(packets.size(), ref.size());
  MpegCodec codec;
  OutBuf out(size_t(kTableW) * 4 * kTableH);
  size_t held = 0, shown = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const int rc = Decode(codec, r.codec, packets[i], kTableW, kTableH, 4, out);
    if (rc == -1 && shown == 0) {
      ++held;
      continue;
    }
    ASSERT_EQ(rc, 0) << "packet " << i;
    ASSERT_LT(shown, ref.size());
    ASSERT_EQ(Md5(out.bytes.data(), out.size), ref[shown]) << "packet " << i << ", picture " << shown;
    ++shown;
  }
  if (r.shape == Shape::BFrames) {
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, 2u);
  } else {
    EXPECT_EQ(held, 0u);
  }
  EXPECT_EQ(shown + held, ref.size());
}

std::vector<TableRecipe> TableRecipes() {
  std::vector<TableRecipe> all;
  for (Codec c : {Codec::Mpeg2, Codec::H264, Codec::Hevc})
    for (Shape s : {Shape::OneSlice, Shape::FourSlices, Shape::BFrames, Shape::LongGop, Shape::IntraRefresh})
      if (c != Codec::Mpeg2 || s == Shape::OneSlice || s == Shape::BFrames || s == Shape::LongGop)
        all.push_back({c, s});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoDecTable, ::testing::ValuesIn(TableRecipes()),
                         [](const auto& info) { return info.param.Name(); });

// Every stream the cases read, made before they run: the build's test list
// starts this program once per stream with KRX_VIDEODEC_MAKE=<part>/<i>/<n>,
// and the program then makes stream i of the part's n and exits before any
// case runs; a case whose stream is missing makes it itself. A part whose
// count differs from the list's is refused, so no stream is left to the cases.
std::vector<std::function<bool()>> PartStreams(Codec c, bool large) {
  std::vector<StreamRecipe> all;
  if (large) {
    all.push_back(Plain(c, 1920, 1080));
    all.push_back(StreamRecipe{c, 1366, 767, true});
  } else {
    all.push_back(Plain(c, 1366, 768));
    all.push_back(StreamRecipe{c, 1366, 768, false, 2});
    if (c == Codec::H264) {
      all.push_back(Plain(c, 640, 360));
      all.push_back(StreamRecipe{c, 640, 360, false, 2});
    }
  }
  std::vector<std::function<bool()>> out;
  for (const StreamRecipe& sp : all)
    out.push_back([sp] {
      if (MakeStreamFiles(sp)) return true;
      std::fprintf(stderr, "videodec_test: cannot make %s\n", sp.Name().c_str());
      return false;
    });
  return out;
}

std::vector<std::function<bool()>> TableStreams() {
  std::vector<std::function<bool()>> out;
  for (const TableRecipe& r : TableRecipes())
    out.push_back([r] {
      if (MakeTableFiles(r)) return true;
      std::fprintf(stderr, "videodec_test: cannot make %s\n", r.Name().c_str());
      return false;
    });
  return out;
}

[[maybe_unused]] const bool g_streamPartMade = [] {
  const char* request = std::getenv("KRX_VIDEODEC_MAKE");
  if (request == nullptr) return false;
  const std::map<std::string, std::function<std::vector<std::function<bool()>>()>> sets = {
      {"Mpeg2", [] { return PartStreams(Codec::Mpeg2, false); }},
      {"H264", [] { return PartStreams(Codec::H264, false); }},
      {"H264Large", [] { return PartStreams(Codec::H264, true); }},
      {"Hevc", [] { return PartStreams(Codec::Hevc, false); }},
      {"HevcLarge", [] { return PartStreams(Codec::Hevc, true); }},
      {"Table", TableStreams},
  };
  char setName[32] = {};
  unsigned index = 0, count = 0;
  char extra = 0;
  auto it = sets.end();
  if (std::sscanf(request, "%31[A-Za-z0-9]/%u/%u%c", setName, &index, &count, &extra) == 3) it = sets.find(setName);
  if (it == sets.end()) {
    std::fprintf(stderr, "videodec_test: KRX_VIDEODEC_MAKE=%s is no <set>/<i>/<n> of the streams\n", request);
    std::exit(2);
  }
  const auto streams = it->second();
  if (streams.size() != count || index >= count) {
    std::fprintf(stderr, "videodec_test: set %s has %zu streams, not %u (or %u is past them)\n", setName,
                 streams.size(), count, index);
    std::exit(2);
  }
  std::exit(streams[index]() ? 0 : 1);
}();

}  // namespace
