// Accelerator interfaces of the display path. A platform port derives from
// them and overrides what its hardware supports; every default answers
// KRX_NOT_PROVIDED, so callers take their software paths.
#pragma once

#include <cstdint>

// Keeps the class symbols, including vtables and type information, exported even when the library
// is built with hidden visibility, so ports in other libraries can derive from them.
#define KRXPLUGINBASE_API __attribute__((visibility("default")))

// Distinct from the -1 that the registry calls return for a null record or an unknown address, so
// a caller can tell an unsupported operation from a failed one.
#define KRX_NOT_PROVIDED (-100)

// The virtual destructor lets a port be deleted through a pointer to any of its bases.
class KRXPLUGINBASE_API KRXPluginBase {
public:
  // Records of the operations; their contents beyond what is named here
  // belong to the platform ports.
  struct _HwMemInfo {
    // The registry stores the record whole, so the handle, size and flags come back from
    // HwMemGetMemInfo as the port's allocation left them.
    uint64_t handle;
    uint64_t address;  // the block's address: the registry's key
    uint64_t size;
    uint64_t flags;
  };
  struct _KRXBitmapInfo {
    // A bare pointer: the record has no destructor and frees no pixels.
    void* data;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t format;
  };
  // Holds four edges, not an origin and a size, so a width has to be worked out from left and
  // right.
  struct _KRXRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
  };

  KRXPluginBase();
  virtual ~KRXPluginBase();
  virtual int InitEnv();
  virtual int DeinitEnv();

  // The base constructor sets 0x0100; KRXPlatformInfo raises it to 0x0101 in its own constructor.
  uint16_t m_version;  // interface version
  uint8_t m_reserved;  // 0 after construction
};

// Allocation is split in two: ports override the virtual Pirvate hooks, while the non-virtual
// HwMemNew and HwMemDelete wrap them and keep the registry. A block obtained by calling the hook
// directly is not recorded, so HwMemGetMemInfo does not find it.
class KRXPLUGINBASE_API KRXHwMemOps : public KRXPluginBase {
public:
  KRXHwMemOps();
  ~KRXHwMemOps() override;
  int InitEnv() override;
  int DeinitEnv() override;
  virtual int HwMemFlush(const _HwMemInfo& info);
  // An override must return 0 for success and have info->address filled in by then, because
  // HwMemNew uses that field as the registry key straight afterwards. Any other result is handed
  // to the caller and nothing is recorded.
  virtual int HwMemNewPirvate(_HwMemInfo* info, unsigned size, unsigned flags, const char* file, const char* func);
  // Runs after the block has left the registry and with the lock released; its result becomes that
  // of HwMemDelete.
  virtual int HwMemDeletePirvate(const _HwMemInfo& info);
  virtual int HwMemGetRemain(unsigned* remain);
  virtual int HwMemQuickSet(const _HwMemInfo& info, int value, unsigned size);
  virtual int HwMemQuickCopy(const _HwMemInfo& dst, const _HwMemInfo& src, unsigned size);
  // Exact address lookup in the registry: 0 and the recorded block, else -1
  // and a zeroed record.
  virtual int HwMemGetMemInfo(_HwMemInfo* info, const void* address);
  // Shared memory is named by id and mapped separately. The defaults of these calls do not touch
  // the registry.
  virtual int HwShmNew(int* id, unsigned size);
  virtual int HwShmMap(int id, void** address);
  virtual int HwShmUnmap(const void* address);
  virtual int HwShmDelete(int id);
  virtual int HwShmGetPhyaddr(const void* address, void** phys, int* size);

  // Allocates through HwMemNewPirvate and records the block under its address.
  int HwMemNew(_HwMemInfo* info, unsigned size, unsigned flags, const char* file, const char* func);
  // Forgets the block and frees it through HwMemDeletePirvate.
  int HwMemDelete(const _HwMemInfo& info);
};

class KRXPLUGINBASE_API KRX2DAccelator : public KRXPluginBase {
public:
  enum _KRXScaleMode { KRX_SCALE_NEAREST = 0, KRX_SCALE_BILINEAR = 1 };
  KRX2DAccelator();
  ~KRX2DAccelator() override;
  int InitEnv() override;
  int DeinitEnv() override;
  virtual int Hw2DQuickFill(const _KRXBitmapInfo& dst, const _KRXRect* rects, unsigned count, unsigned color);
  virtual int Hw2DQuickCopy(const _KRXBitmapInfo& dst, const _KRXBitmapInfo& src, const _KRXRect* rects,
                            unsigned count, int dx, int dy, int rop);
  virtual int Hw2DQuickResize(const _KRXBitmapInfo& dst, const _KRXRect& dstRect, const _KRXBitmapInfo& src,
                              const _KRXRect& srcRect, _KRXScaleMode mode);
  virtual int Hw2DQuickMove(const _KRXBitmapInfo& bitmap, const _KRXRect* rects, unsigned count, int dx, int dy);
};

