// The indicator's QoE record, written on its own 5 s timer whether shown or not.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <nlohmann/json.hpp>

#include "HIndicatorWidget.h"
#include "HSharedMetrics.h"
#include "LogCapture.h"

namespace {

std::vector<std::string> QoeTexts(LogCapture& log)
{
  std::vector<std::string> out;
  for (const auto& r : log.Records())
    if (r.isMetrics && r.text.find("923467777") != std::string::npos) out.push_back(r.text);
  return out;
}

}  // namespace

TEST(HIndicatorQoe, RecordEveryFiveSecondsFromConstruction)
{
  HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  LogCapture log;
  QElapsedTimer t;
  t.start();
  HIndicatorWidget w(nullptr);  // never shown
  w.RefreshNetStatusSlot(77);
  QTest::qWait(4500);
  EXPECT_TRUE(QoeTexts(log).empty()) << t.elapsed();
  // The first record at five seconds, however late a busy machine delivers it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !QoeTexts(log).empty(); }, 30000)) << log.All();
  const auto texts = QoeTexts(log);
  ASSERT_EQ(texts.size(), 1u) << log.All();
  EXPECT_EQ(nlohmann::json::parse(texts[0])["args"]["e2eRtt"], 77);
}
