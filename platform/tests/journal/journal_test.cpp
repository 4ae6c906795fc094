#include "HJournal.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

TEST(Journal, CaptureSinkSeesEveryFieldAndMetrics) {
  std::vector<HJournalRecord> got;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { got.push_back(r); });
  HJournal::GetInstance()->Log("/a/b/file.cpp", 12, "Func", " ", "", HLOG_WARN, "v=%d %s", 7, "x");
  HJournal::GetInstance()->Metrics("%s", "{\"a\":1}");
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].file, "file.cpp");
  EXPECT_EQ(got[0].line, 12);
  EXPECT_EQ(got[0].function, "Func");
  EXPECT_EQ(got[0].moduleTag, " ");
  EXPECT_EQ(got[0].level, HLOG_WARN);
  EXPECT_EQ(got[0].text, "v=7 x");
  EXPECT_TRUE(got[1].isMetrics);
  EXPECT_EQ(got[1].text, "{\"a\":1}");
}

TEST(Journal, FileLoggingFiltersByLevelAndNamesTheFile) {
  char tmpl[] = "/tmp/journalXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/sub/dir";
  auto* j = HJournal::GetInstance();
  EXPECT_EQ(j->GetLogName(), "");
  ASSERT_TRUE(j->StartSystem("app.log", dir.c_str(), 3, 2, HLOG_INFO, 2048, false));
  EXPECT_EQ(j->GetLogName(), "app.log");
  j->Log(__FILE__, __LINE__, "F", " ", "", HLOG_INFO, "kept %s", "line");
  j->Log(__FILE__, __LINE__, "F", " ", "", HLOG_DEBUG, "dropped");
  j->StopSystem();
  std::ifstream in(dir + "/app.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("kept line"), std::string::npos);
  EXPECT_EQ(all.find("dropped"), std::string::npos);
  EXPECT_FALSE(j->StartSystem("x.log", "/proc/no/such", 3, 2, HLOG_INFO, 2048, false));
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

TEST(Journal, ConcurrentCallersAllGetThrough) {
  std::atomic<int> n{0};
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord&) { n++; });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([] {
      for (int i = 0; i < 500; i++) HJLOG(HLOG_INFO, "t %d", i);
    });
  for (auto& t : ts) t.join();
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  EXPECT_EQ(n.load(), 4000);
}
