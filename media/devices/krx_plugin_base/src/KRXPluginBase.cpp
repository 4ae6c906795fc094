/*
 * Supplies the default behaviour of the accelerator interfaces, where an unsupported operation
 * answers KRX_NOT_PROVIDED and writes nothing to its arguments. The part with state is a
 * process-wide registry of memory blocks keyed by address. HwMemNew allocates through a virtual
 * hook and then records the block, HwMemGetMemInfo looks it up, and HwMemDelete removes the record
 * before it frees the block. One mutex guards the map and is not held while a hook runs, so a slow
 * allocation does not hold up lookups.
 */
#include "KRXPluginBase.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr uint16_t kVersion = 0x0100;
// Overwrites kVersion in the body of KRXPlatformInfo's constructor, which runs after the base
// constructor.
constexpr uint16_t kPlatformInfoVersion = 0x0101;

// Blocks handed out by HwMemNew, by address, for every KRXHwMemOps object of
// the process. The lock covers the map only, never a private allocation.
struct Registry {
  std::mutex mu;
  // Holds copies, so a caller that later changes its own record does not alter the one stored
  // here.
  std::map<uint64_t, KRXPluginBase::_HwMemInfo> blocks;
};

// The local static is built on the first call, and the language makes that first call safe between
// threads. Since the object is never deleted, code that still runs during process exit can lock
// the mutex and use the map.
Registry& Blocks() {
  static Registry* r = new Registry;  // lives to process exit
  return *r;
}

// Binding this reference calls Blocks() during static initialization, so later allocations find
// the registry already built.
const Registry& kLoadRegistry = Blocks();  // made at library load

}  // namespace

// The cast to void only names kLoadRegistry, so that the compiler sees it used; it reads nothing
// from the map.
KRXPluginBase::KRXPluginBase() : m_version(kVersion), m_reserved(0) { (void)kLoadRegistry; }
KRXPluginBase::~KRXPluginBase() = default;
int KRXPluginBase::InitEnv() { return KRX_NOT_PROVIDED; }
int KRXPluginBase::DeinitEnv() { return KRX_NOT_PROVIDED; }

// --- memory ---------------------------------------------------------------

