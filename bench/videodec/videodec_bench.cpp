// Decode plus conversion per frame through MpegCodec, beside libavcodec and
// libswscale called directly with the same options (the floor for any
// wrapper of them) and the ffmpeg program on the same stream.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "MpegCodec.h"
#include "PaddedPacket.h"

namespace fs = std::filesystem;

namespace {

// Compares the time per frame of several ways to decode the same generated streams. main registers
// the rows; GetStream encodes a stream when a row first asks for it and keeps its packets in
// memory, so the in-process benchmarks read no file while timed. The benchmarks publish a "frames"
// counter, by which RatioReporter divides the run time. Finalize then finds a row's anchor by
// exchanging the prefix of its name, for example "Ours/" for "Lavc/", so the names built by Row
// and main are part of the logic and must change together with the reporter.
constexpr int kFrames = 60;

// Names one combination to measure. Name() gives for example "h264/1080p/420/bgra" and
// StreamName() "h264_1080p_420": the output format is left out of the second, so the bgra and
// bgr24 rows share one stream.
struct Row {
  std::string codec;   // h264 | hevc
  std::string size;    // 1080p | 2160p
  bool yuv444 = false;
  int bpp = 4;
  int Width() const { return size == "2160p" ? 3840 : 1920; }
  int Height() const { return size == "2160p" ? 2160 : 1080; }
  std::string StreamName() const { return codec + "_" + size + (yuv444 ? "_444" : "_420"); }
  std::string Name() const {
    return codec + "/" + size + (yuv444 ? "/444/" : "/420/") + (bpp == 3 ? "bgr24" : "bgra");
  }
};

fs::path WorkDir() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/videodec_bench.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return fs::path(d ? d : "/tmp");
  }();
  return dir;
}

struct Stream {
  fs::path file;
  std::vector<std::vector<uint8_t>> packets;
};

// Made by the ffmpeg program on first use; only the streams the selected rows need.
const Stream* GetStream(const Row& r) {
  // Failures are cached as well: an entry without packets yields nullptr and ffmpeg is not started
  // again for it. Map nodes do not move, so the returned pointers stay valid while other streams
  // are added.
  static std::map<std::string, Stream> cache;
  auto it = cache.find(r.StreamName());
  if (it != cache.end()) return it->second.packets.empty() ? nullptr : &it->second;
  Stream s;
  s.file = WorkDir() / (r.StreamName() + (r.codec == "h264" ? ".h264" : ".hevc"));
  // Without B-frames the pictures leave the decoder in the order in which their packets went in,
  // which suits the loops that send a packet and fetch at most one picture. A key frame interval
  // of 30 puts two into the 60 frames.
  const std::string enc =
      r.codec == "h264"
          ? " -c:v libx264 -preset ultrafast -bf 0 -g 30 -f h264 "
          : " -c:v libx265 -preset ultrafast -x265-params keyint=30:bframes=0:log-level=none -f hevc ";
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=" +
                          std::to_string(r.Width()) + "x" + std::to_string(r.Height()) + ":rate=30 -frames:v " +
                          std::to_string(kFrames) + (r.yuv444 ? " -pix_fmt yuv444p" : " -pix_fmt yuv420p") + enc +
                          s.file.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, s.file.c_str(), nullptr, nullptr) == 0) {
      avformat_find_stream_info(fmt, nullptr);
      AVPacket* pkt = av_packet_alloc();
      while (av_read_frame(fmt, pkt) >= 0) {
        // The bytes are copied because the unref on the next line releases the packet's data.
        s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      avformat_close_input(&fmt);
    }
  }
  auto& slot = cache.emplace(r.StreamName(), std::move(s)).first->second;
  return slot.packets.empty() ? nullptr : &slot;
}

// CPU time of the whole process (the decoder's threads included), seconds.
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Minor page faults of the whole process: fresh memory touched (a buffer
// allocated per frame shows here), the ffmpeg program's children not included.
double ProcessFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_minflt);
}

// One iteration is the whole stream: its frame count goes with the row, and
// the process's CPU time and page faults per frame since `cpuStart` and
// `faultStart`.
void PerFrame(benchmark::State& st, size_t frames, double cpuStart = -1, double faultStart = -1) {
  st.counters["frames"] = double(frames);
  // The default of -1 means the caller took no baseline, and the counter is then left out. Three
  // passes over 60 packets using 0.9 s of CPU time give 5 ms per frame.
  if (cpuStart >= 0 && st.iterations() > 0)
    st.counters["proc_cpu_ms"] = (ProcessCpu() - cpuStart) * 1e3 / (double(st.iterations()) * double(frames));
  if (faultStart >= 0 && st.iterations() > 0)
    st.counters["faults"] = (ProcessFaults() - faultStart) / (double(st.iterations()) * double(frames));
  // kIsRate has the library divide this total by the elapsed time.
  st.counters["fps"] = benchmark::Counter(double(st.iterations()) * double(frames), benchmark::Counter::kIsRate);
}

