// Getters of the UI model (recursive mutex) against the same records behind a
// std::mutex and a std::shared_mutex, with 0, 1 or 4 threads writing at the
// same time; and the language load with a lookup of every text.
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <QDomDocument>
#include <QFile>

#include "HJournal.h"
#include "HSharedUIInfo.h"
#include "HVellum.h"

namespace {

std::string JoinerJson(int n)
{
  std::string json = "{\"joiner_list\":[";
  for (int i = 0; i < n; ++i) {
    // The explicit std::string makes this string concatenation; two bare literals cannot be added.
    // Entry 0 gets no comma and endpoint_id 1.
    json += (i ? "," : "") + std::string("{\"role\":\"SUBSCRIBER\",\"username\":\"participant-") +
            std::to_string(i) + "\",\"object_id\":\"obj-" + std::to_string(i) + "\",\"connect_id\":\"conn-" +
            std::to_string(i) + "\",\"anonymous\":false,\"endpoint_id\":" + std::to_string(i + 1) + "}";
  }
  return json + "]}";
}

// The model's reading of a participant list, for the comparison stores.
std::list<_HJoiner> ParseJoiners(const std::string& json)
{
  HVellum::Value root(json);
  std::list<_HJoiner> list;
  const HVellum::Value& joiners = root["joiner_list"];
  for (unsigned int i = 0; i < joiners.GetArraySize(); ++i) {
    const HVellum::Value& e = joiners[i];
    _HJoiner j;
    // Any role other than PUBLISHER, a missing one included, counts as a subscriber.
    j.role = e["role"].JsonValueToString() == "PUBLISHER" ? HROLE_PUBLISHER : HROLE_SUBSCRIBER;
    j.username = e["username"].JsonValueToString();
    j.objectId = e["object_id"].JsonValueToString();
    j.connectId = e["connect_id"].JsonValueToString();
    j.anonymous = e["anonymous"].JsonValueToBool();
    // An entry without an endpoint_id gets endpoint 1.
    j.endPoint = e["endpoint_id"].IsEmpty() ? 1 : static_cast<int>(e["endpoint_id"].JsonValueToNumber());
    list.push_back(std::move(j));
  }
  return list;
}

_HSharedUserInfo User(int i)
{
  _HSharedUserInfo u;
  u.pxUrl = "https://portal.example:8443";
  u.companyId = "company-" + std::to_string(i);
  u.userName = "user-" + std::to_string(i);
  u.desktopSid = "desktop-sid-0123456789";
  u.tenantId = "tenant";
  // 64 characters are too long for the usual small-string buffers, so copying the record includes
  // a heap allocation.
  u.tokenV2 = std::string(64, 't');
  u.domain = "example";
  return u;
}

// The same records behind another lock.
template <class Mutex, bool Shared>
class Store {
public:
  // The lambdas return by value, so the whole copy is made while Read holds the lock, and a longer
  // list holds it longer.
  std::list<_HJoiner> JoinerList() { return Read([&] { return joiners; }); }
  _HSharedUserInfo UserInfo() { return Read([&] { return user; }); }
  QRect ShowRect() { return Read([&] { return QRect(QPoint(l, t), QPoint(r, b)); }); }
  void UpdateJoinerList(const std::string& json)
  {
    // Parsing happens before the lock is taken, which leaves only the swap inside it. As list is
    // declared before lock, it is destroyed after the unlock, so the old records are freed outside
    // the lock too.
    std::list<_HJoiner> list = ParseJoiners(json);
    std::lock_guard<Mutex> lock(mutex);
    joiners.swap(list);
  }
  void SetUserInfo(const _HSharedUserInfo& u)
  {
    std::lock_guard<Mutex> lock(mutex);
    user = u;
  }
  void SetShowRect(int x, int y, int w, int h)
  {
    std::lock_guard<Mutex> lock(mutex);
    l = x;
    t = y;
    // Right and bottom are inclusive, as QRect's two-point constructor expects: x = 3 with w =
    // 1920 gives r = 1922.
    r = x + w - 1;
    b = y + h - 1;
  }

private:
  template <class F>
  auto Read(F f)
  {
    // This has to be if constexpr: std::mutex has no lock_shared, so the shared branch must not be
    // instantiated for it. With Shared set, readers can overlap and only writers exclude them.
    if constexpr (Shared) {
      std::shared_lock<Mutex> lock(mutex);
      return f();
    } else {
      std::lock_guard<Mutex> lock(mutex);
      return f();
    }
  }
  Mutex mutex;
  std::list<_HJoiner> joiners;
  _HSharedUserInfo user;
  int l = 0, t = 0, r = 1919, b = 1079;
};

// Gives the singleton the same method names as Store, so the benchmark templates accept either
// one.
struct Model {
  HSharedUIInfo* m = HSharedUIInfo::GetInstance();
  std::list<_HJoiner> JoinerList() { return m->JoinerList(); }
  _HSharedUserInfo UserInfo() { return m->UserInfo(); }
  QRect ShowRect() { return m->ShowRect(); }
  void UpdateJoinerList(const std::string& json) { m->UpdateJoinerList(json); }
  void SetUserInfo(const _HSharedUserInfo& u) { m->SetUserInfo(u); }
  void SetShowRect(int x, int y, int w, int h) { m->SetShowRect(x, y, w, h); }
};

using Plain = Store<std::mutex, false>;
using SharedLock = Store<std::shared_mutex, true>;

// One object per store type lives for the whole process, so records left by one benchmark are
// still there when the next starts.
template <class S>
S& Instance()
{
  static S s;
  return s;
}

// Writers replace the records as the delivery thread and the REST workers do.
template <class S>
class Writers {
public:
  // Starts count threads that write until destruction; zero starts none and gives the uncontended
  // case. The threads hold references to s and to this object, so both must stay in place while
  // they run.
  Writers(S& s, int count, int participants)
  {
    const std::string json = JoinerJson(participants);
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, &s, json, i] {
        for (int k = 0; !stop.load(std::memory_order_relaxed); ++k) {
          s.SetShowRect(k & 7, 0, 1920, 1080);
          s.SetUserInfo(User(i));
          // The list is replaced on passes 0, 16, 32 and so on, while the rectangle and user
          // change on every pass.
          if ((k & 15) == 0) s.UpdateJoinerList(json);
        }
      });
    }
  }
  // The flag must be set before joining, or the loops would never end. Joining is required as
  // well, because destroying a joinable std::thread terminates the program.
  ~Writers()
  {
    stop = true;
    for (auto& t : threads) t.join();
  }

