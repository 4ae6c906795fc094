// Shared by the frame analysis benchmarks: libavcodec's parser as the anchor,
// and the per-NAL cost counter.
#ifndef BENCH_FRAME_ANALYSIS_LAVC_PARSER_H
#define BENCH_FRAME_ANALYSIS_LAVC_PARSER_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace fabench {

// Pairs one libavcodec parser with its codec context for the length of a benchmark, and turns a
// measured duration into a cost per NAL.
struct Lavc {
  AVCodecParserContext* parser;
  AVCodecContext* ctx;
  explicit Lavc(AVCodecID id) {
    parser = av_parser_init(id);
    // Each buffer is declared a whole frame, so the parser does not hold data back to look for a
    // frame boundary.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    ctx = avcodec_alloc_context3(nullptr);
  }
  ~Lavc() {
    av_parser_close(parser);
    avcodec_free_context(&ctx);
  }
  int Parse(const std::vector<uint8_t>& unit, std::vector<uint8_t>& work, int64_t ts) {
    work.assign(unit.begin(), unit.end());
    uint8_t* o = nullptr;
    int osz = 0;
    return av_parser_parse2(parser, ctx, &o, &osz, work.data(), static_cast<int>(work.size()), ts, ts, 0);
  }
};

inline void SetNsPerNal(benchmark::State& state, std::chrono::steady_clock::duration d, int64_t nals) {
  // With no NALs counted, the counter reads 0 instead of dividing by zero.
  state.counters["ns_per_nal"] =
      nals ? static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / nals : 0;
}

}  // namespace fabench

#endif
