// User-event and audit recording.
//
// HAuditEvent reports user activity on one module to the audit collector
// (module 0x380A, type 0x3808): for the input module 0x130A an idle report after
// about ten minutes without input, for the other audited modules the first
// arrival and every arrival after more than ten seconds of silence.
// HEventTrail is the user-event monitor; its operations do nothing on this
// platform and return 0.
//
// Results: 0, or -10000 for a refusal or a failure. The send callback of the
// context must not call back into the same recorder.
#ifndef HEVENTTRAIL_H
#define HEVENTTRAIL_H

#include <memory>
#include <string>

#include "HModBus.h"

#define HEVENTTRAIL_API __attribute__((visibility("default")))

class HAuditEventPrivate;
class HEventMonitor;

class HEVENTTRAIL_API HAuditEvent {
public:
  HAuditEvent();
  ~HAuditEvent();

  // Binds the recorder to a context and an audited module (0x130A, 0x150A,
  // 0x160A, 0x170A or 0x280A); calling it again rebinds.
  int Start(HContext* context, int moduleId);
  int Stop();
  // One user action on the module; text goes into the report when one is sent.
  int AuditArrival();
  int AuditArrival(const std::string& text);

private:
  std::shared_ptr<HAuditEventPrivate> d;
};

class HEVENTTRAIL_API HEventTrail {
public:
  HEventTrail();
  ~HEventTrail();

  int SendModuleLoadMessage(HContext* context, int moduleId);
  int EventArrival();
  int Start(HContext* context, int moduleId);
  int Stop();

private:
  std::shared_ptr<HEventMonitor> d;
};

#endif
