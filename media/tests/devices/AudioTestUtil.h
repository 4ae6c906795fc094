// Helpers of the audio tests: log capture, tones, aligned SNR and WAV files.
#ifndef AUDIO_TEST_UTIL_H
#define AUDIO_TEST_UTIL_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"

namespace audiotest {

// Collects HJournal records while it is alive. The sink lambda holds this, and the mutex member
// makes the class non-copyable, so the pointer stays right until the destructor removes the sink.
// Every access to the records takes the mutex, so a record may arrive on another thread while a
// test searches.
class LogCapture {
public:
  LogCapture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  // Takes no lock itself: Count does, and std::mutex must not be locked twice by one thread.
  bool Has(const std::string& text, const std::string& function = "") const {
    return Count(text, function) > 0;
  }
  // Counts records, not occurrences. The text may stand anywhere in the record, but a function
  // name must match in full; an empty one matches all.
  int Count(const std::string& text, const std::string& function = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& r : records_)
      if (r.text.find(text) != std::string::npos && (function.empty() || r.function == function)) ++n;
    return n;
  }
  std::vector<HJournalRecord> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

private:
  mutable std::mutex mu_;
  std::vector<HJournalRecord> records_;
};

// Interleaved samples, with channel c shifted by c radians so that swapped or merged channels show
// up in a comparison. Nothing is clamped, so amp must stay within 32767.
inline std::vector<int16_t> Sine(double hz, int rate, int channels, int frames, double amp, double phase = 0) {
  std::vector<int16_t> v(size_t(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[size_t(i) * channels + c] = int16_t(std::lround(amp * std::sin(2 * M_PI * hz * i / rate + phase + c)));
  return v;
}

// Best SNR of test against ref over lags up to maxLag frames (either way), with the
// least-squares gain, from frame skip on; in dB.
inline double AlignedSnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int channels,
                           int skip, int maxLag) {
  const long refFrames = long(ref.size() / channels), testFrames = long(test.size() / channels);
  double best = -1e9;
  // A positive lag means that test runs late. Stopping maxLag frames before the end of ref keeps i
  // + lag inside a test signal of equal length.
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double rr = 0, tt = 0, rt = 0;
    for (long i = skip; i < refFrames - maxLag; ++i) {
      const long j = i + lag;
      if (j < 0 || j >= testFrames) continue;
      for (int c = 0; c < channels; ++c) {
        const double r = ref[size_t(i) * channels + c], t = test[size_t(j) * channels + c];
        rr += r * r;
        tt += t * t;
        rt += r * t;
      }
    }
    // A lag with no overlap or with silence on one side has no defined ratio. If every lag is like
    // that, the result stays -1e9.
    if (rr <= 0 || tt <= 0) continue;
    // This gain minimises the sum of (r - g*t)^2, so a pure level change costs nothing. With test
    // at half of ref, rr=100, tt=25 and rt=50 give g=2 and err=100-200+100=0; the floor of 1e-9
    // then keeps the logarithm finite.
    const double g = rt / tt;
    const double err = rr - 2 * g * rt + g * g * tt;
    const double snr = 10 * std::log10(rr / std::max(err, 1e-9));
    if (snr > best) best = snr;
  }
  return best;
}

// Dominant frequency by counting rising zero crossings of channel 0.
inline double ZeroCrossHz(const std::vector<int16_t>& v, int channels, int rate, long from = 0) {
  long crossings = 0, first = -1, last = -1;
  const long frames = long(v.size() / channels);
  for (long i = from + 1; i < frames; ++i) {
    if (v[size_t(i - 1) * channels] < 0 && v[size_t(i) * channels] >= 0) {
      if (first < 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // N crossings enclose N-1 periods. At 16000 Hz, 11 crossings over 160 frames give 10*16000/160 =
  // 1000 Hz. Fewer than two enclose none, and would divide by zero below.
  if (crossings < 2) return 0;
  return double(crossings - 1) * rate / double(last - first);
}

inline bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate, int channels) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // Both writers store the host's byte order, which matches WAV's little-endian fields on a
  // little-endian machine.
  auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
  const uint32_t data = uint32_t(pcm.size() * 2);
  fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the data
  // header make 36.
  u32(36 + data);
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(uint16_t(channels));
  u32(uint32_t(rate));
  u32(uint32_t(rate * channels * 2));
  u16(uint16_t(channels * 2));
  u16(16);
  fwrite("data", 1, 4, f);
  u32(data);
  fwrite(pcm.data(), 2, pcm.size(), f);
  return fclose(f) == 0;
}

// 16-bit PCM WAV body (no checks beyond the sizes the tests write and sox/ffmpeg give).
inline std::vector<int16_t> ReadWav(const std::string& path, int* rate = nullptr, int* channels = nullptr) {
  std::vector<int16_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  std::vector<unsigned char> b;
  unsigned char tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + n);
  fclose(f);
  // Skips RIFF, the size and WAVE; chunks start here. The walk returns at the data chunk, so rate
  // and channels are set only if fmt comes before it.
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t len = b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 | uint32_t(b[pos + 7]) << 24;
    if (!memcmp(&b[pos], "fmt ", 4) && pos + 16 <= b.size()) {
      if (channels) *channels = b[pos + 10] | b[pos + 11] << 8;
      if (rate) *rate = int(b[pos + 12] | b[pos + 13] << 8 | b[pos + 14] << 16 | uint32_t(b[pos + 15]) << 24);
    }
    if (!memcmp(&b[pos], "data", 4)) {
      // A length beyond the end of the file is cut to the bytes that are there.
      size_t end = std::min(b.size(), pos + 8 + size_t(len));
      out.resize((end - pos - 8) / 2);
      memcpy(out.data(), &b[pos + 8], out.size() * 2);
      return out;
    }
    // Chunks are padded to an even size: a 25-byte chunk takes 8+25+1 = 34 bytes.
    pos += 8 + len + (len & 1);
  }
  return out;
}

}  // namespace audiotest

#endif
