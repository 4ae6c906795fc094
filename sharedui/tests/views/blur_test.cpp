/*
 * Checks two helpers without a panel: the blur that works in place on a raw pixel buffer, and the
 * recorder that logs calls to the portal functions. The blur is judged by properties that do not
 * depend on its exact weights, such as flat images staying flat and mirrored input giving mirrored
 * output. The recorder keeps one shared list, so it is cleared before use.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <thread>

#include "HUIBaseWidget.h"
#include "HUiPortal.h"
#include "SkyConfig.h"

namespace {

// The image comes by value, and bits() detaches it, so the caller's copy is not blurred along.
// Results can be compared with the input only if that is premultiplied already.
QImage Blurred(QImage img, int radius)
{
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  HForestedGlass::ExpBlur(img.bits(), img.width(), img.height(), img.bytesPerLine(), radius);
  return img;
}

}  // namespace

TEST(ExpBlur, ConstantAndTransparentImagesStayAsTheyAre)
{
  // The radius of 70 is larger than the 37 x 23 image, so the edges must be handled without
  // darkening or drifting.
  for (const QColor& c : {QColor(0x2d, 0x30, 0x38), QColor(0, 0, 0, 0), QColor(200, 10, 90, 128)}) {
    QImage img(37, 23, QImage::Format_ARGB32_Premultiplied);
    img.fill(c);
    EXPECT_EQ(Blurred(img, 70), img) << c.name(QColor::HexArgb).toStdString();
  }
}

TEST(ExpBlur, BlursAndCommutesWithMirroring)
{
  QImage img(61, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  {
    QPainter p(&img);
    p.fillRect(5, 3, 9, 20, Qt::white);
    p.fillRect(40, 25, 15, 10, QColor(255, 0, 0, 180));
  }
  const QImage b = Blurred(img, 10);
  EXPECT_NE(b, img);
  // Light has spread beside the white bar and its edge is softened.
  EXPECT_GT(qRed(b.pixel(16, 10)), 0);
  EXPECT_LT(qRed(b.pixel(5, 10)), 255);
  // A filter that smears more to one side than to the other would fail here, horizontally or
  // vertically.
  EXPECT_EQ(Blurred(img.mirrored(true, false), 10), b.mirrored(true, false));
  EXPECT_EQ(Blurred(img.mirrored(false, true), 10), b.mirrored(false, true));
  // Premultiplied output: no channel above alpha.
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x) {
      const QRgb p = b.pixel(x, y);
      ASSERT_LE(qRed(p), qAlpha(p));
    }
}

TEST(ExpBlur, BadBuffersAreLeftAlone)
{
  HForestedGlass::ExpBlur(nullptr, 10, 10, 40, 70);
  QImage img(8, 8, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  img.setPixel(3, 3, qRgb(255, 255, 255));
  // Shares its pixels with img only until bits() detaches img, so the comparison below sees real
  // changes.
  const QImage before = img;
  // Eight pixels of 4 bytes need 32 bytes a line; 16 would make rows overlap, so the call has to
  // return without writing.
  HForestedGlass::ExpBlur(img.bits(), 8, 8, 16, 70);  // line shorter than the width
  HForestedGlass::ExpBlur(img.bits(), 0, 8, 32, 70);
  EXPECT_EQ(img, before);
  EXPECT_TRUE(HUIBaseWidget::ExponentialBlur(QImage(), 70).isNull());
}

TEST(UiPortal, RecordsEachCallInOrderWithItsThread)
{
  HUiPortalRecorder::Clear();
  QWidget w;
  SetSubWindowHandler(&w);
  SetCmd2KrxClient(6, nullptr);
  // Joining before the next call fixes the order of the records while still giving this one a
  // different thread id.
  std::thread([] { SetCmd2KrxClient(1000, R"({"sid":"1"})"); }).join();
  SetKrxClientConfig(19, 0);
  const auto calls = HUiPortalRecorder::Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].function, "SetSubWindowHandler");
  EXPECT_EQ(calls[0].widget, &w);
  EXPECT_EQ(calls[1].function, "SetCmd2KrxClient");
  EXPECT_EQ(calls[1].number, 6);
  // A null argument is recorded as absent, so it can be told from an empty string.
  EXPECT_FALSE(calls[1].hasArgument);
  EXPECT_TRUE(calls[2].hasArgument);
  EXPECT_EQ(calls[2].argument, R"({"sid":"1"})");
  EXPECT_NE(calls[2].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[3].function, "SetKrxClientConfig");
  EXPECT_EQ(calls[3].number, 19);
  EXPECT_EQ(calls[3].value, 0);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}
