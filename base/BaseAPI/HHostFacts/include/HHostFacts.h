// Host and process facts, load figures, system control stubs and shell helpers.
#ifndef HHOSTFACTS_H
#define HHOSTFACTS_H

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

// Declares queries about the host and the running process, load figures as fractions from 0 to 1,
// and helpers for sessions, restart and commands. The class methods are static, so no object is
// needed. The C functions at the end repeat part of them without C++ types in their signatures and
// copy text into a buffer the caller supplies.
#define HHOSTFACTS_API __attribute__((visibility("default")))

struct HProcInfo {
  int pid = 0;
  std::string name;
  double cpuUsage = 0;
  uint64_t memoryBytes = 0;
  int threadCount = 0;
};

class HHOSTFACTS_API HHostFacts {
public:
  static int GetProcessId();
  static int GetThreadId();
  static bool Is64BitsSystem();
  static std::string GetSystemName();
  static std::string GetSystemVersion();
  static std::string GetSystemPrettyName();
  static std::string GetSystemHostname();
  static std::string GetSystemHostnameNotFull();
  static std::string GetCurrentProcessName();
  static std::string GetCurrentProcessDirectory();
  static int GetCurrentTerminalId();
  static int HGetCurrentTerminalId();
  static std::string GetMetricsConfigPath();
  static bool IsWin8SlateMode();
  static bool IsWin10TabletMode();
  static bool IsUbuntuSoftClient();
};

class HHOSTFACTS_API HPerfMon {
public:
  // Measures the load since the previous call, so the first call returns 0.
  static double NextCpuUsage();
  static double MemoryUsage();
  static uint64_t GetMemorySize();
  static double SystemDiskUsage();
  static int EnumAllProcesses(std::list<HProcInfo>& processes);
};

class HHOSTFACTS_API HSysControl {
public:
  static bool Reboot(bool force);
  static bool Shutdown(bool force);
};

// The methods return 0 and leave their reference parameters unchanged, so a caller must initialise
// those before the call.
class HHOSTFACTS_API HSessionManager {
public:
  static int GetSessionId(const std::string& name, int& id);
  static int GetAllSessions(std::list<int>& ids);
  static int GetSessionState(int id, int& state);
  static int DisconnectSession(int id, bool wait);
  static int LogoffSession(int id, bool wait);
};

class HHOSTFACTS_API HKrxUtils {
public:
  static bool IsSbc();
  static bool IsAppMode();
  static bool MatchIpByPrefix(const char* a, const char* b, int octets);
  // command is a writable buffer of 4,096 bytes: a ping gets " -c 4" appended.
  static bool ExecuteSystemCmd(char* command, const char* mode, std::string& output);
};

extern "C" {
HHOSTFACTS_API int HGetProcessId();
HHOSTFACTS_API int HGetThreadId();
HHOSTFACTS_API bool HIs64BitsSystem();
// The text functions return false and leave the buffer untouched when the text is empty or does
// not fit together with its terminator.
HHOSTFACTS_API bool HGetSystemName(char* buffer, unsigned int size);
HHOSTFACTS_API bool HGetSystemVersion(char* buffer, unsigned int size);
HHOSTFACTS_API bool HGetSystemHostname(char* buffer, unsigned int size);
HHOSTFACTS_API bool HGetCurrentProcessName(char* buffer, unsigned int size);
HHOSTFACTS_API double NextCpuUsage();
HHOSTFACTS_API double MemoryUsage();
HHOSTFACTS_API double SystemDiskUsage();
HHOSTFACTS_API uint64_t GetMemorySize();
HHOSTFACTS_API int IsContained();
HHOSTFACTS_API int HGetSbcType();
HHOSTFACTS_API int HGetServerType();
}

#endif
