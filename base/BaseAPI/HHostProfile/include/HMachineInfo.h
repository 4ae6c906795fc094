// Processor, memory, descriptor and thread statistics of the machine and of a
// process, read from the Linux process file system and standard tools.
#ifndef HMACHINEINFO_H
#define HMACHINEINFO_H

#include <stdint.h>

#include <string>

#define HMACHINEINFO_API __attribute__((visibility("default")))

// Processor ticks of the whole machine: three busy kinds, then idle.
struct CpuTickInfo {
  int64_t user = 0;
  int64_t nice = 0;
  int64_t system = 0;
  int64_t idle = 0;
};

// Ticks of one process, in the units of its status record.
struct CpuProcessTickInfo {
  int64_t utime = 0;
  int64_t stime = 0;
  int64_t cutime = 0;
  int64_t cstime = 0;
};

class HMACHINEINFO_API HMachineInfo {
public:
  static int StringToInt32(const std::string& text);
  static int GetMemUsedPercent();
  static int GetCurrentProcessMemUsedPercent();
  static int GetCpuTick(CpuTickInfo& ticks);
  static int GetCpuTick(long& user, long& nice, long& system, long& idle);
  static int GetCpuUsedPercent(int intervalMs);
  static int GetCpuUsedPercent(const CpuTickInfo& before, const CpuTickInfo& after);
  static int GetCurrentProcessCpuTick(CpuProcessTickInfo& ticks);
  static int GetCurrentProcessCpuUsagePercentage(const CpuTickInfo& before, const CpuTickInfo& after,
                                                 const CpuProcessTickInfo& procBefore,
                                                 const CpuProcessTickInfo& procAfter);
  static int GetProcessPid(const std::string& name);
  static int GetPidFdNums(int pid);
  static int GetFdNums();
  static int GetPidThreadNums(int pid);
  static int GetThreadNums();
};

#endif
