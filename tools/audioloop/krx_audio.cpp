// Plays a WAV file through AudioPlayDev, or records through AudioRecordDev into
// a 16-bit WAV file, on whichever backend KRX_AUDIO_BACKEND selects.
//   krx_audio play FILE.wav
//   krx_audio record FILE.wav SECONDS RATE CHANNELS
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HSoundDevice.h"
#include "KrxCoreAudio.h"

namespace {

// Playback reads a whole WAV file into memory and feeds it to the device piece by piece; recording
// gathers bytes in memory and writes the WAV file at the end. The polling loops of both give up at
// a deadline of the audio's length plus five seconds. Playback counts as done only if the unit
// made callbacks and then stopped. The exit status is 0 for success, 1 for a failed run and 2 for
// bad arguments.
struct Wav {
  int rate = 0, channels = 0, bits = 0;
  std::vector<char> data;
};

// Closes f on every path. Succeeds only at a data chunk that follows a fmt chunk; channels and
// bits are left for the caller to check.
bool ReadWav(FILE* f, Wav& w) {
  std::vector<char> b;
  char tmp[65536];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + n);
  fclose(f);
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4)) return false;
  bool fmt = false;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    uint32_t len;
    memcpy(&len, &b[pos + 4], 4);
    // Needing 24 bytes from pos keeps the last field read, the bits at offset 22, inside the
    // buffer.
    if (!memcmp(&b[pos], "fmt ", 4) && len >= 16 && pos + 24 <= b.size()) {
      uint16_t tag, ch, bits;
      uint32_t rate;
      memcpy(&tag, &b[pos + 8], 2);
      memcpy(&ch, &b[pos + 10], 2);
      memcpy(&rate, &b[pos + 12], 4);
      memcpy(&bits, &b[pos + 22], 2);
      if (tag != 1) return false;
      w.channels = ch;
      w.rate = int(rate);
      w.bits = bits;
      fmt = true;
    } else if (!memcmp(&b[pos], "data", 4) && fmt) {
      // A length that runs past the file is cut to the bytes present: 100 bytes after a 44-byte
      // header that claims 1000 give 100.
      const size_t end = std::min(b.size(), pos + 8 + size_t(len));
      w.data.assign(b.begin() + long(pos + 8), b.begin() + long(end));
      return true;
    }
    // Chunks are padded to an even size, so a length of 5 moves on by 8 + 5 + 1 = 14.
    pos += 8 + size_t(len) + (len & 1);
  }
  return false;
}

bool WriteWav(const char* path, const std::vector<char>& pcm, int rate, int channels) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
  fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36, plus the
  // samples.
  u32(uint32_t(36 + pcm.size()));
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(uint16_t(channels));
  u32(uint32_t(rate));
  u32(uint32_t(rate * channels * 2));
  u16(uint16_t(channels * 2));
  u16(16);
  fwrite("data", 1, 4, f);
  u32(uint32_t(pcm.size()));
  fwrite(pcm.data(), 1, pcm.size(), f);
  // Closing flushes what stdio still buffers, so a failure there is reported too.
  return fclose(f) == 0;
}

