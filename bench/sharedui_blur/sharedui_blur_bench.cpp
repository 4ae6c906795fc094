// ExpBlur at radius 70 on the panel sizes, a whole paintEvent of a panel, and
// OpenCV's Gaussian (sigma of the same spread) and box blur on the same buffer.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <opencv2/imgproc.hpp>
#include <random>

#include "HUIBaseWidget.h"
#include "SkyConfig.h"

namespace {

const int kSizes[][2] = {{904, 84}, {331, 287}, {480, 342}, {400, 498}, {400, 731}};
// With this radius tau is 71 / 2.3 = 30.87, so kSigma comes to about 43.66.
constexpr int kRadius = 70;
// The two passes of a first-order filter with time constant (r + 1) / 2.3 each
// spread like a Gaussian of sigma sqrt(2) * tau.
const double kSigma = 1.41421356 * (kRadius + 1) / 2.3;

QImage Noise(int w, int h)
{
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // The fixed seed gives the same pixels for a given size on every run, so timings compare like
  // with like.
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(img.scanLine(y));
    // Full alpha keeps any random colour valid as premultiplied, where no channel may exceed
    // alpha.
    for (int x = 0; x < w; ++x) line[x] = 0xff000000u | (rng() & 0xffffffu);
  }
  return img;
}

void Args(benchmark::internal::Benchmark* b)
{
  for (const auto& s : kSizes) b->Args({s[0], s[1]});
  b->Unit(benchmark::kMillisecond);
}

void BM_ExpBlur(benchmark::State& state)
{
  const QImage src = Noise(state.range(0), state.range(1));
  for (auto _ : state) {
    // ExpBlur works in place, so each iteration needs a fresh copy or it would blur its own last
    // result. The copy is inside the timed loop and counts towards the row.
    QImage img = src.copy();
    HForestedGlass::ExpBlur(img.bits(), img.width(), img.height(), img.bytesPerLine(), kRadius);
    benchmark::DoNotOptimize(img.bits());
  }
}
BENCHMARK(BM_ExpBlur)->Apply(Args);

void BM_CvGaussian(benchmark::State& state)
{
  QImage src = Noise(state.range(0), state.range(1));
  // The Mat borrows the pixels of src with Qt's stride and copies nothing, so src has to outlive
  // it.
  const cv::Mat in(src.height(), src.width(), CV_8UC4, src.bits(), src.bytesPerLine());
  cv::Mat out;
  for (auto _ : state) {
    // A zero kernel size makes OpenCV derive the kernel from sigma.
    cv::GaussianBlur(in, out, cv::Size(0, 0), kSigma);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvGaussian)->Apply(Args);

void BM_CvBox(benchmark::State& state)
{
  QImage src = Noise(state.range(0), state.range(1));
  const cv::Mat in(src.height(), src.width(), CV_8UC4, src.bits(), src.bytesPerLine());
  cv::Mat out;
  // A box of width k has variance (k * k - 1) / 12, hence sigma times sqrt(12): 43.66 * 3.4641 =
  // 151.2, cut to 151. The | 1 forces an odd width, which has a centre pixel.
  const int k = static_cast<int>(kSigma * 3.4641) | 1;  // box of the same variance
  for (auto _ : state) {
    cv::blur(in, out, cv::Size(k, k));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvBox)->Apply(Args);

class Panel : public HUIBaseWidget {
public:
  Panel(QImage* bg) : HUIBaseWidget(nullptr, "")
  {
    m_isParentWidget = true;
    m_backgroundImage = bg;
    m_showArrow = true;
    m_margin = 10;
  }
};

void BM_PaintEvent(benchmark::State& state)
{
  QImage bg = Noise(1920, 1080);
  Panel p(&bg);
  // The size must be set before target is created from p.size().
  p.setGeometry(100, 100, state.range(0), state.range(1));
  QImage target(p.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    p.render(&target);
    benchmark::DoNotOptimize(target.bits());
  }
}
BENCHMARK(BM_PaintEvent)->Apply(Args);

// The background changes between frames: every repaint blurs again.
void BM_PaintEventImageChanged(benchmark::State& state)
{
  QImage bg = Noise(1920, 1080);
  Panel p(&bg);
  p.setGeometry(100, 100, state.range(0), state.range(1));
  QImage target(p.size(), QImage::Format_ARGB32_Premultiplied);
  int n = 0;
  for (auto _ : state) {
    // One changed pixel is enough to make the image differ from the previous frame; its red value
    // runs 0 to 255 and wraps.
    bg.setPixel(0, 0, qRgb(n & 0xff, 0, 0));
    ++n;
    p.render(&target);
    benchmark::DoNotOptimize(target.bits());
  }
}
BENCHMARK(BM_PaintEventImageChanged)->Apply(Args);

}  // namespace

int main(int argc, char** argv)
{
  // Qt picks its platform plugin in the QApplication constructor, so this has to come first. A
  // value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
