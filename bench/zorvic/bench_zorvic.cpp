// The checked copy, move, fill, string copy and formatted print against the
// C library's, side by side, with a ratio table at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zorvic.h"

namespace {

constexpr size_t kMax = 64 * 1024;

// The 64 spare bytes leave room for the memmove pair, which writes from dst + 1: at the largest
// size, 65536, the last byte written has index 65536, one past what kMax alone would hold.
struct Buffers {
  std::vector<char> src, dst;
  Buffers() : src(kMax + 64, 'a'), dst(kMax + 64, 0) {}
};
// Built on first use and shared by the benchmarks, so dst keeps whatever the previous one left in
// it. No benchmark may rely on its contents.
Buffers& B() {
  static Buffers b;
  return b;
}

void SetBytes(benchmark::State& st) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_memcpy(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  const char* s = B().src.data();
  for (auto _ : st) {
    // DoNotOptimize keeps the result in use and ClobberMemory makes the compiler assume the
    // written bytes are read, so the copy cannot be removed as a dead store.
    benchmark::DoNotOptimize(memcpy(d, s, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memcpy_s(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  const char* s = B().src.data();
  for (auto _ : st) {
    // The capacity is exactly n, so the bound check has to pass without any slack.
    benchmark::DoNotOptimize(memcpy_s(d, n, s, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memcpy_sOptAsm(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  const char* s = B().src.data();
  for (auto _ : st) {
    benchmark::DoNotOptimize(memcpy_sOptAsm(d, n, s, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memmove(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  for (auto _ : st) {
    // From n = 2 up the ranges overlap with the destination one byte above the source, so a plain
    // forward byte copy would overwrite bytes before reading them.
    benchmark::DoNotOptimize(memmove(d + 1, d, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memmove_s(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  for (auto _ : st) {
    // The capacity counts from d + 1, not from d. The one-byte shift must match BM_memmove for the
    // ratio to compare equal work.
    benchmark::DoNotOptimize(memmove_s(d + 1, n, d, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memset(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  for (auto _ : st) {
    benchmark::DoNotOptimize(memset(d, 0x41, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memset_s(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  for (auto _ : st) {
    benchmark::DoNotOptimize(memset_s(d, n, 0x41, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_memset_sOptAsm(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  char* d = B().dst.data();
  for (auto _ : st) {
    benchmark::DoNotOptimize(memset_sOptAsm(d, n, 0x41, n));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

// The source string's length plus its terminator is the size.
std::vector<char> StringOf(size_t n) {
  // n must be at least 1, because the terminator goes to index n - 1. With n = 8 the string is
  // seven characters and the terminator; with n = 1 it is empty.
  std::vector<char> s(n, 'b');
  s[n - 1] = '\0';
  return s;
}

void BM_strcpy(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  std::vector<char> s = StringOf(n);
  char* d = B().dst.data();
  for (auto _ : st) {
    benchmark::DoNotOptimize(strcpy(d, s.data()));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_strcpy_s(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  std::vector<char> s = StringOf(n);
  char* d = B().dst.data();
  for (auto _ : st) {
    benchmark::DoNotOptimize(strcpy_s(d, n, s.data()));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_snprintf(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  std::vector<char> s = StringOf(n);
  char* d = B().dst.data();
  for (auto _ : st) {
    // The n - 1 characters and the terminator just fill the capacity, so the whole string is
    // formatted and nothing is cut off.
    benchmark::DoNotOptimize(snprintf(d, n, "%s", s.data()));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

void BM_snprintf_s(benchmark::State& st) {
  size_t n = static_cast<size_t>(st.range(0));
  std::vector<char> s = StringOf(n);
  char* d = B().dst.data();
  for (auto _ : st) {
    // The extra argument limits the characters without the terminator, so n - 1 admits the full
    // string; at n = 1 it is 0 and the string is empty too.
    benchmark::DoNotOptimize(snprintf_s(d, n, n - 1, "%s", s.data()));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

// A log-like line: the mix every logging call formats.
void BM_snprintf_logline(benchmark::State& st) {
  // The line has a fixed length, so there is no size argument and no byte rate, and the
  // benchmark's name gets no size suffix.
  char d[512];
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(d, sizeof d, "[%s:%d][%s]%s %x %.2f", "HModBus.cpp", 412, "HWriteMsg",
                                      "send message", 0x2d85, 1.5));
    benchmark::ClobberMemory();
  }
}

void BM_snprintf_s_logline(benchmark::State& st) {
  char d[512];
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf_s(d, sizeof d, sizeof d - 1, "[%s:%d][%s]%s %x %.2f", "HModBus.cpp", 412,
                                        "HWriteMsg", "send message", 0x2d85, 1.5));
    benchmark::ClobberMemory();
  }
}

// Each Arg adds a run with the size in its name, such as BM_memcpy/64. Finalize lists the same
// sizes as text: a size added only here is timed but gets no column in the table. Sizes above kMax
// need larger buffers.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1, 8, 16, 64, 256, 4096, 65536}) b->Arg(n);
}

// The registered name is the function's name, and Finalize builds its lookup keys from it, so a
// renamed benchmark shows as "-" until the pairs table follows.
BENCHMARK(BM_memcpy)->Apply(Sizes);
BENCHMARK(BM_memcpy_s)->Apply(Sizes);
BENCHMARK(BM_memcpy_sOptAsm)->Apply(Sizes);
BENCHMARK(BM_memmove)->Apply(Sizes);
BENCHMARK(BM_memmove_s)->Apply(Sizes);
BENCHMARK(BM_memset)->Apply(Sizes);
BENCHMARK(BM_memset_s)->Apply(Sizes);
BENCHMARK(BM_memset_sOptAsm)->Apply(Sizes);
BENCHMARK(BM_strcpy)->Apply(Sizes);
BENCHMARK(BM_strcpy_s)->Apply(Sizes);
BENCHMARK(BM_snprintf)->Apply(Sizes);
BENCHMARK(BM_snprintf_s)->Apply(Sizes);
BENCHMARK(BM_snprintf_logline);
BENCHMARK(BM_snprintf_s_logline);

// Console output plus, at the end, each checked function's time over the C library's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark, else its one run.
    for (const auto& r : runs) {
      std::string name = r.run_name.str();
      // run_name leaves out the aggregate suffix, so the repetitions and their median share one
      // key. Single runs overwrite each other until the median arrives, and median_ then keeps
      // later single runs from replacing it.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        median_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !median_[name]) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"memcpy_s", "memcpy"}, {"memcpy_sOptAsm", "memcpy"}, {"memmove_s", "memmove"},
        {"memset_s", "memset"}, {"memset_sOptAsm", "memset"}, {"strcpy_s", "strcpy"},
        {"snprintf_s", "snprintf"}};
    const char* const sizes[] = {"1", "8", "16", "64", "256", "4096", "65536"};
    printf("\nchecked / C library (real time ratio; ns difference)\n%-16s", "function");
    for (const char* s : sizes) printf("%16s", s);
    printf("\n");
    for (const auto& p : pairs) {
      printf("%-16s", p.first);
      for (const char* s : sizes) {
        auto a = times_.find(std::string("BM_") + p.first + "/" + s);
        auto b = times_.find(std::string("BM_") + p.second + "/" + s);
        // A benchmark left out by a filter has no entry, and a zero time cannot be divided by;
        // both print "-" so the columns stay aligned.
        if (a == times_.end() || b == times_.end() || b->second <= 0) {
          printf("%16s", "-");
          continue;
        }
        char cell[32];
        // With 6.0 for the checked function and 4.0 for the C library the cell reads "1.50
        // (+2.0)". The times are in the benchmark's unit, nanoseconds unless one is set.
        snprintf(cell, sizeof cell, "%.2f (%+.1f)", a->second / b->second, a->second - b->second);
        printf("%16s", cell);
      }
      printf("\n");
    }
    auto a = times_.find("BM_snprintf_s_logline");
    auto b = times_.find("BM_snprintf_logline");
    if (a != times_.end() && b != times_.end() && b->second > 0)
      printf("%-16s%16.2f\n", "log line", a->second / b->second);
  }

private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the library's own flags out of argv, so whatever is left is a
  // mistyped option and ends the program before anything is timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
