// Turns fatal signals into a crash report and ends the process with exit code 1.
#ifndef HCRASHGUARD_H
#define HCRASHGUARD_H

#define HCRASHGUARD_API __attribute__((visibility("default")))

class HCRASHGUARD_API HCrashGuard {
public:
  // Installs the signal dispositions; creates dumpDir (mode 0750) when missing.
  static void CaptureException(const char* dumpDir);
  // Called by the crash handler before the process ends; null removes it.
  static void SetExceptionCallBack(void (*callback)());
  // From now on a fatal signal ends the process quietly.
  static void SetNormalQuit();
};

#endif
