// A delivery thread and a worker write the model while the GUI thread reads:
// every copy a reader gets is whole, and ThreadSanitizer sees no race.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HJournal.h"
#include "HSharedUIInfo.h"

namespace {

std::string JoinerList(const std::string& prefix, int n)
{
  std::string json = "{\"joiner_list\":[";
  for (int i = 0; i < n; ++i) {
    json += (i ? "," : "") + std::string("{\"role\":\"SUBSCRIBER\",\"username\":\"") + prefix +
            "\",\"endpoint_id\":" + std::to_string(i + 1) + "}";
  }
  return json + "]}";
}

std::string Login(const std::string& user)
{
  return "{\"role\":1,\"ClientUserInfo\":{\"userName\":\"" + user + "\",\"tenantId\":\"" + user +
         "\",\"languageType\":2},\"screenInfo\":{\"count\":1,\"details\":[{\"w\":1920,\"h\":1080}]}}";
}

}  // namespace

TEST(SharedUIModelThreads, ReadersSeeWholeCopiesWhileOthersWrite)
{
  // Lines are dropped, so that the writers spend their time in the model.
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  model->UpdateJoinerList(JoinerList("a", 10));
  model->ParseLoginInfo(Login("alice"));
  model->SetShowRect(0, 0, 200, 200);
  std::atomic<bool> stop{false};
  const std::string lists[2] = {JoinerList("a", 10), JoinerList("b", 100)};
  const std::string logins[2] = {Login("alice"), Login("bob")};

  std::thread delivery([&] {
    for (int i = 0; !stop.load(); ++i) {
      model->UpdateJoinerList(lists[i & 1]);
      model->ParseLoginInfo(logins[i & 1]);
      model->SetShowRect(0, 0, (i & 1) ? 100 : 200, (i & 1) ? 100 : 200);
      model->SetBandWidth(i, i);
    }
  });
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) {
      for (int k = 0; k < 100; ++k) {
        model->SetShowRect(0, 0, 50 + (k & 1), 50 + (k & 1));
        model->SetBandWidth(k, k);
        model->SetE2eRtt(k);
      }
      model->FindHimSelf();
      model->FindPublisher();
      model->SetSharedSpaceInfo("{\"share_space_id\":\"s\",\"share_link\":\"l\"}");
      model->SetCollaborationInfo("{\"operatorEndPoint\":2,\"operatorUsername\":\"op\"}");
    }
  });

  // Stops and joins the writers also when an assertion leaves early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~Joiner()
    {
      stop = true;
      a.join();
      b.join();
    }
  } joinAtEnd{stop, delivery, worker};

  // Each getter in a run of its own: a getter that skipped the lock would then
  // read with no acquire in between, which the sanitizer reports at once.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      const auto list = model->JoinerList();
      ASSERT_TRUE(list.size() == 10 || list.size() == 100);
      const std::string expected = list.size() == 10 ? "a" : "b";
      for (const _HJoiner& j : list) {
        ASSERT_EQ(j.username, expected);
      }
    }
    for (int i = 0; i < 200; ++i) {
      const _HSharedUserInfo user = model->UserInfo();
      ASSERT_EQ(user.userName, user.tenantId);
    }
    for (int i = 0; i < 200; ++i) {
      const QRect r = model->ShowRect();
      ASSERT_EQ(r.width(), r.height());
    }
    for (int i = 0; i < 200; ++i) {
      const _HSharedQoeInfo qoe = model->QoeInfo();
      ASSERT_EQ(qoe.upBandWidth, qoe.downBandWidth);
    }
    for (int i = 0; i < 50; ++i) {
      model->Text("sharers", "HSharedUI");
      model->SharedSpaceInfo();
      model->CollaborationInfo();
      model->HimSelf();
    }
  }
}