// Rounds a row up to a multiple of 4 bytes: 5763 would become 5764. The widths used here already
// fit, 1920 * 3 being 5760.
size_t Stride(const Row& r) { return (static_cast<size_t>(r.Width()) * r.bpp + 3) & ~size_t(3); }

// Slack past the picture: the scaler's vector code may write whole blocks.
std::vector<unsigned char> OutBuffer(const Row& r) { return std::vector<unsigned char>(Stride(r) * r.Height() + 4096); }

void BM_Ours(benchmark::State& st, Row r) {
  const Stream* s = GetStream(r);
  if (!s) return st.SkipWithError("stream not made");
  MpegCodec codec;
  // Set before the first decode, since the warm-up pass below already sets up the decoder.
  if (r.yuv444) codec.SetStreamDecodePixFmt(STREAM_PIXFMT_YUV444);
  auto buf = OutBuffer(r);
  auto pkts = s->packets;  // the facade takes non-const data
  auto pass = [&] {
    for (auto& p : pkts) {
      // The pointer is set again for each packet, so whatever a decode call does to its argument,
      // the next picture starts at the front of the buffer.
      unsigned char* out = buf.data();
      const int rc = r.codec == "h264"
                         ? codec.H264Decode(p.data(), int(p.size()), r.Width(), r.Height(), r.bpp, out)
                         : codec.H265Decode(p.data(), int(p.size()), r.Width(), r.Height(), r.bpp, out);
      if (rc != 0) return false;
      benchmark::DoNotOptimize(buf.data());
    }
    return true;
  };
  // Set-up (decoder, scaler, buffers) happens on the first picture: one pass
  // before timing, as the anchor opens its decoder before timing.
  if (!pass()) return st.SkipWithError("decode failed");
  // Baselines are taken after the warm-up pass, so the CPU time and page faults of setting up do
  // not count towards the frames.
  const double cpu = ProcessCpu(), faults = ProcessFaults();
  for (auto _ : st) {
    if (!pass()) return st.SkipWithError("decode failed");
  }
  PerFrame(st, pkts.size(), cpu, faults);
}

