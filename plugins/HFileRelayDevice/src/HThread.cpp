/*
 * Wraps one std::thread that calls the subclass's run(). A subclass whose run() uses its own
 * members has to call release() in its own destructor, because those members are already gone when
 * the base destructor joins.
 */
#include "HThread.h"

#include <pthread.h>

#include <chrono>

#include "HClock.h"

HThread::HThread(const std::string& name) : m_name(name.empty() ? "unknown" : name) {}

HThread::~HThread()
{
  // Never destroy a thread object that still runs.
  release();
}

void HThread::start()
{
  if (m_thread != nullptr) {
    return;
  }
  // pthread_setname_np rejects a longer name instead of shortening it, hence the cut:
  // "SecureChannelServer" becomes "SecureChannelSe".
  m_thread = new std::thread([this] {
    // The kernel keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    run();
  });
}

bool HThread::wait()
{
  if (m_thread == nullptr) {
    return false;
  }
  // The thread object is kept, so start() still does nothing after wait(); release() is what
  // clears it.
  if (m_thread->joinable()) {
    m_thread->join();
  }
  return true;
}

bool HThread::detach()
{
  if (m_thread == nullptr || !m_thread->joinable()) {
    return false;
  }
  m_thread->detach();
  return true;
}

bool HThread::release()
{
  if (m_thread != nullptr) {
    if (m_thread->joinable()) {
      try {
        m_thread->join();
      } catch (...) {
      }
    }
    delete m_thread;
    m_thread = nullptr;
  }
  return true;
}

void HThread::sleep(int seconds)
{
  HSleep(seconds * 1000);
}

void HThread::msleep(int milliseconds)
{
  HSleep(milliseconds);
}

void HThread::usleep(long microseconds)
{
  if (microseconds > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  }
}
