// What kind of thin client the engine runs on.
#ifndef HUPDATER_SYSINFO_H
#define HUPDATER_SYSINFO_H

#include "HZenoConfig.h"
#include "HZenoExport.h"


class HZENO_API HUpdaterSysInfo {
public:
  static bool IsBaseEnvTerminal();
  static bool IsProfileTerminal();
  static bool IsCenterm();
};

#endif