int Play(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "krx_audio: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }
  Wav w;
  if (!ReadWav(f, w) || w.channels < 1 || w.channels > 2 || (w.bits != 16 && w.bits != 8)) {
    fprintf(stderr, "krx_audio: %s is not a PCM WAV file of 1 or 2 channels\n", path);
    return 1;
  }
  // The unit starts on the first write; a device that cannot be opened leaves
  // it stopped with no callback made.
  const uint64_t callbacks = KrxAudioSimCallbacks(1);
  auto nothingPlayed = [&] { return KrxAudioSimRunningUnits(1) == 0 && KrxAudioSimCallbacks(1) == callbacks; };
  AudioPlayDev dev;
  const AudioPlayFormat fmt{int8_t(w.channels), int8_t(w.bits), w.rate};
  if (dev.Start(&fmt) != 0) {
    fprintf(stderr, "krx_audio: playback did not start\n");
    return 1;
  }
  // For 16-bit stereo at 44100 Hz the divisor is 176400 bytes a second.
  const double seconds = double(w.data.size()) / (w.rate * w.channels * w.bits / 8);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5);
  size_t off = 0;
  while (off < w.data.size()) {
    // The return value is the number of bytes taken; it may be less than offered, so off advances
    // by it alone.
    const int n = dev.AudioWrite(w.data.data() + off, int(std::min<size_t>(w.data.size() - off, 1 << 20)));
    if (n < 0) {
      fprintf(stderr, "krx_audio: write failed\n");
      return 1;
    }
    off += size_t(n);
    // Tested only once bytes were accepted, because an idle unit is normal before that.
    if (n > 0 && nothingPlayed()) {
      fprintf(stderr, "krx_audio: the playback device could not be opened\n");
      return 1;
    }
    if (std::chrono::steady_clock::now() > limit) {
      fprintf(stderr, "krx_audio: the device took no data\n");
      return 1;
    }
    if (off < w.data.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The unit stops itself once the ring runs dry.
  while (KrxAudioSimRunningUnits(1) > 0) {
    // Draining shares the deadline set before the first write.
    if (std::chrono::steady_clock::now() > limit) {
      fprintf(stderr, "krx_audio: the ring did not drain\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (KrxAudioSimCallbacks(1) == callbacks) {
    fprintf(stderr, "krx_audio: nothing was played\n");
    return 1;
  }
  return 0;
}

int Record(const char* path, double seconds, int rate, int channels) {
  AudioRecordDev dev;
  const AudioRcdFormat fmt{int8_t(channels), 16, rate};
  if (dev.Start(&fmt) != 0) {
    fprintf(stderr, "krx_audio: recording did not start\n");
    return 1;
  }
  // Truncating to whole frames before multiplying keeps frames complete: 0.5 s at 44100 Hz stereo
  // is 22050 frames, 88200 bytes.
  const size_t want = size_t(seconds * rate) * size_t(channels) * 2;
  std::vector<char> pcm;
  pcm.reserve(want);
  std::vector<char> buf(size_t(rate) * channels * 2);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5);
  while (pcm.size() < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int n = dev.ReadData(buf.data(), int(std::min(buf.size(), want - pcm.size())));
    if (n > 0) pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
    // Leaves the loop rather than the function, so a short recording is still written before the
    // failure is reported.
    if (std::chrono::steady_clock::now() > limit) break;
  }
  if (!WriteWav(path, pcm, rate, channels)) {
    fprintf(stderr, "krx_audio: cannot write %s\n", path);
    return 1;
  }
  if (pcm.size() < want) {
    fprintf(stderr, "krx_audio: only %zu of %zu bytes were recorded\n", pcm.size(), want);
    return 1;
  }
  return 0;
}

const char kUsage[] = "usage: krx_audio play FILE.wav\n       krx_audio record FILE.wav SECONDS RATE CHANNELS\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 3 && !strcmp(argv[1], "play")) return Play(argv[2]);
  if (argc == 6 && !strcmp(argv[1], "record")) {
    const double seconds = atof(argv[3]);
    const int rate = atoi(argv[4]), channels = atoi(argv[5]);
    // Text that is not a number converts to 0 and is refused here as well. The largest recording,
    // 3600 s at 192000 Hz stereo, is 2764800000 bytes, which fits the 32-bit WAV sizes.
    if (seconds <= 0 || seconds > 3600 || rate < 8000 || rate > 192000 || (channels != 1 && channels != 2)) {
      fprintf(stderr, "krx_audio: bad SECONDS, RATE or CHANNELS\n");
      return 2;
    }
    return Record(argv[2], seconds, rate, channels);
  }
  fputs(kUsage, stderr);
  return 2;
}
