// One-shot or periodic timer whose callable runs on a private serial executor.
#ifndef HTICKER_H
#define HTICKER_H

#include <functional>

#define HTICKER_API __attribute__((visibility("default")))

struct HTickerPrivate;

class HTicker {
public:
  using Callback = std::function<void(void*)>;

  HTICKER_API HTicker(Callback callback, void* argument);
  // Stops the timer, waiting for a tick in flight unless called from that tick.
  HTICKER_API ~HTicker();

  // First tick ms after the call, then every ms when repeat is set.
  // Returns 0, or -10000 on failure. A restart drops the old schedule.
  HTICKER_API int Start(unsigned int ms, bool repeat);
  // Cancels future ticks and waits for one in flight (unless called from it).
  HTICKER_API void Stop();

  HTicker(const HTicker&) = delete;
  HTicker& operator=(const HTicker&) = delete;

private:
  static void TimerCallBack(void* context);
  HTickerPrivate* d;
};

#endif
