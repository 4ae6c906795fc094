// The library's one I/O loop.  Every OmnivexEngine drives the same
// process-wide loop; the application may run it on a thread of its own.
#pragma once

#include "bexil/bexil_export.h"

namespace bexil {

class OmnivexEngineImpl;

// Told on the loop thread: 1 readable, 2 writable, 3 both or an exception.
class BEXIL_EXPORT OmnivexIoEventHandler {
 public:
  virtual ~OmnivexIoEventHandler();
  virtual void OnIoEvent(int fd, unsigned int events) = 0;
};

class BEXIL_EXPORT OmnivexEngine {
 public:
  // Event bits of AddIoEvent and ModifyIoEvent.
  static constexpr unsigned int kRead = 1;
  static constexpr unsigned int kWrite = 2;

  static OmnivexEngine* GetInstance();

  // 0 (also when already initialized); -19 "algorithm.json" unreadable.
  int Initialize();
  // Runs the queued tasks and forgets every registration.  Call it once the
  // loop has stopped, or from the loop thread.
  void Finalize();
  // 0; -1 a negative or too large descriptor, or a null handler; -18 the
  // descriptor is registered already.  The handler must outlive the
  // registration.
  int AddIoEvent(int fd, unsigned int events, OmnivexIoEventHandler* handler);
  // 0; -1 a negative descriptor; -18 not registered.
  int ModifyIoEvent(int fd, unsigned int events);
  void RemoveIoEvent(int fd);
  // Runs the loop on the calling thread until StopEventLoop or Finalize.
  void StartEventLoop();
  void StopEventLoop();

  OmnivexEngine(const OmnivexEngine&) = delete;
  OmnivexEngine& operator=(const OmnivexEngine&) = delete;
  virtual ~OmnivexEngine();

 private:
  OmnivexEngine();
  OmnivexEngineImpl* impl_;
};

}  // namespace bexil
