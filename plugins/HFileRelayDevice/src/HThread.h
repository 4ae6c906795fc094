// A named native thread running the virtual run().
#ifndef HTHREAD_H
#define HTHREAD_H

#include <string>
#include <thread>

class HThread {
public:
  explicit HThread(const std::string& name = "unknown");
  virtual ~HThread();
  HThread(const HThread&) = delete;
  HThread& operator=(const HThread&) = delete;

  virtual void run() = 0;

  // Creates the thread once; a second call does nothing.
  void start();
  // Joins a joinable thread; false when it was never started.
  bool wait();
  bool detach();
  // Joins a joinable thread and frees the thread object.
  bool release();
  static void sleep(int seconds);
  static void msleep(int milliseconds);
  static void usleep(long microseconds);

  const std::string& name() const { return m_name; }

private:
  std::string m_name;
  std::thread* m_thread = nullptr;
};

#endif