// The same decoder options, threads and scaler flags as the library, the
// picture converted straight into the caller's buffer.
void BM_Lavc(benchmark::State& st, Row r) {
  const Stream* s = GetStream(r);
  if (!s) return st.SkipWithError("stream not made");
  const AVCodec* dec = avcodec_find_decoder(r.codec == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  // Two slice threads split the work within a picture, so 4:2:0 gets no added frame delay. 4:4:4
  // runs on one thread, and that is also the case in which the FAST flag is set.
  ctx->thread_count = r.yuv444 ? 1 : 2;
  ctx->thread_type = r.yuv444 ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
  if (ctx->thread_count == 1) ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  if (avcodec_open2(ctx, dec, nullptr) < 0) return st.SkipWithError("open failed");
  const AVPixelFormat src = r.yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  // Source and target sizes are equal, so the scaler changes the pixel format and not the picture
  // size.
  SwsContext* sws = sws_getContext(r.Width(), r.Height(), src, r.Width(), r.Height(),
                                   r.bpp == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA,
                                   r.yuv444 ? SWS_BICUBIC : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Padded, reference-counted packets: the decoder takes a reference instead
  // of copying each one.
  std::vector<AVBufferRef*> padded;
  for (const auto& p : s->packets) {
    // The decoder may read past the end of the data, so the extra bytes must exist and be zero;
    // av_buffer_allocz clears them.
    AVBufferRef* b = av_buffer_allocz(p.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!b) return st.SkipWithError("no memory");
    std::copy(p.begin(), p.end(), b->data);
    padded.push_back(b);
  }
  auto buf = OutBuffer(r);
  // Packed BGR output has a single plane, so the other three entries stay empty.
  uint8_t* dst[4] = {buf.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(Stride(r)), 0, 0, 0};
  bool failed = false;
  auto pass = [&] {
    for (size_t k = 0; k < padded.size() && !failed; ++k) {
      // Each send gets a reference of its own, dropped by av_packet_unref below. The one in padded
      // remains, so the same buffers serve all the passes.
      pkt->buf = av_buffer_ref(padded[k]);
      pkt->data = padded[k]->data;
      pkt->size = int(s->packets[k].size());
      if (!pkt->buf || avcodec_send_packet(ctx, pkt) < 0) {
        st.SkipWithError("send failed");
        failed = true;
      } else if (avcodec_receive_frame(ctx, frame) == 0) {
        // Reached when the decoder has a picture ready. Any other answer from
        // avcodec_receive_frame, such as no picture yet, goes by without marking the pass as
        // failed.
        sws_scale(sws, frame->data, frame->linesize, 0, r.Height(), dst, dstStride);
        av_frame_unref(frame);
      }
      av_packet_unref(pkt);
      benchmark::DoNotOptimize(buf.data());
    }
  };
  pass();  // the decoder's frame pool filled before timing, as for the library
  const double cpu = ProcessCpu(), faults = ProcessFaults();
  for (auto _ : st) {
    if (failed) break;
    pass();
  }
  PerFrame(st, padded.size(), cpu, faults);
  // Released after the last pass, because the passes take their references from these.
  for (AVBufferRef*& b : padded) av_buffer_unref(&b);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
}

// The padded packet copy alone, over the packets of the H.264 4:2:0 stream.
void BM_Copy(benchmark::State& st, Row r) {
  const Stream* s = GetStream(r);
  if (!s) return st.SkipWithError("stream not made");
  // One object serves all the packets, so whatever it keeps between calls to Fill is part of what
  // is measured.
  PaddedPacket pp;
  size_t bytes = 0;
  for (auto _ : st) {
    for (const auto& p : s->packets) {
      bool copied = true;
      pp.Fill(p.data(), int(p.size()), copied);
      benchmark::DoNotOptimize(pp.Data());
      bytes += p.size();
    }
  }
  // bytes has grown over all the iterations, so it is not multiplied by their number.
  st.SetBytesProcessed(int64_t(bytes));
  // Without baselines this row gets no CPU or fault counters, and the reporter shows "-" in its
  // CPU columns.
  PerFrame(st, s->packets.size());
}

// The ffmpeg program once on the same stream: its own time per frame.
void BM_Cli(benchmark::State& st, Row r) {
  const Stream* s = GetStream(r);
  if (!s) return st.SkipWithError("stream not made");
  for (auto _ : st) {
    // ffmpeg writes its benchmark line to stderr while popen reads stdout, hence the redirection.
    // The decoded pictures themselves go to /dev/null.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -threads 2 -thread_type slice -i " +
                            s->file.string() + " -pix_fmt bgra -f rawvideo -y /dev/null 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    double utime = -1, rtime = -1;
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
      double u, sy, rt;
      // The "s" after each %lf is the literal unit. A line with utime=1.200s and rtime=0.600s sets
      // the iteration time to 0.6 s, or 10 ms for each of 60 frames, and the user time per frame
      // to 20 ms.
      if (std::sscanf(line, "bench: utime=%lfs stime=%lfs rtime=%lfs", &u, &sy, &rt) == 3) {
        utime = u;
        rtime = rt;
      }
    }
    if (f) pclose(f);
    // Still -1 when ffmpeg did not start or printed no matching line.
    if (rtime <= 0) {
      st.SkipWithError("no benchmark line from ffmpeg");
      break;
    }
    // Uses ffmpeg's own wall time, which leaves out the start of the shell and the process; the
    // row is registered with UseManualTime for this.
    st.SetIterationTime(rtime);
    st.counters["utime_per_frame_ms"] = utime * 1000.0 / kFrames;
    st.counters["frames"] = kFrames;
  }
}

// Prints the normal console output while collecting one time per row, and adds the table of ratios
// at the end. Anchors may be reported before or after the rows that need them, so the ratios wait
// for Finalize.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the fastest one stands for the row (on a shared
    // machine it is the least disturbed), else its one run (seconds per frame).
    for (const auto& r : runs) {
      // The function name carries no suffix for repetitions or real time, so it equals the
      // registered name on which the anchor lookup depends.
      const std::string name = r.run_name.function_name;
      if (r.error_occurred || r.iterations <= 0) continue;
      auto f = r.counters.find("frames");
      const double frames = f != r.counters.end() && f->second.value > 0 ? f->second.value : 1.0;
      auto c = r.counters.find("proc_cpu_ms");
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        // Seconds per frame: 6 s over 10 iterations of 60 frames give 0.01. The display unit
        // chosen for a row plays no part.
        times_[name] = r.real_accumulated_time / double(r.iterations) / frames;
        // The library computes each counter's minimum by itself, so this value may stem from
        // another repetition than the fastest one.
        if (c != r.counters.end()) cpu_[name] = c->second.value;
        // Marks that the "min" aggregate is stored, after which plain runs of the same name are
        // ignored.
        median_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !median_[name]) {
        times_[name] = r.real_accumulated_time / double(r.iterations) / frames;
        if (c != r.counters.end()) cpu_[name] = c->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %10s %10s %7s %9s %7s  %s\n", "row", "ms/frame", "anchor", "ratio", "cpu ms", "ratio",
                "goal (on the wall-time ratio)");
    for (const auto& [name, t] : times_) {
      std::string anchor, goal;
      double limit = 0;
      // Must be tested before the plain "Ours/" prefix, which these names also match.
      // "Ours/copy/1080p" loses its first 10 characters and is set against
      // "Ours/h264/1080p/420/bgra", giving the copy's share of a whole decode.
      if (name.rfind("Ours/copy/", 0) == 0) {
        anchor = "Ours/h264/" + name.substr(10) + "/420/bgra";
        limit = 0.02;
        goal = "< 0.02";
      } else if (name.rfind("Ours/", 0) == 0) {
        anchor = "Lavc/" + name.substr(5);
        if (name == "Ours/h264/1080p/420/bgra" || name == "Ours/hevc/1080p/420/bgra") {
          limit = 1.15;
          goal = "<= 1.15";
        }
      } else if (name.rfind("Cli/", 0) == 0) {
        anchor = "Lavc/" + name.substr(4);
      } else {
        // Lavc rows end up here: they appear as anchors and get no line of their own.
        continue;
      }
      auto a = times_.find(anchor);
      // A filter may have left the anchor out; the row then shows its own time without a ratio.
      if (a == times_.end() || a->second <= 0) {
        std::printf("%-28s %10.3f %10s %7s\n", name.c_str(), t * 1e3, "-", "-");
        continue;
      }
      const double ratio = t / a->second;
      auto ca = cpu_.find(name), cb = cpu_.find(anchor);
      char cpu[32] = "-", cpuRatio[32] = "-";
      // Both sides need a CPU figure. The Cli and copy rows supply none, so their columns keep the
      // "-".
      if (ca != cpu_.end() && cb != cpu_.end() && cb->second > 0) {
        std::snprintf(cpu, sizeof cpu, "%.3f", ca->second);
        std::snprintf(cpuRatio, sizeof cpuRatio, "%.3f", ca->second / cb->second);
      }
      // A limit of 0 stands for a row without a goal and prints no verdict. With a limit of 1.15,
      // 11 ms against 10 ms gives 1.100 and "met".
      std::printf("%-28s %10.3f %10.3f %7.3f %9s %7s  %s%s\n", name.c_str(), t * 1e3, a->second * 1e3, ratio, cpu,
                  cpuRatio, goal.c_str(), limit > 0 ? (ratio <= limit ? " met" : " MISSED") : "");
    }
  }

