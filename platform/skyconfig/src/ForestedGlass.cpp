#include "SkyConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kZ = 7;   // fixed-point bits of the running value
constexpr int kA = 16;  // fixed-point bits of the filter coefficient

// One first-order pass over n pixels spaced by step (in pixels), forward or back.
inline void Pass(const uint32_t* in, uint32_t* out, int n, long step, int alpha, bool forward)
{
  long i = forward ? 0 : (n - 1) * step;
  const long d = forward ? step : -step;
  int z[4];
  for (int c = 0; c < 4; ++c) z[c] = static_cast<int>((in[i] >> (8 * c)) & 0xff) << kZ;
  for (int k = 0; k < n; ++k, i += d) {
    const uint32_t p = in[i];
    uint32_t r = 0;
    for (int c = 0; c < 4; ++c) {
      const int x = static_cast<int>((p >> (8 * c)) & 0xff) << kZ;
      z[c] += static_cast<int>((static_cast<int64_t>(alpha) * (x - z[c])) >> kA);
      r |= static_cast<uint32_t>(z[c] >> kZ) << (8 * c);
    }
    out[i] = r;
  }
}

// Forward-then-back and back-then-forward, averaged: the result of a mirrored
// line is the mirror of the result, which one order alone does not give.
struct Scratch {
  std::vector<uint32_t> a, b, src, t;
};

void Line(uint32_t* px, int n, long step, int alpha, Scratch& sc)
{
  sc.a.resize(n);
  sc.b.resize(n);
  sc.src.resize(n);
  sc.t.resize(n);
  std::vector<uint32_t>& a = sc.a;
  std::vector<uint32_t>& b = sc.b;
  std::vector<uint32_t>& src = sc.src;
  std::vector<uint32_t>& t = sc.t;
  for (int k = 0; k < n; ++k) src[k] = px[k * step];
  Pass(src.data(), t.data(), n, 1, alpha, true);
  Pass(t.data(), a.data(), n, 1, alpha, false);
  Pass(src.data(), t.data(), n, 1, alpha, false);
  Pass(t.data(), b.data(), n, 1, alpha, true);
  for (int k = 0; k < n; ++k) {
    uint32_t r = 0;
    unsigned ch[4];
    for (int c = 0; c < 4; ++c) {
      ch[c] = (((a[k] >> (8 * c)) & 0xff) + ((b[k] >> (8 * c)) & 0xff) + 1) >> 1;
    }
    // Premultiplied: no colour above its alpha (byte 3).
    for (int c = 0; c < 3; ++c) ch[c] = std::min(ch[c], ch[3]);
    for (int c = 0; c < 4; ++c) r |= ch[c] << (8 * c);
    px[k * step] = r;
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
