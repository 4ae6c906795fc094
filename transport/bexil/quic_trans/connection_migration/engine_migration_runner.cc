#include "quic_trans/connection_migration/engine_migration_runner.h"

#include "event/task_queue.h"

#include <atomic>

namespace bexil {

// Outlives the runner for tasks still queued: they find it gone and do nothing.
// Only the runner pointer is touched off the loop thread.
struct EngineMigrationRunner::Shared {
  std::atomic<EngineMigrationRunner*> runner{nullptr};
  uint64_t next_id = 0;
  std::map<uint64_t, std::unique_ptr<quic::QuicAlarm>> alarms;
};

EngineMigrationRunner::EngineMigrationRunner() : shared_(std::make_shared<Shared>()) { shared_->runner = this; }

EngineMigrationRunner::~EngineMigrationRunner() {
  shared_->runner = nullptr;
  // The alarms belong to the loop thread: they go there.
  TaskQueue::Get()->PostTask([shared = shared_] { shared->alarms.clear(); });
}

bool EngineMigrationRunner::PostTask(const char* location, base::OnceClosure task) {
  return PostDelayedTask(location, std::move(task), base::TimeDelta::FromMicroseconds(0));
}

bool EngineMigrationRunner::PostDelayedTask(const char*, base::OnceClosure task, base::TimeDelta delay) {
  std::weak_ptr<Shared> weak = shared_;
  const int64_t delay_us = delay.InMicroseconds();
  // Alarms are set on the loop thread, so even a delayed task is posted first.
  TaskQueue::Get()->PostTask([weak, delay_us, task = std::move(task)]() mutable {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared || !shared->runner) return;
    if (delay_us <= 0) {
      base::SequencedTaskRunner::CurrentDefaultScope scope(shared->runner);
      std::move(task).Run();
      return;
    }
    const uint64_t id = shared->next_id++;
    auto holder = std::make_shared<base::OnceClosure>(std::move(task));
    OmnivexAlarmFactory factory;
    std::unique_ptr<quic::QuicAlarm> alarm(factory.CreateAlarm(new FunctionAlarmDelegate([weak, id, holder] {
      std::shared_ptr<Shared> s = weak.lock();
      if (!s || !s->runner) return;
      base::OnceClosure run = std::move(*holder);
      EngineMigrationRunner* runner = s->runner;
      // The alarm goes after its pass; its entry is dropped here.
      TaskQueue::Get()->PostTask([weak, id] {
        if (auto s2 = weak.lock()) s2->alarms.erase(id);
      });
      base::SequencedTaskRunner::CurrentDefaultScope scope(runner);
      std::move(run).Run();
    })));
    alarm->Set(OmnivexClock::Get()->ApproximateNow() + quic::QuicTime::Delta::FromMicroseconds(delay_us));
    shared->alarms[id] = std::move(alarm);
  });
  return true;
}

bool EngineMigrationRunner::RunsTasksInCurrentSequence() const {
  return base::SequencedTaskRunner::GetCurrentDefault() == this;
}

size_t EngineMigrationRunner::pending_delayed() const { return shared_->alarms.size(); }  // loop thread only

}  // namespace bexil