private:
  // Wall time in seconds per frame, keyed by row name; Finalize multiplies by 1000 for display.
  std::map<std::string, double> times_;
  std::map<std::string, bool> median_;
  std::map<std::string, double> cpu_;  // process CPU ms per frame
};

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  for (const char* codec : {"h264", "hevc"})
    for (const char* size : {"1080p", "2160p"})
      for (bool yuv444 : {false, true})
        for (int bpp : {4, 3}) {
          // Two codecs, two sizes, two chroma formats and two pixel sizes make 16 rows, each
          // registered once for the library and once for the anchor.
          const Row r{codec, size, yuv444, bpp};
          for (auto [prefix, fn] : {std::pair{"Ours/", BM_Ours}, std::pair{"Lavc/", BM_Lavc}})
            benchmark::RegisterBenchmark((prefix + r.Name()).c_str(), fn, r)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Repetitions(5)
                ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
                ->ReportAggregatesOnly(true);
        }
  for (const char* size : {"1080p", "2160p"}) {
    // The copy depends on the packets alone, so the pixel size of 4 given here has no effect on
    // it.
    const Row r{"h264", size, false, 4};
    benchmark::RegisterBenchmark((std::string("Ours/copy/") + size).c_str(), BM_Copy, r)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const char* codec : {"h264", "hevc"})
    for (const char* size : {"1080p", "2160p"}) {
      // Limited to 4:2:0 with 4 bytes per pixel, matching the bgra output that BM_Cli requests, so
      // the anchor does the same conversion.
      const Row r{codec, size, false, 4};
      benchmark::RegisterBenchmark(("Cli/" + r.Name()).c_str(), BM_Cli, r)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(WorkDir(), ec);
  return 0;
}
