// Interleaved 16-bit PCM between 1 or 2 channels and 8,000 to 192,000 Hz, on an
// opaque handle that the library keeps in a registry.
#ifndef HSOUNDRESAMPLE_H
#define HSOUNDRESAMPLE_H

#define HSOUNDRESAMPLE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AudioResampleContext {
  int inputChannels;
  int inputRate;
  int outputChannels;
  int outputRate;
} AudioResampleContext;

// 0 and a new handle in *handle, or -1 (and *handle untouched).
HSOUNDRESAMPLE_API int HSoundResampleInit(const AudioResampleContext* ctx, void** handle);
// *dstSize: capacity on entry, bytes written on return (possibly 0). 0 or -1.
HSOUNDRESAMPLE_API int HSoundResampleConvert(void* handle, const void* src, int srcSize, void* dst, int* dstSize);
// 0, or -1 for a null handle; an unknown handle is left alone.
HSOUNDRESAMPLE_API int HSoundResampleClose(void* handle);

#ifdef __cplusplus
}
#endif

#endif
