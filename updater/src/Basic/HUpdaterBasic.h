// File, text and host utilities of the update engine.
#ifndef HUPDATER_BASIC_H
#define HUPDATER_BASIC_H

#include <string>

#include "HZenoExport.h"

class HZENO_API HUpdaterBasic {
public:
  static bool IsFileExist(const std::string& path);
};

#endif