private:
  // Declared before threads so that it is initialised before any thread reads it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

void Quiet()
{
  // The static initialiser runs once per process, however many benchmarks call Quiet; the sink it
  // installs drops each record.
  static bool once = [] {
    HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
    return true;
  }();
  (void)once;
}

template <class S>
void BM_JoinerList(benchmark::State& state)
{
  Quiet();
  S& s = Instance<S>();
  const int participants = static_cast<int>(state.range(0));
  // Filled before the writers start, and they write the same JSON, so the list read keeps its
  // length throughout.
  s.UpdateJoinerList(JoinerJson(participants));
  Writers<S> writers(s, static_cast<int>(state.range(1)), participants);
  for (auto _ : state) {
    // The timed body covers both the copy of the list and its destruction at the end of the
    // iteration.
    auto list = s.JoinerList();
    benchmark::DoNotOptimize(list);
  }
}

template <class S>
void BM_UserInfo(benchmark::State& state)
{
  Quiet();
  S& s = Instance<S>();
  s.SetUserInfo(User(0));
  Writers<S> writers(s, static_cast<int>(state.range(0)), 10);
  for (auto _ : state) {
    auto user = s.UserInfo();
    benchmark::DoNotOptimize(user);
  }
}

template <class S>
void BM_ShowRect(benchmark::State& state)
{
  Quiet();
  S& s = Instance<S>();
  Writers<S> writers(s, static_cast<int>(state.range(0)), 10);
  for (auto _ : state) {
    QRect r = s.ShowRect();
    benchmark::DoNotOptimize(r);
  }
}

// Registers six cases, each participant count with each writer count. Real time is used because
// CPU time would leave out the time a reader spends blocked on the lock.
void JoinerArgs(benchmark::internal::Benchmark* b)
{
  for (int participants : {10, 100}) {
    for (int writers : {0, 1, 4}) b->Args({participants, writers});
  }
  b->ArgNames({"participants", "writers"})->UseRealTime();
}
void WriterArgs(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1)->Arg(4)->ArgName("writers")->UseRealTime(); }

BENCHMARK_TEMPLATE(BM_JoinerList, Model)->Apply(JoinerArgs);
BENCHMARK_TEMPLATE(BM_JoinerList, Plain)->Apply(JoinerArgs);
BENCHMARK_TEMPLATE(BM_JoinerList, SharedLock)->Apply(JoinerArgs);
BENCHMARK_TEMPLATE(BM_UserInfo, Model)->Apply(WriterArgs);
BENCHMARK_TEMPLATE(BM_UserInfo, Plain)->Apply(WriterArgs);
BENCHMARK_TEMPLATE(BM_UserInfo, SharedLock)->Apply(WriterArgs);
BENCHMARK_TEMPLATE(BM_ShowRect, Model)->Apply(WriterArgs);
BENCHMARK_TEMPLATE(BM_ShowRect, Plain)->Apply(WriterArgs);
BENCHMARK_TEMPLATE(BM_ShowRect, SharedLock)->Apply(WriterArgs);

// The language load as the login runs it, then every text of the document once.
void BM_LanguageLoadAndTexts(benchmark::State& state)
{
  Quiet();
  // Keys are collected before the timed loop, so this DOM pass is not measured. If the file cannot
  // be read the list stays empty, and the texts counter shows 0.
  std::vector<std::pair<QString, QString>> keys;  // key, section
  {
    QFile file(":/language/HSharedUI_enUS.xml");
    file.open(QIODevice::ReadOnly);
    QDomDocument doc;
    doc.setContent(&file);
    // Sections are the children of the root's first child element, and the keys are the children
    // of each section.
    for (QDomElement s = doc.documentElement().firstChildElement().firstChildElement(); !s.isNull();
         s = s.nextSiblingElement()) {
      for (QDomElement k = s.firstChildElement(); !k.isNull(); k = k.nextSiblingElement()) {
        keys.emplace_back(k.tagName(), s.tagName());
      }
    }
  }
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  size_t chars = 0;
  for (auto _ : state) {
    model->LoadLanguageFile(HLANG_ENGLISH);
    // Summing the sizes uses every lookup's result, and DoNotOptimize below keeps the sum alive,
    // so the calls cannot be dropped as dead code.
    for (const auto& [key, section] : keys) chars += model->Text(key, section).size();
  }
  state.counters["texts"] = static_cast<double>(keys.size());
  benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_LanguageLoadAndTexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
