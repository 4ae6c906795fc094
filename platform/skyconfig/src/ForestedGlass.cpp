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

// Two lines at once: four independent chains keep the multiplier busy where
// two leave it waiting on each step's result. Each line gets the same values
// as it would alone.
inline void PassQuad(const Px* in1, Px* out1, const Px* in2, Px* out2, const Px* in3, Px* out3, const Px* in4,
                     Px* out4, int n, int alpha)
{
  const Px a = {alpha, alpha, alpha, alpha};
  Px z1 = in1[0], z2 = in2[n - 1], z3 = in3[0], z4 = in4[n - 1];
  for (int k = 0, j = n - 1; k < n; ++k, --j) {
    z1 += (a * (in1[k] - z1)) >> kA;
    z2 += (a * (in2[j] - z2)) >> kA;
    z3 += (a * (in3[k] - z3)) >> kA;
    z4 += (a * (in4[j] - z4)) >> kA;
    out1[k] = (z1 >> kZ) << kZ;
    out2[j] = (z2 >> kZ) << kZ;
    out3[k] = (z3 >> kZ) << kZ;
    out4[j] = (z4 >> kZ) << kZ;
  }
}

inline void Store(uint32_t* px, long step, const Px* a, const Px* b, int n)
{
  for (int k = 0; k < n; ++k) {
    const Px m = ((a[k] >> kZ) + (b[k] >> kZ) + 1) >> 1;
    // Premultiplied: no colour above its alpha (lane 3).
    const uint32_t al = static_cast<uint32_t>(m[3]);
    px[k * step] = std::min(static_cast<uint32_t>(m[0]), al) | std::min(static_cast<uint32_t>(m[1]), al) << 8 |
                   std::min(static_cast<uint32_t>(m[2]), al) << 16 | al << 24;
  }
}

__attribute__((always_inline)) inline void Line(uint32_t* px, int n, long step, int alpha, Scratch& sc)
{
  for (std::vector<Px>* v : {&sc.src, &sc.t1, &sc.t2, &sc.a, &sc.b}) v->resize(n);
  Px* src = sc.src.data();
  for (int k = 0; k < n; ++k) src[k] = Unpack(px[k * step]);
  PassPair(src, sc.t1.data(), src, sc.t2.data(), n, alpha);
  PassPair(sc.t2.data(), sc.b.data(), sc.t1.data(), sc.a.data(), n, alpha);
  Store(px, step, sc.a.data(), sc.b.data(), n);
}

// Lines p and q (of n pixels each, the same step) together.
__attribute__((always_inline)) inline void LinePair(uint32_t* p, uint32_t* q, int n, long step, int alpha, Scratch& sp, Scratch& sq)
{
  for (Scratch* sc : {&sp, &sq})
    for (std::vector<Px>* v : {&sc->src, &sc->t1, &sc->t2, &sc->a, &sc->b}) v->resize(n);
  Px* ps = sp.src.data();
  Px* qs = sq.src.data();
  for (int k = 0; k < n; ++k) {
    ps[k] = Unpack(p[k * step]);
    qs[k] = Unpack(q[k * step]);
  }
  PassQuad(ps, sp.t1.data(), ps, sp.t2.data(), qs, sq.t1.data(), qs, sq.t2.data(), n, alpha);
  PassQuad(sp.t2.data(), sp.b.data(), sp.t1.data(), sp.a.data(), sq.t2.data(), sq.b.data(), sq.t1.data(), sq.a.data(),
           n, alpha);
  Store(p, step, sp.a.data(), sp.b.data(), n);
  Store(q, step, sq.a.data(), sq.b.data(), n);
}

}  // namespace

namespace {

inline __attribute__((always_inline)) void BlurRows(uint32_t* px, int width, int height, long stride, int alpha)
{
  Scratch sc, sc2;
  int y = 0;
  for (; y + 1 < height; y += 2) LinePair(px + y * stride, px + (y + 1) * stride, width, 1, alpha, sc, sc2);
  if (y < height) Line(px + y * stride, width, 1, alpha, sc);
  int x = 0;
  for (; x + 1 < width; x += 2) LinePair(px + x, px + x + 1, height, stride, alpha, sc, sc2);
  if (x < width) Line(px + x, height, stride, alpha, sc);
}

// The lanes' 32-bit multiply is one instruction from SSE4.1 on and a sequence of
// shuffles below it, so the passes are built twice and the processor picks.
// (Chosen here rather than by the compiler's function clones: one of our
// compilers exports those under a name other translation units cannot find.)
__attribute__((target("sse4.1"))) void BlurRowsSse41(uint32_t* px, int width, int height, long stride, int alpha)
{
  BlurRows(px, width, height, stride, alpha);
}

void BlurRowsPlain(uint32_t* px, int width, int height, long stride, int alpha)
{
  BlurRows(px, width, height, stride, alpha);
}

}  // namespace

void HForestedGlass::ExpBlur(unsigned char* firstScanLine, int width, int height, int bytesPerLine, int radius)
{
  if (firstScanLine == nullptr || width <= 0 || height <= 0 || radius < 1) return;
  if (bytesPerLine < width * 4 || bytesPerLine % 4 != 0) return;
  const int alpha = static_cast<int>((1 << kA) * (1.0 - std::exp(-2.3 / (radius + 1.0))));
  auto* px = reinterpret_cast<uint32_t*>(firstScanLine);
  const long stride = bytesPerLine / 4;
  static const bool sse41 = __builtin_cpu_supports("sse4.1");
  if (sse41)
    BlurRowsSse41(px, width, height, stride, alpha);
  else
    BlurRowsPlain(px, width, height, stride, alpha);
}
