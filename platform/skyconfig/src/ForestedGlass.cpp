#include "SkyConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kZ = 7;   // fixed-point bits of the running value
constexpr int kA = 16;  // fixed-point bits of the filter coefficient

// The four channels of a pixel side by side, each as its level << kZ.  The
// product alpha * (x - z) stays below 2^31 (alpha < 2^16, |x - z| < 2^15), so
// 32-bit lanes give the same values as wider arithmetic.
typedef int32_t Px __attribute__((vector_size(16)));

inline Px Unpack(uint32_t p)
{
  const Px v = {static_cast<int32_t>(p & 0xff), static_cast<int32_t>((p >> 8) & 0xff),
                static_cast<int32_t>((p >> 16) & 0xff), static_cast<int32_t>(p >> 24)};
  return v << kZ;
}

// Two first-order passes over n pixels in one loop, one forward (in1 to
// out1) and one back (in2 to out2): their chains are independent, so they
// overlap.  Each output is cut to whole levels, as an 8-bit buffer would be.
inline void PassPair(const Px* in1, Px* out1, const Px* in2, Px* out2, int n, int alpha)
{
  const Px a = {alpha, alpha, alpha, alpha};
  Px z1 = in1[0];
  Px z2 = in2[n - 1];
  for (int k = 0, j = n - 1; k < n; ++k, --j) {
    z1 += (a * (in1[k] - z1)) >> kA;
    z2 += (a * (in2[j] - z2)) >> kA;
    out1[k] = (z1 >> kZ) << kZ;
    out2[j] = (z2 >> kZ) << kZ;
  }
}

// Forward-then-back and back-then-forward, averaged: the result of a mirrored
// line is the mirror of the result, which one order alone does not give.
struct Scratch {
  std::vector<Px> src, t1, t2, a, b;
};

void Line(uint32_t* px, int n, long step, int alpha, Scratch& sc)
{
  for (std::vector<Px>* v : {&sc.src, &sc.t1, &sc.t2, &sc.a, &sc.b}) v->resize(n);
  Px* src = sc.src.data();
  for (int k = 0; k < n; ++k) src[k] = Unpack(px[k * step]);
  PassPair(src, sc.t1.data(), src, sc.t2.data(), n, alpha);
  PassPair(sc.t2.data(), sc.b.data(), sc.t1.data(), sc.a.data(), n, alpha);
  const Px* a = sc.a.data();
  const Px* b = sc.b.data();
  for (int k = 0; k < n; ++k) {
    const Px m = ((a[k] >> kZ) + (b[k] >> kZ) + 1) >> 1;
    // Premultiplied: no colour above its alpha (lane 3).
    const uint32_t al = static_cast<uint32_t>(m[3]);
    px[k * step] = std::min(static_cast<uint32_t>(m[0]), al) | std::min(static_cast<uint32_t>(m[1]), al) << 8 |
                   std::min(static_cast<uint32_t>(m[2]), al) << 16 | al << 24;
  }
}

}  // namespace

void HForestedGlass::ExpBlur(unsigned char* firstScanLine, int width, int height, int bytesPerLine, int radius)
{
  if (firstScanLine == nullptr || width <= 0 || height <= 0 || radius < 1) return;
  if (bytesPerLine < width * 4 || bytesPerLine % 4 != 0) return;
  const int alpha = static_cast<int>((1 << kA) * (1.0 - std::exp(-2.3 / (radius + 1.0))));
  auto* px = reinterpret_cast<uint32_t*>(firstScanLine);
  const long stride = bytesPerLine / 4;
  Scratch sc;
  for (int y = 0; y < height; ++y) Line(px + y * stride, width, 1, alpha, sc);
  for (int x = 0; x < width; ++x) Line(px + x, height, stride, alpha, sc);
}