class KRXPLUGINBASE_API KRXJpegDecoder : public KRXPluginBase {
public:
  struct _JpegDecoderInfo {
    int32_t maxWidth;
    int32_t maxHeight;
  };
  KRXJpegDecoder();
  ~KRXJpegDecoder() override;
  int InitEnv() override;
  int DeinitEnv() override;
  virtual int JpegDecodeImage(const void* data, unsigned size, _KRXBitmapInfo* out);
  virtual int GetJpegDecoderInfo(_JpegDecoderInfo* info);
};

// InitEnv takes a parameter here, so it overloads the base function and does not override it. The
// using declaration keeps the form without arguments callable, which the new overload would
// otherwise hide.
class KRXPLUGINBASE_API KRXH264Encoder : public KRXPluginBase {
public:
  struct _H264EncoderInfo {
    int32_t width;
    int32_t height;
    int32_t bitrate;
    int32_t fps;
  };
  KRXH264Encoder();
  ~KRXH264Encoder() override;
  using KRXPluginBase::InitEnv;
  // Takes the record's size, then answers that encoding is not provided.
  virtual int InitEnv(const _H264EncoderInfo& info);
  int DeinitEnv() override;
  virtual int H264EncodeImage(const _KRXBitmapInfo& image, unsigned char** data, unsigned long* size);
  virtual int GetH264EncoderInfo(_H264EncoderInfo* info);

  // These start at 640 by 480 and hold that size until InitEnv with a record replaces them.
  int32_t m_width;
  int32_t m_height;
};

class KRXPLUGINBASE_API KRXH264Decoder : public KRXPluginBase {
public:
  enum _H264DecoderType { KRX_H264_DECODER_DEFAULT = 0 };
  struct _H264DecoderInfo {
    int32_t maxWidth;
    int32_t maxHeight;
  };
  KRXH264Decoder();
  ~KRXH264Decoder() override;
  using KRXPluginBase::InitEnv;
  // A port has to override this form; overriding only InitEnv() leaves calls that pass a type at
  // the default answer.
  virtual int InitEnv(_H264DecoderType type);
  int DeinitEnv() override;
  virtual int H264DecodeImage(const void* data, unsigned size, _KRXBitmapInfo* out);
  virtual int GetH264DecoderInfo(_H264DecoderInfo* info);
};

class KRXPLUGINBASE_API KRXHevcDecoder : public KRXPluginBase {
public:
  enum _HevcDecoderType { KRX_HEVC_DECODER_DEFAULT = 0 };
  struct _HevcDecoderInfo {
    int32_t maxWidth;
    int32_t maxHeight;
  };
  KRXHevcDecoder();
  ~KRXHevcDecoder() override;
  using KRXPluginBase::InitEnv;
  // Separate from InitEnv() in the same way as in the H.264 decoder.
  virtual int InitEnv(_HevcDecoderType type);
  int DeinitEnv() override;
  virtual int HevcDecodeImage(const void* data, unsigned size, _KRXBitmapInfo* out);
  virtual int GetHevcDecoderInfo(_HevcDecoderInfo* info);
};

// Differs from the other interfaces in that two of its queries succeed by default, so a platform
// without its own port still gets an instance limit and a watermark answer.
class KRXPLUGINBASE_API KRXPlatformInfo : public KRXPluginBase {
public:
  KRXPlatformInfo();
  ~KRXPlatformInfo() override;
  int InitEnv() override;
  int DeinitEnv() override;
  virtual int GetSupportKRXClientInstanceNum(int* count);  // 100
  // The default writes neither the rectangles nor the count, so the count may be read only after a
  // successful result.
  virtual int GetScreenInfo(_KRXRect* rects, int capacity, int* count);
  virtual int GetSupportWatermark(bool* supported);  // true
};

class KRXPLUGINBASE_API KRXRenderAccelator : public KRXPluginBase {
public:
  KRXRenderAccelator();
  ~KRXRenderAccelator() override;
  int InitEnv() override;
  int DeinitEnv() override;
  virtual int AttachWindow(const void* window, const void* view);
  virtual int DettachWindow();
  virtual int DrawImage(const _KRXBitmapInfo& image, const _KRXRect& rect);
  // Returns nothing, so a caller cannot learn whether the rotation was taken up; the default
  // ignores it.
  virtual void SetRotation(int angle, int width, int height);
};
