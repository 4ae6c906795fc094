/*
 * Queues copies of platform messages for a blocking reader, in order of arrival, and runs a
 * derived class's loop on a named thread. ReceivePlatformMsg appends a copy; ReadCameraMsg takes
 * from the front and passes ownership to its caller, so the destructor frees only what is still
 * queued. One mutex guards the queue, the waiter count and the wake flag; a separate one guards
 * the call record that tests read.
 */
#include "HCamPluginBase.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {
std::mutex g_callsMutex;
std::vector<std::string> g_calls;

void Record(std::string call)
{
  std::lock_guard<std::mutex> lock(g_callsMutex);
  g_calls.push_back(std::move(call));
}
}  // namespace

HCamPluginBase::HCamPluginBase(HContext* ctx, int role) : m_ctx(ctx), m_role(role)
{
  Record("HCamPluginBase role=" + std::to_string(role));
}

HCamPluginBase::~HCamPluginBase()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (HMessage* msg : m_queue) {
    free(msg);
  }
  m_queue.clear();
}

HMessage* HCamPluginBase::ReadCameraMsg()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_waiters;
  // A message wins over a wake: with both present the message is returned and the wake is spent
  // with it.
  m_cond.wait(lock, [this] { return !m_queue.empty() || m_wake; });
  --m_waiters;
  m_wake = false;
  if (m_queue.empty()) {
    return nullptr;
  }
  HMessage* msg = m_queue.front();
  m_queue.pop_front();
  return msg;
}

int HCamPluginBase::SendCameraData(HMessage* msg)
{
  return HWriteMsg(m_ctx.load(), msg, HMSG_MODE_NORMAL);
}

int HCamPluginBase::GetReservedPlatformMsgSize()
{
  return HMESSAGE_HEADER_SIZE;
}

bool HCamPluginBase::ReceivePlatformMsg(HMessage* msg)
{
  if (msg == nullptr) {
    return false;
  }
  // length counts the bytes after the header, so the copy spans both parts and msg stays the
  // caller's.
  const size_t size = HMESSAGE_HEADER_SIZE + static_cast<size_t>(msg->length);
  HMessage* copy = static_cast<HMessage*>(malloc(size));
  if (copy == nullptr) {
    return false;
  }
  std::memcpy(copy, msg, size);
  Record("ReceivePlatformMsg type=" + std::to_string(msg->type));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(copy);
  }
  m_cond.notify_one();
  return true;
}

void HCamPluginBase::ResetModuleCtx()
{
  Record("ResetModuleCtx");
  m_ctx.store(nullptr);
}

void HCamPluginBase::WakeOneWaiter()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without this check the flag would stay set and the next read of an empty queue would return
    // null at once.
    if (m_waiters == 0) {
      return;
    }
    m_wake = true;
  }
  m_cond.notify_one();
}

size_t HCamPluginBase::QueuedCount() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

bool HCamPluginBase::HasWaiter() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waiters > 0;
}

HCameraThread::HCameraThread(const std::string& name) : m_name(name) {}

HCameraThread::~HCameraThread()
{
  StopThread();
}

bool HCameraThread::StartThread()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable()) {
    return false;
  }
  // Cleared before the thread exists; later it could overwrite the true set by a function that
  // returns at once.
  m_finished.store(false);
  m_thread = std::thread([this] {
    // Linux refuses thread names longer than 15 characters plus the NUL, so a longer one is cut.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    ThreadHandleFunc();
    m_finished.store(true);
  });
  return true;
}

void HCameraThread::StopThread()
{
  // Joined outside the lock, so Started can answer meanwhile. Nothing here tells ThreadHandleFunc
  // to return; its owner has to arrange that first.
  std::thread done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    done = std::move(m_thread);
  }
  if (done.joinable()) {
    done.join();
  }
}

bool HCameraThread::Started() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_thread.joinable();
}

namespace camstandin {

std::vector<std::string> BaseCalls()
{
  std::lock_guard<std::mutex> lock(g_callsMutex);
  return g_calls;
}

void ClearBaseCalls()
{
  std::lock_guard<std::mutex> lock(g_callsMutex);
  g_calls.clear();
}

}  // namespace camstandin
