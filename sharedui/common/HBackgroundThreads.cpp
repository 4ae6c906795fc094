#include "HBackgroundThreads.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

class Registry {
 public:
  ~Registry() { JoinAll(); }

  void Start(std::function<void()> job)
  {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([job = std::move(job), done] {
      job();
      done->store(true);
    });
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Finished threads are joined as new ones start, so they do not pile up.
      for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = m_entries.erase(it);
        } else {
          ++it;
        }
      }
      m_entries.push_back({std::move(thread), std::move(done)});
    }
    for (auto& t : finished) t.join();
  }

  void JoinAll()
  {
    for (;;) {
      std::vector<Entry> all;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        all.swap(m_entries);
      }
      if (all.empty()) return;
      for (auto& e : all) e.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

// At namespace scope: built when the library loads, so it goes after the
// function-local singletons its threads use.
Registry g_registry;

}  // namespace

namespace HBackgroundThreads {

void Start(std::function<void()> job) { g_registry.Start(std::move(job)); }
void JoinAll() { g_registry.JoinAll(); }

}  // namespace HBackgroundThreads