KRXHwMemOps::KRXHwMemOps() = default;
KRXHwMemOps::~KRXHwMemOps() = default;
int KRXHwMemOps::InitEnv() { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::DeinitEnv() { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwMemFlush(const _HwMemInfo&) { return KRX_NOT_PROVIDED; }
// With this default in place HwMemNew returns -100 and the registry stays empty.
int KRXHwMemOps::HwMemNewPirvate(_HwMemInfo*, unsigned, unsigned, const char*, const char*) {
  return KRX_NOT_PROVIDED;
}
int KRXHwMemOps::HwMemDeletePirvate(const _HwMemInfo&) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwMemGetRemain(unsigned*) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwMemQuickSet(const _HwMemInfo&, int, unsigned) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwMemQuickCopy(const _HwMemInfo&, const _HwMemInfo&, unsigned) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwShmNew(int*, unsigned) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwShmMap(int, void**) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwShmUnmap(const void*) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwShmDelete(int) { return KRX_NOT_PROVIDED; }
int KRXHwMemOps::HwShmGetPhyaddr(const void*, void**, int*) { return KRX_NOT_PROVIDED; }

// Only the start address matches: for a block recorded at 0x1000 with size 0x100, asking for
// 0x1010 fails. The record is copied out under the lock, so the copy stays readable if another
// thread deletes the entry, but it does not keep the block itself alive.
int KRXHwMemOps::HwMemGetMemInfo(_HwMemInfo* info, const void* address) {
  if (info == nullptr) return -1;
  Registry& r = Blocks();
  std::lock_guard<std::mutex> lock(r.mu);
  // The key is the pointer's numeric value, so a port must store that same value in info->address
  // for a lookup to succeed.
  auto it = r.blocks.find(reinterpret_cast<uint64_t>(address));
  if (it == r.blocks.end()) {
    // A caller that ignores the result sees address 0 instead of whatever its record held before.
    std::memset(info, 0, sizeof *info);
    return -1;
  }
  *info = it->second;
  return 0;
}

// The hook runs before the lock is taken. Its nonzero result is passed on unchanged, with the
// record left as the hook left it.
int KRXHwMemOps::HwMemNew(_HwMemInfo* info, unsigned size, unsigned flags, const char* file, const char* func) {
  if (info == nullptr) return -1;
  const int rc = HwMemNewPirvate(info, size, flags, file, func);
  if (rc != 0) return rc;
  Registry& r = Blocks();
  std::lock_guard<std::mutex> lock(r.mu);
  r.blocks.emplace(info->address, *info);  // an address already there keeps its record
  return 0;
}

// The record goes first because the freed address can be handed out again at once. If the block
// were freed first, another thread's HwMemNew could get the same address, find the old entry still
// there, and have its own record dropped or erased.
int KRXHwMemOps::HwMemDelete(const _HwMemInfo& info) {
  {
    // The inner scope ends the lock before the hook below is called.
    Registry& r = Blocks();
    std::lock_guard<std::mutex> lock(r.mu);
    // Erasing an address that was never recorded does nothing, and the block is still passed to
    // the hook.
    r.blocks.erase(info.address);
  }
  return HwMemDeletePirvate(info);
}

// --- 2D -------------------------------------------------------------------

KRX2DAccelator::KRX2DAccelator() = default;
KRX2DAccelator::~KRX2DAccelator() = default;
int KRX2DAccelator::InitEnv() { return KRX_NOT_PROVIDED; }
int KRX2DAccelator::DeinitEnv() { return KRX_NOT_PROVIDED; }
// The 2D defaults draw nothing at all, so after this answer the caller's software path has the
// whole operation to do.
int KRX2DAccelator::Hw2DQuickFill(const _KRXBitmapInfo&, const _KRXRect*, unsigned, unsigned) {
  return KRX_NOT_PROVIDED;
}
int KRX2DAccelator::Hw2DQuickCopy(const _KRXBitmapInfo&, const _KRXBitmapInfo&, const _KRXRect*, unsigned, int, int,
                                  int) {
  return KRX_NOT_PROVIDED;
}
int KRX2DAccelator::Hw2DQuickResize(const _KRXBitmapInfo&, const _KRXRect&, const _KRXBitmapInfo&, const _KRXRect&,
                                    _KRXScaleMode) {
  return KRX_NOT_PROVIDED;
}
int KRX2DAccelator::Hw2DQuickMove(const _KRXBitmapInfo&, const _KRXRect*, unsigned, int, int) {
  return KRX_NOT_PROVIDED;
}

// --- codecs ---------------------------------------------------------------

KRXJpegDecoder::KRXJpegDecoder() = default;
KRXJpegDecoder::~KRXJpegDecoder() = default;
int KRXJpegDecoder::InitEnv() { return KRX_NOT_PROVIDED; }
int KRXJpegDecoder::DeinitEnv() { return KRX_NOT_PROVIDED; }
int KRXJpegDecoder::JpegDecodeImage(const void*, unsigned, _KRXBitmapInfo*) { return KRX_NOT_PROVIDED; }
int KRXJpegDecoder::GetJpegDecoderInfo(_JpegDecoderInfo*) { return KRX_NOT_PROVIDED; }

// Gives the size a usable value before any InitEnv call.
KRXH264Encoder::KRXH264Encoder() : m_width(640), m_height(480) {}
KRXH264Encoder::~KRXH264Encoder() = default;
// The size is stored as given, without a range check, even though the answer is negative. A port
// that calls this version from its own override gets both fields set; bitrate and fps are not
// kept.
int KRXH264Encoder::InitEnv(const _H264EncoderInfo& info) {
  m_width = info.width;
  m_height = info.height;
  return KRX_NOT_PROVIDED;
}
int KRXH264Encoder::DeinitEnv() { return KRX_NOT_PROVIDED; }
int KRXH264Encoder::H264EncodeImage(const _KRXBitmapInfo&, unsigned char**, unsigned long*) {
  return KRX_NOT_PROVIDED;
}
int KRXH264Encoder::GetH264EncoderInfo(_H264EncoderInfo*) { return KRX_NOT_PROVIDED; }

KRXH264Decoder::KRXH264Decoder() = default;
KRXH264Decoder::~KRXH264Decoder() = default;
int KRXH264Decoder::InitEnv(_H264DecoderType) { return KRX_NOT_PROVIDED; }
int KRXH264Decoder::DeinitEnv() { return KRX_NOT_PROVIDED; }
int KRXH264Decoder::H264DecodeImage(const void*, unsigned, _KRXBitmapInfo*) { return KRX_NOT_PROVIDED; }
int KRXH264Decoder::GetH264DecoderInfo(_H264DecoderInfo*) { return KRX_NOT_PROVIDED; }

KRXHevcDecoder::KRXHevcDecoder() = default;
KRXHevcDecoder::~KRXHevcDecoder() = default;
int KRXHevcDecoder::InitEnv(_HevcDecoderType) { return KRX_NOT_PROVIDED; }
int KRXHevcDecoder::DeinitEnv() { return KRX_NOT_PROVIDED; }
int KRXHevcDecoder::HevcDecodeImage(const void*, unsigned, _KRXBitmapInfo*) { return KRX_NOT_PROVIDED; }
int KRXHevcDecoder::GetHevcDecoderInfo(_HevcDecoderInfo*) { return KRX_NOT_PROVIDED; }

// --- platform -------------------------------------------------------------

KRXPlatformInfo::KRXPlatformInfo() { m_version = kPlatformInfoVersion; }
KRXPlatformInfo::~KRXPlatformInfo() = default;
int KRXPlatformInfo::InitEnv() { return KRX_NOT_PROVIDED; }
int KRXPlatformInfo::DeinitEnv() { return KRX_NOT_PROVIDED; }
// A null pointer is tolerated and the answer is still 0, so success alone does not mean that a
// number was written.
int KRXPlatformInfo::GetSupportKRXClientInstanceNum(int* count) {
  if (count) *count = 100;
  return 0;
}
int KRXPlatformInfo::GetScreenInfo(_KRXRect*, int, int*) { return KRX_NOT_PROVIDED; }
// Treats a null pointer in the same way as the instance count query.
int KRXPlatformInfo::GetSupportWatermark(bool* supported) {
  if (supported) *supported = true;
  return 0;
}

KRXRenderAccelator::KRXRenderAccelator() = default;
KRXRenderAccelator::~KRXRenderAccelator() = default;
int KRXRenderAccelator::InitEnv() { return KRX_NOT_PROVIDED; }
int KRXRenderAccelator::DeinitEnv() { return KRX_NOT_PROVIDED; }
int KRXRenderAccelator::AttachWindow(const void*, const void*) { return KRX_NOT_PROVIDED; }
int KRXRenderAccelator::DettachWindow() { return KRX_NOT_PROVIDED; }
int KRXRenderAccelator::DrawImage(const _KRXBitmapInfo&, const _KRXRect&) { return KRX_NOT_PROVIDED; }
// With no return value to carry KRX_NOT_PROVIDED, the request is dropped silently.
void KRXRenderAccelator::SetRotation(int, int, int) {}
