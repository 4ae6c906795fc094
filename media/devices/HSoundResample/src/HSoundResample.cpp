extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "HJournal.h"
#include "HSoundResample.h"

#define RS_LOG(func, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, func, " [HSoundResample] ", "", HLOG_ERROR, __VA_ARGS__)

namespace {

// Held for access to the map only, not while samples are converted, so callers must keep Convert
// and Close of one handle apart.
std::mutex g_mapLock;
// Handle -> its parameters. Built at load, emptied only by HSoundResampleClose.
std::map<void*, std::unique_ptr<AudioResampleContext>> mapContext;

bool CheckRate(int rate) { return rate >= 8000 && rate <= 192000; }

// Passing these checks also keeps the later divisors, the input frame size and the input rate,
// above zero.
bool CheckFmt(const AudioResampleContext& c) {
  if (c.inputChannels != 1 && c.inputChannels != 2) {
    RS_LOG("CheckFmt", "invalid inputChannels = %d", c.inputChannels);
    return false;
  }
  if (!CheckRate(c.inputRate)) {
    RS_LOG("CheckFmt", "invalid inputRate = %d", c.inputRate);
    return false;
  }
  if (c.outputChannels != 1 && c.outputChannels != 2) {
    RS_LOG("CheckFmt", "invalid outputChannels = %d", c.outputChannels);
    return false;
  }
  if (!CheckRate(c.outputRate)) {
    RS_LOG("CheckFmt", "invalid outputRate = %d", c.outputRate);
    return false;
  }
  return true;
}

// A copy of the handle's parameters, or false for a handle that is not registered.
bool Lookup(void* handle, AudioResampleContext* out) {
  // The parameters are copied out under the lock, so the caller's copy stays valid even after the
  // entry is erased.
  std::lock_guard<std::mutex> lock(g_mapLock);
  auto it = mapContext.find(handle);
  if (it == mapContext.end()) return false;
  *out = *it->second;
  return true;
}

}  // namespace

extern "C" int HSoundResampleInit(const AudioResampleContext* ctx, void** handle) {
  if (!ctx || !handle) {
    RS_LOG("HSoundResampleInit", "invalid param, pRsCtx or pHandle is null");
    return -1;
  }
  if (!CheckFmt(*ctx)) return -1;
  // The registry needs its own copy, as the caller's struct may not outlive this call. The nothrow
  // form turns a failed allocation into -1 instead of an exception leaving a C function.
  std::unique_ptr<AudioResampleContext> copy(new (std::nothrow) AudioResampleContext(*ctx));
  if (!copy) {
    RS_LOG("HSoundResampleInit", "new AudioResampleContext failed");
    return -1;
  }
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, ctx->inputChannels);
  av_channel_layout_default(&outLayout, ctx->outputChannels);
  SwrContext* swr = nullptr;
  // AV_SAMPLE_FMT_S16 is the packed layout: both channels share one plane, which is why Convert
  // passes one-element pointer arrays.
  int rc = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, ctx->outputRate, &inLayout, AV_SAMPLE_FMT_S16,
                               ctx->inputRate, 0, nullptr);
  if (rc < 0 || !swr || swr_init(swr) < 0) {
    swr_free(&swr);
    RS_LOG("HSoundResampleInit", "av_audio_resample_init fail!!!");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_mapLock);
    // The SwrContext pointer is both map key and handle, so later calls can check a handle without
    // dereferencing it.
    mapContext[swr] = std::move(copy);
  }
  *handle = swr;
  return 0;
}

extern "C" int HSoundResampleConvert(void* handle, const void* src, int srcSize, void* dst, int* dstSize) {
  if (!handle) {
    RS_LOG("HSoundResampleConvert", "invalid ArContextHandle is null");
    return -1;
  }
  if (!src || srcSize <= 0) {
    RS_LOG("HSoundResampleConvert", "invalid srcBuf is null or srcSize is <= 0");
    return -1;
  }
  if (!dst || !dstSize || *dstSize <= 0) {
    RS_LOG("HSoundResampleConvert", "invalid dstBuf or dstSize is null or dstSize is <= 0");
    return -1;
  }
  AudioResampleContext ctx;
  if (!Lookup(handle, &ctx)) {
    RS_LOG("HSoundResampleConvert", "invalid ArContextHandle, make sure it's gen by HSoundResampleInit");
    return -1;
  }
  // Read before the reset below; from there on, a return without output reports 0 bytes.
  const int capacity = *dstSize;
  *dstSize = 0;
  // Whole frames only, at 2 bytes per sample. 3,842 stereo bytes give 3,842 / 4 = 960 frames, and
  // the last 2 bytes are ignored.
  const int n = srcSize / (ctx.inputChannels * 2);
  if (n == 0) return 0;
  // Rounded up so the space check covers a partial frame: 100 frames from 44,100 to 48,000 Hz make
  // 108.8, so m is 109 and stereo output needs 109 * 2 * 2 = 436 bytes.
  const int64_t m = av_rescale_rnd(n, ctx.outputRate, ctx.inputRate, AV_ROUND_UP);
  // Compared in 64 bits because the product can exceed an int. Passing also means m fits the int
  // cast below.
  if (int64_t(capacity) < int64_t(ctx.outputChannels) * m * 2) {
    RS_LOG("HSoundResampleConvert", "dstSize is not enough, resample failed");
    return -1;
  }
  uint8_t* out[1] = {static_cast<uint8_t*>(dst)};
  const uint8_t* in[1] = {static_cast<const uint8_t*>(src)};
  const int k = swr_convert(static_cast<SwrContext*>(handle), out, int(m), in, n);
  // k counts samples per channel and may be below m, so the size comes from k: 480 stereo samples
  // are 1,920 bytes.
  if (k > 0) *dstSize = k * ctx.outputChannels * 2;
  return 0;
}

extern "C" int HSoundResampleClose(void* handle) {
  if (!handle) {
    RS_LOG("HSoundResampleClose", "invalid handle is null");
    return -1;
  }
  std::unique_ptr<AudioResampleContext> copy;
  {
    std::lock_guard<std::mutex> lock(g_mapLock);
    auto it = mapContext.find(handle);
    // Returning here keeps a second close of the same handle from freeing the context twice.
    if (it == mapContext.end()) return 0;
    copy = std::move(it->second);
    // Unregistered before the context is freed, so a later Lookup refuses the handle.
    mapContext.erase(it);
  }
  SwrContext* swr = static_cast<SwrContext*>(handle);
  swr_free(&swr);
  return 0;
}
