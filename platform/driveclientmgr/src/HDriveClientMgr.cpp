/*
 * Mimics the disk library for tests: calls on a manager are appended to a process-wide list, and
 * the drivestandin functions read that list and drive the stored callbacks. Init stores the
 * callbacks, Start sets the flag Emit requires, Emit calls them from a worker thread, and
 * WaitEmitted joins that thread before copying out the results. g_mutex guards the globals, while
 * each Impl's mutex guards its own callbacks and started flag.
 */
#include "HDriveClientMgr.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
std::vector<drivestandin::Call> g_calls;
bool g_startResult = true;
HDriveClientMgr* g_newest = nullptr;
std::vector<int> g_writeResults, g_metricResults;

void Record(const char* name, const void* bytes = nullptr, size_t length = 0)
{
  drivestandin::Call call{name, {}};
  if (bytes != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    call.bytes.assign(p, p + length);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(call));
}

}  // namespace

struct HDriveClientMgr::Impl {
  std::mutex mutex;
  FdChannelWriteFunc write;
  FdMetricFunc metric;
  bool started = false;
  std::thread worker;

  // Call this with neither mutex held: the worker takes g_mutex to store each result, so joining
  // under it would deadlock.
  void Join()
  {
    if (worker.joinable()) {
      worker.join();
    }
  }
};

HDriveClientMgr::HDriveClientMgr() : d(new Impl)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_newest = this;
}

HDriveClientMgr::~HDriveClientMgr()
{
  d->Join();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Destroying an older object leaves the newer one registered; destroying the newest does not
    // bring back an older one.
    if (g_newest == this) {
      g_newest = nullptr;
    }
  }
  delete d;
}

void HDriveClientMgr::Init(FdChannelWriteFunc write, FdMetricFunc metric)
{
  Record("Init");
  std::lock_guard<std::mutex> lock(d->mutex);
  d->write = std::move(write);
  d->metric = std::move(metric);
}

bool HDriveClientMgr::Start()
{
  Record("Start");
  bool result;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    result = g_startResult;
  }
  std::lock_guard<std::mutex> lock(d->mutex);
  d->started = result;
  return result;
}

void HDriveClientMgr::SendHandShake()
{
  Record("SendHandShake");
  std::vector<uint8_t> unit = drivestandin::HandShakeUnit();
  FdChannelWriteFunc write;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    // The callback is copied under the lock and run after it is released, so it can call back into
    // the manager without deadlocking on this mutex.
    write = d->write;
  }
  if (write) {
    write(reinterpret_cast<char*>(unit.data()), static_cast<int>(unit.size()));
  }
}

int HDriveClientMgr::PutMsg(const FdMsg* unit)
{
  // The length word counts only the data, so a unit with length 4 is recorded as 16 bytes; a null
  // unit is recorded with none.
  Record("PutMsg", unit, unit != nullptr ? kFdMsgHeader + unit->length : 0);
  return 0;
}

void HDriveClientMgr::Stop()
{
  Record("Stop");
  d->Join();
  std::lock_guard<std::mutex> lock(d->mutex);
  d->started = false;
}

void HDriveClientMgr::Release()
{
  Record("Release");
  std::lock_guard<std::mutex> lock(d->mutex);
  d->write = nullptr;
  d->metric = nullptr;
}

void HDriveClientMgr::SetListener(const HListener& listener)
{
  Record("SetListener", &listener, sizeof listener);
}

namespace drivestandin {

std::vector<Call> Calls()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void Clear()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
}

void SetStartResult(bool started)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_startResult = started;
}

std::vector<uint8_t> HandShakeUnit()
{
  std::vector<uint8_t> unit(kFdMsgHeader + 4);
  const uint32_t header[3] = {1, 0, 4};
  std::memcpy(unit.data(), header, sizeof header);
  std::memcpy(unit.data() + kFdMsgHeader, "FDHS", 4);
  return unit;
}

bool Emit(const Emission& emission)
{
  HDriveClientMgr* mgr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    mgr = g_newest;
    g_writeResults.clear();
    g_metricResults.clear();
  }
  if (mgr == nullptr) {
    return false;
  }
  HDriveClientMgr::Impl* d = mgr->d;
  // Assigning over a joinable std::thread terminates the process, so the previous worker is joined
  // first.
  d->Join();
  FdChannelWriteFunc write;
  FdMetricFunc metric;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->started) {
      return false;
    }
    write = d->write;
    metric = d->metric;
  }
  // The worker owns copies of the emission and both callbacks, so Release can clear the stored
  // ones while it runs.
  d->worker = std::thread([emission, write, metric] {
    // The longer list sets the round count: three units and one metric give write, metric, write,
    // write.
    const size_t rounds = std::max(emission.units.size(), emission.metrics.size());
    for (size_t i = 0; i < rounds; ++i) {
      if (i < emission.units.size() && write) {
        std::vector<uint8_t> unit = emission.units[i];
        // With two units and lengths {5}, the first write is told 5 and the second its real size.
        const int length = i < emission.lengths.size() ? emission.lengths[i] : static_cast<int>(unit.size());
        const int rc = write(reinterpret_cast<char*>(unit.data()), length);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_writeResults.push_back(rc);
      }
      if (i < emission.metrics.size() && metric) {
        const std::string& m = emission.metrics[i];
        const int rc = metric(0, m.data(), static_cast<unsigned>(m.size()));
        std::lock_guard<std::mutex> lock(g_mutex);
        g_metricResults.push_back(rc);
      }
    }
  });
  return true;
}

void WaitEmitted(std::vector<int>* writeResults, std::vector<int>* metricResults)
{
  HDriveClientMgr* mgr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    mgr = g_newest;
  }
  if (mgr != nullptr) {
    mgr->d->Join();
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (writeResults != nullptr) {
    *writeResults = g_writeResults;
  }
  if (metricResults != nullptr) {
    *metricResults = g_metricResults;
  }
}

}  // namespace drivestandin
